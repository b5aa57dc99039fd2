// Encode bit rates, started sources and the bandwidth figures of a media
// session. Lock order: localLock, then a sender's lock, then the ABA's lock.
// Sums and splits collect referenced senders under localLock and ask their
// encoders with no session lock held.
#include "client/ZetClientMediaSessionBitRate.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Os/ZetTime.h"
#include "client/ZetBandwidthReallocation.h"
#include "client/ZetClient.h"
#include "client/ZetClientSender.h"

namespace {

// Divides a bandwidth total among the started senders of a media type, suspends senders whose
// share falls below their encoder's minimum, and reports rates and queue figures. Starting or
// stopping a source changes its type's count in activeSenders, which switches the rate shaper
// group and the connection on or off and may trigger a reallocation. A new total arrives through
// ZetClientMediaSessionSetTargetEncodeBitRate, which reads the senders' figures into SplitRecords,
// lets Distribute settle the shares and then hands them to senders and encoders. A sender's
// enabled flag marks it started; hasSent and paused decide whether it can be suspended.
constexpr uint32_t kSentTracker = 2;
constexpr uint32_t kOfferedTracker = 8;
constexpr uint32_t kRetransmittedTracker = 1;
constexpr uint32_t kClientMediaSessionBitRateReceivedTracker = 0;
constexpr uint32_t kClientMediaSessionBitRateSessionSentTracker = 9;
constexpr uint32_t kAllTypes = ZET_RATE_SHAPER_GROUP_ALL;
// Senders of one type a split holds without asking the allocator.
constexpr size_t kInlineRecords = 16;

ZetLogCategory BitRate() { return gZetClientBitRateLogCategory; }
ZetLogCategory BitRateDebug() { return gZetClientBitRateDebugLogCategory; }

// Sums and products here are built in 64 bits and narrowed through this, so an excess shows as
// UINT32_MAX and does not wrap round to a small rate.
uint32_t Clamp32(uint64_t value) { return (uint32_t)std::min<uint64_t>(value, UINT32_MAX); }
// Rounds down, so 1999 bit/s shows as 1. Used for log and hint text; the arithmetic stays in
// bit/s.
uint32_t Kbps(uint32_t bitRate) { return bitRate / 1000; }

// Goes from type to slot to connection, because several types can share one connection slot. The
// range check comes first since type indexes connectionOfType; callers must still expect null for
// a valid type whose slot is empty.
ZetMediaConnection *ClientMediaSessionBitRateConnectionOf(ZetClientMediaSession *session, uint32_t type) {
    return type < ZET_CLIENT_MEDIA_TYPES ? session->connections[session->connectionOfType[type]].load() : nullptr;
}

// Calls fn(sender) for each sender of the type under its primary id; under localLock.
template <typename Fn> void ForEachOfType(ZetClientMediaSession *session, uint32_t type, Fn fn) {
    ZET_ASSERT_LOCKED(&session->localLock);
    for (auto *node = ZetUnordered_ZetUint__ZetVoidPtrBegin(&session->senders);
         node != ZetUnordered_ZetUint__ZetVoidPtrEnd(&session->senders); node = node->next) {
        auto *sender = static_cast<ZetClientSender *>(node->value.second);
        // A source with a secondary id sits under two keys; it counts once.
        if (node->value.first == sender->source.id && sender->source.type == type)
            fn(sender);
    }
}

// Runs fn(encoder) on the sender's current encoder, held by a reference; false without one.
template <typename Fn> bool WithEncoder(ZetClientSender *sender, Fn fn) {
    // The reference keeps this encoder alive while fn runs, even if the sender is given another
    // one meanwhile. fn must not keep the pointer, as the reference is given back right after it.
    ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
    if (encoder == nullptr)
        return false;
    fn(encoder);
    ZetClientSenderReleaseEncoderReference(sender, encoder);
    return true;
}

void BitRateRange(ZetClientSender *sender, uint32_t *minimum, uint32_t *maximum) {
    *minimum = *maximum = 0;
    // Both outputs are zeroed beforehand, so a sender without an encoder, or an encoder without
    // this hook, reports 0 and 0. The split reads a zero maximum as "no upper bound".
    WithEncoder(sender, [&](ZetEncoderPlugIn *e) {
        if (e->type->GetBitRateRange != nullptr)
            e->type->GetBitRateRange(e, minimum, maximum);
    });
}

// The configured maximum, else the encoder's estimate; 0 without either.
uint32_t MaxBitRate(ZetClientSender *sender) {
    // The getter is signed and negative when there is no figure; casting that straight to unsigned
    // would turn it into a huge rate and swallow the whole split.
    const int32_t max = ZetClientSenderGetMaxEncodeBitRate(sender);
    return max < 0 ? 0 : (uint32_t)max;
}

bool IsStarted(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    return sender->enabled;
}

bool HasSentSinceStart(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    return sender->hasSent;
}

// Pauses a non-audio sender that has sent since it was started; true when it was paused now.
bool Pause(ZetClientSender *sender) {
    {
        // The flag is tested and set under one lock, so of two concurrent calls just one goes on
        // to suspend the encoder. The guard ends before the encoder is called.
        ZetMutexGuard guard(&sender->lock);
        if (sender->paused || sender->source.type == ZET_MEDIA_TYPE_AUDIO || !sender->hasSent)
            return false;
        sender->paused = ZET_TRUE;
    }
    WithEncoder(sender, [](ZetEncoderPlugIn *e) {
        if (e->type->SuspendForBitRate != nullptr)
            e->type->SuspendForBitRate(e);
    });
    return true;
}

void Resume(ZetClientSender *sender) {
    {
        // Mirrors Pause: a sender that is not paused returns early, so the resume hook runs once
        // per pause however often a split confirms the share.
        ZetMutexGuard guard(&sender->lock);
        if (!sender->paused)
            return;
        sender->paused = ZET_FALSE;
    }
    WithEncoder(sender, [](ZetEncoderPlugIn *e) {
        if (e->type->ResumeForBitRate != nullptr)
            e->type->ResumeForBitRate(e);
    });
}

// Run after a start or a stop has been counted, with localLock already released.
void ResetStream(ZetClientSender *sender) {
    WithEncoder(sender, [](ZetEncoderPlugIn *e) {
        if (e->type->ResetStream != nullptr)
            e->type->ResetStream(e);
    });
}

// One started sender in a split; the amounts are bit/s, util per cent.
struct SplitRecord {
    ZetClientSender *sender; // one reference
    uint32_t maxBr;
    uint32_t minBr;
    uint32_t rangeMax;
    uint32_t actBr;
    uint32_t targBr;
    uint32_t alloc;
    uint32_t util;
};

// The records of one split: inline up to kInlineRecords, past that from the session's allocator.
class SplitRecords {
  public:
    // The allocator must outlive this object, because the destructor returns a grown block to it.
    explicit SplitRecords(ZetAllocator *allocator) : allocator_(allocator) {}
    ~SplitRecords() {
        // Gives back the references taken by Add. The owner is declared before the localLock guard
        // in each user, so these releases happen after that lock is dropped, on early returns too.
        for (size_t i = 0; i < count_; ++i)
            ZetClientSenderRemoveReference(records_[i].sender);
        if (records_ != inline_)
            ZetAllocatorDeallocate(allocator_, records_, capacity_ * sizeof(SplitRecord));
    }
    // A copy would drop the same references a second time, and its records_ would still point into
    // the other object's inline_ array.
    SplitRecords(const SplitRecords &) = delete;
    SplitRecords &operator=(const SplitRecords &) = delete;

