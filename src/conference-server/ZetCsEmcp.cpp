// The EMCP message module. The three version texts are built once at start; the mode
// picks one through an atomic index, so a reader never sees a text being rewritten.
// Builders compose a document inside out from copies in scoped intermediates.
#include "conference-server/ZetCsEmcp.h"

#include <atomic>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "conference-server/ZetCsConnMgr.h"
#include "conference-server/ZetCsContactMgr.h"
#include "conference-server/ZetCsVersion.h"
#include "transport/ZetTransport.h"
#include "xml/ZetXsdParser.h"

using ZetXsdGen::Intermediate;

namespace {

// Start count for the whole module table. Only ZetCsEmcpInitialize and ZetCsEmcpUninitialize touch
// it, by handing its address to the counted table functions.
int32_t gCsEmcpModuleCounter = 0;
// Invalid until StartVersions registers it. StopVersions leaves it as it is, so it keeps the
// registered value after a stop.
ZetLogCategory gCategory = ZET_LOG_CATEGORY_INVALID;

// One row per compatibility mode. The mode and text are fixed in the source; the string and the
// two numbers are derived from the text by StartVersions and are not changed again until the
// module stops.
struct Version {
    // The key that ZetCsEmcpSetCompatibilityMode searches for.
    uint32_t mode;
    const char *text;
    // The text as the builders need it. It is a constructed string only between StartVersions and
    // StopVersions.
    ZetString string;
    // Major and minor are parsed once here so that ZetCsEmcpVersionIsCompatible parses only the
    // peer's text on each call.
    uint32_t major;
    uint32_t minor;
};
// Row 0 is the default: the pointer below starts there and StartVersions returns to it, so moving
// the rows would change the default mode.
Version gVersions[] = {{ZET_CS_EMCP_MODE_CURRENT, "1.6.2", {}, 0, 0},
                       {ZET_CS_EMCP_MODE_VERSION_105, "1.05", {}, 0, 0},
                       {ZET_CS_EMCP_MODE_VERSION_106, "1.06", {}, 0, 0}};
// Points at a row of gVersions and is never null, so Current needs no check. A mode change swaps
// only this pointer, which is why a string obtained earlier from ZetCsEmcpGetVersion keeps its old
// text instead of changing under its reader.
std::atomic<const Version *> gCsEmcpVersion{&gVersions[0]};
// Null means the default allocator is used.
std::atomic<ZetAllocator *> gTestAllocator{nullptr};

// One build asks for the allocator several times: in the builder, in the common tail and in
// WriteDocument. A test that wants every part to come from its own allocator must therefore set it
// before the build starts.
ZetAllocator *Allocator() {
    ZetAllocator *allocator = gTestAllocator.load(std::memory_order_acquire);
    return allocator != nullptr ? allocator : ZetAllocatorGetDefault();
}

// Each call may see a different row if another thread changes the mode. Code that needs two values
// to agree, such as major and minor, has to keep one returned reference, not call this twice.
const Version &Current() { return *gCsEmcpVersion.load(std::memory_order_acquire); }

// Ends the life of every string handed out by ZetCsEmcpGetVersion. The chosen row itself is not
// reset here; StartVersions does that on the next start.
void StopVersions() {
    for (Version &v : gVersions)
        ZetStringDestruct(&v.string);
}

// Either all three rows are ready on return or, after a failed assignment or parse, none of their
// strings is left constructed.
ZetBool StartVersions() {
    gCategory = ZetLogRegisterCategory("ZetCsEmcp", "Conference Server EMCP");
    if (gCategory == ZET_LOG_CATEGORY_INVALID)
        return ZET_FALSE;
    // All strings are constructed in a pass of their own before any is filled. If the second row
    // then fails, StopVersions can still destruct all three, including the third, which was never
    // assigned.
    for (Version &v : gVersions)
        ZetStringConstructDefault(&v.string, ZetAllocatorGetDefault());
    for (Version &v : gVersions) {
        // The source text is parsed as well as copied, so a malformed entry in the table stops the
        // module from starting.
        if (ZetStringAssignCStr(&v.string, v.text) == nullptr ||
            !ZetCsVersionParse(v.text, &v.major, &v.minor, nullptr, nullptr)) {
            StopVersions();
            return ZET_FALSE;
        }
    }
    // A mode chosen before an earlier stop does not survive: every start begins in the mode of row
    // 0.
    gCsEmcpVersion.store(&gVersions[0], std::memory_order_release);
    return ZET_TRUE;
}

// Each entry pairs a start function with the stop function that undoes it. This file's own step
// comes last, after the modules it builds on.
constexpr ZetInitTableEntry kCsEmcpModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {ZetCsConnMgrInitialize, ZetCsConnMgrUninitialize},
    {ZetCsContactMgrInitialize, ZetCsContactMgrUninitialize},
    {StartVersions, StopVersions},
};

// Only logs. The caller still has to return its own failure value.
void Missing(const char *operation) {
    ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "%s failed - required parameters missing.", operation);
}
// The operation is the public builder as the log names it, and the step is the call inside it that
// gave up. Like Missing, it leaves the return to the caller.
void Failed(const char *operation, const char *step) {
    ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "%s failed - %s failed.", operation, step);
}

// For log arguments only: a null pointer must not reach a %s conversion, so the word NULL is
// printed in its place.
const char *CsEmcpText(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : "NULL"; }
// Treats null and empty alike, so for the optional members both mean that the member is left out
// of the document.
bool CsEmcpGiven(const ZetString *s) { return s != nullptr && ZetStringLength(s) != 0; }

// ---- Receiving

// The payload of the command or acknowledgement `number`, or null (logged) when the
// message is anything else or an output is missing.
template <class Payload>
const Payload *CommandPayload(const ZetCsEmcpMessage *message, bool outputsGiven, uint32_t number,
                              Payload *(*get)(const ZetCsEmcpParserCommand *), const char *name) {
    // The tests run from left to right, each making the next one valid. A message that was
    // destructed or never filled fails at the root test. The body pointer for commands is filled
    // only when the kind is a command, so the kind must be settled before the body is read.
    if (message == nullptr || !outputsGiven || message->root == nullptr ||
        message->kind != ZET_CS_EMCP_KIND_COMMAND || message->subkind != number) {
        // The same text covers every cause, so a caller that forgot an output pointer also reads
        // "wrong message type" in the log.
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "EmcpMessageGetCommand%s failed - wrong message type.", name);
        return nullptr;
    }
    // The payload belongs to the parsed tree, not to the caller, and must not be used after
    // ZetCsEmcpMessageDestruct.
    return get(&message->body.commands->command);
}
// Mirrors CommandPayload for acknowledgements. Both kind and subkind are compared because a
// subkind number has a meaning only within its own kind.
template <class Payload>
const Payload *AcknowledgementPayload(const ZetCsEmcpMessage *message, bool outputsGiven, uint32_t number,
                                      Payload *(*get)(const ZetCsEmcpParserAcknowledgement *), const char *name) {
    if (message == nullptr || !outputsGiven || message->root == nullptr ||
        message->kind != ZET_CS_EMCP_KIND_ACKNOWLEDGEMENT || message->subkind != number) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "EmcpMessageGetAcknowledgement%s failed - wrong message type.", name);
        return nullptr;
    }
    return get(&message->body.acknowledgements->acknowledgement);
}

