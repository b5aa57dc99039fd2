// The codec plug-in interface: a codec is a static table of operations plus
// instances built from it. Every instance starts with a base (its own copy of
// the negotiated format, a lock that guards only the reference count, the
// count, its table and its host). The host brackets every table call with a
// reference, so an instance replaced meanwhile stays valid for the call; the
// table's Destruct runs when the last reference goes (ZetCodecRelease).
// User values registered with a table are pointer-sized.
#pragma once

#include <cstdint>

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetMutex.h"
#include "Os/ZetVector.h"
#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtcpPacket.h"
#include "Rtp/ZetRtpHeader.h"
#include "Signaling/ZetMedia.h"
#include "audio/ZetAudioMediaFrame.h"

struct ZetClientSender;
struct ZetClientReceiver;
struct ZetEncoderPlugIn;
struct ZetDecoderPlugIn;

// What an encoder hands over with each packetised payload.
typedef struct ZetEncodedFrameInfo {
    uint32_t timestampIncrement; // added to the RTP timestamp first: a frame's duration on its first packet, else 0
    uint8_t marker;              // RTP marker bit
    uint8_t fecProtect;          // protect with ULP FEC (when the sender has FEC and a secondary SSRC)
    uint8_t fecGroupEnd;         // the FEC packet being built is complete after this packet
    int64_t captureTime;         // the packet's send time, ns; ZET_TIME_INFINITE marks a retransmission
    uint8_t cache;               // keep the packet in the retransmission cache
    uint8_t intraSlice;          // the packet belongs to an intra frame
    uint8_t idrStart;            // first packet of an intra picture: a new decodable stream starts
    uint32_t sendClass;          // 0 to 2: picks the media type's precedence value
    uint8_t priority;            // drop category for the rate shaper (0 survives longest)
} ZetEncodedFrameInfo;

// Instead of the sender: bytes sent.
typedef uint32_t (*ZetEncoderPlugInSendEncodedFrameOverride)(struct ZetEncoderPlugIn *instance, ZetDataBuffer *payload,
                                                             ZetEncodedFrameInfo *info, uintptr_t userValue);
// Instead of the sender's send-rate tracker: bits per second.
typedef uint32_t (*ZetEncoderPlugInGetSendBitRateOverride)(struct ZetEncoderPlugIn *instance, uintptr_t userValue);

// An encoder's table, 26 slots in this order. Stop (17) may be null.
typedef struct ZetEncoderPlugInType {
    struct ZetEncoderPlugIn *(*Construct)(const ZetSource *source, const ZetMedia *format,
                                          struct ZetClientSender *host, uintptr_t userValue,
                                          ZetAllocator *allocator);
    void (*Destruct)(struct ZetEncoderPlugIn *instance); // frees the instance through its allocator
    ZetBool (*SendFrame)(struct ZetEncoderPlugIn *instance, ZetMediaFrame *frame); // the frame is borrowed
    ZetBool (*GetInputFormats)(struct ZetEncoderPlugIn *instance, uint32_t ignored, ZetVector_ZetUint32 *formats);
    ZetBool (*GetSupportedInputFormats)(struct ZetEncoderPlugIn *instance, uint32_t ignored,
                                        ZetVector_ZetUint32 *formats);
    void (*SetFrameSize)(struct ZetEncoderPlugIn *instance, const uint32_t size[2]); // {width, height}
    void (*SetFrameRate)(struct ZetEncoderPlugIn *instance, uint32_t framesPerSecond);
    void (*SetBitRate)(struct ZetEncoderPlugIn *instance, uint32_t bitsPerSecond);
    uint32_t (*GetFrameRate)(struct ZetEncoderPlugIn *instance);
    uint32_t (*GetMinBitRate)(struct ZetEncoderPlugIn *instance);
    uint32_t (*GetMaxBitRate)(struct ZetEncoderPlugIn *instance);
    void (*GetBitRateRange)(struct ZetEncoderPlugIn *instance, uint32_t *minimum, uint32_t *maximum);
    uint32_t (*GetPacketCacheSize)(struct ZetEncoderPlugIn *instance); // packets the sender keeps for NACKs
    ZetBool (*IsNackNecessary)(struct ZetEncoderPlugIn *instance, uint16_t sequenceNumber);
    void (*ProcessFir)(struct ZetEncoderPlugIn *instance); // force an intra frame
    void (*ProcessReceiverReport)(struct ZetEncoderPlugIn *instance, uint32_t reporterSsrc,
                                  const ZetRtcpReportBlock *block);
    void (*ResetStream)(struct ZetEncoderPlugIn *instance);
    void (*Stop)(struct ZetEncoderPlugIn *instance); // on return the plug-in no longer calls its host
    void (*SetPaused)(struct ZetEncoderPlugIn *instance, uint32_t paused); // a shaper threshold crossing
    uint32_t (*GetCodecClass)(struct ZetEncoderPlugIn *instance);
    void (*Reserved20)(struct ZetEncoderPlugIn *instance);
    void (*SuspendForBitRate)(struct ZetEncoderPlugIn *instance);
    void (*ResumeForBitRate)(struct ZetEncoderPlugIn *instance);
    // Asked of the table before any instance exists: does this format want an "rtx" format?
    ZetBool (*IsScalable)(const ZetMedia *format);
    // 0 or 0xFFFFFFFF leaves a limit unset.
    void (*SetServerLimits)(struct ZetEncoderPlugIn *instance, const uint32_t minResolution[2],
                            const uint32_t maxResolution[2], uint32_t minFrameRate, uint32_t maxFrameRate,
                            uint32_t minPixelRate, uint32_t maxPixelRate, uint32_t minBitRate, uint32_t maxBitRate);
    uint32_t (*GetQuality)(struct ZetEncoderPlugIn *instance);
} ZetEncoderPlugInType;

