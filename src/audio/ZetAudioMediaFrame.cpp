// Audio media frames. Each constructor undoes its earlier steps when a later
// one fails: a failed head frees the PCM record, a failed name the head.
#include "audio/ZetAudioMediaFrame.h"

namespace {

// Builds, copies, assigns and destroys media frames whose payload is PCM or some other format. For
// PCM a frame makes its own record, hangs it on the head as a referenced payload and frees it
// itself; other payloads are left to the head. The three audio constructors differ only in the
// mode and size they pass to Construct, which makes the record, then the head, then the remaining
// fields. The wall time is kept in the head's two format words, so the head must exist before it
// is set.
bool IsPcm(const ZetMediaFormat *format) { return format->value == kZetMediaFormatPcm; }

// A PCM record from the allocator holding a copy of source; null when none can be had.
ZetPcmFrame *NewPcmCopy(const ZetPcmFrame *source, ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetPcmFrame));
    if (memory == nullptr)
        return nullptr;
    return ZetPcmFrameConstructCopy(static_cast<ZetPcmFrame *>(memory), source);
}

// pcm must come from NewPcmCopy with this same allocator, because the size given back is the one
// allocated there.
void DeletePcm(ZetPcmFrame *pcm, ZetAllocator *allocator) {
    ZetPcmFrameDestruct(pcm);
    ZetAllocatorDeallocate(allocator, pcm, sizeof(ZetPcmFrame));
}

// The fields after the head, for a frame whose head is made.
ZetMediaFrame *Finish(ZetMediaFrame *frame, uint64_t captureTime, uint64_t wallTime, ZetAllocator *allocator) {
    ZetMediaFrameSetWallTime(frame, wallTime);
    frame->captureTime = captureTime;
    frame->energyValid = ZET_FALSE;
    frame->energy = 0;
    frame->voiceActive = ZET_FALSE;
    // The name is the one step here that can fail, so it comes last. Only the head is undone; a
    // PCM record stays with the caller, which still holds its pointer.
    if (ZetStringConstructDefault(&frame->name, allocator) == nullptr) {
        ZetMediaFrameBaseDestruct(&frame->head);
        return nullptr;
    }
    return frame;
}

ZetMediaFrame *Construct(ZetMediaFrame *frame, const void *payload, uint32_t payloadSize, uint8_t mode,
                         const ZetMediaFormat *format, uint64_t captureTime, uint64_t wallTime,
                         ZetAllocator *allocator) {
    ZetPcmFrame *pcm = nullptr;
    if (IsPcm(format)) {
        // Only PCM rejects a null payload here, because its record is read at once to make the
        // copy.
        if (payload == nullptr)
            return nullptr;
        pcm = NewPcmCopy(static_cast<const ZetPcmFrame *>(payload), allocator);
        if (pcm == nullptr)
            return nullptr;
        // From here the private record stands in for the caller's payload. The mode passed in is
        // overridden, so ZetMediaFrameConstructAudioWithFormat also ends up with a referenced
        // record that DeletePcm must free.
        payload = pcm;
        mode = ZET_MEDIA_PAYLOAD_MODE_REFERENCED;
    }
    if (ZetMediaFrameBaseConstruct(&frame->head, payload, payloadSize, mode, format, ZET_MEDIA_KIND_AUDIO,
                                   allocator) == nullptr) {
        if (pcm != nullptr)
            DeletePcm(pcm, allocator);
        return nullptr;
    }
    if (Finish(frame, captureTime, wallTime, allocator) == nullptr) {
        // Finish has already destroyed the head, so the record is all that is left to free.
        if (pcm != nullptr)
            DeletePcm(pcm, allocator);
        return nullptr;
    }
    return frame;
}

// The wall time (in the head's format words), capture time and energy fields.
ZetMediaFrame *CopyTimesAndLevel(ZetMediaFrame *frame, const ZetMediaFrame *source) {
    // Copied explicitly because the PCM path of ZetMediaFrameAssign skips the base assignment and
    // would otherwise keep the old wall time.
    frame->head.formatWord1 = source->head.formatWord1;
    frame->head.formatWord2 = source->head.formatWord2;
    frame->captureTime = source->captureTime;
    frame->energyValid = source->energyValid;
    frame->energy = source->energy;
    frame->voiceActive = source->voiceActive;
    return frame;
}

} // namespace

ZetMediaFrame *ZetMediaFrameConstructAudio(ZetMediaFrame *frame, const ZetPcmFrame *pcm, uint64_t captureTime,
                                           uint64_t wallTime, ZetAllocator *allocator) {
    ZetMediaFormat format;
    ZetMediaFormatConstruct(&format, kZetMediaFormatPcm);
    return Construct(frame, pcm, 0, ZET_MEDIA_PAYLOAD_MODE_REFERENCED, &format, captureTime, wallTime, allocator);
}

