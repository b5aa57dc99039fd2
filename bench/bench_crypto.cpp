// The engine's AES counter mode, HMAC-SHA1 and SHA-1 beside OpenSSL's EVP on
// the same buffers, in MB/s. The engine's side runs on the portable kernels,
// the vector ones (AES on 128-bit AES-NI even where VAES is present) and the
// fastest the processor offers. OpenSSL runs as its callers use it: the cipher
// context keyed once and given a fresh counter per packet, the MAC context
// keyed once and re-initialised per message, and the digest method fetched
// once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

#include "ZetBenchRatio.h"
#include "Os/ZetAes.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetRandom.h"
#include "Os/ZetSha1.h"

namespace {

const uint8_t kKey[20] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                          0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x01, 0x02, 0x03, 0x04};
const uint8_t kCounter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                              0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

std::vector<uint8_t> Buffer(size_t size) {
    std::vector<uint8_t> buffer(size);
    for (size_t i = 0; i < size; ++i)
        buffer[i] = (uint8_t)(i * 31 + 7);
    return buffer;
}

// Installs the kernels for one benchmark and gives the processor's choice back.
class Kernels {
  public:
    Kernels(benchmark::State &state, ZetCryptoImplementation implementation) {
        ZetSha1ForceImplementation(implementation);
        ZetAesForceImplementation(implementation);
        installed_ = ZetSha1SelectImplementation() && ZetAesSelectImplementation();
        if (!installed_)
            state.SkipWithError("these kernels cannot run on this processor");
    }
    ~Kernels() {
        ZetSha1ForceImplementation(ZET_CRYPTO_IMPLEMENTATION_AUTO);
        ZetAesForceImplementation(ZET_CRYPTO_IMPLEMENTATION_AUTO);
        ZetSha1SelectImplementation();
        ZetAesSelectImplementation();
    }
    bool installed() const { return installed_; }

  private:
    bool installed_ = false;
};

