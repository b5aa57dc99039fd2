// The vocabulary tables. Every offset and width is taken from the record in
// NorvuClient.h (whose layout is asserted there), every number and constant
// suffix from the same token of the header's enumerations.
#include "app/NorvuClientVocabulary.h"

#include <cstddef>
#include <utility>

namespace {

using F = NorvuVocabularyFamily;
using NorvuClientVocabularyS = NorvuVocabularySize;
using P = NorvuVocabularyParameter;
using Pair = NorvuVocabularyEnumerationPair;

// Short names for the field types, so that a table row fits on one line. A field that holds an
// enumeration has no short name here: its row carries the bare type number, such as 11 or 27,
// which must also appear in the enumeration list of the vocabulary the row belongs to, or
// NorvuVocabularyFindEnumeration returns null for it.
constexpr uint32_t tB = NORVU_PARAMETER_BOOL;
constexpr uint32_t tI = NORVU_PARAMETER_INT;
constexpr uint32_t tU = NORVU_PARAMETER_UINT;
constexpr uint32_t tSz = NORVU_PARAMETER_SIZE;
constexpr uint32_t tW = NORVU_PARAMETER_WINDOW_ID;
constexpr uint32_t tS = NORVU_PARAMETER_TEXT;
// The array types go with ARRAY, which gives the element size and the offset of the count. V and
// FIRST give neither, so an array type used with them would leave the reader with an element size
// of 0 and a count offset of -1.
constexpr uint32_t tWA = NORVU_PARAMETER_WINDOW_ID_ARRAY;
constexpr uint32_t tSA = NORVU_PARAMETER_TEXT_ARRAY;
constexpr uint32_t tSA1 = NORVU_PARAMETER_TEXT_ARRAY_FROM_SLOT_1;
constexpr uint32_t tR = NORVU_PARAMETER_RECT;
constexpr uint32_t tUC = NORVU_PARAMETER_UCHAR;
constexpr uint32_t tBA = NORVU_PARAMETER_BOOL_ARRAY;
constexpr uint32_t tRA = NORVU_PARAMETER_RECT_ARRAY;
constexpr uint32_t tUA = NORVU_PARAMETER_UINT_ARRAY;

// The direction is seen from the record: dI is a value the page puts into it, dO one the page gets
// out of it, and dIO goes both ways. The get and set forms of the configuration show the use, as
// they list the same fields once with dO and once with dI.
constexpr NorvuParameterDirection dI = NORVU_PARAMETER_IN;
constexpr NorvuParameterDirection dO = NORVU_PARAMETER_OUT;
constexpr NorvuParameterDirection dIO = NORVU_PARAMETER_IN_OUT;

// Place and size are computed from the record itself, so a field that moves or grows in the header
// needs no change here. The member may be nested: AT(StatisticsAt, statistics.uri) is the offset
// of statistics plus that of uri inside it. The cast narrows size_t to the 32 bits a parameter
// stores.
#define AT(R, m) static_cast<uint32_t>(offsetof(R, m))
// The declval expression stands inside sizeof and is not evaluated, so no record is built. It
// names the member as an lvalue, and an array member keeps its full array type: a char[128] gives
// 128, not the size of a pointer.
#define WIDTH(R, m) static_cast<uint32_t>(sizeof(std::declval<R &>().m))
// The size of one element, which is the step from one entry to the next. For a member declared
// char[8][128] WIDTH gives 1024 and ELEMENT gives 128. For a plain char[128] it would give 1, so
// it suits array members whose elements are whole values or texts.
#define ELEMENT(R, m) static_cast<uint32_t>(sizeof(std::declval<R &>().m[0]))

// A value or text covering its whole field.
#define V(name, R, m, type, dir) {name, AT(R, m), type, WIDTH(R, m), 0, -1, dir}
// The first element of an array field, given to the page as one value.
#define FIRST(name, R, m, type, dir) {name, AT(R, m), type, ELEMENT(R, m), 0, -1, dir}
// An array with the field that counts its elements.
#define ARRAY(name, R, m, type, count, dir) \
    {name, AT(R, m), type, WIDTH(R, m), ELEMENT(R, m), static_cast<int32_t>(AT(R, count)), dir}

// One token makes both the constant and its text, so the two can't drift apart: IN_EVENT(SIGN_IN)
// becomes NORVU_CLIENT_IN_EVENT_SIGN_IN, F::InEvent, "SIGN_IN". A token the header lacks stops the
// build. These are the first three fields of a row. Rows that start with a bare number, such as
// 1704, bypass the macro and give a null suffix.
#define IN_EVENT(suffix) NORVU_CLIENT_IN_EVENT_##suffix, F::InEvent, #suffix
#define PRIVATE_IN_EVENT(suffix) NORVU_CLIENT_PRIVATE_IN_EVENT_##suffix, F::PrivateInEvent, #suffix
#define REQUEST(suffix) NORVU_CLIENT_REQUEST_##suffix, F::Request, #suffix
// Keep this apart from REQUEST: the same token may exist in both families with a different number
// and a different size rule. GET_BANDWIDTH_INFO, for example, is EXACT as a public request and
// AT_LEAST(64, 64) as a private one.
#define PRIVATE_REQUEST(suffix) NORVU_CLIENT_PRIVATE_REQUEST_##suffix, F::PrivateRequest, #suffix
#define OUT_EVENT(suffix) NORVU_CLIENT_OUT_EVENT_##suffix, F::OutEvent, #suffix
#define PRIVATE_OUT_EVENT(suffix) NORVU_CLIENT_PRIVATE_OUT_EVENT_##suffix, F::PrivateOutEvent, #suffix

// The size macros each fill three row fields in this order: the record's size, the rule and the
// minimum. EXACT repeats the size as the minimum. EXACT(0) describes a message that comes with
// zero bytes of data, which is a different statement from NO_RECORD with its rule None.
#define EXACT(size) size, NorvuClientVocabularyS::Exact, size
// Size and minimum are separate because a sender may pass less than the full record. The WSOAP
// in-event gives sizeof(Wsoap) as its size but 4 as its minimum, and the log-levels request
// accepts 1 byte. Where both arguments are the same record, more data is accepted but less is not.
#define AT_LEAST(size, minimum) size, NorvuClientVocabularyS::AtLeast, minimum
// The minimum is 0, so the table promises nothing about the length that arrives. The code that
// handles such a message has to look at the length itself. The size may still be given for
// information, as for IS_WEBPROXY_SKIPPED.
#define UNCHECKED(size) size, NorvuClientVocabularyS::Unchecked, 0
#define NO_RECORD 0, NorvuClientVocabularyS::None, 0

// The empty parameter list. It says that the table describes no fields, not that the record is
// empty: USER_MESSAGE has a record of fixed size and this list, since its row handler hands over
// the values. Don't conclude from it that a message carries no data.
constexpr std::span<const P> kNone{};

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

constexpr Pair kEnumPreviewMode[] = {
    {"None", NORVU_CLIENT_PREVIEW_MODE_NONE},
    {"PIP", NORVU_CLIENT_PREVIEW_MODE_PIP},
    {"Dock", NORVU_CLIENT_PREVIEW_MODE_DOCK},
};
// Type 12 has a single name, although the portal jobs have more request types than this. The same
// list serves the guest-link in-event and the head of the portal answers, so a number other than
// the guest link's has no text in either direction.
constexpr Pair kEnumTypeRequest[] = {{"GuestLink", NORVU_CLIENT_WSOAP_REQUEST_GUEST_LINK}};
// The names of type 13. No parameter in the tables below has this type, because the user-message
// row has an empty parameter list and its handler supplies the fields. The list is therefore
// reached through the out-event enumerations and looks unused if you search the parameter tables
// alone.
constexpr Pair kEnumMessageType[] = {
    {"ChangesToAudioVideoDevices", NORVU_CLIENT_MESSAGE_TYPE_CHANGES_TO_AUDIO_VIDEO_DEVICES},
    {"CannotWriteLogFile", NORVU_CLIENT_MESSAGE_TYPE_CANNOT_WRITE_LOG_FILE},
    {"ProtocolVersionError", NORVU_CLIENT_MESSAGE_TYPE_PROTOCOL_VERSION_ERROR},
    {"UserinconfError", NORVU_CLIENT_MESSAGE_TYPE_USERINCONF_ERROR},
    {"InvalidconfError", NORVU_CLIENT_MESSAGE_TYPE_INVALIDCONF_ERROR},
    {"MaxportsError", NORVU_CLIENT_MESSAGE_TYPE_MAXPORTS_ERROR},
    {"LockedconfError", NORVU_CLIENT_MESSAGE_TYPE_LOCKEDCONF_ERROR},
    {"NorouterError", NORVU_CLIENT_MESSAGE_TYPE_NOROUTER_ERROR},
    {"ConfmaxusersError", NORVU_CLIENT_MESSAGE_TYPE_CONFMAXUSERS_ERROR},
    {"InternalError", NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR},
    {"StartVideoInternalError", NORVU_CLIENT_MESSAGE_TYPE_START_VIDEO_INTERNAL_ERROR},
    {"StartAudioInternalError", NORVU_CLIENT_MESSAGE_TYPE_START_AUDIO_INTERNAL_ERROR},
    {"NoCamera", NORVU_CLIENT_MESSAGE_TYPE_NO_CAMERA},
    {"NoMicrophone", NORVU_CLIENT_MESSAGE_TYPE_NO_MICROPHONE},
    {"JoinInternalError", NORVU_CLIENT_MESSAGE_TYPE_JOIN_INTERNAL_ERROR},
    {"NoSpeakers", NORVU_CLIENT_MESSAGE_TYPE_NO_SPEAKERS},
    {"JoinError", NORVU_CLIENT_MESSAGE_TYPE_JOIN_ERROR},
    {"LoggedInElsewhereError", NORVU_CLIENT_MESSAGE_TYPE_LOGGED_IN_ELSEWHERE_ERROR},
    {"NotLoggedInError", NORVU_CLIENT_MESSAGE_TYPE_NOT_LOGGED_IN_ERROR},
    {"InCallOrConferenceError", NORVU_CLIENT_MESSAGE_TYPE_IN_CALL_OR_CONFERENCE_ERROR},
    {"UnexpectedError", NORVU_CLIENT_MESSAGE_TYPE_UNEXPECTED_ERROR},
    {"SigninInternalError", NORVU_CLIENT_MESSAGE_TYPE_SIGNIN_INTERNAL_ERROR},
    {"DisconnectedFromConference", NORVU_CLIENT_MESSAGE_TYPE_DISCONNECTED_FROM_CONFERENCE},
    {"ConnectionToServerLost", NORVU_CLIENT_MESSAGE_TYPE_CONNECTION_TO_SERVER_LOST},
    {"HeartbeatFailed", NORVU_CLIENT_MESSAGE_TYPE_HEARTBEAT_FAILED},
    {"Disconnected", NORVU_CLIENT_MESSAGE_TYPE_DISCONNECTED},
    {"InactiveEid", NORVU_CLIENT_MESSAGE_TYPE_INACTIVE_EID},
    {"LoggedOutByServer", NORVU_CLIENT_MESSAGE_TYPE_LOGGED_OUT_BY_SERVER},
    {"NetworkConnectivity", NORVU_CLIENT_MESSAGE_TYPE_NETWORK_CONNECTIVITY},
    {"SelectedDeviceLostMsg", NORVU_CLIENT_MESSAGE_TYPE_SELECTED_DEVICE_LOST_MSG},
    {"DeviceSelectionChangedMsg", NORVU_CLIENT_MESSAGE_TYPE_DEVICE_SELECTION_CHANGED_MSG},
};
// The names of type 14, used by signinType of the sign-in out-event. The strings are the script's
// spelling and the constants are the engine's values, so a new kind of sign-in needs a pair here
// before it has a name.
constexpr Pair kEnumSigninType[] = {
    {"Internal", NORVU_CLIENT_SIGNIN_TYPE_INTERNAL},
    {"External", NORVU_CLIENT_SIGNIN_TYPE_EXTERNAL},
    {"Application", NORVU_CLIENT_SIGNIN_TYPE_APPLICATION},
};
// Type 15 is listed for requests and for out-events, so the recommendation request and the two
// device-change events share these names. Renaming a string changes both vocabularies at once.
constexpr Pair kEnumDeviceType[] = {
    {"AudioOut", NORVU_CLIENT_DEVICE_TYPE_AUDIO_OUT},
    {"AudioIn", NORVU_CLIENT_DEVICE_TYPE_AUDIO_IN},
    {"Video", NORVU_CLIENT_DEVICE_TYPE_VIDEO},
    {"RingTone", NORVU_CLIENT_DEVICE_TYPE_RING_TONE},
};
constexpr Pair kEnumChangeType[] = {
    {"DeviceLost", NORVU_CLIENT_DEVICE_CHANGE_TYPE_DEVICE_LOST},
    {"DeviceSelectionChanged", NORVU_CLIENT_DEVICE_CHANGE_TYPE_DEVICE_SELECTION_CHANGED},
};
// The names of type 17, for the result field of the guest-link answer. Some strings, such as
// "WrongPin" and "ConferenceLocked", also occur in the fault list of type 18 with other constants.
// A name can therefore be turned into a number only together with the type of its field.
constexpr Pair kEnumResult[] = {
    {"Failure", NORVU_CLIENT_GUEST_LINK_RESULT_FAILURE},
    {"Success", NORVU_CLIENT_GUEST_LINK_RESULT_SUCCESS},
    {"WrongPin", NORVU_CLIENT_GUEST_LINK_RESULT_WRONG_PIN},
    {"ConferenceLocked", NORVU_CLIENT_GUEST_LINK_RESULT_CONFERENCE_LOCKED},
    {"RoomDisabled", NORVU_CLIENT_GUEST_LINK_RESULT_ROOM_DISABLED},
    {"GeneralFault", NORVU_CLIENT_GUEST_LINK_RESULT_GENERAL_FAULT},
    {"InvalidArgumentFault", NORVU_CLIENT_GUEST_LINK_RESULT_INVALID_ARGUMENT_FAULT},
    {"MemberNotOnline", NORVU_CLIENT_GUEST_LINK_RESULT_MEMBER_NOT_ONLINE},
    {"NotOwnerOfRoom", NORVU_CLIENT_GUEST_LINK_RESULT_NOT_OWNER_OF_ROOM},
    {"UserNotFound", NORVU_CLIENT_GUEST_LINK_RESULT_USER_NOT_FOUND},
    {"UnexpectedSubelementInMessage", NORVU_CLIENT_GUEST_LINK_RESULT_UNEXPECTED_SUBELEMENT_IN_MESSAGE},
    {"EndPointNotFound", NORVU_CLIENT_GUEST_LINK_RESULT_END_POINT_NOT_FOUND},
    {"FailedPlaceDirectCall", NORVU_CLIENT_GUEST_LINK_RESULT_FAILED_PLACE_DIRECT_CALL},
    {"IpcJoinFailure", NORVU_CLIENT_GUEST_LINK_RESULT_IPC_JOIN_FAILURE},
    {"AllLinesInUse", NORVU_CLIENT_GUEST_LINK_RESULT_ALL_LINES_IN_USE},
};
// The names of type 18, which sit next to the result in the same answer. "None" is here the value
// for no fault; the preview and pin modes use the same word for constants of their own.
constexpr Pair kEnumFault[] = {
    {"None", NORVU_CLIENT_GUEST_LINK_FAULT_NONE},
    {"InvalidArgument", NORVU_CLIENT_GUEST_LINK_FAULT_INVALID_ARGUMENT},
    {"General", NORVU_CLIENT_GUEST_LINK_FAULT_GENERAL},
    {"ConferenceLocked", NORVU_CLIENT_GUEST_LINK_FAULT_CONFERENCE_LOCKED},
    {"WrongPin", NORVU_CLIENT_GUEST_LINK_FAULT_WRONG_PIN},
    {"ResourcesNotAvailable", NORVU_CLIENT_GUEST_LINK_FAULT_RESOURCES_NOT_AVAILABLE},
    {"AccessRestricted", NORVU_CLIENT_GUEST_LINK_FAULT_ACCESS_RESTRICTED},
};
// The names of type 19, for the cause in the signed-out event. The older-style SIGN_OUT row has no
// parameters, so this cause reaches the page through SIGNED_OUT.
constexpr Pair kEnumCause[] = {
    {"UserSignedIn", NORVU_CLIENT_SIGN_OUT_CAUSE_USER_SIGNED_IN},
    {"UserSignedOut", NORVU_CLIENT_SIGN_OUT_CAUSE_USER_SIGNED_OUT},
    {"ServerSignedOut", NORVU_CLIENT_SIGN_OUT_CAUSE_SERVER_SIGNED_OUT},
};
// The names of type 20, which belongs to the videoPreferences field of the configuration. Both the
// get and the set request use it, so a name the page reads can be written back unchanged.
constexpr Pair kEnumVideoPreferences[] = {
    {"BestQuality", NORVU_CLIENT_VIDEO_PREFERENCES_BEST_QUALITY},
    {"BestFramerate", NORVU_CLIENT_VIDEO_PREFERENCES_BEST_FRAMERATE},
    {"BestResolution", NORVU_CLIENT_VIDEO_PREFERENCES_BEST_RESOLUTION},
    {"LimitedBandwidth", NORVU_CLIENT_VIDEO_PREFERENCES_LIMITED_BANDWIDTH},
    {"Advanced450p30", NORVU_CLIENT_VIDEO_PREFERENCES_ADVANCED_450P30},
    {"Advanced720p15", NORVU_CLIENT_VIDEO_PREFERENCES_ADVANCED_720P15},
    {"Advanced720p30", NORVU_CLIENT_VIDEO_PREFERENCES_ADVANCED_720P30},
};
// The names of type 21. They select what a window-shares request does, and the outer get and set
// rows expose this one field of the record.
constexpr Pair kEnumWindowSharesRequest[] = {
    {"ListSharingWindows", NORVU_CLIENT_WINDOW_SHARES_LIST_SHARING_WINDOWS},
    {"ChangeSharingWindow", NORVU_CLIENT_WINDOW_SHARES_CHANGE_SHARING_WINDOW},
    {"ToggleSharingWindow", NORVU_CLIENT_WINDOW_SHARES_TOGGLE_SHARING_WINDOW},
    {"StopSharingWindow", NORVU_CLIENT_WINDOW_SHARES_STOP_SHARING_WINDOW},
};
// The names of type 22. "Idle" also occurs in the call states of type 26, with a constant from a
// different enumeration, so the two lists must not be merged or swapped.
constexpr Pair kEnumSessionDisplayContext[] = {
    {"Conf", NORVU_CLIENT_SESSION_DISPLAY_CONTEXT_CONF},
    {"OutCall", NORVU_CLIENT_SESSION_DISPLAY_CONTEXT_OUT_CALL},
    {"InCall", NORVU_CLIENT_SESSION_DISPLAY_CONTEXT_IN_CALL},
    {"Idle", NORVU_CLIENT_SESSION_DISPLAY_CONTEXT_IDLE},
};
// Type 23 describes which kind of proxy is in use. The connectivity request and the guest-link
// answer both report it, hence its place in the request list as well as the out-event list.
constexpr Pair kEnumProxyType[] = {
    {"ProxyNone", NORVU_CLIENT_PROXY_TYPE_PROXY_NONE},
    {"NorvuProxy", NORVU_CLIENT_PROXY_TYPE_NORVU_PROXY},
    {"ReverseProxy", NORVU_CLIENT_PROXY_TYPE_REVERSE_PROXY},
};
// Type 24 goes both ways: the page asks for a pin mode with an in-event and the pin-done event
// reports one. The list is therefore entered in both vocabularies.
constexpr Pair kEnumPinMode[] = {
    {"None", NORVU_CLIENT_PIN_MODE_NONE},
    {"PinHigh", NORVU_CLIENT_PIN_MODE_PIN_HIGH},
    {"PinLow", NORVU_CLIENT_PIN_MODE_PIN_LOW},
};
// Type 25 says what the update is about, not whether it started or stopped. The on or off state is
// the separate flag eventStatus in the same event.
constexpr Pair kEnumConferenceInfoEvent[] = {
    {"Webcasting", NORVU_CLIENT_CONFERENCE_INFO_EVENT_WEBCASTING},
    {"Recording", NORVU_CLIENT_CONFERENCE_INFO_EVENT_RECORDING},
};
// Type 26 serves the request that asks for the call state and the event that announces it, so a
// page can compare the two answers by name.
constexpr Pair kEnumCallState[] = {
    {"Idle", NORVU_CLIENT_CALL_STATE_IDLE},
    {"Ringing", NORVU_CLIENT_CALL_STATE_RINGING},
    {"Calling", NORVU_CLIENT_CALL_STATE_CALLING},
    {"Joining", NORVU_CLIENT_CALL_STATE_JOINING},
    {"InConference", NORVU_CLIENT_CALL_STATE_IN_CONFERENCE},
    {"Disconnecting", NORVU_CLIENT_CALL_STATE_DISCONNECTING},
};
// Type 27 is shared by the camera in-event and the camera out-event. A new command needs one pair
// here, but both records must then be able to carry it.
constexpr Pair kEnumCameraCommand[] = {
    {"PanRight", NORVU_CLIENT_CAMERA_COMMAND_PAN_RIGHT},
    {"PanLeft", NORVU_CLIENT_CAMERA_COMMAND_PAN_LEFT},
    {"TiltUp", NORVU_CLIENT_CAMERA_COMMAND_TILT_UP},
    {"TiltDown", NORVU_CLIENT_CAMERA_COMMAND_TILT_DOWN},
    {"ZoomIn", NORVU_CLIENT_CAMERA_COMMAND_ZOOM_IN},
    {"ZoomOut", NORVU_CLIENT_CAMERA_COMMAND_ZOOM_OUT},
    {"Position", NORVU_CLIENT_CAMERA_COMMAND_POSITION},
    {"ViscaCommand", NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND},
    {"ViscaResponse", NORVU_CLIENT_CAMERA_COMMAND_VISCA_RESPONSE},
};
constexpr Pair kEnumFeccStatus[] = {
    {"UserLost", NORVU_CLIENT_FECC_STATUS_USER_LOST},
    {"UserInPrivacy", NORVU_CLIENT_FECC_STATUS_USER_IN_PRIVACY},
};
// Types 30, 31 and 32, from here on, are the three parts of one media-control event: what to do,
// to which medium and at which end. The last two both have "Unknown", each with its own constant.
constexpr Pair kEnumMediaCommand[] = {
    {"Mute", NORVU_CLIENT_MEDIA_COMMAND_MUTE},
    {"Unmute", NORVU_CLIENT_MEDIA_COMMAND_UNMUTE},
    {"Silence", NORVU_CLIENT_MEDIA_COMMAND_SILENCE},
};
constexpr Pair kEnumMediaType[] = {
    {"Video", NORVU_CLIENT_MEDIA_TYPE_VIDEO},
    {"Application", NORVU_CLIENT_MEDIA_TYPE_APPLICATION},
    {"Audio", NORVU_CLIENT_MEDIA_TYPE_AUDIO},
    {"Unknown", NORVU_CLIENT_MEDIA_TYPE_UNKNOWN},
};
constexpr Pair kEnumMediaSource[] = {
    {"Local", NORVU_CLIENT_MEDIA_SOURCE_LOCAL},
    {"Remote", NORVU_CLIENT_MEDIA_SOURCE_REMOTE},
    {"Unknown", NORVU_CLIENT_MEDIA_SOURCE_UNKNOWN},
};
// The names of type 33, the state field of the guest-link out-event. That event has an error field
// too, so a state is to be read together with the error beside it.
constexpr Pair kEnumGuestLinkState[] = {
    {"Init", NORVU_CLIENT_GUEST_LINK_STATE_INIT},
    {"Connected", NORVU_CLIENT_GUEST_LINK_STATE_CONNECTED},
    {"Logged", NORVU_CLIENT_GUEST_LINK_STATE_LOGGED},
    {"Linked", NORVU_CLIENT_GUEST_LINK_STATE_LINKED},
    {"GotEntity", NORVU_CLIENT_GUEST_LINK_STATE_GOT_ENTITY},
    {"Canceled", NORVU_CLIENT_GUEST_LINK_STATE_CANCELED},
    {"Joined", NORVU_CLIENT_GUEST_LINK_STATE_JOINED},
};
// Type 34 has one name, so the set-label request has a single label it can address by text.
constexpr Pair kEnumLabelType[] = {{"SelfView", NORVU_CLIENT_LABEL_TYPE_SELF_VIEW}};
// Type 36 names the endpoint's state for the request that reads it. The out-event for the same
// state has an empty parameter list and a row handler, but the list is entered for out-events too,
// so the handler's value can be named.
constexpr Pair kEnumEndpointStatus[] = {
    {"Inactive", NORVU_CLIENT_ENDPOINT_STATUS_INACTIVE},
    {"Registered", NORVU_CLIENT_ENDPOINT_STATUS_REGISTERED},
    {"Active", NORVU_CLIENT_ENDPOINT_STATUS_ACTIVE},
};

// A lookup searches the enumerations of one vocabulary, so this list must hold the enumeration
// types that the in-event tables use: 11 in the preview, 12 in the guest link, 24 in the pin mode
// and 27 in the camera command. A new parameter of another enumeration type needs an entry here as
// well. The order doesn't matter.
constexpr NorvuVocabularyEnumeration kInEventEnumerations[] = {
    {11, kEnumPreviewMode},
    {12, kEnumTypeRequest},
    {24, kEnumPinMode},
    {27, kEnumCameraCommand},
};
// These nine types are the ones the request parameters use. Three of them, 20, 21 and 22, occur in
// requests alone, as does 34. Each entry ties a type number to its pairs; nothing checks at build
// time that a parameter's number is listed.
constexpr NorvuVocabularyEnumeration kRequestEnumerations[] = {
    {11, kEnumPreviewMode}, {15, kEnumDeviceType}, {20, kEnumVideoPreferences}, {21, kEnumWindowSharesRequest},
    {22, kEnumSessionDisplayContext}, {23, kEnumProxyType}, {26, kEnumCallState}, {34, kEnumLabelType},
    {36, kEnumEndpointStatus},
};
// Type 39 counts as an enumeration in NorvuParameterTypeIsEnumeration but has no names, so
// NorvuVocabularyFindEnumeration returns null for it. This list records that the gap is known. No
// parameter table below uses the type.
constexpr uint32_t kRequestEnumerationsWithoutPairs[] = {39};
// Types 13 and 36 are listed although no out-event parameter has them. They belong to the
// user-message and endpoint-status rows, whose parameter lists are empty because a row handler
// gives the values. Dropping them as unused would take away the names for those two events.
constexpr NorvuVocabularyEnumeration kOutEventEnumerations[] = {
    {11, kEnumPreviewMode}, {12, kEnumTypeRequest}, {13, kEnumMessageType}, {14, kEnumSigninType},
    {15, kEnumDeviceType}, {16, kEnumChangeType}, {17, kEnumResult}, {18, kEnumFault},
    {19, kEnumCause}, {23, kEnumProxyType}, {24, kEnumPinMode}, {25, kEnumConferenceInfoEvent},
    {26, kEnumCallState}, {27, kEnumCameraCommand}, {29, kEnumFeccStatus}, {30, kEnumMediaCommand},
    {31, kEnumMediaType}, {32, kEnumMediaSource}, {33, kEnumGuestLinkState}, {36, kEnumEndpointStatus},
};

// ---------------------------------------------------------------------------
// In-events
// ---------------------------------------------------------------------------

using SignIn = NorvuClientInEventSignIn;
// The names are those the page uses, and they match the record's members here. The record holds
// several proxies but the page gives one, so the proxy address and port use FIRST: the width is
// that of one element and the value goes to slot 0. emcpSecured is a number while the three after
// it are flags, so they need different types.
constexpr P kNorvuClientVocabularySignIn[] = {
    V("serverAddress", SignIn, serverAddress, tS, dI),
    V("serverPort", SignIn, serverPort, tS, dI),
    V("userName", SignIn, userName, tS, dI),
    V("portalAccessKey", SignIn, portalAccessKey, tS, dI),
    V("portalAddress", SignIn, portalAddress, tS, dI),
    V("portalVersion", SignIn, portalVersion, tS, dI),
    V("nmIdentity", SignIn, nmIdentity, tS, dI),
    V("locationTag", SignIn, locationTag, tS, dI),
    FIRST("norvuProxyAddress", SignIn, norvuProxyAddress, tS, dI),
    FIRST("norvuProxyPort", SignIn, norvuProxyPort, tS, dI),
    V("emcpSecured", SignIn, emcpSecured, tU, dI),
    V("guestLogin", SignIn, guestLogin, tB, dI),
    V("showDialpad", SignIn, showDialpad, tB, dI),
    V("showStartmeeting", SignIn, showStartmeeting, tB, dI),
};
// The 11 is the enumeration type of the preview modes. Preview exists as an in-event, a request
// and an out-event, each with its own record and its own table, so a change to one record doesn't
// show in the others.
constexpr P kPreview[] = {V("previewMode", NorvuClientInEventPreview, previewMode, 11, dI)};
// Three rows share this list: mute of the audio input, of the audio output and of the video. They
// can do so because they use the same record; a field for one of them alone would need a separate
// record and list.
constexpr P kMute[] = {V("willMute", NorvuClientInEventMute, willMute, tB, dI)};
// A window id has its own type instead of tU, because its width depends on the platform's window
// handle. The width is taken from the record, so the type tells the reader how to interpret those
// bytes.
constexpr P kNorvuClientVocabularyShare[] = {V("window", NorvuClientInEventShare, window, tW, dI)};
constexpr P kParticipantsLimit[] = {
    V("maxNumParticipants", NorvuClientInEventParticipantsLimit, maxNumParticipants, tU, dI),
};
constexpr P kLayout[] = {V("numPreferred", NorvuClientInEventLayout, numPreferred, tU, dI)};
// Shared by the echo-detection, echo-cancellation and AGC rows, which differ in number and script
// name but not in record. Renaming "enable" changes the page's parameter for the three at once.
constexpr P kEnable[] = {V("enable", NorvuClientInEventEnable, enable, tB, dI)};
using ControlCamera = NorvuClientInEventControlCamera;
// The out-event of the same purpose has no preset, so a camera command that is passed on to the
// page loses that field. The preset is a single unsigned byte, hence tUC, with a width of 1 if the
// member is one byte wide.
constexpr P kControlCamera[] = {
    V("uri", ControlCamera, uri, tS, dI),
    V("cameraCommand", ControlCamera, cameraCommand, 27, dI),
    V("commandId", ControlCamera, commandId, tS, dI),
    V("commandData", ControlCamera, commandData, tS, dI),
    V("preset", ControlCamera, preset, tUC, dI),
};
// The row that uses this list is built from the constant SET_PARTICIPANT_VIDEO_MODE but has the
// script name InEventPinParticipant. Search by number or constant on the engine's side and by the
// script name on the page's side.
constexpr P kPinParticipant[] = {
    V("uri", NorvuClientInEventPinParticipant, uri, tS, dI),
    V("pinMode", NorvuClientInEventPinParticipant, pinMode, 24, dI),
};
// The two values differ in sign: the bandwidth is a signed number and the layers an unsigned one.
// Keep the types as the record has them, since the same four bytes read differently, for example
// 0xFFFFFFFF as -1 or as 4294967295.
constexpr P kSendBandwidth[] = {
    V("sendBandwidth", NorvuClientInEventSetSendBandwidth, sendBandwidth, tI, dI),
    V("layers", NorvuClientInEventSetSendBandwidth, layers, tU, dI),
};
// The login event has its own record, separate from the one of the sign-in event above: it takes a
// portal address, a user name and a password, while sign-in takes the server address and access
// key directly.
constexpr P kLogin[] = {
    V("portalUri", NorvuClientInEventLogin, portalUri, tS, dI),
    V("userName", NorvuClientInEventLogin, userName, tS, dI),
    V("userPass", NorvuClientInEventLogin, userPass, tS, dI),
};
constexpr P kSetOffline[] = {V("offline", NorvuClientInEventSetOffline, offline, tB, dI)};
constexpr P kSetFreezeImage[] = {V("freeze", NorvuClientInEventSetFreezeImage, freeze, tB, dI)};
constexpr P kGroupChat[] = {V("message", NorvuClientInEventGroupChat, message, tS, dI)};
// A private message differs from a group message by the uri of its receiver. The two have separate
// records, so the offset of "message" is not the same in both lists and must come from the right
// one.
constexpr P kPrivateChat[] = {
    V("uri", NorvuClientInEventPrivateChat, uri, tS, dI),
    V("message", NorvuClientInEventPrivateChat, message, tS, dI),
};
// The uri says whose name is changed. The reset event has a record with the uri alone, since it
// needs no new name.
constexpr P kSetDisplayName[] = {
    V("uri", NorvuClientInEventSetDisplayName, uri, tS, dI),
    V("displayName", NorvuClientInEventSetDisplayName, displayName, tS, dI),
};
constexpr P kResetDisplayName[] = {V("uri", NorvuClientInEventResetDisplayName, uri, tS, dI)};
using Wsoap = NorvuClientPrivateInEventWsoap;
// The page's view of one kind of portal job. The row accepts as little as 4 bytes, because other
// job types use the same event number with shorter records of their own. These offsets are
// therefore valid only after typeRequest has been found to be the guest link and the data is long
// enough.
constexpr P kWsoapGuestLink[] = {
    V("typeRequest", Wsoap, typeRequest, 12, dI),
    V("requestId", Wsoap, requestId, tU, dI),
    V("portalUri", Wsoap, portalUri, tS, dI),
    V("roomKey", Wsoap, roomKey, tS, dI),
    V("guestName", Wsoap, guestName, tS, dI),
    V("pin", Wsoap, pin, tS, dI),
};
// The window list comes back in an out-event that has a requestId field as well, next to a count
// of messages and the place of the message in the sequence. The page can use the id to match the
// parts to its question.
constexpr P kGetWindowsExt[] = {V("requestId", NorvuClientPrivateInEventGetWindowsExt, requestId, tU, dI)};

// A row is number, family, constant suffix, script name, size, rule, minimum and parameters. A
// null script name keeps a row out of the search by name, but it is still found by number, so the
// engine's side can check the size of events the page can't name. Number 1 is the one plugin row.
// The searches return the first match, so numbers and script names must stay unique within the
// table.
constexpr NorvuVocabularyRow kInEvents[] = {
    {1, F::PluginInEvent, nullptr, "InEventToggleShare", NO_RECORD, kNone},
    {IN_EVENT(SIGN_IN), "InEventSignIn", EXACT(sizeof(NorvuClientInEventSignIn)), kNorvuClientVocabularySignIn},
    {IN_EVENT(CANCEL), "InEventCancel", EXACT(0), kNone},
    {IN_EVENT(LEAVE), "InEventLeave", EXACT(0), kNone},
    {IN_EVENT(ANSWER), "InEventAnswer", EXACT(0), kNone},
    {IN_EVENT(DECLINE), "InEventDecline", EXACT(0), kNone},
    {IN_EVENT(PREVIEW), "EventPreview", EXACT(sizeof(NorvuClientInEventPreview)), kPreview},
    {IN_EVENT(MUTE_AUDIO_IN), "InEventMuteAudioIn", EXACT(sizeof(NorvuClientInEventMute)), kMute},
    {IN_EVENT(MUTE_AUDIO_OUT), "InEventMuteAudioOut", EXACT(sizeof(NorvuClientInEventMute)), kMute},
    {IN_EVENT(MUTE_VIDEO), "InEventMuteVideo", EXACT(sizeof(NorvuClientInEventMute)), kMute},
    {IN_EVENT(SHARE), "InEventShare", EXACT(sizeof(NorvuClientInEventShare)), kNorvuClientVocabularyShare},
    {IN_EVENT(UNSHARE), "InEventUnshare", EXACT(0), kNone},
    {IN_EVENT(SEND_FRAME), nullptr, AT_LEAST(sizeof(NorvuClientInEventSendFrame), sizeof(NorvuClientInEventSendFrame)),
     kNone},
    {IN_EVENT(SETUP_CAMERA), nullptr, NO_RECORD, kNone},
    {IN_EVENT(RESIZE), nullptr, EXACT(sizeof(NorvuRect)), kNone},
    {IN_EVENT(PARTICIPANTS_LIMIT), "InEventParticipantsLimit", EXACT(sizeof(NorvuClientInEventParticipantsLimit)),
     kParticipantsLimit},
    {IN_EVENT(LAYOUT), "InEventLayout", EXACT(sizeof(NorvuClientInEventLayout)), kLayout},
    {IN_EVENT(PLAY_SOUND), nullptr, EXACT(sizeof(NorvuClientInEventPlaySound)), kNone},
    {IN_EVENT(PLAY_RINGTONE), nullptr, EXACT(sizeof(NorvuClientInEventPlaySound)), kNone},
    {IN_EVENT(SET_ECHO_DETECT), "InEventSetEchoDetection", EXACT(sizeof(NorvuClientInEventEnable)), kEnable},
    {IN_EVENT(SET_ECHO_CANCEL), "InEventSetEchoCancellation", EXACT(sizeof(NorvuClientInEventEnable)), kEnable},
    {IN_EVENT(SET_AUDIO_AGC), "InEventSetAGC", EXACT(sizeof(NorvuClientInEventEnable)), kEnable},
    {IN_EVENT(PLAY_DIAL_TONE), nullptr, EXACT(sizeof(NorvuClientInEventPlayDialTone)), kNone},
    {IN_EVENT(START_PLAYING_CONTINUOUS_DIAL_TONE), nullptr, EXACT(sizeof(NorvuClientInEventDialTone)), kNone},
    {IN_EVENT(STOP_PLAYING_CONTINUOUS_DIAL_TONE), nullptr, NO_RECORD, kNone},
    {IN_EVENT(CONTROL_CAMERA), "InEventControlCamera", EXACT(sizeof(ControlCamera)), kControlCamera},
    {IN_EVENT(SET_PARTICIPANT_VIDEO_MODE), "InEventPinParticipant", EXACT(sizeof(NorvuClientInEventPinParticipant)),
     kPinParticipant},
    {IN_EVENT(START_FRAMEWORK), nullptr, NO_RECORD, kNone},
    {IN_EVENT(SET_MONITORS), nullptr, EXACT(sizeof(NorvuClientInEventSetMonitors)), kNone},
    {IN_EVENT(SET_SEND_BANDWIDTH), "InEventSetSendBadwidthLimit", EXACT(sizeof(NorvuClientInEventSetSendBandwidth)),
     kSendBandwidth},
    {IN_EVENT(RAW_FRAME), nullptr, AT_LEAST(sizeof(NorvuClientInEventRawFrame), sizeof(NorvuClientInEventRawFrame)),
     kNone},
    {IN_EVENT(LOGIN), "InEventLogin", EXACT(sizeof(NorvuClientInEventLogin)), kLogin},
    {IN_EVENT(LOGIN_CANCEL), "InEventLoginCancel", EXACT(0), kNone},
    {IN_EVENT(SIGNOFF), "InEventSignoff", EXACT(0), kNone},
    {IN_EVENT(ROOM_LINK), nullptr, EXACT(sizeof(NorvuClientInEventRoomLink)), kNone},
    {IN_EVENT(CLIENT_VERSION_ON_SERVER), nullptr, EXACT(sizeof(NorvuClientInEventClientVersionOnServer)), kNone},
    {IN_EVENT(SET_OFFLINE), "InEventSetOffline", EXACT(sizeof(NorvuClientInEventSetOffline)), kSetOffline},
    {IN_EVENT(SET_FREEZE_IMAGE), "InEventSetFreezeImage", EXACT(sizeof(NorvuClientInEventSetFreezeImage)),
     kSetFreezeImage},
    {IN_EVENT(SET_ORIENTATION), nullptr, NO_RECORD, kNone},
    {1704, F::InEvent, nullptr, nullptr, NO_RECORD, kNone},
    {1705, F::InEvent, nullptr, nullptr, EXACT(sizeof(NorvuClientInEventSetFontFile)), kNone},
    {IN_EVENT(ENABLE_STATUS_BAR), nullptr, NO_RECORD, kNone},
    {IN_EVENT(ENABLE_BUTTON_BAR), nullptr, NO_RECORD, kNone},
    {IN_EVENT(TOGGLE_VIDEO_DOCK), nullptr, NO_RECORD, kNone},
    {IN_EVENT(TOGGLE_APPLICATION_DOCK), nullptr, NO_RECORD, kNone},
    {1804, F::InEvent, nullptr, nullptr, NO_RECORD, kNone},
    {1805, F::InEvent, nullptr, nullptr, NO_RECORD, kNone},
    {IN_EVENT(RENDERER_SHOW_ICON), nullptr, NO_RECORD, kNone},
    {IN_EVENT(GROUP_CHAT), "InEventGroupChat", EXACT(sizeof(NorvuClientInEventGroupChat)), kGroupChat},
    {IN_EVENT(PRIVATE_CHAT), "InEventPrivateChat", EXACT(sizeof(NorvuClientInEventPrivateChat)), kPrivateChat},
    {IN_EVENT(SET_DISPLAY_NAME), "InEventSetDisplayName", EXACT(sizeof(NorvuClientInEventSetDisplayName)),
     kSetDisplayName},
    {IN_EVENT(RESET_DISPLAY_NAME), "InEventResetDisplayName", EXACT(sizeof(NorvuClientInEventResetDisplayName)),
     kResetDisplayName},

    {PRIVATE_IN_EVENT(LAYOUT), nullptr, EXACT(sizeof(NorvuClientPrivateInEventLayout)), kNone},
    {PRIVATE_IN_EVENT(START_MY_MEETING), "PrivateInEventStartMyMeeting", EXACT(0), kNone},
    {PRIVATE_IN_EVENT(SHOW_LOG_SETTINGS), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(CHANGE_BANDWIDTHS), nullptr, EXACT(sizeof(NorvuClientWord)), kNone},
    {PRIVATE_IN_EVENT(SET_MONITORS), nullptr, EXACT(sizeof(NorvuClientPrivateInEventSetMonitors)), kNone},
    {PRIVATE_IN_EVENT(SET_BACKGROUND), nullptr, EXACT(sizeof(NorvuClientPrivateInEventSetBackground)), kNone},
    {PRIVATE_IN_EVENT(GET_CONFIGURATION), nullptr, EXACT(sizeof(NorvuClientPrivateInEventConfiguration)), kNone},
    {PRIVATE_IN_EVENT(SET_CONFIGURATION), nullptr, EXACT(sizeof(NorvuClientPrivateInEventConfiguration)), kNone},
    {PRIVATE_IN_EVENT(JOIN_SVCS), nullptr, UNCHECKED(0), kNone},
    // Each portal job checks its own record; every job starts with its type.
    {PRIVATE_IN_EVENT(WSOAP), "PrivateInEventWsoapGuestLink", AT_LEAST(sizeof(Wsoap), 4), kWsoapGuestLink},
    {PRIVATE_IN_EVENT(PORTAL_DATA_CACHE), nullptr, UNCHECKED(0), kNone},
    {201110, F::PrivateInEvent, nullptr, nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(STOP_EMCP), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(RESTART_EMCP_USER), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(RESTART_EMCP), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(SET_PARTICIPANT_LIMIT), nullptr, EXACT(sizeof(NorvuClientWord)), kNone},
    {PRIVATE_IN_EVENT(LOW_MEMORY), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(START_WATCH), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(STOP_WATCH), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(SET_DYNAMIC_WATCH), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(SET_VISIBLE), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(GET_WINDOWS_EXT), "inEventGetWindowsExt", EXACT(sizeof(NorvuClientPrivateInEventGetWindowsExt)),
     kGetWindowsExt},
    {PRIVATE_IN_EVENT(PREVIEW), nullptr, NO_RECORD, kNone},
    {PRIVATE_IN_EVENT(VGA2USB), nullptr, NO_RECORD, kNone},
};

} // namespace

