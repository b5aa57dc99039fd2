// The Glix message builders. Each step copies the record built before it into the
// next enclosing one; the intermediates are scoped, so every return path frees them.
#include "conference-server/GLIXEncoder.h"

#include "Os/ZetNamedLogCategory.h"

namespace {

// Turns plain arguments into complete GLIX20 messages by filling the innermost record first and
// handing each one to the setter of its enclosing record, and changes messages already built. The
// caller's storage is filled by the last step, GLIX20MessageConstruct. Requests and indications
// are built with number 0, which GLIXEncoderSetRequestId or GLIXEncoderSetIndicationId replaces
// later, while a response takes its number at once. GLIXEncoderSetBindUserChallengeResponse works
// on a response that GLIXEncoderResponseConstruct has made before. The log category is the only
// state the functions share.
ZetNamedLogCategory gGLIXEncoderGlixLog("AppGlix");

// The function name of the record is the builder's, as the macro expands there.
#define GLIX_ENCODER_ERROR(text) ZET_LOG(ZET_LOG_LEVEL_ERROR, gGLIXEncoderGlixLog.Get(), "%s", text)

using ZetXsdGen::Intermediate;

// Returns string literals, so the caller frees nothing. Success and unlisted numbers share the
// empty text, and the caller must therefore not take an empty code as a sign of success.
const char *ReasonCode(uint32_t result) {
    switch (result) {
    case GLIX_RESULT_FAILURE:
        return "None";
    case GLIX_RESULT_UNAUTHORIZED:
        return "Unauthorized";
    case GLIX_RESULT_INVALID_STATE:
        return "Invalid state";
    default:
        return "";
    }
}

} // namespace

