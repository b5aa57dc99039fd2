// Energy ranker: the energy table against 10^(i/10), ranking of new and quiet
// candidates, overtaking with the one-third hysteresis, removal and its
// report, the 2-second decay on the test clock, and concurrent updates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "Os/ZetDecibel.h"
#include "Rtp/ZetEnergyRanker.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Drives an energy ranker through small RAII candidates and checks energies, ranks and log lines.
// Tests on the fixture start with a fresh ranker; a Source attaches its candidate on construction
// and takes it out on destruction. An update turns a dBFS level into a smoothed energy and then
// into a possible rank change, reported through the changed flag. Sources are locals of the test
// body, so they are gone before TearDown destructs the ranker they point to. Times are in
// nanoseconds, kMs being one millisecond.
constexpr ZetTime kMs = 1000000;

// Log lines identify the ranker by address, so expected texts need the platform's own %p form. 32
// characters leave room for "0x", 16 hex digits and the terminator.
std::string Pointer(const void *p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// One candidate of the fixture's ranker, named for the log lines.
struct Source {
    Source(ZetEnergyRanker *ranker, ZetAllocator *allocator, const char *name) {
        ZetEnergyRankerCandidateConstruct(&c, ranker, allocator);
        ZetEnergyRankerCandidateSetName(&c, name);
    }
    // Also takes the candidate out of its ranker, which the removal test uses by closing an inner
    // block. A ranker that is still attached must be alive here.
    ~Source() { ZetEnergyRankerCandidateDestruct(&c); }
    // The ranked list stores candidate pointers, so a copy would sit at an address the ranker does
    // not know and would be destructed a second time.
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // The flag starts as ZET_TRUE, so a false result shows that the call itself wrote it. It tells
    // whether a rank change was reported, not whether the energy moved.
    bool update(int32_t level) {
        ZetBool changed = ZET_TRUE;
        EXPECT_TRUE(ZetEnergyRankerCandidateUpdate(&c, level, ZET_TRUE, &changed));
        return changed != ZET_FALSE;
    }
    int32_t rank() { return ZetEnergyRankerCandidateGetRank(&c); }

    ZetEnergyRankerCandidate c;
};

class EnergyRanker : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_.driveMonotonicTime();
        ZetEnergyRankerConstruct(&ranker_, allocator_);
    }
    void TearDown() override { ZetEnergyRankerDestruct(&ranker_); }
    std::string ranker() const { return Pointer(&ranker_); }

    ZetTestClock clock_;
    ZetTestAllocator allocator_;
    ZetLogCapture log_;
    ZetEnergyRanker ranker_;
};

// The energy of a level L is summed from entry L + 96.
TEST(EnergyRankerTable, IsTenToTheTenthOfTheIndex) {
    for (uint32_t i = 0; i < ZET_DECIBEL_POWER_STEPS; ++i)
        EXPECT_EQ(gZetDecibelPowers[i], (uint64_t)std::llround(std::pow(10.0, i / 10.0))) << i;
}

TEST_F(EnergyRanker, LoudNewCandidateTakesRankOne) {
    Source a(&ranker_, allocator_, "A");
    EXPECT_EQ(a.rank(), ZET_ENERGY_RANKER_UNRANKED);
    // Level -20 selects entry 76, which is 39 810 717. A tenth of it joins a previous energy of 0,
    // and an empty ranker has no one to overtake.
    EXPECT_TRUE(a.update(-20));
    EXPECT_EQ(ZetEnergyRankerCandidateGetEnergy(&a.c), 3981071u); // round(10^7.6) / 10
    EXPECT_EQ(a.rank(), 1);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Updating candidate A in ranker " + ranker() +
                                                 " from rank -1 to 1 with energy 3981071(liear average) -20(dBFS) "),
              1u);
    // This line still shows rank -1 because it carries the rank held before the update ranked the
    // candidate.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Updating energy for candidate A in ranker " + ranker() +
                                                  " rank -1 with energy 3981071(liear average) -20(dBFS) "),
              1u);
    // A second update smooths: 9 x floor(3 981 071 / 10) + 3 981 071.
    EXPECT_FALSE(a.update(-20));
    EXPECT_EQ(ZetEnergyRankerCandidateGetEnergy(&a.c), 7564034u);
}

TEST_F(EnergyRanker, QuietCandidatesNeverRank) {
    for (int32_t level : {-96, -97, -128}) {
        SCOPED_TRACE(level);
        // A new candidate per level starts again from energy 0. Level -96 selects entry 0, whose
        // value 1 divided by 10 truncates to 0, so fifty updates add up to nothing.
        Source quiet(&ranker_, allocator_, "Q");
        for (int i = 0; i < 50; ++i)
            EXPECT_FALSE(quiet.update(level));
        EXPECT_EQ(ZetEnergyRankerCandidateGetEnergy(&quiet.c), 0u);
        EXPECT_EQ(quiet.rank(), ZET_ENERGY_RANKER_UNRANKED);
    }
    // Levels at or above -1 dBFS count as -1.
    Source loud(&ranker_, allocator_, "L");
    // Level -1 is entry 95, 3 162 277 660, and a tenth of that is the expected energy.
    loud.update(0);
    EXPECT_EQ(ZetEnergyRankerCandidateGetEnergy(&loud.c), 316227766u);
}

