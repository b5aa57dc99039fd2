// The application Glix client: the queue, the "GLIX" thread that handles it,
// and the module pair. Only the thread touches the transaction table, the last
// number and the timers' construction and destruction, so none of them is locked;
// other threads only queue events.
#include "conference-server/AppGlixClient.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetOs.h"
#include "Os/ZetString.h"
#include "Os/ZetUtils.h"
#include "ProtocolStack/ZetProtocolStack.h"
#include "conference-server/GLIXEncoder.h"
#include "xml/ZetXsdParser.h"

namespace {

// Both halves of the module pair pass this same counter, so initialize and uninitialize calls are
// balanced against each other. Change it only through them.
int32_t gAppGlixClientModuleCounter = 0;
ZetNamedLogCategory gGlixLog("AppGlix");

// A helper's failure is logged under the name of the handler it serves.
#define GLIX_ERROR_IN(function, ...)                                                                               \
    ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gGlixLog.Get(), ZET_LOG_FILE, __LINE__, (function), __VA_ARGS__)

// Turns the category number into the ZetBool that a table entry has to return. The name is the
// same text gGlixLog is built with, so the two must be changed together.
ZetBool AppGlixClientRegisterCategory() {
    return ZetLogRegisterCategory("AppGlix", "XML-based application protocol") != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE
                                                                                                           : ZET_FALSE;
}

// The log category has no counterpart to undo it, hence the null second member.
constexpr ZetInitTableEntry kAppGlixClientModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {AppGlixClientRegisterCategory, nullptr},
};

// The pause follows each failed try, the last one included. A caller facing a queue that stays
// full is therefore held for 3 x 10,000,000 = 30,000,000 ZetTime units before it gets its failure.
constexpr int kAppGlixClientPushTries = 3;
constexpr ZetTime kAppGlixClientPushRetryDelay = 10 * 1000000LL;
// A time-out that found the queue full is queued again after this.
constexpr ZetTime kTimeoutRetryDelay = 1000 * 1000000LL;
// The smallest of the map family's prime bucket counts.
constexpr ZetSizeT kTableBuckets = 2;

// A text arriving (copy owned by the event) or a transaction travelling to the thread.
struct AppGlixClientQueueEvent {
    // Decides which other members count: only a received message uses the text, the remaining
    // types use the transaction.
    AppGlixQueueEventType type;
    // Only borrowed by the event: freeing the event leaves the transaction alone, so whoever drops
    // an event must settle the transaction separately.
    AppGlixTransaction *transaction;
    // Null for an empty text. The bytes are not NUL-terminated.
    char *data;
    // Also the size handed back to the allocator, so it must stay the exact size that was
    // allocated.
    ZetSizeT length;
};

// Used for log lines only. An extension transaction has no name here and gets the empty text.
const char *KindName(AppGlixTransactionKind kind) {
    switch (kind) {
    case APPGLIX_TRANSACTION_BINDUSER:
        return "BindUser";
    case APPGLIX_TRANSACTION_UNBINDUSER:
        return "UnbindUser";
    case APPGLIX_TRANSACTION_MEDIACONTROL:
        return "MediaCntrol";
    case APPGLIX_TRANSACTION_KEYPRESS:
        return "Keypress";
    case APPGLIX_TRANSACTION_EVENTNOTIFY:
        return "EventNotify";
    case APPGLIX_TRANSACTION_EVENTSUBSCRIBE:
        return "EventSubscribe";
    case APPGLIX_TRANSACTION_PUBLISHCAPABILITIES:
        return "PublishCapabilities";
    case APPGLIX_TRANSACTION_REMOTECONTROL:
        return "RemoteControl";
    default:
        return "";
    }
}

// The event that delivers a transaction of this kind; 0 for none.
uint32_t KindEvent(AppGlixTransactionKind kind) {
    // Kinds the peer asks for map to request events, while the two kinds answered by the peer map
    // to response events. The 0 for other kinds, extensions among them, is what makes
    // IncomingGlixResponse close a transaction instead of delivering it.
    switch (kind) {
    case APPGLIX_TRANSACTION_BINDUSER:
        return APPGLIX_EVENT_REQUEST_BINDUSER;
    case APPGLIX_TRANSACTION_UNBINDUSER:
        return APPGLIX_EVENT_REQUEST_UNBINDUSER;
    case APPGLIX_TRANSACTION_MEDIACONTROL:
        return APPGLIX_EVENT_REQUEST_MEDIACONTROL;
    case APPGLIX_TRANSACTION_KEYPRESS:
        return APPGLIX_EVENT_REQUEST_KEYPRESS;
    case APPGLIX_TRANSACTION_EVENTNOTIFY:
        return APPGLIX_EVENT_REQUEST_EVENTNOTIFY;
    case APPGLIX_TRANSACTION_EVENTSUBSCRIBE:
        return APPGLIX_EVENT_RESPONSE_EVENTSUBSCRIBE;
    case APPGLIX_TRANSACTION_PUBLISHCAPABILITIES:
        return APPGLIX_EVENT_RESPONSE_PUBLISHCAPABILITIES;
    case APPGLIX_TRANSACTION_REMOTECONTROL:
        return APPGLIX_EVENT_INDICATION_REMOTECONTROL;
    default:
        return 0;
    }
}

