// The application renderer: which remote sources (cameras and application
// shares) are shown, in which order they are laid out, and the one serialised
// update through which every change to that goes. Sources and participants
// carry a reference-counted record of the renderer's in their appData.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTime.h"
#include "Os/ZetTypes.h"
#include "appframework/ZetAppRenderer2dLayout.h"
#include "client/ZetClientUtils.h"

#define ZET_APP_RENDERER_VIDEO_WINDOWS 18u
#define ZET_APP_RENDERER_NO_WINDOW 18u // a window index meaning "none"
#define ZET_APP_RENDERER_MAX_SELECTED 16u
#define ZET_APP_RENDERER_NOT_SELECTED 24u

// Update steps, run in this order.
#define ZET_APP_RENDERER_UPDATE_SOURCES 0x01u
#define ZET_APP_RENDERER_UPDATE_SNAP 0x02u
#define ZET_APP_RENDERER_UPDATE_LAYOUT 0x04u
#define ZET_APP_RENDERER_UPDATE_ASSIGN 0x08u
#define ZET_APP_RENDERER_UPDATE_REQUEST 0x10u
#define ZET_APP_RENDERER_UPDATE_ALL 0xFFu

enum ZetAppRendererVideoMode : uint32_t {
    ZET_APP_RENDERER_VIDEO_OFF = 0,
    ZET_APP_RENDERER_VIDEO_DYNAMIC = 1, // router-selected video, or a docked share
    ZET_APP_RENDERER_VIDEO_PINNED = 2,
    ZET_APP_RENDERER_VIDEO_STATIC = 3,
    ZET_APP_RENDERER_VIDEO_FLOATING = 4,
};

struct ZetAppRendererFloatingWindow;

// One per remote video or share source; freed by the last release.
typedef struct ZetAppRendererSourceBinding {
    ZetMutex lock;
    uint32_t videoMode;
    ZetBool inDynamicList;
    uint32_t staticWindowIndex;  // ZET_APP_RENDERER_NO_WINDOW when none
    uint32_t dynamicWindowIndex; // ZET_APP_RENDERER_NO_WINDOW when none
    struct ZetAppRendererFloatingWindow *floatingWindow;
    uint32_t lastFrameWidth;
    uint32_t lastFrameHeight;
    int32_t refs;
    ZetAllocator *allocator;
} ZetAppRendererSourceBinding;

// One per remote participant; counted under the renderer's participant-data lock.
typedef struct ZetAppParticipantData {
    uint32_t selectionPosition; // ZET_APP_RENDERER_NOT_SELECTED when not selected
    ZetTime lastLoudestTime;    // ns, monotonic: when it last left position 0
    ZetRemoteSource videoSource; // its first video source, held
    ZetBool hasVideo;
    ZetTime lastSyncTime;
    int32_t refs;
    ZetAllocator *allocator;
} ZetAppParticipantData;

typedef struct ZetAppRenderer {
    // Layout
    ZetAppRenderer2dLayoutOptions layoutOptions;
    uint32_t windowsInUse; // layout sources plus the preview tile
    ZetMutex layoutLock;   // the engine
    ZetAppRenderer2dLayout layout;
    ZetRect windowTile[ZET_APP_RENDERER_VIDEO_WINDOWS];     // in its screen window's client area
    uint32_t windowRank[ZET_APP_RENDERER_VIDEO_WINDOWS];    // 0 the largest tiles
    uint32_t windowScreen[ZET_APP_RENDERER_VIDEO_WINDOWS];  // index of its screen window
    ZetBool windowBordered[ZET_APP_RENDERER_VIDEO_WINDOWS];

    // Preview, under the preview lock
    ZetMutex previewLock;
    ZetBool previewEnabled;
    uint32_t previewMode; // 0 full window, 1 picture-in-picture, 2 tile in the layout, 3 floating
    uint32_t previewCorner;

    // Sources, under the source lock (re-entered while held)
    ZetMutex sourceLock;
    ZetVector_ZetRemoteSource pinnedSources;
    ZetVector_ZetRemoteSource dynamicSources;
    ZetVector_ZetRemoteSource staticSources;
    ZetVector_ZetRemoteSource layoutSources;
    uint32_t shareCount; // shares in the dynamic list
    uint32_t dynamicStart;
    uint32_t dynamicEnd;
    uint32_t overflowStart;
    uint32_t layoutSourceCount; // at most 18

    // Router selection, under the selection lock
    ZetMutex selectionLock;
    ZetRemoteParticipant selected[ZET_APP_RENDERER_MAX_SELECTED];
    uint32_t selectedCount;
    uint32_t pinnedCount;
    ZetBool pinnedAlsoSelected;
    uint32_t ignoredPinnedCount;
    ZetBool routerSelection;
    ZetBool autoPreferred;
    uint32_t preferredCount;

    ZetMutex participantDataLock;

    // Update machinery
    ZetMutex updateLock;
    ZetBool updating;
    uint8_t pendingMask;

    ZetAllocator *allocator;
} ZetAppRenderer;