// A result code that may be absent, which means "OK".
template <class Record> ZetCsEmcpParserResultCodeType ResultCodeOf(const Record *record) {
    // Bit 0 of presence says whether ResultCode was in the document. With presence 0x2 the test
    // gives 0 and the answer is OK; with 0x3 the stored code is returned. The template therefore
    // fits only records whose first optional member is ResultCode.
    return (record->presence & 0x1u) != 0 ? record->ResultCode : ZetCsEmcpParserResultCodeType_OK;
}

// ---- Building

// What a document's common tail names its steps in its failure texts.
struct TailSteps {
    // Also the name under which the tail reports missing parameters.
    const char *operation;
    // The step that puts a response or notification into its enclosing element. Null for errors,
    // which sit directly in the content and have no such step.
    const char *wrap;
    const char *content;
    // Reported by WriteDocument when the root cannot be composed.
    const char *message;
    // Reported by WriteDocument when the finished root cannot be turned into text.
    const char *encode;
};
// These are log labels and nothing looks a function up by them. They need not match the names of
// the functions called, and changing one changes only the log.
constexpr TailSteps kResponseTail = {"EmcpResponseConstruct", "ZetCsEmcpParserResponsesConstruct",
                                     "ZetCsEmcpParserContentConstructResponse",
                                     "ZetCsEmcpParserMessageConstructWithString_", "ZetCsEmcpParserMessageEncodeRoot"};
constexpr TailSteps kNotificationTail = {"EmcpNotificationConstruct", "EmcpParserNotificationsConstruct",
                                         "EmcpParserContentConstructNotification",
                                         "EmcpParserMessageConstructWithString_", "EmcpParserMessageEncodeRoot"};
constexpr TailSteps kErrorTail = {"EmcpErrorConstruct", nullptr, "EmcpParserContentConstructMessageError",
                                  "EmcpParserMessageConstructWithString_", "EmcpParserMessageEncodeRoot"};

// The root around a finished content, written qualified with long names into out.
ZetString *WriteDocument(const TailSteps &steps, ZetString *out, uint32_t messageId, const ZetString *sender,
                         const ZetCsEmcpParserContent *content) {
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserMessage> root(allocator);
    // The version text is read at this last stage of the build, so the document carries the
    // version of the mode in force at this moment.
    if (ZetCsEmcpParserMessageConstruct(root.get(), &Current().string, sender, messageId, content, allocator) ==
        nullptr) {
        Failed(steps.operation, steps.message);
        return nullptr;
    }
    // The caller's string is constructed only after the root is complete. Every earlier failure
    // leaves out untouched, so the caller should pass storage that holds no live string: old
    // contents would be overwritten, not released.
    ZetStringConstructDefault(out, allocator);
    if (!ZetCsEmcpParserMessageEncodeRoot(root.get(), ZET_TRUE, ZET_FALSE, out)) {
        // A failed encode may have written part of the text. Destructing here keeps the rule that
        // after a null return the caller has nothing to release.
        ZetStringDestruct(out);
        Failed(steps.operation, steps.encode);
        return nullptr;
    }
    // From here the caller owns the string and has to destruct it.
    return out;
}

// A builder's finished response or notification choice through its common tail.
ZetString *Respond(const char *operation, const char *wrapStep, ZetString *out, uint32_t messageId,
                   const ZetString *sender, ZetCsEmcpParserResponse *response, bool chosen) {
    // The caller evaluates its Set call while passing the arguments, so the response is already
    // filled, or known to have failed, when this test runs. That keeps the failure log in one
    // place for all response builders.
    if (!chosen) {
        Failed(operation, wrapStep);
        return nullptr;
    }
    return ZetCsEmcpResponseConstruct(out, messageId, sender, response);
}
ZetString *Notify(const char *operation, const char *wrapStep, ZetString *out, uint32_t messageId,
                  const ZetString *sender, ZetCsEmcpParserNotification *notification, bool chosen) {
    // Same contract as Respond: the choice was made in the caller's argument list, and only its
    // outcome is judged here.
    if (!chosen) {
        Failed(operation, wrapStep);
        return nullptr;
    }
    return ZetCsEmcpNotificationConstruct(out, messageId, sender, notification);
}

// The eight responses that carry only an optional ResultCode.
template <class Record>
ZetString *ResultCodeResponse(const char *name, ZetString *out, uint32_t messageId, const ZetString *sender,
                              ZetCsEmcpParserResultCodeType resultCode,
                              Record *(*choose)(ZetCsEmcpParserResponse *, const Record *)) {
    // Sized for the names passed in. The longest is StartUpdates with 12 characters, which gives 4
    // + 12 + 17 = 33 characters here and 32 + 12 = 44 in the buffer below. A longer name would be
    // cut by snprintf, not overrun.
    char operation[64];
    char chooseStep[96];
    // Both labels are formed before the parameter check because Missing already needs the first
    // one.
    snprintf(operation, sizeof operation, "Emcp%sResponseConstruct", name);
    snprintf(chooseStep, sizeof chooseStep, "ZetCsEmcpParserResponseConstruct%s", name);
    if (out == nullptr || sender == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory, "Constructing %s Response (idNum:%u, senderId:%s, resultCode:%d).", name,
            messageId, ZetStringCStr(sender), int(resultCode));
    ZetAllocator *allocator = Allocator();
    // OK is expressed by leaving the code out, the counterpart of ResultCodeOf on the receiving
    // side.
    Intermediate<Record> record(allocator);
    // ResultCode is the first optional member of each of the eight records.
    if (resultCode != ZetCsEmcpParserResultCodeType_OK) {
        // The member is set directly because Record differs for each caller. The value and its
        // presence bit go together: without the bit the member would count as absent and the peer
        // would read the result as OK.
        record.get()->ResultCode = resultCode;
        record.get()->presence |= 0x1u;
    }
    Intermediate<ZetCsEmcpParserResponse> response(allocator);
    // The choose call sits in the argument list, so it has finished before Respond passes the
    // response on.
    return Respond(operation, chooseStep, out, messageId, sender, response.get(),
                   choose(response.get(), record.get()) != nullptr);
}

