// Frames the page feeds: packed R, G, B pixels in room-system mode (in-event
// 1503) and 4:2:0 pictures for the page-fed share (602), turned into video
// frames for a local source of the call.
#pragma once

#include <stdint.h>

#include "Os/ZetAllocator.h"
#include "audio/ZetAudioMediaFrame.h"
#include "client/ZetClientMediaSession.h"
#include "video/ZetYuv420Image.h"

// How a frame reaches the media session; tests put a recorder in its place.
typedef uint32_t (*AppRawFrameSender)(ZetClientMediaSession *session, uint32_t sourceId, ZetMediaFrame *frame);
// Null restores ZetClientMediaSessionSendFrame.
void AppRawFrameSetSender(AppRawFrameSender sender);

// Wraps the image in a video frame stamped with the monotonic and the
// wall-clock time and hands it to the source; the image stays the caller's.
void AppSendImageFrame(const ZetYuv420Image *image, ZetClientMediaSession *session, uint32_t sourceId,
                       ZetAllocator *allocator);

// width x |height| pixels of 3 bytes, rows of width * 3 bytes; a negative
// height means the rows are stored bottom-up, and the frame is sent upright.
// Stamped with the monotonic and the wall-clock time; a frame the session
// cannot take is dropped. Nothing is kept after the call.
void AppSendRawFrame(const uint8_t *pixels, int32_t height, uint32_t width, ZetClientMediaSession *session,
                     uint32_t sourceId, ZetAllocator *allocator);
