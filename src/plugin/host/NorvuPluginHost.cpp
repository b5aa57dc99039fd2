// The plug-in host: browser thread, window tree, page clock and page objects.
// The core lives as long as anything the plug-in holds (its BrowserHost and
// page objects keep it), and refuses posts once closed.
#include "plugin/host/NorvuPluginHost.h"

#include <dlfcn.h>

#include <chrono>
#include <future>

// Plays the browser for a plug-in module, with one thread standing for the browser's main thread.
// Calls that touch the plug-in go through runOnBrowserThread, which waits for them, so the module
// table and the instance map are used on that thread alone and need no lock. Plug-in events and
// page method calls use the same queue without waiting. One mutex guards the core's queue, clock
// and window records, and it is released while a queued call runs. The core must be closed before
// its last reference goes, because it owns a running thread.
class NorvuPluginHostCore : public std::enable_shared_from_this<NorvuPluginHostCore> {
public:
    struct Window {
        uint32_t parent;
        std::string title;
        uint32_t width;
        uint32_t height;
        uint32_t invalidations;
    };

    NorvuPluginHostCore() : thread_([this] { run(); }) {}

    // Calls already queued still run, since the thread returns only when the queue is empty, and
    // the join waits for them. A repeated close finds nothing to join. It must not run on the
    // browser thread, which cannot join itself.
    void close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // True means the call will be run: closed_ is tested and the call queued under one lock, and
    // run() empties the queue before it ends. False means the call was dropped.
    bool post(std::function<void()> call) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_)
                return false;
            queue_.push_back(std::move(call));
        }
        changed_.notify_all();
        return true;
    }

    bool isBrowserThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    uint64_t nowMs() const {
        std::lock_guard<std::mutex> guard(lock_);
        if (manualClock_)
            return manualMs_;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    // Time jumps from the steady clock to manualMs_, which is 0 unless advance ran earlier. With
    // advances of 50 and 20, nowMs then gives 70.
    void useManualClock() {
        std::lock_guard<std::mutex> guard(lock_);
        manualClock_ = true;
    }
    // The sum grows even while the steady clock is in use, but nowMs ignores it until
    // useManualClock.
    void advance(uint64_t ms) {
        std::lock_guard<std::mutex> guard(lock_);
        manualMs_ += ms;
    }

    uint32_t addWindow(const Window &window) {
        std::lock_guard<std::mutex> guard(lock_);
        const uint32_t id = nextWindow_++;
        windows_[id] = window;
        return id;
    }
    // Runs f under the lock, with null for an unknown id. As the mutex is not recursive, f must
    // not call the core's other locking methods or the plug-in, and it should copy out what it
    // needs rather than keep the pointer.
    template <typename F> auto withWindow(uint32_t id, F f) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = windows_.find(id);
        return f(it != windows_.end() ? const_cast<Window *>(&it->second) : nullptr);
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            // The condition is tested before sleeping, so a post or close that came before the
            // wait is not missed, and a spurious wake-up goes back to sleep.
            changed_.wait(guard, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty())
                return; // closed and nothing left
            std::function<void()> call = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked so that the call may itself post, read the clock or look up a window, each
            // of which takes this mutex.
            guard.unlock();
            call();
            guard.lock();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
    bool manualClock_ = false;
    uint64_t manualMs_ = 0;
    uint32_t nextWindow_ = 0x00400001; // X-like ids
    std::map<uint32_t, Window> windows_;
    std::thread thread_; // last: starts once the rest is built
};

namespace {

// What one instance's plug-in object sees of the browser.
class InstanceBrowserHost : public FB::BrowserHost {
public:
    // The shared core lets the plug-in keep this object after the NorvuPluginHost is gone. Posts
    // then return false, while clock and window queries still answer.
    InstanceBrowserHost(std::shared_ptr<NorvuPluginHostCore> core, std::string origin)
        : core_(std::move(core)), origin_(std::move(origin)) {}
    bool isMainThread() const override { return core_->isBrowserThread(); }
    bool ScheduleOnMainThread(std::function<void()> call) override { return core_->post(std::move(call)); }
    std::string getPageOrigin() const override { return origin_; }
    void freeRetainedObjects() override {}
    uint64_t getMonotonicMs() const override { return core_->nowMs(); }
    uint32_t getParentWindow(uint32_t window) const override {
        return core_->withWindow(window, [](auto *w) { return w != nullptr ? w->parent : 0u; });
    }
    std::string getWindowTitle(uint32_t window) const override {
        return core_->withWindow(window, [](auto *w) { return w != nullptr ? w->title : std::string(); });
    }
    void invalidateWindow(uint32_t window) override {
        core_->withWindow(window, [](auto *w) {
            if (w != nullptr)
                ++w->invalidations;
            return 0;
        });
    }

private:
    std::shared_ptr<NorvuPluginHostCore> core_;
    const std::string origin_;
};

} // namespace

