// The renderer's window side: snapping, window groups, the preview, floating
// and forwarded window events, labels and the background. Handlers run on the
// window loop, where window calls are served at once; elsewhere a window call
// waits for the loop, so none is made with a renderer lock held.
#include "appframework/ZetAppRendererView.h"

#include <algorithm>
#include <new>
#include <string>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetTime.h"
#include "ProtocolStack/ZetProtocolConverters.h"
#include "appframework/ZetAppFramework.h"
#include "client/ZetRemoteParticipant.h"

namespace {

constexpr uint32_t kAppRendererViewNoWindow = ZET_APP_RENDERER_NO_WINDOW;
constexpr uint32_t kPreviewWidth = 400;
constexpr uint32_t kPreviewHeight = 300;
constexpr uint32_t kShowWindowSize = 0x2; // show-parameter presence bit

int32_t Width(const ZetRect &r) { return r.right - r.left; }
int32_t Height(const ZetRect &r) { return r.bottom - r.top; }

ZetRect ClientOf(ZetWindow *window) {
    const ZetRect c = ZetWindowGetClientRect(window);
    return ZetRect{0, 0, Width(c), Height(c)};
}

int32_t ScaleModeFor(uint32_t backgroundMode) {
    return backgroundMode == 0 ? ZET_WINDOW_SCALE_FILL
                               : backgroundMode == 1 ? ZET_WINDOW_SCALE_FIT : ZET_WINDOW_SCALE_NATIVE;
}

bool IsMouse(ZetWindowEvent event) { return event >= ZET_WINDOW_EVENT_MOUSE_DOWN && event <= ZET_WINDOW_EVENT_MOUSE_WHEEL; }
bool IsForwarded(ZetWindowEvent event) {
    return event >= ZET_WINDOW_EVENT_DESTROYED && event <= ZET_WINDOW_EVENT_MOUSE_WHEEL;
}

// Hands the event to the application with no renderer lock held; a mouse
// event's point moved by (dx, dy) into its host's coordinates.
void Forward(ZetAppRenderer *r, ZetWindowEvent event, void *parameter, ZetAppRendererWindowEventInfo info,
             int32_t dx, int32_t dy) {
    if (r->windowEventCallback == nullptr)
        return;
    if (IsMouse(event) && parameter != nullptr && (dx != 0 || dy != 0)) {
        ZetWindowMouseEvent moved = *static_cast<const ZetWindowMouseEvent *>(parameter);
        moved.x += dx;
        moved.y += dy;
        r->windowEventCallback(r, event, &moved, &info, r->userData);
        return;
    }
    r->windowEventCallback(r, event, parameter, &info, r->userData);
}

void PreviewRelease(ZetAppRenderer *r, ZetAppRendererPreviewWindow *p) {
    if (p == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->previewLock);
        if (--p->refs > 0)
            return;
    }
    ZetWindowDestruct(&p->window);
    ZetAppRendererWindowGroupRelease_(r, p->hostGroup);
    p->~ZetAppRendererPreviewWindow();
    ZetAllocatorDeallocate(r->allocator, p, sizeof(ZetAppRendererPreviewWindow));
}

// The preview record with a reference, or null.
ZetAppRendererPreviewWindow *PreviewOf(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->previewLock);
    ZetAppRendererPreviewWindow *p = r->view->previewWindow;
    if (p != nullptr)
        ++p->refs;
    return p;
}

// The requested group with a reference; the caller releases it under the group lock.
ZetAppRendererWindowGroup *RequestedGroup(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->groupLock);
    ZetAppRendererWindowGroup *g = r->requestedWindowGroup;
    if (g != nullptr)
        ++g->refs;
    return g;
}

void ReleaseGroup(ZetAppRenderer *r, ZetAppRendererWindowGroup *g) { ZetAppRendererWindowGroupRelease_(r, g); }

// The rectangle and scale mode of a hosted preview in its host's client area.
void PreviewPlacement(uint32_t mode, uint32_t corner, const ZetRect &host, ZetRect *rect, int32_t *scale) {
    if (mode == 1) {
        *rect = ZetAppRendererPipRect(&host, corner);
        *scale = ZET_WINDOW_SCALE_FILL;
    } else if (Width(host) == 1024 && Height(host) == 768) {
        *rect = ZetRect{-128, 24, 1152, 744}; // a 16:9 picture wider than the window
        *scale = ZET_WINDOW_SCALE_FILL;
    } else {
        *rect = host;
        *scale = ZET_WINDOW_SCALE_FIT;
    }
}

