// The scriptable object's start, stop, connection state and out-event path.
// Lock order: replayLock_, then the plug-in's cache lock; callbackLock_ and
// conferenceLock_ are taken alone. No lock is held while the engine or the
// host is called.
#include "plugin/NorvuWebAPI.h"

#include <unistd.h>

#include "plugin/NorvuWebConfig.h"
#include "plugin/NorvuWebOrigins.h"

namespace {

constexpr const char kRegistryKeyPath[] = "SOFTWARE\\Norvu\\Norvu Web\\";

// The replay running on this thread, if any.
thread_local const NorvuWebAPI *t_replaying = nullptr;

bool IsQuiet(uint32_t event) {
    return event == NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG || event == NORVU_CLIENT_OUT_EVENT_MOUSE_MOVE;
}

std::string TemporaryFolder() {
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/')
        return "/tmp/";
    std::string folder = tmp;
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

NorvuWebAPI::NorvuWebAPI(const std::shared_ptr<NorvuWeb> &plugin, const FB::BrowserHostPtr &host)
    : plugin_(plugin), host_(host), origin_(host != nullptr ? host->getPageOrigin() : std::string()),
      originAllowed_(NorvuWebOriginsIsAllowed(origin_)) {
    NORVU_WEB_LOG(3, "NorvuWebAPI::NorvuWebAPI(): entered, object = %p", static_cast<void *>(this));
    NORVU_WEB_LOG(3, "NorvuWebAPI::NorvuWebAPI(): pid is %d", static_cast<int>(getpid()));
    registerProperty("version", [this] { return FB::variant(get_version()); });
    registerMethod("start", [this](const FB::VariantList &) { return FB::variant(start()); });
    registerMethod("stop", [this](const FB::VariantList &) { return FB::variant(stop()); });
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
            FB::JSObjectPtr object = v.convert_cast<FB::JSObjectPtr>();
            std::lock_guard<std::mutex> guard(callbackLock_);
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
}

NorvuWebAPI::~NorvuWebAPI() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::~NorvuWebAPI(): entered, object = %p", static_cast<void *>(this));
    NorvuWeb::releaseOutEventTarget(this);
}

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
    if (!originWarned_.exchange(true))
        NORVU_WEB_LOG(2, "NorvuWebAPI::%s(): page origin \"%s\" may not script the plug-in", operation,
                      origin_.c_str());
    return false;
}

bool NorvuWebAPI::start() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): entered");
    if (!originAllowed("start"))
        return false;
    if (stopping_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::isStarted(): stopping is TRUE!");
        return false;
    }
    std::shared_ptr<NorvuWeb> plugin = getPlugin();
    const uint32_t window = plugin->getNativeWindow();
    NorvuRect rect = {0, 0, 0, 0};
    if (plugin->getPluginWindow() != nullptr && window != 0) {
        rect.width = plugin->getPluginWindow()->getWindowWidth();
        rect.height = plugin->getPluginWindow()->getWindowHeight();
    }
    const std::string temporary = TemporaryFolder();
    const std::string &path = plugin->getPluginPath();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    NorvuClientStartParams params = {};
    params.registryKeyPath = kRegistryKeyPath;
    params.certificateBundleFolder = temporary.c_str();
    params.baseCertificateFolder = folder.c_str();

    if (NorvuClientIsStarted()) {
        NORVU_WEB_LOG(3, "NorvuWebAPI::start(): plug-in is already started, cannot connect");
        norvuClientOutEventCallback(NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_FAILURE, nullptr, 0, this);
        pluginConnected_ = false;
        return false;
    }
    pluginConnected_ = true;
    NorvuClientLogParams logParams = {};
    if (!NorvuClientStart(norvuClientOutEventCallback, this, &logParams, window, &rect, nullptr, &params, false)) {
        pluginConnected_ = false;
        return false;
    }
    ownsEngine_ = true;
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): path to plug-in directory is %s", folder.c_str());
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): getSystemWindow() returned %p",
                  reinterpret_cast<void *>(static_cast<uintptr_t>(window)));
    norvuClientOutEventCallback(NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS, nullptr, 0, this);
    return true;
}

