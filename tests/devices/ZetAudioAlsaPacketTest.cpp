// What the ALSA threads do with each read and each chunk, driven with scripted
// packets: sample conversions against hand-worked values, the samples handed
// to the capturer, silence and discontinuity reports, refused render chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"
#include "devices/ZetAudioAlsa.h"

namespace {

constexpr ZetTime kPacketMs = 1000000;

struct SinkCall {
    std::vector<int16_t> samples;
    uint64_t captureTime;
};
std::vector<SinkCall> gSinkCalls;

ZetBool RecordSink(ZetAudioCapturer *, int16_t *samples, uint32_t count, uint64_t captureTime) {
    gSinkCalls.push_back({std::vector<int16_t>(samples, samples + count), captureTime});
    return ZET_TRUE;
}

TEST(AlsaSamples, FloatAndThirtyTwoBitToSixteen) {
    const float floats[] = {0.5f, -0.5f, 1.0f, -1.0f, 2.0f, 0.00003f, -0.00004f,
                            std::numeric_limits<float>::quiet_NaN()};
    int16_t out[8];
    ZetAudioAlsaToS16(ZET_AUDIO_ALSA_FLOAT, floats, 8, out);
    // Truncated toward zero; full scale and beyond clamp instead of wrapping.
    EXPECT_EQ(std::vector<int16_t>(out, out + 8),
              (std::vector<int16_t>{16384, -16384, 32767, -32768, 32767, 0, -1, 0}));
    const int32_t wide[] = {0x12345678, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    ZetAudioAlsaToS16(ZET_AUDIO_ALSA_S32, wide, 4, out);
    EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{0x1234, -1, -32768, 32767}));
}

TEST(AlsaSamples, SixteenToFloatAndThirtyTwoBit) {
    const int16_t in[] = {16384, -32768, 32767, -1};
    float floats[4];
    ZetAudioAlsaFromS16(ZET_AUDIO_ALSA_FLOAT, in, 4, floats);
    EXPECT_EQ(std::vector<float>(floats, floats + 4), (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f,
                                                                          -1.0f / 32768.0f}));
    int32_t wide[4];
    ZetAudioAlsaFromS16(ZET_AUDIO_ALSA_S32, in, 4, wide);
    EXPECT_EQ(std::vector<int32_t>(wide, wide + 4),
              (std::vector<int32_t>{0x40000000, std::numeric_limits<int32_t>::min(), 0x7FFF0000, -65536}));
}

class AlsaPackets : public AudioDeviceFixture {
  protected:
    void SetUp() override {
        AudioDeviceFixture::SetUp();
        gSinkCalls.clear();
        ASSERT_NE(ZetAudioCapturerConstruct(&mic, "Mic", "mic", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator),
                  nullptr);
    }
    void TearDown() override {
        ZetAudioCapturerDestruct(&mic);
        AudioDeviceFixture::TearDown();
    }
    void Construct(ZetAudioAlsaFormat format, uint32_t rate, uint32_t channels) {
        ZetAudioAlsaCaptureLoopConstruct(&loop, &mic, format, rate, channels);
        loop.sink = RecordSink;
    }
    size_t Reports(const char *message) { return log.count(ZET_LOG_LEVEL_WARNING, message); }

    ZetAudioCapturer mic{};
    ZetAudioAlsaCaptureLoop loop{};
};

TEST_F(AlsaPackets, FloatStereoDeviceGivesFramesTimesTwoSamples) {
    Construct(ZET_AUDIO_ALSA_FLOAT, 48000, 2);
    std::vector<float> packet(480 * 2);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = (i % 2 ? -0.25f : 0.25f);
    ZetAudioAlsaCaptureLoopPacket(&loop, packet.data(), 480, 480, ZET_FALSE, 0, 1000 * kPacketMs);
    ASSERT_EQ(gSinkCalls.size(), 1u);
    EXPECT_EQ(gSinkCalls[0].samples.size(), 960u);
    EXPECT_EQ(gSinkCalls[0].samples[0], 8192);
    EXPECT_EQ(gSinkCalls[0].samples[1], -8192);
    EXPECT_EQ(gSinkCalls[0].captureTime, (uint64_t)(990 * kPacketMs)); // the packet's first frame, 10 ms earlier
}

TEST_F(AlsaPackets, PacketBeyondTheConversionBufferGoesOnInParts) {
    Construct(ZET_AUDIO_ALSA_S16, 48000, 2);
    std::vector<int16_t> packet(10000 * 2);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = (int16_t)(i % 30000 + 1);
    ZetAudioAlsaCaptureLoopPacket(&loop, packet.data(), 10000, 10000, ZET_FALSE, 0, 1000 * kPacketMs);
    ASSERT_EQ(gSinkCalls.size(), 2u);
    std::vector<int16_t> joined = gSinkCalls[0].samples;
    joined.insert(joined.end(), gSinkCalls[1].samples.begin(), gSinkCalls[1].samples.end());
    EXPECT_EQ(gSinkCalls[0].samples.size(), (size_t)ZET_AUDIO_ALSA_CONVERSION_SAMPLES);
    EXPECT_EQ(joined, packet);
    // 10000 and 2000 frames before the end of the read.
    EXPECT_EQ(gSinkCalls[0].captureTime, (uint64_t)(1000 * kPacketMs - 10000 * kPacketMs / 48));
    EXPECT_EQ(gSinkCalls[1].captureTime, (uint64_t)(1000 * kPacketMs - 2000 * kPacketMs / 48));
}

