// Pictures and the decoded picture buffer: construction, growth, border
// padding and crop, gap filling, sliding window, each memory management
// operation and each list modification command, written as tables whose
// expected states come from the standard's marking rules worked by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "h264/ZetH264Dpb.h"
#include "support/ZetTestAllocator.h"

namespace {

// "S:a,b L:c@i" with each picture's flags: r used for reference, b base used,
// n non-existing; then list 0 as frame numbers.
std::string Describe(const ZetH264Dpb &dpb) {
    // The text exposes pointer identity as well as flags. A picture stored twice in a list is
    // printed twice with the same flags, because both entries read the one picture, so 3rb,3rb
    // means two entries for one picture and not two pictures.
    std::string out = "S:";
    const auto picture = [](const ZetH264Picture *p) {
        std::string s = std::to_string(p->frameNum);
        // The long-term index is printed only for pictures whose own longTerm flag is set, not for
        // whatever sits in the long-term list. An entry such as 2@0r therefore checks the flag,
        // the index and the list membership together.
        if (p->longTerm)
            s += "@" + std::to_string(p->longTermFrameIdx);
        if (p->usedForReference)
            s += "r";
        if (p->baseUsedForReference)
            s += "b";
        if (p->nonExisting)
            s += "n";
        return s;
    };
    for (uint32_t k = 0; k < dpb.shortTermCount; ++k)
        out += (k ? "," : "") + picture(dpb.shortTerm[k]);
    out += " L:";
    for (uint32_t k = 0; k < dpb.longTermCount; ++k)
        out += (k ? "," : "") + picture(dpb.longTerm[k]);
    return out;
}

// A null entry prints as "-", so a hole in the list shows up in the comparison instead of being
// dereferenced. The loop stops at list0Size, so entries left over beyond it do not count.
std::string List0(const ZetH264Dpb &dpb) {
    std::string out;
    for (uint32_t k = 0; k < dpb.list0Size; ++k)
        out += (k ? "," : "") + (dpb.list0[k] ? std::to_string(dpb.list0[k]->frameNum) : std::string("-"));
    return out;
}

// Pictures in use that no list holds (the kept reference may be one).
int StrayPictures(const ZetH264Dpb &dpb) {
    // The count adds up booleans: a picture contributes 1 when it is marked in use and the buffer
    // does not find it among its references. A result above 0 means a buffer that would stay
    // occupied although nothing refers to it.
    int stray = 0;
    for (uint32_t k = 0; k < dpb.pictureCount; ++k)
        stray += dpb.pictures[k]->inUse && !ZetH264DpbIsReference(&dpb, dpb.pictures[k]);
    return stray;
}

// Fixture that owns one buffer of 32x32 pictures per test. Build must run before anything else
// touches dpb_. A test that needs a fresh buffer for each table row destructs the old one itself
// and calls Build again, and TearDown then destructs the last one.
class H264Dpb : public ::testing::Test {
  protected:
    // n is the number of reference frames; the tests below see n + 3 pictures, for example 4 for n
    // = 1 and 19 for n = 16, with the scratch picture last. The half-sample planes are not
    // requested here.
    void Build(uint32_t n, uint32_t maxFrameNum = 16, uint32_t mode = ZET_H264_TEMPORAL_STANDARD) {
        // Mode and frame number range go in before construction, since the constructor derives its
        // starting state from them: with a maximum of 16, prevRefFrameNum starts at 15.
        dpb_.temporalMode = mode;
        dpb_.maxFrameNum = maxFrameNum;
        ASSERT_EQ(ZetH264DpbConstruct(&dpb_, n, 32, 32, ZET_FALSE, allocator_), &dpb_);
        // A failed ASSERT above leaves only this function, not the test, so the flag is set after
        // it. TearDown then does not destruct a buffer whose first construction never succeeded.
        built_ = true;
    }
    void TearDown() override {
        if (built_)
            ZetH264DpbDestruct(&dpb_);
    }
    // Decodes a reference picture with the given marking; returns the marking status.
    int32_t Decode(uint32_t frameNum, const ZetH264RefPicHandling &header = {}, bool keepFirst = false) {
        // The arguments after the frame number are the reference flag, the request for a base link
        // to the picture itself, and the output flag. The growth test below checks them one by one
        // on the returned picture.
        ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(&dpb_, frameNum, ZET_TRUE, ZET_FALSE, 1);
        // EXPECT is used because this function returns a value, and the ASSERT macros compile only
        // in functions that return void.
        EXPECT_NE(picture, nullptr);
        // Building the list takes a header it may write to, so it works on a copy. The marking
        // further down reads the caller's untouched header.
        ZetH264RefPicHandling list = header;
        const int32_t status = ZetH264DpbBuildReferenceList(&dpb_, &list, picture, frameNum, 0, ZET_FALSE,
                                                            ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE);
        EXPECT_EQ(status, 0) << "list for frame " << frameNum;
        // The list has to be built before the marking, because marking changes the short-term and
        // long-term lists that it is built from. The last argument stays false, so the picture is
        // stored as a decoded picture and not as a base representation.
        return ZetH264DpbMarkDecodedPicture(&dpb_, &header, picture, ZET_TRUE, keepFirst ? ZET_TRUE : ZET_FALSE,
                                            ZET_FALSE);
    }

    // Declared before dpb_, so it is destroyed after it. TearDown runs before either and returns
    // the pictures' memory while the allocator still exists.
    ZetTestAllocator allocator_;
    ZetH264Dpb dpb_{};
    bool built_ = false;
};

} // namespace

