// SCIP documents: the commands and replies roots with their protocol version,
// entry points and result texts, the per-kind operations of the body choices and
// the module pairs. The records are generated from ZetScip.xsd; a parsed document
// keeps its allocator and is released with its Free.
#pragma once

#include "ZetScip.h"

enum : uint32_t { ZET_SCIP_VERSION = 1 };

// The command-body kinds 1-12 and the reply-body kinds 1-3: (name, record).
#define ZET_SCIP_COMMAND_KINDS(X)                                                                                       \
    X(SessionInitiate, ZetScipSessionInitiate)                                                                         \
    X(SessionAnswer, ZetScipSessionAnswer)                                                                             \
    X(SessionAccept, ZetScipSessionAccept)                                                                             \
    X(SessionReject, ZetScipSessionReject)                                                                             \
    X(SessionTerminate, ZetScipSessionTerminate)                                                                       \
    X(SessionUpdate, ZetScipSessionUpdate)                                                                             \
    X(Info, ZetScipInfo)                                                                                               \
    X(Subscribe, ZetScipSubscribe)                                                                                     \
    X(Unsubscribe, ZetScipUnsubscribe)                                                                                 \
    X(Notify, ZetScipNotify)                                                                                           \
    X(Publish, ZetScipPublish)                                                                                         \
    X(GenericCommand, ZetScipGenericCommand)
#define ZET_SCIP_REPLY_KINDS(X)                                                                                         \
    X(SessionUpdateAck, ZetScipSessionUpdateAck)                                                                       \
    X(SubscribeAck, ZetScipSubscribeAck)                                                                               \
    X(PublishAck, ZetScipPublishAck)

// Module pairs (counted): base utilities, Os, the XML binder; ZetScipInitialize also the types pair.
ZetBool ZetScipTypesInitialize(void);
void ZetScipTypesUninitialize(void);
ZetBool ZetScipInitialize(void);
void ZetScipUninitialize(void);

// Both documents carry version 1.
uint32_t ZetScipGetCommandsVersion(void);
uint32_t ZetScipGetRepliesVersion(void);
// True exactly for a given document whose version is 1.
ZetBool ZetScipCommandsCheckVersion(const ZetScipCommands *document);
ZetBool ZetScipRepliesCheckVersion(const ZetScipReplies *document);

// The root lists {"commands"} and {"replies"} that drive the binder.
const ZetXsdSchema *ZetScipCommandsGetDescriptor(void);
const ZetXsdSchema *ZetScipRepliesGetDescriptor(void);

// A new document from the allocator, or null (null text or allocator, any parse
// error, a commands document without a command).
ZetScipCommands *ZetScipCommandsParse(const void *text, ZetSizeT length, ZetAllocator *allocator);
ZetScipCommands *ZetScipCommandsParseString(const char *text, ZetAllocator *allocator);
ZetScipReplies *ZetScipRepliesParse(const void *text, ZetSizeT length, ZetAllocator *allocator);
ZetScipReplies *ZetScipRepliesParseString(const char *text, ZetAllocator *allocator);
// Destructs a parsed document and returns it to its allocator.
void ZetScipCommandsFree(ZetScipCommands *document);
void ZetScipRepliesFree(ZetScipReplies *document);

// Appends the document; qualified adds the prefix "ZetScip" and the namespace on the root
// only. ZET_FALSE when any part cannot be written: the output is then not to be sent.
ZetBool ZetScipCommandsWrite(const ZetScipCommands *document, ZetBool qualified, ZetBool compact, ZetString *output);
ZetBool ZetScipRepliesWrite(const ZetScipReplies *document, ZetBool qualified, ZetBool compact, ZetString *output);

// The text of a reply's result code; "Unknown error" for a code outside the table.
const char *ZetScipResultGetText(uint32_t result);

// Copies "from" and the commands in array order; null, holding nothing, for count 0
// or when a copy fails.
ZetScipCommands *ZetScipCommandsConstruct(ZetScipCommands *r, const ZetString *from, const ZetScipCommand *commands,
                                          ZetSizeT count, int32_t version, ZetAllocator *allocator);
ZetScipCommands *ZetScipCommandsConstructCStr(ZetScipCommands *r, const char *from, const ZetScipCommand *commands,
                                              ZetSizeT count, int32_t version, ZetAllocator *allocator);
// The same rule for the resource lists of subscribe and unsubscribe.
ZetScipSubscribe *ZetScipSubscribeConstruct(ZetScipSubscribe *r, const ZetString *resources, ZetSizeT count,
                                            const ZetString *package, uint32_t duration, ZetAllocator *allocator);
