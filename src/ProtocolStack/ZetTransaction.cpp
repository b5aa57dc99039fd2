// The transaction state machine. Each event decides under the lock what follows
// (an `After` record); the callbacks, the timer cancellation and, last, removal
// from the manager run once the lock is released.
#include "ProtocolStack/ZetTransaction.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "Os/ZetRandom.h"
#include "Os/ZetMutex.h"
#include "ProtocolStack/ZetProtocolStackLog.h"
#include "ProtocolStack/ZetTransactionManager.h"

namespace {

// Times are divided by this to get milliseconds, so ZetTime counts nanoseconds here.
constexpr ZetTime kTransactionMs = 1000000;
// Ceiling of 60 seconds for the round-trip estimate when resends keep doubling it.
constexpr ZetTime kMaxEstimate = 60000 * kTransactionMs;

// What happens to the transaction in its manager after the event: Keep leaves it there, Remove
// takes it out, and Clear passes it to ZetTransactionManagerClearResponse with the end of its keep
// time.
enum class Finish { Keep, Remove, Clear };

// Filled under the transaction lock and carried out by Run without it. There is one slot for a
// detached timer, so an event may detach at most one: cancelling again after arming would
// overwrite the slot and lose the first timer.
struct After {
    ZetTimer *cancel = nullptr;
    bool ready = false;
    bool respond = false;
    const ZetResponse *response = nullptr;
    ZetTransactionResponseCallback callback = nullptr;
    void *userData = nullptr;
    Finish finish = Finish::Keep;
};

int32_t Ms(ZetTime t) {
    return static_cast<int32_t>(t / kTransactionMs);
}

ZetTime Now(const ZetTransaction *t) {
    return ZetTimerManagerGetTime(t->manager->timerManager);
}

// The statistics belong to the manager and are shared by its transactions, hence their own lock.
// Events call this with the transaction lock held, so the order is transaction first, statistics
// second; `change` must not take a transaction lock.
template <class F> void Count(ZetTransaction *t, F change) {
    ZetMutexGuard hold(&t->manager->statisticsLock);
    change(&t->manager->statistics);
}

void Unexpected(const ZetTransaction *t, const char *event) {
    ZET_LOG_WARNING(ZetProtocolStackLogCategory(), "Unexpected state %d in %s. ID=%u. Mgr=%p", static_cast<int>(t->state),
                    event, t->id, static_cast<void *>(t->manager));
}

void TransactionFreeTimer(ZetTransactionManager *m, ZetTimer *timer) {
    ZetTimerDestruct(timer);
    ZetAllocatorDeallocate(m->timerAllocator, timer, sizeof(ZetTimer));
}

// Detaches the current timer; it is stopped and freed after the lock is released.
void Cancel(ZetTransaction *t, After *after) {
    if (t->timer != nullptr) {
        after->cancel = t->timer;
        t->timer = nullptr;
    }
}

// Replaces the current timer by one at an absolute time (relative when `relative`).
void Arm(ZetTransaction *t, After *after, ZetTime when, bool relative) {
    // If no new timer can be made or started below, the old one is still gone and the transaction
    // is left without a timer. The state change goes ahead regardless.
    Cancel(t, after);
    ZetTransactionManager *m = t->manager;
    auto *timer = static_cast<ZetTimer *>(ZetAllocatorAllocate(m->timerAllocator, sizeof(ZetTimer)));
    if (timer == nullptr) {
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "No timer for transaction %u", t->id);
        return;
    }
    // The timer gets a bare pointer and adds no reference, so it must be detached before the
    // transaction is freed.
    ZetTimerConstruct(timer, ZetTransactionProcessTimer, t, m->timerManager);
    if (!(relative ? ZetTimerStart(timer, when) : ZetTimerStartAbsolute(timer, when))) {
        TransactionFreeTimer(m, timer);
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not start the timer of transaction %u", t->id);
        return;
    }
    // The timer may fire before this assignment, but its callback first waits for the transaction
    // lock held here, so it finds the pointer already set.
    t->timer = timer;
}

