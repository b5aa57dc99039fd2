// A label drawn over video: a rectangle in percent of the drawing area with a
// background, an optional picture and texts. Copies share the picture block and
// copy the texts; the renderer's cache node stays with the label it was made for.
// Labels carry no lock: the window's label lock guards the labels it draws.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetVector.h"
#include "appframework/ZetUiText.h"

typedef struct ZetUiLabel {
    int32_t x; // percent of the drawing area
    int32_t y;
    uint32_t width;
    uint32_t height;
    uint8_t red; // background
    uint8_t green;
    uint8_t blue;
    uint8_t pad;
    ZetDataBufferImpl *pictureBlock; // shared; null without picture
    uint8_t *pixels;                 // R, G, B, A rows of width * 4 bytes, in pictureBlock
    uintptr_t pictureWords[2];
    uint32_t pictureWidth;
    uint32_t pictureHeight;
    uintptr_t pictureValue;     // the caller's value stored with the picture
    uint32_t pictureAlignment;  // 0 left or bottom, 1 centred, 2 right or top
    uint32_t secondAlignment;   // kept, not used in drawing
    uint32_t backgroundAlpha;
    uint32_t textAlignment;     // 0 centred, 1 left, 2 right
    ZetVector_ZetUiText texts;
    void *cacheNode; // the renderer's, never copied
    ZetAllocator *allocator;
} ZetUiLabel;

ZetUiLabel *ZetUiLabelConstruct(ZetUiLabel *label, int32_t x, int32_t y, uint32_t width, uint32_t height,
                                ZetAllocator *allocator);
ZetUiLabel *ZetUiLabelConstructCopy(ZetUiLabel *label, const ZetUiLabel *src);
ZetUiLabel *ZetUiLabelAssign(ZetUiLabel *label, const ZetUiLabel *src);
void ZetUiLabelDestruct(ZetUiLabel *label);
ZetBool ZetUiLabelEqual(const ZetUiLabel *a, const ZetUiLabel *b); // identity
ZetBool ZetUiLabelLess(const ZetUiLabel *a, const ZetUiLabel *b);  // address order
// Copies width * height * 4 bytes into a new shared block (none for an empty
// picture) and releases the old one; false when the block cannot be allocated.
ZetBool ZetUiLabelSetPicture(ZetUiLabel *label, const uint8_t *pixels, uint32_t width, uint32_t height,
                             uintptr_t value);

ZET_ELEMENT_RECORD(ZetUiLabel);
ZET_DECLARE_VECTOR(ZetUiLabel);
