// Fixtures of the motion search and inter decision tests: a layer with
// reference pictures whose half-sample planes are built by the codec core, a
// source moved by a known vector through the core's motion compensation, and
// a fake SAD whose landscape a test writes as a function of the vector. The
// fake learns the vector of a read from the plane it points into; for a
// quarter-sample point the fake average leaves the two plane pointers in the
// scratch block, and the vector is their midpoint (the standard's rule).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264EncMotionSearch.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264MotionComp.h"
#include "support/ZetTestAllocator.h"

inline bool operator==(ZetH264MotionVector a, ZetH264MotionVector b) { return a.x == b.x && a.y == b.y; }
inline std::ostream &operator<<(std::ostream &o, ZetH264MotionVector v) { return o << "(" << v.x << ", " << v.y << ")"; }

namespace zet_h264_me_test {

inline ZetH264MotionVector V(int32_t x, int32_t y) { return {(int16_t)x, (int16_t)y}; }

// Smooth random samples: noise averaged over a (2r + 1)^2 box.
inline std::vector<uint8_t> SmoothTexture(uint32_t width, uint32_t height, uint32_t seed, int32_t r) {
    std::mt19937 random(seed);
    std::vector<int32_t> noise((size_t)width * height);
    for (int32_t &n : noise)
        n = (int32_t)(random() % 256);
    std::vector<uint8_t> out(noise.size());
    for (int32_t y = 0; y < (int32_t)height; ++y)
        for (int32_t x = 0; x < (int32_t)width; ++x) {
            int32_t sum = 0, count = 0;
            for (int32_t j = std::max(0, y - r); j <= std::min((int32_t)height - 1, y + r); ++j)
                for (int32_t i = std::max(0, x - r); i <= std::min((int32_t)width - 1, x + r); ++i, ++count)
                    sum += noise[(size_t)j * width + i];
            out[(size_t)y * width + x] = (uint8_t)(sum / count);
        }
    return out;
}

// A layer of width x height with `references` pictures in list 0 and a source picture.
class MotionLayer {
  public:
    MotionLayer(uint32_t width, uint32_t height, uint32_t references = 2, ZetH264EncLayerState *lower = nullptr) {
        layer.width = width;
        layer.height = height;
        layer.lowerLayer = lower;
        ok = ZetH264EncLayerStateConstruct(&layer, references, allocator) == &layer;
        if (!ok)
            return;
        ZetH264EncTLyrCfgConstructDefault(&layer.motion);
        for (uint32_t i = 0; i < references; ++i)
            layer.dpb->list0[i] = layer.dpb->pictures[i];
        layer.dpb->list0Size = references;
        for (uint32_t i = 0; i < references; ++i)
            FillPicture(layer.dpb->list0[i], 100 + i, 3);
        FillPicture(Source(), 7, 3);
    }
    ~MotionLayer() {
        if (ok)
            ZetH264EncLayerStateDestruct(&layer);
    }
    MotionLayer(const MotionLayer &) = delete;
    MotionLayer &operator=(const MotionLayer &) = delete;

    ZetH264Picture *Source() { return layer.pictures[0]; }
    ZetH264Picture *Reference(uint32_t i) { return layer.dpb->list0[i]; }
    ZetH264MbData &Record(uint32_t x, uint32_t y) { return layer.mbRecords[y * layer.mbWidth + x]; }
    ZetH264EncMbAnalysis &Analysis(uint32_t x, uint32_t y) { return layer.analysis[y * layer.mbWidth + x]; }

