// Four threads copy, take, update and drop handles of shared participants and
// their sources at once (run under ThreadSanitizer by scripts/tsan): every
// record is destroyed exactly once and every count ends at zero.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZetClientTestSupport.h"
#include "ZetRemoteParticipantSupport.h"

namespace {

using namespace ZetRemoteTest;

// Six participants for four threads means that threads often pick the same record at the same
// moment, which is the contention the test needs.
constexpr int kParticipants = 6;
constexpr int kThreads = 4;
constexpr int kSteps = 3000;

class RemoteParticipantThreads : public ZetClientTest::ModuleSuite {
  protected:
    ZetTestAllocator allocator_;
};

TEST_F(RemoteParticipantThreads, SharedHandlesEndWithEveryRecordDestroyedOnce) {
    // Taken before the inner block takes anything from the allocator, so the same count must come
    // back once that block has ended.
    const size_t baseline = allocator_.liveBlocks();
    std::atomic<uint64_t> sourcesDestroyed{0};
    {
        ZetLogCapture log("info@ZetClient");
        Local local(allocator_, {"scip:me@example.org"});
        // The callback below gets this pointer back as its user argument. The counter is atomic
        // because the last handle of a source can be dropped on whichever thread holds it.
        local.get()->userData = &sourcesDestroyed;
        local.get()->callbacks.sourceDestroyed = [](ZetLocalParticipant *, ZetRemoteParticipant *, void *,
                                                    void *user) { ++*static_cast<std::atomic<uint64_t> *>(user); };
        ZetRemoteParticipant shared[kParticipants];
        for (int i = 0; i < kParticipants; ++i) {
            Uri uri(("scip:p" + std::to_string(i) + "@example.org").c_str(), allocator_);
            Sources sources(allocator_, {1, 2, 3});
            ASSERT_NE(ZetRemoteParticipantConstruct(&shared[i], ("p" + std::to_string(i)).c_str(), uri.get(),
                                                    sources.get(), nullptr, local.get(), allocator_),
                      nullptr);
        }

        // Each thread draws from its own generator, so its choices are fixed by its seed, 1000 to
        // 1003, while the interleaving of the threads can differ between runs.
        auto work = [&](uint32_t seed) {
            std::mt19937 random(seed);
            ZetVector_ZetRemoteParticipant participants;
            ZetVector_ZetRemoteParticipantConstructDefault(&participants, allocator_);
            Handles sources(allocator_);
            for (int step = 0; step < kSteps; ++step) {
                // A bare pointer that adds no reference. It stays valid because the main thread
                // gives up its own references only after the join.
                ZetRemoteParticipantImpl *p = shared[random() % kParticipants].impl;
                switch (random() % 6) {
                case 0: { // copy a participant handle
                    ZetRemoteParticipant copy;
                    // The copy and the vector element hold one reference each. Removing the copy's
                    // leaves the vector's, which goes with a later erase, clear or the final
                    // destruct.
                    ZetRemoteParticipantConstructFromImpl(&copy, p);
                    EXPECT_TRUE(ZetVector_ZetRemoteParticipantPushBack(&participants, &copy));
                    ZetRemoteParticipantImplRemoveReference(copy.impl);
                    break;
                }
                case 1: // copy its sources
                    EXPECT_TRUE(ZetRemoteParticipantGetSources(p, sources.get()));
                    break;
                case 2: { // a membership update with ids from a small range
                    // Zero to four ids between 1 and 5, so an update can be empty, name an id
                    // twice or overlap the sources already there.
                    std::vector<uint32_t> ids(random() % 5);
                    for (uint32_t &id : ids)
                        id = 1 + random() % 5;
                    Sources next(allocator_, ids);
                    Handles added(allocator_), removed(allocator_), updated(allocator_);
                    EXPECT_TRUE(
                        ZetRemoteParticipantUpdateSources(p, next.get(), added.get(), removed.get(), updated.get()));
                    break;
                }
                case 3: { // a member leaves: its sources taken and dropped
                    Handles taken(allocator_);
                    EXPECT_TRUE(ZetRemoteParticipantTakeSources(p, taken.get()));
                    break;
                }
                case 4: // drop what this thread holds, from the front
                    if (!ZetVector_ZetRemoteParticipantEmpty(&participants))
                        ZetVector_ZetRemoteParticipantErase(&participants, participants.begin);
                    if (!ZetVector_ZetRemoteSourceEmpty(sources.get()))
                        ZetVector_ZetRemoteSourceErase(sources.get(), sources.v.begin);
                    break;
                default: // one held source handle assigned over another
                    // The target index can be 0, which assigns a handle to itself; any other index
                    // replaces a handle and gives up the source it held.
                    if (const ZetSizeT n = ZetVector_ZetRemoteSourceSize(sources.get()); n >= 2)
                        ZetRemoteSourceHandleAssign(sources.v.begin + random() % n, sources.v.begin);
                    break;
                }
                // The cap keeps the lists short and drops many handles in one go, a different load
                // from the single erases above.
                if (ZetVector_ZetRemoteSourceSize(sources.get()) > 64)
                    ZetVector_ZetRemoteSourceClear(sources.get());
                if (ZetVector_ZetRemoteParticipantSize(&participants) > 64)
                    ZetVector_ZetRemoteParticipantClear(&participants);
            }
            ZetVector_ZetRemoteParticipantDestruct(&participants);
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(work, 1000 + t);
        for (std::thread &t : threads)
            t.join();

        for (int i = 0; i < kParticipants; ++i) {
            // With the threads gone, the references left are the main thread's own and one for
            // each source still listed: three sources give a count of 4.
            EXPECT_EQ(shared[i].impl->refs, int32_t(1 + ZetVector_ZetRemoteSourceSize(&shared[i].impl->sources)));
            // This list outlives the removal below, so where sources remained the participant ends
            // with the last of these handles at the closing brace.
            Handles taken(allocator_);
            EXPECT_TRUE(ZetRemoteParticipantTakeSources(shared[i].impl, taken.get()));
            ZetRemoteParticipantImplRemoveReference(shared[i].impl);
        }

        size_t created = 0, destroyed = 0;
        for (const auto &e : log.entries()) {
            // Searching at position 0 matches only the start of a message, so the comparison adds
            // 1 for a message with this prefix and 0 otherwise.
            created += e.message.rfind("Created remote source ", 0) == 0;
            destroyed += e.message.rfind("Destroying remote source ", 0) == 0;
        }
        // Construction alone makes 6 x 3 = 18 sources; a higher count shows that the updates
        // created more.
        EXPECT_GT(created, size_t(3 * kParticipants));
        EXPECT_EQ(destroyed, created);
        EXPECT_EQ(sourcesDestroyed.load(), created);
        for (int i = 0; i < kParticipants; ++i)
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Destroying remote participant p" + std::to_string(i)), 1u);
    }
    EXPECT_EQ(allocator_.liveBlocks(), baseline) << "a record outlived its last reference";
}

} // namespace
