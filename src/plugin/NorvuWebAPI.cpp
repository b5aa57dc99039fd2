// The scriptable object's start, stop, connection state and out-event path.
// Lock order: replayLock_, then the plug-in's cache lock; callbackLock_ and
// conferenceLock_ are taken alone. No lock is held while the engine or the
// host is called.
#include "plugin/NorvuWebAPI.h"

#include <unistd.h>

#include <cstring>

#include "plugin/NorvuWebConfig.h"
#include "plugin/NorvuWebOrigins.h"

namespace {

constexpr const char kRegistryKeyPath[] = "SOFTWARE\\Norvu\\Norvu Web\\";

// The replay running on this thread, if any.
thread_local const NorvuWebAPI *t_replaying = nullptr;

// Log events are quiet because a line for each of them would add new log lines for lines already
// logged; mouse moves because they come in long runs. Only the entry line of onOutEvent asks this,
// so delivery is unaffected.
bool IsQuiet(uint32_t event) {
    return event == NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG || event == NORVU_CLIENT_OUT_EVENT_MOUSE_MOVE;
}

// TMPDIR counts only as an absolute path: unset, empty or relative values give /tmp/. A missing
// final slash is added, so /var/tmp becomes /var/tmp/ and /var/tmp/ stays as it is.
std::string TemporaryFolder() {
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/')
        return "/tmp/";
    std::string folder = tmp;
    // The first-character test has already turned an empty value away, so back() has a character
    // to look at.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// The window-shares record of the share toggle: one per process, kept between calls.
std::mutex g_toggleShareLock;
NorvuClientRequestWindowShares g_toggleShare;

} // namespace

// The origin is read and judged once. origin_ is declared before originAllowed_, so it is set when
// the check reads it, and later calls use the stored verdict. Without a host the origin is an
// empty string.
NorvuWebAPI::NorvuWebAPI(const std::shared_ptr<NorvuWeb> &plugin, const FB::BrowserHostPtr &host)
    : plugin_(plugin), host_(host), origin_(host != nullptr ? host->getPageOrigin() : std::string()),
      originAllowed_(NorvuWebOriginsIsAllowed(origin_)) {
    NORVU_WEB_LOG(3, "NorvuWebAPI::NorvuWebAPI(): entered, object = %p", static_cast<void *>(this));
    NORVU_WEB_LOG(3, "NorvuWebAPI::NorvuWebAPI(): pid is %d", static_cast<int>(getpid()));
    // These lambdas hold a plain this and are good only while the object lives. Shared ownership
    // cannot be taken here, since no shared_ptr owns the object during construction, and holding
    // it would keep the object alive through itself.
    registerProperty("version", [this] { return FB::variant(get_version()); });
    registerMethod("start", [this](const FB::VariantList &) { return FB::variant(start()); });
    registerMethod("stop", [this](const FB::VariantList &) { return FB::variant(stop()); });
    // A call without arguments becomes an empty map, which sendEvent turns down for its missing
    // type, so args[0] is not read out of range.
    registerMethod("sendEvent", [this](const FB::VariantList &args) {
        return FB::variant(sendEvent(args.empty() ? FB::VariantMap() : FB::toVariantMap(args[0])));
    });
    registerMethod("sendRequest", [this](const FB::VariantList &args) {
        return FB::variant(sendRequest(args.empty() ? nullptr : args[0].convert_cast<FB::JSObjectPtr>()));
    });
    registerMethod("isStarted", [this](const FB::VariantList &) { return FB::variant(isStarted()); });
    registerProperty(
        "pluginWindowAttached", [this] { return FB::variant(get_pluginWindowAttached()); },
        [this](const FB::variant &v) { set_pluginWindowAttached(v.convert_cast<bool>()); });
    registerProperty(
        "useCallbackForOutEvents", [this] { return FB::variant(useCallbackForOutEvents_.load()); },
        [this](const FB::variant &v) { useCallbackForOutEvents_ = v.convert_cast<bool>(); });
    registerProperty(
        "outEventCallbackObject",
        [this] {
            std::lock_guard<std::mutex> guard(callbackLock_);
            return FB::variant(outEventCallbackObject_);
        },
        [this](const FB::variant &v) {
            // The conversion runs before the lock is taken, so an engine thread delivering an
            // out-event does not wait for it.
            FB::JSObjectPtr object = v.convert_cast<FB::JSObjectPtr>();
            std::lock_guard<std::mutex> guard(callbackLock_);
            // After the swap the local holds the previous callback object. The guard is declared
            // later and so destroyed first, which means the old object is released with the lock
            // already free.
            outEventCallbackObject_.swap(object);
        });
    registerProperty(
        "outEventCallbackMethod",
        [this] {
            std::lock_guard<std::mutex> guard(callbackLock_);
            return FB::variant(outEventCallbackMethod_);
        },
        [this](const FB::variant &v) {
            std::string method = v.convert_cast<std::string>();
            std::lock_guard<std::mutex> guard(callbackLock_);
            outEventCallbackMethod_.swap(method);
        });
    registerProperty("inConference", [this] { return FB::variant(get_inConference()); });
    initRowHandlers();
}

// Hooks in the rows that the tables alone cannot express. The setters ignore a row they do not
// find, so a misspelt name here goes unnoticed. marshalling_ is a member, so its maps are filled
// before the constructor body gets here.
void NorvuWebAPI::initRowHandlers() {
    marshalling_.setInEventHandler("InEventLeave", [this](const FB::VariantMap &, InEventDescriptor &) {
        // Returning true lets sendEvent pass the event on to the engine. The flag stays up until
        // setConferenceFlags lowers it on the next conference start or end.
        stoppingConference_ = true;
        return true;
    });
    marshalling_.setInEventHandler("InEventToggleShare", [this](const FB::VariantMap &, InEventDescriptor &) {
        return processInEventToggleShare();
    });
    marshalling_.setInEventHandler("inEventGetWindowsExt", [this](const FB::VariantMap &, InEventDescriptor &) {
        NORVU_WEB_LOG(3, "NorvuWebAPI::processPrivateInEventGetWindowsExt(): entered.");
        if (pluginConnected_)
            return true;
        NORVU_WEB_LOG(1, "NorvuWebAPI::processPrivateInEventGetWindowsExt(): NOT connected to plugin!");
        return false;
    });

    // A sub-row adds its fields to the record the first row made.
    auto subRequest = [this](const char *row, const char *who) {
        // Called by processRequest after the first row's own parameters. The descriptor is filled
        // by then, so the nested processRequest keeps its request number and record. row and who
        // are captured as bare pointers and must outlive the handler, as string literals do.
        return [this, row, who](const FB::JSObjectPtr &request, RequestResponseDescriptor &descriptor) {
            const Request_ *sub = marshalling_.findRequest(row);
            if (sub == nullptr) {
                NORVU_WEB_LOG(1, "NorvuWebAPI::%s(): unexpected error!", who);
                return false;
            }
            // The sub-row's verdict is passed up, so a false here also keeps sendRequest from
            // calling the engine.
            const bool result = marshalling_.processRequest(*sub, request, descriptor);
            if (!result)
                NORVU_WEB_LOG(3, "NorvuWebAPI::%s(): processRequest() returned false.", who);
            return result;
        };
    };
    marshalling_.setRequestHandler("RequestGetWindowShares",
                                   subRequest("RequestWindowShares", "processRequestWindowShares"));
    marshalling_.setRequestHandler("RequestSetWindowShares",
                                   subRequest("RequestWindowShares", "processRequestWindowShares"));
    marshalling_.setRequestHandler(
        "RequestGetParticipantStatisticsAt",
        subRequest("RequestParticipantStatisticsAt", "processRequestParticipantStatisticsAt"));
    auto maxKbps = [](const FB::JSObjectPtr &request, RequestResponseDescriptor &descriptor) {
        // Stores the member in the first four bytes of the record, after the table conversion has
        // run. The size test keeps the copy inside the record; without the member the record stays
        // as the table left it.
        if (request != nullptr && request->HasProperty("value") && descriptor.paramSize >= sizeof(int32_t)) {
            const int32_t value = request->GetProperty("value").convert_cast<int32_t>();
            std::memcpy(descriptor.param.get(), &value, sizeof value);
        }
        return true;
    };
    // A bandwidth is signed: -1 is "no limit set".
    for (const char *row : {"RequestSetSendMaxKbps", "RequestSetReceiveMaxKbps"}) {
        // The table step converts the member before maxKbps does, so its type must be signed too:
        // -1 then passes through both as an int32_t with all bits set.
        marshalling_.setRequestParameterType(row, "value", NORVU_PARAMETER_INT);
        marshalling_.setRequestHandler(row, maxKbps);
    }

    auto subResponse = [this](uint32_t row, const char *who) {
        // The same arrangement for answers: the sub-row's parameters are read from the record of
        // the first row's request and set on the same script object.
        return [this, row, who](const RequestResponseDescriptor &descriptor, const FB::JSObjectPtr &request) {
            const Response_ *sub = marshalling_.findResponse(row);
            if (sub == nullptr) {
                NORVU_WEB_LOG(2, "NorvuWebAPI::%s(): unexpected problem!", who);
                return;
            }
            marshalling_.processResponse(*sub, descriptor, request);
        };
    };
    marshalling_.setResponseHandler(NORVU_CLIENT_REQUEST_GET_WINDOW_SHARES,
                                    subResponse(500500, "processResponseWindowShares"));
    marshalling_.setResponseHandler(NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES,
                                    subResponse(500500, "processResponseWindowShares"));
    marshalling_.setResponseHandler(NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT,
                                    subResponse(501611, "processResponseParticipantStatisticsAt"));
    auto signedValue = [](const RequestResponseDescriptor &descriptor, const FB::JSObjectPtr &request) {
        int32_t value = 0;
        // A record shorter than four bytes sets nothing, so the page does not get an invented 0.
        // This runs after the table conversion and replaces a "value" set there.
        if (request != nullptr && descriptor.paramSize >= sizeof value) {
            std::memcpy(&value, descriptor.param.get(), sizeof value);
            request->SetProperty("value", value);
        }
    };
    marshalling_.setResponseHandler(NORVU_CLIENT_REQUEST_GET_SEND_MAX_KBPS, signedValue);
    marshalling_.setResponseHandler(NORVU_CLIENT_REQUEST_GET_RECV_MAX_KBPS, signedValue);

    marshalling_.setOutEventHandler(
        NORVU_CLIENT_OUT_EVENT_USER_MESSAGE,
        [this](const OutEventDescriptor &d, FB::VariantMap &e) { processOutEventUserMessage(d, e); });
    marshalling_.setOutEventHandler(
        NORVU_CLIENT_OUT_EVENT_ENDPOINT_STATUS,
        [this](const OutEventDescriptor &d, FB::VariantMap &e) { processOutEventSubscribing(d, e); });
    marshalling_.setOutEventHandler(NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE,
                                    [this](const OutEventDescriptor &, FB::VariantMap &) { setConferenceFlags(true); });
    // Both events lower the same flags, so waitConferenceEnded wakes for either of them.
    for (uint32_t ended : {NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED, NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED})
        marshalling_.setOutEventHandler(
            ended, [this](const OutEventDescriptor &, FB::VariantMap &) { setConferenceFlags(false); });
    marshalling_.setOutEventHandler(
        NORVU_CLIENT_OUT_EVENT_PARTICIPANTS_CHANGED, [](const OutEventDescriptor &, FB::VariantMap &) {
            // Sent again on each such event, from the thread that delivers it. A failure is only
            // logged, and the event still goes on to the page.
            const uint32_t result = NorvuClientSendRequest(NORVU_CLIENT_REQUEST_STATISTICS_ENABLE, nullptr, 0);
            if (result != 0)
                NORVU_WEB_LOG(
                    1, "NorvuWebAPI::processOutEventParticipantsChanged(): NorvuClientSendRequest() returned error %u!",
                    result);
        });
    marshalling_.setOutEventHandler(
        NORVU_CLIENT_PRIVATE_OUT_EVENT_WSOAP,
        [this](const OutEventDescriptor &d, FB::VariantMap &e) { processOutEventPrivateWsoap(d, e); });
}

// Turns the page's in-event into a window-shares request and sends it from here, so the generic
// in-event path has nothing left to send.
bool NorvuWebAPI::processInEventToggleShare() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::processInEventToggleShare(): entered.");
    if (!pluginConnected_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::processInEventToggleShare(): NOT connected to plugin!");
        return false;
    }
    // The record handed to the engine is the process-wide one, so the lock spans the send as well;
    // two objects toggling at once would otherwise share it.
    std::lock_guard<std::mutex> guard(g_toggleShareLock);
    g_toggleShare.requestType = NORVU_CLIENT_WINDOW_SHARES_TOGGLE_SHARING_WINDOW;
    const uint32_t result =
        NorvuClientSendRequest(NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES, &g_toggleShare, sizeof g_toggleShare);
    if (result != 0)
        NORVU_WEB_LOG(1, "NorvuWebAPI::processInEventToggleShare(): NorvuClientSendRequest() returned %u!", result);
    // False means "handled, do not send" to processInEvent's caller. sendEvent then reports true
    // to the page, also when the request above failed, which shows in the log alone.
    return false;
}

