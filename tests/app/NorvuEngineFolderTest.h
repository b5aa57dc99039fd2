// A fixture for tests that start the engine in a child process: a new folder
// of the test's own with a config/ folder inside, and the engine's log
// parameters writing there. The folder is made fresh (mkdtemp), never found by
// name: the engine keeps its settings there, and a folder left by an earlier
// process of the same id would start the engine with that run's settings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <string>
#include "app/NorvuClient.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetVideoCapturerFake.h"

class NorvuEngineFolderTest : public ::testing::Test {
  protected:
    NorvuEngineFolderTest(const char *prefix, const char *levels) : prefix_(prefix), levels_(levels) {}

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The death-test child runs SetUp again but never TearDown: it makes its
        // folder inside its parent's, which the parent's TearDown removes.
        const char *parent = getenv(kParentFolderVariable);
        owner_ = parent == nullptr;
        std::string name = prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX";
        std::replace(name.begin(), name.end(), '/', '-');
        std::string pattern =
            ((owner_ ? std::filesystem::temp_directory_path() : std::filesystem::path(parent)) / name).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        folder_ = pattern;
        if (owner_)
            setenv(kParentFolderVariable, folder_.c_str(), 1);
        std::filesystem::create_directories(folder_ / "config");
        logFolder_ = folder_.string() + "/";
        logParams_ = {levels_, 0, logFolder_.c_str(), "Test_"};
    }
    void TearDown() override {
        if (!owner_)
            return;
        unsetenv(kParentFolderVariable);
        std::filesystem::remove_all(folder_);
    }

    // Before the engine starts: its settings in the test's folder, synthetic
    // audio and video devices whatever the machine has.
    void UseSyntheticBackEnds() const {
        setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        setenv("NORVU_VIDEO_FRAMEWORK", "Fake", 1);
    }
    // In the child, the same and windows in memory.
    void UseSyntheticDevices() const {
        UseSyntheticBackEnds();
        ZetWindowSelectDisplay("");
    }

    // An I420 mode at 30 frames a second.
    static ZetVideoCapturerCapability CameraMode(uint32_t width, uint32_t height) {
        ZetVideoCapturerCapability mode{};
        ZetMediaFormatConstructFromString(&mode.format, "I420");
        mode.width = width;
        mode.height = height;
        mode.frameInterval = 33333333;
        return mode;
    }
    // In the child: no cameras but "Desk Camera" and "Room Camera" with these modes.
    static bool UseDeskAndRoomCameras(const ZetVideoCapturerCapability *modes, uint32_t count) {
        unsetenv("NORVU_FAKE_CAMERA_FILES");
        ZetFakeCameraReset();
        ZetFakeCameraRemove(ZET_FAKE_CAMERA_PATTERN_ID);
        return ZetFakeCameraAdd("Desk Camera", "cam-desk", "", modes, count) &&
               ZetFakeCameraAdd("Room Camera", "cam-room", "", modes, count);
    }

    std::filesystem::path folder_;
    std::string logFolder_;
    NorvuClientLogParams logParams_{};

  private:
    static constexpr const char *kParentFolderVariable = "NORVU_TEST_ENGINE_FOLDER";
    std::string prefix_;
    const char *levels_;
    bool owner_ = true;
};
