// Sharing, preview, video privacy and the renderer's reports, as far as the
// logic decides them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "app/AppShare.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Runs the sharing logic without a joined call and checks what it answers, sends and keeps. The
// Sharing fixture builds an AppLogic whose callback copies each out-event into sent_; a test
// issues requests, posts in-events or calls the functions directly, then reads sent_ and the
// fields of logic_. The choice among window shares works on a record alone, so its test does
// without the fixture and takes its input from SharesRecord. The count of mouse downs lives
// outside the logic object, which is why the fixture resets it both before and after a test.
struct ShareSent {
    uint32_t event;
    std::vector<uint8_t> bytes;
};

class Sharing : public ::testing::Test {
  protected:
    void SetUp() override {
        logic_.operations = AppLogicHarness::FakeOperations();
        ASSERT_NE(AppLogicConstruct(
                      &logic_,
                      [](uint32_t event, const void *parameter, uint32_t size, void *self) {
                          // The bytes are copied within the callback, so tests can read them later
                          // whatever becomes of the parameter. The context pointer is the fixture
                          // passed at construction.
                          const uint8_t *p = static_cast<const uint8_t *>(parameter);
                          static_cast<Sharing *>(self)->sent_.push_back({event, {p, p + size}});
                      },
                      this, 0, nullptr, allocator_),
                  nullptr);
        AppShareResetDoubleClick();
    }
    void TearDown() override {
        AppShareResetDoubleClick();
        AppLogicDestruct(&logic_);
    }
    // Lists the event numbers in the order they were sent, so one comparison checks count, kind
    // and order together.
    std::vector<uint32_t> Events() const {
        std::vector<uint32_t> events;
        for (const ShareSent &s : sent_)
            events.push_back(s.event);
        return events;
    }

    ZetTestAllocator allocator_;
    AppLogic logic_{};
    std::vector<ShareSent> sent_;
};

// Builds the record as the page would hand it in. The listed URIs go to slots 1 and up, without
// names. numApp stays 0 even when URIs are listed, so a test that needs it sets it.
std::unique_ptr<NorvuClientRequestWindowShares> SharesRecord(uint32_t type, int32_t currApp, int32_t newApp,
                                                             const std::vector<std::string> &listed,
                                                             const std::string &eventUri = "") {
    auto record = std::make_unique<NorvuClientRequestWindowShares>();
    memset(record.get(), 0, sizeof *record);
    record->requestType = type;
    record->currApp = currApp;
    record->newApp = newApp;
    // Entries count from 1; entry 0 holds something the engine must leave alone.
    snprintf(record->remoteAppUri[0], sizeof record->remoteAppUri[0], "%s", "entry zero");
    snprintf(record->remoteAppName[0], sizeof record->remoteAppName[0], "%s", "name zero");
    for (size_t i = 0; i < listed.size(); ++i)
        snprintf(record->remoteAppUri[i + 1], sizeof record->remoteAppUri[i + 1], "%s", listed[i].c_str());
    snprintf(record->eventUri, sizeof record->eventUri, "%s", eventUri.c_str());
    return record;
}

