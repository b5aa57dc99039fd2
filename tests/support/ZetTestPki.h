// Certificates made for a test in a fresh temporary folder: an authority
// (ca.pem) and server certificates it signs, or that sign themselves, with the
// names and validity a test asks for (times in seconds from now).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

// The constructor makes the authority that Server signs with; the destructor frees it and removes
// the folder, so the paths handed out are good only while the object lives.
struct ZetTestPki {
    std::string dir;
    EVP_PKEY *caKey = nullptr;
    X509 *ca = nullptr;

    ZetTestPki() {
        char pattern[] = "/tmp/zettlsXXXXXX";
        dir = mkdtemp(pattern);
        caKey = EVP_EC_gen("P-256");
        // With no issuer and its own key as signer, the authority is self-signed; it is valid from
        // now for an hour.
        ca = Make("Test Authority", "", caKey, caKey, nullptr, 0, 3600, true);
        Write(dir + "/ca.pem", ca, nullptr);
    }
    ~ZetTestPki() {
        X509_free(ca);
        EVP_PKEY_free(caKey);
        std::system(("rm -rf " + dir).c_str());
    }

    // The caller owns the result. Both times are offsets from now in seconds: -7200 and -3600 make
    // a certificate that ended an hour ago.
    static X509 *Make(const char *cn, const std::string &sans, EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer,
                      long notBefore, long notAfter, bool isCa) {
        X509 *cert = X509_new();
        // The field counts from zero, so 2 means version 3, the one that allows extensions.
        X509_set_version(cert, 2);
        static long serial = 1;
        // The counter is shared by all objects in the process, so no two certificates get the same
        // serial; the first is 2.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
        X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        // Comes after the subject is filled in, because a self-signed certificate copies its own
        // subject as issuer.
        X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        auto add = [&](int nid, const char *value) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            // X509_add_ext stores a copy, so the original is freed here.
            X509_EXTENSION_free(ext);
        };
        add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
        if (isCa)
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!sans.empty())
            add(NID_subject_alt_name, sans.c_str());
        // The signature covers everything set above, so it has to come last.
        X509_sign(cert, signer, EVP_sha256());
        return cert;
    }

    // A null argument leaves its part out. The key is written without a passphrase.
    static void Write(const std::string &path, X509 *cert, EVP_PKEY *key) {
        FILE *f = fopen(path.c_str(), "w");
        if (cert != nullptr)
            PEM_write_X509(f, cert);
        if (key != nullptr)
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }

    // A server certificate and key in files named after the tag (an EC key, or RSA).
    void Server(const std::string &tag, const std::string &sans, long notBefore = 0, long notAfter = 3600,
                bool rsa = false) {
        EVP_PKEY *key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        // The subject name is the same for each server certificate; tests tell them apart by sans,
        // validity and file name.
        X509 *cert = Make("server", sans, key, caKey, ca, notBefore, notAfter, false);
        Write(dir + "/" + tag + ".pem", cert, nullptr);
        Write(dir + "/" + tag + ".key", nullptr, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // A certificate that signs itself, in files named after the tag.
    void SelfSigned(const std::string &tag, const std::string &sans) {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        // The key signs its own certificate and CA:FALSE is set, so ca.pem does not vouch for it.
        X509 *cert = Make("server", sans, key, key, nullptr, 0, 3600, false);
        Write(dir + "/" + tag + ".pem", cert, nullptr);
        Write(dir + "/" + tag + ".key", nullptr, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::string Path(const std::string &name) const { return dir + "/" + name; }
};
