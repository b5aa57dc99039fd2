// Feeds arbitrary bytes to an RTCP session as received compounds (the first
// input byte splits the rest into two datagrams), with members, NACK windows
// and FIRs in place, then runs its timers so every member the peer made is
// reported. Remote members stay within the session's cap.
#include <cstdlib>

#include "Rtp/ZetRtcpSession.h"
#include "Rtp/ZetRtp.h"
#include "ZetFuzzHeap.h"

namespace {

ZetTime gNow = 1000000000000LL;
ZetTime Clock(void *) { return gNow; }
void Send(ZetRtcpSession *, const ZetString *bytes) {
    if (bytes->length < 8 || bytes->length > 1300)
        abort();
}
void Received(ZetRtcpSession *, ZetRtcpSubpacket *) {}
void Removed(ZetRtcpSession *, uint32_t) {}

void Feed(ZetRtcpSession *session, const uint8_t *data, size_t size, ZetAllocator *heap) {
    ZetDataBuffer buffer;
    if (ZetDataBufferConstruct(&buffer, data, size, heap) == nullptr)
        return;
    ZetRtcpSessionRtcpReceived(session, &buffer);
    ZetDataBufferDestruct(&buffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetRtpInitialize() != ZET_FALSE;
    if (!up || size == 0)
        return 0;
    ZetAllocator *heap = ZetFuzzHeap();
    ZetTimerManager manager;
    if (ZetTimerManagerConstruct(&manager, 4, 1, heap) == nullptr)
        return 0;
    ZetTimerManagerSetClock(&manager, Clock, nullptr);
    ZetMutex lock;
    ZetMutexConstruct(&lock);
    ZetRtcpSession session;
    if (ZetRtcpSessionConstruct(&session, ZET_RTCP_PROFILE_AVPF, 1, Send, Received, Removed, Removed, &manager,
                                100000000, 90000, 64000, nullptr, &lock, heap) != nullptr) {
        ZetRtcpSessionSetMaxRemoteMembers(&session, 16);
        ZetRtcpSessionSetLocalMemberSdesItem(&session, 1, ZET_RTCP_SDES_CNAME, "fuzz@example");
        ZetRtcpSessionSendFir(&session, 9);
        ZetRtcpSessionSetNackWindow(&session, 9, 64);
        ZetRtcpSessionSendNack(&session, 9, 3);
        ZetRtcpSessionStartRtcp(&session);
        const size_t split = 1 + data[0] % size;
        Feed(&session, data + 1, split - 1, heap);
        Feed(&session, data + split, size - split, heap);
        if (ZetRtcpSessionGetRemoteMemberCount(&session) > 16)
            abort();
        for (int i = 0; i < 4; ++i) {
            gNow += 200000000;
            ZetTimerManagerRunDue(&manager);
        }
        ZetRtcpSessionRemoveAllLocalMembers(&session, "done");
        ZetRtcpSessionStopRtcp(&session);
        ZetRtcpSessionDestruct(&session);
    }
    ZetMutexDestruct(&lock);
    ZetTimerManagerDestruct(&manager);
    return 0;
}
