// Hands arbitrary datagrams to a started client media session as a peer's
// packets would arrive: through the video connection's RTP session, on its RTP
// or its RTCP socket (first input byte). The session knows a remote source
// (primary 1000, secondary 1001 for RTX and ULP FEC) with a fake decoder, a
// local source (2000, secondary 2001) that feedback may name, and the tfrc,
// session-seq and energy extensions (ids 1 to 3), so packets reach the
// receiver's recovery, the RTCP dispatch and the ABA.
#include <cstdlib>

#include "Os/ZetTimer.h"
#include "Rtp/ZetRtpExtensionHeader.h"
#include "ZetFuzzHeap.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientReceiver.h"
#include "support/ZetFakeCodecPlugIn.h"
#include "transport/ZetUdpTransport.h"

namespace {

void AddFormat(ZetVector_ZetMedia *formats, ZetMedia *m) {
    ZetVector_ZetMediaPushBack(formats, m);
    ZetMediaDestruct(m);
}

ZetSource MakeSource(uint32_t id, uint32_t secondary, ZetAllocator *heap) {
    ZetSource source;
    ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, id, heap);
    source.secondaryId = secondary;
    source.secondaryIdPresent = ZET_TRUE;
    return source;
}

struct Bed {
    ZetSocketEngine engine;
    ZetUdpTransport udp;
    ZetTimerManager timers;
    ZetClientMediaSession session;
    ZetMediaConnection *connection = nullptr;
    ZetTransport *transport = nullptr;
    ZetTransportAddress peer;
    ZetFakeCodecLog codec;
    bool up = false;

    Bed() {
        ZetAllocator *heap = ZetFuzzHeap();
        if (!ZetClientInitialize() || ZetSocketEngineConstruct(&engine, heap) == nullptr ||
            ZetUdpTransportConstruct(&udp, &engine, heap) == nullptr ||
            ZetTimerManagerConstruct(&timers, 16, 1, heap) == nullptr ||
            ZetClientMediaSessionConstruct(&session, "fuzz@example.org", "Fuzz", ZET_FALSE, nullptr, &timers, nullptr,
                                           heap, nullptr) == nullptr)
            return;
        transport = ZetUdpTransportGetTransport(&udp);
        ZetTransportAddressConstructFromString(&peer, transport, "192.168.1.20:5004", 17);
        ZetConnection video;
        ZetConnectionConstruct(&video, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, heap);
        for (uint32_t componentType : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
            ZetComponent component;
            ZetComponentConstruct(&component, componentType, nullptr, heap);
            ZetTransportAddress a;
            ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
            a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
            ZetComponentAddAddress(&component, &a);
            ZetTransportAddressDestruct(&a);
            ZetConnectionAddComponent(&video, &component);
            ZetComponentDestruct(&component);
        }
        ZetVector_ZetMedia formats;
        ZetVector_ZetMediaConstructDefault(&formats, heap);
        ZetMedia m;
        ZetMediaConstruct(&m, 96, "H264-SVC", heap);
        m.clockRate = 90000;
        AddFormat(&formats, &m);
        ZetMediaConstructRtx(&m, 98, 90000, 96, heap);
        AddFormat(&formats, &m);
        ZetMediaConstructUlpfec(&m, 100, 90000, heap);
        ZetClientMediaSessionSetFecFormat(&session, ZET_MEDIA_TYPE_VIDEO, &m);
        AddFormat(&formats, &m);
        ZetConnectionSetReceiveMedia(&video, &formats);
        ZetVector_ZetMediaDestruct(&formats);
        connection = ZetClientMediaSessionAddMediaConnection(&session, &video);
        ZetConnectionDestruct(&video);
        if (connection == nullptr)
            return;
        ZetRtpExtensionHeaderParserSetHandler(&connection->extensionParser, 1, ZetTfrcExtensionHandler, nullptr);
        ZetRtpExtensionHeaderParserSetHandler(&connection->extensionParser, 2, ZetSessionSeqExtensionHandler, nullptr);
        ZetRtpExtensionHeaderParserSetHandler(&connection->extensionParser, 3, ZetEnergyExtensionHandler, nullptr);
        ZetClientMediaSessionSetDecoderPlugIn(&session, "H264-SVC", ZetFakeDecoderType(),
                                              ZetFakeCodecUserValue(&codec));
        // The decoder asks for a NACK window, so recovery paths touch the NACK tracker.
        codec.nackWindow = 64;
        ZetSource remote = MakeSource(1000, 1001, heap), local = MakeSource(2000, 2001, heap);
        uint32_t status = 0;
        up = ZetClientMediaSessionRegisterRemoteSource(&session, &remote, nullptr) != nullptr &&
             ZetClientMediaSessionRegisterLocalSource(&session, &local, nullptr, &status) != nullptr &&
             ZetClientMediaSessionStart(&session);
        ZetSourceDestruct(&remote);
        ZetSourceDestruct(&local);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Bed bed;
    if (!bed.up || size == 0)
        return 0;
    ZetRtpSession *rtp = &bed.connection->rtpSession;
    ZetTransportSocket *socket = (data[0] & 1) ? rtp->rtcpSocket : rtp->rtpSocket;
    ZetRtpSessionProcessPacket(const_cast<ZetTransportReceiver *>(&rtp->receiver), socket, data + 1, size - 1,
                               bed.transport, &bed.peer, nullptr);
    // Decoded packets are only counted; keep the record bounded.
    std::lock_guard<std::mutex> lock(bed.codec.mutex);
    if (bed.codec.packets.size() > 1024)
        bed.codec.packets.clear();
    return 0;
}
