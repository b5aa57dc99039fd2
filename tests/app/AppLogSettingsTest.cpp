// Console and file consumers: exact lines, rollover, clean-up of old files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppLogSettings.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

// 2014-03-05 09:07:02.345 UTC.
const ZetTime kRecordTime = (ZetTime(1394010422) * 1000 + 345) * 1000000;

// A global, since the forwarder is a plain function without a context argument; SetUp empties it
// for each test.
std::vector<std::string> printed;
void Forward(const char *text) { printed.emplace_back(text); }

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AppLogSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected lines hold 09:07:02, the record's time in UTC, so the zone is fixed here;
        // tzset makes the C library take it up.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(ZetLogInitialize());
        category = ZetLogRegisterCategory("App", "application");
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/applog_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = std::string(pattern) + "/";
        printed.clear();
        AppConsolePrinterEnable(ZET_TRUE);
        AppConsolePrinterSetForwarder(Forward);
    }
    void TearDown() override {
        AppConsolePrinterSetForwarder(nullptr);
        AppConsolePrinterEnable(ZET_FALSE);
        std::system(("rm -rf " + folder).c_str());
        ZetLogUninitialize();
    }
    ZetLogRecord Record(ZetLogLevel level, const char *message) const {
        return ZetLogRecord{level, category, "a.cpp", 7, "Run", message, "main", kRecordTime};
    }
    // Sorted because readdir gives no order; names starting with a dot, among them the folder's
    // own two entries, are left out.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        DIR *d = opendir(folder.c_str());
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    void Touch(const std::string &name) const { std::ofstream(folder + name) << "old\n"; }

    ZetTestAllocator allocator;
    ZetLogCategory category = 0;
    std::string folder;
};

TEST_F(AppLogSettingsTest, ExactLinesOfBothFormats) {
    // The message column is 56 characters wide; hello takes 5, which leaves 51 spaces before the
    // location.
    const std::string pad(56 - 5, ' ');
    // Level 6 puts the location before the message and needs no padding; its console form lacks
    // the space before the closing bracket. Level 2 is written WARNING on the console and WARN in
    // the file.
    struct Case {
        ZetLogLevel level;
        ZetBool file;
        std::string line;
    } cases[] = {
        {2, ZET_FALSE, "03-05 09:07:02.345 WARNING App           hello" + pad + " [ main, Run, a.cpp:7 ]\n"},
        {2, ZET_TRUE, "03-05 09:07:02.345 WARN  App           hello" + pad + " [ main, Run, a.cpp:7 ]\n"},
        {6, ZET_FALSE, "03-05 09:07:02.345 RECEIVED App           [ main, Run, a.cpp:7] hello\n"},
        {6, ZET_TRUE, "03-05 09:07:02.345 RCVD  App           [ main, Run, a.cpp:7 ] hello\n"},
        {0, ZET_TRUE, "03-05 09:07:02.345 FATAL App           hello" + pad + " [ main, Run, a.cpp:7 ]\n"},
    };
    for (const Case &c : cases) {
        ZetLogRecord record = Record(c.level, "hello");
        char line[512];
        AppLogRecordFormatLine(&record, ZET_TRUE, c.file, line, sizeof line);
        EXPECT_EQ(line, c.line) << "level " << c.level << " file " << c.file;
    }
    ZetLogRecord bare = Record(3, "hello");
    // A null pointer and an empty string each stand for a missing value, and both get a
    // placeholder.
    bare.file = nullptr;
    bare.function = "";
    char line[512];
    AppLogRecordFormatLine(&bare, ZET_TRUE, ZET_FALSE, line, sizeof line);
    EXPECT_EQ(line, "03-05 09:07:02.345 INFO  App           hello" + pad +
                        " [ main, <unknown func>, <unknown file>:7 ]\n");
}

TEST_F(AppLogSettingsTest, ConsolePrintsThroughThePrinterAndSkipsAnEmptyBareMessage) {
    ZetLogConsumer console;
    ASSERT_NE(AppConsoleLogListenerConstruct(&console, allocator), nullptr);
    ZetLogRecord empty = Record(3, "");
    console.decorated = ZET_FALSE;
    console.callback(&console, &empty);
    EXPECT_TRUE(printed.empty());
    ZetLogRecord text = Record(3, "plain");
    console.callback(&console, &text);
    console.decorated = ZET_TRUE;
    ZetLogRecord received = Record(6, "in");
    console.callback(&console, &received);
    // With the printer disabled the next call adds nothing, so four calls, counting the empty
    // message, leave two lines.
    AppConsolePrinterEnable(ZET_FALSE);
    console.callback(&console, &text);
    EXPECT_EQ(printed, (std::vector<std::string>{"plain\n", "03-05 09:07:02.345 RECEIVED App           [ main, Run, a.cpp:7] in\n"}));
    ZetLogConsumerDestruct(&console);
}