// A decoder's table, 7 slots in this order. Reserved3 and GetNackWindowSize may be null.
typedef struct ZetDecoderPlugInType {
    struct ZetDecoderPlugIn *(*Construct)(const ZetSource *source, const ZetMedia *format,
                                          struct ZetClientReceiver *host, uintptr_t userValue,
                                          ZetAllocator *allocator);
    void (*Destruct)(struct ZetDecoderPlugIn *instance);
    ZetBool (*ReceivePacket)(struct ZetDecoderPlugIn *instance, const ZetRtpHeader *header, ZetMediaPayload *payload);
    ZetBool (*Reserved3)(struct ZetDecoderPlugIn *instance, int32_t value); // the optional control operation
    uint32_t (*GetCodecClass)(struct ZetDecoderPlugIn *instance);
    void (*Reserved5)(struct ZetDecoderPlugIn *instance);
    uint32_t (*GetNackWindowSize)(struct ZetDecoderPlugIn *instance);
} ZetDecoderPlugInType;

// The first member of every encoder instance.
typedef struct ZetEncoderPlugIn {
    ZetMedia format; // owned copy of the negotiated format
    ZetMutex lock;   // guards refCount only
    uint32_t refCount;
    const ZetEncoderPlugInType *type;
    struct ZetClientSender *host;
    ZetEncoderPlugInSendEncodedFrameOverride sendEncodedFrameOverride;
    ZetEncoderPlugInGetSendBitRateOverride getSendBitRateOverride;
} ZetEncoderPlugIn;

// The first member of every decoder instance.
typedef struct ZetDecoderPlugIn {
    ZetMedia format;
    ZetMutex lock;
    uint32_t refCount;
    const ZetDecoderPlugInType *type;
    struct ZetClientReceiver *host;
} ZetDecoderPlugIn;

// Copies the format and takes one reference for the creator; null when the copy fails.
ZetEncoderPlugIn *ZetEncoderPlugInConstruct(ZetEncoderPlugIn *instance, const ZetEncoderPlugInType *type,
                                            const ZetMedia *format, struct ZetClientSender *host);
void ZetEncoderPlugInDestruct(ZetEncoderPlugIn *instance);
ZetDecoderPlugIn *ZetDecoderPlugInConstruct(ZetDecoderPlugIn *instance, const ZetDecoderPlugInType *type,
                                            const ZetMedia *format, struct ZetClientReceiver *host);
void ZetDecoderPlugInDestruct(ZetDecoderPlugIn *instance);

// Takes one more reference; the caller must already see one held (its own or its owner's).
void ZetCodecAddReference(ZetEncoderPlugIn *instance);
// Drops one reference; the last runs the table's Destruct.
void ZetCodecRelease(ZetEncoderPlugIn *instance);
void ZetCodecRelease(ZetDecoderPlugIn *instance);

// ---- The host behind the host-interface functions below: the sender's and
// the receiver's operations. Tests of codecs install their own to run a
// plug-in without a media session; swap it only while no plug-in runs.

