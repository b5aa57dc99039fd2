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

// Finds Xvfb and xdotool, starts a server and has the window layer take it;
// skips the test (fails it under CI) without them.
inline void ZetXvfbWindowsOpen(ZetTestPeerProcess *server, std::string *name, std::string *xdotoolPath) {
    static const ZetTestPeerProgram kXvfb{"Xvfb", {}, "Xvfb (package xvfb)"};
    static const ZetTestPeerProgram kXdotool{"xdotool", {}, "xdotool (package xdotool)"};
    ZET_TEST_PEER_FIND(xvfb, kXvfb);
    ZET_TEST_PEER_FIND(xdotool, kXdotool);
    *xdotoolPath = xdotool;
    Display *probe = ZetTestXvfbStart(server, xvfb, name);
    ASSERT_NE(probe, nullptr) << *name << " " << server->Output();
    XCloseDisplay(probe);
    ZetWindowSelectDisplay(name->c_str());
}

class ZetXvfbWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetXvfbWindowsOpen(&server_, &name_, &xdotool_);
        if (HasFatalFailure() || IsSkipped())
            return;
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
