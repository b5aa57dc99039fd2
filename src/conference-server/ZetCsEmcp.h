// EMCP messages: received documents classified into a message record with getters per
// command and acknowledgement, the documents the endpoint sends (eleven responses, six
// notifications, the error), and the protocol version with its compatibility mode.
//
// The module keeps no per-connection state. The compatibility mode is an atomic read
// without a lock by every builder and by the version check, on the EMCP and endpoint
// client threads; it is set before a run of the endpoint client, never during one.
// A message record belongs to one thread. Every failure logs one ERROR record in
// "ZetCsEmcp" naming the operation and its failing step; builders log at DEBUG what
// they build, and a failed builder leaves no output to destruct.
#pragma once

#include "conference-server/ZetCsEmcpDocument.h"
#include "Os/ZetLog.h"

// Compatibility modes and the version texts they select.
enum : uint32_t {
    ZET_CS_EMCP_MODE_CURRENT = 0,   // "1.6.2"
    ZET_CS_EMCP_MODE_VERSION_105 = 204, // "1.05": no ExternalAddress, HeartbeatTimeout or ConnCheck
    ZET_CS_EMCP_MODE_VERSION_106 = 214, // "1.06": no ExternalAddress or HeartbeatTimeout
};

// Message kinds: the content alternative numbers.
enum : uint32_t {
    ZET_CS_EMCP_KIND_COMMAND = 1,
    ZET_CS_EMCP_KIND_RESPONSE = 2,
    ZET_CS_EMCP_KIND_NOTIFICATION = 3,
    ZET_CS_EMCP_KIND_ACKNOWLEDGEMENT = 4,
    ZET_CS_EMCP_KIND_MESSAGE_ERROR = 5,
};

// A received document. Empty (root null) until ZetCsEmcpMessageConstruct fills it; every
// view points into root and lives until ZetCsEmcpMessageDestruct.
typedef struct ZetCsEmcpMessage {
    ZetCsEmcpParserMessage *root;
    const ZetCsEmcpParserContent *content;
    const ZetString *version;
    const ZetString *senderId;
    uint32_t messageId;
    uint32_t kind;    // ZET_CS_EMCP_KIND_*
    uint32_t subkind; // the body's alternative (12 or 7 for an unknown one), or the error value
    union {
        const ZetCsEmcpParserCommands *commands;
        const ZetCsEmcpParserResponses *responses;
        const ZetCsEmcpParserNotifications *notifications;
        const ZetCsEmcpParserAcknowledgements *acknowledgements;
    } body; // null for a MessageError
} ZetCsEmcpMessage;

// Module (counted): the base layer, transports, the XML binder, the connection and
// contact managers, the log category and the version "1.6.2" in mode 0.
ZetBool ZetCsEmcpInitialize(void);
void ZetCsEmcpUninitialize(void);
ZetLogCategory ZetCsEmcpGetLogCategory(void);
// The version text every built document carries; owned by the module.
const ZetString *ZetCsEmcpGetVersion(void);
// True when the text splits and its major and minor numbers are the current ones.
ZetBool ZetCsEmcpVersionIsCompatible(const ZetString *version);
// 0, 204 or 214; any other mode is refused and changes nothing. A change is logged once.
ZetBool ZetCsEmcpSetCompatibilityMode(uint32_t mode);
uint32_t ZetCsEmcpGetCompatibilityMode(void);
// Tests: the allocator builders and received messages use; null restores the default heap.
void ZetCsEmcpSetAllocatorForTest(ZetAllocator *allocator);

// Parses and classifies a peer's document of `length` bytes into the caller's empty
// record. Null, the record left empty, for a document that does not parse, lacks its
// header or content, or whose content is not one of the five kinds. Unknown commands
// and acknowledgements are kept (subkind 12 or 7): their getters then fail.
ZetCsEmcpMessage *ZetCsEmcpMessageConstruct(ZetCsEmcpMessage *message, const void *text, ZetSizeT length);
// Frees the parsed document and empties the record; an empty record is left alone.
void ZetCsEmcpMessageDestruct(ZetCsEmcpMessage *message);
ZetBool ZetCsEmcpMessageGetInfo(const ZetCsEmcpMessage *message, const ZetString **version,
                                const ZetString **senderId, uint32_t *messageId, uint32_t *kind);

// Command getters: false unless the message is that command. Absent optional values
// come out null (strings, buffers) or 0 (duration).
ZetBool ZetCsEmcpMessageGetCommandConnect(const ZetCsEmcpMessage *message, const ZetString **endpointId);
ZetBool ZetCsEmcpMessageGetCommandStartUpdates(const ZetCsEmcpMessage *message);
ZetBool ZetCsEmcpMessageGetCommandJoinConf(const ZetCsEmcpMessage *message, const ZetString **conferenceId,
                                           const ZetString **displayName, ZetBool *resume,
                                           const ZetString **routerId, const ZetString **routerAddress,
                                           const ZetString **routerInfo, const ZetDataBuffer **appInfo);
ZetBool ZetCsEmcpMessageGetCommandLeaveConf(const ZetCsEmcpMessage *message);
ZetBool ZetCsEmcpMessageGetCommandStartRing(const ZetCsEmcpMessage *message, const ZetString **source,
                                            uint32_t *duration, const ZetDataBuffer **ringInfo);
