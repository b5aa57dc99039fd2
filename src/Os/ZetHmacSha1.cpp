// HMAC-SHA1 over the engine's SHA-1; the padded key never outlives Construct.
#include "Os/ZetHmacSha1.h"

#include "Os/ZetCryptoInternal.h"
#include "Os/ZetHashBlock.h"

// Computes keyed digests from three SHA-1 contexts. Construct feeds the two padded forms of the
// key into inner and outer, which then stay unchanged as saved starting points, while working
// carries the message. Update extends working, and Final closes it and runs its digest through a
// copy of outer. Reset copies inner back, so one key serves many messages without being processed
// again, and it must be called between Final and the next Update.
ZetHmacSha1 *ZetHmacSha1Construct(ZetHmacSha1 *context, const void *key, ZetSizeT keyLength) {
    uint8_t padded[64] = {};
    ZetSha1Construct(&context->working);
    ZetSha1Construct(&context->inner);
    ZetSha1Construct(&context->outer);
    bool ok = true;
    // A key longer than the 64-byte block is replaced by its 20-byte digest, and the rest of the
    // block stays zero. A key of exactly 64 bytes is used as it is.
    if (keyLength > sizeof padded)
        ok = ZetSha1Digest(key, keyLength, padded);
    else if (keyLength > 0)
        memcpy(padded, key, keyLength);
    for (auto &byte : padded)
        byte ^= 0x36;
    ok = ok && ZetSha1Update(&context->inner, padded, sizeof padded);
    // The bytes already carry 0x36, so this one XOR removes it and applies 0x5c, with no second
    // copy of the key.
    for (auto &byte : padded)
        byte ^= 0x36 ^ 0x5c;
    ok = ok && ZetSha1Update(&context->outer, padded, sizeof padded);
    // Comes before the test of ok, so the key block is cleared on the failure path as well.
    ZetCryptoWipe(padded, sizeof padded);
    if (!ok) {
        ZetHmacSha1Destruct(context);
        return nullptr;
    }
    ZetSha1Assign(&context->working, &context->inner);
    return context;
}

void ZetHmacSha1Destruct(ZetHmacSha1 *context) {
    ZetSha1Destruct(&context->working);
    ZetSha1Destruct(&context->inner);
    ZetSha1Destruct(&context->outer);
}

// The copy replaces the whole working state, so this also works after Final or in the middle of a
// message.
void ZetHmacSha1Reset(ZetHmacSha1 *context) { ZetSha1Assign(&context->working, &context->inner); }

ZetBool ZetHmacSha1Update(ZetHmacSha1 *context, const void *bytes, ZetSizeT length) {
    return ZetSha1Update(&context->working, bytes, length);
}

ZetBool ZetHmacSha1Final(ZetHmacSha1 *context, uint8_t *mac, ZetSizeT length) {
    // Checked before working is touched, so after a refused length the message can still be
    // finished. A shorter length yields the leading bytes of the MAC.
    if (length > ZET_HMAC_SHA1_SIZE)
        return ZET_FALSE;
    uint8_t digest[ZET_SHA1_DIGEST_SIZE];
    if (!ZetSha1Final(&context->working, digest))
        return ZET_FALSE;
    // working was finished by the call above and takes no more input until a saved state is copied
    // over it.
    ZetSha1Assign(&context->working, &context->outer);
    const ZetBool ok = ZetSha1Update(&context->working, digest, sizeof digest) &&
                       ZetSha1Final(&context->working, digest);
    if (ok)
        memcpy(mac, digest, length);
    // Holds the inner digest or the full MAC, even when the caller asked for fewer bytes, so it is
    // cleared on success and failure alike.
    ZetCryptoWipe(digest, sizeof digest);
    return ok;
}

