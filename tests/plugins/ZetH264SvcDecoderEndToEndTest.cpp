// Three spatial layers from the encoder plug-in into the decoder plug-in
// through the recording host. The oracle is the landed decoder given every
// unit of the stream directly: each frame the plug-in shows must be that
// decoder's picture of the same layer and timestamp, whether the packets come
// in order, reordered within a frame or across frames, repeated, or lost and
// resent on NACK. Losses nobody repairs stall the stream, and what was shown
// before them still matches.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "Os/ZetThread.h"
#include "Os/ZetThreadPool.h"
#include "Signaling/ZetMedia.h"
#include "ZetH264RtpTestSupport.h"
#include "ZetH264SvcEncoderTestSupport.h"
#include "h264/ZetH264Decoder.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "plugins/ZetH264SvcPlugIn.h"
#include "support/ZetH264PayloadUnits.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"
#include "video/ZetVideoFrame.h"

using namespace zet_h264_rtp_test;
using namespace zet_h264_svc_encoder_test;

namespace {

constexpr uint32_t kWidth = 384, kHeight = 256; // 96 x 64, 192 x 128, 384 x 256
constexpr uint32_t kPictures = 16;
constexpr uint32_t kLongPictures = 170; // over a NACK window of packets past an early loss
constexpr ZetTime kFrameTime = 33333333;

struct Packet {
    uint16_t seq;
    uint32_t timestamp;
    Bytes payload;
    bool marker;
};

std::string ImageMd5(const ZetYuv420Image *image) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (const ZetVideoPlane *plane : {&image->y, &image->u, &image->v}) {
        const uint8_t *row = ZetVideoPlaneGetData(plane);
        for (uint32_t r = 0; r < ZetVideoPlaneGetHeight(plane); ++r, row += ZetVideoPlaneGetPitch(plane))
            EVP_DigestUpdate(ctx, row, ZetVideoPlaneGetWidth(plane));
    }
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char *>(digest), length);
}

// (timestamp, width) -> plane digest.
using Pictures = std::map<std::pair<uint32_t, int32_t>, std::string>;

class SvcDecoderEndToEndTest : public H264RtpTest {
  protected:
    void SetUp() override {
        H264RtpTest::SetUp();
        ASSERT_TRUE(ZetH264SvcPlugInInitialize());
        clock_.driveMonotonicTime();
        // The test clock stands still: no packet ages while the dispatcher catches up.
        ZetSvcDecoderSetClockRateCheck(ZET_FALSE);
    }
    void TearDown() override {
        ZetSvcDecoderSetClockRateCheck(ZET_TRUE);
        ZetH264SvcPlugInUninitialize();
        H264RtpTest::TearDown();
    }