// The state becomes finished; a pending timer always goes with it.
void Finished(ZetTransaction *t, After *after, Finish finish) {
    t->state = ZET_TRANSACTION_FINISHED;
    Cancel(t, after);
    after->finish = finish;
}

// Only records the call; Run makes it after the lock is released, so the callback may use the
// transaction's own functions. A null response tells the callback that the request failed. The
// response is not copied and has to stay valid until the event returns.
void Respond(ZetTransaction *t, After *after, const ZetResponse *response) {
    after->respond = true;
    after->response = response;
    after->callback = t->responseCallback;
    after->userData = t->responseUserData;
    t->responseCallback = nullptr; // exactly one call
}

// The ready call comes last: the resend it starts may end the last transaction
// of the manager's owner, after which nothing here may read the manager.
void Run(ZetTransaction *t, const After &after) {
    // The manager is read before the callback and the removal, since the transaction may be gone
    // after either of them.
    ZetTransactionManager *m = t->manager;
    if (after.respond && after.callback != nullptr)
        after.callback(t, after.response, after.userData);
    if (after.cancel != nullptr) {
        // The timer callback takes the transaction lock, so the timer is stopped only now that
        // this thread no longer holds it.
        ZetTimerStop(after.cancel);
        TransactionFreeTimer(m, after.cancel);
    }
    if (after.finish == Finish::Remove)
        ZetTransactionManagerRemoveTransaction(m, t);
    else if (after.finish == Finish::Clear)
        ZetTransactionManagerClearResponse(m, t, t->creation + m->config.responseKeepTime);
    // No event sets both `ready` and a finish other than Keep, so the transaction has not been
    // removed when it is handed over for resending.
    if (after.ready && m->ready != nullptr)
        m->ready(t, m->userData);
}

// Notes one transmission of a request and picks the next wake-up: a resend time while resends
// remain, otherwise the deadline. The deadline counts from creation, so resending never extends
// it. ZetTransactionProcessTimer later tells the two cases apart by comparing the clock with the
// same deadline.
void ClientSent(ZetTransaction *t, After *after) {
    const ZetProtocolStackTransportConfig &c = t->manager->config;
    const ZetTime now = Now(t);
    const ZetTime deadline = t->creation + c.requestDeadline;
    const uint32_t count = ++t->sendCount;
    if (count == 1)
        t->firstSend = now;
    ZetTime next = deadline;
    Count(t, [&](ZetTransactionStatistics *s) {
        if (count == 1) {
            ++s->requestsSent;
        } else {
            ++s->totalRequestResends;
            if (count == 2)
                ++s->requestsResent;
        }
        // With `retransmissions` 2, sends 1 and 2 are followed by a retransmission timeout and
        // send 3 waits for the deadline.
        if (count <= c.retransmissions) {
            next = now + ZetTransactionStatisticsGetRetransTimeout(s, &c, count == 1 ? ZET_TRUE : ZET_FALSE);
            // A resend that would fall outside the window is given up. With a first send at 0 ms,
            // a window of 4000 ms and a timeout of 2000 ms, a send at 3000 ms would lead to 5000
            // ms, so the timer goes to the deadline instead.
            if (next > t->firstSend + c.retransmissionWindow || next > deadline)
                next = deadline;
        }
    });
    ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Send %u of request %u. Next timeout at %d ms", count, t->id,
                  Ms(next - t->creation));
    Arm(t, after, next, false);
    t->state = ZET_TRANSACTION_REQUEST_SENT;
}

