// Far-end camera control, pinning, recording state and chat: the module on a
// real Glix client and a real conference client, with the renderer's
// participants and the local participant played by the fixture. The far
// endpoint is a second conference client: what the module sends is handed to
// it, and what it sends is handed to the module.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "app/AppFecc.h"
#include "app/AppLogCategory.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "client/ZetRemoteParticipant.h"
#include "conference-server/AppGlixTransaction.h"
#include "conference-server/ZetCsConfClient.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace app_fecc_test {

constexpr const char *kMe = "sip:me@example.org";
constexpr const char *kFar = "sip:far@example.org";
// Each Glix body the fixture feeds in is wrapped in this root element, so the test bodies start
// directly at Request or Indication.
const std::string kGlixOpen = "<GLIX20:Root xmlns:GLIX20=\"http://norvu.example/GLIX20.xsd\">";
const std::string kGlixClose = "</GLIX20:Root>";

// One outgoing message as the operation tables recorded it. The from field is "near" or "far",
// depending on which local participant token sent it, and Flush and FarToNear pick their messages
// by it. The protocol field tells conference traffic ("ConfMsg", "ConfData") from the Glix
// channels "Camera" and "Recording".
struct Sent {
    std::string from, to, protocol, text; // to: empty for everyone
};

struct OutEvent {
    uint32_t event;
    std::vector<uint8_t> bytes;
    // Copies the recorded bytes into a fresh R, so R must be a plain record. A size mismatch fails
    // the test without ending it: the shorter length is copied and the rest of R stays zero, so
    // the checks that follow still read defined values.
    template <class R> R As() const {
        R r{};
        EXPECT_EQ(bytes.size(), sizeof r) << event;
        memcpy(&r, bytes.data(), bytes.size() < sizeof r ? bytes.size() : sizeof r);
        return r;
    }
};

// Two tokens stand for the two local participants; only their addresses are used.
alignas(8) char gNearToken[8];
alignas(8) char gFarToken[8];
// The renderer operations below ignore this pointer. They take their participants from parties_
// and record pin calls in pins_, so the token is never read as a renderer.
alignas(8) char gRendererToken[8];
ZetLocalParticipant *Near() { return reinterpret_cast<ZetLocalParticipant *>(gNearToken); }
ZetLocalParticipant *FarLp() { return reinterpret_cast<ZetLocalParticipant *>(gFarToken); }

class Fecc : public ::testing::Test {
  public:
    // The operation tables and callbacks are lambdas without captures, because they must convert
    // to plain function pointers. They reach the running fixture through this pointer, which SetUp
    // sets before it installs any of them.
    static Fecc *self;

  protected:
    void SetUp() override {
        self = this;
        ASSERT_TRUE(AppLogRegisterCategory());
        ASSERT_TRUE(ZetCsConfClientInitialize());
        ASSERT_TRUE(AppGlixClientInitialize());
        // The manager is handed to the module by reference further down, so it has to live until
        // AppFeccUninit has run. Its clock moves only when a test calls advance, which lets a
        // time-out be tested without waiting for it.
        timers_ = std::make_unique<ZetTestTimerManager>(ZetAllocatorGetDefault());
        ASSERT_NE(ZetUriConstructCStr(&nearUri_, kMe, ZetAllocatorGetDefault()), nullptr);
        ASSERT_NE(ZetUriConstructCStr(&farUri_, kFar, ZetAllocatorGetDefault()), nullptr);
        // Both tables go in before a client is constructed, since the clients ask kConfOps for
        // their URI and send through it. The URIs come earlier still, because the table hands out
        // pointers to nearUri_ and farUri_.
        ZetCsConfClientSetParticipantOps(&kConfOps);
        AppFeccSetOperations(&kModuleOps);
        logic_ = std::make_unique<AppLogic>();
        ZetMutexConstruct(&logic_->lock);
        logic_->allocator = ZetAllocatorGetDefault();
        logic_->state = APP_STATE_JOINED;
        // The payload is copied while the callback runs, so tests can read it later without
        // relying on the sender's buffer. The lock is needed because events also arrive from other
        // threads, such as those that follow a Glix message.
        logic_->outEventCallback = [](uint32_t event, const void *parameter, uint32_t size, void *) {
            const auto *b = static_cast<const uint8_t *>(parameter);
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->events_.push_back({event, std::vector<uint8_t>(b, b + size)});
        };
        // This id is how the endpoint recognises itself: it matches the "me@" in kMe when a
        // broadcast is looped back, and it is the SourceUri of the commands sent over Glix.
        AppLogicSetPid(logic_.get(), "me@");
        ZetCsConfClientCallbacks far{};
        far.cameraStartReceived = [](ZetCsConfClient *, void *, const char *sender, const char *,
                                     const ZetCsConfMsgParserCameraPanType *pan,
                                     const ZetCsConfMsgParserCameraTiltType *tilt,
                                     const ZetCsConfMsgParserCameraZoomType *zoom,
                                     const ZetCsConfMsgParserCameraFocusType *, uint32_t timeout) {
            self->farHeard_.push_back(std::string("start ") + sender + (pan ? " pan" + std::to_string(*pan) : "") +
                                      (tilt ? " tilt" + std::to_string(*tilt) : "") +
                                      (zoom ? " zoom" + std::to_string(*zoom) : "") + " " + std::to_string(timeout));
        };
        // The block is read as two texts of 128 bytes each, the command id first and the data at
        // offset 128. Each half must hold a NUL. Command 7 with "id-7" and "data-7" is heard as
        // "256 id-7|data-7".
        far.viscaCommandReceived = [](ZetCsConfClient *, void *, const char *sender, const char *,
                                      const ZetDataBuffer *visca) {
            const auto *b = reinterpret_cast<const char *>(ZetDataBufferGetDataConst(visca));
            self->farHeard_.push_back(std::string("visca ") + sender + " " + std::to_string(visca->length) + " " +
                                      b + "|" + (b + 128));
        };
        // The suffix " all" is the broadcast flag and not part of the message, so a broadcast
        // "hello all" is recorded as "hello all all".
        far.textReceived = [](ZetCsConfClient *, void *, const char *sender, const char *text, ZetBool broadcast) {
            self->farHeard_.push_back(std::string("text ") + sender + " " + text + (broadcast ? " all" : ""));
        };
        // FarLp() is what marks this client's messages as "far" in kConfOps; with Near() here,
        // FarToNear would find nothing to deliver. The fixture is passed as context, though the
        // callbacks above go through self.
        ASSERT_NE(ZetCsConfClientConstruct(&far_, FarLp(), &far, this), nullptr);
        ASSERT_TRUE(ZetCsConfClientCameraPublish(&far_, ZET_TRUE, "camera", "Far", "unknown", 3, "", 1));
        AppFeccConfClientInit(logic_.get(), Near(), reinterpret_cast<ZetAppRenderer *>(gRendererToken), *timers_);
        ASSERT_NE(AppFeccGetConfClient(), nullptr);
        // The endpoint's own camera, as "Fecc Endpoint" publishes it.
        ASSERT_TRUE(ZetCsConfClientCameraPublish(AppFeccGetConfClient(), ZET_TRUE, "camera", "Me", "unknown", 3, "", 1));
        // Delivers the near camera publication to the far client and throws away the far client's
        // own. Tests therefore start with an empty send list and can count exactly what they
        // caused.
        Flush();
    }
    // The order runs against that of SetUp. The module and the far client go first, while the
    // operation tables, URIs and timers they use still exist. The lock inside logic_ goes last,
    // once nothing can use it any more.
    void TearDown() override {
        AppFeccUninit();
        ZetCsConfClientDestruct(&far_);
        AppFeccSetOperations(nullptr);
        ZetCsConfClientSetParticipantOps(nullptr);
        parties_.clear();
        ZetUriDestruct(&nearUri_);
        ZetUriDestruct(&farUri_);
        timers_.reset();
        AppGlixClientUninitialize();
        ZetCsConfClientUninitialize();
        ZetMutexDestruct(&logic_->lock);
    }

