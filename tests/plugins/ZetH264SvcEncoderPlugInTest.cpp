// The H.264-SVC encoder plug-in with the real encoder on synthetic frames,
// behind the recording host. The monotonic clock is the test's: the encoder
// thread reads it `lag` later than everyone else, which is how long every
// sample waited in the queue.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Signaling/ZetMedia.h"
#include "ZetH264SvcEncoderTestSupport.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "plugins/ZetH264SvcPlugIn.h"
#include "support/ZetH264PayloadUnits.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"
#include "support/ZetText2Pcap.h"
#include "support/ZetToolRun.h"
#include "video/ZetVideoFrame.h"

using namespace zet_h264_svc_encoder_test;

namespace {

using Bytes = std::vector<uint8_t>;
// ZetTime values are nanoseconds here, so tests can write milliseconds and multiply.
constexpr ZetTime kMs = 1000000;
// 10^6 ms, that is 1000 s: the clock starts far enough from zero that taking ages or a one-second
// window off it stays positive.
constexpr ZetTime kStart = 1000 * 1000 * kMs;

// Runs one encoder instance per test, with three ways to observe it: log_ counts the samples the
// thread has finished, records_ collects one entry per encoded frame through the callback, and
// sender_ keeps the packets. Tests usually send a picture, wait for it with WaitDone, and only
// then read results. mutex_ guards records_ and gateOpen_, which the encoder thread shares with
// the test thread.
class H264SvcEncoderPlugIn : public ::testing::Test {
  protected:
    // The clock goes in before any instance exists, so that no encoder thread ever mixes a real
    // time with a test one.
    void SetUp() override {
        ASSERT_TRUE(ZetH264SvcPlugInInitialize());
        ZetTimeSetMonotonicClock(Clock, this);
    }
    // The order matters: Clock reads this fixture from the encoder thread, so the instance is
    // stopped and released before the clock is taken away. Some tests have already called Stop,
    // which makes this a second call for them. instance_ is null when a test released it itself.
    void TearDown() override {
        if (instance_ != nullptr) {
            instance_->type->Stop(instance_);
            ZetCodecRelease(instance_);
        }
        ZetTimeSetMonotonicClock(nullptr, nullptr);
        ZetH264SvcPlugInUninitialize();
    }

    // The callback is set before the first picture is sent, so records_ misses no frame. The
    // assertion returns only from this helper, not from the test that called it.
    void Make(const char *name, ZetMediaType type = ZET_MEDIA_TYPE_VIDEO) {
        instance_ = ConstructEncoder(name, type, &sender_, allocator_);
        ASSERT_NE(instance_, nullptr);
        plugIn()->perFrameCallback = OnFrame;
        plugIn()->perFrameUserData = this;
    }
    // The cast holds only while the general plug-in struct sits at the very start of
    // ZetH264SvcEncoderPlugIn.
    ZetH264SvcEncoderPlugIn *plugIn() { return reinterpret_cast<ZetH264SvcEncoderPlugIn *>(instance_); }

    // A moving pattern of the given size, captured at captureMs.
    ZetBool Send(uint32_t width, uint32_t height, int64_t captureMs, uint32_t t) {
        // Luma swings between 68 and 188 and moves 3 pixels across and 1 down per step of t, so
        // successive pictures differ; both chroma planes stay flat.
        const auto pattern = [t](int plane, uint32_t x, uint32_t y) -> uint8_t {
            if (plane != 0)
                return plane == 1 ? 110 : 140;
            return (uint8_t)(128 + 60 * std::sin((x + 3.0 * t) / 17.0) * std::cos((y + t) / 13.0));
        };
        // Both times advance with captureMs, the second from a fixed offset. Neither depends on
        // now_, so capture spacing and queue waiting can be varied separately.
        return SendPicture(instance_, width, height, pattern, captureMs * kMs, 1700000000000 * kMs + captureMs * kMs,
                           allocator_);
    }

    // Samples the thread has finished with, encoded or skipped.
    size_t Done() const { return SamplesDone(log_); }
    // Skipped samples count too, so this returns even when nothing was encoded; use Frames() for
    // encoded ones. The count is read from log_, so clearing the log would start it again from
    // zero.
    bool WaitDone(size_t n) {
        return ZetTestWaitUntil([&] { return Done() >= n; });
    }
    // A frame is counted when its callback begins, before the wait at the gate, so a frame held
    // there is already included.
    size_t Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }

