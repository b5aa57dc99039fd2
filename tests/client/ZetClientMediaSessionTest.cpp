// The media session's life and its source maps: construction values and
// failures, both SSRC maps with secondary ids, registration statuses, the
// listeners a sender's and a receiver's end raise, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZetClientTestSupport.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetFakeCodecPlugIn.h"

namespace {

using namespace ZetClientTest;

// What the listeners saw.
struct Heard {
    // Contexts are appended in the order the session hands them back. Nothing filters duplicates,
    // so comparing a whole vector with one expected entry also proves that the context came back
    // exactly once.
    std::vector<void *> localReleased, remoteReleased;
    std::vector<ZetEncoderPlugIn *> encodersDestroyed;
    std::vector<ZetDecoderPlugIn *> decodersDestroyed;
    std::vector<std::string> statuses;
    // Optional reaction to a status, run inside the session's own listener call. Empty by default,
    // in which case the listener only records.
    std::function<void(ZetClientMediaSession *)> onStatus;
};

// The listeners are captureless lambdas, because the session stores plain callbacks; the user
// pointer that make() passes to the constructor is their only way back to the fixture.
Heard *HeardOf(void *userData) { return static_cast<Heard *>(userData); }

// Read only by a check that builds without assertions.
[[maybe_unused]] std::string PointerText(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// Each test starts with a session that has a video and an application connection but no audio one,
// so an audio source has nowhere to go. Further sessions can be built with make(), sharing the
// network and the user pointer; they get no listeners unless listen() is called on them.
class MediaSession : public ModuleSuite {
  protected:
    void SetUp() override {
        ASSERT_NE(make(&session_, allocator_), nullptr);
        // Set before the connections are added: if one of the later assertions ends SetUp early,
        // TearDown still destructs the session that was built.
        made_ = true;
        ZetConnection video;
        Describe(&video, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_);
        ASSERT_NE(ZetClientMediaSessionAddMediaConnection(&session_, &video), nullptr);
        // The session needs the description only during the add call, so it is destructed at once
        // and the second connection gets a fresh one.
        ZetConnectionDestruct(&video);
        ZetConnection data;
        Describe(&data, ZET_MEDIA_TYPE_APPLICATION, network_.udp(), allocator_);
        ASSERT_NE(ZetClientMediaSessionAddMediaConnection(&session_, &data), nullptr);
        ZetConnectionDestruct(&data);
        listen(&session_);
    }
    void TearDown() override {
        // False when construction failed or when a test destructed the session itself; destructing
        // here would then touch a session that is not alive.
        if (made_)
            ZetClientMediaSessionDestruct(&session_);
    }

    // Returns null when construction fails, and the caller must then not destruct the session. The
    // allocator is a parameter so that a failing one can be put in place of the fixture's.
    ZetClientMediaSession *make(ZetClientMediaSession *s, ZetAllocator *allocator, ZetBool ice = ZET_FALSE,
                                const char *stun = nullptr) {
        return ZetClientMediaSessionConstruct(s, "me@example.org", "Me", ice, stun, network_.timers(), nullptr,
                                              allocator, &heard_);
    }
    static void listen(ZetClientMediaSession *s) {
        s->callbacks.localSourceReleased = [](ZetClientMediaSession *, void *context, void *user) {
            HeardOf(user)->localReleased.push_back(context);
        };
        s->callbacks.remoteSourceReleased = [](ZetClientMediaSession *, void *context, void *user) {
            HeardOf(user)->remoteReleased.push_back(context);
        };
        // Only the pointer is noted and no reference is taken, so the recorded encoder may be gone
        // by the time a test looks. Compare it, but do not dereference it.
        s->callbacks.encoderDestroyed = [](ZetClientMediaSession *, uint32_t, ZetEncoderPlugIn *e, void *user,
                                           void *) { HeardOf(user)->encodersDestroyed.push_back(e); };
        s->callbacks.decoderDestroyed = [](ZetClientMediaSession *, uint32_t, ZetDecoderPlugIn *d, void *user,
                                           void *) { HeardOf(user)->decodersDestroyed.push_back(d); };
        s->callbacks.connectionStatus = [](ZetClientMediaSession *session, const char *status, uint32_t, uint32_t,
                                           void *user) {
            // Recorded before the hook runs, so the status counts even when the hook tries to
            // destruct the session.
            HeardOf(user)->statuses.emplace_back(status);
            if (HeardOf(user)->onStatus)
                HeardOf(user)->onStatus(session);
        };
    }
    // The returned sender carries no reference for the caller: only the map keys hold it. It stays
    // usable while the id is registered and must not be touched after unregistering unless a
    // reference was taken.
    ZetClientSender *registerLocal(uint32_t id, uint32_t secondary = 0, void *context = nullptr,
                                   ZetMediaType type = ZET_MEDIA_TYPE_VIDEO, uint32_t *status = nullptr) {
        Source source(allocator_, type, id, secondary, "camera");
        // No expected status is 99, so a registration that forgot to write its status would show
        // up in the comparison.
        uint32_t s = 99;
        ZetClientSender *sender = ZetClientMediaSessionRegisterLocalSource(&session_, source.get(), context, &s);
        if (status != nullptr)
            *status = s;
        return sender;
    }
    ZetClientReceiver *registerRemote(uint32_t id, uint32_t secondary = 0, void *context = nullptr) {
        Source source(allocator_, ZET_MEDIA_TYPE_VIDEO, id, secondary, "far");
        return ZetClientMediaSessionRegisterRemoteSource(&session_, source.get(), context);
    }
    // A fake encoder installed as the sender's current one.
    ZetEncoderPlugIn *install(ZetClientSender *sender, ZetFakeCodecLog *log, bool withStop = true) {
        ZetMedia format;
        ZetMediaConstruct(&format, 96, "H264-SVC", allocator_);
        // The log travels as the codec's user value and the encoder writes to it until destructed.
        // A log local to a test must therefore outlive the encoder, which is why tests unregister,
        // stop or destruct before returning.
        ZetEncoderPlugIn *encoder = ZetFakeEncoderType(withStop)->Construct(&sender->source, &format, sender,
                                                                             ZetFakeCodecUserValue(log), allocator_);
        ZetMediaDestruct(&format);
        // The encoder field is shared state of the sender, so it is written under the sender's
        // lock. An encoder already installed would be overwritten without being released; call
        // this only on a sender that has none.
        ZetMutexGuard guard(&sender->lock);
        sender->encoder = encoder;
        return encoder;
    }

    // Members are destroyed in reverse order, so the allocator has to come first: the network,
    // built from it, goes down before it.
    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture log_;
    Heard heard_;
    ZetClientMediaSession session_{};
    bool made_ = false;
};

TEST_F(MediaSession, ConstructionValues) {
    for (uint32_t type = 0; type < ZET_CLIENT_MEDIA_TYPES; ++type) {
        EXPECT_EQ(session_.connectionOfType[type], type);
        // Every slot must start at -1, not at the zero that the value-initialised session already
        // holds, so this shows that the constructor wrote them.
        for (auto &p : session_.precedence[type])
            EXPECT_EQ(p.load(), -1);
        EXPECT_EQ(session_.activeSenders[type], 0u);
        EXPECT_EQ(session_.targetRate[type], 0u);
        EXPECT_EQ(session_.fecFormat[type], nullptr);
    }
    EXPECT_EQ(session_.maxSendBandwidth, 100000000u);
    EXPECT_EQ(session_.maxReceiveBandwidth, 100000000u);
    EXPECT_EQ(session_.remoteReceiveLimit, 100000000u);
    EXPECT_EQ(session_.minRtpSocketBuffer, 65536u);
    EXPECT_EQ(session_.decoderCacheCapacity, 0u);
    EXPECT_EQ(session_.decoderContext, nullptr);
    EXPECT_EQ(session_.videoRtpParameters.defaultClockRate, 90000u);
    EXPECT_EQ(session_.audioRtpParameters.defaultClockRate, 32000u);
    EXPECT_EQ(session_.videoRtpParameters.avpfRegularInterval, 5 * kSecond);
    EXPECT_STREQ(ZetStringCStr(&session_.cname), "me@example.org");
    EXPECT_STREQ(ZetStringCStr(&session_.name), "Me");
    // Shapers for video and application data only, labelled and configured as the send path wants.
    EXPECT_THAT(ZetRateShaperGroupGetLabel(&session_.rateShaperGroup, 0), ::testing::HasSubstr("Video"));
    EXPECT_THAT(ZetRateShaperGroupGetLabel(&session_.rateShaperGroup, 2), ::testing::HasSubstr("Data"));
    // Indexes 0 and 2 are the video and data shapers whose labels were just checked.
    const ZetRateShaperConfig &video = session_.rateShaperConfig[0], &data = session_.rateShaperConfig[2];
    EXPECT_EQ(video.capacity, 2000u);
    EXPECT_EQ(data.capacity, 4000u);
    const uint32_t none = ZET_RATE_SHAPER_NO_LIMIT;
    // The eight drop limits tighten from entry to entry: the first two are unlimited, then video
    // falls from 200 to 60 and data from 2500 to 800. Swapping entries would change which packets
    // go first under load.
    EXPECT_EQ(std::vector<uint32_t>(video.dropLimit, video.dropLimit + 8),
              (std::vector<uint32_t>{none, none, 200, 150, 120, 100, 80, 60}));
    EXPECT_EQ(std::vector<uint32_t>(data.dropLimit, data.dropLimit + 8),
              (std::vector<uint32_t>{none, none, 2500, 2000, 1800, 1600, 1200, 800}));
    EXPECT_EQ(video.dropOnFeed, ZET_FALSE);
    EXPECT_EQ(data.dropOnFeed, ZET_TRUE);
    EXPECT_EQ(video.minFrames, 2u);
    EXPECT_EQ(video.thinDelay, 2000u);
    EXPECT_EQ(data.thinDelay, 10000u);
    EXPECT_TRUE(video.keepStats && data.keepStats);
    // The remaining types keep a capacity of zero, which shows that no shaper was configured for
    // them.
    for (uint32_t type : {1u, 3u, 4u})
        EXPECT_EQ(session_.rateShaperConfig[type].capacity, 0u) << type;
}

// Construction is repeated with allocation 0 failing, then 1, then 2, until an attempt succeeds
// because the failing index lies beyond the last allocation made. Both ICE settings are swept,
// since they may take different paths through the constructor.
TEST_F(MediaSession, EachAllocationFailingInTurnLeavesNothing) {
    // Taken after SetUp, so the fixture's own session is part of the baseline and only blocks left
    // by the failed attempts can raise the count.
    const size_t before = allocator_.liveBlocks();
    for (ZetBool ice : {ZET_FALSE, ZET_TRUE}) {
        size_t failAt = 0;
        for (;; ++failAt) {
            ZetFailAtAllocator failing(allocator_, failAt);
            ZetClientMediaSession s{};
            if (make(&s, failing, ice) != nullptr) {
                // Success is legitimate only when no allocation was made to fail. If one failed
                // and construction still returned a session, the constructor ignored the failure.
                EXPECT_FALSE(failing.failed()) << "a failed allocation was swallowed";
                ZetClientMediaSessionDestruct(&s);
                break;
            }
            // An assertion that ends the test, because a leak at one index would stay in the count
            // and make every later index look guilty.
            ASSERT_EQ(allocator_.liveBlocks(), before) << "ice " << ice << " failing allocation " << failAt;
        }
        // At least the indexes 0 to 5 must have failed before the first success. Without this, a
        // constructor that bypassed the given allocator would pass on the first round.
        EXPECT_GT(failAt, 5u) << "ice " << ice;
    }
    // Running out of memory must not be reported as a malformed server name; no name was given
    // here.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Bad stun server name"), 0u);
}

TEST_F(MediaSession, StunServerTexts) {
    // The port is optional, and IPv6 addresses are accepted bare or in brackets. The refused texts
    // include a port above 65535, a colon with no digits after it, a port without a host, trailing
    // letters in a port and an unclosed bracket.
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},     {"127.0.0.1:3479", true}, {"[::1]:3478", true},  {"::1", true},
        {"127.0.0.1:99999", false}, {"127.0.0.1:", false}, {":3478", false},      {"127.0.0.1:34a", false},
        {"[::1", false},         {"", false},
    };
    for (const auto &c : cases) {
        // Cleared for each text, so the count below belongs to this case alone: one error for a
        // refused text, none for an accepted one.
        log_.clear();
        ZetClientMediaSession s{};
        const bool made = make(&s, allocator_, ZET_TRUE, c.text) != nullptr;
        EXPECT_EQ(made, c.ok) << c.text;
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Bad stun server name"), c.ok ? 0u : 1u) << c.text;
        if (made) {
            EXPECT_TRUE(s.iceSession.controlling);
            EXPECT_TRUE(s.iceSession.offerAnswerKnown);
            ZetClientMediaSessionDestruct(&s);
        }
    }
}

