// The requests the logic answers by default: the audio debug window behind the
// private-request envelope, the envelope's size, and unknown numbers.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientVocabulary.h"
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
        // The plug-in's muted-server-video row: this engine has no case for it.
        {101004, nullptr, 0, NORVU_CLIENT_REQUEST_RESULT_UNKNOWN, "Got an unhandled NorvuClientRequest!"},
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

// ---- the dispatch over the vocabulary ----

// The public and private numbers the engine answers with a receipt; the
// silent rows and the plug-in's rows stay out.
bool Silent(uint32_t number) {
    return number == 101509 || number == NORVU_CLIENT_REQUEST_DO_RENDER || number == NORVU_CLIENT_REQUEST_PRIVATE ||
           number == 101004 || (number >= NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_DOWN &&
                                number <= NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_MOVE);
}
bool IsPrivate(const NorvuVocabularyRow &row) { return row.family == NorvuVocabularyFamily::PrivateRequest; }
bool IsPublic(const NorvuVocabularyRow &row) { return row.family == NorvuVocabularyFamily::Request; }

class RequestDispatch : public AppLogicRequests {
  protected:
    // A record larger than any request's, zeroed, and the envelope pointing at it.
    int32_t Send(const NorvuVocabularyRow &row, uint32_t size) {
        if (IsPrivate(row)) {
            NorvuClientPrivateRequest envelope{row.number, uint64_t(reinterpret_cast<uintptr_t>(record_.data())),
                                               size, 0};
            return AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        }
        return AppLogicOnRequest(&logic_, row.number, record_.data(), size);
    }
    std::vector<uint8_t> record_ = std::vector<uint8_t>(70000, 0);
};

// Every request of the tables logs "Received" and its constant name once, at
// debug in "AppEvents"; the background and alarm requests at info.
TEST_F(RequestDispatch, EveryNumberLogsItsReceipt) {
    size_t checked = 0;
    for (const NorvuVocabularyRow &row : NorvuClientRequestVocabulary.rows) {
        if ((!IsPublic(row) && !IsPrivate(row)) || Silent(row.number) || row.constantSuffix == nullptr)
            continue;
        std::fill(record_.begin(), record_.end(), 0);
        // A string number past every table: the table another test built may be gone.
        if (row.number == NORVU_CLIENT_REQUEST_GET_STRING)
            memset(record_.data(), 0xFF, 4);
        log_.clear();
        Send(row, row.recordSize);
        const std::string text = std::string(IsPrivate(row) ? "Received NORVU_CLIENT_PRIVATE_REQUEST_"
                                                            : "Received NORVU_CLIENT_REQUEST_") +
                                 row.constantSuffix;
        const bool info = row.number == NORVU_CLIENT_REQUEST_SET_BACKGROUND ||
                          row.number == NORVU_CLIENT_REQUEST_GET_ALARMS;
        size_t found = 0;
        for (const ZetLogCapture::Entry &e : log_.entries()) {
            if (e.message == text) {
                ++found;
                EXPECT_EQ(e.category, "AppEvents") << text;
                EXPECT_EQ(e.level, info ? ZET_LOG_LEVEL_INFO : ZET_LOG_LEVEL_DEBUG) << text;
            }
        }
        EXPECT_EQ(found, 1u) << text;
        ++checked;
    }
    EXPECT_GT(checked, 130u);
}

