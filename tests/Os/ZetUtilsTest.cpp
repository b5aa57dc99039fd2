/*
 * Checks the small utility modules against fixed values and, where one exists, an independent
 * implementation: base64 against OpenSSL, the 48-bit generator against the C library's jrand48.
 * The text writer, the curves, the module set-up and the bitstream are checked against values
 * worked out by hand. The tests share no state among themselves; each builds its objects on the
 * stack, and random input comes from a fixed seed so that a failure can be repeated. The curve
 * getters are used between the initialize and uninitialize calls of the module.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetBase64.h"
#include "Os/ZetBitstream.h"
#include "Os/ZetCurve.h"
#include "Os/ZetInit.h"
#include "Os/ZetRand48.h"
#include "Os/ZetTextWriter.h"
#include "Os/ZetUtils.h"

namespace {

// The result is read back as a C string, so this relies on the encoder writing a terminating zero
// and on ZetBase64EncodedSize leaving room for it.
std::string Encode(const std::string &data) {
    std::vector<char> out(ZetBase64EncodedSize(data.size()));
    ZetBase64Encode(data.data(), data.size(), out.data());
    return out.data();
}

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(""), "");
    // The explicit length keeps the zero byte in the string. The 24 bits FF FE 00 split into the
    // values 63, 63, 56 and 0, which are '/', '/', '4' and 'A'.
    EXPECT_EQ(Encode(std::string("\xFF\xFE\x00", 3)), "//4A");
}

TEST(Base64, DecodeAcceptsAndRejects) {
    struct Case {
        const char *text;
        bool ok;
        std::string bytes; // decoded bytes when ok
    } cases[] = {
        {"YQ==", true, "a"},
        {"YWI=YWJj", true, "ababc"},
        {"", true, ""},
        {"YWJj", true, "abc"},
        {"YQ==YQ==", false, ""},  // a one-byte group must be last
        {"Y", false, ""},         // short group
        {"YQ=a", false, ""},      // data after padding
        {"YW=", false, ""},       // terminator inside a group
        {"Y===", false, ""},      // padding in the second position
        {"YW J", false, ""},      // outside the alphabet
        {"YWJj\n", false, ""},
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        // Starts at a value no case produces, so a decoder that succeeds on the empty text without
        // storing a length is caught.
        ZetSizeT n = 999;
        EXPECT_EQ(ZetBase64Decode(c.text, out, &n), c.ok ? ZET_TRUE : ZET_FALSE) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.bytes) << c.text;
        }
    }
}

TEST(Base64, AgreesWithOpenSslOnRandomData) {
    std::mt19937 rng(7);
    // Consecutive lengths go through the three remainders modulo 3, and so through no padding, one
    // and two padding characters.
    for (int length = 0; length < 200; ++length) {
        std::vector<uint8_t> data(length);
        for (auto &b : data)
            b = (uint8_t)rng();
        std::vector<char> ours(ZetBase64EncodedSize(length));
        ZetBase64Encode(data.data(), data.size(), ours.data());
        std::vector<unsigned char> theirs(ZetBase64EncodedSize(length));
        EVP_EncodeBlock(theirs.data(), data.data(), length);
        ASSERT_STREQ(ours.data(), reinterpret_cast<char *>(theirs.data()));

        // The extra byte keeps the buffer non-empty when the text is empty.
        std::vector<uint8_t> decoded(ZetBase64DecodedSize(strlen(ours.data())) + 1);
        ZetSizeT n = 0;
        ASSERT_TRUE(ZetBase64Decode(ours.data(), decoded.data(), &n));
        ASSERT_EQ(n, (ZetSizeT)length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin()));
        // OpenSSL's block decoder keeps the padding bytes as zeros.
        std::vector<unsigned char> openssl(decoded.size() + 3);
        const int m = EVP_DecodeBlock(openssl.data(), theirs.data(), (int)strlen(ours.data()));
        // OpenSSL reports whole groups of three: 4 bytes encode to 8 characters and m is 6. Only a
        // lower bound can be checked, and only the first length bytes are compared.
        ASSERT_GE(m, length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), openssl.begin()));
    }
}

TEST(Rand48, MatchesTheSpecifiedSequenceAndJrand48) {
    ZetRand48 r;
    ZetRand48Construct(&r, 1, 0);
    // A draw returns the upper 32 bits of the 48-bit state and then advances it. State 1 gives 1
    // >> 16 = 0; the next state is 25214903917 + 11 = 25214903928, and shifted right by 16 that is
    // 384748.
    EXPECT_EQ(ZetRand48Next(&r), 0u);
    EXPECT_EQ(ZetRand48Next(&r), 384748u);
    EXPECT_EQ(ZetRand48Next(&r), 3143714957u);
    ZetRand48Construct(&r, 0, 0);
    EXPECT_EQ(ZetRand48Next(&r), 0u);
    EXPECT_EQ(ZetRand48Next(&r), 0u);
    EXPECT_EQ(ZetRand48Next(&r), 4232237u);

    // glibc's jrand48 advances first and returns the new state's high 32 bits,
    // so our (n+1)-th result equals its n-th from the same seed.
    const uint32_t low = 0x89ABCDEFu, high = 0x4567u;
    // jrand48 takes the state as 16-bit words, lowest first: 0xCDEF, 0x89AB, 0x4567.
    unsigned short xsubi[3] = {(unsigned short)low, (unsigned short)(low >> 16), (unsigned short)high};
    ZetRand48Construct(&r, low, high);
    // Drops the draw that shows the seed itself, which lines both sequences up.
    ZetRand48Next(&r);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ZetRand48Next(&r), (uint32_t)jrand48(xsubi)) << i;

    ZetRand48 copy;
    ZetRand48ConstructCopy(&copy, &r);
    EXPECT_EQ(ZetRand48Next(&copy), ZetRand48Next(&r));
}

TEST(Rand48, RandomSourceStoresDrawsLittleEndian) {
    ZetRand48RandomSource source;
    ZetRand48RandomSourceConstruct(&source, 1, 0);
    // Seven bytes need one whole draw and three bytes of a second, so a draw that is cut short is
    // covered. 384748 is 0x5DEEC, stored as EC DE 05.
    uint8_t bytes[7];
    ZetRandomSourceGetBytes(&source.base, bytes, sizeof bytes);
    const uint32_t second = 384748u;
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0); // first draw is 0
    EXPECT_EQ(bytes[4], (uint8_t)second);
    EXPECT_EQ(bytes[5], (uint8_t)(second >> 8));
    EXPECT_EQ(bytes[6], (uint8_t)(second >> 16));
}

TEST(TextWriter, CountsWhatWasCut) {
    char buffer[8];
    ZetTextWriter w;
    ZetTextWriterConstruct(&w, buffer, sizeof buffer);
    EXPECT_EQ(ZetTextWriterPrint(&w, "%s", "abc"), 3);
    EXPECT_EQ(ZetTextWriterPrint(&w, "%d", 12345), 5);
    // Eight characters were printed into eight bytes; the terminator takes one, so the final 5 is
    // lost while length still counts it.
    EXPECT_STREQ(buffer, "abc1234");
    EXPECT_EQ(w.length, 8u);
    EXPECT_EQ(ZetTextWriterPrint(&w, "xyz"), 3) << "a full buffer still counts the piece";
    EXPECT_EQ(w.length, 11u);
    EXPECT_STREQ(buffer, "abc1234");
    EXPECT_GT(w.length, w.size);
}

TEST(Curves, ShapeAndRefusals) {
    ZetQuadraticCurve q;
    ASSERT_NE(ZetQuadraticCurveConstruct(&q, 0.25), nullptr);
    ZetCubicCurve c;
    ASSERT_NE(ZetCubicCurveConstruct(&c, 0.375, 0.125), nullptr);
    ZetLinearCurve l;
    ZetLinearCurveConstruct(&l);
    for (const ZetCurve *curve : {&q.base, &c.base, &l.base}) {
        EXPECT_DOUBLE_EQ(ZetCurveEvaluate(curve, 0.0), 0.0);
        EXPECT_DOUBLE_EQ(ZetCurveEvaluate(curve, 0.5), 0.5);
        EXPECT_DOUBLE_EQ(ZetCurveEvaluate(curve, 1.0), 1.0);
        EXPECT_DOUBLE_EQ(ZetCurveEvaluate(curve, -3.0), 0.0);
        EXPECT_DOUBLE_EQ(ZetCurveEvaluate(curve, 4.0), 1.0);
        // Continuous, monotonic and symmetric.
        double previous = 0.0;
        for (int i = 0; i <= 1000; ++i) {
            const double x = i / 1000.0, y = ZetCurveEvaluate(curve, x);
            EXPECT_GE(y, previous - 1e-12);
            // The step in x is 0.001, so this bounds the slope at 3 and would expose a jump where
            // two pieces of a curve join.
            EXPECT_LE(y - previous, 0.003) << x;
            EXPECT_NEAR(y + ZetCurveEvaluate(curve, 1.0 - x), 1.0, 1e-12);
            previous = y;
        }
    }
    EXPECT_EQ(ZetQuadraticCurveConstruct(&q, 0.0), nullptr);
    EXPECT_EQ(ZetQuadraticCurveConstruct(&q, 0.5), nullptr);
    EXPECT_EQ(ZetCubicCurveConstruct(&c, 0.375, 0.2), nullptr); // b must be below a - b
    EXPECT_EQ(ZetCubicCurveConstruct(&c, 0.375, 0.0), nullptr);
    EXPECT_EQ(ZetCubicCurveConstruct(&c, 0.5, 0.1), nullptr);
    const double coefficients[] = {1.0, -2.0, 3.0};
    // Coefficients run from the constant term upwards: 1 - 2*2 + 3*4 = 9. Read in the opposite
    // order they would give 3.
    EXPECT_DOUBLE_EQ(ZetPolynomialEvaluate(2, coefficients, 2.0), 9.0);
}

TEST(Utils, ModuleBuildsVersionAndCurves) {
    // Initializing twice must succeed both times, and the second uninitialize below must be
    // harmless.
    ASSERT_TRUE(ZetUtilsInitialize());
    ASSERT_TRUE(ZetUtilsInitialize());
    EXPECT_EQ(ZetVersionGet(), 65539u);
    EXPECT_DOUBLE_EQ(ZetCurveEvaluate(ZetCurvesGetQuadratic(), 0.25), 1.0 / 6.0); // where the ends meet the middle
    EXPECT_DOUBLE_EQ(ZetCurveEvaluate(ZetCurvesGetCubic(), 0.5), 0.5);
    EXPECT_DOUBLE_EQ(ZetCurveEvaluate(ZetCurvesGetLinear(), 0.3), 0.3);
    ZetUtilsUninitialize();
    ZetUtilsUninitialize();
}

TEST(Bitstream, ConstructAndDestruct) {
    const uint8_t data[3] = {1, 2, 3};
    ZetBitstream s;
    ZetBitstreamConstruct(&s, data, 3, ZET_FALSE);
    EXPECT_EQ(s.bytesLeft, 3u);
    EXPECT_EQ(s.bitPosition, 0u);
    // Set by hand to a non-zero value so that the reset done by the destructor can be seen.
    s.bitPosition = 9;
    ZetBitstreamDestruct(&s);
    EXPECT_EQ(s.bytesLeft, 0u);
    EXPECT_EQ(s.bitPosition, 0u);
}

} // namespace
