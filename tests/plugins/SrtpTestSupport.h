// Crypto descriptions, keys and packets for the SRTP plug-in tests, and one
// plug-in session with its factory.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Signaling/ZetConnection.h"
#include "plugins/SrtpPlugIn.h"

// A component's suites as a description carries them; a null method leaves the record out.
struct SrtpSuite {
    const char *encryptionMethod;
    const char *encryptionMode; // null: no mode
    uint32_t encryptionBits;
    const char *authenticationMethod;
    const char *authenticationMode;
    uint32_t authenticationBits;
    // Counted in bits like the two key lengths, so 80 means a 10-byte tag on a packet and 32 means
    // 4 bytes.
    uint32_t tagBits;
    const char *stockName; // the stock peer's name for the policy
};

inline constexpr SrtpSuite kAes128Sha80 = {"AES", "CM", 128, "SHA-1", "HMAC", 160, 80, "aes128-80"};
inline constexpr SrtpSuite kAes128Sha32 = {"AES", "CM", 128, "SHA-1", "HMAC", 160, 32, "aes128-32"};
inline constexpr SrtpSuite kAes256Sha80 = {"AES", "CM", 256, "SHA-1", "HMAC", 160, 80, "aes256-80"};
inline constexpr SrtpSuite kAes256Sha32 = {"AES", "CM", 256, "SHA-1", "HMAC", 160, 32, "aes256-32"};
// No encryption method is named, so SrtpCrypto builds just the authentication record and
// encryption() returns null.
inline constexpr SrtpSuite kNullSha80 = {nullptr, nullptr, 0, "SHA-1", "HMAC", 160, 80, "null-80"};

// Builds the records a suite names and owns them. The pointers handed out by encryption() and
// authentication() point into this object, so it must outlive their use.
class SrtpCrypto {
  public:
    SrtpCrypto(const SrtpSuite &suite, ZetAllocator *allocator) {
        if (suite.encryptionMethod != nullptr) {
            ZetEncryptionConstruct(&encryption_, suite.encryptionMethod, allocator);
            if (suite.encryptionMode != nullptr)
                ZetEncryptionSetModeCStr(&encryption_, suite.encryptionMode);
            ZetEncryptionSetKeyLength(&encryption_, suite.encryptionBits);
            hasEncryption_ = true;
        }
        if (suite.authenticationMethod != nullptr) {
            ZetAuthenticationConstruct(&authentication_, suite.authenticationMethod, allocator);
            // Unlike the encryption mode, this one is passed on without a null check, so a suite
            // that names an authentication method must name a mode too.
            ZetAuthenticationSetModeCStr(&authentication_, suite.authenticationMode);
            ZetAuthenticationSetKeyLength(&authentication_, suite.authenticationBits);
            ZetAuthenticationSetTagLength(&authentication_, suite.tagBits);
            hasAuthentication_ = true;
        }
    }
    ~SrtpCrypto() {
        // The flags record which constructors ran, so a record left out of the suite is not
        // destructed.
        if (hasEncryption_)
            ZetEncryptionDestruct(&encryption_);
        if (hasAuthentication_)
            ZetAuthenticationDestruct(&authentication_);
    }
    // A copy would destruct the same records a second time.
    SrtpCrypto(const SrtpCrypto &) = delete;
    SrtpCrypto &operator=(const SrtpCrypto &) = delete;
    // Null tells the session that the record is absent; a pointer to the zeroed member would look
    // like a description.
    const ZetEncryption *encryption() const { return hasEncryption_ ? &encryption_ : nullptr; }
    const ZetAuthentication *authentication() const { return hasAuthentication_ ? &authentication_ : nullptr; }

  private:
    ZetEncryption encryption_{};
    ZetAuthentication authentication_{};
    bool hasEncryption_ = false, hasAuthentication_ = false;
};

// The same seed gives the same bytes on each run, so a failure can be repeated. One draw fills one
// byte from its low 8 bits, which makes a shorter result a prefix of a longer one with the same
// seed.
inline std::vector<uint8_t> SrtpRandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes)
        b = (uint8_t)random();
    return bytes;
}

// One master key in a ZetSrtp.
class SrtpKeys {
  public:
    SrtpKeys(const std::vector<uint8_t> &key, const std::vector<uint8_t> &salt, ZetAllocator *allocator,
             uint32_t window = 0) {
        ZetSrtpConstruct(&srtp_, allocator);
        ZetMasterKey k;
        ZetMasterKeyConstruct(&k, salt.data(), (uint32_t)salt.size(), key.data(), (uint32_t)key.size(), allocator);
        // A window of 0 leaves the size that ZetMasterKeyConstruct chose. Another value has to be
        // set on k before the key is added below.
        if (window != 0)
            ZetMasterKeySetReplayWindowSize(&k, window);
        ZetSrtpAddKey(&srtp_, &k);
        ZetMasterKeyDestruct(&k);
    }
    ~SrtpKeys() { ZetSrtpDestruct(&srtp_); }
    SrtpKeys(const SrtpKeys &) = delete;
    SrtpKeys &operator=(const SrtpKeys &) = delete;
    const ZetSrtp *get() const { return &srtp_; }

