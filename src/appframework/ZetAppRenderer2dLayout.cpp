// The tile layout engine. Compute scans one table row in two orientations with
// integer arithmetic; snap walks the cached ratio ranges of (N, e). Products are
// 64-bit (128-bit where a square is divided), never 32-bit.
#include "appframework/ZetAppRenderer2dLayout.h"

#include <cinttypes>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"

namespace {

ZetNamedLogCategory gAppRenderer2dLayoutRendererCategory("ZetRenderer");

// Squares of dot products need this width: once a dot product passes 2^32, its square no longer
// fits in 64 bits.
typedef unsigned __int128 Wide;

// e: the index of the last tile of the preferred group (all tiles when P is 0 or above N).
uint32_t GroupIndex(uint32_t n, uint32_t p) { return (p > 0 && p <= n) ? p - 1 : n - 1; }

// Turns a squeeze percentage into the percentage of a side that must remain: 10 gives 90. From 100
// upwards the result is 0, which leaves that side's bound open in the ratio tests.
uint32_t Tolerance(uint32_t squeeze) { return squeeze >= 100 ? 0 : 100 - squeeze; }

// Rounds up for a non-zero b, so 7 / 3 gives 3. The sizing code uses it where rounding down would
// put a size just outside its ratio bound.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// (a.x * x + a.y * y)^2 / (x^2 + y^2): how closely a direction follows (x, y).
Wide Closeness(uint64_t w, uint64_t h, uint64_t x, uint64_t y, uint64_t length2) {
    const Wide dot = (Wide)w * x + (Wide)h * y;
    return length2 == 0 ? 0 : dot * dot / length2;
}

} // namespace

// The squeezes stay percentages here; the engine converts them to tolerances when it is
// constructed.
ZetAppRenderer2dLayoutOptions *ZetAppRenderer2dLayoutOptionsConstruct(
    ZetAppRenderer2dLayoutOptions *options, uint32_t aspectWidth, uint32_t aspectHeight, uint32_t widthSqueeze,
    uint32_t heightSqueeze, ZetBool equalGroups, ZetBool useOrientationFlags, ZetBool preferFilling) {
    options->aspectWidth = aspectWidth;
    options->aspectHeight = aspectHeight;
    options->widthSqueeze = widthSqueeze;
    options->heightSqueeze = heightSqueeze;
    options->equalGroups = equalGroups;
    options->useOrientationFlags = useOrientationFlags;
    options->preferFilling = preferFilling;
    return options;
}

// The ratio ranges start out null and are built per (n, e) by the first snap that needs them. They
// are computed from the aspect, the tolerances, equalGroups and the orientation flags, so changing
// one of these fields later would leave cached ranges that disagree with Compute.
ZetAppRenderer2dLayout *ZetAppRenderer2dLayoutConstruct(ZetAppRenderer2dLayout *layout, uint32_t aspectWidth,
                                                        uint32_t aspectHeight, uint32_t widthSqueeze,
                                                        uint32_t heightSqueeze, ZetBool equalGroups,
                                                        ZetBool useOrientationFlags, ZetBool preferFilling,
                                                        ZetAllocator *allocator) {
    layout->aspectWidth = aspectWidth;
    layout->aspectHeight = aspectHeight;
    layout->horizontalTolerance = Tolerance(widthSqueeze);
    layout->verticalTolerance = Tolerance(heightSqueeze);
    layout->equalGroups = equalGroups;
    layout->useOrientationFlags = useOrientationFlags;
    layout->preferFilling = preferFilling;
    layout->allocator = allocator;
    memset(layout->ranges, 0, sizeof(layout->ranges));
    memset(layout->rangeCounts, 0, sizeof(layout->rangeCounts));
    return layout;
}