// A window for the preview in this mode, hosted by the requested group's first
// or last window in modes 0 and 1; null for mode 2 or on failure.
ZetAppRendererPreviewWindow *PreviewNew(ZetAppRenderer *r, uint32_t mode, uint32_t corner, ZetBool first) {
    if (mode == 2)
        return nullptr;
    auto *p = static_cast<ZetAppRendererPreviewWindow *>(
        ZetAllocatorAllocate(r->allocator, sizeof(ZetAppRendererPreviewWindow)));
    if (p == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        return nullptr;
    }
    new (p) ZetAppRendererPreviewWindow{};
    p->refs = 1;
    p->renderer = r;
    ZetWindow *made = nullptr;
    if (mode == 3) {
        made = ZetWindowConstruct(&p->window, "Preview", kPreviewWidth, kPreviewHeight,
                                  ZetAppRendererOnPreviewWindowEvent, p, r->allocator);
    } else if ((p->hostGroup = RequestedGroup(r)) != nullptr) {
        p->hostIndex = first ? 0 : p->hostGroup->windowCount - 1;
        p->hostWindow = p->hostGroup->windows[p->hostIndex];
        ZetRect rect;
        int32_t scale;
        PreviewPlacement(mode, corner, ClientOf(p->hostWindow), &rect, &scale);
        made = ZetWindowConstructInWindow(&p->window, p->hostWindow, &rect, 0, ZET_FALSE,
                                          ZetAppRendererOnPreviewWindowEvent, p, r->allocator);
        if (made != nullptr)
            ZetWindowSetScaleMode(&p->window, scale);
    }
    if (made == nullptr) {
        ReleaseGroup(r, p->hostGroup);
        p->~ZetAppRendererPreviewWindow();
        ZetAllocatorDeallocate(r->allocator, p, sizeof(ZetAppRendererPreviewWindow));
        return nullptr;
    }
    p->window.colorConversionMode = 2;
    return p;
}

// Moves a hosted preview into the requested group (first or last window) and over its place there.
void PlacePreview(ZetAppRenderer *r, ZetAppRendererPreviewWindow *p) {
    uint32_t mode, corner;
    ZetBool first;
    {
        ZetMutexGuard guard(&r->previewLock);
        mode = r->previewMode;
        corner = r->previewCorner;
        first = r->view->previewFirst;
    }
    if (p->hostGroup == nullptr || (mode != 0 && mode != 1))
        return;
    ZetAppRendererWindowGroup *group = RequestedGroup(r);
    if (group == nullptr)
        return;
    const uint32_t index = first ? 0 : group->windowCount - 1;
    ZetWindow *host = group->windows[index];
    ZetAppRendererWindowGroup *old = nullptr;
    bool moved = false;
    {
        ZetMutexGuard guard(&r->previewLock);
        if (p->hostWindow != host) {
            old = p->hostGroup;
            p->hostGroup = group; // the reference taken above passes to the record
            group = nullptr;
            p->hostWindow = host;
            p->hostIndex = index;
            moved = true;
        }
    }
    if (moved)
        ZetWindowSetParentWindow(&p->window, host);
    ZetRect rect;
    int32_t scale;
    PreviewPlacement(mode, corner, ClientOf(host), &rect, &scale);
    ZetWindowSetRect(&p->window, &rect);
    ZetWindowSetScaleMode(&p->window, scale);
    ZetWindowRaise(&p->window);
    ZetAppRendererWindowGroupRelease_(r, old);
    ZetAppRendererWindowGroupRelease_(r, group);
}

// The source shown in video window i, held in out; false for an empty window.
bool SourceInWindow(ZetAppRenderer *r, uint32_t i, ZetRemoteSource *out) {
    ZetMutexGuard guard(&r->sourceLock);
    const uint32_t all = uint32_t(r->layoutSources.end - r->layoutSources.begin);
    for (uint32_t p = 0; p < std::min(all, r->layoutSourceCount); ++p) {
        ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(&r->layoutSources.begin[p]);
        if (b == nullptr)
            continue;
        uint32_t index;
        {
            ZetMutexGuard bg(&b->lock);
            index = ZetAppRendererUsesDynamicIndex(r, p) ? b->dynamicWindowIndex : b->staticWindowIndex;
        }
        ZetAppRendererSourceBindingRelease(b);
        if (index == i) {
            ZetRemoteSourceHandleAssign(out, &r->layoutSources.begin[p]);
            return true;
        }
    }
    return false;
}

// Where window w sits in the applied group: (in a group other than the default, its index).
void GroupPlace(ZetAppRenderer *r, const ZetWindow *w, uint8_t *inGroup, uint32_t *index) {
    ZetMutexGuard guard(&r->groupLock);
    const ZetAppRendererWindowGroup *g = r->appliedWindowGroup;
    *inGroup = g != nullptr && g != r->defaultWindowGroup ? 1 : 0;
    *index = 0;
    for (uint32_t k = 0; g != nullptr && k < g->windowCount; ++k)
        if (g->windows[k] == w)
            *index = k;
}

