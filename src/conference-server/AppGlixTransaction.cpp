// Glix transactions for the owner: creators over the encoder, getters that walk
// a received message level by level, the respond operations, the value maps.
#include "conference-server/AppGlixTransaction.h"

#include "Os/ZetNamedLogCategory.h"
#include "conference-server/GLIXEncoder.h"

namespace {

// Moves data between Glix messages and the owner's plain values. A creator allocates message
// storage, has the encoder build in it and wraps the result in a transaction. A getter descends
// from the transaction through the message, and the first missing level ends the walk with a null,
// zero, none or not-present result. A respond operation builds the answer, attaches it and only
// then queues the transaction with the client. There is no lock here: a transaction has one holder
// at a time, so after a successful hand-over the caller must not touch it or any reference read
// from it.
ZetNamedLogCategory gAppGlixTransactionGlixLog("AppGlix");

// Failures are logged under the name of the operation that the owner called.
#define GLIX_ERROR_IN(function, text)                                                                                  \
    ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gAppGlixTransactionGlixLog.Get(), ZET_LOG_FILE, __LINE__, (function), "%s",   \
                    (text))

// Application camera command -> schema value, indexed by the application value.
constexpr GLIX20CameraControlType kCameraToGlix[] = {
    GLIX20CameraControlType_None,    GLIX20CameraControlType_TiltDown, GLIX20CameraControlType_TiltUp,
    GLIX20CameraControlType_PanLeft, GLIX20CameraControlType_PanRight, GLIX20CameraControlType_ZoomIn,
    GLIX20CameraControlType_ZoomOut, GLIX20CameraControlType_ViscaCommand,
};

// Schema value -> application value, indexed by the schema value; `absent` beyond the table.
template <size_t N> uint32_t FromGlix(const uint32_t (&table)[N], uint32_t value, uint32_t absent) {
    // The bound is the table's own length, so a value from the peer cannot index past it. With the
    // five media types, 4 reads the last entry and 5 already yields `absent`.
    return value < N ? table[value] : absent;
}

// The order is the schema's, which differs from the application's numbering, so the value cannot
// simply be cast: schema value 2 is pause, which the application numbers 4, and schema value 5 is
// unmute, which it numbers 2.
constexpr uint32_t kMediaCommandFromGlix[] = {
    APPGLIX_MEDIA_COMMAND_NONE,    APPGLIX_MEDIA_COMMAND_MUTE,    APPGLIX_MEDIA_COMMAND_PAUSE,
    APPGLIX_MEDIA_COMMAND_UNPAUSE, APPGLIX_MEDIA_COMMAND_SILENCE, APPGLIX_MEDIA_COMMAND_UNMUTE,
};
// The last two entries are crossed: schema value 3 is recording, application value 4, and schema
// value 4 is audio, application value 3.
constexpr uint32_t kMediaTypeFromGlix[] = {
    APPGLIX_MEDIA_TYPE_NONE,      APPGLIX_MEDIA_TYPE_VIDEO, APPGLIX_MEDIA_TYPE_APPLICATION,
    APPGLIX_MEDIA_TYPE_RECORDING, APPGLIX_MEDIA_TYPE_AUDIO,
};
// Here both numberings agree for 0 to 2; the table still serves as the bound that turns 3 and
// above into not present.
constexpr uint32_t kMediaSourceFromGlix[] = {
    APPGLIX_MEDIA_SOURCE_NONE,
    APPGLIX_MEDIA_SOURCE_LOCAL,
    APPGLIX_MEDIA_SOURCE_REMOTE,
};

// First step of the request getters. They go by what the message holds and do not consult the
// transaction's kind, so a getter used on the wrong transaction gets null instead of reading
// another request's fields.
const GLIX20RequestSelection *RequestSelection(const AppGlixTransaction *transaction) {
    if (transaction == nullptr || transaction->request == nullptr)
        return nullptr;
    const GLIX20RequestMessage *request = GLIX20MessageSelectionGetRequest(&transaction->request->messageSelection);
    // The selection is a member of the request, so its address is taken only once the request is
    // known to exist; it points into the message and lives as long as that does.
    return request != nullptr ? &request->requestSelection : nullptr;
}

