// Time limits and batching settings of one transport or tunnel of a protocol
// stack. Two default sets: reliable (streams, tunnels) and unreliable (datagrams).
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetProtocolStackTransportConfig {
    ZetTime retransmissionWindow; // no retransmission timer beyond first send + this
    ZetTime requestDeadline;      // from creation; also the limit for waiting for a connection
    ZetTime initialRoundTrip;     // estimate before the first sample
    ZetTime minRetransTimeout;
    ZetTime maxRetransTimeout;
    uint32_t retransmissions;       // sends after the first that get a retransmission timer
    ZetTime applicationTimeout;     // the application's time to answer a received request
    ZetTime responseKeepTime;       // from creation; acknowledged ids are remembered as long
    ZetBool compactNames;           // compact names for request, response and ack elements
    ZetTime aggregationDelay;       // how long a pending packet waits for more contents
    uint32_t maxPacketSize;         // bytes of one packet text, all bits set for no limit
    uint32_t maxTransactionsPerPacket;
} ZetProtocolStackTransportConfig;

ZetProtocolStackTransportConfig *ZetProtocolStackTransportConfigConstructReliable(ZetProtocolStackTransportConfig *c);
ZetProtocolStackTransportConfig *ZetProtocolStackTransportConfigConstructUnreliable(
    ZetProtocolStackTransportConfig *c);
