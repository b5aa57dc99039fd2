// SCIP document entry points and the per-kind body operations. The "replies" root
// is the schema's second root, so its descriptor comes from the shared document
// templates. Failures propagate: nothing half-built is handed back.
#include "Signaling/Scip/ZetScipDocuments.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "xml/ZetXsdDocument.h"

namespace {

using ZetXsdDocument::ConstructWithItems;
using ZetXsdDocument::ResultText;
// The one descriptor behind both the replies parsers and ZetScipRepliesGetDescriptor, so the two
// cannot drift apart.
const ZetXsdSchema &kRepliesSchema = ZetXsdDocument::RepliesRoot<ZetScipReplies, &ZetScipRepliesType>::schema;

// The codes have gaps (405 is followed by 407), so an entry's position says nothing about its
// code. 200 is the result that the dialog's refresher takes as success.
constexpr ResultText kResults[] = {
    {200, "OK"},
    {400, "Misc. Client Error"},
    {401, "Version not supported"},
    {402, "Protocol violation"},
    {403, "Permission denied"},
    {404, "Unknown dialog"},
    {405, "Dialog terminating"},
    {407, "Invalid state"},
    {408, "Interval too brief"},
    {420, "Capabilities not supported"},
    {421, "Update already in progress"},
    {470, "Unknown package"},
    {471, "Package syntax error"},
    {472, "Unknown resource"},
    {500, "Misc. server error"},
    {501, "Not implemented"},
    {502, "Shutting down"},
    {503, "Out of resources"},
    {504, "No cryptographic support"},
    {520, "Busy"},
    {521, "Glare"},
};

// One count for each table. ZetScipInitialize can raise both, because its table ends with
// ZetScipTypesInitialize, which works on the first count.
int32_t gTypesInitCount = 0;
int32_t gScipInitCount = 0;

// Each entry pairs a start function with its counterpart, so a new module must bring both. The
// table and its count belong together: initialize and uninitialize have to be given the same pair.
constexpr ZetInitTableEntry kTypesInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
};
// Repeats the three modules of the types table and then adds the types layer itself, which goes
// through those modules again by way of its own table.
constexpr ZetInitTableEntry kScipInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {ZetScipTypesInitialize, ZetScipTypesUninitialize},
};

// A choice record of one kind from a copy of `value`; null, holding nothing, when the copy fails.
template <class Choice, class T>
Choice *ConstructChoice(Choice *r, ZetAllocator *allocator, T *(*set)(Choice *, const T *), const T *value) {
    // The record may be raw memory, so it gets its empty state and its allocator before the setter
    // works on it. The setter's pointer serves only as the sign of success; the caller gets the
    // record back.
    ZetXsdGen::Value<Choice>::Init(r, allocator);
    return set(r, value) != nullptr ? r : nullptr;
}

// Sets the kept-text alternative from NUL-terminated text through the choice's own setter.
template <class Choice>
ZetString *SetUnparsedCStr(Choice *r, const char *text, ZetString *(*set)(Choice *, const ZetString *)) {
    // Checked before the allocator is read from the record, which lets the public setters pass on
    // a null body.
    if (r == nullptr)
        return nullptr;
    // A temporary in the record's own allocator, needed because the setter takes a ZetString and
    // not plain text.
    ZetString s;
    if (ZetStringConstructCStr(&s, text, r->allocator) == nullptr)
        return nullptr;
    ZetString *stored = set(r, &s);
    // Destructed whether or not the setter succeeded. The text that stays in the record therefore
    // has to be the setter's own copy, and the returned pointer refers to that one.
    ZetStringDestruct(&s);
    return stored;
}

template <class Choice>
Choice *ConstructUnparsedCStr(Choice *r, const char *text, ZetAllocator *allocator,
                              ZetString *(*set)(Choice *, const ZetString *)) {
    // Unlike the plain setter, this writes to the record at once, so a null record is not allowed
    // here. The null check in SetUnparsedCStr comes too late for it.
    ZetXsdGen::Value<Choice>::Init(r, allocator);
    return SetUnparsedCStr(r, text, set) != nullptr ? r : nullptr;
}

} // namespace