TEST_F(AppLogSettingsTest, RollsOverAtTheFirstRecordPastTheMaximum) {
    AppFileLogListener listener;
    ASSERT_NE(AppFileLogListenerConstruct(&listener, folder.c_str(), "NorvuWeb_", 5000000, allocator), nullptr);
    char first[APP_LOG_PATH_SIZE];
    AppFileLogListenerGetCurrentLogFileName(first, sizeof first);
    const std::string message(900, 'x');
    ZetLogRecord record = Record(3, message.c_str());
    char line[2048];
    const size_t lineLength = size_t(AppLogRecordFormatLine(&record, ZET_TRUE, ZET_TRUE, line, sizeof line));
    // With a line of 1000 bytes, 5000 records would reach exactly 5000000, which is not yet
    // larger, so it takes 5001.
    const size_t records = 5000000 / lineLength + 1; // the first record that leaves the file larger
    for (size_t i = 0; i < records; ++i)
        listener.consumer.callback(&listener.consumer, &record);
    // The record that crosses the maximum still goes to the old file; this one has to be the first
    // line of the new file.
    ZetLogRecord next = Record(3, "next");
    listener.consumer.callback(&listener.consumer, &next);
    char second[APP_LOG_PATH_SIZE];
    AppFileLogListenerGetCurrentLogFileName(second, sizeof second);
    // The end marker expected below is written by the destruction, so the files are read after it.
    AppFileLogListenerDestruct(&listener);

    ASSERT_STRNE(first, second);
    const std::string old = Read(first);
    // The exact size rules out a header or a newline after the marker.
    EXPECT_EQ(old.size(), records * lineLength + strlen("### MOVED TO NEW LOG ###"));
    EXPECT_TRUE(old.ends_with(std::string(line) + "### MOVED TO NEW LOG ###"));
    char nextLine[512];
    AppLogRecordFormatLine(&next, ZET_TRUE, ZET_TRUE, nextLine, sizeof nextLine);
    EXPECT_EQ(Read(second), std::string(nextLine) + "### END ###");
    // Both files came in one second: the second is told apart, not replaced.
    std::string a = first, b = second;
    // The last four characters, .log, are cut off first. With NorvuWeb_20140101_000000.log and
    // NorvuWeb_20140101_000000_1.log the stems agree and the suffix is checked; when the clock
    // moved on between the two files, the check is skipped.
    if (a.substr(0, a.size() - 4) == b.substr(0, a.size() - 4)) {
        EXPECT_TRUE(b.ends_with("_1.log")) << b;
    }
}

TEST_F(AppLogSettingsTest, NegativeMaximumNeverRollsAndBareRecordsAreMessageLines) {
    AppFileLogListener listener;
    ASSERT_NE(AppFileLogListenerConstruct(&listener, folder.c_str(), "P_", -1, allocator), nullptr);
    listener.consumer.decorated = ZET_FALSE;
    ZetLogRecord record = Record(3, "0123456789");
    // 11000 bytes in all, with a newline after each 10-character message.
    for (int i = 0; i < 1000; ++i)
        listener.consumer.callback(&listener.consumer, &record);
    char name[APP_LOG_PATH_SIZE];
    AppFileLogListenerGetCurrentLogFileName(name, sizeof name);
    AppFileLogListenerDestruct(&listener);
    EXPECT_EQ(Files().size(), 1u);
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += "0123456789\n";
    EXPECT_EQ(Read(name), expected + "### END ###");
}

TEST_F(AppLogSettingsTest, OpeningKeepsFourOlderFilesAndThoseWithALetterAfterThePrefix) {
    // Six dated files, of which the two oldest, 01 and 02, have to go when the settings open a new
    // one.
    for (int i = 1; i <= 6; ++i)
        Touch("P_2014010" + std::to_string(i) + "_000000.log");
    Touch("P_a20140101.log");
    Touch("Q_20140101_000000.log");
    AppLogSettings settings;
    ASSERT_NE(AppLogSettingsConstruct(&settings, ZET_FALSE, folder.c_str(), "P_", 1000, allocator), nullptr);
    std::vector<std::string> files = Files();
    AppLogSettingsDestruct(&settings);
    ASSERT_EQ(files.size(), 7u); // four older, the new one, the two of other names
    // Sorting puts the dated names first by age, then today's file, since digits sort before the
    // letter a; that fixes index 4 for the new file and 5 and 6 for the others.
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 4),
              (std::vector<std::string>{"P_20140103_000000.log", "P_20140104_000000.log", "P_20140105_000000.log",
                                        "P_20140106_000000.log"}));
    EXPECT_EQ(files[5], "P_a20140101.log");
    EXPECT_EQ(files[6], "Q_20140101_000000.log");
}

