// The SVC packet tracker driven by scripted streams: each step is one received
// packet (its PACSI fields, with or without the SSEI) and the needed ("N<seq>")
// and not-needed ("X<seq>:<reason>") reports it must cause, in order. The
// expectations are worked by hand from the tracker's rules on a 16-slot ring;
// the stream has two temporal layers of one spatial layer (DQ 0 alone at TL0).
#include "plugins/ZetH264SvcPacketTracker.h"
#include "ZetH264RtpTestSupport.h"

using namespace zet_h264_rtp_test;

namespace {

struct Step {
    uint16_t seq;
    uint8_t t;    // temporal id
    uint8_t tl0;  // TL0PICIDX
    uint16_t idr; // IDRPICID
    bool idrFlag, s, e, ssei;
    std::vector<std::string> reports;
    bool ok = true;
    bool duplicate = false;
};

class SvcPacketTrackerTest : public H264RtpTest {
  protected:
    void SetUp() override {
        H264RtpTest::SetUp();
        ASSERT_NE(ZetH264ScalabilityInfoConstruct(&ssei_, 2, allocator_), nullptr); // layers t0 and t1, DQ 0
    }
    void TearDown() override {
        ZetH264ScalabilityInfoDestruct(&ssei_);
        H264RtpTest::TearDown();
    }

    void Construct(uint32_t size) {
        ASSERT_EQ(ZetH264SvcPacketTrackerConstruct(&tracker_, size, Needed, NotNeeded, this, allocator_), &tracker_);
    }

    void Run(const std::vector<Step> &steps) {
        for (const Step &step : steps) {
            reports_.clear();
            ZetH264SvcPacsiInfo p;
            ZetH264SvcPacsiInfoConstruct(&p);
            p.y = 1;
            p.header.temporalId = step.t;
            p.header.idrFlag = step.idrFlag;
            p.tl0PicIdx = step.tl0;
            p.idrPicId = step.idr;
            p.s = step.s;
            p.e = step.e;
            ZetBool duplicate = ZET_TRUE;
            EXPECT_EQ(ZetH264SvcPacketTrackerTrackPacket(&tracker_, step.seq, &p, step.ssei ? &ssei_ : nullptr, nullptr,
                                                         &duplicate),
                      step.ok)
                << "packet " << step.seq;
            EXPECT_EQ(duplicate, step.duplicate) << "packet " << step.seq;
            EXPECT_EQ(reports_, step.reports) << "packet " << step.seq;
        }
        reports_.clear();
    }

    static void Needed(ZetH264SvcPacketTracker *t, uint16_t seq) {
        static_cast<SvcPacketTrackerTest *>(t->user)->reports_.push_back("N" + std::to_string(seq));
    }
    static void NotNeeded(ZetH264SvcPacketTracker *t, uint16_t seq, uint32_t reason) {
        static_cast<SvcPacketTrackerTest *>(t->user)->reports_.push_back("X" + std::to_string(seq) + ":" +
                                                                         std::to_string(reason));
    }

