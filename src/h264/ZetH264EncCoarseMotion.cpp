// Coarse motion pre-search. A band searches its own macroblocks' blocks and
// takes predictors only from blocks at or after its first block, so a band
// never reads a vector another band is still writing.
#include "h264/ZetH264EncCoarseMotion.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "h264/ZetH264EncMotionSearch.h"
#include "h264/ZetH264Encoder.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// The partition values are what Refine stores as a macroblock's partitionHint. kLimitMargin is in
// samples of the level: how far past the block field SetLimits lets a vector reach.
enum : uint32_t {
    kPartitionStatic = 0,
    kPartitionFour8x8 = 3,
    kLimitMargin = 16,
};

constexpr ZetH264MotionVector kZero{0, 0};

bool operator==(ZetH264MotionVector a, ZetH264MotionVector b) { return a.x == b.x && a.y == b.y; }

// The memory comes back zeroed, so new levels start with null array pointers, null links and
// capacity 0, which Fit and the destructors rely on. Returns null when the allocator fails.
template <typename T>
T *Allocate(ZetAllocator *allocator, uint32_t count) {
    void *p = ZetAllocatorAllocate(allocator, sizeof(T) * count);
    return p == nullptr ? nullptr : static_cast<T *>(std::memset(p, 0, sizeof(T) * count));
}

// The allocator is told the size again on release, so count must be the one given to Allocate. The
// pointer is taken by reference and nulled, which makes a second call on it do nothing.
template <typename T>
void H264EncCoarseMotionFree(ZetAllocator *allocator, T *&p, uint32_t count) {
    if (p != nullptr)
        ZetAllocatorDeallocate(allocator, p, sizeof(T) * count);
    p = nullptr;
}

// The three arrays share one capacity, which is also the size handed back to the allocator, so it
// is cleared last.
void FreeArrays(ZetH264CoarseMotionLevel *l) {
    H264EncCoarseMotionFree(l->allocator, l->vectors, l->capacity);
    H264EncCoarseMotionFree(l->allocator, l->isStatic, l->capacity);
    H264EncCoarseMotionFree(l->allocator, l->grid, l->capacity);
    l->capacity = 0;
}

// Arrays that are large enough are kept with their contents, so a smaller picture needs no
// allocation. Growing frees first and then allocates, so old vectors, marks and grid are lost. On
// failure the level ends up with no arrays and capacity 0.
bool Fit(ZetH264CoarseMotionLevel *l, uint32_t count) {
    if (l->capacity >= count)
        return true;
    FreeArrays(l);
    l->vectors = Allocate<ZetH264MotionVector>(l->allocator, count);
    l->isStatic = Allocate<uint8_t>(l->allocator, count);
    l->grid = Allocate<uint8_t>(l->allocator, count);
    // Set before the null check, because FreeArrays below needs the real size to release whichever
    // of the three allocations succeeded.
    l->capacity = count;
    if (l->vectors != nullptr && l->isStatic != nullptr && l->grid != nullptr)
        return true;
    FreeArrays(l);
    return false;
}

uint32_t Index(const ZetH264CoarseMotionLevel *l, uint32_t col, uint32_t row) { return row * l->width + col; }

// Blocks of level L per macroblock side: two at level 0, one at level 1.
uint32_t BlocksPerMb(const ZetH264CoarseMotionLevel *l) { return l->levelIndex == 0 ? 2 : 1; }

// Raster index of the top left block of macroblock firstMb. With 10 macroblocks per row and a
// level 0 width of 20, macroblock 12 is column 2 of row 1, so its first block is column 4 of row
// 2, index 2 * 20 + 4 = 44.
uint32_t FirstBlock(const ZetH264CoarseMotionLevel *l, const ZetH264EncLayerState *layer, uint32_t firstMb) {
    const uint32_t f = BlocksPerMb(l);
    return Index(l, f * (firstMb % layer->mbWidth), f * (firstMb / layer->mbWidth));
}

