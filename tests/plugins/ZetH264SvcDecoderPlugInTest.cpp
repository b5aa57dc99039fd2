// The H.264-SVC decoder plug-in's receive pipeline through its table and the
// recording host, with a recording decoding stage in place of the real one:
// which packets reach the stage (and reassembled into what), which are refused,
// and when the sender is asked for an intra frame. The dispatcher runs on its
// own thread; every test reads what was recorded after the instance is gone
// (destruction waits for the dispatcher), so nothing is timed.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetThread.h"
#include "Os/ZetThreadPool.h"
#include "Os/ZetTime.h"
#include "ZetH264RtpTestSupport.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestClock.h"

using namespace zet_h264_rtp_test;

namespace {

struct Dispatched {
    uint16_t seq, last;
    bool late;
    Bytes unit; // the NAL unit the stage receives, fragments joined
};

// The stand-in for the decoding stage: records each packet, takes it as decoded.
struct RecordingStage {
    std::vector<Dispatched> dispatched;
    int resets = 0;
    bool wakeUp = false; // rescan after each packet, as the real stage does at a frame's end
    std::mutex mutex;    // for WaitFor; the instance lock orders the records themselves
    std::condition_variable recorded;

    RecordingStage() = default;
    RecordingStage &operator=(RecordingStage &&other) {
        dispatched = std::move(other.dispatched);
        resets = other.resets;
        wakeUp = other.wakeUp;
        return *this;
    }
    // Waits until count packets have reached the stage (they may run on pool threads).
    void WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        recorded.wait(lock, [&] { return dispatched.size() >= count; });
    }

    static RecordingStage *current;

    static ZetBool Decode(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *slot, ZetBool late, uint16_t last,
                          ZetSizeT size) {
        Dispatched rec{slot->sequenceNumber, last, late != ZET_FALSE, {}};
        if (slot->packetType == ZET_H264_PACKET_TYPE_FU_A) {
            rec.unit.push_back((uint8_t)((slot->data.data[0] & 0xE0) | (slot->data.data[1] & 0x1F)));
            for (uint16_t s = slot->sequenceNumber;; ++s) {
                const ZetDataBuffer &b = d->cache[s % ZET_SVC_DECODER_CACHE_SIZE].data;
                rec.unit.insert(rec.unit.end(), b.data + 2, b.data + b.length);
                if (s == last)
                    break;
            }
            EXPECT_EQ(rec.unit.size(), size);
        } else {
            rec.unit = BytesOf(&slot->data);
        }
        {
            std::lock_guard<std::mutex> lock(current->mutex);
            current->dispatched.push_back(rec);
        }
        current->recorded.notify_all();
        d->anythingDecoded = 1;
        d->lastDecodedSeq = last;
        d->neededTemporalLayer = ZET_SVC_DECODER_NEED_ANY;
        d->currentTimestamp = slot->timestamp;
        if (slot->temporalId == 0)
            d->tl0Timestamp = slot->timestamp;
        ZetSvcDecoderMarkPacketDecoded(d, slot->sequenceNumber, last);
        if (current->wakeUp)
            ZetSvcDecoderWakeupDispatcher(d);
        return ZET_TRUE;
    }
    static void Reset(ZetSvcDecoder *d) {
        ++current->resets;
        ZetSvcDecoderResetState(d);
    }
    std::vector<uint16_t> seqs() const {
        std::vector<uint16_t> all;
        for (const Dispatched &d : dispatched)
            all.push_back(d.seq);
        return all;
    }
};
RecordingStage *RecordingStage::current = nullptr;
constexpr ZetSvcDecoderStage kRecordingStage = {RecordingStage::Decode, RecordingStage::Reset};

const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x10};

// A single-unit SVC slice (type 20) of temporal level t, with the I flag when intra.
Bytes SvcSlice(uint8_t t, bool intra) {
    return {0x74, (uint8_t)(intra ? 0xC0 : 0x80), 0x00, (uint8_t)(t << 5 | 0x03), 0x11, 0x22};
}

