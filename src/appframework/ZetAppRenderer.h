// The application renderer: which remote sources (cameras and application
// shares) are shown, in which order they are laid out, in which of its 18
// video windows, and the one serialised update through which every change to
// that goes. Sources and participants carry a reference-counted record of the
// renderer's in their appData. Entry points run on the application's thread,
// source and selection events on the call's threads, window events on the
// window loop: they meet only under the locks below, and no renderer lock is
// held while a window is called or a callback runs. Lock order: source,
// selection, participant data, a source's own lock, a binding's lock.
#pragma once

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTime.h"
#include "Os/ZetTypes.h"
#include "Os/ZetStringContainers.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetAppRenderer2dLayout.h"
#include "appframework/ZetAppRendererLimits.h"
#include "appframework/ZetResourceMonitor.h"
#include "appframework/ZetWindow.h"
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

struct ZetAppRenderer;
struct ZetAppRendererAudio;
struct ZetAppRendererView;

// One top-level window per screen; the default group is the main window alone.
typedef struct ZetAppRendererWindowGroup {
    int32_t refs; // under the renderer's group lock
    struct ZetAppRenderer *renderer;
    uint32_t windowCount;
    ZetWindow **windows;
} ZetAppRendererWindowGroup;

// One participant's source shown outside the layout, in a window of its own;
// its binding holds one reference, a frame being handed to it another.
typedef struct ZetAppRendererFloatingWindow {
    ZetWindow window;
    ZetRemoteSource source; // held
    std::atomic<int32_t> refs;
    struct ZetAppRenderer *renderer;
    std::atomic<uint8_t> closing; // the renderer destroys it: its close is reported, not docked
    std::atomic<uint8_t> fitted;  // its first frame sized it: the user sizes it freely since
} ZetAppRendererFloatingWindow;

// What a forwarded window event concerns.
typedef struct ZetAppRendererWindowEventInfo {
    uint8_t docked;        // 1 inside the conference layout, 0 a floating window
    uint8_t inWindowGroup; // a group other than the default
    uint32_t windowIndex;  // the group window concerned
    uint32_t kind;         // 0 main or group window, 1 window without a participant, 2 with one
    ZetRemoteSource source; // for kind 2, held during the call
} ZetAppRendererWindowEventInfo;

typedef struct ZetAppRendererLimit {
    uint32_t limit;
    uint32_t reason; // 0 user, 1 CPU, 2 bandwidth
} ZetAppRendererLimit;

// Callbacks into the application; none holds a renderer lock. kind 1: the
// viewable-participant limit, 0: the participant limit.
typedef void (*ZetAppRendererLimitCallback)(struct ZetAppRenderer *r, uint32_t kind, ZetAppRendererLimit limit,
                                            void *userData);
typedef void (*ZetAppRendererResizeCallback)(struct ZetAppRenderer *r, uint32_t width, uint32_t height,
                                             void *userData);
typedef void (*ZetAppRendererParticipantCallback)(struct ZetAppRenderer *r, ZetRemoteParticipant *participant,
                                                  void *userData);
// The video mode for a new share (0 leaves it hidden).
typedef uint32_t (*ZetAppRendererShareAddedCallback)(struct ZetAppRenderer *r, ZetRemoteSource *source,
                                                     void *userData);
typedef void (*ZetAppRendererShareRemovedCallback)(struct ZetAppRenderer *r, ZetRemoteSource *source,
                                                   void *userData);
typedef void (*ZetAppRendererSourceCallback)(struct ZetAppRenderer *r, ZetMediaType mediaType,
                                             ZetRemoteSource *source, void *userData);
