// The WAV file capturer against files written by sox, Python's wave module and ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ZetCameraTestSupport.h"
#include "audio/ZetAudioTone.h"
#include "devices/ZetAudioFileCapturer.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace {

// Runs the WAV capturer over short files that sox, Python and ffmpeg write on the spot and
// compares its frames with an independent reading of the same file. Shell runs the outside tools,
// PythonSlices hashes a file in frame-sized pieces, and Md5 brings received samples into the same
// form. The capturer's thread calls AudioSink, which records a frame under a mutex and then moves
// the test clock on by one frame duration, so that the next frame falls due without a real wait.
// Tests start, wait for an end count or a number of frames, then compare. The header test at the
// end parses bytes from memory and needs no capturer.
std::string Shell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    // pclose returns the exit status of the command, so a tool that fails is reported here with
    // its command line and not later as a puzzling mismatch of samples.
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// The process id keeps test processes that run side by side from overwriting each other's files;
// the name separates the files within one process.
std::string WavPath(const char *name) { return "/tmp/zet_wav_" + std::to_string(getpid()) + "_" + name + ".wav"; }

// What one capturer delivered; the clock moves to each next deadline as frames arrive.
struct AudioSink {
    ZetTestClock *clock;
    int64_t frameDuration;
    std::mutex mutex;
    std::vector<std::vector<int16_t>> frames;
    // The vectors grow together in Take, so index i means the same frame in all of them.
    std::vector<uint32_t> payloadSizes;
    std::vector<std::pair<bool, int32_t>> energies;
    std::vector<uint64_t> captureTimes;
    // Atomic because tests poll it without taking the mutex. It is not reset between starts, so a
    // second run to the end is awaited as 2.
    std::atomic<int> ends{0};

    static void Take(ZetAudioFileCapturer *, ZetMediaFrame *frame, void *userData) {
        auto *sink = static_cast<AudioSink *>(userData);
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        const int16_t *samples = ZetPcmFrameGetSamples(pcm);
        std::lock_guard<std::mutex> lock(sink->mutex);
        // The samples are copied, so the record does not depend on how long the frame lives after
        // the callback.
        sink->frames.emplace_back(samples, samples + ZetPcmFrameGetNumSamples(pcm));
        sink->payloadSizes.push_back(frame->head.payloadSize);
        sink->energies.push_back({frame->energyValid != ZET_FALSE, frame->energy});
        sink->captureTimes.push_back(frame->captureTime);
        // The clock moves last, once the frame is recorded. The duration is in milliseconds and
        // the clock in nanoseconds: 20 becomes 20000000.
        sink->clock->set(sink->clock->now() + sink->frameDuration * 1000000);
    }
    static void End(ZetAudioFileCapturer *, void *userData) { ++static_cast<AudioSink *>(userData)->ends; }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

class AudioFileCapturer : public ZetCameraTest {
  protected:
    void SetUp() override {
        ZetCameraTest::SetUp();
        clock_.driveMonotonicTime();
        sink_.clock = &clock_;
        sink_.frameDuration = 20;
        ZetAudioFileCapturerConstruct(&capturer_, ZetAllocatorGetDefault());
        sox_ = WavPath("sox");
        // 0.2 s at 48000 Hz are 9600 sample frames, which is exactly ten frames of 20 ms with no
        // short one at the end.
        Shell("sox -n -r 48000 -c 2 -b 16 " + sox_ + " synth 0.2 sine 440");
    }
    void TearDown() override {
        // Several tests return without a Stop, so the capturer goes first, before its files are
        // unlinked and the base fixture is torn down.
        ZetAudioFileCapturerDestruct(&capturer_);
        for (const std::string &path : cleanup_)
            unlink(path.c_str());
        unlink(sox_.c_str());
        ZetCameraTest::TearDown();
    }
    // The 20 ms given here must equal the sink's frameDuration, or the clock would move by another
    // step than the capturer's frames.
    ZetBool Start(const std::string &path, ZetBool loop) {
        return ZetAudioFileCapturerStart(&capturer_, path.c_str(), AudioSink::Take, AudioSink::End, 20, loop, 0,
                                         &sink_);
    }
    // The MD5 of each slice of `frames` sample frames that Python's wave module reads.
    std::vector<std::string> PythonSlices(const std::string &path, int frames) {
        std::istringstream lines(Shell("python3 -c \"import wave,hashlib,sys\nw=wave.open(sys.argv[1])\nwhile True:\n"
                                       " b=w.readframes(" +
                                       std::to_string(frames) +
                                       ")\n if not b: break\n"
                                       " print(hashlib.md5(b).hexdigest(), len(b))\" " +
                                       path));
        std::vector<std::string> out;
        for (std::string md5, length; lines >> md5 >> length;)
            out.push_back(md5 + " " + length);
        return out;
    }
    std::string Md5(const std::vector<int16_t> &samples) {
        return ZetTestMd5Hex(samples.data(), samples.size() * 2) + " " + std::to_string(samples.size() * 2);
    }

