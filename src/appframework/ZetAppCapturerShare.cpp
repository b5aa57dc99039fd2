// The capturer's window and desktop shares and the first steps of its
// teardown. A share is an application source whose frames come on the window
// or desktop capturer's thread and are sent from it; its record lives while
// that capturer may still call back with it.
#include <algorithm>
#include <cstring>

#include "Os/ZetLog.h"
#include "appframework/ZetAppCapturerAudio.h"
#include "appframework/ZetAppCapturerInternal.h"
#include "appframework/ZetAppFramework.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"

namespace {

#define CAPTURER_CATEGORY gZetAppFrameworkLogCategory

constexpr int64_t kWindowFrameInterval = 333333333; // 3 frames per second
constexpr int64_t kDesktopFrameInterval = 500000000; // 2 frames per second
// The limit is compared with the product of both sides after rounding up to 64, so 4096x2500,
// which is exactly 10240000 raw pixels, counts as 4096x2560 = 10485760 and is refused.
constexpr uint64_t kMaxSharePixels = 10240000;
constexpr uint32_t kShareBaseBitRate = 100000;
constexpr uint32_t kShareMaxBitRate = 800000;
constexpr uint32_t kFirstShareCpuProfile = 2;

// Rounds up to a multiple of 64: 1080 gives 1088 and 1920 stays 1920. The cast comes before the
// addition so that a value near the 32-bit limit cannot wrap.
uint64_t RoundUp64(uint32_t value) { return ((uint64_t)value + 63) / 64 * 64; }

ZetAppCapturerShare *NewShare(ZetAppCapturer *c, ZetLocalParticipant *lp, const char *name) {
    auto *share = static_cast<ZetAppCapturerShare *>(ZetAllocatorAllocate(c->allocator, sizeof(ZetAppCapturerShare)));
    if (share == nullptr)
        return nullptr;
    // The zeroed last size makes the first frame of a real size count as a change in OnShareFrame,
    // which is what sets the first bit rate.
    memset(share, 0, sizeof *share);
    share->capturer = c;
    if (ZetLocalSourceConstruct(&share->source, ZET_MEDIA_TYPE_APPLICATION, name, share, lp, c->allocator) ==
        nullptr) {
        ZetAllocatorDeallocate(c->allocator, share, sizeof *share);
        return nullptr;
    }
    return share;
}

// Removes the source from the call, releases it and frees the record.
void EndShare(ZetAppCapturer *c, ZetLocalParticipant *lp, ZetAppCapturerShare *share) {
    if (share == nullptr)
        return;
    // A null participant means there is nothing to remove: StartShare passes null when its add
    // failed.
    if (lp != nullptr)
        ZetLocalParticipantRemoveLocalSource(lp, &share->source);
    // The reference is dropped only after the participant has let go of the source, and the record
    // that holds the source is freed last.
    if (share->source.impl != nullptr)
        ZetLocalSourceImplRemoveReference(share->source.impl);
    ZetAllocatorDeallocate(c->allocator, share, sizeof *share);
}

// Moves a share state from `from` to `to` under the lock; false when it was not at `from`.
bool Move(ZetAppCapturer *c, uint32_t *state, uint32_t from, uint32_t to) {
    ZetMutexGuard guard(&c->lock);
    if (*state != from)
        return false;
    *state = to;
    return true;
}

// Sets the state without checking the old one. That is enough because the callers have already
// claimed STARTING or STOPPING, which keeps other starts and stops out.
void SetState(ZetAppCapturer *c, uint32_t *state, uint32_t value) {
    ZetMutexGuard guard(&c->lock);
    *state = value;
}

void OnShareFrame(const ZetVideoFrame *frame, void *userData) {
    auto *share = static_cast<ZetAppCapturerShare *>(userData);
    if (share == nullptr || frame == nullptr)
        return;
    ZetAppCapturer *c = share->capturer;
    ZetLocalParticipant *lp;
    {
        // The lock covers only the copy of the pointer; the rate change and the send run without
        // it, so they do not hold up the encoder callbacks and state changes that need it.
        ZetMutexGuard guard(&c->lock);
        lp = c->localParticipant;
    }
    if (lp == nullptr)
        return;
    // A negative width becomes 0, while a negative height counts by its magnitude, so 1280x-720 is
    // handled as 1280x720.
    const uint32_t width = (uint32_t)std::max(0, frame->width);
    const uint32_t height = (uint32_t)std::abs(frame->height);
    const bool fits = RoundUp64(width) * RoundUp64(height) <= kMaxSharePixels;
    const uint32_t number = ZetLocalSourceGetNumber(&share->source);
    // Only a change of size gets here, so the rate is set and an oversized picture logged once per
    // size and not several times a second.
    if (width != share->lastWidth || height != share->lastHeight) {
        const uint32_t bitRate = ZetAppCapturerShareBitRate_(width, height);
        {
            // This is the source's own lock, not the capturer's, and it is released before the
            // session is called.
            ZetMutexGuard guard(&share->source.impl->lock);
            share->source.impl->maxBitRate = (int32_t)bitRate;
        }
        ZetClientMediaSessionSetMaxEncodeBitRateSource(&lp->mediaSession, number, bitRate);
        share->lastWidth = width;
        share->lastHeight = height;
        if (!fits)
            ZET_LOG_ERROR(CAPTURER_CATEGORY, "Windows resolution (%dx%d) too big to encode/share", (int)width,
                          (int)height);
    }
    // An oversized frame is dropped but the share keeps running, so sending resumes when the
    // window shrinks to a size that fits.
    if (fits)
        ZetClientMediaSessionSendFrame(&lp->mediaSession, number,
                                       reinterpret_cast<ZetMediaFrame *>(const_cast<ZetVideoFrame *>(frame)));
}

void OnWindowFrame(ZetWindowCapturer *, const ZetVideoFrame *frame, void *userData) { OnShareFrame(frame, userData); }

void OnDesktopFrame(ZetDesktopCapturer *, const ZetVideoFrame *frame, void *userData) {
    OnShareFrame(frame, userData);
}

// On the window capturer's thread, which delivers nothing more once the window is gone.
void OnWindowEvent(ZetWindowCapturer *, uint32_t event, uint32_t, uint32_t, void *userData) {
    auto *share = static_cast<ZetAppCapturerShare *>(userData);
    // Only event 1, the closing of the window, ends the share.
    if (event != 1 || share == nullptr)
        return;
    ZetAppCapturer *c = share->capturer;
    ZET_LOG_INFO(CAPTURER_CATEGORY, "Shared application window was closed");
    ZetLocalParticipant *lp = nullptr;
    bool ending;
    {
        // Claiming STOPPING and emptying the slot under one lock decides who ends the share. If
        // StopShare moved the state first, ending is false and the record is left to it; otherwise
        // StopShare finds no RUNNING state and returns.
        ZetMutexGuard guard(&c->lock);
        ending = c->windowShareState == ZET_APP_CAPTURER_RUNNING;
        if (ending) {
            c->windowShareState = ZET_APP_CAPTURER_STOPPING;
            c->windowShare = nullptr;
            lp = c->localParticipant;
        }
    }
    if (ending) {
        // The capturer is not stopped from here, since its stop waits for callbacks to end and
        // this is one of them. The record is gone after this call, so only c may be used below.
        EndShare(c, lp, share);
        SetState(c, &c->windowShareState, ZET_APP_CAPTURER_IDLE);
    }
    // Called without the lock and whether or not this thread ended the share. When it did, the
    // state is already idle.
    if (c->formatCallback != nullptr)
        c->formatCallback(c, ZET_APP_CAPTURER_WINDOW_CLOSED, nullptr, c->userData);
}

// Builds the share, keeps it in slot (before its source is added: the encoder
// may be made meanwhile) and adds its source; start runs the capturer.
// ZET_FALSE, state idle, on failure.
template <class Start>
ZetBool StartShare(ZetAppCapturer *c, uint32_t *state, ZetAppCapturerShare **slot, const char *name, Start start) {
    ZetLocalParticipant *lp;
    {
        // Testing for idle and claiming STARTING under one lock lets just one of two simultaneous
        // starts go on.
        ZetMutexGuard guard(&c->lock);
        if (*state != ZET_APP_CAPTURER_IDLE)
            return ZET_FALSE;
        *state = ZET_APP_CAPTURER_STARTING;
        lp = c->localParticipant;
    }
    ZetAppCapturerShare *share = lp != nullptr ? NewShare(c, lp, name != nullptr ? name : "") : nullptr;
    if (share != nullptr) {
        {
            ZetMutexGuard guard(&c->lock);
            // Nothing here sets this back to 0, so it tells whether a share was ever started, not
            // whether one is running.
            c->shareStarted = 1;
            *slot = share;
        }
        const bool added = ZetLocalParticipantAddLocalSource(lp, &share->source) == 0;
        // The capturer starts only once the source is in the call. Frames may arrive before the
        // state says RUNNING, which is harmless because OnShareFrame does not look at the state.
        if (added && start(share)) {
            SetState(c, state, ZET_APP_CAPTURER_RUNNING);
            return ZET_TRUE;
        }
        {
            // The slot is emptied before the record is freed, so that ShareOfSource cannot find a
            // dead share.
            ZetMutexGuard guard(&c->lock);
            *slot = nullptr;
        }
        EndShare(c, added ? lp : nullptr, share);
    }
    SetState(c, state, ZET_APP_CAPTURER_IDLE);
    return ZET_FALSE;
}

// Ends a running share: the capturer is stopped by stop, which returns once it calls back no more.
template <class Stop> void StopShare(ZetAppCapturer *c, uint32_t *state, ZetAppCapturerShare **slot, Stop stop) {
    // A share that is idle, still starting or already being stopped is left alone, and the call
    // returns without waiting for it.
    if (!Move(c, state, ZET_APP_CAPTURER_RUNNING, ZET_APP_CAPTURER_STOPPING))
        return;
    // The lock must not be held here: OnShareFrame and OnWindowEvent take it, and a stop that
    // waits for them would never return.
    stop();
    ZetAppCapturerShare *share;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&c->lock);
        share = *slot;
        *slot = nullptr;
        lp = c->localParticipant;
    }
    EndShare(c, lp, share);
    // Idle comes last, because it allows a new start, which would fill the same slot and start the
    // same capturer.
    SetState(c, state, ZET_APP_CAPTURER_IDLE);
}

