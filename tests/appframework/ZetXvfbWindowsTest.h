// A fixture for the window layer on an Xvfb server that each test starts, with
// the UI library up and xdotool at hand (its input goes through XTEST, as a
// user's does).
#pragma once

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestXvfb.h"

class ZetXvfbWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const ZetTestPeerProgram kXvfb{"Xvfb", {}, "Xvfb (package xvfb)"};
        static const ZetTestPeerProgram kXdotool{"xdotool", {}, "xdotool (package xdotool)"};
        ZET_TEST_PEER_FIND(xvfb, kXvfb);
        ZET_TEST_PEER_FIND(xdotool, kXdotool);
        xdotool_ = xdotool;
        Display *probe = ZetTestXvfbStart(&server_, xvfb, &name_);
        ASSERT_NE(probe, nullptr) << name_ << " " << server_.Output();
        XCloseDisplay(probe);
        ZetWindowSelectDisplay(name_.c_str());
        ASSERT_TRUE(ZetUiInitialize());
        initialized_ = true;
    }
    void TearDown() override {
        if (initialized_)
            ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
    }

    // A program's output on the test's display.
    std::string Run(const std::string &program, const std::string &arguments) {
        return ZetTestXvfbRun(name_, program, arguments);
    }
    std::string Xdotool(const std::string &arguments) { return Run(xdotool_, arguments); }
    // The window's X id as the tools take it.
    static std::string Id(const ZetWindow *window) {
        return std::to_string(reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(window)));
    }

    ZetTestPeerProcess server_;
    std::string name_;
    std::string xdotool_;
    bool initialized_ = false;
    ZetTestAllocator allocator_;
};