const GLIX20BindUserRequest *BindUser(const AppGlixTransaction *transaction) {
    const GLIX20RequestSelection *selection = RequestSelection(transaction);
    return selection != nullptr ? GLIX20RequestSelectionGetBindUser(selection) : nullptr;
}

const GLIX20UserProfileType *UserProfile(const AppGlixTransaction *transaction) {
    const GLIX20BindUserRequest *bindUser = BindUser(transaction);
    // Bit 0x4 of the BindUser presence word marks the profile. The profile has a presence word of
    // its own, where the same bit stands for the bitrate limits, so the two words must not be
    // mixed up.
    return bindUser != nullptr && (bindUser->presence & 0x4) != 0 ? &bindUser->UserProfile : nullptr;
}

const GLIX20EventNotifyRequest *EventNotify(const AppGlixTransaction *transaction) {
    const GLIX20RequestSelection *selection = RequestSelection(transaction);
    return selection != nullptr ? GLIX20RequestSelectionGetEventNotify(selection) : nullptr;
}

// Null for a FeccEndpointUpdate as well as for anything that is no EventNotify, which is why the
// type test below can be a plain null check on this result.
const GLIX20ConferenceInfoUpdateType *ConferenceInfo(const AppGlixTransaction *transaction) {
    const GLIX20EventNotifyRequest *notify = EventNotify(transaction);
    return notify != nullptr ? GLIX20NotificationSelectionGetConferenceInfoUpdate(&notify->notificationSelection)
                             : nullptr;
}

const GLIX20MediaControlRequest *MediaControl(const AppGlixTransaction *transaction) {
    const GLIX20RequestSelection *selection = RequestSelection(transaction);
    return selection != nullptr ? GLIX20RequestSelectionGetMediaControl(selection) : nullptr;
}

const GLIX20MediaChannelType *MediaChannel(const AppGlixTransaction *transaction, uint32_t index) {
    const GLIX20MediaControlRequest *control = MediaControl(transaction);
    // A transaction without a MediaControl request counts 0 channels, so any index fails. With two
    // channels, 0 and 1 pass and 2 gives null; the unsigned index leaves no negative case to
    // check.
    if (control == nullptr || index >= AppGlixMediaControlTransactionGetMediaCount(transaction))
        return nullptr;
    return control->MediaChannel.begin + index;
}

// An indication sits in the same `request` field as a request does; the message selection tells
// them apart, so this gives null for a request message.
const GLIX20IndicationMessage *Indication(const AppGlixTransaction *transaction) {
    if (transaction == nullptr || transaction->request == nullptr)
        return nullptr;
    return GLIX20MessageSelectionGetIndication(&transaction->request->messageSelection);
}

const GLIX20CameraCommandType *CameraCommand(const AppGlixTransaction *transaction) {
    const GLIX20IndicationMessage *indication = Indication(transaction);
    const GLIX20RemoteControlIndication *remote =
        indication != nullptr ? GLIX20IndicationSelectionGetRemoteControl(&indication->indicationSelection) : nullptr;
    // The command is reached without a presence test, unlike its id and data, which have bits in
    // the command's own presence word.
    return remote != nullptr ? &remote->CameraCommand : nullptr;
}

// Null means that the item's bit is not set; a present item yields its text even when that is
// empty, so callers can tell the two apart. The presence word must be the one of the structure
// that holds the text.
const char *AppGlixTransactionText(const ZetString *text, uint32_t presence, uint32_t bit) {
    return (presence & bit) != 0 ? ZetStringCStr(text) : nullptr;
}

