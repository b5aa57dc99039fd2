// The encoder module: counted start, log categories, the kernel choice by
// processor, the 4x4 inverse transform, the rounded average and the
// four-candidate SADs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Os/ZetCpu.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetKernelEquality.h"
#include "support/ZetLogCapture.h"

namespace {

// The processor query is a plain function and can carry no state, so the feature bits of the
// current case reach it through this variable.
uint32_t gEdx = 0;
// Leaf 0 reports 1 as the highest leaf and leaf 1 returns no ECX bits, so extensions announced
// there or in higher leaves, AVX2 among them, look absent whatever machine runs the test.
ZetBool FakeCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    registers[0] = leaf == 0 ? 1 : 0;
    registers[1] = 0;
    registers[2] = 0;
    registers[3] = leaf == 1 ? gEdx : 0;
    return ZET_TRUE;
}
// Bits 25 and 26 of EDX in leaf 1, where x86 processors announce SSE and SSE2.
constexpr uint32_t kSse = 1u << 25, kSse2 = 1u << 26;

// Groups the kernels of one version, so the same loop or agreement run can be given the portable
// set or the vector set.
struct EncKernels {
    ZetH264EncAverageKernel average;
    ZetH264EncInverseTransformKernel transform;
};
const EncKernels kPortable = {ZetH264EncAverage, ZetH264EncInverseTransform4x4};
const EncKernels kVector = {ZetH264EncAverageSse2, ZetH264EncInverseTransform4x4Mmx};

} // namespace

// The four category variables are filled in by the start, so the table holds their addresses and
// is read after it. Ids, names and descriptions are checked once, and the later starts have to
// leave both the ids and the total as they were.
TEST(H264EncModule, CountedStartRegistersTheFourCategoriesOnce) {
    ZetLogCapture log; // keeps the log module, and with it the categories, up throughout
    ASSERT_TRUE(ZetH264EncoderInitialize());
    const struct {
        ZetLogCategory *category;
        const char *name, *description;
    } expected[] = {
        {&gZetH264S0RateControlLogCategory, "ZetH264S0RateControl",
         "Rate control related log for the enhancement layer (spatial- or SNR-wise) of the lowest temporal layer"},
        {&gZetH264EncoderStsLogCategory, "ZetH264EncoderSts",
         "Background detection, general rate control, and graceful degradation related log"},
        {&gZetH264EncoderSettingsLogCategory, "ZetH264EncoderSettings", "Encoder settings related log"},
        {&gZetH264EncoderAppSharingLogCategory, "ZetH264EncoderAppSharing", "App sharing encoder related log"},
    };
    ZetLogCategory ids[4];
    for (int i = 0; i < 4; ++i) {
        ids[i] = *expected[i].category;
        ASSERT_NE(ids[i], ZET_LOG_CATEGORY_INVALID);
        EXPECT_STREQ(ZetLogGetCategoryName(ids[i]), expected[i].name);
        EXPECT_STREQ(ZetLogGetCategoryDescription(ids[i]), expected[i].description);
    }
    // The count is taken while the module is up. The next start is nested, the two stops bring it
    // down fully, and the start after them is a real one that must find the old categories instead
    // of adding four more.
    const ZetSizeT count = ZetLogGetCategoryCount();
    ASSERT_TRUE(ZetH264EncoderInitialize());
    ZetH264EncoderUninitialize();
    ZetH264EncoderUninitialize();
    ASSERT_TRUE(ZetH264EncoderInitialize());
    EXPECT_EQ(ZetLogGetCategoryCount(), count);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(*expected[i].category, ids[i]);
    ZetH264EncoderUninitialize();
}

// The choice is made anew on each module start from what the processor query returns, so the test
// swaps the query and starts the module again for each case. SSE alone changes the transform; the
// average and the SADs wait for SSE2.
TEST(H264EncModule, KernelsFollowTheProcessor) {
    ZetProcessorSetCpuidFunction(FakeCpuid);
    struct Case {
        uint32_t edx;
        ZetH264EncAverageKernel average;
        ZetH264EncInverseTransformKernel transform;
        const ZetH264EncSadX4Kernels *sadX4;
    } const cases[] = {
        {0, ZetH264EncAverage, ZetH264EncInverseTransform4x4, &kZetH264EncSadX4Portable},
        {kSse, ZetH264EncAverage, ZetH264EncInverseTransform4x4Mmx, &kZetH264EncSadX4Portable},
        {kSse | kSse2, ZetH264EncAverageSse2, ZetH264EncInverseTransform4x4Mmx, &kZetH264EncSadX4Sse2},
    };
    for (const Case &c : cases) {
        gEdx = c.edx;
        ASSERT_TRUE(ZetH264EncoderModuleInit());
        EXPECT_EQ(gZetH264EncAverageKernel, c.average) << c.edx;
        for (uint32_t s = 0; s < 7; ++s)
            EXPECT_EQ(gZetH264EncSadX4.shape[s], c.sadX4->shape[s]) << c.edx << " shape " << s;
        // The entries start as null, so a band that the installer leaves out is noticed.
        ZetH264EncInverseTransformKernel bands[3] = {nullptr, nullptr, nullptr};
        ZetH264EncInstallInverseTransform(bands, 3);
        for (ZetH264EncInverseTransformKernel k : bands)
            EXPECT_EQ(k, c.transform) << c.edx;
    }
    // The chosen kernels are global. The module has to start once more after the real query is
    // back, or tests that follow would run with the choice of the last faked case.
    ZetProcessorSetCpuidFunction(nullptr);
    ASSERT_TRUE(ZetH264EncoderModuleInit());
}

