// The decoder plug-in's decoding stage with a scripted inner decoder: each
// decode answers a status and a count of complete layers from the script, so
// that the rules on needed levels, intra requests, frame ends, display and
// layer tables can be driven packet by packet. Packets go in through the
// table and the recording host; everything is read after destruction (which
// waits for the dispatcher).
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ZetH264RtpTestSupport.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestClock.h"

using namespace zet_h264_rtp_test;

namespace {

struct ScriptLayer {
    uint16_t id;
    uint8_t t, d, q;
    bool present;
    uint16_t widthMbs, heightMbs; // 0: no size signalled
};

struct Script {
    std::deque<std::pair<uint32_t, uint32_t>> decodes; // status, complete layers; {0, 1} once empty
    std::vector<ScriptLayer> layers;                    // read after an SEI unit decodes
    int resets = 0;
    std::vector<std::pair<uint32_t, uint32_t>> setLayers;
    std::vector<ZetSvcDecoderLayerInfo> shownLayers; // the layer information of each shown frame
    std::function<void()> onDecode;                   // on the decoding thread, before each answer
    bool interpolated = false;                        // images come as interpolated ones

    static Script *current;

    static uint32_t Decode(ZetSvcDecoder *, const ZetDataBuffer *, uint8_t, uint32_t, uint32_t *complete) {
        std::pair<uint32_t, uint32_t> answer{0, 1};
        if (current->onDecode)
            current->onDecode();
        if (!current->decodes.empty()) {
            answer = current->decodes.front();
            current->decodes.pop_front();
        }
        *complete = answer.second;
        return answer.first;
    }
    static uint32_t GetImage(ZetSvcDecoder *d, uint32_t, ZetYuv420Image *image, ZetH264DecodedImageInfo *info,
                             uint8_t *more) {
        ZetYuv420ImageDestruct(image);
        if (ZetYuv420ImageConstruct(image, 32, 32, nullptr, d->allocator) == nullptr)
            return 56;
        info->timestamp = d->currentTimestamp;
        info->display = 1;
        info->concealed = d->currentLayersComplete != d->activeLayers;
        info->interpolated = current->interpolated;
        info->qp[0] = 20;
        *more = 0;
        return 0;
    }
    static uint32_t Reset(ZetSvcDecoder *) {
        ++current->resets;
        return 0;
    }
    static uint32_t SetLayers(ZetSvcDecoder *, uint32_t count, uint32_t mode) {
        current->setLayers.emplace_back(count, mode);
        return 0;
    }
    static ZetBool ReadLayers(ZetSvcDecoder *d, ZetH264ScalabilityInfo *info, ZetH264LayersNotPresent *notPresent) {
        if (current->layers.empty())
            return ZET_FALSE;
        ZetH264ScalabilityInfo made;
        ZetH264ScalabilityInfoConstruct(&made, (uint32_t)current->layers.size(), d->allocator);
        std::vector<uint16_t> absent;
        for (size_t i = 0; i < current->layers.size(); ++i) {
            const ScriptLayer &l = current->layers[i];
            ZetH264SsiLayer *layer = made.layers[i];
            layer->layer_id = l.id;
            layer->temporal_id = l.t;
            layer->dependency_id = l.d;
            layer->quality_id = l.q;
            layer->frm_size_info_present_flag = l.widthMbs != 0;
            layer->frm_width_in_mbs_minus1 = (uint16_t)(l.widthMbs - 1);
            layer->frm_height_in_mbs_minus1 = (uint16_t)(l.heightMbs - 1);
            if (!l.present)
                absent.push_back(l.id);
        }
        ZetH264ScalabilityInfoAssign(info, &made);
        ZetH264ScalabilityInfoDestruct(&made);
        ZetH264LayersNotPresentConstruct(notPresent, (uint16_t)absent.size(), absent.data());
        return ZET_TRUE;
    }
};
Script *Script::current = nullptr;
constexpr ZetSvcInnerDecoder kScripted = {Script::Decode, Script::GetImage, Script::Reset, Script::SetLayers,
                                          Script::ReadLayers};

// A single SVC unit (type 20) of layer t, d, q, with the idr flag when intra.
Bytes SvcUnit(uint8_t t, uint8_t d, uint8_t q, bool intra) {
    return {0x74, (uint8_t)(intra ? 0xC0 : 0x80), (uint8_t)(d << 4 | q), (uint8_t)(t << 5 | 0x03), 0x11, 0x22};
}
const Bytes kSei = {0x06, 0x00, 0x01, 0x00, 0x80};

class SvcDecoderStageTest : public H264RtpTest {
  protected:
    void SetUp() override {
        H264RtpTest::SetUp();
        ASSERT_TRUE(ZetH264SvcDecoderPlugInInitialize());
        clock_.driveMonotonicTime();
        Script::current = &script_;
        previous_ = ZetSvcDecoderSetInner(&kScripted);
        receiver_.onMedia = [this](ZetMediaFrameBase *head) {
            const auto *frame = reinterpret_cast<ZetVideoFrame *>(head);
            if (frame->userWord != 0)
                script_.shownLayers.push_back(*reinterpret_cast<const ZetSvcDecoderLayerInfo *>(frame->userWord));
        };
    }
    void TearDown() override {
        Destroy();
        ZetSvcDecoderSetInner(previous_);
        Script::current = nullptr;
        ZetH264SvcDecoderPlugInUninitialize();
        H264RtpTest::TearDown();
    }
    void Create(const char *name, ZetMediaType type = ZET_MEDIA_TYPE_VIDEO) {
        ZetSource source;
        ZetSourceConstruct(&source, type, 7, allocator_);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, name, allocator_);
        format.clockRate = 90000;
        instance_ = ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver_.host(), 0, allocator_);
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        ASSERT_NE(instance_, nullptr);
    }
    void Destroy() {
        if (instance_ != nullptr)
            ZetCodecRelease(instance_);
        instance_ = nullptr;
    }
    void Send(uint16_t seq, uint32_t ts, const Bytes &payload) {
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
        EXPECT_TRUE(instance_->type->ReceivePacket(instance_, &header, &media));
        ZetMediaPayloadDestruct(&media);
        ZetRtpHeaderDestruct(&header);
    }
    size_t Logged(ZetLogLevel level, const std::string &message) const { return log_.count(level, message); }

    ZetTestClock clock_;
    ZetRecordingCodecHost codecHost_;
    ZetRecordingReceiver receiver_;
    Script script_;
    const ZetSvcInnerDecoder *previous_ = nullptr;
    ZetDecoderPlugIn *instance_ = nullptr;
};