    // The encoder plug-in's packets for that many frames of a moving pattern, three layers.
    std::vector<Packet> Encode(uint32_t pictures) {
        ZetEncoderPlugIn *encoder = ConstructEncoder("H264-SVC", ZET_MEDIA_TYPE_VIDEO, &sender_, allocator_);
        EXPECT_NE(encoder, nullptr);
        if (encoder == nullptr)
            return {};
        auto *plugIn = reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder);
        EXPECT_TRUE(ZetH264SvcEncoderPlugInSetFrameDimensions(plugIn, kWidth, kHeight, 1, 1));
        ZetH264EncCfg cfg;
        ZetH264EncCfgConstructDefault(&cfg);
        ZetH264EncoderGetEncCfg(&plugIn->encoder, &cfg);
        ZetH264EncSLyrCfg layers[3];
        ZetH264EncSLyrCfg *out[4] = {&layers[0], &layers[1], nullptr, nullptr};
        for (ZetH264EncSLyrCfg &l : layers)
            ZetH264EncSLyrCfgConstructDefault(&l);
        ZetH264EncoderGetEncSLyrCfgs(&plugIn->encoder, out);
        ZetH264EncSLyrCfgAssign(&layers[2], &layers[1]);
        const ZetH264EncSLyrCfg *list[4] = {&layers[0], &layers[1], &layers[2], nullptr};
        EXPECT_TRUE(ZetH264SvcEncoderPlugInSetParams(plugIn, &cfg, list));
        for (ZetH264EncSLyrCfg &l : layers)
            ZetH264EncSLyrCfgDestruct(&l);
        ZetH264EncCfgDestruct(&cfg);
        for (uint32_t t = 0; t < pictures; ++t) {
            const auto pattern = [t](int plane, uint32_t x, uint32_t y) -> uint8_t {
                if (plane == 0)
                    return (uint8_t)((x * 2 + y + 5 * t) ^ (y * 3 - 2 * t));
                return plane == 1 ? (uint8_t)(100 + x / 8) : (uint8_t)(150 - y / 8);
            };
            const ZetTime capture = (ZetTime)t * kFrameTime;
            EXPECT_TRUE(SendPicture(encoder, kWidth, kHeight, pattern, capture, capture, allocator_));
            EXPECT_TRUE(ZetTestWaitUntil([&] { return SamplesDone(log_) >= t + 1; }));
        }
        encoder->type->Stop(encoder);
        ZetCodecRelease(encoder);
        std::vector<Packet> packets;
        uint32_t timestamp = 0;
        for (const ZetRecordingSender::Sent &s : sender_.sentCopy()) {
            timestamp += s.info.timestampIncrement;
            packets.push_back({(uint16_t)(1000 + packets.size()), timestamp, s.bytes, s.info.marker != 0});
        }
        return packets;
    }
    // For each layer count, the landed decoder on every unit but PACSI and the
    // slices above, and its top layer's picture after each frame.
    Pictures Oracle(const std::vector<Packet> &packets) {
        Pictures pictures;
        for (uint32_t layers = 1; layers <= 3; ++layers) {
            ZetH264DecCfg cfg;
            ZetH264DecCfgConstruct(&cfg);
            ZetH264DecCfgSetMaxThreads(&cfg, 1);
            ZetH264Decoder decoder;
            EXPECT_NE(ZetH264DecoderConstruct(&decoder, &cfg, allocator_), nullptr);
            ZetH264DecCfgDestruct(&cfg);
            EXPECT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&decoder, layers, ZET_H264_LOOP_MULTI), 0u);
            for (const Packet &p : packets) {
                const std::vector<Bytes> units = ZetH264PayloadUnits(p.payload);
                const bool tl0 = (units[0][0] & 0x1F) != 30 || (units[0][3] >> 5) == 0;
                for (const Bytes &unit : units) {
                    const int type = unit[0] & 0x1F;
                    if (type == 30 || (type == 20 && (unit[2] >> 4 & 7) >= layers))
                        continue;
                    ZetDataBuffer buffer{nullptr, const_cast<uint8_t *>(unit.data()), (uint32_t)unit.size(), 0};
                    uint32_t complete = 0;
                    EXPECT_EQ(ZetH264DecoderDecode(&decoder, &buffer, tl0 ? 1 : 0, p.timestamp, &complete), 0u);
                }
                if (!p.marker)
                    continue;
                ZetYuv420Image image;
                ZetYuv420ImageConstructDefault(&image, allocator_);
                ZetH264DecodedImageInfo info;
                uint8_t more = 0;
                EXPECT_EQ(ZetH264DecoderGetYuv420Image(&decoder, layers - 1, &image, &info, &more), 0u);
                pictures[{p.timestamp, (int32_t)ZetYuv420ImageGetWidth(&image)}] = ImageMd5(&image);
                ZetYuv420ImageDestruct(&image);
            }
            ZetH264DecoderDestruct(&decoder);
        }
        return pictures;
    }

    ZetDecoderPlugIn *MakeDecoder(ZetRecordingReceiver *receiver) {
        ZetSource source;
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 7, allocator_);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, "H264-SVC", allocator_);
        format.clockRate = 90000;
        ZetDecoderPlugIn *decoder =
            ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver->host(), 0, allocator_);
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        return decoder;
    }

    void Deliver(ZetDecoderPlugIn *decoder, const Packet &p) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.sequenceNumber = p.seq;
        header.timestamp = p.timestamp;
        header.marker = p.marker;
        ZetMediaPayload media;
        ZetMediaPayloadConstruct(&media, allocator_);
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, p.payload.data(), p.payload.size(),
                                          allocator_);
        ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        decoder->type->ReceivePacket(decoder, &header, &media);
        ZetMediaPayloadDestruct(&media);
        ZetRtpHeaderDestruct(&header);
    }

    // Sequence numbers of two TL0 packets from index `from` on (every other one).
    static std::set<uint16_t> Tl0Losses(const std::vector<Packet> &packets, size_t from) {
        std::set<uint16_t> losses;
        for (size_t i = from; i < packets.size() && losses.size() < 2; i += 2) {
            const Bytes pacsi = ZetH264PayloadUnits(packets[i].payload)[0];
            if ((pacsi[0] & 0x1F) == 30 && (pacsi[3] >> 5) == 0)
                losses.insert(packets[i].seq);
        }
        return losses;
    }

    ZetTestClock clock_;
    ZetRecordingCodecHost codecHost_;
    ZetRecordingSender sender_;
};

