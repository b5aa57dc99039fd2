// The event machine: posting rules, the bounded queue under a blocked handler,
// dispatch by source and type, start failures and what stop leaves behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "AppLogicTestHarness.h"
#include "Os/ZetThread.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"

namespace {

// One call of the out callback, copied so that a test can examine it after the callback has
// returned. The flag is kept apart because a null pointer and a valid pointer with size 0 both
// leave the vector empty.
struct OutEvent {
    uint32_t event;
    std::vector<uint8_t> parameter;
    bool nullParameter;
};

// The test thread posts and checks while the event thread runs the handlers, so the two meet only
// through lock_ and changed_. Tests that block the GUI handler use block_ as a gate and
// guiHandled_ to learn how far the machine has come.
class AppLogicMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetThreadInitialize());
        ASSERT_NE(ZetLogRegisterCategory("App", "Main Application"), ZET_LOG_CATEGORY_INVALID);
        // The fakes are one static object for the whole process, so calls and failure flags from
        // an earlier test would otherwise show up in this one.
        AppLogicHarness::ResetFakes();
    }
    void TearDown() override {
        // Comes before the stop, because a handler still waiting on block_ would keep the event
        // thread from ending. It also covers a test that left early through a failed ASSERT.
        Release();
        // Does nothing when the test never started the harness or its start failed. Such tests
        // destruct their own logic.
        harness_.Stop();
        ZetThreadUninitialize();
    }

    static void Out(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<AppLogicMachine *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        // The callback can run on the event thread, or on the poster's own thread when a post
        // fails, so the list needs the lock.
        std::lock_guard<std::mutex> guard(me->lock_);
        me->out_.push_back({event, std::vector<uint8_t>(p, p + size), parameter == nullptr});
        me->changed_.notify_all();
    }
    // Starts with the default handlers, except a GUI handler that blocks while `block_` is set.
    void StartWithBlockingGui() {
        ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
        // A member and not a local, because the logic keeps a pointer to the table and reads it
        // for later events.
        handlers_ = *AppLogicGetDefaultHandlers();
        handlers_.source[APP_EVENT_SOURCE_GUI] = [](AppLogic *logic, AppLogicEvent *) {
            auto *me = static_cast<AppLogicMachine *>(logic->handlersContext);
            // The wait below gives this lock back, so the test can read the counters and call
            // Release while the handler is held.
            std::unique_lock<std::mutex> guard(me->lock_);
            ++me->guiHandled_;
            me->changed_.notify_all();
            // Holds the event thread itself, so nothing else is taken from the queue meanwhile.
            // Once Release has run, later GUI events pass straight through.
            me->changed_.wait(guard, [&] { return !me->block_; });
        };
        // The context goes in before the table, because the new GUI handler casts it to this
        // fixture and a start without the mailbox leaves it null.
        logic_.handlersContext = this;
        logic_.handlers = &handlers_;
    }
    // Opens the gate for good: nothing sets block_ again, so calling this twice is harmless.
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        block_ = false;
        changed_.notify_all();
    }
    // The predicate runs with lock_ held. It must read out_ and guiHandled_ directly, since
    // calling Outs() there would lock the same mutex twice. The result is false if the condition
    // does not hold within 30 seconds.
    template <class Done> bool WaitFor(Done done) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), done);
    }
    // Returns a copy, so the caller can walk it without the lock while the event thread goes on
    // adding.
    std::vector<OutEvent> Outs() {
        std::lock_guard<std::mutex> guard(lock_);
        return out_;
    }
    // Reads the 32-bit word at byte offset 4 * index in native byte order, so index 1 covers bytes
    // 4 to 7. The length is not checked: the parameter must hold at least 4 * (index + 1) bytes.
    // memcpy avoids any alignment demand on the byte vector.
    static uint32_t Word(const OutEvent &e, size_t index) {
        uint32_t v = 0;
        memcpy(&v, e.parameter.data() + 4 * index, 4);
        return v;
    }

    ZetLogCapture log_{"all"};
    // Declared before logic_ and harness_, so it is destroyed after them and its final check comes
    // when both are finished with their memory.
    ZetTestAllocator allocator_;
    AppLogic logic_{};
    AppLogicHarness harness_;
    AppLogicHandlers handlers_{};
    // Guards out_, block_ and guiHandled_.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<OutEvent> out_;
    bool block_ = true;
    int guiHandled_ = 0;
};

