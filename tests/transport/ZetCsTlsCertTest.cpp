#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "transport/ZetCsTlsCert.h"

namespace {

// A self-signed certificate with the given common name and
// subjectAltName entries ("DNS:a.example", "IP:10.0.0.1", "email:x@y").
std::unique_ptr<X509, decltype(&X509_free)> MakeCertificate(const char *commonName,
                                                            const std::string &subjectAltNames) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
    if (commonName != nullptr)
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                                   -1, 0);
    if (!subjectAltNames.empty()) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, subjectAltNames.c_str());
        EXPECT_NE(ext, nullptr);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    return cert;
}

class CertHostCheck : public ::testing::Test {
  protected:
    bool Verify(X509 *cert, const char *host) {
        ZetString s;
        ZetStringConstructCStr(&s, host, allocator_);
        const bool ours = ZetCsTlsCertVerifyHostName(cert, &s) != 0;
        ZetStringDestruct(&s);
        return ours;
    }
    // What OpenSSL's own checks say for the same certificate and host.
    static bool Reference(X509 *cert, const char *host) {
        unsigned char ip[16];
        if (inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1)
            return X509_check_ip_asc(cert, host, 0) == 1;
        return X509_check_host(cert, host, strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    }
    ZetTestAllocator allocator_;
};

TEST_F(CertHostCheck, NamesAndWildcardsAgreeWithOpenSsl) {
    struct Case {
        const char *commonName;
        const char *subjectAltNames;
        const char *host;
        bool expected;
    } cases[] = {
        {"www.example.com", "", "www.example.com", true},                 // common name without SANs
        {"www.example.com", "", "WWW.Example.COM", true},
        {"www.example.com", "", "example.com", false},
        {"www.example.com", "DNS:api.example.com", "www.example.com", false}, // SANs win over the CN
        {"x", "DNS:api.example.com,DNS:www.example.com", "www.example.com", true},
        {"x", "DNS:*.example.com", "a.example.com", true},
        {"x", "DNS:*.example.com", "A.EXAMPLE.com", true},
        {"x", "DNS:*.example.com", "example.com", false},   // the bare domain
        {"x", "DNS:*.example.com", "a.b.example.com", false}, // two labels below
        {"x", "DNS:*.com", "example.com", false},           // too wide
        {"x", "DNS:w*.example.com", "www.example.com", false}, // no partial wildcards
        {"x", "DNS:www.*.com", "www.example.com", false},
        {"x", "DNS:www.example.com*", "www.example.com", false},
        {"x", "DNS:www.example.co", "www.example.com", false},
        {"x", "DNS:www.example.comm", "www.example.com", false},
        {"www.example.com", "email:a@example.com,IP:10.0.0.1", "www.example.com", true}, // no DNS entries: CN
        {"x", "IP:10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "", "10.0.0.1", false},                // an IP is never taken from the CN
        {"x", "IP:10.0.0.1", "10.0.0.2", false},
        {"x", "IP:2001:db8::1", "2001:db8::1", true},
        {"x", "DNS:10.0.0.1", "10.0.0.1", false},
    };
    for (const Case &c : cases) {
        auto cert = MakeCertificate(c.commonName, c.subjectAltNames);
        EXPECT_EQ(Verify(cert.get(), c.host), c.expected) << c.subjectAltNames << " / " << c.host;
        EXPECT_EQ(Reference(cert.get(), c.host), c.expected) << "reference: " << c.subjectAltNames << " / " << c.host;
    }
}

TEST_F(CertHostCheck, MissingOrMalformedInputFails) {
    auto cert = MakeCertificate("", "");
    EXPECT_FALSE(Verify(cert.get(), "")) << "an empty host fails even against empty names";
    // OpenSSL reads a leading dot as "any subdomain"; a host name never has one.
    auto wildcard = MakeCertificate("x", "DNS:*.example.com");
    EXPECT_FALSE(Verify(wildcard.get(), ".example.com"));
    ZetString host;
    ZetStringConstructCStr(&host, "a.example.com", allocator_);
    EXPECT_FALSE(ZetCsTlsCertVerifyHostName(nullptr, &host));
    EXPECT_FALSE(ZetCsTlsCertCompareHostName(&host, nullptr, 3));
    EXPECT_FALSE(ZetCsTlsCertCompareHostName(&host, "a.example.com", 0));
    const char embedded[] = "a.example.com\0.evil.org";
    EXPECT_FALSE(ZetCsTlsCertCompareHostName(&host, embedded, sizeof embedded - 1)) << "an embedded NUL never matches";
    EXPECT_TRUE(ZetCsTlsCertCompareHostName(&host, embedded, 13));
    auto noCommonName = MakeCertificate(nullptr, "");
    EXPECT_FALSE(ZetCsTlsCertVerifyHostName(noCommonName.get(), &host));
    ZetStringDestruct(&host);
}

} // namespace
