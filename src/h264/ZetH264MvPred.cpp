// Motion-vector prediction of P macroblocks from the neighbour caches.
#include "h264/ZetH264MvPred.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// Relies on the numeric order of the kinds: a kind at or above the threshold counts as inter, and
// a kind below it loads as intra, with a reference marker and no vector.
bool H264MvPredIsInter(const ZetH264MbData *record) { return record->kind >= ZET_H264_MB_UNUSABLE_BASE; }

// Middle of three without sorting: the smaller of c and max(a, b), but at least min(a, b). For 5,
// -3, 2 that is max(-3, min(5, 2)) = 2.
int16_t Median(int16_t a, int16_t b, int16_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// One neighbour macroblock's contribution: its reference entries and motion
// entries, copied from its quadrants and blocks.
struct NeighbourSlot {
    // Tested against neighbourByte; when it is clear the neighbour's record is not read.
    uint8_t bit;
    int32_t offsetRows; // 0 left, -1 the row above
    int32_t offsetColumns;
    // Indices into the reference cache, paired position by position with quadrants.
    uint8_t refEntries[2];
    uint8_t quadrants[2];
    uint8_t count; // of reference entries
    // Indices into the vector cache, paired position by position with blocks; entries from mvCount
    // on are padding.
    uint8_t mvEntries[4];
    uint8_t blocks[4];
    uint8_t mvCount;
};

// The vector cache has 6 columns and 5 rows: row 0 is the row above, column 0 the left neighbour,
// and block (x, y) of the macroblock sits at 6 * (y + 1) + x + 1. The reference cache does the
// same for 8x8 quadrants in 4 columns and 3 rows. Blocks are numbered quadrant by quadrant, so the
// left neighbour's right column is 5, 7, 13, 15 and the upper neighbour's bottom row is 10, 11,
// 14, 15.
constexpr NeighbourSlot kSlots[] = {
    {ZET_H264_NEIGHBOUR_LEFT, 0, -1, {4, 8}, {1, 3}, 2, {6, 12, 18, 24}, {5, 7, 13, 15}, 4},
    {ZET_H264_NEIGHBOUR_TOP, -1, 0, {1, 2}, {2, 3}, 2, {1, 2, 3, 4}, {10, 11, 14, 15}, 4},
    {ZET_H264_NEIGHBOUR_TOP_RIGHT, -1, 1, {3, 0}, {2, 0}, 1, {5, 0, 0, 0}, {10, 0, 0, 0}, 1},
    {ZET_H264_NEIGHBOUR_TOP_LEFT, -1, -1, {0, 0}, {3, 0}, 1, {0, 0, 0, 0}, {15, 0, 0, 0}, 1},
};

} // namespace

