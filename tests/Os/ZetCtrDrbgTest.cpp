/*
 * Tests the CTR_DRBG generator against OpenSSL's implementation and against its own rules for
 * limits, reseeding and failure. The oracle class chains OpenSSL's generator to a test source, so
 * both sides receive the same entropy, nonce and inputs and must produce the same bytes. Other
 * tests write to the generator's fields directly to reach states that normal use would hardly
 * meet, such as a repeated output block or an expired reseed interval. After a fatal failure the
 * whole generator must be zero, while a refused request must leave it unchanged.
 */
#include "ZetCryptoTestSupport.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "Os/ZetCtrDrbg.h"

namespace {

// Looks at the raw bytes of the whole object, so key material left in any field shows up.
bool AllZero(const ZetCtrDrbg &generator) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&generator);
    return std::all_of(bytes, bytes + sizeof generator, [](uint8_t b) { return b == 0; });
}

// OpenSSL's CTR-DRBG (AES-128, derivation function) fed from its test source.
// A non-null empty personalisation keeps OpenSSL from using its own default.
class OpensslDrbg {
  public:
    // Order matters: the test source gets its entropy and nonce and is instantiated first, because
    // instantiating the generator draws on it at once. The source offers strength 256, which
    // covers the 128 requested from the generator.
    OpensslDrbg(const Bytes &entropy, const Bytes &nonce, const Bytes &personalisation) {
        EVP_RAND *testRand = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        source_ = EVP_RAND_CTX_new(testRand, nullptr);
        // The context keeps its own reference to the algorithm, so the fetched handle can be
        // released straight away.
        EVP_RAND_free(testRand);
        SetEntropy(entropy, &nonce);
        EXPECT_EQ(EVP_RAND_instantiate(source_, 256, 0, nullptr, 0, nullptr), 1);
        EVP_RAND *drbg = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
        drbg_ = EVP_RAND_CTX_new(drbg, source_);
        EVP_RAND_free(drbg);
        // The parameter below only points at this variable, which therefore has to live until the
        // parameters are set.
        int useDerivation = 1;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char *>("AES-128-CTR"), 0),
            OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDerivation),
            OSSL_PARAM_construct_end(),
        };
        EXPECT_EQ(EVP_RAND_CTX_set_params(drbg_, params), 1);
        static const uint8_t kEmpty = 0;
        EXPECT_EQ(EVP_RAND_instantiate(drbg_, 128, 0, personalisation.empty() ? &kEmpty : personalisation.data(),
                                       personalisation.size(), nullptr),
                  1);
    }
    // Frees the generator before the source it draws from.
    ~OpensslDrbg() {
        EVP_RAND_CTX_free(drbg_);
        EVP_RAND_CTX_free(source_);
    }
    // Replaces what the source returns next. Without a nonce argument, only entropy and strength
    // are passed. The list holds pointers to the caller's bytes and to the local strength, so it
    // is used before this function returns, and it must finish with the end marker.
    void SetEntropy(const Bytes &entropy, const Bytes *nonce = nullptr) {
        unsigned int strength = 256;
        std::vector<OSSL_PARAM> params;
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                                           const_cast<uint8_t *>(entropy.data()), entropy.size()));
        if (nonce)
            params.push_back(OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
                                                               const_cast<uint8_t *>(nonce->data()), nonce->size()));
        params.push_back(OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength));
        params.push_back(OSSL_PARAM_construct_end());
        EXPECT_EQ(EVP_RAND_CTX_set_params(source_, params.data()), 1);
    }
    // With prediction resistance the generator reseeds from the source before it produces output,
    // so a test calls SetEntropy first.
    Bytes Generate(size_t length, bool predictionResistance, const Bytes &additional) {
        Bytes out(length);
        EXPECT_EQ(EVP_RAND_generate(drbg_, out.data(), length, 128, predictionResistance, additional.data(),
                                    additional.size()),
                  1);
        return out;
    }

  private:
    EVP_RAND_CTX *source_ = nullptr;
    EVP_RAND_CTX *drbg_ = nullptr;
};

