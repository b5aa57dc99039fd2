// The plug-in module as a browser loads it: the host layer runs it on its
// browser thread, on the recording fake engine.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/NorvuClient.h"
#include "plugin/NorvuWebConfig.h"
#include "plugin/host/NorvuPluginHost.h"
#include "support/NorvuClientFake.h"
#include "support/ZetTestWait.h"
#include "plugin/PluginTestSupport.h"

namespace {

// The factory test expects a description of its own for this exact string only; a longer string
// that begins with it counts as unknown.
constexpr const char kMime[] = "application/x-norvuweb-1.0.3.00060";
// An origin that may script without an entry in the allowed-origins file, so most tests need no
// config file.
constexpr const char kLocal[] = "norvu://local";

// A private folder per test for the XDG state and config folders.
class PluginHostTest : public ::testing::Test {
protected:
    // Runs before Load(), because loading the module already creates the log folder and hands its
    // path to the engine. Both variables therefore have to point into the private folder by then.
    void SetUp() override {
        NorvuFakeReset();
        std::string pattern = (std::filesystem::temp_directory_path() / "plugin_tests.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and
        // afterwards the pattern itself holds the name of the new folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // The variables belong to the whole process and outlive the test; the last argument, 1,
        // lets each SetUp replace the values of the test before.
        setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    }
    // The host goes first, so that the folder with the module's log path is not removed under a
    // live host.
    void TearDown() override {
        host_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Puts a fresh host in host_ and loads the module into it. The old host is destroyed by the
    // assignment, before the new load begins, and references returned by earlier calls are
    // dangling from then on. A failed load is reported but does not end the test, since EXPECT is
    // used in a function that returns a value.
    NorvuPluginHost &Load() {
        host_ = std::make_unique<NorvuPluginHost>();
        std::string error;
        EXPECT_TRUE(host_->load(NORVU_TEST_PLUGIN, error)) << error;
        return *host_;
    }
    // Keeps two kinds of failure apart: a call that cannot be made fails the test here, while a
    // method that ran and refused hands its answer back. A refused "start", for instance, passes
    // the check and returns a variant holding false.
    FB::variant Call(int instance, const std::string &method, FB::VariantList args = {}) {
        FB::variant result;
        std::string error;
        EXPECT_TRUE(host_->invoke(instance, method, args, result, error)) << method << ": " << error;
        return result;
    }
    // Several tests call this only for its side effect: reading a property gives the instance its
    // scriptable object without starting a connection.
    FB::variant Get(int instance, const std::string &name) {
        FB::variant result;
        std::string error;
        EXPECT_TRUE(host_->getProperty(instance, name, result, error)) << name << ": " << error;
        return result;
    }
    // A started instance on a window of the given size, not yet attached.
    int Connected(uint32_t &window, uint32_t width = 640, uint32_t height = 480) {
        // Parent 0 makes it a top-level window; the id goes back through the reference so that the
        // caller can attach it later.
        window = host_->createWindow(0, "page", width, height);
        const int instance = host_->createInstance(kMime, kLocal);
        EXPECT_NE(instance, 0);
        EXPECT_TRUE(Call(instance, "start").convert_cast<bool>());
        return instance;
    }
    // Picks out, in the order sent, the calls that carry a window or a rectangle: private
    // requests, which callers tell apart by privateNumber, and resize events. Starts, stops and
    // other requests are left out, so tests can count what attach, detach and resize caused.
    static std::vector<NorvuFakeCall> WindowCalls() {
        std::vector<NorvuFakeCall> picked;
        for (NorvuFakeCall &call : NorvuFakeCalls())
            if ((call.function == "SendRequest" && call.number == NORVU_CLIENT_REQUEST_PRIVATE) ||
                (call.function == "SendEvent" && call.number == NORVU_CLIENT_IN_EVENT_RESIZE))
                picked.push_back(call);
        return picked;
    }
    // Matches a part of a line, so callers can leave out whatever surrounds the text they look
    // for.
    static bool Logged(const std::string &text) {
        for (const NorvuFakeLogLine &line : NorvuFakeLogLines())
            if (line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The raw bytes of a rectangle at the origin, for comparing with the record the fake kept of a
    // call. Rect(0, 0) is all zeros, which is what a detach sends.
    static std::vector<uint8_t> Rect(uint32_t width, uint32_t height) {
        NorvuRect rect = {0, 0, width, height};
        const auto *bytes = reinterpret_cast<const uint8_t *>(&rect);
        return std::vector<uint8_t>(bytes, bytes + sizeof rect);
    }
    // Takes 64 bits although the host's window ids have 32: the engine's record holds the wide
    // form, and a four-byte value would never compare equal to it.
    static std::vector<uint8_t> Window(uint64_t id) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&id);
        return std::vector<uint8_t>(bytes, bytes + sizeof id);
    }

    // The test's private folder, without a slash at the end; paths below it are built by appending
    // "/...".
    std::string folder_;
    // Owned here and replaced by Load(); tests that run several rounds also unload or reset it
    // between them.
    std::unique_ptr<NorvuPluginHost> host_;
};

// Checks that the type string selects only the description: the name stays the same and an
// instance is created even for a type the factory does not know.
TEST_F(PluginHostTest, FactoryNamesAndDescribesAndIgnoresTheMimeType) {
    NorvuPluginHost &host = Load();
    struct Case {
        const char *mime;
        const char *description;
    } cases[] = {{kMime, "Norvu Web Plugin"},
                 {"application/x-other", "Unknown Description"},
                 {"", "Unknown Description"},
                 {"application/x-norvuweb-1.0.3.00060::Norvu Web Plugin;", "Unknown Description"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mime);
        EXPECT_EQ(host.pluginName(c.mime), "NorvuWeb");
        EXPECT_EQ(host.pluginDescription(c.mime), c.description);
    }
    EXPECT_NE(host.createInstance("application/x-other", kLocal), 0);

    // A second load in the same process initialises nothing again.
    NorvuPluginHost second;
    std::string error;
    ASSERT_TRUE(second.load(NORVU_TEST_PLUGIN, error)) << error;
    EXPECT_EQ(NorvuFakeCallsOf("Initialize").size(), 1u);
    // The first host still holds the module, so this unload must not shut down the engine they
    // share.
    second.unload();
    EXPECT_TRUE(NorvuFakeCallsOf("Uninitialize").empty());
}

// Runs one full load and unload per state of the log folder: missing, already there, and
// impossible to create. Each round checks the engine calls at both ends, the log parameters and
// the mode of the folder that was used.
TEST_F(PluginHostTest, StaticInitializeAndDeinitialize) {
    // Ends in a slash because it is also the expected log folder of the fallback case, and the
    // module reports its folder with one.
    const std::string state = folder_ + "/state/";
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::string folder;
        mode_t mode;
    } cases[] = {
        {"made", [] {}, state + "norvu/NorvuWeb/", 0700},
        {"kept", [&] { std::filesystem::create_directories(state + "norvu/NorvuWeb");
                       // The mode is set separately because create_directories is subject to the
                       // umask. 0750 differs from the 0700 of a folder the module makes, so the
                       // check shows that an existing folder keeps its mode.
                       chmod((state + "norvu/NorvuWeb").c_str(), 0750); },
         state + "norvu/NorvuWeb/", 0750},
        // "norvu" is a file: the state folder itself takes the logs.
        {"fallback", [&] { mkdir(state.c_str(), 0700);
                           // A plain file named "norvu" makes it impossible to create
                           // "norvu/NorvuWeb" below it.
                           std::ofstream(state + "norvu") << "x"; },
         state, 0700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        // The previous round unloaded its module before this reset, so its Stop and Uninitialize
        // are not in the new record and calls[0] is the first call of the coming load.
        NorvuFakeReset();
        c.prepare();
        Load();
        std::vector<NorvuFakeCall> calls = NorvuFakeCalls();
        ASSERT_GE(calls.size(), 2u);
        // The order matters here: the console log is configured before the engine is initialised.
        EXPECT_EQ(calls[0].function, "ConsoleLogConfigure");
        EXPECT_EQ(calls[0].number, 100u);
        EXPECT_EQ(calls[1].function, "Initialize");
        EXPECT_TRUE(NorvuFakeHasCallback());
        NorvuFakeLogParams params = NorvuFakeInitializeParams();
        EXPECT_EQ(params.levelsAndCategories, "fatal error warning info@AppGui info@App info@AppEmcpClient info@ZetApp");
        EXPECT_EQ(params.maxLogFileSize, 5000000u);
        EXPECT_EQ(params.logDirectory, c.folder);
        EXPECT_EQ(params.logFilePrefix, "NorvuWeb_");
        struct stat info;
        ASSERT_EQ(stat(c.folder.c_str(), &info), 0);
        // The mask drops the file type bits that st_mode carries next to the permissions.
        EXPECT_EQ(info.st_mode & 0777, c.mode);
        EXPECT_TRUE(Logged("NorvuWeb::StaticInitialize(): version is 1.0.3.00060, MIME type is "
                           "application/x-norvuweb-1.0.3.00060"));
        EXPECT_TRUE(Logged("NorvuWeb::StaticInitialize(): path to log files is " + c.folder));

        host_->unload();
        calls = NorvuFakeCalls();
        ASSERT_GE(calls.size(), 2u);
        // Stop comes directly before Uninitialize even though no instance was ever created in this
        // round.
        EXPECT_EQ(calls[calls.size() - 2].function, "Stop");
        EXPECT_EQ(calls.back().function, "Uninitialize");
        EXPECT_TRUE(Logged("NorvuWeb::StaticDeinitialize(): entered"));
    }
}

// Covers the cache for out-events raised while no page is connected. 7001 and 7002 come before any
// instance exists, start delivers them in order ahead of the success event, and 7003 then follows
// the normal way.
TEST_F(PluginHostTest, EarlyOutEventsReachThePageOnceBeforeConnectionSuccess) {
    NorvuPluginHost &host = Load();
    // The load above has registered the engine callback, so these events do reach the plug-in,
    // which has no page to give them to yet.
    RaiseMarked(7001);
    RaiseMarked(7002);
    const int instance = host.createInstance(kMime, kLocal);
    auto page = host.createPageObject();
    // The page's method runs on the host's browser thread while the test thread reads the result.
    std::mutex lock;
    std::vector<uint32_t> seen;
    page->setMethod("onEvent", [&](const FB::VariantList &args) {
        const uint32_t type = OutEventMark(FB::toVariantMap(args.at(0)));
        // Engine log lines and whatever earlier tests left in the cache are not this test's.
        if ((type > 7000 && type < 7100) || type == NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(type);
        }
        return FB::variant();
    });
    std::string error;
    // Object and method are set before start, because start is the moment the cached events are
    // handed out.
    ASSERT_TRUE(host.setProperty(instance, "outEventCallbackObject", FB::variant(FB::JSObjectPtr(page)), error));
    ASSERT_TRUE(host.setProperty(instance, "outEventCallbackMethod", FB::variant("onEvent"), error));
    ASSERT_TRUE(Call(instance, "start").convert_cast<bool>());
    RaiseMarked(7003);
    // Lets the calls queued for the browser thread finish; without it the comparison could run
    // before 7003 has arrived.
    host.drain();
    std::lock_guard<std::mutex> guard(lock);
    // Comparing the whole list checks order and count together: an event delivered twice would
    // make it longer.
    EXPECT_EQ(seen, (std::vector<uint32_t>{7001, 7002, NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS, 7003}));
}

// Out-events as the page's event with read-only members; after stop the
// engine's events wait for the next page that connects, not the one that
// stopped; a second start on the same object is refused with 270001.
TEST_F(PluginHostTest, OutEventsAsEventsAndAfterStopForTheNextPage) {
    NorvuPluginHost &host = Load();
    // One out-event as a listener saw it: the instance that listened, the event's mark, and
    // whether writing to its "type" was refused.
    struct Seen {
        int instance;
        uint32_t type;
        bool readOnly;
    };
    std::mutex lock;
    std::vector<Seen> seen;
    // Registers the listener and then turns off useCallbackForOutEvents, so that out-events arrive
    // as "onouteventcallback" and not through a callback method.
    auto listen = [&](int instance) {
        // The instance is captured by value because the listener outlives the call to listen; the
        // lock and the list belong to the test, which drains the host before reading them.
        host.addEventListener(instance, [&, instance](const std::string &name, const FB::VariantList &args) {
            if (name != "onouteventcallback")
                return;
            FB::JSAPIPtr object = std::get<FB::JSAPIPtr>(args.at(0).value());
            std::string error;
            // The write is tried before the members are read. Had it taken effect, the type would
            // no longer be a known name, the mark would be 0 and the event would be missing from
            // the list as well.
            const bool readOnly = !object->SetProperty("type", FB::variant(uint32_t(1)), error);
            const uint32_t number = OutEventMark(OutEventMembers(object));
            // Keeps the marks of this test and the plug-in's own events, which start at 270000;
            // engine events without a mark give 0 and drop out.
            if ((number > 7000 && number < 7100) || number >= 270000) {
                std::lock_guard<std::mutex> guard(lock);
                seen.push_back({instance, number, readOnly});
            }
        });
        std::string error;
        EXPECT_TRUE(host.setProperty(instance, "useCallbackForOutEvents", FB::variant(false), error)) << error;
    };
    const int first = host.createInstance(kMime, kLocal);
    listen(first);
    ASSERT_TRUE(Call(first, "start").convert_cast<bool>());
    ASSERT_TRUE(Call(first, "stop").convert_cast<bool>());
    // Raised while no page is connected: the first has stopped and the second does not exist yet.
    RaiseMarked(7050);
    const int second = host.createInstance(kMime, kLocal);
    listen(second);
    ASSERT_TRUE(Call(second, "start").convert_cast<bool>());
    EXPECT_FALSE(Call(second, "start").convert_cast<bool>());
    // The engine it started can still be stopped.
    EXPECT_TRUE(Call(second, "stop").convert_cast<bool>());
    EXPECT_FALSE(Call(second, "isStarted").convert_cast<bool>());
    host.drain();

    std::lock_guard<std::mutex> guard(lock);
    // 7050 comes before the second instance's success event and never reaches the first. The
    // failure at the end comes from the refused second start.
    const std::vector<std::pair<int, uint32_t>> expected = {
        {first, NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS},
        {second, 7050},
        {second, NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS},
        {second, NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_FAILURE}};
    // Seen has no comparison of its own, so the instance and mark are copied into pairs and the
    // read-only flag is checked along the way.
    std::vector<std::pair<int, uint32_t>> got;
    for (const Seen &s : seen) {
        got.push_back({s.instance, s.type});
        EXPECT_TRUE(s.readOnly);
    }
    EXPECT_EQ(got, expected);
}

// Attaching makes exactly two engine calls, first the window and then its rectangle, with the size
// taken from the host's window. No resize event is sent.
TEST_F(PluginHostTest, AttachSendsWindowThenRectangleAndTellsThePage) {
    NorvuPluginHost &host = Load();
    uint32_t window = 0;
    const int instance = Connected(window, 640, 480);
    // Atomic because the listener counts on the browser thread.
    std::atomic<int> attachedEvents{0};
    host.addEventListener(instance, [&](const std::string &name, const FB::VariantList &) {
        if (name == "onpluginwindowattached")
            ++attachedEvents;
    });
    ASSERT_TRUE(host.attachWindow(instance, window));
    std::vector<NorvuFakeCall> calls = WindowCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].privateNumber, NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW);
    EXPECT_EQ(calls[0].record, Window(window));
    EXPECT_EQ(calls[1].privateNumber, NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT);
    EXPECT_EQ(calls[1].record, Rect(640, 480));
    host.drain();
    EXPECT_EQ(attachedEvents.load(), 1);
    EXPECT_TRUE(Get(instance, "pluginWindowAttached").convert_cast<bool>());
}

// Two separate checks can refuse an attach. With a scriptable object, the instance's own
// connection counts; without one, it matters whether the engine is already running for somebody
// else. The log line shows which check was hit.
TEST_F(PluginHostTest, AttachIsRefusedWithoutConnectionOrWhileAnotherRunsTheEngine) {
    NorvuPluginHost &host = Load();
    const uint32_t window = host.createWindow(0, "page", 320, 240);

    // A scriptable object that has not started.
    const int idle = host.createInstance(kMime, kLocal);
    // This read also creates the scriptable object; without it the attach would go through, as it
    // does for the bare instance in the detach test.
    EXPECT_FALSE(Get(idle, "pluginWindowAttached").convert_cast<bool>());
    EXPECT_FALSE(host.attachWindow(idle, window));
    EXPECT_TRUE(Logged("NorvuWeb::onWindowAttached() no plug-in connection!"));

    // No scriptable object, and another instance runs the engine.
    uint32_t other = 0;
    Connected(other);
    const int fresh = host.createInstance(kMime, kLocal);
    EXPECT_FALSE(host.attachWindow(fresh, window));
    EXPECT_TRUE(Logged("NorvuWeb::onWindowAttached() norvuClient already started!"));
    // Covers both refusals at once: Connected() starts an instance but attaches nothing, so any
    // call found here would come from a refused attach.
    EXPECT_TRUE(WindowCalls().empty());
}

TEST_F(PluginHostTest, DetachSendsZerosOnlyWhenConnected) {
    NorvuPluginHost &host = Load();
    const uint32_t window = host.createWindow(0, "page", 320, 240);
    // Without a scriptable object on an engine that is not started, attach sends and detach does not.
    const int bare = host.createInstance(kMime, kLocal);
    ASSERT_TRUE(host.attachWindow(bare, window));
    ASSERT_EQ(WindowCalls().size(), 2u);
    // Detach reports success although it sends nothing, so the count stays at the two calls made
    // by the attach.
    EXPECT_TRUE(host.detachWindow(bare));
    EXPECT_EQ(WindowCalls().size(), 2u);
    host.destroyInstance(bare);

    NorvuFakeReset();
    // Destroys the host that the reference above points to, which is why the rest of the test goes
    // through host_.
    Load();
    uint32_t mine = 0;
    const int instance = Connected(mine);
    ASSERT_TRUE(host_->attachWindow(instance, mine));
    EXPECT_TRUE(host_->detachWindow(instance));
    std::vector<NorvuFakeCall> calls = WindowCalls();
    // Two calls from the attach and two from the detach; the detach keeps the same order, window
    // before rectangle, with zeros in both.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].privateNumber, NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW);
    EXPECT_EQ(calls[2].record, Window(0));
    EXPECT_EQ(calls[3].privateNumber, NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT);
    EXPECT_EQ(calls[3].record, Rect(0, 0));
}

// A resize always reports success here; what differs is the size sent. An attached instance sends
// the new size, a detached but connected one repeats the last size, and one that never started
// sends nothing.
TEST_F(PluginHostTest, ResizeSendsTheSizeOrThePreviousOneAndNothingWhenNotConnected) {
    NorvuPluginHost &host = Load();
    uint32_t window = 0;
    const int instance = Connected(window);
    ASSERT_TRUE(host.attachWindow(instance, window));
    EXPECT_TRUE(host.resizeWindow(instance, window, 800, 600));
    ASSERT_TRUE(host.detachWindow(instance));
    // Not attached: the previous size goes again.
    EXPECT_TRUE(host.resizeWindow(instance, window, 1024, 768));
    // Attach and detach use private requests, so the only events counted here are those of the two
    // resizes. 1024 by 768 appears in neither of them.
    std::vector<NorvuFakeCall> resizes = NorvuFakeCallsOf("SendEvent");
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0].number, static_cast<uint32_t>(NORVU_CLIENT_IN_EVENT_RESIZE));
    EXPECT_EQ(resizes[0].record, Rect(800, 600));
    EXPECT_EQ(resizes[1].record, Rect(800, 600));

    // An instance that has not started sends nothing.
    const int idle = host.createInstance(kMime, kLocal);
    // Creates the scriptable object, so that the resize meets an instance that has one but no
    // connection.
    Get(idle, "version");
    EXPECT_TRUE(host.resizeWindow(idle, window, 200, 100));
    EXPECT_EQ(NorvuFakeCallsOf("SendEvent").size(), 2u);
}

