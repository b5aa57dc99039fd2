/*
 * Tests how the crypto module starts and stops, which kernels it picks and how the random pool
 * hands out bytes. Module tests take the reference count down to zero first and restore it
 * afterwards. Selection tests feed chosen CPUID bits through a hook, select again and compare the
 * active function pointers, then put the processor's own choice back. Pool tests seed the pool
 * with known entropy and replay the same generator next to it, which shows exactly which bytes
 * came from where. Hooks, forced kernels and injected failures are process-wide, so a test has to
 * undo what it sets.
 */
#include "ZetCryptoTestSupport.h"

#include <set>
#include <thread>

#include "Os/ZetCpu.h"
#include "Os/ZetCrypto.h"
#include "Os/ZetCtrDrbg.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetInit.h"
#include "Os/ZetRandom.h"
#include "support/ZetLogCapture.h"

namespace {

// Both operations are refused while the module is stopped, so hashing one byte and expanding one
// key tell whether the ciphers are enabled.
bool Usable() {
    ZetSha1 sha1;
    ZetAes aes;
    const uint8_t key[16] = {};
    ZetSha1Construct(&sha1);
    return ZetSha1Update(&sha1, "x", 1) && ZetAesSetEncryptKey(&aes, key, sizeof key);
}

// Starts each test with the module stopped (the library holds a load-time
// reference) and gives back every reference it took away.
class CryptoModule : public testing::Test {
  protected:
    void SetUp() override {
        // The number of references held by others is not known here, so they are released one at a
        // time and counted for TearDown.
        while (ZetCryptoIsInitialized()) {
            ZetCryptoUninitialize();
            ++released_;
        }
    }
    void TearDown() override {
        // Injected failures must be cleared first, or the starts below would fail. References the
        // test left behind are then dropped, so the count ends at exactly the value SetUp found.
        ZetCryptoSetFailingSelfTests(0);
        while (ZetCryptoIsInitialized())
            ZetCryptoUninitialize();
        for (int i = 0; i < released_; ++i)
            ASSERT_TRUE(ZetCryptoInitialize());
    }
    int released_ = 0;
};

// Two starts need two stops: the first leaves the count at 1 and the ciphers working, the second
// disables them. The extra stop must not push the count below zero.
TEST_F(CryptoModule, StartIsCountedAndTheLastStopDisablesTheCiphers) {
    EXPECT_FALSE(Usable());
    ASSERT_TRUE(ZetCryptoInitialize());
    ASSERT_TRUE(ZetCryptoInitialize());
    EXPECT_TRUE(Usable());
    ZetCryptoUninitialize();
    EXPECT_TRUE(ZetCryptoIsInitialized());
    EXPECT_TRUE(Usable());
    ZetCryptoUninitialize();
    EXPECT_FALSE(ZetCryptoIsInitialized());
    EXPECT_FALSE(Usable());
    ZetCryptoUninitialize();
    EXPECT_FALSE(ZetCryptoIsInitialized()) << "an extra stop is ignored";
}

TEST_F(CryptoModule, AnyFailingSelfTestFailsTheStartAndALaterStartRetries) {
    const struct {
        uint32_t test;
        const char *name;
    } kTests[] = {{ZET_CRYPTO_SELF_TEST_AES, "AES"},
                  {ZET_CRYPTO_SELF_TEST_SHA1, "SHA-1"},
                  {ZET_CRYPTO_SELF_TEST_HMAC_SHA1, "HMAC-SHA1"},
                  {ZET_CRYPTO_SELF_TEST_CTR_DRBG, "CTR_DRBG"}};
    // One capture serves the whole loop. The messages differ by algorithm name, so a count of 1
    // holds for each of them.
    ZetLogCapture log;
    for (const auto &[test, name] : kTests) {
        ZetCryptoSetFailingSelfTests(test);
        EXPECT_FALSE(ZetCryptoInitialize()) << test;
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, std::string("Crypto module not started: ") + name + " self-test failed"),
                  1u);
        EXPECT_FALSE(ZetCryptoIsInitialized()) << test;
        EXPECT_FALSE(Usable()) << "every step before the failure is undone: " << test;
        // The failed start must leave nothing behind that blocks a new one, so the same process
        // tries again once the injected failure is gone.
        ZetCryptoSetFailingSelfTests(0);
        ASSERT_TRUE(ZetCryptoInitialize()) << test;
        ZetCryptoUninitialize();
    }
}