// Releases the event and its text copy but never the transaction, which may already be gone when
// the thread calls this after handling the event.
void AppGlixClientFreeEvent(AppGlixClient *client, AppGlixClientQueueEvent *event) {
    if (event->data != nullptr)
        ZetAllocatorDeallocate(client->allocator, event->data, event->length);
    ZetAllocatorDeallocate(client->allocator, event, sizeof(AppGlixClientQueueEvent));
}

// Runs on the caller's thread and may sleep there. The text is copied, so the caller's buffer is
// free for reuse on return. True hands the transaction to the GLIX thread; false leaves it with
// the caller.
ZetBool PushEventOnGlixQueue(AppGlixClient *client, AppGlixQueueEventType type, AppGlixTransaction *transaction,
                             const char *data, ZetSizeT length) {
    if (client == nullptr || client->allocator == nullptr)
        return ZET_FALSE;
    // Refuses events both before start and after stop. The flag can still drop just after this
    // test; the push then either meets a stopped queue or leaves an event that AppGlixClientStop
    // drains.
    if (!client->running.load()) {
        ZET_LOG_ERROR(gGlixLog.Get(), "GLIX is not started. Dropping event");
        return ZET_FALSE;
    }
    auto *event = static_cast<AppGlixClientQueueEvent *>(
        ZetAllocatorAllocate(client->allocator, sizeof(AppGlixClientQueueEvent)));
    if (event == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "ZetAllocatorAllocate() could not allocate event!");
        return ZET_FALSE;
    }
    *event = AppGlixClientQueueEvent{type, transaction, nullptr, 0};
    // An empty text is still queued, with null data and length 0; the receiving handler allows for
    // that.
    if (data != nullptr && length > 0) {
        event->data = static_cast<char *>(ZetAllocatorAllocate(client->allocator, length));
        if (event->data == nullptr) {
            ZET_LOG_ERROR(gGlixLog.Get(), "ZetAllocatorAllocate() could not allocate data!");
            // The data pointer is still null at this point, so only the event itself is released.
            AppGlixClientFreeEvent(client, event);
            return ZET_FALSE;
        }
        memcpy(event->data, data, length);
        event->length = length;
    }
    for (int tries = 0; tries < kAppGlixClientPushTries; ++tries) {
        if (ZetQueueTryPush(&client->queue, event))
            return ZET_TRUE;
        // Waiting cannot help once the queue is stopped, so the remaining tries and their pauses
        // are skipped.
        if (ZetQueueIsStopped(&client->queue)) {
            ZET_LOG_WARNING(gGlixLog.Get(), "ZetQueueTryPush() failed, queue stopped!");
            break;
        }
        ZET_LOG_ERROR(gGlixLog.Get(), "ZetQueueTryPush() failed, queue probably full!");
        ZetThreadSleep(kAppGlixClientPushRetryDelay);
    }
    // Frees the event and the copied text only. The transaction stays with the caller, who decides
    // whether to retry, keep or close it.
    AppGlixClientFreeEvent(client, event);
    return ZET_FALSE;
}

// The null test must come first, because the client is read from the transaction itself.
ZetBool PushTransaction(AppGlixTransaction *transaction, AppGlixQueueEventType type) {
    return transaction != nullptr && PushEventOnGlixQueue(transaction->client, type, transaction, nullptr, 0);
}

// Runs the application's callback on the GLIX thread, so a slow callback holds up every queued
// event. The callback must not call AppGlixClientStop, which would join the very thread it runs
// on. From this call on the transaction belongs to the application, so callers must not read it
// afterwards.
void SendGlixEvent(AppGlixClient *client, uint32_t event, AppGlixTransaction *transaction) {
    ZET_LOG_DEBUG(gGlixLog.Get(), "Sending event %" PRIu32 " from channel %s", event, client->channelName);
    client->eventCallback(event, transaction, client->userData);
}

// The text is lent for the length of the callback only: each caller destructs the string right
// after, so a sender that works later needs its own copy.
void SendData(AppGlixClient *client, const ZetString *text, AppGlixTransaction *transaction) {
    ZET_LOG_DEBUG(gGlixLog.Get(), "Sending data of size %zu on channel %s", ZetStringLength(text),
                  client->channelName);
    // Secrets (a challenge and its response among them) reach the trace as "***".
    ZetProtocolStackTrace(ZET_LOG_LEVEL_SENT, gGlixLog.Get(), ZetStringCStr(text), ZetStringLength(text));
    client->sendCallback(ZetStringCStr(text), ZetStringLength(text), client->userData, transaction);
}