namespace {

// One slot with its entries known at compile time, so its copies unroll.
// Every entry goes to each of the kCopies cache pairs.
template <NeighbourSlot kSlot, uint32_t kCopies>
[[gnu::always_inline]] inline void LoadSlot(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                            ZetH264MotionVector *const *mvCache, int16_t *const *refCache) {
    // For a missing neighbour only the references are marked. Its vectors keep the zeros of
    // ClearCaches, which therefore has to run first, and its record address is not even formed.
    if ((neighbourByte & kSlot.bit) == 0) {
        for (uint32_t i = 0; i < kSlot.count; ++i)
            for (uint32_t k = 0; k < kCopies; ++k)
                refCache[k][kSlot.refEntries[i]] = ZET_H264_REF_UNAVAILABLE;
        return;
    }
    // Both factors are cast to a signed type because -1 times the unsigned mbsPerRow would wrap to
    // a huge positive offset. With 20 macroblocks per row the top-right slot gives record - 20 +
    // 1.
    const ZetH264MbData *n = record + (ptrdiff_t)kSlot.offsetRows * (ptrdiff_t)mbsPerRow + kSlot.offsetColumns;
    const bool inter = H264MvPredIsInter(n);
    for (uint32_t i = 0; i < kSlot.count; ++i) {
        // An intra neighbour is present but has no vector. It gets its own marker rather than the
        // unavailable one, so PredictAt does not replace an intra C by D, and its zero vector
        // still enters the median.
        const int16_t ref = inter ? (int16_t)n->refIdxL0[kSlot.quadrants[i]] : (int16_t)ZET_H264_REF_INTRA;
        for (uint32_t k = 0; k < kCopies; ++k)
            refCache[k][kSlot.refEntries[i]] = ref;
    }
    if (inter)
        for (uint32_t i = 0; i < kSlot.mvCount; ++i) {
            const ZetH264MotionVector v = n->mv[kSlot.blocks[i]];
            for (uint32_t k = 0; k < kCopies; ++k)
                mvCache[k][kSlot.mvEntries[i]] = v;
        }
}

// Zero vectors and references, the right column (7, 11) unavailable. The
// stores are spelt out: as a memset of an unknown address the compiler takes
// a string store, slow to start for so few bytes.
[[gnu::always_inline]] inline void ClearCaches(ZetH264MotionVector *mvCache, int16_t *refCache) {
    // Pins the sizes the fixed stores below are written for: 30 vectors in 120 bytes and 12
    // references in 24. A change of either cache size has to change the stores too.
    static_assert(sizeof(ZetH264MotionVector) * ZET_H264_MV_CACHE_SIZE == 7 * 16 + 8);
    static_assert(sizeof(int16_t) * ZET_H264_REF_CACHE_SIZE == 16 + 8);
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint8_t *mv = (uint8_t *)mvCache;
    for (uint32_t i = 0; i < 7; ++i)
        _mm_storeu_si128((__m128i *)(mv + 16 * i), zero);
    // The last 8 bytes, entries 28 and 29; another 16-byte store would run past the cache.
    _mm_storel_epi64((__m128i *)(mv + 112), zero);
    // Entries 7 and 11 stand for the quadrants right of the macroblock, which are not decoded yet.
    // Marking them unavailable is what makes PredictAt fall back to D for a block at the right
    // edge.
    const __m128i first = _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, ZET_H264_REF_UNAVAILABLE);
    _mm_storeu_si128((__m128i *)refCache, first);
    // Shifting by 8 bytes moves elements 4 to 7 down, so entries 8 to 11 receive 0, 0, 0 and the
    // unavailable marker.
    _mm_storel_epi64((__m128i *)(refCache + 8), _mm_srli_si128(first, 8));
#else
    memset(mvCache, 0, sizeof(ZetH264MotionVector) * ZET_H264_MV_CACHE_SIZE);
    memset(refCache, 0, sizeof(int16_t) * ZET_H264_REF_CACHE_SIZE);
    refCache[7] = refCache[11] = ZET_H264_REF_UNAVAILABLE;
#endif
}

// Fills kCopies cache pairs in one pass over the neighbours, so a second pair costs stores but no
// further reads of the records. The clear comes first because LoadSlot leaves the vectors of
// missing and intra neighbours untouched.
template <uint32_t kCopies>
[[gnu::always_inline]] inline void LoadNeighbourCopies(const ZetH264MbData *record, uint8_t neighbourByte,
                                                       uint32_t mbsPerRow, ZetH264MotionVector *const *mvCache,
                                                       int16_t *const *refCache) {
    for (uint32_t k = 0; k < kCopies; ++k)
        ClearCaches(mvCache[k], refCache[k]);
    LoadSlot<kSlots[0], kCopies>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    LoadSlot<kSlots[1], kCopies>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    LoadSlot<kSlots[2], kCopies>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    LoadSlot<kSlots[3], kCopies>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    // The slots are spelt out one by one as template arguments, so a fifth table row would
    // otherwise be left out silently.
    static_assert(sizeof kSlots / sizeof kSlots[0] == 4);
}

} // namespace

namespace {

// A slot's first entries alone: the blocks beside luma block 0 and above the
// top-right corner, all a 16x16 prediction reads.
template <NeighbourSlot kSlot>
[[gnu::always_inline]] inline void LoadSlotCorner(const ZetH264MbData *record, uint8_t neighbourByte,
                                                  uint32_t mbsPerRow, ZetH264MotionVector *mvCache,
                                                  int16_t *refCache) {
    // No ClearCaches runs on this path, so the vector is zeroed here for the missing and intra
    // cases.
    mvCache[kSlot.mvEntries[0]] = {0, 0};
    if ((neighbourByte & kSlot.bit) == 0) {
        refCache[kSlot.refEntries[0]] = ZET_H264_REF_UNAVAILABLE;
        return;
    }
    const ZetH264MbData *n = record + (ptrdiff_t)kSlot.offsetRows * (ptrdiff_t)mbsPerRow + kSlot.offsetColumns;
    const bool inter = H264MvPredIsInter(n);
    refCache[kSlot.refEntries[0]] = inter ? (int16_t)n->refIdxL0[kSlot.quadrants[0]] : (int16_t)ZET_H264_REF_INTRA;
    if (inter)
        mvCache[kSlot.mvEntries[0]] = n->mv[kSlot.blocks[0]];
}

} // namespace

