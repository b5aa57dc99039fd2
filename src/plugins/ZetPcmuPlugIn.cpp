// The G.711 µ-law encoder and decoder plug-ins and their kernels. The
// decoder's output block passes from packet to packet and is rewritten only
// while the decoder alone holds it.
#include "plugins/ZetPcmuPlugIn.h"

#include <algorithm>
#include <array>
#include <bit>

#include "Os/ZetLog.h"
#include "plugins/ZetAudioEncoderType.h"

namespace {

// Converts between 16-bit samples and G.711 µ-law bytes, and wraps the two kernels in an encoder
// and a decoder that a host drives through function tables. On the send side a PCM frame is
// checked, coded into a fresh block and handed to the plug-in base. On the receive side the
// sequence number is judged first, then the bytes are expanded into the decoder's output block,
// which is wrapped as a media frame and delivered. The encoder keeps no audio state between
// frames; the decoder carries the expected sequence number and the output block, so its packets
// must come one after another.
constexpr uint32_t kClip = 32635;
// Added to the clipped magnitude so that bit 7 is set even for silence, which gives each magnitude
// an exponent from 0 to 7; 32635 + 132 = 32767 is the largest sum that keeps the top bit at 14.
constexpr uint32_t kBias = 132;
constexpr uint32_t kSampleRate = 8000;
constexpr uint32_t kPcmuPlugInCodecClass = 1;
constexpr uint32_t kPcmuPlugInSendClass = 1;

ZetLogCategory PcmuPlugInCategory() { return ZetLogRegisterCategory("ZetG711PlugIn", "G.711 mu-law plug-ins"); }

// Packs sign, 3-bit exponent and 4-bit mantissa, then inverts them all. Sample 1000 becomes 1132,
// whose top bit is 10, so the exponent is 3; 1132 >> 6 is 17, which leaves mantissa 1; 0x31
// inverted gives 0xCE. Sample 0 gives 0xFF.
constexpr uint8_t PcmuPlugInEncodeSample(int16_t sample) {
    const uint32_t sign = sample < 0 ? 0x80u : 0u;
    // Widened to 32 bits before the negation because 32768 does not fit int16_t; the clip then
    // brings it down to 32635.
    const uint32_t magnitude = std::min(sample < 0 ? (uint32_t)(-(int32_t)sample) : (uint32_t)sample, kClip) + kBias;
    // The biased magnitude lies in [132, 32767]: its highest set bit is bit 7 to 14.
    const uint32_t exponent = (uint32_t)std::bit_width(magnitude) - 8;
    // Takes the four bits below the top bit; the mask removes the top bit itself, which the
    // exponent already implies.
    const uint32_t mantissa = (magnitude >> (exponent + 3)) & 0x0Fu;
    return (uint8_t)~(sign | exponent << 4 | mantissa);
}

constexpr int16_t DecodeCode(uint8_t code) {
    const uint32_t u = (uint8_t)~code;
    const uint32_t exponent = (u >> 4) & 0x07u;
    const uint32_t mantissa = u & 0x0Fu;
    // Lands in the middle of the coded interval: 0xCE inverts to 0x31, (8 * 1 + 132) << 3 is 1120,
    // and less 132 that is 988 for the 1000 that went in.
    const int32_t magnitude = (int32_t)(((8 * mantissa + kBias) << exponent) - kBias);
    // Codes are inverted, so a set high bit means a positive sample; 0xFF and 0x7F both decode to
    // 0.
    return (int16_t)(code & 0x80u ? magnitude : -magnitude);
}

// Built at compile time with one entry per byte value, so ZetPcmuDecode needs no range check on a
// code.
constexpr std::array<int16_t, 256> kDecodeTable = [] {
    std::array<int16_t, 256> table{};
    for (uint32_t code = 0; code < 256; ++code)
        table[code] = DecodeCode((uint8_t)code);
    return table;
}();

// ---- Encoder

struct PcmuEncoder {
    ZetEncoderPlugIn base; // first
    uint8_t payloadType;
    uint32_t sourceId;
    ZetAllocator *allocator;
    // Passed along with each sent payload; a RED encoder that owns this one puts its own address
    // here.
    uintptr_t userValue;
};

PcmuEncoder *PcmuPlugInEncoder(ZetEncoderPlugIn *instance) { return reinterpret_cast<PcmuEncoder *>(instance); }

// Declared ahead because the constructor needs the table's address while the table, defined
// further down, names the constructor.
const ZetEncoderPlugInType *PcmuPlugInEncoderType();

ZetEncoderPlugIn *EncoderConstruct(const ZetSource *source, const ZetMedia *format, ZetClientSender *host,
                                   uintptr_t userValue, ZetAllocator *allocator) {
    auto *encoder = static_cast<PcmuEncoder *>(ZetAllocatorAllocate(allocator, sizeof(PcmuEncoder)));
    if (encoder == nullptr) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "Failed to allocate the PCMU encoder");
        return nullptr;
    }
    if (ZetEncoderPlugInConstruct(&encoder->base, PcmuPlugInEncoderType(), format, host) == nullptr) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "Failed to copy the PCMU encoder's format");
        // The base was not constructed, so the memory goes back without running the destructor.
        ZetAllocatorDeallocate(allocator, encoder, sizeof *encoder);
        return nullptr;
    }
    encoder->payloadType = (uint8_t)format->payloadType;
    encoder->sourceId = source->id;
    encoder->allocator = allocator;
    encoder->userValue = userValue;
    return &encoder->base;
}