// FU-A fragments of one unit: [first, mid..., last], each carrying `step` bytes.
std::vector<Bytes> Fragments(const Bytes &unit, size_t step) {
    std::vector<Bytes> out;
    const uint8_t indicator = (uint8_t)((unit[0] & 0xE0) | 28);
    for (size_t at = 1; at < unit.size(); at += step) {
        const size_t end = std::min(unit.size(), at + step);
        uint8_t fu = unit[0] & 0x1F;
        if (at == 1)
            fu |= 0x80;
        if (end == unit.size())
            fu |= 0x40;
        Bytes f = {indicator, fu};
        f.insert(f.end(), unit.begin() + (long)at, unit.begin() + (long)end);
        out.push_back(f);
    }
    return out;
}

class SvcDecoderPlugInTest : public H264RtpTest {
  protected:
    void SetUp() override {
        H264RtpTest::SetUp();
        ASSERT_TRUE(ZetH264SvcDecoderPlugInInitialize());
        clock_.driveMonotonicTime();
        RecordingStage::current = &stage_;
        previousStage_ = ZetSvcDecoderSetStage(&kRecordingStage);
    }
    void TearDown() override {
        Destroy();
        if (sharedPool_ != nullptr) {
            ZetSvcDecoderSetReceiverState(previousReceiverState_);
            ZetThreadPoolDestruct(sharedPool_);
        }
        ZetSvcDecoderSetStage(previousStage_);
        RecordingStage::current = nullptr;
        ZetH264SvcDecoderPlugInUninitialize();
        H264RtpTest::TearDown();
    }

    ZetDecoderPlugIn *Create(const char *name, uint32_t clockRate = 90000) {
        ZetSource source;
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 7, allocator_);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, name, allocator_);
        format.clockRate = clockRate;
        instance_ = ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver_.host(), 0, allocator_);
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        return instance_;
    }
    // Waits for everything queued and drops the instance.
    void Destroy() {
        if (instance_ != nullptr)
            ZetCodecRelease(instance_);
        instance_ = nullptr;
    }
    ZetBool Send(uint16_t seq, uint32_t ts, const Bytes &payload) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.sequenceNumber = seq;
        header.timestamp = ts;
        ZetMediaPayload media;
        ZetMediaPayloadConstruct(&media, allocator_);
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, payload.data(), payload.size(),
                                          allocator_);
        ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        const ZetBool result = instance_->type->ReceivePacket(instance_, &header, &media);
        ZetMediaPayloadDestruct(&media);
        ZetRtpHeaderDestruct(&header);
        return result;
    }
    size_t Logged(ZetLogLevel level, const std::string &message) const { return log_.count(level, message); }

    // The media session's shared decoder pool, handed out by the recording receiver.
    void ShareDecoderPool(uint32_t workers, ZetSizeT queueCapacity) {
        const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
        sharedPool_ = ZetThreadPoolConstruct(&sharedPoolStorage_, "Shared decoders", priority, 0, workers,
                                             queueCapacity, allocator_);
        ASSERT_NE(sharedPool_, nullptr);
        receiver_.receiverState = sharedPool_;
        previousReceiverState_ = ZetSvcDecoderSetReceiverState(ZetRecordingReceiver::ReceiverState);
    }

    ZetTestClock clock_;
    ZetRecordingCodecHost codecHost_;
    ZetRecordingReceiver receiver_;
    RecordingStage stage_;
    const ZetSvcDecoderStage *previousStage_ = nullptr;
    ZetDecoderPlugIn *instance_ = nullptr;
    ZetThreadPool sharedPoolStorage_;
    ZetThreadPool *sharedPool_ = nullptr;
    ZetSvcDecoderReceiverStateFunction previousReceiverState_ = nullptr;
};

// Holds a pool worker until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;

    static void Hold(void *argument) {
        auto *gate = static_cast<Gate *>(argument);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [gate] { return gate->open; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST_F(SvcDecoderPlugInTest, ClockRateOtherThan90000FailsConstruction) {
    EXPECT_EQ(Create("H264-SVC", 48000), nullptr);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR, "Unsupported clock rate 48000 for H.264 decoder, should be 90000"), 1u);
    ASSERT_NE(Create("H264-SVC"), nullptr);
    EXPECT_EQ(instance_->type->GetCodecClass(instance_), 3u);
    EXPECT_EQ(instance_->type->GetNackWindowSize(instance_), 1024u);
    Destroy();
    ASSERT_NE(Create("H264"), nullptr);
    EXPECT_EQ(instance_->type->GetNackWindowSize(instance_), 0u);
}

