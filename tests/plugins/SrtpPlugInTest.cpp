// The SRTP plug-in: its AES counter mode and HMAC-SHA1 against the RFC vectors
// and OpenSSL, its sessions against stock libsrtp2 in a process of its own,
// and the policy, key, window, replay, removal and statistics rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <sstream>

#include "SrtpTestSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetToolRun.h"

namespace {

// Tests the SRTP plug-in from its primitives up to whole sessions. The cipher and MAC are called
// through libsrtp's own cipher and auth interface and compared with published vectors and OpenSSL.
// Sessions are driven through the shared test helpers and judged by the bytes they produce, by
// captured log messages and by counts of live cipher and MAC instances. The environment registered
// here holds one reference on the module for the whole run, so a test that gives that reference up
// has to initialize the module again for the tests after it.
const ::testing::Environment *const gEnvironment = ::testing::AddGlobalTestEnvironment(new SrtpPlugInEnvironment);

std::string Hex(const std::string &bytes) {
    std::string hex;
    // Room for two digits and the terminator. The loop takes each byte as unsigned char because a
    // signed 0xab would widen to ffffffab, and this buffer would then keep just "ff".
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

std::string Unhex(const std::string &hex) {
    std::string bytes;
    // Takes whole pairs only, so an odd last digit is dropped: "abc" gives the single byte 0xab. A
    // pair such as "zz" makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += (char)std::stoul(hex.substr(i, 2), nullptr, 16);
    return bytes;
}

std::vector<uint8_t> Bytes(const std::string &hex) {
    // Kept in a variable so that begin and end come from the same string; two calls to Unhex would
    // give iterators into two different temporaries.
    const std::string b = Unhex(hex);
    return std::vector<uint8_t>(b.begin(), b.end());
}

// ---- norvu_aes_icm

struct Cipher {
    // Must stay declared before status. Members are initialized in declaration order, and status
    // is initialized by the alloc call that fills c; the other way round, the null here would
    // overwrite the allocated pointer.
    srtp_cipher_t *c = nullptr;
    srtp_err_status_t status;
    Cipher(const srtp_cipher_type_t &type, int keyLength) : status(type.alloc(&c, keyLength, 0)) {}
    // Frees the cipher at the end of the scope, which the instance count checks depend on. When
    // alloc was refused and c is still null, there is nothing to free.
    ~Cipher() {
        if (c != nullptr)
            srtp_cipher_dealloc(c);
    }
};

// Counter mode from offset XOR IV, worked by OpenSSL.
std::vector<uint8_t> OpenSslCtr(const std::vector<uint8_t> &keyAndSalt, const uint8_t iv[16],
                                std::vector<uint8_t> data) {
    // The input is an AES key followed by a 14-byte salt, so 30 bytes hold a 16-byte key and 46
    // bytes a 32-byte one. Those are the two sizes this helper handles, as the cipher choice below
    // knows just AES-128 and AES-256.
    const size_t keyLength = keyAndSalt.size() - 14;
    uint8_t counter[16] = {};
    // The salt fills the first 14 bytes and the last two stay zero, so after the XOR the block
    // counter starts at the last two bytes of the IV.
    std::memcpy(counter, keyAndSalt.data() + keyLength, 14);
    for (int i = 0; i < 16; ++i)
        counter[i] ^= iv[i];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, keyLength == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr, keyAndSalt.data(),
                       counter);
    int n = 0;
    // Counter mode pads nothing, so this one update gives the whole output in place and no final
    // call is needed. Empty data is skipped, since an empty vector may hand out a null pointer.
    if (!data.empty())
        EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), (int)data.size());
    EVP_CIPHER_CTX_free(ctx);
    return data;
}

TEST(NorvuAesIcm, KeystreamsOfRfc3711AndRfc6188) {
    struct Case {
        const srtp_cipher_type_t *type;
        std::string keyAndSalt, keystream;
    };
    const std::string rfc3711 = "2b7e151628aed2a6abf7158809cf4f3cf0f1f2f3f4f5f6f7f8f9fafbfcfd";
    const std::string rfc6188 =
        "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98f0f1f2f3f4f5f6f7f8f9fafbfcfd";
    const std::string b2 = "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab";
    const std::string s71 = "92bdd28a93c3f52511c677d08b5515a49da71b2378a854f67050756ded165bac";
    // Both cipher records run both key sizes, so each of them has to go by the key length it is
    // given and not by the size in its name.
    for (const Case &k : {Case{&norvu_aes_icm, rfc3711, b2}, Case{&norvu_aes_icm, rfc6188, s71},
                          Case{&norvu_aes_icm_256, rfc3711, b2}, Case{&norvu_aes_icm_256, rfc6188, s71}}) {
        SCOPED_TRACE(k.type->description + std::string(" ") + std::to_string(k.keyAndSalt.size() / 2));
        const std::vector<uint8_t> key = Bytes(k.keyAndSalt);
        // The length counts the salt as well, as libsrtp does for its counter mode ciphers: 30 and
        // 46 bytes here, not 16 and 32.
        Cipher cipher(*k.type, (int)key.size());
        ASSERT_EQ(cipher.status, srtp_err_status_ok);
        // libsrtp makes its later calls through the record that the cipher points to, so a wrong
        // pointer here would send them to another implementation.
        EXPECT_EQ(cipher.c->type, k.type) << "alloc names its own record";
        EXPECT_EQ(srtp_cipher_get_key_length(cipher.c), (int)key.size());
        ASSERT_EQ(srtp_cipher_init(cipher.c, key.data()), srtp_err_status_ok);
        uint8_t iv[16] = {};
        ASSERT_EQ(srtp_cipher_set_iv(cipher.c, iv, srtp_direction_encrypt), srtp_err_status_ok);
        // Encrypting zeros leaves the bare keystream in the buffer. At 32 bytes it spans two AES
        // blocks, so the second half also checks that the counter steps on.
        uint8_t buffer[32] = {};
        uint32_t length = sizeof buffer;
        ASSERT_EQ(srtp_cipher_encrypt(cipher.c, buffer, &length), srtp_err_status_ok);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(buffer), sizeof buffer)), k.keystream);
    }
}

