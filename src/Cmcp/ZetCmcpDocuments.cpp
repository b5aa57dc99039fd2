// CMCP document entry points. The "replies" root is the schema's second root,
// so its descriptor comes from the shared document templates, not the generated code.
#include "ZetCmcpDocuments.h"

#include "xml/ZetXsdDocument.h"

using ZetXsdDocument::ConstructWithItems;

namespace {

using ZetXsdDocument::ResultText;
// Gives both CMCP documents the same set of calls over two different back ends. Calls for the
// commands root forward to the generated functions, while those for the replies root go through
// the shared templates with the schema held here. The array constructors hand ConstructWithItems
// the target list, the items and a lambda that builds the record without them. The remaining
// functions are lookups of versions, schemas, result texts and kind names. Nothing here changes at
// run time, but a document must be released by the Free function of its own root.
const ZetXsdSchema &kRepliesSchema = ZetXsdDocument::RepliesRoot<ZetCmcpReplies, &ZetCmcpRepliesType>::schema;

// The codes have gaps, such as 406, so a code cannot serve as an index into the table. The
// membership code uses 200, 402, 403, 405, 407, 460 and 560 as literals of its own, so a
// renumbering here has to be matched there.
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
    {460, "Unknown conference"},
    {461, "Already in conference"},
    {462, "Unknown participant"},
    {463, "Unknown source"},
    {464, "Wrong source type"},
    {470, "Unknown package"},
    {471, "Package syntax error"},
    {472, "Unknown resource"},
    {500, "Misc. server error"},
    {501, "Not implemented"},
    {502, "Shutting down"},
    {503, "Out of resources"},
    {504, "No cryptographic support"},
    {560, "Conference full"},
};

} // namespace

// Both getters return the constant that the two version checks compare with, so changing it moves
// commands and replies together.
uint32_t ZetCmcpGetCommandsVersion(void) { return ZET_CMCP_VERSION; }
uint32_t ZetCmcpGetRepliesVersion(void) { return ZET_CMCP_VERSION; }

ZetBool ZetCmcpCommandsCheckVersion(const ZetCmcpCommands *document) {
    return ZetXsdDocument::CheckVersion(document, ZET_CMCP_VERSION);
}
ZetBool ZetCmcpRepliesCheckVersion(const ZetCmcpReplies *document) {
    return ZetXsdDocument::CheckVersion(document, ZET_CMCP_VERSION);
}

const ZetXsdSchema *ZetCmcpCommandsGetDescriptor(void) { return ZetCmcpGetSchema(); }
const ZetXsdSchema *ZetCmcpRepliesGetDescriptor(void) { return &kRepliesSchema; }

ZetCmcpCommands *ZetCmcpCommandsParse(const void *text, ZetSizeT length, ZetAllocator *allocator) {
    return ZetCmcpParse(text, length, allocator);
}
ZetCmcpCommands *ZetCmcpCommandsParseString(const char *text, ZetAllocator *allocator) {
    return ZetCmcpParseCStr(text, allocator);
}
// Parses with the same schema object that ZetCmcpRepliesGetDescriptor hands out, so a binder set
// up by a caller and this function work from one description of the replies root.
ZetCmcpReplies *ZetCmcpRepliesParse(const void *text, ZetSizeT length, ZetAllocator *allocator) {
    return ZetXsdDocument::Parse<ZetCmcpReplies>(text, length, &kRepliesSchema, allocator);
}
ZetCmcpReplies *ZetCmcpRepliesParseString(const char *text, ZetAllocator *allocator) {
    return ZetXsdDocument::ParseCStr<ZetCmcpReplies>(text, &kRepliesSchema, allocator);
}

void ZetCmcpCommandsFree(ZetCmcpCommands *document) { ZetCmcpDestroy(document); }
void ZetCmcpRepliesFree(ZetCmcpReplies *document) { ZetXsdDocument::Free(document); }

