// The polled hardware back-end's rules without a device: ring sizes, the
// write-ahead that grows when the hardware pointer overtakes the writer, a
// scripted pointer playing the ring back, capture-space arithmetic and the
// halving of refused capture rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"
#include "devices/ZetAudioAlsa.h"
#include "devices/ZetAudioDirectSound.h"

namespace {

// The mix hands out a counting stream (never 0), so silence and old samples show.
struct CountingMix {
    int16_t next = 1;
    std::vector<int16_t> mixed;
    bool refuse = false;
};
CountingMix *gMix = nullptr;

ZetBool CountMix(ZetAudioPlaybackDevice *, int16_t *samples, uint32_t count) {
    if (gMix->refuse)
        return ZET_FALSE;
    for (uint32_t i = 0; i < count; ++i) {
        samples[i] = gMix->next;
        gMix->mixed.push_back(gMix->next);
        gMix->next = gMix->next == 30000 ? 1 : (int16_t)(gMix->next + 1);
    }
    return ZET_TRUE;
}

class DirectSoundRing : public AudioDeviceFixture {
  protected:
    void SetUp() override {
        AudioDeviceFixture::SetUp();
        gMix = &mix;
    }
    void TearDown() override {
        ZetAudioPlaybackDeviceDirectSoundDestruct_(&ds);
        gMix = nullptr;
        AudioDeviceFixture::TearDown();
    }
    void Construct(uint32_t rate, uint32_t channels) {
        ASSERT_TRUE(ZetAudioPlaybackDeviceDirectSoundConstruct_(&ds, nullptr, 16, rate, channels, allocator));
        ds.mix = CountMix;
    }
    size_t Warnings(const std::string &prefix) {
        size_t n = 0;
        for (const auto &entry : log.entries())
            n += entry.level == ZET_LOG_LEVEL_WARNING && entry.message.rfind(prefix, 0) == 0;
        return n;
    }