// Brings up only what the document types need: utilities, operating system layer and XML. Pair
// each successful call with ZetScipTypesUninitialize.
ZetBool ZetScipTypesInitialize(void) {
    return ZetInitTableInitializeCounted(kTypesInitTable, ZET_COUNTOF(kTypesInitTable), &gTypesInitCount);
}
void ZetScipTypesUninitialize(void) {
    ZetInitTableUninitializeCounted(kTypesInitTable, ZET_COUNTOF(kTypesInitTable), &gTypesInitCount);
}
// Covers the types layer too, so a caller of this one needs no separate ZetScipTypesInitialize.
// Undo it with ZetScipUninitialize, which works on the same table and count.
ZetBool ZetScipInitialize(void) {
    return ZetInitTableInitializeCounted(kScipInitTable, ZET_COUNTOF(kScipInitTable), &gScipInitCount);
}
void ZetScipUninitialize(void) {
    ZetInitTableUninitializeCounted(kScipInitTable, ZET_COUNTOF(kScipInitTable), &gScipInitCount);
}
// A plain read of the counter, without any locking here.
int32_t ZetScipTypesGetInitCount(void) { return gTypesInitCount; }
int32_t ZetScipGetInitCount(void) { return gScipInitCount; }

// Commands and replies share one version constant, so raising it changes both directions together.
uint32_t ZetScipGetCommandsVersion(void) { return ZET_SCIP_VERSION; }
uint32_t ZetScipGetRepliesVersion(void) { return ZET_SCIP_VERSION; }

ZetBool ZetScipCommandsCheckVersion(const ZetScipCommands *document) {
    return ZetXsdDocument::CheckVersion(document, ZET_SCIP_VERSION);
}
ZetBool ZetScipRepliesCheckVersion(const ZetScipReplies *document) {
    return ZetXsdDocument::CheckVersion(document, ZET_SCIP_VERSION);
}

// The commands root has its own generated schema accessor, while the replies root uses the
// descriptor built from the shared templates.
const ZetXsdSchema *ZetScipCommandsGetDescriptor(void) { return ZetScipGetSchema(); }
const ZetXsdSchema *ZetScipRepliesGetDescriptor(void) { return &kRepliesSchema; }

// Commands go through the generated root functions, replies through the templates with their own
// descriptor. A parsed document is released by the Free function of its own root.
ZetScipCommands *ZetScipCommandsParse(const void *text, ZetSizeT length, ZetAllocator *allocator) {
    return ZetScipParse(text, length, allocator);
}
ZetScipCommands *ZetScipCommandsParseString(const char *text, ZetAllocator *allocator) {
    return ZetScipParseCStr(text, allocator);
}
// Takes the length separately, so the text needs no terminating NUL; the String variant below
// relies on one.
ZetScipReplies *ZetScipRepliesParse(const void *text, ZetSizeT length, ZetAllocator *allocator) {
    return ZetXsdDocument::Parse<ZetScipReplies>(text, length, &kRepliesSchema, allocator);
}
ZetScipReplies *ZetScipRepliesParseString(const char *text, ZetAllocator *allocator) {
    return ZetXsdDocument::ParseCStr<ZetScipReplies>(text, &kRepliesSchema, allocator);
}

void ZetScipCommandsFree(ZetScipCommands *document) { ZetScipDestroy(document); }
void ZetScipRepliesFree(ZetScipReplies *document) { ZetXsdDocument::Free(document); }

ZetBool ZetScipCommandsWrite(const ZetScipCommands *document, ZetBool qualified, ZetBool compact, ZetString *output) {
    return ZetScipSerialize(document, qualified, compact, output);
}
// The shared writer knows no particular schema, so the serializer and the namespace are handed to
// it here.
ZetBool ZetScipRepliesWrite(const ZetScipReplies *document, ZetBool qualified, ZetBool compact, ZetString *output) {
    return ZetXsdDocument::WriteReplies(ZetScipRepliesSerialize, document, qualified, "ZetScip", ZETSCIP_NAMESPACE,
                                        compact, output);
}