TEST(NorvuAesIcm, RandomLengthsEqualOpenSslCounterMode) {
    // A fixed seed gives the same keys, IVs and lengths on each run, so a failing round can be
    // repeated.
    std::mt19937 random(77);
    for (int round = 0; round < 200; ++round) {
        // The key size changes every second round and the record every third, so rounds 0 to 3
        // already cover all four pairings of size and record.
        const size_t keyLength = round % 2 == 0 ? 30 : 46;
        const std::vector<uint8_t> key = SrtpRandomBytes(keyLength, random());
        const std::vector<uint8_t> ivBytes = SrtpRandomBytes(16, random());
        const std::vector<uint8_t> plain = SrtpRandomBytes(random() % 1600, random());
        SCOPED_TRACE(testing::Message() << keyLength << " bytes of key, " << plain.size() << " of data");
        Cipher cipher(round % 3 == 0 ? norvu_aes_icm_256 : norvu_aes_icm, (int)keyLength);
        ASSERT_EQ(cipher.status, srtp_err_status_ok);
        ASSERT_EQ(srtp_cipher_init(cipher.c, key.data()), srtp_err_status_ok);
        // The cipher gets copies because it encrypts in place, while the OpenSSL comparison below
        // still needs the untouched plaintext and IV.
        std::vector<uint8_t> iv = ivBytes, buffer = plain;
        ASSERT_EQ(srtp_cipher_set_iv(cipher.c, iv.data(), srtp_direction_encrypt), srtp_err_status_ok);
        uint32_t length = (uint32_t)buffer.size();
        ASSERT_EQ(srtp_cipher_encrypt(cipher.c, buffer.data(), &length), srtp_err_status_ok);
        // OpenSSL carries its counter through all 16 bytes, so with a random IV the cipher has to
        // match it also where the low bytes run over within a packet.
        EXPECT_EQ(buffer, OpenSslCtr(key, ivBytes.data(), plain));
    }
}

TEST(NorvuAesIcm, RefusalsAndTheOneCallPerIv) {
    // 29 and 31 lie on either side of the valid 30, and 47 just above 46. 16 and 32 are AES key
    // sizes without the 14-byte salt, which must not be taken for complete keys.
    for (int bad : {0, 16, 29, 31, 32, 47}) {
        srtp_cipher_t *c = nullptr;
        EXPECT_EQ(norvu_aes_icm.alloc(&c, bad, 0), srtp_err_status_bad_param) << bad;
    }
    const int32_t before = NorvuAesIcmGetInstanceCount();
    {
        // 38 bytes are a 24-byte AES-192 key and the salt. The cipher itself takes this size,
        // although the session policies in PolicyTable refuse 192 bits.
        Cipher cipher(norvu_aes_icm, 38);
        ASSERT_EQ(cipher.status, srtp_err_status_ok);
        EXPECT_EQ(NorvuAesIcmGetInstanceCount(), before + 1);
        const std::vector<uint8_t> key = SrtpRandomBytes(38, 5);
        ASSERT_EQ(srtp_cipher_init(cipher.c, key.data()), srtp_err_status_ok);
        uint8_t buffer[8] = {};
        // An empty request uses no keystream, so it succeeds before an IV is set. The same call
        // with 8 bytes must fail.
        uint32_t length = 0;
        EXPECT_EQ(srtp_cipher_encrypt(cipher.c, buffer, &length), srtp_err_status_ok) << "length 0, no IV";
        length = sizeof buffer;
        EXPECT_EQ(srtp_cipher_encrypt(cipher.c, buffer, &length), srtp_err_status_bad_param) << "no IV";
        uint8_t iv[16] = {};
        ASSERT_EQ(srtp_cipher_set_iv(cipher.c, iv, srtp_direction_decrypt), srtp_err_status_ok);
        EXPECT_EQ(srtp_cipher_decrypt(cipher.c, buffer, &length), srtp_err_status_ok);
        // One IV serves one call. A second call has to set a new IV first, which keeps a caller
        // from running on with a counter that belongs to another packet.
        EXPECT_EQ(srtp_cipher_decrypt(cipher.c, buffer, &length), srtp_err_status_bad_param) << "the IV was used";
    }
    // The cipher's scope has closed and the refused allocations above came before the first count,
    // so any difference here is an instance that was not released.
    EXPECT_EQ(NorvuAesIcmGetInstanceCount(), before);
}

// ---- norvu_hmac_sha1

