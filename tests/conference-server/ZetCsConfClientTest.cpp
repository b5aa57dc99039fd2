// The conference-server client on a stand-in local participant: generic data dispatch,
// the router's notifications reaching the callbacks, received camera control checked
// for who may steer which camera, the senders (their documents judged by xmllint), the
// control words, and notifications racing application threads.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "conference-server/ZetCsConfClient.h"
#include "support/ZetLogCapture.h"
#include "support/ZetToolRun.h"

namespace ConfClientTest {

// A local participant as the client sees it: a URI, the conference's members and what was sent.
struct FakeParticipant {
    // Whoever owns the participant constructs this URI and destructs it after the client is gone.
    ZetUri uri{};
    bool hasUri = true;
    // Looked up by the text that UriText prints, so entries must be spelled exactly as ZetUriPrint
    // writes them.
    std::set<std::string> members; // URI texts
    // Guards the sends, the reference count and the member lookup, since the client calls the
    // operations from several threads. The fields that are set up beforehand are written without
    // it, before other threads run.
    std::mutex mutex;
    struct Sent {
        std::string destination, protocol, text;
    };
    std::vector<Sent> sent;
    // Goes up when a lookup hands out a remote participant and down when that one is released, so
    // anything but 0 after the client's destruction means the two did not balance.
    int references = 0;
    // What the send operation returns. With 0 the senders report success; a test sets 2 to make
    // them report failure.
    uint32_t sendResult = 0;