// The result is unsigned while a reply stores it signed, so callers cast: a result of -1 arrives
// as 4294967295, which matches no entry of the table.
const char *ZetScipResultGetText(uint32_t result) {
    return ZetXsdDocument::ResultGetText(kResults, result);
}

// The lambda builds the record without items through the overload that has no command list, so
// this is no recursion. The helper also gets the member that takes the items, and the destructor
// with which to undo a record whose items could not be added.
ZetScipCommands *ZetScipCommandsConstruct(ZetScipCommands *r, const ZetString *from, const ZetScipCommand *commands,
                                          ZetSizeT count, int32_t version, ZetAllocator *allocator) {
    return ConstructWithItems(
        r, &ZetScipCommands::command, commands, count,
        [&] { return ZetScipCommandsConstruct(r, from, version, allocator); }, ZetScipCommandsDestruct);
}
// Differs from the one above only in the overload the lambda picks, which takes the sender as
// NUL-terminated text.
ZetScipCommands *ZetScipCommandsConstructCStr(ZetScipCommands *r, const char *from, const ZetScipCommand *commands,
                                              ZetSizeT count, int32_t version, ZetAllocator *allocator) {
    return ConstructWithItems(
        r, &ZetScipCommands::command, commands, count,
        [&] { return ZetScipCommandsConstructCStr(r, from, version, allocator); }, ZetScipCommandsDestruct);
}
// The list comes before the package in this signature, unlike in the overload called by the
// lambda, which knows only package and duration. The resources are then added through the member
// pointer.
ZetScipSubscribe *ZetScipSubscribeConstruct(ZetScipSubscribe *r, const ZetString *resources, ZetSizeT count,
                                            const ZetString *package, uint32_t duration, ZetAllocator *allocator) {
    return ConstructWithItems(
        r, &ZetScipSubscribe::resource, resources, count,
        [&] { return ZetScipSubscribeConstruct(r, package, duration, allocator); }, ZetScipSubscribeDestruct);
}
ZetScipSubscribe *ZetScipSubscribeConstructCStr(ZetScipSubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const char *package, uint32_t duration, ZetAllocator *allocator) {
    return ConstructWithItems(
        r, &ZetScipSubscribe::resource, resources, count,
        [&] { return ZetScipSubscribeConstructCStr(r, package, duration, allocator); }, ZetScipSubscribeDestruct);
}
// Same scheme as subscribe, but without a duration. The destructor passed must be the one of this
// type, as it undoes what the lambda built.
ZetScipUnsubscribe *ZetScipUnsubscribeConstruct(ZetScipUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const ZetString *package, ZetAllocator *allocator) {
    return ConstructWithItems(
        r, &ZetScipUnsubscribe::resource, resources, count,
        [&] { return ZetScipUnsubscribeConstruct(r, package, allocator); }, ZetScipUnsubscribeDestruct);
}
ZetScipUnsubscribe *ZetScipUnsubscribeConstructCStr(ZetScipUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                    const char *package, ZetAllocator *allocator) {
    return ConstructWithItems(
        r, &ZetScipUnsubscribe::resource, resources, count,
        [&] { return ZetScipUnsubscribeConstructCStr(r, package, allocator); }, ZetScipUnsubscribeDestruct);
}

namespace {
// A header of the dialog `id` alone, handed to `construct`.
template <class Construct> auto WithHeader(const ZetProtocolDialogId *id, ZetAllocator *allocator, Construct construct) {
    // Lives on the stack and is destructed before the result is returned, whether construction
    // worked or not. The constructed record therefore must not keep a pointer to it.
    ZetProtocolHeaderInfo header;
    ZetProtocolHeaderInfoConstruct(&header, id, allocator);
    auto r = construct(&header);
    ZetProtocolHeaderInfoDestruct(&header);
    return r;
}
} // namespace

