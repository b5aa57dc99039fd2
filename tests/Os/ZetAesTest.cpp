/*
 * Checks AES block encryption, counter mode, the combined counter-and-rekey step and key schedules
 * against OpenSSL, on whichever kernel is currently selected. Expected bytes come from OpensslAes
 * or from single-block calls that other cases compare with OpenSSL. A case keys a ZetAes with
 * ZetAesSetEncryptKey, derives a decryption context from that one where it has to decrypt, and
 * then processes data. The selected kernel is state outside the contexts, so the cases that change
 * it select one again before they end. Random inputs are drawn from fixed seeds, so a failing
 * input comes back on the next run.
 */
#include "ZetCryptoTestSupport.h"

namespace {

constexpr size_t kKeySizes[] = {16, 24, 32};

using Aes = CryptoImplementationTest;
// TEST_P names its suite after the fixture, so the alias gives the parameterised cases below the
// suite name Aes, and the instantiation has to use that same name.
ZET_FOR_EACH_CRYPTO_IMPLEMENTATION(Aes);

// Adds to the counter as one 128-bit big-endian number, from the last byte upwards, and wraps to
// zero past the top. Each step adds the low byte of what is left and folds the carry back into it:
// a counter ending in ff fd plus 3 gives 0x100 for the last byte, so 00 is stored and 1 moves on,
// which turns the ff into 00 and carries again.
Bytes Increment(Bytes counter, uint64_t by) {
    for (int i = 15; i >= 0 && by != 0; --i) {
        const uint64_t sum = counter[i] + (by & 0xff);
        counter[i] = (uint8_t)sum;
        by = (by >> 8) + (sum >> 8);
    }
    return counter;
}

TEST_P(Aes, PassesKnownAnswersOnTheForcedKernel) {
    EXPECT_EQ(ZetAesIsAccelerated(), Accelerated());
    EXPECT_TRUE(ZetAesSelfTest());
}

TEST_P(Aes, EcbMatchesOpensslAndDecryptsBack) {
    std::mt19937 rng(5);
    for (size_t keySize : kKeySizes) {
        // The step grows with the count: 0 to 8 one at a time, then 10, 12, 14, 16, 19 and so on.
        // Small block counts are covered densely and large ones cheaply.
        for (size_t blocks = 0; blocks <= 256; blocks += 1 + blocks / 8) {
            const Bytes key = RandomBytes(rng, keySize), plain = RandomBytes(rng, 16 * blocks);
            ZetAes encryption, decryption;
            ASSERT_NE(ZetAesSetEncryptKey(&encryption, key.data(), key.size()), nullptr);
            ASSERT_NE(ZetAesSetDecryptKey(&decryption, &encryption), nullptr);
            // back starts as the plaintext and is encrypted over itself, while cipher receives the
            // same blocks out of place. Comparing the two shows that input and output may be the
            // same buffer.
            Bytes cipher(plain.size()), back(plain);
            for (size_t i = 0; i < plain.size(); i += 16) {
                ASSERT_TRUE(ZetAesEncryptBlock(&encryption, plain.data() + i, cipher.data() + i));
                ASSERT_TRUE(ZetAesEncryptBlock(&encryption, back.data() + i, back.data() + i)) << "in place";
            }
            ASSERT_EQ(cipher, OpensslAes("ECB", key, nullptr, plain, true)) << keySize << " " << blocks;
            ASSERT_EQ(back, cipher);
            // Decryption also runs in place, with the context derived from the encryption
            // schedule, and has to restore the plaintext.
            for (size_t i = 0; i < back.size(); i += 16)
                ASSERT_TRUE(ZetAesDecryptBlock(&decryption, back.data() + i, back.data() + i));
            ASSERT_EQ(back, plain);
            ZetAesDestruct(&encryption);
            ZetAesDestruct(&decryption);
        }
    }
}

TEST_P(Aes, CtrMatchesOpensslOnRandomKeysCountersAndSplits) {
    std::mt19937 rng(6);
    for (size_t keySize : kKeySizes) {
        for (size_t length : TestLengths()) {
            const Bytes key = RandomBytes(rng, keySize), counter = RandomBytes(rng, 16), in = RandomBytes(rng, length);
            const Bytes expected = OpensslAes("CTR", key, counter.data(), in, true);
            ZetAes context;
            ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), key.size()), nullptr);
            Bytes out(length), counterCopy(counter);
            ASSERT_TRUE(ZetAesCtrProcess(&context, counter.data(), in.data(), out.data(), length));
            ASSERT_EQ(out, expected) << keySize << " " << length;
            ASSERT_EQ(counter, counterCopy) << "the caller's counter is left alone";
            // Whole blocks, then the rest from the advanced counter, in place.
            const size_t head = 16 * (length ? rng() % (length / 16 + 1) : 0);
            // head is a whole number of blocks, because a call starts at the beginning of a
            // keystream block and cannot resume inside one. For a length of 40 it is 0, 16 or 32,
            // so one of the two calls may get length 0.
            Bytes split(in);
            ASSERT_TRUE(ZetAesCtrProcess(&context, counter.data(), split.data(), split.data(), head));
            // The first call leaves the counter as it was, so the caller has to advance it by the
            // head / 16 values used. The temporary that Increment returns lives until the end of
            // the full expression, which keeps its data() valid during the call.
            ASSERT_TRUE(ZetAesCtrProcess(&context, Increment(counter, head / 16).data(), split.data() + head,
                                         split.data() + head, length - head));
            ASSERT_EQ(split, expected) << keySize << " " << length << " split at " << head;
            ZetAesDestruct(&context);
        }
    }
}