// ---- Construction of the renderer's own state (lists, locks, counts);
// preferred -1 selects the automatic preferred count.
ZetAppRenderer *ZetAppRendererConstruct_(ZetAppRenderer *r, const ZetAppRenderer2dLayoutOptions *options,
                                        int32_t preferred, ZetAllocator *allocator);
void ZetAppRendererDestruct(ZetAppRenderer *r);

// ---- Bindings and participant data; null when out of memory (logged).
ZetAppRendererSourceBinding *ZetAppRendererSourceBindingConstruct(ZetAppRendererSourceBinding *binding,
                                                                  uint32_t videoMode, ZetAllocator *allocator);
ZetAppRendererSourceBinding *ZetAppRendererSourceBindingNew(uint32_t videoMode, ZetAllocator *allocator);
void ZetAppRendererSourceBindingAddReference(ZetAppRendererSourceBinding *binding);
void ZetAppRendererSourceBindingRelease(ZetAppRendererSourceBinding *binding);
// The binding attached to the source (its appData), a reference added; null when none.
ZetAppRendererSourceBinding *ZetAppRendererGetSourceBinding(const ZetRemoteSource *source);

ZetAppParticipantData *ZetAppParticipantDataNew(ZetAllocator *allocator);
void ZetAppParticipantDataAddReference(ZetAppRenderer *r, ZetAppParticipantData *data);
void ZetAppParticipantDataRelease(ZetAppRenderer *r, ZetAppParticipantData *data);
// The participant's selection position, ZET_APP_RENDERER_NOT_SELECTED without data.
uint32_t ZetAppRendererGetSelectionPosition(ZetAppRenderer *r, const ZetRemoteParticipant *participant);

// ---- The serialised update: a mask given while another update runs is merged
// into the pending mask and run after it, never lost.
void ZetAppRendererUpdate(ZetAppRenderer *r, uint32_t mask);
// Step 0x01: sorts the three lists and builds the layout list and its ranges.
void ZetAppRendererBuildLayoutSources(ZetAppRenderer *r);
// Shares first, then by their participant's selection position (equal keys keep their order).
ZetBool ZetAppRendererSortSources(ZetAppRenderer *r, ZetVector_ZetRemoteSource *list);
// Automatic mode only: positions before the router-selected video, plus each
// selected participant in the layout that is the loudest speaker or was within
// the last 15 s. True when the count changed.
ZetBool ZetAppRendererCalcNumPreferred(ZetAppRenderer *r);
// Whether layout position p uses a binding's dynamic window index (else its static one).
ZetBool ZetAppRendererUsesDynamicIndex(const ZetAppRenderer *r, uint32_t p);
// Steps 0x02, 0x04 and 0x10 wait for the renderer's windows and resource limits.
void ZetAppRendererSnapToLayout(ZetAppRenderer *r);
void ZetAppRendererRecalcLayout(ZetAppRenderer *r);
// Step 0x08: gives each layout position a window index, keeping a source in its
// previous window when that window's tile has the rank of the position's tile
// (any window when every tile is one size), and logs each placement.
void ZetAppRendererAssignWindows(ZetAppRenderer *r);
void ZetAppRendererRequestVideo(ZetAppRenderer *r);

// The tiles, ranks, screens and borders of the windows in use over screens
// (client sizes of the applied group's windows; one entry for a single screen).
// A pair the engine cannot arrange is tried with no preferred tile; failing
// that, the windows keep their previous tiles.
void ZetAppRendererComputeTiles(ZetAppRenderer *r, const ZetRect *screens, uint32_t screenCount);

// ---- Several screens: w windows over n screens with P preferred, into per-screen
// window and preferred counts (n entries each).
void ZetAppRendererSplitScreens(uint32_t windows, uint32_t screens, uint32_t preferred, ZetBool equalGroups,
                                uint32_t *screenWindows, uint32_t *screenPreferred);

// ---- Call events of the application participant.
void ZetAppRendererSetRouterSelection(ZetAppRenderer *r, ZetBool routerSelection);
void ZetAppRendererOnJoined_(ZetAppRenderer *r);
void ZetAppRendererOnReceiveBandwidthChange(ZetAppRenderer *r);
