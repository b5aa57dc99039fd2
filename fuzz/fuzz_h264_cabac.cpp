// Runs the CABAC engine over arbitrary bytes: byte 0 seeds the context states
// and the SliceQPY, then every binarisation and residual block kind is decoded
// in turn until the data is spent. Nothing may read past the buffer, and each
// loop must stop at its bound.
#include <cstring>
#include <vector>

#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264Bitstream.h"

// Decodes one bitstream through a single arithmetic engine and one shared context table, cycling
// through twelve steps picked by the round number. The contexts adapted in one round and the bit
// position it reached carry over into the later ones. Decoded values are discarded, since only the
// memory accesses and the ending of the loop matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // A separate heap copy of the payload also exposes a read before its start, which in data
    // would land on the seed byte.
    std::vector<uint8_t> bytes(data + 1, data + size);
    ZetBitstream s;
    ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    ZetH264CabacContext c[ZET_H264_CABAC_CONTEXT_COUNT];
    // The two parameters stay within -40..39 and -20..139, the QP within 0..51. With data[0] = 60
    // and i = 10 they are 130 % 80 - 40 = 10, 130 - 20 = 110 and 60 % 52 = 8.
    for (uint32_t i = 0; i < ZET_H264_CABAC_CONTEXT_COUNT; ++i)
        ZetH264CabacContextInit(&c[i], (int32_t)((i * 7 + data[0]) % 80) - 40, (int32_t)((i * 13) % 160) - 20,
                                data[0] % 52);
    ZetH264CabacEngine e;
    ZetH264CabacInitEngine(&e, &s);
    int16_t block[256];
    uint8_t count = 0;
    const uint8_t a[2] = {1, 0}, b[2] = {0, 1};
    // A round may consume no new bits, so the cap on rounds ends the loop where the end of the
    // data alone might not.
    for (uint32_t round = 0; !ZetH264BitReaderIsPastEnd(&s) && round < 10000; ++round) {
        memset(block, 0, sizeof block);
        switch (round % 12) {
        case 0: ZetH264CabacDecodeMbTypeI(&e, &s, &c[ZET_H264_CABAC_MB_TYPE], round % 3); break;
        case 1: ZetH264CabacDecodeMbTypeP(&e, &s, &c[ZET_H264_CABAC_MB_TYPE]); break;
        case 2: ZetH264CabacDecodeSubMbTypeP(&e, &s, &c[ZET_H264_CABAC_SUB_MB_TYPE]); break;
        case 3: ZetH264CabacDecodeCbpLuma(&e, &s, &c[ZET_H264_CABAC_CBP_LUMA], a, b); break;
        case 4: ZetH264CabacDecodeCbpChroma(&e, &s, &c[ZET_H264_CABAC_CBP_CHROMA], round % 4, 4 + round % 4); break;
        case 5: ZetH264CabacDecodeMbQpDelta(&e, &s, &c[ZET_H264_CABAC_MB_QP_DELTA], round & 1); break;
        case 6: ZetH264CabacDecodeRefIdx(&e, &s, &c[ZET_H264_CABAC_REF_IDX], round % 4); break;
        case 7: ZetH264CabacDecodeMvd(&e, &s, &c[ZET_H264_CABAC_MVD_X], round % 3); break;
        case 8:
            ZetH264CabacDecodeResidualBlock(&e, &s, &c[69], round % 4, &c[110], &c[186], &c[253], block, 16, 0, 15,
                                            &count);
            break;
        // The 8x8 kind passes no coded block flag contexts, and its 64 coefficients fit well
        // within block.
        case 9:
            ZetH264CabacDecodeResidualBlock(&e, &s, nullptr, 0, &c[ZET_H264_CABAC_SIGNIFICANT_8X8],
                                            &c[ZET_H264_CABAC_LAST_8X8], &c[ZET_H264_CABAC_LEVEL_8X8], block, 16, 0,
                                            63, &count);
            break;
        case 10:
            ZetH264CabacDecodeResidualBlock(&e, &s, &c[73], round % 4, &c[140], &c[216], &c[273], block, 2, 0, 3,
                                            &count);
            break;
        default:
            ZetH264CabacDecodeIntraChromaPredMode(&e, &s, &c[ZET_H264_CABAC_CHROMA_PRED], round % 3);
            ZetH264CabacDecodeRemIntraPredMode(&e, &s, &c[ZET_H264_CABAC_REM_INTRA_PRED]);
            // A terminating bin ends the arithmetic codeword, so the engine starts afresh from
            // where s now stands, while the contexts keep their states.
            if (ZetH264CabacDecodeTerminate(&e, &s))
                ZetH264CabacInitEngine(&e, &s);
            break;
        }
    }
    return 0;
}