// Calls visit(col, row, mb) for every block of macroblocks first..last, in
// macroblock order; the macroblock's column and row are stepped, not divided.
template <typename Visit>
void ForBlocks(const ZetH264CoarseMotionLevel *l, const ZetH264EncLayerState *layer, uint32_t first, uint32_t last,
               Visit visit) {
    if (first >= layer->mbCount)
        return;
    const uint32_t f = BlocksPerMb(l);
    uint32_t mbX = first % layer->mbWidth, mbY = first / layer->mbWidth;
    for (uint32_t mb = first; mb <= last && mb < layer->mbCount; ++mb) {
        for (uint32_t dy = 0; dy < f; ++dy)
            for (uint32_t dx = 0; dx < f; ++dx) {
                const uint32_t col = f * mbX + dx, row = f * mbY + dy;
                // Update rounds the block field down to whole macroblocks, so this drops blocks of
                // a layer macroblock that lies outside the field.
                if (col < l->width && row < l->height)
                    visit(col, row, mb);
            }
        if (++mbX == layer->mbWidth) {
            mbX = 0;
            ++mbY;
        }
    }
}

// Calls run(mbY, x0, x1) for each row's run of macroblocks x0 .. x1 - 1 of first..last.
template <typename Run>
void ForMbRuns(const ZetH264EncLayerState *layer, uint32_t first, uint32_t last, Run run) {
    // Comparing before adding one keeps last = UINT32_MAX from wrapping to 0; such a value simply
    // means up to the end of the layer.
    const uint32_t end = last >= layer->mbCount ? layer->mbCount : last + 1;
    for (uint32_t mb = first; mb < end;) {
        const uint32_t y = mb / layer->mbWidth, x = mb % layer->mbWidth;
        // A run stops at the end of the row or of the range, whichever comes first. With 10
        // macroblocks per row, 7..24 gives columns 7 to 9 of row 0, 0 to 9 of row 1 and 0 to 4 of
        // row 2.
        const uint32_t n = std::min(layer->mbWidth - x, end - mb);
        run(y, x, x + n);
        mb += n;
    }
}

// Calls visit(col, row) for every block of macroblocks first..last, a row of
// blocks at a time: for walks whose blocks do not depend on each other.
template <typename Visit>
void ForBlockRows(const ZetH264CoarseMotionLevel *l, const ZetH264EncLayerState *layer, uint32_t first, uint32_t last,
                  Visit visit) {
    const uint32_t f = BlocksPerMb(l);
    ForMbRuns(layer, first, last, [&](uint32_t mbY, uint32_t x0, uint32_t x1) {
        const uint32_t colEnd = std::min(f * x1, l->width);
        for (uint32_t row = f * mbY; row < f * mbY + f && row < l->height; ++row)
            for (uint32_t col = f * x0; col < colEnd; ++col)
                visit(col, row);
    });
}

// Clamps each component on its own, so a clipped vector may point in another direction than the
// one passed in.
ZetH264MotionVector Clip(ZetH264MotionVector v, const ZetH264CoarseLimits &lim) {
    return ZetH264MotionVector{(int16_t)std::clamp<int32_t>(v.x, lim.minX, lim.maxX),
                               (int16_t)std::clamp<int32_t>(v.y, lim.minY, lim.maxY)};
}

// One block of a level together with the pictures it is compared in. It borrows both pointers and
// is built anew for each block, so it must not outlive the level or the planes.
struct H264EncCoarseMotionBlock {
    const ZetH264CoarseMotionLevel *level;
    const ZetH264CoarsePlanes *planes;
    uint32_t col, row;