    // Takes a reference on the sender; false when there is no room.
    bool Add(ZetClientSender *sender) {
        // Room is made before anything is stored or referenced, so a failed Add leaves the set
        // unchanged and the caller owes no release.
        if (count_ == capacity_ && !Grow())
            return false;
        records_[count_++] = SplitRecord{sender, 0, 0, 0, 0, 0, 0, 0};
        ZetClientSenderAddReference(sender);
        return true;
    }
    SplitRecord *begin() { return records_; }
    SplitRecord *end() { return records_ + count_; }
    size_t size() const { return count_; }

  private:
    // Doubles the room: 16 inline records become a block of 32, then 64. On failure the old
    // records stay valid and in use.
    bool Grow() {
        const size_t capacity = capacity_ * 2;
        auto *grown = static_cast<SplitRecord *>(ZetAllocatorAllocate(allocator_, capacity * sizeof(SplitRecord)));
        if (grown == nullptr)
            return false;
        std::copy(records_, records_ + count_, grown);
        // The old block is returned with its old size, so this has to come before capacity_ is
        // updated. The inline array belongs to the object and is never handed to the allocator.
        if (records_ != inline_)
            ZetAllocatorDeallocate(allocator_, records_, capacity_ * sizeof(SplitRecord));
        records_ = grown;
        capacity_ = capacity;
        return true;
    }

