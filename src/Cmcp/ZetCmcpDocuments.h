// CMCP documents: the commands and replies roots with their protocol version,
// entry points, array constructors and result-code texts. The records themselves
// are generated from ZetCmcp.xsd; a parsed document keeps its allocator.
#pragma once

#include "ZetCmcp.h"

enum : uint32_t { ZET_CMCP_VERSION = 5 };

// Both documents carry version 5.
uint32_t ZetCmcpGetCommandsVersion(void);
uint32_t ZetCmcpGetRepliesVersion(void);
// True exactly for a given document whose version is 5.
ZetBool ZetCmcpCommandsCheckVersion(const ZetCmcpCommands *document);
ZetBool ZetCmcpRepliesCheckVersion(const ZetCmcpReplies *document);

// The root lists {"commands"} and {"replies"} that drive the binder.
const ZetXsdSchema *ZetCmcpCommandsGetDescriptor(void);
const ZetXsdSchema *ZetCmcpRepliesGetDescriptor(void);

// A new document from the allocator, or null (null text or allocator, any parse error).
ZetCmcpCommands *ZetCmcpCommandsParse(const void *text, ZetSizeT length, ZetAllocator *allocator);
ZetCmcpCommands *ZetCmcpCommandsParseString(const char *text, ZetAllocator *allocator);
ZetCmcpReplies *ZetCmcpRepliesParse(const void *text, ZetSizeT length, ZetAllocator *allocator);
ZetCmcpReplies *ZetCmcpRepliesParseString(const char *text, ZetAllocator *allocator);
// Destructs a parsed document and returns it to its allocator.
void ZetCmcpCommandsFree(ZetCmcpCommands *document);
void ZetCmcpRepliesFree(ZetCmcpReplies *document);

// Appends the document; qualified adds the prefix "ZetCmcp" and the namespace on the root only.
ZetBool ZetCmcpCommandsWrite(const ZetCmcpCommands *document, ZetBool qualified, ZetBool compact, ZetString *output);
ZetBool ZetCmcpRepliesWrite(const ZetCmcpReplies *document, ZetBool qualified, ZetBool compact, ZetString *output);

// Copies "from" and the commands in array order; null, holding nothing, for count 0
// or when a copy of "from" fails. A command that cannot be copied is left out.
ZetCmcpCommands *ZetCmcpCommandsConstruct(ZetCmcpCommands *r, const ZetString *from, const ZetCmcpCommand *commands,
                                          ZetSizeT count, int32_t version, ZetAllocator *allocator);
ZetCmcpCommands *ZetCmcpCommandsConstructCStr(ZetCmcpCommands *r, const char *from, const ZetCmcpCommand *commands,
                                              ZetSizeT count, int32_t version, ZetAllocator *allocator);
// The same rule for the resource lists of subscribe and unsubscribe.
ZetCmcpSubscribe *ZetCmcpSubscribeConstruct(ZetCmcpSubscribe *r, const ZetString *resources, ZetSizeT count,
                                            const ZetString *package, uint32_t duration, ZetAllocator *allocator);
ZetCmcpSubscribe *ZetCmcpSubscribeConstructCStr(ZetCmcpSubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const char *package, uint32_t duration, ZetAllocator *allocator);
ZetCmcpUnsubscribe *ZetCmcpUnsubscribeConstruct(ZetCmcpUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                const ZetString *package, ZetAllocator *allocator);
ZetCmcpUnsubscribe *ZetCmcpUnsubscribeConstructCStr(ZetCmcpUnsubscribe *r, const ZetString *resources, ZetSizeT count,
                                                    const char *package, ZetAllocator *allocator);

// The text of a reply's result code; "Unknown error" for a code outside the table.
const char *ZetCmcpResultGetText(uint32_t result);

// "ZETCMCPCOMMANDBODY_<element>" and the like; "Unknown enum" for any other kind.
const char *ZetCmcpCommandBodyTypeToString(uint32_t kind);
const char *ZetCmcpReplyBodyTypeToString(uint32_t kind);
const char *ZetCmcpRepliesContentTypeToString(uint32_t kind);
