// The H.264 bit layer. Every access goes through a 40-bit window of five bytes
// at the byte index; near the end of the buffer the window is assembled byte
// by byte, and bytes at or past the capacity read as 0 and are never written.
#include "h264/ZetH264Bitstream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

// The index is 64 bits wide so that byteIndex plus a small offset cannot wrap round to a valid
// place. The cast is needed because readers and writers share one structure with a const data
// pointer.
void StoreByte(ZetBitstream *s, uint64_t index, uint8_t value) {
    if (index < s->length)
        const_cast<uint8_t *>(s->data)[index] = value;
}

uint8_t ByteAt(const ZetBitstream *s, uint64_t index) { return index < s->length ? s->data[index] : 0; }

void Advance(ZetBitstream *s, uint32_t bits) { ZetH264BitReaderAdvance(s, bits); }

// The three position fields describe the same place and must change together. The new position is
// on a byte boundary.
void SeekByte(ZetBitstream *s, uint32_t byteIndex) {
    s->bitPosition = byteIndex * 8;
    s->byteIndex = byteIndex;
    s->bitOffset = 0;
}

// Significant bits of v (0 for 0).
uint32_t BitLength(uint64_t v) { return v == 0 ? 0 : 64 - (uint32_t)__builtin_clzll(v); }

// Up to 64 bits, in pieces the window can take.
void PutWide(ZetBitstream *s, uint64_t value, uint32_t n) {
    // The upper bits go first to keep the stream's order: 33 bits are written as the top 32 and
    // then the last one.
    while (n > 32) {
        n -= 32;
        ZetH264BitWriterPutBits(s, (uint32_t)(value >> n), 32);
    }
    if (n > 0)
        ZetH264BitWriterPutBits(s, (uint32_t)value, n);
}

// ue(v) as L zeros and value + 1 in L + 1 bits; returns 2L + 1.
uint32_t H264BitstreamPutUe(ZetBitstream *s, uint64_t value) {
    // This is the floor of log2(value + 1): value 4 gives 5 >> 1 = 2, which has 2 significant
    // bits. The 64-bit type keeps value + 1 from wrapping for 2^32 - 1, where 32 zeros result.
    const uint32_t leadingZeros = BitLength((value + 1) >> 1);
    if (leadingZeros < 16) { // the zeros and value + 1 in one field
        // Written in 2L + 1 bits, value + 1 brings its own leading zeros: value 4 becomes 5 in
        // five bits, 00101. With L below 16 the field has at most 31 bits and fits one call.
        ZetH264BitWriterPutBits(s, (uint32_t)value + 1, 2 * leadingZeros + 1);
        return 2 * leadingZeros + 1;
    }
    PutWide(s, 0, leadingZeros);
    // With 32 zeros this part is 33 bits long, one more than a single put takes, hence PutWide.
    PutWide(s, value + 1, leadingZeros + 1);
    return 2 * leadingZeros + 1;
}

// ue(v) with at most 32 leading zeros; the value saturates at 2^32 - 1.
uint32_t GetUe(ZetBitstream *s, uint64_t *value) {
    const uint32_t head = ZetH264BitReaderPeekBits(s, 32);
    // This case must be split off first, as __builtin_clz is undefined for 0. Only the 32 zeros
    // are consumed and no suffix is read.
    if (head == 0) {
        Advance(s, 32);
        *value = UINT32_MAX;
        return 32;
    }
    const uint32_t zeros = (uint32_t)__builtin_clz(head);
    // Skips the zeros and the 1 after them, leaving the suffix. For 00101, zeros is 2, three bits
    // are skipped, the suffix 01 is 1, and the value is 4 - 1 + 1 = 4 from 5 bits.
    Advance(s, zeros + 1);
    *value = ((uint64_t)1 << zeros) - 1 + ZetH264BitReaderGetBits(s, zeros);
    return 2 * zeros + 1;
}

// The se(v) mapping of k: 0, 1, -1, 2, -2, ...
int64_t SignedFromCode(uint64_t k) {
    // Odd codes are positive and even ones negative: k = 3 gives 4 >> 1 = 2, and k = 4 gives 5 >>
    // 1 = 2, returned as -2.
    const int64_t magnitude = (int64_t)((k + 1) >> 1);
    return (k & 1) ? magnitude : -magnitude;
}