    // ---- the renderer's participants
    struct Party {
        ZetRemoteParticipant participant{};
        // The participant and its sources hold each other: the sources go first.
        ~Party() {
            ZetVector_ZetRemoteSource sources;
            ZetVector_ZetRemoteSourceConstructDefault(&sources, ZetAllocatorGetDefault());
            ZetRemoteParticipantTakeSources(participant.impl, &sources);
            ZetVector_ZetRemoteSourceDestruct(&sources);
            ZetElementTraits<ZetRemoteParticipant>::destroy(&participant);
        }
    };
    // Adds one participant that the renderer will report. Without video it gets an audio source
    // alone, which the module treats as being in privacy. The order value decides its place in the
    // list; participants sharing the default 24 keep the order of the camera table.
    void AddParty(const std::string &uri, const std::string &name, bool video, uint32_t order = 24) {
        ZetUri u;
        ASSERT_NE(ZetUriConstructCStr(&u, uri.c_str(), ZetAllocatorGetDefault()), nullptr);
        ZetVector_ZetSource descriptions;
        ZetVector_ZetSourceConstructDefault(&descriptions, ZetAllocatorGetDefault());
        ZetSource s;
        ZetSourceConstruct(&s, video ? ZET_MEDIA_TYPE_VIDEO : ZET_MEDIA_TYPE_AUDIO, 1, ZetAllocatorGetDefault());
        ASSERT_TRUE(ZetVector_ZetSourcePushBack(&descriptions, &s));
        ZetSourceDestruct(&s);
        auto party = std::make_unique<Party>();
        ASSERT_NE(ZetRemoteParticipantConstruct(&party->participant, name.c_str(), &u, &descriptions, nullptr, nullptr,
                                                ZetAllocatorGetDefault()),
                  nullptr);
        party->participant.impl->selectedSlot = order;
        // The descriptions and the URI are released here while the participant lives on, so the
        // participant must not depend on these locals after its construction.
        ZetVector_ZetSourceDestruct(&descriptions);
        ZetUriDestruct(&u);
        // The participant is complete before it is published under the lock, because the module
        // may list the renderer's participants from another thread at that moment.
        std::lock_guard<std::mutex> guard(mutex_);
        parties_.push_back(std::move(party));
    }