// Converts the members by hand, because whether the text belongs to the event depends on the
// message type found in the same record.
void NorvuWebAPI::processOutEventUserMessage(const OutEventDescriptor &descriptor, FB::VariantMap &event) {
    static const OutEventParameter_ kType{"messageType", 13, 0, 0, 4};
    static const OutEventParameter_ kCode{"messageCode", NORVU_PARAMETER_UINT, 0, 0, 4};
    static const OutEventParameter_ kText{"messageString", NORVU_PARAMETER_TEXT, 0, 0,
                                          sizeof(NorvuClientOutEventUserMessage::messageString)};
    marshalling_.processOutEventParameter(kType, descriptor, offsetof(NorvuClientOutEventUserMessage, messageType),
                                          event);
    uint32_t type = 0;
    // With a record too short for the type, type stays 0, which is not in the list below, so no
    // text is added.
    if (descriptor.paramSize >= sizeof type) {
        std::memcpy(&type, descriptor.param, sizeof type);
        // For other types messageString is left out of the event, so the page can tell "no text"
        // from an empty one.
        if (type == 46 || type == 47 || type == 83 || type == 90)
            marshalling_.processOutEventParameter(kText, descriptor,
                                                  offsetof(NorvuClientOutEventUserMessage, messageString), event);
    }
    marshalling_.processOutEventParameter(kCode, descriptor, offsetof(NorvuClientOutEventUserMessage, messageCode),
                                          event);
}

