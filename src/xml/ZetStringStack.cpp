// ZetStack_ZetString over the vector template: a push into a spare slot assigns
// into the string already there, so it allocates only when the name outgrows it.
#include "xml/ZetStringStack.h"

#include "Os/ZetAssert.h"

#include <cstring>

void ZetStack_ZetStringConstruct(ZetStack_ZetString *stack, ZetAllocator *allocator) {
    ZetVector_ZetStringConstructDefault(&stack->slots, allocator);
    stack->count = 0;
}

void ZetStack_ZetStringDestruct(ZetStack_ZetString *stack) {
    ZetVector_ZetStringDestruct(&stack->slots);
    stack->count = 0;
}

ZetSizeT ZetStack_ZetStringSize(const ZetStack_ZetString *stack) { return stack->count; }

ZetBool ZetStack_ZetStringReserve(ZetStack_ZetString *stack, ZetSizeT count) {
    return ZetVector_ZetStringReserve(&stack->slots, count);
}

ZetBool ZetStack_ZetStringPush(ZetStack_ZetString *stack, const ZetString *value) {
    if (stack->count < ZetVector_ZetStringSize(&stack->slots)) {
        ZetString *slot = ZetVector_ZetStringAt(&stack->slots, stack->count);
        // A name that fits the storage the slot keeps is copied in place.
        if (slot->chars != nullptr && value->length <= slot->capacity && value->chars != nullptr) {
            memcpy(slot->chars, value->chars, value->length + 1);
            slot->length = value->length;
        } else if (ZetStringAssign(slot, value) == nullptr) {
            return ZET_FALSE;
        }
    } else if (!ZetVector_ZetStringPushBack(&stack->slots, value)) {
        return ZET_FALSE;
    }
    ++stack->count;
    return ZET_TRUE;
}

void ZetStack_ZetStringPop(ZetStack_ZetString *stack) {
    ZET_ASSERT(stack->count > 0);
    --stack->count;
}

const ZetString *ZetStack_ZetStringTop(const ZetStack_ZetString *stack) {
    ZET_ASSERT(stack->count > 0);
    return ZetVector_ZetStringAt(&stack->slots, stack->count - 1);
}

void ZetStack_ZetStringClear(ZetStack_ZetString *stack) { stack->count = 0; }
