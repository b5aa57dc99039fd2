// The RTP module: its counted set-up (base layers, STUN, ICE and the four RTP
// log categories) and three lookups the media connection and the RTP session
// use: RFC 3551 static payload types, the private-address test and the choice
// of a default candidate address. The lookups keep no state.
#pragma once

#include "Os/ZetLog.h"
#include "transport/ZetTransportAddress.h"

// Registered by ZetRtpInitialize; ZET_LOG_CATEGORY_INVALID before.
extern ZetLogCategory gZetRtpLogCategory;
extern ZetLogCategory gZetRtcpLogCategory;
extern ZetLogCategory gZetRtcpFeedbackLogCategory;
extern ZetLogCategory gZetRtpNackLogCategory;

// Counted module pair: utilities, base layer, transports, STUN, ICE, then the categories.
ZetBool ZetRtpInitialize(void);
void ZetRtpUninitialize(void);

// The RFC 3551 static payload type of an encoding (name in any ASCII case,
// channels 0 read as 1), or -1.
int32_t ZetRtpGetStaticPayloadType(const char *encodingName, uint32_t clockRate, uint32_t channels);
// IPv4 in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
ZetBool ZetSocketAddressIsPrivate(const ZetSocketAddress *address);
// Null when empty; the only element; else the first default candidate, else the first.
ZetTransportAddress *ZetVector_ZetTransportAddressFindDefault(const ZetVector_ZetTransportAddress *addresses);
