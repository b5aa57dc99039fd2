// Bit-stream writers of the encoder beside the codec core's bit writer:
// se(v) and te(v), the SVC NAL header extension, the picture parameter set,
// the prefix NAL unit and the end of slice data. Each returns the bits it
// wrote; none inserts emulation prevention (the caller escapes the NAL unit).
#pragma once

#include "Os/ZetBitstream.h"
#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264ParameterSets.h"

// The header of a prefix NAL unit (type 14).
typedef struct ZetH264EncPrefixHeader {
    ZetH264NalHeader nal; // nal_ref_idc and the SVC extension fields
    uint8_t store_ref_base_pic_flag;
} ZetH264EncPrefixHeader;

uint32_t ZetH264WriteSe8(ZetBitstream *stream, int8_t value);
uint32_t ZetH264WriteSe16(ZetBitstream *stream, int16_t value);
// Range 1: the single inverted bit; above 1: ue(v).
uint32_t ZetH264WriteTe(ZetBitstream *stream, uint32_t range, uint32_t value);
// svc_extension_flag 1 and the 23 bits of nal_unit_header_svc_extension.
uint32_t ZetH264WriteNalHeaderSvcExtension(ZetBitstream *stream, const ZetH264NalHeader *header);

// pic_init_qp_minus26 = initialQp - 26, deblocking control present, all else 0.
ZetH264Pps *ZetH264EncPpsInit(ZetH264Pps *pps, uint8_t ppsId, uint8_t spsId, uint8_t entropyCodingMode,
                              uint8_t initialQp, uint8_t constrainedIntra);
// The three optional fields only when one of them is not 0.
uint32_t ZetH264WritePps(ZetBitstream *stream, const ZetH264Pps *pps);
uint32_t ZetH264WritePpsNal(ZetBitstream *stream, const ZetH264Pps *pps, uint8_t startCode);
// With nal_ref_idc 0 the unit ends after header and extension (4 bytes).
uint32_t ZetH264WritePrefixNal(ZetBitstream *stream, const ZetH264EncPrefixHeader *header, uint8_t startCode);
// CAVLC: rbsp_trailing_bits. CABAC (stop bit already flushed): zero bits to
// the byte boundary, then one cabac_zero_word.
uint32_t ZetH264WriteSliceDataEnd(ZetBitstream *stream, ZetBool cabac);