// ue(v) and se(v) truncated to the width of the result, as the callers range-check.
template <typename T> uint32_t GetUeAs(ZetBitstream *s, T *value) {
    uint64_t v;
    const uint32_t bits = GetUe(s, &v);
    *value = (T)v;
    return bits;
}

// The code is cut to the unsigned type of T's width before the sign mapping, not after it: for
// int8_t, code 257 is mapped as 1 and gives 1. The returned bit count is that of the whole code.
template <typename T> uint32_t GetSeAs(ZetBitstream *s, T *value) {
    uint64_t k;
    const uint32_t bits = GetUe(s, &k);
    *value = (T)SignedFromCode((std::make_unsigned_t<T>)k);
    return bits;
}

ZetBool IsZeroTriplet(const ZetBitstream *s, uint32_t index) {
    return ByteAt(s, index) == 0 && ByteAt(s, index + 1) == 0 && ByteAt(s, index + 2) == 0;
}

// The three bytes as one big-endian number, so the start code prefix 00 00 01 compares as 1 and
// the escape 00 00 03 as 3.
uint32_t Triplet(const ZetBitstream *s, uint32_t index) {
    return (uint32_t)ByteAt(s, index) << 16 | (uint32_t)ByteAt(s, index + 1) << 8 | ByteAt(s, index + 2);
}

// Appends one byte to the RBSP destination; false when it is full.
ZetBool AppendByte(ZetBitstream *destination, uint8_t byte) {
    // In a destination, bytesLeft counts the bytes written so far and length is the capacity. In a
    // source, bytesLeft marks the end of the valid data.
    if (destination->bytesLeft >= destination->length)
        return ZET_FALSE;
    const_cast<uint8_t *>(destination->data)[destination->bytesLeft++] = byte;
    return ZET_TRUE;
}

// Indexed by the numeric status, so the order is fixed: an entry added or removed in the middle
// shifts the text of every later code.
constexpr const char *kStatusTexts[] = {
    "Ok",
    "General invalid value",
    "General error",
    "Memory allocation error",
    "OutputBufferCallback memory allocation error",
    "Invalid codec",
    "Invalid spatial layer",
    "Invalid quality layer",
    "Invalid temporal layer",
    "Invalid spatial+quality layer",
    "SPS not assigned yet",
    "Data buffer size too small",
    "# of PPS data buffer is too small",
    "Invalid size",
    "Base and enhancement layer temporal modes do not match",
    "Missing a reference frame",
    "No more buffer available in the frame list for the reconstructed image",
    "Sequence parameter set changed",
    "No initial parameter",
    "Missing base layer",
    "Incomplete NAL unit",
    "Invalid NAL byte",
    "Unsupported NAL type",
    "Too many start code emulations",
    "Unsupported slice type",
    "Possible duplicate slice",
    "The slice header contains an invalid value",
    "Invalid Sequence Parameter Set ID",
    "Invalid Picture Parameter Set ID",
    "Unsupported Sequence Parameter Set",
    "Unsupported Picture Parameter Set",
    "Unsupported macroblock mode",
    "Unsupported prediction type",
    "Invalid bitstream",
    "Bitstream too large",
    "Invalid quantization parameter",
    "Illegal dependency",
    "Invalid temporal layering mode",
    "Unsupported rate control method",
    "Invalid search accuracy mode for motion estimation",
    "Invalid search range for motion estimation",
    "Invalid parameters for hierarchical motion estimation",
    "Unsupported spatial scalability type",
    "Cannot conceal",
    "Cannot conceal IDR",
    "No base image for single loop",
    "Invalid intra-refresh cycle",
    "Unsupported supplemental enhancement information",
    "SEI num too large",
    "Invalid bitstream for supplemental enhancement information",
    "Prefix NAL unit extension flag not supported",
    "Decoder is currently using all of its available threads; need to wait until a thread is available",
    "Unsupported resolution",
    "SPS can only change for IDR",
    "Decoder Error at Motion compensation; likely to be bitstream error",
    "Decoded image buffer is reset (possibly due to an error)",
    "No decoded image to output from the decoder",
    "Cannot conceal anymore",
    "Unsupported codec version",
    "Cannot conceal the enhancement layer of simulcast stream",
    "Unknown error", // 60 has no text of its own
    "Resolution in configuration does not match the input picture resolution",
};

