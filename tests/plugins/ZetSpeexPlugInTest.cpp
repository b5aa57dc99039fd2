// The Speex plug-ins on the recording host: frames per payload and timestamp
// steps, refused PCM frames, late packets, counted losses and concealment,
// construction by clock rate and the bit-rate estimate. Frame counts are read
// back with libspeex's own decoder.
#include <gtest/gtest.h>
#include <speex/speex.h>

#include "ZetAudioPlugInTestSupport.h"
#include "plugins/ZetSpeexPlugIn.h"

using namespace zet_audio_plugin_test;

namespace {

// Speex frames in a payload, counted by libspeex's decoder for the mode.
int FramesIn(const Bytes &payload, const SpeexMode *mode) {
    // A new decoder for each count, so neither the codec under test nor an earlier count can
    // influence it. The mode must be the one the payload was encoded with.
    void *decoder = speex_decoder_init(mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    speex_bits_read_from(&bits, reinterpret_cast<const char *>(payload.data()), (int)payload.size());
    int frameSize = 0;
    speex_decoder_ctl(decoder, SPEEX_GET_FRAME_SIZE, &frameSize);
    std::vector<int16_t> out(frameSize);
    int frames = 0;
    // Frames are counted until libspeex reports something other than 0, so the bits that fill up
    // the last byte do not count as a frame.
    while (speex_decode_int(decoder, &bits, out.data()) == 0)
        ++frames;
    speex_bits_destroy(&bits);
    speex_decoder_destroy(decoder);
    return frames;
}

// Fixture with a fresh wideband mono encoder and decoder for each test, so sequence numbers and
// codec state start anew. Tests that build further codecs release those themselves.
class Speex : public AudioPlugInTest {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ZetSpeexPlugInInitialize()); }
    static void TearDownTestSuite() { ZetSpeexPlugInUninitialize(); }
    void SetUp() override {
        encoder_ = makeEncoder(ZetSpeexEncoderPlugInGetType(), format_);
        decoder_ = makeDecoder(ZetSpeexDecoderPlugInGetType(), format_);
        ASSERT_NE(encoder_, nullptr);
        ASSERT_NE(decoder_, nullptr);
    }
    void TearDown() override {
        ZetCodecRelease(encoder_);
        ZetCodecRelease(decoder_);
    }
    // Sends one voiced PCM frame of the given size through encoder_ and hands back the plug-in's
    // own answer, so that refusals can be tested as well.
    ZetBool encode(size_t samples, uint32_t rate = 16000, uint64_t captureTime = 0) {
        PcmMediaFrame frame(allocator_, Voiced(samples, rate), rate, 1, captureTime);
        return encoder_->type->SendFrame(encoder_, frame.get());
    }
    // One wideband payload per 20 ms of the voiced signal.
    std::vector<Bytes> payloads(size_t count) {
        // The slices come from one continuous signal and go through encoder_, whose state moves
        // on. Everything in sender_.sent is collected, so packets sent earlier in the test would
        // show up in the result too.
        const Samples signal = Voiced(320 * count, 16000);
        for (size_t i = 0; i < count; ++i) {
            PcmMediaFrame frame(allocator_, Samples(signal.begin() + 320 * i, signal.begin() + 320 * (i + 1)), 16000);
            EXPECT_TRUE(encoder_->type->SendFrame(encoder_, frame.get()));
        }
        std::vector<Bytes> out;
        for (const auto &s : sender_.sent)
            out.push_back(s.bytes);
        sender_.sent.clear();
        return out;
    }
    size_t logged(const std::string &message) const {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.message == message;
        return n;
    }

    Format format_{allocator_, 100, "SPEEX", 16000};
    ZetEncoderPlugIn *encoder_ = nullptr;
    ZetDecoderPlugIn *decoder_ = nullptr;
};

