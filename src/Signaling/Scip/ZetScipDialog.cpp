// SCIP dialogs: one command per request, each answer handed back to the owner,
// and the refresher/watchdog pair that keeps a call alive. The refresher lock
// covers only the interval and flags: never held while sending, stopping a
// timer or calling the failure callback.
#include <cstring>

#include "Os/ZetAssert.h"

#include "Signaling/Scip/ZetScipSignalingInternal.h"

namespace {

// ZetTime counts nanoseconds here: kSecond is 1000000000, so this period is 30 seconds.
constexpr ZetTime kWatchdogPeriod = 30000000000LL;
constexpr ZetTime kSecond = 1000000000LL;
constexpr int32_t kScipDialogResultOk = 200;

// Per command in flight; holds one owner reference.
struct ResponseContext {
    // Only the owner reference is counted. The dialog pointer itself is plain, so that reference
    // must stay held until the response has been handled.
    ZetScipDialog *dialog;
    // Copied from the body because the body is not kept; the logging of the answer needs it.
    uint32_t kind;
    ZetScipDialogResponseCallback callback;
    void *userData;
};

// The kinds that may go out while the remote dialog ID is still 0. ZetScipDialogSendCommand
// refuses the others until that ID is known.
bool Opens(uint32_t kind) {
    return kind == ZETSCIPCOMMANDBODY_sessionInitiate || kind == ZETSCIPCOMMANDBODY_subscribe ||
           kind == ZETSCIPCOMMANDBODY_publish;
}

// Stops both timers before telling the owner, so the callback finds the refresher already stopped.
// Call it without the refresher lock, because ZetScipDialogStopRefresher takes that lock.
void Fail(ZetScipDialogRefresher *refresher) {
    ZetScipDialog *dialog = refresher->dialog;
    ZetScipDialogStopRefresher(dialog);
    if (refresher->failure != nullptr)
        refresher->failure(dialog, dialog->remote);
}

void RefresherProcessResponse(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool, void *) {
    if (reply == nullptr)
        return; // the watchdog decides
    // An answer other than 200 ends the session at once, without waiting for the watchdog.
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    if (reply->result == kScipDialogResultOk) {
        ZetMutexGuard hold(&refresher->lock);
        refresher->alive = ZET_TRUE;
        return;
    }
    ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Terminating session on Refresh NACK (%s)",
                  ZetScipResultGetText(static_cast<uint32_t>(reply->result)));
    Fail(refresher);
}

void RefreshTick(ZetTimer *, void *data) {
    auto *refresher = static_cast<ZetScipDialogRefresher *>(data);
    ZetBool send;
    {
        ZetMutexGuard hold(&refresher->lock);
        // A tick can arrive while the refresher is being stopped; the flag, read under the lock,
        // turns such a late tick into a no-op.
        if (!refresher->running)
            return;
        send = refresher->skipNextRefresh ? ZET_FALSE : ZET_TRUE;
    }
    // Called even when nothing is to be sent, since this call also rearms the timer. The guard's
    // scope has ended by now because the callee takes the same lock.
    ZetScipDialogRefresherRefresh_(refresher, send);
}

// Each expiry uses up the alive flag, so the session ends only after a whole period without a sign
// of life. With an answer at second 10, the expiry at 30 clears the flag and restarts the timer;
// if nothing more arrives, the expiry at 60 fails the session.
void SessionWatchDogTimerExpiryCallback(ZetTimer *timer, void *data) {
    auto *refresher = static_cast<ZetScipDialogRefresher *>(data);
    {
        ZetMutexGuard hold(&refresher->lock);
        if (!refresher->running)
            return;
        if (refresher->alive) {
            refresher->alive = ZET_FALSE;
            refresher->skipNextRefresh = ZET_FALSE;
            // Started under the lock so that a stop cannot slip in between the running check and
            // the restart. A stop that comes later clears the flag and then stops this timer.
            ZetTimerStart(timer, kWatchdogPeriod);
            return;
        }
    }
    ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Terminating session on watchdog expiry");
    Fail(refresher);
}

} // namespace

