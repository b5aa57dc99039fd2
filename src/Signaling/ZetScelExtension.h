// The one SCEL operation that the generated binding (ZetScel.h) does not give:
// an extension built from an array of entries. The entry list is required, so
// an extension is never built empty.
#pragma once

#include "ZetScel.h"

// Copies the count entries in order. Null for a count of 0, or, holding nothing,
// when an entry cannot be copied.
ZetScelExtension *ZetScelExtensionConstruct(ZetScelExtension *extension, const ZetScelCategory *entries,
                                            ZetSizeT count, ZetAllocator *allocator);
