// The Speex encoder plug-in: every whole Speex frame of a PCM frame into one
// payload. SendFrame runs on the audio send path; the bandwidth allocation
// reads the bit-rate slots from its own thread, so the values they read are
// atomics.
#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include <atomic>
#include <cstring>
#include <new>

#include "plugins/ZetAudioEncoderType.h"
#include "plugins/ZetSpeexPlugIn.h"

namespace {

// Encodes PCM frames with libspeex and hands each result to the host as one payload. SendFrame
// admits only PCM, and ProcessFrame checks its layout, packs every Speex frame into one bit
// packer, writes that to the output block and sends it unless all of it was silent. On the way it
// publishes the speech flag, frame length and bit rate, from which Estimate answers the bandwidth
// queries. Mode, quality and frame size are fixed at construction, so a change of clock rate or
// channel count needs a new instance.
constexpr uint32_t kOutputBytes = 1280;
constexpr int kPlcTuning = 20; // expected packet loss, percent
// Added once per packet, so its share of the estimate grows as the frames get shorter.
constexpr uint32_t kPacketOverheadBits = 488;
// Stands in for the packet overhead until a first frame has given the packet rate.
constexpr uint32_t kFirstFrameOverhead = 15000;
constexpr uint32_t kSpeexEncoderPlugInSendClass = 1;

#define ENC_ERROR(...) ZET_LOG_ERROR(gZetSpeexEncoderPlugInLogCategory, __VA_ARGS__)
#define ENC_DEBUG(...) ZET_LOG_DEBUG(gZetSpeexEncoderPlugInLogCategory, __VA_ARGS__)

struct SpeexEncoder {
    ZetEncoderPlugIn base; // first
    ZetAllocator *allocator;
    uint32_t clockRate;
    uint32_t channels;
    int quality;
    void *state;
    SpeexBits bits;
    int frameSize; // samples per channel of one Speex frame
    ZetDataBuffer output;
    int16_t *folded; // two channels: the frame's own copy, folded to mono in place
    // Each atomic is consistent by itself, not with the others: a reader may see a new frame
    // length beside the previous bit rate.
    std::atomic<uint8_t> speechFlag;
    std::atomic<uint32_t> bitRate;
    std::atomic<uint32_t> lastSamplesPerChannel;
    std::atomic<uint32_t> storedBitRate;
    uintptr_t userValue;
};

// Valid only while base stays the first member.
SpeexEncoder *SpeexEncoderPlugInEncoder(ZetEncoderPlugIn *instance) {
    return reinterpret_cast<SpeexEncoder *>(instance);
}

// Declared ahead because the constructor and the type table refer to each other.
const ZetEncoderPlugInType *SpeexEncoderPlugInEncoderType();

// The mode and quality of a clock rate; null for 0.
const SpeexMode *SpeexEncoderPlugInModeFor(uint32_t clockRate, int *quality) {
    if (clockRate == 0)
        return nullptr;
    if (clockRate <= 8000) {
        *quality = 6;
        return &speex_nb_mode;
    }
    if (clockRate <= 16000) {
        *quality = 5;
        return &speex_wb_mode;
    }
    *quality = 8;
    return &speex_uwb_mode;
}

void SpeexEncoderPlugInEncoderDestruct(ZetEncoderPlugIn *instance) {
    SpeexEncoder *e = SpeexEncoderPlugInEncoder(instance);
    if (e->state != nullptr)
        speex_encoder_destroy(e->state);
    speex_bits_destroy(&e->bits);
    // The size must equal the one allocated, so frameSize may not change once folded exists.
    if (e->folded != nullptr)
        ZetAllocatorDeallocate(e->allocator, e->folded, (ZetSizeT)e->frameSize * 2 * sizeof(int16_t));
    ZetDataBufferDestruct(&e->output);
    ZetEncoderPlugInDestruct(&e->base);
    // Read out first, because the allocator pointer lives in the object about to be destroyed.
    ZetAllocator *allocator = e->allocator;
    e->~SpeexEncoder();
    ZetAllocatorDeallocate(allocator, e, sizeof *e);
}

ZetEncoderPlugIn *SpeexEncoderPlugInEncoderConstruct(const ZetSource *, const ZetMedia *format, ZetClientSender *host,
                                   uintptr_t userValue, ZetAllocator *allocator) {
    // The checks that need no instance come first, so refusing a format leaves nothing to undo.
    int quality = 0;
    const SpeexMode *mode = SpeexEncoderPlugInModeFor(format->clockRate, &quality);
    if (mode == nullptr)
        return nullptr;
    // Speex carries one channel, or two folded in band; any other count has no frame layout.
    if (format->channels != 1 && format->channels != 2) {
        ENC_ERROR("Speex encoder cannot take %u channels", format->channels);
        return nullptr;
    }
    void *memory = ZetAllocatorAllocate(allocator, sizeof(SpeexEncoder));
    if (memory == nullptr) {
        ENC_ERROR("Failed to allocate the Speex encoder");
        return nullptr;
    }
    // Placement new is needed for the atomics, which is why each way out calls the destructor by
    // hand before freeing the memory.
    auto *e = new (memory) SpeexEncoder;
    // If this fails, the full destructor must not run: neither the base nor the members after it
    // are set up yet.
    if (ZetEncoderPlugInConstruct(&e->base, SpeexEncoderPlugInEncoderType(), format, host) == nullptr) {
        ENC_ERROR("Failed to copy the Speex encoder's format");
        e->~SpeexEncoder();
        ZetAllocatorDeallocate(allocator, e, sizeof *e);
        return nullptr;
    }
    e->allocator = allocator;
    e->clockRate = format->clockRate;
    e->channels = format->channels;
    e->quality = quality;
    e->frameSize = 0;
    e->folded = nullptr;
    // Starts as speech so that Estimate reports 15000 before the first frame instead of 0.
    e->speechFlag = 1;
    e->bitRate = 0;
    e->lastSamplesPerChannel = 0;
    e->storedBitRate = 0;
    e->userValue = userValue;
    speex_bits_init(&e->bits);
    e->state = speex_encoder_init(mode);
    const bool outputMade = ZetDataBufferConstructWithCapacity(&e->output, kOutputBytes, allocator) != nullptr;
    int tuning = 0;
    bool ok = outputMade && e->state != nullptr && speex_encoder_ctl(e->state, SPEEX_SET_QUALITY, &e->quality) == 0 &&
              speex_encoder_ctl(e->state, SPEEX_GET_FRAME_SIZE, &e->frameSize) == 0 && e->frameSize > 0 &&
              speex_encoder_ctl(e->state, SPEEX_GET_PLC_TUNING, &tuning) == 0;
    if (ok) {
        tuning = kPlcTuning;
        ok = speex_encoder_ctl(e->state, SPEEX_SET_PLC_TUNING, &tuning) == 0;
    }
    // Mono needs no such copy, since its samples go to libspeex straight from the borrowed frame.
    if (ok && e->channels == 2) {
        e->folded = static_cast<int16_t *>(
            ZetAllocatorAllocate(allocator, (ZetSizeT)e->frameSize * 2 * sizeof(int16_t)));
        ok = e->folded != nullptr;
    }
    if (!ok) {
        ENC_ERROR("Failed to set up the Speex encoder for %u Hz", e->clockRate);
        SpeexEncoderPlugInEncoderDestruct(&e->base);
        return nullptr;
    }
    return &e->base;
}

ZetBool SpeexEncoderPlugInProcessFrame(SpeexEncoder *e, const ZetPcmFrame *pcm, uint64_t captureTime) {
    if (ZetPcmFrameGetSampleRate(pcm) != e->clockRate) {
        ENC_ERROR("Pcm Sample Rate of %u was sent to %u encoder", ZetPcmFrameGetSampleRate(pcm), e->clockRate);
        return ZET_FALSE;
    }
    const uint32_t channels = ZetPcmFrameGetNumChannels(pcm);
    // Checked before the division below: a frame without channels has no samples per channel.
    if (channels != e->channels) {
        ENC_ERROR("Number of Audio Channels %d does not match %d that is configured by Speex", (int)channels,
                  (int)e->channels);
        return ZET_FALSE;
    }
    // The samples are read as 16 bits each: another width would be read past its block.
    if (ZetPcmFrameGetBitsPerSample(pcm) != 16) {
        ENC_ERROR("Pcm frame of %u bits per sample, not 16", ZetPcmFrameGetBitsPerSample(pcm));
        return ZET_FALSE;
    }
    // The sample count covers all channels: 640 stereo samples are 320 per channel, or two
    // narrowband Speex frames of 160.
    const uint32_t samplesPerChannel = ZetPcmFrameGetNumSamples(pcm) / channels;
    if (samplesPerChannel < (uint32_t)e->frameSize) {
        ENC_ERROR("Pcm Frame size  %d is smaller then %d that is allowed by Speex", (int)samplesPerChannel,
                  e->frameSize);
        return ZET_FALSE;
    }
    // A remainder would be neither encoded nor kept for the next call, so such a frame is refused
    // whole.
    if (samplesPerChannel % (uint32_t)e->frameSize != 0) {
        ENC_ERROR("Pcm Frame size %d is not a whole number of Speex frames of %d", (int)samplesPerChannel,
                  e->frameSize);
        return ZET_FALSE;
    }
    // Published only after the checks, so a refused frame does not alter the estimate, and
    // Estimate never divides by a length below one Speex frame.
    e->lastSamplesPerChannel = samplesPerChannel;
    // The host may still hold the last payload: never write into a shared block.
    if (!ZetDataBufferReserveNoCopy(&e->output, kOutputBytes, e->allocator)) {
        ENC_ERROR("No output block for the Speex encoder");
        return ZET_FALSE;
    }
    // Reset once per payload and not per Speex frame, so that the frames follow one another in the
    // same bits.
    speex_bits_reset(&e->bits);
    uint8_t speech = 0;
    const int16_t *samples = ZetPcmFrameGetSamples(pcm);
    const uint32_t frameSamples = (uint32_t)e->frameSize * channels;
    for (uint32_t k = 0; k < samplesPerChannel / (uint32_t)e->frameSize; ++k) {
        const int16_t *frame = samples + k * frameSamples;
        int result;
        if (channels == 2) {
            // The frame is only borrowed (and RED's history shares its samples): fold a copy.
            std::memcpy(e->folded, frame, frameSamples * sizeof(int16_t));
            // Must precede speex_encode_int: it writes the in-band stereo settings ahead of the
            // frame and leaves in folded the mono samples that the encoder reads.
            speex_encode_stereo_int(e->folded, e->frameSize, &e->bits);
            result = speex_encode_int(e->state, e->folded, &e->bits);
        } else {
            result = speex_encode_int(e->state, const_cast<int16_t *>(frame), &e->bits);
        }
        // libspeex returns 0 for a frame that need not be transmitted. One frame with speech is
        // enough to send the whole payload, silent frames included.
        if (result != 0)
            speech = 1;
    }
    e->speechFlag = speech;
    // A payload cut at the block's end would decode as garbage: refuse it whole.
    if (speex_bits_nbytes(&e->bits) > (int)kOutputBytes) {
        ENC_ERROR("Speex payload of %d bytes does not fit %u", speex_bits_nbytes(&e->bits), kOutputBytes);
        return ZET_FALSE;
    }
    const int written = speex_bits_write(&e->bits, reinterpret_cast<char *>(e->output.data), (int)kOutputBytes);
    ZetDataBufferSetLength(&e->output, (ZetSizeT)written);
    // The ctl call writes through a plain integer pointer, so the value passes through a local
    // before it is published.
    int rate = 0;
    speex_encoder_ctl(e->state, SPEEX_GET_BITRATE, &rate);
    e->bitRate = (uint32_t)rate;
    // Tested only after the speech flag and bit rate are stored, so a silent frame still updates
    // what Estimate reads.
    if (!speech) {
        ENC_DEBUG("No speech detected and DTX is enabled, dropping frame.");
        return ZET_FALSE;
    }
    ZetEncodedFrameInfo info{};
    // Counted per channel because RTP time counts sample instants: 640 stereo samples advance it
    // by 320.
    info.timestampIncrement = samplesPerChannel;
    info.marker = 1;
    info.captureTime = (int64_t)captureTime;
    info.sendClass = kSpeexEncoderPlugInSendClass;
    ZetEncoderPlugInSendEncodedFrame(&e->base, &e->output, &info, e->userValue, ZET_FALSE);
    return ZET_TRUE;
}

ZetBool SpeexEncoderPlugInEncoderSendFrame(ZetEncoderPlugIn *instance, ZetMediaFrame *frame) {
    // The format is tested before the frame is read as PCM.
    if (frame->head.format.value != kZetMediaFormatPcm)
        return ZET_FALSE;
    return SpeexEncoderPlugInProcessFrame(SpeexEncoderPlugInEncoder(instance), ZetMediaFrameGetPcmFrame(frame),
                                          frame->captureTime);
}

// Bits per second with packet overhead: at 16000 Hz and 320 samples per frame there are 50 packets
// a second, so 488 * 50 = 24400 is added to the codec's rate. While the last encoded frame was
// silent, the answer is 0.
uint32_t Estimate(ZetEncoderPlugIn *instance) {
    SpeexEncoder *e = SpeexEncoderPlugInEncoder(instance);
    if (e->speechFlag == 0)
        return 0;
    // Read once, so that the zero test and the division see the same value even if a frame is
    // encoded in between.
    const uint32_t last = e->lastSamplesPerChannel;
    if (last == 0)
        return e->bitRate + kFirstFrameOverhead;
    return e->bitRate + kPacketOverheadBits * (e->clockRate / last);
}

// The quality is fixed, so the range is a single point. One call to Estimate fills both ends; two
// calls could differ if a frame were encoded between them.
void EncoderRange(ZetEncoderPlugIn *instance, uint32_t *minimum, uint32_t *maximum) {
    *minimum = *maximum = Estimate(instance);
}

void SpeexEncoderPlugInStoreBitRate(ZetEncoderPlugIn *instance, uint32_t bitsPerSecond) { SpeexEncoderPlugInEncoder(instance)->storedBitRate = bitsPerSecond; }

constexpr ZetEncoderPlugInType kSpeexEncoderPlugInEncoderType = ZetAudioEncoder::Type({
    .construct = SpeexEncoderPlugInEncoderConstruct,
    .destruct = SpeexEncoderPlugInEncoderDestruct,
    .sendFrame = SpeexEncoderPlugInEncoderSendFrame,
    .setBitRate = SpeexEncoderPlugInStoreBitRate,
    .getMinBitRate = Estimate,
    .getMaxBitRate = Estimate,
    .getBitRateRange = EncoderRange,
});

const ZetEncoderPlugInType *SpeexEncoderPlugInEncoderType() { return &kSpeexEncoderPlugInEncoderType; }

} // namespace

const ZetEncoderPlugInType *ZetSpeexEncoderPlugInGetType(void) { return &kSpeexEncoderPlugInEncoderType; }

#undef ENC_ERROR
#undef ENC_DEBUG
