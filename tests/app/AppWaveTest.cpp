// WAVE images made by ffmpeg and read back by ffprobe are the judges of the
// chunk walk; hand-built images cover the refusals. The sound pacing runs on a
// virtual clock.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "app/AppLogCategory.h"
#include "app/AppSound.h"
#include "app/AppWave.h"
#include "support/ZetLogCapture.h"
#include "support/ZetToolRun.h"

namespace {

// Checks the WAVE parser against files made and read by the ffmpeg tools, and the sound player
// against a speaker with a scripted clock. MakeWave renders a sine to a temporary file,
// FfprobeStreams reads the same bytes, and the parsed fields have to agree with what it printed.
// Refusals come mainly from small edits at fixed offsets in one good image. In the sound tests the
// player's callbacks record frames and move the clock themselves, so pacing is exact and needs no
// real waiting. This helper returns a command's output and expects exit status 0.
std::string RunFfmpeg(const std::string &command) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[512];
    size_t n;
    // Reads to the end before pclose, so the child can't block on a full pipe.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
    return out;
}

// A WAVE file made by ffmpeg from a 440 Hz sine with the given output options.
std::vector<uint8_t> MakeWave(const std::string &options, uint32_t rate, double seconds) {
    char path[] = "/tmp/zet_app_wave_XXXXXX.wav";
    // The 4 keeps the .wav suffix, from which ffmpeg picks the container. mkstemps has already
    // created the file, so the command needs -y to overwrite it.
    const int fd = mkstemps(path, 4);
    EXPECT_GE(fd, 0);
    close(fd);
    RunFfmpeg("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=frequency=440:sample_rate=" +
        std::to_string(rate) + ":duration=" + std::to_string(seconds) + " " + options + " -y " + path);
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path, "rb");
    EXPECT_NE(f, nullptr);
    // An int, because EOF has to differ from a byte of 0xFF.
    int c;
    while (f != nullptr && (c = fgetc(f)) != EOF)
        bytes.push_back(uint8_t(c));
    if (f != nullptr)
        fclose(f);
    unlink(path);
    return bytes;
}

