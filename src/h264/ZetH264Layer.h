// The per-layer record of the scalable decoder (and the encoder's geometry
// tables): the slice header parsers fill it, the macroblock parsers read it,
// slice decoding and reconstruction work through it. The three geometry
// initialisers run once per picture size; their tables belong to the record.
#pragma once

#include "Os/ZetAllocator.h"
#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264MbData.h"

struct ZetH264Dpb;
struct ZetH264Picture;
struct ZetH264Pps;
struct ZetH264Sps;
struct ZetH264SqLyrData;

// Up to 16 commands or operations each; a list ends early at its end value
// (modification_of_pic_nums_idc 3, an operation 0).
enum { ZET_H264_MAX_REF_COMMANDS = 16 };

typedef struct ZetH264RefListModification {
    uint8_t modification_of_pic_nums_idc;
    uint16_t abs_diff_pic_num_minus1;
    uint8_t long_term_pic_num;
} ZetH264RefListModification;

typedef struct ZetH264MemoryManagementOperation {
    uint8_t memory_management_control_operation;
    uint16_t difference_of_pic_nums_minus1;
    uint8_t long_term_pic_num;
    uint8_t long_term_frame_idx;
    uint8_t max_long_term_frame_idx_plus1;
} ZetH264MemoryManagementOperation;

typedef struct ZetH264BaseMarkingOperation {
    uint8_t memory_management_base_control_operation;
    uint16_t difference_of_base_pic_nums_minus1;
    uint8_t long_term_base_pic_num;
} ZetH264BaseMarkingOperation;

// The reference handling of the current picture, as the slice header carries it.
typedef struct ZetH264RefPicHandling {
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t ref_pic_list_modification_flag_l0;
    ZetH264RefListModification modifications[ZET_H264_MAX_REF_COMMANDS];
    uint8_t no_output_of_prior_pics_flag;
    uint8_t long_term_reference_flag;
    uint8_t adaptive_ref_pic_marking_mode_flag;
    ZetH264MemoryManagementOperation operations[ZET_H264_MAX_REF_COMMANDS];
    uint8_t adaptive_ref_base_pic_marking_mode_flag;
    ZetH264BaseMarkingOperation baseOperations[ZET_H264_MAX_REF_COMMANDS];
} ZetH264RefPicHandling;

// Motion-vector limits of one macroblock column or row, in quarter samples.
typedef struct ZetH264MvRange {
    int16_t min;
    int16_t max;
} ZetH264MvRange;

// The intra upsampling of a spatial layer: reference picture, reference
// records, reference macroblocks per row and rows, slice context, constrained
// intra resampling -> 0.
typedef int32_t (*ZetH264IntraUpsampleRoutine)(const struct ZetH264Picture *reference,
                                               const ZetH264MbData *referenceRecords, uint32_t referenceMbsPerRow,
                                               uint32_t referenceMbRows, ZetH264SliceCtx *slice,
                                               uint8_t constrainedIntraResampling);