// From construction only an intra packet of the base layer is dispatched; later ones follow it.
TEST_F(SvcDecoderPlugInTest, JoinedMidGopNothingIsDispatchedBeforeAnIntraPacket) {
    for (const char *mode : {"H264", "H264-SVC"}) {
        SCOPED_TRACE(mode);
        // Plain slices alone: kept, and the sender is asked for an intra frame.
        stage_ = RecordingStage{};
        receiver_.firsSent = 0;
        ASSERT_NE(Create(mode), nullptr);
        for (uint16_t seq = 100; seq < 104; ++seq)
            EXPECT_TRUE(Send(seq, 3000u * seq, kSlice));
        Destroy();
        EXPECT_TRUE(stage_.dispatched.empty());
        EXPECT_GE(receiver_.firsSent, 1u);

        ASSERT_NE(Create(mode), nullptr);
        for (uint16_t seq = 100; seq < 104; ++seq)
            EXPECT_TRUE(Send(seq, 3000u * seq, kSlice));
        EXPECT_TRUE(Send(104, 3000u * 104, SvcSlice(1, false))); // a higher level of an enhancement stream
        EXPECT_TRUE(Send(105, 3000u * 105, kIdr));
        EXPECT_TRUE(Send(106, 3000u * 106, kSlice));
        Destroy();
        EXPECT_EQ(stage_.seqs(), (std::vector<uint16_t>{105, 106}));
    }
}

TEST_F(SvcDecoderPlugInTest, PacketsOlderThanTheCacheAreRefusedAndCopiesIgnored) {
    ASSERT_NE(Create("H264-SVC"), nullptr);
    EXPECT_TRUE(Send(2000, 90000, kIdr));
    EXPECT_TRUE(Send(2000 - 1024, 1000, kSlice));
    EXPECT_TRUE(Send(2000 - 1023, 1000, kSlice));
    Destroy();
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "Discarding RTP packet seq=976 ts=1000 from source 7: sequence number is too "
                                         "old for receive cache (latest seq=2000, cache size=1024)."),
              1u);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "Discarding RTP packet seq=977 ts=1000 from source 7: sequence number is too "
                                         "old for receive cache (latest seq=2000, cache size=1024)."),
              0u);

    receiver_.firsSent = 0; // the refused base-layer packet asked for one
    ASSERT_NE(Create("H264-SVC"), nullptr);
    stage_ = RecordingStage{};
    EXPECT_TRUE(Send(10, 90000, kIdr));
    EXPECT_TRUE(Send(11, 93000, kSlice));
    EXPECT_TRUE(Send(11, 93000, kSlice));
    Destroy();
    EXPECT_EQ(stage_.seqs(), (std::vector<uint16_t>{10, 11}));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_DEBUG, "Received retransmission of RTP seq 11 from source 7; ignoring."), 1u);
    EXPECT_EQ(receiver_.firsSent, 0u);
}

TEST_F(SvcDecoderPlugInTest, FuAWithStartAndEndIsDiscardedAsAnInvalidBaseLayerPacket) {
    ASSERT_NE(Create("H264-SVC"), nullptr);
    EXPECT_TRUE(Send(5, 90000, {0x7C, 0xC5, 0x88, 0x84}));
    Destroy();
    EXPECT_TRUE(stage_.dispatched.empty());
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO,
                     "Discarding FU-A packet seq=5 ts=90000 from source 7: had both start and end set."),
              1u);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "Discarded L0 packet 5 from source 7 due to validation failure: requesting "
                                         "Intra."),
              1u);
    EXPECT_EQ(receiver_.firsSent, 1u);
}

