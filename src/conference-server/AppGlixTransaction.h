// Typed operations on Glix transactions for the owner of an application Glix
// client: creating the requests and indications the endpoint originates, reading
// the items of delivered requests and indications, answering received requests,
// all in the application's own numbering of camera and media values. Everything
// runs on the owner's thread, on transactions the owner holds; messages come from
// the encoder and from the client's allocator. Getters return references into the
// transaction's message, valid until the transaction is closed. Values come from
// the peer, so every getter checks each level it walks through.
#pragma once

#include "conference-server/AppGlixClient.h"
#include "conference-server/GLIXEncoder.h"

// Camera commands.
enum : uint32_t {
    APPGLIX_CAMERA_NONE = 0,
    APPGLIX_CAMERA_TILT_DOWN = 1,
    APPGLIX_CAMERA_TILT_UP = 2,
    APPGLIX_CAMERA_PAN_LEFT = 3,
    APPGLIX_CAMERA_PAN_RIGHT = 4,
    APPGLIX_CAMERA_ZOOM_IN = 5,
    APPGLIX_CAMERA_ZOOM_OUT = 6,
    APPGLIX_CAMERA_VISCA_COMMAND = 7,
};
// Media commands; NOT_PRESENT for a value outside the schema's list or no MediaControl request.
enum : uint32_t {
    APPGLIX_MEDIA_COMMAND_NONE = 0,
    APPGLIX_MEDIA_COMMAND_MUTE = 1,
    APPGLIX_MEDIA_COMMAND_UNMUTE = 2,
    APPGLIX_MEDIA_COMMAND_SILENCE = 3,
    APPGLIX_MEDIA_COMMAND_PAUSE = 4,
    APPGLIX_MEDIA_COMMAND_UNPAUSE = 5,
    APPGLIX_MEDIA_COMMAND_NOT_PRESENT = 6,
};
enum : uint32_t {
    APPGLIX_MEDIA_TYPE_NONE = 0,
    APPGLIX_MEDIA_TYPE_VIDEO = 1,
    APPGLIX_MEDIA_TYPE_APPLICATION = 2,
    APPGLIX_MEDIA_TYPE_AUDIO = 3,
    APPGLIX_MEDIA_TYPE_RECORDING = 4,
    APPGLIX_MEDIA_TYPE_NOT_PRESENT = 5,
};
enum : uint32_t {
    APPGLIX_MEDIA_SOURCE_NONE = 0,
    APPGLIX_MEDIA_SOURCE_LOCAL = 1,
    APPGLIX_MEDIA_SOURCE_REMOTE = 2,
    APPGLIX_MEDIA_SOURCE_NOT_PRESENT = 3,
};

// Translations between the application's values and the schema's; a camera
// command outside 1..7 is sent as "None", a schema value outside its list reads
// as the application's none (camera) or not-present value.
GLIX20CameraControlType AppGlixCameraControlToGlix(uint32_t cameraControl);
uint32_t AppGlixCameraControlFromGlix(GLIX20CameraControlType cameraControl);
uint32_t AppGlixMediaCommandFromGlix(GLIX20MediaControlCommandType command);
uint32_t AppGlixMediaTypeFromGlix(GLIX20MediaType type);
uint32_t AppGlixMediaSourceFromGlix(GLIX20MediaSourceType source);

// Originated transactions (number 0 until sent); null on failure, nothing left.
// The event kind is a GLIX_SUBSCRIBE_* value.
AppGlixTransaction *AppGlixPublishCapabilitiesTransactionCreate(AppGlixClient *client, const char *cameraIdentifier);
AppGlixTransaction *AppGlixEventSubscribeTransactionCreate(AppGlixClient *client, uint32_t eventKind,
                                                           ZetBool subscribe);
AppGlixTransaction *AppGlixRemoteControlTransactionCreate(AppGlixClient *client, const char *sourceUri,
                                                          const char *destinationUri, uint32_t cameraControl,
                                                          const char *commandId, const char *commandData);

// The client's hand-overs under this module's names.
ZetBool AppGlixTransactionSendRequest(AppGlixTransaction *transaction);
ZetBool AppGlixTransactionSendIndication(AppGlixTransaction *transaction);
ZetBool AppGlixTransactionClose(AppGlixTransaction *transaction);

// A received BindUser request; null (false) when it is none or the item is absent.
const char *AppGlixBindUserTransactionGetUsername(const AppGlixTransaction *transaction);
const char *AppGlixBindUserTransactionGetChallenge(const AppGlixTransaction *transaction);
const char *AppGlixBindUserTransactionGetDisplayName(const AppGlixTransaction *transaction);
const char *AppGlixBindUserTransactionGetLanguage(const AppGlixTransaction *transaction);
// The Bitrate of the first BitrateLimit for this source and type; null when none
// matches or the first match has none.
const uint32_t *AppGlixBindUserTransactionGetBitrateLimit(const AppGlixTransaction *transaction,
                                                          uint32_t mediaSource, uint32_t mediaType);
// Signaling, MediaVideo, MediaAudio, MediaData and OAM, in this order.
ZetBool AppGlixBindUserTransactionGetDscpValues(const AppGlixTransaction *transaction, uint32_t values[5]);

// A received EventNotify request.
ZetBool AppGlixEventNotifyTransactionIsFeccEndpointUpdate(const AppGlixTransaction *transaction);
ZetBool AppGlixEventNotifyTransactionIsConferenceInfoUpdate(const AppGlixTransaction *transaction);
const ZetVector<ZetString> *AppGlixEventNotifyTransactionGetFeccEndpointList(const AppGlixTransaction *transaction);
const ZetBool *AppGlixEventNotifyTransactionGetRecording(const AppGlixTransaction *transaction);
const ZetBool *AppGlixEventNotifyTransactionGetWebcasting(const AppGlixTransaction *transaction);

// A received RemoteControl indication; texts are empty for empty elements.
const char *AppGlixRemoteControlTransactionGetSourceUri(const AppGlixTransaction *transaction);
uint32_t AppGlixRemoteControlTransactionGetCameraControl(const AppGlixTransaction *transaction);
const char *AppGlixRemoteControlTransactionGetCameraCommandId(const AppGlixTransaction *transaction);
const char *AppGlixRemoteControlTransactionGetCameraCommandData(const AppGlixTransaction *transaction);

// A received MediaControl request. The count comes from the peer: an index at or
// beyond it reads as not present, like a transaction that is no MediaControl request.
uint32_t AppGlixMediaControlTransactionGetMediaCount(const AppGlixTransaction *transaction);
uint32_t AppGlixMediaControlTransactionGetCommand(const AppGlixTransaction *transaction);
uint32_t AppGlixMediaControlTransactionGetMediaType(const AppGlixTransaction *transaction, uint32_t index);
uint32_t AppGlixMediaControlTransactionGetMediaSource(const AppGlixTransaction *transaction, uint32_t index);

// Answers with a GLIX_RESULT_* and an optional reason text and hands the
// transaction to the client, which sends the response and closes it. False
// leaves the transaction with the owner (an answer built again replaces this one).
ZetBool AppGlixBindUserTransactionRespond(AppGlixTransaction *transaction, uint32_t result, const char *reasonText,
                                          const char *challengeResponse);
ZetBool AppGlixUnbindUserTransactionRespond(AppGlixTransaction *transaction, uint32_t result, const char *reasonText);
ZetBool AppGlixEventNotifyTransactionRespond(AppGlixTransaction *transaction, uint32_t result,
                                             const char *reasonText);
ZetBool AppGlixMediaControlTransactionRespond(AppGlixTransaction *transaction, uint32_t result,
                                              const char *reasonText);
