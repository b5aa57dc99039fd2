// The tables every cost and QP of the band's macroblock coding reads.
#include "h264/ZetH264EncBandCtx.h"

#include <algorithm>

const uint16_t kZetH264EncLambda[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
                                        2,  2,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  8,  8,  9,  10, 12,
                                        14, 15, 16, 17, 20, 23, 27, 30, 33, 36, 39, 43, 47, 50, 54, 58};

uint8_t ZetH264EncChromaQp(int32_t qp, int32_t offset) {
    // Table 8-15 from qPI 30 on; below it the chroma QP is qPI.
    static constexpr uint8_t kHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                          36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    const int32_t qpi = std::clamp(qp + offset, 0, 51);
    return qpi < 30 ? (uint8_t)qpi : kHigh[qpi - 30];
}
