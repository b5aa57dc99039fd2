// Bit set operations over the vector of words. Whole words are handled at a
// time wherever a word lies entirely inside the range being visited.
#include "Os/ZetBitSet.h"

using namespace ZetContainers;

namespace {

// Keeps a set of bit numbers in a vector of 64-bit words. Reads treat absent words as zero and the
// operations that set bits grow the vector first, so sets of different lengths combine freely.
// Growth can fail, which setting, range setting and union report to the caller. Resetting,
// subtracting and intersecting only clear bits in existing words, so zero words may remain at the
// end and emptiness has to be judged by content, not by word count.
constexpr ZetSizeT kWordBits = 64;

uint64_t Word(const ZetBitSet *set, ZetSizeT index) {
    return index < VectorSize(set) ? set->begin[index] : 0;
}

// Grows the words with zero words so that word `index` exists.
bool GrowTo(ZetBitSet *set, ZetSizeT index) {
    if (index < VectorSize(set))
        return true;
    const uint64_t zero = 0;
    return VectorResize(set, index + 1, &zero);
}

ZetBool Result(bool b) { return b ? ZET_TRUE : ZET_FALSE; }

} // namespace

ZetBitSet *ZetBitSetConstruct(ZetBitSet *set, ZetAllocator *allocator) {
    return VectorConstructDefault(set, allocator);
}

ZetBitSet *ZetBitSetConstructCopy(ZetBitSet *set, const ZetBitSet *source) { return VectorConstructCopy(set, source); }

void ZetBitSetDestruct(ZetBitSet *set) { VectorDestruct(set); }

ZetBitSet *ZetBitSetAssign(ZetBitSet *set, const ZetBitSet *other) { return VectorAssign(set, other); }

ZetBool ZetBitSetSwap(ZetBitSet *set, ZetBitSet *other) { return Result(VectorSwap(set, other)); }

ZetBool ZetBitSetReserve(ZetBitSet *set, ZetSizeT bits) {
    // Zero has to leave early, since bits - 1 would wrap.
    if (bits == 0)
        return ZET_TRUE;
    // Rounds up without the overflow that bits + 63 could have: 64 bits need one word, 65 need
    // two.
    return Result(VectorReserve(set, (bits - 1) / kWordBits + 1));
}

void ZetBitSetClear(ZetBitSet *set) { VectorClear(set); }

ZetBool ZetBitSetSet(ZetBitSet *set, ZetSizeT bit) {
    if (!GrowTo(set, bit / kWordBits))
        return ZET_FALSE;
    // The one is 64 bits wide because shifting a plain int this far would be undefined.
    set->begin[bit / kWordBits] |= uint64_t(1) << (bit % kWordBits);
    return ZET_TRUE;
}

// A bit beyond the words is already clear, so nothing grows and the result is true in every case.
ZetBool ZetBitSetReset(ZetBitSet *set, ZetSizeT bit) {
    if (bit / kWordBits < VectorSize(set))
        set->begin[bit / kWordBits] &= ~(uint64_t(1) << (bit % kWordBits));
    return ZET_TRUE;
}

ZetBool ZetBitSetTest(const ZetBitSet *set, ZetSizeT bit) {
    return Result((Word(set, bit / kWordBits) >> (bit % kWordBits)) & 1);
}

ZetBool ZetBitSetSetRange(ZetBitSet *set, ZetSizeT first, ZetSizeT last) {
    // Also protects last - 1 below from wrapping when last is 0.
    if (first >= last)
        return ZET_TRUE;
    // Growing once up front lets the loop write unchecked, and a failure comes before any bit of
    // the range is set.
    if (!GrowTo(set, (last - 1) / kWordBits))
        return ZET_FALSE;
    for (ZetSizeT bit = first; bit < last;) {
        // For bits 60 to 129, 60 to 63 are set singly, word 1 is filled in one step, then 128 and
        // 129 are set singly.
        if (bit % kWordBits == 0 && last - bit >= kWordBits) {
            set->begin[bit / kWordBits] = ~uint64_t(0);
            bit += kWordBits;
        } else {
            set->begin[bit / kWordBits] |= uint64_t(1) << (bit % kWordBits);
            ++bit;
        }
    }
    return ZET_TRUE;
}

ZetBool ZetBitSetUnion(ZetBitSet *set, const ZetBitSet *other) {
    for (ZetSizeT i = 0; i < VectorSize(other); ++i) {
        // Skipping zero words keeps empty words at the end of other from growing this set.
        if (other->begin[i] == 0)
            continue;
        // On failure the words already merged stay merged.
        if (!GrowTo(set, i))
            return ZET_FALSE;
        set->begin[i] |= other->begin[i];
    }
    return ZET_TRUE;
}

void ZetBitSetSubtract(ZetBitSet *set, const ZetBitSet *other) {
    // Past the shorter vector there is either nothing to remove or nothing to remove from.
    ZetSizeT n = std::min(VectorSize(set), VectorSize(other));
    for (ZetSizeT i = 0; i < n; ++i)
        set->begin[i] &= ~other->begin[i];
}

void ZetBitSetIntersect(ZetBitSet *set, const ZetBitSet *other) {
    for (ZetSizeT i = 0; i < VectorSize(set); ++i)
        set->begin[i] &= Word(other, i);
}

ZetBool ZetBitSetIncludes(const ZetBitSet *set, const ZetBitSet *other) {
    for (ZetSizeT i = 0; i < VectorSize(other); ++i)
        if ((other->begin[i] & ~Word(set, i)) != 0)
            return ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetBitSetIsEmpty(const ZetBitSet *set) {
    for (const uint64_t *w = set->begin; w != set->end; ++w)
        if (*w != 0)
            return ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetBitSetIsUniform(const ZetBitSet *set, const ZetBitSet *ignored, ZetSizeT count) {
    bool fixed = false;
    uint64_t expected = 0;
    for (ZetSizeT w = 0; w * kWordBits < count; ++w) {
        ZetSizeT bits = std::min(count - w * kWordBits, kWordBits);
        // A shift by 64 is undefined, so a full word gets its mask directly. With count 70 the
        // second word has 6 bits and the mask 0x3F.
        uint64_t below = bits == kWordBits ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
        uint64_t visited = below & ~Word(ignored, w);
        // A word whose bits are all ignored says nothing about the common value.
        if (visited == 0)
            continue;
        uint64_t value = Word(set, w) & visited;
        if (value != 0 && value != visited)
            return ZET_FALSE;
        // The visited masks differ between words, so the value is widened to all zeros or all ones
        // before it is compared with earlier words.
        uint64_t all = value == 0 ? 0 : ~uint64_t(0);
        if (fixed && all != expected)
            return ZET_FALSE;
        fixed = true;
        expected = all;
    }
    // Also reached when no bit was visited, as with count 0.
    return ZET_TRUE;
}

// The pointer leads into the set's own storage and allows writing even though the set is const.
uint64_t *ZetBitSetWordAt(const ZetBitSet *set, ZetSizeT index) {
    return index < VectorSize(set) ? set->begin + index : nullptr;
}

ZetSizeT ZetBitSetWordCount(const ZetBitSet *set) { return VectorSize(set); }
