// Slices to RTP payloads for the H.264-SVC encoder plug-in. Everything below
// the two encoder callbacks runs with the plug-in's encoderLock held, so
// packets leave one at a time, in band order.
#include "plugins/ZetH264SvcPacketiser.h"

#include <algorithm>
#include <atomic>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "h264/ZetH264Encoder.h"

namespace {

// Turns encoded slices into RTP payloads and hands them to the host. The output-buffer callback
// sizes a slice's buffer to the packet budget; the encoded-buffer callback takes it back and,
// under the lock, either processes the slice at once or holds it until its band's turn. Processing
// adds a prefix unit where needed, keeps or merges band-final tails in `pending`, builds a list of
// NAL units and sends it as one STAP-A or unit by unit. These steps share per-picture state that
// BeginPicture resets, so it has to run before a picture's slices arrive; Discard drops slices
// still waiting.
ZetLogCategory H264SvcPacketiserCategory() {
    return ZetLogRegisterCategory("ZetH264SvcEncoderPlugIn", "H.264-SVC encoder plug-in");
}

// Indexed [layer][temporal id]. The rows differ at temporal id 2, where layer 0 gets class 1 and
// layer 1 gets class 0.
constexpr uint8_t kSendClass[2][4] = {{2, 1, 1, 0}, {2, 1, 0, 0}};
constexpr uint8_t kVideoPriority[2][4] = {{1, 2, 3, 5}, {1, 3, 4, 6}};
constexpr uint8_t kSharingPriority[2][4] = {{1, 2, 3, 5}, {1, 2, 3, 5}};
constexpr uint32_t kSeiScalability = 24;
constexpr uint32_t kSeiUserData = 5;

// One slice and where it lies.
struct Slice {
    const ZetDataBuffer *nal;
    uint32_t layer;
    ZetBool bandDone;
};

// What a list of NAL units is sent as.
struct SendFlags {
    uint32_t layer;
    const ZetH264SvcPacketiserLayer *ids;
    ZetBool endOfFrame;
    ZetBool intra;
    ZetBool intraStart;
    ZetBool layerEnd;
};

// The bounds test comes first, so a layer index of 3 or more counts as ordered and does not read
// past the array.
ZetBool Unordered(const ZetH264SvcPacketiser *p, uint32_t layer) {
    return layer < ZET_H264_SVC_PACKETISER_LAYERS && p->perLayerUnordered[layer];
}

void ClearPending(ZetH264SvcPacketiser *p) {
    ZetVector_ZetDataBufferClear(&p->pending);
    p->pendingLength = 0;
}

// Writes the SEI into its buffer unless this picture already did; its length (0 on failure).
uint32_t WriteSei(ZetH264SvcPacketiser *p, uint32_t payloadType) {
    const bool scalability = payloadType == kSeiScalability;
    uint32_t *length = scalability ? &p->scalabilitySeiLength : &p->userDataSeiLength;
    ZetDataBuffer *buffer = scalability ? &p->scalabilitySei : &p->userDataSeiBuffer;
    // A non-zero length means the SEI was already written for this picture. The size estimate and
    // the packet build therefore use the same bytes, whichever asks first.
    if (*length != 0)
        return *length;
    // The buffer is reused from picture to picture, so the old contents have to be rewound before
    // the writer appends to it.
    buffer->length = 0;
    buffer->bitPos = 0;
    const uint32_t status = p->source.writeSei(p->source.user, payloadType, buffer);
    if (status != 0) {
        ZET_LOG_ERROR(H264SvcPacketiserCategory(),
                      scalability ? "Error getting Scalability SEI: %s (Err #%d)"
                                  : "Error getting User Data Unregistered SEI: %s (Err #%d)",
                      "SEI writer failed", (int)status);
        // The cached length stays 0 here, so a later call in the same picture tries the writer
        // again.
        buffer->length = 0;
        return 0;
    }
    *length = buffer->length;
    return *length;
}

ZetBool PushShare(ZetVector_ZetDataBuffer *list, const ZetDataBuffer *nal) {
    return ZetVector_ZetDataBufferPushBack(list, nal) ? ZET_TRUE : ZET_FALSE;
}

// A packet lost to a failure: receivers must not decode across the hole.
void DropPacket(ZetH264SvcPacketiser *p, const char *what) {
    ZET_LOG_ERROR(H264SvcPacketiserCategory(),
                  "source %u: dropping a packet whose %s could not be built; next picture intra", p->sourceId, what);
    // Just raises a flag; the slices still to come in this picture are processed as usual.
    p->intraNeeded = ZET_TRUE;
}

// Starts a list: PACSI (scalable) for the first unit, then on an intra
// picture's first packet the parameter sets and SEI.
ZetBool BuildNalList(ZetH264SvcPacketiser *p, ZetVector_ZetDataBuffer *list, const ZetDataBuffer *first,
                     const ZetH264SvcPacketiserLayer *ids, ZetBool intra, ZetBool s, ZetBool e, ZetBool firstOfFrame) {
    if (p->scalable) {
        ZetH264SvcPacsi pacsi;
        if (ZetH264SvcPacsiConstruct(&pacsi, p->allocator) == nullptr)
            return ZET_FALSE;
        // The PACSI starts as a copy of the first unit's SVC header, which supplies the layer ids.
        // That is why callers pass the prefix unit when there is one: a plain base-layer slice has
        // no such header extension.
        const bool parsed = ZetH264SvcNalHeaderParseFromStart(&pacsi.info.header, first) != nullptr;
        ZetDataBuffer unit;
        ZetDataBufferConstructWithCapacity(&unit, 0, p->allocator);
        bool written = false;
        if (parsed) {
            // Type 30 replaces the parsed unit's own type and marks the unit as a PACSI. X
            // declares the A, P and C bits meaningful, and Y announces the TL0PICIDX and IDRPICID
            // fields filled in below.
            pacsi.info.header.nalUnitType = 30;
            pacsi.info.x = 1;
            pacsi.info.y = 1;
            pacsi.info.a = intra ? 1 : 0;
            pacsi.info.p = 0;
            pacsi.info.c = intra ? 1 : 0;
            // S and E mark the first and last packet of a layer's picture, not of the whole access
            // unit.
            pacsi.info.s = s ? 1 : 0;
            pacsi.info.e = e ? 1 : 0;
            pacsi.info.tl0PicIdx = ids->tl0PicIdx;
            // The access unit's IDR picture id is its base layer's: receivers
            // follow one IDR period across all layers, while the encoder keeps
            // an id per layer.
            ZetH264SvcPacketiserLayer base{};
            p->source.getLayer(p->source.user, 0, &base);
            pacsi.info.idrPicId = base.idrPicId;
            written = ZetH264SvcPacsiWriteWithNalUnits(&pacsi, &unit, p->allocator) && PushShare(list, &unit);
        }
        // The list keeps its own share of the unit, so the local one is released on success and
        // failure alike.
        ZetDataBufferDestruct(&unit);
        ZetH264SvcPacsiDestruct(&pacsi);
        if (!written) {
            DropPacket(p, "PACSI");
            return ZET_FALSE;
        }
    }
    // One packet per intra picture carries the parameter sets, so it takes those of all coded
    // layers, not just layer 0's.
    if (!(firstOfFrame && intra))
        return ZET_TRUE;
    const uint32_t layers = p->source.getNumLayers(p->source.user);
    for (uint32_t l = 0; l < layers; ++l) {
        if (!p->source.appendParameterSets(p->source.user, l, list)) {
            DropPacket(p, "parameter sets");
            return ZET_FALSE;
        }
    }
    // Plain AVC stops here with the parameter sets alone. A scalability SEI that could not be
    // written is left out, together with the user data SEI, and the packet still goes out.
    if (!p->scalable || WriteSei(p, kSeiScalability) == 0)
        return ZET_TRUE;
    if (!PushShare(list, &p->scalabilitySei))
        return ZET_FALSE;
    if (p->userDataSei && WriteSei(p, kSeiUserData) != 0 && !PushShare(list, &p->userDataSeiBuffer))
        return ZET_FALSE;
    return ZET_TRUE;
}

void SendPacket(ZetH264SvcPacketiser *p, ZetDataBuffer *payload, const SendFlags &f, ZetBool marker,
                ZetBool intraSlice, ZetBool idrStart, ZetBool groupEnd) {
    const uint32_t layer = f.layer;
    const uint32_t tid = f.ids->temporalId;
    ZetEncodedFrameInfo info{};
    // The increment is handed over once: the first packet sent takes it and the packets after it
    // carry 0, so they share one timestamp. `minRateChanged` is consumed the same way after the
    // send.
    info.timestampIncrement = p->pendingIncrement;
    p->pendingIncrement = 0;
    info.marker = marker ? 1 : 0;
    info.intraSlice = intraSlice ? 1 : 0;
    info.idrStart = idrStart ? 1 : 0;
    // FEC covers temporal ids 0 and 1 of the layers switched on in `fecLayers`. With the
    // constructor's settings that is layer 0 alone.
    const bool fec = layer <= 2 && layer < ZET_H264_SVC_PACKETISER_LAYERS && p->fecLayers[layer] && tid <= 1;
    info.fecProtect = fec ? 1 : 0;
    info.fecGroupEnd = fec && groupEnd ? 1 : 0;
    info.captureTime = p->captureTime;
    // Relies on `frameKind`, which ProcessSlice sets before it sends anything. A scalable IDR or
    // temporal-id-0 packet is marked for the cache; higher temporal ids are not.
    info.cache = p->frameKind != ZET_H264_SVC_FRAME_OTHER && p->scalable ? 1 : 0;
    info.sendClass = ZetH264SvcPacketiserGetSendClass(layer, tid);
    info.priority = ZetH264SvcPacketiserGetPriority(layer, tid, idrStart, p->sharing);
    const uint32_t sent = ZetEncoderPlugInSendEncodedFrame(p->instance, payload, &info, p->userValue,
                                                           p->minRateChanged);
    p->bytesSent += sent;
    p->minRateChanged = ZET_FALSE;
    ZET_LOG_DEBUG(H264SvcPacketiserCategory(),
                  "Send SVC -- Layer:%i t:%i d:%i q:%i tl0:%i Len:%li (%li) cache:%s clear:%s fec:%s", (int)layer,
                  (int)tid, (int)f.ids->dependencyId, (int)f.ids->qualityId, (int)f.ids->tl0PicIdx, (long)sent,
                  (long)payload->length, info.cache ? "true" : "false", idrStart ? "true" : "false",
                  fec ? "true" : "false");
    if (f.intra)
        ZET_LOG_DEBUG(H264SvcPacketiserCategory(), "I-packet sent.");
}

// With aggregation on, the whole list becomes one packet that carries all the flags. Otherwise
// each unit becomes its own packet and the flags are spread over them.
void SendList(ZetH264SvcPacketiser *p, const ZetVector_ZetDataBuffer *list, const SendFlags &f) {
    const ZetSizeT n = ZetVector_ZetDataBufferSize(list);
    if (n == 0)
        return;
    if (p->aggregation) {
        if (n == 1) {
            // SendPacket takes a mutable buffer while the list is const, so it gets a copied view
            // instead of the list's element.
            ZetDataBuffer single;
            ZetDataBufferConstructCopy(&single, ZetVector_ZetDataBufferAt(list, 0));
            SendPacket(p, &single, f, f.endOfFrame, f.intra, f.intraStart, f.layerEnd);
            ZetDataBufferDestruct(&single);
            return;
        }
        ZetDataBuffer stap;
        ZetDataBufferConstructWithCapacity(&stap, 0, p->allocator);
        if (ZetH264RtpPacketBuildStapA(list, &stap, p->allocator))
            SendPacket(p, &stap, f, f.endOfFrame, f.intra, f.intraStart, f.layerEnd);
        else
            DropPacket(p, "STAP-A");
        ZetDataBufferDestruct(&stap);
        return;
    }
    for (ZetSizeT i = 0; i < n; ++i) {
        ZetDataBuffer unit;
        ZetDataBufferConstructCopy(&unit, ZetVector_ZetDataBufferAt(list, i));
        const bool last = i + 1 == n;
        // The marker and the FEC group end belong to the last unit, the IDR start to the first.
        // For SPS, PPS, slice at the end of an IDR picture, the SPS gets idrStart, the slice gets
        // the marker, and intraSlice is tested unit by unit.
        SendPacket(p, &unit, f, f.endOfFrame && last, f.intra && ZetH264RtpPacketContainsIntraOrParameterSet(&unit),
                   f.intraStart && i == 0, f.layerEnd && last);
        ZetDataBufferDestruct(&unit);
    }
}

ZetBool AppendPending(ZetH264SvcPacketiser *p, ZetVector_ZetDataBuffer *list) {
    const ZetSizeT n = ZetVector_ZetDataBufferSize(&p->pending);
    for (ZetSizeT i = 0; i < n; ++i)
        if (!PushShare(list, ZetVector_ZetDataBufferAt(&p->pending, i)))
            return ZET_FALSE;
    return ZET_TRUE;
}

// Handles one slice from start to finish: works out its place in the layer and the picture, gets a
// prefix, then flushes, extends or merges the pending tails and sends. Each exit has to destruct
// both `list` and `prefix`. The lock must be held, and slices of an ordered layer must come in
// band order.
void ProcessSlice(ZetH264SvcPacketiser *p, const Slice &slice, uint32_t bandCount) {
    const uint32_t L = slice.layer;
    ZetH264SvcPacketiserLayer ids{};
    p->source.getLayer(p->source.user, L, &ids);
    // Stored atomically although the lock is held, because the quality query reads these values
    // without taking it.
    if (ids.temporalId == 0 && L < 2)
        std::atomic_ref<uint32_t>(p->tl0Qp[L]).store(ids.qp, std::memory_order_relaxed);
    const uint32_t layers = p->source.getNumLayers(p->source.user);
    // Guards the per-layer arrays. An untracked layer is treated as neither first nor last.
    const bool tracked = L < ZET_H264_SVC_PACKETISER_LAYERS;
    ZetBool firstOfLayer = tracked && !p->firstSent[L];
    ZetBool firstOfFrame = firstOfLayer && L == 0;
    ZetBool lastBandOfLayer = ZET_FALSE;
    if (slice.bandDone && tracked) {
        ++p->bandsDone[L];
        // Bands are counted, not compared by index, so this also works for an unordered layer,
        // where the band with the highest index may finish early. With 4 bands, the fourth
        // band-final slice ends the layer.
        lastBandOfLayer = p->bandsDone[L] == bandCount;
    }
    const ZetBool endOfFrame = lastBandOfLayer && L + 1 == layers;
    // IDR is tested first because it takes precedence over temporal id 0.
    p->frameKind = ids.idr ? ZET_H264_SVC_FRAME_INTRA : ids.temporalId == 0 ? ZET_H264_SVC_FRAME_TL0
                                                                             : ZET_H264_SVC_FRAME_OTHER;
    const ZetBool intra = p->frameKind == ZET_H264_SVC_FRAME_INTRA;

    ZetDataBuffer prefix;
    ZetDataBufferConstructWithCapacity(&prefix, 0, p->allocator);
    // Dependency id 0 with quality id 0 is the AVC-compatible base layer. Its slices carry no SVC
    // header, so a prefix unit supplies one.
    const bool needsPrefix = p->scalable && ids.dependencyId == 0 && ids.qualityId == 0;
    if (needsPrefix) {
        const uint32_t status = ZetDataBufferReserveNoCopy(&prefix, 64, p->allocator)
                                    ? p->source.writePrefix(p->source.user, &prefix)
                                    : ZET_H264_ENC_NO_MEMORY;
        if (status != 0) {
            ZET_LOG_ERROR(H264SvcPacketiserCategory(), "Error getting prefix NAL unit: %s (Err #%d)",
                          "prefix writer failed", (int)status);
            // A failed prefix is not fatal: the zero length makes `hasPrefix` false and the slice
            // is sent without it.
            prefix.length = 0;
        }
    }
    const bool hasPrefix = needsPrefix && prefix.length != 0;
    ZetVector_ZetDataBuffer list;
    ZetVector_ZetDataBufferConstructDefault(&list, p->allocator);

    // A mid-band slice of an unordered layer skips this block and leaves the tails alone, since
    // there is no order between them to keep.
    if (p->tailAggregation && p->aggregation && (slice.bandDone || !Unordered(p, L))) {
        // The first packet of an intra picture also carries parameter sets and SEI, so their size
        // comes off the budget. With 300 bytes of them, 1200 becomes 900; the min stops the
        // unsigned value from wrapping when they exceed it.
        uint32_t budget = p->maxPayloadSize;
        if (intra && firstOfFrame)
            budget -= std::min(budget, ZetH264SvcPacketiserGetIntraExtraOverhead(p));
        if (!ZetVector_ZetDataBufferEmpty(&p->pending)) {
            // Counts 2 bytes of STAP-A size field per unit. Pending 302, an 8-byte prefix and a
            // 500-byte slice need 10 + 302 + 502 = 814, which fits in 1200, so the tails stay. A
            // 900-byte slice needs 1214, so they are flushed first.
            const uint64_t need = (hasPrefix ? 2 + prefix.length : 0) + (uint64_t)p->pendingLength +
                                  slice.nal->length + 2;
            // A mid-band slice flushes whatever the size, because the waiting tails belong to
            // earlier bands and must leave before it.
            if (!(slice.bandDone && budget >= need)) {
                // The current slice still follows, so the flushed packet must not claim the end of
                // the frame or of the layer.
                const SendFlags flushFlags{L, &ids, ZET_FALSE, intra, (ZetBool)(intra && firstOfFrame), ZET_FALSE};
                if (BuildNalList(p, &list, ZetVector_ZetDataBufferAt(&p->pending, 0), &ids, intra, firstOfLayer,
                                 ZET_FALSE, firstOfFrame) &&
                    AppendPending(p, &list))
                    SendList(p, &list, flushFlags);
                ZetVector_ZetDataBufferClear(&list);
                // The flushed packet has taken the start-of-layer and start-of-frame roles.
                // Leaving these set would repeat the S bit, parameter sets and SEI on the current
                // slice's packet.
                firstOfLayer = ZET_FALSE;
                firstOfFrame = ZET_FALSE;
                if (tracked)
                    p->firstSent[L] = ZET_TRUE;
                ClearPending(p);
            }
        }
        // More bands of this layer are to come, so the tail waits for them. `firstSent` stays
        // unset, so the packet that finally carries it still counts as the first.
        if (slice.bandDone && !lastBandOfLayer) {
            ZET_LOG_DEBUG(H264SvcPacketiserCategory(),
                          "Preserving tail slice for aggregation -- Layer:%i t:%i d:%i q:%i tl0:%i Len:%li "
                          "Pending len:%li",
                          (int)L, (int)ids.temporalId, (int)ids.dependencyId, (int)ids.qualityId,
                          (int)ids.tl0PicIdx, (long)slice.nal->length, (long)p->pendingLength);
            // The prefix goes in ahead of its slice, because it describes the NAL unit that
            // directly follows it.
            if (hasPrefix) {
                PushShare(&p->pending, &prefix);
                p->pendingLength += 2 + prefix.length;
            }
            PushShare(&p->pending, slice.nal);
            p->pendingLength += 2 + slice.nal->length;
            ZetVector_ZetDataBufferDestruct(&list);
            ZetDataBufferDestruct(&prefix);
            return;
        }
    }
    const SendFlags flags{L, &ids, endOfFrame, intra, (ZetBool)(intra && firstOfFrame), lastBandOfLayer};
    bool built = BuildNalList(p, &list, hasPrefix ? &prefix : slice.nal, &ids, intra, firstOfLayer,
                              lastBandOfLayer, firstOfFrame);
    // Tails that survived the budget test go in before this slice, which keeps band order. With
    // three small bands, tails 0 and 1 wait and band 2 sends all three in one packet. Clearing
    // even after a failed build keeps old tails out of the next layer.
    if (slice.bandDone) {
        built = built && AppendPending(p, &list);
        ClearPending(p);
    }
    built = built && (!hasPrefix || PushShare(&list, &prefix)) && PushShare(&list, slice.nal);
    if (built)
        SendList(p, &list, flags);
    if (tracked)
        p->firstSent[L] = ZET_TRUE;
    ZetVector_ZetDataBufferDestruct(&list);
    ZetDataBufferDestruct(&prefix);
}

// Replays one band's stored slices in arrival order. Only the last can be band-final, and only if
// the band is done: three slices of a finished band go out as false, false, true. `held->done` is
// left for the caller to read and reset.
void ProcessHeld(ZetH264SvcPacketiser *p, uint32_t t, uint32_t bandCount) {
    ZetH264SvcHeldBand *held = &p->held[t];
    const ZetSizeT n = ZetVector_ZetDataBufferSize(&held->slices);
    for (ZetSizeT i = 0; i < n; ++i) {
        const Slice slice{ZetVector_ZetDataBufferAt(&held->slices, i), held->layer,
                          (ZetBool)(held->done && i + 1 == n)};
        ProcessSlice(p, slice, bandCount);
    }
    ZetVector_ZetDataBufferClear(&held->slices);
}

ZetH264Encoder *EncoderOf(void *user) { return static_cast<ZetH264Encoder *>(user); }

uint32_t EncoderBands(void *user) { return ZetH264EncoderGetNumBands(EncoderOf(user)); }
uint32_t EncoderLayers(void *user) { return ZetH264EncoderGetNumCodedLayers(EncoderOf(user)); }

// Adapts the encoder's getters to the source table. The ids are narrowed to 8 bits to match the
// struct.
void EncoderLayer(void *user, uint32_t layer, ZetH264SvcPacketiserLayer *out) {
    ZetH264Encoder *e = EncoderOf(user);
    out->temporalId = (uint8_t)ZetH264EncoderGetLayerTemporalId(e, layer);
    out->dependencyId = (uint8_t)ZetH264EncoderGetLayerDependencyId(e, layer);
    out->qualityId = (uint8_t)ZetH264EncoderGetLayerQualityId(e, layer);
    out->tl0PicIdx = (uint8_t)ZetH264EncoderGetLayerTl0PicIdx(e, layer);
    out->idrPicId = ZetH264EncoderGetLayerIdrPicId(e, layer);
    out->qp = ZetH264EncoderGetLayerQp(e, layer);
    out->idr = ZetH264EncoderIsLayerIdr(e, layer);
}

// Uses the encoder's Locked_ variant, as the SEI adapter does, because the encoding thread already
// holds the encoder's lock during these callbacks.
uint32_t EncoderPrefix(void *user, ZetDataBuffer *out) {
    return ZetH264EncoderWritePrefixNalUnitLocked_(EncoderOf(user), out);
}

uint32_t EncoderSei(void *user, uint32_t payloadType, ZetDataBuffer *out) {
    return ZetH264EncoderWriteSeiNalUnitLocked_(EncoderOf(user), payloadType, out);
}

ZetBool EncoderSets(void *user, uint32_t layer, ZetVector_ZetDataBuffer *out) {
    ZetH264Encoder *e = EncoderOf(user);
    // A layer that is not coded or has written no sets counts as success with nothing appended, so
    // callers can loop over the layers without treating this as a lost packet.
    if (layer >= e->codedLayers || e->layers[layer].parameterSetsWritten == 0)
        return ZET_TRUE;
    const ZetH264EncCodedLayer *coded = &e->layers[layer];
    if (coded->spsBuffer.length != 0 && !PushShare(out, &coded->spsBuffer))
        return ZET_FALSE;
    // `parameterSetsWritten` counts the SPS too, hence the i + 1: a value of 3 means the SPS plus
    // PPS buffers 0 and 1.
    for (uint32_t i = 0; i + 1 < coded->parameterSetsWritten && i < ZET_H264_ENC_PPS_BUFFERS; ++i)
        if (coded->ppsBuffers[i].length != 0 && !PushShare(out, &coded->ppsBuffers[i]))
            return ZET_FALSE;
    return ZET_TRUE;
}

} // namespace

