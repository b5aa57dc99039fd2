// Relay-proxy message encoders and decoders. Every length from the wire is
// checked against the packet before a byte is read.
#include "transport/ZetCsNorvuProxyMessage.h"

#include <cstdio>
#include <cstring>

#include "Os/ZetMemory.h"

namespace {

// Builds and reads relay-proxy messages as flat byte buffers. The encoders all end in
// CsNorvuProxyMessageBegin, which sizes the buffer once for header and body and writes the header;
// the body bytes are appended after it. The decoders all start with ZetCsNorvuProxyMessageDecode
// and return values or pointers into the caller's packet, so that packet must outlive what they
// return. No decoder compares the message type, so a caller looks at ZetCsNorvuProxyMsgGetType
// before choosing one.
constexpr ZetSizeT kHeader = ZET_CS_NORVU_PROXY_HEADER_SIZE;

uint32_t CsNorvuProxyMessageReadBe32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Constructs the buffer with the header and room for bodyLength more bytes.
ZetDataBuffer *CsNorvuProxyMessageBegin(ZetDataBuffer *buffer, uint32_t type, uint32_t parameter, ZetSizeT bodyLength) {
    // Subtracting from the limit instead of adding to bodyLength keeps the test from wrapping for
    // huge lengths.
    if (buffer == nullptr || bodyLength > ZET_DATA_BUFFER_MAX_CAPACITY - kHeader)
        return nullptr;
    if (ZetDataBufferConstructWithCapacity(buffer, kHeader + bodyLength, ZetAllocatorGetDefault()) == nullptr)
        return nullptr;
    // Eight bytes are given; aggregate initialisation sets the other eight to zero. Type 2001
    // (0x7D1) starts the header as 00 00 07 D1.
    const uint8_t header[kHeader] = {(uint8_t)(type >> 24),      (uint8_t)(type >> 16),      (uint8_t)(type >> 8),
                                     (uint8_t)type,              (uint8_t)(parameter >> 24), (uint8_t)(parameter >> 16),
                                     (uint8_t)(parameter >> 8), (uint8_t)parameter};
    ZetDataBufferWriteBytes(buffer, header, kHeader);
    return buffer;
}

// Messages without a body come here with a null body and length 0.
ZetDataBuffer *Message(ZetDataBuffer *buffer, uint32_t type, uint32_t parameter, const void *body,
                       ZetSizeT bodyLength) {
    if (CsNorvuProxyMessageBegin(buffer, type, parameter, bodyLength) == nullptr)
        return nullptr;
    ZetDataBufferWriteBytes(buffer, body, bodyLength);
    return buffer;
}

} // namespace

ZetBool ZetCsNorvuProxyMessageDecode(ZetCsNorvuProxyMessage *message, const uint8_t *data, ZetSizeT length) {
    if (data == nullptr || length < kHeader)
        return ZET_FALSE;
    message->type = CsNorvuProxyMessageReadBe32(data);
    message->parameter = CsNorvuProxyMessageReadBe32(data + 4);
    // For a packet of exactly 16 bytes body points one past its end and bodyLength is 0, so
    // bodyLength has to be checked before body is read.
    message->body = data + kHeader;
    message->bodyLength = length - kHeader;
    return ZET_TRUE;
}

ZetDataBuffer *ZetCsNorvuProxyMsgOpenTcp(ZetDataBuffer *buffer, const ZetString *address) {
    if (address == nullptr || ZetStringLength(address) == 0)
        return nullptr;
    return Message(buffer, ZET_CS_NORVU_PROXY_MSG_OPEN_TCP, 0, ZetStringCStr(address), ZetStringLength(address));
}

ZetDataBuffer *ZetCsNorvuProxyMsgTcpData(ZetDataBuffer *buffer, const void *data, ZetSizeT length, ZetBool toProxy) {
    if (data == nullptr || length == 0)
        return nullptr;
    return Message(buffer, toProxy ? ZET_CS_NORVU_PROXY_MSG_TCP_DATA_TO_PROXY : ZET_CS_NORVU_PROXY_MSG_TCP_DATA_FROM_PROXY,
                   0, data, length);
}

ZetDataBuffer *ZetCsNorvuProxyMsgCreateUdp(ZetDataBuffer *buffer, uint16_t port) {
    // The longest port text, 65535, takes five digits and a terminator, so it fits; the terminator
    // is not sent.
    char text[8];
    const int n = snprintf(text, sizeof text, "%u", (unsigned)port);
    return Message(buffer, ZET_CS_NORVU_PROXY_MSG_CREATE_UDP, 0, text, (ZetSizeT)n);
}

ZetDataBuffer *ZetCsNorvuProxyMsgStartUdp(ZetDataBuffer *buffer) {
    return Message(buffer, ZET_CS_NORVU_PROXY_MSG_START_UDP, 0, nullptr, 0);
}

ZetDataBuffer *ZetCsNorvuProxyMsgReplaceUdp(ZetDataBuffer *buffer, uint16_t port) {
    // The port travels in the header's parameter field, not as text as in the create message, and
    // 0 is refused.
    if (port == 0)
        return nullptr;
    return Message(buffer, ZET_CS_NORVU_PROXY_MSG_REPLACE_UDP, port, nullptr, 0);
}

