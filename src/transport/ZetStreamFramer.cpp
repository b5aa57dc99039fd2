// The packet and RTP stream framers. Received bytes wait in a string
// used as a byte store; deliveries point into it and only consumed bytes are
// erased, once per call. Offsets into the store are computed in 64 bits so no
// length field of a peer can wrap them.
#include "transport/ZetStreamFramer.h"

#include <cstring>

#include "Os/ZetAssert.h"
#include "transport/ZetStreamFramerInternal.h"
#include "transport/ZetTransportLog.h"

namespace {

using namespace zet_framer;

// Every packet stream piece starts with these eight bytes. PacketSend writes 'Z', 'E', a zero, a
// byte that is 0 on the last piece and 1 on others, then the payload length as 32 bits, high byte
// first.
constexpr ZetSizeT kHeaderSize = 8;
constexpr ZetSizeT kStackEntries = 16;

// Sends header entries followed by the caller's entries, on the stack for up
// to 16 entries in all and from the allocator beyond. *noList tells a list
// that could not be allocated (nothing was sent) from a failed send.
template <typename FillHeaders>
ZetBool SendWithHeaders(bool *noList, ZetStreamFramer *framer, ZetAllocator *allocator, ZetSizeT headerEntries,
                        FillHeaders fillHeaders, const ZetSocketBuffer *buffers, ZetSizeT count,
                        ZetStreamFramerSendFunction send, void *sendData) {
    ZetSocketBuffer stackList[kStackEntries];
    const ZetSizeT total = headerEntries + count;
    ZetSocketBuffer *list = stackList;
    if (total > kStackEntries) {
        // A packet piece adds one header entry, so 15 caller entries still fit on the stack and 16
        // make a total of 17 and land here. Only the descriptors are copied, while the payload
        // stays in the caller's memory.
        list = static_cast<ZetSocketBuffer *>(ZetAllocatorAllocate(allocator, total * sizeof(ZetSocketBuffer)));
        if (list == nullptr) {
            *noList = true;
            return ZET_FALSE;
        }
    }
    *noList = false;
    // The filler runs only once the list exists, and it must fill exactly headerEntries slots,
    // because the caller's entries are placed right behind them.
    fillHeaders(list);
    for (ZetSizeT i = 0; i < count; ++i)
        list[headerEntries + i] = buffers[i];
    // The list, and the header bytes the callers keep on their own stack, live only until this
    // function and its caller return. The send function therefore has to use or copy them before
    // it returns.
    const ZetBool result = send(framer, list, total, sendData);
    if (list != stackList)
        ZetAllocatorDeallocate(allocator, list, total * sizeof(ZetSocketBuffer));
    return result;
}

// A packet's size counts every piece's header as well as its payload: empty
// pieces cost no payload but are stored all the same. A piece that announces
// more needs room for at least one more header, so an unfinished packet never
// holds more than the cap. Past the cap the stream is refused and the store
// freed at once, since the framer is not used again.
ZetBool PacketOversize(ZetPacketStreamFramer *f, uint64_t size) {
    // A size equal to the limit still passes. With a limit of 116, a first piece of 100 bytes that
    // announces more counts 8 + 100 + 8 = 116 and is accepted, while 101 bytes would be refused.
    if (size <= f->maxPacketSize)
        return ZET_FALSE;
    ZET_LOG_ERROR(gZetTransportLogCategory, "Packet of %llu bytes on packet stream exceeds the limit of %llu bytes",
                  (unsigned long long)size, (unsigned long long)f->maxPacketSize);
    // The allocator is read out first because the string that holds it is destructed on the next
    // line and then rebuilt empty with the same allocator.
    ZetAllocator *allocator = f->receiveBuffer.allocator;
    ZetStringDestruct(&f->receiveBuffer);
    ZetStringConstructDefault(&f->receiveBuffer, allocator);
    f->remaining = 0;
    f->lastPiece = ZET_FALSE;
    f->packetSoFar = 0;
    f->scanned = 0;
    return ZET_TRUE;
}

// Alternates between two states kept in f->remaining: at zero the next bytes are a piece header,
// otherwise they are payload of the current piece and are handed on as they come. Both states
// survive between calls, so a piece may be split over any number of reads.
ZetBool PacketParsePartial(ZetStreamFramer *framer, void *, const uint8_t *data, ZetSizeT length, uint32_t,
                           ZetStreamFramerPacketCallback callback, void *callbackData) {
    // The cast needs baseFramer to sit at the very start of the concrete framer. The userData
    // argument holds the same pointer and goes unused.
    auto *f = reinterpret_cast<ZetPacketStreamFramer *>(framer);
    return RunParse(&f->receiveBuffer, &f->destructed, data, length,
                    [&](uint64_t total, uint64_t *consumed, const ZetBool &destroyed) {
        while (*consumed < total) {
            const uint8_t *bytes = Bytes(&f->receiveBuffer);
            if (f->remaining == 0) {
                // A header that has only partly arrived is left unconsumed, so it is read again
                // from its first byte once more data is there.
                if (total - *consumed < kHeaderSize)
                    break;
                const int last = CheckHeader(bytes + *consumed);
                const uint32_t pieceLength = ReadBe32(bytes + *consumed + 4);
                if (last < 0) {
                    ZET_LOG_ERROR(gZetTransportLogCategory, "Malformed header on packet stream");
                    return Parse::kBroken;
                }
                const uint64_t soFar = f->packetSoFar + kHeaderSize + pieceLength;
                // The check uses the announced length, so an oversized piece is refused on its
                // header, before any of its payload is delivered.
                if (PacketOversize(f, soFar + (last ? 0 : kHeaderSize)))
                    return Parse::kBroken;
                f->lastPiece = last ? ZET_TRUE : ZET_FALSE;
                f->remaining = pieceLength;
                // An empty last piece has no payload to bring the loop to the reset further down,
                // so the count for the next packet starts over here.
                f->packetSoFar = last && pieceLength == 0 ? 0 : soFar;
                *consumed += kHeaderSize;
                continue;
            }
            // Delivers what is there, up to the end of the piece. With 300 bytes remaining and 120
            // in the store, n is 120 and 180 stay in remaining for later calls.
            const uint64_t n = f->remaining < total - *consumed ? f->remaining : total - *consumed;
            f->remaining -= (uint32_t)n;
            // Complete means the end of the packet, not of a piece: the last byte of a piece that
            // announces more is still delivered with FALSE.
            const ZetBool complete = f->lastPiece && f->remaining == 0 ? ZET_TRUE : ZET_FALSE;
            if (complete)
                f->packetSoFar = 0;
            ZET_LOG_RECEIVED(gZetTransportLogCategory,
                             "Calling callback for partial packet received, %lu bytes, complete=%s", (unsigned long)n,
                             complete ? "TRUE" : "FALSE");
            // All framer state is brought up to date before this call, because the callback may
            // destruct the framer. After it, the destroyed flag must be tested before f or the
            // store is touched again.
            callback(framer, bytes + *consumed, (ZetSizeT)n, complete, 0, callbackData);
            if (destroyed)
                return Parse::kDestroyed;
            *consumed += n;
        }
        return Parse::kDone;
    });
}

// The unfinished packet always starts at the store's front (whole packets are
// erased), and f->scanned / f->packetSoFar say how far its pieces were already
// examined, so each received byte is looked at once however the packet arrives.
ZetBool PacketParseCompleteOnly(ZetStreamFramer *framer, void *, const uint8_t *data, ZetSizeT length, uint32_t,
                                ZetStreamFramerPacketCallback callback, void *callbackData) {
    auto *f = reinterpret_cast<ZetPacketStreamFramer *>(framer);
    return RunParse(&f->receiveBuffer, &f->destructed, data, length,
                    [&](uint64_t total, uint64_t *start, const ZetBool &destroyed) {
        // *start is the first header of the packet being gathered, pos the header examined.
        uint64_t pos = f->scanned;
        // Saves the position relative to the unfinished packet, since the bytes before *start are
        // erased. If a finished packet took 20 bytes and an empty piece that announces more
        // follows, pos is 28, *start is 20 and scanned becomes 8, just past that piece's header.
        const auto stop = [&] {
            f->scanned = pos - *start;
            return Parse::kDone;
        };
        for (;;) {
            if (pos + kHeaderSize > total)
                return stop();
            uint8_t *bytes = Bytes(&f->receiveBuffer);
            const int last = CheckHeader(bytes + pos);
            const uint32_t pieceLength = ReadBe32(bytes + pos + 4);
            if (last < 0) {
                ZET_LOG_ERROR(gZetTransportLogCategory, "Malformed header on packet stream");
                f->scanned = 0;
                f->packetSoFar = 0;
                return Parse::kBroken;
            }
            // The pieces gathered so far bound how far the store may grow.
            const uint64_t soFar = f->packetSoFar + kHeaderSize + pieceLength;
            // Tested before waiting for the payload, so the store is not left to fill up with a
            // piece that would be refused anyway.
            if (PacketOversize(f, soFar + (last ? 0 : kHeaderSize)))
                return Parse::kBroken;
            const uint64_t end = pos + kHeaderSize + pieceLength;
            // The payload is not all there yet. Neither pos nor packetSoFar has moved, so the next
            // call examines this same header again without counting the piece twice.
            if (end > total)
                return stop();
            f->packetSoFar = soFar;
            pos = end;
            if (!last)
                continue;
            // Join the pieces in place behind the first header.
            uint64_t joined = ReadBe32(bytes + *start + 4);
            // Closes the gaps left by the later headers. For payloads of 3, 2 and 4 bytes with
            // *start at 0, joined starts at 3 and at is 11; the 2 bytes move from 19 to 11, the 4
            // bytes from 29 to 13, and joined ends at 9 with at equal to end, 33.
            for (uint64_t at = *start + kHeaderSize + joined; at < end;) {
                // The length has to be read before the move, which writes over this piece's own
                // header. The next piece's header lies beyond the bytes written and stays intact.
                const uint32_t n = ReadBe32(bytes + at + 4);
                // The second piece moves down by 8 bytes, the third by 16 and so on, so a payload
                // longer than that distance overlaps its target and needs memmove.
                memmove(bytes + *start + kHeaderSize + joined, bytes + at + kHeaderSize, n);
                joined += n;
                at += kHeaderSize + n;
            }
            ZET_LOG_RECEIVED(gZetTransportLogCategory, "Calling callback for complete packet received, %lu bytes",
                             (unsigned long)joined);
            // The payload is one contiguous block inside the store. A packet without any payload
            // is delivered as well, with length 0.
            callback(framer, bytes + *start + kHeaderSize, (ZetSizeT)joined, ZET_TRUE, 0, callbackData);
            if (destroyed)
                return Parse::kDestroyed;
            *start = end;
            f->packetSoFar = 0;
        }
    });
}

// Each call becomes one piece on the wire at once, with a header covering all the caller's buffers
// together. Nothing is held back between calls, so *noList needs no look here.
ZetBool PacketSend(ZetStreamFramer *framer, void *, const ZetSocketBuffer *buffers, ZetSizeT count,
                   ZetBool lastPiece, ZetStreamFramerSendFunction send, void *sendData) {
    auto *f = reinterpret_cast<ZetPacketStreamFramer *>(framer);
    // Summed in 64 bits so that the test below sees the true total and not one already cut to 32
    // bits.
    uint64_t length = 0;
    for (ZetSizeT i = 0; i < count; ++i)
        length += buffers[i].length;
    if (length > 0xFFFFFFFFull)
        return ZET_FALSE; // a piece's length must fit its 32-bit field
    uint8_t header[kHeaderSize] = {'Z', 'E', 0, (uint8_t)(lastPiece ? 0 : 1),
                                   (uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8),
                                   (uint8_t)length};
    bool noList;
    return SendWithHeaders(
        &noList, framer, f->receiveBuffer.allocator, 1, [&](ZetSocketBuffer *list) { list[0] = {header, kHeaderSize}; },
        buffers, count, send, sendData);
}

// The RTP framer's two parsers differ only in whether a frame is delivered
// as its bytes arrive or once it is whole.
ZetBool RtpParse(ZetStreamFramer *framer, const uint8_t *data, ZetSizeT length, bool completeOnly,
                 ZetStreamFramerPacketCallback callback, void *callbackData) {
    // f->pending is the whole parse state: zero means a two-byte length comes next, anything else
    // is the number of frame bytes still to deliver.
    auto *f = reinterpret_cast<ZetRtpStreamFramer *>(framer);
    return RunParse(&f->receiveBuffer, &f->destructed, data, length,
                    [&](uint64_t total, uint64_t *consumed, const ZetBool &destroyed) {
        while (*consumed < total) {
            const uint8_t *bytes = Bytes(&f->receiveBuffer);
            if (f->pending == 0) {
                if (total - *consumed < 2)
                    break;
                // The length is consumed at once and remembered in pending, so it is not read
                // again while the frame is incomplete. The bytes 0x01 0x2C give 300. A zero length
                // leaves pending at 0, so the loop goes on to the next length without a callback.
                f->pending = ReadBe16(bytes + *consumed);
                *consumed += 2;
                continue;
            }
            // In this mode the frame's bytes stay in the store until all have arrived. From here
            // on n therefore equals pending, and complete is TRUE for each delivery.
            if (completeOnly && total - *consumed < f->pending)
                break;
            const uint64_t n = f->pending < total - *consumed ? f->pending : total - *consumed;
            f->pending -= (uint32_t)n;
            const ZetBool complete = f->pending == 0 ? ZET_TRUE : ZET_FALSE;
            if (completeOnly)
                ZET_LOG_RECEIVED(gZetTransportLogCategory, "Calling callback for complete packet received, %lu bytes",
                                 (unsigned long)n);
            else
                ZET_LOG_RECEIVED(gZetTransportLogCategory,
                                 "Calling callback for partial packet received, %lu bytes, complete=%s",
                                 (unsigned long)n, complete ? "TRUE" : "FALSE");
            // As in the packet framer, pending is settled beforehand because the callback may
            // destruct the framer.
            callback(framer, bytes + *consumed, (ZetSizeT)n, complete, 0, callbackData);
            if (destroyed)
                return Parse::kDestroyed;
            *consumed += n;
        }
        return Parse::kDone;
    });
}

ZetBool RtpParsePartial(ZetStreamFramer *framer, void *, const uint8_t *data, ZetSizeT length, uint32_t,
                        ZetStreamFramerPacketCallback callback, void *callbackData) {
    return RtpParse(framer, data, length, false, callback, callbackData);
}

ZetBool RtpParseCompleteOnly(ZetStreamFramer *framer, void *, const uint8_t *data, ZetSizeT length, uint32_t,
                             ZetStreamFramerPacketCallback callback, void *callbackData) {
    return RtpParse(framer, data, length, true, callback, callbackData);
}

// One RTP frame carries one length for the whole packet, which is known only at the last piece.
// Earlier pieces are therefore copied into sendBuffer and reported as success without anything
// being sent; the last call sends header, held bytes and its own buffers as a single frame.
ZetBool RtpSend(ZetStreamFramer *framer, void *, const ZetSocketBuffer *buffers, ZetSizeT count, ZetBool lastPiece,
                ZetStreamFramerSendFunction send, void *sendData) {
    auto *f = reinterpret_cast<ZetRtpStreamFramer *>(framer);
    if (!lastPiece) {
        for (ZetSizeT i = 0; i < count; ++i) {
            if (!Append(&f->sendBuffer, static_cast<const uint8_t *>(buffers[i].data), buffers[i].length)) {
                // Drops the pieces held so far too, so that no packet with a hole in it can be
                // sent later. The caller has to start the packet again from its first piece.
                ZetStringClear(&f->sendBuffer);
                return ZET_FALSE;
            }
        }
        return ZET_TRUE;
    }
    const ZetSizeT held = ZetStringLength(&f->sendBuffer);
    uint64_t total = held;
    for (ZetSizeT i = 0; i < count; ++i)
        total += buffers[i].length;
    // The length field has 16 bits. With 65000 bytes held, a last piece of 600 makes 65600, so the
    // whole packet is dropped and the next call starts a new one.
    if (total > 65535) {
        ZetStringClear(&f->sendBuffer);
        return ZET_FALSE;
    }
    // High byte first, matching what RtpParse reads: a total of 300 becomes 1 and 44.
    const uint8_t header[2] = {(uint8_t)(total >> 8), (uint8_t)total};
    // Held bytes take an entry of their own between the header and the caller's buffers, so they
    // go out without another copy.
    const ZetSizeT headerEntries = held > 0 ? 2 : 1;
    bool noList;
    const ZetBool result = SendWithHeaders(
        &noList, framer, f->receiveBuffer.allocator, headerEntries,
        [&](ZetSocketBuffer *list) {
            list[0] = {header, 2};
            if (held > 0)
                list[1] = {f->sendBuffer.chars, held};
        },
        buffers, count, send, sendData);
    // Once send was called the held pieces are dropped, whether it succeeded or not. If only the
    // list could not be allocated they are kept, and the same last piece can be tried again.
    if (!noList)
        ZetStringClear(&f->sendBuffer);
    return result;
}

} // namespace

