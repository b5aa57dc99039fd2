// A Glix 2.0 message (the record of the root element Root, GLIX20.xsd) as a whole
// document: parsed from a peer's text, written, destroyed. The records and their
// operations are the generated binding GLIX20.h. A message and all its parts come
// from one allocator, which the message keeps and is released through.
#pragma once

#include "GLIX20.h"

// A new message, or null when text or allocator is null or the document does not
// conform (a required selection left empty included). Enumeration texts outside
// their lists read as value 0.
GLIX20Message *GlixMessageParse(const char *text, ZetAllocator *allocator);
// Appends the document to text: Root qualified by "GLIX20" with the namespace
// declared when withNamespace is set, bare otherwise. On failure text is as it was.
ZetBool GlixMessageSerialize(const GLIX20Message *message, ZetBool withNamespace, ZetBool compact, ZetString *text);
// Destroys the message and gives its storage back to the message's allocator, so
// the storage must have come from that allocator. Null does nothing.
void GlixMessageDestroy(GLIX20Message *message);
