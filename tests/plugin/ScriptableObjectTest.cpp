// The scriptable object on the recording fake engine: in-events and requests
// as the page sends them, out-events as the page receives them, the rows that
// do more than convert, and the page swapping its callback while engine
// threads raise out-events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "plugin/NorvuWeb.h"
#include "plugin/NorvuWebAPI.h"
#include "plugin/PluginTestSupport.h"
#include "support/NorvuClientFake.h"
#include "support/ZetTestWait.h"

namespace {

// A page object with properties; records every out-event object handed to its method.
class PageObject : public FB::JSObject {
public:
    bool HasProperty(const std::string &name) const override {
        std::lock_guard<std::mutex> guard(lock_);
        return properties_.count(name) != 0;
    }
    // A missing name gives an empty variant, not an error.
    FB::variant GetProperty(const std::string &name) const override {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = properties_.find(name);
        return it != properties_.end() ? it->second : FB::variant();
    }
    // Also the way answers come back: for a get request the plug-in writes the result into the
    // request object itself, where the test reads it.
    void SetProperty(const std::string &name, const FB::variant &value) override {
        std::lock_guard<std::mutex> guard(lock_);
        properties_[name] = value;
    }
    std::vector<std::string> GetMemberNames() const override { return {}; }
    // Despite its name it records the event before it returns, on the thread that calls it. The
    // method name is ignored, and the conversion happens before the lock is taken, so engine
    // threads hold it only for the append.
    void InvokeAsync(const std::string &, const FB::VariantList &args) override {
        FB::VariantMap members = args.at(0).convert_cast<FB::VariantMap>();
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(members));
    }
    // Returns a copy, so a test can walk through it without the lock while events still arrive.
    std::vector<FB::VariantMap> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }

private:
    // Guards both the properties and the events; mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    FB::VariantMap properties_;
    std::vector<FB::VariantMap> events_;
};

// Builds the plug-in directly, without loading a module. PluginTestHost treats every thread as the
// main thread and runs scheduled calls at once, so out-events reach the page object on the thread
// that raised them and no draining is needed.
class ScriptableObject : public ::testing::Test {
protected:
    void SetUp() override {
        NorvuFakeReset();
        // The cache is shared by all plug-in objects in the process; events left in it by another
        // test would be delivered to this test's page at start.
        NorvuWeb::clearOutEventCache();
        // Connects the fake engine to the plug-in's callback by hand, which the module does for
        // itself when a host loads it.
        ASSERT_TRUE(NorvuClientInitialize(NorvuWeb::norvuClientOutEventCallback, nullptr, nullptr));
        plugin_ = std::make_shared<NorvuWebX11>();
        plugin_->SetHost(std::make_shared<PluginTestHost>());
        // The cast is unchecked: it relies on the root object of this plug-in being a NorvuWebAPI.
        api_ = std::static_pointer_cast<NorvuWebAPI>(plugin_->getRootJSAPI());
        page_ = std::make_shared<PageObject>();
        std::string error;
        // Set before any test calls start, so the page also receives the events that start itself
        // produces.
        ASSERT_TRUE(api_->SetProperty("outEventCallbackObject", FB::variant(FB::JSObjectPtr(page_)), error));
        ASSERT_TRUE(api_->SetProperty("outEventCallbackMethod", FB::variant("onEvent"), error));
    }
    // Stops the engine before the plug-in shuts down, and empties the shared cache last, so that
    // events raised during the stop do not stay behind.
    void TearDown() override {
        api_->stop();
        plugin_->shutdown();
        NorvuWeb::clearOutEventCache();
    }
    // Builds a request as a page would; the caller can keep the pointer to read the answer written
    // into it.
    std::shared_ptr<PageObject> Request(const FB::VariantMap &properties) {
        auto request = std::make_shared<PageObject>();
        for (const auto &[name, value] : properties)
            request->SetProperty(name, value);
        return request;
    }
    // The page's out-events of one type.
    std::vector<FB::VariantMap> Events(const std::string &type) {
        std::vector<FB::VariantMap> out;
        // Works on a copy of the recorded events, so looking up "type" with operator[], which
        // inserts a missing key, leaves the page's own record unchanged.
        for (FB::VariantMap &event : page_->events())
            if (event["type"].convert_cast<std::string>() == type)
                out.push_back(event);
        return out;
    }
    // Calls of one function recorded from an index on. Tests take the size of the record first, so
    // that earlier calls do not count.
    static std::vector<NorvuFakeCall> Since(size_t before, const std::string &function) {
        std::vector<NorvuFakeCall> out;
        const std::vector<NorvuFakeCall> calls = NorvuFakeCalls();
        for (size_t i = before; i < calls.size(); ++i)
            if (calls[i].function == function)
                out.push_back(calls[i]);
        return out;
    }
    // Compares whole lines, so a warning with anything added to it is not counted.
    static int LogCount(const std::string &text) {
        int n = 0;
        for (const NorvuFakeLogLine &line : NorvuFakeLogLines())
            n += line.text == text;
        return n;
    }