// The caller holds the capturer's lock.
ZetAppCapturerShare *ShareOfSource(ZetAppCapturer *c, const ZetLocalSource *source) {
    if (source == nullptr)
        return nullptr;
    // Shares are matched by the source's impl and not by address, so another ZetLocalSource that
    // refers to the same impl is recognised too.
    for (ZetAppCapturerShare *share : {c->windowShare, c->desktopShare})
        if (share != nullptr && share->source.impl == source->impl)
            return share;
    return nullptr;
}

} // namespace

// Half a bit per pixel on top of the base rate, capped at the maximum: 1280x720 gives 460800 +
// 100000 = 560800, while 1920x1080 would give 1136800 and gets 800000. The product is taken in 64
// bits so that large sides cannot overflow.
uint32_t ZetAppCapturerShareBitRate_(uint32_t width, uint32_t height) {
    return (uint32_t)std::min<uint64_t>((uint64_t)width * height / 2 + kShareBaseBitRate, kShareMaxBitRate);
}

ZetBool ZetAppCapturerStartWindowShare(ZetAppCapturer *c, ZetScreenWindow window, const char *name) {
    return StartShare(c, &c->windowShareState, &c->windowShare, name, [&](ZetAppCapturerShare *share) {
        return ZetWindowCapturerStart(&c->windowCapturer, &window, OnWindowFrame, OnWindowEvent,
                                      ZET_WINDOW_CAPTURER_DRAW_CURSOR, kWindowFrameInterval, share) != ZET_FALSE;
    });
}

