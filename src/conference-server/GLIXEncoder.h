// Builders of the Glix messages the endpoint sends, and the stamping of the
// request or indication number just before a message goes out. Stateless: any
// thread may call them with its own storage.
//
// A builder fills the caller's message storage, which must come from the given
// allocator (the finished message is released with GlixMessageDestroy). It composes
// the message inside out from copies and destroys every intermediate record before
// it returns: on null the storage holds nothing and nothing else is left allocated.
// Failures are logged at ERROR in "AppGlix" (AppGlixClientInitialize registers it)
// under the builder's name. Request and indication numbers of a built message are 0.
#pragma once

#include "conference-server/GlixMessage.h"

// Result numbers of a response.
enum : uint32_t {
    GLIX_RESULT_SUCCESS = 1,
    GLIX_RESULT_FAILURE = 2,
    GLIX_RESULT_UNAUTHORIZED = 3,
    GLIX_RESULT_INVALID_STATE = 4,
};

// Event kinds of a subscription.
enum : uint32_t {
    GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE = 0,
    GLIX_SUBSCRIBE_CONFERENCE_INFO_UPDATE = 1,
};

// A Response: "OK" for result 1, else "Error"; ReasonCode always present ("None",
// "Unauthorized", "Invalid state" for 2, 3, 4, empty otherwise); ReasonText only
// when reasonText is given; no response selection.
GLIX20Message *GLIXEncoderResponseConstruct(GLIX20Message *message, uint32_t requestId, uint32_t result,
                                            const char *reasonText, ZetAllocator *allocator);
// Makes a response built above a BindUser response carrying the text as given.
// False, unlogged and with nothing changed, when the message is not a response.
ZetBool GLIXEncoderSetBindUserChallengeResponse(GLIX20Message *message, const char *challengeResponse,
                                                ZetAllocator *allocator);
// A PublishCapabilities request announcing one controllable camera.
GLIX20Message *GLIXEncoderPublishCapabilitiesRequestConstruct(GLIX20Message *message, const char *cameraIdentifier,
                                                              ZetAllocator *allocator);
// An EventSubscribe request for a GLIX_SUBSCRIBE_* kind; null for any other kind.
GLIX20Message *GLIXEncoderEventSubscribeRequestConstruct(GLIX20Message *message, uint32_t eventKind,
                                                         ZetBool subscribe, ZetAllocator *allocator);
// A RemoteControl indication; the command identifier and data are written only when given.
GLIX20Message *GLIXEncoderRemoteControlIndicationConstruct(GLIX20Message *message, const char *sourceUri,
                                                           const char *destinationUri,
                                                           GLIX20CameraControlType cameraControl,
                                                           const char *commandId, const char *commandData,
                                                           ZetAllocator *allocator);
// Sets RequestID (IndicationID) in place; false, silently, for any other kind of message.
ZetBool GLIXEncoderSetRequestId(GLIX20Message *message, uint32_t number);
ZetBool GLIXEncoderSetIndicationId(GLIX20Message *message, uint32_t number);
