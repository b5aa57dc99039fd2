// The media session's connections and codec plug-in table: one connection per
// media type, "rtx" formats where an encoder wants them, encoders from the far
// side's formats and decoders from this end's, and two sessions whose
// connections meet over loopback UDP through ICE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZetClientTestSupport.h"
#include "support/ZetFakeCodecPlugIn.h"

namespace {

using namespace ZetClientTest;

// Exercises a media session through its C API, with fake codec types in its plug-in table and a
// Network that supplies timers and UDP. The fixture tests each get a fresh session, add
// connections to it through one helper, and check what comes back: format lists, plug-in pointers,
// stored settings and captured log lines. Plug-ins go in before the connections whose formats
// depend on them. The last test stands outside the fixture, so it starts and stops the module
// itself and passes descriptions between two sessions once their ICE credentials exist.
struct Format {
    uint32_t payloadType;
    std::string name;
    uint32_t apt; // 0: none
    bool operator==(const Format &) const = default;
};

// Keeps the order of the receive list, so comparing two results checks position as well as
// content. An apt that is absent reads as 0, and so does an rtx format that repairs payload type
// 0.
std::vector<Format> FormatsOf(const ZetConnection *c) {
    std::vector<Format> out;
    for (const ZetMedia *m = c->receiveMedia.begin; m != c->receiveMedia.end; ++m)
        out.push_back({m->payloadType, ZetStringCStr(&m->name), m->aptPresent ? m->apt : 0});
    return out;
}

class Connections : public ModuleSuite {
  protected:
    void SetUp() override {
        // The ZET_FALSE leaves ICE off, and the null after the timers means no SRTP factory, so
        // these tests need no candidate gathering or keys.
        ASSERT_NE(ZetClientMediaSessionConstruct(&session_, "me@example.org", "Me", ZET_FALSE, nullptr,
                                                 network_.timers(), nullptr, allocator_, nullptr),
                  nullptr);
    }
    // Runs before the fixture's members are destroyed, so the allocator and network the session
    // was given are still alive while it shuts down.
    void TearDown() override { ZetClientMediaSessionDestruct(&session_); }

    // Builds a temporary description, lets the session make a connection from it and destroys it
    // before returning, so callers read the connection's own localDescription. Returns null when
    // the session refuses, as it does for a media type that already has a connection.
    ZetMediaConnection *add(ZetMediaType type, const std::vector<std::pair<uint32_t, const char *>> &formats = {}) {
        ZetConnection c;
        Describe(&c, type, network_.udp(), allocator_, formats);
        ZetMediaConnection *connection = ZetClientMediaSessionAddMediaConnection(&session_, &c);
        ZetConnectionDestruct(&c);
        return connection;
    }