// For callers that have only a dialog ID, such as ZetScipDialogSendCommand. The header pointer in
// the inner call selects the generated overload, not this function again.
ZetScipCommand *ZetScipCommandConstruct(ZetScipCommand *r, const ZetProtocolDialogId *id,
                                        const ZetScipCommandBody *body, ZetAllocator *allocator) {
    return WithHeader(id, allocator, [&](const ZetProtocolHeaderInfo *h) {
        return ZetScipCommandConstruct(r, h, body, allocator);
    });
}
// The reply counterpart: it takes a result code where the command takes a body. A null from the
// inner constructor is passed on unchanged.
ZetScipReply *ZetScipReplyConstruct(ZetScipReply *r, const ZetProtocolDialogId *id, int32_t result,
                                    ZetAllocator *allocator) {
    return WithHeader(id, allocator, [&](const ZetProtocolHeaderInfo *h) {
        return ZetScipReplyConstruct(r, h, result, allocator);
    });
}

// Reads as 0 for a null body, so callers can switch on the kind without a check of their own.
uint32_t ZetScipCommandBodyGetKind(const ZetScipCommandBody *body) { return body != nullptr ? body->kind : 0; }
const char *ZetScipCommandBodyGetKindName(uint32_t kind) { return ZetScipCommandBodyKindName(kind); }

// Defines three functions for each kind: a body constructor, and a setter and getter that work on
// a whole command. The name is pasted into ZetScipCommandBodySet and ZetScipCommandBodyGet, so a
// new kind in the list needs both of these, with the matching type T.
#define ZET_SCIP_DEFINE_COMMAND_KIND(Kind, T)                                                                           \
    ZetScipCommandBody *ZetScipCommandBodyConstruct##Kind(ZetScipCommandBody *r, const T *value,                       \
                                                          ZetAllocator *allocator) {                                   \
        return ConstructChoice(r, allocator, ZetScipCommandBodySet##Kind, value);                                      \
    }                                                                                                                  \
    T *ZetScipCommandSet##Kind(ZetScipCommand *command, const T *value) {                                              \
        return command != nullptr ? ZetScipCommandBodySet##Kind(&command->body, value) : nullptr;                      \
    }                                                                                                                  \
    T *ZetScipCommandGet##Kind(const ZetScipCommand *command) {                                                        \
        return command != nullptr ? ZetScipCommandBodyGet##Kind(&command->body) : nullptr;                             \
    }
// The kind list calls the macro once for each entry, so kinds are added in that list and not here.
ZET_SCIP_COMMAND_KINDS(ZET_SCIP_DEFINE_COMMAND_KIND)

ZetScipCommandBody *ZetScipCommandBodyConstructUnparsed(ZetScipCommandBody *r, const ZetString *text,
                                                        ZetAllocator *allocator) {
    return ConstructChoice(r, allocator, ZetScipCommandBodySetUnparsed, text);
}
// Returns null when either the temporary string or the stored copy cannot be made.
ZetScipCommandBody *ZetScipCommandBodyConstructUnparsedCStr(ZetScipCommandBody *r, const char *text,
                                                            ZetAllocator *allocator) {
    return ConstructUnparsedCStr(r, text, allocator, ZetScipCommandBodySetUnparsed);
}