// The initialiser is positional, so it has to follow the field order of the struct. The encoder
// pointer is kept as `user` and must stay valid for as long as the source is used.
ZetH264SvcPacketiserSource ZetH264SvcPacketiserSourceForEncoder(ZetH264Encoder *encoder) {
    return ZetH264SvcPacketiserSource{EncoderBands, EncoderLayers, EncoderLayer, EncoderPrefix,
                                      EncoderSei,   EncoderSets,   encoder};
}

// Layers or temporal ids outside the table fall back to class 2 for temporal id 0 and class 0
// otherwise.
uint32_t ZetH264SvcPacketiserGetSendClass(uint32_t layer, uint32_t tid) {
    if (layer < 2 && tid < 4)
        return kSendClass[layer][tid];
    return tid == 0 ? 2 : 0;
}

// An IDR start overrides the tables with 0, a value they do not contain. Otherwise layer 1 at
// temporal id 3 gives 6 for video and 5 for sharing, and outside the tables the result is 1 or 7.
uint8_t ZetH264SvcPacketiserGetPriority(uint32_t layer, uint32_t tid, ZetBool idrStart, ZetBool sharing) {
    if (idrStart)
        return 0;
    if (layer >= 2 || tid >= 4)
        return tid == 0 ? 1 : 7;
    return sharing ? kSharingPriority[layer][tid] : kVideoPriority[layer][tid];
}

