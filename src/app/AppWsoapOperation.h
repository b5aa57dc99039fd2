// The pattern every portal operation follows: a builder writes the request
// (the envelope lines around the operation element, which the generated
// serialiser of the service's schema writes), one exchange through
// DoSoapRequest, a parser copies the answer into the job record, and the
// result code and return value follow from the outcome and the fault style.
// Operations are described by constant tables; nothing here keeps state.
#pragma once

#include <stddef.h>

#include "app/AppWsoapClient.h"
#include "app/AppWsoapText.h"
#include "xml/ZetXsdGenerated.h"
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
// The element prefix of a head ("des", "user", "gues", "v1", "lic").
const char *AppWsoapHeadPrefix(AppWsoapHead head);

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

// Requests described by tables. An operation's request is its element under a
// head and the job record's fields that become its argument elements; the
// generated record of the element (from the service's schema) is filled from
// the table through its descriptors and written by its generated writer, so
// the schema decides the element order and how each value is converted.
typedef enum AppWsoapArgumentKind {
    APP_WSOAP_ARGUMENT_TEXT,        // char[size]
    APP_WSOAP_ARGUMENT_UNSIGNED,    // uint32_t, unsigned decimal
    APP_WSOAP_ARGUMENT_SIGNED,      // int32_t, signed decimal
    APP_WSOAP_ARGUMENT_CLIENT_TYPE, // uint32_t client type code, written as its letter
    APP_WSOAP_ARGUMENT_FLAG,        // uint8_t: "true" when exactly 1, else "false"
    APP_WSOAP_ARGUMENT_SORT_KEY,    // uint32_t: "extension" when not 0, else "name"
    APP_WSOAP_ARGUMENT_DIRECTION,   // uint32_t: "DESC" when not 0, else "ASC"
    APP_WSOAP_ARGUMENT_GROUP,       // an element of elements: `group` holds them
} AppWsoapArgumentKind;

typedef struct AppWsoapArgument {
    const char *element; // the element's name in the schema
    AppWsoapArgumentKind kind;
    size_t offset; // of the field in the job record
    size_t size;   // of a text field
    // The element is written only when this holds; null: always.
    ZetBool (*when)(const void *job, const char *wsdlVersion);
    const struct AppWsoapArgument *group;
    uint32_t groupCount;
} AppWsoapArgument;

// How the operation element is laid out in the request's lines.
typedef enum AppWsoapLayout {
    APP_WSOAP_LINES,               // its start tag, one line per argument (a group's tags on lines
                                   // of their own), its end tag
    APP_WSOAP_SELF_CLOSED,         // no arguments: "<p:element/>"
    APP_WSOAP_FIRST_ON_START_LINE, // the first argument on the start tag's line, then an empty line
} AppWsoapLayout;

struct AppWsoapRequest;
// Fills the operation's generated record from the job and writes the request around it.
typedef ZetBool (*AppWsoapRecordWriter)(const struct AppWsoapRequest *request, const void *job,
                                        ZetAllocator *allocator, ZetString *output, const char *wsdlVersion);

typedef struct AppWsoapRequest {
    AppWsoapHead head;
    ZetBool headerLine;
    AppWsoapLayout layout;
    const char *element;
    AppWsoapRecordWriter write; // APP_WSOAP_RECORD(<generated record type>)
    const AppWsoapArgument *arguments;
    uint32_t argumentCount;
} AppWsoapRequest;

// Stores the arguments that apply into `record` of the generated `type`; ZET_FALSE when one
// is not in the type or its value cannot be stored.
ZetBool AppWsoapFillRecord(const ZetXsdTypeDescriptor *type, const AppWsoapArgument *arguments, uint32_t count,
                           const void *job, const char *wsdlVersion, void *record, ZetAllocator *allocator);

// Writes the envelope around `element` (the operation element as the generated writer wrote
// it, on one line), laid out as `request` says.
ZetBool AppWsoapWriteLaidOut(const struct AppWsoapRequest *request, const char *wsdlVersion, const ZetString *element,
                             ZetString *output);

template <class Record, const ZetXsdTypeDescriptor &Type,
          ZetBool (*Serialize)(const Record *, const char *, const char *, const char *, ZetBool, ZetString *)>
ZetBool AppWsoapWriteRecord(const AppWsoapRequest *request, const void *job, ZetAllocator *allocator,
                            ZetString *output, const char *wsdlVersion) {
    Record record;
    ZetXsdGen::Value<Record>::Init(&record, allocator);
    AppWsoapText element(allocator);
    const ZetBool ok = element.made &&
                               AppWsoapFillRecord(&Type, request->arguments, request->argumentCount, job, wsdlVersion,
                                                  &record, allocator) &&
                               Serialize(&record, request->element, AppWsoapHeadPrefix(request->head),
                                         ZetXsdNamespaceInScope, ZET_FALSE, &element.s) &&
                               AppWsoapWriteLaidOut(request, wsdlVersion, &element.s, output)
                           ? ZET_TRUE
                           : ZET_FALSE;
    ZetXsdGen::Value<Record>::Destroy(&record);
    return ok;
}
#define APP_WSOAP_RECORD(Record) AppWsoapWriteRecord<Record, Record##Type, Record##Serialize>

// The request of `request` built from `job` into `output`.
ZetBool AppWsoapBuildRequest(const AppWsoapRequest *request, const void *job, ZetAllocator *allocator,
                             ZetString *output, const char *wsdlVersion);

// Where an operation's job record keeps what the request function writes.
#define APP_WSOAP_NO_FIELD SIZE_MAX
typedef struct AppWsoapJobLayout {
    size_t pluginResult;
    size_t httpStatus;
    size_t resultCode; // APP_WSOAP_NO_FIELD: the record has none
    size_t faultKind;  // likewise
    size_t redirect;   // likewise; a 302's location
    size_t redirectSize;
} AppWsoapJobLayout;

// The request function of an operation over the record laid out as `layout` says.
uint32_t AppWsoapRunJob(AppWsoapClientParams *params, const AppWsoapOperation *operation,
                        const AppWsoapJobLayout *layout, void *job);

// Copies a C text into a text field as AppWsoapCopyText does.
void AppWsoapCopyCText(char *field, ZetSizeT size, const char *text);

// The three entry points of one operation over its job record `Job`.
#define APP_WSOAP_DECLARE_OPERATION(Job, function, builder, parser)                                                  \
    uint32_t function(AppWsoapClientParams *params, Job *job);                                                         \
    ZetBool builder(const Job *job, ZetAllocator *allocator, ZetString *request, const char *wsdlVersion);            \
    ZetBool parser(ZetAllocator *allocator, const char *response, Job *job);
