// Layers-not-present, nesting and TL0-index messages and the DQ table. Each
// payload ends with a 1 bit and zeros when its fields do not fill a byte.
#include "h264/ZetH264SeiLayers.h"

#include <cstring>

namespace {

// Hands the decoded value back directly so that it can sit inside an expression. The reader's own
// return value is dropped, which is why the parsers below work out their lengths from bitPosition.
uint32_t H264SeiLayersUe(ZetBitstream *s) {
    uint32_t v;
    ZetH264BitReaderGetUe32(s, &v);
    return v;
}

// Bits that v takes as ue(v). With n the index of the highest set bit of v + 1, the code is n
// zeros followed by n + 1 bits: v = 3 gives v + 1 = 4, n = 2 and 5 bits, and v = 0 gives 1 bit. v
// + 1 must not wrap to 0, where __builtin_clz is undefined; the callers pass 16-bit fields.
uint32_t UeLength(uint32_t v) { return 2 * (31 - (uint32_t)__builtin_clz(v + 1)) + 1; }

// Looks at the stream's offset inside its current byte, not at the payload length, so a payload
// must begin on a byte boundary. One that fills its last byte gets no stop bit and adds 0.
uint32_t AlignWithStopBit(ZetBitstream *s) { return s->bitOffset != 0 ? ZetH264BitWriterPutTrailingBits(s) : 0; }

// Skips to the byte boundary when the bits read since start do not fill one.
uint32_t SkipAlignment(ZetBitstream *s, uint32_t start) {
    // After 11 bits 3 are left over, so the trailing bits are skipped; after 16 nothing more is
    // consumed.
    return (s->bitPosition - start) % 8 != 0 ? ZetH264BitReaderSkipTrailingBits(s) : 0;
}

// The limit is the 8 allocated levels, not numTemporalLevels, so a level above those in use is
// still answered from its entry.
bool ValidLevel(const ZetH264DqTable *table, int8_t level) {
    return table != nullptr && level >= 0 && level < ZET_H264_DQ_TABLE_LEVELS;
}

// A null list means that no layer is absent. The second loop bound keeps the scan inside the array
// whatever the count field holds.
bool NotPresent(const ZetH264LayersNotPresent *list, uint16_t layerId) {
    if (list == nullptr)
        return false;
    for (uint32_t i = 0; i < list->count && i < ZET_H264_MAX_SSI_LAYERS; ++i)
        if (list->layer_id[i] == layerId)
            return true;
    return false;
}

} // namespace

ZetH264LayersNotPresent *ZetH264LayersNotPresentConstruct(ZetH264LayersNotPresent *list, uint16_t count,
                                                          const uint16_t *ids) {
    // Every check comes before the memset, so a refused call leaves the record as it was. Null ids
    // are accepted only with a count of 0.
    if (list == nullptr || count > ZET_H264_MAX_SSI_LAYERS || (count > 0 && ids == nullptr))
        return nullptr;
    memset(list, 0, sizeof *list);
    list->count = count;
    if (count > 0)
        memcpy(list->layer_id, ids, count * sizeof *ids);
    return list;
}

ZetH264LayersNotPresent *ZetH264LayersNotPresentConstructCopy(ZetH264LayersNotPresent *list,
                                                              const ZetH264LayersNotPresent *source) {
    return ZetH264LayersNotPresentAssign(list, source);
}

ZetH264LayersNotPresent *ZetH264LayersNotPresentAssign(ZetH264LayersNotPresent *list,
                                                       const ZetH264LayersNotPresent *source) {
    // The record holds no pointers, so the struct assignment below gives an independent copy.
    if (list == nullptr || source == nullptr)
        return nullptr;
    *list = *source;
    return list;
}

void ZetH264LayersNotPresentDestruct(ZetH264LayersNotPresent *) {}

uint16_t ZetH264LayersNotPresentGetCount(const ZetH264LayersNotPresent *list) {
    return list == nullptr ? 0xFFFF : list->count;
}

uint16_t ZetH264LayersNotPresentGetLayerId(const ZetH264LayersNotPresent *list, uint16_t index) {
    return list == nullptr || index >= list->count || index >= ZET_H264_MAX_SSI_LAYERS ? 255 : list->layer_id[index];
}

