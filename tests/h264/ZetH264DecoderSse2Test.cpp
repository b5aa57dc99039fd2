// The decoding path's vector routines: every slot against its portable routine
// under every feature mask on random inputs within the ranges where the two
// agree, each stated departure on its own, and hand-computed filter and
// interpolation values run on the portable and the vector tables alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "h264/ZetH264Deblock.h"
#include "h264/ZetH264DspSse2.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264PredWeight.h"
#include "support/ZetKernelEquality.h"
#include "support/ZetTestAllocator.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetYuv420Image.h"

namespace {

using SlotRun = ZetKernelRun<ZetH264DspRoutines>;

// Asks the processor itself, not a mask. Tests that run vector code skip when this is false, since
// executing it there would be an illegal instruction.
bool MachineHasSse2() { return (ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) != 0; }

// Builds the table for a stated feature set instead of the processor's own, which lets a portable
// and a vector table exist side by side in one process.
ZetH264DspRoutines TableFor(uint32_t features) {
    ZetH264DspRoutines table{};
    ZetH264DspTableBuild(&table, features, ZetH264DspVersionsGet());
    return table;
}

// SSE and SSE2 also appear alone, so the choice of routine is exercised when one of the two is
// missing. The numeric mask is printed when a comparison fails.
const uint32_t kMasks[] = {ZET_VIDEO_CPU_SSE, ZET_VIDEO_CPU_SSE2, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2,
                           ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3};

// The portable table and the table of every mask, for the value cases.
std::vector<std::pair<std::string, ZetH264DspRoutines>> AllTables() {
    // The portable table is in the list on every machine, so the hand-computed cases still check
    // something where there is no SSE2.
    std::vector<std::pair<std::string, ZetH264DspRoutines>> tables = {{"portable", TableFor(ZET_VIDEO_CPU_NONE)}};
    if (MachineHasSse2())
        for (uint32_t mask : kMasks)
            tables.push_back({"mask " + std::to_string(mask), TableFor(mask)});
    return tables;
}

// Gives a 16-bit block whose stride exceeds its width by 0 to 5 values, so a 4-column block has a
// stride of 4 to 9. A routine that takes the stride to equal the width, or to be a multiple of a
// vector, reads or writes the wrong elements. The stride goes back through the pointer and must be
// passed on to the kernel.
int16_t *Block(ZetKernelArena &a, const char *name, int rows, int columns, int32_t *stride, int16_t low, int16_t high) {
    *stride = columns + a.Pick((std::string(name) + ".spare").c_str(), 0, 5);
    return a.Words(name, (size_t)*stride * rows, low, high, *stride);
}

// Mostly zero values with a few nonzero ones, or a dense block.
void Sparse(ZetKernelArena &a, int16_t *block, int32_t stride, int rows, int columns) {
    const int32_t keep = a.Pick("density", 0, 3); // 0: all zero ... 3: as drawn
    // A value survives when its draw is 0, which is about one in 3 at density 0, one in 23 at
    // density 1 and one in 43 at density 2. At density 3 nothing is drawn and the block stays
    // dense. Spare columns beyond the width are left alone.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            if (keep < 3 && a.Pick("zero", 0, 2 + 20 * keep) != 0)
                block[i * stride + j] = 0;
}

// The largest 8x8 level whose scaled value fits 16 bits at the QP:
// |level x scale| / 4 <= 32767 (beyond it the vector routine saturates).
int16_t Dequant8x8Limit(int32_t qp) {
    // The largest scale of the QP's table sets the bound for every position, so one limit serves
    // the whole block. With a largest scale of 100 the limit would be 131068 / 100 = 1310: 1310 x
    // 100 / 4 is 32750 and fits, while 1311 gives 32775 and does not.
    int32_t largest = 0;
    for (const auto &row : kZetH264Dequant8x8[qp])
        for (int16_t v : row)
            largest = std::max<int32_t>(largest, v);
    // The cap matters for scales below 4, where the quotient exceeds 32767 and would not survive
    // the cast to 16 bits.
    return (int16_t)std::min<int32_t>(32767, 4 * 32767 / largest);
}

// A weight table of the slice header's ranges (an input only, so not in the arena).
std::unique_ptr<ZetH264PredWeightTable> WeightTable(ZetKernelArena &a) {
    // make_unique zeroes the table first, so whatever is not drawn below is the same for both
    // tables under comparison.
    auto w = std::make_unique<ZetH264PredWeightTable>();
    w->luma_log2_weight_denom = (uint16_t)a.Pick("lumaDenominator", 0, 7);
    w->chroma_log2_weight_denom = (uint16_t)a.Pick("chromaDenominator", 0, 7);
    for (int r = 0; r < ZET_H264_WEIGHT_ENTRIES; ++r) {
        w->luma_weight_l0[r] = (int16_t)a.Pick("w", -128, 127);
        w->luma_offset_l0[r] = (int16_t)a.Pick("o", -128, 127);
        for (int c = 0; c < 2; ++c) {
            w->chroma_weight_l0[r][c] = (int16_t)a.Pick("w", -128, 127);
            w->chroma_offset_l0[r][c] = (int16_t)a.Pick("o", -128, 127);
        }
    }
    return w;
}

// Samples around an edge: a level plus noise of a drawn size, so that every
// filter branch and the no-filter case all occur.
// `areas` of them stacked in one plane, size + 8 rows apart.
uint8_t *EdgeArea(ZetKernelArena &a, int32_t size, int32_t *pitch, int32_t areas = 1) {
    // The plane has a margin of 4 samples on every side: size 16 gives 24 x 24. The filters need
    // it because they read up to four samples before the first edge. With two areas of size 8 the
    // plane has 32 rows, and the second area starts 16 rows below the first.
    uint8_t *plane = a.Plane("samples", size + 8, areas * (size + 8), pitch);
    const int32_t level = a.Pick("level", 0, 255);
    static const int32_t kNoise[] = {2, 6, 24, 255};
    const int32_t noise = kNoise[a.Pick("noise", 0, 3)];
    for (int32_t i = 0; i < areas * (size + 8); ++i)
        for (int32_t j = 0; j < size + 8; ++j) {
            // The drawn byte is folded into a band around the level: noise 2 takes it modulo 5 and
            // subtracts 2, giving -2 to 2. At noise 255 the modulus is 511, which leaves the byte
            // unchanged, so the offset runs from -255 to 0. The clamp then keeps the sum within 8
            // bits.
            const int32_t v = level + (int32_t)(plane[i * *pitch + j] % (2 * noise + 1)) - noise;
            plane[i * *pitch + j] = (uint8_t)std::clamp(v, 0, 255);
        }
    // Returns the first sample inside the margin, the origin that the deblocking kernels expect,
    // not the start of the plane.
    return plane + 4 * *pitch + 4;
}

// Strengths 0..4 per byte, or the derivation's macroblock edge of four 4s.
uint8_t *Strengths(ZetKernelArena &a) {
    // The 16 bytes are four edges of four segments each, so bytes 4k to 4k + 3 belong to edge k.
    // The three adjustments below build on one another and their order matters.
    uint8_t *bS = a.Bytes("bS", 16, 0, 4);
    if (a.Flag("weakEdges")) // no 4 anywhere: the inter-macroblock case
        for (int i = 0; i < 16; ++i)
            bS[i] = (uint8_t)(bS[i] % 4);
    // Comes after the reduction above, so with both flags set the first edge is all 4 and the
    // other three hold 0 to 3.
    if (a.Flag("strongEdge"))
        memset(bS, 4, 4);
    // Comes last so that it can blank any edge, the strong one included. About one run in four
    // thus has an edge without filtering, which a routine may skip as a whole.
    if (a.Pick("zeroEdge", 0, 3) == 0)
        memset(bS + 4 * a.Pick("edge", 0, 3), 0, 4);
    return bS;
}

// Captures the member pointer and the size by value, because the closure outlives this call. The
// member is looked up in whichever table is passed at run time, so one closure drives both the
// portable and the vector routine.
SlotRun DeblockRun(ZetH264DeblockKernel ZetH264DspRoutines::*member, int32_t size) {
    return [=](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
        int32_t pitch;
        uint8_t *samples = EdgeArea(a, size, &pitch);
        // Alpha spans the whole byte and tc0 goes up to 25, the largest values of the standard's
        // tables. Beta goes to 40, beyond the standard's 18.
        const uint8_t *alpha = a.Bytes("alpha", 2), *beta = a.Bytes("beta", 2, 0, 40);
        const uint8_t *tc0 = a.Bytes("tc0", 16, 0, 25);
        (k.*member)(samples, pitch, alpha, beta, tc0, Strengths(a));
        // The kernel returns nothing, so the run reports a constant and the comparison rests on
        // the memory drawn from the arena.
        return 0;
    };
}

// A block kernel from an n x n source of values in [low, high] to an m x m destination.
SlotRun BlockRun(ZetH264BlockKernel ZetH264DspRoutines::*member, int n, int m, int16_t low, int16_t high) {
    // The destination starts with random values, not zeros, so an element that one routine writes
    // and the other misses shows up as a difference.
    return [=](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
        int32_t srcStride, dstStride;
        const int16_t *src = Block(a, "src", n, n, &srcStride, low, high);
        int16_t *dst = Block(a, "dst", m, m, &dstStride, INT16_MIN, INT16_MAX);
        (k.*member)(src, srcStride, dst, dstStride);
        return 0;
    };
}

// An n x n dequantisation at the QP (a drawn one when qp < 0); 8x8 levels
// only as large as the scaled values fit 16 bits.
SlotRun DequantizeRun(int n, int32_t qp) {
    return [=](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
        const int32_t q = qp >= 0 ? qp : a.Pick("qp", 0, 51);
        // The 4x4 levels use the full range up to 32767 at every QP. The 8x8 levels are bounded
        // per QP, because beyond the limit the two routines differ on purpose;
        // Dequantize8x8SaturatesWhereThePortableWraps covers that range.
        const int16_t m = n == 4 ? INT16_MAX : Dequant8x8Limit(q);
        int32_t srcStride, dstStride;
        const int16_t *src = Block(a, "src", n, n, &srcStride, (int16_t)-m, m);
        int16_t *dst = Block(a, "dst", n, n, &dstStride, INT16_MIN, INT16_MAX);
        (n == 4 ? k.Dequantize4x4 : k.Dequantize8x8)(src, srcStride, dst, dstStride, q);
        return 0;
    };
}

// Each entry pairs a slot's name, used in failure messages, with a closure that draws inputs and
// calls the slot. A closure must make the same draws whichever table it gets, otherwise the two
// routines would see different inputs. Seeds follow the position in this list, so inserting an
// entry shifts the seeds of those after it.
std::vector<std::pair<const char *, SlotRun>> DecoderRuns() {
    return {
        {"NonzeroBlockMap16x16",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             int32_t stride;
             int16_t *block = Block(a, "block", 16, 16, &stride, INT16_MIN, INT16_MAX);
             Sparse(a, block, stride, 16, 16);
             uint8_t *map = a.Bytes("map", 16);
             k.NonzeroBlockMap16x16(block, stride, map);
             // The map is normalised in place, in the arena's own memory, so that the later
             // comparison sees 0 or 1 and not the routines' different nonzero values.
             for (int i = 0; i < 16; ++i) // only zero / nonzero is promised
                 map[i] = map[i] != 0;
             return 0;
         }},
        {"WeightLuma8x8",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             const auto w = WeightTable(a);
             int32_t pitch;
             uint8_t *block = a.Plane("block", 8, 8, &pitch);
             k.WeightLuma8x8(w.get(), a.Pick("refIdx", 0, 15), block, pitch);
             return 0;
         }},
        {"WeightChroma4x4",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             const auto w = WeightTable(a);
             int32_t pitch;
             uint8_t *cb = a.Plane("cb", 4, 4, &pitch);
             // Cr is allocated with the pitch drawn for Cb, since the kernel takes one pitch for
             // both blocks.
             uint8_t *cr = a.Bytes("cr", (size_t)pitch * 4, 0, 255, pitch);
             k.WeightChroma4x4(w.get(), a.Pick("refIdx", 0, 15), cb, cr, pitch);
             return 0;
         }},
        {"ScaleMotionVectors2x",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             // Eight words are four motion vectors and the 32 output words are sixteen, so each
             // input vector has four outputs to account for.
             const auto *in = (const ZetH264MotionVector *)a.Words("in", 8);
             auto *out = (ZetH264MotionVector *)a.Words("out", 32);
             k.ScaleMotionVectors2x(out, in);
             return 0;
         }},
        {"UpsampleResidual8x8", BlockRun(&ZetH264DspRoutines::UpsampleResidual8x8, 4, 8, -2048, 2047)},
        {"UpsampleResidual16x16", BlockRun(&ZetH264DspRoutines::UpsampleResidual16x16, 8, 16, -2048, 2047)},
        {"UpsampleIntraMb2x",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             // Windows end where the filter's support ends: 12 columns of the last
             // luma row, 6 of the last chroma row.
             const uint8_t *luma = a.Bytes("luma", 16 * 11 + 12), *cb = a.Bytes("cb", 8 * 5 + 6),
                           *cr = a.Bytes("cr", 8 * 5 + 6);
             // A fresh, zeroed context for each call, so both routines start from identical
             // prediction buffers.
             auto slice = std::make_unique<ZetH264SliceCtx>();
             k.UpsampleIntraMb2x(slice.get(), luma, cb, cr);
             // The predictions land in the slice context, which the arena does not own. Copying
             // them into arena memory is what brings them into the comparison.
             memcpy(a.Bytes("predLuma", 256), slice->predLuma, 256);
             memcpy(a.Bytes("predCb", 64), slice->predCb, 64);
             memcpy(a.Bytes("predCr", 64), slice->predCr, 64);
             return 0;
         }},
        {"ForwardTransform4x4", BlockRun(&ZetH264DspRoutines::ForwardTransform4x4, 4, 4, INT16_MIN, INT16_MAX)},
        {"Dequantize4x4", DequantizeRun(4, -1)},
        {"Dequantize8x8", DequantizeRun(8, -1)},
        {"InverseTransform8x8",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             // Inputs whose butterflies stay inside 16 bits.
             static const int16_t kLimits[] = {2, 40, 512};
             const int16_t m = kLimits[a.Pick("magnitude", 0, 2)];
             int32_t srcStride, dstStride;
             int16_t *src = Block(a, "src", 8, 8, &srcStride, (int16_t)-m, m);
             // Blanking coefficients only lowers magnitudes, so the 16-bit bound chosen above
             // still holds.
             Sparse(a, src, srcStride, 8, 8);
             int16_t *dst = Block(a, "dst", 8, 8, &dstStride, INT16_MIN, INT16_MAX);
             k.InverseTransform8x8(src, srcStride, dst, dstStride);
             return 0;
         }},
        {"DeblockInnerEdgeStrengths",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             static const uint16_t kKinds[] = {ZET_H264_MB_INTRA_4X4,  ZET_H264_MB_INTRA_16X16,
                                               ZET_H264_MB_INTRA_BASE, ZET_H264_MB_P_SKIP,
                                               ZET_H264_MB_P,          ZET_H264_MB_INTER_INHERITED};
             static const uint8_t kMbTypes[] = {0, 1, 2, 3, 9};
             // Only the two addresses matter. The storage is plain integers cast to picture
             // pointers, so a routine under test may compare these pointers but must not read
             // through them.
             static const int kPictures[2] = {};
             ZetH264MbData record{};
             record.kind = kKinds[a.Pick("kind", 0, 5)];
             record.mbType = kMbTypes[a.Pick("mbType", 0, 4)];
             record.residualPredictionFlag = (uint8_t)a.Pick("residualPrediction", 0, 1);
             const int32_t density = a.Pick("density", 1, 8);
             for (int i = 0; i < 16; ++i) {
                 // Any nonzero byte may mark a coded block, because the nonzero map promises no
                 // particular value. A routine that tests for 1 would fail here. Blocks are coded
                 // about once in density + 1, from one in 2 to one in 9.
                 record.nonzeroLuma[i] = a.Pick("coded", 0, density) == 0 ? (uint8_t)a.Pick("flag", 1, 255) : 0;
                 record.residualPredNonzero[i] = a.Pick("predicted", 0, density) == 0 ? 1 : 0;
                 // Differences between neighbours run from 0 to 10 in quarter samples, which puts
                 // them on both sides of the standard's limit of 4.
                 record.mv[i] = {(int16_t)a.Pick("mvx", -5, 5), (int16_t)a.Pick("mvy", -5, 5)};
             }
             // With two candidate pictures, neighbouring partitions agree about as often as they
             // differ, so both outcomes of the reference comparison occur.
             for (auto &picture : record.refPic)
                 picture = (const ZetH264Picture *)&kPictures[a.Pick("refPic", 0, 1)];
             const ZetBool vertical = a.Flag("vertical") ? ZET_TRUE : ZET_FALSE;
             // Three inner edges of four segments each; the macroblock edge is not part of this
             // routine's output.
             uint8_t *strengths = a.Bytes("strengths", 12);
             // The block table has to match the direction flag: index 0 goes with vertical edges
             // and index 1 with horizontal ones.
             k.DeblockInnerEdgeStrengths(&record, kZetH264DeblockBlockTables[vertical ? 0 : 1], vertical,
                                         a.Flag("interLayer") ? ZET_TRUE : ZET_FALSE, strengths);
             return 0;
         }},
        {"DeblockLumaVerticalEdges", DeblockRun(&ZetH264DspRoutines::DeblockLumaVerticalEdges, 16)},
        {"DeblockLumaHorizontalEdges", DeblockRun(&ZetH264DspRoutines::DeblockLumaHorizontalEdges, 16)},
        {"DeblockChromaVerticalEdges", DeblockRun(&ZetH264DspRoutines::DeblockChromaVerticalEdges, 8)},
        {"DeblockChromaHorizontalEdges", DeblockRun(&ZetH264DspRoutines::DeblockChromaHorizontalEdges, 8)},
    };
}