void NorvuWebAPI::processOutEventSubscribing(const OutEventDescriptor &descriptor, FB::VariantMap &event) {
    static const char *const kStatus[] = {"Inactive", "Registered", "Active"};
    // The start value lies outside the table, so a record too short to hold a status ends in the
    // invalid branch instead of reading as "Inactive".
    uint32_t status = UINT32_MAX;
    if (descriptor.paramSize >= sizeof status)
        std::memcpy(&status, descriptor.param, sizeof status);
    // The table has three names: status 2 gives "Active", 3 is refused. The event is still
    // delivered then, but without endPointStatus.
    if (status >= std::size(kStatus)) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::processOutEventSubscribing(): enumeration value invalid!");
        return;
    }
    event["endPointStatus"] = kStatus[status];
}

// Picks a second row by the job number at the front of the record and converts the same record
// again with it.
void NorvuWebAPI::processOutEventPrivateWsoap(const OutEventDescriptor &descriptor, FB::VariantMap &event) {
    // Fields that a short record does not reach stay 0, so the log line and the row choice below
    // work on defined values.
    uint32_t head[4] = {};
    std::memcpy(head, descriptor.param, std::min<size_t>(descriptor.paramSize, sizeof head));
    NORVU_WEB_LOG(3, "NorvuWebAPI::processOutEventPrivateWsoap():");
    NORVU_WEB_LOG(3, " typeRequest = %u error = %u httpStatusCode = %u requestId = %u", head[0], head[1], head[2],
                  head[3]);
    // A job number that would leave the job range (or name this row again) has no row.
    const OutEvent_ *row = head[0] < 100000 ? marshalling_.findOutEvent(500000 + head[0]) : nullptr;
    // A job number of 12 looks up row 500012. The bound of 100000 also keeps the sum from wrapping
    // round for huge values.
    if (row == nullptr) {
        NORVU_WEB_LOG(2, "NorvuWebAPI::processOutEventPrivateWsoap(): unexpected problem!");
        return;
    }
    // processOutEvent writes "type" first, so the page sees the job row's name in place of this
    // row's. Members set earlier stay unless the job row has the same names.
    marshalling_.processOutEvent(*row, descriptor, event);
}