// Writes only vector entries 0, 1, 5, 6 and reference entries 0, 1, 3, 4, which are the ones
// SkipIsZero and the 16x16 median read. The rest of both caches keeps its old contents, so
// predicting a smaller partition needs ZetH264LoadNeighbourMotion instead.
void ZetH264LoadSkipNeighbourMotion(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                    ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                    int16_t refCache[ZET_H264_REF_CACHE_SIZE]) {
    LoadSlotCorner<kSlots[0]>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    LoadSlotCorner<kSlots[1]>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    LoadSlotCorner<kSlots[2]>(record, neighbourByte, mbsPerRow, mvCache, refCache);
    LoadSlotCorner<kSlots[3]>(record, neighbourByte, mbsPerRow, mvCache, refCache);
}

// Clears both caches completely before loading, so vectors already filled in for the macroblock's
// own partitions are lost; call it before the first ZetH264MvCacheFill.
void ZetH264LoadNeighbourMotion(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                int16_t refCache[ZET_H264_REF_CACHE_SIZE]) {
    ZetH264MotionVector *const mv[1] = {mvCache};
    int16_t *const ref[1] = {refCache};
    LoadNeighbourCopies<1>(record, neighbourByte, mbsPerRow, mv, ref);
}

// Both pairs end up identical. One can then be filled with the macroblock's own vectors while the
// other still holds the neighbours alone.
void ZetH264LoadNeighbourMotionTwice(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                     ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                     int16_t refCache[ZET_H264_REF_CACHE_SIZE],
                                     ZetH264MotionVector keptMvCache[ZET_H264_MV_CACHE_SIZE],
                                     int16_t keptRefCache[ZET_H264_REF_CACHE_SIZE]) {
    ZetH264MotionVector *const mv[2] = {mvCache, keptMvCache};
    int16_t *const ref[2] = {refCache, keptRefCache};
    LoadNeighbourCopies<2>(record, neighbourByte, mbsPerRow, mv, ref);
}

namespace {

// Where a partition's neighbours A, B and C sit in the caches, and the rule
// that may pick one of them before the median, by shape, first block and
// width class: the positions are fixed, only C's availability is read per call.
struct PredictionPlace {
    uint8_t a, b, c, d; // motion entries; c is d where C comes later or the shape says so
    uint8_t refA, refB, refC, refD;
    // Zero where c already equals d, since there is nothing left to fall back to.
    uint8_t cChecked; // C stands unless its reference is unavailable
    uint8_t rule;     // 0 none, 1 B (upper 16x8), 2 A (lower 16x8, left 8x16), 3 C (right 8x16)
};

// Maps a vector entry to the reference entry of the 8x8 quadrant covering it: rows 0 to 4 become
// 0, 1, 1, 2, 2 and columns 0 to 5 become 0, 1, 1, 2, 2, 3. Entry 15 is row 2, column 3, so it
// gives 4 * 1 + 2 = 6.
constexpr uint32_t H264MvPredRefEntry(uint32_t mvEntry) { return 4 * ((mvEntry / 6 + 1) / 2) + (mvEntry % 6 + 1) / 2; }

constexpr PredictionPlace PlaceOf(uint32_t kindIndex, uint32_t k, uint32_t widthIndex) {
    // Takes the block number apart: bits 0 and 2 form x, bits 1 and 3 form y. Block 6 lies at (2,
    // 1).
    const uint32_t x = (k & 1) + ((k >> 1) & 2), y = ((k >> 1) & 1) + ((k >> 2) & 2);
    const uint32_t w = 1u << widthIndex;
    // A is left of the first block, B above it and D above left, in cache entries. For block 6
    // they are 14, 9 and 8.
    const uint32_t a = 6 * (y + 1) + x, b = 6 * y + x + 1, d = 6 * y + x;
    const bool upper16x8 = kindIndex == 1 && k == 0, lower16x8 = kindIndex == 1 && k == 8;
    // C is above and just right of the partition's last column, capped at the cache's right
    // column. Block 4 with width 8 gives 0 + 2 + 1 + 2 = 5, the top-right macroblock; block 12
    // with width 8 gives 17, whose reference entry 7 is marked unavailable.
    uint32_t c = std::min<uint32_t>(6 * y + x + 1 + w, 6 * y + 5);
    if (upper16x8)
        c = 5;
    // (2, 0) and (2, 2) come later than the partitions that reach them.
    const bool later = c == 9 || c == 21 || lower16x8;
    // Entries 9 and 21 are blocks (2, 0) and (2, 2), whose cached zeros would otherwise pass for a
    // real neighbour: block 3 with width 4 gives 6 + 1 + 1 + 1 = 9. The lower 16x8 partition has
    // its C right of the macroblock, so D is settled here too.
    if (later)
        c = d;
    const uint8_t rule = upper16x8 ? 1 : lower16x8 || (kindIndex == 2 && k == 0) ? 2 : kindIndex == 2 && k == 4 ? 3 : 0;
    return {(uint8_t)a,
            (uint8_t)b,
            (uint8_t)c,
            (uint8_t)d,
            (uint8_t)H264MvPredRefEntry(a),
            (uint8_t)H264MvPredRefEntry(b),
            (uint8_t)H264MvPredRefEntry(c),
            (uint8_t)H264MvPredRefEntry(d),
            (uint8_t)(later ? 0 : 1),
            rule};
}

struct PredictionPlaces {
    // The block index is 4 * quadrant + subBlock, the same numbering as the records' vectors.
    PredictionPlace at[3][16][3]; // shape (other, 16x8, 8x16), first block, width 4 / 8 / 16
};

constexpr PredictionPlaces BuildPredictionPlaces() {
    PredictionPlaces t{};
    for (uint32_t kind = 0; kind < 3; ++kind)
        for (uint32_t k = 0; k < 16; ++k)
            for (uint32_t w = 0; w < 3; ++w)
                t.at[kind][k][w] = PlaceOf(kind, k, w);
    return t;
}

// Evaluated at compile time, so prediction needs no setup call and the table is constant data.
constexpr PredictionPlaces kPredictionPlaces = BuildPredictionPlaces();

} // namespace