// Zeroed at creation. Copies of a record in other lists share the owner's DPB
// and motion-vector range tables (owner flag 0); so does a quality layer with
// the layer below it, whose geometry it must have.
typedef struct ZetH264SqLyrData {
    ZetAllocator *allocator;
    ZetH264NalHeader nal;
    const struct ZetH264Sps *sps;
    const struct ZetH264Pps *pps;
    struct ZetH264Dpb *dpb; // owned by the base quality layer of a dependency
    ZetH264RefPicHandling refPicHandling;
    struct ZetH264Picture *currentPicture;
    // Kept for the layer above only: levels, and scaled coefficients or residual.
    struct ZetH264Picture *coefficientPicture;
    struct ZetH264Picture *residualPicture;
    struct ZetH264Picture *interLayerIntraSource; // intraPicture or currentPicture
    struct ZetH264Picture *intraPicture;
    ZetH264MbData *mbData;
    uint32_t allocatedWidth;
    uint32_t allocatedHeight;
    uint32_t width;
    uint32_t height;
    uint16_t mbWidth;
    uint16_t mbHeight;
    uint32_t mbCount;
    uint32_t frameNum;
    uint32_t decodedMbCount;
    uint8_t owner;      // built the DPB and range tables it points to, and frees them
    uint8_t borrowed;   // currentPicture is the lower layer's (a quality layer refining it)
    uint8_t newPicture; // not yet handed to reference marking
    uint32_t spatial;   // dyadic spatial enhancement of the lower layer
    uint32_t relationLowerWidth; // the lower layer's size when `spatial` was set
    uint32_t relationLowerHeight;
    uint8_t *neighbourTemplate;
    uint8_t *neighbourMap;
    uint8_t *sliceStarts;
    // Per macroblock: decoded in the current picture. Cleared at each
    // picture's start, where records reset per macroblock keep their flag.
    uint8_t *mbDecoded;
    uint8_t store_ref_base_pic_flag;
    uint8_t disable_inter_layer_deblocking_filter_idc;
    int8_t inter_layer_slice_alpha_c0_offset_div2;
    int8_t inter_layer_slice_beta_offset_div2;
    uint8_t constrained_intra_resampling_flag;
    uint8_t dqId; // dependency_id * 16 + quality_id
    uint8_t ref_layer_dq_id;
    uint8_t tcoeff_level_prediction_flag;
    uint8_t concealed;
    // The picture's records are reset as their macroblocks begin, not all at
    // its start (a layer nobody predicts from and that predicts from nobody).
    uint8_t recordsResetPerMb;
    // A decoder of one layer filters each macroblock row while it is still in
    // cache, in row order, from whichever slice thread completes it: count of
    // decoded macroblocks per row (changed atomically), rows filtered, and the
    // flag a thread holds while it filters (changed atomically).
    uint8_t rowDeblocking;
    uint8_t rowDeblockBusy;
    uint16_t deblockedRows;
    uint16_t *rowDecodedMbs;
    struct ZetH264SqLyrData *lowerLayer;
    struct ZetH264SqLyrData *upperLayer;
    ZetH264IntraUpsampleRoutine intraUpsample;
    ZetH264MvRange *mvRangeHorizontal; // per macroblock column
    ZetH264MvRange *mvRangeVertical;   // per macroblock row
    uint8_t intraPicturePrepared;
    uint8_t interLayerDeblocked;
    uint8_t secondDeblockingDone;
    uint8_t sliceCounter;
    uint32_t sliceQp;
    // Picture values of the slice header.
    uint16_t idr_pic_id;
    uint16_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    ZetH264PredWeightTable predWeightTable;
    // What the active SPS held when it was activated: a set parsed again in
    // place under the same id still counts as a change.
    uint8_t activeMaxNumRefFrames;
    uint8_t activeLog2MaxFrameNumMinus4;
} ZetH264SqLyrData;

// The slices of one picture decode on several threads while the next slice's
// header is read into the record under the decoder lock: a value they share is
// written only when it changes, so no slice writes what another is reading.
template <typename T> inline void ZetH264SqLyrDataUpdate(T *field, T value) {
    if (*field != value)
        *field = value;
}
// The NAL unit header likewise, field by field: priority_id may differ
// between the slices of a picture, the fields the slices read may not.
void ZetH264SqLyrDataUpdateNal(ZetH264SqLyrData *layer, const ZetH264NalHeader &nal);

// One byte per macroblock of a mbWidth x mbHeight picture (ZetH264Neighbour
// bits): every neighbour that lies inside the picture.
void ZetH264MbNeighbourMapInit(uint8_t *neighbourTemplate, uint32_t mbWidth, uint32_t mbHeight);
// Luma and chroma sample offsets of every record of a width x height picture
// (lumaStride = width + 64, chromaStride = width / 2 + 32 for 32/16 borders).
void ZetH264MbPositionTableInit(uint32_t width, uint32_t height, ZetH264MbData *records, int32_t lumaStride,
                                int32_t chromaStride);
// Per macroblock column and row: the vectors that keep a block inside the
// 32-sample border of the reference picture.
void ZetH264MvRangeInit(uint32_t width, uint32_t height, ZetH264MvRange *horizontal, ZetH264MvRange *vertical);
