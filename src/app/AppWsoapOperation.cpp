// The portal operation pattern: envelope lines, the request function with its
// returns and fault styles, the fault-detail mapping and the OK parsers.
#include "app/AppWsoapOperation.h"

#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppWsoapText.h"

namespace {

// Runs a portal operation from its constant tables: builds the SOAP request, sends it once, and
// stores the outcome and the parsed answer in the job record. AppWsoapRunJob turns field offsets
// into pointers and AppWsoapRunOperation drives the operation's build, DoSoapRequest and the
// operation's parse in that order, reading a fault when the HTTP status is not 200. On the request
// side, AppWsoapFillRecord moves job fields into a generated record through its schema
// descriptors, and AppWsoapWriteLaidOut breaks the serialised element into lines inside the
// envelope. On the answer side, parsed trees are owned by whoever asked for them and must be
// deleted after the last use of a pointer into them.
ZetNamedLogCategory gAppWsoapOperationCategory("AppWsoapClient");

struct HeadRow {
    const char *prefix;
    AppWsoapService service;
    bool versioned;   // the WSDL version text is appended
    const char *fixed; // appended always
};

// Indexed directly by AppWsoapHead, so the rows must stay in the order of that enum; a head added
// there needs its row at the same place here.
constexpr HeadRow kHeads[] = {
    {"des", APP_WSOAP_SERVICE_DESKTOP, false, ""},   {"user", APP_WSOAP_SERVICE_USER, true, ""},
    {"user", APP_WSOAP_SERVICE_USER, false, ""},     {"gues", APP_WSOAP_SERVICE_GUEST, true, ""},
    {"gues", APP_WSOAP_SERVICE_GUEST, false, ""},    {"v1", APP_WSOAP_SERVICE_USER, false, "/v1_1"},
    {"lic", APP_WSOAP_SERVICE_LICENSE, false, ""},
};

using AppWsoapOperationText = AppWsoapText;

// A job record without a result field passes null here, which lets the callers report a result
// without testing for it.
void SetResult(const AppWsoapOperationRecord *record, uint32_t value) {
    if (record->resultCode != nullptr)
        *record->resultCode = value;
}

// The OK text of the answers that carry one, by their tag.
const ZetString *OkOf(const WsoapResponses *r) {
// Each case returns the address of the OK text inside the answer itself, so the pointer is valid
// only as long as the response tree.
#define APP_WSOAP_OK(element)                                                                                          \
    case WSOAPRESPONSES_##element:                                                                                     \
        return &r->value.element.OK;
    switch (r->kind) {
        APP_WSOAP_OK(JoinConferenceResponse)
        APP_WSOAP_OK(JoinIPCConferenceResponse)
        APP_WSOAP_OK(LinkEndpointToGuestResponse)
        APP_WSOAP_OK(GuestJoinConferenceResponse)
        APP_WSOAP_OK(DirectCallResponse)
        APP_WSOAP_OK(AddToMyContactsResponse)
        APP_WSOAP_OK(RemoveFromMyContactsResponse)
        APP_WSOAP_OK(InviteToConferenceResponse)
        APP_WSOAP_OK(DeleteRoomResponse)
        APP_WSOAP_OK(CreateRoomPINResponse)
        APP_WSOAP_OK(RemoveRoomPINResponse)
        APP_WSOAP_OK(LockRoomResponse)
        APP_WSOAP_OK(UnlockRoomResponse)
        APP_WSOAP_OK(LogOutResponse)
        APP_WSOAP_OK(LeaveConferenceResponse)
        APP_WSOAP_OK(MuteAudioResponse)
        APP_WSOAP_OK(UnmuteAudioResponse)
        APP_WSOAP_OK(StartVideoResponse)
        APP_WSOAP_OK(StopVideoResponse)
        APP_WSOAP_OK(CreateRoomURLResponse)
        APP_WSOAP_OK(RemoveRoomURLResponse)
        APP_WSOAP_OK(UpdatePasswordResponse)
        APP_WSOAP_OK(CreateWebcastURLResponse)
        APP_WSOAP_OK(RemoveWebcastURLResponse)
        APP_WSOAP_OK(CreateWebcastPINResponse)
        APP_WSOAP_OK(RemoveWebcastPINResponse)
        APP_WSOAP_OK(CreateModeratorPINResponse)
        APP_WSOAP_OK(RemoveModeratorPINResponse)
        APP_WSOAP_OK(StartRecordingResponse)
    default:
        // Null marks an answer kind without an OK text, which AppWsoapParseOkResponse refuses
        // under either treatment. A new OK answer therefore needs a line above before it can be
        // accepted.
        return nullptr;
    }
#undef APP_WSOAP_OK
}

// Step 7's fault reading.
void ReadFault(const AppWsoapOperation *operation, const AppWsoapOperationRecord *record, const char *text,
               ZetAllocator *allocator) {
    // The caller has already stored 1001, so leaving early here, or after an answer that does not
    // parse, keeps that as the result.
    if (operation->faultStyle == APP_WSOAP_FAULT_NONE)
        return;
    WsoapResponseBody *body = nullptr;
    if (!ParseResponse(text, allocator, &body)) {
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "ParseResponse() returned error!");
        return;
    }
    // The detail style writes both kind and result even when the answer holds no Fault (0 and
    // 1001), whereas the string style then writes nothing.
    if (operation->faultStyle == APP_WSOAP_FAULT_DETAIL) {
        uint32_t kind = 0, result = APP_WSOAP_RESULT_FAILURE;
        GetResultFromFaultDetail(&kind, &result, body);
        if (record->faultKind != nullptr)
            *record->faultKind = kind;
        SetResult(record, result);
    } else if (const WsoapFaultResponseParam *fault = WsoapResponsesGetFault(&body->Body); fault != nullptr) {
        uint32_t result = APP_WSOAP_RESULT_FAILURE;
        GetResultFromFaultString(ZetStringCStr(&fault->faultstring), &result);
        SetResult(record, result);
    }
    // The fault pointer and its texts lie inside this tree, so it can go only after both styles
    // have finished reading.
    WsoapResponseBodyDelete(body);
}

} // namespace