    uint32_t Sad(ZetH264MotionVector v) const { return ZetH264CoarseMotionSad(planes, col, row, v); }
    // The reference block at v, and the SADs of four such blocks in one call.
    const uint8_t *At(ZetH264MotionVector v) const {
        const ZetH264Picture *r = planes->reference;
        // Row and column are made signed before the vector is added, since a negative component
        // would wrap in unsigned arithmetic. There is no bounds check: the vector must leave the
        // 4x4 block within readable samples of the reference, which may lie outside the picture
        // proper.
        return r->luma + (ptrdiff_t)(4 * (int32_t)row + v.y) * r->lumaStride + 4 * (int32_t)col + v.x;
    }
    void SadsOf(const uint8_t *const refs[4], uint32_t sums[4]) const {
        const ZetH264Picture *c = planes->current;
        gZetH264EncSadX4.shape[ZET_H264_ME_4X4](c->luma + (ptrdiff_t)(4 * row) * c->lumaStride + 4 * col,
                                                c->lumaStride, refs, planes->reference->lumaStride, sums);
    }
    // The SADs at v and the three vectors below it.
    void FourSads(ZetH264MotionVector v, uint32_t sums[4]) const {
        const int32_t pitch = planes->reference->lumaStride;
        const uint8_t *at = At(v);
        const uint8_t *const refs[4] = {at, at + pitch, at + 2 * pitch, at + 3 * pitch};
        SadsOf(refs, sums);
    }
    // The SADs at four vectors.
    void Sads4(const ZetH264MotionVector v[4], uint32_t sums[4]) const {
        const uint8_t *const refs[4] = {At(v[0]), At(v[1]), At(v[2]), At(v[3])};
        SadsOf(refs, sums);
    }
    // Puts distortion and vector bits on a full-size scale so that costs of different levels are
    // comparable. A level 0 sample is two full samples, or 8 quarter samples, hence the factor 1
    // << (L + 3); it also stands for four full samples, hence the shift by 2L + 2. At level 1 a
    // SAD of 10 counts as 160, and a difference of one sample is priced as 16 quarter samples.
    uint32_t CostOfSad(uint32_t sad, ZetH264MotionVector v, ZetH264MotionVector p) const {
        const uint32_t L = level->levelIndex;
        const uint32_t bits = ZetH264MeVectorBits((v.x - p.x) * (1 << (L + 3))) +
                              ZetH264MeVectorBits((v.y - p.y) * (1 << (L + 3)));
        return (sad << (2 * L + 2)) + level->lambda * bits;
    }
    uint32_t Cost(ZetH264MotionVector v, ZetH264MotionVector p) const { return CostOfSad(Sad(v), v, p); }
};

// Predicts from the left, above and corner blocks one grid step away. They lie on the grid too,
// and the macroblock order of Search has already written them. Neighbours with an index below
// firstBlock count as absent, and with none left the prediction is zero.
ZetH264MotionVector H264EncCoarseMotionPredict(const H264EncCoarseMotionBlock &b, uint32_t firstBlock) {
    const ZetH264CoarseMotionLevel *l = b.level;
    const bool hasLeft = b.col >= l->stepX && Index(l, b.col - l->stepX, b.row) >= firstBlock;
    const bool hasAbove = b.row >= l->stepY && Index(l, b.col, b.row - l->stepY) >= firstBlock;
    // The three-way choice needs all three neighbours. With width 20, steps of 1 and firstBlock
    // 44, the block at column 4, row 3 has above index 44 but corner index 43, so it takes the
    // left vector without comparing SADs.
    const bool hasCorner =
        hasLeft && hasAbove && Index(l, b.col - l->stepX, b.row - l->stepY) >= firstBlock;
    if (hasCorner) {
        const ZetH264MotionVector options[3] = {l->vectors[Index(l, b.col - l->stepX, b.row)],
                                                l->vectors[Index(l, b.col, b.row - l->stepY)],
                                                l->vectors[Index(l, b.col - l->stepX, b.row - l->stepY)]};
        ZetH264MotionVector best = options[0];
        uint32_t bestSad = b.Sad(best);
        for (uint32_t i = 1; i < 3; ++i) {
            // A vector equal to one already judged cannot win, so its SAD is not computed again.
            // On equal SADs the order left, above, corner decides.
            if (options[i] == best || (i == 2 && options[2] == options[1]))
                continue;
            const uint32_t sad = b.Sad(options[i]);
            if (sad < bestSad) {
                bestSad = sad;
                best = options[i];
            }
        }
        return best;
    }
    if (hasLeft)
        return l->vectors[Index(l, b.col - l->stepX, b.row)];
    if (hasAbove)
        return l->vectors[Index(l, b.col, b.row - l->stepY)];
    return kZero;
}