    // The pointer is a disguise for this object and points to no real participant. It makes sense
    // only to operations that turn it back with From, such as those in kOps.
    ZetLocalParticipant *handle() { return reinterpret_cast<ZetLocalParticipant *>(this); }
    static FakeParticipant *From(ZetLocalParticipant *p) { return reinterpret_cast<FakeParticipant *>(p); }
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on sending.
    std::vector<Sent> Sends() {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }
};

std::string UriText(const ZetUri *uri) {
    char buffer[256];
    ZetUriPrint(uri, buffer, sizeof buffer);
    return buffer;
}

// Filled by position: the participant's own URI, the lookup of a member, the release of a
// looked-up member, and the send. A change in the order of the struct's fields must be followed
// here.
const ZetCsConfClientParticipantOps kOps = {
    [](ZetLocalParticipant *p) -> const ZetUri * {
        FakeParticipant *f = FakeParticipant::From(p);
        return f->hasUri ? &f->uri : nullptr;
    },
    [](ZetLocalParticipant *p, ZetRemoteParticipant *out, const ZetUri *uri) -> ZetRemoteParticipant * {
        FakeParticipant *f = FakeParticipant::From(p);
        std::lock_guard<std::mutex> guard(f->mutex);
        if (f->members.count(UriText(uri)) == 0)
            return nullptr;
        // The remote participant carries a heap string with its URI in place of a real
        // implementation. The send operation reads the destination back from it, and the release
        // operation deletes it.
        out->impl = reinterpret_cast<ZetRemoteParticipantImpl *>(new std::string(UriText(uri)));
        ++f->references;
        return out;
    },
    nullptr, // set in the fixture: it needs the participant
    [](ZetLocalParticipant *p, ZetRemoteParticipant *destination, const char *protocol,
       const char *text) -> uint32_t {
        FakeParticipant *f = FakeParticipant::From(p);
        std::lock_guard<std::mutex> guard(f->mutex);
        // Recorded before the result is returned, so a send that fails still appears in the list.
        // A null destination, meaning the whole conference, is kept as an empty text.
        f->sent.push_back({destination ? *reinterpret_cast<std::string *>(destination->impl) : "", protocol, text});
        return f->sendResult;
    },
};

FakeParticipant *gCurrent = nullptr; // the participant whose references releases count

const std::string kMsgRoot = "<ZetCsConfMsgParser:ConfMsgMessage "
                             "xmlns:ZetCsConfMsgParser=\"http://norvu.example/ZetCsConfMsgParser.xsd\">"
                             "<Version>1.0.2</Version><MessageId>4</MessageId>";
const std::string kMsgEnd = "</ZetCsConfMsgParser:ConfMsgMessage>";
// Wraps one message body in a complete document. The fixed message number 4 does not matter to the
// tests that receive it.
std::string ConfMsg(const std::string &body) { return kMsgRoot + body + kMsgEnd; }
// The type decides whether the client takes the document: Notify is applied, Pub is turned away.
// Several tables can be joined in one text, as the router test does with all four.
std::string ConfData(const std::string &type, const std::string &tables) {
    return "<ConfDataMessage><Version>1.0.1.0</Version><MessageId>3</MessageId><MessageType>" + type +
           "</MessageType>" + tables + "</ConfDataMessage>";
}
// The router test reads this camera back from the store, where the control text Camera becomes the
// camera flag and Ready becomes the matching status value.
const std::string kCameraTable =
    "<CameraTable><Full>true</Full><Updates><Cameras><InfoType>Add</InfoType><AltId>bob</AltId>"
    "<CameraId>bob-cam</CameraId><CameraName>Desk</CameraName><CameraType>PTZ</CameraType>"
    "<CameraControl>Camera</CameraControl><CameraSource>video0</CameraSource><CameraStatus>Ready</CameraStatus>"
    "<ParticipantUri>sip:bob@example.org</ParticipantUri></Cameras></Updates></CameraTable>";
// The status Recording is what the recording state is expected to show once this table has been
// stored; webcasting is expected to stay off.
const std::string kRecorderTable =
    "<RecorderTable><Full>false</Full><Updates><Recorders><InfoType>Add</InfoType><AltId>rec</AltId>"
    "<RecorderId>r1</RecorderId><RecorderName>R</RecorderName><RecorderType>T</RecorderType>"
    "<RecorderControl></RecorderControl><RecorderSource>S</RecorderSource><RecorderStatus>Recording</RecorderStatus>"
    "<ParticipantUri>sip:rec@example.org</ParticipantUri></Recorders></Updates></RecorderTable>";
const std::string kParticipantTable =
    "<ParticipantTable><Full>true</Full><Updates><Participants><InfoType>Add</InfoType><AltId>bob</AltId>"
    "<EndpointId>ep</EndpointId><ParticipantUri>sip:bob@example.org</ParticipantUri><ClientType>Guest</ClientType>"
    "<Clearance>None</Clearance><Job>None</Job><VideoBlocked>false</VideoBlocked><AudioBlocked>false</AudioBlocked>"
    "<ShareBlocked>false</ShareBlocked></Participants></Updates></ParticipantTable>";
const std::string kRouterTable = "<RouterTable><Full>true</Full><Updates><Routers><InfoType>Add</InfoType>"
                                 "<RouterId>router-1</RouterId></Routers></Updates></RouterTable>";

class ConfClient : public ::testing::Test {
  protected:
    // The operations are installed before a client is constructed, because construction already
    // asks the participant for its URI. The client itself is left to Construct, so that a test can
    // first change the callbacks or make construction fail.
    void SetUp() override {
        ASSERT_TRUE(ZetCsConfClientInitialize());
        ASSERT_NE(ZetUriConstructCStr(&fake.uri, "sip:alice@example.org", ZetAllocatorGetDefault()), nullptr);
        fake.members = {"sip:bob@example.org"};
        gCurrent = &fake;
        ZetCsConfClientParticipantOps ops = kOps;
        // A lambda converts to a plain function pointer only if it captures nothing, and this
        // operation is handed just the remote participant. It therefore reaches the count through
        // gCurrent, which must point to the live participant whenever a client releases something.
        ops.releaseRemoteParticipant = [](ZetRemoteParticipant *remote) {
            delete reinterpret_cast<std::string *>(remote->impl);
            std::lock_guard<std::mutex> guard(gCurrent->mutex);
            --gCurrent->references;
        };
        ZetCsConfClientSetParticipantOps(&ops);
        // Its user value is the one passed along with the received data, while the other callbacks
        // get the one given at construction. Both are the fixture here, and every callback adds
        // one line to calls, with "router" standing for a null sender.
        callbacks.genericDataReceived = [](ZetLocalParticipant *, const char *sender, const char *protocol,
                                           const char *, void *userValue) {
            static_cast<ConfClient *>(userValue)->calls.push_back(std::string("generic ") + protocol + " " +
                                                                  (sender ? sender : "router"));
        };
        callbacks.cameraStartReceived = [](ZetCsConfClient *, void *self, const char *sender, const char *id,
                                           const ZetCsConfMsgParserCameraPanType *pan,
                                           const ZetCsConfMsgParserCameraTiltType *,
                                           const ZetCsConfMsgParserCameraZoomType *,
                                           const ZetCsConfMsgParserCameraFocusType *, uint32_t timeout) {
            Self(self)->calls.push_back(std::string("start ") + id + " " + (sender ? sender : "router") +
                                        (pan ? " pan" : "") + " " + std::to_string(timeout));
        };
        callbacks.cameraStopReceived = [](ZetCsConfClient *, void *self, const char *sender, const char *id) {
            Self(self)->calls.push_back(std::string("stop ") + id + " " + (sender ? sender : "router"));
        };
        callbacks.cameraContinueReceived = [](ZetCsConfClient *, void *self, const char *sender, const char *id) {
            Self(self)->calls.push_back(std::string("continue ") + id + " " + (sender ? sender : "router"));
        };
        callbacks.viscaCommandReceived = [](ZetCsConfClient *, void *self, const char *sender, const char *id,
                                            const ZetDataBuffer *bytes) {
            // Records the number of decoded bytes, not the bytes themselves.
            Self(self)->calls.push_back(std::string("visca-command ") + id + " " + (sender ? sender : "router") +
                                        " " + std::to_string(bytes->length));
        };
        callbacks.viscaResponseReceived = [](ZetCsConfClient *, void *self, const char *sender, const char *id,
                                             const ZetDataBuffer *) {
            Self(self)->calls.push_back(std::string("visca-response ") + id + " " + (sender ? sender : "router"));
        };
        callbacks.textReceived = [](ZetCsConfClient *, void *self, const char *sender, const char *text,
                                    ZetBool broadcast) {
            Self(self)->calls.push_back(std::string("text ") + text + " " + (sender ? sender : "router") +
                                        (broadcast ? " all" : ""));
        };
        callbacks.mediaOffReceived = [](ZetCsConfClient *, void *self, const char *, ZetCsConfMsgParserStreamType s,
                                        ZetBool off) {
            // The stream type and the flag are written as numbers, so audio switched off reads
            // "media-off 2 1".
            Self(self)->calls.push_back("media-off " + std::to_string(s) + " " + std::to_string(off));
        };
    }
    // The client goes first, since the reference count is only final after it has let go of
    // everything, and it may still use the URI and the operations until then. The operations are
    // reset before the next test installs its own.
    void TearDown() override {
        if (constructed)
            ZetCsConfClientDestruct(&client);
        EXPECT_EQ(fake.references, 0);
        ZetUriDestruct(&fake.uri);
        ZetCsConfClientSetParticipantOps(nullptr);
        ZetCsConfClientUninitialize();
    }
    static ConfClient *Self(void *p) { return static_cast<ConfClient *>(p); }
    // Changes to the fixture's callbacks belong before this call. Afterwards the tests change
    // client.callbacks, the set the client works with.
    void Construct() {
        ASSERT_NE(ZetCsConfClientConstruct(&client, fake.handle(), &callbacks, this), nullptr);
        constructed = true;
    }
    // Plays the signalling side: a null sender stands for the router, and the protocol name
    // decides which part of the client handles the text.
    void Receive(const char *sender, const char *protocol, const std::string &text) {
        ZetCsConfClientGenericDataReceived(&client, fake.handle(), sender, protocol, text.c_str(), this);
    }
    // Makes the camera one of this client's own, without which commands for it are refused. It
    // also sends a document and uses up a message number.
    void Publish(const char *cameraId) {
        ASSERT_TRUE(ZetCsConfClientCameraPublish(&client, ZET_FALSE, cameraId, "Front", "PTZ", 3, "video0", 1));
    }

