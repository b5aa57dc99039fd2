// A small browser for the plug-in: loads a plug-in module with dlopen, runs
// the browser thread (every call into the plug-in, the queue of asynchronous
// calls and fired events run there), gives each instance its page origin and
// a window in an in-memory window tree, and holds the page's script objects.
// Tests and the command-line driver use it. Every public operation may be
// called from any thread; from the browser thread's own callbacks it runs at once.
// The page clock is real time, or, after useManualClock, moves only by
// advanceClock, which wakes the plug-in's timers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/FbJSAPI.h"
#include "plugin/NorvuPluginEntry.h"

class NorvuPluginHostCore;

// A script object of the page: properties, and methods the page defines.
class NorvuPageObject : public FB::JSObject, public std::enable_shared_from_this<NorvuPageObject> {
public:
    using Method = std::function<FB::variant(const FB::VariantList &)>;
    explicit NorvuPageObject(std::weak_ptr<NorvuPluginHostCore> core) : core_(std::move(core)) {}

    bool HasProperty(const std::string &name) const override;
    FB::variant GetProperty(const std::string &name) const override;
    void SetProperty(const std::string &name, const FB::variant &value) override;
    std::vector<std::string> GetMemberNames() const override;
    // Runs the method on the browser thread later; dropped when there is no such method or the host closed.
    void InvokeAsync(const std::string &method, const FB::VariantList &args) override;

    void setMethod(const std::string &name, Method method);

private:
    std::weak_ptr<NorvuPluginHostCore> core_;
    mutable std::mutex lock_;
    std::map<std::string, FB::variant> properties_;
    std::map<std::string, Method> methods_;
};

class NorvuPluginHost {
public:
    using EventListener = std::function<void(const std::string &name, const FB::VariantList &args)>;

    NorvuPluginHost();
    // Destroys the instances left, shuts the plug-in down and ends the browser thread.
    ~NorvuPluginHost();
    NorvuPluginHost(const NorvuPluginHost &) = delete;
    NorvuPluginHost &operator=(const NorvuPluginHost &) = delete;

    // False, with the reason in error, when the module cannot be loaded or refuses the host.
    bool load(const std::string &path, std::string &error);
    void unload();
    std::string pluginName(const std::string &mimeType);
    std::string pluginDescription(const std::string &mimeType);

    void useManualClock();
    void advanceClock(uint64_t ms);

    // The in-memory window tree; ids are never 0.
    uint32_t createWindow(uint32_t parent, const std::string &title, uint32_t width, uint32_t height);
    uint32_t invalidations(uint32_t window) const;

    // An instance for a page element of the MIME type on a page of the origin; 0 on failure.
    int createInstance(const std::string &mimeType, const std::string &origin);
    void destroyInstance(int instance);
    bool attachWindow(int instance, uint32_t window);
    // The window's new size, told to the instance (also before it is attached).
    bool resizeWindow(int instance, uint32_t window, uint32_t width, uint32_t height);
    bool detachWindow(int instance);

    // Script calls on the instance's root object, run on the browser thread.
    bool invoke(int instance, const std::string &method, const FB::VariantList &args, FB::variant &result,
                std::string &error);
    bool getProperty(int instance, const std::string &name, FB::variant &result, std::string &error);
    bool setProperty(int instance, const std::string &name, const FB::variant &value, std::string &error);
    // The listener runs on the browser thread for each event the instance's root object fires.
    void addEventListener(int instance, EventListener listener);

    std::shared_ptr<NorvuPageObject> createPageObject();
    // Runs the call on the browser thread and waits for it.
    void runOnBrowserThread(std::function<void()> call);
    // Returns once everything posted before has run on the browser thread.
    void drain();

private:
    struct Instance;
    Instance *find(int instance);
    FB::JSAPIPtr scriptable(Instance &instance);
    // Runs call on the instance's scriptable object on the browser thread; false
    // with the error when the instance has none.
    bool withScriptable(int instance, std::string &error, const std::function<bool(FB::JSAPI &)> &call);

    std::shared_ptr<NorvuPluginHostCore> core_;
    void *module_ = nullptr;
    NorvuNpShutdownFunc shutdown_ = nullptr;
    NorvuNpPluginFuncs funcs_ = {};
    int nextInstance_ = 1;
    std::map<int, std::unique_ptr<Instance>> instances_; // browser thread only
};