    std::shared_ptr<NorvuWebX11> plugin_;
    std::shared_ptr<NorvuWebAPI> api_;
    std::shared_ptr<PageObject> page_;
};

// Without a start, events and requests are turned down in the plug-in itself. Stop still answers
// true, although there is nothing to stop and the engine is not called.
TEST_F(ScriptableObject, NothingReachesTheEngineBeforeStart) {
    EXPECT_FALSE(api_->sendEvent({{"type", "InEventLeave"}}));
    EXPECT_EQ(api_->sendRequest(Request({{"type", "RequestGetSendMaxKbps"}})), "ErrorPluginNotConnected");
    EXPECT_TRUE(api_->stop());
    EXPECT_TRUE(NorvuFakeCallsOf("SendEvent").empty());
    EXPECT_TRUE(NorvuFakeCallsOf("SendRequest").empty());
    EXPECT_TRUE(NorvuFakeCallsOf("Stop").empty());
}

// Follows page input to the engine: a table of in-events, the share toggle, which travels as a
// request, then requests whose results go back as error names, and finally a request after stop.
TEST_F(ScriptableObject, InEventsAndRequestsAsThePageSendsThem) {
    ASSERT_TRUE(api_->start());
    struct EventCase {
        FB::VariantMap event;
        bool result;
        int sent; // in-event number sent; 0 for none
    } events[] = {
        {{{"type", "InEventMuteVideo"}, {"willMute", true}}, true, NORVU_CLIENT_IN_EVENT_MUTE_VIDEO},
        {{{"type", "InEventLeave"}}, true, NORVU_CLIENT_IN_EVENT_LEAVE},
        {{{"type", "InEventToggleShare"}}, true, 0},
        {{{"type", "NoSuchEvent"}}, false, 0},
        {{{"willMute", true}}, false, 0},
    };
    for (const EventCase &c : events) {
        SCOPED_TRACE(c.sent);
        const size_t before = NorvuFakeCalls().size();
        EXPECT_EQ(api_->sendEvent(c.event), c.result);
        const std::vector<NorvuFakeCall> sent = Since(before, "SendEvent");
        // A row with 0 expects no event at all. The share toggle is such a row although it
        // succeeds, because it leaves as a request; the other two are refused for an unknown or
        // missing type.
        ASSERT_EQ(sent.size(), c.sent != 0 ? 1u : 0u);
        if (c.sent != 0) {
            EXPECT_EQ(sent[0].number, static_cast<uint32_t>(c.sent));
        }
    }
    // Set by the leave event in the table above.
    EXPECT_TRUE(api_->get_stoppingConference());

    // The share toggle goes out as the window-shares request asking for a toggle.
    size_t before = NorvuFakeCalls().size();
    EXPECT_TRUE(api_->sendEvent({{"type", "InEventToggleShare"}}));
    const std::vector<NorvuFakeCall> toggle = Since(before, "SendRequest");
    ASSERT_EQ(toggle.size(), 1u);
    EXPECT_EQ(toggle[0].number, static_cast<uint32_t>(NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES));
    ASSERT_EQ(toggle[0].record.size(), sizeof(NorvuClientRequestWindowShares));
    // The record is a plain byte vector, so the leading four bytes are copied out and not read
    // through a struct pointer.
    uint32_t requestType;
    std::memcpy(&requestType, toggle[0].record.data(), 4);
    EXPECT_EQ(requestType, 2u);

    // Moves the mark past the toggle's request, so the indexes below start with the get request.
    before = NorvuFakeCalls().size();
    auto get = Request({{"type", "RequestGetSendMaxKbps"}});
    EXPECT_EQ(api_->sendRequest(get), "ErrorOk");
    // The answer sits in the request object that was passed in; the return value carries only the
    // error name.
    EXPECT_EQ(get->GetProperty("value").convert_cast<int32_t>(), 0);
    EXPECT_EQ(api_->sendRequest(Request({{"type", "RequestSetSendMaxKbps"}, {"value", -1}})), "ErrorOk");
    // This request and the next are refused before they reach the engine, so they do not count
    // among the calls below.
    EXPECT_EQ(api_->sendRequest(Request({{"value", -1}})), "ErrorRequestNoType");
    EXPECT_EQ(api_->sendRequest(Request({{"type", "RequestNoSuch"}})), "ErrorRequestTypeInvalid");
    // From the browser thread the configuration goes out on its own thread; the answer is not awaited.
    EXPECT_EQ(api_->sendRequest(Request({{"type", "RequestSetConfiguration"}, {"userID", "me"}})), "ErrorOk");
    // Three calls are expected: the get, the set and the configuration. Only the last is sent from
    // another thread, so the test has to wait for it.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Since(before, "SendRequest").size() == 3; }));
    std::vector<NorvuFakeCall> calls = Since(before, "SendRequest");
    ASSERT_EQ(calls.size(), 3u);
    int32_t value;
    // calls[1] is the set request, whose record begins with the value, here -1.
    std::memcpy(&value, calls[1].record.data(), 4);
    EXPECT_EQ(value, -1);
    NorvuClientConfiguration configuration;
    ASSERT_EQ(calls[2].record.size(), sizeof configuration);
    std::memcpy(&configuration, calls[2].record.data(), sizeof configuration);
    EXPECT_STREQ(configuration.userID, "me");

    ASSERT_TRUE(api_->stop());
    // After a stop the error differs from the "ErrorPluginNotConnected" given before the first
    // start.
    EXPECT_EQ(api_->sendRequest(Request({{"type", "RequestGetSendMaxKbps"}})), "ErrorRequestFailed");
}