    ZetLogCapture log;
    FakeParticipant fake;
    ZetCsConfClientCallbacks callbacks{};
    ZetCsConfClient client{};
    // Stays false when construction was never tried or was refused, which keeps TearDown from
    // destructing a client that does not exist.
    bool constructed = false;
    std::vector<std::string> calls;
};

TEST_F(ConfClient, AltIdIsTheUserOrElseTheHost) {
    // The user part wins when there is one. Without it the host is used with its port cut off, so
    // "sip:host:5060" gives "host"; parameters after the port are dropped as well.
    const struct {
        const char *uri, *altId;
    } cases[] = {{"sip:alice@host", "alice"}, {"sip:host", "host"}, {"sip:host:5060", "host"},
                 {"sip:bob@host:5060;transport=tcp", "bob"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        ZetUri uri;
        ASSERT_NE(ZetUriConstructCStr(&uri, c.uri, ZetAllocatorGetDefault()), nullptr);
        ZetString altId;
        ASSERT_NE(ZetCsRouterConstructAltIdFromUri(&altId, &uri), nullptr);
        EXPECT_STREQ(ZetStringCStr(&altId), c.altId);
        ZetStringDestruct(&altId);
        ZetUriDestruct(&uri);
    }
    // An operation that returns no URI leaves the client with nothing to derive its own alternate
    // id from, so construction must fail. The constructed flag stays false, as this call bypasses
    // Construct.
    fake.hasUri = false;
    EXPECT_EQ(ZetCsConfClientConstruct(&client, fake.handle(), &callbacks, this), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfClientConstruct construct failed - Local Participant does not have a URI."),
              1u);
}

// Protocol names other than the two of the client go to the application; case counts.
TEST_F(ConfClient, OtherProtocolsReachTheApplicationOrTheLog) {
    Construct();
    // Differs from the client's own ConfData only in case, and that is enough to make it a foreign
    // protocol.
    Receive("sip:bob@example.org", "confdata", "<x/>");
    Receive(nullptr, "Recording", "<y/>");
    EXPECT_EQ(calls, (std::vector<std::string>{"generic confdata sip:bob@example.org", "generic Recording router"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfClientGenericDataReceived relaying to app unknown message id: confdata"),
              1u);
    // Cleared in the client, which is already constructed. With no callback to take it, the
    // message ends in the log and calls keeps its two entries.
    client.callbacks.genericDataReceived = nullptr;
    Receive(nullptr, "ConfMsG", "<z/>");
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfClientGenericDataReceived unknown message id: ConfMsG"), 1u);
    // A missing protocol name is refused as an invalid parameter before any relaying, so it is
    // logged as an error and not as an unknown message.
    ZetCsConfClientGenericDataReceived(&client, fake.handle(), nullptr, nullptr, "<z/>", nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfClientGenericDataReceived invalid parameter."), 1u);
}

// The router's Notify reaches the callbacks camera, recorder, router, participant, with the
// lock free (another thread reads the store inside each callback); anything else changes nothing.
TEST_F(ConfClient, RouterNotificationsReachTheCallbacksInOrder) {
    // Static, because the callbacks below must become plain function pointers and so cannot
    // capture it. It is assigned anew on each run, as the fixture and its calls are new each time.
    static std::vector<std::string> *order;
    order = &calls;
    // The read happens on another thread and is waited for inside the callback. If the client
    // still held its lock while calling the application, the reader would block and the join would
    // never return. The flag starts as false, so the word "recording" appears only if the store
    // already had the recorder.
    auto noteAndRead = [](ZetCsConfClient *c, const char *what) {
        ZetBool recording = ZET_FALSE;
        std::thread reader([&] { ZetCsConfClientGetRecordingState(c, &recording, nullptr); });
        reader.join();
        order->push_back(std::string(what) + (recording ? " recording" : ""));
    };
    // A pointer to the local lambda, static for the same reason as order: the callbacks can then
    // use it without capturing it.
    static decltype(noteAndRead) *note;
    note = &noteAndRead;
    // Also notes the full flag and the size of the list handed over, so one camera in a full table
    // reads "camera 1 1".
    callbacks.cameraListChanged = [](ZetCsConfClient *c, void *, ZetBool full, const ZetCsConfDataCameraList *l) {
        (*note)(c, ("camera " + std::to_string(full) + " " + std::to_string(ZetCsConfDataMessageCameraListGetSize(l)))
                       .c_str());
    };
    callbacks.recorderListChanged = [](ZetCsConfClient *c, void *, ZetBool, const ZetCsConfDataRecorderList *) {
        (*note)(c, "recorder");
    };
    callbacks.routerListChanged = [](ZetCsConfClient *c, void *, ZetBool, const ZetCsConfDataRouterList *) {
        (*note)(c, "router");
    };
    callbacks.participantListChanged = [](ZetCsConfClient *c, void *, ZetBool, const ZetCsConfDataParticipantList *) {
        (*note)(c, "participant");
    };
    Construct();
    const std::string all = kCameraTable + kRecorderTable + kParticipantTable + kRouterTable;
    // Clears what construction logged, so that the check for an empty log covers the next message
    // alone.
    log.clear();
    // Conference data is taken from the router alone. The same document from a participant is
    // dropped without a callback and without a log record.
    Receive("sip:bob@example.org", "ConfData", ConfData("Notify", all));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.entries().empty());
    Receive(nullptr, "ConfData", ConfData("Pub", all));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "ConfClientConfDataRecvd: ConfData message received was not a Notify, ignoring."),
              1u);
    // The element is never closed, so the text cannot be parsed at all; this gets a different
    // warning from a readable document of the wrong type.
    Receive(nullptr, "ConfData", "<ConfDataMessage>");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "ConfClientConfDataRecvd: Invalid ConfData message received, ignoring."),
              1u);
    EXPECT_TRUE(calls.empty());
    ZetCsConfDataCameraList list;
    // The caller constructs the list, lets the client fill it and destructs it. It is used twice
    // here: first to show that the three rejected messages stored nothing, then to read the real
    // camera.
    ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
    EXPECT_EQ(ZetCsConfClientGetCameraList(&client, &list), 0u);