// The object is given up as out-event target before the join and before its members go, since
// onOutEvent reads marshalling_ and the callback fields.
NorvuWebAPI::~NorvuWebAPI() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::~NorvuWebAPI(): entered, object = %p", static_cast<void *>(this));
    NorvuWeb::releaseOutEventTarget(this);
    // The request thread touches nothing of the object, but it must not outlive the plug-in module.
    if (requestThread_.joinable())
        requestThread_.join();
}

// The object holds the plug-in weakly and does not keep it alive. The returned pointer does, so
// keep it for as long as the plug-in is used.
std::shared_ptr<NorvuWeb> NorvuWebAPI::getPlugin() const {
    std::shared_ptr<NorvuWeb> plugin = plugin_.lock();
    if (plugin == nullptr)
        throw FB::script_error("The plugin is invalid");
    return plugin;
}

std::string NorvuWebAPI::get_version() const { return NorvuWebConfig::kVersion; }

bool NorvuWebAPI::originAllowed(const char *operation) {
    if (originAllowed_)
        return true;
    // exchange returns the old value, so even with calls racing here one of them alone sees false
    // and logs.
    if (!originWarned_.exchange(true))
        NORVU_WEB_LOG(2, "NorvuWebAPI::%s(): page origin \"%s\" may not script the plug-in", operation,
                      origin_.c_str());
    return false;
}

