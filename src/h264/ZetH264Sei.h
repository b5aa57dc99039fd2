// SEI messages: the framing (payload type and size), the user-data record that
// carries the codec version, and the scalability information of an SVC stream.
// A payload is never read past its RBSP: a payloadSize larger than the bytes
// left refuses the message before anything is copied. The scalability
// information writes and reads one more SPS-id and subset-SPS-id delta than the
// standard's loop (entries 0..n after a count n), as peers running this engine
// do; a message from a standard peer is therefore refused (status 49), not misread.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "h264/ZetH264Bitstream.h"

#define ZET_H264_MAX_SEI_MESSAGES 100
#define ZET_H264_MAX_SSI_LAYERS 24
#define ZET_H264_SSI_URI_SIZE 100
#define ZET_H264_USER_DATA_UUID_SIZE 16
// The UUID of the codec-version message (16 characters, no terminator on the wire).
#define ZET_H264_CODEC_VERSION_UUID "NorvuCodecVerNum"

// SEI payload types this codec writes or reads.
enum {
    ZET_H264_SEI_USER_DATA_UNREGISTERED = 5,
    ZET_H264_SEI_SCALABILITY_INFO = 24,
    ZET_H264_SEI_LAYERS_NOT_PRESENT = 28,
    ZET_H264_SEI_SCALABLE_NESTING = 30,
    ZET_H264_SEI_TL0_DEP_REP_INDEX = 34,
};

// The payload types of one SEI NAL unit, in order.
typedef struct ZetH264SeiMessageList {
    uint32_t count;
    uint32_t payloadTypes[ZET_H264_MAX_SEI_MESSAGES];
} ZetH264SeiMessageList;

// Owns its payload, allocated from allocator.
typedef struct ZetH264UserDataSei {
    uint8_t uuid_iso_iec_11578[ZET_H264_USER_DATA_UUID_SIZE];
    uint8_t *payload;
    uint32_t length;
    uint32_t capacity;
    ZetAllocator *allocator;
} ZetH264UserDataSei;

typedef struct ZetH264SsiLayer {
    uint16_t layer_id;
    uint8_t priority_id;
    uint8_t discardable_flag;
    uint8_t temporal_id;
    uint8_t dependency_id;
    uint8_t quality_id;
    uint8_t sub_pic_layer_flag;
    uint8_t sub_region_layer_flag;
    uint8_t iroi_division_info_present_flag;
    uint8_t profile_level_info_present_flag;
    uint8_t bitrate_info_present_flag;
    uint8_t frm_rate_info_present_flag;
    uint8_t frm_size_info_present_flag;
    uint8_t layer_dependency_info_present_flag;
    uint8_t parameter_sets_info_present_flag;
    uint8_t bitstream_restriction_info_present_flag;
    uint8_t exact_inter_layer_pred_flag;
    uint8_t exact_sample_value_match_flag;
    uint8_t layer_conversion_flag;
    uint8_t layer_output_flag;
    uint8_t layer_level; // the last 8 bits of layer_profile_level_idc
    uint16_t avg_bitrate;
    uint16_t max_bitrate_layer;
    uint16_t max_bitrate_layer_representation;
    uint16_t max_bitrate_calc_window;
    uint8_t constant_frm_rate_idc;
    uint16_t avg_frm_rate; // frames per 256 seconds
    uint16_t frm_width_in_mbs_minus1;
    uint16_t frm_height_in_mbs_minus1;
    uint16_t base_region_layer_id;
    uint8_t dynamic_rect_flag;
    uint16_t horizontal_offset;
    uint16_t vertical_offset;
    uint16_t region_width;
    uint16_t region_height;
    uint16_t roi_id;
    uint8_t iroi_grid_flag;
    uint16_t grid_width_in_mbs_minus1;
    uint16_t grid_height_in_mbs_minus1;
    uint16_t num_rois_minus1; // one region of interest
    uint16_t first_mb_in_roi;
    uint16_t roi_width_in_mbs_minus1;
    uint16_t roi_height_in_mbs_minus1;
    uint16_t num_directly_dependent_layers;
    uint16_t directly_dependent_layer_id_delta_minus1[ZET_H264_MAX_SSI_LAYERS];
    uint16_t dependent_layer_id[ZET_H264_MAX_SSI_LAYERS]; // layer_id - delta_minus1 - 1, set by the parser
    uint16_t layer_dependency_info_src_layer_id_delta;
    uint16_t num_seq_parameter_sets;
    uint16_t seq_parameter_set_id_delta[32];
    uint16_t num_subset_seq_parameter_sets;
    uint16_t subset_seq_parameter_set_id_delta[32];
    uint16_t num_pic_parameter_sets_minus1;
    uint16_t pic_parameter_set_id_delta[256];
    uint16_t parameter_sets_info_src_layer_id_delta;
    uint8_t motion_vectors_over_pic_boundaries_flag;
    uint16_t max_bytes_per_pic_denom;
    uint16_t max_bits_per_mb_denom;
    uint16_t log2_max_mv_length_horizontal;
    uint16_t log2_max_mv_length_vertical;
    uint16_t max_num_reorder_frames;
    uint16_t max_dec_frame_buffering;
    uint16_t conversion_type_idc;
    uint8_t rewriting_info_flag[2];
    uint16_t rewriting_profile_level_idc[2]; // the last 16 bits of the 24-bit value
    uint16_t rewriting_avg_bitrate[2];
    uint16_t rewriting_max_bitrate[2];
} ZetH264SsiLayer;

