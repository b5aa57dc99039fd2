// Every built slot of the kernel table, as installed for each processor level
// this machine has, against its portable routine on random geometry. The
// harness itself is shown to catch planted faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "support/ZetKernelEquality.h"
#include "support/ZetTestWorkload.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

using Slot = ZetVideoKernelSlot;
using KernelRun = ZetKernelRun<ZetVideoKernels>;
using SumMember = ZetVideoSumKernel ZetVideoKernels::*;
using CopyMember = ZetVideoBlockCopyKernel ZetVideoKernels::*;

// Residuals at most 32767 - 255: above that the vector reconstruction wraps
// (a documented departure), so equality is only asked below it.
constexpr int16_t kResidualHigh = 32767 - 255;

// Builds a run for a kernel that only reads two blocks and returns a number. That number becomes
// the run's result, which the harness compares. The closure holds the member pointer and the block
// size by value, so it stays valid after this function has returned.
KernelRun SumRun(SumMember member, int width, int height) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        // Each run asks the arena for its buffers by name and in a fixed order, and takes the
        // pitches from there. Keep names and order independent of the kernel table, or the two
        // runs of a case would no longer work on the same input.
        int32_t curPitch, refPitch;
        const uint8_t *cur = a.Plane("cur", width, height, &curPitch);
        const uint8_t *ref = a.Plane("ref", width, height, &refPitch);
        return (k.*member)(cur, curPitch, ref, refPitch);
    };
}

// For kernels that deliver their output in memory. The run returns a constant 0, so a disagreement
// can come only from the contents of the buffers.
KernelRun CopyRun(CopyMember member, int width, int height) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        int32_t srcPitch, dstPitch;
        const uint8_t *src = a.Plane("src", width, height, &srcPitch);
        uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
        (k.*member)(src, srcPitch, dst, dstPitch);
        return 0;
    };
}

// n x n blocks of 16-bit elements with a pitch of n + 0..9 elements.
int16_t *Coefs(ZetKernelArena &a, const char *name, int n, int32_t *pitch, int16_t low = INT16_MIN,
               int16_t high = INT16_MAX) {
    *pitch = n + a.Pick((std::string(name) + ".spare").c_str(), 0, 9);
    // The block covers the spare elements at the end of each row too, pitch x n in all. For n = 8
    // and 3 spare elements that is 11 x 8 = 88.
    return a.Words(name, (size_t)*pitch * n, low, high, *pitch);
}

// Values span the whole 16-bit range, so a copy that went through a narrower or saturating type
// would not match.
KernelRun CoefCopyRun(ZetVideoCoefCopyKernel ZetVideoKernels::*member, int n) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        int32_t srcPitch, dstPitch;
        const int16_t *src = Coefs(a, "src", n, &srcPitch);
        int16_t *dst = Coefs(a, "dst", n, &dstPitch);
        (k.*member)(src, srcPitch, dst, dstPitch);
        return 0;
    };
}

// Source and prediction take any byte value, so differences run from -255 to 255 and fit the
// 16-bit output without overflow.
KernelRun ResidualRun(ZetVideoResidualKernel ZetVideoKernels::*member, int n) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        int32_t srcPitch, predPitch, outPitch;
        const uint8_t *src = a.Plane("src", n, n, &srcPitch);
        const uint8_t *pred = a.Plane("pred", n, n, &predPitch);
        int16_t *out = Coefs(a, "out", n, &outPitch);
        (k.*member)(src, srcPitch, pred, predPitch, out, outPitch);
        return 0;
    };
}

// The residuals are capped at 32512, so that with the largest prediction the sum is 255 + 32512 =
// 32767, the last value that fits a 16-bit lane. The low end needs no cap: 0 - 32768 still fits.
KernelRun ReconstructRun(ZetVideoReconstructKernel ZetVideoKernels::*member, int n) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        int32_t predPitch, residualPitch, dstPitch;
        uint8_t *pred = a.Plane("pred", n, n, &predPitch);
        const int16_t *residual = Coefs(a, "residual", n, &residualPitch, INT16_MIN, kResidualHigh);
        uint8_t *dst = a.Plane("dst", n, n, &dstPitch);
        // The separate target is drawn before this choice, so the set of buffers is the same
        // either way. In place, the pitch has to change together with the pointer.
        if (a.Flag("inPlace"))
            dst = pred, dstPitch = predPitch;
        (k.*member)(pred, predPitch, residual, residualPitch, dst, dstPitch);
        return 0;
    };
}

// Both inputs span the whole 16-bit range with no cap, so sums that leave it, such as 32767 + 1,
// must come out the same from both routines.
KernelRun AddCoefsRun(ZetVideoCoefAddKernel ZetVideoKernels::*member, int n) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        int32_t aPitch, bPitch, outPitch;
        int16_t *first = Coefs(a, "a", n, &aPitch);
        int16_t *second = Coefs(a, "b", n, &bPitch);
        int16_t *out = Coefs(a, "out", n, &outPitch);
        // 0 keeps a target of its own, 1 writes over the first input and 2 over the second. A
        // routine that stored a result before it had loaded all the inputs it still needs would
        // show up in the last two.
        switch (a.Pick("outIs", 0, 2)) {
        case 1:
            out = first, outPitch = aPitch;
            break;
        case 2:
            out = second, outPitch = bPitch;
            break;
        default:
            break;
        }
        (k.*member)(first, aPitch, second, bPitch, out, outPitch);
        return 0;
    };
}


// Dither cursors drawn from the arena, so both runs of a case see the same
// noise; now and then the draws fail (after writing the bytes anyway).
struct RandomFromArena {
    // Declared before `fails`, so the constructor draws the cursor first and the failure second,
    // whatever order the initialisers are written in.
    uint32_t cursor;
    bool fails;
    // Repeats the four cursor bytes, lowest first, for as many bytes as are asked for. With cursor
    // 0x01020304 the buffer reads 04 03 02 01 04 and so on.
    static ZetBool Source(void *context, uint8_t *buffer, ZetSizeT length) {
        const RandomFromArena *self = static_cast<const RandomFromArena *>(context);
        for (ZetSizeT i = 0; i < length; ++i)
            buffer[i] = (uint8_t)(self->cursor >> (8 * (i % 4)));
        return self->fails ? ZET_FALSE : ZET_TRUE;
    }
    // One drawn value in eight, the 0 of 0..7, makes every draw of this case fail. The object
    // registers its own address as the context, so it must stay a named local that outlives the
    // kernel call.
    explicit RandomFromArena(ZetKernelArena &a)
        : cursor((uint32_t)a.Pick("cursor", 0, INT32_MAX)), fails(a.Pick("drawsFail", 0, 7) == 0) {
        ZetRandomSetTestSource(Source, this);
    }
    // Removes the source again, as the registered address is about to become invalid and later
    // exports would read through it.
    ~RandomFromArena() { ZetRandomSetTestSource(nullptr, nullptr); }
    // Every draw gives the one cursor.
    struct Fixed {
        // Set once from outside rather than drawn from an arena, for tests that need the noise to
        // start at a chosen position.
        uint32_t cursor;
        // Like the outer type, it registers its own address, so one object has to cover all the
        // exports that are to share the cursor.
        explicit Fixed(uint32_t value) : cursor(value) { ZetRandomSetTestSource(Draw, this); }
        ~Fixed() { ZetRandomSetTestSource(nullptr, nullptr); }
        // The same byte pattern as the arena's source, but a draw never fails here.
        static ZetBool Draw(void *context, uint8_t *buffer, ZetSizeT length) {
            const uint32_t value = static_cast<const Fixed *>(context)->cursor;
            for (ZetSizeT i = 0; i < length; ++i)
                buffer[i] = (uint8_t)(value >> (8 * (i % 4)));
            return ZET_TRUE;
        }
    };
};

