// One call's context: the SCIP stack with its listeners, the payload formats
// the endpoint offers, the local participant with its three media connections
// (optionally secured), the codec plug-ins, the statistics record and an echo
// suppressor. It turns the local participant's call events into the
// application's callbacks and picks the audio format the endpoint sends.
// The caller keeps a one-pointer handle; every operation takes its address.
#pragma once

#include "Os/ZetTypes.h"
#include "Os/ZetUri.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "Signaling/ZetMedia.h"
#include "appframework/ZetStatisticsWindow.h"
#include "audio/ZetAudioAES.h"
#include "client/ZetLocalParticipant.h"
#include "transport/ZetTransportAddress.h"

struct ZetAppParticipant;
typedef struct ZetAppParticipant *ZetAppParticipantHandle;

typedef void (*ZetAppParticipantCallback)(ZetAppParticipantHandle *handle, void *userData);
typedef void (*ZetAppParticipantDisconnectCallback)(ZetAppParticipantHandle *handle, uint32_t flag, void *userData);
typedef void (*ZetAppParticipantStatusCallback)(ZetAppParticipantHandle *handle, uint32_t value, void *userData);

// DSCP values per media type; values outside 0..63 are not applied.
typedef struct ZetAppPrecedence {
    int32_t audio, video, application, message, text, oam, signaling;
} ZetAppPrecedence;

typedef struct ZetAppParticipant {
    ZetScipSignalingStack stack;
    ZetVector_ZetMedia videoFormats;
    ZetVector_ZetMedia audioFormats;
    ZetLocalParticipant localParticipant;
    ZetStatisticsWindow statistics;
    ZetAppParticipantCallback joinAck;
    ZetAppParticipantCallback joinNAck;
    ZetAppParticipantDisconnectCallback remoteDisconnect;
    ZetAppParticipantCallback leaveAck;
    ZetAppParticipantStatusCallback status;
    ZetAudioAES *aes;
    uint32_t narrowAudio; // 1: send audio at 16000 Hz at most
    void *userData;
    // Incoming calls are answered only from this router; null refuses them all.
    ZetUri *expectedRouter;
    ZetAppParticipantHandle *handle;
} ZetAppParticipant;

// The video preference that makes the audio narrow.
#define ZET_APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH 3u

// Null, with the handle cleared and nothing left, on failure. stunServer,
// precedence (when precedenceSet is false) and srtpFactory may be null; a
// factory secures all three media connections. With no signalling address
// the participant is built all the same, and nobody can call in.
ZetAppParticipantHandle *ZetAppParticipantConstructEx(ZetAppParticipantHandle *handle, const char *displayName,
                                                      const ZetUri *localUri,
                                                      const ZetVector_ZetTransportAddress *signalingAddresses,
                                                      const ZetVector_ZetTransportAddress *mediaAddresses,
                                                      ZetBool useIce, const char *stunServer, uint32_t narrowAudio,
                                                      ZetBool precedenceSet, const ZetAppPrecedence *precedence,
                                                      struct SrtpFactory *srtpFactory, void *userData);
void ZetAppParticipantDestruct(ZetAppParticipantHandle *handle);
ZetLocalParticipant *ZetAppParticipantGetLocalParticipant(ZetAppParticipantHandle *handle);

ZetBool ZetAppParticipantSetEncoderPlugIn(ZetAppParticipantHandle *handle, const char *name,
                                          const ZetEncoderPlugInType *type, uintptr_t arg);
ZetBool ZetAppParticipantSetDecoderPlugIn(ZetAppParticipantHandle *handle, const char *name,
                                          const ZetDecoderPlugInType *type, uintptr_t arg);

void ZetAppParticipantSetJoinAckCallback(ZetAppParticipantHandle *handle, ZetAppParticipantCallback callback);
void ZetAppParticipantSetJoinNAckCallback(ZetAppParticipantHandle *handle, ZetAppParticipantCallback callback);
void ZetAppParticipantSetRemoteDisconnectCallback(ZetAppParticipantHandle *handle,
                                                  ZetAppParticipantDisconnectCallback callback);
void ZetAppParticipantSetLeaveAckCallback(ZetAppParticipantHandle *handle, ZetAppParticipantCallback callback);
void ZetAppParticipantSetStatusCallback(ZetAppParticipantHandle *handle, ZetAppParticipantStatusCallback callback);
// The router the application logic expects this call from; a copy is kept.
ZetBool ZetAppParticipantSetExpectedRouter(ZetAppParticipantHandle *handle, const ZetUri *router);

ZetBool ZetAppParticipantJoin(ZetAppParticipantHandle *handle, const ZetUri *router);
ZetBool ZetAppParticipantLeave(ZetAppParticipantHandle *handle);

// These accept a null handle or participant and pass a null suppressor on.
ZetAudioAES *ZetAppParticipantGetAes(ZetAppParticipantHandle *handle);
void ZetAppParticipantSetAesOn(ZetAppParticipantHandle *handle);
void ZetAppParticipantSetAesOff(ZetAppParticipantHandle *handle);
ZetBool ZetAppParticipantIsAesOn(ZetAppParticipantHandle *handle);
void ZetAppParticipantResetAes(ZetAppParticipantHandle *handle, int32_t reason);
int32_t ZetAppParticipantGetEchoCoupling(ZetAppParticipantHandle *handle);
