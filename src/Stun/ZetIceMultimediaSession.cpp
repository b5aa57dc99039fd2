// The ICE session: credentials, STUN server, the stream registry, the Ta pacing
// timer that serves the active streams round robin, the host index and the
// cross-stream foundation rules, the blocking session-wide gathering and
// checking, and the module. The pacing tick enters the session's guard and
// calls into a stream with the lock released (lock order: guard, then lock).
#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetRandom.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetUtils.h"
#include "Stun/ZetIceInternal.h"
#include "Stun/ZetStun.h"

// Stays invalid until IceRegisterCategory has run as part of ZetIceInitialize.
ZetLogCategory gZetIceLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

// Holds exactly 64 characters, 26 + 26 + 10 + 2, so any 6-bit value is a valid index. These are
// also the characters that ICE permits in credentials.
constexpr char kCredentialAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 24 bits give 4 characters and 128 bits give 22, the shortest lengths that ICE allows for the
// fragment and the password.
constexpr uint32_t kUsernameFragmentBits = 24;
constexpr uint32_t kPasswordBits = 128;

// A random text of `bits` bits: 6-bit groups of random bytes, most significant first.
ZetBool DrawCredential(ZetString *text, uint32_t bits, ZetAllocator *allocator) {
    // Rounds up to whole characters: 24 bits give 23 / 6 + 1 = 4, and 128 bits give 127 / 6 + 1 =
    // 22. The subtraction means that bits must be at least 1.
    const uint32_t characters = (bits - 1) / 6 + 1;
    // Finds the byte that holds the last bit used and adds one. For 4 characters the last bit is
    // 23, giving 3 bytes; for 22 characters it is 131, giving 17 bytes. A larger bit count must
    // still fit the 32 random bytes and the 64 characters below.
    const uint32_t byteCount = ((characters - 1) * 6 + 5) / 8 + 1;
    uint8_t bytes[32];
    if (!ZetRandomGetBytes(bytes, byteCount))
        return ZET_FALSE;
    char chars[64];
    for (uint32_t i = 0; i < characters; ++i) {
        uint32_t group = 0;
        // Groups cross byte borders. With the bytes 0x4D 0x61 the first group is 010011, or 19,
        // which is 'T'; the second takes the last two bits of 0x4D and the first four of 0x61,
        // giving 010110, or 22, which is 'W'.
        for (uint32_t bit = i * 6; bit < i * 6 + 6; ++bit)
            group = (group << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
        chars[i] = kCredentialAlphabet[group];
    }
    std::memset(bytes, 0, sizeof bytes);
    // The string is constructed only here, so if drawing the random bytes failed the caller's
    // string has not been touched.
    const ZetBool ok = ZetStringConstructCStrLen(text, chars, characters, allocator) != nullptr ? ZET_TRUE : ZET_FALSE;
    std::memset(chars, 0, sizeof chars);
    return ok;
}

// Joins eight random bytes with the first as the most significant: six zero bytes followed by 1
// and 2 would give 258. The output is written only if the bytes could be drawn.
ZetBool DrawTieBreaker(uint64_t *tieBreaker) {
    uint8_t bytes[8];
    if (!ZetRandomGetBytes(bytes, sizeof bytes))
        return ZET_FALSE;
    uint64_t value = 0;
    for (uint8_t byte : bytes)
        value = (value << 8) | byte;
    *tieBreaker = value;
    return ZET_TRUE;
}

// Tells whether the pacing timer has work for the stream. activeStreamCount counts streams for
// which this holds, not flags, so a stream that gathers and checks at once counts once.
ZetBool IsActive(const ZetIceMediaStream *stream) {
    return stream->gatheringWork || stream->checkWork ? ZET_TRUE : ZET_FALSE;
}

// Sets one pacing flag of a stream; starts the pacing timer when the
// first stream becomes active and stops it when the last one goes idle.
void ChangeTimer(ZetIceMultimediaSession *session, ZetIceMediaStream *stream, ZetBool ZetIceMediaStream::*flag,
                 ZetBool value) {
    ZetMutexGuard guard(&session->lock);
    // Both sides are normalised, so any nonzero value equals ZET_TRUE. Setting a flag to what it
    // already is returns here, which keeps repeated calls from upsetting the count.
    if ((stream->*flag ? ZET_TRUE : ZET_FALSE) == (value ? ZET_TRUE : ZET_FALSE))
        return;
    const ZetBool wasActive = IsActive(stream);
    stream->*flag = value ? ZET_TRUE : ZET_FALSE;
    const ZetBool active = IsActive(stream);
    // Changing one flag while the other is set does not alter the activity. Turning on checkWork
    // during gathering leaves the count at 1 and the timer as it was.
    if (wasActive == active)
        return;
    if (active)
        ++session->activeStreamCount;
    else
        --session->activeStreamCount;
    if (session->activeStreamCount == 0) {
        // The lock is given up before the timer is stopped. A running tick holds the session's
        // guard and wants the lock, so waiting for it with the lock held would block both. For the
        // same reason a caller outside the tick should not hold the lock when it clears a flag.
        guard.Release();
        // When a tick on this very thread led here, disabling the guard would mean waiting for
        // itself, so the timer alone is stopped.
        if (ZetCallbackGuardIsHeldByCurrentThread(&session->guard)) {
            ZetTimerStop(&session->pacingTimer);
        } else {
            // From another thread, disabling the guard waits for a tick in progress, so that tick
            // cannot start the timer again after the stop. The guard is then enabled for later
            // ticks.
            ZetCallbackGuardDisable(&session->guard);
            ZetTimerStop(&session->pacingTimer);
            ZetCallbackGuardEnable(&session->guard);
        }
        return;
    }
    // A timer that is already pending is left alone; starting it again as each new stream becomes
    // active would push the next tick back.
    if (!ZetTimerPending(&session->pacingTimer) && !ZetTimerStart(&session->pacingTimer, session->pacingInterval))
        ZET_LOG_ERROR(gZetIceLogCategory, "Error resetting ICE session interval timer");
}

// Serves one active stream per tick and then starts the timer again, so the pacing interval
// applies to the session as a whole and not to each stream. With two active streams, each gets
// about every second tick.
void IceSessionTimerExpiry(ZetTimer *, void *data) {
    auto *session = static_cast<ZetIceMultimediaSession *>(data);
    if (!ZetCallbackGuardEnter(&session->guard))
        return;
    ZetIceMediaStream *chosen = nullptr;
    ZetBool gathering = ZET_FALSE;
    ZetMutexGuard guard(&session->lock);
    const uint32_t slots = uint32_t(ZetVector_ZetIceMediaStreamPtrSize(&session->streams));
    if (session->activeStreamCount != 0 && slots != 0) {
        // The search begins at nextStream and goes round once. With 3 slots and nextStream 2 it
        // tries 2, 0 and 1; if slot 0 is chosen, nextStream becomes 1, so the stream just served
        // is tried last next time.
        for (uint32_t n = 0; n < slots && chosen == nullptr; ++n) {
            const uint32_t slot = (session->nextStream + n) % slots;
            ZetIceMediaStream *stream = session->streams.begin[slot];
            // The stream's guard keeps it alive while the tick runs without the lock.
            if (stream != nullptr && IsActive(stream) && ZetCallbackGuardEnter(&stream->guard)) {
                chosen = stream;
                session->nextStream = (slot + 1) % slots;
                // Read while the lock is held, since the flag may change once it is released. If a
                // stream has both kinds of work, gathering goes first.
                gathering = stream->gatheringWork;
            }
        }
    }
    if (chosen != nullptr) {
        // The lock is released for this block and taken again at its end. The stream's guard is
        // left inside the block, so a thread waiting to stop the stream can go on without needing
        // this one to give up the lock first.
        ZetMutexUnlockedScope tick(guard);
        if (gathering)
            ZetIceMediaStreamGatheringTick(chosen);
        else
            ZetIceMediaStreamCheckTick(chosen);
        ZetCallbackGuardLeave(&chosen->guard);
    }
    // The count is read again because the tick may have made the last stream idle. Starting the
    // timer here, after the work, means that the interval runs from the end of one tick.
    if (session->activeStreamCount != 0 && !ZetTimerStart(&session->pacingTimer, session->pacingInterval))
        ZET_LOG_ERROR(gZetIceLogCategory, "Error resetting ICE session interval timer");
    // The lock goes before the guard. Once the guard is left, a waiting
    // ZetIceMultimediaSessionDestruct may go on to destroy the session, lock included.
    guard.Release();
    ZetCallbackGuardLeave(&session->guard);
}

ZetBool ResolveStunServer(ZetIceMultimediaSession *session, ZetHost *host, const char *name, uint16_t port,
                          uint32_t family) {
    // Resolves the name for one address family. On ZET_TRUE the host holds at least one address
    // and must be destructed later; on ZET_FALSE there is nothing to destruct.
    const bool v4 = family == AF_INET;
    if (ZetHostConstruct(host, name, port, family, session->allocator) == nullptr) {
        if (v4)
            ZET_LOG_DEBUG(gZetIceLogCategory, "Name resolution of STUN server %s:%d for IPv4 failed.", name, int(port));
        else
            ZET_LOG_DEBUG(gZetIceLogCategory, "Name resolution of STUN server [%s]:%d for IPv6 failed.", name,
                          int(port));
        return ZET_FALSE;
    }
    // A lookup can succeed and still bring no addresses. The host is destructed here, so the
    // caller can treat this like a failed lookup.
    if (ZetVector_ZetSocketAddressEmpty(host)) {
        ZET_LOG_DEBUG(gZetIceLogCategory, "Name resolution of STUN server %s:%d for %s returned no addresses.", name,
                      int(port), v4 ? "IPv4" : "IPv6");
        ZetHostDestruct(host);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Compares both foundations as exact text, over all components and whatever state the pairs are
// in. The caller holds the session lock.
ZetBool HasPairWithFoundations(ZetIceMediaStream *stream, const char *localFoundation, const char *remoteFoundation) {
    for (uint32_t i = 0; i < stream->componentCount; ++i)
        for (ZetIceCandidatePair *pair : ZetIceItems(stream->components[i].checks))
            if (std::strcmp(ZetIceFoundation(&pair->local->address), localFoundation) == 0 &&
                std::strcmp(ZetIceFoundation(&pair->remote->address), remoteFoundation) == 0)
                return ZET_TRUE;
    return ZET_FALSE;
}

// Session-wide gathering and checking: every stream reports once; the waiting
// caller is released when the last one has.
struct CompletionTracker {
    // Protects completed and result, as streams may report from different threads. It is separate
    // from the session lock.
    ZetMutex lock;
    ZetSemaphore semaphore;
    // Must be set before the first stream is started, since a stream may report while it is still
    // being started.
    uint32_t target;
    uint32_t completed;
    // Starts as true, and one failed stream turns it false for good; later successes do not
    // restore it.
    ZetBool result;

    // Whether this is the last report is decided under the lock, so exactly one caller sees it:
    // with a target of 3, the third report releases the semaphore once.
    void report(ZetBool success) {
        bool last;
        {
            ZetMutexGuard guard(&lock);
            if (!success)
                result = ZET_FALSE;
            last = ++completed == target;
        }
        // Released after the lock is left: the woken caller destroys the tracker.
        if (last)
            ZetSemaphoreRelease(&semaphore);
    }
};

// Reports made before gathering has finished are passed over. Counting them would reach the target
// early and free the tracker while streams could still report to it.
void TrackerGatheringDone(ZetIceMediaStream *, ZetBool done, ZetBool success, void *data) {
    if (done)
        static_cast<CompletionTracker *>(data)->report(success);
}

void TrackerCheckingDone(ZetIceMediaStream *, ZetBool success, void *data) {
    static_cast<CompletionTracker *>(data)->report(success);
}

// What differs between the two session-wide runs.
struct SessionRun {
    // Put in front of the messages that RunOnAllStreams logs; an empty prefix leaves them as they
    // are.
    const char *logPrefix;
    ZetBool (*start)(ZetIceMediaStream *stream, CompletionTracker *tracker);
    // Applied to streams that had already started when a later one failed to start.
    void (*rollback)(ZetIceMediaStream *stream);
    // Applied to all streams when time runs out. The waiting caller has no limit of its own, so
    // this has to bring unfinished streams to report.
    void (*timeout)(ZetIceMediaStream *stream);
};

ZetBool StartGathering(ZetIceMediaStream *stream, CompletionTracker *tracker) {
    return ZetIceMediaStreamStartAddressGathering(stream, TrackerGatheringDone, tracker);
}
ZetBool StartChecking(ZetIceMediaStream *stream, CompletionTracker *tracker) {
    return ZetIceMediaStreamStartConnectivityChecking(stream, TrackerCheckingDone, tracker);
}

// Gathering is stopped in the same way in both cases. Checking keeps them apart: a failed start
// aborts the checks, while running out of time goes through the stream's own timeout handling.
constexpr SessionRun kGatheringRun = {"", StartGathering, ZetIceMediaStreamStopGathering,
                                      ZetIceMediaStreamStopGathering};
constexpr SessionRun kCheckingRun = {"ZetIceMultimediaSessionDoConnectivityChecking: ", StartChecking,
                                     ZetIceMediaStreamAbortChecks, ZetIceMediaStreamCheckingTimeout};

// Lives on the stack of RunOnAllStreams, which destructs the timer before it returns, so an expiry
// does not outlive this data.
struct RunTimerData {
    ZetIceMultimediaSession *session;
    const SessionRun *run;
};

// Works on a copy of the list, so the lock is not held during the action, which may wait for a
// pacing tick that needs it. The copy holds plain pointers, so the streams must not be destructed
// while this runs. Null slots belong to removed streams.
void ForEachStream(ZetIceMultimediaSession *session, void (*action)(ZetIceMediaStream *stream)) {
    ZetVector_ZetIceMediaStreamPtr streams;
    ZetBool copied;
    {
        ZetMutexGuard guard(&session->lock);
        copied = ZetVector_ZetIceMediaStreamPtrConstructCopy(&streams, &session->streams) != nullptr;
    }
    if (!copied)
        return;
    for (ZetIceMediaStream *stream : ZetIceItems(streams))
        if (stream != nullptr)
            action(stream);
    ZetVector_ZetIceMediaStreamPtrDestruct(&streams);
}

// Also called directly by RunOnAllStreams when the timer cannot be started, so it makes no use of
// the timer argument.
void RunTimerExpiry(ZetTimer *, void *data) {
    auto *timerData = static_cast<RunTimerData *>(data);
    ForEachStream(timerData->session, timerData->run->timeout);
}

ZetBool RunOnAllStreams(ZetIceMultimediaSession *session, ZetTime timeout, const SessionRun &run) {
    // Lives on this stack while the streams keep its address as their callback data. That is why
    // the function does not return from a completed start before the last stream has reported.
    CompletionTracker tracker;
    ZetMutexConstruct(&tracker.lock);
    // Starts at zero, so the wait blocks until the last report; if that report came during the
    // starts, the wait returns at once.
    if (ZetCountingSemaphoreConstruct(&tracker.semaphore, 0) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "%sCould not construct tracker", run.logPrefix);
        ZetMutexDestruct(&tracker.lock);
        return ZET_FALSE;
    }
    tracker.completed = 0;
    tracker.result = ZET_TRUE;
    RunTimerData timerData = {session, &run};
    ZetTimer timer;
    const bool timed = timeout != ZET_TIME_INFINITE;
    // With an infinite timeout no timer is constructed, and the release step below tests the same
    // flag so as not to destruct one.
    if (timed && ZetTimerConstruct(&timer, RunTimerExpiry, &timerData, session->timerManager) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "%sCould not construct timer", run.logPrefix);
        ZetSemaphoreDestruct(&tracker.semaphore);
        ZetMutexDestruct(&tracker.lock);
        return ZET_FALSE;
    }
    // The timer goes first, since its expiry makes streams report to the tracker, whose semaphore
    // and lock are destructed after it.
    auto release = [&] {
        if (timed)
            ZetTimerDestruct(&timer);
        ZetSemaphoreDestruct(&tracker.semaphore);
        ZetMutexDestruct(&tracker.lock);
    };

    // Held over all the starts so that no stream is added or removed between setting the target
    // and starting the last one.
    ZetMutexGuard guard(&session->lock);
    tracker.target = session->streamCount;
    // Without streams nobody would report and the wait would not end, so this is a failure and not
    // an empty success.
    if (session->streamCount == 0) {
        guard.Release();
        release();
        return ZET_FALSE;
    }
    for (ZetIceMediaStream **slot = session->streams.begin; slot != session->streams.end; ++slot) {
        // Slots of removed streams are skipped and are not part of streamCount either: with a
        // stream, a null slot and another stream, the target is 2 and two are started.
        if (*slot == nullptr || run.start(*slot, &tracker))
            continue;
        // Rolled back without the lock: clearing a stream's pacing flags can wait
        // for a running pacing tick, which itself waits for the lock.
        const size_t failedAt = size_t(slot - session->streams.begin);
        guard.Release();
        // Goes through the slots before the failed one, which is not rolled back itself. Since the
        // lock is given up between steps, each slot is read afresh and checked against the current
        // size.
        for (size_t i = 0; i < failedAt; ++i) {
            ZetIceMediaStream *stream;
            {
                ZetMutexGuard again(&session->lock);
                stream = i < ZetVector_ZetIceMediaStreamPtrSize(&session->streams) ? session->streams.begin[i]
                                                                                    : nullptr;
            }
            if (stream != nullptr)
                run.rollback(stream);
        }
        release();
        return ZET_FALSE;
    }
    guard.Release();
    if (timed && !ZetTimerStart(&timer, timeout)) {

        ZET_LOG_ERROR(gZetIceLogCategory, "%sCould not start timer", run.logPrefix);
        // Without a running timer the wait might not end, so the time limit is treated as already
        // reached and the streams are brought to report now.
        RunTimerExpiry(&timer, &timerData);
    }
    ZetSemaphoreWait(&tracker.semaphore, ZET_TIME_INFINITE);
    // Read without the tracker's lock: the semaphore is released after the last report has left
    // it, so nobody changes the result any more.
    const ZetBool result = tracker.result;
    release();
    return result;
}

// Shared by ZetIceInitialize and ZetIceUninitialize, which must pass the same table and the same
// count for their calls to match.
int32_t gIceInitCount = 0;

ZetBool IceRegisterCategory(void) {
    gZetIceLogCategory = ZetLogRegisterCategory("ZetIce", "Interactive Connectivity Establishment (ICE)");
    return gZetIceLogCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

// The log category has no step to undo it, hence the null in its entry.
constexpr ZetInitTableEntry kIceInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetStunInitialize, ZetStunUninitialize},
    {IceRegisterCategory, nullptr},
};

} // namespace

