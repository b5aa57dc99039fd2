// The Speex and RED plug-ins per 20 ms wideband frame beside direct libspeex
// calls on the same frames: encoding a PCM frame into a payload, and decoding
// a payload into PCM frames handed to the host. The plug-ins run on a host
// that takes every call and keeps nothing. Ratio lines are libspeex / ours
// (near 1: the plug-in adds little around the codec).
#include <benchmark/benchmark.h>
#include <speex/speex.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchRatio.h"
#include "plugins/ZetRedPlugIn.h"
#include "plugins/ZetSpeexPlugIn.h"

namespace {

constexpr uint32_t kRate = 16000;
// 20 ms of mono: 16000 * 0.020 = 320 samples. Fifty such frames make the 16000 samples of the
// signal.
constexpr uint32_t kFrame = 320;
constexpr size_t kFrames = 50; // one second, cycled

// Builds a speech-like signal: twelve harmonics of a pitch that swings between 100 and 160 Hz,
// under a 4 Hz loudness curve that runs from 0.1 to 1.0.
std::vector<int16_t> Voiced() {
    std::vector<int16_t> out(kFrame * kFrames);
    double phase = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = (double)i / kRate;
        // The phase is summed step by step because the pitch changes with time; computing it as
        // pitch times t would bend the frequency away from the intended one.
        phase += 2 * M_PI * (130 + 30 * std::sin(2 * M_PI * 1.3 * t)) / kRate;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h;
        // The weights 1/h add up to about 3.1 for twelve harmonics, so the value stays below 5000
        // * 3.11 = 15550 and fits 16 bits.
        out[i] = (int16_t)(5000 * (0.55 + 0.45 * std::sin(2 * M_PI * 4 * t)) * v);
    }
    return out;
}

// ---- A host that takes every call and keeps nothing but the last payload.

std::vector<uint8_t> gLastPayload;
ZetMedia gSpeexFormat;

// Copies the payload out, since Payloads reads it after SendFrame has returned. The returned
// length reports the whole payload as sent.
uint32_t Send(ZetClientSender *, ZetDataBuffer *payload, const ZetEncodedFrameInfo *, uintptr_t, ZetBool) {
    gLastPayload.assign(payload->data, payload->data + payload->length);
    return payload->length;
}
// Answers with Speex whatever payload type number is asked for, and with null when the format
// cannot be assigned.
const ZetEncoderPlugInType *FindEncoder(ZetClientSender *, uint32_t, ZetMedia *format, uintptr_t *userValue) {
    *userValue = 0;
    return ZetMediaAssign(format, &gSpeexFormat) != nullptr ? ZetSpeexEncoderPlugInGetType() : nullptr;
}
const ZetDecoderPlugInType *FindDecoder(ZetClientReceiver *, uint32_t, ZetMedia *format, uintptr_t *userValue) {
    *userValue = 0;
    return ZetMediaAssign(format, &gSpeexFormat) != nullptr ? ZetSpeexDecoderPlugInGetType() : nullptr;
}

// The entries are matched to the host's fields by position, so their order must follow the
// struct's declaration. Calls that return a truth value report success and the numeric queries
// return 0.
constexpr ZetCodecPlugInHost kBenchHost = {
    Send,
    [](ZetClientSender *) -> uint32_t { return 0; },
    [](ZetClientSender *, uint32_t) -> ZetBool { return ZET_TRUE; },
    [](ZetClientReceiver *, ZetMediaFrameBase *frame) { benchmark::DoNotOptimize(frame); },
    [](ZetClientReceiver *, ZetBool) {},
    [](ZetClientReceiver *, uint32_t, uint32_t) {},
    [](ZetClientReceiver *) {},
    [](ZetClientReceiver *) {},
    [](ZetClientReceiver *, uint16_t) -> ZetBool { return ZET_TRUE; },
    [](ZetClientReceiver *, uint16_t) -> ZetBool { return ZET_TRUE; },
    [](ZetClientReceiver *, uint32_t) -> int64_t { return 0; },
    [](ZetClientReceiver *, uint32_t, uint32_t) -> int64_t { return 0; },
    [](ZetClientReceiver *, uint32_t) {},
    [](ZetClientReceiver *, uint32_t) {},
    [](ZetClientReceiver *, ZetString *name) -> ZetBool {
        return ZetStringAssignCStr(name, "bench") != nullptr ? ZET_TRUE : ZET_FALSE;
    },
    FindEncoder,
    FindDecoder,
};

