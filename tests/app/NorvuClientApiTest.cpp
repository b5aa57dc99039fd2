// The client API's process-wide life cycle. The engine is once per process, so
// each case runs in a child process of its own (death-test machinery), with the
// settings store and the logs in a folder of that test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppLogicTestHarness.h"
#include "NorvuEngineFolderTest.h"
#include "Os/ZetCpu.h"
#include "Os/ZetOs.h"
#include "app/AppCertificateStore.h"
#include "app/AppLogSettings.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "appframework/ZetAppFramework.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioFake.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestWait.h"

namespace {

// Stands in for the host's callback. Its address goes to the engine as user data, and Take finds
// its way back through that pointer, so a Recorder has to outlive its registration. The lock lets
// events arrive on one thread while a test counts them on another.
struct Recorder {
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> events;
    // The bytes are copied because the event is examined only later, after the engine's call has
    // returned. A null parameter with size 0 gives an empty record.
    static void Take(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<Recorder *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> guard(me->lock);
        me->events.push_back({event, std::vector<uint8_t>(p, p + size)});
    }
    size_t Count(uint32_t event) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto &e : events)
            n += e.first == event;
        return n;
    }
    // The first out-event 100's {type, code}; {0, 0} when none came.
    std::pair<uint32_t, uint32_t> Failure() {
        // Only a user message of exactly 276 bytes counts, and its first two 32-bit words are the
        // pair. {0, 0} therefore also stands for a message of another size.
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &e : events)
            if (e.first == NORVU_CLIENT_OUT_EVENT_USER_MESSAGE && e.second.size() == 276) {
                uint32_t v[2];
                // The record is a plain byte vector, so the words are copied out instead of being
                // read through a cast pointer.
                memcpy(v, e.second.data(), sizeof v);
                return {v[0], v[1]};
            }
        return {0, 0};
    }
    // Forwarded console lines that begin with `prefix`.
    size_t Forwarded(const std::string &prefix) {
        // A forwarded line is a fixed 2048-byte record whose text ends at its first zero byte.
        // rfind with position 0 tries the prefix at the start only, so a line that holds it
        // further on is not counted.
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto &e : events)
            if (e.first == NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG && e.second.size() == 2048 &&
                std::string(reinterpret_cast<const char *>(e.second.data())).rfind(prefix, 0) == 0)
                ++n;
        return n;
    }
};

// For use inside a child process, where a failed gtest expectation would not change the exit code
// the parent looks at. _exit(1) ends the child at once, without destructors or exit handlers, so a
// half-started engine or running threads cannot hang or abort it first. The do/while makes the
// macro one statement, usable after an unbraced if.
#define CHECK(condition)                                                                                       \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

class NorvuClientApiDeathTest : public NorvuEngineFolderTest {
  protected:
    NorvuClientApiDeathTest() : NorvuEngineFolderTest("norvu-api-", "fatal error warning info@App") {}
    // The base set-up comes first, then the synthetic back ends. Both are in place before a test
    // body starts a child, so the engine in the child runs with them.
    void SetUp() override {
        NorvuEngineFolderTest::SetUp();
        UseSyntheticBackEnds();
    }