// The silent rows: 101509 and 102401 log nothing; the mouse requests of the
// other platform's plug-in and an unknown private number are unknown.
TEST_F(RequestDispatch, SilentAndUnknownNumbers) {
    log_.clear();
    uint8_t list[sizeof(NorvuClientParticipantList)] = {};
    EXPECT_EQ(AppLogicOnRequest(&logic_, 101509, list, sizeof list), NORVU_CLIENT_REQUEST_RESULT_FAILED);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_DO_RENDER, nullptr, 0), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_TRUE(log_.entries().empty());
    for (uint32_t type : {302700u, 302701u, 302702u, 199999u, 300000u}) {
        log_.clear();
        uint8_t mouse[32] = {};
        NorvuClientPrivateRequest envelope{type, uint64_t(reinterpret_cast<uintptr_t>(mouse)), sizeof mouse, 0};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING,
                             "Received NORVU_CLIENT_REQUEST_PRIVATE that is unknown!(requestType = " +
                                 std::to_string(type) + ")"),
                  1u);
        EXPECT_EQ(std::count(mouse, mouse + sizeof mouse, 0), 32);
    }
}

// A record one byte short (and one byte long where the size is exact) is
// refused with 2, or left alone inside the envelope, byte for byte. The
// joined state lets the rows that test it first reach their size check.
TEST_F(RequestDispatch, WrongSizesLeaveTheRecordAsItWas) {
    logic_.state = APP_STATE_JOINED;
    // Rows that clear a count or a result byte first, as their answer says.
    // The background request answers 0 always and reads its byte only when there is one.
    const uint32_t clearsFirst[] = {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT,
                                    NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST,
                                    NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST,
                                    NORVU_CLIENT_REQUEST_GET_MEDIA_INFO, NORVU_CLIENT_REQUEST_SET_BACKGROUND};
    size_t checked = 0;
    for (const NorvuVocabularyRow &row : NorvuClientRequestVocabulary.rows) {
        if ((!IsPublic(row) && !IsPrivate(row)) || row.number == 101004 ||
            std::find(std::begin(clearsFirst), std::end(clearsFirst), row.number) != std::end(clearsFirst))
            continue;
        std::vector<uint32_t> sizes;
        if (row.sizeRule == NorvuVocabularySize::Exact) {
            sizes = {row.recordSize - 1, row.recordSize + 1};
        } else if (row.sizeRule == NorvuVocabularySize::AtLeast) {
            sizes = {row.minimumSize - 1};
        } else {
            continue;
        }
        for (uint32_t size : sizes) {
            std::fill(record_.begin(), record_.end(), 0xA5);
            const int32_t result = Send(row, size);
            EXPECT_EQ(result, IsPrivate(row) ? NORVU_CLIENT_REQUEST_RESULT_DONE : NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE)
                << row.number << " size " << size;
            EXPECT_EQ(std::count(record_.begin(), record_.end(), 0xA5), std::ptrdiff_t(record_.size()))
                << row.number << " size " << size;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
}

// The rows that clear their count, result byte or words on a wrong size
// clear only those bytes, and only what the record holds.
TEST_F(RequestDispatch, CountsAndResultBytesAreClearedFirst) {
    const struct {
        uint32_t request;
        uint32_t size;
        uint32_t clearedFrom, clearedTo; // bytes [from, to) become 0
    } cases[] = {
        {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, 135, 4, 5},
        {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, 137, 4, 5},
        {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, 4, 0, 0},
        {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST, 16391, 4, 8},
        {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST, 7, 0, 0},
        {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST, 55303, 4, 8},
        {NORVU_CLIENT_REQUEST_GET_MEDIA_INFO, 15, 0, 15},
        {NORVU_CLIENT_REQUEST_GET_MEDIA_INFO, 17, 0, 16},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> record(c.size + 16, 0xA5);
        EXPECT_EQ(AppLogicOnRequest(&logic_, c.request, record.data(), c.size), NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
        for (uint32_t i = 0; i < record.size(); ++i) {
            const bool cleared = i >= c.clearedFrom && i < c.clearedTo;
            EXPECT_EQ(record[i], cleared ? 0 : 0xA5) << c.request << " size " << c.size << " byte " << i;
        }
    }
}

// The special sizes and the rows that test the state before the size.
TEST_F(RequestDispatch, StateBeforeSizeAndTheOddSizes) {
    std::vector<uint8_t> record(30000, 0);
    const struct {
        uint32_t state;
        uint32_t request;
        uint32_t size;
        int32_t result;
    } cases[] = {
        {APP_STATE_JOINING, NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO, 3, NORVU_CLIENT_REQUEST_RESULT_FAILED},
        {APP_STATE_JOINED, NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO, 3, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE},
        {APP_STATE_JOINING, 101509, 7711, NORVU_CLIENT_REQUEST_RESULT_FAILED},
        {APP_STATE_JOINED, 101509, 7711, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE},
        // Joined without the application objects: nothing to list.
        {APP_STATE_JOINED, 101509, 7712, NORVU_CLIENT_REQUEST_RESULT_FAILED},
        {APP_STATE_IDLE, NORVU_CLIENT_REQUEST_GET_DOCK_COUNTS, 12, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE},
        {APP_STATE_IDLE, NORVU_CLIENT_REQUEST_GET_DOCK_COUNTS, 16, NORVU_CLIENT_REQUEST_RESULT_FAILED},
        {APP_STATE_IDLE, NORVU_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, 22000, NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE},
        {APP_STATE_IDLE, NORVU_CLIENT_REQUEST_DO_RENDER, 0, NORVU_CLIENT_REQUEST_RESULT_DONE},
    };
    for (const auto &c : cases) {
        logic_.state = c.state;
        std::fill(record.begin(), record.end(), 0x5A);
        EXPECT_EQ(AppLogicOnRequest(&logic_, c.request, record.data(), c.size), c.result)
            << c.request << " in state " << c.state << " size " << c.size;
        EXPECT_EQ(std::count(record.begin(), record.end(), 0x5A), std::ptrdiff_t(record.size())) << c.request;
    }
}

// The requests that answer by the application state alone, in states 0 to 9.
TEST_F(RequestDispatch, StateTable) {
    snprintf(logic_.call.inviteSource, sizeof logic_.call.inviteSource, "%s", "Caller Name");
    snprintf(logic_.routerAddress, sizeof logic_.routerAddress, "%s", "scip:router@192.0.2.5:5060");
    // The page's call state of each application state.
    const uint32_t callStates[10] = {0, 1, 2, 3, 3, 4, 5, 3, 5, 3};
    for (uint32_t state = 0; state <= 9; ++state) {
        logic_.state = state;
        SCOPED_TRACE("state " + std::to_string(state));
        uint32_t word = 99;
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CALL_STATE, &word, 4),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(word, callStates[state]);

        char inviting[80];
        memset(inviting, 'x', sizeof inviting);
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_INVITING_USER, inviting, sizeof inviting),
                  state == APP_STATE_ANSWERING ? NORVU_CLIENT_REQUEST_RESULT_DONE : NORVU_CLIENT_REQUEST_RESULT_FAILED);
        EXPECT_EQ(std::string(inviting, state == APP_STATE_ANSWERING ? strlen(inviting) : 3),
                  state == APP_STATE_ANSWERING ? "Caller Name" : "xxx");

        char priv[8];
        memset(priv, 'x', sizeof priv);
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_INVITING_USER,
                                           uint64_t(reinterpret_cast<uintptr_t>(priv)), sizeof priv, 0};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        // Cut to the data size and terminated.
        EXPECT_EQ(std::string(priv), state == APP_STATE_ANSWERING ? "Caller " : "<None>");

        char router[128];
        memset(router, 'x', sizeof router);
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_NORVU_ROUTER, router,
                                    sizeof router),
                  state == APP_STATE_JOINED ? NORVU_CLIENT_REQUEST_RESULT_DONE : NORVU_CLIENT_REQUEST_RESULT_FAILED);
        if (state == APP_STATE_JOINED) {
            EXPECT_EQ(std::string(router), "192.0.2.5");
        } else {
            EXPECT_EQ(router[0], 'x');
        }

        uint8_t onCall = 7;
        NorvuClientPrivateRequest flag{NORVU_CLIENT_PRIVATE_REQUEST_GET_ON_CALL_FLAG,
                                       uint64_t(reinterpret_cast<uintptr_t>(&onCall)), 1, 0};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &flag, sizeof flag);
        EXPECT_EQ(onCall, state != APP_STATE_IDLE ? 1 : 0);

        // The camera dialog request answers 0 whatever it finds.
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SETUP_CAMERA, nullptr, 0),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);

        // Without the application objects: no participants and no limits to read.
        uint32_t count = 99;
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, &count, 4),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(count, 0u);
        for (uint32_t request : {NORVU_CLIENT_REQUEST_GET_SEND_MAX_KBPS, NORVU_CLIENT_REQUEST_GET_RECV_MAX_KBPS,
                                 NORVU_CLIENT_REQUEST_SET_SEND_MAX_KBPS}) {
            uint32_t value = 5;
            EXPECT_EQ(AppLogicOnRequest(&logic_, request, &value, 4), NORVU_CLIENT_REQUEST_RESULT_FAILED) << request;
            EXPECT_EQ(value, 5u);
        }
        // The rows that test the joined state before the size: a wrong size is seen only joined.
        for (uint32_t request : {101509u, uint32_t{NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO},
                                 uint32_t{NORVU_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION},
                                 uint32_t{NORVU_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO},
                                 uint32_t{NORVU_CLIENT_REQUEST_GET_RATE_SHAPER_INFO}}) {
            uint8_t small[3] = {7, 7, 7};
            EXPECT_EQ(AppLogicOnRequest(&logic_, request, small, sizeof small),
                      state == APP_STATE_JOINED ? NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE
                                                : NORVU_CLIENT_REQUEST_RESULT_FAILED)
                << request;
        }
        // The session's display text is answered joined only; the context word always.
        NorvuClientRequestSessionDisplayInfo display;
        memset(&display, 'x', sizeof display);
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO, &display,
                                    sizeof display),
                  state == APP_STATE_JOINED ? NORVU_CLIENT_REQUEST_RESULT_DONE : NORVU_CLIENT_REQUEST_RESULT_FAILED);
        EXPECT_EQ(display.sessionDisplayContext, 3u);

        // No renderer to snap a size: refused, or left alone inside the envelope.
        const NorvuClientRequestSnapResize proposed{640, 360, 640, 360, 125, 0, 10000, 10000, 1};
        NorvuClientRequestSnapResize snap = proposed;
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SNAP_RESIZE, &snap, sizeof snap),
                  NORVU_CLIENT_REQUEST_RESULT_FAILED);
        NorvuClientPrivateRequest snapEnvelope{NORVU_CLIENT_PRIVATE_REQUEST_SNAP_WINDOW_RESIZE,
                                               uint64_t(reinterpret_cast<uintptr_t>(&snap)), sizeof snap, 0};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &snapEnvelope, sizeof snapEnvelope);
        EXPECT_EQ(memcmp(&snap, &proposed, sizeof snap), 0);
    }
}