// Fills in storage supplied by the caller. The source table is copied, while the plug-in, lock and
// allocator are kept as pointers and must outlive the packetiser.
ZetH264SvcPacketiser *ZetH264SvcPacketiserConstruct(ZetH264SvcPacketiser *p, ZetEncoderPlugIn *instance,
                                                    uintptr_t userValue, ZetMutex *lock,
                                                    const ZetH264SvcPacketiserSource *source, ZetBool scalable,
                                                    ZetBool sharing, uint32_t sourceId, ZetAllocator *allocator) {
    *p = ZetH264SvcPacketiser{};
    p->instance = instance;
    p->userValue = userValue;
    p->lock = lock;
    p->allocator = allocator;
    p->source = *source;
    p->scalable = scalable;
    p->sharing = sharing;
    p->sourceId = sourceId;
    p->fecLayers[0] = ZET_TRUE;
    p->tailAggregation = ZET_TRUE;
    p->userDataSei = ZET_TRUE;
    // Layer 1 slices are sent as they arrive instead of waiting for their band's turn.
    p->perLayerUnordered[1] = ZET_TRUE;
    p->maxPayloadSize = 1200;
    p->aggregation = scalable;
    ZetVector_ZetDataBufferConstructDefault(&p->pending, allocator);
    for (ZetH264SvcHeldBand &held : p->held)
        ZetVector_ZetDataBufferConstructDefault(&held.slices, allocator);
    // The || skips the second buffer when the first one fails, so Destruct may meet it still
    // zero-initialised.
    if (ZetDataBufferConstructWithCapacity(&p->scalabilitySei, ZET_H264_SVC_SCALABILITY_SEI_BYTES, allocator) ==
            nullptr ||
        ZetDataBufferConstructWithCapacity(&p->userDataSeiBuffer, ZET_H264_SVC_USER_DATA_SEI_BYTES, allocator) ==
            nullptr) {
        ZET_LOG_ERROR(H264SvcPacketiserCategory(), "Failed to allocate the packetiser's SEI buffers");
        ZetH264SvcPacketiserDestruct(p);
        return nullptr;
    }
    return p;
}