// Copies both addresses or neither: if the second copy fails the first is destructed, so after
// null the target needs no destruct.
ZetIceStaticMapping *ZetIceStaticMappingConstructCopy(ZetIceStaticMapping *mapping, ZetIceStaticMapping *source) {
    if (ZetTransportAddressConstructCopy(&mapping->local, &source->local) == nullptr)
        return nullptr;
    if (ZetTransportAddressConstructCopy(&mapping->mapped, &source->mapped) == nullptr) {
        ZetTransportAddressDestruct(&mapping->local);
        return nullptr;
    }
    return mapping;
}

// Makes the copy before giving up the old contents, so a failure leaves the target as it was, and
// assigning a mapping to itself works.
ZetIceStaticMapping *ZetIceStaticMappingAssign(ZetIceStaticMapping *mapping, ZetIceStaticMapping *source) {
    ZetIceStaticMapping copy;
    if (ZetIceStaticMappingConstructCopy(&copy, source) == nullptr)
        return nullptr;
    // The plain assignment that follows hands over what the copy owns, so the copy itself must not
    // be destructed.
    ZetIceStaticMappingDestruct(mapping);
    *mapping = copy;
    return mapping;
}

void ZetIceStaticMappingDestruct(ZetIceStaticMapping *mapping) {
    ZetTransportAddressDestruct(&mapping->local);
    ZetTransportAddressDestruct(&mapping->mapped);
}

