// The RED encoder plug-in: each new PCM frame with the frames before it,
// one per binding, through the inner encoders into one RFC 2198 payload. The
// inner encoders' payloads come back through the block collector (their send
// override). Runs on the audio send path, one frame at a time.
#include <atomic>
#include <new>

#include "Rtp/ZetRedRtp.h"
#include "plugins/ZetAudioEncoderType.h"
#include "plugins/ZetRedPlugIn.h"

namespace {

// Sends each audio frame several times, in successive packets, so that a receiver can bridge a
// loss. A frame enters a history as long as the list of bindings; entry i of the history goes with
// inner encoder i, so the oldest frame takes the first block and the newest the last. Each inner
// encoder's output is diverted into the packet being filled, unless the packet sent before already
// holds the same frame in the right coding. History, current and previous packet must advance
// together: a frame that fails after it entered the history clears both packets.
constexpr uint32_t kRedEncoderPlugInSendClass = 1;

#define ENC_ERROR(...) ZET_LOG_ERROR(gZetRedEncoderPlugInLogCategory, __VA_ARGS__)

// Between calls the history holds at most one frame per binding, current is empty, and previous is
// either empty or exactly one frame behind the next history.
struct RedEncoder {
    ZetEncoderPlugIn base; // first
    ZetAllocator *allocator;
    uint32_t clockRate;
    ZetVector_ZetVoidPtr inner;   // ZetEncoderPlugIn *, one reference each, in binding order
    ZetVector_ZetVoidPtr history; // ZetPcmFrame *, copies sharing the samples, oldest first
    ZetRedRtpPacket current;      // being filled for the frame at hand
    ZetRedRtpPacket previous;     // the one sent last
    std::atomic<uint32_t> storedBitRate;
    uintptr_t userValue;
};

RedEncoder *Encoder(ZetEncoderPlugIn *instance) { return reinterpret_cast<RedEncoder *>(instance); }
ZetEncoderPlugIn *Inner(const RedEncoder *e, size_t i) { return static_cast<ZetEncoderPlugIn *>(e->inner.begin[i]); }
ZetPcmFrame *History(const RedEncoder *e, size_t i) { return static_cast<ZetPcmFrame *>(e->history.begin[i]); }
size_t Bindings(const RedEncoder *e) { return ZetVector_ZetVoidPtrSize(&e->inner); }

const ZetEncoderPlugInType *EncoderType();

// The history stores bare pointers, so both the frame's contents and its memory must be released
// by hand.
void DropFrame(RedEncoder *e, ZetPcmFrame *frame) {
    ZetPcmFrameDestruct(frame);
    ZetAllocatorDeallocate(e->allocator, frame, sizeof *frame);
}

// Also run when construction fails after the base is built, so every vector and packet must have
// been constructed by then.
void EncoderDestruct(ZetEncoderPlugIn *instance) {
    RedEncoder *e = Encoder(instance);
    for (size_t i = 0; i < ZetVector_ZetVoidPtrSize(&e->history); ++i)
        DropFrame(e, History(e, i));
    ZetVector_ZetVoidPtrDestruct(&e->history);
    for (size_t i = 0; i < Bindings(e); ++i)
        ZetCodecRelease(Inner(e, i));
    ZetVector_ZetVoidPtrDestruct(&e->inner);
    ZetRedRtpPacketDestruct(&e->current);
    ZetRedRtpPacketDestruct(&e->previous);
    ZetEncoderPlugInDestruct(&e->base);
    // Read out before the destructor call ends the object's lifetime, as it is still needed to
    // return the memory.
    ZetAllocator *allocator = e->allocator;
    e->~RedEncoder();
    ZetAllocatorDeallocate(allocator, e, sizeof *e);
}

// The block collector: an inner encoder's payload becomes the next block of
// the current packet, its offset counted back from the newest frame.
uint32_t CollectBlock(ZetEncoderPlugIn *innerInstance, ZetDataBuffer *payload, ZetEncodedFrameInfo *info,
                      uintptr_t userValue) {
    // The user value is the RED encoder's address, given to each inner encoder by AddEncoder.
    RedEncoder *e = reinterpret_cast<RedEncoder *>(userValue);
    const size_t k = ZetVector_ZetRedRtpBlockSize(&e->current.blocks);
    const size_t n = Bindings(e);
    // The number of blocks already present is this block's position. With three bindings and 160
    // ticks per frame the offsets are 320, 160 and 0. The test on k keeps the unsigned subtraction
    // from wrapping should a surplus block arrive.
    const uint32_t offset = k + 1 < n ? (uint32_t)(n - k - 1) * info->timestampIncrement : 0;
    if (!ZetRedRtpPacketAddBlock(&e->current, ZetEncoderPlugInGetPayloadType(innerInstance), (uint16_t)offset,
                                 payload))
        return 0;
    return payload->length;
}

ZetBool AddEncoder(RedEncoder *e, const ZetSource *source, uint32_t payloadType) {
    ZetMedia format;
    ZetMediaConstruct(&format, payloadType, "", e->allocator);
    // The user value found with the registration is not used; the inner encoder gets this
    // encoder's address so that CollectBlock can find it.
    uintptr_t ignored = 0;
    const ZetEncoderPlugInType *type = ZetEncoderPlugInFindEncoder(&e->base, payloadType, &format, &ignored);
    ZetBool added = ZET_FALSE;
    if (type == nullptr) {
        ENC_ERROR("No encoder plug-in registered for binding %d", (int)payloadType);
    } else if (type == EncoderType()) {
        // A binding that names RED again would build RED inside RED without end.
        ENC_ERROR("RED binding %d names RED itself", (int)payloadType);
    } else if (format.clockRate != e->clockRate) {
        ENC_ERROR("RED Sample Rate of %u does not match %u %s encoder", e->clockRate, format.clockRate,
                  ZetStringCStr(&format.name));
    } else {
        ZetEncoderPlugIn *inner =
            type->Construct(source, &format, e->base.host, reinterpret_cast<uintptr_t>(e), e->allocator);
        if (inner == nullptr) {
            ENC_ERROR("Encoder construct failure for binding %d", (int)payloadType);
        } else {
            // Set before the inner encoder sees a frame: it was built with the real host, so
            // without the override its payload would go out as a packet of its own.
            inner->sendEncodedFrameOverride = CollectBlock;
            ZetVoidPtr pointer = inner;
            added = ZetVector_ZetVoidPtrPushBack(&e->inner, &pointer);
            if (!added)
                ZetCodecRelease(inner);
        }
    }
    ZetMediaDestruct(&format);
    return added;
}

ZetEncoderPlugIn *RedEncoderPlugInEncoderConstruct(const ZetSource *source, const ZetMedia *format,
                                                   ZetClientSender *host, uintptr_t userValue,
                                                   ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(RedEncoder));
    if (memory == nullptr) {
        ENC_ERROR("Failed to allocate the RED encoder");
        return nullptr;
    }
    // The atomic member needs a real constructor call, hence placement new here and the explicit
    // destructor call on release.
    auto *e = new (memory) RedEncoder;
    if (ZetEncoderPlugInConstruct(&e->base, EncoderType(), format, host) == nullptr) {
        ENC_ERROR("Failed to copy the RED encoder's format");
        e->~RedEncoder();
        ZetAllocatorDeallocate(allocator, e, sizeof *e);
        return nullptr;
    }
    e->allocator = allocator;
    e->clockRate = format->clockRate;
    e->storedBitRate = 0;
    e->userValue = userValue;
    // Everything EncoderDestruct touches is set up before the bindings are checked, because a bad
    // binding leads there.
    ZetVector_ZetVoidPtrConstructDefault(&e->inner, allocator);
    ZetVector_ZetVoidPtrConstructDefault(&e->history, allocator);
    ZetRedRtpPacketConstruct(&e->current, allocator);
    ZetRedRtpPacketConstruct(&e->previous, allocator);
    bool ok = format->bindingsPresent && format->bindings.begin != format->bindings.end;
    if (!ok)
        ENC_ERROR("No bindings for RED payload type %u", format->payloadType);
    for (const ZetInt *b = format->bindings.begin; ok && b != format->bindings.end; ++b)
        ok = AddEncoder(e, source, (uint32_t)*b) == ZET_TRUE;
    if (!ok) {
        EncoderDestruct(&e->base);
        return nullptr;
    }
    return &e->base;
}

