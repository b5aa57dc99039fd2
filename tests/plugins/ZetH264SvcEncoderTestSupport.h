// The H.264-SVC encoder plug-in as its tests set it up: an instance of a named
// format for source 7, synthetic pictures handed to it as the capture thread
// would, and the count of samples its thread has finished with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "Signaling/ZetMedia.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "video/ZetVideoFrame.h"

namespace zet_h264_svc_encoder_test {

// An instance of the named format (payload type 96, 90 kHz) sending through sender; null on failure.
inline ZetEncoderPlugIn *ConstructEncoder(const char *name, ZetMediaType type, ZetRecordingSender *sender,
                                          ZetAllocator *allocator) {
    ZetSource source;
    ZetSourceConstruct(&source, type, 7, allocator);
    ZetMedia format;
    ZetMediaConstruct(&format, 96, name, allocator);
    format.clockRate = 90000;
    ZetEncoderPlugIn *instance =
        ZetH264SvcEncoderPlugInGetType()->Construct(&source, &format, sender->host(), 0, allocator);
    ZetMediaDestruct(&format);
    ZetSourceDestruct(&source);
    return instance;
}

// Sample value of plane 0 (Y), 1 (U) or 2 (V) at (x, y) of that plane.
using PicturePattern = std::function<uint8_t(int plane, uint32_t x, uint32_t y)>;

// Hands the encoder one picture of the pattern, captured at capture (monotonic) and wall.
inline ZetBool SendPicture(ZetEncoderPlugIn *encoder, uint32_t width, uint32_t height, const PicturePattern &pattern,
                           ZetTime capture, ZetTime wall, ZetAllocator *allocator) {
    ZetYuv420Image image{};
    EXPECT_NE(ZetYuv420ImageConstruct(&image, width, height, allocator, allocator), nullptr);
    struct Plane {
        uint8_t *data;
        uint32_t stride, width, height;
    };
    const Plane planes[3] = {
        {ZetYuv420ImageGetYData(&image), ZetYuv420ImageGetYStride(&image), width, height},
        {ZetYuv420ImageGetUData(&image), ZetYuv420ImageGetUStride(&image), width / 2, height / 2},
        {ZetYuv420ImageGetVData(&image), ZetYuv420ImageGetVStride(&image), width / 2, height / 2}};
    for (int p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < planes[p].height; ++y)
            for (uint32_t x = 0; x < planes[p].width; ++x)
                planes[p].data[y * planes[p].stride + x] = pattern(p, x, y);
    ZetVideoFrame frame;
    EXPECT_NE(ZetVideoFrameConstruct(&frame, &image, 1, 1, capture, wall, allocator), nullptr);
    ZetYuv420ImageDestruct(&image);
    const ZetBool result = encoder->type->SendFrame(encoder, reinterpret_cast<ZetMediaFrame *>(&frame));
    ZetVideoFrameDestruct(&frame);
    return result;
}

// Samples the encoder thread has finished with, encoded or skipped.
inline size_t SamplesDone(const ZetLogCapture &log) {
    size_t n = 0;
    for (const ZetLogCapture::Entry &e : log.entries())
        n += e.message.rfind("Encoded in ", 0) == 0;
    return n;
}

} // namespace zet_h264_svc_encoder_test