// The page's last list against the renderer's shares now: which share is
// current afterwards, which one is shown and whether the others are hidden.
TEST(WindowShares, SelectionFollowsTheRequestType) {
    const std::vector<std::string> three = {"scip:a@x", "scip:b@x", "scip:c@x"};
    struct Case {
        const char *what;
        uint32_t type;
        int32_t currApp, newApp;
        std::vector<std::string> listed; // the page's list from before
        std::string eventUri;
        std::vector<std::string> now; // the renderer's shares
        int32_t wantCurrApp, wantNewApp;
        // Counts from 0 in the renderer's list, while currApp counts from 1, and -1 shows nothing.
        // "toggle 1 to 2" therefore expects currApp 2 and show 1.
        int32_t show;
        bool hideAll;
        bool eventUriCleared;
    };
    // Type 2 moves to the next share and past the last one to none: 1 becomes 2, and 3 of three
    // becomes 0. With no shares it hides everything but leaves currApp as it was. Type 1 looks up
    // the URI in slot newApp of the old list among the present shares: slot 3 is scip:c@x, found
    // third, so currApp becomes 3; if it is gone, currApp becomes 0 and nothing is shown.
    const Case cases[] = {
        {"toggle from none", 2, 0, 0, {}, "", three, 1, 0, 0, true, false},
        {"toggle 1 to 2", 2, 1, 0, three, "", three, 2, 0, 1, true, false},
        {"toggle 2 to 3", 2, 2, 0, three, "", three, 3, 0, 2, true, false},
        {"toggle 3 to none", 2, 3, 0, three, "", three, 0, 0, -1, true, false},
        {"toggle without shares", 2, 2, 0, three, "", {}, 2, 0, -1, true, false},
        {"change to a listed one", 1, 1, 3, three, "", three, 3, 0, 2, true, false},
        {"change to a gone one", 1, 1, 3, three, "", {"scip:a@x", "scip:b@x"}, 0, 0, -1, true, false},
        {"the shown share stopped", 3, 2, 0, three, "scip:b@x", {"scip:a@x", "scip:c@x"}, 2, 0, 1, true, true},
        {"the last shown share stopped", 3, 3, 0, three, "scip:c@x", {"scip:a@x", "scip:b@x"}, 1, 0, 0, true, true},
        {"another share stopped", 3, 3, 0, three, "scip:a@x", {"scip:b@x", "scip:c@x"}, 2, 0, -1, false, false},
        {"stop without shares", 3, 2, 0, three, "scip:b@x", {}, 0, 0, -1, true, false},
        {"list follows the current", 0, 3, 0, three, "", {"scip:c@x", "scip:a@x"}, 1, 0, -1, false, false},
        {"list, current gone", 0, 2, 0, three, "", {"scip:c@x", "scip:a@x"}, 0, 0, -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto record = SharesRecord(c.type, c.currApp, c.newApp, c.listed, c.eventUri);
        std::vector<std::string> names;
        std::vector<AppWindowShare> shares;
        for (const std::string &uri : c.now)
            names.push_back("name of " + uri);
        // The pointers are taken in a second loop, after names is complete, because adding to the
        // vector may move its strings and leave earlier pointers dangling.
        for (size_t i = 0; i < c.now.size(); ++i)
            shares.push_back({c.now[i].c_str(), names[i].c_str()});
        // For type 3, eventUri names the share that stopped. If it was the current one, the share
        // now in its place follows: b in slot 2 stops, c moves to 2 and is shown. If the last slot
        // stopped, the choice wraps to 1. If another share stopped, the current one is found again
        // by URI: c moves from 3 to 2 and the display is left alone. Type 0 does the same search
        // without touching the display, so c in slot 3 becomes 1 when it is now listed first.
        const AppWindowSharesPlan plan = AppWindowSharesSelect(record.get(), shares.data(), (uint32_t)shares.size());
        EXPECT_EQ(record->numApp, (int32_t)c.now.size());
        EXPECT_EQ(record->currApp, c.wantCurrApp);
        EXPECT_EQ(record->newApp, c.wantNewApp);
        EXPECT_EQ(plan.show, c.show);
        EXPECT_EQ(plan.hideAll != ZET_FALSE, c.hideAll);
        // The URI is cleared just when the shown share stopped and another took over. Cases that
        // start without a URI read as cleared as well.
        EXPECT_EQ(record->eventUri[0] == '\0', c.eventUriCleared || c.eventUri.empty());
        EXPECT_STREQ(record->remoteAppUri[0], "entry zero");
        EXPECT_STREQ(record->remoteAppName[0], "name zero");
        // The renderer's list replaces the page's, again from slot 1, and now with names.
        for (size_t i = 0; i < c.now.size(); ++i) {
            EXPECT_EQ(record->remoteAppUri[i + 1], c.now[i]);
            EXPECT_EQ(record->remoteAppName[i + 1], names[i]);
        }
    }
}

// Requests answered without a call: wrong sizes 2, window shares 1 with the
// counts cleared; the label is kept cut to 32 characters, the parent window
// kept.
TEST_F(Sharing, RequestsOutsideACall) {
    auto shares = SharesRecord(2, 2, 1, {"scip:a@x"});
    shares->numApp = 1;
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES, shares.get(),
                                       sizeof *shares - 4),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    // The size is checked before the record is touched, so a refused request leaves the page's
    // values in place.
    EXPECT_EQ(shares->currApp, 2);
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_GET_WINDOW_SHARES, shares.get(), sizeof *shares),
              NORVU_CLIENT_REQUEST_RESULT_FAILED);
    // This failure does change the record: the counts go to 0, so the page does not keep shares
    // from an earlier call.
    EXPECT_EQ(shares->numApp, 0);
    EXPECT_EQ(shares->currApp, 0);
    EXPECT_EQ(shares->newApp, 0);

    NorvuClientRequestSetLabel label{};
    // The whole field is filled, without a terminator, so the logic has to cut the text itself.
    memset(label.label, 'L', sizeof label.label);
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_SET_LABEL, &label, 39),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_STREQ(logic_.label, "");
    // Another label type is answered as done, yet the stored label stays empty; type 0 is the one
    // that is kept.
    label.type = 1;
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_SET_LABEL, &label, sizeof label),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_STREQ(logic_.label, "");
    label.type = 0;
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_SET_LABEL, &label, sizeof label),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    // The comparison reads up to the terminator, so it proves both the cut to 32 characters and
    // the NUL behind them.
    EXPECT_EQ(std::string(logic_.label), std::string(32, 'L'));

    // Without application objects a new parent window is only kept.
    uint64_t window = 0x5000000A;
    NorvuClientPrivateRequest envelope{};
    envelope.requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW;
    // The envelope carries the address and size of the value, not the value itself, so window must
    // live until the request returns.
    envelope.data = reinterpret_cast<uintptr_t>(&window);
    envelope.dataSize = sizeof window;
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(logic_.parentWindow, window);

    uint32_t mode = 7;
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_SET_RENDERING_MODE, &mode, 2),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_SET_RENDERING_MODE, &mode, sizeof mode),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
}

