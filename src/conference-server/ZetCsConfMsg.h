// Conference messages ("ConfMsg"): the documents of ZetCsConfMsgParser.xsd that the
// participants of a conference and its router send each other as generic data — far-end
// camera control, VISCA pass-through, text, and the router's media requests. Builds,
// reads, parses and writes them; the version written is "1.0.2".
//
// Stateless: any thread may use its own records. Failures log at ERROR in
// "ZetCsConfMsg". Every record is built on the process's default heap.
#pragma once

#include "ZetCsConfMsgParser.h"

// Counted: base utilities, Os, XML binder, conference-server utilities; registers the
// "ZetCsConfMsg" log category and keeps the version text and its numbers.
ZetBool ZetCsConfMsgInitialize(void);
void ZetCsConfMsgUninitialize(void);
// "1.0.2" and its numbers, while the module is initialised.
const char *ZetCsConfMsgVersion(void);
void ZetCsConfMsgVersionNumbers(uint32_t *major, uint32_t *minor, uint32_t *sub);

// The body's alternative: 0 none, 1 Camera, 2 Visca, 3 TextMsg, 4 BlockMedia,
// 5 MediaOff, 6 an element this schema does not know.
enum {
    ZET_CS_CONF_MSG_NONE = 0,
    ZET_CS_CONF_MSG_CAMERA = ZETCSCONFMSGPARSERBODY_Camera,
    ZET_CS_CONF_MSG_VISCA = ZETCSCONFMSGPARSERBODY_Visca,
    ZET_CS_CONF_MSG_TEXT = ZETCSCONFMSGPARSERBODY_TextMsg,
    ZET_CS_CONF_MSG_BLOCK_MEDIA = ZETCSCONFMSGPARSERBODY_BlockMedia,
    ZET_CS_CONF_MSG_MEDIA_OFF = ZETCSCONFMSGPARSERBODY_MediaOff,
    ZET_CS_CONF_MSG_UNKNOWN = ZETCSCONFMSGPARSERBODY_unparsed,
};

// Camera movements last 1 to this many units; 0 asks for the longest.
enum { ZET_CS_CONF_MSG_CAMERA_TIMEOUT_MAX = 800 };

// A new message from a peer's text of `length` bytes, or null (null text, length 0,
// any parse error, an enumeration text outside its list); released with Delete.
ZetCsConfMsgParserMessage *ZetCsConfMsgCreateFromXml(const void *text, ZetSizeT length);
void ZetCsConfMsgDelete(ZetCsConfMsgParserMessage *message);
// Releases the members of a message built in caller storage.
void ZetCsConfMsgDestruct(ZetCsConfMsgParserMessage *message);
uint32_t ZetCsConfMsgGetType(const ZetCsConfMsgParserMessage *message);
// Constructs text and writes the whole document, the root prefixed and its namespace
// declared; null (text holding nothing) on failure. The caller destructs text.
ZetString *ZetCsConfMsgEncodeToXml(ZetString *text, const ZetCsConfMsgParserMessage *message);

// A camera Start in caller storage, or null. Directions may be null, at least one is
// given; timeout 0 stands for 800, above 800 builds nothing.
ZetCsConfMsgParserMessage *ZetCsConfMsgConstructCameraStart(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                                            const ZetString *cameraId,
                                                            const ZetCsConfMsgParserCameraPanType *pan,
                                                            const ZetCsConfMsgParserCameraTiltType *tilt,
                                                            const ZetCsConfMsgParserCameraZoomType *zoom,
                                                            const ZetCsConfMsgParserCameraFocusType *focus,
                                                            uint32_t timeout);
ZetBool ZetCsConfMsgGetCameraCommand(const ZetCsConfMsgParserMessage *message,
                                     ZetCsConfMsgParserCameraCommandType *command);
// The CameraId text, owned by the message.
ZetBool ZetCsConfMsgGetCameraId(const ZetCsConfMsgParserMessage *message, const ZetString **cameraId);
// A Start's timeout (1 to 800) and a pointer into the message per direction, null when
// absent; false for another message, a timeout missing or out of range, or no direction.
ZetBool ZetCsConfMsgGetCameraStart(const ZetCsConfMsgParserMessage *message,
                                   const ZetCsConfMsgParserCameraPanType **pan,
                                   const ZetCsConfMsgParserCameraTiltType **tilt,
                                   const ZetCsConfMsgParserCameraZoomType **zoom,
                                   const ZetCsConfMsgParserCameraFocusType **focus, uint32_t *timeout);

// A VISCA message in caller storage sharing data's bytes, or null.
ZetCsConfMsgParserMessage *ZetCsConfMsgConstructVisca(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                                      const ZetString *cameraId, ZetCsConfMsgParserViscaType msgType,
                                                      const ZetDataBuffer *data);
// Pointers to the CameraId text and the Msg bytes, owned by the message.
ZetBool ZetCsConfMsgGetVisca(const ZetCsConfMsgParserMessage *message, const ZetString **cameraId,
                             ZetCsConfMsgParserViscaType *msgType, const ZetDataBuffer **data);

// A text message in caller storage; Broadcast "true" is written only for broadcast 1.
ZetCsConfMsgParserMessage *ZetCsConfMsgConstructText(ZetCsConfMsgParserMessage *message, uint32_t messageId,
                                                     const ZetString *text, ZetBool broadcast);
// The Text, owned by the message, and Broadcast (false when absent).
ZetBool ZetCsConfMsgGetText(const ZetCsConfMsgParserMessage *message, const ZetString **text, ZetBool *broadcast);

// A MediaOff's stream, Off and Broadcast (false when absent).
ZetBool ZetCsConfMsgGetMediaOff(const ZetCsConfMsgParserMessage *message, ZetCsConfMsgParserStreamType *stream,
                                ZetBool *off, ZetBool *broadcast);