// A lone DC value reaches each sample unchanged and is rounded there as (dc + 32) >> 6: 32 gives
// 64 >> 6 = 1, 31 gives 63 >> 6 = 0, and -33 gives -1 >> 6 = -1, since the shift rounds downwards.
TEST(H264EncModule, InverseTransformOfLoneDcValues) {
    const struct {
        int16_t dc, residual;
    } cases[] = {{64, 1}, {32, 1}, {31, 0}, {-32, 0}, {-33, -1}, {640, 10}};
    for (const EncKernels *k : {&kPortable, &kVector}) {
        for (const auto &c : cases) {
            // The pitches, 6 for the coefficients and 5 for the residual, differ from each other
            // and from the block width, so a kernel that mixes them up or assumes 4 gives wrong
            // samples.
            int16_t coefficients[4 * 6] = {};
            coefficients[0] = c.dc;
            int16_t residual[4 * 5];
            std::memset(residual, 0x55, sizeof residual);
            k->transform(coefficients, 6, residual, 5);
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 4; ++x)
                    EXPECT_EQ(residual[y * 5 + x], c.residual) << "dc " << c.dc;
                EXPECT_EQ(residual[y * 5 + 4], 0x5555) << "column past the block";
            }
        }
    }
    // One AC coefficient (row 0, column 1 = 64): rows 64, 32, -32, -64 spread
    // over every row, then rounded: 1, 1, 0, -1 ((x + 32) >> 6 of 64, 32, -32, -64).
    for (const EncKernels *k : {&kPortable, &kVector}) {
        // The first coefficient row spreads by the weights 1, 1/2, -1/2 and -1. As the other rows
        // are zero, the second pass repeats this line four times, so swapped rows and columns
        // would show as a pattern running down instead of across.
        int16_t coefficients[16] = {0, 64};
        int16_t residual[16];
        k->transform(coefficients, 4, residual, 4);
        const int16_t row[4] = {1, 1, 0, -1};
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(residual[y * 4 + x], row[x]);
    }
}

TEST(H264EncModule, AverageRoundsUp) {
    for (const EncKernels *k : {&kPortable, &kVector}) {
        // A width of 3 matches none of the block widths 4, 8 and 16, and shows that no sample past
        // it is written.
        for (int width : {4, 8, 16, 3}) {
            uint8_t a[2 * 20], b[2 * 20], d[2 * 24];
            std::memset(a, 1, sizeof a);
            std::memset(b, 2, sizeof b);
            std::memset(d, 0xEE, sizeof d);
            // 255 + 254 + 1 = 510 does not fit in 8 bits, so a kernel that adds in bytes fails at
            // this sample. Elsewhere (1 + 2 + 1) >> 1 = 2 tells rounding up from rounding down.
            a[1] = 255;
            b[1] = 254;
            k->average(a, b, 20, d, 24, width, 2);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 24; ++x)
                    EXPECT_EQ(d[y * 24 + x], x >= width ? 0xEE : (y == 0 && x == 1) ? 255 : 2)
                        << "width " << width << " x " << x;
        }
    }
}

TEST(H264EncModule, VectorKernelsAgreeWithThePortableOnes) {
    const ZetKernelRun<EncKernels> average = [](const EncKernels &k, ZetKernelArena &arena) -> uint64_t {
        const int32_t pick = arena.Pick("widthKind", 0, 3);
        // Three draws in four take one of the block widths; the rest take any width from 1 to 24,
        // so leftover samples after whole vectors get tried as well.
        const int32_t width = pick == 0 ? 4 : pick == 1 ? 8 : pick == 2 ? 16 : arena.Pick("width", 1, 24);
        const int32_t height = arena.Pick("height", 1, 16);
        const int32_t pitch = width + arena.Pick("spare", 0, 17);
        const int32_t destinationPitch = width + arena.Pick("destinationSpare", 0, 17);
        const uint8_t *a = arena.Bytes("first", (size_t)pitch * height, 0, 255, pitch);
        const uint8_t *b = arena.Bytes("second", (size_t)pitch * height, 0, 255, pitch);
        // The destination is filled with drawn bytes too, so spare columns hold known values and a
        // write past the width makes the two versions differ.
        uint8_t *d = arena.Bytes("destination", (size_t)destinationPitch * height, 0, 255, destinationPitch);
        k.average(a, b, pitch, d, destinationPitch, width, height);
        // The kernel returns nothing, so the run's own result is constant and a difference can
        // come just from the buffers.
        return 0;
    };
    EXPECT_TRUE(ZetKernelsAgree(kPortable, kVector, average, 1, 400));
    // Every intermediate of a coded block stays within 16 bits.
    const ZetKernelRun<EncKernels> transform = [](const EncKernels &k, ZetKernelArena &arena) -> uint64_t {
        const int32_t pitch = 4 + arena.Pick("pitchSpare", 0, 5);
        const int32_t residualPitch = 4 + arena.Pick("residualSpare", 0, 5);
        // The range keeps the sums in bounds: one pass adds at most 1 + 1 + 1 + 1/2 times the
        // largest input, so 2048 grows to 7168, then to 25088, and with the rounding 32 to 25120,
        // below 32767.
        const int16_t *c = arena.Words("coefficients", (size_t)pitch * 4, -2048, 2047, pitch);
        int16_t *r = arena.Words("residual", (size_t)residualPitch * 4, INT16_MIN, INT16_MAX, residualPitch);
        k.transform(c, pitch, r, residualPitch);
        return 0;
    };
    EXPECT_TRUE(ZetKernelsAgree(kPortable, kVector, transform, 2, 400));
}

