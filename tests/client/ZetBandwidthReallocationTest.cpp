// The bandwidth reallocation and the encode bit rates: the split between the
// media types from a run's inputs, the rounds between the senders of a type
// with fake encoders whose ranges, estimates and quality the test scripts, a
// run on the real shaper group with queued packets, and the 100 ms timer on
// the test clock. Every expected figure is worked by hand from the rules.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZetClientTestSupport.h"
#include "client/ZetBandwidthReallocation.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "support/ZetFakeCodecPlugIn.h"

namespace {

using namespace ZetClientTest;

// Stands for a figure that is not known: no bandwidth estimate, or no delay measured for the data.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// A fake encoder's scripted figures and what it was told.
struct RateLog : ZetFakeCodecLog {
    // Atomic, because the timer thread may read the script through the encoder's functions while
    // the test thread writes it. Each figure stands alone, so a reader may see a new minimum
    // beside an old maximum.
    std::atomic<uint32_t> minEstimate{0}, maxEstimate{0}, rangeMin{0}, rangeMax{0}, quality{0};
    std::atomic<int> suspended{0}, resumed{0}, resets{0};
    std::vector<uint32_t> bitRates; // SetBitRate arguments, under mutex
    // Returns 0 when no rate was set, so where a test must tell "not called" from "set to 0" it
    // needs bitRateCalls.
    uint32_t lastBitRate() {
        std::lock_guard<std::mutex> lock(mutex);
        return bitRates.empty() ? 0 : bitRates.back();
    }
    size_t bitRateCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return bitRates.size();
    }
};

// The cast holds only for encoders whose user value was a RateLog. One made with a plain
// ZetFakeCodecLog must not get the rate functions.
RateLog *RatesOf(ZetEncoderPlugIn *e) { return static_cast<RateLog *>(ZetFakeCodec::Of(e)->log); }

// Declared ahead because the constructor below needs the table and the table needs the
// constructor. The default argument belongs here, and the definition must not repeat it.
const ZetEncoderPlugInType *RateEncoderType(bool withSetPaused = true);

// Builds the ordinary fake encoder and then changes its table, so that later calls through e->type
// reach the rate functions. It installs the full table in each case; an encoder without SetPaused
// needs its type set once more afterwards. A failed construction is passed on as null.
ZetEncoderPlugIn *ConstructRateEncoder(const ZetSource *source, const ZetMedia *format, ZetClientSender *host,
                                       uintptr_t user, ZetAllocator *allocator) {
    ZetEncoderPlugIn *e = ZetFakeCodec::ConstructEncoder<true>(source, format, host, user, allocator);
    if (e != nullptr)
        e->type = RateEncoderType();
    return e;
}

const ZetEncoderPlugInType *RateEncoderType(bool withSetPaused) {
    // Built on the first call and kept for the whole run, since encoders hold a pointer to it.
    // Starting from a copy of the fake's table keeps all the slots that are not replaced here.
    static const ZetEncoderPlugInType full = [] {
        ZetEncoderPlugInType t = *ZetFakeEncoderType(true);
        t.Construct = ConstructRateEncoder;
        t.GetMinBitRate = [](ZetEncoderPlugIn *e) { return RatesOf(e)->minEstimate.load(); };
        t.GetMaxBitRate = [](ZetEncoderPlugIn *e) { return RatesOf(e)->maxEstimate.load(); };
        t.GetBitRateRange = [](ZetEncoderPlugIn *e, uint32_t *min, uint32_t *max) {
            *min = RatesOf(e)->rangeMin.load();
            *max = RatesOf(e)->rangeMax.load();
        };
        // Keeps each rate in order, so a test can check both the last value and the number of
        // calls.
        t.SetBitRate = [](ZetEncoderPlugIn *e, uint32_t rate) {
            std::lock_guard<std::mutex> lock(RatesOf(e)->mutex);
            RatesOf(e)->bitRates.push_back(rate);
        };
        t.SuspendForBitRate = [](ZetEncoderPlugIn *e) { ++RatesOf(e)->suspended; };
        t.ResumeForBitRate = [](ZetEncoderPlugIn *e) { ++RatesOf(e)->resumed; };
        t.ResetStream = [](ZetEncoderPlugIn *e) { ++RatesOf(e)->resets; };
        t.GetQuality = [](ZetEncoderPlugIn *e) { return RatesOf(e)->quality.load(); };
        return t;
    }();
    // A copy of the full table with an empty slot, for the case where the session must do without
    // SetPaused.
    static const ZetEncoderPlugInType withoutPause = [] {
        ZetEncoderPlugInType t = full;
        t.SetPaused = nullptr;
        return t;
    }();
    return withSetPaused ? &full : &withoutPause;
}

// Sets the figures an encoder reports from now on. The maximum estimate comes before the minimum
// one, and the minimum is 0 unless given. A test may call it again in mid-run to change the next
// split.
void Script(RateLog *log, uint32_t rangeMin, uint32_t rangeMax, uint32_t maxEstimate, uint32_t minEstimate = 0) {
    log->rangeMin = rangeMin;
    log->rangeMax = rangeMax;
    log->maxEstimate = maxEstimate;
    log->minEstimate = minEstimate;
}

// ---- The split between the media types, from a run's inputs.

struct SplitCase {
    const char *name;
    // Bits per second. kNone as available means that there is no estimate, and the total is then
    // the smaller of max and remote.
    uint32_t max, available, remote;
    uint32_t audioSources, videoSources, dataSources;
    uint32_t audioMin, audioMax, audioTypeMax;
    uint32_t videoMin, videoTypeMax;
    // Delays are in milliseconds. A frame rate of 0 leaves the video delay threshold at 0, as most
    // rows expect.
    uint32_t quality, dataDelay, previousDelay, fps, videoDelay;
    // Expected.
    uint32_t available_, audioAlloc, videoAlloc, dataAlloc, videoTarget, threshold;
};

