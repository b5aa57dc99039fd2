// The packetiser driven by scripted band jobs: a fake encoder answers the
// layer queries and the recording sender keeps every packet. Expected packets
// are worked by hand from the NAL units each script hands over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "plugins/ZetH264SvcPacketiser.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestAllocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SVC NAL unit header (RFC 6190): R=1, I, PRID 0 | N=1, DID, QID | TID, U=0, D=0, O=1, RR=11.
Bytes SvcUnit(uint8_t type, bool idr, uint8_t did, uint8_t tid, const Bytes &body) {
    // The body follows a four-byte header with QID 0. Type 20, IDR, did 1 and tid 0, for example,
    // give 74 C0 90 07.
    Bytes unit = body;
    const uint8_t header[] = {(uint8_t)(0x60 | type), (uint8_t)(0x80 | (idr ? 0x40 : 0)),
                              (uint8_t)(0x80 | (did << 4)), (uint8_t)((tid << 5) | 0x07)};
    unit.insert(unit.begin(), std::begin(header), std::end(header));
    return unit;
}

// A NAL unit of header byte `header` and n body bytes of `tag`.
Bytes Slice(uint8_t header, uint8_t tag, size_t n) {
    // The unit is n + 1 bytes long, and its second byte is the tag by which the tests recognise a
    // slice.
    Bytes b{header};
    b.insert(b.end(), n, tag);
    return b;
}

// Stands in for the encoder behind the packetiser's source table. Each callback gets the object
// back through the user pointer, so a test scripts the answers by setting these fields.
struct FakeEncoder {
    std::vector<ZetH264SvcPacketiserLayer> layers;
    uint32_t bands = 1;
    std::vector<Bytes> parameterSets[2]; // per layer: SPS, PPS
    // The second byte, 0x18, is SEI payload type 24, the value Sei() tests for; the other unit
    // below has type 5 there.
    Bytes scalabilitySei{0x06, 0x18, 0x01, 0x80};
    Bytes userDataSei{0x06, 0x05, 0x02, 0x11, 0x80};

    static FakeEncoder *Of(void *user) { return static_cast<FakeEncoder *>(user); }
    static uint32_t Bands(void *user) { return Of(user)->bands; }
    static uint32_t Layers(void *user) { return (uint32_t)Of(user)->layers.size(); }
    // An index past the last layer is answered with a zeroed record instead of reading outside the
    // vector.
    static void Layer(void *user, uint32_t layer, ZetH264SvcPacketiserLayer *out) {
        *out = layer < Of(user)->layers.size() ? Of(user)->layers[layer] : ZetH264SvcPacketiserLayer{};
    }
    // Turns the buffer's success flag into a status code, where 0 means success and 3 stands for a
    // failed write.
    static uint32_t Write(ZetDataBuffer *out, const Bytes &bytes) {
        return ZetDataBufferWriteBytes(out, bytes.data(), bytes.size()) ? 0 : 3;
    }
    static uint32_t Prefix(void *user, ZetDataBuffer *out) {
        // Needs at least one layer. The prefix unit is a bare header with an empty body, and it
        // repeats the base layer's IDR flag and temporal id.
        const ZetH264SvcPacketiserLayer &base = Of(user)->layers[0];
        return Write(out, SvcUnit(14, base.idr, 0, base.temporalId, {}));
    }
    static uint32_t Sei(void *user, uint32_t payloadType, ZetDataBuffer *out) {
        return Write(out, payloadType == 24 ? Of(user)->scalabilitySei : Of(user)->userDataSei);
    }
    static ZetBool Sets(void *user, uint32_t layer, ZetVector_ZetDataBuffer *out) {
        // parameterSets has room for two layers; a higher one succeeds with nothing added.
        if (layer >= 2)
            return ZET_TRUE;
        for (const Bytes &set : Of(user)->parameterSets[layer]) {
            ZetDataBuffer unit;
            ZetDataBufferConstruct(&unit, set.data(), set.size(), out->allocator);
            const bool pushed = ZetVector_ZetDataBufferPushBack(out, &unit);
            // The local unit is destructed whether or not the push worked, so the vector relies on
            // its own hold on the bytes.
            ZetDataBufferDestruct(&unit);
            if (!pushed)
                return ZET_FALSE;
        }
        return ZET_TRUE;
    }
};