TEST_F(Speex, EveryWholeSpeexFrameOfAPcmFrameGoesIntoOnePayload) {
    // The two calls differ in size only: 320 samples hold one wideband frame and 640 hold two, yet
    // each call must give exactly one packet. The timestamp step follows the PCM size.
    ASSERT_TRUE(encode(320, 16000, 555));
    ASSERT_TRUE(encode(640));
    ASSERT_EQ(sender_.sent.size(), 2u);
    EXPECT_EQ(FramesIn(sender_.sent[0].bytes, &speex_wb_mode), 1);
    EXPECT_EQ(sender_.sent[0].info.timestampIncrement, 320u);
    EXPECT_EQ(sender_.sent[0].info.marker, 1u);
    EXPECT_EQ(sender_.sent[0].info.sendClass, 1u);
    EXPECT_EQ(sender_.sent[0].info.captureTime, 555);
    EXPECT_EQ(FramesIn(sender_.sent[1].bytes, &speex_wb_mode), 2);
    EXPECT_EQ(sender_.sent[1].info.timestampIncrement, 640u);
}

TEST_F(Speex, PcmFramesThatDoNotFitAreRefusedWithNothingSent) {
    // 319 is one sample short of a frame, 480 is one and a half frames, and 160 at 8000 Hz would
    // suit a narrowband encoder but not this one. The message texts repeat the plug-in's wording,
    // double space included, so they have to change together.
    const struct {
        size_t samples;
        uint32_t rate;
        const char *message;
    } cases[] = {
        {319, 16000, "Pcm Frame size  319 is smaller then 320 that is allowed by Speex"},
        {480, 16000, "Pcm Frame size 480 is not a whole number of Speex frames of 320"},
        {160, 8000, "Pcm Sample Rate of 8000 was sent to 16000 encoder"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(encode(c.samples, c.rate)) << c.message;
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, c.message), 1u) << c.message;
    }
    // 320 instants on each of two channels: rate and length fit, so only the channel count can be
    // the reason for the refusal.
    PcmMediaFrame stereo(allocator_, Voiced(320, 16000, 2), 16000, 2);
    EXPECT_FALSE(encoder_->type->SendFrame(encoder_, stereo.get()));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Number of Audio Channels 2 does not match 1 that is configured by Speex"),
              1u);
    EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(Speex, TheModeFollowsTheClockRateAndZeroBuildsNothing) {
    const struct {
        uint32_t clockRate;
        const SpeexMode *mode;
        size_t frame;
    } cases[] = {{8000, &speex_nb_mode, 160}, {16000, &speex_wb_mode, 320}, {32000, &speex_uwb_mode, 640}};
    // Each clock rate gets exactly 20 ms of sound. Reading the payload back with the expected mode
    // shows that the plug-in chose that mode.
    for (const auto &c : cases) {
        Format format(allocator_, 99, "SPEEX", c.clockRate);
        ZetEncoderPlugIn *e = makeEncoder(ZetSpeexEncoderPlugInGetType(), format);
        ASSERT_NE(e, nullptr);
        sender_.sent.clear();
        PcmMediaFrame frame(allocator_, Voiced(c.frame, c.clockRate), c.clockRate);
        ASSERT_TRUE(e->type->SendFrame(e, frame.get())) << c.clockRate;
        ASSERT_EQ(sender_.sent.size(), 1u);
        EXPECT_EQ(FramesIn(sender_.sent[0].bytes, c.mode), 1) << c.clockRate;
        ZetCodecRelease(e);
    }
    Format none(allocator_, 99, "SPEEX", 0);
    EXPECT_EQ(makeEncoder(ZetSpeexEncoderPlugInGetType(), none), nullptr);
    EXPECT_EQ(makeDecoder(ZetSpeexDecoderPlugInGetType(), none), nullptr);
    // Both constructions fail, but this text is logged once. It names Remote, as the decoder's
    // messages in the other tests do.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Unable to find sample Rate from Remote"), 1u);
}

TEST_F(Speex, TheEstimateAddsPacketOverheadToLibspeexsRate) {
    uint32_t minimum = 1, maximum = 1;
    // The outputs start at 1, so the check would notice if the call left them alone or added to
    // them.
    encoder_->type->GetBitRateRange(encoder_, &minimum, &maximum);
    EXPECT_EQ(minimum, 15000u); // before the first frame
    EXPECT_EQ(maximum, 15000u);
    ASSERT_TRUE(encode(320));
    // Wideband quality 5 is 16800 bps in libspeex; 50 packets a second of 488 bits.
    EXPECT_EQ(encoder_->type->GetMinBitRate(encoder_), 16800u + 488u * 50);
    // 16000 / 320 makes the 50 packets a second, so the overhead is 24400 bps and the sum 41200.
    // The encoder has one fixed quality, hence the same minimum and maximum.
    EXPECT_EQ(encoder_->type->GetMaxBitRate(encoder_), 16800u + 488u * 50);
}