// The namespace is closed around this object because other code needs it while the tables stay
// local. The constinit makes the build fail if it can't be initialised at compile time, so it is
// ready before the initialisers of other source files run. The tables it refers to have static
// storage and outlive any caller. The empty last list means that each in-event enumeration has
// names.
constinit const NorvuVocabulary NorvuClientInEventVocabulary{kInEvents, kInEventEnumerations, {}};

namespace {

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

using Configuration = NorvuClientConfiguration;
using Mouse = NorvuClientOutEventMouse_;
// The fields are written once and expanded twice, so the get and the set form can't differ in a
// name, an offset or a type. A count such as numberMicrophones occurs twice: as the count of its
// array and as a value the page sees. The switches are numbers, not flags, and
// verifyCertPortalAcct is a text. Each line but the last must end in a backslash, and the last has
// no comma because the user supplies what follows.
#define CONFIGURATION_PARAMETERS(dir)                                                           \
    ARRAY("microphones", Configuration, microphones, tSA, numberMicrophones, dir),             \
        V("numberMicrophones", Configuration, numberMicrophones, tU, dir),                     \
        V("currentMicrophone", Configuration, currentMicrophone, tU, dir),                     \
        ARRAY("speakers", Configuration, speakers, tSA, numberSpeakers, dir),                  \
        V("numberSpeakers", Configuration, numberSpeakers, tU, dir),                           \
        V("currentSpeaker", Configuration, currentSpeaker, tU, dir),                           \
        ARRAY("cameras", Configuration, cameras, tSA, numberCameras, dir),                     \
        V("numberCameras", Configuration, numberCameras, tU, dir),                             \
        V("currentCamera", Configuration, currentCamera, tU, dir),                             \
        V("enableFeccEndpoint", Configuration, enableFeccEndpoint, tU, dir),                   \
        V("enableFeccController", Configuration, enableFeccController, tU, dir),               \
        ARRAY("norvuProxies", Configuration, norvuProxies, tSA, numberNorvuProxies, dir),      \
        V("numberNorvuProxies", Configuration, numberNorvuProxies, tU, dir),                   \
        V("currentNorvuProxy", Configuration, currentNorvuProxy, tU, dir),                     \
        V("userID", Configuration, userID, tS, dir), V("password", Configuration, password, tS, dir), \
        V("serverAddress", Configuration, serverAddress, tS, dir),                             \
        V("serverPort", Configuration, serverPort, tS, dir),                                   \
        V("norvuProxyAddress", Configuration, norvuProxyAddress, tS, dir),                     \
        V("norvuProxyPort", Configuration, norvuProxyPort, tS, dir),                           \
        V("webProxyAddress", Configuration, webProxyAddress, tS, dir),                         \
        V("webProxyPort", Configuration, webProxyPort, tS, dir),                               \
        V("webProxyUsername", Configuration, webProxyUsername, tS, dir),                       \
        V("webProxyPassword", Configuration, webProxyPassword, tS, dir),                       \
        V("webProxyIeAddress", Configuration, webProxyIeAddress, tS, dir),                     \
        V("webProxyIePort", Configuration, webProxyIePort, tS, dir),                           \
        V("portalAddress", Configuration, portalAddress, tS, dir),                             \
        V("ringtoneDeviceName", Configuration, ringtoneDeviceName, tS, dir),                   \
        V("verifyCertPortalAcct", Configuration, verifyCertPortalAcct, tS, dir),               \
        V("webProxyScriptUrl", Configuration, webProxyScriptUrl, tS, dir),                     \
        V("webProxyIeScriptUrl", Configuration, webProxyIeScriptUrl, tS, dir),                 \
        V("mediaLowPort", Configuration, mediaLowPort, tU, dir),                               \
        V("mediaHighPort", Configuration, mediaHighPort, tU, dir),                             \
        V("proxySettings", Configuration, proxySettings, tU, dir),                             \
        V("videoPreferences", Configuration, videoPreferences, 20, dir),                       \
        V("enableLogging", Configuration, enableLogging, tU, dir),                             \
        V("enableAutoAnswer", Configuration, enableAutoAnswer, tU, dir),                       \
        V("enableForceProxy", Configuration, enableForceProxy, tU, dir),                       \
        V("enableLogWindow", Configuration, enableLogWindow, tU, dir),                         \
        V("enableEntryTone", Configuration, enableEntryTone, tU, dir),                         \
        V("enableEchoDetection", Configuration, enableEchoDetection, tU, dir),                 \
        V("enableEchoCancellation", Configuration, enableEchoCancellation, tU, dir),           \
        V("enableFullScreenVideo", Configuration, enableFullScreenVideo, tU, dir),             \
        V("showToolbarInFullScreenVideo", Configuration, showToolbarInFullScreenVideo, tU, dir), \
        V("enableAudioAGC", Configuration, enableAudioAGC, tU, dir),                           \
        V("enableAutoStart", Configuration, enableAutoStart, tU, dir),                         \
        V("enableShowConfParticipantName", Configuration, enableShowConfParticipantName, tU, dir), \
        V("enableMuteMicrophoneOnJoin", Configuration, enableMuteMicrophoneOnJoin, tU, dir),   \
        V("enableHideCameraOnJoin", Configuration, enableHideCameraOnJoin, tU, dir),           \
        V("enableMuteSpeakerOnJoin", Configuration, enableMuteSpeakerOnJoin, tU, dir),         \
        V("enableEulaAgreed", Configuration, enableEulaAgreed, tU, dir),                       \
        V("enableRendering", Configuration, enableRendering, tU, dir),                         \
        V("enableBackgrounding", Configuration, enableBackgrounding, tU, dir),                 \
        V("enableFullDisplaySharing", Configuration, enableFullDisplaySharing, tU, dir),       \
        V("selfViewLoopbackPolicy", Configuration, selfViewLoopbackPolicy, tU, dir)

// Two arrays are needed because the direction is stored in each parameter. Here the values flow
// from the filled record to the page.
constexpr P kGetConfiguration[] = {CONFIGURATION_PARAMETERS(dO)};
// With dI the page supplies the fields, including the counts. The record is the one the get
// request fills, and its size is checked as exact, so a caller passes a full record even when a
// single value changes.
constexpr P kSetConfiguration[] = {CONFIGURATION_PARAMETERS(dI)};
#undef CONFIGURATION_PARAMETERS

// The width is that of the whole field, but the row accepts a record from 1 byte on. Code that
// reads this text must stop at the size that was passed, since the field may be shorter than the
// width given here.
constexpr P kLogLevels[] = {
    V("levelsAndCategories", NorvuClientRequestSetLogLevelsAndCategories, levelsAndCategories, tS, dI),
};
// The same list serves the microphone and the speaker volume. The request number tells which one
// is meant; nothing in the record does.
constexpr P kGetVolume[] = {V("volume", NorvuClientRequestVolume, volume, tU, dO)};
// The same field as above with the direction reversed. Using the wrong one of the two would
// compile, as both have the same type, but the value would move the wrong way.
constexpr P kSetVolume[] = {V("volume", NorvuClientRequestVolume, volume, tU, dI)};
using WindowShares = NorvuClientRequestWindowShares;
// The get and set rows show the page this field alone. The rest of the same record is described by
// the inner row 500500, so a complete request takes two parameter lists laid over one record.
constexpr P kWindowSharesType[] = {V("requestType", WindowShares, requestType, 21, dI)};
// Both text arrays use the type that starts at slot 1 and not tSA, so the first slot is not an
// ordinary entry. Their length is found through numApp. The uris go both ways while the names only
// come back. numApp, currApp and newApp are signed numbers.
constexpr P kWindowShares[] = {
    ARRAY("remoteAppUri", WindowShares, remoteAppUri, tSA1, numApp, dIO),
    ARRAY("remoteAppName", WindowShares, remoteAppName, tSA1, numApp, dO),
    V("numApp", WindowShares, numApp, tI, dO),
    V("currApp", WindowShares, currApp, tI, dO),
    V("eventUri", WindowShares, eventUri, tS, dI),
    V("newApp", WindowShares, newApp, tI, dI),
};
// The context is an enumeration and the text is free, so a page should branch on the context. Both
// come back from the engine, and the page supplies nothing.
constexpr P kSessionDisplayInfo[] = {
    V("sessionDisplayContext", NorvuClientRequestSessionDisplayInfo, sessionDisplayContext, 22, dO),
    V("sessionDisplayText", NorvuClientRequestSessionDisplayInfo, sessionDisplayText, tS, dO),
};
constexpr P kEid[] = {V("EID", NorvuClientRequestEid, EID, tS, dO)};
using NameList = NorvuClientRequestParticipantNameList;
// The count stands before the array here and after it in the window shares. The order makes no
// difference, because ARRAY stores the offset of the count and doesn't rely on the count having
// been read earlier.
constexpr P kParticipantNames[] = {
    V("numberParticipants", NameList, numberParticipants, tU, dO),
    ARRAY("name", NameList, name, tSA, numberParticipants, dO),
};
// The count is of size type here and tU in the name list above. The type has to follow the
// record's member, since a size_t takes 8 bytes on a 64-bit build and reading it as a 32-bit
// number would use half of it.
constexpr P kNumParticipants[] = {V("numParticipants", NorvuClientRequestNumParticipants, numParticipants, tSz, dO)};
// The index goes in and the other two come back in the same record. The result flag tells whether
// the request succeeded, so read it before the name.
constexpr P kParticipantNameAt[] = {
    V("index", NorvuClientRequestParticipantNameAt, index, tU, dI),
    V("result", NorvuClientRequestParticipantNameAt, result, tB, dO),
    V("name", NorvuClientRequestParticipantNameAt, name, tS, dO),
};
using StatisticsAt = NorvuClientRequestParticipantStatisticsAt;
// This list holds the outer part of the record, the index and the result. The figures themselves
// are in the next list, which belongs to the inner row 501611.
constexpr P kParticipantStatisticsAt[] = {
    V("index", StatisticsAt, index, tU, dI),
    V("result", StatisticsAt, result, tB, dO),
};
// The offsets are counted from the start of StatisticsAt, not from its statistics member, so this
// list is applied to the whole record. The page sees flat names such as "uri" although the member
// is nested. The resolution is one rectangle value and not two numbers.
constexpr P kParticipantStatistics[] = {
    V("uri", StatisticsAt, statistics.uri, tS, dO),
    V("name", StatisticsAt, statistics.name, tS, dO),
    V("videoResolution", StatisticsAt, statistics.videoResolution, tR, dO),
    V("videoKBitsPerSecRecv", StatisticsAt, statistics.videoKBitsPerSecRecv, tU, dO),
    V("audioKBitsPerSecRecv", StatisticsAt, statistics.audioKBitsPerSecRecv, tU, dO),
    V("firs", StatisticsAt, statistics.firs, tU, dO),
    V("nacks", StatisticsAt, statistics.nacks, tU, dO),
    V("videoFrameRate", StatisticsAt, statistics.videoFrameRate, tU, dO),
    V("videoDecodedFrameRate", StatisticsAt, statistics.videoDecodedFrameRate, tU, dO),
    V("videoDisplayedFrameRate", StatisticsAt, statistics.videoDisplayedFrameRate, tU, dO),
};
using WindowsAndDesktops = NorvuClientRequestWindowsAndDesktops;
// Two groups share one record, each with its own count. Window name, application name and window
// id run in parallel: entry i of the three arrays describes the same window, and
// numApplicationWindows bounds them. The desktops do the same with numSystemDesktops. Giving an
// array the other group's count would compile and then read too many or too few entries.
constexpr P kWindowsAndDesktops[] = {
    V("numApplicationWindows", WindowsAndDesktops, numApplicationWindows, tSz, dO),
    ARRAY("appWindowName", WindowsAndDesktops, appWindowName, tSA, numApplicationWindows, dO),
    ARRAY("appWindowAppName", WindowsAndDesktops, appWindowAppName, tSA, numApplicationWindows, dO),
    ARRAY("appWindowId", WindowsAndDesktops, appWindowId, tWA, numApplicationWindows, dO),
    V("numSystemDesktops", WindowsAndDesktops, numSystemDesktops, tSz, dO),
    ARRAY("sysDesktopName", WindowsAndDesktops, sysDesktopName, tSA, numSystemDesktops, dO),
    ARRAY("sysDesktopId", WindowsAndDesktops, sysDesktopId, tWA, numSystemDesktops, dO),
};
using Connectivity = NorvuClientRequestConnectivityInfo;
// Much of this repeats what the sign-in event supplied, but the records differ. The proxy address
// and port are single fields here, so V is right where sign-in needs FIRST. The security setting
// is the flag serverSecured and not the number emcpSecured.
constexpr P kConnectivityInfo[] = {
    V("serverAddress", Connectivity, serverAddress, tS, dO),
    V("serverPort", Connectivity, serverPort, tS, dO),
    V("serverSecured", Connectivity, serverSecured, tB, dO),
    V("nmIdentity", Connectivity, nmIdentity, tS, dO),
    V("userName", Connectivity, userName, tS, dO),
    V("portalAddress", Connectivity, portalAddress, tS, dO),
    V("portalVersion", Connectivity, portalVersion, tS, dO),
    V("locationTag", Connectivity, locationTag, tS, dO),
    V("norvuProxyAddress", Connectivity, norvuProxyAddress, tS, dO),
    V("norvuProxyPort", Connectivity, norvuProxyPort, tS, dO),
    V("guestLogin", Connectivity, guestLogin, tB, dO),
    V("clientExternalIPAddress", Connectivity, clientExternalIPAddress, tS, dO),
    V("proxyType", Connectivity, proxyType, 23, dO),
    V("reverseProxyAddress", Connectivity, reverseProxyAddress, tS, dO),
    V("reverseProxyPort", Connectivity, reverseProxyPort, tS, dO),
};
// Four rows use this list: the send and receive limits, the web-proxy-skipped question and the
// processor load. The page finds the answer to each under "value", so the name must stay neutral,
// and the yes or no of the web proxy arrives as a number.
constexpr P kGetValue[] = {V("value", NorvuClientRequestValue, value, tU, dO)};
// The setting counterpart, used by the send and receive limits. The other two requests that read
// through the same record have no setter in this table.
constexpr P kSetValue[] = {V("value", NorvuClientRequestValue, value, tU, dI)};
// The 34 picks the list with the one name "SelfView", so by name the page can set just that label.
constexpr P kSetLabel[] = {
    V("type", NorvuClientRequestSetLabel, type, 34, dI),
    V("label", NorvuClientRequestSetLabel, label, tS, dI),
};
constexpr P kPreviewMode[] = {V("previewMode", NorvuClientRequestPreviewMode, previewMode, 11, dO)};
// Five rows share this list: three for the local audio input, audio output and video, and two for
// the server's audio and video. The events that announce the same states use another record, which
// has an error code too.
constexpr P kMuted[] = {V("isMuted", NorvuClientRequestMuted, isMuted, tB, dO)};
// The two indexes are dIO: the page says which devices it asks about and gets the indexes back
// along with the advice. Changing them to dI would compile but would hide what the engine writes
// there.
constexpr P kEchoRecommendation[] = {
    V("speakerIndex", NorvuClientRequestEchoRecommendation, speakerIndex, tU, dIO),
    V("micIndex", NorvuClientRequestEchoRecommendation, micIndex, tU, dIO),
    V("disableEcho", NorvuClientRequestEchoRecommendation, disableEcho, tB, dO),
};
// As in the echo question, device type and index go both ways and the verdict comes back. The
// index has no meaning without the type, because inputs, outputs and cameras are counted
// separately.
constexpr P kCheckRecommended[] = {
    V("deviceType", NorvuClientRequestCheckRecommended, deviceType, 15, dIO),
    V("deviceIndex", NorvuClientRequestCheckRecommended, deviceIndex, tU, dIO),
    V("isRecommended", NorvuClientRequestCheckRecommended, isRecommended, tB, dO),
};
constexpr P kWebProxyValid[] = {V("isValid", NorvuClientRequestWebProxySettingsValid, isValid, tB, dO)};
// These values go in and nothing comes back; the record is checked for its exact size, so even an
// empty name or password is passed in a full field.
constexpr P kWebProxyCredentials[] = {
    V("persist", NorvuClientRequestWebProxyCredentials, persist, tB, dI),
    V("username", NorvuClientRequestWebProxyCredentials, username, tS, dI),
    V("password", NorvuClientRequestWebProxyCredentials, password, tS, dI),
};
constexpr P kCurrentUser[] = {
    V("currentUserID", NorvuClientRequestCurrentUser, currentUserID, tS, dO),
    V("currentUserDisplay", NorvuClientRequestCurrentUser, currentUserDisplay, tS, dO),
};
// Three separate limits come back and are not combined for the page. The out-event that reports
// limits has the first two and lacks userLimited, so a page that needs the user's own limit has to
// ask with this request.
constexpr P kGetParticipantsLimit[] = {
    V("bandwidthLimited", NorvuClientRequestParticipantsLimit, bandwidthLimited, tU, dO),
    V("cpuLimited", NorvuClientRequestParticipantsLimit, cpuLimited, tU, dO),
    V("userLimited", NorvuClientRequestParticipantsLimit, userLimited, tU, dO),
};
constexpr P kInvitingUser[] = {V("invitingUser", NorvuClientRequestInvitingUser, invitingUser, tS, dO)};
constexpr P kRouter[] = {V("routerAddress", NorvuClientRequestRouter, routerAddress, tS, dO)};
using FeccList = NorvuClientRequestFeccList;
// The three arrays are parallel and bounded by numberParticipants, so entry i of each belongs to
// the same participant. privacyMode is an array of flags: its step is the size of one flag in the
// record, which ELEMENT supplies, so a reader must not assume 4 bytes.
constexpr P kFeccList[] = {
    ARRAY("uri", FeccList, uri, tSA, numberParticipants, dO),
    ARRAY("name", FeccList, name, tSA, numberParticipants, dO),
    ARRAY("privacyMode", FeccList, privacyMode, tBA, numberParticipants, dO),
    V("numberParticipants", FeccList, numberParticipants, tU, dO),
    V("feccParticipantIndex", FeccList, feccParticipantIndex, tU, dO),
};
// Two flags in one record. The update event reports a change of one of them at a time, as an event
// name and a status, so the two forms can't share a list.
constexpr P kConferenceInfo[] = {
    V("recording", NorvuClientRequestConferenceInfo, recording, tB, dO),
    V("webcasting", NorvuClientRequestConferenceInfo, webcasting, tB, dO),
};
constexpr P kCallState[] = {V("callState", NorvuClientRequestCallState, callState, 26, dO)};
using Bandwidth = NorvuClientRequestBandwidthInfo;
// Sixteen values: available and actual, for sending and receiving, each for video, audio,
// application and the maximum. With 4 bytes apiece that makes 64, the size the private request of
// the same name asks for.
constexpr P kBandwidthInfo[] = {
    V("AvailSendBwVideo", Bandwidth, AvailSendBwVideo, tU, dO),
    V("AvailSendBwAudio", Bandwidth, AvailSendBwAudio, tU, dO),
    V("AvailSendBwApplication", Bandwidth, AvailSendBwApplication, tU, dO),
    V("AvailSendBwMax", Bandwidth, AvailSendBwMax, tU, dO),
    V("ActualSendBwVideo", Bandwidth, ActualSendBwVideo, tU, dO),
    V("ActualSendBwAudio", Bandwidth, ActualSendBwAudio, tU, dO),
    V("ActualSendBwApplication", Bandwidth, ActualSendBwApplication, tU, dO),
    V("ActualSendBwMax", Bandwidth, ActualSendBwMax, tU, dO),
    V("AvailRecvBwVideo", Bandwidth, AvailRecvBwVideo, tU, dO),
    V("AvailRecvBwAudio", Bandwidth, AvailRecvBwAudio, tU, dO),
    V("AvailRecvBwApplication", Bandwidth, AvailRecvBwApplication, tU, dO),
    V("AvailRecvBwMax", Bandwidth, AvailRecvBwMax, tU, dO),
    V("ActualRecvBwVideo", Bandwidth, ActualRecvBwVideo, tU, dO),
    V("ActualRecvBwAudio", Bandwidth, ActualRecvBwAudio, tU, dO),
    V("ActualRecvBwApplication", Bandwidth, ActualRecvBwApplication, tU, dO),
    V("ActualRecvBwMax", Bandwidth, ActualRecvBwMax, tU, dO),
};
// The row handler gives the four values as one rectangle.
constexpr P kEncodeResolution[] = {{"rect", 0, tR, sizeof(NorvuRect), 0, -1, dO}};
// Three numbers for the stages capture, encode and send. At 4 bytes each they take 12, the minimum
// of the private request with the same name.
constexpr P kFrameRateInfo[] = {
    V("captureFrameRate", NorvuClientRequestVideoFrameRateInfo, captureFrameRate, tU, dO),
    V("encodeFrameRate", NorvuClientRequestVideoFrameRateInfo, encodeFrameRate, tU, dO),
    V("sendFrameRate", NorvuClientRequestVideoFrameRateInfo, sendFrameRate, tU, dO),
};
// The private requests offer these four figures one by one, each with a 4-byte minimum; this
// record gives them together, so they come from a single call.
constexpr P kMediaInfo[] = {
    V("numIFrames", NorvuClientRequestMediaInfo, numIFrames, tU, dO),
    V("numFirs", NorvuClientRequestMediaInfo, numFirs, tU, dO),
    V("numNacks", NorvuClientRequestMediaInfo, numNacks, tU, dO),
    V("mediaRTT", NorvuClientRequestMediaInfo, mediaRTT, tU, dO),
};
// The page does not see the packet count of the application's normal queue.
using RateShaper = NorvuClientRequestRateShaperInfo;
// Fifteen values for two queues each of video and application data. The record's remaining packet
// count brings it to sixteen, which at 4 bytes each matches the 64 the private request needs.
// Since offsets come from the record, leaving one field out of the list doesn't shift those after
// it.
constexpr P kRateShaperInfo[] = {
    V("delayVideoPriorytyNormal", RateShaper, delayVideoPriorytyNormal, tU, dO),
    V("numPacketsVideoPriorytyNormal", RateShaper, numPacketsVideoPriorytyNormal, tU, dO),
    V("numFramesVideoPriorytyNormal", RateShaper, numFramesVideoPriorytyNormal, tU, dO),
    V("numDroppedVideoPriorytyNormal", RateShaper, numDroppedVideoPriorytyNormal, tU, dO),
    V("delayVideoPriorutyRetransmit", RateShaper, delayVideoPriorutyRetransmit, tU, dO),
    V("numPacketsVideoPriorutyRetransmit", RateShaper, numPacketsVideoPriorutyRetransmit, tU, dO),
    V("numFramesVideoPriorutyRetransmit", RateShaper, numFramesVideoPriorutyRetransmit, tU, dO),
    V("numDroppedVideoPriorutyRetransmit", RateShaper, numDroppedVideoPriorutyRetransmit, tU, dO),
    V("delayAppPriorityNormal", RateShaper, delayAppPriorityNormal, tU, dO),
    V("numFramesAppPriorityNormal", RateShaper, numFramesAppPriorityNormal, tU, dO),
    V("numDroppedAppPriorityNormal", RateShaper, numDroppedAppPriorityNormal, tU, dO),
    V("delayAppPriorityRetransmit", RateShaper, delayAppPriorityRetransmit, tU, dO),
    V("numPacketsAppPriorityRetransmit", RateShaper, numPacketsAppPriorityRetransmit, tU, dO),
    V("numFramesAppPriorityRetransmit", RateShaper, numFramesAppPriorityRetransmit, tU, dO),
    V("numDroppedAppPriorityRetransmit", RateShaper, numDroppedAppPriorityRetransmit, tU, dO),
};
// The name ends in Parameters because the enumeration list for type 36 already has the shorter
// form. The value comes back as one of its three names.
constexpr P kEndpointStatusParameters[] = {
    V("endpointStatus", NorvuClientRequestEndpointStatus, endpointStatus, 36, dO),
};

// Public, plugin, envelope and private requests share this table, and one search by number finds
// any of them, as their ranges don't overlap: 100100 to 102500, 199999, 300100 to 350002 and from
// 500000 up. Rows 500500 and 501611 have a script name but no constant suffix, and 101509 has
// neither, so it can be found by number alone. The minimum sizes written as numbers have to be
// kept in step by hand with what the engine reads or writes.
constexpr NorvuVocabularyRow kRequests[] = {
    // Where the engine reads or writes a fixed record but never refused a size,
    // the record is its minimum, so nothing lands past the caller's record; a
    // text is bounded by the size it comes with.
    {REQUEST(SET_LOG_LEVELS_AND_CATEGORIES), "RequestSetLogLevelsAndCategories",
     AT_LEAST(sizeof(NorvuClientRequestSetLogLevelsAndCategories), 1), kLogLevels},
    {REQUEST(GET_CONFIGURATION), "RequestGetConfiguration", EXACT(sizeof(Configuration)), kGetConfiguration},
    {REQUEST(SET_CONFIGURATION), "RequestSetConfiguration", EXACT(sizeof(Configuration)), kSetConfiguration},
    {REQUEST(GET_VOLUME_AUDIO_IN), "RequestGetVolumeAudioIn", EXACT(sizeof(NorvuClientRequestVolume)), kGetVolume},
    {REQUEST(SET_VOLUME_AUDIO_IN), "RequestSetVolumeAudioIn", EXACT(sizeof(NorvuClientRequestVolume)), kSetVolume},
    {REQUEST(GET_VOLUME_AUDIO_OUT), "RequestGetVolumeAudioOut", EXACT(sizeof(NorvuClientRequestVolume)), kGetVolume},
    {REQUEST(SET_VOLUME_AUDIO_OUT), "RequestSetVolumeAudioOut", EXACT(sizeof(NorvuClientRequestVolume)), kSetVolume},
    {REQUEST(GET_WINDOW_SHARES), "RequestGetWindowShares", EXACT(sizeof(WindowShares)), kWindowSharesType},
    {REQUEST(SET_WINDOW_SHARES), "RequestSetWindowShares", EXACT(sizeof(WindowShares)), kWindowSharesType},
    // The inner rows of the window-shares and statistics records; they are
    // converted into the record of the request that uses them, whose size
    // they share.
    {500500, F::PluginRequest, nullptr, "RequestWindowShares", EXACT(sizeof(WindowShares)), kWindowShares},
    {REQUEST(GET_CURRENT_SESSION_DISPLAY_INFO), "RequestGetCurrentSessionDisplayInfo",
     EXACT(sizeof(NorvuClientRequestSessionDisplayInfo)), kSessionDisplayInfo},
    {REQUEST(GET_EID), "RequestGetEID", EXACT(sizeof(NorvuClientRequestEid)), kEid},
    {REQUEST(GET_PARTICIPANT_NAME_LIST), "RequestGetParticipants", EXACT(sizeof(NameList)), kParticipantNames},
    {REQUEST(GET_NUM_PARTICIPANTS), "RequestGetNumParticipants", EXACT(sizeof(NorvuClientRequestNumParticipants)),
     kNumParticipants},
    {REQUEST(GET_PARTICIPANT_NAME_AT), "RequestGetParticipantNameAt",
     EXACT(sizeof(NorvuClientRequestParticipantNameAt)), kParticipantNameAt},
    {REQUEST(GET_PARTICIPANT_STATISTICS_AT), "RequestGetParticipantStatisticsAt", EXACT(sizeof(StatisticsAt)),
     kParticipantStatisticsAt},
    {501611, F::PluginRequest, nullptr, "RequestParticipantStatisticsAt", EXACT(sizeof(StatisticsAt)),
     kParticipantStatistics},
    {REQUEST(GET_WINDOWS_AND_DESKTOPS), "RequestGetWindowsAndDesktops",
     AT_LEAST(sizeof(WindowsAndDesktops), sizeof(WindowsAndDesktops)), kWindowsAndDesktops},
    {REQUEST(GET_CONNECTIVITY_INFO), "RequestGetConnectivityInfo", EXACT(sizeof(Connectivity)), kConnectivityInfo},
    {REQUEST(GET_SEND_MAX_KBPS), "RequestGetSendMaxKbps", EXACT(sizeof(NorvuClientRequestValue)), kGetValue},
    {REQUEST(SET_SEND_MAX_KBPS), "RequestSetSendMaxKbps", EXACT(sizeof(NorvuClientRequestValue)), kSetValue},
    {REQUEST(GET_RECV_MAX_KBPS), "RequestGetReceiveMaxKbps", EXACT(sizeof(NorvuClientRequestValue)), kGetValue},
    {REQUEST(SET_RECV_MAX_KBPS), "RequestSetReceiveMaxKbps", EXACT(sizeof(NorvuClientRequestValue)), kSetValue},
    {REQUEST(SET_LABEL), "RequestSetLabel", EXACT(sizeof(NorvuClientRequestSetLabel)), kSetLabel},
    {REQUEST(GET_PREVIEW_MODE), "RequestGetPreviewMode", EXACT(sizeof(NorvuClientRequestPreviewMode)), kPreviewMode},
    {REQUEST(GET_MUTE_AUDIO_IN), "RequestGetMutedAudioIn", EXACT(sizeof(NorvuClientRequestMuted)), kMuted},
    {REQUEST(GET_MUTE_AUDIO_OUT), "RequestGetMutedAudioOut", EXACT(sizeof(NorvuClientRequestMuted)), kMuted},
    {REQUEST(GET_MUTED_VIDEO), "RequestGetMutedVideo", EXACT(sizeof(NorvuClientRequestMuted)), kMuted},
    {REQUEST(GET_MUTED_SERVER_AUDIO_IN), "RequestGetMutedServerAudioIn", EXACT(sizeof(NorvuClientRequestMuted)),
     kMuted},
    {101004, F::Request, nullptr, "RequestGetMutedServerVideo", EXACT(sizeof(NorvuClientRequestMuted)), kMuted},
    {REQUEST(GET_ECHO_RECOMMENDATION), "RequestGetEchoRecommendation",
     EXACT(sizeof(NorvuClientRequestEchoRecommendation)), kEchoRecommendation},
    {REQUEST(CHECK_RECOMMENDED), "RequestCheckRecommended", EXACT(sizeof(NorvuClientRequestCheckRecommended)),
     kCheckRecommended},
    {REQUEST(GET_WEB_PROXY_SETTING_VALID), "RequestGetWebProxySettingsValid",
     EXACT(sizeof(NorvuClientRequestWebProxySettingsValid)), kWebProxyValid},
    {REQUEST(IS_WEBPROXY_SKIPPED), "RequestGetIsWebProxySkipped", UNCHECKED(sizeof(NorvuClientRequestValue)),
     kGetValue},
    {REQUEST(SET_WEBPROXY_USERNAME_PASSWORD), "RequestSetWebProxyCredentials",
     EXACT(sizeof(NorvuClientRequestWebProxyCredentials)), kWebProxyCredentials},
    {REQUEST(GET_CURRENT_USER), "RequestGetCurrentUser", EXACT(sizeof(NorvuClientRequestCurrentUser)), kCurrentUser},
    {REQUEST(GET_PARTICIPANTS_LIMIT), "RequestGetParticipantsLimit",
     EXACT(sizeof(NorvuClientRequestParticipantsLimit)), kGetParticipantsLimit},
    {REQUEST(GET_INVITING_USER), "RequestGetInvitingUser",
     AT_LEAST(sizeof(NorvuClientRequestInvitingUser), sizeof(NorvuClientRequestInvitingUser)), kInvitingUser},
    {REQUEST(GET_CURRENT_SESSION_NORVU_ROUTER), "RequestGetCurrentSessionNorvuRouter",
     EXACT(sizeof(NorvuClientRequestRouter)), kRouter},
    {REQUEST(GET_FECC_LIST), "RequestGetFeccList", EXACT(sizeof(FeccList)), kFeccList},
    {REQUEST(GET_CONFERENCE_INFO), "RequestGetConferenceInfo", EXACT(sizeof(NorvuClientRequestConferenceInfo)),
     kConferenceInfo},
    {REQUEST(GET_CALL_STATE), "RequestGetCallState", EXACT(sizeof(NorvuClientRequestCallState)), kCallState},
    {REQUEST(GET_BANDWIDTH_INFO), "RequestGetBandwidthInfo", EXACT(sizeof(Bandwidth)), kBandwidthInfo},
    {REQUEST(GET_VIDEO_ENCODE_RESOLUTION), "RequestGetEncodeResolution", EXACT(sizeof(NorvuRect)), kEncodeResolution},
    {REQUEST(GET_VIDEO_FRAME_RATE_INFO), "RequestGetVideoFrameRateInfo",
     EXACT(sizeof(NorvuClientRequestVideoFrameRateInfo)), kFrameRateInfo},
    {REQUEST(GET_MEDIA_INFO), "RequestGetMediaInfo", EXACT(sizeof(NorvuClientRequestMediaInfo)), kMediaInfo},
    {REQUEST(GET_RATE_SHAPER_INFO), "RequestGetRateShaperInfo", EXACT(sizeof(RateShaper)), kRateShaperInfo},
    {REQUEST(GET_CURRENT_CPU_UTIL), "RequestGetCurrentCpuUtilization", EXACT(sizeof(NorvuClientRequestValue)),
     kGetValue},
    {REQUEST(GET_ENDPOINT_STATUS), "RequestGetEndpointStatus", EXACT(sizeof(NorvuClientRequestEndpointStatus)),
     kEndpointStatusParameters},

    {REQUEST(GET_PID), nullptr, EXACT(sizeof(NorvuClientRequestPid)), kNone},
    {REQUEST(GET_PORTAL_HISTORY), nullptr, EXACT(sizeof(NorvuClientRequestPortalHistory)), kNone},
    {REQUEST(SET_PORTAL_HISTORY), nullptr, EXACT(sizeof(NorvuClientRequestPortalHistory)), kNone},
    {REQUEST(SNAP_RESIZE), nullptr,
     AT_LEAST(sizeof(NorvuClientRequestSnapResize), sizeof(NorvuClientRequestSnapResize)), kNone},
    {REQUEST(SETUP_CAMERA), nullptr, NO_RECORD, kNone},
    {REQUEST(GET_LANGUAGE), nullptr, EXACT(sizeof(NorvuClientWord)), kNone},
    {REQUEST(GET_SECURE_CONNECTION), nullptr, EXACT(sizeof(NorvuClientRequestSecureConnection)), kNone},
    {REQUEST(GET_PARTICIPANTS), nullptr, EXACT(sizeof(NorvuClientParticipantList)), kNone},
    {101509, F::Request, nullptr, nullptr, EXACT(sizeof(NorvuClientParticipantList)), kNone},
    {REQUEST(STATISTICS_ENABLE), nullptr, NO_RECORD, kNone},
    {REQUEST(STATISTICS_DISABLE), nullptr, NO_RECORD, kNone},
    {REQUEST(GET_PARTICIPANT_INFO), nullptr,
     AT_LEAST(sizeof(NorvuClientRequestParticipantInfo), sizeof(NorvuClientRequestParticipantInfo)), kNone},
    {REQUEST(GET_PARTICIPANT_STATISTICS_LIST), nullptr, EXACT(sizeof(NorvuClientRequestParticipantStatisticsList)),
     kNone},
    {REQUEST(GET_STRING), nullptr, EXACT(sizeof(NorvuClientRequestGetString)), kNone},
    {REQUEST(SET_LAYOUT_RECT), nullptr, EXACT(sizeof(NorvuRect)), kNone},
    {REQUEST(GET_DOCK_COUNTS), nullptr,
     AT_LEAST(sizeof(NorvuClientRequestDockCounts), sizeof(NorvuClientRequestDockCounts)), kNone},
    {REQUEST(SET_BACKGROUND), nullptr, AT_LEAST(sizeof(NorvuClientFlag), sizeof(NorvuClientFlag)), kNone},
    {REQUEST(SET_RENDERING_MODE), nullptr, EXACT(sizeof(NorvuClientWord)), kNone},
    {REQUEST(DO_RENDER), nullptr, NO_RECORD, kNone},
    {REQUEST(GET_ALARMS), nullptr, AT_LEAST(sizeof(NorvuClientRequestAlarms), sizeof(NorvuClientRequestAlarms)), kNone},
    {NORVU_CLIENT_REQUEST_PRIVATE, F::Envelope, "PRIVATE", nullptr, EXACT(sizeof(NorvuClientPrivateRequest)), kNone},

    // Private requests: the size is the envelope's data size, which must hold
    // the record the engine reads or writes; texts written back are bounded by
    // it (0 here).
    {PRIVATE_REQUEST(SET_GUI_WINDOW), nullptr, AT_LEAST(8, 8), kNone},
    {PRIVATE_REQUEST(SET_LAYOUT_RECT), nullptr, AT_LEAST(16, 16), kNone},
    {PRIVATE_REQUEST(SNAP_WINDOW_RESIZE), nullptr, AT_LEAST(36, 36), kNone},
    {PRIVATE_REQUEST(GET_BW_STATUS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_BANDWIDTH_INFO), nullptr, AT_LEAST(64, 64), kNone},
    {PRIVATE_REQUEST(GET_VIDEO_CAPTURE_RESOLUTION), nullptr, AT_LEAST(16, 16), kNone},
    {PRIVATE_REQUEST(GET_VIDEO_CAPTURE_FRAME_RATE), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_VIDEO_ENCODE_RESOLUTION), nullptr, AT_LEAST(16, 16), kNone},
    {PRIVATE_REQUEST(GET_VIDEO_ENCODE_FRAME_RATE), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_VIDEO_FRAME_RATE_INFO), nullptr, AT_LEAST(12, 12), kNone},
    {PRIVATE_REQUEST(GET_NUM_IFRAMES), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_NUM_FIRS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_NUM_NACKS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_MEDIA_RTT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_RATE_SHAPER_INFO), nullptr, AT_LEAST(64, 64), kNone},
    {PRIVATE_REQUEST(GET_CURRENT_CPU_UTIL), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_CURRENT_USER), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_LAYOUT), nullptr, AT_LEAST(8, 8), kNone},
    {PRIVATE_REQUEST(GET_SEND_MAX_KBPS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(SET_SEND_MAX_KBPS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_RECV_MAX_KBPS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(SET_RECV_MAX_KBPS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_ALARMS), nullptr, AT_LEAST(52, 52), kNone},
    {PRIVATE_REQUEST(STATISTICS_ENABLE), nullptr, NO_RECORD, kNone},
    {PRIVATE_REQUEST(STATISTICS_DISABLE), nullptr, NO_RECORD, kNone},
    {PRIVATE_REQUEST(GET_TOTAL_VIDEO_RESOLUTION), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_NUM_PARTICIPANTS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_URI_AT), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_NAME_AT), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_NUM_FIRS_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_NUM_NACKS_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_VIDEO_FRAME_RATE_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_VIDEO_DECODED_FRAME_RATE_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_VIDEO_DISPLAYED_FRAME_RATE_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_VIDEO_RESOLUTION_AT), nullptr, AT_LEAST(16, 16), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_AUDIO_KBITS_PER_SEC_RECV_AT), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PARTICIPANT_STATISTIC_AT), nullptr,
     AT_LEAST(sizeof(NorvuClientParticipantStatistics), sizeof(NorvuClientParticipantStatistics)), kNone},
    {PRIVATE_REQUEST(GET_VIDEO_ENCODER_LAYERS), nullptr, AT_LEAST(8, 8), kNone},
    {PRIVATE_REQUEST(GET_AUDIO_STATS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_INVITING_USER), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_OR_SET_WINDOW_SHARES), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivateWindowShares), sizeof(NorvuClientPrivateWindowShares)), kNone},
    {PRIVATE_REQUEST(GET_NUM_DOCKED_WINDOWS), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_MEDIA_SERVER_IP), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_ON_CALL_FLAG), nullptr, AT_LEAST(1, 1), kNone},
    {PRIVATE_REQUEST(GET_USING_PROXY), nullptr, AT_LEAST(1, 1), kNone},
    {PRIVATE_REQUEST(GET_CURRENT_LANGUAGE), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(SET_CURRENT_LANGUAGE), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(GET_PORTAL_SERVER_ADDRESS), nullptr, AT_LEAST(128, 128), kNone},
    {PRIVATE_REQUEST(GET_WEB_PROXY_STATE), nullptr, AT_LEAST(4, 4), kNone},
    {PRIVATE_REQUEST(SHOW_AUDIO_DEBUG_WINDOW), nullptr, NO_RECORD, kNone},
    {PRIVATE_REQUEST(GET_SIGNED_INFO), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivateSignedInfo), sizeof(NorvuClientPrivateSignedInfo)), kNone},
    {PRIVATE_REQUEST(GET_AUDIO_ENERGY_INFO), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivateAudioEnergy), sizeof(NorvuClientPrivateAudioEnergy)), kNone},
    {PRIVATE_REQUEST(GET_PORTAL_DATA_CACHE), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(SET_PORTAL_DATA_CACHE_DEBUG), nullptr, NO_RECORD, kNone},
    {PRIVATE_REQUEST(GET_PORTAL_DATA_CACHE_SUMMARY), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_ENTITY_INFO), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivateEntityInfo), sizeof(NorvuClientPrivateEntityInfo)), kNone},
    {PRIVATE_REQUEST(GET_SELF_ACCOUNT_DATA), nullptr, EXACT(sizeof(NorvuClientPrivateSelfAccountData)), kNone},
    {PRIVATE_REQUEST(GET_RC_ENABLED), nullptr, AT_LEAST(1, 1), kNone},
    {PRIVATE_REQUEST(GET_PLUGINS), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivatePlugins), sizeof(NorvuClientPrivatePlugins)), kNone},
    {PRIVATE_REQUEST(GET_NORVU_CLIENT_VERSION), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivateClientVersion), sizeof(NorvuClientPrivateClientVersion)), kNone},
    {PRIVATE_REQUEST(SET_PID), nullptr, EXACT(sizeof(NorvuClientRequestPid)), kNone},
    {PRIVATE_REQUEST(SET_ENABLE_CLIENT_LINK), nullptr, AT_LEAST(1, 1), kNone},
    {PRIVATE_REQUEST(GET_SELECTED_PARTICIPANTS), nullptr,
     AT_LEAST(sizeof(NorvuClientParticipantList), sizeof(NorvuClientParticipantList)), kNone},
    {PRIVATE_REQUEST(GET_AEC_AGC_INFORMATION), nullptr,
     AT_LEAST(sizeof(NorvuClientPrivateAecAgcInformation), sizeof(NorvuClientPrivateAecAgcInformation)), kNone},
    {PRIVATE_REQUEST(GET_DEVICES), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(SET_DEVICES), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_REQUEST(GET_CONFIGURATION_EX), nullptr,
     AT_LEAST(sizeof(NorvuClientConfigurationEx), sizeof(NorvuClientConfigurationEx)), kNone},
    {PRIVATE_REQUEST(SET_CONFIGURATION_EX), nullptr,
     AT_LEAST(sizeof(NorvuClientConfigurationEx), sizeof(NorvuClientConfigurationEx)), kNone},
    {PRIVATE_REQUEST(MOUSE_DOWN), nullptr, AT_LEAST(sizeof(Mouse), sizeof(Mouse)), kNone},
    {PRIVATE_REQUEST(MOUSE_UP), nullptr, AT_LEAST(sizeof(Mouse), sizeof(Mouse)), kNone},
    {PRIVATE_REQUEST(MOUSE_MOVE), nullptr, AT_LEAST(sizeof(Mouse), sizeof(Mouse)), kNone},
    {PRIVATE_REQUEST(SET_REMOTE_SHARE_ENABLED), nullptr, NO_RECORD, kNone},
    {PRIVATE_REQUEST(GET_CAMERA_STATUS), nullptr, NO_RECORD, kNone},
    {PRIVATE_REQUEST(SEND_KEYPRESS), nullptr, NO_RECORD, kNone},
};

} // namespace

