// The plug-in object on the kit: its factory, the engine's start-up and
// shut-down once per process, the cache of out-events that arrive before a
// page has connected, and the plug-in window handed to the engine.
// The kit calls everything here on the browser thread, except the caching
// callback (any engine thread) and the repaint (the timer's thread). The cache
// has one lock; a replay takes the whole cache out under it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/NorvuClient.h"
#include "plugin/FbPluginCore.h"
#include "plugin/FbTimer.h"

class NorvuWebAPI;

class PluginFactory : public FB::FactoryBase {
public:
    // A NorvuWebX11 whatever the MIME type.
    FB::PluginCorePtr createPlugin(const std::string &mimetype) override;
    void globalPluginInitialize() override;
    void globalPluginDeinitialize() override;
    std::string getPluginName(const std::string &mimetype) override;
    std::string getPluginDescription(const std::string &mimetype) override;
};

class EventDescriptor {
public:
    virtual ~EventDescriptor() = default;
};

// One out-event kept for later delivery, with its own copy of the parameter.
class CachedOutEventDescriptor : public EventDescriptor {
public:
    // No copy (null, size 0) when param is null or size is 0.
    CachedOutEventDescriptor(uint32_t event, const void *param, uint32_t size);
    CachedOutEventDescriptor(const CachedOutEventDescriptor &other);
    CachedOutEventDescriptor &operator=(const CachedOutEventDescriptor &other);
    CachedOutEventDescriptor(CachedOutEventDescriptor &&) = default;
    CachedOutEventDescriptor &operator=(CachedOutEventDescriptor &&) = default;

    uint32_t getEvent() const { return event_; }
    const uint8_t *getParam() const { return param_.get(); }
    uint32_t getParamSize() const { return paramSize_; }

private:
    std::unique_ptr<uint8_t[]> param_;
    uint32_t paramSize_ = 0;
    uint32_t event_ = 0;
};

// What a replay hands the cached out-events to (the scriptable object).
class OutEventReceiver {
public:
    virtual ~OutEventReceiver() = default;
    virtual void receiveCachedOutEvent(uint32_t event, const void *param, uint32_t size) = 0;
};

class NorvuWeb : public FB::PluginCore {
public:
    // The cache's bound: when full, the oldest engine log lines (201600) go first.
    static constexpr size_t kOutEventCacheMaxEntries = 4096;
    static constexpr size_t kOutEventCacheMaxBytes = 8u << 20;
    static constexpr uint32_t kRepaintDelayMs = 1000;

    NorvuWeb();
    ~NorvuWeb() override;

    bool HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) override;
    void onPluginReady() override;
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;
    bool isWindowless() override { return false; }

    virtual bool onMouseDown(FB::MouseDownEvent *event, FB::PluginWindow *window);
    virtual bool onMouseUp(FB::MouseUpEvent *event, FB::PluginWindow *window);
    virtual bool onMouseMove(FB::MouseMoveEvent *event, FB::PluginWindow *window);
    virtual bool onWindowAttached(FB::AttachedEvent *event, FB::PluginWindow *window);
    virtual bool onWindowDetached(FB::DetachedEvent *event, FB::PluginWindow *window);
    virtual bool onWindowResized(FB::ResizedEvent *event, FB::PluginWindow *window);

    // What the scriptable object reads: the window given to the engine (an X window id, or the
    // Mac shell's view, pointer-sized), the plug-in window, the module path.
    uint64_t getNativeWindow() const { return nativeWindow_; }
    FB::PluginWindow *getPluginWindow() const { return pluginWindow_; }
    const std::string &getPluginPath() const { return getFSPath(); }

    // Log folder, console mode 100 and the engine initialised with the caching callback.
    static void StaticInitialize();
    static void StaticDeinitialize();
    // The log folder StaticInitialize chose ("" when the user has no home).
    static std::string getLogFolder();

    // The engine's callback until a page starts it: keeps the event for the first scriptable object.
    static void norvuClientOutEventCallback(uint32_t event, const void *param, uint32_t size, void *userData);
    // A snapshot of the cache in arrival order.
    static std::vector<CachedOutEventDescriptor> getOutEventCache();
    static void clearOutEventCache();
    // Hands every cached event, oldest first, to the receiver, and the events the caching callback
    // gets from then on, until releaseOutEventTarget: nothing is lost, doubled or reordered.
    static void replayOutEventCache(const std::shared_ptr<OutEventReceiver> &receiver);
    static void releaseOutEventTarget(const OutEventReceiver *receiver);

    // The repaint after a burst of resizes; the timer thread climbs to the top window.
    static void armRepaintTimer(FB::PluginWindow *window);
    static void repaintChromeTopLevelWindow(const FB::BrowserHostPtr &host, uint32_t window);

protected:
    // The scriptable object createJSAPI makes; a platform's plug-in object makes its own kind.
    virtual std::shared_ptr<NorvuWebAPI> makeScriptableObject();
    const std::shared_ptr<NorvuWebAPI> &getScriptableObject() const { return jsapi_; }

    uint64_t nativeWindow_ = 0; // written by the platform's plug-in object

private:
    void sendWindowToEngine(const NorvuRect &rect);

    std::shared_ptr<NorvuWebAPI> jsapi_;
    FB::PluginWindow *pluginWindow_ = nullptr;
};

// The Linux plug-in object: takes the X window id on attach.
class NorvuWebX11 : public NorvuWeb {
public:
    bool HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) override;
    virtual bool onWindowAttached(FB::AttachedEvent *event, FB::PluginWindowX11 *window);
    virtual bool onWindowDetached(FB::DetachedEvent *event, FB::PluginWindowX11 *window);
    using NorvuWeb::onWindowAttached;
    using NorvuWeb::onWindowDetached;
};

// Log lines of the plug-in go through the engine, as the engine's own do.
#define NORVU_WEB_LOG(level, ...) NorvuClientLogFormatted((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