// Turns a row into the inputs of one run. All three types are present even with no sources, so a
// row changes only the source counts. The limits that a row does not name are set to 100 000 000,
// high enough not to cap its result, and the remaining fields are zero.
ZetBandwidthReallocationInputs InputsOf(const SplitCase &c) {
    ZetBandwidthReallocationInputs in{};
    in.maxBandwidth = c.max;
    in.availableBandwidth = c.available;
    in.remoteLimit = c.remote;
    for (uint32_t type = 0; type < 3; ++type)
        in.present[type] = ZET_TRUE;
    in.sources[ZET_MEDIA_TYPE_AUDIO] = c.audioSources;
    in.sources[ZET_MEDIA_TYPE_VIDEO] = c.videoSources;
    in.sources[ZET_MEDIA_TYPE_APPLICATION] = c.dataSources;
    in.rangeMin[ZET_MEDIA_TYPE_AUDIO] = c.audioMin;
    in.rangeMax[ZET_MEDIA_TYPE_AUDIO] = c.audioMax;
    in.typeMax[ZET_MEDIA_TYPE_AUDIO] = c.audioTypeMax;
    in.rangeMin[ZET_MEDIA_TYPE_VIDEO] = c.videoMin;
    in.rangeMax[ZET_MEDIA_TYPE_VIDEO] = 100000000;
    in.typeMax[ZET_MEDIA_TYPE_VIDEO] = c.videoTypeMax;
    in.rangeMax[ZET_MEDIA_TYPE_APPLICATION] = 100000000;
    in.typeMax[ZET_MEDIA_TYPE_APPLICATION] = 100000000;
    in.applicationQuality = c.quality;
    in.applicationDelay = c.dataDelay;
    in.previousApplicationDelay = c.previousDelay;
    in.videoFrameRate = c.fps;
    in.videoDelay = c.videoDelay;
    return in;
}

// Allocation and target differ in some rows. With T = 100 000 split 4 : 1, video is allocated 80
// 000 but its target is raised to its minimum of 150 000. With no data waiting, video may take all
// of T while data still gets 1 000, so the shares can exceed T by that much. A late video lowers
// only its target: 1 000 000 stays allocated and 67 % of it is the target.
TEST(BandwidthSplit, EdgeCasesThroughARunsInputs) {
    // The highest rate used, also given where a limit should not matter. T x 60 is 6 000 000 000
    // here, beyond 32 bits, so the products need a wider type.
    constexpr uint32_t M = 100000000;
    // T = 1 000 000 for video and data: video keeps T - 400 000 x F / 100.
    const SplitCase cases[] = {
        // name, max, avail, remote, sources a/v/d, audio min/max/typeMax, video min/typeMax,
        // quality, data delay, previous, fps, video delay -> T, audio, video, data, video target, threshold
        {"T from max without estimate", 2000000, kNone, M, 0, 1, 0, 0, 0, 0, 50000, M, 0, 0, 0, 0, 0,
         2000000, 0, 2000000, 0, 2000000, 0},
        {"audio range above T takes its minimum", 100000, kNone, M, 1, 1, 0, 8000, 200000, 64000, 50000, M, 0, 0, 0,
         0, 0, 100000, 8000, 92000, 0, 92000, 0},
        {"audio capped at its maximum", 1000000, kNone, M, 1, 1, 0, 8000, 80000, 64000, 50000, M, 0, 0, 0, 0, 0,
         1000000, 64000, 936000, 0, 936000, 0},
        {"audio takes all of T", 30000, kNone, M, 1, 1, 1, 8000, 30000, 64000, 50000, M, 4, 0, 0, 0, 0, 30000, 30000,
         0, 0, 50000, 0},
        {"4 : 1 below video's minimum", 100000, kNone, M, 0, 1, 1, 0, 0, 0, 150000, M, 4, 0, 0, 0, 0, 100000, 0,
         80000, 20000, 150000, 0},
        {"data delay 0, previous 0", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 0, 0, 0, 0, 1000000, 0,
         1000000, 1000, 1000000, 0},
        {"data delay 0, previous 1", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 0, 1, 0, 0, 1000000, 0,
         1000000, 1000, 1000000, 0},
        {"quality below 3", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 2, 200, 0, 0, 0, 1000000, 0, 600000,
         400000, 600000, 0},
        {"unknown data delay", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, kNone, 0, 0, 0, 1000000, 0, 600000,
         400000, 600000, 0},
        {"delayPercent 20 ms is 10", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 20, 0, 0, 0, 1000000, 0,
         960000, 40000, 960000, 0},
        {"delayPercent 50 ms is 20", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 50, 0, 0, 0, 1000000, 0,
         920000, 80000, 920000, 0},
        {"delayPercent 300 ms is 30", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 300, 0, 0, 0, 1000000, 0,
         880000, 120000, 880000, 0},
        {"delayPercent 500 ms is 50", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 500, 0, 0, 0, 1000000, 0,
         800000, 200000, 800000, 0},
        {"delayPercent 600 ms is 60", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 600, 0, 0, 0, 1000000, 0,
         760000, 240000, 760000, 0},
        {"delayPercent 900 ms is 75", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 900, 0, 0, 0, 1000000, 0,
         700000, 300000, 700000, 0},
        {"delayPercent 1000 ms is 100", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 1000, 0, 0, 0, 1000000, 0,
         600000, 400000, 600000, 0},
        // An empty queue halves the last delay: 300 -> 150 ms, b 15: 20 + 10 x 10 / 25 = 24 %.
        {"decayed previous delay", 1000000, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 4, 0, 300, 0, 0, 1000000, 0, 904000,
         96000, 904000, 0},
        {"5 fps caps the threshold at 250", 1000000, kNone, M, 0, 1, 0, 0, 0, 0, 50000, M, 0, 0, 0, 5, 0, 1000000, 0,
         1000000, 0, 1000000, 250},
        {"30 fps gives 99", 1000000, kNone, M, 0, 1, 0, 0, 0, 0, 50000, M, 0, 0, 0, 30, 0, 1000000, 0, 1000000, 0,
         1000000, 99},
        // P = 198 x 100 / (6 x 99) = 33: video's target keeps 67 %.
        {"video delay twice the threshold", 1000000, kNone, M, 0, 1, 0, 0, 0, 0, 50000, M, 0, 0, 0, 30, 198, 1000000,
         0, 1000000, 0, 670000, 99},
        // T x 60 passes 32 bits here.
        {"defaults at F 100", M, kNone, M, 0, 1, 1, 0, 0, 0, 50000, M, 2, 100, 0, 0, 0, M, 0, 60000000, 40000000,
         60000000, 0},
        {"smallest of max, estimate and remote", 3000000, 2500000, 2000000, 0, 1, 0, 0, 0, 0, 50000, M, 0, 0, 0, 0, 0,
         2000000, 0, 2000000, 0, 2000000, 0},
    };
    for (const SplitCase &c : cases) {
        // Adds the row's name to each failure, since all rows fail on the same lines.
        SCOPED_TRACE(c.name);
        const ZetBandwidthReallocationInputs in = InputsOf(c);
        ZetBandwidthReallocationPlan plan;
        ASSERT_EQ(ZetBandwidthReallocationDivide(&in, &plan), ZET_BANDWIDTH_REALLOCATION_APPLY);
        EXPECT_EQ(plan.available, c.available_);
        EXPECT_EQ(plan.alloc[ZET_MEDIA_TYPE_AUDIO], c.audioAlloc);
        EXPECT_EQ(plan.alloc[ZET_MEDIA_TYPE_VIDEO], c.videoAlloc);
        EXPECT_EQ(plan.alloc[ZET_MEDIA_TYPE_APPLICATION], c.dataAlloc);
        EXPECT_EQ(plan.target[ZET_MEDIA_TYPE_VIDEO], c.videoTarget);
        EXPECT_EQ(plan.videoDelayThreshold, c.threshold);
    }
}