// The endpoint status of the EndpointStatus response and the EndpointChanged notification.
bool BuildStatus(const char *operation, ZetCsEmcpParserEndpointStatusType *status, const ZetString *conferenceId,
                 const ZetString *routerId, ZetBool ringing, ZetCsEmcpParserLastRingReasonType lastRing,
                 ZetBool alerting, ZetCsEmcpParserLastAlertReasonType lastAlert) {
    // Flags may arrive as any nonzero value; they are reduced to exactly ZET_TRUE or ZET_FALSE
    // before they are stored.
    status->Ringing = ringing ? ZET_TRUE : ZET_FALSE;
    status->Alerting = alerting ? ZET_TRUE : ZET_FALSE;
    if (CsEmcpGiven(conferenceId) &&
        ZetCsEmcpParserEndpointStatusTypeSetConferenceId(status, conferenceId) == nullptr) {
        // Logged under the caller's operation, so the two callers simply return null when this
        // function gives false. A half-filled status is then cleaned up by the caller's scoped
        // intermediate.
        Failed(operation, "ZetCsEmcpParserEndpointStatusTypeSetConferenceIdWithString_");
        return false;
    }
    if (CsEmcpGiven(routerId) && ZetCsEmcpParserEndpointStatusTypeSetRouterId(status, routerId) == nullptr) {
        Failed(operation, "ZetCsEmcpParserEndpointStatusTypeSetRouterIdWithString_");
        return false;
    }
    // None is stated by omission, so a reason appears in the document only when there has been a
    // ring, and likewise for the alert below.
    if (lastRing != ZetCsEmcpParserLastRingReasonType_None)
        ZetCsEmcpParserEndpointStatusTypeSetLastRing(status, lastRing);
    if (lastAlert != ZetCsEmcpParserLastAlertReasonType_None)
        ZetCsEmcpParserEndpointStatusTypeSetLastAlert(status, lastAlert);
    return true;
}

// Exit, Heartbeat and ConnCheck: empty records.
template <class Record>
ZetString *EmptyNotification(const char *name, ZetString *out, uint32_t messageId, const ZetString *sender,
                             Record *(*choose)(ZetCsEmcpParserNotification *, const Record *)) {
    // The longest names here have 9 characters, giving 4 + 9 + 21 = 34 characters in this buffer
    // and 36 + 9 = 45 in the next.
    char operation[64];
    char chooseStep[96];
    snprintf(operation, sizeof operation, "Emcp%sNotificationConstruct", name);
    snprintf(chooseStep, sizeof chooseStep, "ZetCsEmcpParserNotificationConstruct%s", name);
    if (out == nullptr || sender == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory, "Constructing %s Notification (idNum:%u, senderId:%s).", name, messageId,
            ZetStringCStr(sender));
    ZetAllocator *allocator = Allocator();
    // The record is never filled. Its type selects the setter's alternative, and that choice is
    // the whole message.
    Intermediate<Record> record(allocator);
    Intermediate<ZetCsEmcpParserNotification> notification(allocator);
    return Notify(operation, chooseStep, out, messageId, sender, notification.get(),
                  choose(notification.get(), record.get()) != nullptr);
}

} // namespace

// ---- Module

ZetBool ZetCsEmcpInitialize(void) {
    // Must succeed before the rest of the module is used, since the version strings that go into
    // every document exist only after StartVersions. The shared counter allows several users, each
    // pairing its start with one ZetCsEmcpUninitialize.
    return ZetInitTableInitializeCounted(kCsEmcpModules, sizeof kCsEmcpModules / sizeof kCsEmcpModules[0],
                                         &gCsEmcpModuleCounter);
}

// When the last user leaves, the version strings are destructed, so no pointer from
// ZetCsEmcpGetVersion may be kept beyond this.
void ZetCsEmcpUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsEmcpModules, sizeof kCsEmcpModules / sizeof kCsEmcpModules[0],
                                    &gCsEmcpModuleCounter);
}

// Gives the invalid category when called before the first successful start.
ZetLogCategory ZetCsEmcpGetLogCategory(void) { return gCategory; }

// The string stays owned by the module; the caller must neither change nor destruct it. It remains
// readable after a mode change, but then still shows the version of the earlier mode.
const ZetString *ZetCsEmcpGetVersion(void) { return &Current().string; }

// Compares major and minor only. With 1.6.2 in force, 1.6.9 is compatible and 1.7.0 is not. A null
// or unparsable version counts as incompatible, without a log entry.
ZetBool ZetCsEmcpVersionIsCompatible(const ZetString *version) {
    uint32_t major = 0;
    uint32_t minor = 0;
    // The two null arguments decline the later parts of the version, which play no role in the
    // decision.
    if (version == nullptr || !ZetCsVersionParse(ZetStringCStr(version), &major, &minor, nullptr, nullptr))
        return ZET_FALSE;
    // One reference serves both comparisons, so a mode change in between cannot mix the major of
    // one row with the minor of another.
    const Version &current = Current();
    return major == current.major && minor == current.minor ? ZET_TRUE : ZET_FALSE;
}

// Affects the whole process, not one connection: every document written afterwards carries the new
// version, and the Join and ConnCheck builders change their behaviour with it.
ZetBool ZetCsEmcpSetCompatibilityMode(uint32_t mode) {
    // Setting the mode already in force succeeds without a store and without the warning below.
    if (Current().mode == mode)
        return ZET_TRUE;
    for (const Version &v : gVersions) {
        if (v.mode == mode) {
            // Only the pointer moves. The row's strings were finished at start, so a thread
            // reading through Current sees either the old row or the new one, both complete.
            gCsEmcpVersion.store(&v, std::memory_order_release);
            ZET_LOG(ZET_LOG_LEVEL_WARNING, gCategory, "EMCP compatibility mode set to %u.", mode);
            return ZET_TRUE;
        }
    }
    // An unknown mode leaves the present one in force.
    ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "EmcpSetCompatibilityMode failed - unknown mode %u.", mode);
    return ZET_FALSE;
}

uint32_t ZetCsEmcpGetCompatibilityMode(void) { return Current().mode; }

// Null returns to the default allocator. Only the pointer is kept, so the allocator must outlive
// every message and string made with it.
void ZetCsEmcpSetAllocatorForTest(ZetAllocator *allocator) {
    gTestAllocator.store(allocator, std::memory_order_release);
}

// ---- Received messages

