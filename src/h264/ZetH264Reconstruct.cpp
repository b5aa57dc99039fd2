// Macroblock reconstruction: QP settling, residual assembly in the
// coefficient domain (levels at their sample positions, so no inverse scan),
// inverse transforms, and intra, I_PCM or motion-compensated prediction into
// the layer's current picture. A layer with an upper layer keeps its levels in
// its coefficient picture. What comes from a lower layer (intra base
// prediction, residual and level prediction) is decided in ZetH264ReconstructSvc.
#include <cstring>

#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264IntraPred.h"
#include "h264/ZetH264MotionComp.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264ReconstructSvc.h"
#include "h264/ZetH264SliceDecode.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// Table 8-15 of the standard: QPc for qPI 0..51.
constexpr uint8_t kChromaQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                   34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// The sum is clamped to 0..51 before the lookup, so a large offset in either direction stays
// inside the table. QP 40 with offset -2 reads index 38 and gives 35; QP 50 with offset 12 makes
// 62, is clamped to 51 and gives 39.
inline uint8_t ChromaQp(int32_t qp, int32_t offset) {
    const int32_t index = qp + offset;
    return kChromaQp[index < 0 ? 0 : index > 51 ? 51 : index];
}

// Column and row (in 4x4 blocks) of luma4x4BlkIdx.
constexpr uint32_t H264ReconstructBlockX(uint32_t b) { return 2 * (b >> 2 & 1) + (b & 1); }
// Blocks are numbered within 8x8 quadrants, not in raster order: b = 6 gives column 2 and row 1.
// Recon::BlockIndex is the inverse and turns (2, 1) back into 6.
constexpr uint32_t H264ReconstructBlockY(uint32_t b) { return 2 * (b >> 3) + (b >> 1 & 1); }

// A 16-bit plane region: origin and stride.
struct Region {
    // Not owned: it points into the slice context, a picture or a Recon's local arrays. The stride
    // counts int16_t elements, not bytes.
    int16_t *at;
    int32_t stride;
    // x and y count blocks of the given size, not samples: with stride 16, Block(1, 2, 4) is at +
    // 8 * 16 + 4. The casts keep the arithmetic signed like the stride.
    int16_t *Block(uint32_t x, uint32_t y, uint32_t size) const {
        return at + (int32_t)(y * size) * stride + (int32_t)(x * size);
    }
};

// Luma, Cb and Cr regions of one macroblock.
struct MbSet {
    // The chroma regions are 8x8 and the luma region 16x16, each with its own stride, so the same
    // code works on packed buffers and on picture planes.
    Region luma, cb, cr;
};

// A 4x4 block of levels: four rows of 8 bytes.
bool AnyNonzero4x4(const int16_t *block, int32_t stride) {
    // The rows are ORed together, so one comparison at the end answers for 16 levels. memcpy loads
    // four int16_t as one word without alignment or aliasing trouble.
    uint64_t any = 0;
    for (int32_t y = 0; y < 4; ++y) {
        uint64_t row;
        memcpy(&row, block + y * stride, sizeof row);
        any |= row;
    }
    return any != 0;
}

// Clears row by row, because in a picture plane the elements between one row's end and the next
// row's start belong to neighbouring macroblocks.
void ZeroRegion(int16_t *at, int32_t stride, uint32_t size) {
    for (uint32_t y = 0; y < size; ++y)
        memset(at + (int32_t)y * stride, 0, size * sizeof(int16_t));
}

// The regions point straight into the picture's 16-bit planes, so whatever is written through them
// stays there for the layer above after this macroblock's Recon is gone.
MbSet PictureSet(const ZetH264Picture *picture, const ZetH264MbData *mb) {
    return {{picture->wideLuma[0] + mb->lumaOffset, picture->lumaStride},
            {picture->wideCb + mb->chromaOffset, picture->chromaStride},
            {picture->wideCr + mb->chromaOffset, picture->chromaStride}};
}

// The working state of one macroblock's reconstruction.
struct Recon {
    ZetH264SliceCtx *c = nullptr;
    ZetH264SqLyrData *layer = nullptr;
    ZetH264MbData *mb = nullptr;
    uint32_t mbAddr = 0;
    // Three stages of the same macroblock: parsed levels, dequantised coefficients, and spatial
    // residual. They are null until ChooseSets picks their storage, so it must run before a block
    // is built or added.
    MbSet levels{}, scaled{}, residual{};
    // Left uninitialised: every block is written before it is read, and
    // clearing them cost more than the residual work of most macroblocks.
    int16_t scaledLocal[384];
    // 384 elements hold 16x16 luma at 0, 8x8 Cb at 256 and 8x8 Cr at 320, the offsets ChooseSets
    // uses.
    int16_t residualLocal[384];
    int16_t chromaDc[2][4] = {}; // after scaling and the 2x2 transform
    // Set by ScaleChromaDc, so that CompleteLevelsForUpperLayer computes the values only if no
    // earlier step did.
    ZetBool chromaDcReady = ZET_FALSE;
    ZetH264MbInterLayer interLayer{}; // the lower layer's contributions
    // Set by BuildChromaResidual alone. While it is false, the chroma DC has not reached the
    // scaled or residual set, and CompleteLevelsForUpperLayer has to store it there itself.
    bool residualBuilt = false;

