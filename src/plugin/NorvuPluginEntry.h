// The entry points of a plug-in module and what they exchange with the host
// that loads it. A plug-in exports exactly NP_GetEntryPoints, NP_Initialize and
// NP_Shutdown with C linkage; everything else travels in the tables below.
// Host and plug-in are built together: the tables carry the kit's C++ script
// values and host interface, and nothing is ever thrown across them.
// Order: NP_Initialize (once per process and load, counted), NP_GetEntryPoints,
// instances and their window events on the host's browser thread, NP_Shutdown
// after the last instance.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/FbBrowserHost.h"
#include "plugin/FbJSAPI.h"

extern "C" {

enum NorvuNpError : int32_t {
    NORVU_NP_NO_ERROR = 0,
    NORVU_NP_GENERIC_ERROR = 1,
    NORVU_NP_INVALID_PARAM = 2,
    NORVU_NP_INCOMPATIBLE_VERSION = 3,
};

// Raised whenever the table changes shape.
constexpr uint32_t kNorvuNpAbiVersion = 1;

struct NorvuNpHostFuncs {
    uint32_t size;
    uint32_t abiVersion;
};

// The plug-in window as the host gives it: its 32-bit id and size.
struct NorvuNpWindow {
    uint32_t id;
    uint32_t width;
    uint32_t height;
};

enum NorvuNpWindowEvent : uint32_t {
    NORVU_NP_WINDOW_ATTACHED = 1,
    NORVU_NP_WINDOW_RESIZED = 2,
    NORVU_NP_WINDOW_DETACHED = 3,
};

struct NorvuNpInstance;

struct NorvuNpPluginFuncs {
    uint32_t size;
    uint32_t abiVersion;
    // A new instance for the page element of this MIME type; host gives origin, thread and windows. Null on failure.
    NorvuNpInstance *(*newInstance)(const char *mimeType, const FB::BrowserHostPtr *host);
    // Shuts the instance down and releases it.
    void (*destroyInstance)(NorvuNpInstance *instance);
    // The window record is read during the call only; the result is whether the plug-in handled the event.
    bool (*windowEvent)(NorvuNpInstance *instance, NorvuNpWindowEvent event, const NorvuNpWindow *window);
    // The instance's root scriptable object.
    bool (*getScriptableObject)(NorvuNpInstance *instance, FB::JSAPIPtr *object);
    // The host's clock moved: waiting timers read it again.
    void (*clockAdvanced)(void);
    // The plug-in's name and description for a MIME type.
    void (*getPluginName)(const char *mimeType, std::string *name);
    void (*getPluginDescription)(const char *mimeType, std::string *description);
};

typedef NorvuNpError (*NorvuNpGetEntryPointsFunc)(NorvuNpPluginFuncs *funcs);
typedef NorvuNpError (*NorvuNpInitializeFunc)(const NorvuNpHostFuncs *host);
typedef NorvuNpError (*NorvuNpShutdownFunc)(void);
}