// Walks through the four outcomes: 0 for registered, 1 for no connection of the source's type, 2
// for a primary id already in use, and 3 for a clash on the secondary id or a sender that could
// not be built.
TEST_F(MediaSession, RegistrationStatuses) {
    int first = 1, second = 2;
    uint32_t status = 99;
    ASSERT_NE(registerLocal(100, 101, &first, ZET_MEDIA_TYPE_VIDEO, &status), nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Local source 100 registered."), 1u);

    // No audio connection: no sender is built.
    const size_t blocks = allocator_.liveBlocks();
    EXPECT_EQ(registerLocal(200, 0, &second, ZET_MEDIA_TYPE_AUDIO, &status), nullptr);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(allocator_.liveBlocks(), blocks);

    // Source 300 is free as a primary id in the last two rows, but its secondary id is taken, once
    // by the first sender's primary key 100 and once by its secondary key 101. The key 300 must
    // not survive such a refusal.
    const struct {
        uint32_t id, secondary, status;
        const char *error;
    } refused[] = {
        {100, 0, 2, "Local source 100 already registered."},
        {300, 100, 3, "Unable to register local source 300 under both its ids."},
        {300, 101, 3, "Unable to register local source 300 under both its ids."},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(registerLocal(r.id, r.secondary, &second, ZET_MEDIA_TYPE_VIDEO, &status), nullptr) << r.id;
        EXPECT_EQ(status, r.status) << r.id;
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, r.error), 1u) << r.error;
        // Rows two and three expect the same text, so without clearing the log the third would
        // count two errors.
        log_.clear();
    }
    // The sender that could not be built.
    {
        // The source is built before the failure is armed; otherwise its own allocation could use
        // up the single failure and the registration would succeed.
        Source source(allocator_, ZET_MEDIA_TYPE_VIDEO, 300);
        allocator_.failNext(1);
        EXPECT_EQ(ZetClientMediaSessionRegisterLocalSource(&session_, source.get(), &second, &status), nullptr);
        EXPECT_EQ(status, 3u);
    }
    // Refused senders die without handing the caller's context back: the caller keeps it.
    EXPECT_TRUE(heard_.localReleased.empty());
    EXPECT_EQ(allocator_.liveBlocks(), blocks);
    // Nothing of the refusals stayed: 300 registers now, 100 keeps both ids.
    ASSERT_NE(registerLocal(300, 301, &second, ZET_MEDIA_TYPE_VIDEO, &status), nullptr);
    EXPECT_EQ(status, 0u);
    for (uint32_t id : {100u, 101u, 300u, 301u}) {
        ZetClientSender *s = ZetClientMediaSessionFindSender(&session_, id);
        ASSERT_NE(s, nullptr) << id;
        // Both keys lead to the same sender, whose source id is the primary one: looking up 101
        // yields 100, and 301 yields 300.
        EXPECT_EQ(s->source.id, id < 300 ? 100u : 300u);
        // A successful find hands out a reference that the caller has to give back, or the sender
        // outlives its registration.
        ZetClientSenderRemoveReference(s);
    }
}

