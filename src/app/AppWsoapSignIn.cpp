// The sign-in, account, join, guest and room-key operations as rows of one
// table: each row names its request (element, head, arguments from the job
// record), its SOAP action, fault style and result writes, its parser and
// where its job record keeps head, result and fault. The named builders and
// request functions run their row; only the parsers differ in code.
#include "app/AppWsoapSignIn.h"

#include <string.h>

#include "AppWsoapDesktop.h"
#include "AppWsoapGuest.h"
#include "AppWsoapUser.h"
#include "Os/ZetNamedLogCategory.h"
#include "app/AppWsoapOperationTable.h"

namespace {

using namespace AppWsoapTable;

// Shared by the log lines of the helpers below. The category's name is that of the client, not of
// the sign-in operations, so a log filter has to look for "AppWsoapClient".
ZetNamedLogCategory gAppWsoapSignInCategory("AppWsoapClient");
// Stands where a row's layout would give an offset, for a record that has no such field. The
// log-in rows pass it twice, for a missing result code and a missing fault kind.
constexpr size_t kNo = APP_WSOAP_NO_FIELD;


// One PIN argument with a condition attached. The macro needs a record with an array member called
// pin, and it instantiates the given predicate for that same record type, so offset and predicate
// cannot refer to different records. It is undefined again at the end of the code.
#define APP_WSOAP_PIN(element, Job, when)                                                                             \
    { element, APP_WSOAP_ARGUMENT_TEXT, offsetof(Job, pin), sizeof(Job::pin), when<Job>, nullptr, 0 }

// The join's PIN element: "PIN" with a WSDL version, "pin" without one, none for an empty PIN.
template <class Job> ZetBool PinWithVersion(const void *job, const char *wsdlVersion) {
    // Only the first character of each text is read. With pin "1234" and version "3" this holds
    // and PinWithoutVersion does not; with pin "1234" and version "" it is the other way round.
    // The version must not be null once there is a PIN, while an empty PIN ends the test before
    // the version is touched.
    return static_cast<const Job *>(job)->pin[0] != '\0' && wsdlVersion[0] != '\0' ? ZET_TRUE : ZET_FALSE;
}
// The counterpart of PinWithVersion: the two differ only in the version test. For a PIN that is
// not empty exactly one of them holds, and for an empty PIN neither does. Change them together, or
// a request could carry both spellings or none.
template <class Job> ZetBool PinWithoutVersion(const void *job, const char *wsdlVersion) {
    return static_cast<const Job *>(job)->pin[0] != '\0' && wsdlVersion[0] == '\0' ? ZET_TRUE : ZET_FALSE;
}


using LogInJob = AppWsoapLogInJob;
using LinkJob = AppWsoapLinkEndpointJob;
using JoinJob = AppWsoapJoinConferenceJob;
using IpcJob = AppWsoapJoinIpcConferenceJob;
using TokenJob = AppWsoapAuthTokenJob;
using GuestLogInJob = AppWsoapGuestLogInJob;
using GuestLinkJob = AppWsoapGuestLinkJob;
using GuestJoinJob = AppWsoapGuestJoinJob;
using RoomKeyJob = AppWsoapRoomKeyJob;
using VersionJob = AppWsoapPortalVersionJob;

// Used only by the typed log-in request. The untyped one has the same element and generated record
// but no arguments.
constexpr AppWsoapArgument kLogInTypedArgs[] = {
    APP_WSOAP_NUMBER("ClientType", APP_WSOAP_ARGUMENT_CLIENT_TYPE, LogInJob, clientType)};
// The client type is spelled "clientType" here and "ClientType" in the log-in. XML names are
// case-sensitive, so the two spellings must not be unified.
constexpr AppWsoapArgument kLinkArgs[] = {
    APP_WSOAP_TEXT("EID", LinkJob, endpointId),
    APP_WSOAP_NUMBER("clientType", APP_WSOAP_ARGUMENT_CLIENT_TYPE, LinkJob, clientType)};
// Both PIN entries stand in the table, and their conditions let at most one of them through. The
// conference id has no condition of its own.
constexpr AppWsoapArgument kJoinArgs[] = {APP_WSOAP_TEXT("conferenceID", JoinJob, conferenceId),
                                          APP_WSOAP_PIN("PIN", JoinJob, PinWithVersion),
                                          APP_WSOAP_PIN("pin", JoinJob, PinWithoutVersion)};
// The same pair of PIN entries, instantiated for the other join record. The conference is named by
// a local part and a domain here instead of a conference id.
constexpr AppWsoapArgument kJoinIpcArgs[] = {
    APP_WSOAP_TEXT("local-part", IpcJob, localPart), APP_WSOAP_TEXT("domain", IpcJob, domain),
    APP_WSOAP_PIN("PIN", IpcJob, PinWithVersion), APP_WSOAP_PIN("pin", IpcJob, PinWithoutVersion)};
// The validity time is a signed number, unlike the guest ids further down, which are unsigned. The
// kind given here has to match the field's type in the record.
constexpr AppWsoapArgument kTokenArgs[] = {
    APP_WSOAP_NUMBER("validityTime", APP_WSOAP_ARGUMENT_SIGNED, TokenJob, validityTime),
    APP_WSOAP_TEXT("endpointId", TokenJob, endpointId)};
// Both texts come straight from the record without a condition. The portal's answer to this
// request supplies the guest id that the guest link and guest join records carry as an argument.
constexpr AppWsoapArgument kGuestLogInArgs[] = {APP_WSOAP_TEXT("roomKey", GuestLogInJob, roomKey),
                                            APP_WSOAP_TEXT("guestName", GuestLogInJob, guestName)};
// "nrIP" is filled from the record's mediaRouterAddress. The guest is identified by number, so
// guestId has to be in the record before the request is built.
constexpr AppWsoapArgument kGuestLinkArgs[] = {
    APP_WSOAP_NUMBER("guestID", APP_WSOAP_ARGUMENT_UNSIGNED, GuestLinkJob, guestId),
    APP_WSOAP_TEXT("EID", GuestLinkJob, endpointId), APP_WSOAP_TEXT("nrIP", GuestLinkJob, mediaRouterAddress),
    APP_WSOAP_NUMBER("clientType", APP_WSOAP_ARGUMENT_CLIENT_TYPE, GuestLinkJob, clientType)};
// The guest join writes pin even when it is empty.
constexpr AppWsoapArgument kGuestJoinArgs[] = {
    APP_WSOAP_NUMBER("guestID", APP_WSOAP_ARGUMENT_UNSIGNED, GuestJoinJob, guestId),
    APP_WSOAP_TEXT("pin", GuestJoinJob, pin)};
// The room key is the sole argument. The guest log-in sends an element of the same name, but from
// its own record type, so the two tables cannot be shared.
constexpr AppWsoapArgument kRoomKeyArgs[] = {APP_WSOAP_TEXT("roomKey", RoomKeyJob, roomKey)};

// The requests: head, Header line, self-closed, element, generated record, arguments.
constexpr AppWsoapRequest kPortalVersionUserRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES,
                                                       "GetPortalVersionRequest",
                                                       APP_WSOAP_RECORD(AppWsoapUserGetPortalVersionRequest), nullptr,
                                                       0};