    ZetTestClock clock_;
    AudioSink sink_;
    ZetAudioFileCapturer capturer_;
    std::string sox_;
    std::vector<std::string> cleanup_;
};

// 20 ms of 48 kHz stereo are 1920 samples in 3840 bytes, equal slice by slice to
// what Python reads; the end of the file calls the end callback once and stops.
TEST_F(AudioFileCapturer, SoxFileEqualsPythonSlicesAndEndsOnce) {
    std::vector<std::string> expected = PythonSlices(sox_, 960);
    ASSERT_EQ(expected.size(), 10u);
    ASSERT_TRUE(Start(sox_, ZET_FALSE));
    EXPECT_EQ(capturer_.samplesPerFrame, 1920u);
    EXPECT_EQ(capturer_.bytesPerFrame, 3840u);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.ends.load() == 1; }));
    // The stop comes after the file has already run out, so this also covers stopping a capturer
    // that ended by itself.
    ZetAudioFileCapturerStop(&capturer_);
    // Held to the end of the test, so the frames are read directly: calling count() here would
    // lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> lock(sink_.mutex);
    ASSERT_EQ(sink_.frames.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(Md5(sink_.frames[i]), expected[i]) << "frame " << i;
        EXPECT_EQ(sink_.payloadSizes[i], 3840u);
        // The energy mark is the level of the samples handed on.
        EXPECT_TRUE(sink_.energies[i].first);
        EXPECT_EQ(sink_.energies[i].second, ZetAudioCalculateEnergy(sink_.frames[i].data(), 1920, 2, ZET_TRUE));
    }
    // Frames are stamped 20 ms apart, the first at the start.
    EXPECT_EQ(sink_.captureTimes[0], (uint64_t)ZetTestClock::kStart);
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(sink_.captureTimes[i] - sink_.captureTimes[i - 1], 20000000u) << "frame " << i;
    EXPECT_EQ(sink_.ends.load(), 1);
    EXPECT_EQ(capturer_.state, ZET_AUDIO_FILE_CAPTURER_STOPPED);
}

TEST_F(AudioFileCapturer, PythonWaveFileEqualsItsSlices) {
    std::string path = WavPath("python");
    // Registered before the file is written, so that a failed assertion further down still leaves
    // TearDown to delete it.
    cleanup_.push_back(path);
    Shell("python3 -c \"import wave,random,sys\nrandom.seed(7)\nw=wave.open(sys.argv[1],'wb')\nw.setnchannels(1)\n"
          "w.setsampwidth(2)\nw.setframerate(16000)\nw.writeframes(bytes(random.getrandbits(8) for _ in range(3200)))\n"
          "w.close()\" " +
          path);
    // 3200 bytes of 16-bit mono are 1600 samples, and 320 of them last 20 ms at 16000 Hz, hence
    // five slices. The fixed seed makes the noise the same on each run.
    std::vector<std::string> expected = PythonSlices(path, 320);
    ASSERT_EQ(expected.size(), 5u);
    ASSERT_TRUE(Start(path, ZET_FALSE));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.ends.load() == 1; }));
    std::lock_guard<std::mutex> lock(sink_.mutex);
    ASSERT_EQ(sink_.frames.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(Md5(sink_.frames[i]), expected[i]) << "frame " << i;
}