ZetMediaFrame *ZetMediaFrameConstructAudioWithFormat(ZetMediaFrame *frame, const void *payload, uint32_t payloadSize,
                                                     const ZetMediaFormat *format, uint64_t captureTime,
                                                     uint64_t wallTime, ZetAllocator *allocator) {
    return Construct(frame, payload, payloadSize, ZET_MEDIA_PAYLOAD_MODE_OWNED, format, captureTime, wallTime,
                     allocator);
}

ZetMediaFrame *ZetMediaFrameConstructAudioReferenced(ZetMediaFrame *frame, const void *payload,
                                                     const ZetMediaFormat *format, uint64_t captureTime,
                                                     uint64_t wallTime, ZetAllocator *allocator) {
    // For a format other than PCM the caller must keep the payload alive as long as the frame uses
    // it.
    return Construct(frame, payload, 0, ZET_MEDIA_PAYLOAD_MODE_REFERENCED, format, captureTime, wallTime, allocator);
}

ZetMediaFrame *ZetMediaFrameConstructCopy(ZetMediaFrame *frame, const ZetMediaFrame *source) {
    ZetAllocator *allocator = source->head.allocator;
    ZetPcmFrame *pcm = nullptr;
    if (IsPcm(&source->head.format)) {
        // The record is made first, while nothing else needs undoing, and from the source's
        // allocator, which ZetMediaFrameDestruct later takes from the head.
        pcm = NewPcmCopy(ZetMediaFrameGetPcmFrame(source), allocator);
        if (pcm == nullptr)
            return nullptr;
    }
    if (ZetMediaFrameBaseConstructCopy(&frame->head, &source->head) == nullptr) {
        if (pcm != nullptr)
            DeletePcm(pcm, allocator);
        return nullptr;
    }
    // Points the new head at its own record; destruction frees whatever the head points at, so
    // each PCM frame needs a separate one.
    if (pcm != nullptr)
        frame->head.payload = pcm;
    if (ZetStringConstructCopy(&frame->name, &source->name) == nullptr) {
        ZetMediaFrameBaseDestruct(&frame->head);
        if (pcm != nullptr)
            DeletePcm(pcm, allocator);
        return nullptr;
    }
    return CopyTimesAndLevel(frame, source);
}

ZetMediaFrame *ZetMediaFrameAssign(ZetMediaFrame *frame, const ZetMediaFrame *source) {
    if (frame == source)
        return frame;
    // The format is compared before the name is assigned, so a mismatch returns null with the
    // frame untouched.
    if (frame->head.format.value != source->head.format.value || !ZetStringAssign(&frame->name, &source->name))
        return nullptr;
    if (IsPcm(&frame->head.format)) {
        // Writes through the destination's existing record and leaves the payload pointer alone,
        // so each frame still frees its own record.
        ZetPcmFrameAssign(ZetMediaFrameGetPcmFrame(frame), ZetMediaFrameGetPcmFrame(source));
        frame->head.payloadSize = source->head.payloadSize;
    } else if (ZetMediaFrameBaseAssign(&frame->head, &source->head) == nullptr) {
        return nullptr;
    }
    return CopyTimesAndLevel(frame, source);
}

void ZetMediaFrameDestruct(ZetMediaFrame *frame) {
    // The record goes first because its pointer, the format and the allocator are all read from
    // the head.
    if (IsPcm(&frame->head.format))
        DeletePcm(ZetMediaFrameGetPcmFrame(frame), frame->head.allocator);
    ZetMediaFrameBaseDestruct(&frame->head);
    ZetStringDestruct(&frame->name);
}

// The cast is unchecked, so the result is meaningful only for a PCM frame.
ZetPcmFrame *ZetMediaFrameGetPcmFrame(const ZetMediaFrame *frame) {
    return static_cast<ZetPcmFrame *>(ZetMediaFrameBaseGetPayload(&frame->head));
}

uint64_t ZetMediaFrameGetWallTime(const ZetMediaFrame *frame) {
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. Words 5
    // (low) and 1 (high) give 4294967301.
    return (uint64_t)frame->head.formatWord2 << 32 | frame->head.formatWord1;
}

void ZetMediaFrameSetWallTime(ZetMediaFrame *frame, uint64_t wallTime) {
    frame->head.formatWord1 = (uint32_t)wallTime;
    frame->head.formatWord2 = (uint32_t)(wallTime >> 32);
}