ZetH264LayersNotPresent *ZetH264LayersNotPresentSetCount(ZetH264LayersNotPresent *list, uint16_t count) {
    // Raising the count exposes entries as they stand (0 after Construct) until ids are set. A
    // refused count changes nothing, and the returned pointer does not tell the caller.
    if (list != nullptr && count <= ZET_H264_MAX_SSI_LAYERS)
        list->count = count;
    return list;
}

ZetH264LayersNotPresent *ZetH264LayersNotPresentSetLayerId(ZetH264LayersNotPresent *list, uint16_t index,
                                                           uint16_t id) {
    // An index at or above the current count is ignored, so SetCount has to come before the ids.
    if (list != nullptr && index < list->count && index < ZET_H264_MAX_SSI_LAYERS)
        list->layer_id[index] = id;
    return list;
}

uint32_t ZetH264WriteLayersNotPresentSei(ZetBitstream *s, const ZetH264LayersNotPresent *list) {
    if (list->count > ZET_H264_MAX_SSI_LAYERS)
        return 0;
    // The size goes on the wire ahead of the payload, so the length is computed before anything is
    // written. For count 2 with ids 1 and 3 the codes take 3 + 3 + 5 = 11 bits, which round up to
    // a size of 2 bytes.
    uint32_t payloadBits = UeLength(list->count);
    for (uint32_t i = 0; i < list->count; ++i)
        payloadBits += UeLength(list->layer_id[i]);
    const uint32_t size = (payloadBits + 7) / 8;
    uint32_t bits = 0;
    // Sizes are coded as one 0xFF byte per full 255 plus a final byte below 255. The largest list,
    // 24 ids of 65535, takes 9 + 24 * 33 = 801 bits or 101 bytes, so a single size byte is enough
    // here.
    for (uint32_t i = 0; i < size / 255; ++i)
        bits += ZetH264BitWriterPutBits(s, 0xFF, 8);
    bits += ZetH264BitWriterPutBits(s, size % 255, 8);
    bits += ZetH264BitWriterPutUe(s, list->count);
    for (uint32_t i = 0; i < list->count; ++i)
        bits += ZetH264BitWriterPutUe(s, list->layer_id[i]);
    return bits + AlignWithStopBit(s);
}

uint32_t ZetH264ParseLayersNotPresentSei(ZetH264LayersNotPresent *list, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    const uint32_t count = H264SeiLayersUe(s);
    // Refuses before the record is touched, but the stream has already moved past the count. The
    // limit also keeps the loop below inside the 24-entry array.
    if (count > 23)
        return 0;
    list->count = (uint16_t)count;
    for (uint32_t i = 0; i < count; ++i)
        list->layer_id[i] = (uint16_t)H264SeiLayersUe(s);
    // The result can be ignored because the skipped bits show up in bitPosition, from which the
    // return value is taken.
    SkipAlignment(s, start);
    return s->bitPosition - start;
}

ZetH264ScalableNesting *ZetH264ScalableNestingConstruct(ZetH264ScalableNesting *nesting, uint8_t allLayers,
                                                        uint16_t count, const uint8_t *dependencyIds,
                                                        const uint8_t *qualityIds, uint8_t temporalId) {
    if (nesting == nullptr)
        return nullptr;
    memset(nesting, 0, sizeof *nesting);
    nesting->all_layer_representations_in_au_flag = allLayers;
    // With the flag set the count, arrays and temporal id are not used, so they are not checked
    // and stay 0.
    if (allLayers)
        return nesting;
    // This refusal comes after the clear: the caller gets null and a zeroed record, not its
    // earlier contents.
    if (count == 0 || count > ZET_H264_MAX_SSI_LAYERS || dependencyIds == nullptr || qualityIds == nullptr)
        return nullptr;
    nesting->num_layer_representations_minus1 = (uint16_t)(count - 1);
    memcpy(nesting->sei_dependency_id, dependencyIds, count);
    memcpy(nesting->sei_quality_id, qualityIds, count);
    nesting->sei_temporal_id = temporalId;
    return nesting;
}

ZetH264ScalableNesting *ZetH264ScalableNestingConstructCopy(ZetH264ScalableNesting *nesting,
                                                            const ZetH264ScalableNesting *source) {
    if (nesting == nullptr || source == nullptr)
        return nullptr;
    // Assign leaves the per-layer fields alone when the source covers all layers, so without this
    // clear a new record would keep uninitialized bytes. The source must be a different record,
    // since it would be wiped before being copied.
    memset(nesting, 0, sizeof *nesting);
    return ZetH264ScalableNestingAssign(nesting, source);
}