// Without a joined call, share and preview in-events change nothing and send
// no 1400; unshare still ends with out-event 1100 {601}.
TEST_F(Sharing, InEventsOutsideACallOnlyEndProcessing) {
    // Hands a record to the default GUI handler directly, as an event from the page would arrive.
    // The event's data pointer is not const, hence the cast.
    const auto post = [&](uint32_t type, const void *record, uint32_t size) {
        AppLogicEvent event{APP_EVENT_SOURCE_GUI, type, const_cast<void *>(record), size};
        AppLogicGetDefaultHandlers()->source[APP_EVENT_SOURCE_GUI](&logic_, &event);
    };
    const NorvuClientInEventPreview preview{3, 0};
    post(NORVU_CLIENT_IN_EVENT_PREVIEW, &preview, sizeof preview);
    const NorvuClientInEventShare share{0x1234, {}};
    post(NORVU_CLIENT_IN_EVENT_SHARE, &share, sizeof share);
    post(NORVU_CLIENT_IN_EVENT_UNSHARE, nullptr, 0);
    // A complete 2x2 frame: 8 bytes of head and 12 of pixels. Bytes 0 and 4 are the low bytes of
    // width and height, both 2. With room-system mode on, it is the missing application objects
    // that stop the frame.
    const uint8_t frame[8 + 2 * 2 * 3] = {2, 0, 0, 0, 2};
    logic_.roomSystem = 1;
    post(NORVU_CLIENT_IN_EVENT_RAW_FRAME, frame, sizeof frame);
    // Four in-events were posted and a single out-event may follow, the one that ends the unshare.
    ASSERT_EQ(Events(), std::vector<uint32_t>{NORVU_CLIENT_OUT_EVENT_END_PROCESSING});
    uint32_t ended;
    memcpy(&ended, sent_[0].bytes.data(), 4);
    EXPECT_EQ(ended, 601u);
    EXPECT_EQ(logic_.previewMode.load(), 0u);
    EXPECT_EQ(logic_.currentShare, 0u);
}