// Same element name as the user request above, but with the guest head and the guest service's
// generated record. IsGuestService decides between the two, both when running the operation and
// when only building the text.
constexpr AppWsoapRequest kPortalVersionGuestRequest = {APP_WSOAP_HEAD_GUEST, ZET_FALSE, APP_WSOAP_LINES,
                                                        "GetPortalVersionRequest",
                                                        APP_WSOAP_RECORD(AppWsoapGuestGetPortalVersionRequest),
                                                        nullptr, 0};
// Log-in without arguments. The null table goes with a count of 0, and the two must agree.
constexpr AppWsoapRequest kLogInRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "LogInRequest",
                                           APP_WSOAP_RECORD(AppWsoapUserLogInRequest), nullptr, 0};
// Differs from kLogInRequest only in its argument table. A change to the head or the generated
// record belongs in both.
constexpr AppWsoapRequest kLogInTypedRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "LogInRequest",
                                                APP_WSOAP_RECORD(AppWsoapUserLogInRequest),
                                                APP_WSOAP_ARGUMENTS(kLogInTypedArgs)};
constexpr AppWsoapRequest kUserNameRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "GetUserNameRequest",
                                              APP_WSOAP_RECORD(AppWsoapUserGetUserNameRequest), nullptr, 0};
// The endpoint link of a signed-in user. Guests have their own request, kGuestLinkRequest, which
// adds the guest id and an address.
constexpr AppWsoapRequest kLinkRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "LinkEndpointRequest",
                                          APP_WSOAP_RECORD(AppWsoapUserLinkEndpointRequest),
                                          APP_WSOAP_ARGUMENTS(kLinkArgs)};
constexpr AppWsoapRequest kMyAccountRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "MyAccountRequest",
                                               APP_WSOAP_RECORD(AppWsoapUserMyAccountRequest), nullptr, 0};
// The one request here that uses the plain user head. The other user requests take
// APP_WSOAP_HEAD_USER or the V1 head.
constexpr AppWsoapRequest kLogOutRequest = {APP_WSOAP_HEAD_USER_PLAIN, ZET_FALSE, APP_WSOAP_LINES, "LogOutRequest",
                                            APP_WSOAP_RECORD(AppWsoapUserLogOutRequest), nullptr, 0};
// The arguments table holds two PIN entries, so the request text depends on the WSDL version
// passed to the builder and not just on the record.
constexpr AppWsoapRequest kJoinRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "JoinConferenceRequest",
                                          APP_WSOAP_RECORD(AppWsoapUserJoinConferenceRequest),
                                          APP_WSOAP_ARGUMENTS(kJoinArgs)};
constexpr AppWsoapRequest kJoinIpcRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "JoinIPCConferenceRequest",
                                             APP_WSOAP_RECORD(AppWsoapUserJoinIPCConferenceRequest),
                                             APP_WSOAP_ARGUMENTS(kJoinIpcArgs)};
// This request, the browser key and the token use the desktop head and the desktop service's
// generated records. Head and record have to come from the same service.
constexpr AppWsoapRequest kStartMyRequest = {APP_WSOAP_HEAD_DESKTOP, ZET_FALSE, APP_WSOAP_LINES,
                                             "StartMyConferenceRequest",
                                             APP_WSOAP_RECORD(AppWsoapDesktopStartMyConferenceRequest), nullptr, 0};
constexpr AppWsoapRequest kBrowserKeyRequest = {APP_WSOAP_HEAD_DESKTOP, ZET_FALSE, APP_WSOAP_LINES,
                                                "BrowserAccessKeyRequest",
                                                APP_WSOAP_RECORD(AppWsoapDesktopBrowserAccessKeyRequest), nullptr, 0};
constexpr AppWsoapRequest kTokenRequest = {APP_WSOAP_HEAD_DESKTOP, ZET_FALSE, APP_WSOAP_LINES, "GenerateAuthTokenRequest",
                                           APP_WSOAP_RECORD(AppWsoapDesktopGenerateAuthTokenRequest),
                                           APP_WSOAP_ARGUMENTS(kTokenArgs)};
// The features and banner requests are the two that use the V1 head and ask for a Header line; the
// rest pass ZET_FALSE there.
constexpr AppWsoapRequest kFeaturesRequest = {APP_WSOAP_HEAD_V1, ZET_TRUE, APP_WSOAP_LINES, "GetPortalFeaturesRequest",
                                              APP_WSOAP_RECORD(AppWsoapUserGetPortalFeaturesRequest), nullptr, 0};
// The element name begins with a small g, unlike its neighbours, and the answer's name follows the
// same spelling. It is also the only request written self-closed, which fits its having no
// arguments.
constexpr AppWsoapRequest kBannerRequest = {APP_WSOAP_HEAD_V1, ZET_TRUE, APP_WSOAP_SELF_CLOSED, "getLoginAndWelcomeBannerRequest",
                                            APP_WSOAP_RECORD(AppWsoapUserGetLoginAndWelcomeBannerRequest), nullptr,
                                            0};
constexpr AppWsoapRequest kGuestLogInRequest = {APP_WSOAP_HEAD_GUEST, ZET_FALSE, APP_WSOAP_LINES, "LogInAsGuestRequest",
                                                APP_WSOAP_RECORD(AppWsoapGuestLogInAsGuestRequest),
                                                APP_WSOAP_ARGUMENTS(kGuestLogInArgs)};