    // The caller is recognised by its thread's name alone; if that name changed, lag_ would have
    // no effect. With lag_ at 100 ms, a sample queued at 1000 s is taken at 1000.1 s by the
    // encoder thread's reading, an age of 100 ms, although now_ never moved.
    static ZetTime Clock(void *context) {
        auto *self = static_cast<H264SvcEncoderPlugIn *>(context);
        const bool encoder = strcmp(ZetThreadGetName(ZetThreadGetCurrent()), "H264 Encoder") == 0;
        return self->now_.load() + (encoder ? self->lag_.load() : 0);
    }
    // Copies the record, then keeps the encoder thread here while the gate is closed. The wait
    // gives up mutex_, so Frames and OpenGate can still take it; with the gate open the predicate
    // holds at once and there is no wait.
    static void OnFrame(void *user, const ZetH264SvcEncoderFrameRecord *record) {
        auto *self = static_cast<H264SvcEncoderPlugIn *>(user);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->records_.push_back(*record);
        self->gateCv_.wait(lock, [&] { return self->gateOpen_; });
    }
    void CloseGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = false;
    }
    // Notifies after the lock is dropped, so the woken encoder thread does not run straight into a
    // mutex still held here.
    void OpenGate() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gateOpen_ = true;
        }
        gateCv_.notify_all();
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
    // Owned by the fixture: a test that releases it must also null it, or TearDown releases it
    // again.
    ZetEncoderPlugIn *instance_ = nullptr;
    // Atomic, like lag_, because Clock reads them from other threads while the test changes them.
    std::atomic<ZetTime> now_{kStart};
    std::atomic<ZetTime> lag_{0};
    std::mutex mutex_;
    std::condition_variable gateCv_;
    bool gateOpen_ = true;
    std::vector<ZetH264SvcEncoderFrameRecord> records_;
};

// One frame is held in the callback and two fill the queue, so the fourth send has no place until
// the gate opens.
TEST_F(H264SvcEncoderPlugIn, AFrameBeyondTwoWaitingBlocksItsCallerUntilTheThreadTakesOne) {
    Make("H264-SVC");
    CloseGate();
    ASSERT_TRUE(Send(176, 144, 0, 0));
    // Without this wait frame 1 could still be in the queue, and the sends below would then block
    // the test thread itself, which is the one that opens the gate.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Frames() == 1; })); // the thread holds frame 1
    ASSERT_TRUE(Send(176, 144, 33, 1));
    ASSERT_TRUE(Send(176, 144, 66, 2));
    std::atomic<bool> returned{false};
    std::thread capture([&] {
        EXPECT_TRUE(Send(176, 144, 100, 3));
        returned = true;
    });
    // With the gate closed the thread takes nothing, so the queue stays at 2 and the fourth call
    // cannot have returned.
    EXPECT_EQ(ZetQueueGetSize(&plugIn()->inputQueue), 2u);
    EXPECT_FALSE(returned.load());
    OpenGate();
    capture.join();
    EXPECT_TRUE(WaitDone(4));
    EXPECT_EQ(Frames(), 4u);
}

TEST_F(H264SvcEncoderPlugIn, SamplesThatWaitedTooLongOnAverageAreSkipped) {
    Make("H264-SVC");
    // Each average is nine tenths of the last plus a tenth of the new age, cut to whole
    // milliseconds: (9 * 27 + 100) / 10 gives 34, then 40, 46 and 51. The samples at 40 and below
    // are encoded, those at 46 and 51 skipped, hence 5 frames and 2 log lines.
    lag_ = 100 * kMs; // averages 10, 19, 27, 34, 40, 46, 51
    for (uint32_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(Send(176, 144, 33 * i, i));
        // Waiting after each send also keeps the queue empty when the first frame's automatic
        // resize drops whatever is waiting there.
        ASSERT_TRUE(WaitDone(i + 1));
    }
    EXPECT_EQ(Frames(), 5u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "source 7. Sample not encoded due to Age-based Encoding."), 2u);
    EXPECT_EQ(plugIn()->averageAgeMs, 51);
}