class H264SvcPacketiser : public ::testing::Test {
  protected:
    // Tests fill encoder_ before calling this, because the packetiser reaches it through the
    // source table. The parameter selects between the scalable form, with PACSI, prefix units and
    // SEI, and plain AVC.
    void Build(bool scalable) {
        base_.host = sender_.host();
        const ZetH264SvcPacketiserSource source{FakeEncoder::Bands, FakeEncoder::Layers, FakeEncoder::Layer,
                                                FakeEncoder::Prefix, FakeEncoder::Sei,  FakeEncoder::Sets,
                                                &encoder_};
        ZetMutexConstruct(&lock_);
        // The 7 comes back as userValue on sent packets, and the 1 is the source number that
        // appears in log messages.
        ASSERT_NE(ZetH264SvcPacketiserConstruct(&packetiser_, &base_, 7, &lock_, &source, scalable ? ZET_TRUE : ZET_FALSE,
                                                ZET_FALSE, 1, allocator_),
                  nullptr);
        built_ = true;
        ZetMutexGuard guard(&lock_);
        // A picture is opened here under the lock, so a test can deliver slices at once; 1234 is
        // the capture time expected on its packets.
        ZetH264SvcPacketiserBeginPicture(&packetiser_, 1234);
    }
    void TearDown() override {
        // A test that stopped before Build finished has no packetiser to take down.
        if (!built_)
            return;
        ZetH264SvcPacketiserDestruct(&packetiser_);
        ZetMutexDestruct(&lock_);
    }
    // One band job's slice as the encoder hands it over.
    void Deliver(uint32_t band, uint32_t layer, bool bandDone, const Bytes &slice) {
        // Follows the encoder's sequence: ask for a buffer for the job, write the slice into it,
        // hand it back with the same job.
        ZetH264EncBandJob job{};
        job.bandIndex = band;
        job.layerIndex = layer;
        ZetDataBuffer *buffer = ZetH264SvcPacketiserGetOutputBuffer(&packetiser_, &job);
        ASSERT_NE(buffer, nullptr);
        ASSERT_TRUE(ZetDataBufferWriteBytes(buffer, slice.data(), slice.size()));
        // Set after the buffer was fetched, so the packetiser learns that the band is finished
        // with the handover and not before.
        job.bandDone = bandDone ? ZET_TRUE : ZET_FALSE;
        ZetH264SvcPacketiserEncodedBuffer(&packetiser_, buffer, &job);
    }
    // The NAL units of a sent payload (one for a single NAL unit packet).
    static std::vector<Bytes> Units(const ZetRecordingSender::Sent &sent) {
        // Type 24 is a STAP-A, which holds several units; any other payload is returned whole as
        // one unit.
        if ((sent.bytes[0] & 0x1F) != 24)
            return {sent.bytes};
        std::vector<Bytes> units;
        // Starts behind the STAP-A header byte. Each unit follows a 16-bit big-endian size: for 18
        // 00 02 06 05 the loop reads size 2 at index 1, takes 06 05, moves to index 5 and stops.
        for (size_t i = 1; i + 2 <= sent.bytes.size();) {
            const size_t n = (size_t)sent.bytes[i] << 8 | sent.bytes[i + 1];
            units.emplace_back(sent.bytes.begin() + (long)i + 2, sent.bytes.begin() + (long)(i + 2 + n));
            i += 2 + n;
        }
        return units;
    }
    static ZetH264SvcPacsiInfo Pacsi(const Bytes &unit) {
        ZetH264SvcPacsiInfo info;
        // Constructed first, so a failed parse still returns a defined record; the EXPECT then
        // marks the test as failed.
        ZetH264SvcPacsiInfoConstruct(&info);
        ZetDataBuffer view;
        ZetDataBufferConstruct(&view, unit.data(), unit.size(), ZetAllocatorGetDefault());
        EXPECT_NE(ZetH264SvcPacsiParseFromStart(&info, &view), nullptr);
        ZetDataBufferDestruct(&view);
        return info;
    }

    ZetTestAllocator allocator_;
    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
    // The packetiser is given a pointer to this object, which is how a test can redirect packets
    // later by replacing its host.
    ZetEncoderPlugIn base_{};
    FakeEncoder encoder_;
    ZetMutex lock_;
    ZetH264SvcPacketiser packetiser_;
    bool built_ = false;
};

const ZetH264SvcPacketiserLayer kBaseP{2, 0, 0, 5, 0, 30, ZET_FALSE};    // tid 2, did 0
// The 9 is the IDR picture id that the intra test finds again in PACSI.
const ZetH264SvcPacketiserLayer kBaseIdr{0, 0, 0, 0, 9, 26, ZET_TRUE};   // tid 0, did 0
const ZetH264SvcPacketiserLayer kEnhanceIdr{0, 1, 0, 0, 9, 28, ZET_TRUE}; // tid 0, did 1