// Returns true only when this call started the engine. Both outcomes of the connection attempt are
// told to the page through the ordinary out-event path, except when NorvuClientStart itself fails,
// which shows as the return value.
bool NorvuWebAPI::start() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): entered");
    if (!originAllowed("start"))
        return false;
    if (stopping_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::isStarted(): stopping is TRUE!");
        return false;
    }
    // Held to the end of the call, so the plug-in cannot be destroyed while its window and path
    // are in use. Throws when the plug-in is already gone.
    std::shared_ptr<NorvuWeb> plugin = getPlugin();
    const uint64_t window = plugin->getNativeWindow();
    NorvuRect rect = {0, 0, 0, 0};
    // Without a window object or a native handle the size stays 0 by 0, and the start goes ahead
    // all the same.
    if (plugin->getPluginWindow() != nullptr && window != 0) {
        rect.width = plugin->getPluginWindow()->getWindowWidth();
        rect.height = plugin->getPluginWindow()->getWindowHeight();
    }
    const std::string temporary = temporaryFolder();
    const std::string &path = plugin->getPluginPath();
    const size_t slash = path.rfind('/');
    // Keeps the final slash: /opt/norvu/plugin.so gives /opt/norvu/. A path without a slash gives
    // an empty folder.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    NorvuClientStartParams params = {};
    params.registryKeyPath = kRegistryKeyPath;
    // params borrows the characters of temporary and folder; both strings must stay alive and
    // unchanged until NorvuClientStart has returned.
    params.certificateBundleFolder = temporary.c_str();
    params.baseCertificateFolder = folder.c_str();

    if (NorvuClientIsStarted()) {
        NORVU_WEB_LOG(3, "NorvuWebAPI::start(): plug-in is already started, cannot connect");
        // Called directly with this object as user data, because the running engine may report to
        // another object. Being the ordinary entry, it also replays the early cache first if that
        // has not happened yet.
        norvuClientOutEventCallback(NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_FAILURE, nullptr, 0, this);
        pluginConnected_ = false;
        return false;
    }
    // Raised before the engine starts, so that sendEvent and sendRequest already pass their
    // connection test when the page reacts to an out-event raised during the start. A failed start
    // takes it back.
    pluginConnected_ = true;
    NorvuClientLogParams logParams = {};
    if (!NorvuClientStart(norvuClientOutEventCallback, this, &logParams, window, &rect, nullptr, &params, false)) {
        pluginConnected_ = false;
        return false;
    }
    // Kept apart from pluginConnected_: a refused second start clears that flag, while this one
    // still tells stop() that there is an engine to stop.
    ownsEngine_ = true;
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): path to plug-in directory is %s", folder.c_str());
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): getSystemWindow() returned %p",
                  reinterpret_cast<void *>(static_cast<uintptr_t>(window)));
    norvuClientOutEventCallback(NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS, nullptr, 0, this);
    onStarted();
    return true;
}