ZetCsEmcpMessage *ZetCsEmcpMessageConstruct(ZetCsEmcpMessage *message, const void *text, ZetSizeT length) {
    // With a null argument the message is left as it was. Otherwise it is overwritten without
    // being destructed, so a message that still holds a parsed tree must go through
    // ZetCsEmcpMessageDestruct before it is used again.
    if (message == nullptr || text == nullptr) {
        Missing("EmcpMessageConstruct");
        return nullptr;
    }
    *message = ZetCsEmcpMessage{};
    // The tree belongs to this function until it is stored in the message near the end, so each
    // failure in between has to destroy it.
    ZetCsEmcpParserMessage *root = ZetCsEmcpParserMessageCreateFromXml(text, length, Allocator());
    if (root == nullptr) {
        Failed("EmcpMessageConstruct", "ZetCsEmcpParserMessageCreateFromXml");
        return nullptr;
    }
    const ZetCsEmcpParserContent *content = &root->content;
    // Kind 0 means that the document has a root but chose no content.
    if (content->kind == 0) {
        ZetCsEmcpParserMessageDestroy(root);
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "EmcpMessageConstruct failed - base information missing from message.");
        return nullptr;
    }
    // The version is logged and handed on but not judged here; a caller that cares has to ask
    // ZetCsEmcpVersionIsCompatible.
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory,
            "Constructing Message %p from xml (version:%s, senderId:%s, messageId:%lu, messageType:%d).",
            static_cast<void *>(message), ZetStringCStr(&root->Version), ZetStringCStr(&root->SenderId),
            static_cast<unsigned long>(root->MessageId), int(content->kind));
    // Stays 0 when the body element is empty or the kind is unknown, and the check after the
    // switch depends on that.
    uint32_t subkind = 0;
    // There is no default branch on purpose of the check below: an unlisted kind sets nothing here
    // and is then rejected as having no usable contents.
    switch (content->kind) {
    case ZET_CS_EMCP_KIND_COMMAND:
        // The body pointers lead into the tree and are not copies.
        message->body.commands = ZetCsEmcpParserContentGetCommand(content);
        subkind = message->body.commands->command.kind;
        break;
    case ZET_CS_EMCP_KIND_RESPONSE:
        message->body.responses = ZetCsEmcpParserContentGetResponse(content);
        subkind = message->body.responses->response.kind;
        break;
    case ZET_CS_EMCP_KIND_NOTIFICATION:
        message->body.notifications = ZetCsEmcpParserContentGetNotification(content);
        subkind = message->body.notifications->notification.kind;
        break;
    case ZET_CS_EMCP_KIND_ACKNOWLEDGEMENT:
        message->body.acknowledgements = ZetCsEmcpParserContentGetAcknowledgement(content);
        subkind = message->body.acknowledgements->acknowledgement.kind;
        break;
    case ZET_CS_EMCP_KIND_MESSAGE_ERROR:
        // Value 0 is a real error value here, not an empty choice.
        message->subkind = content->value.MessageError;
        break;
    }
    // Relies on the four body kinds being numbered in one run from command to acknowledgement,
    // with the message error outside it. A new kind placed inside that run would be expected to
    // have a subkind.
    const bool withBody = content->kind >= ZET_CS_EMCP_KIND_COMMAND && content->kind <= ZET_CS_EMCP_KIND_ACKNOWLEDGEMENT;
    // A body element with nothing inside chose no alternative: there is nothing to act on.
    if ((withBody && subkind == 0) || (!withBody && content->kind != ZET_CS_EMCP_KIND_MESSAGE_ERROR)) {
        // The body pointer may already lead into the tree being destroyed, so the message is
        // cleared as well and keeps no dangling pointer.
        ZetCsEmcpParserMessageDestroy(root);
        *message = ZetCsEmcpMessage{};
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gCategory, "EmcpMessageConstruct failed - could not get message contents.");
        return nullptr;
    }
    // For a message error the switch has already stored the error value. Copying the local here
    // regardless would replace it with 0.
    if (withBody)
        message->subkind = subkind;
    // A non-null root is what marks a message as usable: the getters and the destructor test it.
    // It is set only after every check has passed, and from here the message owns the tree.
    message->root = root;
    message->content = content;
    // Version and sender are pointers into the tree, so they live exactly as long as the message
    // does; the message id and kind are plain copies.
    message->version = &root->Version;
    message->senderId = &root->SenderId;
    message->messageId = root->MessageId;
    message->kind = content->kind;
    return message;
}

// Ends the life of every string, buffer and payload pointer that the getters returned for this
// message. Callers must copy what they want to keep.
void ZetCsEmcpMessageDestruct(ZetCsEmcpMessage *message) {
    // The reset at the end makes root null, so a second call, or a call after a failed construct,
    // returns here.
    if (message == nullptr || message->root == nullptr)
        return;
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory, "Destructing Message %p.", static_cast<void *>(message));
    ZetCsEmcpParserMessageDestroy(message->root);
    *message = ZetCsEmcpMessage{};
}

// Works for all kinds and is the way to find out which group of getters applies. All four outputs
// are required, and on failure none of them is written.
ZetBool ZetCsEmcpMessageGetInfo(const ZetCsEmcpMessage *message, const ZetString **version,
                                const ZetString **senderId, uint32_t *messageId, uint32_t *kind) {
    if (message == nullptr || message->root == nullptr || version == nullptr || senderId == nullptr ||
        messageId == nullptr || kind == nullptr) {
        Missing("EmcpMessageGetInfo");
        return ZET_FALSE;
    }
    *version = message->version;
    *senderId = message->senderId;
    *messageId = message->messageId;
    *kind = message->kind;
    return ZET_TRUE;
}

// The pattern of all command getters: the helper checks and logs, a false return leaves the
// outputs unwritten, and strings are returned as pointers into the message.
ZetBool ZetCsEmcpMessageGetCommandConnect(const ZetCsEmcpMessage *message, const ZetString **endpointId) {
    const ZetCsEmcpParserConnectCom *c = CommandPayload(message, endpointId != nullptr, ZETCSEMCPPARSERCOMMAND_Connect,
                                                        ZetCsEmcpParserCommandGetConnect, "Connect");
    if (c == nullptr)
        return ZET_FALSE;
    *endpointId = &c->EndpointId;
    return ZET_TRUE;
}