    Receive(nullptr, "ConfData", ConfData("Notify", all));
    // The camera callback comes first and yet already sees the recording, although the recorder
    // table has its own callback later. The whole notification is thus stored before the first
    // callback runs.
    EXPECT_EQ(calls, (std::vector<std::string>{"camera 1 1 recording", "recorder recording", "router recording",
                                               "participant recording"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfClientConfDataCameraNotifyApp: Camera list changed, calling app."), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfClientConfDataRecorderNotifyApp: Recording list changed, calling app."),
              1u);
    // The store now answers the application's reads.
    ASSERT_EQ(ZetCsConfClientGetCameraList(&client, &list), 1u);
    ZetBool controlPresent = ZET_FALSE, statusPresent = ZET_FALSE;
    uint32_t flags = 0, status = 0;
    const ZetString *id = nullptr;
    // Null is passed for each value the test does not need. The id comes back as a pointer and not
    // as a string of the test's own, so it is read before the list is destructed.
    ASSERT_TRUE(ZetCsConfClientCameraListGet(&list, 0, nullptr, nullptr, &id, nullptr, nullptr, &controlPresent,
                                             &flags, nullptr, &statusPresent, &status, nullptr));
    EXPECT_STREQ(ZetStringCStr(id), "bob-cam");
    EXPECT_EQ(flags, uint32_t(ZET_CS_CONF_CLIENT_CONTROL_CAMERA));
    EXPECT_EQ(status, uint32_t(ZET_CS_CONF_DATA_CAMERA_STATUS_READY));
    ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
    // Both start at the opposite of what is expected, so neither check can pass unless the call
    // writes the value.
    ZetBool recording = ZET_FALSE, webcasting = ZET_TRUE;
    ZetCsConfClientGetRecordingState(&client, &recording, &webcasting);
    EXPECT_TRUE(recording);
    EXPECT_FALSE(webcasting);
}

// Received camera control: (sender, document body, what the application hears, warning).
TEST_F(ConfClient, CameraControlOnlyFromTheConferenceForOurCamera) {
    // The percent sign marks where the loop puts the camera id of the row. The timeout is written
    // in hexadecimal, and 0x20 reaches the application as 32.
    const std::string start = "<Camera><CameraId>%</CameraId><Command>Start</Command><Pan>Left</Pan>"
                              "<Timeout>0x20</Timeout></Camera>";
    // The message is base64: eight characters, two of them padding, make 6 - 2 = 4 bytes, which is
    // the 4 in the expected record.
    const std::string viscaCommand = "<Visca><CameraId>%</CameraId><MsgType>Command</MsgType><Msg>gQEGAQ==</Msg></Visca>";
    const std::string refusedCamera =
        "ConfClientConfMsgRecvdCameraControl: Camera other was not published by this client, ignoring command from ";
    const std::string stranger = "Sender sip:eve@example.org is not a participant of the conference, ignoring command.";
    const struct {
        const char *sender;
        std::string body;
        // Fills the percent sign in the body. Rows whose body already names its camera have none,
        // and for them this value changes nothing.
        const char *camera;
        std::string heard;
        std::string warning;
    } cases[] = {
        {"sip:bob@example.org", start, "mine", "start mine sip:bob@example.org pan 32", ""},
        {nullptr, start, "mine", "start mine router pan 32", ""},
        {"sip:bob@example.org", start, "other", "", refusedCamera + "sip:bob@example.org."},
        {"sip:eve@example.org", start, "mine", "", "ConfClientConfMsgRecvdCameraControl: " + stranger},
        {"not a uri", start, "mine", "", "ConfClientConfMsgRecvdCameraControl: Sender not a uri is not a participant of "
                                         "the conference, ignoring command."},
        {"sip:eve@example.org", "<Camera><CameraId>mine</CameraId><Command>Stop</Command></Camera>", "mine", "",
         "ConfClientConfMsgRecvdCameraControl: " + stranger},
        {nullptr, "<Camera><CameraId>mine</CameraId><Command>Continue</Command></Camera>", "mine",
         "continue mine router", ""},
        {"sip:bob@example.org", "<Camera><CameraId>mine</CameraId><Command>Stop</Command></Camera>", "mine",
         "stop mine sip:bob@example.org", ""},
        {"sip:bob@example.org", "<Camera><CameraId>mine</CameraId><Command>Start</Command><Pan>Left</Pan></Camera>",
         "mine", "",
         "ConfClientConfMsgRecvdCameraControl: Camera Start message received from sip:bob@example.org missing "
         "required data, ignoring."},
        {"sip:bob@example.org", viscaCommand, "mine", "visca-command mine sip:bob@example.org 4", ""},
        {"sip:eve@example.org", viscaCommand, "mine", "", "ConfClientConfMsgRecvdViscaControl: " + stranger},
        {"sip:bob@example.org", viscaCommand, "other", "",
         "ConfClientConfMsgRecvdViscaControl: Camera other was not published by this client, ignoring command from "
         "sip:bob@example.org."},
        // A response answers our own command: it needs no published camera.
        {"sip:bob@example.org", "<Visca><CameraId>bob-cam</CameraId><MsgType>Response</MsgType><Msg>kFD/</Msg></Visca>",
         "", "visca-response bob-cam sip:bob@example.org", ""},
    };
    Construct();
    // "mine" is the one camera this client owns, while "other" is never published. Of the senders,
    // bob is a member and eve is not; the router, with its null sender, needs no membership. A
    // sender that is no URI at all is treated like a stranger.
    Publish("mine");
    for (const auto &c : cases) {
        std::string body = c.body;
        if (auto at = body.find('%'); at != std::string::npos)
            body.replace(at, 1, c.camera);
        SCOPED_TRACE(body + " from " + (c.sender ? c.sender : "router"));
        // Calls and log are emptied for each row, so that every row is judged by its own message
        // and not by what publishing or an earlier row left behind.
        calls.clear();
        log.clear();
        Receive(c.sender, "ConfMsg", ConfMsg(body));
        // An empty expectation means that no callback at all may run, not that an empty text was
        // recorded.
        EXPECT_EQ(calls, c.heard.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.heard});
        size_t warnings = 0;
        // Counts warnings of any wording, so a second, unexpected one fails the row too. The exact
        // text is checked separately below.
        for (const auto &e : log.entries())
            warnings += e.level == ZET_LOG_LEVEL_WARNING;
        EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, c.warning), 1u);
        }
    }
    // Without a Start callback a Start is dropped without a record of its own.
    client.callbacks.cameraStartReceived = nullptr;
    log.clear();
    // This start lacks a movement and a timeout, yet no warning about missing data is expected.
    // The missing callback is therefore noticed before the content is checked.
    Receive(nullptr, "ConfMsg", ConfMsg("<Camera><CameraId>mine</CameraId><Command>Start</Command></Camera>"));
    // Keeps the lines of the client's own category only, so records from other components cannot
    // disturb the comparison.
    std::vector<std::string> mine;
    for (const auto &line : log.lines())
        if (line.find("|ZetCsConfClient|") != std::string::npos)
            mine.push_back(line);
    EXPECT_EQ(mine, (std::vector<std::string>{
                        "INFO|ZetCsConfClient|ConfClientConfMsgRecvd: Camera Control ConfMsg received from NorvuRouter."}));
}