ZetBool AppWsoapWriteEnvelopeStart(ZetString *request, AppWsoapHead head, const char *wsdlVersion,
                                   ZetBool headerLine, const char **prefix) {
    // The cast turns a negative value into a very large one, so a single comparison covers both
    // ends of the table.
    if ((unsigned)head >= sizeof kHeads / sizeof kHeads[0])
        return ZET_FALSE;
    const HeadRow &row = kHeads[head];
    char uri[APP_WSOAP_NAMESPACE_SIZE];
    AppWsoapClientGetNamespace(row.service, uri);
    char tag[APP_WSOAP_ENVELOPE_HEAD_SIZE];
    const int n = snprintf(tag, sizeof tag,
                           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "xmlns:%s=\"%s%s\">",
                           row.prefix, uri, row.fixed);
    // snprintf returns the length the whole text needs, so a result of sizeof tag or more means
    // the tag was cut; it is refused before anything reaches the request.
    if (n <= 0 || n >= (int)sizeof tag)
        return ZET_FALSE;
    char versioned[APP_WSOAP_ENVELOPE_HEAD_SIZE];
    // Heads that are not versioned pass an empty version, so a version given by the caller has no
    // effect on them.
    if (!AppWsoapMakeEnvelopeHead(row.versioned ? wsdlVersion : "", tag, versioned))
        return ZET_FALSE;
    *prefix = row.prefix;
    return ZetStringAppendFormatted(request, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n%s\n%s<soapenv:Body>\n",
                                    versioned, headerLine ? "<soapenv:Header/>\n" : "") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

const char *AppWsoapHeadPrefix(AppWsoapHead head) {
    return (unsigned)head < sizeof kHeads / sizeof kHeads[0] ? kHeads[head].prefix : "";
}

ZetBool AppWsoapWriteEnvelopeEnd(ZetString *request) {
    return ZetStringAppendCStr(request, "</soapenv:Body>\n</soapenv:Envelope>\n") != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Returns 0 once the answer has been parsed. The result code is a separate channel: with the
// preset style, an unusable 200 answer returns 2001 while the result code still says 1000, so
// callers have to look at the return value as well.
uint32_t AppWsoapRunOperation(AppWsoapClientParams *params, const AppWsoapOperation *operation,
                              const AppWsoapOperationRecord *record) {
    const bool always = operation->resultWrites == APP_WSOAP_RESULT_ALWAYS;
    if (operation->resultWrites == APP_WSOAP_RESULT_PRESET_OK)
        SetResult(record, APP_WSOAP_RESULT_SUCCESS);
    AppWsoapOperationText request(params->allocator), response(params->allocator);
    // Failures up to the end of the build return before pluginResult and httpStatus are written,
    // so both keep what the job held before the call.
    if (!request.made || !response.made) {
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "ZetStringConstructDefault() returned error!");
        if (always)
            SetResult(record, APP_WSOAP_RESULT_FAILURE);
        return APP_WSOAP_LOCAL_FAILURE;
    }
    if (!operation->build(record->job, params->allocator, &request.s, params->wsdlVersion)) {
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "%s() returned error!", operation->builderName);
        if (always)
            SetResult(record, APP_WSOAP_RESULT_FAILURE);
        return APP_WSOAP_LOCAL_FAILURE;
    }
    uint32_t status = 0;
    // Made apart from the two texts above because it is optional: if it cannot be made, the
    // exchange still runs and only the redirect location is lost.
    AppWsoapOperationText redirect(params->allocator);
    const int32_t plugin = DoSoapRequest(params, operation->soapAction, &request.s, &response.s, &status,
                                         record->redirect != nullptr && redirect.made ? &redirect.s : nullptr);
    // This branch writes the result code whatever resultWrites says. Here and below, pluginResult
    // and httpStatus are written without a null test, so a record has to supply both.
    if (operation->unconditional) {
        // The outcome is not looked at: a transport failure shows as an answer that does not parse.
        *record->pluginResult = 0;
        *record->httpStatus = 200;
        if (!operation->parse(params->allocator, ZetStringCStr(&response.s), record->job)) {
            ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "%s() returned error!", operation->parserName);
            SetResult(record, APP_WSOAP_RESULT_FAILURE);
            return APP_WSOAP_UNPARSABLE_ANSWER;
        }
        SetResult(record, APP_WSOAP_RESULT_SUCCESS);
        return 0;
    }
    *record->pluginResult = (uint32_t)plugin;
    *record->httpStatus = status;
    // Copied before the plug-in result is judged, so the location is kept even if that reports a
    // failure. redirectSize must be at least 1, since the subtraction would wrap at 0. A 302 is
    // not a success: it goes on to the failure paths below.
    if (record->redirect != nullptr && status == 302 && redirect.made) {
        const size_t n = strnlen(ZetStringCStr(&redirect.s), record->redirectSize - 1);
        memcpy(record->redirect, ZetStringCStr(&redirect.s), n);
        record->redirect[n] = '\0';
    }
    // The answer is neither parsed nor read for a fault here. A status that did arrive is
    // preferred as the return value: plug-in result 7 with status 503 returns 503, and with status
    // 0 returns 7.
    if (plugin != 0) {
        if (always)
            SetResult(record, APP_WSOAP_RESULT_FAILURE);
        return status != 0 ? status : (uint32_t)plugin;
    }
    if (status == 200) {
        if (operation->parse(params->allocator, ZetStringCStr(&response.s), record->job)) {
            if (always)
                SetResult(record, APP_WSOAP_RESULT_SUCCESS);
            return 0;
        }
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "%s() returned error!", operation->parserName);
        if (always)
            SetResult(record, APP_WSOAP_RESULT_FAILURE);
        return APP_WSOAP_UNPARSABLE_ANSWER;
    }
    *record->pluginResult = APP_WSOAP_PLUGIN_NOT_OK;
    ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "DoSoapRequest() returned HTTP code %i !", (int)status);
    // Stored for each resultWrites style, and before the fault is read, because ReadFault only
    // refines the value and may leave it untouched.
    SetResult(record, APP_WSOAP_RESULT_FAILURE);
    ReadFault(operation, record, ZetStringCStr(&response.s), params->allocator);
    return status;
}