TEST_F(AppLogicMachine, PostWhileNotRunningFailsAndAllocatesNothing) {
    logic_.operations = AppLogicHarness::FakeOperations();
    // Constructed without the harness, because Start would also set the logic running. The harness
    // therefore knows nothing of this logic, and the test has to destruct it at the end.
    ASSERT_NE(AppLogicConstruct(&logic_, Out, this, 0, nullptr, allocator_), nullptr);
    // Counted after construction, so only an allocation by the refused post could change the
    // number.
    const size_t before = allocator_.allocations();
    const uint32_t value = 7;
    EXPECT_FALSE(OnEvent(&logic_, APP_EVENT_SOURCE_GUI, 100, &value, sizeof value));
    EXPECT_EQ(allocator_.allocations(), before);
    // A poster reports the lost event to the page.
    EXPECT_FALSE(AppLogicOnGuiEvent(100, &value, sizeof value, &logic_));
    // Nothing has to be waited for: no event thread exists, so the callback ran on this thread
    // inside the failed post.
    ASSERT_EQ(Outs().size(), 1u);
    EXPECT_EQ(Outs()[0].event, uint32_t{NORVU_CLIENT_OUT_EVENT_USER_MESSAGE});
    EXPECT_EQ(Outs()[0].parameter.size(), 276u);
    EXPECT_EQ(Word(Outs()[0], 0), 86u);
    // Two posts failed but one line is expected: the direct OnEvent call only returns false, and
    // the GUI poster logs the failure.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "OnEvent() returned error!"), 1u);
    AppLogicDestruct(&logic_);
}

TEST_F(AppLogicMachine, StartsClientsInOrderAndStopUndoesThemOnce) {
    ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this), nullptr);
    char id[129];
    // The id is the one the harness passes to AppLogicStart, and a result of 0 means success.
    ASSERT_EQ(AppLogicGetEndpointId(&logic_, id, sizeof id), 0u);
    EXPECT_STREQ(id, "ep-test");
    EXPECT_TRUE(AppLogicStart(&logic_, "other")) << "a running logic starts nothing more";
    EXPECT_TRUE(AppLogicStop(&logic_));
    // The second stop also succeeds but must add no calls, which the single set of stop and
    // destroy entries below confirms.
    EXPECT_TRUE(AppLogicStop(&logic_));
    std::vector<std::string> expected = AppLogicHarness::ConstructionCalls();
    // Both clients are stopped before either is destroyed, and destruction runs against the order
    // of creation. The device stops are absent because they belong to destruction, which has not
    // happened yet.
    expected.insert(expected.end(), {"emcpCreate", "glixCreate EMCP", "glixStart", "emcpStop", "glixStop",
                                     "glixDestroy", "emcpDestroy"});
    EXPECT_EQ(AppLogicHarness::fakes().calls, expected);
    EXPECT_FALSE(OnEvent(&logic_, APP_EVENT_SOURCE_GUI, 100, nullptr, 0));
}

TEST_F(AppLogicMachine, StartFailureUndoesWhatWasBuilt) {
    struct Case {
        bool emcp, glixCreate, glixStart;
        const char *error;
        std::vector<std::string> calls;
    };
    // A step that fails is still listed, since the fakes record a call before they decide its
    // result. A client that was never created is not destroyed, and a Glix client whose start
    // failed is destroyed without a stop.
    const Case cases[] = {
        {true, false, false, "AppEmcpClientCreate() returned error!", {"emcpCreate"}},
        {false, true, false, "AppGlixClientCreate() returned error!", {"emcpCreate", "glixCreate EMCP", "emcpDestroy"}},
        {false, false, true, "AppGlixClientStart() returned error!",
         {"emcpCreate", "glixCreate EMCP", "glixStart", "glixDestroy", "emcpDestroy"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        AppLogicHarness::ResetFakes();
        AppLogicHarness::fakes().failEmcpCreate = c.emcp;
        AppLogicHarness::fakes().failGlixCreate = c.glixCreate;
        AppLogicHarness::fakes().failGlixStart = c.glixStart;
        log_.clear();
        AppLogicHarness harness;
        // Declared after the harness and so destroyed first. That works because a failed Start
        // makes the harness forget the logic, leaving its destructor nothing to touch.
        AppLogic logic{};
        EXPECT_EQ(harness.Start(&logic, allocator_, Out, this), nullptr);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, c.error), 1u);
        // The harness destructs the logic after a failed start: the devices go last.
        std::vector<std::string> expected = AppLogicHarness::ConstructionCalls();
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        // The whole list is construction, then the case, then the devices. For the failing Glix
        // creation that is 5 + 3 + 4 = 12 calls.
        expected.insert(expected.end(), {"speakersStop", "microphonesStop", "camerasStop", "selectionUninitialize"});
        EXPECT_EQ(AppLogicHarness::fakes().calls, expected);
        EXPECT_FALSE(logic.eventThreadRunning);
    }
    AppLogicHarness::ResetFakes(); // a failing Glix start would fail the next suite's logic
}

