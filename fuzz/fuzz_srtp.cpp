// Hands arbitrary packets to the SRTP plug-in's unprotect operations as a peer
// would send them. The first input byte picks the suite, RTP or RTCP, and
// whether the rest is sent as it is (tags almost never hold) or first
// protected by a sender under the same key, so that header parsing and
// decryption behind a valid tag are reached with any header the input makes.
#include <cstdlib>
#include <cstring>

#include "Signaling/ZetConnection.h"
#include "ZetFuzzHeap.h"
#include "plugins/SrtpPlugIn.h"

namespace {

struct Suite {
    const char *encryption;
    uint32_t encryptionBits;
    uint32_t tagBits;
    uint32_t keyLength;
};
constexpr Suite kSuites[4] = {{"AES", 128, 80, 16}, {"AES", 128, 32, 16}, {"AES", 256, 80, 32}, {nullptr, 0, 80, 16}};

struct Pair {
    SrtpPlugInFactory factory{};
    SrtpSession *sender = nullptr;
    SrtpSession *receiver = nullptr;

    explicit Pair(const Suite &suite) {
        ZetAllocator *heap = ZetFuzzHeap();
        SrtpFactoryConstruct(&factory, heap);
        ZetEncryption encryption;
        ZetAuthentication authentication;
        if (suite.encryption != nullptr) {
            ZetEncryptionConstruct(&encryption, suite.encryption, heap);
            ZetEncryptionSetModeCStr(&encryption, "CM");
            ZetEncryptionSetKeyLength(&encryption, suite.encryptionBits);
        }
        ZetAuthenticationConstruct(&authentication, "SHA-1", heap);
        ZetAuthenticationSetModeCStr(&authentication, "HMAC");
        ZetAuthenticationSetKeyLength(&authentication, 160);
        ZetAuthenticationSetTagLength(&authentication, suite.tagBits);
        uint8_t key[32], salt[14];
        for (uint32_t i = 0; i < sizeof key; ++i)
            key[i] = (uint8_t)(i * 7 + 1);
        for (uint32_t i = 0; i < sizeof salt; ++i)
            salt[i] = (uint8_t)(i * 5 + 3);
        ZetSrtp keys;
        ZetSrtpConstruct(&keys, heap);
        ZetMasterKey master;
        ZetMasterKeyConstruct(&master, salt, sizeof salt, key, suite.keyLength, heap);
        ZetSrtpAddKey(&keys, &master);
        const ZetEncryption *e = suite.encryption != nullptr ? &encryption : nullptr;
        sender = SrtpFactoryCreateSession(&factory.base);
        receiver = SrtpFactoryCreateSession(&factory.base);
        if (sender == nullptr || receiver == nullptr ||
            !sender->operations->setLocalCryptoData(sender, &keys, e, &authentication, e, &authentication) ||
            !receiver->operations->setRemoteCryptoData(receiver, &keys, e, &authentication, e, &authentication))
            abort();
        ZetMasterKeyDestruct(&master);
        ZetSrtpDestruct(&keys);
        ZetAuthenticationDestruct(&authentication);
        if (e != nullptr)
            ZetEncryptionDestruct(&encryption);
    }
};

Pair *PairFor(unsigned index) {
    static Pair *pairs[4] = {};
    if (pairs[index] == nullptr)
        pairs[index] = new Pair(kSuites[index]);
    return pairs[index];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = SrtpPlugInInitialize();
    if (!up || size < 1)
        return 0;
    ZetAllocator *heap = ZetFuzzHeap();
    Pair *pair = PairFor(data[0] & 3);
    const bool rtcp = (data[0] & 4) != 0;
    const bool protectFirst = (data[0] & 8) != 0;
    ZetDataBuffer in{}, out{};
    if (protectFirst) {
        // The engine protects only packets it built: at least a fixed header.
        if (size - 1 < (rtcp ? 8u : 12u))
            return 0;
        const ZetSocketBuffer one = {data + 1, size - 1};
        const bool ok = rtcp ? pair->sender->operations->encryptRtcp(pair->sender, data + 1, size - 1, &in, heap)
                             : pair->sender->operations->encryptRtp(pair->sender, &one, 1, &in, heap);
        if (!ok) {
            ZetDataBufferDestruct(&in);
            return 0;
        }
    } else if (ZetDataBufferConstruct(&in, data + 1, size - 1, heap) == nullptr) {
        return 0;
    }
    if (rtcp)
        pair->receiver->operations->decryptRtcp(pair->receiver, &in, &out, heap);
    else
        pair->receiver->operations->decryptRtp(pair->receiver, &in, &out, heap);
    ZetDataBufferDestruct(&out);
    ZetDataBufferDestruct(&in);
    // Each input starts from fresh streams, so replay lists do not hide what follows.
    const size_t at = rtcp ? 5 : 9;
    if (size >= at + 4) {
        const uint32_t ssrc = (uint32_t)data[at] << 24 | (uint32_t)data[at + 1] << 16 | (uint32_t)data[at + 2] << 8 |
                              data[at + 3];
        pair->sender->operations->removeLocalSource(pair->sender, ssrc);
        pair->receiver->operations->removeRemoteSource(pair->receiver, ssrc);
    }
    return 0;
}
