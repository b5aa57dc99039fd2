/*
 * Follows log records from the logging macros to the consumers that take them, and from a
 * hand-made record to its printed text. The fixture brings the log up with two categories for each
 * test and shuts it down afterwards. Captures and hand-built consumers on the log's list then show
 * which records got through, in what order and with what content. The formatter test calls the
 * formatter directly, so it needs no consumer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Categories are registered after the log is initialised, on every start. Captures and consumers
// are locals of the test bodies, so they are gone before TearDown shuts the log down.
class LogDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        app_ = ZetLogRegisterCategory("App", "Main Application");
        net_ = ZetLogRegisterCategory("Net", "Network");
    }
    void TearDown() override { ZetLogUninitialize(); }

    ZetLogCategory app_ = 0, net_ = 0;
};

TEST_F(LogDispatch, RecordCarriesCallSiteThreadAndWallTime) {
    ZetLogCapture capture;
    // Two clock readings bracket the call; the record's time may equal either of them.
    const ZetTime before = ZetTimeGetCurrentWallTime();
    // The line check below works out this call's line as its own line minus 10. The two must stay
    // exactly ten lines apart, so even a comment added between them fails the test.
    ZET_LOG_INFO(app_, "joined %s after %d ms", "room", 42);
    const ZetTime after = ZetTimeGetCurrentWallTime();

    const std::vector<ZetLogCapture::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    const ZetLogCapture::Entry &e = entries[0];
    EXPECT_EQ(e.level, (ZetLogLevel)ZET_LOG_LEVEL_INFO);
    EXPECT_EQ(e.category, "App");
    EXPECT_EQ(e.message, "joined room after 42 ms");
    EXPECT_EQ(e.file, "ZetLogDispatchTest.cpp");
    EXPECT_EQ(e.line, __LINE__ - 10);
    EXPECT_EQ(e.function, "TestBody");
    // The test runs on a thread that was not started through ZetThread, and such a thread gets
    // this fixed name.
    EXPECT_EQ(e.threadName, "[System thread]");
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, after);
}

int32_t LogFromThread(ZetThread *, void *argument) {
    ZET_LOG_DEBUG(*static_cast<ZetLogCategory *>(argument), "from a worker");
    return 0;
}

TEST_F(LogDispatch, EngineThreadsAreNamedInRecords) {
    ZetLogCapture capture;
    ZetThread thread;
    // The worker receives a pointer to net_, which stays valid because the thread is joined before
    // the test ends. Joining also guarantees that the record has arrived before the entries are
    // read.
    ASSERT_NE(ZetThreadConstruct(&thread, "LogWorker", 0, 0, LogFromThread, &net_), nullptr);
    ASSERT_TRUE(ZetThreadStart(&thread));
    ZetThreadJoin(&thread);
    ZetThreadDestruct(&thread);
    const std::vector<ZetLogCapture::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].threadName, "LogWorker");
}

TEST_F(LogDispatch, LongMessageIsCutAndFollowedByWarning) {
    ZetLogCapture capture;
    const std::string exact(1023, 'a');
    ZET_LOG_ERROR(net_, "%s", exact.c_str());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR|Net|" + exact}) << "1023 characters fit";

    capture.clear();
    // Of the 1500 characters the first 1023 are kept. The warning is a record of its own in the
    // same category and comes after the cut message.
    const std::string longer(1500, 'b');
    ZET_LOG_ERROR(net_, "%s", longer.c_str());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR|Net|" + longer.substr(0, 1023),
                                                         "WARNING|Net|Formatted log message truncated"}));
}

TEST_F(LogDispatch, UnregisteredCategoryGoesToUnknownWithWarning) {
    ZetLogCapture capture;
    // 300 lies inside the category table but has no entry, so the record is kept under ZetUnknown
    // and a warning follows it. Ids outside the table are dropped without a trace, as the two
    // calls further down show.
    ZET_LOG_INFO(300, "lost %d", 1);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "INFO|ZetUnknown|lost 1",
                                   "WARNING|ZetUnknown|Log called with unknown or uninitialized category"}));
    capture.clear();
    ZET_LOG_INFO(ZET_LOG_MAX_CATEGORIES, "outside the table");
    ZET_LOG_INFO(ZET_LOG_CATEGORY_INVALID, "failed registration");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LogDispatch, RecordNobodyTakesIsNeverFormatted) {
    // Formatting this argument would crash: the record must stop at the bit test.
    const char *poison = reinterpret_cast<const char *>(16);
    // No consumer is listed yet, so even FATAL is off.
    EXPECT_FALSE(ZetLogIsEnabled(ZET_LOG_LEVEL_FATAL, app_));
    ZET_LOG_FATAL(app_, "%s", poison);

    // This takes exactly one level of one category, so DEBUG on App and INFO on Net both stay off.
    // Level 9 is one past the last level and counts as disabled.
    ZetLogCapture capture("=debug@Net");
    EXPECT_TRUE(ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, net_));
    EXPECT_FALSE(ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, app_));
    EXPECT_FALSE(ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, net_));
    EXPECT_FALSE(ZetLogIsEnabled(9, net_));
    ZET_LOG_DEBUG(app_, "%s", poison);
    ZET_LOG_INFO(net_, "%s", poison);
    EXPECT_TRUE(capture.lines().empty());
}

// Appends "<name>:<message>" to a shared list so that the order across consumers shows.
struct Ordered {
    ZetLogConsumer consumer;
    const char *name;
    std::vector<std::string> *out;
};

void OrderedTake(ZetLogConsumer *consumer, const ZetLogRecord *record) {
    // The context is the address of the whole Ordered object, so that object must stay in place
    // while its consumer is on the list.
    auto *self = static_cast<Ordered *>(consumer->context);
    self->out->push_back(std::string(self->name) + ":" + record->message);
}

TEST_F(LogDispatch, ConsumersTakeTheirOwnRecordsInListOrder) {
    ZetTestAllocator allocator;
    std::vector<std::string> out;
    Ordered first{{}, "first", &out}, second{{}, "second", &out};
    for (Ordered *o : {&first, &second})
        ZetLogConsumerConstruct(&o->consumer, OrderedTake, o, allocator);
    ASSERT_TRUE(ZetLogConsumerConfigure(&first.consumer, "info", ZET_FALSE));
    ASSERT_TRUE(ZetLogConsumerConfigure(&second.consumer, "warning debug@App", ZET_FALSE));
    // The second consumer is added first, so list order differs from the order of the names and of
    // construction.
    ASSERT_TRUE(ZetLogAddConsumer(&second.consumer));
    ASSERT_TRUE(ZetLogAddConsumer(&first.consumer));

    ZET_LOG_WARNING(net_, "w");
    ZET_LOG_DEBUG(app_, "d");
    ZET_LOG_INFO(net_, "i");
    // Both consumers take "w", in list order. Only second has DEBUG, and only for App, so it alone
    // takes "d". For Net it stops at WARNING, which leaves "i" to first.
    EXPECT_EQ(out, (std::vector<std::string>{"second:w", "first:w", "second:d", "first:i"}));

    EXPECT_TRUE(ZetLogRemoveConsumer(&second.consumer));
    EXPECT_FALSE(ZetLogRemoveConsumer(&second.consumer));
    out.clear();
    ZET_LOG_DEBUG(app_, "gone");
    EXPECT_TRUE(out.empty());
    // The remaining consumer stops at INFO, so once second is gone nobody wants DEBUG and the
    // quick check must say so.
    EXPECT_FALSE(ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, app_)) << "the union sets follow the list";

    EXPECT_TRUE(ZetLogRemoveConsumer(&first.consumer));
    // Destruction comes after removal, so the log's list does not hold a destroyed consumer.
    for (Ordered *o : {&first, &second})
        ZetLogConsumerDestruct(&o->consumer);
}

struct Relay {
    ZetLogConsumer consumer;
    ZetLogCategory to;
};

TEST_F(LogDispatch, ConsumerMayLogFromItsCallback) {
    // The capture takes only App and the relay only Net. The relayed record therefore does not
    // come back to the relay, which would recurse without end, and "ping" itself is not captured.
    ZetLogCapture capture("info@App");
    ZetTestAllocator allocator;
    Relay relay{{}, app_};
    ZetLogConsumerConstruct(
        &relay.consumer,
        [](ZetLogConsumer *c, const ZetLogRecord *r) {
            ZET_LOG_INFO(static_cast<Relay *>(c->context)->to, "relayed %s", r->message);
        },
        &relay, allocator);
    ASSERT_TRUE(ZetLogConsumerConfigure(&relay.consumer, "info@Net", ZET_FALSE));
    ASSERT_TRUE(ZetLogAddConsumer(&relay.consumer));
    ZET_LOG_INFO(net_, "ping");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO|App|relayed ping"});
    ZetLogRemoveConsumer(&relay.consumer);
    ZetLogConsumerDestruct(&relay.consumer);
}

// Several threads log while another reconfigures a third consumer: both
// capturing consumers see every record whole, each thread's in its order.
TEST_F(LogDispatch, ConcurrentRecordsAreNeitherLostNorMixed) {
    ZetLogCapture one("debug");
    ZetLogCapture two("info@Net");
    // Nothing this consumer takes is checked. Switching it between "none" and "info@App" changes
    // the enabled sets while the other threads' records pass through.
    ZetLogCapture churn("none");
    constexpr int kThreads = 4, kRecords = 400;
    std::atomic<bool> done{false};
    std::thread reconfigure([&] {
        for (int i = 0; !done.load(); ++i)
            ZetLogConsumerConfigure(churn.consumer(), i % 2 ? "info@App" : "none", ZET_FALSE);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // Each thread has its own letter and length (100, 150, 200 and 250), so a message
            // mixed from two threads would not match.
            const std::string pad(100 + 50 * t, (char)('a' + t));
            for (int i = 0; i < kRecords; ++i)
                ZET_LOG_INFO(net_, "%d %d %s", t, i, pad.c_str());
        });
    for (std::thread &t : threads)
        t.join();
    // The flag is set only after the logging threads have finished, so reconfiguration goes on for
    // as long as records are being written.
    done = true;
    reconfigure.join();

    for (ZetLogCapture *capture : {&one, &two}) {
        const std::vector<ZetLogCapture::Entry> entries = capture->entries();
        ASSERT_EQ(entries.size(), (size_t)(kThreads * kRecords));
        // Holds the next index expected from each thread. Threads may interleave freely, but each
        // one's own records must count up from 0 without a gap.
        int next[kThreads] = {};
        for (const ZetLogCapture::Entry &e : entries) {
            int t = -1, i = -1, used = 0;
            // %n stores how many characters were read and does not count towards the result, hence
            // 2. The padding starts at that offset.
            ASSERT_EQ(sscanf(e.message.c_str(), "%d %d %n", &t, &i, &used), 2) << e.message;
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(i, next[t]++);
            EXPECT_EQ(e.message.substr((size_t)used), std::string(100 + 50 * t, (char)('a' + t)));
        }
    }
}

} // namespace

namespace {

// Appends to the string, so the formatter may deliver a record in several pieces. A piece is cut
// at 2047 characters.
void Collect(void *context, const char *format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    *static_cast<std::string *>(context) += line;
}

struct FormatCase {
    ZetLogLevel level;
    const char *file;
    int32_t line;
    const char *threadName;
    const char *message;
    ZetBool decorated;
    ZetBool shortForm;
    const char *expected; // "STAMP" stands for the local time text
};

TEST_F(LogDispatch, RecordFormatterForms) {
    // Undecorated output is the message and a newline, or nothing for an empty message. The short
    // form pads the level to 8 characters and pads or cuts category and thread name to 15; ENTER
    // prints the function in place of the message. The long form leaves out file and line when the
    // line is 0, and ends after the function when the message is empty.
    const FormatCase cases[] = {
        {ZET_LOG_LEVEL_INFO, "a.cpp", 7, "T", "hello", ZET_FALSE, ZET_TRUE, "hello\n"},
        {ZET_LOG_LEVEL_INFO, "a.cpp", 7, "T", "", ZET_FALSE, ZET_FALSE, ""},
        {ZET_LOG_LEVEL_INFO, "a.cpp", 7, "AppLogicEventThread", "hello", ZET_TRUE, ZET_TRUE,
         "STAMP|INFO    |App            |AppLogicEventTh|hello\n"},
        {ZET_LOG_LEVEL_ENTER, "a.cpp", 7, nullptr, "ignored", ZET_TRUE, ZET_TRUE,
         "STAMP|ENTER   |App            |               |AppJoin\n"},
        {ZET_LOG_LEVEL_WARNING, "a.cpp", 7, "T", "hello", ZET_TRUE, ZET_FALSE,
         "STAMP: WARNING: App: T: a.cpp:7: AppJoin: hello\n"},
        {ZET_LOG_LEVEL_ERROR, "a.cpp", 0, "T", "", ZET_TRUE, ZET_FALSE, "STAMP: ERROR: App: T: AppJoin\n"},
    };
    // The cast makes the multiplication 64 bits wide; the product is about 1.7e18 nanoseconds, far
    // beyond 32 bits.
    const ZetTime time = (ZetTime)1700000000 * 1000000000 + 123456789;
    ZetGregorianTime local;
    ASSERT_NE(ZetTimeToLocalSystemTime(&local, time), nullptr);
    char stamp[64];
    ASSERT_NE(ZetGregorianTimeFormat(&local, stamp, sizeof stamp), nullptr);
    // The stamp is made with the local time conversion, so the test holds in every time zone.
    // After 19 characters of date and time come three digits of the fraction, here .123 from
    // 123456789 ns.
    ASSERT_EQ(std::string(stamp).substr(19), ".123");

    for (const FormatCase &c : cases) {
        const ZetLogRecord record{c.level, app_, c.file, c.line, "AppJoin", c.message, c.threadName, time};
        std::string out;
        ZetLogRecordFormat(&record, c.decorated, c.shortForm, Collect, &out);
        std::string expected = c.expected;
        // Searching backwards from position 0 tests for a prefix only. Undecorated cases have no
        // stamp and stay as written.
        if (expected.rfind("STAMP", 0) == 0)
            expected.replace(0, 5, stamp);
        EXPECT_EQ(out, expected);
    }
}

} // namespace
