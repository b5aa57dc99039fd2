// The TLS context of a socket: protocol floor, authorities, certificate and
// key from the address's TLS data, and the verification callback.
#include "transport/ZetCsTlsContext.h"

#include "Os/ZetCString.h"
#include "transport/ZetCsTls.h"

// Turns the TLS data of an address into an OpenSSL context and supplies the callback that judges
// peer certificate chains. The context is built in order, authorities before certificate before
// key, and the caller gets null when a list, certificate or key the address names cannot be
// loaded. The callback is not installed here: each connection sets it on its own SSL object. Error
// text comes from the calling thread's OpenSSL queue.
#define TLS_LOG(level, ...) ZET_LOG(level, gZetCsTlsLogCategory, __VA_ARGS__)

// Build it right after the failing call and on the same thread, since further OpenSSL calls may
// change the queue.
ZetCsTlsSslError::ZetCsTlsSslError() {
    unsigned long last = 0;
    for (unsigned long e; (e = ERR_get_error()) != 0;)
        last = e;
    text[0] = '\0';
    if (last != 0)
        ERR_error_string_n(last, text, sizeof text);
}

namespace {

int PasswordCallback(char *buffer, int size, int, void *userData) {
    const ZetString *password = static_cast<const ZetString *>(userData);
    if (size <= 0)
        return 0;
    buffer[0] = '\0';
    if (password == nullptr)
        return 0;
    // The result is the length before any cut, so it is capped: a password of 12 characters in a
    // buffer of 8 yields 7, the characters that fit before the terminator.
    const int n = (int)ZetStrLCpy(buffer, ZetStringCStr(password), (ZetSizeT)size);
    return n < size ? n : size - 1;
}

} // namespace

int ZetCsTlsVerifyCallback(int ok, X509_STORE_CTX *store) {
    const int depth = X509_STORE_CTX_get_error_depth(store);
    // The peer's own certificate is depth 0, so depths 0 to 9 allow ten certificates; one at depth
    // 10 fails even if OpenSSL passed it with ok set to 1.
    if (depth > 9) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        ok = 0;
    }
    if (ok)
        return 1;
    const int error = X509_STORE_CTX_get_error(store);
    X509 *current = X509_STORE_CTX_get_current_cert(store);
    char subject[256] = "", issuer[256] = "";
    if (current != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof subject);
        X509_NAME_oneline(X509_get_issuer_name(current), issuer, sizeof issuer);
    }
    TLS_LOG(ZET_LOG_LEVEL_DEBUG,
            "Certificate verification failed: %s (subjectName=%s, issuerName=%s, depth=%d, err=%d)",
            X509_verify_cert_error_string(error), subject, issuer, depth, error);
    return 0;
}

SSL_CTX *ZetCsTlsContextCreate(const ZetCsTlsTransportSocket *s, const ZetCsTlsTransportAddressData *d) {
    void *base = s->baseSocket;
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        ZetCsTlsSslError e;
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Socket %p (base %p) SSL_CTX_new failed (err:%s)", (void *)s, base, e.text);
        return nullptr;
    }
    // TLS 1.0 and 1.1 are unsafe and refused by current peers: 1.2 at least.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Matters for a cipher list that names DHE suites: OpenSSL then picks Diffie-Hellman
    // parameters to suit the key.
    SSL_CTX_set_dh_auto(ctx, 1);
    if (ZetStringLength(&d->authorityList) > 0) {
        if (SSL_CTX_load_verify_locations(ctx, ZetStringCStr(&d->authorityList), nullptr) != 1) {
            ZetCsTlsSslError e;
            TLS_LOG(ZET_LOG_LEVEL_ERROR,
                    "TLS Socket %p (base %p) could not load specified certificate authority list from %s (err:%s)",
                    (void *)s, base, ZetStringCStr(&d->authorityList), e.text);
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } else if (d->requireClientCertificate) {
        // Client certificates could not be checked against anything, so this fails at creation
        // rather than at each handshake.
        TLS_LOG(ZET_LOG_LEVEL_ERROR,
                "TLS Socket %p (base %p) requires certificate authority list when remote certificate required",
                (void *)s, base);
        SSL_CTX_free(ctx);
        return nullptr;
    } else if (d->verifyServerCertificate) {
        // Without a list of its own a client trusts the system's authorities.
        SSL_CTX_set_default_verify_paths(ctx);
    }
    // Without a certificate the private key setting is not looked at.
    if (ZetStringLength(&d->certificate) == 0)
        return ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, ZetStringCStr(&d->certificate)) != 1) {
        ZetCsTlsSslError e;
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Socket %p (base %p) could not load specified certificate from %s (err:%s)",
                (void *)s, base, ZetStringCStr(&d->certificate), e.text);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<ZetString *>(&d->privateKeyPassword));
    // Loaded after the certificate because OpenSSL then also refuses a key that does not belong to
    // it. PasswordCallback runs inside this call, and only for an encrypted key.
    const int loaded = SSL_CTX_use_PrivateKey_file(ctx, ZetStringCStr(&d->privateKey), SSL_FILETYPE_PEM);
    // The password is needed only while the key is read.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (loaded != 1) {
        ZetCsTlsSslError e;
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Socket %p (base %p) could not load specified private key from %s (err:%s)",
                (void *)s, base, ZetStringCStr(&d->privateKey), e.text);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

#undef TLS_LOG
