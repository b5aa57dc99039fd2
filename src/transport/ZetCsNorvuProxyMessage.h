// Relay-proxy messages: a 16-byte header (type and parameter as 32-bit
// big-endian numbers, then eight zero bytes) and a body, each message carried
// as one complete packet of the packet stream framer. Encoders build a new
// buffer from the default allocator that the caller destructs; decoders read a
// received packet in place and never look past its length.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetString.h"
#include "transport/ZetSocket.h"

#define ZET_CS_NORVU_PROXY_HEADER_SIZE 16u

enum {
    ZET_CS_NORVU_PROXY_MSG_OPEN_TCP = 2001,
    ZET_CS_NORVU_PROXY_MSG_OPEN_TCP_SUCCEEDED = 20010,
    ZET_CS_NORVU_PROXY_MSG_OPEN_TCP_FAILED = 20011,
    ZET_CS_NORVU_PROXY_MSG_TCP_DATA_TO_PROXY = 2002,
    ZET_CS_NORVU_PROXY_MSG_TCP_DATA_FROM_PROXY = 20020,
    ZET_CS_NORVU_PROXY_MSG_TCP_CLOSED = 20032,
    ZET_CS_NORVU_PROXY_MSG_CREATE_UDP = 2004,
    ZET_CS_NORVU_PROXY_MSG_CREATE_UDP_SUCCEEDED = 20040,
    ZET_CS_NORVU_PROXY_MSG_CREATE_UDP_FAILED = 20041,
    ZET_CS_NORVU_PROXY_MSG_START_UDP = 2005,
    ZET_CS_NORVU_PROXY_MSG_START_UDP_SUCCEEDED = 20050,
    ZET_CS_NORVU_PROXY_MSG_START_UDP_FAILED = 20051,
    ZET_CS_NORVU_PROXY_MSG_REPLACE_UDP = 20042,
    ZET_CS_NORVU_PROXY_MSG_REPLACE_UDP_SUCCEEDED = 20043,
    ZET_CS_NORVU_PROXY_MSG_REPLACE_UDP_FAILED = 20044,
    ZET_CS_NORVU_PROXY_MSG_UDP_DATA = 2007,
    ZET_CS_NORVU_PROXY_MSG_PING = 20091,
    ZET_CS_NORVU_PROXY_MSG_PING_RESPONSE = 20092,
    ZET_CS_NORVU_PROXY_MSG_PING_OTHER = 20097, // never sent nor accepted by the client
    ZET_CS_NORVU_PROXY_MSG_UDP_SEND_FAILED = 20100,
};

// A received message's header and body, pointing into the packet.
typedef struct ZetCsNorvuProxyMessage {
    uint32_t type;
    uint32_t parameter;
    const uint8_t *body;
    ZetSizeT bodyLength;
} ZetCsNorvuProxyMessage;

// False when data is null or shorter than the header.
ZetBool ZetCsNorvuProxyMessageDecode(ZetCsNorvuProxyMessage *message, const uint8_t *data, ZetSizeT length);

// Encoders: construct *buffer as the whole message and return it; null (with
// nothing constructed) when refused or out of memory.
ZetDataBuffer *ZetCsNorvuProxyMsgOpenTcp(ZetDataBuffer *buffer, const ZetString *address);
ZetDataBuffer *ZetCsNorvuProxyMsgTcpData(ZetDataBuffer *buffer, const void *data, ZetSizeT length, ZetBool toProxy);
ZetDataBuffer *ZetCsNorvuProxyMsgCreateUdp(ZetDataBuffer *buffer, uint16_t port);
ZetDataBuffer *ZetCsNorvuProxyMsgStartUdp(ZetDataBuffer *buffer);
ZetDataBuffer *ZetCsNorvuProxyMsgReplaceUdp(ZetDataBuffer *buffer, uint16_t port);
ZetDataBuffer *ZetCsNorvuProxyMsgUdpData(ZetDataBuffer *buffer, const void *data, ZetSizeT length,
                                         const ZetString *address);
// The entries' bytes joined as one datagram; empty entries are skipped.
ZetDataBuffer *ZetCsNorvuProxyMsgUdpDataFromBufs(ZetDataBuffer *buffer, const ZetSocketBuffer *buffers,
                                                 ZetSizeT count, const ZetString *address);
ZetDataBuffer *ZetCsNorvuProxyMsgPing(ZetDataBuffer *buffer, uint32_t identifier, ZetBool request);

// Decoders of a received packet.
uint32_t ZetCsNorvuProxyMsgGetType(const uint8_t *data, ZetSizeT length); // 0 for a short packet
ZetBool ZetCsNorvuProxyMsgGetParameter(const uint8_t *data, ZetSizeT length, uint32_t *parameter);
// The body, or null when there is none.
const uint8_t *ZetCsNorvuProxyMsgGetTcpData(const uint8_t *data, ZetSizeT length, ZetSizeT *bodyLength);
// Constructs *text (default allocator) from the non-empty body of a create-UDP answer.
ZetBool NorvuProxyGetUdpCreateSuccess(const uint8_t *data, ZetSizeT length, ZetString *text);
// The datagram of a UDP data message (at least one byte) and its source text,
// cut at its first space, in *text (constructed only on success).
const uint8_t *ZetCsNorvuProxyMsgGetUdpData(const uint8_t *data, ZetSizeT length, ZetSizeT *datagramLength,
                                            ZetString *text);