typedef void (*ZetAppRendererWindowEventCallback)(struct ZetAppRenderer *r, ZetWindowEvent event, void *eventData,
                                                  const ZetAppRendererWindowEventInfo *info, void *userData);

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
    // Windows: built by the public constructors only (hasWindows, set once
    // they are); the layout list and assignment work without them.
    ZetBool hasWindows;
    ZetWindow mainWindow;
    ZetWindow videoWindows[ZET_APP_RENDERER_VIDEO_WINDOWS];
    ZetWindow *videoWindowParent[ZET_APP_RENDERER_VIDEO_WINDOWS]; // the screen window it sits in
    ZetBool ownsWindow; // a top-level window that the renderer sizes itself
    ZetBool maximized;
    uint32_t snappedWidth;
    uint32_t snappedHeight;
    ZetMutex groupLock;
    ZetAppRendererWindowGroup *defaultWindowGroup;
    ZetAppRendererWindowGroup *requestedWindowGroup;
    ZetAppRendererWindowGroup *appliedWindowGroup;
    ZetMutex drawingLock;
    int32_t drawingState; // 0 drawing, 2 suspended
    ZetBool floatingWindowOpen; // under the source lock, as is the list
    ZetVector_ZetVoidPtr floatingWindows; // ZetAppRendererFloatingWindow records, closed at destruction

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

    // Limits: the participant limit is at most 16.
    uint32_t maxParticipants;
    uint32_t participantLimit;
    const ZetResourceMonitor *resourceMonitor;
    ZetAppRendererResources resources; // budgets and show requests, under their own lock

    // Display-name overrides by participant URI text, under their own lock.
    ZetMutex displayNameLock;
    ZetUnordered_ZetString__ZetString displayNames;

    // The attached call, under the selection lock.
    ZetLocalParticipant *localParticipant;
    ZetAudioAES *echoSuppressor;

    // Callbacks, set before the renderer is used.
    ZetAppRendererLimitCallback limitCallback;
    ZetAppRendererResizeCallback resizeCallback;
    ZetAppRendererParticipantCallback participantAddedCallback;
    ZetAppRendererParticipantCallback participantRemovedCallback;
    ZetAppRendererShareAddedCallback shareAddedCallback;
    ZetAppRendererShareRemovedCallback shareRemovedCallback;
    ZetAppRendererWindowEventCallback windowEventCallback;
    ZetAppRendererSourceCallback remoteSourceRemovedCallback;
    ZetAppRendererSourceCallback remoteSourceAddedCallback;
    void *userData;

    // Update machinery
    ZetMutex updateLock;
    ZetBool updating;
    uint8_t pendingMask;
    ZetBool closing; // the windows are going: updates are refused

    struct ZetAppRendererAudio *audio; // players, speaker and output state
    struct ZetAppRendererView *view;   // preview window, labels and background

    ZetAllocator *allocator;
} ZetAppRenderer;

// ---- Construction. The renderer with a top-level main window titled
// "Conference" of that client size, or one inside a foreign parent window at
// rect; each with 18 video windows. preferred -1 selects the automatic count;
// appParticipant may be null (attach later). Null, with nothing left, on failure.
ZetAppRenderer *ZetAppRendererConstruct(ZetAppRenderer *r, uint32_t width, uint32_t height,
                                        const ZetAppRenderer2dLayoutOptions *options, uint32_t maxParticipants,
                                        int32_t preferred, const ZetResourceMonitor *resourceMonitor,
                                        ZetAppRendererLimitCallback limitCallback,
                                        ZetAppParticipantHandle *appParticipant, void *userData,
                                        ZetAllocator *allocator);
ZetAppRenderer *ZetAppRendererConstructChild(ZetAppRenderer *r, void *parentWindow, const ZetRect *rect,
                                             const ZetAppRenderer2dLayoutOptions *options, uint32_t maxParticipants,
                                             int32_t preferred, const ZetResourceMonitor *resourceMonitor,
                                             ZetAppRendererLimitCallback limitCallback,
                                             ZetAppParticipantHandle *appParticipant, void *userData,
                                             ZetAllocator *allocator);
// The renderer's own state (lists, locks, counts), without windows: what both
// constructors build before the video windows.
ZetAppRenderer *ZetAppRendererConstruct_(ZetAppRenderer *r, const ZetAppRenderer2dLayoutOptions *options,
                                        int32_t preferred, ZetAllocator *allocator);
