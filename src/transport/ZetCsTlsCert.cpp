// The certificate host check on OpenSSL's X509 records, by the rules of
// RFC 6125: it agrees with X509_check_host (no partial wildcards) and
// X509_check_ip_asc, which the tests use as the reference.
#include "transport/ZetCsTlsCert.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "Os/ZetLog.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetSocket.h"

namespace {

// Folds ASCII letters only and ignores the locale, so other bytes must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// The caller must have checked that both buffers hold n bytes; no terminator is looked for.
bool CsTlsCertEqualNoCase(const char *a, const char *b, ZetSizeT n) {
    for (ZetSizeT i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// The host as an IP literal, when it is one.
bool ParseIpLiteral(const ZetString *host, ZetIpAddress *ip) {
    return ZetIpAddressConstructFromStringLen(ip, host->chars, host->length) != nullptr;
}

// Callers run this before ParseIpLiteral, which dereferences the host without a check.
bool HostIsUsable(const ZetString *host) { return host != nullptr && host->chars != nullptr && host->length > 0; }

} // namespace

ZetBool ZetCsTlsCertIsIpLiteral(const ZetString *hostName) {
    ZetIpAddress ip;
    return HostIsUsable(hostName) && ParseIpLiteral(hostName, &ip) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCsTlsCertCompareHostName(const ZetString *hostName, const char *name, ZetSizeT nameLength) {
    if (name == nullptr || nameLength == 0 || !HostIsUsable(hostName))
        return ZET_FALSE;
    const char *host = hostName->chars;
    const ZetSizeT hostLength = hostName->length;
    bool match = false;
    // A name with an embedded NUL never matches, so "good.com\0.other.com" cannot pass for
    // "good.com".
    if (memchr(name, '\0', nameLength) == nullptr) {
        if (nameLength == hostLength && CsTlsCertEqualNoCase(name, host, nameLength)) {
            // A host that itself contains '*' gets no match by repeating the wildcard name
            // literally.
            match = memchr(name, '*', nameLength) == nullptr;
        } else if (nameLength > 2 && name[0] == '*' && name[1] == '.' &&
                   memchr(name + 1, '*', nameLength - 1) == nullptr) {
            // "*." must be followed by at least two labels, and it stands for
            // exactly one non-empty label of the host.
            const char *suffix = name + 1; // ".example.com"
            const ZetSizeT suffixLength = nameLength - 1;
            const void *secondDot = memchr(suffix + 1, '.', suffixLength - 1);
            // The second dot must have a character after it, which refuses both "*.com" and
            // "*.com.".
            const bool twoLabels = secondDot != nullptr && static_cast<const char *>(secondDot) + 1 < name + nameLength;
            const char *hostDot = static_cast<const char *>(memchr(host, '.', hostLength));
            match = twoLabels && hostDot != nullptr && hostDot > host &&
                    (ZetSizeT)(host + hostLength - hostDot) == suffixLength &&
                    CsTlsCertEqualNoCase(hostDot, suffix, suffixLength);
        }
    }
    if (!match)
        ZET_LOG_DEBUG(gZetCsTlsLogCategory, "TlsCertCompareHostName: comparison failed (hostName=%.*s, dnsName=%.*s).",
                      (int)hostLength, host, (int)nameLength, name);
    return match ? ZET_TRUE : ZET_FALSE;
}

// Looks for the host among the subjectAltName entries: an IP literal is compared with address
// entries, any other host with DNS entries. The certificate, a usable hostName and hasDnsNames are
// preconditions, not checked here. hasDnsNames is set even when the DNS name doesn't match,
// because the caller uses it to decide on the common name fallback.
ZetBool ZetCsTlsCertVerifySubjectAltNameDns(X509 *certificate, const ZetString *hostName, ZetBool *hasDnsNames) {
    *hasDnsNames = ZET_FALSE;
    // The decoded list is a new allocation owned by this function; its entries are borrowed from
    // it.
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        ZET_LOG_DEBUG(gZetCsTlsLogCategory, "TlsCertVerifySubjectAltNameDns: certificate does not have a "
                                            "subjectAltName extention, verification failed.");
        return ZET_FALSE;
    }
    ZetIpAddress ip;
    const bool isIp = ParseIpLiteral(hostName, &ip);
    // Only meaningful when isIp is true, as ip is not filled otherwise.
    const size_t ipLength = ip.family == AF_INET ? 4 : 16;
    ZetBool found = ZET_FALSE;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME *entry = sk_GENERAL_NAME_value(names, i);
        if (entry == nullptr) {
            ZET_LOG_ERROR(gZetCsTlsLogCategory,
                          "TlsCertVerifySubjectAltNameDns: error reading name list, verification failed.");
            break;
        }
        if (entry->type == GEN_DNS) {
            *hasDnsNames = ZET_TRUE;
            const ASN1_STRING *dns = entry->d.dNSName;
            found = !isIp && ZetCsTlsCertCompareHostName(hostName, reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns)),
                                                         (ZetSizeT)ASN1_STRING_length(dns));
        } else if (entry->type == GEN_IPADD && isIp) {
            const ASN1_OCTET_STRING *address = entry->d.iPAddress;
            // Address entries hold raw bytes, so the length check keeps memcmp in bounds and IPv4
            // apart from IPv6.
            found = (size_t)ASN1_STRING_length(address) == ipLength &&
                    memcmp(ASN1_STRING_get0_data(address), ip.address, ipLength) == 0;
        }
    }
    // Every path out of the loop, including the break, must reach this release.
    GENERAL_NAMES_free(names);
    if (!found)
        ZET_LOG_DEBUG(gZetCsTlsLogCategory, "TlsCertVerifySubjectAltNameDns: verification failed (dnsFound=%d).", 0);
    return found;
}

