// The tile layout engine: the arrangement table checks itself, compute and snap
// give the worked cases of the layout rules, and over a grid of window sizes from
// 100 to 7680 pixels both agree with the rules worked in Python's integers.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appframework/ZetAppRenderer2dLayout.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// Row n holds the candidate arrangements for n tiles, so the tile count is the index itself. Rows
// run from 0, which is empty, to 32. There is no bounds check, so callers must stay in that range.
const ZetAppRenderer2dLayoutRow &LayoutRow(uint32_t n) { return ZetAppRenderer2dLayoutTable[n]; }

// The application logic's options: 16:9 tiles, 30 % narrower, 0 % lower, all three flags.
class Layout : public ::testing::Test {
  protected:
    void SetUp() override { ZetAppRenderer2dLayoutConstruct(&layout_, 16, 9, 30, 0, 1, 1, 1, allocator_); }
    void TearDown() override { ZetAppRenderer2dLayoutDestruct(&layout_); }

    // Fills the outputs with values that no arrangement gives, -1 for each edge and 99 for each
    // rank, before the call. A test can then tell an untouched output from a computed one. Success
    // is reported through ok, since the rectangles come back either way.
    std::vector<ZetRect> Compute(uint32_t n, uint32_t p, uint32_t w, uint32_t h, std::vector<uint32_t> *ranks,
                                 bool *ok) {
        std::vector<ZetRect> rects(n, ZetRect{-1, -1, -1, -1});
        ranks->assign(n, 99);
        *ok = ZetAppRenderer2dLayoutCompute(&layout_, n, p, w, h, rects.data(), ranks->data());
        return rects;
    }
    // Wraps the in-place snap so that tests can compare a returned pair. The bounds are the same
    // for each call: at least 160 by 90 and at most 7680 by 4320.
    std::pair<uint32_t, uint32_t> Snap(uint32_t n, uint32_t p, uint32_t w, uint32_t h, uint32_t cw, uint32_t ch,
                                       ZetBool keepWidth, ZetBool keepHeight) {
        ZetAppRenderer2dLayoutSnapSize(&layout_, n, p, &w, &h, cw, ch, 160, 90, 7680, 4320, keepWidth, keepHeight);
        return {w, h};
    }

    // Must outlive the layout, which is constructed with it. Tests use it to make a chosen
    // allocation fail.
    ZetTestAllocator allocator_;
    ZetAppRenderer2dLayout layout_;
};

// Pins the shape of the table: the number of candidates per row, and how many of them may not be
// transposed or leave part of their grid empty. Adding or dropping a candidate means updating its
// row here as well as the totals.
TEST(LayoutTable, RowCountsAndFlags) {
    const uint32_t counts[33] = {0,  1,  1,  3,  5,  12, 22, 29, 35, 28, 37, 35, 46, 23, 38, 37, 31,
                                 12, 10, 9,  5,  6,  7,  10, 6,  6,  7,  6,  10, 7,  5,  6,  7};
    uint32_t total = 0, notTransposable = 0, notFilling = 0;
    for (uint32_t n = 0; n <= 32; n++) {
        // Fatal, so a wrong row count stops the test before the candidates of that row are walked.
        ASSERT_EQ(LayoutRow(n).count, counts[n]) << "row " << n;
        for (uint32_t i = 0; i < LayoutRow(n).count; i++) {
            const ZetAppRenderer2dLayoutCandidate &c = LayoutRow(n).candidates[i];
            EXPECT_EQ(c.upright, 1) << n << "/" << i;
            EXPECT_EQ(c.reserved, 0);
            notTransposable += c.transposed == 0;
            notFilling += c.fills == 0;
            total++;
        }
    }
    // The sum of the 33 row counts above.
    EXPECT_EQ(total, 502u);
    EXPECT_EQ(notTransposable, 11u);
    EXPECT_EQ(notFilling, 39u);
}