ZetString *ZetScipCommandBodySetUnparsedCStr(ZetScipCommandBody *body, const char *text) {
    return SetUnparsedCStr(body, text, ZetScipCommandBodySetUnparsed);
}
// The text belongs to the body's string, so it must not be freed by the caller or used after the
// body changes. Null when the getter finds no kept text.
const char *ZetScipCommandBodyGetUnparsedCStr(const ZetScipCommandBody *body) {
    const ZetString *s = ZetScipCommandBodyGetUnparsed(body);
    return s != nullptr ? ZetStringCStr(s) : nullptr;
}
// This and the next three accept a null command and answer null. The check has to come first,
// because the address of the body inside a null command is not a usable pointer.
ZetString *ZetScipCommandSetUnparsed(ZetScipCommand *command, const ZetString *text) {
    return command != nullptr ? ZetScipCommandBodySetUnparsed(&command->body, text) : nullptr;
}
ZetString *ZetScipCommandSetUnparsedCStr(ZetScipCommand *command, const char *text) {
    return command != nullptr ? ZetScipCommandBodySetUnparsedCStr(&command->body, text) : nullptr;
}
ZetString *ZetScipCommandGetUnparsed(const ZetScipCommand *command) {
    return command != nullptr ? ZetScipCommandBodyGetUnparsed(&command->body) : nullptr;
}
const char *ZetScipCommandGetUnparsedCStr(const ZetScipCommand *command) {
    return command != nullptr ? ZetScipCommandBodyGetUnparsedCStr(&command->body) : nullptr;
}

uint32_t ZetScipReplyBodyGetKind(const ZetScipReplyBody *body) { return body != nullptr ? body->kind : 0; }
const char *ZetScipReplyBodyGetKindName(uint32_t kind) { return ZetScipReplyBodyKindName(kind); }

// Replies get only the body constructor; there are no setters or getters on a whole reply as there
// are for commands.
#define ZET_SCIP_DEFINE_REPLY_KIND(Kind, T)                                                                             \
    ZetScipReplyBody *ZetScipReplyBodyConstruct##Kind(ZetScipReplyBody *r, const T *value, ZetAllocator *allocator) { \
        return ConstructChoice(r, allocator, ZetScipReplyBodySet##Kind, value);                                        \
    }
ZET_SCIP_REPLY_KINDS(ZET_SCIP_DEFINE_REPLY_KIND)

ZetScipReplyBody *ZetScipReplyBodyConstructUnparsed(ZetScipReplyBody *r, const ZetString *text,
                                                    ZetAllocator *allocator) {
    return ConstructChoice(r, allocator, ZetScipReplyBodySetUnparsed, text);
}
ZetScipReplyBody *ZetScipReplyBodyConstructUnparsedCStr(ZetScipReplyBody *r, const char *text,
                                                        ZetAllocator *allocator) {
    return ConstructUnparsedCStr(r, text, allocator, ZetScipReplyBodySetUnparsed);
}
// A null body gives null, through the check in SetUnparsedCStr.
ZetString *ZetScipReplyBodySetUnparsedCStr(ZetScipReplyBody *body, const char *text) {
    return SetUnparsedCStr(body, text, ZetScipReplyBodySetUnparsed);
}

// The content is a choice between a list of replies and a version mismatch; the kind tells which
// one a document carries, and a null content reads as 0.
uint32_t ZetScipRepliesContentGetKind(const ZetScipRepliesContent *content) {
    return content != nullptr ? content->kind : 0;
}
const char *ZetScipRepliesContentGetKindName(uint32_t kind) { return ZetScipRepliesContentKindName(kind); }
// Takes the whole vector, since one document may answer with several replies; the dialog code uses
// just the first.
ZetScipRepliesContent *ZetScipRepliesContentConstructReply(ZetScipRepliesContent *r, const ZetVector_ZetScipReply *replies,
                                                           ZetAllocator *allocator) {
    return ConstructChoice(r, allocator, ZetScipRepliesContentSetReply, replies);
}
// The other alternative, holding a mismatch record in place of replies, so a document built this
// way has no reply entries to read.
ZetScipRepliesContent *ZetScipRepliesContentConstructVersionMismatch(ZetScipRepliesContent *r,
                                                                     const ZetProtocolVersionMismatch *mismatch,
                                                                     ZetAllocator *allocator) {
    return ConstructChoice(r, allocator, ZetScipRepliesContentSetVersionMismatch, mismatch);
}

#undef ZET_SCIP_DEFINE_COMMAND_KIND
#undef ZET_SCIP_DEFINE_REPLY_KIND
