// NTLM messages built by hand. MD4 and DES come from OpenSSL's legacy
// provider, loaded into a private library context so that the process's
// default context (and with it TLS) keeps its own providers.
#include "transport/ZetCsWebProxyNtlm.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

#include "Os/ZetMd5.h"
#include "Os/ZetRandom.h"
#include "transport/ZetCsWebProxyLog.h"

// Builds the two client messages of an NTLM exchange and reads the server's challenge that comes
// between them. ZetCsWebProxyNtlmConstructNegotiate yields a fixed first message;
// ZetCsWebProxyNtlmConstructAuthenticate parses the challenge, computes two 24-byte responses from
// the password, lays them out with the domain and user name, and serializes the result. A flag in
// the challenge chooses between the extended and the plain v1 responses. No state passes between
// the two calls; only the fetched algorithms are shared. The messages are raw little-endian bytes
// held in a ZetString, not text.
#define LOG_CATEGORY gZetCsWebProxyLogCategory.Get()

namespace {

// Contains the kExtendedSessionSecurity bit, so the first message offers the server the extended
// response.
constexpr uint32_t kNegotiateFlags = 0x88207;
constexpr uint32_t kAuthenticateFlags = 0x88205;
constexpr uint32_t kExtendedSessionSecurity = 0x80000;
// 8 signature bytes, 4 for the type, 4 for the flags and two 8-byte fields make 32.
constexpr ZetSizeT kNegotiateSize = 32;
// Reaches to the end of the 8-byte targetInfo field at offset 40, so the fixed offsets read by
// ZetCsWebProxyNtlmGetChallenge lie inside the buffer.
constexpr ZetSizeT kChallengeMinSize = 48;
// 8 signature bytes, 4 for the type, six 8-byte fields and 4 for the flags make 64; the payload
// starts there.
constexpr ZetSizeT kAuthenticateHeaderSize = 64;
// Limit for the whole message. The header and two 24-byte responses use 112 bytes, which leaves
// 980, or 490 characters of domain and user name together at two bytes each.
constexpr ZetSizeT kAuthenticateMaxSize = 1092;
constexpr ZetSizeT kResponseSize = 24;
constexpr ZetSizeT kHashSize = 16;
constexpr ZetSizeT kMaxV1PasswordSize = 14;
// Seven letters and the terminating zero fill the eight signature bytes exactly.
constexpr char kSignature[8] = "NTLMSSP";

// Locates one variable-length part: its size in bytes and its offset from the start of the
// message. PutField writes it as 8 bytes, so the struct's own memory layout never reaches the
// wire.
struct NtlmField {
    uint16_t length;
    uint16_t maxLength;
    uint32_t offset;
};

struct NtlmNegotiate {
    uint32_t type;
    uint32_t flags;
    NtlmField domain;
    NtlmField workstation;
    ZetSizeT totalLength;
};

// The payload sits at its final offsets inside `bytes`, so serializing copies
// each part from where its field points.
struct NtlmAuthenticate {
    uint32_t type;
    uint32_t flags;
    NtlmField lmResponse;
    NtlmField ntResponse;
    NtlmField domain;
    NtlmField user;
    NtlmField workstation;
    NtlmField sessionKey;
    ZetSizeT payloadEnd;
    uint8_t bytes[kAuthenticateMaxSize];
};

struct NtlmChallenge {
    uint32_t flags;
    uint8_t serverChallenge[8];
};

// The private context's algorithms, fetched once for the process.
struct NtlmAlgorithms {
    EVP_MD *md4 = nullptr;
    EVP_CIPHER *desEcb = nullptr;
};

// The first call does the loading, and threads that arrive meanwhile wait for it. A failure is not
// retried: the pointers stay null for the rest of the process, and the digest and DES helpers then
// return false.
const NtlmAlgorithms &ZetNtlmAlgorithms() {
    static NtlmAlgorithms algorithms;
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_LIB_CTX *context = OSSL_LIB_CTX_new();
        if (context == nullptr || OSSL_PROVIDER_load(context, "legacy") == nullptr)
            return;
        algorithms.md4 = EVP_MD_fetch(context, "MD4", nullptr);
        algorithms.desEcb = EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    });
    return algorithms;
}