TEST_F(MediaSession, SecondaryIdsFoundByFindRefusedByFindPrimary) {
    int context = 0;
    ZetClientSender *sender = registerLocal(10, 11, &context);
    ZetClientReceiver *receiver = registerRemote(20, 21, &context);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    // Ids 10 and 20 are primary, 11 and 21 secondary, 12 and 22 unknown. The secondary flag tells
    // the two reasons for a null primary lookup apart: set for 11, clear for 12.
    const struct {
        uint32_t id;
        bool found, primaryFound, secondary;
    } cases[] = {{10, true, true, false}, {11, true, false, true}, {12, false, false, false},
                 {20, true, true, false}, {21, true, false, true}, {22, false, false, false}};
    for (const auto &c : cases) {
        const bool local = c.id < 20;
        void *any = local ? (void *)ZetClientMediaSessionFindSender(&session_, c.id)
                          : (void *)ZetClientMediaSessionFindReceiver(&session_, c.id);
        // Starts as true so that the lookup has to clear it itself, also for an unknown id where
        // nothing is found.
        ZetBool secondary = ZET_TRUE;
        void *primary = local ? (void *)ZetClientMediaSessionFindPrimarySender(&session_, c.id, &secondary)
                              : (void *)ZetClientMediaSessionFindPrimaryReceiver(&session_, c.id, &secondary);
        EXPECT_EQ(any != nullptr, c.found) << c.id;
        EXPECT_EQ(primary != nullptr, c.primaryFound) << c.id;
        EXPECT_EQ(secondary != 0, c.secondary) << c.id;
        // Each lookup that succeeded took its own reference. Primary ids give two and secondary
        // ids one, and all must be returned for the count of 2 after the loop to hold.
        for (void *p : {any, primary}) {
            if (p == nullptr)
                continue;
            EXPECT_EQ(p, local ? (void *)sender : (void *)receiver) << c.id;
            if (local)
                ZetClientSenderRemoveReference(static_cast<ZetClientSender *>(p));
            else
                ZetClientReceiverRemoveReference(static_cast<ZetClientReceiver *>(p));
        }
    }
    // Two map keys, no caller reference left.
    EXPECT_EQ(sender->refs, 2);
    EXPECT_EQ(receiver->refs, 2);
}