constexpr AppWsoapRequest kGuestLinkRequest = {APP_WSOAP_HEAD_GUEST, ZET_FALSE, APP_WSOAP_LINES,
                                               "LinkEndpointToGuestRequest",
                                               APP_WSOAP_RECORD(AppWsoapGuestLinkEndpointToGuestRequest),
                                               APP_WSOAP_ARGUMENTS(kGuestLinkArgs)};
constexpr AppWsoapRequest kGuestJoinRequest = {APP_WSOAP_HEAD_GUEST, ZET_FALSE, APP_WSOAP_LINES,
                                               "GuestJoinConferenceRequest",
                                               APP_WSOAP_RECORD(AppWsoapGuestGuestJoinConferenceRequest),
                                               APP_WSOAP_ARGUMENTS(kGuestJoinArgs)};
// Although it takes a room key as the guest log-in does, this lookup goes out under the user head
// with the user service's record.
constexpr AppWsoapRequest kRoomKeyRequest = {APP_WSOAP_HEAD_USER, ZET_FALSE, APP_WSOAP_LINES, "GetEntityByRoomKeyRequest",
                                             APP_WSOAP_RECORD(AppWsoapUserGetEntityByRoomKeyRequest),
                                             APP_WSOAP_ARGUMENTS(kRoomKeyArgs)};


// The addresses of a log-in answer, each null when absent; a reverse proxy wins over a relay proxy.
struct Addresses {
    // These point to strings held elsewhere and own nothing, so they are good only while the
    // parsed answer lives. Both callers build the struct inside the WithResponse callback for that
    // reason. All five members have one type and are filled by position, so a swapped order would
    // compile without a warning.
    const ZetString *manager, *relayProxy, *reverseProxy, *clientIp, *locationTag;
};
// A template because the user and guest log-in records are separate types that share these member
// names. It has no failure result: a missing address leaves its field as it was and is only
// logged, at error level for the manager address and lower for the others. The answer name serves
// the log lines alone.
template <class Job>
void CopyAddresses(const Addresses &a, Job *job, const char *answerName, size_t managerCharacters) {
    // The limit counts characters and comes from the caller, since the two log-in records do not
    // use the same expression for it. The remaining fields are copied by Copy, which takes its
    // size from the array.
    if (a.manager != nullptr)
        CopyAtMost(job->managerAddress, managerCharacters, a.manager);
    else
        ZET_LOG_ERROR(gAppWsoapSignInCategory.Get(), "No manager address in %s response!", answerName);
    // Both proxy addresses are stored when both are present; only proxyType records the choice. An
    // answer with a relay and a reverse proxy first sets 1 here and then 2 below, so the order of
    // the two blocks is what makes the reverse proxy win.
    if (a.relayProxy != nullptr) {
        Copy(job->relayProxyAddress, a.relayProxy);
        job->proxyType = 1;
    } else {
        ZET_LOG_INFO(gAppWsoapSignInCategory.Get(), "No Norvu proxy address in %s response!", answerName);
    }
    // Must stay after the relay block, or 1 would overwrite 2. When neither address is present,
    // proxyType is not written at all and keeps the value the record came with.
    if (a.reverseProxy != nullptr) {
        Copy(job->reverseProxyAddress, a.reverseProxy);
        job->proxyType = 2;
    } else {
        ZET_LOG_INFO(gAppWsoapSignInCategory.Get(), "No reverse proxy address in %s response!", answerName);
    }
    if (a.clientIp != nullptr)
        Copy(job->clientExternalIp, a.clientIp);
    else
        ZET_LOG_INFO(gAppWsoapSignInCategory.Get(), "No client external IP address in %s response!", answerName);
    // A missing location tag is logged at debug level only, lower than the missing addresses
    // above.
    if (a.locationTag != nullptr)
        Copy(job->locationTag, a.locationTag);
    else
        ZET_LOG_DEBUG(gAppWsoapSignInCategory.Get(), "No location tag in %s response!", answerName);
}

// A required text that must not be empty.
template <size_t n> bool CopyRequired(char (&field)[n], const ZetString *text, const char *what) {
    // The test comes before the copy, so a refused answer leaves the record's field untouched. The
    // callers pass the address of a member of the parsed answer, not an optional getter result, so
    // there is no null check here.
    if (ZetStringCStr(text)[0] == '\0') {
        ZET_LOG_ERROR(gAppWsoapSignInCategory.Get(), "The answer's %s is empty!", what);
        return false;
    }
    // The array reference in the signature keeps the field's size known, so Copy gets the real
    // array. A plain char pointer would not match this template.
    Copy(field, text);
    return true;
}

// The guest answers' OK: 1 for exactly "OK"; any text parses.
ZetBool ParseOkFlag(ZetAllocator *allocator, const char *text, uint32_t tag, const char *getterName, uint8_t *ok) {
    // APP_WSOAP_EXPECT in the callers supplies two arguments at once, the tag and the getter's
    // name. On a null body *ok is not written, so it is meaningful only after a ZET_TRUE return. A
    // body that is returned belongs to this function and has to be deleted below.
    WsoapResponseBody *body = AppWsoapParseExpected(text, allocator, tag, getterName);
    if (body == nullptr)
        return ZET_FALSE;
    // One function serves two answer types by asking for each. If the link answer is absent, the
    // join answer is used without a check, which relies on the callers expecting one of just these
    // two tags. A third kind of answer would need its own branch.
    const WsoapLinkEndpointGuesResponseParam *link = WsoapResponsesGetLinkEndpointToGuestResponse(&body->Body);
    const WsoapJoinConferenceGuestResponseParam *join = WsoapResponsesGetGuestJoinConferenceResponse(&body->Body);
    // The chosen text still lies inside the body, so the comparison has to come before the delete.
    // It is case-sensitive: "OK" gives 1, "ok" gives 0.
    const ZetString *okText = link != nullptr ? &link->OK : &join->OK;
    *ok = strcmp(ZetStringCStr(okText), "OK") == 0 ? 1 : 0;
    // Only the number in *ok survives this; the link, join and okText pointers must not be used
    // afterwards.
    WsoapResponseBodyDelete(body);
    // True means that the answer was readable, not that the portal agreed. An answer of "ok"
    // returns ZET_TRUE with *ok at 0.
    return ZET_TRUE;
}

} // namespace