// Slices of a band whose turn has not come are held back. Here 0x2A arrives first but leaves
// fifth, after both slices of bands 0 and 1.
TEST_F(H264SvcPacketiser, BandsLeaveInBandOrderWhateverTheArrival) {
    encoder_.layers = {kBaseP};
    encoder_.bands = 4;
    Build(true);
    // Each band codes a long slice and a band-final tail; band 2 starts first.
    const struct {
        // A band may take several jobs, and done marks its last one.
        uint32_t band;
        bool done;
        uint8_t tag;
    } script[] = {{2, false, 0x2A}, {0, false, 0x0A}, {0, true, 0x0B}, {1, false, 0x1A},
                  {1, true, 0x1B},  {2, true, 0x2B},  {3, false, 0x3A}, {3, true, 0x3B}};
    for (const auto &step : script)
        Deliver(step.band, 0, step.done, Slice(0x41, step.tag, step.done ? 40 : 700));

    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    // Every tail goes out alone before the next band's long slice: it does not fit beside it.
    const uint8_t order[] = {0x0A, 0x0B, 0x1A, 0x1B, 0x2A, 0x2B, 0x3A, 0x3B};
    // Eight slices make eight packets: the 701-byte slices are not joined with the 41-byte tails
    // in either direction.
    ASSERT_EQ(sent.size(), std::size(order));
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::vector<Bytes> units = Units(sent[i]);
        ASSERT_EQ(units.size(), 3u) << i; // PACSI, prefix, slice
        EXPECT_EQ(units[0][0] & 0x1F, 30);
        EXPECT_EQ(units[1][0] & 0x1F, 14);
        EXPECT_EQ(units[2][1], order[i]) << i;
        // The marker belongs to the final tail of band 3, which ends the picture.
        EXPECT_EQ(sent[i].info.marker, i + 1 == sent.size() ? 1 : 0) << i;
        // The sending values of layer 0 at tid 2. They fall between the rows for tid 1 and tid 3
        // in the table test further down: priority 3 lies between 2 and 5, and FEC protection has
        // already stopped.
        EXPECT_EQ(sent[i].info.sendClass, 1u);
        EXPECT_EQ(sent[i].info.priority, 3u);
        EXPECT_EQ(sent[i].info.fecProtect, 0);
        // Caching is kept for tid 0, and these slices have tid 2.
        EXPECT_EQ(sent[i].info.cache, 0);
        EXPECT_EQ(sent[i].userValue, 7u);
    }
}

// A band-final slice is not sent at once while more bands are to come. It waits so that the next
// band's slice can share its packet, and the last band sends what is pending.
TEST_F(H264SvcPacketiser, BandFinalTailJoinsThePendingOneWhenItFits) {
    encoder_.layers = {kBaseP};
    encoder_.bands = 2;
    Build(true);
    Deliver(0, 0, true, Slice(0x41, 0x0B, 100));
    Deliver(1, 0, true, Slice(0x41, 0x1B, 100));

    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<Bytes> units = Units(sent[0]);
    // One PACSI serves the whole packet, while each base-layer slice keeps its own prefix unit.
    ASSERT_EQ(units.size(), 5u); // PACSI, prefix, tail of band 0, prefix, slice of band 1
    EXPECT_EQ(units[0][0] & 0x1F, 30);
    EXPECT_EQ(units[2][1], 0x0B);
    EXPECT_EQ(units[3][0] & 0x1F, 14);
    EXPECT_EQ(units[4][1], 0x1B);
    EXPECT_EQ(sent[0].info.marker, 1);
}

// The two slices are 601 bytes each, 1202 together before any header, which is more than one
// packet takes.
TEST_F(H264SvcPacketiser, TailThatDoesNotFitFlushesThePendingOneFirst) {
    encoder_.layers = {kBaseP};
    encoder_.bands = 2;
    Build(true);
    Deliver(0, 0, true, Slice(0x41, 0x0B, 600));
    Deliver(1, 0, true, Slice(0x41, 0x1B, 600));

    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<Bytes> first = Units(sent[0]), second = Units(sent[1]);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2][1], 0x0B);
    // Band 1 is still to come, so the flushed packet does not end the picture.
    EXPECT_EQ(sent[0].info.marker, 0);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[2][1], 0x1B);
    EXPECT_EQ(sent[1].info.marker, 1);
    EXPECT_EQ(Pacsi(first[0]).s, 1); // the layer's first packet
    EXPECT_EQ(Pacsi(second[0]).s, 0);
    EXPECT_EQ(Pacsi(second[0]).e, 1); // the layer's last band
}

