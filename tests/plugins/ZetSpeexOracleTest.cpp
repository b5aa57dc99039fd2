// The Speex plug-ins against outside coders: our payload bytes against direct
// libspeex calls with the settings the plug-in promises (mode, quality 6/5/8,
// concealment tuning 20, frames back to back), and our payloads decoded by
// libavcodec's native Speex decoder (which shares no code with libspeex)
// against libspeex's own decode, 20 ms at a time.
#include <gtest/gtest.h>
#include <speex/speex.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

#include "ZetAudioPlugInTestSupport.h"
#include "plugins/ZetSpeexPlugIn.h"

using namespace zet_audio_plugin_test;

namespace {

// Direct libspeex: each payload is framesPerPayload frames back to back.
std::vector<Bytes> LibspeexEncode(const SpeexMode *mode, int quality, const Samples &signal, int framesPerPayload) {
    void *state = speex_encoder_init(mode);
    speex_encoder_ctl(state, SPEEX_SET_QUALITY, &quality);
    // The tuning changes which bits the encoder chooses, so it has to equal the plug-in's setting
    // or the payloads would differ although both sides work correctly.
    int tuning = 20;
    speex_encoder_ctl(state, SPEEX_SET_PLC_TUNING, &tuning);
    int frameSize = 0;
    speex_encoder_ctl(state, SPEEX_GET_FRAME_SIZE, &frameSize);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<Bytes> out;
    Samples frame(frameSize);
    const size_t perPayload = (size_t)frameSize * framesPerPayload;
    // Samples that do not fill a payload are left out. ours() stops by the same condition, so both
    // lists have the same length: one second at 8000 Hz in payloads of 480 gives 16, with 320
    // samples unused.
    for (size_t at = 0; at + perPayload <= signal.size(); at += perPayload) {
        // Only the bit buffer starts afresh for each payload. The encoder state runs on, as it
        // does in a plug-in that is fed frame after frame.
        speex_bits_reset(&bits);
        for (int k = 0; k < framesPerPayload; ++k) {
            // The frame is copied out because libspeex takes a non-const pointer to its input,
            // while the signal is const and is needed again by the caller.
            std::copy(signal.begin() + at + k * frameSize, signal.begin() + at + (k + 1) * frameSize, frame.begin());
            speex_encode_int(state, frame.data(), &bits);
        }
        Bytes payload(speex_bits_nbytes(&bits));
        speex_bits_write(&bits, reinterpret_cast<char *>(payload.data()), (int)payload.size());
        out.push_back(payload);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(state);
    return out;
}

Samples LibspeexDecode(const SpeexMode *mode, const std::vector<Bytes> &payloads) {
    // One state decodes all payloads in order, since each frame builds on the ones before it.
    void *state = speex_decoder_init(mode);
    int frameSize = 0;
    speex_decoder_ctl(state, SPEEX_GET_FRAME_SIZE, &frameSize);
    SpeexBits bits;
    speex_bits_init(&bits);
    Samples out, frame(frameSize);
    for (const Bytes &p : payloads) {
        speex_bits_read_from(&bits, reinterpret_cast<const char *>(p.data()), (int)p.size());
        // A payload may hold several frames. A return of 0 means that one was decoded; any other
        // value, for the end of the bits or a damaged stream, ends this payload.
        while (speex_decode_int(state, &bits, frame.data()) == 0)
            out.insert(out.end(), frame.begin(), frame.end());
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(state);
    return out;
}

// libavcodec's native decoder ("speex", not the libspeex wrapper); empty when it has none.
Samples AvcodecDecode(uint32_t sampleRate, const std::vector<Bytes> &payloads) {
    // Looked up by name because a lookup by codec id could return the libspeex wrapper, and the
    // comparison would then run libspeex against itself.
    const AVCodec *codec = avcodec_find_decoder_by_name("speex");
    if (codec == nullptr)
        return {};
    AVCodecContext *context = avcodec_alloc_context3(codec);
    // The payloads come without a Speex stream header, so the rate and the channel count must be
    // set by hand before the decoder is opened.
    context->sample_rate = (int)sampleRate;
    av_channel_layout_default(&context->ch_layout, 1);
    Samples out;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        for (const Bytes &p : payloads) {
            // The packet gets a buffer of its own because libavcodec requires padding bytes behind
            // the data, which a plain vector does not have.
            av_new_packet(packet, (int)p.size());
            std::memcpy(packet->data, p.data(), p.size());
            if (avcodec_send_packet(context, packet) == 0)
                while (avcodec_receive_frame(context, frame) == 0) {
                    // Planar or packed float, or 16-bit: mono either way.
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        // Float samples are scaled by 32768, so 0.5 becomes 16384. A full-scale
                        // 1.0 would become 32768, one more than int16_t can hold, hence the clamp
                        // before rounding.
                        if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT)
                            out.push_back((int16_t)std::lrint(
                                std::clamp(reinterpret_cast<float *>(frame->data[0])[i] * 32768.0f, -32768.0f,
                                           32767.0f)));
                        else
                            out.push_back(reinterpret_cast<int16_t *>(frame->data[0])[i]);
                    }
                    av_frame_unref(frame);
                }
            av_packet_unref(packet);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&context);
    return out;
}

// Mean power relative to full scale, in decibels. A constant 16384 is half of full scale, its
// square a quarter, which gives about -6 dB. The small addend puts silence at -120 dB instead of
// the logarithm of zero. The count must not be 0.
double LevelDb(const Samples &s, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i)
        sum += (double)s[i] * s[i];
    return 10 * std::log10(sum / count / (32768.0 * 32768.0) + 1e-12);
}

