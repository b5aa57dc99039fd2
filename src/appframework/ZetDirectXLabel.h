// Labels drawn over video on the software device. Each window label and each of
// its texts has a cache record on the device, built once and kept until the
// label, the back buffer's size or the device changes: the label's pixel
// geometry and its picture scaled to fit, and for each text a coverage mask
// rendered with FreeType at the largest height at which the label's texts fit.
#pragma once

#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUiLabel.h"

typedef struct ZetDirectXLabel {
    int32_t x; // back-buffer pixels; width and height even
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t textX; // the texts' common origin (top-left of the cell)
    int32_t textY;
    int32_t textWidth;  // all texts together
    int32_t textHeight; // the cell height they are drawn at
    ZetRect rect;       // the back buffer the geometry is for
    uint32_t adapter;
    uint32_t color; // background: alpha << 24 | red << 16 | green << 8 | blue
    uint8_t *picture; // R, G, B, A rows of pictureWidth * 4 bytes; null without
    int32_t pictureX;
    int32_t pictureY;
    int32_t pictureWidth;
    int32_t pictureHeight;
    uint8_t dirty;
    uint32_t pass; // the last label drawing that used it
    ZetAllocator *allocator;
} ZetDirectXLabel;

typedef struct ZetDirectXText {
    void *library; // FreeType's, for this text alone
    void *face;
    int32_t height; // cell height the mask is rendered at; 0 before
    uint8_t *mask;  // coverage rows of maskWidth bytes
    int32_t maskWidth;
    int32_t maskHeight;
    uint32_t pass;
    ZetAllocator *allocator;
} ZetDirectXText;

ZetDirectXLabel *ZetDirectXLabelConstruct(ZetDirectXLabel *label, ZetAllocator *allocator);
void ZetDirectXLabelDestruct(ZetDirectXLabel *label);
ZetDirectXText *ZetDirectXTextConstruct(ZetDirectXText *text, ZetAllocator *allocator);
void ZetDirectXTextDestruct(ZetDirectXText *text);

// Draws the window's labels into the back buffer and frees the cache records of
// labels that are gone. Render thread, renderer lock held.
ZetBool dxRenderLabels(ZetDirectXRenderer *renderer, struct ZetWindow *window, const ZetRect *backBuffer);
ZetBool ZetDirectXLabelUpdate(ZetDirectXLabel *record, const ZetRect *backBuffer, ZetUiLabel *label,
                              ZetDirectXRendererDevice *device, uint32_t adapter);
ZetBool ZetDirectXLabelCreateBackgroundTexture(const ZetUiLabel *label, ZetDirectXLabel *record,
                                               ZetDirectXRendererDevice *device);
ZetBool ZetDirectXLabelCreateText(ZetUiLabel *label, ZetDirectXLabel *record, ZetDirectXRendererDevice *device);
ZetBool ZetDirectXLabelDraw(ZetDirectXRendererDevice *device, const ZetDirectXLabel *record);
ZetBool ZetDirectXLabelRenderText(ZetDirectXRendererDevice *device, const ZetDirectXLabel *record, ZetUiLabel *label);
void ZetDirectXRendererClearLabel(ZetDirectXLabel *record);
// Frees every cache record of a device (its destruction).
void dxFreeLabels(ZetDirectXRendererDevice *device);
