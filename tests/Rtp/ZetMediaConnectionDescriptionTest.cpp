// What a media connection offers and accepts: extension offers by media type,
// extension and feedback negotiation, the bandwidth-feedback kind, SRTP master
// keys drawn salt first from the random source, and payload-type numbering
// against the peer's formats (numbers from RFC 3551 and the cases).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Os/ZetRandom.h"
#include "Rtp/ZetMediaConnection.h"
#include "support/ZetTestAllocator.h"

namespace {

using Names = std::vector<std::string>;

// Builds connection descriptions by hand, runs one negotiation step on them and compares the
// resulting lists, keys or numbers. Helpers create connections that the fixture owns, fill in
// formats and feedback, and read names back in list order. Capability tests work on a single
// description, while negotiation tests pair a local one with a remote one playing the peer. The
// random source and the app feedback domain are set through global hooks, so tests that change
// them put them back. A derived fixture reuses the helpers for payload-type numbering.
class MediaConnectionDescription : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so each connection is destructed while its memory in
    // storage_ and the allocator still exist.
    void TearDown() override {
        for (ZetConnection *c : made_)
            ZetConnectionDestruct(c);
    }
    // The record lives on the heap, so the returned pointer stays valid when storage_ grows. It is
    // listed in made_ only after construction, since TearDown destructs whatever is listed there.
    ZetConnection *connection(ZetMediaType type, uint32_t profile = ZET_CONNECTION_PROFILE_AVPF) {
        ZetConnection *c = storage_.emplace_back(std::make_unique<ZetConnection>()).get();
        ZetConnectionConstruct(c, 1, type, profile, allocator_);
        made_.push_back(c);
        return c;
    }
    // Appends by copying the current list, pushing the new format and setting the whole list
    // again. Temporaries are destructed right after their push, so the helper relies on the
    // vectors holding their own copies. Pointers into the old list must not be kept across this
    // call.
    void addFormat(ZetConnection *c, const char *name, uint32_t pt, uint32_t clockRate,
                   const Names &feedback = {}) {
        ZetVector_ZetMedia formats;
        ZetVector_ZetMediaConstructCopy(&formats, &c->receiveMedia);
        ZetMedia m;
        ZetMediaConstruct(&m, pt, name, allocator_);
        m.clockRate = clockRate;
        for (const std::string &f : feedback) {
            ZetFeedbackMessage message;
            ZetFeedbackMessageConstruct(&message, f.c_str(), allocator_);
            ZetVector_ZetFeedbackMessagePushBack(&m.feedbackMessages, &message);
            ZetFeedbackMessageDestruct(&message);
        }
        ZetVector_ZetMediaPushBack(&formats, &m);
        ZetMediaDestruct(&m);
        ZetConnectionSetReceiveMedia(c, &formats);
        ZetVector_ZetMediaDestruct(&formats);
    }
    // An empty name list still sets a list, which is not the same as never calling this: the
    // connection then has feedback present but empty. The AppFeedbackKind cases use both states.
    void setFeedback(ZetConnection *c, const Names &names) {
        ZetVector_ZetFeedbackMessage list;
        ZetVector_ZetFeedbackMessageConstructDefault(&list, allocator_);
        for (const std::string &n : names) {
            ZetFeedbackMessage message;
            ZetFeedbackMessageConstruct(&message, n.c_str(), allocator_);
            ZetVector_ZetFeedbackMessagePushBack(&list, &message);
            ZetFeedbackMessageDestruct(&message);
        }
        ZetConnectionSetFeedbackMessages(c, &list);
        ZetVector_ZetFeedbackMessageDestruct(&list);
    }
    static Names names(const ZetVector_ZetFeedbackMessage &list) {
        Names out;
        for (const ZetFeedbackMessage *m = list.begin; m != list.end; ++m)
            out.emplace_back(ZetStringCStr(&m->name));
        return out;
    }
    // Returns the first format with the name. A miss is recorded as a failure but still returns
    // the start of the list, because callers dereference the result directly.
    const ZetMedia *format(const ZetConnection *c, const char *name) {
        for (const ZetMedia *m = c->receiveMedia.begin; m != c->receiveMedia.end; ++m)
            if (ZetStringEqualCStr(&m->name, name))
                return m;
        ADD_FAILURE() << name;
        return c->receiveMedia.begin;
    }

