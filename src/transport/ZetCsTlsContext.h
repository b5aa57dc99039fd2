// Internal to the TLS transport: the context a socket's connections share
// and the verification callback they run; OpenSSL's error queue as text.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "transport/ZetCsTlsTransport.h"

// The last entry of the thread's OpenSSL error queue as text ("" when empty); empties the queue.
struct ZetCsTlsSslError {
    char text[256];
    ZetCsTlsSslError();
};

// A context for socket s from address data d (authorities, certificate and
// key); null, with a record, when a part cannot be loaded.
SSL_CTX *ZetCsTlsContextCreate(const ZetCsTlsTransportSocket *s, const ZetCsTlsTransportAddressData *d);
// Caps the chain depth at 10 and records why a certificate failed.
int ZetCsTlsVerifyCallback(int ok, X509_STORE_CTX *store);