void PcmuPlugInEncoderDestruct(ZetEncoderPlugIn *instance) {
    PcmuEncoder *encoder = PcmuPlugInEncoder(instance);
    ZetEncoderPlugInDestruct(&encoder->base);
    ZetAllocatorDeallocate(encoder->allocator, encoder, sizeof *encoder);
}

ZetBool EncoderSendFrame(ZetEncoderPlugIn *instance, ZetMediaFrame *frame) {
    PcmuEncoder *encoder = PcmuPlugInEncoder(instance);
    if (frame->head.format.value != kZetMediaFormatPcm) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "PCMU encoder for source %u: frame is not PCM", encoder->sourceId);
        return ZET_FALSE;
    }
    const ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
    // The samples are read as 16 bits each: another width would be read past its block.
    if (ZetPcmFrameGetBitsPerSample(pcm) != 16) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "PCMU encoder for source %u: %u bits per sample, not 16", encoder->sourceId,
                      ZetPcmFrameGetBitsPerSample(pcm));
        return ZET_FALSE;
    }
    const uint32_t count = ZetPcmFrameGetNumSamples(pcm);
    ZetDataBuffer payload;
    if (ZetDataBufferConstruct(&payload, nullptr, count, encoder->allocator) == nullptr) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "PCMU encoder for source %u: no block for %u samples", encoder->sourceId,
                      count);
        return ZET_FALSE;
    }
    // An empty frame skips the kernel but is still sent, as a payload of length 0.
    if (count > 0)
        ZetPcmuEncode(ZetPcmFrameGetSamples(pcm), count, payload.data);
    ZetEncodedFrameInfo info{};
    info.timestampIncrement = count;
    info.captureTime = (int64_t)frame->captureTime;
    info.sendClass = kPcmuPlugInSendClass;
    ZetEncoderPlugInSendEncodedFrame(instance, &payload, &info, encoder->userValue, ZET_FALSE);
    ZetDataBufferDestruct(&payload);
    return ZET_TRUE;
}

constexpr ZetEncoderPlugInType kEncoderType = ZetAudioEncoder::Type({
    .construct = EncoderConstruct,
    .destruct = PcmuPlugInEncoderDestruct,
    .sendFrame = EncoderSendFrame,
});

const ZetEncoderPlugInType *PcmuPlugInEncoderType() { return &kEncoderType; }

// ---- Decoder

struct PcmuDecoder {
    ZetDecoderPlugIn base; // first
    // The number that would follow the last accepted packet; it is read only once started is set.
    uint16_t nextSequence;
    ZetBool started;
    ZetAllocator *allocator;
    ZetDataBuffer output; // samples of the last packet
};

PcmuDecoder *Decoder(ZetDecoderPlugIn *instance) { return reinterpret_cast<PcmuDecoder *>(instance); }

const ZetDecoderPlugInType *PcmuPlugInDecoderType();

ZetDecoderPlugIn *DecoderConstruct(const ZetSource *, const ZetMedia *format, ZetClientReceiver *host, uintptr_t,
                                   ZetAllocator *allocator) {
    auto *decoder = static_cast<PcmuDecoder *>(ZetAllocatorAllocate(allocator, sizeof(PcmuDecoder)));
    if (decoder == nullptr) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "Failed to allocate the PCMU decoder");
        return nullptr;
    }
    if (ZetDecoderPlugInConstruct(&decoder->base, PcmuPlugInDecoderType(), format, host) == nullptr) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "Failed to copy the PCMU decoder's format");
        ZetAllocatorDeallocate(allocator, decoder, sizeof *decoder);
        return nullptr;
    }
    decoder->nextSequence = 0;
    decoder->started = ZET_FALSE;
    decoder->allocator = allocator;
    // PrepareOutput and the destructor both work on a constructed buffer, so an empty one is set
    // up before the first packet.
    ZetDataBufferConstruct(&decoder->output, nullptr, 0, allocator);
    return &decoder->base;
}

void PcmuPlugInDecoderDestruct(ZetDecoderPlugIn *instance) {
    PcmuDecoder *decoder = Decoder(instance);
    ZetDataBufferDestruct(&decoder->output);
    ZetDecoderPlugInDestruct(&decoder->base);
    // The allocator pointer lives in the decoder itself, so the memory goes back last.
    ZetAllocatorDeallocate(decoder->allocator, decoder, sizeof *decoder);
}