// One 48x32 picture goes through construction, padding, cropping and unmarking in turn, and then
// the 16-bit kind is checked. The steps share the picture, so the crop checks depend on the
// strides established at the start.
TEST(H264Picture, KindsGeometryPaddingAndCrop) {
    ZetTestAllocator allocator;
    ZetH264Picture picture;
    ASSERT_EQ(ZetH264PictureConstruct(&picture, 48, 32, ZET_TRUE, ZET_TRUE, allocator), &picture);
    // The luma border is 32 samples on either side, giving a stride of 112; chroma has half of
    // that, 16 on either side of 24, giving 56.
    EXPECT_EQ(picture.lumaStride, 48 + 64);
    EXPECT_EQ(picture.chromaStride, 24 + 32);
    // The sample pointer is the buffer start moved by 32 border rows and 32 border columns. That
    // is what makes negative row and column offsets valid down to -32.
    EXPECT_EQ(picture.luma, picture.lumaBuffer + 32 * (48 + 64) + 32);
    EXPECT_EQ(picture.cb, picture.cbBuffer + 16 * (24 + 32) + 16);
    EXPECT_EQ(picture.half[2], picture.halfBuffers[2] + 32 * (48 + 64) + 32);
    EXPECT_EQ(picture.reference, 1);
    EXPECT_EQ(picture.outputFlag, 1);
    EXPECT_TRUE(ZetH264PictureIsWritable(&picture));

    // Padding replicates the edge samples into the whole border.
    for (uint32_t i = 0; i < 32; ++i)
        for (uint32_t j = 0; j < 48; ++j)
            picture.luma[i * picture.lumaStride + j] = (uint8_t)(i * 7 + j);
    // The chroma values run from 100 to 138 and so never wrap in 8 bits, unlike the luma pattern.
    // Both planes get the same samples, so either can be used to check a corner.
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t j = 0; j < 24; ++j)
            picture.cb[i * picture.chromaStride + j] = picture.cr[i * picture.chromaStride + j] = (uint8_t)(100 + i + j);
    ZetH264PicturePadBorders(&picture);
    // The stride is held as a signed value so that products such as -32 * s remain negative
    // offsets from the first visible sample.
    const int32_t s = picture.lumaStride;
    // This is the first byte of the luma buffer, the furthest point the padding has to reach.
    EXPECT_EQ(picture.luma[-32 * s - 32], 0);                 // top-left corner from (0, 0)
    // Row -1, column 79: 47 is the last picture column and 32 more lead to the outermost border
    // column. The row just above the picture must repeat row 0, so the value is 47.
    EXPECT_EQ(picture.luma[-1 * s + 47 + 32], 47);            // top-right from (0, 47)
    EXPECT_EQ(picture.luma[(31 + 32) * s - 32], 31 * 7);      // bottom-left from (31, 0)
    // The source sample is 31 * 7 + 47 = 264, which is stored as 8. The cast makes the expected
    // value wrap just as the stored one did.
    EXPECT_EQ(picture.luma[(31 + 32) * s + 47 + 31], (uint8_t)(31 * 7 + 47));
    EXPECT_EQ(picture.luma[5 * s - 1], 35);                   // left of row 5
    EXPECT_EQ(picture.cr[-16 * picture.chromaStride + 23 + 16], 100 + 23);
    EXPECT_EQ(picture.cb[(15 + 16) * picture.chromaStride - 16], 100 + 15);

    // Crop in chroma samples: 1 top, 2 bottom, 3 left, 0 right.
    ZetH264PictureSetCrop(&picture, 1, 2, 3, 0);
    // One chroma sample covers two luma samples in both directions, so 3 on the left takes 6 luma
    // columns and 1 + 2 rows take 6 luma rows, leaving 42x26. The Y pointer moves by 2 rows and 6
    // columns, the U pointer by 1 row and 3 columns.
    EXPECT_EQ(ZetYuv420ImageGetWidth(&picture.image), 48u - 6);
    EXPECT_EQ(ZetYuv420ImageGetHeight(&picture.image), 32u - 6);
    EXPECT_EQ(ZetYuv420ImageGetYData(&picture.image), picture.luma + 2 * s + 6);
    EXPECT_EQ(ZetYuv420ImageGetUData(&picture.image), picture.cb + picture.chromaStride + 3);
    ZetH264PictureSetCrop(&picture, 0, 0, 13, 12); // 50 > 48 columns: refused, window kept
    EXPECT_EQ(ZetYuv420ImageGetWidth(&picture.image), 48u - 6);
    // A crop is measured from the full picture and not from the current window: zeros bring the
    // origin back to the first sample instead of keeping the earlier crop.
    ZetH264PictureSetCrop(&picture, 0, 0, 0, 0);
    EXPECT_EQ(ZetYuv420ImageGetYData(&picture.image), picture.luma);

    // Unmark keeps samples, frame number and type.
    picture.frameNum = 9;
    picture.temporalType = 3;
    // The flags are all raised first, so that the sum of zero after the unmark proves that each
    // one was cleared and was not merely zero from the start.
    picture.inUse = picture.longTerm = picture.usedForReference = picture.baseUsedForReference = 1;
    picture.nonExisting = picture.halfValid = 1;
    picture.outputFlag = 0;
    picture.base = &picture;
    ZetH264PictureUnmark(&picture);
    EXPECT_EQ(picture.inUse + picture.longTerm + picture.usedForReference + picture.baseUsedForReference +
                  picture.nonExisting + picture.halfValid,
              0);
    EXPECT_EQ(picture.base, nullptr);
    // Unmarking puts the output flag back to 1, the value a newly constructed picture has. It was
    // set to 0 above so that the change can be seen.
    EXPECT_EQ(picture.outputFlag, 1);
    EXPECT_EQ(picture.frameNum, 9u);
    EXPECT_EQ(picture.temporalType, 3u);
    ZetH264PictureDestruct(&picture);

    // The 16-bit kind.
    ZetH264Picture wide;
    // This kind keeps its planes in one array of six buffers: 0 to 3 are luma and the last one is
    // cr. For 32x16 the strides are 32 + 64 = 96 and 16 + 32 = 48, counted in samples.
    ASSERT_EQ(ZetH264PictureConstructPadded(&wide, 32, 16, ZET_TRUE, allocator), &wide);
    EXPECT_EQ(wide.lumaStride, 96);
    EXPECT_EQ(wide.chromaStride, 48);
    EXPECT_EQ(wide.wideLuma[3], wide.wideBuffers[3] + 32 * 96 + 32);
    EXPECT_EQ(wide.wideCr, wide.wideBuffers[5] + 16 * 48 + 16);
    wide.wideLuma[0][15 * 96 + 31 + 32 + 31 * 96] = 1; // last sample of the bottom-right border
    ZetH264PictureDestruct(&wide);
    // Destructing a null picture has to be accepted and do nothing.
    ZetH264PictureDestruct(nullptr);

}

// Each allocation of both picture kinds and of the buffer fails in turn: a
// null result with nothing leaked, until every allocation succeeds.
TEST(H264Picture, EveryAllocationFailureLeavesNothing) {
    // A table row couples a construction with the exact number of allocations it makes. Adding or
    // removing an allocation in the constructors means changing the number here as well.
    struct Case {
        const char *name;
        long allocations;
        // The callback destructs what it built before it returns true, so in both outcomes the
        // heap must be empty afterwards.
        std::function<bool(ZetAllocator *)> build; // builds and destructs; false when construction failed
    } const cases[] = {
        {"8-bit with half-sample planes", 3 + 3 + 3 + 1, // the last: half-sample tile states
         [](ZetAllocator *a) {
             ZetH264Picture p;
             if (ZetH264PictureConstruct(&p, 32, 16, ZET_TRUE, ZET_TRUE, a) == nullptr)
                 return false;
             ZetH264PictureDestruct(&p);
             return true;
         }},
        {"16-bit with four luma buffers", 6,
         [](ZetAllocator *a) {
             ZetH264Picture p;
             if (ZetH264PictureConstructPadded(&p, 32, 16, ZET_TRUE, a) == nullptr)
                 return false;
             ZetH264PictureDestruct(&p);
             return true;
         }},
        {"buffer of 1 reference frame", 1 + 4 * (1 + 6),
         [](ZetAllocator *a) {
             ZetH264Dpb dpb{};
             dpb.maxFrameNum = 16;
             if (ZetH264DpbConstruct(&dpb, 1, 32, 16, ZET_FALSE, a) == nullptr)
                 return false;
             ZetH264DpbDestruct(&dpb);
             return true;
         }},
    };
    for (const Case &c : cases) {
        // The loop has no limit of its own. With 6 allocations, positions 1 to 6 must make
        // construction fail, and position 7 is never reached by an allocation, so construction
        // succeeds and the loop ends.
        for (long failAt = 1;; ++failAt) {
            SCOPED_TRACE(testing::Message() << c.name << " failing allocation " << failAt);
            ZetTestAllocator heap;
            // A fresh heap and a fresh failing wrapper are made for each position, so blocks
            // leaked by one attempt cannot be hidden by or charged to another.
            ZetFailingAllocator failing(heap, failAt);
            const bool built = c.build(&failing.base);
            EXPECT_EQ(heap.liveBlocks(), 0u);
            if (built) {
                EXPECT_EQ(failAt, c.allocations + 1);
                break;
            }
            // Stops the loop when construction still fails although more allocations have been let
            // through than the table allows. Without it a constructor that never succeeds would
            // loop forever.
            ASSERT_LE(failAt, c.allocations);
        }
    }
}