// The number goes into the record at once, so a response needs no stamping afterwards;
// GLIXEncoderSetRequestId would refuse it, because it finds no request inside.
GLIX20Message *GLIXEncoderResponseConstruct(GLIX20Message *message, uint32_t requestId, uint32_t result,
                                            const char *reasonText, ZetAllocator *allocator) {
    if (message == nullptr || allocator == nullptr) {
        GLIX_ENCODER_ERROR("Response message construct failed");
        return nullptr;
    }
    Intermediate<GLIX20ResponseMessage> response(allocator);
    GLIX20ResponseMessageSetRequestID(response.get(), requestId);
    // Only the value 1 counts as OK. A result of 3 gives Error with "Unauthorized", and a number
    // outside the list, such as 0 or 9, gives Error with an empty reason code.
    GLIX20ResponseMessageSetResponseCode(response.get(), result == GLIX_RESULT_SUCCESS ? GLIX20ResponseCodeType_OK
                                                                                       : GLIX20ResponseCodeType_Error);
    // A null from a setter means that the text could not be stored, not that the text was empty.
    // The reason code is stored even when empty, whereas a null reasonText skips its setter and
    // leaves that field out.
    if (GLIX20ResponseMessageSetReasonCodeCStr(response.get(), ReasonCode(result)) == nullptr ||
        (reasonText != nullptr && GLIX20ResponseMessageSetReasonTextCStr(response.get(), reasonText) == nullptr)) {
        GLIX_ENCODER_ERROR("Response message construct failed");
        return nullptr;
    }
    // Choosing the response branch here is what later lets GLIX20MessageSelectionGetResponse find
    // the record, on which adding a challenge response depends.
    Intermediate<GLIX20MessageSelection> selection(allocator);
    if (GLIX20MessageSelectionSetResponse(selection.get(), response.get()) == nullptr) {
        GLIX_ENCODER_ERROR("MessageSelection construct failed for response");
        return nullptr;
    }
    if (GLIX20MessageConstruct(message, selection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Message construct failed for response");
        return nullptr;
    }
    return message;
}

// Builds the whole selection apart from the message and attaches it in the last step, so a failure
// while building leaves the response without a half-made part.
ZetBool GLIXEncoderSetBindUserChallengeResponse(GLIX20Message *message, const char *challengeResponse,
                                                ZetAllocator *allocator) {
    // The getter gives null for a message of another kind, so a null message and a wrong kind end
    // in the same silent false.
    GLIX20ResponseMessage *response =
        message != nullptr ? GLIX20MessageSelectionGetResponse(&message->messageSelection) : nullptr;
    if (response == nullptr)
        return ZET_FALSE;
    // Tested after the kind of message: a request passed with a null allocator returns false
    // without a log line.
    if (allocator == nullptr) {
        GLIX_ENCODER_ERROR("Failed to construct BindUser");
        return ZET_FALSE;
    }
    Intermediate<GLIX20BindUserResponse> bindUser(allocator);
    // A null challenge response is an error here, not an omitted field. The test comes first so
    // that the setter does not receive null.
    if (challengeResponse == nullptr ||
        GLIX20BindUserResponseSetChallengeResponseCStr(bindUser.get(), challengeResponse) == nullptr) {
        GLIX_ENCODER_ERROR("Could not set challenge response");
        return ZET_FALSE;
    }
    Intermediate<GLIX20ResponseSelection> selection(allocator);
    if (GLIX20ResponseSelectionSetBindUser(selection.get(), bindUser.get()) == nullptr) {
        GLIX_ENCODER_ERROR("Failed to construct BindUser selection");
        return ZET_FALSE;
    }
    // response points into the caller's message, so this call changes that message in place.
    if (GLIX20ResponseMessageSetResponseSelection(response, selection.get()) == nullptr) {
        GLIX_ENCODER_ERROR("Failed to set BindUser selection");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The nesting, from the inside out, is camera, capability, capability selection, publish request,
// request selection, request message, message selection, message. A step can't be moved up,
// because each takes the finished record of the one before.
GLIX20Message *GLIXEncoderPublishCapabilitiesRequestConstruct(GLIX20Message *message, const char *cameraIdentifier,
                                                              ZetAllocator *allocator) {
    // The camera identifier is required. A null argument logs the same text as a camera record
    // that could not be filled, so the log alone does not tell the two apart.
    if (message == nullptr || allocator == nullptr || cameraIdentifier == nullptr) {
        GLIX_ENCODER_ERROR("ControllableCameraType construct failed");
        return nullptr;
    }
    Intermediate<GLIX20ControllableCameraType> camera(allocator);
    if (GLIX20ControllableCameraTypeSetCameraIdentifierCStr(camera.get(), cameraIdentifier) == nullptr) {
        GLIX_ENCODER_ERROR("ControllableCameraType construct failed");
        return nullptr;
    }
    // The list holds exactly this camera: the schema refuses an empty one.
    Intermediate<GLIX20ControllableCameraCapabilityType> capability(allocator);
    // The camera is pushed straight into the list member of the record. This call reports success
    // as a truth value, not as a pointer like the setters around it.
    if (!ZetVector_GLIX20ControllableCameraTypePushBack(&capability.get()->ControllableCamera, camera.get())) {
        GLIX_ENCODER_ERROR("ControllableCameraCapabilityType construct failed");
        return nullptr;
    }
    Intermediate<GLIX20PublishCapabilitySelection> capabilitySelection(allocator);
    if (GLIX20PublishCapabilitySelectionSetControllableCameraCapability(capabilitySelection.get(), capability.get()) ==
        nullptr) {
        GLIX_ENCODER_ERROR("PublishCapabilitySelectionConstructControllableCameraCapability construct failed");
        return nullptr;
    }
    Intermediate<GLIX20PublishRequest> publish(allocator);
    if (GLIX20PublishRequestConstruct(publish.get(), capabilitySelection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("PublishCapabilitiesRequest construct failed");
        return nullptr;
    }
    Intermediate<GLIX20RequestSelection> requestSelection(allocator);
    if (GLIX20RequestSelectionSetPublishCapabilities(requestSelection.get(), publish.get()) == nullptr) {
        GLIX_ENCODER_ERROR("Request selection construct failed for PublishCapabilities");
        return nullptr;
    }
    Intermediate<GLIX20RequestMessage> request(allocator);
    // The 0 is the request number until GLIXEncoderSetRequestId overwrites it; sending the message
    // without that step would send number 0.
    if (GLIX20RequestMessageConstruct(request.get(), 0, requestSelection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Request message construct failed for PublishCapabilities");
        return nullptr;
    }
    Intermediate<GLIX20MessageSelection> selection(allocator);
    if (GLIX20MessageSelectionSetRequest(selection.get(), request.get()) == nullptr) {
        GLIX_ENCODER_ERROR("MessageSelection construct failed for PublishCapabilitiesRequest");
        return nullptr;
    }
    // The caller's message is first written here, so a failure in an earlier step leaves its
    // storage as it was handed in.
    if (GLIX20MessageConstruct(message, selection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Message construct failed for PublishCapabilitiesRequest");
        return nullptr;
    }
    return message;
}

// The event kind is translated before the pointers are checked, so an unknown kind is reported as
// such even when message or allocator is null too.
GLIX20Message *GLIXEncoderEventSubscribeRequestConstruct(GLIX20Message *message, uint32_t eventKind,
                                                         ZetBool subscribe, ZetAllocator *allocator) {
    // Starts without a value: each case assigns it and the default returns. A new case must assign
    // it before its break.
    GLIX20EventNotifyType eventType;
    switch (eventKind) {
    case GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE:
        eventType = GLIX20EventNotifyType_FeccEndpointUpdate;
        break;
    case GLIX_SUBSCRIBE_CONFERENCE_INFO_UPDATE:
        eventType = GLIX20EventNotifyType_ConferenceInfoUpdate;
        break;
    default:
        GLIX_ENCODER_ERROR("Unknown event requested to subscribe");
        return nullptr;
    }
    if (message == nullptr || allocator == nullptr) {
        GLIX_ENCODER_ERROR("EventSubscribeRequest construct failed");
        return nullptr;
    }
    Intermediate<GLIX20EventSubscribeRequest> subscription(allocator);
    // The flag is brought to exactly ZET_TRUE or ZET_FALSE, whatever nonzero value the caller
    // used. The same builder serves to end a subscription, with the flag false.
    if (GLIX20EventSubscribeRequestConstruct(subscription.get(), eventType, subscribe ? ZET_TRUE : ZET_FALSE,
                                             allocator) == nullptr) {
        GLIX_ENCODER_ERROR("EventSubscribeRequest construct failed");
        return nullptr;
    }
    Intermediate<GLIX20RequestSelection> requestSelection(allocator);
    if (GLIX20RequestSelectionSetEventSubscribe(requestSelection.get(), subscription.get()) == nullptr) {
        GLIX_ENCODER_ERROR("Request selection construct failed for EventSubscribe");
        return nullptr;
    }
    Intermediate<GLIX20RequestMessage> request(allocator);
    if (GLIX20RequestMessageConstruct(request.get(), 0, requestSelection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Request message construct failed for EventSubscribe");
        return nullptr;
    }
    Intermediate<GLIX20MessageSelection> selection(allocator);
    if (GLIX20MessageSelectionSetRequest(selection.get(), request.get()) == nullptr) {
        GLIX_ENCODER_ERROR("MessageSelection construct failed for EventSubscribeRequest");
        return nullptr;
    }
    if (GLIX20MessageConstruct(message, selection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Message construct failed for EventSubscribeRequest");
        return nullptr;
    }
    return message;
}

// Unlike a request, an indication carries a source and a destination, and both are required; the
// command's identifier and data may each be missing.
GLIX20Message *GLIXEncoderRemoteControlIndicationConstruct(GLIX20Message *message, const char *sourceUri,
                                                           const char *destinationUri,
                                                           GLIX20CameraControlType cameraControl,
                                                           const char *commandId, const char *commandData,
                                                           ZetAllocator *allocator) {
    // The two URIs are not tested here but where they are used, so a null URI is logged as a
    // failed indication message.
    if (message == nullptr || allocator == nullptr) {
        GLIX_ENCODER_ERROR("CameraCommand construct failed for RemoteControl");
        return nullptr;
    }
    Intermediate<GLIX20CameraCommandType> command(allocator);
    if (GLIX20CameraCommandTypeConstruct(command.get(), cameraControl, allocator) == nullptr) {
        GLIX_ENCODER_ERROR("CameraCommand construct failed for RemoteControl");
        return nullptr;
    }
    // Null leaves the field out. An empty string counts as given and goes to the setter; the same
    // holds for commandData below.
    if (commandId != nullptr && GLIX20CameraCommandTypeSetCameraCommandIdCStr(command.get(), commandId) == nullptr) {
        GLIX_ENCODER_ERROR("CameraCommandId construct failed for RemoteControl");
        return nullptr;
    }
    if (commandData != nullptr &&
        GLIX20CameraCommandTypeSetCameraCommandDataCStr(command.get(), commandData) == nullptr) {
        GLIX_ENCODER_ERROR("CameraCommandData construct failed for RemoteControl");
        return nullptr;
    }
    Intermediate<GLIX20RemoteControlIndication> remoteControl(allocator);
    if (GLIX20RemoteControlIndicationConstruct(remoteControl.get(), command.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Indication construct failed for RemoteControl");
        return nullptr;
    }
    Intermediate<GLIX20IndicationSelection> indicationSelection(allocator);
    if (GLIX20IndicationSelectionSetRemoteControl(indicationSelection.get(), remoteControl.get()) == nullptr) {
        GLIX_ENCODER_ERROR("Indication selection construct failed for RemoteControl");
        return nullptr;
    }
    Intermediate<GLIX20IndicationMessage> indication(allocator);
    // The null tests stand first in the chain so that the construct call gets two real strings.
    // The 0 is the indication number, to be replaced by GLIXEncoderSetIndicationId.
    if (sourceUri == nullptr || destinationUri == nullptr ||
        GLIX20IndicationMessageConstructCStr(indication.get(), sourceUri, destinationUri, 0, indicationSelection.get(),
                                             allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Indication message construct failed for RemoteControl");
        return nullptr;
    }
    Intermediate<GLIX20MessageSelection> selection(allocator);
    if (GLIX20MessageSelectionSetIndication(selection.get(), indication.get()) == nullptr) {
        GLIX_ENCODER_ERROR("MessageSelection construct failed for RemoteControlIndication");
        return nullptr;
    }
    if (GLIX20MessageConstruct(message, selection.get(), allocator) == nullptr) {
        GLIX_ENCODER_ERROR("Message construct failed for RemoteControlIndication");
        return nullptr;
    }
    return message;
}

// Can be called again on the same message: the new number overwrites the one before, and the rest
// of the message stays as it is.
ZetBool GLIXEncoderSetRequestId(GLIX20Message *message, uint32_t number) {
    GLIX20RequestMessage *request =
        message != nullptr ? GLIX20MessageSelectionGetRequest(&message->messageSelection) : nullptr;
    // A response or an indication ends here, as does a null message, so a request number can't
    // land in another kind of record.
    if (request == nullptr)
        return ZET_FALSE;
    GLIX20RequestMessageSetRequestID(request, number);
    return ZET_TRUE;
}

// The counterpart for indications. A caller that handles both kinds can try one function and then
// the other, since a mismatch changes nothing and logs nothing.
ZetBool GLIXEncoderSetIndicationId(GLIX20Message *message, uint32_t number) {
    GLIX20IndicationMessage *indication =
        message != nullptr ? GLIX20MessageSelectionGetIndication(&message->messageSelection) : nullptr;
    if (indication == nullptr)
        return ZET_FALSE;
    GLIX20IndicationMessageSetIndicationID(indication, number);
    return ZET_TRUE;
}

#undef GLIX_ENCODER_ERROR
