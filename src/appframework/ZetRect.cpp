// Rectangle fitting and intersection. The products are 64-bit: 8K windows times
// large ratio terms overflow 32 bits.
#include "appframework/ZetRect.h"

#include <algorithm>

void ZetRectFitAspect(ZetRect *rect, uint32_t x, uint32_t y, ZetBool inside) {
    if (x == 0 || y == 0) {
        return;
    }
    const uint64_t width = (uint32_t)(rect->right - rect->left);
    const uint64_t height = (uint32_t)(rect->bottom - rect->top);
    const uint64_t e = (uint64_t)y * width;
    const uint64_t f = (uint64_t)x * height;
    // e < f means the rectangle is taller than x:y, so shrinking then cuts the height, while
    // growing widens it. Fitting 100 x 100 inside 16:9 gives e = 900 and f = 1600, a new height of
    // 900 / 16 = 56, then top 22 and bottom 78.
    if ((e < f) == (inside != ZET_FALSE)) {
        const int64_t newHeight = (int64_t)(e / x);
        rect->top = (int32_t)(((int64_t)rect->top + rect->bottom - newHeight) / 2);
        rect->bottom = (int32_t)(rect->top + newHeight);
    } else {
        const int64_t newWidth = (int64_t)(f / y);
        rect->left = (int32_t)(((int64_t)rect->left + rect->right - newWidth) / 2);
        rect->right = (int32_t)(rect->left + newWidth);
    }
}

void ZetRectIntersect(const ZetRect *a, const ZetRect *b, ZetRect *out) {
    ZetRect r;
    r.left = std::max(a->left, b->left);
    r.top = std::max(a->top, b->top);
    // Clamping to r.left and r.top keeps width and height from going negative; r holds the result
    // until both inputs are read.
    r.right = std::max(r.left, std::min(a->right, b->right));
    r.bottom = std::max(r.top, std::min(a->bottom, b->bottom));
    *out = r;
}