// Increments are capture gaps in 90 kHz ticks: 33 ms gives 33 * 90 = 2970 and 67 ms gives 6030.
// The first picture gets 1, and so does the second, whose gap is zero: it still needs a timestamp
// of its own, and the warning records the case.
TEST_F(H264SvcEncoderPlugIn, TimestampIncrementsFollowCaptureTimes) {
    Make("H264-SVC");
    const int64_t captures[] = {0, 0, 33, 100};
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(Send(176, 144, captures[i], i));
        ASSERT_TRUE(WaitDone(i + 1));
    }
    std::vector<uint32_t> increments;
    // One packet of each picture carries the increment and its others carry 0, so dropping the
    // zeros leaves one value per picture.
    for (const ZetRecordingSender::Sent &s : sender_.sentCopy())
        if (s.info.timestampIncrement != 0)
            increments.push_back(s.info.timestampIncrement);
    EXPECT_EQ(increments, (std::vector<uint32_t>{1, 1, 2970, 6030}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Current sample time 0.000000000 sec relative <= previous sample "
                                                "time 0.000000000 sec relative"),
              1u);
}

// IsNackNecessary serves as the probe for a pending intra picture: it answers false while one is
// due and true once it has been encoded. The clock moves only where the test moves it, so the
// one-second window is exact.
TEST_F(H264SvcEncoderPlugIn, AFirWithinASecondOfAnIntraPictureIsIgnoredUnlessOneIsPending) {
    Make("H264-SVC");
    const ZetEncoderPlugInType *type = instance_->type;
    EXPECT_FALSE(type->IsNackNecessary(instance_, 0)); // the first picture is intra anyway
    type->ProcessFir(instance_); // pending: accepted silently
    ASSERT_TRUE(Send(176, 144, 0, 0));
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(ZetH264SvcEncoderPlugInGetIntraFramesEncoded(plugIn()), 1u);
    EXPECT_TRUE(type->IsNackNecessary(instance_, 0));

    // now_ has not moved since the intra picture, so this request falls inside the window: it is
    // logged and leaves nothing pending.
    type->ProcessFir(instance_);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Ignoring FIR: current I frame rate 1 is >= max rate 1"), 1u);
    EXPECT_TRUE(type->IsNackNecessary(instance_, 0));

    // The reset makes an intra picture pending, so the request after it is accepted without a
    // second warning, though the window has not passed; the count therefore stays at 1.
    type->ResetStream(instance_);
    type->ProcessFir(instance_);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Ignoring FIR: current I frame rate 1 is >= max rate 1"), 1u);
    EXPECT_FALSE(type->IsNackNecessary(instance_, 0));

    now_ += 2000 * kMs; // the intra picture left the one-second window
    ASSERT_TRUE(Send(176, 144, 33, 1));
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(ZetH264SvcEncoderPlugInGetIntraFramesEncoded(plugIn()), 2u);
    // The second intra picture opened a new window at the current time, so the clock has to move
    // again before a request can be accepted.
    now_ += 2000 * kMs;
    type->ProcessFir(instance_);
    EXPECT_FALSE(type->IsNackNecessary(instance_, 0));
}

// The flag must appear on one packet only, the first after the size change.
TEST_F(H264SvcEncoderPlugIn, ANewFrameSizeReconfiguresAndFlagsTheNextPacket) {
    Make("H264-SVC");
    ASSERT_TRUE(Send(176, 144, 0, 0));
    ASSERT_TRUE(WaitDone(1));
    ASSERT_TRUE(Send(176, 144, 33, 1));
    ASSERT_TRUE(WaitDone(2));
    // The thread has finished both small pictures, so this count is also the index of the first
    // packet of the larger one.
    const size_t before = sender_.sentCopy().size();
    ASSERT_TRUE(Send(352, 288, 66, 2));
    ASSERT_TRUE(WaitDone(3));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Automagically changed resolution from 176 x 144 to 352 x 288"), 1u);
    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    // At least two new packets are needed, or the loop below would have nothing to check.
    ASSERT_GT(sent.size(), before + 1);
    EXPECT_TRUE(sent[before].minRateChanged);
    EXPECT_EQ(sent[before].info.idrStart, 1); // a rebuilt encoder starts with an intra picture
    for (size_t i = before + 1; i < sent.size(); ++i)
        EXPECT_FALSE(sent[i].minRateChanged);
    EXPECT_EQ(plugIn()->encoder.cfg.width, 352u);
}

