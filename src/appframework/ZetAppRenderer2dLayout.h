// The tile layout engine: picks one hand-made arrangement of N tiles (N <= 32)
// from a constant table, fits it into a window with letterboxing and returns a
// rectangle and a size rank per tile; it also snaps a proposed window size to
// the nearest width:height ratio some arrangement can fill. Its only state is a
// cache of ratio ranges per (N, last preferred tile), built on first snap and
// never invalidated. No lock of its own: the renderer calls it under its layout
// lock. All products are 64-bit, so 4K and 8K windows lay out exactly.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"
#include "appframework/ZetRect.h"

#define ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES 32u
#define ZET_APP_RENDERER_2D_LAYOUT_RANGE_SLOTS 528u // 32 * 33 / 2

typedef struct ZetAppRenderer2dLayoutOptions {
    uint32_t aspectWidth;   // tile aspect, width part
    uint32_t aspectHeight;  // tile aspect, height part
    uint32_t widthSqueeze;  // percent a tile may be narrowed when the window is too narrow
    uint32_t heightSqueeze; // percent a tile may be lowered when the window is too wide
    ZetBool equalGroups;    // preferred tiles one size, the others one smaller size
    ZetBool useOrientationFlags;
    ZetBool preferFilling;
} ZetAppRenderer2dLayoutOptions;

// A square of size x size grid cells at cell (x, y); a cell has the tile aspect.
typedef struct ZetAppRenderer2dLayoutTile {
    uint32_t x;
    uint32_t y;
    uint32_t size;
} ZetAppRenderer2dLayoutTile;

typedef struct ZetAppRenderer2dLayoutCandidate {
    uint32_t gridWidth;
    uint32_t gridHeight;
    uint8_t fills;      // may stretch to fill a window whose ratio is inside the tolerance
    uint8_t upright;    // may be used as drawn
    uint8_t transposed; // may be used with x and y exchanged
    uint8_t reserved;
    const ZetAppRenderer2dLayoutTile *tiles; // N tiles, largest first
} ZetAppRenderer2dLayoutCandidate;

typedef struct ZetAppRenderer2dLayoutRow {
    const ZetAppRenderer2dLayoutCandidate *candidates;
    uint32_t count;
} ZetAppRenderer2dLayoutRow;

// Rows indexed by N = 0..32; row 0 is empty. Order within a row decides ties.
extern const ZetAppRenderer2dLayoutRow ZetAppRenderer2dLayoutTable[ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES + 1];

// The narrowest (low) and widest (high) width:height ratio a run of arrangements fills.
typedef struct ZetAppRenderer2dLayoutRange {
    uint64_t lowX;
    uint64_t lowY;
    uint64_t lowLength2;
    uint64_t highX;
    uint64_t highY;
    uint64_t highLength2;
} ZetAppRenderer2dLayoutRange;

typedef struct ZetAppRenderer2dLayout {
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    uint32_t horizontalTolerance; // 100 - widthSqueeze, 0 from 100
    uint32_t verticalTolerance;   // 100 - heightSqueeze, 0 from 100
    ZetBool equalGroups;
    ZetBool useOrientationFlags;
    ZetBool preferFilling;
    ZetAllocator *allocator;
    // Slot (N, e) at e + N(N - 1) / 2; a list has room for 2 * count(N) entries.
    ZetAppRenderer2dLayoutRange *ranges[ZET_APP_RENDERER_2D_LAYOUT_RANGE_SLOTS];
    uint32_t rangeCounts[ZET_APP_RENDERER_2D_LAYOUT_RANGE_SLOTS];
} ZetAppRenderer2dLayout;

ZetAppRenderer2dLayoutOptions *ZetAppRenderer2dLayoutOptionsConstruct(
    ZetAppRenderer2dLayoutOptions *options, uint32_t aspectWidth, uint32_t aspectHeight, uint32_t widthSqueeze,
    uint32_t heightSqueeze, ZetBool equalGroups, ZetBool useOrientationFlags, ZetBool preferFilling);

ZetAppRenderer2dLayout *ZetAppRenderer2dLayoutConstruct(ZetAppRenderer2dLayout *layout, uint32_t aspectWidth,
                                                        uint32_t aspectHeight, uint32_t widthSqueeze,
                                                        uint32_t heightSqueeze, ZetBool equalGroups,
                                                        ZetBool useOrientationFlags, ZetBool preferFilling,
                                                        ZetAllocator *allocator);
void ZetAppRenderer2dLayoutDestruct(ZetAppRenderer2dLayout *layout);

// Rectangles and ranks (rank 0 the largest tiles; ranks may be null) of N tiles, P
// of them preferred. False, outputs untouched, when no arrangement passes.
ZetBool ZetAppRenderer2dLayoutCompute(ZetAppRenderer2dLayout *layout, uint32_t n, uint32_t p, uint32_t width,
                                      uint32_t height, ZetRect *rects, uint32_t *ranks);
// Moves the proposed *width x *height onto a ratio some arrangement fills; keepWidth
// or keepHeight when the user drags one edge. Nothing happens for N = 0.
void ZetAppRenderer2dLayoutSnapSize(ZetAppRenderer2dLayout *layout, uint32_t n, uint32_t p, uint32_t *width,
                                    uint32_t *height, uint32_t currentWidth, uint32_t currentHeight,
                                    uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth, uint32_t maxHeight,
                                    ZetBool keepWidth, ZetBool keepHeight);
// Moves a size onto the ratio x:y (orthogonal projection, then counted up to the
// exact ratio: the height with roundHeight, else the width), at least the minimum.
void ZetAppRenderer2dLayoutProjectSize(uint32_t *width, uint32_t *height, uint64_t x, uint64_t y,
                                       ZetBool roundHeight, uint32_t minWidth, uint32_t minHeight);
// Fills cache slot (N, e); false (logged) when its list cannot be allocated.
ZetBool ZetAppRenderer2dLayoutBuildRanges(ZetAppRenderer2dLayout *layout, uint32_t n, uint32_t e);
inline uint32_t ZetAppRenderer2dLayoutRangeIndex(uint32_t n, uint32_t e) { return e + n * (n - 1) / 2; }

// The equal-groups test: preferred tiles 0..e one size, the rest one size, a drop between.
ZetBool ZetAppRenderer2dLayoutCandidateFits(const ZetAppRenderer2dLayoutCandidate *candidate, uint32_t n,
                                            uint32_t e);
ZetBool ZetAppRenderer2dLayoutCandidateOrientationAllowed(const ZetAppRenderer2dLayoutCandidate *candidate,
                                                          ZetBool transposed);
