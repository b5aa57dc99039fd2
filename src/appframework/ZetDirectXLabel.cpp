// Label drawing on the software device: background and picture as alpha blends
// (the picture scaled bilinearly once per geometry), texts as FreeType coverage
// masks blended in the text colour at the label's one text origin.
#include "appframework/ZetDirectXLabel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "appframework/ZetUiFont.h"
#include "appframework/ZetWindow.h"

namespace {

// Renders a window's labels into the device's back buffer, in memory, once per call to
// dxRenderLabels. That pass gives each label and each of its texts a cached record, rebuilds the
// label's cached images when its record is dirty or when the back buffer rectangle or the adapter
// changed, and then blends background, picture and text masks in that order. The device's two
// lists own the records, while labels and texts hold plain pointers to them in cacheNode and
// cache[1]. A pass number stamped on every record met during the walk lets the sweep at the end
// free those whose label or text was not seen. Failed builds leave the record dirty, so they are
// repeated in a later frame.
ZetNamedLogCategory gDirectXLabelRendererCategory("ZetRenderer");

const char *DirectXLabelName(const ZetWindow *window) { return ZetWindowGetName(window); }

// Returns null when the allocator has no memory. The object is default-initialised only, so the
// matching Construct function has to run before any field is read.
template <typename T> T *DirectXLabelNew(ZetAllocator *allocator) {
    void *block = ZetAllocatorAllocate(allocator, sizeof(T));
    return block != nullptr ? new (block) T : nullptr;
}

// The block's size is recomputed from pictureWidth and pictureHeight, so these must always
// describe the block held in picture. Resetting all three together makes a second call harmless
// and makes the drawing loop run zero times.
void FreePicture(ZetDirectXLabel *record) {
    if (record->picture != nullptr)
        ZetAllocatorDeallocate(record->allocator, record->picture,
                               (ZetSizeT)record->pictureWidth * record->pictureHeight * 4);
    record->picture = nullptr;
    record->pictureWidth = record->pictureHeight = 0;
}

// Follows the same rule as the picture: maskWidth times maskHeight has to equal the allocated
// size, because the allocator is told that size on release.
void FreeMask(ZetDirectXText *text) {
    if (text->mask != nullptr)
        ZetAllocatorDeallocate(text->allocator, text->mask, (ZetSizeT)text->maskWidth * text->maskHeight);
    text->mask = nullptr;
    text->maskWidth = text->maskHeight = 0;
}

// The face goes first because FT_Done_FreeType also destroys the faces that belong to its library;
// closing the face afterwards would touch freed memory.
void DirectXLabelCloseFace(ZetDirectXText *text) {
    if (text->face != nullptr)
        FT_Done_Face(static_cast<FT_Face>(text->face));
    if (text->library != nullptr)
        FT_Done_FreeType(static_cast<FT_Library>(text->library));
    text->face = text->library = nullptr;
}

// The text's width at cell height n from the font's metrics (kept in cell heights).
int32_t TextWidth(ZetUiText *text, int32_t n) {
    // Advances and kerning are summed in cell heights and rounded once at the end. With advances
    // 0.5 and 0.6 and a kerning of -0.05, the sum is 1.05, which gives 21 pixels at n = 20.
    // Kerning is asked for only between two characters, never against the terminating zero.
    const ZetWideChar *units = ZetUiTextGetWide(text);
    double advance = 0;
    for (ZetSizeT i = 0; units[i] != 0; i++) {
        advance += ZetUiFontGetGlyph(&text->font, units[i])->advance;
        if (units[i + 1] != 0)
            advance += ZetUiFontGetKerning(&text->font, units[i], units[i + 1]);
    }
    return (int32_t)std::lround(advance * n);
}

// The text's coverage mask at cell height n, from a face of its own over the
// font file's bytes that the font's face has mapped (that face is shared by
// every thread and stays read only; the text's share of the font keeps it).
bool RenderMask(ZetDirectXText *record, ZetUiText *text, int32_t n, int32_t width) {
    // The font bytes are reachable only when the shared face reads from a memory block, so a
    // stream without a base cannot be used here.
    FT_Face shared = static_cast<FT_Face>(ZetUiFontGetHandle(&text->font));
    if (shared == nullptr || shared->stream == nullptr || shared->stream->base == nullptr)
        return false;
    // The private library and face are made once per text and kept for later sizes. They are
    // stored in the record only after both calls succeeded, so a failure leaves nothing half open.
    if (record->face == nullptr) {
        FT_Library library = nullptr;
        FT_Face face = nullptr;
        if (FT_Init_FreeType(&library) != 0)
            return false;
        // FreeType does not copy the bytes given here, so they have to stay mapped until the face
        // is closed.
        if (FT_New_Memory_Face(library, shared->stream->base, (FT_Long)shared->stream->size, shared->face_index,
                               &face) != 0) {
            FT_Done_FreeType(library);
            return false;
        }
        record->library = library;
        record->face = face;
    }
    FT_Face face = static_cast<FT_Face>(record->face);
    // The descender is negative below the baseline, so the subtraction gives the full cell height
    // in font units.
    FT_Long cell = face->ascender - face->descender;
    // Converts a cell height into the em size FreeType expects, in 1/64 points; at 72 dpi a point
    // is a pixel. With ascender 1900, descender -500, 2048 units per em and n = 24, the cell is
    // 2400 and the size 24 * 64 * 2048 / 2400 = 1310, about 20.5 pixels per em. The 64-bit product
    // avoids overflow. A failure here still leaves the previous mask in place.
    if (cell <= 0 || FT_Set_Char_Size(face, 0, (FT_F26Dot6)((int64_t)n * 64 * face->units_per_EM / cell), 72, 72) != 0)
        return false;
    FreeMask(record);
    // At least one column, so that an empty text still gets a real allocation and a non-null mask,
    // which the drawing code takes as the sign of a finished build.
    record->maskWidth = std::max(width, 1);
    record->maskHeight = n;
    record->mask = static_cast<uint8_t *>(
        ZetAllocatorAllocate(record->allocator, (ZetSizeT)record->maskWidth * record->maskHeight));
    if (record->mask == nullptr) {
        // Puts the sizes back to zero so that they again match the null mask.
        record->maskWidth = record->maskHeight = 0;
        return false;
    }
    std::memset(record->mask, 0, (ZetSizeT)record->maskWidth * record->maskHeight);
    double scale = (double)n / cell; // pixels per font unit along the line
    // Rows from the top of the mask to the baseline. With the ascender 1900 of a 2400 unit cell
    // and n = 24, this is 19.
    int32_t baseline = (int32_t)std::lround(face->ascender * scale);
    double pen = 0;
    const ZetWideChar *units = ZetUiTextGetWide(text);
    for (ZetSizeT i = 0; units[i] != 0; i++) {
        // A character that fails to load leaves a gap: the pen below still moves on by its
        // advance, so the rest of the line keeps its place.
        if (FT_Load_Char(face, units[i], FT_LOAD_RENDER) == 0) {
            const FT_Bitmap &bitmap = face->glyph->bitmap;
            int32_t left = (int32_t)std::lround(pen) + face->glyph->bitmap_left;
            int32_t top = baseline - face->glyph->bitmap_top;
            for (int32_t y = 0; y < (int32_t)bitmap.rows; y++) {
                int32_t my = top + y;
                // Glyph bitmaps may reach beyond the cell or the measured width, for instance with
                // an overhanging first or last letter. Those pixels are cut off here and in the
                // column check below.
                if (my < 0 || my >= record->maskHeight)
                    continue;
                for (int32_t x = 0; x < (int32_t)bitmap.width; x++) {
                    int32_t mx = left + x;
                    if (mx < 0 || mx >= record->maskWidth)
                        continue;
                    uint8_t &m = record->mask[(ZetSizeT)my * record->maskWidth + mx];
                    // Neighbouring glyph boxes can overlap after kerning. Keeping the larger
                    // coverage stops the empty part of one box from erasing the edge of the other.
                    // Source rows are pitch bytes apart, which may be more than the bitmap's
                    // width.
                    m = std::max(m, bitmap.buffer[(ZetSizeT)y * bitmap.pitch + x]);
                }
            }
        }
        // Uses the same font metrics as TextWidth rather than the advance of the rendered glyph,
        // so the drawn line ends where the measured width says. The pen stays fractional and is
        // rounded per glyph, so rounding errors do not add up.
        pen += ZetUiFontGetGlyph(&text->font, units[i])->advance * n;
        if (units[i + 1] != 0)
            pen += ZetUiFontGetKerning(&text->font, units[i], units[i + 1]) * n;
    }
    record->height = n;
    return true;
}

inline uint8_t Blend(uint32_t color, uint32_t under, uint32_t alpha) {
    // Adding 127 rounds the division to the nearest value. Colour 200 over 100 at alpha 128 gives
    // (25600 + 12700 + 127) / 255 = 150. Alpha 0 returns the value underneath unchanged and alpha
    // 255 returns the colour exactly.
    return (uint8_t)((alpha * color + (255 - alpha) * under + 127) / 255);
}

// Blends one pixel of colour c (R, G, B) at alpha a onto a B, G, R, x pixel.
inline void BlendPixel(uint8_t *p, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    // The red and blue arguments swap places on the way in, as the target stores blue first. The
    // fourth byte is left as it was.
    p[0] = Blend(b, p[0], a);
    p[1] = Blend(g, p[1], a);
    p[2] = Blend(r, p[2], a);
}

// Bilinear sample of an RGBA picture at (fx, fy) in source pixels.
void Sample(const uint8_t *pixels, int32_t width, int32_t height, double fx, double fy, uint8_t out[4]) {
    // Clamping makes positions outside the picture repeat its edge pixels and keeps x0 and y0
    // valid indices. The second neighbour is capped as well, so at the last column or row both
    // samples are the same pixel. Width and height must be at least 1.
    fx = std::clamp(fx, 0.0, (double)width - 1);
    fy = std::clamp(fy, 0.0, (double)height - 1);
    int32_t x0 = (int32_t)fx;
    int32_t y0 = (int32_t)fy;
    int32_t x1 = std::min(x0 + 1, width - 1);
    int32_t y1 = std::min(y0 + 1, height - 1);
    double ax = fx - x0;
    double ay = fy - y0;
    for (int c = 0; c < 4; c++) {
        double top = pixels[((ZetSizeT)y0 * width + x0) * 4 + c] * (1 - ax) + pixels[((ZetSizeT)y0 * width + x1) * 4 + c] * ax;
        double bottom =
            pixels[((ZetSizeT)y1 * width + x0) * 4 + c] * (1 - ax) + pixels[((ZetSizeT)y1 * width + x1) * 4 + c] * ax;
        out[c] = (uint8_t)std::lround(top * (1 - ay) + bottom * ay);
    }
}

} // namespace

