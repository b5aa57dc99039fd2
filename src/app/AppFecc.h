// Far-end camera control, pinning, the conference's recording state and chat
// for the application logic. One module state per process. It speaks through
// the conference-server client (conference data and messages) and through its
// own Glix client "ConfInfoUpdate" (application data "Camera" or conference
// data "Recording"), and reports to the page with out-events 2100 to 2104,
// 2600 and 2601.
//
// Threads: in-events, init and uninit on the event thread, requests on the
// caller's, Glix events on "GLIX", conference data and renderer callbacks on
// theirs. One module lock covers the camera list, the remembered participant,
// the flags and the data id. The renderer's participants are read before the
// lock is taken and out-events go out after it is released, so a renderer
// callback into the module never waits on a lock the module holds while
// waiting on the renderer.
#pragma once

#include <stdint.h>

#include "Os/ZetTimer.h"
#include "Os/ZetTypes.h"
#include "ProtocolStack/ZetProtocolMessage.h"
#include "client/ZetClientUtils.h"
#include "conference-server/AppGlixClient.h"

struct AppLogic;
struct ZetAppRenderer;
struct ZetLocalParticipant;
struct ZetCsConfClient;

#define APP_FECC_MAX_PARTICIPANTS 24u
#define APP_FECC_URI_SIZE 257u
#define APP_FECC_VISCA_SIZE 256u
#define APP_FECC_VISCA_HALF 128u

// What the module asks of the renderer and the local participant; the real
// ones by default, stand-ins in tests.
typedef void (*AppFeccConferenceDataCallback)(struct ZetLocalParticipant *participant, const char *senderUri,
                                              const char *name, const char *content, void *userData);
typedef struct AppFeccOperations {
    // Fills the list with the renderer's remote participants, one reference each.
    void (*getRemoteParticipants)(struct ZetAppRenderer *renderer, ZetVector_ZetRemoteParticipant *list);
    ZetBool (*setVideoMode)(struct ZetAppRenderer *renderer, const ZetRemoteSource *source, uint32_t mode);
    ZetBool (*pinVideo)(struct ZetAppRenderer *renderer, const ZetRemoteSource *source, uint32_t mode);
    ZetBool (*registerDataHandler)(struct ZetLocalParticipant *participant, const char *name,
                                   ZetGenericDataCallback handler, void *userData);
    void (*setConferenceDataCallback)(struct ZetLocalParticipant *participant, AppFeccConferenceDataCallback callback);
    // 0 sent.
    uint32_t (*sendApplicationData)(struct ZetLocalParticipant *participant, const char *name, const char *text,
                                    ZetSizeT length);
    uint32_t (*sendGenericData)(struct ZetLocalParticipant *participant, const char *name, const char *text);
} AppFeccOperations;
// Null restores the real operations. Set while the module is not initialised.
void AppFeccSetOperations(const AppFeccOperations *operations);

// When the call's participant objects are built; a module still initialised
// from the previous call lets go of that call's conference client first.
void AppFeccConfClientInit(struct AppLogic *logic, struct ZetLocalParticipant *participant,
                           struct ZetAppRenderer *renderer, ZetTimerManager *timerManager);
// After a successful join: publishes the camera and subscribes, as the settings say.
void AppFeccSubscribeNotifyFeccEvent(void);
void AppFeccClearSelectedParticipant(void);
// Before the call's participant is destroyed: nothing is sent on it or read
// from it afterwards; the Glix client stays for the next call.
void AppFeccConferenceEnded(void);
// Clears the module; stops and destroys the Glix client.
void AppFeccUninit(void);

// A participant's video source was added (privacy 0) or removed (1).
void AppFeccSetParticipantState(struct AppLogic *logic, const char *uri, uint8_t privacy);
// In-events 1400 and 1401 (their records) and 2000, 2001.
ZetBool AppFeccSendCameraControl(struct AppLogic *logic, const void *record, uint32_t size);
ZetBool AppFeccSetParticipantVideoMode(struct AppLogic *logic, const void *record, uint32_t size);
ZetBool AppFeccSendBroadcastTextMessage(const char *text);
ZetBool AppFeccSendPrivateTextMessage(const void *record, uint32_t size);
// The in-events above on the event thread; ZET_FALSE for any other.
struct AppLogicEvent;
ZetBool AppFeccOnGuiEvent(struct AppLogic *logic, const struct AppLogicEvent *event);
// Requests 101506 and 101507: 0 done, 2 wrong record size.
int32_t AppFeccOnGuiGetFeccListRequest(struct AppLogic *logic, void *record, uint32_t size);
int32_t AppFeccOnGuiGetGeneralConferenceInfoRequest(struct AppLogic *logic, void *record, uint32_t size);

// The entries of the module's callbacks, for the logic's wiring and for tests.
ZetBool feccInfoCb(const char *name, char *data, uint32_t length, void *userData, void *participant);
void GeneralConferenceDataCb(struct ZetLocalParticipant *participant, const char *senderUri, const char *name,
                             const char *content, void *userData);
void glixEvent(uint32_t event, AppGlixTransaction *transaction, void *userData);
void glixSend(const char *text, ZetSizeT length, void *userData, AppGlixTransaction *transaction);
// The module's conference client while initialised, else null.
struct ZetCsConfClient *AppFeccGetConfClient(void);
// The module's Glix client, or null.
AppGlixClient *AppFeccGetGlixClient(void);