TEST(DecoderSse2Equality, EverySlotMatchesItsPortableRoutineUnderEveryMask) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    for (uint32_t mask : kMasks) {
        const ZetH264DspRoutines candidate = TableFor(mask);
        // Restarted for every mask, so a given slot gets the same seed under each of them and
        // failures can be compared across masks.
        uint64_t seed = 731;
        for (const auto &[name, run] : DecoderRuns())
            EXPECT_TRUE(ZetKernelsAgree(portable, candidate, run, ++seed, 600)) << name << " mask " << mask;
    }
}

// The vertical luma filter takes a lone edge on its own and two or more in one
// transposed pass over the macroblock: every set of filtered edges, with and
// without strength-4 segments, on gently noisy samples that most lines filter.
TEST(DecoderSse2Equality, LumaVerticalEdgesUnderEverySetOfFilteredEdges) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    constexpr int32_t kStride = 32;
    std::mt19937 random(175);
    // Bit k of the set stands for edge k: set 5 filters edges 0 and 2. The empty set is left out,
    // and the four sets with one bit take the lone-edge path.
    for (uint32_t set = 1; set < 16; ++set)
        for (bool strong : {false, true})
            for (int trial = 0; trial < 6; ++trial) {
                uint8_t portable[kStride * 24], vector[kStride * 24];
                for (uint8_t &v : portable)
                    v = (uint8_t)(100 + random() % 9);
                // Both routines filter in place, so each needs its own copy of the same samples.
                memcpy(vector, portable, sizeof vector);
                uint8_t bS[16] = {}, tc0[16];
                for (int k = 0; k < 16; ++k) {
                    tc0[k] = (uint8_t)(random() % 5);
                    // Segments of a chosen edge get at least strength 1, so the edge is never
                    // empty by chance. The others stay 0, which makes the set of filtered edges
                    // exactly the one intended.
                    if (set >> (k / 4) & 1)
                        bS[k] = (uint8_t)(1 + random() % (strong ? 4 : 3));
                }
                // Samples lie between 100 and 108, so no gap exceeds 8 and an alpha of 12 or more
                // never stops the filter. Beta, from 3 to 10, is what turns some lines away.
                const uint8_t alpha[2] = {(uint8_t)(12 + random() % 40), (uint8_t)(12 + random() % 40)};
                const uint8_t beta[2] = {(uint8_t)(3 + random() % 8), (uint8_t)(3 + random() % 8)};
                // Row 4, column 8 of a 32-byte stride: the macroblock covers rows 4 to 19 and
                // columns 8 to 23.
                const int32_t origin = 4 * kStride + 8;
                ZetH264DeblockLumaVerticalEdges(portable + origin, kStride, alpha, beta, tc0, bS);
                ZetH264DeblockLumaVerticalEdgesSse2(vector + origin, kStride, alpha, beta, tc0, bS);
                // Compares the whole buffers, margins included, so a write outside the filtered
                // area also fails.
                ASSERT_EQ(memcmp(portable, vector, sizeof vector), 0)
                    << "edges " << set << (strong ? " with" : " without") << " strength 4, trial " << trial;
            }
}