TEST_F(H264SvcEncoderPlugIn, APausedSharingInstanceAcceptsFramesAndEncodesNothing) {
    Make("H264-SVC", ZET_MEDIA_TYPE_APPLICATION);
    // Three sends are one more than the queue holds, so an instance that merely stored frames
    // while paused would block the third.
    instance_->type->SetPaused(instance_, 1);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(Send(176, 144, 33 * i, i));
    // Stopping first makes the zeros below final rather than merely early.
    instance_->type->Stop(instance_);
    EXPECT_EQ(Done(), 0u);
    EXPECT_TRUE(sender_.sentCopy().empty());
}

// The name is matched with its case: "h264" has no packet cache, like "H264", yet is answered as
// scalable, like "H264-SVC".
TEST_F(H264SvcEncoderPlugIn, TableAnswersFollowTheMode) {
    struct Case {
        const char *name;
        uint32_t cacheSize;
        ZetBool scalable;
    };
    for (const Case &c : {Case{"H264-SVC", 1024, ZET_TRUE}, Case{"h264", 0, ZET_TRUE}, Case{"H264", 0, ZET_FALSE}}) {
        SCOPED_TRACE(c.name);
        Make(c.name);
        EXPECT_EQ(instance_->type->GetPacketCacheSize(instance_), c.cacheSize);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, c.name, allocator_);
        EXPECT_EQ(instance_->type->IsScalable(&format), c.scalable);
        ZetMediaDestruct(&format);
        uint32_t low = 0, high = 0;
        instance_->type->GetBitRateRange(instance_, &low, &high);
        EXPECT_EQ(low, 50000u);
        EXPECT_EQ(high, 100000000u);
        EXPECT_EQ(instance_->type->GetQuality(instance_), 4u); // no layer-0 QP recorded yet
        // Each pass releases its own instance, since the next Make overwrites the pointer; the
        // null keeps TearDown from releasing the last one twice.
        instance_->type->Stop(instance_);
        ZetCodecRelease(instance_);
        instance_ = nullptr;
    }
}

// One thread sends pictures while another calls the control functions that read or change the same
// encoder state. The test checks that both finish and that the instance still encodes, not which
// settings win.
TEST_F(H264SvcEncoderPlugIn, ConcurrentCallersShareTheLocks) {
    Make("H264-SVC");
    ASSERT_TRUE(ZetH264SvcEncoderPlugInSetMaxThreads(plugIn(), 4));
    ZetH264SvcEncoderPlugInEnablePace(plugIn());
    ZetH264SvcEncoderPlugInSetMaxInputParams(plugIn(), 352, 288, 30);
    constexpr uint32_t kFrames = 12;
    std::thread capture([&] {
        for (uint32_t i = 0; i < kFrames; ++i)
            EXPECT_TRUE(Send(352, 288, 33 * i, i));
    });
    std::thread control([&] {
        const uint32_t none[2] = {0, 0};
        const uint32_t cif[2] = {352, 288};
        for (uint32_t i = 0; i < 50; ++i) {
            instance_->type->ProcessFir(instance_);
            instance_->type->SetBitRate(instance_, 300000 + 1000 * i);
            instance_->type->SetServerLimits(instance_, none, cif, 0, 30, 0, 0, 0, 0);
            instance_->type->GetQuality(instance_);
            instance_->type->GetMinBitRate(instance_);
        }
    });
    capture.join();
    control.join();
    // The first frame's automatic resize drops what waits in the queue of 2.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetQueueGetSize(&plugIn()->inputQueue) == 0; }));
    // An empty queue does not mean the last sample is encoded; Stop comes before the count so that
    // it is final.
    instance_->type->Stop(instance_);
    // Up to two waiting samples may be dropped by the resize, so 10 of 12 is the least that must
    // be finished.
    EXPECT_GE(Done(), kFrames - 2);
    EXPECT_EQ(ZetH264EncoderGetNumBands(&plugIn()->encoder), 4u);
    EXPECT_FALSE(sender_.sentCopy().empty());
}