    // The allocator must be declared before the network: the network is initialised with it, and
    // members are destroyed in reverse order, so the network goes first.
    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture log_;
    // Passed to the fake encoders as their user value; its constructed count shows whether a codec
    // instance was ever made.
    ZetFakeCodecLog codecs_;
    ZetClientMediaSession session_{};
};

TEST_F(Connections, OneConnectionPerMediaType) {
    ZetMediaConnection *video = add(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    // The refused second add must leave the first connection in place, which the lookup on the
    // next line confirms by pointer.
    EXPECT_EQ(add(ZET_MEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO), video);
    EXPECT_EQ(video->owner, &session_);
    ZetMediaConnection *audio = add(ZET_MEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    // No formats were passed to add, so these RTCP clock rates come from the media type: 32000 for
    // audio and 90000 for video.
    EXPECT_EQ(audio->rtpSession.rtcp.defaultClockRate, 32000u);
    EXPECT_EQ(video->rtpSession.rtcp.defaultClockRate, 90000u);
    EXPECT_EQ(ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_TEXT), nullptr);

    // Receives copies of the local descriptions, which the caller must destruct. They are expected
    // video first, then audio, the order in which they were added here.
    ZetVector_ZetConnection copies;
    ZetVector_ZetConnectionConstructDefault(&copies, allocator_);
    ASSERT_TRUE(ZetClientMediaSessionGetConnections(&session_, &copies));
    ASSERT_EQ(ZetVector_ZetConnectionSize(&copies), 2u);
    EXPECT_EQ(copies.begin[0].mediaType, ZET_MEDIA_TYPE_VIDEO);
    EXPECT_EQ(copies.begin[1].mediaType, ZET_MEDIA_TYPE_AUDIO);
    EXPECT_EQ(copies.begin[0].id, video->localDescription.id);
    EXPECT_EQ(ZetVector_ZetComponentSize(&copies.begin[1].components), 2u);
    ZetVector_ZetConnectionDestruct(&copies);

    // A removed connection stays readable by whoever still holds it; the type can be added again.
    EXPECT_TRUE(ZetClientMediaSessionRemoveMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO));
    // The second removal finds nothing and reports it by returning false.
    EXPECT_FALSE(ZetClientMediaSessionRemoveMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO));
    EXPECT_EQ(ZetClientMediaSessionGetMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(video->localDescription.mediaType, ZET_MEDIA_TYPE_VIDEO);
    EXPECT_FALSE(video->enabled);
    EXPECT_NE(add(ZET_MEDIA_TYPE_VIDEO), nullptr);
}

TEST_F(Connections, RtxFormatsWhereTheEncoderWantsThem) {
    // Both encoder names share one fake type and one user value, yet the table below expects rtx
    // for H264-SVC and none for H264, so the answer has to depend on the codec name.
    ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "H264-SVC", ZetFakeEncoderType(),
                                                      ZetFakeCodecUserValue(&codecs_)));
    ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "H264", ZetFakeEncoderType(),
                                                      ZetFakeCodecUserValue(&codecs_)));
    ASSERT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session_, "VP8", ZetFakeDecoderType(), 0));
    std::vector<std::pair<uint32_t, const char *>> full;
    // Fills 96 to 127, the whole dynamic range, with 32 formats, leaving no number for an rtx
    // format.
    for (uint32_t pt = 96; pt < 128; ++pt)
        full.emplace_back(pt, "H264-SVC");
    // Each rtx format takes the lowest free number from 96 up, and formats are served in offered
    // order, not by number. With 100 and 96 offered, 96 is taken, so 97 repairs 100 and 98 repairs
    // 96. A PCMU at 97 pushes the first rtx format to 98, because a number in use is skipped
    // whichever codec holds it.
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, const char *>> offered;
        std::vector<Format> added;
    } cases[] = {
        {"first free number", {{96, "H264-SVC"}, {97, "PCMU"}}, {{98, "rtx", 96}}},
        {"one each", {{100, "H264-SVC"}, {96, "H264-SVC"}}, {{97, "rtx", 100}, {98, "rtx", 96}}},
        {"the encoder declines", {{96, "H264"}}, {}},
        {"decoder only", {{96, "VP8"}}, {}},
        {"no entry; names match exactly", {{96, "h264-svc"}}, {}},
        {"static numbers leave the dynamic range free", {{0, "H264-SVC"}}, {{96, "rtx", 0}}},
        {"every dynamic number taken", full, {}},
    };
    // All cases share one session, so each pass clears the log for its own warning count and
    // removes the connection at the end; otherwise the next add would be refused.
    for (const auto &c : cases) {
        log_.clear();
        ZetMediaConnection *video = add(ZET_MEDIA_TYPE_VIDEO, c.offered);
        ASSERT_NE(video, nullptr) << c.what;
        // Offered formats keep their places and carry no apt; the rtx formats follow them at the
        // end of the list.
        std::vector<Format> expected;
        for (const auto &[pt, name] : c.offered)
            expected.push_back({pt, name, 0});
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(FormatsOf(&video->localDescription), expected) << c.what;
        // Asking again adds no second rtx format.
        ZetClientMediaSessionAddRtxFormats(&session_);
        EXPECT_EQ(FormatsOf(&video->localDescription), expected) << c.what;
        // Only the full case offers 32 formats. Its warning for payload type 96 appears twice,
        // once when the connection is added and once from the repeated call above.
        const bool full = c.offered.size() == 32;
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "No free dynamic payload type for an rtx format of H264-SVC "
                                                    "payload type 96"),
                  full ? 2u : 0u)
            << c.what;
        ASSERT_TRUE(ZetClientMediaSessionRemoveMediaConnection(&session_, ZET_MEDIA_TYPE_VIDEO));
    }
    // Both encoders were registered with codecs_ as user value, so an instance made just to ask
    // about rtx would have raised this count.
    EXPECT_EQ(codecs_.constructed.load(), 0) << "the question needs no instance";
}