// Translates the generated enum into the codes kept in the job record by searching a small table.
// The codes are written out and not taken from the enum's own values, so a change in the enum's
// order does not shift them. TlsTunneling, for example, gives 6.
uint32_t AppWsoapPortalFeatureCode(WsoapPortalFeatureNameEnum feature) {
    // The codes run from 1 to 8 without gaps, and 0 is not used.
    static constexpr struct {
        WsoapPortalFeatureNameEnum feature;
        uint32_t code;
    } kCodes[] = {
        {WsoapPortalFeatureNameEnum_ScheduledRoom, 1}, {WsoapPortalFeatureNameEnum_Guest, 2},
        {WsoapPortalFeatureNameEnum_IPCoutbound, 3},   {WsoapPortalFeatureNameEnum_IPCinbound, 4},
        {WsoapPortalFeatureNameEnum_ModeratorURL, 5},  {WsoapPortalFeatureNameEnum_TlsTunneling, 6},
        {WsoapPortalFeatureNameEnum_LoginBanner, 7},   {WsoapPortalFeatureNameEnum_WelcomeBanner, 8},
    };
    for (const auto &row : kCodes)
        if (row.feature == feature)
            return row.code;
    // A feature that is not in the table gives 9, one past the last code. A new row must therefore
    // not take 9 unless this value moves too, or the new feature could not be told from an
    // unlisted one.
    return 9;
}

// An empty version is accepted here. AppWsoapGetPortalVersionRequest does its own test for
// emptiness before it passes the version on to the client parameters.
ZetBool ParseGetPortalVersionResponse(ZetAllocator *allocator, const char *response, AppWsoapPortalVersionJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetPortalVersionResponse), [job](const auto &v) {
        Copy(job->portalVersion, &v.GetPortalVersionResponse.portalVersion);
        return true;
    });
}

// The access key is the one thing that a readable log-in answer must contain. The addresses are
// optional, even the manager's, whose absence is logged as an error but does not fail the parse.
ZetBool ParseLogInResponse(ZetAllocator *allocator, const char *response, AppWsoapLogInJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(LogInResponse), [job](const auto &v) {
        const WsoapLogInResponseParam &a = v.LogInResponse;
        // Checked first, so that an answer without a key changes none of the address fields or
        // proxyType.
        if (!CopyRequired(job->portalAccessKey, &a.pak, "pak"))
            return false;
        // The order has to follow the members of Addresses: manager, relay proxy, reverse proxy,
        // client IP, location tag. The limit at the end is the field's size less one, which leaves
        // a place for the terminator.
        CopyAddresses({WsoapLogInResponseParamGetNmaddress(&a), WsoapLogInResponseParamGetProxyaddress(&a),
                       WsoapLogInResponseParamGetReverseProxy(&a), WsoapLogInResponseParamGetClientIPAddress(&a),
                       WsoapLogInResponseParamGetLoctag(&a)},
                      job, "login", sizeof job->managerAddress - 1);
        return true;
    });
}

// The name is copied as it comes; an empty one still counts as a parsed answer, unlike the keys
// that go through CopyRequired.
ZetBool ParseGetUserNameResponse(ZetAllocator *allocator, const char *response, AppWsoapUserNameJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetUserNameResponse), [job](const auto &v) {
        Copy(job->fullUserName, &v.GetUserNameResponse.realUserName);
        return true;
    });
}

// Hands the answer's entity to the shared entity copier, as the account and room-key parsers do,
// so a change in how entities are stored reaches all three.
ZetBool ParseLinkEndpointResponse(ZetAllocator *allocator, const char *response, AppWsoapLinkEndpointJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(LinkEndpointResponse), [job](const auto &v) {
        AppWsoapCopyEntity(&v.LinkEndpointResponse.Entity, &job->entity);
        return true;
    });
}

ZetBool ParseMyAccountResponse(ZetAllocator *allocator, const char *response, AppWsoapMyAccountJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(MyAccountResponse), [job](const auto &v) {
        AppWsoapCopyEntity(&v.MyAccountResponse.Entity, &job->entity);
        return true;
    });
}

// Nothing is taken over into the record, so its parameter has no name; it stays because the
// parsers share one signature. The log-out uses the strict OK mode, whereas the two joins pass
// APP_WSOAP_OK_IGNORED.
ZetBool ParseLogoutResponse(ZetAllocator *allocator, const char *response, AppWsoapLogOutJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(LogOutResponse), APP_WSOAP_OK_STRICT);
}

// The answer's OK text is not taken over into the record. For the guest join it is different:
// there the text ends up in the record's ok field.
ZetBool ParseJoinConferenceResponse(ZetAllocator *allocator, const char *response, AppWsoapJoinConferenceJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(JoinConferenceResponse),
                                   APP_WSOAP_OK_IGNORED);
}

// Same handling as the ordinary join; only the expected answer differs.
ZetBool ParseJoinIpcConferenceResponse(ZetAllocator *allocator, const char *response,
                                       AppWsoapJoinIpcConferenceJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(JoinIPCConferenceResponse),
                                   APP_WSOAP_OK_IGNORED);
}

// The status text must be present but is not interpreted: any text that is not empty is stored and
// parses. What it says is left to the caller.
ZetBool ParseStartMyConferenceResponse(ZetAllocator *allocator, const char *response,
                                       AppWsoapStartMyConferenceJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(StartMyConferenceResponse), [job](const auto &v) {
        return CopyRequired(job->status, &v.StartMyConferenceResponse.Status, "Status");
    });
}

ZetBool ParseBrowserAccessKeyResponse(ZetAllocator *allocator, const char *response,
                                      AppWsoapBrowserAccessKeyJob *job) {
    // The callback returns CopyRequired's result directly, so an empty key is logged and reported
    // as a failed parse, with the record's field left as it was.
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(BrowserAccessKeyResponse), [job](const auto &v) {
        return CopyRequired(job->browserAccessKey, &v.BrowserAccessKeyResponse.BrowserAccessKey, "BrowserAccessKey");
    });
}

// Unlike the browser access key, an empty token is not refused, so a caller that needs one has to
// look at authToken itself.
ZetBool ParseGenerateAuthTokenResponse(ZetAllocator *allocator, const char *response, AppWsoapAuthTokenJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GenerateAuthTokenResponse), [job](const auto &v) {
        Copy(job->authToken, &v.GenerateAuthTokenResponse.authToken);
        return true;
    });
}