class CtrDrbg : public testing::Test {
  protected:
    // The entropy source is process-wide, so a fake one must not remain for later tests.
    void TearDown() override { ZetCryptoSetEntropySource(nullptr); }
    ZetCtrDrbg generator_;
    const Bytes entropy_ = Bytes(48, 0x5a);
    const Bytes nonce_ = FromHex("2021222324252627");
};

TEST_F(CtrDrbg, KnownAnswersPassAndLeaveNothingBehind) { EXPECT_TRUE(ZetCtrDrbgSelfTest()); }

TEST_F(CtrDrbg, MatchesOpensslOnRandomInputs) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(9);
    for (int round = 0; round < 40; ++round) {
        // Entropy is 16 to 125 bytes long, the nonce 1 to 8 and the personalisation 0 to 100,
        // which stays within the limits that the refusal tests probe from outside.
        const Bytes entropy = RandomBytes(rng, 16 + rng() % 110), nonce = RandomBytes(rng, 1 + rng() % 8),
                    personalisation = RandomBytes(rng, rng() % 101);
        const bool predictionResistance = round & 1;
        OpensslDrbg oracle(entropy, nonce, personalisation);
        ASSERT_NE(ZetCtrDrbgInstantiateForTest(&generator_, entropy.data(), entropy.size(), personalisation.data(),
                                               personalisation.size(), nonce.data(), nonce.size()),
                  nullptr);
        for (int request = 0; request < 3; ++request) {
            const Bytes reseedEntropy = RandomBytes(rng, 16 + rng() % 110);
            const Bytes additional = RandomBytes(rng, rng() % 3 == 0 ? 0 : rng() % 101);
            const size_t length = rng() % 501;
            // Both sides get the same new entropy before each request. Odd rounds use it to
            // reseed, while even rounds generate without prediction resistance.
            oracle.SetEntropy(reseedEntropy);
            ASSERT_TRUE(ZetCtrDrbgSetTestEntropy(&generator_, reseedEntropy.data(), reseedEntropy.size()));
            Bytes out(length);
            ASSERT_TRUE(ZetCtrDrbgGenerate(&generator_, out.data(), length, predictionResistance, additional.data(),
                                           additional.size()));
            ASSERT_EQ(out, oracle.Generate(length, predictionResistance, additional))
                << "round " << round << " request " << request;
        }
        // The next round instantiates the same object again, so it must be completely cleared
        // first.
        ZetCtrDrbgUninstantiate(&generator_);
        ASSERT_TRUE(AllZero(generator_));
    }
}

// Whole and partial requests up to the 500-byte cap on every forced kernel,
// some with additional input. (No empty requests: OpenSSL steps V once more
// for those.)
using CtrDrbgKernels = CryptoImplementationTest;
ZET_FOR_EACH_CRYPTO_IMPLEMENTATION(CtrDrbgKernels);

TEST_P(CtrDrbgKernels, RequestsUpToTheCapMatchOpenssl) {
    std::mt19937 rng(11);
    const Bytes entropy = RandomBytes(rng, 48), nonce = RandomBytes(rng, 8), personalisation = RandomBytes(rng, 32);
    OpensslDrbg oracle(entropy, nonce, personalisation);
    ZetCtrDrbg generator;
    ASSERT_NE(ZetCtrDrbgInstantiateForTest(&generator, entropy.data(), entropy.size(), personalisation.data(),
                                           personalisation.size(), nonce.data(), nonce.size()),
              nullptr);
    // The fixed lengths sit around the 16-byte block edges. 496 is exactly 31 blocks, and 500 adds
    // a partial block of 4 bytes. State carries over from one request to the next, so an error in
    // the update after one length also spoils the requests that follow.
    std::vector<size_t> lengths = {500, 1, 15, 16, 17, 31, 32, 33, 496, 497, 499, 500, 500};
    for (int i = 0; i < 30; ++i)
        lengths.push_back(1 + rng() % 500);
    for (size_t request = 0; request < lengths.size(); ++request) {
        const Bytes additional = request % 3 == 2 ? RandomBytes(rng, 1 + rng() % 100) : Bytes();
        Bytes out(lengths[request]);
        ASSERT_TRUE(ZetCtrDrbgGenerate(&generator, out.data(), out.size(), ZET_FALSE, additional.data(),
                                       additional.size()));
        ASSERT_EQ(out, oracle.Generate(out.size(), false, additional)) << "request " << request;
    }
    ZetCtrDrbgUninstantiate(&generator);
    EXPECT_TRUE(AllZero(generator));
}

