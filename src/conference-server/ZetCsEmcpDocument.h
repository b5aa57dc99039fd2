// EMCP documents as wholes: the generated ZetCsEmcpParser binding's parse, write and
// destroy under the names the message layer uses. A document is one line, no XML
// declaration, every element with start and end tag; the root alone carries the
// prefix "ZetCsEmcpParser" and its namespace when written qualified.
#pragma once

#include "ZetCsEmcpParser.h"

// A new root record from the allocator, or null when text or allocator is null or the
// binder refuses the document (not well formed, another root, an occurrence broken,
// an enumeration text outside its list). Element prefixes on input are ignored.
ZetCsEmcpParserMessage *ZetCsEmcpParserMessageCreateFromXml(const void *text, ZetSizeT length,
                                                            ZetAllocator *allocator);
// Destructs the record and gives it back to its allocator; null does nothing.
void ZetCsEmcpParserMessageDestroy(ZetCsEmcpParserMessage *message);
// Appends the document to output; qualified puts the prefix and namespace on the root.
// EMCP has no compact names, so compact changes nothing. On failure output is as it was.
ZetBool ZetCsEmcpParserMessageEncodeRoot(const ZetCsEmcpParserMessage *message, ZetBool qualified, ZetBool compact,
                                         ZetString *output);
