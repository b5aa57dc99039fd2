// The H.264 bit layer: bit writer and reader over the base library's cursor,
// Exp-Golomb codes, NAL units with the SVC header extension, emulation
// prevention and the codec status texts. Input is hostile: no reader or writer
// touches memory at or past the cursor's capacity (bytes there read as 0), but
// a read may move the position past the length, so every parser checks
// ZetH264BitReaderIsPastEnd before it trusts what it read.
#pragma once

#include <bit>
#include <cstring>

#include "Os/ZetBitstream.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetTypes.h"

// The cursor's words as this layer uses them: length = capacity in bytes,
// bytesLeft = valid bytes (readers stop there; the RBSP extractor counts it up),
// bitPosition/byteIndex/bitOffset = the position, state[0] = zero run of the
// emulation-prevention writer, state[1] = byte index escaped up to.

// Status of every codec operation; ZetH264GetErrorString gives its text.
typedef uint32_t ZetH264CodecStatus;
enum {
    ZET_H264_STATUS_OK = 0,
    ZET_H264_STATUS_INVALID_VALUE = 1,
    ZET_H264_STATUS_GENERAL_ERROR = 2,
    ZET_H264_STATUS_OUT_OF_MEMORY = 3,
    ZET_H264_STATUS_BUFFER_TOO_SMALL = 11,
    ZET_H264_STATUS_SPS_CHANGED = 17,
    ZET_H264_STATUS_INCOMPLETE_NAL_UNIT = 20,
    ZET_H264_STATUS_INVALID_NAL_BYTE = 21,
    ZET_H264_STATUS_UNSUPPORTED_NAL_TYPE = 22,
    ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE = 24,
    ZET_H264_STATUS_DUPLICATE_SLICE = 25,
    ZET_H264_STATUS_INVALID_SLICE_HEADER = 26,
    ZET_H264_STATUS_INVALID_SPS_ID = 27,
    ZET_H264_STATUS_INVALID_PPS_ID = 28,
    ZET_H264_STATUS_UNSUPPORTED_SPS = 29,
    ZET_H264_STATUS_UNSUPPORTED_PPS = 30,
    ZET_H264_STATUS_UNSUPPORTED_PREDICTION = 32,
    ZET_H264_STATUS_INVALID_BITSTREAM = 33,
    ZET_H264_STATUS_BITSTREAM_TOO_LARGE = 34,
    ZET_H264_STATUS_INVALID_QP = 35,
    ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY = 42,
    ZET_H264_STATUS_UNSUPPORTED_SEI = 47,
    ZET_H264_STATUS_SEI_NUM_TOO_LARGE = 48,
    ZET_H264_STATUS_INVALID_SEI = 49,
    ZET_H264_STATUS_PREFIX_EXTENSION = 50,
    ZET_H264_STATUS_MOTION_COMPENSATION = 54,
    ZET_H264_STATUS_RESOLUTION_MISMATCH = 61,
};

// NAL unit types this layer tells apart.
enum {
    ZET_H264_NAL_SLICE = 1,
    ZET_H264_NAL_IDR_SLICE = 5,
    ZET_H264_NAL_SEI = 6,
    ZET_H264_NAL_SPS = 7,
    ZET_H264_NAL_PPS = 8,
    ZET_H264_NAL_PREFIX = 14,
    ZET_H264_NAL_SUBSET_SPS = 15,
    ZET_H264_NAL_SLICE_EXTENSION = 20,
};

// Largest NAL unit the buffer-level calls accept.
#define ZET_H264_MAX_NAL_UNIT_SIZE 100000u

typedef struct ZetH264NalHeader {
    uint8_t nal_ref_idc;
    uint8_t nal_unit_type;
    // From the SVC header extension (types 14 and 20); left as set otherwise.
    uint8_t idr_flag;
    uint8_t priority_id;
    uint8_t no_inter_layer_pred_flag;
    uint8_t dependency_id;
    uint8_t quality_id;
    uint8_t temporal_id;
    uint8_t use_ref_base_pic_flag;
    uint8_t discardable_flag;
    uint8_t output_flag;
} ZetH264NalHeader;

