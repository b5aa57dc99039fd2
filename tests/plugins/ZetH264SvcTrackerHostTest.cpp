// The decoder plug-in's side of the tracker: which packets are tracked at all,
// what it takes from the PACSI and the SEI units of a STAP-A, and which host
// requests (NACK, withdrawal, intra) the tracker's reports become.
#include "Os/ZetMutex.h"
#include "ZetH264RtpTestSupport.h"
#include "plugins/ZetH264SvcPacketTracker.h"

using namespace zet_h264_rtp_test;

namespace {

struct Pacsi {
    uint8_t t, d, tl0;
    uint16_t idr;
    bool idrFlag, s, e, y = true;
};

// RBSP to NAL unit payload: an emulation-prevention byte after two zeros before 0..3.
Bytes Escape(const Bytes &rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

class SvcTrackerHostTest : public H264RtpTest {
  protected:
    void SetUp() override {
        H264RtpTest::SetUp();
        ZetLogRegisterCategory("ZetH264SvcDecoderPlugInNack", "Decoder plug-in NACK decisions");
        ZetMutexConstruct(&lock_);
        host_.lock = &lock_;
        host_.sourceId = 7;
        host_.sendNack = [](void *c, uint16_t s) { Log(c, "nack " + std::to_string(s)); };
        host_.withdrawNack = [](void *c, uint16_t s) { Log(c, "withdraw " + std::to_string(s)); };
        host_.requestIntra = [](void *c) { Log(c, "intra"); };
        host_.context = this;
        host_.allocator = allocator_;
        ASSERT_EQ(ZetH264SvcTrackerHostConstruct(&host_), &host_);
        // The scalability information of two temporal layers of one spatial layer, as an SEI unit.
        ZetH264ScalabilityInfo info;
        ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, 2, allocator_), nullptr);
        Bytes written(4096);
        ZetBitstream w;
        ZetBitstreamConstruct(&w, written.data(), (uint32_t)written.size(), ZET_FALSE);
        const uint32_t bits = ZetH264WriteScalabilityInfoSei(&w, &info);
        ZetH264ScalabilityInfoDestruct(&info);
        ASSERT_GT(bits, 0u);
        written.resize(bits / 8);
        sseiUnit_ = Concat({{0x06}, Escape(Concat({{ZET_H264_SEI_SCALABILITY_INFO}, written, {0x80}}))});
    }
    void TearDown() override {
        ZetH264SvcTrackerHostDestruct(&host_);
        ZetMutexDestruct(&lock_);
        H264RtpTest::TearDown();
    }

    static void Log(void *context, const std::string &request) {
        static_cast<SvcTrackerHostTest *>(context)->requests_.push_back(request);
    }

    Bytes PacsiUnit(const Pacsi &p) {
        ZetH264SvcPacsiInfo info;
        ZetH264SvcPacsiInfoConstruct(&info);
        info.header.nri = 3;
        info.header.temporalId = p.t;
        info.header.dependencyId = p.d;
        info.header.idrFlag = p.idrFlag;
        info.y = p.y;
        info.s = p.s;
        info.e = p.e;
        info.tl0PicIdx = p.tl0;
        info.idrPicId = p.idr;
        Buffer out;
        EXPECT_TRUE(ZetH264SvcPacsiWrite(&info, out, allocator_));
        return out.bytes();
    }

    Bytes StapA(const std::vector<Bytes> &units) {
        Units v(units, allocator_);
        Buffer out;
        EXPECT_TRUE(ZetH264RtpPacketBuildStapA(v, out, allocator_));
        return out.bytes();
    }

    // Tracks one payload; returns the dependency id and checks the duplicate flag is clear.
    uint8_t Track(uint16_t seq, const Bytes &payload) {
        requests_.clear();
        Buffer b(payload, allocator_);
        ZetBool duplicate = ZET_TRUE;
        const uint8_t d = ProcessPacketForTracker(&host_, seq, b, &duplicate);
        EXPECT_FALSE(duplicate);
        return d;
    }

    std::vector<std::string> NackLog() const {
        std::vector<std::string> lines;
        for (const ZetLogCapture::Entry &e : log_.entries())
            if (e.category == "ZetH264SvcDecoderPlugInNack")
                lines.push_back(e.message);
        return lines;
    }

    ZetMutex lock_{};
    ZetH264SvcTrackerHost host_{};
    Bytes sseiUnit_;
    std::vector<std::string> requests_;
};

const Bytes kSlice = {0x65, 0x88, 0x84};