// Releases the contents only; the struct itself, the lock and the allocator stay with the caller.
void ZetH264SvcPacketiserDestruct(ZetH264SvcPacketiser *p) {
    ZetVector_ZetDataBufferDestruct(&p->pending);
    for (ZetH264SvcHeldBand &held : p->held)
        ZetVector_ZetDataBufferDestruct(&held.slices);
    ZetDataBufferDestruct(&p->scalabilitySei);
    ZetDataBufferDestruct(&p->userDataSeiBuffer);
}

// Leaves pending tails, held slices and `activeThread` untouched, so leftovers of an abandoned
// picture need Discard first. Zeroing the SEI lengths makes the next WriteSei write afresh.
void ZetH264SvcPacketiserBeginPicture(ZetH264SvcPacketiser *p, int64_t captureTime) {
    ZET_ASSERT_LOCKED(p->lock);
    p->aggregation = p->scalable;
    p->frameKind = ZET_H264_SVC_FRAME_OTHER;
    for (uint32_t l = 0; l < ZET_H264_SVC_PACKETISER_LAYERS; ++l) {
        p->firstSent[l] = ZET_FALSE;
        p->bandsDone[l] = 0;
    }
    for (uint32_t &qp : p->tl0Qp)
        std::atomic_ref<uint32_t>(qp).store(0, std::memory_order_relaxed);
    p->bytesEncoded = 0;
    p->bytesSent = 0;
    p->scalabilitySeiLength = 0;
    p->userDataSeiLength = 0;
    p->captureTime = captureTime;
}

