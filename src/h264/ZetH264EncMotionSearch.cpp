// Motion search of one band: costs, start vectors, the integer searches, the
// sub-sample refinements and the prediction of a decided macroblock. Reads go
// through ReadVector, which limits a vector as the core's motion compensation
// does, so they stay inside the 32-sample border for any vector.
#include "h264/ZetH264EncMotionSearch.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264EncBandCtx.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncSlice.h"
#include "h264/ZetH264MotionComp.h"

namespace {

constexpr uint16_t kSkipThreshold[52] = {1,   1,   1,   1,   1,   2,   3,   3,   5,    7,    9,    12,   16,
                                         16,  19,  23,  28,  35,  43,  52,  63,  76,   86,   97,   107,  110,
                                         116, 125, 134, 147, 167, 189, 215, 265, 310,  362,  424,  496,  563,
                                         639, 725, 756, 901, 1079, 1299, 1573, 1914, 2341, 2876, 5356, 6866, 8800};

constexpr int32_t kShapeSize[ZET_H264_ME_SHAPES][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// The se(v) lengths of the differences -4096 .. 4095 (quarter samples): a
// search's vectors differ from their predictor by less almost always.
constexpr int32_t kBitsHalfRange = 4096;
struct VectorBitsTable {
    uint8_t at[2 * kBitsHalfRange];
};
constexpr VectorBitsTable BuildVectorBitsTable() {
    VectorBitsTable t{};
    for (int32_t d = -kBitsHalfRange; d < kBitsHalfRange; ++d) {
        uint32_t m = (d > 0 ? 2u * (uint32_t)d - 1u : 2u * (uint32_t)-d) + 1u, log = 0;
        while (m >>= 1)
            ++log;
        t.at[d + kBitsHalfRange] = (uint8_t)(2 * log + 1);
    }
    return t;
}
constexpr VectorBitsTable kVectorBitsTable = BuildVectorBitsTable();

inline uint32_t H264EncMotionSearchBits(int32_t d) {
    return (uint32_t)(d + kBitsHalfRange) < 2u * kBitsHalfRange ? kVectorBitsTable.at[d + kBitsHalfRange]
                                                                 : ZetH264MeVectorBits(d);
}

inline uint32_t VectorBits(ZetH264MotionVector v, ZetH264MotionVector p) {
    return H264EncMotionSearchBits(v.x - p.x) + H264EncMotionSearchBits(v.y - p.y);
}

inline ZetH264MotionVector Mv(int32_t x, int32_t y) { return {(int16_t)x, (int16_t)y}; }
inline bool H264EncMotionSearchSame(ZetH264MotionVector a, ZetH264MotionVector b) { return a.x == b.x && a.y == b.y; }

// The two samples a quarter position averages, by (x & 3) + 4 (y & 3): plane
// (0 integer, 1 horizontal, 2 vertical, 3 centre half samples) and offset.
struct Tap {
    uint8_t plane;
    int8_t dx, dy;
};
constexpr Tap kQuarter[16][2] = {
    {{0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}, {1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}},
    {{0, 0, 0}, {2, 0, 0}}, {{1, 0, 0}, {2, 0, 0}}, {{1, 0, 0}, {3, 0, 0}}, {{1, 0, 0}, {2, 1, 0}},
    {{2, 0, 0}, {2, 0, 0}}, {{2, 0, 0}, {3, 0, 0}}, {{3, 0, 0}, {3, 0, 0}}, {{3, 0, 0}, {2, 1, 0}},
    {{0, 0, 1}, {2, 0, 0}}, {{2, 0, 0}, {1, 0, 1}}, {{3, 0, 0}, {1, 0, 1}}, {{2, 1, 0}, {1, 0, 1}},
};

inline uint32_t HalfPlane(ZetH264MotionVector v) { return (uint32_t)(((v.x >> 1) & 1) | (v.y & 2)); }

// The vector a read uses: limited like the core's motion compensation, by the
// macroblock's clamp range less the partition's offset.
inline ZetH264MotionVector ReadVector(const ZetH264MeContext *c, ZetH264MotionVector v) {
    const int32_t ox = 4 * c->blockX, oy = 4 * c->blockY;
    return Mv(std::clamp<int32_t>(v.x, c->rangeX.min - ox, c->rangeX.max - ox),
              std::clamp<int32_t>(v.y, c->rangeY.min - oy, c->rangeY.max - oy));
}

// Builds the half-sample tiles a w x h read at vector r (as ReadVector gives
// it) takes, where the reference builds them on first read. Whole-sample
// vectors read only the integer plane; the quarter taps reach one sample on.
inline void EnsureHalf(ZetH264MeContext *c, ZetH264MotionVector r, int32_t w, int32_t h) {
    if (((r.x | r.y) & 3) == 0 || c->lazyHalf == nullptr)
        return;
    const int32_t x = 16 * (int32_t)c->mbX + c->blockX + (r.x >> 2), y = 16 * (int32_t)c->mbY + c->blockY + (r.y >> 2);
    const int32_t *ready = c->halfReady;
    if (c->halfReadyPicture == c->lazyHalf && x >= ready[0] && y >= ready[1] && x + w + 1 <= ready[2] &&
        y + h + 1 <= ready[3])
        return;
    ZetH264EncEnsureHalfTiles(c->lazyHalf, x, y, x + w + 1, y + h + 1, c->halfReady);
    c->halfReadyPicture = c->lazyHalf;
}

// The whole-sample points (x, y) inside the clamp range: 4 x in [min, max] for each axis.
struct WholeRange {
    int32_t minX, maxX, minY, maxY;
    explicit WholeRange(const ZetH264MeContext *c)
        : minX((c->rangeX.min + 3) >> 2), maxX(c->rangeX.max >> 2), minY((c->rangeY.min + 3) >> 2),
          maxY(c->rangeY.max >> 2) {}
    bool Holds(int32_t x, int32_t y) const { return x >= minX && x <= maxX && y >= minY && y <= maxY; }
};

// Invalidates the recorded neighbourhood: a wrapped stamp starts again at 1
// with none recorded.
void NextQuadrantStamp(ZetH264MeContext *c) {
    if (++c->quadrantStamp == 0) {
        c->neighbourhood.firstStamp = c->neighbourhood.crossStamp = 0;
        c->quadrantStamp = 1;
    }
}

// Luma of planes (already at the block) displaced by v into dst, or a pointer
// straight into a plane for half-sample vectors.
const uint8_t *Fetch(const uint8_t *const planes[4], int32_t pitch, ZetH264MotionVector v, uint8_t *dst,
                     int32_t dstPitch, int32_t width, int32_t height, int32_t *outPitch) {
    const ptrdiff_t at = (ptrdiff_t)(v.y >> 2) * pitch + (v.x >> 2);
    if (((v.x | v.y) & 1) == 0) {
        *outPitch = pitch;
        return planes[HalfPlane(v)] + at;
    }
    const Tap *t = kQuarter[(v.x & 3) + 4 * (v.y & 3)];
    const uint8_t *a = planes[t[0].plane] + at + t[0].dy * pitch + t[0].dx;
    const uint8_t *b = planes[t[1].plane] + at + t[1].dy * pitch + t[1].dx;
    gZetH264EncAverageKernel(a, b, pitch, dst, dstPitch, width, height);
    *outPitch = dstPitch;
    return dst;
}

// One search of one partition: its kernels, planes and read limits are
// fetched once, not per candidate.
struct Search {
    ZetH264MeContext *c;
    uint32_t shape;
    ZetH264MeSadKernel sad;
    ZetH264EncSadX4Kernel sadX4;
    ZetH264EncSadAverageX4Kernel sadAverageX4;
    ZetH264EncCheapestKernel cheapest; // null for the inline loop
    ZetH264EncSadCheapestKernel scored;
    ZetH264EncSadAverageCheapestKernel scoredAverage;
    const uint8_t *source;
    int32_t sourcePitch;
    const uint8_t *plane; // the integer plane
    int32_t pitch;
    // The read clamp in whole samples. The clamp range and the partition
    // offsets are whole samples, so a whole-sample vector stays one after
    // ReadVector and reads the integer plane at a computed address.
    int32_t readMinX, readMaxX, readMinY, readMaxY;
    bool wholeReads;
    // A 16x16 search at the macroblock's origin records the partition sums
    // of its diamond's points around the start (record); an 8x8, 16x8 or
    // 8x16 one on the same plane and source takes row `reuse` of them (-1:
    // off). Only with the table's own kernels, whose sums they are.
    bool record = false;
    int32_t reuse = -1;
    uint32_t stamp = 0;
    // Recorded points lie from the clamp range's minimum up to these (quarter
    // samples): no quadrant's read limits them.
    int32_t recordMaxX = 0, recordMaxY = 0;

    Search(ZetH264MeContext *context, uint32_t s)
        : c(context), shape(s), sad(context->sad[s]), sadX4(context->sadX4[s]),
          sadAverageX4(context->sadAverageX4[s]),
          cheapest(context->cheapest == kZetH264EncSadX4Portable.cheapest ? nullptr : context->cheapest),
          scored(context->sadCheapest[s]), scoredAverage(context->sadAverageCheapest[s]),
          source(context->source),
          sourcePitch(context->sourcePitch), plane(context->planes[0]), pitch(context->refPitch) {
        const int32_t ox = 4 * c->blockX, oy = 4 * c->blockY;
        const int32_t limits[4] = {c->rangeX.min - ox, c->rangeX.max - ox, c->rangeY.min - oy, c->rangeY.max - oy};
        wholeReads = ((limits[0] | limits[1] | limits[2] | limits[3]) & 3) == 0;
        readMinX = limits[0] >> 2;
        readMaxX = limits[1] >> 2;
        readMinY = limits[2] >> 2;
        readMaxY = limits[3] >> 2;
    }

    // Sets record or reuse for a diamond search (see record).
    void TakeNeighbourhood() {
        if (!wholeReads || c->sadQuadrants == nullptr || scored != gZetH264EncSadX4.scored[shape])
            return;
        const ptrdiff_t offset = (ptrdiff_t)c->blockY * pitch + c->blockX;
        if (shape == ZET_H264_ME_16X16 && offset == 0 && source == c->sourceMb) {
            record = true;
            recordMaxX = c->rangeX.max - 32;
            recordMaxY = c->rangeY.max - 32;
            if (c->quadrantPlane != plane) {
                c->quadrantPlane = plane;
                NextQuadrantStamp(c);
            }
        } else if ((shape == ZET_H264_ME_8X8 || shape == ZET_H264_ME_16X8 || shape == ZET_H264_ME_8X16) &&
                   c->quadrantPlane == plane - offset &&
                   source == c->sourceMb + (ptrdiff_t)c->blockY * sourcePitch + c->blockX) {
            const int32_t right = c->blockX >= 8 ? 1 : 0, lower = c->blockY >= 8 ? 1 : 0;
            reuse = shape == ZET_H264_ME_8X8 ? 2 * lower + right : shape == ZET_H264_ME_16X8 ? 4 + lower : 6 + right;
        }
        stamp = c->quadrantStamp;
    }

    uint32_t Sad(ZetH264MotionVector v) const {
        int32_t fetchedPitch = 0;
        const ZetH264MotionVector r = ReadVector(c, v);
        EnsureHalf(c, r, kShapeSize[shape][0], kShapeSize[shape][1]);
        const uint8_t *ref =
            Fetch(c->planes, pitch, r, c->scratch, 16, kShapeSize[shape][0], kShapeSize[shape][1], &fetchedPitch);
        return sad(source, sourcePitch, ref, fetchedPitch);
    }

    // The integer-plane block of a whole-sample vector (quarter units), as ReadVector limits it.
    const uint8_t *Whole(ZetH264MotionVector v) const {
        return plane + (ptrdiff_t)std::clamp<int32_t>(v.y >> 2, readMinY, readMaxY) * pitch +
               std::clamp<int32_t>(v.x >> 2, readMinX, readMaxX);
    }

    // The index of the first strictly cheapest of n blocks of the integer
    // plane scored at vectors v, against *bestCost; -1 when none is cheaper.
    // Eight a call: a later group must be strictly cheaper, as in one loop.
    // The predictor is (px, py): a caller may score offsets from a centre
    // against the predictor less the centre.
    int32_t Choose(const uint8_t *const *refs, const ZetH264MotionVector *v, uint32_t n, int32_t px, int32_t py,
                   uint32_t lambda, uint32_t *bestCost) const {
        int32_t last = -1;
        for (uint32_t i = 0; i < n; i += 8) {
            const int32_t k = scored(source, sourcePitch, refs + i, std::min<uint32_t>(n - i, 8), pitch, v + i, px,
                                     py, lambda, bestCost);
            if (k >= 0)
                last = (int32_t)i + k;
        }
        return last;
    }
    // Whether every point within r (quarter samples) of centre may be recorded.
    bool Recordable(ZetH264MotionVector centre, int32_t r) const {
        return centre.x - r >= c->rangeX.min && centre.x + r <= recordMaxX && centre.y - r >= c->rangeY.min &&
               centre.y + r <= recordMaxY;
    }
    // Choose for n (up to 8) 16x16 blocks, their partition sums into parts.
    int32_t ChooseRecording(const uint8_t *const *refs, const ZetH264MotionVector *v, uint32_t n, int32_t px,
                            int32_t py, uint32_t lambda, uint32_t *bestCost, uint16_t (*parts)[8]) const {
        return c->sadQuadrants(source, sourcePitch, refs, n, pitch, v, px, py, lambda, bestCost, parts);
    }
    // The choice among n (up to 8) points whose partition sums were
    // recorded, as the scored kernel makes it.
    int32_t ChooseRecorded(const uint16_t (*parts)[8], const ZetH264MotionVector *v, uint32_t n, int32_t px,
                           int32_t py, uint32_t lambda, uint32_t *bestCost) const {
        uint32_t sads[8];
        for (uint32_t j = 0; j < n; ++j)
            sads[j] = parts[j][reuse];
        const ZetH264EncCheapestKernel choose = cheapest != nullptr ? cheapest : kZetH264EncSadX4Portable.cheapest;
        return choose(v, sads, n, px, py, lambda, bestCost);
    }
    // Keeps the cheapest of n blocks of the integer plane at vectors v as Keep does.
    int32_t KeepBlocks(const uint8_t *const *refs, const ZetH264MotionVector *v, uint32_t n, ZetH264MotionVector p,
                       uint32_t lambda, ZetH264MotionVector *best, uint32_t *bestCost) const {
        const int32_t last = Choose(refs, v, n, p.x, p.y, lambda, bestCost);
        if (last >= 0)
            *best = v[last];
        return last;
    }
    // Keeps the cheapest of n whole-sample vectors as Keep does.
    int32_t KeepWhole(const ZetH264MotionVector *v, uint32_t n, ZetH264MotionVector p, uint32_t lambda,
                      ZetH264MotionVector *best, uint32_t *bestCost) const {
        if (!wholeReads) {
            uint32_t sads[16];
            Sads(v, n, sads);
            return Keep(v, sads, n, p, lambda, best, bestCost);
        }
        const uint8_t *refs[16];
        for (uint32_t i = 0; i < n; ++i)
            refs[i] = Whole(v[i]);
        return KeepBlocks(refs, v, n, p, lambda, best, bestCost);
    }

    // The SADs of n whole-sample vectors in their order, four at a time.
    void WholeSads(const ZetH264MotionVector *v, uint32_t n, uint32_t *out) const {
        if (!wholeReads) {
            Sads(v, n, out);
            return;
        }
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const uint8_t *const refs[4] = {Whole(v[i]), Whole(v[i + 1]), Whole(v[i + 2]), Whole(v[i + 3])};
            sadX4(source, sourcePitch, refs, pitch, out + i);
        }
        for (; i < n; ++i)
            out[i] = sad(source, sourcePitch, Whole(v[i]), pitch);
    }

    // The SADs of n vectors in their order; four at a time where all four
    // read a plane directly (whole and half samples) or all four are quarter
    // samples (each the average of two planes), else one by one.
    void Sads(const ZetH264MotionVector *v, uint32_t n, uint32_t *out) const {
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const uint8_t *refs[4];
            ptrdiff_t at[4];
            uint32_t direct = 0;
            ZetH264MotionVector r[4];
            for (uint32_t k = 0; k < 4; ++k) {
                r[k] = ReadVector(c, v[i + k]);
                EnsureHalf(c, r[k], kShapeSize[shape][0], kShapeSize[shape][1]);
                at[k] = (ptrdiff_t)(r[k].y >> 2) * pitch + (r[k].x >> 2);
                if (((r[k].x | r[k].y) & 1) == 0) {
                    refs[k] = c->planes[HalfPlane(r[k])] + at[k];
                    ++direct;
                }
            }
            if (direct == 4) {
                sadX4(source, sourcePitch, refs, pitch, out + i);
                continue;
            }
            if (direct == 0) {
                const uint8_t *second[4];
                for (uint32_t k = 0; k < 4; ++k) {
                    const Tap *t = kQuarter[(r[k].x & 3) + 4 * (r[k].y & 3)];
                    refs[k] = c->planes[t[0].plane] + at[k] + t[0].dy * pitch + t[0].dx;
                    second[k] = c->planes[t[1].plane] + at[k] + t[1].dy * pitch + t[1].dx;
                }
                sadAverageX4(source, sourcePitch, refs, second, pitch, out + i);
                continue;
            }
            for (uint32_t k = 0; k < 4; ++k)
                out[i + k] = Sad(v[i + k]);
        }
        for (; i < n; ++i)
            out[i] = Sad(v[i]);
    }