// Indexed by the SPS parse error code, a numbering separate from that of kStatusTexts.
constexpr const char *kSpsParseTexts[] = {
    "Ok",
    "Invalid SPS ID",
    "Unsupported chroma format",
    "Unsupported luma bit depth",
    "Unsupported chroma bit depth",
    "Transform bypass not supported",
    "Scaling matix not supported",
    "Maximum frame num is too large",
    "Field coding is not supported",
    "Unsupported profile",
    "Unsupported extended_spatial_scalability",
    "Unsupported additional_extension_2",
    "General error",
};

} // namespace

uint32_t ZetH264BitWriterPutBitsNearEnd(ZetBitstream *s, uint32_t value, uint32_t n) {
    if (n == 0 || n > 32)
        return 0;
    // Moves the field to the top of 32 bits, which also drops value bits above n.
    const uint32_t aligned = n == 32 ? value : value << (32 - n);
    // Places the field in the 40-bit window behind the bits already used. At bitOffset 3, the
    // value 5 in 3 bits becomes 0xA0000000 and then 0x14 in the first byte, 00010100, so 101
    // starts at the fourth bit.
    const uint64_t field = (uint64_t)aligned << (8 - s->bitOffset);
    const uint64_t index = s->byteIndex;
    // Keeps the bits written earlier in this byte: at bitOffset 3 the mask is 0xE0, the top three.
    const uint8_t kept = (uint8_t)(ByteAt(s, index) & ~(0xFFu >> s->bitOffset));
    StoreByte(s, index, (uint8_t)(kept | (uint8_t)(field >> 32)));
    // The other four bytes of the window are overwritten whole, so whatever stood behind the field
    // there becomes 0. This suits appending, not changing a field in the middle of finished data.
    for (uint32_t i = 1; i < 5; ++i)
        StoreByte(s, index + i, (uint8_t)(field >> (32 - 8 * i)));
    // The position moves by n even when StoreByte dropped bytes past the capacity.
    Advance(s, n);
    return n;
}

// Writes a field that lies within the current byte and leaves the neighbouring bytes alone. A
// field that would cross the byte's end is refused with 0 and nothing is written. Bits of the same
// byte behind the field become 0.
uint32_t ZetH264BitWriterPutBitsInByte(ZetBitstream *s, uint32_t value, uint32_t n) {
    if (n == 0 || s->bitOffset + n > 8)
        return 0;
    const uint8_t kept = (uint8_t)(ByteAt(s, s->byteIndex) & ~(0xFFu >> s->bitOffset));
    const uint8_t field = (uint8_t)((uint8_t)(value << (8 - n)) >> s->bitOffset);
    StoreByte(s, s->byteIndex, (uint8_t)(kept | field));
    Advance(s, n);
    return n;
}

// The three writers return the number of bits written, not the value. The longest code, for 2^32 -
// 1, has 65 bits, so the count fits uint8_t.
uint8_t ZetH264BitWriterPutUeByte(ZetBitstream *s, uint8_t value) { return (uint8_t)H264BitstreamPutUe(s, value); }
uint8_t ZetH264BitWriterPutUe(ZetBitstream *s, uint16_t value) { return (uint8_t)H264BitstreamPutUe(s, value); }
uint8_t ZetH264BitWriterPutUe32(ZetBitstream *s, uint32_t value) { return (uint8_t)H264BitstreamPutUe(s, value); }

uint32_t ZetH264BitWriterPutTrailingBits(ZetBitstream *s) {
    // The stop bit is written even on a byte boundary, which then adds a whole byte 0x80. At
    // bitOffset 3 the result is 1 and four zeros, 5 bits; when the 1 fills the byte, no zeros
    // follow.
    uint32_t bits = ZetH264BitWriterPutBits(s, 1, 1);
    if (s->bitOffset != 0)
        bits += ZetH264BitWriterPutBits(s, 0, 8 - s->bitOffset);
    return bits;
}

uint32_t ZetH264BitWriterPutNalHeader(ZetBitstream *s, uint8_t nal_ref_idc, uint8_t nal_unit_type) {
    return ZetH264BitWriterPutBits(s, 0, 1) + ZetH264BitWriterPutBits(s, nal_ref_idc, 2) +
           ZetH264BitWriterPutBits(s, nal_unit_type, 5);
}

