// The SOAP client's core: one portal operation becomes one HTTP POST through
// the module's HTTP stack, and the answer one parsed response tree. The module
// is reentrant: every request's state lives in the caller's parameters and in
// locals; the stack and the namespace settings are written before jobs run.
#pragma once

#include <stdint.h>

#include "app/AppWsoapResponseBody.h"
#include "app/ZetHttpStack.h"

// Operation results besides 0 and an HTTP status.
#define APP_WSOAP_LOCAL_FAILURE 2000u
#define APP_WSOAP_UNPARSABLE_ANSWER 2001u
// The plug-in result stored when an answer came with a status other than 200.
#define APP_WSOAP_PLUGIN_NOT_OK 0xffffu

// Result codes of a job record.
#define APP_WSOAP_RESULT_SUCCESS 1000u
#define APP_WSOAP_RESULT_FAILURE 1001u

// Per-job parameters; written only by the setters below, which refuse a text
// longer than its field.
typedef struct AppWsoapClientParams {
    ZetAllocator *allocator; // every string and property list of a request
    char portal[257];        // gains a trailing "/" when a request is built
    char servicePath[257];
    char userName[128];
    char password[257]; // the HTTP password or the authentication token
    char webProxyAddress[257]; // empty: no web proxy
    char webProxyPort[257];
    char webProxyUserName[128];
    char webProxyPassword[64];
    char certificatePath[260];
    char wsdlVersion[8]; // "" or "v1_1"
    uint8_t verifyPeer;
    char pinnedKey[128]; // with verifyPeer 0: the only server key accepted
    char refusedKeyPin[128]; // the last answer's server key when its authority was not trusted
    char portalVersion[256];
} AppWsoapClientParams;

// Every field but the certificate path, WSDL version and portal version (left empty);
// null texts store "". NULL, logged, when a text does not fit.
AppWsoapClientParams *AppWsoapClientParamsConstruct(AppWsoapClientParams *params, ZetAllocator *allocator,
                                                    const char *portal, const char *servicePath, const char *user,
                                                    const char *password, const char *proxyAddress,
                                                    const char *proxyPort, const char *proxyUser,
                                                    const char *proxyPassword, uint8_t verifyPeer);
// Each setter changes nothing and returns ZET_FALSE, logged, when a text does not fit.
ZetBool AppWsoapClientParamsSetConnection(AppWsoapClientParams *params, const char *portal, const char *servicePath,
                                          const char *user, const char *password);
// Four nulls drop the web proxy.
ZetBool AppWsoapClientParamsSetWebProxy(AppWsoapClientParams *params, const char *address, const char *port,
                                        const char *user, const char *password);
ZetBool AppWsoapClientParamsSetServicePath(AppWsoapClientParams *params, const char *path);
ZetBool AppWsoapClientParamsSetWsdlVersion(AppWsoapClientParams *params, const char *version);
ZetBool AppWsoapClientParamsSetCertificate(AppWsoapClientParams *params, const char *path);
ZetBool AppWsoapClientParamsSetPinnedKey(AppWsoapClientParams *params, const char *key);

// Registers "AppWsoapClient" and creates the HTTP stack; ZET_FALSE, logged, on failure.
ZetBool AppWsoapClientInitialize(void);
void AppWsoapClientUninitialize(void);
// Test seam: requests go through `stack` (null: the module's own); returns the one in use before.
ZetHttpStack *AppWsoapClientUseHttpStack(ZetHttpStack *stack);

// The portal's service namespaces: settings with defaults of our own.
typedef enum AppWsoapService {
    APP_WSOAP_SERVICE_DESKTOP,
    APP_WSOAP_SERVICE_USER,
    APP_WSOAP_SERVICE_GUEST,
    APP_WSOAP_SERVICE_LICENSE,
    APP_WSOAP_SERVICE_COUNT
} AppWsoapService;
#define APP_WSOAP_NAMESPACE_SIZE 257
// Null restores the default; ZET_FALSE, logged, for a URI that does not fit or holds a quote.
ZetBool AppWsoapClientSetNamespace(AppWsoapService service, const char *uri);
// Copies the service's URI into `uri`.
void AppWsoapClientGetNamespace(AppWsoapService service, char uri[APP_WSOAP_NAMESPACE_SIZE]);

// One HTTP POST of `request` to the portal's service path. Returns the plug-in
// result (0 when an answer came, the stack's failure code when none did, 2000
// when the request could not be built or sent) and stores the answer, its
// status and, for a 302 when `redirect` is given, its location.
int32_t DoSoapRequest(AppWsoapClientParams *params, const char *soapAction, const ZetString *request,
                      ZetString *response, uint32_t *httpStatus, ZetString *redirect);
// The step of DoSoapRequest that talks to the stack.
int32_t DoHttpPluginSoapRequest(AppWsoapClientParams *params, const char *url, const char *soapAction,
                                const ZetString *request, ZetString *response, uint32_t *httpStatus,
                                const ZetHttpProperties *properties, ZetString *redirect);
// The answer's response tree (the caller deletes it), or ZET_FALSE, logged.
ZetBool ParseResponse(const char *text, ZetAllocator *allocator, WsoapResponseBody **body);
// Replaces *result when the fault text names a fault the engine knows; else logs it.
void GetResultFromFaultString(const char *faultString, uint32_t *result);
// The envelope start tag with "/" and the version appended to its last
// namespace URI; an empty version copies the tag. ZET_FALSE when it does not fit.
#define APP_WSOAP_ENVELOPE_HEAD_SIZE 512
ZetBool AppWsoapMakeEnvelopeHead(const char *wsdlVersion, const char *envelopeStartTag,
                                 char head[APP_WSOAP_ENVELOPE_HEAD_SIZE]);

// The job head of every operation's record.
typedef struct AppWsoapJobHead {
    uint32_t requestType;
    uint32_t jobNumber;
    uint32_t pluginResult;
    uint32_t httpStatus;
    uint32_t requestId;
} AppWsoapJobHead;

typedef struct AppWsoapClientVersionJob {
    AppWsoapJobHead head;
    uint32_t clientType; // 0..10
    char version[257];
    char installerUri[936];
} AppWsoapClientVersionJob;

typedef struct AppWsoapFileDownloadJob {
    AppWsoapJobHead head;
    char url[936];
    ZetHttpProgressCallback progress;
    void *progressUserData;
    FILE *file;
} AppWsoapFileDownloadJob;

// The client-version request of the license service and of the guest service.
ZetBool GenerateClientVersionRequestHC(uint32_t clientType, ZetString *request);
ZetBool GenerateClientVersionAsGuestRequestHC(uint32_t clientType, ZetString *request);
ZetBool ParseClientVersionResponse(AppWsoapClientVersionJob *job, ZetAllocator *allocator, const char *text);
// Operation results: 0, 2000, 2001 or the HTTP status.
uint32_t AppWsoapGetClientVersion(AppWsoapClientParams *params, AppWsoapClientVersionJob *job, uint32_t *httpStatus);
uint32_t AppWsoapGetClientVersionAsGuest(AppWsoapClientParams *params, AppWsoapClientVersionJob *job,
                                         uint32_t *httpStatus);

// The installer download into the job's open file; returns the plug-in result
// on 200, else the HTTP status (2000 when nothing could be sent).
int32_t DoHttpPluginSoapFileDownloadRequest(AppWsoapClientParams *params, const char *url, uint32_t *httpStatus,
                                            ZetHttpProgressCallback progress, void *progressUserData, FILE *file);
uint32_t AppWsoapGetFileDownload(AppWsoapClientParams *params, AppWsoapFileDownloadJob *job, uint32_t *httpStatus);