    // Keeps the first strictly cheapest of n vectors against *bestCost; its
    // index, or -1. The kernel takes eight at a time: a later group must be
    // strictly cheaper, as in the one-by-one loop.
    __attribute__((always_inline)) int32_t Keep(const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n,
                                                ZetH264MotionVector p, uint32_t lambda, ZetH264MotionVector *best,
                                                uint32_t *bestCost) const {
        int32_t last = -1;
        if (cheapest != nullptr && n > 1) {
            last = cheapest(v, sads, std::min<uint32_t>(n, 8), p.x, p.y, lambda, bestCost);
            for (uint32_t i = 8; i < n; i += 8) {
                const int32_t k = cheapest(v + i, sads + i, std::min<uint32_t>(n - i, 8), p.x, p.y, lambda, bestCost);
                if (k >= 0)
                    last = (int32_t)i + k;
            }
            if (last >= 0)
                *best = v[last];
            return last;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t cost = sads[i] + lambda * VectorBits(v[i], p);
            if (cost < *bestCost) {
                *bestCost = cost;
                *best = v[i];
                last = (int32_t)i;
            }
        }
        return last;
    }
    // Keeps the cheapest of n vectors as Keep does; in one kernel call per
    // eight where all read a plane directly or all are quarter samples.
    int32_t Best(const ZetH264MotionVector *v, uint32_t n, ZetH264MotionVector p, uint32_t lambda,
                 ZetH264MotionVector *best, uint32_t *bestCost) const {
        const uint8_t *first[16], *second[16];
        uint32_t direct = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const ZetH264MotionVector r = ReadVector(c, v[k]);
            EnsureHalf(c, r, kShapeSize[shape][0], kShapeSize[shape][1]);
            const ptrdiff_t at = (ptrdiff_t)(r.y >> 2) * pitch + (r.x >> 2);
            if (((r.x | r.y) & 1) == 0) {
                first[k] = c->planes[HalfPlane(r)] + at;
                ++direct;
            } else {
                const Tap *t = kQuarter[(r.x & 3) + 4 * (r.y & 3)];
                first[k] = c->planes[t[0].plane] + at + t[0].dy * pitch + t[0].dx;
                second[k] = c->planes[t[1].plane] + at + t[1].dy * pitch + t[1].dx;
            }
        }
        if (direct == n)
            return KeepBlocks(first, v, n, p, lambda, best, bestCost);
        if (direct == 0) {
            int32_t last = -1;
            for (uint32_t i = 0; i < n; i += 8) {
                const int32_t k = scoredAverage(source, sourcePitch, first + i, second + i,
                                                std::min<uint32_t>(n - i, 8), pitch, v + i, p.x, p.y, lambda, bestCost);
                if (k >= 0)
                    last = (int32_t)i + k;
            }
            if (last >= 0)
                *best = v[last];
            return last;
        }
        uint32_t sads[16];
        Sads(v, n, sads);
        return Keep(v, sads, n, p, lambda, best, bestCost);
    }
};