// Fragments reach the stage once the start, the end and all between are cached and agree.
TEST_F(SvcDecoderPlugInTest, FragmentsDispatchOnlyWhenCompleteAndMatching) {
    const Bytes unit = {0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<Bytes> parts = Fragments(unit, 3); // three fragments
    ASSERT_EQ(parts.size(), 3u);
    struct Case {
        const char *name;
        std::vector<int> order; // indexes into parts, -1 a fragment of another timestamp in the middle's place
        bool dispatched;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2}, true},
        {"end first", {2, 0, 1}, true},
        {"middle last", {0, 2, 1}, true},
        {"middle missing", {0, 2}, false},
        {"start missing", {1, 2}, false},
        {"middle of another frame", {0, -1, 2}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stage_ = RecordingStage{};
        ASSERT_NE(Create("H264-SVC"), nullptr);
        for (int i : c.order) {
            const uint16_t seq = (uint16_t)(65534 + (i < 0 ? 1 : i)); // across the wrap
            EXPECT_TRUE(Send(seq, i < 0 ? 12345 : 90000, parts[(size_t)(i < 0 ? 1 : i)]));
        }
        Destroy();
        if (c.dispatched) {
            ASSERT_EQ(stage_.dispatched.size(), 1u);
            EXPECT_EQ(stage_.dispatched[0].seq, 65534);
            EXPECT_EQ(stage_.dispatched[0].last, 0);
            EXPECT_EQ(stage_.dispatched[0].unit, unit);
        } else {
            EXPECT_TRUE(stage_.dispatched.empty());
        }
    }
}

TEST_F(SvcDecoderPlugInTest, TimestampJumpOverSixtySecondsResets) {
    ASSERT_NE(Create("H264-SVC"), nullptr);
    EXPECT_TRUE(Send(1, 1000, kIdr));
    EXPECT_TRUE(Send(2, 1000 + 5400000, kSlice)); // exactly 60 s: no reset
    EXPECT_TRUE(Send(3, 1000 + 5400000 + 5400001, kSlice));
    EXPECT_TRUE(Send(4, 1000 + 5400000 + 5400001 + 3000, kSlice));
    Destroy();
    EXPECT_EQ(stage_.resets, 1);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_WARNING, "Huge timestamp jump for source 7: RTP seq 3 has timestamp 10801001, "
                                            "latest received timestamp is 5401000.  Resetting decoder and requesting "
                                            "Intra."),
              1u);
    EXPECT_EQ(stage_.seqs(), (std::vector<uint16_t>{1, 2})); // after the reset only intra is taken
    EXPECT_GE(receiver_.firsSent, 1u);
}

TEST_F(SvcDecoderPlugInTest, AvcScanStoppedFiveBehindRequestsIntra) {
    ASSERT_NE(Create("H264"), nullptr);
    EXPECT_TRUE(Send(10, 0, kIdr));
    for (uint16_t seq = 12; seq <= 15; ++seq) // 11 is lost
        EXPECT_TRUE(Send(seq, 3000u * seq, kSlice));
    const std::string message = "Seq 11 failed/missing, more than 4 from latest seq 16 for AVC source 7.  Requesting "
                                "Intra.";
    EXPECT_TRUE(Send(16, 3000u * 16, kSlice));
    Destroy();
    EXPECT_EQ(stage_.seqs(), (std::vector<uint16_t>{10}));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, message), 1u);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO,
                     "Seq 11 failed/missing, more than 4 from latest seq 15 for AVC source 7.  Requesting Intra."),
              0u);
    EXPECT_EQ(receiver_.firsSent, 1u);
}

// A base-layer packet that fails validation asks for intra; a higher level's is dropped quietly.
TEST_F(SvcDecoderPlugInTest, ValidationFailureRequestsIntraOnlyForTheBaseLevel) {
    struct Case {
        const char *name;
        Bytes payload;
        uint32_t firs;
    };
    const Case cases[] = {
        {"empty TL0", {}, 1},
        {"unsupported type TL0", {0x1F, 0x00}, 1},
        {"intra on TL2", SvcSlice(2, true), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.firsSent = 0;
        ASSERT_NE(Create("H264-SVC"), nullptr);
        EXPECT_TRUE(Send(1, 90000, c.payload));
        Destroy();
        EXPECT_EQ(receiver_.firsSent, c.firs);
    }
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO,
                     "Discarding RTP packet seq=1 ts=90000 from source 7: Intra packet temporal level 2 != 0"),
              1u);
}