TEST_F(MediaSession, RegistrationNamesTheSourcesInRtcp) {
    ASSERT_NE(registerLocal(10, 11), nullptr);
    {
        // Built without a name, so its SDES name falls back to the session's cname, not to the
        // session's name \"Me\".
        Source nameless(allocator_, ZET_MEDIA_TYPE_VIDEO, 12);
        uint32_t status;
        ASSERT_NE(ZetClientMediaSessionRegisterLocalSource(&session_, nameless.get(), nullptr, &status), nullptr);
    }
    // Changes only the cname of source 12. Its name item, filled at registration from the
    // session's cname, keeps the old text.
    ZetClientMediaSessionSetSourceCname(&session_, 12, "other@example.org");
    ZetClientMediaSessionSetSourceCname(&session_, 11, "ignored@example.org"); // a secondary id
    ZetRtcpSession *rtcp = &ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO)->rtpSession.rtcp;
    const struct {
        uint32_t ssrc, item;
        const char *text;
    } items[] = {
        {10, ZET_RTCP_SDES_CNAME, "me@example.org"},    {10, ZET_RTCP_SDES_NAME, "camera"},
        {11, ZET_RTCP_SDES_CNAME, "me@example.org"},    {12, ZET_RTCP_SDES_CNAME, "other@example.org"},
        {12, ZET_RTCP_SDES_NAME, "me@example.org"},
    };
    for (const auto &i : items) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator_);
        EXPECT_TRUE(ZetRtcpSessionGetLocalMemberSdesItem(rtcp, i.ssrc, i.item, &text)) << i.ssrc;
        EXPECT_STREQ(ZetStringCStr(&text), i.text) << i.ssrc << " item " << i.item;
        ZetStringDestruct(&text);
    }
}