void GetResultFromFaultDetail(uint32_t *faultKind, uint32_t *resultCode, const WsoapResponseBody *body) {
    *faultKind = 0;
    *resultCode = APP_WSOAP_RESULT_FAILURE;
    // Both outputs already hold 0 and 1001 at this point, so a null body or an answer without a
    // Fault still leaves defined values.
    const WsoapFaultResponseParam *fault = body != nullptr ? WsoapResponsesGetFault(&body->Body) : nullptr;
    if (fault == nullptr)
        return;
    struct Row {
        uint32_t tag, kind, result;
    };
    // Links each detail tag to a fault kind and a result code. The two spellings of the wrong-PIN
    // fault are separate tags with the same outcome, kind 6 and result 1004.
    static constexpr Row kRows[] = {
        {WSOAPDETAILPARAM_InvalidArgumentFault, 1, 1008},   {WSOAPDETAILPARAM_GeneralFault, 3, 1007},
        {WSOAPDETAILPARAM_ConferenceLockedFault, 4, 1005},  {WSOAPDETAILPARAM_WrongPinFault, 6, 1004},
        {WSOAPDETAILPARAM_WrongPINFault, 6, 1004},          {WSOAPDETAILPARAM_ResourceNotAvailableFault, 7, 1017},
        {WSOAPDETAILPARAM_AccessRestrictedFault, 8, 1018},  {WSOAPDETAILPARAM_EndpointNotBoundFault, 9, 1019},
        {WSOAPDETAILPARAM_RoomIsFullFault, 10, 1021},
    };
    for (const Row &row : kRows)
        if (fault->detail.kind == row.tag) {
            *faultKind = row.kind;
            *resultCode = row.result;
        }
    // An unnamed, invalid-argument or general fault may say more in its text.
    if (*faultKind == 0 || *faultKind == 1 || *faultKind == 3)
        GetResultFromFaultString(ZetStringCStr(&fault->faultstring), resultCode);
}