// Called from the timer, not from the GLIX thread, so it changes nothing in the transaction or the
// table and only queues an event. Once the client is stopped the push keeps failing and the timer
// keeps restarting until GlixTransactionClearWait destructs it.
void GlixTransactionTimerExpired(ZetTimer *timer, void *data) {
    auto *transaction = static_cast<AppGlixTransaction *>(data);
    ZET_LOG_DEBUG(gGlixLog.Get(), "Timer expired for transaction with ID %" PRIu32, transaction->number);
    if (PushTransaction(transaction, APPGLIX_QUEUE_TIMER_EXPIRED))
        return;
    ZET_LOG_ERROR(gGlixLog.Get(), "Send of GLIX timer expiry failed");
    // A lost time-out would leave the request waiting for ever: it is tried again.
    ZetTimerStart(timer, kTimeoutRetryDelay);
}

// Ends a sent request's wait: out of the table, timer gone (a callback running
// on the loop has returned once this does). Nothing for a transaction not waiting.
void GlixTransactionClearWait(AppGlixTransaction *transaction) {
    // A non-null timer is the mark of a waiting transaction: it is set only after the table
    // insertion and cleared only here. That makes a second call harmless and lets requests that
    // failed before sending be closed without touching the table.
    if (transaction->timer == nullptr)
        return;
    AppGlixClient *client = transaction->client;
    ZetUint key = transaction->number;
    auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(&client->transactions, &key);
    // The pointer is compared as well as the number, so that an entry belonging to another
    // transaction is never erased by mistake.
    if (node != ZetUnordered_ZetUint__ZetVoidPtrEnd(&client->transactions) && node->value.second == transaction)
        ZetUnordered_ZetUint__ZetVoidPtrErase(&client->transactions, node);
    else
        ZET_LOG_WARNING(gGlixLog.Get(), "Could not remove transaction from map");
    ZetTimerDestruct(transaction->timer);
    ZetAllocatorDeallocate(client->allocator, transaction->timer, sizeof(ZetTimer));
    // Records that the wait is over. HandleGlixTimerExpired relies on this null to recognise a
    // time-out that was queued before the timer went away.
    transaction->timer = nullptr;
}

// The one place where a transaction is freed, together with both of its messages. The wait has to
// end first, since the table and the timer both hold this pointer and would otherwise be left with
// freed memory.
void HandleGlixTransactionClose(AppGlixTransaction *transaction) {
    GlixTransactionClearWait(transaction);
    GlixMessageDestroy(transaction->request);
    GlixMessageDestroy(transaction->response);
    ZetAllocatorDeallocate(transaction->client->allocator, transaction, sizeof(AppGlixTransaction));
}

// Takes over the request message only on success; on a null result the message still belongs to
// the caller. The response and the timer start out null, so a new transaction does not count as
// waiting.
AppGlixTransaction *NewTransaction(AppGlixClient *client, AppGlixTransactionKind kind, uint32_t number,
                                   GLIX20Message *request) {
    auto *transaction =
        static_cast<AppGlixTransaction *>(ZetAllocatorAllocate(client->allocator, sizeof(AppGlixTransaction)));
    if (transaction != nullptr)
        *transaction = AppGlixTransaction{client, number, request, kind, nullptr, nullptr};
    return transaction;
}