// Luma: every fraction at every partition size and at the fallback width 32;
// the source covers exactly the filter support (2 before, 3 after).
TEST(DecoderSse2Equality, LumaInterpolationAtEveryFractionAndSize) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    const struct {
        int32_t width, height;
    } sizes[] = {{4, 4}, {4, 8}, {8, 4}, {8, 8}, {8, 16}, {16, 8}, {16, 16}, {32, 16}};
    for (uint32_t mask : kMasks) {
        const ZetH264DspRoutines candidate = TableFor(mask);
        for (const auto &size : sizes)
            for (int32_t dy = 0; dy < 4; ++dy)
                for (int32_t dx = 0; dx < 4; ++dx) {
                    const SlotRun run = [=](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
                        int32_t pitch;
                        const uint8_t *src = a.Plane("src", size.width + 5, size.height + 5, &pitch);
                        int32_t dstPitch;
                        uint8_t *dst = a.Plane("dst", size.width, size.height, &dstPitch);
                        // The pointer moves two rows and two columns into the plane, which leaves
                        // three beyond the block on the far sides. A block 16 wide therefore has a
                        // source 21 wide.
                        k.InterpolateLuma(src + 2 * pitch + 2, pitch, dst, dstPitch, dx, dy, size.width, size.height);
                        return 0;
                    };
                    // The seed depends on the fraction and the width but not on the mask, so every
                    // mask is tried with the same seeds.
                    EXPECT_TRUE(ZetKernelsAgree(portable, candidate, run, 100 * dy + 10 * dx + size.width, 12))
                        << size.width << "x" << size.height << " (" << dx << ", " << dy << ") mask " << mask;
                }
    }
}

