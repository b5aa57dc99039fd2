// The early out-event cache: copies, order, bound, and the replay racing with
// engine threads. The engine is the recording fake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "plugin/NorvuWeb.h"
#include "plugin/NorvuWebAPI.h"
#include "plugin/PluginTestSupport.h"
#include "support/NorvuClientFake.h"

namespace {

// When the cache reaches its entry bound, events with this number are given up before others.
constexpr uint32_t kLog = NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG;

// The cache is static state of NorvuWeb and outlives a fixture, so it is emptied before and after
// each test. The fake is reset as well, or log lines of an earlier test would be counted here.
class OutEventCache : public ::testing::Test {
protected:
    void SetUp() override {
        NorvuFakeReset();
        NorvuWeb::clearOutEventCache();
    }
    void TearDown() override { NorvuWeb::clearOutEventCache(); }
};

// The null flag is kept apart from the bytes, because an empty vector alone could not tell a null
// pointer from a valid pointer with size 0.
struct Replayed {
    uint32_t event;
    std::vector<uint8_t> bytes;
    bool null;
};

// Copies each parameter during the call and does not keep the pointer. The lock allows calls from
// several threads; the tests read events directly once the replay has returned.
class RecordingReceiver : public OutEventReceiver {
public:
    void receiveCachedOutEvent(uint32_t event, const void *param, uint32_t size) override {
        const auto *bytes = static_cast<const uint8_t *>(param);
        std::lock_guard<std::mutex> guard(lock);
        events.push_back({event, bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>(),
                          param == nullptr});
    }
    std::mutex lock;
    std::vector<Replayed> events;
};

TEST_F(OutEventCache, ParametersAreCopiedAndEmptyOnesReplayNull) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    // A parameter counts as present if it has both a pointer and a size above zero. The mixed
    // cases, a pointer with size 0 and null with size 16, are therefore replayed as null.
    struct Case {
        const void *param;
        uint32_t size;
        bool null;
    } cases[] = {{bytes, 4, false}, {nullptr, 0, true}, {bytes, 0, true}, {nullptr, 16, true}};
    for (uint32_t i = 0; i < 4; ++i)
        NorvuWeb::norvuClientOutEventCallback(100 + i, cases[i].param, cases[i].size, nullptr);
    bytes[0] = 9; // the cache holds its own copy