// `activeThread` returns to 0 along with the held bands; otherwise the next picture's early bands
// would be taken as already due and sent out of turn.
void ZetH264SvcPacketiserDiscard(ZetH264SvcPacketiser *p) {
    ZET_ASSERT_LOCKED(p->lock);
    ClearPending(p);
    for (ZetH264SvcHeldBand &held : p->held) {
        ZetVector_ZetDataBufferClear(&held.slices);
        held.done = ZET_FALSE;
    }
    p->activeThread = 0;
}

// Gathers the real parameter sets and writes the SEI to measure them, instead of estimating. Sets
// of 20 and 6 bytes with SEI of 40 and 30 give 22 + 8 + 42 + 32 = 104. An SEI that fails still
// adds its 2 bytes.
uint32_t ZetH264SvcPacketiserGetIntraExtraOverhead(ZetH264SvcPacketiser *p) {
    if (!p->aggregation)
        return 0;
    uint32_t extra = 0;
    ZetVector_ZetDataBuffer sets;
    ZetVector_ZetDataBufferConstructDefault(&sets, p->allocator);
    const uint32_t layers = p->source.getNumLayers(p->source.user);
    for (uint32_t l = 0; l < layers; ++l)
        p->source.appendParameterSets(p->source.user, l, &sets);
    for (ZetSizeT i = 0; i < ZetVector_ZetDataBufferSize(&sets); ++i)
        extra += 2 + ZetVector_ZetDataBufferAt(&sets, i)->length;
    ZetVector_ZetDataBufferDestruct(&sets);
    if (p->scalable) {
        extra += 2 + WriteSei(p, kSeiScalability);
        if (p->userDataSei)
            extra += 2 + WriteSei(p, kSeiUserData);
    }
    return extra;
}