// Fills the record's fixed array from a list of any length. Features past
// APP_WSOAP_PORTAL_FEATURES_MAX are dropped without a log line, and the parse still succeeds.
ZetBool ParseGetPortalFeaturesResponse(ZetAllocator *allocator, const char *response,
                                       AppWsoapPortalFeaturesJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetPortalFeaturesResponse), [job](const auto &v) {
        const ZetVector<WsoapPortalFeatureParam> &list = v.GetPortalFeaturesResponse.PortalFeature;
        uint32_t n = 0;
        // The pointer and the index advance together, and the index test keeps writes inside the
        // array. An empty list has begin equal to end, so the body is skipped and the count
        // becomes 0.
        for (const WsoapPortalFeatureParam *f = list.begin; f != list.end && n < APP_WSOAP_PORTAL_FEATURES_MAX;
             ++f, ++n) {
            // Features that the code table does not know are kept, as code 9, so several entries
            // may carry the same code.
            job->features[n].code = AppWsoapPortalFeatureCode(f->feature);
            job->features[n].enabled = f->enable ? 1 : 0;
        }
        // The count is the number of entries written. Entries from that index on are not cleared,
        // so readers must stop at featureCount.
        job->featureCount = n;
        return true;
    });
}

// Collects texts from two levels of the answer: the log-in banner from the answer itself, and the
// welcome banner, the password expiry and the log-in attempts from its welcome part.
ZetBool ParseGetLoginAndWelcomeBannerResponse(ZetAllocator *allocator, const char *response, AppWsoapBannerJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(getLoginAndWelcomeBannerResponse), [job](const auto &v) {
        const WsoapGetLoginAndWelcomeBannerResponseParam &a = v.getLoginAndWelcomeBannerResponse;
        const WsoapWelcomeBannerContentParam &w = a.WelcomeBannerContent;
        Copy(job->loginBanner, WsoapGetLoginAndWelcomeBannerResponseParamGetLoginBannerText(&a));
        Copy(job->welcomeBanner, WsoapWelcomeBannerContentParamGetWelcomeBannerText(&w));
        Copy(job->passwordExpiryDate, WsoapWelcomeBannerContentParamGetWelcomeBannerPasswordExpiryDate(&w));
        uint32_t n = 0;
        // Bounded in the same way as the feature list: the first APP_WSOAP_LOGIN_ATTEMPTS_MAX
        // attempts are kept in the answer's order and the rest are dropped.
        for (const WsoapLoginAttemptParam *from = w.LoginAttempt.begin;
             from != w.LoginAttempt.end && n < APP_WSOAP_LOGIN_ATTEMPTS_MAX; ++from, ++n) {
            Copy(job->attempts[n].result, WsoapLoginAttemptParamGetResult(from));
            Copy(job->attempts[n].sourceIpAddress, WsoapLoginAttemptParamGetSourceIPAddress(from));
            Copy(job->attempts[n].attemptTime, WsoapLoginAttemptParamGetAttemptTime(from));
        }
        // Holds the number of attempts copied, which may be smaller than the number the portal
        // sent. Entries beyond it are not cleared.
        job->attemptCount = n;
        return true;
    });
}

// Follows the user log-in, with the guest's id, the room's state and the user name added. A
// missing address is logged and does not fail the parse.
ZetBool ParseLogInGuestResponse(ZetAllocator *allocator, const char *response, AppWsoapGuestLogInJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(LogInAsGuestResponse), [job](const auto &v) {
        const WsoapLogInGuestResponseParam &a = v.LogInAsGuestResponse;
        // The id and the two room flags are written before the key is checked. After a failed
        // parse they may hold new values while the key, the addresses and the name do not, so a
        // filled guestId is no sign of success.
        job->guestId = a.guestID;
        job->roomIsLocked = a.isLocked ? 1 : 0;
        job->roomHasPin = a.hasPin ? 1 : 0;
        if (!CopyRequired(job->portalAccessKey, &a.pak, "pak"))
            return false;
        // The same positional order as in the user log-in, through the guest answer's own getters.
        // "logInGuest" is what tells the two answers apart in the log.
        CopyAddresses({WsoapLogInGuestResponseParamGetNmaddress(&a), WsoapLogInGuestResponseParamGetProxyaddress(&a),
                       WsoapLogInGuestResponseParamGetReverseProxy(&a),
                       WsoapLogInGuestResponseParamGetClientIPAddress(&a), WsoapLogInGuestResponseParamGetLoctag(&a)},
                      job, "logInGuest", 258);
        Copy(job->userName, &a.un);
        return true;
    });
}

// A ZET_TRUE return is not enough to go on: job->ok tells whether the portal answered "OK".
ZetBool ParseLinkEndpointGuestResponse(ZetAllocator *allocator, const char *response, AppWsoapGuestLinkJob *job) {
    return ParseOkFlag(allocator, response, APP_WSOAP_EXPECT(LinkEndpointToGuestResponse), &job->ok);
}

// Shares ParseOkFlag with the guest link; only the expected tag and the place of the flag differ.
ZetBool ParseJoinConferenceGuestResponse(ZetAllocator *allocator, const char *response, AppWsoapGuestJoinJob *job) {
    return ParseOkFlag(allocator, response, APP_WSOAP_EXPECT(GuestJoinConferenceResponse), &job->ok);
}

// Stores the entity in the record's room field; the link and account records call theirs entity.
ZetBool ParseGetEntityByRoomKeyResponse(ZetAllocator *allocator, const char *response, AppWsoapRoomKeyJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetEntityByRoomKeyResponse), [job](const auto &v) {
        AppWsoapCopyEntity(&v.GetEntityByRoomKeyResponse.Entity, &job->room);
        return true;
    });
}