// Construction brings up the device selection manager and then the camera,
// microphone and speaker managers; a manager that fails undoes the ones before
// it backwards, and the logic is not made. Destruction stops them backwards.
TEST_F(AppLogicMachine, ConstructionStartsTheDevicesAndAFailureUndoesThem) {
    struct Case {
        const char *failing;
        const char *error;
        std::vector<std::string> calls;
    };
    // A null error marks the case where construction succeeds. Only that case contains
    // selectionUpdate, because the update runs after all three managers are up.
    const Case cases[] = {
        {"", nullptr,
         {"selectionInitialize", "camerasStart", "microphonesStart", "speakersStart", "selectionUpdate", "speakersStop",
          "microphonesStop", "camerasStop", "selectionUninitialize"}},
        {"cameras", "ZetVideoCapturerManagerStart() returned error!",
         {"selectionInitialize", "camerasStart", "selectionUninitialize"}},
        {"microphones", "ZetAudioCapturerManagerStart() returned error!",
         {"selectionInitialize", "camerasStart", "microphonesStart", "camerasStop", "selectionUninitialize"}},
        {"speakers", "ZetAudioPlaybackManagerStart() returned error!",
         {"selectionInitialize", "camerasStart", "microphonesStart", "speakersStart", "microphonesStop", "camerasStop",
          "selectionUninitialize"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        AppLogicHarness::ResetFakes();
        AppLogicHarness::fakes().failManager = c.failing;
        log_.clear();
        // Taken anew for each case, so a block leaked by one case is not blamed on the next.
        const size_t live = allocator_.liveBlocks();
        AppLogic logic{};
        logic.operations = AppLogicHarness::FakeOperations();
        AppLogic *made = AppLogicConstruct(&logic, Out, this, 0, nullptr, allocator_);
        if (c.error == nullptr) {
            ASSERT_EQ(made, &logic);
            EXPECT_TRUE(logic.managersRunning);
            EXPECT_STREQ(logic.userId, "") << "no settings store, no user";
            AppLogicDestruct(&logic);
            // The flag can still be read after destruction because the logic's storage is a local
            // of this loop, not something the destruct call frees.
            EXPECT_FALSE(logic.managersRunning);
        } else {
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, c.error), 1u);
        }
        EXPECT_EQ(AppLogicHarness::fakes().calls, c.calls);
        EXPECT_EQ(allocator_.liveBlocks(), live) << "nothing is left behind";
    }
    AppLogicHarness::ResetFakes(); // the refusing manager would fail the next suite's logic
}

TEST_F(AppLogicMachine, ToneInEventIsDroppedWhileASoundPlays) {
    ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this), nullptr);
    // Set by hand in place of a playing tone. Start has already waited for the start-up event, so
    // no other event is on its way.
    logic_.tonePlaying = true;
    // The type alone decides, whatever the source.
    EXPECT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_GUI, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, nullptr, 0));
    EXPECT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_INTERNAL, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, nullptr, 0));
    EXPECT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_GUI, NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE, nullptr, 0));
    AppLogicEvent event{};
    // Events arrive in posting order, so finding the ringtone first shows that the two sounds
    // before it were never queued.
    ASSERT_TRUE(harness_.Wait(&event, 30LL * 1000000000LL));
    EXPECT_EQ(event.type, uint32_t{NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE});
    EXPECT_FALSE(harness_.Take(&event));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Ignoring request to play tone as another tone is being played."), 2u);
    EXPECT_TRUE(Outs().empty());
}