// With a source present, only the estimate of 0 can stop the first call. The second has bandwidth
// again, since kNone leaves max and remote in force, and stops for lack of sources. The two
// results are kept apart so that a caller can report the reason.
TEST(BandwidthSplit, NothingToDivide) {
    ZetBandwidthReallocationInputs in{};
    in.maxBandwidth = 1000000;
    in.availableBandwidth = 0; // the estimate says nothing goes
    in.remoteLimit = 1000000;
    in.present[ZET_MEDIA_TYPE_VIDEO] = ZET_TRUE;
    in.sources[ZET_MEDIA_TYPE_VIDEO] = 1;
    ZetBandwidthReallocationPlan plan;
    EXPECT_EQ(ZetBandwidthReallocationDivide(&in, &plan), ZET_BANDWIDTH_REALLOCATION_NO_BANDWIDTH);
    in.availableBandwidth = kNone;
    in.sources[ZET_MEDIA_TYPE_VIDEO] = 0;
    EXPECT_EQ(ZetBandwidthReallocationDivide(&in, &plan), ZET_BANDWIDTH_REALLOCATION_NO_SOURCES);
}

TEST(BandwidthSplit, RtcpShares) {
    // 844 800 / 20 = 42 240. In the next line a twentieth of the received rate alone would be 5
    // 000, so the cap of 1 000 / 5 = 200 decides. With nothing sent that cap would be 0, and it is
    // not applied.
    EXPECT_EQ(ZetBandwidthReallocationRtcpShare(844800, 0), 42240u);  // a twentieth
    EXPECT_EQ(ZetBandwidthReallocationRtcpShare(1000, 100000), 200u); // received counts, at most alloc / 5
    EXPECT_EQ(ZetBandwidthReallocationRtcpShare(0, 100000), 5000u);   // nothing sent: received alone
}

// ---- A media session with video, audio and data connections and rate encoders.

