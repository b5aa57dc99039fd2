// What the camera tests share: the synthetic back-end for the whole program,
// the device modules held up per test, and a frame sink.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Os/ZetMd5.h"
#include "Os/ZetMemory.h"
#include "devices/ZetDeviceManager.h"
#include "devices/ZetVideoCapturer.h"
#include "devices/ZetVideoCapturerFake.h"
#include "devices/ZetVideoCapturerManager.h"
#include "support/ZetLogCapture.h"

// Chosen before the first camera call of the program.
inline const int kZetCameraTestsUseFake = setenv("NORVU_VIDEO_FRAMEWORK", "Fake", 1);

inline ZetMediaFormat ZetTestFormat(const char *text) {
    ZetMediaFormat format;
    return *ZetMediaFormatConstructFromString(&format, text);
}

inline ZetVideoCapturerCapability ZetTestMode(const char *format, uint32_t width, uint32_t height, int64_t interval) {
    ZetVideoCapturerCapability c;
    ZetMediaFormat f = ZetTestFormat(format);
    return *ZetVideoCapturerCapabilityConstruct(&c, &f, width, height, interval);
}

inline std::string ZetTestMd5Hex(const void *data, size_t size) {
    uint8_t digest[ZET_MD5_DIGEST_SIZE];
    ZetMd5Digest(data, (ZetSizeT)size, digest);
    char text[2 * ZET_MD5_DIGEST_SIZE + 1];
    for (int i = 0; i < ZET_MD5_DIGEST_SIZE; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Keeps what each delivered frame held.
struct ZetTestFrameSink {
    std::mutex mutex;
    std::vector<std::string> md5s;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    std::vector<std::vector<uint8_t>> frames;
    bool keepBytes = false;

    static void Take(ZetVideoCapturer *, const ZetVideoFrame *frame, void *userData) {
        auto *sink = static_cast<ZetTestFrameSink *>(userData);
        const auto *bytes = static_cast<const uint8_t *>(ZetVideoFrameGetPayload(frame));
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->md5s.push_back(ZetTestMd5Hex(bytes, frame->head.payloadSize));
        sink->sizes.push_back({frame->width, frame->height});
        if (sink->keepBytes)
            sink->frames.emplace_back(bytes, bytes + frame->head.payloadSize);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return md5s.size();
    }
};

// Device modules up, the camera list at its defaults, delivery unpaced and
// the detector's pauses skipped; a log capture taking everything.
class ZetCameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetDeviceManagerInitialize());
        ZetFakeCameraReset();
        ZetFakeCameraSetPaced(ZET_FALSE);
        ZetVideoCapturerManagerSetPauseFunction([](ZetTime) {});
    }
    void TearDown() override {
        ZetVideoCapturerManagerSetPauseFunction(nullptr);
        ZetFakeCameraSetPaced(ZET_TRUE);
        ZetFakeCameraReset();
        ZetDeviceManagerUninitialize();
    }

    // A capturer on a camera added to the synthetic list; destructed by the test.
    ZetVideoCapturer *Construct(const char *name, const char *id, std::vector<ZetVideoCapturerCapability> modes) {
        EXPECT_TRUE(ZetFakeCameraAdd(name, id, "scripted", modes.data(), (ZetSizeT)modes.size()));
        return ConstructExisting(name, id);
    }
    ZetVideoCapturer *ConstructExisting(const char *name, const char *id) {
        ZetAllocator *allocator = ZetAllocatorGetDefault();
        ZetString n, i, d;
        ZetStringConstructCStr(&n, name, allocator);
        ZetStringConstructCStr(&i, id, allocator);
        ZetStringConstructCStr(&d, "scripted", allocator);
        ZetVideoCapturer *capturer = ZetVideoCapturerConstruct(&capturer_, &n, &i, &d, allocator);
        ZetStringDestruct(&d);
        ZetStringDestruct(&i);
        ZetStringDestruct(&n);
        return capturer;
    }

    ZetLogCapture log_;
    ZetVideoCapturer capturer_;
};