// Both kernels carry through all 16 counter bytes, as OpenSSL does, so they
// agree even where the low 64 bits wrap inside one call.
TEST_P(Aes, CtrCarriesAcrossTheWholeCounter) {
    // The 200 input bytes use 13 counter values, so each start wraps inside the call. The first
    // wraps its low half at the fourth block and carries into the high half, the second does so at
    // the third block and carries on from ff into the next byte, and the third goes from all ones
    // to zero at the second block.
    const char *kCounters[] = {
        "0123456789abcdeffffffffffffffffd",
        "00000000000000fffffffffffffffffe",
        "ffffffffffffffffffffffffffffffff",
    };
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(rng, 16), in = RandomBytes(rng, 200);
    ZetAes context;
    ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), key.size()), nullptr);
    for (const char *hex : kCounters) {
        const Bytes counter = FromHex(hex);
        Bytes out(in.size());
        ASSERT_TRUE(ZetAesCtrProcess(&context, counter.data(), in.data(), out.data(), in.size()));
        EXPECT_EQ(out, OpensslAes("CTR", key, counter.data(), in, true)) << hex;
    }
}

TEST_P(Aes, CtrOfSeventeenBytesUsesTwoCounterValues) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c"), counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    ZetAes context;
    ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), key.size()), nullptr);
    uint8_t keystream[32];
    // Builds the expected keystream from single blocks: the encrypted counter, then the encrypted
    // counter plus one, whose last bytes go from fe ff to ff 00.
    ASSERT_TRUE(ZetAesEncryptBlock(&context, counter.data(), keystream));
    ASSERT_TRUE(ZetAesEncryptBlock(&context, Increment(counter, 1).data(), keystream + 16));
    // Zero input makes the output equal to the keystream. Both buffers have 18 bytes for a 17-byte
    // call, so the last 0xee shows whether the partial block writes past its length.
    Bytes zeros(18, 0), out(18, 0xee);
    ASSERT_TRUE(ZetAesCtrProcess(&context, counter.data(), zeros.data(), out.data(), 17));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 17), Bytes(keystream, keystream + 17));
    EXPECT_EQ(out[17], 0xee);
    ASSERT_TRUE(ZetAesCtrProcess(&context, counter.data(), nullptr, out.data(), 0)) << "length 0 writes nothing";
    EXPECT_EQ(out[17], 0xee);
}