class SpeexOracle : public AudioPlugInTest {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ZetSpeexPlugInInitialize()); }
    static void TearDownTestSuite() { ZetSpeexPlugInUninitialize(); }

    // Our payloads for the signal, samplesPerFrame PCM samples a frame.
    std::vector<Bytes> ours(uint32_t clockRate, const Samples &signal, size_t samplesPerFrame) {
        Format format(allocator_, 99, "SPEEX", clockRate);
        ZetEncoderPlugIn *e = makeEncoder(ZetSpeexEncoderPlugInGetType(), format);
        EXPECT_NE(e, nullptr);
        sender_.sent.clear();
        // EXPECT_NE does not end the function, so a failed construction has to be caught here and
        // again before the release.
        for (size_t at = 0; e != nullptr && at + samplesPerFrame <= signal.size(); at += samplesPerFrame) {
            PcmMediaFrame frame(allocator_, Samples(signal.begin() + at, signal.begin() + at + samplesPerFrame),
                                clockRate);
            EXPECT_TRUE(e->type->SendFrame(e, frame.get()));
        }
        if (e != nullptr)
            ZetCodecRelease(e);
        std::vector<Bytes> out;
        for (const auto &s : sender_.sent)
            out.push_back(s.bytes);
        return out;
    }
};

TEST_F(SpeexOracle, PayloadsEqualDirectLibspeexCalls) {
    const struct {
        uint32_t clockRate;
        const SpeexMode *mode;
        int quality;
        int frameSize;
    } modes[] = {{8000, &speex_nb_mode, 6, 160}, {16000, &speex_wb_mode, 5, 320}, {32000, &speex_uwb_mode, 8, 640}};
    // Nine runs, each with new encoders on both sides. A PCM frame of several Speex frames must
    // become one payload, for example 3 * 320 = 960 samples in wideband.
    for (const auto &m : modes)
        for (int framesPerPayload : {1, 2, 3}) {
            const Samples signal = Voiced((size_t)m.clockRate, m.clockRate); // one second
            const std::vector<Bytes> theirs = LibspeexEncode(m.mode, m.quality, signal, framesPerPayload);
            EXPECT_EQ(ours(m.clockRate, signal, (size_t)m.frameSize * framesPerPayload), theirs)
                << m.clockRate << " Hz, " << framesPerPayload << " frames a payload";
        }
}

TEST_F(SpeexOracle, LibavcodecsNativeDecoderHearsWhatLibspeexHears) {
    for (uint32_t clockRate : {8000u, 16000u}) {
        const Samples signal = Voiced(2 * (size_t)clockRate, clockRate);
        // 20 ms, which is one Speex frame at either rate: 160 samples at 8000 Hz and 320 at 16000
        // Hz.
        const size_t frame = clockRate / 50;
        const std::vector<Bytes> payloads = ours(clockRate, signal, frame);
        const Samples reference = LibspeexDecode(clockRate == 8000 ? &speex_nb_mode : &speex_wb_mode, payloads);
        const Samples theirs = AvcodecDecode(clockRate, payloads);
        if (theirs.empty())
            GTEST_SKIP() << "libavcodec has no native Speex decoder";
        // Two seconds are exactly 100 frames, so libspeex must give back as many samples as went
        // in. The native decoder may fall short by one frame.
        ASSERT_EQ(reference.size(), signal.size());
        ASSERT_GE(theirs.size(), reference.size() - frame) << clockRate;
        // 20 ms at a time, past the first 100 ms while both settle: within 3 dB.
        for (size_t at = 5 * frame; at + frame <= reference.size() && at + frame <= theirs.size(); at += frame)
            EXPECT_NEAR(LevelDb(theirs, at, frame), LevelDb(reference, at, frame), 3.0)
                << clockRate << " Hz at sample " << at;
    }
}

} // namespace