// The 45 is deliberate: it is no quarter turn, and the routines have to agree on what they do with
// such an angle as well.
int32_t PickAngle(ZetKernelArena &a) {
    static const int32_t kAngles[] = {0, 90, 180, 270, 45};
    return kAngles[a.Pick("angle", 0, 4)];
}

// A signed height of 1..20 rows, bottom-up when negative.
int32_t PickSignedHeight(ZetKernelArena &a) {
    const int32_t rows = a.Pick("rows", 1, 20);
    // Only the sign tells the direction. Callers take the absolute value for buffer sizes and pass
    // the signed height on to the kernel.
    return a.Flag("bottomUp") ? -rows : rows;
}

// A plane as ZetKernelArena::Plane gives it, or, when `aligned`, one whose
// start and pitch are multiples of 16 (the vector routines' aligned paths).
uint8_t *PlaneAt(ZetKernelArena &a, bool aligned, const char *name, int32_t width, int32_t rows, int32_t *pitch,
                 uint8_t low = 0, uint8_t high = 255) {
    // For the aligned case the pitch is rounded up to 16 and may get 16 bytes more: width 17 gives
    // 32 or 48. As the start is aligned too, every row then begins on a 16-byte boundary.
    if (!aligned)
        return a.Plane(name, width, rows, pitch, low, high);
    *pitch = ((width + 15) & ~15) + 16 * a.Pick((std::string(name) + ".spare16").c_str(), 0, 1);
    // The 15 bytes beyond the rows leave room for moving the start up to the next boundary.
    uint8_t *bytes = a.Bytes(name, (size_t)*pitch * rows + 15, low, high, *pitch);
    // An address ending in 5 moves up by 11 to the next multiple of 16. One that is already
    // aligned moves by 0, because the outer mask turns 16 into 0.
    return bytes + ((16 - ((uintptr_t)bytes & 15)) & 15);
}

// I420 destination planes with the spare column and row of odd sizes.
struct I420Out {
    uint8_t *y, *u, *v;
    int32_t pitchY, pitchU, pitchV;
    // Half the size plus one covers the rounding up that odd sizes need: 67 x 19 gives chroma
    // planes of 34 x 10. Even sizes get one more column and row than they use. The same `aligned`
    // choice applies to all three planes.
    I420Out(ZetKernelArena &a, int32_t width, int32_t rows, bool aligned = false) {
        y = PlaneAt(a, aligned, "dstY", width + 1, rows + 1, &pitchY);
        u = PlaneAt(a, aligned, "dstU", width / 2 + 1, rows / 2 + 1, &pitchU);
        v = PlaneAt(a, aligned, "dstV", width / 2 + 1, rows / 2 + 1, &pitchV);
    }
};

// `sourceRowsPerRow` is 1 for copying and mirroring and 2 for averaging row pairs, where 20 target
// rows need 40 source rows.
KernelRun PlaneRun(ZetVideoPlaneKernel ZetVideoKernels::*member, int32_t sourceRowsPerRow) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        // 67 columns are four steps of 16 and 3 left over, so the drawn widths reach whole vector
        // steps, the tails after them, and rows narrower than a single step.
        const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
        int32_t srcPitch, dstPitch;
        const uint8_t *src = a.Plane("src", width, sourceRowsPerRow * height, &srcPitch);
        uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
        (k.*member)(src, srcPitch, dst, dstPitch, width, height);
        return 0;
    };
}

// The source holds two interleaved samples per output column, hence 2 x width bytes a row. Width
// and height count samples of one output plane.
KernelRun SplitRun(ZetVideoSplitKernel ZetVideoKernels::*member) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
        int32_t srcPitch, pitchU, pitchV;
        const uint8_t *src = a.Plane("src", 2 * width, height, &srcPitch);
        uint8_t *u = a.Plane("dstU", width, height, &pitchU);
        uint8_t *v = a.Plane("dstV", width, height, &pitchV);
        (k.*member)(src, srcPitch, u, pitchU, v, pitchV, width, height);
        return 0;
    };
}

// bytesPerPixel 0 stands for M420 (three lines of `width` bytes per row pair).
KernelRun ImportRun(ZetVideoImportKernel ZetVideoKernels::*member, int32_t bytesPerPixel) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        // The kernel gets the height with its sign, while the buffers are sized by the absolute
        // row count.
        const int32_t width = a.Pick("width", 1, 67), height = PickSignedHeight(a);
        const int32_t rows = height < 0 ? -height : height;
        const bool aligned = a.Flag("aligned");
        int32_t srcPitch;
        // M420 rows are grouped in pairs, and half the rows plus one gives an odd last row a full
        // group: 5 rows need 5 / 2 + 1 = 3. The packed formats take one source row per picture
        // row.
        const uint8_t *src = bytesPerPixel == 0 ? PlaneAt(a, aligned, "src", 3 * width, rows / 2 + 1, &srcPitch)
                                                : PlaneAt(a, aligned, "src", bytesPerPixel * width, rows, &srcPitch);
        I420Out out(a, width, rows, aligned);
        (k.*member)(out.y, out.pitchY, out.u, out.pitchU, out.v, out.pitchV, src, srcPitch, width, height);
        return 0;
    };
}

// The target is a square with the longer side plus one, so the picture fits at every angle: 67 x
// 20 may come out as 20 x 67, and both lie within 68 x 68.
KernelRun ImportRotateRun(ZetVideoImportRotateKernel ZetVideoKernels::*member) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        const int32_t width = a.Pick("width", 1, 67), height = PickSignedHeight(a), angle = PickAngle(a);
        const int32_t rows = height < 0 ? -height : height, side = std::max(width, rows) + 1;
        const bool aligned = a.Flag("aligned");
        int32_t srcPitch;
        // Both formats that use this run take 2 bytes per pixel.
        const uint8_t *src = PlaneAt(a, aligned, "src", 2 * width, rows, &srcPitch);
        I420Out out(a, side, side, aligned);
        (k.*member)(out.y, out.pitchY, out.u, out.pitchU, out.v, out.pitchV, src, srcPitch, width, height, angle);
        return 0;
    };
}