uint32_t ZetH264BitWriterInsertEmulationPreventionBytes(ZetBitstream *s) {
    uint8_t *data = const_cast<uint8_t *>(s->data);
    // The scan resumes where the last call stopped: state[0] holds the run of zero bytes before
    // that place and state[1] its index. A pair of zeros split between two calls is therefore
    // still found.
    uint32_t zeroRun = s->state[0];
    // Only complete bytes are checked. The partly filled one at byteIndex may still change and
    // waits for a later call.
    for (uint32_t i = s->state[1]; i < s->byteIndex; ++i) {
        if (zeroRun == 0 && i < s->length) {
            // Bytes up to the next zero leave the run at 0: skip them at once.
            const uint32_t limit = std::min(s->byteIndex, s->length);
            const void *zero = memchr(data + i, 0, limit - i);
            i = zero == nullptr ? limit : (uint32_t)(static_cast<const uint8_t *>(zero) - data);
            if (i >= s->byteIndex)
                break;
        }
        const uint8_t byte = ByteAt(s, i);
        if (zeroRun == 2) {
            zeroRun = 0;
            // After two zeros a byte of 0 to 3 would look like a start code or an escape, so a 3
            // goes before it: 00 00 01 becomes 00 00 03 01. A larger byte just ends the run.
            if (byte < 4) {
                // Shift the rest, the partly filled byte included, one place on.
                if (i + 1 < s->length) {
                    // The last place to fill is one past the partly filled byte, or the buffer's
                    // last byte if that comes first. In a full buffer the final byte falls out
                    // instead of being written beyond the end.
                    const uint32_t last = s->byteIndex + 1 < s->length ? s->byteIndex + 1 : s->length - 1;
                    memmove(data + i + 1, data + i, last - i);
                }
                StoreByte(s, i, 3);
                // Moves the write position along with the shifted data and keeps bitOffset. The
                // loop bound grows too, so the displaced byte is examined next and, if 0, starts a
                // new run.
                Advance(s, 8);
            }
            continue;
        }
        zeroRun = byte == 0 ? zeroRun + 1 : 0;
    }
    s->state[0] = zeroRun;
    s->state[1] = s->byteIndex;
    return 0;
}

uint32_t ZetH264BitWriterEndEscapedUnit(ZetBitstream *s) {
    ZetH264BitWriterInsertEmulationPrevention(s);
    // Only a unit that ends on a byte boundary with a zero byte needs the closing 3. Otherwise its
    // last zeros could run into the start code that follows.
    if (s->bitOffset != 0 || s->byteIndex == 0 || s->state[0] == 0)
        return 0;
    const uint32_t bits = ZetH264BitWriterPutBits(s, 3, 8);
    // The run restarts behind the added 3, so the next scan does not look at this unit's bytes
    // again.
    s->state[0] = 0;
    s->state[1] = s->byteIndex;
    return bits;
}

// The readers return the number of bits consumed and pass the value through the pointer. A code
// takes at most 63 bits, so uint8_t holds the count.
uint8_t ZetH264BitReaderGetUeByte(ZetBitstream *s, uint8_t *value) { return (uint8_t)GetUeAs(s, value); }
uint32_t ZetH264BitReaderGetUe16(ZetBitstream *s, uint16_t *value) { return GetUeAs(s, value); }
uint32_t ZetH264BitReaderGetUe32(ZetBitstream *s, uint32_t *value) { return GetUeAs(s, value); }
uint32_t ZetH264BitReaderGetSe8(ZetBitstream *s, int8_t *value) { return GetSeAs(s, value); }
uint32_t ZetH264BitReaderGetSe16(ZetBitstream *s, int16_t *value) { return GetSeAs(s, value); }
uint32_t ZetH264BitReaderGetSe32(ZetBitstream *s, int32_t *value) { return GetSeAs(s, value); }

uint32_t ZetH264BitReaderSkipTrailingBits(ZetBitstream *s) {
    // On a byte boundary this is 8, not 0, because the stop bit then opens a byte of its own. The
    // skipped bits are not checked.
    const uint32_t bits = 8 - s->bitOffset;
    Advance(s, bits);
    return bits;
}