    ZetAllocator *allocator_;
    SplitRecord inline_[kInlineRecords];
    // Points at inline_ or at an allocated block; comparing it with inline_ is how the class knows
    // whether there is a block to free.
    SplitRecord *records_ = inline_;
    size_t capacity_ = kInlineRecords;
    size_t count_ = 0;
};

const char *NameOf(const ZetClientSender *sender) { return ZetStringCStr(&sender->source.name); }

// Takes a reference on each sender of the type that passes the test; under
// localLock. The encoders are asked afterwards, without it: an encoder's own
// thread may hold its lock while it sends through the session.
template <typename Test>
void HoldSenders(ZetClientMediaSession *session, uint32_t type, SplitRecords *held, Test test) {
    ForEachOfType(session, type, [&](ZetClientSender *sender) {
        // A sender that cannot be held is logged and left out; the split or sum then goes on
        // without it and its rate stays as it was.
        if (test(sender) && !held->Add(sender))
            ZET_LOG_ERROR(BitRate(), "No memory to hold source %u [%s]", sender->source.id, NameOf(sender));
    });
}

// The three rounds over records with their figures read; leaves each record's alloc.
void Distribute(SplitRecords &records, uint32_t total, uint64_t sumMax, uint64_t sumMin, uint64_t weighted) {
    // reserve gathers bandwidth that capped senders cannot use; borrowed is what was handed out
    // beyond the shares to lift senders to their minimum. Afterwards each alloc is either 0 or at
    // least minBr, which the caller relies on when choosing between Resume and Pause.
    uint64_t reserve = 0, borrowed = 0;
    for (SplitRecord &r : records) {
        // The ratio is a whole per cent of the total, weighted by how much of its last target a
        // sender used. With maxima of 2,000,000 and 1,000,000 and util 100, weighted is 3,000,000
        // and the ratios are 66 and 33; a total of 1,500,000 gives 990,000 and 495,000. If no
        // sender used its target, weighted is 0 and the maxima alone decide. The caller makes sure
        // sumMax is not 0.
        const uint64_t ratio = weighted != 0 ? (uint64_t)r.util * r.maxBr / weighted : (uint64_t)r.maxBr * 100 / sumMax;
        r.alloc = Clamp32((uint64_t)total * ratio / 100);
        const uint32_t id = r.sender->source.id;
        ZET_LOG_DEBUG(BitRateDebug(),
                      "ROUND-2(1) : source %u [%s] ratio %u%%, alloc %u, min %u, reserve %u, sumBorrowed %u", id,
                      NameOf(r.sender), (uint32_t)ratio, Kbps(r.alloc), Kbps(r.minBr), Kbps(Clamp32(reserve)),
                      Kbps(Clamp32(borrowed)));
        // Example: a share of 990,000 for a sender with a maximum of 500,000 is cut to 500,000 and
        // puts 490,000 in reserve.
        if (r.alloc > r.maxBr) {
            reserve += r.alloc - r.maxBr;
            r.alloc = r.maxBr;
            ZET_LOG_DEBUG(BitRateDebug(), "ROUND-2(2) : source %u [%s] alloc %u, reserve %u", id, NameOf(r.sender),
                          Kbps(r.alloc), Kbps(Clamp32(reserve)));
        } else if (r.alloc < r.minBr && total >= sumMin) {
            // Lifting to the minimum is allowed just when the total covers the sum of the minima;
            // otherwise the debt could not be repaid, and the last round decides who goes without.
            // A share of 250,000 with a minimum of 300,000 borrows 50,000.
            borrowed += r.minBr - r.alloc;
            r.alloc = r.minBr;
            ZET_LOG_DEBUG(BitRateDebug(), "ROUND-2(3) : source %u [%s] alloc %u, borrowed %u", id, NameOf(r.sender),
                          Kbps(r.alloc), Kbps(Clamp32(borrowed)));
        }
    }
    // Senders above their minimum pay the debt back in record order, each down to its minimum at
    // most. With 50,000 borrowed, a first sender at 750,000 with a minimum of 100,000 ends at
    // 700,000 and the loop stops.
    for (SplitRecord &r : records) {
        if (borrowed == 0)
            break;
        if (r.alloc <= r.minBr)
            continue;
        const uint64_t repaid = std::min<uint64_t>(borrowed, r.alloc - r.minBr);
        r.alloc -= (uint32_t)repaid;
        borrowed -= repaid;
        ZET_LOG_DEBUG(BitRateDebug(), "ROUND-2(4) : source %u [%s] alloc %u, borrowed %u", r.sender->source.id,
                      NameOf(r.sender), Kbps(r.alloc), Kbps(Clamp32(borrowed)));
    }
    for (SplitRecord &r : records) {
        const uint32_t id = r.sender->source.id;
        ZET_LOG_DEBUG(BitRateDebug(), "ROUND-3(1) : source %u [%s] alloc %u, reserve %u, borrowed %u", id,
                      NameOf(r.sender), Kbps(r.alloc), Kbps(Clamp32(reserve)), Kbps(Clamp32(borrowed)));
        if (r.alloc < r.maxBr && reserve != 0) {
            // The reserve goes out first come, first served, up to each sender's maximum. With
            // 490,000 in reserve, a sender at 1,980,000 with a maximum of 2,000,000 takes 20,000
            // and leaves 470,000 for those after it.
            const uint64_t moved = std::min<uint64_t>(reserve, r.maxBr - r.alloc);
            r.alloc += (uint32_t)moved;
            reserve -= moved;
            ZET_LOG_DEBUG(BitRateDebug(), "ROUND-3(2) : source %u [%s] alloc %u, reserve %u, sumBorrowed %u", id,
                          NameOf(r.sender), Kbps(r.alloc), Kbps(Clamp32(reserve)), Kbps(Clamp32(borrowed)));
        }
        // A gap under 100 bit/s, such as one left by whole per cent rounding, is closed for free,
        // so a sender is not paused over it.
        if (r.alloc < r.minBr && r.minBr - r.alloc < 100)
            r.alloc = r.minBr;
        if (r.alloc < r.minBr) {
            // A share below the minimum is of no use, so it goes back to the reserve, which then
            // either pays the full minimum or passes on to later senders. Example: total 300,000,
            // two equal senders with a minimum of 200,000 each. Both start at 150,000; the first
            // cannot reach 200,000 and drops to 0, the second picks up the 150,000 and ends at
            // 300,000.
            reserve += r.alloc;
            if (reserve >= r.minBr) {
                reserve -= r.minBr;
                r.alloc = r.minBr;
            } else {
                r.alloc = 0;
            }
            ZET_LOG_DEBUG(BitRateDebug(), "ROUND-3(3) : source %u [%s] alloc %u, reserve %u", id, NameOf(r.sender),
                          Kbps(r.alloc), Kbps(Clamp32(reserve)));
        }
    }
}

// Marks a stopped sender started and counts it; under localLock. False when it was started already.
bool CountStarted(ZetClientMediaSession *session, ZetClientSender *sender) {
    // The flag and the count change under the same localLock, so a second start of the same source
    // cannot be counted twice.
    const uint32_t type = sender->source.type;
    {
        ZetMutexGuard guard(&sender->lock);
        if (sender->enabled)
            return false;
        sender->enabled = ZET_TRUE;
        // Cleared on each start: until the source sends again, Pause leaves it alone, its util
        // counts as 100 and the sum of minimum rates skips it.
        sender->hasSent = ZET_FALSE;
    }
    // The first video or application source starts the bandwidth estimate afresh.
    if (type != ZET_MEDIA_TYPE_AUDIO && session->activeSenders[ZET_MEDIA_TYPE_VIDEO] == 0 &&
        session->activeSenders[ZET_MEDIA_TYPE_APPLICATION] == 0)
        ZetAbaRestartWarmUp(&session->aba);
    if (ZetMediaConnection *connection = ClientMediaSessionBitRateConnectionOf(session, type))
        if (connection->enabled.load() == 0)
            ZetMediaConnectionEnable(connection);
    // Tested before the increment, so the group is started for a type when its count goes from 0
    // to 1. The warm-up test above depends on the old counts in the same way.
    if (session->activeSenders[type] == 0)
        ZetRateShaperGroupStart(&session->rateShaperGroup, type);
    ++session->activeSenders[type];
    return true;
}

// Takes one started source off its type's count; under localLock. True when the reallocation is to run.
bool CountStopped(ZetClientMediaSession *session, uint32_t type) {
    // ZetClientMediaSessionClearActiveSenders zeroes the count without touching the senders'
    // flags, so a sender can still be marked started at a count of 0. Without this test the
    // unsigned count would wrap.
    if (session->activeSenders[type] > 0)
        --session->activeSenders[type];
    const bool last = session->activeSenders[type] == 0;
    if (last)
        ZetRateShaperGroupStop(&session->rateShaperGroup, type);
    const uint32_t slot = session->connectionOfType[type];
    // Counts the started sources of the types on this slot. If audio and video share it and the
    // last audio source stops while one video source runs, sharing is 1 and the connection stays
    // enabled.
    uint32_t sharing = 0;
    for (uint32_t t = 0; t < ZET_CLIENT_MEDIA_TYPES; ++t)
        if (session->connectionOfType[t] == slot)
            sharing += session->activeSenders[t];
    if (sharing == 0)
        if (ZetMediaConnection *connection = session->connections[slot].load())
            ZetMediaConnectionDisable(connection);
    // False when the type has no started source left, so no sender of that type remains to take a
    // new share.
    return !last;
}

} // namespace