// Mappings have no equality and no order here. Even a mapping compared with itself gives
// ZET_FALSE, so a search or sort that relies on these two functions tells nothing.
ZetBool ZetIceStaticMappingEqual(ZetIceStaticMapping *, ZetIceStaticMapping *) { return ZET_FALSE; }

ZetBool ZetIceStaticMappingLess(ZetIceStaticMapping *, ZetIceStaticMapping *) { return ZET_FALSE; }

ZetBool ZetIceInitialize(void) {
    return ZetInitTableInitializeCounted(kIceInitTable, ZET_COUNTOF(kIceInitTable), &gIceInitCount);
}

void ZetIceUninitialize(void) {
    ZetInitTableUninitializeCounted(kIceInitTable, ZET_COUNTOF(kIceInitTable), &gIceInitCount);
}

ZetIceMultimediaSession *ZetIceMultimediaSessionConstruct(ZetIceMultimediaSession *session,
                                                          ZetTimerManager *timerManager, ZetAllocator *allocator) {
    // The zero fill leaves the session with no STUN server, no streams, no active work, and an
    // offer/answer state that is not known.
    std::memset(static_cast<void *>(session), 0, sizeof *session);
    ZetMutexConstruct(&session->lock);
    if (ZetCallbackGuardConstruct(&session->guard, allocator) == nullptr) {
        ZetMutexDestruct(&session->lock);
        return nullptr;
    }
    // The timer keeps the session's address, so the session must stay where it was constructed.
    ZetTimerConstruct(&session->pacingTimer, IceSessionTimerExpiry, session, timerManager);
    ZetVector_ZetIceMediaStreamPtrConstructDefault(&session->streams, allocator);
    ZetVector_ZetIceStaticMappingConstructDefault(&session->staticMappings, allocator);
    if (!DrawCredential(&session->usernameFragment, kUsernameFragmentBits, allocator)) {
        ZetTimerDestruct(&session->pacingTimer);
        ZetCallbackGuardDestruct(&session->guard);
        ZetMutexDestruct(&session->lock);
        return nullptr;
    }
    if (!DrawCredential(&session->password, kPasswordBits, allocator) || !DrawTieBreaker(&session->tieBreaker)) {
        ZetStringDestruct(&session->usernameFragment);
        ZetStringDestruct(&session->password);
        ZetTimerDestruct(&session->pacingTimer);
        ZetCallbackGuardDestruct(&session->guard);
        ZetMutexDestruct(&session->lock);
        return nullptr;
    }
    // These are copied into the session as its own values. The pacing interval is read at every
    // start of the pacing timer, and the checking timeout when a stream starts its checks.
    session->pacingInterval = ZET_ICE_PACING_INTERVAL;
    session->keepaliveInterval = ZET_ICE_KEEPALIVE_INTERVAL;
    session->closeDelay = ZET_ICE_CLOSE_DELAY;
    session->checkingTimeout = ZET_ICE_CHECKING_TIMEOUT;
    session->timerManager = timerManager;
    session->allocator = allocator;
    return session;
}