// At most 24 layers; entries come from allocator and survive re-parsing.
typedef struct ZetH264ScalabilityInfo {
    ZetAllocator *allocator;
    uint8_t temporal_id_nesting_flag;
    uint8_t priority_layer_info_present_flag;
    uint8_t priority_id_setting_flag;
    uint16_t num_layers_minus1;
    ZetH264SsiLayer *layers[ZET_H264_MAX_SSI_LAYERS];
    uint16_t pr_num_dIds_minus1;
    uint8_t pr_dependency_id[3];
    uint16_t pr_num_minus1[3];
    uint16_t pr_id[3][2];
    uint32_t pr_profile_level_idc[3][2];
    uint16_t pr_avg_bitrate[3][2];
    uint16_t pr_max_bitrate[3][2];
    char priority_id_setting_uri[ZET_H264_SSI_URI_SIZE]; // zero-terminated when shorter
    uint16_t allocatedLayers;
} ZetH264ScalabilityInfo;

// Framing. Each reads bytes while they are 0xFF, summing in 64 bits; returns
// the bits read. A null value reads nothing.
uint32_t ZetH264SeiReadPayloadType(ZetBitstream *stream, uint64_t *value);
uint32_t ZetH264SeiReadPayloadSize(ZetBitstream *stream, uint64_t *value);
// Status 0, 34 (RBSP over 100000 bytes), 48 (more than 100 messages) or 49
// (a payload past the RBSP).
ZetH264CodecStatus ZetH264SeiScanMessages(const ZetDataBuffer *rbsp, ZetH264SeiMessageList *list);
// Parses message index (from 0) as payloadType into record (types 24, 28, 30,
// 34). Status 0 (also when the unit ends first or the type has no parser) or
// 49 (another type there, or a parse that did not use exactly the payload).
ZetH264CodecStatus ZetH264SeiParseMessage(const ZetDataBuffer *rbsp, uint32_t index, uint32_t payloadType,
                                          void *record);

// User data.
ZetH264UserDataSei *ZetH264UserDataSeiConstructDefault(ZetH264UserDataSei *sei, ZetAllocator *allocator);
// Null payload bytes leave the length 0 with length bytes of room; null when the allocation fails.
ZetH264UserDataSei *ZetH264UserDataSeiConstruct(ZetH264UserDataSei *sei, const uint8_t *uuid, const uint8_t *payload,
                                                uint32_t length, ZetAllocator *allocator);
// The codec-version message: UUID "NorvuCodecVerNum", text "<version>:<a.b.c.d>".
ZetH264UserDataSei *ZetH264UserDataSeiConstructCodecVersion(ZetH264UserDataSei *sei, uint32_t codecVersion,
                                                            ZetAllocator *allocator);
ZetH264UserDataSei *ZetH264UserDataSeiAssign(ZetH264UserDataSei *sei, const ZetH264UserDataSei *source);
void ZetH264UserDataSeiDestruct(ZetH264UserDataSei *sei);
// Writes payloadSize, UUID and payload; 0 bits when they need 255 bytes or more.
uint32_t ZetH264WriteUserDataUnregisteredSei(const ZetH264UserDataSei *sei, ZetBitstream *stream);
// 8 x payloadSize bits, or 0 when payloadSize is below 16, passes the bytes left
// or the payload cannot be allocated.
uint32_t ZetH264ParseUserDataUnregisteredSei(ZetH264UserDataSei *sei, ZetBitstream *stream, uint64_t payloadSize);

