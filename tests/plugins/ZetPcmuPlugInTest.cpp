// The PCMU plug-ins on the recording host: the ends of the µ-law scale worked
// by hand, sequence numbers against loss and lateness, what a sent payload
// and a decoded frame carry, refusals and allocation failures.
#include <gtest/gtest.h>

#include "ZetAudioPlugInTestSupport.h"
#include "plugins/ZetPcmuPlugIn.h"
#include "support/ZetFailAtAllocator.h"

using namespace zet_audio_plugin_test;

namespace {

// Drives a PCMU encoder and decoder through recording hosts and checks what reaches them. The
// encoder's payloads collect in sender_, the decoder's frames and loss reports in receiver_, and
// allocator_ lets a test make allocations fail. The decoder remembers sequence numbers between
// packets, so tests feed it rising numbers unless lateness is the point, and each loss case builds
// a fresh decoder.
class Pcmu : public AudioPlugInTest {
  protected:
    void SetUp() override {
        encoder_ = makeEncoder(ZetPcmuEncoderPlugInGetType(), format_, 77);
        decoder_ = makeDecoder(ZetPcmuDecoderPlugInGetType(), format_);
        ASSERT_NE(encoder_, nullptr);
        ASSERT_NE(decoder_, nullptr);
    }
    void TearDown() override {
        ZetCodecRelease(encoder_);
        ZetCodecRelease(decoder_);
    }
    ZetBool encode(const Samples &samples, uint64_t captureTime = 0, uint32_t bitsPerSample = 16) {
        PcmMediaFrame frame(allocator_, samples, 8000, 1, captureTime, bitsPerSample);
        return encoder_->type->SendFrame(encoder_, frame.get());
    }