TEST(NorvuHmacSha1, Rfc2202CasesEqualOpenSsl) {
    struct Case {
        std::string key, data;
    };
    // 80 bytes are more than the 64-byte block of SHA-1, so HMAC hashes this key first and works
    // with the digest.
    const std::string aa80(80, char(0xaa));
    // Becomes the bytes 0x01 to 0x19, a 25-byte key: longer than the digest but still shorter than
    // a block.
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4 += char(i);
    const Case cases[] = {
        {std::string(20, char(0x0b)), "Hi There"},
        {"Jefe", "what do ya want for nothing?"},
        {std::string(20, char(0xaa)), std::string(50, char(0xdd))},
        {key4, std::string(50, char(0xcd))},
        {std::string(20, char(0x0c)), "Test With Truncation"},
        {aa80, "Test Using Larger Than Block-Size Key - Hash Key First"},
        {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"},
    };
    const int32_t before = NorvuHmacSha1GetInstanceCount();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.data);
        uint8_t expected[20];
        unsigned int expectedLength = 0;
        HMAC(EVP_sha1(), k.key.data(), (int)k.key.size(), reinterpret_cast<const uint8_t *>(k.data.data()),
             k.data.size(), expected, &expectedLength);
        // Every other expected value comes from OpenSSL alone. This one case is also held against
        // the published digest, which ties the reference itself to the RFC.
        if (k.data == "Hi There") {
            EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(expected), expectedLength)),
                      "b617318655057264e28bc0b6fb378c8ef146be00")
                << "RFC 2202 case 1";
        }
        // The full MAC, then the 80-bit and 32-bit tags of the SRTP suites. A shorter tag is the
        // front of the full MAC, so the same expected bytes serve all three.
        for (int tagLength : {20, 10, 4}) {
            srtp_auth_t *a = nullptr;
            ASSERT_EQ(norvu_hmac_sha1.alloc(&a, (int)k.key.size(), tagLength), srtp_err_status_ok);
            EXPECT_EQ(a->type, &norvu_hmac_sha1);
            // libsrtp would hand a MAC this many keystream bytes as a prefix; HMAC needs none.
            EXPECT_EQ(srtp_auth_get_prefix_length(a), 0);
            ASSERT_EQ(srtp_auth_init(a, reinterpret_cast<const uint8_t *>(k.key.data())), srtp_err_status_ok);
            const auto *data = reinterpret_cast<const uint8_t *>(k.data.data());
            uint8_t tag[20] = {};
            // Whole, then split over update and compute after a restart.
            ASSERT_EQ(srtp_auth_compute(a, data, (int)k.data.size(), tag), srtp_err_status_ok);
            EXPECT_EQ(0, std::memcmp(tag, expected, (size_t)tagLength));
            uint8_t split[20] = {};
            // The first compute relied on init alone to make the MAC ready. This start has to
            // clear what that message left behind, or the split result would not match.
            ASSERT_EQ(srtp_auth_start(a), srtp_err_status_ok);
            // Three bytes always leave a rest for compute: the shortest message, "Hi There", has
            // eight and leaves five.
            ASSERT_EQ(srtp_auth_update(a, data, 3), srtp_err_status_ok);
            ASSERT_EQ(srtp_auth_compute(a, data + 3, (int)k.data.size() - 3, split), srtp_err_status_ok);
            EXPECT_EQ(0, std::memcmp(split, expected, (size_t)tagLength));
            EXPECT_EQ(srtp_auth_dealloc(a), srtp_err_status_ok);
        }
    }
    srtp_auth_t *a = nullptr;
    EXPECT_EQ(norvu_hmac_sha1.alloc(&a, 20, 21), srtp_err_status_bad_param) << "a tag longer than the MAC";
    // Covers the refused allocation too, which must not leave an instance counted.
    EXPECT_EQ(NorvuHmacSha1GetInstanceCount(), before);
}

// ---- Sessions