// Returns raw storage, not yet a message: the encoder has to construct in it before it may be
// destroyed as one. The creators pass it on to AppGlixTransactionNewTransaction, which takes care
// of it on failure too.
GLIX20Message *NewMessage(AppGlixClient *client, const char *function) {
    auto *message = static_cast<GLIX20Message *>(ZetAllocatorAllocate(client->allocator, sizeof(GLIX20Message)));
    if (message == nullptr)
        GLIX_ERROR_IN(function, "Allocation failed for request message");
    return message;
}

// Wraps a built message (or frees the storage of one not built); null with the
// builder's or the allocation's log line.
AppGlixTransaction *AppGlixTransactionNewTransaction(AppGlixClient *client, GLIX20Message *storage,
                                                     GLIX20Message *message, AppGlixTransactionKind kind,
                                                     const char *buildFailure, const char *allocationFailure,
                                                     const char *function) {
    // The build ran while the arguments were evaluated, so its outcome is already known here. A
    // failed build returns null, which is why the storage pointer is passed separately: it is the
    // only way left to free the memory.
    if (message == nullptr) {
        GLIX_ERROR_IN(function, buildFailure);
        // Only the storage is given back; nothing was constructed that GlixMessageDestroy could
        // take apart.
        ZetAllocatorDeallocate(client->allocator, storage, sizeof(GLIX20Message));
        return nullptr;
    }
    auto *transaction =
        static_cast<AppGlixTransaction *>(ZetAllocatorAllocate(client->allocator, sizeof(AppGlixTransaction)));
    if (transaction == nullptr) {
        GLIX_ERROR_IN(function, allocationFailure);
        // By now the message is complete, so it is destroyed as a message and not merely
        // deallocated like the unbuilt storage above.
        GlixMessageDestroy(message);
        return nullptr;
    }
    *transaction = AppGlixTransaction{client, 0, message, kind, nullptr, nullptr};
    // From here the message belongs to the transaction, and the caller holds one object to hand
    // over or close.
    return transaction;
}

// Builds and stores the response; the transaction keeps no half-built one.
ZetBool BuildResponse(AppGlixTransaction *transaction, uint32_t result, const char *reasonText,
                      const char *function) {
    // The answer comes from the same allocator as the transaction's other parts, and it carries
    // the number of the received request so that the peer can match it.
    ZetAllocator *allocator = transaction->client->allocator;
    auto *storage = static_cast<GLIX20Message *>(ZetAllocatorAllocate(allocator, sizeof(GLIX20Message)));
    // A failed allocation skips the encoder and also ends as a null response, so one branch below
    // handles both failures and frees the storage only if there is any.
    GLIX20Message *response = storage != nullptr ? GLIXEncoderResponseConstruct(storage, transaction->number, result,
                                                                                 reasonText, allocator)
                                                 : nullptr;
    if (response == nullptr) {
        if (storage != nullptr)
            ZetAllocatorDeallocate(allocator, storage, sizeof(GLIX20Message));
        GLIX_ERROR_IN(function, "Response build failed");
        // The transaction has not been changed up to this point, so an answer built earlier is
        // still attached and the owner can try again or close.
        return ZET_FALSE;
    }
    // An answer built again after a failed hand-over replaces the earlier one.
    GlixMessageDestroy(transaction->response);
    // The old answer had to be destroyed first, since this assignment drops the last pointer to
    // it.
    transaction->response = response;
    return ZET_TRUE;
}

// Shared path of the answers that need nothing beyond result and reason. The caller's name is
// passed down so that a failed build is logged under the operation the owner used.
ZetBool AppGlixTransactionRespond(AppGlixTransaction *transaction, uint32_t result, const char *reasonText,
                                  const char *function) {
    // The order matters: BuildResponse reads the client's allocator, so both pointers are tested
    // before it runs.
    if (transaction == nullptr || transaction->client == nullptr ||
        !BuildResponse(transaction, result, reasonText, function))
        return ZET_FALSE;
    // If queuing fails, the finished answer stays attached to the transaction, which remains the
    // owner's; the next attempt builds a new one in its place.
    return AppGlixClientSendResponse(transaction);
}

} // namespace