// Runs before the slice is coded, so the room for parameter sets and SEI has to be predicted here.
// Returns null when either allocation fails, with nothing left allocated.
ZetDataBuffer *ZetH264SvcPacketiserGetOutputBuffer(void *user, const ZetH264EncBandJob *job) {
    ZetH264SvcPacketiser *p = static_cast<ZetH264SvcPacketiser *>(user);
    uint32_t budget = p->maxPayloadSize;
    {
        ZetMutexGuard guard(p->lock);
        ZetH264SvcPacketiserLayer ids{};
        p->source.getLayer(p->source.user, 0, &ids);
        // In an ordered layer 0 the first packet comes from band 0, so just that band gives up
        // space. If layer 0 were unordered, the slice of any band could be first, and all would
        // have to.
        if (ids.idr && !p->firstSent[0] && (job->bandIndex == 0 || p->perLayerUnordered[0]))
            budget -= std::min(budget, ZetH264SvcPacketiserGetIntraExtraOverhead(p));
    }
    void *memory = ZetAllocatorAllocate(p->allocator, sizeof(ZetDataBuffer));
    if (memory == nullptr)
        return nullptr;
    ZetDataBuffer *buffer = static_cast<ZetDataBuffer *>(memory);
    // The slice coder fills the free space: the capacity is the slice's budget.
    if (ZetDataBufferConstructWithCapacity(buffer, budget, p->allocator) == nullptr) {
        ZetAllocatorDeallocate(p->allocator, memory, sizeof(ZetDataBuffer));
        return nullptr;
    }
    return buffer;
}

