// Layers-not-present, scalable-nesting and TL0-index SEI records with their
// writers and parsers, and the dependency/quality table: for each temporal
// level, the DQIds (dependency_id x 16 + quality_id) present, in increasing
// order and always starting with 0. Out-of-range lookups give 255, never fault.
#pragma once

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264Sei.h"

// Bounds for temporal_id, which the nesting message codes in 3 bits (0 to 7), and for the DQId: 8
// dependency ids times 16 quality ids give 0 to 127. Both size arrays, so code that indexes the
// table must check against them.
#define ZET_H264_DQ_TABLE_LEVELS 8
#define ZET_H264_DQ_TABLE_MAX_DQ 128

// Ids of the layers absent from the stream. Only the first count entries are meaningful. The
// record is self-contained, so it can be copied as a struct and needs no cleanup.
typedef struct ZetH264LayersNotPresent {
    uint16_t count;
    uint16_t layer_id[ZET_H264_MAX_SSI_LAYERS];
} ZetH264LayersNotPresent;

// Names the layer representations a nested message applies to. When the flag is non-zero it covers
// all of them and the other fields carry no meaning.
typedef struct ZetH264ScalableNesting {
    uint8_t all_layer_representations_in_au_flag;
    // One less than the number of valid entries in the two arrays, so 0 stands for one layer and
    // 23 fills them.
    uint16_t num_layer_representations_minus1;
    // Paired by index with sei_quality_id; written in 3 bits, so values run from 0 to 7.
    uint8_t sei_dependency_id[ZET_H264_MAX_SSI_LAYERS];
    // Written in 4 bits, so values run from 0 to 15.
    uint8_t sei_quality_id[ZET_H264_MAX_SSI_LAYERS];
    // One temporal id shared by all the listed pairs.
    uint8_t sei_temporal_id;
} ZetH264ScalableNesting;

typedef struct ZetH264Tl0PicIdx {
    uint8_t tl0_dep_rep_idx;
} ZetH264Tl0PicIdx;

// The DQIds of one temporal level. A constructed entry has all three counts at 1, so it is never
// empty.
typedef struct ZetH264DqTableEntry {
    // Valid entries in dq, from 1 to 128; the rest of the array is not part of the list.
    uint8_t numDq;
    uint8_t dq[ZET_H264_DQ_TABLE_MAX_DQ]; // increasing, dq[0] = 0
    // Starts at 1 and goes up when a layer's dependency_id is at or above it: ids 0 then 1 give 2.
    uint8_t numD;
    // Counted like numD, but from quality_id.
    uint8_t numQ;
} ZetH264DqTableEntry;

typedef struct ZetH264DqTable {
    // Levels in use, counted from level 0. Entries at or above it still hold DQId 0 alone after a
    // rebuild.
    uint8_t numTemporalLevels;
    ZetH264DqTableEntry entries[ZET_H264_DQ_TABLE_LEVELS];
} ZetH264DqTable;

// Layers not present. The count is at most 24 (23 when parsed).
ZetH264LayersNotPresent *ZetH264LayersNotPresentConstruct(ZetH264LayersNotPresent *list, uint16_t count,
                                                          const uint16_t *ids);
ZetH264LayersNotPresent *ZetH264LayersNotPresentConstructCopy(ZetH264LayersNotPresent *list,
                                                              const ZetH264LayersNotPresent *source);
// Returns null when either pointer is null, and then copies nothing.
ZetH264LayersNotPresent *ZetH264LayersNotPresentAssign(ZetH264LayersNotPresent *list,
                                                       const ZetH264LayersNotPresent *source);
void ZetH264LayersNotPresentDestruct(ZetH264LayersNotPresent *list);
uint16_t ZetH264LayersNotPresentGetCount(const ZetH264LayersNotPresent *list);                    // 0xFFFF for null
uint16_t ZetH264LayersNotPresentGetLayerId(const ZetH264LayersNotPresent *list, uint16_t index); // 255 for null
ZetH264LayersNotPresent *ZetH264LayersNotPresentSetCount(ZetH264LayersNotPresent *list, uint16_t count);
// Ignored unless index is below the current count; returns the list either way.
ZetH264LayersNotPresent *ZetH264LayersNotPresentSetLayerId(ZetH264LayersNotPresent *list, uint16_t index,
                                                           uint16_t id);
// Bits written including the payloadSize bytes.
uint32_t ZetH264WriteLayersNotPresentSei(ZetBitstream *stream, const ZetH264LayersNotPresent *list);
// Bits read including the alignment; 0 when refused.
uint32_t ZetH264ParseLayersNotPresentSei(ZetH264LayersNotPresent *list, ZetBitstream *stream);

// Scalable nesting: the header only, no nested message.
ZetH264ScalableNesting *ZetH264ScalableNestingConstruct(ZetH264ScalableNesting *nesting, uint8_t allLayers,
                                                        uint16_t count, const uint8_t *dependencyIds,
                                                        const uint8_t *qualityIds, uint8_t temporalId);
