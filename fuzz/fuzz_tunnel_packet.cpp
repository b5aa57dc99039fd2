// Feeds arbitrary bytes to a protocol stack as packets from its tunnel: the
// redacted RECEIVED trace, parsing, remote entities made and deleted, requests
// answered, responses and acknowledgements for unknown ids. Tunnel sends are
// refused, so answers fail at once; nothing may crash or touch memory outside.
#include <cstdlib>

#include "ProtocolStack/ZetProtocolStack.h"
#include "ZetFuzzHeap.h"

namespace {

ZetBool Refuse(ZetRemoteTunnel *, const char *, ZetSizeT, ZetVector<ZetTransactionPtr> *) {
    return ZET_FALSE;
}
void Forget(ZetRemoteTunnel *) {}
const ZetRemoteTunnelPlugIn kTable = {Refuse, Forget};
ZetRemoteTunnel gTunnel = &kTable;

ZetRemoteTunnel *MakeTunnel(ZetRemoteEntity *, void *, ZetAllocator *) {
    return &gTunnel;
}

ZetBool Answer(ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t, const ZetRequest *request, void *) {
    ZetResponse response;
    if (ZetResponseConstructCStr(&response, ZetRequestGetContentCStr(request), 0, ZetFuzzHeap()) == nullptr) {
        ZetRemoteEntitySendResponse(remote, t, nullptr);
        return ZET_TRUE;
    }
    ZetRemoteEntitySendResponse(remote, t, &response);
    ZetResponseDestruct(&response);
    return ZET_TRUE;
}

struct Fixture {
    ZetTimerManager timers;
    ZetProtocolStack stack;
    bool up = false;
    Fixture() {
        if (!ZetProtocolStackInitialize() || ZetTimerManagerConstruct(&timers, 16, 1, ZetFuzzHeap()) == nullptr ||
            ZetProtocolStackConstruct(&stack, &timers, nullptr, ZetFuzzHeap()) == nullptr)
            return;
        ZetProtocolStackTransportConfig config;
        ZetProtocolStackTransportConfigConstructReliable(&config);
        config.aggregationDelay = 0;
        ZetProtocolStackSetRequestHandler(&stack, Answer);
        up = ZetProtocolStackAddTunnel(&stack, "fuzz", &config, MakeTunnel) && ZetProtocolStackStart(&stack);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    if (!fixture.up)
        return 0;
    ZetProtocolStackProcessPacketFromTunnel(&fixture.stack, reinterpret_cast<const char *>(data), size, nullptr);
    return 0;
}