// Writes the message as every sender does (qualified, compact) into a new text.
ZetBool WriteMessage(AppGlixClient *client, const GLIX20Message *message, ZetString *text,
                     const char *encodingFailure, const char *function) {
    // The caller destructs the text only after a true result. On false it was either never
    // constructed or has already been destructed here, and destructing it again would be an error.
    if (ZetStringConstructDefault(text, client->allocator) == nullptr) {
        GLIX_ERROR_IN(function, "ZetStringConstructDefault() failed");
        return ZET_FALSE;
    }
    if (message == nullptr || !GlixMessageSerialize(message, ZET_TRUE, ZET_TRUE, text)) {
        GLIX_ERROR_IN(function, "%s", encodingFailure);
        ZetStringDestruct(text);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The owner of a transaction that cannot be sent has let go of it: it is closed here.
void HandleSendGlixRequest(AppGlixClient *client, AppGlixTransaction *transaction) {
    ZET_LOG_DEBUG(gGlixLog.Get(), "Received SEND_REQUEST event on queue");
    // Requests and indications share one counter, advanced only on this thread. With a last number
    // of 4, the next request gets 5 and an indication after it gets 6.
    transaction->number = ++client->lastNumber;
    // The number has to be in the message before it is written out, because the peer's response is
    // matched to the transaction by that same RequestID.
    if (transaction->request == nullptr || !GLIXEncoderSetRequestId(transaction->request, transaction->number)) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Failed setting request ID");
        HandleGlixTransactionClose(transaction);
        return;
    }
    ZetString text;
    if (!WriteMessage(client, transaction->request, &text, "Request encoding failed", __func__)) {
        HandleGlixTransactionClose(transaction);
        return;
    }
    // Everything that can fail without the peer noticing is done before sending: writing the text,
    // building the timer and entering the table. Each failure undoes the earlier steps and closes
    // the transaction, and the application gets no event for it.
    auto *timer = static_cast<ZetTimer *>(ZetAllocatorAllocate(client->allocator, sizeof(ZetTimer)));
    if (timer == nullptr ||
        ZetTimerConstruct(timer, GlixTransactionTimerExpired, transaction, client->timerManager) == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "GLIX timer construct failed");
        // Null means the allocation failed; otherwise the construction did, and only the raw
        // memory needs to go back.
        if (timer != nullptr)
            ZetAllocatorDeallocate(client->allocator, timer, sizeof(ZetTimer));
        ZetStringDestruct(&text);
        HandleGlixTransactionClose(transaction);
        return;
    }
    // The insertion is refused when the number is already waiting, which can happen once the
    // 32-bit counter has wrapped round to a request that is still open.
    ZetPair_ZetUint__ZetVoidPtr entry{transaction->number, transaction};
    if (!ZetUnordered_ZetUint__ZetVoidPtrInsert(&client->transactions, &entry).inserted) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Insertion of transaction failed");
        // The timer is not yet stored in the transaction, so closing the transaction would not
        // release it; it has to be destructed here by hand.
        ZetTimerDestruct(timer);
        ZetAllocatorDeallocate(client->allocator, timer, sizeof(ZetTimer));
        ZetStringDestruct(&text);
        HandleGlixTransactionClose(transaction);
        return;
    }
    // From here the transaction counts as waiting, and GlixTransactionClearWait is responsible for
    // both the timer and the table entry.
    transaction->timer = timer;
    SendData(client, &text, transaction);
    ZetStringDestruct(&text);
    // Started after the send callback has returned, so the time spent in that callback does not
    // use up the peer's time to answer.
    if (!ZetTimerStart(timer, APPGLIX_RESPONSE_TIMEOUT)) {
        // Without a timer it would wait for ever: it times out now instead.
        ZET_LOG_ERROR(gGlixLog.Get(), "Could not set timer for GLIX transaction");
        // The wait ends before the event goes out, so the application receives a transaction with
        // no timer or table entry left, just as after a real time-out.
        GlixTransactionClearWait(transaction);
        SendGlixEvent(client, APPGLIX_EVENT_TRANSACTION_TIMEOUT, transaction);
    }
}

// Last step of an incoming request: the application has filled in the response and handed the
// transaction back. It is closed whether or not the response could be written, so the application
// must not use it after a successful AppGlixClientSendResponse.
void HandleSendGlixResponse(AppGlixClient *client, AppGlixTransaction *transaction) {
    ZET_LOG_DEBUG(gGlixLog.Get(), "Received SEND_RESPONSE event on queue");
    ZetString text;
    if (WriteMessage(client, transaction->response, &text, "Response encoding failed", __func__)) {
        SendData(client, &text, transaction);
        ZetStringDestruct(&text);
    }
    HandleGlixTransactionClose(transaction);
}

// An indication is not answered, so it gets a number but no timer and no table entry, and is
// closed as soon as it has been passed on.
void HandleSendGlixIndication(AppGlixClient *client, AppGlixTransaction *transaction) {
    ZET_LOG_DEBUG(gGlixLog.Get(), "Received SEND_INDICATION event on queue");
    transaction->number = ++client->lastNumber;
    ZetString text;
    // The text is constructed only inside WriteMessage, so it must not be destructed on the path
    // where setting the number fails.
    if (transaction->request == nullptr || !GLIXEncoderSetIndicationId(transaction->request, transaction->number)) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Failed setting indication ID");
    } else if (WriteMessage(client, transaction->request, &text, "Request encoding failed", __func__)) {
        SendData(client, &text, transaction);
        ZetStringDestruct(&text);
    }
    HandleGlixTransactionClose(transaction);
}

// A response's second end: the wait was already ended by the response.
void HandleGlixTimerExpired(AppGlixClient *client, AppGlixTransaction *transaction) {
    // Example: the timer fires while a response is already queued. The response is handled first
    // and clears the timer, so the time-out behind it finds null here and must not be reported as
    // a second outcome.
    if (transaction->timer == nullptr) {
        ZET_LOG_DEBUG(gGlixLog.Get(), "Time-out of transaction with ID %" PRIu32 " after its response ignored",
                      transaction->number);
        return;
    }
    // With the entry gone from the table, a response arriving after this finds no transaction and
    // is refused.
    GlixTransactionClearWait(transaction);
    SendGlixEvent(client, APPGLIX_EVENT_TRANSACTION_TIMEOUT, transaction);
}