    auto receiver = std::make_shared<RecordingReceiver>();
    NorvuWeb::replayOutEventCache(receiver);
    // Each replay is paired with a release of the same receiver, made while the shared pointer
    // still keeps it alive.
    NorvuWeb::releaseOutEventTarget(receiver.get());
    ASSERT_EQ(receiver->events.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(receiver->events[i].event, 100 + i);
        EXPECT_EQ(receiver->events[i].null, cases[i].null);
        EXPECT_EQ(receiver->events[i].bytes.size(), cases[i].null ? 0u : 4u);
    }
    EXPECT_EQ(receiver->events[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(NorvuWeb::getOutEventCache().empty());
}

TEST_F(OutEventCache, BoundDropsLogLinesFirstAndLogsTheCountOnce) {
    // 3996 log lines between 50 ordinary events and 54 more: 4 over the bound.
    for (uint32_t i = 0; i < 50; ++i)
        NorvuWeb::norvuClientOutEventCallback(1000 + i, nullptr, 0, nullptr);
    // Each log line carries its index as its parameter, so that the test can tell later which
    // lines were dropped.
    for (uint32_t i = 0; i < 3996; ++i)
        NorvuWeb::norvuClientOutEventCallback(kLog, &i, sizeof i, nullptr);
    for (uint32_t i = 50; i < 104; ++i)
        NorvuWeb::norvuClientOutEventCallback(1000 + i, nullptr, 0, nullptr);
    std::vector<CachedOutEventDescriptor> cached = NorvuWeb::getOutEventCache();
    ASSERT_EQ(cached.size(), NorvuWeb::kOutEventCacheMaxEntries);
    // The four oldest log lines went; every ordinary event stayed, in order.
    uint32_t firstLine = 0;
    std::memcpy(&firstLine, cached[50].getParam(), sizeof firstLine);
    EXPECT_EQ(cached[50].getEvent(), kLog);
    EXPECT_EQ(firstLine, 4u);
    EXPECT_EQ(cached[49].getEvent(), 1049u);
    EXPECT_EQ(cached.back().getEvent(), 1103u);

    // Without log lines left, the oldest others go.
    NorvuWeb::clearOutEventCache();
    for (uint32_t i = 0; i < NorvuWeb::kOutEventCacheMaxEntries + 3; ++i)
        NorvuWeb::norvuClientOutEventCallback(1000 + i, nullptr, 0, nullptr);
    cached = NorvuWeb::getOutEventCache();
    ASSERT_EQ(cached.size(), NorvuWeb::kOutEventCacheMaxEntries);
    // Three events too many push out 1000, 1001 and 1002.
    EXPECT_EQ(cached.front().getEvent(), 1003u);

    auto receiver = std::make_shared<RecordingReceiver>();
    NorvuWeb::replayOutEventCache(receiver);
    NorvuWeb::releaseOutEventTarget(receiver.get());
    // The second replay finds nothing new to report; if it repeated the message, dropLines would
    // be 2.
    NorvuWeb::replayOutEventCache(receiver);
    NorvuWeb::releaseOutEventTarget(receiver.get());
    int dropLines = 0;
    for (const NorvuFakeLogLine &line : NorvuFakeLogLines())
        if (line.text.find("cached out-events were dropped") != std::string::npos) {
            ++dropLines;
            EXPECT_EQ(line.level, 2);
            // The count covers the three events dropped since clearOutEventCache and not the four
            // log lines dropped before it. The leading colon and space keep a number such as 13
            // from matching.
            EXPECT_NE(line.text.find(": 3 cached"), std::string::npos) << line.text;
        }
    EXPECT_EQ(dropLines, 1);
}

TEST_F(OutEventCache, ByteBoundHoldsAndAnOversizedEventIsDropped) {
    std::vector<uint8_t> big(1u << 20, 7);
    for (uint32_t i = 0; i < 10; ++i)
        NorvuWeb::norvuClientOutEventCallback(2000 + i, big.data(), static_cast<uint32_t>(big.size()), nullptr);
    std::vector<CachedOutEventDescriptor> cached = NorvuWeb::getOutEventCache();
    ASSERT_EQ(cached.size(), 8u); // 8 MiB of parameters
    // Ten events of 1 MiB are raised and the oldest two, 2000 and 2001, have to go. The eight that
    // stay fill the bound exactly, which is still allowed.
    EXPECT_EQ(cached.front().getEvent(), 2002u);

    // One byte more than the whole bound: even an empty cache could not take this event, so it is
    // dropped itself and pushes out none of the eight already there.
    std::vector<uint8_t> huge(NorvuWeb::kOutEventCacheMaxBytes + 1, 1);
    NorvuWeb::norvuClientOutEventCallback(3000, huge.data(), static_cast<uint32_t>(huge.size()), nullptr);
    cached = NorvuWeb::getOutEventCache();
    ASSERT_EQ(cached.size(), 8u);
    EXPECT_EQ(cached.back().getEvent(), 2009u);
}

// Eight engine threads raise events while a page starts the engine: the
// events cached before the switch and those after it reach the page once each,
// each thread's in the order it raised them.
TEST_F(OutEventCache, EightThreadsDuringReplayArriveOnceInOrder) {
    constexpr uint32_t kThreads = 8;
    // 8 * 400 = 3200 events stay below the entry bound of 4096, so nothing is dropped even if they
    // are all raised before the switch. Larger values could make the test fail without a fault in
    // the replay.
    constexpr uint32_t kEach = 400;
    ASSERT_TRUE(NorvuClientInitialize(NorvuWeb::norvuClientOutEventCallback, nullptr, nullptr));
    auto plugin = std::make_shared<NorvuWebX11>();
    plugin->SetHost(std::make_shared<PluginTestHost>());
    auto api = std::static_pointer_cast<NorvuWebAPI>(plugin->getRootJSAPI());
    auto page = std::make_shared<RecordingPageObject>();
    std::string error;
    // The page's object and method are set before start(), so that the replayed events already
    // have somewhere to go.
    ASSERT_TRUE(api->SetProperty("outEventCallbackObject", FB::variant(FB::JSObjectPtr(page)), error));
    ASSERT_TRUE(api->SetProperty("outEventCallbackMethod", FB::variant("onEvent"), error));

    std::atomic<uint32_t> running{0};
    std::vector<std::thread> threads;
    // t is captured by value, because the loop changes it while the threads already run.
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &running] {
            ++running;
            // The number names both the thread and the position: thread 3 raises its event 25 as
            // 1030025. kEach must stay at or below 10000, or the ranges of two threads would
            // overlap.
            for (uint32_t i = 0; i < kEach; ++i)
                RaiseMarked(1000000 + t * 10000 + i);
        });
    // Start once every thread raises, so that the switch falls among their events.
    while (running < kThreads)
        std::this_thread::yield();
    ASSERT_TRUE(api->start());
    for (std::thread &thread : threads)
        thread.join();