// Text, media-off and the bodies the client only logs.
TEST_F(ConfClient, OtherMessagesReachTheirCallbacks) {
    Construct();
    // The sender is not a member of the conference, yet the text arrives: the membership check
    // applies to camera control and not to texts. The escaped ampersand is decoded, and TRUE in
    // capitals counts as true.
    Receive("sip:eve@example.org", "ConfMsg", ConfMsg("<TextMsg><Text>hi &amp; bye</Text><Broadcast>TRUE</Broadcast></TextMsg>"));
    Receive(nullptr, "ConfMsg", ConfMsg("<MediaOff><Stream>Audio</Stream><Off>true</Off></MediaOff>"));
    Receive(nullptr, "ConfMsg", ConfMsg("<BlockMedia><Stream>Audio</Stream><Block>true</Block></BlockMedia>"));
    Receive(nullptr, "ConfMsg", ConfMsg("<Wave/>"));
    // The value is Left with a capital, so this spelling makes the whole message invalid and the
    // camera is never looked at. It accounts for the one warning expected below.
    Receive(nullptr, "ConfMsg", ConfMsg("<Camera><CameraId>c</CameraId><Command>Start</Command><Pan>left</Pan></Camera>"));
    EXPECT_EQ(calls, (std::vector<std::string>{"text hi & bye sip:eve@example.org all", "media-off 2 1"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "ConfClientConfMsgRecvdMediaOff: Received Media Off message (type=2, off=1) from NorvuRouter."),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfClientConfMsgRecvd: BlockMedia ConfMsg received from NorvuRouter, ignoring."),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfClientConfMsgRecvd: Other ConfMsg received from NorvuRouter, ignoring."), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "ConfClientConfMsgRecvd: Invalid ConfMsg message received, ignoring."), 1u);
}