// After an intra frame, a failed decode lowers the needed level or asks for intra; 47 changes nothing.
TEST_F(SvcDecoderStageTest, DecodeFailuresLowerTheNeededLevelOrRequestIntra) {
    struct Case {
        const char *name;
        uint8_t t;
        uint32_t status;
        const char *marking; // nullptr: neither marking line
        uint32_t firs;
    };
    const Case cases[] = {
        {"missing reference on level 2", 2, 15, "Marking source 7 as needing a temporal level 1 frame.", 0},
        {"failure on level 0", 0, 20, "Requesting Intra and marking source 7 as needing an I.", 1},
        {"unsupported SEI", 2, 47, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        receiver_.firsSent = 0;
        script_.decodes = {{0, 1}, {c.status, 0}};
        Create("H264-SVC");
        Send(1, 3000, SvcUnit(0, 0, 0, true));
        Send(2, 6000, SvcUnit(c.t, 0, 0, false));
        Send(3, 9000, SvcUnit(2, 0, 0, false)); // taken only when level 2 may be decoded
        Destroy();
        const size_t marked = Logged(ZET_LOG_LEVEL_INFO, "Marking source 7 as needing a temporal level 1 frame.") +
                              Logged(ZET_LOG_LEVEL_INFO, "Requesting Intra and marking source 7 as needing an I.");
        EXPECT_EQ(marked, c.marking != nullptr ? 1u : 0u);
        if (c.marking != nullptr) {
            EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, c.marking), 1u);
        }
        EXPECT_EQ(receiver_.firsSent, c.firs);
        EXPECT_EQ(Logged(ZET_LOG_LEVEL_DEBUG, "Decoding single L2 NAL unit in RTP packet 3 ts 9000 from source 7."),
                  c.status == 47 ? 1u : 0u);
    }
    EXPECT_GE(log_.count(ZET_LOG_LEVEL_INFO, "Decode L2 source 7 length 6 RTP seq 2 ts 6000 type 20 failed: "
                                             "Unsupported supplemental enhancement information (Err #47).  "
                                             "(Ignored.)"),
              1u);
}

TEST_F(SvcDecoderStageTest, FrameWithoutCompleteLayerResetsAndShowsNothing) {
    script_.decodes = {{0, 0}, {0, 1}};
    Create("H264-SVC");
    Send(1, 3000, SvcUnit(0, 0, 0, true));
    Send(2, 6000, SvcUnit(0, 0, 0, false));
    Destroy();
    EXPECT_EQ(script_.resets, 1);
    EXPECT_TRUE(receiver_.videoFrames.empty());
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_DEBUG, "Discarding level I frame from source 7 with timestamp 3000: no complete "
                                          "layers."),
              1u);
}