namespace {

// Inlined where the shape is a constant, so its place is looked up at compile time.
[[gnu::always_inline]] inline void PredictAt(const ZetH264MotionVector *mvCache, const int16_t *refCache, int32_t kind,
                                             int32_t refIdx, uint32_t quadrant, uint32_t subBlock, uint32_t widthClass,
                                             ZetH264MotionVector *out) {
    // Keeps the table index below 16; quadrant 2 with subBlock 3 reads block 11.
    assert(quadrant < 4 && subBlock < 4);
    // Any other kind uses the shape without a directional rule, and below any width class other
    // than 4 or 8 counts as 16.
    const uint32_t kindIndex = kind == ZET_H264_PARTITION_16X8 ? 1 : kind == ZET_H264_PARTITION_8X16 ? 2 : 0;
    const uint32_t widthIndex = widthClass == ZET_H264_WIDTH_4 ? 0 : widthClass == ZET_H264_WIDTH_8 ? 1 : 2;
    const PredictionPlace &place = kPredictionPlaces.at[kindIndex][4 * quadrant + subBlock][widthIndex];
    const uint32_t a = place.a, b = place.b;
    uint32_t c = place.c;
    const int16_t refA = refCache[place.refA], refB = refCache[place.refB];
    int16_t refC = refCache[place.refC];
    // Vector and reference move to D together; the rules, the match count and the median below all
    // see the replaced C.
    if (place.cChecked && refC == ZET_H264_REF_UNAVAILABLE) {
        c = place.d;
        refC = refCache[place.refD];
    }
    // A directional rule applies only if its neighbour uses the same reference picture index.
    // Otherwise the partition goes on to the median like any other shape.
    switch (place.rule) {
    case 1:
        if (refB == refIdx) {
            *out = mvCache[b];
            return;
        }
        break;
    case 2:
        if (refA == refIdx) {
            *out = mvCache[a];
            return;
        }
        break;
    case 3:
        if (refC == refIdx) {
            *out = mvCache[c];
            return;
        }
        break;
    default: break;
    }
    // Intra and unavailable markers take part in the comparison as they are, so only a neighbour
    // holding refIdx itself counts.
    const int matches = (refA == refIdx) + (refB == refIdx) + (refC == refIdx);
    // Exactly one match supplies the vector directly: for refIdx 0 and references 1, 0, 2 it is
    // B's. With no match, A stands alone if B and C are both missing. Two or three matches, or
    // none with B or C present, go to the median.
    if (matches == 1) {
        *out = mvCache[refA == refIdx ? a : refB == refIdx ? b : c];
    } else if (matches == 0 && refB == ZET_H264_REF_UNAVAILABLE && refC == ZET_H264_REF_UNAVAILABLE &&
               refA != ZET_H264_REF_UNAVAILABLE) {
        *out = mvCache[a];
    } else {
        // The components are taken separately, so the result may be no neighbour's vector: (1, 5),
        // (2, 9), (3, 1) give (2, 5). Missing and intra neighbours enter as zero.
        out->x = Median(mvCache[a].x, mvCache[b].x, mvCache[c].x);
        out->y = Median(mvCache[a].y, mvCache[b].y, mvCache[c].y);
    }
}

// Whether a skipped macroblock's vector is zero whatever the median.
bool SkipIsZero(const ZetH264MotionVector *mvCache, const int16_t *refCache, uint8_t neighbourByte) {
    const auto isZero = [](ZetH264MotionVector v) { return v.x == 0 && v.y == 0; };
    // Entries 4 and 6 are A, both entries 1 are B. The neighbour bits are tested first, and one
    // still neighbour on reference 0 is enough.
    return (neighbourByte & ZET_H264_NEIGHBOUR_LEFT) == 0 || (neighbourByte & ZET_H264_NEIGHBOUR_TOP) == 0 ||
           (refCache[4] == 0 && isZero(mvCache[6])) || (refCache[1] == 0 && isZero(mvCache[1]));
}

} // namespace