ZetH264ScalableNesting *ZetH264ScalableNestingAssign(ZetH264ScalableNesting *nesting,
                                                     const ZetH264ScalableNesting *source) {
    if (nesting == nullptr || source == nullptr)
        return nullptr;
    nesting->all_layer_representations_in_au_flag = source->all_layer_representations_in_au_flag;
    // When the source covers all layers, the target keeps its old count, ids and temporal id; the
    // flag makes them irrelevant.
    if (!source->all_layer_representations_in_au_flag) {
        nesting->num_layer_representations_minus1 = source->num_layer_representations_minus1;
        memcpy(nesting->sei_dependency_id, source->sei_dependency_id, sizeof nesting->sei_dependency_id);
        memcpy(nesting->sei_quality_id, source->sei_quality_id, sizeof nesting->sei_quality_id);
        nesting->sei_temporal_id = source->sei_temporal_id;
    }
    return nesting;
}

void ZetH264ScalableNestingDestruct(ZetH264ScalableNesting *) {}

uint32_t ZetH264WriteNestingSeiPayload(const ZetH264ScalableNesting *nesting, ZetBitstream *s) {
    // The comparison turns any non-zero flag into a single 1 bit. Unlike the layers-not-present
    // writer, this one puts no payload size in front, so the returned bits are the payload alone.
    uint32_t bits = ZetH264BitWriterPutBits(s, nesting->all_layer_representations_in_au_flag != 0, 1);
    if (!nesting->all_layer_representations_in_au_flag) {
        // The loop below includes the count itself, so 23 is the highest value that stays inside
        // the 24-entry arrays.
        if (nesting->num_layer_representations_minus1 >= ZET_H264_MAX_SSI_LAYERS)
            return 0;
        bits += ZetH264BitWriterPutUe(s, nesting->num_layer_representations_minus1);
        for (uint32_t i = 0; i <= nesting->num_layer_representations_minus1; ++i)
            bits += ZetH264BitWriterPutBits(s, nesting->sei_dependency_id[i], 3) +
                    ZetH264BitWriterPutBits(s, nesting->sei_quality_id[i], 4);
        bits += ZetH264BitWriterPutBits(s, nesting->sei_temporal_id, 3);
    }
    return bits + AlignWithStopBit(s);
}

uint32_t ZetH264ParseScalableNestingSei(ZetH264ScalableNesting *nesting, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    nesting->all_layer_representations_in_au_flag = (uint8_t)ZetH264BitReaderGetBit(s);
    // With the flag set only one bit is read before the alignment, and the other fields keep
    // whatever the record held before.
    if (!nesting->all_layer_representations_in_au_flag) {
        const uint32_t count = H264SeiLayersUe(s);
        if (count > 23)
            return 0;
        nesting->num_layer_representations_minus1 = (uint16_t)count;
        // The coded count is one less than the number of pairs, hence <=. One layer takes 1 + 1 +
        // 7 + 3 = 12 bits in total, so the alignment then completes the second byte.
        for (uint32_t i = 0; i <= count; ++i) {
            nesting->sei_dependency_id[i] = (uint8_t)ZetH264BitReaderGetBits(s, 3);
            nesting->sei_quality_id[i] = (uint8_t)ZetH264BitReaderGetBits(s, 4);
        }
        nesting->sei_temporal_id = (uint8_t)ZetH264BitReaderGetBits(s, 3);
    }
    SkipAlignment(s, start);
    return s->bitPosition - start;
}

ZetH264Tl0PicIdx *ZetH264Tl0PicIdxConstruct(ZetH264Tl0PicIdx *tl0, uint8_t index) {
    ZetH264Tl0PicIdxSet(tl0, index);
    return tl0;
}

ZetH264Tl0PicIdx *ZetH264Tl0PicIdxConstructCopy(ZetH264Tl0PicIdx *tl0, const ZetH264Tl0PicIdx *source) {
    return ZetH264Tl0PicIdxAssign(tl0, source);
}