ZetScipSubscribe *ZetScipSubscribeConstructCStr(ZetScipSubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const char *package, uint32_t duration, ZetAllocator *allocator);
ZetScipUnsubscribe *ZetScipUnsubscribeConstruct(ZetScipUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const ZetString *package, ZetAllocator *allocator);
ZetScipUnsubscribe *ZetScipUnsubscribeConstructCStr(ZetScipUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                    const char *package, ZetAllocator *allocator);
// A command or reply of the dialog `id` (header without auth and isFocus); null when a copy fails.
ZetScipCommand *ZetScipCommandConstruct(ZetScipCommand *r, const ZetProtocolDialogId *id,
                                        const ZetScipCommandBody *body, ZetAllocator *allocator);
ZetScipReply *ZetScipReplyConstruct(ZetScipReply *r, const ZetProtocolDialogId *id, int32_t result,
                                    ZetAllocator *allocator);

// Command bodies. Kind 0 is empty, 13 an element of no other kind kept as its text.
uint32_t ZetScipCommandBodyGetKind(const ZetScipCommandBody *body);
// "ZETSCIPCOMMANDBODY_<element>"; "Unknown enum" for any other number.
const char *ZetScipCommandBodyGetKindName(uint32_t kind);
// Per kind: a new body holding a copy (null when the copy fails); on a whole command,
// the body's setter (null for a null command) and getter (null for another kind).
#define ZET_SCIP_DECLARE_COMMAND_KIND(Kind, T)                                                                          \
    ZetScipCommandBody *ZetScipCommandBodyConstruct##Kind(ZetScipCommandBody *r, const T *value,                       \
                                                          ZetAllocator *allocator);                                    \
    T *ZetScipCommandSet##Kind(ZetScipCommand *command, const T *value);                                               \
    T *ZetScipCommandGet##Kind(const ZetScipCommand *command);
ZET_SCIP_COMMAND_KINDS(ZET_SCIP_DECLARE_COMMAND_KIND)
ZetScipCommandBody *ZetScipCommandBodyConstructUnparsed(ZetScipCommandBody *r, const ZetString *text,
                                                        ZetAllocator *allocator);
ZetScipCommandBody *ZetScipCommandBodyConstructUnparsedCStr(ZetScipCommandBody *r, const char *text,
                                                            ZetAllocator *allocator);
ZetString *ZetScipCommandBodySetUnparsedCStr(ZetScipCommandBody *body, const char *text);
const char *ZetScipCommandBodyGetUnparsedCStr(const ZetScipCommandBody *body);
ZetString *ZetScipCommandSetUnparsed(ZetScipCommand *command, const ZetString *text);
ZetString *ZetScipCommandSetUnparsedCStr(ZetScipCommand *command, const char *text);
ZetString *ZetScipCommandGetUnparsed(const ZetScipCommand *command);
const char *ZetScipCommandGetUnparsedCStr(const ZetScipCommand *command);

// Reply bodies: kinds 1-3 and 4 kept as text, with the same per-kind operations.
uint32_t ZetScipReplyBodyGetKind(const ZetScipReplyBody *body);
const char *ZetScipReplyBodyGetKindName(uint32_t kind);
#define ZET_SCIP_DECLARE_REPLY_KIND(Kind, T)                                                                            \
    ZetScipReplyBody *ZetScipReplyBodyConstruct##Kind(ZetScipReplyBody *r, const T *value, ZetAllocator *allocator);
ZET_SCIP_REPLY_KINDS(ZET_SCIP_DECLARE_REPLY_KIND)
ZetScipReplyBody *ZetScipReplyBodyConstructUnparsed(ZetScipReplyBody *r, const ZetString *text,
                                                    ZetAllocator *allocator);
ZetScipReplyBody *ZetScipReplyBodyConstructUnparsedCStr(ZetScipReplyBody *r, const char *text,
                                                        ZetAllocator *allocator);
ZetString *ZetScipReplyBodySetUnparsedCStr(ZetScipReplyBody *body, const char *text);

// The replies choice: kind 1 a reply list, 2 a version mismatch.
uint32_t ZetScipRepliesContentGetKind(const ZetScipRepliesContent *content);
const char *ZetScipRepliesContentGetKindName(uint32_t kind);
ZetScipRepliesContent *ZetScipRepliesContentConstructReply(ZetScipRepliesContent *r, const ZetVector_ZetScipReply *replies,
                                                           ZetAllocator *allocator);
ZetScipRepliesContent *ZetScipRepliesContentConstructVersionMismatch(ZetScipRepliesContent *r,
                                                                     const ZetProtocolVersionMismatch *mismatch,
                                                                     ZetAllocator *allocator);

// Internal: how many users each module pair has (for tests).
int32_t ZetScipTypesGetInitCount(void);
int32_t ZetScipGetInitCount(void);