// Both dequantisers at every QP; 8x8 levels kept where the scaled values fit 16 bits.
TEST(DecoderSse2Equality, DequantisationAtEveryQp) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    const ZetH264DspRoutines candidate = TableFor(ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2);
    // The general sweep draws the QP at random. Going through all 52 here means that a fault
    // confined to one QP cannot be missed by chance.
    for (int32_t qp = 0; qp < 52; ++qp)
        for (int n : {4, 8})
            EXPECT_TRUE(ZetKernelsAgree(portable, candidate, DequantizeRun(n, qp), (uint64_t)(10 * qp + n), 20))
                << n << " qp " << qp;
}

// Chroma: widths 2, 4, 8 and the fallback 16 at every eighth-sample fraction.
TEST(DecoderSse2Equality, ChromaInterpolationAtEveryFractionAndWidth) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    for (uint32_t mask : kMasks) {
        const ZetH264DspRoutines candidate = TableFor(mask);
        for (int32_t width : {2, 4, 8, 16})
            for (int32_t dy = 0; dy < 8; ++dy)
                for (int32_t dx = 0; dx < 8; ++dx) {
                    const SlotRun run = [=](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
                        const int32_t height = a.Pick("height", 2, 8);
                        int32_t pitch, dstPitch;
                        // Bilinear interpolation blends each sample with its right and lower
                        // neighbours, hence one extra column and one extra row.
                        const uint8_t *src = a.Plane("src", width + 1, height + 1, &pitch);
                        uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
                        k.InterpolateChroma(src, pitch, dst, dstPitch, dx, dy, width, height);
                        return 0;
                    };
                    EXPECT_TRUE(ZetKernelsAgree(portable, candidate, run, 100 * dy + 10 * dx + width, 8))
                        << width << " (" << dx << ", " << dy << ") mask " << mask;
                }
    }
}

