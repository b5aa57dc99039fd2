// ZetStack_ZetString: a stack of string copies kept in a ZetVector_ZetString
// used from its end. Popped slots keep their storage and are reused by the next
// push, so a parser that opens and closes elements stops allocating once warm.
#pragma once

#include "Os/ZetStringContainers.h"

typedef struct ZetStack_ZetString {
    ZetVector_ZetString slots; // slots[0 .. count) are on the stack, the rest are spare
    ZetSizeT count;
} ZetStack_ZetString;

void ZetStack_ZetStringConstruct(ZetStack_ZetString *stack, ZetAllocator *allocator);
void ZetStack_ZetStringDestruct(ZetStack_ZetString *stack);

ZetSizeT ZetStack_ZetStringSize(const ZetStack_ZetString *stack);
ZetBool ZetStack_ZetStringReserve(ZetStack_ZetString *stack, ZetSizeT count);
// Pushes a copy; ZET_FALSE, the stack unchanged, when the copy cannot be made.
ZetBool ZetStack_ZetStringPush(ZetStack_ZetString *stack, const ZetString *value);
void ZetStack_ZetStringPop(ZetStack_ZetString *stack);
// The top string; the stack must not be empty.
const ZetString *ZetStack_ZetStringTop(const ZetStack_ZetString *stack);
void ZetStack_ZetStringClear(ZetStack_ZetString *stack);