namespace {
// Width and height for each shape index. The kernel tables use the same order, and the partition
// list of the quadrant test relies on it: 1 is 16x8, 2 is 8x16 and 3 is 8x8.
constexpr int32_t kSadX4Size[7][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// A source block and a reference area three samples wider and taller than the
// block, each row with spare samples after it, drawn from the arena.
struct SadArea {
    int32_t sourcePitch, pitch;
    const uint8_t *source, *area;
};
// The three extra rows and columns bound what a caller may point at: the furthest candidate starts
// at 3 * pitch + 3. The area's name is passed in, as the averaged runs draw a second one beside
// it.
SadArea DrawSadArea(ZetKernelArena &arena, int32_t w, int32_t h, const char *areaName) {
    SadArea a;
    a.sourcePitch = w + arena.Pick("sourceSpare", 0, 17);
    a.pitch = w + 3 + arena.Pick("referenceSpare", 0, 17);
    a.source = arena.Bytes("source", (size_t)a.sourcePitch * h, 0, 255, a.sourcePitch);
    a.area = arena.Bytes(areaName, (size_t)a.pitch * (h + 3), 0, 255, a.pitch);
    return a;
}

// The four sums in one value for the agreement runs.
uint64_t SadFingerprint(const uint32_t sums[4]) {
    // The largest sum is 16 * 16 * 255 = 65280, below 65536, so each sum has its own 16 bits and
    // no two different sets of sums share a value.
    return (uint64_t)sums[0] ^ ((uint64_t)sums[1] << 16) ^ ((uint64_t)sums[2] << 32) ^ ((uint64_t)sums[3] << 48);
}

// The vector versions this processor runs.
std::vector<const ZetH264EncSadX4Kernels *> VectorSadX4() {
    // The SSE2 table is taken without a check, while the AVX2 one depends on the processor, so on
    // a machine without AVX2 the loops over this list cover one version less.
    std::vector<const ZetH264EncSadX4Kernels *> versions = {&kZetH264EncSadX4Sse2};
    if (ZetProcessorHasAvx2())
        versions.push_back(&kZetH264EncSadX4Avx2);
    return versions;
}

// Every vector version gives the portable one's result, shape by shape, on
// what run draws from the arena; seeds from seed up.
using SadRun = uint64_t (*)(const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t shape, int32_t w,
                            int32_t h);
// The run is a plain function pointer, so callers pass lambdas without captures and get the shape
// and its size as arguments. Adding s to the seed gives each shape its own series of 300 draws.
void ExpectVectorSadsAgree(SadRun run, uint32_t seed) {
    for (uint32_t s = 0; s < 7; ++s) {
        const int32_t w = kSadX4Size[s][0], h = kSadX4Size[s][1];
        const ZetKernelRun<ZetH264EncSadX4Kernels> bound = [=](const ZetH264EncSadX4Kernels &k,
                                                               ZetKernelArena &arena) { return run(k, arena, s, w, h); };
        for (const ZetH264EncSadX4Kernels *k : VectorSadX4())
            EXPECT_TRUE(ZetKernelsAgree(kZetH264EncSadX4Portable, *k, bound, seed + s, 300))
                << "shape " << s << (k == &kZetH264EncSadX4Avx2 ? " AVX2" : " SSE2");
    }
}

// Up to eight candidates drawn in one reference area (pairs of blocks of two
// areas when averaged) scored at drawn vectors: the index and the best cost.
uint64_t ScoreDrawnCandidates(const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t s, int32_t w,
                              int32_t h, bool averaged) {
    const SadArea a = DrawSadArea(arena, w, h, "reference");
    // The second area shares the first one's pitch because the averaged kernels take a single
    // reference pitch for both blocks.
    const uint8_t *other = averaged ? arena.Bytes("second", (size_t)a.pitch * (h + 3), 0, 255, a.pitch) : nullptr;
    const uint32_t count = (uint32_t)arena.Pick("count", 0, 8);
    const uint8_t *first[8], *second[8];
    ZetH264MotionVector v[8];
    for (uint32_t i = 0; i < count; ++i) {
        // The draws are separate declarations, which fixes their order. As arguments of one call
        // their order would be up to the compiler, and a seed would no longer mean the same case
        // everywhere.
        const int32_t dy = arena.Pick("dy", 0, 3), dx = arena.Pick("dx", 0, 3);
        first[i] = a.area + dy * a.pitch + dx;
        if (averaged) {
            const int32_t ey = arena.Pick("ey", 0, 3), ex = arena.Pick("ex", 0, 3);
            second[i] = other + ey * a.pitch + ex;
        }
        const int32_t x = arena.Pick("x", -40, 40), y = arena.Pick("y", -40, 40);
        v[i] = {(int16_t)x, (int16_t)y};
    }
    const int32_t px = arena.Pick("px", -40, 40), py = arena.Pick("py", -40, 40);
    const uint32_t lambda = (uint32_t)arena.Pick("lambda", 0, 60);
    // Half of the cases can start from a finite bound no larger than the biggest possible SAD, 255
    // * w * h, so that some lists have no winner; the others start with no real limit.
    uint32_t best = arena.Flag("bounded") ? (uint32_t)arena.Pick("bound", 0, 255 * w * h) : UINT32_MAX;
    const int32_t index =
        averaged ? k.scoredAverage[s](a.source, a.sourcePitch, first, second, count, a.pitch, v, px, py, lambda, &best)
                 : k.scored[s](a.source, a.sourcePitch, first, count, a.pitch, v, px, py, lambda, &best);
    // An index of -1 becomes all ones in the upper half, so the case with no winner stays distinct
    // from each real index, and the cost keeps the lower half to itself.
    return ((uint64_t)(uint32_t)index << 32) | best;
}
} // namespace

// A source of 10s against references of 0, 10 + d at one sample, 255 and the
// source itself: W x H x 10, d, W x H x 245 and 0, each sum in its own slot.
TEST(H264EncModule, SadX4GivesEachReferenceItsOwnSum) {
    std::vector<const ZetH264EncSadX4Kernels *> versions = VectorSadX4();
    versions.push_back(&kZetH264EncSadX4Portable);
    for (const ZetH264EncSadX4Kernels *k : versions)
        for (uint32_t s = 0; s < 7; ++s) {
            const int32_t w = kSadX4Size[s][0], h = kSadX4Size[s][1], pitch = 24;
            std::vector<uint8_t> source((size_t)pitch * h, 10), zeros((size_t)pitch * h, 0), one = source,
                                                                 full((size_t)pitch * h, 255);
            // The differing sample is the last one of the last row, the one a kernel loses if it
            // stops a row or a column early. The copy was made before the spare columns of the
            // source change, so just this sample differs within the block.
            one[(size_t)(h - 1) * pitch + w - 1] = 10 + 7;
            // Samples past the block differ everywhere: they must not count.
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = w; x < pitch; ++x)
                    source[(size_t)y * pitch + x] = 200;
            const uint8_t *refs[4] = {zeros.data(), one.data(), full.data(), source.data()};
            // The slots start at 1 because one expected sum is 0: a slot that is not written must
            // not pass.
            uint32_t sums[4] = {1, 1, 1, 1};
            // For 16x16 the sums are 2560, 7, 62720 and 0; the third is past 32767 and would turn
            // negative in a signed 16-bit total.
            k->shape[s](source.data(), pitch, refs, pitch, sums);
            EXPECT_EQ(sums[0], (uint32_t)(w * h * 10)) << "shape " << s;
            EXPECT_EQ(sums[1], 7u) << "shape " << s;
            EXPECT_EQ(sums[2], (uint32_t)(w * h * 245)) << "shape " << s;
            EXPECT_EQ(sums[3], 0u) << "shape " << s;
        }
}

