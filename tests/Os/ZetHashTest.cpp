/*
 * Checks MD5, SHA-1 and HMAC-SHA-1 against fixed digests and against OpenSSL on random input, both
 * in one call and cut into several updates. Each context goes through construct, update and final
 * in that order, and the refusal tests pin down what happens outside it. The SHA-1 and HMAC tests
 * are parameterised and run once for each selectable implementation, since they share the
 * compression kernel chosen for the process. The random generators have fixed seeds, so a failing
 * length or split comes back on the next run.
 */
#include "ZetCryptoTestSupport.h"

#include "Os/ZetHashBlock.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetMd5.h"

namespace {

// EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value; after a
// failure the digest is still returned and compared.
Bytes Md5(const Bytes &data) {
    Bytes digest(ZET_MD5_DIGEST_SIZE);
    EXPECT_TRUE(ZetMd5Digest(data.data(), data.size(), digest.data()));
    return digest;
}

// Hashes in three updates split at the given positions.
template <class Context, class Construct, class Update, class Final>
Bytes SplitHash(const Bytes &data, size_t first, size_t second, size_t size, Construct construct, Update update,
                Final final) {
    // The caller must keep first <= second <= data.size(), or the unsigned subtractions below wrap
    // to huge lengths. Equal positions are allowed and give an empty update. The context type has
    // to be named at the call because no argument reveals it.
    Context context;
    construct(&context);
    EXPECT_TRUE(update(&context, data.data(), first));
    EXPECT_TRUE(update(&context, data.data() + first, second - first));
    EXPECT_TRUE(update(&context, data.data() + second, data.size() - second));
    Bytes digest(size);
    EXPECT_TRUE(final(&context, digest.data()));
    return digest;
}

TEST(Md5, PublishedDigests) {
    const struct {
        const char *text, *digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The range stops at strlen, so the terminating zero is not hashed.
    for (const auto &c : kCases)
        EXPECT_EQ(Md5(Bytes(c.text, c.text + strlen(c.text))), FromHex(c.digest)) << c.text;
}

TEST(Md5, MatchesOpensslOnRandomInputAndSplits) {
    std::mt19937 rng(1);
    for (size_t length : TestLengths()) {
        const Bytes data = RandomBytes(rng, length);
        // first can be anything from 0 to length, and second lies halfway between it and the end:
        // length 100 with first 40 gives 70. That keeps the order SplitHash needs.
        const size_t first = length ? rng() % (length + 1) : 0, second = first + (length - first) / 2;
        const Bytes expected = OpensslDigest(EVP_md5(), data);
        ASSERT_EQ(Md5(data), expected) << length;
        ASSERT_EQ(SplitHash<ZetMd5>(data, first, second, ZET_MD5_DIGEST_SIZE, ZetMd5Construct, ZetMd5Update,
                                    ZetMd5Final),
                  expected)
            << length << " split at " << first << ", " << second;
    }
}

// Refusals leave the context as it was; length and finish checks are shared
// by both hashes, so MD5 stands for them here.
TEST(Md5, FinishedOrOverflowingContextRefusesInput) {
    ZetMd5 context, before;
    uint8_t digest[ZET_MD5_DIGEST_SIZE];
    ZetMd5Construct(&context);
    context.lengthLow = 0xFFFFFFF0u; // 2^64 - 16 bits hashed so far
    context.lengthHigh = 0xFFFFFFFFu;
    // One byte adds 8 bits and brings the count to 2^64 - 8, which still fits; the next would
    // reach 2^64 and wrap to 0.
    EXPECT_TRUE(ZetMd5Update(&context, "a", 1));
    // Taken after the accepted byte, so the comparison covers just the refused one.
    before = context;
    EXPECT_FALSE(ZetMd5Update(&context, "a", 1)) << "2^64 bits do not fit the length";
    EXPECT_EQ(memcmp(&context, &before, sizeof context), 0);

    ZetMd5Construct(&context);
    ASSERT_TRUE(ZetMd5Final(&context, digest));
    before = context;
    // Starts as zeros so that a refused Final that wrote anything would show.
    uint8_t untouched[ZET_MD5_DIGEST_SIZE] = {};
    EXPECT_FALSE(ZetMd5Update(&context, "a", 1));
    EXPECT_FALSE(ZetMd5Final(&context, untouched));
    EXPECT_EQ(memcmp(&context, &before, sizeof context), 0);
    EXPECT_EQ(Bytes(untouched, untouched + sizeof untouched), Bytes(sizeof untouched, 0));

    ZetMd5Construct(&context);
    // Puts message bytes into the context, so that the wipe has something to clear.
    ZetMd5Update(&context, "abc", 3);
    ZetMd5Destruct(&context);
    EXPECT_TRUE(ZetHashBlockIsWiped(&context));
    // A wiped context refuses input just as a finished one does.
    EXPECT_FALSE(ZetMd5Update(&context, "a", 1));
}

// SHA-1 has a third kernel: the SSSE3 schedule, which the SHA extensions
// replace where the processor has them.
using Sha1 = CryptoImplementationTest;
// Runs each Sha1 test below once per implementation, with the name of the implementation in the
// test name.
INSTANTIATE_TEST_SUITE_P(Each, Sha1,
                         testing::Values(ZET_CRYPTO_IMPLEMENTATION_PORTABLE, ZET_CRYPTO_IMPLEMENTATION_VECTOR,
                                         ZET_CRYPTO_IMPLEMENTATION_ACCELERATED),
                         ImplementationName);

TEST_P(Sha1, PassesKnownAnswersOnTheForcedKernel) {
    EXPECT_EQ(ZetSha1IsAccelerated(), Accelerated());
    // The SHA kernel is expected only when the processor reports both features. Without them the
    // accelerated setting falls back to the SSSE3 kernel, the same one the vector setting gets.
    const bool shaExtensions = ZetProcessorHasSha() && ZetProcessorHasSse41();
    const ZetHashCompressFunction expected =
        GetParam() == ZET_CRYPTO_IMPLEMENTATION_PORTABLE ? ZetSha1CompressPortable
        : GetParam() == ZET_CRYPTO_IMPLEMENTATION_ACCELERATED && shaExtensions ? ZetSha1CompressShaNi
                                                                                : ZetSha1CompressSsse3;
    EXPECT_EQ(ZetSha1ActiveCompress(), expected);
    EXPECT_TRUE(ZetSha1SelfTest());
    EXPECT_TRUE(ZetHmacSha1SelfTest());
}

TEST_P(Sha1, MatchesOpensslOnRandomInputAndSplits) {
    std::mt19937 rng(2);
    for (size_t length : TestLengths()) {
        const Bytes data = RandomBytes(rng, length);
        const size_t first = length ? rng() % (length + 1) : 0, second = first + (length - first) / 2;
        const Bytes expected = OpensslDigest(EVP_sha1(), data);
        Bytes digest(ZET_SHA1_DIGEST_SIZE);
        ASSERT_TRUE(ZetSha1Digest(data.data(), data.size(), digest.data()));
        // The one-call digest is checked before the split one, so a failure shows whether hashing
        // itself or the buffering between updates went wrong.
        ASSERT_EQ(digest, expected) << length;
        ASSERT_EQ(SplitHash<ZetSha1>(data, first, second, ZET_SHA1_DIGEST_SIZE, ZetSha1Construct, ZetSha1Update,
                                     ZetSha1Final),
                  expected)
            << length << " split at " << first << ", " << second;
    }
}

TEST_P(Sha1, EverySplitOfTwoUpdatesGivesTheSameDigest) {
    std::mt19937 rng(3);
    // 150 bytes cover two full 64-byte blocks and part of a third, so the cut falls at every
    // offset within a block and on both block boundaries.
    const Bytes data = RandomBytes(rng, 150);
    const Bytes expected = OpensslDigest(EVP_sha1(), data);
    // Passing the same position twice makes the middle update empty, which leaves two real ones;
    // at 0 and at 150 one of those is empty too.
    for (size_t split = 0; split <= data.size(); ++split)
        ASSERT_EQ(SplitHash<ZetSha1>(data, split, split, ZET_SHA1_DIGEST_SIZE, ZetSha1Construct, ZetSha1Update,
                                     ZetSha1Final),
                  expected)
            << split;
}

TEST_P(Sha1, HmacMatchesOpensslOnRandomKeysInputAndSplits) {
    std::mt19937 rng(4);
    for (size_t length : TestLengths()) {
        // Key lengths run from 0 to 129, on both sides of the 64-byte block above which HMAC
        // replaces the key with its digest.
        const Bytes key = RandomBytes(rng, rng() % 130), data = RandomBytes(rng, length);
        const size_t split = length ? rng() % (length + 1) : 0;
        ZetHmacSha1 context;
        ASSERT_NE(ZetHmacSha1Construct(&context, key.data(), key.size()), nullptr);
        ASSERT_TRUE(ZetHmacSha1Update(&context, data.data(), split));
        ASSERT_TRUE(ZetHmacSha1Update(&context, data.data() + split, length - split));
        Bytes mac(ZET_HMAC_SHA1_SIZE);
        ASSERT_TRUE(ZetHmacSha1Final(&context, mac.data(), mac.size()));
        ASSERT_EQ(mac, OpensslHmacSha1(key, data)) << "key " << key.size() << " data " << length;
        ZetHmacSha1Destruct(&context);
    }
}

TEST_P(Sha1, HmacTruncatesResetsAndHashesLongKeys) {
    const Bytes message = FromHex("48692054686572652c2074686973206973206120746573742e");
    // One byte more than the block, the shortest key that HMAC hashes first.
    Bytes longKey(65);
    for (size_t i = 0; i < longKey.size(); ++i)
        longKey[i] = (uint8_t)(i * 7);
    Bytes hashedKey(ZET_SHA1_DIGEST_SIZE);
    ASSERT_TRUE(ZetSha1Digest(longKey.data(), longKey.size(), hashedKey.data()));
    const Bytes full = OpensslHmacSha1(longKey, message);
    EXPECT_EQ(full, OpensslHmacSha1(hashedKey, message)) << "a long key stands for its digest";

    ZetHmacSha1 context;
    // Keyed with the digest, yet compared below with the MAC of the 65-byte key, which the check
    // above showed to be the same.
    ASSERT_NE(ZetHmacSha1Construct(&context, hashedKey.data(), hashedKey.size()), nullptr);
    // One byte larger than a MAC and filled with 0xee, so a write past the requested length is
    // visible.
    Bytes mac(ZET_HMAC_SHA1_SIZE + 1, 0xee);
    ASSERT_TRUE(ZetHmacSha1Update(&context, message.data(), message.size()));
    // 21 is one more than a MAC holds. The refusal must not finish the message, since the next
    // call still takes its MAC.
    EXPECT_FALSE(ZetHmacSha1Final(&context, mac.data(), 21));
    ASSERT_TRUE(ZetHmacSha1Final(&context, mac.data(), 10));
    EXPECT_EQ(Bytes(mac.begin(), mac.begin() + 10), Bytes(full.begin(), full.begin() + 10));
    EXPECT_EQ(mac[10], 0xee) << "nothing past the asked length is written";
    EXPECT_FALSE(ZetHmacSha1Final(&context, mac.data(), 20)) << "the message is finished";

    // No key is passed again, so the context has to keep its keyed state through Final.
    ZetHmacSha1Reset(&context);
    ASSERT_TRUE(ZetHmacSha1Update(&context, message.data(), message.size()));
    ASSERT_TRUE(ZetHmacSha1Final(&context, mac.data(), 20));
    EXPECT_EQ(Bytes(mac.begin(), mac.begin() + 20), full) << "reset starts a new message under the same key";

    // All three hash states must be cleared, including the two that carry the key from one message
    // to the next.
    ZetHmacSha1Destruct(&context);
    EXPECT_TRUE(ZetHashBlockIsWiped(&context.working));
    EXPECT_TRUE(ZetHashBlockIsWiped(&context.inner));
    EXPECT_TRUE(ZetHashBlockIsWiped(&context.outer));
}

TEST_P(Sha1, FailedSelfTestOrResetLeavesNoKernel) {
    // Covers both ways to end up without a kernel: a selection whose self-test is forced to fail,
    // and an explicit reset.
    for (bool failSelfTest : {true, false}) {
        if (failSelfTest) {
            ZetCryptoSetFailingSelfTests(ZET_CRYPTO_SELF_TEST_SHA1);
            EXPECT_FALSE(ZetSha1SelectImplementation());
            // The forced failure must be lifted here, or the selection at the end of the loop
            // would fail as well.
            ZetCryptoSetFailingSelfTests(0);
        } else {
            ZetSha1ResetImplementation();
        }
        ZetSha1 context;
        // Constructing needs no kernel; the refusal comes at the first update.
        ZetSha1Construct(&context);
        EXPECT_FALSE(ZetSha1IsAccelerated());
        EXPECT_FALSE(ZetSha1Update(&context, "abc", 3)) << "no kernel: refused, not called through null";
        ZetHmacSha1 hmac;
        EXPECT_EQ(ZetHmacSha1Construct(&hmac, "key", 3), nullptr);
        // A failed construct must not leave key material behind in the context.
        EXPECT_TRUE(ZetHashBlockIsWiped(&hmac.inner));
        // Restores a kernel, so the second pass starts from a working selection and the process is
        // not left without one.
        ASSERT_TRUE(ZetSha1SelectImplementation());
    }
}

} // namespace
