// The test router's media: for each call one ICE agent (controlled: the caller
// offers) with a stream on 127.0.0.1 per connection the caller offered, an
// answer built from that offer as a conference router gives it, and RTP and
// RTCP relayed between the calls by SSRC: RTP and reports go to every other
// call on the same media type, feedback (NACK, FIR) only to the call whose
// source it names. Every member numbers its sources (their SSRCs) from 1, so
// the conference knows each by an id of its own, the member's leg number in
// the high half (ZetTestRouterSourceId); relayed packets carry those ids, and
// the receiver's own sources named in them go back to its numbers. Calls that offer SRTP keys get keys of the router's
// own; each leg is unprotected with the caller's keys and protected again
// with the router's (libsrtp2). ICE, answers and relaying run on the router's
// loop thread; the lock guards the legs the relay reads and is held for sends,
// never for an ICE call that waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Os/ZetTimer.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "transport/ZetSocketEngine.h"

// A member's source (local id below 2^16) as the conference names it, and back.
inline uint32_t ZetTestRouterSourceId(uint32_t leg, uint32_t local) { return leg << 16 | (local & 0xFFFFu); }
inline uint32_t ZetTestRouterSourceLeg(uint32_t id) { return id >> 16; }
inline uint32_t ZetTestRouterSourceLocal(uint32_t id) { return id & 0xFFFFu; }

class ZetTestRouterMedia {
  public:
    // Once every stream gathered: the answer's connections (null when it failed).
    using Ready = std::function<void(const ZetVector_ZetConnection *answer)>;
    // Lines for the router's journal ("media up <peer> <type>" once a stream checked).
    using Note = std::function<void(std::string line)>;

    ZetTestRouterMedia(ZetSocketEngine *engine, ZetTimerManager *timers, ZetAllocator *allocator, Note note);
    ~ZetTestRouterMedia(); // Stop, then the UDP transport goes: before the engine does
    // Any thread but the loop's: every stream stopped and freed; no more calls are taken.
    void Stop();
    ZetTestRouterMedia(const ZetTestRouterMedia &) = delete;
    ZetTestRouterMedia &operator=(const ZetTestRouterMedia &) = delete;
    bool started() const;
    // Offers name their candidates' transport ("UDP"), which the process must
    // know to read them: in a process without an engine the router's own
    // becomes that transport (until the router goes). False when none is known.
    bool Register();

    // On the loop thread: leg `number` (1 and up, one per call) for the call's
    // offered connections; ready runs once, on the loop thread (maybe before
    // this returns). False, with ready never run, when nothing could be built.
    bool Open(ZetScipSessionInterface *call, uint32_t number, const std::string &peer, const ZetCapabilities *offer,
              Ready ready);
    // The call's answer again (a re-initiate is answered with it); false without one.
    bool Answer(ZetScipSessionInterface *call, ZetVector_ZetConnection *out);
    // Nothing more is relayed to or from the call (its streams stop with Stop). Any thread.
    void Close(ZetScipSessionInterface *call);

    // Relayed so far, every call counted: packets taken in (after unprotecting) and sent out.
    std::atomic<uint64_t> rtpIn{0}, rtpOut{0}, rtcpIn{0}, rtcpOut{0};
    // Packets of a leg that negotiated SRTP that failed to unprotect (sent in the clear, or forged).
    std::atomic<uint64_t> refused{0};
    // Packets taken in the clear, on a connection that negotiated no SRTP.
    std::atomic<uint64_t> unprotected{0};

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