TEST_F(EnergyRanker, FourthCandidateOvertakingTheThirdTakesItsRank) {
    Source a(&ranker_, allocator_, "A"), b(&ranker_, allocator_, "B"), c(&ranker_, allocator_, "C"),
        d(&ranker_, allocator_, "D");
    EXPECT_TRUE(a.update(-10)); // 39 810 717
    EXPECT_TRUE(b.update(-20)); //  3 981 071
    EXPECT_TRUE(c.update(-30)); //    398 107
    EXPECT_EQ(a.rank(), 1);
    EXPECT_EQ(b.rank(), 2);
    EXPECT_EQ(c.rank(), 3);
    // 1 258 925: more than 1.5 times C, far below B.
    EXPECT_TRUE(d.update(-25));
    // D's threshold is 2 x floor(1 258 925 / 3) = 839 282. C's 398 107 lies below it and B's 3 981
    // 071 above, so D stops at rank 3 and C drops out.
    EXPECT_EQ(d.rank(), 3);
    EXPECT_EQ(c.rank(), ZET_ENERGY_RANKER_UNRANKED);
    EXPECT_EQ(b.rank(), 2);
    EXPECT_EQ(a.rank(), 1);
    EXPECT_EQ(ZetList_ZetEnergyRankerCandidatePtrSize(&ranker_.ranked), 3u);
}

TEST_F(EnergyRanker, ChallengerNeedsOneAndAHalfTimesTheEnergyAbove) {
    struct Case {
        uint64_t challenger;
        int32_t challengerRank, leaderRank;
    };
    // The one above stays ahead while its energy exceeds 2 x floor(challenger / 3).
    const Case cases[] = {{1400000, 2, 1}, {1499997, 2, 1}, {1500000, 1, 2}, {1600000, 1, 2}};
    // 1 499 997 gives 999 998, which the leader's 1 000 000 still exceeds. 1 500 000 gives exactly
    // 1 000 000, which it does not, so the ranks swap. The flag is set in all four cases because
    // the challenger gains a rank either way.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.challenger);
        Source leader(&ranker_, allocator_, "L"), challenger(&ranker_, allocator_, "C");
        // Energies are written straight into the field, since smoothing through update() could not
        // hit the exact boundary.
        leader.c.energy = 1000000;
        {
            ZetBool changed = ZET_FALSE;
            // The ranker's update is called with the candidate's own lock held; the inner scope
            // releases it before the rank is read.
            ZetMutexGuard guard(&leader.c.lock);
            ZetEnergyRankerUpdateCandidate(&ranker_, &leader.c, &changed);
        }
        ASSERT_EQ(leader.rank(), 1);
        challenger.c.energy = c.challenger;
        ZetBool changed = ZET_FALSE;
        {
            ZetMutexGuard guard(&challenger.c.lock);
            ZetEnergyRankerUpdateCandidate(&ranker_, &challenger.c, &changed);
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(challenger.rank(), c.challengerRank);
        EXPECT_EQ(leader.rank(), c.leaderRank);
    }
}

TEST_F(EnergyRanker, RemovalMovesTheRestUpAndOnlyTheNewSecondReportsIt) {
    Source b(&ranker_, allocator_, "B"), c(&ranker_, allocator_, "C");
    {
        Source a(&ranker_, allocator_, "A");
        a.update(-10);
        b.update(-20);
        c.update(-30);
        ASSERT_EQ(c.rank(), 3);
        // Rank 1 is not re-ranked by its own updates, however quiet.
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(a.update(-96));
        EXPECT_EQ(a.rank(), 1);
    } // A's destruction removes it
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Removing candidate A in ranker " + ranker() +
                                                  " with energy -96 and rank 1"),
              1u);
    EXPECT_EQ(b.rank(), 1);
    EXPECT_EQ(c.rank(), 2);
    // B moved from 2 to 1 without a report, while C, now second, gets one from an update that does
    // not move it.
    EXPECT_FALSE(b.update(-20));
    EXPECT_TRUE(c.update(-30));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Updating candidate C in ranker " + ranker() +
                                                 " and rank 2 due to removal of a higher ranked candidate "),
              1u);
    EXPECT_FALSE(c.update(-30)); // reported once
    EXPECT_EQ(c.rank(), 2);
}