void DrawBackground(ZetAppRenderer *r, ZetWindow *window) {
    ZetYuv420Image image;
    uint32_t mode;
    {
        ZetMutexGuard guard(&r->view->labelLock);
        if (ZetYuv420ImageConstructCopy(&image, &r->view->background) == nullptr)
            return;
        mode = r->view->backgroundMode;
    }
    if (ZetYuv420ImageGetWidth(&image) != 0 && ZetYuv420ImageGetHeight(&image) != 0) {
        bool ready = true;
        if (mode == 3) {
            const ZetRect client = ClientOf(window);
            ZetYuv420Image tiled;
            ready = ZetAppRendererTileImage(&image, uint32_t(std::max(Width(client), 1)),
                                            uint32_t(std::max(Height(client), 1)), &tiled, r->allocator) != ZET_FALSE;
            if (ready) {
                ZetYuv420ImageAssign(&image, &tiled);
                ZetYuv420ImageDestruct(&tiled);
            }
        }
        ZetVideoFrame frame;
        if (ready && ZetVideoFrameConstruct(&frame, &image, 1, 1, ZetTimeGetCurrentMonotonicTime(),
                                            ZetTimeGetCurrentWallTime(), r->allocator) != nullptr) {
            ZetWindowRenderVideoFrame(window, &frame);
            ZetVideoFrameDestruct(&frame);
        }
    }
    ZetYuv420ImageDestruct(&image);
}

// The label of one tile, or none for an empty text.
void ShowLabel(ZetAppRenderer *r, ZetWindow *window, const char *text) {
    if (text == nullptr || text[0] == '\0') {
        ZetWindowClearLabels(window);
        return;
    }
    uint8_t fg[3], bg[3];
    {
        ZetMutexGuard guard(&r->view->labelLock);
        std::copy_n(r->view->textColor, 3, fg);
        std::copy_n(r->view->labelColor, 3, bg);
    }
    ZetUiLabel label;
    if (ZetUiLabelConstruct(&label, 10, 90, 80, 8, r->allocator) == nullptr)
        return;
    label.red = bg[0];
    label.green = bg[1];
    label.blue = bg[2];
    label.backgroundAlpha = 64;
    ZetUiText t;
    if (ZetUiTextConstruct(&t, text, nullptr, fg[0], fg[1], fg[2], r->allocator) != nullptr) {
        t.alpha = 255;
        if (ZetVector_ZetUiTextPushBack(&label.texts, &t))
            ZetWindowSetLabels(window, &label, 1);
        ZetUiTextDestruct(&t);
    }
    ZetUiLabelDestruct(&label);
}

void ChangeGroup(ZetAppRenderer *r, ZetAppRendererWindowGroup *group, bool adopt) {
    bool wasDefault;
    ZetAppRendererWindowGroup *old;
    {
        ZetMutexGuard guard(&r->groupLock);
        if (!adopt)
            ++group->refs;
        old = r->requestedWindowGroup;
        wasDefault = old == r->defaultWindowGroup;
        r->requestedWindowGroup = group;
    }
    ZetAppRendererWindowGroupRelease_(r, old);
    if (wasDefault && group != r->defaultWindowGroup)
        ZetWindowHide(&r->mainWindow);
    if (ZetAppRendererPreviewWindow *p = PreviewOf(r)) {
        PlacePreview(r, p);
        PreviewRelease(r, p);
    }
    ZetAppRendererCalcNumPreferred(r);
    ZetAppRendererUpdate(r, 0x1C);
    for (uint32_t i = 0; i < group->windowCount; ++i)
        ZetWindowShow(group->windows[i]);
}

} // namespace

// ---- State.

ZetBool ZetAppRendererViewConstruct_(ZetAppRenderer *r) {
    auto *v = static_cast<ZetAppRendererView *>(ZetAllocatorAllocate(r->allocator, sizeof(ZetAppRendererView)));
    if (v == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        return ZET_FALSE;
    }
    new (v) ZetAppRendererView{};
    if (ZetStringConstructCStr(&v->selfViewText, "Self View", r->allocator) == nullptr ||
        ZetYuv420ImageConstructDefault(&v->background, r->allocator) == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        ZetStringDestruct(&v->selfViewText);
        v->~ZetAppRendererView();
        ZetAllocatorDeallocate(r->allocator, v, sizeof(ZetAppRendererView));
        return ZET_FALSE;
    }
    ZetMutexConstruct(&v->labelLock);
    v->labelsOn = ZET_TRUE;
    std::fill_n(v->textColor, 3, uint8_t(250));
    std::fill_n(v->labelColor, 3, uint8_t(50));
    r->view = v;
    return ZET_TRUE;
}

void ZetAppRendererViewDestruct_(ZetAppRenderer *r) {
    ZetAppRendererView *v = r->view;
    if (v == nullptr)
        return;
    ZetYuv420ImageDestruct(&v->background);
    ZetStringDestruct(&v->selfViewText);
    ZetMutexDestruct(&v->labelLock);
    v->~ZetAppRendererView();
    ZetAllocatorDeallocate(r->allocator, v, sizeof(ZetAppRendererView));
    r->view = nullptr;
}