// The continuous test inside each kernel: a last block that differs from the
// next one in one byte only lets the request through unchanged; an equal one
// fails a whole request before anything of it is written.
TEST_P(CtrDrbgKernels, ContinuousTestComparesWholeBlocks) {
    std::mt19937 rng(13);
    const Bytes entropy = RandomBytes(rng, 48), nonce = RandomBytes(rng, 8);
    ZetCtrDrbg generator, twin;
    auto instantiate = [&](ZetCtrDrbg *g) {
        return ZetCtrDrbgInstantiateForTest(g, entropy.data(), entropy.size(), nullptr, 0, nonce.data(),
                                            nonce.size()) != nullptr;
    };
    // Predicts the next output block without advancing the generator: V plus one, encrypted under
    // the current key. V is a big-endian number, so the loop starts at the last byte and carries
    // on only while a byte wraps to zero; an ending of 00 ff becomes 01 00.
    auto nextBlock = [](ZetCtrDrbg *g) {
        Bytes next(g->v, g->v + 16);
        for (int i = 15; i >= 0 && ++next[i] == 0; --i) {
        }
        EXPECT_TRUE(ZetAesEncryptBlock(&g->key, next.data(), next.data()));
        return next;
    };
    ASSERT_TRUE(instantiate(&generator));
    ASSERT_TRUE(instantiate(&twin));
    // The first, a middle and the last byte are tried, so a comparison that covers only part of
    // the block would wrongly report a repeat.
    for (size_t byte : {0u, 5u, 15u}) {
        Bytes nearly = nextBlock(&generator);
        nearly[byte] ^= 0x01;
        memcpy(generator.lastBlock, nearly.data(), 16);
        Bytes out(500), expected(500);
        ASSERT_TRUE(ZetCtrDrbgGetBytes(&generator, out.data(), out.size())) << "byte " << byte;
        // The twin is not tampered with and makes the same requests, so equal output shows that
        // lastBlock is only compared and never mixed into the result.
        ASSERT_TRUE(ZetCtrDrbgGetBytes(&twin, expected.data(), expected.size()));
        EXPECT_EQ(out, expected) << "byte " << byte;
    }
    const Bytes repeated = nextBlock(&generator);
    memcpy(generator.lastBlock, repeated.data(), 16);
    // The fill value makes a stray write visible, even one that happens before the failure is
    // detected.
    Bytes out(500, 0xee);
    EXPECT_FALSE(ZetCtrDrbgGetBytes(&generator, out.data(), out.size()));
    EXPECT_EQ(out, Bytes(500, 0xee)) << "nothing of the failed request is handed out";
    EXPECT_TRUE(AllZero(generator));
    ZetCtrDrbgUninstantiate(&twin);
}