    ZetAudioPlaybackDeviceDirectSound ds{};
    CountingMix mix;
};

TEST_F(DirectSoundRing, SizesFollowTheFormat) {
    struct Case {
        uint32_t rate, channels, bytesPerMs, ring, chunkSamples;
    };
    // 44100 Hz counts as 44 samples a millisecond, as the integer arithmetic has it.
    for (const Case &c : {Case{44100, 2, 176, 88000, 1760}, Case{48000, 2, 192, 96000, 1920},
                          Case{8000, 1, 16, 8000, 160}, Case{48000, 6, 576, 288000, 5760}}) {
        Construct(c.rate, c.channels);
        EXPECT_EQ(ds.bytesPerMs, c.bytesPerMs) << c.rate << "/" << c.channels;
        EXPECT_EQ(ds.bufferSize, c.ring);
        EXPECT_EQ(ZetAudioPlaybackDeviceDirectSoundChunkSamples(&ds), c.chunkSamples);
        EXPECT_EQ(ds.targetWriteAhead, 20 * c.bytesPerMs);
        ZetAudioPlaybackDeviceDirectSoundDestruct_(&ds);
    }
}

TEST_F(DirectSoundRing, OvertakesRaiseTheWriteAheadUpToItsLargest) {
    Construct(44100, 2);
    const uint32_t d = ds.bytesPerMs;
    // The writer sits 5 ms after the play cursor, the device's write cursor 10 ms after it.
    const auto overtake = [&](uint32_t play) {
        ds.writeOffset = (play + 5 * d) % ds.bufferSize;
        return getPlaySpace(&ds, play, (play + 10 * d) % ds.bufferSize);
    };
    for (uint32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(overtake(i * 1000 * 4), 0u);
        EXPECT_EQ(ds.writeOffset, (i * 4000 + 10 * d) % ds.bufferSize);
        EXPECT_EQ(Warnings("Playback pointer missed write pointer"), i);
        EXPECT_EQ(ds.targetWriteAhead, (20 + 5 * i) * d);
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Playback pointer missed write pointer: dsDiff 10 offsetDiff 5 minBuff: 35"),
              1u);
    for (int i = 0; i < 20; ++i)
        overtake(ds.bufferSize - 3 * d); // the cursors wrap around the ring's end
    EXPECT_EQ(ds.targetWriteAhead, 100 * d);
    // A writer ahead of the device's write cursor is no overtake.
    ds.writeOffset = 30 * d;
    EXPECT_EQ(getPlaySpace(&ds, 0, 10 * d), 30 * d);
    EXPECT_EQ(Warnings("Playback pointer missed write pointer"), 24u);
}

TEST_F(DirectSoundRing, PollWritesBelowTheTargetAndClearsBeyondTwiceIt) {
    Construct(44100, 2);
    const uint32_t d = ds.bytesPerMs;
    struct Step {
        uint32_t play, writeOffset;
        ZetBool reset;
        uint32_t writeOffsetAfter;
        size_t mixed; // samples mixed so far
    };
    const Step steps[] = {
        {0, 0, ZET_FALSE, 20 * d, 1760},                   // nothing queued: 20 ms written
        {0, 20 * d, ZET_FALSE, 20 * d, 1760},              // 20 ms queued: enough
        {0, 19 * d, ZET_FALSE, 39 * d, 3520},              // 19 ms: below the target
        {0, 40 * d, ZET_FALSE, 40 * d, 3520},              // twice the target: still kept
        {0, 41 * d, ZET_TRUE, 20 * d, 3520},               // beyond it: cleared, 20 ms ahead of 0
        {ds.bufferSize - 5 * d, 10 * d, ZET_FALSE, 30 * d, 5280}, // 15 ms across the ring's end
    };
    for (const Step &s : steps) {
        ds.writeOffset = s.writeOffset;
        ds.ring[(s.writeOffset + 100 * d) % ds.bufferSize] = 0x55;
        EXPECT_EQ(ZetAudioPlaybackDeviceDirectSoundPoll(&ds, s.play, s.play), s.reset) << s.writeOffset / d;
        EXPECT_EQ(ds.writeOffset, s.writeOffsetAfter);
        EXPECT_EQ(mix.mixed.size(), s.mixed);
        if (s.reset) {
            EXPECT_EQ(std::vector<uint8_t>(ds.ring, ds.ring + ds.bufferSize), std::vector<uint8_t>(ds.bufferSize, 0));
        }
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Player wraparound detected 41 ms to play, clean entire buffer"), 1u);
    EXPECT_EQ(ds.targetWriteAhead, 20 * d);
}

TEST_F(DirectSoundRing, RefusedMixIsWrittenAsSilence) {
    Construct(48000, 6);
    std::fill(ds.ring, ds.ring + ds.bufferSize, 0x55);
    mix.refuse = true;
    ZetAudioPlaybackDeviceDirectSoundPoll(&ds, 0, 0);
    // The 20 ms chunk and the 40 ms after it.
    EXPECT_EQ(std::vector<uint8_t>(ds.ring, ds.ring + 60 * ds.bytesPerMs), std::vector<uint8_t>(60 * ds.bytesPerMs, 0));
    EXPECT_EQ(ds.ring[60 * ds.bytesPerMs], 0x55);
}

// A hardware pointer advancing 5 ms per poll (its write cursor with it)
// plays the ring; what it plays must be the mixed stream, and when the
// writer stalls for 30 ms once it plays the silence cleared ahead, never
// samples left from a lap before.
TEST_F(DirectSoundRing, ScriptedPointerPlaysTheMixedStream) {
    Construct(48000, 1);
    const uint32_t d = ds.bytesPerMs, step = 5 * d;
    std::vector<int16_t> played;
    uint32_t play = 0;
    const auto advance = [&] {
        for (uint32_t i = 0; i < step; i += 2) {
            int16_t sample;
            memcpy(&sample, ds.ring + (play + i) % ds.bufferSize, 2);
            played.push_back(sample);
        }
        play = (play + step) % ds.bufferSize;
    };
    const auto poll = [&] {
        if (ZetAudioPlaybackDeviceDirectSoundPoll(&ds, play, play))
            play = 0;
    };
    for (int i = 0; i < 400; ++i) { // four laps of the ring
        poll();
        advance();
    }
    ASSERT_EQ(played.size(), 400u * 240);
    EXPECT_EQ(played, std::vector<int16_t>(mix.mixed.begin(), mix.mixed.begin() + (long)played.size()));

    const size_t before = played.size();
    for (int i = 0; i < 6; ++i) // the writer stalls for 30 ms
        advance();
    for (int i = 0; i < 100; ++i) {
        poll();
        advance();
    }
    const std::vector<int16_t> after(played.begin() + (long)before, played.end());
    EXPECT_NE(std::find(after.begin(), after.end(), 0), after.end());
    std::vector<int16_t> sounding;
    for (int16_t sample : played)
        if (sample != 0)
            sounding.push_back(sample);
    // Every sample played once and in order: nothing from 500 ms earlier came back.
    EXPECT_EQ(sounding, std::vector<int16_t>(mix.mixed.begin(), mix.mixed.begin() + (long)sounding.size()));
    EXPECT_GT(sounding.size(), before);
}

TEST(DirectSoundCapture, CapturedSpaceAndReadsWrapAroundTheRing) {
    struct Case {
        uint32_t position, offset, space;
    };
    for (const Case &c : {Case{100, 40, 60}, Case{40, 40, 0}, Case{10, 90, 20}, Case{100, 0, 0}})
        EXPECT_EQ(getCapturedSpace(c.position, c.offset, 100), c.space) << c.position << " " << c.offset;
    std::vector<uint8_t> ring(100);
    for (size_t i = 0; i < ring.size(); ++i)
        ring[i] = (uint8_t)i;
    uint32_t offset = 90;
    std::vector<uint8_t> frame(20);
    readData(ring.data(), 100, &offset, frame.data(), 20);
    EXPECT_EQ(offset, 10u);
    EXPECT_EQ(frame[0], 90);
    EXPECT_EQ(frame[9], 99);
    EXPECT_EQ(frame[10], 0);
    EXPECT_EQ(frame[19], 9);
}

struct RateScript {
    std::vector<uint32_t> tried;
    uint32_t granted;
    static ZetBool Try(void *context, uint32_t rate) {
        auto *self = static_cast<RateScript *>(context);
        self->tried.push_back(rate);
        return rate == self->granted ? ZET_TRUE : ZET_FALSE;
    }
};

class DirectSoundRates : public AudioDeviceFixture {};

TEST_F(DirectSoundRates, RefusedRatesAreHalvedDownTo8000) {
    ZetAudioCapturer mic;
    ASSERT_NE(ZetAudioCapturerConstruct(&mic, "Mic", "hw:CARD=A,DEV=0", "none", nullptr, ZET_FALSE, ZET_FALSE,
                                        allocator),
              nullptr);
    struct Case {
        uint32_t requested, granted;
        ZetBool opened;
        std::vector<uint32_t> tried;
    };
    const Case cases[] = {
        {32000, 16000, ZET_TRUE, {32000, 16000}},
        {48000, 0, ZET_FALSE, {48000, 24000, 12000}},
        {32000, 0, ZET_FALSE, {32000, 16000, 8000}},
        {7999, 7999, ZET_FALSE, {}},
    };
    for (const Case &c : cases) {
        log.clear();
        RateScript script{{}, c.granted};
        EXPECT_EQ(ZetAudioCapturerDirectSoundConstruct_(&mic, c.requested, 2, RateScript::Try, &script), c.opened);
        EXPECT_EQ(script.tried, c.tried) << c.requested;
        size_t refused = 0;
        for (const auto &entry : log.entries())
            refused += entry.level == ZET_LOG_LEVEL_WARNING &&
                       entry.message.rfind("Unable to create Direct Sound Capture buffer Mic with ", 0) == 0;
        EXPECT_EQ(refused, c.tried.size() - (c.opened ? 1 : 0));
    }
    EXPECT_EQ(mic.nativeRate, 16000u);
    EXPECT_EQ(mic.nativeChannels, 2u);
    ZetAudioCapturerDestruct(&mic);
}

struct RateFrames {
    std::vector<std::vector<int16_t>> frames;
    std::vector<uint32_t> rates;
    static void Take(ZetAudioCapturer *, ZetMediaFrame *frame, void *userData) {
        auto *self = static_cast<RateFrames *>(userData);
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        const int16_t *data = ZetPcmFrameGetSamples(pcm);
        self->frames.emplace_back(data, data + ZetPcmFrameGetNumSamples(pcm));
        self->rates.push_back(ZetPcmFrameGetSampleRate(pcm));
    }
};

// A device that grants 16000 Hz when 32000 is asked: one refusal, and a
// 1 kHz tone read at 16000 comes out of the capturer's buffer as 40 ms frames
// at 32000 that still hold 1 kHz (80 sign changes a frame, not 40 or 160).
TEST_F(DirectSoundRates, HalvedRateComesOutAtTheRequestedRate) {
    ZetAudioCapturer mic;
    ASSERT_NE(ZetAudioCapturerConstruct(&mic, "Mic", "hw:CARD=A,DEV=0", "none", nullptr, ZET_FALSE, ZET_FALSE,
                                        allocator),
              nullptr);
    RateFrames got;
    ASSERT_TRUE(ZetAudioCapturerStart(&mic, RateFrames::Take, 32000, 1, 16, 40, &got));
    RateScript script{{}, 16000};
    ASSERT_TRUE(ZetAudioCapturerDirectSoundConstruct_(&mic, 32000, 1, RateScript::Try, &script));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Unable to create Direct Sound Capture buffer Mic with 32000 sampleRate"),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Created Direct Sound Capture buffer Mic with 16000 sampleRate"), 1u);
    EXPECT_EQ(mic.nativeRate, 16000u);
    // One second of the tone in 40 ms reads of 640 samples.
    std::vector<int16_t> read(640);
    for (uint32_t k = 0, n = 0; k < 25; ++k) {
        for (int16_t &sample : read) {
            sample = (int16_t)lround(8000 * sin(2 * M_PI * 1000 * n / 16000 + 0.3));
            ++n;
        }
        ASSERT_TRUE(ZetAudioCapturerAddSamples(&mic, read.data(), (uint32_t)read.size(), 0));
    }
    ZetAudioCapturerStop(&mic);
    ASSERT_GE(got.frames.size(), 20u);
    for (size_t f = 2; f < got.frames.size(); ++f) { // past the resampler's start
        EXPECT_EQ(got.rates[f], 32000u);
        ASSERT_EQ(got.frames[f].size(), 1280u);
        int changes = 0;
        for (size_t i = 1; i < got.frames[f].size(); ++i)
            changes += (got.frames[f][i - 1] < 0) != (got.frames[f][i] < 0);
        EXPECT_NEAR(changes, 80, 1) << "frame " << f;
    }
    ZetAudioCapturerDestruct(&mic);
}