void ZetAppCapturerStopWindowShare(ZetAppCapturer *c) {
    StopShare(c, &c->windowShareState, &c->windowShare, [c] { ZetWindowCapturerStop(&c->windowCapturer); });
}

// The desktop has its own state and slot, so it can be shared while a window is shared as well.
ZetBool ZetAppCapturerStartDesktopShare(ZetAppCapturer *c, uint32_t monitorIndex) {
    return StartShare(c, &c->desktopShareState, &c->desktopShare, "Desktop", [&](ZetAppCapturerShare *share) {
        return ZetDesktopCapturerStart(&c->desktopCapturer, monitorIndex, OnDesktopFrame,
                                       ZET_DESKTOP_CAPTURER_DRAW_CURSOR, kDesktopFrameInterval, share) != ZET_FALSE;
    });
}

void ZetAppCapturerStopDesktopShare(ZetAppCapturer *c) {
    StopShare(c, &c->desktopShareState, &c->desktopShare, [c] { ZetDesktopCapturerStop(&c->desktopCapturer); });
}

// Handles a new encoder in one of two ways. Until a first share has begun, an H.264 encoder gets
// light fixed settings whatever its source; afterwards only the encoder of a current share is
// recorded and configured. StartShare fills the slot before adding the source, so an encoder made
// during the add already finds its share.
void ZetAppCapturerOnShareEncoderCreated_(ZetAppCapturer *c, const ZetLocalSource *source, ZetEncoderPlugIn *encoder) {
    bool configure = false;
    {
        ZetMutexGuard guard(&c->lock);
        if (!c->shareStarted) {
            // The type is checked first because the cast below is valid only for this kind of
            // plug-in.
            if (encoder->type == ZetH264SvcEncoderPlugInGetType()) {
                auto *h264 = reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder);
                ZetH264SvcEncoderPlugInSetMaxThreads(h264, 1);
                ZetH264SvcEncoderPlugInSetCpuProfile(h264, kFirstShareCpuProfile);
                ZetH264SvcEncoderPlugInSetPreprocessing(h264, ZET_TRUE);
            }
            return;
        }
        if (ZetAppCapturerShare *share = ShareOfSource(c, source)) {
            share->encoder = encoder;
            configure = true;
        }
    }
    if (!configure)
        return;
    // Configured after the lock is released; only the recording of the pointer needed it.
    ZetAppCapturerConfigureVideoEncoder_(encoder, c, ZET_APP_CAPTURER_ENCODER_SHARE, 0);
    ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Application Encoder configuration is completed");
}

// Forgets the encoder so that the share does not keep a pointer to a released plug-in. A share
// that has already left its slot is not found, and nothing happens.
void ZetAppCapturerOnShareEncoderReleased_(ZetAppCapturer *c, const ZetLocalSource *source) {
    ZetMutexGuard guard(&c->lock);
    if (ZetAppCapturerShare *share = ShareOfSource(c, source))
        share->encoder = nullptr;
}

// Ends both shares as well as the audio. Each share's stop does nothing unless that share is
// running, so this may be called when nothing is shared.
void ZetAppCapturerAudioTeardown_(ZetAppCapturer *c) {
    ZetAppCapturerStopAudio(c, ZET_FALSE);
    ZetAppCapturerStopDesktopShare(c);
    ZetAppCapturerStopWindowShare(c);
    ZetAppCapturerSetMicrophone(c, nullptr, ZET_FALSE);
}

#undef CAPTURER_CATEGORY