TEST_F(SvcTrackerHostTest, OnlyStapAWithAPacsiCarryingYIsTracked) {
    const std::string prefix = "Not tracking SVC packet rtpSeq 9 received for source 7: ";
    const Pacsi idrStart = {0, 0, 0, 1, true, true, true};
    Pacsi noY = idrStart;
    noY.y = false;
    struct Case {
        Bytes payload;
        const char *why;
    };
    const Case cases[] = {
        {kSlice, "not a STAP-A."},
        {{}, "not a STAP-A."},
        {StapA({PacsiUnit(noY), sseiUnit_, kSlice}), "no PACSI (or PACSI without Y bit)."},
        {StapA({sseiUnit_, kSlice}), "no PACSI (or PACSI without Y bit)."},
        {Concat({StapA({PacsiUnit(idrStart), sseiUnit_, kSlice}), {0x00}}), "error parsing STAP-A."},
        {StapA({PacsiUnit(idrStart), {0x06, 0x18, 0x40, 0x00, 0x80}, kSlice}), "error parsing SEI."},
    };
    for (const Case &c : cases) {
        log_.clear();
        EXPECT_EQ(Track(9, c.payload), 0);
        EXPECT_TRUE(requests_.empty());
        const std::vector<std::string> lines = NackLog();
        ASSERT_FALSE(lines.empty()) << c.why;
        EXPECT_EQ(lines.back(), prefix + c.why);
        EXPECT_EQ(host_.tracker.ring[host_.tracker.head].state, (uint32_t)ZET_H264_SVC_PACKET_UNMENTIONED);
    }
}

TEST_F(SvcTrackerHostTest, ReportsBecomeNacksWithdrawalsAndIntraRequests) {
    log_.clear();
    EXPECT_EQ(Track(100, StapA({PacsiUnit({0, 0, 0, 1, true, true, false}), sseiUnit_, kSlice})), 0);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(NackLog(), std::vector<std::string>{"Tracking SVC packet rtpSeq 100 received for source 7: t 0, d 0, "
                                                  "q 0, idr 1, tl0 0, S, I, SSEI"});
    // The next TL0 frame starts at 103: 101 and 102 are asked for.
    Track(103, StapA({PacsiUnit({0, 0, 1, 1, false, true, true}), kSlice}));
    EXPECT_EQ(requests_, (std::vector<std::string>{"nack 101", "nack 102"}));
    // 101 came (no withdrawal); 102 lies between frames and is withdrawn.
    Track(101, StapA({PacsiUnit({0, 0, 0, 1, false, false, true}), kSlice}));
    EXPECT_EQ(requests_, std::vector<std::string>{"withdraw 102"});
    // 104 lies inside frame 1 and is asked for.
    Track(105, StapA({PacsiUnit({0, 0, 1, 1, false, false, true}), kSlice}));
    EXPECT_EQ(requests_, std::vector<std::string>{"nack 104"});
    // Jumping far ahead purges it: withdrawn, and an intra frame asked for.
    log_.clear();
    Track(3000, StapA({PacsiUnit({0, 0, 0, 2, true, true, true}), sseiUnit_, kSlice}));
    EXPECT_EQ(requests_, (std::vector<std::string>{"withdraw 104", "intra"}));
    EXPECT_EQ(NackLog()[1], "SVC tracker indicated RTP packet 104 not needed for source 7: purged.  Requesting Intra.");
    // An SSEI in a packet without the IDR flag: the stream is inconsistent. The
    // PACSI's dependency id goes back for the per-layer counters all the same.
    log_.clear();
    EXPECT_EQ(Track(3001, StapA({PacsiUnit({0, 2, 1, 2, false, true, true}), sseiUnit_, kSlice})), 2);
    EXPECT_EQ(requests_, std::vector<std::string>{"intra"});
    EXPECT_EQ(NackLog().back(), "Tracker reported inconsistency while tracking SVC packet rtpSeq 3001 received for "
                                "source 7.  Requesting Intra.");
}

TEST_F(SvcTrackerHostTest, DestructionWithdrawsEveryOpenRequest) {
    // Joined in mid-frame: the 1023 packets before it are asked for, and withdrawn at the end.
    Track(5000, StapA({PacsiUnit({1, 0, 0, 1, false, false, false}), kSlice}));
    ASSERT_EQ(requests_.size(), 1023u);
    EXPECT_EQ(requests_.front(), "nack 4999");
    EXPECT_EQ(requests_.back(), "nack 3977");
    requests_.clear();
    ZetH264SvcTrackerHostDestruct(&host_);
    EXPECT_EQ(requests_.size(), 1023u);
    ASSERT_EQ(ZetH264SvcTrackerHostConstruct(&host_), &host_);
}

} // namespace