// Exports may draw random noise, so besides the geometry a case also fixes the dither setting and
// what the random source delivers.
KernelRun ExportRun(ZetVideoExportKernel ZetVideoKernels::*member, int32_t bytesPerPixel) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
        const int32_t dither = a.Pick("dither", 0, 4);
        // Must live until the kernel has returned. Each of the two runs of a case installs a
        // source of its own, with the same cursor and the same success or failure, and removes it
        // at the end of its scope.
        const RandomFromArena random(a);
        const bool aligned = a.Flag("aligned");
        int32_t pitchY, pitchU, pitchV, dstPitch;
        const uint8_t *y = PlaneAt(a, aligned, "y", width, height, &pitchY);
        // An odd width reads one chroma sample more than half of it, 34 for 67, which half plus
        // one provides.
        const uint8_t *u = PlaneAt(a, aligned, "u", width / 2 + 1, height / 2 + 1, &pitchU);
        const uint8_t *v = PlaneAt(a, aligned, "v", width / 2 + 1, height / 2 + 1, &pitchV);
        uint8_t *dst = PlaneAt(a, aligned, "dst", bytesPerPixel * width, height, &dstPitch);
        (k.*member)(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, (uint32_t)width, (uint32_t)height, dither);
        return 0;
    };
}

// Smoothing and blur: with a flag of 1 the row beyond that edge is read, so the
// source has one readable row above and below.
KernelRun FilterPlaneRun(ZetVideoFilterPlaneKernel ZetVideoKernels::*member) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
        // Each flag is drawn by itself, so all four combinations of valid and missing neighbour
        // rows occur.
        const bool above = a.Flag("rowAboveValid"), below = a.Flag("rowBelowValid");
        int32_t srcPitch, dstPitch;
        // Skips the first row of the buffer, so that row -1 and row `height` both lie inside it.
        // They are there even when a flag is clear, so an unwanted read stays in bounds and shows
        // as a difference in the output.
        const uint8_t *src = a.Plane("src", width, height + 2, &srcPitch) + srcPitch;
        uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
        (k.*member)(src, srcPitch, width, height, dst, dstPitch, above, below);
        return 0;
    };
}

// 16-phase scalers: any source and target size up to 67 x 20; 16-bit planes
// have room for the padding the vertical 16-bit pass writes around each row.
template <typename In, typename Out> struct ScaleBuffers {
    // Points at the first real sample of the first row. For 16-bit planes two padding elements lie
    // before it.
    In *src;
    Out *dst;
    int32_t srcPitch, dstPitch;
    ScaleBuffers(ZetKernelArena &a, int32_t srcWidth, int32_t srcRows, int32_t dstWidth, int32_t dstRows) {
        src = Make<In>(a, "src", srcWidth, srcRows, &srcPitch);
        dst = Make<Out>(a, "dst", dstWidth, dstRows, &dstPitch);
    }
    template <typename T>
    static T *Make(ZetKernelArena &a, const char *name, int32_t width, int32_t rows, int32_t *pitch) {
        // Byte planes need no padding and come straight from the arena. Only 16-bit planes take
        // the wider layout below.
        if constexpr (sizeof(T) == 1) {
            return a.Plane(name, width, rows, pitch);
        } else {
            *pitch = width + 5 + a.Pick((std::string(name) + ".spare").c_str(), 0, 9);
            // The pitch is at least the width plus 5, two elements before each row and three after
            // it. With width 10 and pitch 15 a row uses elements -2 to 12, and the next row's
            // padding starts at 13, so neighbouring rows never overlap. The returned pointer skips
            // the first two elements.
            return a.Words(name, (size_t)*pitch * rows + 8, -4000, 12000, *pitch) + 2;
        }
    }
};

// The sample types are deduced from the signature of the kernel member, so one template serves
// byte to byte, byte to 16-bit and 16-bit to byte scaling.
template <typename In, typename Out>
KernelRun HorizontalScaleRun(void (*ZetVideoKernels::*member)(const In *, int32_t, int32_t, int32_t, Out *, int32_t,
                                                              int32_t, void *)) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        // Source and target widths are drawn independently, so enlarging, shrinking and equal
        // widths all occur. The row count is the same on both sides.
        const int32_t from = a.Pick("srcWidth", 1, 67), to = a.Pick("dstWidth", 1, 67), rows = a.Pick("rows", 1, 20);
        ScaleBuffers<In, Out> b(a, from, rows, to, rows);
        if constexpr (sizeof(In) == 2) {
            // 16-bit rows only ever come from the vertical 16-bit pass, which
            // writes two copies of the first sample before and three of the last after.
            for (int32_t r = 0; r < rows; ++r) {
                // Rebuilds the end copies over the drawn values. With a source width of 1 the
                // first sample is also the last, and all six elements become equal.
                In *row = b.src + (ptrdiff_t)r * b.srcPitch;
                row[-2] = row[-1] = row[0];
                row[from] = row[from + 1] = row[from + 2] = row[from - 1];
            }
        }
        // Eight bytes of work area for every target column, so 67 columns take 536.
        void *work = a.Scratch("work", (size_t)8 * to);
        (k.*member)(b.src, b.srcPitch, from, rows, b.dst, b.dstPitch, to, work);
        return 0;
    };
}

// The width stays fixed and only the rows are resampled. Unlike the horizontal kernels, these take
// no work area.
template <typename In, typename Out>
KernelRun VerticalScaleRun(void (*ZetVideoKernels::*member)(const In *, int32_t, int32_t, int32_t, Out *, int32_t,
                                                            int32_t)) {
    return [=](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
        const int32_t width = a.Pick("width", 1, 67);
        const int32_t from = a.Pick("srcHeight", 1, 20), to = a.Pick("dstHeight", 1, 20);
        // A 16-bit target gets the room around each row from here, so the padding that the pass
        // writes lands inside the buffer.
        ScaleBuffers<In, Out> b(a, width, from, width, to);
        (k.*member)(b.src, b.srcPitch, width, from, b.dst, b.dstPitch, to);
        return 0;
    };
}

// Ties a run to its place in the table: `slot` supplies the name in failure messages and the
// offset of the seed, `run` does the work.
struct SlotRun {
    Slot slot;
    KernelRun run;
};