    // ---- what travels
    std::vector<OutEvent> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    // Filters a snapshot and keeps the order of arrival. The result is a copy, so indexing into it
    // stays valid while other threads add events.
    std::vector<OutEvent> Events(uint32_t event) {
        std::vector<OutEvent> out;
        for (const OutEvent &e : Events())
            if (e.event == event)
                out.push_back(e);
        return out;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }
    std::vector<Sent> Sends() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }
    // Hands everything the module sent as conference data to the far endpoint.
    void Flush() {
        std::vector<Sent> sent;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Messages are swapped out under the lock and delivered after it is released. Delivery
            // can send or raise events, both of which take mutex_, and a std::mutex must not be
            // locked twice by one thread. The swap also drops messages that the loop below skips,
            // so a test that inspects Sends() has to do so before Flush.
            sent.swap(sent_);
        }
        for (const Sent &s : sent)
            if (s.from == "near" && (s.protocol == "ConfMsg" || s.protocol == "ConfData"))
                ZetCsConfClientGenericDataReceived(&far_, FarLp(), kMe, s.protocol.c_str(), s.text.c_str(), nullptr);
    }
    // Hands what the far endpoint sent to the module, as the conference delivers it.
    void FarToNear() {
        std::vector<Sent> sent;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The same swap as in Flush, for the same reason: the module raises its events inside
            // the delivery, and the event callback takes mutex_. Unsent messages from the near
            // side are dropped here as well.
            sent.swap(sent_);
        }
        for (const Sent &s : sent)
            if (s.from == "far")
                GeneralConferenceDataCb(Near(), kFar, s.protocol.c_str(), s.text.c_str(), nullptr);
    }
    // A Glix message from the server over application data "Camera".
    void Glix(const std::string &body) {
        std::string text = kGlixOpen + body + kGlixClose;
        // The return value only says that the message was accepted. Its effects follow on the Glix
        // thread, so callers wait for the event or the answer before they check anything.
        ASSERT_TRUE(feccInfoCb("Camera", text.data(), uint32_t(text.size()), nullptr, nullptr));
    }
    // Waits for at least count events, so an extra event cannot make it hang. Tests that need an
    // exact number check the size afterwards.
    bool WaitEvents(uint32_t event, size_t count) {
        return ZetTestWaitUntil([&] { return Events(event).size() >= count; });
    }
    // Builds a notification whose id comes back in the module's answer. Tests that wait for a
    // particular answer search the sent texts for that RequestID.
    static std::string Notify(uint32_t id, const std::vector<std::string> &uris) {
        std::string body = "<Request><RequestID>" + std::to_string(id) + "</RequestID><EventNotify><FeccEndpointUpdate>";
        for (const std::string &u : uris)
            body += "<FeccEndpointUri>" + u + "</FeccEndpointUri>";
        return body + "</FeccEndpointUpdate></EventNotify></Request>";
    }
    NorvuClientRequestFeccList List() {
        auto list = std::make_unique<NorvuClientRequestFeccList>();
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns one. The size must match the record exactly.
        EXPECT_EQ(AppFeccOnGuiGetFeccListRequest(logic_.get(), list.get(), sizeof *list),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        return *list;
    }
    ZetBool Command(const std::string &uri, uint32_t command, const char *id = "", const char *data = "") {
        NorvuClientInEventControlCamera in{};
        // The record starts zeroed and at most size minus one characters are copied, so each text
        // field ends in a NUL even when the given text is too long and gets cut.
        strncpy(in.uri, uri.c_str(), sizeof in.uri - 1);
        in.cameraCommand = command;
        strncpy(in.commandId, id, sizeof in.commandId - 1);
        strncpy(in.commandData, data, sizeof in.commandData - 1);
        return AppFeccSendCameraControl(logic_.get(), &in, sizeof in);
    }
    // The action goes into videoMode and the mode into pinMode. With action 0, the one used by
    // these tests, the module calls the renderer operation that records "mode N", not the one that
    // records "pin N".
    ZetBool Pin(const std::string &uri, uint32_t action, uint32_t mode) {
        NorvuClientInEventPinParticipant in{};
        in.videoMode = action;
        strncpy(in.uri, uri.c_str(), sizeof in.uri - 1);
        in.pinMode = mode;
        return AppFeccSetParticipantVideoMode(logic_.get(), &in, sizeof in);
    }

    static const ZetCsConfClientParticipantOps kConfOps;
    static const AppFeccOperations kModuleOps;

    // Guards events_, sent_ and parties_, which the module's threads reach through the callbacks
    // and tables. farHeard_ and pins_ are written without it, so a test must trigger those from
    // its own thread.
    std::mutex mutex_;
    std::vector<OutEvent> events_;
    std::vector<Sent> sent_;
    std::vector<std::string> farHeard_;
    std::vector<std::string> pins_;
    std::vector<std::unique_ptr<Party>> parties_;
    ZetUri nearUri_{}, farUri_{};
    ZetLogCapture log_;
    std::unique_ptr<ZetTestTimerManager> timers_; // after the modules are up
    std::unique_ptr<AppLogic> logic_;
    ZetCsConfClient far_{};
};
Fecc *Fecc::self = nullptr;

// The entries are positional: own URI, build a participant for a URI, release it, send a text. The
// first returns a pointer into the fixture, valid until TearDown destroys the URIs.
const ZetCsConfClientParticipantOps Fecc::kConfOps = {
    [](ZetLocalParticipant *p) -> const ZetUri * { return p == Near() ? &self->nearUri_ : &self->farUri_; },
    [](ZetLocalParticipant *, ZetRemoteParticipant *out, const ZetUri *uri) -> ZetRemoteParticipant * {
        // A destination built here carries nothing but its URI, with no name and no sources. That
        // is enough, since the send entry below reads only the URI.
        return ZetRemoteParticipantConstruct(out, "", uri, nullptr, nullptr, nullptr, ZetAllocatorGetDefault());
    },
    [](ZetRemoteParticipant *p) { ZetRemoteParticipantImplRemoveReference(p->impl); },
    [](ZetLocalParticipant *p, ZetRemoteParticipant *destination, const char *protocol,
       const char *text) -> uint32_t {
        // Stays empty when there is no destination, which is how a broadcast is recorded.
        // Otherwise the URI is printed back to text, so a test can compare it with kFar directly.
        std::string to;
        if (destination != nullptr) {
            char buffer[512];
            ZetUriPrint(&destination->impl->uri, buffer, sizeof buffer);
            to = buffer;
        }
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->sent_.push_back({p == Near() ? "near" : "far", to, protocol, text});
        return 0;
    },
};

// Positional as well: list participants, set a video mode, pin, two registrations and two ways to
// send. The registrations keep nothing, because the tests call feccInfoCb and
// GeneralConferenceDataCb themselves in place of the conference. Both send entries record the
// sender as "near" with no destination.
const AppFeccOperations Fecc::kModuleOps = {
    [](ZetAppRenderer *, ZetVector_ZetRemoteParticipant *list) {
        std::lock_guard<std::mutex> guard(self->mutex_);
        for (const auto &p : self->parties_)
            ZetVector_ZetRemoteParticipantPushBack(list, &p->participant);
    },
    [](ZetAppRenderer *, const ZetRemoteSource *, uint32_t mode) -> ZetBool {
        self->pins_.push_back("mode " + std::to_string(mode));
        return ZET_TRUE;
    },
    [](ZetAppRenderer *, const ZetRemoteSource *, uint32_t mode) -> ZetBool {
        // This entry accepts modes 1 and 2 and refuses the rest, while the entry above accepts any
        // mode. The different prefixes in pins_ show which of the two the module chose.
        self->pins_.push_back("pin " + std::to_string(mode));
        return mode == 1 || mode == 2;
    },
    [](ZetLocalParticipant *, const char *, ZetGenericDataCallback, void *) -> ZetBool { return ZET_TRUE; },
    [](ZetLocalParticipant *, AppFeccConferenceDataCallback) {},
    [](ZetLocalParticipant *, const char *name, const char *text, ZetSizeT length) -> uint32_t {
        std::lock_guard<std::mutex> guard(self->mutex_);
        // The length comes with the text, so the string is built from both and does not rely on a
        // terminating NUL.
        self->sent_.push_back({"near", "", name, std::string(text, length)});
        return 0;
    },
    [](ZetLocalParticipant *, const char *name, const char *text) -> uint32_t {
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->sent_.push_back({"near", "", name, text});
        return 0;
    },
};

