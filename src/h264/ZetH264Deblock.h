// The deblocking filter of progressive 4:2:0 pictures, macroblock by
// macroblock through the routine table (slot 17 for inner-edge strengths,
// slots 18 to 21 for the sample filters), with the scalable extension's rules
// for intra base-layer macroblocks and the second pass over slice edges.
// Boundary strengths compare the reference pictures motion compensation
// recorded per 8x8 partition, so two indices of one picture count as one.
#pragma once

#include "Os/ZetTypes.h"

struct ZetH264MbData;
struct ZetH264Picture;

// Block index tables of one direction: bytes 0..15 the 4x4 block index
// (luma4x4BlkIdx) of the block at position 4 j + s, j counted across the
// edges and s along them; bytes 16..31 the raster index of the same block.
// Entry 0 serves vertical edges, entry 1 horizontal ones.
extern const uint8_t kZetH264DeblockBlockTables[2][32];

// Filters macroblocks firstMb..lastMb (inclusive) in address order; a record
// whose deblocked flag is set or whose idc is 1 is skipped. interLayer: the
// layer serves spatial inter-layer prediction (rules for kind 10).
void ZetH264DeblockMbRange(struct ZetH264Picture *picture, struct ZetH264MbData *records, const uint8_t *neighbourBytes,
                           uint32_t mbsPerRow, uint32_t firstMb, uint32_t lastMb, ZetBool interLayer);
// After the first pass of a picture with idc 3 or 6: the macroblock edges on
// slice boundaries of those macroblocks.
void ZetH264DeblockSecondPass(struct ZetH264Picture *picture, const struct ZetH264MbData *records,
                              const uint8_t *neighbourBytes, uint32_t mbsPerRow, uint32_t mbCount, ZetBool interLayer);
// The intra macroblocks of a reference layer before inter-layer intra
// prediction, with the enhancement slice's idc and (doubled) offsets.
void ZetH264DeblockReferenceLayerIntra(struct ZetH264Picture *picture, const struct ZetH264MbData *records,
                                       uint32_t mbsPerRow, const uint8_t *neighbourBytes, uint32_t firstMb,
                                       uint32_t lastMb, uint32_t idc, int32_t filterOffsetA, int32_t filterOffsetB,
                                       ZetBool interLayer);
// bS of the four segments of the left (vertical) or top edge between the
// current macroblock and its neighbour; tables: the direction's entry above.
void ZetH264DeblockMbEdgeStrengths(uint8_t strengths[4], const struct ZetH264MbData *current,
                                   const struct ZetH264MbData *neighbour, const uint8_t *blockIndexTables,
                                   ZetBool vertical, ZetBool interLayer);
