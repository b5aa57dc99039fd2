// The application participant over the framework loop: what it offers and
// secures, how it answers the local participant's questions and call events,
// and whom it lets call in.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestSrtp.h"

namespace {

// Record behind the user pointer of the application callbacks: each callback appends a short text,
// so a test can compare the whole sequence of events at once. It has no lock because these tests
// invoke the participant's callbacks themselves and read the list right after the call returns.
struct ParticipantEvents {
    std::vector<std::string> seen;
    ZetAppParticipantHandle *statusHandle = nullptr;
};

void OnJoinAck(ZetAppParticipantHandle *, void *user) {
    static_cast<ParticipantEvents *>(user)->seen.push_back("join ack");
}
void OnJoinNAck(ZetAppParticipantHandle *, void *user) {
    static_cast<ParticipantEvents *>(user)->seen.push_back("join refused");
}
void OnLeaveAck(ZetAppParticipantHandle *, void *user) {
    static_cast<ParticipantEvents *>(user)->seen.push_back("leave ack");
}
// The flag goes into the text, so "disconnect 0" and "disconnect 1" count as different events when
// a test compares lists.
void OnRemoteDisconnect(ZetAppParticipantHandle *, uint32_t flag, void *user) {
    static_cast<ParticipantEvents *>(user)->seen.push_back("disconnect " + std::to_string(flag));
}
// Keeps the handle pointer as well as the value, which lets the status test check that the
// callback is given the address the participant was built with.
void OnStatus(ZetAppParticipantHandle *handle, uint32_t value, void *user) {
    auto *events = static_cast<ParticipantEvents *>(user);
    events->seen.push_back("status " + std::to_string(value));
    events->statusHandle = handle;
}

// SetUp starts the framework and prepares the URI and address lists, Build makes the participant
// from them, and TearDown releases everything. Construction is a separate step so that a test can
// change the inputs first, as the test without listeners does by clearing signaling_.
class AppParticipant : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        allocator_ = ZetAllocatorGetDefault();
        ZetVector_ZetTransportAddressConstructDefault(&signaling_, allocator_);
        // The local participant names itself after a listener, so every call needs one.
        const uint16_t port = ZetTestPeerFreePort(SOCK_STREAM);
        // The same port goes into both the URI and the listener address below, so the name the
        // participant gives itself matches the place where it listens.
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        const std::string uri = "scip:" + address + ";transport=TCP";
        ASSERT_NE(ZetUriConstructCStr(&localUri_, uri.c_str(), allocator_), nullptr);
        ZetTransportAddress listener;
        ASSERT_NE(ZetTransportAddressConstructFromString(&listener, ZetAppGetTcpTransport(), address.c_str(),
                                                         address.size()),
                  nullptr);
        // The list must hold its own element from here on, since the local address is destructed
        // on the next line while the list is used until TearDown.
        ZetVector_ZetTransportAddressPushBack(&signaling_, &listener);
        ZetTransportAddressDestruct(&listener);
        ZetVector_ZetTransportAddressConstructDefault(&media_, allocator_);
        ZetTransportAddress a;
        ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetUdpTransport(), "127.0.0.1:0", 11), nullptr);
        // The flag has to be set before the push. Set afterwards, it would reach just the local
        // address that is about to be destructed, not the element in the list.
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&media_, &a);
        ZetTransportAddressDestruct(&a);
    }
    // The participant goes first, while the framework it runs on is still up, and the framework
    // goes last. The null check covers tests that have already destructed the handle themselves,
    // since destruction sets it back to null.
    void TearDown() override {
        if (handle_ != nullptr)
            ZetAppParticipantDestruct(&handle_);
        ZetVector_ZetTransportAddressDestruct(&media_);
        ZetVector_ZetTransportAddressDestruct(&signaling_);
        ZetUriDestruct(&localUri_);
        ZetAppFrameworkUninitialize();
    }
    // Builds the participant into handle_ and hooks up four callbacks, with events_ as their user
    // pointer. The flag before the precedence argument is derived from the pointer: null means
    // that no precedences are given, while a struct full of zeros still counts as given. The
    // status callback is left unset, and the status test depends on that.
    void Build(uint32_t narrowAudio, SrtpFactory *srtp = nullptr, const ZetAppPrecedence *precedence = nullptr) {
        ASSERT_EQ(ZetAppParticipantConstructEx(&handle_, "Tester", &localUri_, &signaling_, &media_, ZET_TRUE, nullptr,
                                               narrowAudio, precedence != nullptr, precedence, srtp, &events_),
                  &handle_);
        ASSERT_NE(handle_, nullptr);
        ZetAppParticipantSetJoinAckCallback(&handle_, OnJoinAck);
        ZetAppParticipantSetJoinNAckCallback(&handle_, OnJoinNAck);
        ZetAppParticipantSetLeaveAckCallback(&handle_, OnLeaveAck);
        ZetAppParticipantSetRemoteDisconnectCallback(&handle_, OnRemoteDisconnect);
    }
    // Goes through the address of handle_ on each call, so it follows the handle when a test
    // destructs it and builds again.
    ZetLocalParticipant *local() { return ZetAppParticipantGetLocalParticipant(&handle_); }

    ZetAllocator *allocator_ = nullptr;
    ZetUri localUri_{};
    ZetVector_ZetTransportAddress signaling_{};
    ZetVector_ZetTransportAddress media_{};
    // The address of this member is what the library is given and what it hands back to callbacks.
    // It must be null before Build, and it is null again after destruction, so one test can build
    // several participants in turn.
    ZetAppParticipantHandle handle_ = nullptr;
    ParticipantEvents events_;
};