void ZetAppRenderer2dLayoutDestruct(ZetAppRenderer2dLayout *layout) {
    for (uint32_t n = 1; n <= ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES; n++) {
        // Has to equal the size that BuildRanges allocated, which is two entries per candidate,
        // however few remained after merging.
        const ZetSizeT size = 2 * (ZetSizeT)ZetAppRenderer2dLayoutTable[n].count * sizeof(ZetAppRenderer2dLayoutRange);
        for (uint32_t e = 0; e < n; e++) {
            const uint32_t slot = ZetAppRenderer2dLayoutRangeIndex(n, e);
            if (layout->ranges[slot] != nullptr) {
                ZetAllocatorDeallocate(layout->allocator, layout->ranges[slot], size);
                layout->ranges[slot] = nullptr;
                layout->rangeCounts[slot] = 0;
            }
        }
    }
}

// Tests whether tiles 0..e share one size and the remaining tiles share another. Just the ends of
// each group are compared, so this relies on the table listing tiles of equal size together. Sizes
// 2, 1, 1 fit e = 0 but neither e = 1 nor e = 2.
ZetBool ZetAppRenderer2dLayoutCandidateFits(const ZetAppRenderer2dLayoutCandidate *candidate, uint32_t n,
                                            uint32_t e) {
    const ZetAppRenderer2dLayoutTile *t = candidate->tiles;
    if (e > 0 && t[0].size != t[e].size)
        return ZET_FALSE;
    if (e + 1 < n - 1 && t[e + 1].size != t[n - 1].size)
        return ZET_FALSE;
    // Equal sizes on both sides of the border would leave the preferred group no larger than the
    // rest, so the candidate is refused. Two tiles are exempt and may be the same size.
    if (n != 2 && e + 1 < n && t[e].size == t[e + 1].size)
        return ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetAppRenderer2dLayoutCandidateOrientationAllowed(const ZetAppRenderer2dLayoutCandidate *candidate,
                                                          ZetBool transposed) {
    return (transposed ? candidate->transposed : candidate->upright) != 0 ? ZET_TRUE : ZET_FALSE;
}

// Scores each permitted candidate upright and transposed, keeps the best and then cuts its
// rectangle into tiles. On false, rects and ranks are untouched. ranks may be null; rects needs
// room for n entries.
ZetBool ZetAppRenderer2dLayoutCompute(ZetAppRenderer2dLayout *layout, uint32_t n, uint32_t p, uint32_t width,
                                      uint32_t height, ZetRect *rects, uint32_t *ranks) {
    if (n == 0 || n > ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES)
        return ZET_FALSE;
    const ZetAppRenderer2dLayoutRow &row = ZetAppRenderer2dLayoutTable[n];
    if (row.count == 0)
        return ZET_FALSE;
    const uint32_t e = GroupIndex(n, p);

    const ZetAppRenderer2dLayoutCandidate *best = nullptr;
    ZetBool bestTransposed = ZET_FALSE;
    ZetBool bestFilling = ZET_FALSE;
    uint64_t bestScore = 0;
    uint64_t bestArea = 0;
    ZetRect bestRect = {0, 0, 0, 0};
    for (uint32_t i = 0; i < row.count; i++) {
        const ZetAppRenderer2dLayoutCandidate *c = &row.candidates[i];
        if (layout->equalGroups && !ZetAppRenderer2dLayoutCandidateFits(c, n, e))
            continue;
        for (ZetBool transposed : {ZET_FALSE, ZET_TRUE}) {
            if (layout->useOrientationFlags && !ZetAppRenderer2dLayoutCandidateOrientationAllowed(c, transposed))
                continue;
            // A transposed candidate is computed as an upright one in a window with its sides
            // swapped, so aspect, tolerances and window size must all swap together. The tiles are
            // swapped back when they are written.
            const uint64_t aW = transposed ? layout->aspectHeight : layout->aspectWidth;
            const uint64_t aH = transposed ? layout->aspectWidth : layout->aspectHeight;
            const uint64_t h = transposed ? layout->verticalTolerance : layout->horizontalTolerance;
            const uint64_t v = transposed ? layout->horizontalTolerance : layout->verticalTolerance;
            const uint64_t w = transposed ? height : width;
            const uint64_t ht = transposed ? width : height;
            const uint64_t X = c->gridWidth * aW;
            const uint64_t Y = c->gridHeight * aH;

            ZetRect rect = {0, 0, (int32_t)w, (int32_t)ht};
            ZetBool filling = ZET_FALSE;
            // The window is narrower than the grid even at full width squeeze. For a 2x2 grid of
            // 16:9 tiles with both tolerances at 90, X is 32 and Y is 18, so window ratios from
            // 1.6 to about 1.975 keep the whole window; 1000x1000 lies below and is fitted to
            // 2880:1800.
            if (Y * 100 * w < X * h * ht) {
                ZetRectFitAspect(&rect, (uint32_t)(X * h), (uint32_t)(Y * 100), ZET_TRUE);
            } else if (ht * X * 100 < w * v * Y) {
                ZetRectFitAspect(&rect, (uint32_t)(X * 100), (uint32_t)(v * Y), ZET_TRUE);
            } else {
                filling = (layout->preferFilling && c->fills == 1) ? ZET_TRUE : ZET_FALSE;
            }
            const uint64_t rw = (uint32_t)(rect.right - rect.left);
            const uint64_t rh = (uint32_t)(rect.bottom - rect.top);
            const uint64_t s = c->tiles[e].size;
            // The area of the last preferred tile, with each side rounded down as a pixel size. In
            // 1280x720 on a 3x3 grid, a tile of size 2 counts 853 * 480 = 409440.
            uint64_t score = ((rw * s) / c->gridWidth) * ((rh * s) / c->gridHeight);
            // The other tiles weigh a tenth, through the area of the last one, so they mostly
            // separate layouts whose preferred tiles are similar. In the same example a last tile
            // of size 1 adds 426 * 240 / 10 = 10224.
            if (e < n - 1) {
                const uint64_t t = c->tiles[n - 1].size;
                score += (((rw * t) / c->gridWidth) * ((t * rh) / c->gridHeight)) / 10;
            }
            const uint64_t area = rw * rh;
            ZetBool take = best == nullptr;
            // A filling layout beats a non-filling one whatever the scores. Otherwise the score
            // decides, then the covered area; on a full tie the earlier candidate stays, so table
            // order matters, with upright before transposed.
            if (!take && filling != bestFilling)
                take = filling;
            else if (!take)
                take = score > bestScore || (score == bestScore && area > bestArea);
            if (take) {
                best = c;
                bestTransposed = transposed;
                bestFilling = filling;
                bestScore = score;
                bestArea = area;
                bestRect = rect;
            }
        }
    }
    if (best == nullptr)
        return ZET_FALSE;

    const uint64_t rw = (uint32_t)(bestRect.right - bestRect.left);
    const uint64_t rh = (uint32_t)(bestRect.bottom - bestRect.top);
    for (uint32_t k = 0; k < n; k++) {
        const ZetAppRenderer2dLayoutTile &t = best->tiles[k];
        ZetRect r;
        // Both edges are derived from grid positions, not from a rounded tile width, so neighbours
        // share an edge without gap or overlap. A width of 1280 over 3 columns gives edges 0, 426,
        // 853 and 1280.
        r.left = (int32_t)((rw * t.x) / best->gridWidth) + bestRect.left;
        r.right = (int32_t)((rw * (t.x + t.size)) / best->gridWidth) + bestRect.left;
        r.top = (int32_t)((t.y * rh) / best->gridHeight) + bestRect.top;
        r.bottom = (int32_t)((rh * (t.y + t.size)) / best->gridHeight) + bestRect.top;
        rects[k] = bestTransposed ? ZetRect{r.top, r.left, r.bottom, r.right} : r;
        // The rank rises by one wherever the size changes from the previous tile: sizes 2, 1, 1
        // give ranks 0, 1, 1.
        if (ranks != nullptr)
            ranks[k] = k == 0 ? 0 : ranks[k - 1] + (t.size != best->tiles[k - 1].size ? 1 : 0);
    }
    return ZET_TRUE;
}

// Builds the width:height ranges in which Compute can use the whole window for some permitted
// candidate. Bounds are kept as integer pairs, so comparisons are cross products without rounding.
// A failed allocation leaves the slot null and the next snap tries again.
ZetBool ZetAppRenderer2dLayoutBuildRanges(ZetAppRenderer2dLayout *layout, uint32_t n, uint32_t e) {
    const ZetAppRenderer2dLayoutRow &row = ZetAppRenderer2dLayoutTable[n];
    const uint32_t slot = ZetAppRenderer2dLayoutRangeIndex(n, e);
    const ZetSizeT size = 2 * (ZetSizeT)row.count * sizeof(ZetAppRenderer2dLayoutRange);
    auto *list = (ZetAppRenderer2dLayoutRange *)ZetAllocatorAllocate(layout->allocator, size);
    if (list == nullptr) {
        ZET_LOG_WARNING(gAppRenderer2dLayoutRendererCategory.Get(),
                        "Unable to allocate the layout ranges of %" PRIu32 " tiles", n);
        return ZET_FALSE;
    }
    const uint64_t aW = layout->aspectWidth, aH = layout->aspectHeight;
    const uint64_t H = layout->horizontalTolerance, V = layout->verticalTolerance;
    uint32_t count = 0;
    // Compares with the last entry alone, so ranges must arrive in ascending order. Touching or
    // overlapping ranges merge: with 16:9 and tolerances of 90, a 1x1 grid gives 1440:900 to
    // 1600:810 in both orientations and ends as one entry.
    auto append = [&](uint64_t lowX, uint64_t lowY, uint64_t highX, uint64_t highY) {
        if (count > 0) {
            ZetAppRenderer2dLayoutRange &previous = list[count - 1];
            if ((Wide)previous.highX * lowY >= (Wide)previous.highY * lowX) {
                previous.highX = highX;
                previous.highY = highY;
                return;
            }
        }
        list[count++] = ZetAppRenderer2dLayoutRange{lowX, lowY, 0, highX, highY, 0};
    };
    auto usable = [&](const ZetAppRenderer2dLayoutCandidate *c, ZetBool transposed) {
        if (layout->equalGroups && !ZetAppRenderer2dLayoutCandidateFits(c, n, e))
            return false;
        return !layout->useOrientationFlags || ZetAppRenderer2dLayoutCandidateOrientationAllowed(c, transposed);
    };
    // Transposing inverts a grid's ratio, so walking the row backwards here and forwards below
    // yields ascending ratios, provided the row itself runs from narrow to wide.
    for (uint32_t i = row.count; i-- > 0;) {
        const ZetAppRenderer2dLayoutCandidate *c = &row.candidates[i];
        if (usable(c, ZET_TRUE))
            append(H * aW * c->gridHeight, aH * c->gridWidth * 100, c->gridHeight * aW * 100, V * aH * c->gridWidth);
    }
    for (uint32_t i = 0; i < row.count; i++) {
        const ZetAppRenderer2dLayoutCandidate *c = &row.candidates[i];
        if (usable(c, ZET_FALSE))
            append(H * aW * c->gridWidth, c->gridHeight * aH * 100, aW * c->gridWidth * 100, V * c->gridHeight * aH);
    }
    // Done after merging, because a merge replaces the high bound and would leave its length
    // stale.
    for (uint32_t i = 0; i < count; i++) {
        list[i].lowLength2 = list[i].lowX * list[i].lowX + list[i].lowY * list[i].lowY;
        list[i].highLength2 = list[i].highX * list[i].highX + list[i].highY * list[i].highY;
    }
    // The list is stored even when count is 0, so a pair without permitted candidates is not
    // rebuilt on each snap.
    layout->ranges[slot] = list;
    layout->rangeCounts[slot] = count;
    return ZET_TRUE;
}

// Moves the size to the nearest point on the line x:y, applies the minimum, then rounds one side
// up. For 1000x1000 and 16:9, q is -7000, the projection gives 1186x668, and rounding the width up
// gives 1188x668.
void ZetAppRenderer2dLayoutProjectSize(uint32_t *width, uint32_t *height, uint64_t x, uint64_t y,
                                       ZetBool roundHeight, uint32_t minWidth, uint32_t minHeight) {
    int64_t w = *width, ht = *height;
    const int64_t length2 = (int64_t)(x * x + y * y);
    if (length2 == 0) {
        *width = w < minWidth ? minWidth : (uint32_t)w;
        *height = ht < minHeight ? minHeight : (uint32_t)ht;
        return;
    }
    // q is negative when the size is narrower than x:y, so this arithmetic has to be signed.
    const int64_t q = (int64_t)y * w - (int64_t)x * ht;
    w -= ((int64_t)y * q) / length2;
    ht += ((int64_t)x * q) / length2;
    // A ratio with a zero part (a tolerance of 0) has no exact multiple: only the minimum applies.
    if (x == 0 || y == 0) {
        *width = w < minWidth ? minWidth : (uint32_t)w;
        *height = ht < minHeight ? minHeight : (uint32_t)ht;
        return;
    }
    // Finds the side whose minimum binds first, so that raising it along the ratio carries the
    // other past its own minimum. With a minimum of 320x180, 100x100 on 1:1 becomes 320x320.
    if ((int64_t)minHeight * w < (int64_t)minWidth * ht) {
        if (w < minWidth) {
            w = minWidth;
            ht = (int64_t)((y * minWidth) / x);
        }
    } else if (ht < minHeight) {
        ht = minHeight;
        w = (int64_t)((x * minHeight) / y);
    }
    // Counting up one by one until the ratio is exact ends at the ceiling below.
    if (roundHeight) {
        // Growing the height keeps the ratio at or below x:y, as a high bound needs; growing the
        // width in the other branch keeps it at or above, as a low bound needs.
        if ((Wide)x * (uint64_t)ht < (Wide)y * (uint64_t)w)
            ht = (int64_t)CeilDiv(y * (uint64_t)w, x);
    } else if ((Wide)y * (uint64_t)w < (Wide)x * (uint64_t)ht) {
        w = (int64_t)CeilDiv(x * (uint64_t)ht, y);
    }
    *width = (uint32_t)w;
    *height = (uint32_t)ht;
}

// Adjusts a proposed size to a ratio that BuildRanges lists. With a kept side it moves the other
// one within the range nearest the current size; otherwise it projects onto the nearest bound.
// keepWidth wins when both flags are set.
void ZetAppRenderer2dLayoutSnapSize(ZetAppRenderer2dLayout *layout, uint32_t n, uint32_t p, uint32_t *width,
                                    uint32_t *height, uint32_t currentWidth, uint32_t currentHeight,
                                    uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth, uint32_t maxHeight,
                                    ZetBool keepWidth, ZetBool keepHeight) {
    if (n == 0 || n > ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES)
        return;
    const uint32_t e = GroupIndex(n, p);
    const uint32_t slot = ZetAppRenderer2dLayoutRangeIndex(n, e);
    if (layout->ranges[slot] == nullptr && !ZetAppRenderer2dLayoutBuildRanges(layout, n, e))
        return; // no ranges: the proposed size stays
    const ZetAppRenderer2dLayoutRange *list = layout->ranges[slot];
    const uint32_t count = layout->rangeCounts[slot];
    if (count == 0)
        return;
    uint64_t w = *width, ht = *height;

    if (keepWidth || keepHeight) {
        // The current size, not the proposed one, selects the range. The first entry is taken
        // unconditionally, so d is non-null after the loop.
        const ZetAppRenderer2dLayoutRange *d = nullptr;
        Wide bestCloseness = 0;
        for (uint32_t i = 0; i < count; i++) {
            const Wide low = Closeness(currentWidth, currentHeight, list[i].lowX, list[i].lowY, list[i].lowLength2);
            if (d == nullptr || low > bestCloseness) {
                d = &list[i];
                bestCloseness = low;
            }
            const Wide high =
                Closeness(currentWidth, currentHeight, list[i].highX, list[i].highY, list[i].highLength2);
            if (high > bestCloseness) {
                d = &list[i];
                bestCloseness = high;
            }
        }
        // A zero ratio part (a squeeze of 100 % or more) would divide by 0: that bound is open.
        if (keepWidth) {
            if (w * d->lowY < ht * d->lowX)
                ht = (w * d->lowY) / d->lowX;
            else if (ht * d->highX < w * d->highY && d->highX != 0)
                ht = CeilDiv(w * d->highY, d->highX);
            // A height limit overrides the kept width, which moves to the nearest bound at that
            // height. With the range 1440:900 to 1600:810, 800x700 first becomes 800x500; a
            // minimum height of 540 then gives 864x540.
            if (ht < minHeight) {
                ht = minHeight;
                if (d->lowY != 0)
                    w = CeilDiv(minHeight * d->lowX, d->lowY);
            } else if (ht > maxHeight) {
                ht = maxHeight;
                if (d->highY != 0)
                    w = (maxHeight * d->highX) / d->highY;
            }
        } else {
            // The mirror case: the width rounds up to the low bound or down to the high one, so
            // the ratio stays inside the range. At height 500 and low bound 1440:900, a width of
            // 600 becomes 800.
            if (w * d->lowY < ht * d->lowX && d->lowY != 0)
                w = CeilDiv(ht * d->lowX, d->lowY);
            else if (ht * d->highX < w * d->highY)
                w = (ht * d->highX) / d->highY;
            if (w < minWidth) {
                w = minWidth;
                if (d->highX != 0)
                    ht = CeilDiv(minWidth * d->highY, d->highX);
            } else if (w > maxWidth) {
                w = maxWidth;
                if (d->lowX != 0)
                    ht = (maxWidth * d->lowY) / d->lowX;
            }
        }
        *width = (uint32_t)w;
        *height = (uint32_t)ht;
        return;
    }

    for (uint32_t i = 0; i < count; i++) {
        const ZetAppRenderer2dLayoutRange &r = list[i];
        // Ranges ascend, so a ratio below this low bound lies in the gap after the previous entry,
        // or before the first one. The closer bound wins, and a tie goes to the wider range.
        if ((Wide)w * r.lowY < (Wide)r.lowX * ht) {
            if (i == 0) {
                ZetAppRenderer2dLayoutProjectSize(width, height, r.lowX, r.lowY, ZET_FALSE, minWidth, minHeight);
                return;
            }
            const ZetAppRenderer2dLayoutRange &previous = list[i - 1];
            if (Closeness(w, ht, r.lowX, r.lowY, r.lowLength2) >=
                Closeness(w, ht, previous.highX, previous.highY, previous.highLength2))
                ZetAppRenderer2dLayoutProjectSize(width, height, r.lowX, r.lowY, ZET_FALSE, minWidth, minHeight);
            else
                ZetAppRenderer2dLayoutProjectSize(width, height, previous.highX, previous.highY, ZET_TRUE, minWidth,
                                                  minHeight);
            return;
        }
        if ((Wide)r.highX * ht >= (Wide)w * r.highY)
            return; // inside entry i
    }
    // The ratio is wider than the last range, so its high bound is the nearest.
    const ZetAppRenderer2dLayoutRange &last = list[count - 1];
    ZetAppRenderer2dLayoutProjectSize(width, height, last.highX, last.highY, ZET_TRUE, minWidth, minHeight);
}