// The one vocabulary with a third list: type 39 is an enumeration without names, and a reader can
// find that here instead of taking the null from the enumeration search for a mistake.
constinit const NorvuVocabulary NorvuClientRequestVocabulary{kRequests, kRequestEnumerations,
                                                             kRequestEnumerationsWithoutPairs};

namespace {

// ---------------------------------------------------------------------------
// Out-events
// ---------------------------------------------------------------------------

using OutSignIn = NorvuClientOutEventSignIn;
// This describes a different record from the sign-in in-event, although three names recur. Their
// offsets differ, so the lists can't be exchanged.
constexpr P kOutSignIn[] = {
    V("activeEid", OutSignIn, activeEid, tU, dO),
    V("guestLogin", OutSignIn, guestLogin, tB, dO),
    V("showDialpad", OutSignIn, showDialpad, tB, dO),
    V("showStartmeeting", OutSignIn, showStartmeeting, tB, dO),
    V("signinType", OutSignIn, signinType, 14, dO),
    V("signinSecured", OutSignIn, signinSecured, tB, dO),
};
constexpr P kDevicesChanged[] = {V("deviceType", NorvuClientOutEventDevicesChanged, deviceType, 15, dO)};
using SelectionChanged = NorvuClientOutEventDeviceSelectionChanged;
// Both device names travel with the event, the old and the new, so the page can tell what was
// replaced without asking again. The change type says whether a device was lost or the selection
// moved.
constexpr P kDeviceSelectionChanged[] = {
    V("deviceType", SelectionChanged, deviceType, 15, dO),
    V("changeType", SelectionChanged, changeType, 16, dO),
    V("prevDeviceName", SelectionChanged, prevDeviceName, tS, dO),
    V("newDeviceName", SelectionChanged, newDeviceName, tS, dO),
};
// Shared by the four events that open a phase: ringing, calling, joining and retrying. They
// announce the number of steps in advance. The progress events that follow have an exact size of
// 0, so the page has to count the steps itself.
constexpr P kProgress[] = {
    V("numProgressSteps", NorvuClientOutEventProgress, numProgressSteps, tU, dO),
    V("caption", NorvuClientOutEventProgress, caption, tS, dO),
};
constexpr P kParticipantsChanged[] = {
    V("participantCount", NorvuClientOutEventParticipantsChanged, participantCount, tU, dO),
};
// The flag tells a direct call from an invitation to a conference; the user's name alone doesn't
// show the difference.
constexpr P kIncomingCall[] = {
    V("invitingUser", NorvuClientOutEventIncomingCall, invitingUser, tS, dO),
    V("isDirectCall", NorvuClientOutEventIncomingCall, isDirectCall, tB, dO),
};
constexpr P kOutPreview[] = {V("previewMode", NorvuClientOutEventPreview, previewMode, 11, dO)};
// Five events share this list, for the local audio input, audio output and video and for the
// server's audio and video. The error code sits beside the state, so a reader that looks at
// isMuted alone misses a failure.
constexpr P kMutedOut[] = {
    V("isMuted", NorvuClientOutEventMuted, isMuted, tB, dO),
    V("errorCode", NorvuClientOutEventMuted, errorCode, tU, dO),
};
// Serves the adding and the removing of a share. The URI is the link between the two events, and
// the event number tells which of them happened.
constexpr P kShareUri[] = {V("URI", NorvuClientOutEventShare, URI, tS, dO)};
// Two limits, without the userLimited value that the request for the same subject returns.
constexpr P kParticipantLimit[] = {
    V("bandwidthLimited", NorvuClientOutEventParticipantLimit, bandwidthLimited, tU, dO),
    V("cpuLimited", NorvuClientOutEventParticipantLimit, cpuLimited, tU, dO),
};
// Key down and key up use the same two numbers, so the page tells them apart by the event and not
// by the record.
constexpr P kKeyboard[] = {
    V("key", NorvuClientOutEventKeyboard_, key, tU, dO),
    V("count", NorvuClientOutEventKeyboard_, count, tU, dO),
};
// Used by mouse down, up and move. The scroll event has the same record but neither a script name
// nor a parameter list, so it is not offered to the page by name even though the scroll distances
// are described here. Positions and distances are signed because they can lie left of or above the
// origin; the buttons and counts are unsigned.
constexpr P kMouse[] = {
    V("button", Mouse, button, tU, dO),
    V("count", Mouse, count, tU, dO),
    V("xPos", Mouse, xPos, tI, dO),
    V("yPos", Mouse, yPos, tI, dO),
    V("shift", Mouse, shift, tB, dO),
    V("ctrl", Mouse, ctrl, tB, dO),
    V("alt", Mouse, alt, tB, dO),
    V("command", Mouse, command, tB, dO),
    V("scrollDeltaX", Mouse, scrollDeltaX, tI, dO),
    V("scrollDeltaY", Mouse, scrollDeltaY, tI, dO),
    V("scrollDeltaZ", Mouse, scrollDeltaZ, tI, dO),
};
// The id is of the window type for the same reason as in the share event: its width follows the
// platform.
constexpr P kFloatingWindow[] = {V("windowId", NorvuClientOutEventFloatingWindow, windowId, tW, dO)};
constexpr P kFeccListUpdated[] = {
    V("numberParticipants", NorvuClientOutEventFeccListUpdated, numberParticipants, tU, dO),
};
using OutControlCamera = NorvuClientOutEventControlCamera;
// The fields of the in-event without the preset. A command that relies on a preset can't be passed
// on in full through this event.
constexpr P kOutControlCamera[] = {
    V("uri", OutControlCamera, uri, tS, dO),
    V("cameraCommand", OutControlCamera, cameraCommand, 27, dO),
    V("commandId", OutControlCamera, commandId, tS, dO),
    V("commandData", OutControlCamera, commandData, tS, dO),
};
// The event repeats the participant and the mode so that the page can match it to its request, and
// isSet says whether the mode now applies.
constexpr P kPinParticipantDone[] = {
    V("uri", NorvuClientOutEventPinParticipantDone, uri, tS, dO),
    V("pinMode", NorvuClientOutEventPinParticipantDone, pinMode, 24, dO),
    V("isSet", NorvuClientOutEventPinParticipantDone, isSet, tB, dO),
};
// One event carries one change: event names the subject and eventStatus gives its new state. If
// recording and webcasting both change, two events are needed.
constexpr P kConferenceInfoUpdate[] = {
    V("event", NorvuClientOutEventConferenceInfoUpdate, event, 25, dO),
    V("eventStatus", NorvuClientOutEventConferenceInfoUpdate, eventStatus, tB, dO),
};
constexpr P kFeccStatusUpdate[] = {
    V("statusCode", NorvuClientOutEventFeccStatusUpdate, statusCode, 29, dO),
    V("curFeccUri", NorvuClientOutEventFeccStatusUpdate, curFeccUri, tS, dO),
};
constexpr P kMediaControl[] = {
    V("mediaCommand", NorvuClientOutEventMediaControl, mediaCommand, 30, dO),
    V("mediaType", NorvuClientOutEventMediaControl, mediaType, 31, dO),
    V("mediaSource", NorvuClientOutEventMediaControl, mediaSource, 32, dO),
};
// The error comes first and the portal and user name follow, so a failed log-in still says which
// attempt it was. LOGIN_STARTED uses the same record but has no parameter list.
constexpr P kOutLogin[] = {
    V("error", NorvuClientOutEventLogin, error, tU, dO),
    V("portalUri", NorvuClientOutEventLogin, portalUri, tS, dO),
    V("userName", NorvuClientOutEventLogin, userName, tS, dO),
};
constexpr P kLinked[] = {V("error", NorvuClientOutEventLinked, error, tU, dO)};
// Cause and error are independent: the cause names who ended the session and the error adds a
// number to it. The page sees the cause as text and the error as a number.
constexpr P kSignedOut[] = {
    V("cause", NorvuClientOutEventSignedOut, cause, 19, dO),
    V("error", NorvuClientOutEventSignedOut, error, tU, dO),
};
// Sent for a stage of the guest link as well as for its failure, so the state alone is not the
// outcome. The names of the states are in the list of type 33.
constexpr P kNorvuClientVocabularyGuestLink[] = {
    V("error", NorvuClientOutEventGuestLink, error, tU, dO),
    V("state", NorvuClientOutEventGuestLink, state, 33, dO),
};
constexpr P kOutCallState[] = {V("callState", NorvuClientOutEventCallState, callState, 26, dO)};
// Group and private messages arrive with the same fields, unlike the sending events, where a group
// message has no uri. Here the uri is the one the message belongs to in both cases.
constexpr P kChat[] = {
    V("uri", NorvuClientOutEventChat, uri, tS, dO),
    V("displayName", NorvuClientOutEventChat, displayName, tS, dO),
    V("message", NorvuClientOutEventChat, message, tS, dO),
};
using WsoapHead = NorvuClientPrivateOutEventWsoap;
// The part that the answers of the portal jobs have in common. The row demands at least this head
// and allows more, so these four fields may be read before the kind of job is known, while the
// rest depends on typeRequest. A transport status and the job's own error are kept in separate
// fields.
constexpr P kWsoap[] = {
    V("typeRequest", WsoapHead, typeRequest, 12, dO),
    V("error", WsoapHead, error, tU, dO),
    V("httpStatusCode", WsoapHead, httpStatusCode, tU, dO),
    V("requestId", WsoapHead, requestId, tU, dO),
};
using GuestLinkAnswer = NorvuClientPrivateOutEventWsoapGuestLink;
// The offsets count from the start of GuestLinkAnswer, which has its own row with an exact size in
// the Wsoap family. Result and fault are different enumerations, 17 and 18, that share some names,
// so the two numbers must not be interchanged.
constexpr P kWsoapGuestLinkAnswer[] = {
    V("guestID", GuestLinkAnswer, guestID, tU, dO),
    V("isLocked", GuestLinkAnswer, isLocked, tB, dO),
    V("hasPin", GuestLinkAnswer, hasPin, tB, dO),
    V("nmaddress", GuestLinkAnswer, nmaddress, tS, dO),
    V("proxyaddress", GuestLinkAnswer, proxyaddress, tS, dO),
    V("loctag", GuestLinkAnswer, loctag, tS, dO),
    V("un", GuestLinkAnswer, un, tS, dO),
    V("pak", GuestLinkAnswer, pak, tS, dO),
    V("portal", GuestLinkAnswer, portal, tS, dO),
    V("portalVersion", GuestLinkAnswer, portalVersion, tS, dO),
    V("proxyType", GuestLinkAnswer, proxyType, 23, dO),
    V("reverseProxyAddress", GuestLinkAnswer, reverseProxyAddress, tS, dO),
    V("clientExternalIPAddress", GuestLinkAnswer, clientExternalIPAddress, tS, dO),
    V("result", GuestLinkAnswer, result, 17, dO),
    V("fault", GuestLinkAnswer, fault, 18, dO),
};
constexpr P kLog[] = {V("message", NorvuClientPrivateOutEventLog, message, tS, dO)};
using WindowsExt = NorvuClientOutEventGetWindowsExt;
// The fields that open both window lists. The macro ends without a comma so that its user can
// write one, as in a plain list. A long list of windows is split: the arrays are bounded by the
// number of records in this message and not by the total. With 70 windows sent as 30, 30 and 10,
// the third message has 10 valid entries while the total still says 70.
#define WINDOWS_EXT_HEAD                                                                               \
    V("requestId", WindowsExt, requestId, tU, dO),                                                     \
        V("totalResponseMessages", WindowsExt, totalResponseMessages, tU, dO),                         \
        V("thisMessageNumberInSequance", WindowsExt, thisMessageNumberInSequance, tU, dO),             \
        V("totalNumApplicationWindows", WindowsExt, totalNumApplicationWindows, tU, dO),               \
        V("numOfRecordsInThisMessage", WindowsExt, numOfRecordsInThisMessage, tU, dO)
// Four parallel arrays, where entry i of each describes one window. The rectangle array has a step
// of one whole rectangle.
#define WINDOWS_EXT_WINDOWS                                                                            \
    ARRAY("windowID", WindowsExt, windowID, tWA, numOfRecordsInThisMessage, dO),                       \
        ARRAY("WindowName", WindowsExt, windowName, tSA, numOfRecordsInThisMessage, dO),               \
        ARRAY("WindowOwnerName", WindowsExt, windowOwnerName, tSA, numOfRecordsInThisMessage, dO),     \
        ARRAY("windowRect", WindowsExt, windowRect, tRA, numOfRecordsInThisMessage, dO)
// The list the table's row points to. Names with the prefix "win32." are plain strings; the dot is
// part of the name as far as this table goes. The four platform arrays use the same count as the
// common ones.
constexpr P kGetWindowsExtOut[] = {
    WINDOWS_EXT_HEAD,
    ARRAY("win32.dwStyle", WindowsExt, dwStyle, tUA, numOfRecordsInThisMessage, dO),
    ARRAY("win32.dwExStyle", WindowsExt, dwExStyle, tUA, numOfRecordsInThisMessage, dO),
    ARRAY("win32.parentHandle", WindowsExt, parentHandle, tWA, numOfRecordsInThisMessage, dO),
    ARRAY("win32.WindowClassName", WindowsExt, windowClassName, tSA, numOfRecordsInThisMessage, dO),
    WINDOWS_EXT_WINDOWS,
};
// The same record read for macOS: the members dwStyle and dwExStyle hold the sharing state and the
// window layer there, so the offsets equal those of the Windows list and only the names differ.
// Parent handle and class name are left out. The two lists must not be mixed for one message.
constexpr P kGetWindowsExtMac[] = {
    WINDOWS_EXT_HEAD,
    ARRAY("MacOS.sharingState", WindowsExt, dwStyle, tUA, numOfRecordsInThisMessage, dO),
    ARRAY("MacOS.windowLayer", WindowsExt, dwExStyle, tUA, numOfRecordsInThisMessage, dO),
    WINDOWS_EXT_WINDOWS,
};
#undef WINDOWS_EXT_HEAD
#undef WINDOWS_EXT_WINDOWS

// A short name for the size of a record that is a single word. Five private out-events below use
// it.
constexpr uint32_t kWord = sizeof(NorvuClientWord);

// Four families share this table. The plugin rows at the end spell out number, family and suffix
// because no macro covers those families. Their numbers from 270000 to 270002 lie inside the
// private range of 200000 to 299999, so the family has to be taken from the row and can't be
// derived from the number. Many events have a size of 0: there the number itself is the message.
constexpr NorvuVocabularyRow kOutEvents[] = {
    // The row handler gives the page the message type, code and text.
    {OUT_EVENT(USER_MESSAGE), "OutEventUserMessage", EXACT(sizeof(NorvuClientOutEventUserMessage)), kNone},
    {OUT_EVENT(LOGIC_STARTED), "OutEventLogicStarted", EXACT(0), kNone},
    {OUT_EVENT(SIGN_IN), "OutEventSignIn", EXACT(sizeof(OutSignIn)), kOutSignIn},
    {OUT_EVENT(SIGN_OUT), "OutEventSignOut", UNCHECKED(0), kNone},
    // The row handler gives the page "endPointStatus".
    {OUT_EVENT(ENDPOINT_STATUS), "OutEventEndpointStatus", EXACT(sizeof(NorvuClientOutEventEndpointStatus)), kNone},
    {OUT_EVENT(HELPER_SERVER_QUIT), nullptr, EXACT(0), kNone},
    {OUT_EVENT(DEVICE_SELECT), "OutEventDeviceSelect", EXACT(0), kNone},
    {OUT_EVENT(DEVICES_CHANGED), "OutEventDevicesChanged", EXACT(sizeof(NorvuClientOutEventDevicesChanged)),
     kDevicesChanged},
    {OUT_EVENT(DEVICE_SELECTION_CHANGED), "OutEventDeviceSelectionChanged", EXACT(sizeof(SelectionChanged)),
     kDeviceSelectionChanged},
    {OUT_EVENT(DEFAULT_DEVICE_CHANGED), nullptr, EXACT(sizeof(NorvuClientOutEventDevicesChanged)), kNone},
    {OUT_EVENT(RINGING), "OutEventRinging", EXACT(sizeof(NorvuClientOutEventProgress)), kProgress},
    {OUT_EVENT(RINGING_PROGRESS), "OutEventRingingProgress", EXACT(0), kNone},
    {OUT_EVENT(RINGING_ENDED), "OutEventRingingEnded", EXACT(0), kNone},
    {OUT_EVENT(CALLING), "OutEventCalling", EXACT(sizeof(NorvuClientOutEventProgress)), kProgress},
    {OUT_EVENT(CALLING_PROGRESS), "OutEventCallingProgress", EXACT(0), kNone},
    {OUT_EVENT(CALLING_ENDED), "OutEventCallingEnded", EXACT(0), kNone},
    {OUT_EVENT(JOINING), "OutEventJoining", EXACT(sizeof(NorvuClientOutEventProgress)), kProgress},
    {OUT_EVENT(JOIN_PROGRESS), "OutEventJoinProgress", EXACT(0), kNone},
    {OUT_EVENT(RETRYING), "OutEventRetrying", EXACT(sizeof(NorvuClientOutEventProgress)), kProgress},
    {OUT_EVENT(RETRYING_PROGRESS), "OutEventRetryingProgress", EXACT(0), kNone},
    {OUT_EVENT(END_PROCESSING), "OutEventEndProcessing", EXACT(sizeof(NorvuClientOutEventEndProcessing)), kNone},
    {OUT_EVENT(CONFERENCE_ACTIVE), "OutEventConferenceActive", EXACT(0), kNone},
    {OUT_EVENT(CONFERENCE_ENDED), "OutEventConferenceEnded", EXACT(0), kNone},
    {OUT_EVENT(PARTICIPANTS_CHANGED), "OutEventParticipantsChanged",
     EXACT(sizeof(NorvuClientOutEventParticipantsChanged)), kParticipantsChanged},
    {OUT_EVENT(INCOMING_CALL), "OutEventIncomingCall", EXACT(sizeof(NorvuClientOutEventIncomingCall)), kIncomingCall},
    {OUT_EVENT(INCOMING_CALL_ENDED), "OutEventIncomingCallEnded", EXACT(0), kNone},
    {OUT_EVENT(PREVIEW), "EventPreview", EXACT(sizeof(NorvuClientOutEventPreview)), kOutPreview},
    {OUT_EVENT(MUTED_AUDIO_IN), "OutEventMutedAudioIn", EXACT(sizeof(NorvuClientOutEventMuted)), kMutedOut},
    {OUT_EVENT(MUTED_AUDIO_OUT), "OutEventMutedAudioOut", EXACT(sizeof(NorvuClientOutEventMuted)), kMutedOut},
    {OUT_EVENT(MUTED_VIDEO), "OutEventMutedVideo", EXACT(sizeof(NorvuClientOutEventMuted)), kMutedOut},
    {OUT_EVENT(MUTED_SERVER_AUDIO_IN), "OutEventMutedServerAudioIn", EXACT(sizeof(NorvuClientOutEventMuted)),
     kMutedOut},
    {OUT_EVENT(MUTED_SERVER_VIDEO), "OutEventMutedServerVideo", EXACT(sizeof(NorvuClientOutEventMuted)), kMutedOut},
    {OUT_EVENT(ADD_SHARE), "OutEventAddShare", EXACT(sizeof(NorvuClientOutEventShare)), kShareUri},
    {OUT_EVENT(REMOVE_SHARE), "OutEventRemoveShare", EXACT(sizeof(NorvuClientOutEventShare)), kShareUri},
    {OUT_EVENT(VIDEO_AREA_RESIZED), nullptr, EXACT(sizeof(NorvuClientOutEventVideoAreaResized)), kNone},
    {OUT_EVENT(PARTICIPANT_LIMIT), "OutEventParticipantLimit", EXACT(sizeof(NorvuClientOutEventParticipantLimit)),
     kParticipantLimit},
    {OUT_EVENT(ECHO_DETECTED), "OutEventEchoDetected", UNCHECKED(0), kNone},
    {OUT_EVENT(KEYDOWN), "OutEventKeydown", EXACT(sizeof(NorvuClientOutEventKeyboard_)), kKeyboard},
    {OUT_EVENT(KEYUP), "OutEventKeyup", EXACT(sizeof(NorvuClientOutEventKeyboard_)), kKeyboard},
    {OUT_EVENT(MOUSE_DOWN), "OutEventMouseDown", EXACT(sizeof(Mouse)), kMouse},
    {OUT_EVENT(MOUSE_UP), "OutEventMouseUp", EXACT(sizeof(Mouse)), kMouse},
    {OUT_EVENT(MOUSE_MOVE), "OutEventMouseMove", EXACT(sizeof(Mouse)), kMouse},
    {OUT_EVENT(MOUSE_SCROLL), nullptr, EXACT(sizeof(Mouse)), kNone},
    {OUT_EVENT(VIDEO_WINDOW_EVENT), nullptr, EXACT(sizeof(NorvuClientOutEventVideoWindowEvent)), kNone},
    {OUT_EVENT(FLOATING_WINDOW), "OutEventFloatingWindow", EXACT(sizeof(NorvuClientOutEventFloatingWindow)),
     kFloatingWindow},
    {OUT_EVENT(FECC_LIST_UPDATED), "OutEventFeccListUpdated", EXACT(sizeof(NorvuClientOutEventFeccListUpdated)),
     kFeccListUpdated},
    {OUT_EVENT(CONTROL_CAMERA), "OutEventControlCamera", EXACT(sizeof(OutControlCamera)), kOutControlCamera},
    {OUT_EVENT(PIN_PARTICIPANT_DONE), "OutEventPinParticipantDone",
     EXACT(sizeof(NorvuClientOutEventPinParticipantDone)), kPinParticipantDone},
    {OUT_EVENT(CONFERENCE_INFO_UPDATE), "OutEventConferenceInfoUpdate",
     EXACT(sizeof(NorvuClientOutEventConferenceInfoUpdate)), kConferenceInfoUpdate},
    {OUT_EVENT(FECC_STATUS_UPDATE), "OutEventFeccStatusUpdate", EXACT(sizeof(NorvuClientOutEventFeccStatusUpdate)),
     kFeccStatusUpdate},
    {OUT_EVENT(MEDIA_CONTROL), "OutEventMediaControl", EXACT(sizeof(NorvuClientOutEventMediaControl)), kMediaControl},
    {OUT_EVENT(LOGIN), "OutEventLogin", EXACT(sizeof(NorvuClientOutEventLogin)), kOutLogin},
    {OUT_EVENT(LINKED), "OutEventLinked", EXACT(sizeof(NorvuClientOutEventLinked)), kLinked},
    {OUT_EVENT(SIGNED_IN), "OutEventSignedIn", EXACT(0), kNone},
    {OUT_EVENT(SIGNED_OUT), "OutEventSignedOut", EXACT(sizeof(NorvuClientOutEventSignedOut)), kSignedOut},
    {OUT_EVENT(GUEST_LINK), "OutEventGuestLink", EXACT(sizeof(NorvuClientOutEventGuestLink)),
     kNorvuClientVocabularyGuestLink},
    {OUT_EVENT(CLIENT_VERSION_CHECK), nullptr, EXACT(sizeof(NorvuClientOutEventClientVersionCheck)), kNone},
    {OUT_EVENT(CALL_STATE), "OutEventCallState", EXACT(sizeof(NorvuClientOutEventCallState)), kOutCallState},
    {OUT_EVENT(GROUP_CHAT), "OutEventGroupChat", EXACT(sizeof(NorvuClientOutEventChat)), kChat},
    {OUT_EVENT(PRIVATE_CHAT), "OutEventPrivateChat", EXACT(sizeof(NorvuClientOutEventChat)), kChat},
    {OUT_EVENT(ALARM_RAISED), nullptr, EXACT(0), kNone},
    {OUT_EVENT(ALARM_CLEARED), nullptr, EXACT(0), kNone},

    // The shared source's URI with its exact length.
    {PRIVATE_OUT_EVENT(SHARE_ADDED), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_OUT_EVENT(SHARE_REMOVED), nullptr, UNCHECKED(0), kNone},
    {PRIVATE_OUT_EVENT(ALARM_RAISED), nullptr, EXACT(0), kNone},
    {PRIVATE_OUT_EVENT(ALARM_CLEARED), nullptr, EXACT(0), kNone},
    {PRIVATE_OUT_EVENT(PARTICIPANTS_SHOWN), nullptr, EXACT(kWord), kNone},
    {PRIVATE_OUT_EVENT(SHARE_EVENT), nullptr, EXACT(0), kNone},
    {PRIVATE_OUT_EVENT(PARTICIPANTS_CHANGED), nullptr, EXACT(sizeof(NorvuClientOutEventParticipantsChanged)), kNone},
    {PRIVATE_OUT_EVENT(CONFIGURATION), nullptr, EXACT(sizeof(NorvuClientPrivateInEventConfiguration)), kNone},
    // The head of a portal job's answer; the job's own answer follows it.
    {PRIVATE_OUT_EVENT(WSOAP), "PrivateOutEventWsoap", AT_LEAST(sizeof(WsoapHead), sizeof(WsoapHead)), kWsoap},
    {PRIVATE_OUT_EVENT(PORTAL_DATA_CACHE), nullptr, EXACT(36), kNone},
    {PRIVATE_OUT_EVENT(SOUND_REFUSED), nullptr, EXACT(kWord), kNone},
    {PRIVATE_OUT_EVENT(GUEST_SESSION_ENDED), nullptr, EXACT(0), kNone},
    {PRIVATE_OUT_EVENT(EMCP_RESTART_FAILED), nullptr, EXACT(0), kNone},
    {PRIVATE_OUT_EVENT(LOG), "PrivateOutEventLog", EXACT(sizeof(NorvuClientPrivateOutEventLog)), kLog},
    {PRIVATE_OUT_EVENT(HELPER_SERVER_EVENT), nullptr, EXACT(386), kNone},
    {PRIVATE_OUT_EVENT(CONFERENCE_STATUS_CLEARED), nullptr, EXACT(0), kNone},
    {PRIVATE_OUT_EVENT(PORTAL_COMMUNICATION_STATUS), nullptr,
     EXACT(sizeof(NorvuClientPrivateOutEventPortalCommunicationStatus)), kNone},
    {PRIVATE_OUT_EVENT(PORTAL_REQUEST_STATUS), nullptr, EXACT(kWord), kNone},
    {PRIVATE_OUT_EVENT(LOGIN_STARTED), nullptr, EXACT(sizeof(NorvuClientOutEventLogin)), kNone},
    {PRIVATE_OUT_EVENT(NO_LOGIN_CREDENTIAL), nullptr, EXACT(kWord), kNone},
    {PRIVATE_OUT_EVENT(KIOSK_DEVICE_STATE), nullptr, EXACT(sizeof(NorvuClientPrivateOutEventDeviceState)), kNone},
    {PRIVATE_OUT_EVENT(LOW_MICROPHONE_VOLUME), nullptr, EXACT(sizeof(NorvuClientPrivateOutEventDeviceState)), kNone},
    {PRIVATE_OUT_EVENT(SET_MONITORS_DONE), nullptr, EXACT(kWord), kNone},
    {PRIVATE_OUT_EVENT(FRAMEWORK_STARTED), nullptr, EXACT(0), kNone},

    {NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS, F::PluginOutEvent, "PLUGIN_CONNECTION_SUCCESS",
     "OutEventPluginConnectionSuccess", EXACT(0), kNone},
    {NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_FAILURE, F::PluginOutEvent, "PLUGIN_CONNECTION_FAILURE",
     "OutEventPluginConnectionFailure", EXACT(0), kNone},
    {NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, F::PluginOutEvent, "GET_WINDOWS_EXT", "OutEventGetWindowsExt",
     EXACT(sizeof(WindowsExt)), kGetWindowsExtOut},
    {NORVU_CLIENT_PRIVATE_OUT_EVENT_WSOAP_GUEST_LINK, F::WsoapOutEvent, "WSOAP_GUEST_LINK",
     "PrivateOutEventWsoapGuestLink", EXACT(sizeof(GuestLinkAnswer)), kWsoapGuestLinkAnswer},
};

} // namespace