void ZetClientMediaSessionOnReallocationTimer(ZetTimer *timer, void *data) {
    ZetBandwidthReallocationCalculate(static_cast<ZetClientMediaSession *>(data));
    // Started again after the calculation has returned, so the interval runs from the end of one
    // calculation and a slow one is not overtaken by the next tick.
    ZetTimerStart(timer, ZET_CLIENT_REALLOCATION_INTERVAL);
}

void ZetClientMediaSessionStartLocalSource(ZetClientMediaSession *session, uint32_t sourceId, const uint32_t size[2],
                                           const uint32_t *frameRate) {
    // The lookup returns a reference, which is why the paths past the null check end with a
    // release.
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return;
    {
        ZetMutexGuard guard(&sender->lock);
        // Size and frame rate are stored even if the source is already started, so a repeated call
        // changes the format without a stream reset or a reallocation. A null size or frameRate
        // keeps the present value.
        if (sender->source.type == ZET_MEDIA_TYPE_VIDEO && size != nullptr) {
            sender->width = size[0];
            sender->height = size[1];
        }
        if (frameRate != nullptr)
            sender->frameRate = *frameRate;
    }
    // The sender's lock has been released by now; the encoder gets the same values through its
    // hooks, where it has them.
    WithEncoder(sender, [&](ZetEncoderPlugIn *e) {
        if (sender->source.type == ZET_MEDIA_TYPE_VIDEO && size != nullptr && e->type->SetFrameSize != nullptr)
            e->type->SetFrameSize(e, size);
        if (frameRate != nullptr && e->type->SetFrameRate != nullptr)
            e->type->SetFrameRate(e, *frameRate);
    });
    bool started;
    {
        ZetMutexGuard guard(&session->localLock);
        started = CountStarted(session, sender);
    }
    if (started) {
        // Done after localLock is released, and just for a real change from stopped to started.
        ResetStream(sender);
        ZetBandwidthReallocationCalculate(session);
    }
    ZetClientSenderRemoveReference(sender);
}

void ZetClientMediaSessionStopLocalSource(ZetClientMediaSession *session, uint32_t sourceId) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return;
    const uint32_t type = sender->source.type;
    bool stopped = false, reallocate = false;
    {
        // localLock covers both the flag and the count, so no other start or stop can see one
        // changed without the other. The sender's lock nests inside it, in the order given at the
        // top.
        ZetMutexGuard guard(&session->localLock);
        {
            ZetMutexGuard senderGuard(&sender->lock);
            if (sender->enabled) {
                sender->enabled = ZET_FALSE;
                sender->hasSent = ZET_FALSE;
                stopped = true;
            }
        }
        // Stopping a source that was not started leaves the count alone; otherwise a repeated stop
        // would take another source of the type off it.
        if (stopped)
            reallocate = CountStopped(session, type);
    }
    if (stopped) {
        ResetStream(sender);
        ZetRateShaperGroupRemoveSource(&session->rateShaperGroup, type, sender->source.id, 0, 0);
        if (reallocate)
            ZetBandwidthReallocationCalculate(session);
    }
    ZetClientSenderRemoveReference(sender);
}