// One candidate's SAD is its slot of the four-candidate sums in every version;
// the vector versions agree with the portable one on random blocks.
TEST(H264EncModule, SadOneIsTheFourCandidateSumOfItsBlock) {
    ExpectVectorSadsAgree(
        [](const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t s, int32_t w, int32_t h) -> uint64_t {
            const SadArea a = DrawSadArea(arena, w, h, "reference");
            return k.one[s](a.source, a.sourcePitch, a.area + a.pitch + 1, a.pitch);
        },
        7);
    for (uint32_t s = 0; s < 7; ++s) {
        const int32_t h = kSadX4Size[s][1];
        std::mt19937 random(23 + s);
        const int32_t pitch = 19;
        std::vector<uint8_t> source((size_t)pitch * h), area((size_t)pitch * (h + 2));
        for (uint8_t &v : source)
            v = (uint8_t)random();
        for (uint8_t &v : area)
            v = (uint8_t)random();
        // The furthest candidate starts two rows down and two columns in, which fits: the area has
        // h + 2 rows, and 2 + 16 = 18 samples stay within the pitch of 19.
        const uint8_t *refs[4] = {area.data(), area.data() + 1, area.data() + pitch, area.data() + 2 * pitch + 2};
        std::vector<const ZetH264EncSadX4Kernels *> versions = VectorSadX4();
        versions.push_back(&kZetH264EncSadX4Portable);
        for (const ZetH264EncSadX4Kernels *k : versions) {
            uint32_t sums[4];
            k->shape[s](source.data(), pitch, refs, pitch, sums);
            for (uint32_t c = 0; c < 4; ++c)
                EXPECT_EQ(k->one[s](source.data(), pitch, refs[c], pitch), sums[c])
                    << "shape " << s << " candidate " << c;
        }
    }
}