TEST_F(SvcDecoderEndToEndTest, ThreeLayersShowTheLandedDecodersPicturesWhateverTheNetworkDoes) {
    const std::vector<Packet> packets = Encode(kPictures);
    ASSERT_FALSE(packets.empty());
    const Pictures oracle = Oracle(packets);
    std::set<int32_t> widths;
    for (const auto &[key, digest] : oracle)
        widths.insert(key.second);
    ASSERT_EQ(widths, (std::set<int32_t>{96, 192, 384}));

    // Packets of a later frame (not the first) to lose.
    const size_t n = packets.size();
    // Two TL0 packets past the middle: the ones the plug-in asks for again.
    const std::set<uint16_t> losses = Tl0Losses(packets, n / 2);
    ASSERT_EQ(losses.size(), 2u);
    enum Kind { kInOrder, kSwapped, kAcrossFrames, kRepeated, kRepaired, kUnanswered };
    struct Case {
        const char *name;
        Kind kind;
    };
    const Case cases[] = {{"in order", kInOrder},
                          {"neighbours swapped", kSwapped},
                          {"each frame's last packet after the next frame's first", kAcrossFrames},
                          {"every packet twice", kRepeated},
                          {"losses resent on NACK", kRepaired},
                          {"losses nobody repairs", kUnanswered}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> order;
        for (size_t i = 0; i < n; ++i) {
            if ((c.kind == kRepaired || c.kind == kUnanswered) && losses.count(packets[i].seq) != 0)
                continue;
            order.push_back(i);
            if (c.kind == kRepeated)
                order.push_back(i);
        }
        if (c.kind == kSwapped) // neighbours of one frame
            for (size_t i = 1; i + 1 < order.size(); i += 2)
                if (packets[order[i]].timestamp == packets[order[i + 1]].timestamp)
                    std::swap(order[i], order[i + 1]);
        if (c.kind == kAcrossFrames)
            for (size_t i = 0; i + 1 < order.size(); ++i)
                if (packets[order[i]].timestamp != packets[order[i + 1]].timestamp)
                    std::swap(order[i], order[i + 1]), ++i;

        ZetRecordingReceiver receiver;
        std::vector<std::pair<std::pair<uint32_t, int32_t>, std::string>> shown;
        receiver.onMedia = [&](ZetMediaFrameBase *head) {
            auto *frame = reinterpret_cast<ZetVideoFrame *>(head);
            shown.push_back({{receiver.elapsedAsked.back(), frame->width},
                             ImageMd5(static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(frame)))});
        };
        ZetDecoderPlugIn *decoder = MakeDecoder(&receiver);
        ASSERT_NE(decoder, nullptr);
        size_t nacksAnswered = 0;
        for (size_t i : order) {
            Deliver(decoder, packets[i]);
            // NACKs are sent on the receiving thread, inside the call.
            for (; c.kind == kRepaired && nacksAnswered < receiver.nacksSent.size(); ++nacksAnswered)
                Deliver(decoder, packets[(uint16_t)(receiver.nacksSent[nacksAnswered] - packets[0].seq)]);
        }
        ZetCodecRelease(decoder);
        size_t inconsistencies = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            inconsistencies += e.message.rfind("Tracker reported inconsistency", 0) == 0;
        log_.clear();
        if (c.kind != kUnanswered) {
            // The sender's own stream is consistent and nothing is missing for good.
            EXPECT_EQ(inconsistencies, 0u);
            EXPECT_EQ(receiver.firsSent, 0u);
        }

        uint32_t firstLoss = UINT32_MAX;
        for (const Packet &p : packets)
            if (losses.count(p.seq) != 0)
                firstLoss = std::min(firstLoss, p.timestamp);
        std::set<uint32_t> topShown;
        for (const auto &[key, digest] : shown) {
            SCOPED_TRACE("timestamp " + std::to_string(key.first) + ", width " + std::to_string(key.second));
            if (c.kind == kUnanswered && key.first >= firstLoss)
                continue; // concealed from here on
            const auto expected = oracle.find(key);
            ASSERT_NE(expected, oracle.end());
            EXPECT_EQ(digest, expected->second);
            if (key.second == (int32_t)kWidth)
                topShown.insert(key.first);
        }
        if (c.kind == kUnanswered)
            EXPECT_LT(topShown.size(), (size_t)kPictures - 2); // the stream stalls at the loss
        else
            EXPECT_GE(topShown.size(), (size_t)kPictures - 2);
        if (c.kind == kRepaired) {
            EXPECT_EQ(std::set<uint16_t>(receiver.nacksSent.begin(), receiver.nacksSent.end()), losses);
        }
    }
}