bool NorvuWebAPI::stop() {
    NORVU_WEB_LOG(3, "NorvuWebAPI::stop(): entered");
    if (!originAllowed("stop"))
        return false;
    stopping_ = true;
    // A refused second start clears the connection while the engine still runs on this
    // object's callback: the page must still be able to stop it.
    if (pluginConnected_ || ownsEngine_) {
        if (!NorvuClientStop()) {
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

bool NorvuWebAPI::isStarted() {
    if (!originAllowed("isStarted"))
        return false;
    if (stopping_) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::isStarted(): stopping is TRUE!");
        return true;
    }
    return NorvuClientIsStarted();
}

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
    NORVU_WEB_LOG(3, "NorvuWebAPI::sendEvent(): type string = %s", type->second.convert_cast<std::string>().c_str());
    // No in-event row is known until the vocabulary is in.
    NORVU_WEB_LOG(1, "NorvuWebAPI::sendEvent(): event type string invalid!");
    return false;
}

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
    NORVU_WEB_LOG(3, "NorvuWebAPI::sendRequest(): type string = %s",
                  request->GetProperty("type").convert_cast<std::string>().c_str());
    // No request row is known until the vocabulary is in.
    NORVU_WEB_LOG(1, "NorvuWebAPI::sendRequest(): request type string invalid!");
    return "ErrorRequestTypeInvalid";
}

void NorvuWebAPI::norvuClientOutEventCallback(uint32_t event, const void *param, uint32_t size, void *userData) {
    if (event != NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG)
        NORVU_WEB_LOG(3, "NorvuWebAPI::norvuClientOutEventCallback(%u): entered", event);
    if (userData == nullptr) {
        if (event != NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG)
            NORVU_WEB_LOG(1, "NorvuWebAPI::norvuClientOutEventCallback(): context pointer null!");
        return;
    }
    auto *api = static_cast<NorvuWebAPI *>(userData);
    if (!api->outEventCacheReplayed_.load(std::memory_order_acquire) && t_replaying != api) {
        std::lock_guard<std::mutex> guard(api->replayLock_);
        if (!api->outEventCacheReplayed_.load(std::memory_order_relaxed)) {
            // Without shared ownership (never the case in the kit) the events cannot be forwarded later.
            std::shared_ptr<NorvuWebAPI> self = api->weak_from_this().lock();
            t_replaying = api;
            if (self != nullptr)
                NorvuWeb::replayOutEventCache(self);
            t_replaying = nullptr;
            api->outEventCacheReplayed_.store(true, std::memory_order_release);
        }
    }
    api->onOutEvent(event, param, size);
}

void NorvuWebAPI::receiveCachedOutEvent(uint32_t event, const void *param, uint32_t size) {
    onOutEvent(event, param, size);
}

void NorvuWebAPI::setConferenceFlags(bool inConference) {
    {
        std::lock_guard<std::mutex> guard(conferenceLock_);
        inConference_ = inConference;
        stoppingConference_ = false;
    }
    conferenceChanged_.notify_all();
}

bool NorvuWebAPI::waitConferenceEnded(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(conferenceLock_);
    return conferenceChanged_.wait_for(guard, bound, [this] { return !inConference_; });
}

void NorvuWebAPI::onOutEvent(uint32_t event, const void *param, uint32_t size) {
    if (!IsQuiet(event))
        NORVU_WEB_LOG(3, "NorvuWebAPI::onOutEvent(): event = %u param = %p paramSize = %u", event, param, size);
    switch (event) {
    case NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE:
        setConferenceFlags(true);
        break;
    case NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED:
    case NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED:
        setConferenceFlags(false);
        break;
    default:
        break;
    }
    deliverOutEvent(event, param, size);
}

void NorvuWebAPI::deliverOutEvent(uint32_t event, const void *, uint32_t) {
    // Until the vocabulary is in, an out-event reaches the page by its number alone.
    FB::VariantMap members;
    members["type"] = event;
    if (useCallbackForOutEvents_) {
        FB::JSObjectPtr object;
        std::string method;
        {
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