// The portable averaged SADs equal the average kernel's blocks run through the
// one-candidate sums, odd sums rounding up; the vector versions equal the portable.
TEST(H264EncModule, SadAverageX4SumsTheRoundedAverageOfEachCandidatesTwoBlocks) {
    ExpectVectorSadsAgree(
        [](const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t s, int32_t w, int32_t h) -> uint64_t {
            const SadArea a = DrawSadArea(arena, w, h, "first");
            const int32_t pitch = a.pitch;
            const uint8_t *other = arena.Bytes("second", (size_t)pitch * (h + 3), 0, 255, pitch);
            // The pairs a quarter-sample search reads: overlapping blocks of two planes.
            const uint8_t *first[4] = {a.area, a.area + 1, a.area + pitch, a.area + 3 * pitch + 3};
            const uint8_t *second[4] = {other, a.area, other + pitch + 1, other + 2 * pitch};
            uint32_t sums[4];
            k.average[s](a.source, a.sourcePitch, first, second, pitch, sums);
            return SadFingerprint(sums);
        },
        5);
    for (uint32_t s = 0; s < 7; ++s) {
        const int32_t w = kSadX4Size[s][0], h = kSadX4Size[s][1];
        std::mt19937 random(11 + s);
        const int32_t pitch = 21;
        std::vector<uint8_t> source((size_t)pitch * h), a((size_t)pitch * (h + 1)), b((size_t)pitch * (h + 1));
        for (uint8_t &v : source)
            v = (uint8_t)random();
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = (uint8_t)random();
            // Where the step is 1 the rounded average equals b, not a, so a kernel that rounds
            // down is off by one at about half of the samples. At 255 the step wraps to 0.
            b[i] = (uint8_t)(a[i] + (random() % 2 == 0 ? 1 : 0)); // odd sums need the rounding
        }
        const uint8_t *first[4] = {a.data(), a.data() + 1, b.data(), a.data() + pitch};
        // The pairs use unequal offsets and also swap the two planes, so a kernel that applies one
        // offset to both blocks, or takes a block from the wrong list, is found out.
        const uint8_t *second[4] = {b.data(), b.data() + 1, a.data() + 2, b.data()};
        uint32_t sums[4];
        kZetH264EncSadX4Portable.average[s](source.data(), pitch, first, second, pitch, sums);
        for (uint32_t c = 0; c < 4; ++c) {
            std::vector<uint8_t> averaged((size_t)pitch * h);
            ZetH264EncAverage(first[c], second[c], pitch, averaged.data(), pitch, w, h);
            // The four-candidate kernel needs four pointers, so the one averaged block fills each
            // slot and the first sum is compared.
            const uint8_t *refs[4] = {averaged.data(), averaged.data(), averaged.data(), averaged.data()};
            uint32_t expected[4];
            kZetH264EncSadX4Portable.shape[s](source.data(), pitch, refs, pitch, expected);
            EXPECT_EQ(sums[c], expected[0]) << "shape " << s << " candidate " << c;
        }
    }
}

TEST(H264EncModule, SadX4VectorKernelsAgreeWithThePortableOnes) {
    ExpectVectorSadsAgree(
        [](const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t s, int32_t w, int32_t h) -> uint64_t {
            // Four overlapping candidates in one reference area, as a search reads them.
            const SadArea a = DrawSadArea(arena, w, h, "reference");
            // The last candidate ends on the last row of the area and three columns in, the
            // furthest that the drawn area allows.
            const uint8_t *refs[4] = {a.area, a.area + 1, a.area + a.pitch, a.area + 3 * a.pitch + 3};
            uint32_t sums[4];
            k.shape[s](a.source, a.sourcePitch, refs, a.pitch, sums);
            return SadFingerprint(sums);
        },
        3);
}