// The slice context's two 4x4 inverse transforms: 32-bit inside, so equal
// for every 16-bit input.
TEST(DecoderSse2Equality, InverseTransforms4x4InBothOrders) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    // A small table of two routines, so that the generic comparison can be used for functions
    // called by name here and not through a routine table.
    struct Transforms {
        ZetH264BlockKernel rowsFirst, columnsFirst;
    };
    const Transforms portable = {ZetH264InverseTransform4x4, ZetH264InverseTransform4x4ColumnsFirst};
    const Transforms vector = {ZetH264InverseTransform4x4Sse, ZetH264InverseTransform4x4ColumnsFirstSse};
    for (bool rowsFirst : {true, false}) {
        const ZetKernelRun<Transforms> run = [=](const Transforms &t, ZetKernelArena &a) -> uint64_t {
            int32_t srcStride, dstStride;
            const int16_t *src = Block(a, "src", 4, 4, &srcStride, INT16_MIN, INT16_MAX);
            int16_t *dst = Block(a, "dst", 4, 4, &dstStride, INT16_MIN, INT16_MAX);
            (rowsFirst ? t.rowsFirst : t.columnsFirst)(src, srcStride, dst, dstStride);
            return 0;
        };
        EXPECT_TRUE(ZetKernelsAgree(portable, vector, run, rowsFirst ? 41 : 42, 2000)) << rowsFirst;
    }
    // In place, as reconstruction calls them.
    int16_t block[16], expected[16];
    for (int i = 0; i < 16; ++i)
        block[i] = expected[i] = (int16_t)(i * 97 - 700);
    // Source and destination are the same block, so a routine has to finish reading a value before
    // it overwrites it. The portable result, also computed in place, is the reference.
    ZetH264InverseTransform4x4(expected, 4, expected, 4);
    ZetH264InverseTransform4x4Sse(block, 4, block, 4);
    EXPECT_EQ(memcmp(block, expected, sizeof block), 0);
}