// The result is only returned. The caller has to store the final vector and reference of each
// partition in the caches before predicting the next, because later partitions read them as A, B,
// C or D.
void ZetH264PredictMotionVector(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                const int16_t refCache[ZET_H264_REF_CACHE_SIZE], int32_t kind, int32_t refIdx,
                                uint32_t quadrant, uint32_t subBlock, uint32_t widthClass, ZetH264MotionVector *out) {
    PredictAt(mvCache, refCache, kind, refIdx, quadrant, subBlock, widthClass, out);
}

// Shape other, block 0 and width 16 select the entries that ZetH264LoadSkipNeighbourMotion
// provides, so either loader is enough here.
void ZetH264PredictMotionVectorMedian(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                      const int16_t refCache[ZET_H264_REF_CACHE_SIZE], int32_t refIdx,
                                      ZetH264MotionVector *out) {
    PredictAt(mvCache, refCache, ZET_H264_PARTITION_OTHER, refIdx, 0, 0, ZET_H264_WIDTH_16, out);
}

// Skipped macroblocks use reference index 0, hence the fixed 0 in the median call.
void ZetH264PredictSkipMotionVector(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                    const int16_t refCache[ZET_H264_REF_CACHE_SIZE], uint8_t neighbourByte,
                                    ZetH264MotionVector *out) {
    if (SkipIsZero(mvCache, refCache, neighbourByte)) {
        *out = {0, 0};
        return;
    }
    ZetH264PredictMotionVectorMedian(mvCache, refCache, 0, out);
}

// Gives both vectors for reference index 0 from one prediction. The median is always computed,
// since it is wanted even when the skip vector is forced to zero.
void ZetH264PredictSkipAndMedianMotionVector(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                             const int16_t refCache[ZET_H264_REF_CACHE_SIZE], uint8_t neighbourByte,
                                             ZetH264MotionVector *skip, ZetH264MotionVector *median) {
    PredictAt(mvCache, refCache, ZET_H264_PARTITION_OTHER, 0, 0, 0, ZET_H264_WIDTH_16, median);
    *skip = SkipIsZero(mvCache, refCache, neighbourByte) ? ZetH264MotionVector{0, 0} : *median;
}

// Position and size are in 4x4 blocks, so an 8x16 partition is width 2 and height 4. Only vectors
// are written; the reference cache stays the caller's task.
void ZetH264MvCacheFill(ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE], uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height, ZetH264MotionVector mv) {
    // A row of a partition is contiguous in the cache: whole rows of 2 or 4 by 8-byte stores.
    uint32_t word;
    memcpy(&word, &mv, sizeof word);
    // Both halves hold the same vector, so the stored pair does not depend on byte order.
    const uint64_t pair = (uint64_t)word << 32 | word;
    for (uint32_t j = y; j < y + height; ++j) {
        ZetH264MotionVector *row = &mvCache[ZetH264MvCacheEntry(x, j)];
        if (width == 4) {
            memcpy(row, &pair, sizeof pair);
            memcpy(row + 2, &pair, sizeof pair);
        } else if (width == 2) {
            memcpy(row, &pair, sizeof pair);
        } else {
            for (uint32_t i = 0; i < width; ++i)
                row[i] = mv;
        }
    }
}