// A frame lagging the newest packet by more than the media type's limit is not
// shown; a shown frame without a VUI ratio gets 1 x 1 and the stream's name.
TEST_F(SvcDecoderStageTest, LaggingFramesAreHidden) {
    struct Case {
        const char *name;
        ZetMediaType type;
        uint32_t nextTimestamp; // the first frame is at 0
        bool shown;
    };
    const Case cases[] = {
        {"video within 350 ms", ZET_MEDIA_TYPE_VIDEO, 31500, true},
        {"video beyond 350 ms", ZET_MEDIA_TYPE_VIDEO, 31501, false},
        {"sharing within 1 s", ZET_MEDIA_TYPE_APPLICATION, 90000, true},
        {"sharing beyond 1 s", ZET_MEDIA_TYPE_APPLICATION, 90001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.videoFrames.clear();
        receiver_.framesCounted = receiver_.framesShown = 0;
        Create("H264", c.type);
        Send(1, 0, {0x65, 0x88, 0x84, 0x21});
        Send(2, c.nextTimestamp, {0x41, 0x9A, 0x02, 0x10});
        Destroy();
        // The second frame ends at once with its one layer, lagging nothing.
        ASSERT_EQ(receiver_.videoFrames.size(), c.shown ? 2u : 1u);
        EXPECT_EQ(receiver_.framesCounted, c.shown ? 0u : 1u);
        EXPECT_EQ(receiver_.framesShown, 0u); // a hidden frame counts as not shown
        if (c.shown) {
            EXPECT_EQ(receiver_.videoFrames[0].aspectNumerator, 1u);
            EXPECT_EQ(receiver_.videoFrames[0].aspectDenominator, 1u);
            EXPECT_EQ(receiver_.videoFrames[0].name, "H264");
            EXPECT_EQ(receiver_.videoFrames[0].quality, 3u); // QP 20
        }
    }
}

// Layer tables follow the scalability information: a layer the not-present
// list removes leaves the tables but stays in the TL0 list; the shown frame
// describes the first 8 TL0 layers only; the inner decoder is told the target.
TEST_F(SvcDecoderStageTest, LayerTablesComeFromScalabilityInformation) {
    for (uint16_t i = 0; i < 10; ++i)
        script_.layers.push_back({i, 0, (uint8_t)(i / 2), (uint8_t)(i % 2), i != 1, (uint16_t)(i + 1), 9});
    script_.layers.push_back({10, 1, 0, 0, true, 0, 0});
    Create("H264-SVC");
    Send(1, 3000, SvcUnit(0, 0, 0, true));
    Send(2, 3000, kSei);
    Send(3, 6000, SvcUnit(0, 0, 0, false));
    Send(4, 9000, SvcUnit(0, 0, 0, true)); // an intra frame targets every TL0 layer the decoder can take
    Destroy();
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "TL0 frame of source 7 has 6 layers; setting 6 layers as target (was 0)."),
              1u);
    EXPECT_EQ(script_.setLayers, (std::vector<std::pair<uint32_t, uint32_t>>{{6, 2}})); // 1 active of 6: mode 2
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_DEBUG, "Layer info updated from SSEI for source 7: 2 temporal layers, 9 active S "
                                          "layers for TL0, 10 total S layers for TL0."),
              1u);
    ASSERT_FALSE(script_.shownLayers.empty());
    const ZetSvcDecoderLayerInfo &info = script_.shownLayers[0];
    EXPECT_EQ(info.tl0LayerCount, 10u);
    EXPECT_EQ(info.layers[7].width, 8u * 16);
    EXPECT_EQ(info.layers[7].height, 9u * 16);
}