// Turns a format list into one comparable text, with each entry closed by a semicolon. An entry
// with payload type 99, name SPEEX, rate 32000 and one channel gives "99 SPEEX/32000/1;".
// Bindings, when present, follow the channel count, as in "96 RED/32000/1 99 99;". An empty list
// gives an empty text.
std::string Describe(const ZetVector_ZetMedia *list) {
    std::string text;
    for (size_t i = 0; i < ZetVector_ZetMediaSize(list); ++i) {
        const ZetMedia *m = ZetVector_ZetMediaAt(list, i);
        text += std::to_string(m->payloadType) + " " + ZetStringCStr(&m->name) + "/" + std::to_string(m->clockRate) +
                "/" + std::to_string(m->channels);
        if (m->bindingsPresent)
            for (size_t b = 0; b < ZetVector_ZetIntSize(&m->bindings); ++b)
                text += " " + std::to_string(*ZetVector_ZetIntAt(&m->bindings, b));
        text += ";";
    }
    return text;
}

} // namespace

// Each RED entry is bound twice to the SPEEX entry of the same clock rate: 96 at 32000 to 99, 97
// at 16000 to 100, 98 at 8000 to 101. A change to the payload numbers must therefore change the
// bindings too. Video and audio both start at 96, so the numbers are unique within one list, not
// across the two.
TEST_F(AppParticipant, OffersItsFormatsOnThreeConnections) {
    Build(0);
    EXPECT_EQ(Describe(&handle_->videoFormats), "96 H264-SVC/90000/1;");
    EXPECT_EQ(Describe(&handle_->audioFormats), "96 RED/32000/1 99 99;97 RED/16000/1 100 100;98 RED/8000/1 101 101;"
                                                "99 SPEEX/32000/1;100 SPEEX/16000/1;101 SPEEX/8000/1;0 PCMU/8000/1;");
    ZetVector_ZetConnection connections;
    ZetVector_ZetConnectionConstructDefault(&connections, allocator_);
    ASSERT_TRUE(ZetClientMediaSessionGetConnections(&local()->mediaSession, &connections));
    std::vector<std::pair<uint32_t, ZetMediaType>> found;
    for (size_t i = 0; i < ZetVector_ZetConnectionSize(&connections); ++i) {
        const ZetConnection *c = ZetVector_ZetConnectionAt(&connections, i);
        found.emplace_back(c->id, c->mediaType);
        // Build got no SRTP factory, so the RTP component must carry no encryption. The secured
        // test below is the counterpart.
        EXPECT_EQ(ZetComponentGetEncryption(ZetConnectionFindComponent(c, ZET_COMPONENT_TYPE_RTP)), nullptr);
    }
    ZetVector_ZetConnectionDestruct(&connections);
    // Both the ids and their order are fixed here: comparing vectors of pairs fails on a swapped
    // pair even if the same three connections exist.
    const std::vector<std::pair<uint32_t, ZetMediaType>> expected = {
        {1, ZET_MEDIA_TYPE_VIDEO}, {2, ZET_MEDIA_TYPE_AUDIO}, {3, ZET_MEDIA_TYPE_APPLICATION}};
    EXPECT_EQ(found, expected);
    // The echo suppressor starts off.
    EXPECT_FALSE(ZetAppParticipantIsAesOn(&handle_));
    ZetAppParticipantSetAesOn(&handle_);
    EXPECT_TRUE(ZetAppParticipantIsAesOn(&handle_));
    // Destructed here by hand to show that the handle becomes null, which is also what makes
    // TearDown skip it.
    ZetAppParticipantDestruct(&handle_);
    EXPECT_EQ(handle_, nullptr);
}