// With loop the reading starts again at the first sample, and no end is reported.
TEST_F(AudioFileCapturer, LoopRestartsAtTheFirstSample) {
    ASSERT_TRUE(Start(sox_, ZET_TRUE));
    // The file holds ten frames, so twelve reach two frames into the second pass: indexes 10 and
    // 11 must repeat 0 and 1.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() >= 12; }));
    ZetAudioFileCapturerStop(&capturer_);
    std::lock_guard<std::mutex> lock(sink_.mutex);
    EXPECT_EQ(sink_.frames[10], sink_.frames[0]);
    EXPECT_EQ(sink_.frames[11], sink_.frames[1]);
    // A frame spans 8.8 periods of the 440 Hz tone, so neighbouring frames start at different
    // phases. Without this check, the two comparisons above would also pass if one frame were
    // delivered over and over.
    EXPECT_NE(sink_.frames[1], sink_.frames[0]);
    EXPECT_EQ(sink_.ends.load(), 0);
}

TEST_F(AudioFileCapturer, VolumeFiftyHalvesTheSamples) {
    std::vector<std::vector<int16_t>> full;
    ASSERT_TRUE(Start(sox_, ZET_FALSE));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.ends.load() == 1; }));
    // Read without the lock, relying on the end callback coming after the last frame. Clearing the
    // record then lets the second run line up with the first index by index.
    full = sink_.frames;
    sink_.frames.clear();
    ZetAudioFileCapturerSetVolume(&capturer_, 50);
    EXPECT_EQ(ZetAudioFileCapturerGetVolume(&capturer_), 50u);
    ASSERT_TRUE(Start(sox_, ZET_FALSE));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.ends.load() == 2; }));
    std::lock_guard<std::mutex> lock(sink_.mutex);
    ASSERT_EQ(sink_.frames.size(), full.size());
    // Doubling the halved sample undoes the volume except for rounding: 1001 may become 500, and
    // 1000 is then 1 away from the original.
    int worst = 0;
    for (size_t f = 0; f < full.size(); ++f)
        for (size_t i = 0; i < full[f].size(); ++i)
            worst = std::max(worst, std::abs(sink_.frames[f][i] * 2 - full[f][i]));
    EXPECT_LE(worst, 2); // halving rounds either way
}

// ffmpeg adds a LIST chunk before the samples unless told to write none.
TEST_F(AudioFileCapturer, FfmpegFileLoadsOnlyWithoutItsListChunk) {
    std::string plain = WavPath("ffmpeg"), bare = WavPath("bitexact");
    cleanup_ = {plain, bare};
    Shell("ffmpeg -v error -i " + sox_ + " -y " + plain);
    Shell("ffmpeg -v error -i " + sox_ + " -bitexact -map_metadata -1 -y " + bare);
    EXPECT_FALSE(Start(plain, ZET_FALSE));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Unable to find DATA header"), 1u);
    // A refused start leaves the capturer stopped, which is what lets the same object open the
    // second file just below.
    EXPECT_EQ(capturer_.state, ZET_AUDIO_FILE_CAPTURER_STOPPED);
    ASSERT_TRUE(Start(bare, ZET_FALSE));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.ends.load() == 1; }));
    EXPECT_EQ(sink_.count(), 10u);
}

TEST_F(AudioFileCapturer, FileLongerThanItsHeaderSaysIsRefused) {
    std::string longer = WavPath("longer");
    cleanup_.push_back(longer);
    Shell("cp " + sox_ + " " + longer + " && printf x >> " + longer);
    EXPECT_FALSE(Start(longer, ZET_FALSE));
    // The sound takes 38400 bytes and the header 44, so the file has 38444 bytes and its header
    // says 38436, eight less. The appended byte makes the size to compare 38437.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "File size 38437 does not match header 38436"), 1u);
}

