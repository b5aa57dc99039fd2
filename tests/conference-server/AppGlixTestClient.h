// A started application Glix client on a test clock, with a recording owner:
// every delivered event and every sent text is kept, and the owner can hold the
// "GLIX" thread inside its next event callback until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "conference-server/AppGlixClient.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

class AppGlixTestOwner {
  public:
    struct Delivered {
        uint32_t event;
        AppGlixTransaction *transaction;
    };
    struct Sent {
        std::string text;
        AppGlixTransaction *transaction;
    };

    static void OnEvent(uint32_t event, AppGlixTransaction *transaction, void *userData) {
        auto *self = static_cast<AppGlixTestOwner *>(userData);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->delivered_.push_back({event, transaction});
        if (!self->holdNext_)
            return;
        self->holdNext_ = false;
        self->held_ = true;
        self->changed_.wait(lock, [self] { return !self->held_; });
    }
    static void OnSend(const char *text, ZetSizeT length, void *userData, AppGlixTransaction *transaction) {
        auto *self = static_cast<AppGlixTestOwner *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sent_.push_back({std::string(text, length), transaction});
    }

    std::vector<Delivered> delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    bool waitDelivered(size_t count) {
        return ZetTestWaitUntil([&] { return delivered().size() >= count; });
    }
    bool waitSent(size_t count) {
        return ZetTestWaitUntil([&] { return sent().size() >= count; });
    }
    // The next event callback waits in place until release().
    void holdNext() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNext_ = true;
    }
    bool waitHeld() {
        return ZetTestWaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return held_;
        });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
    std::vector<Sent> sent_;
    bool holdNext_ = false;
    bool held_ = false;
};

// Initialises the modules before the timer manager and the client are built.
struct AppGlixTestModule {
    AppGlixTestModule() { EXPECT_TRUE(AppGlixClientInitialize()); }
    ~AppGlixTestModule() { AppGlixClientUninitialize(); }
};

class AppGlixClientFixture : public ::testing::Test {
  public:
    static constexpr const char *kOpen = "<GLIX20:Root xmlns:GLIX20=\"http://norvu.example/GLIX20.xsd\">";
    static constexpr const char *kClose = "</GLIX20:Root>";

  protected:

    void SetUp() override {
        ASSERT_TRUE(timers.constructed());
        client = AppGlixClientCreate("EMCP", AppGlixTestOwner::OnEvent, AppGlixTestOwner::OnSend, &owner, timers,
                                     allocator);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(AppGlixClientStart(client));
    }
    // What the owner still holds goes back before the client ends.
    void TearDown() override {
        for (const AppGlixTestOwner::Delivered &d : owner.delivered())
            if (!handedBack(d.transaction))
                AppGlixClientTransactionClose(d.transaction);
        AppGlixClientDestroy(client);
    }

    // A document of the given body, as the peer writes it.
    static std::string Document(const std::string &body) { return kOpen + body + kClose; }
    bool Receive(const std::string &text) { return AppGlixClientReceiveData(client, text.data(), text.size()); }
    // A transaction delivered to the owner goes back with this (answers mark it too).
    bool Close(AppGlixTransaction *transaction) {
        handBack(transaction);
        return AppGlixClientTransactionClose(transaction);
    }
    void handBack(AppGlixTransaction *transaction) { handedBack_.push_back(transaction); }
    bool handedBack(AppGlixTransaction *transaction) const {
        for (AppGlixTransaction *t : handedBack_)
            if (t == transaction)
                return true;
        return false;
    }
    bool waitLog(ZetLogLevel level, const std::string &message, size_t count = 1) {
        return ZetTestWaitUntil([&] { return log.count(level, message) >= count; });
    }
    // The marker extension: once it is delivered, everything queued before it was handled.
    // Events still in flight may arrive before it; the marker is the first extension after them.
    void Drain() {
        const size_t before = owner.delivered().size();
        ASSERT_TRUE(Receive("<Root><Extension/></Root>"));
        AppGlixTransaction *marker = nullptr;
        ASSERT_TRUE(ZetTestWaitUntil([&] {
            const auto delivered = owner.delivered();
            for (size_t i = before; i < delivered.size() && marker == nullptr; ++i)
                if (delivered[i].event == APPGLIX_EVENT_EXTENSION)
                    marker = delivered[i].transaction;
            return marker != nullptr;
        }));
        ASSERT_TRUE(Close(marker));
    }

    AppGlixTestModule module;
    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetFailAtAllocator timerAllocator{allocator};
    ZetTestTimerManager timers{timerAllocator};
    AppGlixTestOwner owner;
    AppGlixClient *client = nullptr;

  private:
    std::vector<AppGlixTransaction *> handedBack_;
};