ZetDirectXLabel *ZetDirectXLabelConstruct(ZetDirectXLabel *label, ZetAllocator *allocator) {
    // Zeroing makes every pointer null and every size zero, so the free functions can run on a
    // record that was never built. The dirty flag set next forces a build at its first rendering.
    std::memset(static_cast<void *>(label), 0, sizeof(*label));
    label->dirty = 1;
    label->allocator = allocator;
    return label;
}

// Frees what the record holds but not the record itself, whose storage the caller gives back.
void ZetDirectXLabelDestruct(ZetDirectXLabel *label) { ZetDirectXRendererClearLabel(label); }

ZetDirectXText *ZetDirectXTextConstruct(ZetDirectXText *text, ZetAllocator *allocator) {
    std::memset(static_cast<void *>(text), 0, sizeof(*text));
    text->allocator = allocator;
    return text;
}

void ZetDirectXTextDestruct(ZetDirectXText *text) {
    // The mask and the FreeType objects are released and reset, so nothing is freed twice if this
    // runs again. The record's own storage stays with the caller.
    FreeMask(text);
    DirectXLabelCloseFace(text);
    text->height = 0;
}

void ZetDirectXRendererClearLabel(ZetDirectXLabel *record) {
    FreePicture(record);
    // A zero colour has alpha 0, so the background fill is skipped until the next successful build
    // sets it again.
    record->color = 0;
    record->dirty = 1;
}