// ---- Page objects ----

bool NorvuPageObject::HasProperty(const std::string &name) const {
    std::lock_guard<std::mutex> guard(lock_);
    return properties_.count(name) != 0;
}

// A missing name gives an empty variant; HasProperty tells that apart from a stored empty value.
FB::variant NorvuPageObject::GetProperty(const std::string &name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = properties_.find(name);
    return it != properties_.end() ? it->second : FB::variant();
}

void NorvuPageObject::SetProperty(const std::string &name, const FB::variant &value) {
    std::lock_guard<std::mutex> guard(lock_);
    properties_[name] = value;
}

std::vector<std::string> NorvuPageObject::GetMemberNames() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> names;
    for (const auto &p : properties_)
        names.push_back(p.first);
    return names;
}

// Returns before the method runs and reports no result. The call is dropped without notice if the
// core is gone or closed, if this object dies first, or if no such method exists by then.
void NorvuPageObject::InvokeAsync(const std::string &method, const FB::VariantList &args) {
    std::shared_ptr<NorvuPluginHostCore> core = core_.lock();
    if (core == nullptr)
        return;
    // The method is looked up when the call runs, as a page would.
    std::weak_ptr<NorvuPageObject> self = weak_from_this();
    core->post([self, method, args] {
        if (std::shared_ptr<NorvuPageObject> object = self.lock()) {
            Method call;
            {
                // The method is copied out and the lock released before the call, so the method
                // may read or set properties on this same object.
                std::lock_guard<std::mutex> guard(object->lock_);
                auto it = object->methods_.find(method);
                if (it == object->methods_.end())
                    return;
                call = it->second;
            }
            call(args);
        }
    });
}

// A call queued earlier by InvokeAsync gets the new method if it has not been looked up yet.
void NorvuPageObject::setMethod(const std::string &name, Method method) {
    std::lock_guard<std::mutex> guard(lock_);
    methods_[name] = std::move(method);
}

// ---- The host ----

struct NorvuPluginHost::Instance {
    NorvuNpInstance *plugin = nullptr;
    FB::JSAPIPtr scriptable;
    // Shared with the event sink and with events still in the queue, so the list outlives the
    // instance when such events run late. It has no lock: adding and calling listeners both happen
    // on the browser thread.
    std::shared_ptr<std::vector<EventListener>> sharedListeners = std::make_shared<std::vector<EventListener>>();
};

NorvuPluginHost::NorvuPluginHost() : core_(std::make_shared<NorvuPluginHostCore>()) {}

NorvuPluginHost::~NorvuPluginHost() {
    // Unloading needs the browser thread. After close() the post would be refused and the plug-in
    // would never be shut down.
    unload();
    core_->close();
}