// A block of at least bytes that nobody else holds; false leaves no block.
bool PrepareOutput(PcmuDecoder *decoder, uint32_t bytes) {
    ZetDataBuffer *output = &decoder->output;
    // A host may still hold the last frame: a shared block is never overwritten.
    if (output->block != nullptr && ZetDataBufferIsUnique(output) && output->block->capacity >= bytes) {
        // Starts again at the front of the block. A 320-byte block left by a 160-sample packet
        // also serves a shorter one; a longer one gets a new block below.
        output->data = ZetDataBufferImplBytes(output->block);
        return ZetDataBufferSetLength(output, bytes);
    }
    // Gives up the decoder's own hold only; a host that kept the old block still has its samples.
    ZetDataBufferDestruct(output);
    return ZetDataBufferConstruct(output, nullptr, bytes, decoder->allocator) != nullptr;
}

ZetBool DecoderReceivePacket(ZetDecoderPlugIn *instance, const ZetRtpHeader *header, ZetMediaPayload *payload) {
    PcmuDecoder *decoder = Decoder(instance);
    uint16_t gap = 0;
    if (decoder->started) {
        // Distance modulo 65536, so a wrap is no special case: expecting 65535 and getting 1 is a
        // gap of 2, while expecting 10 and getting 9 is 65535, which lies in the late half.
        gap = (uint16_t)(header->sequenceNumber - decoder->nextSequence);
        if (gap >= 32768)
            return ZET_FALSE; // late or repeated
    }
    decoder->started = ZET_TRUE;
    // Moves on before the payload is examined, so a packet that turns out empty is not counted as
    // lost by the next one.
    decoder->nextSequence = (uint16_t)(header->sequenceNumber + 1);
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    if (entry == nullptr)
        return ZET_FALSE;
    // Gaps of 1 to 19 are reported as lost packets; a longer jump is accepted without being added.
    if (gap > 0 && gap < 20)
        ZetDecoderPlugInAddLostPackets(instance, gap);
    const int64_t elapsed = ZetDecoderPlugInGetElapsedTime(instance, header->timestamp);
    const uint32_t length = entry->buffer.length;
    if (length == 0)
        return ZET_FALSE;
    if (!PrepareOutput(decoder, 2 * length)) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "PCMU decoder: no block for %u samples", length);
        return ZET_FALSE;
    }
    ZetPcmuDecode(entry->buffer.data, length, reinterpret_cast<int16_t *>(decoder->output.data));

    ZetPcmFrame pcm;
    ZetPcmFrameConstruct(&pcm, 16, kSampleRate, 1, decoder->allocator);
    ZetPcmFrameSetDataBuffer(&pcm, length, &decoder->output);
    ZetMediaFrame frame;
    const int64_t presentation = ZetDecoderPlugInGetPresentationTime(instance, header->timestamp);
    if (ZetMediaFrameConstructAudio(&frame, &pcm, (uint64_t)elapsed, (uint64_t)presentation, decoder->allocator) ==
        nullptr) {
        ZET_LOG_ERROR(PcmuPlugInCategory(), "PCMU decoder: no media frame for %u samples", length);
        ZetPcmFrameDestruct(&pcm);
        return ZET_FALSE;
    }
    // The frame carries the format's name; if the name cannot be assigned, the frame is dropped
    // undelivered and the packet reported as failed.
    const bool named = ZetStringAssign(&frame.name, &instance->format.name) != nullptr;
    if (named)
        ZetDecoderPlugInProcessMedia(instance, &frame.head);
    else
        ZET_LOG_ERROR(PcmuPlugInCategory(), "PCMU decoder: no name for a frame of %u samples", length);
    // Both frames are released before returning, so that the output block can be the decoder's
    // alone again when the next packet asks for it.
    ZetMediaFrameDestruct(&frame);
    ZetPcmFrameDestruct(&pcm);
    return named ? ZET_TRUE : ZET_FALSE;
}

uint32_t DecoderCodecClass(ZetDecoderPlugIn *) { return kPcmuPlugInCodecClass; }
void DecoderNothing(ZetDecoderPlugIn *) {}

// Filled by position, so the entries must stay in the order of the ZetDecoderPlugInType members.
constexpr ZetDecoderPlugInType kDecoderType = {
    DecoderConstruct, PcmuPlugInDecoderDestruct, DecoderReceivePacket,
    nullptr, // Reserved3
    DecoderCodecClass, DecoderNothing,
    nullptr, // GetNackWindowSize: no window
};

const ZetDecoderPlugInType *PcmuPlugInDecoderType() { return &kDecoderType; }

} // namespace

const ZetEncoderPlugInType *ZetPcmuEncoderPlugInGetType(void) { return &kEncoderType; }

const ZetDecoderPlugInType *ZetPcmuDecoderPlugInGetType(void) { return &kDecoderType; }

void ZetPcmuEncode(const int16_t *samples, uint32_t count, uint8_t *codes) {
    for (uint32_t i = 0; i < count; ++i)
        codes[i] = PcmuPlugInEncodeSample(samples[i]);
}

void ZetPcmuDecode(const uint8_t *codes, uint32_t count, int16_t *samples) {
    for (uint32_t i = 0; i < count; ++i)
        samples[i] = kDecodeTable[codes[i]];
}