// Each Incoming* takes the message; false when refused (the caller releases it).
ZetBool IncomingGlixRequest(AppGlixClient *client, GLIX20Message *message) {
    const GLIX20RequestMessage *request = GLIX20MessageSelectionGetRequest(&message->messageSelection);
    if (request == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Request not found in GLIX message");
        return ZET_FALSE;
    }
    AppGlixTransactionKind kind;
    // Only requests the peer may make are accepted. Event subscription and publishing capabilities
    // are absent because this side sends them and only receives their responses.
    switch (request->requestSelection.kind) {
    case GLIX20REQUESTSELECTION_BindUser:
        kind = APPGLIX_TRANSACTION_BINDUSER;
        break;
    case GLIX20REQUESTSELECTION_UnbindUser:
        kind = APPGLIX_TRANSACTION_UNBINDUSER;
        break;
    case GLIX20REQUESTSELECTION_MediaControl:
        kind = APPGLIX_TRANSACTION_MEDIACONTROL;
        break;
    case GLIX20REQUESTSELECTION_Keypress:
        kind = APPGLIX_TRANSACTION_KEYPRESS;
        break;
    case GLIX20REQUESTSELECTION_EventNotify:
        kind = APPGLIX_TRANSACTION_EVENTNOTIFY;
        break;
    default:
        ZET_LOG_ERROR(gGlixLog.Get(), "Received unrecognized request");
        return ZET_FALSE;
    }
    // The number is the one the peer chose. It never enters the table, so it may equal one of this
    // client's own numbers without clashing. The message becomes the transaction's request and is
    // freed with it.
    AppGlixTransaction *transaction = NewTransaction(client, kind, request->RequestID, message);
    if (transaction == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Allocation failed for incoming request");
        return ZET_FALSE;
    }
    ZET_LOG_INFO(gGlixLog.Get(), "Received %s request on channel %s with request ID %" PRIu32, KindName(kind),
                 client->channelName, transaction->number);
    // Has to be the last use of the transaction: the application may hand it back for sending or
    // closing at once. Logging comes first for that reason.
    SendGlixEvent(client, KindEvent(kind), transaction);
    return ZET_TRUE;
}

ZetBool IncomingGlixIndication(AppGlixClient *client, GLIX20Message *message) {
    const GLIX20IndicationMessage *indication = GLIX20MessageSelectionGetIndication(&message->messageSelection);
    if (indication == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Request not found in GLIX message");
        return ZET_FALSE;
    }
    // Remote control is the only indication accepted; others are refused and their message is
    // released by the caller.
    if (GLIX20IndicationSelectionGetRemoteControl(&indication->indicationSelection) == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Received unrecognized request");
        return ZET_FALSE;
    }
    // Carries the peer's IndicationID, used here for logging only, since nothing is waiting for
    // it.
    AppGlixTransaction *transaction =
        NewTransaction(client, APPGLIX_TRANSACTION_REMOTECONTROL, indication->IndicationID, message);
    if (transaction == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Allocation failed for indication transaction");
        return ZET_FALSE;
    }
    ZET_LOG_INFO(gGlixLog.Get(), "Received %s indication on channel %s with indication ID %" PRIu32,
                 KindName(transaction->kind), client->channelName, transaction->number);
    SendGlixEvent(client, APPGLIX_EVENT_INDICATION_REMOTECONTROL, transaction);
    return ZET_TRUE;
}

ZetBool IncomingGlixExtension(AppGlixClient *client, GLIX20Message *message) {
    if (GLIX20MessageSelectionGetExtension(&message->messageSelection) == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Extension not found in GLIX message");
        return ZET_FALSE;
    }
    // No number is read from an extension, so 0 stands in. The event is named directly below
    // because KindEvent gives 0 for this kind.
    AppGlixTransaction *transaction = NewTransaction(client, APPGLIX_TRANSACTION_EXTENSION, 0, message);
    if (transaction == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Allocation failed for extension transaction");
        return ZET_FALSE;
    }
    ZET_LOG_INFO(gGlixLog.Get(), "Received an extension message on channel %s", client->channelName);
    SendGlixEvent(client, APPGLIX_EVENT_EXTENSION, transaction);
    return ZET_TRUE;
}

ZetBool IncomingGlixResponse(AppGlixClient *client, GLIX20Message *message) {
    const GLIX20ResponseMessage *response = GLIX20MessageSelectionGetResponse(&message->messageSelection);
    if (response == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Response not found in GLIX message");
        return ZET_FALSE;
    }
    // The key is a number this client gave out in HandleSendGlixRequest.
    ZetUint key = response->RequestID;
    auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(&client->transactions, &key);
    // Reached for a number never given out, for a second response to the same request, and for one
    // that comes after the time-out was handled. The message goes back to the caller for release.
    if (node == ZetUnordered_ZetUint__ZetVoidPtrEnd(&client->transactions)) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Could not find transaction for received response");
        return ZET_FALSE;
    }
    // The pointer must be taken out of the node now, because ending the wait erases that node.
    auto *transaction = static_cast<AppGlixTransaction *>(node->value.second);
    GlixTransactionClearWait(transaction);
    // The transaction owns the message from here on, so every path below must return true, even
    // the one that closes the transaction. False would make the caller destroy the message a
    // second time.
    transaction->response = message;
    const uint32_t event = KindEvent(transaction->kind);
    if (event == 0) {
        // Nobody asked for this answer; the transaction ends with it.
        ZET_LOG_ERROR(gGlixLog.Get(), "Response received for unrecognized request");
        HandleGlixTransactionClose(transaction);
        return ZET_TRUE;
    }
    ZET_LOG_INFO(gGlixLog.Get(), "Received %s response on channel %s with indication ID %" PRIu32,
                 KindName(transaction->kind), client->channelName, transaction->number);
    SendGlixEvent(client, event, transaction);
    return ZET_TRUE;
}

