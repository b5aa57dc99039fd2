// The encoder's module: a counted start and stop over its initialiser table
// (utilities, log, Os, the video library, the codec core, then its own row,
// which registers the four log categories and picks the averaging and
// motion search SAD kernels),
// and the small kernels chosen once by processor: the 4x4 inverse transform
// and the rounded block average. Start and stop from one thread at a time.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

extern ZetLogCategory gZetH264S0RateControlLogCategory;
extern ZetLogCategory gZetH264EncoderStsLogCategory;
extern ZetLogCategory gZetH264EncoderSettingsLogCategory;
extern ZetLogCategory gZetH264EncoderAppSharingLogCategory;

// (coefficients, coefficient pitch, residual, residual pitch), pitches in
// 16-bit elements; writes the residual with the final (x + 32) >> 6.
typedef void (*ZetH264EncInverseTransformKernel)(const int16_t *coefficients, int32_t coefficientPitch,
                                                 int16_t *residual, int32_t residualPitch);
// (first, second, source pitch, destination, destination pitch, width, height):
// every destination sample = (first + second + 1) >> 1.
typedef void (*ZetH264EncAverageKernel)(const uint8_t *first, const uint8_t *second, int32_t sourcePitch,
                                        uint8_t *destination, int32_t destinationPitch, int32_t width,
                                        int32_t height);

// The averaging kernel of the quarter-sample search; portable until the module starts.
extern ZetH264EncAverageKernel gZetH264EncAverageKernel;

// (source, source pitch, four references, their common pitch, four sums out):
// the SADs of one block against four candidates.
typedef void (*ZetH264EncSadX4Kernel)(const uint8_t *source, int32_t sourcePitch, const uint8_t *const references[4],
                                      int32_t referencePitch, uint32_t sums[4]);
// (source, source pitch, four first and four second blocks, their common
// pitch, four sums out): the SADs of one block against four quarter-sample
// candidates, each the rounded average (first + second + 1) >> 1 of its two
// blocks, without writing the averages.
typedef void (*ZetH264EncSadAverageX4Kernel)(const uint8_t *source, int32_t sourcePitch, const uint8_t *const first[4],
                                             const uint8_t *const second[4], int32_t referencePitch, uint32_t sums[4]);
// (source, source pitch, reference, reference pitch): the SAD of one candidate.
typedef uint32_t (*ZetH264EncSadKernel)(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference,
                                        int32_t referencePitch);
struct ZetH264MotionVector;
// (vectors, their SADs, count 0..8, predictor, lambda, in-out best cost): the
// index of the first vector whose SAD plus lambda x its se(v) vector bits
// against the predictor is the least and below *bestCost, which it then
// holds; -1 when none is below. Costs wrap as uint32_t arithmetic does.
typedef int32_t (*ZetH264EncCheapestKernel)(const struct ZetH264MotionVector *vectors, const uint32_t *sads,
                                            uint32_t count, int32_t predictedX, int32_t predictedY, uint32_t lambda,
                                            uint32_t *bestCost);
// (source, source pitch, count references, count 0..8, their common pitch,
// the count vectors they are scored at, predictor, lambda, in-out best cost):
// the SADs of one block against count candidates and the cheapest's choice
// among them in one call, so no sum leaves the registers.
typedef int32_t (*ZetH264EncSadCheapestKernel)(const uint8_t *source, int32_t sourcePitch,
                                               const uint8_t *const *references, uint32_t count,
                                               int32_t referencePitch, const struct ZetH264MotionVector *vectors,
                                               int32_t predictedX, int32_t predictedY, uint32_t lambda,
                                               uint32_t *bestCost);
// The same for quarter-sample candidates, each the rounded average of its
// first and second block.
typedef int32_t (*ZetH264EncSadAverageCheapestKernel)(const uint8_t *source, int32_t sourcePitch,
                                                      const uint8_t *const *first, const uint8_t *const *second,
                                                      uint32_t count, int32_t referencePitch,
                                                      const struct ZetH264MotionVector *vectors, int32_t predictedX,
                                                      int32_t predictedY, uint32_t lambda, uint32_t *bestCost);
