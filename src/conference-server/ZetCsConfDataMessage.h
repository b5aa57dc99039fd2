// Conference data messages ("ConfData"): the records of ZetCsConfDataParser.xsd built,
// read, parsed and written; the four tables of a message; the entry lists per kind
// (cameras and recorders share one implementation, their members match); and the
// word vocabularies carried in text elements.
//
// Stateless: any thread may use its own records. Failures log at ERROR in
// "ZetCsConfData" (registered by the conference data module). A message is built on
// the process's default heap; entries and tables come from the allocator of the list or
// message they are added to.
#pragma once

#include "ZetCsConfDataParser.h"

typedef ZetVector_ZetCsConfDataParserCameraType ZetCsConfDataCameraList;
typedef ZetVector_ZetCsConfDataParserRecorderType ZetCsConfDataRecorderList;
typedef ZetVector_ZetCsConfDataParserParticipantType ZetCsConfDataParticipantList;
typedef ZetVector_ZetCsConfDataParserRouterType ZetCsConfDataRouterList;

// Fills the caller's storage: Version "1.0.1.0", the two numbers, nothing optional.
ZetCsConfDataParserMessage *ZetCsConfDataMessageConstruct(ZetCsConfDataParserMessage *message, uint32_t messageId,
                                                          ZetCsConfDataParserMessageTypes messageType);
void ZetCsConfDataMessageDestruct(ZetCsConfDataParserMessage *message);
// A new message from a peer's text of `length` bytes, or null (null text, length 0,
// any parse error); released with ZetCsConfDataMessageDelete.
ZetCsConfDataParserMessage *ZetCsConfDataMessageCreateFromXml(const void *text, ZetSizeT length);
void ZetCsConfDataMessageDelete(ZetCsConfDataParserMessage *message);
// The MessageType number; an unlisted text read as "Other" (3).
ZetCsConfDataParserMessageTypes ZetCsConfDataMessageGetType(const ZetCsConfDataParserMessage *message);
// Constructs text and writes the whole document, the root prefixed and its namespace
// declared; null (text holding nothing) on failure. The caller destructs text.
ZetString *ZetCsConfDataMessageEncodeToXml(ZetString *text, const ZetCsConfDataParserMessage *message);

// Tables. GetXTableFull: true when the table is present (its Full through `full` when
// given), false silently otherwise. GetXTable: the table's entries, owned by the message;
// false and logged when absent. AddXTable: a copy of `list` as the table with Full =
// full; false silently when the message has one already, false and logged when a step
// fails, the message then without that table and the caller's list untouched.
ZetBool ZetCsConfDataMessageGetCameraTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full);
ZetBool ZetCsConfDataMessageGetRecorderTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full);
ZetBool ZetCsConfDataMessageGetParticipantTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full);
ZetBool ZetCsConfDataMessageGetRouterTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full);
ZetBool ZetCsConfDataMessageGetCameraTable(const ZetCsConfDataParserMessage *message, ZetCsConfDataCameraList **list);
ZetBool ZetCsConfDataMessageGetRecorderTable(const ZetCsConfDataParserMessage *message,
                                             ZetCsConfDataRecorderList **list);
ZetBool ZetCsConfDataMessageGetParticipantTable(const ZetCsConfDataParserMessage *message,
                                                ZetCsConfDataParticipantList **list);
ZetBool ZetCsConfDataMessageGetRouterTable(const ZetCsConfDataParserMessage *message, ZetCsConfDataRouterList **list);
ZetBool ZetCsConfDataMessageAddCameraTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                           const ZetCsConfDataCameraList *list);
ZetBool ZetCsConfDataMessageAddRecorderTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                             const ZetCsConfDataRecorderList *list);
ZetBool ZetCsConfDataMessageAddParticipantTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                                const ZetCsConfDataParticipantList *list);
ZetBool ZetCsConfDataMessageAddRouterTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                           const ZetCsConfDataRouterList *list);