TEST_F(ConfClient, SendersWriteValidDocumentsAndUseUpTheirNumbers) {
    Construct();
    // A null destination addresses the whole conference. This is the first message and takes
    // number 0.
    EXPECT_TRUE(ZetCsConfClientTextMessageSend(&client, nullptr, "hello"));
    // A well-formed URI that is not among the members. The message is never sent but has already
    // taken number 1, as the second log record shows.
    EXPECT_FALSE(ZetCsConfClientTextMessageSend(&client, "sip:carol@example.org", "psst"));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        "ConfClientConfMsgSend: Could not find destination (sip:carol@example.org) in conference."),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfClientTextMessageSend: ConfClientConfMsgSend failed for message number 1."),
              1u);
    // Fails one step earlier than carol, when the text is turned into a URI, and still uses up
    // number 2.
    EXPECT_FALSE(ZetCsConfClientTextMessageSend(&client, "no-colon", "psst"));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfClientConfMsgSend: Could not convert destination (no-colon) to uri."), 1u);
    // Movements are passed by pointer so that null can mean "not this one"; the document then
    // holds no element for it.
    const ZetCsConfMsgParserCameraZoomType in = ZetCsConfMsgParserCameraZoomType_In;
    // The timeout 0 asks for the default, which appears as 800 in the document expected below.
    EXPECT_TRUE(ZetCsConfClientCameraDefaultControlStart(&client, "sip:bob@example.org", "bob-cam", nullptr, nullptr,
                                                         &in, nullptr, 0));
    // A start that moves nothing is refused. It takes number 4 without sending anything, which is
    // why the Visca command after it carries 5.
    EXPECT_FALSE(ZetCsConfClientCameraDefaultControlStart(&client, "sip:bob@example.org", "bob-cam", nullptr, nullptr,
                                                          nullptr, nullptr, 0));
    const uint8_t bytes[] = {0x81, 0x01, 0x06, 0x01, 0xFF};
    ZetDataBuffer visca;
    ZetDataBufferConstruct(&visca, bytes, sizeof bytes, ZetAllocatorGetDefault());
    EXPECT_TRUE(ZetCsConfClientCameraViscaControlCommand(&client, "sip:bob@example.org", "bob-cam", &visca));
    EXPECT_TRUE(ZetCsConfClientCameraViscaControlResponse(&client, "sip:bob@example.org", "bob-cam", &visca));
    ZetDataBufferDestruct(&visca);
    // The send itself now reports failure. The document was already handed over and recorded, so
    // it counts among those sent, while the caller is told false.
    fake.sendResult = 2;
    EXPECT_FALSE(ZetCsConfClientTextMessageSend(&client, "sip:bob@example.org", "late"));

    const auto sent = fake.Sends();
    // Eight attempts were made, numbered 0 to 7. Those numbered 1, 2 and 4 stopped before the
    // send, which leaves five.
    ASSERT_EQ(sent.size(), 5u);
    // The gaps in the numbers are the refused attempts. The text to everyone is marked as a
    // broadcast, while the one to bob has no such element. The Visca part is the base64 form of
    // the five bytes above.
    const struct {
        const char *destination, *messageId, *part;
    } expected[] = {
        {"", "0", "<TextMsg><Text>hello</Text><Broadcast>true</Broadcast></TextMsg>"},
        {"sip:bob@example.org", "3", "<Command>Start</Command><Zoom>In</Zoom><Timeout>800</Timeout>"},
        {"sip:bob@example.org", "5", "<MsgType>Command</MsgType><Msg>gQEGAf8=</Msg>"},
        {"sip:bob@example.org", "6", "<MsgType>Response</MsgType>"},
        {"sip:bob@example.org", "7", "<TextMsg><Text>late</Text></TextMsg>"},
    };
    std::vector<std::string> documents;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].text);
        EXPECT_EQ(sent[i].protocol, "ConfMsg");
        EXPECT_EQ(sent[i].destination, expected[i].destination);
        EXPECT_NE(sent[i].text.find(std::string("<MessageId>") + expected[i].messageId + "</MessageId>"),
                  std::string::npos);
        EXPECT_NE(sent[i].text.find(expected[i].part), std::string::npos);
        documents.push_back(sent[i].text);
    }
    // The schema path is put together at compile time from string literals. All the documents go
    // through one run, and a result other than 0 fails the test with the tool's output as the
    // message.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetCsConfMsgParser.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
}

