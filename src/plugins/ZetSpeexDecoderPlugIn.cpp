// The Speex decoder plug-in: every Speex frame of a packet into a PCM frame
// for the receiver, late packets dropped, gaps of up to three frames filled by
// libspeex's loss concealment. Called on the receiver's packet path (or by the
// RED decoder there), one packet at a time.
#include <speex/speex.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_stereo.h>

#include <new>

#include "plugins/ZetSpeexPlugIn.h"

namespace {

// Turns Speex RTP payloads into 16-bit PCM frames, carrying state from packet to packet.
// ReceivePacket orders the work: sequence check, loss count, RecoverMissingFrames through Conceal,
// then Decode. Both routes meet in DecodeOne, which writes d->pcm, and Deliver, which hands it on
// at currentTimestamp. Decode leaves currentTimestamp where the next packet should begin, and the
// gap arithmetic rests on that. Nothing here takes a lock, so calls on one instance must not
// overlap.
constexpr uint16_t kSpeexDecoderPlugInLateGap = 32768;
// Gaps of 1 to 19 packets are added to the lost count; a jump of 20 or more is not.
constexpr uint16_t kCountedGap = 20;
constexpr uint32_t kMostConcealedFrames = 3;

#define DEC_WARNING(...) ZET_LOG_WARNING(gZetSpeexDecoderPlugInLogCategory, __VA_ARGS__)
#define DEC_INFO(...) ZET_LOG_INFO(gZetSpeexDecoderPlugInLogCategory, __VA_ARGS__)
#define DEC_DEBUG(...) ZET_LOG_DEBUG(gZetSpeexDecoderPlugInLogCategory, __VA_ARGS__)
#define DEC_ERROR(...) ZET_LOG_ERROR(gZetSpeexDecoderPlugInLogCategory, __VA_ARGS__)

struct SpeexDecoder {
    ZetDecoderPlugIn base; // first
    ZetAllocator *allocator;
    uint32_t clockRate;
    uint32_t channels;
    void *state;
    SpeexBits bits;
    int frameSize;
    uint32_t step; // samples of one decoded frame, all channels
    uint32_t timestampStep; // RTP counts sample instants: one frame is frameSize on any channel count
    ZetPcmFrame pcm;
    SpeexStereoState *stereo; // two channels only
    bool started;
    uint16_t expectedSequence;
    // While a frame is in hand this is its timestamp; after a decoded packet it is the instant
    // just past that packet's last frame.
    uint32_t currentTimestamp;
    ZetString name; // the receiver's, at the head of log lines
    uintptr_t userValue;
};

// The cast holds only while base is the first member, so that both pointers share one address.
SpeexDecoder *SpeexDecoderPlugInDecoder(ZetDecoderPlugIn *instance) {
    return reinterpret_cast<SpeexDecoder *>(instance);
}

// Declared ahead because the constructor needs the type table and the table needs the constructor.
const ZetDecoderPlugInType *SpeexDecoderPlugInDecoderType();

// The bounds match those of the encoder's SpeexEncoderPlugInModeFor and must stay so, since both
// ends have to pick the same mode: 11025 Hz is wideband on either side. A rate of 0 would come out
// as narrowband, so the constructor refuses it first.
const SpeexMode *ModeFor(uint32_t clockRate) {
    if (clockRate <= 8000)
        return &speex_nb_mode;
    if (clockRate <= 16000)
        return &speex_wb_mode;
    return &speex_uwb_mode;
}

// Also the constructor's way out after a failure, so state and stereo may still be null. The state
// goes before the stereo block because its in-band handler points at that block.
void SpeexDecoderPlugInDecoderDestruct(ZetDecoderPlugIn *instance) {
    SpeexDecoder *d = SpeexDecoderPlugInDecoder(instance);
    ZetStringDestruct(&d->name);
    if (d->state != nullptr)
        speex_decoder_destroy(d->state);
    speex_bits_destroy(&d->bits);
    if (d->stereo != nullptr)
        speex_stereo_state_destroy(d->stereo);
    ZetPcmFrameDestruct(&d->pcm);
    ZetDecoderPlugInDestruct(&d->base);
    ZetAllocatorDeallocate(d->allocator, d, sizeof *d);
}

// A sample block of one frame that nobody else holds.
bool PrepareSamples(SpeexDecoder *d) {
    // The count differs from step before the first block is made, so the constructor's call
    // allocates one and a lack of memory shows up there.
    if (ZetPcmFrameGetNumSamples(&d->pcm) == d->step && ZetPcmFrameIsUnique(&d->pcm))
        return true;
    // A receiver may still hold the last frame: a shared block is replaced, never rewritten.
    ZetDataBuffer block;
    if (ZetDataBufferConstruct(&block, nullptr, (ZetSizeT)d->step * 2, d->allocator) == nullptr) {
        DEC_ERROR("%s No sample block for a Speex frame", ZetStringCStr(&d->name));
        return false;
    }
    ZetPcmFrameSetDataBuffer(&d->pcm, d->step, &block);
    ZetDataBufferDestruct(&block);
    return true;
}

ZetDecoderPlugIn *SpeexDecoderPlugInDecoderConstruct(const ZetSource *, const ZetMedia *format, ZetClientReceiver *host,
                                   uintptr_t userValue, ZetAllocator *allocator) {
    auto *d = static_cast<SpeexDecoder *>(ZetAllocatorAllocate(allocator, sizeof(SpeexDecoder)));
    if (d == nullptr) {
        DEC_ERROR("Failed to allocate the Speex decoder");
        return nullptr;
    }
    // Until the base is built, a failure frees the raw memory directly. After it, the members are
    // filled in before anything else can fail, so the destructor can undo any later failure.
    if (ZetDecoderPlugInConstruct(&d->base, SpeexDecoderPlugInDecoderType(), format, host) == nullptr) {
        DEC_ERROR("Failed to copy the Speex decoder's format");
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    d->allocator = allocator;
    d->clockRate = format->clockRate;
    d->channels = format->channels;
    d->state = nullptr;
    d->frameSize = 0;
    d->step = 0;
    d->timestampStep = 0;
    d->stereo = nullptr;
    d->started = false;
    d->expectedSequence = 0;
    d->currentTimestamp = 0;
    d->userValue = userValue;
    speex_bits_init(&d->bits);
    ZetPcmFrameConstruct(&d->pcm, 16, d->clockRate, d->channels, allocator);
    ZetStringConstructCStr(&d->name, "", allocator);
    // The name is copied before the other checks so that their log lines can carry it.
    bool ok = ZetDecoderPlugInCopyReceiverName(&d->base, &d->name) == ZET_TRUE;
    if (ok && d->clockRate == 0) {
        DEC_INFO("Unable to find sample Rate from %s", ZetStringCStr(&d->name));
        ok = false;
    }
    // Speex carries one channel, or two folded in band; any other count has no frame layout.
    if (ok && d->channels != 1 && d->channels != 2) {
        DEC_ERROR("%s Speex decoder cannot take %u channels", ZetStringCStr(&d->name), d->channels);
        ok = false;
    }
    if (ok) {
        d->state = speex_decoder_init(ModeFor(d->clockRate));
        ok = d->state != nullptr && speex_decoder_ctl(d->state, SPEEX_GET_FRAME_SIZE, &d->frameSize) == 0 &&
             d->frameSize > 0;
    }
    if (ok) {
        // A stereo narrowband frame of 160 samples per channel gives a step of 320 and a
        // timestampStep of 160.
        d->step = (uint32_t)d->frameSize * d->channels;
        d->timestampStep = (uint32_t)d->frameSize;
        if (d->channels == 2) {
            d->stereo = speex_stereo_state_init();
            // libspeex copies the function and data pointer, so this local may go out of scope.
            // While decoding, the handler stores the stream's in-band stereo settings in
            // d->stereo, where DecodeOne uses them.
            SpeexCallback callback{SPEEX_INBAND_STEREO, speex_std_stereo_request_handler, d->stereo, nullptr, 0};
            ok = d->stereo != nullptr && speex_decoder_ctl(d->state, SPEEX_SET_HANDLER, &callback) == 0;
        }
    }
    // PrepareSamples runs only when ok holds, since step is still 0 after an earlier failure.
    if (!ok || !PrepareSamples(d)) {
        SpeexDecoderPlugInDecoderDestruct(&d->base);
        return nullptr;
    }
    return &d->base;
}

// Hands the PCM frame to the receiver at currentTimestamp.
bool Deliver(SpeexDecoder *d) {
    ZetMediaFrame frame;
    const int64_t elapsed = ZetDecoderPlugInGetElapsedTime(&d->base, d->currentTimestamp);
    const int64_t presentation = ZetDecoderPlugInGetPresentationTime(&d->base, d->currentTimestamp);
    if (ZetMediaFrameConstructAudio(&frame, &d->pcm, (uint64_t)elapsed, (uint64_t)presentation, d->allocator) ==
        nullptr) {
        DEC_ERROR("%s No media frame for a Speex frame", ZetStringCStr(&d->name));
        return false;
    }
    const bool named = ZetStringAssign(&frame.name, &d->base.format.name) != nullptr;
    if (named)
        ZetDecoderPlugInProcessMedia(&d->base, &frame.head);
    ZetMediaFrameDestruct(&frame);
    return named;
}

// One frame from the bit packer, or concealed when bits is null; libspeex's result.
int DecodeOne(SpeexDecoder *d, SpeexBits *bits) {
    if (!PrepareSamples(d))
        return -1;
    int16_t *samples = ZetPcmFrameGetSamples(&d->pcm);
    const int result = speex_decode_int(d->state, bits, samples);
    // libspeex decodes to mono, then spreads it in place over both channels; the block must
    // therefore hold step samples, not frameSize.
    if (result == 0 && d->channels == 2)
        speex_decode_stereo_int(samples, d->frameSize, d->stereo);
    return result;
}

// The remaining count is in samples of all channels, while timestamp moves by sample instants,
// hence the two different steps.
ZetBool Conceal(SpeexDecoder *d, uint32_t timestamp, uint32_t remaining) {
    while (remaining > 0) {
        d->currentTimestamp = timestamp;
        const int result = DecodeOne(d, nullptr);
        if (result == -2) {
            DEC_INFO("%s Corrupt Stream", ZetStringCStr(&d->name));
            return ZET_FALSE;
        }
        if (result == -1)
            break;
        Deliver(d);
        remaining = remaining > d->step ? remaining - d->step : 0;
        timestamp = d->currentTimestamp + d->timestampStep;
    }
    // RecoverMissingFrames calls once per frame, so a filled gap of three frames adds 3, not the
    // number of packets lost.
    ZetDecoderPlugInAddConcealedPackets(&d->base, 1);
    return ZET_TRUE;
}

void RecoverMissingFrames(SpeexDecoder *d, uint32_t timestamp) {
    // With a timestampStep of 160, an expected 1600 and an arriving 2080, this gives 480 / 160 =
    // 3, and the loop fills 1600, 1760 and 1920. A timestamp behind the expected one wraps to a
    // huge count and is left alone by the next test.
    const uint32_t frames = (timestamp - d->currentTimestamp) / d->timestampStep;
    if (frames == 0 || frames > kMostConcealedFrames)
        return;
    // Oldest first, because each concealed frame advances the libspeex state that the next one
    // builds on.
    for (uint32_t k = frames; k >= 1; --k) {
        const uint32_t at = timestamp - d->timestampStep * k;
        DEC_INFO("%s Concealing %d samples with timestamp:%u", ZetStringCStr(&d->name), (int)d->step, at);
        Conceal(d, at, d->step);
    }
}

// A packet may hold several frames: two frames of 160 at timestamp 1600 are delivered at 1600 and
// 1760, leaving 1920. Frames ahead of a corrupt one have already been delivered when this returns
// ZET_FALSE.
ZetBool Decode(SpeexDecoder *d, const ZetDataBuffer *payload, uint32_t timestamp) {
    d->currentTimestamp = timestamp;
    speex_bits_read_from(&d->bits, reinterpret_cast<const char *>(payload->data), (int)payload->length);
    for (;;) {
        const int result = DecodeOne(d, &d->bits);
        if (result == -2) {
            DEC_INFO("%s Corrupt Stream", ZetStringCStr(&d->name));
            return ZET_FALSE;
        }
        if (result != 0)
            return ZET_TRUE;
        Deliver(d);
        d->currentTimestamp += d->timestampStep;
    }
}

ZetBool SpeexDecoderPlugInDecoderReceivePacket(ZetDecoderPlugIn *instance, const ZetRtpHeader *header,
                                               ZetMediaPayload *payload) {
    SpeexDecoder *d = SpeexDecoderPlugInDecoder(instance);
    uint16_t gap = 0;
    if (!d->started) {
        d->started = true;
        d->currentTimestamp = header->timestamp;
    } else {
        // The difference wraps at 16 bits, so it survives a sequence rollover: expecting 65535 and
        // getting 1 is a gap of 2. A duplicate of the last packet gives 65535 and is dropped as
        // late.
        gap = (uint16_t)(header->sequenceNumber - d->expectedSequence);
        if (gap >= kSpeexDecoderPlugInLateGap) {
            DEC_WARNING("%s Dropping an out of order packet", ZetStringCStr(&d->name));
            return ZET_FALSE;
        }
    }
    // Set only after the late test, so that a dropped packet cannot pull the expectation back.
    d->expectedSequence = (uint16_t)(header->sequenceNumber + 1);
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    if (entry == nullptr)
        return ZET_FALSE;
    if (gap != 0) {
        if (gap < kCountedGap) {
            DEC_DEBUG("%s Missing %u packets", ZetStringCStr(&d->name), (unsigned)gap);
            ZetDecoderPlugInAddLostPackets(instance, gap);
        }
        // Concealment must come before Decode, which overwrites currentTimestamp and moves the
        // codec state past the gap.
        RecoverMissingFrames(d, header->timestamp);
    }
    return Decode(d, &entry->buffer, header->timestamp);
}

uint32_t SpeexDecoderPlugInCodecClass(ZetDecoderPlugIn *) { return 1; }
void SpeexDecoderPlugInNothing(ZetDecoderPlugIn *) {}

// The slots are filled by position, so their order must follow ZetDecoderPlugInType.
constexpr ZetDecoderPlugInType kSpeexDecoderPlugInDecoderType = {
    SpeexDecoderPlugInDecoderConstruct, SpeexDecoderPlugInDecoderDestruct, SpeexDecoderPlugInDecoderReceivePacket,
    nullptr, // Reserved3
    SpeexDecoderPlugInCodecClass,       SpeexDecoderPlugInNothing,
    nullptr, // GetNackWindowSize: no window
};

const ZetDecoderPlugInType *SpeexDecoderPlugInDecoderType() { return &kSpeexDecoderPlugInDecoderType; }

} // namespace

const ZetDecoderPlugInType *ZetSpeexDecoderPlugInGetType(void) { return &kSpeexDecoderPlugInDecoderType; }

#undef DEC_WARNING
#undef DEC_INFO
#undef DEC_DEBUG
#undef DEC_ERROR