// Turns the queued bytes into a message and passes it to the handler for its type. A handler that
// returns true has taken the message over; in every other case it is destroyed at the end, so it
// is released exactly once.
void HandleReceivedGlixMessage(AppGlixClient *client, const char *data, ZetSizeT length) {
    ZET_LOG_DEBUG(gGlixLog.Get(), "Received RECEIVED_MESSAGE event on queue");
    // The parser reads up to a NUL, which the peer's bytes need not have.
    auto *text = length < ZetSizeT(-1) ? static_cast<char *>(ZetAllocatorAllocate(client->allocator, length + 1))
                                       : nullptr;
    // Null stands for a failed allocation and also for the largest possible length, where adding
    // one for the NUL would wrap to 0.
    if (text == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Error allocating buffer");
        return;
    }
    // An empty text arrives with a null pointer, which must not be passed to memcpy even for zero
    // bytes.
    if (length > 0)
        memcpy(text, data, length);
    // For 5 received bytes the buffer holds 6 and the NUL goes to index 5.
    text[length] = '\0';
    ZET_LOG_DEBUG(gGlixLog.Get(), "GLIX message (size %zu, channel %s)", length, client->channelName);
    ZetProtocolStackTrace(ZET_LOG_LEVEL_RECEIVED, gGlixLog.Get(), text, length);
    GLIX20Message *message = GlixMessageParse(text, client->allocator);
    // The size must match the allocation, including the byte added for the NUL.
    ZetAllocatorDeallocate(client->allocator, text, length + 1);
    if (message == nullptr) {
        ZET_LOG_WARNING(gGlixLog.Get(), "GLIX message parse failed");
        return;
    }
    ZetBool handled = ZET_FALSE;
    const char *what = nullptr;
    switch (message->messageSelection.kind) {
    case GLIX20MESSAGESELECTION_Request:
        handled = IncomingGlixRequest(client, message);
        what = "Request";
        break;
    case GLIX20MESSAGESELECTION_Response:
        handled = IncomingGlixResponse(client, message);
        what = "Response";
        break;
    case GLIX20MESSAGESELECTION_Indication:
        handled = IncomingGlixIndication(client, message);
        what = "Indication";
        break;
    case GLIX20MESSAGESELECTION_Extension:
        handled = IncomingGlixExtension(client, message);
        what = "Extension";
        break;
    default:
        ZET_LOG_ERROR(gGlixLog.Get(), "Unknown GLIX message type");
        break;
    }
    if (!handled) {
        // Still null only for an unknown type, which has already been logged above.
        if (what != nullptr)
            ZET_LOG_WARNING(gGlixLog.Get(), "Failed to handle GLIX %s", what);
        GlixMessageDestroy(message);
    }
}

// Runs each event to completion on the GLIX thread, one at a time, which is why the handlers need
// no locks. The transaction may be freed by the time this returns; the event itself is freed by
// the caller.
void AppGlixClientHandleEvent(AppGlixClient *client, AppGlixClientQueueEvent *event) {
    switch (event->type) {
    case APPGLIX_QUEUE_RECEIVED_MESSAGE:
        HandleReceivedGlixMessage(client, event->data, event->length);
        break;
    case APPGLIX_QUEUE_SEND_RESPONSE:
        HandleSendGlixResponse(client, event->transaction);
        break;
    case APPGLIX_QUEUE_SEND_REQUEST:
        HandleSendGlixRequest(client, event->transaction);
        break;
    case APPGLIX_QUEUE_SEND_INDICATION:
        HandleSendGlixIndication(client, event->transaction);
        break;
    case APPGLIX_QUEUE_TIMER_EXPIRED:
        HandleGlixTimerExpired(client, event->transaction);
        break;
    case APPGLIX_QUEUE_TRANSACTION_CLOSE:
        HandleGlixTransactionClose(event->transaction);
        break;
    default:
        ZET_LOG_ERROR(gGlixLog.Get(), "Unknnown event type in GLIX Queue");
        break;
    }
}

// An event left over at stop: what it carried to the client is released. A
// time-out names a transaction that is either still waiting (stop releases it
// from the table) or already the owner's.
void DiscardEvent(AppGlixClient *client, AppGlixClientQueueEvent *event) {
    // A received text needs no case of its own, because it is released together with the event
    // below.
    switch (event->type) {
    case APPGLIX_QUEUE_SEND_RESPONSE:
    case APPGLIX_QUEUE_SEND_REQUEST:
    case APPGLIX_QUEUE_SEND_INDICATION:
    case APPGLIX_QUEUE_TRANSACTION_CLOSE:
        HandleGlixTransactionClose(event->transaction);
        break;
    default:
        break;
    }
    AppGlixClientFreeEvent(client, event);
}

