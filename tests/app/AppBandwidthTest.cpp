// The bandwidth rules against values worked by hand: initial limits, the
// page's receive limit, the room-system presets and encoder threads.
#include <gtest/gtest.h>

#include "app/AppBandwidth.h"
#include "app/AppLogCategory.h"
#include "support/ZetLogCapture.h"

namespace {

// With preferences 3, send is cut to 208000 and receive to 280000, and smaller values pass: 100000
// and 150000 stay as they are. With the other preferences tried here there is no such cut, and the
// participant columns are 0.
TEST(Bandwidth, InitialLimits) {
    struct Case {
        uint32_t preferences;
        int64_t send, receive;
        // A result of -1 means no limit, and appears when both inputs are -1 or 100000000. If just
        // one side is set, the other becomes 100000000: a send of -1 beside a receive of 2000000
        // gives 100000000 and 2000000.
        int64_t sendLimit, receiveLimit;
        // The renderer's value follows the receive limit, with 100000000 standing in for -1. The
        // session's send is filled up to and including 208000 and is 0 from 208001 on.
        uint32_t renderer, sessionSend, participantSend, participantReceive;
    } cases[] = {
        {3, 512000, 512000, 208000, 280000, 280000, 208000, 208000, 280000},
        {3, 100000, 150000, 100000, 150000, 150000, 100000, 208000, 280000},
        {3, -1, -1, 208000, 280000, 280000, 208000, 208000, 280000},
        {0, 100000000, 100000000, -1, -1, 100000000, 0, 0, 0},
        {0, -1, -1, -1, -1, 100000000, 0, 0, 0},
        {1, -1, 2000000, 100000000, 2000000, 2000000, 0, 0, 0},
        {0, 200000, -1, 200000, 100000000, 100000000, 200000, 0, 0},
        {0, 208000, 500000, 208000, 500000, 500000, 208000, 0, 0},
        {0, 208001, 500000, 208001, 500000, 500000, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.preferences << " " << c.send << " " << c.receive);
        const AppBandwidthPlan plan = AppBandwidthPlanInitial(c.preferences, c.send, c.receive);
        EXPECT_EQ(plan.sendLimit, c.sendLimit);
        EXPECT_EQ(plan.receiveLimit, c.receiveLimit);
        EXPECT_EQ(plan.rendererReceive, c.renderer);
        EXPECT_EQ(plan.sessionSendIfUnset, c.sessionSend);
        EXPECT_EQ(plan.participantMaxSend, c.participantSend);
        EXPECT_EQ(plan.participantMaxReceive, c.participantReceive);
    }
}

TEST(Bandwidth, InitialLimitsAreLogged) {
    // The capture has to exist before the plans are made, since their log lines are the only thing
    // checked; the returned plans are ignored.
    ZetLogCapture log;
    ASSERT_TRUE(AppLogRegisterCategory());
    AppBandwidthPlanInitial(3, 512000, 512000);
    // Unset limits are logged as 100000000, not as -1.
    AppBandwidthPlanInitial(0, -1, -1);
    AppBandwidthPlanInitial(0, 300000, 400000);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "Limited bandwidth mode set at client configuration. Setting initial receive bitrate to "
                        "280000, initial send bitrate to 208000, maximum send bitrate to 208000, max recv bitrate to "
                        "280000"),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "Portal user group configuration has default send (100000000) and recv (100000000) "
                        "bandwidth setting."),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "Portal user group configuration has non-default send (300000) and recv (400000) bandwidth "
                        "setting."),
              1u);
}

TEST(Bandwidth, UnlimitedReceiveByPortalVersion) {
    const struct {
        const char *version;
        ZetBool unlimited;
    } cases[] = {{nullptr, ZET_TRUE}, {"", ZET_TRUE}, {"2.1.3", ZET_TRUE}, {"12.1.0 (2.1.)", ZET_TRUE},
                 {"2.2.0", ZET_FALSE}, {"3.0", ZET_FALSE}, {"2.1", ZET_FALSE}};
    for (const auto &c : cases)
        EXPECT_EQ(AppBandwidthReceiveUnlimited(c.version), c.unlimited) << (c.version ? c.version : "null");
}

