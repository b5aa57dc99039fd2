// A conference message as a participant or the router sends it in the conference's
// generic data: any bytes, through ZetCsConfMsgCreateFromXml, every getter over what
// parsed, and the document written back, which must read back equal. Leaks are caught
// by the sanitizer build's leak checker.
#include "ZetFuzzDocuments.h"
#include "Os/ZetMemory.h"
#include "conference-server/ZetCsConfMsg.h"

namespace {

// Tries each getter whatever the message type is, so those that do not match the type have to
// refuse cleanly. Outputs are used only after a getter returns success.
size_t ReadEverything(const ZetCsConfMsgParserMessage *m) {
    size_t sum = ZetCsConfMsgGetType(m);
    ZetCsConfMsgParserCameraCommandType command;
    if (ZetCsConfMsgGetCameraCommand(m, &command))
        sum += command;
    // One pointer serves the camera id, the VISCA command and the text in turn; each successful
    // getter overwrites it before it is read.
    const ZetString *text = nullptr;
    if (ZetCsConfMsgGetCameraId(m, &text))
        sum += ZetStringLength(text);
    const ZetCsConfMsgParserCameraPanType *pan;
    const ZetCsConfMsgParserCameraTiltType *tilt;
    const ZetCsConfMsgParserCameraZoomType *zoom;
    const ZetCsConfMsgParserCameraFocusType *focus;
    uint32_t timeout = 0;
    if (ZetCsConfMsgGetCameraStart(m, &pan, &tilt, &zoom, &focus, &timeout))
        sum += timeout + (pan ? *pan : 0) + (tilt ? *tilt : 0) + (zoom ? *zoom : 0) + (focus ? *focus : 0);
    ZetCsConfMsgParserViscaType type;
    const ZetDataBuffer *bytes = nullptr;
    // Success here must mean that both text and bytes are set, since neither is tested for null.
    // Only the length is checked, before the first byte is read.
    if (ZetCsConfMsgGetVisca(m, &text, &type, &bytes))
        sum += type + ZetStringLength(text) + bytes->length + (bytes->length ? bytes->data[0] : 0);
    ZetBool flag = ZET_FALSE, broadcast = ZET_FALSE;
    if (ZetCsConfMsgGetText(m, &text, &broadcast))
        sum += ZetStringLength(text) + broadcast;
    ZetCsConfMsgParserStreamType stream;
    // The variable broadcast is reused for this getter's last flag and no longer holds the value
    // from the text message.
    if (ZetCsConfMsgGetMediaOff(m, &stream, &flag, &broadcast))
        sum += stream + flag + broadcast;
    return sum;
}

// Drops the allocator, which the round trip passes but ZetCsConfMsgCreateFromXml does not take.
ZetCsConfMsgParserMessage *Parse(const void *text, ZetSizeT length, ZetAllocator *) {
    return ZetCsConfMsgCreateFromXml(text, length);
}
ZetBool Write(const ZetCsConfMsgParserMessage *message, ZetBool, ZetBool, ZetString *text) {
    ZetString written;
    if (ZetCsConfMsgEncodeToXml(&written, message) == nullptr)
        return ZET_FALSE;
    // The copy's result is saved first, so the encoded string is released on success and on
    // failure alike.
    const ZetBool ok = ZetStringAssign(text, &written) != nullptr ? ZET_TRUE : ZET_FALSE;
    ZetStringDestruct(&written);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetCsConfMsgInitialize();
    if (!up)
        return 0;
    // The length is passed along with the pointer, so the input needs no terminator, and an empty
    // input goes to the parser too.
    ZetCsConfMsgParserMessage *message = ZetCsConfMsgCreateFromXml(data, size);
    if (message != nullptr) {
        volatile size_t sink = ReadEverything(message);
        (void)sink;
        ZetCsConfMsgDelete(message);
    }
    ZetFuzzDocumentRoundTrip<ZetCsConfMsgParserMessage>(data, size, ZetAllocatorGetDefault(), Parse, Write,
                                                        ZetCsConfMsgParserMessageEqual, ZetCsConfMsgDelete);
    return 0;
}