// The new frame at the back of the history, the oldest dropped past N.
bool Remember(RedEncoder *e, const ZetPcmFrame *pcm) {
    auto *copy = static_cast<ZetPcmFrame *>(ZetAllocatorAllocate(e->allocator, sizeof(ZetPcmFrame)));
    if (copy == nullptr)
        return false;
    ZetPcmFrameConstructCopy(copy, pcm);
    ZetVoidPtr pointer = copy;
    if (!ZetVector_ZetVoidPtrPushBack(&e->history, &pointer)) {
        DropFrame(e, copy);
        return false;
    }
    if (ZetVector_ZetVoidPtrSize(&e->history) > Bindings(e)) {
        // Erasing removes only the pointer, so the frame has to be released while entry 0 still
        // refers to it.
        DropFrame(e, History(e, 0));
        ZetVector_ZetVoidPtrErase(&e->history, e->history.begin);
    }
    return true;
}

// Current may be half filled and must not leak into the next packet. Previous goes too because the
// history has already moved on: kept, its blocks would be one frame too old for the next call's
// reuse. With previous empty, the next call encodes all its frames afresh.
ZetBool Fail(RedEncoder *e) {
    ZetRedRtpPacketClear(&e->previous);
    ZetRedRtpPacketClear(&e->current);
    return ZET_FALSE;
}