GLIX20CameraControlType AppGlixCameraControlToGlix(uint32_t cameraControl) {
    // Values past the table become None: 7 is still the Visca command, 8 is sent as None.
    return cameraControl < ZET_COUNTOF(kCameraToGlix) ? kCameraToGlix[cameraControl] : GLIX20CameraControlType_None;
}

// Searches the table used for sending, so both directions follow from one list and a new command
// needs one entry only.
uint32_t AppGlixCameraControlFromGlix(GLIX20CameraControlType cameraControl) {
    for (uint32_t value = 0; value < ZET_COUNTOF(kCameraToGlix); ++value)
        if (kCameraToGlix[value] == cameraControl)
            return value;
    // An unlisted schema value ends here and looks the same as a None that was really sent; the
    // camera values have no separate not-present value.
    return APPGLIX_CAMERA_NONE;
}

uint32_t AppGlixMediaCommandFromGlix(GLIX20MediaControlCommandType command) {
    // Unlike the camera mapping, this keeps two cases apart: schema value 0 reads as NONE, while 6
    // or more reads as NOT_PRESENT.
    return FromGlix(kMediaCommandFromGlix, command, APPGLIX_MEDIA_COMMAND_NOT_PRESENT);
}

uint32_t AppGlixMediaTypeFromGlix(GLIX20MediaType type) {
    return FromGlix(kMediaTypeFromGlix, type, APPGLIX_MEDIA_TYPE_NOT_PRESENT);
}

uint32_t AppGlixMediaSourceFromGlix(GLIX20MediaSourceType source) {
    return FromGlix(kMediaSourceFromGlix, source, APPGLIX_MEDIA_SOURCE_NOT_PRESENT);
}

AppGlixTransaction *AppGlixPublishCapabilitiesTransactionCreate(AppGlixClient *client, const char *cameraIdentifier) {
    if (client == nullptr)
        return nullptr;
    GLIX20Message *storage = NewMessage(client, __func__);
    if (storage == nullptr)
        return nullptr;
    // The encoder call is an argument, so it runs before the wrapper, which then frees the storage
    // if the build gave null. The creators below follow the same pattern and therefore have no
    // cleanup of their own.
    return AppGlixTransactionNewTransaction(client, storage,
                          GLIXEncoderPublishCapabilitiesRequestConstruct(storage, cameraIdentifier, client->allocator),
                          APPGLIX_TRANSACTION_PUBLISHCAPABILITIES, "Error building publish capabilties request",
                          "Allocation failed for publish capabilties transaction", __func__);
}

AppGlixTransaction *AppGlixEventSubscribeTransactionCreate(AppGlixClient *client, uint32_t eventKind,
                                                           ZetBool subscribe) {
    if (client == nullptr)
        return nullptr;
    GLIX20Message *storage = NewMessage(client, __func__);
    if (storage == nullptr)
        return nullptr;
    // The event kind goes to the encoder unchecked; a build that gives null is the only failure
    // noticed here.
    return AppGlixTransactionNewTransaction(
        client, storage, GLIXEncoderEventSubscribeRequestConstruct(storage, eventKind, subscribe, client->allocator),
        APPGLIX_TRANSACTION_EVENTSUBSCRIBE, "Error building event subscribe request",
        "Allocation failed for event subscribe transaction", __func__);
}

