// Banded coding of one layer picture: one job per band on the "Codec thread"
// pool, a completion count the calling thread waits on, band boundaries moved
// towards the faster bands, totals and the picture's finishing. Slices are
// coded through the encoder's slice coder (a seam: without one no macroblock
// is coded and the picture fails with 4).
#pragma once

#include "Os/ZetBitstream.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncLayerState.h"

struct ZetH264Encoder;
struct ZetH264EncBandJob;
struct ZetRCState;
struct ZetH264EncSliceWork;

enum {
    ZET_H264_ENC_BAD_BAND = 4, // a band left macroblocks uncoded
    ZET_H264_ENC_NO_FREE_PICTURE = 15,
};

// One band of one layer picture: the slice writer and header the band job
// sets up, the band's bounds, and the totals and times it reports.
typedef struct ZetH264EncBandState {
    ZetBitstream writer; // over the current output buffer
    ZetH264EncSliceHeader sliceHeader;
    uint8_t sliceQp;
    uint8_t skipPicture;
    uint32_t bandFirstMb; // inclusive bounds of this picture
    uint32_t bandLastMb;
    uint32_t mbsDone;
    uint32_t bytesWritten;
    int32_t headerBytes;
    uint32_t qpSum;
    uint32_t bits; // residual bits the macroblock writers reported
    uint32_t packetCapacity;
    uint32_t lastSliceBytes;
    ZetTime startTime; // monotonic nanoseconds
    ZetTime elapsedTime;
    struct ZetH264EncSliceWork *work; // the macroblock coding context, kept across pictures
    uint32_t status;                  // of the band's last slice
} ZetH264EncBandState;

// Output callbacks. getBuffer returns a buffer whose free space (capacity -
// length) receives one slice, or null; sliceDone gets it back with its length
// moved past the slice. The job's flags tell a caller where in its band the
// slice lies; both run on band threads, in any order across bands.
typedef ZetDataBuffer *(*ZetH264EncGetBufferCallback)(void *userData, const struct ZetH264EncBandJob *job);
typedef void (*ZetH264EncSliceDoneCallback)(void *userData, ZetDataBuffer *buffer, const struct ZetH264EncBandJob *job);

// Codes one slice from band->sliceHeader.firstMbInSlice into band->writer
// (capacity bytes), advancing band->mbsDone and the band's totals; lastMbOut
// gets the slice's last macroblock. Returns a codec status.
typedef uint32_t (*ZetH264EncSliceCoder)(ZetH264EncBandState *band, ZetH264EncLayerState *layer,
                                         struct ZetH264Encoder *encoder, uint32_t *lastMbOut, uint32_t capacity,
                                         ZetBool startCode);
// Bytes of packet overhead of the picture just coded (replaces the estimate).
typedef uint32_t (*ZetH264EncOverheadCallback)(void *userData);

typedef struct ZetH264EncBandJob {
    struct ZetH264Encoder *encoder;
    ZetH264EncLayerState *layer;
    ZetH264EncBandState *band;
    uint32_t bandIndex;
    uint32_t layerIndex;
    ZetBool startCode;
    ZetH264EncGetBufferCallback getBuffer;
    ZetH264EncSliceDoneCallback sliceDone;
    void *userData;
    ZetBool firstSlice; // the current slice is the band's first
    ZetBool bandDone;   // the band's last slice was handed over
} ZetH264EncBandJob;

// What one coded layer's current picture is, set up by the encode call.
typedef struct ZetH264EncLayerPicture {
    ZetH264Picture *source;        // the samples coded
    ZetH264Picture *reconstructed; // from the layer's buffer
    ZetH264RefPicHandling marking;
    uint32_t kind;          // 0 none, 1 temporal level 0, 2 long-term choice, 3 IDR
    uint32_t phase;         // temporal phase 0..3
    uint32_t temporalLevel; // 0, 3, 2, 3 by phase
    uint32_t qp;
    uint8_t nalRefIdc;
    uint8_t nalUnitType;
    uint8_t sliceType; // the header's internal code: 0 P, 2 I, 10 EP, 12 EI
    uint8_t ppsId;
    uint8_t dqId;    // 16 x dependency_id + quality_id
    uint8_t refDqId; // 240: none
    ZetBool reconstruct;
    ZetBool gdSkip; // coded as a skipped picture for graceful degradation
    uint32_t initialQp; // the configured value the QP last restarted at
    uint32_t pictureCount;
    uint32_t sliceCounter;
    uint32_t bits;
    uint32_t overhead;
} ZetH264EncLayerPicture;