// Any non-null host: the bench host never looks at it.
ZetClientSender *const kSender = reinterpret_cast<ZetClientSender *>(&gLastPayload);
ZetClientReceiver *const kReceiver = reinterpret_cast<ZetClientReceiver *>(&gLastPayload);

// Holds what the plug-ins are constructed with. Its constructor also fills the global
// gSpeexFormat, so it has to run before that format is used.
struct Formats {
    ZetMedia red;
    ZetSource source;
    Formats() {
        ZetAllocator *heap = ZetAllocatorGetDefault();
        ZetMediaConstruct(&gSpeexFormat, 100, "SPEEX", heap);
        gSpeexFormat.clockRate = kRate;
        ZetMediaConstruct(&red, 97, "RED", heap);
        red.clockRate = kRate;
        red.bindingsPresent = ZET_TRUE;
        // Both bindings name payload type 100, the number gSpeexFormat is constructed with above.
        for (ZetInt b : {100, 100})
            ZetVector_ZetIntPushBack(&red.bindings, &b);
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_AUDIO, 1, heap);
    }
};

// Built on the first call and kept until the program ends. main calls it ahead of the benchmarks,
// so its cost falls in none of them.
Formats &TheFormats() {
    static Formats formats;
    return formats;
}

// The PCM frames as media frames.
struct Input {
    std::vector<ZetPcmFrame> pcm;
    std::vector<ZetMediaFrame> media;
    // Both vectors get their full size up front, so the frames keep their addresses while they are
    // constructed in place. Frame i takes 320 samples from offset i * 320; frame 3 starts at
    // sample 960.
    Input() : pcm(kFrames), media(kFrames) {
        const std::vector<int16_t> signal = Voiced();
        for (size_t i = 0; i < kFrames; ++i) {
            ZetPcmFrameConstruct(&pcm[i], 16, kRate, 1, ZetAllocatorGetDefault());
            ZetPcmFrameSetSamples(&pcm[i], kFrame, signal.data() + i * kFrame);
            ZetMediaFrameConstructAudio(&media[i], &pcm[i], 0, 0, ZetAllocatorGetDefault());
        }
    }
    // Each media frame goes before the PCM frame it was constructed from, the reverse of the
    // construction order.
    ~Input() {
        for (size_t i = 0; i < kFrames; ++i) {
            ZetMediaFrameDestruct(&media[i]);
            ZetPcmFrameDestruct(&pcm[i]);
        }
    }
};

// The payloads of an encoder table over the frames.
std::vector<std::vector<uint8_t>> Payloads(const ZetEncoderPlugInType *type, const ZetMedia *format) {
    Input input;
    ZetEncoderPlugIn *e = type->Construct(&TheFormats().source, format, kSender, 0, ZetAllocatorGetDefault());
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < kFrames; ++i) {
        // Clearing first tells a frame that sent nothing from one that did; otherwise the previous
        // payload would be stored again. Frames without a payload are left out, so the result can
        // be shorter than kFrames.
        gLastPayload.clear();
        if (e->type->SendFrame(e, &input.media[i]) && !gLastPayload.empty())
            out.push_back(gLastPayload);
    }
    ZetCodecRelease(e);
    return out;
}

// Times SendFrame alone. One encoder lives through all iterations, so its state carries on from
// frame to frame, also when the index wraps from 49 to 0.
void OursEncode(benchmark::State &state, bool red) {
    const ZetMedia *format = red ? &TheFormats().red : &gSpeexFormat;
    const ZetEncoderPlugInType *type = red ? ZetRedEncoderPlugInGetType() : ZetSpeexEncoderPlugInGetType();
    Input input;
    ZetEncoderPlugIn *e = type->Construct(&TheFormats().source, format, kSender, 0, ZetAllocatorGetDefault());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(e->type->SendFrame(e, &input.media[i]));
        i = (i + 1) % kFrames;
    }
    ZetCodecRelease(e);
}