// Takes ownership of the buffer. Example with 3 bands: bands 2 and 1 finish while band 0 is active
// and are held; when band 0 ends, the loop sends band 1, then band 2, and `activeThread` reaches 3
// and wraps to 0.
void ZetH264SvcPacketiserEncodedBuffer(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job) {
    ZetH264SvcPacketiser *p = static_cast<ZetH264SvcPacketiser *>(user);
    const ZetTime start = ZetTimeGetCurrentMonotonicTime();
    const uint32_t t = job->bandIndex;
    const uint32_t L = job->layerIndex;
    const ZetBool bandDone = job->bandDone;
    {
        ZetMutexGuard guard(p->lock);
        const uint32_t T = p->source.getNumBands(p->source.user);
        p->bytesEncoded += buffer->length;
        // A slice goes straight through if its layer is unordered or its band's turn has come. The
        // last test also keeps `t` within the `held` array in the else branch.
        if (Unordered(p, L) || p->activeThread >= t || t >= ZET_H264_SVC_PACKETISER_THREADS) {
            ProcessSlice(p, Slice{buffer, L, bandDone}, T);
            if (!Unordered(p, L) && T > 1 && bandDone) {
                ++p->activeThread;
                while (p->activeThread < T && p->activeThread < ZET_H264_SVC_PACKETISER_THREADS) {
                    ZetH264SvcHeldBand *held = &p->held[p->activeThread];
                    ProcessHeld(p, p->activeThread, T);
                    // An unfinished band becomes the active one: what it had stored is now sent,
                    // and its later slices pass straight through.
                    if (!held->done)
                        break;
                    held->done = ZET_FALSE;
                    ++p->activeThread;
                }
                if (p->activeThread >= T)
                    p->activeThread = 0;
            }
        } else {
            ZetH264SvcHeldBand *held = &p->held[t];
            held->layer = L;
            held->done = bandDone;
            if (!PushShare(&held->slices, buffer))
                DropPacket(p, "held slice");
            ZET_LOG_DEBUG(H264SvcPacketiserCategory(),
                          "Preserving slice for in-order delivery: current thread %u, active thread %u", t,
                          p->activeThread);
        }
    }
    // Lists that still need the data hold their own shares, so the view and its block can go now.
    // The size must match the one GetOutputBuffer allocated.
    ZetDataBufferDestruct(buffer);
    ZetAllocatorDeallocate(p->allocator, buffer, sizeof(ZetDataBuffer));
    ZET_LOG_DEBUG(H264SvcPacketiserCategory(), "Processed encoded buffer in %lld",
                  (long long)((ZetTimeGetCurrentMonotonicTime() - start) / 1000));
}

// Sending 5300 bytes for 5000 encoded gives 300 * 8 = 2400 bits. The comparison avoids unsigned
// wrap when less was sent than encoded, for instance while slices are still held. The counters
// last until the next BeginPicture.
uint32_t ZetH264SvcPacketiserGetOverhead(void *user) {
    ZetH264SvcPacketiser *p = static_cast<ZetH264SvcPacketiser *>(user);
    ZetMutexGuard guard(p->lock);
    return p->bytesSent > p->bytesEncoded ? (p->bytesSent - p->bytesEncoded) * 8 : 0;
}