TEST_F(Speex, SequenceNumbersDecideLossAndConcealment) {
    const std::vector<Bytes> p = payloads(30);
    struct Packet {
        uint16_t sequence;
        uint32_t frame; // timestamp in frames of 320
        size_t payload;
        bool accepted;
    };
    // Losses come from the sequence numbers and concealment from the timestamps. From 10 to 14
    // three packets are missing and frames 1 to 3 are filled in before frame 4. From 10 to 15 four
    // are counted, but a gap of four frames is too long to fill. A jump from 10 to 35 is not
    // treated as loss at all.
    const struct {
        const char *name;
        std::vector<Packet> packets;
        std::vector<uint32_t> lost;
        uint32_t concealed;
        std::vector<uint32_t> frameTimes; // timestamps handed over, in frames
    } cases[] = {
        {"one lost packet is counted and concealed first",
         {{10, 0, 0, true}, {12, 2, 2, true}}, {1}, 1, {0, 1, 2}},
        {"a packet one below the expected is dropped",
         {{10, 0, 0, true}, {11, 1, 1, true}, {10, 0, 0, false}}, {}, 0, {0, 1}},
        {"a gap of 25 counts and conceals nothing",
         {{10, 0, 0, true}, {35, 25, 25 % 30, true}}, {}, 0, {0, 25}},
        {"a timestamp gap of three frames conceals three",
         {{10, 0, 0, true}, {14, 4, 4, true}}, {3}, 3, {0, 1, 2, 3, 4}},
        {"a timestamp gap of four frames conceals none",
         {{10, 0, 0, true}, {15, 5, 5, true}}, {4}, 0, {0, 5}},
        {"65535 then 0 is in order",
         {{65535, 0, 0, true}, {0, 1, 1, true}}, {}, 0, {0, 1}},
    };
    for (const auto &c : cases) {
        // The expected sequence number and timestamp live in the decoder, so each case needs a new
        // one; otherwise its first packet would be measured against the case before.
        ZetDecoderPlugIn *d = makeDecoder(ZetSpeexDecoderPlugInGetType(), format_);
        ASSERT_NE(d, nullptr);
        // Wipes the frames and counters of the previous case. The assignment leaves the object
        // itself in place, so the decoder built just above still reports to it.
        receiver_ = {};
        receiver_.elapsedScript.clear();
        for (const Packet &k : c.packets)
            EXPECT_EQ(receive(d, k.sequence, 1000 + 320 * k.frame, p[k.payload]) == ZET_TRUE, k.accepted)
                << c.name << ": packet " << k.sequence;
        EXPECT_EQ(receiver_.lostCalls, c.lost) << c.name;
        EXPECT_EQ(receiver_.concealed, c.concealed) << c.name;
        // Turns the timestamps back into frame numbers: 1320 becomes (1320 - 1000) / 320 = 1.
        // Concealed frames appear here too, in playing order, and a dropped packet leaves no
        // entry.
        std::vector<uint32_t> times;
        for (uint32_t t : receiver_.elapsedAsked)
            times.push_back((t - 1000) / 320);
        EXPECT_EQ(times, c.frameTimes) << c.name;
        for (const auto &f : receiver_.frames) {
            EXPECT_EQ(f.samples.size(), 320u) << c.name;
            EXPECT_EQ(f.sampleRate, 16000u) << c.name;
            EXPECT_EQ(f.name, "SPEEX") << c.name;
        }
        ZetCodecRelease(d);
    }
    // The log covers all cases together. Only the first one misses exactly one packet; the others
    // that count losses report 3 and 4.
    EXPECT_EQ(logged("Remote Missing 1 packets"), 1u);
    EXPECT_EQ(logged("Remote Dropping an out of order packet"), 1u);
    EXPECT_EQ(logged("Remote Concealing 320 samples with timestamp:1320"), 2u); // the lost packet and the first of three
    // 1960 is 1000 + 3 * 320, the last of the three concealed frames.
    EXPECT_EQ(logged("Remote Concealing 320 samples with timestamp:1960"), 1u);
}