// ---- The main window.

void ZetAppRendererSetVideoWindowPosition(ZetAppRenderer *r, const ZetRect *rect) {
    if (r == nullptr || rect == nullptr || !r->hasWindows)
        return;
    ZetWindowSetRect(&r->mainWindow, rect);
    ZetAppRendererPlacePreview_(r);
    ZetAppRendererCalcNumPreferred(r);
    ZetAppRendererUpdate(r, 0x1C);
}

void ZetAppRendererSnapResize(ZetAppRenderer *r, uint32_t *width, uint32_t *height, uint32_t currentWidth,
                              uint32_t currentHeight, uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth,
                              uint32_t maxHeight, int32_t edge) {
    uint32_t used, preferred;
    {
        ZetMutexGuard guard(&r->sourceLock);
        used = r->windowsInUse;
    }
    {
        ZetMutexGuard guard(&r->selectionLock);
        preferred = std::min(r->preferredCount, used);
    }
    if (used == 0)
        return;
    ZetMutexGuard guard(&r->layoutLock);
    ZetAppRenderer2dLayoutSnapSize(&r->layout, used, preferred, width, height, currentWidth, currentHeight, minWidth,
                                   minHeight, maxWidth, maxHeight,
                                   edge == ZET_WINDOW_EDGE_LEFT_RIGHT ? ZET_TRUE : ZET_FALSE,
                                   edge == ZET_WINDOW_EDGE_TOP_BOTTOM ? ZET_TRUE : ZET_FALSE);
    r->snappedWidth = *width;
    r->snappedHeight = *height;
}

void ZetAppRendererOnSizing(ZetAppRenderer *r, ZetWindowSizingEvent *sizing) {
    ZetWindow *w = &r->mainWindow;
    const ZetRect client = ZetWindowGetClientRect(w);
    const int32_t borderWidth = std::max(0, Width(w->windowRect) - Width(client));
    const int32_t borderHeight = std::max(0, Height(w->windowRect) - Height(client));
    ZetRect *rect = sizing->rectangle;
    uint32_t width = uint32_t(std::max(0, Width(*rect) - borderWidth));
    uint32_t height = uint32_t(std::max(0, Height(*rect) - borderHeight));
    ZetAppRendererSnapResize(r, &width, &height, uint32_t(Width(client)), uint32_t(Height(client)),
                             uint32_t(std::max(0, sizing->minWidth - borderWidth)),
                             uint32_t(std::max(0, sizing->minHeight - borderHeight)),
                             uint32_t(std::max(0, sizing->maxWidth - borderWidth)),
                             uint32_t(std::max(0, sizing->maxHeight - borderHeight)), sizing->edge);
    rect->right = rect->left + int32_t(width) + borderWidth;
    rect->bottom = rect->top + int32_t(height) + borderHeight;
}

void ZetAppRendererSnapToLayout(ZetAppRenderer *r) {
    if (!r->hasWindows)
        return;
    uint32_t width = r->snappedWidth, height = r->snappedHeight;
    ZetAppRendererSnapResize(r, &width, &height, width, height, 125, 0, 10000, 10000, -1);
    if (r->ownsWindow)
        ZetWindowSetClientSize(&r->mainWindow, width, height);
    else if (r->resizeCallback != nullptr)
        r->resizeCallback(r, width, height, r->userData);
}

void ZetAppRendererSetWindowOptions(ZetAppRenderer *r, const uint8_t *color) {
    if (r != nullptr && color != nullptr && r->hasWindows)
        ZetWindowSetBackgroundColor(&r->mainWindow, color[0], color[1], color[2]);
}

void ZetAppRendererSetWindowLimits(ZetAppRenderer *r, uint32_t limit) {
    if (r == nullptr || !r->hasWindows)
        return;
    for (ZetWindow &w : r->videoWindows) {
        ZetMutexGuard guard(&w.frameLock);
        w.queueLimit = limit;
    }
}

// ---- Window groups.

ZetAppRendererWindowGroup *ZetAppRendererCreateWindowGroup(ZetAppRenderer *r, uint32_t count,
                                                           const uint32_t *monitors) {
    if (r == nullptr || !r->hasWindows)
        return nullptr;
    if (count == 0)
        count = ZetWindowGetMonitorCount();
    if (count == 0)
        return nullptr;
    uint32_t mode;
    {
        ZetMutexGuard guard(&r->view->labelLock);
        mode = r->view->backgroundMode;
    }
    ZetAppRendererWindowGroup *group = ZetAppRendererWindowGroupNew_(r, count);
    if (group == nullptr)
        return nullptr;
    std::fill_n(group->windows, count, nullptr);
    uint32_t made = 0;
    for (; made < count; ++made) {
        auto *w = static_cast<ZetWindow *>(ZetAllocatorAllocate(r->allocator, sizeof(ZetWindow)));
        if (w == nullptr || ZetWindowConstructFullScreen(w, monitors != nullptr ? monitors[made] : made, "Norvu",
                                                         ZetAppRendererOnGroupWindowEvent, group, r->allocator) ==
                                nullptr) {
            if (w != nullptr)
                ZetAllocatorDeallocate(r->allocator, w, sizeof(ZetWindow));
            break;
        }
        w->panEnabled = 0;
        ZetWindowSetScaleMode(w, ScaleModeFor(mode));
        group->windows[made] = w;
    }
    if (made < count) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "Failed to create window %u of a group of %u", made, count);
        group->windowCount = made;
        ReleaseGroup(r, group);
        return nullptr;
    }
    ChangeGroup(r, group, true);
    return group;
}