struct DiamondPoint {
    int8_t dx, dy;
    uint8_t bit, mask;
};
constexpr DiamondPoint kDiamond[8] = {{0, -2, 1, 0x1f},   {-1, -1, 2, 0x0b},  {1, -1, 4, 0x15},  {-2, 0, 8, 0xab},
                                      {2, 0, 16, 0xd5},   {-1, 1, 32, 0xa8},  {1, 1, 64, 0xd0}, {0, 2, 128, 0xf8}};

// The points an iteration tests after a move onto point `from` (8: the first
// iteration, all of them), in the diamond's order, with their offsets in
// quarter samples: the masks read once at compile time instead of per point.
struct DiamondStep {
    uint32_t count;
    uint8_t point[8];
    ZetH264MotionVector delta[8];
};
constexpr DiamondStep DiamondStepFrom(uint32_t from) {
    DiamondStep step{};
    for (uint32_t j = 0; j < 8; ++j)
        if (from == 8 || (kDiamond[from].bit & kDiamond[j].mask) != 0) {
            step.point[step.count] = (uint8_t)j;
            step.delta[step.count++] = {(int16_t)(4 * kDiamond[j].dx), (int16_t)(4 * kDiamond[j].dy)};
        }
    return step;
}
constexpr DiamondStep kDiamondSteps[9] = {DiamondStepFrom(0), DiamondStepFrom(1), DiamondStepFrom(2),
                                          DiamondStepFrom(3), DiamondStepFrom(4), DiamondStepFrom(5),
                                          DiamondStepFrom(6), DiamondStepFrom(7), DiamondStepFrom(8)};