    // Texture in every plane, borders padded, half-sample planes over everything a read can reach.
    void FillPicture(ZetH264Picture *p, uint32_t seed, int32_t smoothing) {
        const auto luma = SmoothTexture(p->width, p->height, seed, smoothing);
        const auto chroma = SmoothTexture(p->width / 2, p->height, seed + 1, smoothing);
        for (uint32_t y = 0; y < p->height; ++y)
            memcpy(p->luma + (ptrdiff_t)y * p->lumaStride, &luma[(size_t)y * p->width], p->width);
        for (uint32_t y = 0; y < p->height / 2; ++y) {
            memcpy(p->cb + (ptrdiff_t)y * p->chromaStride, &chroma[(size_t)y * (p->width / 2)], p->width / 2);
            memcpy(p->cr + (ptrdiff_t)y * p->chromaStride, &chroma[(size_t)(y + p->height / 2) * (p->width / 2)],
                   p->width / 2);
        }
        ZetH264PicturePadBorders(p);
        BuildHalfPlanes(p);
    }
    void BuildHalfPlanes(ZetH264Picture *p) {
        if (p->half[0] == nullptr)
            return;
        // The 6-tap filter reads 2 before and 3 after: stop 3 short of the 32-sample border.
        const int32_t margin = 29, width = (int32_t)p->width + 2 * margin, height = (int32_t)p->height + 2 * margin;
        std::vector<int16_t> work(2 * ((width + 7) / 8 * 8 + 16));
        const ptrdiff_t at = -(ptrdiff_t)margin * p->lumaStride - margin;
        ZetH264InterpolateHalfSamplePlanes(p->luma + at, p->half[0] + at, p->half[1] + at, p->half[2] + at,
                                           p->lumaStride, width, height, work.data());
    }
    // The source becomes reference i interpolated at v (the core's motion compensation).
    void MoveSource(uint32_t i, ZetH264MotionVector v) {
        ZetH264Picture *s = Source(), *r = Reference(i);
        for (uint32_t y = 0; y < layer.mbHeight; ++y)
            for (uint32_t x = 0; x < layer.mbWidth; ++x) {
                const ptrdiff_t l = (ptrdiff_t)(16 * y) * r->lumaStride + 16 * x;
                const ptrdiff_t c = (ptrdiff_t)(8 * y) * r->chromaStride + 8 * x;
                ZetH264McLumaBlock(r->luma + l, r->lumaStride, s->luma + l, s->lumaStride, v.x, v.y, 16, 16);
                ZetH264McChromaBlock(r->cb + c, r->chromaStride, s->cb + c, s->chromaStride, v.x, v.y, 8, 8);
                ZetH264McChromaBlock(r->cr + c, r->chromaStride, s->cr + c, s->chromaStride, v.x, v.y, 8, 8);
            }
    }
    // Inter neighbours for vector prediction: kind inter, reference 0, one vector.
    void MakeInter(uint32_t x, uint32_t y, ZetH264MotionVector v) {
        ZetH264MbData &r = Record(x, y);
        r.kind = ZET_H264_MB_P;
        r.mbType = 0;
        for (ZetH264MotionVector &m : r.mv)
            m = v;
        memset(r.refIdxL0, 0, 4);
    }

    ZetTestAllocator allocator;
    ZetH264EncLayerState layer{};
    bool ok = false;
};

// The core's motion compensation of a record on the layer's pictures, for comparison.
struct CorePrediction {
    uint8_t luma[256], cb[64], cr[64];
};
inline bool PredictWithCore(MotionLayer &m, uint32_t mbAddr, const ZetH264MbData &decided, CorePrediction *out) {
    ZetH264SqLyrData core{};
    core.currentPicture = m.Source();
    core.mbData = m.layer.mbRecords;
    core.mbWidth = (uint16_t)m.layer.mbWidth;
    core.mbHeight = (uint16_t)m.layer.mbHeight;
    core.mvRangeHorizontal = m.layer.mvRangeHorizontal;
    core.mvRangeVertical = m.layer.mvRangeVertical;
    ZetH264SliceCtx slice{};
    for (uint32_t i = 0; i < m.layer.dpb->list0Size; ++i)
        slice.refPicList[0][i] = m.layer.dpb->list0[i];
    slice.refPicCount[0] = m.layer.dpb->list0Size;
    // The core predicts skip straight into the picture: ask for 16x16 instead.
    ZetH264MbData &record = m.layer.mbRecords[mbAddr];
    const ZetH264MbData saved = record;
    record.mbType = decided.mbType == 9 ? 0 : decided.mbType;
    memcpy(record.subMbType, decided.subMbType, 4);
    memcpy(record.refIdxL0, decided.refIdxL0, 4);
    memcpy(record.mv, decided.mv, sizeof record.mv);
    const bool ok = ZetH264MbMotionCompensate(&core, &slice, &record) == ZET_H264_STATUS_OK;
    record = saved;
    memcpy(out->luma, slice.predLuma, 256);
    memcpy(out->cb, slice.predCb, 64);
    memcpy(out->cr, slice.predCr, 64);
    return ok;
}

// What a fake SAD call was asked for.
enum class Read { Search, SkipLuma, SkipChroma };
struct Visit {
    Read read;
    uint32_t shape;
    int32_t x, y;         // partition offset in the macroblock
    ZetH264MotionVector v; // quarter samples
    uint32_t reference;
};

// Installs fake SADs on a context (and the fake average) for its lifetime.
class FakeSad {
  public:
    using Landscape = std::function<uint32_t(const Visit &)>;
    FakeSad(ZetH264MeContext *context, Landscape landscape) : c_(context), landscape_(std::move(landscape)) {
        active_ = this;
        savedAverage_ = gZetH264EncAverageKernel;
        gZetH264EncAverageKernel = FakeAverage;
        Install();
    }
    ~FakeSad() {
        gZetH264EncAverageKernel = savedAverage_;
        active_ = nullptr;
    }
    FakeSad(const FakeSad &) = delete;
    FakeSad &operator=(const FakeSad &) = delete;