    // Members are destroyed in reverse order, so the allocator outlives the storage declared after
    // it.
    ZetTestAllocator allocator_;
    std::vector<std::unique_ptr<ZetConnection>> storage_;
    std::vector<ZetConnection *> made_;
};

TEST_F(MediaConnectionDescription, ExtensionOffersByMediaType) {
    const std::string base = "http://www.norvu.example/022009/extheaders.htm";
    struct Case {
        ZetMediaType type;
        std::vector<std::pair<std::string, uint32_t>> offers;
    } cases[] = {
        {ZET_MEDIA_TYPE_VIDEO, {{base + "#tfrc", 6}, {base + "#session-seq", 7}}},
        {ZET_MEDIA_TYPE_AUDIO, {{base + "#tfrc", 6}, {base + "#session-seq", 7}, {base + "#energy", 8}}},
        {ZET_MEDIA_TYPE_APPLICATION, {{base + "#tfrc", 6}, {base + "#session-seq", 7}}},
    };
    for (const Case &c : cases) {
        // IDs follow the order of the offers, from 6 upwards. Energy comes last and only for
        // audio, so the other two media types keep the same IDs 6 and 7.
        ZetConnection *d = connection(c.type);
        ASSERT_TRUE(ZetMediaConnectionAddExtensionHeaderCapabilities(d, allocator_));
        ASSERT_TRUE(d->extHeadersPresent);
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const ZetRtpExtensionHeader *h = d->extHeaders.begin; h != d->extHeaders.end; ++h) {
            got.emplace_back(ZetStringCStr(&h->uri), h->id);
            EXPECT_EQ(h->direction, ZET_RTP_EXTENSION_DIRECTION_SENDRECV);
        }
        EXPECT_EQ(got, c.offers) << c.type;
    }
    ZetConnection *closed = connection(ZET_MEDIA_TYPE_AUDIO);
    // Disallowed extensions are not an error: the call succeeds and the list stays absent rather
    // than empty.
    closed->extHeadersAllowed = ZET_FALSE;
    ASSERT_TRUE(ZetMediaConnectionAddExtensionHeaderCapabilities(closed, allocator_));
    EXPECT_FALSE(closed->extHeadersPresent);
}