ZetScipDialog *ZetScipDialogConstruct(ZetScipDialog *dialog, uint32_t localId, ZetProtocolRef *ownerRef,
                                      ZetRemoteEntity *remote, ZetScipSignalingStack *stack,
                                      const ZetScipDialogOperations *operations) {
    dialog->localId = localId;
    // Zero stands for a remote ID not yet known.
    dialog->remoteId = 0;
    // Stored without taking a reference; ZetScipDialogSendCommand adds one for each command it
    // sends.
    dialog->ownerRef = ownerRef;
    dialog->remote = remote;
    dialog->stack = stack;
    dialog->operations = operations;
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    refresher->interval = 0;
    refresher->running = ZET_FALSE;
    refresher->alive = ZET_FALSE;
    refresher->skipNextRefresh = ZET_FALSE;
    refresher->dialog = dialog;
    refresher->failure = nullptr;
    refresher->refreshCommand = nullptr;
    refresher->allocator = stack->allocator;
    // Both timers get the refresher as their data, and the callbacks reach the dialog through its
    // back pointer.
    ZetTimerConstruct(&refresher->refreshTimer, RefreshTick, refresher, stack->timerManager);
    ZetTimerConstruct(&refresher->watchdogTimer, SessionWatchDogTimerExpiryCallback, refresher, stack->timerManager);
    ZetMutexConstruct(&refresher->lock);
    ZetStringConstructDefault(&dialog->localUri, stack->allocator);
    // Given back as the last step of ZetScipDialogDestruct.
    ZetRemoteEntityAddReference(remote);
    return dialog;
}

void ZetScipDialogDestruct(ZetScipDialog *dialog) {
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    ZetStringDestruct(&dialog->localUri);
    // The timers go before the lock because their callbacks take it.
    ZetTimerStop(&refresher->watchdogTimer);
    ZetTimerStop(&refresher->refreshTimer);
    ZetTimerDestruct(&refresher->watchdogTimer);
    ZetTimerDestruct(&refresher->refreshTimer);
    ZetMutexDestruct(&refresher->lock);
    // Allocated only by ZetScipDialogSetRefreshCommand, so it is null for a dialog that never had
    // a refresh command.
    if (refresher->refreshCommand != nullptr) {
        ZetScipCommandBodyDestruct(refresher->refreshCommand);
        ZetAllocatorDeallocate(refresher->allocator, refresher->refreshCommand, sizeof(ZetScipCommandBody));
    }
    ZetRemoteEntityRemoveReference(dialog->remote);
}

// Clears first because the URI is appended; after a failure the former text is gone. While the
// string is empty, commands go out under the remote entity's local URI.
ZetBool ZetScipDialogSetLocalUri(ZetScipDialog *dialog, const ZetUri *uri) {
    ZetStringClear(&dialog->localUri);
    return ZetUriAppendToString(uri, &dialog->localUri);
}

// Null means that no transaction was started. Otherwise the context belongs to
// ZetScipDialogProcessResponse, which frees it and drops the owner reference.
ZetTransaction *ZetScipDialogSendCommand(ZetScipDialog *dialog, const ZetScipCommandBody *body,
                                         ZetScipDialogResponseCallback callback, void *userData) {
    ZetScipSignalingStack *stack = dialog->stack;
    ZetString from;
    if (ZetStringLength(&dialog->localUri) != 0) {
        if (ZetStringConstructCopy(&from, &dialog->localUri) == nullptr)
            return nullptr;
    } else {
        // The remote entity's URI is guarded by its own lock, so it is copied here and the send
        // below works on the copy.
        ZetMutexGuard hold(&dialog->remote->lock);
        if (ZetStringConstructCopy(&from, &dialog->remote->localUri) == nullptr)
            return nullptr;
    }
    const uint32_t remoteId = dialog->remoteId;
    ZetTransaction *t = nullptr;
    if (remoteId == 0 && !Opens(body->kind)) {
        ZET_LOG_ERROR(ZetScipSignalingCategory_(), "%s missing remote dialog ID", ZetScipKindName_(body->kind));
        ZetStringDestruct(&from);
        return nullptr;
    }
    ZetProtocolDialogId id{};
    id.local = dialog->localId;
    // The presence bit is set only together with a real remote ID, so an opening command carries
    // the local ID alone.
    if (remoteId != 0) {
        id.remote = remoteId;
        id.presence |= 0x1u;
    }
    ZetScipCommand command;
    if (ZetScipCommandConstruct(&command, &id, body, stack->allocator) != nullptr) {
        auto *context = static_cast<ResponseContext *>(ZetAllocatorAllocate(stack->allocator, sizeof(ResponseContext)));
        if (context != nullptr) {
            *context = ResponseContext{dialog, body->kind, callback, userData};
            // Taken before the send, because the answer may be processed before the send returns,
            // and that processing removes one reference.
            ZetProtocolRefAddReference(dialog->ownerRef);
            t = ZetScipSignalingStackSendCommands_(stack, ZetStringCStr(&from), dialog->remote, &command, 1,
                                                   ZetScipDialogProcessResponse, context);
            // With no transaction the context was not handed over, so both the block and the
            // reference are taken back here.
            if (t == nullptr) {
                ZetAllocatorDeallocate(stack->allocator, context, sizeof(ResponseContext));
                ZetProtocolRefRemoveReference(dialog->ownerRef);
            }
        }
        ZetScipCommandDestruct(&command);
    }
    ZetStringDestruct(&from);
    return t;
}

