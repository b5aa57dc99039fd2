// A started application logic whose manager clients are fakes that record what
// was asked of them, and whose events land in a mailbox the test reads instead
// of going to the handlers (unless a test keeps the default handlers).
#pragma once

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppLogic.h"
#include "app/AppSignIn.h"

// Runs one logic at a time: Start builds it and Stop takes it down. Handlers run on the logic's
// event thread and hand results to the test through lock_ and arrived_. The fakes are shared by
// every harness in the process, so tests reset them between runs.
class AppLogicHarness {
  public:
    // Clients and device managers that are only addresses; every call is recorded in order.
    struct Fakes {
        // Guards the recorded lists and the answers tests change while the logic runs, because
        // operations are called from the test's thread and from the event thread.
        std::mutex lock;
        // Holds failed calls as well as successful ones, in the order they were made.
        std::vector<std::string> calls;
        // The event type and pointer of each record handed back through emcpClose. The pointers
        // are stored and compared but never followed.
        std::vector<std::pair<uint32_t, void *>> closedRecords;
        bool failEmcpCreate = false;
        bool failGlixCreate = false;
        bool failGlixStart = false;
        // Which device manager refuses to start: "cameras", "microphones" or "speakers".
        std::string failManager;
        // These bytes never hold a client. The operations return their addresses as opaque
        // non-null handles, aligned to 8 for the pointer casts.
        alignas(8) char emcp[8];
        alignas(8) char glix[8];
        // The manager connection as the sign-in tests script it.
        struct Start {
            // Copies of the strings in the start info, so a test can read them after the call has
            // returned. A null string is stored as an empty one.
            std::string managerAddress, nmId, locationTag, relayProxyHost, relayProxyPort, reverseProxyAddress,
                reverseProxyPort, webProxyHost, webProxyPort, systemVersion, externalAddress, managerVersion;
            // Tells a null list from an empty one, which caList alone cannot do.
            bool hasCaList = false;
            std::string caList;
            bool managerDiscovery = false, proxyDiscovery = false;
            uint32_t managerFlags = 0, proxyKind = 0, preferredPath = 0, heartbeatTimeout = 0;
            int32_t precedence = 0;
            ZetBool verifyCertificate = ZET_FALSE, forceProxy = ZET_FALSE;
        };
        // One request as it was passed in. type repeats the first four bytes of request, and
        // completion only notes that a callback was given; the fake never calls it.
        struct Soap {
            uint32_t type;
            std::vector<uint8_t> request;
            std::string portal, userName, password;
            bool completion;
        };
        std::vector<Start> starts;
        std::vector<Soap> soaps;
        // A refused start is still added to starts, so a test can inspect what was attempted.
        bool failEmcpStart = false;
        // This flag and the three answers below are returned by the query operations under the
        // lock, so a test can change them under it while the logic is running.
        bool emcpRegistered = false;
        bool emcpConnecting = false;
        std::string participantId;
        uint32_t connectionPath = 0;
        // Takes the lock itself, so an operation must call it before locking for its own fields.
        // The mutex is not recursive.
        void Record(const std::string &call) {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(call);
        }
    };
    static Fakes &fakes() {
        // Static because the operations are plain function pointers without captures and have no
        // other way to reach the recorded state.
        static Fakes f;
        return f;
    }
    // Clears everything except the two client addresses, which carry no state. A field added to
    // Fakes must be reset here too, or its value carries over into the next test.
    static void ResetFakes() {
        Fakes &f = fakes();
        std::lock_guard<std::mutex> guard(f.lock);
        f.calls.clear();
        f.closedRecords.clear();
        f.failEmcpCreate = f.failGlixCreate = f.failGlixStart = false;
        f.failManager.clear();
        f.starts.clear();
        f.soaps.clear();
        f.failEmcpStart = f.emcpRegistered = f.emcpConnecting = false;
        f.participantId.clear();
        f.connectionPath = 0;
    }
    static const AppLogicOperations *FakeOperations() {
        // The entries are matched to the fields of AppLogicOperations by position. Several have
        // the same signature, such as cancelCall and reportLeave, so a swapped pair would compile
        // and record the wrong name.
        static const AppLogicOperations ops = {
            [](const char *, AppEmcpEventCallback, AppEmcpMessageCallback, void *, ZetAllocator *) {
                // Recorded before the result is chosen, so a creation that fails still appears in
                // the calls.
                fakes().Record("emcpCreate");
                return fakes().failEmcpCreate ? nullptr : reinterpret_cast<AppEmcpClient *>(fakes().emcp);
            },
            [](AppEmcpClient *) {
                fakes().Record("emcpStop");
                return ZET_TRUE;
            },
            [](AppEmcpClient *) { fakes().Record("emcpDestroy"); },
            [](AppEmcpClient *, uint32_t event, void *record) {
                fakes().Record("emcpClose");
                std::lock_guard<std::mutex> guard(fakes().lock);
                fakes().closedRecords.push_back({event, record});
            },
            [](AppEmcpClient *, const uint8_t *, ZetSizeT) {
                fakes().Record("emcpSend");
                return ZET_TRUE;
            },
            [](const char *channel, AppGlixEventCallback, AppGlixSendCallback, void *, ZetAllocator *) {
                // The channel is part of the entry, which is why tests expect "glixCreate EMCP".
                fakes().Record(std::string("glixCreate ") + channel);
                return fakes().failGlixCreate ? nullptr : reinterpret_cast<AppGlixClient *>(fakes().glix);
            },
            [](AppGlixClient *) {
                fakes().Record("glixStart");
                return fakes().failGlixStart ? ZET_FALSE : ZET_TRUE;
            },
            [](AppGlixClient *) {
                fakes().Record("glixStop");
                return ZET_TRUE;
            },
            [](AppGlixClient *) { fakes().Record("glixDestroy"); },
            [](AppGlixClient *, const char *, ZetSizeT) {
                fakes().Record("glixReceive");
                return ZET_TRUE;
            },
            [](AppGlixTransaction *) { fakes().Record("glixClose"); },
            [](AppLogic *, const void *, uint32_t) { fakes().Record("soapRequest"); },
            [](AppLogic *) { fakes().Record("selectionInitialize"); },
            [](AppLogic *) { fakes().Record("selectionUpdate"); },
            [](AppLogic *) { fakes().Record("selectionUninitialize"); },
            [](ZetVideoCapturerManager *, ZetVideoCapturerManagerEventCallback, void *) {
                return StartManager("cameras");
            },
            [](ZetVideoCapturerManager *) { fakes().Record("camerasStop"); },
            [](ZetAudioCapturerManager *, ZetAudioCapturerManagerCallback, void *) {
                return StartManager("microphones");
            },
            [](ZetAudioCapturerManager *) { fakes().Record("microphonesStop"); },
            [](ZetAudioPlaybackManager *, ZetAudioPlaybackManagerCallback, void *) {
                return StartManager("speakers");
            },
            [](ZetAudioPlaybackManager *) { fakes().Record("speakersStop"); },
            [](AppEmcpClient *, const AppEmcpClientStartInfo *info) {
                // Building a std::string from a null pointer is undefined, so null becomes an
                // empty string here.
                const auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
                Fakes::Start start;
                start.managerAddress = text(info->managerAddress);
                start.nmId = text(info->nmId);
                start.locationTag = text(info->locationTag);
                start.relayProxyHost = text(info->relayProxyHost);
                start.relayProxyPort = text(info->relayProxyPort);
                start.reverseProxyAddress = text(info->reverseProxyAddress);
                start.reverseProxyPort = text(info->reverseProxyPort);
                start.webProxyHost = text(info->webProxyHost);
                start.webProxyPort = text(info->webProxyPort);
                start.systemVersion = text(info->systemVersion);
                start.externalAddress = text(info->externalAddress);
                start.managerVersion = text(info->managerVersion);
                start.hasCaList = info->caList != nullptr;
                start.caList = text(info->caList);
                start.managerDiscovery = info->managerDiscovery != nullptr;
                // Without discovery info the flags are 0. The managerDiscovery flag tells that
                // apart from info whose enabled value is 0.
                start.managerFlags = info->managerDiscovery != nullptr ? info->managerDiscovery->enabled : 0;
                start.proxyDiscovery = info->proxyDiscovery != nullptr;
                start.proxyKind = info->proxyKind;
                start.preferredPath = info->preferredPath;
                start.heartbeatTimeout = info->heartbeatTimeout;
                start.precedence = info->precedence;
                start.verifyCertificate = info->verifyCertificate;
                start.forceProxy = info->forceProxy;
                fakes().Record("emcpStart");
                std::lock_guard<std::mutex> guard(fakes().lock);
                fakes().starts.push_back(start);
                return fakes().failEmcpStart ? ZET_FALSE : ZET_TRUE;
            },
            [](AppEmcpClient *) {
                std::lock_guard<std::mutex> guard(fakes().lock);
                return fakes().emcpRegistered ? ZET_TRUE : ZET_FALSE;
            },
            [](AppEmcpClient *) {
                std::lock_guard<std::mutex> guard(fakes().lock);
                return fakes().emcpConnecting ? ZET_TRUE : ZET_FALSE;
            },
            [](AppEmcpClient *, char *out, uint32_t size) {
                std::lock_guard<std::mutex> guard(fakes().lock);
                // snprintf cuts an id that does not fit and still ends it with a zero, as long as
                // size is at least 1.
                snprintf(out, size, "%s", fakes().participantId.c_str());
            },
            [](AppEmcpClient *) {
                std::lock_guard<std::mutex> guard(fakes().lock);
                return fakes().connectionPath;
            },
            [](AppLogic *, const void *request, uint32_t size, const char *portal, const char *userName,
               const char *password, void (*completion)(AppLogic *, uint32_t, const void *, uint32_t)) {
                uint32_t type = 0;
                // The request must be at least four bytes long, as its type is read from the
                // front. A type of 12 is recorded as "soap 12".
                memcpy(&type, request, sizeof type);
                fakes().Record("soap " + std::to_string(type));
                const auto *bytes = static_cast<const uint8_t *>(request);
                std::lock_guard<std::mutex> guard(fakes().lock);
                // The three strings must not be null here, unlike those in the start info, because
                // they are converted to std::string directly.
                fakes().soaps.push_back({type, std::vector<uint8_t>(bytes, bytes + size), portal, userName, password,
                                         completion != nullptr});
            },
            [](AppLogic *, uint32_t request, uint32_t cacheId) {
                // The request comes first and the cache id second, so request 2 with id 5 gives
                // "cache 2 5".
                fakes().Record("cache " + std::to_string(request) + " " + std::to_string(cacheId));
            },
            [](AppEmcpClient *, uint32_t answer) {
                fakes().Record("answer " + std::to_string(answer));
                return ZET_TRUE;
            },
            [](AppEmcpClient *) {
                fakes().Record("cancelCall");
                return ZET_TRUE;
            },
            [](AppEmcpClient *) {
                fakes().Record("reportLeave");
                return ZET_TRUE;
            },
            [](AppEmcpClient *, const char *conferenceId, const char *routerId) {
                fakes().Record(std::string("reportJoin ") + conferenceId + " " + routerId);
                return ZET_TRUE;
            },
        };
        // The table is static, so the pointer stored in a logic stays valid for the rest of the
        // process.
        return &ops;
    }
    // The fakes, but the device selection and the camera manager are the
    // logic's own: a call then selects and runs the process's cameras.
    static const AppLogicOperations *FakeOperationsWithCameras() {
        static const AppLogicOperations ops = WithRealDevices(false);
        return &ops;
    }
    // The same with the microphone and speaker managers too: a call runs the
    // process's microphones and speakers as well.
    static const AppLogicOperations *FakeOperationsWithDevices() {
        static const AppLogicOperations ops = WithRealDevices(true);
        return &ops;
    }
    // Starts from a copy of the fake table and replaces single entries, so the manager clients
    // stay fakes. Replaced operations no longer record anything, and failManager has no effect on
    // a manager that is real.
    static AppLogicOperations WithRealDevices(bool audio) {
        AppLogicOperations o = *FakeOperations();
        const AppLogicOperations *real = AppLogicGetDefaultOperations();
        // Initialize, update and uninitialize are replaced together, as are each start and its
        // stop, so real state is never torn down by a fake that only records.
        o.deviceSelectionInitialize = real->deviceSelectionInitialize;
        o.deviceSelectionUpdate = real->deviceSelectionUpdate;
        o.deviceSelectionUninitialize = real->deviceSelectionUninitialize;
        o.cameraManagerStart = real->cameraManagerStart;
        o.cameraManagerStop = real->cameraManagerStop;
        // Without audio, the microphone and speaker entries stay fakes and still show up in the
        // calls.
        if (audio) {
            o.microphoneManagerStart = real->microphoneManagerStart;
            o.microphoneManagerStop = real->microphoneManagerStop;
            o.speakerManagerStart = real->speakerManagerStart;
            o.speakerManagerStop = real->speakerManagerStop;
        }
        return o;
    }
    // The calls a construction with the fakes makes.
    static std::vector<std::string> ConstructionCalls() {
        // Holds only for the fake table with no manager refusing: selectionUpdate comes last,
        // after all three managers have started.
        return {"selectionInitialize", "camerasStart", "microphonesStart", "speakersStart", "selectionUpdate"};
    }