ZetBool ZetH264MoreRbspData(const ZetBitstream *s) {
    if (s->byteIndex >= s->bytesLeft)
        return ZET_FALSE;
    const uint32_t rest = 8 - s->bitOffset;
    // The pattern of a stop bit followed by zeros in the rest of the byte: at bitOffset 3 five
    // bits remain and it is 10000, or 16. Only in the last byte does it mean the end; earlier it
    // is ordinary data. This relies on trailing zero bytes being stripped, as ZetH264ExtractRbsp
    // does.
    const uint32_t stopBitOnly = 1u << (rest - 1);
    const ZetBool lastByte = s->byteIndex + 1 >= s->bytesLeft;
    return (ZetH264BitReaderPeekBits(s, rest) == stopBitOnly && lastByte) ? ZET_FALSE : ZET_TRUE;
}

ZetBool ZetH264BitReaderIsPastEnd(const ZetBitstream *s) {
    // Standing exactly at the end is not past it. The 64-bit product keeps large byte counts from
    // overflowing.
    return (uint64_t)s->bitPosition > (uint64_t)s->bytesLeft * 8 ? ZET_TRUE : ZET_FALSE;
}

ZetH264CodecStatus ZetH264ReadNalHeader(ZetBitstream *s, uint8_t *nal_ref_idc, uint8_t *nal_unit_type,
                                        uint8_t startCode) {
    // A header starts on a byte boundary, so any other position is refused before anything is
    // read.
    if (s->bitOffset != 0)
        return ZET_H264_STATUS_INVALID_NAL_BYTE;
    // Signed, as length - 2 and length - 4 below go negative for very short units and would wrap
    // if unsigned.
    const int64_t length = s->bytesLeft;
    if (startCode) {
        // Steps over extra zeros one byte at a time until the next three bytes are no longer all
        // zero: 00 00 00 01 is entered at its second byte.
        while ((int64_t)s->byteIndex < length - 2 && IsZeroTriplet(s, s->byteIndex))
            SeekByte(s, s->byteIndex + 1);
        // The prefix must be followed by at least two bytes, the header and one of payload.
        if ((int64_t)s->byteIndex >= length - 4)
            return ZET_H264_STATUS_INCOMPLETE_NAL_UNIT;
        if (Triplet(s, s->byteIndex) != 1)
            return ZET_H264_STATUS_INVALID_NAL_BYTE;
        SeekByte(s, s->byteIndex + 3);
    }
    // An empty unit has no header byte to read.
    if ((int64_t)s->byteIndex >= length)
        return ZET_H264_STATUS_INCOMPLETE_NAL_UNIT;
    // The first header bit must be 0. The byte 0x67, 0 11 00111, then gives nal_ref_idc 3 and
    // nal_unit_type 7.
    if (ZetH264BitReaderGetBit(s) != 0)
        return ZET_H264_STATUS_INVALID_NAL_BYTE;
    *nal_ref_idc = (uint8_t)ZetH264BitReaderGetBits(s, 2);
    *nal_unit_type = (uint8_t)ZetH264BitReaderGetBits(s, 5);
    return ZET_H264_STATUS_OK;
}