// Frames shown more than twice as fast as the 90 kHz clock are suppressed
// from the third in a row on; interpolated ones never.
TEST_F(SvcDecoderStageTest, FramesShownTooFastAreSuppressedFromTheThird) {
    struct Case {
        const char *name;
        ZetTime step; // monotonic time per decode; frames are 3000 ticks apart
        bool interpolated;
        size_t shown;
    };
    const Case cases[] = {
        {"real time", 33333333, false, 7},
        {"1 ms per frame", 1000000, false, 3}, // the first, and two above the limit
        {"1 ms per frame, interpolated", 1000000, true, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.videoFrames.clear();
        script_.interpolated = c.interpolated;
        script_.onDecode = [&] { clock_.set(clock_.now() + c.step); };
        Create("H264");
        Send(1, 0, {0x65, 0x88, 0x84, 0x21});
        for (uint16_t seq = 2; seq <= 7; ++seq)
            Send(seq, 3000u * (seq - 1), {0x41, 0x9A, 0x02, 0x10});
        Destroy();
        EXPECT_EQ(receiver_.videoFrames.size(), c.shown);
    }
}

// Two TL0 layers, both targeted after an intra frame; the next frame completes
// only the base layer. Video shows it with layer 1 marked concealed; sharing
// waits for every target layer.
TEST_F(SvcDecoderStageTest, ConcealedFramesShowForVideoOnly) {
    struct Case {
        const char *name;
        ZetMediaType type;
        bool shown;
    };
    const Case cases[] = {
        {"video", ZET_MEDIA_TYPE_VIDEO, true},
        {"sharing", ZET_MEDIA_TYPE_APPLICATION, false},
    };
    script_.layers = {{0, 0, 0, 0, true, 2, 2}, {1, 0, 1, 0, true, 4, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        receiver_.elapsedAsked.clear();
        receiver_.framesCounted = 0;
        script_.shownLayers.clear();
        script_.setLayers.clear();
        script_.decodes = {{0, 1}, {0, 1}, {0, 2}, {0, 1}, {0, 1}};
        Create("H264-SVC", c.type);
        Send(1, 3000, SvcUnit(0, 0, 0, true));
        Send(2, 3000, kSei);
        Send(3, 3000, SvcUnit(0, 1, 0, true)); // both layers complete: the frame ends
        Send(4, 6000, SvcUnit(0, 0, 0, false));
        Send(5, 9000, SvcUnit(0, 0, 0, false)); // ends the 6000 frame with one layer of two
        Destroy();
        std::vector<uint32_t> shown(receiver_.elapsedAsked.begin(),
                                    receiver_.elapsedAsked.begin() + std::min<size_t>(2, receiver_.elapsedAsked.size()));
        EXPECT_EQ(shown, c.shown ? (std::vector<uint32_t>{3000, 6000}) : (std::vector<uint32_t>{3000}));
        ASSERT_FALSE(script_.setLayers.empty());
        EXPECT_EQ(script_.setLayers[0], (std::pair<uint32_t, uint32_t>{2, 1})); // every target layer active: mode 1
        ASSERT_GE(script_.shownLayers.size(), 1u);
        EXPECT_EQ(script_.shownLayers[0].concealed, 0u);
        EXPECT_EQ(script_.shownLayers[0].layers[1].concealed, 0u);
        if (c.shown) {
            ASSERT_GE(script_.shownLayers.size(), 2u);
            const ZetSvcDecoderLayerInfo &info = script_.shownLayers[1];
            EXPECT_EQ(info.activeLayers, 2);
            EXPECT_EQ(info.concealed, 1u);
            EXPECT_EQ(info.layers[0].concealed, 0u);
            EXPECT_EQ(info.layers[1].concealed, 1u);
        } else {
            EXPECT_GE(receiver_.framesCounted, 1u);
        }
    }
}

// A decode that finishes after a later one of the same frame reports fewer
// complete layers than the stage has already recorded; its result must not
// roll the frame's state back. The scripted counts play such finishing orders:
// within the current frame, and for a TL0 layer decoded late after a TL1 frame.
TEST_F(SvcDecoderStageTest, DecodesFinishingOutOfOrderSkipTheStateUpdate) {
    struct Packet {
        uint16_t seq;
        uint32_t ts;
        Bytes unit;
    };
    struct Case {
        const char *name;
        std::vector<Packet> packets; // after the intra frame at 3000 with both TL0 layers
        std::deque<std::pair<uint32_t, uint32_t>> decodes;
        const char *line;
    };
    const Case cases[] = {
        {"current frame",
         {{4, 6000, SvcUnit(0, 0, 0, false)}, {5, 6000, SvcUnit(0, 1, 0, false)}},
         {{0, 1}, {0, 0}},
         "Skipping state update following decoding for S0 source 7 length 6 RTP seq 5 timestamp 6000 type 20, due "
         "to race: frame completed 1 layers, 0 layers completed when this decode finished."},
        {"late TL0 layer",
         {{4, 6000, SvcUnit(0, 0, 0, false)}, {5, 7500, SvcUnit(1, 0, 0, false)}, {6, 6000, SvcUnit(0, 1, 0, false)}},
         {{0, 1}, {0, 1}, {0, 0}},
         "Skipping state update following decoding for late S0 source 7 length 6 RTP seq 6 timestamp 6000 type 20, "
         "due to race: TL0 frame completed 1 layers, 0 layers completed when this decode finished."},
    };
    script_.layers = {{0, 0, 0, 0, true, 2, 2}, {1, 0, 1, 0, true, 4, 4}, {2, 1, 0, 0, true, 2, 2},
                      {3, 1, 1, 0, true, 4, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        script_.decodes = {{0, 1}, {0, 1}, {0, 2}};
        script_.decodes.insert(script_.decodes.end(), c.decodes.begin(), c.decodes.end());
        Create("H264-SVC");
        Send(1, 3000, SvcUnit(0, 0, 0, true));
        Send(2, 3000, kSei);
        Send(3, 3000, SvcUnit(0, 1, 0, true));
        for (const Packet &p : c.packets)
            Send(p.seq, p.ts, p.unit);
        Destroy();
        EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, c.line), 1u);
    }
}

} // namespace