// Checks each arrangement in grid cells: tiles stay inside the grid, do not overlap, and are
// listed from largest to smallest.
TEST(LayoutTable, TilesInsideGridDisjointLargestFirst) {
    for (uint32_t n = 1; n <= 32; n++) {
        for (uint32_t i = 0; i < LayoutRow(n).count; i++) {
            const ZetAppRenderer2dLayoutCandidate &c = LayoutRow(n).candidates[i];
            // Collects the cells taken so far. A tile of size 2 at (0, 0) claims four of them, and
            // a later tile that claims one again makes the insert report false.
            std::set<std::pair<uint32_t, uint32_t>> cells;
            for (uint32_t k = 0; k < n; k++) {
                const ZetAppRenderer2dLayoutTile &t = c.tiles[k];
                // A tile of size 0 would claim no cells and so pass the overlap check unnoticed.
                ASSERT_GT(t.size, 0u);
                EXPECT_LE(t.x + t.size, c.gridWidth) << n << "/" << i << " tile " << k;
                EXPECT_LE(t.y + t.size, c.gridHeight) << n << "/" << i << " tile " << k;
                if (k > 0) {
                    EXPECT_LE(t.size, c.tiles[k - 1].size) << n << "/" << i << " tile " << k;
                }
                for (uint32_t dx = 0; dx < t.size; dx++)
                    for (uint32_t dy = 0; dy < t.size; dy++)
                        EXPECT_TRUE(cells.insert({t.x + dx, t.y + dy}).second) << n << "/" << i << " tile " << k;
            }
        }
    }
}

// Spells out the arrangements for up to six tiles. The index is the position in the row, so their
// order in the table is fixed too.
TEST(LayoutTable, GivenArrangementsAsGiven) {
    struct Given {
        uint32_t n, index, w, h, fills, upright, transposed;
        // Three numbers per tile, so tile k starts at 3 * k. The first entry for three tiles is a
        // pyramid: one tile of size 2 at (1, 0) above two at (0, 2) and (2, 2). They cover 12 of
        // the 16 cells of a 4 by 4 grid, hence fills is 0, and transposed is 0 because it must
        // stay upright. The next entry covers 4 + 1 + 1 = 6 cells of a 3 by 2 grid, so fills is 1.
        std::vector<uint32_t> tiles; // x, y, size per tile
    } given[] = {
        {1, 0, 1, 1, 1, 1, 1, {0, 0, 1}},
        {2, 0, 2, 1, 1, 1, 1, {0, 0, 1, 1, 0, 1}},
        {3, 0, 4, 4, 0, 1, 0, {1, 0, 2, 0, 2, 2, 2, 2, 2}},
        {3, 1, 3, 2, 1, 1, 1, {0, 0, 2, 2, 0, 1, 2, 1, 1}},
        {3, 2, 3, 1, 1, 1, 1, {0, 0, 1, 1, 0, 1, 2, 0, 1}},
        {4, 0, 2, 2, 1, 1, 1, {0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}},
        {4, 1, 4, 3, 1, 1, 1, {0, 0, 3, 3, 0, 1, 3, 1, 1, 3, 2, 1}},
        {4, 2, 5, 3, 1, 1, 1, {0, 0, 3, 3, 0, 2, 3, 2, 1, 4, 2, 1}},
        {4, 3, 5, 2, 1, 1, 1, {0, 0, 2, 2, 0, 2, 4, 0, 1, 4, 1, 1}},
        {4, 4, 4, 1, 1, 1, 1, {0, 0, 1, 1, 0, 1, 2, 0, 1, 3, 0, 1}},
        {5, 0, 5, 4, 1, 1, 1, {0, 0, 4, 4, 0, 1, 4, 1, 1, 4, 2, 1, 4, 3, 1}},
        {5, 1, 6, 4, 0, 1, 0, {1, 0, 2, 3, 0, 2, 0, 2, 2, 2, 2, 2, 4, 2, 2}},
        {6, 0, 3, 3, 1, 1, 1, {0, 0, 2, 2, 0, 1, 2, 1, 1, 0, 2, 1, 1, 2, 1, 2, 2, 1}},
        {6, 1, 3, 2, 1, 1, 1, {0, 0, 1, 1, 0, 1, 2, 0, 1, 0, 1, 1, 1, 1, 1, 2, 1, 1}},
        {6, 2, 4, 3, 1, 1, 1, {0, 0, 2, 2, 0, 2, 0, 2, 1, 1, 2, 1, 2, 2, 1, 3, 2, 1}},
    };
    for (const Given &g : given) {
        const ZetAppRenderer2dLayoutCandidate &c = LayoutRow(g.n).candidates[g.index];
        EXPECT_EQ(c.gridWidth, g.w) << g.n << "/" << g.index;
        EXPECT_EQ(c.gridHeight, g.h);
        EXPECT_EQ(c.fills, g.fills);
        EXPECT_EQ(c.upright, g.upright);
        EXPECT_EQ(c.transposed, g.transposed);
        for (uint32_t k = 0; k < g.n; k++) {
            EXPECT_EQ(c.tiles[k].x, g.tiles[3 * k]) << g.n << "/" << g.index << " tile " << k;
            EXPECT_EQ(c.tiles[k].y, g.tiles[3 * k + 1]);
            EXPECT_EQ(c.tiles[k].size, g.tiles[3 * k + 2]);
        }
    }
}