// The command has no data to hand out, so the return value alone says whether this is the command.
ZetBool ZetCsEmcpMessageGetCommandStartUpdates(const ZetCsEmcpMessage *message) {
    return CommandPayload(message, true, ZETCSEMCPPARSERCOMMAND_StartUpdates, ZetCsEmcpParserCommandGetStartUpdates,
                          "StartUpdates") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetCsEmcpMessageGetCommandJoinConf(const ZetCsEmcpMessage *message, const ZetString **conferenceId,
                                           const ZetString **displayName, ZetBool *resume,
                                           const ZetString **routerId, const ZetString **routerAddress,
                                           const ZetString **routerInfo, const ZetDataBuffer **appInfo) {
    // All seven outputs must be supplied, even by a caller interested in just one; otherwise the
    // getter fails as if the message were of another type.
    const bool given = conferenceId != nullptr && displayName != nullptr && resume != nullptr &&
                       routerId != nullptr && routerAddress != nullptr && routerInfo != nullptr && appInfo != nullptr;
    const ZetCsEmcpParserJoinConfCom *c = CommandPayload(message, given, ZETCSEMCPPARSERCOMMAND_JoinConf,
                                                         ZetCsEmcpParserCommandGetJoinConf, "JoinConf");
    // Conference id, display name and router id are returned by address and so are never null on
    // success. Router address, router info and application info come from getter calls instead, so
    // a caller should allow for null there.
    if (c == nullptr)
        return ZET_FALSE;
    *conferenceId = &c->ConferenceId;
    *displayName = &c->DisplayName;
    *resume = c->Resume;
    *routerId = &c->RouterId;
    *routerAddress = ZetCsEmcpParserJoinConfComGetRouterAddress(c);
    *routerInfo = ZetCsEmcpParserJoinConfComGetRouterInfo(c);
    *appInfo = ZetCsEmcpParserJoinConfComGetAppInfo(c);
    return ZET_TRUE;
}

ZetBool ZetCsEmcpMessageGetCommandLeaveConf(const ZetCsEmcpMessage *message) {
    return CommandPayload(message, true, ZETCSEMCPPARSERCOMMAND_LeaveConf, ZetCsEmcpParserCommandGetLeaveConf,
                          "LeaveConf") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

// The source and ring info stay inside the message; the duration is copied out.
ZetBool ZetCsEmcpMessageGetCommandStartRing(const ZetCsEmcpMessage *message, const ZetString **source,
                                            uint32_t *duration, const ZetDataBuffer **ringInfo) {
    const ZetCsEmcpParserStartRingCom *c =
        CommandPayload(message, source != nullptr && duration != nullptr && ringInfo != nullptr,
                       ZETCSEMCPPARSERCOMMAND_StartRing, ZetCsEmcpParserCommandGetStartRing, "StartRing");
    if (c == nullptr)
        return ZET_FALSE;
    *source = &c->Source;
    // A missing duration is reported as 0, so the caller cannot tell it from a duration of 0 that
    // was sent.
    const uint32_t *d = ZetCsEmcpParserStartRingComGetDuration(c);
    *duration = d != nullptr ? *d : 0;
    *ringInfo = ZetCsEmcpParserStartRingComGetRingInfo(c);
    return ZET_TRUE;
}

ZetBool ZetCsEmcpMessageGetCommandStopRing(const ZetCsEmcpMessage *message) {
    return CommandPayload(message, true, ZETCSEMCPPARSERCOMMAND_StopRing, ZetCsEmcpParserCommandGetStopRing,
                          "StopRing") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

// Target is never null on success, while the alert info comes from a getter call and should be
// checked before use.
ZetBool ZetCsEmcpMessageGetCommandStartAlert(const ZetCsEmcpMessage *message, const ZetString **target,
                                             const ZetDataBuffer **alertInfo) {
    const ZetCsEmcpParserStartAlertCom *c =
        CommandPayload(message, target != nullptr && alertInfo != nullptr, ZETCSEMCPPARSERCOMMAND_StartAlert,
                       ZetCsEmcpParserCommandGetStartAlert, "StartAlert");
    if (c == nullptr)
        return ZET_FALSE;
    *target = &c->Target;
    *alertInfo = ZetCsEmcpParserStartAlertComGetAlertInfo(c);
    return ZET_TRUE;
}

// The reason is copied out and stays valid after the message is destructed.
ZetBool ZetCsEmcpMessageGetCommandStopAlert(const ZetCsEmcpMessage *message,
                                            ZetCsEmcpParserStopAlertReasonType *reasonCode) {
    const ZetCsEmcpParserStopAlertCom *c = CommandPayload(message, reasonCode != nullptr, ZETCSEMCPPARSERCOMMAND_StopAlert,
                                                          ZetCsEmcpParserCommandGetStopAlert, "StopAlert");
    if (c == nullptr)
        return ZET_FALSE;
    *reasonCode = c->ReasonCode;
    return ZET_TRUE;
}

ZetBool ZetCsEmcpMessageGetCommandEndpointStatus(const ZetCsEmcpMessage *message) {
    return CommandPayload(message, true, ZETCSEMCPPARSERCOMMAND_EndpointStatus,
                          ZetCsEmcpParserCommandGetEndpointStatus, "EndpointStatus") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

// The buffer is lent from the parsed tree. Its bytes have to be copied if they are to be processed
// after the message is destructed.
ZetBool ZetCsEmcpMessageGetCommandAppMsg(const ZetCsEmcpMessage *message, const ZetDataBuffer **appMsg) {
    const ZetCsEmcpParserAppMsgCom *c = CommandPayload(message, appMsg != nullptr, ZETCSEMCPPARSERCOMMAND_AppMsg,
                                                       ZetCsEmcpParserCommandGetAppMsg, "AppMsg");
    if (c == nullptr)
        return ZET_FALSE;
    *appMsg = &c->AppMsg;
    return ZET_TRUE;
}

// Hands out the reset type by value, so nothing here depends on the message staying alive.
ZetBool ZetCsEmcpMessageGetCommandReset(const ZetCsEmcpMessage *message, ZetCsEmcpParserResetReasonType *resetType) {
    const ZetCsEmcpParserResetCom *c = CommandPayload(message, resetType != nullptr, ZETCSEMCPPARSERCOMMAND_Reset,
                                                      ZetCsEmcpParserCommandGetReset, "Reset");
    if (c == nullptr)
        return ZET_FALSE;
    *resetType = c->ResetType;
    return ZET_TRUE;
}

// The version given here is the one inside the join acknowledgement, which is a different field
// from the document version that ZetCsEmcpMessageGetInfo returns.
ZetBool ZetCsEmcpMessageGetAcknowledgementJoin(const ZetCsEmcpMessage *message,
                                               ZetCsEmcpParserRejectCodeType *rejectCode, const ZetString **version,
                                               const ZetString **sessionId, const ZetString **participantId) {
    const bool given = rejectCode != nullptr && version != nullptr && sessionId != nullptr && participantId != nullptr;
    const ZetCsEmcpParserJoinAck *a = AcknowledgementPayload(message, given, ZETCSEMCPPARSERACKNOWLEDGEMENT_Join,
                                                             ZetCsEmcpParserAcknowledgementGetJoin, "Join");
    if (a == nullptr)
        return ZET_FALSE;
    // A missing reject code means the join was accepted and is reported as OK. A true return
    // therefore says only that this is a join acknowledgement; the caller must still look at the
    // code.
    const ZetCsEmcpParserRejectCodeType *code = ZetCsEmcpParserJoinAckGetRejectCode(a);
    *rejectCode = code != nullptr ? *code : ZetCsEmcpParserRejectCodeType_OK;
    *version = &a->Version;
    *sessionId = &a->SessionId;
    *participantId = ZetCsEmcpParserJoinAckGetParticipantId(a);
    return ZET_TRUE;
}

ZetBool ZetCsEmcpMessageGetAcknowledgementExit(const ZetCsEmcpMessage *message) {
    return AcknowledgementPayload(message, true, ZETCSEMCPPARSERACKNOWLEDGEMENT_Exit,
                                  ZetCsEmcpParserAcknowledgementGetExit, "Exit") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

// True means that a heartbeat acknowledgement was received, not that the status is good; the
// status is a separate output.
ZetBool ZetCsEmcpMessageGetAcknowledgementHeartbeat(const ZetCsEmcpMessage *message,
                                                    ZetCsEmcpParserHeartbeatStatusType *status) {
    const ZetCsEmcpParserHeartbeatAck *a =
        AcknowledgementPayload(message, status != nullptr, ZETCSEMCPPARSERACKNOWLEDGEMENT_Heartbeat,
                               ZetCsEmcpParserAcknowledgementGetHeartbeat, "Heartbeat");
    if (a == nullptr)
        return ZET_FALSE;
    // An acknowledgement without a status counts as OK.
    const ZetCsEmcpParserHeartbeatStatusType *s = ZetCsEmcpParserHeartbeatAckGetHeartbeatStatus(a);
    *status = s != nullptr ? *s : ZetCsEmcpParserHeartbeatStatusType_OK;
    return ZET_TRUE;
}

// A missing result code is turned into OK by ResultCodeOf, so the output is set on every true
// return.
ZetBool ZetCsEmcpMessageGetAcknowledgementEndpointChanged(const ZetCsEmcpMessage *message,
                                                          ZetCsEmcpParserResultCodeType *resultCode) {
    const ZetCsEmcpParserEndpointChangedAck *a =
        AcknowledgementPayload(message, resultCode != nullptr, ZETCSEMCPPARSERACKNOWLEDGEMENT_EndpointChanged,
                               ZetCsEmcpParserAcknowledgementGetEndpointChanged, "EndpointChanged");
    if (a == nullptr)
        return ZET_FALSE;
    *resultCode = ResultCodeOf(a);
    return ZET_TRUE;
}

ZetBool ZetCsEmcpMessageGetAcknowledgementAppEvent(const ZetCsEmcpMessage *message,
                                                   ZetCsEmcpParserResultCodeType *resultCode) {
    const ZetCsEmcpParserAppEventAck *a =
        AcknowledgementPayload(message, resultCode != nullptr, ZETCSEMCPPARSERACKNOWLEDGEMENT_AppEvent,
                               ZetCsEmcpParserAcknowledgementGetAppEvent, "AppEvent");
    if (a == nullptr)
        return ZET_FALSE;
    *resultCode = ResultCodeOf(a);
    return ZET_TRUE;
}

ZetBool ZetCsEmcpMessageGetAcknowledgementConnCheck(const ZetCsEmcpMessage *message) {
    return AcknowledgementPayload(message, true, ZETCSEMCPPARSERACKNOWLEDGEMENT_ConnCheck,
                                  ZetCsEmcpParserAcknowledgementGetConnCheck, "ConnCheck") != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

// ---- Common tails

ZetString *ZetCsEmcpResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                      const ZetCsEmcpParserResponse *response) {
    // The builders above have checked out and sender already, but this function is also public, so
    // it checks again for callers that compose a response themselves.
    if (out == nullptr || sender == nullptr || response == nullptr) {
        Missing(kResponseTail.operation);
        return nullptr;
    }
    ZetAllocator *allocator = Allocator();
    // The layers are built from the inside out: response, then its enclosing element, then
    // content, then the root in WriteDocument. Each layer must be complete before the next takes
    // it in.
    Intermediate<ZetCsEmcpParserResponses> responses(allocator);
    if (ZetCsEmcpParserResponsesConstruct(responses.get(), response, allocator) == nullptr) {
        Failed(kResponseTail.operation, kResponseTail.wrap);
        return nullptr;
    }
    Intermediate<ZetCsEmcpParserContent> content(allocator);
    if (ZetCsEmcpParserContentSetResponse(content.get(), responses.get()) == nullptr) {
        Failed(kResponseTail.operation, kResponseTail.content);
        return nullptr;
    }
    // The intermediates are released when this function returns; by then WriteDocument has already
    // turned them into text.
    return WriteDocument(kResponseTail, out, messageId, sender, content.get());
}

ZetString *ZetCsEmcpNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                          const ZetCsEmcpParserNotification *notification) {
    // The notification counterpart of ZetCsEmcpResponseConstruct, with the same layers, the same
    // ownership of out and its own set of log labels.
    if (out == nullptr || sender == nullptr || notification == nullptr) {
        Missing(kNotificationTail.operation);
        return nullptr;
    }
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserNotifications> notifications(allocator);
    if (ZetCsEmcpParserNotificationsConstruct(notifications.get(), notification, allocator) == nullptr) {
        Failed(kNotificationTail.operation, kNotificationTail.wrap);
        return nullptr;
    }
    Intermediate<ZetCsEmcpParserContent> content(allocator);
    if (ZetCsEmcpParserContentSetNotification(content.get(), notifications.get()) == nullptr) {
        Failed(kNotificationTail.operation, kNotificationTail.content);
        return nullptr;
    }
    return WriteDocument(kNotificationTail, out, messageId, sender, content.get());
}

// Shorter than the other two tails, because the error value sits directly in the content with no
// enclosing element. An error of value 0 is written like any other, and ZetCsEmcpMessageConstruct
// accepts it on the way back.
ZetString *ZetCsEmcpErrorConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                   ZetCsEmcpParserMessageErrorType error) {
    if (out == nullptr || sender == nullptr) {
        Missing(kErrorTail.operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory, "Constructing Error Message (idNum:%u, senderId:%s, errVal:%d).",
            messageId, ZetStringCStr(sender), int(error));
    Intermediate<ZetCsEmcpParserContent> content(Allocator());
    ZetCsEmcpParserContentSetMessageError(content.get(), error);
    return WriteDocument(kErrorTail, out, messageId, sender, content.get());
}

// ---- Responses

ZetString *ZetCsEmcpConnectResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                             ZetBool connectOk) {
    // Connect answers with a flag in place of a ResultCode, so it cannot go through
    // ResultCodeResponse.
    const char *operation = "EmcpConnectResponseConstruct";
    if (out == nullptr || sender == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory, "Constructing Connect Response (idNum:%u, senderId:%s, connectOk:%s).",
            messageId, ZetStringCStr(sender), connectOk ? "TRUE" : "FALSE");
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserConnectResp> record(allocator);
    // The flag is always set, so a refusal is stated in the record and not by omission as an OK
    // result is.
    record.get()->ConnectOk = connectOk ? ZET_TRUE : ZET_FALSE;
    Intermediate<ZetCsEmcpParserResponse> response(allocator);
    return Respond(operation, "ZetCsEmcpParserResponseConstructConnect", out, messageId, sender, response.get(),
                   ZetCsEmcpParserResponseSetConnect(response.get(), record.get()) != nullptr);
}

ZetString *ZetCsEmcpStartUpdatesResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                  ZetCsEmcpParserResultCodeType resultCode) {
    // The setter decides which record type the template builds, while the name only feeds the log
    // labels. The compiler does not check that the two match, so they have to be changed together;
    // the same goes for the seven builders that follow.
    return ResultCodeResponse("StartUpdates", out, messageId, sender, resultCode,
                              ZetCsEmcpParserResponseSetStartUpdates);
}
ZetString *ZetCsEmcpJoinConfResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                              ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("JoinConf", out, messageId, sender, resultCode, ZetCsEmcpParserResponseSetJoinConf);
}
ZetString *ZetCsEmcpLeaveConfResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                               ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("LeaveConf", out, messageId, sender, resultCode, ZetCsEmcpParserResponseSetLeaveConf);
}
ZetString *ZetCsEmcpStartRingResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                               ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("StartRing", out, messageId, sender, resultCode, ZetCsEmcpParserResponseSetStartRing);
}
ZetString *ZetCsEmcpStopRingResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                              ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("StopRing", out, messageId, sender, resultCode, ZetCsEmcpParserResponseSetStopRing);
}
ZetString *ZetCsEmcpStartAlertResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("StartAlert", out, messageId, sender, resultCode,
                              ZetCsEmcpParserResponseSetStartAlert);
}
ZetString *ZetCsEmcpStopAlertResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                               ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("StopAlert", out, messageId, sender, resultCode, ZetCsEmcpParserResponseSetStopAlert);
}
ZetString *ZetCsEmcpResetResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                           ZetCsEmcpParserResultCodeType resultCode) {
    return ResultCodeResponse("Reset", out, messageId, sender, resultCode, ZetCsEmcpParserResponseSetReset);
}