// The media session's sender asks for the bit rate range on the first packet
// after a start, from inside the send, on whichever band thread made the packet.
TEST_F(H264SvcEncoderPlugIn, TheSenderAsksForTheBitRateRangeFromInsideASend) {
    Make("H264-SVC");
    ASSERT_TRUE(ZetH264SvcEncoderPlugInSetMaxThreads(plugIn(), 4));
    std::mutex asked;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // This runs within the encoder's own send. A getter that waited for a lock held across that
    // send would never return, and the picture would never count as done. Both getters are called
    // before `asked` is taken, so band threads can ask at the same time; that mutex protects only
    // the vector.
    sender_.onSend = [&](const ZetRecordingSender::Sent &) {
        const uint32_t low = instance_->type->GetMinBitRate(instance_);
        const uint32_t high = instance_->type->GetMaxBitRate(instance_);
        std::lock_guard<std::mutex> lock(asked);
        ranges.emplace_back(low, high);
    };
    constexpr uint32_t kFrames = 3;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(Send(352, 288, 33 * i, i));
        ASSERT_TRUE(WaitDone(i + 1)) << "frame " << i << " never finished encoding";
    }
    // Four bands confirm that the packets were made by the threaded path the test is about.
    ASSERT_EQ(ZetH264EncoderGetNumBands(&plugIn()->encoder), 4u);
    // The callback refers to locals of this test, while sender_ lives on through TearDown.
    // Clearing it here is in order because every picture has finished.
    sender_.onSend = nullptr;
    // Inside the sends: the range of the picture being encoded, as asked between pictures.
    const std::pair<uint32_t, uint32_t> between{instance_->type->GetMinBitRate(instance_),
                                                instance_->type->GetMaxBitRate(instance_)};
    EXPECT_NE(between.first, 0u);
    EXPECT_LT(between.first, between.second);
    std::lock_guard<std::mutex> lock(asked);
    ASSERT_FALSE(ranges.empty());
    for (const auto &range : ranges)
        EXPECT_EQ(range, between);
}

// ---- An AVC instance's packets decode with libavcodec.

// One access unit per packet, as an RTP receiver hands them over; the frames
// decoded and the packets refused.
// strict: a packet with anything the decoder cannot use is refused whole.
int DecodeAccessUnits(const std::vector<Bytes> &units, int *errors, bool strict = true) {
    // Adds refusals to *errors without resetting it, so the caller starts it at zero.
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    if (strict)
        context->err_recognition = AV_EF_EXPLODE;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int frames = 0;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        for (const Bytes &unit : units) {
            // The packet is allocated by libavcodec and the bytes copied in, because the decoder
            // may read past the end of the data and needs the padding this call provides.
            if (av_new_packet(packet, (int)unit.size()) != 0)
                break;
            memcpy(packet->data, unit.data(), unit.size());
            *errors += avcodec_send_packet(context, packet) < 0;
            av_packet_unref(packet);
            // Taking every ready frame after each packet keeps the decoder from turning the next
            // one away as full, which would be counted as an error.
            while (avcodec_receive_frame(context, frame) == 0)
                ++frames;
        }
        // A null packet tells the decoder that the stream has ended, so it gives up the frames it
        // was still holding back.
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, frame) == 0)
            ++frames;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return frames;
}

TEST_F(H264SvcEncoderPlugIn, AnAvcInstanceSendsSingleNalUnitsThatLibavcodecDecodes) {
    Make("H264");
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(Send(176, 144, 33 * i, i));
        ASSERT_TRUE(WaitDone(i + 1));
    }
    // The last element is the access unit being filled. A packet with the marker closes it by
    // adding an empty one, so after the final picture one empty unit is left over and is popped
    // below. Were the final marker absent, the pop would remove a real unit and the count would
    // come out short.
    std::vector<Bytes> units(1);
    for (const ZetRecordingSender::Sent &s : sender_.sentCopy()) {
        // The low five bits of a NAL unit's first byte are its type.
        const int type = s.bytes[0] & 0x1F;
        EXPECT_GE(type, 1);
        EXPECT_LE(type, 8); // single NAL units: no PACSI, no aggregation, no SVC units
        EXPECT_NE(type, 6); // and no SEI
        units.back().insert(units.back().end(), {0, 0, 0, 1});
        units.back().insert(units.back().end(), s.bytes.begin(), s.bytes.end());
        if (s.info.marker)
            units.emplace_back();
    }
    units.pop_back();
    EXPECT_EQ(units.size(), 6u);
    int errors = 0;
    EXPECT_EQ(DecodeAccessUnits(units, &errors), 6);
    EXPECT_EQ(errors, 0);
}