void ZetAppRendererChangeWindowGroup(ZetAppRenderer *r, ZetAppRendererWindowGroup *group) {
    if (r != nullptr && group != nullptr && r->hasWindows)
        ChangeGroup(r, group, false);
}

// ---- Background.

ZetBool ZetAppRendererTileImage(const ZetYuv420Image *image, uint32_t width, uint32_t height, ZetYuv420Image *tiled,
                                ZetAllocator *allocator) {
    const uint32_t w = ZetYuv420ImageGetWidth(image), h = ZetYuv420ImageGetHeight(image);
    if (w == 0 || h == 0)
        return ZET_FALSE;
    const uint32_t fx = (width + w - 1) / w, fy = (height + h - 1) / h;
    if (ZetYuv420ImageConstruct(tiled, w * fx, h * fy, nullptr, allocator) == nullptr)
        return ZET_FALSE;
    struct Plane {
        const uint8_t *from;
        uint32_t fromStride;
        uint8_t *to;
        uint32_t toStride;
        uint32_t width;
        uint32_t height;
    } planes[] = {
        {ZetYuv420ImageGetYData(image), ZetYuv420ImageGetYStride(image), ZetYuv420ImageGetYData(tiled),
         ZetYuv420ImageGetYStride(tiled), w, h},
        {ZetYuv420ImageGetUData(image), ZetYuv420ImageGetUStride(image), ZetYuv420ImageGetUData(tiled),
         ZetYuv420ImageGetUStride(tiled), (w + 1) / 2, (h + 1) / 2},
        {ZetYuv420ImageGetVData(image), ZetYuv420ImageGetVStride(image), ZetYuv420ImageGetVData(tiled),
         ZetYuv420ImageGetVStride(tiled), (w + 1) / 2, (h + 1) / 2},
    };
    const uint32_t tiledChromaWidth = (w * fx + 1) / 2, tiledChromaHeight = (h * fy + 1) / 2;
    for (uint32_t k = 0; k < 3; ++k) {
        const Plane &p = planes[k];
        const uint32_t outWidth = k == 0 ? w * fx : std::min(p.width * fx, tiledChromaWidth);
        const uint32_t outHeight = k == 0 ? h * fy : std::min(p.height * fy, tiledChromaHeight);
        for (uint32_t y = 0; y < outHeight; ++y)
            for (uint32_t x = 0; x < outWidth; ++x)
                p.to[size_t(y) * p.toStride + x] = p.from[size_t(y / fy) * p.fromStride + x / fx];
    }
    return ZET_TRUE;
}

void ZetAppRendererSetBackground(ZetAppRenderer *r, const ZetYuv420Image *image, uint32_t mode) {
    if (r == nullptr || image == nullptr || !r->hasWindows)
        return;
    {
        ZetMutexGuard guard(&r->view->labelLock);
        ZetYuv420ImageAssign(&r->view->background, image);
        r->view->backgroundMode = mode;
    }
    ZetAppRendererWindowGroup *group = RequestedGroup(r);
    if (group == nullptr)
        return;
    for (uint32_t i = 0; i < group->windowCount; ++i) {
        ZetWindowSetScaleMode(group->windows[i], ScaleModeFor(mode));
        DrawBackground(r, group->windows[i]);
    }
    ReleaseGroup(r, group);
}

// ---- Labels.

