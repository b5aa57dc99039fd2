// The logic's side of alarms and limits: what reaches the page through the
// out-event callback, and the answers of the receive-limit request.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "app/AppAudioControl.h"
#include "app/AppLogCategory.h"
#include "app/AppLogicStatistics.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppCapturer.h"
#include "h264/ZetH264EncCfg.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestAllocator.h"

namespace {

// One recorded out-event. The parameter bytes are copied inside the callback, so tests can compare
// them after the sending call has returned; a null parameter is stored as an empty vector and
// looks the same as a zero-size one.
struct SentOutEvent {
    uint32_t event;
    std::vector<uint8_t> parameter;
};

// Runs an AppLogic with only its statistics constructed and a recorder in place of the page. Tests
// call the logic's functions directly and then read sent_ and log_.
class LogicStatistics : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AppLogRegisterCategory());
        logic_ = std::make_unique<AppLogic>();
        // The lambda captures nothing, so the recording vector has to arrive through
        // outEventUserData, which is set just below to a vector of exactly this type.
        logic_->outEventCallback = [](uint32_t event, const void *parameter, uint32_t size, void *userData) {
            const auto *bytes = static_cast<const uint8_t *>(parameter);
            static_cast<std::vector<SentOutEvent> *>(userData)->push_back(
                {event, bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
        };
        logic_->outEventUserData = &sent_;
        logic_->participantLimit = 3;
        // The logic is handed over as the context of its own alarm sender, which is how alarms
        // raised in the statistics find their way back to outEventCallback.
        ASSERT_NE(AppStatisticsConstruct(&logic_->statistics, AppLogicSendAlarmEvent, logic_.get()), nullptr);
        logic_->statistics.probe = &probe_;
    }
    // The statistics hold pointers to the logic and to probe_, so they are taken down here, before
    // the fixture's members are destroyed.
    void TearDown() override {
        AppStatisticsDestruct(&logic_->statistics);
        AudioEchoCouplingDataDestruct(logic_.get());
    }
    // Lays the words out in the host's byte order, so the result can be compared byte for byte
    // with a parameter sent as an array of uint32_t.
    static std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
        std::vector<uint8_t> bytes(words.size() * 4);
        memcpy(bytes.data(), std::data(words), bytes.size());
        return bytes;
    }
    ZetLogCapture log_;
    // A probe that answers "no" or -1 to everything, keeping the results independent of the
    // machine running the test. It is declared before logic_ and so outlives it, as
    // statistics.probe points here.
    AppPowerProbe probe_{[](AppProcessorPowerInformation *, void *) { return ZET_FALSE; },
                         [](void *) { return int32_t(-1); }, [](void *) {}, nullptr};
    std::unique_ptr<AppLogic> logic_;
    std::vector<SentOutEvent> sent_;
};

// The return value tells whether the alarm's state changed. The second raise changes nothing and
// sends nothing, so two changes with two events each, the public one before the private one, give
// the four expected.
TEST_F(LogicStatistics, AlarmsReachThePageOncePerChange) {
    EXPECT_TRUE(RaiseAlarm(logic_.get(), APP_ALARM_USING_PROXY, 1));
    EXPECT_FALSE(RaiseAlarm(logic_.get(), APP_ALARM_USING_PROXY, 1));
    EXPECT_TRUE(ClearAlarm(logic_.get(), APP_ALARM_USING_PROXY));
    ASSERT_EQ(sent_.size(), 4u);
    const uint32_t expected[] = {NORVU_CLIENT_OUT_EVENT_ALARM_RAISED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_RAISED,
                                 NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent_[i].event, expected[i]);
        EXPECT_TRUE(sent_[i].parameter.empty()) << "alarm events carry no parameter";
    }
}