TEST(LayoutTable, EveryCountUpTo18HasArrangementsWithoutAndWithOnePreferred) {
    for (uint32_t n = 1; n <= 18; n++) {
        // For 5 tiles the two values tried are 4 and 0. For a single tile both are 0, so the same
        // check runs twice.
        for (uint32_t e : {n - 1, 0u}) {
            bool found = false;
            for (uint32_t i = 0; i < LayoutRow(n).count && !found; i++)
                found = ZetAppRenderer2dLayoutCandidateFits(&LayoutRow(n).candidates[i], n, e);
            EXPECT_TRUE(found) << "N " << n << " e " << e;
        }
    }
}

// A 1920 by 1080 window has exactly the tile ratio, so the tile covers it with no border. The
// square window is too tall for the range of ratios and leaves bars above and below.
TEST_F(Layout, OneTileFillsOrLetterboxes) {
    std::vector<uint32_t> ranks;
    bool ok;
    std::vector<ZetRect> r = Compute(1, 0, 1920, 1080, &ranks, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r[0].left, 0);
    EXPECT_EQ(r[0].top, 0);
    EXPECT_EQ(r[0].right, 1920);
    EXPECT_EQ(r[0].bottom, 1080);
    EXPECT_EQ(ranks[0], 0u);
    // Fitted to 1120:900 (the tile ratio narrowed by 70 %): height 803, top 98.
    r = Compute(1, 0, 1000, 1000, &ranks, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r[0].left, 0);
    EXPECT_EQ(r[0].top, 98);
    EXPECT_EQ(r[0].right, 1000);
    // 1000 * 900 / 1120 is 803 rounded down, and half of the remaining 197 is 98, so the tile ends
    // at 98 + 803 = 901. The odd pixel goes to the bar below, which is 99 high.
    EXPECT_EQ(r[0].bottom, 901);
}

// Both windows hold exactly two tiles of 960 by 540, once next to each other and once on top of
// each other. The shared edges must be equal, so there is neither a gap nor an overlap between the
// tiles.
TEST_F(Layout, TwoTilesSideBySideOrStacked) {
    std::vector<uint32_t> ranks;
    bool ok;
    std::vector<ZetRect> r = Compute(2, 0, 1920, 540, &ranks, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r[0].top, r[1].top);
    EXPECT_EQ(r[0].right, r[1].left);
    EXPECT_EQ(r[1].right - r[0].left, 1920);
    r = Compute(2, 0, 960, 1080, &ranks, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r[0].left, r[1].left);
    EXPECT_EQ(r[0].bottom, r[1].top);
    EXPECT_EQ(r[1].bottom - r[0].top, 1080);
}

TEST_F(Layout, NoArrangementForSomePreferredCounts) {
    std::vector<uint32_t> ranks;
    bool ok;
    // Three tiles with two preferred and ten with three have no arrangement, zero tiles give
    // nothing to lay out, and 33 lies past the last table row of 32.
    for (auto [n, p] : {std::pair{3u, 2u}, std::pair{10u, 3u}, std::pair{0u, 0u}, std::pair{33u, 0u}}) {
        std::vector<ZetRect> r = Compute(n, p, 1280, 720, &ranks, &ok);
        EXPECT_FALSE(ok) << n << "," << p;
        for (uint32_t k = 0; k < n; k++)
            EXPECT_EQ(r[k].left, -1) << "outputs must stay untouched";
    }
}

TEST_F(Layout, PyramidNeverTransposed) {
    // A transposed pyramid would put one tile left of two stacked ones, offset by half a tile.
    std::vector<uint32_t> ranks;
    bool ok;
    // The windows go from three times as wide as high, 600 by 200, to far taller than wide, 600 by
    // 4000.
    for (uint32_t h = 200; h <= 4000; h += 50) {
        std::vector<ZetRect> r = Compute(3, 0, 600, h, &ranks, &ok);
        ASSERT_TRUE(ok);
        const bool transposedPyramid = r[1].left == r[2].left && r[0].right <= r[1].left &&
                                       2 * r[0].top == r[1].top + r[1].bottom - (r[0].bottom - r[0].top);
        EXPECT_FALSE(transposedPyramid) << "height " << h;
    }
}