// Publishing: (flags, CameraControl written); the control text read back as its flag word.
TEST_F(ConfClient, ControlWordsWrittenAndRead) {
    Construct();
    // Bit 1 is Camera and bit 2 is Visca, so 3 writes both words with a space between them. The
    // value 4 has neither bit and is written as Unknown, while 0 writes no word at all.
    const struct {
        uint32_t flags;
        const char *written;
    } published[] = {{0, "<CameraControl></CameraControl>"},
                     {1, "<CameraControl>Camera</CameraControl>"},
                     {3, "<CameraControl>Camera Visca</CameraControl>"},
                     {4, "<CameraControl>Unknown</CameraControl>"}};
    std::vector<std::string> documents;
    for (const auto &p : published) {
        ASSERT_TRUE(ZetCsConfClientCameraPublish(&client, ZET_TRUE, "cam", "Front", "PTZ", p.flags, "video0", 0));
        const std::string text = fake.Sends().back().text;
        std::string normalised = text;
        // An empty element may be written in the short or the long form, which mean the same in
        // XML. The short one is rewritten to the long one, so the test accepts both.
        for (const char *empty : {"<CameraControl/>"})
            if (auto at = normalised.find(empty); at != std::string::npos)
                normalised.replace(at, strlen(empty), "<CameraControl></CameraControl>");
        EXPECT_NE(normalised.find(p.written), std::string::npos) << text;
        EXPECT_NE(text.find("<MessageType>Pub</MessageType>"), std::string::npos);
        EXPECT_NE(text.find("<AltId>alice</AltId>"), std::string::npos);
        EXPECT_NE(text.find("<ParticipantUri>sip:alice@example.org</ParticipantUri>"), std::string::npos);
        documents.push_back(text);
    }
    // Four documents were published, starting with number 0, so the last one carries 3.
    EXPECT_NE(fake.Sends().back().text.find("<MessageId>3</MessageId>"), std::string::npos);
    EXPECT_EQ(fake.Sends().back().protocol, "ConfData");
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetCsConfDataParser.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;

    // A word may be shortened, as in Cam or V, and extra blanks do not matter. A word that is no
    // beginning of Camera or Visca, one that runs on past it, or one in the wrong case makes the
    // whole value ~3u, with the two known bits clear. An empty text is simply no control.
    const struct {
        const char *text;
        uint32_t flags;
    } read[] = {{"Camera Visca", 3},
                {"Visca", 2},
                {"Cam", 1},
                {"  Camera   V ", 3},
                {"", 0},
                {"Pan", ~3u},
                {"Cameras", ~3u},
                {"camera", ~3u}};
    for (const auto &r : read) {
        SCOPED_TRACE(r.text);
        ZetCsConfDataCameraList list;
        ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
        ZetString alt, id, control;
        ZetStringConstructCStr(&alt, "a", ZetAllocatorGetDefault());
        ZetStringConstructCStr(&id, "c", ZetAllocatorGetDefault());
        ZetStringConstructCStr(&control, r.text, ZetAllocatorGetDefault());
        // The camera is added straight to a list, without a document or a client. The status is
        // left null, so that the reading must report it as absent.
        ASSERT_TRUE(ZetCsConfDataMessageCameraListAdd(&list, ZetCsConfDataParserItemType_Add, &alt, &id, nullptr,
                                                      nullptr, &control, nullptr, nullptr, nullptr));
        // Each starts at a value the test does not expect, so the checks show that the call sets
        // them all, even the status of a camera that has none.
        ZetBool controlPresent = ZET_FALSE, statusPresent = ZET_TRUE;
        uint32_t flags = 99, status = 99;
        ASSERT_TRUE(ZetCsConfClientCameraListGet(&list, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &controlPresent,
                                                 &flags, nullptr, &statusPresent, &status, nullptr));
        EXPECT_TRUE(controlPresent);
        EXPECT_EQ(flags, r.flags);
        EXPECT_FALSE(statusPresent);
        EXPECT_EQ(status, 0u);
        // The strings given to the list still belong to the test, which destructs them apart from
        // the list.
        for (ZetString *s : {&alt, &id, &control})
            ZetStringDestruct(s);
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
    }
}