// Builds the router's whole camera table, one entry per URI in the given order. Because Full is
// true, the table replaces the earlier one: a participant missing from it counts as gone, which
// the pinning test uses.
std::string Cameras(const std::vector<std::string> &uris) {
    std::string cameras;
    for (size_t i = 0; i < uris.size(); ++i)
        cameras += "<Cameras><InfoType>Add</InfoType><AltId>p" + std::to_string(i) + "</AltId><CameraId>camera" +
                   "</CameraId><CameraName>C</CameraName><CameraType>unknown</CameraType><CameraControl>3"
                   "</CameraControl><CameraSource></CameraSource><CameraStatus>1</CameraStatus><ParticipantUri>" +
                   uris[i] + "</ParticipantUri></Cameras>";
    return "<ConfDataMessage><Version>1.0.1.0</Version><MessageId>3</MessageId><MessageType>Notify</MessageType>"
           "<CameraTable><Full>true</Full><Updates>" +
           cameras + "</Updates></CameraTable></ConfDataMessage>";
}

// The router's camera list: 24 entries at most, never the endpoint's own URI,
// URIs cut to 256, participants without video in privacy and not counted, the
// entries ordered by the participants' order values.
TEST_F(Fecc, CameraListFromTheRouterBuildsTheList) {
    // 300 characters in all, four for "sip:" and 296 for the filler. Cut to 256, the URI keeps 252
    // of the filler characters, which is the text searched for in the log below.
    const std::string longUri = "sip:" + std::string(296, 'x');
    std::vector<std::string> uris = {"sip:me@example.org", longUri};
    for (int i = 0; i < 30; ++i)
        uris.push_back("sip:p" + std::to_string(i) + "@example.org");
    // The three are added in the reverse of the order expected later, so the final check fails if
    // the module merely keeps the order of arrival. The remaining entries of the table have no
    // participant behind them.
    AddParty("sip:p0@example.org", "Zero", true, 24);
    AddParty("sip:p1@example.org", "One", false, 10);
    AddParty("sip:p2@example.org", "Two", true, 3);
    GeneralConferenceDataCb(Near(), nullptr, "ConfData", Cameras(uris).c_str(), nullptr);

    ASSERT_EQ(Events(NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED).size(), 1u);
    // 24 entries: the long URI and p0..p22; p1 alone has no video.
    EXPECT_EQ(Events(NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED)[0].As<NorvuClientOutEventFeccListUpdated>()
                  .numberParticipants,
              23u);
    // The event carries only a count, so the log shows which entries were taken. Of 32 table
    // entries the endpoint's own is skipped, the long URI takes one place and p0 to p22 take the
    // other 23. That makes 24, and p23 no longer fits.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "fecc part: sip:p22@example.org"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "fecc part: sip:p23@example.org"), 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "fecc part: sip:me@example.org"), 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "fecc part: " + longUri.substr(0, 256)), 1u);

    const NorvuClientRequestFeccList list = List();
    ASSERT_EQ(list.numberParticipants, 3u); // only the participants found with a name
    // Valid positions run from 0 to 23, so 24 means that no participant is pinned.
    EXPECT_EQ(list.feccParticipantIndex, 24u);
    // Found participants ordered by their order values: p2 (3), p1 (10), p0 (24).
    EXPECT_STREQ(list.uri[0], "sip:p2@example.org");
    EXPECT_STREQ(list.name[0], "Two");
    EXPECT_STREQ(list.uri[1], "sip:p1@example.org");
    EXPECT_EQ(list.privacyMode[1], 1);
    EXPECT_STREQ(list.uri[2], "sip:p0@example.org");
    EXPECT_EQ(list.privacyMode[0] + list.privacyMode[2], 0);
}