void ZetClientMediaSessionDisableAllSenders(ZetClientMediaSession *session) {
    ZetMutexGuard guard(&session->localLock);
    for (auto *node = ZetUnordered_ZetUint__ZetVoidPtrBegin(&session->senders);
         node != ZetUnordered_ZetUint__ZetVoidPtrEnd(&session->senders); node = node->next) {
        auto *sender = static_cast<ZetClientSender *>(node->value.second);
        {
            ZetMutexGuard senderGuard(&sender->lock);
            sender->enabled = ZET_FALSE;
        }
        ZetClientMediaSessionClearActiveSenders(session, (ZetMediaType)sender->source.type);
    }
}

void ZetClientMediaSessionClearActiveSenders(ZetClientMediaSession *session, ZetMediaType mediaType) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return;
    ZetMutexGuard guard(&session->localLock);
    session->activeSenders[mediaType] = 0;
    if (ZetMediaConnection *connection = ClientMediaSessionBitRateConnectionOf(session, mediaType))
        ZetMediaConnectionDisable(connection);
    ZetRateShaperGroupStop(&session->rateShaperGroup, mediaType);
}

ZetBool ZetClientMediaSessionSelectCodec(ZetClientMediaSession *session, uint32_t sourceId, const ZetMedia *format) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return ZET_FALSE;
    // The result is kept in a local because the sender may not be touched once its reference is
    // released.
    const ZetBool selected = ZetClientSenderSelectCodec(sender, format);
    ZetClientSenderRemoveReference(sender);
    return selected;
}

void ZetClientMediaSessionDropEncoder(ZetClientMediaSession *session, uint32_t sourceId) {
    if (ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId)) {
        // Releases the encoder but leaves the sender in the session, so WithEncoder finds none on
        // it until it gets another.
        ZetClientSenderReleaseEncoder(sender);
        ZetClientSenderRemoveReference(sender);
    }
}

void ZetClientMediaSessionSetPaceServerParams(ZetClientMediaSession *session, uint32_t sourceId,
                                              const uint32_t minResolution[2], const uint32_t maxResolution[2],
                                              uint32_t minFrameRate, uint32_t maxFrameRate, uint32_t minPixelRate,
                                              uint32_t maxPixelRate, uint32_t minBitRate, uint32_t maxBitRate) {
    ZetBool secondary;
    ZetClientSender *sender = ZetClientMediaSessionFindPrimarySender(session, sourceId, &secondary);
    if (sender == nullptr)
        return;
    // Server limits go to video encoders; for other types the call has no effect beyond the
    // lookup.
    if (sender->source.type == ZET_MEDIA_TYPE_VIDEO)
        WithEncoder(sender, [&](ZetEncoderPlugIn *e) {
            if (e->type->SetServerLimits != nullptr)
                e->type->SetServerLimits(e, minResolution, maxResolution, minFrameRate, maxFrameRate, minPixelRate,
                                         maxPixelRate, minBitRate, maxBitRate);
        });
    ZetClientSenderRemoveReference(sender);
}