void ServerSent(ZetTransaction *t, After *after) {
    const ZetTime keep = t->manager->config.responseKeepTime;
    const uint32_t count = ++t->sendCount;
    Count(t, [&](ZetTransactionStatistics *s) {
        if (count == 1) {
            ++s->responsesSent;
        } else {
            ++s->totalResponseResends;
            if (count == 2)
                ++s->responsesResent;
        }
    });
    // A sent response is kept so that a repeated request can be answered from it. For a request
    // created at 10 s with a keep time of 240 s, a response sent at 30 s is retained until 250 s,
    // while one sent at 251 s ends the transaction at once.
    if (keep > 0 && t->creation + keep > Now(t)) {
        // Only a response coming straight from the application still has the application timer
        // running. In the queued and resend states ResponseLeavesApplication has already armed the
        // keep timer for the same instant.
        if (t->state == ZET_TRANSACTION_WITH_APPLICATION)
            Arm(t, after, t->creation + keep, false);
        t->state = ZET_TRANSACTION_RESPONSE_RETAINED;
    } else {
        Finished(t, after, Finish::Remove);
    }
}

// Queued or waiting for the connection with the application's response in hand.
void ResponseLeavesApplication(ZetTransaction *t, After *after, ZetTransactionState next) {
    // The application has answered, so its timeout must go even when the keep time is 0 and no
    // timer takes its place. When Arm follows, its own cancel finds nothing and the slot in
    // `after` is preserved.
    Cancel(t, after);
    const ZetTime keep = t->manager->config.responseKeepTime;
    if (keep > 0)
        Arm(t, after, t->creation + keep, false);
    t->state = next;
}

// The peer has the response, so no resend is needed. The state is not finished: the manager is
// given the remaining keep time, and a repeated request arriving in this state is turned away as
// unexpected, not run again.
void Acked(ZetTransaction *t, After *after) {
    Count(t, [](ZetTransactionStatistics *s) { ++s->responsesAcked; });
    t->state = ZET_TRANSACTION_RESPONSE_ACKED;
    Cancel(t, after);
    after->finish = Finish::Clear;
}

// Runs one event: `decide` changes the state under the lock and fills `after`.
template <class F> auto Event(ZetTransaction *t, F decide) {
    After after;
    decltype(decide(&after)) result;
    {
        ZetMutexGuard hold(&t->lock);
        result = decide(&after);
    }
    Run(t, after);
    return result;
}

} // namespace

ZetTransaction *ZetTransactionConstruct(ZetTransaction *t, ZetTransactionId id, ZetBool isRequest,
                                        ZetTransactionManager *manager) {
    ZetStringConstructDefault(&t->text, manager->tableAllocator);
    // Reserving comes before the mutex is built, so a failure has only the string to undo. The
    // caller keeps the transaction's memory when null is returned.
    if (!ZetStringReserve(&t->text, 255)) {
        ZetStringDestruct(&t->text);
        return nullptr;
    }
    ZetMutexConstruct(&t->lock);
    t->id = id;
    t->isRequest = isRequest;
    t->state = isRequest ? ZET_TRANSACTION_NEW_REQUEST : ZET_TRANSACTION_NEW_PEER_REQUEST;
    // The creator holds this first reference, and ZetTransactionRemoveReference frees the
    // transaction when the last one goes.
    t->references = 1;
    t->timer = nullptr;
    t->manager = manager;
    // Request deadlines and response keep times are counted from this instant, not from the moment
    // of sending.
    t->creation = ZetTimerManagerGetTime(manager->timerManager);
    t->sendCount = 0;
    t->responseCallback = nullptr;
    t->responseUserData = nullptr;
    t->firstSend = 0;
    t->allocator = manager->transactionAllocator;
    return t;
}

void ZetTransactionDestruct(ZetTransaction *t) {
    ZetStringDestruct(&t->text);
    ZetMutexDestruct(&t->lock);
}

void ZetTransactionAddReference(ZetTransaction *t) {
    ZetMutexGuard hold(&t->lock);
    ++t->references;
    ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Transaction %u: refs = %d", t->id, t->references);
}