    // Runs `body` in a child process; the child exits 0 when every check held.
    void InChild(const std::function<void()> &body) {
        // The empty pattern accepts whatever the child writes to stderr, so the exit code alone
        // decides. What the body changes, such as environment, hooks, members and engine state,
        // ends with the child and never reaches the parent or the next case.
        EXPECT_EXIT(
            {
                body();
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The recorder is both the callback's target and its user data. strings_ is read at the time
    // of the call, so a case can swap the string tables just before it starts.
    bool Start(Recorder *recorder, const NorvuClientStartParams *params = nullptr) {
        return NorvuClientStart(Recorder::Take, recorder, &logParams_, 0, nullptr, strings_, params, false);
    }

    // Null unless a case sets it. The one case that does so runs in a child, so the fixture in the
    // parent keeps the null.
    const NorvuClientStringTableParams *strings_ = nullptr;
};

TEST_F(NorvuClientApiDeathTest, StartStopAndCallbackRegistration) {
    InChild([&] {
        Recorder initial, started, second;
        // Mode 100 forwards console lines to the callback. It is set before the initialisation
        // because the line that NorvuClientInitialize prints is itself checked.
        NorvuClientConsoleLogConfigure(100);
        CHECK(NorvuClientInitialize(Recorder::Take, &initial, &logParams_));
        CHECK(initial.Forwarded("NorvuClientInitialize(): eventCb = ") == 1);
        CHECK(!NorvuClientIsStarted());
        // Initialised is not started: events are refused, and a request answers 1, the value that
        // the thread test below also takes as the sign of a stopped engine.
        CHECK(!NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0));
        CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_IN, nullptr, 0) == 1);
        CHECK(NorvuClientStop()); // not started
        CHECK(Start(&started));
        CHECK(NorvuClientIsStarted());
        CHECK(started.Count(NORVU_CLIENT_OUT_EVENT_LOGIC_STARTED) == 1);
        // A second start changes nothing, not even the callback.
        CHECK(NorvuClientStart(Recorder::Take, &second, &logParams_, 0, nullptr, nullptr, nullptr, false));
        // A printed probe line shows which callback is registered at this moment, since it lands
        // in that recorder alone.
        AppConsolePrint("probe one\n");
        CHECK(started.Forwarded("probe one") == 1);
        CHECK(second.events.empty());
        CHECK(NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0));
        CHECK(NorvuClientStop());
        CHECK(!NorvuClientIsStarted());
        // The initialiser's callback is registered again between starts.
        AppConsolePrint("probe two\n");
        CHECK(initial.Forwarded("probe two") == 1);
        CHECK(started.Forwarded("probe two") == 0);
        // The engine stays initialised: the next start skips initialisation.
        CHECK(Start(&started));
        // The count covers both starts that used this recorder. The first was preceded by an
        // explicit initialisation and the second found the engine still initialised, so neither
        // may print the line.
        CHECK(started.Forwarded("NorvuClientInitialize(") == 0);
        CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

TEST_F(NorvuClientApiDeathTest, StartWithoutInitialiseInitialisesAndALaterInitialiseRegistersNothing) {
    InChild([&] {
        Recorder started, late;
        NorvuClientConsoleLogConfigure(100);
        CHECK(Start(&started));
        // The late call succeeds because the engine is already initialised, but its callback is
        // ignored. The probe after the stop shows that it was not kept for later either: `late`
        // must stay empty throughout.
        CHECK(NorvuClientInitialize(Recorder::Take, &late, &logParams_));
        CHECK(NorvuClientStop());
        AppConsolePrint("probe\n");
        CHECK(late.events.empty());
        NorvuClientUninitialize();
    });
}

TEST_F(NorvuClientApiDeathTest, StartFailingAtTheSettingsStoreEndsUninitialisedAndRestoresTheCallback) {
    InChild([&] {
        Recorder initial, failing;
        NorvuClientConsoleLogConfigure(100);
        CHECK(NorvuClientInitialize(Recorder::Take, &initial, &logParams_));
        // The settings folder cannot be made under a plain file.
        const std::string blocked = folder_.string() + "/blocked";
        // A path that runs through a plain file cannot be created whatever rights the user has, so
        // this also fails when the tests run as root, where a read-only folder would not.
        FILE *file = fopen(blocked.c_str(), "w");
        CHECK(file != nullptr);
        fclose(file);
        setenv("XDG_CONFIG_HOME", (blocked + "/config").c_str(), 1);
        CHECK(!Start(&failing));
        // The same pair as the "module row" case of the next test: a settings store that cannot
        // open is reported as a failed module.
        CHECK(failing.Failure() == std::make_pair(9u, 12u));
        CHECK(!NorvuClientIsStarted());
        // The caller may free the failed start's user data: the previous callback is back.
        AppConsolePrint("probe\n");
        CHECK(initial.Forwarded("probe") == 1);
        // Uninitialised: the next start runs the initialisation again.
        setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        // A fresh recorder, so that the single started event can only come from this start and not
        // from the failed one.
        Recorder again;
        CHECK(Start(&again));
        CHECK(again.Count(NORVU_CLIENT_OUT_EVENT_LOGIC_STARTED) == 1);
        CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

// Each row breaks one step of the start, expects the pair reported for it, and then checks that
// the failed start left nothing behind that would hinder a new initialisation.
TEST_F(NorvuClientApiDeathTest, EachStartStepFailureReportsItsPair) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::pair<uint32_t, uint32_t> pair;
        std::vector<std::string> logicCalls; // what the fake clients and devices saw, when they stand in
    };
    // The returned function captures by value because it runs later, in the child, when these
    // parameters are gone. The fakes are reset first, so the recorded calls begin with this start.
    const auto fakeLogic = [](const std::string &failManager, bool failEmcp) {
        return [=] {
            AppLogicHarness::ResetFakes();
            AppLogicHarness::fakes().failManager = failManager;
            AppLogicHarness::fakes().failEmcpCreate = failEmcp;
            NorvuClientSetLogicOperations(AppLogicHarness::FakeOperations());
        };
    };
    // A string file whose path does not fit fails the string tables.
    static const std::string longPrefix(5000, 'p');
    static const char *const names[] = {"x"};
    static const NorvuClientStringTableParams badStrings{nullptr, 0, names, 1, longPrefix.c_str(), nullptr};
    // The row hooks refuse only while initialising; when rows are taken down they return true, so
    // the undoing runs normally. The call lists show the rule for undoing: a step that failed is
    // not undone, the ones before it are, last first. With failing microphones the list has
    // microphonesStart but no microphonesStop, and camerasStop follows directly.
    const Case cases[] = {
        {"language strings", [&] { strings_ = &badStrings; }, {14, 24}, {}},
        {"base library",
         [] { ZetOsSetRowHook([](uint32_t row, ZetBool initialising) -> ZetBool { return row != 3 || !initialising; }); },
         {5, 6},
         {}},
        {"module row",
         [] { ZetAppFrameworkSetRowHook([](uint32_t, ZetBool initialising) -> ZetBool { return !initialising; }); },
         {9, 12},
         {}},
        {"processor without SSE2",
         [] {
             // Leaf 0 reports 1 as the highest leaf, so leaf 1 can be asked for. There every
             // feature bit is clear, the one for SSE2 among them.
             ZetProcessorSetCpuidFunction([](uint32_t leaf, uint32_t, uint32_t registers[4]) -> ZetBool {
                 registers[0] = leaf == 0 ? 1 : 0;
                 registers[1] = registers[2] = registers[3] = 0;
                 return ZET_TRUE;
             });
         },
         {15, 26},
         {}},
        {"application logic construction", fakeLogic("microphones", false), {10, 14},
         {"selectionInitialize", "camerasStart", "microphonesStart", "camerasStop", "selectionUninitialize"}},
        // The logic is stopped half-started and destructed: its devices go too.
        {"application logic start", fakeLogic("", true), {11, 15},
         {"selectionInitialize", "camerasStart", "microphonesStart", "speakersStart", "selectionUpdate", "emcpCreate",
          "speakersStop", "microphonesStop", "camerasStop", "selectionUninitialize"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&] {
            Recorder recorder;
            // Arranged inside the child, because hooks and fakes are process-wide and would
            // otherwise leak into the following rows.
            c.arrange();
            CHECK(!Start(&recorder));
            CHECK(recorder.Failure() == c.pair);
            CHECK(!NorvuClientIsStarted());
            CHECK(!NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0));
            CHECK(NorvuClientGetAppLogic() == nullptr);
            // An empty list means that the row does not use the fakes, so there are no calls to
            // compare.
            if (!c.logicCalls.empty())
                CHECK(AppLogicHarness::fakes().calls == c.logicCalls);
            // Undone down to the base library: the next initialisation runs whole again.
            NorvuClientSetLogicOperations(nullptr);
            // The hooks are taken out first, or they would fail the next initialisation as well.
            // strings_ needs no reset, since NorvuClientInitialize takes no string tables.
            ZetOsSetRowHook(nullptr);
            ZetAppFrameworkSetRowHook(nullptr);
            ZetProcessorSetCpuidFunction(nullptr);
            Recorder next;
            NorvuClientConsoleLogConfigure(100);
            CHECK(NorvuClientInitialize(Recorder::Take, &next, &logParams_));
            CHECK(next.Forwarded("NorvuClientInitialize(): eventCb = ") == 1);
            NorvuClientUninitialize();
        });
    }
}

// While the logic is being constructed the device managers' reports are only
// logged; once it runs, a device that arrives is queued for the event thread.
// The "User ID" setting of the store is the logic's user.
TEST_F(NorvuClientApiDeathTest, DevicesAreReportedOnceTheLogicRunsAndTheUserIdIsTaken) {
    InChild([&] {
        // The capture is opened before the start because the first lines checked are written while
        // the logic is being constructed.
        ZetLogCapture log("all");
        Recorder recorder;
        CHECK(Start(&recorder));
        CHECK(log.count(ZET_LOG_LEVEL_INFO, "Microphone found: Fake Microphone") == 1);
        CHECK(log.count(ZET_LOG_LEVEL_INFO, "Speaker found: Fake Speaker") == 1);
        CHECK(log.count(ZET_LOG_LEVEL_INFO, "Received APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER") == 0);
        // The list is the complete new set: the microphone that was already there is repeated, so
        // only the headset is a change.
        static const char *const names[] = {"Fake Microphone", "Headset Microphone"};
        static const char *const ids[] = {"fake-microphone", "headset-microphone"};
        CHECK(ZetAudioFakeSetDevices(ZET_FALSE, names, ids, 2, "fake-microphone"));
        ZetAudioDeviceManagerNotify();
        // The report is handled on another thread, so the test has to wait for the line; an
        // immediate count could still be 0.
        CHECK(ZetTestWaitUntil([&] {
            return log.count(ZET_LOG_LEVEL_INFO, "Received APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER") == 1;
        }));
        CHECK(log.count(ZET_LOG_LEVEL_INFO, "Microphone added: Headset Microphone") == 1);
        CHECK(strcmp(NorvuClientGetAppLogic()->userId, "") == 0);
        // The user ID goes into the store of the running engine and is checked on the logic of the
        // next start, which shows that it outlives the stop.
        CHECK(AppConfigurationSetUserID(NorvuClientGetConfiguration(), "user-7"));
        CHECK(NorvuClientStop());
        CHECK(Start(&recorder));
        CHECK(strcmp(NorvuClientGetAppLogic()->userId, "user-7") == 0);
        CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

TEST_F(NorvuClientApiDeathTest, ConsoleModes) {
    struct Case {
        int32_t mode;
        bool forwarded;
    };
    // 7 is not a mode: the 100 set before stays.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{7, true}, Case{100, true}}) {
        // The mode is process-wide too, so each one gets its own child. The trace names the
        // failing mode, as the child's exit code alone does not.
        SCOPED_TRACE(c.mode);
        InChild([&] {
            Recorder recorder;
            NorvuClientConsoleLogConfigure(100);
            // The second call has to replace the 100 just set. With 0, 1 or 2 the initialisation
            // line is no longer forwarded.
            NorvuClientConsoleLogConfigure(c.mode);
            CHECK(NorvuClientInitialize(Recorder::Take, &recorder, &logParams_));
            CHECK(recorder.Forwarded("NorvuClientInitialize(): eventCb = ") == (c.forwarded ? 1u : 0u));
            NorvuClientUninitialize();
        });
    }
}

TEST_F(NorvuClientApiDeathTest, FormattedLogCutsAt1023AndDropsTraceLevels) {
    InChild([&] {
        // No callback and no start are needed here: initialising is enough for the formatted log
        // to work.
        CHECK(NorvuClientInitialize(nullptr, nullptr, &logParams_));
        ZetLogCapture log("all");
        // The two sides of the limit. 1023 characters go through whole and without a notice; of
        // 1024 the last is lost, and a separate warning says so. Level 2 arrives as a warning.
        const std::string whole(1023, 'a'), cut(1024, 'b');
        NorvuClientLogFormatted(2, "f.c", 7, "fn", "%s", whole.c_str());
        CHECK(log.count(ZET_LOG_LEVEL_WARNING, whole) == 1);
        CHECK(log.count(ZET_LOG_LEVEL_WARNING, "Formatted log message truncated") == 0);
        NorvuClientLogFormatted(2, "f.c", 7, "fn", "%s", cut.c_str());
        CHECK(log.count(ZET_LOG_LEVEL_WARNING, std::string(1023, 'b')) == 1);
        CHECK(log.count(ZET_LOG_LEVEL_WARNING, "Formatted log message truncated") == 1);
        // The total is compared instead of the count of one text, so a record of any level or
        // wording would show.
        const size_t before = log.entries().size();
        NorvuClientLogFormatted(8, "f.c", 7, "fn", "%s", "leave");
        CHECK(log.entries().size() == before);
        NorvuClientUninitialize();
    });
}

// Posters and requesters on eight threads while the engine stops under them:
// nothing may be destroyed while a call that saw the engine started still runs.
TEST_F(NorvuClientApiDeathTest, StopWhileEightThreadsPostAndRequest) {
    InChild([&] {
        Recorder recorder;
        CHECK(Start(&recorder));
        std::mutex lock;
        std::condition_variable changed;
        // The number of threads that have had at least one call accepted. It is guarded by `lock`,
        // and each thread adds itself once, through its own `counted`.
        int posting = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                bool counted = false;
                const uint32_t limit = 4;
                for (;;) {
                    // Even threads post events and odd ones make requests. A request result of 1
                    // means that the engine is not started, so each thread keeps calling until the
                    // engine turns it away.
                    const bool posted = t % 2 == 0
                                            ? NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, &limit,
                                                                   sizeof limit)
                                            : NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_IN, nullptr,
                                                                     0) != 1;
                    if (!posted)
                        break;
                    if (!counted) {
                        counted = true;
                        std::lock_guard<std::mutex> guard(lock);
                        ++posting;
                        changed.notify_all();
                    }
                }
            });
        {
            std::unique_lock<std::mutex> guard(lock);
            // The stop must meet live traffic. Without this wait a slow thread might make its
            // first call after the stop, be refused and leave without ever racing it. The 60
            // seconds keep a start that accepts nothing from hanging the test.
            CHECK(changed.wait_for(guard, std::chrono::seconds(60), [&] { return posting == 8; }));
        }
        CHECK(NorvuClientStop());
        // The threads leave their loops only when a call is refused, so these joins return only if
        // the stopped engine turns away both events and requests.
        for (std::thread &thread : threads)
            thread.join();
        CHECK(!NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0));
        NorvuClientUninitialize();
    });
}