TEST(H264DpbConstruct, TemporalLevelsAndConstructionLimits) {
    // Modes 0 and 1 have a single level and modes 2 to 4 have as many levels as their number.
    // Modes 5 and 7 check that values beyond those give 2.
    const struct {
        uint32_t mode, levels;
    } levels[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 2}, {7, 2}};
    for (const auto &c : levels)
        EXPECT_EQ(ZetH264GetNumTemporalLevels(c.mode), c.levels) << c.mode;

    ZetTestAllocator allocator;
    ZetH264Dpb dpb{};
    dpb.maxFrameNum = 16;
    // 17 reference frames are one more than the limit. The refusal must come before anything is
    // allocated, which the zero count on the next line shows.
    EXPECT_EQ(ZetH264DpbConstruct(&dpb, 17, 16, 16, ZET_FALSE, allocator), nullptr);
    EXPECT_EQ(allocator.allocations(), 0u);
    ASSERT_EQ(ZetH264DpbConstruct(&dpb, 16, 16, 16, ZET_TRUE, allocator), &dpb);
    // 16 references plus 3 further pictures. The scratch picture takes the last slot, 18, and does
    // without half-sample planes even though they were requested for the buffer.
    EXPECT_EQ(dpb.pictureCount, 19u);
    EXPECT_EQ(dpb.scratch, dpb.pictures[18]);
    EXPECT_EQ(dpb.scratch->halfBuffers[0], nullptr); // the scratch picture never has them
    EXPECT_NE(dpb.pictures[17]->halfBuffers[0], nullptr);
    // The starting value is the frame number just before 0 modulo 16, so a stream that starts at
    // frame 0 shows no gap.
    EXPECT_EQ(dpb.prevRefFrameNum, 15u);
    ZetH264DpbDestruct(&dpb);
}

// Holding a copy of a picture's image shares its samples and makes it unwritable. This stands for
// a caller that keeps output images and forces the decoder to look for another picture.
TEST_F(H264Dpb, GrowsToTwentyOnePicturesWhileOutputImagesAreHeld) {
    Build(1); // 4 pictures
    std::vector<ZetYuv420Image> held(ZET_H264_DPB_MAX_PICTURES);
    for (uint32_t k = 0; k < ZET_H264_DPB_MAX_PICTURES; ++k) {
        // The pictures are requested as non-references and never marked, so it is only the held
        // image copy that pushes the next request on to the following slot.
        ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(&dpb_, k, ZET_FALSE, ZET_FALSE, 1);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture, dpb_.pictures[k]) << k;
        // The first four requests use the pictures that construction made; from the fifth on each
        // request adds one, so k = 4 gives a count of 5.
        EXPECT_EQ(dpb_.pictureCount, std::max(4u, k + 1));
        ZetYuv420ImageConstructCopy(&held[k], &picture->image);
    }
    // Full: no growth beyond 21, and the first free picture comes back although shared.
    ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(&dpb_, 99, ZET_TRUE, ZET_TRUE, 0);
    EXPECT_EQ(dpb_.pictureCount, 21u);
    EXPECT_EQ(picture, dpb_.pictures[0]);
    // The index of the chosen picture is remembered. This call also passes the other values of the
    // three flags, which the next lines read back: a base link to itself, reference set and output
    // off.
    EXPECT_EQ(dpb_.lastDecodingChoice, 0);
    EXPECT_EQ(picture->base, picture);
    EXPECT_EQ(picture->reference, 1);
    EXPECT_EQ(picture->outputFlag, 0);
    EXPECT_FALSE(ZetH264PictureIsWritable(picture));
    // Pictures in use are never chosen.
    for (uint32_t k = 0; k < dpb_.pictureCount; ++k)
        dpb_.pictures[k]->inUse = 1;
    // Sharing is only a preference, but use is a hard rule: when each picture is in use and the
    // buffer is at its limit, the result is null, and callers must handle that.
    EXPECT_EQ(ZetH264DpbGetDecodingPicture(&dpb_, 1, ZET_TRUE, ZET_FALSE, 1), nullptr);
    for (auto &image : held)
        ZetYuv420ImageDestruct(&image);
}

TEST_F(H264Dpb, GrownPictureTakesTheCropOfTheFirst) {
    // With 0 references the buffer starts with 3 pictures, so three held images are enough to make
    // the next request grow it.
    Build(0);
    // The order is top, bottom, left, right in chroma samples. A picture made later must have the
    // same window: width 32 - 2 * (2 + 1) = 26 and height 32 - 2 * 1 = 30.
    ZetH264DpbSetCrop(&dpb_, 1, 0, 2, 1);
    std::vector<ZetYuv420Image> held(3);
    for (int k = 0; k < 3; ++k)
        ZetYuv420ImageConstructCopy(&held[k], &ZetH264DpbGetDecodingPicture(&dpb_, 0, ZET_FALSE, ZET_FALSE, 1)->image);
    ZetH264Picture *grown = ZetH264DpbGetDecodingPicture(&dpb_, 0, ZET_FALSE, ZET_FALSE, 1);
    ASSERT_EQ(dpb_.pictureCount, 4u);
    EXPECT_EQ(grown, dpb_.pictures[3]);
    EXPECT_EQ(ZetYuv420ImageGetWidth(&grown->image), 32u - 6);
    EXPECT_EQ(ZetYuv420ImageGetHeight(&grown->image), 32u - 2);
    EXPECT_EQ(ZetYuv420ImageGetYData(&grown->image), grown->luma + 2 * grown->lumaStride + 4);
    EXPECT_EQ(ZetYuv420ImageGetVData(&grown->image), grown->cr + grown->chromaStride + 2);
    for (auto &image : held)
        ZetYuv420ImageDestruct(&image);
}

