// The HTTP stack plug-in through which the SOAP client reaches the portal: a
// stack makes a session for a URL, the session sends one request with a body
// and a property list and fills a response record. Another platform's stack
// stands in by filling the same operation tables.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "Os/ZetStringContainers.h"

// Property names shared with the SOAP client.
#define ZET_HTTP_PROPERTY_USER_AGENT "User-Agent"
#define ZET_HTTP_PROPERTY_CONNECTION "Connection"
#define ZET_HTTP_PROPERTY_VERIFY_PEER "VerifyPeer"
#define ZET_HTTP_PROPERTY_CERTIFICATE "Certificate"
#define ZET_HTTP_PROPERTY_PINNED_KEY "PinnedKey"
#define ZET_HTTP_PROPERTY_CLIENT_CERTIFICATE "ClientCertificate"
#define ZET_HTTP_PROPERTY_CLIENT_KEY "ClientKey"
#define ZET_HTTP_PROPERTY_FILE_DOWNLOAD "FileDownload"
#define ZET_HTTP_PROPERTY_WEB_PROXY_ADDRESS "WebProxyAddress"
#define ZET_HTTP_PROPERTY_WEB_PROXY_PORT "WebProxyPort"
#define ZET_HTTP_PROPERTY_USER_PASS "UserPass"
#define ZET_HTTP_PROPERTY_WEB_PROXY_AUTH_INFO "WebProxyAuthInfo"

// Plug-in results besides the transport's own failure codes.
#define ZET_HTTP_RESULT_ANSWERED 0
#define ZET_HTTP_RESULT_NO_HANDLE (-1)
#define ZET_HTTP_STATUS_NO_ANSWER 408u

// Download progress: (user data, content length, bytes so far, 0, 0); non-zero cancels.
typedef int (*ZetHttpProgressCallback)(void *userData, double total, double now, double, double);

typedef struct ZetHttpProperties {
    ZetUnordered_ZetString__ZetString values; // first value stored under a key wins
    ZetHttpProgressCallback progress;         // downloads only
    void *progressUserData;
    FILE *file; // a download's open output file
} ZetHttpProperties;

// Empty list with the allocator; NULL on failure.
ZetHttpProperties *ZetHttpPropertiesConstruct(ZetHttpProperties *properties, ZetAllocator *allocator);
void ZetHttpPropertiesDestruct(ZetHttpProperties *properties);
// Keeps the first value of a key; ZET_FALSE only when it could not be stored.
ZetBool ZetHttpPropertiesSet(ZetHttpProperties *properties, const char *name, const char *value);
// NULL when the key is absent.
const ZetString *ZetHttpPropertiesGet(const ZetHttpProperties *properties, const char *name);

typedef struct ZetHttpResponse {
    ZetString body;
    ZetString location;   // a 302's Location
    uint32_t status;      // 408 until an answer arrives
    int32_t pluginResult; // 0 answered, else the transport's failure code
    ZetString peerKeyPin; // base64 SHA-256 of the leaf's key when its authority was not trusted
} ZetHttpResponse;

ZetHttpResponse *ZetHttpResponseConstruct(ZetHttpResponse *response, ZetAllocator *allocator);
void ZetHttpResponseDestruct(ZetHttpResponse *response);

typedef struct ZetHttpSession ZetHttpSession;
typedef struct ZetHttpStack ZetHttpStack;

typedef struct ZetHttpSessionOps {
    ZetBool (*start)(ZetHttpSession *session);
    void (*release)(ZetHttpSession *session);
    // ZET_TRUE exactly when the status is 200; the response is filled in every case.
    ZetBool (*sendRequest)(ZetHttpSession *session, const ZetString *body, const ZetHttpProperties *properties,
                           ZetHttpResponse *response);
} ZetHttpSessionOps;

struct ZetHttpSession {
    const ZetHttpSessionOps *ops;
    ZetString url;
    ZetAllocator *allocator;
};

typedef struct ZetHttpStackOps {
    ZetHttpSession *(*createSession)(ZetHttpStack *stack, const char *url, ZetAllocator *allocator);
} ZetHttpStackOps;

struct ZetHttpStack {
    const ZetHttpStackOps *ops;
    ZetAllocator *allocator;
};