ZetDataBuffer *ZetCsNorvuProxyMsgUdpData(ZetDataBuffer *buffer, const void *data, ZetSizeT length,
                                         const ZetString *address) {
    if (data == nullptr || length == 0)
        return nullptr;
    // A single datagram goes through the list encoder as a list of one, which also checks the
    // address.
    const ZetSocketBuffer one = {data, length};
    return ZetCsNorvuProxyMsgUdpDataFromBufs(buffer, &one, 1, address);
}

ZetDataBuffer *ZetCsNorvuProxyMsgUdpDataFromBufs(ZetDataBuffer *buffer, const ZetSocketBuffer *buffers,
                                                 ZetSizeT count, const ZetString *address) {
    if (buffers == nullptr || count == 0 || address == nullptr || ZetStringLength(address) == 0)
        return nullptr;
    const ZetSizeT textLength = ZetStringLength(address);
    ZetSizeT total = 0;
    for (ZetSizeT i = 0; i < count; ++i) {
        if (buffers[i].data == nullptr)
            continue;
        // A sum past the largest buffer is refused below rather than wrapped.
        if (buffers[i].length > ZET_DATA_BUFFER_MAX_CAPACITY - total)
            return nullptr;
        total += buffers[i].length;
    }
    // With this test passed, textLength + total below cannot wrap; a list holding only empty
    // entries is refused here too.
    if (total == 0 || textLength > ZET_DATA_BUFFER_MAX_CAPACITY - total)
        return nullptr;
    // The parameter tells the reader where the address text ends and the datagram starts. With 13
    // characters of address and 100 bytes of payload the parameter is 13, the body 113 bytes and
    // the whole message 129.
    if (CsNorvuProxyMessageBegin(buffer, ZET_CS_NORVU_PROXY_MSG_UDP_DATA, (uint32_t)textLength, textLength + total) ==
        nullptr)
        return nullptr;
    ZetDataBufferWriteBytes(buffer, ZetStringCStr(address), textLength);
    // Skips the same entries as the summing loop did, so the bytes written match the room made.
    for (ZetSizeT i = 0; i < count; ++i)
        if (buffers[i].data != nullptr && buffers[i].length > 0)
            ZetDataBufferWriteBytes(buffer, buffers[i].data, buffers[i].length);
    return buffer;
}

ZetDataBuffer *ZetCsNorvuProxyMsgPing(ZetDataBuffer *buffer, uint32_t identifier, ZetBool request) {
    return Message(buffer, request ? ZET_CS_NORVU_PROXY_MSG_PING : ZET_CS_NORVU_PROXY_MSG_PING_OTHER, identifier,
                   nullptr, 0);
}

// Since 0 is none of the message types, a short packet falls into a caller's branch for unexpected
// types.
uint32_t ZetCsNorvuProxyMsgGetType(const uint8_t *data, ZetSizeT length) {
    ZetCsNorvuProxyMessage m;
    return ZetCsNorvuProxyMessageDecode(&m, data, length) ? m.type : 0;
}

// Leaves *parameter untouched when the packet is too short.
ZetBool ZetCsNorvuProxyMsgGetParameter(const uint8_t *data, ZetSizeT length, uint32_t *parameter) {
    ZetCsNorvuProxyMessage m;
    if (!ZetCsNorvuProxyMessageDecode(&m, data, length))
        return ZET_FALSE;
    *parameter = m.parameter;
    return ZET_TRUE;
}

const uint8_t *ZetCsNorvuProxyMsgGetTcpData(const uint8_t *data, ZetSizeT length, ZetSizeT *bodyLength) {
    ZetCsNorvuProxyMessage m;
    if (!ZetCsNorvuProxyMessageDecode(&m, data, length) || m.bodyLength == 0)
        return nullptr;
    *bodyLength = m.bodyLength;
    return m.body;
}

ZetBool NorvuProxyGetUdpCreateSuccess(const uint8_t *data, ZetSizeT length, ZetString *text) {
    ZetCsNorvuProxyMessage m;
    if (!ZetCsNorvuProxyMessageDecode(&m, data, length) || m.bodyLength == 0)
        return ZET_FALSE;
    return ZetStringConstructCStrLen(text, reinterpret_cast<const char *>(m.body), m.bodyLength,
                                     ZetAllocatorGetDefault()) != nullptr;
}

const uint8_t *ZetCsNorvuProxyMsgGetUdpData(const uint8_t *data, ZetSizeT length, ZetSizeT *datagramLength,
                                            ZetString *text) {
    ZetCsNorvuProxyMessage m;
    // The address text must leave at least one datagram byte; compared without adding to N.
    if (!ZetCsNorvuProxyMessageDecode(&m, data, length) || m.parameter >= m.bodyLength)
        return nullptr;
    const char *source = reinterpret_cast<const char *>(m.body);
    const void *space = memchr(source, ' ', m.parameter);
    // The text ends at the first space within the parameter's bytes, yet the datagram still starts
    // after all of them. With parameter 20 and a space at index 13 the text has 13 characters and
    // the datagram begins at body + 20.
    const ZetSizeT textLength = space != nullptr ? (ZetSizeT)(static_cast<const char *>(space) - source) : m.parameter;
    if (ZetStringConstructCStrLen(text, source, textLength, ZetAllocatorGetDefault()) == nullptr)
        return nullptr;
    *datagramLength = m.bodyLength - m.parameter;
    return m.body + m.parameter;
}
