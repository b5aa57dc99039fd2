// The raw video file capturer against frames that ffmpeg made and checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ZetCameraTestSupport.h"
#include "devices/ZetFileCapturer.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace {

constexpr const char *kHeader = "version=1,format=I420,width=320,height=240,interval=33333333,size=115200\n";
constexpr int64_t kInterval = 33333333;

std::string Capture(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

std::string RawPath(const char *name) { return "/tmp/zet_raw_" + std::to_string(getpid()) + "_" + name + ".raw"; }

void Write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// What one capturer delivered. The clock follows the frames' deadlines, so
// pacing takes no real time; `stallAt` makes one frame's callback take five intervals.
struct VideoSink {
    ZetTestClock *clock = nullptr;
    int stallAt = -1;
    std::mutex mutex;
    std::vector<std::string> md5s;
    std::vector<int64_t> captureTimes;

    static void Take(ZetFileCapturer *, const ZetVideoFrame *frame, void *userData) {
        auto *sink = static_cast<VideoSink *>(userData);
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->md5s.push_back(ZetTestMd5Hex(ZetVideoFrameGetPayload(frame), frame->head.payloadSize));
        sink->captureTimes.push_back(frame->captureTime);
        if (sink->clock != nullptr)
            sink->clock->set(frame->captureTime + ((int)sink->md5s.size() - 1 == sink->stallAt ? 5 * kInterval : 0));
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return md5s.size();
    }
};

class FileCapturer : public ZetCameraTest {
  protected:
    void SetUp() override {
        ZetCameraTest::SetUp();
        clock_.driveMonotonicTime();
        sink_.clock = &clock_;
        ZetFileCapturerConstruct(&capturer_, ZetAllocatorGetDefault());
        // Five testsrc frames, each behind its header line, and ffmpeg's MD5 of each.
        std::string raw = RawPath("frames");
        paths_.push_back(raw);
        std::string frames = Capture("ffmpeg -v error -f lavfi -i testsrc=s=320x240:r=30 -frames:v 5 "
                                     "-pix_fmt yuv420p -f rawvideo -");
        ASSERT_EQ(frames.size(), 5u * 115200);
        Write(raw, frames);
        std::istringstream lines(
            Capture("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + raw + " -f framemd5 -"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#')
                expected_.push_back(line.substr(line.rfind(' ') + 1));
        ASSERT_EQ(expected_.size(), 5u);
        file_ = RawPath("records");
        paths_.push_back(file_);
        std::string records;
        for (size_t i = 0; i < 5; ++i)
            records += kHeader + frames.substr(i * 115200, 115200);
        Write(file_, records);
    }
    void TearDown() override {
        ZetFileCapturerDestruct(&capturer_);
        for (const std::string &path : paths_)
            unlink(path.c_str());
        ZetCameraTest::TearDown();
    }

    ZetTestClock clock_;
    VideoSink sink_;
    ZetFileCapturer capturer_;
    std::vector<std::string> expected_;
    std::string file_;
    std::vector<std::string> paths_;
};

// Streaming reads ahead and rewinds at the end: every record in order, again
// and again, each at its interval after the one before.
TEST_F(FileCapturer, StreamingDeliversEveryRecordInOrderAtItsInterval) {
    ASSERT_TRUE(ZetFileCapturerStart(&capturer_, file_.c_str(), 0, VideoSink::Take, &sink_));
    EXPECT_TRUE(capturer_.streaming);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() >= 12; }));
    ZetFileCapturerStop(&capturer_);
    std::lock_guard<std::mutex> lock(sink_.mutex);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(sink_.md5s[i], expected_[i % 5]) << "frame " << i;
        if (i > 0) {
            EXPECT_EQ(sink_.captureTimes[i] - sink_.captureTimes[i - 1], kInterval) << "frame " << i;
        }
    }
}

// A stall of five intervals is not caught up in a burst: the next frame is one interval after the wake-up.
TEST_F(FileCapturer, StreamingResynchronisesAfterAStall) {
    sink_.stallAt = 3;
    ASSERT_TRUE(ZetFileCapturerStart(&capturer_, file_.c_str(), 0, VideoSink::Take, &sink_));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() >= 6; }));
    ZetFileCapturerStop(&capturer_);
    std::lock_guard<std::mutex> lock(sink_.mutex);
    EXPECT_EQ(sink_.captureTimes[3] - sink_.captureTimes[2], kInterval);
    EXPECT_EQ(sink_.captureTimes[4] - sink_.captureTimes[3], 6 * kInterval);
    EXPECT_EQ(sink_.captureTimes[5] - sink_.captureTimes[4], kInterval);
    EXPECT_EQ(
        log_.count(ZET_LOG_LEVEL_DEBUG, "File capturer thread woke up too early or too late; resetting wake up time"),
        1u);
}

// A preload count above the number of records plays them from memory, in order, without end.
TEST_F(FileCapturer, PreloadAboveTheRecordCountLoops) {
    ASSERT_TRUE(ZetFileCapturerStart(&capturer_, file_.c_str(), 8, VideoSink::Take, &sink_));
    EXPECT_FALSE(capturer_.streaming);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() >= 11; }));
    ZetFileCapturerStop(&capturer_);
    std::lock_guard<std::mutex> lock(sink_.mutex);
    for (size_t i = 0; i < 11; ++i)
        EXPECT_EQ(sink_.md5s[i], expected_[i % 5]) << "frame " << i;
}