void PutU16(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

// Low half first: 0x88207 is written as 07 82 08 00.
void PutU32(uint8_t *at, uint32_t value) {
    PutU16(at, value);
    PutU16(at + 2, value >> 16);
}

uint32_t GetU16(const uint8_t *at) { return (uint32_t)at[0] | (uint32_t)at[1] << 8; }

// GetU16 returns 32 bits, so shifting the upper half by 16 loses nothing.
uint32_t GetU32(const uint8_t *at) { return GetU16(at) | GetU16(at + 2) << 16; }

void PutField(uint8_t *at, const NtlmField &field) {
    PutU16(at, field.length);
    PutU16(at + 2, field.maxLength);
    PutU32(at + 4, field.offset);
}

// Each byte of the text becomes one little-endian 16-bit unit.
ZetBool ZetStrToUnicode(const char *text, uint8_t *out, ZetSizeT outSize, ZetSizeT *written) {
    // Empty text is a failure, not an empty result, so an empty password yields no hash.
    if (text == nullptr || text[0] == '\0')
        return ZET_FALSE;
    ZetSizeT length = strlen(text);
    // Two output bytes per input byte: the 2048-byte buffer used for passwords takes 1024
    // characters, and one more is refused rather than cut.
    if (2 * length > outSize)
        return ZET_FALSE;
    for (ZetSizeT i = 0; i < length; i++) {
        out[2 * i] = (uint8_t)text[i];
        out[2 * i + 1] = 0;
    }
    *written = 2 * length;
    return ZET_TRUE;
}

ZetBool ZetGetMD4(const uint8_t *data, ZetSizeT length, uint8_t digest[kHashSize]) {
    const EVP_MD *md4 = ZetNtlmAlgorithms().md4;
    unsigned int digestLength = 0;
    return md4 != nullptr && EVP_Digest(data, length, digest, &digestLength, md4, nullptr) == 1 &&
           digestLength == kHashSize;
}

// Compares all eight bytes, parity bits included, so the key must already have odd parity, as
// ZetCreateDESKey leaves it.
ZetBool ZetIsWeakDESKey(const uint8_t key[8]) {
    static constexpr uint8_t kWeakKeys[16][8] = {
        {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
        {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
        {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
        {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
        {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
        {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
        {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
        {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
    };
    for (const auto &weak : kWeakKeys) {
        if (memcmp(weak, key, 8) == 0)
            return ZET_TRUE;
    }
    return ZET_FALSE;
}

// Encrypts a single block. The input is exactly 8 bytes and padding is off, so the update call
// yields the whole result and no final call is needed; written == 8 confirms it.
ZetBool ZetDESEncryptBlock(const uint8_t key[8], const uint8_t input[8], uint8_t output[8]) {
    const EVP_CIPHER *des = ZetNtlmAlgorithms().desEcb;
    if (des == nullptr)
        return ZET_FALSE;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    ZetBool ok = context != nullptr && EVP_EncryptInit_ex2(context, des, key, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                 EVP_EncryptUpdate(context, output, &written, input, 8) == 1 && written == 8;
    // Accepts null, so a failed allocation takes the same path.
    EVP_CIPHER_CTX_free(context);
    return ok;
}

// Spreads 7 key bytes over 8 and gives each byte odd parity in bit 0.
void ZetCreateDESKey(const uint8_t input[7], uint8_t output[8]) {
    // Each output byte carries seven key bits in its upper positions. For input starting 0x41
    // 0x42, byte 0 is 0x41 and byte 1 is 0x80 | 0x21 = 0xA1, where 0x80 is the low bit of 0x41
    // carried over.
    output[0] = input[0];
    for (int i = 1; i <= 6; i++)
        output[i] = (uint8_t)(input[i - 1] << (8 - i) | input[i] >> i);
    output[7] = (uint8_t)(input[6] << 1);
    for (int i = 0; i < 8; i++) {
        // Bit 0 is replaced, not kept: 0x41 has one bit set above bit 0, already odd, and becomes
        // 0x40; 0xA1 has two and stays 0xA1.
        uint8_t high = output[i] & 0xFE;
        output[i] = (uint8_t)(high | (__builtin_popcount(high) % 2 == 0 ? 1 : 0));
    }
}

// Encrypts the same 8-byte input once per output block, each time with the next 7 key bytes. A
// size of 16 therefore reads 14 key bytes and 24 reads 21; keyBytes must hold that many. On
// failure the output may be partly written.
ZetBool ZetDESLEncrypt(const uint8_t *keyBytes, uint8_t *output, const uint8_t input[8], ZetSizeT size) {
    if (keyBytes == nullptr || output == nullptr || input == nullptr || (size != 16 && size != 24)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "invalid arg");
        return ZET_FALSE;
    }
    for (ZetSizeT block = 0; block < size / 8; block++) {
        uint8_t key[8];
        ZetCreateDESKey(keyBytes + 7 * block, key);
        // Only the first block is tested. A password of seven characters or fewer leaves the
        // second half of the LM key material zero, which ZetCreateDESKey turns into eight 0x01
        // bytes, a key in the table; testing later blocks would refuse such passwords.
        if (block == 0 && ZetIsWeakDESKey(key)) {
            ZET_LOG_ERROR(LOG_CATEGORY, "lowkey-2 not strong enough");
            return ZET_FALSE;
        }
        if (!ZetDESEncryptBlock(key, input, output + 8 * block))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The hash is MD4 over the password widened to 16-bit units, with no terminating zero. Letter case
// is kept, unlike in the LM hash.
ZetBool ZetCsWebProxyNtlmGetNTOWFv1(const char *password, uint8_t hash[kHashSize]) {
    uint8_t unicode[2 * 1024];
    ZetSizeT length = 0;
    if (!ZetStrToUnicode(password, unicode, sizeof unicode, &length)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetStrToUnicode failed");
        return ZET_FALSE;
    }
    ZetBool ok = ZetGetMD4(unicode, length, hash);
    memset(unicode, 0, sizeof unicode);
    if (!ok)
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetGetMD4 failed");
    return ok;
}

// A 16-byte hash followed by five zero bytes: the key material of a response.
struct ResponseKey {
    uint8_t bytes[21] = {};
    ~ResponseKey() { memset(bytes, 0, sizeof bytes); }
};

// Binds the response to a random client challenge as well as the server's. The password may be
// longer than 14 characters here, since only its MD4 hash is used.
ZetBool ZetCsWebProxyNtlmGetV1ExtendedResp(const char *password, const NtlmChallenge &challenge,
                                           uint8_t lmResponse[kResponseSize], uint8_t ntResponse[kResponseSize]) {
    ResponseKey ntKey;
    if (!ZetCsWebProxyNtlmGetNTOWFv1(password, ntKey.bytes)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetCsWebProxyNtlmGetNTOWFv1 failed");
        return ZET_FALSE;
    }
    uint8_t clientChallenge[8];
    if (!ZetRandomGetBytes(clientChallenge, sizeof clientChallenge)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetRandomGetBytes failed");
        return ZET_FALSE;
    }
    // The LM field carries no LM response in this mode: it holds the 8-byte client challenge and
    // 16 zero bytes, which gives the server what it needs to repeat the digest.
    memset(lmResponse, 0, kResponseSize);
    memcpy(lmResponse, clientChallenge, sizeof clientChallenge);

    ZetMd5 md5;
    uint8_t digest[ZET_MD5_DIGEST_SIZE];
    ZetMd5Construct(&md5);
    // The order matters: the server's challenge goes in before the client's, and the server must
    // arrive at the same digest.
    ZetMd5Update(&md5, challenge.serverChallenge, sizeof challenge.serverChallenge);
    ZetMd5Update(&md5, clientChallenge, sizeof clientChallenge);
    ZetMd5Final(&md5, digest);
    ZetMd5Destruct(&md5);
    // Only the first 8 of the 16 digest bytes are used, as ZetDESLEncrypt reads one block of
    // input.
    if (!ZetDESLEncrypt(ntKey.bytes, ntResponse, digest, kResponseSize)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetDESLEncrypt failed for NTv1Resp");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Computes both plain v1 responses from the server challenge alone. The password must not be null,
// as its length is taken before anything else.
ZetBool ZetCsWebProxyNtlmGetLMV1Resp(const char *password, const NtlmChallenge &challenge,
                                     uint8_t lmResponse[kResponseSize], uint8_t ntResponse[kResponseSize]) {
    ZetSizeT length = strlen(password);
    // The LM hash has room for two 7-byte keys, so 14 characters is the most it can cover.
    if (length > kMaxV1PasswordSize) {
        ZET_LOG_ERROR(LOG_CATEGORY, "password is over 14 bytes long, not supported by NTLM v1 (server must "
                                    "support v1 extended to allow longer passwords)");
        return ZET_FALSE;
    }
    static constexpr uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    ResponseKey upper;
    // Upper-cases a to z only, independent of the locale; other bytes pass unchanged. Positions
    // after the password stay zero as padding.
    for (ZetSizeT i = 0; i < length; i++) {
        char c = password[i];
        upper.bytes[i] = (uint8_t)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    ResponseKey lmKey;
    // The password is the key here and the constant is the plaintext. The two blocks fill the
    // first 16 bytes of lmKey, and the five zero bytes after them complete the key for the
    // response.
    if (!ZetDESLEncrypt(upper.bytes, lmKey.bytes, kLmMagic, kHashSize)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetDESLEncrypt failed for MAGIC");
        return ZET_FALSE;
    }
    if (!ZetDESLEncrypt(lmKey.bytes, lmResponse, challenge.serverChallenge, kResponseSize)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetDESLEncrypt failed for LMResp");
        return ZET_FALSE;
    }
    // The second response starts from the unchanged password, so the two differ in their hash but
    // answer the same server challenge.
    ResponseKey ntKey;
    if (!ZetCsWebProxyNtlmGetNTOWFv1(password, ntKey.bytes))
        return ZET_FALSE;
    if (!ZetDESLEncrypt(ntKey.bytes, ntResponse, challenge.serverChallenge, kResponseSize)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetDESLEncrypt failed for NTv1Resp");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetCsWebProxyNtlmBuildNegotiate(NtlmNegotiate *message) {
    *message = {};
    message->type = 1;
    message->flags = kNegotiateFlags;
    // Both fields are empty and point at the end of the message, offset 32.
    message->domain.offset = kNegotiateSize;
    message->workstation.offset = kNegotiateSize;
    message->totalLength = kNegotiateSize;
}

// Returns the bytes written, 0 when the buffer is too small.
ZetSizeT ZetCsWebProxyNtlmSerializeNeg(const NtlmNegotiate &message, uint8_t *buffer, ZetSizeT size) {
    if (size < message.totalLength) {
        ZET_LOG_ERROR(LOG_CATEGORY, "bufLen: %d, too small, needed %d", (int)size, (int)message.totalLength);
        return 0;
    }
    // Clears the whole buffer, which may be larger than the message; only totalLength bytes count
    // as written.
    memset(buffer, 0, size);
    memcpy(buffer, kSignature, sizeof kSignature);
    PutU32(buffer + 8, message.type);
    PutU32(buffer + 12, message.flags);
    PutField(buffer + 16, message.domain);
    PutField(buffer + 24, message.workstation);
    // The negotiate message never carries a domain or workstation payload.
    return message.totalLength;
}

// Extracts the flags and the 8-byte server challenge from the raw message. The size check comes
// first because everything after it reads at fixed offsets.
ZetBool ZetCsWebProxyNtlmGetChallenge(const uint8_t *bytes, ZetSizeT length, NtlmChallenge *challenge) {
    if (length < kChallengeMinSize) {
        ZET_LOG_ERROR(LOG_CATEGORY, "challenge buffer received size: %d, too small", (int)length);
        return ZET_FALSE;
    }
    // Compares the seven letters only; the zero byte after them is not checked.
    if (memcmp(bytes, kSignature, 7) != 0) {
        ZET_LOG_ERROR(LOG_CATEGORY, "NTLM signature not found");
        return ZET_FALSE;
    }
    uint32_t type = GetU32(bytes + 8);
    if (type != 2) {
        ZET_LOG_ERROR(LOG_CATEGORY, "invalid msgType %d", (int)type);
        return ZET_FALSE;
    }
    // A non-zero length means the part is present. The v1 responses do not use it, so its offset
    // is never followed.
    if (GetU16(bytes + 12) != 0)
        ZET_LOG_DEBUG(LOG_CATEGORY, "targetName present in challenge, ignore it");
    if (GetU16(bytes + 40) != 0)
        ZET_LOG_DEBUG(LOG_CATEGORY, "targetInfo present in challenge, ignore it");
    challenge->flags = GetU32(bytes + 20);
    memcpy(challenge->serverChallenge, bytes + 24, sizeof challenge->serverChallenge);
    return ZET_TRUE;
}

// Appends a payload part at the payload end; a part that does not fit is left
// out.
void AddPayload(NtlmAuthenticate *message, NtlmField *field, const uint8_t *data, ZetSizeT length) {
    // The check covers header and payload together. A part that is left out keeps the zero length
    // set by the builder, and the serializer then skips it.
    if (message->payloadEnd + length > kAuthenticateMaxSize) {
        ZET_LOG_ERROR(LOG_CATEGORY, "couldn't add %d bytes payload", (int)length);
        return;
    }
    memcpy(message->bytes + message->payloadEnd, data, length);
    field->length = (uint16_t)length;
    field->maxLength = (uint16_t)length;
    // payloadEnd counts from the start of the message, so it serves as the wire offset as it is.
    field->offset = (uint32_t)message->payloadEnd;
    message->payloadEnd += length;
}

// Computes the responses first and then appends the parts, so a failed response stops the build.
// An empty user name does not: it is logged and the message is built without that part.
ZetBool ZetCsWebProxyNtlmBuildAuthenticate(NtlmAuthenticate *message, const NtlmChallenge &challenge, const char *user,
                                           const char *password, const char *domain) {
    memset(message, 0, sizeof *message);
    message->type = 3;
    message->flags = kAuthenticateFlags;
    // Payload begins after the header: the LM response lands at 64, the NT response at 88 and the
    // domain at 112. A four-character domain takes 8 bytes and puts the user name at 120.
    message->payloadEnd = kAuthenticateHeaderSize;

    uint8_t lmResponse[kResponseSize];
    uint8_t ntResponse[kResponseSize];
    // The server's flags decide. Without this bit the plain v1 path runs, and it refuses passwords
    // over 14 bytes.
    if (challenge.flags & kExtendedSessionSecurity) {
        if (!ZetCsWebProxyNtlmGetV1ExtendedResp(password, challenge, lmResponse, ntResponse)) {
            ZET_LOG_ERROR(LOG_CATEGORY, "ZetCsWebProxyNtlmGetV1ExtendedResp failed");
            return ZET_FALSE;
        }
    } else if (!ZetCsWebProxyNtlmGetLMV1Resp(password, challenge, lmResponse, ntResponse)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetCsWebProxyNtlmGetLMV1Resp failed");
        return ZET_FALSE;
    }
    AddPayload(message, &message->lmResponse, lmResponse, kResponseSize);
    AddPayload(message, &message->ntResponse, ntResponse, kResponseSize);

    uint8_t unicode[kAuthenticateMaxSize];
    ZetSizeT length = 0;
    // A missing domain is normal and is not logged; its empty field still gets a valid offset.
    if (domain != nullptr && domain[0] != '\0' && ZetStrToUnicode(domain, unicode, sizeof unicode, &length))
        AddPayload(message, &message->domain, unicode, length);
    else
        message->domain.offset = (uint32_t)message->payloadEnd;
    if (ZetStrToUnicode(user, unicode, sizeof unicode, &length))
        AddPayload(message, &message->user, unicode, length);
    else
        ZET_LOG_ERROR(LOG_CATEGORY, "ZetStrToUnicode failed");
    // Workstation and session key are never sent. Their offsets are set last, when payloadEnd is
    // final, so both point at the end of the message.
    message->workstation.offset = (uint32_t)message->payloadEnd;
    message->sessionKey.offset = (uint32_t)message->payloadEnd;
    return ZET_TRUE;
}

// Writes the header field by field, then copies the payload. Returns the message length, or 0 when
// the buffer is too small.
ZetSizeT ZetCsWebProxyNtlmSerializeAuth(const NtlmAuthenticate &message, uint8_t *buffer, ZetSizeT size) {
    if (size < message.payloadEnd) {
        ZET_LOG_ERROR(LOG_CATEGORY, "bufLen: %d, too small, needed %d", (int)size, (int)message.payloadEnd);
        return 0;
    }
    memset(buffer, 0, size);
    memcpy(buffer, kSignature, sizeof kSignature);
    PutU32(buffer + 8, message.type);
    PutField(buffer + 12, message.lmResponse);
    PutField(buffer + 20, message.ntResponse);
    PutField(buffer + 28, message.domain);
    PutField(buffer + 36, message.user);
    PutField(buffer + 44, message.workstation);
    PutField(buffer + 52, message.sessionKey);
    // In this message the flags follow the six fields, while the negotiate message has them before
    // its fields.
    PutU32(buffer + 60, message.flags);
    const struct {
        const NtlmField *field;
        const char *name;
    } parts[] = {{&message.lmResponse, "lmResp"}, {&message.ntResponse, "ntResp"}, {&message.domain, "domain"},
                 {&message.user, "user"},         {&message.workstation, "ws"},    {&message.sessionKey, "sessionKey"}};
    for (const auto &part : parts) {
        if (part.field->length == 0)
            continue;
        // Source and target use the same offset, because the builder placed the payload where it
        // belongs in the final message.
        memcpy(buffer + part.field->offset, message.bytes + part.field->offset, part.field->length);
        ZET_LOG_DEBUG(LOG_CATEGORY, "added %d bytes %s", (int)part.field->length, part.name);
    }
    return message.payloadEnd;
}

} // namespace

// On success the caller owns token and must destruct it. On failure it is either untouched or
// already destructed, so the caller must not destruct it again.
ZetBool ZetCsWebProxyNtlmConstructNegotiate(ZetString *token, ZetAllocator *allocator) {
    if (token == nullptr || allocator == nullptr)
        return ZET_FALSE;
    NtlmNegotiate message;
    ZetCsWebProxyNtlmBuildNegotiate(&message);
    if (ZetStringConstructDefault(token, allocator) == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructNegotiate: StringConstructDefault failed.");
        return ZET_FALSE;
    }
    if (!ZetStringReserve(token, message.totalLength)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructNegotiate: StringReserve "
                                    "of ntlm negotiation buffer failed.");
        ZetStringDestruct(token);
        return ZET_FALSE;
    }
    ZetSizeT written = ZetCsWebProxyNtlmSerializeNeg(message, (uint8_t *)token->chars, token->capacity);
    if (written == 0) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructNegotiate: ProxyNtlmSerializeNeg failed.");
        ZetStringDestruct(token);
        return ZET_FALSE;
    }
    // The bytes went straight into the string's storage, so its length has to be advanced
    // separately.
    ZetStringAddLength(token, written);
    return ZET_TRUE;
}

// The challenge is the raw message, starting with its signature. The domain may be empty but not
// null. Ownership of token follows the same rule as in ZetCsWebProxyNtlmConstructNegotiate.
ZetBool ZetCsWebProxyNtlmConstructAuthenticate(ZetString *token, const ZetString *challenge, const ZetString *user,
                                               const ZetString *password, const ZetString *domain,
                                               ZetAllocator *allocator) {
    if (token == nullptr || challenge == nullptr || user == nullptr || password == nullptr || domain == nullptr ||
        allocator == nullptr)
        return ZET_FALSE;
    NtlmChallenge parsed;
    if (!ZetCsWebProxyNtlmGetChallenge((const uint8_t *)ZetStringCStr(challenge), ZetStringLength(challenge),
                                       &parsed)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructAuthenticate: ProxyNtlmGetChallenge failed.");
        return ZET_FALSE;
    }
    // The record holds the responses; it is wiped before it goes back to the
    // stack.
    struct Wiped {
        NtlmAuthenticate message;
        ~Wiped() { memset(&message, 0, sizeof message); }
    } record;
    // The record starts uninitialised; the builder clears it before anything else. token is
    // constructed only after this step, so a bad challenge or password returns without a string to
    // clean up.
    if (!ZetCsWebProxyNtlmBuildAuthenticate(&record.message, parsed, ZetStringCStr(user), ZetStringCStr(password),
                                            ZetStringCStr(domain))) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructAuthenticate: "
                                    "ProxyNtlmBuildAuthenticate failed.");
        return ZET_FALSE;
    }
    if (ZetStringConstructDefault(token, allocator) == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructAuthenticate: StringConstructDefault failed.");
        return ZET_FALSE;
    }
    // payloadEnd is the exact size of the message, header included, so the serializer's size check
    // holds once the space is reserved.
    if (!ZetStringReserve(token, record.message.payloadEnd)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructAuthenticate: StringReserve of ntlm "
                                    "authetication buffer failed.");
        ZetStringDestruct(token);
        return ZET_FALSE;
    }
    ZetSizeT written = ZetCsWebProxyNtlmSerializeAuth(record.message, (uint8_t *)token->chars, token->capacity);
    if (written == 0) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNtlmConstructAuthenticate: ProxyNtlmSerializeAuth failed.");
        ZetStringDestruct(token);
        return ZET_FALSE;
    }
    ZetStringAddLength(token, written);
    return ZET_TRUE;
}

#undef LOG_CATEGORY