TEST_F(H264SvcEncoderPlugIn, TheBaseLayerOfAScalableInstanceDecodesWithLibavcodec) {
    Make("H264-SVC");
    constexpr uint32_t kPictures = 24;
    ASSERT_TRUE(ZetH264SvcEncoderPlugInSetMaxThreads(plugIn(), 4));
    for (uint32_t i = 0; i < kPictures; ++i) {
        ASSERT_TRUE(Send(352, 288, 33 * i, i));
        ASSERT_TRUE(WaitDone(i + 1));
    }
    std::vector<Bytes> units(1);
    bool enhancementSets = false; // a PPS after the subset SPS belongs to the enhancement layer
    for (const ZetRecordingSender::Sent &s : sender_.sentCopy()) {
        for (const Bytes &u : ZetH264PayloadUnits(s.bytes)) {
            const int type = u[0] & 0x1F;
            // Updated before the test below, so the order of units decides: of types 7, 8, 15, 8
            // the first two are kept, and the second 8 is dropped with the subset SPS.
            enhancementSets = enhancementSets || type == 15;
            if (type == 1 || type == 5 || type == 7 || (type == 8 && !enhancementSets)) {
                units.back().insert(units.back().end(), {0, 0, 0, 1});
                units.back().insert(units.back().end(), u.begin(), u.end());
            }
        }
        if (s.info.marker) {
            units.emplace_back();
            // The next access unit may bring its parameter sets again, beginning with the base
            // layer's, so its first PPS must be kept.
            enhancementSets = false;
        }
    }
    units.pop_back();
    EXPECT_EQ(units.size(), (size_t)kPictures);
    int errors = 0;
    EXPECT_EQ(DecodeAccessUnits(units, &errors), (int)kPictures);
    EXPECT_EQ(errors, 0);
}

const ZetTestPeerProgram kTshark{"tshark", {}, "tshark (package tshark)"};
const ZetTestPeerProgram kText2pcap{"text2pcap", {}, "text2pcap (package wireshark-common)"};

// Per packet, tshark's unit types, PACSI/prefix dependency ids and temporal ids.
std::vector<std::vector<std::string>> TsharkFields(const std::string &text2pcap, const std::string &tshark,
                                                  const std::vector<Bytes> &packets) {
    // The dump's path follows the script and so becomes $0. text2pcap wraps each packet in UDP to
    // port 5004, and the -d options make tshark read that port as RTP and payload type 96 as
    // H.264. Repeated fields are joined by commas, and tabs separate the three columns. The exit
    // status is saved before the temporary capture is removed, or rm's status would replace it.
    const std::string command =
        "sh -c 'p=$(mktemp) && " + text2pcap + " -q -u 4000,5004 \"$0\" \"$p\" >/dev/null 2>&1 && " + tshark +
        " -r \"$p\" -d udp.port==5004,rtp -d rtp.pt==96,h264 -T fields -E separator=/t -E occurrence=a "
        "-E aggregator=, -e h264.nal_unit_hdr -e h264.nal_hdr_ext.did -e h264.nal_hdr_ext.tid 2>/dev/null; "
        "s=$?; rm -f \"$p\"; exit $s'";
    const auto [status, output] = ZetRunToolOnDocuments({ZetText2PcapDump(packets)}, command);
    EXPECT_EQ(status, 0) << output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t'))
            row.push_back(cell);
        // Reading by tabs yields no cell for an empty last column, so short rows are filled up to
        // three and callers can index them freely.
        row.resize(3);
        rows.push_back(row);
    }
    return rows;
}