TEST_F(FileCapturer, ReadAllDeliversEveryRecordAtOnce) {
    VideoSink sink;
    ASSERT_TRUE(ZetFileCapturerReadAll(&capturer_, file_.c_str(), VideoSink::Take, &sink));
    EXPECT_EQ(sink.md5s, expected_);
    EXPECT_EQ(sink.captureTimes, std::vector<int64_t>(5, 0));
}

// A record refused in the middle of the file fails the preload and ReadAll; so does one cut short.
TEST_F(FileCapturer, BrokenRecordsFailThePreload) {
    std::ifstream in(file_, std::ios::binary);
    std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t record = strlen(kHeader) + 115200;
    std::string broken = RawPath("broken"), cut = RawPath("cut");
    paths_.push_back(broken);
    paths_.push_back(cut);
    Write(broken, records.substr(0, 2 * record) + "version=1,format=I420,width=320,height=240,interval=1\n" +
                      records.substr(2 * record));
    Write(cut, records.substr(0, 2 * record + 1000));
    VideoSink sink;
    for (const std::string &path : {broken, cut}) {
        EXPECT_FALSE(ZetFileCapturerStart(&capturer_, path.c_str(), 4, VideoSink::Take, &sink)) << path;
        EXPECT_EQ(capturer_.state, ZET_FILE_CAPTURER_STOPPED);
        EXPECT_FALSE(ZetFileCapturerReadAll(&capturer_, path.c_str(), VideoSink::Take, &sink)) << path;
    }
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_FALSE(ZetFileCapturerStart(&capturer_, "/nonexistent/file.raw", 0, VideoSink::Take, &sink));
}

// A record naming the in-memory image format gives no frame: its bytes are not an image record.
TEST_F(FileCapturer, RecordsNamingTheImageFormatGiveNoFrame) {
    std::string image = RawPath("image");
    paths_.push_back(image);
    Write(image, "version=1,format=*420,width=4,height=2,interval=1,size=12\n" + std::string(12, '\xff'));
    VideoSink sink;
    ZetFileCapturerReadAll(&capturer_, image.c_str(), VideoSink::Take, &sink);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(FileCapturer, ReadFileInfoTakesTheIntervalButNotTheRate) {
    std::string rate = RawPath("rate"), interval = RawPath("interval");
    paths_.push_back(rate);
    paths_.push_back(interval);
    Write(rate, "version=1,format=I420,width=320,height=240,rate=30,size=115200\n");
    Write(interval, "version=1,format=I420,width=320,height=240,interval=40000000,size=115200\n");
    int64_t ns = 0;
    int32_t width = 0, height = 0;
    ZetMediaFormat format;
    EXPECT_FALSE(ZetFileCapturerReadFileInfo(rate.c_str(), &ns, &height, &width, &format));
    ASSERT_TRUE(ZetFileCapturerReadFileInfo(interval.c_str(), &ns, &height, &width, &format));
    EXPECT_EQ(ns, 40000000);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    char text[5];
    EXPECT_STREQ(ZetMediaFormatGetString(&format, text), "I420");
}

// Stops that meet the buffer thread reading and the delivery thread waiting or
// delivering, in both modes: run under ThreadSanitizer.
TEST_F(FileCapturer, ThreadsStopRacesBothThreads) {
    sink_.clock = nullptr; // the clock stays where it is: delivery waits in real time
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(ZetFileCapturerStart(&capturer_, file_.c_str(), round % 2 == 0 ? 0 : 8, VideoSink::Take, &sink_));
        if (round % 3 == 0) {
            ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() > 0; }));
        }
        ZetFileCapturerStop(&capturer_);
    }
}

// Header lines and whether the record reader takes them.
TEST(FileCapturerRecord, HeaderLines) {
    struct Case {
        const char *line;
        bool valid;
        int64_t interval;
    } cases[] = {
        {"version=1,format=I420,width=320,height=240,rate=30,size=115200", true, 33333333},
        {"version=1,format=I420,width=320,height=240,interval=40000000,size=115200", true, 40000000},
        {"version=1,size=115200,height=240,width=320,format=I420,interval=5,other=x", true, 5},
        {"version=1,format=MJPG,width=320,height=240,interval=1,size=1", true, 1}, // compressed: any size
        {"version=1,format=I420,width=320,height=240,rate=30", false, 0},          // no size
        {"version=1,format=I420,width=320,height=240,size=115200", false, 0},      // no interval
        {"version=1,format=I420,width=320,height=240,interval=0,size=115200", false, 0},
        {"version=1,width=320,height=240,interval=1,size=115200", false, 0}, // no format
        {"format=I420,width=320,height=240,interval=1,size=115200", false, 0},
        {"version=-1,format=I420,width=320,height=240,interval=1,size=115200", false, 0},
        {"version=1,format=I420,width=0,height=240,interval=1,size=115200", false, 0},
        {"version=1,format=I420,width=16385,height=2,interval=1,size=99999999", false, 0},
        {"version=1,format=I420,width=320,height=240,interval=1,size=115199", false, 0},   // short of a frame
        {"version=1,format=MJPG,width=320,height=240,interval=1,size=67108865", false, 0}, // above 64 MiB
        {"version=1,format=I420,width=320,height=240,interval=-5,size=115200", false, 0},
    };
    for (const Case &c : cases) {
        ZetFileCapturerRecord record;
        ZetBool ok = ZetFileCapturerParseRecordLine(c.line, ZET_TRUE, &record);
        EXPECT_EQ(ok != ZET_FALSE, c.valid) << c.line;
        if (ok) {
            EXPECT_EQ(record.interval, c.interval) << c.line;
        }
    }
}

} // namespace