// Entry lists. GetSize: 0 for null. Remove: false for an index not below the size.
// Add appends a new entry or leaves the list unchanged (false). Get hands out pointers
// into the entry, valid while the list is unchanged; an optional output that is given
// receives null for an absent element.
ZetSizeT ZetCsConfDataMessageCameraListGetSize(const ZetCsConfDataCameraList *list);
ZetBool ZetCsConfDataMessageCameraListRemove(ZetCsConfDataCameraList *list, ZetSizeT index);
// Name, type, control, source and status are kept when given, even empty; the
// participant URI only when not empty.
ZetBool ZetCsConfDataMessageCameraListAdd(ZetCsConfDataCameraList *list, ZetCsConfDataParserItemType infoType,
                                          const ZetString *altId, const ZetString *cameraId,
                                          const ZetString *cameraName, const ZetString *cameraType,
                                          const ZetString *cameraControl, const ZetString *cameraSource,
                                          const ZetString *cameraStatus, const ZetString *participantUri);
ZetBool ZetCsConfDataMessageCameraListGet(const ZetCsConfDataCameraList *list, ZetSizeT index,
                                          ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                          const ZetString **cameraId, const ZetString **cameraName,
                                          const ZetString **cameraType, const ZetString **cameraControl,
                                          const ZetString **cameraSource, const ZetString **cameraStatus,
                                          const ZetString **participantUri);
ZetSizeT ZetCsConfDataMessageRecorderListGetSize(const ZetCsConfDataRecorderList *list);
ZetBool ZetCsConfDataMessageRecorderListRemove(ZetCsConfDataRecorderList *list, ZetSizeT index);
ZetBool ZetCsConfDataMessageRecorderListAdd(ZetCsConfDataRecorderList *list, ZetCsConfDataParserItemType infoType,
                                            const ZetString *altId, const ZetString *recorderId,
                                            const ZetString *recorderName, const ZetString *recorderType,
                                            const ZetString *recorderControl, const ZetString *recorderSource,
                                            const ZetString *recorderStatus, const ZetString *participantUri);
ZetBool ZetCsConfDataMessageRecorderListGet(const ZetCsConfDataRecorderList *list, ZetSizeT index,
                                            ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                            const ZetString **recorderId, const ZetString **recorderName,
                                            const ZetString **recorderType, const ZetString **recorderControl,
                                            const ZetString **recorderSource, const ZetString **recorderStatus,
                                            const ZetString **participantUri);

ZetSizeT ZetCsConfDataMessageParticipantListGetSize(const ZetCsConfDataParticipantList *list);
ZetBool ZetCsConfDataMessageParticipantListRemove(ZetCsConfDataParticipantList *list, ZetSizeT index);
// endpointId and participantUri are kept when not empty, userId when given; the three
// vocabulary numbers are written as their texts and the booleans kept, when given.
ZetBool ZetCsConfDataMessageParticipantListAdd(ZetCsConfDataParticipantList *list,
                                               ZetCsConfDataParserItemType infoType, const ZetString *altId,
                                               const ZetString *endpointId, const ZetString *userId,
                                               const uint32_t *clientType, const uint32_t *clearance,
                                               const uint32_t *job, const ZetBool *videoBlocked,
                                               const ZetBool *audioBlocked, const ZetBool *shareBlocked,
                                               const ZetString *participantUri);
// clientType, clearance and job are required outputs: the number the text names (0 for
// a text naming none), or null when the element is absent.
ZetBool ZetCsConfDataMessageParticipantListGet(const ZetCsConfDataParticipantList *list, ZetSizeT index,
                                               ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                               const ZetString **endpointId, const ZetString **userId,
                                               const uint32_t **clientType, const uint32_t **clearance,
                                               const uint32_t **job, const ZetBool **videoBlocked,
                                               const ZetBool **audioBlocked, const ZetBool **shareBlocked,
                                               const ZetString **participantUri);

// The five on-join rules of a router, in this order.
enum {
    ZET_CS_CONF_DATA_VIDEO_BLOCK_ON_JOIN = 0,
    ZET_CS_CONF_DATA_AUDIO_BLOCK_ON_JOIN = 1,
    ZET_CS_CONF_DATA_SHARE_BLOCK_ON_JOIN = 2,
    ZET_CS_CONF_DATA_VIDEO_OFF_ON_JOIN = 3,
    ZET_CS_CONF_DATA_AUDIO_OFF_ON_JOIN = 4,
    ZET_CS_CONF_DATA_ON_JOIN_RULES = 5,
};
ZetSizeT ZetCsConfDataMessageRouterListGetSize(const ZetCsConfDataRouterList *list);
ZetBool ZetCsConfDataMessageRouterListRemove(ZetCsConfDataRouterList *list, ZetSizeT index);
// Per rule: written when its indication is given, with its age (0 when null).
ZetBool ZetCsConfDataMessageRouterListAdd(ZetCsConfDataRouterList *list, ZetCsConfDataParserItemType infoType,
                                          const ZetString *routerId,
                                          const ZetCsConfDataParserOnJoinType *videoBlockIndication,
                                          const int64_t *videoBlockAge,
                                          const ZetCsConfDataParserOnJoinType *audioBlockIndication,
                                          const int64_t *audioBlockAge,
                                          const ZetCsConfDataParserOnJoinType *shareBlockIndication,
                                          const int64_t *shareBlockAge,
                                          const ZetCsConfDataParserOnJoinType *videoOffIndication,
                                          const int64_t *videoOffAge,
                                          const ZetCsConfDataParserOnJoinType *audioOffIndication,
                                          const int64_t *audioOffAge);