// Pinning remembers the participant; the list request answers its index; its
// privacy change and its leaving are reported once each. Record sizes.
TEST_F(Fecc, PinnedParticipantIsFollowed) {
    AddParty("sip:a@example.org", "A", true);
    AddParty("sip:b@example.org", "B", true);
    GeneralConferenceDataCb(Near(), nullptr, "ConfData", Cameras({"sip:a@example.org", "sip:b@example.org"}).c_str(),
                            nullptr);
    EXPECT_TRUE(Pin("sip:b@example.org", 0, 2));
    // An unknown URI makes the call fail, yet the page still gets its done event. That is why two
    // events are expected, with the successful one first.
    EXPECT_FALSE(Pin("sip:nobody@example.org", 0, 2));
    ASSERT_EQ(Events(NORVU_CLIENT_OUT_EVENT_PIN_PARTICIPANT_DONE).size(), 2u);
    const auto done = Events(NORVU_CLIENT_OUT_EVENT_PIN_PARTICIPANT_DONE)[0].As<NorvuClientOutEventPinParticipantDone>();
    EXPECT_STREQ(done.uri, "sip:b@example.org");
    EXPECT_EQ(done.pinMode, 2u);
    EXPECT_EQ(done.isSet, 1);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Failed to set video mode of sip:nobody@example.org to 2"), 1u);
    // Both participants have order value 24, so the table order stands: a is at 0 and b at 1.
    EXPECT_EQ(List().feccParticipantIndex, 1u);

    // Privacy of the pinned participant: reported and forgotten.
    ClearEvents();
    AppFeccSetParticipantState(logic_.get(), "sip:b@example.org", 1);
    auto status = Events(NORVU_CLIENT_OUT_EVENT_FECC_STATUS_UPDATE);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].As<NorvuClientOutEventFeccStatusUpdate>().statusCode,
              uint32_t(NORVU_CLIENT_FECC_STATUS_USER_IN_PRIVACY));
    // The last list event is the one that matters. Two participants were listed and b is now in
    // privacy, which leaves a count of one.
    EXPECT_EQ(Events(NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED).back().As<NorvuClientOutEventFeccListUpdated>()
                  .numberParticipants,
              1u);
    EXPECT_EQ(List().feccParticipantIndex, 24u);

    // Pinned again, then gone from the list.
    EXPECT_TRUE(Pin("sip:a@example.org", 0, 2));
    ClearEvents();
    GeneralConferenceDataCb(Near(), nullptr, "ConfData", Cameras({"sip:b@example.org"}).c_str(), nullptr);
    status = Events(NORVU_CLIENT_OUT_EVENT_FECC_STATUS_UPDATE);
    ASSERT_EQ(status.size(), 1u);
    const auto lost = status[0].As<NorvuClientOutEventFeccStatusUpdate>();
    EXPECT_EQ(lost.statusCode, uint32_t(NORVU_CLIENT_FECC_STATUS_USER_LOST));
    EXPECT_STREQ(lost.curFeccUri, "sip:a@example.org");
    // Two successful pins, two entries. The attempt on the unknown participant failed before it
    // reached the renderer, so it left nothing here.
    EXPECT_EQ(pins_, (std::vector<std::string>{"mode 2", "mode 2"}));

    auto big = std::make_unique<uint8_t[]>(sizeof(NorvuClientRequestFeccList));
    // One byte short is already refused. The buffer itself has the full size, so only the stated
    // size is wrong.
    EXPECT_EQ(AppFeccOnGuiGetFeccListRequest(logic_.get(), big.get(), sizeof(NorvuClientRequestFeccList) - 1),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "AppFeccOnGuiGetFeccListRequest:Parameter size is invalid!"), 1u);
    uint8_t info[3] = {9, 9, 9};
    EXPECT_EQ(AppFeccOnGuiGetGeneralConferenceInfoRequest(logic_.get(), info, 3),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_EQ(AppFeccOnGuiGetGeneralConferenceInfoRequest(logic_.get(), info, 2), NORVU_CLIENT_REQUEST_RESULT_DONE);
    // The bytes started at 9, so a sum of zero proves that the accepted request wrote both of
    // them, and that neither recording nor webcasting is on yet.
    EXPECT_EQ(info[0] + info[1], 0);
}

// Conference-message path: what the far endpoint's conference client reads.
TEST_F(Fecc, CameraCommandsReachTheFarEndpoint) {
    AddParty(kFar, "Far", true);
    GeneralConferenceDataCb(Near(), nullptr, "ConfData", Cameras({kFar}).c_str(), nullptr);
    // No Glix notification has named a camera in this test, so the commands travel as conference
    // messages. The direction values do not follow the command numbers: command 2 is heard as
    // tilt1 and command 3 as tilt0, while pan runs 0, 1.
    const struct {
        uint32_t command;
        const char *heard;
    } cases[] = {
        {0, "start sip:me@example.org pan0 330"},  {1, "start sip:me@example.org pan1 330"},
        {2, "start sip:me@example.org tilt1 330"}, {3, "start sip:me@example.org tilt0 330"},
        {4, "start sip:me@example.org zoom1 330"}, {5, "start sip:me@example.org zoom0 330"},
    };
    for (const auto &c : cases) {
        farHeard_.clear();
        EXPECT_TRUE(Command(kFar, c.command));
        Flush();
        EXPECT_EQ(farHeard_, std::vector<std::string>{c.heard}) << c.command;
    }
    // An empty URI goes to the pinned participant.
    EXPECT_TRUE(Pin(kFar, 0, 2));
    farHeard_.clear();
    EXPECT_TRUE(Command("", 1));
    // Checked before Flush, which would empty the list. The recorded destination shows that the
    // empty URI was replaced by the pinned participant's.
    ASSERT_EQ(Sends().size(), 1u);
    EXPECT_EQ(Sends()[0].to, kFar);
    Flush();
    EXPECT_EQ(farHeard_.size(), 1u);

    farHeard_.clear();
    EXPECT_TRUE(Command(kFar, 7, "id-7", "data-7"));
    Flush();
    EXPECT_EQ(farHeard_, std::vector<std::string>{"visca sip:me@example.org 256 id-7|data-7"});

    EXPECT_FALSE(Command(kFar, 6));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "invalid cmd: 6"), 1u);
    // The endpoint's own URI: the page drives its own camera.
    ClearEvents();
    EXPECT_TRUE(Command(kMe, 4, "i", "d"));
    const auto own = Events(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].As<NorvuClientOutEventControlCamera>().cameraCommand, 4u);
    EXPECT_STREQ(own[0].As<NorvuClientOutEventControlCamera>().commandId, "i");
    // The command for the own camera became an event and nothing went out. The refused command 6
    // sent nothing either, as the list was last emptied before it.
    EXPECT_TRUE(Sends().empty());
}