TEST(DecoderSse2Equality, DecoderRoutineTable) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    ZetH264DecoderRoutines portable{}, vector{};
    ZetH264DecoderRoutineTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetH264DecoderRoutineVersionsGet());
    ZetH264DecoderRoutineTableBuild(&vector, ZET_VIDEO_CPU_SSE2, ZetH264DecoderRoutineVersionsGet());
    // Without this check the comparison of averages could pass by running the portable routine
    // twice.
    ASSERT_EQ(vector.AveragePictures, ZetH264AveragePicturesSse2);
    // Widths around the 16-sample step, one image with borders (another pitch).
    ZetTestAllocator allocator;
    // Width 6 is less than one step, 16 is exactly one, and 38 and 70 leave 6 samples after two
    // and four steps. The chroma planes have half of each, so 3, 8, 19 and 35.
    for (uint32_t width : {6u, 16u, 38u, 70u}) {
        ZetYuv420Image a, b, out[2];
        ASSERT_NE(ZetYuv420ImageConstruct(&a, width, 6, nullptr, allocator), nullptr);
        ASSERT_NE(ZetYuv420ImageConstructWithBorders(&b, width, 6, 32, 16, nullptr, allocator), nullptr);
        for (auto &o : out)
            ASSERT_NE(ZetYuv420ImageConstruct(&o, width, 6, nullptr, allocator), nullptr);
        // Seed of a small linear congruential generator that relies on unsigned wraparound. The
        // top byte is taken because the low bits of such a generator repeat quickly.
        uint32_t n = width;
        for (ZetVideoPlane *p : {&a.y, &a.u, &a.v, &b.y, &b.u, &b.v})
            for (uint32_t i = 0; i < ZetVideoPlaneGetHeight(p); ++i)
                for (uint32_t j = 0; j < ZetVideoPlaneGetWidth(p); ++j)
                    ZetVideoPlaneGetData(p)[i * ZetVideoPlaneGetPitch(p) + j] =
                        (uint8_t)((n = n * 1103515245u + 12345u) >> 24);
        portable.AveragePictures(&a, &b, &out[0]);
        vector.AveragePictures(&a, &b, &out[1]);
        // Rows are compared over the visible width only, because the bytes between the width and
        // the pitch are not part of the picture.
        const ZetVideoPlane *pairs[3][2] = {{&out[0].y, &out[1].y}, {&out[0].u, &out[1].u}, {&out[0].v, &out[1].v}};
        for (const auto &pair : pairs)
            for (uint32_t i = 0; i < ZetVideoPlaneGetHeight(pair[0]); ++i)
                EXPECT_EQ(memcmp(ZetVideoPlaneGetData(pair[0]) + i * ZetVideoPlaneGetPitch(pair[0]),
                                 ZetVideoPlaneGetData(pair[1]) + i * ZetVideoPlaneGetPitch(pair[1]),
                                 ZetVideoPlaneGetWidth(pair[0])),
                          0)
                    << width << " row " << i;
        for (ZetYuv420Image *image : {&a, &b, &out[0], &out[1]})
            ZetYuv420ImageDestruct(image);
    }

    // The coefficients lie between -9 and 9 and fill the spare columns too. Clearing must leave
    // those columns as they were, or the two results differ.
    const ZetKernelRun<ZetH264DecoderRoutines> clear = [](const ZetH264DecoderRoutines &k,
                                                          ZetKernelArena &a) -> uint64_t {
        int32_t lumaStride, chromaStride;
        int16_t *luma = Block(a, "luma", 16, 16, &lumaStride, -9, 9);
        // Drawn once for both planes, since the kernel takes a single chroma stride.
        chromaStride = 8 + a.Pick("chroma.spare", 0, 5);
        int16_t *cb = a.Words("cb", (size_t)chromaStride * 8, -9, 9, chromaStride);
        int16_t *cr = a.Words("cr", (size_t)chromaStride * 8, -9, 9, chromaStride);
        k.ClearMbCoefficients(luma, cb, cr, lumaStride, chromaStride);
        return 0;
    };
    EXPECT_TRUE(ZetKernelsAgree(portable, vector, clear, 5, 200));

    // Both chroma planes at once, as the two single-plane filters leave them.
    for (bool vertical : {true, false}) {
        const ZetKernelRun<ZetH264DecoderRoutines> pair = [vertical](const ZetH264DecoderRoutines &k,
                                                                     ZetKernelArena &a) -> uint64_t {
            int32_t pitch;
            uint8_t *cb = EdgeArea(a, 8, &pitch, 2);
            // EdgeArea stacks its areas size + 8 rows apart, which is 16 rows for chroma, so this
            // is the same origin within the second area.
            uint8_t *cr = cb + 16 * pitch;
            const uint8_t *alpha = a.Bytes("alpha", 2), *beta = a.Bytes("beta", 2, 0, 40);
            const uint8_t *tc0 = a.Bytes("tc0", 16, 0, 25);
            (vertical ? k.DeblockChromaPairVerticalEdges : k.DeblockChromaPairHorizontalEdges)(cb, cr, pitch, alpha,
                                                                                                beta, tc0, Strengths(a));
            return 0;
        };
        EXPECT_TRUE(ZetKernelsAgree(portable, vector, pair, vertical ? 6 : 7, 1500)) << vertical;
    }

    // Dequantisation, transform and add at once: levels from small to the
    // whole 16-bit range (the sums wrap alike), a DC from none to extreme.
    const ZetKernelRun<ZetH264DecoderRoutines> add = [](const ZetH264DecoderRoutines &k,
                                                        ZetKernelArena &a) -> uint64_t {
        static const int16_t kLimits[] = {3, 300, INT16_MAX};
        const int16_t m = kLimits[a.Pick("magnitude", 0, 2)];
        int32_t levelStride, pitch;
        int16_t *levels = Block(a, "levels", 4, 4, &levelStride, (int16_t)-m, m);
        Sparse(a, levels, levelStride, 4, 4);
        uint8_t *samples = a.Plane("samples", 4, 4, &pitch);
        // The DC is passed separately from the levels. About half of the runs use 0, and the rest
        // draw from the full 16-bit range.
        const int32_t dc = a.Flag("dc") ? a.Pick("dcValue", INT16_MIN, INT16_MAX) : 0;
        // The result is added to the samples in place, so the random block drawn above is both the
        // prediction and the output.
        k.AddResidual4x4(levels, levelStride, a.Pick("qp", 0, 51), dc, samples, pitch);
        return 0;
    };
    EXPECT_TRUE(ZetKernelsAgree(portable, vector, add, 8, 2000));
}