// Picks a starting vector, then tries every vector in the window around it and keeps the cheapest.
// Vector bits are counted against the clipped prediction, while the window is centred on the
// start, which can be a different vector.
ZetH264MotionVector SearchBlock(const H264EncCoarseMotionBlock &b, uint32_t firstBlock) {
    const ZetH264CoarseMotionLevel *l = b.level;
    const ZetH264CoarseLimits lim = ZetH264CoarseMotionSetLimits(l, b.col, b.row);
    const ZetH264MotionVector pred = Clip(H264EncCoarseMotionPredict(b, firstBlock), lim);
    ZetH264MotionVector best = kZero;
    uint32_t bestCost;
    // With a coarser level present, the vector already stored for this block is the start, so it
    // has to be read before Search overwrites the entry.
    if (l->coarser != nullptr) {
        best = Clip(l->vectors[Index(l, b.col, b.row)], lim);
        bestCost = b.Cost(best, pred);
    } else {
        bestCost = b.Cost(kZero, pred);
        if (!(pred == kZero)) {
            const uint32_t cost = b.Cost(pred, pred);
            // The prediction replaces zero as the start if it is strictly cheaper and also below
            // twice the skip threshold for the level's QP. A poor match therefore leaves the
            // window around zero.
            if (cost < bestCost && cost < 2 * ZetH264EncSkipThreshold(l->qp)) {
                best = pred;
                bestCost = cost;
            }
        }
    }
    // The centre is copied because best moves during the scan while the window must stay put. The
    // window is cut to the limits: with column 0, centre.x = -12 and range 8, x runs from -16, not
    // -20, to -4.
    const ZetH264MotionVector centre = best;
    const int32_t x0 = std::max(centre.x - l->rangeX, lim.minX), x1 = std::min(centre.x + l->rangeX, lim.maxX);
    const int32_t y0 = std::max(centre.y - l->rangeY, lim.minY), y1 = std::min(centre.y + l->rangeY, lim.maxY);
    // Each column four rows at a time; the costs are compared in the same
    // order. The vector bits of a row are the same in every column.
    const uint32_t L = l->levelIndex, shift = 2 * L + 2, scale = 1u << (L + 3);
    // Holds 129 rows, enough for a range of 64 on both sides. A taller window leaves the table
    // unused and gets the same costs from CostOfSad.
    uint32_t rowBits[2 * 64 + 1];
    const bool tabled = y1 - y0 < (int32_t)(sizeof rowBits / sizeof rowBits[0]);
    if (tabled)
        for (int32_t y = y0; y <= y1; ++y)
            rowBits[y - y0] = ZetH264MeVectorBits((y - pred.y) * (int32_t)scale);
    // A window up to 16 wide and 16 tall takes its SADs a row of sixteen at a
    // time, then compares in the column order below.
    const ZetH264EncSad4x4RowKernel row4x4 = gZetH264EncSadX4.row4x4;
    // The size test is on the number of positions: a range of 7 gives 15 and fits the 16x16 table,
    // while a range of 8 gives 17 and goes to the loop below unless the limits cut it down.
    if (row4x4 != nullptr && tabled && x0 <= x1 && x1 - x0 < 16 && y0 <= y1 && y1 - y0 < 16) {
        const ZetH264Picture *c = b.planes->current;
        const uint8_t *source = c->luma + (ptrdiff_t)(4 * b.row) * c->lumaStride + 4 * b.col;
        // Sixteen bits are enough: sixteen 8-bit differences add up to at most 16 * 255 = 4080.
        // The shift in the cost is done after widening to 32 bits.
        uint16_t sads[16][16];
        for (int32_t y = y0; y <= y1; ++y)
            row4x4(source, c->lumaStride, b.At(ZetH264MotionVector{(int16_t)x0, (int16_t)y}),
                   b.planes->reference->lumaStride, sads[y - y0]);
        // Columns must stay the outer loop here, although the SADs were taken by rows. Equal costs
        // keep the first vector met, so another order could give a different result than the loop
        // used without the row kernel.
        for (int32_t x = x0; x <= x1; ++x) {
            const uint32_t columnBits = ZetH264MeVectorBits((x - pred.x) * (int32_t)scale);
            for (int32_t y = y0; y <= y1; ++y) {
                const uint32_t cost =
                    ((uint32_t)sads[y - y0][x - x0] << shift) + l->lambda * (columnBits + rowBits[y - y0]);
                if (cost < bestCost) {
                    bestCost = cost;
                    best = ZetH264MotionVector{(int16_t)x, (int16_t)y};
                }
            }
        }
        return best;
    }
    for (int32_t x = x0; x <= x1; ++x) {
        const uint32_t columnBits = ZetH264MeVectorBits((x - pred.x) * (int32_t)scale);
        for (int32_t y = y0; y <= y1; y += 4) {
            // A window of 17 rows is taken as four groups of four and one single row. The
            // remainder uses single SADs so that no vector below y1 is evaluated.
            const int32_t count = std::min(4, y1 - y + 1);
            uint32_t sads[4];
            if (count == 4)
                b.FourSads(ZetH264MotionVector{(int16_t)x, (int16_t)y}, sads);
            else
                for (int32_t k = 0; k < count; ++k)
                    sads[k] = b.Sad(ZetH264MotionVector{(int16_t)x, (int16_t)(y + k)});
            for (int32_t k = 0; k < count; ++k) {
                const ZetH264MotionVector v{(int16_t)x, (int16_t)(y + k)};
                const uint32_t cost = tabled ? (sads[k] << shift) + l->lambda * (columnBits + rowBits[y + k - y0])
                                             : b.CostOfSad(sads[k], v, pred);
                // The strict comparison keeps the starting vector on a tie, and otherwise the
                // leftmost column, then the topmost row.
                if (cost < bestCost) {
                    bestCost = cost;
                    best = v;
                }
            }
        }
    }
    return best;
}