ZetBool ZetDirectXLabelCreateBackgroundTexture(const ZetUiLabel *label, ZetDirectXLabel *record,
                                               ZetDirectXRendererDevice *device) {
    // The old picture has to go before the new sizes are written, since its size is computed from
    // the old ones.
    FreePicture(record);
    int32_t w = record->width;
    int32_t h = record->height;
    int32_t pw = (int32_t)label->pictureWidth;
    int32_t ph = (int32_t)label->pictureHeight;
    if (pw > 0 && ph > 0 && label->pixels != nullptr && w > 0 && h > 0) {
        int32_t dw = w;
        int32_t dh = h;
        int32_t dx = record->x;
        int32_t dy = record->y;
        // Compares the two aspect ratios by cross-multiplying in 64 bits, without division. A
        // picture relatively narrower than the label fills its height: 100x100 in 200x50 gives
        // 5000 < 20000, so it becomes 50x50. The spare 150 columns are then split by the
        // alignment: 0 puts it left, 1 shifts it by 75, anything else puts it right.
        if ((int64_t)pw * h < (int64_t)ph * w) {
            dw = (int32_t)((int64_t)pw * h / ph);
            dx += label->pictureAlignment == 0 ? 0 : label->pictureAlignment == 1 ? (w - dw) / 2 : w - dw;
        } else {
            // The picture fills the label's width and the spare rows are shared out. A 200x100
            // picture in a 100x100 label becomes 100x50; alignment 0 puts it at the bottom, 1 in
            // the middle and anything else at the top.
            dh = (int32_t)((int64_t)ph * w / pw);
            dy += label->pictureAlignment == 0 ? h - dh : label->pictureAlignment == 1 ? (h - dh) / 2 : 0;
        }
        // The integer division can reach zero for a very thin picture. The label then keeps its
        // background colour and has no picture.
        if (dw > 0 && dh > 0) {
            record->picture = static_cast<uint8_t *>(ZetAllocatorAllocate(record->allocator, (ZetSizeT)dw * dh * 4));
            if (record->picture == nullptr) {
                ZET_LOG_WARNING(gDirectXLabelRendererCategory.Get(), "Unable to create texture for (%s) label: %s - %s",
                                device->window != nullptr ? DirectXLabelName(device->window) : "", "E_OUTOFMEMORY",
                                "The picture could not be allocated");
                ZetDirectXRendererClearLabel(record);
                return ZET_FALSE;
            }
            // Position and size are recorded only once the block exists, which keeps the size used
            // for freeing correct.
            record->pictureX = dx;
            record->pictureY = dy;
            record->pictureWidth = dw;
            record->pictureHeight = dh;
            // Pixel centres mapped onto the source, as a linear texture filter samples.
            for (int32_t y = 0; y < dh; y++)
                for (int32_t x = 0; x < dw; x++)
                    Sample(label->pixels, pw, ph, (x + 0.5) * pw / dw - 0.5, (y + 0.5) * ph / dh - 0.5,
                           record->picture + ((ZetSizeT)y * dw + x) * 4);
        }
    }
    // Packed as alpha, red, green, blue from the high byte down: alpha 0x80 with 0x10, 0x20, 0x30
    // gives 0x80102030. The picture does not use this alpha, as its pixels bring their own.
    record->color = (label->backgroundAlpha & 0xFF) << 24 | (uint32_t)label->red << 16 | (uint32_t)label->green << 8 |
                    label->blue;
    return ZET_TRUE;
}