typedef struct ZetCodecPlugInHost {
    uint32_t (*sendEncodedFrame)(struct ZetClientSender *sender, ZetDataBuffer *payload,
                                 const ZetEncodedFrameInfo *info, uintptr_t userValue, ZetBool minRateChanged);
    uint32_t (*getBitRate)(struct ZetClientSender *sender);
    ZetBool (*setPacketCacheSize)(struct ZetClientSender *sender, uint32_t slots);
    void (*processMedia)(struct ZetClientReceiver *receiver, ZetMediaFrameBase *frame);
    void (*updateFrameRate)(struct ZetClientReceiver *receiver, ZetBool notShown);
    void (*addCounter)(struct ZetClientReceiver *receiver, uint32_t index, uint32_t count);
    void (*sendFir)(struct ZetClientReceiver *receiver);
    void (*clearFir)(struct ZetClientReceiver *receiver);
    ZetBool (*sendNack)(struct ZetClientReceiver *receiver, uint16_t sequenceNumber);
    ZetBool (*clearNack)(struct ZetClientReceiver *receiver, uint16_t sequenceNumber);
    int64_t (*rtpTimestampToTime)(struct ZetClientReceiver *receiver, uint32_t rtpTimestamp);
    int64_t (*getElapsedTime)(struct ZetClientReceiver *receiver, uint32_t rtpTimestamp, uint32_t clockRate);
    void (*addLostPackets)(struct ZetClientReceiver *receiver, uint32_t count);
    void (*addConcealedPackets)(struct ZetClientReceiver *receiver, uint32_t count);
    ZetBool (*copyName)(struct ZetClientReceiver *receiver, ZetString *name);
    const ZetEncoderPlugInType *(*getEncoderPlugIn)(struct ZetClientSender *sender, uint32_t payloadType,
                                                    ZetMedia *format, uintptr_t *userValue);
    const ZetDecoderPlugInType *(*getDecoderPlugIn)(struct ZetClientReceiver *receiver, uint32_t payloadType,
                                                    ZetMedia *format, uintptr_t *userValue);
} ZetCodecPlugInHost;

// Installs host, or the sender and receiver again for null; returns the one it replaced.
const ZetCodecPlugInHost *ZetCodecPlugInSetHost(const ZetCodecPlugInHost *host);

// ---- The encoder's host interface (the plug-in's own threads).

// The override when installed, else the sender's send of one packetised
// payload; minRateChanged restarts the sender's first-packet bandwidth step.
uint32_t ZetEncoderPlugInSendEncodedFrame(ZetEncoderPlugIn *instance, ZetDataBuffer *payload,
                                          ZetEncodedFrameInfo *info, uintptr_t userValue, ZetBool minRateChanged);
// The override when installed, else the sender's one-second send rate.
uint32_t ZetEncoderPlugInGetSendBitRate(ZetEncoderPlugIn *instance, uintptr_t userValue);
// Resizes the sender's retransmission cache.
ZetBool ZetEncoderPlugInSetPacketCacheSize(ZetEncoderPlugIn *instance, uint32_t slots);
uint8_t ZetEncoderPlugInGetPayloadType(ZetEncoderPlugIn *instance);
// The encoder table registered for a negotiated payload type of the sender's
// session, its user value, and its format assigned to one the caller
// constructed; null when the payload type or its name is unknown. For codecs
// that wrap others.
const ZetEncoderPlugInType *ZetEncoderPlugInFindEncoder(ZetEncoderPlugIn *instance, uint32_t payloadType,
                                                        ZetMedia *format, uintptr_t *userValue);

// ---- The decoder's host interface (the decoder's threads): each forwards to the instance's receiver.

// A decoded ZetVideoFrame or audio ZetMediaFrame, borrowed for the call.
void ZetDecoderPlugInProcessMedia(ZetDecoderPlugIn *instance, ZetMediaFrameBase *frame);
void ZetDecoderPlugInCountFrame(ZetDecoderPlugIn *instance, ZetBool notShown);
void ZetDecoderPlugInAddPacketCount(ZetDecoderPlugIn *instance, uint32_t index, uint32_t count);
// No shared decoder pool exists: null.
void *ZetDecoderPlugInGetReceiverState(ZetDecoderPlugIn *instance);
void ZetDecoderPlugInSendFir(ZetDecoderPlugIn *instance);
void ZetDecoderPlugInClearFir(ZetDecoderPlugIn *instance);
ZetBool ZetDecoderPlugInSendNack(ZetDecoderPlugIn *instance, uint16_t sequenceNumber);
ZetBool ZetDecoderPlugInClearNack(ZetDecoderPlugIn *instance, uint16_t sequenceNumber);
// ns since 1970 from the sender-report mapping; ZET_TIME_INFINITE without one.
int64_t ZetDecoderPlugInGetPresentationTime(ZetDecoderPlugIn *instance, uint32_t rtpTimestamp);
// Media time since the stream's first timestamp, at the instance's clock rate.
int64_t ZetDecoderPlugInGetElapsedTime(ZetDecoderPlugIn *instance, uint32_t rtpTimestamp);
void ZetDecoderPlugInAddLostPackets(ZetDecoderPlugIn *instance, uint32_t count);
void ZetDecoderPlugInAddConcealedPackets(ZetDecoderPlugIn *instance, uint32_t count);
// Assigns the receiver's name (the remote participant's) to name; false when the copy fails.
ZetBool ZetDecoderPlugInCopyReceiverName(ZetDecoderPlugIn *instance, ZetString *name);
// The decoder side of ZetEncoderPlugInFindEncoder, through the receiver.
const ZetDecoderPlugInType *ZetDecoderPlugInFindDecoder(ZetDecoderPlugIn *instance, uint32_t payloadType,
                                                        ZetMedia *format, uintptr_t *userValue);
