// The Mac module as the host loads it: from a stand-in bundle whose Frameworks
// folder holds the engine library (the fake, the real engine, or a wrong one).
// Each bundle gets its own copy of the module, so every load binds afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/NorvuClient.h"
#include "plugin/Mac/MacTestSupport.h"
#include "plugin/Mac/standin/MacStandIn.h"
#include "plugin/host/NorvuPluginHost.h"
#include "support/NorvuClientFake.h"
#include "support/ZetTestWait.h"

namespace {

constexpr char kMimeType[] = "application/x-norvuweb-1.0.3.00060";

// <scratch>/NorvuWeb.plugin/{MacOS/npNorvuWebMac.so, Frameworks/libNorvuClient.so -> engine}.
std::string MakeBundle(const MacScratchFolder &scratch, const char *engine) {
    const std::filesystem::path bundle = scratch.path() / "NorvuWeb.plugin";
    std::filesystem::create_directories(bundle / "MacOS");
    std::filesystem::create_directories(bundle / "Frameworks");
    const std::filesystem::path module = bundle / "MacOS" / "npNorvuWebMac.so";
    // copy_file without options throws when the target exists, so one scratch folder can hold only
    // one bundle.
    std::filesystem::copy_file(NORVU_MAC_PLUGIN, module);
    // Without an engine the Frameworks folder stays empty, which is the missing library case.
    if (engine != nullptr)
        std::filesystem::create_symlink(engine, bundle / "Frameworks" / "libNorvuClient.so");
    return module.string();
}

class MacModule : public ::testing::Test {
protected:
    void SetUp() override {
        NorvuFakeReset();
        MacStandIn::Reset();
        MacStandIn::SetHomeDirectory(scratch_.path().string());
    }
    void TearDown() override { MacStandIn::Reset(); }
    // Tagged with the running test's name, so no two tests of this fixture share a folder.
    MacScratchFolder scratch_{::testing::UnitTest::GetInstance()->current_test_info()->name(), MacUserCacheFolder()};
};

TEST_F(MacModule, LoadRefusesABundleWhoseEngineCannotBeBound) {
    struct Case {
        const char *name;
        const char *engine;
        // Text the error output must contain: the library's file name, or the name of the function
        // that could not be found.
        const char *missing;
    };
    const Case cases[] = {
        {"no engine library", nullptr, "libNorvuClient.so"},
        {"an engine without NorvuClientLogFormatted", NORVU_NINE_ENGINE_LIBRARY, "NorvuClientLogFormatted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the host, so the host is destroyed first and the bundle's files are
        // removed only afterwards.
        MacScratchFolder scratch(std::string("refuse-") + (c.engine != nullptr ? "nine" : "none"),
                                 MacUserCacheFolder());
        const std::string module = MakeBundle(scratch, c.engine);
        NorvuPluginHost host;
        std::string error;
        // Capturing has to begin before the load, as the refusal is written to stderr during it.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(host.load(module, error));
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find(c.missing), std::string::npos) << line;
        // One newline means the refusal is reported once, as a single line.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        // No plug-in code ran: nothing reached the engine.
        EXPECT_TRUE(NorvuFakeCalls().empty());
    }
}

TEST_F(MacModule, FakeEngineSeesTheViewTheLayerAndTheMacStart) {
    const std::string module = MakeBundle(scratch_, NORVU_FAKE_ENGINE_LIBRARY);
    std::filesystem::create_directories(scratch_.path() / "Library/Logs");
    NorvuPluginHost host;
    std::string error;
    ASSERT_TRUE(host.load(module, error)) << error;
    // Loading alone initialises the engine, before an instance exists. The folder is the fixture's
    // home plus the fixed log path, with a closing slash.
    ASSERT_EQ(NorvuFakeInitializeParams().logDirectory, scratch_.path().string() + "/Library/Logs/NorvuWeb/");

    const int instance = host.createInstance(kMimeType, "norvu://local");
    ASSERT_NE(instance, 0);
    const uint32_t window = host.createWindow(0, "page", 640, 360);
    ASSERT_TRUE(host.attachWindow(instance, window));
    const auto layers = MacStandIn::BrowserLayer(window)->sublayers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->autoresizingMask(), 18u);
    EXPECT_TRUE(layers[0]->isAsynchronous());
    // Stays 0 if no matching request was sent, which the check after the loop catches.
    uint64_t view = 0;
    // The size check guards the copy: the record must be exactly the 8 bytes of a view's address.
    // With several matches the last one wins.
    for (const NorvuFakeCall &call : NorvuFakeCallsOf("SendRequest"))
        if (call.privateNumber == NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW && call.record.size() == sizeof view)
            std::memcpy(&view, call.record.data(), sizeof view);
    EXPECT_NE(view, 0u);
    ASSERT_EQ(Mac::NSPanel::livePanels().size(), 1u);
    // The number the engine received is the address of the panel's content view, and start must
    // pass the same number again.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Mac::NSPanel::livePanels()[0]->contentView.get()), view);