// What ffprobe reads in the image: the first stream's fields.
std::map<std::string, std::string> FfprobeStreams(const std::vector<uint8_t> &image) {
    const auto [status, printed] = ZetRunToolOnDocuments(
        {std::string(image.begin(), image.end())}, "ffprobe -v error -show_streams -of default=noprint_wrappers=1");
    EXPECT_EQ(status, 0) << printed;
    std::map<std::string, std::string> fields;
    // Splits the output at line ends; a last line without one runs to the end of the text. emplace
    // keeps the first value of a repeated key, so a later stream can't replace the first one's
    // fields.
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        if (end == std::string::npos)
            end = printed.size();
        const std::string line = printed.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields.emplace(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    return fields;
}

uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLe32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// The image with its chunk `id` moved to just after the WAVE tag.
std::vector<uint8_t> MoveChunkFirst(const std::vector<uint8_t> &image, const char *id) {
    // Chunks start after the 12 bytes of RIFF, size and WAVE. Each takes 8 bytes of header, its
    // length, and a pad byte when the length is odd: a length of 5 moves on by 14.
    size_t at = 12;
    while (at + 8 <= image.size() && memcmp(&image[at], id, 4) != 0)
        at += 8 + Le32(&image[at + 4]) + (Le32(&image[at + 4]) & 1);
    EXPECT_LT(at + 8, image.size()) << id;
    const size_t end = at + 8 + Le32(&image[at + 4]) + (Le32(&image[at + 4]) & 1);
    // Header, the chosen chunk, what stood before it, then the rest. The total length is
    // unchanged, so the RIFF size stays right.
    std::vector<uint8_t> moved(image.begin(), image.begin() + 12);
    moved.insert(moved.end(), image.begin() + long(at), image.begin() + long(end));
    moved.insert(moved.end(), image.begin() + 12, image.begin() + long(at));
    moved.insert(moved.end(), image.begin() + long(end), image.end());
    return moved;
}

TEST(Wave, ImagesFromFfmpegReadAsFfprobeReadsThem) {
    const struct {
        const char *name;
        std::string options;
        uint32_t rate;
        bool listFirst;
        bool playable;
    } cases[] = {
        {"mono 16-bit", "-c:a pcm_s16le", 16000, false, true},
        {"stereo", "-c:a pcm_s16le -ac 2", 16000, false, false},
        {"8-bit", "-c:a pcm_u8", 16000, false, false},
        {"LIST before fmt", "-c:a pcm_s16le -metadata title=ringing", 16000, true, true},
        {"other rate", "-c:a pcm_s16le", 22050, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = MakeWave(c.options, c.rate, 0.5);
        ASSERT_GT(image.size(), 44u);
        if (c.listFirst) {
            image = MoveChunkFirst(image, "LIST");
            ASSERT_EQ(memcmp(&image[12], "LIST", 4), 0);
        }
        std::map<std::string, std::string> probe = FfprobeStreams(image);
        AppWave wave;
        ASSERT_EQ(AppWaveParse(image.data(), image.size(), &wave), APP_WAVE_OK);
        EXPECT_EQ(std::to_string(wave.sampleRate), probe["sample_rate"]);
        EXPECT_EQ(std::to_string(wave.channels), probe["channels"]);
        EXPECT_EQ(std::to_string(wave.bitsPerSample), probe["bits_per_sample"]);
        // For PCM, duration_ts counts sample frames: half a second at 16000 Hz is 8000, which in
        // mono 16-bit is 16000 bytes / 2.
        EXPECT_EQ(std::to_string(wave.dataLength / wave.blockAlign), probe["duration_ts"]);
        EXPECT_EQ(wave.blockAlign, wave.channels * wave.bitsPerSample / 8);
        // The data pointer refers into the image and not to a copy, so the image has to outlive
        // the AppWave.
        EXPECT_TRUE(wave.data >= image.data() && wave.data + wave.dataLength <= image.data() + image.size());
        EXPECT_EQ(AppWaveIsPlayable(&wave), c.playable ? ZET_TRUE : ZET_FALSE);
    }
}

TEST(Wave, RefusedImages) {
    // Without bitexact ffmpeg adds a LIST chunk, and the offsets used below would move: fmt at 12
    // with its length at 16, data at 36 with its length at 40, samples from 44.
    const std::vector<uint8_t> good = MakeWave("-c:a pcm_s16le -fflags +bitexact", 16000, 0.1);
    ASSERT_EQ(memcmp(&good[12], "fmt ", 4), 0);
    ASSERT_EQ(memcmp(&good[36], "data", 4), 0) << "the bit-exact image has exactly fmt and data";
    const auto edit = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    // A fmt length of 0xFFFFFFF0 added to its start at 20 is 4 in 32-bit arithmetic, so a wrapping
    // sum would seem to lie inside the image. A renamed chunk is stepped over as unknown, and the
    // walk ends without the one it needs.
    const struct {
        const char *name;
        std::vector<uint8_t> image;
        AppWaveResult result;
    } cases[] = {
        {"empty", {}, APP_WAVE_NOT_RIFF},
        {"not RIFF", edit([](auto &b) { b[0] = 'X'; }), APP_WAVE_NOT_RIFF},
        {"RIFF only", {'R', 'I', 'F', 'F', 0, 0}, APP_WAVE_NOT_WAVE},
        {"not WAVE", edit([](auto &b) { b[8] = 'A'; }), APP_WAVE_NOT_WAVE},
        {"fmt of 12 bytes", edit([](auto &b) { PutLe32(b, 16, 12); }), APP_WAVE_SHORT_FORMAT},
        {"data past the image", edit([](auto &b) { PutLe32(b, 40, Le32(&b[40]) + 2); }), APP_WAVE_TRUNCATED},
        {"huge fmt", edit([](auto &b) { PutLe32(b, 16, 0xFFFFFFF0u); }), APP_WAVE_TRUNCATED},
        {"cut inside the samples", std::vector<uint8_t>(good.begin(), good.end() - 1), APP_WAVE_TRUNCATED},
        {"no data", std::vector<uint8_t>(good.begin(), good.begin() + 36), APP_WAVE_NO_DATA},
        {"data renamed", edit([](auto &b) { b[36] = 'D'; }), APP_WAVE_NO_DATA},
        {"fmt renamed", edit([](auto &b) { b[12] = 'F'; }), APP_WAVE_NO_FORMAT},
    };
    for (const auto &c : cases) {
        AppWave wave;
        EXPECT_EQ(AppWaveParse(c.image.data(), c.image.size(), &wave), c.result) << c.name;
    }
    AppWave wave;
    EXPECT_EQ(AppWaveParse(good.data(), good.size(), &wave), APP_WAVE_OK);
    // The data chunk first, a 14-byte format (no bits field) after it, odd-sized chunk padded.
    std::vector<uint8_t> built = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 3, 0, 0, 0,
                                  1, 2, 3, 0, 'f', 'm', 't', ' ', 14, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0,
                                  0, 0x7d, 0, 0, 2, 0};
    // The RIFF size is 0 here and the image is still accepted, so the walk goes by the length
    // passed in.
    ASSERT_EQ(AppWaveParse(built.data(), built.size(), &wave), APP_WAVE_OK);
    // The pad byte isn't counted, though the walk has to step over it to reach fmt at 24.
    EXPECT_EQ(wave.dataLength, 3u);
    EXPECT_EQ(wave.data, built.data() + 20);
    EXPECT_EQ(wave.sampleRate, 16000u);
    EXPECT_EQ(wave.bitsPerSample, 0u);
    EXPECT_EQ(AppWaveIsPlayable(&wave), ZET_FALSE);
}

// A speaker on a virtual clock: sleeping moves the clock to the deadline.
struct VirtualSpeaker {
    struct Frame {
        uint64_t timestamp;
        ZetTime playedAt;
        uint32_t bytes;
        uint8_t first;
    };
    std::vector<Frame> frames;
    std::vector<ZetTime> sleeps;
    // Starts away from zero, so a time measured from the start can't be mistaken for an absolute
    // one.
    ZetTime clock = 5000000000;
    ZetTime lateness = 0; // each frame hand-over costs this much
    uint32_t stopAfter = UINT32_MAX;   // the call state changes after this many frames
    uint32_t disconnectAt = UINT32_MAX;
    AppSoundOutput output{
        [](const uint8_t *samples, uint32_t bytes, uint64_t timestamp, uint64_t, void *context) {
            auto *self = static_cast<VirtualSpeaker *>(context);
            // Refuses the hand-over once this many frames are in, so disconnectAt = 3 lets three
            // frames through.
            if (self->frames.size() == self->disconnectAt)
                return ZET_FALSE;
            self->frames.push_back({timestamp, self->clock, bytes, samples[0]});
            // Added after the frame is recorded, so playedAt is the moment the hand-over began.
            self->clock += self->lateness;
            return ZET_TRUE;
        },
        [](void *context) {
            auto *self = static_cast<VirtualSpeaker *>(context);
            return self->frames.size() < self->stopAfter ? ZET_TRUE : ZET_FALSE;
        },
        [](void *context) { return static_cast<VirtualSpeaker *>(context)->clock; },
        [](void *) { return ZetTime(1700000000000000000); },
        [](ZetTime deadline, void *context) {
            auto *self = static_cast<VirtualSpeaker *>(context);
            self->sleeps.push_back(deadline);
            if (deadline > self->clock)
                self->clock = deadline;
        },
        this};
};

// Samples whose frame k starts with byte k.
std::vector<uint8_t> NumberedFrames(uint32_t frames, uint32_t extra) {
    std::vector<uint8_t> data(frames * APP_SOUND_FRAME_BYTES + extra);
    for (uint32_t k = 0; k < frames; ++k)
        data[k * APP_SOUND_FRAME_BYTES] = uint8_t(k);
    return data;
}

TEST(Sound, OneSecondGivesTwentyFiveFramesFortyMillisecondsApart) {
    // 40 ms at 32000 bytes per second is 1280 bytes, so the tail is one byte short of a 26th
    // frame.
    const std::vector<uint8_t> data = NumberedFrames(25, 1279);
    const AppWave wave{1, 1, 16000, 32000, 2, 16, data.data(), uint32_t(data.size())};
    VirtualSpeaker speaker;
    // Each hand-over costs 3 ms: a player that slept a fixed 40 ms after it would start frame 24
    // at 24 * 43 = 1032 ms and not at 960.
    speaker.lateness = 3000000;
    const ZetTime begin = speaker.clock;
    ZetBool disconnected;
    EXPECT_EQ(AppSoundPlayOnce(&wave, &speaker.output, &disconnected), 25u);
    EXPECT_EQ(disconnected, ZET_FALSE);
    ASSERT_EQ(speaker.frames.size(), 25u) << "the 1279-byte tail is not played";
    for (uint32_t k = 0; k < 25; ++k) {
        // Here timestamps count from zero; the ringtone's are on the clock's own scale.
        EXPECT_EQ(speaker.frames[k].timestamp, k * 40000000ull);
        EXPECT_EQ(speaker.frames[k].bytes, APP_SOUND_FRAME_BYTES);
        EXPECT_EQ(speaker.frames[k].first, k);
        // Paced 40 ms from each frame's start, whatever the hand-over cost.
        EXPECT_EQ(speaker.frames[k].playedAt, begin + ZetTime(k) * 40000000);
    }
    // The player also waits out the last frame, so it returns a full second after it began.
    EXPECT_EQ(speaker.clock, begin + 25 * ZetTime(40000000));

    VirtualSpeaker cut;
    cut.disconnectAt = 3;
    ZetLogCapture log;
    ASSERT_TRUE(AppLogRegisterCategory());
    EXPECT_EQ(AppSoundPlayOnce(&wave, &cut.output, &disconnected), 3u);
    EXPECT_EQ(disconnected, ZET_TRUE);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Audio player is disconnected while playing tone."), 1u);

    VirtualSpeaker leaving;
    leaving.stopAfter = 7;
    EXPECT_EQ(AppSoundPlayOnce(&wave, &leaving.output, &disconnected), 7u);
}

TEST(Sound, RingtoneLoopsUntilTheStateChangesAndStopsAtTheNextFrame) {
    const std::vector<uint8_t> data = NumberedFrames(4, 100);
    const AppWave wave{1, 1, 16000, 32000, 2, 16, data.data(), uint32_t(data.size())};
    // Stops after the first frame, exactly at the end of a pass, and at two points inside the
    // third pass.
    for (const uint32_t stopAfter : {1u, 4u, 10u, 11u}) {
        SCOPED_TRACE(stopAfter);
        VirtualSpeaker speaker;
        speaker.stopAfter = stopAfter;
        const ZetTime begin = speaker.clock;
        ZetBool disconnected;
        EXPECT_EQ(AppSoundPlayRingtone(&wave, &speaker.output, &disconnected), stopAfter);
        ASSERT_EQ(speaker.frames.size(), stopAfter) << "no frame after the change";
        for (uint32_t i = 0; i < stopAfter; ++i) {
            EXPECT_EQ(speaker.frames[i].first, i % 4) << "each pass starts from the beginning";
            // The first frame is stamped one frame after the start: with the clock at 5 s that is
            // 5.04 s, and a new pass leaves no gap. The matching sleep ends at the frame's own
            // timestamp.
            EXPECT_EQ(speaker.frames[i].timestamp, uint64_t(begin) + (i + 1) * 40000000ull);
            EXPECT_EQ(speaker.sleeps[i], ZetTime(speaker.frames[i].timestamp));
        }
    }
    // A ringtone shorter than one frame plays nothing and returns at once.
    const AppWave tiny{1, 1, 16000, 32000, 2, 16, data.data(), 100};
    // This speaker's state never changes, so a loop that kept passing over no frames would not
    // end.
    VirtualSpeaker speaker;
    ZetBool disconnected;
    EXPECT_EQ(AppSoundPlayRingtone(&tiny, &speaker.output, &disconnected), 0u);
    VirtualSpeaker cut;
    // Six frames are one whole pass and two of the next, so the refusal comes while looping.
    cut.disconnectAt = 6;
    ZetLogCapture log;
    ASSERT_TRUE(AppLogRegisterCategory());
    EXPECT_EQ(AppSoundPlayRingtone(&wave, &cut.output, &disconnected), 6u);
    EXPECT_EQ(disconnected, ZET_TRUE);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Audio player is disconnected while playing ringing tone."), 1u);
}

} // namespace
