// Drives the decoder plug-in's tracking step with what a peer sends: the input
// is a run of records {16-bit sequence number, length byte, RTP payload}, each
// handed to ProcessPacketForTracker (STAP-A walk, PACSI, SEI, tracker). The
// tracker's reports must pair up (no number asked for twice, every answer to an
// open request) and the ring must never be left; destruction answers the rest.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "Os/ZetMutex.h"
#include "ZetFuzzHeap.h"
#include "plugins/ZetH264SvcPacketTracker.h"

namespace {

std::set<uint16_t> gOutstanding;

void Check(bool condition) {
    if (!condition)
        abort();
}

void SendNack(void *, uint16_t seq) { Check(gOutstanding.insert(seq).second); }
void WithdrawNack(void *, uint16_t seq) { Check(gOutstanding.erase(seq) == 1); }
void RequestIntra(void *) {}

// Arrivals (reason 3) are not withdrawn by the host; they still answer their request.
void NotNeeded(ZetH264SvcPacketTracker *tracker, uint16_t seq, uint32_t reason) {
    if (reason == ZET_H264_SVC_PACKET_RECEIVED)
        Check(gOutstanding.erase(seq) == 1);
    SvcPacketNotNeeded(tracker, seq, reason);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetH264PayloadInitialize();
    if (!up)
        return 0;
    ZetAllocator *heap = ZetFuzzCountingHeap();
    const int liveBefore = gZetFuzzLiveBlocks;
    ZetMutex lock;
    ZetMutexConstruct(&lock);
    ZetH264SvcTrackerHost host{};
    host.lock = &lock;
    host.sourceId = 1;
    host.sendNack = SendNack;
    host.withdrawNack = WithdrawNack;
    host.requestIntra = RequestIntra;
    host.allocator = heap;
    // A small ring, so that inputs of a few packets reach its edges.
    Check(ZetH264SvcPacketTrackerConstruct(&host.tracker, 1 + (size > 0 ? data[0] % 64 : 0), SvcPacketNeeded, NotNeeded,
                                           &host, heap) != nullptr);
    gOutstanding.clear();
    size_t at = size > 0 ? 1 : 0;
    while (at + 3 <= size) {
        const uint16_t seq = uint16_t(data[at] << 8 | data[at + 1]);
        const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        // An exact-size copy, so that a read past the payload is caught.
        std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + length);
        ZetDataBuffer payload{nullptr, bytes.data(), (uint32_t)bytes.size(), 0};
        ZetBool duplicate = ZET_FALSE;
        ProcessPacketForTracker(&host, seq, &payload, &duplicate);
        at += 3 + length;
    }
    ZetH264SvcTrackerHostDestruct(&host);
    Check(gOutstanding.empty());
    ZetMutexDestruct(&lock);
    Check(gZetFuzzLiveBlocks == liveBefore);
    return 0;
}
