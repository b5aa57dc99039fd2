// Hands arbitrary datagrams to an RTP session's receive entry, on its RTP or
// RTCP socket and from a private or a public source (first input byte). The
// session's destination starts private; it may only ever move to the public
// source, and only after a packet from a source the session already knew.
#include <cstdlib>
#include <cstring>

#include "Rtp/ZetRtp.h"
#include "Rtp/ZetRtpSession.h"
#include "ZetFuzzHeap.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Built once and shared by all inputs, so the session keeps what earlier datagrams taught it, and
// the effect of an input can depend on those before it.
struct Bed {
    ZetSocketEngine engine;
    ZetUdpTransport udp;
    ZetTimerManager timers;
    ZetRtpSession session;
    ZetTransport *transport = nullptr;
    ZetTransportAddress sources[2];
    bool up = false;

    // Each step needs the one before it, as the transport is built on the engine, and the first
    // failure returns with up still false, which turns every input into a no-op.
    Bed() {
        ZetAllocator *heap = ZetFuzzHeap();
        if (!ZetRtpInitialize() || ZetSocketEngineConstruct(&engine, heap) == nullptr ||
            ZetUdpTransportConstruct(&udp, &engine, heap) == nullptr ||
            ZetTimerManagerConstruct(&timers, 16, 1, heap) == nullptr)
            return;
        transport = ZetUdpTransportGetTransport(&udp);
        const ZetRtpSessionParams params = {1,       nullptr, nullptr,     nullptr, nullptr, nullptr, &timers,
                                            1000000000, 90000,   nullptr, heap};
        ZetVector_ZetTransportAddress local, remote;
        ZetVector_ZetTransportAddressConstructDefault(&local, heap);
        ZetVector_ZetTransportAddressConstructDefault(&remote, heap);
        ZetTransportAddress a;
        // The last argument is the length of the text, 11 characters here, and must change with
        // it. Port 0 lets the system choose a free port.
        ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
        ZetVector_ZetTransportAddressPushBack(&local, &a);
        ZetTransportAddressDestruct(&a);
        ZetTransportAddressConstructFromString(&a, transport, "192.168.1.20:5004", 17);
        ZetVector_ZetTransportAddressPushBack(&remote, &a);
        ZetTransportAddressDestruct(&a);
        // The first source equals the session's destination; the second is the public one, which
        // the session is not told about.
        ZetTransportAddressConstructFromString(&sources[0], transport, "192.168.1.20:5004", 17);
        ZetTransportAddressConstructFromString(&sources[1], transport, "203.0.113.7:7000", 16);
        up = ZetRtpSessionConstructFull(&session, ZET_RTCP_PROFILE_AVPF, &params, 25000, &local, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, heap) != nullptr &&
             ZetRtpSessionSetDestinations(&session, &remote, nullptr, nullptr, nullptr);
        ZetVector_ZetTransportAddressDestruct(&local);
        ZetVector_ZetTransportAddressDestruct(&remote);
    }
};

// True when the connection points at one of the two permitted places. The private host matches on
// its first 13 characters, so its port is free, while the colon keeps out an address such as
// 192.168.1.200. The public source must match in address and port. A connection without a remote
// address counts as not allowed.
bool Allowed(ZetTransportConnection *connection) {
    ZetTransportAddress remote;
    if (!ZetTransportConnectionGetRemoteAddress(connection, &remote))
        return false;
    char text[64] = "";
    ZetSocketAddressGetAddressAsStr(ZetTransportAddressGetSocketAddress(&remote), text, sizeof text);
    ZetTransportAddressDestruct(&remote);
    return strncmp(text, "192.168.1.20:", 13) == 0 || strcmp(text, "203.0.113.7:7000") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Bed bed;
    if (!bed.up || size == 0)
        return 0;
    // Bit 0 picks the socket and bit 1 the source: a first byte of 2 means the RTP socket and the
    // public source, 1 the RTCP socket and the private one.
    ZetTransportSocket *socket = (data[0] & 1) ? bed.session.rtcpSocket : bed.session.rtpSocket;
    const ZetTransportAddress *source = &bed.sources[(data[0] >> 1) & 1];
    // An input of one byte arrives as an empty datagram.
    ZetRtpSessionProcessPacket(const_cast<ZetTransportReceiver *>(&bed.session.receiver), socket, data + 1, size - 1,
                               bed.transport, source, nullptr);
    // Both connections are checked after every datagram, whichever socket received it, since one
    // packet might move either.
    if (!Allowed(bed.session.rtpConnection) || !Allowed(bed.session.rtcpConnection))
        abort();
    return 0;
}
