// Rate-shaper logging (filters, labels, levels) and the delay histograms.
#include <string>

#include "RateShaper/ZetRateShaperInternal.h"
#include "support/ZetLogCapture.h"
#include "ZetRateShaperSupport.h"

namespace {

// Checks which rate-shaper log texts pass the filter, how labels are built and how delays are
// sorted into histograms. The tests set a filter, log directly or by feeding packets, and compare
// what ZetLogCapture collected. Filter and delay statistics are set through calls that take no
// shaper, so they are shared by all shapers and outlive a test. TearDown therefore puts them back
// before the base fixture cleans up. Delay tests must enable the statistics first and reset them
// to start from empty buckets.
class RateShaperLog : public RateShaperFixture {
  protected:
    void TearDown() override {
        // The interval is given as 500 because passing 0 would leave the current one in place.
        ZetRateShaperSetLogFilter("", 5, -1, ZET_RATE_SHAPER_PRIORITY_ALL, 500);
        ZetRateShaperEnableDelayStats(ZET_FALSE);
        ZetRateShaperResetDelayStats();
        RateShaperFixture::TearDown();
    }
};

// The kind picks the tag, with Data padded to the width of Video and kind 4 shown as unsupported.
// An empty name gives the tag alone and doesn't count as a label.
TEST_F(RateShaperLog, LabelsNameTheKind) {
    struct Case {
        const char *name;
        uint32_t kind;
        const char *label;
        bool named;
    } cases[] = {
        {"Video", 0, "[Video] Video : ", true},
        {"Data", 2, "[Data ] Data : ", true},
        {"Other", 4, "[Unsupported] Other : ", true},
        {"", 2, "[Data ]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        build(VideoConfig());
        // The flag starts cleared, so a true value read below can only come from the SetLabel
        // call.
        shaper_.hasLabel = ZET_FALSE;
        ZetRateShaperSetLabel(&shaper_, c.name, c.kind);
        EXPECT_STREQ(ZetRateShaperGetLabel(&shaper_), c.label);
        EXPECT_EQ(ZetRateShaperHasLabel(&shaper_) != ZET_FALSE, c.named);
    }
}

TEST_F(RateShaperLog, FiltersSelectShapersAndPackets) {
    ZetRateShaper data;
    const ZetRateShaperConfig config = DataConfig();
    ASSERT_NE(ZetRateShaperConstruct(&data, &config, timers_, &events_, ShaperEvents::Send, ShaperEvents::Drop,
                                     allocator_),
              nullptr);
    ZetRateShaperSetLabel(&data, "Data", 2);
    // Never given a label, so it shows how the name filter treats a shaper without one.
    ZetRateShaper unnamed;
    ASSERT_NE(ZetRateShaperConstruct(&unnamed, &config, timers_, &events_, ShaperEvents::Send, ShaperEvents::Drop,
                                     allocator_),
              nullptr);
    const ZetLogCategory category = ZetRateShaperCategoryId(ZET_RS_LOG_MAIN);
    ZetLogCapture capture("all@ZetRateShaper");

    // The name filter matches part of the label: it passes the Video shaper and hides the Data
    // one. The unnamed shaper gets through as well.
    ZetRateShaperSetLogFilter("Vid", 5, -1, ZET_RATE_SHAPER_PRIORITY_ALL, 0);
    ZetRateShaperLog_(&shaper_, ZET_LOG_LEVEL_DEBUG, category, "%s one", shaper_.label);
    ZetRateShaperLog_(&data, ZET_LOG_LEVEL_DEBUG, category, "%s two", data.label);
    ZetRateShaperLog_(&unnamed, ZET_LOG_LEVEL_DEBUG, category, "%s three", unnamed.label);
    // Here the name matches any label and the kind decides, so only the Data shaper, labelled with
    // kind 2, comes out.
    ZetRateShaperSetLogFilter("*", 2, -1, ZET_RATE_SHAPER_PRIORITY_ALL, 0);
    ZetRateShaperLog_(&shaper_, ZET_LOG_LEVEL_DEBUG, category, "%s four", shaper_.label);
    ZetRateShaperLog_(&data, ZET_LOG_LEVEL_DEBUG, category, "%s five", data.label);
    ZetRateShaperSetLogFilter("", 5, -1, ZET_RATE_SHAPER_PRIORITY_ALL, 0);
    // Only levels 1 to 4 come out.
    for (ZetLogLevel level : {ZET_LOG_LEVEL_FATAL, ZET_LOG_LEVEL_ERROR, ZET_LOG_LEVEL_INFO, ZET_LOG_LEVEL_SENT,
                              ZET_LOG_LEVEL_RECEIVED, ZET_LOG_LEVEL_ENTER})
        ZetRateShaperLog_(&shaper_, level, category, "%s level %u", shaper_.label, level);
    // A label ends in a space and the format adds another, hence the two spaces before each text.
    // Of the six levels tried, only error (1) and info (3) appear.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "DEBUG|ZetRateShaper|[Video] Video :  one",
                                   "DEBUG|ZetRateShaper| three", // no label before one is set
                                   "DEBUG|ZetRateShaper|[Data ] Data :  five",
                                   "ERROR|ZetRateShaper|[Video] Video :  level 1",
                                   "INFO|ZetRateShaper|[Video] Video :  level 3",
                               }));
    ZetRateShaperDestruct(&data);
    ZetRateShaperDestruct(&unnamed);
}