TEST_F(CryptoModule, EveryModuleListingItFailsWithIt) {
    // Static, because a lambda that becomes a plain function pointer cannot capture. The reset on
    // the next line keeps repeated runs in one process independent.
    static int laterRows;
    laterRows = 0;
    static const ZetInitTableEntry kModule[] = {
        {ZetCryptoInitialize, ZetCryptoUninitialize},
        {[]() -> ZetBool { return ++laterRows, ZET_TRUE; }, nullptr},
    };
    int32_t counter = 0;
    // The crypto row fails first, so the table must stop before the second row and laterRows stays
    // 0.
    ZetCryptoSetFailingSelfTests(ZET_CRYPTO_SELF_TEST_HMAC_SHA1);
    EXPECT_FALSE(ZetInitTableInitializeCounted(kModule, ZET_COUNTOF(kModule), &counter));
    EXPECT_EQ(laterRows, 0);
    EXPECT_FALSE(ZetRandomInitialize()) << "the random pool lists the crypto module";
    uint8_t byte;
    EXPECT_FALSE(ZetRandomGetBytes(&byte, 1));
    ZetCryptoSetFailingSelfTests(0);
    // Reuses the counter from the failed attempt, which shows that the failure did not leave it
    // marked as started.
    EXPECT_TRUE(ZetInitTableInitializeCounted(kModule, ZET_COUNTOF(kModule), &counter));
    EXPECT_EQ(laterRows, 1);
    ZetInitTableUninitializeCounted(kModule, ZET_COUNTOF(kModule), &counter);
}

// Starts twice so that the count is 2. A passing rerun keeps the module running, while a failing
// one stops it at once instead of releasing a single reference.
TEST_F(CryptoModule, RerunSelfTestFailureStopsTheModule) {
    ASSERT_TRUE(ZetCryptoInitialize());
    ASSERT_TRUE(ZetCryptoInitialize());
    EXPECT_TRUE(ZetCryptoRunSelfTests());
    EXPECT_TRUE(ZetCryptoIsInitialized());
    ZetCryptoSetFailingSelfTests(ZET_CRYPTO_SELF_TEST_CTR_DRBG);
    EXPECT_FALSE(ZetCryptoRunSelfTests());
    EXPECT_FALSE(ZetCryptoIsInitialized()) << "the count drops to 0 whatever it was";
    EXPECT_FALSE(Usable());
}

uint32_t gFakeMaxLeaf, gFakeLeaf1Ecx, gFakeLeaf7Ebx, gFakeLeaf7Ecx;

// Leaves other than 0, 1 and 7 read as zero, and so does EDX throughout. The maximum leaf is set
// separately, so a test can fill leaf 7 and still declare it absent.
ZetBool FakeCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    registers[0] = leaf == 0 ? gFakeMaxLeaf : 0;
    registers[1] = leaf == 7 ? gFakeLeaf7Ebx : 0;
    registers[2] = leaf == 1 ? gFakeLeaf1Ecx : leaf == 7 ? gFakeLeaf7Ecx : 0;
    registers[3] = 0;
    return ZET_TRUE;
}