// Camera control of this endpoint's camera from the far endpoint.
TEST_F(Fecc, IncomingCameraControlAndVisca) {
    using Pan = ZetCsConfMsgParserCameraPanType;
    using Tilt = ZetCsConfMsgParserCameraTiltType;
    using Zoom = ZetCsConfMsgParserCameraZoomType;
    // The far client takes each movement by pointer, with null for a movement that is not asked
    // for, so every value needs a named object whose address can be taken.
    const Pan right = ZetCsConfMsgParserCameraPanType_Right, left = ZetCsConfMsgParserCameraPanType_Left;
    const Tilt up = ZetCsConfMsgParserCameraTiltType_Up, down = ZetCsConfMsgParserCameraTiltType_Down;
    const Zoom in = ZetCsConfMsgParserCameraZoomType_In, out = ZetCsConfMsgParserCameraZoomType_Out;
    // The page gets a single command even when several movements arrive together, and the last
    // four cases fix the precedence: zoom wins over tilt, and tilt over pan. Left with up gives 2
    // (up), right with zoom out gives 5 (zoom out), and all three together also give 5.
    const struct {
        const Pan *pan;
        const Tilt *tilt;
        const Zoom *zoom;
        uint32_t command;
    } cases[] = {
        {&right, nullptr, nullptr, 0}, {&left, nullptr, nullptr, 1}, {nullptr, &up, nullptr, 2},
        {nullptr, &down, nullptr, 3},  {nullptr, nullptr, &in, 4},   {nullptr, nullptr, &out, 5},
        {&left, &up, nullptr, 2},      {&right, nullptr, &out, 5},   {nullptr, &down, &in, 4},
        {&left, &down, &out, 5},
    };
    for (const auto &c : cases) {
        ClearEvents();
        ASSERT_TRUE(ZetCsConfClientCameraDefaultControlStart(&far_, kMe, "camera", c.pan, c.tilt, c.zoom, nullptr, 0));
        FarToNear();
        const auto events = Events(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA);
        ASSERT_EQ(events.size(), 1u) << c.command;
        EXPECT_EQ(events[0].As<NorvuClientOutEventControlCamera>().cameraCommand, c.command);
        EXPECT_STREQ(events[0].As<NorvuClientOutEventControlCamera>().uri, kFar);
    }

    // VISCA: exactly 256 bytes, each half a text up to its NUL and never beyond it.
    std::vector<uint8_t> bytes(256, 'v');
    // Ends the first half after five characters, so the id must read "vvvvv". The second half
    // holds 128 characters and no NUL at all, which tests that the reading stops at the end of the
    // block.
    bytes[5] = 0;
    for (size_t size : {size_t(255), size_t(256)}) {
        ClearEvents();
        ZetDataBuffer visca;
        ASSERT_NE(ZetDataBufferConstruct(&visca, bytes.data(), size, ZetAllocatorGetDefault()), nullptr);
        ASSERT_TRUE(ZetCsConfClientCameraViscaControlCommand(&far_, kMe, "camera", &visca));
        // The buffer can go before delivery, because the command already lies in the send list as
        // text.
        ZetDataBufferDestruct(&visca);
        FarToNear();
        const auto events = Events(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA);
        if (size == 255) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "invalid visca command len: 255"), 1u);
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const auto control = events[0].As<NorvuClientOutEventControlCamera>();
        EXPECT_EQ(control.cameraCommand, 7u);
        EXPECT_STREQ(control.commandId, "vvvvv");
        // The data field keeps 127 of the 128 characters, as its last place is needed for the NUL.
        EXPECT_EQ(std::string(control.commandData), std::string(127, 'v'));
    }
}

// Chat both ways; the endpoint's own broadcast and empty texts are dropped.
TEST_F(Fecc, ChatBothWays) {
    AddParty(kFar, "Far Name", true);
    EXPECT_TRUE(AppFeccSendBroadcastTextMessage("hello all"));
    NorvuClientInEventPrivateChat priv{};
    strcpy(priv.uri, kFar);
    strcpy(priv.message, "hello you");
    EXPECT_TRUE(AppFeccSendPrivateTextMessage(&priv, sizeof priv));
    Flush();
    EXPECT_EQ(farHeard_, (std::vector<std::string>{"text sip:me@example.org hello all all",
                                                   "text sip:me@example.org hello you"}));
    EXPECT_FALSE(AppFeccSendBroadcastTextMessage(""));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Ignoring invalid broadcast chat message"), 1u);
    // The address stays valid and only the text is emptied, so the refusal is due to the empty
    // message alone.
    priv.message[0] = 0;
    EXPECT_FALSE(AppFeccSendPrivateTextMessage(&priv, sizeof priv));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Ignoring private invalid chat message"), 1u);

    // A null destination addresses everyone and kMe addresses this endpoint alone. The first has
    // to arrive as group chat and the second as private chat.
    ASSERT_TRUE(ZetCsConfClientTextMessageSend(&far_, nullptr, "to all"));
    ASSERT_TRUE(ZetCsConfClientTextMessageSend(&far_, kMe, "to me"));
    FarToNear();
    const auto group = Events(NORVU_CLIENT_OUT_EVENT_GROUP_CHAT);
    const auto one = Events(NORVU_CLIENT_OUT_EVENT_PRIVATE_CHAT);
    ASSERT_EQ(group.size(), 1u);
    ASSERT_EQ(one.size(), 1u);
    const auto g = group[0].As<NorvuClientOutEventChat>();
    EXPECT_STREQ(g.uri, kFar);
    // The message brings only the sender's URI. The display name is looked up among the renderer's
    // participants, which is why the test adds one called "Far Name".
    EXPECT_STREQ(g.displayName, "Far Name");
    EXPECT_STREQ(g.message, "to all");
    EXPECT_STREQ(one[0].As<NorvuClientOutEventChat>().message, "to me");

    // This endpoint's own broadcast, looped back by the conference.
    ClearEvents();
    ZetCsConfClient *own = AppFeccGetConfClient();
    ASSERT_TRUE(ZetCsConfClientTextMessageSend(own, nullptr, "echo"));
    // Sends() returns a copy, so the loop can deliver without holding the lock. FarToNear emptied
    // the list before, which leaves only the echo to be fed back, this time with kMe as its
    // sender.
    for (const Sent &s : Sends())
        GeneralConferenceDataCb(Near(), kMe, s.protocol.c_str(), s.text.c_str(), nullptr);
    EXPECT_TRUE(Events(NORVU_CLIENT_OUT_EVENT_GROUP_CHAT).empty());
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Ignoring the broadcast text message received loop backed to itself"),
              1u);
}