// The local URI still carries the port picked in SetUp although nothing listens on it. The id must
// hold that port between its first two colons.
TEST_F(AppParticipant, WithoutListenersConstructionGoesOnAndTheIdTakesTheLocalUrisPort) {
    // Must come before Build, because construction is where the listener list is handed over.
    ZetVector_ZetTransportAddressClear(&signaling_);
    Build(0);
    EXPECT_TRUE(ZetVector_ZetUriEmpty(&handle_->stack.localAddresses));
    const std::string id = ZetStringCStr(&local()->endpointId);
    const size_t colon = id.find(':');
    ASSERT_NE(colon, std::string::npos) << id;
    // The length is the digits of the port plus the two colons around it: for port 5070 that is 6
    // characters, ":5070:". Including the closing colon keeps a longer number with the same
    // leading digits from passing.
    EXPECT_EQ(id.substr(colon, 2 + std::to_string(localUri_.port).size()),
              ":" + std::to_string(localUri_.port) + ":")
        << id;
}

TEST_F(AppParticipant, SecuredCallCarriesTheSuitesOnEveryComponent) {
    // libsrtp needs its global initialisation before any other use, so this precedes the Build
    // that passes the factory.
    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    Build(0, ZetRtpTestSrtpFactory());
    ZetVector_ZetConnection connections;
    ZetVector_ZetConnectionConstructDefault(&connections, allocator_);
    ASSERT_TRUE(ZetClientMediaSessionGetConnections(&local()->mediaSession, &connections));
    // A fatal check, since the loop below runs to a fixed 3 and would index past a shorter list.
    ASSERT_EQ(ZetVector_ZetConnectionSize(&connections), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const ZetConnection *c = ZetVector_ZetConnectionAt(&connections, i);
        // RTCP is checked alongside RTP: a connection that secured its media but left its control
        // packets open would fail here.
        for (const uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
            SCOPED_TRACE(std::to_string(c->id) + "/" + std::to_string(type));
            const ZetComponent *component = ZetConnectionFindComponent(c, type);
            ASSERT_NE(component, nullptr);
            const ZetEncryption *e = ZetComponentGetEncryption(component);
            const ZetAuthentication *a = ZetComponentGetAuthentication(component);
            ASSERT_NE(e, nullptr);
            ASSERT_NE(a, nullptr);
            EXPECT_STREQ(ZetEncryptionGetMethodCStr(e), "AES");
            EXPECT_STREQ(ZetEncryptionGetModeCStr(e), "CM");
            // The lengths are in bits: a 128-bit cipher key, a 160-bit authentication key and an
            // 80-bit tag, which together form the SRTP suite AES_CM_128_HMAC_SHA1_80.
            EXPECT_EQ(ZetEncryptionGetKeyLength(e), 128u);
            EXPECT_STREQ(ZetAuthenticationGetMethodCStr(a), "SHA-1");
            EXPECT_STREQ(ZetAuthenticationGetModeCStr(a), "HMAC");
            EXPECT_EQ(ZetAuthenticationGetKeyLength(a), 160u);
            EXPECT_EQ(ZetAuthenticationGetTagLength(a), 80u);
        }
    }
    ZetVector_ZetConnectionDestruct(&connections);
}