std::string NorvuWebAPI::temporaryFolder() const { return TemporaryFolder(); }

// An object that is neither connected nor the engine's owner has nothing to stop and reports
// success.
bool NorvuWebAPI::stop() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::stop(): entered");
    if (!originAllowed("stop"))
        return false;
    // While this is up, start() refuses and isStarted() answers true, so the page does not begin a
    // new start in the middle of a stop.
    stopping_ = true;
    // A refused second start clears the connection while the engine still runs on this
    // object's callback: the page must still be able to stop it.
    if (pluginConnected_ || ownsEngine_) {
        if (!NorvuClientStop()) {
            // ownsEngine_ stays as it was after a failed stop, so the page can try again.
            stopping_ = false;
            return false;
        }
        ownsEngine_ = false;
        // The engine is back on the caching callback: what it raises now waits for the next page.
        NorvuWeb::releaseOutEventTarget(this);
    }
    stopping_ = false;
    return true;
}

// Asks the engine itself, which is shared: the answer can be true for an object whose own start
// was refused. During a stop it is true without asking.
bool NorvuWebAPI::isStarted() {
    if (!originAllowed("isStarted"))
        return false;
    if (stopping_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::isStarted(): stopping is TRUE!");
        return true;
    }
    return NorvuClientIsStarted();
}

// False means the event was refused or the engine reported an error. The type is looked up as a
// script name; the row found decides the record's layout.
bool NorvuWebAPI::sendEvent(const FB::VariantMap &event) {
    if (!originAllowed("sendEvent"))
        return false;
    if (!pluginConnected_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendEvent(): NOT connected to plugin!");
        return false;
    }
    auto type = event.find("type");
    if (type == event.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendEvent(): event type string not found!");
        return false;
    }
    const std::string name = type->second.convert_cast<std::string>();
    NORVU_WEB_LOG(3, "NorvuWebAPI::sendEvent(): type string = %s", name.c_str());
    const InEvent_ *row = marshalling_.findInEvent(name);
    if (row == nullptr) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendEvent(): event type string invalid!");
        return false;
    }
    InEventDescriptor descriptor;
    // A false from the row's handler is not a failure: the event was dealt with or must not be
    // sent, and the page gets true.
    if (!marshalling_.processInEvent(*row, event, descriptor)) {
        NORVU_WEB_LOG(3, "NorvuWebAPI::sendEvent(): processInEvent() returned false.");
        return true;
    }
    if (!NorvuClientSendEvent(descriptor.inEvent, descriptor.param.get(), descriptor.paramSize)) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendEvent(): NorvuClientSendEvent() returned error!");
        return false;
    }
    return true;
}