TEST_F(EnergyRanker, CandidateSilentForOverTwoSecondsIsDegraded) {
    struct Case {
        ZetTime silenceMs;
        int32_t quietRank, silentRank;
    };
    const Case cases[] = {{2000, 2, 1}, {2001, 1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.silenceMs);
        log_.clear();
        Source silent(&ranker_, allocator_, "S"), quiet(&ranker_, allocator_, "Q");
        silent.update(-10);
        ASSERT_EQ(silent.rank(), 1);
        // Only the clock moves, so S's silence has the exact length of the case. Q's threshold is
        // 2 x floor(398 / 3) = 264, so it can pass S only after S is degraded.
        clock_.set(clock_.now() + c.silenceMs * kMs);
        quiet.update(-60); // energy 398: far below S
        EXPECT_EQ(quiet.rank(), c.quietRank);
        EXPECT_EQ(silent.rank(), c.silentRank);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Degrading Energy due to timeout for candidate S in ranker " +
                                                     ranker() + " with energy -10 and rank 1"),
                  c.quietRank == 1 ? 1u : 0u);
    }
}

TEST_F(EnergyRanker, DetachedAndMovedCandidatesLeaveTheList) {
    Source a(&ranker_, allocator_, "A"), b(&ranker_, allocator_, "B");
    a.update(-10);
    b.update(-20);
    ZetEnergyRankerCandidateDetach(&a.c);
    EXPECT_EQ(a.rank(), ZET_ENERGY_RANKER_UNRANKED);
    // B moves up at once, without an update of its own.
    EXPECT_EQ(b.rank(), 1);
    EXPECT_EQ(ZetList_ZetEnergyRankerCandidatePtrSize(&ranker_.ranked), 1u);
    EXPECT_FALSE(a.update(-5)); // no ranker, no rank

    ZetEnergyRanker other;
    ZetEnergyRankerConstructCopy(&other, &ranker_);
    EXPECT_EQ(ZetEnergyRankerGetMaxRanks(&other), 3u);
    // The old list is left immediately, but a rank in the new ranker comes only with the next
    // update.
    ZetEnergyRankerCandidateSetRanker(&b.c, &other);
    EXPECT_EQ(ZetList_ZetEnergyRankerCandidatePtrSize(&ranker_.ranked), 0u);
    EXPECT_TRUE(b.update(-20));
    EXPECT_EQ(b.rank(), 1);
    // The ranker's destruction detaches what it still lists.
    ZetEnergyRankerDestruct(&other);
    // The local ranker goes out of scope before b does, so this null keeps b's destructor from
    // reaching a dead ranker.
    EXPECT_EQ(b.c.ranker, nullptr);
    EXPECT_EQ(b.rank(), ZET_ENERGY_RANKER_UNRANKED);
}

TEST_F(EnergyRanker, MaximumLimitsTheRanks) {
    ZetEnergyRankerSetMaxRanks(&ranker_, 1);
    Source a(&ranker_, allocator_, "A"), b(&ranker_, allocator_, "B");
    a.update(-20);
    EXPECT_FALSE(b.update(-30));
    EXPECT_EQ(b.rank(), ZET_ENERGY_RANKER_UNRANKED);
    // Smoothing gives 9 x 39 810 + 199 526 231 = 199 884 521. Two thirds of that is far above A's
    // 3 981 071, so B takes the single rank.
    EXPECT_TRUE(b.update(-3));
    EXPECT_EQ(b.rank(), 1);
    EXPECT_EQ(a.rank(), ZET_ENERGY_RANKER_UNRANKED);
}

// Two threads update their candidates while a third takes one out and puts it back.
TEST_F(EnergyRanker, UpdatesFromTwoThreadsWhileACandidateIsRemoved) {
    Source a(&ranker_, allocator_, "A"), b(&ranker_, allocator_, "B"), c(&ranker_, allocator_, "C"),
        d(&ranker_, allocator_, "D");
    // The first level sweeps -10 to -49 and the second -50 to -6, so the candidates keep
    // overtaking each other. The offset keeps the two threads out of step.
    auto talk = [](Source *x, Source *y, int offset) {
        for (int i = 0; i < 2000; ++i) {
            x->update(-10 - (i + offset) % 40);
            y->update(-50 + (i + offset) % 45);
        }
    };
    std::thread first(talk, &a, &b, 0), second(talk, &c, &d, 17);
    std::thread remover([&] {
        for (int i = 0; i < 500; ++i) {
            // D may be in the middle of an update on the second thread, and B may be logging its
            // name on the first. Each round ends with D attached again.
            ZetEnergyRankerCandidateSetRanker(&d.c, nullptr);
            ZetEnergyRankerCandidateSetName(&b.c, i % 2 ? "B1" : "B2");
            ZetEnergyRankerCandidateSetRanker(&d.c, &ranker_);
        }
    });
    first.join();
    second.join();
    remover.join();
    // Ranks 1..n are held once each.
    int held[4] = {0, 0, 0, 0};
    for (Source *s : {&a, &b, &c, &d})
        if (s->rank() != ZET_ENERGY_RANKER_UNRANKED)
            held[s->rank()] += 1;
    // Four candidates compete for three ranks, so the list size decides which ranks must be held;
    // a gap or a duplicate fails the loop below.
    const size_t listed = ZetList_ZetEnergyRankerCandidatePtrSize(&ranker_.ranked);
    for (size_t r = 1; r <= 3; ++r)
        EXPECT_EQ(held[r], r <= listed ? 1 : 0) << r;
}

} // namespace