// Tells a precedence of zero from no precedence at all. The pointer passed to Build is not null,
// so the flag is set and the zeros have to reach the stack as well as three slots for each media
// type.
TEST_F(AppParticipant, ZeroPrecedencesWithTheFlagSetApplyEverywhere) {
    const ZetAppPrecedence zero{};
    Build(0, nullptr, &zero);
    EXPECT_EQ(handle_->stack.precedence, 0);
    for (const ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_APPLICATION,
                                    ZET_MEDIA_TYPE_TEXT, ZET_MEDIA_TYPE_MESSAGE})
        for (int slot = 0; slot < 3; ++slot)
            EXPECT_EQ(local()->mediaSession.precedence[type][slot].load(), 0) << type << "/" << slot;
}

// The codec callback answers with an index into the offered list, and with the size of the list
// when nothing fits. It is called directly with a source and an offer, so no call has to be set
// up.
TEST_F(AppParticipant, AudioSendsTheWidestRedTheBandwidthAllows) {
    // Builds an offer whose payload types count up from 96 in list order. The list is returned
    // without being destructed, so the caller owns it and has to destruct it.
    auto offer = [&](std::vector<std::pair<const char *, uint32_t>> formats) {
        ZetVector_ZetMedia list;
        ZetVector_ZetMediaConstructDefault(&list, allocator_);
        uint32_t payloadType = 96;
        for (const auto &[name, clockRate] : formats) {
            ZetMedia m;
            ZetMediaConstruct(&m, payloadType++, name, allocator_);
            m.clockRate = clockRate;
            ZetVector_ZetMediaPushBack(&list, &m);
            ZetMediaDestruct(&m);
        }
        return list;
    };
    struct Case {
        const char *name;
        uint32_t narrow;
        ZetMediaType sourceType;
        std::vector<std::pair<const char *, uint32_t>> formats;
        // Expected index, or the number of formats when none is chosen. In "wide" the answer 2 is
        // RED/32000; with narrow set, the same offer gives 1, RED/16000. "no RED" has two formats
        // and expects 2, so SPEEX and PCMU are passed over, and "video" expects 1 for its single
        // RED entry because the source is not audio.
        uint32_t chosen;
    } cases[] = {
        {"wide", 0, ZET_MEDIA_TYPE_AUDIO, {{"SPEEX", 32000}, {"RED", 16000}, {"RED", 32000}, {"RED", 8000}}, 2},
        {"narrow", 1, ZET_MEDIA_TYPE_AUDIO, {{"SPEEX", 32000}, {"RED", 16000}, {"RED", 32000}, {"RED", 8000}}, 1},
        {"first of equals", 0, ZET_MEDIA_TYPE_AUDIO, {{"RED", 16000}, {"RED", 16000}}, 0},
        {"no RED", 0, ZET_MEDIA_TYPE_AUDIO, {{"SPEEX", 32000}, {"PCMU", 8000}}, 2},
        {"too wide only", 1, ZET_MEDIA_TYPE_AUDIO, {{"RED", 32000}}, 1},
        {"video", 0, ZET_MEDIA_TYPE_VIDEO, {{"RED", 16000}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bandwidth choice is an argument of construction, so each case needs a participant of
        // its own.
        Build(c.narrow);
        ZetLocalSource source;
        ASSERT_NE(ZetLocalSourceConstruct(&source, c.sourceType, "source", nullptr, local(), allocator_), nullptr);
        ZetVector_ZetMedia list = offer(c.formats);
        EXPECT_EQ(local()->callbacks.chooseCodec(local(), &source, &list, local()->userData), c.chosen);
        ZetVector_ZetMediaDestruct(&list);
        // Gives up the test's reference to the source while the participant it was made for still
        // exists. The participant is destructed right after.
        ZetLocalSourceImplRemoveReference(source.impl);
        ZetAppParticipantDestruct(&handle_);
    }
}

// Feeds each end reason straight into the local participant's callback and checks which
// application callback comes out, if there is one.
TEST_F(AppParticipant, CallEndReasonsBecomeApplicationCallbacks) {
    Build(0);
    // Reasons 2 and 9 are reported as a disconnect with flag 1, and 5 as one with flag 0. Reasons
    // 1, 3, 4, 6 and 7 all count as a refused join. The empty text at 8 and 10 means that the
    // application hears nothing.
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "leave ack"},      {1, "join refused"}, {2, "disconnect 1"}, {3, "join refused"},
        {4, "join refused"},   {5, "disconnect 0"}, {6, "join refused"}, {7, "join refused"},
        {8, ""},               {9, "disconnect 1"}, {10, ""},
    };
    for (const auto &[reason, expected] : cases) {
        SCOPED_TRACE(reason);
        events_.seen.clear();
        local()->callbacks.callEnded(local(), 0, reason, local()->userData);
        // The first character of the expected text is tested: an empty text has to become an empty
        // list, not a list holding one empty string.
        EXPECT_EQ(events_.seen, *expected ? std::vector<std::string>{expected} : std::vector<std::string>{});
    }
}

