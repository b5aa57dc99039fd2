// Window rectangles in pixels and the two operations the layout engine and the
// window capturers share. A library of its own on Os alone (appframework_Rect),
// so the capturers below the framework link it without linking the framework.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ZetRect;

// Shrinks (inside) or grows (!inside) one side so that width:height = x:y, keeping
// the rectangle centred. Nothing happens when x or y is 0.
void ZetRectFitAspect(ZetRect *rect, uint32_t x, uint32_t y, ZetBool inside);
// The common part of a and b; disjoint rectangles give an empty rectangle at the
// larger left and top. out may be a or b.
void ZetRectIntersect(const ZetRect *a, const ZetRect *b, ZetRect *out);