// Each resize restarts a wait of 1000 ms, and only when it runs out is the top-level window
// repainted, provided its title contains "chrome" in any case.
TEST_F(PluginHostTest, RepaintOnceAfterBurstOnlyForChromeTitles) {
    NorvuPluginHost &host = Load();
    // Time now moves only through advanceClock, so the wait can be checked to the millisecond.
    host.useManualClock();
    struct Case {
        const char *title;
        uint32_t repaints;
    } cases[] = {{"Meeting - CHROME", 1}, {"Meeting - Firefox", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // A chain of three windows: the plug-in's window lies in the frame, which lies in the
        // top-level window. Only the last carries the title under test, so the plug-in has to
        // climb the parents to find it.
        const uint32_t top = host.createWindow(0, c.title, 1280, 800);
        const uint32_t frame = host.createWindow(top, "frame", 1280, 700);
        const uint32_t window = host.createWindow(frame, "plug-in", 640, 480);
        const int instance = host.createInstance(kMime, kLocal);
        ASSERT_TRUE(Call(instance, "start").convert_cast<bool>());
        ASSERT_TRUE(host.attachWindow(instance, window));
        // Four resizes with 999 ms after each add up to 3996 ms without a repaint, because no gap
        // reaches 1000 ms. The single millisecond after the loop completes the last wait.
        for (uint32_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(host.resizeWindow(instance, window, 600 + i, 400));
            host.advanceClock(999);
        }
        EXPECT_EQ(host.invalidations(top), 0u);
        host.advanceClock(1);
        if (c.repaints != 0) {
            // The repaint comes from the timer's own thread, so it may show up slightly after the
            // clock has moved.
            EXPECT_TRUE(ZetTestWaitUntil([&] { return host.invalidations(top) == c.repaints; }));
        }
        // Long enough for several more waits; a timer that repeated itself would push the count
        // above the expected one.
        host.advanceClock(5000);
        host.destroyInstance(instance);
        // Unloading joins the timer: nothing more can come.
        host.unload();
        EXPECT_EQ(host.invalidations(top), c.repaints);
        EXPECT_EQ(host.invalidations(frame) + host.invalidations(window), 0u);
        std::string error;
        // Loads into the same host, so the reference and the manual clock stay valid for the next
        // title.
        ASSERT_TRUE(host.load(NORVU_TEST_PLUGIN, error)) << error;
    }
}

// Destroys an instance in four states and checks what it still sends: a leave only from within a
// conference, a stop whenever it has started the engine, and the leave before the stop.
TEST_F(PluginHostTest, ShutdownLeavesAConferenceThenStopsTheEngine) {
    struct Case {
        const char *name;
        int starts;
        bool inConference;
        bool leave;
        bool stop;
    } cases[] = {{"in a conference", 1, true, true, true},
                 {"connected", 1, false, false, true},
                 // The refused second start clears the connection; the engine still holds the object.
                 {"started twice", 2, false, false, true},
                 {"never started", 0, false, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NorvuFakeReset();
        NorvuPluginHost &host = Load();
        NorvuFakeSetAnswerLeave(true);
        const int instance = host.createInstance(kMime, kLocal);
        Get(instance, "version");
        // Only the first start may succeed; in the "started twice" case the second is refused.
        for (int i = 0; i < c.starts; ++i)
            EXPECT_EQ(Call(instance, "start").convert_cast<bool>(), i == 0);
        if (c.inConference) {
            NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE, nullptr, 0);
            ASSERT_TRUE(Get(instance, "inConference").convert_cast<bool>());
        }
        // Everything recorded up to here belongs to the preparation; only later calls are
        // attributed to the destruction.
        const size_t before = NorvuFakeCalls().size();
        host.destroyInstance(instance);
        // Copied before the host is reset below, since unloading the module stops the engine too
        // and would add a Stop to the "never started" case.
        std::vector<NorvuFakeCall> calls = NorvuFakeCalls();
        std::vector<std::string> after;
        // Events carry their number in the text, giving "SendEvent201" for a leave, so that one
        // list shows both kind and order.
        for (size_t i = before; i < calls.size(); ++i)
            if (calls[i].function == "SendEvent" || calls[i].function == "Stop")
                after.push_back(calls[i].function + (calls[i].function == "SendEvent" ? std::to_string(calls[i].number) : ""));
        std::vector<std::string> expected;
        if (c.leave)
            expected.push_back("SendEvent201");
        if (c.stop)
            expected.push_back("Stop");
        EXPECT_EQ(after, expected);
        // Unloads now, so that the module's closing calls come before the next round resets the
        // fake.
        host_.reset();
    }
}

// An origin that is not listed can still create an instance and call its methods, but each answers
// as if refused and the engine is never started. Listed origins and the local one work normally.
TEST_F(PluginHostTest, OnlyListedOriginsAndTheLocalOneMayScript) {
    std::filesystem::create_directories(folder_ + "/config/norvu/NorvuWeb");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Load(). The lines cover a comment, a plain entry, and an entry with leading blanks and a
    // trailing comment.
    std::ofstream(folder_ + "/config/norvu/NorvuWeb/allowed-origins")
        << "# meetings\nhttps://meet.example.com\n  https://other.example.org  # second\n";
    NorvuPluginHost &host = Load();

    // Begins with a listed origin, so it would pass a comparison by prefix; only a comparison of
    // the whole string refuses it.
    const std::string stranger = "https://meet.example.com.evil.example";
    const int refused = host.createInstance(kMime, stranger);
    EXPECT_FALSE(Call(refused, "start").convert_cast<bool>());
    EXPECT_FALSE(Call(refused, "isStarted").convert_cast<bool>());
    FB::VariantMap event;
    event["type"] = "InEventLeave";
    EXPECT_FALSE(Call(refused, "sendEvent", {FB::variant(event)}).convert_cast<bool>());
    auto request = host.createPageObject();
    request->SetProperty("type", "RequestGetSendMaxKbps");
    EXPECT_EQ(Call(refused, "sendRequest", {FB::variant(FB::JSObjectPtr(request))}).convert_cast<std::string>(),
              "ErrorPluginNotConnected");
    EXPECT_FALSE(Call(refused, "stop").convert_cast<bool>());
    EXPECT_TRUE(NorvuFakeCallsOf("Start").empty());
    int warnings = 0;
    for (const NorvuFakeLogLine &line : NorvuFakeLogLines())
        if (line.level == 2 && line.text.find(stranger) != std::string::npos)
            ++warnings;
    // Five calls were refused above, yet the origin is reported once and not per call.
    EXPECT_EQ(warnings, 1);

    // The first is the entry with blanks and a comment around it in the file; the second is not in
    // the file at all.
    for (const char *origin : {"https://other.example.org", kLocal}) {
        SCOPED_TRACE(origin);
        const int allowed = host.createInstance(kMime, origin);
        EXPECT_TRUE(Call(allowed, "start").convert_cast<bool>());
        // Stops the engine so that the next origin in the loop can start it.
        EXPECT_TRUE(Call(allowed, "stop").convert_cast<bool>());
    }
}

} // namespace
