// The local helper server: HTTP/1.1 GET on TCP and a ping/quit service on UDP,
// one port on 127.0.0.1 and ::1, on the framework loop's transports. Every
// receive callback runs on that loop's thread; what it learns goes to the
// application logic through the event sink. A request is gathered per
// connection up to its blank line (at most 8 KiB); only pages that name the
// server as 127.0.0.1, [::1] or localhost with its port are answered.
// Also here: the process's session identifier, which sensitive requests quote.
#pragma once

#include <stdint.h>

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "transport/ZetTransport.h"

struct AppLogic;

// Helper event types (the sink's first argument).
enum : uint32_t {
    APP_HELPEREVENT_SIGNIN = 0,      // the 5296-byte sign-in record
    APP_HELPEREVENT_CLIENT_LINK = 1, // the 386-byte client-link record
    APP_HELPEREVENT_QUIT = 2,        // no parameter
    APP_HELPEREVENT_PING = 3,
    APP_HELPEREVENT_ECHO = 4,
};

// Start status.
enum : uint32_t {
    APP_HELPER_SERVER_STARTED = 0,
    APP_HELPER_SERVER_NOT_STARTED = 1,  // failed before any socket was made
    APP_HELPER_SERVER_NO_TCP_SOCKET = 2, // no TCP socket could be bound
};

#define APP_HELPER_SERVER_ENDPOINT_ID_SIZE 52u
#define APP_HELPER_SERVER_HARDWARE_ADDRESS_SIZE 35u
#define APP_HELPER_SERVER_CLIENT_LINK_SIZE 386u
#define APP_HELPER_SERVER_SESSION_ID_LENGTH 38u
#define APP_HELPER_SERVER_REQUEST_LIMIT 8192u // a request head above this gets 400 and the connection closes

typedef ZetBool (*AppHelperServerEventSink)(uint32_t type, const void *parameter, uint32_t size, struct AppLogic *logic);

typedef struct AppHelperServerConfiguration {
    char endpointId[APP_HELPER_SERVER_ENDPOINT_ID_SIZE];
    char hardwareAddress[APP_HELPER_SERVER_HARDWARE_ADDRESS_SIZE];
    uint16_t port;
    char buildTag[28]; // the version in the sign-in redirect
} AppHelperServerConfiguration;

enum AppHelperServerSlot : uint32_t {
    APP_HELPER_SERVER_UDP_IPV4 = 0,
    APP_HELPER_SERVER_UDP_IPV6 = 1,
    APP_HELPER_SERVER_TCP_IPV4 = 2,
    APP_HELPER_SERVER_TCP_IPV6 = 3,
    APP_HELPER_SERVER_SLOT_COUNT = 4,
};

struct AppHelperConnection;

// One receiver slot: the table the socket calls, and the server behind it.
typedef struct AppHelperServerReceiver {
    ZetTransportReceiver table;
    struct AppHelperServer *server;
    uint32_t slot;
} AppHelperServerReceiver;

typedef struct AppHelperServer {
    ZetAllocator *allocator;
    struct AppLogic *logic;
    AppHelperServerEventSink sink;
    ZetTransport *transports[APP_HELPER_SERVER_SLOT_COUNT];
    ZetTransportSocket *sockets[APP_HELPER_SERVER_SLOT_COUNT];
    AppHelperServerReceiver receivers[APP_HELPER_SERVER_SLOT_COUNT];
    ZetBool bound[APP_HELPER_SERVER_SLOT_COUNT];
    char endpointId[APP_HELPER_SERVER_ENDPOINT_ID_SIZE];
    char hardwareAddress[APP_HELPER_SERVER_HARDWARE_ADDRESS_SIZE];
    char buildTag[28];
    uint16_t port;
    std::atomic<bool> quit; // set by the UDP quit: all input is ignored from then on
    // ---- internal ----
    ZetMutex lock;                           // guards the three below
    struct AppHelperConnection *connections; // accepted and not yet closed
    bool stopping;                           // no connection is taken any more
    uint32_t closing;                        // unlinked by the loop, not yet released
    ZetSemaphore closed;                     // the last of those released while stopping
} AppHelperServer;

AppHelperServer *AppHelperServerConstruct(AppHelperServer *server, const AppHelperServerConfiguration *configuration,
                                          AppHelperServerEventSink sink, struct AppLogic *logic,
                                          ZetAllocator *allocator);
// After stop.
void AppHelperServerDestruct(AppHelperServer *server);
// Binds on the framework loop's transports; status as above.
ZetBool AppHelperServerStart(AppHelperServer *server, uint32_t *status);
// The same on given transports (either may be null): the framework's start and tests.
ZetBool AppHelperServerStartOn(AppHelperServer *server, ZetTransport *udp, ZetTransport *tcp, uint32_t *status);
// Closes the bound sockets (TCP IPv6, TCP IPv4, UDP IPv6, UDP IPv4) and every
// open connection; never on the loop thread.
void AppHelperServerStop(AppHelperServer *server);

// The receiver a socket of the slot is given (fuzzing drives it directly).
ZetTransportReceiver *AppHelperServerGetReceiver(AppHelperServer *server, uint32_t slot);

// The session identifier: a random GUID in braces, kept for the process and
// written 0600 to "session.guid" in $XDG_DATA_HOME<company>/Data/ and in
// $XDG_CONFIG_HOME<installSubFolder>. False when no folder could be found.
ZetBool AppHelperServerGenerateSessionId(const char *companyFolder, const char *installSubFolder);
// True when text equals the session identifier exactly (false when there is none).
ZetBool AppHelperServerCheckSessionId(const char *text);
// Copies the identifier ("" when none); forgets it (tests, room systems).
void AppHelperServerGetSessionId(char *out, uint32_t size);
void AppHelperServerForgetSessionId(void);

// The delay between the quit command and the end of the process (30 s);
// tests shorten it.
void AppHelperServerSetQuitDelay(ZetTime delay);

// The first non-loopback interface's hardware address as "AA-BB-CC-DD-EE-FF"
// ("" when there is none).
void AppHelperServerGetHardwareAddress(char *out, uint32_t size);