// Values the logic keeps answer as they are: flags, the layout rectangle,
// the bandwidth status, the endpoint status and the strings table.
TEST_F(RequestDispatch, KeptValues) {
    logic_.microphoneMuted = 1;
    logic_.videoMuted = 1; // the user's video privacy
    logic_.microphoneServerMuted = 1;
    logic_.speakerMuted = true;
    const struct {
        uint32_t request;
        uint8_t value;
    } flags[] = {{NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_IN, 1},
                 {NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_OUT, 1},
                 {NORVU_CLIENT_REQUEST_GET_MUTED_VIDEO, 1},
                 {NORVU_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, 1}};
    for (const auto &f : flags) {
        uint8_t byte = 9;
        EXPECT_EQ(AppLogicOnRequest(&logic_, f.request, &byte, 1), NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(byte, f.value) << f.request;
    }

    const int32_t rect[4] = {10, 20, 300, 200};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_LAYOUT_RECT, const_cast<int32_t *>(rect), 16),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(std::vector<int32_t>(logic_.videoRect, logic_.videoRect + 4), (std::vector<int32_t>{10, 20, 310, 220}));
    const int32_t other[4] = {1, 2, 3, 4};
    NorvuClientPrivateRequest layout{NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT,
                                     uint64_t(reinterpret_cast<uintptr_t>(other)), 16, 0};
    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &layout, sizeof layout);
    EXPECT_EQ(std::vector<int32_t>(logic_.videoRect, logic_.videoRect + 4), (std::vector<int32_t>{1, 2, 4, 6}));

    uint32_t status = 0;
    NorvuClientPrivateRequest bw{NORVU_CLIENT_PRIVATE_REQUEST_GET_BW_STATUS,
                                 uint64_t(reinterpret_cast<uintptr_t>(&status)), 4, 0};
    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &bw, sizeof bw);
    EXPECT_EQ(status, 1u);

    logic_.managerStatus = 2;
    uint32_t endpoint = 0;
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_ENDPOINT_STATUS, &endpoint, 4),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(endpoint, 2u);
    log_.clear();
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_ENDPOINT_STATUS, &endpoint, 3),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    bool underName = false;
    for (const ZetLogCapture::Entry &e : log_.entries())
        underName = underName || (e.message == "Parameter size is invalid!" && e.function == "OnGuiGetEndPointStatus" &&
                                  e.level == ZET_LOG_LEVEL_ERROR);
    EXPECT_TRUE(underName);

    NorvuClientRequestGetString text{1000000, 0};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_STRING, &text, sizeof text),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    const uint64_t address = text.text; // the packed field, read by value
    ASSERT_NE(address, 0u);
    EXPECT_EQ(*reinterpret_cast<const uint16_t *>(static_cast<uintptr_t>(address)), 0); // beyond the table: empty
}

