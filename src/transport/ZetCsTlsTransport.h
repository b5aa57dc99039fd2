// The TLS transport: TLS on top of another stream transport (its base),
// through the same four tables, so users see an ordinary stream transport
// registered under its register name ("TLS" by default). Each connection owns
// an SSL object joined to two memory BIOs: received base bytes go into the
// input BIO and whatever TLS writes to the output BIO is sent on the base
// connection at once. Base callbacks arrive on the base socket's loop thread;
// users may send from any thread; each connection's lock guards its SSL state.
// Connections speak TLS 1.2 or later; a new address verifies the server's
// certificate against the system's authorities and checks the host name.
#pragma once

#include <openssl/ssl.h>

#include "Os/ZetCondition.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetVector.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetStackedTransport.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"


typedef struct ZetCsTlsTransport {
    ZetStackedTables tables; // first: its self is the ZetTransport handed out
    ZetString registerName; // also the type name
    ZetTransport *base;     // not owned
    ZetAllocator *allocator;
} ZetCsTlsTransport;

// The plug-in data of every TLS transport address.
typedef struct ZetCsTlsTransportAddressData {
    ZetTransportAddress baseAddress;
    ZetString certificate;        // PEM chain path, empty for none
    ZetString privateKey;         // PEM key path
    ZetString privateKeyPassword; // secret: never logged
    ZetString authorityList;      // PEM path; empty: the system's authorities
    ZetBool requireClientCertificate;
    ZetBool verifyServerCertificate;
    ZetBool hostNameCheck;
    ZetString hostName;
    ZetString cipherList;
    ZetAllocator *allocator;
} ZetCsTlsTransportAddressData;

typedef struct ZetCsTlsTransportSocket {
    const ZetTransportSocketPlugIn *table;
    ZetTransportSocket *baseSocket;
    const ZetTransportReceiverPlugIn *receiverObject; // handed to the base socket
    ZetCsTlsTransport *transport;
    ZetTransportReceiver *userReceiver;
    SSL_CTX *context;
    ZetBool requireClientCertificate;
    ZetBool verifyServerCertificate;
    ZetBool hostNameCheck;
    ZetString cipherList;
    // Accepted connections still in their handshake: the user never saw them,
    // so the socket frees them when it stops or goes.
    ZetSemaphoreMutex handshakeLock; // also guards userReceiver and handOvers
    ZetVector<struct ZetCsTlsTransportConnection *> handshakes;
    // Accepted connections being handed to the user now: a stop waits for them.
    uint32_t handOvers;
    ZetCondition handedOver;
} ZetCsTlsTransportSocket;

enum {
    ZET_CS_TLS_OPENING = 0,
    ZET_CS_TLS_CONNECTING = 1,
    ZET_CS_TLS_ACCEPTING = 2,
    ZET_CS_TLS_ESTABLISHED = 3,
    ZET_CS_TLS_CLOSED = 4,
};

// Where an accepted connection stands towards its socket's handshake list.
typedef enum ZetCsTlsHandshakeListing {
    ZET_CS_TLS_UNLISTED = 0,       // never listed, or handed on
    ZET_CS_TLS_LISTED = 1,         // the socket frees it when stopped
    ZET_CS_TLS_TAKEN_BY_STOP = 2,  // the stopping socket is freeing it
} ZetCsTlsHandshakeListing;

typedef struct ZetCsTlsTransportConnection {
    const ZetTransportConnectionPlugIn *table;
    ZetCsTlsTransport *transport;
    ZetCsTlsTransportSocket *socket;
    ZetTransportConnection *base;
    ZetBool hostNameCheck;
    ZetString hostName;
    void *userData;
    ZetTransportReceiver *receiver; // the user's, fixed before the first callback to it
    ZetAllocator *allocator;
    ZetMutex lock;
    uint32_t state;
    SSL *ssl;
    BIO *input;
    BIO *output;
    ZetBool destroyed;
    ZetBool *runningCallback; // destroyed-meanwhile flag of the user callback now running
    ZetStackedByteQueue queue; // what the user sent before TLS could take it
    ZetCsTlsHandshakeListing listing; // under the socket's handshake lock
} ZetCsTlsTransportConnection;

// registerName null selects "TLS". Null without a record when an argument is missing.
ZetCsTlsTransport *ZetCsTlsTransportConstruct(ZetCsTlsTransport *transport, const char *registerName,
                                              ZetTransport *baseTransport, ZetAllocator *allocator);
void ZetCsTlsTransportDestruct(ZetCsTlsTransport *transport);
ZetTransport *ZetCsTlsTransportGetTransport(ZetCsTlsTransport *transport);

// Address functions: only for addresses of a transport named exactly "TLS".
ZetBool ZetCsTlsTransportAddressSetTlsInfo(ZetTransportAddress *address, const ZetString *certificate,
                                           const ZetString *privateKey, const ZetString *privateKeyPassword,
                                           const ZetString *authorityList, ZetBool requireClientCertificate,
                                           ZetBool verifyServerCertificate);
ZetBool ZetCsTlsTransportAddressSetTlsCipherList(ZetTransportAddress *address, const ZetString *cipherList);
void ZetCsTlsTransportAddressEnableHostNameCheck(ZetTransportAddress *address);
// Turns the server-certificate verification and the host-name check off; an
// explicit choice of the caller, never a default.
ZetBool ZetCsTlsTransportAddressDisableServerVerification(ZetTransportAddress *address);

// The peer's certificate (a reference the caller releases), or null.
X509 *ZetCsTlsTransportConnectionGetPeerCertificate(ZetTransportConnection *connection, long *verifyResult);
void ZetCsTlsCertificateRelease(X509 *certificate);