// Name hints as ALSA gives them (name, description, IOID): the polled
// back-end keeps only the cards' own devices, with no manufacturer.
TEST(DirectSoundLists, OnlyHardwareDevicesOfTheDirection) {
    ZetTestAllocator allocator;
    struct Hint {
        const char *name, *description, *ioid;
    };
    const Hint hints[] = {
        {"default", "Default ALSA Output", nullptr},
        {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC3246 Analog\nDefault Audio Device", nullptr},
        {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nDirect hardware device without any conversions", nullptr},
        {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nHardware device with all software conversions",
         nullptr},
        {"hw:CARD=PCH,DEV=3", "HDA Intel PCH, HDMI 0\nDirect hardware device without any conversions", "Output"},
        {"hw:CARD=USB,DEV=0", "USB Mic, USB Audio", "Input"},
    };
    struct Case {
        ZetBool render, hardware;
        std::vector<std::string> entries; // name|manufacturer|id
    };
    const Case cases[] = {
        {ZET_TRUE, ZET_TRUE,
         {"HDA Intel PCH, ALC3246 Analog|none|hw:CARD=PCH,DEV=0", "HDA Intel PCH, HDMI 0|none|hw:CARD=PCH,DEV=3"}},
        {ZET_FALSE, ZET_TRUE,
         {"HDA Intel PCH, ALC3246 Analog|none|hw:CARD=PCH,DEV=0", "USB Mic, USB Audio|none|hw:CARD=USB,DEV=0"}},
        {ZET_FALSE, ZET_FALSE,
         {"Default ALSA Output||default", "HDA Intel PCH, ALC3246 Analog|Default Audio Device|sysdefault:CARD=PCH",
          "HDA Intel PCH, ALC3246 Analog|Hardware device with all software conversions|plughw:CARD=PCH,DEV=0"}},
    };
    for (const Case &c : cases) {
        ZetVector_ZetAudioDeviceInfo list;
        ZetVector_ZetAudioDeviceInfoConstructDefault(&list, allocator);
        for (const Hint &h : hints)
            ASSERT_TRUE(ZetAudioAlsaAppendHint(&list, h.name, h.description, h.ioid, c.render, c.hardware));
        std::vector<std::string> entries;
        for (const ZetAudioDeviceInfo *e = list.begin; e != list.end; ++e)
            entries.push_back(std::string(ZetStringCStr(&e->name)) + "|" + ZetStringCStr(&e->manufacturer) + "|" +
                              ZetStringCStr(&e->id));
        EXPECT_EQ(entries, c.entries) << c.render << c.hardware;
        ZetVector_ZetAudioDeviceInfoDestruct(&list);
    }
}

} // namespace