void ZetAppRendererSetLabels(ZetAppRenderer *r) {
    if (!r->hasWindows || r->view == nullptr)
        return;
    ZetBool on;
    std::string selfView;
    {
        ZetMutexGuard guard(&r->view->labelLock);
        on = r->view->labelsOn;
        selfView = ZetStringCStr(&r->view->selfViewText);
    }
    if (!on) {
        for (ZetWindow &w : r->videoWindows)
            ZetWindowClearLabels(&w);
        return;
    }
    // Texts by window, read under the locks, drawn after.
    std::string texts[ZET_APP_RENDERER_VIDEO_WINDOWS];
    bool labelled[ZET_APP_RENDERER_VIDEO_WINDOWS] = {};
    {
        ZetMutexGuard guard(&r->sourceLock);
        const uint32_t all = uint32_t(r->layoutSources.end - r->layoutSources.begin);
        if (r->layoutSourceCount != all)
            ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "Number of layout (%u) differ from remote source count(%u)",
                          r->layoutSourceCount, all);
        const uint32_t count = std::min(all, r->layoutSourceCount);
        if (r->windowsInUse > count && count < ZET_APP_RENDERER_VIDEO_WINDOWS) {
            texts[count] = selfView;
            labelled[count] = true;
        }
        for (uint32_t p = 0; p < count; ++p) {
            const ZetRemoteSource *s = &r->layoutSources.begin[p];
            ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(s);
            if (b == nullptr)
                continue;
            uint32_t index;
            {
                ZetMutexGuard bg(&b->lock);
                index = ZetAppRendererUsesDynamicIndex(r, p) ? b->dynamicWindowIndex : b->staticWindowIndex;
            }
            ZetAppRendererSourceBindingRelease(b);
            if (index >= ZET_APP_RENDERER_VIDEO_WINDOWS) {
                ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "Invalid index %u at position %u", index, p);
                continue;
            }
            const ZetRemoteParticipant *participant = &s->impl->participant;
            std::string name = ZetRemoteParticipantGetName(participant);
            ZetString uri;
            ZetStringConstructDefault(&uri, r->allocator);
            if (ZetUriToString(&participant->impl->uri, &uri) != nullptr) {
                ZetMutexGuard names(&r->displayNameLock);
                const auto *node = ZetUnordered_ZetString__ZetStringFind(&r->displayNames, &uri);
                if (node != ZetUnordered_ZetString__ZetStringEnd(&r->displayNames))
                    name = ZetStringCStr(&node->value.second);
            }
            ZetStringDestruct(&uri);
            texts[index] = name;
            labelled[index] = true;
        }
    }
    for (uint32_t i = 0; i < ZET_APP_RENDERER_VIDEO_WINDOWS; ++i)
        ShowLabel(r, &r->videoWindows[i], labelled[i] ? texts[i].c_str() : nullptr);
}

ZetBool ZetAppRendererSetLabel(ZetAppRenderer *r, const char *selfViewText, const uint8_t *textColor,
                               const uint8_t *backgroundColor) {
    if (r == nullptr || selfViewText == nullptr || textColor == nullptr || backgroundColor == nullptr)
        return ZET_FALSE;
    {
        ZetMutexGuard guard(&r->view->labelLock);
        if (ZetStringAssignCStr(&r->view->selfViewText, selfViewText) == nullptr)
            return ZET_FALSE;
        std::copy_n(textColor, 3, r->view->textColor);
        std::copy_n(backgroundColor, 3, r->view->labelColor);
    }
    ZetAppRendererSetLabels(r);
    return ZET_TRUE;
}

void ZetAppRendererShowParticipantNames(ZetAppRenderer *r, ZetBool on) {
    {
        ZetMutexGuard guard(&r->view->labelLock);
        if ((r->view->labelsOn != ZET_FALSE) == (on != ZET_FALSE))
            return;
        r->view->labelsOn = on ? ZET_TRUE : ZET_FALSE;
    }
    ZetAppRendererSetLabels(r);
}

ZetBool ZetAppRendererSetParticipantLabel(ZetAppRenderer *r, const ZetUri *uri, const char *name) {
    if (r == nullptr || uri == nullptr || name == nullptr)
        return ZET_FALSE;
    ZetPair<ZetString, ZetString> entry;
    ZetStringConstructDefault(&entry.first, r->allocator);
    ZetStringConstructCStr(&entry.second, name, r->allocator);
    bool stored = false;
    if (ZetUriToString(uri, &entry.first) != nullptr) {
        ZetMutexGuard guard(&r->displayNameLock);
        ZetUnordered_ZetString__ZetStringEraseKey(&r->displayNames, &entry.first);
        stored = ZetUnordered_ZetString__ZetStringInsert(&r->displayNames, &entry).node != nullptr;
    }
    ZetStringDestruct(&entry.second);
    ZetStringDestruct(&entry.first);
    if (!stored)
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
    ZetAppRendererSetLabels(r);
    return ZET_TRUE;
}

ZetBool ZetAppRendererResetParticipantLabel(ZetAppRenderer *r, const ZetUri *uri) {
    if (r == nullptr || uri == nullptr)
        return ZET_FALSE;
    ZetString key;
    ZetStringConstructDefault(&key, r->allocator);
    ZetSizeT erased = 0;
    if (ZetUriToString(uri, &key) != nullptr) {
        ZetMutexGuard guard(&r->displayNameLock);
        erased = ZetUnordered_ZetString__ZetStringEraseKey(&r->displayNames, &key);
    }
    ZetStringDestruct(&key);
    if (erased == 0)
        return ZET_FALSE;
    ZetAppRendererSetLabels(r);
    return ZET_TRUE;
}