// The generator's step: the keystream of blocks + 2 counter values after the
// counter, the last two XOR provided becoming the new key and counter. Counters
// whose low 64 bits wrap inside the call take the composed path on every kernel.
TEST_P(Aes, CtrAndRekeyMatchesOpensslCounterModeAndKeySchedule) {
    // nullptr stands for a fresh random counter in each round. The counter ending in f0 reaches a
    // zero low half at its 16th increment, so it wraps inside the call once blocks + 2 is at least
    // 16, that is from 14 blocks on. The other two wrap even with 0 blocks.
    const char *kCounters[] = {nullptr, "0123456789abcdeffffffffffffffff0", "00000000000000fffffffffffffffffe",
                               "ffffffffffffffffffffffffffffffff"};
    std::mt19937 rng(10);
    for (const char *hex : kCounters) {
        for (size_t blocks = 0; blocks <= 40; ++blocks) {
            const Bytes key = RandomBytes(rng, 16), provided = RandomBytes(rng, 32), plain = RandomBytes(rng, 16);
            const Bytes counter = hex != nullptr ? FromHex(hex) : RandomBytes(rng, 16);
            // Encrypting zeros yields the bare keystream. It starts at counter + 1 because the
            // step increments the counter before using it, unlike ZetAesCtrProcess, which uses the
            // given value first.
            const Bytes keystream =
                OpensslAes("CTR", key, Increment(counter, 1).data(), Bytes(16 * (blocks + 2), 0), true);
            Bytes newKey(16), newCounter(16);
            // With 3 blocks, bytes 0 to 47 are output, bytes 48 to 63 XOR the first half of
            // provided give the key, and bytes 64 to 79 XOR the second half give the counter.
            for (size_t i = 0; i < 16; ++i) {
                newKey[i] = keystream[16 * blocks + i] ^ provided[i];
                newCounter[i] = keystream[16 * blocks + 16 + i] ^ provided[16 + i];
            }
            ZetAes context;
            ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), key.size()), nullptr);
            // stream has one block more than is asked for, filled with 0xee to catch an overrun.
            // next is both input and output: it passes the old counter in and receives the new
            // one.
            Bytes stream(16 * blocks + 16, 0xee), next(counter);
            ASSERT_TRUE(ZetAesCtrAndRekey(&context, next.data(), provided.data(), stream.data(), blocks));
            const std::string where = std::string(hex ? hex : "random") + " " + std::to_string(blocks);
            ASSERT_EQ(Bytes(stream.begin(), stream.begin() + 16 * (long)blocks),
                      Bytes(keystream.begin(), keystream.begin() + 16 * (long)blocks))
                << where;
            ASSERT_EQ(Bytes(stream.end() - 16, stream.end()), Bytes(16, 0xee)) << "nothing past the blocks " << where;
            ASSERT_EQ(next, newCounter) << where;
            // The new key is checked through its effect: a block encrypted with the context must
            // match OpenSSL under newKey, which holds only if the whole key schedule was replaced.
            Bytes cipher(16);
            ASSERT_TRUE(ZetAesEncryptBlock(&context, plain.data(), cipher.data()));
            ASSERT_EQ(cipher, OpensslAes("ECB", newKey, nullptr, plain, true)) << "rekeyed " << where;
            ZetAesDestruct(&context);
        }
    }
    // A 32-byte key is accepted by ZetAesSetEncryptKey but not by the rekey step, which derives
    // just 16 bytes of new key.
    const Bytes key(32, 3), provided(32, 4);
    uint8_t counter[16] = {};
    ZetAes context;
    ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), key.size()), nullptr);
    EXPECT_FALSE(ZetAesCtrAndRekey(&context, counter, provided.data(), nullptr, 0)) << "AES-128 only";
    ZetAesDestruct(&context);
    EXPECT_FALSE(ZetAesCtrAndRekey(&context, counter, provided.data(), nullptr, 0)) << "unkeyed";
}

TEST_P(Aes, RefusesBadKeysAndUnkeyedContexts) {
    const Bytes key(32, 7);
    uint8_t block[16] = {};
    ZetAes context;
    // The buffer really holds 32 bytes, so the refusals of 20 and 0 come from the length argument
    // alone.
    EXPECT_EQ(ZetAesSetEncryptKey(&context, key.data(), 20), nullptr);
    EXPECT_EQ(ZetAesSetEncryptKey(&context, key.data(), 0), nullptr);
    ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), 24), nullptr);
    // roundKeys points to a 16-byte aligned position inside the context's own storage, and the
    // round keys must still fit behind it. A 24-byte key has 13 of them, or 208 bytes. A context
    // therefore must not be copied bytewise, since the copy would point into the original.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context.roundKeys) % 16, 0u);
    EXPECT_GE(context.roundKeys, context.storage);
    EXPECT_LE(context.roundKeys + 16 * context.roundKeyCount, context.storage + sizeof context.storage);
    ZetAesDestruct(&context);
    // A count of 0 marks a context as unkeyed, and the calls below must refuse it.
    EXPECT_EQ(context.roundKeyCount, 0u);
    ZetAes decryption;
    EXPECT_FALSE(ZetAesEncryptBlock(&context, block, block));
    EXPECT_FALSE(ZetAesCtrProcess(&context, block, block, block, 16));
    EXPECT_EQ(ZetAesSetDecryptKey(&decryption, &context), nullptr);
    // Forges a count between two valid ones. The pointer is set to the context's storage, so that
    // a missing pointer is not what causes the refusal.
    context.roundKeyCount = 12;
    context.roundKeys = context.storage;
    EXPECT_FALSE(ZetAesEncryptBlock(&context, block, block)) << "only 11, 13 or 15 round keys are accepted";
}

