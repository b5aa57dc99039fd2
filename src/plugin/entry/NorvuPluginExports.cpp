// The plug-in module's three exports and the table behind them: the kit's side
// of the host boundary. Each instance wraps one plug-in object and its window;
// nothing thrown inside the plug-in crosses back to the host.
#include <dlfcn.h>

#include <mutex>

#include "plugin/FbTimer.h"
#include "plugin/FbPluginCore.h"
#include "plugin/NorvuPluginEntry.h"
#include "plugin/entry/NorvuPluginPlatform.h"

// Lets a host drive plug-in objects through a table of function pointers. The host finds the
// exports by symbol name, which needs the C linkage and default visibility set here. NP_Initialize
// and NP_Shutdown keep a locked count around the factory's global start and stop, and
// NP_GetEntryPoints fills in the table. Through it the host makes an instance, sends it window
// events, asks for its scriptable object and gives it back to be destroyed.
#define NORVU_NP_EXPORT extern "C" __attribute__((visibility("default")))

struct NorvuNpInstance {
    FB::PluginCorePtr core;
    FB::BrowserHostPtr host;
    std::unique_ptr<FB::PluginWindow> window;
    // Means something only while window is set: a detach resets window but leaves the old id here.
    uint32_t windowId = 0;
    bool attached = false;
};

namespace {

std::mutex g_initLock;
// Counts NP_Initialize calls not yet matched by NP_Shutdown. The factory's global start runs on
// each step from 0 to 1 and its stop on each step from 1 to 0.
int g_initCount = 0;
// Stays true after the last NP_Shutdown, so a successful NorvuNpLoad is not repeated, while a
// refused one is tried again on the next NP_Initialize.
bool g_loaded = false;

NorvuNpInstance *NewInstance(const char *mimeType, const FB::BrowserHostPtr *host) {
    if (mimeType == nullptr || host == nullptr || *host == nullptr)
        return nullptr;
    try {
        auto instance = std::make_unique<NorvuNpInstance>();
        instance->core = getFactoryInstance()->createPlugin(mimeType);
        instance->host = *host;
        // The core gets its host and module path before setReady, so both are in place when it is
        // told to start.
        instance->core->SetHost(instance->host);
        instance->core->setFSPath(NorvuNpModulePath());
        instance->core->setReady();
        // Ownership passes to the host, which must return the pointer through DestroyInstance.
        // Until this line the unique_ptr frees a half-built instance if a step throws.
        return instance.release();
    } catch (const std::exception &) {
        return nullptr;
    }
}

void DestroyInstance(NorvuNpInstance *instance) {
    if (instance == nullptr)
        return;
    try {
        // The kit's order: shutdown while everything is still there, then release.
        instance->core->shutdown();
        instance->core->ClearWindow();
    } catch (const std::exception &) {
    }
    // Members are destroyed in reverse order, which would drop the core last. Resetting it here
    // lets go of it while the window and host still exist.
    instance->core.reset();
    delete instance;
}

// The kit's window for the host's record: made on first sight, then kept up to date.
void SetWindow(NorvuNpInstance &instance, const NorvuNpWindow &window) {
    // A resize for window 7 followed by an attach of window 7 builds one kit window: the second
    // call finds the same id and only updates the size.
    if (instance.window == nullptr || instance.windowId != window.id) {
        instance.window = NorvuNpCreateWindow(window, instance.host);
        instance.windowId = window.id;
        instance.core->SetWindow(instance.window.get());
    }
    instance.window->setWindowSize(window.width, window.height);
}

bool WindowEvent(NorvuNpInstance *instance, NorvuNpWindowEvent event, const NorvuNpWindow *window) {
    if (instance == nullptr)
        return false;
    try {
        switch (event) {
        case NORVU_NP_WINDOW_ATTACHED: {
            // A second attach is refused until a detach clears the flag. A window already built by
            // an earlier resize does not count as attached.
            if (window == nullptr || window->id == 0 || instance->attached)
                return false;
            SetWindow(*instance, *window);
            instance->attached = true;
            FB::AttachedEvent attached;
            return instance->core->HandleEvent(&attached, instance->window.get());
        }
        case NORVU_NP_WINDOW_RESIZED: {
            // The browser may size the window before it attaches it.
            if (window == nullptr || window->id == 0)
                return false;
            SetWindow(*instance, *window);
            FB::ResizedEvent resized;
            return instance->core->HandleEvent(&resized, instance->window.get());
        }
        case NORVU_NP_WINDOW_DETACHED: {
            if (instance->window == nullptr)
                return false;
            FB::DetachedEvent detached;
            const bool handled = instance->core->HandleEvent(&detached, instance->window.get());
            // The core was given a plain pointer to the window, so it must forget it before the
            // reset frees the window.
            instance->core->ClearWindow();
            instance->window.reset();
            instance->attached = false;
            return handled;
        }
        }
    } catch (const std::exception &) {
    }
    return false;
}

bool GetScriptableObject(NorvuNpInstance *instance, FB::JSAPIPtr *object) {
    if (instance == nullptr || object == nullptr)
        return false;
    try {
        *object = instance->core->getRootJSAPI();
        // A plug-in without a root object reports false here, with the caller's pointer left null.
        return *object != nullptr;
    } catch (const std::exception &) {
        return false;
    }
}

void GetPluginName(const char *mimeType, std::string *name) {
    if (name != nullptr)
        *name = getFactoryInstance()->getPluginName(mimeType != nullptr ? mimeType : "");
}

void GetPluginDescription(const char *mimeType, std::string *description) {
    if (description != nullptr)
        *description = getFactoryInstance()->getPluginDescription(mimeType != nullptr ? mimeType : "");
}

} // namespace