// Both ids may be null or empty and are then left out, and reasons of None are left out too.
// Ringing and alerting are stored in every case.
ZetString *ZetCsEmcpEndpointStatusResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                    const ZetString *conferenceId, const ZetString *routerId,
                                                    ZetBool ringing, ZetCsEmcpParserLastRingReasonType lastRing,
                                                    ZetBool alerting, ZetCsEmcpParserLastAlertReasonType lastAlert) {
    const char *operation = "EmcpEndpointStatusResponseConstruct";
    if (out == nullptr || sender == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory,
            "Constructing EndpointStatus Response (idNum:%u, senderId:%s, conferenceId:%s, routerId:%s, ringing:%d, "
            "lastRing:%d, alerting:%d, lastAlert:%d).",
            messageId, ZetStringCStr(sender), CsEmcpText(conferenceId), CsEmcpText(routerId), ringing ? 1 : 0,
            int(lastRing), alerting ? 1 : 0, int(lastAlert));
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserEndpointStatusType> status(allocator);
    // BuildStatus has already logged the reason, so there is nothing to add here.
    if (!BuildStatus(operation, status.get(), conferenceId, routerId, ringing, lastRing, alerting, lastAlert))
        return nullptr;
    // One layer more than the other responses: the status goes into its record, and the record
    // into the response.
    Intermediate<ZetCsEmcpParserEndpointStatusResp> record(allocator);
    if (ZetCsEmcpParserEndpointStatusRespConstruct(record.get(), status.get(), allocator) == nullptr) {
        Failed(operation, "ZetCsEmcpParserEndpointStatusRespConstruct");
        return nullptr;
    }
    Intermediate<ZetCsEmcpParserResponse> response(allocator);
    return Respond(operation, "ZetCsEmcpParserResponseConstructEndpointStatus", out, messageId, sender,
                   response.get(), ZetCsEmcpParserResponseSetEndpointStatus(response.get(), record.get()) != nullptr);
}

