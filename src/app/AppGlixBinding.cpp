// The user binding the manager makes over the application protocol: BindUser
// (with its challenge response), UnbindUser and MediaControl, on the event
// thread. Every transaction handed to a handler is answered or closed exactly
// once. The challenge, the password and the response never reach a log.
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppAudioControl.h"
#include "app/AppConfiguration.h"
#include "app/AppSignIn.h"
#include "app/NorvuClientSoap.h"
#include "conference-server/AppGlixTransaction.h"

namespace {

// Answers the manager's requests about the bound user. AppSignInOnGlixEvent takes the transaction
// pointer out of the event and OnGlixEvent hands it to one of three handlers, which then own it. A
// bind stores the user's profile, answers the challenge through fnXorChallengeResponse and marks
// the manager active; an unbind reverses this and decides between signing out, reconnecting and
// waiting; a media request runs through ProcessMediaCommand and the hooks. The handlers share
// logic->signIn, and the language index and the kept response are written under logic->lock.
ZetNamedLogCategory gAppGlixBindingCategory("App");

// One past the last index of kLanguages, so it cannot collide with a listed language. An entry's
// position is the number stored as languageIndex: zh_tw is 11. Inserting an entry in the middle
// would renumber those after it.
constexpr uint32_t kLanguageUnknown = 18;
constexpr const char *kLanguages[] = {"en", "fr", "ja", "zh_cn", "es", "it", "de", "ko", "pt",
                                      "pl", "fi", "zh_tw", "th", "ru", "tr", "no", "sv", "nl"};
constexpr uint32_t kKeySize = 16;
constexpr uint32_t kAppGlixBindingEntityIdCache = 3;
constexpr uint32_t kAppGlixBindingPortalCacheStart = 1;

const char *AppGlixBindingStr(const char *text) { return text != nullptr ? text : ""; }
bool AppGlixBindingEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

// Cuts the text to what fits and terminates it; null gives an empty string. size must be at least
// 1, since size - 1 would wrap at zero.
void AppGlixBindingCopyText(char *out, size_t size, const char *text) {
    const size_t length = strnlen(AppGlixBindingStr(text), size - 1);
    memcpy(out, AppGlixBindingStr(text), length);
    out[length] = '\0';
}

// Compares the whole text in lower case: ZH_CN gives 3, while en-US has no entry and gives 18.
uint32_t LanguageIndex(const char *language) {
    std::string lower = AppGlixBindingStr(language);
    for (char &ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (uint32_t i = 0; i < sizeof kLanguages / sizeof kLanguages[0]; ++i)
        if (lower == kLanguages[i])
            return i;
    return kLanguageUnknown;
}

// The microphone's side is this engine's own; the rest waits for its owners.
const AppSignInHooks kMediaHooks = {nullptr, SetMicrophoneMuteByServer, nullptr, SetMicrophoneMute, nullptr};

// member picks one function pointer out of the hook table. A table set in signIn.hooks replaces
// kMediaHooks as a whole: an entry that is null there is skipped and does not fall back to the
// default.
void Hook(AppLogic *logic, void (*AppSignInHooks::*member)(AppLogic *, ZetBool), ZetBool on) {
    const AppSignInHooks *hooks = logic->signIn.hooks != nullptr ? logic->signIn.hooks : &kMediaHooks;
    if (hooks != nullptr && hooks->*member != nullptr)
        (hooks->*member)(logic, on);
}

void StoreDscp(AppLogic *logic, const AppGlixTransaction *transaction) {
    uint32_t values[5]; // signalling, video, audio, data, OAM
    if (!AppGlixBindUserTransactionGetDscpValues(transaction, values))
        return;
    AppConfiguration *c = AppSignInConfiguration(logic);
    // The rows do not follow the order of the array, so audio comes from values[2] and signalling,
    // stored last, from values[0].
    const struct {
        uint32_t value;
        const char *name;
        ZetBool (*set)(AppConfiguration *, uint32_t);
    } rows[] = {
        {values[2], "audio", AppConfigurationSetAudioIpPrecedence},
        {values[3], "data", AppConfigurationSetApplicationIpPrecedence},
        {values[1], "video", AppConfigurationSetVideoIpPrecedence},
        {values[4], "OAM", AppConfigurationSetOamIpPrecedence},
        {values[0], "signaling", AppConfigurationSetSignalingIpPrecedence},
    };
    for (const auto &row : rows) {
        // A DSCP is six bits wide, so 46 is stored and 64 is not. A refused value leaves the
        // earlier setting as it was and does not stop the other rows.
        if (row.value > 63)
            ZET_LOG_WARNING(gAppGlixBindingCategory.Get(), "Invalid DSCP value (%d) for %s is ignored",
                            static_cast<int>(row.value), row.name);
        else
            row.set(c, row.value);
    }
}

} // namespace

// Derives a key from the challenge, XORs the password over it and writes the result as lower-case
// hex. response must hold 2 * length + 1 bytes, and challenge at least the smaller of length and
// 16. With challenge AB, password x, length 2 and multiplier 1 the key is 0x83 0xC5 (65 + 66 =
// 131, then 66 + 131 = 197); XORed with 0x78 this gives fbbd.
void fnXorChallengeResponse(const char *challenge, const char *password, char *response, uint32_t length,
                            uint32_t multiplier) {
    response[0] = '\0';
    const size_t passwordLength = strlen(AppGlixBindingStr(password));
    if (AppGlixBindingEmpty(challenge) || passwordLength == 0 || length == 0) {
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "fnXorChallengeResponse - one of the string lengths are 0");
        return;
    }
    const uint32_t k = std::min<uint32_t>(kKeySize, length);
    uint8_t key[kKeySize];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < k; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(challenge[i])));
    key[0] = static_cast<uint8_t>(sum * multiplier);
    // A key byte mixes in the one before it, so the loop has to run upwards. The low eight bits of
    // the product are kept, and a wrap of the 32-bit sum does not change them.
    for (uint32_t i = 1; i < k; ++i)
        key[i] = static_cast<uint8_t>(
            (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(challenge[i]))) + key[i - 1]) * multiplier);
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < length; ++i) {
        // Past the key's 16 bytes the key repeats, as the manager reckons it too.
        const uint8_t byte = key[i % k] ^ static_cast<uint8_t>(password[i % passwordLength]);
        response[2 * i] = kHex[byte >> 4];
        response[2 * i + 1] = kHex[byte & 0xF];
    }
    response[2 * length] = '\0';
}