    // Again after ZetH264MeContextPrepare, which refills the table.
    void Install() {
        for (uint32_t s = 0; s < ZET_H264_ME_SHAPES; ++s) {
            c_->sad[s] = kFakes[s];
            c_->sadX4[s] = kFakesX4[s];
            c_->sadAverageX4[s] = kFakesAverageX4[s];
            c_->sadCheapest[s] = kFakesScored[s];
            c_->sadAverageCheapest[s] = kFakesScoredAverage[s];
        }
    }
    std::vector<Visit> visits;
    std::vector<Visit> Searches(uint32_t shape) const {
        std::vector<Visit> out;
        for (const Visit &v : visits)
            if (v.read == Read::Search && v.shape == shape)
                out.push_back(v);
        return out;
    }
    std::vector<ZetH264MotionVector> Vectors() const {
        std::vector<ZetH264MotionVector> out;
        for (const Visit &v : visits)
            out.push_back(v.v);
        return out;
    }

  private:
    static void FakeAverage(const uint8_t *first, const uint8_t *second, int32_t, uint8_t *destination, int32_t,
                            int32_t, int32_t) {
        memcpy(destination, &first, sizeof first);
        memcpy(destination + sizeof first, &second, sizeof second);
    }
    template <uint32_t S> static uint32_t Fake(const uint8_t *source, int32_t, const uint8_t *reference, int32_t) {
        return active_->Call(S, source, reference);
    }
    static constexpr ZetH264MeSadKernel kFakes[ZET_H264_ME_SHAPES] = {Fake<0>, Fake<1>, Fake<2>, Fake<3>,
                                                                       Fake<4>, Fake<5>, Fake<6>};
    // Four candidates are four visits, in their order.
    template <uint32_t S>
    static void FakeX4(const uint8_t *source, int32_t, const uint8_t *const references[4], int32_t,
                       uint32_t sums[4]) {
        for (uint32_t k = 0; k < 4; ++k)
            sums[k] = active_->Call(S, source, references[k]);
    }
    static constexpr ZetH264EncSadX4Kernel kFakesX4[ZET_H264_ME_SHAPES] = {FakeX4<0>, FakeX4<1>, FakeX4<2>, FakeX4<3>,
                                                                           FakeX4<4>, FakeX4<5>, FakeX4<6>};
    // Scored candidates are visits in their order (averaged ones at the
    // midpoints of their plane pairs); the choice is the context's cheapest
    // kernel's, or the portable one's where it has none.
    static int32_t Choose(const uint32_t *sums, uint32_t count, const ZetH264MotionVector *v, int32_t px, int32_t py,
                          uint32_t lambda, uint32_t *bestCost) {
        const ZetH264EncCheapestKernel choose =
            active_->c_->cheapest != nullptr ? active_->c_->cheapest : kZetH264EncSadX4Portable.cheapest;
        return choose(v, sums, count, px, py, lambda, bestCost);
    }
    template <uint32_t S>
    static int32_t FakeScored(const uint8_t *source, int32_t, const uint8_t *const *references, uint32_t count,
                              int32_t, const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                              uint32_t *bestCost) {
        EXPECT_LE(count, 8u);
        count = std::min<uint32_t>(count, 8);
        uint32_t sums[8];
        for (uint32_t k = 0; k < count; ++k)
            sums[k] = active_->Call(S, source, references[k]);
        return Choose(sums, count, v, px, py, lambda, bestCost);
    }
    static constexpr ZetH264EncSadCheapestKernel kFakesScored[ZET_H264_ME_SHAPES] = {
        FakeScored<0>, FakeScored<1>, FakeScored<2>, FakeScored<3>, FakeScored<4>, FakeScored<5>, FakeScored<6>};
    template <uint32_t S>
    static int32_t FakeScoredAverage(const uint8_t *source, int32_t, const uint8_t *const *first,
                                     const uint8_t *const *second, uint32_t count, int32_t,
                                     const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                                     uint32_t *bestCost) {
        EXPECT_LE(count, 8u);
        count = std::min<uint32_t>(count, 8);
        uint32_t sums[8];
        for (uint32_t k = 0; k < count; ++k)
            sums[k] = active_->Call(S, source, first[k], second[k]);
        return Choose(sums, count, v, px, py, lambda, bestCost);
    }
    static constexpr ZetH264EncSadAverageCheapestKernel kFakesScoredAverage[ZET_H264_ME_SHAPES] = {
        FakeScoredAverage<0>, FakeScoredAverage<1>, FakeScoredAverage<2>, FakeScoredAverage<3>,
        FakeScoredAverage<4>, FakeScoredAverage<5>, FakeScoredAverage<6>};
    // Four quarter-sample candidates are four visits at the midpoints of their plane pairs.
    template <uint32_t S>
    static void FakeAverageX4(const uint8_t *source, int32_t, const uint8_t *const first[4],
                              const uint8_t *const second[4], int32_t, uint32_t sums[4]) {
        for (uint32_t k = 0; k < 4; ++k)
            sums[k] = active_->Call(S, source, first[k], second[k]);
    }
    static constexpr ZetH264EncSadAverageX4Kernel kFakesAverageX4[ZET_H264_ME_SHAPES] = {
        FakeAverageX4<0>, FakeAverageX4<1>, FakeAverageX4<2>, FakeAverageX4<3>,
        FakeAverageX4<4>, FakeAverageX4<5>, FakeAverageX4<6>};