// The plug-in list goes into the caller's buffer; a null buffer or size 0 is refused under the handler's name.
TEST_F(RequestDispatch, PluginListNeedsABuffer) {
    NorvuClientPrivatePlugins plugins{0, 0};
    NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_PLUGINS,
                                       uint64_t(reinterpret_cast<uintptr_t>(&plugins)), sizeof plugins, 0};
    log_.clear();
    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
    bool refused = false;
    for (const ZetLogCapture::Entry &e : log_.entries())
        refused = refused || (e.message == "Parameter size is invalid!" && e.function == "GetNorvuClientPlugins");
    EXPECT_TRUE(refused);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    plugins = {uint64_t(reinterpret_cast<uintptr_t>(buffer)), sizeof buffer};
    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
    EXPECT_EQ(buffer[0], '\0'); // no settings store: the empty list
}

// Without the application objects, or outside joining and joined, the private
// window-shares request zeroes count and both indexes and nothing else; a
// record smaller than the whole private record is left alone.
TEST_F(RequestDispatch, WindowSharesWithoutObjects) {
    auto shares = std::make_unique<NorvuClientPrivateWindowShares>();
    for (uint32_t state : {0u, 4u, 5u, 6u}) {
        logic_.state = state;
        memset(shares.get(), 'x', sizeof *shares);
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES,
                                           uint64_t(reinterpret_cast<uintptr_t>(shares.get())), sizeof *shares, 2};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(shares->count, 0u);
        EXPECT_EQ(shares->currentIndex, 0u);
        EXPECT_EQ(shares->newIndex, 0u);
        EXPECT_EQ(shares->uri[1][0], 'x');
        EXPECT_EQ(shares->shareUri[0], 'x');

        memset(shares.get(), 'x', sizeof *shares);
        envelope.dataSize = sizeof *shares - 1;
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        EXPECT_EQ(shares->count, 0x78787878u);
    }
}