// Only the offered URIs survive, under the peer's IDs; energy only from an audio peer.
TEST_F(MediaConnectionDescription, ExtensionNegotiationKeepsTheOfferedUris) {
    // The base is in upper case, unlike in the offer test, so a match here shows that the case of
    // this part of the URI does not matter.
    const std::string base = "HTTP://WWW.NORVU.EXAMPLE/022009/EXTHEADERS.HTM";
    for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO}) {
        ZetConnection *remote = connection(type);
        ZetVector_ZetRtpExtensionHeader list;
        ZetVector_ZetRtpExtensionHeaderConstructDefault(&list, allocator_);
        // The unknown URI sits between known ones and the IDs have gaps, so the result shows both
        // the filtering and that the peer's IDs and order are kept instead of 6, 7 and 8.
        for (auto [uri, id] : {std::pair{base + "#tfrc", 3u}, std::pair{std::string("urn:other"), 4u},
                               std::pair{base + "#energy", 5u}, std::pair{base + "#session-seq", 9u}}) {
            ZetRtpExtensionHeader h;
            ZetRtpExtensionHeaderConstruct(&h, uri.c_str(), id, allocator_);
            ZetVector_ZetRtpExtensionHeaderPushBack(&list, &h);
            ZetRtpExtensionHeaderDestruct(&h);
        }
        ZetConnectionSetExtHeaders(remote, &list);
        ZetVector_ZetRtpExtensionHeaderDestruct(&list);
        // Nothing was offered on this side first, so the survivors can come only from the peer's
        // list. An audio pair keeps 3, 5 and 9; a video pair loses 5, the energy entry.
        ZetConnection *local = connection(type);
        ASSERT_TRUE(ZetMediaConnectionNegotiateExtensionHeaders(local, remote));
        std::vector<uint32_t> ids;
        for (const ZetRtpExtensionHeader *h = local->extHeaders.begin; h != local->extHeaders.end; ++h)
            ids.push_back(h->id);
        const std::vector<uint32_t> expected = type == ZET_MEDIA_TYPE_AUDIO ? std::vector<uint32_t>{3, 5, 9}
                                                                            : std::vector<uint32_t>{3, 9};
        EXPECT_EQ(ids, expected);
    }
    ZetConnection *bare = connection(ZET_MEDIA_TYPE_VIDEO);
    ZetConnection *local = connection(ZET_MEDIA_TYPE_VIDEO);
    // The local list is filled first, so that finding it empty afterwards proves the negotiation
    // cleared it. It remains present, unlike the list of a connection where extensions are not
    // allowed.
    ASSERT_TRUE(ZetMediaConnectionAddExtensionHeaderCapabilities(local, allocator_));
    ASSERT_TRUE(ZetMediaConnectionNegotiateExtensionHeaders(local, bare));
    EXPECT_TRUE(local->extHeadersPresent);
    EXPECT_TRUE(ZetVector_ZetRtpExtensionHeaderEmpty(&local->extHeaders)) << "a peer without a list leaves none";
}

TEST_F(MediaConnectionDescription, FeedbackOffersForProfileTwoOnly) {
    ZetConnection *video = connection(ZET_MEDIA_TYPE_VIDEO);
    // All four formats share number 96, which does no harm here because the checks look them up by
    // name. The mixed case shows that "h264" and "H264-SVC" are both recognised.
    for (const char *name : {"h264", "H264-SVC", "VP8", "h264-svc-draft02"})
        addFormat(video, name, 96, 90000);
    ZetMediaConnectionSetAppFeedbackDomain("conference.test");
    ASSERT_TRUE(ZetMediaConnectionAddFeedbackCapabilities(video, allocator_));
    // The domain is global, so it is reset before the checks. The messages already carry
    // "conference.test" from the call above, and the audio part below sees the default domain.
    ZetMediaConnectionSetAppFeedbackDomain(nullptr);
    EXPECT_EQ(names(video->feedbackMessages), (Names{"abafb", "albr"}));
    for (const ZetFeedbackMessage *m = video->feedbackMessages.begin; m != video->feedbackMessages.end; ++m) {
        ASSERT_EQ(ZetVector_ZetPropertySize(&m->attributes), 1u);
        EXPECT_STREQ(ZetStringCStr(&m->attributes.begin->name), "app");
        EXPECT_STREQ(ZetStringCStr(&m->attributes.begin->value), "conference.test");
    }
    for (const char *name : {"h264", "H264-SVC", "h264-svc-draft02"})
        EXPECT_EQ(names(format(video, name)->feedbackMessages), (Names{"nack", "ccm fir"})) << name;
    EXPECT_TRUE(names(format(video, "VP8")->feedbackMessages).empty());

    ZetConnection *audio = connection(ZET_MEDIA_TYPE_AUDIO);
    addFormat(audio, "H264", 96, 90000);
    // Audio gets the two connection-level messages just as video does, but its H264 format gets
    // none.
    ASSERT_TRUE(ZetMediaConnectionAddFeedbackCapabilities(audio, allocator_));
    EXPECT_EQ(names(audio->feedbackMessages), (Names{"abafb", "albr"}));
    EXPECT_STREQ(ZetStringCStr(&audio->feedbackMessages.begin->attributes.begin->value),
                 ZetMediaConnectionGetAppFeedbackDomain());
    EXPECT_TRUE(names(format(audio, "H264")->feedbackMessages).empty()) << "per-format offers are for video";

    ZetConnection *avp = connection(ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVP);
    addFormat(avp, "H264", 96, 90000);
    ASSERT_TRUE(ZetMediaConnectionAddFeedbackCapabilities(avp, allocator_));
    // With the AVP profile the call still succeeds, but neither the connection nor its H264 format
    // receives an offer.
    EXPECT_FALSE(avp->feedbackMessagesPresent);
    EXPECT_TRUE(names(format(avp, "H264")->feedbackMessages).empty());
}