// Calls the SSE2 routine directly, because the exact nonzero bytes are its own; the portable
// routine is only bound to agree on zero or nonzero.
TEST(DecoderSse2, NonzeroMapValuesOfAnOddBlock) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    for (const auto &[value, expected] : {std::pair<int16_t, uint8_t>{-1, 255}, {1, 2}, {-32768, 255}, {300, 254}}) {
        int16_t block[16 * 16] = {};
        // Row 5, column 9 lies in the 4x4 block at row 5 / 4 = 1 and column 9 / 4 = 2, so its map
        // byte is 1 x 4 + 2 = 6.
        block[5 * 16 + 9] = value;
        uint8_t map[16];
        // The filler makes a byte that the routine fails to write visible, even where the expected
        // value is 0.
        memset(map, 0xAA, sizeof map);
        ZetH264NonzeroBlockMap16x16Sse2(block, 16, map);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(map[i], i == 6 ? expected : 0) << value << " byte " << i;
    }
}

// Pins down the one range that the equality runs avoid through Dequant8x8Limit. A change that made
// the vector routine wrap, or the portable one saturate at this level, would fail here.
TEST(DecoderSse2, Dequantize8x8SaturatesWhereThePortableWraps) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    int16_t levels[64] = {32767}, vector[64], portable[64];
    // Index 9 is row 1, column 1, so the negative end is checked away from the DC position.
    levels[9] = -32768;
    ZetH264Dequantize8x8Sse2(levels, 8, vector, 8, 51);
    ZetH264Dequantize8x8(levels, 8, portable, 8, 51);
    EXPECT_EQ(vector[0], 32767);
    EXPECT_EQ(vector[9], -32768);
    EXPECT_NE(portable[0], 32767);
    // A zero level beside a saturated one stays zero.
    EXPECT_EQ(vector[1], 0);
}

// A luma or chroma edge across columns (vertical) or rows (horizontal), every
// line holding the same samples p3..q3 around the first edge.
struct EdgeCase {
    const char *name;
    uint8_t line[8]; // p3 p2 p1 p0 q0 q1 q2 q3
    // The strength and tc0 apply to the four segments of the first edge only.
    uint8_t alpha, beta, bS, tc0;
    uint8_t expected[8];
};

void RunEdgeCase(const ZetH264DspRoutines &k, const EdgeCase &c, bool luma, bool vertical) {
    const int32_t size = luma ? 16 : 8, stride = 32;
    std::vector<uint8_t> area((size_t)stride * stride);
    // The origin sits 4 rows and 4 columns into a 32 x 32 area, so the loops below may start at
    // -4. For luma they end at offset 19, which is index 23.
    uint8_t *origin = area.data() + 4 * stride + 4;
    // Lines across the edge at offset 0; everything from q0 on is q's side.
    for (int32_t line = -4; line < size + 4; ++line)
        for (int32_t t = -4; t < size + 4; ++t) {
            // Offsets from 3 onwards repeat q3, so the area is flat beyond the eight given
            // samples. For a horizontal edge the same pattern is written with rows and columns
            // exchanged.
            const uint8_t v = c.line[std::clamp(t + 4, 0, 7)];
            (vertical ? origin[line * stride + t] : origin[t * stride + line]) = v;
        }
    uint8_t bS[16] = {}, tc0[16] = {};
    // Only the first four strengths are set. The inner edges keep strength 0, so any change that
    // is checked comes from the first edge.
    memset(bS, c.bS, 4);
    memset(tc0, c.tc0, 4);
    // Both entries hold the same value, so the case does not depend on which of them the kernel
    // uses for this edge.
    const uint8_t alpha[2] = {c.alpha, c.alpha}, beta[2] = {c.beta, c.beta};
    const ZetH264DeblockKernel kernel =
        luma ? (vertical ? k.DeblockLumaVerticalEdges : k.DeblockLumaHorizontalEdges)
             : (vertical ? k.DeblockChromaVerticalEdges : k.DeblockChromaHorizontalEdges);
    kernel(origin, stride, alpha, beta, tc0, bS);
    for (int32_t line = 0; line < size; ++line)
        for (int32_t t = -4; t < 4; ++t) {
            const uint8_t got = vertical ? origin[line * stride + t] : origin[t * stride + line];
            // A fatal failure leaves only this helper; the calling test goes on with its next
            // case.
            ASSERT_EQ(got, c.expected[t + 4]) << c.name << " line " << line << " position " << t;
        }
}