// The list that decides what gets compared. A kernel without an entry here is never run by the
// equality test, so a new slot needs its line, with a run that matches the kernel's signature and
// the memory it reads and writes.
std::vector<SlotRun> BuiltSlots() {
    using K = ZetVideoKernels;
    return {
        {Slot::CopyPlane, PlaneRun(&K::CopyPlane, 1)},
        {Slot::AverageRowPairs, PlaneRun(&K::AverageRowPairs, 2)},
        {Slot::DeinterleaveUv, SplitRun(&K::DeinterleaveUv)},
        {Slot::MirrorPlane, PlaneRun(&K::MirrorPlane, 1)},
        {Slot::DeinterleaveUvMirrored, SplitRun(&K::DeinterleaveUvMirrored)},
        {Slot::RotatePlane,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20), angle = PickAngle(a);
             // A square target holds the picture at any angle, the odd one included.
             const int32_t side = std::max(width, height);
             int32_t srcPitch, dstPitch;
             const uint8_t *src = a.Plane("src", width, height, &srcPitch);
             uint8_t *dst = a.Plane("dst", side, side, &dstPitch);
             k.RotatePlane(src, srcPitch, dst, dstPitch, width, height, angle);
             return 0;
         }},
        {Slot::DeinterleaveUvRotated,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             // Sizes start at 0 here, unlike in the other runs, so that empty chroma planes are
             // covered as well.
             const int32_t width = a.Pick("width", 0, 67), height = a.Pick("height", 0, 20), angle = PickAngle(a);
             // At least 1, so the targets remain real buffers when both sizes are 0.
             const int32_t side = std::max(std::max(width, height), 1);
             int32_t srcPitch, pitchU, pitchV;
             const uint8_t *src = a.Plane("src", 2 * width, height, &srcPitch);
             uint8_t *u = a.Plane("dstU", side, side, &pitchU);
             uint8_t *v = a.Plane("dstV", side, side, &pitchV);
             k.DeinterleaveUvRotated(src, srcPitch, u, pitchU, v, pitchV, width, height, angle);
             return 0;
         }},
        {Slot::RgbaToI420, ImportRun(&K::RgbaToI420, 4)},
        {Slot::I420ToRgba, ExportRun(&K::I420ToRgba, 4)},
        {Slot::BgraToI420, ImportRun(&K::BgraToI420, 4)},
        {Slot::BgraToI420Bt709, ImportRun(&K::BgraToI420Bt709, 4)},
        {Slot::I420ToBgra, ExportRun(&K::I420ToBgra, 4)},
        {Slot::I420ToBgraBt709, ExportRun(&K::I420ToBgraBt709, 4)},
        {Slot::ArgbToI420, ImportRun(&K::ArgbToI420, 4)},
        {Slot::I420ToArgb, ExportRun(&K::I420ToArgb, 4)},
        {Slot::AbgrToI420, ImportRun(&K::AbgrToI420, 4)},
        {Slot::I420ToAbgr, ExportRun(&K::I420ToAbgr, 4)},
        {Slot::Rgb24ToI420, ImportRun(&K::Rgb24ToI420, 3)},
        {Slot::Bgr24ToI420, ImportRun(&K::Bgr24ToI420, 3)},
        {Slot::YuyvToI420, ImportRun(&K::YuyvToI420, 2)},
        {Slot::I420ToYuyv, ExportRun(&K::I420ToYuyv, 2)},
        {Slot::UyvyToI420, ImportRun(&K::UyvyToI420, 2)},
        {Slot::I420ToUyvy, ExportRun(&K::I420ToUyvy, 2)},
        {Slot::YuyvSignedToI420, ImportRun(&K::YuyvSignedToI420, 2)},
        {Slot::M420ToI420, ImportRun(&K::M420ToI420, 0)},
        {Slot::YuyvToI420Rotated, ImportRotateRun(&K::YuyvToI420Rotated)},
        {Slot::UyvyToI420Rotated, ImportRotateRun(&K::UyvyToI420Rotated)},
        {Slot::FlipI420,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             // The flip works in place, so the three planes are input and output at once and no
             // target is drawn.
             const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
             const bool aligned = a.Flag("aligned");
             int32_t pitchY, pitchU, pitchV;
             uint8_t *y = PlaneAt(a, aligned, "y", width, height, &pitchY);
             // Chroma sizes are rounded up exactly, 34 for 67, with no spare column or row.
             uint8_t *u = PlaneAt(a, aligned, "u", (width + 1) / 2, (height + 1) / 2, &pitchU);
             uint8_t *v = PlaneAt(a, aligned, "v", (width + 1) / 2, (height + 1) / 2, &pitchV);
             k.FlipI420(y, pitchY, u, pitchU, v, pitchV, width, height);
             return 0;
         }},
        {Slot::Sad4x4, SumRun(&K::Sad4x4, 4, 4)},
        {Slot::Sad8x4, SumRun(&K::Sad8x4, 8, 4)},
        {Slot::Sad4x8, SumRun(&K::Sad4x8, 4, 8)},
        {Slot::Sad8x8, SumRun(&K::Sad8x8, 8, 8)},
        {Slot::Sad8x16, SumRun(&K::Sad8x16, 8, 16)},
        {Slot::Sad16x8, SumRun(&K::Sad16x8, 16, 8)},
        {Slot::Sad16x16, SumRun(&K::Sad16x16, 16, 16)},
        {Slot::SadWithResidual16x16,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             int32_t srcPitch, predPitch, residualPitch;
             const uint8_t *src = a.Plane("src", 16, 16, &srcPitch);
             const uint8_t *pred = a.Plane("pred", 16, 16, &predPitch);
             // Capped for the same reason as in the reconstruction runs: prediction plus residual
             // must not pass 32767.
             const int16_t *residual = Coefs(a, "residual", 16, &residualPitch, INT16_MIN, kResidualHigh);
             // Returns the sum, so this slot is judged by its result.
             return k.SadWithResidual16x16(src, srcPitch, pred, predPitch, residual, residualPitch);
         }},
        {Slot::Ssd4x4, SumRun(&K::Ssd4x4, 4, 4)},
        {Slot::Ssd8x8, SumRun(&K::Ssd8x8, 8, 8)},
        {Slot::Ssd16x16, SumRun(&K::Ssd16x16, 16, 16)},
        {Slot::Copy4x4, CopyRun(&K::Copy4x4, 4, 4)},
        {Slot::Copy8x4, CopyRun(&K::Copy8x4, 8, 4)},
        {Slot::Copy4x8, CopyRun(&K::Copy4x8, 4, 8)},
        {Slot::Copy8x8, CopyRun(&K::Copy8x8, 8, 8)},
        {Slot::Copy16x8, CopyRun(&K::Copy16x8, 16, 8)},
        {Slot::Copy8x16, CopyRun(&K::Copy8x16, 8, 16)},
        {Slot::Copy16x16, CopyRun(&K::Copy16x16, 16, 16)},
        {Slot::CopyCoefs4x4, CoefCopyRun(&K::CopyCoefs4x4, 4)},
        {Slot::CopyCoefs8x8, CoefCopyRun(&K::CopyCoefs8x8, 8)},
        {Slot::CopyCoefs16x16, CoefCopyRun(&K::CopyCoefs16x16, 16)},
        {Slot::Residual4x4, ResidualRun(&K::Residual4x4, 4)},
        {Slot::Residual8x8, ResidualRun(&K::Residual8x8, 8)},
        {Slot::ResidualLessBase4x4,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             int32_t srcPitch, predPitch, basePitch, outPitch;
             const uint8_t *src = a.Plane("src", 4, 4, &srcPitch);
             const uint8_t *pred = a.Plane("pred", 4, 4, &predPitch);
             // The base takes any 16-bit value, with no cap, so the routines must agree at the
             // extremes too.
             const int16_t *base = Coefs(a, "base", 4, &basePitch);
             int16_t *out = Coefs(a, "out", 4, &outPitch);
             k.ResidualLessBase4x4(src, srcPitch, pred, predPitch, base, basePitch, out, outPitch);
             return 0;
         }},
        {Slot::Reconstruct4x4, ReconstructRun(&K::Reconstruct4x4, 4)},
        {Slot::Reconstruct8x8, ReconstructRun(&K::Reconstruct8x8, 8)},
        {Slot::Reconstruct16x16, ReconstructRun(&K::Reconstruct16x16, 16)},
        {Slot::AddCoefs4x4, AddCoefsRun(&K::AddCoefs4x4, 4)},
        {Slot::AddCoefs8x8, AddCoefsRun(&K::AddCoefs8x8, 8)},
        {Slot::AddCoefs16x16, AddCoefsRun(&K::AddCoefs16x16, 16)},
        {Slot::ScaleHorizontalBilinear, HorizontalScaleRun(&K::ScaleHorizontalBilinear)},
        {Slot::ScaleHorizontalBicubic, HorizontalScaleRun(&K::ScaleHorizontalBicubic)},
        {Slot::ScaleHorizontalBicubicTo16, HorizontalScaleRun(&K::ScaleHorizontalBicubicTo16)},
        {Slot::ScaleHorizontalBicubicFrom16, HorizontalScaleRun(&K::ScaleHorizontalBicubicFrom16)},
        {Slot::ScaleVerticalBilinear, VerticalScaleRun(&K::ScaleVerticalBilinear)},
        {Slot::ScaleVerticalBicubic, VerticalScaleRun(&K::ScaleVerticalBicubic)},
        {Slot::ScaleVerticalBicubicTo16, VerticalScaleRun(&K::ScaleVerticalBicubicTo16)},
        {Slot::ScaleVerticalBicubicFrom16, VerticalScaleRun(&K::ScaleVerticalBicubicFrom16)},
        {Slot::SmoothPlane, FilterPlaneRun(&K::SmoothPlane)},
        {Slot::BlurPlane, FilterPlaneRun(&K::BlurPlane)},
        {Slot::SmoothPlaneStrength,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
             // Four separate flags give 16 combinations of valid and missing edges.
             const bool left = a.Flag("leftValid"), right = a.Flag("rightValid");
             const bool top = a.Flag("topValid"), bottom = a.Flag("bottomValid");
             // Mostly 0..255, now and then any 16-bit value (and bits above it).
             const uint32_t strength = a.Flag("wideStrength") ? (uint32_t)a.Pick("strength", 0, 0x7FFFFFFF)
                                                              : (uint32_t)a.Pick("strength", 0, 255);
             // Two extra samples on every side make the buffer 4 wider and 4 higher than the
             // block. The start then moves two rows down and two columns in, so reads past any
             // edge stay inside it.
             int32_t srcPitch, dstPitch;
             // Two readable samples beyond every edge.
             const uint8_t *src = a.Plane("src", width + 4, height + 4, &srcPitch) + 2 * srcPitch + 2;
             uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
             // The size comes from the kernel's own helper, so the run follows along if the vector
             // routine's needs change.
             uint8_t *scratch = a.Scratch("scratch", ZetVideoSmoothPlaneStrengthScratchSize(width, height));
             k.SmoothPlaneStrength(src, srcPitch, width, height, dst, dstPitch, scratch, left, right, top, bottom,
                                   strength);
             return 0;
         }},
        {Slot::SharpenPlane,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             const int32_t width = a.Pick("width", 1, 67), height = a.Pick("height", 1, 20);
             const int32_t shift = a.Pick("shift", 0, 5);
             int32_t srcPitch, workPitch, dstPitch;
             // Not const, because the in-place case writes the result over it.
             uint8_t *src = a.Plane("src", width, height, &srcPitch);
             uint8_t *work = a.Plane("work", width, height, &workPitch);
             uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
             // In place only source and target coincide. The work plane stays separate.
             if (a.Flag("inPlace"))
                 dst = src, dstPitch = srcPitch;
             k.SharpenPlane(src, srcPitch, width, height, work, workPitch, dst, dstPitch, shift);
             return 0;
         }},
        {Slot::DownscaleHalfFiltered,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             // The smallest target is 2 x 2, so the run never asks for a single column or row.
             const int32_t width = a.Pick("dstWidth", 2, 67), height = a.Pick("dstHeight", 2, 20);
             // Both flags vary while the rows themselves always exist, so a clear flag tests that
             // the routine leaves them out of its result.
             const bool above = a.Flag("rowAboveValid"), below = a.Flag("rowBelowValid");
             int32_t srcPitch, dstPitch;
             // One readable row above and below the source.
             const uint8_t *src = a.Plane("src", 2 * width, 2 * height + 2, &srcPitch) + srcPitch;
             uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
             k.DownscaleHalfFiltered(src, srcPitch, dst, dstPitch, width, height, above, below);
             return 0;
         }},
        {Slot::DownscaleHalf,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             // Sizes are those of the target. Each output stands for a 2 x 2 block, so the largest
             // source is 134 x 32.
             const int32_t width = a.Pick("dstWidth", 1, 67), height = a.Pick("dstHeight", 1, 16);
             int32_t srcPitch, dstPitch;
             const uint8_t *src = a.Plane("src", 2 * width, 2 * height, &srcPitch);
             uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
             k.DownscaleHalf(src, srcPitch, dst, dstPitch, width, height);
             return 0;
         }},
        {Slot::DownscaleQuarter,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             const int32_t width = a.Pick("dstWidth", 1, 33), height = a.Pick("dstHeight", 1, 8);
             int32_t srcPitch, dstPitch;
             const uint8_t *src = a.Plane("src", 4 * width, 4 * height, &srcPitch);
             // The work area holds 4 bytes per output, as much as the source halved in both
             // directions: a 33 x 8 target has a 132 x 32 source and a work area of 66 x 16 = 1056
             // bytes.
             uint8_t *work = a.Bytes("work", (size_t)4 * width * height);
             uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
             k.DownscaleQuarter(src, srcPitch, dst, dstPitch, work, width, height);
             return 0;
         }},
        {Slot::DownscaleThreeQuarters,
         [](const K &k, ZetKernelArena &a) -> uint64_t {
             // Target sizes are multiples of 3, because every 4 source samples become 3. The
             // division by 3 is then exact: 66 x 18 comes from 88 x 24.
             const int32_t width = 3 * a.Pick("dstWidth/3", 1, 22), height = 3 * a.Pick("dstHeight/3", 1, 6);
             int32_t srcPitch, dstPitch;
             const uint8_t *src = a.Plane("src", width / 3 * 4, height / 3 * 4, &srcPitch);
             uint8_t *dst = a.Plane("dst", width, height, &dstPitch);
             k.DownscaleThreeQuarters(src, srcPitch, dst, dstPitch, width, height);
             return 0;
         }},
    };
}