ZetBool ZetCmcpCommandsWrite(const ZetCmcpCommands *document, ZetBool qualified, ZetBool compact, ZetString *output) {
    return ZetCmcpSerialize(document, qualified, compact, output);
}
// The prefix and the namespace are passed in beside the generated serializer here, whereas
// ZetCmcpSerialize takes only the flags for the commands root.
ZetBool ZetCmcpRepliesWrite(const ZetCmcpReplies *document, ZetBool qualified, ZetBool compact, ZetString *output) {
    return ZetXsdDocument::WriteReplies(ZetCmcpRepliesSerialize, document, qualified, "ZetCmcp", ZETCMCP_NAMESPACE,
                                        compact, output);
}

// The lambda calls the overload without an item array, which sets up `r` with `from` and the
// version. Leaving `commands` and `count` out of that call is what selects the other overload;
// with them the function would call itself.
ZetCmcpCommands *ZetCmcpCommandsConstruct(ZetCmcpCommands *r, const ZetString *from, const ZetCmcpCommand *commands,
                                          ZetSizeT count, int32_t version, ZetAllocator *allocator) {
    return ConstructWithItems(r, &ZetCmcpCommands::command, commands, count,
                              [&] { return ZetCmcpCommandsConstruct(r, from, version, allocator); });
}
ZetCmcpCommands *ZetCmcpCommandsConstructCStr(ZetCmcpCommands *r, const char *from, const ZetCmcpCommand *commands,
                                              ZetSizeT count, int32_t version, ZetAllocator *allocator) {
    return ConstructWithItems(r, &ZetCmcpCommands::command, commands, count,
                              [&] { return ZetCmcpCommandsConstructCStr(r, from, version, allocator); });
}

// The pointer to member says which list of the record receives the items, so one helper serves
// commands and resources alike. The lambda captures by reference and is only good for the duration
// of this call.
ZetCmcpSubscribe *ZetCmcpSubscribeConstruct(ZetCmcpSubscribe *r, const ZetString *resources, ZetSizeT count,
                                            const ZetString *package, uint32_t duration, ZetAllocator *allocator) {
    return ConstructWithItems(r, &ZetCmcpSubscribe::resource, resources, count,
                              [&] { return ZetCmcpSubscribeConstruct(r, package, duration, allocator); });
}
ZetCmcpSubscribe *ZetCmcpSubscribeConstructCStr(ZetCmcpSubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const char *package, uint32_t duration, ZetAllocator *allocator) {
    return ConstructWithItems(r, &ZetCmcpSubscribe::resource, resources, count,
                              [&] { return ZetCmcpSubscribeConstructCStr(r, package, duration, allocator); });
}
ZetCmcpUnsubscribe *ZetCmcpUnsubscribeConstruct(ZetCmcpUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const ZetString *package, ZetAllocator *allocator) {
    return ConstructWithItems(r, &ZetCmcpUnsubscribe::resource, resources, count,
                              [&] { return ZetCmcpUnsubscribeConstruct(r, package, allocator); });
}
ZetCmcpUnsubscribe *ZetCmcpUnsubscribeConstructCStr(ZetCmcpUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                    const char *package, ZetAllocator *allocator) {
    return ConstructWithItems(r, &ZetCmcpUnsubscribe::resource, resources, count,
                              [&] { return ZetCmcpUnsubscribeConstructCStr(r, package, allocator); });
}

const char *ZetCmcpResultGetText(uint32_t result) {
    return ZetXsdDocument::ResultGetText(kResults, result);
}

// These three take a plain integer, so the compiler does not notice when a kind read from one
// record is passed to the function of another.
const char *ZetCmcpCommandBodyTypeToString(uint32_t kind) { return ZetCmcpCommandBodyKindName(kind); }
const char *ZetCmcpReplyBodyTypeToString(uint32_t kind) { return ZetCmcpReplyBodyKindName(kind); }
const char *ZetCmcpRepliesContentTypeToString(uint32_t kind) { return ZetCmcpRepliesContentKindName(kind); }