TEST_F(Connections, EncodersFromTheFarSideDecodersFromThisEnd) {
    ZetFakeCodecLog decoders;
    // The user values 7, 8 and 9 differ so that a lookup returning the wrong entry shows in arg.
    ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "H264-SVC", ZetFakeEncoderType(), 7));
    ASSERT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session_, "H264-SVC", ZetFakeDecoderType(), 8));
    ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "PCMU", ZetFakeEncoderType(false), 9));
    ZetMediaConnection *video = add(ZET_MEDIA_TYPE_VIDEO, {{96, "H264-SVC"}, {97, "H264"}});
    ASSERT_NE(video, nullptr);

    // The far side: another session's video description, offering other numbers.
    ZetClientMediaSession far{};
    ASSERT_NE(ZetClientMediaSessionConstruct(&far, "far@example.org", "Far", ZET_FALSE, nullptr, network_.timers(),
                                             nullptr, allocator_, nullptr),
              nullptr);
    ZetConnection farDescription;
    Describe(&farDescription, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_, {{100, "H264-SVC"}, {101, "H264"}});
    // The message is pushed into a vector and the vector set on the description; both temporaries
    // are then destructed, before the description is used.
    ZetFeedbackMessage albr;
    ZetFeedbackMessageConstruct(&albr, "albr", allocator_);
    ZetVector_ZetFeedbackMessage messages;
    ZetVector_ZetFeedbackMessageConstructDefault(&messages, allocator_);
    ZetVector_ZetFeedbackMessagePushBack(&messages, &albr);
    ZetConnectionSetFeedbackMessages(&farDescription, &messages);
    ZetVector_ZetFeedbackMessageDestruct(&messages);
    ZetFeedbackMessageDestruct(&albr);
    // Passing the description through the far session yields a localDescription like one a real
    // peer would send, with H264-SVC at 100 and H264 at 101.
    ZetMediaConnection *farVideo = ZetClientMediaSessionAddMediaConnection(&far, &farDescription);
    ASSERT_NE(farVideo, nullptr);
    ZetVector_ZetConnection remotes;
    ZetVector_ZetConnectionConstructDefault(&remotes, allocator_);
    ZetVector_ZetConnectionPushBack(&remotes, &farVideo->localDescription);
    // The feedback kind is read on both sides of the call to show that the remote description,
    // which carries the albr message, is what changes it.
    EXPECT_EQ(session_.aba.feedbackKind, (uint32_t)ZET_ABA_FEEDBACK_KIND_ABA);
    ZetClientMediaSessionSetRemoteConnections(&session_, &remotes, ZET_FALSE);
    EXPECT_EQ(session_.aba.feedbackKind, (uint32_t)ZET_ABA_FEEDBACK_KIND_BIT_RATE);
    // The list and the far description are gone before the lookups below, so the session has to
    // work from its own remoteDescription.
    ZetVector_ZetConnectionDestruct(&remotes);
    ZetConnectionDestruct(&farDescription);
    ASSERT_NE(video->remoteDescription, nullptr);

    // Payload type 100 exists only in the far description and 96 only in this end's, so each finds
    // a codec in one direction and is unregistered in the other. 101 and 97 do resolve to H264,
    // but no plug-in has that name, which gives a different error.
    const struct {
        bool encoder;
        ZetMediaType type;
        uint32_t payloadType;
        const char *name; // null: no plug-in
        uintptr_t arg;
        const char *error;
    } cases[] = {
        {true, ZET_MEDIA_TYPE_VIDEO, 100, "H264-SVC", 7, nullptr},
        {true, ZET_MEDIA_TYPE_VIDEO, 96, nullptr, 0, "Payload type 96 not registered"},
        {true, ZET_MEDIA_TYPE_VIDEO, 101, nullptr, 0, "No encoder plug-in registered for codec H264"},
        {false, ZET_MEDIA_TYPE_VIDEO, 96, "H264-SVC", 8, nullptr},
        {false, ZET_MEDIA_TYPE_VIDEO, 100, nullptr, 0, "Payload type 100 not registered"},
        {false, ZET_MEDIA_TYPE_VIDEO, 97, nullptr, 0, "No decoder plug-in registered for codec H264"},
        {true, ZET_MEDIA_TYPE_AUDIO, 0, nullptr, 0, nullptr}, // no connection: silent
    };
    for (const auto &c : cases) {
        log_.clear();
        // The lookup writes into this format, so it must be constructed beforehand and destructed
        // on each pass.
        ZetMedia format;
        ZetMediaConstruct(&format, 0, "", allocator_);
        uintptr_t arg = 0;
        // Encoder and decoder types are different pointer types; casting both to const void
        // pointers lets one variable hold either.
        const void *type =
            c.encoder
                ? (const void *)ZetClientMediaSessionGetEncoderPlugIn(&session_, c.type, c.payloadType, &format, &arg)
                : (const void *)ZetClientMediaSessionGetDecoderPlugIn(&session_, c.type, c.payloadType, &format, &arg);
        EXPECT_EQ(type != nullptr, c.name != nullptr) << c.payloadType;
        if (c.name != nullptr) {
            EXPECT_EQ(type, c.encoder ? (const void *)ZetFakeEncoderType() : (const void *)ZetFakeDecoderType());
            EXPECT_STREQ(ZetStringCStr(&format.name), c.name);
            EXPECT_EQ(format.payloadType, c.payloadType);
            EXPECT_EQ(arg, c.arg);
        }
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, c.error != nullptr ? c.error : ""), c.error != nullptr ? 1u : 0u)
            << c.payloadType;
        ZetMediaDestruct(&format);
    }

    uintptr_t arg = 0;
    // Looks up by name alone: PCMU is in neither side's video formats and there is no audio
    // connection. Comparing pointers relies on ZetFakeEncoderType(false) returning the same object
    // on each call.
    EXPECT_EQ(ZetClientMediaSessionGetEncoderPlugInByMimeType(&session_, "PCMU", &arg), ZetFakeEncoderType(false));
    EXPECT_EQ(arg, 9u);
    EXPECT_EQ(ZetClientMediaSessionGetEncoderPlugInByMimeType(&session_, "pcmu", &arg), nullptr);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "No encoder plug-in registered for codec pcmu"), 1u);
    ZetClientMediaSessionDestruct(&far);
}