  private:
    ZetSrtp srtp_{};
};

// Writes the fixed 12-byte header in network byte order and appends the payload. Bytes not set
// below stay zero.
inline std::string SrtpTestRtp(uint32_t ssrc, uint16_t seq, const std::string &payload) {
    std::string p(12, '\0');
    // Version 2 with no padding, extension or contributing sources, which is why the header is
    // exactly 12 bytes long.
    p[0] = char(0x80);
    p[1] = 96;
    p[2] = char(seq >> 8);
    p[3] = char(seq);
    // Fills the top byte of the timestamp and leaves the other three zero. For seq 100 the product
    // 300 is cut to 0x2C, giving the timestamp 0x2C000000.
    p[4] = char(seq * 3); // timestamp
    for (int i = 0; i < 4; ++i)
        p[8 + i] = char(ssrc >> (24 - 8 * i));
    return p + payload;
}

// A sender report (no report blocks) followed by opaque bytes in an APP packet.
inline std::string SrtpTestRtcp(uint32_t ssrc, uint8_t fill) {
    // The last two bytes are the RTCP length in 32-bit words minus one. The packet has 4 + 4 + 20
    // = 28 bytes, which is 7 words, hence 6.
    std::string p = {char(0x80), char(200), 0, 6};
    for (int i = 0; i < 4; ++i)
        p += char(ssrc >> (24 - 8 * i));
    p += std::string(20, char(fill));
    return p;
}

// A plug-in session from its own factory; destroyed with the object.
class SrtpTestSession {
  public:
    explicit SrtpTestSession(ZetAllocator *allocator) : allocator_(allocator) {
        SrtpFactoryConstruct(&factory_, allocator);
        // The factory has to be constructed first because its operations table creates the
        // session. The result may be null, so tests check get() before calling the helpers below,
        // which dereference it.
        session_ = SrtpFactoryGetBase(&factory_)->operations->createSession(SrtpFactoryGetBase(&factory_));
    }
    ~SrtpTestSession() {
        // The session goes back through the factory that made it, so this comes before the factory
        // is destructed.
        if (session_ != nullptr)
            SrtpFactoryGetBase(&factory_)->operations->destroySession(SrtpFactoryGetBase(&factory_), session_);
        SrtpFactoryDestruct(&factory_);
    }
    SrtpTestSession(const SrtpTestSession &) = delete;
    SrtpTestSession &operator=(const SrtpTestSession &) = delete;

    SrtpSession *get() const { return session_; }
    const SrtpSessionOperations *ops() const { return session_->operations; }
    bool local(const SrtpKeys &keys, const SrtpCrypto &rtp, const SrtpCrypto &rtcp) {
        return ops()->setLocalCryptoData(session_, keys.get(), rtp.encryption(), rtp.authentication(),
                                         rtcp.encryption(), rtcp.authentication());
    }
    bool remote(const SrtpKeys &keys, const SrtpCrypto &rtp, const SrtpCrypto &rtcp) {
        return ops()->setRemoteCryptoData(session_, keys.get(), rtp.encryption(), rtp.authentication(),
                                          rtcp.encryption(), rtcp.authentication());
    }
    // Empty on failure. RTP is handed over as header and payload ranges.
    std::string protect(const std::string &plain, bool rtcp = false) {
        ZetDataBuffer out{};
        bool ok;
        if (rtcp) {
            ok = ops()->encryptRtcp(session_, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), &out,
                                    allocator_);
        } else {
            // Splits the packet after the fixed header: 172 bytes become ranges of 12 and 160. The
            // packet must hold at least 12 bytes, since the subtraction is unsigned.
            const ZetSocketBuffer ranges[2] = {{plain.data(), 12}, {plain.data() + 12, plain.size() - 12}};
            ok = ops()->encryptRtp(session_, ranges, 2, &out, allocator_);
        }
        // Copied out before the buffer is destructed.
        std::string result = ok ? std::string(reinterpret_cast<const char *>(out.data), out.length) : std::string();
        ZetDataBufferDestruct(&out);
        return result;
    }
    bool unprotect(const std::string &wire, std::string *plain, bool rtcp = false) {
        ZetDataBuffer in{}, out{};
        ZetDataBufferConstruct(&in, wire.data(), wire.size(), allocator_);
        const bool ok = rtcp ? ops()->decryptRtcp(session_, &in, &out, allocator_)
                             : ops()->decryptRtp(session_, &in, &out, allocator_);
        // On failure the caller's string keeps its old value.
        if (ok && plain != nullptr)
            *plain = std::string(reinterpret_cast<const char *>(out.data), out.length);
        ZetDataBufferDestruct(&in);
        ZetDataBufferDestruct(&out);
        return ok;
    }

  private:
    ZetAllocator *allocator_;
    SrtpPlugInFactory factory_{};
    SrtpSession *session_ = nullptr;
};

// Holds the plug-in module up for the test program.
class SrtpPlugInEnvironment : public ::testing::Environment {
  public:
    // A fatal failure here makes GoogleTest skip the tests of the program.
    void SetUp() override { ASSERT_TRUE(SrtpPlugInInitialize()); }
    void TearDown() override { SrtpPlugInUninitialize(); }
};