TEST_F(CtrDrbg, RefusedRequestsLeaveTheGeneratorAlone) {
    ASSERT_NE(ZetCtrDrbgInstantiateForTest(&generator_, entropy_.data(), entropy_.size(), nullptr, 0, nonce_.data(),
                                           nonce_.size()),
              nullptr);
    EXPECT_EQ(generator_.reseedCounter, 1u);
    Bytes out(501);
    // One byte more than the 100 allowed for additional input.
    const Bytes additional(101, 1);
    // Snapshot for a byte-by-byte comparison: none of the three refusals may advance the counter
    // or change the key, V or the last block.
    const ZetCtrDrbg before = generator_;
    EXPECT_FALSE(ZetCtrDrbgGetBytes(&generator_, out.data(), 501));
    EXPECT_FALSE(ZetCtrDrbgGenerate(&generator_, out.data(), 16, ZET_FALSE, additional.data(), additional.size()));
    EXPECT_FALSE(ZetCtrDrbgReseed(&generator_, additional.data(), additional.size()));
    EXPECT_EQ(memcmp(&before, &generator_, sizeof before), 0);
    EXPECT_TRUE(ZetCtrDrbgGetBytes(&generator_, out.data(), 500));
    EXPECT_TRUE(ZetCtrDrbgGetBytes(&generator_, out.data(), 0));
    // The counter starts at 1 and only the two accepted requests raise it, to 3.
    EXPECT_EQ(generator_.reseedCounter, 3u) << "an empty request still counts";
    // 126 is one byte above the longest entropy used in the OpenSSL comparison. The buffer holds
    // 501, so the refusal is about the length itself.
    EXPECT_FALSE(ZetCtrDrbgSetTestEntropy(&generator_, out.data(), 126));
}

TEST_F(CtrDrbg, InstantiationFailuresZeroTheGenerator) {
    const Bytes tooLong(101, 2);
    EXPECT_EQ(ZetCtrDrbgInstantiateForTest(&generator_, entropy_.data(), entropy_.size(), tooLong.data(),
                                           tooLong.size(), nonce_.data(), nonce_.size()),
              nullptr);
    EXPECT_TRUE(AllZero(generator_));
    // Passes the first 9 bytes of the long input as the nonce, one more than the limit.
    EXPECT_EQ(ZetCtrDrbgInstantiateForTest(&generator_, entropy_.data(), entropy_.size(), nullptr, 0, tooLong.data(),
                                           9),
              nullptr)
        << "a nonce is at most 8 bytes";
    EXPECT_TRUE(AllZero(generator_));
    ZetCryptoSetEntropySource([](uint8_t *, ZetSizeT) -> ZetBool { return ZET_FALSE; });
    EXPECT_EQ(ZetCtrDrbgConstruct(&generator_, nullptr, 0), nullptr) << "no entropy, no generator";
    EXPECT_TRUE(AllZero(generator_));
    Bytes out(16);
    EXPECT_FALSE(ZetCtrDrbgGetBytes(&generator_, out.data(), out.size()));
    memset(&generator_, 0, sizeof generator_);
    EXPECT_FALSE(ZetCtrDrbgInstantiate(&generator_, nullptr, 0, nonce_.data(), nonce_.size()))
        << "outside test mode the nonce comes from the process counter";
}

TEST_F(CtrDrbg, ReseedsByItselfPastTheInterval) {
    ASSERT_NE(ZetCtrDrbgConstruct(&generator_, nullptr, 0), nullptr);
    EXPECT_EQ(generator_.reseedCounter, 2u) << "construct spends one block on the continuous test";
    // Moves the counter just past the interval, since making that many real requests would take
    // far too long.
    generator_.reseedCounter = ZET_CTR_DRBG_RESEED_INTERVAL + 1;
    const ZetCtrDrbg before = generator_;
    Bytes out(32);
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&generator_, out.data(), out.size()));
    EXPECT_EQ(generator_.reseedCounter, 2u) << "reseeded to 1, then one request";
    EXPECT_NE(memcmp(before.v, generator_.v, sizeof before.v), 0);

    // In test mode a reseed has no entropy unless one is supplied: the request fails for good.
    ASSERT_NE(ZetCtrDrbgInstantiateForTest(&generator_, entropy_.data(), entropy_.size(), nullptr, 0, nonce_.data(),
                                           nonce_.size()),
              nullptr);
    // The same expired counter, now on a generator that cannot get entropy by itself. The failed
    // reseed must clear it rather than let it continue on the old key.
    generator_.reseedCounter = ZET_CTR_DRBG_RESEED_INTERVAL + 1;
    EXPECT_FALSE(ZetCtrDrbgGetBytes(&generator_, out.data(), out.size()));
    EXPECT_TRUE(AllZero(generator_));
    EXPECT_TRUE(ZetCtrDrbgIsUninstantiated(&generator_));
}