// Built like the other two vocabularies. Out-events and in-events may use the same number for
// different messages, since both ranges cover 100 to 99999, so a number has to be looked up in the
// vocabulary for its direction.
constinit const NorvuVocabulary NorvuClientOutEventVocabulary{kOutEvents, kOutEventEnumerations, {}};
// A row can refer to one parameter list, and the window-list row refers to the Windows one. This
// span offers the macOS list separately, so a caller on that platform must put it in place of the
// row's own parameters.
constinit const std::span<const NorvuVocabularyParameter> NorvuClientGetWindowsExtMacParameters{kGetWindowsExtMac};

// Tells whether a field's number should be translated to and from a name. It is a test on the type
// number alone and doesn't look in a vocabulary, so a true answer doesn't promise that names
// exist.
bool NorvuParameterTypeIsEnumeration(uint32_t type) {
    // Two types inside the range from 11 to 36 are plain data, a byte and an array of flags, and
    // are taken out again. 39 stands outside the range and is added. So 23 gives true, while 10,
    // 37 and 38 give false. A new data type with a number in the range has to be excluded here
    // too, or its values would be treated as named.
    return (type >= 11 && type <= 36 && type != NORVU_PARAMETER_UCHAR && type != NORVU_PARAMETER_BOOL_ARRAY) ||
           type == 39;
}

