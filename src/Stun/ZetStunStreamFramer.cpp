// The STUN stream framer, on the transport's shared parse frame.
#include "Stun/ZetStunStreamFramer.h"

#include "Os/ZetAssert.h"
#include "Stun/ZetStun.h"
#include "transport/ZetStreamFramerInternal.h"
#include "transport/ZetTransportLog.h"

using namespace zet_framer;

// Cuts a byte stream into whole STUN messages and hands each one to the packet callback. Construct
// wires the receive and send functions into the base framer, with the framer itself as user data.
// Received bytes go through the receive buffer, where a loop reads the length from the front
// header, waits for that many bytes and then delivers them. The length found survives between
// calls, so a message may arrive in any number of pieces.
ZetStunStreamFramer *ZetStunStreamFramerConstruct(ZetStunStreamFramer *framer, ZetAllocator *allocator) {
    if (ZetStringConstructDefault(&framer->receiveBuffer, allocator) == nullptr)
        return nullptr;
    ZetStreamFramerConstruct(&framer->baseFramer, ZetStunStreamFramerDataReceived, ZetStunStreamFramerSendData,
                             framer);
    framer->pending = 0;
    framer->destructed = nullptr;
    return framer;
}

void ZetStunStreamFramerDestruct(ZetStunStreamFramer *framer) {
    // Set only while a parse is running, so a destruct from inside the packet callback tells that
    // parse to stop.
    if (framer->destructed != nullptr)
        *framer->destructed = ZET_TRUE;
    ZetStringDestruct(&framer->receiveBuffer);
    ZetStreamFramerDestruct(&framer->baseFramer);
}

ZetBool ZetStunStreamFramerDataReceived(ZetStreamFramer *framer, void *userData, const uint8_t *data,
                                        ZetSizeT length, uint32_t, ZetStreamFramerPacketCallback callback,
                                        void *callbackData) {
    auto *ss = static_cast<ZetStunStreamFramer *>(userData);
    ZET_ASSERT(framer == &ss->baseFramer);
    ZET_ASSERT(ss->destructed == NULL);
    return RunParse(&ss->receiveBuffer, &ss->destructed, data, length,
                    [&](uint64_t total, uint64_t *consumed, const ZetBool &destroyed) {
        while (*consumed < total) {
            const uint8_t *bytes = Bytes(&ss->receiveBuffer);
            if (ss->pending == 0) {
                // The type and length fields fill the first four bytes, enough to size the message
                // before the rest arrives.
                if (total - *consumed < 4)
                    break;
                // STUN messages start with two zero bits. Anything else means the message boundary
                // is lost, and the stream is given up.
                if ((bytes[*consumed] & 0xC0) != 0) {
                    ZET_LOG_ERROR(gZetTransportLogCategory, "Malformed packet on STUN packet stream");
                    return Parse::kBroken;
                }
                // The length field leaves out the 20-byte header: a field of 8 gives 28 bytes to
                // wait for.
                ss->pending = 20u + ReadBe16(bytes + *consumed + 2);
            }
            if (total - *consumed < ss->pending)
                break;
            ZET_LOG_RECEIVED(gZetStunLogCategory, "Calling callback for complete packet received, %lu bytes",
                             (unsigned long)ss->pending);
            callback(framer, bytes + *consumed, ss->pending, ZET_TRUE, 0, callbackData);
            // The callback may have destructed the framer, so this test comes before any further
            // use of its members.
            if (destroyed)
                return Parse::kDestroyed;
            *consumed += ss->pending;
            ss->pending = 0;
        }
        return Parse::kDone;
    });
}

ZetBool ZetStunStreamFramerSendData(ZetStreamFramer *framer, void *userData, const ZetSocketBuffer *buffers,
                                    ZetSizeT count, ZetBool, ZetStreamFramerSendFunction send, void *sendData) {
    auto *ss = static_cast<ZetStunStreamFramer *>(userData);
    ZET_ASSERT(framer == &ss->baseFramer);
    return send(framer, buffers, count, sendData);
}