TEST_F(LogicStatistics, EachCycleCountsTheMicrophonesEchoCoupling) {
    // Shared with the source's callbacks through the context pointer: the loop below rewrites it
    // before a cycle, and the cycle reads it back.
    struct Script {
        bool microphone;
        int32_t estimate;
    } script{};
    AppStatisticsSource source{};
    source.cpuUsage = [](void *) { return 0u; };
    // The estimate is written even without a microphone, so in the last row only the false return
    // keeps the zeros, which are above -5, from being counted.
    source.echoCoupling = [](int32_t *estimate, void *context) {
        const auto *s = static_cast<const Script *>(context);
        *estimate = s->estimate;
        return s->microphone ? ZET_TRUE : ZET_FALSE;
    };
    source.context = &script;
    // The start builds the echo tracking; the cycles below run on this thread.
    ASSERT_TRUE(AppLogicStartStatistics(logic_.get(), &source));
    // Once the statistics are stopped, script can be changed between cycles without a lock.
    AppLogicStopStatistics(logic_.get());
    struct Row {
        const char *what;
        bool microphone;
        std::vector<int32_t> estimates;
        bool detected;
    };
    // Detection needs three estimates in a row at -5 or above. In the second row the count runs 1,
    // 2, 0, 1, 2 and falls short; in the third it runs 1, 0, 1, 2, 3 and detects.
    const Row rows[] = {
        {"three at -5 or above", true, {-5, 0, 12}, true},
        {"one below -5 starts the count again", true, {-5, 0, -6, -5, -5}, false},
        {"two more after that", true, {0, -6, -5, -5, -5}, true},
        {"no microphone, no estimate", false, {0, 0, 0, 0}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        {
            // A selected pair with echo cancellation on, nothing counted yet.
            ZetMutexGuard guard(&logic_->echoCoupling.lock);
            logic_->echoCoupling.valid = 1;
            // The first row leaves detected set, so without this reset the second row could not
            // show that its own estimates detect nothing.
            logic_->echoCoupling.detected = 0;
            logic_->echoCoupling.counter = 0;
        }
        script.microphone = row.microphone;
        for (int32_t estimate : row.estimates) {
            script.estimate = estimate;
            AppStatisticsCycle(&logic_->statistics);
        }
        EXPECT_EQ(AudioEchoCouplingDataDetected(logic_.get()) != ZET_FALSE, row.detected);
    }
}

TEST_F(LogicStatistics, RendererLimitsAreReportedWithBothCounts) {
    OnRendererLimits(logic_.get(), 1, 2, 10); // CPU: m = min(4, 10), 3 < 4 raises alarm 5
    OnRendererLimits(logic_.get(), 2, 9, 10); // bandwidth: 10 >= 4, shown min(9, 4)
    OnRendererLimits(logic_.get(), 0, 1, 10); // nothing
    // The first call sends four events: the alarm pair, the shown count and the limit. The second
    // adds only a shown count and a limit, and the third adds none.
    ASSERT_EQ(sent_.size(), 6u);
    EXPECT_EQ(sent_[0].event, NORVU_CLIENT_OUT_EVENT_ALARM_RAISED);
    EXPECT_EQ(sent_[1].event, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_RAISED);
    EXPECT_EQ(sent_[2].event, NORVU_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANTS_SHOWN);
    EXPECT_EQ(sent_[2].parameter, Words({2}));
    EXPECT_EQ(sent_[3].event, NORVU_CLIENT_OUT_EVENT_PARTICIPANT_LIMIT);
    EXPECT_EQ(sent_[3].parameter, Words({0, 2}));
    EXPECT_EQ(sent_[4].event, NORVU_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANTS_SHOWN);
    EXPECT_EQ(sent_[4].parameter, Words({4}));
    EXPECT_EQ(sent_[5].event, NORVU_CLIENT_OUT_EVENT_PARTICIPANT_LIMIT);
    EXPECT_EQ(sent_[5].parameter, Words({9, 2}));
}

TEST_F(LogicStatistics, ReceiveLimitRequestWithoutTheApplicationObjects) {
    const int32_t kbps = 5000;
    // The size must be exactly four bytes: 3 and 8 both give 2. The right size gets past that
    // check and gives 1, as there are no application objects to take the limit.
    EXPECT_EQ(OnGuiSetRecvMaxKbps(logic_.get(), &kbps, 3), 2);
    EXPECT_EQ(OnGuiSetRecvMaxKbps(logic_.get(), &kbps, 8), 2);
    EXPECT_EQ(OnGuiSetRecvMaxKbps(logic_.get(), &kbps, 4), 1);
    // The refused requests left no limit behind, which reads as -1. The stored limit is a thousand
    // times finer than the answer: 1000000 reads back as 1000.
    EXPECT_EQ(GetReceiveLimitKbps(logic_.get()), -1);
    logic_->statistics.receiveLimit = 1000000;
    EXPECT_EQ(GetReceiveLimitKbps(logic_.get()), 1000);
}

TEST_F(LogicStatistics, FeccWritersWithoutASettingsStoreWarn) {
    OnGuiSetFeccEndpoint(logic_.get(), 1);
    OnGuiSetFeccController(logic_.get(), 0);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "OnGuiSetFeccEndpoint:AppConfigurationSetFeccEndpoint() returned error!"),
              1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING,
                         "OnGuiSetFeccController:AppConfigurationSetFeccController() returned error!"),
              1u);
}

} // namespace