class SrtpSessionTest : public ::testing::Test {
  protected:
    // The default seed is for master keys; most callers pass 2 for the salt, so that key and salt
    // don't start from the same seed.
    std::vector<uint8_t> key(size_t n, uint32_t seed = 1) { return SrtpRandomBytes(n, seed); }
    size_t count(ZetLogLevel level, const std::string &message) const { return log_.count(level, message); }
    // Counts log entries of any level that hold the text, and counts an entry once however often
    // the text occurs in it.
    size_t containing(const std::string &text) const {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.message.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    ZetTestAllocator allocator_;
    ZetLogCapture log_;
};

// The stock library in its own process protects the same packets under the
// same keys to the same bytes, and each side unprotects the other's.
TEST_F(SrtpSessionTest, StockLibsrtpProducesTheSameBytesAndReadsOurs) {
    const uint32_t ssrc = 0x1234abcd;
    for (const SrtpSuite *suite : {&kAes128Sha80, &kAes128Sha32, &kAes256Sha80, &kAes256Sha32, &kNullSha80}) {
        SCOPED_TRACE(suite->stockName);
        // Suites other than the 256-bit ones take a 16-byte master key. That includes the null
        // cipher, which still needs a master key to derive its authentication keys from.
        const std::vector<uint8_t> masterKey = key(suite->encryptionBits == 256 ? 32 : 16, 11),
                                   salt = key(14, 12);
        SrtpKeys keys(masterKey, salt, allocator_);
        SrtpCrypto crypto(*suite, allocator_);
        SrtpTestSession ours(allocator_);
        // Both sides get the same keys, so this one session can protect packets and also unprotect
        // those the stock library makes from the same keys.
        ASSERT_TRUE(ours.local(keys, crypto, crypto));
        ASSERT_TRUE(ours.remote(keys, crypto, crypto));
        std::vector<std::string> rtp, rtcp, protectedRtp, protectedRtcp;
        // Payloads are 100, 200, 0, 400, 500 and 600 bytes of 'b' to 'g'. Sequence number 3 is a
        // bare 12-byte header, the case with nothing to encrypt.
        for (uint16_t seq = 1; seq <= 6; ++seq)
            rtp.push_back(SrtpTestRtp(ssrc, seq, std::string(seq == 3 ? 0 : 100 * seq, char('a' + seq))));
        for (uint8_t i = 0; i < 3; ++i)
            rtcp.push_back(SrtpTestRtcp(ssrc, i));
        // The job is plain text with one command a line. The policy line comes first and gives key
        // and salt as one hex string; the packets follow in four groups, and the answers are read
        // back in that same order.
        std::string job = "policy " + std::string(suite->stockName) + " " +
                          Hex(std::string(masterKey.begin(), masterKey.end()) + std::string(salt.begin(), salt.end())) +
                          "\n";
        for (const std::string &p : rtp) {
            protectedRtp.push_back(ours.protect(p));
            ASSERT_FALSE(protectedRtp.back().empty());
            job += "protect-rtp " + Hex(p) + "\n";
        }
        for (const std::string &p : rtcp) {
            protectedRtcp.push_back(ours.protect(p, true));
            ASSERT_FALSE(protectedRtcp.back().empty());
            job += "protect-rtcp " + Hex(p) + "\n";
        }
        for (const std::string &p : protectedRtp)
            job += "unprotect-rtp " + Hex(p) + "\n";
        for (const std::string &p : protectedRtcp)
            job += "unprotect-rtcp " + Hex(p) + "\n";
        const auto [status, printed] = ZetRunToolOnDocuments({job}, ZET_SRTP_STOCK_PEER);
        ASSERT_EQ(status, 0) << printed;
        std::istringstream lines(printed);
        std::vector<std::string> answers;
        for (std::string line; std::getline(lines, line);) {
            // Each answer is "ok " and the resulting packet in hex. Anything else stops the test
            // here, before the rest of the line is decoded as hex.
            ASSERT_EQ(line.substr(0, 3), "ok ") << line;
            answers.push_back(Unhex(line.substr(3)));
        }
        // Six RTP and three RTCP packets, each protected once and unprotected once, make 18
        // answers. The index below walks through the four groups without starting over.
        ASSERT_EQ(answers.size(), 2 * (rtp.size() + rtcp.size()));
        size_t at = 0;
        for (size_t i = 0; i < rtp.size(); ++i, ++at) {
            EXPECT_EQ(Hex(answers[at]), Hex(protectedRtp[i])) << "RTP " << i;
            // Looks for the plain payload inside the protected packet. The null cipher leaves it
            // readable by design, and a bare header has an empty payload, which find would report
            // in any string.
            if (suite->encryptionMethod != nullptr && rtp[i].size() > 12) {
                EXPECT_EQ(answers[at].find(rtp[i].substr(12)), std::string::npos) << "encrypted";
            }
        }
        for (size_t i = 0; i < rtcp.size(); ++i, ++at)
            EXPECT_EQ(Hex(answers[at]), Hex(protectedRtcp[i])) << "RTCP " << i;
        // From here on the answers are packets that the stock library unprotected, so they must
        // equal the plain originals.
        for (size_t i = 0; i < rtp.size(); ++i, ++at)
            EXPECT_EQ(answers[at], rtp[i]) << "stock reads our RTP " << i;
        for (size_t i = 0; i < rtcp.size(); ++i, ++at)
            EXPECT_EQ(answers[at], rtcp[i]) << "stock reads our RTCP " << i;
        for (size_t i = 0; i < rtp.size(); ++i) {
            std::string plain;
            // The first answers are the stock library's protected packets. Our receiving side sees
            // these sequence numbers for the first time here, so its replay check lets them
            // through.
            EXPECT_TRUE(ours.unprotect(answers[i], &plain));
            EXPECT_EQ(plain, rtp[i]);
        }
        for (size_t i = 0; i < rtcp.size(); ++i) {
            std::string plain;
            EXPECT_TRUE(ours.unprotect(answers[rtp.size() + i], &plain, true));
            EXPECT_EQ(plain, rtcp[i]);
        }
        // A bad tag is an error; the intact packet then passes once, and its replay is normal.
        const std::string next = ours.protect(SrtpTestRtp(ssrc, 7, "late"));
        std::string tampered = next;
        // The tag ends the packet, so this flips one bit of the tag. The tampered copy goes first
        // on purpose: a failed authentication must not enter the sequence number in the replay
        // list, or the intact packet would be refused next.
        tampered.back() ^= 1;
        log_.clear();
        EXPECT_FALSE(ours.unprotect(tampered, nullptr));
        EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR, "Error decrypting srtp packet: authentication failure (err #7)"), 1u);
        EXPECT_TRUE(ours.unprotect(next, nullptr));
        EXPECT_FALSE(ours.unprotect(next, nullptr));
        EXPECT_EQ(count(ZET_LOG_LEVEL_DEBUG, "Normal error decrypting srtp packet: replay check failed (bad index) "
                                             "(err #9)"),
                  1u);
        std::string rtcpTampered = answers[rtp.size()];
        // Byte 10 lies past the 8-byte RTCP header. This packet was already accepted once above,
        // so the check matches just the start of the message and leaves the reason open.
        rtcpTampered[10] ^= 1;
        EXPECT_FALSE(ours.unprotect(rtcpTampered, nullptr, true));
        EXPECT_EQ(containing("Error decrypting srtcp packet: "), 1u);
        const std::string keyHex = Hex(std::string(masterKey.begin(), masterKey.end()));
        // Looks for the first four key bytes in hex, so that even a shortened key would be
        // noticed.
        for (const ZetLogCapture::Entry &e : log_.entries())
            EXPECT_EQ(e.message.find(keyHex.substr(0, 8)), std::string::npos) << "no key in the log";
    }
}

