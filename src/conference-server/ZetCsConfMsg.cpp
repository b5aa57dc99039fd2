// Conference messages over the generated ZetCsConfMsgParser binding. A body is built in
// a scoped intermediate and copied into the message only when whole, so a failing
// builder leaves nothing behind.
#include "conference-server/ZetCsConfMsg.h"

#include <utility>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "conference-server/ZetCsVersion.h"
#include "transport/ZetCsUtils.h"
#include "xml/ZetXsdParser.h"

using ZetXsdGen::Intermediate;

namespace {

ZetNamedLogCategory gCsConfMsgLog("ZetCsConfMsg");

// Fixes level and category for the errors in this file; it is undefined again at the end.
#define CONF_MSG_ERROR(...) ZET_LOG(ZET_LOG_LEVEL_ERROR, gCsConfMsgLog.Get(), __VA_ARGS__)

// Written into each message that Wrap builds and also parsed into gVersion, so the text and the
// numbers cannot drift apart.
constexpr const char *kVersion = "1.0.2";

// Counts the users of this module. The counted initialize and uninitialize calls must share it, as
// both work from the same number.
int32_t gCsConfMsgModuleCounter = 0;
// Holds zeros until the first initialization has parsed kVersion.
uint32_t gVersion[3] = {};

// Pairs each module this one depends on with its shutdown function. Both directions use this one
// table, so a module added here is covered at startup and at shutdown.
constexpr ZetInitTableEntry kCsConfMsgModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
};

// The single choice of allocator: parsing, building and encoding all draw from it.
ZetAllocator *CsConfMsgHeap() { return ZetAllocatorGetDefault(); }

// The message around a whole body, in caller storage.
ZetCsConfMsgParserMessage *Wrap(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                const ZetCsConfMsgParserBody *body) {
    // The version is filled in here, so the individual builders supply only the id and the body.
    return ZetCsConfMsgParserMessageConstructCStr(message, kVersion, messageId, body, CsConfMsgHeap());
}

// The body is a tagged value, and reading a member other than the one kind names would misread its
// storage. The getters therefore come through here, and a null message gives the same null result
// as a message of another kind.
const ZetCsConfMsgParserBody *Body(const ZetCsConfMsgParserMessage *message, uint32_t kind) {
    return message != nullptr && message->body.kind == kind ? &message->body : nullptr;
}

} // namespace

// May be called several times; each successful call needs one ZetCsConfMsgUninitialize to match.
ZetBool ZetCsConfMsgInitialize(void) {
    if (!ZetInitTableInitializeCounted(kCsConfMsgModules, sizeof kCsConfMsgModules / sizeof kCsConfMsgModules[0],
                                       &gCsConfMsgModuleCounter))
        return ZET_FALSE;
    // A count of 1 means that this call is the first user, so the log category is registered and
    // the version parsed once, not on every nested call.
    if (gCsConfMsgModuleCounter == 1 &&
        (ZetLogRegisterCategory("ZetCsConfMsg", "Conference Message") == ZET_LOG_CATEGORY_INVALID ||
         !ZetCsVersionParse(kVersion, &gVersion[0], &gVersion[1], &gVersion[2], nullptr))) {
        // Gives back the count just taken, so a caller that gets ZET_FALSE must not uninitialize
        // on its own.
        ZetCsConfMsgUninitialize();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetCsConfMsgUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsConfMsgModules, sizeof kCsConfMsgModules / sizeof kCsConfMsgModules[0],
                                    &gCsConfMsgModuleCounter);
}

const char *ZetCsConfMsgVersion(void) { return kVersion; }

// Null outputs are skipped, so a caller can ask for a single number. Version 1.0.2 gives 1, 0 and
// 2 after initialization, and zeros before it.
void ZetCsConfMsgVersionNumbers(uint32_t *major, uint32_t *minor, uint32_t *sub) {
    // The first element is spelled as a std::pair so that the type of the list can be deduced; the
    // braces after it take the same type.
    for (auto [out, value] : {std::pair{major, gVersion[0]}, {minor, gVersion[1]}, {sub, gVersion[2]}})
        if (out != nullptr)
            *out = value;
}