// ---- The preview.

ZetRect ZetAppRendererPipRect(const ZetRect *host, uint32_t corner) {
    const int32_t w = Width(*host), h = Height(*host);
    ZetRect rect{0, 0, w / 5, h / 5};
    ZetRectFitAspect(&rect, 16, 9, ZET_TRUE);
    const int32_t pw = Width(rect), ph = Height(rect);
    const int32_t left = corner == 0 || corner == 2 ? 4 : w - 4 - pw;
    const int32_t top = corner == 0 || corner == 1 ? 4 : h - 4 - ph;
    return ZetRect{host->left + left, host->top + top, host->left + left + pw, host->top + top + ph};
}

void ZetAppRendererSetPreviewMode(ZetAppRenderer *r, uint32_t mode) {
    if (r == nullptr || !r->hasWindows || mode > 3)
        return;
    uint32_t corner, old;
    ZetBool first, enabled;
    {
        ZetMutexGuard guard(&r->previewLock);
        if (mode == r->previewMode)
            return;
        corner = r->previewCorner;
        first = r->view->previewFirst;
        old = r->previewMode;
    }
    ZetAppRendererPreviewWindow *made = PreviewNew(r, mode, corner, first);
    ZetAppRendererPreviewWindow *replaced;
    {
        ZetMutexGuard guard(&r->previewLock);
        replaced = r->view->previewWindow;
        r->view->previewWindow = made;
        r->previewMode = mode;
        enabled = r->previewEnabled;
    }
    PreviewRelease(r, replaced);
    if (made != nullptr && enabled)
        ZetWindowShow(&made->window);
    if ((old == 2) != (mode == 2)) {
        ZetAppRendererCalcNumPreferred(r);
        ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_ALL);
    }
}

void ZetAppRendererEnablePreview(ZetAppRenderer *r, ZetBool on) {
    if (r == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->previewLock);
        r->previewEnabled = on ? ZET_TRUE : ZET_FALSE;
    }
    if (ZetAppRendererPreviewWindow *p = PreviewOf(r)) {
        if (on)
            ZetWindowShow(&p->window);
        else
            ZetWindowHide(&p->window);
        PreviewRelease(r, p);
        return;
    }
    ZetAppRendererCalcNumPreferred(r);
    ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_ALL);
}

void ZetAppRendererSetPreviewPosition(ZetAppRenderer *r, ZetBool first) {
    if (r == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->previewLock);
        r->view->previewFirst = first ? ZET_TRUE : ZET_FALSE;
    }
    ZetAppRendererPlacePreview_(r);
}

void ZetAppRendererPlacePreview_(ZetAppRenderer *r) {
    if (r->view == nullptr)
        return;
    if (ZetAppRendererPreviewWindow *p = PreviewOf(r)) {
        PlacePreview(r, p);
        PreviewRelease(r, p);
    }
}

void ZetAppRendererRenderPreviewFrame(ZetAppRenderer *r, const ZetVideoFrame *frame) {
    if (r == nullptr || frame == nullptr || !r->hasWindows)
        return;
    uint32_t mode;
    {
        ZetMutexGuard guard(&r->previewLock);
        if (!r->previewEnabled)
            return;
        mode = r->previewMode;
    }
    if (mode != 2) {
        if (ZetAppRendererPreviewWindow *p = PreviewOf(r)) {
            ZetWindowRenderVideoFrame(&p->window, frame);
            PreviewRelease(r, p);
        }
        return;
    }
    uint32_t tile;
    {
        ZetMutexGuard guard(&r->sourceLock);
        tile = r->windowsInUse > r->layoutSourceCount ? r->layoutSourceCount : kAppRendererViewNoWindow;
    }
    if (tile < ZET_APP_RENDERER_VIDEO_WINDOWS)
        ZetWindowRenderVideoFrame(&r->videoWindows[tile], frame);
}

void ZetAppRendererClearPreviewWindow(ZetAppRenderer *r) {
    if (r->view == nullptr)
        return;
    ZetAppRendererPreviewWindow *p;
    {
        ZetMutexGuard guard(&r->previewLock);
        p = r->view->previewWindow;
        r->view->previewWindow = nullptr;
    }
    PreviewRelease(r, p);
}

// ---- Window events.

void ZetAppRendererOnMainWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
    auto *r = static_cast<ZetAppRenderer *>(userData);
    if (!r->hasWindows)
        return;
    if (event == ZET_WINDOW_EVENT_RESIZED && parameter != nullptr) {
        const auto *resize = static_cast<const ZetWindowResizeEvent *>(parameter);
        r->maximized = resize->maximized ? ZET_TRUE : ZET_FALSE;
        ZetAppRendererPlacePreview_(r);
        ZetAppRendererCalcNumPreferred(r);
        ZetAppRendererUpdate(r, resize->final ? 0x1Cu : ZET_APP_RENDERER_UPDATE_LAYOUT);
    } else if (event == ZET_WINDOW_EVENT_SIZING && parameter != nullptr) {
        ZetAppRendererOnSizing(r, static_cast<ZetWindowSizingEvent *>(parameter));
    } else if (IsForwarded(event)) {
        Forward(r, event, parameter, ZetAppRendererWindowEventInfo{1, 0, 0, 0, {}}, 0, 0);
    } else if (event == ZET_WINDOW_EVENT_TICK) {
        DrawBackground(r, window);
    }
}