// Tests each offset of `points` around centre (quarter samples); keeps a strictly cheaper one.
// Returns the index of the last improving point, or -1.
int32_t TryPoints(const Search &search, ZetH264MotionVector centre, const int8_t (*points)[2], uint32_t count,
                  int32_t step, ZetH264MotionVector p, uint32_t lambda, ZetH264MotionVector *best,
                  uint32_t *bestCost) {
    ZetH264MotionVector v[9];
    for (uint32_t i = 0; i < count; ++i)
        v[i] = Mv(centre.x + step * points[i][0], centre.y + step * points[i][1]);
    return search.Best(v, count, p, lambda, best, bestCost);
}

// One level of the pattern refinement with the given step.
void PatternLevel(const Search &search, ZetH264MotionVector centre, int32_t step, ZetH264MotionVector p,
                  uint32_t lambda, ZetH264MotionVector *best, uint32_t *bestCost) {
    static constexpr int8_t kCross[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    // Follow-up pairs by the last improving cross point.
    static constexpr int8_t kFollow[4][2][2] = {
        {{-1, 1}, {-1, -1}}, {{1, 1}, {1, -1}}, {{-1, -1}, {1, -1}}, {{-1, 1}, {1, 1}}};
    const int32_t last = TryPoints(search, centre, kCross, 4, step, p, lambda, best, bestCost);
    if (last >= 0)
        TryPoints(search, centre, kFollow[last], 2, step, p, lambda, best, bestCost);
}

void GridLevel(const Search &search, ZetH264MotionVector centre, int32_t step, ZetH264MotionVector p, uint32_t lambda,
               ZetH264MotionVector *best, uint32_t *bestCost) {
    static constexpr int8_t kGrid[9][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0},
                                           {0, 1},   {1, -1}, {1, 0},  {1, 1}};
    TryPoints(search, centre, kGrid, 9, step, p, lambda, best, bestCost);
}

using RefineLevel = void (*)(const Search &, ZetH264MotionVector, int32_t, ZetH264MotionVector, uint32_t,
                             ZetH264MotionVector *, uint32_t *);

// A half-sample level around the integer winner, then a quarter-sample level
// around the best so far; one Search serves both.
uint32_t Refine(ZetH264MeContext *c, ZetH264MotionVector v, ZetH264MotionVector *out, uint32_t bound,
                ZetH264MotionVector p, uint32_t shape, uint32_t lambda, RefineLevel level) {
    *out = v;
    uint32_t best = bound;
    if (!c->halfSample && !c->quarterSample)
        return best;
    const Search search(c, shape);
    if (c->halfSample)
        level(search, v, 2, p, lambda, out, &best);
    if (c->quarterSample)
        level(search, *out, 1, p, lambda, out, &best);
    return best;
}

// The zero vector when there is no first best yet (it sets best whatever its
// cost), then the rounded predictor and the candidate list; their SADs are
// taken together.
uint32_t TryStarts(ZetH264MeContext *c, ZetH264MotionVector p, ZetH264MotionVector *start, uint32_t best,
                   uint32_t shape, uint32_t lambda, bool tryNegative, bool zero) {
    ZetH264MotionVector v[2 + ZET_H264_ME_MAX_CANDIDATES];
    uint32_t n = 0;
    if (zero)
        v[n++] = Mv(0, 0);
    const bool far = tryNegative ? ((uint16_t)p.x > 3 || (uint16_t)p.y > 3) : (std::abs(p.x) > 3 || std::abs(p.y) > 3);
    const uint32_t rounded = n;
    if (far)
        v[n++] = Mv(4 * ((std::clamp<int32_t>(p.x, c->rangeX.min, c->rangeX.max) + 2) >> 2),
                    4 * ((std::clamp<int32_t>(p.y, c->rangeY.min, c->rangeY.max) + 2) >> 2));
    for (uint32_t i = 0; i < c->candidateCount; ++i)
        v[n++] = Mv(4 * c->candidates[i].x, 4 * c->candidates[i].y);
    const Search search(c, shape);
    if (search.wholeReads && p.x <= INT16_MAX - 3 && p.y <= INT16_MAX - 3) {
        // The zero vector's forced win is a win over the highest bound: the
        // first best ignores the one passed in. The rounded predictor is
        // scored at the predictor plus its fraction, so its bits count the
        // fraction alone.
        if (zero) {
            *start = Mv(0, 0);
            best = UINT32_MAX;
        }
        const uint8_t *refs[2 + ZET_H264_ME_MAX_CANDIDATES];
        ZetH264MotionVector scoredAt[2 + ZET_H264_ME_MAX_CANDIDATES];
        for (uint32_t i = 0; i < n; ++i) {
            refs[i] = search.Whole(v[i]);
            scoredAt[i] = v[i];
        }
        if (far)
            scoredAt[rounded] = Mv(p.x + (p.x & 3), p.y + (p.y & 3));
        const int32_t k = search.Choose(refs, scoredAt, n, p.x, p.y, lambda, &best);
        if (k >= 0)
            *start = Mv(v[k].x >> 2, v[k].y >> 2);
        return best;
    }
    uint32_t sads[2 + ZET_H264_ME_MAX_CANDIDATES];
    search.WholeSads(v, n, sads);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t bits = far && i == rounded ? H264EncMotionSearchBits(p.x & 3) + H264EncMotionSearchBits(p.y & 3)
                                                  : VectorBits(v[i], p);
        const uint32_t cost = sads[i] + lambda * bits;
        if ((zero && i == 0) || cost < best) {
            best = cost;
            *start = Mv(v[i].x >> 2, v[i].y >> 2);
        }
    }
    return best;
}

} // namespace

