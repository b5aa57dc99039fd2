// The conference-server client: this endpoint's side of the conference data ("ConfData")
// and conference messages ("ConfMsg") that travel as generic data of the joined
// conference. It publishes the local camera, sends camera control, VISCA and text,
// keeps the router's tables in its store and reports through a table of callbacks.
//
// Received data arrives on the conference's signalling thread, sends and store reads
// come from application threads. The lock guards the two message numbers, the store and
// the published cameras only; messages are built, sent and handed to callbacks outside
// it, so a callback may call back into the client. Camera control (Start, Stop,
// Continue, VISCA Command) reaches the application only for a camera this client
// published and from a participant of the conference or the router.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetUri.h"
#include "client/ZetClientUtils.h"
#include "conference-server/ZetCsConfData.h"
#include "conference-server/ZetCsConfMsg.h"

typedef struct ZetLocalParticipant ZetLocalParticipant;
struct ZetCsConfClient;

// How a client reaches its local participant: the client library's local participant
// functions, or stand-ins in tests. A null operation fails what needs it.
typedef struct ZetCsConfClientParticipantOps {
    // The participant's URI, or null while it has none.
    const ZetUri *(*getUri)(ZetLocalParticipant *participant);
    // The conference's participant of that URI in out with one reference, or null.
    ZetRemoteParticipant *(*findRemoteParticipant)(ZetLocalParticipant *participant, ZetRemoteParticipant *out,
                                                   const ZetUri *uri);
    void (*releaseRemoteParticipant)(ZetRemoteParticipant *participant);
    // Generic data to one participant or, for null, the whole conference: 0 sent, 2 not
    // in a conference, 3 refused.
    uint32_t (*sendGenericData)(ZetLocalParticipant *participant, ZetRemoteParticipant *destination,
                                const char *protocol, const char *text);
} ZetCsConfClientParticipantOps;

// Installed before clients are constructed; each client keeps the operations it was
// constructed with. Null installs none.
void ZetCsConfClientSetParticipantOps(const ZetCsConfClientParticipantOps *ops);

// Any may be null. sender is the sending participant's URI, null for the router;
// texts, bytes and lists are valid only during the call.
typedef struct ZetCsConfClientCallbacks {
    // Generic data under a protocol other than "ConfData" and "ConfMsg".
    void (*genericDataReceived)(ZetLocalParticipant *participant, const char *sender, const char *protocol,
                                const char *text, void *userValue);
    void (*cameraListChanged)(struct ZetCsConfClient *client, void *userData, ZetBool full,
                              const ZetCsConfDataCameraList *list);
    // Directions are null when absent; timeout 1 to 800.
    void (*cameraStartReceived)(struct ZetCsConfClient *client, void *userData, const char *sender,
                                const char *cameraId, const ZetCsConfMsgParserCameraPanType *pan,
                                const ZetCsConfMsgParserCameraTiltType *tilt,
                                const ZetCsConfMsgParserCameraZoomType *zoom,
                                const ZetCsConfMsgParserCameraFocusType *focus, uint32_t timeout);
    void (*cameraContinueReceived)(struct ZetCsConfClient *client, void *userData, const char *sender,
                                   const char *cameraId);
    void (*cameraStopReceived)(struct ZetCsConfClient *client, void *userData, const char *sender,
                               const char *cameraId);
    void (*viscaCommandReceived)(struct ZetCsConfClient *client, void *userData, const char *sender,
                                 const char *cameraId, const ZetDataBuffer *visca);
    void (*viscaResponseReceived)(struct ZetCsConfClient *client, void *userData, const char *sender,
                                  const char *cameraId, const ZetDataBuffer *visca);
    void (*recorderListChanged)(struct ZetCsConfClient *client, void *userData, ZetBool full,
                                const ZetCsConfDataRecorderList *list);
    void (*textReceived)(struct ZetCsConfClient *client, void *userData, const char *sender, const char *text,
                         ZetBool broadcast);
    void (*participantListChanged)(struct ZetCsConfClient *client, void *userData, ZetBool full,
                                   const ZetCsConfDataParticipantList *list);
    void (*routerListChanged)(struct ZetCsConfClient *client, void *userData, ZetBool full,
                              const ZetCsConfDataRouterList *list);
    void (*mediaOffReceived)(struct ZetCsConfClient *client, void *userData, const char *sender,
                             ZetCsConfMsgParserStreamType stream, ZetBool off);
} ZetCsConfClientCallbacks;