namespace {

// Short names for the fault styles and the usual result mode, to keep the rows below readable. In
// this table each detail-style row also gives a fault-kind offset, and no string or none row does.
constexpr auto kString = APP_WSOAP_FAULT_STRING;
constexpr auto kDetail = APP_WSOAP_FAULT_DETAIL;
constexpr auto kAppWsoapSignInNone = APP_WSOAP_FAULT_NONE;
// The usual mode. The exceptions are the own conference, which uses APP_WSOAP_RESULT_PRESET_OK,
// and the three guest rows, which use APP_WSOAP_RESULT_ON_FAULT_ONLY.
constexpr auto kAlways = APP_WSOAP_RESULT_ALWAYS;

// Works out the offset for each record type, so records may place resultCode where they like. A
// record without that member cannot use it and passes kNo instead.
template <class Job> constexpr size_t ResultOf() { return offsetof(Job, resultCode); }
// The same for the fault kind. It compiles only for records that have a faultKind member, so a
// detail-style row cannot be written this way for a record that lacks one.
template <class Job> constexpr size_t FaultOf() { return offsetof(Job, faultKind); }

// The operation table. Result codes: the log-in and access-key records have none;
// the own conference presets success; the guest operations write theirs only on a fault.
const Row kPortalVersionUser = APP_WSOAP_ROW(
    "GetPortalVersionRequest", GenerateGetPortalVersionRequestHC, ParseGetPortalVersionResponse, kString, kAlways,
    ZET_FALSE, kPortalVersionUserRequest, AppWsoapPortalVersionJob,
    (Layout<VersionJob>(ResultOf<VersionJob>(), kNo, offsetof(VersionJob, redirectUrl), sizeof(VersionJob::redirectUrl))));
// The guest twin of the row above; only the request differs. Both share one parser and one record
// type, so any other change has to be made to both rows.
const Row kPortalVersionGuest = APP_WSOAP_ROW(
    "GetPortalVersionRequest", GenerateGetPortalVersionRequestHC, ParseGetPortalVersionResponse, kString, kAlways,
    ZET_FALSE, kPortalVersionGuestRequest, AppWsoapPortalVersionJob,
    (Layout<VersionJob>(ResultOf<VersionJob>(), kNo, offsetof(VersionJob, redirectUrl), sizeof(VersionJob::redirectUrl))));
// The two log-in rows and the two version rows are the ones that give the place and size of a
// redirectUrl field. Since the log-in record keeps neither a result code nor a fault kind, both
// offsets before it are kNo.
const Row kLogIn = APP_WSOAP_ROW(
    "logIn", GenerateLogInRequestHC, ParseLogInResponse, kAppWsoapSignInNone, kAlways, ZET_FALSE, kLogInRequest,
    LogInJob, (Layout<LogInJob>(kNo, kNo, offsetof(LogInJob, redirectUrl), sizeof(LogInJob::redirectUrl))));
// The same as kLogIn except for the request, which carries the client type. AppWsoapLogIn chooses
// between them.
const Row kLogInTyped = APP_WSOAP_ROW(
    "logIn", GenerateLogInRequestHC, ParseLogInResponse, kAppWsoapSignInNone, kAlways, ZET_FALSE, kLogInTypedRequest,
    LogInJob, (Layout<LogInJob>(kNo, kNo, offsetof(LogInJob, redirectUrl), sizeof(LogInJob::redirectUrl))));
const Row kUserName = APP_WSOAP_ROW("GetUserNameRequest", GenerateGetUserNameRequestHC, ParseGetUserNameResponse,
                                    kString, kAlways, ZET_FALSE, kUserNameRequest, AppWsoapUserNameJob,
                                    Layout<AppWsoapUserNameJob>(ResultOf<AppWsoapUserNameJob>()));
// Has no fault style, like the log-in, but its record does have a result code. The other rows
// without a fault style pass kNo in that place.
const Row kLink =
    APP_WSOAP_ROW("linkEndpoint", GenerateLinkEndpointRequestHC, ParseLinkEndpointResponse, kAppWsoapSignInNone,
                  kAlways, ZET_FALSE, kLinkRequest, LinkJob, Layout<LinkJob>(ResultOf<LinkJob>()));
const Row kMyAccount = APP_WSOAP_ROW("MyAccountRequest", GenerateMyAccountRequestHC, ParseMyAccountResponse, kString,
                                     kAlways, ZET_FALSE, kMyAccountRequest, AppWsoapMyAccountJob,
                                     Layout<AppWsoapMyAccountJob>(ResultOf<AppWsoapMyAccountJob>()));
const Row kLogOut = APP_WSOAP_ROW("LogoutRequest", GenerateLogoutRequestHC, ParseLogoutResponse, kString, kAlways,
                                  ZET_FALSE, kLogOutRequest, AppWsoapLogOutJob,
                                  Layout<AppWsoapLogOutJob>(ResultOf<AppWsoapLogOutJob>()));
// The SOAP action "joinConferenceInput" is not the element name "JoinConferenceRequest". Several
// rows differ in this way, so neither text can be derived from the other.
const Row kJoinConference = APP_WSOAP_ROW("joinConferenceInput", GenerateJoinConferenceRequestHC,
                                          ParseJoinConferenceResponse, kDetail, kAlways, ZET_FALSE, kJoinRequest,
                                          JoinJob, (Layout<JoinJob>(ResultOf<JoinJob>(), FaultOf<JoinJob>())));
// Mirrors the ordinary join row, including the fault kind, on the record that names the conference
// by local part and domain.
const Row kJoinIpc = APP_WSOAP_ROW("joinIpcConferenceInput", GenerateJoinIpcConferenceRequestHC,
                                   ParseJoinIpcConferenceResponse, kDetail, kAlways, ZET_FALSE, kJoinIpcRequest,
                                   IpcJob, (Layout<IpcJob>(ResultOf<IpcJob>(), FaultOf<IpcJob>())));
const Row kStartMy = APP_WSOAP_ROW("startMyConferenceInput", GenerateStartMyConferenceRequestHC,
                                   ParseStartMyConferenceResponse, kString, APP_WSOAP_RESULT_PRESET_OK, ZET_FALSE,
                                   kStartMyRequest, AppWsoapStartMyConferenceJob,
                                   Layout<AppWsoapStartMyConferenceJob>(ResultOf<AppWsoapStartMyConferenceJob>()));
// No fault style and no result code: the record has no field for a code, so a caller has only the
// returned value and the key to go by.
const Row kBrowserKey = APP_WSOAP_ROW(
    "getBrowserAccessKey", GenerateBrowserAccessKeyRequestHC, ParseBrowserAccessKeyResponse, kAppWsoapSignInNone,
    kAlways, ZET_FALSE, kBrowserKeyRequest, AppWsoapBrowserAccessKeyJob, Layout<AppWsoapBrowserAccessKeyJob>(kNo));
// The only desktop operation with detail-style faults; its record therefore gives both a result
// code and a fault kind.
const Row kToken = APP_WSOAP_ROW("GenerateAuthTokenRequest", GenerateGenerateAuthTokenRequestDesktopHC,
                                 ParseGenerateAuthTokenResponse, kDetail, kAlways, ZET_FALSE, kTokenRequest, TokenJob,
                                 (Layout<TokenJob>(ResultOf<TokenJob>(), FaultOf<TokenJob>())));
const Row kFeatures = APP_WSOAP_ROW("GetPortalFeaturesRequest", GenerateGetPortalFeaturesRequestHC,
                                    ParseGetPortalFeaturesResponse, kString, kAlways, ZET_FALSE, kFeaturesRequest,
                                    AppWsoapPortalFeaturesJob,
                                    Layout<AppWsoapPortalFeaturesJob>(ResultOf<AppWsoapPortalFeaturesJob>()));
// The banner request goes out under the feature request's action.
const Row kBanner = APP_WSOAP_ROW("GetPortalFeaturesRequest", GenerateLoginAndWelcomeBannerRequestHC,
                                  ParseGetLoginAndWelcomeBannerResponse, kString, kAlways, ZET_TRUE, kBannerRequest,
                                  AppWsoapBannerJob, Layout<AppWsoapBannerJob>(ResultOf<AppWsoapBannerJob>()));
// After a run without a fault, resultCode still holds what the caller put there. Set it before the
// call if it is going to be read.
const Row kGuestLogIn = APP_WSOAP_ROW("logInGuest", GenerateLogInGuestRequestHC, ParseLogInGuestResponse, kDetail,
                                      APP_WSOAP_RESULT_ON_FAULT_ONLY, ZET_FALSE, kGuestLogInRequest, GuestLogInJob,
                                      (Layout<GuestLogInJob>(ResultOf<GuestLogInJob>(), FaultOf<GuestLogInJob>())));
// The outcome is spread over two fields: a fault writes resultCode, while a normal answer sets ok
// through ParseOkFlag.
const Row kGuestLink = APP_WSOAP_ROW("linkEndpointGuest", GenerateLinkEndpointGuestRequestHC,
                                     ParseLinkEndpointGuestResponse, kDetail, APP_WSOAP_RESULT_ON_FAULT_ONLY,
                                     ZET_FALSE, kGuestLinkRequest, GuestLinkJob,
                                     (Layout<GuestLinkJob>(ResultOf<GuestLinkJob>(), FaultOf<GuestLinkJob>())));
// Same split as the guest link: resultCode for a fault, ok for the portal's normal answer.
const Row kGuestJoin = APP_WSOAP_ROW("joinConferenceGuest", GenerateJoinConferenceGuestRequestHC,
                                     ParseJoinConferenceGuestResponse, kDetail, APP_WSOAP_RESULT_ON_FAULT_ONLY,
                                     ZET_FALSE, kGuestJoinRequest, GuestJoinJob,
                                     (Layout<GuestJoinJob>(ResultOf<GuestJoinJob>(), FaultOf<GuestJoinJob>())));
// Back to writing the result code always, unlike the guest rows above it.
const Row kRoomKey = APP_WSOAP_ROW("getEntityByRoomKey", GenerateGetEntityByRoomKeyRequestHC,
                                   ParseGetEntityByRoomKeyResponse, kDetail, kAlways, ZET_FALSE, kRoomKeyRequest,
                                   RoomKeyJob, (Layout<RoomKeyJob>(ResultOf<RoomKeyJob>(), FaultOf<RoomKeyJob>())));

// Tells which of the two version requests fits a service name. It compares the first 23 characters
// only, because the size less one leaves out the terminator; a name with a suffix such as "V2"
// still counts as the guest service. A null name, or any other name, means the user service.
bool IsGuestService(const char *serviceName) {
    static constexpr char kGuest[] = "NorvuPortalGuestService";
    return serviceName != nullptr && strncmp(serviceName, kGuest, sizeof kGuest - 1) == 0;
}

} // namespace