// The SADs and the choice in one call are the candidates' sums (one-candidate
// SADs; averaged ones the four-candidate averaged sums) put through the
// portable choice, in every version, for every count up to eight: candidates
// repeat so costs tie, the bound is beaten or not, entries past the count
// would win if read. The vector versions also agree with the portable one
// byte for byte on random blocks.
TEST(H264EncModule, ScoredCandidatesAreTheirSumsThroughTheChoice) {
    std::vector<const ZetH264EncSadX4Kernels *> versions = VectorSadX4();
    versions.push_back(&kZetH264EncSadX4Portable);
    std::mt19937 random(57);
    for (const bool averaged : {false, true})
        for (uint32_t s = 0; s < 7; ++s) {
            const int32_t w = kSadX4Size[s][0], h = kSadX4Size[s][1], pitch = 29;
            std::vector<uint8_t> source((size_t)pitch * h), area((size_t)pitch * (h + 5));
            for (int trial = 0; trial < 300; ++trial) {
                const bool flat = trial % 3 == 0; // few values, so sums tie
                for (uint8_t &v : source)
                    v = (uint8_t)(flat ? random() % 3 : random());
                for (uint8_t &v : area)
                    v = (uint8_t)(flat ? random() % 3 : random());
                // Nine counts in turn, from 0 to 8, so the empty list and the full one are both
                // met.
                const uint32_t count = (uint32_t)trial % 9, lambda = random() % 5;
                const int32_t px = (int32_t)(random() % 33) - 16, py = (int32_t)(random() % 33) - 16;
                // The offsets keep each block inside the area: at most 5 rows down of h + 5, and
                // for width 16 at most 12 columns in, so the last column read is 27 of 29.
                const auto block = [&] { return area.data() + (random() % 6) * pitch + random() % (pitch - w); };
                const uint8_t *first[8], *second[8];
                ZetH264MotionVector v[8];
                uint32_t sums[8] = {};
                for (uint32_t i = 0; i < 8; ++i) {
                    // About a quarter of the candidates repeat the block before them. Their SADs
                    // are equal, so the vector cost or the order has to decide.
                    const bool repeat = i > 0 && random() % 4 == 0;
                    first[i] = repeat ? first[i - 1] : block();
                    second[i] = repeat ? second[i - 1] : block();
                    // The vectors stay within 3 of the predictor, so the vector costs are small
                    // and close together and the SAD does not lose its weight in the choice.
                    v[i] = {(int16_t)(px + (int32_t)(random() % 7) - 3), (int16_t)(py + (int32_t)(random() % 7) - 3)};
                    if (averaged) {
                        const uint8_t *const a[4] = {first[i], first[i], first[i], first[i]};
                        const uint8_t *const b[4] = {second[i], second[i], second[i], second[i]};
                        uint32_t four[4];
                        kZetH264EncSadX4Portable.average[s](source.data(), pitch, a, b, pitch, four);
                        sums[i] = four[0];
                    } else {
                        sums[i] = kZetH264EncSadX4Portable.one[s](source.data(), pitch, first[i], pitch);
                    }
                }
                for (uint32_t i = count; i < 8; ++i)
                    first[i] = second[i] = source.data(); // would win if read
                for (uint32_t i = count; i < 8; ++i)
                    v[i] = {(int16_t)px, (int16_t)py};
                const uint32_t bound = random() % 2 == 0 ? UINT32_MAX : w * h * (random() % 96);
                uint32_t expected = bound;
                // The bound goes in and the best cost comes out through the same variable, so each
                // version starts from a fresh copy of the bound.
                const int32_t want = kZetH264EncSadX4Portable.cheapest(v, sums, count, px, py, lambda, &expected);
                for (const ZetH264EncSadX4Kernels *k : versions) {
                    uint32_t got = bound;
                    const int32_t index =
                        averaged ? k->scoredAverage[s](source.data(), pitch, first, second, count, pitch, v, px, py,
                                                       lambda, &got)
                                 : k->scored[s](source.data(), pitch, first, count, pitch, v, px, py, lambda, &got);
                    ASSERT_EQ(index, want) << "averaged " << averaged << " shape " << s << " trial " << trial;
                    ASSERT_EQ(got, expected) << "averaged " << averaged << " shape " << s << " trial " << trial;
                }
            }
        }
    ExpectVectorSadsAgree([](const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t s, int32_t w,
                             int32_t h) -> uint64_t { return ScoreDrawnCandidates(k, arena, s, w, h, false); },
                          9);
    ExpectVectorSadsAgree([](const ZetH264EncSadX4Kernels &k, ZetKernelArena &arena, uint32_t s, int32_t w,
                             int32_t h) -> uint64_t { return ScoreDrawnCandidates(k, arena, s, w, h, true); },
                          13);
}