TEST_F(Speex, AKeptFrameKeepsItsSamplesThroughTheNextPacket) {
    const std::vector<Bytes> p = payloads(2);
    ZetPcmFrame kept;
    Samples first;
    bool keeping = false;
    // Copies only the first frame handed over. The locals are captured by reference, so no packet
    // may be received once the test body has ended.
    receiver_.onMedia = [&](ZetMediaFrameBase *head) {
        if (!keeping) {
            ZetPcmFrameConstructCopy(&kept, ZetMediaFrameGetPcmFrame(reinterpret_cast<ZetMediaFrame *>(head)));
            keeping = true;
        }
    };
    ASSERT_TRUE(receive(decoder_, 1, 0, p[0]));
    // The recorder's samples serve as the reference, taken before the second packet can touch any
    // decoder buffer.
    first = receiver_.frames[0].samples;
    ASSERT_TRUE(receive(decoder_, 2, 320, p[1]));
    ASSERT_TRUE(keeping);
    const int16_t *samples = ZetPcmFrameGetSamples(&kept);
    EXPECT_EQ(Samples(samples, samples + 320), first);
    // Makes the check above meaningful: had both packets decoded to the same samples, an
    // overwritten frame would go unnoticed.
    EXPECT_NE(receiver_.frames[1].samples, first);
    ZetPcmFrameDestruct(&kept);
}

TEST_F(Speex, TwoChannelsTravelInBandAndStepTimestampsBySampleInstants) {
    Format stereo(allocator_, 100, "SPEEX", 16000, 2);
    ZetEncoderPlugIn *e = makeEncoder(ZetSpeexEncoderPlugInGetType(), stereo);
    ZetDecoderPlugIn *d = makeDecoder(ZetSpeexDecoderPlugInGetType(), stereo);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(d, nullptr);
    // 640 instants on two channels are 1280 values, enough for two Speex frames.
    const Samples signal = Voiced(640, 16000, 2);
    PcmMediaFrame frame(allocator_, signal, 16000, 2);
    ASSERT_TRUE(e->type->SendFrame(e, frame.get()));
    // libspeex's stereo call mixes the channels to mono inside the buffer it is given. The frame
    // belongs to the caller, so the plug-in has to work on a copy, and all 1280 values must still
    // be as they were.
    EXPECT_EQ(Samples(ZetPcmFrameGetSamples(ZetMediaFrameGetPcmFrame(frame.get())),
                      ZetPcmFrameGetSamples(ZetMediaFrameGetPcmFrame(frame.get())) + signal.size()),
              signal)
        << "the borrowed frame was folded in place";
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].info.timestampIncrement, 640u); // per channel
    ASSERT_TRUE(receive(d, 1, 7000, sender_.sent[0].bytes));
    ASSERT_EQ(receiver_.frames.size(), 2u);
    EXPECT_EQ(receiver_.frames[0].channels, 2u);
    EXPECT_EQ(receiver_.frames[0].samples.size(), 640u);
    // The second frame of the payload is 320 instants later, not 640, although each frame holds
    // 640 interleaved values. Counting values would play stereo at half speed.
    EXPECT_EQ(receiver_.elapsedAsked, (std::vector<uint32_t>{7000, 7320}));
    ZetCodecRelease(e);
    ZetCodecRelease(d);
}

TEST_F(Speex, GarbageAndEmptyPayloadsEndWithoutFrames) {
    EXPECT_FALSE(receive(decoder_, 1, 0, {}, false));
    EXPECT_TRUE(receive(decoder_, 2, 0, {}));
    Bytes noise(200);
    // A fixed pattern keeps the test repeatable. The factor is odd, so no value comes twice within
    // the 200 bytes.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = (uint8_t)(i * 37 + 11);
    // The result is left unchecked, since arbitrary bits may happen to decode as frames. What must
    // hold is that every frame handed over has the full 320 samples.
    receive(decoder_, 3, 320, noise);
    for (const auto &f : receiver_.frames)
        EXPECT_EQ(f.samples.size(), 320u);
}

} // namespace
