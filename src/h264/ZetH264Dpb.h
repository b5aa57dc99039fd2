// The decoded picture buffer ("frame list"): the pictures of one layer and the
// reference machinery over them (sliding window, memory management control
// operations with the base-representation marking, frame-number gap filling,
// list 0 initialisation and modification). One thread at a time. Every list
// holds at most 17 entries (16 references and one being marked); the
// constructor refuses more than 16 reference frames so none can overrun.
#pragma once

#include "Os/ZetAllocator.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264Picture.h"

enum {
    ZET_H264_DPB_MAX_REFERENCES = 16,
    ZET_H264_DPB_MAX_PICTURES = 21,
};

// Temporal layering of the buffer; 0 is the decoder's standard behaviour.
enum ZetH264TemporalMode : uint32_t {
    ZET_H264_TEMPORAL_STANDARD = 0,
    ZET_H264_TEMPORAL_FLAT = 1,
    ZET_H264_TEMPORAL_TWO_LEVELS = 2,
    ZET_H264_TEMPORAL_THREE_LEVELS = 3,
    ZET_H264_TEMPORAL_FOUR_LEVELS = 4,
};

// Statuses of the buffer's operations (the codec's status codes).
enum {
    ZET_H264_DPB_OK = 0,
    ZET_H264_DPB_GENERAL_ERROR = 2,
    ZET_H264_DPB_NO_MEMORY = 3,
    ZET_H264_DPB_MISSING_REFERENCE = 15,
};

typedef struct ZetH264Dpb {
    ZetH264Picture **pictures;
    ZetH264Picture *scratch; // the last picture of the array
    int32_t lastDecodingChoice;
    uint32_t pictureCount;
    ZetH264Picture *shortTerm[ZET_H264_REF_LIST_SIZE]; // in order of insertion
    ZetH264Picture *longTerm[ZET_H264_REF_LIST_SIZE];
    uint32_t shortTermCount;
    uint32_t longTermCount;
    int32_t maxLongTermFrameIdx; // -1: no long-term index allowed
    uint32_t maxReferences;      // n
    ZetH264Picture *list0[ZET_H264_REF_LIST_SIZE];
    ZetH264Picture *list1[ZET_H264_REF_LIST_SIZE]; // cleared only
    uint32_t list0Size;
    uint32_t list1Size;
    uint32_t temporalMode; // ZetH264TemporalMode; set by the caller before construction
    uint32_t phase;
    ZetH264Picture *keyPictures[2];
    uint32_t keyIndex;
    ZetH264Picture *rotation[3];
    uint32_t rotationIndex;
    ZetH264Picture *levelOnePicture;
    ZetH264Picture *levelTwoPicture;
    uint32_t maxFrameNum; // set by the caller before construction
    ZetAllocator *allocator;
    uint32_t prevRefFrameNum;
    ZetH264Picture *keptReference;
} ZetH264Dpb;

// 1, 1, 2, 3, 4 levels for modes 0 to 4; 2 for any other value.
uint32_t ZetH264GetNumTemporalLevels(uint32_t mode);

// n + 3 padded pictures (the last without half-sample planes). Null for n
// above 16 or when an allocation fails (nothing kept).
ZetH264Dpb *ZetH264DpbConstruct(ZetH264Dpb *dpb, uint32_t maxReferences, uint32_t width, uint32_t height,
                                ZetBool withHalfSamplePlanes, ZetAllocator *allocator);
void ZetH264DpbDestruct(ZetH264Dpb *dpb);
// One more picture while there are at most 20: 0, or 3 when an allocation fails.
int32_t ZetH264DpbAddPicture(ZetH264Dpb *dpb);
// The decoder's picture for the next decoded picture: a free one whose image
// nobody else holds (growing the buffer for one when needed), else any free
// one; null when every picture is in use.
ZetH264Picture *ZetH264DpbGetDecodingPicture(ZetH264Dpb *dpb, uint32_t frameNum, ZetBool isReference, ZetBool ownBase,
                                             uint8_t outputFlag);
