// Deblocking: strength derivation per macroblock and direction, then one call
// of the direction's luma filter and, unless the idc says luma only, one call
// of the chroma filter per plane with that plane's own QP. Vertical edges of a
// macroblock come before its horizontal ones, macroblocks in address order.
#include "h264/ZetH264Deblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The standard's alpha' (by indexA), beta' (by indexB) and tc0 (by indexA and
// bS; 0 for bS 0 and for bS 4, which has none).
constexpr uint8_t kAlpha[52] = {0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  4,  4,
                                5,  6,  7,  8,  9,  10, 12,  13,  15,  17,  20,  22,  25,  28,  32,  36, 40, 45,
                                50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr uint8_t kBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                               2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                               11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
constexpr uint8_t kTc0[52][5] = {
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 0},
    {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 1, 1, 0}, {0, 0, 1, 1, 0}, {0, 1, 1, 1, 0},
    {0, 1, 1, 1, 0}, {0, 1, 1, 1, 0}, {0, 1, 1, 1, 0}, {0, 1, 1, 2, 0}, {0, 1, 1, 2, 0}, {0, 1, 1, 2, 0},
    {0, 1, 1, 2, 0}, {0, 1, 2, 3, 0}, {0, 1, 2, 3, 0}, {0, 2, 2, 3, 0}, {0, 2, 2, 4, 0}, {0, 2, 3, 4, 0},
    {0, 2, 3, 4, 0}, {0, 3, 3, 5, 0}, {0, 3, 4, 6, 0}, {0, 3, 4, 6, 0}, {0, 4, 5, 7, 0}, {0, 4, 5, 8, 0},
    {0, 4, 6, 9, 0}, {0, 5, 7, 10, 0}, {0, 6, 8, 11, 0}, {0, 6, 8, 13, 0}, {0, 7, 10, 14, 0}, {0, 8, 11, 16, 0},
    {0, 9, 12, 18, 0}, {0, 10, 13, 20, 0}, {0, 11, 15, 23, 0}, {0, 13, 17, 25, 0}};

// tc0 repeated in each byte of a word, by indexA and bS: the filters take one
// byte per strength, and the words fill four of them at once.
struct Tc0Splats {
    uint32_t byStrength[52][5];
};
constexpr Tc0Splats kTc0Splats = [] {
    Tc0Splats t{};
    for (uint32_t i = 0; i < 52; ++i)
        for (uint32_t v = 0; v < 5; ++v)
            t.byStrength[i][v] = kTc0[i][v] * 0x01010101u;
    return t;
}();

inline int32_t H264DeblockIndex(int32_t qp, int32_t offset) { return std::clamp(qp + offset, 0, 51); }
inline bool IsIntra(const ZetH264MbData *r) { return r->kind < ZET_H264_MB_UNUSABLE_BASE; }
inline bool IsSinglePartition(const ZetH264MbData *r) { return r->mbType == 0 || r->mbType == 9; }

// Coefficients in the block, or, with residual prediction, a predicted residual.
inline bool HasResidual(const ZetH264MbData *r, uint32_t block, uint32_t raster) {
    return r->nonzeroLuma[block] || (r->residualPredictionFlag && r->residualPredNonzero[raster]);
}

inline bool MotionDiffers(const ZetH264MbData *a, uint32_t blockA, const ZetH264MbData *b, uint32_t blockB) {
    return abs(a->mv[blockA].x - b->mv[blockB].x) >= 4 || abs(a->mv[blockA].y - b->mv[blockB].y) >= 4 ||
           a->refPic[blockA >> 2] != b->refPic[blockB >> 2];
}

// Strength 1 where either adjacent block has coefficients, else 0 (kind 10 under inter-layer rules).
inline uint8_t CoefficientTest(const ZetH264MbData *a, uint32_t blockA, const ZetH264MbData *b, uint32_t blockB) {
    return (a->nonzeroLuma[blockA] || b->nonzeroLuma[blockB]) ? 1 : 0;
}