// Takes events until the client is stopped. Whatever is still queued when the loop ends is left to
// AppGlixClientStop, which cleans up after joining this thread.
int32_t GlixThread(ZetThread *, void *argument) {
    auto *client = static_cast<AppGlixClient *>(argument);
    // Tested between events, so a stop lets the current event finish but does not wait for the
    // rest of the queue.
    while (client->running.load()) {
        void *item = nullptr;
        const ZetQueueStatus status = ZetQueuePop(&client->queue, &item);
        if (status == ZET_QUEUE_STATUS_OK) {
            auto *event = static_cast<AppGlixClientQueueEvent *>(item);
            AppGlixClientHandleEvent(client, event);
            AppGlixClientFreeEvent(client, event);
            continue;
        }
        // This status still delivers an item. It is discarded rather than handled, so nothing more
        // is sent and no callback runs for it.
        if (status == ZET_QUEUE_STATUS_STOPPED)
            DiscardEvent(client, static_cast<AppGlixClientQueueEvent *>(item));
        else if (status != ZET_QUEUE_STATUS_STOPPED_AND_EMPTY)
            ZET_LOG_ERROR(gGlixLog.Get(), "ZetQueuePop() returned unknown status of %" PRIu32 "!", status);
        break;
    }
    // Matters when the loop ends on an unknown status: without it, other threads would go on
    // queueing events that nobody takes.
    client->running.store(false);
    return 0;
}

} // namespace

ZetBool AppGlixClientInitialize(void) {
    return ZetInitTableInitializeCounted(kAppGlixClientModules,
                                         sizeof kAppGlixClientModules / sizeof kAppGlixClientModules[0],
                                         &gAppGlixClientModuleCounter);
}

void AppGlixClientUninitialize(void) {
    ZetInitTableUninitializeCounted(kAppGlixClientModules,
                                    sizeof kAppGlixClientModules / sizeof kAppGlixClientModules[0],
                                    &gAppGlixClientModuleCounter);
}

// Builds the client without starting it; events are refused until AppGlixClientStart succeeds.
// Both callbacks, the timer manager and the allocator are required, and the last two must outlive
// the client because they are kept by pointer. Each failure undoes the steps before it and returns
// null.
AppGlixClient *AppGlixClientCreate(const char *channelName, AppGlixEventCallback eventCallback,
                                   AppGlixSendCallback sendCallback, void *userData, ZetTimerManager *timerManager,
                                   ZetAllocator *allocator) {
    if (eventCallback == nullptr || sendCallback == nullptr || timerManager == nullptr || allocator == nullptr)
        return nullptr;
    auto *client = static_cast<AppGlixClient *>(ZetAllocatorAllocate(allocator, sizeof(AppGlixClient)));
    if (client == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Error allocating GLIX object");
        return nullptr;
    }
    // The allocator returns raw memory, so the object is constructed in place. That is why each
    // release runs the destructor explicitly before giving the memory back.
    new (client) AppGlixClient{};
    // A longer channel name is cut to fit and still terminated; a null name becomes the empty
    // text.
    snprintf(client->channelName, sizeof client->channelName, "%s", channelName != nullptr ? channelName : "");
    client->eventCallback = eventCallback;
    client->sendCallback = sendCallback;
    client->userData = userData;
    client->timerManager = timerManager;
    client->allocator = allocator;
    if (ZetQueueConstruct(&client->queue, APPGLIX_QUEUE_CAPACITY, allocator) == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "ZetQueueConstruct() returned error");
        client->~AppGlixClient();
        ZetAllocatorDeallocate(allocator, client, sizeof(AppGlixClient));
        return nullptr;
    }
    if (ZetUnordered_ZetUint__ZetVoidPtrConstruct(&client->transactions, ZetUintHash, kTableBuckets, allocator,
                                                  allocator) == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "Construction of GLIX map failed");
        ZetUnordered_ZetUint__ZetVoidPtrDestruct(&client->transactions);
        ZetQueueDestruct(&client->queue);
        client->~AppGlixClient();
        ZetAllocatorDeallocate(allocator, client, sizeof(AppGlixClient));
        return nullptr;
    }
    return client;
}

// A client runs once: starting is refused while its thread exists and for good after a stop. A
// start that failed leaves neither mark, so it may be tried again.
ZetBool AppGlixClientStart(AppGlixClient *client) {
    if (client == nullptr || client->threadConstructed || client->stopped)
        return ZET_FALSE;
    // The middle of the platform's range: limits of 1 and 99 would give 50.
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&client->thread, "GLIX", priority, 0, GlixThread, client) == nullptr) {
        ZET_LOG_ERROR(gGlixLog.Get(), "ZetThreadConstruct() returned error!");
        return ZET_FALSE;
    }
    // Running before the thread looks at it; a failed start takes it back.
    client->running.store(true);
    if (!ZetThreadStart(&client->thread)) {
        ZET_LOG_ERROR(gGlixLog.Get(), "ZetThreadStart() returned error!");
        client->running.store(false);
        ZetThreadDestruct(&client->thread);
        return ZET_FALSE;
    }
    // Set only once the thread really runs, so that AppGlixClientStop never joins a thread that
    // was not started.
    client->threadConstructed = ZET_TRUE;
    return ZET_TRUE;
}