// Off-grid blocks take the best of their grid neighbours' vectors and zero;
// every candidate is held to the block's own limits.
void FillIn(ZetH264CoarseMotionLevel *l, const ZetH264CoarsePlanes *planes, const ZetH264EncLayerState *layer,
            uint32_t first, uint32_t last) {
    ForBlockRows(l, layer, first, last, [&](uint32_t col, uint32_t row) {
        const uint32_t i = Index(l, col, row);
        // Grid blocks keep their searched vector and static blocks the zero that Search stored.
        // Since this walk reads grid entries and writes off-grid ones, its order does not matter,
        // but neighbours may belong to another band, whose search must be finished.
        if (l->grid[i] != 0 || l->isStatic[i] != 0)
            return;
        const H264EncCoarseMotionBlock b{l, planes, col, row};
        const ZetH264CoarseLimits lim = ZetH264CoarseMotionSetLimits(l, col, row);
        // Rounds down to the grid block at the upper left. With stepX 2, column 5 gives 4, and the
        // neighbours are columns 4 and 6.
        const uint32_t gc = col - col % l->stepX, gr = row - row % l->stepY;
        // The grid neighbours' vectors and zero, their SADs four at a time where all four neighbours exist.
        ZetH264MotionVector v[5];
        uint32_t n = 0, sads[5];
        for (const auto &[dx, dy] : {std::pair{0u, 0u}, {l->stepX, 0u}, {0u, l->stepY}, {l->stepX, l->stepY}})
            if (gc + dx < l->width && gr + dy < l->height)
                v[n++] = Clip(l->vectors[Index(l, gc + dx, gr + dy)], lim);
        v[n++] = Clip(kZero, lim);
        uint32_t k = 0;
        // Five candidates mean that all four neighbours lie inside the field, so the first four go
        // through the four-way kernel. Near the right or lower edge there are fewer, and each is
        // measured singly.
        if (n == 5) {
            b.Sads4(v, sads);
            k = 4;
        }
        for (; k < n; ++k)
            sads[k] = b.Sad(v[k]);
        ZetH264MotionVector best = kZero;
        uint32_t bestSad = UINT32_MAX;
        // Zero comes last in the list, so a neighbour's vector wins when the SADs are equal.
        for (k = 0; k < n; ++k)
            if (sads[k] < bestSad) {
                bestSad = sads[k];
                best = v[k];
            }
        l->vectors[i] = best;
    });
}

} // namespace