ZetBool ProcessFrame(RedEncoder *e, const ZetPcmFrame *pcm, uint64_t captureTime) {
    // This check and the two after it return without Fail: the frame has not entered the history,
    // so previous still lines up with it.
    if (ZetPcmFrameGetSampleRate(pcm) != e->clockRate) {
        ENC_ERROR("Pcm Sample Rate of %u was sent to %u encoder", ZetPcmFrameGetSampleRate(pcm), e->clockRate);
        return ZET_FALSE;
    }
    // The channel count is a divisor further down, so zero is turned away here.
    if (ZetPcmFrameGetNumChannels(pcm) == 0) {
        ENC_ERROR("Pcm frame without channels was sent to the RED encoder");
        return ZET_FALSE;
    }
    if (!Remember(e, pcm)) {
        ENC_ERROR("No room for the RED encoder's history");
        return ZET_FALSE;
    }
    const size_t n = Bindings(e);
    // Until there is a frame for each binding nothing is sent, yet the call succeeds; with two
    // bindings the first frame yields no packet.
    if (ZetVector_ZetVoidPtrSize(&e->history) < n)
        return ZET_TRUE;
    for (size_t i = 0; i < n; ++i) {
        ZetEncoderPlugIn *inner = Inner(e, i);
        ZetPcmFrame *frame = History(e, i);
        const size_t previousBlocks = ZetVector_ZetRedRtpBlockSize(&e->previous.blocks);
        // The history has moved by one since the last packet, so the frame now at i was block i +
        // 1 there. The newest frame has no such block and is encoded each time.
        ZetRedRtpBlock *carried = i + 1 < previousBlocks ? &e->previous.blocks.begin[i + 1] : nullptr;
        // The old block was made by the encoder of the next binding, so it can be reused only if
        // both bindings have the same payload type.
        if (carried != nullptr && carried->payloadType == ZetEncoderPlugInGetPayloadType(inner)) {
            // The previous payload already carries this frame: no second encode.
            const uint32_t samplesPerChannel = ZetPcmFrameGetNumSamples(frame) / ZetPcmFrameGetNumChannels(frame);
            if (!ZetRedRtpPacketAddBlock(&e->current, carried->payloadType,
                                         (uint16_t)((n - i - 1) * samplesPerChannel), &carried->data))
                return Fail(e);
            continue;
        }
        ZetMediaFrame media;
        if (ZetMediaFrameConstructAudio(&media, frame, 0, captureTime, e->allocator) == nullptr)
            return Fail(e);
        // The collector must have run by the time this returns, since the next block's position is
        // taken from the number of blocks collected so far.
        const ZetBool sent = inner->type->SendFrame(inner, &media);
        // Released before the result is looked at, so the failing path needs no release of its
        // own.
        ZetMediaFrameDestruct(&media);
        if (!sent)
            return Fail(e);
    }
    // A block the collector could not take (over 1024 bytes) leaves the payload short.
    if (ZetVector_ZetRedRtpBlockSize(&e->current.blocks) != n) {
        ENC_ERROR("RED payload has %zu blocks for %zu bindings", ZetVector_ZetRedRtpBlockSize(&e->current.blocks), n);
        return Fail(e);
    }
    ZetDataBuffer *payload = ZetRedRtpEncodeToBuf(&e->current, n);
    if (payload == nullptr)
        return Fail(e);
    ZetEncodedFrameInfo info{};
    // Timestamps advance per channel: 320 samples in two channels are 160 ticks.
    info.timestampIncrement = ZetPcmFrameGetNumSamples(pcm) / ZetPcmFrameGetNumChannels(pcm);
    info.marker = 1;
    info.captureTime = (int64_t)captureTime;
    info.sendClass = kRedEncoderPlugInSendClass;
    ZetEncoderPlugInSendEncodedFrame(&e->base, payload, &info, e->userValue, ZET_FALSE);
    // Follows the send, so previous only ever holds a packet that went out; the next frame takes
    // its older blocks from it.
    ZetRedRtpPacketAssign(&e->previous, &e->current);
    ZetRedRtpPacketClear(&e->current);
    return ZET_TRUE;
}

