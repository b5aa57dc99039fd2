// The conference data store: the cameras, recorders, routers and participants that the
// conference router reports, in four tables. A Notify message is applied table by
// table; every change is also written as an entry of a result message of the same
// schema, so the caller learns exactly what was added, changed and removed.
//
// Each table keeps a unique key index and string-keyed side indexes (participant URI,
// endpoint, focus identity) whose nodes the record remembers, so removal is direct. A
// failed operation leaves its table and its result list as they were, apart from the
// "old ... lost" cases that it logs. No lock: the owner serialises every call on a store.
// Logs go to the "ZetCsConfData" category.
#pragma once

#include "Os/ZetStringContainers.h"
#include "conference-server/ZetCsConfDataMessage.h"

typedef ZetUnorderedNode_ZetString__ZetVoidPtr ZetCsConfDataIndexNode;

// Cameras and recorders share one record layout; the recorder adds its status flags.
typedef struct ZetCsConfDataCamera {
    ZetString altId;
    ZetString participantUri;
    ZetString focusId; // empty when none
    ZetString cameraId;
    ZetString name;
    ZetString type;
    ZetString control;
    ZetString source;
    ZetString status;
    void *table;                      // null while outside a table
    ZetCsConfDataIndexNode *keyNode;
    ZetCsConfDataIndexNode *sideNode; // in the focus index with a focus, else the participant index
} ZetCsConfDataCamera;

typedef struct ZetCsConfDataRecorder {
    ZetCsConfDataCamera device; // recorderId in device.cameraId
    uint32_t statusFlags;
} ZetCsConfDataRecorder;

typedef struct ZetCsConfDataCameraTable {
    ZetAllocator *allocator;
    ZetUnordered_ZetString__ZetVoidPtr keyIndex;
    ZetUnordered_ZetString__ZetVoidPtr participantIndex; // records without focus, several per URI
    ZetUnordered_ZetString__ZetVoidPtr focusIndex;       // several per focus identity
} ZetCsConfDataCameraTable;

typedef struct ZetCsConfDataRecorderTable {
    ZetCsConfDataCameraTable devices;
    uint32_t recordingCount;  // recorders whose flags hold Recording
    uint32_t webcastingCount; // recorders whose flags hold WebCasting
} ZetCsConfDataRecorderTable;

enum {
    ZET_CS_CONF_DATA_RECORDER_ERROR = 0x1,
    ZET_CS_CONF_DATA_RECORDER_RECORDING = 0x2,
    ZET_CS_CONF_DATA_RECORDER_WEBCASTING = 0x4,
    ZET_CS_CONF_DATA_RECORDER_PAUSED = 0x8,
    ZET_CS_CONF_DATA_RECORDER_UNKNOWN = 0xFFFFFFF0u,
};

typedef struct ZetCsConfDataParticipant {
    ZetString altId;
    ZetString endpointId;
    ZetString participantUri;
    ZetString userId; // empty when not given
    uint32_t clientType;
    ZetString focusId; // not empty: an indirect participant, reported under a focus
    uint32_t clearance;
    uint32_t job;
    ZetBool videoBlocked;
    ZetBool audioBlocked;
    ZetBool shareBlocked;
    void *table;
    ZetCsConfDataIndexNode *keyNode;
    ZetCsConfDataIndexNode *endpointNode;
    ZetCsConfDataIndexNode *sideNode; // focus index with a focus, else participant index
} ZetCsConfDataParticipant;

typedef struct ZetCsConfDataParticipantTable {
    ZetAllocator *allocator;
    ZetUnordered_ZetString__ZetVoidPtr keyIndex;
    ZetUnordered_ZetString__ZetVoidPtr endpointIndex;
    ZetUnordered_ZetString__ZetVoidPtr participantIndex; // unique, participants without focus
    ZetUnordered_ZetString__ZetVoidPtr focusIndex;       // several per focus identity
} ZetCsConfDataParticipantTable;

struct ZetCsConfDataRouter;