// Clears the target first, so unused fields are 0; Assign instead keeps the target's old values
// there.
ZetH264ScalableNesting *ZetH264ScalableNestingConstructCopy(ZetH264ScalableNesting *nesting,
                                                            const ZetH264ScalableNesting *source);
ZetH264ScalableNesting *ZetH264ScalableNestingAssign(ZetH264ScalableNesting *nesting,
                                                     const ZetH264ScalableNesting *source);
void ZetH264ScalableNestingDestruct(ZetH264ScalableNesting *nesting);
// Bits written without any payload size, which is left to the caller; 0 when the layer count does
// not fit the arrays.
uint32_t ZetH264WriteNestingSeiPayload(const ZetH264ScalableNesting *nesting, ZetBitstream *stream);
// Bits read including the alignment, or 0 when the coded count is above 23. The flag has already
// been stored by then, so a refused record should not be used.
uint32_t ZetH264ParseScalableNestingSei(ZetH264ScalableNesting *nesting, ZetBitstream *stream);

// TL0 dependency representation index.
ZetH264Tl0PicIdx *ZetH264Tl0PicIdxConstruct(ZetH264Tl0PicIdx *tl0, uint8_t index);
ZetH264Tl0PicIdx *ZetH264Tl0PicIdxConstructCopy(ZetH264Tl0PicIdx *tl0, const ZetH264Tl0PicIdx *source);
ZetH264Tl0PicIdx *ZetH264Tl0PicIdxAssign(ZetH264Tl0PicIdx *tl0, const ZetH264Tl0PicIdx *source);
void ZetH264Tl0PicIdxDestruct(ZetH264Tl0PicIdx *tl0);
void ZetH264Tl0PicIdxSet(ZetH264Tl0PicIdx *tl0, uint8_t index);
// The pointer must not be null.
uint8_t ZetH264Tl0PicIdxGet(const ZetH264Tl0PicIdx *tl0);
uint32_t ZetH264ParseTl0PicIdxSei(ZetH264Tl0PicIdx *tl0, ZetBitstream *stream); // 8
uint32_t ZetH264WriteNestedSeiPayload(ZetBitstream *stream, const ZetH264Tl0PicIdx *tl0);

// Dependency/quality table. Construct lists DQId 0 alone at all 8 levels.
ZetH264DqTable *ZetH264DqTableConstruct(ZetH264DqTable *table);
ZetH264DqTable *ZetH264DqTableConstructCopy(ZetH264DqTable *table, const ZetH264DqTable *source);
ZetH264DqTable *ZetH264DqTableAssign(ZetH264DqTable *table, const ZetH264DqTable *source);
void ZetH264DqTableDestruct(ZetH264DqTable *table);
// Rebuilds the table from the layers not listed as absent; returns the levels in use.
uint8_t ZetH264DqTableFromScalabilityInfo(ZetH264DqTable *table, const ZetH264ScalabilityInfo *info,
                                          const ZetH264LayersNotPresent *notPresent);
uint8_t ZetH264DqTableGetNumTemporalLevels(const ZetH264DqTable *table);
uint8_t ZetH264DqTableGetNumDq(const ZetH264DqTable *table, int8_t temporalLevel);
// The DQId at a position of the level's list, or 255 when the level or position is out of range.
uint8_t ZetH264DqTableGetEntry(const ZetH264DqTable *table, int8_t temporalLevel, int8_t position);
// The reverse of GetEntry: the position of a DQId in the level's list, or 255 when it is not
// there.
uint8_t ZetH264DqTableFindDq(const ZetH264DqTable *table, int8_t temporalLevel, uint8_t dq);
ZetH264DqTableEntry *ZetH264DqTableEntryConstruct(ZetH264DqTableEntry *entry);
ZetH264DqTableEntry *ZetH264DqTableEntryConstructCopy(ZetH264DqTableEntry *entry, const ZetH264DqTableEntry *source);
ZetH264DqTableEntry *ZetH264DqTableEntryAssign(ZetH264DqTableEntry *entry, const ZetH264DqTableEntry *source);
void ZetH264DqTableEntryDestruct(ZetH264DqTableEntry *entry);
uint8_t ZetH264DqTableEntryGetNumDq(const ZetH264DqTableEntry *entry);
uint8_t ZetH264DqTableEntryGetNumD(const ZetH264DqTableEntry *entry);
uint8_t ZetH264DqTableEntryGetNumQ(const ZetH264DqTableEntry *entry);
uint8_t ZetH264DqTableEntryFindDq(const ZetH264DqTableEntry *entry, uint8_t dq);
// Takes a wide signed position so that a negative one can be refused with 255.
uint8_t ZetH264DqTableEntryGetDq(const ZetH264DqTableEntry *entry, int32_t position);