// Needs neither the fixture nor a child process, because the size check is called directly,
// without a started engine.
TEST(NorvuClientSendEventSize, RecordsAreCheckedBeforeTheyAreCopied) {
    struct Case {
        uint32_t event;
        std::vector<uint8_t> record;
        bool accepted;
    };
    // Builds a record of `head` + `pixels` bytes with the width at offset 0 and the height at
    // offset 4; the rest is zero. `head` must be at least 8 for the two copies to fit.
    auto frame = [](uint32_t head, uint32_t width, int32_t height, uint64_t pixels) {
        std::vector<uint8_t> r(head + pixels);
        memcpy(r.data(), &width, 4);
        memcpy(r.data() + 4, &height, 4);
        return r;
    };
    // Each refused frame is meant to fail for one reason. 4 x 2 x 3 = 24 bytes pass and 23 do not.
    // The 8193-wide frame carries its exact 24579 bytes, so the width itself is refused. 0x10000 x
    // 0x10000 is 2^32, which would wrap to 0 in 32 bits and make a short record look sufficient.
    // For 602, a 4 x 4 image has 16 + 4 + 4 = 24 bytes, and 15 bytes do not even hold the head.
    const Case cases[] = {
        {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, std::vector<uint8_t>(4), true},
        {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, std::vector<uint8_t>(3), false},
        {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, std::vector<uint8_t>(5), false},
        // 1503: 3 bytes a pixel; a negative height is bottom-up.
        {NORVU_CLIENT_IN_EVENT_RAW_FRAME, frame(8, 4, -2, 24), true},
        {NORVU_CLIENT_IN_EVENT_RAW_FRAME, frame(8, 4, 2, 23), false},
        {NORVU_CLIENT_IN_EVENT_RAW_FRAME, frame(8, 8193, 1, 8193 * 3), false},
        {NORVU_CLIENT_IN_EVENT_RAW_FRAME, frame(8, 0, 1, 0), false},
        // Sides whose product overflows 32 bits are refused, not wrapped.
        {NORVU_CLIENT_IN_EVENT_RAW_FRAME, frame(8, 0x10000, 0x10000, 16), false},
        // 602: a 4:2:0 image behind a 16-byte head.
        {NORVU_CLIENT_IN_EVENT_SEND_FRAME, frame(16, 4, 4, 24), true},
        {NORVU_CLIENT_IN_EVENT_SEND_FRAME, frame(16, 4, 4, 23), false},
        {NORVU_CLIENT_IN_EVENT_SEND_FRAME, std::vector<uint8_t>(15), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.event << " of " << c.record.size());
        EXPECT_EQ(NorvuClientCheckInEventSize(c.event, c.record.data(), static_cast<uint32_t>(c.record.size())) != 0,
                  c.accepted);
    }
}