TEST_P(Aes, FailedSelfTestOrResetLeavesNoImplementation) {
    const Bytes key(16, 1);
    ZetAes context;
    // This context is keyed while a kernel is still selected, so the refusals in the loop are not
    // due to a bad key schedule.
    ASSERT_NE(ZetAesSetEncryptKey(&context, key.data(), key.size()), nullptr);
    // Reaches the state without an implementation in two ways, first through a selection whose
    // self test fails and then through a plain reset.
    for (bool failSelfTest : {true, false}) {
        if (failSelfTest) {
            ZetCryptoSetFailingSelfTests(ZET_CRYPTO_SELF_TEST_AES);
            EXPECT_FALSE(ZetAesSelectImplementation());
            // The forced failure stays set until it is cleared, and the selection at the end of
            // the round needs a passing self test.
            ZetCryptoSetFailingSelfTests(0);
        } else {
            ZetAesResetImplementation();
        }
        uint8_t block[16] = {};
        ZetAes other;
        EXPECT_FALSE(ZetAesIsAccelerated());
        EXPECT_EQ(ZetAesSetEncryptKey(&other, key.data(), key.size()), nullptr);
        EXPECT_FALSE(ZetAesEncryptBlock(&context, block, block));
        EXPECT_FALSE(ZetAesCtrProcess(&context, block, block, block, 16));
        // Selecting again gives the second round a working start and leaves a kernel in place for
        // later tests.
        ASSERT_TRUE(ZetAesSelectImplementation());
    }
}

// Round keys are in one layout, so a schedule made by either kernel works with
// the other.
TEST(AesKernels, ShareTheirKeySchedules) {
    if (!ZetProcessorHasAes() || !ZetProcessorHasSsse3())
        GTEST_SKIP() << "the processor has no AES-NI";
    const ZetCryptoImplementation kKernels[] = {ZET_CRYPTO_IMPLEMENTATION_PORTABLE,
                                                ZET_CRYPTO_IMPLEMENTATION_ACCELERATED};
    std::mt19937 rng(8);
    for (size_t keySize : kKeySizes) {
        // maker 0 lets the portable kernel expand the keys and the accelerated one use them; maker
        // 1 swaps the roles.
        for (int maker = 0; maker < 2; ++maker) {
            const Bytes key = RandomBytes(rng, keySize), plain = RandomBytes(rng, 64), counter = RandomBytes(rng, 16);
            ZetAesForceImplementation(kKernels[maker]);
            ASSERT_TRUE(ZetAesSelectImplementation());
            ZetAes encryption, decryption;
            ASSERT_NE(ZetAesSetEncryptKey(&encryption, key.data(), key.size()), nullptr);
            ASSERT_NE(ZetAesSetDecryptKey(&decryption, &encryption), nullptr);
            // Forcing a kernel is followed by a selection each time, and the contexts made before
            // the switch are kept and used as they are.
            ZetAesForceImplementation(kKernels[1 - maker]);
            ASSERT_TRUE(ZetAesSelectImplementation());
            Bytes cipher(plain.size()), ctr(plain.size());
            for (size_t i = 0; i < plain.size(); i += 16)
                ASSERT_TRUE(ZetAesEncryptBlock(&encryption, plain.data() + i, cipher.data() + i));
            EXPECT_EQ(cipher, OpensslAes("ECB", key, nullptr, plain, true));
            for (size_t i = 0; i < cipher.size(); i += 16)
                ASSERT_TRUE(ZetAesDecryptBlock(&decryption, cipher.data() + i, cipher.data() + i));
            EXPECT_EQ(cipher, plain);
            ASSERT_TRUE(ZetAesCtrProcess(&encryption, counter.data(), plain.data(), ctr.data(), ctr.size()));
            EXPECT_EQ(ctr, OpensslAes("CTR", key, counter.data(), plain, true));
        }
    }
    // The forced choice would outlast this test, so automatic selection is restored.
    ZetAesForceImplementation(ZET_CRYPTO_IMPLEMENTATION_AUTO);
    ASSERT_TRUE(ZetAesSelectImplementation());
}

} // namespace