TEST_F(MediaConnectionDescription, FeedbackNegotiation) {
    struct Case {
        const char *what;
        uint32_t profile;
        bool remoteHasList;
        Names expected;
    } cases[] = {
        {"AVPF peer", ZET_CONNECTION_PROFILE_AVPF, true, {"albr", "abafb"}},
        {"AVP peer", ZET_CONNECTION_PROFILE_AVP, true, {}},
        {"no list", ZET_CONNECTION_PROFILE_AVPF, false, {}},
    };
    for (const Case &c : cases) {
        ZetConnection *remote = connection(ZET_MEDIA_TYPE_VIDEO, c.profile);
        // Peer and local numbers differ, 100 against 96 for h264, so the formats are paired by
        // name and not by payload type.
        addFormat(remote, "h264", 100, 90000, {"nack", "ccm fir", "goog-remb", "nack pli"});
        addFormat(remote, "VP8", 101, 90000, {"nack"});
        if (c.remoteHasList)
            setFeedback(remote, {"albr", "nack", "abafb", "ABAFB-x"});
        ZetConnection *local = connection(ZET_MEDIA_TYPE_VIDEO);
        addFormat(local, "h264", 96, 90000, {"ccm fir"});
        addFormat(local, "VP8", 97, 90000, {"nack"});
        addFormat(local, "H264-SVC", 98, 90000, {"nack"});
        // Only "abafb" is set locally, yet "albr" is accepted too: the result is the peer's list
        // filtered by what is supported, in the peer's order, not an intersection with the local
        // list.
        setFeedback(local, {"abafb"});
        ASSERT_TRUE(ZetMediaConnectionNegotiateFeedback(local, remote)) << c.what;
        // The list is present in all three cases, even where nothing was accepted.
        EXPECT_TRUE(local->feedbackMessagesPresent);
        EXPECT_EQ(names(local->feedbackMessages), c.expected) << c.what;
        // Matching formats take the peer's list reduced to what their name supports.
        EXPECT_EQ(names(format(local, "h264")->feedbackMessages), (Names{"nack", "ccm fir"})) << c.what;
        EXPECT_TRUE(names(format(local, "VP8")->feedbackMessages).empty()) << c.what;
        EXPECT_EQ(names(format(local, "H264-SVC")->feedbackMessages), (Names{"nack"})) << "no peer format: kept";
    }
}

TEST_F(MediaConnectionDescription, AppFeedbackKindFollowsTheFirstListed) {
    struct Case {
        Names list;
        bool present;
        uint32_t kind;
    } cases[] = {
        {{"albr", "abafb"}, true, 2}, {{"abafb", "albr"}, true, 1}, {{"nack", "albr"}, true, 2},
        {{"nack"}, true, 1},          {{}, true, 1},                {{"ALBR", "abafb"}, true, 1},
        {{}, false, 1},
    };
    // The first "albr" or "abafb" decides and other names are skipped, so {"nack", "albr"} gives
    // 2. "ALBR" does not count as "albr", which leaves "abafb" to give 1. An empty list, an absent
    // list and a null connection all fall back to 1.
    for (const Case &c : cases) {
        ZetConnection *remote = connection(ZET_MEDIA_TYPE_VIDEO);
        if (c.present)
            setFeedback(remote, c.list);
        EXPECT_EQ(ZetMediaConnectionGetAppFeedbackKind(remote), c.kind) << ::testing::PrintToString(c.list);
    }
    EXPECT_EQ(ZetMediaConnectionGetAppFeedbackKind(nullptr), 1u);
}