    Format format_{allocator_, 0, "PCMU", 8000};
    ZetEncoderPlugIn *encoder_ = nullptr;
    ZetDecoderPlugIn *decoder_ = nullptr;
};

TEST_F(Pcmu, TheEndsOfTheScaleEncodeAndDecodeAsWorkedByHand) {
    // Clipped to 32635 first, so the most negative sample takes the largest negative code.
    ASSERT_TRUE(encode({-32768, -32635, 32767, 0}));
    ASSERT_EQ(sender_.sent.size(), 1u);
    // Magnitude 32635 plus the bias 132 is 32767: exponent 7, mantissa 15. With the sign bit that
    // is 0xFF, inverted to 0x00; without it 0x7F, inverted to 0x80. Zero gives 132, exponent 0 and
    // mantissa 0, so 0x00 inverts to 0xFF.
    EXPECT_EQ(sender_.sent[0].bytes, (Bytes{0x00, 0x00, 0x80, 0xFF}));

    // µ-law has two zeros, 0xFF and 0x7F. The extremes come back as 32124, not 32635: ((15 * 8 +
    // 132) << 7) - 132 = 32124.
    const struct {
        uint8_t code;
        int16_t sample;
    } decodes[] = {{0xFF, 0}, {0x7F, 0}, {0x00, -32124}, {0x80, 32124}};
    uint16_t sequence = 100;
    for (const auto &c : decodes) {
        ASSERT_TRUE(receive(decoder_, sequence++, 0, {c.code}));
        EXPECT_EQ(receiver_.frames.back().samples, Samples{c.sample}) << "code " << int(c.code);
    }
}

TEST_F(Pcmu, SequenceNumbersDecideLossAndLateness) {
    struct Step {
        uint16_t sequence;
        bool accepted;
    };
    // The loss is the count of numbers skipped: 11 to 15 misses 12, 13 and 14. From 10 to 30
    // misses 19 and is reported; from 10 to 31 misses 20 and is not, though the packet is still
    // accepted. From 65535 to 0 is one step forward in 16 bits.
    const struct {
        const char *name;
        std::vector<Step> steps;
        std::vector<uint32_t> lost; // AddLostPackets arguments
    } cases[] = {
        {"a gap of 3 counted, then a late packet dropped", {{10, true}, {11, true}, {15, true}, {12, false}}, {3}},
        {"a repeated packet dropped", {{10, true}, {10, false}}, {}},
        {"a jump of 20 counts nothing", {{10, true}, {31, true}}, {}},
        {"a jump of 19 counts all", {{10, true}, {30, true}}, {19}},
        {"65535 then 0 in order", {{65534, true}, {65535, true}, {0, true}}, {}},
        {"the first packet counts no loss", {{40000, true}, {40001, true}}, {}},
    };
    for (const auto &c : cases) {
        ZetDecoderPlugIn *decoder = makeDecoder(ZetPcmuDecoderPlugInGetType(), format_);
        ASSERT_NE(decoder, nullptr);
        receiver_.lostCalls.clear();
        for (const Step &s : c.steps)
            EXPECT_EQ(receive(decoder, s.sequence, 0, {0x55, 0x66}) == ZET_TRUE, s.accepted)
                << c.name << ": packet " << s.sequence;
        EXPECT_EQ(receiver_.lostCalls, c.lost) << c.name;
        ZetCodecRelease(decoder);
    }
}

TEST_F(Pcmu, PacketsWithoutPayloadAreRefusedButStillAdvanceTheSequence) {
    EXPECT_FALSE(receive(decoder_, 10, 0, {}, false));
    EXPECT_FALSE(receive(decoder_, 11, 0, {}));
    EXPECT_TRUE(receive(decoder_, 12, 0, {0xFF}));
    // Packet 12 directly follows the refused 11; had the decoder noted only 10, it would report
    // one lost packet.
    EXPECT_TRUE(receiver_.lostCalls.empty());
    EXPECT_EQ(receiver_.frames.size(), 1u);
}

TEST_F(Pcmu, ASentPayloadCarriesOneByteASampleAndItsFrameInfo) {
    const Samples samples(160, 1000);
    ASSERT_TRUE(encode(samples, 123456789));
    ASSERT_EQ(sender_.sent.size(), 1u);
    const ZetRecordingSender::Sent &sent = sender_.sent[0];
    // 1132 has its top bit at position 10, which gives exponent 3, and the next four bits are
    // 0001. The positive code 0x31 with all bits inverted is 0xCE.
    EXPECT_EQ(sent.bytes, Bytes(160, 0xCE)); // 1000 + 132 = 0x470: exponent 3, mantissa 0xE
    EXPECT_EQ(sent.info.timestampIncrement, 160u);
    EXPECT_EQ(sent.info.captureTime, 123456789);
    EXPECT_EQ(sent.info.sendClass, 1u);
    EXPECT_EQ(sent.info.marker + sent.info.fecProtect + sent.info.fecGroupEnd + sent.info.cache +
                  sent.info.intraSlice + sent.info.idrStart + sent.info.priority,
              0);
    EXPECT_EQ(sent.userValue, 77u);
    EXPECT_FALSE(sent.minRateChanged);
    EXPECT_EQ(ZetEncoderPlugInGetPayloadType(encoder_), 0u);
}

TEST_F(Pcmu, AnEmptyFrameSendsAnEmptyPayload) {
    ASSERT_TRUE(encode({}));
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_TRUE(sender_.sent[0].bytes.empty());
    EXPECT_EQ(sender_.sent[0].info.timestampIncrement, 0u);
}

TEST_F(Pcmu, FramesOtherThanSixteenBitPcmAreRefused) {
    EXPECT_FALSE(encode({1, 2, 3, 4}, 0, 8));
    ZetMediaFrame other;
    const ZetMediaFormat opus{ZetMediaPayloadTag("OPUS")};
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_NE(ZetMediaFrameConstructAudioWithFormat(&other, bytes, sizeof bytes, &opus, 0, 0, allocator_), nullptr);
    EXPECT_FALSE(encoder_->type->SendFrame(encoder_, &other));
    ZetMediaFrameDestruct(&other);
    EXPECT_TRUE(sender_.sent.empty());
    // The one message comes from the 8-bit frame; refusing the OPUS frame does not add another.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "PCMU encoder for source 4660: 8 bits per sample, not 16"), 1u);
}

TEST_F(Pcmu, ADecodedFrameIsEightKilohertzMonoWithTheHostsTimes) {
    // The scripted elapsed time becomes the frame's captureTime and the presentation time its
    // wallTime. The lists checked at the end show that the decoder asked once for each, passing
    // the packet's timestamp 4242.
    receiver_.elapsedScript = {20000000};
    receiver_.presentationScript = {1700000000000000000};
    ASSERT_TRUE(receive(decoder_, 5, 4242, {0x80, 0x00, 0xFF}));
    ASSERT_EQ(receiver_.frames.size(), 1u);
    const ZetRecordingReceiver::Frame &f = receiver_.frames[0];
    EXPECT_EQ(f.samples, (Samples{32124, -32124, 0}));
    EXPECT_EQ(f.bitsPerSample, 16u);
    EXPECT_EQ(f.sampleRate, 8000u);
    EXPECT_EQ(f.channels, 1u);
    EXPECT_EQ(f.captureTime, 20000000u);
    EXPECT_EQ(f.wallTime, 1700000000000000000u);
    EXPECT_EQ(f.name, "PCMU");
    EXPECT_EQ(receiver_.elapsedAsked, std::vector<uint32_t>{4242});
    EXPECT_EQ(receiver_.elapsedClockRates, std::vector<uint32_t>{8000});
    EXPECT_EQ(receiver_.presentationAsked, std::vector<uint32_t>{4242});
}

TEST_F(Pcmu, AKeptFrameKeepsItsSamplesThroughTheNextPacket) {
    ZetPcmFrame kept;
    bool keeping = false;
    // Copies the first frame only, since constructing kept again would replace the samples under
    // test. The callback refers to locals, so it must not run once this body has returned.
    receiver_.onMedia = [&](ZetMediaFrameBase *head) {
        if (!keeping) {
            ZetPcmFrameConstructCopy(&kept, ZetMediaFrameGetPcmFrame(reinterpret_cast<ZetMediaFrame *>(head)));
            keeping = true;
        }
    };
    ASSERT_TRUE(receive(decoder_, 1, 0, {0x80, 0x80}));
    // Opposite codes, so overwritten samples would show in kept as -32124 instead of 32124.
    ASSERT_TRUE(receive(decoder_, 2, 160, {0x00, 0x00}));
    ASSERT_TRUE(keeping);
    const int16_t *samples = ZetPcmFrameGetSamples(&kept);
    EXPECT_EQ(Samples(samples, samples + 2), (Samples{32124, 32124}));
    EXPECT_EQ(receiver_.frames[1].samples, (Samples{-32124, -32124}));
    ZetPcmFrameDestruct(&kept);
}

TEST_F(Pcmu, AllocationFailuresFailOnlyTheirCall) {
    // Every allocation of each construction in turn: null, and nothing left behind.
    Format format(allocator_, 0, "PCMU", 8000);
    // Both constructions draw on one allocator, so failAt walks through the encoder's allocations
    // and then the decoder's. The loop has no upper bound: it ends at the first failAt that no
    // allocation reaches. A plug-in that does get built is released within its pass, while failing
    // still exists.
    for (size_t failAt = 0;; ++failAt) {
        ZetFailAtAllocator failing(allocator_, failAt);
        ZetEncoderPlugIn *e = ZetPcmuEncoderPlugInGetType()->Construct(&format.source, &format.media,
                                                                         sender_.host(), 0, failing);
        ZetDecoderPlugIn *d = ZetPcmuDecoderPlugInGetType()->Construct(&format.source, &format.media,
                                                                         receiver_.host(), 0, failing);
        const bool failed = failing.failed();
        if (e != nullptr)
            ZetCodecRelease(e);
        if (d != nullptr)
            ZetCodecRelease(d);
        EXPECT_TRUE(e == nullptr || d == nullptr || !failed) << failAt;
        if (!failed)
            break;
    }

    // The output block cannot grow: the packet is dropped, the next one allocates again.
    ASSERT_TRUE(receive(decoder_, 1, 0, {0x80}));
    // Built before failNext, or the packet's own allocation could use up the failure. Its 400
    // samples outgrow the block left by the one-sample packet, which forces the decoder to
    // allocate.
    Packet large(allocator_, 2, 0, Bytes(400, 0x80));
    allocator_.failNext(1);
    EXPECT_FALSE(decoder_->type->ReceivePacket(decoder_, large.header(), large.payload()));
    allocator_.failNext(0);
    EXPECT_TRUE(receive(decoder_, 3, 0, Bytes(400, 0x00)));
    EXPECT_EQ(receiver_.frames.back().samples, Samples(400, -32124));

    PcmMediaFrame frame(allocator_, Samples(160, 0), 8000);
    allocator_.failNext(1);
    EXPECT_FALSE(encoder_->type->SendFrame(encoder_, frame.get()));
    allocator_.failNext(0);
    EXPECT_TRUE(encoder_->type->SendFrame(encoder_, frame.get()));
    // Only the second attempt reached the host, so a frame that failed for want of memory can be
    // sent again unchanged.
    EXPECT_EQ(sender_.sent.size(), 1u);
}

} // namespace