void ZetTransactionRemoveReference(ZetTransaction *t) {
    int32_t left;
    {
        // The guard must end before the transaction is destructed, because the mutex it unlocks
        // lies inside it.
        ZetMutexGuard hold(&t->lock);
        left = --t->references;
        ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Transaction %u: refs = %d", t->id, left);
    }
    if (left == 0) {
        // Read out first, since the transaction's fields are gone by the time its memory is
        // returned.
        ZetAllocator *allocator = t->allocator;
        ZetTransactionDestruct(t);
        ZetAllocatorDeallocate(allocator, t, sizeof(ZetTransaction));
    }
}

void ZetTransactionSetResponseCallback(ZetTransaction *t, ZetTransactionResponseCallback callback, void *userData) {
    ZetMutexGuard hold(&t->lock);
    t->responseCallback = callback;
    t->responseUserData = userData;
}

// ZET_TRUE means a new request that the application should handle. A repeat returns ZET_FALSE: if
// the response is retained it is sent again through the ready call, and in other states, such as
// while the application is still working, the repeat is only logged.
ZetBool ZetTransactionOnRcvdRequest(ZetTransaction *t) {
    return Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_NEW_PEER_REQUEST:
            t->state = ZET_TRANSACTION_WITH_APPLICATION;
            // Relative, unlike the other timers: the application gets its full time from now,
            // however long ago the transaction was created.
            Arm(t, after, t->manager->config.applicationTimeout, true);
            Count(t, [](ZetTransactionStatistics *s) { ++s->requestsReceived; });
            return ZET_TRUE;
        case ZET_TRANSACTION_RESPONSE_RETAINED:
            t->state = ZET_TRANSACTION_RESPONSE_TO_RESEND;
            after->ready = true;
            return ZET_FALSE;
        default:
            Unexpected(t, __func__);
            return ZET_FALSE;
        }
    });
}

void ZetTransactionQueued(ZetTransaction *t) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_NEW_REQUEST:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            // No timer runs for a queued request: a new one has none, and the one before a resend
            // has fired or been cancelled. ClientSent arms the next, so the sender must report the
            // outcome with ZetTransactionSent or ZetTransactionSendFailed.
            t->state = ZET_TRANSACTION_REQUEST_QUEUED;
            break;
        case ZET_TRANSACTION_WITH_APPLICATION:
            ResponseLeavesApplication(t, after, ZET_TRANSACTION_RESPONSE_QUEUED);
            break;
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            // The keep timer armed when the response first left the application is still running
            // and is left alone.
            t->state = ZET_TRANSACTION_RESPONSE_QUEUED;
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

void ZetTransactionWaitConnected(ZetTransaction *t) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_NEW_REQUEST:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            t->state = ZET_TRANSACTION_REQUEST_WAITING_CONNECTION;
            // Waiting for a connection uses up the same deadline as waiting for a response; when
            // it expires here, the callback gets a null response.
            Arm(t, after, t->creation + t->manager->config.requestDeadline, false);
            break;
        case ZET_TRANSACTION_WITH_APPLICATION:
            ResponseLeavesApplication(t, after, ZET_TRANSACTION_RESPONSE_WAITING_CONNECTION);
            break;
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            t->state = ZET_TRANSACTION_RESPONSE_WAITING_CONNECTION;
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

// Called by the sender after each transmission, first or repeated. The state alone tells requests
// from responses. If the response overtook this call, the transaction is already finished and the
// call is only logged.
void ZetTransactionSent(ZetTransaction *t) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_NEW_REQUEST:
        case ZET_TRANSACTION_REQUEST_QUEUED:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            ClientSent(t, after);
            break;
        case ZET_TRANSACTION_WITH_APPLICATION:
        case ZET_TRANSACTION_RESPONSE_QUEUED:
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            ServerSent(t, after);
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