AppGlixTransaction *AppGlixRemoteControlTransactionCreate(AppGlixClient *client, const char *sourceUri,
                                                          const char *destinationUri, uint32_t cameraControl,
                                                          const char *commandId, const char *commandData) {
    if (client == nullptr)
        return nullptr;
    GLIX20Message *storage = NewMessage(client, __func__);
    if (storage == nullptr)
        return nullptr;
    // The camera command is translated on the way in, so a number out of range does not fail the
    // creation but produces an indication with the command None.
    return AppGlixTransactionNewTransaction(client, storage,
                          GLIXEncoderRemoteControlIndicationConstruct(storage, sourceUri, destinationUri,
                                                                      AppGlixCameraControlToGlix(cameraControl),
                                                                      commandId, commandData, client->allocator),
                          APPGLIX_TRANSACTION_REMOTECONTROL, "Error building remote control request",
                          "Allocation failed for remote control transaction", __func__);
}

ZetBool AppGlixTransactionSendRequest(AppGlixTransaction *transaction) {
    return AppGlixClientSendRequest(transaction);
}

ZetBool AppGlixTransactionSendIndication(AppGlixTransaction *transaction) {
    return AppGlixClientSendIndication(transaction);
}

// The result must be read differently from that of the two sends: even on false the transaction is
// gone, so the caller must not close or use it again.
ZetBool AppGlixTransactionClose(AppGlixTransaction *transaction) { return AppGlixClientTransactionClose(transaction); }

const char *AppGlixBindUserTransactionGetUsername(const AppGlixTransaction *transaction) {
    const GLIX20BindUserRequest *bindUser = BindUser(transaction);
    // Bit 0x1 belongs to the BindUser presence word; the display name further down uses the same
    // bit in the profile's word.
    return bindUser != nullptr ? AppGlixTransactionText(&bindUser->Username, bindUser->presence, 0x1) : nullptr;
}

const char *AppGlixBindUserTransactionGetChallenge(const AppGlixTransaction *transaction) {
    const GLIX20BindUserRequest *bindUser = BindUser(transaction);
    return bindUser != nullptr ? AppGlixTransactionText(&bindUser->Challenge, bindUser->presence, 0x2) : nullptr;
}

const char *AppGlixBindUserTransactionGetDisplayName(const AppGlixTransaction *transaction) {
    const GLIX20UserProfileType *profile = UserProfile(transaction);
    return profile != nullptr ? AppGlixTransactionText(&profile->DisplayName, profile->presence, 0x1) : nullptr;
}

const char *AppGlixBindUserTransactionGetLanguage(const AppGlixTransaction *transaction) {
    const GLIX20UserProfileType *profile = UserProfile(transaction);
    return profile != nullptr ? AppGlixTransactionText(&profile->Language, profile->presence, 0x2) : nullptr;
}

// Returns a pointer so that a limit of 0 differs from no limit. It points into the message and
// ends with the transaction.
const uint32_t *AppGlixBindUserTransactionGetBitrateLimit(const AppGlixTransaction *transaction,
                                                          uint32_t mediaSource, uint32_t mediaType) {
    const GLIX20UserProfileType *profile = UserProfile(transaction);
    if (profile == nullptr || (profile->presence & 0x4) == 0)
        return nullptr;
    for (const GLIX20BitrateLimitType *limit = profile->BitrateLimits.BitrateLimit.begin;
         limit != profile->BitrateLimits.BitrateLimit.end; ++limit) {
        // Both sides are compared in the application's numbering. As unlisted schema values
        // translate to NOT_PRESENT, asking for NOT_PRESENT matches such entries. The first match
        // decides: if it carries no Bitrate the result is null, even when a later entry for the
        // same channel has one.
        if (AppGlixMediaSourceFromGlix(limit->MediaChannel.MediaSource) == mediaSource &&
            AppGlixMediaTypeFromGlix(limit->MediaChannel.MediaType) == mediaType)
            return (limit->presence & 0x1) != 0 ? &limit->Bitrate : nullptr;
    }
    return nullptr;
}