ZetH264Tl0PicIdx *ZetH264Tl0PicIdxAssign(ZetH264Tl0PicIdx *tl0, const ZetH264Tl0PicIdx *source) {
    if (tl0 == nullptr || source == nullptr)
        return nullptr;
    tl0->tl0_dep_rep_idx = source->tl0_dep_rep_idx;
    return tl0;
}

void ZetH264Tl0PicIdxDestruct(ZetH264Tl0PicIdx *) {}

void ZetH264Tl0PicIdxSet(ZetH264Tl0PicIdx *tl0, uint8_t index) {
    if (tl0 != nullptr)
        tl0->tl0_dep_rep_idx = index;
}

// Reads through the pointer without a null check, unlike Set, which ignores null.
uint8_t ZetH264Tl0PicIdxGet(const ZetH264Tl0PicIdx *tl0) { return tl0->tl0_dep_rep_idx; }

// The index is a fixed 8-bit field, so the length is constant and no alignment follows. Neither
// pointer may be null.
uint32_t ZetH264ParseTl0PicIdxSei(ZetH264Tl0PicIdx *tl0, ZetBitstream *s) {
    tl0->tl0_dep_rep_idx = (uint8_t)ZetH264BitReaderGetBits(s, 8);
    return 8;
}

// The two 8-bit fields keep the stream's offset within a byte, so from a byte boundary no stop bit
// is added and the result is 16.
uint32_t ZetH264WriteNestedSeiPayload(ZetBitstream *s, const ZetH264Tl0PicIdx *tl0) {
    const uint32_t bits = ZetH264BitWriterPutBits(s, 0x01, 8) + ZetH264BitWriterPutBits(s, tl0->tl0_dep_rep_idx, 8);
    return bits + AlignWithStopBit(s);
}

ZetH264DqTable *ZetH264DqTableConstruct(ZetH264DqTable *table) {
    if (table == nullptr)
        return nullptr;
    table->numTemporalLevels = ZET_H264_DQ_TABLE_LEVELS;
    for (ZetH264DqTableEntry &entry : table->entries)
        ZetH264DqTableEntryConstruct(&entry);
    return table;
}

ZetH264DqTable *ZetH264DqTableConstructCopy(ZetH264DqTable *table, const ZetH264DqTable *source) {
    return ZetH264DqTableAssign(table, source);
}

// A null source leaves the table unchanged and still returns it, where the record types above
// return null.
ZetH264DqTable *ZetH264DqTableAssign(ZetH264DqTable *table, const ZetH264DqTable *source) {
    if (table != nullptr && source != nullptr)
        *table = *source;
    return table;
}

void ZetH264DqTableDestruct(ZetH264DqTable *) {}

// Works in two passes: the first marks each usable layer in a grid by temporal level and DQId, the
// second reads each row in order. That sorts the DQIds and drops duplicates whatever the order of
// the layers.
uint8_t ZetH264DqTableFromScalabilityInfo(ZetH264DqTable *table, const ZetH264ScalabilityInfo *info,
                                          const ZetH264LayersNotPresent *notPresent) {
    if (table == nullptr || info == nullptr)
        return 0;
    ZetH264DqTableConstruct(table);
    // Construct sets 8 levels for a table without layer information; here the count restarts at 1
    // and grows as layers are met.
    table->numTemporalLevels = 1;
    bool present[ZET_H264_DQ_TABLE_LEVELS][ZET_H264_DQ_TABLE_MAX_DQ] = {};
    // num_layers_minus1 is inclusive. The second bound stops at the allocated entries, so no
    // pointer beyond them is followed.
    for (uint32_t i = 0; i <= info->num_layers_minus1 && i < info->allocatedLayers; ++i) {
        const ZetH264SsiLayer *layer = info->layers[i];
        const uint32_t t = layer->temporal_id;
        // Dependency 1 with quality 2 gives 18; dependency 7 with quality 15 gives 127, the last
        // column of the grid.
        const uint32_t dq = layer->dependency_id * 16u + layer->quality_id;
        // Skipping here, before anything is marked or counted, keeps absent layers out of numD and
        // numQ too, and the range checks protect the grid indexes below.
        if (NotPresent(notPresent, layer->layer_id) || t >= ZET_H264_DQ_TABLE_LEVELS || dq >= ZET_H264_DQ_TABLE_MAX_DQ)
            continue;
        present[t][dq] = true;
        ZetH264DqTableEntry &entry = table->entries[t];
        // Each layer adds at most one level: temporal ids 0, 1, 2 met in that order take the count
        // from 1 to 3.
        if (t >= table->numTemporalLevels)
            ++table->numTemporalLevels;
        if (layer->dependency_id >= entry.numD)
            ++entry.numD;
        if (layer->quality_id >= entry.numQ)
            ++entry.numQ;
    }
    for (uint32_t t = 0; t < table->numTemporalLevels; ++t) {
        ZetH264DqTableEntry &entry = table->entries[t];
        // DQId 0 is listed even when no layer marked it, so the scan starts at 1 to avoid listing
        // it twice. Marks at 0, 1 and 16 give numDq 3 and the list 0, 1, 16.
        entry.numDq = 1;
        entry.dq[0] = 0;
        for (uint32_t dq = 1; dq < ZET_H264_DQ_TABLE_MAX_DQ; ++dq)
            if (present[t][dq])
                entry.dq[entry.numDq++] = (uint8_t)dq;
    }
    return table->numTemporalLevels;
}