// One entry per router and rule whose indication is not DC.
typedef struct ZetCsConfDataRuleQueueEntry {
    ZetSizeT position;
    ZetTime setTime;
    struct ZetCsConfDataRouter *router;
} ZetCsConfDataRuleQueueEntry;

// A max-heap of entries by set time: the head is the router whose rule was set last.
typedef struct ZetCsConfDataRuleQueue {
    ZetCsConfDataRuleQueueEntry **entries;
    ZetSizeT size;
    ZetSizeT capacity;
} ZetCsConfDataRuleQueue;

typedef struct ZetCsConfDataRule {
    ZetCsConfDataParserOnJoinType indication;
    int64_t age;
    ZetTime receiveTime; // monotonic nanoseconds
    ZetTime setTime;     // receiveTime - age
} ZetCsConfDataRule;

typedef struct ZetCsConfDataRouter {
    ZetString routerId;
    ZetString focusId; // empty when none
    ZetCsConfDataRule rules[ZET_CS_CONF_DATA_ON_JOIN_RULES];
    void *table;
    ZetCsConfDataIndexNode *keyNode;
    ZetCsConfDataIndexNode *focusNode;
    ZetCsConfDataRuleQueueEntry *queueEntries[ZET_CS_CONF_DATA_ON_JOIN_RULES]; // null for DC
} ZetCsConfDataRouter;

typedef struct ZetCsConfDataRouterTable {
    ZetAllocator *allocator;
    ZetUnordered_ZetString__ZetVoidPtr keyIndex;
    ZetUnordered_ZetString__ZetVoidPtr focusIndex;
    ZetCsConfDataRouter *routerWithoutFocus; // at most one router has no focus identity
    ZetCsConfDataRuleQueue queues[ZET_CS_CONF_DATA_ON_JOIN_RULES];
} ZetCsConfDataRouterTable;

typedef struct ZetCsConfData {
    ZetCsConfDataCameraTable cameras;
    ZetCsConfDataRecorderTable recorders;
    ZetCsConfDataRouterTable routers;
    ZetCsConfDataParticipantTable participants;
} ZetCsConfData;

// Counted: base utilities, Os, XML binder, conference-server utilities; registers the
// "ZetCsConfData" log category.
ZetBool ZetCsConfDataInitialize(void);
void ZetCsConfDataUninitialize(void);

// Fills the caller's storage; null when a table cannot be built.
ZetCsConfData *ZetCsConfDataConstruct(ZetCsConfData *store);
// The same over another allocator for the records and indexes (tests of failure paths).
ZetCsConfData *ZetCsConfDataConstructWithAllocator(ZetCsConfData *store, ZetAllocator *allocator);
void ZetCsConfDataDestruct(ZetCsConfData *store);
// Applies a Notify to the four tables, camera, recorder, router, participant, putting
// each table's changes into resultMessage (built without tables); changed is set to 1
// when at least one table was put there. focusId may be null. A table that fails is
// logged and the next is still applied.
ZetBool ZetCsConfDataRecvdNotify(ZetCsConfData *store, const ZetCsConfDataParserMessage *message,
                                 const ZetString *focusId, ZetCsConfDataParserMessage *resultMessage,
                                 ZetBool *changed);

// Camera and recorder tables. Text arguments may be null ("not given").
ZetBool ZetCsConfDataCameraDataRecvdNotify(ZetCsConfDataCameraTable *table, const ZetCsConfDataParserMessage *message,
                                           const ZetString *focusId, ZetCsConfDataParserMessage *resultMessage,
                                           ZetBool *changed);
// Every text but focusId is required.
ZetBool ZetCsConfDataCameraDataAddWithResultList(ZetCsConfDataCameraTable *table, const ZetString *altId,
                                                 const ZetString *cameraId, const ZetString *name,
                                                 const ZetString *type, const ZetString *control,
                                                 const ZetString *source, const ZetString *status,
                                                 const ZetString *participantUri, const ZetString *focusId,
                                                 ZetCsConfDataCameraList *resultList);