// A 2:1 downscale that is wrong only in the last column of an odd width.
void DownscaleHalfWrongLastColumn(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                  int32_t width, int32_t height) {
    // Starts from the correct output, so only the bytes changed below can differ.
    ZetVideoDownscaleHalf(src, srcPitch, dst, dstPitch, width, height);
    // The width test sits in the loop condition, so for an even width the loop ends at once and
    // the output stays correct.
    for (int32_t r = 0; width % 2 == 1 && r < height; ++r) {
        // Top left of the 2 x 2 block behind the last output: for width 5 that is source column 8.
        const uint8_t *s = src + 2 * r * srcPitch + 2 * (width - 1);
        // A block that sums to 6 gives 1 here, where rounding to nearest gives 2. Many blocks come
        // out the same either way, so the harness has to hit an odd width with a sum that shows
        // the difference.
        dst[r * dstPitch + width - 1] = (uint8_t)((s[0] + s[1] + s[srcPitch] + s[srcPitch + 1]) >> 2); // no rounding
    }
}

// A 2:1 downscale that also writes the byte after each row.
void DownscaleHalfWritesPastRow(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                                int32_t height) {
    // All outputs inside the rows stay correct. Only the byte behind each of them is disturbed, so
    // the fault is found only if the harness also looks at bytes outside the picture.
    ZetVideoDownscaleHalf(src, srcPitch, dst, dstPitch, width, height);
    for (int32_t r = 0; r < height; ++r)
        dst[r * dstPitch + width] = dst[r * dstPitch + width - 1] ^ 0x5A;
}