TEST_F(MediaSession, UnregisteringHandsTheContextBackOnce) {
    int camera = 0, far = 0;
    ASSERT_NE(registerLocal(10, 11, &camera), nullptr);
    ASSERT_NE(registerRemote(20, 21, &far), nullptr);
    // A secondary id names no registration: refused like an unknown one, both keys stay.
    ZetClientMediaSessionUnregisterLocalSource(&session_, 11);
    ZetClientMediaSessionUnregisterRemoteSource(&session_, 21);
    ZetClientMediaSessionUnregisterLocalSource(&session_, 12);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Cannot unregister local source 11. Not found."), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Cannot unregister remote source 21. Not found."), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Cannot unregister local source 12. Not found."), 1u);
    // The three refused calls must not have released anything; otherwise the single release
    // checked below could have come from one of them.
    EXPECT_TRUE(heard_.localReleased.empty());

    ZetClientMediaSessionUnregisterLocalSource(&session_, 10);
    ZetClientMediaSessionUnregisterRemoteSource(&session_, 20);
    // One entry although two keys were removed: the context belongs to the sender and comes back
    // once, not once per id.
    EXPECT_EQ(heard_.localReleased, std::vector<void *>{&camera});
    EXPECT_EQ(heard_.remoteReleased, std::vector<void *>{&far});
    for (const char *line : {"Local secondary source 11 unregistered.", "Local source 10 unregistered.",
                             "Remote secondary source 21 unregistered.", "Remote source 20 unregistered."})
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, line), 1u) << line;
    for (uint32_t id : {10u, 11u})
        EXPECT_EQ(ZetClientMediaSessionFindSender(&session_, id), nullptr);
    for (uint32_t id : {20u, 21u})
        EXPECT_EQ(ZetClientMediaSessionFindReceiver(&session_, id), nullptr);
    // An id can come back once it is gone.
    EXPECT_NE(registerLocal(10, 11, &camera), nullptr);
    EXPECT_NE(registerRemote(20, 21, &far), nullptr);
}