// Streams must be destructed before their session, as their destruction uses the session's lock
// and list. The list here holds plain pointers, so destructing it does not free any stream.
void ZetIceMultimediaSessionDestruct(ZetIceMultimediaSession *session) {
    // Comes first, so that a running tick has finished and a later expiry is turned away before
    // the parts it uses are destructed.
    ZetCallbackGuardDisable(&session->guard);
    if (session->ipv4ServerValid)
        ZetHostDestruct(&session->ipv4Server);
    if (session->ipv6ServerValid)
        ZetHostDestruct(&session->ipv6Server);
    ZetStringDestruct(&session->usernameFragment);
    ZetStringDestruct(&session->password);
    ZetVector_ZetIceStaticMappingDestruct(&session->staticMappings);
    ZetVector_ZetIceMediaStreamPtrDestruct(&session->streams);
    ZetTimerDestruct(&session->pacingTimer);
    ZetCallbackGuardDestruct(&session->guard);
    ZetMutexDestruct(&session->lock);
}

// Draws all three new values before changing any, so a failure leaves the old credentials,
// tie-breaker and role in force together.
ZetBool ZetIceMultimediaSessionResetCredentials(ZetIceMultimediaSession *session) {
    ZetString fragment, password;
    uint64_t tieBreaker = 0;
    if (!DrawCredential(&fragment, kUsernameFragmentBits, session->allocator))
        return ZET_FALSE;
    if (!DrawCredential(&password, kPasswordBits, session->allocator)) {
        ZetStringDestruct(&fragment);
        return ZET_FALSE;
    }
    if (!DrawTieBreaker(&tieBreaker)) {
        ZetStringDestruct(&fragment);
        ZetStringDestruct(&password);
        return ZET_FALSE;
    }
    // After the swap the local strings hold the old credentials, and destructing them frees those.
    // Pointers obtained earlier through ZetIceMediaStreamGetLocalIceState are no longer good from
    // here on.
    ZetStringSwap(&session->usernameFragment, &fragment);
    ZetStringSwap(&session->password, &password);
    ZetStringDestruct(&fragment);
    ZetStringDestruct(&password);
    session->tieBreaker = tieBreaker;
    // New credentials call for a new offer and answer. Until ZetIceMultimediaSessionSetRole is
    // called again, a stream whose remote state is not yet set refuses one.
    session->offerAnswerKnown = ZET_FALSE;
    return ZET_TRUE;
}