// The session display context always, the call's title only when joined.
TEST_F(RequestDispatch, SessionDisplayInfo) {
    logic_.call.callKind = APP_CALL_KIND_OUTGOING;
    snprintf(logic_.call.callTitle, sizeof logic_.call.callTitle, "%s", "Room 7");
    for (uint32_t state : {APP_STATE_CALLING, APP_STATE_JOINED}) {
        logic_.state = state;
        NorvuClientRequestSessionDisplayInfo info;
        memset(&info, 'x', sizeof info);
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO, &info,
                                    sizeof info),
                  state == APP_STATE_JOINED ? NORVU_CLIENT_REQUEST_RESULT_DONE : NORVU_CLIENT_REQUEST_RESULT_FAILED);
        EXPECT_EQ(info.sessionDisplayContext, uint32_t(APP_CALL_KIND_OUTGOING));
        EXPECT_EQ(std::string(info.sessionDisplayText), state == APP_STATE_JOINED ? "Room 7" : "");
    }
}

// A guest's connectivity comes from its sign-in record, cut to the fields;
// otherwise (no settings store here) the record stays zero.
TEST_F(RequestDispatch, ConnectivityOfAGuest) {
    auto c = std::make_unique<NorvuClientRequestConnectivityInfo>();
    memset(c.get(), 'x', sizeof *c);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, c.get(), sizeof *c),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(std::count(reinterpret_cast<uint8_t *>(c.get()), reinterpret_cast<uint8_t *>(c.get() + 1), 0),
              std::ptrdiff_t(sizeof *c));

    NorvuClientInEventSignIn &in = logic_.signIn.current;
    in.guestLogin = 1;
    snprintf(in.serverAddress, sizeof in.serverAddress, "%s", "manager.example");
    memset(in.portalAddress, 'p', sizeof in.portalAddress); // not terminated in its field
    snprintf(in.nmIdentity, sizeof in.nmIdentity, "%s", "nm-1");
    logic_.signIn.securedMirror = 1;
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, c.get(), sizeof *c),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(std::string(c->serverAddress), "manager.example");
    EXPECT_EQ(std::string(c->nmIdentity), "nm-1");
    EXPECT_EQ(std::string(c->portalAddress), std::string(127, 'p'));
    EXPECT_EQ(c->serverSecured, 1);
    EXPECT_EQ(c->guestLogin, 1);
    in.guestLogin = 0;
}

