// What the camera back-ends share about formats: the V4L2 pixel formats as
// engine formats, the formats a camera mode offers (its own, plus what a
// decoder makes of it), the frame size a format needs, and the turning of one
// mode's interval range into capabilities at the standard rates.
#pragma once

#include "devices/ZetVideoCapturer.h"

// Standard intervals in ns (5, 10, 15, 20, 25, 30 and 60 frames per second), in this order.
inline constexpr int64_t kZetVideoCapturerStandardIntervals[] = {200000000, 100000000, 66666666, 50000000,
                                                                 40000000,  33333333,  16666666};

// The engine format of a V4L2 pixel format: YUYV "YUY2", YU12 "I420", BGR3
// "24BG", 8- and 16-bit GRBG Bayer "BYR1" and "BYR2", others their own code.
ZetMediaFormat ZetVideoCapturerFormatFromV4l2(uint32_t pixelFormat);
// The V4L2 pixel format that delivers an engine format: the inverse of the above,
// with "ARGB" delivered by "MJPG".
uint32_t ZetVideoCapturerFormatToV4l2(const ZetMediaFormat *format);

// The formats a mode of this format offers: its own; also "YUY2" for the DV
// formats and "ARGB" for "MJPG". Writes at most 2 and returns the count.
ZetSizeT ZetVideoCapturerGetOfferedFormats(const ZetMediaFormat *format, ZetMediaFormat out[2]);
ZetBool ZetVideoCapturerIsDvFormat(const ZetMediaFormat *format);

// Bytes a frame of this format and size needs; 0 when unknown or compressed.
uint64_t ZetVideoCapturerFormatFrameSize(const ZetMediaFormat *format, uint32_t width, uint32_t height);

// Appends the capabilities of one mode whose intervals run from minInterval
// to maxInterval (ns): the slow end, the standard intervals more than 1 us
// inside the range, and the fast end, each in every offered format. A range
// given backwards logs a WARNING and uses its slow end. ZET_FALSE when an
// append fails.
ZetBool ZetVideoCapturerAppendIntervalRange(ZetVideoCapturer *capturer, const ZetMediaFormat *format, uint32_t width,
                                            uint32_t height, int64_t minInterval, int64_t maxInterval);