ZetBool ZetCsEmcpMessageGetCommandStopRing(const ZetCsEmcpMessage *message);
ZetBool ZetCsEmcpMessageGetCommandStartAlert(const ZetCsEmcpMessage *message, const ZetString **target,
                                             const ZetDataBuffer **alertInfo);
ZetBool ZetCsEmcpMessageGetCommandStopAlert(const ZetCsEmcpMessage *message,
                                            ZetCsEmcpParserStopAlertReasonType *reasonCode);
ZetBool ZetCsEmcpMessageGetCommandEndpointStatus(const ZetCsEmcpMessage *message);
ZetBool ZetCsEmcpMessageGetCommandAppMsg(const ZetCsEmcpMessage *message, const ZetDataBuffer **appMsg);
ZetBool ZetCsEmcpMessageGetCommandReset(const ZetCsEmcpMessage *message, ZetCsEmcpParserResetReasonType *resetType);

// Acknowledgement getters: an absent RejectCode reads "OK" (3), an absent HeartbeatStatus
// "OK" (2), an absent ResultCode "OK" (0); an absent ParticipantId null.
ZetBool ZetCsEmcpMessageGetAcknowledgementJoin(const ZetCsEmcpMessage *message,
                                               ZetCsEmcpParserRejectCodeType *rejectCode, const ZetString **version,
                                               const ZetString **sessionId, const ZetString **participantId);
ZetBool ZetCsEmcpMessageGetAcknowledgementExit(const ZetCsEmcpMessage *message);
ZetBool ZetCsEmcpMessageGetAcknowledgementHeartbeat(const ZetCsEmcpMessage *message,
                                                    ZetCsEmcpParserHeartbeatStatusType *status);
ZetBool ZetCsEmcpMessageGetAcknowledgementEndpointChanged(const ZetCsEmcpMessage *message,
                                                          ZetCsEmcpParserResultCodeType *resultCode);
ZetBool ZetCsEmcpMessageGetAcknowledgementAppEvent(const ZetCsEmcpMessage *message,
                                                   ZetCsEmcpParserResultCodeType *resultCode);
ZetBool ZetCsEmcpMessageGetAcknowledgementConnCheck(const ZetCsEmcpMessage *message);

// Builders. Each constructs `out` (unconstructed storage) as the whole document, from the
// module's version, the sender and messageId, and returns it; null when a required
// argument is missing or a step fails, with out holding nothing. The caller destructs out.
// "ResultCode" is written only when not 0 ("OK"), "LastRing"/"LastAlert" only when not 0
// ("None"), strings only when given and not empty.
ZetString *ZetCsEmcpConnectResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                             ZetBool connectOk);
ZetString *ZetCsEmcpStartUpdatesResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                  ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpJoinConfResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                              ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpLeaveConfResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                               ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpStartRingResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                               ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpStopRingResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                              ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpStartAlertResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpStopAlertResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                               ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpResetResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                           ZetCsEmcpParserResultCodeType resultCode);
ZetString *ZetCsEmcpEndpointStatusResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                    const ZetString *conferenceId, const ZetString *routerId,
                                                    ZetBool ringing, ZetCsEmcpParserLastRingReasonType lastRing,
                                                    ZetBool alerting, ZetCsEmcpParserLastAlertReasonType lastAlert);
// "ResultData" only for a buffer holding at least one byte.
ZetString *ZetCsEmcpAppMsgResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                            ZetCsEmcpParserResultCodeType resultCode,
                                            const ZetDataBuffer *resultData);
// In a compatibility mode the module's version replaces sysVersion, and externalAddress
// and heartbeatTimeout are left out; a timeout of 1 to 19 is sent as 20.
ZetString *ZetCsEmcpJoinNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                              const ZetString *sysVersion, const ZetString *localAddress,
                                              const ZetString *sessionId, const ZetString *endpointName,
                                              const ZetString *locationTag, const ZetString *externalAddress,
                                              uint32_t heartbeatTimeout);
ZetString *ZetCsEmcpExitNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender);
ZetString *ZetCsEmcpHeartbeatNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender);
// Null, silently, in mode 204.
ZetString *ZetCsEmcpConnCheckNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender);
ZetString *ZetCsEmcpEndpointChangedNotificationConstruct(ZetString *out, uint32_t messageId,
                                                         const ZetString *sender, const ZetString *conferenceId,
                                                         const ZetString *routerId, ZetBool ringing,
                                                         ZetCsEmcpParserLastRingReasonType lastRing, ZetBool alerting,
                                                         ZetCsEmcpParserLastAlertReasonType lastAlert);
// The buffer's block is shared, not copied.
ZetString *ZetCsEmcpAppEventNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                  const ZetDataBuffer *data);
ZetString *ZetCsEmcpErrorConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                   ZetCsEmcpParserMessageErrorType error);
// The common tails: a response or notification choice wrapped into a whole document.
ZetString *ZetCsEmcpResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                      const ZetCsEmcpParserResponse *response);
ZetString *ZetCsEmcpNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                          const ZetCsEmcpParserNotification *notification);