TEST_F(RateShaperLog, SourceFilterHidesPacketTextsOnly) {
    ZetRateShaperSetRate(&shaper_, 1000000);
    ZetRateShaperSetLogFilter("", 5, 7, ZET_RATE_SHAPER_PRIORITY_ALL, 0);
    ZetLogCapture capture("debug@ZetRateShaperFeed debug@ZetRateShaperSend debug@ZetRateShaperTimer");
    // The last argument is the source. This packet has source 5, so its feed and send texts must
    // be missing, while the one from source 7 below is logged.
    ASSERT_TRUE(feed(1, 1000, ZET_RATE_SHAPER_PRIORITY_NORM, 2, 0, 1, 5));
    timers_.advance(0);
    ASSERT_TRUE(feed(2, 1000, ZET_RATE_SHAPER_PRIORITY_NORM, 2, 0, 1, 7));
    timers_.advance(10 * kMs);
    size_t feeds = 0, sends = 0, timer = 0;
    for (const ZetLogCapture::Entry &e : capture.entries()) {
        if (e.category == "ZetRateShaperFeed") {
            ++feeds;
            EXPECT_NE(e.message.find("srcId   7"), std::string::npos) << e.message;
        } else if (e.category == "ZetRateShaperSend") {
            ++sends;
            EXPECT_NE(e.message.find("srcId   7"), std::string::npos) << e.message;
        } else {
            ++timer;
        }
    }
    EXPECT_EQ(feeds, 1u);
    EXPECT_EQ(sends, 1u);
    // Timer texts still come out under the source filter. Only a lower bound is checked, not their
    // exact number.
    EXPECT_GT(timer, 4u);
    uint32_t kind, priority, interval;
    int32_t src;
    char name[64];
    ZetRateShaperGetLogFilter(name, &kind, &src, &priority, &interval);
    EXPECT_EQ(src, 7);
    EXPECT_EQ(interval, 500u); // 0 kept the old interval
}

// Bucket 0 holds 0 to 3 ms, and each later bucket b starts at 2^(b+1) ms: 8 ms opens bucket 2, and
// 4095 ms is the end of bucket 10. Bucket 11 takes everything from 4096 ms up, so 5000 and 70000
// both land there, but the maximum keeps the real value.
TEST_F(RateShaperLog, DelayHistogramBuckets) {
    ZetRateShaperDelayStatistics stats;
    EXPECT_FALSE(ZetRateShaperGetDelayStats(&stats)); // disabled
    ZetRateShaperEnableDelayStats(ZET_TRUE);
    ZetRateShaperResetDelayStats();
    struct Case {
        uint32_t ms, bucket;
    } cases[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}, {4095, 10}, {5000, 11}, {70000, 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        // Without this reset, earlier cases would still be in the buckets and in the maximum.
        ZetRateShaperResetDelayStats();
        ZetRateShaperRecordDelay(ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE, c.ms);
        ASSERT_TRUE(ZetRateShaperGetDelayStats(&stats));
        for (uint32_t b = 0; b < 12; ++b)
            EXPECT_EQ(stats.histograms[ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE].buckets[b], b == c.bucket ? 1u : 0u) << b;
        EXPECT_EQ(ZetRateShaperGetDelayStatsMax(ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE), c.ms);
    }
}

// Shares are worked out per histogram. Of the four txQueue delays, 0, 1 and 2 ms fall in the first
// row (75%) and 40 ms in the 32+ row (25%). The single sendCb delay of 5 ms makes 100% of its
// column, and tmrSkew, with no samples, prints 0.00% throughout.
TEST_F(RateShaperLog, DelayStatisticsPrintShares) {
    ZetRateShaperEnableDelayStats(ZET_TRUE);
    ZetRateShaperResetDelayStats();
    for (uint32_t ms : {0u, 1u, 2u, 40u})
        ZetRateShaperRecordDelay(ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE, ms);
    ZetRateShaperRecordDelay(ZET_RATE_SHAPER_HISTOGRAM_SEND_CB, 5);
    ZetLogCapture capture("debug@ZetRateShaperDelayStats");
    PrintDelayStats_(allocator_, 10 * 1000 * kMs);
    PrintDelayStats_(allocator_, 11 * 1000 * kMs); // within the 10 s period: nothing
    std::string expected = "\n    range  \t  txQueue\t  tmrSkew\t  sendCb\n"
                           "    0+ ms:\t  75.00%\t   0.00%\t   0.00%\n"
                           "    4+ ms:\t   0.00%\t   0.00%\t 100.00%\n";
    // The rows without samples are built with the same width of five for the lower bound, so the
    // text matches exactly.
    for (uint32_t lower : {8u, 16u}) {
        char row[64];
        snprintf(row, sizeof(row), "%5u+ ms:\t   0.00%%\t   0.00%%\t   0.00%%\n", lower);
        expected += row;
    }
    expected += "   32+ ms:\t  25.00%\t   0.00%\t   0.00%\n";
    for (uint32_t lower : {64u, 128u, 256u, 512u, 1024u, 2048u, 4096u}) {
        char row[64];
        snprintf(row, sizeof(row), "%5u+ ms:\t   0.00%%\t   0.00%%\t   0.00%%\n", lower);
        expected += row;
    }
    // The whole table is one log entry with line breaks inside it, and the second print must add
    // no other.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"DEBUG|ZetRateShaperDelayStats|" + expected});
    ZetRateShaperDelayStatistics stats;
    ASSERT_TRUE(ZetRateShaperGetDelayStats(&stats));
    EXPECT_EQ(stats.histograms[ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE].total, 0u); // cleared by the print
}

} // namespace