// A callback, if set, runs exactly once: with the first reply, or with null. The last argument is
// true only when no response came at all; an unreadable or empty one gives null with false.
void ZetScipDialogProcessResponse(ZetTransaction *t, const ZetResponse *response, void *data) {
    auto *context = static_cast<ResponseContext *>(data);
    ZetScipDialog *dialog = context->dialog;
    ZetScipSignalingStack *stack = dialog->stack;
    const ZetLogCategory category = ZetScipSignalingCategory_();
    // Without a callback and with both log levels off, the whole block is skipped,
    // ZetScipDialogMarkAlive included, and only the cleanup runs.
    if (context->callback != nullptr || ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, category) ||
        ZetLogIsEnabled(ZET_LOG_LEVEL_ERROR, category)) {
        bool delivered = false;
        if (response != nullptr) {
            const char *text = ZetResponseGetContentCStr(response);
            ZetScipReplies *document = text != nullptr ? ZetScipRepliesParseString(text, stack->allocator) : nullptr;
            if (text != nullptr)
                ZetProtocolStackTrace(ZET_LOG_LEVEL_RECEIVED, category, text, strlen(text));
            const ZetVector<ZetScipReply> *replies =
                document != nullptr ? ZetScipRepliesContentGetReply(&document->content) : nullptr;
            if (document != nullptr)
                ZetScipSignalingStackLogReplies_(document, t->id, context->kind, ZET_FALSE);
            if (replies != nullptr && replies->begin != replies->end) {
                // Done for every result code, since even a refusal shows that the remote side
                // answers.
                ZetScipDialogMarkAlive(dialog);
                if (context->callback != nullptr)
                    context->callback(dialog, replies->begin, t, ZET_FALSE, context->userData);
                delivered = true;
            }
            // The reply passed to the callback lies inside this document, so the callback must not
            // keep the pointer.
            if (document != nullptr)
                ZetScipRepliesFree(document);
        }
        if (!delivered) {
            ZET_LOG_ERROR(category, "%s response received for %s. (Request %u)", response != nullptr ? "Bogus" : "No",
                          ZetScipKindName_(context->kind), t->id);
            if (context->callback != nullptr)
                context->callback(dialog, nullptr, t, response == nullptr ? ZET_TRUE : ZET_FALSE, context->userData);
        }
    }
    // The reference goes last, and the owner pointer is read beforehand: dropping it may end the
    // dialog, so nothing may touch the dialog afterwards.
    ZetProtocolRef *owner = dialog->ownerRef;
    ZetAllocatorDeallocate(stack->allocator, context, sizeof(ResponseContext));
    ZetProtocolRefRemoveReference(owner);
}