// The base only stores the two functions and the pointer passed back to them as userData; it takes
// no ownership. The concrete framers plug in their parser and sender here.
ZetStreamFramer *ZetStreamFramerConstruct(ZetStreamFramer *framer, ZetStreamFramerDataReceivedFunction dataReceived,
                                          ZetStreamFramerSendDataFunction send, void *userData) {
    framer->dataReceived = dataReceived;
    framer->send = send;
    framer->userData = userData;
    return framer;
}

void ZetStreamFramerDestruct(ZetStreamFramer *) {}

ZetBool ZetStreamFramerDataReceived(ZetStreamFramer *framer, const uint8_t *data, ZetSizeT length, uint32_t reserved,
                                    ZetStreamFramerPacketCallback callback, void *callbackData) {
    return framer->dataReceived(framer, framer->userData, data, length, reserved, callback, callbackData);
}

ZetBool ZetStreamFramerSend(ZetStreamFramer *framer, const void *data, ZetSizeT length, ZetBool lastPiece,
                            ZetStreamFramerSendFunction send, void *sendData) {
    // Wraps the single buffer as a list of one, so each framer needs just one send function.
    const ZetSocketBuffer one = {data, length};
    return framer->send(framer, framer->userData, &one, 1, lastPiece, send, sendData);
}