// The kernels follow CPUID: SSSE3 (leaf 1 ECX bit 9) for SHA-1, and the SHA
// extensions (leaf 7 EBX bit 29, only when leaf 7 is reported) with SSE4.1
// (bit 19) before it; AES-NI (bit 25) for AES, and with SSSE3 for the AES-NI
// counter mode.
TEST(CryptoSelection, FollowsTheProcessorFeatures) {
    // Read before the hook is installed, so these describe the real processor. Selecting a kernel
    // also runs its self-test, and a row whose instructions are missing here would crash.
    const bool hasBoth = ZetProcessorHasSsse3() && ZetProcessorHasAes();
    const bool hasSha = ZetProcessorHasSha() && ZetProcessorHasSse41();
    constexpr uint32_t kSsse3 = 1u << 9, kSse41 = 1u << 19, kAes = 1u << 25, kSha = 1u << 29;
    const struct {
        uint32_t maxLeaf, ecx, ebx7;
        bool sha1Accelerated, aesAccelerated;
        ZetHashCompressFunction sha1;
    } kCases[] = {
        {1, 0, 0, false, false, ZetSha1CompressPortable},
        {1, kSsse3, 0, true, false, ZetSha1CompressSsse3},
        {1, kAes, 0, false, false, ZetSha1CompressPortable}, // AES-NI blocks, portable counter mode
        {1, kSsse3 | kAes, 0, true, true, ZetSha1CompressSsse3},
        {7, kSsse3 | kSse41 | kAes, kSha, true, true, ZetSha1CompressShaNi},
        {1, kSsse3 | kSse41 | kAes, kSha, true, true, ZetSha1CompressSsse3}, // leaf 7 not reported
        {7, kSsse3 | kAes, kSha, true, true, ZetSha1CompressSsse3},           // no SSE4.1
        {7, kSsse3 | kSse41 | kAes, 0, true, true, ZetSha1CompressSsse3},
    };
    // The first row needs no special instructions and runs on any processor. With only the AES bit
    // set, AES still counts as not accelerated, because its counter mode needs SSSE3 as well.
    for (const auto &c : kCases) {
        if ((!hasBoth && c.ecx != 0) || (!hasSha && c.sha1 == ZetSha1CompressShaNi))
            continue;
        gFakeMaxLeaf = c.maxLeaf;
        gFakeLeaf1Ecx = c.ecx;
        gFakeLeaf7Ebx = c.ebx7;
        ZetProcessorSetCpuidFunction(FakeCpuid);
        EXPECT_TRUE(ZetSha1SelectImplementation()) << c.ecx;
        EXPECT_TRUE(ZetAesSelectImplementation()) << "self-tests pass on this mix: " << c.ecx;
        EXPECT_EQ(ZetSha1IsAccelerated(), c.sha1Accelerated) << c.ecx;
        EXPECT_EQ(ZetAesIsAccelerated(), c.aesAccelerated) << c.ecx;
        EXPECT_EQ(ZetSha1ActiveCompress(), c.sha1) << c.maxLeaf << " " << c.ecx << " " << c.ebx7;
    }
    // The selected kernels outlast the hook, so both are selected again from the real CPUID before
    // other tests run.
    ZetProcessorSetCpuidFunction(nullptr);
    ASSERT_TRUE(ZetSha1SelectImplementation());
    ASSERT_TRUE(ZetAesSelectImplementation());
}

