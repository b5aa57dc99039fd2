/*
 * Wraps pixels or a finished 4:2:0 picture in a time-stamped video frame and passes it to the
 * media session. AppSendRawFrame converts to an image and then goes through AppSendImageFrame,
 * which calls the sender held in gSender. Image and frame are destructed after the send, so a
 * sender must not keep the pointer.
 */
#include "app/AppRawFrame.h"

#include <atomic>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"
#include "video/ZetVideoFrame.h"
#include "video/ZetYuv420ImageConvert.h"

namespace {

ZetNamedLogCategory gAppRawFrameCategory("App");

// Atomic, so the sender can be exchanged while another thread is sending.
std::atomic<AppRawFrameSender> gSender{ZetClientMediaSessionSendFrame};

} // namespace

void AppRawFrameSetSender(AppRawFrameSender sender) {
    gSender.store(sender != nullptr ? sender : ZetClientMediaSessionSendFrame);
}

void AppSendImageFrame(const ZetYuv420Image *image, ZetClientMediaSession *session, uint32_t sourceId,
                       ZetAllocator *allocator) {
    ZetVideoFrame frame;
    if (ZetVideoFrameConstruct(&frame, image, 1, 1, ZetTimeGetCurrentMonotonicTime(), ZetTimeGetCurrentWallTime(),
                               allocator) == nullptr) {
        ZET_LOG_ERROR(gAppRawFrameCategory.Get(), "ZetVideoFrameConstruct failed");
        return;
    }
    // The session's answer is not looked at: a frame it cannot take is dropped.
    gSender.load()(session, sourceId, reinterpret_cast<ZetMediaFrame *>(&frame));
    ZetVideoFrameDestruct(&frame);
}

void AppSendRawFrame(const uint8_t *pixels, int32_t height, uint32_t width, ZetClientMediaSession *session,
                     uint32_t sourceId, ZetAllocator *allocator) {
    ZetYuv420Image image;
    // The row stride is in bytes: 640 pixels make 1920. The sign of height is passed on.
    if (ZetYuv420ImageConstructFromRaw(&image, pixels, (int32_t)(width * 3), (int32_t)width, height, allocator,
                                       allocator) == nullptr) {
        ZET_LOG_ERROR(gAppRawFrameCategory.Get(), "ZetYuv420ImageConstructFromRaw failed");
        return;
    }
    AppSendImageFrame(&image, session, sourceId, allocator);
    ZetYuv420ImageDestruct(&image);
}