    ZetH264ScalabilityInfo ssei_{};
    ZetH264SvcPacketTracker tracker_{};
    std::vector<std::string> reports_;
};

// An IDR access-unit start with the SSEI, and its end.
const Step kIdrStart = {100, 0, 0, 1, true, true, false, true, {}};

TEST_F(SvcPacketTrackerTest, IdrStartWithSseiFirstAsksForNothing) {
    Construct(16);
    Run({{100, 0, 0, 1, true, true, true, true, {}},
         {101, 1, 0, 1, false, true, true, false, {}},
         {102, 0, 1, 1, false, true, true, false, {}}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(SvcPacketTrackerTest, MidFrameFirstPacketAsksForTheWholeRingBeforeIt) {
    Construct(16);
    std::vector<std::string> needed;
    for (int seq = 99; seq >= 85; --seq)
        needed.push_back("N" + std::to_string(seq));
    // The next packet pushes the oldest tentative request out of the ring: reason 6.
    Run({{100, 1, 0, 1, false, false, false, false, needed}, {101, 1, 0, 1, false, false, true, false, {"X85:6"}}});
    needed.clear();
    for (int seq = 86; seq <= 99; ++seq)
        needed.push_back("X" + std::to_string(seq) + ":7");
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_EQ(reports_, needed);
}

TEST_F(SvcPacketTrackerTest, LossInsideATl0FrameIsAskedForAndBetweenFramesWithdrawn) {
    Construct(16);
    Run({kIdrStart,
         // Next TL0 frame's start: 101 and 102 may be inside frame 0, both asked for.
         {103, 0, 1, 1, false, true, true, false, {"N101", "N102"}},
         // 101 ends frame 0: it came (reason 3), and 102 lies between two frames (reason 4).
         {101, 0, 0, 1, false, false, true, false, {"X101:3", "X102:4"}},
         // A late packet in a not-needed slot is recorded like any other.
         {102, 1, 0, 1, false, true, true, false, {}},
         {102, 1, 0, 1, false, true, true, false, {}, true, true}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(SvcPacketTrackerTest, LaterIdrStartWithdrawsOutstandingRequests) {
    Construct(16);
    Run({kIdrStart,
         {102, 0, 0, 1, false, false, true, false, {"N101"}},
         // 103 and 104 were never asked for; 101 is withdrawn.
         {105, 0, 0, 2, true, true, true, true, {"X101:4"}}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(SvcPacketTrackerTest, RequestedPacketPushedOutOfTheRingIsPurged) {
    Construct(16);
    // 117 overwrites the slots of 101 (asked for: reason 5) and of the last
    // completed packet; with no completed packet and nothing missing before
    // the oldest received one the stream is inconsistent, and the losses it
    // passed over are still asked for.
    // Destruction walks the ring by slot: 116 took slot 0, 103 to 115 slots 3 to 15.
    std::vector<std::string> reports = {"X101:5"}, withdrawn = {"X116:7"};
    for (int seq = 103; seq <= 116; ++seq)
        reports.push_back("N" + std::to_string(seq));
    for (int seq = 103; seq <= 115; ++seq)
        withdrawn.push_back("X" + std::to_string(seq) + ":7");
    Run({kIdrStart,
         {102, 0, 0, 1, false, false, true, false, {"N101"}},
         {117, 0, 5, 1, false, true, true, false, reports, false}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_EQ(reports_, withdrawn);
}

TEST_F(SvcPacketTrackerTest, OldPacketsAndSecondCopiesAreDuplicates) {
    Construct(16);
    Run({kIdrStart,
         {84, 0, 0, 1, false, false, true, false, {}, true, true},
         {100, 0, 0, 1, true, true, false, true, {}, true, true}});
    reports_.clear();
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    Construct(1024);
    Run({{5000, 0, 0, 1, true, true, true, true, {}}, {3976, 0, 0, 1, false, false, true, false, {}, true, true}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
}

TEST_F(SvcPacketTrackerTest, SseiWithoutIdrFlagIsInconsistent) {
    Construct(16);
    Run({kIdrStart, {101, 0, 1, 1, false, true, true, true, {}, false}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
}

TEST_F(SvcPacketTrackerTest, JumpBeyondTheRingResetsWithReports) {
    Construct(16);
    Run({kIdrStart,
         {102, 0, 0, 1, false, false, true, false, {"N101"}},
         {200, 0, 0, 2, true, true, true, true, {"X101:5"}}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(SvcPacketTrackerTest, DestructionWithdrawsOpenRequests) {
    Construct(16);
    Run({kIdrStart, {102, 0, 0, 1, false, false, true, false, {"N101"}}});
    ZetH264SvcPacketTrackerDestruct(&tracker_);
    EXPECT_EQ(reports_, std::vector<std::string>{"X101:7"});
}

TEST_F(SvcPacketTrackerTest, LayersNotPresentMoveTheEndOfAnAccessUnit) {
    // Two spatial layers at TL0 (layer 0: DQ 0, layer 8: DQ 16): a base-layer
    // packet with E ends the access unit only when the LNP says layer 8 is absent.
    ZetH264ScalabilityInfo twoLayers;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&twoLayers, 9, allocator_), nullptr);
    const uint16_t absent[] = {8};
    ZetH264LayersNotPresent lnp;
    ZetH264LayersNotPresentConstruct(&lnp, 1, absent);
    for (const bool withLnp : {false, true}) {
        Construct(16);
        reports_.clear();
        ZetH264SvcPacsiInfo p;
        ZetH264SvcPacsiInfoConstruct(&p);
        p.y = p.s = p.e = 1;
        p.header.idrFlag = 1;
        ZetBool duplicate;
        EXPECT_TRUE(
            ZetH264SvcPacketTrackerTrackPacket(&tracker_, 100, &p, &twoLayers, withLnp ? &lnp : nullptr, &duplicate));
        // 101 lost; 102 starts the next TL0 frame.
        p.header.idrFlag = 0;
        p.e = 0;
        p.tl0PicIdx = 1;
        EXPECT_TRUE(ZetH264SvcPacketTrackerTrackPacket(&tracker_, 102, &p, nullptr, nullptr, &duplicate));
        EXPECT_EQ(reports_, withLnp ? std::vector<std::string>{} : std::vector<std::string>{"N101"});
        ZetH264SvcPacketTrackerDestruct(&tracker_);
    }
    ZetH264LayersNotPresentDestruct(&lnp);
    ZetH264ScalabilityInfoDestruct(&twoLayers);
}

TEST_F(SvcPacketTrackerTest, RingSizeAndReasonTexts) {
    EXPECT_EQ(ZetH264SvcPacketTrackerConstruct(&tracker_, 32768, Needed, NotNeeded, this, allocator_), nullptr);
    EXPECT_EQ(ZetH264SvcPacketTrackerConstruct(&tracker_, 0, Needed, NotNeeded, this, allocator_), nullptr);
    const char *const texts[] = {"unmentioned", "missing",          "tentative missing",  "received",      "not needed",
                                 "purged",      "tentative purged", "tracker destructed", "unknown reason"};
    for (uint32_t reason = 0; reason < 9; ++reason)
        EXPECT_STREQ(ZetH264SvcPacketTrackerGetReasonText(reason), texts[reason]);
}

} // namespace