// A 4x4 block against a row of sixteen positions: a source of 10s against a
// row of 10s with one 30 at column 9 of the third row costs 20 exactly where
// the block covers it (positions 6 .. 9), and a source equal to the row at
// position 5 costs 0 there; the vector version agrees with the portable one
// on random rows.
// The 16x16 scored kernel with partition sums makes the 16x16 scored
// kernel's choice and writes each candidate's four 8x8 sums, then its 16x8
// and 8x16 halves, each the one-candidate SAD of its block, in every version
// and for every count; rows past the count stay untouched. Flat blocks make
// costs tie, the bound is beaten or not.
TEST(H264EncModule, QuadrantScoredCandidatesAreTheScoredChoiceWithEachPartitionsSum) {
    std::vector<const ZetH264EncSadX4Kernels *> versions = VectorSadX4();
    versions.push_back(&kZetH264EncSadX4Portable);
    // Partition offsets (x, y) and shape of the eight sums.
    const struct {
        // The order here is the order of the columns in the sums: four quadrants, then the upper
        // and lower 16x8 halves, then the left and right 8x16 halves. The shape numbers index the
        // size table.
        int32_t x, y;
        uint32_t shape;
    } parts[8] = {{0, 0, 3}, {8, 0, 3}, {0, 8, 3}, {8, 8, 3}, {0, 0, 1}, {0, 8, 1}, {0, 0, 2}, {8, 0, 2}};
    std::mt19937 random(61);
    const int32_t pitch = 40;
    std::vector<uint8_t> source((size_t)pitch * 16), area((size_t)pitch * 22);
    for (int trial = 0; trial < 200; ++trial) {
        const bool flat = trial % 3 == 0;
        for (uint8_t &v : source)
            v = (uint8_t)(flat ? random() % 3 : random());
        for (uint8_t &v : area)
            v = (uint8_t)(flat ? random() % 3 : random());
        // Counts run from 1 to 8 here; the empty list is not tried.
        const uint32_t count = 1 + (uint32_t)trial % 8, lambda = random() % 5;
        const int32_t px = (int32_t)(random() % 33) - 16, py = (int32_t)(random() % 33) - 16;
        const uint8_t *refs[8];
        ZetH264MotionVector v[8];
        for (uint32_t i = 0; i < 8; ++i) {
            // At most 5 rows down and 23 columns in, so a 16-wide block ends at column 38 of 40
            // and at row 20 of 22.
            refs[i] = area.data() + (random() % 6) * pitch + random() % (pitch - 16);
            v[i] = {(int16_t)(px + (int32_t)(random() % 7) - 3), (int16_t)(py + (int32_t)(random() % 7) - 3)};
        }
        const uint32_t bound = random() % 2 == 0 ? UINT32_MAX : 256 * (random() % 96);
        uint32_t expected = bound;
        const int32_t want =
            kZetH264EncSadX4Portable.scored[0](source.data(), pitch, refs, count, pitch, v, px, py, lambda, &expected);
        for (const ZetH264EncSadX4Kernels *k : versions) {
            uint16_t sums[8][8];
            // Filling with bytes of AB makes each 16-bit sum ABAB, the value that rows past the
            // count must still hold afterwards.
            memset(sums, 0xab, sizeof sums);
            uint32_t got = bound;
            ASSERT_EQ(k->quadrants(source.data(), pitch, refs, count, pitch, v, px, py, lambda, &got, sums), want)
                << "trial " << trial;
            ASSERT_EQ(got, expected) << "trial " << trial;
            for (uint32_t i = 0; i < 8; ++i)
                for (uint32_t q = 0; q < 8; ++q) {
                    // Each partition is measured alone with the portable one-candidate SAD, at the
                    // same offset in source and reference, so sums that were added up from the
                    // quadrants have to match a direct count.
                    const uint32_t sum =
                        i < count ? kZetH264EncSadX4Portable.one[parts[q].shape](
                                        source.data() + parts[q].y * pitch + parts[q].x, pitch,
                                        refs[i] + parts[q].y * pitch + parts[q].x, pitch)
                                  : 0xabab;
                    ASSERT_EQ(sums[i][q], sum) << "trial " << trial << " candidate " << i << " partition " << q;
                }
        }
    }
}

TEST(H264EncModule, RowOfSixteenSumsEachPositionsBlock) {
    std::vector<ZetH264EncSad4x4RowKernel> versions = {ZetH264EncSad4x4Row};
    if (ZetProcessorHasAvx2())
        versions.push_back(kZetH264EncSadX4Avx2.row4x4);
    // The portable and SSE2 tables carry no row kernel, so their pointer is null and cannot be
    // called; the portable row function is used by its own name.
    EXPECT_EQ(kZetH264EncSadX4Portable.row4x4, nullptr);
    EXPECT_EQ(kZetH264EncSadX4Sse2.row4x4, nullptr);
    const int32_t pitch = 40;
    std::vector<uint8_t> reference((size_t)pitch * 4, 10), source((size_t)pitch * 4, 10);
    reference[2 * pitch + 9] = 30;
    for (const ZetH264EncSad4x4RowKernel row : versions) {
        uint16_t sums[16];
        row(source.data(), pitch, reference.data(), pitch, sums);
        // The block at position k covers columns k to k + 3, so column 9 is inside for k = 6 to 9,
        // and the difference there is 30 - 10 = 20.
        for (uint32_t k = 0; k < 16; ++k)
            EXPECT_EQ(sums[k], k >= 6 && k <= 9 ? 20u : 0u) << "position " << k;
    }
    std::mt19937 random(3);
    for (uint8_t &v : reference)
        v = (uint8_t)random();
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            source[(size_t)y * pitch + x] = reference[(size_t)y * pitch + 5 + x];
    for (const ZetH264EncSad4x4RowKernel row : versions) {
        uint16_t sums[16];
        row(source.data(), pitch, reference.data(), pitch, sums);
        EXPECT_EQ(sums[5], 0u);
        for (uint32_t k = 0; k < 16; ++k)
            EXPECT_TRUE(k == 5 || sums[k] > 0) << "position " << k;
    }
    // Without AVX2 there is just the portable row function, and nothing is left to compare it
    // with.
    if (!ZetProcessorHasAvx2())
        return;
    struct Rows {
        ZetH264EncSad4x4RowKernel row;
    };
    const ZetKernelRun<Rows> run = [](const Rows &k, ZetKernelArena &arena) -> uint64_t {
        const int32_t sourcePitch = 4 + arena.Pick("sourceSpare", 0, 17);
        // Sixteen positions of a 4-wide block compare 19 columns, and the rows are at least 24
        // long, which leaves a vector version room to load past the last compared sample.
        const int32_t referencePitch = 24 + arena.Pick("referenceSpare", 0, 17);
        const uint8_t *source = arena.Bytes("source", (size_t)sourcePitch * 4, 0, 255, sourcePitch);
        const uint8_t *reference = arena.Bytes("reference", (size_t)referencePitch * 4, 0, 255, referencePitch);
        uint16_t sums[16];
        k.row(source, sourcePitch, reference, referencePitch, sums);
        uint64_t fingerprint = 0;
        for (uint32_t i = 0; i < 16; ++i)
            fingerprint = fingerprint * 1000003u + sums[i];
        return fingerprint;
    };
    EXPECT_TRUE(ZetKernelsAgree(Rows{ZetH264EncSad4x4Row}, Rows{kZetH264EncSadX4Avx2.row4x4}, run, 17, 500));
}