void ZetTransactionSendFailed(ZetTransaction *t) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_NEW_REQUEST: // the sender reports this one to its caller
            Count(t, [](ZetTransactionStatistics *s) { ++s->requestSendFailures; });
            Finished(t, after, Finish::Remove);
            break;
        case ZET_TRANSACTION_REQUEST_QUEUED:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            Count(t, [](ZetTransactionStatistics *s) { ++s->requestSendFailures; });
            // Queued and repeated requests fail after the original send call has returned, so the
            // callback is the only way left to tell the requester.
            Respond(t, after, nullptr);
            Finished(t, after, Finish::Remove);
            break;
        case ZET_TRANSACTION_WITH_APPLICATION:
        case ZET_TRANSACTION_RESPONSE_QUEUED:
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            Count(t, [](ZetTransactionStatistics *s) { ++s->responseSendFailures; });
            Finished(t, after, Finish::Remove);
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

void ZetTransactionSendAcked(ZetTransaction *t, ZetBool success) {
    Event(t, [&](After *after) {
        switch (t->state) {
        // The response may arrive before the transport's acknowledgement, so finding the
        // transaction finished is normal and not logged.
        case ZET_TRANSACTION_FINISHED:
            break;
        case ZET_TRANSACTION_REQUEST_QUEUED:
        case ZET_TRANSACTION_REQUEST_SENT:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            // A successful acknowledgement changes nothing for a request: it was delivered, but
            // its response is still awaited under the running timer.
            if (!success) {
                Count(t, [](ZetTransactionStatistics *s) { ++s->requestSendFailures; });
                Respond(t, after, nullptr);
                Finished(t, after, Finish::Remove);
            }
            break;
        case ZET_TRANSACTION_RESPONSE_QUEUED:
        case ZET_TRANSACTION_RESPONSE_RETAINED:
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            Acked(t, after);
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

void ZetTransactionOnConnectComplete(ZetTransaction *t, ZetBool success) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_NEW_REQUEST:
        case ZET_TRANSACTION_REQUEST_WAITING_CONNECTION:
            if (success) {
                t->state = ZET_TRANSACTION_REQUEST_TO_RESEND;
                // The deadline timer set while waiting must not fire during the resend; ClientSent
                // arms a new one once the request has gone out.
                Cancel(t, after);
                after->ready = true;
            } else {
                Respond(t, after, nullptr);
                Finished(t, after, Finish::Remove);
            }
            break;
        case ZET_TRANSACTION_RESPONSE_WAITING_CONNECTION:
            if (success) {
                t->state = ZET_TRANSACTION_RESPONSE_TO_RESEND;
                after->ready = true;
            } else if (t->manager->config.responseKeepTime == 0) {
                Finished(t, after, Finish::Remove);
            }
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

// Ends the request and delivers the response to its callback. ZET_TRUE says that retransmissions
// are configured; ZET_FALSE says that they are not, or that the response came in an unexpected
// state and was dropped.
ZetBool ZetTransactionOnRcvdResponse(ZetTransaction *t, const ZetResponse *response) {
    return Event(t, [&](After *after) {
        bool valid = false;
        ZetTime sample = 0;
        switch (t->state) {
        case ZET_TRANSACTION_NEW_REQUEST:
            // The response came before the sender reported the send. ZetTransactionSent will find
            // the transaction finished and count nothing, so the send is counted here.
            Count(t, [](ZetTransactionStatistics *s) { ++s->requestsSent; });
            valid = true;
            break;
        case ZET_TRANSACTION_REQUEST_WAITING_CONNECTION:
        case ZET_TRANSACTION_REQUEST_QUEUED:
        case ZET_TRANSACTION_REQUEST_SENT:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            sample = Now(t) - t->firstSend;
            // A count of 0 fails as well, which keeps a first send time still at zero from turning
            // the whole clock reading into a sample.
            valid = t->sendCount == 1; // an earlier copy could have drawn it otherwise
            break;
        default:
            Unexpected(t, __func__);
            return ZET_FALSE;
        }
        Count(t, [&](ZetTransactionStatistics *s) {
            ZetTransactionStatisticsResponseReceived(s, valid ? ZET_TRUE : ZET_FALSE, sample);
        });
        Respond(t, after, response);
        Finished(t, after, Finish::Remove);
        return t->manager->config.retransmissions != 0 ? ZET_TRUE : ZET_FALSE;
    });
}

void ZetTransactionOnRcvdResponseAck(ZetTransaction *t) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_RESPONSE_WAITING_CONNECTION:
        case ZET_TRANSACTION_RESPONSE_QUEUED:
        case ZET_TRANSACTION_RESPONSE_RETAINED:
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            Acked(t, after);
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

// The application will not answer. If it already has, or its timeout came first, the state is
// different and the call does nothing, without a warning.
void ZetTransactionNoResponse(ZetTransaction *t) {
    Event(t, [&](After *after) {
        if (t->state == ZET_TRANSACTION_WITH_APPLICATION) {
            Count(t, [](ZetTransactionStatistics *s) { ++s->requestsIgnored; });
            Finished(t, after, Finish::Remove);
        }
        return 0;
    });
}

void ZetTransactionOnManagerShutdown(ZetTransaction *t) {
    Event(t, [&](After *after) {
        switch (t->state) {
        case ZET_TRANSACTION_REQUEST_WAITING_CONNECTION:
        case ZET_TRANSACTION_REQUEST_QUEUED:
        case ZET_TRANSACTION_REQUEST_SENT:
        case ZET_TRANSACTION_REQUEST_TO_RESEND:
            Respond(t, after, nullptr);
            Finished(t, after, Finish::Remove);
            break;
        // Already finished, so its removal was decided by an earlier event and must not be
        // requested twice.
        case ZET_TRANSACTION_FINISHED:
            Unexpected(t, __func__);
            break;
        default:
            Unexpected(t, __func__);
            // Other states are logged but still ended, so shutdown leaves no timer pointing at
            // them. The response callback is not called for these.
            Finished(t, after, Finish::Remove);
        }
        return 0;
    });
}

// Since this takes the lock, a timer may already have been detached by another event by the time
// it gets in. Comparing the pointers catches that, and Run of the other event frees the timer.
void ZetTransactionProcessTimer(ZetTimer *timer, void *transaction) {
    auto *t = static_cast<ZetTransaction *>(transaction);
    Event(t, [&](After *after) {
        if (t->timer != timer)
            return 0; // replaced or cancelled: whoever detached it frees it
        // Cleared before the timer is freed, so that Finished finds nothing to cancel and Run does
        // not free it again.
        t->timer = nullptr;
        TransactionFreeTimer(t->manager, timer);
        switch (t->state) {
        case ZET_TRANSACTION_REQUEST_WAITING_CONNECTION:
            ZET_LOG_INFO(ZetProtocolStackLogCategory(), "Connect failed for request %u", t->id);
            Respond(t, after, nullptr);
            Finished(t, after, Finish::Remove);
            break;
        case ZET_TRANSACTION_REQUEST_SENT:
            // ClientSent uses one timer for both purposes: before the deadline it means resend,
            // from the deadline on it means give up.
            if (Now(t) >= t->creation + t->manager->config.requestDeadline) {
                ZET_LOG_INFO(ZetProtocolStackLogCategory(), "No response received for request %u", t->id);
                Count(t, [](ZetTransactionStatistics *s) { ++s->requestsTimedOut; });
                Respond(t, after, nullptr);
                Finished(t, after, Finish::Remove);
            } else {
                t->state = ZET_TRANSACTION_REQUEST_TO_RESEND;
                after->ready = true;
            }
            break;
        case ZET_TRANSACTION_WITH_APPLICATION:
            Count(t, [](ZetTransactionStatistics *s) { ++s->noApplicationResponse; });
            ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Application did not respond to request %u", t->id);
            Finished(t, after, Finish::Remove);
            break;
        case ZET_TRANSACTION_RESPONSE_WAITING_CONNECTION:
        case ZET_TRANSACTION_RESPONSE_QUEUED:
        case ZET_TRANSACTION_RESPONSE_RETAINED:
        case ZET_TRANSACTION_RESPONSE_TO_RESEND:
            // A response that was never sent, because it was still queued or waiting for a
            // connection, is not counted as timed out.
            if (t->sendCount != 0)
                Count(t, [](ZetTransactionStatistics *s) { ++s->responsesTimedOut; });
            Finished(t, after, Finish::Remove);
            break;
        default:
            Unexpected(t, __func__);
        }
        return 0;
    });
}

ZetTransactionStatistics *ZetTransactionStatisticsConstruct(ZetTransactionStatistics *s) {
    *s = ZetTransactionStatistics{};
    return s;
}

void ZetTransactionStatisticsResponseReceived(ZetTransactionStatistics *s, ZetBool validSample, ZetTime roundTrip) {
    ++s->responsesReceived;
    // The response is counted either way, but an ambiguous round trip must not move the estimate.
    if (!validSample)
        return;
    if (!s->estimateInitialised) {
        // The first real sample replaces the configured starting value and any doubling since. A
        // sample of 80 ms gives an average of 80 and a deviation of 40.
        s->averageRoundTrip = roundTrip;
        s->roundTripDeviation = roundTrip / 2;
        s->estimateInitialised = ZET_TRUE;
    } else {
        s->averageRoundTrip = (7 * s->averageRoundTrip + roundTrip) / 8;
        // The deviation is measured from the average just updated. After 80 and 40, a sample of
        // 160 ms gives (7 * 80 + 160) / 8 = 90, then (7 * 40 + 70) / 8 = 43.75 ms.
        s->roundTripDeviation = (7 * s->roundTripDeviation + std::llabs(s->averageRoundTrip - roundTrip)) / 8;
    }
    ZET_LOG_INFO(ZetProtocolStackRttLogCategory(), "Round-trip time %d ms. avg=%d, dev=%d", Ms(roundTrip),
                 Ms(s->averageRoundTrip), Ms(s->roundTripDeviation));
}

// Not a plain getter: it may set the starting estimate, and each call for a resend doubles the
// estimate shared by the manager's requests. The caller must hold the statistics lock, as
// ClientSent does through Count.
ZetTime ZetTransactionStatisticsGetRetransTimeout(ZetTransactionStatistics *s,
                                                  const ZetProtocolStackTransportConfig *config, ZetBool firstSend) {
    if (s->averageRoundTrip == 0) {
        s->averageRoundTrip = config->initialRoundTrip;
        ZET_LOG_INFO(ZetProtocolStackRttLogCategory(), "RTT estimate initialized to %d ms", Ms(s->averageRoundTrip));
    }
    ZetTime base = s->averageRoundTrip;
    if (!firstSend) {
        const ZetTime old = s->averageRoundTrip;
        s->averageRoundTrip = std::min<ZetTime>(2 * old, kMaxEstimate);
        ZET_LOG_INFO(ZetProtocolStackRttLogCategory(), "Retrans timeout expired. Bumping RTT estimate to %d ms",
                     Ms(s->averageRoundTrip));
        uint8_t r = 0;
        ZetRandomGetBytes(&r, 1);
        // The random byte spreads resends between the old and the doubled estimate, so they do not
        // all fall together. With an old value of 100 ms and a byte of 51, the base is 100 + 100 *
        // 51 / 255 = 120 ms.
        base = old + ((s->averageRoundTrip - old) * r) / 255;
    }
    // Four deviations of margin allow for varying round trips: a base of 120 ms and a deviation of
    // 10 ms give 160 ms, which is then held between the configured limits.
    ZetTime timeout = base + 4 * s->roundTripDeviation;
    if (timeout > config->maxRetransTimeout)
        timeout = config->maxRetransTimeout;
    else if (timeout < config->minRetransTimeout)
        timeout = config->minRetransTimeout;
    ZET_LOG_INFO(ZetProtocolStackRttLogCategory(), "Retrans timeout = %d ms", Ms(timeout));
    return timeout;
}
