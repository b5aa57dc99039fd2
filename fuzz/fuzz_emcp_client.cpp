// The EMCP client as the manager meets it: whole inbound byte streams (frames
// of the 8-byte header and EMCP documents) arrive on a connection of the
// client's own connection manager and go through its framing, the contact
// manager and the client's receive path: parse, version, sender and
// certificate checks, command dispatch with its answers, and acknowledgements
// matched to outstanding requests. The connection manager's stream transport
// is swapped for the in-memory fake, so everything runs on this thread.
//
// The first byte chooses the setting: bit 0 an outward contact to "mgr" with
// the six requests outstanding (ids 1 to 6; 0 went before the connection was
// up), bit 1 the stream on a second
// connection the manager opens instead of the contact's, bit 2 compatibility
// mode 204. The rest is the stream. Afterwards every outstanding request times
// out, so the no-acknowledgement path runs too. A fresh client per input keeps
// runs reproducible.
#include <string>

#include "ZetFuzzHeap.h"
#include "conference-server/ZetCsEmcpClient.h"
#include "support/ZetFakeTransport.h"

namespace {

ZetTime gNow = 1000 * 1000000000LL;
ZetTime Now(void *) { return gNow; }

// The owner answers what it is asked, as the endpoint client does.
void StartUpdates(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k) {
    ZetCsEmcpClientSendStartUpdatesResponse(c, k, 0);
}
void JoinConf(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k, const ZetString *, const ZetString *,
              ZetBool, const ZetString *, const ZetString *, const ZetString *, const ZetDataBuffer *) {
    ZetCsEmcpClientSendJoinConfResponse(c, k, 1);
}
void LeaveConf(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k) {
    ZetCsEmcpClientSendLeaveConfResponse(c, k, 0);
}
void StartRing(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k, const ZetString *, uint32_t,
               const ZetDataBuffer *) {
    ZetCsEmcpClientSendStartRingResponse(c, k, 0);
}
void StopRing(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k) {
    ZetCsEmcpClientSendStopRingResponse(c, k, 0);
}
void StartAlert(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k, const ZetString *,
                const ZetDataBuffer *) {
    ZetCsEmcpClientSendStartAlertResponse(c, k, 0);
}
void StopAlert(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k, uint32_t) {
    ZetCsEmcpClientSendStopAlertResponse(c, k, 0);
}
void EndpointStatus(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k) {
    ZetCsEmcpClientSendEndpointStatusResponse(c, k, nullptr, nullptr, ZET_FALSE, 0, ZET_FALSE, 0);
}
void AppMsg(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k, const ZetDataBuffer *message) {
    ZetCsEmcpClientSendAppMsgResponse(c, k, 0, message);
}
void Reset(ZetCsEmcpClient *c, void *, const ZetCsEmcpCommandContext *k, uint32_t) {
    ZetCsEmcpClientSendResetResponse(c, k, 0);
}
void JoinAck(ZetCsEmcpClient *, void *, void *, ZetBool, uint32_t, const ZetString *, const ZetString *,
             const ZetString *) {}
void ExitAck(ZetCsEmcpClient *, void *, void *, ZetBool) {}
void HeartbeatAck(ZetCsEmcpClient *, void *, void *, ZetBool, uint32_t) {}
void ResultAck(ZetCsEmcpClient *, void *, void *, ZetBool, uint32_t) {}
void ConnCheckAck(ZetCsEmcpClient *, void *, void *, ZetBool, const ZetString *, const ZetString *) {}
void Connect(ZetCsEmcpClient *, void *, const ZetString *, const ZetString *, const ZetString *, ZetBool) {}

const ZetCsEmcpClientCallbacks kCallbacks{StartUpdates, JoinConf,  LeaveConf,    StartRing, StopRing,
                                          StartAlert,   StopAlert, EndpointStatus, AppMsg,  Reset,
                                          JoinAck,      ExitAck,   HeartbeatAck, ResultAck, ResultAck,
                                          ConnCheckAck, Connect};

struct Text {
    ZetString s;
    explicit Text(const char *text) { ZetStringConstructCStr(&s, text, ZetFuzzHeap()); }
    ~Text() { ZetStringDestruct(&s); }
};

void SendRequests(ZetCsEmcpClient *client) {
    Text name("Room");
    ZetDataBuffer event;
    ZetDataBufferConstruct(&event, "glix", 4, ZetFuzzHeap());
    ZetCsEmcpClientSendConnCheck(client, nullptr);
    ZetCsEmcpClientSendJoin(client, nullptr, nullptr, nullptr, &name.s, nullptr, nullptr, 25);
    ZetCsEmcpClientSendHeartbeat(client, nullptr);
    ZetCsEmcpClientSendExit(client, nullptr);
    ZetCsEmcpClientSendEndpointChanged(client, nullptr, nullptr, nullptr, ZET_TRUE, 3, ZET_FALSE, 0);
    ZetCsEmcpClientSendAppEvent(client, nullptr, &event);
    ZetDataBufferDestruct(&event);
}

void Run(const uint8_t *data, size_t size) {
    const uint8_t setting = data[0];
    const std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);
    ZetCsEmcpSetCompatibilityMode((setting & 4) != 0 ? ZET_CS_EMCP_MODE_VERSION_105 : ZET_CS_EMCP_MODE_CURRENT);
    ZetTimerManager timers;
    if (ZetTimerManagerConstruct(&timers, 16, 1, ZetFuzzHeap()) == nullptr)
        return;
    ZetTimerManagerSetClock(&timers, Now, nullptr);
    ZetFakeTransport fake(ZetFakeTransport::Kind::kStream, false);
    {
        Text ep("ep-1");
        ZetCsEmcpClient client{};
        if (ZetCsEmcpClientConstruct(&client, nullptr, &ep.s, &timers, 1, 0, nullptr, -1, ZET_FALSE, &kCallbacks,
                                     nullptr) == nullptr) {
            ZetTimerManagerDestruct(&timers);
            return;
        }
        ZetCsConnMgr *manager = &client.contactMgr.connectionManager;
        manager->topTransport = fake.get();
        ZetTransportAddress local;
        ZetTransportAddressConstructFromString(&local, fake.get(), "127.0.0.1:17992", 15);
        ZetCsConnMgrListener *listener = ZetCsConnMgrListenerCreate(manager, fake.get(), &local, ZetFuzzHeap());
        ZetTransportAddressDestruct(&local);
        if (listener != nullptr && !ZetContainers::VectorPushBack(&manager->listeners, &listener))
            ZetCsConnMgrListenerDestroy(listener);
        ZetCsEmcpClientStart(&client);

        ZetTransportConnection *target = nullptr;
        if ((setting & 1) != 0) {
            Text id("mgr"), address("127.0.0.1:1");
            ZetCsEmcpClientChangeNmAddress(&client, &id.s, &address.s);
            // The first request makes the connection; the fake sends only once it is up.
            ZetCsEmcpClientSendHeartbeat(&client, nullptr);
            fake.completePending(true);
            SendRequests(&client);
            if (!fake.connections().empty())
                target = fake.connections().front();
        }
        if ((target == nullptr || (setting & 2) != 0) && listener != nullptr && listener->socket != nullptr)
            target = fake.accept(listener->socket, "127.0.0.1:5000");
        if (target != nullptr && !fake.destroyed(target))
            fake.receive(target, stream);
        gNow += 30 * 1000000000LL; // past every acknowledgement time-out and the accepted connections' auto-close
        ZetTimerManagerRunDue(&timers);
        ZetCsEmcpClientStop(&client);
        ZetCsEmcpClientDestruct(&client);
    }
    ZetTimerManagerDestruct(&timers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetCsEmcpInitialize() == ZET_TRUE;
    if (!up || size == 0)
        return 0;
    Run(data, size);
    return 0;
}