// Takes the user's profile from the transaction, answers the challenge and then tells the rest of
// the engine. With no current server or no configuration the transaction is closed unanswered.
// What is needed from the transaction is read before the response; after that it is touched again
// only to close it when the response could not be sent.
void GlixBindUserRequest(AppLogic *logic, AppGlixTransaction *transaction) {
    AppSignInState &s = logic->signIn;
    AppConfiguration *c = AppSignInConfiguration(logic);
    char server[256];
    AppSignInGetCurrentServerAddress(logic, server, sizeof server);
    if (server[0] == '\0' || c == nullptr) {
        ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "BindUser request received in signed off state");
        AppGlixTransactionClose(transaction);
        return;
    }
    // Copied, because the name is still needed for the token request after the transaction has
    // been answered.
    const std::string user = AppGlixBindingStr(AppGlixBindUserTransactionGetUsername(transaction));
    const char *given = AppGlixBindUserTransactionGetChallenge(transaction);
    std::string challenge =
        !AppGlixBindingEmpty(given) ? given : AppGlixBindingStr(AppConfigurationGetGlixDefaultChallenge(c));
    const char *display = AppGlixBindUserTransactionGetDisplayName(transaction);
    AppGlixBindingCopyText(s.displayName, sizeof s.displayName, !AppGlixBindingEmpty(display) ? display : user.c_str());
    const char *language = AppGlixBindUserTransactionGetLanguage(transaction);
    const std::string languageText = !AppGlixBindingEmpty(language) ? language : "en";
    {
        ZetMutexGuard guard(&logic->lock);
        s.languageIndex = LanguageIndex(languageText.c_str());
    }
    const uint32_t *send =
        AppGlixBindUserTransactionGetBitrateLimit(transaction, APPGLIX_MEDIA_SOURCE_LOCAL, APPGLIX_MEDIA_TYPE_NONE);
    const uint32_t *receive =
        AppGlixBindUserTransactionGetBitrateLimit(transaction, APPGLIX_MEDIA_SOURCE_REMOTE, APPGLIX_MEDIA_TYPE_NONE);
    // -1 stands for no limit given. Larger values are clamped to INT32_MAX: 4000000000 cast
    // directly would turn negative and look like a missing limit.
    s.maxSendBandwidth = send != nullptr ? static_cast<int32_t>(std::min<uint32_t>(*send, INT32_MAX)) : -1;
    s.maxReceiveBandwidth = receive != nullptr ? static_cast<int32_t>(std::min<uint32_t>(*receive, INT32_MAX)) : -1;
    StoreDscp(logic, transaction);
    // Kept in a local for the later steps. A guest's name is not written to the configuration as
    // the user ID, and no portal request follows for a guest.
    const bool guest = logic->signIn.current.guestLogin != 0;
    if (!guest) {
        if (!AppConfigurationSetUserID(c, user.c_str()))
            ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "AppConfigurationSetUserID() returned error!");
        AppSignInRefreshCurrent(logic);
    }
    AppGlixBindingCopyText(s.userIdentifier, sizeof s.userIdentifier, user.c_str());
    ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "User %s (%s) associated with client", user.c_str(), s.displayName);
    ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "User profile (language=%s, max-send-bw=%d, max-recv-bw=%d)",
                 languageText.c_str(), std::max(s.maxSendBandwidth, 0), std::max(s.maxReceiveBandwidth, 0));

    char identity[128];
    AppSignInGetCurrentIdentity(logic, identity, sizeof identity);
    // A room system with an identity reckons with the challenge backwards, abc as cba, so this has
    // to come before the response is built.
    if (logic->roomSystem != 0 && identity[0] != '\0')
        std::reverse(challenge.begin(), challenge.end());
    char password[257];
    AppLogicGetPassword(logic, password, sizeof password);
    // Two hex digits for a challenge byte and one terminator: 16 bytes need 33. The length is cut
    // back below to the text really written.
    std::string response(2 * challenge.size() + 1, '\0');
    fnXorChallengeResponse(challenge.c_str(), password, response.data(), static_cast<uint32_t>(challenge.size()),
                           AppConfigurationGetGlixChallengeMultiplier(c));
    memset(password, 0, sizeof password);
    std::fill(challenge.begin(), challenge.end(), '\0');
    response.resize(strlen(response.c_str()));
    ZET_LOG_DEBUG(gAppGlixBindingCategory.Get(), "BuildGlixChallengeResponse: challenge response built");
    if (AppSignInGetCurrentSecured(logic) == 0)
        ZET_LOG_WARNING(gAppGlixBindingCategory.Get(),
                        "BindUser challenge response goes to the manager over a link without TLS");
    {
        // This copy outlives the transaction; GlixUnbindUserRequest wipes it under the same lock.
        ZetMutexGuard guard(&logic->lock);
        AppGlixBindingCopyText(logic->bindChallengeResponse, sizeof logic->bindChallengeResponse, response.c_str());
    }
    s.clientSignIn = 1;
    const ZetBool sent = AppGlixBindUserTransactionRespond(transaction, GLIX_RESULT_SUCCESS, nullptr, response.c_str());
    std::fill(response.begin(), response.end(), '\0');
    if (!sent) {
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "Failed in sending response to BindUser request");
        AppGlixTransactionClose(transaction);
        return;
    }
    AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_ACTIVE);
    // Read once, so that the event and the portal request below follow the same state even if it
    // changes meanwhile.
    const bool idle = logic->signInState.load() == APP_LOGIN_STATE_IDLE;
    if (idle) {
        ZET_LOG_DEBUG(gAppGlixBindingCategory.Get(), "BindUser request received - sending signed-in out event");
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_SIGNED_IN, nullptr, 0);
    } else {
        ZET_LOG_DEBUG(gAppGlixBindingCategory.Get(), "BindUser request received in user sign-in state");
    }
    if (!guest) {
        if (idle) {
            NorvuClientWsoapRequestAuthToken request{};
            request.head.type = 50;
            AppGlixBindingCopyText(request.userName, sizeof request.userName, user.c_str());
            char portal[385], secret[257];
            AppLogicGetPortalAddress(logic, portal, sizeof portal);
            AppLogicGetPassword(logic, secret, sizeof secret);
            // portal, secret and request are locals of this block, and secret is wiped right after
            // the call, so the job must not hold on to these pointers.
            logic->operations->soapJob(logic, &request, sizeof request, portal, user.c_str(), secret,
                                       AppLogicGenerateAuthenticationTokenResponse);
            memset(secret, 0, sizeof secret);
        } else {
            logic->operations->portalCacheRequest(logic, kAppGlixBindingPortalCacheStart, kAppGlixBindingEntityIdCache);
        }
    }
    // Comes last, so that whoever waits for the sign-in finds the profile, the response and the
    // manager status in place.
    if (logic->waitWord.load() == 1)
        ZetSemaphoreRelease(&logic->signInSignal);
}