class Bandwidth : public ModuleSuite {
  protected:
    void SetUp() override {
        // Before the session is built, so that its timers and time stamps follow the test clock
        // from the start.
        network_.clock().driveMonotonicTime();
        // The time of the last statistics record belongs to no session, so it would carry over
        // from the test before and hold back the first record here.
        ZetBandwidthReallocationResetStatisticsTime();
        ASSERT_NE(ZetClientMediaSessionConstruct(&session_, "me@example.org", "Me", ZET_FALSE, nullptr,
                                                 network_.timers(), nullptr, allocator_, nullptr),
                  nullptr);
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_APPLICATION}) {
            ZetConnection local;
            Describe(&local, type, network_.udp(), allocator_);
            ASSERT_NE(ZetClientMediaSessionAddMediaConnection(&session_, &local), nullptr);
            ZetConnectionDestruct(&local);
        }
    }
    // Ends the session while the members it uses, the allocator, the network and the encoder logs,
    // still exist.
    void TearDown() override { ZetClientMediaSessionDestruct(&session_); }

    // A registered source with a rate encoder installed, not started.
    ZetClientSender *add(ZetMediaType type, uint32_t id, const char *name, RateLog *log, bool withSetPaused = true) {
        Source source(allocator_, type, id, 0, name);
        uint32_t status = 99;
        ZetClientSender *sender = ZetClientMediaSessionRegisterLocalSource(&session_, source.get(), nullptr, &status);
        EXPECT_NE(sender, nullptr);
        if (sender == nullptr)
            return nullptr;
        ZetMedia format;
        ZetMediaConstruct(&format, 96, "H264-SVC", allocator_);
        // The encoder is put in directly instead of by codec selection, which ties it to this
        // test's log. The format is needed only for the construction and is destructed right after
        // it.
        ZetEncoderPlugIn *encoder = RateEncoderType()->Construct(&sender->source, &format, sender,
                                                                  ZetFakeCodecUserValue(log), allocator_);
        ZetMediaDestruct(&format);
        // The constructor has installed the full table, so the variant asked for has to be set
        // afterwards.
        encoder->type = RateEncoderType(withSetPaused);
        // The encoder field is guarded by the sender's lock, as are hasSent and paused below.
        ZetMutexGuard guard(&sender->lock);
        sender->encoder = encoder;
        return sender;
    }
    // Starts without a size or frame rate. A start also runs a reallocation, so tests count calls
    // or clear the log after it.
    void start(uint32_t id) { ZetClientMediaSessionStartLocalSource(&session_, id, nullptr, nullptr); }
    // Stands in for a first packet. A low target pauses only a sender that has sent since its
    // start, so tests of pausing need this after start.
    static void markSent(ZetClientSender *sender) {
        ZetMutexGuard guard(&sender->lock);
        sender->hasSent = ZET_TRUE;
    }
    static bool paused(ZetClientSender *sender) {
        ZetMutexGuard guard(&sender->lock);
        return sender->paused;
    }
    uint64_t rtcpBandwidth(ZetMediaType type) {
        return ZetClientMediaSessionGetMediaConnection(&session_, type)->rtpSession.rtcp.sessionBandwidth;
    }
    // The messages of one level and one category in the order they were logged. The categories
    // keep the round lines apart from the statistics record.
    std::vector<std::string> messages(ZetLogLevel level, const char *category) const {
        std::vector<std::string> out;
        for (const auto &e : log_.entries())
            if (e.level == level && e.category == category)
                out.push_back(e.message);
        return out;
    }
    // Fills the data shaper's normal queue with bytes that wait: the clock does not move.
    void queueData(uint32_t packets, uint32_t bytes) {
        ZetMediaConnection *data = ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_APPLICATION);
        for (uint32_t i = 0; i < packets; ++i) {
            ZetRtpHeader header;
            ZetRtpHeaderConstruct(&header, allocator_);
            header.ssrc = 30;
            ZetDataBuffer payload;
            // The shaper is told a size of bytes, and the payload is 28 bytes shorter than that,
            // so bytes must be above 28.
            ZetDataBufferConstruct(&payload, nullptr, bytes - 28, allocator_);
            ZetMediaConnectionPacket *packet = ZetMediaConnectionPacketConstruct(
                data, ZET_MEDIA_CONNECTION_SOURCE_DATA, &header, nullptr, &payload, nullptr, nullptr, 30, 0, 0, 0, 0,
                nullptr, (uint16_t)(i + 1), allocator_);
            ZetDataBufferDestruct(&payload);
            ZetRtpHeaderDestruct(&header);
            // Each packet has its own time stamp, 90000 apart, and so counts as a frame of its own
            // in the queue.
            ASSERT_TRUE(ZetRateShaperGroupFeed(&session_.rateShaperGroup, ZET_MEDIA_TYPE_APPLICATION, packet, bytes,
                                               90000 * (i + 1), (uint16_t)(i + 1), ZET_RATE_SHAPER_PRIORITY_NORM, 0,
                                               30));
        }
    }

    // Encoder logs outlive the session, whose end releases the encoders.
    RateLog &rates() { return logs_.emplace_back(); }

    // Declared first and so destroyed last, after the network and the session's storage that
    // depend on it.
    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture log_;
    std::list<RateLog> logs_;
    ZetClientMediaSession session_{};
};

TEST_F(Bandwidth, ARunOnTheShaperGroupSetsEveryShare) {
    RateLog &audio = rates(), &video = rates(), &data = rates();
    Script(&audio, 8000, 40000, 40000);
    Script(&video, 50000, 2000000, 2000000);
    Script(&data, 20000, 1000000, 1000000);
    // From quality 3 on the measured delay decides the data share. Below that, data would get its
    // full 40 % without regard to the queue.
    data.quality = 4;
    add(ZET_MEDIA_TYPE_AUDIO, 10, "mic", &audio);
    add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &video);
    add(ZET_MEDIA_TYPE_APPLICATION, 30, "screen", &data);
    ZetClientMediaSessionSetMaxSendBandwidth(&session_, 1000000);
    for (uint32_t id : {10u, 20u, 30u})
        start(id);
    // 15 000 bytes at 400 000 bit/s wait 300 ms: F = 30 %.
    ZetRateShaperGroupSetTargetRate(&session_.rateShaperGroup, ZET_MEDIA_TYPE_APPLICATION, 400000);
    queueData(15, 1000);
    // The starts may already have written a record, and the clock stands still. Without the reset
    // the 500 ms limit would hold back the one checked below.
    ZetBandwidthReallocationResetStatisticsTime();
    log_.clear();
    // Called directly, so exactly one run lies between the queued packets and the checks, with no
    // timer involved.
    ZetBandwidthReallocationCalculate(&session_);

    // Audio 40 000 first; of the 960 000 left video yields 384 000 x 30 % = 115 200 to the data.
    ZetRateShaperGroup *group = &session_.rateShaperGroup;
    EXPECT_EQ(ZetRateShaperGroupGetTargetRate(group, ZET_MEDIA_TYPE_VIDEO), 844800u);
    EXPECT_EQ(ZetRateShaperGroupGetTargetRate(group, ZET_MEDIA_TYPE_APPLICATION), 115200u);
    EXPECT_EQ(audio.lastBitRate(), 40000u);
    EXPECT_EQ(video.lastBitRate(), 844800u);
    EXPECT_EQ(data.lastBitRate(), 115200u);
    EXPECT_EQ(session_.targetRate[ZET_MEDIA_TYPE_VIDEO], 844800u);
    // The data delay in milliseconds, kept for the next run, which halves it once the queue is
    // empty.
    EXPECT_EQ(session_.reallocationState.load(), 300u);
    // Twentieths: 2 000 and 5 760 are raised to the floor of 10 000.
    EXPECT_EQ(rtcpBandwidth(ZET_MEDIA_TYPE_AUDIO), 10000u);
    EXPECT_EQ(rtcpBandwidth(ZET_MEDIA_TYPE_VIDEO), 42240u);
    EXPECT_EQ(rtcpBandwidth(ZET_MEDIA_TYPE_APPLICATION), 10000u);
    // The figures are cut to whole kbit/s: 844 800 shows as 844. rtcpBw is logged before the floor
    // of 10 000 is applied, so audio shows 2 and data 5, and the total of 50 is 2 000 + 42 240 + 5
    // 760. The missing estimate shows as 0xFFFFFFFF / 1000 = 4294967.
    EXPECT_EQ(messages(ZET_LOG_LEVEL_INFO, "ZetClientBw"),
              std::vector<std::string>{
                  "\nAudio: tx-br     0, alloc    40, rtcpBw     2, enc-br     0 (tar    40, max    40), sources 1"
                  "\nVideo: tx-br     0, alloc   844, rtcpBw    42, enc-br     0 (tar   844, max  2000), sources 1, "
                  "delay    0, delayThresh 0, fps 0"
                  "\nData : tx-br     0, alloc   115, rtcpBw     5, enc-br     0 (tar   115, max  1000), sources 1, "
                  "delay    0"
                  "\nTotal: tx-br     0, alloc  1000, rtcpBw    50, enc-br     0, maxBw  1000, remoteBw 100000, "
                  "availBw 4294967"});
    for (const auto &e : log_.entries()) {
        if (e.category == "ZetClientBw") {
            EXPECT_EQ(e.function, "ZetBandwidthReallocationCalculate");
        }
    }

    // The queue gone, the delay decays to 150 ms: 24 %, so video yields 92 160.
    ZetRateShaperGroupFlush(group, ZET_MEDIA_TYPE_APPLICATION);
    ZetBandwidthReallocationCalculate(&session_);
    // 384 000 x 24 % = 92 160 go to the data, and 960 000 - 92 160 = 867 840 stay with video.
    EXPECT_EQ(ZetRateShaperGroupGetTargetRate(group, ZET_MEDIA_TYPE_VIDEO), 867840u);
    EXPECT_EQ(data.lastBitRate(), 92160u);
    // The decayed delay is stored in its turn, so another run with an empty queue would start from
    // 150.
    EXPECT_EQ(session_.reallocationState.load(), 150u);
}