// Builds the chain from fine to coarse, halving with rounding down each time: 1920x1080 with count
// 2 gives 960x540 and 480x270. The finest picture is returned and the caller owns the chain; a
// count of 0 also returns null.
ZetH264CoarsePicture *ZetH264CoarsePicturesConstruct(uint32_t count, uint32_t width, uint32_t height,
                                                     ZetAllocator *allocator) {
    ZetH264CoarsePicture *first = nullptr, *previous = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        width /= 2;
        height /= 2;
        ZetH264CoarsePicture *p = Allocate<ZetH264CoarsePicture>(allocator, 1);
        if (p == nullptr) {
            ZetH264CoarsePicturesDestruct(first);
            return nullptr;
        }
        p->allocator = allocator;
        // The node is linked in before its picture is allocated, so that the cleanup after a
        // failed picture allocation reaches this node as well.
        p->finer = previous;
        if (previous != nullptr)
            previous->coarser = p;
        else
            first = p;
        previous = p;
        if ((p->picture = ZetH264EncPictureNew(allocator, width, height, ZET_FALSE)) == nullptr) {
            ZetH264CoarsePicturesDestruct(first);
            return nullptr;
        }
    }
    return first;
}

void ZetH264CoarsePicturesDestruct(ZetH264CoarsePicture *any) {
    if (any == nullptr)
        return;
    while (any->finer != nullptr)
        any = any->finer;
    while (any != nullptr) {
        // The link and the allocator are read out first, since the node holding them is about to
        // be freed.
        ZetH264CoarsePicture *next = any->coarser;
        ZetAllocator *allocator = any->allocator;
        ZetH264EncPictureDelete(allocator, any->picture);
        H264EncCoarseMotionFree(allocator, any, 1);
        any = next;
    }
}

// Existing levels are reused and missing ones appended, each with half the blocks of the one
// before. Grid steps and range apply to the last level alone. If any allocation fails the whole
// chain is torn down, not just the level that failed.
uint32_t ZetH264CoarseMotionUpdate(ZetH264CoarseMotionLevel *level0, uint32_t width, uint32_t height,
                                   uint32_t sparseX, uint32_t sparseY, int32_t rangeX, int32_t rangeY,
                                   uint32_t levelCount, ZetAllocator *allocator) {
    // Level 0 has two 4x4 blocks per macroblock side because its picture is half size. 1920x1080
    // gives 2 * 120 = 240 by 2 * 67 = 134 blocks; the partial macroblock row at the bottom is left
    // out.
    uint32_t w = 2 * (width / 16), h = 2 * (height / 16);
    ZetH264CoarseMotionLevel *l = level0, *finer = nullptr;
    level0->allocator = allocator;
    for (uint32_t i = 0; i < levelCount; ++i) {
        if (l == nullptr) {
            if ((l = Allocate<ZetH264CoarseMotionLevel>(allocator, 1)) == nullptr) {
                ZetH264CoarseMotionDestruct(level0);
                return ZET_H264_ENC_NO_MEMORY;
            }
            l->allocator = allocator;
            l->finer = finer;
            finer->coarser = l;
        }
        const bool lastLevel = i + 1 == levelCount;
        l->width = w;
        l->height = h;
        l->count = w * h;
        l->levelIndex = i;
        l->scale = 2u << i;
        // A sparse step of 0 is raised to 1; otherwise the grid loops below would not advance and
        // FillIn would take a remainder by zero.
        l->stepX = lastLevel ? std::max(sparseX, 1u) : 1;
        l->stepY = lastLevel ? std::max(sparseY, 1u) : 1;
        l->rangeX = lastLevel ? rangeX : 0;
        l->rangeY = lastLevel ? rangeY : 0;
        if (!Fit(l, l->count)) {
            ZetH264CoarseMotionDestruct(level0);
            return ZET_H264_ENC_NO_MEMORY;
        }
        // The grid depends on width and steps, which may change while the arrays are kept, so it
        // is rebuilt each time. Vectors and static marks are not reset here and can still hold the
        // previous picture's values.
        std::memset(l->grid, 0, l->count);
        for (uint32_t row = 0; row < h; row += l->stepY)
            for (uint32_t col = 0; col < w; col += l->stepX)
                l->grid[Index(l, col, row)] = 1;
        finer = l;
        l = l->coarser;
        w /= 2;
        h /= 2;
    }
    return ZET_H264_ENC_OK;
}