// On success the caller owns the returned tree and has to release it with WsoapResponseBodyDelete.
// A tree of another kind is deleted here, so null leaves the caller nothing to free.
WsoapResponseBody *AppWsoapParseExpected(const char *text, ZetAllocator *allocator, uint32_t tag,
                                         const char *getterName) {
    WsoapResponseBody *body = nullptr;
    if (!ParseResponse(text, allocator, &body)) {
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "ParseResponse() returned error!");
        return nullptr;
    }
    if (body->Body.kind != tag) {
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "%s() returned error!", getterName);
        WsoapResponseBodyDelete(body);
        return nullptr;
    }
    return body;
}

ZetBool AppWsoapParseOkResponse(ZetAllocator *allocator, const char *text, uint32_t tag, const char *getterName,
                                AppWsoapOkTreatment treatment) {
    WsoapResponseBody *body = AppWsoapParseExpected(text, allocator, tag, getterName);
    if (body == nullptr)
        return ZET_FALSE;
    const ZetString *ok = OkOf(&body->Body);
    // Ignoring the OK waives its text, not its presence: an answer kind without one still fails.
    // The strict comparison is exact, so "ok" in lower case is refused.
    bool accepted = ok != nullptr && (treatment == APP_WSOAP_OK_IGNORED || strcmp(ZetStringCStr(ok), "OK") == 0);
    if (ok == nullptr)
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "%s() returned error!", getterName);
    else if (!accepted)
        ZET_LOG_ERROR(gAppWsoapOperationCategory.Get(), "the answer's OK holds '%s'", ZetStringCStr(ok));
    // Deleted only after the logging above, because ok points into the tree.
    WsoapResponseBodyDelete(body);
    return accepted ? ZET_TRUE : ZET_FALSE;
}

