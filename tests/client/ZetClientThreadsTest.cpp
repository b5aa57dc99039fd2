// A media loop thread keeps raising a listener while another thread destroys
// the session: calls in progress finish first, and none starts once
// destruction has begun (run under ThreadSanitizer by scripts/tsan). Lookups
// from several threads meet registrations and unregistrations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZetClientTestSupport.h"
#include "support/ZetFakeCodecPlugIn.h"
#include "support/ZetTestWait.h"

namespace {

using namespace ZetClientTest;

// Shared by the media loop thread and the destroying thread through the session's user pointer, so
// the fields are atomic. The encoder's stop hook raises guardTaken from inside destruction, and
// the status listener reads it on entry to tell a late call from a normal one.
struct Calls {
    std::atomic<uint64_t> statuses{0};
    std::atomic<uint64_t> late{0}; // listener calls that began after destruction had taken the guard
    std::atomic<uint64_t> encodersDestroyed{0};
    std::atomic<bool> guardTaken{false};
};

// The network is built on the allocator, so allocator_ has to stay declared first: it is then
// constructed before network_ and destroyed after it.
class MediaSessionThreads : public ModuleSuite {
  protected:
    ZetTestAllocator allocator_;
    Network network_{allocator_};
};

TEST_F(MediaSessionThreads, NoListenerCallOnceDestructionBegins) {
    Calls calls;
    ZetClientMediaSession session{};
    ASSERT_NE(ZetClientMediaSessionConstruct(&session, "me@example.org", "Me", ZET_FALSE, nullptr, network_.timers(),
                                             nullptr, allocator_, &calls),
              nullptr);
    // A lambda without captures converts to a plain function pointer, so the counters come in
    // through user. The listeners are set before the loop thread starts, which keeps these writes
    // from racing with its calls.
    session.callbacks.connectionStatus = [](ZetClientMediaSession *, const char *, uint32_t, uint32_t, void *user) {
        auto *c = static_cast<Calls *>(user);
        if (c->guardTaken.load())
            ++c->late;
        ++c->statuses;
    };
    session.callbacks.encoderDestroyed = [](ZetClientMediaSession *, uint32_t, ZetEncoderPlugIn *, void *user,
                                            void *) { ++static_cast<Calls *>(user)->encodersDestroyed; };
    ZetConnection description;
    Describe(&description, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_);
    ZetMediaConnection *video = ZetClientMediaSessionAddMediaConnection(&session, &description);
    ZetConnectionDestruct(&description);
    ASSERT_NE(video, nullptr);

    // The media loop: status reports until told to stop.
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> attempts{0};
    std::thread loop([&] {
        while (!quit.load()) {
            ZetClientMediaSessionOnConnectionStatus(&video->rtpSession, 0, 0, 0);
            // Counted after the call returns, so attempts measures finished calls whether or not
            // the listener was raised.
            ++attempts;
        }
    });

    // The encoder's Stop runs inside destruction, after the guard was taken
    // exclusive and before anything is freed: the loop's calls from here on
    // must all be refused. It ends the loop before destruction goes on.
    ZetFakeCodecLog codec;
    codec.onStop = [&] {
        calls.guardTaken = true;
        // The loop has to finish 200 more calls, for example from 1000 to 1200, while destruction
        // waits in this hook. A refused call must therefore return rather than block, or the count
        // would stand still and the wait would fail.
        const uint64_t from = attempts.load();
        EXPECT_TRUE(ZetTestWaitUntil([&] { return attempts.load() >= from + 200; }));
        // Set before the join, which would otherwise wait forever. The loop works on
        // video->rtpSession, so it has to be gone before destruction frees the connection.
        quit = true;
        loop.join();
    };
    Source source(allocator_, ZET_MEDIA_TYPE_VIDEO, 10);
    uint32_t status = 99;
    ZetClientSender *sender = ZetClientMediaSessionRegisterLocalSource(&session, source.get(), nullptr, &status);
    ASSERT_NE(sender, nullptr);
    ZetMedia format;
    ZetMediaConstruct(&format, 96, "H264-SVC", allocator_);
    // The fake encoder is put into the sender by hand, with the codec log as its user value, so
    // that destroying the session reaches the onStop hook above.
    ZetEncoderPlugIn *encoder =
        ZetFakeEncoderType()->Construct(source.get(), &format, sender, ZetFakeCodecUserValue(&codec), allocator_);
    ZetMediaDestruct(&format);
    {
        // The encoder field is written under the sender's lock, and the inner scope releases that
        // lock before the session is destroyed.
        ZetMutexGuard guard(&sender->lock);
        sender->encoder = encoder;
    }

    // Over a hundred delivered reports show that the listener works and the loop is running, so a
    // late count of zero means refusal and not silence.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return calls.statuses.load() > 100; }));
    ZetClientMediaSessionDestruct(&session);
    EXPECT_EQ(codec.stopped.load(), 1);
    EXPECT_EQ(calls.late.load(), 0u);
    // The encoderDestroyed listener falls under the same rule: it is not raised for an encoder
    // that goes down with its session.
    EXPECT_EQ(calls.encodersDestroyed.load(), 0u);
    EXPECT_FALSE(loop.joinable());
}

TEST_F(MediaSessionThreads, LookupsMeetRegistrations) {
    ZetClientMediaSession session{};
    ASSERT_NE(ZetClientMediaSessionConstruct(&session, "me@example.org", "Me", ZET_FALSE, nullptr, network_.timers(),
                                             nullptr, allocator_, nullptr),
              nullptr);
    ZetConnection description;
    Describe(&description, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_);
    ASSERT_NE(ZetClientMediaSessionAddMediaConnection(&session, &description), nullptr);
    ZetConnectionDestruct(&description);

    constexpr uint32_t kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (uint32_t id = 1; id <= 4; ++id) {
                    if (ZetClientSender *s = ZetClientMediaSessionFindSender(&session, id)) {
                        // Senders are found by primary or secondary id, and the formula gives the
                        // primary: ids 1 and 2 give 1, ids 3 and 4 give 3. A null result is normal
                        // between rounds. The reference that comes with a found sender keeps it
                        // readable during an unregistration and is given back afterwards.
                        mismatches += s->source.id != (id + 1) / 2 * 2 - 1;
                        ZetClientSenderRemoveReference(s);
                    }
                    ZetBool secondary;
                    if (ZetClientReceiver *r = ZetClientMediaSessionFindPrimaryReceiver(&session, id, &secondary)) {
                        // This lookup may match primary ids only. Receiver 1 also has secondary id
                        // 2, so returning it for id 2 would count as a mismatch.
                        mismatches += r->source.id != id;
                        ZetClientReceiverRemoveReference(r);
                    }
                }
            }
        });
    }
    for (uint32_t round = 0; round < kRounds; ++round) {
        Source local(allocator_, ZET_MEDIA_TYPE_VIDEO, 1, 2), other(allocator_, ZET_MEDIA_TYPE_VIDEO, 3, 4);
        uint32_t status;
        ASSERT_NE(ZetClientMediaSessionRegisterLocalSource(&session, local.get(), nullptr, &status), nullptr);
        ASSERT_NE(ZetClientMediaSessionRegisterLocalSource(&session, other.get(), nullptr, &status), nullptr);
        ASSERT_NE(ZetClientMediaSessionRegisterRemoteSource(&session, local.get(), nullptr), nullptr);
        // Source 1 goes by its id and source 3 by the call that clears the rest, so both removal
        // paths meet the readers. Each round ends with nothing registered, which lets the next one
        // use the same ids again.
        ZetClientMediaSessionUnregisterLocalSource(&session, 1);
        ZetClientMediaSessionUnregisterAllLocalSources(&session);
        ZetClientMediaSessionUnregisterRemoteSource(&session, 1);
    }
    done = true;
    // The readers use the session until they see done, so they are joined before it is destroyed.
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(mismatches.load(), 0u);
    ZetClientMediaSessionDestruct(&session);
}

} // namespace