// Raises all events first and then checks what the page received. The rows covered leave members
// out, pick a name by a field inside the record, log an unknown number, or send a request of their
// own.
TEST_F(ScriptableObject, OutEventRowsThatDoMoreThanConvert) {
    ASSERT_TRUE(api_->start());
    // 3 has no name the page would get, so its event arrives without "endPointStatus"; 1 becomes
    // "Registered".
    const NorvuClientOutEventEndpointStatus status[] = {{3}, {1}};
    for (const NorvuClientOutEventEndpointStatus &s : status)
        NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_ENDPOINT_STATUS, &s, sizeof s);
    NorvuClientOutEventUserMessage message = {};
    message.messageType = 46;
    message.messageCode = 9;
    std::strcpy(message.messageString, "text");
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_USER_MESSAGE, &message, sizeof message);
    // The text stays in the record and only the type changes, so its absence from the second event
    // is due to the type. The code is passed on in both cases.
    message.messageType = 1;
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_USER_MESSAGE, &message, sizeof message);
    NorvuClientPrivateOutEventWsoapGuestLink guest = {};
    guest.head.typeRequest = NORVU_CLIENT_WSOAP_REQUEST_GUEST_LINK;
    guest.head.requestId = 77;
    guest.guestID = 5;
    NorvuFakeRaise(NORVU_CLIENT_PRIVATE_OUT_EVENT_WSOAP, &guest, sizeof guest);
    // A request type without a name of its own, sent with the head alone. The page gets the
    // general "PrivateOutEventWsoap", and nothing beyond the head may be read.
    guest.head.typeRequest = 4000000000u;
    NorvuFakeRaise(NORVU_CLIENT_PRIVATE_OUT_EVENT_WSOAP, &guest, sizeof guest.head);
    NorvuFakeRaise(7777, nullptr, 0);
    // The plug-in answers this event with a request to the engine, the only one expected in this
    // test.
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_PARTICIPANTS_CHANGED, nullptr, 0);

    const std::vector<FB::VariantMap> endpoint = Events("OutEventEndpointStatus");
    ASSERT_EQ(endpoint.size(), 2u);
    EXPECT_EQ(endpoint[0].count("endPointStatus"), 0u);
    EXPECT_EQ(endpoint[1].at("endPointStatus").convert_cast<std::string>(), "Registered");
    const std::vector<FB::VariantMap> messages = Events("OutEventUserMessage");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("messageString").convert_cast<std::string>(), "text");
    EXPECT_EQ(messages[0].at("messageCode").convert_cast<uint32_t>(), 9u);
    EXPECT_EQ(messages[1].count("messageString"), 0u);
    EXPECT_EQ(messages[1].at("messageCode").convert_cast<uint32_t>(), 9u);
    const std::vector<FB::VariantMap> guestLink = Events("PrivateOutEventWsoapGuestLink");
    ASSERT_EQ(guestLink.size(), 1u);
    EXPECT_EQ(guestLink[0].at("requestId").convert_cast<uint32_t>(), 77u);
    EXPECT_EQ(guestLink[0].at("guestID").convert_cast<uint32_t>(), 5u);
    EXPECT_EQ(guestLink[0].at("typeRequest").convert_cast<std::string>(), "GuestLink");
    EXPECT_EQ(Events("PrivateOutEventWsoap").size(), 1u);
    // Comes from event 7777 alone; the unknown request type above is not an unknown event.
    EXPECT_EQ(LogCount("NorvuWebAPI::onOutEvent(): event type enumeration unrecognized!"), 1);
    const std::vector<NorvuFakeCall> requests = NorvuFakeCallsOf("SendRequest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, static_cast<uint32_t>(NORVU_CLIENT_REQUEST_STATISTICS_ENABLE));
}

