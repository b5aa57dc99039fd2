// A fixture for windows and their renderers on the in-memory window system,
// whatever the desktop, with the UI library up. Random waits (the device
// factory's build delay) are taken at zero.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "Os/ZetRandom.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"

class ZetInMemoryWindowsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ZetWindowSelectDisplay("");
        ASSERT_TRUE(ZetUiInitialize());
    }
    static void TearDownTestSuite() {
        ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
    }
    void SetUp() override {
        ZetRandomSetTestSource(
            [](void *, uint8_t *buffer, ZetSizeT length) {
                std::memset(buffer, 0, length);
                return ZET_TRUE;
            },
            nullptr);
    }
    void TearDown() override { ZetRandomSetTestSource(nullptr, nullptr); }
};