// A window keeps the last picture it was shown until it closes, which may be
// long after the call's decoder went: the picture stays whole and goes back
// to its allocator then.
TEST_F(SvcDecoderEndToEndTest, AShownPictureOutlivesTheDecoder) {
    const std::vector<Packet> packets = Encode(4);
    ASSERT_FALSE(packets.empty());
    const Pictures oracle = Oracle(packets);
    ZetRecordingReceiver receiver;
    ZetYuv420Image kept;
    ZetYuv420ImageConstructDefault(&kept, allocator_);
    std::pair<uint32_t, int32_t> keptKey{};
    receiver.onMedia = [&](ZetMediaFrameBase *head) {
        auto *frame = reinterpret_cast<ZetVideoFrame *>(head);
        ZetYuv420ImageAssign(&kept, static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(frame)));
        keptKey = {receiver.elapsedAsked.back(), frame->width};
    };
    ZetDecoderPlugIn *decoder = MakeDecoder(&receiver);
    ASSERT_NE(decoder, nullptr);
    for (const Packet &p : packets)
        Deliver(decoder, p);
    ZetCodecRelease(decoder);
    ASSERT_EQ(keptKey.second, (int32_t)kWidth);
    const auto expected = oracle.find(keptKey);
    ASSERT_NE(expected, oracle.end());
    EXPECT_EQ(ImageMd5(&kept), expected->second);
    ZetYuv420ImageDestruct(&kept);
}

// Two TL0 packets lost for good: the stream stalls at them, and once the stream
// has moved a whole NACK window past them the tracker gives the NACKs up and
// asks for an intra frame, and so does the receive cache's scan. Before that
// no intra request goes out: a retransmission may still come.
TEST_F(SvcDecoderEndToEndTest, LossesNobodyRepairsAskForIntraOnceAWindowPastThem) {
    constexpr uint32_t kWindow = 1024; // the tracker's ring and the receive cache
    const std::vector<Packet> packets = Encode(kLongPictures);
    const std::set<uint16_t> losses = Tl0Losses(packets, 30);
    ASSERT_EQ(losses.size(), 2u);
    const uint16_t first = *losses.begin(), second = *losses.rbegin();
    ASSERT_GT(packets.back().seq, (uint16_t)(second + kWindow));

    ZetRecordingReceiver receiver;
    ZetDecoderPlugIn *decoder = MakeDecoder(&receiver);
    ASSERT_NE(decoder, nullptr);
    ZetSvcDecoder *d = ZetH264SvcDecoderPlugInGetSvcDecoder(decoder);
    // Host calls are made under the instance lock; read what they recorded under it too.
    auto firs = [&] {
        ZetMutexGuard guard(&d->lock);
        return receiver.firsSent;
    };
    for (const Packet &p : packets) {
        if (losses.count(p.seq) != 0)
            continue;
        if (p.seq == (uint16_t)(first + kWindow)) {
            EXPECT_EQ(firs(), 0u);
            EXPECT_TRUE(receiver.nacksCleared.empty());
        }
        Deliver(decoder, p);
        if (p.seq == (uint16_t)(first + kWindow)) {
            EXPECT_GE(firs(), 1u);
            EXPECT_EQ(receiver.nacksCleared, std::vector<uint16_t>{first});
        }
    }
    ZetCodecRelease(decoder);
    EXPECT_EQ(std::set<uint16_t>(receiver.nacksSent.begin(), receiver.nacksSent.end()), losses);
    EXPECT_EQ(std::set<uint16_t>(receiver.nacksCleared.begin(), receiver.nacksCleared.end()), losses);
    size_t purged = 0, cacheRange = 0;
    for (const ZetLogCapture::Entry &e : log_.entries()) {
        purged += e.message.find("not needed for source 7: purged.  Requesting Intra.") != std::string::npos;
        cacheRange += e.message.rfind("StartSeq - MaxSeq range is greater than cache size", 0) == 0;
    }
    EXPECT_EQ(purged, 2u);
    EXPECT_GE(cacheRange, 1u);
    EXPECT_GE(receiver.firsSent, 3u);
}