    // Starts with the context's levels and the local scratch arrays, then redirects to pictures
    // what an upper layer will read. It relies on mb's luma and chroma offsets being set.
    void ChooseSets() {
        const ZetH264SqLyrData *upper = layer->upperLayer;
        levels = {{c->coeffLuma, 16}, {c->coeffCb, 8}, {c->coeffCr, 8}};
        scaled = {{scaledLocal, 16}, {scaledLocal + 256, 8}, {scaledLocal + 320, 8}};
        residual = {{residualLocal, 16}, {residualLocal + 256, 8}, {residualLocal + 320, 8}};
        if (upper == nullptr || layer->coefficientPicture == nullptr || layer->residualPicture == nullptr)
            return;
        // From here on the levels are read from the coefficient picture and no longer from the
        // context's coefficient buffers.
        levels = PictureSet(layer->coefficientPicture, mb);
        // An upper layer of another size gets the spatial residual, which can be resampled; one of
        // the same size gets the scaled coefficients, to which its own can be added. The stage
        // that is not kept stays in the local array.
        if (upper->spatial)
            residual = PictureSet(layer->residualPicture, mb);
        else
            scaled = PictureSet(layer->residualPicture, mb);
        // Cleared up front because several paths (skip, I_PCM, an inter macroblock whose residual
        // is not built) leave blocks of this picture unwritten, and the layer above would
        // otherwise read data left from earlier use.
        ZetH264DecoderRoutineTable.ClearMbCoefficients(
            layer->residualPicture->wideLuma[0] + mb->lumaOffset, layer->residualPicture->wideCb + mb->chromaOffset,
            layer->residualPicture->wideCr + mb->chromaOffset, layer->residualPicture->lumaStride,
            layer->residualPicture->chromaStride);
    }

    // Uses the QPs stored in mb, so it must run after they are settled, including any taken over
    // from the lower layer. Cb and Cr can have different QPs because each has its own offset.
    void ScaleChromaDc() {
        const int16_t *dc[2] = {c->coeffCbDc, c->coeffCrDc};
        const uint8_t qps[2] = {mb->chromaQp, mb->crQp};
        for (uint32_t k = 0; k < 2; ++k) {
            int16_t scaledDc[4];
            ZetH264DequantizeChromaDc2x2(dc[k], scaledDc, qps[k]);
            ZetH264InverseHadamard2x2(scaledDc, chromaDc[k]);
        }
        chromaDcReady = ZET_TRUE;
    }

    // One 4x4 block from the level set through the scaled set into the residual set.
    void Block4x4(const Region &level, const Region &scale, const Region &out, uint32_t x, uint32_t y, uint8_t qp,
                  int16_t dc, bool coded, const Region &lower) {
        int16_t *s = scale.Block(x, y, 4);
        int16_t *r = out.Block(x, y, 4);
        // A block without levels is zeroed rather than dequantised, since the scaled set may be
        // uninitialised local memory and the additions below read it.
        if (coded)
            ZetH264DspTable.Dequantize4x4(level.Block(x, y, 4), level.stride, s, scale.stride, qp);
        else
            ZeroRegion(s, scale.stride, 4);
        // The lower layer's contribution is added in the coefficient domain, after scaling, so
        // that one inverse transform covers both layers.
        if (lower.at != nullptr)
            ZetVideoKernelTable.AddCoefs4x4(s, scale.stride, lower.Block(x, y, 4), lower.stride, s, scale.stride);
        // The DC arrives already scaled and so must be added after dequantisation; placed among
        // the levels it would be scaled twice. It is 0 for blocks that have no separate DC.
        s[0] = (int16_t)(s[0] + dc);
        // With no levels, no DC and no lower layer the coefficients are all zero and so is their
        // transform, so the residual is cleared directly.
        if (!coded && dc == 0 && lower.at == nullptr) {
            ZeroRegion(r, out.stride, 4);
            return;
        }
        c->inverseTransform4x4(s, scale.stride, r, out.stride);
    }

    // Fills the scaled and residual luma sets from the levels, quadrant by quadrant. Each bit of
    // cbpLuma covers one 8x8 quadrant: 5 (binary 0101) means quadrants 0 and 2, the left half. The
    // caller passes 15 where the per-block zero test alone should decide.
    void BuildLumaResidual(uint8_t cbpLuma) {
        const uint8_t qp = mb->lumaQp;
        const bool intra16x16 = mb->kind == ZET_H264_MB_INTRA_16X16;
        const Region lower = {const_cast<int16_t *>(interLayer.scaled[0]), interLayer.scaledStride[0]};
        // The shortcut leaves the scaled set unwritten, so it is not taken when an upper layer
        // exists that may read that set.
        if (cbpLuma == 0 && !intra16x16 && layer->upperLayer == nullptr && lower.at == nullptr) {
            ZeroRegion(residual.luma.at, residual.luma.stride, 16); // nothing coded: no block to transform
            return;
        }
        // Stays zero for other kinds, so Block4x4 can be given an entry of it unconditionally. It
        // is indexed in raster order, 4 * y + x.
        int16_t dc[16] = {};
        if (intra16x16) {
            int16_t transformed[16];
            ZetH264InverseHadamard4x4(c->coeffLumaDc, 4, transformed, 4);
            ZetH264DequantizeDc4x4(transformed, 4, dc, 4, qp);
        }
        // The lower layer's transform size matters too: its coefficients are summed with this
        // layer's, and a sum can only be transformed with one size. Intra 16x16 keeps to 4x4
        // blocks, each of which takes its own DC.
        const bool large = !intra16x16 && (mb->transformSize8x8Flag || interLayer.lowerLarge);
        for (uint32_t q = 0; q < 4; ++q) {
            const bool coded = (cbpLuma >> q & 1) != 0;
            const uint32_t qx = q & 1, qy = q >> 1;
            // A quadrant with neither levels nor lower coefficients drops to the 4x4 loop even
            // when the transform is 8x8; there each block is found uncoded and is simply zeroed.
            if (large && (coded || lower.at != nullptr)) {
                int16_t *s = scaled.luma.Block(qx, qy, 8);
                if (coded)
                    ZetH264DspTable.Dequantize8x8(levels.luma.Block(qx, qy, 8), levels.luma.stride, s,
                                                  scaled.luma.stride, qp);
                else
                    ZeroRegion(s, scaled.luma.stride, 8);
                // The 8x8 coefficients are summed as four 4x4 parts, and the loop does not run
                // without a lower layer. In quadrant 3 (qx = qy = 1), sub = 1 adds lower block (3,
                // 2) to the part starting at s + 4.
                for (uint32_t sub = 0; lower.at != nullptr && sub < 4; ++sub) {
                    int16_t *part = s + (int32_t)(4 * (sub >> 1)) * scaled.luma.stride + 4 * (int32_t)(sub & 1);
                    ZetVideoKernelTable.AddCoefs4x4(part, scaled.luma.stride,
                                                    lower.Block(2 * qx + (sub & 1), 2 * qy + (sub >> 1), 4),
                                                    lower.stride, part, scaled.luma.stride);
                }
                ZetH264DspTable.InverseTransform8x8(s, scaled.luma.stride, residual.luma.Block(qx, qy, 8),
                                                    residual.luma.stride);
                continue;
            }
            for (uint32_t sub = 0; sub < 4; ++sub) {
                const uint32_t x = 2 * qx + (sub & 1), y = 2 * qy + (sub >> 1);
                // The coded bit covers four blocks, so a block inside a coded quadrant can still
                // be all zero; testing it saves its dequantisation and perhaps its transform.
                const bool nonzero = coded && AnyNonzero4x4(levels.luma.Block(x, y, 4), levels.luma.stride);
                Block4x4(levels.luma, scaled.luma, residual.luma, x, y, qp, dc[4 * y + x], nonzero, lower);
            }
        }
        if (lower.at != nullptr && mb->kind > ZET_H264_MB_INTRA_BASE) {
            // The summed coefficients decide the deblocking strengths.
            uint8_t map[16];
            // Taken from the scaled set after the additions, because a block without levels of its
            // own can become nonzero through the lower layer. Intra kinds are left out by the
            // condition above.
            ZetH264DspTable.NonzeroBlockMap16x16(scaled.luma.at, scaled.luma.stride, map);
            if (large)
                ZetH264MergeNonzero8x8(mb->nonzeroLuma, map, ZET_TRUE);
            else
                ZetH264RasterToBlockOrder(mb->nonzeroLuma, map, ZET_TRUE);
        }
    }