// userData: the group, which outlives its windows; its window list is fixed
// once made, so no lock is taken (the last release destroys the windows under
// the group lock).
void ZetAppRendererOnGroupWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
    auto *group = static_cast<ZetAppRendererWindowGroup *>(userData);
    ZetAppRenderer *r = group->renderer;
    if (event == ZET_WINDOW_EVENT_TICK) {
        DrawBackground(r, window);
        return;
    }
    if (!IsForwarded(event))
        return;
    ZetAppRendererWindowEventInfo info{1, 1, 0, 0, {}};
    for (uint32_t k = 0; k < group->windowCount; ++k)
        if (group->windows[k] == window)
            info.windowIndex = k;
    Forward(r, event, parameter, info, 0, 0);
}

void ZetAppRendererOnVideoWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
    auto *r = static_cast<ZetAppRenderer *>(userData);
    if (event < ZET_WINDOW_EVENT_KEY_DOWN || event > ZET_WINDOW_EVENT_MOUSE_WHEEL)
        return;
    const uint32_t index = uint32_t(window - r->videoWindows);
    ZetAppRendererWindowEventInfo info{1, 0, 0, 0, {}};
    GroupPlace(r, r->videoWindowParent[index], &info.inWindowGroup, &info.windowIndex);
    if (!IsMouse(event)) {
        Forward(r, event, parameter, info, 0, 0);
        return;
    }
    info.kind = SourceInWindow(r, index, &info.source) ? 2 : 1;
    // On the loop thread, which alone moves windows.
    Forward(r, event, parameter, info, window->windowRect.left, window->windowRect.top);
    ZetElementTraits<ZetRemoteSource>::destroy(&info.source);
}

void ZetAppRendererOnPreviewWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
    auto *p = static_cast<ZetAppRendererPreviewWindow *>(userData);
    ZetAppRenderer *r = p->renderer;
    if (!IsForwarded(event))
        return;
    ZetAppRendererWindowEventInfo info{0, 0, 0, 1, {}};
    uint32_t mode;
    {
        ZetMutexGuard guard(&r->previewLock);
        mode = r->previewMode;
        if (p->hostGroup != nullptr) {
            info.docked = 1;
            info.windowIndex = p->hostIndex;
        }
    }
    if (info.docked) {
        ZetMutexGuard guard(&r->groupLock);
        info.inWindowGroup = p->hostGroup != r->defaultWindowGroup ? 1 : 0;
    }
    const bool pip = mode == 1 && info.docked;
    Forward(r, event, parameter, info, pip ? window->windowRect.left : 0, pip ? window->windowRect.top : 0);
}

void ZetAppRendererOnFloatingWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
    auto *f = static_cast<ZetAppRendererFloatingWindow *>(userData);
    ZetAppRenderer *r = f->renderer;
    if (event == ZET_WINDOW_EVENT_RESIZED) {
        const ZetRect client = ZetWindowGetClientRect(window);
        if (Width(client) <= 0 || Height(client) <= 0) {
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Window minimized. Shutting off source.");
            ZetRemoteSourceHide(&f->source);
            return;
        }
        const bool share = ZetRemoteSourceIsApplication(&f->source) != ZET_FALSE;
        ZetShowParams params{};
        params.presence = kShowWindowSize;
        params.windowWidth = share ? Width(client) * 3 / 2 : Width(client);
        params.windowHeight = share ? Height(client) * 3 / 2 : Height(client);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Window resized. Requesting new video size %ux%u.",
                     uint32_t(params.windowWidth), uint32_t(params.windowHeight));
        ZetRemoteSourceShow(&f->source, &params);
        return;
    }
    if (!IsForwarded(event))
        return;
    ZetAppRendererWindowEventInfo info{0, 0, 0, 2, {}};
    ZetRemoteSourceHandleAssign(&info.source, &f->source);
    if (event == ZET_WINDOW_EVENT_DESTROYED && !f->closing.load()) {
        // The user closed it: the source goes back into the layout. The record
        // may go with the mode change; the source is held here.
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Floating window closed. Docking the source.");
        ZetAppRendererSetVideoMode(r, &info.source, ZET_APP_RENDERER_VIDEO_DYNAMIC);
    }
    Forward(r, event, parameter, info, 0, 0);
    ZetElementTraits<ZetRemoteSource>::destroy(&info.source);
}
