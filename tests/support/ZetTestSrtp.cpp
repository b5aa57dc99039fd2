// The libsrtp2 test SRTP session (see the header).
#include "support/ZetTestSrtp.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ZetRtpTestSrtp {

// Fills the engine's SRTP session and factory tables twice: once with libsrtp2 calls, once with
// plain copies. In the libsrtp2 session the first two table entries build a sending and a
// receiving context from a description's keys; packets in each direction are then copied,
// transformed in place and handed out as new data buffers. Received RTP in both kinds of session
// first passes one drop list, shared by the whole program under a mutex. A session must go back to
// the factory that made it, because the two allocate different types.
void PolicyFor(Suite suite, srtp_crypto_policy_t *p) {
    switch (suite) {
    case Suite::kAes128Sha80: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p); break;
    case Suite::kAes128Sha32: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(p); break;
    case Suite::kAes256Sha80: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(p); break;
    }
}

// A 256-bit key decides first, whatever the tag length; a null record simply fails its test, so
// two nulls give AES-128 with the 80-bit tag.
Suite SuiteOf(const ZetEncryption *e, const ZetAuthentication *a) {
    if (e != nullptr && e->keyLength == 256)
        return Suite::kAes256Sha80;
    return a != nullptr && a->tagLength == 32 ? Suite::kAes128Sha32 : Suite::kAes128Sha80;
}

ZetBool Create(srtp_t *ctx, std::vector<uint8_t> *storage, const ZetSrtp *keys, const ZetEncryption *e,
                const ZetAuthentication *a, bool outbound) {
    if (keys == nullptr || ZetSrtpGetNumKeys(keys) == 0)
        return ZET_FALSE;
    const ZetMasterKey *k = ZetSrtpGetKey(keys, 0);
    // libsrtp2 takes a bare pointer and reads as many bytes as the suite needs, so key and salt
    // must lie back to back: 16 + 14 = 30 bytes for AES-128, 32 + 14 = 46 for AES-256.
    storage->assign(ZetMasterKeyGetKey(k), ZetMasterKeyGetKey(k) + ZetMasterKeyGetKeyLength(k));
    storage->insert(storage->end(), ZetMasterKeyGetSalt(k), ZetMasterKeyGetSalt(k) + ZetMasterKeyGetSaltLength(k));
    srtp_policy_t policy;
    // Fields not set below must be zero; a null next pointer, for one, ends the policy list
    // srtp_create walks.
    std::memset(&policy, 0, sizeof policy);
    PolicyFor(SuiteOf(e, a), &policy.rtp);
    PolicyFor(SuiteOf(e, a), &policy.rtcp);
    // A wildcard lets one context take on each new SSRC when its first packet comes, so none has
    // to be known here.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = storage->data();
    // A packet up to 1024 behind the newest can still be unprotected, once; older ones and repeats
    // are refused as replays.
    policy.window_size = 1024;
    // Without this, protecting a sequence number a second time, as a retransmission does, would
    // fail.
    policy.allow_repeat_tx = outbound ? 1 : 0;
    return srtp_create(ctx, &policy) == srtp_err_status_ok ? ZET_TRUE : ZET_FALSE;
}

} // namespace ZetRtpTestSrtp