namespace {

// The increments one neighbour adds: side 0 is A (the left), 1 is B (the top).
template <uint32_t kSide>
[[gnu::always_inline]] inline void NeighbourIncrements(const ZetH264MbData *n, ZetH264CabacIncrements &inc) {
    // The coded block pattern's chroma contexts are A + 2 * B, so the top neighbour counts double
    // there; the other sums weigh both sides equally.
    constexpr uint32_t weight = kSide == 0 ? 1 : 2;
    // A missing neighbour leaves its terms at the zeros set by the caller, except for the base
    // mode flag, where it counts like a neighbour without the flag.
    if (n == nullptr) {
        inc.baseMode = (uint8_t)(inc.baseMode + 1);
        return;
    }
    const bool pcm = n->kind == ZET_H264_MB_I_PCM, skip = n->kind == ZET_H264_MB_P_SKIP;
    const uint32_t chroma = n->codedBlockPattern >> 4;
    inc.mbSkip = (uint8_t)(inc.mbSkip + (skip ? 0 : 1));
    inc.mbTypeI = (uint8_t)(inc.mbTypeI + (n->kind > ZET_H264_MB_INTRA_8X8 ? 1 : 0));
    inc.chromaPred = (uint8_t)(inc.chromaPred + (n->intraChromaPredMode != 0 && !pcm ? 1 : 0));
    inc.baseMode = (uint8_t)(inc.baseMode + (n->baseModeFlag ? 0 : 1));
    inc.transform8x8 = (uint8_t)(inc.transform8x8 + (n->transformSize8x8Flag ? 1 : 0));
    // With chroma value 2 on the left and 1 above, the first sum is 1 + 2 = 3 and the second is 1
    // + 0 = 1. PCM counts as fully coded and a skipped macroblock as uncoded, whatever pattern
    // their records hold.
    inc.cbpChroma[0] = (uint8_t)(inc.cbpChroma[0] + weight * (pcm || (!skip && chroma != 0) ? 1 : 0));
    inc.cbpChroma[1] = (uint8_t)(inc.cbpChroma[1] + weight * (pcm || (!skip && chroma == 2) ? 1 : 0));
    // Uncoded 8x8 blocks: A's right column (1, 3), B's bottom row (2, 3).
    uint8_t *terms = kSide == 0 ? inc.cbpLumaA : inc.cbpLumaB;
    for (uint32_t i = 0; i < 2; ++i) {
        // For a left neighbour with luma pattern 5, bits 1 and 3 are clear and both terms are 1.
        // The same pattern above has bit 2 set and bit 3 clear, giving 0 and 1.
        const uint32_t block = kSide == 0 ? 1 + 2 * i : 2 + i;
        terms[i] = (uint8_t)(!pcm && (skip || (n->codedBlockPattern >> block & 1) == 0) ? 1 : 0);
    }
    uint8_t *dc = kSide == 0 ? inc.cbfDcA : inc.cbfDcB;
    for (uint32_t k = 0; k < 3; ++k)
        dc[k] = pcm ? 1 : n->codedBlockFlags[ZET_H264_CBF_LUMA_DC + k];
    uint8_t(*chromaFlags)[2] = kSide == 0 ? inc.cbfChromaA : inc.cbfChromaB;
    for (uint32_t component = 0; component < 2; ++component)
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t block = kSide == 0 ? 1 + 2 * i : 2 + i;
            // Chroma flags follow the 16 luma flags, four per component: the second component's
            // block 3 is 16 + 4 + 3 = 23.
            chromaFlags[component][i] = pcm ? 1 : n->codedBlockFlags[16 + 4 * component + block];
        }
    // Overwrites the luma flags that ZetH264LoadNeighbourCabacContexts copied from the record, so
    // this has to run after that copy.
    if (pcm) {
        uint8_t *luma = kSide == 0 ? inc.cbfLumaA : inc.cbfLumaB;
        memset(luma, 1, 4);
    }
}

} // namespace