// Not one of the ResultCode-only responses, since it can also carry data back to the sender of the
// message.
ZetString *ZetCsEmcpAppMsgResponseConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                            ZetCsEmcpParserResultCodeType resultCode,
                                            const ZetDataBuffer *resultData) {
    const char *operation = "EmcpAppMsgResponseConstruct";
    if (out == nullptr || sender == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory,
            "Constructing AppMsg Response (idNum:%u, senderId:%s, resultCode:%d, msg:%s).", messageId,
            ZetStringCStr(sender), int(resultCode), resultData != nullptr ? "Yes" : "No");
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserAppMsgResp> record(allocator);
    // OK is left out of the document, as in ResultCodeResponse.
    if (resultCode != ZetCsEmcpParserResultCodeType_OK)
        ZetCsEmcpParserAppMsgRespSetResultCode(record.get(), resultCode);
    // Null and zero-length data are both left out, so the receiver cannot tell them apart. The
    // null test has to come first because the length is read through the pointer.
    if (resultData != nullptr && resultData->length != 0 &&
        ZetCsEmcpParserAppMsgRespSetResultData(record.get(), resultData) == nullptr) {
        Failed(operation, "ZetCsEmcpParserAppMsgRespSetResultData");
        return nullptr;
    }
    Intermediate<ZetCsEmcpParserResponse> response(allocator);
    return Respond(operation, "ZetCsEmcpParserResponseConstructAppMsg", out, messageId, sender, response.get(),
                   ZetCsEmcpParserResponseSetAppMsg(response.get(), record.get()) != nullptr);
}

// ---- Notifications

ZetString *ZetCsEmcpJoinNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                              const ZetString *sysVersion, const ZetString *localAddress,
                                              const ZetString *sessionId, const ZetString *endpointName,
                                              const ZetString *locationTag, const ZetString *externalAddress,
                                              uint32_t heartbeatTimeout) {
    const char *operation = "EmcpJoinNotificationConstruct";
    // Held in one reference so that the mode tested and the version text substituted below come
    // from the same row, even if the mode changes meanwhile.
    const Version &current = Current();
    if (current.mode != ZET_CS_EMCP_MODE_CURRENT) {
        // Older managers know neither member and expect their own version back.
        sysVersion = &current.string;
        externalAddress = nullptr;
        // Zero makes the later step skip the member. In 1.06 mode, for example, a timeout of 60
        // passed by the caller does not reach the document.
        heartbeatTimeout = 0;
    }
    // Checked after the substitution on purpose of the order: a null sysVersion is accepted in the
    // older modes, where it has just been replaced, and refused only in the current mode.
    if (out == nullptr || sender == nullptr || sysVersion == nullptr) {
        Missing(operation);
        return nullptr;
    }
    // Raises short timeouts to 20: 5 becomes 20, while 20 and above pass unchanged with no upper
    // limit. Zero is exempt because it means that no timeout is sent.
    if (heartbeatTimeout > 0 && heartbeatTimeout < 20)
        heartbeatTimeout = 20;
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory,
            "Constructing Join Notification (idNum:%u, senderId:%s, sysVersion:%s, localAddress:%s, sessionId:%s, "
            "endpointName:%s, locationTag:%s, externalAddress:%s, heartbeatTimeout:%u).",
            messageId, ZetStringCStr(sender), ZetStringCStr(sysVersion), CsEmcpText(localAddress),
            CsEmcpText(sessionId), CsEmcpText(endpointName), CsEmcpText(locationTag), CsEmcpText(externalAddress),
            heartbeatTimeout);
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserJoinNot> record(allocator);
    // The system version is the one string the record cannot do without, so it goes in at
    // construction; the others follow as optional members.
    if (ZetCsEmcpParserJoinNotConstruct(record.get(), sysVersion, allocator) == nullptr) {
        Failed(operation, "ZetCsEmcpParserJoinNotConstructWithString_");
        return nullptr;
    }
    // One row per optional string, so that they share a single test and failure path. A new
    // optional string needs a row here and, if the older modes do not know it, clearing in the
    // block above.
    struct Optional {
        const ZetString *value;
        ZetString *(*set)(ZetCsEmcpParserJoinNot *, const ZetString *);
        const char *step;
    } const optionals[] = {
        {localAddress, ZetCsEmcpParserJoinNotSetLocalAddress, "ZetCsEmcpParserJoinNotSetLocalAddressWithString_"},
        {sessionId, ZetCsEmcpParserJoinNotSetSessionId, "ZetCsEmcpParserJoinNotSetSessionIdWithString_"},
        {endpointName, ZetCsEmcpParserJoinNotSetEndpointName, "ZetCsEmcpParserJoinNotSetEndpointNameWithString_"},
        {locationTag, ZetCsEmcpParserJoinNotSetLocationTag, "ZetCsEmcpParserJoinNotSetLocationTagWithString_"},
        {externalAddress, ZetCsEmcpParserJoinNotSetExternalAddress,
         "ZetCsEmcpParserJoinNotSetExternalAddressWithString_"},
    };
    for (const Optional &o : optionals) {
        // Null or empty values are skipped. The first setter that fails ends the build, and the
        // scoped record releases what was set before it.
        if (CsEmcpGiven(o.value) && o.set(record.get(), o.value) == nullptr) {
            Failed(operation, o.step);
            return nullptr;
        }
    }
    // By now the value is either 0, which leaves the member out, or at least 20.
    if (heartbeatTimeout != 0)
        ZetCsEmcpParserJoinNotSetHeartbeatTimeout(record.get(), heartbeatTimeout);
    Intermediate<ZetCsEmcpParserNotification> notification(allocator);
    return Notify(operation, "ZetCsEmcpParserNotificationConstructJoin", out, messageId, sender, notification.get(),
                  ZetCsEmcpParserNotificationSetJoin(notification.get(), record.get()) != nullptr);
}

// Carries only the message id and sender; the document has no further data.
ZetString *ZetCsEmcpExitNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender) {
    return EmptyNotification("Exit", out, messageId, sender, ZetCsEmcpParserNotificationSetExit);
}

ZetString *ZetCsEmcpHeartbeatNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender) {
    return EmptyNotification("Heartbeat", out, messageId, sender, ZetCsEmcpParserNotificationSetHeartbeat);
}

// Null has two meanings here: a failure, or a mode that has no such notification. The caller
// should not treat every null as an error.
ZetString *ZetCsEmcpConnCheckNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender) {
    // Only the 1.05 mode is excluded; 1.06 still sends it. The return comes before the parameter
    // check and writes no log entry.
    if (Current().mode == ZET_CS_EMCP_MODE_VERSION_105)
        return nullptr;
    return EmptyNotification("ConnCheck", out, messageId, sender, ZetCsEmcpParserNotificationSetConnCheck);
}

// Carries the same status as ZetCsEmcpEndpointStatusResponseConstruct, built by the same helper,
// but sent unasked as a notification. A change to the status in BuildStatus reaches both
// documents.
ZetString *ZetCsEmcpEndpointChangedNotificationConstruct(ZetString *out, uint32_t messageId,
                                                         const ZetString *sender, const ZetString *conferenceId,
                                                         const ZetString *routerId, ZetBool ringing,
                                                         ZetCsEmcpParserLastRingReasonType lastRing, ZetBool alerting,
                                                         ZetCsEmcpParserLastAlertReasonType lastAlert) {
    const char *operation = "EmcpEndpointChangedNotificationConstruct";
    if (out == nullptr || sender == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory,
            "Constructing EndpointChanged Notification (idNum:%u, senderId:%s, conferenceId:%s, routerId:%s, "
            "ringing:%d, lastRing:%d, alerting:%d, lastAlert:%d).",
            messageId, ZetStringCStr(sender), CsEmcpText(conferenceId), CsEmcpText(routerId), ringing ? 1 : 0,
            int(lastRing), alerting ? 1 : 0, int(lastAlert));
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserEndpointStatusType> status(allocator);
    // The failure has been logged under this operation's name inside BuildStatus.
    if (!BuildStatus(operation, status.get(), conferenceId, routerId, ringing, lastRing, alerting, lastAlert))
        return nullptr;
    Intermediate<ZetCsEmcpParserEndpointChangedNot> record(allocator);
    if (ZetCsEmcpParserEndpointChangedNotConstruct(record.get(), status.get(), allocator) == nullptr) {
        Failed(operation, "ZetCsEmcpParserEndpointChangedNotConstruct");
        return nullptr;
    }
    Intermediate<ZetCsEmcpParserNotification> notification(allocator);
    return Notify(operation, "ZetCsEmcpParserNotificationConstructEndpointChanged", out, messageId, sender,
                  notification.get(),
                  ZetCsEmcpParserNotificationSetEndpointChanged(notification.get(), record.get()) != nullptr);
}

// The data is required, unlike in the AppMsg response. Only a null pointer is refused; no length
// is tested here, so an empty buffer is passed on to the record.
ZetString *ZetCsEmcpAppEventNotificationConstruct(ZetString *out, uint32_t messageId, const ZetString *sender,
                                                  const ZetDataBuffer *data) {
    const char *operation = "EmcpAppEventNotificationConstruct";
    if (out == nullptr || sender == nullptr || data == nullptr) {
        Missing(operation);
        return nullptr;
    }
    ZET_LOG(ZET_LOG_LEVEL_DEBUG, gCategory, "Constructing AppEvent Notification (idNum:%u, senderId:%s).", messageId,
            ZetStringCStr(sender));
    ZetAllocator *allocator = Allocator();
    Intermediate<ZetCsEmcpParserAppEventNot> record(allocator);
    if (ZetCsEmcpParserAppEventNotConstruct(record.get(), data, allocator) == nullptr) {
        Failed(operation, "ZetCsEmcpParserAppEventNotConstruct");
        return nullptr;
    }
    Intermediate<ZetCsEmcpParserNotification> notification(allocator);
    // The Set call fills the notification while the arguments are evaluated, and Notify then only
    // has to look at the outcome.
    return Notify(operation, "ZetCsEmcpParserNotificationConstructAppEvent", out, messageId, sender,
                  notification.get(),
                  ZetCsEmcpParserNotificationSetAppEvent(notification.get(), record.get()) != nullptr);
}