namespace {

using ZetRtpTestSrtp::Create;

// Declared ahead because the session's initializer needs the table's address while the table's
// lambdas need the complete session type.
extern const SrtpSessionOperations kTestSrtpOperations;

// The test SRTP session: the engine's table filled with libsrtp2 calls.
struct TestSrtpSession {
    // Must stay the first member: Test casts a pointer to it back to the whole session.
    SrtpSession base{&kTestSrtpOperations};
    // Each stays null until keys for its direction are set; the factory frees only those that
    // exist.
    srtp_t tx = nullptr, rx = nullptr;
    std::vector<uint8_t> localKey, remoteKey;
};

TestSrtpSession *Test(SrtpSession *s) { return reinterpret_cast<TestSrtpSession *>(s); }

// Guards both the list and the count, which tests may touch while another thread receives.
std::mutex gDropMutex;
// Being a set, it holds a pair listed twice before its packet arrives as one entry, which drops
// one packet.
std::set<std::pair<uint32_t, uint16_t>> gDrops;
// Counts over all sessions and is not reset by clearing the list, so a test should compare before
// and after.
uint32_t gDropped = 0;

// A listed packet (read from its clear or protected header: SRTP leaves the header in the clear).
bool Dropped(const ZetDataBuffer *packet) {
    // The fixed RTP header is 12 bytes; anything shorter has no full SSRC and counts as not
    // listed.
    if (packet->length < 12)
        return false;
    const uint8_t *b = packet->data;
    // Network byte order: bytes 0x12 0x34 give 0x1234, or 4660.
    const uint16_t seq = (uint16_t)(b[2] << 8 | b[3]);
    const uint32_t ssrc = (uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11];
    std::lock_guard<std::mutex> lock(gDropMutex);
    // Erasing is both lookup and removal, so a later packet with the same SSRC and number gets
    // through.
    if (gDrops.erase({ssrc, seq}) == 0)
        return false;
    ++gDropped;
    return true;
}

ZetBool Protect(srtp_t ctx, const void *bytes, ZetSizeT length, ZetDataBuffer *out, ZetAllocator *allocator,
                bool rtcp) {
    std::vector<uint8_t> packet(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
    // libsrtp2 appends the tag in place and raises n, so the copy needs spare room: 172 bytes of
    // RTP with an 80-bit tag end at n = 182, and only those are handed on.
    packet.resize(length + SRTP_MAX_TRAILER_LEN);
    int n = (int)length;
    if ((rtcp ? srtp_protect_rtcp(ctx, packet.data(), &n) : srtp_protect(ctx, packet.data(), &n)) != srtp_err_status_ok)
        return ZET_FALSE;
    return ZetDataBufferConstruct(out, packet.data(), (ZetSizeT)n, allocator) != nullptr;
}

ZetBool Unprotect(srtp_t ctx, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator, bool rtcp) {
    // Packets that arrive before the receiving keys are set fail here.
    if (ctx == nullptr)
        return ZET_FALSE;
    // Decryption happens in place, so it works on a copy and leaves the caller's packet as it was.
    std::vector<uint8_t> packet(in->data, in->data + in->length);
    int n = (int)packet.size();
    if ((rtcp ? srtp_unprotect_rtcp(ctx, packet.data(), &n) : srtp_unprotect(ctx, packet.data(), &n)) !=
        srtp_err_status_ok)
        return ZET_FALSE;
    return ZetDataBufferConstruct(out, packet.data(), (ZetSizeT)n, allocator) != nullptr;
}

// Entries are matched by position to the engine's table. The second pair of encryption and
// authentication records is ignored: the first pair sets the suite for RTP and RTCP alike.
const SrtpSessionOperations kTestSrtpOperations = {
    [](SrtpSession *s, const ZetSrtp *k, const ZetEncryption *e, const ZetAuthentication *a, const ZetEncryption *,
       const ZetAuthentication *) { return Create(&Test(s)->tx, &Test(s)->localKey, k, e, a, true); },
    [](SrtpSession *s, const ZetSrtp *k, const ZetEncryption *e, const ZetAuthentication *a, const ZetEncryption *,
       const ZetAuthentication *) { return Create(&Test(s)->rx, &Test(s)->remoteKey, k, e, a, false); },
    [](SrtpSession *, uint32_t) { return ZET_TRUE; },
    [](SrtpSession *, uint32_t) {},
    [](SrtpSession *, uint32_t) {},
    [](SrtpSession *s, const ZetSocketBuffer *ranges, ZetSizeT count, ZetDataBuffer *out, ZetAllocator *allocator) {
        std::string all;
        // The packet comes in pieces, but libsrtp2 needs it contiguous.
        for (ZetSizeT i = 0; i < count; ++i)
            all.append(static_cast<const char *>(ranges[i].data), ranges[i].length);
        return Protect(Test(s)->tx, all.data(), all.size(), out, allocator, false);
    },
    [](SrtpSession *s, const uint8_t *bytes, ZetSizeT length, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Protect(Test(s)->tx, bytes, length, out, allocator, true);
    },
    [](SrtpSession *s, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator) {
        // The drop is decided before libsrtp2 sees the packet, so its replay window has no record
        // of it and a resent copy can still be unprotected.
        return Dropped(in) ? ZET_FALSE : Unprotect(Test(s)->rx, in, out, allocator, false);
    },
    [](SrtpSession *s, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator) {
        // RTCP skips the drop list, which is matched against RTP header fields.
        return Unprotect(Test(s)->rx, in, out, allocator, true);
    },
};

const SrtpFactoryOperations kFactoryOperations = {
    [](SrtpFactory *) {},
    [](SrtpFactory *) -> SrtpSession * { return &(new TestSrtpSession)->base; },
    [](SrtpFactory *, SrtpSession *s) {
        if (Test(s)->tx != nullptr)
            srtp_dealloc(Test(s)->tx);
        if (Test(s)->rx != nullptr)
            srtp_dealloc(Test(s)->rx);
        // Deleted as the full type so the key storage goes too, after the contexts made from it.
        delete Test(s);
    },
};

SrtpFactory gFactory{&kFactoryOperations};

ZetBool Copy(const void *bytes, ZetSizeT length, ZetDataBuffer *out, ZetAllocator *allocator) {
    return ZetDataBufferConstruct(out, bytes, length, allocator) != nullptr;
}

// Setting keys succeeds without looking at them, so null descriptions work here.
const SrtpSessionOperations kIdentityOperations = {
    [](SrtpSession *, const ZetSrtp *, const ZetEncryption *, const ZetAuthentication *, const ZetEncryption *,
       const ZetAuthentication *) { return ZET_TRUE; },
    [](SrtpSession *, const ZetSrtp *, const ZetEncryption *, const ZetAuthentication *, const ZetEncryption *,
       const ZetAuthentication *) { return ZET_TRUE; },
    [](SrtpSession *, uint32_t) { return ZET_TRUE; },
    [](SrtpSession *, uint32_t) {},
    [](SrtpSession *, uint32_t) {},
    [](SrtpSession *, const ZetSocketBuffer *ranges, ZetSizeT count, ZetDataBuffer *out, ZetAllocator *allocator) {
        std::string all;
        for (ZetSizeT i = 0; i < count; ++i)
            all.append(static_cast<const char *>(ranges[i].data), ranges[i].length);
        return Copy(all.data(), all.size(), out, allocator);
    },
    [](SrtpSession *, const uint8_t *bytes, ZetSizeT length, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Copy(bytes, length, out, allocator);
    },
    [](SrtpSession *, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Dropped(in) ? ZET_FALSE : Copy(in->data, in->length, out, allocator);
    },
    [](SrtpSession *, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Copy(in->data, in->length, out, allocator);
    },
};

// These sessions are bare SrtpSession objects, so Test must not be applied to them.
const SrtpFactoryOperations kIdentityFactoryOperations = {
    [](SrtpFactory *) {},
    [](SrtpFactory *) -> SrtpSession * { return new SrtpSession{&kIdentityOperations}; },
    [](SrtpFactory *, SrtpSession *s) { delete s; },
};

SrtpFactory gIdentityFactory{&kIdentityFactoryOperations};

} // namespace

SrtpFactory *ZetRtpTestSrtpFactory() { return &gFactory; }

SrtpFactory *ZetTestSrtpIdentityFactory() { return &gIdentityFactory; }

void ZetTestSrtpDropRtp(uint32_t ssrc, uint16_t sequenceNumber) {
    std::lock_guard<std::mutex> lock(gDropMutex);
    gDrops.insert({ssrc, sequenceNumber});
}

void ZetTestSrtpClearDrops() {
    std::lock_guard<std::mutex> lock(gDropMutex);
    gDrops.clear();
}

uint32_t ZetTestSrtpDroppedCount() {
    std::lock_guard<std::mutex> lock(gDropMutex);
    return gDropped;
}