TEST_F(MediaSession, UnregisterAllVisitsEveryKey) {
    int a = 0, b = 0, c = 0;
    ASSERT_NE(registerLocal(10, 11, &a), nullptr);
    ASSERT_NE(registerLocal(12, 0, &b, ZET_MEDIA_TYPE_APPLICATION), nullptr);
    ASSERT_NE(registerRemote(20, 21, &c), nullptr);
    ZetClientMediaSessionUnregisterAllLocalSources(&session_);
    ZetClientMediaSessionUnregisterAllRemoteSources(&session_);
    // Here the secondary ids 11 and 21 are logged like primary ones, without the word
    // \"secondary\" seen when a single source is unregistered, because each map key is visited in
    // turn.
    for (const char *line : {"Local source 10 unregistered.", "Local source 11 unregistered.",
                             "Local source 12 unregistered.", "Remote source 20 unregistered.",
                             "Remote source 21 unregistered."})
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, line), 1u) << line;
    // Three local keys but two senders, so two contexts. Only the number is checked, which leaves
    // the order of the visit open.
    EXPECT_EQ(heard_.localReleased.size(), 2u);
    EXPECT_EQ(heard_.remoteReleased, std::vector<void *>{&c});
    EXPECT_EQ(session_.receiverCount, 0u);
    EXPECT_NE(registerRemote(20, 21, &c), nullptr);
}