// The order matters: refuse new events, stop the queue so that the thread leaves its pop, join it,
// and only then touch the table and the leftovers, which by then no other thread handles. It also
// works on a client that was never started, and a repeated call finds nothing left to do.
ZetBool AppGlixClientStop(AppGlixClient *client) {
    if (client == nullptr)
        return ZET_FALSE;
    client->running.store(false);
    ZetQueueStop(&client->queue);
    if (client->threadConstructed) {
        ZetThreadJoin(&client->thread);
        ZetThreadDestruct(&client->thread);
        client->threadConstructed = ZET_FALSE;
    }
    client->stopped = ZET_TRUE;
    // Closing a transaction erases its own table entry, so the loop takes the first entry afresh
    // each time instead of stepping an iterator. Requests still waiting are released without a
    // time-out event, so the application must not keep using them.
    while (!ZetUnordered_ZetUint__ZetVoidPtrEmpty(&client->transactions))
        HandleGlixTransactionClose(static_cast<AppGlixTransaction *>(
            ZetUnordered_ZetUint__ZetVoidPtrBegin(&client->transactions)->value.second));
    // Events queued after the thread's last pop still carry what was handed over.
    void *item = nullptr;
    // The stopped status comes with an item for as long as events remain; the first other status
    // ends the loop.
    while (ZetQueueTryPop(&client->queue, &item) == ZET_QUEUE_STATUS_STOPPED)
        DiscardEvent(client, static_cast<AppGlixClientQueueEvent *>(item));
    return ZET_TRUE;
}

// Transactions the application still holds point to this client, and even closing them reads it,
// so they must be closed before this call.
void AppGlixClientDestroy(AppGlixClient *client) {
    if (client == nullptr)
        return;
    AppGlixClientStop(client);
    ZetUnordered_ZetUint__ZetVoidPtrDestruct(&client->transactions);
    ZetQueueDestruct(&client->queue);
    // Read before the destructor runs, since the client's members must not be used after it.
    ZetAllocator *allocator = client->allocator;
    client->~AppGlixClient();
    ZetAllocatorDeallocate(allocator, client, sizeof(AppGlixClient));
}

ZetAllocator *AppGlixClientGetAllocator(AppGlixClient *client) {
    return client != nullptr ? client->allocator : nullptr;
}

// May be called from any thread. True means only that a copy was queued; whether the text could be
// parsed is not reported back.
ZetBool AppGlixClientReceiveData(AppGlixClient *client, const char *text, ZetSizeT length) {
    if (text == nullptr && length > 0)
        return ZET_FALSE;
    return PushEventOnGlixQueue(client, APPGLIX_QUEUE_RECEIVED_MESSAGE, nullptr, text, length);
}

// True means queued, not sent. The outcome arrives later through the event callback as a response
// or a time-out, while a request that fails before it is sent is closed without an event. On false
// the caller still owns the transaction.
ZetBool AppGlixClientSendRequest(AppGlixTransaction *transaction) {
    if (PushTransaction(transaction, APPGLIX_QUEUE_SEND_REQUEST))
        return ZET_TRUE;
    ZET_LOG_ERROR(gGlixLog.Get(), "Send of GLIX request failed");
    return ZET_FALSE;
}

// On success the transaction is closed by the GLIX thread after sending; on false it is still the
// caller's to retry or close.
ZetBool AppGlixClientSendResponse(AppGlixTransaction *transaction) {
    if (PushTransaction(transaction, APPGLIX_QUEUE_SEND_RESPONSE))
        return ZET_TRUE;
    ZET_LOG_ERROR(gGlixLog.Get(), "Send of GLIX response failed");
    return ZET_FALSE;
}

// Ownership passes as with a response: gone on true, still the caller's on false.
ZetBool AppGlixClientSendIndication(AppGlixTransaction *transaction) {
    if (PushTransaction(transaction, APPGLIX_QUEUE_SEND_INDICATION))
        return ZET_TRUE;
    ZET_LOG_ERROR(gGlixLog.Get(), "Send of GLIX indication failed");
    return ZET_FALSE;
}

// Unlike the send functions, this one consumes the transaction on either result, so the caller
// must not touch it again or retry after false. The normal way is through the queue, so that the
// release happens on the GLIX thread.
ZetBool AppGlixClientTransactionClose(AppGlixTransaction *transaction) {
    if (PushTransaction(transaction, APPGLIX_QUEUE_TRANSACTION_CLOSE))
        return ZET_TRUE;
    ZET_LOG_ERROR(gGlixLog.Get(), "Send of GLIX transaction close event failed");
    // Released here, or lost once stopped: an owner's transaction waits on no
    // timer, so the thread holds nothing of it.
    if (transaction != nullptr)
        HandleGlixTransactionClose(transaction);
    return ZET_FALSE;
}

#undef GLIX_ERROR_IN