    // cbpChroma is 0 for nothing, 1 for DC only and 2 for DC and AC. On return both chroma
    // residual blocks are completely written, whichever way is taken.
    void BuildChromaResidual(uint8_t cbpChroma) {
        residualBuilt = true;
        const Region lower[2] = {{const_cast<int16_t *>(interLayer.scaled[1]), interLayer.scaledStride[1]},
                                 {const_cast<int16_t *>(interLayer.scaled[2]), interLayer.scaledStride[1]}};
        // Cb's lower pointer stands for both planes. This exit does not write the scaled set; if
        // that set lies in the residual picture, ChooseSets has already cleared it.
        if (cbpChroma == 0 && lower[0].at == nullptr) {
            ZeroRegion(residual.cb.at, residual.cb.stride, 8);
            ZeroRegion(residual.cr.at, residual.cr.stride, 8);
            return;
        }
        ScaleChromaDc();
        const Region *lv[2] = {&levels.cb, &levels.cr};
        const Region *sc[2] = {&scaled.cb, &scaled.cr};
        const Region *out[2] = {&residual.cb, &residual.cr};
        const uint8_t qps[2] = {mb->chromaQp, mb->crQp};
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t b = 0; b < 4; ++b) {
                const uint32_t x = b & 1, y = b >> 1;
                // With DC only, the AC levels are not looked at and the block is built from
                // chromaDc alone.
                const bool coded = cbpChroma == 2 && AnyNonzero4x4(lv[k]->Block(x, y, 4), lv[k]->stride);
                Block4x4(*lv[k], *sc[k], *out[k], x, y, qps[k], chromaDc[k][b], coded, lower[k]);
            }
    }

    // A coded 4x4 block's residual added to the samples at origin in place.
    void AddBlock4x4(const int16_t *level, int32_t levelStride, uint8_t qp, int16_t dc, bool coded, uint8_t *origin,
                     int32_t stride) {
        // Stands in for the levels of a block that has just a DC, so the kernel gets sixteen zeros
        // whatever the caller's level block holds.
        static constexpr int16_t kNoLevels[16] = {};
        if (!coded) {
            level = kNoLevels;
            levelStride = 4;
        }
        ZetH264DecoderRoutineTable.AddResidual4x4(level, levelStride, qp, dc, origin, stride);
    }

    // An inter macroblock of a single layer, predicted into the picture: only
    // its coded blocks are transformed and added, the rest keep the prediction.
    void AddInterResidualInPlace(ZetH264Picture *picture, uint8_t cbpLuma, uint8_t cbpChroma) {
        uint8_t *luma = picture->luma + mb->lumaOffset;
        const int32_t stride = picture->lumaStride;
        for (uint32_t q = 0; q < 4; ++q) {
            // A clear bit leaves the quadrant's 64 samples as predicted, which is correct because
            // the prediction is already in the picture.
            if ((cbpLuma >> q & 1) == 0)
                continue;
            const uint32_t qx = q & 1, qy = q >> 1;
            if (mb->transformSize8x8Flag) {
                // Local scratch is enough here: this path runs only without an upper layer, so
                // nobody reads the scaled coefficients or the residual afterwards.
                int16_t s[64], r[64];
                uint8_t *origin = luma + (int32_t)(8 * qy) * stride + (int32_t)(8 * qx);
                ZetH264DspTable.Dequantize8x8(levels.luma.Block(qx, qy, 8), levels.luma.stride, s, 8, mb->lumaQp);
                ZetH264DspTable.InverseTransform8x8(s, 8, r, 8);
                ZetVideoKernelTable.Reconstruct8x8(origin, stride, r, 8, origin, stride);
                continue;
            }
            for (uint32_t sub = 0; sub < 4; ++sub) {
                const uint32_t x = 2 * qx + (sub & 1), y = 2 * qy + (sub >> 1);
                const int16_t *level = levels.luma.Block(x, y, 4);
                // The DC argument is 0 because an inter luma block carries its DC among its own
                // levels.
                if (AnyNonzero4x4(level, levels.luma.stride))
                    AddBlock4x4(level, levels.luma.stride, mb->lumaQp, 0, true,
                                luma + (int32_t)(4 * y) * stride + (int32_t)(4 * x), stride);
            }
        }
        AddChromaResidualInPlace(picture, cbpChroma);
    }

    // The chroma blocks with coefficients or a DC added to the picture's samples.
    void AddChromaResidualInPlace(ZetH264Picture *picture, uint8_t cbpChroma) {
        // Leaving here is safe for the samples, which already hold the prediction; chromaDc stays
        // zero and chromaDcReady stays false.
        if (cbpChroma == 0)
            return;
        ScaleChromaDc();
        const Region *lv[2] = {&levels.cb, &levels.cr};
        uint8_t *planes[2] = {picture->cb + mb->chromaOffset, picture->cr + mb->chromaOffset};
        const uint8_t qps[2] = {mb->chromaQp, mb->crQp};
        const int32_t chromaStride = picture->chromaStride;
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t b = 0; b < 4; ++b) {
                const uint32_t x = b & 1, y = b >> 1;
                const int16_t *level = lv[k]->Block(x, y, 4);
                const bool coded = cbpChroma == 2 && AnyNonzero4x4(level, lv[k]->stride);
                // A block without AC levels still needs its DC added. A DC can be zero after the
                // 2x2 transform even if the parsed DC levels are not, so the transformed value is
                // tested.
                if (coded || chromaDc[k][b] != 0)
                    AddBlock4x4(level, lv[k]->stride, qps[k], chromaDc[k][b], coded,
                                planes[k] + (int32_t)(4 * y) * chromaStride + (int32_t)(4 * x), chromaStride);
            }
    }

    // Intra 16x16 of a single layer: the prediction goes into the picture and
    // each block with coefficients or a DC gets its residual added in place.
    uint32_t Intra16x16InPlace(ZetH264Picture *picture, uint32_t flags) {
        // Predicted into a separate buffer and copied once the call has succeeded, so on a failing
        // status this method has not written to the picture.
        uint8_t prediction[256];
        uint8_t *origin = picture->luma + mb->lumaOffset;
        const int32_t stride = picture->lumaStride;
        const ZetH264CodecStatus status =
            ZetH264PredictIntra16x16(origin, stride, prediction, 16, flags, mb->intraPredModes[0]);
        if (status != ZET_H264_STATUS_OK)
            return status;
        ZetVideoKernelTable.Copy16x16(prediction, 16, origin, stride);
        int16_t transformed[16], dc[16];
        // The sixteen luma DC levels have a transform of their own. Its scaled output gives block
        // (x, y) its DC at index 4 * y + x.
        ZetH264InverseHadamard4x4(c->coeffLumaDc, 4, transformed, 4);
        ZetH264DequantizeDc4x4(transformed, 4, dc, 4, mb->lumaQp);
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                const int16_t *level = levels.luma.Block(x, y, 4);
                // The coded pattern is not consulted: an AC block without levels is found by the
                // zero test, and the DC is checked next to it.
                const bool coded = AnyNonzero4x4(level, levels.luma.stride);
                if (coded || dc[4 * y + x] != 0)
                    AddBlock4x4(level, levels.luma.stride, mb->lumaQp, dc[4 * y + x], coded,
                                origin + (int32_t)(4 * y) * stride + (int32_t)(4 * x), stride);
            }
        return ZET_H264_STATUS_OK;
    }

    uint32_t NeighbourFlags() const {
        // The low four bits are the macroblock's availability flags. With
        // constrained_intra_pred_flag set they are reduced further, because intra prediction may
        // then not use inter-coded neighbours.
        uint32_t flags = layer->neighbourMap[mbAddr] & 15u;
        if (layer->pps->constrained_intra_pred_flag)
            flags = ZetH264MaskIntraNeighbours(mb, layer->mbWidth, flags);
        return flags;
    }

    // Intra4x4PredMode / Intra8x8PredMode of a block whose top-left 4x4 block is b.
    uint8_t PredictedMode(uint32_t b, const uint8_t *modes, const uint8_t map[ZET_H264_BLOCK_MAP_SIZE]) const {
        const uint32_t x = H264ReconstructBlockX(b), y = H264ReconstructBlockY(b);
        const bool constrained = layer->pps->constrained_intra_pred_flag != 0;
        // Availability is tested before other is read, since for a macroblock at the picture edge
        // the pointer does not refer to a real neighbour. False forces DC for the whole
        // prediction, whereas a usable neighbour of another kind merely counts as DC in the
        // minimum.
        const auto neighbour = [&](bool available, const ZetH264MbData *other, uint32_t nb, uint8_t *mode) {
            if (!available || (constrained && other->kind >= ZET_H264_MB_INTRA_BASE))
                return false; // DC for both
            // Blocks of this macroblock are looked up in modes, because mb->intraPredModes still
            // holds the parsed values until IntraNxN finishes.
            if (other->kind == ZET_H264_MB_INTRA_4X4 || other->kind == ZET_H264_MB_INTRA_8X8)
                *mode = other == mb ? modes[nb] : other->intraPredModes[nb];
            else
                *mode = ZET_H264_INXN_DC;
            return true;
        };
        // Left: the block at column x - 1, in this macroblock or the left one.
        const ZetH264MbData *left = x > 0 ? mb : mb - 1;
        // At column 0 the neighbour is the left macroblock's column 3 in the same row; likewise
        // row 0 below looks at row 3 of the macroblock above.
        const uint32_t leftBlock = x > 0 ? BlockIndex(x - 1, y) : BlockIndex(3, y);
        const ZetH264MbData *top = y > 0 ? mb : mb - layer->mbWidth;
        const uint32_t topBlock = y > 0 ? BlockIndex(x, y - 1) : BlockIndex(x, 3);
        uint8_t a = 0, t = 0;
        if (!neighbour((map[b] & ZET_H264_NEIGHBOUR_LEFT) != 0, left, leftBlock, &a) ||
            !neighbour((map[b] & ZET_H264_NEIGHBOUR_TOP) != 0, top, topBlock, &t))
            return ZET_H264_INXN_DC;
        return a < t ? a : t;
    }

    static uint32_t BlockIndex(uint32_t x, uint32_t y) { return 8 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1); }

    // Derives the modes, predicts and reconstructs block by block.
    uint32_t IntraNxN(ZetH264Picture *picture) {
        const bool large = mb->kind == ZET_H264_MB_INTRA_8X8;
        uint8_t map[ZET_H264_BLOCK_MAP_SIZE];
        // The map holds availability flags per 4x4 block, derived from the macroblock's own flags,
        // so the loop needs no edge cases.
        ZetH264BlockAvailabilityInit(map, (uint8_t)NeighbourFlags());
        uint8_t modes[16];
        // An 8x8 block advances by four 4x4 indices, so b is its top-left block and b / step its
        // number from 0 to 3.
        const uint32_t step = large ? 4 : 1;
        const int32_t stride = picture->lumaStride;
        uint8_t *base = picture->luma + mb->lumaOffset;
        // Prediction and reconstruction must alternate block by block: each block is predicted
        // from samples in the picture, which include the finished blocks before it.
        for (uint32_t b = 0; b < 16; b += step) {
            const uint8_t parsed = mb->intraPredModes[b / step];
            const uint8_t predicted = PredictedMode(b, modes, map);
            // Bit 7 of a parsed entry means the predicted mode is used as it is. Otherwise the low
            // four bits name one of the remaining modes, skipping the predicted one: with
            // predicted 2, a parsed 1 stays 1 and a parsed 2 becomes 3. Derived modes are final
            // and stored per 4x4 block, hence index b.
            uint8_t mode = predicted;
            if (interLayer.derivedIntraModes)
                mode = mb->intraPredModes[b];
            else if ((parsed & 0x80) == 0)
                mode = (uint8_t)((parsed & 15) < predicted ? parsed & 15 : (parsed & 15) + 1);
            // An 8x8 mode is repeated over its four 4x4 blocks, so later lookups by 4x4 index work
            // for both transform sizes.
            for (uint32_t k = 0; k < step; ++k)
                modes[b + k] = mode;
            const uint32_t x = H264ReconstructBlockX(b), y = H264ReconstructBlockY(b);
            uint8_t *origin = base + (int32_t)(4 * y) * stride + (int32_t)(4 * x);
            uint8_t prediction[64];
            const int16_t *res = residual.luma.Block(x, y, 4);
            if (large) {
                // The top-right neighbour of an 8x8 block lies beyond its top-right 4x4 block, b +
                // 1, so that flag is taken from there and the others from b.
                uint32_t flags = map[b] & ~(uint32_t)ZET_H264_NEIGHBOUR_TOP_RIGHT;
                flags |= map[b + 1] & ZET_H264_NEIGHBOUR_TOP_RIGHT;
                const ZetH264CodecStatus status = ZetH264PredictIntra8x8(origin, stride, prediction, 8, flags, mode);
                if (status != ZET_H264_STATUS_OK)
                    return status;
                ZetVideoKernelTable.Reconstruct8x8(prediction, 8, res, residual.luma.stride, origin, stride);
            } else {
                const ZetH264CodecStatus status = ZetH264PredictIntra4x4(origin, stride, prediction, 4, map[b], mode);
                if (status != ZET_H264_STATUS_OK)
                    return status;
                ZetVideoKernelTable.Reconstruct4x4(prediction, 4, res, residual.luma.stride, origin, stride);
            }
        }
        // Written back after the loop because the parsed modes are read from the same array: for
        // 8x8 blocks, storing four entries for block 0 earlier would destroy the parsed modes of
        // blocks 1 to 3. Neighbouring macroblocks later read the final modes here.
        memcpy(mb->intraPredModes, modes, sizeof modes);
        return ZET_H264_STATUS_OK;
    }

    // inPlace (a single layer): the predictions go into the picture and the
    // coded blocks are added there; else the built residual is added.
    uint32_t IntraChroma(ZetH264Picture *picture, uint32_t flags, bool inPlace) {
        uint8_t *planes[2] = {picture->cb + mb->chromaOffset, picture->cr + mb->chromaOffset};
        const Region *out[2] = {&residual.cb, &residual.cr};
        for (uint32_t k = 0; k < 2; ++k) {
            uint8_t prediction[64];
            const ZetH264CodecStatus status =
                ZetH264PredictChroma(planes[k], picture->chromaStride, prediction, 8, flags, mb->intraChromaPredMode);
            if (status != ZET_H264_STATUS_OK)
                return status;
            if (inPlace)
                ZetVideoKernelTable.Copy8x8(prediction, 8, planes[k], picture->chromaStride);
            else
                ZetVideoKernelTable.Reconstruct8x8(prediction, 8, out[k]->at, out[k]->stride, planes[k],
                                                   picture->chromaStride);
        }
        // Comes after both planes are predicted, since the residual is added on top of the copied
        // prediction.
        if (inPlace)
            AddChromaResidualInPlace(picture, c->cbpChroma);
        // Every byte becomes 0xFF, which reads as -1 in signed form: an intra macroblock has no
        // reference pictures, and values left from earlier use must not be taken for some.
        memset(mb->refIdxL0, 0xFF, sizeof mb->refIdxL0);
        return ZET_H264_STATUS_OK;
    }

    // The intra base prediction in the context's buffers plus the residual.
    void IntraBase(ZetH264Picture *picture) {
        ZetVideoKernelTable.Reconstruct16x16(c->predLuma, 16, residual.luma.at, residual.luma.stride,
                                             picture->luma + mb->lumaOffset, picture->lumaStride);
        ZetVideoKernelTable.Reconstruct8x8(c->predCb, 8, residual.cb.at, residual.cb.stride,
                                           picture->cb + mb->chromaOffset, picture->chromaStride);
        ZetVideoKernelTable.Reconstruct8x8(c->predCr, 8, residual.cr.at, residual.cr.stride,
                                           picture->cr + mb->chromaOffset, picture->chromaStride);
        // Done here as well because an intra base macroblock does not go through IntraChroma.
        memset(mb->refIdxL0, 0xFF, sizeof mb->refIdxL0);
    }

    // The lower layer's residual, upsampled into the context, joins the macroblock's.
    void AddUpsampledResidual() {
        // The addition is in place and in the spatial domain, so the macroblock's own residual
        // must already be built and the sum must be complete before it is added to the prediction.
        ZetVideoKernelTable.AddCoefs16x16(residual.luma.at, residual.luma.stride, c->residualLuma, 16,
                                          residual.luma.at, residual.luma.stride);
        ZetVideoKernelTable.AddCoefs8x8(residual.cb.at, residual.cb.stride, c->residualCb, 8, residual.cb.at,
                                        residual.cb.stride);
        ZetVideoKernelTable.AddCoefs8x8(residual.cr.at, residual.cr.stride, c->residualCr, 8, residual.cr.at,
                                        residual.cr.stride);
    }

    // The samples arrive in the context's coefficient buffers, packed with strides 16 and 8, and
    // are read from there even if ChooseSets has redirected the levels to a picture.
    void Pcm(ZetH264Picture *picture) {
        uint8_t *luma = picture->luma + mb->lumaOffset;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                luma[(int32_t)y * picture->lumaStride + (int32_t)x] = (uint8_t)c->coeffLuma[16 * y + x];
        uint8_t *planes[2] = {picture->cb + mb->chromaOffset, picture->cr + mb->chromaOffset};
        const int16_t *samples[2] = {c->coeffCb, c->coeffCr};
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t y = 0; y < 8; ++y)
                for (uint32_t x = 0; x < 8; ++x)
                    planes[k][(int32_t)y * picture->chromaStride + (int32_t)x] = (uint8_t)samples[k][8 * y + x];
        // The buffers held samples, not levels, so they are zeroed after use to keep the samples
        // from being taken for a later macroblock's coefficients.
        memset(c->coeffLuma, 0, sizeof c->coeffLuma);
        memset(c->coeffCb, 0, sizeof c->coeffCb);
        memset(c->coeffCr, 0, sizeof c->coeffCr);
        memset(mb->refIdxL0, 0xFF, sizeof mb->refIdxL0);
    }

    // What the layer above reads: DC levels in coefficient 0 of each block, scaled chroma DC.
    void CompleteLevelsForUpperLayer() {
        // Must run after the residual is built: an intra 16x16 block's DC has its own scaling, and
        // stored in coefficient 0 any earlier it would be dequantised as an ordinary level and
        // counted in the zero test.
        if (mb->kind == ZET_H264_MB_INTRA_16X16)
            for (uint32_t b = 0; b < 16; ++b) {
                const uint32_t x = H264ReconstructBlockX(b), y = H264ReconstructBlockY(b);
                int16_t *level = levels.luma.Block(x, y, 4);
                // b runs in block order while coeffLumaDc is in raster order, hence the conversion
                // to x and y. The value is added rather than stored, so a level already at
                // coefficient 0 is kept.
                level[0] = (int16_t)(level[0] + c->coeffLumaDc[4 * y + x]);
            }
        if (c->cbpChroma == 0 && !interLayer.levelsPredicted)
            return;
        const int16_t *dc[2] = {c->coeffCbDc, c->coeffCrDc};
        const Region *lv[2] = {&levels.cb, &levels.cr};
        const Region *sc[2] = {&scaled.cb, &scaled.cr};
        const Region *out[2] = {&residual.cb, &residual.cr};
        // Covers the paths on which no earlier step scaled the DC.
        if (!chromaDcReady)
            ScaleChromaDc();
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t b = 0; b < 4; ++b) {
                int16_t *level = lv[k]->Block(b & 1, b >> 1, 4);
                level[0] = (int16_t)(level[0] + dc[k][b]);
                // Built: the scaled block holds it (with the lower layer's). Else the
                // residual picture keeps it too, for a rebuild by the layer above.
                if (!residualBuilt) {
                    // Both sets are written because one of them lies in the residual picture and
                    // the other in local scratch, depending on whether the upper layer is spatial.
                    // This happens for inter macroblocks whose residual was not built under
                    // single-loop decoding.
                    sc[k]->Block(b & 1, b >> 1, 4)[0] = chromaDc[k][b];
                    out[k]->Block(b & 1, b >> 1, 4)[0] = chromaDc[k][b];
                }
            }
    }
};

} // namespace