void ZetH264LoadNeighbourMotionCabac(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                     ZetH264SliceCtx *context) {
    // The motion caches come first, because the context loader copies refCache as its starting
    // point.
    ZetH264LoadNeighbourMotion(record, neighbourByte, mbsPerRow, context->mvCache, context->refCache);
    ZetH264LoadNeighbourCabacContexts(record, neighbourByte, mbsPerRow, context);
}

// Gives the same value as mbSkip in the slice context's increments, from 0 to 2, but reads only
// the two neighbours' kinds and needs no cache loaded.
uint32_t ZetH264CabacSkipIncrement(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow) {
    uint32_t increment = 0;
    if (neighbourByte & ZET_H264_NEIGHBOUR_LEFT)
        increment += (record - 1)->kind != ZET_H264_MB_P_SKIP ? 1 : 0;
    if (neighbourByte & ZET_H264_NEIGHBOUR_TOP)
        increment += (record - (ptrdiff_t)mbsPerRow)->kind != ZET_H264_MB_P_SKIP ? 1 : 0;
    return increment;
}

void ZetH264LoadNeighbourCabacContexts(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                       ZetH264SliceCtx *context) {
    memset(context->mvdCache, 0, sizeof context->mvdCache);
    // Contexts get their own copy of the references: entries are set to 0 in it below, while
    // motion prediction must still see the real indices in refCache.
    memcpy(context->refCtxCache, context->refCache, sizeof context->refCtxCache);
    ZetH264CabacIncrements &inc = context->cabacIncrements;
    // The increments accumulate, so values left from the previous macroblock would add up without
    // this reset.
    inc = {};
    const bool hasLeft = (neighbourByte & ZET_H264_NEIGHBOUR_LEFT) != 0;
    const bool hasTop = (neighbourByte & ZET_H264_NEIGHBOUR_TOP) != 0;
    const ZetH264MbData *a = hasLeft ? record - 1 : nullptr;
    const ZetH264MbData *b = hasTop ? record - (ptrdiff_t)mbsPerRow : nullptr;
    // A partition of a base-mode or motion-predicted neighbour counts 0 for ref_idx.
    const auto referenceContext = [&](uint32_t entry, const ZetH264MbData *n, uint32_t quadrant, bool testBase) {
        if (n != nullptr && H264MvPredIsInter(n) &&
            ((testBase && n->baseModeFlag) || n->motionPredictionFlagL0[quadrant]))
            context->refCtxCache[entry] = 0;
    };
    static constexpr uint8_t kLeftBlocks[4] = {5, 7, 13, 15}, kTopBlocks[4] = {10, 11, 14, 15};
    if (a != nullptr) {
        for (uint32_t i = 0; i < 4; ++i) {
            // Left differences go to column 0, entries 6, 12, 18 and 24, the same places as the
            // vectors in mvCache.
            context->mvdCache[6 * (i + 1)] = a->mvd[kLeftBlocks[i]];
            inc.cbfLumaA[i] = a->codedBlockFlags[kLeftBlocks[i]];
        }
        referenceContext(4, a, 1, true);
        referenceContext(8, a, 3, true);
    }
    if (b != nullptr) {
        for (uint32_t i = 0; i < 4; ++i) {
            context->mvdCache[1 + i] = b->mvd[kTopBlocks[i]];
            inc.cbfLumaB[i] = b->codedBlockFlags[kTopBlocks[i]];
        }
        referenceContext(1, b, 2, true);
        referenceContext(2, b, 3, true);
    }
    // The corner neighbours are tested for the motion prediction flag alone, not for base mode.
    if (neighbourByte & ZET_H264_NEIGHBOUR_TOP_RIGHT)
        referenceContext(3, record - (ptrdiff_t)mbsPerRow + 1, 2, false);
    if (neighbourByte & ZET_H264_NEIGHBOUR_TOP_LEFT)
        referenceContext(0, record - (ptrdiff_t)mbsPerRow - 1, 3, false);

    // Runs after the flag copies above, so that a PCM neighbour's ones replace the copied luma
    // flags.
    NeighbourIncrements<0>(a, inc);
    NeighbourIncrements<1>(b, inc);
    // The second chroma bin uses the four contexts after those of the first, so its sum of 0 to 3
    // becomes 4 to 7.
    inc.cbpChroma[1] = (uint8_t)(inc.cbpChroma[1] + 4);
}
