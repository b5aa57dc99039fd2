// Carries what users send over a ZetFakeTransport to the far end, in order,
// until nothing more moves (a delivery may send again); every message carried
// stays in `wire`. The caller says how one message reaches the far end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/ZetFakeTransport.h"

struct ZetFakeTransportPump {
    std::map<ZetTransportConnection *, size_t> delivered;
    std::vector<std::string> wire;

    // deliver(connection, bytes, from, to): from and to are "host:port" of the sending connection's two ends.
    template <class Deliver> size_t Run(ZetFakeTransport &fake, Deliver deliver) {
        size_t moved = 0;
        for (bool again = true; again;) {
            again = false;
            for (ZetTransportConnection *c : fake.connections()) {
                const std::vector<std::string> &sent = fake.sent(c);
                while (delivered[c] < sent.size()) {
                    const std::string bytes = sent[delivered[c]++];
                    wire.push_back(bytes);
                    char text[64] = "";
                    ZetTransportAddress local;
                    std::string from;
                    if (ZetTransportConnectionGetLocalAddress(c, &local)) {
                        ZetTransportAddressGetAddressAsStr(&local, text, sizeof text);
                        from = text;
                        ZetTransportAddressDestruct(&local);
                    }
                    ZetTransportConnectionGetAddressAsStr(c, text, sizeof text);
                    deliver(c, bytes, from, std::string(text));
                    ++moved;
                    again = true;
                }
            }
        }
        return moved;
    }
};