// Camera control capability words of a camera entry's CameraControl text.
enum : uint32_t {
    ZET_CS_CONF_CLIENT_CONTROL_CAMERA = 0x1, // pan, tilt, zoom and focus through conference messages
    ZET_CS_CONF_CLIENT_CONTROL_VISCA = 0x2,  // VISCA pass-through
    ZET_CS_CONF_CLIENT_CONTROL_OTHER = ~uint32_t(0x3),
};

typedef struct ZetCsConfClient {
    ZetMutex lock; // the two numbers, the store and publishedCameras
    ZetLocalParticipant *participant; // not owned
    ZetCsConfClientParticipantOps ops;
    ZetString participantUri;
    ZetString altId;
    ZetCsConfData store;
    ZetVector_ZetString publishedCameras; // camera ids this client published
    uint32_t confDataNumber;
    uint32_t confMsgNumber;
    ZetCsConfClientCallbacks callbacks;
    void *userData;
} ZetCsConfClient;

// Counted: base utilities, Os, conference-server utilities, conference messages and
// conference data; registers the "ZetCsConfClient" log category.
ZetBool ZetCsConfClientInitialize(void);
void ZetCsConfClientUninitialize(void);

// For a local participant that has a URI; null (logged, nothing kept) on failure and,
// silently, for null arguments. callbacks is copied.
ZetCsConfClient *ZetCsConfClientConstruct(ZetCsConfClient *client, ZetLocalParticipant *participant,
                                          const ZetCsConfClientCallbacks *callbacks, void *userData);
void ZetCsConfClientDestruct(ZetCsConfClient *client);
// The URI's user name, or its host when it has none; null without a host.
ZetString *ZetCsRouterConstructAltIdFromUri(ZetString *altId, const ZetUri *uri);

// The local participant's generic-data entry, on the signalling thread; userValue is
// only passed on to genericDataReceived.
void ZetCsConfClientGenericDataReceived(ZetCsConfClient *client, ZetLocalParticipant *participant,
                                        const char *sender, const char *protocol, const char *text,
                                        void *userValue);

// Senders: each uses up the next conference message number; false (logged) when the
// message cannot be built or sent. destination is a participant's URI text.
ZetBool ZetCsConfClientCameraDefaultControlStart(ZetCsConfClient *client, const char *destination,
                                                 const char *cameraId, const ZetCsConfMsgParserCameraPanType *pan,
                                                 const ZetCsConfMsgParserCameraTiltType *tilt,
                                                 const ZetCsConfMsgParserCameraZoomType *zoom,
                                                 const ZetCsConfMsgParserCameraFocusType *focus, uint32_t timeout);
ZetBool ZetCsConfClientCameraViscaControlCommand(ZetCsConfClient *client, const char *destination,
                                                 const char *cameraId, const ZetDataBuffer *visca);
ZetBool ZetCsConfClientCameraViscaControlResponse(ZetCsConfClient *client, const char *destination,
                                                  const char *cameraId, const ZetDataBuffer *visca);
// A null destination sends to everybody with Broadcast "true".
ZetBool ZetCsConfClientTextMessageSend(ZetCsConfClient *client, const char *destination, const char *text);
// Writes message and sends it under "ConfMsg" to destination, or to everybody for null.
ZetBool ZetCsConfClientConfMsgSend(const ZetCsConfMsgParserMessage *message, const char *destination,
                                   ZetCsConfClient *client);

// Publishes the local camera to the whole conference (an "Add" entry of a "Pub"
// message). controlFlags: ZET_CS_CONF_CLIENT_CONTROL_* bits; cameraStatus a camera
// status number of the conference data.
ZetBool ZetCsConfClientCameraPublish(ZetCsConfClient *client, ZetBool full, const char *cameraId,
                                     const char *cameraName, const char *cameraType, uint32_t controlFlags,
                                     const char *cameraSource, uint32_t cameraStatus);

// Appends every camera of the store as an "Add" entry; the number appended.
ZetSizeT ZetCsConfClientGetCameraList(ZetCsConfClient *client, ZetCsConfDataCameraList *list);
// Entry index with its control and status texts read as numbers; controlPresent,
// controlFlags, statusPresent and cameraStatus are required, the rest may be null.
ZetBool ZetCsConfClientCameraListGet(const ZetCsConfDataCameraList *list, ZetSizeT index,
                                     ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                     const ZetString **cameraId, const ZetString **cameraName,
                                     const ZetString **cameraType, ZetBool *controlPresent, uint32_t *controlFlags,
                                     const ZetString **cameraSource, ZetBool *statusPresent,
                                     uint32_t *cameraStatus, const ZetString **participantUri);
// Whether at least one recorder records or web-casts; either output may be null, a null
// client clears both.
void ZetCsConfClientGetRecordingState(ZetCsConfClient *client, ZetBool *recording, ZetBool *webcasting);