uint32_t ZetH264MePartitions(uint8_t mbType, const uint8_t subMbType[4], ZetH264MePartition out[16]) {
    static constexpr int32_t kSubX[4] = {0, 4, 0, 4}, kSubY[4] = {0, 0, 4, 4};
    switch (mbType) {
    case 0:
    case 9: out[0] = {0, 0, ZET_H264_ME_16X16, 0, 0}; return 1;
    case 1:
        out[0] = {0, 0, ZET_H264_ME_16X8, 0, 0};
        out[1] = {0, 8, ZET_H264_ME_16X8, 2, 8};
        return 2;
    case 2:
        out[0] = {0, 0, ZET_H264_ME_8X16, 0, 0};
        out[1] = {8, 0, ZET_H264_ME_8X16, 1, 4};
        return 2;
    case 3:
    case 4: break;
    default: return 0;
    }
    uint32_t n = 0;
    for (uint32_t q = 0; q < 4; ++q) {
        const int32_t qx = 8 * (int32_t)(q & 1), qy = 8 * (int32_t)(q >> 1);
        const uint32_t first = 4 * q;
        switch (subMbType[q]) {
        case 0: out[n++] = {qx, qy, ZET_H264_ME_8X8, q, first}; break;
        case 1:
            out[n++] = {qx, qy, ZET_H264_ME_8X4, q, first};
            out[n++] = {qx, qy + 4, ZET_H264_ME_8X4, q, first + 2};
            break;
        case 2:
            out[n++] = {qx, qy, ZET_H264_ME_4X8, q, first};
            out[n++] = {qx + 4, qy, ZET_H264_ME_4X8, q, first + 1};
            break;
        case 3:
            for (uint32_t k = 0; k < 4; ++k)
                out[n++] = {qx + kSubX[k], qy + kSubY[k], ZET_H264_ME_4X4, q, first + k};
            break;
        default: return 0;
        }
    }
    return n;
}

void ZetH264MeCandidateCosts(const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n, ZetH264MotionVector p,
                             uint32_t lambda, uint32_t *costs) {
    for (uint32_t i = 0; i < n; ++i)
        costs[i] = sads[i] + lambda * VectorBits(v[i], p);
}

uint32_t ZetH264EncMotionLambda(uint32_t qp) { return kZetH264EncLambda[std::min<uint32_t>(qp, 51)]; }
uint32_t ZetH264EncSkipThreshold(uint32_t qp) { return kSkipThreshold[std::min<uint32_t>(qp, 51)]; }
int32_t ZetH264MeShapeWidth(uint32_t shape) { return kShapeSize[shape][0]; }
int32_t ZetH264MeShapeHeight(uint32_t shape) { return kShapeSize[shape][1]; }

void ZetH264MeSetSearchFunctions(ZetH264MeContext *c, uint32_t meMethod) {
    for (uint32_t s = 0; s < ZET_H264_ME_SHAPES; ++s) {
        c->sad[s] = gZetH264EncSadX4.one[s];
        c->sadX4[s] = gZetH264EncSadX4.shape[s];
        c->sadAverageX4[s] = gZetH264EncSadX4.average[s];
        c->sadCheapest[s] = gZetH264EncSadX4.scored[s];
        c->sadAverageCheapest[s] = gZetH264EncSadX4.scoredAverage[s];
    }
    c->cheapest = gZetH264EncSadX4.cheapest;
    c->sadQuadrants = gZetH264EncSadX4.quadrants;
    c->neighbourhood.firstStamp = c->neighbourhood.crossStamp = 0;
    c->quadrantStamp = 1;
    c->quadrantPlane = nullptr;
    if (meMethod == ZET_H264_ENC_SEARCH_FULL) {
        c->integerSearch = ZetH264MeFullSearch;
        c->refine = ZetH264MeSubpelGridRefine;
    } else {
        c->integerSearch = ZetH264MeDiamondSearch;
        c->refine = ZetH264MeSubpelPatternRefine;
    }
    c->baseRefine = ZetH264MeQuarterPelDescent;
}

void ZetH264MeContextPrepare(ZetH264MeContext *c, const ZetH264EncLayerState *layer, const ZetH264Picture *source) {
    const ZetH264EncTLyrCfg &m = layer->motion;
    ZetH264MeSetSearchFunctions(c, m.meMethod);
    c->searchRangeX = (int32_t)m.searchRangeX;
    c->searchRangeY = (int32_t)m.searchRangeY;
    c->iterations = (m.searchRangeX + m.searchRangeY + 1) / 2;
    const bool range = m.searchRangeX != 0 || m.searchRangeY != 0;
    c->halfSample = m.meAccuracy >= ZET_H264_ENC_ACCURACY_HALF && range ? ZET_TRUE : ZET_FALSE;
    c->quarterSample = m.meAccuracy == ZET_H264_ENC_ACCURACY_QUARTER && range ? ZET_TRUE : ZET_FALSE;
    c->sourcePicture = source;
    c->sourcePitch = source->lumaStride;
    c->motionChanged = ZET_FALSE;
    ZetH264MeSetReferenceList(c, layer);
}

void ZetH264MeSetReferenceList(ZetH264MeContext *c, const ZetH264EncLayerState *layer) {
    const ZetH264EncLayerState *owner = layer;
    // A quality layer of the same size predicts from the pictures this layer codes for it.
    if (layer->upperLayer != nullptr && layer->upperLayer->width == layer->width &&
        layer->upperLayer->height == layer->height && layer->upperLayer->dpb != nullptr)
        owner = layer->upperLayer;
    c->refList = owner->dpb != nullptr ? owner->dpb->list0 : nullptr;
    c->refCount = owner->dpb != nullptr ? owner->dpb->list0Size : 0;
    c->refPitch = c->refCount != 0 && c->refList[0] != nullptr ? c->refList[0]->lumaStride : 0;
}

