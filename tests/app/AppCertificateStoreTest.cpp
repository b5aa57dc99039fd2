// Certificate bundle: certificates made here with OpenSSL, the bundle read back
// by the openssl tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "app/AppCertificateStore.h"
#include "app/AppLogCategory.h"
#include "support/ZetLogCapture.h"
#include "support/ZetToolRun.h"

namespace {

// In seconds, the unit MakeCertificate takes for both ends of the validity period.
const long kDay = 24 * 3600;

// A self-signed certificate valid from now + from to now + to seconds.
std::string MakeCertificate(const char *name, long from, long to) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // The encoded version counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    // Serials can repeat: "valid one" and "base" both get 7. Their fingerprints still differ,
    // because each certificate has its own name and a fresh key.
    ASN1_INTEGER_set(X509_get_serialNumber(x), from + to + 7);
    // The offset is zero days plus the given seconds, and the null time means the current clock. A
    // negative offset lies in the past.
    X509_time_adj_ex(X509_getm_notBefore(x), 0, from, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), 0, to, nullptr);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    // The issuer is copied from the subject, so this has to follow the line that adds the common
    // name.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    // The signature covers all the fields above, so signing comes last.
    X509_sign(x, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    std::string pem(data, size_t(length));
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

// SHA-256 fingerprints of every certificate in a PEM text.
std::vector<std::string> Fingerprints(const std::string &pem) {
    std::vector<std::string> out;
    // The BIO reads straight from the string without copying it, so pem must stay alive and
    // unchanged until the free below.
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    // Text between PEM blocks is skipped, which lets this read the openssl tool's printed output
    // too. The loop ends at the end of the text or at the first block that fails to parse, so a
    // broken certificate shortens the list.
    while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char digest[32];
        unsigned length = 0;
        X509_digest(x, EVP_sha256(), digest, &length);
        // The digest is raw bytes that may include zeros, hence the explicit length.
        out.emplace_back(reinterpret_cast<char *>(digest), length);
        X509_free(x);
    }
    BIO_free(bio);
    return out;
}

// A file that can't be opened reads as an empty string, not as an error.
std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own temporary folder holding a system bundle and a base bundle, and points
// the environment at it so that the machine's own certificates play no part.
class AppCertificateStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppLogRegisterCategory();
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/appcerts_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The trailing slash lets the paths below be built by plain concatenation.
        root = std::string(pattern) + "/";
        valid1 = MakeCertificate("valid one", -kDay, kDay);
        valid2 = MakeCertificate("valid two", -kDay, 30 * kDay);
        base = MakeCertificate("base", -kDay, kDay);
        // The two unfit certificates sit between the valid ones, so code that stopped at the first
        // unfit one would lose "valid two". The temporary stream closes at the end of the
        // statement, which leaves the file complete before a test reads it.
        std::ofstream(root + "system.pem") << valid1 << MakeCertificate("expired", -2 * kDay, -kDay)
                                           << MakeCertificate("not yet", kDay, 2 * kDay) << valid2;
        setenv("SSL_CERT_FILE", (root + "system.pem").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "cache").c_str(), 1);
        mkdir((root + "install").c_str(), 0700);
        std::ofstream(root + "install/ca-certificates-base.crt") << base;
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        ZetRunToolOnDocuments({}, "rm -rf " + root);
    }

    ZetLogCapture capture;
    std::string root, valid1, valid2, base;
};

TEST_F(AppCertificateStoreTest, BundleHoldsTheBaseAndTheValidSystemCertificates) {
    const std::string bundleFolder = root + "bundle/";
    // The bundle folder is not made beforehand, so the call has to create it.
    ASSERT_TRUE(AppCertificateStoreInitialize(root.c_str(), bundleFolder.c_str(), (root + "install/").c_str()));
    const std::string bundle = bundleFolder + "ca-certificates.crt";
    EXPECT_EQ(AppCertificateStoreGetBundlePath(), bundle);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "trusted certificate store file path is " + bundle), 1u);

    // With sh -c, the first word after the script becomes $0, here the bundle path. The pipeline
    // packs the certificates into a PKCS#7 structure without a revocation list and prints them
    // again, so an independent reader has to accept the whole bundle.
    auto [status, printed] = ZetRunToolOnDocuments(
        {}, "sh -c 'openssl crl2pkcs7 -nocrl -certfile \"$0\" | openssl pkcs7 -print_certs' " + bundle);
    ASSERT_EQ(status, 0) << printed;
    // Order counts: the base comes first, then the valid system certificates as they stand in
    // their file.
    std::vector<std::string> expected = Fingerprints(base + valid1 + valid2);
    // Guards against a hollow pass, since two empty lists would also compare equal.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(Fingerprints(printed), expected);
    // Every line ends with LF alone.
    EXPECT_EQ(Read(bundle).find('\r'), std::string::npos);
}