TEST_F(SvcDecoderPlugInTest, PayloadWithoutPacketEntryIsAnError) {
    ASSERT_NE(Create("H264-SVC"), nullptr);
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, allocator_);
    ZetMediaPayload media;
    ZetMediaPayloadConstruct(&media, allocator_);
    EXPECT_FALSE(instance_->type->ReceivePacket(instance_, &header, &media));
    ZetMediaPayloadDestruct(&media);
    ZetRtpHeaderDestruct(&header);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR, "Media payload missing packet payload"), 1u);
}

// Destruction waits for every queued packet while the network thread was still delivering.
TEST_F(SvcDecoderPlugInTest, DestructionWaitsForQueuedPackets) {
    ASSERT_NE(Create("H264"), nullptr);
    EXPECT_TRUE(Send(0, 0, kIdr));
    for (uint16_t seq = 1; seq < 200; ++seq)
        EXPECT_TRUE(Send(seq, 3000u * seq, kSlice));
    Destroy();
    EXPECT_EQ(stage_.dispatched.size(), 200u);
}

// With the shared pool, a packet joining the frame in flight goes to a decode
// job while the queue has room and runs at once on the scanning thread when not.
TEST_F(SvcDecoderPlugInTest, FullSharedQueueRunsTheStageOnTheScanningThread) {
    struct Case {
        const char *name;
        ZetSizeT queueCapacity;
        size_t synchronous; // decodes run at once for lack of room
        std::vector<uint16_t> order; // as the decodes ran
    };
    const Case cases[] = {{"room", 4, 0, {1, 2}}, {"full", 1, 1, {2, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stage_ = RecordingStage{};
        ShareDecoderPool(1, c.queueCapacity);
        ASSERT_NE(Create("H264"), nullptr);
        Gate gate;
        ASSERT_TRUE(ZetThreadPoolSubmit(sharedPool_, Gate::Hold, &gate));
        gate.WaitEntered();
        // The slice comes first and waits for the intra packet of its frame; once
        // that is handed to a decode job (filling a queue of one), the slice follows.
        EXPECT_TRUE(Send(2, 9000, kSlice));
        std::thread network([&] { EXPECT_TRUE(Send(1, 9000, kIdr)); });
        gate.Open();
        network.join();
        stage_.WaitFor(2);
        Destroy();
        EXPECT_EQ(stage_.seqs(), c.order);
        EXPECT_EQ(Logged(ZET_LOG_LEVEL_WARNING, "Unable to dispatch L0 packet RTP seq 2 ts 9000 from source 7 to "
                                                "decoder thread pool -- executing synchronously."),
                  c.synchronous);
        EXPECT_EQ(Logged(ZET_LOG_LEVEL_DEBUG, "Dispatching LI packet RTP seq 1 ts 9000 from source 7 to decoder "
                                              "thread (0 already pending)."),
                  1u);
        ZetSvcDecoderSetReceiverState(previousReceiverState_);
        ZetThreadPoolDestruct(sharedPool_);
        sharedPool_ = nullptr;
        log_.clear();
    }
}

// Destruction while the network thread delivers and decode jobs run on three
// shared-pool threads waits for all of them; what reached the stage came once and in order.
TEST_F(SvcDecoderPlugInTest, DestructionWaitsForDecodeJobsOnSharedPoolThreads) {
    ShareDecoderPool(3, 4096);
    stage_.wakeUp = true;
    ASSERT_NE(Create("H264"), nullptr);
    std::vector<uint16_t> sent;
    EXPECT_TRUE(Send(0, 0, kIdr));
    sent.push_back(0);
    stage_.WaitFor(1); // decodes are under way while the rest arrives
    for (uint16_t seq = 1; seq < 300; ++seq) {
        EXPECT_TRUE(Send(seq, 3000u * seq, kSlice));
        sent.push_back(seq);
    }
    Destroy();
    const std::vector<uint16_t> seqs = stage_.seqs();
    EXPECT_EQ(seqs, std::vector<uint16_t>(sent.begin(), sent.begin() + (long)seqs.size()));
}

} // namespace