void ZetH264MeSetMacroblock(ZetH264MeContext *c, const ZetH264EncLayerState *layer, uint32_t mbAddr) {
    c->mbAddr = mbAddr;
    c->halfReadyPicture = nullptr;
    c->mbX = mbAddr % layer->mbWidth;
    c->mbY = mbAddr / layer->mbWidth;
    c->neighbourByte = layer->neighbourMap[mbAddr];
    c->rangeX = layer->mvRangeHorizontal[c->mbX];
    c->rangeY = layer->mvRangeVertical[c->mbY];
    c->windowX = layer->searchRangeHorizontal[c->mbX];
    c->windowY = layer->searchRangeVertical[c->mbY];
    const ZetH264Picture *s = c->sourcePicture;
    c->sourceMb = s->luma + (ptrdiff_t)(16 * c->mbY) * s->lumaStride + 16 * c->mbX;
    c->sourceCb = s->cb + (ptrdiff_t)(8 * c->mbY) * s->chromaStride + 8 * c->mbX;
    c->sourceCr = s->cr + (ptrdiff_t)(8 * c->mbY) * s->chromaStride + 8 * c->mbX;
    c->source = c->sourceMb;
    c->candidateCount = 0;
    NextQuadrantStamp(c);
    const ZetH264MbData *record = layer->mbRecords + mbAddr;
    ZetH264LoadNeighbourMotionTwice(record, c->neighbourByte, layer->mbWidth, c->mvCache, c->refCache,
                                    c->neighbourMvCache, c->neighbourRefCache);
    ZetH264PredictSkipAndMedianMotionVector(c->mvCache, c->refCache, c->neighbourByte, &c->predSkip, &c->pred16x16);
    c->neighbourPred16x16 = c->pred16x16;
    for (uint8_t &r : c->refIdx)
        r = 0;
}

ZetBool ZetH264MeSetReference(ZetH264MeContext *c, uint32_t refIdx, int32_t x, int32_t y) {
    if (c->refList == nullptr || refIdx >= c->refCount || c->refList[refIdx] == nullptr)
        return ZET_FALSE;
    const ZetH264Picture *ref = c->refList[refIdx];
    const ptrdiff_t at = (ptrdiff_t)(16 * (int32_t)c->mbY + y) * ref->lumaStride + 16 * (int32_t)c->mbX + x;
    c->planes[0] = ref->luma + at;
    for (int k = 0; k < 3; ++k)
        c->planes[k + 1] = ref->half[k] + at;
    c->refPitch = ref->lumaStride;
    c->lazyHalf = ref->halfValid == 2 ? ref : nullptr;
    c->blockX = x;
    c->blockY = y;
    return ZET_TRUE;
}

void ZetH264MeSetSource(ZetH264MeContext *c, int32_t x, int32_t y) {
    c->source = c->sourceMb + (ptrdiff_t)y * c->sourcePitch + x;
}

void ZetH264MeAddCandidate(ZetH264MeContext *c, const ZetH264EncLayerState *layer, ZetH264MotionVector p,
                           ZetH264MotionVector v, uint32_t mbX, uint32_t mbY) {
    if ((v.x == 0 && v.y == 0) || (v.x == p.x && v.y == p.y) || c->candidateCount >= ZET_H264_ME_MAX_CANDIDATES)
        return;
    const ZetH264MvRange &rx = layer->mvRangeHorizontal[mbX], &ry = layer->mvRangeVertical[mbY];
    const ZetH264MotionVector w =
        Mv(std::clamp<int32_t>(v.x, rx.min, rx.max) >> 2, std::clamp<int32_t>(v.y, ry.min, ry.max) >> 2);
    for (uint32_t i = 0; i < c->candidateCount; ++i)
        if (c->candidates[i].x == w.x && c->candidates[i].y == w.y)
            return;
    c->candidates[c->candidateCount++] = w;
}

uint32_t ZetH264MeEvaluateCandidates(ZetH264MeContext *c, ZetH264MotionVector p, ZetH264MotionVector *start,
                                     uint32_t shape, uint32_t lambda, ZetBool tryNegative) {
    *start = Mv(0, 0);
    return TryStarts(c, p, start, UINT32_MAX, shape, lambda, tryNegative != ZET_FALSE, true);
}

uint32_t ZetH264MeEvaluateHmeCandidate(ZetH264MeContext *c, const ZetH264EncMbAnalysis *analysis,
                                       ZetH264MotionVector p, ZetH264MotionVector *start, uint32_t lambda) {
    *start = Mv(0, 0);
    uint32_t best = analysis->sad + lambda * VectorBits(Mv(0, 0), p);
    if (analysis->prepassHasVector) {
        const ZetH264MotionVector v = analysis->prepassVector;
        const uint32_t cost = analysis->prepassCost + lambda * VectorBits(p, v);
        if (cost < best) {
            best = cost;
            *start = Mv(v.x >> 2, v.y >> 2);
        }
    }
    return TryStarts(c, p, start, best, ZET_H264_ME_16X16, lambda, false, false);
}

ZetH264MeWindow ZetH264MeSearchWindow(const ZetH264MeContext *c, ZetH264MotionVector start, int32_t x, int32_t y,
                                      int32_t width, int32_t height) {
    return {std::max(-c->searchRangeX, c->windowX.min - start.x),
            std::min(c->searchRangeX, c->windowX.max - start.x - width - x),
            std::max(-c->searchRangeY, c->windowY.min - start.y),
            std::min(c->searchRangeY, c->windowY.max - start.y - height - y)};
}