// Stops that meet the capturer's thread reading, delivering or waiting, and
// volume changes from another thread: run under ThreadSanitizer.
TEST_F(AudioFileCapturer, ThreadsStopRacesTheThread) {
    std::atomic<bool> done{false};
    std::thread volume([&] {
        // The volume steps through 0, 10 and so on up to 100 and then wraps to 0, so both ends of
        // the range are set while frames are being read.
        for (uint32_t v = 0; !done.load(); v = (v + 10) % 110)
            ZetAudioFileCapturerSetVolume(&capturer_, v);
    });
    // Even rounds loop and odd ones may run out by themselves; every third round first makes sure
    // a frame has arrived, while the others stop right after the start.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(Start(sox_, round % 2 == 0 ? ZET_TRUE : ZET_FALSE));
        if (round % 3 == 0) {
            ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() > 0; }));
        }
        ZetAudioFileCapturerStop(&capturer_);
    }
    // Must precede the join, since the volume thread leaves its loop only on this flag.
    done.store(true);
    volume.join();
}

// Headers refused, each with its message.
TEST(WavHeader, RefusalsGiveTheirMessages) {
    // Builds a valid 44-byte header and lets the caller spoil it, so each case differs from a good
    // header only in what its lambda changes.
    auto header = [](auto change) {
        std::vector<uint8_t> h = {'R', 'I', 'F', 'F', 40, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                  ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x80, 0xbb, 0,   0,   0,   0xee,
                                  2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  4,    0,   0,   0};
        change(h);
        return h;
    };
    struct Case {
        std::vector<uint8_t> bytes;
        // The file size is passed apart from the bytes, so a mismatch needs no real file: 48 less
        // 8 equals the stored 40, while 47 gives 39 and is refused.
        int64_t fileSize;
        const char *message;
    } cases[] = {
        {header([](auto &) {}), 48, nullptr},
        {header([](auto &h) { h[0] = 'X'; }), 48, "Unable to find RIFF header"},
        {header([](auto &) {}), 47, "File size 39 does not match header 40"},
        {header([](auto &h) { h[8] = 'X'; }), 48, "Unable to find WAVE header"},
        {header([](auto &h) { h[15] = 'X'; }), 48, "Unable to find fmt header"},
        {header([](auto &h) { h[20] = 3; }), 48, "Wrong Wave Type, Not PCM"},
        {header([](auto &h) { h[34] = 8; }), 48, "Wrong Wave Type, Not PCM"},
        {header([](auto &h) { h[34] = 24; }), 48, "Wrong Wave Type, Not PCM"},
        {header([](auto &h) { h[22] = 0; }), 48, "Wrong Wave Type, Not PCM"},
        {header([](auto &h) { h[24] = h[25] = 0; }), 48, "Wrong Wave Type, Not PCM"},
        {header([](auto &h) { h[36] = 'L'; }), 48, "Unable to find DATA header"},
        {header([](auto &h) { h.resize(20); }), 20,
         "Unable to read  file due to size mismatch file size: 44 bytes read: 20"},
    };
    for (const Case &c : cases) {
        ZetWavHeader parsed;
        char message[128] = "";
        ZetBool ok =
            ZetWavHeaderParse(c.bytes.data(), (ZetSizeT)c.bytes.size(), c.fileSize, &parsed, message, sizeof message);
        // A case without a message is the valid header, so success is expected exactly where
        // message is null.
        EXPECT_EQ(ok != ZET_FALSE, c.message == nullptr) << (c.message ? c.message : "valid");
        if (c.message != nullptr) {
            EXPECT_STREQ(message, c.message);
        } else {
            EXPECT_EQ(parsed.sampleRate, 48000u);
        }
    }
}

} // namespace