ZetBool AppGlixBindUserTransactionGetDscpValues(const AppGlixTransaction *transaction, uint32_t values[5]) {
    const GLIX20UserProfileType *profile = UserProfile(transaction);
    // On false the caller's array is left as it was, so it must not be read unless the call
    // succeeded.
    if (profile == nullptr || (profile->presence & 0x8) == 0 || values == nullptr)
        return ZET_FALSE;
    // One bit covers the whole set; its five values have no presence bits that are tested here, so
    // they are copied together.
    const GLIX20DSCPValueSet &dscp = profile->DSCPValues;
    values[0] = dscp.Signaling;
    values[1] = dscp.MediaVideo;
    values[2] = dscp.MediaAudio;
    values[3] = dscp.MediaData;
    values[4] = dscp.OAM;
    return ZET_TRUE;
}

ZetBool AppGlixEventNotifyTransactionIsFeccEndpointUpdate(const AppGlixTransaction *transaction) {
    const GLIX20EventNotifyRequest *notify = EventNotify(transaction);
    // Tests the selection's tag, not the list, so this is true even for an update whose list is
    // absent; AppGlixEventNotifyTransactionGetFeccEndpointList then still returns null.
    return notify != nullptr && notify->notificationSelection.kind == GLIX20NOTIFICATIONSELECTION_FeccEndpointUpdate
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool AppGlixEventNotifyTransactionIsConferenceInfoUpdate(const AppGlixTransaction *transaction) {
    return ConferenceInfo(transaction) != nullptr ? ZET_TRUE : ZET_FALSE;
}

const ZetVector<ZetString> *AppGlixEventNotifyTransactionGetFeccEndpointList(const AppGlixTransaction *transaction) {
    const GLIX20EventNotifyRequest *notify = EventNotify(transaction);
    const GLIX20FeccEndpointListType *list =
        notify != nullptr ? GLIX20NotificationSelectionGetFeccEndpointUpdate(&notify->notificationSelection) : nullptr;
    // Null covers both another kind of notification and an update without the list, so use the
    // type test above to tell them apart. The vector remains the message's.
    return list != nullptr && (list->presence & 0x1) != 0 ? &list->FeccEndpointUri : nullptr;
}

// The pointer gives three states: null for not reported, otherwise the reported true or false.
// Testing the pointer alone would take a reported false for true.
const ZetBool *AppGlixEventNotifyTransactionGetRecording(const AppGlixTransaction *transaction) {
    const GLIX20ConferenceInfoUpdateType *info = ConferenceInfo(transaction);
    return info != nullptr && (info->presence & 0x1) != 0 ? &info->Recording : nullptr;
}

const ZetBool *AppGlixEventNotifyTransactionGetWebcasting(const AppGlixTransaction *transaction) {
    const GLIX20ConferenceInfoUpdateType *info = ConferenceInfo(transaction);
    return info != nullptr && (info->presence & 0x2) != 0 ? &info->Webcasting : nullptr;
}

// The source address is read from the indication itself, one level above the remote control part,
// so it is returned for whatever indication the message holds, without a presence test.
const char *AppGlixRemoteControlTransactionGetSourceUri(const AppGlixTransaction *transaction) {
    const GLIX20IndicationMessage *indication = Indication(transaction);
    return indication != nullptr ? ZetStringCStr(&indication->SourceUri) : nullptr;
}

uint32_t AppGlixRemoteControlTransactionGetCameraControl(const AppGlixTransaction *transaction) {
    const GLIX20CameraCommandType *command = CameraCommand(transaction);
    // NONE has three sources here: no RemoteControl indication, a command of None, and a schema
    // value that is not in the table.
    return command != nullptr ? AppGlixCameraControlFromGlix(command->CameraContol) : APPGLIX_CAMERA_NONE;
}

const char *AppGlixRemoteControlTransactionGetCameraCommandId(const AppGlixTransaction *transaction) {
    const GLIX20CameraCommandType *command = CameraCommand(transaction);
    return command != nullptr ? AppGlixTransactionText(&command->CameraCommandId, command->presence, 0x1) : nullptr;
}

const char *AppGlixRemoteControlTransactionGetCameraCommandData(const AppGlixTransaction *transaction) {
    const GLIX20CameraCommandType *command = CameraCommand(transaction);
    return command != nullptr ? AppGlixTransactionText(&command->CameraCommandData, command->presence, 0x2) : nullptr;
}

uint32_t AppGlixMediaControlTransactionGetMediaCount(const AppGlixTransaction *transaction) {
    const GLIX20MediaControlRequest *control = MediaControl(transaction);
    // The difference of the two pointers is the number of elements, not bytes, and is 0 for an
    // empty list. MediaChannel relies on it as its upper bound.
    return control != nullptr ? static_cast<uint32_t>(control->MediaChannel.end - control->MediaChannel.begin) : 0;
}

uint32_t AppGlixMediaControlTransactionGetCommand(const AppGlixTransaction *transaction) {
    const GLIX20MediaControlRequest *control = MediaControl(transaction);
    // NOT_PRESENT arises in two ways: there is no MediaControl request, or its command lies
    // outside the table.
    return control != nullptr ? AppGlixMediaCommandFromGlix(control->Command) : APPGLIX_MEDIA_COMMAND_NOT_PRESENT;
}

uint32_t AppGlixMediaControlTransactionGetMediaType(const AppGlixTransaction *transaction, uint32_t index) {
    const GLIX20MediaChannelType *channel = MediaChannel(transaction, index);
    // MediaChannel has already checked the index, so a bad index and an unlisted type give the
    // same NOT_PRESENT; compare the index with the count to tell them apart.
    return channel != nullptr ? AppGlixMediaTypeFromGlix(channel->MediaType) : APPGLIX_MEDIA_TYPE_NOT_PRESENT;
}

uint32_t AppGlixMediaControlTransactionGetMediaSource(const AppGlixTransaction *transaction, uint32_t index) {
    const GLIX20MediaChannelType *channel = MediaChannel(transaction, index);
    return channel != nullptr ? AppGlixMediaSourceFromGlix(channel->MediaSource) : APPGLIX_MEDIA_SOURCE_NOT_PRESENT;
}

// Does not use the shared respond path because the challenge response has to be added between
// building the answer and queuing it.
ZetBool AppGlixBindUserTransactionRespond(AppGlixTransaction *transaction, uint32_t result, const char *reasonText,
                                          const char *challengeResponse) {
    if (transaction == nullptr || transaction->client == nullptr ||
        !BuildResponse(transaction, result, reasonText, __func__))
        return ZET_FALSE;
    if (!GLIXEncoderSetBindUserChallengeResponse(transaction->response, challengeResponse,
                                                 transaction->client->allocator)) {
        ZET_LOG_ERROR(gAppGlixTransactionGlixLog.Get(), "Failed setting challenge response");
        // The answer built above stays attached without being sent; calling again builds a fresh
        // one and destroys this one.
        return ZET_FALSE;
    }
    // Must come last: once queued, the transaction belongs to the client's thread, which may send
    // and close it before this call returns.
    return AppGlixClientSendResponse(transaction);
}

ZetBool AppGlixUnbindUserTransactionRespond(AppGlixTransaction *transaction, uint32_t result, const char *reasonText) {
    // Here __func__ is the public operation's name, which is what a build failure is logged under;
    // inside the shared helper it would name the helper.
    return AppGlixTransactionRespond(transaction, result, reasonText, __func__);
}

ZetBool AppGlixEventNotifyTransactionRespond(AppGlixTransaction *transaction, uint32_t result,
                                             const char *reasonText) {
    return AppGlixTransactionRespond(transaction, result, reasonText, __func__);
}

ZetBool AppGlixMediaControlTransactionRespond(AppGlixTransaction *transaction, uint32_t result,
                                              const char *reasonText) {
    return AppGlixTransactionRespond(transaction, result, reasonText, __func__);
}

#undef GLIX_ERROR_IN