void Throughput(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    state.counters["MB/s"] = benchmark::Counter((double)bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void ZetAesCtr(benchmark::State &state, ZetCryptoImplementation implementation) {
    Kernels kernels(state, implementation);
    if (!kernels.installed())
        return;
    const size_t size = (size_t)state.range(0);
    auto in = Buffer(size), out = Buffer(size);
    ZetAes aes;
    ZetAesSetEncryptKey(&aes, kKey, 16);
    for (auto _ : state) {
        ZetAesCtrProcess(&aes, kCounter, in.data(), out.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    ZetAesDestruct(&aes);
    Throughput(state, size);
}

void OpensslAesCtr(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    auto in = Buffer(size), out = Buffer(size);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kCounter);
    for (auto _ : state) {
        // A fresh counter per packet under a key expanded once, as SRTP does.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kCounter);
        EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), (int)size);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    Throughput(state, size);
}

void ZetHmac(benchmark::State &state, ZetCryptoImplementation implementation) {
    Kernels kernels(state, implementation);
    if (!kernels.installed())
        return;
    const size_t size = (size_t)state.range(0);
    auto in = Buffer(size);
    uint8_t mac[ZET_HMAC_SHA1_SIZE];
    ZetHmacSha1 hmac;
    ZetHmacSha1Construct(&hmac, kKey, sizeof kKey);
    for (auto _ : state) {
        ZetHmacSha1Reset(&hmac);
        ZetHmacSha1Update(&hmac, in.data(), size);
        ZetHmacSha1Final(&hmac, mac, sizeof mac);
        benchmark::DoNotOptimize(mac);
    }
    ZetHmacSha1Destruct(&hmac);
    Throughput(state, size);
}

void OpensslHmac(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    auto in = Buffer(size);
    uint8_t mac[20];
    EVP_MAC *macAlgorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA1"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(macAlgorithm);
    EVP_MAC_init(ctx, kKey, sizeof kKey, params);
    for (auto _ : state) {
        // Re-initialised with no key: the kept key starts the next message.
        size_t length = 0;
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, in.data(), size);
        EVP_MAC_final(ctx, mac, &length, sizeof mac);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(macAlgorithm);
    Throughput(state, size);
}

void ZetSha1Bulk(benchmark::State &state, ZetCryptoImplementation implementation) {
    Kernels kernels(state, implementation);
    if (!kernels.installed())
        return;
    const size_t size = (size_t)state.range(0);
    auto in = Buffer(size);
    uint8_t digest[ZET_SHA1_DIGEST_SIZE];
    for (auto _ : state) {
        ZetSha1Digest(in.data(), size, digest);
        benchmark::DoNotOptimize(digest);
    }
    Throughput(state, size);
}

void OpensslSha1Bulk(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    auto in = Buffer(size);
    uint8_t digest[20];
    unsigned int length = 0;
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    for (auto _ : state) {
        EVP_Digest(in.data(), size, digest, &length, sha1, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(sha1);
    Throughput(state, size);
}

// The random pool's CTR_DRBG (AES-128, derivation function, no prediction
// resistance) on requests of state.range(0) bytes: generate requests of at
// most 500 bytes, each with its own rekeying, where OpenSSL answers a 16 KiB
// request with one.
void ZetRandomBytes(benchmark::State &state, ZetCryptoImplementation implementation) {
    Kernels kernels(state, implementation);
    if (!kernels.installed())
        return;
    if (!ZetRandomInitialize()) {
        state.SkipWithError("the random pool did not start");
        return;
    }
    std::vector<uint8_t> out((size_t)state.range(0));
    for (auto _ : state) {
        ZetRandomGetBytes(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    ZetRandomUninitialize();
    Throughput(state, out.size());
}

// OpenSSL's CTR-DRBG with the same cipher and options, seeded from its own source.
void OpensslCtrDrbg(benchmark::State &state) {
    EVP_RAND *rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(rand, RAND_get0_primary(nullptr));
    char cipher[] = "AES-128-CTR";
    int df = 1;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &df), OSSL_PARAM_construct_end()};
    std::vector<uint8_t> out((size_t)state.range(0));
    if (EVP_RAND_instantiate(ctx, 128, 0, nullptr, 0, params) != 1) {
        state.SkipWithError("OpenSSL's CTR-DRBG did not start");
    } else {
        for (auto _ : state) {
            EVP_RAND_generate(ctx, out.data(), out.size(), 128, 0, nullptr, 0);
            benchmark::DoNotOptimize(out.data());
        }
        Throughput(state, out.size());
    }
    EVP_RAND_CTX_free(ctx);
    EVP_RAND_free(rand);
}

} // namespace

constexpr ZetCryptoImplementation kPortable = ZET_CRYPTO_IMPLEMENTATION_PORTABLE;
// The fastest kernels this processor offers (SHA-1 on the SHA extensions, AES
// counter mode and the generator on VAES, where present).
constexpr ZetCryptoImplementation kAccelerated = ZET_CRYPTO_IMPLEMENTATION_ACCELERATED;
// SHA-1 on SSSE3 and AES on 128-bit AES-NI even where more is present.
constexpr ZetCryptoImplementation kVector = ZET_CRYPTO_IMPLEMENTATION_VECTOR;

BENCHMARK_CAPTURE(ZetAesCtr, tables, kPortable)->Arg(160)->Arg(1200)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(ZetAesCtr, aesni, kVector)->Arg(160)->Arg(1200)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(ZetAesCtr, fastest, kAccelerated)->Arg(160)->Arg(1200)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(OpensslAesCtr)->Arg(160)->Arg(1200)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(ZetHmac, portable, kPortable)->Arg(60)->Arg(1200);
BENCHMARK_CAPTURE(ZetHmac, ssse3, kVector)->Arg(60)->Arg(1200);
BENCHMARK_CAPTURE(ZetHmac, fastest, kAccelerated)->Arg(60)->Arg(1200);
BENCHMARK(OpensslHmac)->Arg(60)->Arg(1200);
BENCHMARK_CAPTURE(ZetSha1Bulk, portable, kPortable)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(ZetSha1Bulk, ssse3, kVector)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(ZetSha1Bulk, fastest, kAccelerated)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(OpensslSha1Bulk)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(ZetRandomBytes, tables, kPortable)->Arg(16 << 10);
BENCHMARK_CAPTURE(ZetRandomBytes, aesni, kVector)->Arg(16 << 10);
BENCHMARK_CAPTURE(ZetRandomBytes, fastest, kAccelerated)->Arg(16 << 10);
BENCHMARK(OpensslCtrDrbg)->Arg(16 << 10);

// The run ends with "OpenSSL / ours" for the rows the engine is held to.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios({{"AES-128-CTR 16 KiB, AES-NI", "OpensslAesCtr/16384", "ZetAesCtr/aesni/16384"},
                          {"AES-128-CTR 16 KiB, fastest", "OpensslAesCtr/16384", "ZetAesCtr/fastest/16384"},
                          {"HMAC-SHA1 1200 B", "OpensslHmac/1200", "ZetHmac/fastest/1200"},
                          {"SHA-1 16 KiB", "OpensslSha1Bulk/16384", "ZetSha1Bulk/fastest/16384"},
                          {"CTR_DRBG 16 KiB, AES-NI", "OpensslCtrDrbg/16384", "ZetRandomBytes/aesni/16384"},
                          {"CTR_DRBG 16 KiB, fastest", "OpensslCtrDrbg/16384", "ZetRandomBytes/fastest/16384"}});
    benchmark::Shutdown();
    return 0;
}