// True also when the camera was not there.
ZetBool ZetCsConfDataCameraDataRemoveWithResultList(ZetCsConfDataCameraTable *table, const ZetString *altId,
                                                    const ZetString *cameraId, const ZetString *participantUri,
                                                    const ZetString *focusId, ZetCsConfDataCameraList *resultList);
ZetBool ZetCsConfDataCameraDataChangeWithResultList(ZetCsConfDataCameraTable *table, const ZetString *altId,
                                                    const ZetString *cameraId, const ZetString *name,
                                                    const ZetString *type, const ZetString *control,
                                                    const ZetString *source, const ZetString *status,
                                                    const ZetString *participantUri, const ZetString *focusId,
                                                    ZetCsConfDataCameraList *resultList);
ZetBool ZetCsConfDataCameraDataClearWithResultList(ZetCsConfDataCameraTable *table, const ZetString *participantUri,
                                                   const ZetString *focusId, ZetCsConfDataCameraList *resultList);
// Appends an Add entry per camera; the number appended.
ZetSizeT ZetCsConfDataCameraDataGetList(const ZetCsConfDataCameraTable *table, ZetCsConfDataCameraList *list);

ZetBool ZetCsConfDataRecorderDataRecvdNotify(ZetCsConfDataRecorderTable *table,
                                             const ZetCsConfDataParserMessage *message, const ZetString *focusId,
                                             ZetCsConfDataParserMessage *resultMessage, ZetBool *changed);
ZetBool ZetCsConfDataRecorderDataAddWithResultList(ZetCsConfDataRecorderTable *table, const ZetString *altId,
                                                   const ZetString *recorderId, const ZetString *name,
                                                   const ZetString *type, const ZetString *control,
                                                   const ZetString *source, const ZetString *status,
                                                   const ZetString *participantUri, const ZetString *focusId,
                                                   ZetCsConfDataRecorderList *resultList);
ZetBool ZetCsConfDataRecorderDataRemoveWithResultList(ZetCsConfDataRecorderTable *table, const ZetString *altId,
                                                      const ZetString *recorderId, const ZetString *participantUri,
                                                      const ZetString *focusId, ZetCsConfDataRecorderList *resultList);
ZetBool ZetCsConfDataRecorderDataChangeWithResultList(ZetCsConfDataRecorderTable *table, const ZetString *altId,
                                                      const ZetString *recorderId, const ZetString *name,
                                                      const ZetString *type, const ZetString *control,
                                                      const ZetString *source, const ZetString *status,
                                                      const ZetString *participantUri, const ZetString *focusId,
                                                      ZetCsConfDataRecorderList *resultList);
ZetBool ZetCsConfDataRecorderDataClearWithResultList(ZetCsConfDataRecorderTable *table,
                                                     const ZetString *participantUri, const ZetString *focusId,
                                                     ZetCsConfDataRecorderList *resultList);
ZetSizeT ZetCsConfDataRecorderDataGetList(const ZetCsConfDataRecorderTable *table, ZetCsConfDataRecorderList *list);
// Flags of a RecorderStatus text: space-separated words, each matching a keyword it
// begins ("Rec" is Recording); an unknown word sets ZET_CS_CONF_DATA_RECORDER_UNKNOWN.
uint32_t ZetCsConfDataRecorderStatusParse(const ZetString *status);

// Participant table. Add: altId, endpointId, participantUri and the six values are
// required, userId and focusId optional. directOnly refuses an indirect participant
// when no focusId is given.
ZetBool ZetCsConfDataParticipantDataRecvdNotify(ZetCsConfDataParticipantTable *table,
                                                const ZetCsConfDataParserMessage *message, const ZetString *focusId,
                                                ZetCsConfDataParserMessage *resultMessage, ZetBool *changed);