TEST_F(MediaSession, ReceiversBeyondTheLimitAreRefused) {
    // The limit is set without naming a session, so it reaches beyond this test. The checks that
    // follow do not end the test early, which guarantees that the default is restored at the end.
    ZetClientMediaSessionSetMaxReceivers(2);
    EXPECT_NE(registerRemote(1), nullptr);
    // A source with a secondary id takes one place, not two: sources 1 and 2 fill the limit of 2
    // although three ids are in use.
    EXPECT_NE(registerRemote(2, 3), nullptr);
    const size_t blocks = allocator_.liveBlocks();
    EXPECT_EQ(registerRemote(4), nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), blocks);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Remote source 4 refused: 2 remote sources registered already."), 1u);
    ZetClientMediaSessionUnregisterRemoteSource(&session_, 1);
    EXPECT_NE(registerRemote(4), nullptr);
    ZetClientMediaSessionSetMaxReceivers(ZET_CLIENT_DEFAULT_MAX_RECEIVERS);
}

TEST_F(MediaSession, GivingUpTheEncoderStopsAnnouncesAndReleasesIt) {
    for (bool withStop : {true, false}) {
        heard_.encodersDestroyed.clear();
        ZetFakeCodecLog log;
        ZetClientSender *sender = registerLocal(10);
        ASSERT_NE(sender, nullptr);
        ZetEncoderPlugIn *encoder = install(sender, &log, withStop);
        // This reference stands for a caller in the middle of using the encoder. Giving the
        // encoder up must stop and announce it at once, while destruction waits until the
        // reference is returned.
        ZetEncoderPlugIn *held = ZetClientSenderGetEncoder(sender);
        ASSERT_EQ(held, encoder);
        ZetClientSenderReleaseEncoder(sender);
        EXPECT_EQ(sender->encoder, nullptr);
        // The stop call is optional for an encoder type. Without it the count stays at 0, yet the
        // encoder is announced and destructed all the same.
        EXPECT_EQ(log.stopped.load(), withStop ? 1 : 0);
        EXPECT_EQ(heard_.encodersDestroyed, std::vector<ZetEncoderPlugIn *>{encoder});
        EXPECT_EQ(log.destructed.load(), 0) << "the caller's reference keeps it";
        ZetClientSenderReleaseEncoderReference(sender, held);
        EXPECT_EQ(log.destructed.load(), 1);
        ZetClientSenderReleaseEncoder(sender); // nothing left to give up
        EXPECT_EQ(heard_.encodersDestroyed.size(), 1u);
        // Frees id 10 for the second round, which registers it again.
        ZetClientMediaSessionUnregisterLocalSource(&session_, 10);
    }
}

TEST_F(MediaSession, UnregisteringReleasesTheEncoderAndStopReleasesEveryEncoder) {
    ZetFakeCodecLog log;
    ZetClientSender *kept = registerLocal(10, 11);
    ZetClientSender *gone = registerLocal(12);
    install(kept, &log);
    install(gone, &log);
    ZetClientMediaSessionUnregisterLocalSource(&session_, 12);
    EXPECT_EQ(log.destructed.load(), 1);
    // Encoder 12 is already gone, so the stop has only the one of source 10 left to release. That
    // brings the totals to two, with neither encoder stopped twice.
    EXPECT_TRUE(ZetClientMediaSessionStop(&session_));
    EXPECT_EQ(log.destructed.load(), 2);
    EXPECT_EQ(log.stopped.load(), 2);
    EXPECT_EQ(heard_.encodersDestroyed.size(), 2u);
    ZetClientSender *found = ZetClientMediaSessionFindSender(&session_, 10);
    EXPECT_EQ(found, kept) << "stopping the media keeps the sources";
    ZetClientSenderRemoveReference(found);
}

