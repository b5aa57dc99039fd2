// SHA-1 contexts, the portable compression function, the choice of the active
// one and the known-answer self-test. The active function is written only at
// crypto module start and stop, when no context is in use.
#include "Os/ZetSha1.h"

#include "Os/ZetCpu.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetSha1Internal.h"

namespace {

// Computes SHA-1 digests by lending the shared hash-block helpers a compression function held in
// one file-wide pointer. Selection installs a candidate there and then proves it by running known
// messages through the same construct, update, final and destruct path that callers use. Update
// and final read the pointer at each call, so a selection must have succeeded before contexts are
// used. A reset empties the pointer, and a forced choice takes effect at the next selection.
ZetHashCompressFunction gActiveCompress = nullptr;
ZetCryptoImplementation gSha1Forced = ZET_CRYPTO_IMPLEMENTATION_AUTO;

// Builds the word byte by byte, so neither the host's byte order nor the alignment of p matters:
// 01 02 03 04 gives 0x01020304.
uint32_t LoadBigEndian(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

} // namespace

// The schedule runs in a 16-word ring alongside the rounds, which keeps its
// store-to-load chain off the critical path.
void ZetSha1CompressPortable(uint32_t *state, const uint8_t *blocks, ZetSizeT blockCount) {
    for (; blockCount > 0; --blockCount, blocks += 64) {
        uint32_t w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = LoadBigEndian(blocks + 4 * t);
        ZetSha1Rounds(state, [&w](int t) {
            // The rounds must ask for t in ascending order, once each, because from t = 16 on a
            // call overwrites W[t-16] with W[t]. At t = 16 it mixes slots 13, 8, 2 and 0 and
            // stores into slot 0, whose old word is not needed again.
            if (t >= 16) {
                const uint32_t x = w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15];
                w[t & 15] = (x << 1) | (x >> 31);
            }
            return w[t & 15] + kZetSha1RoundConstants[t / 20];
        });
    }
}

ZetSha1 *ZetSha1Construct(ZetSha1 *context) {
    static const uint32_t kInitialState[] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    return ZetHashBlockConstruct(context, kInitialState);
}

// Raw storage takes the same path as assignment, so ZetHashBlockAssign must not depend on what the
// destination held before.
ZetSha1 *ZetSha1ConstructCopy(ZetSha1 *context, const ZetSha1 *source) { return ZetHashBlockAssign(context, source); }
void ZetSha1Destruct(ZetSha1 *context) { ZetHashBlockDestruct(context); }
ZetSha1 *ZetSha1Assign(ZetSha1 *context, const ZetSha1 *source) { return ZetHashBlockAssign(context, source); }

// Without an active function the calls fail rather than jump through null.
ZetBool ZetSha1Update(ZetSha1 *context, const void *bytes, ZetSizeT length) {
    return ZetHashBlockUpdate(context, bytes, length, gActiveCompress);
}

ZetBool ZetSha1Final(ZetSha1 *context, uint8_t digest[ZET_SHA1_DIGEST_SIZE]) {
    return ZetHashBlockFinal<true>(context, digest, gActiveCompress);
}

ZetBool ZetSha1Digest(const void *bytes, ZetSizeT length, uint8_t digest[ZET_SHA1_DIGEST_SIZE]) {
    return ZetHashBlockDigest<ZetSha1, ZetSha1Construct, ZetSha1Update, ZetSha1Final, ZetSha1Destruct>(bytes, length,
                                                                                                   digest);
}

// Records the choice without touching the function in use; the next ZetSha1SelectImplementation
// reads it.
void ZetSha1ForceImplementation(ZetCryptoImplementation implementation) { gSha1Forced = implementation; }

// The SHA extensions when the processor has them (unless a test forces the
// SSSE3 schedule), else the SSSE3 schedule, else the portable function.
ZetBool ZetSha1SelectImplementation(void) {
    bool possible;
    const bool accelerated = ZetCryptoUseAccelerated(gSha1Forced, ZetProcessorHasSsse3(), &possible);
    // Cleared before the checks, so an impossible choice cannot leave an earlier function
    // installed.
    gActiveCompress = nullptr;
    if (!possible)
        return ZET_FALSE;
#ifdef ZET_CRYPTO_X86
    // The SHA kernel also extracts a lane with an SSE4.1 instruction, so both features are
    // required.
    const bool shaExtensions =
        ZetProcessorHasSha() && ZetProcessorHasSse41() && gSha1Forced != ZET_CRYPTO_IMPLEMENTATION_VECTOR;
    gActiveCompress = !accelerated    ? ZetSha1CompressPortable
                      : shaExtensions ? ZetSha1CompressShaNi
                                      : ZetSha1CompressSsse3;
#else
    gActiveCompress = ZetSha1CompressPortable;
#endif
    // The test hashes through gActiveCompress, so the candidate has to be installed first and is
    // taken out again if it fails.
    if (!ZetSha1SelfTest()) {
        gActiveCompress = nullptr;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetSha1ResetImplementation(void) { gActiveCompress = nullptr; }

ZetHashCompressFunction ZetSha1ActiveCompress(void) { return gActiveCompress; }

ZetBool ZetSha1IsAccelerated(void) {
    return gActiveCompress != nullptr && gActiveCompress != ZetSha1CompressPortable;
}

ZetBool ZetSha1SelfTest(void) {
    static const uint8_t kAbc[] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    static const uint8_t kTwoBlocks[] = {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                                         0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1};
    static const uint8_t kMillionA[] = {0x34, 0xaa, 0x97, 0x3c, 0xd4, 0xc4, 0xda, 0xa4, 0xf6, 0x1e,
                                        0xeb, 0x2b, 0xdb, 0xad, 0x27, 0x31, 0x65, 0x34, 0x01, 0x6f};
    // The vectors cover a single block, padding that spills into a second one (56 bytes plus at
    // least 9 of padding exceed 64), and 10 * 100000 = 1000000 bytes fed in pieces that do not
    // line up with blocks.
    static const struct {
        const char *text;
        int repeat;
        const uint8_t *digest;
    } kVectors[] = {
        {"abc", 1, kAbc},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, kTwoBlocks},
        {"aaaaaaaaaa", 100000, kMillionA},
    };
    if (ZetCryptoSelfTestForcedToFail(ZET_CRYPTO_SELF_TEST_SHA1))
        return ZET_FALSE;
    for (const auto &vector : kVectors) {
        ZetSha1 context;
        ZetSha1Construct(&context);
        bool ok = true;
        for (int i = 0; i < vector.repeat; ++i)
            ok = ok && ZetSha1Update(&context, vector.text, strlen(vector.text));
        uint8_t digest[ZET_SHA1_DIGEST_SIZE];
        ok = ok && ZetSha1Final(&context, digest) && memcmp(digest, vector.digest, sizeof digest) == 0;
        ZetSha1Destruct(&context);
        // A matching digest is not enough: the destructed context must also read as wiped, which
        // can be checked because its storage is still in scope.
        if (!ok || !ZetHashBlockIsWiped(&context))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}
