// Parses arbitrary bytes as an RTCP datagram into a compound that keeps its
// records between inputs, failed parses included (so records are reused and
// rebuilt across classes, and a failed parse must leave valid records),
// writes what parsed back record by record, reparses that and requires the
// second writing to equal the first. Copies and partial packets run too.
#include <cstdlib>
#include <cstring>

#include "Rtp/ZetRtcpPacket.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

ZetAllocator *Heap() {
    static ZetAllocator heap;
    static const bool made = ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    (void)made;
    return &heap;
}

// Every record's wire form, in order; false when one cannot be written.
bool WriteAll(const ZetRtcpPacket *packet, ZetString *out) {
    ZetStringClear(out);
    for (ZetSizeT i = 0; i < ZetRtcpPacketGetCount(packet); ++i)
        if (!ZetRtcpSubpacketWritePacket(ZetRtcpPacketAt(packet, i), out))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZetRtcpPacket reused;
    static const bool made = ZetRtcpPacketConstruct(&reused, Heap()) != nullptr;
    (void)made;
    ZetString datagram, first, second;
    ZetStringConstructCStrLen(&datagram, reinterpret_cast<const char *>(data), size, Heap());
    ZetStringConstructDefault(&first, Heap());
    ZetStringConstructDefault(&second, Heap());
    // A datagram of skipped feedback alone parses to no records and writes nothing.
    if (ZetRtcpPacketAssignFromNetworkPacket(&reused, &datagram) && WriteAll(&reused, &first) && first.length > 0) {
        ZetRtcpPacket again;
        if (ZetRtcpPacketConstructFromNetworkPacket(&again, &first, Heap()) == nullptr)
            abort(); // what we write must parse
        if (!WriteAll(&again, &second) || !ZetStringEqual(&first, &second))
            abort();
        ZetRtcpPacket copy;
        if (ZetRtcpPacketConstructCopy(&copy, &again) != nullptr) {
            ZetRtcpPacketAssign(&copy, &reused);
            ZetSizeT next = 0;
            for (ZetSizeT start = 0; start < ZetRtcpPacketGetCount(&copy) &&
                                     ZetRtcpPacketGetPartialNetworkPacket(&copy, &second, start, 64, &again, &next);
                 start = next) {
            }
            ZetRtcpPacketDestruct(&copy);
        }
        ZetRtcpPacketDestruct(&again);
    }
    ZetStringDestruct(&datagram);
    ZetStringDestruct(&first);
    ZetStringDestruct(&second);
    return 0;
}