// Gives a message allocated on the heap that the caller owns and releases with ZetCsConfMsgDelete.
// Empty input is turned away before the parser sees it.
ZetCsConfMsgParserMessage *ZetCsConfMsgCreateFromXml(const void *text, ZetSizeT length) {
    if (text == nullptr || length == 0)
        return nullptr;
    return ZetCsConfMsgParserParse(text, length, CsConfMsgHeap());
}

void ZetCsConfMsgDelete(ZetCsConfMsgParserMessage *message) { ZetCsConfMsgParserDestroy(message); }

// For messages built in the caller's own storage by the Construct functions: it releases what the
// message holds but not the storage itself. Messages from ZetCsConfMsgCreateFromXml go to
// ZetCsConfMsgDelete instead.
void ZetCsConfMsgDestruct(ZetCsConfMsgParserMessage *message) {
    if (message != nullptr)
        ZetCsConfMsgParserMessageDestruct(message);
}

// A null message reports the same type as one without a body kind, so callers can switch on the
// result without a check first.
uint32_t ZetCsConfMsgGetType(const ZetCsConfMsgParserMessage *message) {
    return message != nullptr ? message->body.kind : uint32_t(ZET_CS_CONF_MSG_NONE);
}

// Constructs text itself, so it must be raw storage; a string already constructed there would
// leak. On success the caller has to destruct it.
ZetString *ZetCsConfMsgEncodeToXml(ZetString *text, const ZetCsConfMsgParserMessage *message) {
    if (text == nullptr || message == nullptr)
        return nullptr;
    if (ZetStringConstructDefault(text, CsConfMsgHeap()) == nullptr) {
        CONF_MSG_ERROR("ConfMsgMessageEncodeToXml failed - StringConstructDefault failed.");
        return nullptr;
    }
    if (!ZetCsConfMsgParserSerialize(message, ZET_TRUE, ZET_FALSE, text)) {
        // Undoes the construction above, so that after a null return there is never a string left
        // for the caller to destruct.
        ZetStringDestruct(text);
        CONF_MSG_ERROR("ConfMsgMessageEncodeToXml failed - ConfMsgParserMessageEncodeRoot failed.");
        return nullptr;
    }
    return text;
}