TEST_F(SrtpSessionTest, AesTwoHundredFiftySixRunsOurCipher) {
    // Runs a 128-bit suite as well as the two 256-bit ones the test is named after.
    for (const SrtpSuite *suite : {&kAes128Sha80, &kAes256Sha80, &kAes256Sha32}) {
        SCOPED_TRACE(suite->stockName);
        // Taken before the session exists, so the checks compare differences and don't depend on
        // instances that something else may hold.
        const int32_t ciphers = NorvuAesIcmGetInstanceCount(), macs = NorvuHmacSha1GetInstanceCount();
        SrtpKeys keys(key(suite->encryptionBits / 8), key(14, 2), allocator_);
        SrtpCrypto crypto(*suite, allocator_);
        {
            // The inner scope destroys the session before the last two checks, which then show
            // that each cipher and MAC it made was released.
            SrtpTestSession session(allocator_);
            ASSERT_TRUE(session.local(keys, crypto, crypto));
            EXPECT_GE(NorvuAesIcmGetInstanceCount(), ciphers + 2) << "RTP and RTCP ciphers are ours";
            EXPECT_GE(NorvuHmacSha1GetInstanceCount(), macs + 2);
        }
        EXPECT_EQ(NorvuAesIcmGetInstanceCount(), ciphers);
        EXPECT_EQ(NorvuHmacSha1GetInstanceCount(), macs);
    }
}

