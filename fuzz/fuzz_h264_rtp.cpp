// Feeds an RTP payload, as a peer sends it, to every H.264 payload-format reader
// (STAP-A cursor and reader, FU-A, SVC header, PACSI in both forms) and to the
// intra and layer queries; what parses is written back and must parse the same.
// The payload is a view of an exact-size copy, so a read past it is caught.
#include <cstdlib>
#include <vector>

#include "ZetFuzzHeap.h"
#include "plugins/ZetH264SvcRtp.h"

namespace {

// Aborts rather than asserts, so a broken round trip stops the run even in a build with NDEBUG.
void Check(bool condition) {
    if (!condition)
        abort();
}

bool SameUnits(const ZetVector_ZetDataBuffer *a, const ZetVector_ZetDataBuffer *b) {
    return ZetVector_ZetDataBufferEqual(a, b);
}

// A view without a block of its own over the caller's bytes (nothing to release).
ZetDataBuffer ViewOf(std::vector<uint8_t> &bytes) {
    // The view borrows the vector's storage, so the vector must outlive it and must not be resized
    // while the view is in use.
    return ZetDataBuffer{nullptr, bytes.data(), (uint32_t)bytes.size(), 0};
}

// Both vectors are constructed before the first parse and destructed at the end whatever the
// parses return, so a packet refused halfway still has its collected units released.
void StapA(const ZetDataBuffer *packet, ZetAllocator *heap) {
    ZetVector_ZetDataBuffer units, again;
    ZetVector_ZetDataBufferConstructDefault(&units, heap);
    ZetVector_ZetDataBufferConstructDefault(&again, heap);
    if (ZetH264RtpPacketParseStapA(packet, &units)) {
        ZetDataBuffer rebuilt;
        ZetDataBufferConstructWithCapacity(&rebuilt, 0, nullptr);
        if (ZetH264RtpPacketBuildStapA(&units, &rebuilt, heap)) {
            // The parse must run first, as it fills the vector that the comparison then reads. A
            // build that fails is accepted; one that succeeds has to yield equal units.
            Check(ZetH264RtpPacketParseStapA(&rebuilt, &again) && SameUnits(&units, &again));
            ZetVector_ZetDataBufferClear(&again);
        }
        ZetDataBufferDestruct(&rebuilt);
        for (ZetSizeT i = 0; i < ZetVector_ZetDataBufferSize(&units); ++i) {
            const ZetDataBuffer *unit = ZetVector_ZetDataBufferAt(&units, i);
            ZetH264SvcNalHeader header;
            // The results of these three calls are ignored: a unit may well be no SVC or PACSI
            // unit, and only the reads themselves are being exercised.
            ZetH264SvcNalHeaderParseFromStart(&header, unit);
            ZetH264SvcPacsiInfo info;
            ZetH264SvcPacsiParseFromStart(&info, unit);
            ZetH264RtpPacketContainsIntraOrParameterSet(unit);
        }
    }
    // The cursor by itself, to its end.
    ZetDataBuffer reader;
    // The cursor advances the buffer it is given, so it works on a copy and the packet stays whole
    // for the later readers.
    ZetDataBufferConstructCopy(&reader, packet);
    ZetDataBuffer unit;
    ZetBool error = ZET_FALSE;
    // Each unit handed out is released before the next call overwrites it. The error flag is not
    // examined, since a malformed packet is an ordinary end here.
    while (ZetH264RtpPacketGetNextNalFromStapA(&reader, &unit, &error))
        ZetDataBufferDestruct(&unit);
    ZetDataBufferDestruct(&reader);
    ZetVector_ZetDataBufferDestruct(&again);
    ZetVector_ZetDataBufferDestruct(&units);
}

void FuA(const ZetDataBuffer *packet, ZetAllocator *heap) {
    ZetDataBuffer payload;
    ZetBool start = ZET_FALSE, end = ZET_FALSE;
    uint8_t header = 0;
    // Nothing is released on this return, so a refused packet must leave no block in payload; the
    // live-block check at the end of the run would show one.
    if (!ZetH264RtpPacketParseFuA(packet, &payload, &start, &end, &header))
        return;
    // The payload as the middle fragment of a unit, written and read back.
    std::vector<uint8_t> unitBytes(1 + payload.length);
    // The unit is rebuilt as the header byte plus the fragment's bytes, so a 5-byte payload makes
    // a 6-byte unit.
    unitBytes[0] = header;
    if (payload.length > 0)
        memcpy(unitBytes.data() + 1, payload.data, payload.length);
    ZetDataBuffer unit = ViewOf(unitBytes), fragment, readBack;
    ZetDataBufferConstructWithCapacity(&fragment, 0, nullptr);
    if (payload.length > 0 && ZetH264RtpPacketBuildFuA(&unit, 1, unitBytes.size(), &fragment, heap)) {
        // Both flags start at the opposite of what is expected, so a parser that leaves them
        // unwritten fails the check. The fragment starts at offset 1, past the header, and runs to
        // the unit's end: start clear, end set.
        ZetBool s2 = ZET_TRUE, e2 = ZET_FALSE;
        uint8_t h2 = 0;
        Check(ZetH264RtpPacketParseFuA(&fragment, &readBack, &s2, &e2, &h2));
        Check(!s2 && e2 && h2 == header && ZetDataBufferEqual(&readBack, &payload));
        ZetDataBufferDestruct(&readBack);
    }
    ZetDataBufferDestruct(&fragment);
    ZetDataBufferDestruct(&payload);
}

void Pacsi(const ZetDataBuffer *packet, unsigned bitOffset, ZetAllocator *heap) {
    ZetH264SvcPacsi pacsi, again;
    ZetH264SvcPacsiConstruct(&pacsi, heap);
    ZetH264SvcPacsiConstruct(&again, heap);
    if (ZetH264SvcPacsiParseWithNalUnitsFromStart(&pacsi, packet, heap) != nullptr) {
        ZetDataBuffer written;
        ZetDataBufferConstructWithCapacity(&written, 0, nullptr);
        if (ZetH264SvcPacsiWriteWithNalUnits(&pacsi, &written, heap)) {
            Check(ZetH264SvcPacsiParseWithNalUnitsFromStart(&again, &written, heap) != nullptr);
            // This compares raw bytes, so every field and any padding in info takes part.
            Check(memcmp(&again.info, &pacsi.info, sizeof pacsi.info) == 0);
            Check(SameUnits(&again.nalUnits, &pacsi.nalUnits));
        }
        ZetDataBufferDestruct(&written);
    }
    // The reader forms at an arbitrary bit position.
    ZetDataBuffer reader;
    ZetDataBufferConstructCopy(&reader, packet);
    // The offset is 0 to 15 and is not held against the packet's length: with a 1-byte packet, 11
    // already lies past its 8 bits, and the readers have to cope with that.
    reader.bitPos = bitOffset;
    ZetH264SvcNalHeader header;
    if (ZetH264SvcNalHeaderParse(&header, &reader) != nullptr) {
        ZetDataBuffer written;
        ZetDataBufferConstructWithCapacity(&written, 0, nullptr);
        ZetH264SvcNalHeader back;
        Check(ZetH264SvcNalHeaderWrite(&header, &written, heap) &&
              ZetH264SvcNalHeaderParseFromStart(&back, &written) != nullptr &&
              ZetH264SvcNalHeaderEqual(&back, &header));
        ZetDataBufferDestruct(&written);
    }
    // The position is set again before each reader, as the one before may have moved it.
    reader.bitPos = bitOffset;
    ZetH264SvcPacsiInfo info;
    ZetH264SvcPacsiParse(&info, &reader);
    reader.bitPos = bitOffset;
    // Here pacsi may still hold the units of the first parse, so this also covers parsing into a
    // used record.
    ZetH264SvcPacsiParseWithNalUnits(&pacsi, &reader, heap);
    ZetDataBufferDestruct(&reader);
    ZetH264SvcPacsiDestruct(&again);
    ZetH264SvcPacsiDestruct(&pacsi);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetH264PayloadInitialize();
    if (!up)
        return 0;
    ZetAllocator *heap = ZetFuzzCountingHeap();
    // The count is taken as a baseline and compared for equality at the end, so blocks that were
    // live before this input do not matter.
    const int liveBefore = gZetFuzzLiveBlocks;
    std::vector<uint8_t> bytes(data, data + size);
    const ZetDataBuffer packet = ViewOf(bytes);

    ZetH264RtpPacketContainsIntraOrParameterSet(&packet);
    uint8_t t = 0, d = 0, q = 0;
    ZetH264SvcRtpPacketGetLayerInfo(&packet, &t, &d, &q);
    StapA(&packet, heap);
    FuA(&packet, heap);
    // The last input byte also serves as the bit offset: 0x2B is 43, and 43 % 16 gives 11. An
    // empty input uses 0.
    Pacsi(&packet, size > 0 ? data[size - 1] % 16 : 0, heap);
    Check(gZetFuzzLiveBlocks == liveBefore);
    return 0;
}