// The code is the index into the table, so the order of the letters matters: 0 gives "M", 3 gives
// "R", and 11 or more gives "ERROR!". The result is a constant the caller must not free.
const char *AppWsoapClientTypeLetter(uint32_t clientType) {
    static constexpr const char *kLetters[] = {"M", "V", "W", "R", "L", "S", "U", "T", "X", "A", "I"};
    return clientType < sizeof kLetters / sizeof kLetters[0] ? kLetters[clientType] : "ERROR!";
}

// A null text empties the field instead of leaving its old content.
void AppWsoapCopyText(char *field, ZetSizeT size, const ZetString *text) {
    AppWsoapCopyCText(field, size, text != nullptr ? ZetStringCStr(text) : "");
}

namespace {

// Looks only at the type's direct elements, by exact name; elements inside a group are found when
// AppWsoapFillRecord calls itself with the group's type. A type without a sequence yields null.
const ZetXsdElementDescriptor *FindParticle(const ZetXsdTypeDescriptor *type, const char *element) {
    const ZetXsdElementDescriptor *sequence = type->sequenceContent;
    for (uint32_t i = 0; sequence != nullptr && i < sequence->particleCount; ++i)
        if (sequence->particles[i]->kind == ZET_XSD_ELEMENT && strcmp(sequence->particles[i]->name, element) == 0)
            return sequence->particles[i];
    return nullptr;
}

// The argument's value as the text its element holds.
bool ArgumentText(const AppWsoapArgument &argument, const void *job, char *text, size_t size) {
    const char *field = static_cast<const char *>(job) + argument.offset;
    switch (argument.kind) {
    case APP_WSOAP_ARGUMENT_TEXT: {
        // Bounded by the field too: one that fills its array has no terminator to stop at.
        const size_t n = strnlen(field, std::min(argument.size, size - 1));
        memcpy(text, field, n);
        text[n] = '\0';
        return true;
    }
    case APP_WSOAP_ARGUMENT_UNSIGNED: {
        uint32_t v;
        // Copied bytewise because the offset may place the field at an address that is not aligned
        // for a 32-bit read; the other numeric kinds do the same.
        memcpy(&v, field, sizeof v);
        return snprintf(text, size, "%" PRIu32, v) > 0;
    }
    case APP_WSOAP_ARGUMENT_SIGNED: {
        int32_t v;
        memcpy(&v, field, sizeof v);
        return snprintf(text, size, "%" PRId32, v) > 0;
    }
    case APP_WSOAP_ARGUMENT_CLIENT_TYPE: {
        uint32_t v;
        memcpy(&v, field, sizeof v);
        AppWsoapCopyCText(text, size, AppWsoapClientTypeLetter(v));
        return true;
    }
    case APP_WSOAP_ARGUMENT_FLAG:
        AppWsoapCopyCText(text, size, *reinterpret_cast<const uint8_t *>(field) == 1 ? "true" : "false");
        return true;
    case APP_WSOAP_ARGUMENT_SORT_KEY:
    case APP_WSOAP_ARGUMENT_DIRECTION: {
        uint32_t v;
        memcpy(&v, field, sizeof v);
        const bool sortKey = argument.kind == APP_WSOAP_ARGUMENT_SORT_KEY;
        AppWsoapCopyCText(text, size, v != 0 ? (sortKey ? "extension" : "DESC") : (sortKey ? "name" : "ASC"));
        return true;
    }
    // A group has no text of its own. AppWsoapFillRecord handles that kind before it asks for a
    // text, so reaching this point counts as a failure.
    case APP_WSOAP_ARGUMENT_GROUP:
        break;
    }
    return false;
}

} // namespace