void ZetClientMediaSessionSetTargetEncodeBitRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                 uint32_t total) {
    const uint32_t type = mediaType;
    if (type >= ZET_CLIENT_MEDIA_TYPES)
        return;
    // Declared ahead of the guard, so that the references are dropped after localLock is free
    // again.
    SplitRecords records(session->allocator);
    {
        ZetMutexGuard guard(&session->localLock);
        // Recorded before the senders are looked at, so the send statistics report this total even
        // when no source is started.
        session->targetRate[type] = total;
        HoldSenders(session, type, &records, IsStarted);
    }
    // A zero total skips the split. The rate is set to 0 for each held sender, while Pause still
    // passes over audio and sources that have not sent yet.
    if (total == 0) {
        for (SplitRecord &r : records) {
            {
                ZetMutexGuard guard(&r.sender->lock);
                r.sender->bitRate = 0;
            }
            Pause(r.sender);
            ZET_LOG_DEBUG(BitRate(), "Bit rate set to 0 (out of %u kbps) on source %u [%s]", 0u, r.sender->source.id,
                          NameOf(r.sender));
        }
        return;
    }
    if (records.size() == 0)
        return;

    uint64_t sumMax = 0, sumMin = 0, weighted = 0;
    for (SplitRecord &r : records) {
        ZetClientSender *sender = r.sender;
        BitRateRange(sender, &r.minBr, &r.rangeMax);
        r.maxBr = MaxBitRate(sender);
        if (r.maxBr == 0)
            ZET_LOG_DEBUG(BitRate(), "Max bit rate is 0 for sender %u [%s]", sender->source.id, NameOf(sender));
        r.actBr = ZetClientSenderGetBitRate(sender);
        bool sent;
        {
            ZetMutexGuard guard(&sender->lock);
            r.targBr = sender->bitRate;
            sent = sender->hasSent;
        }
        // Share of the last target really produced: 600,000 out of 800,000 gives 75. A source that
        // has not sent, or had no target, counts as 100, so a newcomer is weighted by its full
        // maximum and does not start at nothing.
        r.util = sent && r.targBr != 0 ? Clamp32((uint64_t)r.actBr * 100 / r.targBr) : 100;
        sumMax += r.maxBr;
        sumMin += r.minBr;
        // Example: util 75 with a maximum of 2,000,000 adds 1,500,000. An idle sender adds little,
        // which shifts the split towards the busy ones.
        weighted += (uint64_t)r.util * r.maxBr / 100;
        ZET_LOG_DEBUG(BitRateDebug(), "ROUND-1 : sender %u [%s] maxBr %u, actBr %u, targBr %u, util %u%%",
                      sender->source.id, NameOf(sender), Kbps(r.maxBr), Kbps(r.actBr), Kbps(r.targBr), r.util);
    }
    // Distribute divides by sumMax when no weight is left, so a zero must stop here. Senders then
    // keep their former rates and paused state.
    if (sumMax == 0) {
        ZET_LOG_DEBUG(BitRate(), "Sum max bit rate is 0 for source type %u", type);
        return;
    }
    Distribute(records, total, sumMax, sumMin, weighted);

    for (SplitRecord &r : records) {
        // Resuming comes before the rate is set, so a suspended encoder gets its new rate after
        // its resume hook has run.
        if (r.alloc >= r.minBr)
            Resume(r.sender);
        else
            Pause(r.sender);
        {
            ZetMutexGuard guard(&r.sender->lock);
            // Keeps the share itself, not the capped encoder rate below; the next split measures
            // util against this value.
            r.sender->bitRate = r.alloc;
        }
        // A zero share is not passed on as a rate. Pause deals with it where it applies; an audio
        // sender, or one that has not sent, keeps its encoder's previous rate.
        if (r.alloc != 0) {
            uint32_t encoderRate = std::max(r.alloc, r.minBr);
            // The encoder's own ceiling can lie below the share, for example 1,500,000 against
            // 2,000,000, and the encoder is then given 1,500,000.
            if (r.rangeMax != 0)
                encoderRate = std::min(encoderRate, r.rangeMax);
            WithEncoder(r.sender, [&](ZetEncoderPlugIn *e) {
                if (e->type->SetBitRate != nullptr)
                    e->type->SetBitRate(e, encoderRate);
            });
        }
        ZET_LOG_DEBUG(BitRate(), "Bit rate set to %4u kbps (out of %4u) on source %u [%s]", Kbps(r.alloc),
                      Kbps(total), r.sender->source.id, NameOf(r.sender));
    }
}

void ZetClientMediaSessionSetMaxEncodeBitRateSource(ZetClientMediaSession *session, uint32_t sourceId,
                                                    uint32_t bitRate) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return;
    {
        // The limit is just stored; no reallocation starts here, so it takes effect when the next
        // split reads the sender's maximum. A request of 3,000,000,000 is kept as 2,147,483,647.
        ZetMutexGuard guard(&sender->lock);
        // The field is signed with -1 for "none": a larger rate is kept as its largest value.
        sender->maxEncodeBitRate = (int32_t)std::min<uint32_t>(bitRate, INT32_MAX);
    }
    ZET_LOG_DEBUG(BitRate(), "Max encode bitrate set to %u kbps on source %u [%s]", Kbps(bitRate), sourceId,
                  NameOf(sender));
    ZetClientSenderRemoveReference(sender);
}

int32_t ZetClientMediaSessionGetMaxEncodeBitRateSource(ZetClientMediaSession *session, uint32_t sourceId) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    // The same -1 stands for an unknown source and for one without a configured maximum, so a
    // caller cannot tell them apart.
    if (sender == nullptr)
        return -1;
    int32_t result;
    {
        ZetMutexGuard guard(&sender->lock);
        result = sender->maxEncodeBitRate;
    }
    ZetClientSenderRemoveReference(sender);
    return result;
}

uint32_t ZetClientMediaSessionGetEncodeBitRateSource(ZetClientMediaSession *session, uint32_t sourceId) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return 0;
    uint32_t result;
    {
        ZetMutexGuard guard(&sender->lock);
        // This is the share given by the last split, not a measured output rate. It is 0 for an
        // unknown source as well as for one whose share is 0.
        result = sender->bitRate;
    }
    ZetClientSenderRemoveReference(sender);
    return result;
}

ZetBool ZetClientMediaSessionIsSourceSending(ZetClientMediaSession *session, uint32_t sourceId) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return ZET_FALSE;
    const ZetBool sending = ZetClientSenderIsActive(sender);
    ZetClientSenderRemoveReference(sender);
    return sending;
}

uint32_t ZetClientMediaSessionSumMaxEncodeBitRate(ZetClientMediaSession *session, ZetMediaType mediaType) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return 0;
    SplitRecords held(session->allocator);
    {
        ZetMutexGuard guard(&session->localLock);
        // With no started source counted, the answer is known without holding any sender. The
        // guard is released before the empty set is destroyed.
        if (session->activeSenders[mediaType] == 0)
            return 0;
        HoldSenders(session, mediaType, &held, IsStarted);
    }
    uint64_t sum = 0;
    for (SplitRecord &r : held)
        sum += MaxBitRate(r.sender);
    return Clamp32(sum);
}