    std::vector<uint32_t> next(kThreads, 0);
    int successes = 0;
    for (uint32_t type : page->types()) {
        // The plugin's own success event may stand anywhere among the threads' events, so it is
        // counted and left out of the order check.
        if (type == NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS) {
            ++successes;
            continue;
        }
        ASSERT_GE(type, 1000000u);
        // Undoes the numbering: 1030025 gives (30025) / 10000 = 3, and the remainder 25 is the
        // position.
        const uint32_t t = (type - 1000000) / 10000;
        ASSERT_LT(t, kThreads);
        // A lost, repeated or swapped event breaks this equality at once. Events missing at a
        // thread's end do not, which is why the totals are checked after the loop.
        ASSERT_EQ(type - 1000000 - t * 10000, next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(successes, 1);
    for (uint32_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kEach) << "thread " << t;
    EXPECT_TRUE(NorvuWeb::getOutEventCache().empty());
    ASSERT_TRUE(api->stop());
    plugin->shutdown();
}

TEST(PluginRepaint, OnlyTopLevelTitlesHoldingTheWordAnyCase) {
    // With 249 characters in front, the six letters end exactly at 255. With 254 in front, the cut
    // leaves just the "c".
    const std::string pad254(254, 'x');
    const std::string pad249(249, 'x');
    struct Case {
        std::string title;
        bool repaint;
    } cases[] = {
        {"Meeting - Chrome", true},
        {"GOOGLE CHROME", true},
        {"Chromium", false},
        {"chRoMe", true},
        {"Meeting - Firefox", false},
        {"", false},
        {pad249 + "chrome", true},  // ends at character 255
        {pad254 + "chrome", false}, // cut at 255 characters first
    };
    for (const Case &c : cases) {
        // Shortens the padded titles in the failure message.
        SCOPED_TRACE(c.title.substr(0, 20));
        auto host = std::make_shared<PluginTestHost>();
        // The windows form a chain: 12 lies in 11, 11 in 10, and the parent 0 makes 10 the top.
        // The search starts at 12 and has to climb to 10 before it looks at a title.
        host->addWindow(10, 0, c.title);
        host->addWindow(11, 10, "frame chrome"); // only the top window's title counts
        host->addWindow(12, 11, "plug-in");
        NorvuWeb::repaintChromeTopLevelWindow(host, 12);
        // The whole list is compared, so invalidating the frame or the plug-in window as well
        // would fail too.
        EXPECT_EQ(host->invalidated(), c.repaint ? std::vector<uint32_t>{10} : std::vector<uint32_t>{});
    }
}

} // namespace