ZetBool RedEncoderPlugInEncoderSendFrame(ZetEncoderPlugIn *instance, ZetMediaFrame *frame) {
    if (frame->head.format.value != kZetMediaFormatPcm)
        return ZET_FALSE;
    return ProcessFrame(Encoder(instance), ZetMediaFrameGetPcmFrame(frame), frame->captureTime);
}

// A payload contains one block per binding, so the rates add up: two inner encoders that answer
// 64000 give 128000.
uint32_t MinBitRate(ZetEncoderPlugIn *instance) {
    RedEncoder *e = Encoder(instance);
    uint32_t sum = 0;
    for (size_t i = 0; i < Bindings(e); ++i)
        sum += Inner(e, i)->type->GetMinBitRate(Inner(e, i));
    return sum;
}

uint32_t MaxBitRate(ZetEncoderPlugIn *instance) {
    RedEncoder *e = Encoder(instance);
    uint32_t sum = 0;
    for (size_t i = 0; i < Bindings(e); ++i)
        sum += Inner(e, i)->type->GetMaxBitRate(Inner(e, i));
    return sum;
}

// Writes the sums: the caller's outputs are results, not running totals.
void BitRateRange(ZetEncoderPlugIn *instance, uint32_t *minimum, uint32_t *maximum) {
    RedEncoder *e = Encoder(instance);
    *minimum = *maximum = 0;
    for (size_t i = 0; i < Bindings(e); ++i) {
        // Start at zero, so an inner encoder that leaves an output unwritten adds nothing to the
        // sum.
        uint32_t low = 0, high = 0;
        Inner(e, i)->type->GetBitRateRange(Inner(e, i), &low, &high);
        *minimum += low;
        *maximum += high;
    }
}

void StoreBitRate(ZetEncoderPlugIn *instance, uint32_t bitsPerSecond) { Encoder(instance)->storedBitRate = bitsPerSecond; }

constexpr ZetEncoderPlugInType kRedEncoderPlugInEncoderType = ZetAudioEncoder::Type({
    .construct = RedEncoderPlugInEncoderConstruct,
    .destruct = EncoderDestruct,
    .sendFrame = RedEncoderPlugInEncoderSendFrame,
    .setBitRate = StoreBitRate, // the inner encoders are not told
    .getMinBitRate = MinBitRate,
    .getMaxBitRate = MaxBitRate,
    .getBitRateRange = BitRateRange,
});

// Lets AddEncoder compare a found type with this table to detect RED inside RED, and gives the
// constructor its type.
const ZetEncoderPlugInType *EncoderType() { return &kRedEncoderPlugInEncoderType; }

} // namespace

const ZetEncoderPlugInType *ZetRedEncoderPlugInGetType(void) { return &kRedEncoderPlugInEncoderType; }

#undef ENC_ERROR