uint8_t ZetH264DqTableGetNumTemporalLevels(const ZetH264DqTable *table) {
    return table == nullptr ? 0 : table->numTemporalLevels;
}

uint8_t ZetH264DqTableGetNumDq(const ZetH264DqTable *table, int8_t level) {
    return ValidLevel(table, level) ? table->entries[level].numDq : 0;
}

uint8_t ZetH264DqTableGetEntry(const ZetH264DqTable *table, int8_t level, int8_t position) {
    return ValidLevel(table, level) ? ZetH264DqTableEntryGetDq(&table->entries[level], position) : 255;
}

uint8_t ZetH264DqTableFindDq(const ZetH264DqTable *table, int8_t level, uint8_t dq) {
    return ValidLevel(table, level) ? ZetH264DqTableEntryFindDq(&table->entries[level], dq) : 255;
}

ZetH264DqTableEntry *ZetH264DqTableEntryConstruct(ZetH264DqTableEntry *entry) {
    if (entry == nullptr)
        return nullptr;
    memset(entry, 0, sizeof *entry);
    // The cleared dq[0] together with numDq 1 makes the list hold just DQId 0.
    entry->numDq = entry->numD = entry->numQ = 1;
    return entry;
}

ZetH264DqTableEntry *ZetH264DqTableEntryConstructCopy(ZetH264DqTableEntry *entry, const ZetH264DqTableEntry *source) {
    return ZetH264DqTableEntryAssign(entry, source);
}

ZetH264DqTableEntry *ZetH264DqTableEntryAssign(ZetH264DqTableEntry *entry, const ZetH264DqTableEntry *source) {
    if (entry != nullptr && source != nullptr)
        *entry = *source;
    return entry;
}

void ZetH264DqTableEntryDestruct(ZetH264DqTableEntry *) {}

uint8_t ZetH264DqTableEntryGetNumDq(const ZetH264DqTableEntry *entry) { return entry == nullptr ? 0 : entry->numDq; }
uint8_t ZetH264DqTableEntryGetNumD(const ZetH264DqTableEntry *entry) { return entry == nullptr ? 0 : entry->numD; }
uint8_t ZetH264DqTableEntryGetNumQ(const ZetH264DqTableEntry *entry) { return entry == nullptr ? 0 : entry->numQ; }

// Returns the position in the list, not the DQId: in 0, 1, 16 the value 16 is found at 2.
// Positions end at 127, so 255 cannot be mistaken for one. A null entry ends the loop at once.
uint8_t ZetH264DqTableEntryFindDq(const ZetH264DqTableEntry *entry, uint8_t dq) {
    for (uint32_t k = 0; entry != nullptr && k < entry->numDq && k < ZET_H264_DQ_TABLE_MAX_DQ; ++k)
        if (entry->dq[k] == dq)
            return (uint8_t)k;
    return 255;
}

uint8_t ZetH264DqTableEntryGetDq(const ZetH264DqTableEntry *entry, int32_t position) {
    // Both upper bounds matter: numDq marks the end of the valid list, and the constant keeps the
    // read inside the array whatever numDq holds.
    if (entry == nullptr || position < 0 || position >= entry->numDq || position >= ZET_H264_DQ_TABLE_MAX_DQ)
        return 255;
    return entry->dq[position];
}