// The one request function here that does more than run its row: it also passes the version on to
// the client parameters.
uint32_t AppWsoapGetPortalVersionRequest(AppWsoapClientParams *params, AppWsoapPortalVersionJob *job,
                                         const char *serviceName) {
    // Run fills the record, so portalVersion may be read only after it. The row is chosen by the
    // same test that GenerateGetPortalVersionRequestHC uses.
    const uint32_t result = Run(IsGuestService(serviceName) ? kPortalVersionGuest : kPortalVersionUser, params, job);
    // Both conditions protect the version already held in params: a failed run or an empty answer
    // leaves it as it was. The record's own field is then the only place that shows the empty
    // version.
    if (result == 0 && job->portalVersion[0] != '\0')
        AppWsoapCopyCText(params->portalVersion, sizeof params->portalVersion, job->portalVersion);
    return result;
}
// Both rows share the record and the parser, so the flag affects only what is sent. With the flag
// off, the record's clientType is not sent.
uint32_t AppWsoapLogIn(AppWsoapClientParams *params, AppWsoapLogInJob *job, ZetBool withClientType) {
    return Run(withClientType ? kLogInTyped : kLogIn, params, job);
}
uint32_t AppWsoapGetUserNameRequest(AppWsoapClientParams *params, AppWsoapUserNameJob *job) {
    return Run(kUserName, params, job);
}
uint32_t AppWsoapLinkEndpoint(AppWsoapClientParams *params, AppWsoapLinkEndpointJob *job) {
    return Run(kLink, params, job);
}
uint32_t AppWsoapMyAccountRequest(AppWsoapClientParams *params, AppWsoapMyAccountJob *job) {
    return Run(kMyAccount, params, job);
}
uint32_t AppWsoapLogoutRequest(AppWsoapClientParams *params, AppWsoapLogOutJob *job) {
    return Run(kLogOut, params, job);
}
// The spelling of the PIN element is settled while the request is built, from the WSDL version;
// the caller just fills in pin or leaves it empty.
uint32_t AppWsoapJoinConference(AppWsoapClientParams *params, AppWsoapJoinConferenceJob *job) {
    return Run(kJoinConference, params, job);
}
uint32_t AppWsoapJoinIpcConference(AppWsoapClientParams *params, AppWsoapJoinIpcConferenceJob *job) {
    return Run(kJoinIpc, params, job);
}
// The result code is preset to success for this operation, so the status text in the record is the
// part that comes from the portal's answer.
uint32_t AppWsoapStartMyConference(AppWsoapClientParams *params, AppWsoapStartMyConferenceJob *job) {
    return Run(kStartMy, params, job);
}
uint32_t AppWsoapGetBrowserAccessKey(AppWsoapClientParams *params, AppWsoapBrowserAccessKeyJob *job) {
    return Run(kBrowserKey, params, job);
}
uint32_t AppWsoapGenerateAuthTokenRequest(AppWsoapClientParams *params, AppWsoapAuthTokenJob *job) {
    return Run(kToken, params, job);
}
uint32_t AppWsoapGetPortalFeaturesRequest(AppWsoapClientParams *params, AppWsoapPortalFeaturesJob *job) {
    return Run(kFeatures, params, job);
}
// Runs under the feature request's SOAP action, so action names alone do not tell the two apart in
// a trace.
uint32_t AppWsoapLoginWelcomeBannerRequest(AppWsoapClientParams *params, AppWsoapBannerJob *job) {
    return Run(kBanner, params, job);
}
uint32_t AppWsoapLogInGuest(AppWsoapClientParams *params, AppWsoapGuestLogInJob *job) {
    return Run(kGuestLogIn, params, job);
}
// The guest id must come from a guest log-in answer. Look at job->ok after a successful run, as
// the return value does not include the portal's own yes or no.
uint32_t AppWsoapLinkEndpointGuest(AppWsoapClientParams *params, AppWsoapGuestLinkJob *job) {
    return Run(kGuestLink, params, job);
}
// As with the guest link, job->ok holds the portal's answer. The pin is sent in any case, so an
// empty one reaches the portal as an empty element.
uint32_t AppWsoapJoinConferenceGuest(AppWsoapClientParams *params, AppWsoapGuestJoinJob *job) {
    return Run(kGuestJoin, params, job);
}
uint32_t AppWsoapGetEntityByRoomKey(AppWsoapClientParams *params, AppWsoapRoomKeyJob *job) {
    return Run(kRoomKey, params, job);
}