TEST_F(AppLogicMachine, ParameterIsCopiedAndSizeZeroQueuesNull) {
    ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this), nullptr);
    uint32_t value = 0x01020304;
    ASSERT_TRUE(AppLogicOnGuiEvent(900, &value, sizeof value, &logic_));
    value = 0; // the poster's record may be reused at once
    // The pointer is valid here and only the size is 0, so it is the size that decides whether a
    // parameter is queued.
    ASSERT_TRUE(AppLogicOnGuiEvent(901, &value, 0, &logic_));
    AppLogicEvent event{};
    ASSERT_TRUE(harness_.Wait(&event, 30LL * 1000000000LL));
    EXPECT_EQ(event.source, uint32_t{APP_EVENT_SOURCE_GUI});
    ASSERT_NE(event.parameter, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(event.parameter), 0x01020304u);
    // An event taken from the mailbox belongs to the test. It must be released before the next
    // Wait overwrites the struct, or the copied parameter would leak.
    AppLogicEventRelease(&logic_, &event);
    ASSERT_TRUE(harness_.Wait(&event, 30LL * 1000000000LL));
    EXPECT_EQ(event.type, 901u);
    EXPECT_EQ(event.parameter, nullptr);
}

TEST_F(AppLogicMachine, FullQueueWarnsNearCapacityThenDropsTheTwentyFirst) {
    StartWithBlockingGui();
    ASSERT_TRUE(AppLogicOnGuiEvent(1, nullptr, 0, &logic_));
    // Until the event thread has taken this event it still fills a slot, and every count below
    // would be off by one.
    ASSERT_TRUE(WaitFor([&] { return guiHandled_ == 1; })) << "the handler holds the first event";
    for (uint32_t i = 1; i <= 20; ++i) {
        ASSERT_TRUE(AppLogicOnGuiEvent(100 + i, &i, sizeof i, &logic_)) << i;
        // Posts 1 to 18 give no warning, the 19th gives the first and the 20th the second, so i =
        // 20 expects 20 - 18 = 2.
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "queue at or near capacity"), i < 19 ? 0u : i - 18) << i;
    }
    log_.clear();
    // The handler must stay blocked during the retries, or a freed slot would let this post
    // succeed. Each of the three tries logs a warning before the poster gives up.
    EXPECT_FALSE(AppLogicOnGuiEvent(121, nullptr, 0, &logic_));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "ZetQueueTryPush() failed, queue probably full, will wait and retry"),
              3u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "ZetQueueTryPush() failed too many times!"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "queue had 20 items in it, capacity of 20 items"), 1u);
    // The topmost event is the oldest one waiting: 100 + 1 from the first pass of the loop, not
    // the event held by the handler.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "topmost queued event had source of EVENT_SOURCE_GUI, event of 101"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "OnEvent() returned error!"), 1u);
    const std::vector<OutEvent> outs = Outs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].event, uint32_t{NORVU_CLIENT_OUT_EVENT_USER_MESSAGE});
    EXPECT_EQ(Word(outs[0], 0), 86u);
    Release();
    // 21 is the held event plus the 20 queued ones. The refused event 121 never arrives.
    ASSERT_TRUE(WaitFor([&] { return guiHandled_ == 21; })) << "every queued event is handled in turn";
}

TEST_F(AppLogicMachine, CleanupThreadEndReportsByState) {
    struct Case {
        uint32_t state;
        std::vector<uint32_t> outs; // before the sound-end marker
    };
    constexpr uint32_t kState = NORVU_CLIENT_OUT_EVENT_CALL_STATE;
    constexpr uint32_t kCleared = NORVU_CLIENT_PRIVATE_OUT_EVENT_CONFERENCE_STATUS_CLEARED;
    constexpr uint32_t kMessage = NORVU_CLIENT_OUT_EVENT_USER_MESSAGE;
    // The retry's join thread cannot start here: that call ends too.
    const Case cases[] = {
        {APP_STATE_CLEANUP, {kState, kCleared, NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED}},
        {APP_STATE_CLEANUP_RETRY, {kState, kMessage, kState, kCleared}},
        {APP_STATE_JOINED, {kMessage, kState, kCleared}},
        {APP_STATE_IDLE, {kMessage, kState, kCleared}},
    };
    ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
    logic_.signIn.pathSet = 1; // the manager connection keeps its path after the call
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        {
            std::lock_guard<std::mutex> guard(lock_);
            out_.clear();
        }
        // Written directly once the previous case's marker has been seen, so the cleanup event
        // meets exactly this state.
        logic_.state = c.state;
        ASSERT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CLEANUPTHREADEND, nullptr, 0));
        // The sound-end event reports itself: everything before it was handled.
        ASSERT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_SOUNDTHREADEND, nullptr, 0));
        ASSERT_TRUE(WaitFor([&] {
            return !out_.empty() && out_.back().event == NORVU_CLIENT_PRIVATE_OUT_EVENT_SOUND_REFUSED;
        }));
        std::vector<OutEvent> outs = Outs();
        // Removes the marker, leaving only what the cleanup event produced.
        outs.pop_back();
        ASSERT_EQ(outs.size(), c.outs.size());
        for (size_t i = 0; i < outs.size(); ++i) {
            EXPECT_EQ(outs[i].event, c.outs[i]);
            if (outs[i].event == NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED) {
                EXPECT_TRUE(outs[i].nullParameter);
                EXPECT_TRUE(outs[i].parameter.empty());
            } else if (outs[i].event == kMessage) {
                EXPECT_EQ(Word(outs[i], 0), 33u);
            }
        }
        EXPECT_EQ(logic_.state.load(), uint32_t{APP_STATE_IDLE});
    }
}