// Gives the prefix of the constants and the range of numbers for a family. Prefix and row suffix
// together make the full constant: "NORVU_CLIENT_IN_EVENT_" and "SIGN_IN" give
// NORVU_CLIENT_IN_EVENT_SIGN_IN. The prefix is null for the two families whose rows have no
// suffix, so test it before joining.
const NorvuVocabularyFamilyInfo &NorvuVocabularyFamilyGetInfo(NorvuVocabularyFamily family) {
    // The entries are found by position, so their order must follow the enumerators of the family
    // type; a new family needs its entry at the same place. The envelope has the prefix of the
    // public requests and the single number 199999, which with the suffix "PRIVATE" gives its
    // constant. The array is static, so the reference that is returned stays valid after the call.
    static constexpr NorvuVocabularyFamilyInfo kFamilies[] = {
        {nullptr, 1, 1},
        {"NORVU_CLIENT_IN_EVENT_", 100, 99999},
        {"NORVU_CLIENT_PRIVATE_IN_EVENT_", 200100, 299999},
        {"NORVU_CLIENT_REQUEST_", 100100, 102500},
        {"NORVU_CLIENT_REQUEST_", 199999, 199999},
        {"NORVU_CLIENT_PRIVATE_REQUEST_", 300100, 350002},
        {nullptr, 500000, 599999},
        {"NORVU_CLIENT_OUT_EVENT_", 1, 99999},
        {"NORVU_CLIENT_PRIVATE_OUT_EVENT_", 200000, 299999},
        {"NORVU_CLIENT_OUT_EVENT_", 270000, 270002},
        {"NORVU_CLIENT_PRIVATE_OUT_EVENT_", 500000, 599999},
    };
    // The index is used without a range test. The argument must be one of the eleven families; a
    // number cast to the type from elsewhere has to be checked by the caller.
    return kFamilies[static_cast<size_t>(family)];
}