// Joined without the application objects: the audio statistic is -99, the
// layer counts 0 and the echo information says joined and nothing more;
// outside a call the joined-only rows leave their records.
TEST_F(RequestDispatch, AudioAndEncoderInformationWithoutObjects) {
    for (uint32_t state = 0; state <= 9; ++state) {
        SCOPED_TRACE("state " + std::to_string(state));
        logic_.state = state;
        const bool joined = state == APP_STATE_JOINED;
        int32_t stat = 5;
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS,
                                           uint64_t(reinterpret_cast<uintptr_t>(&stat)), sizeof stat, 0};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        EXPECT_EQ(stat, joined ? -99 : 5);

        uint32_t layers[2] = {7, 7};
        envelope = {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS,
                    uint64_t(reinterpret_cast<uintptr_t>(layers)), sizeof layers, 0};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        EXPECT_EQ(layers[0], joined ? 0u : 7u);
        EXPECT_EQ(layers[1], joined ? 0u : 7u);

        uint8_t info[16];
        memset(info, 0xEE, sizeof info);
        envelope = {NORVU_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION,
                    uint64_t(reinterpret_cast<uintptr_t>(info)), sizeof info, 0};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        EXPECT_EQ(info[10], joined ? 1 : 0);
        for (uint32_t i : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u, 11u, 12u, 13u, 14u, 15u})
            EXPECT_EQ(info[i], 0) << i;
    }
}

} // namespace