TEST_F(H264SvcEncoderPlugIn, TsharkReadsPacsiAndLayerIdsOfAScalableInstancesPackets) {
    ZET_TEST_PEER_FIND(tshark, kTshark);
    ZET_TEST_PEER_FIND(text2pcap, kText2pcap);
    Make("H264-SVC");
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(Send(352, 288, 33 * i, i));
        ASSERT_TRUE(WaitDone(i + 1));
    }
    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    std::vector<Bytes> packets;
    for (size_t k = 0; k < sent.size(); ++k) {
        // A twelve-byte RTP header: version 2, payload type 96 with the marker in the top bit, the
        // packet's index as sequence number, timestamp 0 and SSRC 1. The constant timestamp does
        // no harm, as packets are only dissected here, not put together into pictures.
        Bytes packet = {0x80, uint8_t(96 | (sent[k].info.marker ? 0x80 : 0)), uint8_t(k >> 8), uint8_t(k), 0, 0, 0, 0,
                        0, 0, 0, 1};
        packet.insert(packet.end(), sent[k].bytes.begin(), sent[k].bytes.end());
        packets.push_back(packet);
    }
    const std::vector<std::vector<std::string>> rows = TsharkFields(text2pcap, tshark, packets);
    ASSERT_EQ(rows.size(), sent.size());
    bool sawEnhancement = false;
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k) + ": " + rows[k][0] + " / " + rows[k][1] + " / " + rows[k][2]);
        const std::string &types = rows[k][0];
        ASSERT_EQ(types.rfind("24,30,", 0), 0u); // STAP-A opening with PACSI
        // A base packet has a prefix unit (14) with another unit after it, while an enhancement
        // packet ends in a type 20 unit. Exactly one may hold, so no packet mixes the layers.
        const bool base = types.find(",14,") != std::string::npos;
        const bool enhancement = types.size() >= 3 && types.compare(types.size() - 3, 3, ",20") == 0;
        EXPECT_NE(base, enhancement);
        sawEnhancement = sawEnhancement || enhancement;
        // tshark dissects the extension of PACSI and prefix units: both speak for the packet's layer.
        EXPECT_EQ(rows[k][1], base ? "0,0" : "1");
        if (base) {
            // A base packet lists its temporal id twice, once from the PACSI and once from the
            // prefix unit, as in "1,1"; the halves around the comma must agree.
            const size_t comma = rows[k][2].find(',');
            EXPECT_EQ(rows[k][2].substr(0, comma), rows[k][2].substr(comma + 1));
        }
    }
    // Without this, a stream of base packets alone would pass every check in the loop.
    EXPECT_TRUE(sawEnhancement);
}

// libavcodec's complaints about missing reference pictures.
std::atomic<int> gMissingReferences{0};
// libavcodec's log callback gets no pointer of the caller's, hence the global counter, which is
// atomic because decoder threads may log too. Lower levels are more severe, so the comparison
// takes errors and anything worse.
void CountMissingReferences(void *, int level, const char *format, va_list arguments) {
    char text[256];
    vsnprintf(text, sizeof text, format, arguments);
    if (level <= AV_LOG_ERROR && strstr(text, "reference picture missing") != nullptr)
        ++gMissingReferences;
}

// A plain H.264 receiver given every unit of a two-layer stream: the enhancement
// PPS names a subset SPS it never saw, which a decoder refusing whole packets
// turns into a lost IDR picture and references missing later on; one that
// skips what it cannot use decodes every picture with all references present.
TEST_F(H264SvcEncoderPlugIn, EveryUnitOfATwoLayerStreamLeavesTheBaseLayerDecodable) {
    Make("H264-SVC");
    constexpr uint32_t kPictures = 12;
    for (uint32_t i = 0; i < kPictures; ++i) {
        ASSERT_TRUE(Send(352, 288, 33 * i, i));
        ASSERT_TRUE(WaitDone(i + 1));
    }
    std::vector<Bytes> units(1);
    for (const ZetRecordingSender::Sent &s : sender_.sentCopy()) {
        for (const Bytes &u : ZetH264PayloadUnits(s.bytes)) {
            if ((u[0] & 0x1F) == 30)
                continue; // PACSI is RTP-only
            units.back().insert(units.back().end(), {0, 0, 0, 1});
            units.back().insert(units.back().end(), u.begin(), u.end());
        }
        if (s.info.marker)
            units.emplace_back();
    }
    units.pop_back();
    gMissingReferences = 0;
    // The callback is set for the whole process, so it is installed just around the decoding and
    // the default put back before the checks; otherwise later tests would go on counting.
    av_log_set_callback(CountMissingReferences);
    int errors = 0;
    // Not strict: the decoder has to pass over the enhancement layer's units and keep the rest of
    // the access unit.
    const int frames = DecodeAccessUnits(units, &errors, false);
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(frames, (int)kPictures);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(gMissingReferences.load(), 0);
}

} // namespace