TEST_F(NorvuClientApiDeathTest, RectangleAndSwitchesReachTheLogicAndTheSettings) {
    InChild([&] {
        Recorder recorder;
        const NorvuRect rect{10, 20, 640, 480};
        CHECK(NorvuClientStart(Recorder::Take, &recorder, &logParams_, 0, &rect, nullptr, nullptr, false));
        const int32_t *given = NorvuClientGetAppLogic()->videoRect;
        // The parameter gives a corner and a size, while the logic keeps two corners: 10 + 640 =
        // 650 and 20 + 480 = 500.
        CHECK(given[0] == 10 && given[1] == 20 && given[2] == 650 && given[3] == 500);
        // Stored, so that a start without parameters finds it.
        CHECK(AppConfigurationEnableLogWindow(NorvuClientGetConfiguration()));
        CHECK(NorvuClientStop());
        CHECK(NorvuClientStart(Recorder::Take, &recorder, &logParams_, 0, nullptr, nullptr, nullptr, false));
        // The rectangle, unlike the log window switch, is not carried over: a start without one
        // gives all zeros.
        const int32_t *none = NorvuClientGetAppLogic()->videoRect;
        CHECK(none[0] == 0 && none[1] == 0 && none[2] == 0 && none[3] == 0);
        CHECK(AppConfigurationIsLogWindowEnabled(NorvuClientGetConfiguration()));
        CHECK(NorvuClientStop());
        struct Case {
            std::vector<const char *> switches;
            bool audioOnly, logWindow;
        };
        // The switch lists end with a null pointer. The first row shows that letter case and
        // leading dashes do not matter. All starts share one settings store, so the order of the
        // rows counts: the last one expects the log window off after the row before it expected it
        // on.
        const Case cases[] = {
            {{"--audioonly", "LOGWINDOW", nullptr}, true, true},
            {{"-NoVideo", "other", nullptr}, false, true},
            {{nullptr}, false, false},
        };
        for (const Case &c : cases) {
            // Zeroed, so that every parameter other than the switches is left unset.
            NorvuClientStartParams params{};
            params.switches = c.switches.data();
            CHECK(Start(&recorder, &params));
            AppConfiguration *settings = NorvuClientGetConfiguration();
            CHECK((settings->bools[APP_CONFIGURATION_BOOL_AUDIO_ONLY] != 0) == c.audioOnly);
            CHECK((AppConfigurationIsLogWindowEnabled(settings) != 0) == c.logWindow);
            CHECK(NorvuClientStop());
        }
        CHECK(NorvuClientGetAppLogic() == nullptr);
        NorvuClientUninitialize();
    });
}