// Answers first; if that fails the transaction is closed and the binding's state stays untouched.
// Otherwise the stored response is wiped and the manager marked inactive whatever follows. With a
// sign-in under way, or with clientSignIn not set, it ends there; the remaining case reconnects
// after a guest or signs off.
void GlixUnbindUserRequest(AppLogic *logic, AppGlixTransaction *transaction) {
    if (!AppGlixUnbindUserTransactionRespond(transaction, GLIX_RESULT_SUCCESS, nullptr)) {
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "Failed in sending response to UnbindUser request");
        AppGlixTransactionClose(transaction);
        return;
    }
    Logout(logic);
    {
        ZetMutexGuard guard(&logic->lock);
        memset(logic->bindChallengeResponse, 0, sizeof logic->bindChallengeResponse);
    }
    AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_INACTIVE);
    if (logic->signInState.load() != APP_LOGIN_STATE_IDLE) {
        ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "User unbound by server as part of sign-in thru client interface.");
        return;
    }
    if (!logic->signIn.clientSignIn) {
        ZET_LOG_INFO(gAppGlixBindingCategory.Get(),
                     "User unbound by server as part of sign-in thru browser interface. Ignoring the "
                     "event and waiting for bindUser.");
        return;
    }
    ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "User unbound by server. Signing out");
    // The flag has to be cleared before the refresh and the reconnect, which would otherwise still
    // find a guest login.
    if (logic->signIn.current.guestLogin != 0) {
        logic->signIn.current.guestLogin = 0;
        AppSignInRefreshCurrent(logic);
        LogicReconnectSignedInUser(logic);
        return;
    }
    LogicSignOff(logic, ZET_FALSE);
    const NorvuClientOutEventSignedOut out{2, 0, 0};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_SIGNED_OUT, &out, sizeof out);
}