// In the strong case the gap of 10 is below (40 >> 2) + 2 = 12, so p0 becomes (100 + 200 + 200 +
// 220 + 110 + 4) >> 3 = 104. At alpha 20 the bound is 7, and p0 becomes (200 + 100 + 110 + 2) >> 2
// = 103 with p1 untouched. In the normal case the delta (40 - 10 + 4) >> 3 = 4 is within tc = 2 +
// 1 + 1 = 4, giving 104 and 106.
TEST(DecoderSse2, LumaEdgeFiltersByStrength) {
    // p 100, q 110, flat sides: bS 4 with the small gap rebuilds three samples
    // each side; bS 2 moves p0/q0 by tc and p1/q1 by tc0; bS 0 leaves all.
    const EdgeCase cases[] = {
        {"strong", {100, 100, 100, 100, 110, 110, 110, 110}, 40, 4, 4, 0, {100, 101, 103, 104, 106, 108, 109, 110}},
        {"strong, gap too wide",
         {100, 100, 100, 100, 110, 110, 110, 110},
         20,
         4,
         4,
         0,
         {100, 100, 100, 103, 108, 110, 110, 110}},
        {"normal", {100, 100, 100, 100, 110, 110, 110, 110}, 40, 4, 2, 2, {100, 100, 102, 104, 106, 108, 110, 110}},
        {"none", {100, 100, 100, 100, 110, 110, 110, 110}, 40, 4, 0, 2, {100, 100, 100, 100, 110, 110, 110, 110}},
        {"p0 0, q0 255, alpha 255", {0, 0, 0, 0, 255, 255, 255, 255}, 255, 255, 2, 5, {0, 0, 0, 0, 255, 255, 255, 255}},
        {"ap and aq false", {200, 200, 100, 100, 110, 110, 0, 0}, 20, 4, 2, 2, {200, 200, 100, 102, 108, 110, 0, 0}},
        {"alpha 13, gap 4",
         {100, 100, 100, 100, 104, 104, 104, 104},
         13,
         10,
         4,
         0,
         {100, 101, 101, 102, 103, 103, 104, 104}},
        {"alpha 13, gap 5",
         {100, 100, 100, 100, 105, 105, 105, 105},
         13,
         10,
         4,
         0,
         {100, 100, 100, 101, 104, 105, 105, 105}},
    };
    // Several cases sit on a limit. Alpha 13 gives a bound of (13 >> 2) + 2 = 5, so a gap of 4
    // gets the long filter and a gap of 5 the short one. A gap of 255 is not below alpha 255 and
    // stays unfiltered. Where both sides are uneven, tc stays at tc0 = 2 and cuts the delta of 4
    // to 2, giving 102 and 108.
    for (const auto &[name, table] : AllTables())
        for (const auto &c : cases)
            for (bool vertical : {true, false}) {
                SCOPED_TRACE(name + (vertical ? " vertical" : " horizontal"));
                RunEdgeCase(table, c, true, vertical);
            }
}

TEST(DecoderSse2, ChromaEdgeFiltersByStrength) {
    // Chroma filtering changes only p0 and q0, at every strength. In the beta case p1 and p0
    // differ by 4, which is not below beta 4, so the edge is left alone even at strength 4.
    const EdgeCase cases[] = {
        // (2 p1 + p0 + q1 + 2) >> 2 on both sides.
        {"strong", {100, 100, 100, 100, 110, 110, 110, 110}, 40, 4, 4, 0, {100, 100, 100, 103, 108, 110, 110, 110}},
        // tc = tc0 + 1 = 2 bounds delta 4.
        {"normal", {100, 100, 100, 100, 110, 110, 110, 110}, 40, 4, 3, 1, {100, 100, 100, 102, 108, 110, 110, 110}},
        {"none", {100, 100, 100, 100, 110, 110, 110, 110}, 40, 4, 0, 1, {100, 100, 100, 100, 110, 110, 110, 110}},
        {"beta", {100, 100, 96, 100, 110, 110, 110, 110}, 40, 4, 4, 0, {100, 100, 96, 100, 110, 110, 110, 110}},
    };
    for (const auto &[name, table] : AllTables())
        for (const auto &c : cases)
            for (bool vertical : {true, false}) {
                SCOPED_TRACE(name + (vertical ? " vertical" : " horizontal"));
                RunEdgeCase(table, c, false, vertical);
            }
}

// The horizontal pass multiplies by a further 32: 42 x 255 x 32 = 342720, and (342720 + 512) >> 10
// = 335 clips to 255. These sums exceed 16 bits, so a routine that keeps them in 16 bits without
// care gives a wrong sample.
TEST(DecoderSse2, CentreHalfSampleOverExtremeRows) {
    // Rows 255, 0, 255, 255, 0, 255 give a vertical sum of 42 x 255 in every
    // column; the exact result clips to 255, as does an all-255 area.
    for (const auto &[name, table] : AllTables())
        for (int32_t width : {4, 8, 16})
            for (bool striped : {false, true}) {
                std::vector<uint8_t> src(32 * 40, 255);
                if (striped)
                    for (int32_t row : {1, 4})
                        memset(&src[(size_t)row * 32], 0, 32);
                uint8_t dst[16 * 16];
                // Starting at row 2, the first output row draws on source rows 0 to 5, exactly the
                // striped pattern. Later rows see other sums.
                table.InterpolateLuma(src.data() + 2 * 32 + 2, 32, dst, 16, 2, 2, width, 4);
                // Only the first output row is checked, since the worked sum holds for that row
                // alone.
                for (int32_t x = 0; x < width; ++x)
                    EXPECT_EQ(dst[x], 255) << name << " width " << width << " column " << x;
            }
}

TEST(DecoderSse2, ChromaWholeSampleCopies) {
    for (const auto &[name, table] : AllTables())
        for (int32_t width : {2, 4, 8, 16}) {
            // The source has nine rows for eight rows of output, the extra one being the lower
            // neighbour that the filter may read. Its 24 columns likewise leave room beyond width
            // 16.
            uint8_t src[9 * 24], dst[8 * 16] = {};
            // The pattern steps by 29 from sample to sample and by 184 (696 modulo 256) from row
            // to row, so a copy shifted by one column or one row does not match.
            for (size_t i = 0; i < sizeof src; ++i)
                src[i] = (uint8_t)(i * 29 + 3);
            table.InterpolateChroma(src, 24, dst, 16, 0, 0, width, 8);
            for (int32_t y = 0; y < 8; ++y)
                EXPECT_EQ(memcmp(dst + 16 * y, src + 24 * y, (size_t)width), 0) << name << " " << width;
        }
}

} // namespace
