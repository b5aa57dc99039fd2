// The tracker on seeded random streams (three temporal layers, IDR periods with
// the SSEI, frames of one to three packets) with loss, reordering, repeated
// packets and jumps beyond the ring. Whatever happens, the reports must pair
// up: a number is asked for only while it is not already out, every withdrawal
// or arrival answers exactly one request, and destruction answers the rest.
#include <map>
#include <random>

#include "ZetH264RtpTestSupport.h"
#include "plugins/ZetH264SvcPacketTracker.h"

using namespace zet_h264_rtp_test;

namespace {

struct Packet {
    uint16_t seq;
    ZetH264SvcPacsiInfo pacsi;
    bool ssei;
};

std::vector<Packet> Stream(std::mt19937 &random, int frames) {
    std::vector<Packet> packets;
    uint16_t seq = uint16_t(random());
    uint8_t tl0 = 0;
    uint16_t idr = 0;
    const uint8_t pattern[4] = {0, 2, 1, 2};
    for (int f = 0; f < frames; ++f) {
        const bool idrFrame = f % 40 == 0;
        const uint8_t t = idrFrame ? 0 : pattern[f % 4];
        if (idrFrame)
            ++idr;
        if (t == 0 && !idrFrame)
            ++tl0;
        const int count = 1 + int(random() % 3);
        for (int k = 0; k < count; ++k) {
            Packet p{seq++, {}, idrFrame && k == 0};
            ZetH264SvcPacsiInfoConstruct(&p.pacsi);
            p.pacsi.y = 1;
            p.pacsi.header.temporalId = t;
            p.pacsi.header.idrFlag = idrFrame;
            p.pacsi.tl0PicIdx = tl0;
            p.pacsi.idrPicId = idr;
            p.pacsi.s = k == 0;
            p.pacsi.e = k == count - 1;
            packets.push_back(p);
        }
    }
    return packets;
}

class Model {
  public:
    static void Needed(ZetH264SvcPacketTracker *t, uint16_t seq) {
        Model *m = static_cast<Model *>(t->user);
        EXPECT_EQ(m->out_.count(seq), 0u) << "asked for twice: " << seq;
        m->out_[seq] = true;
        ++m->requests;
    }
    static void NotNeeded(ZetH264SvcPacketTracker *t, uint16_t seq, uint32_t reason) {
        Model *m = static_cast<Model *>(t->user);
        EXPECT_EQ(m->out_.count(seq), 1u) << "answered without a request: " << seq << " reason " << reason;
        EXPECT_GE(reason, 3u);
        EXPECT_LE(reason, 7u);
        m->out_.erase(seq);
    }
    size_t outstanding() const { return out_.size(); }
    size_t requests = 0;

  private:
    std::map<uint16_t, bool> out_;
};

TEST_F(H264RtpTest, TrackerReportsPairUpOnRandomStreams) {
    ZetH264ScalabilityInfo ssei;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&ssei, 3, allocator_), nullptr); // t0, t1, t2 at DQ 0
    size_t requests = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        std::vector<Packet> packets = Stream(random, 600);
        // Reorder neighbours, repeat some, lose some, and now and then jump far ahead.
        for (size_t i = 1; i < packets.size(); ++i)
            if (random() % 20 == 0)
                std::swap(packets[i - 1], packets[i]);
        const uint32_t size = seed % 2 ? 64 : 1024;
        Model model;
        ZetH264SvcPacketTracker tracker;
        ASSERT_EQ(ZetH264SvcPacketTrackerConstruct(&tracker, size, Model::Needed, Model::NotNeeded, &model, allocator_),
                  &tracker);
        uint16_t jump = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (random() % 10 == 0)
                continue;
            if (random() % 500 == 0)
                jump = uint16_t(jump + 3000);
            const int copies = random() % 30 == 0 ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                ZetBool duplicate = ZET_FALSE;
                const Packet &p = packets[i];
                // An inconsistency only asks the host for an intra frame; the pairing must hold regardless.
                ZetH264SvcPacketTrackerTrackPacket(&tracker, uint16_t(p.seq + jump), &p.pacsi, p.ssei ? &ssei : nullptr,
                                                   nullptr, &duplicate);
                if (c == 1) {
                    EXPECT_TRUE(duplicate) << "seed " << seed << " packet " << p.seq;
                }
            }
        }
        ZetH264SvcPacketTrackerDestruct(&tracker);
        EXPECT_EQ(model.outstanding(), 0u) << "seed " << seed;
        requests += model.requests;
    }
    ZetH264ScalabilityInfoDestruct(&ssei);
    // The streams did exercise the tracker.
    EXPECT_GT(requests, 1000u);
}

} // namespace