// Gives code outside this file the same clamped lookup, since the table and the inline helper are
// local to it.
uint8_t ZetH264ChromaQp(int32_t qp, int32_t offset) { return ChromaQp(qp, offset); }

// Checks the kind, settles the QPs, then takes the shortest path that fits: skip straight into the
// picture, I_PCM copy, in-place residual for a single layer, or the general path through a built
// residual. The parsed data must be in context and mb beforehand. Returns a status; on a failure
// part of the macroblock may already have been written.
uint32_t ZetH264ReconstructMb(ZetH264SliceCtx *context, ZetH264SqLyrData *layer, uint32_t mbAddr,
                              uint32_t singleLoop) {
    ZetH264MbData *mb = &layer->mbData[mbAddr];
    ZetH264Picture *picture = layer->currentPicture;
    const ZetH264Pps *pps = layer->pps;
    uint16_t kind = mb->kind;
    const ZetH264SqLyrData *lower = layer->nal.no_inter_layer_pred_flag ? nullptr : layer->lowerLayer;
    // An intra base macroblock takes its prediction from a lower layer, so it is accepted only
    // when one exists and inter-layer prediction is not switched off for this NAL unit.
    bool intraBase = kind == ZET_H264_MB_INTRA_BASE && lower != nullptr;
    if ((kind > ZET_H264_MB_I_PCM && kind <= ZET_H264_MB_INTRA_BASE && !intraBase) ||
        (kind > ZET_H264_MB_INTRA_BASE && kind < ZET_H264_MB_UNUSABLE_BASE))
        return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;

    // An I_PCM macroblock has no quantised data and is recorded with QP 0. context->qpY is left
    // alone, so the slice's running QP is not disturbed.
    const uint8_t qp = kind == ZET_H264_MB_I_PCM ? 0 : context->qpY;
    mb->lumaQp = qp;
    mb->chromaQp = ChromaQp(qp, pps->chroma_qp_index_offset);
    mb->crQp = ChromaQp(qp, pps->second_chroma_qp_index_offset);
    const bool inter = kind > ZET_H264_MB_INTRA_BASE;
    // An inter macroblock with mbType 9 is handled exactly like P_SKIP: no residual is built or
    // added for it.
    const bool skip = kind == ZET_H264_MB_P_SKIP || (inter && mb->mbType == 9);
    const bool sliceP =
        context->sliceHeader.sliceKind == ZET_H264_SLICE_P || context->sliceHeader.sliceKind == ZET_H264_SLICE_EP;
    if (skip && lower == nullptr && layer->upperLayer == nullptr) {
        // Most macroblocks of a still scene: the prediction is the macroblock.
        if (!sliceP)
            return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
        // For a skipped macroblock the prediction is put directly into the picture, which is why
        // the weighting below works on the picture's planes.
        const ZetH264CodecStatus status = ZetH264MbMotionCompensate(layer, context, mb);
        if (status == ZET_H264_STATUS_OK && pps->weighted_pred_flag)
            ZetH264MbWeightedPrediction(&context->sliceHeader.predWeightTable, mb->refIdxL0,
                                        picture->luma + mb->lumaOffset, picture->lumaStride,
                                        picture->cb + mb->chromaOffset, picture->cr + mb->chromaOffset,
                                        picture->chromaStride);
        return status;
    }

    Recon r;
    r.c = context;
    r.layer = layer;
    r.mb = mb;
    r.mbAddr = mbAddr;
    // Decided before the residual is built, as dequantisation reads the QPs from mb. Without
    // levels of its own, what the macroblock has comes from the lower layer and was scaled with
    // that layer's QPs.
    const bool inheritsQp =
        intraBase ? mb->baseModeFlag != 0 : kind > ZET_H264_MB_INTRA_BASE && mb->residualPredictionFlag != 0;
    if (lower != nullptr && inheritsQp && !layer->spatial && context->cbpLuma == 0 && context->cbpChroma == 0) {
        // Without levels of its own a same-size macroblock keeps the lower one's QPs.
        const ZetH264MbData *lowerMb = &lower->mbData[mbAddr];
        mb->lumaQp = lowerMb->lumaQp;
        mb->chromaQp = lowerMb->chromaQp;
        mb->crQp = lowerMb->crQp;
    }
    // Runs before the I_PCM exit on purpose: it clears the residual picture for this macroblock,
    // so a layer above finds a zero residual there.
    r.ChooseSets();

    if (kind == ZET_H264_MB_I_PCM) {
        r.Pcm(picture);
        return ZET_H264_STATUS_OK;
    }
    // In single-loop decoding an inter macroblock below another layer is not motion compensated;
    // its levels and chroma DC are kept for the layer above and no samples are written.
    const bool lowerOnly = layer->upperLayer != nullptr && singleLoop;
    if (!skip) {
        int16_t *const levelBlocks[3] = {r.levels.luma.at, r.levels.cb.at, r.levels.cr.at};
        const int32_t levelStrides[2] = {r.levels.luma.stride, r.levels.cb.stride};
        const ZetBool buildResidual = (!inter || !lowerOnly) ? ZET_TRUE : ZET_FALSE;
        const uint32_t prepared = ZetH264PrepareInterLayerMb(layer, context, mbAddr, singleLoop, buildResidual,
                                                             levelBlocks, levelStrides, &r.interLayer);
        // copiedPcm ends the work with the status just returned, which is then OK.
        if (prepared != ZET_H264_STATUS_OK || r.interLayer.copiedPcm)
            return prepared;
        // inter is not recomputed: it was false for the intra base kind and the macroblock remains
        // intra. intraBase, however, must follow the new kind, or the wrong prediction would be
        // chosen below.
        kind = mb->kind; // an intra base macroblock may have become its lower macroblock's kind
        intraBase = kind == ZET_H264_MB_INTRA_BASE;
    }
    // Predicted levels count as coded wherever they are not zero.
    const bool allCoded = r.interLayer.levelsPredicted != 0;
    // Holds only if nothing from another layer takes part and no layer above needs the residual;
    // then uncoded blocks need no work beyond prediction.
    const bool inPicture = inter && !skip && lower == nullptr && layer->upperLayer == nullptr &&
                           r.interLayer.scaled[0] == nullptr && !r.interLayer.upsampled && !allCoded;
    if (inPicture) {
        if (!sliceP)
            return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
        const ZetH264CodecStatus status = ZetH264MbMotionCompensateInPicture(layer, context, mb);
        if (status != ZET_H264_STATUS_OK)
            return status;
        // Weighting must precede the residual, because it applies to the prediction alone.
        if (pps->weighted_pred_flag)
            ZetH264MbWeightedPrediction(&context->sliceHeader.predWeightTable, mb->refIdxL0,
                                        picture->luma + mb->lumaOffset, picture->lumaStride,
                                        picture->cb + mb->chromaOffset, picture->cr + mb->chromaOffset,
                                        picture->chromaStride);
        r.AddInterResidualInPlace(picture, context->cbpLuma, context->cbpChroma);
        return ZET_H264_STATUS_OK;
    }
    // An intra macroblock of a single layer adds its residual in the picture.
    const bool intraInPlace = !inter && !intraBase && lower == nullptr && layer->upperLayer == nullptr &&
                              !allCoded && r.interLayer.scaled[0] == nullptr && r.interLayer.scaled[1] == nullptr;
    // 4x4 and 8x8 intra kinds still need a built luma residual, as each block is predicted from
    // the reconstructed ones before it; for them just the chroma is added in place.
    const bool intra16x16InPlace = intraInPlace && kind == ZET_H264_MB_INTRA_16X16;
    if (!skip && (!inter || !lowerOnly)) {
        // Passing 15 lets the zero test judge each block. Intra 16x16 needs it because blocks have
        // a DC whatever the pattern says, and predicted levels because the parsed pattern does not
        // describe them.
        if (!intra16x16InPlace)
            r.BuildLumaResidual(kind == ZET_H264_MB_INTRA_16X16 || allCoded ? 15 : context->cbpLuma);
        if (!intraInPlace)
            r.BuildChromaResidual(allCoded ? 2 : context->cbpChroma);
    } else if (!skip && (context->cbpChroma != 0 || allCoded)) {
        r.ScaleChromaDc();
    }

    if (!inter) {
        const uint32_t flags = r.NeighbourFlags();
        uint32_t status;
        if (intra16x16InPlace) {
            status = r.Intra16x16InPlace(picture, flags);
        } else if (kind == ZET_H264_MB_INTRA_16X16) {
            uint8_t prediction[256];
            uint8_t *origin = picture->luma + mb->lumaOffset;
            status = ZetH264PredictIntra16x16(origin, picture->lumaStride, prediction, 16, flags,
                                              mb->intraPredModes[0]);
            if (status == ZET_H264_STATUS_OK)
                ZetVideoKernelTable.Reconstruct16x16(prediction, 16, r.residual.luma.at, r.residual.luma.stride,
                                                     origin, picture->lumaStride);
        } else if (intraBase) {
            status = ZetH264PredictIntraBase(layer, context, mbAddr);
            if (status == ZET_H264_STATUS_OK)
                r.IntraBase(picture);
        } else {
            status = r.IntraNxN(picture);
        }
        // Intra base has already reconstructed its chroma together with its luma, so it must not
        // be predicted again.
        if (status == ZET_H264_STATUS_OK && !intraBase)
            status = r.IntraChroma(picture, flags, intraInPlace);
        if (status != ZET_H264_STATUS_OK)
            return status;
    } else if (!lowerOnly) {
        if (!sliceP)
            return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
        const ZetH264CodecStatus status = ZetH264MbMotionCompensate(layer, context, mb);
        if (status != ZET_H264_STATUS_OK)
            return status;
        // Other inter macroblocks are predicted into the context's buffers with strides 16 and 8,
        // so that the residual can be added on the way into the picture.
        uint8_t *luma = context->predLuma, *cb = context->predCb, *cr = context->predCr;
        int32_t lumaStride = 16, chromaStride = 8;
        if (skip) {
            luma = picture->luma + mb->lumaOffset;
            cb = picture->cb + mb->chromaOffset;
            cr = picture->cr + mb->chromaOffset;
            lumaStride = picture->lumaStride;
            chromaStride = picture->chromaStride;
        }
        if (pps->weighted_pred_flag)
            ZetH264MbWeightedPrediction(&context->sliceHeader.predWeightTable, mb->refIdxL0, luma, lumaStride, cb, cr,
                                        chromaStride);
        if (!skip) {
            if (r.interLayer.upsampled)
                r.AddUpsampledResidual();
            // Comes after the upsampled residual has joined, so the nonzero flags describe the
            // residual that is really added.
            if (lower != nullptr && mb->residualPredictionFlag)
                ZetH264SetResidualPredNonzero(mb, r.residual.luma.at, r.residual.luma.stride, context->codecVersion);
            // The literal strides 16 and 8 are right here because a skipped macroblock, whose
            // pointers refer to the picture, does not get this far.
            ZetVideoKernelTable.Reconstruct16x16(luma, 16, r.residual.luma.at, r.residual.luma.stride,
                                                 picture->luma + mb->lumaOffset, picture->lumaStride);
            ZetVideoKernelTable.Reconstruct8x8(cb, 8, r.residual.cb.at, r.residual.cb.stride,
                                               picture->cb + mb->chromaOffset, picture->chromaStride);
            ZetVideoKernelTable.Reconstruct8x8(cr, 8, r.residual.cr.at, r.residual.cr.stride,
                                               picture->cr + mb->chromaOffset, picture->chromaStride);
        }
    }
    // Left to the end because it changes the level set, which the steps above read. A skipped
    // macroblock has no levels to complete.
    if (layer->upperLayer != nullptr && layer->coefficientPicture != nullptr && !skip)
        r.CompleteLevelsForUpperLayer();
    return ZET_H264_STATUS_OK;
}