// Detaches first; a call's remote participants may outlive the renderer.
void ZetAppRendererDestruct(ZetAppRenderer *r);

// ---- The call. False when one is attached already / none is attached.
ZetBool ZetAppRendererAttachParticipant(ZetAppRenderer *r, ZetAppParticipantHandle *appParticipant);
ZetBool ZetAppRendererDetachParticipant(ZetAppRenderer *r);
// While suspended every received frame is dropped before anything else.
void ZetAppRendererSuspendRendering(ZetAppRenderer *r);
void ZetAppRendererResumeRendering(ZetAppRenderer *r);

// ---- The local participant's handlers, installed by attach.
void ZetAppRendererOnSelectionChange(ZetLocalParticipant *lp, ZetRemoteParticipant *participants,
                                     const uint32_t *oldPositions, const uint32_t *newPositions, uint32_t count,
                                     uint32_t total, void *userData);
void ZetAppRendererOnParticipantAdded(ZetLocalParticipant *lp, ZetRemoteParticipant *participant, void *userData);
void ZetAppRendererOnParticipantRemoved(ZetLocalParticipant *lp, ZetRemoteParticipant *participant,
                                        void *userData);
void ZetAppRendererOnRemoteSourceAdded(ZetLocalParticipant *lp, ZetRemoteParticipant *participant,
                                       ZetRemoteSource *source, void *userData);
void ZetAppRendererOnRemoteSourceRemoved(ZetLocalParticipant *lp, ZetRemoteParticipant *participant,
                                         ZetRemoteSource *source, void *userData);
// A received frame (sourceContext: the source's handle) for the source's window.
void ZetAppRendererOnReceivedMedia(ZetLocalParticipant *lp, uint32_t sourceId, void *userData, void *sourceContext,
                                   uint32_t payloadType, ZetMediaFrameBase *frame);
// The same once the renderer is known: dropped while suspended; a video frame
// is queued on the source's floating, dynamic or static window.
void ZetAppRendererHandOffFrame(ZetAppRenderer *r, const ZetRemoteSource *source, ZetMediaFrameBase *frame);

// ---- Sources. Pin (mode 2) or unpin (mode 1) a video source; false for
// others and when the mode stays.
ZetBool ZetAppRendererPinVideo(ZetAppRenderer *r, const ZetRemoteSource *source, uint32_t mode);
// Mode 0..4; the new floating window for mode 4, else null.
ZetAppRendererFloatingWindow *ZetAppRendererSetVideoMode(ZetAppRenderer *r, const ZetRemoteSource *source,
                                                         uint32_t mode);
// -1 the automatic count; a change updates the layout.
ZetBool ZetAppRendererSetNumPreferredParticipants(ZetAppRenderer *r, int32_t n);
void ZetAppRendererSetMaxParticipants(ZetAppRenderer *r, uint32_t n);
// Lists are cleared, then filled with references added.
void ZetAppRendererGetApplicationSources(ZetAppRenderer *r, ZetVector_ZetRemoteSource *list);
void ZetAppRendererGetRemoteParticipants(ZetAppRenderer *r, ZetVector_ZetRemoteParticipant *list);
void ZetAppRendererGetShownParticipants(ZetAppRenderer *r, ZetVector_ZetRemoteParticipant *list);
ZetBool ZetAppRendererHasDock(ZetAppRenderer *r);
// The application shares docked in the dynamic list.
uint32_t ZetAppRendererGetDockCount(ZetAppRenderer *r);
ZetBool ZetAppRendererHasFloatingWindow(ZetAppRenderer *r);