// Stops at the first argument that cannot be stored and leaves the earlier ones in the record,
// which the caller still has to destroy. The order of the table does not set the order of the
// elements, since each is placed through its schema particle.
ZetBool AppWsoapFillRecord(const ZetXsdTypeDescriptor *type, const AppWsoapArgument *arguments, uint32_t count,
                           const void *job, const char *wsdlVersion, void *record, ZetAllocator *allocator) {
    // The largest text field of a job record, with its terminator.
    char value[2048];
    for (uint32_t i = 0; i < count; ++i) {
        const AppWsoapArgument &argument = arguments[i];
        if (argument.when != nullptr && !argument.when(job, wsdlVersion))
            continue;
        // A name the schema type does not have fails the whole request instead of being left out,
        // so a misspelt table entry yields no request at all.
        const ZetXsdElementDescriptor *particle = FindParticle(type, argument.element);
        if (particle == nullptr || particle->type == nullptr)
            return ZET_FALSE;
        // The group's arguments take their offsets from the start of the same job record, not from
        // a nested structure. The group is stored even if none of its arguments apply, so only its
        // own condition can leave it out.
        if (argument.kind == APP_WSOAP_ARGUMENT_GROUP) {
            void *member = particle->create(allocator);
            if (member == nullptr)
                return ZET_FALSE;
            const bool stored = AppWsoapFillRecord(particle->type, argument.group, argument.groupCount, job,
                                                   wsdlVersion, member, allocator) &&
                                particle->store(record, member);
            // The temporary member is destroyed whether or not it was stored, so the record must
            // not depend on it afterwards. The store itself is skipped when filling the group
            // failed.
            particle->destroy(member, allocator);
            if (!stored)
                return ZET_FALSE;
            continue;
        }
        // A type without operations offers no conversion from text, so a plain argument aimed at
        // such an element is refused.
        if (particle->type->operations == nullptr || !ArgumentText(argument, job, value, sizeof value))
            return ZET_FALSE;
        AppWsoapOperationText text(allocator);
        if (!text.made || ZetStringAssignCStr(&text.s, value) == nullptr)
            return ZET_FALSE;
        void *member = particle->create(allocator);
        if (member == nullptr)
            return ZET_FALSE;
        // The schema type converts the text, so a value it does not accept fails here, before
        // anything is sent.
        const bool stored = particle->type->operations->convert(member, &text.s) && particle->store(record, member);
        particle->destroy(member, allocator);
        if (!stored)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

namespace {

// Appends the operation element with a line break and one blank per depth before each
// argument, before each group's end tag and before the element's end tag after its
// arguments. Values are escaped, so every "<" of the written element opens a tag.
bool AppendLines(const char *text, size_t length, AppWsoapLayout layout, ZetString *output) {
    // With the plain line layout, an element a holding b with value 1 becomes three lines: the
    // start of a, then one blank and b with its value and end tag, then the end of a. The depth
    // before each of the four tags is 0, 1, 2 and 1.
    int depth = 0;
    bool afterStartTag = false, firstArgument = true;
    for (size_t at = 0; at < length;) {
        // Text between tags is copied unchanged and leaves afterStartTag set, which is how the end
        // tag after a value knows to stay on the same line.
        if (text[at] != '<') {
            const char *next = static_cast<const char *>(memchr(text + at, '<', length - at));
            const size_t end = next != nullptr ? size_t(next - text) : length;
            if (ZetStringAppendCStrLen(output, text + at, end - at) == nullptr)
                return false;
            at = end;
            continue;
        }
        const char *close = static_cast<const char *>(memchr(text + at, '>', length - at));
        if (close == nullptr)
            return false;
        const size_t end = size_t(close - text) + 1;
        // end is one past the closing bracket, so end - 2 is the character before it; a slash
        // there marks a self-closed tag, which opens no level.
        const bool endTag = text[at + 1] == '/', empty = text[end - 2] == '/';
        // Lowered before the indent is written, so an end tag lines up with its start tag.
        if (endTag)
            --depth;
        // An end tag that closes a value stays on the value's line, and so does that of an element
        // without arguments: an empty content model takes no layout between its tags.
        bool breakLine = endTag ? !afterStartTag : at > 0;
        int blankLines = 0;
        // Changes two places only: the first argument loses its line break, and the operation's
        // end tag gets two breaks, which leaves one empty line before it. Without arguments
        // breakLine is already false, so no empty line appears.
        if (layout == APP_WSOAP_FIRST_ON_START_LINE) {
            if (!endTag && depth == 1 && firstArgument)
                breakLine = false;
            if (endTag && depth == 0)
                blankLines = 1;
        }
        // Cleared only after the test above has used it, so the second argument and those after it
        // start on lines of their own.
        if (!endTag && depth == 1)
            firstArgument = false;
        for (int i = 0; breakLine && i <= blankLines; ++i)
            if (ZetStringAppendChar(output, '\n') == nullptr)
                return false;
        // Pads an empty text to the width of the depth; at depth 0 this adds nothing.
        if (breakLine && ZetStringAppendFormatted(output, "%*s", depth, "") == nullptr)
            return false;
        if (ZetStringAppendCStrLen(output, text + at, end - at) == nullptr)
            return false;
        if (!endTag && !empty)
            ++depth;
        afterStartTag = !endTag && !empty;
        at = end;
    }
    return true;
}

} // namespace

// The element already carries its prefix from the serialiser, so the one returned by the envelope
// start is not needed here. Each step runs only if the one before succeeded, and a failure can
// leave part of the request in output, so it must not be used then.
ZetBool AppWsoapWriteLaidOut(const AppWsoapRequest *request, const char *wsdlVersion, const ZetString *element,
                             ZetString *output) {
    const char *prefix = nullptr;
    return AppWsoapWriteEnvelopeStart(output, request->head, wsdlVersion, request->headerLine, &prefix) &&
                   AppendLines(ZetStringCStr(element), element->length, request->layout, output) &&
                   ZetStringAppendChar(output, '\n') != nullptr && AppWsoapWriteEnvelopeEnd(output)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool AppWsoapBuildRequest(const AppWsoapRequest *request, const void *job, ZetAllocator *allocator,
                             ZetString *output, const char *wsdlVersion) {
    // Only a self-closed request may do without a writer; for it the job and the argument table
    // are not read, while the other layouts call write without a null test.
    if (request->layout != APP_WSOAP_SELF_CLOSED)
        return request->write(request, job, allocator, output, wsdlVersion);
    const char *prefix = nullptr;
    return AppWsoapWriteEnvelopeStart(output, request->head, wsdlVersion, request->headerLine, &prefix) &&
                   ZetStringAppendFormatted(output, "<%s:%s/>\n", prefix, request->element) != nullptr &&
                   AppWsoapWriteEnvelopeEnd(output)
               ? ZET_TRUE
               : ZET_FALSE;
}

uint32_t AppWsoapRunJob(AppWsoapClientParams *params, const AppWsoapOperation *operation,
                        const AppWsoapJobLayout *layout, void *job) {
    char *base = static_cast<char *>(job);
    // Offset 0 is a valid field, so absence is marked by the largest size_t instead. The plug-in
    // result and HTTP status need real offsets, because AppWsoapRunOperation writes through both
    // pointers untested.
    auto field = [base](size_t offset) -> void * { return offset == APP_WSOAP_NO_FIELD ? nullptr : base + offset; };
    // The values are given by position and must follow the member order of
    // AppWsoapOperationRecord; several are of the same pointer type, so a swap would still
    // compile.
    const AppWsoapOperationRecord record{job,
                                         static_cast<uint32_t *>(field(layout->pluginResult)),
                                         static_cast<uint32_t *>(field(layout->httpStatus)),
                                         static_cast<uint32_t *>(field(layout->resultCode)),
                                         static_cast<uint32_t *>(field(layout->faultKind)),
                                         static_cast<char *>(field(layout->redirect)),
                                         layout->redirectSize};
    return AppWsoapRunOperation(params, operation, &record);
}

// With size 6, "en_US" fits with its terminator, while a longer text keeps its first 5 bytes. The
// cut counts bytes and can split a multi-byte character. Bytes after the terminator keep their old
// content, and size 0 writes nothing.
void AppWsoapCopyCText(char *field, ZetSizeT size, const char *text) {
    if (size == 0)
        return;
    const char *chars = text != nullptr ? text : "";
    const size_t n = strnlen(chars, size - 1);
    memcpy(field, chars, n);
    field[n] = '\0';
}