// Changes the session alone. A stream picks up the role when it is constructed, when it is reset
// or when its remote ICE state is first set, so set the role before that last step.
void ZetIceMultimediaSessionSetRole(ZetIceMultimediaSession *session, ZetBool controlling, ZetBool offerAnswerKnown) {
    ZetMutexGuard lock(&session->lock);
    session->controlling = controlling ? ZET_TRUE : ZET_FALSE;
    session->offerAnswerKnown = offerAnswerKnown ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetIceMultimediaSessionSetStunServer(ZetIceMultimediaSession *session, const char *hostName, uint16_t port) {
    ZetMutexGuard lock(&session->lock);
    // The server can be set successfully once. After a call in which both lookups failed neither
    // flag is set, so another attempt is allowed.
    if (session->ipv4ServerValid || session->ipv6ServerValid) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Set stun server called when stun server already set");
        return ZET_FALSE;
    }
    if (port == 0)
        port = ZET_ICE_DEFAULT_STUN_PORT;
    // Both families are looked up whatever the first result is, and one of them is enough for
    // success. Each flag also tells the destructor whether its host needs destructing.
    session->ipv4ServerValid = ResolveStunServer(session, &session->ipv4Server, hostName, port, AF_INET);
    session->ipv6ServerValid = ResolveStunServer(session, &session->ipv6Server, hostName, port, AF_INET6);
    return session->ipv4ServerValid || session->ipv6ServerValid ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetIceMultimediaSessionSetStaticMappings(ZetIceMultimediaSession *session,
                                                 ZetIceStaticMappingCallback callback, void *userData,
                                                 const ZetVector_ZetIceStaticMapping *table) {
    ZetMutexGuard lock(&session->lock);
    // The copy is made before anything changes, so a failure keeps the old table together with the
    // old callback. After the swap the same variable holds the old table, which is then
    // destructed.
    ZetVector_ZetIceStaticMapping copy;
    if (ZetVector_ZetIceStaticMappingConstructCopy(&copy, table) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not copy ICE static mapping table");
        return ZET_FALSE;
    }
    ZetVector_ZetIceStaticMappingSwap(&session->staticMappings, &copy);
    ZetVector_ZetIceStaticMappingDestruct(&copy);
    session->staticMappingCallback = callback;
    session->staticMappingUserData = userData;
    return ZET_TRUE;
}

// A new stream goes at the end, and its index is the size before the push: with two slots in use
// it gets 2. If the push fails, streamCount stays as it was.
ZetBool ZetIceMultimediaSessionAddStream(ZetIceMultimediaSession *session, ZetIceMediaStream *stream) {
    ZetMutexGuard lock(&session->lock);
    stream->session = session;
    stream->index = uint32_t(ZetVector_ZetIceMediaStreamPtrSize(&session->streams));
    if (!ZetVector_ZetIceMediaStreamPtrPushBack(&session->streams, &stream))
        return ZET_FALSE;
    ++session->streamCount;
    return ZET_TRUE;
}

// Clears the slot instead of closing the gap, because other streams keep their index. Removing B
// from A, B, C leaves A, null, C, and C still has index 2, while streamCount drops to 2. The test
// against the slot makes a second removal harmless to the count.
void ZetIceMultimediaSessionRemoveStream(ZetIceMultimediaSession *session, ZetIceMediaStream *stream) {
    ZetMutexGuard lock(&session->lock);
    if (stream->index < ZetVector_ZetIceMediaStreamPtrSize(&session->streams) &&
        session->streams.begin[stream->index] == stream) {
        session->streams.begin[stream->index] = nullptr;
        --session->streamCount;
    }
}

// Blocks until each stream has finished gathering or the timeout has cut it short. A single stream
// that fails makes the result ZET_FALSE, and so does a session without streams.
ZetBool ZetIceMultimediaSessionDoAddressGathering(ZetIceMultimediaSession *session, ZetTime timeout) {
    return RunOnAllStreams(session, timeout, kGatheringRun);
}

// Each stream must have started gathering and know its remote ICE state; otherwise its start fails
// and the streams started before it are aborted. The timeout comes on top of the limit that each
// stream using ICE sets with its own checking timer.
ZetBool ZetIceMultimediaSessionDoConnectivityChecking(ZetIceMultimediaSession *session, ZetTime timeout) {
    return RunOnAllStreams(session, timeout, kCheckingRun);
}

void ZetIceMultimediaSessionCompareSelectedFoundations(ZetIceMultimediaSession *session, ZetIceMediaStream *stream) {
    // The comparison serves a log warning alone and changes no state, so it is left out when
    // nobody would see the warning.
    if (!ZetLogIsEnabled(ZET_LOG_LEVEL_WARNING, gZetIceLogCategory))
        return;
    ZetMutexGuard lock(&session->lock);
    // Writes up to 128 bytes into each buffer, so both must be at least that large.
    auto describe = [](ZetIceCandidatePair *pair, char *local, char *remote) {
        ZetTransportAddressGetAddressAsStr(&pair->local->address, local, 128);
        ZetTransportAddressGetAddressAsStr(&pair->remote->address, remote, 128);
    };
    for (uint32_t i = 0; i < stream->componentCount; ++i) {
        ZetIceCandidatePair *mine = stream->components[i].selectedPair;
        if (mine == nullptr)
            continue;
        for (ZetIceMediaStream *other : ZetIceItems(session->streams)) {
            if (other == nullptr)
                continue;
            for (uint32_t j = 0; j < other->componentCount; ++j) {
                ZetIceCandidatePair *theirs = other->components[j].selectedPair;
                // The other components of the same stream are compared as well; just the component
                // itself is left out.
                if (theirs == nullptr || (other == stream && j == i))
                    continue;
                const char *ml = ZetIceFoundation(&mine->local->address);
                const char *mr = ZetIceFoundation(&mine->remote->address);
                const char *tl = ZetIceFoundation(&theirs->local->address);
                const char *tr = ZetIceFoundation(&theirs->remote->address);
                // Two remote foundations that both begin with '*' count as equal whatever follows:
                // "*1" and "*2" do not differ, while "1" and "*2" do. Local foundations have no
                // such exception.
                const bool remoteDiffers = std::strcmp(mr, tr) != 0 && !(mr[0] == '*' && tr[0] == '*');
                if (std::strcmp(ml, tl) == 0 && !remoteDiffers)
                    continue;
                char mineLocal[128], mineRemote[128], theirLocal[128], theirRemote[128];
                describe(mine, mineLocal, mineRemote);
                describe(theirs, theirLocal, theirRemote);
                ZET_LOG_WARNING(gZetIceLogCategory,
                                "ICE multimedia session %p stream %lu (%p) component %lu selected candidate pair "
                                "%s/%s (%s %s -> %s) does not match stream %lu (%p) component %lu selected "
                                "candidate pair %s/%s (%s %s -> %s).",
                                (void *)session, (unsigned long)stream->index, (void *)stream, (unsigned long)(i + 1),
                                ml, mr, ZetIceTypeName(&mine->local->address), mineLocal, mineRemote,
                                (unsigned long)other->index, (void *)other, (unsigned long)(j + 1), tl, tr,
                                ZetIceTypeName(&theirs->local->address), theirLocal, theirRemote);
            }
        }
    }
}

// Goes through ChangeTimer, which starts or stops the pacing timer when the stream's activity
// changes; writing the flag directly would leave activeStreamCount wrong.
void ZetIceMultimediaSessionSetGatheringWork(ZetIceMultimediaSession *session, ZetIceMediaStream *stream,
                                             ZetBool value) {
    ChangeTimer(session, stream, &ZetIceMediaStream::gatheringWork, value);
}

void ZetIceMultimediaSessionSetCheckWork(ZetIceMultimediaSession *session, ZetIceMediaStream *stream, ZetBool value) {
    ChangeTimer(session, stream, &ZetIceMediaStream::checkWork, value);
}

// Does not affect the pacing timer. The mark decides whether other streams take this one into
// account in the foundation rules below.
void ZetIceMultimediaSessionSetInChecks(ZetIceMultimediaSession *session, ZetIceMediaStream *stream, ZetBool value) {
    ZetMutexGuard lock(&session->lock);
    stream->inChecks = value ? ZET_TRUE : ZET_FALSE;
}

// Gives one index per host IP address across the session's streams. An address already in use with
// the same transport type gets its existing index, and a new one gets the highest index plus one:
// with 0 and 1 taken, the answer is 2. Nothing is reserved, so two calls for different new
// addresses return the same number until the first candidate is stored.
uint32_t ZetIceMultimediaSessionGetHostIndex(ZetIceMultimediaSession *session, const ZetTransportAddress *address) {
    ZetMutexGuard lock(&session->lock);
    uint32_t next = 0;
    for (ZetIceMediaStream *stream : ZetIceItems(session->streams)) {
        if (stream == nullptr)
            continue;
        for (uint32_t i = 0; i < stream->componentCount; ++i)
            for (ZetIceLocalCandidate *candidate : ZetIceItems(stream->components[i].localCandidates)) {
                // Only host candidates count here; the hostIndex of other candidates is neither
                // compared nor used for the maximum.
                if (candidate->address.candidateType != ZET_TRANSPORT_ADDRESS_TYPE_HOST)
                    continue;
                if (ZetIceSameTransportType(&candidate->address, address) &&
                    ZetIceSameIpAddress(&candidate->address.socketAddress, &address->socketAddress))
                    return candidate->hostIndex;
                if (candidate->hostIndex + 1 > next)
                    next = candidate->hostIndex + 1;
            }
    }
    return next;
}

ZetBool ZetIceMultimediaSessionIsFirstStream(ZetIceMultimediaSession *session, ZetIceMediaStream *stream,
                                             const char *localFoundation, const char *remoteFoundation) {
    // Decides between streams that hold pairs with the same foundations. If streams 0 and 1 both
    // have such a pair and stream 0 is running its checks, the answer is ZET_TRUE for stream 0 and
    // ZET_FALSE for stream 1.
    ZetMutexGuard lock(&session->lock);
    for (ZetIceMediaStream *other : ZetIceItems(session->streams)) {
        // Stops at the stream itself, so just the streams in earlier slots can take the first
        // place from it.
        if (other == stream)
            return ZET_TRUE;
        // Streams that are not running checks do not hold others back. A remote foundation
        // beginning with '!' is not matched across streams, so the answer for it is ZET_TRUE.
        if (other == nullptr || !other->inChecks || other->checkingState != ZET_ICE_STATE_RUNNING ||
            remoteFoundation[0] == '!')
            continue;
        if (HasPairWithFoundations(other, localFoundation, remoteFoundation))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetIceMultimediaSessionUnfreezeOthers(ZetIceMultimediaSession *session, ZetIceMediaStream *stream,
                                           const char *localFoundation, const char *remoteFoundation) {
    // Follows the ICE rule that a result for one foundation pair lets frozen pairs with the same
    // foundations in other check lists proceed. Foundations beginning with '!' are kept out, as in
    // ZetIceMultimediaSessionIsFirstStream.
    ZetMutexGuard lock(&session->lock);
    if (remoteFoundation[0] == '!')
        return;
    for (ZetIceMediaStream *other : ZetIceItems(session->streams)) {
        if (other == nullptr || other == stream || !other->inChecks || other->checkingState != ZET_ICE_STATE_RUNNING)
            continue;
        bool work = false;
        for (uint32_t i = 0; i < other->componentCount; ++i) {
            // Only frozen pairs move to waiting; pairs in other states keep theirs, so a check
            // that is under way or finished is not repeated.
            for (ZetIceCandidatePair *pair : ZetIceItems(other->components[i].checks))
                if (pair->state == ZET_ICE_PAIR_FROZEN &&
                    std::strcmp(ZetIceFoundation(&pair->local->address), localFoundation) == 0 &&
                    std::strcmp(ZetIceFoundation(&pair->remote->address), remoteFoundation) == 0)
                    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_WAITING);
            // Looks at the counts after the changes, so a component with any frozen or waiting
            // pair counts as work even if none of its pairs matched.
            work = work || other->components[i].frozenCount != 0 || other->components[i].waitingCount != 0;
        }
        // Wakes a stream whose checks had gone idle. Under the lock this is fine, because turning
        // a flag on leaves at least one active stream and so does not reach the branch that stops
        // the timer and waits.
        if (work)
            ChangeTimer(session, other, &ZetIceMediaStream::checkWork, ZET_TRUE);
    }
}