ZetBool ZetDirectXLabelCreateText(ZetUiLabel *label, ZetDirectXLabel *record, ZetDirectXRendererDevice *) {
    ZetSizeT count = ZetVector_ZetUiTextSize(&label->texts);
    int32_t n = record->height;
    int32_t total = 0;
    // Searches downwards from the label's height for the largest cell height at which all texts
    // together are strictly narrower than the label. A text 5.3 cell heights wide in a 100x40
    // label measures 101 at n = 19 and 95 at n = 18, so 18 is taken.
    for (; n > 0; n--) {
        total = 0;
        for (ZetSizeT i = 0; i < count; i++) {
            ZetUiText *text = ZetVector_ZetUiTextAt(&label->texts, i);
            // Every text needs its cache record before this runs, because the masks are stored
            // there; dxRenderLabels creates them.
            if (text->cache[1] == 0)
                return ZET_FALSE;
            total += TextWidth(text, n);
        }
        if (total < record->width)
            break;
    }
    for (ZetSizeT i = 0; i < count && n > 0; i++) {
        ZetUiText *text = ZetVector_ZetUiTextAt(&label->texts, i);
        ZetDirectXText *cached = reinterpret_cast<ZetDirectXText *>(text->cache[1]);
        // Each mask is only as wide as its own text, so the width is measured per text instead of
        // passing the total.
        if (!RenderMask(cached, text, n, TextWidth(text, n)))
            return ZET_FALSE;
    }
    record->textWidth = total;
    record->textHeight = std::max(n, 0);
    // Centres the line vertically for every alignment. A height of 18 in a label 40 high starts 11
    // rows below the label's top.
    int32_t y = record->y + (record->height - record->textHeight) / 2;
    switch (label->textAlignment) {
    case 0:
        // With a width of 100 and a total of 95 the offset 2.5 is cut to 2.
        record->textX = record->x + (int32_t)((record->width - total) / 2.0);
        record->textY = y;
        break;
    case 1:
        record->textX = record->x;
        record->textY = y;
        break;
    case 2:
        record->textX = record->x + record->width - total;
        record->textY = y;
        break;
    // An unknown alignment leaves the origin from the last build, or zero in a new record.
    default:
        break;
    }
    return ZET_TRUE;
}