// The bundle built at start, from the base bundle of the folder the plug-in
// names, is the one the manager link and the calls' TLS verify against.
TEST_F(NorvuClientApiDeathTest, SignInAndCallsVerifyAgainstTheBundleBuiltAtStart) {
    // Both folders end in a slash because the expected path is made by simply appending the file
    // name. Only the base folder is created here; the test leaves the bundle folder to the start.
    const std::string base = folder_.string() + "/plugin/", bundle = folder_.string() + "/bundle/";
    std::filesystem::create_directories(base);
    const std::string authority = "-----BEGIN CERTIFICATE-----\nTUlJ\n-----END CERTIFICATE-----\n";
    std::ofstream(base + APP_CERTIFICATE_BASE_NAME) << authority;
    InChild([&] {
        Recorder recorder;
        NorvuClientStartParams params{};
        params.certificateBundleFolder = bundle.c_str();
        params.baseCertificateFolder = base.c_str();
        CHECK(Start(&recorder, &params));
        char path[260] = "";
        AppLogicGetCertificateBundle(NorvuClientGetAppLogic(), path, sizeof path);
        CHECK(path == bundle + APP_CERTIFICATE_BUNDLE_NAME);
        std::ifstream written(path);
        // Only as many bytes as the base bundle has are read back. The written file has to begin
        // with that text unchanged; what comes after it is not compared.
        std::string head(authority.size(), '\0');
        CHECK(written.read(head.data(), (std::streamsize)head.size()) && head == authority);
        CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

TEST_F(NorvuClientApiDeathTest, VersionTextFromTheBuildTag) {
    InChild([&] {
        struct Case {
            const char *tag;
            const char *text;
        };
        // A recognised tag becomes the version, two spaces, the build number in brackets and a
        // closing space. Any other tag comes back unchanged. Three digits are enough for a build
        // number (123), two are not (06), and the last row shows that a version with too many
        // parts is refused as well.
        const Case cases[] = {
            {"Norvu-RELEASE-1.0.3-00060", "1.0.3  (00060) "},
            {"Norvu-RELEASE-2.11-123", "2.11  (123) "},
            {"Norvu-RELEASE-1.0.3-06", "Norvu-RELEASE-1.0.3-06"},   // build number too short
            {"Norvu-RELEASE-1-00060", "Norvu-RELEASE-1-00060"},     // one ended run
            {"Norvu-BUILD-1.0.3-00060", "Norvu-BUILD-1.0.3-00060"}, // no release marker
            {"RELEASE-1.2.3.4.5.6.7-999", "RELEASE-1.2.3.4.5.6.7-999"},
        };
        for (const Case &c : cases) {
            Recorder recorder;
            NorvuClientStartParams params{};
            params.buildTag = c.tag;
            CHECK(Start(&recorder, &params));
            char text[64];
            NorvuClientGetVersionText(text, sizeof text);
            // Written out instead of using CHECK, so that the message shows the tag and the text
            // it gave.
            if (strcmp(text, c.text) != 0) {
                fprintf(stderr, "%s gave \"%s\"\n", c.tag, text);
                _exit(1);
            }
            // Filled beforehand, so that even a partial write or an early terminator would show in
            // the comparison.
            char small[4] = "abc";
            NorvuClientGetVersionText(small, sizeof small);
            CHECK(strcmp(small, "abc") == 0); // a text that does not fit leaves the buffer
            CHECK(NorvuClientStop());
        }
        // The 7 is a marker: the call fails, and the marker must still be there afterwards, so the
        // output is not written on failure.
        int32_t isProtected = 7;
        CHECK(NorvuClientIsProtectedModeProcess(&isProtected) == static_cast<int32_t>(0x80004001u));
        CHECK(isProtected == 7);
        NorvuClientUninitialize();
    });
}

// A port in the start parameters brings the helper server up on the framework's
// loop with the installation's identifier, and stop releases the port; a port
// nobody can bind fails the start without a report.
TEST_F(NorvuClientApiDeathTest, HelperServerServesTheStartedEngine) {
    InChild([&] {
        // Set before any start, because the identifier is also written below the data folder, and
        // that has to stay inside the folder of this test.
        setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        // Binds a listening socket to the loopback address of one family. With port 0 the system
        // picks a free port, and getsockname reads back which one. The result is used only for the
        // IPv4 call.
        auto listenOn = [](int family, uint16_t port, int *fd) {
            *fd = socket(family, SOCK_STREAM, 0);
            sockaddr_in6 v6{};
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = htons(port);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = htons(port);
            const bool bound = family == AF_INET ? bind(*fd, reinterpret_cast<sockaddr *>(&v4), sizeof v4) == 0
                                                 : bind(*fd, reinterpret_cast<sockaddr *>(&v6), sizeof v6) == 0;
            CHECK(bound && listen(*fd, 4) == 0);
            socklen_t length = sizeof v4;
            getsockname(*fd, reinterpret_cast<sockaddr *>(&v4), &length);
            return ntohs(v4.sin_port);
        };
        int v4 = -1, v6 = -1;
        const uint16_t port = listenOn(AF_INET, 0, &v4);
        // The same port is taken on IPv6 too, so that the helper server finds neither loopback
        // address free.
        listenOn(AF_INET6, port, &v6);
        Recorder recorder;
        NorvuClientStartParams params{};
        params.helperServerPort = port;
        CHECK(!Start(&recorder, &params));
        // {0, 0} means that no failure message came, unlike the failures of the other start steps.
        CHECK(recorder.Failure() == std::make_pair(0u, 0u));
        close(v4);
        close(v6);

        // With both sockets closed the same parameters succeed, which also shows that the failed
        // start left nothing in the way.
        CHECK(Start(&recorder, &params));
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        timeval bound{60, 0};
        // Limits each recv to 60 seconds, so a server that never answers ends the read loop
        // instead of hanging the test.
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CHECK(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0);
        const std::string request =
            "GET /?retrieve=eid HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
        // MSG_NOSIGNAL turns a connection already closed by the server into a failed check here;
        // otherwise SIGPIPE would end the child without a message.
        CHECK(send(client, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()));
        std::string reply;
        char c;
        // Reads byte by byte until the blank line after the headers is followed by "eid=". A
        // closed connection or the timeout ends the loop as well.
        while (reply.find("\r\n\r\neid=") == std::string::npos && recv(client, &c, 1, 0) == 1)
            reply += c;
        CHECK(reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
        close(client);
        // The identifier is kept in two places, one below the data folder and one below the
        // settings folder, each file 38 bytes long.
        CHECK(std::filesystem::file_size(folder_ / "data/Norvu/Data/session.guid") == 38);
        CHECK(std::filesystem::file_size(folder_ / "config/Norvu/Norvu Desktop/session.guid") == 38);
        CHECK(NorvuClientStop());
        // A new socket is needed because the first one is closed. The refused connection shows
        // that the stop has released the listening port.
        const int late = socket(AF_INET, SOCK_STREAM, 0);
        CHECK(connect(late, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0);
        close(late);
        NorvuClientUninitialize();
    });
}

} // namespace