uint32_t ZetH264CoarseMotionConstruct(ZetH264CoarseMotionLevel *level0, uint32_t width, uint32_t height,
                                      uint32_t sparseX, uint32_t sparseY, int32_t rangeX, int32_t rangeY,
                                      uint32_t levelCount, ZetAllocator *allocator) {
    // Makes Update see a level without arrays or coarser levels. Calling this on a level that
    // still owns memory would lose it; such a level goes through Update or Destruct.
    std::memset(level0, 0, sizeof(*level0));
    return ZetH264CoarseMotionUpdate(level0, width, height, sparseX, sparseY, rangeX, rangeY, levelCount, allocator);
}

// Frees the arrays of every level and the appended levels themselves. level0 is the caller's
// storage and stays, left empty so that Update can build on it again.
void ZetH264CoarseMotionDestruct(ZetH264CoarseMotionLevel *level0) {
    ZetH264CoarseMotionLevel *l = level0->coarser;
    FreeArrays(level0);
    level0->coarser = nullptr;
    while (l != nullptr) {
        ZetH264CoarseMotionLevel *next = l->coarser;
        FreeArrays(l);
        H264EncCoarseMotionFree(l->allocator, l, 1);
        l = next;
    }
}

void ZetH264CoarseMotionSetLambda(ZetH264CoarseMotionLevel *level0, const uint32_t qpByMode[4], uint32_t kind) {
    const uint32_t mode = (kind & 3) == 1 ? 3 : kind & 3;
    const uint32_t qp = qpByMode[mode];
    // The QP is stored beside lambda because SearchBlock also derives its skip threshold from it.
    // Levels that Update appends start with lambda 0, so this has to run after Update and before
    // the search.
    for (ZetH264CoarseMotionLevel *l = level0; l != nullptr; l = l->coarser) {
        l->lambdaMode = mode;
        l->qp = qp;
        l->lambda = ZetH264EncMotionLambda(qp);
    }
}

void ZetH264CoarseMotionMarkStatic(ZetH264CoarseMotionLevel *level0, const ZetH264EncLayerState *layer,
                                   uint32_t first, uint32_t last) {
    ForMbRuns(layer, first, last, [&](uint32_t mbY, uint32_t x0, uint32_t x1) {
        const ZetH264EncMbAnalysis *a = layer->analysis + (size_t)mbY * layer->mbWidth;
        for (ZetH264CoarseMotionLevel *l = level0; l != nullptr && l->levelIndex <= 1; l = l->coarser) {
            const uint32_t shift = l->levelIndex == 0 ? 1 : 0; // blocks per macroblock side: 1 << shift
            const uint32_t colEnd = std::min(x1 << shift, l->width);
            for (uint32_t row = mbY << shift; row < (mbY + 1) << shift && row < l->height; ++row) {
                uint8_t *marks = l->isStatic + (size_t)row * l->width;
                // Each block looks up its macroblock's flags: at level 0, columns 6 and 7 both
                // read macroblock column 3. Zeros are written as well as ones, which clears marks
                // from an earlier picture. Search reads these marks, so it must come later.
                for (uint32_t col = x0 << shift; col < colEnd; ++col)
                    marks[col] = (a[col >> shift].flags & 7) == 7 ? 1 : 0;
            }
        }
    });
}

// Bounds the displaced block's top left corner to 16 samples outside the field on each side. For
// column 2 of a field 10 wide, x may be -24 to 48; the block starts at sample 8, so it lands
// between -16 and 56.
ZetH264CoarseLimits ZetH264CoarseMotionSetLimits(const ZetH264CoarseMotionLevel *l, uint32_t col, uint32_t row) {
    const int32_t m = kLimitMargin;
    return ZetH264CoarseLimits{-4 * (int32_t)col - m, 4 * (int32_t)(l->width - col) + m, -4 * (int32_t)row - m,
                               4 * (int32_t)(l->height - row) + m};
}