// The landed decoder behind a gate: the first slice of a layer that spans
// several packets waits until that layer's last slice has been decoded, so the
// shared pool's threads finish the units of one frame out of order.
struct GatedInner {
    static GatedInner *current;
    static const ZetSvcInnerDecoder *real;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> waitsFor; // first slice -> the last slice of its layer
    std::set<std::string> finished;
    size_t outOfOrder = 0; // first slices let go by their layer's last
    bool open = false;

    static uint32_t Decode(ZetSvcDecoder *d, const ZetDataBuffer *unit, uint8_t rList, uint32_t timestamp,
                           uint32_t *complete) {
        GatedInner *self = current;
        const std::string bytes(reinterpret_cast<const char *>(unit->data), unit->length);
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            const auto gate = self->waitsFor.find(bytes);
            if (gate != self->waitsFor.end()) {
                self->changed.wait(lock, [&] { return self->open || self->finished.count(gate->second) != 0; });
                self->outOfOrder += self->finished.count(gate->second);
            }
        }
        const uint32_t status = real->decode(d, unit, rList, timestamp, complete);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->finished.insert(bytes);
        self->changed.notify_all();
        return status;
    }
    static uint32_t GetImage(ZetSvcDecoder *d, uint32_t layer, ZetYuv420Image *image, ZetH264DecodedImageInfo *info,
                             uint8_t *more) {
        return real->getImage(d, layer, image, info, more);
    }
    static uint32_t Reset(ZetSvcDecoder *d) { return real->reset(d); }
    static uint32_t SetLayers(ZetSvcDecoder *d, uint32_t count, uint32_t mode) {
        return real->setLayers(d, count, mode);
    }
    static ZetBool ReadLayers(ZetSvcDecoder *d, ZetH264ScalabilityInfo *info, ZetH264LayersNotPresent *notPresent) {
        return real->readLayers(d, info, notPresent);
    }
    size_t OutOfOrder() {
        std::lock_guard<std::mutex> lock(mutex);
        return outOfOrder;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};
GatedInner *GatedInner::current = nullptr;
const ZetSvcInnerDecoder *GatedInner::real = nullptr;
constexpr ZetSvcInnerDecoder kGatedInner = {GatedInner::Decode, GatedInner::GetImage, GatedInner::Reset,
                                            GatedInner::SetLayers, GatedInner::ReadLayers};