// Returns the row for a message number, or null when the vocabulary doesn't know it, so the caller
// must test the result before using the size rule. The pointer leads into the vocabulary's table
// and must not be freed.
const NorvuVocabularyRow *NorvuVocabularyFindNumber(const NorvuVocabulary &vocabulary, uint32_t number) {
    // A search from the start to the first match. The tables are grouped by family and not sorted
    // by number (the plugin rows of the requests stand among the public ones), so a binary search
    // would miss rows. If a number were entered twice, the second row could not be reached.
    for (const NorvuVocabularyRow &row : vocabulary.rows) {
        if (row.number == number) {
            return &row;
        }
    }
    // An unknown number is an ordinary result and not an error: message numbers come from outside
    // the table.
    return nullptr;
}

// The way in for a name used by the page. It returns the first row with that script name, or null.
// "EventPreview" is both an in-event and an out-event, so the same name gives different rows in
// the two vocabularies.
const NorvuVocabularyRow *NorvuVocabularyFindScriptName(const NorvuVocabulary &vocabulary,
                                                        std::string_view scriptName) {
    for (const NorvuVocabularyRow &row : vocabulary.rows) {
        // The null test must come first, since many rows have no script name and comparing a
        // string_view with a null pointer is undefined. The comparison is exact, including case:
        // inEventGetWindowsExt is found with its small first letter and not with a capital one. An
        // empty name matches no row of the tables above.
        if (row.scriptName != nullptr && scriptName == row.scriptName) {
            return &row;
        }
    }
    // Rows without a script name end up here as well: a message that the engine knows by number
    // can still be unknown by name.
    return nullptr;
}

// Finds the names for a field's type number. The same type may be listed in one vocabulary and
// absent from another: 20 is found among the requests but not among the in-events. Pass the
// vocabulary the parameter came from.
const NorvuVocabularyEnumeration *NorvuVocabularyFindEnumeration(const NorvuVocabulary &vocabulary, uint32_t type) {
    for (const NorvuVocabularyEnumeration &enumeration : vocabulary.enumerations) {
        if (enumeration.type == type) {
            return &enumeration;
        }
    }
    // Null has more than one meaning: the type is not an enumeration, the vocabulary doesn't list
    // it, or it is one without names, such as 39. A caller that has found
    // NorvuParameterTypeIsEnumeration true must still be ready for null and fall back to the
    // number.
    return nullptr;
}

#undef AT
#undef WIDTH
#undef ELEMENT
#undef V
#undef FIRST
#undef ARRAY
#undef IN_EVENT
#undef PRIVATE_IN_EVENT
#undef REQUEST
#undef PRIVATE_REQUEST
#undef OUT_EVENT
#undef PRIVATE_OUT_EVENT
#undef EXACT
#undef AT_LEAST
#undef UNCHECKED
#undef NO_RECORD