    FB::variant started;
    ASSERT_TRUE(host.invoke(instance, "start", {}, started, error)) << error;
    EXPECT_TRUE(started.convert_cast<bool>());
    EXPECT_EQ(NorvuFakeCallsOf("Start").back().window, view);
    std::vector<uint32_t> after;
    // The list runs from loading onward, not just from start, so an early event or request would
    // show up too. Start itself and the requests numbered 199999 are left out.
    for (const NorvuFakeCall &call : NorvuFakeCalls())
        if (call.function == "SendEvent" || (call.function == "SendRequest" && call.number != 199999))
            after.push_back(call.number);
    EXPECT_EQ(after, (std::vector<uint32_t>{102400, 1705}));

    // Detaching alone must remove the layer and the panel; the instance is still alive when both
    // are checked.
    ASSERT_TRUE(host.detachWindow(instance));
    EXPECT_TRUE(MacStandIn::BrowserLayer(window)->sublayers().empty());
    EXPECT_TRUE(Mac::NSPanel::livePanels().empty());
    host.destroyInstance(instance);
}

// The engine is once per process: the real one runs in a child of its own.
TEST_F(MacModule, RealEngineStartsFromTheBundle) {
    // In this style the child runs the test binary again from the start of this test, so SetUp and
    // MakeBundle run in it as well, under its own process id and folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string module = MakeBundle(scratch_, NORVU_ENGINE_LIBRARY);
    std::filesystem::create_directories(scratch_.path() / "config");
    std::filesystem::create_directories(scratch_.path() / "Library/Logs");
    // The child reports through its exit code alone: 0 when start succeeded, the connection event
    // arrived and the log folder exists, otherwise 1.
    EXPECT_EXIT(
        {
            setenv("XDG_CONFIG_HOME", (scratch_.path() / "config").c_str(), 1);
            setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
            setenv("NORVU_VIDEO_FRAMEWORK", "Fake", 1);
            bool ok = false;
            {
                NorvuPluginHost host;
                std::string error;
                if (host.load(module, error)) {
                    const int instance = host.createInstance(kMimeType, "norvu://local");
                    auto page = std::make_shared<MacPageObject>();
                    FB::variant result;
                    host.attachWindow(instance, host.createWindow(0, "page", 640, 360));
                    // Object and method are both set before start, so that the connection event
                    // finds a page to go to.
                    host.setProperty(instance, "outEventCallbackObject", FB::variant(FB::JSObjectPtr(page)), error);
                    host.setProperty(instance, "outEventCallbackMethod", FB::variant("onEvent"), error);
                    // A true result from start is not enough: the success event may come later, so
                    // the child waits for it.
                    ok = host.invoke(instance, "start", {}, result, error) && result.convert_cast<bool>() &&
                         ZetTestWaitUntil([&] { return !page->events("OutEventPluginConnectionSuccess").empty(); });
                    // Stopped whether or not the start worked. ok is already settled, so this
                    // result does not change it.
                    host.invoke(instance, "stop", {}, result, error);
                    host.destroyInstance(instance);
                }
            }
            ok = ok && std::filesystem::is_directory(scratch_.path() / "Library/Logs/NorvuWeb");
            // A re-executed child made a folder of its own, which no destructor removes after _exit.
            std::error_code ignored;
            std::filesystem::remove_all(scratch_.path(), ignored);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