TEST_F(SrtpSessionTest, PolicyTable) {
    struct Case {
        SrtpSuite suite;
        bool taken;
        std::string warning;
    };
    // Names match in any letter case, as the first two rows show. Counter mode is taken with 128
    // or 256 key bits and a 160-bit MAC with an 80- or 32-bit tag; the null cipher is taken with
    // the 80-bit tag but not the 32-bit one. In the warnings an absent method prints as NULL, and
    // an absent mode leaves nothing between the slashes, as in AES//128.
    const Case cases[] = {
        {{"aes", "cm", 128, "sha-1", "hmac", 160, 80, nullptr}, true, ""},
        {{"Aes", "Cm", 256, "Sha-1", "Hmac", 160, 32, nullptr}, true, ""},
        {{"AES", "CM", 192, "SHA-1", "HMAC", 160, 80, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES/CM/192, auth=SHA-1/HMAC/160/80"},
        {{"AES", "CM", 128, "SHA-1", "HMAC", 160, 64, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES/CM/128, auth=SHA-1/HMAC/160/64"},
        {{"AES", "CM", 128, "SHA-1", "HMAC", 128, 80, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES/CM/128, auth=SHA-1/HMAC/128/80"},
        {{"AES", "F8", 128, "SHA-1", "HMAC", 160, 80, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES/F8/128, auth=SHA-1/HMAC/160/80"},
        {{"AES", nullptr, 128, "SHA-1", "HMAC", 160, 80, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES//128, auth=SHA-1/HMAC/160/80"},
        // Unauthenticated counter mode is refused as the 256-bit one is.
        {{"AES", "CM", 128, nullptr, nullptr, 0, 0, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES/CM/128, auth=NULL"},
        {{"AES", "CM", 256, nullptr, nullptr, 0, 0, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=AES/CM/256, auth=NULL"},
        {{nullptr, nullptr, 0, "SHA-1", "HMAC", 160, 32, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=NULL, auth=SHA-1/HMAC/160/32"},
        {{nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr},
         false,
         "No crypto policy found for crypto data: crypt=NULL, auth=NULL"},
        {{nullptr, nullptr, 0, "sha-1", "hmac", 160, 80, nullptr}, true, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.warning);
        log_.clear();
        // A refused row need not have a key that fits: the 192-bit row gets 16 bytes. The warning
        // expected for it is still the one about the policy.
        SrtpKeys keys(key(k.suite.encryptionBits == 256 ? 32 : 16), key(14, 2), allocator_);
        SrtpCrypto crypto(k.suite, allocator_);
        SrtpTestSession session(allocator_);
        EXPECT_EQ(session.local(keys, crypto, crypto), k.taken);
        if (!k.taken) {
            // One warning, although the same suite is passed for both RTP and RTCP.
            EXPECT_EQ(count(ZET_LOG_LEVEL_WARNING, k.warning), 1u);
        } else if (k.suite.encryptionMethod != nullptr) {
            // An accepted suite logs nothing at all. The null cipher is left out because it brings
            // the warning that NullCipherWarnsOncePerSession checks.
            EXPECT_EQ(log_.entries().size(), 0u);
        }
    }
}

TEST_F(SrtpSessionTest, NullCipherWarnsOncePerSession) {
    SrtpKeys keys(key(16), key(14, 2), allocator_);
    SrtpCrypto crypto(kNullSha80, allocator_);
    SrtpTestSession session(allocator_);
    ASSERT_TRUE(session.local(keys, crypto, crypto));
    // Installing the second side must not repeat the warning, so the count below is taken after
    // both.
    ASSERT_TRUE(session.remote(keys, crypto, crypto));
    size_t warnings = 0;
    for (const ZetLogCapture::Entry &e : log_.entries())
        warnings += e.level == ZET_LOG_LEVEL_WARNING &&
                    e.message.find("null cipher: media is authenticated but not encrypted") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    const std::string plain = SrtpTestRtp(5, 1, "visible");
    const std::string wire = session.protect(plain);
    // Header and payload stand in clear at the front, and the 80-bit tag adds 10 bytes at the end.
    EXPECT_EQ(wire.substr(0, plain.size()), plain);
    EXPECT_EQ(wire.size(), plain.size() + 10);
}

TEST_F(SrtpSessionTest, EachSideInstallsOnceAndOnlyTheSameDataAgain) {
    SrtpCrypto crypto(kAes128Sha80, allocator_);
    std::vector<uint8_t> salt = key(14, 2);
    SrtpKeys keys(key(16), salt, allocator_);
    SrtpTestSession session(allocator_);
    ASSERT_TRUE(session.local(keys, crypto, crypto));
    ASSERT_TRUE(session.remote(keys, crypto, crypto));
    const int32_t ciphers = NorvuAesIcmGetInstanceCount();
    // Installing the same data again succeeds but must build nothing, which the unchanged cipher
    // count shows.
    EXPECT_TRUE(session.local(keys, crypto, crypto));
    EXPECT_TRUE(session.remote(keys, crypto, crypto));
    EXPECT_EQ(NorvuAesIcmGetInstanceCount(), ciphers) << "libsrtp left alone";
    // One changed bit in the last salt byte is the smallest difference there can be, so the
    // comparison has to cover key and salt to the end.
    salt[13] ^= 1;
    SrtpKeys changed(key(16), salt, allocator_);
    EXPECT_FALSE(session.local(changed, crypto, crypto));
    EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR, "SRTP local crypto data changed mid-session; not supported"), 1u);
    EXPECT_FALSE(session.remote(changed, crypto, crypto));
    EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR, "SRTP remote crypto data changed mid-session; not supported"), 1u);
    SrtpCrypto other(kAes128Sha32, allocator_);
    // Just one of the two crypto arguments differs, which is already enough to count as a change.
    EXPECT_FALSE(session.local(keys, other, crypto)) << "another suite";
    SrtpKeys longer(key(32), key(14, 2), allocator_);
    EXPECT_FALSE(session.local(longer, crypto, crypto)) << "another key length";
    // The three refusals are the changed salt, the other suite and the longer key, each logged
    // once for the local side.
    EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR, "SRTP local crypto data changed mid-session; not supported"), 3u);
}

TEST_F(SrtpSessionTest, KeysThatDoNotFitThePolicyAreRefused) {
    struct Case {
        const SrtpSuite *suite;
        size_t key, salt;
    };
    // 17 + 13 adds up to the same 30 bytes as the valid 16 + 14, so key and salt must be checked
    // separately and not by their sum. The last row shows that the null cipher wants a 16-byte key
    // too.
    for (const Case &k : {Case{&kAes128Sha80, 15, 14}, Case{&kAes128Sha80, 16, 13}, Case{&kAes128Sha80, 17, 13},
                          Case{&kAes128Sha80, 32, 14}, Case{&kAes256Sha80, 16, 14}, Case{&kNullSha80, 32, 14}}) {
        SCOPED_TRACE(std::to_string(k.key) + "+" + std::to_string(k.salt));
        log_.clear();
        SrtpKeys keys(key(k.key), key(k.salt, 2), allocator_);
        SrtpCrypto crypto(*k.suite, allocator_);
        SrtpTestSession session(allocator_);
        EXPECT_FALSE(session.local(keys, crypto, crypto));
        EXPECT_FALSE(session.remote(keys, crypto, crypto));
        // One refusal from each side. The protect call after it then has no stream to work with
        // and gives an empty string.
        EXPECT_EQ(containing("master key refused"), 2u);
        EXPECT_EQ(session.protect(SrtpTestRtp(1, 1, "x")), "") << "nothing installed";
    }
    SrtpCrypto crypto(kAes128Sha80, allocator_);
    SrtpTestSession session(allocator_);
    ZetSrtp empty;
    ZetSrtpConstruct(&empty, allocator_);
    // These two calls go to the operations table directly, to pass a description with no key set
    // and then a null one. Both must be refused.
    EXPECT_FALSE(session.ops()->setLocalCryptoData(session.get(), &empty, crypto.encryption(),
                                                   crypto.authentication(), crypto.encryption(),
                                                   crypto.authentication()));
    EXPECT_FALSE(session.ops()->setRemoteCryptoData(session.get(), nullptr, crypto.encryption(),
                                                    crypto.authentication(), crypto.encryption(),
                                                    crypto.authentication()));
    ZetSrtpDestruct(&empty);
}

TEST_F(SrtpSessionTest, KeyMaterialAllocationFailure) {
    SrtpCrypto crypto(kAes128Sha80, allocator_);
    SrtpKeys keys(key(16), key(14, 2), allocator_);
    SrtpTestSession session(allocator_);
    // Set after keys, crypto and session are built, so that the allocation that fails is the one
    // local() makes for the key material.
    allocator_.failNext(1);
    EXPECT_FALSE(session.local(keys, crypto, crypto));
    EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR, "Error allocating key and salt for srtp local crypto data"), 1u);
    // The failed try must leave the side marked as not installed; otherwise this call could not
    // install the keys.
    EXPECT_TRUE(session.local(keys, crypto, crypto)) << "a later try installs";
}

// Windows 0, 10 and 64 give 1024, 64 and 64 packets: a packet 100 behind the
// newest is still taken only with the 1024-packet window.
TEST_F(SrtpSessionTest, ReplayWindows) {
    struct Case {
        uint32_t window;
        bool oldTaken;
        std::string info;
    };
    for (const Case &k : {Case{0, true, ""}, Case{10, false, "SRTP remote replay window of 10 packets raised to 64"},
                          Case{64, false, ""},
                          Case{40000, true, "SRTP remote replay window of 40000 packets lowered to 32767"}}) {
        SCOPED_TRACE(k.window);
        log_.clear();
        SrtpCrypto crypto(kAes128Sha80, allocator_);
        SrtpKeys keys(key(16), key(14, 2), allocator_, k.window);
        SrtpTestSession sender(allocator_), receiver(allocator_);
        ASSERT_TRUE(sender.local(keys, crypto, crypto));
        ASSERT_TRUE(receiver.remote(keys, crypto, crypto));
        // Windows that are used as given, or left at 0 for the default, log no adjustment, so
        // there is nothing to look for.
        if (!k.info.empty()) {
            EXPECT_EQ(count(ZET_LOG_LEVEL_INFO, k.info), 1u);
        }
        const std::string old = sender.protect(SrtpTestRtp(9, 1000, "old"));
        const std::string edge = sender.protect(SrtpTestRtp(9, 1037, "edge"));
        const std::string newest = sender.protect(SrtpTestRtp(9, 1100, "new"));
        // The newest packet goes in first and moves the window up to 1100. 1037 is then 63 behind,
        // the oldest place a 64-packet window still holds, while 1000 is 100 behind and needs a
        // larger one.
        ASSERT_TRUE(receiver.unprotect(newest, nullptr));
        EXPECT_TRUE(receiver.unprotect(edge, nullptr)) << "63 behind";
        EXPECT_EQ(receiver.unprotect(old, nullptr), k.oldTaken);
        if (!k.oldTaken) {
            EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR,
                            "Error decrypting srtp packet: replay check failed (index too old) (err #10)"),
                      1u);
        }
    }
}

TEST_F(SrtpSessionTest, ResendProtectsToTheSameBytes) {
    SrtpCrypto crypto(kAes256Sha80, allocator_);
    SrtpKeys keys(key(32), key(14, 2), allocator_);
    SrtpTestSession session(allocator_);
    ASSERT_TRUE(session.local(keys, crypto, crypto));
    const std::string packet = SrtpTestRtp(3, 500, "again and again");
    const std::string first = session.protect(packet);
    ASSERT_FALSE(first.empty());
    // 12 bytes of header, 4 of payload and 10 of tag. This newer packet goes out in between, so
    // the repeat below is an older sequence number and not just the latest one again.
    EXPECT_EQ(session.protect(SrtpTestRtp(3, 501, "next")).size(), 12u + 4u + 10u);
    // libsrtp refuses a repeated sequence number on sending unless the policy allows it. With the
    // same key, index and payload, the repeat comes out identical.
    EXPECT_EQ(session.protect(packet), first);
}

TEST_F(SrtpSessionTest, RemovingSources) {
    SrtpCrypto crypto(kAes128Sha80, allocator_);
    SrtpKeys keys(key(16), key(14, 2), allocator_);
    SrtpTestSession sender(allocator_), receiver(allocator_);
    ASSERT_TRUE(sender.local(keys, crypto, crypto));
    ASSERT_TRUE(receiver.remote(keys, crypto, crypto));
    EXPECT_TRUE(sender.ops()->addLocalSource(sender.get(), 77));
    // Nothing was sent from this SSRC yet, so there is no stream to remove, which is logged as
    // information and not as an error. The number is above 2147483647, so a signed format would
    // show it as -1294967296.
    sender.ops()->removeLocalSource(sender.get(), 3000000000u);
    EXPECT_EQ(count(ZET_LOG_LEVEL_INFO, "Error removing local source 3000000000: no appropriate context found (err "
                                        "#13)"),
              1u);
    // A known stream goes quietly; its SSRC then starts afresh from the template.
    const std::string first = sender.protect(SrtpTestRtp(3000000000u, 10, "one"));
    ASSERT_TRUE(receiver.unprotect(first, nullptr));
    // Clears the earlier message, so that the empty log below shows that removing a known stream
    // says nothing on either side.
    log_.clear();
    sender.ops()->removeLocalSource(sender.get(), 3000000000u);
    receiver.ops()->removeRemoteSource(receiver.get(), 3000000000u);
    EXPECT_EQ(log_.entries().size(), 0u);
    EXPECT_TRUE(receiver.unprotect(first, nullptr)) << "the receiver forgot the stream and its replay list";
    receiver.ops()->removeRemoteSource(receiver.get(), 5);
    EXPECT_EQ(count(ZET_LOG_LEVEL_INFO, "Error removing remote source 5: no appropriate context found (err #13)"), 1u);
}

TEST_F(SrtpSessionTest, GarbageAndShortPacketsAreRefused) {
    SrtpCrypto crypto(kAes128Sha80, allocator_);
    SrtpKeys keys(key(16), key(14, 2), allocator_);
    SrtpTestSession session(allocator_);
    ASSERT_TRUE(session.remote(keys, crypto, crypto));
    std::mt19937 random(3);
    for (size_t length = 0; length < 64; ++length) {
        const std::vector<uint8_t> bytes = SrtpRandomBytes(length, random());
        std::string wire(bytes.begin(), bytes.end());
        // Sets RTP version 2 with no padding, extension or CSRC entries, so the random bytes get
        // past a check of the first byte. The empty string is left out, as it has no byte to set.
        if (length > 0)
            wire[0] = char(0x80);
        EXPECT_FALSE(session.unprotect(wire, nullptr)) << length;
        EXPECT_FALSE(session.unprotect(wire, nullptr, true)) << length;
    }
    SrtpTestSession bare(allocator_);
    // With no keys installed there is no stream and no template, so protecting fails and gives an
    // empty string. Unlike a removal that finds nothing, this is logged as an error.
    EXPECT_EQ(bare.protect(SrtpTestRtp(1, 1, "no keys")), "");
    EXPECT_EQ(count(ZET_LOG_LEVEL_ERROR, "Error encrypting srtp packet: no appropriate context found (err #13)"), 1u);
}

// A fresh module: the first packet starts the clock, the first report covers
// what followed it.
TEST_F(SrtpSessionTest, StatisticsReportAtMostOncePerSecond) {
    // Dropping the last reference and starting again sets the totals back to zero, so the packets
    // of earlier tests don't show up in the figures below. The new reference takes the place of
    // the one given up.
    SrtpPlugInUninitialize(); // the environment's reference
    ASSERT_TRUE(SrtpPlugInInitialize());
    ZetTestClock clock;
    clock.driveMonotonicTime();
    SrtpCrypto crypto(kAes128Sha80, allocator_);
    SrtpKeys keys(key(16), key(14, 2), allocator_);
    SrtpTestSession session(allocator_);
    ASSERT_TRUE(session.local(keys, crypto, crypto));
    ASSERT_TRUE(session.remote(keys, crypto, crypto));
    ASSERT_FALSE(session.protect(SrtpTestRtp(1, 1, "")).empty());
    // Half a second after the first packet. Everything up to the next clock step falls within the
    // same second, so no report may appear yet.
    clock.set(clock.now() + 500000000);
    const std::string wire = session.protect(SrtpTestRtp(1, 2, std::string(88, 'x')));
    ASSERT_TRUE(session.unprotect(wire, nullptr));
    ASSERT_FALSE(session.protect(SrtpTestRtcp(1, 0), true).empty());
    EXPECT_EQ(containing("SRTP: "), 0u) << "within the second";
    // 0.5 and 0.7 seconds make 1.2 since the first packet, so the next packet brings the report
    // and is itself counted in it.
    clock.set(clock.now() + 700000000);
    ASSERT_FALSE(session.protect(SrtpTestRtp(1, 3, std::string(88, 'x'))).empty());
    // Encoded bytes are counted before protection: 12 + 100 + 100 = 212, of which the 12 of the
    // first packet are not in the interval's 200. Decoded bytes are counted as received, so the
    // one packet read back is 100 + 10 = 110.
    EXPECT_EQ(count(ZET_LOG_LEVEL_INFO,
                    "SRTP: 1 RTP packets / 0 RTCP packets (110 RTP bytes / 0 RTCP bytes) decoded, 3 RTP packets / 1 "
                    "RTCP packets (212 RTP bytes / 28 RTCP bytes) encoded total; 1 RTP packets / 0 RTCP packets (110 "
                    "RTP bytes / 0 RTCP bytes) decoded, 2 RTP packets / 1 RTCP packets (200 RTP bytes / 28 RTCP bytes) "
                    "encoded in previous 1.200000000 sec."),
              1u);
    EXPECT_EQ(containing("SRTP: "), 1u);
}

// Samples names from both ends of the table, which stops at 24. Negative and higher values share
// one fallback text, so a log line has a reason for any status.
TEST(SrtpPlugIn, ErrorNames) {
    EXPECT_STREQ(LibSrtpErrorName(0), "nothing to report");
    EXPECT_STREQ(LibSrtpErrorName(9), "replay check failed (bad index)");
    EXPECT_STREQ(LibSrtpErrorName(17), "error in use POSIX signals");
    EXPECT_STREQ(LibSrtpErrorName(24), "error while using pfkey");
    for (int status : {-1, 25, 26, 27, 1000})
        EXPECT_STREQ(LibSrtpErrorName(status), "unknown libsrtp error") << status;
}

// The module goes down with its last user and comes up again with ours installed.
TEST(SrtpPlugIn, RestartsWithOurModulesInstalled) {
    // The references go from the environment's one to 2, back to 1, down to 0 where libsrtp shuts
    // down, and up to 1 again, which the environment gives back at the end.
    ASSERT_TRUE(SrtpPlugInInitialize()); // a second user only counts
    SrtpPlugInUninitialize();
    SrtpPlugInUninitialize(); // the environment's reference: libsrtp shuts down
    ASSERT_TRUE(SrtpPlugInInitialize());
    ZetTestAllocator allocator;
    SrtpCrypto crypto(kAes256Sha32, allocator);
    SrtpKeys keys(SrtpRandomBytes(32, 1), SrtpRandomBytes(14, 2), allocator);
    const int32_t ciphers = NorvuAesIcmGetInstanceCount();
    SrtpTestSession session(allocator);
    EXPECT_TRUE(session.local(keys, crypto, crypto));
    // At least two new instances, RTP and RTCP, show that initializing again also put our cipher
    // back in place of the stock one.
    EXPECT_GE(NorvuAesIcmGetInstanceCount(), ciphers + 2);
}

} // namespace