// Counter mode and the generator's step run on VAES where CPUID reports it with
// AVX-512 F and BW (and OSXSAVE), on 128-bit AES-NI where forced to the vector
// kernels or without VAES, and on the portable kernels otherwise (the step as
// their composition).
TEST(CryptoSelection, CounterModeAndGeneratorStepFollowVaesAndTheForcing) {
    if (!ZetProcessorHasSsse3() || !ZetProcessorHasAes())
        GTEST_SKIP() << "the processor has no SSSE3 or AES-NI";
    const bool hasVaes = ZetProcessorHasVaes512();
    // Leaf 1 gets SSSE3, AES-NI and OSXSAVE, and leaf 7 EBX gets AVX-512 F and BW. The VAES bit in
    // ECX is then the only feature bit that varies between rows.
    constexpr uint32_t kLeaf1 = 1u << 9 | 1u << 25 | 1u << 27, kEbx7 = 1u << 16 | 1u << 30, kVaes = 1u << 9;
    const struct {
        ZetCryptoImplementation forced;
        uint32_t ecx7;
        ZetAesCtrAndRekeyFunction kernel;
        bool ctrOnVaes; // else on 128-bit AES-NI, or portable where the step is composed
    } kCases[] = {
        {ZET_CRYPTO_IMPLEMENTATION_AUTO, 0, ZetAesNiCtrAndRekey128, false},
        {ZET_CRYPTO_IMPLEMENTATION_AUTO, kVaes, ZetAesVaesCtrAndRekey128, true},
        {ZET_CRYPTO_IMPLEMENTATION_ACCELERATED, kVaes, ZetAesVaesCtrAndRekey128, true},
        {ZET_CRYPTO_IMPLEMENTATION_VECTOR, kVaes, ZetAesNiCtrAndRekey128, false},
        {ZET_CRYPTO_IMPLEMENTATION_PORTABLE, kVaes, nullptr, false},
    };
    for (const auto &c : kCases) {
        // With the VAES bit set, detection goes on to ask the real processor for its register
        // state, so these rows need real VAES support.
        if (c.ecx7 != 0 && !hasVaes)
            continue;
        gFakeMaxLeaf = 7;
        gFakeLeaf1Ecx = kLeaf1;
        gFakeLeaf7Ebx = kEbx7;
        gFakeLeaf7Ecx = c.ecx7;
        ZetProcessorSetCpuidFunction(FakeCpuid);
        ZetAesForceImplementation(c.forced);
        EXPECT_TRUE(ZetAesSelectImplementation());
        EXPECT_EQ(ZetAesActiveCtrAndRekey(), c.kernel) << c.forced << " " << c.ecx7;
        if (c.kernel != nullptr)
            EXPECT_EQ(ZetAesActiveCtr(), c.ctrOnVaes ? ZetAesVaesCtr : ZetAesNiCtr) << c.forced << " " << c.ecx7;
        else
            EXPECT_NE(ZetAesActiveCtr(), nullptr);
    }
    // The other selection test does not set this value and expects it to be zero.
    gFakeLeaf7Ecx = 0;
    ZetProcessorSetCpuidFunction(nullptr);
    ZetAesForceImplementation(ZET_CRYPTO_IMPLEMENTATION_AUTO);
    ASSERT_TRUE(ZetAesSelectImplementation());
}

class RandomPool : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetRandomInitialize()); }
    void TearDown() override { ZetRandomUninitialize(); }

    // A generator in the state the pool's is in after ZetRandomSetTestEntropy.
    void Replay(ZetCtrDrbg *generator) {
        ASSERT_NE(ZetCtrDrbgInstantiateForTest(generator, kEntropy.data(), kEntropy.size(), nullptr, 0, nullptr, 0),
                  nullptr);
    }
    Bytes Take(size_t length) {
        Bytes out(length);
        EXPECT_TRUE(ZetRandomGetBytes(out.data(), length));
        return out;
    }
    const Bytes kEntropy = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
};

// The replay makes the two 500-byte requests that the pool is expected to make. A request for 501
// takes the first whole, then refills the pool with the second and uses one byte, which leaves 499
// for the next call.
TEST_F(RandomPool, LargeRequestsBypassThePoolAndTheRestComesFromIt) {
    ASSERT_TRUE(ZetRandomSetTestEntropy(kEntropy.data(), kEntropy.size()));
    ZetCtrDrbg replay;
    Replay(&replay);
    Bytes direct(500), pool(500);
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&replay, direct.data(), direct.size()));
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&replay, pool.data(), pool.size()));
    Bytes expected(direct);
    expected.push_back(pool[0]);
    EXPECT_EQ(Take(501), expected) << "500 generated straight into the buffer, 1 from a fresh pool";
    EXPECT_EQ(Take(499), Bytes(pool.begin() + 1, pool.end())) << "the pool is used up to its last byte";
    ZetCtrDrbgUninstantiate(&replay);
}

TEST_F(RandomPool, RefillsOnlyWhenTooFewBytesAreLeft) {
    ASSERT_TRUE(ZetRandomSetTestEntropy(kEntropy.data(), kEntropy.size()));
    ZetCtrDrbg replay;
    Replay(&replay);
    Bytes first(500), second(500);
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&replay, first.data(), first.size()));
    ASSERT_TRUE(ZetCtrDrbgGetBytes(&replay, second.data(), second.size()));
    // Fifteen requests of 32 bytes use 480 of the 500 in the pool and leave 20.
    for (size_t i = 0; i < 15; ++i)
        ASSERT_EQ(Take(32), Bytes(first.begin() + 32 * i, first.begin() + 32 * (i + 1))) << i;
    EXPECT_EQ(Take(32), Bytes(second.begin(), second.begin() + 32))
        << "20 bytes left do not serve 32: a refill, and those 20 are dropped";
    EXPECT_TRUE(ZetRandomGetBytes(nullptr, 0));
    ZetCtrDrbgUninstantiate(&replay);
}