// Per rule: pointers to its Indication and Age, or null for an absent rule.
ZetBool ZetCsConfDataMessageRouterListGet(const ZetCsConfDataRouterList *list, ZetSizeT index,
                                          ZetCsConfDataParserItemType *infoType, const ZetString **routerId,
                                          const ZetCsConfDataParserOnJoinType **videoBlockIndication,
                                          const int64_t **videoBlockAge,
                                          const ZetCsConfDataParserOnJoinType **audioBlockIndication,
                                          const int64_t **audioBlockAge,
                                          const ZetCsConfDataParserOnJoinType **shareBlockIndication,
                                          const int64_t **shareBlockAge,
                                          const ZetCsConfDataParserOnJoinType **videoOffIndication,
                                          const int64_t **videoOffAge,
                                          const ZetCsConfDataParserOnJoinType **audioOffIndication,
                                          const int64_t **audioOffAge);

// Vocabularies of text elements, matched exactly.
enum { ZET_CS_CONF_DATA_CLIENT_NONE = 0, ZET_CS_CONF_DATA_CLIENT_GUEST = 1, ZET_CS_CONF_DATA_CLIENT_RECORDER = 2,
       ZET_CS_CONF_DATA_CLIENT_LEGACY = 3, ZET_CS_CONF_DATA_CLIENT_CONTROL = 4 };
enum { ZET_CS_CONF_DATA_CLEARANCE_NONE = 0, ZET_CS_CONF_DATA_CLEARANCE_OWNER = 1, ZET_CS_CONF_DATA_CLEARANCE_ADMIN = 2,
       ZET_CS_CONF_DATA_CLEARANCE_MODERATOR = 3 };
enum { ZET_CS_CONF_DATA_JOB_NONE = 0, ZET_CS_CONF_DATA_JOB_LECTURER = 1 };
enum { ZET_CS_CONF_DATA_CAMERA_STATUS_NONE = 0, ZET_CS_CONF_DATA_CAMERA_STATUS_READY = 1,
       ZET_CS_CONF_DATA_CAMERA_STATUS_PRIVACY = 2, ZET_CS_CONF_DATA_CAMERA_STATUS_LOCKED = 3,
       ZET_CS_CONF_DATA_CAMERA_STATUS_ERROR = 4, ZET_CS_CONF_DATA_CAMERA_STATUS_UNKNOWN = 5 };
// The text of a number, "Unknown" outside the vocabulary.
const char *ZetCsConfDataClientTypeToString(uint32_t clientType);
const char *ZetCsConfDataClearanceToString(uint32_t clearance);
const char *ZetCsConfDataJobToString(uint32_t job);
// A constant number for the text: 0 for a null, empty or unnamed text.
const uint32_t *ZetCsConfDataClientTypeFromString(const ZetString *text);
const uint32_t *ZetCsConfDataClearanceFromString(const ZetString *text);
const uint32_t *ZetCsConfDataJobFromString(const ZetString *text);
// Constructs text with the status's text (empty for 0, "Unknown" above 4); null when
// text or allocator is null or the copy fails.
ZetString *ZetCsConfDataCameraStatusConstructString(ZetString *text, uint32_t status, ZetAllocator *allocator);
// 0 for a null, absent or empty text, 1 to 4 for the four names, 5 for any other text.
uint32_t ZetCsConfDataCameraStatusFromString(const ZetString *text);
// Appends word to a space-separated list, with one space first when text is not empty.
ZetBool ZetCsConfDataStringAppendWord(ZetString *text, const char *word);
