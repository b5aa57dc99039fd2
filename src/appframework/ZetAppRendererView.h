// The renderer's window side: the main window's sizing snapped to the tile
// layout, window groups (one top-level window per monitor), the self-view
// preview in its four modes, floating-window events, name labels, the
// background picture, and every window's keyboard and mouse events passed on
// to the application with what they concern. Window events arrive on the
// window loop; windows are made, moved and destroyed with no renderer lock
// held, since the loop's events take those locks. The preview lock guards the
// preview record's slot, the group lock the groups' counts, the label lock the
// label settings.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "appframework/ZetAppRenderer.h"
#include "video/ZetYuv420Image.h"

// The self-view's own window (preview modes 0, 1 and 3); counted under the preview lock.
typedef struct ZetAppRendererPreviewWindow {
    int32_t refs;
    struct ZetAppRenderer *renderer;
    ZetWindow window;
    ZetAppRendererWindowGroup *hostGroup; // held; null for a top-level preview
    ZetWindow *hostWindow;
    uint32_t hostIndex;
} ZetAppRendererPreviewWindow;

typedef struct ZetAppRendererView {
    ZetAppRendererPreviewWindow *previewWindow; // under the preview lock
    ZetBool previewFirst; // host: the group's first window, else its last
    ZetMutex labelLock;   // the label settings below and the background
    ZetBool labelsOn;
    ZetString selfViewText;
    uint8_t textColor[3];
    uint8_t labelColor[3];
    ZetYuv420Image background;
    uint32_t backgroundMode; // 0 fill, 1 fit, 2 native, 3 tiled
} ZetAppRendererView;

ZetBool ZetAppRendererViewConstruct_(ZetAppRenderer *r);
void ZetAppRendererViewDestruct_(ZetAppRenderer *r);

// ---- The main window.
// Moves the main window and lays the windows out again.
void ZetAppRendererSetVideoWindowPosition(ZetAppRenderer *r, const ZetRect *rect);
// Snaps width x height for the windows in use (the dragged edge keeps its
// size) and stores it as the snapped size.
void ZetAppRendererSnapResize(ZetAppRenderer *r, uint32_t *width, uint32_t *height, uint32_t currentWidth,
                              uint32_t currentHeight, uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth,
                              uint32_t maxHeight, int32_t edge);
// One drag step of the main window: its right and bottom move to the snapped client size.
void ZetAppRendererOnSizing(ZetAppRenderer *r, ZetWindowSizingEvent *sizing);
// The main window's background colour (R, G, B).
void ZetAppRendererSetWindowOptions(ZetAppRenderer *r, const uint8_t *color);
// Frame-queue limit of the 18 video windows.
void ZetAppRendererSetWindowLimits(ZetAppRenderer *r, uint32_t limit);

// ---- Window groups. count 0: one window per monitor; monitors may be null
// (window i on monitor i). The new group becomes the requested one; null, with
// nothing changed, when a window cannot be made. The renderer keeps the group.
ZetAppRendererWindowGroup *ZetAppRendererCreateWindowGroup(ZetAppRenderer *r, uint32_t count,
                                                           const uint32_t *monitors);
// Makes the group (the default group included) the requested one and shows it.
void ZetAppRendererChangeWindowGroup(ZetAppRenderer *r, ZetAppRendererWindowGroup *group);

// ---- Background: the image is shared, mode 0 fill, 1 fit, 2 native, 3 tiled.
void ZetAppRendererSetBackground(ZetAppRenderer *r, const ZetYuv420Image *image, uint32_t mode);
// Every pixel repeated ceil(width / image width) x ceil(height / image height)
// times (chroma likewise) into tiled; false when it cannot be allocated.
ZetBool ZetAppRendererTileImage(const ZetYuv420Image *image, uint32_t width, uint32_t height, ZetYuv420Image *tiled,
                                ZetAllocator *allocator);

// ---- Labels. All arguments required; false without them.
ZetBool ZetAppRendererSetLabel(ZetAppRenderer *r, const char *selfViewText, const uint8_t *textColor,
                               const uint8_t *backgroundColor);
void ZetAppRendererShowParticipantNames(ZetAppRenderer *r, ZetBool on);
// The name shown for the participant of that URI instead of its own.
ZetBool ZetAppRendererSetParticipantLabel(ZetAppRenderer *r, const ZetUri *uri, const char *name);
// False when there was no such override.
ZetBool ZetAppRendererResetParticipantLabel(ZetAppRenderer *r, const ZetUri *uri);

// ---- The preview: mode 0 over the whole host window, 1 picture-in-picture,
// 2 a tile in the layout, 3 a window of its own.
void ZetAppRendererEnablePreview(ZetAppRenderer *r, ZetBool on);
void ZetAppRendererSetPreviewMode(ZetAppRenderer *r, uint32_t mode);
// Host: the group's first window (first set) or its last.
void ZetAppRendererSetPreviewPosition(ZetAppRenderer *r, ZetBool first);
void ZetAppRendererRenderPreviewFrame(ZetAppRenderer *r, const ZetVideoFrame *frame);
// One fifth of the host each way, fitted inside to 16:9, 4 pixels from the corner's edges.
ZetRect ZetAppRendererPipRect(const ZetRect *host, uint32_t corner);

// ---- Window handlers.
void ZetAppRendererOnGroupWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData);
void ZetAppRendererOnPreviewWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData);

// ---- Internal.
ZetAppRendererWindowGroup *ZetAppRendererWindowGroupNew_(ZetAppRenderer *r, uint32_t count);
// Takes the group lock itself: the caller must not hold it (a last release closes windows).
void ZetAppRendererWindowGroupRelease_(ZetAppRenderer *r, ZetAppRendererWindowGroup *group);
// The applied group changed: the preview follows its host.
void ZetAppRendererPlacePreview_(ZetAppRenderer *r);