ZetH264CodecStatus ZetH264ExtractRbsp(ZetBitstream *source, ZetBitstream *destination, uint8_t *moreUnits) {
    ZetBitstreamDestruct(destination);
    *moreUnits = 0;
    const int64_t length = source->bytesLeft;
    uint32_t i = source->byteIndex;
    ZetBool atStartCode = ZET_FALSE;
    while ((int64_t)i < length - 2) {
        // Plain bytes in bulk: where the third byte of the window is above 3,
        // no 00 00 0x (x up to 3) starts at any of the window's three bytes.
        // As many as the destination holds; a byte past its room fails below as before.
        uint32_t plain = i;
        // Looking at every third byte is enough: a byte above 3 cannot be part of 00 00 0x,
        // whether as first, second or third.
        while ((int64_t)plain < length - 2 && source->data[plain + 2] > 3)
            plain += 3;
        const uint32_t room =
            destination->bytesLeft < destination->length ? destination->length - destination->bytesLeft : 0;
        const uint32_t count = std::min(plain - i, room);
        if (count > 0) {
            memcpy(const_cast<uint8_t *>(destination->data) + destination->bytesLeft, source->data + i, count);
            destination->bytesLeft += count;
            i += count;
            // Fewer than three bytes are left, so no triplet can start here and the loop after
            // this one copies them.
            if ((int64_t)i >= length - 2)
                break;
        }
        const uint32_t triplet = Triplet(source, i);
        if (triplet == 1) {
            atStartCode = ZET_TRUE;
            break;
        }
        // 00 00 02 may not occur inside a NAL unit. The source is left at the offending bytes, as
        // on the other failures here.
        if (triplet == 2) {
            SeekByte(source, i);
            return ZET_H264_STATUS_INVALID_NAL_BYTE;
        }
        if (triplet == 3) {
            // Of 00 00 03 the two zeros are data and the 3 is dropped. Skipping all three bytes
            // starts the search for zeros afresh behind the escape, so 00 00 03 01 yields 00 00 01
            // and is not taken for a start code.
            if (!AppendByte(destination, 0) || !AppendByte(destination, 0)) {
                SeekByte(source, i);
                return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
            }
            i += 3;
            continue;
        }
        if (!AppendByte(destination, source->data[i])) {
            SeekByte(source, i);
            return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
        }
        ++i;
    }
    if (atStartCode) {
        // The same limit as in ZetH264ReadNalHeader: another unit is announced only when at least
        // two bytes follow the prefix.
        if ((int64_t)i < length - 4)
            *moreUnits = 1;
    } else {
        for (; (int64_t)i < length; ++i) {
            if (!AppendByte(destination, source->data[i])) {
                SeekByte(source, i);
                return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
            }
        }
    }
    // After a start code was found, the source stands on its first zero, where ZetH264ReadNalUnit
    // can go on with startCode set.
    SeekByte(source, i);
    // Removes zeros that stood before the next start code or at the end of the data, so that the
    // last byte kept holds the stop bit. A unit of zeros alone ends up empty and is reported as
    // incomplete.
    while (destination->bytesLeft > 0 && destination->data[destination->bytesLeft - 1] == 0)
        --destination->bytesLeft;
    return destination->bytesLeft == 0 ? ZET_H264_STATUS_INCOMPLETE_NAL_UNIT : ZET_H264_STATUS_OK;
}

ZetH264CodecStatus ZetH264ReadNalUnit(ZetBitstream *source, ZetBitstream *destination, uint8_t *nal_ref_idc,
                                      uint8_t *nal_unit_type, uint8_t *moreUnits, uint8_t startCode) {
    const ZetH264CodecStatus status = ZetH264ReadNalHeader(source, nal_ref_idc, nal_unit_type, startCode);
    if (status != ZET_H264_STATUS_OK)
        return status;
    // The header has been consumed, so the copy starts behind it and the destination holds payload
    // only.
    return ZetH264ExtractRbsp(source, destination, moreUnits);
}

ZetH264CodecStatus ZetH264NalUnitToRbsp(const ZetDataBuffer *source, ZetDataBuffer *destination, uint8_t *nal_ref_idc,
                                        uint8_t *nal_unit_type, uint8_t *moreUnits, uint8_t startCode) {
    if (source->length > ZET_H264_MAX_NAL_UNIT_SIZE || destination->length > ZET_H264_MAX_NAL_UNIT_SIZE)
        return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
    const ZetSizeT room = ZetDataBufferGetCapacity(destination);
    ZetBitstream in, out;
    ZetBitstreamConstruct(&in, source->data, source->length, ZET_FALSE);
    // The copy is bounded by the destination's block, not by the caller's promise.
    ZetBitstreamConstruct(&out, destination->data, (uint32_t)(room < ZET_H264_MAX_NAL_UNIT_SIZE ? room : ZET_H264_MAX_NAL_UNIT_SIZE),
                          ZET_FALSE);
    const ZetH264CodecStatus status = ZetH264ReadNalUnit(&in, &out, nal_ref_idc, nal_unit_type, moreUnits, startCode);
    if (status != ZET_H264_STATUS_OK)
        return status;
    destination->bitPos += 8;
    // The length is set only on success. After a failure it is unchanged, though bytes in the
    // destination's block may already have been overwritten.
    ZetDataBufferSetLength(destination, out.bytesLeft);
    return ZET_H264_STATUS_OK;
}

