// What the operation tables of the portal operations share: the argument and
// row macros, the record layout, the adaptors from a row to the pattern's
// builder and parser pointers, and the copies of answers into job records.
// Included by the operation files only.
#pragma once

#include "app/AppWsoapOperation.h"

namespace AppWsoapTable {

template <class Job>
constexpr AppWsoapJobLayout Layout(size_t result, size_t fault = APP_WSOAP_NO_FIELD,
                                   size_t redirect = APP_WSOAP_NO_FIELD, size_t redirectSize = 0) {
    return {offsetof(Job, head.pluginResult), offsetof(Job, head.httpStatus), result, fault, redirect, redirectSize};
}

template <const AppWsoapRequest &request>
ZetBool Build(const void *job, ZetAllocator *allocator, ZetString *output, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&request, job, allocator, output, wsdlVersion);
}
template <class Job, ZetBool (*parse)(ZetAllocator *, const char *, Job *)>
ZetBool Parse(ZetAllocator *allocator, const char *response, void *job) {
    return parse(allocator, response, static_cast<Job *>(job));
}

// One operation: what the request function runs and where its record keeps the outcome.
struct Row {
    AppWsoapOperation operation;
    AppWsoapJobLayout layout;
};

inline uint32_t Run(const Row &row, AppWsoapClientParams *params, void *job) {
    return AppWsoapRunJob(params, &row.operation, &row.layout, job);
}

// The expected response of `text`, handed to `copy`; the tree is freed in every case.
template <class Copy>
ZetBool WithResponse(ZetAllocator *allocator, const char *text, uint32_t tag, const char *getterName, Copy &&copy) {
    WsoapResponseBody *body = AppWsoapParseExpected(text, allocator, tag, getterName);
    if (body == nullptr)
        return ZET_FALSE;
    const bool ok = copy(body->Body.value);
    WsoapResponseBodyDelete(body);
    return ok ? ZET_TRUE : ZET_FALSE;
}

template <size_t n> void Copy(char (&field)[n], const ZetString *text) { AppWsoapCopyText(field, n, text); }
template <size_t n> void CopyAtMost(char (&field)[n], size_t characters, const ZetString *text) {
    static_assert(n > 0);
    AppWsoapCopyText(field, characters + 1 < n ? characters + 1 : n, text);
}

} // namespace AppWsoapTable

// A row: the builder and parser are named by the functions the row's entry points are.
#define APP_WSOAP_ROW(action, builder, parser, style, writes, unconditional, request, Job, layout)                    \
    {                                                                                                                  \
        {action,                                                                                                       \
         #builder,                                                                                                     \
         #parser,                                                                                                      \
         style,                                                                                                        \
         writes,                                                                                                       \
         unconditional,                                                                                                \
         AppWsoapTable::Build<request>,                                                                                \
         AppWsoapTable::Parse<Job, parser>},                                                                           \
            layout                                                                                                     \
    }

// Arguments: a text field, a number or flag field of `kind`, one written only when `when`
// holds, a group of arguments.
#define APP_WSOAP_TEXT(element, Job, field)                                                                           \
    { element, APP_WSOAP_ARGUMENT_TEXT, offsetof(Job, field), sizeof(Job::field), nullptr, nullptr, 0 }
#define APP_WSOAP_NUMBER(element, kind, Job, field)                                                                   \
    { element, kind, offsetof(Job, field), sizeof(Job::field), nullptr, nullptr, 0 }
#define APP_WSOAP_ARGUMENT_IF(element, kind, Job, field, when)                                                        \
    { element, kind, offsetof(Job, field), sizeof(Job::field), when, nullptr, 0 }
#define APP_WSOAP_GROUP(element, list)                                                                                \
    { element, APP_WSOAP_ARGUMENT_GROUP, 0, 0, nullptr, list, sizeof list / sizeof list[0] }
#define APP_WSOAP_ARGUMENTS(list) list, sizeof list / sizeof list[0]
// The response tag and getter name of a parser's expected element.
#define APP_WSOAP_EXPECT(element) WSOAPRESPONSES_##element, "WsoapResponsesGet" #element

// The request function and the builder of an operation: they run its row and build its request.
#define APP_WSOAP_DEFINE_OPERATION(Job, function, builder, request, row)                                             \
    uint32_t function(AppWsoapClientParams *params, Job *job) { return AppWsoapTable::Run(row, params, job); }      \
    ZetBool builder(const Job *job, ZetAllocator *allocator, ZetString *output, const char *wsdlVersion) {            \
        return AppWsoapBuildRequest(&request, job, allocator, output, wsdlVersion);                                    \
    }