// The encoder's band-coding state.
typedef struct ZetH264EncBanding {
    ZetH264EncBandJob jobs[ZET_H264_ENC_MAX_THREADS];
    ZetH264EncBandState bands[ZET_H264_ENC_MAX_CODED_LAYERS][ZET_H264_ENC_MAX_THREADS];
    ZetH264EncLayerPicture pictures[ZET_H264_ENC_MAX_CODED_LAYERS];
    uint32_t jobCount;
    uint32_t finished; // completion count, starts at 1
    ZetH264EncSliceCoder encodeSlice;
    ZetH264EncOverheadCallback overheadCallback;
    ZetBool splitBySize;
    uint32_t packetCapacity; // bytes of one packet, for the overhead estimate
    ZetBool deblockEveryPicture; // test switch: every reconstruction as a decoder makes it
    ZetBool residualPredictionOff; // test switch: coded enhancement macroblocks never predict residual
    uint8_t *refreshDue; // coded layer 0: macroblocks rate control marked for refresh
    uint32_t refreshDueCount;
} ZetH264EncBanding;

// Codes coded layer `layerIndex` in the encoder's bands; bits and overhead of
// the picture are reported. 0, or 4 when a band did not code all its
// macroblocks (every band count is checked).
uint32_t ZetH264EncodeLayerPicture(struct ZetH264Encoder *encoder, uint32_t layerIndex,
                                   ZetH264EncGetBufferCallback getBuffer, ZetH264EncSliceDoneCallback sliceDone,
                                   void *userData, ZetBool startCode, uint32_t *bits, uint32_t *overhead);
// The band thread's job.
void ZetH264EncodeBand(void *job);
// One skipped slice over the whole picture; 0, or 4 without an output buffer.
uint32_t ZetH264EncodeDroppedLayerPicture(struct ZetH264Encoder *encoder, uint32_t layerIndex,
                                          ZetH264EncGetBufferCallback getBuffer, ZetH264EncSliceDoneCallback sliceDone,
                                          void *userData, ZetBool startCode);
// (slices coded + k - n) x the packet overhead of the layer's temporal level;
// k from the bands' last slices when splitting by size, else n.
uint32_t ZetH264EstimatePacketOverhead(struct ZetH264Encoder *encoder, uint32_t layerIndex, uint32_t bandCount,
                                       ZetBool splitBySize);

// Internal, exposed for tests.
// Moves half a row from the slowest band's end towards the fastest band
// (first[i]..last[i] inclusive, times in nanoseconds).
void ZetH264EncRebalanceBands(uint32_t *first, uint32_t *last, const ZetTime *elapsed, uint32_t n, uint32_t mbWidth,
                              uint32_t mbHeight);
// Forced-intra marks of the next picture: inter macroblocks on the refresh grid
// from `offset` every `period`, or marked due while refreshOn (due cleared).
void ZetH264EncPlanIntraRefresh(const ZetH264MbData *records, uint32_t count, uint32_t period, uint32_t offset,
                                ZetBool refreshOn, uint8_t *due, uint8_t *forced);
// Completion of a round of jobs: Begin before submitting n jobs (n 0 or 1:
// one job on the calling thread), Done at the end of every job, Wait after.
void ZetH264EncJobsBegin(struct ZetH264Encoder *encoder, uint32_t n);
void ZetH264EncJobDone(struct ZetH264Encoder *encoder, uint32_t n);
void ZetH264EncJobsWait(struct ZetH264Encoder *encoder, uint32_t n);
// Picture-wide work split into one part per band thread: part 0 on the
// calling thread, the others on the pool (or here when it refuses one); returns
// when every part is done. Parts must write apart.
typedef void (*ZetH264EncPartRoutine)(void *argument, uint32_t part, uint32_t parts);
void ZetH264EncRunParts(struct ZetH264Encoder *encoder, ZetH264EncPartRoutine routine, void *argument);