// The choice among scored candidates: the first of the least costs, only
// below the bound, only among the first count; costs are SAD + lambda x the
// se(v) lengths of the differences (1 for 0, 3 for +-1, 5 for +-2 and +-3,
// 33 for 65535). Every version on the hand cases, the vector ones against the
// portable one on random lists whose entries past the count would win.
TEST(H264EncModule, CheapestTakesTheFirstLeastCostBelowTheBound) {
    std::vector<const ZetH264EncSadX4Kernels *> versions = VectorSadX4();
    versions.push_back(&kZetH264EncSadX4Portable);
    // Worked through: in the tie case the costs are 9 + 4 = 13, 7 + 4 = 11 and 11 again, so index
    // 1 wins. With lambda 4 two zero differences cost 8, and 50 + 8 = 58 does not beat a bound of
    // 58 while 49 + 8 = 57 does. The far vector differs by 65535, past 16 bits, and costs 2 * (33
    // + 1) = 68.
    const struct Case {
        const char *what;
        uint32_t count;
        int16_t xy[8][2];
        uint32_t sads[8];
        int32_t px, py;
        uint32_t lambda, bound;
        int32_t index;
        uint32_t cost;
    } cases[] = {
        {"tie keeps the first", 3, {{1, 0}, {0, 1}, {0, -1}}, {9, 7, 7}, 0, 0, 1, 100, 1, 11},
        {"bound not beaten", 2, {{0, 0}, {0, 0}}, {50, 50}, 0, 0, 4, 58, -1, 58},
        {"below the bound", 2, {{0, 0}, {0, 0}}, {50, 49}, 0, 0, 4, 58, 1, 57},
        {"none", 0, {}, {}, 0, 0, 1, 10, -1, 10},
        {"last of eight", 8, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, -3}},
         {40, 40, 40, 40, 40, 40, 40, 0}, 0, 0, 3, UINT32_MAX, 7, 30},
        {"far from the predictor", 2, {{32767, 0}, {-3, 2}}, {0, 200}, -32768, 0, 2, UINT32_MAX, 0, 68},
        {"against the predictor", 2, {{5, 5}, {6, 4}}, {10, 10}, 5, 5, 10, UINT32_MAX, 0, 30},
    };
    for (const ZetH264EncSadX4Kernels *k : versions)
        for (const Case &c : cases) {
            ZetH264MotionVector v[8] = {};
            for (uint32_t i = 0; i < 8; ++i)
                v[i] = {c.xy[i][0], c.xy[i][1]};
            uint32_t best = c.bound;
            EXPECT_EQ(k->cheapest(v, c.sads, c.count, c.px, c.py, c.lambda, &best), c.index) << c.what;
            // When no candidate wins, the index is -1 and the bound must come back unchanged,
            // which is why those cases list the bound as their cost.
            EXPECT_EQ(best, c.cost) << c.what;
        }
    std::mt19937 random(41);
    for (const ZetH264EncSadX4Kernels *k : VectorSadX4())
        for (int trial = 0; trial < 20000; ++trial) {
            ZetH264MotionVector v[8];
            uint32_t sads[8];
            // A quarter of the trials use vectors from the full 16-bit range. With a predictor of
            // -32 the difference can reach 32767 + 32 = 32799, which no longer fits in 16 signed
            // bits.
            const bool wide = random() % 4 == 0;
            const int32_t px = (int32_t)(random() % 64) - 32, py = (int32_t)(random() % 64) - 32;
            for (uint32_t i = 0; i < 8; ++i) {
                v[i] = wide ? ZetH264MotionVector{(int16_t)random(), (int16_t)random()}
                            : ZetH264MotionVector{(int16_t)(px + (int32_t)(random() % 9) - 4),
                                                  (int16_t)(py + (int32_t)(random() % 9) - 4)};
                sads[i] = random() % 8; // small, so costs tie
            }
            const uint32_t count = random() % 9, lambda = random() % 4;
            // A SAD of 0 at the predictor costs 2 * lambda, the least any candidate can cost, so
            // reading one entry too many would change the result.
            for (uint32_t i = count; i < 8; ++i)
                v[i] = {(int16_t)px, (int16_t)py}, sads[i] = 0; // would win if read
            // Near vectors cost at most 7 + 3 * (7 + 7) = 49, so a bound below 40 is beaten in
            // some trials and holds in others.
            const uint32_t bound = random() % 2 == 0 ? UINT32_MAX : random() % 40;
            uint32_t expected = bound, got = bound;
            const int32_t want = kZetH264EncSadX4Portable.cheapest(v, sads, count, px, py, lambda, &expected);
            ASSERT_EQ(k->cheapest(v, sads, count, px, py, lambda, &got), want) << "trial " << trial;
            ASSERT_EQ(got, expected) << "trial " << trial;
        }
}