// Works out the next block in advance from V and the key, then plants it as the previous one, so
// the first block generated counts as a repeat. The failure is permanent: a second request finds a
// cleared generator and is refused too.
TEST_F(CtrDrbg, RepeatedOutputBlockFailsThisAndEveryLaterRequest) {
    ASSERT_NE(ZetCtrDrbgConstruct(&generator_, nullptr, 0), nullptr);
    uint8_t next[16];
    memcpy(next, generator_.v, sizeof next);
    for (int i = 15; i >= 0 && ++next[i] == 0; --i) {
    }
    ASSERT_TRUE(ZetAesEncryptBlock(&generator_.key, next, next));
    memcpy(generator_.lastBlock, next, sizeof next);
    Bytes out(32, 0xee);
    EXPECT_FALSE(ZetCtrDrbgGetBytes(&generator_, out.data(), out.size()));
    EXPECT_EQ(out, Bytes(32, 0xee)) << "the repeated block is not handed out";
    EXPECT_TRUE(AllZero(generator_));
    EXPECT_FALSE(ZetCtrDrbgGetBytes(&generator_, out.data(), out.size()));
}

TEST_F(CtrDrbg, ConsecutiveInstantiationsTakeConsecutiveNonces) {
    // Static so that the plain function pointer below can use it. It has the generator's entropy
    // size, which is the longest copy the fake source can serve.
    static const Bytes kEntropy(ZET_CTR_DRBG_ENTROPY_SIZE, 0x42);
    // With identical entropy for both generators, only their nonces can make the outputs differ.
    ZetCryptoSetEntropySource([](uint8_t *buffer, ZetSizeT length) -> ZetBool {
        memcpy(buffer, kEntropy.data(), length);
        return ZET_TRUE;
    });
    ZetCtrDrbg second;
    ASSERT_NE(ZetCtrDrbgConstruct(&generator_, nullptr, 0), nullptr);
    ASSERT_NE(ZetCtrDrbgConstruct(&second, nullptr, 0), nullptr);
    Bytes first(32), next(32), candidate(32);
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&generator_, first.data(), first.size()));
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&second, next.data(), next.size()));
    // Replays construct with an explicit nonce: the priming block, then the output.
    auto outputWithNonce = [&](uint64_t counter) {
        // The counter is written as 8 bytes, most significant first, so 258 would end in 01 02.
        Bytes nonce(8);
        for (int i = 0; i < 8; ++i)
            nonce[i] = (uint8_t)(counter >> (56 - 8 * i));
        ZetCtrDrbg replay;
        EXPECT_NE(ZetCtrDrbgInstantiateForTest(&replay, kEntropy.data(), kEntropy.size(), nullptr, 0, nonce.data(),
                                               nonce.size()),
                  nullptr);
        // Construct already spent one block on the continuous test, so the replay discards 16
        // bytes before the 32 that are compared.
        EXPECT_TRUE(ZetCtrDrbgGetBytes(&replay, candidate.data(), 16));
        EXPECT_TRUE(ZetCtrDrbgGetBytes(&replay, candidate.data(), candidate.size()));
        ZetCtrDrbgUninstantiate(&replay);
        return candidate;
    };
    // The counter's value depends on how many generators this process has already constructed, so
    // it is found by search instead of being assumed.
    uint64_t counter = 0;
    while (counter < 100000 && outputWithNonce(counter) != first)
        ++counter;
    ASSERT_LT(counter, 100000u) << "the first generator's nonce is a small counter value";
    // The second generator must match the very next counter value, which shows that no nonce was
    // reused or skipped between the two.
    EXPECT_EQ(outputWithNonce(counter + 1), next);
    ZetCtrDrbgUninstantiate(&second);
    ZetCtrDrbgUninstantiate(&generator_);
}

} // namespace
