// The renderer on an Xvfb server started by the test: a window group opens one
// window per RandR monitor titled "Norvu", and a click that xdotool makes in a
// participant's video window reaches the application with that participant.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZetAppRendererCallFixture.h"
#include "ZetXvfbWindowsTest.h"
#include "appframework/ZetAppRendererView.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"
#include "support/ZetTestXvfb.h"

// Named: the folder's tests are built as one unit.
namespace renderer_x11_test {

struct Click {
    uint32_t kind;
    void *source;
};

std::mutex gClicksLock;
std::vector<Click> gClicks;

void RecordClick(ZetAppRenderer *, ZetWindowEvent event, void *, const ZetAppRendererWindowEventInfo *info, void *) {
    if (event != ZET_WINDOW_EVENT_MOUSE_DOWN)
        return;
    std::lock_guard<std::mutex> guard(gClicksLock);
    gClicks.push_back({info->kind, info->source.impl});
}

class AppRendererX11 : public renderer_fixture::AppRendererFixture {
  protected:
    // The display is chosen per test, before the framework brings the window layer up.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}

    void SetUp() override {
        ZetXvfbWindowsOpen(&server_, &name_, &xdotool_);
        if (HasFatalFailure() || IsSkipped())
            return;
        AppRendererFixture::SetUp();
        started_ = true;
    }
    void TearDown() override {
        if (started_)
            AppRendererFixture::TearDown();
        ZetWindowSelectDisplay(nullptr);
        std::lock_guard<std::mutex> guard(gClicksLock);
        gClicks.clear();
    }

    std::string Xdotool(const std::string &arguments) { return ZetTestXvfbRun(name_, xdotool_, arguments); }

    ZetTestPeerProcess server_;
    std::string name_;
    std::string xdotool_;
    bool started_ = false;
};

TEST_F(AppRendererX11, AGroupWindowPerMonitorAndAClickInAVideoWindowNamesItsParticipant) {
    Build(640, 360);
    ZetAppRendererSetWindowEventCallback(&r_, RecordClick);
    renderer_fixture::Party *alice = Join("alice");
    Select({{alice, 0}});
    ASSERT_EQ(ZetWindowGetMonitorCount(), 1u);
    ZetAppRendererWindowGroup *group = ZetAppRendererCreateWindowGroup(&r_, 0, nullptr);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->windowCount, 1u);
    const std::string groupId = std::to_string(reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(group->windows[0])));
    std::string found;
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        found = Xdotool("search --name '^Norvu$'");
        return found.find(groupId) != std::string::npos;
    })) << found;

    const uint32_t index = Binding(&alice->video)->dynamicWindowIndex;
    ASSERT_LT(index, ZET_APP_RENDERER_VIDEO_WINDOWS);
    EXPECT_EQ(r_.videoWindowParent[index], group->windows[0]);
    const std::string videoId =
        std::to_string(reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&r_.videoWindows[index])));
    ASSERT_NE(videoId, "0");
    // Clicks land on the group window until the server has mapped the video window in it.
    Click seen{0, nullptr};
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        Xdotool("mousemove --sync --window " + videoId + " 40 30 click 1");
        std::lock_guard<std::mutex> guard(gClicksLock);
        for (const Click &c : gClicks)
            if (c.kind != 0)
                seen = c;
        return seen.kind != 0;
    }));
    EXPECT_EQ(seen.kind, 2u);
    EXPECT_EQ(seen.source, alice->video.impl);
}

} // namespace renderer_x11_test
