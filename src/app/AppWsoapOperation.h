// The pattern every portal operation follows: a builder writes the request
// (the envelope lines around the operation element, which the generated
// serialiser of the service's schema writes), one exchange through
// DoSoapRequest, a parser copies the answer into the job record, and the
// result code and return value follow from the outcome and the fault style.
// Operations are described by constant tables; nothing here keeps state.
#pragma once

#include "app/AppWsoapClient.h"
#include "xml/ZetXsdParser.h"

// The envelope heads: the prefix of the operation's elements and the namespace it binds.
typedef enum AppWsoapHead {
    APP_WSOAP_HEAD_DESKTOP,      // des, the desktop URI
    APP_WSOAP_HEAD_USER,         // user, the user URI with the WSDL version appended when one is given
    APP_WSOAP_HEAD_USER_PLAIN,   // user, the user URI
    APP_WSOAP_HEAD_GUEST,        // gues, versioned as the user head
    APP_WSOAP_HEAD_GUEST_PLAIN,  // gues, the guest URI
    APP_WSOAP_HEAD_V1,           // v1, the user URI followed by "/v1_1"
    APP_WSOAP_HEAD_LICENSE,      // lic, the license URI
} AppWsoapHead;

// Writes the XML declaration, the envelope start tag, the Header line when
// asked and the Body start tag, each ending in a line feed; *prefix is the
// element prefix to write the operation element under (its namespace is then
// in scope: pass ZetXsdNamespaceInScope to the serialiser).
ZetBool AppWsoapWriteEnvelopeStart(ZetString *request, AppWsoapHead head, const char *wsdlVersion,
                                   ZetBool headerLine, const char **prefix);
// The Body and Envelope end tags.
ZetBool AppWsoapWriteEnvelopeEnd(ZetString *request);

// A whole request around one generated record: `serialize` is the record's generated writer.
template <class Record>
ZetBool AppWsoapWriteRequest(ZetString *request, AppWsoapHead head, const char *wsdlVersion, ZetBool headerLine,
                             const char *element, const Record *record,
                             ZetBool (*serialize)(const Record *, const char *, const char *, const char *, ZetBool,
                                                  ZetString *)) {
    const char *prefix = nullptr;
    return AppWsoapWriteEnvelopeStart(request, head, wsdlVersion, headerLine, &prefix) &&
                   serialize(record, element, prefix, ZetXsdNamespaceInScope, ZET_FALSE, request) &&
                   ZetStringAppendChar(request, '\n') != nullptr && AppWsoapWriteEnvelopeEnd(request)
               ? ZET_TRUE
               : ZET_FALSE;
}

// How the result code is read from a non-200 answer.
typedef enum AppWsoapFaultStyle {
    APP_WSOAP_FAULT_STRING, // the Fault's faultstring through GetResultFromFaultString
    APP_WSOAP_FAULT_DETAIL, // the Fault's detail through GetResultFromFaultDetail
    APP_WSOAP_FAULT_NONE,   // not read: the result code stays 1001
} AppWsoapFaultStyle;

// When the request function writes the record's result code.
typedef enum AppWsoapResultWrites {
    APP_WSOAP_RESULT_ALWAYS,       // 1001 on failures, 1000 on success
    APP_WSOAP_RESULT_PRESET_OK,    // 1000 before anything, changed only by a non-200 answer
    APP_WSOAP_RESULT_ON_FAULT_ONLY, // only a non-200 answer writes it
} AppWsoapResultWrites;

typedef struct AppWsoapOperation {
    const char *soapAction;
    const char *builderName; // logged as "<name>() returned error!"
    const char *parserName;
    AppWsoapFaultStyle faultStyle;
    AppWsoapResultWrites resultWrites;
    // Ignores the exchange's outcome: records 200 and plug-in result 0 and parses whatever came.
    ZetBool unconditional;
    ZetBool (*build)(const void *job, ZetAllocator *allocator, ZetString *request, const char *wsdlVersion);
    ZetBool (*parse)(ZetAllocator *allocator, const char *response, void *job);
} AppWsoapOperation;

// Where the request function writes in the job record; null members are not written.
typedef struct AppWsoapOperationRecord {
    void *job;
    uint32_t *pluginResult;
    uint32_t *httpStatus;
    uint32_t *resultCode;
    uint32_t *faultKind; // fault-detail style
    char *redirect;      // receives a 302's location
    ZetSizeT redirectSize;
} AppWsoapOperationRecord;

// The request function: 0, 2000 (local failure), 2001 (unusable 200 answer),
// the HTTP status, or the plug-in result when no status came.
uint32_t AppWsoapRunOperation(AppWsoapClientParams *params, const AppWsoapOperation *operation,
                              const AppWsoapOperationRecord *record);

// Sets the fault kind and result code from the Fault's detail of `body` (absent: 0 and 1001).
void GetResultFromFaultDetail(uint32_t *faultKind, uint32_t *resultCode, const WsoapResponseBody *body);

// The response tree of `text` holding the choice `tag`, or null, logged with
// "ParseResponse() returned error!" or "<getter>() returned error!".
WsoapResponseBody *AppWsoapParseExpected(const char *text, ZetAllocator *allocator, uint32_t tag,
                                         const char *getterName);
// Answers of one OK element (tag 4, 5, 10, 11, 14, 17, 18, 21, 24 to 30, 32 to 35,
// 38 to 42, 44 to 47, 55): strict accepts only the text "OK", ignored any text.
typedef enum AppWsoapOkTreatment { APP_WSOAP_OK_STRICT, APP_WSOAP_OK_IGNORED } AppWsoapOkTreatment;
// ZET_TRUE when `text` holds the response `tag` and its OK passes; a strict refusal is logged.
ZetBool AppWsoapParseOkResponse(ZetAllocator *allocator, const char *text, uint32_t tag, const char *getterName,
                                AppWsoapOkTreatment treatment);

// The client type letter of the log-in and link requests: "M".."I" for 0..10, else "ERROR!".
const char *AppWsoapClientTypeLetter(uint32_t clientType);

// A bounded copy into a text field: at most size - 1 characters and a NUL.
void AppWsoapCopyText(char *field, ZetSizeT size, const ZetString *text);
