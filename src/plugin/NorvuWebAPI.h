// The scriptable object the page talks to: start and stop of the engine, the
// connection state, the page's out-event callback and the plug-in's events.
// Script calls arrive on the browser thread and only from an allowed page
// origin (NorvuWebOrigins.h). Out-events arrive on any engine thread: the
// first one replays the plug-in's early cache exactly once, and each is handed
// to the page through the browser thread (InvokeAsync or the event).
// In-events, requests and out-events are converted by the maps of
// NorvuWebMarshalling.h; the rows with special behaviour get their handlers here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/FbJSAPI.h"
#include "plugin/NorvuWeb.h"
#include "plugin/NorvuWebMarshalling.h"

class NorvuWebAPI : public FB::JSAPIAuto, public OutEventReceiver, public std::enable_shared_from_this<NorvuWebAPI> {
public:
    NorvuWebAPI(const std::shared_ptr<NorvuWeb> &plugin, const FB::BrowserHostPtr &host);
    ~NorvuWebAPI() override;

    // Throws FB::script_error "The plugin is invalid" once the plug-in object is gone.
    std::shared_ptr<NorvuWeb> getPlugin() const;

    std::string get_version() const;
    bool start();
    bool stop();
    bool isStarted();
    bool sendEvent(const FB::VariantMap &event);
    std::string sendRequest(const FB::JSObjectPtr &request);

    // The engine's callback once started; userData is the object. Any thread.
    static void norvuClientOutEventCallback(uint32_t event, const void *param, uint32_t size, void *userData);
    void onOutEvent(uint32_t event, const void *param, uint32_t size);
    void receiveCachedOutEvent(uint32_t event, const void *param, uint32_t size) override;

    void firePluginWindowAttached();
    void fire_pluginwindowattached();
    void fire_outeventcallback(const FB::variant &outEvent);

    bool get_pluginConnected() const { return pluginConnected_; }
    // True while the engine runs on this object's callback (its start succeeded, no stop since).
    bool ownsEngine() const { return ownsEngine_; }
    bool get_inConference() const { return inConference_; }
    bool get_stoppingConference() const { return stoppingConference_; }
    bool get_pluginWindowAttached() const { return pluginWindowAttached_; }
    void set_pluginWindowAttached(bool attached) { pluginWindowAttached_ = attached; }
    // True once the conference has ended, false when the time ran out first.
    bool waitConferenceEnded(std::chrono::milliseconds bound);

protected:
    // The folder of temporary files given to the engine, with a trailing '/'.
    virtual std::string temporaryFolder() const;
    // Runs after a successful start has told the page (out-event 270000).
    virtual void onStarted() {}

    NorvuWebMarshalling marshalling_;

private:
    // False, with one warning per object, for a page whose origin may not script the plug-in.
    bool originAllowed(const char *operation);
    void deliverOutEvent(uint32_t event, const FB::VariantMap &members);
    void initRowHandlers();
    bool processInEventToggleShare();
    void processOutEventUserMessage(const OutEventDescriptor &descriptor, FB::VariantMap &event);
    void processOutEventSubscribing(const OutEventDescriptor &descriptor, FB::VariantMap &event);
    void processOutEventPrivateWsoap(const OutEventDescriptor &descriptor, FB::VariantMap &event);
    void setConferenceFlags(bool inConference);

    std::weak_ptr<NorvuWeb> plugin_;
    FB::BrowserHostPtr host_;
    const std::string origin_;
    const bool originAllowed_;
    std::atomic<bool> originWarned_{false};

    std::atomic<bool> stopping_{false};
    std::atomic<bool> pluginConnected_{false};
    std::atomic<bool> ownsEngine_{false};
    std::atomic<bool> pluginWindowAttached_{false};
    std::atomic<bool> useCallbackForOutEvents_{true};
    std::atomic<bool> inConference_{false};
    std::atomic<bool> stoppingConference_{false};

    // The replay runs once; an out-event the replay itself raises (a log line) passes straight on.
    std::mutex replayLock_;
    std::atomic<bool> outEventCacheReplayed_{false};

    // The page's callback: replaced on the browser thread, read on engine threads.
    mutable std::mutex callbackLock_;
    FB::JSObjectPtr outEventCallbackObject_;
    std::string outEventCallbackMethod_;

    // The last request thread; joined before the next starts and by the destructor.
    std::mutex requestThreadLock_;
    std::thread requestThread_;

    std::mutex conferenceLock_;
    std::condition_variable conferenceChanged_;
};