// Tiles of equal size share a rank, and rank 0 belongs to the largest.
TEST_F(Layout, RanksFollowSizeClasses) {
    std::vector<uint32_t> ranks;
    bool ok;
    for (uint32_t n = 1; n <= 18; n++) {
        // A preferred count above the number of tiles must act like none at all: with 5 tiles, 0
        // and 6 both give five equal ranks of 0.
        for (uint32_t p : {0u, n + 1}) {
            Compute(n, p, 1280, 720, &ranks, &ok);
            ASSERT_TRUE(ok) << n;
            EXPECT_EQ(ranks, std::vector<uint32_t>(n, 0)) << "N " << n << " P " << p;
        }
    }
    // One preferred tile out of five takes the first place and is wider than the others, which all
    // share one width and rank 1.
    std::vector<ZetRect> r = Compute(5, 1, 1280, 720, &ranks, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ranks, (std::vector<uint32_t>{0, 1, 1, 1, 1}));
    EXPECT_GT(r[0].right - r[0].left, r[1].right - r[1].left);
    for (uint32_t k = 2; k < 5; k++)
        EXPECT_EQ(r[k].right - r[k].left, r[1].right - r[1].left);
}

// Sizes already within the range of ratios come back as they are. 1920 by 1080 lies right on its
// wide end, so the end itself counts as inside, and with no tiles there is no ratio to enforce.
TEST_F(Layout, SnapInsideRangeUnchanged) {
    EXPECT_EQ(Snap(1, 0, 1920, 1080, 1920, 1080, 0, 0), std::pair(1920u, 1080u));
    EXPECT_EQ(Snap(0, 0, 1234, 567, 1234, 567, 0, 0), std::pair(1234u, 567u));
    EXPECT_EQ(Snap(4, 0, 1600, 900, 1600, 900, 0, 0), std::pair(1600u, 900u));
}

TEST_F(Layout, SnapKeepWidthChangesOnlyHeightWithinBounds) {
    // One tile, dragged right edge: 1000 wide takes the height of the nearest ratio end.
    auto [w, h] = Snap(1, 0, 1000, 100, 1000, 600, 1, 0);
    EXPECT_EQ(w, 1000u);
    EXPECT_EQ(h, 563u); // ceil(1000 * 900 / 1600)
    // A height of 5000 is over the limit of 4320, and at that height the wide end gives 4320 *
    // 1600 / 900 = 7680. The width therefore changes even though it was to be kept: the bounds
    // come before the kept side.
    std::tie(w, h) = Snap(1, 0, 7600, 5000, 7600, 5000, 1, 0);
    EXPECT_EQ(h, 4320u); // beyond the maximum height: the width follows the high end
    EXPECT_EQ(w, 7680u);
    // At the narrow end a width of 100 would need a height of about 80, which is under the minimum
    // of 90, so here too the kept width gives way.
    std::tie(w, h) = Snap(1, 0, 100, 1000, 100, 1000, 1, 0);
    EXPECT_EQ(h, 90u); // below the minimum height: the width follows the low end
    EXPECT_EQ(w, 112u); // ceil(90 * 1120 / 900)
}

// Running out of memory must leave the size alone and log one warning, and must not be remembered
// as a result.
TEST_F(Layout, SnapWithoutRangeMemoryKeepsSize) {
    ZetLogCapture capture;
    ZetLogRegisterCategory("ZetRenderer", "Direct X Renderer Log");
    // Makes the next allocation fail, which is the one for the ranges. The fixture has snapped
    // nothing yet, so they have not been built.
    allocator_.failNext(1);
    // 3000 by 200 is a ratio of 15, while three 16:9 tiles in a row reach about 5.3. The size is
    // well out of range, and it stays as it is just because the ranges are missing.
    EXPECT_EQ(Snap(3, 0, 3000, 200, 3000, 200, 0, 0), std::pair(3000u, 200u));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Unable to allocate the layout ranges of 3 tiles"), 1u);
    // A later snap builds the ranges and moves the size.
    EXPECT_NE(Snap(3, 0, 3000, 200, 3000, 200, 0, 0), std::pair(3000u, 200u));
}

