// Shared pieces of the crypto tests: a fixture parameter that forces the
// portable or the accelerated kernels, random inputs, and OpenSSL's EVP as the
// independent oracle.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "Os/ZetAes.h"
#include "Os/ZetAesInternal.h"
#include "Os/ZetCpu.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetSha1.h"
#include "Os/ZetSha1Internal.h"

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(std::mt19937 &rng, size_t length) {
    Bytes bytes(length);
    for (auto &b : bytes)
        b = (uint8_t)rng();
    return bytes;
}

inline Bytes FromHex(const std::string &hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Lengths 0..4096: every length up to two blocks past 256, then a stride that
// still lands on every residue mod 64 and on 4096 itself.
inline std::vector<size_t> TestLengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 320; ++n)
        lengths.push_back(n);
    for (size_t n = 321; n < 4096; n += 37)
        lengths.push_back(n);
    lengths.push_back(4096);
    return lengths;
}

inline Bytes OpensslDigest(const EVP_MD *md, const Bytes &data) {
    Bytes digest(EVP_MD_size(md));
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr), 1);
    return digest;
}

inline Bytes OpensslHmacSha1(const Bytes &key, const Bytes &data) {
    Bytes mac(20);
    unsigned int size = 0;
    EXPECT_NE(HMAC(EVP_sha1(), key.data(), (int)key.size(), data.data(), data.size(), mac.data(), &size), nullptr);
    return mac;
}

// ECB (no padding) or CTR with the given counter block.
inline Bytes OpensslAes(const char *mode, const Bytes &key, const uint8_t *counter, const Bytes &in, bool encrypt) {
    const std::string name = "AES-" + std::to_string(key.size() * 8) + "-" + mode;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int length = 0, last = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), counter, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &length, in.data(), (int)in.size()), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + length, &last), 1);
    out.resize((size_t)(length + last));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

inline std::string ImplementationName(const testing::TestParamInfo<ZetCryptoImplementation> &info) {
    switch (info.param) {
    case ZET_CRYPTO_IMPLEMENTATION_PORTABLE: return "Portable";
    case ZET_CRYPTO_IMPLEMENTATION_VECTOR: return "Vector";
    default: return "Accelerated";
    }
}

// Installs the forced SHA-1 and AES kernels for one test and gives the
// processor's choice back afterwards.
class CryptoImplementationTest : public testing::TestWithParam<ZetCryptoImplementation> {
  protected:
    void SetUp() override {
        if (GetParam() != ZET_CRYPTO_IMPLEMENTATION_PORTABLE && !(ZetProcessorHasSsse3() && ZetProcessorHasAes()))
            GTEST_SKIP() << "the processor has no SSSE3 or AES-NI";
        Install(GetParam());
    }
    void TearDown() override {
        ZetCryptoSetFailingSelfTests(0);
        Install(ZET_CRYPTO_IMPLEMENTATION_AUTO);
    }
    static void Install(ZetCryptoImplementation implementation) {
        ZetSha1ForceImplementation(implementation);
        ZetAesForceImplementation(implementation);
        ASSERT_TRUE(ZetSha1SelectImplementation());
        ASSERT_TRUE(ZetAesSelectImplementation());
    }
    bool Accelerated() const { return GetParam() != ZET_CRYPTO_IMPLEMENTATION_PORTABLE; }
};

// Vector is AES on 128-bit AES-NI even where VAES is present.
#define ZET_FOR_EACH_CRYPTO_IMPLEMENTATION(suite)                                                                      \
    INSTANTIATE_TEST_SUITE_P(Each, suite,                                                                              \
                             testing::Values(ZET_CRYPTO_IMPLEMENTATION_PORTABLE, ZET_CRYPTO_IMPLEMENTATION_VECTOR,     \
                                             ZET_CRYPTO_IMPLEMENTATION_ACCELERATED),                                   \
                             ImplementationName)