TEST_F(H264SvcPacketiser, IntraPictureCarriesParameterSetsAndSeiFirst) {
    encoder_.layers = {kBaseIdr, kEnhanceIdr};
    encoder_.parameterSets[0] = {{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}};
    // The first bytes give the types: 0x67 is SPS (7), 0x68 is PPS (8) and 0x6F is subset SPS
    // (15).
    encoder_.parameterSets[1] = {{0x6F, 0x53, 0x00, 0x1E}, {0x68, 0xCE, 0x38, 0x80}};
    Build(true);
    const Bytes base = Slice(0x65, 0x5A, 300);
    // An enhancement slice of type 20 has its SVC header built in, which is why no prefix unit is
    // expected for it below.
    const Bytes enhancement = SvcUnit(20, true, 1, 0, Bytes(300, 0x5B));
    Deliver(0, 0, true, base);
    Deliver(0, 1, true, enhancement);

    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<Bytes> first = Units(sent[0]);
    // Nine units: PACSI, four parameter sets, two SEI, the prefix unit and the slice. The sets of
    // both layers travel in the base layer's packet, ahead of the slices that need them.
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first[0][0] & 0x1F, 30);
    EXPECT_EQ(first[1], encoder_.parameterSets[0][0]);
    EXPECT_EQ(first[2], encoder_.parameterSets[0][1]);
    EXPECT_EQ(first[3], encoder_.parameterSets[1][0]);
    EXPECT_EQ(first[4], encoder_.parameterSets[1][1]);
    EXPECT_EQ(first[5], encoder_.scalabilitySei);
    EXPECT_EQ(first[6], encoder_.userDataSei);
    EXPECT_EQ(first[7][0] & 0x1F, 14);
    EXPECT_EQ(first[8], base);
    const ZetH264SvcPacsiInfo pacsi = Pacsi(first[0]);
    EXPECT_EQ(pacsi.a, 1);
    EXPECT_EQ(pacsi.c, 1);
    EXPECT_EQ(pacsi.idrPicId, 9);
    EXPECT_EQ(pacsi.header.dependencyId, 0);
    // An IDR base layer gets priority 0, one step ahead of the 1 that a non-IDR picture gets at
    // layer 0, tid 0.
    EXPECT_EQ(sent[0].info.priority, 0);
    EXPECT_EQ(sent[0].info.idrStart, 1);
    EXPECT_EQ(sent[0].info.intraSlice, 1);
    EXPECT_EQ(sent[0].info.cache, 1);
    EXPECT_EQ(sent[0].info.fecProtect, 1);
    // The FEC group closes with this packet although the picture goes on, because the enhancement
    // packet after it is not protected.
    EXPECT_EQ(sent[0].info.fecGroupEnd, 1);
    EXPECT_EQ(sent[0].info.marker, 0);
    EXPECT_EQ(sent[0].info.captureTime, 1234);

    const std::vector<Bytes> second = Units(sent[1]);
    ASSERT_EQ(second.size(), 2u); // PACSI, slice: no prefix above the base layer
    EXPECT_EQ(Pacsi(second[0]).header.dependencyId, 1);
    EXPECT_EQ(second[1], enhancement);
    EXPECT_EQ(sent[1].info.marker, 1);
    // The IDR start is flagged on the picture's first packet and not repeated for the second
    // layer.
    EXPECT_EQ(sent[1].info.idrStart, 0);
    EXPECT_EQ(sent[1].info.priority, 1); // layer 1, tid 0
    EXPECT_EQ(sent[1].info.fecProtect, 0);
}

// Without scalability each unit is a packet of its own, with no PACSI, prefix unit or SEI around
// it.
TEST_F(H264SvcPacketiser, AvcSendsSingleUnitsUncachedWithoutSei) {
    encoder_.layers = {kBaseIdr};
    encoder_.parameterSets[0] = {{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}};
    Build(false);
    const Bytes slice = Slice(0x65, 0x5A, 300);
    Deliver(0, 0, true, slice);

    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, encoder_.parameterSets[0][0]);
    EXPECT_EQ(sent[1].bytes, encoder_.parameterSets[0][1]);
    EXPECT_EQ(sent[2].bytes, slice);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Uncached even though this is an IDR picture at tid 0, which would be cached in scalable
        // mode.
        EXPECT_EQ(sent[i].info.cache, 0) << i;
        // The parameter set packets count as intra too, not just the slice.
        EXPECT_EQ(sent[i].info.intraSlice, 1) << i;
        EXPECT_EQ(sent[i].info.idrStart, i == 0 ? 1 : 0) << i;
        EXPECT_EQ(sent[i].info.marker, i == 2 ? 1 : 0) << i;
        // Only the last packet closes the group, together with the marker.
        EXPECT_EQ(sent[i].info.fecGroupEnd, i == 2 ? 1 : 0) << i;
    }
}