// The capturer's encoder call-back on an H.264-SVC encoder as the session makes
// it: a room system's camera encoder gets its threads from the processors and
// opens the room send controls; every encoder gets the secondary mode.
TEST_F(LogicStatistics, EncoderCallbackConfiguresTheEncoder) {
    // The room camera rows tell the processor count from the high-end flag: 8 cores or 4 high-end
    // cores give 5 threads, 4 plain cores give 2. The share and desktop rows expect the thread
    // count to stay untouched.
    const struct {
        const char *name;
        uint8_t room;
        ZetBool share;
        uint32_t processors;
        uint8_t highEnd;
        uint32_t threads; // 0: left as the encoder had them
    } cases[] = {
        {"room camera, 8 cores", 1, ZET_FALSE, 8, 0, 5}, {"room camera, 4 high-end cores", 1, ZET_FALSE, 4, 1, 5},
        {"room camera, 4 cores", 1, ZET_FALSE, 4, 0, 2}, {"room share", 1, ZET_TRUE, 8, 0, 0},
        {"desktop camera", 0, ZET_FALSE, 8, 0, 0},
    };
    ZetTestAllocator allocator;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logic_->roomSystem = c.room;
        // Cleared for each case because the room camera rows set it, while the share and desktop
        // rows expect it to be false.
        logic_->statistics.cameraEncoderSeen = false;
        ZetRecordingSender sender;
        ZetSource source;
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 7, allocator);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, "H264-SVC", allocator);
        format.clockRate = 90000;
        ZetEncoderPlugIn *encoder =
            ZetH264SvcEncoderPlugInGetType()->Construct(&source, &format, sender.host(), 0, allocator);
        // Format and source are released before the assertion, which returns from the test on
        // failure and would otherwise skip their destruction.
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        ASSERT_NE(encoder, nullptr);
        auto *svc = reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder);
        // The baseline for rows with threads 0, so it has to be read before the callback changes
        // the encoder.
        ZetH264EncCfg before;
        ZetH264EncCfgConstructDefault(&before);
        ZetH264EncoderGetEncCfg(&svc->encoder, &before);

        ZetResourceMonitor monitor{};
        monitor.processors = c.processors;
        monitor.i7 = c.highEnd;
        auto capturer = std::make_unique<ZetAppCapturer>();
        capturer->monitor = &monitor;
        // Drops whatever construction logged, so the counts below belong to this case's callback
        // alone.
        log_.clear();
        EncoderCallback(capturer.get(), encoder, c.share, logic_.get());

        ZetH264EncCfg after;
        ZetH264EncCfgConstructDefault(&after);
        ZetH264EncoderGetEncCfg(&svc->encoder, &after);
        EXPECT_EQ(after.maxThreads, c.threads != 0 ? c.threads : before.maxThreads);
        EXPECT_EQ(after.secondaryMode, 1u);
        // The text has to match the logged message letter for letter, spelling included.
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Set encodeer succeeded"), 1u);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "isWindowShare " + std::to_string(int(c.share))), c.room ? 1u : 0u);
        EXPECT_EQ(logic_->statistics.cameraEncoderSeen.load(), c.room && !c.share);
        ZetH264EncCfgDestruct(&after);
        ZetH264EncCfgDestruct(&before);
        // Released while sender is still alive, since the encoder was constructed on that sender's
        // host.
        ZetCodecRelease(encoder);
    }
    // Anything but an H.264 encoder is left alone.
    log_.clear();
    // With both capturer and encoder null, the call has to return before using either, and without
    // logging anything.
    EncoderCallback(nullptr, nullptr, ZET_FALSE, logic_.get());
    EXPECT_TRUE(log_.entries().empty());
}