// Writers: each returns the number of bits it wrote. Bytes past the capacity
// are dropped while the position still advances, so a caller compares the bit
// count with eight times the capacity afterwards.
// The writer's path within eight bytes of the capacity, byte by byte.
uint32_t ZetH264BitWriterPutBitsNearEnd(ZetBitstream *stream, uint32_t value, uint32_t n);
// Inline: the entropy coders call it per syntax element. Away from the end
// the bits go out as one 8-byte store (the three bytes past the field zeroed),
// which the next call's read of its first byte takes straight from the store.
inline uint32_t ZetH264BitWriterPutBits(ZetBitstream *stream, uint32_t value, uint32_t n) { // n 1..32
    if (n == 0 || n > 32)
        return 0;
    const uint64_t index = stream->byteIndex;
    if (std::endian::native != std::endian::little || __builtin_expect(index + 8 > stream->length, 0))
        return ZetH264BitWriterPutBitsNearEnd(stream, value, n);
    const uint32_t offset = stream->bitOffset;
    const uint32_t aligned = n == 32 ? value : value << (32 - n);
    uint8_t *d = const_cast<uint8_t *>(stream->data) + index;
    const uint64_t word = (uint64_t)(d[0] & ~(0xFFu >> offset)) << 56 | (uint64_t)aligned << (32 - offset);
    const uint64_t bytes = __builtin_bswap64(word);
    memcpy(d, &bytes, sizeof bytes);
    stream->bitPosition += n;
    stream->byteIndex = stream->bitPosition >> 3;
    stream->bitOffset = stream->bitPosition & 7;
    return n;
}
// A copy of the cursor words, one 32-bit word at a time: a block copy reads
// them wider than the writer's stores just wrote them, and such a load waits
// until those stores are done (the slice coders copy the writer per macroblock).
inline uint32_t ZetH264BitWriterWord(const uint32_t *word) {
    uint32_t value = *word;
    // Kept a 32-bit load: merged into a wider one it would wait as the block copy does.
    __asm__("" : "+r"(value));
    return value;
}
inline void ZetH264BitWriterCopy(ZetBitstream *to, const ZetBitstream *from) {
    const uint8_t *data = from->data;
    const uint32_t length = ZetH264BitWriterWord(&from->length), bytesLeft = ZetH264BitWriterWord(&from->bytesLeft);
    const uint32_t bitPosition = ZetH264BitWriterWord(&from->bitPosition);
    const uint32_t byteIndex = ZetH264BitWriterWord(&from->byteIndex);
    const uint32_t bitOffset = ZetH264BitWriterWord(&from->bitOffset);
    const uint32_t zeroRun = ZetH264BitWriterWord(&from->state[0]), escaped = ZetH264BitWriterWord(&from->state[1]);
    to->data = data;
    to->length = length;
    to->bytesLeft = bytesLeft;
    to->bitPosition = bitPosition;
    to->byteIndex = byteIndex;
    to->bitOffset = bitOffset;
    to->state[0] = zeroRun;
    to->state[1] = escaped;
}
// Only when bitOffset + n <= 8 (else 0, nothing written); touches the current byte only.
uint32_t ZetH264BitWriterPutBitsInByte(ZetBitstream *stream, uint32_t value, uint32_t n);
uint8_t ZetH264BitWriterPutUeByte(ZetBitstream *stream, uint8_t value);
uint8_t ZetH264BitWriterPutUe(ZetBitstream *stream, uint16_t value);
uint8_t ZetH264BitWriterPutUe32(ZetBitstream *stream, uint32_t value);
uint32_t ZetH264BitWriterPutTrailingBits(ZetBitstream *stream);
uint32_t ZetH264BitWriterPutNalHeader(ZetBitstream *stream, uint8_t nal_ref_idc, uint8_t nal_unit_type);
// The byte-by-byte escape of ZetH264BitWriterInsertEmulationPrevention.
uint32_t ZetH264BitWriterInsertEmulationPreventionBytes(ZetBitstream *stream);
// Escapes the bytes completed since the last call (state[1] up to byteIndex);
// the zero run carries over between calls. Returns 0. The slice coders call
// it after every macroblock, whose few new bytes seldom hold a zero: with no
// zero run pending, eight bytes at a time settle that here without a call.
inline uint32_t ZetH264BitWriterInsertEmulationPrevention(ZetBitstream *stream) {
    const uint32_t from = stream->state[1], to = stream->byteIndex;
    if (stream->state[0] == 0 && from <= to && to <= stream->length && stream->length - to >= 8) {
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        uint64_t zeros = 0;
        for (uint32_t i = from; i < to; i += 8) {
            uint64_t word;
            memcpy(&word, stream->data + i, sizeof word);
            if (to - i < 8)
                word |= ~0ull << (8 * (to - i)); // the bytes from `to` on count as nonzero
            zeros |= (word - kOnes) & ~word & kHighs; // nonzero exactly where a byte is zero
        }
        if (zeros == 0) {
            stream->state[1] = to;
            return 0;
        }
    }
    return ZetH264BitWriterInsertEmulationPreventionBytes(stream);
}
// Ends an escaped NAL unit: one whose last byte is zero (a CABAC slice ends in
// cabac_zero_word) gets the final 0x03, so the zeros stay inside the unit.
// Returns the bits written.
uint32_t ZetH264BitWriterEndEscapedUnit(ZetBitstream *stream);

