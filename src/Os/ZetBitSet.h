// A growable set of bit numbers over a vector of 64-bit words: bit n lives in
// word n / 64 at bit n % 64, and words beyond the vector count as 0, so the
// set only holds as many words as its highest set bit has needed.
#pragma once

#include "Os/ZetVector.h"

typedef ZetVector<uint64_t> ZetBitSet;

ZetBitSet *ZetBitSetConstruct(ZetBitSet *set, ZetAllocator *allocator);
// Copy with the source's allocator; null when storage cannot be had.
ZetBitSet *ZetBitSetConstructCopy(ZetBitSet *set, const ZetBitSet *source);
void ZetBitSetDestruct(ZetBitSet *set);
ZetBitSet *ZetBitSetAssign(ZetBitSet *set, const ZetBitSet *other);
ZetBool ZetBitSetSwap(ZetBitSet *set, ZetBitSet *other);

// Reserves words for `bits` bits without setting any.
ZetBool ZetBitSetReserve(ZetBitSet *set, ZetSizeT bits);
// Removes every word (the storage stays).
void ZetBitSetClear(ZetBitSet *set);
// ZET_FALSE when the words cannot grow to hold the bit.
ZetBool ZetBitSetSet(ZetBitSet *set, ZetSizeT bit);
ZetBool ZetBitSetReset(ZetBitSet *set, ZetSizeT bit);
ZetBool ZetBitSetTest(const ZetBitSet *set, ZetSizeT bit);
// Sets bits first .. last - 1.
ZetBool ZetBitSetSetRange(ZetBitSet *set, ZetSizeT first, ZetSizeT last);
ZetBool ZetBitSetUnion(ZetBitSet *set, const ZetBitSet *other);
void ZetBitSetSubtract(ZetBitSet *set, const ZetBitSet *other);
void ZetBitSetIntersect(ZetBitSet *set, const ZetBitSet *other);
// Whether every bit of other is in the set.
ZetBool ZetBitSetIncludes(const ZetBitSet *set, const ZetBitSet *other);
ZetBool ZetBitSetIsEmpty(const ZetBitSet *set);
// Whether the bits below count that are not in ignored are all 0 or all 1.
ZetBool ZetBitSetIsUniform(const ZetBitSet *set, const ZetBitSet *ignored, ZetSizeT count);
// Null beyond the words.
uint64_t *ZetBitSetWordAt(const ZetBitSet *set, ZetSizeT index);
ZetSizeT ZetBitSetWordCount(const ZetBitSet *set);
