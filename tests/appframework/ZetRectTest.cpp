// Rectangle fitting and intersection, against values worked by hand.
#include <gtest/gtest.h>

#include "appframework/ZetRect.h"

namespace {

bool SameRect(const ZetRect &a, const ZetRect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The changed side is a product divided with truncation, and half the difference, truncated
// towards zero, moves the near edge. Growing {10, 20, 1010, 1020} to 16:9 gives 16 * 1000 / 9 =
// 1777, then 10 + (1000 - 1777) / 2 = 10 - 388 = -378 and -378 + 1777 = 1399. A zero in the ratio
// leaves the rectangle as it was.
TEST(Rect, FitAspectShrinksOrGrowsOneSideCentred) {
    struct Case {
        ZetRect in;
        uint32_t x, y;
        ZetBool inside;
        ZetRect out;
    } cases[] = {
        // 1000x1000 inside 1120:900: height 900000 / 1120 = 803, top (1000 - 803) / 2.
        {{0, 0, 1000, 1000}, 1120, 900, ZET_TRUE, {0, 98, 1000, 901}},
        // 1920x1080 inside 4:3: width 4 * 1080 / 3 = 1440, left (1920 - 1440) / 2.
        {{0, 0, 1920, 1080}, 4, 3, ZET_TRUE, {240, 0, 1680, 1080}},
        // Growing 1920x1080 to 4:3 raises the height to 1440, centred.
        {{0, 0, 1920, 1080}, 4, 3, ZET_FALSE, {0, -180, 1920, 1260}},
        // Growing 1000x1000 to 16:9 widens it to 1777.
        {{10, 20, 1010, 1020}, 16, 9, ZET_FALSE, {-378, 20, 1399, 1020}},
        // 8K window, products beyond 32 bits: 7680x4320 inside 16*70:9*100.
        {{0, 0, 7680, 4320}, 1120000, 900000, ZET_TRUE, {1152, 0, 6528, 4320}},
        {{5, 5, 50, 60}, 0, 9, ZET_TRUE, {5, 5, 50, 60}},
        {{5, 5, 50, 60}, 16, 0, ZET_FALSE, {5, 5, 50, 60}},
    };
    for (const Case &c : cases) {
        ZetRect r = c.in;
        ZetRectFitAspect(&r, c.x, c.y, c.inside);
        EXPECT_TRUE(SameRect(r, c.out)) << c.x << ":" << c.y << " gave " << r.left << "," << r.top << ","
                                        << r.right << "," << r.bottom;
    }
}

// Left and top are the larger of the two, right and bottom the smaller, but not less than left and
// top. For {0, 0, 10, 10} and {20, 30, 40, 50} the right edge would be 10 and is raised to 20.
TEST(Rect, IntersectClampsDisjointToEmptyAtLargerCorner) {
    struct Case {
        ZetRect a, b, out;
    } cases[] = {
        {{0, 0, 100, 100}, {50, 20, 150, 80}, {50, 20, 100, 80}},
        {{0, 0, 100, 100}, {10, 10, 20, 20}, {10, 10, 20, 20}},
        {{0, 0, 10, 10}, {20, 30, 40, 50}, {20, 30, 20, 30}},
        {{20, 30, 40, 50}, {0, 0, 10, 10}, {20, 30, 20, 30}},
        {{-50, -50, 0, 0}, {-10, -100, 100, -20}, {-10, -50, 0, -20}},
    };
    for (const Case &c : cases) {
        ZetRect r;
        ZetRectIntersect(&c.a, &c.b, &r);
        EXPECT_TRUE(SameRect(r, c.out)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        // The result may be written over the first operand, so its edges must not be read after
        // they are overwritten.
        ZetRect inPlace = c.a;
        ZetRectIntersect(&inPlace, &c.b, &inPlace);
        EXPECT_TRUE(SameRect(inPlace, c.out));
    }
}

} // namespace