// Builds the text without running the operation. It chooses by IsGuestService as the request
// function does, so both always agree on the request for a given service name.
ZetBool GenerateGetPortalVersionRequestHC(const AppWsoapPortalVersionJob *job, ZetAllocator *allocator,
                                          ZetString *request, const char *wsdlVersion, const char *serviceName) {
    return AppWsoapBuildRequest(IsGuestService(serviceName) ? &kPortalVersionGuestRequest : &kPortalVersionUserRequest,
                                job, allocator, request, wsdlVersion);
}
// The overload with the signature that most builders share. It gives the log-in without a client
// type, the same text as the longer overload with its flag off.
ZetBool GenerateLogInRequestHC(const AppWsoapLogInJob *job, ZetAllocator *allocator, ZetString *request,
                               const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kLogInRequest, job, allocator, request, wsdlVersion);
}
// The flag picks between the two request descriptions just as AppWsoapLogIn picks between their
// rows.
ZetBool GenerateLogInRequestHC(const AppWsoapLogInJob *job, ZetAllocator *allocator, ZetString *request,
                               const char *wsdlVersion, ZetBool withClientType) {
    return AppWsoapBuildRequest(withClientType ? &kLogInTypedRequest : &kLogInRequest, job, allocator, request,
                                wsdlVersion);
}
ZetBool GenerateGetUserNameRequestHC(const AppWsoapUserNameJob *job, ZetAllocator *allocator, ZetString *request,
                                     const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kUserNameRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateLinkEndpointRequestHC(const AppWsoapLinkEndpointJob *job, ZetAllocator *allocator,
                                      ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kLinkRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateMyAccountRequestHC(const AppWsoapMyAccountJob *job, ZetAllocator *allocator, ZetString *request,
                                   const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kMyAccountRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateLogoutRequestHC(const AppWsoapLogOutJob *job, ZetAllocator *allocator, ZetString *request,
                                const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kLogOutRequest, job, allocator, request, wsdlVersion);
}
// The WSDL version must be a real string, empty if there is none, because the PIN conditions read
// its first character. The record is const: building does not change it.
ZetBool GenerateJoinConferenceRequestHC(const AppWsoapJoinConferenceJob *job, ZetAllocator *allocator,
                                        ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kJoinRequest, job, allocator, request, wsdlVersion);
}
// The PIN rule of the ordinary join applies here too, so the version again decides between "PIN"
// and "pin".
ZetBool GenerateJoinIpcConferenceRequestHC(const AppWsoapJoinIpcConferenceJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kJoinIpcRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateStartMyConferenceRequestHC(const AppWsoapStartMyConferenceJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kStartMyRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateBrowserAccessKeyRequestHC(const AppWsoapBrowserAccessKeyJob *job, ZetAllocator *allocator,
                                          ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kBrowserKeyRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateGenerateAuthTokenRequestDesktopHC(const AppWsoapAuthTokenJob *job, ZetAllocator *allocator,
                                                  ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kTokenRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateGetPortalFeaturesRequestHC(const AppWsoapPortalFeaturesJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kFeaturesRequest, job, allocator, request, wsdlVersion);
}
// The record's fields take no part in this text, since the request has no arguments. The record is
// there for the shared signature.
ZetBool GenerateLoginAndWelcomeBannerRequestHC(const AppWsoapBannerJob *job, ZetAllocator *allocator,
                                               ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kBannerRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateLogInGuestRequestHC(const AppWsoapGuestLogInJob *job, ZetAllocator *allocator, ZetString *request,
                                    const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kGuestLogInRequest, job, allocator, request, wsdlVersion);
}
// Reads the guest id, the endpoint id, the address and the client type from the record, so all
// four have to be set beforehand.
ZetBool GenerateLinkEndpointGuestRequestHC(const AppWsoapGuestLinkJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kGuestLinkRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateJoinConferenceGuestRequestHC(const AppWsoapGuestJoinJob *job, ZetAllocator *allocator,
                                             ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kGuestJoinRequest, job, allocator, request, wsdlVersion);
}
ZetBool GenerateGetEntityByRoomKeyRequestHC(const AppWsoapRoomKeyJob *job, ZetAllocator *allocator,
                                            ZetString *request, const char *wsdlVersion) {
    return AppWsoapBuildRequest(&kRoomKeyRequest, job, allocator, request, wsdlVersion);
}

#undef APP_WSOAP_PIN