ZetBool ZetStreamFramerSendMsg(ZetStreamFramer *framer, const ZetSocketBuffer *buffers, ZetSizeT count,
                               ZetBool lastPiece, ZetStreamFramerSendFunction send, void *sendData) {
    return framer->send(framer, framer->userData, buffers, count, lastPiece, send, sendData);
}

ZetPacketStreamFramer *ZetPacketStreamFramerConstruct(ZetPacketStreamFramer *framer, ZetBool completeOnly,
                                                      ZetAllocator *allocator) {
    // Done first, so a failure returns before anything else is set up and there is nothing to
    // undo.
    if (ZetStringConstructDefault(&framer->receiveBuffer, allocator) == nullptr)
        return nullptr;
    // The delivery mode is fixed here by the choice of parser; the sender is the same for both.
    ZetStreamFramerConstruct(&framer->baseFramer, completeOnly ? PacketParseCompleteOnly : PacketParsePartial,
                             PacketSend, framer);
    framer->remaining = 0;
    framer->destructed = nullptr;
    framer->lastPiece = ZET_FALSE;
    // The cap counts piece headers as well as payload, see PacketOversize.
    framer->maxPacketSize = ZET_PACKET_STREAM_FRAMER_DEFAULT_MAX_PACKET;
    framer->packetSoFar = 0;
    framer->scanned = 0;
    return framer;
}