// Counting bytes from the random source: the salt comes first, then the key.
struct CountingSource {
    // Keeps counting across calls, so the bytes show the order of the draws. As a uint8_t it wraps
    // after 255; the longest run here, 14 + 32 bytes, stays well below that.
    uint8_t next = 0;
    static ZetBool Fill(void *context, uint8_t *buffer, ZetSizeT length) {
        auto *self = static_cast<CountingSource *>(context);
        for (ZetSizeT i = 0; i < length; ++i)
            buffer[i] = self->next++;
        return ZET_TRUE;
    }
};

TEST_F(MediaConnectionDescription, MasterKeysAreSaltThenKeyFromTheRandomSource) {
    struct Component {
        const char *encryption;
        uint32_t encryptionBits;
        const char *authentication;
    };
    struct Case {
        const char *what;
        std::vector<Component> components;
        int keyBytes; // -1: no keys
    } cases[] = {
        {"AES-128", {{"AES", 128, "SHA-1"}, {"AES", 128, "SHA-1"}}, 16},
        {"AES-256", {{"AES", 256, "SHA-1"}}, 32},
        {"first component in the clear", {{nullptr, 0, nullptr}, {"AES", 256, nullptr}}, 32},
        {"encryption without a key length", {{"AES", 0, nullptr}}, -1},
        {"nothing", {{nullptr, 0, nullptr}}, -1},
    };
    for (const Case &c : cases) {
        // Each case gets its own connection and its own source starting at 0, so the expected
        // bytes do not depend on the cases before it.
        ZetConnection *d = connection(ZET_MEDIA_TYPE_VIDEO);
        for (size_t i = 0; i < c.components.size(); ++i) {
            ZetComponent component;
            ZetComponentConstruct(&component, (uint32_t)i, nullptr, allocator_);
            // A null name leaves that part of the component unset, which is how a case describes a
            // component in the clear.
            if (c.components[i].encryption != nullptr)
                ZetComponentSetEncryption(&component, c.components[i].encryption, "CM", c.components[i].encryptionBits);
            if (c.components[i].authentication != nullptr)
                ZetComponentSetAuthentication(&component, c.components[i].authentication, "HMAC", 160, 80);
            ZetConnectionAddComponent(d, &component);
            ZetComponentDestruct(&component);
        }
        CountingSource source;
        ZetRandomSetTestSource(CountingSource::Fill, &source);
        ASSERT_TRUE(ZetMediaConnectionGenerateKeys(d)) << c.what;
        // The source is a local of this loop pass, so the hook must be cleared before the pass
        // ends and leaves a dangling context.
        ZetRandomSetTestSource(nullptr, nullptr);
        const ZetSrtp *srtp = ZetConnectionGetSrtp(d);
        // Having nothing to key is a success without an SRTP record, not a failure. An encryption
        // whose key length is 0 bits counts as nothing to key.
        if (c.keyBytes < 0) {
            EXPECT_EQ(srtp, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(srtp, nullptr) << c.what;
        // Two encrypted components still give one master key. In the case whose first component is
        // in the clear, the second one sets the size: 256 bits, so 32 bytes.
        ASSERT_EQ(ZetSrtpGetNumKeys(srtp), 1u);
        const ZetMasterKey *k = ZetSrtpGetKey(srtp, 0);
        std::vector<uint8_t> salt(ZetMasterKeyGetSalt(k), ZetMasterKeyGetSalt(k) + ZetMasterKeyGetSaltLength(k));
        std::vector<uint8_t> key(ZetMasterKeyGetKey(k), ZetMasterKeyGetKey(k) + ZetMasterKeyGetKeyLength(k));
        std::vector<uint8_t> expectedSalt(14), expectedKey((size_t)c.keyBytes);
        for (uint8_t i = 0; i < 14; ++i)
            expectedSalt[i] = i;
        // The key continues where the 14-byte salt stopped: an AES-128 key is 14 to 29 and an
        // AES-256 key is 14 to 45. Drawing the key first would shift both sequences.
        for (int i = 0; i < c.keyBytes; ++i)
            expectedKey[(size_t)i] = (uint8_t)(14 + i);
        EXPECT_EQ(salt, expectedSalt) << c.what;
        EXPECT_EQ(key, expectedKey) << c.what;
        EXPECT_FALSE(k->mkiPresent);
    }
    // A second draw replaces the keys.
    ZetConnection *d = connection(ZET_MEDIA_TYPE_VIDEO);
    ZetComponent component;
    ZetComponentConstruct(&component, ZET_COMPONENT_TYPE_RTP, nullptr, allocator_);
    ZetComponentSetEncryption(&component, "AES", "CM", 128);
    ZetConnectionAddComponent(d, &component);
    ZetComponentDestruct(&component);
    // One source serves both draws, so its counter tells them apart. The first draw uses 14 + 16 =
    // 30 bytes, 0 to 29, and the second salt therefore starts at 30. The count of one key shows
    // that the old key is not kept beside the new one.
    CountingSource source;
    ZetRandomSetTestSource(CountingSource::Fill, &source);
    ASSERT_TRUE(ZetMediaConnectionGenerateKeys(d));
    ASSERT_TRUE(ZetMediaConnectionGenerateKeys(d));
    ZetRandomSetTestSource(nullptr, nullptr);
    ASSERT_EQ(ZetSrtpGetNumKeys(ZetConnectionGetSrtp(d)), 1u);
    EXPECT_EQ(ZetMasterKeyGetSalt(ZetSrtpGetKey(ZetConnectionGetSrtp(d), 0))[0], 30) << "the second draw's salt";
}

// Renumbering reads only the two descriptions of a connection, so a bare
// record with its local description and the peer's copy shows it.
class PayloadNumbering : public MediaConnectionDescription {
  protected:
    void SetUp() override { ZetConnectionConstruct(&media_.localDescription, 1, ZET_MEDIA_TYPE_VIDEO, 2, allocator_); }
    // The embedded description is destructed here because made_ does not list it; the base then
    // handles the connections the helpers made, including the one remoteDescription points to.
    void TearDown() override {
        ZetConnectionDestruct(&media_.localDescription);
        MediaConnectionDescription::TearDown();
    }
    // Applies the local formats through the public entry, which renumbers them.
    void apply(ZetConnection *formats) {
        // ASSERT_TRUE returns only from this helper, so after a failure the calling test goes on
        // and its own checks run on the description as it stands.
        ASSERT_TRUE(ZetMediaConnectionSetPayloadFormats(&media_, &formats->receiveMedia));
    }

    // Value-initialised, so the members that SetUp does not construct start as zero, including the
    // pointer to the peer's description.
    ZetMediaConnection media_{};
};

// Numbers from the peer's matching formats, else RFC 3551 (table 4), else the
// lowest dynamic number not taken in this pass.
TEST_F(PayloadNumbering, Cases) {
    struct Format {
        const char *name;
        uint32_t pt;
        uint32_t clockRate;
    };
    struct Case {
        const char *what;
        bool hasPeer;
        std::vector<Format> peer, local;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"the peer's number, then 96", true, {{"H264-SVC", 100, 90000}},
         {{"H264-SVC", 122, 90000}, {"ulpfec", 123, 90000}}, {100, 96}},
        {"no peer: numbers stay", false, {},
         {{"H264", 109, 90000}, {"PCMU", 0, 8000}, {"ulpfec", 127, 90000}}, {109, 0, 127}},
        // Only numbers taken in this pass are marked: 97 (matched), not the peer's unmatched 96.
        {"static numbers without a match", true, {{"SIREN", 96, 16000}, {"G7221", 97, 16000}},
         {{"PCMU", 111, 8000}, {"G7221", 112, 16000}, {"PCMA", 113, 8000}, {"G722", 114, 8000},
          {"SILK", 115, 16000}, {"telephone-event", 116, 8000}},
         {0, 97, 8, 9, 96, 98}},
        {"a peer without formats", true, {}, {{"H264", 109, 90000}}, {109}},
    };
    // The same media_ serves all cases, and each apply() replaces the formats of the one before.
    // In the static case PCMU, PCMA and G722 get 0, 8 and 9, and G7221 takes the peer's 97. SILK
    // then gets 96, and telephone-event skips the taken 97 and gets 98.
    for (const Case &c : cases) {
        ZetConnection *remote = connection(ZET_MEDIA_TYPE_VIDEO);
        for (const Format &f : c.peer)
            addFormat(remote, f.name, f.pt, f.clockRate);
        // A missing peer and a peer with an empty format list are set up differently but end
        // alike: the local numbers stay as they are.
        media_.remoteDescription = c.hasPeer ? remote : nullptr;
        ZetConnection *local = connection(ZET_MEDIA_TYPE_VIDEO);
        for (const Format &f : c.local)
            addFormat(local, f.name, f.pt, f.clockRate);
        apply(local);
        std::vector<uint32_t> numbers;
        // Numbers are read in list order, so the comparison also shows that renumbering does not
        // reorder the formats.
        for (const ZetMedia *m = media_.localDescription.receiveMedia.begin; m != media_.localDescription.receiveMedia.end;
             ++m)
            numbers.push_back(m->payloadType);
        EXPECT_EQ(numbers, c.expected) << c.what;
    }
}

// References between formats follow the new numbers; dangling ones are dropped.
TEST_F(PayloadNumbering, AptAndBindingsFollowTheNewNumbers) {
    ZetConnection *remote = connection(ZET_MEDIA_TYPE_VIDEO);
    addFormat(remote, "H264", 100, 90000);
    addFormat(remote, "red", 101, 90000);
    media_.remoteDescription = remote;
    ZetConnection *local = connection(ZET_MEDIA_TYPE_VIDEO);
    addFormat(local, "H264", 120, 90000);
    addFormat(local, "red", 121, 90000);
    ZetMedia rtx;
    // The apt value 120 is the local number of H264 before renumbering, so it has to be translated
    // when H264 becomes 100.
    ZetMediaConstructRtx(&rtx, 122, 90000, 120, allocator_);
    ZetVector_ZetMediaPushBack(&local->receiveMedia, &rtx);
    ZetMediaDestruct(&rtx);
    // This points into the vector's storage, which a later push may move, so it is not used again
    // once the orphan is added.
    ZetMedia *red = local->receiveMedia.begin + 1;
    red->bindingsPresent = ZET_TRUE;
    // The rtx format comes after red in the list, so binding 122 can become 96 only once the later
    // format has its number. Of the three values, 120 becomes 100, 5 is dropped and 122 becomes
    // 96.
    for (ZetInt b : {120, 5, 122}) // H264, a number no format has, the rtx format
        ZetVector_ZetIntPushBack(&red->bindings, &b);
    ZetMedia orphan;
    ZetMediaConstructRtx(&orphan, 123, 90000, 77, allocator_);
    ZetVector_ZetMediaPushBack(&local->receiveMedia, &orphan);
    ZetMediaDestruct(&orphan);
    apply(local);
    const ZetMedia *formats = media_.localDescription.receiveMedia.begin;
    EXPECT_EQ(formats[0].payloadType, 100u);
    EXPECT_EQ(formats[1].payloadType, 101u);
    // The peer has no rtx format, so this one takes the lowest free dynamic number, 96, and the
    // orphan takes 97.
    EXPECT_EQ(formats[2].payloadType, 96u);
    ASSERT_TRUE(formats[2].aptPresent);
    EXPECT_EQ(formats[2].apt, 100u);
    EXPECT_EQ(formats[3].payloadType, 97u);
    // Losing its reference does not remove the format: the orphan stays in the list with a new
    // number and without an apt.
    EXPECT_FALSE(formats[3].aptPresent) << "apt 77 names no format";
    ASSERT_TRUE(formats[1].bindingsPresent);
    EXPECT_EQ(std::vector<ZetInt>(formats[1].bindings.begin, formats[1].bindings.end), (std::vector<ZetInt>{100, 96}));
}

} // namespace