// Accepts the host if any of the subject's common names matches, by the same exact and wildcard
// rules as DNS entries.
ZetBool ZetCsTlsCertVerifyCommonName(X509 *certificate, const ZetString *hostName) {
    // Points into the certificate, so it is not freed here.
    X509_NAME *subject = X509_get_subject_name(certificate);
    if (subject == nullptr) {
        ZET_LOG_DEBUG(gZetCsTlsLogCategory, "TlsCertVerifyCommonName: certificate does not have a subjectName field, "
                                            "verification failed.");
        return ZET_FALSE;
    }
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, i);
        if (entry == nullptr) {
            ZET_LOG_ERROR(gZetCsTlsLogCategory,
                          "TlsCertVerifyCommonName: error reading subjectName list, verification failed.");
            return ZET_FALSE;
        }
        ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
        if (object == nullptr) {
            ZET_LOG_ERROR(gZetCsTlsLogCategory,
                          "TlsCertVerifyCommonName: error reading subjectName field, verification failed.");
            return ZET_FALSE;
        }
        if (OBJ_obj2nid(object) != NID_commonName)
            continue;
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
        if (ZetCsTlsCertCompareHostName(hostName, reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                                        (ZetSizeT)ASN1_STRING_length(data)))
            return ZET_TRUE;
    }
    ZET_LOG_DEBUG(gZetCsTlsLogCategory, "TlsCertVerifyCommonName: verification failed (commonNameFound=%d).", 0);
    return ZET_FALSE;
}

// Entry point that checks its arguments, then tries the subjectAltName entries before the common
// name.
ZetBool ZetCsTlsCertVerifyHostName(X509 *certificate, const ZetString *hostName) {
    if (certificate == nullptr || !HostIsUsable(hostName))
        return ZET_FALSE;
    ZetBool hasDnsNames = ZET_FALSE;
    if (ZetCsTlsCertVerifySubjectAltNameDns(certificate, hostName, &hasDnsNames))
        return ZET_TRUE;
    // The common name speaks only for certificates without DNS names, and
    // never for an IP address.
    ZetIpAddress ip;
    // A certificate for "a.com" in its DNS entries is thus refused for "b.com" even if its common
    // name is "b.com".
    if (hasDnsNames || ParseIpLiteral(hostName, &ip))
        return ZET_FALSE;
    return ZetCsTlsCertVerifyCommonName(certificate, hostName);
}