ZetBool ZetHmacSha1SelfTest(void) {
    struct Case {
        uint8_t keyByte; // 0 for the counting key 01..19
        ZetSizeT keyLength;
        const char *key;
        uint8_t dataByte;
        ZetSizeT dataLength;
        const char *data;
        uint8_t mac[ZET_HMAC_SHA1_SIZE];
    };
    static const Case kCases[] = {
        {0x0b, 20, nullptr, 0, 0, "Hi There",
         {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
          0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00}},
        {0, 4, "Jefe", 0, 0, "what do ya want for nothing?",
         {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
          0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79}},
        {0xaa, 20, nullptr, 0xdd, 50, nullptr,
         {0x12, 0x5d, 0x73, 0x42, 0xb9, 0xac, 0x11, 0xcd, 0x91, 0xa3,
          0x9a, 0xf4, 0x8a, 0xa1, 0x7b, 0x4f, 0x63, 0xf1, 0x75, 0xd3}},
        {0, 25, nullptr, 0xcd, 50, nullptr,
         {0x4c, 0x90, 0x07, 0xf4, 0x02, 0x62, 0x50, 0xc6, 0xbc, 0x84,
          0x14, 0xf9, 0xbf, 0x50, 0xc8, 0x6c, 0x2d, 0x72, 0x35, 0xda}},
        {0x0c, 20, nullptr, 0, 0, "Test With Truncation",
         {0x4c, 0x1a, 0x03, 0x42, 0x4b, 0x55, 0xe0, 0x7f, 0xe7, 0xf2,
          0x7b, 0xe1, 0xd5, 0x8b, 0xb9, 0x32, 0x4a, 0x9a, 0x5a, 0x04}},
        {0xaa, 80, nullptr, 0, 0, "Test Using Larger Than Block-Size Key - Hash Key First",
         {0xaa, 0x4a, 0xe5, 0xe1, 0x52, 0x72, 0xd0, 0x0e, 0x95, 0x70,
          0x56, 0x37, 0xce, 0x8a, 0x3b, 0x55, 0xed, 0x40, 0x21, 0x12}},
        {0xaa, 80, nullptr, 0, 0, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         {0xe8, 0xe9, 0x9d, 0x0f, 0x45, 0x23, 0x7d, 0x78, 0x6d, 0x6b,
          0xba, 0xa7, 0x96, 0x5c, 0x78, 0x08, 0xbb, 0xff, 0x1a, 0x91}},
    };
    if (ZetCryptoSelfTestForcedToFail(ZET_CRYPTO_SELF_TEST_HMAC_SHA1))
        return ZET_FALSE;
    for (const Case &c : kCases) {
        // Sized for the longest key and the longest repeated-byte message in the table; a longer
        // case needs larger arrays.
        uint8_t key[80];
        uint8_t data[50];
        // A text key wins, then a repeated byte, then the counting key: 25 bytes give 0x01 to
        // 0x19.
        for (ZetSizeT i = 0; i < c.keyLength; ++i)
            key[i] = c.key ? (uint8_t)c.key[i] : c.keyByte ? c.keyByte : (uint8_t)(i + 1);
        const uint8_t *message = reinterpret_cast<const uint8_t *>(c.data);
        ZetSizeT messageLength = c.data ? strlen(c.data) : c.dataLength;
        if (!c.data) {
            memset(data, c.dataByte, c.dataLength);
            message = data;
        }
        ZetHmacSha1 context;
        uint8_t mac[ZET_HMAC_SHA1_SIZE];
        // The chain stops at the first failure, so mac is compared just when Final has filled it.
        const bool ok = ZetHmacSha1Construct(&context, key, c.keyLength) &&
                        ZetHmacSha1Update(&context, message, messageLength) &&
                        ZetHmacSha1Final(&context, mac, sizeof mac) && memcmp(mac, c.mac, sizeof mac) == 0;
        // Runs whether or not the case passed, because the wipe check below reads the contexts
        // after destruction. A context that keeps key state fails the test even if its MAC was
        // right.
        ZetHmacSha1Destruct(&context);
        if (!ok || !ZetHashBlockIsWiped(&context.working) || !ZetHashBlockIsWiped(&context.inner) ||
            !ZetHashBlockIsWiped(&context.outer))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}