TEST_F(H264SvcPacketiser, SendFieldsFollowLayerAndTemporalId) {
    // Hand-worked from the send tables: layer, tid -> class, priority, FEC.
    const struct {
        // The first row, for example, says that layer 0 at tid 0 is sent with class 2, priority 1
        // and FEC protection.
        uint8_t did, tid;
        uint32_t sendClass;
        uint8_t priority, fec;
    } cases[] = {{0, 0, 2, 1, 1}, {0, 1, 1, 2, 1}, {0, 3, 0, 5, 0}, {1, 2, 0, 4, 0}, {1, 3, 0, 6, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "did " << (int)c.did << " tid " << (int)c.tid);
        ZetRecordingSender sender;
        ZetH264SvcPacketiserLayer base{c.tid, 0, 0, 1, 0, 30, ZET_FALSE};
        ZetH264SvcPacketiserLayer upper{c.tid, 1, 0, 1, 0, 30, ZET_FALSE};
        // A case for layer 1 needs the base layer listed as well, since layers are looked up by
        // index.
        encoder_.layers = c.did == 0 ? std::vector{base} : std::vector{base, upper};
        // One packetiser serves all cases, so later rows also check that a new picture picks up
        // changed layers.
        if (!built_)
            Build(true);
        // Packets of this case go to a fresh sender, so the count of one below is not disturbed by
        // earlier cases.
        base_.host = sender.host();
        {
            ZetMutexGuard guard(&lock_);
            ZetH264SvcPacketiserBeginPicture(&packetiser_, 0);
        }
        // For layer 1 just the enhancement slice is delivered; the base layer's slice is not
        // needed for its packet to leave.
        const Bytes slice = c.did == 0 ? Slice(0x41, 1, 50) : SvcUnit(20, false, 1, c.tid, Bytes(50, 1));
        Deliver(0, c.did, true, slice);
        const std::vector<ZetRecordingSender::Sent> sent = sender.sentCopy();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].info.sendClass, c.sendClass);
        EXPECT_EQ(sent[0].info.priority, c.priority);
        EXPECT_EQ(sent[0].info.fecProtect, c.fec);
        // Caching depends on the temporal id alone in these rows, not on the layer.
        EXPECT_EQ(sent[0].info.cache, c.tid == 0 ? 1 : 0);
    }
}

TEST_F(H264SvcPacketiser, UnbuildablePacsiDropsThePacketAndAsksForIntra) {
    // An enhancement slice without an SVC header: no PACSI can describe it.
    encoder_.layers = {kBaseP, {2, 1, 0, 5, 0, 30, ZET_FALSE}};
    Build(true);
    // Must exist before the delivery whose error it is to record.
    ZetLogCapture log;
    // Byte 0x41 is type 1, a plain slice, so the bytes behind it are not an SVC header.
    Deliver(0, 1, true, Slice(0x41, 0x11, 50));
    EXPECT_TRUE(sender_.sentCopy().empty());
    // Receivers miss a slice that later pictures may predict from, so the packetiser asks for a
    // picture that needs no reference.
    EXPECT_TRUE(packetiser_.intraNeeded);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        "source 1: dropping a packet whose PACSI could not be built; next picture intra"),
              1u);
}

TEST_F(H264SvcPacketiser, OverheadIsBitsSentBeyondBitsEncoded) {
    encoder_.layers = {kBaseP};
    Build(true);
    // The sent total is written by hand below, which keeps the expected figure independent of how
    // the slice was packed.
    sender_.bytesSentAnswer = 0;
    Deliver(0, 0, true, Slice(0x41, 1, 100));
    {
        ZetMutexGuard guard(&lock_);
        packetiser_.bytesSent = 130; // what the sender reported for the STAP-A
    }
    // Encoded were 101 bytes, the header byte plus 100 of body. The 29 bytes beyond that make 232
    // bits.
    EXPECT_EQ(ZetH264SvcPacketiserGetOverhead(&packetiser_), (130u - 101u) * 8);
}

} // namespace