uint32_t ZetH264MeDiamondSearch(ZetH264MeContext *c, ZetH264MotionVector p, ZetH264MotionVector *out, uint32_t shape,
                                uint32_t lambda, ZetH264MotionVector start, uint32_t bound, int32_t, int32_t, int32_t,
                                int32_t) {
    Search search(c, shape);
    search.TakeNeighbourhood();
    const WholeRange range(c);
    // Centres whose every diamond point is in the clamp range and read
    // unclamped: there the points are fixed offsets from the centre's block.
    const int32_t innerMinX = std::max(range.minX, search.readMinX) + 2;
    const int32_t innerMaxX = std::min(range.maxX, search.readMaxX) - 2;
    const int32_t innerMinY = std::max(range.minY, search.readMinY) + 2;
    const int32_t innerMaxY = std::min(range.maxY, search.readMaxY) - 2;
    const auto inner = [&](int32_t x, int32_t y) {
        return search.wholeReads && x >= innerMinX && x <= innerMaxX && y >= innerMinY && y <= innerMaxY;
    };
    const ptrdiff_t pitch = search.pitch;
    const ptrdiff_t offsets[8] = {-2 * pitch, -pitch - 1, -pitch + 1, -2, 2, pitch - 1, pitch + 1, 2 * pitch};
    ZetH264MeNeighbourhood &hood = c->neighbourhood;
    ZetH264MotionVector at = Mv(4 * start.x, 4 * start.y);
    uint32_t best = bound;
    uint32_t from = 8;
    ZetH264MotionVector v[8];
    const uint8_t *refs[8];
    uint8_t points[8];
    for (uint32_t it = 0; it < c->iterations; ++it) {
        const DiamondStep &step = kDiamondSteps[from];
        const int32_t cx = at.x >> 2, cy = at.y >> 2;
        const uint8_t *block = search.plane + (ptrdiff_t)cy * pitch + cx;
        const uint8_t *moveTo;
        int32_t moved;
        if (inner(cx, cy)) {
            // The points are scored as their constant offsets against the
            // predictor less the centre: the same differences, and no vector
            // to store before the kernel reads it.
            const uint32_t n = step.count;
            const int32_t px = p.x - at.x, py = p.y - at.y;
            if (from == 8 && search.reuse >= 0 && hood.firstStamp == search.stamp &&
                H264EncMotionSearchSame(at, hood.centre)) {
                moved = search.ChooseRecorded(hood.first, step.delta, 8, px, py, lambda, &best);
            } else {
                for (uint32_t j = 0; j < n; ++j)
                    refs[j] = block + offsets[step.point[j]];
                if (from == 8 && search.record && search.Recordable(at, 8)) {
                    moved = search.ChooseRecording(refs, step.delta, 8, px, py, lambda, &best, hood.first);
                    hood.centre = at;
                    hood.firstStamp = search.stamp;
                } else {
                    moved = search.Choose(refs, step.delta, n, px, py, lambda, &best);
                }
            }
            if (moved >= 0)
                at = Mv(at.x + step.delta[moved].x, at.y + step.delta[moved].y);
            moveTo = step.point;
        } else {
            uint32_t n = 0;
            for (uint32_t j = 0; j < step.count; ++j) {
                // Points outside the clamp range are never stepped on: the diamond has no window.
                const uint32_t k = step.point[j];
                if (!range.Holds(cx + kDiamond[k].dx, cy + kDiamond[k].dy))
                    continue;
                points[n] = (uint8_t)k;
                v[n++] = Mv(at.x + step.delta[j].x, at.y + step.delta[j].y);
            }
            moved = search.KeepWhole(v, n, p, lambda, &at, &best);
            moveTo = points;
        }
        if (moved < 0)
            break;
        from = moveTo[moved];
    }
    if (c->iterations > 0) {
        static constexpr int8_t kSmall[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        const int32_t cx = at.x >> 2, cy = at.y >> 2;
        uint32_t n = 0;
        if (inner(cx, cy)) {
            static constexpr ZetH264MotionVector kSmallDelta[4] = {{-4, 0}, {4, 0}, {0, -4}, {0, 4}};
            const uint8_t *block = search.plane + (ptrdiff_t)cy * pitch + cx;
            const uint8_t *const small[4] = {block - 1, block + 1, block - pitch, block + pitch};
            const int32_t px = p.x - at.x, py = p.y - at.y;
            // The cross is kept with the diamond it closes: around the start.
            const bool atCentre = hood.firstStamp == search.stamp && H264EncMotionSearchSame(at, hood.centre);
            int32_t k;
            if (search.record && atCentre) {
                k = search.ChooseRecording(small, kSmallDelta, 4, px, py, lambda, &best, hood.cross);
                hood.crossStamp = search.stamp;
            } else if (search.reuse >= 0 && atCentre && hood.crossStamp == search.stamp) {
                k = search.ChooseRecorded(hood.cross, kSmallDelta, 4, px, py, lambda, &best);
            } else {
                k = search.Choose(small, kSmallDelta, 4, px, py, lambda, &best);
            }
            if (k >= 0)
                at = Mv(at.x + kSmallDelta[k].x, at.y + kSmallDelta[k].y);
        } else {
            for (const auto &d : kSmall)
                if (range.Holds(cx + d[0], cy + d[1]))
                    v[n++] = Mv(4 * (cx + d[0]), 4 * (cy + d[1]));
            search.KeepWhole(v, n, p, lambda, &at, &best);
        }
    }
    *out = Mv(at.x / 4, at.y / 4);
    return best;
}

uint32_t ZetH264MeFullSearch(ZetH264MeContext *c, ZetH264MotionVector p, ZetH264MotionVector *out, uint32_t shape,
                             uint32_t lambda, ZetH264MotionVector start, uint32_t bound, int32_t xmin, int32_t xmax,
                             int32_t ymin, int32_t ymax) {
    const Search search(c, shape);
    const WholeRange range(c);
    ZetH264MotionVector at = Mv(4 * start.x, 4 * start.y);
    uint32_t best = UINT32_MAX;
    ZetH264MotionVector v[16];
    for (int32_t x = start.x + xmin; x <= start.x + xmax; ++x) {
        uint32_t n = 0;
        for (int32_t y = start.y + ymin; y <= start.y + ymax; ++y) {
            // A window reused from another partition may reach past the clamp range.
            if (!range.Holds(x, y))
                continue;
            v[n++] = Mv(4 * x, 4 * y);
            if (n == 16) {
                search.KeepWhole(v, n, p, lambda, &at, &best);
                n = 0;
            }
        }
        search.KeepWhole(v, n, p, lambda, &at, &best);
    }
    if (best == UINT32_MAX) {
        *out = start;
        return bound;
    }
    *out = Mv(at.x / 4, at.y / 4);
    return best;
}

uint32_t ZetH264MeSubpelPatternRefine(ZetH264MeContext *c, ZetH264MotionVector v, ZetH264MotionVector *out,
                                      uint32_t bound, ZetH264MotionVector p, uint32_t shape, uint32_t lambda) {
    return Refine(c, v, out, bound, p, shape, lambda, PatternLevel);
}

uint32_t ZetH264MeSubpelGridRefine(ZetH264MeContext *c, ZetH264MotionVector v, ZetH264MotionVector *out,
                                   uint32_t bound, ZetH264MotionVector p, uint32_t shape, uint32_t lambda) {
    return Refine(c, v, out, bound, p, shape, lambda, GridLevel);
}

uint32_t ZetH264MeQuarterPelDescent(ZetH264MeContext *c, ZetH264MotionVector *vector, uint32_t bound, uint32_t shape,
                                    uint32_t lambda) {
    static constexpr int8_t kSteps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const Search search(c, shape);
    const ZetH264MotionVector origin = *vector;
    ZetH264MotionVector at = origin;
    uint32_t best = bound;
    int32_t cameFrom = -1; // the step that leads back
    for (int step = 0; step < 8; ++step) {
        ZetH264MotionVector v[4];
        int32_t direction[4];
        uint32_t n = 0;
        for (int32_t i = 0; i < 4; ++i)
            if (i != cameFrom) {
                direction[n] = i;
                v[n++] = Mv(at.x + kSteps[i][0], at.y + kSteps[i][1]);
            }
        const int32_t moved = search.Best(v, n, origin, lambda, &at, &best);
        if (moved < 0)
            break;
        cameFrom = direction[moved] ^ 1;
    }
    *vector = at;
    return best;
}

uint32_t ZetH264MeSadAt(ZetH264MeContext *c, ZetH264MotionVector v, uint32_t shape) { return Search(c, shape).Sad(v); }

uint32_t ZetH264MeSadAtVector(ZetH264MeContext *c, ZetH264MotionVector v, uint32_t shape) {
    const ZetH264MotionVector r = ReadVector(c, v);
    EnsureHalf(c, r, kShapeSize[shape][0], kShapeSize[shape][1]);
    const uint8_t *ref = c->planes[HalfPlane(r)] + (ptrdiff_t)(r.y >> 2) * c->refPitch + (r.x >> 2);
    return c->sad[shape](c->source, c->sourcePitch, ref, c->refPitch);
}

void ZetH264MeFetchLuma16x16(ZetH264MeContext *c, ZetH264MotionVector v, uint8_t *dst) {
    const ZetH264MotionVector r = ReadVector(c, v);
    EnsureHalf(c, r, 16, 16);
    int32_t fromPitch = 0;
    const uint8_t *from = Fetch(c->planes, c->refPitch, r, dst, 16, 16, 16, &fromPitch);
    if (from != dst)
        for (int32_t y = 0; y < 16; ++y)
            memcpy(dst + 16 * y, from + (ptrdiff_t)y * fromPitch, 16);
}

uint32_t ZetH264MeCost(ZetH264MeContext *c, ZetH264MotionVector v, ZetH264MotionVector p, uint32_t shape,
                       uint32_t lambda) {
    return Search(c, shape).Sad(v) + lambda * VectorBits(v, p);
}

void ZetH264MePredictLuma(const uint8_t *const planes[4], int32_t pitch, ZetH264MotionVector v, uint8_t *dst,
                          int32_t dstPitch, uint32_t shape) {
    const int32_t w = kShapeSize[shape][0], h = kShapeSize[shape][1];
    int32_t fromPitch = 0;
    const uint8_t *from = Fetch(planes, pitch, v, dst, dstPitch, w, h, &fromPitch);
    if (from != dst)
        ZetH264CopyBlockSized(from, fromPitch, dst, dstPitch, w, h);
}

void ZetH264MePredictPrefetchRight(const ZetH264Picture *reference, ptrdiff_t lumaAt, ptrdiff_t chromaAt) {
    const uint8_t *luma = reference->luma + lumaAt, *cb = reference->cb + chromaAt, *cr = reference->cr + chromaAt;
    if (((uintptr_t)luma & 63) < 16)
        for (int32_t y = 0; y < 16; ++y)
            __builtin_prefetch(luma + (ptrdiff_t)y * reference->lumaStride + 64);
    if (((uintptr_t)cb & 63) < 8)
        for (int32_t y = 0; y < 8; ++y) {
            __builtin_prefetch(cb + (ptrdiff_t)y * reference->chromaStride + 64);
            __builtin_prefetch(cr + (ptrdiff_t)y * reference->chromaStride + 64);
        }
}

namespace {

// Luma and chroma of one partition of a decided mode; false without its reference.
__attribute__((always_inline)) inline bool PredictPartition(ZetH264MeContext *c, const ZetH264MbData *record,
                                                            const ZetH264MePartition &part, uint8_t *luma,
                                                            int32_t lumaPitch, uint8_t *cb, uint8_t *cr,
                                                            int32_t chromaPitch) {
    if (!ZetH264MeSetReference(c, record->refIdxL0[part.quadrant], part.x, part.y))
        return false;
    const ZetH264MotionVector v = ReadVector(c, record->mv[part.block]);
    const int32_t lw = kShapeSize[part.shape][0], lh = kShapeSize[part.shape][1];
    EnsureHalf(c, v, lw, lh);
    uint8_t *to = luma + part.y * lumaPitch + part.x;
    int32_t fromPitch = 0;
    const uint8_t *from = Fetch(c->planes, c->refPitch, v, to, lumaPitch, lw, lh, &fromPitch);
    if (from != to) {
        if (lw == 16 && lh == 16) {
            for (int32_t y = 0; y < 16; ++y)
                memcpy(to + (ptrdiff_t)y * lumaPitch, from + (ptrdiff_t)y * fromPitch, 16);
        } else {
            ZetH264CopyBlockSized(from, fromPitch, to, lumaPitch, lw, lh);
        }
    }
    const ZetH264Picture *ref = c->refList[record->refIdxL0[part.quadrant]];
    const ptrdiff_t at =
        (ptrdiff_t)(8 * (int32_t)c->mbY + part.y / 2) * ref->chromaStride + 8 * (int32_t)c->mbX + part.x / 2;
    const int32_t w = lw / 2, h = lh / 2;
    const int32_t dst = (part.y / 2) * chromaPitch + part.x / 2;
    ZetH264McChromaBlock(ref->cb + at, ref->chromaStride, cb + dst, chromaPitch, v.x, v.y, w, h);
    ZetH264McChromaBlock(ref->cr + at, ref->chromaStride, cr + dst, chromaPitch, v.x, v.y, w, h);
    return true;
}

} // namespace

ZetBool ZetH264MePredictMacroblock(ZetH264MeContext *c, const ZetH264MbData *record, uint8_t *luma, int32_t lumaPitch,
                                   uint8_t *cb, uint8_t *cr, int32_t chromaPitch) {
    // One 16x16 partition (P_L0_16x16 and P_Skip, most inter macroblocks):
    // its shape and offsets are constants, the whole-sample copy is inline.
    if (record->mbType == 0 || record->mbType == 9) {
        static constexpr ZetH264MePartition kWhole = {0, 0, ZET_H264_ME_16X16, 0, 0};
        return PredictPartition(c, record, kWhole, luma, lumaPitch, cb, cr, chromaPitch) ? ZET_TRUE : ZET_FALSE;
    }
    ZetH264MePartition parts[16];
    const uint32_t count = ZetH264MePartitions(record->mbType, record->subMbType, parts);
    if (count == 0)
        return ZET_FALSE;
    for (uint32_t i = 0; i < count; ++i)
        if (!PredictPartition(c, record, parts[i], luma, lumaPitch, cb, cr, chromaPitch))
            return ZET_FALSE;
    return ZET_TRUE;
}