TEST_F(MediaSession, ApplicationShaperCongestionPausesTheEncoder) {
    ZetFakeCodecLog log;
    ZetClientSender *sender = registerLocal(12, 0, nullptr, ZET_MEDIA_TYPE_APPLICATION);
    ASSERT_NE(sender, nullptr);
    uint32_t status = 99;
    // A refused registration must not take the threshold over: its sender is gone.
    EXPECT_EQ(registerLocal(12, 0, nullptr, ZET_MEDIA_TYPE_APPLICATION, &status), nullptr);
    EXPECT_EQ(status, 2u);
    install(sender, &log);
    // Two frames waiting in the data shaper cross its frame threshold of 2.
    ZetMediaConnection *data = ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_APPLICATION);
    // The timestamps differ, 90000 and 180000, so the two packets count as two frames and not as
    // two parts of one.
    for (uint32_t i = 0; i < 2; ++i) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.ssrc = 12;
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, nullptr, 972, allocator_);
        // The shaper hands its packets to the session's send and drop callbacks: real queued packets.
        ZetMediaConnectionPacket *packet = ZetMediaConnectionPacketConstruct(
            data, ZET_MEDIA_CONNECTION_SOURCE_DATA, &header, nullptr, &payload, nullptr, nullptr, 12, 0, 0, 0, 0,
            nullptr, (uint16_t)(i + 1), allocator_);
        // The packet has taken what it needs from the payload and the header, so the test's copies
        // go before the packet is fed.
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&header);
        ASSERT_TRUE(ZetRateShaperGroupFeed(&session_.rateShaperGroup, ZET_MEDIA_TYPE_APPLICATION, packet, 1000,
                                           90000 * (i + 1), (uint16_t)(i + 1), ZET_RATE_SHAPER_PRIORITY_NORM, 0, 12));
    }
    {
        // The fake codec's list is guarded by its mutex. A single entry is expected: the threshold
        // is crossed once, with the second frame.
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.paused, std::vector<uint32_t>{1});
    }
    ZetClientMediaSessionUnregisterLocalSource(&session_, 12); // the encoder goes while its log lives
    EXPECT_EQ(log.destructed.load(), 1);
}

TEST_F(MediaSession, DestructionReleasesWhatIsLeftWithoutListeners) {
    ZetFakeCodecLog log;
    int context = 0;
    install(registerLocal(10, 11, &context), &log);
    ASSERT_NE(registerRemote(20, 21, &context), nullptr);
    ZetClientMediaSessionDestruct(&session_);
    // Tells TearDown that the session is gone; it would otherwise be destructed twice.
    made_ = false;
    EXPECT_EQ(log.stopped.load(), 1);
    EXPECT_EQ(log.destructed.load(), 1);
    // The listeners are still installed at this point, so empty lists show that destruction skips
    // them while still stopping and destructing the encoder.
    EXPECT_TRUE(heard_.encodersDestroyed.empty());
    EXPECT_TRUE(heard_.localReleased.empty());
    EXPECT_TRUE(heard_.remoteReleased.empty());
}

TEST_F(MediaSession, ConnectionStatusReachesTheListener) {
    ZetMediaConnection *video = ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO);
    // Raises the error through the callback stored in the RTP parameters, so the wiring from there
    // to the listener is tested along with the text.
    session_.videoRtpParameters.transportError(&video->rtpSession, ZET_RTP_SESSION_TRANSPORT_ERROR, 1, 1);
    EXPECT_EQ(heard_.statuses, std::vector<std::string>{"Miscellaneous error"});
}

TEST_F(MediaSession, DestructionFromItsOwnListenerIsRefused) {
    ZetMediaConnection *video = ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO);
    // The listener runs while the session is still executing its own code, so destructing here
    // would free what the caller goes on using.
    heard_.onStatus = [](ZetClientMediaSession *s) { ZetClientMediaSessionDestruct(s); };
#ifdef NDEBUG
    ZetClientMediaSessionOnConnectionStatus(&video->rtpSession, 0, 0, 0);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR,
                         "Media session " + PointerText(&session_) +
                             " not destroyed: called from inside its own listener"),
              1u);
    // Still whole: a second status arrives.
    heard_.onStatus = nullptr;
    ZetClientMediaSessionOnConnectionStatus(&video->rtpSession, 0, 0, 0);
    EXPECT_EQ(heard_.statuses.size(), 2u);
#else
    // The call runs in a child process, so the death leaves this process's session whole for
    // TearDown.
    EXPECT_DEATH(ZetClientMediaSessionOnConnectionStatus(&video->rtpSession, 0, 0, 0), "own listener");
#endif
}

} // namespace