// ---- Handle helpers for the application logic. A list is a heap vector of
// handles that keeps references; null when out of memory.
ZetVector_ZetRemoteParticipant *ZetRemoteHandleListConstruct(ZetAllocator *allocator);
ZetVector_ZetRemoteSource *ZetRemoteSourceListConstruct(ZetAllocator *allocator);
void ZetRemoteParticipantListDelete(ZetVector_ZetRemoteParticipant *list);
void ZetRemoteSourceListDelete(ZetVector_ZetRemoteSource *list);
uint32_t ZetRemoteParticipantListGetSize(const ZetVector_ZetRemoteParticipant *list);
ZetRemoteParticipant *ZetRemoteParticipantListAt(ZetVector_ZetRemoteParticipant *list, uint32_t index);
const ZetUri *ZetRemoteParticipantGetUri(const ZetRemoteParticipant *participant);
const char *ZetRemoteParticipantGetName(const ZetRemoteParticipant *participant); // "" when none
const ZetRemoteParticipant *ZetRemoteSourceGetParticipant(const ZetRemoteSource *source);
ZetBool ZetRemoteSourceIsApplication(const ZetRemoteSource *source);

// ---- Callback setters; none is required.
void ZetAppRendererSetResizeCallback(ZetAppRenderer *r, ZetAppRendererResizeCallback callback);
void ZetAppRendererSetParticipantAddedCallback(ZetAppRenderer *r, ZetAppRendererParticipantCallback callback);
void ZetAppRendererSetParticipantRemovedCallback(ZetAppRenderer *r, ZetAppRendererParticipantCallback callback);
void ZetAppRendererSetShareAddedCallback(ZetAppRenderer *r, ZetAppRendererShareAddedCallback callback);
void ZetAppRendererSetShareRemovedCallback(ZetAppRenderer *r, ZetAppRendererShareRemovedCallback callback);
void ZetAppRendererSetRemoteSourceAddedCallback(ZetAppRenderer *r, ZetAppRendererSourceCallback callback);
void ZetAppRendererSetRemoteSourceRemovedCallback(ZetAppRenderer *r, ZetAppRendererSourceCallback callback);
void ZetAppRendererSetWindowEventCallback(ZetAppRenderer *r, ZetAppRendererWindowEventCallback callback);

// ---- Steps that the resource, audio and window parts of the renderer fill.
void ZetAppRendererCheckResources(ZetAppRenderer *r);
void ZetAppRendererReportDecodeLimit(ZetAppRenderer *r);
void ZetAppRendererProbeBandwidth(ZetAppRenderer *r, const ZetRemoteSource *source);
void ZetAppRendererAddAudioSource(ZetAppRenderer *r, const ZetRemoteSource *source);
void ZetAppRendererRemoveAudioSource(ZetAppRenderer *r, const ZetRemoteSource *source);
void ZetAppRendererStopSpeaker(ZetAppRenderer *r);
void ZetAppRendererSynchronizeAudioVideo(ZetAppRenderer *r, const ZetRemoteSource *source);
void ZetAppRendererSetLabels(ZetAppRenderer *r);
void ZetAppRendererClearPreviewWindow(ZetAppRenderer *r);
void ZetAppRendererOnMainWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData);
void ZetAppRendererOnVideoWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData);
void ZetAppRendererOnFloatingWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData);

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

// ---- Internal: shared by the renderer's own files.
ZetBool ZetAppRendererConstructWindows_(ZetAppRenderer *r);
void ZetAppRendererDestructWindows_(ZetAppRenderer *r);
// Attach without the echo suppressor's reset, as construction does.
ZetBool ZetAppRendererAttachWithoutReset_(ZetAppRenderer *r, ZetAppParticipantHandle *appParticipant);
// The renderer attached to the local participant, or null.
ZetAppRenderer *ZetAppRendererOf_(ZetLocalParticipant *lp);
ZetAppRendererFloatingWindow *ZetAppRendererFloatingWindowOpen_(ZetAppRenderer *r, const ZetRemoteSource *source,
                                                                 ZetBool share);
// Takes it off the renderer's list and drops the binding's reference.
void ZetAppRendererFloatingWindowClose_(ZetAppRenderer *r, ZetAppRendererFloatingWindow *f);
// The last release destroys the window.
void ZetAppRendererFloatingWindowRelease_(ZetAppRendererFloatingWindow *f);