uint32_t ZetH264CoarseMotionSad(const ZetH264CoarsePlanes *planes, uint32_t col, uint32_t row,
                                ZetH264MotionVector v) {
    const ZetH264Picture *c = planes->current, *r = planes->reference;
    const int32_t x = 4 * (int32_t)col, y = 4 * (int32_t)row;
    return ZetVideoKernelTable.Sad4x4(c->luma + (ptrdiff_t)y * c->lumaStride + x, c->lumaStride,
                                      r->luma + (ptrdiff_t)(y + v.y) * r->lumaStride + x + v.x, r->lumaStride);
}

void ZetH264CoarseMotionSearch(ZetH264CoarseMotionLevel *l, const ZetH264CoarsePlanes *planes,
                               const ZetH264EncLayerState *layer, uint32_t first, uint32_t last) {
    const uint32_t firstBlock = FirstBlock(l, layer, first);
    // Macroblock order is required, since Predict reads the left, above and corner vectors that
    // earlier visits have stored.
    ForBlocks(l, layer, first, last, [&](uint32_t col, uint32_t row, uint32_t) {
        const uint32_t i = Index(l, col, row);
        const bool skipped = l->grid[i] == 0 || l->isStatic[i] != 0;
        // Skipped blocks get an explicit zero so that no vector from an earlier picture remains:
        // Predict and FillIn read static grid blocks like the others.
        l->vectors[i] = skipped ? kZero : SearchBlock(H264EncCoarseMotionBlock{l, planes, col, row}, firstBlock);
    });
}

void ZetH264CoarseMotionRefine(ZetH264CoarseMotionLevel *l, const ZetH264CoarsePlanes *planes,
                               ZetH264EncLayerState *layer, uint32_t first, uint32_t last) {
    // The field must be complete before the projection below, which copies from off-grid blocks
    // too.
    FillIn(l, planes, layer, first, last);
    ZetH264CoarseMotionLevel *level0 = l;
    while (level0->finer != nullptr)
        level0 = level0->finer;
    if (l != level0)
        ForBlockRows(level0, layer, first, last, [&](uint32_t col, uint32_t row) {
            // Each block of level l covers 2x2 blocks at level 0, so the halving fits an l
            // directly above level 0. Block (5, 3) takes the vector of block (2, 1), and (3, -2)
            // becomes (6, -4) in level 0 samples. The minimum holds the index inside the coarser
            // field.
            const uint32_t upper = Index(l, std::min(col / 2, l->width - 1), std::min(row / 2, l->height - 1));
            const ZetH264MotionVector v = l->vectors[upper];
            level0->vectors[Index(level0, col, row)] = ZetH264MotionVector{(int16_t)(2 * v.x), (int16_t)(2 * v.y)};
        });
    ForMbRuns(layer, first, last, [&](uint32_t mbY, uint32_t x0, uint32_t x1) {
        const uint32_t base = mbY * layer->mbWidth;
        const ZetH264MotionVector *upper = level0->vectors + Index(level0, 0, 2 * mbY);
        const ZetH264MotionVector *lower = upper + level0->width;
        for (uint32_t mbX = x0; mbX < x1; ++mbX) {
            ZetH264EncMbAnalysis *a = &layer->analysis[base + mbX];
            ZetH264MotionVector *mv = layer->mbRecords[base + mbX].mv;
            // The same flag test as in MarkStatic. All sixteen vectors are still written, so the
            // record keeps nothing from before.
            if ((a->flags & 7) == 7) {
                a->partitionHint = kPartitionStatic;
                std::fill(mv, mv + 16, kZero);
                continue;
            }
            a->partitionHint = kPartitionFour8x8;
            // Order is upper left, upper right, lower left, lower right, one level 0 block for
            // each 8x8 quarter of the macroblock.
            const ZetH264MotionVector g[4] = {upper[2 * mbX], upper[2 * mbX + 1], lower[2 * mbX], lower[2 * mbX + 1]};
            // The record's vectors are grouped by quarter, four consecutive entries each, not by
            // rows. The factor 8 turns half-size samples into quarter samples of the full picture:
            // (3, -2) is stored as (24, -16).
            for (uint32_t k = 0; k < 4; ++k)
                std::fill(mv + 4 * k, mv + 4 * k + 4, ZetH264MotionVector{(int16_t)(8 * g[k].x), (int16_t)(8 * g[k].y)});
        }
    });
}