TEST_F(Connections, FecFormatsAndPrecedence) {
    ZetMediaConnection *video = add(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    ZetMedia fec;
    ZetMediaConstructUlpfec(&fec, 127, 90000, allocator_);
    ASSERT_TRUE(ZetClientMediaSessionSetFecFormat(&session_, ZET_MEDIA_TYPE_VIDEO, &fec));
    // Changing the caller's copy and setting it again replaces the stored format, 127 giving way
    // to 126. The copy is then destructed before the session's format is read, so the session must
    // hold its own.
    fec.payloadType = 126;
    ASSERT_TRUE(ZetClientMediaSessionSetFecFormat(&session_, ZET_MEDIA_TYPE_VIDEO, &fec));
    ZetMediaDestruct(&fec);
    ASSERT_NE(session_.fecFormat[ZET_MEDIA_TYPE_VIDEO], nullptr);
    EXPECT_EQ(session_.fecFormat[ZET_MEDIA_TYPE_VIDEO]->payloadType, 126u);
    // A sender takes the session's format of its media type.
    Source source(allocator_, ZET_MEDIA_TYPE_VIDEO, 10, 11);
    uint32_t status = 99;
    ZetClientSender *sender = ZetClientMediaSessionRegisterLocalSource(&session_, source.get(), nullptr, &status);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(sender->fecFormat, nullptr);
    EXPECT_EQ(sender->fecFormat->payloadType, 126u);
    // The source's two ids, 10 and 11, become the SSRCs of the primary and secondary RTP headers.
    EXPECT_EQ(sender->rtpHeader.header.ssrc, 10u);
    EXPECT_EQ(sender->secondaryRtpHeader.header.ssrc, 11u);
    // No codec has been selected yet. RTP payload types have seven bits, so 255 cannot be mistaken
    // for a real one.
    EXPECT_EQ(sender->payloadType, 255u);

    // The four limits land in the precedence slots in argument order; the expected array must have
    // as many entries as ZET_CLIENT_PRECEDENCE_SLOTS.
    ZetClientMediaSessionSetMediaTypeLimits(&session_, ZET_MEDIA_TYPE_VIDEO, 34, 36, 38, 46);
    const int32_t expected[] = {34, 36, 38, 46};
    for (uint32_t i = 0; i < ZET_CLIENT_PRECEDENCE_SLOTS; ++i)
        EXPECT_EQ(session_.precedence[ZET_MEDIA_TYPE_VIDEO][i].load(), expected[i]);
    EXPECT_EQ(ZetClientMediaSessionGetDefaultClockRate(&session_, ZET_MEDIA_TYPE_VIDEO), 90000u);
    // Without an audio connection the default clock rate is 0, not the 32000 an audio connection
    // would start with.
    EXPECT_EQ(ZetClientMediaSessionGetDefaultClockRate(&session_, ZET_MEDIA_TYPE_AUDIO), 0u);
}

// Two sessions as two ends of a call: audio connections over loopback UDP,
// checked and selected by ICE, become ready with a large enough RTP buffer.
TEST(ConnectionsOverIce, BecomeReadyWithTheMinimumReceiveBuffer) {
    // This test has no fixture to start the module. The inner block makes the network and
    // allocator go away before the module is uninitialised at the end.
    ASSERT_TRUE(ZetClientInitialize());
    {
        ZetTestAllocator allocator;
        Network network{allocator};
        ZetClientMediaSession a{}, b{};
        ASSERT_NE(ZetClientMediaSessionConstruct(&a, "a@example.org", "A", ZET_TRUE, nullptr, network.timers(),
                                                 nullptr, allocator, nullptr),
                  nullptr);
        ASSERT_NE(ZetClientMediaSessionConstruct(&b, "b@example.org", "B", ZET_TRUE, nullptr, network.timers(),
                                                 nullptr, allocator, nullptr),
                  nullptr);
        // ICE needs one controlling and one controlled end, so b changes role while a keeps the
        // one it was constructed with.
        ZetIceMultimediaSessionSetRole(&b.iceSession, ZET_FALSE, ZET_TRUE); // the answering end
        std::vector<std::string> statuses;
        ZetMediaConnection *ends[2] = {};
        ZetClientMediaSession *sessions[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            // Stored now, applied when the transport is ready.
            ZetClientMediaSessionSetMediaTypeLimits(sessions[i], ZET_MEDIA_TYPE_AUDIO, -1, -1, -1, 46);
            ZetConnection c;
            Describe(&c, ZET_MEDIA_TYPE_AUDIO, network.udp(), allocator);
            ends[i] = ZetClientMediaSessionAddMediaConnection(sessions[i], &c);
            ZetConnectionDestruct(&c);
            ASSERT_NE(ends[i], nullptr);
            // Adding a connection is not enough to connect it: no remote description has been set
            // yet.
            EXPECT_EQ(ends[i]->connected.load(), 0);
        }
        // Gathering done: each local description lists its candidates and credentials.
        ASSERT_TRUE(network.runUntil([&] {
            return ends[0]->localDescription.usernamePresent && ends[1]->localDescription.usernamePresent;
        }));
        // Index 1 - i picks the other end: session a receives b's descriptions, then b receives
        // a's.
        for (int i = 0; i < 2; ++i) {
            ZetVector_ZetConnection remotes;
            ZetVector_ZetConnectionConstructDefault(&remotes, allocator);
            ASSERT_TRUE(ZetClientMediaSessionGetConnections(sessions[1 - i], &remotes));
            ZetClientMediaSessionSetRemoteConnections(sessions[i], &remotes, ZET_FALSE);
            ZetVector_ZetConnectionDestruct(&remotes);
        }
        ASSERT_TRUE(network.runUntil([&] { return ends[0]->connected.load() && ends[1]->connected.load(); }));
        for (ZetMediaConnection *end : ends) {
            EXPECT_TRUE(end->rtpSession.iceMode);
            ZetTransportAddress selected;
            // Succeeds only once a remote address is set, here the one ICE selected; the address
            // it fills in must be destructed.
            ASSERT_TRUE(ZetRtpSessionGetRtpRemoteAddress(&end->rtpSession, &selected));
            ZetTransportAddressDestruct(&selected);
            int32_t size = 0;
            ASSERT_TRUE(ZetRtpSessionGetRtpReceiveBufferSize(&end->rtpSession, &size));
            // Checked as a minimum because a system may report a larger buffer than was requested.
            EXPECT_GE(size, 65536);
            // Starts at -1 so that a value left unwritten could not pass. The fourth limit, 46,
            // set before the connection existed, is expected back as 46 << 2, which is 184.
            int32_t precedence = -1;
            ASSERT_TRUE(ZetRtpSessionGetRtcpPrecedence(&end->rtpSession, &precedence));
            // The TOS byte holds the DSCP in its top six bits.
            EXPECT_EQ(precedence, 46 << 2) << "the transport-ready step ran";
        }
        // Both sessions must be destructed before the block ends, while the network and allocator
        // they use still exist.
        ZetClientMediaSessionDestruct(&a);
        ZetClientMediaSessionDestruct(&b);
    }
    ZetClientUninitialize();
}

} // namespace
