// The asynchronous sender: a byte queue of at most 10 MiB that the socket
// engine drains from the loop thread when the socket is writable. The loop
// takes the queue whole and writes it outside the lock; a sender with nothing
// queued or in flight writes on the caller's thread first. Its close
// callback always runs without the sender's lock, because the owner takes its
// own lock there and a thread clearing the writable callback waits for a
// running writable callback, which needs this lock.
#include "transport/ZetTcpTransport.h"
#include "transport/ZetTransportLog.h"

namespace {

void SendReady(ZetSocketListener *listener, void *userData);

void DoClose(ZetAsyncSender *sender, ZetSocketListener *listener, ZetSocketStatus status) {
    if (listener != nullptr)
        ZetSocketListenerSetCallback(listener, nullptr, ZET_SOCKET_CONDITION_WRITABLE, nullptr);
    if (status != ZET_SOCKET_STATUS_OK)
        ZET_LOG_DEBUG(gZetTransportLogCategory, "Abnormal async sender close: %s", ZetSocketStatusToString(status));
    if (sender->closeCallback != nullptr)
        sender->closeCallback(sender, status);
}

ZetSizeT Queued(const ZetAsyncSender *sender) { return sender->inFlight + ZetStringLength(&sender->queue); }

// Runs on the loop thread. Closing is the last thing it does: the close
// callback may free the sender's owner.
void SendReady(ZetSocketListener *listener, void *userData) {
    auto *sender = static_cast<ZetAsyncSender *>(userData);
    ZetSocketStatus closeStatus = ZET_SOCKET_STATUS_OK;
    bool close = false;
    ZetSizeT buffered;
    {
        ZetMutexGuard lock(&sender->lock);
        if (sender->inFlight == 0) {
            // The written-out buffer becomes the callers' next queue.
            ZetStringSwap(&sender->queue, &sender->sending);
            ZetStringClear(&sender->queue);
            sender->sendingOffset = 0;
            sender->inFlight = ZetStringLength(&sender->sending);
        }
        buffered = Queued(sender);
    }
    const ZetSizeT writing = ZetStringLength(&sender->sending) - sender->sendingOffset;
    ZetSizeT sent = 0;
    const unsigned handle = unsigned(listener->socket->handle);
    const ZetSocketStatus status =
        ZetSocketSend(listener->socket, ZetStringCStrAt(&sender->sending, sender->sendingOffset), writing, 0, &sent);
    // A writable socket that still refuses is not a broken one: try again
    // on the next writable event instead of dropping the connection.
    if (status == ZET_SOCKET_STATUS_WOULD_BLOCK)
        return;
    {
        ZetMutexGuard lock(&sender->lock);
        if (status != ZET_SOCKET_STATUS_OK) {
            ZET_LOG_DEBUG(gZetTransportLogCategory, "Send %lu bytes to socket %u failed: %s", (unsigned long)buffered,
                          handle, ZetSocketStatusToString(status));
            close = sender->state != ZET_ASYNC_SENDER_CLOSED;
            closeStatus = status;
            sender->state = ZET_ASYNC_SENDER_CLOSED;
        } else {
            ZET_LOG_SENT(gZetTransportLogCategory, "Sent %lu bytes (of %lu buffered) on async sender to socket %u",
                         (unsigned long)sent, (unsigned long)buffered, handle);
            sender->sendingOffset += sent;
            sender->inFlight -= sent;
            if (Queued(sender) != 0)
                return;
            if (sender->state == ZET_ASYNC_SENDER_CLOSING) {
                sender->state = ZET_ASYNC_SENDER_CLOSED;
                close = true;
            } else {
                ZetSocketListenerSetCallback(listener, nullptr, ZET_SOCKET_CONDITION_WRITABLE, nullptr);
            }
        }
    }
    if (close)
        DoClose(sender, listener, closeStatus);
}

// With nothing queued and nothing in flight, the caller's bytes may go to a
// connected socket at once, in one write under the lock, so a message stays
// whole on the wire: what the socket refuses is queued for the loop. Errors
// are left for the loop's write to report.
ZetSizeT WriteDirectly(ZetAsyncSender *sender, const ZetSocketBuffer *buffers, ZetSizeT count, ZetSizeT added) {
    ZetSizeT written = 0;
    if (count > ZET_SOCKET_MAX_GATHER ||
        ZetSocketSendMsgTo(sender->listener->socket, buffers, count, 0, &written, nullptr) != ZET_SOCKET_STATUS_OK)
        return 0;
    if (written != 0)
        ZET_LOG_SENT(gZetTransportLogCategory, "Sent %lu bytes (of %lu buffered) on async sender to socket %u",
                     (unsigned long)written, (unsigned long)added, unsigned(sender->listener->socket->handle));
    return written;
}

} // namespace