ZetBool ZetDirectXLabelUpdate(ZetDirectXLabel *record, const ZetRect *backBuffer, ZetUiLabel *label,
                              ZetDirectXRendererDevice *device, uint32_t adapter) {
    double width = backBuffer->right - backBuffer->left;
    double height = backBuffer->bottom - backBuffer->top;
    // Label geometry is in percent of the back buffer. It has to be computed before the two
    // builders below, which read it from the record.
    record->x = (int32_t)(label->x / 100.0 * width);
    record->y = (int32_t)(label->y / 100.0 * height);
    // Clearing the lowest bit rounds down to an even size: 33 percent of 640 is 211, which becomes
    // 210.
    record->width = (int32_t)(label->width / 100.0 * width) & ~1;
    record->height = (int32_t)(label->height / 100.0 * height) & ~1;
    if (!ZetDirectXLabelCreateBackgroundTexture(label, record, device) ||
        !ZetDirectXLabelCreateText(label, record, device))
        return ZET_FALSE;
    // The adapter, the rectangle and the cleared dirty flag are stored only after both builds
    // succeeded. They are what dxRenderLabels compares to decide whether the images can be used
    // again.
    record->adapter = adapter;
    record->dirty = 0;
    record->rect = *backBuffer;
    return ZET_TRUE;
}

ZetBool ZetDirectXLabelDraw(ZetDirectXRendererDevice *device, const ZetDirectXLabel *record) {
    int32_t bw = (int32_t)device->backBufferWidth;
    int32_t bh = (int32_t)device->backBufferHeight;
    uint32_t alpha = record->color >> 24;
    if (alpha != 0) {
        // The fill is clipped to the back buffer before the loops, so labels partly or wholly
        // outside it need no test per pixel.
        int32_t left = std::max(record->x, 0);
        int32_t right = std::min(record->x + record->width, bw);
        for (int32_t y = std::max(record->y, 0); y < std::min(record->y + record->height, bh); y++)
            for (int32_t x = left; x < right; x++)
                BlendPixel(device->backBuffer + ((ZetSizeT)y * bw + x) * 4, (record->color >> 16) & 0xFF,
                           (record->color >> 8) & 0xFF, record->color & 0xFF, alpha);
    }
    // The picture goes over the background colour with its own alpha per pixel. Without a picture
    // the height is zero and nothing is drawn.
    for (int32_t y = 0; y < record->pictureHeight; y++) {
        int32_t by = record->pictureY + y;
        if (by < 0 || by >= bh)
            continue;
        for (int32_t x = 0; x < record->pictureWidth; x++) {
            int32_t bx = record->pictureX + x;
            if (bx < 0 || bx >= bw)
                continue;
            const uint8_t *p = record->picture + ((ZetSizeT)y * record->pictureWidth + x) * 4;
            BlendPixel(device->backBuffer + ((ZetSizeT)by * bw + bx) * 4, p[0], p[1], p[2], p[3]);
        }
    }
    return ZET_TRUE;
}