uint32_t ZetClientMediaSessionSumMinEncodeBitRate(ZetClientMediaSession *session, ZetMediaType mediaType) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return 0;
    SplitRecords held(session->allocator);
    {
        ZetMutexGuard guard(&session->localLock);
        // Filters on hasSent where the sum of maxima filters on enabled, so a source that was
        // started but has not sent yet adds nothing to the minimum.
        HoldSenders(session, mediaType, &held, HasSentSinceStart);
    }
    uint64_t sum = 0;
    for (SplitRecord &r : held)
        sum += ZetClientSenderGetEncoderMinBitRate(r.sender);
    return Clamp32(sum);
}

void ZetClientMediaSessionSumBitRateRange(ZetClientMediaSession *session, ZetMediaType mediaType, uint32_t *minimum,
                                          uint32_t *maximum) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return;
    SplitRecords held(session->allocator);
    {
        ZetMutexGuard guard(&session->localLock);
        HoldSenders(session, mediaType, &held, [](ZetClientSender *) { return true; });
    }
    // The outputs are also inputs: the range is added to what the caller passes in, so both must
    // be initialised, and calls for several types can build one total. Senders count whether
    // started or not.
    uint64_t low = *minimum, high = *maximum;
    for (SplitRecord &r : held) {
        uint32_t min, max;
        BitRateRange(r.sender, &min, &max);
        low += min;
        high += max;
    }
    *minimum = Clamp32(low);
    *maximum = Clamp32(high);
}

uint32_t ZetClientMediaSessionGetMaxQualityLevel(ZetClientMediaSession *session, ZetMediaType mediaType) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return 0;
    SplitRecords held(session->allocator);
    {
        ZetMutexGuard guard(&session->localLock);
        HoldSenders(session, mediaType, &held, [](ZetClientSender *) { return true; });
    }
    // Stays 0 when there is no sender, no encoder or no quality hook. Stopped senders are asked
    // too.
    uint32_t best = 0;
    for (SplitRecord &r : held)
        WithEncoder(r.sender, [&](ZetEncoderPlugIn *e) {
            if (e->type->GetQuality != nullptr)
                best = std::max(best, e->type->GetQuality(e));
        });
    return best;
}

uint32_t ZetClientMediaSessionGetVideoFrameCount(ZetClientMediaSession *session) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetMutexGuard guard(&session->localLock);
    if (session->activeSenders[ZET_MEDIA_TYPE_VIDEO] == 0)
        return 0;
    // The count comes from one sender, the first started one in map order, not from a sum. No
    // reference is needed, because localLock is held until the return and no encoder is called.
    ZetClientSender *first = nullptr;
    ForEachOfType(session, ZET_MEDIA_TYPE_VIDEO, [&](ZetClientSender *sender) {
        if (first == nullptr && IsStarted(sender))
            first = sender;
    });
    if (first == nullptr)
        return 0;
    ZetMutexGuard senderGuard(&first->lock);
    return ZetFrameRateTrackerGetCountAt(&first->sentFrameTracker, now);
}

uint32_t ZetClientMediaSessionGetMaxSendBandwidth(ZetClientMediaSession *session) {
    return session->maxSendBandwidth.load();
}

uint32_t ZetClientMediaSessionGetMaxReceiveBandwidth(ZetClientMediaSession *session) {
    return session->maxReceiveBandwidth.load();
}

uint32_t ZetClientMediaSessionGetRemoteReceiveLimit(ZetClientMediaSession *session) {
    return session->remoteReceiveLimit.load();
}

void ZetClientMediaSessionSetMaxSendBandwidth(ZetClientMediaSession *session, uint32_t bitRate) {
    // Swapping and comparing in one step means that an unchanged limit costs no reallocation, and
    // the new value is already in place when the calculation runs.
    if (session->maxSendBandwidth.exchange(bitRate) == bitRate)
        return;
    ZetBandwidthReallocationCalculate(session);
    ZET_LOG_DEBUG(gZetClientBwLogCategory, "max TX bandwidth %u set", bitRate);
}

void ZetClientMediaSessionSetMaxReceiveBandwidth(ZetClientMediaSession *session, uint32_t bitRate) {
    // Unlike the send limit, this is stored without a reallocation; readers pick it up on their
    // next load.
    session->maxReceiveBandwidth.store(bitRate);
}

void ZetClientMediaSessionSetRemoteReceiveLimit(ZetClientMediaSession *session, uint32_t bitRate) {
    session->remoteReceiveLimit.store(bitRate);
}

uint32_t ZetClientMediaSessionGetAvailableSendBandwidth(ZetClientMediaSession *session) {
    return ZetAbaGetLocalRate(&session->aba);
}

uint32_t ZetClientMediaSessionGetAvailableReceiveBandwidth(ZetClientMediaSession *session) {
    // One lock covers both reads, so the rate belongs to the same state as the enabled flag. With
    // the receive side off the result is the unset marker, not 0.
    ZetMutexGuard guard(&session->aba.lock);
    return session->aba.receiveEnabled ? session->aba.receiverRate : ZET_ABA_RATE_UNSET;
}