TEST(LayoutProjectSize, ProjectsOntoRatio) {
    // The 337 in the first worked case is 16 * 16 + 9 * 9, the divisor for projecting a point onto
    // the line of that ratio. roundHeight tells which side is worked out again from the other
    // afterwards. A ratio of 0:0 skips the projection and leaves just the minimum: 500 by 300
    // passes unchanged, while 100 by 50 is raised to 160 by 90.
    struct Case {
        uint32_t w, h, x, y;
        ZetBool roundHeight;
        uint32_t outW, outH;
    } cases[] = {
        // q = 9*1000 - 16*1000 = -7000; w = 1000 + 9*7000/337 = 1186, h = 1000 - 16*7000/337 = 668; then
        // the height counted up to ceil(9*1186/16) = 668 (exact already: 9*1186 = 10674 <= 16*668 = 10688).
        {1000, 1000, 16, 9, ZET_TRUE, 1186, 668},
        // The same projection with the width counted up: 16*668/9 -> 1188.
        {1000, 1000, 16, 9, ZET_FALSE, 1188, 668},
        // Far below the minimum: raised to (160, 90).
        {10, 10, 16, 9, ZET_TRUE, 160, 90},
        {500, 300, 0, 0, ZET_TRUE, 500, 300},
        {100, 50, 0, 0, ZET_TRUE, 160, 90},
    };
    for (const Case &c : cases) {
        // Copies, because the function changes its arguments in place and the messages below still
        // need the input.
        uint32_t w = c.w, h = c.h;
        ZetAppRenderer2dLayoutProjectSize(&w, &h, c.x, c.y, c.roundHeight, 160, 90);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " onto " << c.x << ":" << c.y;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " onto " << c.x << ":" << c.y;
    }
}

// Sends the compiled table to a Python script, which works out the expected results with its own
// integers, and then replays each line it prints against compute and snap. The table is sent and
// not repeated in Python, so both sides work from the same arrangements.
TEST_F(Layout, ComputeAndSnapAgreeWithPythonOverWindowGrid) {
    std::ostringstream table;
    for (uint32_t n = 1; n <= 32; n++) {
        for (uint32_t i = 0; i < LayoutRow(n).count; i++) {
            const ZetAppRenderer2dLayoutCandidate &c = LayoutRow(n).candidates[i];
            // One line per candidate: tile count, grid width and height, the three flags, then x,
            // y and size for each tile. The casts have the flags written as numbers even if their
            // type is character-sized.
            table << n << ' ' << c.gridWidth << ' ' << c.gridHeight << ' ' << int(c.fills) << ' ' << int(c.upright)
                  << ' ' << int(c.transposed);
            for (uint32_t k = 0; k < n; k++)
                table << ' ' << c.tiles[k].x << ' ' << c.tiles[k].y << ' ' << c.tiles[k].size;
            table << '\n';
        }
    }
    const auto [status, printed] =
        ZetRunToolOnDocuments({table.str()}, std::string("python3 ") + ZET_TESTS_DIR + "/appframework/layout_oracle.py");
    // On failure the message carries just the first 2000 characters of the tool's output.
    ASSERT_EQ(status, 0) << printed.substr(0, 2000);
    std::istringstream lines(printed);
    std::string line;
    size_t checked = 0;
    // A line that starts with C is a compute case, with its inputs, an arrow and the expected
    // outcome. One that starts with S is a snap case, with a mode, the inputs, an arrow and the
    // expected width and height.
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind, arrow;
        in >> kind;
        if (kind == "C") {
            uint32_t n, p, w, h;
            in >> n >> p >> w >> h >> arrow;
            std::vector<uint32_t> ranks;
            bool ok;
            std::vector<ZetRect> r = Compute(n, p, w, h, &ranks, &ok);
            std::ostringstream mine;
            // Rebuilds the text in the script's own form: 1 and then four edges and a rank per
            // tile, or a bare 0 when there is no arrangement.
            mine << (ok ? 1 : 0);
            for (uint32_t k = 0; ok && k < n; k++)
                mine << ' ' << r[k].left << ' ' << r[k].top << ' ' << r[k].right << ' ' << r[k].bottom << ' '
                     << ranks[k];
            std::string expected;
            // Skips the blank after the arrow, since the text built above has none in front and
            // the two are compared exactly.
            std::getline(in >> std::ws, expected);
            ASSERT_EQ(mine.str(), expected) << line;
        } else {
            ASSERT_EQ(kind, "S") << line;
            uint32_t mode, n, p, w, h, cw, ch, ew, eh;
            in >> mode >> n >> p >> w >> h >> cw >> ch >> arrow >> ew >> eh;
            // Mode 1 keeps the width, mode 2 keeps the height, and any other mode keeps neither.
            // The check is fatal, so the first mismatch ends the run and shows its line.
            ASSERT_EQ(Snap(n, p, w, h, cw, ch, mode == 1, mode == 2), std::pair(ew, eh)) << line;
        }
        checked++;
    }
    // Guards against a script that exits with status 0 but prints little or nothing, in which case
    // the loop would have passed with hardly a comparison.
    EXPECT_GT(checked, 10000u);
}

} // namespace