ZetBool ZetDirectXLabelRenderText(ZetDirectXRendererDevice *device, const ZetDirectXLabel *record, ZetUiLabel *label) {
    int32_t bw = (int32_t)device->backBufferWidth;
    int32_t bh = (int32_t)device->backBufferHeight;
    for (ZetSizeT i = 0; i < ZetVector_ZetUiTextSize(&label->texts); i++) {
        ZetUiText *text = ZetVector_ZetUiTextAt(&label->texts, i);
        const ZetDirectXText *cached = reinterpret_cast<const ZetDirectXText *>(text->cache[1]);
        // A missing mask ends the call at once; texts before this one have already been blended.
        if (cached == nullptr || cached->mask == nullptr)
            return ZET_FALSE;
        for (int32_t y = 0; y < cached->maskHeight; y++) {
            int32_t by = record->textY + y;
            if (by < 0 || by >= bh)
                continue;
            for (int32_t x = 0; x < cached->maskWidth; x++) {
                int32_t bx = record->textX + x;
                uint8_t coverage = cached->mask[(ZetSizeT)y * cached->maskWidth + x];
                // The coverage serves directly as the blend alpha, so glyph edges mix with
                // whatever the label's background and picture left in the buffer.
                if (bx >= 0 && bx < bw && coverage != 0)
                    BlendPixel(device->backBuffer + ((ZetSizeT)by * bw + bx) * 4, text->red, text->green,
                               text->blue, coverage);
            }
        }
    }
    return ZET_TRUE;
}