// One command applies to each listed medium. Its code is fixed first, so an unknown command is
// closed before anything is muted. The numbers put into AppMediaCommand are the ones
// ProcessMediaCommand tests and the out event carries. With no media listed the request is just
// answered.
void GlixMediaControlRequest(AppGlixTransaction *transaction, AppLogic *logic) {
    AppMediaCommand command{};
    switch (AppGlixMediaControlTransactionGetCommand(transaction)) {
    case APPGLIX_MEDIA_COMMAND_MUTE:
        command.command = 0;
        break;
    case APPGLIX_MEDIA_COMMAND_UNMUTE:
        command.command = 1;
        break;
    case APPGLIX_MEDIA_COMMAND_SILENCE:
        command.command = 2;
        break;
    default:
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(),
                      "GLIX MediaControl request contained an invalid/unknown command type");
        AppGlixTransactionClose(transaction);
        return;
    }
    const uint32_t count = AppGlixMediaControlTransactionGetMediaCount(transaction);
    for (uint32_t i = 0; i < count; ++i) {
        switch (AppGlixMediaControlTransactionGetMediaType(transaction, i)) {
        case APPGLIX_MEDIA_TYPE_VIDEO:
            command.mediaType = 0;
            break;
        case APPGLIX_MEDIA_TYPE_APPLICATION:
            command.mediaType = 1;
            break;
        case APPGLIX_MEDIA_TYPE_AUDIO:
            command.mediaType = 2;
            break;
        default:
            command.mediaType = 3;
            break;
        }
        const uint32_t source = AppGlixMediaControlTransactionGetMediaSource(transaction, i);
        command.mediaSource = source == APPGLIX_MEDIA_SOURCE_LOCAL ? 0 : source == APPGLIX_MEDIA_SOURCE_REMOTE ? 1 : 2;
        ProcessMediaCommand(logic, &command);
        // Sent for each medium, also for those ProcessMediaCommand has no hook for, such as
        // application.
        const NorvuClientOutEventMediaControl out{command.command, command.mediaType, command.mediaSource};
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MEDIA_CONTROL, &out, sizeof out);
    }
    if (!AppGlixMediaControlTransactionRespond(transaction, GLIX_RESULT_SUCCESS, nullptr)) {
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "Failed in sending response to MediaControl request");
        AppGlixTransactionClose(transaction);
    }
}

