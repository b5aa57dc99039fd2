// Feeds the helper server what a local peer sends: the first byte picks the
// service (even: TCP, odd: UDP) and, for TCP, where the stream is cut into
// reads; the rest is the request text or the datagram. Replies go to a
// connection stand-in; posted records are checked for their sizes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Os/ZetOs.h"
#include "app/AppHelperServer.h"
#include "app/AppLogCategory.h"
#include "app/AppLogic.h"

namespace {

std::string gSent;

ZetBool Send(ZetTransportConnection *, const void *data, ZetSizeT length) {
    gSent.append(static_cast<const char *>(data), length);
    return ZET_TRUE;
}

// Only the entries the server calls; the wrappers answer for the empty ones.
const ZetTransportConnectionPlugIn kConnectionTable = [] {
    ZetTransportConnectionPlugIn table{};
    table.send = Send;
    return table;
}();
ZetTransportConnection gConnection = &kConnectionTable;

ZetTransportConnection *CreateConnection(ZetTransportSocket *, const ZetTransportAddress *, void *, int32_t *status) {
    *status = ZET_TRANSPORT_CONNECTION_CONNECTED;
    return &gConnection;
}
void DestroyConnection(ZetTransportSocket *, ZetTransportConnection *) {}

const ZetTransportSocketPlugIn kSocketTable = [] {
    ZetTransportSocketPlugIn table{};
    table.createConnection = CreateConnection;
    table.destroyConnection = DestroyConnection;
    return table;
}();
ZetTransportSocket gSocket = &kSocketTable;

ZetBool Sink(uint32_t type, const void *, uint32_t size, AppLogic *) {
    const bool expected = (type == APP_HELPEREVENT_SIGNIN && size == 5296) ||
                          (type == APP_HELPEREVENT_CLIENT_LINK && size == APP_HELPER_SERVER_CLIENT_LINK_SIZE);
    if (!expected)
        abort();
    return ZET_TRUE;
}

AppLogic *Logic() {
    static AppLogic *logic = [] {
        auto *made = new AppLogic{};
        ZetMutexConstruct(&made->lock);
        made->clientLinkEnabled = 1;
        return made;
    }();
    return logic;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetOsInitialize() && AppLogRegisterCategory();
    if (!up || size < 1 || size > 4 * APP_HELPER_SERVER_REQUEST_LIMIT)
        return 0;
    AppHelperServerConfiguration configuration{};
    strcpy(configuration.endpointId, "EID");
    configuration.port = 8080;
    AppHelperServer server{};
    if (AppHelperServerConstruct(&server, &configuration, Sink, Logic(), nullptr) == nullptr)
        return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    gSent.clear();
    if (selector & 1) {
        ZetTransportReceiverProcessPacket(AppHelperServerGetReceiver(&server, APP_HELPER_SERVER_UDP_IPV4), &gSocket,
                                          data, size, nullptr, nullptr, nullptr);
    } else {
        ZetTransportReceiver *receiver = AppHelperServerGetReceiver(&server, APP_HELPER_SERVER_TCP_IPV4);
        void *user = ZetTransportReceiverNewConnection(receiver, &gSocket, &gConnection, nullptr);
        if (user != nullptr) {
            // Reads of (selector / 2 + 1) bytes, as a stream may arrive.
            const size_t step = size_t(selector / 2) + 1;
            size_t at = 0;
            do {
                const size_t n = std::min(step, size - at);
                ZetTransportReceiverProcessData(receiver, &gConnection, user, data + at, n, nullptr, nullptr);
                at += n;
            } while (at < size && server.connections != nullptr);
            if (server.connections != nullptr)
                ZetTransportReceiverConnectionClosed(receiver, &gConnection, user);
        }
    }
    AppHelperServerStop(&server);
    AppHelperServerDestruct(&server);
    return 0;
}