// Every combination of the four levels, as odd processors (or a test) may report them.
const uint32_t kLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

} // namespace

TEST(VideoKernelEquality, EveryBuiltSlotMatchesItsPortableRoutine) {
    // Built without processor features, this table holds the portable routines and is the
    // reference for every level.
    ZetVideoKernels portable{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    const uint32_t features = ZetVideoKernelFeaturesFromProcessor();
    for (uint32_t level : kLevels) {
        // All bits of a level have to be present: with features 3, level 5 leaves only 1 after
        // masking and is passed over. Running it anyway could execute instructions that the
        // processor lacks.
        if ((features & level) != level)
            continue; // this machine cannot run that level's code
        ZetVideoKernels candidate{};
        ZetVideoKernelTableBuild(&candidate, level, ZetVideoKernelVersionsGet());
        for (const SlotRun &slot : BuiltSlots()) {
            // Each slot has a seed of its own, the same at every level and in every run of the
            // test, so a reported case can be repeated. EXPECT rather than ASSERT lets the
            // remaining slots be checked after a failure.
            EXPECT_TRUE(ZetKernelsAgree(portable, candidate, slot.run, 58 + (uint64_t)slot.slot,
                                        ZetTestWorkload(300, 100)))
                << kZetVideoKernelSlotNames[(uint32_t)slot.slot] << " at features " << level;
        }
    }
}

TEST(VideoKernelEquality, HarnessCatchesPlantedFaults) {
    ZetVideoKernels portable{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    // Taken from the list itself, so the harness is tried with the very run that the equality test
    // uses for this slot.
    KernelRun downscaleHalf;
    for (const SlotRun &slot : BuiltSlots()) {
        if (slot.slot == Slot::DownscaleHalf)
            downscaleHalf = slot.run;
    }
    struct Case {
        const char *name;
        // Has the signature of the DownscaleHalf member, so it can be put straight into a table.
        ZetVideoPlaneKernel fault;
        const char *report; // part of the failure message
    } const cases[] = {
        {"wrong last column on odd widths", DownscaleHalfWrongLastColumn, "buffer dst byte"},
        {"one byte written past a row", DownscaleHalfWritesPastRow, "buffer dst byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the portable table with a single entry replaced, so a disagreement can come
        // only from the planted fault.
        ZetVideoKernels faulty = portable;
        faulty.DownscaleHalf = c.fault;
        const ::testing::AssertionResult result = ZetKernelsAgree(portable, faulty, downscaleHalf, 7, 300);
        // Here a disagreement is the success. ASSERT is used because the message checked next
        // exists only for a failed comparison.
        ASSERT_FALSE(result);
        const std::string message = result.message();
        // The report has to name the seed and the case, the sizes drawn for it and the buffer that
        // differs, as these are what is needed to reproduce a real failure.
        EXPECT_NE(message.find("seed 7 case "), std::string::npos) << message;
        EXPECT_NE(message.find("dstWidth="), std::string::npos) << message;
        EXPECT_NE(message.find(c.report), std::string::npos) << message;
    }
    // A wrong result is caught as well as a wrong byte.
    ZetVideoKernels faulty = portable;
    // Adds 1 to the sum when the first sample is a multiple of 4, about one case in four with
    // evenly spread bytes. No memory is written, so only the comparison of results can notice it.
    faulty.Sad8x8 = [](const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
        return ZetVideoSad8x8(c, cp, r, rp) + ((c[0] & 3) == 0 ? 1u : 0u);
    };
    const ::testing::AssertionResult result =
        ZetKernelsAgree(portable, faulty, SumRun(&ZetVideoKernels::Sad8x8, 8, 8), 3, 2000);
    ASSERT_FALSE(result);
    // The message must point to the returned value here, since no buffer differs.
    EXPECT_NE(std::string(result.message()).find("result "), std::string::npos) << result.message();
}

// The one place a vector form departs on purpose: prediction + residual above
// 32767 wraps in 16-bit lanes.
TEST(VideoKernelEquality, VectorReconstructionWrapsAbove32767) {
    // Skipped without SSE2, because there is then no vector form to show the wrap.
    if ((ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    ZetVideoKernels portable{}, vector{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    ZetVideoKernelTableBuild(&vector, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, ZetVideoKernelVersionsGet());
    uint8_t pred[8 * 8], outPortable[8 * 8], outVector[8 * 8];
    int16_t residual[8 * 8];
    // 255 + 32600 = 32855. The portable routine clamps that to 255. In a 16-bit lane it becomes
    // 32855 - 65536 = -32681, which clamps to 0.
    std::fill(std::begin(pred), std::end(pred), 255);
    std::fill(std::begin(residual), std::end(residual), 32600);
    portable.Reconstruct8x8(pred, 8, residual, 8, outPortable, 8);
    vector.Reconstruct8x8(pred, 8, residual, 8, outVector, 8);
    EXPECT_EQ(outPortable[0], 255);
    EXPECT_EQ(outVector[0], 0);
    // The last sample as well as the first, so the wrap is seen at both ends of the block.
    EXPECT_EQ(outVector[63], 0);
}

// Blur at width 17: the last vector step ends at column 15 and filters it;
// column 16 stays a copy.
TEST(VideoKernelEquality, BlurTailFiltersTheLastInnerColumn) {
    if ((ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    ZetVideoKernels vector{};
    ZetVideoKernelTableBuild(&vector, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, ZetVideoKernelVersionsGet());
    // Three rows are the fewest with a row between the first and the last, and that middle row is
    // the only one filtered when both flags are clear.
    uint8_t src[3 * 17] = {}, dst[3 * 17];
    for (int r = 0; r < 3; ++r)
        src[17 * r + 16] = 160;
    // A fill that is neither 0 nor 160, so a byte the routine never wrote cannot pass for an
    // expected one.
    std::fill(std::begin(dst), std::end(dst), 77);
    vector.BlurPlane(src, 17, 17, 3, dst, 17, ZET_FALSE, ZET_FALSE);
    // Column 14 has only zero columns beside it, so it stays 0 although it is filtered.
    EXPECT_EQ(dst[17 + 14], 0);
    // Column 15 has the three 160s of column 16 on its right. Had it merely been copied, it would
    // read 0.
    EXPECT_EQ(dst[17 + 15], 30); // (3 x 160 + 8) >> 4
    EXPECT_EQ(dst[17 + 16], 160);
    EXPECT_EQ(dst[15], 0); // first and last rows are copies
    EXPECT_EQ(dst[34 + 16], 160);
}

// 5 x 5 smoothing of a 16 x 16 block with every flag clear: rows and columns
// 0, 1, 14 and 15 are the source's, the inner 12 x 12 are filtered.
TEST(VideoKernelEquality, StrengthSmoothingCopiesTwoSamplesAtClearEdges) {
    if ((ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    ZetVideoKernels portable{}, vector{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    ZetVideoKernelTableBuild(&vector, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, ZetVideoKernelVersionsGet());
    uint8_t src[16 * 16], expected[16 * 16], actual[16 * 16];
    // Neighbouring samples differ strongly, so the filter changes nearly every sample it touches
    // and copied ones can be told from filtered ones.
    for (int i = 0; i < 16 * 16; ++i)
        src[i] = (uint8_t)(i * 37 % 251);
    std::vector<uint8_t> scratch(ZetVideoSmoothPlaneStrengthScratchSize(16, 16));
    // The portable routine is given no scratch area. Only the vector form below gets one, sized by
    // the helper.
    portable.SmoothPlaneStrength(src, 16, 16, 16, expected, 16, nullptr, ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                 10);
    vector.SmoothPlaneStrength(src, 16, 16, 16, actual, 16, scratch.data(), ZET_FALSE, ZET_FALSE, ZET_FALSE,
                               ZET_FALSE, 10);
    int filtered = 0;
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            // True for rows and columns 0, 1, 14 and 15, which leaves 12 x 12 = 144 inner samples.
            const bool edge = r < 2 || r > 13 || c < 2 || c > 13;
            if (edge)
                EXPECT_EQ(actual[16 * r + c], src[16 * r + c]) << r << "," << c;
            else
                filtered += actual[16 * r + c] != src[16 * r + c] ? 1 : 0;
            // Checked for every sample, edges included, against the portable output.
            EXPECT_EQ(actual[16 * r + c], expected[16 * r + c]) << r << "," << c;
        }
    }
    // Guards against a routine that copies the whole block. More than 100 of the 144 inner samples
    // must change, and the rest may keep their value by chance.
    EXPECT_GT(filtered, 100); // strength 10: every neighbour weighs 10, the centre 16
}

// Bilinear at 3 destination columns is the portable routine's: the work area
// (and the bytes around it) stay as they were.
TEST(VideoKernelEquality, NarrowBilinearScaleLeavesTheWorkAreaAlone) {
    if ((ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    ZetVideoKernels portable{}, vector{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    ZetVideoKernelTableBuild(&vector, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, ZetVideoKernelVersionsGet());
    // Two rows of 7 samples, uneven in the first and a plain ramp in the second, each reduced to 3
    // columns.
    const uint8_t src[2 * 7] = {10, 200, 30, 40, 250, 60, 70, 1, 2, 3, 4, 5, 6, 7};
    uint8_t expected[2 * 3], actual[2 * 3];
    // 64 guard bytes, 8 bytes of work area for each of the 3 columns, and 64 more guard bytes, 152
    // in all.
    std::vector<uint8_t> guarded(64 + 3 * 8 + 64, 0xA5);
    portable.ScaleHorizontalBilinear(src, 7, 7, 2, expected, 3, 3, nullptr);
    // Gets the middle of the guarded area as its work area, so writes into it or just beside it on
    // either side leave a trace.
    vector.ScaleHorizontalBilinear(src, 7, 7, 2, actual, 3, 3, guarded.data() + 64);
    EXPECT_EQ(std::vector<uint8_t>(actual, actual + 6), std::vector<uint8_t>(expected, expected + 6));
    // All 152 bytes must still hold the fill.
    EXPECT_EQ(std::count(guarded.begin(), guarded.end(), 0xA5), (std::ptrdiff_t)guarded.size());
}

// The 16-bit horizontal pass reads two elements beyond each row end where the
// portable one clamps; on rows the 16-bit vertical pass wrote (with its end
// copies) the two agree, first and last columns included.
TEST(VideoKernelEquality, From16ScaleOnVerticalPassRowsEqualsThePortable) {
    if ((ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    ZetVideoKernels portable{}, vector{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    ZetVideoKernelTableBuild(&vector, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, ZetVideoKernelVersionsGet());
    // The pitch of 48 leaves 11 elements beyond the 37 samples, more than the two before and three
    // after that the padding takes.
    const int32_t srcWidth = 37, srcHeight = 30, rows = 20, dstWidth = 29, pitch = 48;
    std::vector<uint8_t> src((size_t)srcWidth * srcHeight);
    // Every seventh sample jumps to 255, which puts hard edges at changing columns of the rows.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (uint8_t)(i % 7 == 0 ? 255 : i * 29 % 256);
    // One row more than needed, as the plane starts at element 2. The last padding element is 2 +
    // 19 x 48 + 39 = 953 of 1008.
    std::vector<int16_t> area((size_t)pitch * (rows + 1), 0);
    // Both horizontal passes below read this one intermediate plane, so a difference in their
    // output can come only from them.
    vector.ScaleVerticalBicubicTo16(src.data(), srcWidth, srcWidth, srcHeight, area.data() + 2, pitch, rows);
    std::vector<uint8_t> expected((size_t)dstWidth * rows), actual((size_t)dstWidth * rows), work(8 * dstWidth);
    // No work area for the portable pass. The vector pass gets 8 bytes per target column.
    portable.ScaleHorizontalBicubicFrom16(area.data() + 2, pitch, srcWidth, rows, expected.data(), dstWidth,
                                          dstWidth, nullptr);
    vector.ScaleHorizontalBicubicFrom16(area.data() + 2, pitch, srcWidth, rows, actual.data(), dstWidth, dstWidth,
                                        work.data());
    EXPECT_EQ(actual, expected);
    // Already covered by the comparison above. Checking the end columns singly names the row when
    // the padding is at fault.
    for (int32_t r = 0; r < rows; ++r) {
        EXPECT_EQ(actual[(size_t)r * dstWidth], expected[(size_t)r * dstWidth]) << r;
        EXPECT_EQ(actual[(size_t)r * dstWidth + dstWidth - 1], expected[(size_t)r * dstWidth + dstWidth - 1]) << r;
    }
}

// Below 24 destination columns the filtered 2:1 downscale is the portable
// routine's; at 24 and beyond the vector steps (8 or 16 outputs, the last one
// moved back to end at the last inner output) give the same bytes.
TEST(VideoKernelEquality, FilteredHalfDownscaleAroundItsVectorWidth) {
    const uint32_t features = ZetVideoKernelFeaturesFromProcessor();
    if ((features & ZET_VIDEO_CPU_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    ZetVideoKernels portable{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    // The two levels lead to different step widths, so the move back of the last step is tried
    // with both.
    for (uint32_t level : {ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 |
                                                                       ZET_VIDEO_CPU_SSSE3 | ZET_VIDEO_CPU_AVX2}) {
        // The second level is passed over on a machine without all of its features.
        if ((features & level) != level)
            continue;
        ZetVideoKernels vector{};
        ZetVideoKernelTableBuild(&vector, level, ZetVideoKernelVersionsGet());
        // 23, 24 and 25 straddle the switch from the portable routine. 33, 34, 49 and 50 lie just
        // past multiples of 16, where the last step has to move back by different amounts.
        for (int32_t width : {16, 23, 24, 25, 33, 34, 40, 49, 50}) {
            SCOPED_TRACE(testing::Message() << "features " << level << " width " << width);
            const int32_t height = 6;
            // Twice the target in both directions and nothing around it: width 50 gives 100 x 12 =
            // 1200 bytes.
            std::vector<uint8_t> src((size_t)2 * width * 2 * height);
            for (size_t i = 0; i < src.size(); ++i)
                src[i] = (uint8_t)(i * 53 % 256);
            std::vector<uint8_t> expected((size_t)width * height), actual(expected.size());
            // Both flags are clear, as they must be here, because the source has no rows above or
            // below it.
            portable.DownscaleHalfFiltered(src.data(), 2 * width, expected.data(), width, width, height, ZET_FALSE,
                                           ZET_FALSE);
            vector.DownscaleHalfFiltered(src.data(), 2 * width, actual.data(), width, width, height, ZET_FALSE,
                                         ZET_FALSE);
            EXPECT_EQ(actual, expected);
        }
    }
}

// Noise cursors just before the end of the dither table: the vector exports'
// runs of 8, 16 and 32 values cross into its copied head and must read what
// the portable routine reads by position.
TEST(VideoKernelEquality, DitheredExportsReadAcrossTheNoiseTableEnd) {
    const uint32_t features = ZetVideoKernelFeaturesFromProcessor();
    ZetVideoKernels portable{}, vector{};
    ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
    // Built with everything this machine offers, so which step width is tried depends on the
    // processor. There is no skip when a feature is missing.
    ZetVideoKernelTableBuild(&vector, features, ZetVideoKernelVersionsGet());
    // 96 pixels are whole runs of 8, 16 and 32, so the vector steps cover each row without a tail.
    constexpr int32_t kWidth = 96, kHeight = 6;
    // Chroma is 48 x 3, so u and v hold 144 samples each.
    std::vector<uint8_t> y((size_t)kWidth * kHeight), u((size_t)kWidth / 2 * kHeight / 2), v(u.size());
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = (uint8_t)(i * 37 % 251);
    for (size_t i = 0; i < u.size(); ++i)
        u[i] = (uint8_t)(i * 53 % 241), v[i] = (uint8_t)(255 - i * 29 % 233);
    using Export = ZetVideoExportKernel ZetVideoKernels::*;
    const struct {
        const char *name;
        Export member;
    } slots[] = {{"RGBA", &ZetVideoKernels::I420ToRgba},
                 {"BGRA", &ZetVideoKernels::I420ToBgra},
                 {"BGRA BT.709", &ZetVideoKernels::I420ToBgraBt709},
                 {"ARGB", &ZetVideoKernels::I420ToArgb},
                 {"ABGR", &ZetVideoKernels::I420ToAbgr}};
    for (uint32_t cursor : {0x3fe0u, 0x3ff8u, 0x3ff0u}) {
        // Lives through all the exports of this cursor. Every draw returns the same value, so the
        // portable and the vector export start at the same place in the noise.
        RandomFromArena::Fixed fixed(cursor);
        for (const auto &slot : slots) {
            // Starts at 1 because these cases are about reading the noise table. The general
            // export runs also draw 0 and 4.
            for (int32_t dither = 1; dither <= 3; ++dither) {
                SCOPED_TRACE(testing::Message() << slot.name << " cursor " << cursor << " dither " << dither);
                // Different fills, 1 and 2, so a byte that neither export writes is reported as a
                // difference.
                std::vector<uint8_t> expected((size_t)4 * kWidth * kHeight, 1), actual(expected.size(), 2);
                (portable.*slot.member)(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                                        expected.data(), 4 * kWidth, kWidth, kHeight, dither);
                (vector.*slot.member)(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, actual.data(),
                                      4 * kWidth, kWidth, kHeight, dither);
                EXPECT_EQ(actual, expected);
            }
        }
    }
}