// Readers. Exp-Golomb readers return the code length in bits and stop after
// 32 leading zeros (the value is then all ones of its width).
// The three plain readers are inline: the entropy decoders call them per bin.
// The window is the five bytes at the byte index, bytes at or past the
// capacity read as 0.
inline uint64_t ZetH264BitReaderWindow(const ZetBitstream *stream) {
    const uint64_t index = stream->byteIndex;
    if (std::endian::native == std::endian::little && __builtin_expect(index + 8 <= stream->length, 1)) {
        uint64_t word;
        memcpy(&word, stream->data + index, sizeof word);
        return __builtin_bswap64(word) >> 24; // the first five bytes, most significant first
    }
    if (index + 5 <= stream->length) {
        const uint8_t *p = stream->data + index;
        return (uint64_t)p[0] << 32 | (uint64_t)p[1] << 24 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 8 | p[4];
    }
    uint64_t window = 0;
    for (uint64_t i = 0; i < 5; ++i)
        window = window << 8 | (index + i < stream->length ? stream->data[index + i] : 0u);
    return window;
}
inline void ZetH264BitReaderAdvance(ZetBitstream *stream, uint32_t bits) {
    stream->bitPosition += bits;
    stream->byteIndex = stream->bitPosition >> 3;
    stream->bitOffset = stream->bitPosition & 7;
}
inline uint32_t ZetH264BitReaderPeekBits(const ZetBitstream *stream, uint32_t n) { // n 0..32
    if (n == 0 || n > 32)
        return 0;
    return (uint32_t)((ZetH264BitReaderWindow(stream) >> (40 - stream->bitOffset - n)) & ((1ull << n) - 1));
}
inline uint32_t ZetH264BitReaderGetBits(ZetBitstream *stream, uint32_t n) {
    const uint32_t value = ZetH264BitReaderPeekBits(stream, n);
    if (n <= 32)
        ZetH264BitReaderAdvance(stream, n);
    return value;
}
// One byte read instead of the window: the arithmetic decoders take most bits one at a time.
inline uint32_t ZetH264BitReaderGetBit(ZetBitstream *stream) {
    const uint32_t index = stream->byteIndex;
    const uint32_t bit = index < stream->length ? (uint32_t)(stream->data[index] >> (7 - stream->bitOffset)) & 1u : 0u;
    ZetH264BitReaderAdvance(stream, 1);
    return bit;
}
uint8_t ZetH264BitReaderGetUeByte(ZetBitstream *stream, uint8_t *value);
uint32_t ZetH264BitReaderGetUe16(ZetBitstream *stream, uint16_t *value);
uint32_t ZetH264BitReaderGetUe32(ZetBitstream *stream, uint32_t *value);
uint32_t ZetH264BitReaderGetSe8(ZetBitstream *stream, int8_t *value);
uint32_t ZetH264BitReaderGetSe16(ZetBitstream *stream, int16_t *value);
uint32_t ZetH264BitReaderGetSe32(ZetBitstream *stream, int32_t *value);
// One bit, then up to the byte boundary; returns 1..8.
uint32_t ZetH264BitReaderSkipTrailingBits(ZetBitstream *stream);
ZetBool ZetH264MoreRbspData(const ZetBitstream *stream);
// True once a read went past the valid bytes.
ZetBool ZetH264BitReaderIsPastEnd(const ZetBitstream *stream);

// NAL units. With the start-code flag the source is an Annex B stream.
ZetH264CodecStatus ZetH264ReadNalHeader(ZetBitstream *stream, uint8_t *nal_ref_idc, uint8_t *nal_unit_type,
                                        uint8_t startCode);
// Copies the payload without emulation-prevention bytes and trailing zero
// bytes into the emptied destination, bounded by its capacity (else 34).
ZetH264CodecStatus ZetH264ExtractRbsp(ZetBitstream *source, ZetBitstream *destination, uint8_t *moreUnits);
ZetH264CodecStatus ZetH264ReadNalUnit(ZetBitstream *source, ZetBitstream *destination, uint8_t *nal_ref_idc,
                                      uint8_t *nal_unit_type, uint8_t *moreUnits, uint8_t startCode);
// The destination's block must have room for the RBSP; its bit position gains 8.
ZetH264CodecStatus ZetH264NalUnitToRbsp(const ZetDataBuffer *source, ZetDataBuffer *destination, uint8_t *nal_ref_idc,
                                        uint8_t *nal_unit_type, uint8_t *moreUnits, uint8_t startCode);
ZetH264CodecStatus ZetH264ReadSvcNalHeaderExtension(ZetBitstream *stream, ZetH264NalHeader *header);
ZetH264CodecStatus ZetH264NalUnitClassify(const ZetDataBuffer *source, uint8_t *isIdr, uint8_t *isSps,
                                          uint8_t *isSubsetSps, uint8_t *isPps, uint8_t *parameterSetId,
                                          uint8_t startCode);

// Texts (static; the caller does not free them).
const char *ZetH264GetErrorString(ZetH264CodecStatus status);
const char *ZetH264SpsParseErrorGetString(uint32_t code);
