/*
 * Posts numbered in-events to a running application logic and checks what they cause: calls into a
 * recording framework and hook table, out-events to the page, log lines, portal jobs handed to the
 * harness's fakes, and fields of the logic itself. A test sets the logic's fields by hand, posts a
 * record through AppLogicOnGuiEvent, waits until the event thread has handled it, and then takes
 * what was recorded. That wait is what lets the test thread read and write the logic's plain
 * fields between posts. The recorder is one object for the whole program with its own lock, while
 * the out-events belong to the fixture under a second lock. The logic counts as having application
 * objects only while WithObjects(true) is in force, and several handlers are expected to do
 * nothing without them.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppSettingsFixture.h"
#include "app/AppCallObjects.h"
#include "app/AppInEvents.h"
#include "app/AppLogSettings.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientSoap.h"
#include "app/NorvuClientVocabulary.h"
#include "appframework/ZetWindow.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

// Named: the test programs are built in unity chunks.
namespace app_in_events_test {

// An out-event with its own copy of the parameter bytes; a null parameter is kept as an empty
// vector.
struct OutEvent {
    uint32_t event;
    std::vector<uint8_t> parameter;
};

// What the in-events asked of the framework and of the hooks, in order.
struct Recorder {
    // Guards the call list, which the event thread fills and the test thread takes. The two device
    // switches are read without it, so a test flips them only after Sync and before its next post.
    std::mutex lock;
    std::vector<std::string> calls;
    bool microphone = true;
    bool speaker = true;
    void Add(const std::string &call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
};
// One instance for the program, because the tables below hold plain functions that cannot carry a
// pointer to the running test. It outlives each test, so SetUp has to empty it.
Recorder &Rec() {
    static Recorder r;
    return r;
}

// Addresses only: the recorder never reads through them.
alignas(8) char gMicrophone[8];
alignas(8) char gSpeaker[8];
alignas(8) char gGroup[8];

std::string Str(uint32_t v) { return std::to_string(v); }

// The entries are matched to the members of AppInEventsFramework by position, so their order must
// follow that type. Each entry writes one text line with its arguments, apart from the two device
// lookups, which only answer.
constexpr AppInEventsFramework kRecordingFramework = {
    [](ZetAppRenderer *, const ZetRect *r) {
        // The four numbers are the edges left, top, right and bottom, not a width and height: an
        // area at 10, 20 of 300 by 200 reads "position 10 20 310 220".
        Rec().Add("position " + std::to_string(r->left) + " " + std::to_string(r->top) + " " +
                  std::to_string(r->right) + " " + std::to_string(r->bottom));
    },
    [](ZetAppRenderer *, uint32_t count) { Rec().Add("maxParticipants " + Str(count)); },
    [](ZetAppRenderer *, uint32_t count, const uint32_t *monitors) {
        // A null monitor list leaves just the count, as in "group 1". With a list, exactly two
        // entries are read whatever the count says, so a caller that passes a list must give at
        // least two.
        Rec().Add("group " + Str(count) +
                  (monitors != nullptr ? " " + Str(monitors[0]) + " " + Str(monitors[1]) : std::string()));
        return reinterpret_cast<ZetAppRendererWindowGroup *>(gGroup);
    },
    [](ZetAppCapturer *) {
        // Null stands for a missing microphone; the speaker lookup below answers the same way. The
        // dial-tone test uses both to check that one missing device silences the other too.
        return Rec().microphone ? reinterpret_cast<ZetAudioCapturer *>(gMicrophone) : nullptr;
    },
    [](ZetAppRenderer *) {
        return Rec().speaker ? reinterpret_cast<ZetAudioPlaybackDevice *>(gSpeaker) : nullptr;
    },
    [](ZetAudioPlaybackDevice *, char digit, uint32_t ms) {
        Rec().Add(std::string("tone ") + digit + " " + Str(ms));
        return ZET_TRUE;
    },
    [](ZetAppCapturer *, char digit, uint32_t ms) {
        Rec().Add(std::string("dtmf ") + digit + " " + Str(ms));
        return ZET_TRUE;
    },
    [](ZetAppRenderer *, const ZetYuv420Image *image, uint32_t mode) {
        // The size is read from the image itself, so this line also shows that the handler built a
        // picture with the sides of the record.
        Rec().Add("background " + Str(ZetYuv420ImageGetWidth(image)) + "x" + Str(ZetYuv420ImageGetHeight(image)) + " " + Str(mode));
    },
    [](ZetAppRenderer *) { Rec().Add("suspend"); },
    [](ZetAppCapturer *, ZetBool on) { Rec().Add("freeze " + Str(on)); },
    [](ZetAppRenderer *, const ZetUri *uri, const char *name) {
        Rec().Add(std::string("label ") + ZetStringCStr(&uri->user) + "@" + ZetStringCStr(&uri->host) + " " + name);
        return ZET_TRUE;
    },
    [](ZetAppRenderer *, const ZetUri *uri) {
        Rec().Add(std::string("unlabel ") + ZetStringCStr(&uri->user) + "@" + ZetStringCStr(&uri->host));
        return ZET_TRUE;
    },
};

// Filled by position like the framework table. The bandwidth is written as a signed number; the
// two sound hooks leave just their name and drop the data they were given.
constexpr AppInEventsHooks kRecordingHooks = {
    [](AppLogic *, int32_t value) { Rec().Add("changeBandwidths " + std::to_string(value)); },
    [](AppLogic *, const void *, uint32_t) { Rec().Add("playSound"); },
    [](AppLogic *, const void *, uint32_t) { Rec().Add("playRingtone"); },
};

// A started logic with the default handlers behind the in-event routing, the
// framework and the unwired modules recorded, and application objects that
// are only an address until a test builds them.
class InEvents : public AppSettingsTest {
  protected:
    // The recording tables go in after Start and before the first post, so the events a test posts
    // find them in place. The recorder is emptied and both devices switched on again because an
    // earlier test may have left calls or a missing device behind.
    void SetUp() override {
        AppSettingsTest::SetUp();
        ZetWindowSelectDisplay(""); // windows in memory
        ASSERT_NE(ZetLogRegisterCategory("AppEvents", "Application events"), ZET_LOG_CATEGORY_INVALID);
        AppLogicHarness::ResetFakes();
        {
            std::lock_guard<std::mutex> guard(Rec().lock);
            Rec().calls.clear();
            Rec().microphone = Rec().speaker = true;
        }
        ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
        harness_.UseBarrier();
        logic_.inEvents.framework = &kRecordingFramework;
        logic_.inEvents.hooks = &kRecordingHooks;
    }
    // The test's own object is taken out of the logic before Stop, so the shutdown does not run
    // with an object that the fixture owns and frees.
    void TearDown() override {
        WithObjects(false);
        harness_.Stop();
        ZetWindowSelectDisplay(nullptr);
        AppSettingsTest::TearDown();
    }

    // Receives the fixture as its last argument, the `this` handed to Start. It copies the bytes
    // at once, so a test can compare them after the callback has returned and the sender's buffer
    // is gone.
    static void Out(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<InEvents *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> guard(me->lock_);
        me->outs_.push_back({event, p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
    }
    // Application objects that the recorder stands in for.
    void WithObjects(bool on) {
        // Held exclusively over both the pointer change and the delete, so code holding the lock
        // shared never sees the object disappear. Calling with the same value twice is harmless: a
        // second true keeps the existing object and a second false deletes null.
        std::unique_lock<std::shared_mutex> guard(logic_.appObjLock);
        if (on && objects_ == nullptr)
            objects_ = new ZetAppObj{};
        // The logic's pointer is cleared before the object is deleted below, so it never points at
        // freed memory.
        logic_.appObj = on ? objects_ : nullptr;
        if (!on) {
            delete objects_;
            objects_ = nullptr;
        }
    }
    // Posts and waits until the event thread has handled it.
    void Post(uint32_t type, const void *record = nullptr, uint32_t size = 0) {
        // A failed assertion leaves this helper only, not the test that called it: the test is
        // marked as failed but runs on with its next line.
        ASSERT_TRUE(AppLogicOnGuiEvent(type, record, size, &logic_));
        Sync();
    }
    // Pass the record itself and not its address: a two-argument call with a pointer would pick
    // this overload too and send the bytes of the pointer. A local or temporary record is fine, as
    // the call waits for the handler before it returns.
    template <class T> void Post(uint32_t type, const T &record) { Post(type, &record, sizeof record); }
    void Sync() { ASSERT_TRUE(harness_.Sync()); }
    // Swaps the list out under the lock, so each check sees just the calls made since the previous
    // take. A step whose calls are not taken would leave them to the next comparison.
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> guard(Rec().lock);
        std::vector<std::string> calls;
        calls.swap(Rec().calls);
        return calls;
    }
    // Empties the list in the same way as TakeCalls, but under the fixture's own lock, which the
    // Out callback also takes.
    std::vector<OutEvent> TakeOuts() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<OutEvent> outs;
        outs.swap(outs_);
        return outs;
    }
    // Returns a copy and leaves the list as it is, unlike the two take functions. Calls made since
    // the fakes were last reset therefore stay visible, those of the harness start included.
    std::vector<std::string> FakeCalls() {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        return AppLogicHarness::fakes().calls;
    }

    ZetLogCapture log_{"all"};
    // Declared before the logic and the harness, so it is destroyed after them: members go in
    // reverse order of declaration.
    ZetTestAllocator allocator_;
    AppLogic logic_;
    AppLogicHarness harness_;
    // Owned by the fixture and freed in WithObjects(false); the logic borrows the pointer.
    ZetAppObj *objects_ = nullptr;
    std::mutex lock_;
    std::vector<OutEvent> outs_;
};

// Each number reaches its row: one receipt line with its text, level and
// category; the silent numbers leave no line at all.
TEST_F(InEvents, EveryNumberIsLoggedOnReceiptAsItsRowSays) {
    // One expected receipt. The text is a bare pointer, so it must point either at a literal or at
    // a string that lives as long as the table.
    struct Case {
        uint32_t number;
        const char *text; // null: no line at all
        ZetLogLevel level;
        const char *category;
    };
    const auto in = [](const char *suffix) { return std::string("Received NORVU_CLIENT_IN_EVENT_") + suffix; };
    const auto priv = [](const char *suffix) {
        return std::string("Received NORVU_CLIENT_PRIVATE_IN_EVENT_") + suffix;
    };
    const ZetLogLevel I = ZET_LOG_LEVEL_INFO, D = ZET_LOG_LEVEL_DEBUG, W = ZET_LOG_LEVEL_WARNING,
                      E = ZET_LOG_LEVEL_ERROR;
    std::vector<std::string> texts; // owns the case texts
    // The capacity must stay at or above the number of T calls. Growing the vector would move the
    // strings while the cases already hold c_str() pointers into them.
    texts.reserve(128);
    const auto T = [&](const std::string &text) { return texts.emplace_back(text).c_str(); };
    // Mostly one case per known number, with three exceptions to the usual text: 1704, 1804 and
    // 1805 expect silence, while 1705 and 201110 expect a line of the handler's own in place of a
    // "Received" line. The category also varies, for example "App" for 1300 but "AppEvents" for
    // 1200.
    const std::vector<Case> cases = {
        {100, T(in("SIGN_IN")), I, "AppEvents"},
        {200, T(in("CANCEL")), I, "AppEvents"},
        {201, T(in("LEAVE")), I, "AppEvents"},
        {300, T(in("ANSWER")), I, "AppEvents"},
        {301, T(in("DECLINE")), I, "AppEvents"},
        {400, T(in("PREVIEW")), I, "AppEvents"},
        {500, T(in("MUTE_AUDIO_IN")), I, "AppEvents"},
        {501, T(in("MUTE_AUDIO_OUT")), D, "AppEvents"},
        {502, T(in("MUTE_VIDEO")), I, "AppEvents"},
        {600, T(in("SHARE")), I, "AppEvents"},
        {601, T(in("UNSHARE")), I, "AppEvents"},
        {602, T(in("SEND_FRAME")), I, "AppEvents"},
        {700, T(in("SETUP_CAMERA")), I, "AppEvents"},
        {800, T(in("RESIZE")), I, "AppEvents"},
        {900, T(in("PARTICIPANTS_LIMIT")), I, "AppEvents"},
        {901, T(in("LAYOUT")), I, "AppEvents"},
        {1000, T(in("PLAY_SOUND")), I, "AppEvents"},
        {1001, T(in("PLAY_RINGTONE")), I, "AppEvents"},
        {1100, T(in("SET_ECHO_DETECT")), I, "AppEvents"},
        {1101, T(in("SET_ECHO_CANCEL")), I, "AppEvents"},
        {1200, T(in("SET_AUDIO_AGC")), I, "AppEvents"},
        {1300, T(in("PLAY_DIAL_TONE")), I, "App"},
        {1301, T(in("START_PLAYING_CONTINUOUS_DIAL_TONE")), I, "App"},
        {1302, T(in("STOP_PLAYING_CONTINUOUS_DIAL_TONE")), I, "App"},
        {1400, T(in("CONTROL_CAMERA")), I, "App"},
        {1401, T(in("SET_PARTICIPANT_VIDEO_MODE")), I, "App"},
        {1500, T(in("START_FRAMEWORK")), I, "App"},
        {1501, T(in("SET_MONITORS")), I, "App"},
        {1502, T(in("SET_SEND_BANDWIDTH")), I, "App"},
        {1503, T(in("RAW_FRAME")), I, "App"},
        {1600, T(in("LOGIN")), I, "AppEvents"},
        {1601, T(in("LOGIN_CANCEL")), I, "AppEvents"},
        {1603, T(in("SIGNOFF")), I, "AppEvents"},
        {1604, T(in("ROOM_LINK")), I, "AppEvents"},
        {1605, T(in("CLIENT_VERSION_ON_SERVER")), I, "AppEvents"},
        {1700, T(in("SET_OFFLINE")), I, "AppEvents"},
        {1701, T(in("SET_FREEZE_IMAGE")), I, "AppEvents"},
        {1702, T(in("SET_ORIENTATION")), I, "AppEvents"},
        {1704, nullptr, I, ""},
        {1705, "OnGuiSetFontFile: Action not required by this client platform. Failed to set system font!", E, "App"},
        {1800, T(in("ENABLE_STATUS_BAR")), I, "AppEvents"},
        {1801, T(in("ENABLE_BUTTON_BAR")), I, "AppEvents"},
        {1802, T(in("TOGGLE_VIDEO_DOCK")), I, "AppEvents"},
        {1803, T(in("TOGGLE_APPLICATION_DOCK")), I, "AppEvents"},
        {1804, nullptr, I, ""},
        {1805, nullptr, I, ""},
        {1901, T(in("RENDERER_SHOW_ICON")), I, "AppEvents"},
        {2000, T(in("GROUP_CHAT")), I, "AppEvents"},
        {2001, T(in("PRIVATE_CHAT")), I, "AppEvents"},
        {3000, T(in("SET_DISPLAY_NAME")), I, "AppEvents"},
        {3100, T(in("RESET_DISPLAY_NAME")), I, "AppEvents"},
        {200100, T(priv("LAYOUT")), I, "AppEvents"},
        {200200, T(priv("START_MY_MEETING")), I, "AppEvents"},
        {200300, T(priv("SHOW_LOG_SETTINGS")), I, "AppEvents"},
        {200400, T(priv("CHANGE_BANDWIDTHS")), I, "AppEvents"},
        {200500, T(priv("SET_MONITORS")), I, "AppEvents"},
        {200600, T(priv("SET_BACKGROUND")), I, "AppEvents"},
        {200700, T(priv("GET_CONFIGURATION")), I, "AppEvents"},
        {200701, T(priv("SET_CONFIGURATION")), I, "AppEvents"},
        {200800, T(priv("JOIN_SVCS")), I, "AppEvents"},
        {201000, T(priv("WSOAP")), I, "AppEvents"},
        {201100, T(priv("PORTAL_DATA_CACHE")), I, "AppEvents"},
        {201110, "OnGuiEventUndoGuestLogin - reseting emcp after guest login", I, "App"},
        {201111, T(priv("STOP_EMCP")), I, "AppEvents"},
        {201112, T(priv("RESTART_EMCP_USER")), I, "AppEvents"},
        {201113, T(priv("RESTART_EMCP")), I, "AppEvents"},
        {201114, T(priv("SET_PARTICIPANT_LIMIT")), I, "AppEvents"},
        {201300, T(priv("LOW_MEMORY")), I, "AppEvents"},
        {201410, T(priv("START_WATCH")), I, "AppEvents"},
        {201411, T(priv("STOP_WATCH")), I, "AppEvents"},
        {201412, T(priv("SET_DYNAMIC_WATCH")), I, "AppEvents"},
        {201413, T(priv("SET_VISIBLE")), I, "AppEvents"},
        {201600, T(priv("GET_WINDOWS_EXT")), I, "AppEvents"},
        {250000, T(priv("PREVIEW")), I, "AppEvents"},
        {250001, T(priv("VGA2USB")), I, "AppEvents"},
        {99, "Received unknown event from GUI!", W, "AppEvents"},
        {99999, "Received unknown public in event!", W, "AppEvents"},
        {100000, "Received unknown event from GUI!", W, "AppEvents"},
        {200099, "Received unknown event from GUI!", W, "AppEvents"},
        {299999, "Received unknown private in event!", W, "AppEvents"},
        {300000, "Received unknown event from GUI!", W, "AppEvents"},
    };
    // Every row of the vocabulary's in-event families has a case.
    size_t vocabularyRows = 0;
    // Rows of other families are skipped, as they are not numbers the page or plug-in can post
    // here.
    for (const NorvuVocabularyRow &row : NorvuClientInEventVocabulary.rows)
        if (row.family == NorvuVocabularyFamily::InEvent || row.family == NorvuVocabularyFamily::PrivateInEvent)
            ++vocabularyRows;
    // The 6 are the closing cases without a row: 99, 99999, 100000, 200099, 299999 and 300000.
    // They sit at the edges of the ranges: 99999 still gets the public warning and 100000 the
    // general one, and likewise 299999 the private warning and 300000 the general one. A row added
    // to the vocabulary fails this count until it gets a case.
    EXPECT_EQ(cases.size(), vocabularyRows + 6);

    // The framework start counts as running: its thread is the call flow's tests' business.
    logic_.call.threadFlags[APP_CALL_THREAD_START_FW] = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        // The zero-filled record the plug-in would send.
        const NorvuVocabularyRow *row = NorvuVocabularyFindNumber(NorvuClientInEventVocabulary, c.number);
        // Takes the larger of the row's two sizes, so the record satisfies both. A number without
        // a row, such as 99, gives an empty vector and is posted as null with size 0.
        std::vector<uint8_t> record(row != nullptr ? std::max(row->recordSize, row->minimumSize) : 0);
        // Waits before clearing the capture, so lines from work the previous case left on the
        // event thread are not counted for this one.
        Sync();
        log_.clear();
        Post(c.number, record.empty() ? nullptr : record.data(), static_cast<uint32_t>(record.size()));
        // The lines of the application's two categories; the layers below log their own.
        std::vector<ZetLogCapture::Entry> entries;
        // Keeps the order of the capture, so the front entry below is the first line the
        // application wrote for this event.
        for (const ZetLogCapture::Entry &e : log_.entries())
            if (e.category == "App" || e.category == "AppEvents")
                entries.push_back(e);
        if (c.text == nullptr) {
            // The streamed front() is evaluated only if the expectation fails, which is exactly
            // when there is an entry to show.
            EXPECT_TRUE(entries.empty()) << entries.front().message;
            continue;
        }
        ASSERT_FALSE(entries.empty());
        // Just the first line is compared, since a handler may log more while it works; what
        // matters is that the receipt comes before anything else.
        EXPECT_EQ(entries.front().message, c.text);
        EXPECT_EQ(entries.front().level, c.level);
        EXPECT_EQ(entries.front().category, c.category);
        // For this number the receipt must also be the last line: stopping the continuous tone may
        // log nothing further in the two categories.
        if (c.number == 1302) {
            EXPECT_EQ(entries.size(), 1u);
        }
    }
    // No thread stands behind the flag, so it is cleared before TearDown stops the logic.
    logic_.call.threadFlags[APP_CALL_THREAD_START_FW] = 0;
}

// The video area acts in joining, joined and leaving only; the stored
// rectangle changes only between two rectangles that are not all zero.
TEST_F(InEvents, ResizeMovesTheWindowAndKeepsAnEmptyRectangleOut) {
    // The two rectangle forms differ: the area sent by the page is left, top, width and height,
    // while the stored rectangle and the recorded call use left, top, right and bottom.
    struct Case {
        const char *name;
        uint32_t state;
        bool objects;
        std::array<int32_t, 4> stored;
        NorvuRect area;
        std::vector<std::string> calls;
        std::array<int32_t, 4> storedAfter;
    };
    const std::array<int32_t, 4> kStored{0, 0, 640, 360}, kZero{0, 0, 0, 0};
    // The far edge is start plus size: {1, 2, 3, 4} becomes 1 2 4 6. In the clamped case INT32_MAX
    // - 5 plus 100 and 0 plus 4294967295 both exceed the signed range and end at INT32_MAX. The
    // empty area and the all-zero stored rectangle show that moving the window and storing the
    // rectangle are decided separately: the window moves in both cases, the stored values stay.
    const std::vector<Case> cases = {
        {"idle changes nothing", APP_STATE_IDLE, true, kStored, {10, 20, 300, 200}, {}, kStored},
        {"joined", APP_STATE_JOINED, true, kStored, {10, 20, 300, 200}, {"position 10 20 310 220"}, {10, 20, 310, 220}},
        {"joining", APP_STATE_JOINING, true, kStored, {1, 2, 3, 4}, {"position 1 2 4 6"}, {1, 2, 4, 6}},
        {"leaving", APP_STATE_LEAVING, true, kStored, {1, 2, 3, 4}, {"position 1 2 4 6"}, {1, 2, 4, 6}},
        {"leaving to retry", APP_STATE_LEAVING_RETRY, true, kStored, {1, 2, 3, 4}, {}, kStored},
        {"empty area moves the window only", APP_STATE_JOINED, true, kStored, {0, 0, 0, 0}, {"position 0 0 0 0"},
         kStored},
        {"no stored rectangle stays none", APP_STATE_JOINED, true, kZero, {5, 5, 10, 10}, {"position 5 5 15 15"},
         kZero},
        {"without the objects", APP_STATE_JOINED, false, kStored, {10, 20, 300, 200}, {}, kStored},
        {"far edge clamped", APP_STATE_JOINED, true, kStored, {INT32_MAX - 5, 0, 100, 4294967295u},
         {"position " + std::to_string(INT32_MAX - 5) + " 0 " + std::to_string(INT32_MAX) + " " +
          std::to_string(INT32_MAX)},
         {INT32_MAX - 5, 0, INT32_MAX, INT32_MAX}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WithObjects(c.objects);
        // The stored rectangle and the state are written from the test thread without a lock, so
        // the event thread has to be idle first.
        Sync();
        for (int i = 0; i < 4; ++i)
            logic_.videoRect[i] = c.stored[i];
        // Set directly rather than by joining a call, so no other step of the call flow runs and
        // the position call is the only one to expect.
        logic_.state = c.state;
        Post(NORVU_CLIENT_IN_EVENT_RESIZE, c.area);
        EXPECT_EQ(TakeCalls(), c.calls);
        EXPECT_EQ((std::array<int32_t, 4>{logic_.videoRect[0], logic_.videoRect[1], logic_.videoRect[2],
                                          logic_.videoRect[3]}),
                  c.storedAfter);
    }
    // The last case leaves the state at joined; TearDown should find an idle logic again.
    logic_.state = APP_STATE_IDLE;
}

// The page's limit is bounded by the private limit; before the objects exist nothing is kept.
TEST_F(InEvents, ParticipantLimitIsBoundedAndNeedsTheObjects) {
    // Without the objects the request is dropped altogether: no call is made, and the zero checked
    // below shows that it is not remembered for later either.
    Post(NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, NorvuClientInEventParticipantsLimit{10});
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(logic_.inEvents.requestedParticipantLimit, 0u);

    WithObjects(true);
    // The steps build on each other and must keep their order. The limit starts at 8, so 10
    // becomes 8; the private event lowers the limit to 3 without calling the framework; then 10
    // becomes 3, and 2 passes unchanged because it is below the limit.
    const struct {
        uint32_t event, value;
        const char *call; // null: none
    } steps[] = {
        {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, 10, "maxParticipants 8"},
        {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_PARTICIPANT_LIMIT, 3, nullptr},
        {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, 10, "maxParticipants 3"},
        {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, 2, "maxParticipants 2"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.value);
        // Both events are sent as a record of a single word, so one type serves all the steps.
        Post(step.event, NorvuClientWord{step.value});
        EXPECT_EQ(TakeCalls(), step.call != nullptr ? std::vector<std::string>{step.call} : std::vector<std::string>{});
    }
    EXPECT_EQ(logic_.inEvents.requestedParticipantLimit, 2u);
    EXPECT_EQ(logic_.participantLimit, 3u);
}

// The page's monitor words become window groups of a room system only.
TEST_F(InEvents, MonitorWordsAskForWindowGroupsOfARoomSystem) {
    // The first word picks the form and the two flags the order. With 2, the flags {1, 0} give the
    // order 1 0, while {1, 1} and {0, 0} both give 0 1. With 3, a single group is asked for and no
    // monitor list is passed, hence "group 1".
    const struct {
        const char *name;
        bool roomSystem, objects;
        NorvuClientInEventSetMonitors words;
        std::vector<std::string> calls;
    } cases[] = {
        {"two monitors, both flags set", true, true, {2, {1, 1}}, {"group 2 0 1"}},
        {"two monitors, the second first", true, true, {2, {1, 0}}, {"group 2 1 0"}},
        {"two monitors, no flag", true, true, {2, {0, 0}}, {"group 2 0 1"}},
        {"three monitors", true, true, {3, {0, 0}}, {"group 1"}},
        {"not a room system", false, true, {2, {1, 1}}, {}},
        {"not a room system, one window", false, true, {3, {0, 0}}, {}},
        {"before the objects", true, false, {2, {1, 1}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WithObjects(c.objects);
        Sync();
        logic_.roomSystem = c.roomSystem;
        Post(NORVU_CLIENT_IN_EVENT_SET_MONITORS, c.words);
        EXPECT_EQ(TakeCalls(), c.calls);
    }
    // The public form never reports back to the page; a completion out-event is asked for in the
    // private form alone, as the next test shows.
    EXPECT_TRUE(TakeOuts().empty());
}

// The private form carries the request itself: the notify byte asks for
// out-event 250003 {1}, and a null record repeats the last mode.
TEST_F(InEvents, PrivateMonitorRequestNotifiesAndRepeats) {
    WithObjects(true);
    Sync();
    logic_.roomSystem = 1;
    NorvuClientPrivateInEventSetMonitors request{};
    request.displayMode = 1;
    request.notify = 0xFFFFFF01u; // only the lowest byte is the flag
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS, request);
    // The null record repeats mode 1 but not the notification, which is why one out-event is
    // expected at the end although the mode was applied twice.
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS);
    request.displayMode = 2;
    request.monitor[0] = 1;
    request.monitor[1] = 0;
    // A nonzero word whose lowest byte is 0 counts as no request to notify. Testing the whole word
    // against zero would send a second out-event here.
    request.notify = 0x100u;
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS, request);
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS);
    // Mode 7 is expected to be ignored: it adds neither a fifth call nor an out-event.
    request.displayMode = 7;
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS, request);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"group 1", "group 1", "group 2 1 0", "group 2 1 0"}));
    const std::vector<OutEvent> outs = TakeOuts();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].event, uint32_t{NORVU_CLIENT_PRIVATE_OUT_EVENT_SET_MONITORS_DONE});
    // The parameter is the 32-bit word 1 as it lies in little-endian memory.
    EXPECT_EQ(outs[0].parameter, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// A send bandwidth reaches the bandwidth handler only with a profile of 1 to 7
// and 1 to 3 layers; the private preset always does and is kept.
TEST_F(InEvents, SendBandwidthNeedsAProfileAndLayersInRange) {
    // The refused cases break one bound at a time: 0, 8 and -1 are profiles out of range with
    // valid layers, while 4 and 0 layers come with the valid profile 5. The accepted ones include
    // both ends, profile 1 with 1 layer and profile 7 with 3. The profile is signed, so -1 must
    // not slip through as a large number.
    const struct {
        int32_t profile;
        uint32_t layers;
        bool changes;
    } cases[] = {{0, 2, false}, {5, 4, false}, {5, 0, false}, {8, 1, false}, {-1, 1, false},
                 {5, 2, true},  {1, 1, true},  {7, 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.profile) + " " + std::to_string(c.layers));
        Post(NORVU_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH, NorvuClientInEventSetSendBandwidth{c.profile, c.layers});
        EXPECT_EQ(TakeCalls(), c.changes ? std::vector<std::string>{"changeBandwidths " + std::to_string(c.profile)}
                                         : std::vector<std::string>{});
    }
    // 384 lies far outside the profile range and still arrives, so the two events must not share
    // the range check.
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_CHANGE_BANDWIDTHS, NorvuClientWord{384});
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"changeBandwidths 384"});
    EXPECT_EQ(logic_.statistics.bandwidthPreset.load(), 384u);
}

// A dial tone plays on the speaker and into the microphone signal, or not at all.
TEST_F(InEvents, DialToneNeedsBothDevices) {
    WithObjects(true);
    // With both devices each tone is recorded twice, on the speaker first and then in the
    // microphone signal. The continuous tone's record carries just the digit, so its 120 ms come
    // from the handler. With either device missing the list stays empty, which means both have to
    // be looked up before the first tone is played.
    const struct {
        bool microphone, speaker;
        std::vector<std::string> calls;
    } cases[] = {
        {true, true, {"tone 5 250", "dtmf 5 250", "tone # 120", "dtmf # 120"}},
        {false, true, {}},
        {true, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.microphone ? "microphone" : "no microphone") +
                     (c.speaker ? ", speaker" : ", no speaker"));
        // The device switches are plain fields that the event thread reads, so it must be idle
        // when they change.
        Sync();
        Rec().microphone = c.microphone;
        Rec().speaker = c.speaker;
        Post(NORVU_CLIENT_IN_EVENT_PLAY_DIAL_TONE, NorvuClientInEventPlayDialTone{'5', {}, 250});
        Post(NORVU_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE, NorvuClientInEventDialTone{'#'});
        // Stop makes no framework call: the expected list ends with the tones of the start event.
        Post(NORVU_CLIENT_IN_EVENT_STOP_PLAYING_CONTINUOUS_DIAL_TONE);
        EXPECT_EQ(TakeCalls(), c.calls);
    }
}

// 200700 answers with the whole 15104-byte record, its head word untouched,
// whatever the configuration request answered.
TEST_F(InEvents, GetConfigurationAlwaysAnswersTheWholeRecord) {
    // Kept on the heap because the record is 15104 bytes long, and zeroed as a whole so that
    // padding bytes are defined as well.
    auto in = std::make_unique<NorvuClientPrivateInEventConfiguration>();
    memset(in.get(), 0, sizeof *in);
    // A recognisable marker: finding it in the answer proves that the head word came from the
    // request and was not rebuilt.
    in->word = 0xA5A55A5Au;
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing request" : "request as built");
        Sync();
        // Replaces the request function with one that answers 1 to everything. The wait above
        // keeps the event thread from using the table during the change.
        if (failing)
            harness_.UseBarrier().request = [](AppLogic *, uint32_t, void *, uint32_t) -> int32_t { return 1; };
        Post(NORVU_CLIENT_PRIVATE_IN_EVENT_GET_CONFIGURATION, *in);
        const std::vector<OutEvent> outs = TakeOuts();
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].event, uint32_t{NORVU_CLIENT_PRIVATE_OUT_EVENT_CONFIGURATION});
        ASSERT_EQ(outs[0].parameter.size(), 15104u);
        uint32_t word;
        // Copied out rather than read through a cast pointer, since a byte vector gives no promise
        // about alignment for a 32-bit word.
        memcpy(&word, outs[0].parameter.data(), 4);
        EXPECT_EQ(word, 0xA5A55A5Au);
    }
    // The failing request function is still in place from the second pass; setting a configuration
    // is expected to send the page nothing.
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_CONFIGURATION, *in);
    EXPECT_TRUE(TakeOuts().empty());
}

// Cancel and decline end with out-event 1100 carrying their own number; low
// memory cancels as not the user and tells the page 100 {52}.
TEST_F(InEvents, CancelDeclineAndLowMemoryTellThePage) {
    // The three events are posted before anything is taken, so the test also fixes the order of
    // the answers. Exactly three are expected: the cancel that low memory causes must not add an
    // end-of-processing event of its own.
    Post(NORVU_CLIENT_IN_EVENT_CANCEL);
    Post(NORVU_CLIENT_IN_EVENT_DECLINE);
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_LOW_MEMORY);
    const std::vector<OutEvent> outs = TakeOuts();
    ASSERT_EQ(outs.size(), 3u);
    // A parameter shorter than a word reads as 0, so a missing one fails the comparison instead of
    // reading past the end of the vector.
    const auto word = [](const OutEvent &e) {
        uint32_t w = 0;
        if (e.parameter.size() >= 4)
            memcpy(&w, e.parameter.data(), 4);
        return w;
    };
    EXPECT_EQ(outs[0].event, uint32_t{NORVU_CLIENT_OUT_EVENT_END_PROCESSING});
    EXPECT_EQ(word(outs[0]), 200u);
    EXPECT_EQ(outs[1].event, uint32_t{NORVU_CLIENT_OUT_EVENT_END_PROCESSING});
    EXPECT_EQ(word(outs[1]), 301u);
    EXPECT_EQ(outs[2].event, uint32_t{NORVU_CLIENT_OUT_EVENT_USER_MESSAGE});
    EXPECT_EQ(word(outs[2]), 52u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "HandleLowMemory() called!"), 1u);
}

// The sender's pixel block is taken over and freed whatever its sides; only a
// picture of sides 1 to 8192 becomes the background, and a null record shows
// the kept one again.
TEST_F(InEvents, BackgroundTakesThePixelBlockOver) {
    WithObjects(true);
    // Both refused sizes stand between two accepted ones, so the sequence also shows that a
    // refused picture does not stop the next one from being shown.
    const struct {
        uint32_t width, height;
        std::vector<std::string> calls;
    } cases[] = {
        {4, 2, {"background 4x2 2"}},
        {0, 2, {}},
        {8193, 1, {}},
        {2, 2, {"background 2x2 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Too large sides get a small block: it must be freed, never read.
        const size_t bytes = c.width <= 8192 ? size_t{c.width} * c.height * 4 + 1 : 16;
        // Has to come from malloc, because ownership passes with the post and the receiver
        // releases it. The test must not free the block or touch it afterwards.
        auto *pixels = static_cast<uint8_t *>(malloc(bytes));
        ASSERT_NE(pixels, nullptr);
        memset(pixels, 0x80, bytes);
        Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND,
             NorvuClientPrivateInEventSetBackground{c.width, c.height, reinterpret_cast<uintptr_t>(pixels)});
        EXPECT_EQ(TakeCalls(), c.calls);
    }
    // The kept picture is the last accepted one, 2x2, and not the first.
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"background 2x2 2"});
    WithObjects(false);
    // The same null record does nothing once the objects are gone, although a picture was kept
    // before.
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND);
    EXPECT_TRUE(TakeCalls().empty());
}

// The client-version job goes to the portal's services with the record's word
// and flag, without credentials.
TEST_F(InEvents, ClientVersionJobGoesToThePortalServices) {
    // The three spellings must lead to one address: the missing slash is added, and a path that
    // already ends in services/ is not extended a second time.
    const struct {
        const char *given, *portal;
    } cases[] = {
        {"https://portal.test", "https://portal.test/services/"},
        {"https://portal.test/", "https://portal.test/services/"},
        {"https://portal.test/services/", "https://portal.test/services/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        // Resets the fakes for every spelling, so the list holds this pass's job alone and index 0
        // is the right one.
        AppLogicHarness::ResetFakes();
        NorvuClientInEventClientVersionOnServer record{};
        snprintf(record.portalAddress, sizeof record.portalAddress, "%s", c.given);
        record.value = 3;
        record.flag = 1;
        Post(NORVU_CLIENT_IN_EVENT_CLIENT_VERSION_ON_SERVER, record);
        // Stays locked to the end of the pass because soaps is a reference into the shared fakes
        // and not a copy.
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        const auto &soaps = AppLogicHarness::fakes().soaps;
        ASSERT_EQ(soaps.size(), 1u);
        EXPECT_EQ(soaps[0].type, 56u);
        EXPECT_EQ(soaps[0].portal, c.portal);
        EXPECT_EQ(soaps[0].userName, "");
        EXPECT_EQ(soaps[0].password, "");
        // The size is checked before the bytes are copied into the typed job, which would
        // otherwise read past the end of a short request.
        ASSERT_EQ(soaps[0].request.size(), sizeof(NorvuClientWsoapRequestClientVersion));
        NorvuClientWsoapRequestClientVersion job;
        memcpy(&job, soaps[0].request.data(), sizeof job);
        EXPECT_EQ(job.clientType, 3u);
        EXPECT_EQ(job.flag, 1u);
    }
}

// The user's own meeting is a portal job of type 7 with the credentials of
// the sign-in, answered to the page (no completion of the logic's own).
TEST_F(InEvents, StartMyMeetingAsksThePortalWithTheSignInsCredentials) {
    AppLogicHarness::ResetFakes();
    {
        // The guard's block ends before the post. Post waits for the event thread, and a handler
        // that takes this same lock would never finish while the test held it.
        ZetMutexGuard guard(&logic_.lock);
        snprintf(logic_.portalAddress, sizeof logic_.portalAddress, "%s", "https://portal.test/");
        snprintf(logic_.userName, sizeof logic_.userName, "%s", "ann");
        snprintf(logic_.password, sizeof logic_.password, "%s", "secret");
    }
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_START_MY_MEETING);
    std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
    const auto &soaps = AppLogicHarness::fakes().soaps;
    ASSERT_EQ(soaps.size(), 1u);
    EXPECT_EQ(soaps[0].type, 7u);
    // The stored address is used as it stands; no services/ is added, in contrast to the
    // client-version job.
    EXPECT_EQ(soaps[0].portal, "https://portal.test/");
    EXPECT_EQ(soaps[0].userName, "ann");
    EXPECT_EQ(soaps[0].password, "secret");
    EXPECT_FALSE(soaps[0].completion);
    // The job has no fields of its own: the request is just the common head.
    ASSERT_EQ(soaps[0].request.size(), sizeof(NorvuClientWsoapRequestHead));
}

// The log-settings window opens over the file consumer the engine handed in;
// without log consumers the in-event does nothing.
TEST_F(InEvents, ShowLogSettingsOpensTheFileConsumersWindow) {
    // No settings have been handed in yet, so this post checks that the handler copes with their
    // absence.
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SHOW_LOG_SETTINGS);
    // A writable array and not a pointer to a literal, since mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/zet_in_events_logXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    AppLogSettings settings;
    ASSERT_NE(AppLogSettingsConstruct(&settings, ZET_FALSE, folder.c_str(), "P_", -1, allocator_), nullptr);
    AppLogicSetLogSettings(&logic_, &settings);
    Post(NORVU_CLIENT_PRIVATE_IN_EVENT_SHOW_LOG_SETTINGS);
    // Must hold before the next line, which looks into the dialog; that member means something
    // only once it has been constructed.
    ASSERT_TRUE(settings.dialogConstructed);
    EXPECT_TRUE(ZetLogDialogIsOpen(&settings.dialog));
    // The settings are a local object, so the logic has to let go of them before they are
    // destroyed. The folder is removed last, when the settings no longer use it.
    AppLogicSetLogSettings(&logic_, nullptr);
    AppLogSettingsDestruct(&settings);
    std::system(("rm -rf " + folder).c_str());
}

// Labels change in a call only, for a URI that parses.
TEST_F(InEvents, DisplayNamesChangeLabelsInACall) {
    WithObjects(true);
    NorvuClientInEventSetDisplayName name{};
    snprintf(name.uri, sizeof name.uri, "%s", "scip:bob@example.test");
    snprintf(name.displayName, sizeof name.displayName, "%s", "Bob B.");
    NorvuClientInEventResetDisplayName reset{};
    snprintf(reset.uri, sizeof reset.uri, "%s", "scip:bob@example.test");
    // Sent while the logic is idle, so no label call may follow even though the objects exist and
    // the URI is valid.
    Post(NORVU_CLIENT_IN_EVENT_SET_DISPLAY_NAME, name);
    EXPECT_TRUE(TakeCalls().empty());
    logic_.state = APP_STATE_JOINED;
    Post(NORVU_CLIENT_IN_EVENT_SET_DISPLAY_NAME, name);
    Post(NORVU_CLIENT_IN_EVENT_RESET_DISPLAY_NAME, reset);
    // Just the URI is spoiled and the display name stays valid, so the missing third call is due
    // to the parsing alone.
    snprintf(name.uri, sizeof name.uri, "%s", "no scheme here");
    Post(NORVU_CLIENT_IN_EVENT_SET_DISPLAY_NAME, name);
    logic_.state = APP_STATE_IDLE;
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"label bob@example.test Bob B.", "unlabel bob@example.test"}));
}

// Going offline while idle stops the manager connection; a login cancel
// abandons a running log-in and wakes its wait.
TEST_F(InEvents, OfflineAndLoginCancel) {
    Post(NORVU_CLIENT_IN_EVENT_SET_OFFLINE, NorvuClientInEventSetOffline{1});
    EXPECT_EQ(logic_.inEvents.offline.load(), 1u);
    const std::vector<std::string> calls = FakeCalls();
    // Searched for rather than compared as a whole list, because the fakes may have recorded other
    // calls since they were reset in SetUp.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "emcpStop"), calls.end());

    // The running log-in is imitated by setting its state and wait word by hand; no log-in thread
    // takes part.
    logic_.signInState = 4;
    logic_.waitWord = 1;
    Post(NORVU_CLIENT_IN_EVENT_LOGIN_CANCEL);
    EXPECT_EQ(logic_.signInState.load(), 0u);
    // With a timeout of 0 the wait succeeds only if the signal has already been raised. It also
    // uses the signal up.
    EXPECT_TRUE(ZetSemaphoreWait(&logic_.signInSignal, 0));
    logic_.waitWord = 0;
    // The second half cancels with no log-in running, which must leave the sign-in state as it
    // was.
    logic_.signInState = APP_LOGIN_STATE_IDLE;
    Post(NORVU_CLIENT_IN_EVENT_LOGIN_CANCEL);
    EXPECT_EQ(logic_.signInState.load(), uint32_t{APP_LOGIN_STATE_IDLE});
}

} // namespace app_in_events_test