void ZetPacketStreamFramerDestruct(ZetPacketStreamFramer *framer) {
    // The pointer is set only while a parse is running, when this destructor is called from a
    // delivery callback. Raising the flag makes the parse loop return without using the freed
    // framer.
    if (framer->destructed != nullptr)
        *framer->destructed = ZET_TRUE;
    ZetStringDestruct(&framer->receiveBuffer);
    ZetStreamFramerDestruct(&framer->baseFramer);
}

ZetRtpStreamFramer *ZetRtpStreamFramerConstruct(ZetRtpStreamFramer *framer, ZetBool completeOnly,
                                                ZetAllocator *allocator) {
    if (ZetStringConstructDefault(&framer->receiveBuffer, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructDefault(&framer->sendBuffer, allocator) == nullptr) {
        // The first string already exists at this point and has to be released, since a caller
        // that gets null has no framer to destruct.
        ZetStringDestruct(&framer->receiveBuffer);
        return nullptr;
    }
    ZetStreamFramerConstruct(&framer->baseFramer, completeOnly ? RtpParseCompleteOnly : RtpParsePartial, RtpSend,
                             framer);
    framer->pending = 0;
    framer->destructed = nullptr;
    return framer;
}

void ZetRtpStreamFramerDestruct(ZetRtpStreamFramer *framer) {
    // Same signal to a running parse as in the packet framer. Pieces still held in sendBuffer are
    // discarded unsent.
    if (framer->destructed != nullptr)
        *framer->destructed = ZET_TRUE;
    ZetStringDestruct(&framer->receiveBuffer);
    ZetStringDestruct(&framer->sendBuffer);
    ZetStreamFramerDestruct(&framer->baseFramer);
}