// Engine threads raise out-events while the page swaps its callback object
// and method: each event reaches one of the objects whole, or is dropped
// with its warning when the page had none set.
TEST_F(ScriptableObject, EightThreadsWhileThePageSwapsItsCallback) {
    ASSERT_TRUE(api_->start());
    // 8 threads with 200 events each give 1600 marks, from 1 to 1 + 7 * 200 + 199 = 1600, without
    // a repeat.
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kEach = 200;
    auto other = std::make_shared<PageObject>();
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &done] {
            for (uint32_t i = 0; i < kEach; ++i)
                RaiseMarked(1 + t * kEach + i);
            ++done;
        });
    std::string error;
    // Swaps for as long as any thread is still raising. If the threads finish early the test still
    // holds, since SetUp has already set an object and a method.
    for (uint32_t round = 0; done < kThreads; ++round) {
        // The object cycles through page_, other and none, and the method is empty in each fifth
        // round. The two periods mix all combinations within 15 rounds; in round 14 both are
        // unset.
        const uint32_t phase = round % 3;
        api_->SetProperty("outEventCallbackObject",
                          phase == 2 ? FB::variant() : FB::variant(FB::JSObjectPtr(phase == 0 ? page_ : other)),
                          error);
        // Object and method change in two steps, so an event in between can meet the new object
        // with the old method.
        api_->SetProperty("outEventCallbackMethod", FB::variant(round % 5 == 4 ? "" : "onEvent"), error);
    }
    // Each raise has ended once its thread is joined, so both the page records and the log are
    // final from here on.
    for (std::thread &thread : threads)
        thread.join();

    // One slot per mark, with index 0 unused because marks start at 1.
    std::vector<int> seen(kThreads * kEach + 1, 0);
    for (const auto &object : {page_, other})
        for (const FB::VariantMap &event : object->events()) {
            const uint32_t mark = OutEventMark(event);
            // Keeps the plug-in's own success event, whose mark is 270000, from indexing far past
            // the end of the vector.
            if (mark >= 1 && mark <= kThreads * kEach)
                ++seen[mark];
        }
    int delivered = 0;
    for (uint32_t mark = 1; mark <= kThreads * kEach; ++mark) {
        // At most once: 0 is allowed, because the event may have been dropped.
        EXPECT_LE(seen[mark], 1) << mark;
        delivered += seen[mark];
    }
    const int dropped = LogCount("NorvuWebAPI::onOutEvent(): No callback object set!") +
                        LogCount("NorvuWebAPI::onOutEvent(): Empty callback method set!");
    // Each of the 1600 events is either delivered or logged as dropped. An event that finds
    // neither object nor method must log just one of the two warnings, or the sum would be too
    // high.
    EXPECT_EQ(delivered + dropped, static_cast<int>(kThreads * kEach));
}

} // namespace