ZetAsyncSender *ZetAsyncSenderConstruct(ZetAsyncSender *sender, ZetSocketListener *listener,
                                        ZetAsyncSenderCloseCallback closeCallback, void *owner,
                                        ZetAllocator *allocator) {
    ZetMutexConstruct(&sender->lock);
    ZetStringConstructDefault(&sender->queue, allocator);
    ZetStringConstructDefault(&sender->sending, allocator);
    sender->sendingOffset = 0;
    sender->inFlight = 0;
    sender->state = ZET_ASYNC_SENDER_OPEN;
    sender->listener = listener;
    sender->closeCallback = closeCallback;
    sender->owner = owner;
    return sender;
}

void ZetAsyncSenderDestruct(ZetAsyncSender *sender) {
    ZetAsyncSenderClose(sender);
    ZetStringDestruct(&sender->queue);
    ZetStringDestruct(&sender->sending);
    ZetMutexDestruct(&sender->lock);
}

ZetBool ZetAsyncSenderSetSocketListener(ZetAsyncSender *sender, ZetSocketListener *listener) {
    ZetMutexGuard lock(&sender->lock);
    if (sender->listener == listener)
        return ZET_TRUE;
    if (sender->listener != nullptr)
        ZetSocketListenerSetCallback(sender->listener, nullptr, ZET_SOCKET_CONDITION_WRITABLE, nullptr);
    sender->listener = listener;
    if (listener != nullptr && Queued(sender) != 0 && sender->state != ZET_ASYNC_SENDER_CLOSED &&
        !ZetSocketListenerSetCallback(listener, SendReady, ZET_SOCKET_CONDITION_WRITABLE, sender)) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Set listener callback failed.");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetAsyncSenderSendMsg(ZetAsyncSender *sender, const ZetSocketBuffer *buffers, ZetSizeT count) {
    ZetMutexGuard lock(&sender->lock);
    if (sender->state != ZET_ASYNC_SENDER_OPEN)
        return ZET_FALSE;
    const ZetSizeT old = Queued(sender);
    ZetSizeT added = 0;
    for (ZetSizeT i = 0; i < count; ++i)
        added += buffers[i].length;
    const ZetSizeT wanted = old + added;
    if (wanted > ZET_ASYNC_SENDER_MAX_QUEUE) {
        ZET_LOG_ERROR(gZetTransportLogCategory,
                      "Send failed. Send buffer for async sender %p full: requested send capacity %lu (%lu old + "
                      "%lu new) > max buffer size %lu.",
                      (void *)sender, (unsigned long)wanted, (unsigned long)old, (unsigned long)added,
                      (unsigned long)ZET_ASYNC_SENDER_MAX_QUEUE);
        return ZET_FALSE;
    }
    // Bytes the loop has taken are counted above but live in the other buffer.
    // Room is made first, so a message partly written at once never fails.
    const ZetSizeT needed = ZetStringLength(&sender->queue) + added;
    if (needed > sender->queue.capacity) {
        ZetSizeT grown = sender->queue.capacity * 2;
        grown = grown < needed ? needed : grown > ZET_ASYNC_SENDER_MAX_QUEUE ? ZET_ASYNC_SENDER_MAX_QUEUE : grown;
        if (!ZetStringReserve(&sender->queue, grown)) {
            ZET_LOG_ERROR(gZetTransportLogCategory,
                          "Send failed. String reserve for async sender %p buffer capacity %lu failed.",
                          (void *)sender, (unsigned long)grown);
            return ZET_FALSE;
        }
    }
    const ZetSizeT direct = old == 0 && sender->listener != nullptr ? WriteDirectly(sender, buffers, count, added) : 0;
    if (direct == added)
        return ZET_TRUE;
    ZetSizeT skip = direct;
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetSizeT from = skip < buffers[i].length ? skip : buffers[i].length;
        skip -= from;
        ZetStringAppendCStrLen(&sender->queue, static_cast<const char *>(buffers[i].data) + from,
                               buffers[i].length - from);
    }
    if (old == 0 && sender->listener != nullptr &&
        !ZetSocketListenerSetCallback(sender->listener, SendReady, ZET_SOCKET_CONDITION_WRITABLE, sender)) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Send failed. Set listener callback failed.");
        ZetStringClear(&sender->queue);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetAsyncSenderClose(ZetAsyncSender *sender) {
    ZetSocketListener *listener;
    {
        ZetMutexGuard lock(&sender->lock);
        if (sender->state == ZET_ASYNC_SENDER_CLOSED)
            return;
        sender->state = ZET_ASYNC_SENDER_CLOSED;
        listener = sender->listener;
    }
    DoClose(sender, listener, ZET_SOCKET_STATUS_OK);
}

void ZetAsyncSenderCloseGracefully(ZetAsyncSender *sender) {
    {
        ZetMutexGuard lock(&sender->lock);
        if (sender->state != ZET_ASYNC_SENDER_OPEN)
            return;
        if (Queued(sender) != 0) {
            sender->state = ZET_ASYNC_SENDER_CLOSING;
            return;
        }
    }
    ZetAsyncSenderClose(sender);
}