TEST_F(AppParticipant, StatusReachesTheApplicationOnlyOnceItsCallbackIsSet) {
    Build(0);
    // The local participant's own status callback is in place from construction, whether or not
    // the application has set one. The first call below therefore reaches real code, which must
    // drop the value quietly.
    ASSERT_NE(local()->callbacks.status, nullptr);
    local()->callbacks.status(local(), 7, local()->userData);
    EXPECT_TRUE(events_.seen.empty());
    ZetAppParticipantSetStatusCallback(&handle_, OnStatus);
    local()->callbacks.status(local(), 7, local()->userData);
    EXPECT_EQ(events_.seen, std::vector<std::string>{"status 7"});
    EXPECT_EQ(events_.statusHandle, &handle_);
}

// Covers both ways to be unexpected: no router has been named at all, or a different one has. A
// null router lets nobody in, rather than everybody.
TEST_F(AppParticipant, CallsFromAnyoneButTheExpectedRouterAreRefused) {
    Build(0);
    ZetUri router, stranger;
    ASSERT_NE(ZetUriConstructCStr(&router, "scip:127.0.0.1:5070;transport=TCP", allocator_), nullptr);
    // The two URIs differ in their port alone, so a comparison by host would wrongly let the
    // stranger in.
    ASSERT_NE(ZetUriConstructCStr(&stranger, "scip:127.0.0.1:6000;transport=TCP", allocator_), nullptr);
    // A record filled by hand with the caller's URI, an empty display name and an empty name list.
    // One destruct at the end releases all three, while the two local URIs are released
    // separately.
    ZetLocalParticipantCallRecord call{};
    ASSERT_NE(ZetUriConstructCopy(&call.remoteUri, &stranger), nullptr);
    ZetStringConstructDefault(&call.remoteDisplayName, allocator_);
    ZetVector_ZetStringConstructDefault(&call.names, allocator_);
    for (const ZetUri *expected : {static_cast<const ZetUri *>(nullptr), static_cast<const ZetUri *>(&router)}) {
        ASSERT_TRUE(ZetAppParticipantSetExpectedRouter(&handle_, expected));
        // Created inside the loop so that the count starts afresh on each pass and exactly one
        // refusal is expected each time.
        ZetLogCapture capture;
        local()->callbacks.incomingCall(local(), &call, ZET_FALSE, local()->userData);
        EXPECT_TRUE(events_.seen.empty());
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "Refusing a call from an unexpected caller"), 1u);
    }
    ZetLocalParticipantCallRecordDestruct(&call);
    ZetUriDestruct(&stranger);
    ZetUriDestruct(&router);
}

// Runs without the framework. A null pointer and a pointer to a null handle must behave alike: the
// getter gives null, the two setters return without effect, the suppressor reads as off, and the
// echo coupling is -99 when there is no suppressor to ask.
TEST(AppParticipantAes, NullHandlesPassANullSuppressorOn) {
    ZetAppParticipantHandle none = nullptr;
    for (ZetAppParticipantHandle *handle : {static_cast<ZetAppParticipantHandle *>(nullptr), &none}) {
        EXPECT_EQ(ZetAppParticipantGetAes(handle), nullptr);
        ZetAppParticipantSetAesOn(handle);
        ZetAppParticipantResetAes(handle, 1);
        EXPECT_FALSE(ZetAppParticipantIsAesOn(handle));
        EXPECT_EQ(ZetAppParticipantGetEchoCoupling(handle), -99);
    }
}
