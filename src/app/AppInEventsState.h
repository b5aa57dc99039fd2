// The in-event routing's part of the application logic record: what the page's
// monitor, participant-limit, offline and background in-events leave behind, the framework calls the routing makes (one table, so that tests can
// record them) and the handlers of other modules that are not wired yet.
// Everything here is the event thread's except `offline`.
#pragma once

#include <stdint.h>

#include <atomic>

#include "Os/ZetTypes.h"
#include "video/ZetYuv420Image.h"

struct AppLogic;
struct ZetAppRenderer;
struct ZetAppCapturer;
struct ZetAppRendererWindowGroup;
struct ZetAudioCapturer;
struct ZetAudioPlaybackDevice;
struct ZetRect;
struct ZetUri;

// The application framework as the in-event handlers use it; a null table
// entry is never called: the default table holds the real operations.
typedef struct AppInEventsFramework {
    void (*setVideoWindowPosition)(struct ZetAppRenderer *renderer, const struct ZetRect *rect);
    void (*setMaxParticipants)(struct ZetAppRenderer *renderer, uint32_t count);
    struct ZetAppRendererWindowGroup *(*createWindowGroup)(struct ZetAppRenderer *renderer, uint32_t count,
                                                           const uint32_t *monitors);
    struct ZetAudioCapturer *(*getMicrophone)(struct ZetAppCapturer *capturer);
    struct ZetAudioPlaybackDevice *(*getSpeaker)(struct ZetAppRenderer *renderer);
    ZetBool (*addTone)(struct ZetAudioPlaybackDevice *speaker, char digit, uint32_t durationMs);
    ZetBool (*queueDtmfTone)(struct ZetAppCapturer *capturer, char digit, uint32_t durationMs);
    void (*setBackground)(struct ZetAppRenderer *renderer, const ZetYuv420Image *image, uint32_t mode);
    void (*suspendRendering)(struct ZetAppRenderer *renderer);
    void (*setFreezeImage)(struct ZetAppCapturer *capturer, ZetBool on);
    ZetBool (*setParticipantLabel)(struct ZetAppRenderer *renderer, const struct ZetUri *uri, const char *name);
    ZetBool (*resetParticipantLabel)(struct ZetAppRenderer *renderer, const struct ZetUri *uri);
} AppInEventsFramework;
const AppInEventsFramework *AppInEventsGetDefaultFramework(void);

// Handlers that tests put in place of the bandwidth and sound modules, which
// run when there is no table or a null entry. They run on the event thread.
typedef struct AppInEventsHooks {
    // 1502 with a valid profile, and 200400 with its preset.
    void (*changeBandwidths)(struct AppLogic *logic, int32_t value);
    // 1000 and 1001 with their record.
    void (*playSound)(struct AppLogic *logic, const void *record, uint32_t size);
    void (*playRingtone)(struct AppLogic *logic, const void *record, uint32_t size);
} AppInEventsHooks;

typedef struct AppInEventsState {
    const AppInEventsFramework *framework; // null: the default table
    const AppInEventsHooks *hooks;         // null: none wired
    uint32_t requestedParticipantLimit;    // the page's last 900 with the objects up; 0 none yet
    uint32_t monitorMode;                  // the last window-group mode, kept across calls
    uint32_t monitorFlags[2];
    std::atomic<uint8_t> offline;
    uint8_t backgroundBuilt;
    ZetYuv420Image background; // the page's background picture while built
} AppInEventsState;