void LibspeexEncode(benchmark::State &state) {
    const std::vector<int16_t> signal = Voiced();
    void *encoder = speex_encoder_init(&speex_wb_mode);
    int quality = 5, tuning = 20;
    speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
    // The tuning value is the packet loss, in percent, that the encoder should expect.
    speex_encoder_ctl(encoder, SPEEX_SET_PLC_TUNING, &tuning);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> frame(kFrame);
    char out[1280];
    size_t i = 0;
    for (auto _ : state) {
        // speex_encode_int takes a non-const pointer, so it works on a scratch copy and the signal
        // stays the same for the next cycle.
        std::memcpy(frame.data(), signal.data() + i * kFrame, kFrame * 2);
        // Without the reset the bits of this frame would be added to those of the frames before
        // it.
        speex_bits_reset(&bits);
        speex_encode_int(encoder, frame.data(), &bits);
        // speex_bits_write returns the number of bytes written. Storing them in gLastPayload costs
        // the same copy that Send makes on the plug-in side.
        gLastPayload.assign(out, out + speex_bits_write(&bits, out, sizeof out));
        i = (i + 1) % kFrames;
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(encoder);
}

void OursDecode(benchmark::State &state, bool red) {
    const ZetMedia *format = red ? &TheFormats().red : &gSpeexFormat;
    // The matching encoder plug-in makes the payloads before the timed loop, so encoding is not
    // part of the decode time.
    const std::vector<std::vector<uint8_t>> payloads =
        Payloads(red ? ZetRedEncoderPlugInGetType() : ZetSpeexEncoderPlugInGetType(), format);
    ZetDecoderPlugIn *d = (red ? ZetRedDecoderPlugInGetType() : ZetSpeexDecoderPlugInGetType())
                              ->Construct(&TheFormats().source, format, kReceiver, 0, ZetAllocatorGetDefault());
    ZetRtpHeader header;
    std::memset(&header, 0, sizeof header);
    size_t i = 0;
    for (auto _ : state) {
        // The payload is built and destructed inside the loop, so our figure includes wrapping the
        // bytes as well as decoding them.
        ZetMediaPayload payload;
        ZetMediaPayloadConstruct(&payload, ZetAllocatorGetDefault());
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, payloads[i].data(),
                                          payloads[i].size(), ZetAllocatorGetDefault());
        ZetMediaPayloadAddEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        // The header keeps advancing when the payloads start over, so the decoder sees one
        // unbroken stream: sequence 1 at timestamp 320, then 2 at 640.
        ++header.sequenceNumber;
        header.timestamp += kFrame;
        benchmark::DoNotOptimize(d->type->ReceivePacket(d, &header, &payload));
        ZetMediaPayloadDestruct(&payload);
        i = (i + 1) % payloads.size();
    }
    ZetCodecRelease(d);
}

void LibspeexDecode(benchmark::State &state) {
    // Uses the Speex plug-in's own payloads, so both decoders work on the same bytes.
    const std::vector<std::vector<uint8_t>> payloads = Payloads(ZetSpeexEncoderPlugInGetType(), &gSpeexFormat);
    void *decoder = speex_decoder_init(&speex_wb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> frame(kFrame);
    size_t i = 0;
    for (auto _ : state) {
        speex_bits_read_from(&bits, reinterpret_cast<const char *>(payloads[i].data()), (int)payloads[i].size());
        // A packet may hold several frames. The call returns 0 for each decoded frame and a
        // nonzero value at the end of the bits, which ends the loop.
        while (speex_decode_int(decoder, &bits, frame.data()) == 0)
            benchmark::DoNotOptimize(frame.data());
        i = (i + 1) % payloads.size();
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(decoder);
}

// The second argument becomes part of the reported name, as in "OursEncode/speex". The rows in
// main look the times up by these names, so both must change together.
BENCHMARK_CAPTURE(OursEncode, speex, false);
BENCHMARK_CAPTURE(OursEncode, red, true);
BENCHMARK(LibspeexEncode);
BENCHMARK_CAPTURE(OursDecode, speex, false);
BENCHMARK_CAPTURE(OursDecode, red, true);
BENCHMARK(LibspeexDecode);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!ZetSpeexPlugInInitialize() || !ZetRedPlugInInitialize())
        return 1;
    TheFormats();
    // The plug-ins reach Send and the other callbacks through this host, so it is set before the
    // benchmarks construct an encoder or decoder.
    ZetCodecPlugInSetHost(&kBenchHost);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nTime per 20 ms frame, direct libspeex over ours (above 1: ours is faster)\n");
    // The RED rows are also set against plain Speex, so their ratios include the whole cost of the
    // RED layer.
    reporter.PrintRatios({
        {"Speex encode", "LibspeexEncode", "OursEncode/speex"},
        {"RED encode", "LibspeexEncode", "OursEncode/red"},
        {"Speex decode", "LibspeexDecode", "OursDecode/speex"},
        {"RED decode", "LibspeexDecode", "OursDecode/red"},
    });
    // Takes down in reverse order: the host first, then RED, then Speex.
    ZetCodecPlugInSetHost(nullptr);
    benchmark::Shutdown();
    ZetRedPlugInUninitialize();
    ZetSpeexPlugInUninitialize();
    return 0;
}