ZetH264CodecStatus ZetH264ReadSvcNalHeaderExtension(ZetBitstream *s, ZetH264NalHeader *h) {
    // The three extension bytes must lie inside the unit.
    if ((uint64_t)s->byteIndex + 3 > s->bytesLeft)
        return ZET_H264_STATUS_INVALID_BITSTREAM;
    // The reads below follow the bit order of the extension and add up to its 24 bits, so their
    // order and widths must stay as they are.
    ZetH264BitReaderGetBit(s); // svc_extension_flag
    h->idr_flag = (uint8_t)ZetH264BitReaderGetBit(s);
    h->priority_id = (uint8_t)ZetH264BitReaderGetBits(s, 6);
    h->no_inter_layer_pred_flag = (uint8_t)ZetH264BitReaderGetBit(s);
    h->dependency_id = (uint8_t)ZetH264BitReaderGetBits(s, 3);
    h->quality_id = (uint8_t)ZetH264BitReaderGetBits(s, 4);
    h->temporal_id = (uint8_t)ZetH264BitReaderGetBits(s, 3);
    h->use_ref_base_pic_flag = (uint8_t)ZetH264BitReaderGetBit(s);
    h->discardable_flag = (uint8_t)ZetH264BitReaderGetBit(s);
    h->output_flag = (uint8_t)ZetH264BitReaderGetBit(s);
    ZetH264BitReaderGetBits(s, 2); // reserved_three_2bits
    return ZET_H264_STATUS_OK;
}

ZetH264CodecStatus ZetH264NalUnitClassify(const ZetDataBuffer *source, uint8_t *isIdr, uint8_t *isSps,
                                          uint8_t *isSubsetSps, uint8_t *isPps, uint8_t *parameterSetId,
                                          uint8_t startCode) {
    if (source->length > ZET_H264_MAX_NAL_UNIT_SIZE)
        return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
    ZetBitstream s;
    ZetBitstreamConstruct(&s, source->data, source->length, ZET_FALSE);
    uint8_t ref, type;
    const ZetH264CodecStatus status = ZetH264ReadNalHeader(&s, &ref, &type, startCode);
    if (status != ZET_H264_STATUS_OK)
        return status;
    *isIdr = type == ZET_H264_NAL_IDR_SLICE;
    *isSps = type == ZET_H264_NAL_SPS;
    *isSubsetSps = type == ZET_H264_NAL_SUBSET_SPS;
    *isPps = type == ZET_H264_NAL_PPS;
    *parameterSetId = 0;
    if (type == ZET_H264_NAL_SPS || type == ZET_H264_NAL_SUBSET_SPS) {
        // Skips the profile, constraint flag and level bytes that precede the id in both kinds of
        // SPS.
        ZetH264BitReaderGetBits(&s, 24);
        ZetH264BitReaderGetUeByte(&s, parameterSetId);
        // An id of 32 or more counts as invalid only when it was read from inside the unit.
        // Otherwise the check at the end reports the unit as incomplete.
        if (!ZetH264BitReaderIsPastEnd(&s) && *parameterSetId >= 32)
            return ZET_H264_STATUS_INVALID_SPS_ID;
    } else if (type == ZET_H264_NAL_PPS) {
        ZetH264BitReaderGetUeByte(&s, parameterSetId);
    } else if (type == ZET_H264_NAL_PREFIX || type == ZET_H264_NAL_SLICE_EXTENSION) {
        // Skips svc_extension_flag to reach idr_flag, the order ZetH264ReadSvcNalHeaderExtension
        // uses. This replaces the isIdr value derived from the type above.
        ZetH264BitReaderGetBit(&s);
        *isIdr = (uint8_t)ZetH264BitReaderGetBit(&s);
    }
    // An id or flag read from past the unit's end is not one.
    if (ZetH264BitReaderIsPastEnd(&s))
        return ZET_H264_STATUS_INCOMPLETE_NAL_UNIT;
    return ZET_H264_STATUS_OK;
}

const char *ZetH264GetErrorString(ZetH264CodecStatus status) {
    // Codes past the table's end get the fallback text, so the result can be printed without a
    // null check.
    return status < ZET_COUNTOF(kStatusTexts) ? kStatusTexts[status] : "Unknown error";
}

const char *ZetH264SpsParseErrorGetString(uint32_t code) {
    return code < ZET_COUNTOF(kSpsParseTexts) ? kSpsParseTexts[code] : "Unknown error";
}