    // The half-sample position (quarter units) and reference of a plane pointer; false when none holds it.
    bool Locate(const uint8_t *p, int32_t px, int32_t py, ZetH264MotionVector *v, uint32_t *reference) const {
        for (uint32_t r = 0; r < c_->refCount; ++r) {
            const ZetH264Picture *picture = c_->refList[r];
            const uint8_t *buffers[4] = {picture->lumaBuffer, picture->halfBuffers[0], picture->halfBuffers[1],
                                         picture->halfBuffers[2]};
            const uint8_t *origins[4] = {picture->luma, picture->half[0], picture->half[1], picture->half[2]};
            const size_t bytes = (size_t)picture->lumaStride * (picture->height + 64);
            for (uint32_t k = 0; k < 4; ++k) {
                if (buffers[k] == nullptr || p < buffers[k] || p >= buffers[k] + bytes)
                    continue;
                const int32_t stride = picture->lumaStride;
                const ptrdiff_t offset = p - origins[k] - (ptrdiff_t)(16 * (int32_t)c_->mbY + py) * stride -
                                         (16 * (int32_t)c_->mbX + px);
                const ptrdiff_t dy = (offset + (offset >= 0 ? stride / 2 : -stride / 2)) / stride;
                const ptrdiff_t dx = offset - dy * stride;
                *v = V((int32_t)(4 * dx + 2 * (k & 1)), (int32_t)(4 * dy + (k & 2)));
                *reference = r;
                return true;
            }
        }
        return false;
    }
    // second: the other plane of an average the search did not write out, or null.
    uint32_t Call(uint32_t shape, const uint8_t *source, const uint8_t *reference, const uint8_t *second = nullptr) {
        Visit visit{Read::Search, shape, 0, 0, V(0, 0), 0};
        const ZetH264Picture *s = c_->sourcePicture;
        if (source >= s->cbBuffer && source < s->cbBuffer + (size_t)s->chromaStride * (s->height / 2 + 32))
            visit.read = Read::SkipChroma;
        if (source >= s->crBuffer && source < s->crBuffer + (size_t)s->chromaStride * (s->height / 2 + 32))
            visit.read = Read::SkipChroma;
        if (visit.read == Read::Search) {
            const ptrdiff_t at = source - c_->sourceMb;
            visit.y = (int32_t)((at + c_->sourcePitch / 2) / c_->sourcePitch);
            visit.x = (int32_t)(at - (ptrdiff_t)visit.y * c_->sourcePitch);
            const bool averaged = reference >= c_->scratch && reference < c_->scratch + sizeof c_->scratch;
            if (averaged || second != nullptr) {
                const uint8_t *first = reference;
                if (averaged) {
                    memcpy(&first, reference, sizeof first);
                    memcpy(&second, reference + sizeof first, sizeof second);
                }
                ZetH264MotionVector a = V(0, 0), b = V(0, 0);
                const bool found = Locate(first, visit.x, visit.y, &a, &visit.reference) &&
                                   Locate(second, visit.x, visit.y, &b, &visit.reference);
                EXPECT_TRUE(found);
                visit.v = V((a.x + b.x) / 2, (a.y + b.y) / 2);
            } else if (!Locate(reference, visit.x, visit.y, &visit.v, &visit.reference)) {
                visit.read = Read::SkipLuma;
            }
        }
        visits.push_back(visit);
        return landscape_(visit);
    }

    ZetH264MeContext *c_;
    Landscape landscape_;
    ZetH264EncAverageKernel savedAverage_;
    static inline FakeSad *active_ = nullptr;
};

} // namespace zet_h264_me_test