TEST_F(AlsaPackets, SilentPacketIsStillDelivered) {
    Construct(ZET_AUDIO_ALSA_S16, 48000, 1);
    std::vector<int16_t> packet(480, 0);
    ZetAudioAlsaCaptureLoopPacket(&loop, packet.data(), 480, 480, ZET_FALSE, 0, 1000 * kPacketMs);
    ASSERT_EQ(gSinkCalls.size(), 1u);
    EXPECT_EQ(gSinkCalls[0].samples, packet);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Silence Detected for Mic"), 1u);
    packet[100] = 1;
    ZetAudioAlsaCaptureLoopPacket(&loop, packet.data(), 480, 480, ZET_FALSE, 10 * kPacketMs, 1010 * kPacketMs);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Silence Detected for Mic"), 1u);
}

TEST_F(AlsaPackets, DiscontinuitiesAreReportedAtMostOnceASecond) {
    Construct(ZET_AUDIO_ALSA_S16, 48000, 1);
    const std::vector<int16_t> packet(480, 7);
    // {ms, overrun before the packet}
    const std::vector<std::pair<ZetTime, bool>> script = {
        {0, true},                                // the first packet: nothing to be discontinuous with
        {10, true},                               // reported at once
        {1010, true},                             // a second later: reported again
        {1100, true}, {1110, true}, {1120, true}, // a burst within that second
        {2010, false},                            // the burst in one report
    };
    std::vector<size_t> reportsAfter;
    for (const auto &[ms, overrun] : script) {
        ZetAudioAlsaCaptureLoopPacket(&loop, packet.data(), 480, 480, overrun ? ZET_TRUE : ZET_FALSE, ms * kPacketMs, ms * kPacketMs);
        reportsAfter.push_back(Reports("Discontinuity detected 1 times") + Reports("Discontinuity detected 3 times"));
    }
    EXPECT_EQ(reportsAfter, (std::vector<size_t>{0, 1, 2, 2, 2, 2, 3}));
    EXPECT_EQ(Reports("Discontinuity detected 3 times"), 1u);
    EXPECT_EQ(gSinkCalls.size(), script.size());
}

// A packet is late when it comes more than 20 ms after the queue's duration
// (whole ms: 480 frames at 48000 Hz are 10 ms); the first packet and an empty
// queue have nothing to measure against.
TEST_F(AlsaPackets, LatePacketsReportHowFarCaptureHasFallenBehind) {
    Construct(ZET_AUDIO_ALSA_S16, 48000, 1);
    const std::vector<int16_t> packet(480, 7);
    struct Read {
        ZetTime ms;
        uint32_t queued;
        const char *report; // nullptr: none
    };
    const std::vector<Read> script = {
        {0, 480, nullptr},   {10, 480, nullptr},  {40, 480, nullptr}, // 20 ms late is still in time
        {71, 480, "Capture loop has fallen 21 ms behind"},
        {200, 4800, "Capture loop has fallen 29 ms behind"}, // 129 ms for a 100 ms queue
        {260, 0, nullptr},
        {400, 96000, nullptr}, // two seconds queued: 140 ms is early
        {430, 480, nullptr},
    };
    for (const Read &read : script) {
        log.clear();
        ZetAudioAlsaCaptureLoopPacket(&loop, packet.data(), 480, read.queued, ZET_FALSE, read.ms * kPacketMs,
                                      read.ms * kPacketMs);
        std::vector<std::string> reports;
        for (const auto &entry : log.entries())
            if (entry.message.rfind("Capture loop has fallen", 0) == 0)
                reports.push_back(entry.message);
        EXPECT_EQ(reports, read.report ? std::vector<std::string>{read.report} : std::vector<std::string>{})
            << "at " << read.ms << " ms";
    }
    EXPECT_EQ(gSinkCalls.size(), script.size());
}

class AlsaRenderChunks : public AudioDeviceFixture {};

// 20 ms at 48000 Hz: 1920 samples in stereo, 5760 in six channels, which the
// mix refuses, so the chunk written is silence in whatever format was granted.
TEST_F(AlsaRenderChunks, SixChannelChunkIsRefusedAndSilenceWritten) {
    EXPECT_EQ(ZetAudioAlsaPlaybackChunkSamples(48000, 2), 1920u);
    const uint32_t samples = ZetAudioAlsaPlaybackChunkSamples(48000, 6);
    EXPECT_EQ(samples, 5760u);
    ZetAudioPlaybackDevice speaker;
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&speaker, "Speaker", "s", "Maker", nullptr, ZET_FALSE, allocator),
              nullptr);
    std::vector<int16_t> chunk(samples, 1234);
    std::vector<float> converted(samples, 0.5f);
    const void *out = ZetAudioAlsaPlaybackChunk(&speaker, ZET_AUDIO_ALSA_FLOAT, chunk.data(), samples, converted.data());
    EXPECT_EQ(out, converted.data());
    EXPECT_EQ(chunk, std::vector<int16_t>(samples, 0));
    EXPECT_EQ(converted, std::vector<float>(samples, 0.0f));
    std::fill(chunk.begin(), chunk.end(), 1234);
    EXPECT_EQ(ZetAudioAlsaPlaybackChunk(&speaker, ZET_AUDIO_ALSA_S16, chunk.data(), samples, nullptr), chunk.data());
    EXPECT_EQ(chunk, std::vector<int16_t>(samples, 0));
    ZetAudioPlaybackDeviceDestruct(&speaker);
}

} // namespace