// Before the page has told the endpoint its id, no sender counts as this
// endpoint: the others' broadcasts still reach the page.
TEST_F(Fecc, BroadcastsArriveBeforeTheEndpointKnowsItsId) {
    AddParty(kFar, "Far Name", true);
    // Replaces the "me@" from SetUp. The broadcast must now both reach the page and leave no
    // loop-back entry in the log.
    AppLogicSetPid(logic_.get(), "");
    ASSERT_TRUE(ZetCsConfClientTextMessageSend(&far_, nullptr, "to all"));
    FarToNear();
    const auto group = Events(NORVU_CLIENT_OUT_EVENT_GROUP_CHAT);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_STREQ(group[0].As<NorvuClientOutEventChat>().uri, kFar);
    EXPECT_STREQ(group[0].As<NorvuClientOutEventChat>().message, "to all");
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Ignoring the broadcast text message received loop backed to itself"),
              0u);
}

// The Glix path: a notification with cameras switches the command path and
// sets the list; remote control from the server; the subscribe's time-out.
TEST_F(Fecc, GlixNotificationsAndCommands) {
    AddParty(kFar, "Far", true);
    Glix(Notify(8, {kFar, kMe}));
    ASSERT_TRUE(WaitEvents(NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED, 1));
    // Two URIs were notified but one is counted, because the endpoint's own entry is left out on
    // this path too.
    EXPECT_EQ(Events(NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED)[0].As<NorvuClientOutEventFeccListUpdated>()
                  .numberParticipants,
              1u);
    // The notification is answered over "Camera".
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        for (const Sent &s : Sends())
            if (s.protocol == "Camera" && s.text.find("<RequestID>8</RequestID>") != std::string::npos)
                return true;
        return false;
    }));

    // The same bad command as in the conference-message test, but with another text and log level.
    // This shows that the notification has switched commands over to Glix.
    EXPECT_FALSE(Command(kFar, 6));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Bad command: 6 to participantID sip:far@example.org"), 1u);
    EXPECT_TRUE(Command(kFar, 1));
    EXPECT_TRUE(Command(kFar, 7, "vid", "vdata"));
    // Commands leave on another thread, so the test waits until both are recorded before it
    // indexes into them. They were issued one after the other, so index 0 is the pan and index 1
    // the command with id and data.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        size_t n = 0;
        for (const Sent &s : Sends())
            n += s.text.find("<RemoteControl>") != std::string::npos;
        return n == 2;
    }));
    std::vector<std::string> commands;
    for (const Sent &s : Sends())
        if (s.text.find("<RemoteControl>") != std::string::npos)
            commands.push_back(s.text);
    EXPECT_NE(commands[0].find("<SourceUri>me@</SourceUri>"), std::string::npos) << commands[0];
    EXPECT_NE(commands[0].find("<DestinationUri>sip:far@example.org</DestinationUri>"), std::string::npos);
    // A plain movement must not carry a command id; only command 7 brings id and data along.
    EXPECT_EQ(commands[0].find("vid"), std::string::npos);
    EXPECT_NE(commands[1].find("vid"), std::string::npos) << commands[1];
    EXPECT_NE(commands[1].find("vdata"), std::string::npos) << commands[1];

    // A remote-control indication to this endpoint.
    Glix("<Indication><SourceUri>sip:srv@example.org</SourceUri><DestinationUri>me@</DestinationUri>"
         "<IndicationID>3</IndicationID><RemoteControl><CameraCommand><CameraContol>ZoomIn</CameraContol>"
         "</CameraCommand></RemoteControl></Indication>");
    ASSERT_TRUE(WaitEvents(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA, 1));
    const auto control = Events(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA)[0].As<NorvuClientOutEventControlCamera>();
    EXPECT_STREQ(control.uri, "sip:srv@example.org");
    // "ZoomIn" maps to 4, the same number that the conference path gives for zooming in, so the
    // page need not know which way a command came.
    EXPECT_EQ(control.cameraCommand, 4u);

    // The subscribe request waits 10 s for its answer.
    AppFeccSubscribeNotifyFeccEvent();
    // The timer has to be registered before the clock moves. If the clock were advanced first, the
    // time-out would be counted from the later time and would not expire in this test.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetTimerManagerGetTimerCount(*timers_, 0) == 1; }));
    timers_->advance(APPGLIX_RESPONSE_TIMEOUT);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return log_.count(ZET_LOG_LEVEL_WARNING, "Transaction 3 timed out\n") == 1; }));
}