TEST_F(Bandwidth, ARunAllocatesNothing) {
    RateLog &audio = rates(), &video = rates(), &data = rates();
    Script(&audio, 8000, 40000, 40000);
    Script(&video, 50000, 2000000, 2000000);
    Script(&data, 20000, 1000000, 1000000);
    add(ZET_MEDIA_TYPE_AUDIO, 10, "mic", &audio);
    add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &video);
    add(ZET_MEDIA_TYPE_APPLICATION, 30, "screen", &data);
    for (uint32_t id : {10u, 20u, 30u})
        start(id);
    ZetBandwidthReallocationCalculate(&session_); // trackers and RTCP timers are in place after one run
    const size_t before = allocator_.allocations();
    // Lets the second run write its statistics record as well, so the logging is included in the
    // check.
    ZetBandwidthReallocationResetStatisticsTime();
    ZetBandwidthReallocationCalculate(&session_);
    EXPECT_EQ(allocator_.allocations(), before);
}

TEST_F(Bandwidth, TimerRunsEvery100MsAndLogsOneRecordPer500Ms) {
    RateLog &video = rates();
    Script(&video, 50000, 2000000, 2000000);
    add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &video);
    start(20);
    // Starting the source has already set rates, so the timer's runs are counted from here.
    const size_t calls = video.bitRateCalls();
    ZetVector_ZetConnection remotes;
    ZetVector_ZetConnectionConstructDefault(&remotes, allocator_);
    ZetConnection remote;
    Describe(&remote, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_);
    ZetVector_ZetConnectionPushBack(&remotes, &remote);
    ZetConnectionDestruct(&remote);
    // The test does not start the timer itself; after this call it must be running.
    ZetClientMediaSessionSetRemoteConnections(&session_, &remotes, ZET_FALSE);
    ZetVector_ZetConnectionDestruct(&remotes);
    ZetBandwidthReallocationResetStatisticsTime();
    log_.clear();

    ZetTestClock &clock = network_.clock();
    // One millisecond short of the interval: no run may have happened yet.
    clock.advance(network_.timers(), 99 * kMs);
    EXPECT_EQ(video.bitRateCalls(), calls);
    // Moves on to 1000 ms after the start, so the tenth run falls exactly on the end of the step.
    clock.advance(network_.timers(), kSecond - 99 * kMs);
    // Runs at 100, 200, ... 1000 ms; records at 100 and 600 ms.
    EXPECT_EQ(video.bitRateCalls(), calls + 10);
    EXPECT_EQ(messages(ZET_LOG_LEVEL_INFO, "ZetClientBw").size(), 2u);

    EXPECT_TRUE(ZetTimerPending(&session_.reallocationTimer));
    // Stopping the session must also take the timer off, or it would go on firing for a stopped
    // session.
    ZetClientMediaSessionStop(&session_);
    EXPECT_FALSE(ZetTimerPending(&session_.reallocationTimer));
}

TEST_F(Bandwidth, TwoSixtyMegabitSourcesSplitOneHundredEvenly) {
    RateLog &a = rates(), &b = rates();
    // Each encoder could use 60 000 000, together more than the target of 100 000 000. Equal
    // maximums give equal ratios of 50 %, so neither source is favoured for being registered
    // first.
    Script(&a, 50000, 100000000, 60000000);
    Script(&b, 50000, 100000000, 60000000);
    add(ZET_MEDIA_TYPE_VIDEO, 1, "cam1", &a);
    add(ZET_MEDIA_TYPE_VIDEO, 2, "cam2", &b);
    start(1);
    start(2);
    // Sets the target of the type directly, without the split between the types.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 100000000);
    EXPECT_EQ(a.lastBitRate(), 50000000u);
    EXPECT_EQ(b.lastBitRate(), 50000000u);
}