    // Constructs and starts `logic` with the fakes; `mailbox` sends every event to Wait/Take.
    // The start's own event is dropped (and waited for) unless `startUpConfiguration`
    // is given: then the default handlers run it with that settings store.
    AppLogic *Start(AppLogic *logic, ZetAllocator *allocator, AppLogicOutEventCallback callback, void *userData,
                    bool mailbox = true, AppConfiguration *startUpConfiguration = nullptr) {
        // Remembered so that Stop can find the logic. Every failing path below sets it back to
        // null, so neither Stop nor the destructor touches a logic that is already gone.
        logic_ = logic;
        logic->roomSystem = 0;
        logic->configuration = nullptr;
        // Has to be set before construction, which already calls the selection and device
        // operations.
        logic->operations = operations != nullptr ? operations : FakeOperations();
        // A failed construction has undone its own steps, so there is nothing to destruct here.
        if (AppLogicConstruct(logic, callback, userData, 0, nullptr, allocator) == nullptr) {
            logic_ = nullptr;
            return nullptr;
        }
        // The call's worker threads need the framework: a test that wants them clears the hooks.
        static constexpr AppCallFlowHooks kNoCallThreads = {
            [](AppLogic *, uint32_t) -> ZetBool { return ZET_FALSE; }, nullptr, nullptr};
        // Installed before the logic starts, so no event can reach a call worker first. The first
        // hook answers false, which makes the start of a call thread fail.
        logic->call.hooks = &kNoCallThreads;
        const bool skipStartUp = startUpConfiguration == nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Reset before the start, or a second Start on this harness would see the earlier
            // run's flag and not wait for its own start-up event.
            startUpSkipped_ = false;
        }
        logic->signIn.configuration = startUpConfiguration;
        if (mailbox) {
            // Replaces the handler of every source, internal events included, so no default
            // handler sees an event.
            for (AppLogicEventHandler &h : handlers_.source)
                h = Deliver;
        }
        if (mailbox || skipStartUp) {
            // With the mailbox, Deliver catches the start-up event. Without it the source handlers
            // stay the default ones, and this entry catches it.
            handlers_.internal[APP_INTERNALEVENT_START_UP_REPORT] = SkipStartUp;
            // Table and context are in place before AppLogicStart, because the event thread uses
            // them from its first event on.
            logic->handlers = &handlers_;
            logic->handlersContext = this;
        }
        if (!AppLogicStart(logic, "ep-test")) {
            // Construction succeeded here, so unlike the failure above the logic has to be
            // destructed.
            AppLogicDestruct(logic);
            logic_ = nullptr;
            return nullptr;
        }
        if (skipStartUp) {
            std::unique_lock<std::mutex> guard(lock_);
            // Once the start-up event is past, the test's own first event is not mixed with it and
            // the handlers can be exchanged below.
            arrived_.wait_for(guard, std::chrono::seconds(30), [&] { return startUpSkipped_; });
        }
        if (!mailbox && skipStartUp) {
            // Exchanged only after the wait. Any earlier, the default handlers could run the
            // start-up event that this start is meant to skip.
            logic->handlers = AppLogicGetDefaultHandlers();
            logic->handlersContext = nullptr;
        }
        return logic;
    }
    void Stop() {
        // Makes a second call harmless, such as the destructor's after a test has already stopped
        // the logic.
        if (logic_ == nullptr)
            return;
        // Ends the event thread first, so Deliver can add nothing while the mailbox is emptied
        // below.
        AppLogicStop(logic_);
        AppLogicDestruct(logic_);
        std::lock_guard<std::mutex> guard(lock_);
        // Frees the parameters of events no test took. Events already taken are the test's to
        // release. The call still needs the logic's address, so the caller's AppLogic must outlive
        // this stop.
        for (AppLogicEvent &e : mail_)
            AppLogicEventRelease(logic_, &e);
        mail_.clear();
        logic_ = nullptr;
    }
    ~AppLogicHarness() { Stop(); }

    // What Start gives the logic in place of the fakes, when set.
    const AppLogicOperations *operations = nullptr;

    // Without the mailbox: the default handlers, with an in-event in front of
    // the GUI source that Sync posts and waits for. The table stays the test's
    // to change between posts.
    static constexpr uint32_t kBarrierEvent = 999998;
    AppLogicHandlers &UseBarrier() {
        // Starts again from the defaults, which also removes the mailbox handlers of an earlier
        // Start.
        handlers_ = *AppLogicGetDefaultHandlers();
        handlers_.source[APP_EVENT_SOURCE_GUI] = [](AppLogic *logic, AppLogicEvent *event) {
            // Every other GUI event goes on to the sign-in handler, so only the barrier type is
            // swallowed and no test can use that number for an event of its own.
            if (event->type != kBarrierEvent)
                return AppSignInOnGuiSource(logic, event);
            auto *self = static_cast<AppLogicHarness *>(logic->handlersContext);
            std::lock_guard<std::mutex> guard(self->lock_);
            ++self->barriers_;
            self->arrived_.notify_all();
        };
        // Needs a started logic, as logic_ is null before Start. The context is set before the
        // table because the barrier handler casts it to this harness.
        logic_->handlersContext = this;
        logic_->handlers = &handlers_;
        return handlers_;
    }
    // Returns once every event posted before has been handled; false after 30 s.
    bool Sync() {
        int target;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Fixed before posting, so a barrier handled before the wait begins still counts: with
            // 2 handled so far the target is 3. Two threads calling Sync at once could get the
            // same target and return on the first barrier, so one thread should call it at a time.
            target = barriers_ + 1;
        }
        // Posted without holding lock_, because the handler needs that lock and a full queue makes
        // the post wait for the handler. UseBarrier must have run first, or nothing counts the
        // event.
        if (!AppLogicOnGuiEvent(kBarrierEvent, nullptr, 0, logic_))
            return false;
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, std::chrono::seconds(30), [&] { return barriers_ >= target; });
    }

    // The oldest event delivered; false when none.
    bool Take(AppLogicEvent *event) {
        std::lock_guard<std::mutex> guard(lock_);
        // The event's parameter passes to the caller, who frees it with AppLogicEventRelease.
        return TakeLocked(event);
    }
    // As Take, waiting up to `timeout` nanoseconds for one.
    bool Wait(AppLogicEvent *event, int64_t timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        // The result can be ignored, because TakeLocked checks the mailbox again under the same
        // lock and returns false after a timeout.
        arrived_.wait_for(guard, std::chrono::nanoseconds(timeout), [&] { return !mail_.empty(); });
        return TakeLocked(event);
    }

  private:
    // The start is recorded even when it is refused: with failManager set to "cameras",
    // "camerasStart" is added and ZET_FALSE returned.
    static ZetBool StartManager(const std::string &name) {
        fakes().Record(name + "Start");
        std::lock_guard<std::mutex> guard(fakes().lock);
        return fakes().failManager == name ? ZET_FALSE : ZET_TRUE;
    }
    // Runs on the event thread in place of the default start-up handling, and only tells the
    // waiting Start that the event has passed.
    static void SkipStartUp(AppLogic *logic, AppLogicEvent *) {
        auto *self = static_cast<AppLogicHarness *>(logic->handlersContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->startUpSkipped_ = true;
        self->arrived_.notify_all();
    }
    static void Deliver(AppLogic *logic, AppLogicEvent *event) {
        // The start-up event is kept out of the mailbox, so the first event a test takes is one it
        // caused itself.
        if (event->source == APP_EVENT_SOURCE_INTERNAL && event->type == APP_INTERNALEVENT_START_UP_REPORT)
            return SkipStartUp(logic, event);
        auto *self = static_cast<AppLogicHarness *>(logic->handlersContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        // Copies the struct but not the parameter. For a moment both point to the same block,
        // until the next line leaves the mailbox as its only owner and the event loop with nothing
        // to free.
        self->mail_.push_back(*event);
        event->parameter = nullptr; // the mailbox keeps the copy
        self->arrived_.notify_all();
    }
    // The caller must hold lock_. When the mailbox is empty, *event is left as it was.
    bool TakeLocked(AppLogicEvent *event) {
        if (mail_.empty())
            return false;
        *event = mail_.front();
        mail_.pop_front();
        return true;
    }

    AppLogic *logic_ = nullptr;
    // The running logic points into this table, so the harness has to stay in place until Stop.
    AppLogicHandlers handlers_ = *AppLogicGetDefaultHandlers();
    // Guards mail_, startUpSkipped_ and barriers_.
    std::mutex lock_;
    // One condition serves the start-up, barrier and mailbox waits, so each wait tests its own
    // predicate and every change wakes all waiters.
    std::condition_variable arrived_;
    std::deque<AppLogicEvent> mail_;
    bool startUpSkipped_ = false;
    // Only ever grows, so a Sync compares it with a target and never has to reset it.
    int barriers_ = 0;
};