// Scalability information. Construct gives n layers (1..24) with ids from their positions.
ZetH264ScalabilityInfo *ZetH264ScalabilityInfoConstruct(ZetH264ScalabilityInfo *info, uint32_t layers,
                                                        ZetAllocator *allocator);
ZetH264ScalabilityInfo *ZetH264ScalabilityInfoConstructCopy(ZetH264ScalabilityInfo *info,
                                                            const ZetH264ScalabilityInfo *source);
ZetH264ScalabilityInfo *ZetH264ScalabilityInfoAssign(ZetH264ScalabilityInfo *info,
                                                     const ZetH264ScalabilityInfo *source);
void ZetH264ScalabilityInfoDestruct(ZetH264ScalabilityInfo *info);
// Bits written including the payloadSize bytes; 0 when the record cannot be written.
uint32_t ZetH264WriteScalabilityInfoSei(ZetBitstream *stream, const ZetH264ScalabilityInfo *info);
// Bits read including the alignment; 0 when refused.
uint32_t ZetH264ParseScalabilityInfoSei(ZetH264ScalabilityInfo *info, ZetBitstream *stream);

// Accessors; a null record or entry gives 0, null or 255 as noted in each.
uint32_t ZetH264ScalabilityInfoGetNumLayers(const ZetH264ScalabilityInfo *info);                       // 0
ZetH264SsiLayer *ZetH264ScalabilityInfoGetLayer(const ZetH264ScalabilityInfo *info, uint32_t index);   // null
ZetH264SsiLayer *ZetH264ScalabilityInfoFindLayerById(const ZetH264ScalabilityInfo *info, uint16_t id); // null
ZetH264SsiLayer *ZetH264ScalabilityInfoFindLayer(const ZetH264ScalabilityInfo *info, uint8_t temporalId,
                                                 uint8_t dependencyId, uint8_t qualityId); // null
// n from 1 up to the entries allocated; allocates nothing.
ZetBool ZetH264ScalabilityInfoSetNumLayers(ZetH264ScalabilityInfo *info, uint32_t layers);
uint16_t ZetH264SsiLayerGetLayerId(const ZetH264SsiLayer *layer);     // 255
uint8_t ZetH264SsiLayerGetTemporalId(const ZetH264SsiLayer *layer);   // 255
uint8_t ZetH264SsiLayerGetDependencyId(const ZetH264SsiLayer *layer); // 255
uint8_t ZetH264SsiLayerGetQualityId(const ZetH264SsiLayer *layer);    // 255
ZetBool ZetH264SsiLayerHasFrameRateInfo(const ZetH264SsiLayer *layer);
ZetBool ZetH264SsiLayerHasFrameSizeInfo(const ZetH264SsiLayer *layer);
ZetBool ZetH264SsiLayerHasParameterSetsInfo(const ZetH264SsiLayer *layer);
ZetBool ZetH264SsiLayerHasDependencyInfo(const ZetH264SsiLayer *layer);
double ZetH264SsiLayerGetAverageFrameRate(const ZetH264SsiLayer *layer);
uint32_t ZetH264SsiLayerGetWidthInMbs(const ZetH264SsiLayer *layer);  // 0
uint32_t ZetH264SsiLayerGetHeightInMbs(const ZetH264SsiLayer *layer); // 0
uint16_t ZetH264SsiLayerGetNumDependentLayers(const ZetH264SsiLayer *layer); // 255
const uint16_t *ZetH264SsiLayerGetDependentLayerIds(const ZetH264SsiLayer *layer); // null
uint16_t ZetH264SsiLayerGetSpsIdDelta(const ZetH264SsiLayer *layer); // 255
uint16_t ZetH264SsiLayerGetPpsIdDelta(const ZetH264SsiLayer *layer); // 255
ZetH264SsiLayer *ZetH264SsiLayerSetLayerId(ZetH264SsiLayer *layer, uint16_t id);
ZetH264SsiLayer *ZetH264SsiLayerSetTemporalId(ZetH264SsiLayer *layer, uint8_t id);
ZetH264SsiLayer *ZetH264SsiLayerSetDependencyId(ZetH264SsiLayer *layer, uint8_t id);
ZetH264SsiLayer *ZetH264SsiLayerSetQualityId(ZetH264SsiLayer *layer, uint8_t id);