// Position (edge j, segment s) of a direction's tables.
inline uint32_t Block(const uint8_t *tables, uint32_t j, uint32_t s) { return tables[4 * j + s]; }
inline uint32_t Raster(const uint8_t *tables, uint32_t j, uint32_t s) { return tables[16 + 4 * j + s]; }

// One line of samples across an edge: p[-k * step] = pk-1 side, p[k * step] = qk.
void FilterLine(uint8_t *q, int32_t step, uint32_t bS, int32_t alpha, int32_t beta, int32_t tc0, bool chroma) {
    if (bS == 0)
        return;
    const int32_t p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
    if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
        return;
    if (chroma) {
        if (bS < 4) {
            const int32_t tc = tc0 + 1;
            const int32_t delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
            q[-step] = (uint8_t)std::clamp(p0 + delta, 0, 255);
            q[0] = (uint8_t)std::clamp(q0 - delta, 0, 255);
        } else {
            q[-step] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
            q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        }
        return;
    }
    const int32_t p2 = q[-3 * step], q2 = q[2 * step];
    const bool ap = abs(p2 - p0) < beta, aq = abs(q2 - q0) < beta;
    if (bS < 4) {
        const int32_t tc = tc0 + (ap ? 1 : 0) + (aq ? 1 : 0);
        const int32_t delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
        q[-step] = (uint8_t)std::clamp(p0 + delta, 0, 255);
        q[0] = (uint8_t)std::clamp(q0 - delta, 0, 255);
        if (ap)
            q[-2 * step] = (uint8_t)(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
        if (aq)
            q[step] = (uint8_t)(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
        return;
    }
    const int32_t p3 = q[-4 * step], q3 = q[3 * step];
    const bool small = abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap && small) {
        q[-step] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        q[-2 * step] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
        q[-3 * step] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        q[-step] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq && small) {
        q[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        q[step] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
        q[2 * step] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

// Luma: four edges 4 samples apart, 16 lines each. `across` steps to the next
// edge, `along` to the next line, `step` across the edge.
void FilterLumaEdges(uint8_t *samples, int32_t across, int32_t along, const uint8_t alpha[2], const uint8_t beta[2],
                     const uint8_t tc0[16], const uint8_t strengths[16]) {
    for (uint32_t e = 0; e < 4; ++e)
        for (uint32_t line = 0; line < 16; ++line) {
            const uint32_t k = 4 * e + line / 4;
            FilterLine(samples + 4 * e * across + line * along, across, strengths[k], alpha[e ? 1 : 0], beta[e ? 1 : 0],
                       tc0[k], false);
        }
}

// Chroma: edges 0 and 1 (4 samples apart) take luma edges 0 and 2's strengths
// and tc0 entries 0..3 and 4..7; each segment covers two lines.
void FilterChromaEdges(uint8_t *samples, int32_t across, int32_t along, const uint8_t alpha[2], const uint8_t beta[2],
                       const uint8_t tc0[16], const uint8_t strengths[16]) {
    for (uint32_t e = 0; e < 2; ++e)
        for (uint32_t line = 0; line < 8; ++line) {
            const uint32_t s = line / 2;
            FilterLine(samples + 4 * e * across + line * along, across, strengths[8 * e + s], alpha[e], beta[e],
                       tc0[4 * e + s], true);
        }
}

} // namespace

// Vertical edges: blocks column by column; horizontal: row by row.
const uint8_t kZetH264DeblockBlockTables[2][32] = {
    {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

void ZetH264DeblockLumaVerticalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                                     const uint8_t tc0[16], const uint8_t strengths[16]) {
    FilterLumaEdges(samples, 1, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockLumaHorizontalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                                       const uint8_t tc0[16], const uint8_t strengths[16]) {
    FilterLumaEdges(samples, stride, 1, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaVerticalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                                       const uint8_t tc0[16], const uint8_t strengths[16]) {
    FilterChromaEdges(samples, 1, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaHorizontalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                         const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]) {
    FilterChromaEdges(samples, stride, 1, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaPairVerticalEdges(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                           const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]) {
    ZetH264DeblockChromaVerticalEdges(cb, stride, alpha, beta, tc0, strengths);
    ZetH264DeblockChromaVerticalEdges(cr, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaPairHorizontalEdges(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                             const uint8_t beta[2], const uint8_t tc0[16],
                                             const uint8_t strengths[16]) {
    ZetH264DeblockChromaHorizontalEdges(cb, stride, alpha, beta, tc0, strengths);
    ZetH264DeblockChromaHorizontalEdges(cr, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockMbEdgeStrengths(uint8_t strengths[4], const ZetH264MbData *current, const ZetH264MbData *neighbour,
                                   const uint8_t *blockIndexTables, ZetBool vertical, ZetBool interLayer) {
    (void)vertical; // the tables carry the direction
    const ZetH264MbData *q = current, *p = neighbour;
    const uint8_t *t = blockIndexTables;
    if (IsIntra(p) || IsIntra(q)) {
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t qb = Block(t, 0, s), pb = Block(t, 3, s);
            uint8_t bS = 4;
            if (interLayer) {
                const bool qBase = q->kind == ZET_H264_MB_INTRA_BASE, pBase = p->kind == ZET_H264_MB_INTRA_BASE;
                if (qBase && pBase)
                    bS = CoefficientTest(q, qb, p, pb);
                else if (qBase && !IsIntra(p))
                    bS = HasResidual(p, pb, Raster(t, 3, s)) ? 2 : 1;
                else if (pBase && !IsIntra(q))
                    bS = HasResidual(q, qb, Raster(t, 0, s)) ? 2 : 1;
            }
            strengths[s] = bS;
        }
        return;
    }
    const bool single = IsSinglePartition(p) && IsSinglePartition(q);
    const bool singleDiffers = single && MotionDiffers(p, 0, q, 0);
    for (uint32_t s = 0; s < 4; ++s) {
        const uint32_t qb = Block(t, 0, s), pb = Block(t, 3, s);
        if (HasResidual(q, qb, Raster(t, 0, s)) || HasResidual(p, pb, Raster(t, 3, s)))
            strengths[s] = 2;
        else if (single)
            strengths[s] = singleDiffers ? 1 : 0;
        else
            strengths[s] = MotionDiffers(p, pb, q, qb) ? 1 : 0;
    }
}

void ZetH264DeblockInnerEdgeStrengths(const ZetH264MbData *record, const uint8_t *blockIndexTables, ZetBool vertical,
                                      ZetBool interLayer, uint8_t strengths[12]) {
    (void)vertical;
    const uint8_t *t = blockIndexTables;
    if (record->kind < ZET_H264_MB_INTRA_BASE || (record->kind == ZET_H264_MB_INTRA_BASE && !interLayer)) {
        memset(strengths, 3, 12);
        return;
    }
    const bool motion = !IsSinglePartition(record) && record->kind != ZET_H264_MB_INTRA_BASE;
    for (uint32_t e = 1; e < 4; ++e)
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t qb = Block(t, e, s), pb = Block(t, e - 1, s);
            uint8_t bS;
            if (record->kind == ZET_H264_MB_INTRA_BASE)
                bS = CoefficientTest(record, qb, record, pb);
            else if (HasResidual(record, qb, Raster(t, e, s)) || HasResidual(record, pb, Raster(t, e - 1, s)))
                bS = 2;
            else
                bS = motion && MotionDiffers(record, pb, record, qb) ? 1 : 0;
            strengths[4 * (e - 1) + s] = bS;
        }
}

namespace {

// Everything one direction of one macroblock needs; edge 0 is filtered only
// when `neighbour` is set.
struct Direction {
    uint8_t strengths[16];
    const ZetH264MbData *neighbour;
};

// Alpha, beta and the tc0 rows of both edge kinds for one plane's QPs.
struct PlaneParams {
    uint8_t alpha[2], beta[2];
    const uint32_t *edgeTc0, *innerTc0;
};

inline PlaneParams ParamsFor(int32_t qp, const ZetH264MbData *nb, int32_t neighbourQp, int32_t offsetA,
                             int32_t offsetB) {
    const int32_t qpAv = nb ? (qp + neighbourQp + 1) >> 1 : qp;
    const int32_t indexA[2] = {H264DeblockIndex(qpAv, offsetA), H264DeblockIndex(qp, offsetA)};
    return {{kAlpha[indexA[0]], kAlpha[indexA[1]]},
            {kBeta[H264DeblockIndex(qpAv, offsetB)], kBeta[H264DeblockIndex(qp, offsetB)]},
            kTc0Splats.byStrength[indexA[0]],
            kTc0Splats.byStrength[indexA[1]]};
}

// One plane's parameters for the QPs and offsets of the last call: neighbours
// mostly share them, and a hit saves the lookups and the tc0 words.
struct CachedParams {
    uint32_t key = ~0u;
    PlaneParams params;
    alignas(16) uint32_t values[3][4]; // bS 1..3: the tc0 words of edge 0, then three of the inner edges
};

struct ParamCaches {
    CachedParams luma, cb, cr;
};

inline const CachedParams &ParamsCached(CachedParams &c, int32_t qp, const ZetH264MbData *nb, int32_t neighbourQp,
                                        int32_t offsetA, int32_t offsetB) {
    // QPs below 64 and offsets within 128 of 0: every field has its own bits.
    const uint32_t key = (uint32_t)qp | (uint32_t)(nb ? neighbourQp : 63) << 6 | (uint32_t)(offsetA + 128) << 12 |
                         (uint32_t)(offsetB + 128) << 20;
    if (key != c.key) {
        c.key = key;
        c.params = ParamsFor(qp, nb, neighbourQp, offsetA, offsetB);
        for (uint32_t v = 1; v < 4; ++v) {
#if defined(__SSE2__)
            // One store of the whole row: the filter's load of it then comes from the store buffer.
            const int32_t edge = (int32_t)c.params.edgeTc0[v], inner = (int32_t)c.params.innerTc0[v];
            _mm_store_si128((__m128i *)c.values[v - 1], _mm_set_epi32(inner, inner, inner, edge));
#else
            c.values[v - 1][0] = c.params.edgeTc0[v];
            c.values[v - 1][1] = c.values[v - 1][2] = c.values[v - 1][3] = c.params.innerTc0[v];
#endif
        }
    }
    return c;
}

// tc0 per strength byte: bytes 0..3 (edge 0) from the edge's row, the others
// from the inner edges' row; 0 where the strength is 0 or 4.
inline void Tc0ByStrength(const uint8_t strengths[16], const CachedParams &c, uint8_t tc0[16]) {
#if defined(__SSE2__)
    const __m128i s = _mm_loadu_si128((const __m128i *)strengths);
    __m128i out = _mm_setzero_si128();
    for (uint32_t v = 1; v < 4; ++v) {
        const __m128i value = _mm_load_si128((const __m128i *)c.values[v - 1]);
        out = _mm_or_si128(out, _mm_and_si128(_mm_cmpeq_epi8(s, _mm_set1_epi8((char)v)), value));
    }
    _mm_storeu_si128((__m128i *)tc0, out);
#else
    for (uint32_t k = 0; k < 16; ++k)
        tc0[k] = (uint8_t)(k < 4 ? c.params.edgeTc0 : c.params.innerTc0)[strengths[k]];
#endif
}

// The filter calls of one direction: luma, then Cb and Cr with their own QPs
// (one parameter set and one call for both planes when they are equal).
void FilterDirection(ZetH264Picture *picture, const ZetH264MbData *cur, const Direction &d, bool vertical,
                     int32_t offsetA, int32_t offsetB, bool chroma, ParamCaches &caches) {
    uint64_t halves[2];
    memcpy(halves, d.strengths, sizeof halves);
    if ((halves[0] | halves[1]) == 0)
        return;
    const ZetH264MbData *nb = d.neighbour;
    uint8_t tc0[16];
    const CachedParams &luma = ParamsCached(caches.luma, cur->lumaQp, nb, nb ? nb->lumaQp : 0, offsetA, offsetB);
    Tc0ByStrength(d.strengths, luma, tc0);
    (vertical ? ZetH264DspTable.DeblockLumaVerticalEdges : ZetH264DspTable.DeblockLumaHorizontalEdges)(
        picture->luma + cur->lumaOffset, picture->lumaStride, luma.params.alpha, luma.params.beta, tc0,
        d.strengths);
    // Chroma edges lie on luma edges 0 and 2: strength bytes 0..3 and 8..11.
    if (!chroma || ((halves[0] | halves[1]) & 0xFFFFFFFFu) == 0)
        return;
    const ZetH264DeblockKernel filter =
        vertical ? ZetH264DspTable.DeblockChromaVerticalEdges : ZetH264DspTable.DeblockChromaHorizontalEdges;
    // Entries 0..3 edge 0, 4..7 the edge on luma edge 2: strengths 0..3 and 8..11.
    uint8_t chromaStrengths[16];
    memcpy(chromaStrengths, d.strengths, 4);
    memcpy(chromaStrengths + 4, d.strengths + 8, 4);
    memset(chromaStrengths + 8, 0, 8);
    const bool sameQps = cur->crQp == cur->chromaQp && (!nb || nb->crQp == nb->chromaQp);
    const CachedParams &cb = ParamsCached(caches.cb, cur->chromaQp, nb, nb ? nb->chromaQp : 0, offsetA, offsetB);
    Tc0ByStrength(chromaStrengths, cb, tc0);
    if (sameQps) {
        (vertical ? ZetH264DecoderRoutineTable.DeblockChromaPairVerticalEdges
                  : ZetH264DecoderRoutineTable.DeblockChromaPairHorizontalEdges)(
            picture->cb + cur->chromaOffset, picture->cr + cur->chromaOffset, picture->chromaStride,
            cb.params.alpha, cb.params.beta, tc0, d.strengths);
        return;
    }
    filter(picture->cb + cur->chromaOffset, picture->chromaStride, cb.params.alpha, cb.params.beta, tc0,
           d.strengths);
    const CachedParams &cr = ParamsCached(caches.cr, cur->crQp, nb, nb ? nb->crQp : 0, offsetA, offsetB);
    Tc0ByStrength(chromaStrengths, cr, tc0);
    filter(picture->cr + cur->chromaOffset, picture->chromaStride, cr.params.alpha, cr.params.beta, tc0,
           d.strengths);
}

// The left or top neighbour of macroblock a when its edge is filtered in the
// first pass: it exists, and lies in the same slice where the idc asks so.
[[gnu::always_inline]] inline const ZetH264MbData *EdgeNeighbour(const ZetH264MbData *records, uint32_t a, uint32_t column, uint32_t mbsPerRow,
                                   uint32_t idc, const uint8_t *neighbourBytes, bool vertical) {
    const bool exists = vertical ? column > 0 : a >= mbsPerRow;
    const bool sliceLimited = idc < 8 && (0x6Cu >> idc & 1) != 0; // idc 2, 3, 5 or 6
    const uint8_t bit = vertical ? ZET_H264_NEIGHBOUR_LEFT : ZET_H264_NEIGHBOUR_TOP;
    if (!exists || (sliceLimited && !(neighbourBytes[a] & bit)))
        return nullptr;
    return vertical ? &records[a - 1] : &records[a - mbsPerRow];
}

// An inter macroblock of one partition with neither coefficients nor a
// predicted residual: none of its inner edges is filtered, and an edge
// towards another such macroblock only where their motion differs.
[[gnu::always_inline]] inline bool Still(const ZetH264MbData *r) {
    if (IsIntra(r) || !IsSinglePartition(r) || r->residualPredictionFlag)
        return false;
    uint64_t halves[2];
    memcpy(halves, r->nonzeroLuma, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// A range longer than a row was coded (or decoded) well before it is
// deblocked and has left the cache: at the first macroblock of each 64-byte
// column of luma (and of chroma) the rows of the next one are requested, four
// (eight) macroblocks before they are filtered. Rows deblocked as they are
// decoded are still in the cache and go without. Inlined by force: a
// function of prefetches alone counts as free of effects, and its calls go.
[[gnu::always_inline]] inline void PrefetchAhead(const ZetH264Picture *picture, const ZetH264MbData *r,
                                                 uint32_t column) {
    if (column % 4 != 0)
        return;
    const uint8_t *luma = picture->luma + r->lumaOffset + 64;
    for (int32_t y = 0; y < 16; ++y)
        __builtin_prefetch(luma + y * picture->lumaStride, 1);
    if (column % 8 != 0)
        return;
    const uint8_t *cb = picture->cb + r->chromaOffset + 64, *cr = picture->cr + r->chromaOffset + 64;
    for (int32_t y = 0; y < 8; ++y) {
        __builtin_prefetch(cb + y * picture->chromaStride, 1);
        __builtin_prefetch(cr + y * picture->chromaStride, 1);
    }
}

// The record two macroblocks on (whole: the filters read most of it).
[[gnu::always_inline]] inline void PrefetchRecord(const ZetH264MbData *r) {
    for (size_t at = 0; at < sizeof *r; at += 64)
        __builtin_prefetch((const char *)r + at);
}

inline void ClearOddInnerEdges(const ZetH264MbData *r, uint8_t strengths[16]) {
    if (r->transformSize8x8Flag) {
        memset(strengths + 4, 0, 4);
        memset(strengths + 12, 0, 4);
    }
}

template <bool kPrefetch>
void DeblockRange(ZetH264Picture *picture, ZetH264MbData *records, const uint8_t *neighbourBytes, uint32_t mbsPerRow,
                  uint32_t firstMb, uint32_t lastMb, ZetBool interLayer) {
    ParamCaches caches;
    uint32_t column = firstMb % mbsPerRow;
    for (uint32_t a = firstMb; a <= lastMb; ++a, column = column + 1 == mbsPerRow ? 0 : column + 1) {
        ZetH264MbData *cur = &records[a];
        if (cur->deblocked || cur->disableDeblockingFilterIdc == 1)
            continue;
        if constexpr (kPrefetch) {
            PrefetchAhead(picture, cur, column);
            if (a + 2 <= lastMb)
                PrefetchRecord(&records[a + 2]);
        }
        cur->deblocked = cur->decoded;
        const uint32_t idc = cur->disableDeblockingFilterIdc;
        const bool still = Still(cur);
        for (uint32_t dir = 0; dir < 2; ++dir) {
            const bool vertical = dir == 0;
            const uint8_t *tables = kZetH264DeblockBlockTables[dir];
            Direction d = {};
            d.neighbour = EdgeNeighbour(records, a, column, mbsPerRow, idc, neighbourBytes, vertical);
            // Most macroblocks of a still scene: every strength is 0.
            if (still && (!d.neighbour || (Still(d.neighbour) && !MotionDiffers(d.neighbour, 0, cur, 0))))
                continue;
            if (d.neighbour)
                ZetH264DeblockMbEdgeStrengths(d.strengths, cur, d.neighbour, tables, vertical, interLayer);
            if (!still)
                ZetH264DspTable.DeblockInnerEdgeStrengths(cur, tables, vertical, interLayer, d.strengths + 4);
            ClearOddInnerEdges(cur, d.strengths);
            FilterDirection(picture, cur, d, vertical, cur->filterOffsetA, cur->filterOffsetB, idc < 4, caches);
        }
    }
}

} // namespace

void ZetH264DeblockMbRange(ZetH264Picture *picture, ZetH264MbData *records, const uint8_t *neighbourBytes,
                           uint32_t mbsPerRow, uint32_t firstMb, uint32_t lastMb, ZetBool interLayer) {
    (lastMb - firstMb >= mbsPerRow ? DeblockRange<true> : DeblockRange<false>)(picture, records, neighbourBytes,
                                                                              mbsPerRow, firstMb, lastMb, interLayer);
}

void ZetH264DeblockSecondPass(ZetH264Picture *picture, const ZetH264MbData *records, const uint8_t *neighbourBytes,
                              uint32_t mbsPerRow, uint32_t mbCount, ZetBool interLayer) {
    ParamCaches caches;
    for (uint32_t a = 0; a < mbCount; ++a) {
        const ZetH264MbData *cur = &records[a];
        const uint32_t idc = cur->disableDeblockingFilterIdc;
        // Slices of other idc values already filtered their slice edges, or never do.
        if (idc != 3 && idc != 6)
            continue;
        const uint32_t x = a % mbsPerRow, y = a / mbsPerRow;
        for (uint32_t dir = 0; dir < 2; ++dir) {
            const bool vertical = dir == 0;
            const bool exists = vertical ? x > 0 : y > 0;
            if (!exists || (neighbourBytes[a] & (vertical ? ZET_H264_NEIGHBOUR_LEFT : ZET_H264_NEIGHBOUR_TOP)))
                continue;
            Direction d = {};
            d.neighbour = vertical ? cur - 1 : cur - mbsPerRow;
            ZetH264DeblockMbEdgeStrengths(d.strengths, cur, d.neighbour, kZetH264DeblockBlockTables[dir], vertical,
                                          interLayer);
            FilterDirection(picture, cur, d, vertical, cur->filterOffsetA, cur->filterOffsetB, idc < 4, caches);
        }
    }
}

void ZetH264DeblockReferenceLayerIntra(ZetH264Picture *picture, const ZetH264MbData *records, uint32_t mbsPerRow,
                                       const uint8_t *neighbourBytes, uint32_t firstMb, uint32_t lastMb, uint32_t idc,
                                       int32_t filterOffsetA, int32_t filterOffsetB, ZetBool interLayer) {
    if (idc == 1)
        return;
    ParamCaches caches;
    for (uint32_t a = firstMb; a <= lastMb; ++a) {
        const ZetH264MbData *cur = &records[a];
        if (!IsIntra(cur))
            continue;
        const bool baseRules = interLayer && cur->kind == ZET_H264_MB_INTRA_BASE;
        for (uint32_t dir = 0; dir < 2; ++dir) {
            const bool vertical = dir == 0;
            const uint8_t *t = kZetH264DeblockBlockTables[dir];
            Direction d = {};
            const ZetH264MbData *nb =
                EdgeNeighbour(records, a, a % mbsPerRow, mbsPerRow, idc, neighbourBytes, vertical);
            // Edges towards inter macroblocks stay unfiltered.
            if (nb && IsIntra(nb)) {
                d.neighbour = nb;
                for (uint32_t s = 0; s < 4; ++s)
                    d.strengths[s] = baseRules && nb->kind == ZET_H264_MB_INTRA_BASE
                                         ? CoefficientTest(cur, Block(t, 0, s), nb, Block(t, 3, s))
                                         : 4;
            }
            for (uint32_t e = 1; e < 4; ++e)
                for (uint32_t s = 0; s < 4; ++s)
                    d.strengths[4 * e + s] =
                        baseRules ? CoefficientTest(cur, Block(t, e, s), cur, Block(t, e - 1, s)) : 3;
            ClearOddInnerEdges(cur, d.strengths);
            FilterDirection(picture, cur, d, vertical, filterOffsetA, filterOffsetB, idc < 4, caches);
        }
    }
}
