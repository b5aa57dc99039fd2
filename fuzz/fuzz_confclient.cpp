// Conference messages and conference data as the conference delivers them to the
// conference-server client: the first byte picks the protocol name and the sender (the
// router, a participant of the conference or a stranger), the rest is the text handed to
// ZetCsConfClientGenericDataReceived. Every callback is set and reads what it is given;
// the client has published a camera, so camera control reaches the application.
#include <cstring>
#include <string>

#include "ZetFuzzConfParticipant.h"
#include "Os/ZetMemory.h"
#include "conference-server/ZetCsConfClient.h"

namespace {

// Each callback adds what it read to this total. Being volatile, every store has to be carried
// out, so the compiler cannot drop the reads that feed it.
volatile size_t gSink;

// A null string counts as zero, so callbacks can pass their pointers on untested. Any other string
// is walked up to its terminator, which lets a sanitizer notice a stale or unterminated one.
size_t Bytes(const char *text) { return text != nullptr ? strlen(text) : 0; }

// The lambdas capture nothing, which is what lets them convert to plain function pointers; gSink
// is therefore the only state they share. The struct starts zeroed, so a callback not assigned
// here would be null.
ZetCsConfClientCallbacks Callbacks() {
    ZetCsConfClientCallbacks c{};
    c.genericDataReceived = [](ZetLocalParticipant *, const char *sender, const char *protocol, const char *text,
                               void *) { gSink = gSink + Bytes(sender) + Bytes(protocol) + Bytes(text); };
    // The list is read by index through the client's own getter, with null passed for each output
    // that is not wanted. An entry adds to the total only when the getter reports success.
    c.cameraListChanged = [](ZetCsConfClient *client, void *, ZetBool full, const ZetCsConfDataCameraList *list) {
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageCameraListGetSize(list); ++i) {
            ZetBool controlPresent, statusPresent;
            uint32_t flags, status;
            const ZetString *id = nullptr;
            if (ZetCsConfClientCameraListGet(list, i, nullptr, nullptr, &id, nullptr, nullptr, &controlPresent, &flags,
                                             nullptr, &statusPresent, &status, nullptr))
                gSink = gSink + flags + status + full + ZetStringLength(id);
        }
        // The state is asked of the client from inside its own callback, so this getter is
        // exercised there too. Both flags start false and so have a value whatever the call does.
        ZetBool recording = ZET_FALSE, webcasting = ZET_FALSE;
        ZetCsConfClientGetRecordingState(client, &recording, &webcasting);
        gSink = gSink + recording + webcasting;
    };
    c.cameraStartReceived = [](ZetCsConfClient *, void *, const char *sender, const char *id,
                               const ZetCsConfMsgParserCameraPanType *pan, const ZetCsConfMsgParserCameraTiltType *tilt,
                               const ZetCsConfMsgParserCameraZoomType *zoom,
                               const ZetCsConfMsgParserCameraFocusType *focus, uint32_t timeout) {
        // The four movements come as pointers and a null one adds zero, so a start command that
        // names only some of them can still be summed.
        gSink = gSink + Bytes(sender) + Bytes(id) + timeout + (pan ? *pan : 0) + (tilt ? *tilt : 0) +
                (zoom ? *zoom : 0) + (focus ? *focus : 0);
    };
    c.cameraContinueReceived = [](ZetCsConfClient *, void *, const char *sender, const char *id) {
        gSink = gSink + Bytes(sender) + Bytes(id);
    };
    // This copies the pointer assigned just above, so it has to stay below that assignment; placed
    // earlier it would copy null.
    c.cameraStopReceived = c.cameraContinueReceived;
    c.viscaCommandReceived = [](ZetCsConfClient *, void *, const char *sender, const char *id,
                                const ZetDataBuffer *bytes) {
        // The first byte is read only when the length is non-zero, because an empty buffer has no
        // byte to read.
        gSink = gSink + Bytes(sender) + Bytes(id) + bytes->length + (bytes->length ? bytes->data[0] : 0);
    };
    c.viscaResponseReceived = c.viscaCommandReceived;
    c.recorderListChanged = [](ZetCsConfClient *, void *, ZetBool full, const ZetCsConfDataRecorderList *list) {
        gSink = gSink + full + ZetCsConfDataMessageRecorderListGetSize(list);
    };
    c.textReceived = [](ZetCsConfClient *, void *, const char *sender, const char *text, ZetBool broadcast) {
        gSink = gSink + Bytes(sender) + Bytes(text) + broadcast;
    };
    c.participantListChanged = [](ZetCsConfClient *, void *, ZetBool full, const ZetCsConfDataParticipantList *list) {
        gSink = gSink + full + ZetCsConfDataMessageParticipantListGetSize(list);
    };
    c.routerListChanged = [](ZetCsConfClient *, void *, ZetBool full, const ZetCsConfDataRouterList *list) {
        gSink = gSink + full + ZetCsConfDataMessageRouterListGetSize(list);
    };
    c.mediaOffReceived = [](ZetCsConfClient *, void *, const char *sender, ZetCsConfMsgParserStreamType stream,
                            ZetBool off) { gSink = gSink + Bytes(sender) + stream + off; };
    return c;
}

// The client is built on the first call and kept for the whole process, so what one input changes
// in it is still there for the next. A failed set-up is remembered as null and not tried again.
ZetCsConfClient *Client() {
    static ZetCsConfClient client;
    static ZetCsConfClient *made = [] () -> ZetCsConfClient * {
        // The order matters: the library is initialized before the URI is built, and the
        // participant's URI and operations are in place before the client is constructed with that
        // participant's handle.
        if (!ZetCsConfClientInitialize() ||
            ZetUriConstructCStr(&gZetFuzzConfParticipant.uri, "sip:alice@example.org", ZetAllocatorGetDefault()) == nullptr)
            return nullptr;
        ZetCsConfClientSetParticipantOps(&kZetFuzzConfParticipantOps);
        const ZetCsConfClientCallbacks callbacks = Callbacks();
        if (ZetCsConfClientConstruct(&client, ZetFuzzConfParticipantHandle(), &callbacks, nullptr) == nullptr)
            return nullptr;
        // The seeds name this camera; commands for it pass the check.
        ZetCsConfClientCameraPublish(&client, ZET_TRUE, "cam-1", "Front", "PTZ", 3, "video0", 1);
        return &client;
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ZetCsConfClient *client = Client();
    // An empty input has to leave here, since data[0] is read below and size - 1 would wrap round
    // to a huge length.
    if (client == nullptr || size == 0)
        return 0;
    static const char *const kProtocols[] = {"ConfMsg", "ConfData", "confmsg", "Camera"};
    static const char *const kSenders[] = {nullptr, "sip:bob@example.org", "sip:eve@example.org", "bob"};
    const char *protocol = kProtocols[data[0] & 3];
    const char *sender = kSenders[(data[0] >> 2) & 3];
    // Generic data arrives as text: it ends at its first zero byte.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // The string copy supplies the terminator that the raw input lacks. An input of one byte
    // delivers an empty text.
    ZetCsConfClientGenericDataReceived(client, ZetFuzzConfParticipantHandle(), sender, protocol, text.c_str(), nullptr);
    return 0;
}