// Recording and webcast from the server's conference information and from
// the router's recorder list.
TEST_F(Fecc, RecordingAndWebcastState) {
    Glix("<Request><RequestID>5</RequestID><EventNotify><ConferenceInfoUpdate><Webcasting>true</Webcasting>"
         "</ConferenceInfoUpdate></EventNotify></Request>");
    // The message mentions only webcasting, but two events follow: webcasting being on also
    // switches recording on. Recording is reported first, and both carry status 1.
    ASSERT_TRUE(WaitEvents(NORVU_CLIENT_OUT_EVENT_CONFERENCE_INFO_UPDATE, 2));
    auto info = Events(NORVU_CLIENT_OUT_EVENT_CONFERENCE_INFO_UPDATE);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].As<NorvuClientOutEventConferenceInfoUpdate>().event,
              uint32_t(NORVU_CLIENT_CONFERENCE_INFO_EVENT_RECORDING));
    EXPECT_EQ(info[1].As<NorvuClientOutEventConferenceInfoUpdate>().event,
              uint32_t(NORVU_CLIENT_CONFERENCE_INFO_EVENT_WEBCASTING));
    EXPECT_EQ(info[0].As<NorvuClientOutEventConferenceInfoUpdate>().eventStatus, 1);
    EXPECT_EQ(info[1].As<NorvuClientOutEventConferenceInfoUpdate>().eventStatus, 1);
    uint8_t flags[2] = {};
    EXPECT_EQ(AppFeccOnGuiGetGeneralConferenceInfoRequest(logic_.get(), flags, 2), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 1);
    // Its answer goes as conference data "Recording".
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        for (const Sent &s : Sends())
            if (s.protocol == "Recording" && s.text.find("<RequestID>5</RequestID>") != std::string::npos)
                return true;
        return false;
    }));

    // The router's recorder list: only what changed is reported.
    ClearEvents();
    // The list names one active recorder and no webcast. Recording was on and stays on, so it is
    // not reported again; webcasting goes from 1 to 0 and gives the single event checked below.
    const std::string recorders =
        "<ConfDataMessage><Version>1.0.1.0</Version><MessageId>4</MessageId><MessageType>Notify</MessageType>"
        "<RecorderTable><Full>true</Full><Updates><Recorders><InfoType>Add</InfoType><AltId>rec</AltId>"
        "<RecorderId>r1</RecorderId><RecorderName>R</RecorderName><RecorderType>T</RecorderType>"
        "<RecorderControl></RecorderControl><RecorderSource>S</RecorderSource><RecorderStatus>Recording"
        "</RecorderStatus><ParticipantUri>sip:rec@example.org</ParticipantUri></Recorders></Updates>"
        "</RecorderTable></ConfDataMessage>";
    GeneralConferenceDataCb(Near(), nullptr, "ConfData", recorders.c_str(), nullptr);
    info = Events(NORVU_CLIENT_OUT_EVENT_CONFERENCE_INFO_UPDATE);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].As<NorvuClientOutEventConferenceInfoUpdate>().event,
              uint32_t(NORVU_CLIENT_CONFERENCE_INFO_EVENT_WEBCASTING));
    EXPECT_EQ(info[0].As<NorvuClientOutEventConferenceInfoUpdate>().eventStatus, 0);
}

// The call ends while the conference still delivers data on its own thread:
// the conference client goes only once no delivery is inside it, and what
// comes later is dropped.
TEST_F(Fecc, CallEndsWhileConferenceDataArrives) {
    const ZetCsConfMsgParserCameraPanType left = ZetCsConfMsgParserCameraPanType_Left;
    ASSERT_TRUE(ZetCsConfClientCameraDefaultControlStart(&far_, kMe, "camera", &left, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(Sends().size(), 1u);
    // A genuine command is captured as text and never flushed, so the thread can deliver the same
    // valid message again and again.
    const std::string message = Sends()[0].text;
    std::atomic<int> delivered{0};
    std::thread conference([&] {
        for (int i = 0; i < 200; ++i) {
            GeneralConferenceDataCb(Near(), kFar, "ConfMsg", message.c_str(), nullptr);
            ++delivered;
        }
    });
    // At least one delivery must be complete before the call ends. This guarantees the one event
    // required below, however the threads are scheduled afterwards.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return delivered > 0; }));
    AppFeccConferenceEnded();
    // Joined before the events are counted, so the later comparison measures the one late delivery
    // and nothing still in flight.
    conference.join();
    EXPECT_EQ(AppFeccGetConfClient(), nullptr);
    const size_t before = Events(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA).size();
    EXPECT_GE(before, 1u);
    GeneralConferenceDataCb(Near(), kFar, "ConfMsg", message.c_str(), nullptr);
    EXPECT_EQ(Events(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA).size(), before);
    // At least one entry comes from the delivery just made. Deliveries of the thread that fell
    // after the end of the call log the same text, so the exact number depends on timing.
    EXPECT_GE(log_.count(ZET_LOG_LEVEL_ERROR, "logicPlus is invalid, data: " + message), 1u);
}

// Notifications on the Glix thread, renderer call-backs and list requests at
// once: every answer is a whole list.
TEST_F(Fecc, ThreadsShareTheListSafely) {
    std::vector<std::string> uris;
    for (int i = 0; i < 10; ++i) {
        uris.push_back("sip:t" + std::to_string(i) + "@example.org");
        AddParty(uris.back(), "T", true);
    }
    std::atomic<bool> stop{false};
    std::thread states([&] {
        // There are ten URIs, an even number, so the index and n share their parity: even
        // participants are always set to 0 and odd ones to 1. The counter wraps from 255 to 0,
        // which keeps this pairing.
        for (uint8_t n = 0; !stop; ++n)
            AppFeccSetParticipantState(logic_.get(), uris[n % uris.size()].c_str(), n & 1);
    });
    std::thread requests([&] {
        auto list = std::make_unique<NorvuClientRequestFeccList>();
        while (!stop) {
            ASSERT_EQ(AppFeccOnGuiGetFeccListRequest(logic_.get(), list.get(), sizeof *list),
                      NORVU_CLIENT_REQUEST_RESULT_DONE);
            // Zero is possible before the first notification, five after an even round and ten
            // after an odd one. Any other number would mean that a request saw a list while it was
            // being changed.
            ASSERT_TRUE(list->numberParticipants == 0 || list->numberParticipants == 10 ||
                        list->numberParticipants == 5)
                << list->numberParticipants;
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Even rounds send the first five URIs and odd rounds all ten, so the list keeps shrinking
        // and growing under the other two threads. The ids run from 10 to 29 without repeating, so
        // an old answer in the send list cannot be taken for the current one.
        Glix(Notify(10 + round, round % 2 ? uris : std::vector<std::string>(uris.begin(), uris.begin() + 5)));
        // One at a time: the Glix queue holds 15.
        const std::string answer = "<RequestID>" + std::to_string(10 + round) + "</RequestID>";
        ASSERT_TRUE(ZetTestWaitUntil([&] {
            for (const Sent &s : Sends())
                if (s.protocol == "Camera" && s.text.find(answer) != std::string::npos)
                    return true;
            return false;
        }));
    }
    // Both threads loop until they see this flag, so it must be set before the joins, which would
    // otherwise wait forever.
    stop = true;
    states.join();
    requests.join();
}

} // namespace app_fecc_test