// The outcome is a string for the page, and the answer itself is written into the same request
// object. A refused origin gives the same string as a missing connection, so the page cannot tell
// them apart.
std::string NorvuWebAPI::sendRequest(const FB::JSObjectPtr &request) {
    if (!originAllowed("sendRequest"))
        return "ErrorPluginNotConnected";
    if (!pluginConnected_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendRequest(): NOT connected to plugin!");
        return "ErrorPluginNotConnected";
    }
    if (request == nullptr || !request->HasProperty("type")) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendRequest(): request type string not found!");
        return "ErrorRequestNoType";
    }
    const std::string name = request->GetProperty("type").convert_cast<std::string>();
    NORVU_WEB_LOG(3, "NorvuWebAPI::sendRequest(): type string = %s", name.c_str());
    const Request_ *row = marshalling_.findRequest(name);
    if (row == nullptr) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::sendRequest(): request type string invalid!");
        return "ErrorRequestTypeInvalid";
    }
    RequestResponseDescriptor descriptor;
    if (!marshalling_.processRequest(*row, request, descriptor)) {
        // As with in-events, a handler's false ends the call without an engine request, and the
        // page is told "ErrorOk".
        NORVU_WEB_LOG(3, "NorvuWebAPI::sendRequest(): processRequest() returned false.");
        return "ErrorOk";
    }
    // This one request is moved off the main thread so that the browser does not wait for it. The
    // page gets "ErrorOk" before the outcome is known; an error is only logged.
    if (descriptor.request == NORVU_CLIENT_REQUEST_SET_CONFIGURATION && host_ != nullptr && host_->isMainThread()) {
        NORVU_WEB_LOG(4, "NorvuWebAPI::processRequest(): RUNNING ON MAIN THREAD");
        std::shared_ptr<uint8_t[]> copy;
        if (descriptor.paramSize != 0) {
            // The descriptor dies when this call returns and is still read below for the response,
            // so the thread gets a copy that its lambda keeps alive.
            copy = std::make_shared<uint8_t[]>(descriptor.paramSize);
            std::memcpy(copy.get(), descriptor.param.get(), descriptor.paramSize);
        }
        const uint32_t number = descriptor.request;
        const uint32_t size = descriptor.paramSize;
        std::lock_guard<std::mutex> guard(requestThreadLock_);
        // Assigning to a joinable std::thread ends the process, so the previous one is joined
        // first. A second configuration request therefore waits for the first, and they reach the
        // engine in order.
        if (requestThread_.joinable())
            requestThread_.join();
        requestThread_ = std::thread([number, copy, size] {
            const uint32_t result = NorvuClientSendRequest(number, copy.get(), size);
            if (result != 0)
                NORVU_WEB_LOG(1, "NorvuWebAPI::sendRequest(): NorvuClientSendRequest() returned error %u!", result);
        });
    } else {
        const uint32_t result =
            NorvuClientSendRequest(descriptor.request, descriptor.param.get(), descriptor.paramSize);
        if (result != 0) {
            NORVU_WEB_LOG(1, "NorvuWebAPI::sendRequest(): NorvuClientSendRequest() returned error %u!", result);
            return "ErrorRequestFailed";
        }
    }
    // The response row is found by the request's number. Its parameters are read from the
    // descriptor's record, the same one a direct request was given.
    const Response_ *response = marshalling_.findResponse(descriptor.request);
    if (response == nullptr)
        NORVU_WEB_LOG(2, "NorvuWebAPI::sendRequest(): response type does not match request type!");
    else
        marshalling_.processResponse(*response, descriptor, request);
    return "ErrorOk";
}

// The first call for an object replays the early cache, so that the page sees cached out-events
// before the live one that triggered the replay. Later calls go straight to onOutEvent.
void NorvuWebAPI::norvuClientOutEventCallback(uint32_t event, const void *param, uint32_t size, void *userData) {
    if (event != NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG)
        NORVU_WEB_LOG(3, "NorvuWebAPI::norvuClientOutEventCallback(%u): entered", event);
    if (userData == nullptr) {
        if (event != NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG)
            NORVU_WEB_LOG(1, "NorvuWebAPI::norvuClientOutEventCallback(): context pointer null!");
        return;
    }
    auto *api = static_cast<NorvuWebAPI *>(userData);
    // The acquire load pairs with the release store below, so the usual path takes no lock. The
    // thread-local test lets an event raised by the replay on this same thread through; taking
    // replayLock_ twice would deadlock.
    if (!api->outEventCacheReplayed_.load(std::memory_order_acquire) && t_replaying != api) {
        // Other threads wait here until the replay is over, which keeps their live events behind
        // the cached ones.
        std::lock_guard<std::mutex> guard(api->replayLock_);
        // Tested again under the lock: a thread that waited here finds the replay done and must
        // not run a second one.
        if (!api->outEventCacheReplayed_.load(std::memory_order_relaxed)) {
            // Without shared ownership (never the case in the kit) the events cannot be forwarded later.
            std::shared_ptr<NorvuWebAPI> self = api->weak_from_this().lock();
            t_replaying = api;
            if (self != nullptr)
                NorvuWeb::replayOutEventCache(self);
            t_replaying = nullptr;
            // Set after the replay, not before, or another thread could overtake the cached
            // events.
            api->outEventCacheReplayed_.store(true, std::memory_order_release);
        }
    }
    api->onOutEvent(event, param, size);
}