TEST_F(RandomPool, ConcurrentCallersNeverShareBytes) {
    constexpr int kThreads = 4, kRequests = 500;
    // The outer vector has its full size before the threads start, and each thread appends only to
    // its own entry, so no lock is needed.
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kRequests; ++i) {
                uint64_t value = 0;
                // Seven bytes do not divide 500 evenly: 71 requests use 497 and leave 3, so the
                // threads also compete during refills. With 56 random bits per value, a chance
                // repeat among 2000 values is negligible, and a duplicate means shared bytes.
                ASSERT_TRUE(ZetRandomGetBytes(&value, 7));
                seen[t].push_back(value);
            }
        });
    for (auto &thread : threads)
        thread.join();
    std::set<uint64_t> distinct;
    for (const auto &values : seen)
        distinct.insert(values.begin(), values.end());
    EXPECT_EQ(distinct.size(), (size_t)kThreads * kRequests);
}

TEST_F(RandomPool, TestSourceReplacesThePoolAndItsFailures) {
    static int calls;
    calls = 0;
    // The source fills the buffer with the byte its context points to, here 0x07, and reports
    // failure above 4 bytes. Two requests must give exactly two calls, so nothing is drawn ahead
    // or retried.
    ZetRandomSetTestSource(
        [](void *context, uint8_t *buffer, ZetSizeT length) -> ZetBool {
            ++calls;
            memset(buffer, *static_cast<uint8_t *>(context), length);
            return length <= 4;
        },
        const_cast<uint8_t *>(kEntropy.data() + 7));
    uint8_t bytes[8] = {};
    EXPECT_TRUE(ZetRandomGetBytes(bytes, 4));
    EXPECT_EQ(bytes[3], 0x07);
    EXPECT_FALSE(ZetRandomGetBytes(bytes, 8));
    EXPECT_EQ(calls, 2);
    ZetRandomSetTestSource(nullptr, nullptr);
    ASSERT_TRUE(ZetRandomSetTestEntropy(nullptr, 0)) << "back to a system-seeded generator";
    EXPECT_TRUE(ZetRandomGetBytes(bytes, 8));
}

TEST_F(RandomPool, FailedGeneratorFailsEveryRequest) {
    uint8_t bytes[600];
    ASSERT_TRUE(ZetRandomGetBytes(bytes, 10)) << "the pool now holds 490 bytes";
    ZetCryptoSetEntropySource([](uint8_t *, ZetSizeT) -> ZetBool { return ZET_FALSE; });
    EXPECT_FALSE(ZetRandomSetTestEntropy(nullptr, 0)) << "no entropy for a new generator";
    // Working entropy alone does not revive the pool. Requests keep failing, apart from empty
    // ones, until a new generator is installed below.
    ZetCryptoSetEntropySource(nullptr);
    EXPECT_FALSE(ZetRandomGetBytes(bytes, 1)) << "the old pool was dropped with its generator";
    EXPECT_FALSE(ZetRandomGetBytes(bytes, sizeof bytes));
    EXPECT_TRUE(ZetRandomGetBytes(bytes, 0));
    ASSERT_TRUE(ZetRandomSetTestEntropy(nullptr, 0));
    EXPECT_TRUE(ZetRandomGetBytes(bytes, sizeof bytes));
}

// Uses no fixture, because the random module has to be stopped here.
TEST(RandomPoolStopped, RefusesRequests) {
    uint8_t byte;
    EXPECT_FALSE(ZetRandomGetBytes(&byte, 1));
    EXPECT_FALSE(ZetRandomSetTestEntropy(nullptr, 0));
}

} // namespace
