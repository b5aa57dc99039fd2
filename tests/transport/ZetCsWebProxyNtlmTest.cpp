/*
 * Checks the bytes of the NTLM negotiate and authenticate messages, the refusal of bad challenges,
 * and the cleanup after failures. Challenge builds the server's message, the fixture's
 * Authenticate feeds it with the account strings to the code under test, and Slice, U16At and
 * U32At pick fields out of the resulting token. A process-wide random test source makes the client
 * challenge predictable, and the fixture removes it after each test. Tokens from successful calls
 * belong to the test, which destructs them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyNtlm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "4e54" gives 0x4e, 0x54. An odd last digit is dropped.
Bytes FromHex(const char *hex) {
    Bytes out;
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2)
        out.push_back((uint8_t)std::stoi(std::string(hex, 2), nullptr, 16));
    return out;
}

// Does no bounds check: offset + length must lie within the token, so tests that read far into a
// message rely on its fixed part being there.
Bytes Slice(const ZetString &token, size_t offset, size_t length) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(ZetStringCStr(&token));
    return Bytes(bytes + offset, bytes + offset + length);
}

// Message numbers are little-endian: bytes 18 00 read as 0x18, which is 24.
uint32_t U16At(const ZetString &token, size_t offset) {
    Bytes b = Slice(token, offset, 2);
    return b[0] | b[1] << 8;
}

uint32_t U32At(const ZetString &token, size_t offset) { return U16At(token, offset) | U16At(token, offset + 2) << 16; }

// A challenge (type 2) of the published examples: server challenge
// 0123456789abcdef.
std::string Challenge(uint32_t flags, size_t size = 48, const char *signature = "NTLMSSP", uint32_t type = 2) {
    // Zero-filled, so fields not set below read as zero. The size guards in the copies let a test
    // ask for a message that is cut short.
    std::string c(size, '\0');
    // Eight bytes are copied because the signature includes its terminating zero.
    memcpy(c.data(), signature, std::min<size_t>(8, size));
    for (int i = 0; i < 4 && 8 + i < (int)size; i++)
        c[8 + i] = (char)(type >> (8 * i));
    for (int i = 0; i < 4 && 20 + i < (int)size; i++)
        c[20 + i] = (char)(flags >> (8 * i));
    Bytes server = FromHex("0123456789abcdef");
    for (size_t i = 0; i < 8 && 24 + i < size; i++)
        c[24 + i] = (char)server[i];
    return c;
}

// Supplies the client challenge of the published examples.
ZetBool ClientChallenge(void *, uint8_t *buffer, ZetSizeT length) {
    memset(buffer, 0xaa, length);
    return ZET_TRUE;
}

ZetBool FailingRandom(void *, uint8_t *, ZetSizeT) { return ZET_FALSE; }

class NtlmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetCsWebProxyLogRegisterCategory();
        // With every client challenge byte fixed at 0xaa, the extended responses can be compared
        // with constant values.
        ZetRandomSetTestSource(ClientChallenge, nullptr);
    }
    void TearDown() override { ZetRandomSetTestSource(nullptr, nullptr); }

    // Builds the authenticate message; the strings live in the fixture.
    bool Authenticate(ZetString *token, const std::string &challenge, const char *user, const char *password,
                      const char *domain) {
        ZetString c, u, p, d;
        // The challenge holds zero bytes, the first right after the signature text, so it needs an
        // explicit length; a C string copy would stop there.
        ZetStringConstructCStrLen(&c, challenge.data(), challenge.size(), allocator);
        ZetStringConstructCStr(&u, user, allocator);
        ZetStringConstructCStr(&p, password, allocator);
        ZetStringConstructCStr(&d, domain, allocator);
        bool ok = ZetCsWebProxyNtlmConstructAuthenticate(token, &c, &u, &p, &d, allocator);
        ZetStringDestruct(&c);
        ZetStringDestruct(&u);
        ZetStringDestruct(&p);
        ZetStringDestruct(&d);
        // When this is true the caller owns the token and must destruct it; after false there is
        // nothing to destruct.
        return ok;
    }

    ZetLogCapture log{"all"};
    ZetTestAllocator allocator;
};

TEST_F(NtlmTest, NegotiateMessageIsTheFixed32Bytes) {
    ZetString token;
    ASSERT_TRUE(ZetCsWebProxyNtlmConstructNegotiate(&token, allocator));
    ASSERT_EQ(ZetStringLength(&token), 32u);
    // Signature, type 1 and flags take 16 bytes. Two empty fields follow, each with length 0,
    // maximum length 0 and offset 0x20 = 32, which is the end of the message.
    EXPECT_EQ(Slice(token, 0, 32), FromHex("4e544c4d53535000"
                                           "01000000"
                                           "07820800"
                                           "0000000020000000"
                                           "0000000020000000"));
    ZetStringDestruct(&token);
}

TEST_F(NtlmTest, MissingArgumentsFailWithoutRecord) {
    ZetString token, s;
    ZetStringConstructDefault(&s, allocator);
    EXPECT_FALSE(ZetCsWebProxyNtlmConstructNegotiate(nullptr, allocator));
    EXPECT_FALSE(ZetCsWebProxyNtlmConstructNegotiate(&token, nullptr));
    EXPECT_FALSE(ZetCsWebProxyNtlmConstructAuthenticate(&token, nullptr, &s, &s, &s, allocator));
    // An empty domain is allowed, a null one is not. The challenge here is empty too and would be
    // refused with an error record, so the empty log shows that null arguments are caught before
    // the challenge is read.
    EXPECT_FALSE(ZetCsWebProxyNtlmConstructAuthenticate(&token, &s, &s, &s, nullptr, allocator));
    EXPECT_TRUE(log.entries().empty());
    ZetStringDestruct(&s);
}

// The published NTLM v1 examples of [MS-NLMP]: 4.2.2 without extended session
// security, 4.2.3 with it (client challenge aa..aa). The LM and NT responses
// sit at offsets 64 and 88 of the authenticate message.
TEST_F(NtlmTest, ResponsesMatchPublishedExamples) {
    struct Case {
        const char *what;
        uint32_t flags;
        const char *lmResponse, *ntResponse;
    } cases[] = {
        {"4.2.2", 0x00000201, "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
        {"4.2.3", 0x00080201, "aaaaaaaaaaaaaaaa00000000000000000000000000000000",
         "7537f803ae367128ca458204bde7caf81e97ed2683267232"},
    };
    // The two flag values differ only in 0x00080000, the bit that selects extended session
    // security. With it, the LM field carries the client challenge followed by 16 zero bytes
    // instead of a LAN Manager response.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZetString token;
        ASSERT_TRUE(Authenticate(&token, Challenge(c.flags), "User", "Password", "Domain"));
        EXPECT_EQ(Slice(token, 64, 24), FromHex(c.lmResponse));
        EXPECT_EQ(Slice(token, 88, 24), FromHex(c.ntResponse));
        ZetStringDestruct(&token);
    }
}

// Checks the field table of the authenticate message. The fixed part and the two 24-byte responses
// end at 64 + 24 + 24 = 112, where the domain starts, followed by the user name. Text takes two
// bytes per character, so "Dom" moves the user name to 112 + 6 = 118 and the message ends at 118 +
// 8 = 126.
TEST_F(NtlmTest, AuthenticateLayout) {
    struct Case {
        const char *domain;
        uint32_t userOffset;
    } cases[] = {{"", 112}, {"Dom", 118}, {"Domain", 124}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domain);
        ZetString token;
        ASSERT_TRUE(Authenticate(&token, Challenge(0x00080201), "User", "Password", c.domain));
        uint32_t domainLength = 2 * (uint32_t)strlen(c.domain);
        EXPECT_EQ(ZetStringLength(&token), c.userOffset + 8);
        EXPECT_EQ(Slice(token, 0, 12), FromHex("4e544c4d5353500003000000"));
        // Two fields of length 24 (0x18), maximum length 24, at offsets 0x40 = 64 and 0x58 = 88.
        EXPECT_EQ(Slice(token, 12, 16), FromHex("18001800400000001800180058000000"));
        EXPECT_EQ(U16At(token, 28), domainLength);
        EXPECT_EQ(U16At(token, 30), domainLength);
        // The domain offset stays 112 even when the domain is empty and its length is 0.
        EXPECT_EQ(U32At(token, 32), 112u);
        EXPECT_EQ(U16At(token, 36), 8u);
        EXPECT_EQ(U32At(token, 40), c.userOffset);
        EXPECT_EQ(U16At(token, 44), 0u);
        // Empty trailing fields point at the end of the message.
        EXPECT_EQ(U32At(token, 48), c.userOffset + 8);
        EXPECT_EQ(U32At(token, 56), c.userOffset + 8);
        // The reply has its own flags: the challenge offered 0x80201, so they are not simply
        // echoed.
        EXPECT_EQ(U32At(token, 60), 0x88205u);
        EXPECT_EQ(Slice(token, c.userOffset, 8), FromHex("5500730065007200"));
        ZetStringDestruct(&token);
    }
}

// Each case changes one thing in an otherwise valid challenge, so the record names the real cause.
// 47 bytes is one short of the 48 that the other tests use with success.
TEST_F(NtlmTest, MalformedChallengesAreRefused) {
    struct Case {
        std::string challenge;
        const char *error;
    } cases[] = {
        {Challenge(0x80000, 47), "challenge buffer received size: 47, too small"},
        {Challenge(0x80000, 48, "NTLMSSQ"), "NTLM signature not found"},
        {Challenge(0x80000, 48, "NTLMSSP", 3), "invalid msgType 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // The outer failure record is the same in each case, so without clearing, its count would
        // reach 2 in the second round.
        log.clear();
        ZetString token;
        EXPECT_FALSE(Authenticate(&token, c.challenge, "User", "Password", ""));
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, c.error), 1u);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WebProxyNtlmConstructAuthenticate: ProxyNtlmGetChallenge failed."),
                  1u);
    }
}

TEST_F(NtlmTest, LongPasswordNeedsExtendedSessionSecurity) {
    ZetString token;
    // The password has 15 characters and the LAN Manager hash takes at most 14. The extended form
    // has no LAN Manager response to compute, so the same password works below.
    EXPECT_FALSE(Authenticate(&token, Challenge(0x201), "User", "123456789012345", ""));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetCsWebProxyNtlmGetLMV1Resp failed"), 1u);
    ASSERT_TRUE(Authenticate(&token, Challenge(0x80201), "User", "123456789012345", ""));
    ZetStringDestruct(&token);
}

TEST_F(NtlmTest, LanManagerResponseIgnoresLetterCase) {
    ZetString lower, upper;
    ASSERT_TRUE(Authenticate(&lower, Challenge(0x201), "User", "password", ""));
    ASSERT_TRUE(Authenticate(&upper, Challenge(0x201), "User", "PASSWORD", ""));
    // The LAN Manager hash upper-cases the password first, while the NT hash keeps the case, so
    // only the responses at offset 88 differ.
    EXPECT_EQ(Slice(lower, 64, 24), Slice(upper, 64, 24));
    EXPECT_NE(Slice(lower, 88, 24), Slice(upper, 88, 24));
    ZetStringDestruct(&lower);
    ZetStringDestruct(&upper);
}

TEST_F(NtlmTest, ExtendedResponsesUseFreshClientChallenges) {
    // The fixture's fixed source would make both messages equal, so this test switches to the real
    // generator and starts it itself.
    ZetRandomSetTestSource(nullptr, nullptr);
    ASSERT_TRUE(ZetRandomInitialize());
    ZetString first, second;
    ASSERT_TRUE(Authenticate(&first, Challenge(0x80201), "User", "Password", ""));
    ASSERT_TRUE(Authenticate(&second, Challenge(0x80201), "User", "Password", ""));
    // The extended LM field begins with the client challenge itself, so a difference here shows
    // that a new one was drawn for each message.
    EXPECT_NE(Slice(first, 64, 24), Slice(second, 64, 24));
    EXPECT_NE(Slice(first, 88, 24), Slice(second, 88, 24));
    ZetStringDestruct(&first);
    ZetStringDestruct(&second);
    ZetRandomUninitialize();
}

TEST_F(NtlmTest, FailuresLeaveNoToken) {
    ZetString token;
    ZetRandomSetTestSource(FailingRandom, nullptr);
    EXPECT_FALSE(Authenticate(&token, Challenge(0x80201), "User", "Password", ""));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetRandomGetBytes failed"), 1u);
    // Unlike an empty domain or user name, an empty password makes the whole message fail.
    EXPECT_FALSE(Authenticate(&token, Challenge(0x80201), "User", "", ""));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetStrToUnicode failed"), 1u);

    // The random source works again, so the next failure can come only from the allocator. The
    // strings are built here and not through Authenticate because the armed failure would
    // otherwise hit one of them instead of the token buffer.
    ZetRandomSetTestSource(ClientChallenge, nullptr);
    ZetString c, u, p, d;
    std::string challenge = Challenge(0x80201);
    ZetStringConstructCStrLen(&c, challenge.data(), challenge.size(), allocator);
    ZetStringConstructCStr(&u, "User", allocator);
    ZetStringConstructCStr(&p, "Password", allocator);
    ZetStringConstructDefault(&d, allocator);
    allocator.failNext(1);
    EXPECT_FALSE(ZetCsWebProxyNtlmConstructAuthenticate(&token, &c, &u, &p, &d, allocator));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WebProxyNtlmConstructAuthenticate: StringReserve of "
                                             "ntlm authetication buffer failed."),
              1u);
    // The failure above used up the first arming, so the negotiate message needs its own.
    allocator.failNext(1);
    EXPECT_FALSE(ZetCsWebProxyNtlmConstructNegotiate(&token, allocator));
    // The three blocks are the challenge, the user name and the password; the default-constructed
    // domain holds none. A fourth would mean that a failed call kept its token memory.
    EXPECT_EQ(allocator.liveBlocks(), 3u);
    ZetStringDestruct(&c);
    ZetStringDestruct(&u);
    ZetStringDestruct(&p);
    ZetStringDestruct(&d);
}

// An empty user name is logged and left out; the message still goes.
TEST_F(NtlmTest, EmptyUserLeavesUserFieldsZero) {
    ZetString token;
    ASSERT_TRUE(Authenticate(&token, Challenge(0x80201), "", "Password", ""));
    // The domain is empty as well, so a count of one shows that only the empty user name is
    // logged.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetStrToUnicode failed"), 1u);
    // Length, maximum length and offset are all zero, whereas an empty domain still gets offset
    // 112.
    EXPECT_EQ(Slice(token, 36, 8), Bytes(8, 0));
    // With no domain and no user name the message ends right after the NT response, at 88 + 24 =
    // 112.
    EXPECT_EQ(ZetStringLength(&token), 112u);
    ZetStringDestruct(&token);
}

} // namespace