TEST_F(Bandwidth, TargetZeroPausesWhatHasSentAudioGoesOn) {
    RateLog &audio = rates(), &sent = rates(), &idle = rates();
    // No script for these encoders: their ranges and estimates are all 0, hence the "out of 0
    // kbps" in the message below.
    add(ZET_MEDIA_TYPE_AUDIO, 10, "mic", &audio);
    ZetClientSender *camera = add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &sent);
    ZetClientSender *quiet = add(ZET_MEDIA_TYPE_VIDEO, 21, "cam2", &idle);
    // The lookup hands out a reference, which is given back at the end of the test.
    ZetClientSender *mic = ZetClientMediaSessionFindSender(&session_, 10);
    for (uint32_t id : {10u, 20u, 21u})
        start(id);
    markSent(camera);
    // The microphone has sent as well, so only its media type can be the reason that it goes on.
    markSent(mic);
    log_.clear();
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 0);
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_AUDIO, 0);
    EXPECT_TRUE(paused(camera));
    EXPECT_EQ(sent.suspended.load(), 1);
    EXPECT_FALSE(paused(quiet)); // has not sent since its start
    EXPECT_FALSE(paused(mic));
    EXPECT_EQ(audio.suspended.load(), 0);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Bit rate set to 0 (out of 0 kbps) on source 20 [cam]"), 1u);
    ZetClientSenderRemoveReference(mic);
}

// Two equal video sources (maximum and minimum m = 100 000): the ROUND lines of each split.
TEST_F(Bandwidth, RoundsShareBorrowAndReserve) {
    // Equal scripts give both sources the same ratio and the same minimum, so the result depends
    // only on the order in which the rounds visit them.
    RateLog &a = rates(), &b = rates();
    Script(&a, 100000, 100000000, 100000);
    Script(&b, 100000, 100000000, 100000);
    add(ZET_MEDIA_TYPE_VIDEO, 1, "cam1", &a);
    add(ZET_MEDIA_TYPE_VIDEO, 2, "cam2", &b);
    start(1);
    start(2);
    // t = 2m: m each.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 200000);
    EXPECT_EQ(a.lastBitRate(), 100000u);
    EXPECT_EQ(b.lastBitRate(), 100000u);

    // m <= t < 2m: t/2 each in round 2, then the first gives its share back and the second takes m.
    log_.clear();
    // One source in full is worth more than two below their minimum: 75 000 each would run neither
    // encoder.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 150000);
    const std::vector<std::string> rounds = messages(ZET_LOG_LEVEL_DEBUG, "ZetClientBitRateDebug");
    // Stops here if the count is wrong, before rounds[0] is read.
    ASSERT_EQ(rounds.size(), 8u);
    // Which of two equal senders comes first is not fixed, so the expected lines are built from
    // the order that the first line shows.
    const bool oneFirst = rounds[0].find("sender 1 [cam1]") != std::string::npos;
    const std::string first = oneFirst ? "1 [cam1]" : "2 [cam2]", second = oneFirst ? "2 [cam2]" : "1 [cam1]";
    // Round 2 gives 75 to each, 25 short of the minimum. In round 3 the first puts its 75 into the
    // reserve and ends with 0; the second adds 25 from it to reach 100, and 50 are left over.
    EXPECT_EQ(rounds, (std::vector<std::string>{
                          "ROUND-1 : sender " + first + " maxBr 100, actBr 0, targBr 100, util 100%",
                          "ROUND-1 : sender " + second + " maxBr 100, actBr 0, targBr 100, util 100%",
                          "ROUND-2(1) : source " + first + " ratio 50%, alloc 75, min 100, reserve 0, sumBorrowed 0",
                          "ROUND-2(1) : source " + second + " ratio 50%, alloc 75, min 100, reserve 0, sumBorrowed 0",
                          "ROUND-3(1) : source " + first + " alloc 75, reserve 0, borrowed 0",
                          "ROUND-3(3) : source " + first + " alloc 0, reserve 75",
                          "ROUND-3(1) : source " + second + " alloc 75, reserve 75, borrowed 0",
                          "ROUND-3(2) : source " + second + " alloc 100, reserve 50, sumBorrowed 0",
                      }));
    RateLog &lost = oneFirst ? a : b, &kept = oneFirst ? b : a;
    EXPECT_EQ(kept.lastBitRate(), 100000u);
    EXPECT_EQ(lost.lastBitRate(), 100000u); // its target is 0: the encoder keeps the last rate it was given
    // The session's own figure, unlike the encoder's last rate, shows that the source has lost its
    // share.
    EXPECT_EQ(ZetClientMediaSessionGetEncodeBitRateSource(&session_, oneFirst ? 1 : 2), 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Bit rate set to  100 kbps (out of  150) on source " + second), 1u);

    // Below the sum of minimums with more to share: a minimum is borrowed and repaid by the other.
    Script(&b, 10000, 100000000, 400000);
    log_.clear();
    // The ratios come from the maximum estimates, 100 000 to 400 000. Both minimums together, 110
    // 000, now fit into the target, so no source has to give up its share.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 250000);
    // Ratios 20 and 80 %: 50 000 is raised to 100 000 and the 50 000 come back from the 200 000.
    EXPECT_EQ(a.lastBitRate(), 100000u);
    EXPECT_EQ(b.lastBitRate(), 150000u);
}

TEST_F(Bandwidth, NinetyNineShortIsRaisedAndAPausedSourceResumesAtItsMinimum) {
    RateLog &log = rates();
    Script(&log, 100000, 1000000, 1000000);
    ZetClientSender *camera = add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &log);
    start(20);
    // Without a sent packet the source would not be paused at 50 000 below.
    markSent(camera);
    log_.clear();
    // 99 bit/s short of the minimum of 100 000: close enough to be raised to it instead of pausing
    // the source.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 99901);
    EXPECT_EQ(log.lastBitRate(), 100000u);
    EXPECT_FALSE(paused(camera));
    for (const auto &line : messages(ZET_LOG_LEVEL_DEBUG, "ZetClientBitRateDebug"))
        EXPECT_EQ(line.find("ROUND-3(3)"), std::string::npos) << line; // the reserve was not touched

    // Half the minimum is too little to encode with, so the source is paused.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 50000);
    EXPECT_TRUE(paused(camera));
    // 1 000 short is too much to be raised. The source stays paused, and its encoder must not be
    // suspended a second time.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 99000);
    EXPECT_TRUE(paused(camera));
    EXPECT_EQ(log.suspended.load(), 1);
    EXPECT_EQ(log.resumed.load(), 0);
    // Exactly the minimum is enough to resume, and the encoder is told so once.
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 100000);
    EXPECT_FALSE(paused(camera));
    EXPECT_EQ(log.resumed.load(), 1);
}