// The scored kernel of 16x16 candidates that also writes each candidate's
// partition sums to parts[0 .. count - 1], for the smaller partitions at the
// same vectors: the four 8x8 blocks (top left, top right, bottom left,
// bottom right), then the 16x8 halves (top, bottom) and the 8x16 ones (left,
// right).
typedef int32_t (*ZetH264EncSadQuadrantsKernel)(const uint8_t *source, int32_t sourcePitch,
                                                const uint8_t *const *references, uint32_t count,
                                                int32_t referencePitch, const struct ZetH264MotionVector *vectors,
                                                int32_t predictedX, int32_t predictedY, uint32_t lambda,
                                                uint32_t *bestCost, uint16_t (*parts)[8]);
// (source, source pitch, reference, reference pitch, sixteen sums out): the
// SADs of one 4x4 block against the sixteen blocks at reference + 0 .. 15 of
// one row, for a full search a row of candidates at a time. It may read the
// 24 samples from the reference on in each of the four rows.
typedef void (*ZetH264EncSad4x4RowKernel)(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference,
                                          int32_t referencePitch, uint16_t sums[16]);
// The portable routine, for tests: the vector version gives its sums.
void ZetH264EncSad4x4Row(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference, int32_t referencePitch,
                         uint16_t sums[16]);
// By motion search shape: 16x16, 16x8, 8x16, 8x8, 8x4, 4x8, 4x4; the
// search's choice among scored candidates; and the two in one. row4x4 is null
// where a row of sixteen costs more than the four-candidate sums; quadrants is
// the 16x16 scored kernel that also gives the smaller partitions' sums.
typedef struct ZetH264EncSadX4Kernels {
    ZetH264EncSadX4Kernel shape[7];
    ZetH264EncSadAverageX4Kernel average[7];
    ZetH264EncSadKernel one[7];
    ZetH264EncCheapestKernel cheapest;
    ZetH264EncSadCheapestKernel scored[7];
    ZetH264EncSadAverageCheapestKernel scoredAverage[7];
    ZetH264EncSad4x4RowKernel row4x4;
    ZetH264EncSadQuadrantsKernel quadrants;
} ZetH264EncSadX4Kernels;
// The motion search's SADs (four candidates, four averaged pairs, one
// candidate); portable until the module starts.
extern ZetH264EncSadX4Kernels gZetH264EncSadX4;
// The versions, for tests and benchmarks; all give the portable sums.
extern const ZetH264EncSadX4Kernels kZetH264EncSadX4Portable;
extern const ZetH264EncSadX4Kernels kZetH264EncSadX4Sse2;
extern const ZetH264EncSadX4Kernels kZetH264EncSadX4Avx2;

ZetBool ZetH264EncoderInitialize(void);
void ZetH264EncoderUninitialize(void);
// The module's own row: categories once, then the averaging and SAD kernels by SSE2; true.
ZetBool ZetH264EncoderModuleInit(void);

// The 64-bit-vector transform when the processor has SSE, else the portable one;
// every band's coding state takes this at construction and at each rebuild.
ZetH264EncInverseTransformKernel ZetH264EncSelectInverseTransform(void);
// Writes the chosen transform into each of count slots.
void ZetH264EncInstallInverseTransform(ZetH264EncInverseTransformKernel *slots, uint32_t count);

// The versions, for tests and benchmarks. The vector transform agrees with the
// portable one while every intermediate fits 16 bits, as in any valid stream.
void ZetH264EncInverseTransform4x4(const int16_t *coefficients, int32_t coefficientPitch, int16_t *residual,
                                   int32_t residualPitch);
void ZetH264EncInverseTransform4x4Mmx(const int16_t *coefficients, int32_t coefficientPitch, int16_t *residual,
                                      int32_t residualPitch);
void ZetH264EncAverage(const uint8_t *first, const uint8_t *second, int32_t sourcePitch, uint8_t *destination,
                       int32_t destinationPitch, int32_t width, int32_t height);
void ZetH264EncAverageSse2(const uint8_t *first, const uint8_t *second, int32_t sourcePitch, uint8_t *destination,
                           int32_t destinationPitch, int32_t width, int32_t height);