// Acts on audio and video; other media types pass without effect, and mediaSource is not looked
// at. Mute and unmute drive the by-server hooks with on and off, while silence drives the
// microphone mute and video privacy hooks and only switches them on.
void ProcessMediaCommand(AppLogic *logic, const AppMediaCommand *command) {
    const bool audio = command->mediaType == 2, video = command->mediaType == 0;
    switch (command->command) {
    case 0:
    case 1: {
        const ZetBool on = command->command == 0 ? ZET_TRUE : ZET_FALSE;
        if (audio)
            Hook(logic, &AppSignInHooks::setMicrophoneMuteByServer, on);
        else if (video)
            Hook(logic, &AppSignInHooks::setVideoMuteByServer, on);
        return;
    }
    case 2:
        if (audio) {
            ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "Audio silence requested by server");
            Hook(logic, &AppSignInHooks::setMicrophoneMute, ZET_TRUE);
        } else if (video) {
            ZET_LOG_INFO(gAppGlixBindingCategory.Get(), "User controllable video mute requested by server");
            Hook(logic, &AppSignInHooks::setVideoPrivacy, ZET_TRUE);
        }
        return;
    default:
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "Unrecognized media command from server");
        return;
    }
}

void OnGlixEvent(uint32_t type, AppLogic *logic, uintptr_t value) {
    auto *transaction = reinterpret_cast<AppGlixTransaction *>(value);
    switch (type) {
    case APPGLIX_EVENT_REQUEST_BINDUSER:
        ZET_LOG_DEBUG(gAppGlixBindingCategory.Get(), "Recieved GLIX event - BindUser message");
        GlixBindUserRequest(logic, transaction);
        return;
    case APPGLIX_EVENT_REQUEST_UNBINDUSER:
        ZET_LOG_DEBUG(gAppGlixBindingCategory.Get(), "Recieved GLIX event - UnbindUser message");
        GlixUnbindUserRequest(logic, transaction);
        return;
    case APPGLIX_EVENT_REQUEST_MEDIACONTROL:
        ZET_LOG_DEBUG(gAppGlixBindingCategory.Get(), "Recieved GLIX event - MediaControl message");
        GlixMediaControlRequest(transaction, logic);
        return;
    default:
        ZET_LOG_ERROR(gAppGlixBindingCategory.Get(), "Received unknown GLIX event");
        // Every delivered transaction is the owner's to give back.
        if (transaction != nullptr)
            AppGlixTransactionClose(transaction);
        return;
    }
}

void AppSignInOnGlixEvent(AppLogic *logic, AppLogicEvent *event) {
    uintptr_t value = 0;
    // The event's parameter is the pointer's own bytes, and memcpy reads them whatever their
    // alignment. A parameter of another size leaves value at 0 and the event is dropped.
    if (event->parameter != nullptr && event->size == sizeof value)
        memcpy(&value, event->parameter, sizeof value);
    if (value != 0)
        OnGlixEvent(event->type, logic, value);
}