void NorvuPluginHost::runOnBrowserThread(std::function<void()> call) {
    // Queuing and waiting from the browser thread itself would block for ever, so nested calls run
    // directly. This is how unload can use destroyInstance.
    if (core_->isBrowserThread()) {
        call();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Capturing the locals by reference works because this function waits until the call has
    // finished. When the post is refused the call never runs and the caller's result keeps its
    // default, such as false or id 0.
    if (!core_->post([&] {
            call();
            done.set_value();
        }))
        return;
    finished.wait();
}

// The queue is first in, first out, so whatever was posted before this empty call has run when it
// returns. Work that those calls posted in turn may still be waiting. On the browser thread it
// returns at once and empties nothing.
void NorvuPluginHost::drain() { runOnBrowserThread([] {}); }

// On failure error says why and the host is left as it was, so another load may be tried.
bool NorvuPluginHost::load(const std::string &path, std::string &error) {
    bool ok = false;
    runOnBrowserThread([&] {
        if (module_ != nullptr) {
            error = "a plug-in is loaded already";
            return;
        }
        // Kept in memory after unload: objects it made may outlive the host's last call.
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (module == nullptr) {
            const char *text = dlerror();
            error = text != nullptr ? text : "dlopen failed";
            return;
        }
        auto getEntryPoints = reinterpret_cast<NorvuNpGetEntryPointsFunc>(dlsym(module, "NP_GetEntryPoints"));
        auto initialize = reinterpret_cast<NorvuNpInitializeFunc>(dlsym(module, "NP_Initialize"));
        auto shutdown = reinterpret_cast<NorvuNpShutdownFunc>(dlsym(module, "NP_Shutdown"));
        if (getEntryPoints == nullptr || initialize == nullptr || shutdown == nullptr) {
            error = "not a plug-in module: " + path;
            dlclose(module);
            return;
        }
        NorvuNpHostFuncs hostFuncs = {sizeof(NorvuNpHostFuncs), kNorvuNpAbiVersion};
        // The module checks the size and ABI version in this record before it starts anything.
        if (initialize(&hostFuncs) != NORVU_NP_NO_ERROR) {
            error = "the plug-in refused to initialise";
            dlclose(module);
            return;
        }
        NorvuNpPluginFuncs funcs = {};
        // The module refuses a table whose size is smaller than its own, so this must be set
        // before the call.
        funcs.size = sizeof funcs;
        if (getEntryPoints(&funcs) != NORVU_NP_NO_ERROR || funcs.abiVersion != kNorvuNpAbiVersion) {
            error = "the plug-in gave no usable entry points";
            // NP_Initialize has succeeded by now, so its count in the module must be taken back
            // before the handle is closed.
            shutdown();
            dlclose(module);
            return;
        }
        // Stored only after every check has passed: a non-null module_ therefore means funcs_ and
        // shutdown_ can be used.
        module_ = module;
        shutdown_ = shutdown;
        funcs_ = funcs;
        ok = true;
    });
    return ok;
}

void NorvuPluginHost::unload() {
    runOnBrowserThread([&] {
        if (module_ == nullptr)
            return;
        // destroyInstance erases the entry, so the loop takes the first one afresh each time
        // instead of holding an iterator. All instances must go before the module is shut down.
        while (!instances_.empty())
            destroyInstance(instances_.begin()->first);
        shutdown_();
        dlclose(module_);
        module_ = nullptr;
        shutdown_ = nullptr;
        // Clears clockAdvanced too, so a later advanceClock moves the time and calls nothing.
        funcs_ = {};
    });
}

// Empty when no module is loaded.
std::string NorvuPluginHost::pluginName(const std::string &mimeType) {
    std::string name;
    runOnBrowserThread([&] {
        if (module_ != nullptr)
            funcs_.getPluginName(mimeType.c_str(), &name);
    });
    return name;
}

std::string NorvuPluginHost::pluginDescription(const std::string &mimeType) {
    std::string description;
    runOnBrowserThread([&] {
        if (module_ != nullptr)
            funcs_.getPluginDescription(mimeType.c_str(), &description);
    });
    return description;
}

void NorvuPluginHost::useManualClock() { core_->useManualClock(); }

void NorvuPluginHost::advanceClock(uint64_t ms) {
    // Time moves before the plug-in is told, so a manual clock read from the callback shows the
    // new time.
    core_->advance(ms);
    void (*clockAdvanced)(void) = nullptr;
    // The pointer is read on the browser thread, where load and unload change it, but it is called
    // on the thread that called advanceClock.
    runOnBrowserThread([&] { clockAdvanced = funcs_.clockAdvanced; });
    if (clockAdvanced != nullptr)
        clockAdvanced();
}

// Only adds a record to the core. No instance hears of the window until attachWindow or
// resizeWindow names it.
uint32_t NorvuPluginHost::createWindow(uint32_t parent, const std::string &title, uint32_t width, uint32_t height) {
    return core_->addWindow(NorvuPluginHostCore::Window{parent, title, width, height, 0});
}

uint32_t NorvuPluginHost::invalidations(uint32_t window) const {
    return core_->withWindow(window, [](auto *w) { return w != nullptr ? w->invalidations : 0u; });
}

NorvuPluginHost::Instance *NorvuPluginHost::find(int instance) {
    auto it = instances_.find(instance);
    return it != instances_.end() ? it->second.get() : nullptr;
}

// Returns 0 when no module is loaded or the plug-in makes no object. The origin is fixed here for
// the life of the instance.
int NorvuPluginHost::createInstance(const std::string &mimeType, const std::string &origin) {
    int id = 0;
    runOnBrowserThread([&] {
        if (module_ == nullptr)
            return;
        FB::BrowserHostPtr host = std::make_shared<InstanceBrowserHost>(core_, origin);
        NorvuNpInstance *plugin = funcs_.newInstance(mimeType.c_str(), &host);
        if (plugin == nullptr)
            return;
        auto instance = std::make_unique<Instance>();
        instance->plugin = plugin;
        id = nextInstance_++;
        instances_[id] = std::move(instance);
    });
    return id;
}

void NorvuPluginHost::destroyInstance(int instance) {
    runOnBrowserThread([&] {
        auto it = instances_.find(instance);
        if (it == instances_.end())
            return;
        // Taken out of the map first, so find no longer returns this instance while it is being
        // torn down.
        std::unique_ptr<Instance> gone = std::move(it->second);
        instances_.erase(it);
        // The sink goes first, so events fired during the teardown no longer reach the page. The
        // host's reference to the scriptable object is then dropped before the plug-in is
        // destroyed.
        if (gone->scriptable != nullptr)
            gone->scriptable->SetEventSink(nullptr);
        gone->scriptable.reset();
        funcs_.destroyInstance(gone->plugin);
    });
}

bool NorvuPluginHost::attachWindow(int instance, uint32_t window) {
    bool handled = false;
    runOnBrowserThread([&] {
        Instance *found = find(instance);
        if (found == nullptr)
            return;
        NorvuNpWindow record = {window, 0, 0};
        // Only the size is copied under the lock. The event is sent after it is released, because
        // the plug-in may ask for the window's parent or title while handling it. An unknown
        // window is still sent, as 0 by 0.
        core_->withWindow(window, [&](auto *w) {
            if (w != nullptr) {
                record.width = w->width;
                record.height = w->height;
            }
            return 0;
        });
        handled = funcs_.windowEvent(found->plugin, NORVU_NP_WINDOW_ATTACHED, &record);
    });
    return handled;
}

bool NorvuPluginHost::resizeWindow(int instance, uint32_t window, uint32_t width, uint32_t height) {
    bool handled = false;
    // The record changes before the plug-in hears of it, and does so even when the instance is
    // unknown.
    core_->withWindow(window, [&](auto *w) {
        if (w != nullptr) {
            w->width = width;
            w->height = height;
        }
        return 0;
    });
    runOnBrowserThread([&] {
        Instance *found = find(instance);
        if (found == nullptr)
            return;
        NorvuNpWindow record = {window, width, height};
        handled = funcs_.windowEvent(found->plugin, NORVU_NP_WINDOW_RESIZED, &record);
    });
    return handled;
}

// Needs no window id, since an instance has at most one window. False also covers an unknown
// instance or one without a window.
bool NorvuPluginHost::detachWindow(int instance) {
    bool handled = false;
    runOnBrowserThread([&] {
        if (Instance *found = find(instance))
            handled = funcs_.windowEvent(found->plugin, NORVU_NP_WINDOW_DETACHED, nullptr);
    });
    return handled;
}

// Must run on the browser thread. The object is asked for on first use and kept, so the sink is
// set once; a failed request is repeated on the next use.
FB::JSAPIPtr NorvuPluginHost::scriptable(Instance &instance) {
    if (instance.scriptable == nullptr && funcs_.getScriptableObject(instance.plugin, &instance.scriptable)) {
        // Fired events reach the page's listeners on the browser thread, whichever thread fired them.
        std::weak_ptr<NorvuPluginHostCore> core = core_;
        std::shared_ptr<std::vector<EventListener>> listeners = instance.sharedListeners;
        instance.scriptable->SetEventSink([core, listeners](const std::string &name, const FB::VariantList &args) {
            if (std::shared_ptr<NorvuPluginHostCore> alive = core.lock())
                alive->post([listeners, name, args] {
                    for (const EventListener &listener : *listeners)
                        listener(name, args);
                });
        });
    }
    return instance.scriptable;
}

// The shared path for invoke, getProperty and setProperty. False means either that there is no
// object, with error set here, or that the call itself returned false.
bool NorvuPluginHost::withScriptable(int instance, std::string &error,
                                     const std::function<bool(FB::JSAPI &)> &call) {
    bool ok = false;
    runOnBrowserThread([&] {
        Instance *found = find(instance);
        FB::JSAPIPtr object = found != nullptr ? scriptable(*found) : nullptr;
        if (object == nullptr) {
            error = "no scriptable object";
            return;
        }
        ok = call(*object);
    });
    return ok;
}

bool NorvuPluginHost::invoke(int instance, const std::string &method, const FB::VariantList &args,
                             FB::variant &result, std::string &error) {
    return withScriptable(instance, error,
                          [&](FB::JSAPI &object) { return object.Invoke(method, args, result, error); });
}

bool NorvuPluginHost::getProperty(int instance, const std::string &name, FB::variant &result, std::string &error) {
    return withScriptable(instance, error, [&](FB::JSAPI &object) { return object.GetProperty(name, result, error); });
}

bool NorvuPluginHost::setProperty(int instance, const std::string &name, const FB::variant &value,
                                  std::string &error) {
    return withScriptable(instance, error, [&](FB::JSAPI &object) { return object.SetProperty(name, value, error); });
}

// Works before the scriptable object exists, because the sink later takes this same list. An
// unknown instance drops the listener without notice.
void NorvuPluginHost::addEventListener(int instance, EventListener listener) {
    runOnBrowserThread([&] {
        if (Instance *found = find(instance))
            found->sharedListeners->push_back(std::move(listener));
    });
}

// Must be made as a shared_ptr: InvokeAsync takes a weak reference to the object, and that would
// be empty otherwise.
std::shared_ptr<NorvuPageObject> NorvuPluginHost::createPageObject() {
    return std::make_shared<NorvuPageObject>(core_);
}
