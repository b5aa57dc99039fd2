// The relay-proxy transports' shared way to the proxy.
#include "transport/ZetCsNorvuProxyLink.h"

#include <cstring>

#include "transport/ZetCsNorvuProxy.h"

namespace {

// The relay proxy's TLS without the NULL ciphers that would carry the stream in clear.
constexpr const char *kCipherList = "HIGH+AES:!aNULL:!eNULL";

// Adapts the framer's send callback to a transport connection: sendData is the connection that
// ZetCsNorvuProxySendFramed passed in beside the callback, so it must be non-null here.
ZetBool SendThroughBase(ZetStreamFramer *, const ZetSocketBuffer *buffers, ZetSizeT count, void *sendData) {
    return ZetTransportConnectionSendMsg(static_cast<ZetTransportConnection *>(sendData), buffers, count);
}

} // namespace

ZetCsNorvuProxyLink *ZetCsNorvuProxyLinkConstruct(ZetCsNorvuProxyLink *link, ZetTransport *base, ZetBool useTls,
                                                  const ZetString *proxyAddress, ZetAllocator *allocator,
                                                  const char *logPrefix) {
    // Zeroing leaves tlsTransport and cipherList untouched when TLS is off; useTls then tells the
    // destructor whether they were constructed.
    memset(link, 0, sizeof *link);
    link->allocator = allocator;
    link->base = base;
    link->activeBase = base;
    link->useTls = useTls;
    ZetStringConstructDefault(&link->authorityList, allocator);
    if (useTls) {
        if (ZetCsTlsTransportConstruct(&link->tlsTransport, nullptr, base, allocator) == nullptr) {
            ZET_LOG_ERROR(gZetCsNorvuProxyLogCategory, "%sTlsTransportConstruct failed.", logPrefix);
            return nullptr;
        }
        if (ZetStringConstructCStr(&link->cipherList, kCipherList, allocator) == nullptr) {
            ZET_LOG_ERROR(gZetCsNorvuProxyLogCategory, "%sString construct of ciphers failed.", logPrefix);
            ZetCsTlsTransportDestruct(&link->tlsTransport);
            return nullptr;
        }
        // From here on addresses are built over the TLS transport, so this switch must come before
        // the proxy address is constructed below.
        link->activeBase = ZetCsTlsTransportGetTransport(&link->tlsTransport);
    }
    if (ZetTransportAddressConstructFromString(&link->proxyAddress, link->activeBase, ZetStringCStr(proxyAddress),
                                               ZetStringLength(proxyAddress)) == nullptr) {
        ZET_LOG_ERROR(gZetCsNorvuProxyLogCategory, "%sTransportAddressConstructFromString failed.", logPrefix);
        // Undoes the TLS parts in reverse order, and only when they were made.
        if (useTls) {
            ZetStringDestruct(&link->cipherList);
            ZetCsTlsTransportDestruct(&link->tlsTransport);
        }
        return nullptr;
    }
    return link;
}

// The proxy address goes first because it was built on the active base, which may be the TLS
// transport destructed last. The base transport stays the caller's.
void ZetCsNorvuProxyLinkDestruct(ZetCsNorvuProxyLink *link) {
    ZetTransportAddressDestruct(&link->proxyAddress);
    ZetStringDestruct(&link->authorityList);
    if (link->useTls) {
        ZetStringDestruct(&link->cipherList);
        ZetCsTlsTransportDestruct(&link->tlsTransport);
    }
}

// A null list is refused, while an empty one is accepted and makes ZetCsNorvuProxyLinkApplyTls
// skip the authority step again.
ZetBool ZetCsNorvuProxyLinkSetAuthorityList(ZetCsNorvuProxyLink *link, const ZetString *authorityList) {
    if (authorityList == nullptr)
        return ZET_FALSE;
    return ZetStringAssign(&link->authorityList, authorityList) != nullptr;
}

ZetBool ZetCsNorvuProxyLinkApplyTls(const ZetCsNorvuProxyLink *link, ZetTransportAddress *address) {
    if (!link->useTls)
        return ZET_TRUE;
    // Verification stays on: a list of our own replaces the system's authorities.
    if (ZetStringLength(&link->authorityList) > 0 &&
        !ZetCsTlsTransportAddressSetTlsInfo(address, nullptr, nullptr, nullptr, &link->authorityList, ZET_FALSE,
                                            ZET_TRUE))
        return ZET_FALSE;
    // The cipher list is set with or without a list of authorities.
    return ZetCsTlsTransportAddressSetTlsCipherList(address, &link->cipherList);
}

// Takes over the message: it is destructed whether or not the send worked, also when base is null,
// so a caller must not destruct it again.
ZetBool ZetCsNorvuProxySendMessage(ZetStreamFramer *framer, ZetDataBuffer *message, ZetTransportConnection *base) {
    if (message == nullptr)
        return ZET_FALSE;
    const ZetBool sent =
        ZetCsNorvuProxySendFramed(framer, ZetDataBufferGetDataConst(message), ZetDataBufferGetLength(message), base);
    ZetDataBufferDestruct(message);
    return sent;
}

ZetBool ZetCsNorvuProxySendFramed(ZetStreamFramer *framer, const uint8_t *message, ZetSizeT length,
                                  ZetTransportConnection *base) {
    // The null test must come first, since base becomes the send callback's data.
    return base != nullptr && ZetStreamFramerSend(framer, message, length, ZET_TRUE, SendThroughBase, base);
}