TEST_F(H264Dpb, FrameNumberGaps) {
    // Two references (prevRef - 1, prevRef) are decoded first, then the gap
    // before `current` is filled.
    struct {
        const char *name;
        // A gap is the run of missing frame numbers between prevRef and current. With 14 and 1
        // modulo 16 these are 15 and 0; with 3 and 6 they are 4 and 5, which equals n = 2 and so
        // empties the lists instead of filling them.
        uint32_t n, prevRef, current;
        const char *state;
        // After filling, this is the last frame number filled in. When the gap empties the lists
        // it becomes the current frame number, and without a gap it stays as it was.
        uint32_t prevAfter;
    } const cases[] = {
        {"gap of 2 wraps modulo 16", 4, 14, 1, "S:13r,14r,15rbn,0rbn L:", 0},
        {"no gap", 4, 5, 6, "S:4r,5r L:", 5},
        {"gap of n empties", 2, 3, 6, "S: L:", 6},
        {"gap above n", 2, 3, 10, "S: L:", 10},
        {"gap of n - 1 slides", 3, 5, 8, "S:5r,6rbn,7rbn L:", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (built_)
            ZetH264DpbDestruct(&dpb_);
        Build(c.n);
        // Decode never fills gaps itself, so starting at a frame such as 13 right after
        // construction creates no non-existing pictures and the lists hold just these two frames.
        ASSERT_EQ(Decode(c.prevRef - 1), 0);
        ASSERT_EQ(Decode(c.prevRef), 0);
        // The current picture is chosen before the gap is filled and is not yet marked in use.
        // Filling needs pictures too, so it must be told which one to leave alone.
        ZetH264Picture *current = ZetH264DpbGetDecodingPicture(&dpb_, c.current, ZET_TRUE, ZET_FALSE, 1);
        ASSERT_EQ(ZetH264DpbFillFrameNumGap(&dpb_, current), 0);
        EXPECT_EQ(Describe(dpb_), c.state);
        EXPECT_EQ(dpb_.prevRefFrameNum, c.prevAfter);
        EXPECT_EQ(current->inUse, 0); // never taken for a gap
        EXPECT_EQ(StrayPictures(dpb_), 0);
    }
}

// Two short-term slots are filled and a third frame pushes out the oldest. The second half checks
// that the window counts list entries rather than distinct pictures.
TEST_F(H264Dpb, SlidingWindowKeepsNReferences) {
    Build(2);
    ASSERT_EQ(Decode(0), 0);
    ASSERT_EQ(Decode(1), 0);
    ASSERT_EQ(Decode(2), 0);
    EXPECT_EQ(Describe(dpb_), "S:1r,2r L:");
    EXPECT_EQ(StrayPictures(dpb_), 0);

    // One picture stored as base representation and as decoded picture: the
    // window removes its first entry and takes only its base flag.
    ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(&dpb_, 3, ZET_TRUE, ZET_TRUE, 1);
    const ZetH264RefPicHandling header{};
    // Storing the base representation takes a slot of its own: frame 1 slides out and frame 3
    // enters with only the base flag.
    ASSERT_EQ(ZetH264DpbMarkDecodedPicture(&dpb_, &header, picture, ZET_FALSE, ZET_FALSE, ZET_TRUE), 0);
    EXPECT_EQ(Describe(dpb_), "S:2r,3b L:");
    // The second store of the same picture pushes out frame 2. Both entries now point to one
    // picture, which is why both show both flags.
    ASSERT_EQ(ZetH264DpbMarkDecodedPicture(&dpb_, &header, picture, ZET_TRUE, ZET_FALSE, ZET_FALSE), 0);
    EXPECT_EQ(Describe(dpb_), "S:3rb,3rb L:");
    dpb_.maxReferences = 1;
    ZetH264DpbSlidingWindow(&dpb_);
    EXPECT_EQ(Describe(dpb_), "S:3r L:");
    // One entry still refers to the picture, so losing the other must not free it.
    EXPECT_EQ(picture->inUse, 1);
}

TEST_F(H264Dpb, MemoryManagementOperations) {
    // Frames 0..3 are short-term references (n = 5); frame 4 carries the
    // operations. picNumX = 4 - (difference + 1).
    using Op = ZetH264MemoryManagementOperation;
    // In an operation the second value is the difference minus 1, the fourth the long-term index
    // and the fifth the highest index plus 1. For example {3, 1, 0, 0, 0} in frame 4 picks 4 - 2 =
    // 2 and gives it index 0, while in frame 3 it picks frame 1.
    struct {
        const char *name;
        std::vector<Op> before; // operations of frame 3
        std::vector<Op> operations;
        // Status 15 is the result of an operation 3 that finds no short-term picture. In the last
        // row frame 3 has just emptied the lists, and 4 - 8 = -4, or 12 modulo 16, names no stored
        // frame.
        int32_t status;
        const char *state;
        // Short-term pictures come first from newest to oldest, and long-term pictures follow
        // them. That is why frame 2 moves to the end once it has become long-term.
        const char *list0; // for frame 5
    } const cases[] = {
        {"1: frame 1 leaves", {}, {{1, 2, 0, 0, 0}}, 0, "S:0r,2r,3r,4r L:", "4,3,2,0"},
        {"1: missing frame changes nothing", {}, {{1, 9, 0, 0, 0}}, 0, "S:0r,1r,2r,3r,4r L:", "4,3,2,1,0"},
        {"3: frame 2 becomes long-term 0", {}, {{3, 1, 0, 0, 0}}, 0, "S:0r,1r,3r,4r L:2@0r", "4,3,1,0,2"},
        {"2: long-term 0 leaves", {{3, 1, 0, 0, 0}}, {{2, 0, 0, 0, 0}}, 0, "S:0r,2r,3r,4r L:", "4,3,2,0"},
        {"4 with 0 removes every long-term", {{4, 0, 0, 0, 2}, {3, 0, 0, 1, 0}, {3, 1, 0, 0, 0}},
         {{4, 0, 0, 0, 0}}, 0, "S:0r,3r,4r L:", "4,3,0"},
        {"4 with 1 keeps index 0", {{4, 0, 0, 0, 2}, {3, 0, 0, 1, 0}, {3, 1, 0, 0, 0}},
         {{4, 0, 0, 0, 1}}, 0, "S:0r,3r,4r L:1@0r", "4,3,0,1"},
        {"5 empties both lists", {{3, 0, 0, 0, 0}}, {{5, 0, 0, 0, 0}}, 0, "S:4r L:", "4"},
        {"6: current long-term 0", {}, {{1, 0, 0, 0, 0}, {6, 0, 0, 0, 0}}, 0, "S:0r,1r,2r L:4@0r", "2,1,0,4"},
        {"6 replaces long-term 0", {{3, 0, 0, 0, 0}}, {{6, 0, 0, 0, 0}}, 0, "S:0r,1r,3r L:4@0r", "3,1,0,4"},
        {"3 without a short-term picture", {{5, 0, 0, 0, 0}}, {{3, 7, 0, 0, 0}}, 15, "S:3r L:", "3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (built_)
            ZetH264DpbDestruct(&dpb_);
        // With 5 references, frames 0 to 4 just fit, so any frame missing from the expected state
        // was removed by an operation and not by the sliding window.
        Build(5);
        for (uint32_t f = 0; f < 3; ++f)
            ASSERT_EQ(Decode(f), 0);
        ZetH264RefPicHandling before{};
        if (!c.before.empty()) {
            // The flag is raised only for rows with earlier operations; the others leave frame 3
            // to the sliding window. Slots that are not filled stay zero, and operation 0 ends the
            // list.
            before.adaptive_ref_pic_marking_mode_flag = 1;
            for (size_t k = 0; k < c.before.size(); ++k)
                before.operations[k] = c.before[k];
        }
        ASSERT_EQ(Decode(3, before), 0);
        ZetH264RefPicHandling header{};
        header.adaptive_ref_pic_marking_mode_flag = 1;
        for (size_t k = 0; k < c.operations.size(); ++k)
            header.operations[k] = c.operations[k];
        EXPECT_EQ(Decode(4, header), c.status);
        EXPECT_EQ(Describe(dpb_), c.state);
        EXPECT_EQ(StrayPictures(dpb_), 0); // a failed operation 3 returns before frame 4 is stored
        ZetH264DpbInitReferenceList(&dpb_, ZET_FALSE);
        EXPECT_EQ(List0(dpb_), c.list0);
    }
}

// A frame can occupy two short-term entries, one as base representation and one as decoded
// picture. The test checks that the two uses are removed separately and that the picture is freed
// only when both are gone.
TEST_F(H264Dpb, BaseRepresentationMarking) {
    Build(4);
    const ZetH264RefPicHandling plain{};
    for (uint32_t f = 0; f < 2; ++f) {
        ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(&dpb_, f, ZET_TRUE, ZET_TRUE, 1);
        // The base representation is stored first and the decoded picture second. After two frames
        // the four slots are full, so the next frame has to displace something.
        ASSERT_EQ(ZetH264DpbMarkDecodedPicture(&dpb_, &plain, picture, ZET_FALSE, ZET_FALSE, ZET_TRUE), 0);
        ASSERT_EQ(ZetH264DpbMarkDecodedPicture(&dpb_, &plain, picture, ZET_TRUE, ZET_FALSE, ZET_FALSE), 0);
    }
    EXPECT_EQ(Describe(dpb_), "S:0rb,0rb,1rb,1rb L:");

    // Base operation 1 on frame 0 (2 - (1 + 1)): only its base flag and entry go.
    ZetH264RefPicHandling header{};
    header.adaptive_ref_base_pic_marking_mode_flag = 1;
    header.baseOperations[0] = {1, 1, 0};
    ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(&dpb_, 2, ZET_TRUE, ZET_TRUE, 1);
    ASSERT_EQ(ZetH264DpbMarkDecodedPicture(&dpb_, &header, picture, ZET_FALSE, ZET_FALSE, ZET_TRUE), 0);
    // The base operation makes room by itself: one entry of frame 0 goes and the base entry of
    // frame 2 comes in, so there are still four entries and the window has nothing to remove.
    EXPECT_EQ(Describe(dpb_), "S:0r,1rb,1rb,2b L:");
    EXPECT_EQ(dpb_.shortTerm[0]->base, nullptr); // frame 0 lost its base link
    // The decoded picture's marking slides frame 0 out.
    ASSERT_EQ(ZetH264DpbMarkDecodedPicture(&dpb_, &plain, picture, ZET_TRUE, ZET_FALSE, ZET_FALSE), 0);
    EXPECT_EQ(Describe(dpb_), "S:1rb,1rb,2rb,2rb L:");
    ZetH264DpbInitReferenceList(&dpb_, ZET_TRUE);
    EXPECT_EQ(List0(dpb_), "2,2,1,1");
    EXPECT_EQ(StrayPictures(dpb_), 0);
    // Long-term 0 stored as base representation and as decoded picture: base
    // operation 2 takes the base entry only, operation 2 then frees it.
    ZetH264Picture *longTerm = ZetH264DpbGetDecodingPicture(&dpb_, 3, ZET_TRUE, ZET_TRUE, 1);
    ZetH264DpbMarkCurrentLongTerm(&dpb_, longTerm, ZET_TRUE, 0);
    // Storing the same picture again at index 0 adds a second entry and does not replace the
    // first, unlike a different picture taking over the index.
    ZetH264DpbMarkCurrentLongTerm(&dpb_, longTerm, ZET_FALSE, 0);
    EXPECT_EQ(Describe(dpb_), "S:1rb,1rb,2rb,2rb L:3@0rb,3@0rb");
    ZetH264DpbUnmarkLongTerm(ZET_TRUE, &dpb_, 0);
    EXPECT_EQ(Describe(dpb_), "S:1rb,1rb,2rb,2rb L:3@0r");
    // Dropping the long-term base entry keeps the base link, whereas the short-term base operation
    // above cleared it.
    EXPECT_EQ(longTerm->base, longTerm);
    ZetH264DpbUnmarkLongTerm(ZET_FALSE, &dpb_, 0);
    EXPECT_EQ(Describe(dpb_), "S:1rb,1rb,2rb,2rb L:");
    EXPECT_EQ(longTerm->inUse, 0);
}

// Keeping applies to the picture at the head of list 0. Marking then takes it out of the lists but
// leaves it in use, and the buffer remembers it until it is released.
TEST_F(H264Dpb, KeptReferenceIsOnlyTakenOutOfLists) {
    Build(4);
    for (uint32_t f = 0; f < 3; ++f)
        ASSERT_EQ(Decode(f), 0);
    ZetH264RefPicHandling header{};
    header.adaptive_ref_pic_marking_mode_flag = 1;
    // The difference is 0, so the operation names frame 3 - 1 = 2. That is also the newest
    // reference and therefore entry 0 of the list built for frame 3.
    header.operations[0] = {1, 0, 0, 0, 0}; // frame 2, list 0 entry 0
    ASSERT_EQ(Decode(3, header, true), 0);
    ZetH264Picture *kept = dpb_.keptReference;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->frameNum, 2u);
    EXPECT_EQ(Describe(dpb_), "S:0r,1r,3r L:");
    EXPECT_EQ(kept->inUse, 1);
    EXPECT_FALSE(ZetH264DpbIsReference(&dpb_, kept));
    // Not an exact single entry: the kept reference heads list 0.
    ZetH264DpbInitReferenceList(&dpb_, ZET_FALSE);
    ASSERT_EQ(ZetH264DpbUseKeptReference(&dpb_), 0);
    // The list just built was 3,1,0. The kept frame 2 takes the place of entry 0 instead of being
    // inserted before it, so the length stays 3.
    EXPECT_EQ(List0(dpb_), "2,1,0");
    ASSERT_EQ(ZetH264DpbReleaseKeptReference(&dpb_), 0);
    // The picture is freed on release because no list holds it any more.
    EXPECT_EQ(kept->inUse, 0);
    EXPECT_EQ(dpb_.keptReference, nullptr);
    EXPECT_EQ(StrayPictures(dpb_), 0);
    // Operation 5 forgets and unmarks a kept reference too.
    dpb_.keptReference = dpb_.shortTerm[0];
    ZetH264DpbUnmarkAll(&dpb_);
    EXPECT_EQ(dpb_.keptReference, nullptr);
    EXPECT_EQ(StrayPictures(dpb_), 0);
    // Without a kept reference the call succeeds and has nothing to do; only a kept picture that
    // has lost its in-use mark gives status 2.
    EXPECT_EQ(ZetH264DpbUseKeptReference(&dpb_), 0);
    // A kept reference no longer in use is an error.
    dpb_.keptReference = dpb_.pictures[0];
    dpb_.pictures[0]->inUse = 0;
    EXPECT_EQ(ZetH264DpbUseKeptReference(&dpb_), 2);
}

TEST_F(H264Dpb, ListModificationCommands) {
    using Command = ZetH264RefListModification;
    // Frames 13, 14, 15, 0 are short-term (frame 0 long-term 0 where asked);
    // the current frame is 1 with MaxFrameNum 16.
    struct {
        const char *name;
        bool longTermZero;
        // A command holds the idc, the difference minus 1 and the long-term number. The closing
        // {3, 0, 0} is needed because the unused slots are zero, and a zero slot would itself read
        // as an idc 0 command that subtracts 1.
        std::vector<Command> commands;
        int32_t status;
        // The unmodified order is 0,15,14,13: frame numbers above the current 1 count as 16 lower,
        // so 15 is -1 and 0 is the newest. A command moves its picture to the next position and
        // the others close up behind it.
        const char *list0;
    } const cases[] = {
        {"no command", false, {{3, 0, 0}}, 0, "0,15,14,13"},
        {"idc 0: 1 - 2 wraps to 15", false, {{0, 1, 0}, {3, 0, 0}}, 0, "15,0,14,13"},
        {"idc 0: 1 - 3 wraps to 14", false, {{0, 2, 0}, {3, 0, 0}}, 0, "14,0,15,13"},
        {"idc 1: 1 + 12 is 13", false, {{1, 11, 0}, {3, 0, 0}}, 0, "13,0,15,14"},
        {"idc 1: 1 + 14 is 15", false, {{1, 13, 0}, {3, 0, 0}}, 0, "15,0,14,13"},
        {"idc 1: 1 + 15 wraps to 0", false, {{1, 14, 0}, {3, 0, 0}}, 0, "0,15,14,13"},
        {"each prediction from the last", false, {{0, 2, 0}, {1, 0, 0}, {0, 1, 0}, {3, 0, 0}}, 0, "14,15,13,0"},
        {"idc 2: long-term 0 first", true, {{2, 0, 0}, {3, 0, 0}}, 0, "0,15,14,13"},
        {"idc 2 after a short-term", true, {{0, 1, 0}, {2, 0, 0}, {3, 0, 0}}, 0, "15,0,14,13"},
        {"missing short-term frame 11", false, {{0, 5, 0}, {3, 0, 0}}, 15, "13,15,14,13"},
        {"missing long-term index 1", true, {{2, 0, 1}, {3, 0, 0}}, 15, "13,14,13"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (built_)
            ZetH264DpbDestruct(&dpb_);
        Build(4);
        // The order matters, since frame 0 is decoded after 15 and the numbers wrap between them.
        // The four frames fill the four reference slots.
        for (uint32_t f : {13u, 14u, 15u, 0u}) {
            ZetH264RefPicHandling marking{};
            if (f == 0 && c.longTermZero) {
                marking.adaptive_ref_pic_marking_mode_flag = 1;
                // Frame 0 marks itself as long-term 0 while it is being stored, so three
                // short-term frames and one long-term frame remain.
                marking.operations[0] = {6, 0, 0, 0, 0};
            }
            ASSERT_EQ(Decode(f, marking), 0);
        }
        ZetH264RefPicHandling header{};
        // The value is a count minus 1, so four entries are active and the stored references can
        // all appear.
        header.num_ref_idx_l0_active_minus1 = 3;
        header.ref_pic_list_modification_flag_l0 = 1;
        for (size_t k = 0; k < c.commands.size(); ++k)
            header.modifications[k] = c.commands[k];
        ZetH264Picture *current = ZetH264DpbGetDecodingPicture(&dpb_, 1, ZET_TRUE, ZET_FALSE, 1);
        // The flag is raised by hand because nothing has marked the picture yet. Without it the
        // check after a failed build would pass even if the build never cleared it.
        current->inUse = 1;
        EXPECT_EQ(ZetH264DpbBuildReferenceList(&dpb_, &header, current, 1, 0, ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE),
                  c.status);
        EXPECT_EQ(List0(dpb_), c.list0);
        EXPECT_EQ(current->inUse, c.status == 0 ? 1 : 0); // a failure unmarks the current picture
    }
}

namespace {

// "idc:value" for each written command (value: abs_diff_pic_num_minus1 or long_term_pic_num).
std::string Commands(const ZetH264RefPicHandling &header) {
    std::string out;
    if (!header.ref_pic_list_modification_flag_l0)
        return out;
    for (const auto &c : header.modifications) {
        if (c.modification_of_pic_nums_idc == 3)
            break;
        // Commands with idc 2 carry their number in a different field from idc 0 and 1, so 2:1
        // names long-term number 1 while 0:1 means a step back of 2.
        out += (out.empty() ? "" : ",") + std::to_string(c.modification_of_pic_nums_idc) + ":" +
               std::to_string(c.modification_of_pic_nums_idc == 2 ? c.long_term_pic_num : c.abs_diff_pic_num_minus1);
    }
    return out;
}

// Expected tables name pictures by their slot, which stays fixed while frame numbers change. A
// pointer that is not in the buffer gives -1, which matches no expected slot.
int IndexOf(const ZetH264Dpb &dpb, const ZetH264Picture *picture) {
    for (uint32_t k = 0; k < dpb.pictureCount; ++k) {
        if (dpb.pictures[k] == picture)
            return (int)k;
    }
    return -1;
}

// One coded picture with what is asked for and what must come out. Only kind is an input; buffer,
// type, reference flag, list and written commands are compared with the result.
struct PatternStep {
    uint32_t kind;
    int buffer;
    uint32_t type;
    int reference;
    std::vector<int> list0; // buffer indices
    const char *commands;
};

} // namespace

// Runs the encoder's side of the buffer: the buffer itself picks the picture and writes marking
// and list commands into the header, where the tests above supply those as input.
class H264DpbPattern : public H264Dpb {
  protected:
    // Codes the steps as the encoder does: picture choice, list, store when a reference.
    void Run(const std::vector<PatternStep> &steps, bool secondReference, bool allReference) {
        ZetH264DpbFlush(&dpb_, nullptr);
        for (size_t i = 0; i < steps.size(); ++i) {
            const PatternStep &step = steps[i];
            SCOPED_TRACE(testing::Message() << "picture " << i);
            ZetH264RefPicHandling header{};
            header.long_term_reference_flag = 1; // cleared by the choice unless written
            // The step index serves as the frame number, for pictures that are not references too.
            // The tables have 16 steps and the range is 16, so the numbers never wrap within a
            // run.
            ZetH264Picture *picture = ZetH264DpbGetFreePicture(&dpb_, &header, (uint32_t)i, ZET_TRUE, step.kind,
                                                               allReference ? ZET_TRUE : ZET_FALSE);
            ASSERT_NE(picture, nullptr);
            EXPECT_EQ(IndexOf(dpb_, picture), step.buffer);
            EXPECT_EQ(picture->temporalType, step.type);
            EXPECT_EQ(picture->reference, step.reference);
            EXPECT_EQ(picture->frameNum, (uint32_t)i);
            // The header came in with this flag at 1, so the check shows that the choice always
            // writes it: it ends up 1 only for kind 3 in mode 4 and 0 otherwise.
            EXPECT_EQ(header.long_term_reference_flag, step.kind == 3 && dpb_.temporalMode == 4 ? 1 : 0);
            // The copy is taken before the list is built, so it holds the marking operations but
            // not the list commands. Its index equals the step number as long as Run is called
            // once in a test.
            marking_.push_back(header);
            ASSERT_EQ(ZetH264DpbBuildReferenceList(&dpb_, &header, picture, (uint32_t)i, 0, ZET_FALSE, ZET_FALSE,
                                                   secondReference ? ZET_TRUE : ZET_FALSE,
                                                   allReference ? ZET_TRUE : ZET_FALSE, ZET_FALSE),
                      0);
            std::vector<int> list;
            for (uint32_t k = 0; k < dpb_.list0Size; ++k)
                list.push_back(IndexOf(dpb_, dpb_.list0[k]));
            EXPECT_EQ(list, step.list0);
            EXPECT_EQ(Commands(header), step.commands);
            // Pictures that are not references leave the lists alone, so their slot can be handed
            // out again two steps later.
            if (picture->reference) {
                ASSERT_EQ(ZetH264DpbStoreReference(&dpb_, picture), 0);
            }
        }
    }
    std::vector<ZetH264RefPicHandling> marking_;
};

TEST_F(H264DpbPattern, TwoLevelsAlternateKeyAndLevelOnePictures) {
    Build(2, 16, ZET_H264_TEMPORAL_TWO_LEVELS); // keys 0 and 1, level 1 is the last (4)
    EXPECT_EQ(dpb_.pictures[4]->temporalType, 1u);
    // The first picture lists buffer 1 although the flush has emptied the reference lists, so the
    // reference is chosen by its role. From the second picture on it is the key picture stored
    // last, which already heads the default order, and no command is needed.
    Run({{1, 0, 0, 1, {1}, ""},
         {0, 4, 1, 0, {0}, ""},
         {0, 1, 0, 1, {0}, ""},
         {0, 4, 1, 0, {1}, ""},
         {0, 0, 0, 1, {1}, ""},
         {3, 1, 0, 1, {0}, ""}, // kind 3 restarts on a key buffer
         {0, 4, 1, 0, {1}, ""},
         {0, 0, 0, 1, {1}, ""},
         {0, 4, 1, 0, {0}, ""},
         {0, 1, 0, 1, {0}, ""},
         {0, 4, 1, 0, {1}, ""},
         {0, 0, 0, 1, {1}, ""},
         {0, 4, 1, 0, {0}, ""},
         {0, 1, 0, 1, {0}, ""}, // the phase wraps after 8
         {0, 4, 1, 0, {1}, ""},
         {0, 0, 0, 1, {1}, ""}},
        false, false);
}

TEST_F(H264DpbPattern, ThreeLevels) {
    Build(2, 16, ZET_H264_TEMPORAL_THREE_LEVELS); // keys 0, 1; level 1 is 2; level 2 the last (4)
    // At picture 4 the reference wanted is buffer 0, but buffer 2 was stored after it. The newest
    // reference is therefore not the right one, and the command 0:1, a step back of 2, is written.
    Run({{1, 0, 0, 1, {1}, "0:1"},
         {0, 4, 1, 0, {0}, ""},
         {0, 2, 2, 1, {0}, ""},
         {0, 4, 3, 0, {2}, ""},
         {0, 1, 0, 1, {0}, "0:1"},
         {0, 4, 1, 0, {1}, ""},
         {0, 2, 2, 1, {1}, ""},
         {0, 4, 3, 0, {2}, ""},
         {0, 0, 0, 1, {1}, "0:1"},
         {0, 4, 1, 0, {0}, ""},
         {0, 2, 2, 1, {0}, ""},
         {0, 4, 3, 0, {2}, ""},
         {0, 1, 0, 1, {0}, "0:1"},
         {0, 4, 1, 0, {1}, ""},
         {0, 2, 2, 1, {1}, ""},
         {0, 4, 3, 0, {2}, ""}},
        false, false);
}

TEST_F(H264DpbPattern, ThreeLevelsAllReference) {
    Build(4, 16, ZET_H264_TEMPORAL_THREE_LEVELS); // level 2 is the last (6)
    // With each picture stored, the distances grow: picture 4 refers to picture 0, four back,
    // which is written as 0:3. Picture 2 refers to the same picture two back, written as 0:1.
    Run({{1, 0, 0, 1, {1}, "0:3"},
         {0, 6, 1, 1, {0}, ""},
         {0, 2, 2, 1, {0}, "0:1"},
         {0, 6, 3, 1, {2}, ""},
         {0, 1, 0, 1, {0}, "0:3"},
         {0, 6, 1, 1, {1}, ""},
         {0, 2, 2, 1, {1}, "0:1"},
         {0, 6, 3, 1, {2}, ""},
         {0, 0, 0, 1, {1}, "0:3"},
         {0, 6, 1, 1, {0}, ""},
         {3, 1, 0, 1, {0}, "0:1"}, // kind 3 restarts the phase; the list follows the frame number
         {0, 6, 1, 1, {2}, ""},
         {0, 2, 2, 1, {1}, "0:3"},
         {0, 6, 3, 1, {1}, ""},
         {0, 0, 0, 1, {1}, "0:1"},
         {0, 6, 1, 1, {2}, ""}},
        false, true);
}

TEST_F(H264DpbPattern, FourLevelsWithLongTermRotation) {
    Build(4, 16, ZET_H264_TEMPORAL_FOUR_LEVELS); // keys 0, 1; rotation 2, 3, 4; level 1 is 5, level 2 is 6
    // Pictures of kind 1 take the next rotation buffer and become long-term, so they are named
    // with 2:index. Phase 4 uses key buffer 0 as a short-term picture instead, and the picture
    // after it needs no command since that is the newest reference.
    Run({{3, 2, 0, 1, {4}, "2:0"},
         {0, 6, 1, 0, {2}, "2:0"},
         {0, 5, 2, 1, {2}, "2:0"},
         {0, 6, 3, 0, {5}, ""},
         {1, 3, 0, 1, {2}, "2:0"},
         {0, 6, 1, 0, {3}, "2:1"},
         {0, 5, 2, 1, {3}, "2:1"},
         {0, 6, 3, 0, {5}, ""},
         {0, 0, 4, 1, {3}, "2:1"},
         {0, 6, 5, 0, {0}, ""},
         {0, 5, 6, 1, {0}, ""},
         {0, 6, 7, 0, {5}, ""},
         {1, 4, 0, 1, {3}, "2:1"}, // the rotation moves on: index 0 again
         {0, 6, 1, 0, {4}, "2:0"},
         {0, 5, 2, 1, {4}, "2:0"},
         {0, 6, 3, 0, {5}, ""}},
        false, false);
    // Kind 1 writes operations 4 (two indices) and 6 (the next index).
    const ZetH264RefPicHandling &kind1 = marking_[4];
    EXPECT_EQ(kind1.adaptive_ref_pic_marking_mode_flag, 1);
    EXPECT_EQ(kind1.operations[0].memory_management_control_operation, 4);
    // A maximum of 2 allows the indices 0 and 1. This operation comes first so that index 1 is
    // permitted by the time operation 6 assigns it.
    EXPECT_EQ(kind1.operations[0].max_long_term_frame_idx_plus1, 2);
    EXPECT_EQ(kind1.operations[1].memory_management_control_operation, 6);
    EXPECT_EQ(kind1.operations[1].long_term_frame_idx, 1);
    EXPECT_EQ(kind1.operations[2].memory_management_control_operation, 0);
    // Frame numbers: buffer 5 (frame 14) twice, long-term buffers 4 (frame 12,
    // which took index 0 from buffer 2) and 3 (frame 4).
    EXPECT_EQ(Describe(dpb_), "S:14,14 L:12@0,4@1");
    // Buffer 2 lost index 0 to buffer 4 and no other list holds it, so it must be free for the
    // next turn of the rotation.
    EXPECT_EQ(dpb_.pictures[2]->inUse, 0);

    // A flush restores the key roles.
    ZetH264DpbFlush(&dpb_, nullptr);
    // The run used and retyped these buffers, so the values can only be right if the flush writes
    // them again and does more than clear the lists.
    EXPECT_EQ(dpb_.keyPictures[0]->temporalType, 4u);
    EXPECT_EQ(dpb_.keyPictures[1]->temporalType, 8u);
    EXPECT_EQ(dpb_.keyIndex, 1u);
    EXPECT_EQ(dpb_.rotationIndex, 2u);
    EXPECT_EQ(dpb_.maxLongTermFrameIdx, 1);
    EXPECT_EQ(dpb_.phase, 0u);
    EXPECT_EQ(dpb_.shortTermCount + dpb_.longTermCount + dpb_.list0Size, 0u);
    EXPECT_EQ(StrayPictures(dpb_), 0);
}

TEST_F(H264DpbPattern, FourLevelsWithSecondReference) {
    Build(4, 16, ZET_H264_TEMPORAL_FOUR_LEVELS);
    // The second entry appears only once a second picture is available: picture 4 finds just the
    // long-term buffer 2, while picture 5 can list buffer 3 at index 1 followed by buffer 2 at
    // index 0.
    Run({{3, 2, 0, 1, {4}, "2:0"},
         {0, 6, 1, 0, {2}, "2:0"},
         {0, 5, 2, 1, {2}, "2:0"},
         {0, 6, 3, 0, {5, 2}, "0:0,2:0"},
         {1, 3, 0, 1, {2}, "2:0"},
         {0, 6, 1, 0, {3, 2}, "2:1,2:0"},
         {0, 5, 2, 1, {3, 2}, "2:1,2:0"},
         {0, 6, 3, 0, {5, 3}, "0:0,2:1"},
         {0, 0, 4, 1, {3, 2}, "2:1,2:0"},
         {0, 6, 5, 0, {0, 3}, "0:0,2:1"}, // type 5 refers to the key picture
         {0, 5, 6, 1, {0, 3}, "0:0,2:1"},
         {0, 6, 7, 0, {5, 3}, "0:0,2:1"},
         {1, 4, 0, 1, {3, 2}, "2:1,2:0"}, // buffer 4 takes index 0 from buffer 2
         {0, 6, 1, 0, {4, 3}, "2:0,2:1"},
         {0, 5, 2, 1, {4, 3}, "2:0,2:1"},
         {0, 6, 3, 0, {5, 4}, "0:0,2:0"}},
        true, false);
    // The second kind-1 picture takes index 0 (buffer 3 holds 1); two short-term
    // pictures (the window slid at frames 8 and 10): no third operation.
    const ZetH264RefPicHandling &kind1 = marking_[12];
    EXPECT_EQ(kind1.operations[1].memory_management_control_operation, 6);
    EXPECT_EQ(kind1.operations[1].long_term_frame_idx, 0);
    EXPECT_EQ(kind1.operations[2].memory_management_control_operation, 0);
    EXPECT_EQ(dpb_.longTerm[0], dpb_.pictures[4]);
    // The encoder's list before coding agrees for a phase-3 picture.
    ASSERT_EQ(ZetH264DpbSetupReferenceList(&dpb_, ZET_FALSE, ZET_TRUE, 3), 0);
    // The two entries equal the list of the last step, {5, 4}, which was also a phase 3 picture.
    // The encoder may therefore search with this list before the header exists.
    EXPECT_EQ(IndexOf(dpb_, dpb_.list0[0]), 5);
    EXPECT_EQ(IndexOf(dpb_, dpb_.list0[1]), 4);
}

TEST_F(H264Dpb, SubsampledChains) {
    Build(1); // 4 pictures of 32x32
    // Two halvings are requested, so a 32x32 picture leads to one of 16x16 and that one to one of
    // 8x8, linked through smaller and, in the other direction, larger.
    ASSERT_EQ(ZetH264DpbAllocSubsampledPictures(&dpb_, 2, allocator_), 0);
    for (uint32_t k = 0; k < dpb_.pictureCount; ++k) {
        ZetH264Picture *p = dpb_.pictures[k];
        // The scratch picture gets no chain, so code that walks to the smaller pictures must
        // expect a null pointer there.
        if (p == dpb_.scratch) {
            EXPECT_EQ(p->smaller, nullptr);
            continue;
        }
        ASSERT_NE(p->smaller, nullptr);
        EXPECT_EQ(p->smaller->width, 16u);
        EXPECT_EQ(p->smaller->larger, p);
        ASSERT_NE(p->smaller->smaller, nullptr);
        EXPECT_EQ(p->smaller->smaller->height, 8u);
        EXPECT_EQ(p->smaller->smaller->smaller, nullptr);
        // The chain pictures have half-sample planes although the buffer was built without them
        // for its full-size pictures.
        EXPECT_NE(p->smaller->half[0], nullptr);
        // The coarse motion search reads up to 16 samples outside a chain picture.
        EXPECT_GE(p->smaller->lumaStride, (int32_t)p->smaller->width + 32) << "no borders";
    }
    // The chains are freed on their own and the links are cleared, so the buffer itself stays
    // usable and can be destructed normally in TearDown.
    ZetH264DpbFreeSubsampledPictures(&dpb_);
    EXPECT_EQ(dpb_.pictures[0]->smaller, nullptr);
}

TEST_F(H264DpbPattern, FourLevelsAllReference) {
    Build(6, 16, ZET_H264_TEMPORAL_FOUR_LEVELS); // keys 0, 1; rotation 2, 3, 4; level 1 is 5, level 2 the last (8)
    // The pictures at odd steps are references here as well, so the window works much harder.
    // Buffer 8 is stored every second step, and buffer 2 stays reachable for picture 8 only
    // because it is long-term.
    Run({{3, 2, 0, 1, {4}, "2:0"},
         {0, 8, 1, 1, {2}, "2:0"},
         {0, 5, 2, 1, {2}, "2:0"},
         {0, 8, 3, 1, {5}, ""},
         {0, 1, 4, 1, {2}, "2:0"},
         {0, 8, 5, 1, {1}, ""},
         {0, 5, 6, 1, {1}, "0:1"},
         {0, 8, 7, 1, {5}, ""},
         {1, 3, 0, 1, {2}, "2:0"},
         {2, 4, 0, 1, {3}, "2:1"},
         {0, 8, 1, 1, {4}, "2:1"},
         {0, 5, 2, 1, {4}, "2:1"},
         {0, 8, 3, 1, {5}, ""},
         {0, 0, 4, 1, {4}, "2:1"},
         {0, 8, 5, 1, {0}, ""},
         {0, 5, 6, 1, {0}, "0:1"}},
        false, true);
    // Five short-term pictures at a kind-1 picture: a third operation and the
    // base operation free the oldest (difference 4).
    const ZetH264RefPicHandling &kind1 = marking_[8];
    EXPECT_EQ(kind1.operations[1].long_term_frame_idx, 1);
    EXPECT_EQ(kind1.operations[2].memory_management_control_operation, 1);
    // At picture 8 one long-term and five short-term pictures fill the six slots, the latter being
    // frames 3 to 7. The oldest is 8 - (4 + 1) = 3, and removing it makes room for the new
    // long-term picture.
    EXPECT_EQ(kind1.operations[2].difference_of_pic_nums_minus1, 4);
    EXPECT_EQ(kind1.operations[3].memory_management_control_operation, 0);
    EXPECT_EQ(kind1.adaptive_ref_base_pic_marking_mode_flag, 1);
    EXPECT_EQ(kind1.baseOperations[0].memory_management_base_control_operation, 1);
    EXPECT_EQ(kind1.baseOperations[0].difference_of_base_pic_nums_minus1, 4);
    EXPECT_EQ(kind1.baseOperations[1].memory_management_base_control_operation, 0);
    // Kind 2 keeps the index of the newest long-term picture; four short-term: no third operation.
    const ZetH264RefPicHandling &kind2 = marking_[9];
    // Because the index is reused, buffer 4 replaces buffer 3 and the number of long-term pictures
    // does not change. No short-term picture has to leave for it.
    EXPECT_EQ(kind2.operations[1].long_term_frame_idx, 1);
    EXPECT_EQ(kind2.operations[2].memory_management_control_operation, 0);
    EXPECT_EQ(kind2.adaptive_ref_base_pic_marking_mode_flag, 0);
    // Buffer 4 took index 1 from buffer 3.
    EXPECT_EQ(dpb_.pictures[3]->inUse, 0);
    EXPECT_EQ(dpb_.longTermCount, 2u);
    EXPECT_EQ(dpb_.longTerm[1], dpb_.pictures[4]);
}

// Outside the layered modes a picture that is not a reference goes to the scratch slot and a
// reference gets the first free one. The end of the test covers the two ways the choice can fail.
TEST_F(H264Dpb, EncoderChoiceInStandardModes) {
    Build(1);
    ZetH264RefPicHandling header{};
    // Set beforehand so that the check after the call shows that the choice clears marking left
    // over in the header.
    header.adaptive_ref_pic_marking_mode_flag = 1;
    ZetH264Picture *scratch = ZetH264DpbGetFreePicture(&dpb_, &header, 5, ZET_FALSE, 0, ZET_FALSE);
    EXPECT_EQ(scratch, dpb_.scratch);
    EXPECT_EQ(header.adaptive_ref_pic_marking_mode_flag, 0);
    ZetH264Picture *reference = ZetH264DpbGetFreePicture(&dpb_, &header, 6, ZET_TRUE, 0, ZET_FALSE);
    EXPECT_EQ(reference, dpb_.pictures[0]);
    EXPECT_EQ(reference->frameNum, 6u);
    ASSERT_EQ(ZetH264DpbStoreReference(&dpb_, reference), 0);
    // Storing a reference also moves the previous reference frame number on, here from its
    // starting value to 6.
    EXPECT_EQ(dpb_.prevRefFrameNum, 6u);
    ASSERT_EQ(ZetH264DpbSetupReferenceList(&dpb_, ZET_FALSE, ZET_FALSE, 0), 0);
    for (uint32_t k = 0; k < dpb_.pictureCount; ++k)
        dpb_.pictures[k]->inUse = 1;
    // The encoder's choice returns null when no picture is free, so the result must be checked
    // before use.
    EXPECT_EQ(ZetH264DpbGetFreePicture(&dpb_, &header, 7, ZET_TRUE, 0, ZET_FALSE), nullptr);
    // Mode 5 reports two levels in the level table but has no picture pattern. The choice gives
    // null even for a picture that is not a reference, and the list setup returns status 2.
    dpb_.temporalMode = 5;
    EXPECT_EQ(ZetH264DpbGetFreePicture(&dpb_, &header, 7, ZET_FALSE, 0, ZET_FALSE), nullptr);
    EXPECT_EQ(ZetH264DpbSetupReferenceList(&dpb_, ZET_FALSE, ZET_FALSE, 0), 2);
}
