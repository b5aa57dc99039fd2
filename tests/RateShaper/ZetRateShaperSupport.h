// A rate shaper on a test timer manager whose callbacks record every packet
// that comes back, with the virtual time it came back at.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "RateShaper/ZetRateShaper.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "ZetRateShaperTestModule.h"

// Feeds numbered packets into a shaper and turns each send or drop callback into an event that
// tests can compare. The fixture owns the allocator, the virtual timers, the event log and the
// shaper, and passes the log to the shaper as callback context. Time moves only when a test
// advances or sets it, so expected send times are exact. A test typically sets a rate, feeds,
// advances the timers, then reads the log.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kUs = 1000;

// Packets are small integers carried in the opaque pointer.
inline void *PacketId(uintptr_t id) { return reinterpret_cast<void *>(id); }

struct ShaperEvents {
    struct Event {
        uintptr_t id;
        bool sent;
        uint32_t priority;
        ZetTime at;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::function<ZetTime()> clock;
    std::function<void(uintptr_t)> onSend; // runs inside the send callback

    // Without a clock, as when a test fills this struct itself, the recorded time is 0.
    static ZetBool Send(void *context, void *packet, uint32_t priority, uint32_t) {
        auto *self = static_cast<ShaperEvents *>(context);
        const uintptr_t id = reinterpret_cast<uintptr_t>(packet);
        {
            std::lock_guard<std::mutex> hold(self->mutex);
            self->events.push_back({id, true, priority, self->clock ? self->clock() : 0});
        }
        // Runs after the lock is released, because a hook may destruct the shaper and queued
        // packets then come back through Drop, which takes the same mutex. The event is already
        // stamped, so a hook that moves the clock doesn't change it.
        if (self->onSend)
            self->onSend(id);
        return ZET_TRUE;
    }
    static void Drop(void *context, void *packet) {
        auto *self = static_cast<ShaperEvents *>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->events.push_back({reinterpret_cast<uintptr_t>(packet), false, 0, self->clock ? self->clock() : 0});
    }
    std::vector<uintptr_t> ids(bool sent) {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<uintptr_t> out;
        for (const Event &e : events)
            if (e.sent == sent)
                out.push_back(e.id);
        return out;
    }
};

// The video configuration of the media session.
inline ZetRateShaperConfig VideoConfig() {
    // The limits are in milliseconds and indexed by drop category: category 4 gets 120, category 7
    // gets 60.
    return {2000, {ZET_RATE_SHAPER_NO_LIMIT, ZET_RATE_SHAPER_NO_LIMIT, 200, 150, 120, 100, 80, 60}, ZET_FALSE, 2, 2000,
            ZET_TRUE};
}
inline ZetRateShaperConfig DataConfig() {
    return {4000, {ZET_RATE_SHAPER_NO_LIMIT, ZET_RATE_SHAPER_NO_LIMIT, 2500, 2000, 1800, 1600, 1200, 800}, ZET_TRUE, 2,
            10000, ZET_TRUE};
}

class RateShaperFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        events_.clock = [this] { return timers_.now(); };
        build(VideoConfig());
    }
    void TearDown() override {
        if (built_)
            ZetRateShaperDestruct(&shaper_);
    }
    // Replaces any current shaper but keeps recorded events, so a test that rebuilds midway clears
    // them itself.
    void build(const ZetRateShaperConfig &config) {
        if (built_)
            ZetRateShaperDestruct(&shaper_);
        ASSERT_NE(ZetRateShaperConstruct(&shaper_, &config, timers_, &events_, ShaperEvents::Send, ShaperEvents::Drop,
                                         allocator_),
                  nullptr);
        ZetRateShaperSetLabel(&shaper_, "Video", 0);
        built_ = true;
    }
    // A zero timestamp or sequence number means "derive from the id": id 3 gets 270 and 3, making
    // each packet its own frame.
    bool feed(uintptr_t id, uint32_t bytes, uint32_t priority = ZET_RATE_SHAPER_PRIORITY_NORM, uint32_t category = 2,
              uint32_t rtpTs = 0, uint16_t seq = 0, uint32_t src = 1) {
        return ZetRateShaperFeedPacket(&shaper_, PacketId(id), bytes, rtpTs == 0 ? 90 * (uint32_t)id : rtpTs,
                                       seq == 0 ? (uint16_t)id : seq, priority, category, src) != ZET_FALSE;
    }
    // Times the packets were sent at, from t0.
    std::vector<ZetTime> sendTimes(ZetTime t0) {
        // Takes no lock, so call it only while no callback can run.
        std::vector<ZetTime> out;
        for (const auto &e : events_.events)
            if (e.sent)
                out.push_back(e.at - t0);
        return out;
    }

    ZetTestAllocator allocator_;
    ZetTestTimerManager timers_{allocator_};
    ShaperEvents events_;
    ZetRateShaper shaper_;
    // A test that destructs the shaper itself must clear this, or TearDown destructs it again.
    bool built_ = false;
};
