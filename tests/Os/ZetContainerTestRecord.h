// An element record that owns heap storage through an allocator, so the
// container tests see every copy, assignment and destruction (leaks, double
// frees and failed copies show up in the test allocator).
#pragma once

#include <cstdlib>

#include "Os/ZetContainerElement.h"

struct ZetTestRecord {
    ZetAllocator *allocator;
    int *value;
};

inline ZetTestRecord *ZetTestRecordConstruct(ZetTestRecord *r, int value, ZetAllocator *allocator) {
    int *p = static_cast<int *>(ZetAllocatorAllocate(allocator, sizeof(int)));
    if (p == nullptr)
        return nullptr;
    *p = value;
    r->allocator = allocator;
    r->value = p;
    return r;
}
// Copies that succeed before the next one fails; negative: no failures.
inline int gZetTestRecordCopiesLeft = -1;

inline ZetTestRecord *ZetTestRecordConstructCopy(ZetTestRecord *r, const ZetTestRecord *src) {
    if (gZetTestRecordCopiesLeft >= 0 && gZetTestRecordCopiesLeft-- == 0)
        return nullptr;
    return ZetTestRecordConstruct(r, *src->value, src->allocator);
}
inline void ZetTestRecordDestruct(ZetTestRecord *r) { ZetAllocatorDeallocate(r->allocator, r->value, sizeof(int)); }
inline ZetTestRecord *ZetTestRecordAssign(ZetTestRecord *r, const ZetTestRecord *src) {
    *r->value = *src->value;
    return r;
}
inline ZetBool ZetTestRecordEqual(const ZetTestRecord *a, const ZetTestRecord *b) { return *a->value == *b->value; }
inline ZetBool ZetTestRecordLess(const ZetTestRecord *a, const ZetTestRecord *b) { return *a->value < *b->value; }

ZET_ELEMENT_RECORD(ZetTestRecord);

// A record value on the stack that cleans up after itself.
struct ZetTestRecordValue {
    ZetTestRecord r{};
    ZetTestRecordValue(int v, ZetAllocator *a) {
        if (ZetTestRecordConstruct(&r, v, a) == nullptr)
            abort();
    }
    ~ZetTestRecordValue() { ZetTestRecordDestruct(&r); }
    ZetTestRecordValue(const ZetTestRecordValue &) = delete;
    ZetTestRecordValue &operator=(const ZetTestRecordValue &) = delete;
    const ZetTestRecord *get() const { return &r; }
};