uint32_t ZetH264DpbGetTemporalPhase(const ZetH264Dpb *dpb, uint32_t kind);
void ZetH264DpbSetCrop(ZetH264Dpb *dpb, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right);

// List 0 from the short-term list (newest first), then the long-term list by index.
void ZetH264DpbInitReferenceList(ZetH264Dpb *dpb, ZetBool useBase);
// Bit 0 of the options of ZetH264DpbBuildReferenceList: mode 4 refers to the older long-term picture.
enum { ZET_H264_DPB_OLDER_LONG_TERM = 1 };
// Modes 0 and 1 (decoder): gap filling (unless delayed with gaps allowed),
// list 0 and the header's modification commands; 0, or 15 with the current
// picture unmarked. Modes 2 to 4 (encoder): list 0 of the temporal pattern,
// with the modification commands written into the header; 2 above mode 4.
int32_t ZetH264DpbBuildReferenceList(ZetH264Dpb *dpb, ZetH264RefPicHandling *header, ZetH264Picture *current,
                                     uint32_t currFrameNum, uint32_t options, ZetBool delayed, ZetBool gapsAllowed,
                                     ZetBool secondReference, ZetBool allReference, ZetBool useBase);
// The encoder's list 0 before coding; 2 above mode 4.
int32_t ZetH264DpbSetupReferenceList(ZetH264Dpb *dpb, ZetBool olderLongTerm, ZetBool secondReference,
                                     uint32_t phase);
// The encoder's picture for the next coded picture, with the marking commands
// of modes 2 to 4 written into the header; null when none is free.
ZetH264Picture *ZetH264DpbGetFreePicture(ZetH264Dpb *dpb, ZetH264RefPicHandling *header, uint32_t frameNum,
                                         ZetBool isReference, uint32_t kind, ZetBool allReference);
// Stores a reconstructed encoder reference and advances the pattern's roles.
int32_t ZetH264DpbStoreReference(ZetH264Dpb *dpb, ZetH264Picture *picture);
// Chains of `levels` half-size pictures behind every picture but the scratch
// picture (hierarchical motion search); 3 when an allocation fails.
int32_t ZetH264DpbAllocSubsampledPictures(ZetH264Dpb *dpb, uint32_t levels, ZetAllocator *allocator);
void ZetH264DpbFreeSubsampledPictures(ZetH264Dpb *dpb);
int32_t ZetH264DpbMarkDecodedPicture(ZetH264Dpb *dpb, const ZetH264RefPicHandling *header, ZetH264Picture *picture,
                                     ZetBool updatePrevRef, ZetBool keepFirstReference, ZetBool base);
int32_t ZetH264DpbFillFrameNumGap(ZetH264Dpb *dpb, ZetH264Picture *current);
int32_t ZetH264DpbSlidingWindow(ZetH264Dpb *dpb);
// Memory management control operations 1 to 6.
void ZetH264DpbUnmarkShortTerm(ZetH264Dpb *dpb, uint32_t picNum, ZetBool base);
void ZetH264DpbUnmarkLongTerm(ZetBool base, ZetH264Dpb *dpb, uint32_t longTermPicNum);
int32_t ZetH264DpbShortTermToLongTerm(ZetH264Dpb *dpb, uint32_t picNum, uint32_t longTermFrameIdx);
void ZetH264DpbSetMaxLongTermFrameIdx(ZetH264Dpb *dpb, int32_t value);
void ZetH264DpbUnmarkAll(ZetH264Dpb *dpb);
void ZetH264DpbMarkCurrentLongTerm(ZetH264Dpb *dpb, ZetH264Picture *picture, ZetBool base, uint32_t longTermFrameIdx);
// Clears both lists and unmarks every picture but `keep` (may be null).
void ZetH264DpbFlush(ZetH264Dpb *dpb, ZetH264Picture *keep);
ZetBool ZetH264DpbIsReference(const ZetH264Dpb *dpb, const ZetH264Picture *picture);
// 0, or 2 when the kept reference is no longer in use.
int32_t ZetH264DpbUseKeptReference(ZetH264Dpb *dpb);
int32_t ZetH264DpbReleaseKeptReference(ZetH264Dpb *dpb);