// Builds a start command in the storage at message and returns that pointer, or null. Each
// direction is optional, but at least one must be given, the same rule that
// ZetCsConfMsgGetCameraStart applies on the receiving side.
ZetCsConfMsgParserMessage *ZetCsConfMsgConstructCameraStart(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                                            const ZetString *cameraId,
                                                            const ZetCsConfMsgParserCameraPanType *pan,
                                                            const ZetCsConfMsgParserCameraTiltType *tilt,
                                                            const ZetCsConfMsgParserCameraZoomType *zoom,
                                                            const ZetCsConfMsgParserCameraFocusType *focus,
                                                            uint32_t timeout) {
    if (message == nullptr || cameraId == nullptr || timeout > ZET_CS_CONF_MSG_CAMERA_TIMEOUT_MAX)
        return nullptr;
    if (pan == nullptr && tilt == nullptr && zoom == nullptr && focus == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - No parameters set.");
        return nullptr;
    }
    // Destructs itself on every return below, so the error paths need no cleanup of their own.
    Intermediate<ZetCsConfMsgParserCameraMsgType> camera(CsConfMsgHeap());
    if (ZetCsConfMsgParserCameraMsgTypeSetCameraId(camera.get(), cameraId) == nullptr ||
        ZetCsConfMsgParserCameraMsgTypeSetCommand(camera.get(), ZetCsConfMsgParserCameraCommandType_Start) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserCameraMsgTypeConstructWithString_ failed.");
        return nullptr;
    }
    // A timeout of 0 asks for the longest one allowed. It is replaced before sending because
    // ZetCsConfMsgGetCameraStart rejects a 0 in the message; larger values than the maximum were
    // refused above.
    const uint32_t length = timeout != 0 ? timeout : uint32_t(ZET_CS_CONF_MSG_CAMERA_TIMEOUT_MAX);
    if (ZetCsConfMsgParserCameraMsgTypeSetTimeout(camera.get(), length) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserCameraMsgTypeSetTimeout failed.");
        return nullptr;
    }
    // A direction that was not given is left unset rather than set to a default, so the reader can
    // tell absent from present.
    if (pan != nullptr && ZetCsConfMsgParserCameraMsgTypeSetPan(camera.get(), *pan) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserCameraMsgTypeSetPan failed.");
        return nullptr;
    }
    if (tilt != nullptr && ZetCsConfMsgParserCameraMsgTypeSetTilt(camera.get(), *tilt) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserCameraMsgTypeSetTilt failed.");
        return nullptr;
    }
    if (zoom != nullptr && ZetCsConfMsgParserCameraMsgTypeSetZoom(camera.get(), *zoom) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserCameraMsgTypeSetZoom failed.");
        return nullptr;
    }
    if (focus != nullptr && ZetCsConfMsgParserCameraMsgTypeSetFocus(camera.get(), *focus) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserCameraMsgTypeSetFocus failed.");
        return nullptr;
    }
    Intermediate<ZetCsConfMsgParserBody> body(CsConfMsgHeap());
    // Camera goes into the body and the body into the message, and only this last step writes to
    // the caller's storage. Both intermediates are gone after the return, so the message must not
    // depend on them.
    if (ZetCsConfMsgParserBodySetCamera(body.get(), camera.get()) == nullptr || !Wrap(message, messageId, body.get())) {
        CONF_MSG_ERROR("ConfMsgConstructCameraStart failed - ParserMsgConstructCamera failed.");
        return nullptr;
    }
    return message;
}

// Works for any camera command, so a receiver can look here first and call
// ZetCsConfMsgGetCameraStart only for a start.
ZetBool ZetCsConfMsgGetCameraCommand(const ZetCsConfMsgParserMessage *message,
                                     ZetCsConfMsgParserCameraCommandType *command) {
    const ZetCsConfMsgParserBody *body = Body(message, ZET_CS_CONF_MSG_CAMERA);
    if (body == nullptr || command == nullptr)
        return ZET_FALSE;
    *command = body->value.Camera.Command;
    return ZET_TRUE;
}

// Hands out a pointer into the message, not a copy, so it is valid only as long as the message is.
ZetBool ZetCsConfMsgGetCameraId(const ZetCsConfMsgParserMessage *message, const ZetString **cameraId) {
    const ZetCsConfMsgParserBody *body = Body(message, ZET_CS_CONF_MSG_CAMERA);
    if (body == nullptr || cameraId == nullptr)
        return ZET_FALSE;
    *cameraId = &body->value.Camera.CameraId;
    return ZET_TRUE;
}