// The failure callback is replaced even when copying the command fails. The lock keeps
// ZetScipDialogRefresherRefresh_ from copying a command that is being assigned.
ZetBool ZetScipDialogSetRefreshCommand(ZetScipDialog *dialog, const ZetScipCommandBody *body,
                                       ZetScipDialogFailureCallback failure) {
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    ZetMutexGuard hold(&refresher->lock);
    refresher->failure = failure;
    if (refresher->refreshCommand != nullptr)
        return ZetScipCommandBodyAssign(refresher->refreshCommand, body) != nullptr ? ZET_TRUE : ZET_FALSE;
    auto *copy = static_cast<ZetScipCommandBody *>(ZetAllocatorAllocate(refresher->allocator, sizeof(ZetScipCommandBody)));
    if (copy == nullptr)
        return ZET_FALSE;
    if (ZetScipCommandBodyConstructCopy(copy, body) == nullptr) {
        ZetAllocatorDeallocate(refresher->allocator, copy, sizeof(ZetScipCommandBody));
        return ZET_FALSE;
    }
    // Published only once the copy is complete; after a failure above, the pointer stays null.
    refresher->refreshCommand = copy;
    return ZET_TRUE;
}

// Does nothing when already running, so a new interval needs a stop first. The seconds must not be
// 0, which the refresh step asserts.
void ZetScipDialogStartRefresher(ZetScipDialog *dialog, uint32_t seconds) {
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    {
        ZetMutexGuard hold(&refresher->lock);
        if (refresher->running)
            return;
        refresher->running = ZET_TRUE;
        refresher->interval = seconds;
    }
    // Sends nothing yet and only arms the first tick: with 120 seconds, it comes after 60. Without
    // a refresh command the timer is not armed at all, so set the command first; the watchdog
    // starts either way.
    ZetScipDialogRefresherRefresh_(refresher, ZET_FALSE);
    ZetTimerStart(&refresher->watchdogTimer, kWatchdogPeriod);
}

void ZetScipDialogStopRefresher(ZetScipDialog *dialog) {
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    {
        ZetMutexGuard hold(&refresher->lock);
        if (!refresher->running)
            return;
        // Cleared before the timers are stopped, so a callback that gets the lock after this
        // returns early.
        refresher->running = ZET_FALSE;
        refresher->interval = 0;
    }
    ZetTimerStop(&refresher->watchdogTimer);
    ZetTimerStop(&refresher->refreshTimer);
}

// Gives the watchdog one more period and mutes the refresh ticks. A tick does not clear the mute;
// the next watchdog expiry does, so several short ticks in a row may send nothing.
void ZetScipDialogMarkAlive(ZetScipDialog *dialog) {
    ZetScipDialogRefresher *refresher = &dialog->refresher;
    ZetMutexGuard hold(&refresher->lock);
    refresher->alive = ZET_TRUE;
    refresher->skipNextRefresh = ZET_TRUE;
}

// ZET_FALSE means not running or no command set. A failed send still returns ZET_TRUE, after the
// session has been failed.
ZetBool ZetScipDialogRefresherRefresh_(ZetScipDialogRefresher *refresher, ZetBool send) {
    ZetTime half;
    ZetScipCommandBody command;
    {
        ZetMutexGuard hold(&refresher->lock);
        if (!refresher->running || refresher->refreshCommand == nullptr)
            return ZET_FALSE;
        const uint32_t timeOut = refresher->interval;
        ZET_ASSERT(timeOut);
        // Multiplying before halving keeps the half second of an odd interval: 5 seconds give
        // 2500000000 ns.
        half = static_cast<ZetTime>(timeOut) * kSecond / 2;
        // A copy, so the send runs without the lock.
        if (send && ZetScipCommandBodyConstructCopy(&command, refresher->refreshCommand) == nullptr)
            send = ZET_FALSE;
    }
    // The copy exists only if send is still set. When copying failed, this round is passed over
    // and the timer is rearmed as usual.
    if (send) {
        ZetTransaction *t = ZetScipDialogSendCommand(refresher->dialog, &command, RefresherProcessResponse, nullptr);
        ZetScipCommandBodyDestruct(&command);
        if (t == nullptr) {
            ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Terminating session on Refresh send failure");
            Fail(refresher);
            // Returns before the rearming below, which would start the timer that Fail has just
            // stopped.
            return ZET_TRUE;
        }
    }
    ZetTimerStop(&refresher->refreshTimer);
    ZetTimerStart(&refresher->refreshTimer, half);
    return ZET_TRUE;
}
