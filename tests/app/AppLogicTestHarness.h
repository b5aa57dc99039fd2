// A started application logic whose manager clients are fakes that record what
// was asked of them, and whose events land in a mailbox the test reads instead
// of going to the handlers (unless a test keeps the default handlers).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppLogic.h"

class AppLogicHarness {
  public:
    // Clients and device managers that are only addresses; every call is recorded in order.
    struct Fakes {
        std::mutex lock;
        std::vector<std::string> calls;
        std::vector<std::pair<uint32_t, void *>> closedRecords;
        bool failEmcpCreate = false;
        bool failGlixCreate = false;
        bool failGlixStart = false;
        // Which device manager refuses to start: "cameras", "microphones" or "speakers".
        std::string failManager;
        alignas(8) char emcp[8];
        alignas(8) char glix[8];
        void Record(const std::string &call) {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(call);
        }
    };
    static Fakes &fakes() {
        static Fakes f;
        return f;
    }
    static void ResetFakes() {
        Fakes &f = fakes();
        std::lock_guard<std::mutex> guard(f.lock);
        f.calls.clear();
        f.closedRecords.clear();
        f.failEmcpCreate = f.failGlixCreate = f.failGlixStart = false;
        f.failManager.clear();
    }
    static const AppLogicOperations *FakeOperations() {
        static const AppLogicOperations ops = {
            [](const char *, AppEmcpEventCallback, AppEmcpMessageCallback, void *, ZetAllocator *) {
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
        };
        return &ops;
    }
    // The calls a construction with the fakes makes.
    static std::vector<std::string> ConstructionCalls() {
        return {"selectionInitialize", "camerasStart", "microphonesStart", "speakersStart", "selectionUpdate"};
    }

    // Constructs and starts `logic` with the fakes; `mailbox` sends every event to Wait/Take.
    AppLogic *Start(AppLogic *logic, ZetAllocator *allocator, AppLogicOutEventCallback callback, void *userData,
                    bool mailbox = true) {
        logic_ = logic;
        logic->roomSystem = 0;
        logic->configuration = nullptr;
        logic->operations = FakeOperations();
        if (AppLogicConstruct(logic, callback, userData, 0, nullptr, allocator) == nullptr) {
            logic_ = nullptr;
            return nullptr;
        }
        if (mailbox) {
            for (AppLogicEventHandler &h : handlers_.source)
                h = Deliver;
            logic->handlers = &handlers_;
            logic->handlersContext = this;
        }
        if (!AppLogicStart(logic, "ep-test")) {
            AppLogicDestruct(logic);
            logic_ = nullptr;
            return nullptr;
        }
        return logic;
    }
    void Stop() {
        if (logic_ == nullptr)
            return;
        AppLogicStop(logic_);
        AppLogicDestruct(logic_);
        std::lock_guard<std::mutex> guard(lock_);
        for (AppLogicEvent &e : mail_)
            AppLogicEventRelease(logic_, &e);
        mail_.clear();
        logic_ = nullptr;
    }
    ~AppLogicHarness() { Stop(); }

    // The oldest event delivered; false when none.
    bool Take(AppLogicEvent *event) {
        std::lock_guard<std::mutex> guard(lock_);
        return TakeLocked(event);
    }
    // As Take, waiting up to `timeout` nanoseconds for one.
    bool Wait(AppLogicEvent *event, int64_t timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        arrived_.wait_for(guard, std::chrono::nanoseconds(timeout), [&] { return !mail_.empty(); });
        return TakeLocked(event);
    }

  private:
    static ZetBool StartManager(const std::string &name) {
        fakes().Record(name + "Start");
        std::lock_guard<std::mutex> guard(fakes().lock);
        return fakes().failManager == name ? ZET_FALSE : ZET_TRUE;
    }
    static void Deliver(AppLogic *logic, AppLogicEvent *event) {
        auto *self = static_cast<AppLogicHarness *>(logic->handlersContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->mail_.push_back(*event);
        event->parameter = nullptr; // the mailbox keeps the copy
        self->arrived_.notify_all();
    }
    bool TakeLocked(AppLogicEvent *event) {
        if (mail_.empty())
            return false;
        *event = mail_.front();
        mail_.pop_front();
        return true;
    }

    AppLogic *logic_ = nullptr;
    AppLogicHandlers handlers_ = *AppLogicGetDefaultHandlers();
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<AppLogicEvent> mail_;
};
