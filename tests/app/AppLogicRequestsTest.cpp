// The requests the logic answers by default: the audio debug window behind the
// private-request envelope, the envelope's size, and unknown numbers.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "AppLogicTestHarness.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAudioDebugDialog.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

class AppLogicRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetLogRegisterCategory("AppEvents", "Application events");
        ZetWindowSelectDisplay(""); // windows in memory
        ASSERT_TRUE(ZetUiInitialize());
        ui_ = true;
        logic_.operations = AppLogicHarness::FakeOperations();
        ASSERT_NE(AppLogicConstruct(&logic_, nullptr, nullptr, 0, nullptr, allocator_), nullptr);
        constructed_ = true;
    }
    void TearDown() override {
        if (constructed_)
            AppLogicDestruct(&logic_);
        if (ui_)
            ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
    }
    int32_t Private(uint32_t type, uint32_t size = sizeof(NorvuClientPrivateRequest)) {
        NorvuClientPrivateRequest envelope{type, 0, 0, 0};
        return AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, size);
    }

    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    AppLogic logic_{};
    bool ui_ = false;
    bool constructed_ = false;
};

TEST_F(AppLogicRequests, AudioDebugWindowOpensOnceTheApplicationObjectsHandItIn) {
    EXPECT_FALSE(AppLogicShowAudioDebugWindow(&logic_));
    EXPECT_EQ(Private(NORVU_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW), NORVU_CLIENT_REQUEST_RESULT_DONE);

    ZetAudioDebugDialog dialog{};
    ASSERT_NE(ZetAudioDebugDialogConstruct(&dialog, nullptr, nullptr, allocator_), nullptr);
    ZetDialog *view = &dialog.window->dialog;
    EXPECT_FALSE(ZetDialogIsOpen(view));
    AppLogicSetAudioDebugDialog(&logic_, &dialog);
    EXPECT_EQ(Private(NORVU_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_TRUE(ZetDialogIsOpen(view));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > 0; }));
    EXPECT_EQ(ZetWindowMemoryGetTitle(&view->window), "Audio Debug");

    // Taken back before it goes: the request finds nothing to show.
    AppLogicSetAudioDebugDialog(&logic_, nullptr);
    ZetAudioDebugDialogDestruct(&dialog);
    EXPECT_FALSE(AppLogicShowAudioDebugWindow(&logic_));
}

// The flag the helper server answers "canhandleguestlink" with follows byte 0
// of the record; an envelope without a record leaves it.
TEST_F(AppLogicRequests, ClientLinkFlagFollowsItsRecord) {
    EXPECT_EQ(logic_.clientLinkEnabled.load(), 0);
    for (uint8_t value : {uint8_t(1), uint8_t(0)}) {
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_SET_ENABLE_CLIENT_LINK,
                                           uint64_t(reinterpret_cast<uintptr_t>(&value)), 1, 0};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(logic_.clientLinkEnabled.load(), value);
    }
    logic_.clientLinkEnabled = 1;
    EXPECT_EQ(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_ENABLE_CLIENT_LINK), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(logic_.clientLinkEnabled.load(), 1);
}

// The participant identifier is taken from a record of exactly 129 bytes and
// never read beyond it; the far-end camera requests check their sizes.
TEST_F(AppLogicRequests, ParticipantIdentifierAndFarEndCameraRequests) {
    char pid[129];
    memset(pid, 'p', sizeof pid); // no terminator within the record
    const struct {
        uint32_t size;
        const char *kept;
    } cases[] = {{128, ""}, {129, nullptr}, {130, nullptr}};
    for (const auto &c : cases) {
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_SET_PID,
                                           uint64_t(reinterpret_cast<uintptr_t>(pid)), c.size, 0};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        char out[200];
        AppLogicGetPid(&logic_, out, sizeof out);
        EXPECT_EQ(std::string(out), c.kept != nullptr ? c.kept : std::string(128, 'p')) << c.size;
    }
    uint8_t info[2] = {7, 7};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CONFERENCE_INFO, info, 1),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CONFERENCE_INFO, info, 2),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(info[0] + info[1], 0);
    auto list = std::make_unique<NorvuClientRequestFeccList>();
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_FECC_LIST, list.get(), sizeof *list - 1),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_FECC_LIST, list.get(), sizeof *list),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(list->numberParticipants, 0u);
    EXPECT_EQ(list->feccParticipantIndex, 24u);
}

TEST_F(AppLogicRequests, EnvelopeSizeAndUnknownNumbers) {
    NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW, 0, 0, 0};
    const struct {
        uint32_t request;
        void *record;
        uint32_t size;
        int32_t result;
        const char *warning; // or null
    } cases[] = {
        {NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope - 1, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE, nullptr},
        {NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope + 1, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE, nullptr},
        {NORVU_CLIENT_REQUEST_PRIVATE, nullptr, sizeof envelope, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE, nullptr},
        {NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_IN, nullptr, 0, NORVU_CLIENT_REQUEST_RESULT_UNKNOWN,
         "Got an unhandled NorvuClientRequest!"},
    };
    for (const auto &c : cases) {
        log_.clear();
        EXPECT_EQ(AppLogicOnRequest(&logic_, c.request, c.record, c.size), c.result) << c.request << " " << c.size;
        if (c.warning != nullptr) {
            EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, c.warning), 1u) << c.request;
        }
    }
    log_.clear();
    EXPECT_EQ(Private(349999), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING,
                         "Received NORVU_CLIENT_REQUEST_PRIVATE that is unknown!(requestType = 349999)"),
              1u);
}

} // namespace