ZetBool ZetClientMediaSessionSetSendBandwidthIfUnset(ZetClientMediaSession *session, uint32_t bitRate) {
    if (ZetClientMediaSessionGetAvailableSendBandwidth(session) != ZET_ABA_RATE_UNSET)
        return ZET_FALSE;
    ZetMutexGuard guard(&session->aba.lock);
    session->aba.localRate = bitRate;
    return ZET_TRUE;
}

void ZetClientMediaSessionSetAbaThreshold(ZetClientMediaSession *session, uint32_t level) {
    ZetAbaSetThreshold(&session->aba, level);
}

uint32_t ZetClientMediaSessionGetSendBitRate(ZetClientMediaSession *session, uint32_t mediaType) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // The whole-session figure comes from a tracker of its own, not from adding up the types. It
    // must be tested ahead of the range check, which is meant for single types.
    if (mediaType == kAllTypes)
        return ZetRateShaperGroupGetTrackerRate(&session->rateShaperGroup, kAllTypes,
                                                kClientMediaSessionBitRateSessionSentTracker, now);
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return 0;
    return ZetRateShaperGroupGetTrackerRate(&session->rateShaperGroup, mediaType, kSentTracker, now);
}

uint32_t ZetClientMediaSessionGetReceiveBitRate(ZetClientMediaSession *session, uint32_t mediaType) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // A type without a connection counts as 0 and its tracker is not asked. The 64-bit result lets
    // the sum below exceed 32 bits before it is clamped.
    auto received = [&](uint32_t type) -> uint64_t {
        return ClientMediaSessionBitRateConnectionOf(session, type) != nullptr
                   ? ZetRateShaperGroupGetTrackerRate(&session->rateShaperGroup, type,
                                                      kClientMediaSessionBitRateReceivedTracker, now)
                   : 0;
    };
    // An unknown type gives 0. A single type needs no clamping, since the tracker rate is already
    // 32 bits wide.
    if (mediaType != kAllTypes)
        return mediaType < ZET_CLIENT_MEDIA_TYPES ? (uint32_t)received(mediaType) : 0;
    uint64_t sum = 0;
    for (uint32_t type = 0; type < ZET_CLIENT_MEDIA_TYPES; ++type)
        sum += received(type);
    return Clamp32(sum);
}

void ZetClientMediaSessionGetSendStatistics(ZetClientMediaSession *session, ZetMediaType mediaType,
                                            ZetClientSendStatistics *s) {
    *s = {};
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return;
    // One time stamp serves the three tracker rates, so they can be compared with each other.
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetRateShaperGroup *group = &session->rateShaperGroup;
    s->sentRate = ZetRateShaperGroupGetTrackerRate(group, mediaType, kSentTracker, now);
    s->shaperTargetRate = ZetRateShaperGroupGetTargetRate(group, mediaType);
    {
        // Held just for targetRate, which a split writes under the same lock; the rate shaper
        // group is asked outside it.
        ZetMutexGuard guard(&session->localLock);
        s->targetRate = session->targetRate[mediaType];
    }
    s->offeredRate = ZetRateShaperGroupGetTrackerRate(group, mediaType, kOfferedTracker, now);
    s->retransmittedRate = ZetRateShaperGroupGetTrackerRate(group, mediaType, kRetransmittedTracker, now);
    ZetClientQueueStatistics queue;
    // Covers the normal priority queue alone. For types other than video and application the queue
    // fields come back as zero.
    ZetClientMediaSessionGetQueueStatistics(session, mediaType, ZET_RATE_SHAPER_PRIORITY_NORM, &queue);
    s->queueDelay = queue.delay;
    s->queuedPackets = queue.packets;
    s->normalDrops = queue.normalDrops;
    s->dropLevel = queue.dropLevel;
}

void ZetClientMediaSessionGetQueueStatistics(ZetClientMediaSession *session, ZetMediaType mediaType,
                                             uint32_t priority, ZetClientQueueStatistics *q) {
    *q = {};
    // Slots 1, 3 and 4 hold no shaper; an empty queue leaves the drop level unread.
    if (mediaType != ZET_MEDIA_TYPE_VIDEO && mediaType != ZET_MEDIA_TYPE_APPLICATION)
        return;
    ZetRateShaperGroupGetQueueStats(&session->rateShaperGroup, mediaType, priority, ZET_RATE_SHAPER_DELAY_PREDICTED,
                                    ZET_RATE_SHAPER_DELAY_CURRENT, &q->delay, &q->packets, &q->normalDrops,
                                    &q->dropLevel);
}

void ZetClientMediaSessionGetBandwidthHint(ZetClientMediaSession *session, char *text, size_t size) {
    // Without room for even the terminator, text is left untouched. Otherwise snprintf cuts the
    // message to size and terminates it.
    if (size == 0)
        return;
    const uint32_t available = ZetClientMediaSessionGetAvailableSendBandwidth(session);
    const uint32_t max = ZetClientMediaSessionGetMaxSendBandwidth(session);
    // Equal values take the second branch. With a maximum of 2,000,000, an available 1,500,000 is
    // reported as 1500, while 2,000,000 or more suggests 2200, the maximum plus 10 per cent.
    if (available < max)
        snprintf(text, size, " Your available bandwidth is %u.", Kbps(available));
    else
        snprintf(text, size, " Good uplink channel: Increase your Tx Bandwidth to %u.",
                 Kbps(Clamp32((uint64_t)max * 110 / 100)));
}