TEST_F(Bandwidth, TheSourcesMaximumWinsOverTheEstimate) {
    RateLog &log = rates();
    Script(&log, 50000, 100000000, 1000000);
    add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &log);
    start(20);
    // The encoder could use 1 000 000, but the limit set on the source is lower. It counts both in
    // the sum for the type and in the share the source gets out of 2 000 000.
    ZetClientMediaSessionSetMaxEncodeBitRateSource(&session_, 20, 300000);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Max encode bitrate set to 300 kbps on source 20 [cam]"), 1u);
    EXPECT_EQ(ZetClientMediaSessionSumMaxEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO), 300000u);
    ZetClientMediaSessionSetTargetEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO, 2000000);
    EXPECT_EQ(log.lastBitRate(), 300000u);
}

TEST_F(Bandwidth, TheSameMaximumTwiceRunsOneReallocation) {
    RateLog &log = rates();
    Script(&log, 50000, 100000000, 1000000);
    add(ZET_MEDIA_TYPE_VIDEO, 20, "cam", &log);
    start(20);
    // The start has caused calls of its own; only those after it are counted.
    const size_t calls = log.bitRateCalls();
    ZetClientMediaSessionSetMaxSendBandwidth(&session_, 700000);
    // An unchanged value must neither run a reallocation nor write the message again.
    ZetClientMediaSessionSetMaxSendBandwidth(&session_, 700000);
    EXPECT_EQ(log.bitRateCalls(), calls + 1);
    EXPECT_EQ(log.lastBitRate(), 700000u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "max TX bandwidth 700000 set"), 1u);
}

TEST_F(Bandwidth, StartAndStopCountSourcesAndDriveTheShaperAndConnection) {
    RateLog &a = rates(), &b = rates();
    Script(&a, 50000, 1000000, 1000000);
    Script(&b, 50000, 1000000, 1000000);
    add(ZET_MEDIA_TYPE_VIDEO, 1, "cam1", &a);
    add(ZET_MEDIA_TYPE_VIDEO, 2, "cam2", &b);
    ZetMediaConnection *video = ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO);
    const uint32_t size[2] = {640, 360}, fps = 15;
    ZetClientMediaSessionStartLocalSource(&session_, 1, size, &fps);
    // A second start must not raise the count, or the one stop below would leave the type active
    // for ever. It must not reset the encoder's stream again either, hence one reset for two
    // starts.
    ZetClientMediaSessionStartLocalSource(&session_, 1, size, &fps); // started already: counted once
    start(2);
    EXPECT_EQ(session_.activeSenders[ZET_MEDIA_TYPE_VIDEO], 2u);
    // A switch and not a count: it is 1 with two sources running and goes to 0 only when the last
    // one stops.
    EXPECT_EQ(video->enabled.load(), 1u);
    EXPECT_EQ(a.resets.load(), 1);
    // Only started sources add their maximum: 2 000 000 with both running, 0 after the stops.
    EXPECT_EQ(ZetClientMediaSessionSumMaxEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO), 2000000u);
    ZetClientMediaSessionStopLocalSource(&session_, 1);
    EXPECT_EQ(video->enabled.load(), 1u);
    ZetClientMediaSessionStopLocalSource(&session_, 2);
    EXPECT_EQ(session_.activeSenders[ZET_MEDIA_TYPE_VIDEO], 0u);
    EXPECT_EQ(video->enabled.load(), 0u);
    EXPECT_EQ(ZetClientMediaSessionSumMaxEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO), 0u);
    // A stopped shaper takes no packet.
    EXPECT_FALSE(ZetRateShaperGroupFeed(&session_.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, nullptr, 100, 0, 1,
                                        ZET_RATE_SHAPER_PRIORITY_NORM, 0, 1));
}

TEST_F(Bandwidth, FiguresAndHints) {
    // Without an estimate both directions report kNone, not 0, which would mean that nothing can
    // be sent.
    EXPECT_EQ(ZetClientMediaSessionGetAvailableSendBandwidth(&session_), kNone);
    EXPECT_EQ(ZetClientMediaSessionGetAvailableReceiveBandwidth(&session_), kNone);
    ZetClientMediaSessionSetMaxSendBandwidth(&session_, 1000000);
    char text[96];
    // With no estimate in the way the hint is a tenth above the present maximum: 1 000 000 becomes
    // 1100 kbit/s.
    ZetClientMediaSessionGetBandwidthHint(&session_, text, sizeof text);
    EXPECT_STREQ(text, " Good uplink channel: Increase your Tx Bandwidth to 1100.");
    {
        // The estimate is written straight into the session's state under its lock, as if it had
        // been worked out from received reports.
        ZetMutexGuard guard(&session_.aba.lock);
        session_.aba.sendEnabled = ZET_TRUE;
        session_.aba.localRate = 640000;
    }
    EXPECT_EQ(ZetClientMediaSessionGetAvailableSendBandwidth(&session_), 640000u);
    // The call must refuse here, and the maximum read further down is still 1 000 000 and not 1.
    EXPECT_FALSE(ZetClientMediaSessionSetSendBandwidthIfUnset(&session_, 1));
    ZetClientMediaSessionGetBandwidthHint(&session_, text, sizeof text);
    EXPECT_STREQ(text, " Your available bandwidth is 640.");
    ZetClientMediaSessionSetRemoteReceiveLimit(&session_, 500000);
    // The limit of the remote side is kept beside the own maximum and does not replace it; a run
    // takes the smallest of them.
    EXPECT_EQ(ZetClientMediaSessionGetRemoteReceiveLimit(&session_), 500000u);
    EXPECT_EQ(ZetClientMediaSessionGetMaxSendBandwidth(&session_), 1000000u);
    log_.clear();
    // A maximum of 0 leaves nothing to divide. The message names all three limits, so the log
    // shows which one was the cause.
    ZetClientMediaSessionSetMaxSendBandwidth(&session_, 0);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "No bandwidth is available for reallocation: max 0, remote 500000, "
                                             "avail 640000"),
              1u);
}