// The page's figure is multiplied by 1000 and then capped by maxReceive, by 280000 under
// preferences 3, and by 100000000 in any case. So 5000 becomes 5000000 and is cut to 1000000, and
// 200000 with no maximum is cut to 100000000. A figure of -1 sets no limit of its own.
TEST(Bandwidth, ReceiveLimitFromThePage) {
    struct Case {
        int32_t kbps;
        int64_t maxReceive;
        uint32_t preferences;
        uint32_t limit;
        // The stored form of the limit, where 100000000 turns back into -1 and other values are
        // unchanged.
        int64_t kept;
        int32_t keptKbps;
    } cases[] = {
        {5000, 1000000, 0, 1000000, 1000000, 1000},
        {500, 1000000, 0, 500000, 500000, 500},
        {-1, 1000000, 0, 1000000, 1000000, 1000},
        {-1, -1, 0, 100000000, -1, -1},
        {200000, -1, 0, 100000000, -1, -1},
        {500, -1, 3, 280000, 280000, 280},
        {279, -1, 3, 279000, 279000, 279},
        {280, -1, 3, 280000, 280000, 280},
        {-1, 2000000, 3, 280000, 280000, 280},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kbps << " " << c.maxReceive << " " << c.preferences);
        const uint32_t limit = AppBandwidthReceiveLimit(c.kbps, c.maxReceive, c.preferences);
        EXPECT_EQ(limit, c.limit);
        EXPECT_EQ(AppBandwidthKeptLimit(limit), c.kept);
        // Goes through the stored form, so an unlimited -1 must come out as -1 and not be divided
        // by 1000.
        EXPECT_EQ(AppBandwidthLimitKbps(AppBandwidthKeptLimit(limit)), c.keptKbps);
    }
}

// Presets match exact values: 384 has one while 383, 0 and 8 give 0. The video rate is the preset
// less 73728, or less 46080 for the two smallest, 524288 and 393216; a preset of 0 stays 0.
TEST(Bandwidth, RoomSystemPresetsAndEncoderThreads) {
    const struct {
        uint32_t value, preset, video;
    } presets[] = {
        {1, 1048576, 974848}, {2, 2097152, 2023424}, {3, 3145728, 3072000}, {4, 4120576, 4046848},
        {5, 524288, 478208},  {6, 6291456, 6217728}, {7, 786432, 712704},   {384, 393216, 347136},
        {0, 0, 0},            {8, 0, 0},             {383, 0, 0},
    };
    for (const auto &p : presets) {
        EXPECT_EQ(AppBandwidthRoomPreset(p.value), p.preset) << p.value;
        EXPECT_EQ(AppBandwidthRoomVideoBitRate(p.preset), p.video) << p.value;
    }
    // A missing limit and one that is too large both end at 100000000, and a value below that
    // passes unchanged.
    EXPECT_EQ(AppBandwidthRoomReceive(-1), 100000000u);
    EXPECT_EQ(AppBandwidthRoomReceive(200000000), 100000000u);
    EXPECT_EQ(AppBandwidthRoomReceive(4000000), 4000000u);

    // Five threads need more than four processors, or exactly four with highEnd set. The flag does
    // not help a machine with two, which gets 2 threads like the rest.
    const struct {
        uint32_t processors;
        ZetBool highEnd;
        uint32_t threads;
    } threads[] = {{8, ZET_FALSE, 5}, {5, ZET_FALSE, 5}, {4, ZET_TRUE, 5}, {4, ZET_FALSE, 2},
                   {2, ZET_TRUE, 2},  {1, ZET_FALSE, 2}};
    for (const auto &t : threads)
        EXPECT_EQ(AppEncoderThreadCount(t.processors, t.highEnd), t.threads) << t.processors << " " << t.highEnd;
}

} // namespace