TEST_F(AppCertificateStoreTest, APlantedLinkIsReplacedNotFollowed) {
    const std::string bundleFolder = root + "bundle/";
    mkdir(bundleFolder.c_str(), 0700);
    std::ofstream(root + "victim") << "keep";
    ASSERT_EQ(symlink((root + "victim").c_str(), (bundleFolder + "ca-certificates.crt").c_str()), 0);
    ASSERT_TRUE(AppCertificateStoreInitialize(root.c_str(), bundleFolder.c_str(), (root + "missing/").c_str()));
    // Writing through the link would have overwritten this text.
    EXPECT_EQ(Read(root + "victim"), "keep");
    struct stat status;
    // lstat looks at the entry itself. With stat, a link left in place would still report the
    // regular file it points to.
    ASSERT_EQ(lstat((bundleFolder + "ca-certificates.crt").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // No base bundle: the system's valid certificates alone.
    EXPECT_EQ(Fingerprints(Read(bundleFolder + "ca-certificates.crt")), Fingerprints(valid1 + valid2));
}

TEST_F(AppCertificateStoreTest, FolderChoice) {
    // Writable by everyone: the user's own cache folder instead.
    const std::string shared = root + "shared/";
    mkdir(shared.c_str(), 0777);
    // The mode given to mkdir is reduced by the umask, for example from 0777 to 0755 with 022, so
    // chmod sets it outright. The leading 1 is the sticky bit, as on /tmp.
    chmod(shared.c_str(), 01777);
    ASSERT_TRUE(AppCertificateStoreInitialize(root.c_str(), shared.c_str(), (root + "install/").c_str()));
    EXPECT_EQ(AppCertificateStoreGetBundlePath(), root + "cache/Norvu/Data/ca-certificates.crt");
    // Nothing may be left in the shared folder, not even an unused copy.
    EXPECT_EQ(access((shared + "ca-certificates.crt").c_str(), F_OK), -1);
    struct stat status;
    ASSERT_EQ(stat((root + "cache/Norvu/Data").c_str(), &status), 0);
    // The mask removes the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A folder that cannot be made: the log folder.
    ASSERT_TRUE(AppCertificateStoreInitialize(root.c_str(), (root + "no/such/").c_str(), nullptr));
    EXPECT_EQ(AppCertificateStoreGetBundlePath(), root + "ca-certificates.crt");
}

// Three bytes make four characters, so 48 bytes fill one line of 64 exactly and must not leave an
// empty line after it. The 49th byte starts a second line with padding, and 3 bytes need no
// padding.
TEST(AppCertificateStorePem, Base64LinesOf64) {
    struct Case {
        size_t length;
        std::string body;
    } cases[] = {
        {3, "AAAA\n"},
        {48, std::string(64, 'A') + "\n"},
        {49, std::string(64, 'A') + "\nAA==\n"},
    };
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    for (const Case &c : cases) {
        ZetString out;
        ZetStringConstructDefault(&out, &heap);
        // Zero bytes encode as the letter A, which keeps the expected text easy to write. They are
        // no real certificate, so the call has to encode its input without parsing it.
        std::vector<unsigned char> der(c.length, 0);
        ASSERT_TRUE(AppCertificateStoreAppendPem(&out, der.data(), der.size()));
        EXPECT_EQ(std::string(ZetStringCStr(&out)),
                  "-----BEGIN CERTIFICATE-----\n" + c.body + "-----END CERTIFICATE-----\n")
            << c.length;
        // The string was built on the heap allocator, so it is destructed on each pass, before the
        // allocator itself goes after the loop.
        ZetStringDestruct(&out);
    }
    ZetMemoryAllocatorDestruct(&heap);
}

} // namespace