// Reads a start command back. A direction that is absent comes out as null, and the pointers refer
// to data inside the message.
ZetBool ZetCsConfMsgGetCameraStart(const ZetCsConfMsgParserMessage *message,
                                   const ZetCsConfMsgParserCameraPanType **pan,
                                   const ZetCsConfMsgParserCameraTiltType **tilt,
                                   const ZetCsConfMsgParserCameraZoomType **zoom,
                                   const ZetCsConfMsgParserCameraFocusType **focus, uint32_t *timeout) {
    const ZetCsConfMsgParserBody *body = Body(message, ZET_CS_CONF_MSG_CAMERA);
    // Other message kinds and other camera commands fail without a log line, since asking the
    // wrong question is not a malformed message.
    if (body == nullptr || pan == nullptr || tilt == nullptr || zoom == nullptr || focus == nullptr ||
        timeout == nullptr || body->value.Camera.Command != ZetCsConfMsgParserCameraCommandType_Start)
        return ZET_FALSE;
    const ZetCsConfMsgParserCameraMsgType *camera = &body->value.Camera;
    const uint32_t *length = ZetCsConfMsgParserCameraMsgTypeGetTimeout(camera);
    // Received messages may come from another sender, so the range from 1 to the maximum is
    // checked again here; a missing timeout is an error and not a default.
    if (length == nullptr || *length == 0 || *length > ZET_CS_CONF_MSG_CAMERA_TIMEOUT_MAX) {
        CONF_MSG_ERROR("ConfMsgGetCameraStart failed - timeout parameter missing or out of range.");
        return ZET_FALSE;
    }
    *timeout = *length;
    *pan = ZetCsConfMsgParserCameraMsgTypeGetPan(camera);
    *tilt = ZetCsConfMsgParserCameraMsgTypeGetTilt(camera);
    *zoom = ZetCsConfMsgParserCameraMsgTypeGetZoom(camera);
    *focus = ZetCsConfMsgParserCameraMsgTypeGetFocus(camera);
    // This check runs after the outputs have been filled, so callers may use them only when the
    // result is ZET_TRUE.
    if (*pan == nullptr && *tilt == nullptr && *zoom == nullptr && *focus == nullptr) {
        CONF_MSG_ERROR("ConfMsgGetCameraStart failed - message did not contain at least one directional parameter.");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// All parts are required here, so one failed setter ends the build. The bytes in data are passed
// on without being looked at.
ZetCsConfMsgParserMessage *ZetCsConfMsgConstructVisca(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                                      const ZetString *cameraId, ZetCsConfMsgParserViscaType msgType,
                                                      const ZetDataBuffer *data) {
    if (message == nullptr || cameraId == nullptr || data == nullptr)
        return nullptr;
    Intermediate<ZetCsConfMsgParserViscaMsgType> visca(CsConfMsgHeap());
    if (ZetCsConfMsgParserViscaMsgTypeSetCameraId(visca.get(), cameraId) == nullptr ||
        ZetCsConfMsgParserViscaMsgTypeSetMsgType(visca.get(), msgType) == nullptr ||
        ZetCsConfMsgParserViscaMsgTypeSetMsg(visca.get(), data) == nullptr) {
        CONF_MSG_ERROR("ConfMsgConstructVisca failed - ParserViscaMsgTypeConstruct failed.");
        return nullptr;
    }
    Intermediate<ZetCsConfMsgParserBody> body(CsConfMsgHeap());
    if (ZetCsConfMsgParserBodySetVisca(body.get(), visca.get()) == nullptr || !Wrap(message, messageId, body.get())) {
        CONF_MSG_ERROR("ConfMsgConstructVisca failed - ParserMsgConstructVisca failed.");
        return nullptr;
    }
    return message;
}

// Both pointers stay owned by the message. They are written before the check for missing fields,
// and msgType only after it, so none of them counts unless ZET_TRUE is returned.
ZetBool ZetCsConfMsgGetVisca(const ZetCsConfMsgParserMessage *message, const ZetString **cameraId,
                             ZetCsConfMsgParserViscaType *msgType, const ZetDataBuffer **data) {
    const ZetCsConfMsgParserBody *body = Body(message, ZET_CS_CONF_MSG_VISCA);
    if (body == nullptr || cameraId == nullptr || msgType == nullptr || data == nullptr)
        return ZET_FALSE;
    *cameraId = ZetCsConfMsgParserViscaMsgTypeGetCameraId(&body->value.Visca);
    *data = ZetCsConfMsgParserViscaMsgTypeGetMsg(&body->value.Visca);
    if (*cameraId == nullptr || *data == nullptr) {
        CONF_MSG_ERROR("ConfMsgGetVisca failed - required parameter missing.");
        return ZET_FALSE;
    }
    *msgType = body->value.Visca.MsgType;
    return ZET_TRUE;
}

ZetCsConfMsgParserMessage *ZetCsConfMsgConstructText(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                                     const ZetString *text, ZetBool broadcast) {
    if (message == nullptr || text == nullptr)
        return nullptr;
    Intermediate<ZetCsConfMsgParserTextMsgType> textMsg(CsConfMsgHeap());
    // The broadcast field is written only for ZET_TRUE. Otherwise it is left out, which
    // ZetCsConfMsgGetText reads as ZET_FALSE, so both cases survive the round trip.
    if (ZetCsConfMsgParserTextMsgTypeSetText(textMsg.get(), text) == nullptr ||
        (broadcast == ZET_TRUE && ZetCsConfMsgParserTextMsgTypeSetBroadcast(textMsg.get(), ZET_TRUE) == nullptr)) {
        CONF_MSG_ERROR("ConfMsgConstructText failed - ParserTextMsgTypeConstructWithString_ failed.");
        return nullptr;
    }
    Intermediate<ZetCsConfMsgParserBody> body(CsConfMsgHeap());
    if (ZetCsConfMsgParserBodySetTextMsg(body.get(), textMsg.get()) == nullptr ||
        !Wrap(message, messageId, body.get())) {
        CONF_MSG_ERROR("ConfMsgConstructText failed - ParserMsgConstructTextMsg failed.");
        return nullptr;
    }
    return message;
}

// The text is required and points into the message; the broadcast flag is optional.
ZetBool ZetCsConfMsgGetText(const ZetCsConfMsgParserMessage *message, const ZetString **text, ZetBool *broadcast) {
    const ZetCsConfMsgParserBody *body = Body(message, ZET_CS_CONF_MSG_TEXT);
    if (body == nullptr || text == nullptr || broadcast == nullptr)
        return ZET_FALSE;
    *text = ZetCsConfMsgParserTextMsgTypeGetText(&body->value.TextMsg);
    if (*text == nullptr) {
        CONF_MSG_ERROR("ConfMsgGetText failed - required parameter missing.");
        return ZET_FALSE;
    }
    // Null means that the sender left the flag out. The test for null must come first, and the
    // result is always exactly ZET_TRUE or ZET_FALSE.
    const ZetBool *given = ZetCsConfMsgParserTextMsgTypeGetBroadcast(&body->value.TextMsg);
    *broadcast = given != nullptr && *given ? ZET_TRUE : ZET_FALSE;
    return ZET_TRUE;
}

// Stream and off are both required, because neither has a default that could be assumed. The
// outputs are written only after both were found, so a failed call leaves the caller's variables
// alone.
ZetBool ZetCsConfMsgGetMediaOff(const ZetCsConfMsgParserMessage *message, ZetCsConfMsgParserStreamType *stream,
                                ZetBool *off, ZetBool *broadcast) {
    const ZetCsConfMsgParserBody *body = Body(message, ZET_CS_CONF_MSG_MEDIA_OFF);
    if (body == nullptr || stream == nullptr || off == nullptr || broadcast == nullptr)
        return ZET_FALSE;
    const ZetCsConfMsgParserMediaOffType *mediaOff = &body->value.MediaOff;
    const ZetCsConfMsgParserStreamType *given = ZetCsConfMsgParserMediaOffTypeGetStream(mediaOff);
    if (given == nullptr) {
        CONF_MSG_ERROR("GetMediaOff failed - required stream parameter missing.");
        return ZET_FALSE;
    }
    // The getter returns a pointer so that an absent field differs from one that is present and
    // false; only the absent one is an error here.
    const ZetBool *isOff = ZetCsConfMsgParserMediaOffTypeGetOff(mediaOff);
    if (isOff == nullptr) {
        CONF_MSG_ERROR("GetMediaOff failed - required mediaOff parameter missing.");
        return ZET_FALSE;
    }
    // Optional, as in the text message: absent reads as ZET_FALSE.
    const ZetBool *all = ZetCsConfMsgParserMediaOffTypeGetBroadcast(mediaOff);
    *stream = *given;
    *off = *isOff ? ZET_TRUE : ZET_FALSE;
    *broadcast = all != nullptr && *all ? ZET_TRUE : ZET_FALSE;
    return ZET_TRUE;
}

#undef CONF_MSG_ERROR