ZetBool ZetCsConfDataParticipantDataAddWithResultList(ZetCsConfDataParticipantTable *table, const ZetString *altId,
                                                      const ZetString *endpointId, const ZetString *userId,
                                                      const uint32_t *clientType, const uint32_t *clearance,
                                                      const uint32_t *job, const ZetBool *videoBlocked,
                                                      const ZetBool *audioBlocked, const ZetBool *shareBlocked,
                                                      const ZetString *participantUri, const ZetString *focusId,
                                                      ZetCsConfDataParticipantList *resultList);
ZetBool ZetCsConfDataParticipantDataRemoveWithResultList(ZetCsConfDataParticipantTable *table, const ZetString *altId,
                                                         const ZetString *focusId, ZetBool directOnly,
                                                         ZetCsConfDataParticipantList *resultList);
ZetBool ZetCsConfDataParticipantDataChangeWithResultList(ZetCsConfDataParticipantTable *table, const ZetString *altId,
                                                         const uint32_t *clearance, const uint32_t *job,
                                                         const ZetBool *videoBlocked, const ZetBool *audioBlocked,
                                                         const ZetBool *shareBlocked, const ZetString *participantUri,
                                                         const ZetString *focusId, ZetBool directOnly,
                                                         ZetCsConfDataParticipantList *resultList);
ZetBool ZetCsConfDataParticipantDataClearWithResultList(ZetCsConfDataParticipantTable *table,
                                                        const ZetString *participantUri, const ZetString *focusId,
                                                        ZetCsConfDataParticipantList *resultList);

// Router table. Rules are (indication, age) pairs in the order of the
// ZET_CS_CONF_DATA_*_ON_JOIN numbers; Add needs all five, Change takes those given (an
// absent age is 0). Set time = monotonic receive time - age (a negative age counts 0).
typedef struct ZetCsConfDataRulePair {
    const ZetCsConfDataParserOnJoinType *indication;
    const int64_t *age;
} ZetCsConfDataRulePair;
ZetBool ZetCsConfDataRouterDataRecvdNotify(ZetCsConfDataRouterTable *table, const ZetCsConfDataParserMessage *message,
                                           const ZetString *focusId, ZetCsConfDataParserMessage *resultMessage,
                                           ZetBool *changed);
ZetBool ZetCsConfDataRouterDataAddWithResultList(ZetCsConfDataRouterTable *table, const ZetString *routerId,
                                                 const ZetCsConfDataRulePair rules[ZET_CS_CONF_DATA_ON_JOIN_RULES],
                                                 const ZetString *focusId, ZetCsConfDataRouterList *resultList);
ZetBool ZetCsConfDataRouterDataRemoveWithResultList(ZetCsConfDataRouterTable *table, const ZetString *routerId,
                                                    const ZetString *focusId, ZetCsConfDataRouterList *resultList);
ZetBool ZetCsConfDataRouterDataChangeWithResultList(ZetCsConfDataRouterTable *table, const ZetString *routerId,
                                                    const ZetCsConfDataRulePair rules[ZET_CS_CONF_DATA_ON_JOIN_RULES],
                                                    const ZetString *focusId, ZetCsConfDataRouterList *resultList);
// False for a null focusId.
ZetBool ZetCsConfDataRouterDataClearWithResultList(ZetCsConfDataRouterTable *table, const ZetString *focusId,
                                                   ZetCsConfDataRouterList *resultList);
// Takes the router's entry out of that rule's queue and, unless the indication is DC,
// puts one in at the rule's current set time.
ZetBool ZetCsConfDataRouterTableUpdateVideoBlockOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router);
ZetBool ZetCsConfDataRouterTableUpdateAudioBlockOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router);
ZetBool ZetCsConfDataRouterTableUpdateShareBlockOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router);
ZetBool ZetCsConfDataRouterTableUpdateVideoOffOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router);
ZetBool ZetCsConfDataRouterTableUpdateAudioOffOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router);
// The router whose rule was set last, or null when no router has that rule active.
ZetCsConfDataRouter *ZetCsConfDataRouterTableNewest(const ZetCsConfDataRouterTable *table, int rule);