// The first packet after a start raises a valid estimate to what the sending encoders need at least.
TEST_F(Bandwidth, FirstPacketRaisesTheEstimateToTheSendingMinimums) {
    // The last figure is the minimum estimate, the one that counts here: 100 000 for the first
    // source and 150 000 for the second.
    RateLog &a = rates(), &b = rates();
    Script(&a, 50000, 1000000, 1000000, 100000);
    Script(&b, 50000, 1000000, 1000000, 150000);
    ZetClientSender *first = add(ZET_MEDIA_TYPE_VIDEO, 1, "cam1", &a);
    ZetClientSender *second = add(ZET_MEDIA_TYPE_VIDEO, 2, "cam2", &b);
    start(1);
    start(2);
    // Sends one packet of 100 bytes through the sender. The last argument marks a reset, after
    // which the packet counts as the first one again.
    auto send = [&](ZetClientSender *sender, ZetBool reset) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.ssrc = sender->source.id;
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, nullptr, 100, allocator_);
        ZetClientSenderSend(sender, &header, nullptr, &payload, nullptr, 0, ZET_FALSE, ZET_FALSE, ZET_FALSE, 0, 0,
                            header.sequenceNumber, reset);
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&header);
    };
    // Writes the estimate under its lock, as a report from the network would change it.
    auto estimate = [&](uint32_t value) {
        ZetMutexGuard guard(&session_.aba.lock);
        session_.aba.localRate = value;
    };
    estimate(50000);
    markSent(first);
    // 250 000 is above the estimate of 50 000, so the estimate is raised to it. A source that had
    // not sent would have been left out of the sum.
    send(second, ZET_FALSE); // 150 000 of its own and 100 000 of the first
    EXPECT_EQ(ZetClientMediaSessionGetAvailableSendBandwidth(&session_), 250000u);
    EXPECT_EQ(ZetClientMediaSessionSumMinEncodeBitRate(&session_, ZET_MEDIA_TYPE_VIDEO), 250000u);
    // After a reset the first, which has sent, is not counted twice.
    estimate(60000);
    // Counting the first twice would give 350 000. The second has sent by now and adds its 150
    // 000.
    send(first, ZET_TRUE);
    EXPECT_EQ(ZetClientMediaSessionGetAvailableSendBandwidth(&session_), 250000u);
    // A larger estimate is kept.
    estimate(900000);
    send(second, ZET_TRUE);
    EXPECT_EQ(ZetClientMediaSessionGetAvailableSendBandwidth(&session_), 900000u);
}

TEST_F(Bandwidth, AnEncoderWithoutThePauseSlotMeetsCongestion) {
    RateLog &log = rates();
    // False leaves the SetPaused slot empty, which an encoder is allowed to do.
    add(ZET_MEDIA_TYPE_APPLICATION, 30, "screen", &log, false);
    // Two frames waiting in the data shaper cross its frame threshold of 2.
    queueData(2, 1000);
    // Reaching this line shows that the congestion was handled without a call through the empty
    // slot, and no pause was recorded.
    EXPECT_TRUE(log.paused.empty());
}

// ---- Threads: the timer thread runs the reallocation while sources start, stop and change codec.

class BandwidthThreads : public Bandwidth {};

// There is little to compare in the end; the test mainly gives crashes, deadlocks and data races
// between the two threads a chance to show.
TEST_F(BandwidthThreads, RunsMeetStartsStopsAndCodecChanges) {
    RateLog *logs[3] = {&rates(), &rates(), &rates()};
    for (uint32_t i = 0; i < 3; ++i) {
        Script(logs[i], 50000, 1000000, 1000000);
        // Sources 20 and 22 are video and 21 is audio, so both the sharing within a type and the
        // split between types are in play.
        add(i == 1 ? ZET_MEDIA_TYPE_AUDIO : ZET_MEDIA_TYPE_VIDEO, 20 + i, "source", logs[i]);
    }
    RateLog &selected = rates();
    Script(&selected, 50000, 1000000, 1000000);
    // Codec changes below build their encoders from this plug-in. They all write to one log, which
    // has to outlive them.
    ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "H264-SVC", RateEncoderType(),
                                                      ZetFakeCodecUserValue(&selected)));
    // Started by hand, because this test sets no remote connections.
    ZetTimerStart(&session_.reallocationTimer, ZET_CLIENT_REALLOCATION_INTERVAL);
    std::atomic<bool> done{false};
    // Moves the test clock by one interval at a time without waiting, so runs follow each other as
    // fast as the thread can make them.
    std::thread timers([&] {
        while (!done.load())
            network_.clock().advance(network_.timers(), 100 * kMs);
    });
    ZetMedia format;
    ZetMediaConstruct(&format, 97, "H264-SVC", allocator_);
    for (int round = 0; round < 200; ++round) {
        const uint32_t id = 20 + round % 3;
        start(id);
        // Rounds 0, 7, 14 and so on alternate between even and odd, so the payload type switches
        // between 96 and 97 each time, and the rounds go through all three sources.
        if (round % 7 == 0) {
            format.payloadType = 96 + round % 2;
            ZetClientMediaSessionSelectCodec(&session_, id, &format);
        }
        // A new value in each round, because a repeated one would not run a reallocation on this
        // thread.
        ZetClientMediaSessionSetMaxSendBandwidth(&session_, 500000 + round);
        ZetClientMediaSessionStopLocalSource(&session_, id);
    }
    // The timer thread is joined before the counts are read, since they are read without a lock.
    done.store(true);
    timers.join();
    ZetMediaDestruct(&format);
    // Each of the 200 starts had its stop, so a count left above 0 would mean that an update was
    // lost or made twice.
    for (uint32_t type = 0; type < ZET_CLIENT_MEDIA_TYPES; ++type)
        EXPECT_EQ(session_.activeSenders[type], 0u);
}

} // namespace
