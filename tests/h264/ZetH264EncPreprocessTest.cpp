// Preprocessing: edge extension into the encoder's own copy (the caller's
// planes, exactly as large as the picture, stay untouched), the work slots by
// temporal phase, the lower layers against the video library's scaler, the
// 28-sample border extension of reference pictures and when it is skipped,
// equal results for every band count, and the base layer's records reset in
// every band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "video/ZetVideoPlane.h"
#include "video/ZetVideoScale.h"
#include "ZetH264EncTestCoder.h"

using namespace zet_h264_enc_test;

namespace {

// An image whose planes hold exactly w x h (and w/2 x h/2) samples.
struct ExactImage {
    // Luma first, then the two half-size chroma planes. The struct owns them, and the destructor
    // releases image before them because image was built from them.
    ZetVideoPlane planes[3]{};
    ZetYuv420Image image{};
    ExactImage(uint32_t w, uint32_t h, ZetAllocator *allocator) {
        ZetVideoPlaneConstruct(&planes[0], w, h, 8, 0, 0, nullptr, allocator);
        ZetVideoPlaneConstruct(&planes[1], w / 2, h / 2, 8, 0, 0, nullptr, allocator);
        ZetVideoPlaneConstruct(&planes[2], w / 2, h / 2, 8, 0, 0, nullptr, allocator);
        ZetYuv420ImageConstructFromVideoPlanes(&image, &planes[0], &planes[1], &planes[2]);
        for (uint32_t p = 0; p < 3; ++p) {
            // Mix receives plane, row and column, so the content varies in all three and a copy
            // taken from the wrong row or plane shows up. Rows are addressed by pitch, which need
            // not equal the width.
            const uint32_t pw = ZetVideoPlaneGetWidth(&planes[p]), ph = ZetVideoPlaneGetHeight(&planes[p]);
            for (uint32_t y = 0; y < ph; ++y)
                for (uint32_t x = 0; x < pw; ++x)
                    ZetVideoPlaneGetData(&planes[p])[y * ZetVideoPlaneGetPitch(&planes[p]) + x] =
                        (uint8_t)Mix(p * 1000003u + y * 977u + x);
        }
    }
    ~ExactImage() {
        ZetYuv420ImageDestruct(&image);
        for (ZetVideoPlane &plane : planes)
            ZetVideoPlaneDestruct(&plane);
    }
    // Collects only the visible samples, row by row, so bytes between the width and the pitch
    // never affect a comparison.
    std::string Bytes(uint32_t p) const {
        const uint32_t pw = ZetVideoPlaneGetWidth(&planes[p]), ph = ZetVideoPlaneGetHeight(&planes[p]);
        std::string s;
        for (uint32_t y = 0; y < ph; ++y)
            s.append((const char *)ZetVideoPlaneGetData(&planes[p]) + y * ZetVideoPlaneGetPitch(&planes[p]), pw);
        return s;
    }
};

// Rows of a picture plane as strings, for whole-plane comparisons.
std::string PlaneBytes(const uint8_t *origin, int32_t stride, uint32_t w, uint32_t h) {
    // origin is the top-left sample to read. The row offset is computed as ptrdiff_t because
    // stride is signed and y is not; mixing them directly would turn a negative stride into a huge
    // offset. A single row may pass stride 0.
    std::string s;
    for (uint32_t y = 0; y < h; ++y)
        s.append((const char *)origin + (ptrdiff_t)y * stride, w);
    return s;
}

// -1 when equal, else the first differing byte (gtest would print megabytes).
int64_t FirstDifference(const std::string &a, const std::string &b) {
    if (a == b)
        return -1;
    // The four-iterator form stops at the end of the shorter string, so strings that differ only
    // in length give the shorter length: "abc" against "abcd" returns 3.
    const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return mismatch.first - a.begin();
}

// Joins luma, cb and cr at the picture's own size, borders left out, so one string comparison
// covers all three planes.
std::string PictureBytes(const ZetH264Picture *p) {
    return PlaneBytes(p->luma, p->lumaStride, p->width, p->height) +
           PlaneBytes(p->cb, p->chromaStride, p->width / 2, p->height / 2) +
           PlaneBytes(p->cr, p->chromaStride, p->width / 2, p->height / 2);
}

class Preprocess : public EncoderTest {};

TEST_F(Preprocess, EdgesAreExtendedInTheEncodersCopyOnly) {
    struct Case {
        uint32_t height;
        uint32_t missingRows; // luma rows below the picture up to whole macroblocks
        bool repeated;        // else filled with 128
    };
    // 1280 is 80 whole macroblocks, so only rows are missing. 718 rounds up to 720 and lacks 2
    // rows, which are repeated; 690 rounds up to 704 and lacks 14, which become grey.
    for (const Case &k : {Case{718, 2, true}, Case{690, 14, false}}) {
        Output out(allocator);
        Config c(1280, k.height);
        Build(c);
        ExactImage input(1280, k.height, allocator);
        // Taken before the call, so that a write into the caller's planes during encoding shows as
        // a difference afterwards.
        const std::string before[3] = {input.Bytes(0), input.Bytes(1), input.Bytes(2)};
        ASSERT_EQ(Encode(out, &input.image), 0u);
        for (uint32_t p = 0; p < 3; ++p)
            EXPECT_EQ(input.Bytes(p), before[p]) << "plane " << p;
        const ZetH264Picture *coded = e.banding.pictures[0].source;
        ASSERT_EQ(coded->height, k.height + k.missingRows);
        const uint8_t *last = ZetYuv420ImageGetYData(&input.image) + (k.height - 1) * ZetYuv420ImageGetYStride(&input.image);
        const std::string lastRow((const char *)last, 1280), grey(1280, (char)128);
        // Runs over the added rows only, 718 and 719 in the first case. One row is read at a time,
        // hence the stride of 0.
        for (uint32_t y = k.height; y < coded->height; ++y)
            EXPECT_EQ(PlaneBytes(coded->luma + y * coded->lumaStride, 0, 1280, 1), k.repeated ? lastRow : grey)
                << "row " << y;
        const uint8_t *lastCb =
            ZetYuv420ImageGetUData(&input.image) + (k.height / 2 - 1) * ZetYuv420ImageGetUStride(&input.image);
        const std::string lastCbRow((const char *)lastCb, 640), greyCb(640, (char)128);
        // Chroma has half the rows: for 718 the picture ends at row 358 and only row 359 is added;
        // for 690, rows 345 to 351 are.
        for (uint32_t y = k.height / 2; y < coded->height / 2; ++y)
            EXPECT_EQ(PlaneBytes(coded->cb + y * coded->chromaStride, 0, 640, 1), k.repeated ? lastCbRow : greyCb)
                << "chroma row " << y;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(Preprocess, ColumnsAndRowsRepeatedBelowEightMissingElseGrey) {
    struct Case {
        uint32_t w, h;
        bool repeatColumns, repeatRows;
    };
    // The sizes sit around the limit in a 32 x 32 picture: 28 lacks 4 columns and 26 lacks 6 rows,
    // both repeated, while 24 lacks exactly 8 and is already grey. 18 x 18 lacks 14 both ways.
    for (const Case &k : {Case{28, 32, true, true}, Case{24, 32, false, true}, Case{32, 26, true, true},
                          Case{32, 24, true, false}, Case{18, 18, false, false}}) {
        ZetH264Picture picture{};
        ASSERT_NE(ZetH264PictureConstruct(&picture, 32, 32, ZET_FALSE, ZET_TRUE, allocator), nullptr);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                // The largest value is 7 * 31 + 31 = 248, so nothing wraps in a byte and the
                // expected values below can be computed with the same formula.
                picture.luma[y * picture.lumaStride + x] = (uint8_t)(7 * y + x);
                if (y < 16 && x < 16)
                    picture.cb[y * picture.chromaStride + x] = picture.cr[y * picture.chromaStride + x] =
                        (uint8_t)(3 * y + x + 1);
            }
        // The whole 32 x 32 area was filled first, so samples outside k.w x k.h still hold the
        // pattern and the checks prove that they are overwritten. No encoder is needed for this
        // call.
        ZetH264EncExtendEdges(&picture, k.w, k.h);
        auto at = [&](uint32_t x, uint32_t y) { return picture.luma[y * picture.lumaStride + x]; };
        const std::string name = std::to_string(k.w) + "x" + std::to_string(k.h);
        // Inside the picture's rows: its last column or 128.
        EXPECT_EQ(at(31, k.h - 1), k.w == 32 ? 7 * (k.h - 1) + 31 : k.repeatColumns ? 7 * (k.h - 1) + k.w - 1 : 128)
            << name;
        // Below them: the last row (already widened) or 128.
        EXPECT_EQ(at(0, 31), k.h == 32 ? 7 * 31 : k.repeatRows ? 7 * (k.h - 1) : 128) << name;
        // With 32 rows the bottom-right corner lies in the picture's last row, which the first
        // check has covered.
        if (k.h < 32) {
            EXPECT_EQ(at(31, 31), k.repeatRows ? at(31, k.h - 1) : 128) << name;
        }
        // The chroma corner depends on both directions: grey in either one makes it 128. For 28 x
        // 32 it repeats column 13 of row 15, giving 3 * 15 + 13 + 1 = 59. At width 24 chroma lacks
        // only 4 columns and is still grey, so its limit is half the luma one.
        const uint8_t cbCorner = picture.cb[15 * picture.chromaStride + 15];
        EXPECT_EQ(cbCorner, (k.repeatRows || k.h == 32) && (k.repeatColumns || k.w == 32)
                                ? picture.cb[(k.h / 2 - 1) * picture.chromaStride + k.w / 2 - 1]
                                : 128)
            << name;
        ZetH264PictureDestruct(&picture);
    }
}

TEST_F(Preprocess, SlotsByTemporalPhaseAndTheirValidity) {
    struct Case {
        uint8_t analysisEnabled;
        uint32_t maxSad;
        std::vector<std::pair<bool, bool>> valid; // after each picture
    };
    using V = std::pair<bool, bool>;
    // Either the enabled flag or a nonzero maxSad is enough to make slots valid; with both zero,
    // neither slot ever becomes valid during the five pictures.
    const Case cases[] = {
        {1, 0, {V{true, false}, V{true, false}, V{true, true}, V{true, true}, V{true, true}}},
        {0, 5, {V{true, false}, V{true, false}, V{true, true}, V{true, true}, V{true, true}}},
        {0, 0, {V{false, false}, V{false, false}, V{false, false}, V{false, false}, V{false, false}}},
    };
    for (const Case &k : cases) {
        Output out(allocator);
        Config c(176, 144);
        c.cfg.preAnalysis.enabled = k.analysisEnabled;
        c.cfg.preAnalysis.maxSadY = k.maxSad;
        Build(c);
        Image image(176, 144, allocator);
        std::vector<std::pair<uint32_t, uint32_t>> slots;
        std::vector<V> valid;
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(Encode(out, &image.image), 0u);
            slots.emplace_back(e.preprocessing.previousSlot, e.preprocessing.currentSlot);
            valid.emplace_back(e.preprocessing.slotValid[0] != 0, e.preprocessing.slotValid[1] != 0);
            // The layer codes the picture in the current slot in all three cases, also when the
            // slots are never marked valid.
            EXPECT_EQ(e.banding.pictures[0].source, e.inputPictures[e.preprocessing.currentSlot]);
        }
        using P = std::pair<uint32_t, uint32_t>;
        // Phases 0, 1, 2, 3, 0.
        EXPECT_EQ(slots, (std::vector<P>{P{0, 0}, P{0, 1}, P{0, 1}, P{1, 1}, P{0, 0}}));
        // Slot 1 is current at phase 1 but becomes valid only at phase 2, so the second entry
        // still shows it as invalid.
        EXPECT_EQ(valid, k.valid) << (int)k.analysisEnabled << "/" << k.maxSad;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

// Lower layers are the library's 2:1 downscale of the layer above, with any
// band count; so is every picture the jobs write.
TEST_F(Preprocess, LowerLayersEqualTheLibraryDownscaleForEveryBandCount) {
    for (uint32_t layers : {2u, 3u}) {
        std::vector<std::string> reference;
        // The single band comes first and its pictures become the reference for the other counts.
        // With three layers the base is 160 x 128, eight macroblock rows, so eight bands have one
        // row each.
        for (uint32_t count : {1u, 2u, 3u, 4u, 8u}) {
            Output out(allocator);
            Config c(640, 512, layers, count);
            c.cfg.preAnalysis.enabled = 0; // the top layer codes the input itself, not a blend
            Build(c);
            // Without this check, an encoder that settled on fewer bands would pass while testing
            // the wrong split.
            ASSERT_EQ(e.bandCount, count);
            std::vector<std::string> results;
            for (uint32_t picture = 0; picture < 3; ++picture) {
                Image image(640, 512, allocator, picture);
                ASSERT_EQ(Encode(out, &image.image), 0u);
                // The oracle: the scaler applied from the input down.
                ZetYuv420Image above{};
                // A copy, because the loop destructs above after each step and the input image has
                // its own owner.
                ZetYuv420ImageConstructCopy(&above, &image.image);
                // Starts one below the top layer and ends at 0. With three layers n is 1, then 0:
                // 640 x 512 gives 320 x 256, which gives 160 x 128.
                for (uint32_t n = e.codedLayers - 1; n-- > 0;) {
                    const uint32_t w = e.layers[n].mbWidth * 16, h = e.layers[n].mbHeight * 16;
                    ZetYuv420Image expected{};
                    ASSERT_NE(ZetYuv420ImageConstructScaledFromPlanes(
                                  &expected, w, h, ZetYuv420ImageGetYData(&above),
                                  (int32_t)ZetYuv420ImageGetYStride(&above), ZetYuv420ImageGetUData(&above),
                                  (int32_t)ZetYuv420ImageGetUStride(&above), ZetYuv420ImageGetVData(&above),
                                  (int32_t)ZetYuv420ImageGetVStride(&above), 2 * w, 2 * h, allocator, allocator),
                              nullptr);
                    const ZetH264Picture *source = e.banding.pictures[n].source;
                    EXPECT_EQ(FirstDifference(PlaneBytes(source->luma, source->lumaStride, w, h),
                                              PlaneBytes(ZetYuv420ImageGetYData(&expected),
                                                         (int32_t)ZetYuv420ImageGetYStride(&expected), w, h)),
                              -1)
                        << layers << " layers, " << count << " bands, layer " << n << ", width " << w;
                    // Of the chroma planes only cr is held against the scaler; cb takes part in
                    // the comparison between band counts through PictureBytes.
                    EXPECT_EQ(FirstDifference(PlaneBytes(source->cr, source->chromaStride, w / 2, h / 2),
                                              PlaneBytes(ZetYuv420ImageGetVData(&expected),
                                                         (int32_t)ZetYuv420ImageGetVStride(&expected), w / 2, h / 2)),
                              -1)
                        << layers << " layers, " << count << " bands, layer " << n;
                    ZetYuv420ImageDestruct(&above);
                    // The plain assignment hands expected's planes over to above. Destructing
                    // expected as well would release them twice; the last one is released after
                    // the loop.
                    above = expected;
                }
                ZetYuv420ImageDestruct(&above);
                // The bytes are copied now because the encoder reuses its input pictures for later
                // calls. The top layer is included here although the scaler loop skips it.
                for (uint32_t n = 0; n < e.codedLayers; ++n)
                    results.push_back(PictureBytes(e.banding.pictures[n].source));
            }
            if (reference.empty())
                reference = results;
            ASSERT_EQ(results.size(), reference.size());
            for (size_t i = 0; i < results.size(); ++i)
                EXPECT_EQ(FirstDifference(results[i], reference[i]), -1) << layers << " layers, " << count << " bands";
            ZetH264EncoderDestruct(&e);
            built = false;
        }
    }
}

// The base layer's records are reset by the preprocessing bands, each its own
// share: every picture starts from records as fresh as one reset of the whole
// layer leaves them, and what the last picture left (here garbage) survives
// in no band.
TEST_F(Preprocess, BaseRecordsStartEveryPictureFreshInEveryBand) {
    for (uint32_t count : {1u, 3u, 4u}) {
        std::string fresh;
        // The clean run must come first: it stores the records that the poisoned run is compared
        // with.
        for (bool poisoned : {false, true}) {
            Output out(allocator);
            Config c(320, 192, 1, count);
            Build(c);
            ASSERT_EQ(e.bandCount, count);
            Image image(320, 192, allocator);
            ASSERT_EQ(Encode(out, &image.image), 0u);
            const ZetH264EncLayerState *base = e.layers[0].state;
            // The loop condition includes poisoned, so the clean run leaves the records as its
            // first picture left them.
            for (uint32_t mb = 0; poisoned && mb < base->mbCount; ++mb) {
                // All but the values set when the layer is built, which resets keep.
                ZetH264MbData *r = &base->mbRecords[mb];
                const int32_t kept[2] = {r->layerValues[0], r->layerValues[1]};
                // Nonzero garbage in every byte, so a field that a band fails to reset cannot pass
                // as a cleared one.
                std::memset(static_cast<void *>(r), 0xA5, sizeof(*r));
                std::copy(kept, kept + 2, r->layerValues);
            }
            image.Fill(1);
            ASSERT_EQ(Encode(out, &image.image), 0u);
            // The records are read after the second picture is coded, not right after the reset.
            // That works because both runs code the same two pictures with the same band count, so
            // any difference comes from the garbage.
            const std::string records(reinterpret_cast<const char *>(base->mbRecords),
                                      base->mbCount * sizeof(ZetH264MbData));
            if (poisoned) {
                EXPECT_EQ(FirstDifference(records, fresh), -1) << count << " bands";
            }
            fresh = records;
            ZetH264EncoderDestruct(&e);
            built = false;
        }
    }
}

// The tests take a reference picture, overwrite its border with Mark, clear the layer's
// extendedCount and encode again. ExpectExtended then tells from the surviving marks how far the
// border was written.
class Borders : public Preprocess {
  protected:
    static constexpr uint8_t kMark = 0xEE;
    // Marks everything around the visible planes, as if never extended.
    static void Mark(ZetH264Picture *p) {
        // luma points at the first visible sample, so the border has negative coordinates. The
        // casts matter: compared with an unsigned width or height, -1 would become a huge number.
        for (int32_t y = -ZET_H264_LUMA_BORDER; y < (int32_t)p->height + ZET_H264_LUMA_BORDER; ++y)
            for (int32_t x = -ZET_H264_LUMA_BORDER; x < (int32_t)p->width + ZET_H264_LUMA_BORDER; ++x)
                if (y < 0 || x < 0 || y >= (int32_t)p->height || x >= (int32_t)p->width)
                    p->luma[y * p->lumaStride + x] = kMark;
    }
    // Luma rows and columns extended by exactly `border` samples, or untouched.
    static void ExpectExtended(const ZetH264Picture *p, uint32_t border, const std::string &name) {
        // border must be smaller than ZET_H264_LUMA_BORDER, because the sample just beyond it is
        // read too and has to lie in the marked area.
        const int32_t w = (int32_t)p->width, h = (int32_t)p->height, b = (int32_t)border;
        auto at = [&](int32_t x, int32_t y) { return p->luma[y * p->lumaStride + x]; };
        for (int32_t y : {0, h / 2, h - 1}) {
            if (b != 0) {
                EXPECT_EQ(at(-1, y), at(0, y)) << name;
                EXPECT_EQ(at(-b, y), at(0, y)) << name;
                EXPECT_EQ(at(w + b - 1, y), at(w - 1, y)) << name;
            }
            // One sample past the extension must still be marked, which catches a border that is
            // too wide. With border 0 this is the column right next to the picture, so it proves
            // that nothing was written.
            EXPECT_EQ(at(-b - 1, y), kMark) << name;
            EXPECT_EQ(at(w + b, y), kMark) << name;
        }
        if (b != 0) {
            EXPECT_EQ(at(5, -b), at(5, 0)) << name;
            EXPECT_EQ(at(5, h + b - 1), at(5, h - 1)) << name;
        }
        EXPECT_EQ(at(5, -b - 1), kMark) << name;
        EXPECT_EQ(at(5, h + b), kMark) << name;
    }
};

TEST_F(Borders, ReferencesAreExtendedBy28SamplesInEveryBand) {
    for (uint32_t count : {1u, 3u}) {
        Output out(allocator);
        // Mode 1 keeps every picture at level 0, so each picture can serve as the reference of the
        // next one.
        Config c(176, 144, 1, count, 1);
        Build(c);
        Image image(176, 144, allocator);
        ASSERT_EQ(Encode(out, &image.image), 0u);
        // Fetched before the next call, after which pictures[0] describes a newer picture.
        ZetH264Picture *reference = e.banding.pictures[0].reconstructed;
        ASSERT_NE(reference, nullptr);
        // As if the coding had left it unpadded.
        Mark(reference);
        // Cleared together with the border, so that the encoder's record of what is extended
        // agrees with the marked samples.
        e.preprocessing.extendedCount[0] = 0;
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ExpectExtended(reference, ZET_H264_ENC_EXTEND_BORDER, std::to_string(count) + " bands");
        // Whole-sample search needs no extension.
        c.slyr[0].tLevel[0].motion.meAccuracy = ZET_H264_ENC_ACCURACY_WHOLE;
        ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, nullptr), 0u);
        // The call above produced a new reconstruction, and that one is the reference of the next
        // picture.
        reference = e.banding.pictures[0].reconstructed;
        Mark(reference);
        e.preprocessing.extendedCount[0] = 0;
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ExpectExtended(reference, 0, "whole samples");
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(Borders, TheTopLayerSkipsItAtPhase2AboveAHalfSampleBase) {
    struct Case {
        uint32_t gdHighestLevel;
        uint32_t baseAccuracy;
        bool extended;
    };
    // Only the first case has both level 1 and a half-sample base. Each other case changes one of
    // the two, and the extension comes back.
    for (const Case &k : {Case{1, ZET_H264_ENC_ACCURACY_HALF, false}, Case{1, ZET_H264_ENC_ACCURACY_QUARTER, true},
                          Case{0, ZET_H264_ENC_ACCURACY_HALF, true}}) {
        Output out(allocator);
        Config c(352, 288, 2, 2);
        // Set on every temporal level of the base, so the accuracy holds whichever level the phase
        // 2 picture has.
        for (ZetH264EncTLevelCfg &level : c.slyr[0].tLevel)
            level.motion.meAccuracy = k.baseAccuracy;
        Build(c);
        Image image(352, 288, allocator);
        ASSERT_EQ(Encode(out, &image.image), 0u); // phase 0: the reference of phase 2
        ZetH264Picture *reference = e.banding.pictures[1].reconstructed;
        ASSERT_NE(reference, nullptr);
        ASSERT_EQ(Encode(out, &image.image), 0u); // phase 1
        ASSERT_EQ(ZetH264EncoderSetGdHighestSpatialLevel_(&e, 1, k.gdHighestLevel), 0u);
        // Marked only after phase 1, so an extension done for that picture cannot be mistaken for
        // one done at phase 2.
        Mark(reference);
        e.preprocessing.extendedCount[1] = 0;
        ASSERT_EQ(Encode(out, &image.image), 0u); // phase 2
        // Confirms that the setter did not restart the pattern; at another phase the border check
        // would test a different rule.
        ASSERT_EQ(e.banding.pictures[1].phase, 2u);
        ExpectExtended(reference, k.extended ? ZET_H264_ENC_EXTEND_BORDER : 0,
                       "level " + std::to_string(k.gdHighestLevel) + " accuracy " + std::to_string(k.baseAccuracy));
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

} // namespace