// Orders of user and server video mutes without a camera: each answer carries
// the flag the page sees; a user unmute under a server mute changes nothing.
TEST_F(Sharing, UserAndServerVideoMutes) {
    struct Step {
        bool server;
        bool mute;
        uint32_t event;
        // The two answers report different things. A user's order reports whether video is muted
        // at all, so an unmute under a server mute still says 1. A server's order reports the
        // server's mute alone, so its release says 0 even while the user's own mute holds. The
        // field videoMuted is the combined state after the step.
        uint8_t reported;
        uint8_t videoMuted;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    // In the first case the user's unmute in step 3 is dropped, not remembered: after the server
    // lets go in step 4 the video is still muted, and it takes a second unmute in step 5 to free
    // it. In the last case a user's mute given under a server mute is kept and outlasts it.
    const Case cases[] = {
        {"user then server",
         {{false, true, NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO, 1, 1},
          {true, true, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 1, 1},
          {false, false, NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO, 1, 1},
          {true, false, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 0, 1},
          {false, false, NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO, 0, 0}}},
        {"server alone",
         {{true, true, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 1, 1},
          {true, true, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 1, 1},
          {true, false, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 0, 0}}},
        {"user mute under a server mute",
         {{true, true, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 1, 1},
          {false, true, NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO, 1, 1},
          {true, false, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, 0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one logic object, so the combined state and both of its causes are
        // cleared, or a mute left by one case would change the next.
        logic_.videoMuted = logic_.videoMutedByUser = logic_.videoMutedByServer = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            // Old answers are dropped so that entry 0 belongs to this step.
            sent_.clear();
            if (s.server)
                SetVideoMuteByServer(&logic_, s.mute ? ZET_TRUE : ZET_FALSE);
            else
                SetVideoPrivacy(&logic_, s.mute ? ZET_TRUE : ZET_FALSE);
            ASSERT_EQ(Events(), std::vector<uint32_t>{s.event});
            NorvuClientOutEventMuted out;
            ASSERT_EQ(sent_[0].bytes.size(), sizeof out);
            memcpy(&out, sent_[0].bytes.data(), sizeof out);
            EXPECT_EQ(out.isMuted, s.reported);
            EXPECT_EQ(out.errorCode, 0u);
            EXPECT_EQ(logic_.videoMuted, s.videoMuted);
        }
    }
}

// URIs up to 256 characters reach the page twice (the private text with its
// NUL, then the 257-byte record); a longer one is not reported.
TEST_F(Sharing, ShareReportsCarryUrisUpTo256Characters) {
    for (const bool added : {true, false}) {
        for (const size_t length : {1u, 256u, 257u}) {
            SCOPED_TRACE(std::to_string(length) + (added ? " added" : " removed"));
            // The prefix takes 5 characters, so 256 becomes 5 + 251 and 257 becomes 5 + 252. For 1
            // nothing is subtracted, since 1 - 5 would wrap around in an unsigned type; that URI
            // ends up 6 characters long.
            const std::string uri = "scip:" + std::string(length - (length > 5 ? 5 : 0), 'u');
            sent_.clear();
            AppShareReportShare(&logic_, uri.c_str(), added ? ZET_TRUE : ZET_FALSE);
            if (uri.size() > 256) {
                EXPECT_TRUE(sent_.empty());
                continue;
            }
            const uint32_t privateEvent =
                added ? NORVU_CLIENT_PRIVATE_OUT_EVENT_SHARE_ADDED : NORVU_CLIENT_PRIVATE_OUT_EVENT_SHARE_REMOVED;
            const uint32_t event = added ? NORVU_CLIENT_OUT_EVENT_ADD_SHARE : NORVU_CLIENT_OUT_EVENT_REMOVE_SHARE;
            ASSERT_EQ(Events(), (std::vector<uint32_t>{privateEvent, event}));
            // The private event is as long as its text plus the NUL: 7 bytes for the short URI,
            // 257 for the longest one.
            EXPECT_EQ(sent_[0].bytes.size(), uri.size() + 1);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(sent_[0].bytes.data())), uri);
            // The public record is 257 bytes whatever the length, so a URI of 256 characters
            // leaves exactly one byte for its NUL.
            ASSERT_EQ(sent_[1].bytes.size(), 257u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(sent_[1].bytes.data())), uri);
        }
    }
}

// Two mouse downs 0.4 s apart make a double click, 0.6 s apart do not; a
// third quick one after a double click starts over; once the window counts
// double clicks itself the logic leaves its counts alone.
TEST_F(Sharing, DoubleClicksOnTheTimeSeam) {
    ZetTestClock clock;
    clock.driveMonotonicTime();
    const auto down = [](uint32_t count) { return AppShareMouseDownCount(count); };
    // Clock values count nanoseconds, so a millisecond is 1000000 of them.
    const ZetTime ms = 1000000;
    EXPECT_EQ(down(1), 1u);
    clock.set(clock.now() + 400 * ms);
    EXPECT_EQ(down(1), 2u);
    // The double click used up the earlier downs, so this one counts as a first although 100 ms
    // have passed. The next comes 600 ms later, too late to pair with it, and counts as a first
    // again.
    clock.set(clock.now() + 100 * ms);
    EXPECT_EQ(down(1), 1u);
    clock.set(clock.now() + 600 * ms);
    EXPECT_EQ(down(1), 1u);
    // Exactly 500 ms still makes a double click, so the limit belongs to the allowed range.
    clock.set(clock.now() + 500 * ms);
    EXPECT_EQ(down(1), 2u);

    // A count of 2 from the window shows that it detects double clicks itself. From here its
    // counts pass through unchanged, so two downs 100 ms apart both stay 1 until
    // AppShareResetDoubleClick clears this state.
    EXPECT_EQ(down(2), 2u);
    EXPECT_EQ(down(1), 1u);
    clock.set(clock.now() + 100 * ms);
    EXPECT_EQ(down(1), 1u);
}

} // namespace