TEST_F(AppLogicMachine, UnknownInternalAndCallbackTypesAreLoggedAndDropped) {
    ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
    // OnEvent accepts all three posts: an unknown type or source is noticed only when the event is
    // dispatched.
    ASSERT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_COUNT, nullptr, 0));
    ASSERT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_CALLBACK, 6, nullptr, 0));
    ASSERT_TRUE(OnEvent(&logic_, 6, 1, nullptr, 0));
    // The event with the unknown source was posted last and events are handled in order, so once
    // its line appears the two warnings below have already been logged.
    ASSERT_TRUE(ZetTestWaitUntil(
        [&] { return log_.count(ZET_LOG_LEVEL_ERROR, "queued event had unknown source of 6!") == 1; }));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Got an unhandled AppInternalEvent!"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Got an unhandled AppCallbackEvent!"), 1u);
    EXPECT_TRUE(Outs().empty());
    EXPECT_EQ(logic_.state, uint32_t{APP_STATE_IDLE});
}

TEST_F(AppLogicMachine, StopInACallEndsItAndFreesEventsNeverHandled) {
    StartWithBlockingGui();
    // Makes the stop find a call in progress without running a real join.
    logic_.state = APP_STATE_JOINED;
    ASSERT_TRUE(AppLogicOnGuiEvent(1, nullptr, 0, &logic_));
    // The handler has to hold event 1 before the others are posted, so that they are certain to
    // stay in the queue.
    ASSERT_TRUE(WaitFor([&] { return guiHandled_ == 1; }));
    // Left in the queue: a manager request record, a Glix transaction and a plain copy.
    int invite = 0;
    // The parameter is the pointer itself, so the queue copies only the address. The record behind
    // it has to be handed back to its client, which freeing the copy alone would not do.
    void *record = &invite;
    ASSERT_TRUE(AppLogicOnEmcpEvent(APP_EMCP_EVENT_INVITE, &record, sizeof record, &logic_));
    ASSERT_TRUE(AppLogicOnGlixEvent(3, reinterpret_cast<uintptr_t>(&invite), &logic_));
    const char text[] = "left behind";
    ASSERT_TRUE(AppLogicOnGuiEvent(2, text, sizeof text, &logic_));
    // Stop runs on its own thread because it cannot finish while the event thread sits in the
    // blocked handler.
    std::thread stopper([&] { EXPECT_TRUE(AppLogicStop(&logic_)); });
    // The gate opens only after the running flag has dropped. Opened sooner, the event thread
    // could go on to handle the queued events, and the test would no longer show how unhandled
    // ones are freed.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !logic_.eventThreadRunning.load(); }));
    Release();
    stopper.join();
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "application not in idle state, state = 5! Terminating the call"), 1u);
    EXPECT_EQ(logic_.state, uint32_t{APP_STATE_IDLE});
    // Still 1: the queued GUI event 2 was discarded without reaching the handler.
    EXPECT_EQ(guiHandled_, 1);
    const auto &closed = AppLogicHarness::fakes().closedRecords;
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, uint32_t{APP_EMCP_EVENT_INVITE});
    EXPECT_EQ(closed[0].second, record);
    const std::vector<std::string> &calls = AppLogicHarness::fakes().calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "glixClose"), 1);
    // The clients go only after the records they own came back.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "emcpClose"), std::find(calls.begin(), calls.end(), "emcpDestroy"));
    // The allocator's destructor checks that every copy and event was freed.
}

} // namespace