TEST_F(AppLogSettingsTest, SettingsConfigureTheirConsumers) {
    AppLogSettings settings;
    ASSERT_NE(AppLogSettingsConstruct(&settings, ZET_TRUE, folder.c_str(), "P_", -1, allocator), nullptr);
    EXPECT_TRUE(AppLogSettingsConfigure(&settings, APP_LOG_CONSUMER_FILE, "=debug@App"));
    EXPECT_TRUE(ZetLogConsumerIsEnabled(settings.fileConsumer, ZET_LOG_LEVEL_DEBUG, category));
    // The same text is refused for the console but accepted for consumer 7, so an unknown consumer
    // is passed over without its text being judged.
    EXPECT_FALSE(AppLogSettingsConfigure(&settings, APP_LOG_CONSUMER_CONSOLE, "nonsense"));
    EXPECT_TRUE(AppLogSettingsConfigure(&settings, 7, "nonsense"));
    AppLogSettingsDestruct(&settings);
    // No folder that can hold a file: the construction fails and says why.
    EXPECT_EQ(AppLogSettingsConstruct(&settings, ZET_TRUE, (folder + "missing/").c_str(), "P_", -1, allocator),
              nullptr);
    // Calling back on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), "AppLogSettingsConstruct(): AppFileLogListenerConstruct() returned error!\n");
}

// The log-settings window, on the in-memory window system.
class AppLogSettingsWindowTest : public AppLogSettingsTest {
  protected:
    void SetUp() override {
        // The log and folder come first, and the display is chosen before the UI starts; TearDown
        // undoes this in reverse.
        AppLogSettingsTest::SetUp();
        ZetWindowSelectDisplay("");
        ASSERT_TRUE(ZetUiInitialize());
    }
    void TearDown() override {
        ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
        AppLogSettingsTest::TearDown();
    }
};

TEST_F(AppLogSettingsWindowTest, WindowEditsTheFileConsumerAndOpensAgainOnceClosed) {
    AppLogSettings settings;
    ASSERT_NE(AppLogSettingsConstruct(&settings, ZET_TRUE, folder.c_str(), "P_", -1, allocator), nullptr);
    // The console consumer gets no window, and the refusal leaves no dialog behind that would need
    // destruction.
    EXPECT_FALSE(AppLogSettingsShowDialog(&settings, APP_LOG_CONSUMER_CONSOLE));
    EXPECT_FALSE(settings.dialogConstructed);
    ASSERT_TRUE(AppLogSettingsShowDialog(&settings, APP_LOG_CONSUMER_FILE));
    ZetDialog *view = &settings.dialog.window->dialog;
    // Drawing may not be finished when the show call returns, so the test waits for the draw count
    // before it reads the title.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > 0; }));
    EXPECT_EQ(ZetWindowMemoryGetTitle(&view->window), "Logging                        ");
    EXPECT_TRUE(AppLogSettingsShowDialog(&settings, APP_LOG_CONSUMER_FILE)); // open: nothing more

    // All levels of the category switched on and confirmed: the file consumer has them, the console not.
    int32_t row = ZetLogDialogFindRow(&settings.dialog, category);
    // A negative row would become a huge index in the cast below.
    ASSERT_GE(row, 0);
    ZetLogDialogPressCell(&settings.dialog, (uint32_t)row, 0);
    ZetLogDialogOk(&settings.dialog);
    EXPECT_TRUE(ZetTestWaitUntil([&] { return !ZetDialogIsOpen(view); }));
    EXPECT_TRUE(ZetLogConsumerIsEnabled(settings.fileConsumer, ZET_LOG_LEVEL_LEAVE, category));
    EXPECT_FALSE(ZetLogConsumerIsEnabled(&settings.consoleConsumer, ZET_LOG_LEVEL_LEAVE, category));

    // Closed by OK, the same window record opens again; destruction closes it.
    uint32_t draws = ZetDialogGetDrawCount(view);
    ASSERT_TRUE(AppLogSettingsShowDialog(&settings, APP_LOG_CONSUMER_FILE));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > draws; }));
    EXPECT_TRUE(ZetDialogIsOpen(view));
    // Destroyed with the window still open; view points into the dialog and is not used after
    // this.
    AppLogSettingsDestruct(&settings);
    EXPECT_FALSE(settings.dialogConstructed);
}

} // namespace