std::string NorvuNpModulePath() {
    Dl_info info;
    // Looking up this function's own address finds the module that contains it, not the program
    // that loaded it.
    if (dladdr(reinterpret_cast<void *>(&NorvuNpModulePath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

NORVU_NP_EXPORT NorvuNpError NP_GetEntryPoints(NorvuNpPluginFuncs *funcs) {
    // The caller must set size first. A larger table is accepted, and the size written back tells
    // the host how much this module knows.
    if (funcs == nullptr || funcs->size < sizeof(NorvuNpPluginFuncs))
        return NORVU_NP_INVALID_PARAM;
    funcs->size = sizeof(NorvuNpPluginFuncs);
    funcs->abiVersion = kNorvuNpAbiVersion;
    funcs->newInstance = NewInstance;
    funcs->destroyInstance = DestroyInstance;
    funcs->windowEvent = WindowEvent;
    funcs->getScriptableObject = GetScriptableObject;
    funcs->clockAdvanced = FB::Timer::clockAdvanced;
    funcs->getPluginName = GetPluginName;
    funcs->getPluginDescription = GetPluginDescription;
    return NORVU_NP_NO_ERROR;
}

NORVU_NP_EXPORT NorvuNpError NP_Initialize(const NorvuNpHostFuncs *host) {
    if (host == nullptr || host->size < sizeof(NorvuNpHostFuncs))
        return NORVU_NP_INVALID_PARAM;
    if (host->abiVersion != kNorvuNpAbiVersion)
        return NORVU_NP_INCOMPATIBLE_VERSION;
    // Held through the load check and the factory's global start, so a second caller waits until
    // both are done. Neither may call back into NP_Initialize or NP_Shutdown.
    std::lock_guard<std::mutex> guard(g_initLock);
    if (!g_loaded && !NorvuNpLoad())
        return NORVU_NP_GENERIC_ERROR;
    g_loaded = true;
    // Once per process, before the first instance.
    if (g_initCount++ == 0)
        getFactoryInstance()->globalPluginInitialize();
    return NORVU_NP_NO_ERROR;
}

NORVU_NP_EXPORT NorvuNpError NP_Shutdown(void) {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (g_initCount == 0)
        return NORVU_NP_GENERIC_ERROR;
    // After two NP_Initialize calls the count goes 2, 1, 0, and only the second NP_Shutdown stops
    // the factory.
    if (--g_initCount == 0)
        getFactoryInstance()->globalPluginDeinitialize();
    return NORVU_NP_NO_ERROR;
}