ZetBool dxRenderLabels(ZetDirectXRenderer *renderer, ZetWindow *window, const ZetRect *backBuffer) {
    ZetDirectXRendererDevice *device = &renderer->device;
    // The new number marks everything met in this pass; after the walk, a record with another
    // number is stale.
    uint32_t pass = ++device->labelPass;
    {
        // Held for the whole walk, as the labels, their texts and the cache pointers inside them
        // are used throughout. The sweep afterwards works on the device's lists only and runs
        // without it.
        ZetMutexGuard guard(&window->labelLock);
        for (ZetSizeT i = 0; i < ZetVector_ZetUiLabelSize(&window->labels); i++) {
            ZetUiLabel *label = ZetVector_ZetUiLabelAt(&window->labels, i);
            ZetDirectXLabel *record = static_cast<ZetDirectXLabel *>(label->cacheNode);
            if (record == nullptr) {
                record = DirectXLabelNew<ZetDirectXLabel>(device->allocator);
                if (record == nullptr)
                    continue;
                ZetDirectXLabelConstruct(record, device->allocator);
                void *value = record;
                // The record enters the owning list before the label points to it. If the list
                // cannot grow, the record is freed and the label keeps a null cacheNode, so the
                // next frame starts afresh.
                if (!ZetVector_ZetVoidPtrPushBack(&device->labels, &value)) {
                    ZetDirectXLabelDestruct(record);
                    ZetAllocatorDeallocate(device->allocator, record, sizeof(*record));
                    continue;
                }
                label->cacheNode = record;
            }
            record->pass = pass;
            // Turns false when a text could not get a record. The build is then skipped, since
            // ZetDirectXLabelCreateText needs all of them, and the label stays dirty.
            bool texts = true;
            for (ZetSizeT t = 0; t < ZetVector_ZetUiTextSize(&label->texts); t++) {
                ZetUiText *text = ZetVector_ZetUiTextAt(&label->texts, t);
                ZetDirectXText *cached = reinterpret_cast<ZetDirectXText *>(text->cache[1]);
                if (cached == nullptr) {
                    cached = DirectXLabelNew<ZetDirectXText>(device->allocator);
                    if (cached == nullptr) {
                        texts = false;
                        continue;
                    }
                    ZetDirectXTextConstruct(cached, device->allocator);
                    void *value = cached;
                    if (!ZetVector_ZetVoidPtrPushBack(&device->texts, &value)) {
                        // A freshly constructed text record holds no mask or face yet, so giving
                        // back its storage is enough.
                        ZetAllocatorDeallocate(device->allocator, cached, sizeof(*cached));
                        texts = false;
                        continue;
                    }
                    text->cache[1] = reinterpret_cast<uintptr_t>(cached);
                }
                // Stamped on every frame, also when nothing is rebuilt; otherwise the sweep would
                // free a record that is still in use.
                cached->pass = pass;
            }
            if (record->dirty || std::memcmp(&record->rect, backBuffer, sizeof(ZetRect)) != 0 ||
                record->adapter != device->adapter) {
                // A failed build is tried again next frame; the frame goes on.
                if (!texts || !ZetDirectXLabelUpdate(record, backBuffer, label, device, device->adapter))
                    record->dirty = 1;
            }
            ZetDirectXLabelDraw(device, record);
            if (!ZetDirectXLabelRenderText(device, record, label) && ZetVector_ZetUiTextSize(&label->texts) != 0)
                ZET_LOG_WARNING(gDirectXLabelRendererCategory.Get(), "Unable to render text to label for (%s)",
                                DirectXLabelName(window));
        }
    }
    bool staleLabels = false;
    // Runs from the last entry to the first, so that erasing one does not shift the entries still
    // to be checked. The test before the decrement also ends the loop correctly for an unsigned
    // index and an empty list.
    for (ZetSizeT i = ZetVector_ZetVoidPtrSize(&device->labels); i-- > 0;) {
        ZetDirectXLabel *record = static_cast<ZetDirectXLabel *>(*ZetVector_ZetVoidPtrAt(&device->labels, i));
        if (record->pass == pass)
            continue;
        staleLabels = true;
        // The contents go first, then the storage, then the list entry; the size given back must
        // be the one DirectXLabelNew allocated.
        ZetDirectXLabelDestruct(record);
        ZetAllocatorDeallocate(device->allocator, record, sizeof(*record));
        ZetVector_ZetVoidPtrErase(&device->labels, ZetVector_ZetVoidPtrAt(&device->labels, i));
    }
    if (staleLabels)
        ZET_LOG_DEBUG(gDirectXLabelRendererCategory.Get(), "Stale label Images detected for (%s)",
                      DirectXLabelName(window));
    bool staleTexts = false;
    for (ZetSizeT i = ZetVector_ZetVoidPtrSize(&device->texts); i-- > 0;) {
        ZetDirectXText *record = static_cast<ZetDirectXText *>(*ZetVector_ZetVoidPtrAt(&device->texts, i));
        if (record->pass == pass)
            continue;
        staleTexts = true;
        ZetDirectXTextDestruct(record);
        ZetAllocatorDeallocate(device->allocator, record, sizeof(*record));
        ZetVector_ZetVoidPtrErase(&device->texts, ZetVector_ZetVoidPtrAt(&device->texts, i));
    }
    if (staleTexts)
        ZET_LOG_DEBUG(gDirectXLabelRendererCategory.Get(), "Stale label text detected for (%s)",
                      DirectXLabelName(window));
    return ZET_TRUE;
}

// Frees every record whatever its pass and then empties both lists, so a second call finds
// nothing. The cacheNode and cache[1] pointers in labels and texts are not reset here, so labels
// that still carry them must not be rendered afterwards.
void dxFreeLabels(ZetDirectXRendererDevice *device) {
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&device->labels); i++) {
        ZetDirectXLabel *record = static_cast<ZetDirectXLabel *>(*ZetVector_ZetVoidPtrAt(&device->labels, i));
        ZetDirectXLabelDestruct(record);
        ZetAllocatorDeallocate(device->allocator, record, sizeof(*record));
    }
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&device->texts); i++) {
        ZetDirectXText *record = static_cast<ZetDirectXText *>(*ZetVector_ZetVoidPtrAt(&device->texts, i));
        ZetDirectXTextDestruct(record);
        ZetAllocatorDeallocate(device->allocator, record, sizeof(*record));
    }
    ZetVector_ZetVoidPtrClear(&device->labels);
    ZetVector_ZetVoidPtrClear(&device->texts);
}