// The router's notifications on the signalling thread while application threads send,
// publish and read the store.
TEST(ConfClientThreads, NotificationsWhileApplicationThreadsSendAndRead) {
    // This test does not use the fixture, so it repeats its setup here and its teardown at the
    // end, in the same order.
    ASSERT_TRUE(ZetCsConfClientInitialize());
    FakeParticipant fake;
    ASSERT_NE(ZetUriConstructCStr(&fake.uri, "sip:alice@example.org", ZetAllocatorGetDefault()), nullptr);
    fake.members = {"sip:bob@example.org"};
    gCurrent = &fake;
    ZetCsConfClientParticipantOps ops = kOps;
    ops.releaseRemoteParticipant = [](ZetRemoteParticipant *remote) {
        delete reinterpret_cast<std::string *>(remote->impl);
        std::lock_guard<std::mutex> guard(gCurrent->mutex);
        --gCurrent->references;
    };
    ZetCsConfClientSetParticipantOps(&ops);
    // Static, as the callbacks cannot capture it, and set to 0 here because its value would
    // outlast a repeated run. It is atomic because the callbacks count on the signalling thread
    // while the test reads it elsewhere.
    static std::atomic<int> notified;
    notified = 0;
    ZetCsConfClientCallbacks callbacks{};
    callbacks.cameraListChanged = [](ZetCsConfClient *, void *, ZetBool, const ZetCsConfDataCameraList *) {
        ++notified;
    };
    callbacks.cameraStopReceived = [](ZetCsConfClient *, void *, const char *, const char *) { ++notified; };
    ZetCsConfClient client;
    ASSERT_NE(ZetCsConfClientConstruct(&client, fake.handle(), &callbacks, nullptr), nullptr);
    constexpr int kRounds = 200;
    std::thread signalling([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds add the camera and odd rounds remove it, so each of the 200
            // notifications changes the list and the store holds either one camera or none.
            const std::string kind = i % 2 ? "Remove" : "Add";
            const std::string doc = ConfData("Notify", "<CameraTable><Full>false</Full><Updates><Cameras><InfoType>" +
                                                           kind + "</InfoType><AltId>bob</AltId><CameraId>bob-cam</CameraId>"
                                                           "<CameraName>Desk</CameraName><CameraType>PTZ</CameraType>"
                                                           "<CameraControl>Camera</CameraControl><CameraSource>v</CameraSource>"
                                                           "<CameraStatus>Ready</CameraStatus>"
                                                           "<ParticipantUri>sip:bob@example.org</ParticipantUri>"
                                                           "</Cameras></Updates></CameraTable>");
            ZetCsConfClientGenericDataReceived(&client, fake.handle(), nullptr, "ConfData", doc.c_str(), nullptr);
            // Refused until the sender thread has published "mine", so how many of these reach the
            // application differs from run to run.
            const std::string stop = ConfMsg("<Camera><CameraId>mine</CameraId><Command>Stop</Command></Camera>");
            ZetCsConfClientGenericDataReceived(&client, fake.handle(), "sip:bob@example.org", "ConfMsg", stop.c_str(),
                                               nullptr);
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < kRounds; ++i) {
            ZetCsConfClientTextMessageSend(&client, i % 2 ? nullptr : "sip:bob@example.org", "hi");
            // True in rounds 0, 50, 100 and 150, so publishing the camera again also runs against
            // the commands that look it up.
            if (i % 50 == 0)
                ZetCsConfClientCameraPublish(&client, ZET_FALSE, "mine", "Front", "PTZ", 1, "video0", 1);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            ZetCsConfDataCameraList list;
            ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
            // The reader may come before or after any add or remove, so 0 and 1 are both right;
            // more would mean that an add was stored twice.
            EXPECT_LE(ZetCsConfClientGetCameraList(&client, &list), 1u);
            ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
            // Starts as true, so the false expected below must come from the call. No recorder is
            // ever announced in this test.
            ZetBool recording = ZET_TRUE;
            ZetCsConfClientGetRecordingState(&client, &recording, nullptr);
            EXPECT_FALSE(recording);
        }
    });
    signalling.join();
    sender.join();
    reader.join();
    // The 200 list changes give the lower bound. Stops that got through come on top, and since
    // their number depends on timing there is no exact value to expect.
    EXPECT_GE(notified.load(), kRounds);
    // Every text took its own number: the last one sent carries the highest.
    const auto sent = fake.Sends();
    // Collects the message number and what follows it from every text. The published cameras go
    // out as ConfData and are left out, so the 200 texts must give 200 different entries.
    std::set<std::string> ids;
    for (const auto &s : sent)
        if (s.protocol == "ConfMsg")
            ids.insert(s.text.substr(s.text.find("<MessageId>")));
    EXPECT_EQ(ids.size(), size_t(kRounds));
    // Comes after the joins, since no thread may use the client any more, and before the reference
    // check, as in the fixture.
    ZetCsConfClientDestruct(&client);
    EXPECT_EQ(fake.references, 0);
    ZetUriDestruct(&fake.uri);
    ZetCsConfClientSetParticipantOps(nullptr);
    ZetCsConfClientUninitialize();
}

} // namespace ConfClientTest