// Cached events enter here and not through the callback, since they are part of the replay and
// must not ask for one.
void NorvuWebAPI::receiveCachedOutEvent(uint32_t event, const void *param, uint32_t size) {
    onOutEvent(event, param, size);
}

void NorvuWebAPI::setConferenceFlags(bool inConference) {
    {
        // The flag changes under the lock the waiter uses. Without it, a change between the
        // waiter's test and its sleep could go unnoticed until the time ran out.
        std::lock_guard<std::mutex> guard(conferenceLock_);
        inConference_ = inConference;
        stoppingConference_ = false;
    }
    conferenceChanged_.notify_all();
}

bool NorvuWebAPI::waitConferenceEnded(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(conferenceLock_);
    // The predicate covers spurious wake-ups and makes the call return at once when no conference
    // is on.
    return conferenceChanged_.wait_for(guard, bound, [this] { return !inConference_; });
}

void NorvuWebAPI::onOutEvent(uint32_t event, const void *param, uint32_t size) {
    if (!IsQuiet(event))
        NORVU_WEB_LOG(3, "NorvuWebAPI::onOutEvent(): event = %u param = %p paramSize = %u", event, param, size);
    const OutEventDescriptor descriptor(param, size);
    const OutEvent_ *row = marshalling_.findOutEvent(event);
    // An event number without a row is dropped here, so the page sees only events that the
    // vocabulary names.
    if (row == nullptr) {
        if (event != NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG)
            NORVU_WEB_LOG(1, "NorvuWebAPI::onOutEvent(): event type enumeration unrecognized!");
        return;
    }
    FB::VariantMap members;
    marshalling_.processOutEvent(*row, descriptor, members);
    deliverOutEvent(event, members);
}

void NorvuWebAPI::deliverOutEvent(uint32_t event, const FB::VariantMap &members) {
    // Two ways out: the page's callback gets a plain map through InvokeAsync, otherwise listeners
    // get an object with the members as attributes. With the callback way chosen but not set up,
    // the event is dropped.
    if (useCallbackForOutEvents_) {
        FB::JSObjectPtr object;
        std::string method;
        {
            // Object and method are copied together, so a delivery uses a matching pair of values
            // as they stood, and the page may replace them while the call is under way.
            std::lock_guard<std::mutex> guard(callbackLock_);
            object = outEventCallbackObject_;
            method = outEventCallbackMethod_;
        }
        if (object != nullptr && !method.empty()) {
            object->InvokeAsync(method, FB::VariantList{FB::variant(members)});
        } else if (event != NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG) {
            if (object == nullptr)
                NORVU_WEB_LOG(2, "NorvuWebAPI::onOutEvent(): No callback object set!");
            else
                NORVU_WEB_LOG(2, "NorvuWebAPI::onOutEvent(): Empty callback method set!");
        }
        return;
    }
    auto outEvent = std::make_shared<FB::JSAPIAuto>("My Object");
    for (const auto &[name, value] : members)
        outEvent->registerAttribute(name, value, true);
    fire_outeventcallback(FB::JSAPIPtr(outEvent));
}

void NorvuWebAPI::firePluginWindowAttached() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::firePluginWindowAttached(): will call fire_pluginwindowattached().");
    fire_pluginwindowattached();
}

void NorvuWebAPI::fire_pluginwindowattached() { FireEvent("onpluginwindowattached", {}); }

void NorvuWebAPI::fire_outeventcallback(const FB::variant &outEvent) { FireEvent("onouteventcallback", {outEvent}); }