// Units of one source really decoded on three shared-pool threads with the
// instance lock let go, finishing out of order: the results are applied in
// completion order under the lock and destruction waits for every job. The
// received packets' jobs run on those threads too, yet the packets reach the
// receive cache in the order they came.
TEST_F(SvcDecoderEndToEndTest, SharedPoolThreadsFinishingOutOfOrder) {
    const std::vector<Packet> packets = Encode(kPictures);
    ASSERT_FALSE(packets.empty());
    const Pictures oracle = Oracle(packets);
    GatedInner gated;
    // The top layer of each inter frame: its slices come in several packets of one layer.
    std::map<uint32_t, std::vector<std::string>> topSlices;
    for (const Packet &p : packets) {
        const std::vector<Bytes> units = ZetH264PayloadUnits(p.payload);
        const Bytes &pacsi = units[0];
        const bool intra = (pacsi[4] & 0x10) != 0; // A
        if ((pacsi[0] & 0x1F) == 30 && !intra && (pacsi[2] >> 4 & 7) == 2)
            topSlices[p.timestamp].emplace_back(units.back().begin(), units.back().end());
    }
    for (const auto &[timestamp, slices] : topSlices)
        if (slices.size() >= 2)
            gated.waitsFor[slices.front()] = slices.back();
    ASSERT_GE(gated.waitsFor.size(), 2u);
    GatedInner::current = &gated;
    GatedInner::real = ZetSvcDecoderSetInner(&kGatedInner);

    ZetThreadPool poolStorage;
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    ZetThreadPool *pool = ZetThreadPoolConstruct(&poolStorage, "Shared decoders", priority, 0, 3, 4096, allocator_);
    ASSERT_NE(pool, nullptr);
    ZetRecordingReceiver receiver;
    receiver.receiverState = pool;
    const ZetSvcDecoderReceiverStateFunction previous = ZetSvcDecoderSetReceiverState(ZetRecordingReceiver::ReceiverState);
    std::vector<std::pair<std::pair<uint32_t, int32_t>, std::string>> shown, shownCopy;
    receiver.onMedia = [&](ZetMediaFrameBase *head) { // a pool thread, under the instance lock
        auto *frame = reinterpret_cast<ZetVideoFrame *>(head);
        shown.push_back({{receiver.elapsedAsked.back(), frame->width},
                         ImageMd5(static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(frame)))});
    };
    ZetDecoderPlugIn *decoder = MakeDecoder(&receiver);
    ASSERT_NE(decoder, nullptr);
    for (const Packet &p : packets)
        Deliver(decoder, p);
    // Two frames whose layer finished back to front; then everything left runs to the end.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return gated.OutOfOrder() >= 2; }));
    gated.Open();
    ZetSvcDecoder *d = ZetH264SvcDecoderPlugInGetSvcDecoder(decoder);
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        ZetMutexGuard guard(&d->lock); // what is queued is counted under it before the lock is let go
        return d->pendingJobs == 0 && d->decodeTasks == 0;
    }));
    {
        ZetMutexGuard guard(&d->lock);
        shownCopy = shown;
    }
    ZetCodecRelease(decoder);
    ZetSvcDecoderSetReceiverState(previous);
    ZetThreadPoolDestruct(pool);
    ZetSvcDecoderSetInner(nullptr);
    GatedInner::current = nullptr;
    // Whichever pool thread takes a packet's job, the packets reach the receive cache in the order they came.
    std::vector<uint16_t> delivered, cached;
    for (const Packet &p : packets)
        delivered.push_back(p.seq);
    for (const ZetLogCapture::Entry &e : log_.entries()) {
        const size_t at = e.message.find(" RTP packet seq=");
        if (e.category == "ZetH264SvcDecoderPlugIn" && e.message.rfind("Received ", 0) == 0 && at != std::string::npos)
            cached.push_back((uint16_t)std::stoul(e.message.substr(at + 16)));
    }
    size_t inOrder = 0;
    while (inOrder < cached.size() && inOrder < delivered.size() && cached[inOrder] == delivered[inOrder])
        ++inOrder;
    EXPECT_EQ(cached, delivered) << "first packet cached out of order: index " << inOrder;
    std::set<uint32_t> topShown;
    for (const auto &[key, digest] : shownCopy) {
        SCOPED_TRACE("timestamp " + std::to_string(key.first) + ", width " + std::to_string(key.second));
        const auto expected = oracle.find(key);
        ASSERT_NE(expected, oracle.end());
        EXPECT_EQ(digest, expected->second);
        if (key.second == (int32_t)kWidth)
            topShown.insert(key.first);
    }
    // What was shown is the landed decoder's picture; at least the frames whose layers finished back to front.
    EXPECT_GE(topShown.size() + receiver.framesCounted, 2u);
}

} // namespace
