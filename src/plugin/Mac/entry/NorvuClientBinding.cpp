// The ten client functions of the Mac module, each forwarding to the engine
// library bound at load. They stay inside the module (its version script
// exports only the entry points), so the engine's own exports are not shadowed.
#include "plugin/Mac/entry/NorvuClientBinding.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "app/NorvuClient.h"

namespace {

// Routes the client calls through a table of function pointers that NorvuClientBind fills from the
// opened library. Binding works on a local table and copies it to g_engine only when all ten
// symbols are found, so the wrappers see either no engine or a complete one. Until then each
// wrapper gives a fixed answer: false, 1 for a request, or nothing for the void calls. The table
// is read without a lock, so binding has to finish before other threads call in.
struct Engine {
    decltype(&NorvuClientInitialize) initialize = nullptr;
    decltype(&NorvuClientUninitialize) uninitialize = nullptr;
    decltype(&NorvuClientStart) start = nullptr;
    decltype(&NorvuClientStop) stop = nullptr;
    decltype(&NorvuClientIsStarted) isStarted = nullptr;
    decltype(&NorvuClientSendEvent) sendEvent = nullptr;
    decltype(&NorvuClientSendRequest) sendRequest = nullptr;
    decltype(&NorvuClientLog) log = nullptr;
    decltype(&NorvuClientLogFormatted) logFormatted = nullptr;
    decltype(&NorvuClientConsoleLogConfigure) consoleLogConfigure = nullptr;
};

// Written once on the first NP_Initialize, before anything calls through it.
Engine g_engine;

// F is deduced from the slot, so the untyped address gets the signature the client header
// declares; dlsym itself checks only the name. A missing symbol leaves the slot null and
// overwrites error, while success leaves error as it was.
template <typename F> bool Bind(void *library, const char *name, F &slot, const std::string &path, std::string &error) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (slot == nullptr)
        error = "NorvuWeb: symbol " + std::string(name) + " not found in " + path;
    return slot != nullptr;
}

} // namespace

bool NorvuClientBind(const std::string &library, std::string &error) {
    // RTLD_NOW resolves the library's undefined functions here, so an unmet dependency fails the
    // load instead of a later call. RTLD_LOCAL keeps the engine's names, which equal the wrappers'
    // names, out of the lookups of libraries loaded later.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read and may return null, so it is called once and the
        // result kept.
        const char *text = dlerror();
        error = "NorvuWeb: library not loaded: " + library + (text != nullptr ? std::string(": ") + text : "");
        return false;
    }
    Engine engine;
    // The chain stops at the first missing symbol, so error names exactly that one.
    if (!Bind(handle, "NorvuClientInitialize", engine.initialize, library, error) ||
        !Bind(handle, "NorvuClientUninitialize", engine.uninitialize, library, error) ||
        !Bind(handle, "NorvuClientStart", engine.start, library, error) ||
        !Bind(handle, "NorvuClientStop", engine.stop, library, error) ||
        !Bind(handle, "NorvuClientIsStarted", engine.isStarted, library, error) ||
        !Bind(handle, "NorvuClientSendEvent", engine.sendEvent, library, error) ||
        !Bind(handle, "NorvuClientSendRequest", engine.sendRequest, library, error) ||
        !Bind(handle, "NorvuClientLog", engine.log, library, error) ||
        !Bind(handle, "NorvuClientLogFormatted", engine.logFormatted, library, error) ||
        !Bind(handle, "NorvuClientConsoleLogConfigure", engine.consoleLogConfigure, library, error)) {
        // Only the local table points into the library at this stage, so unloading it leaves
        // g_engine as it was.
        dlclose(handle);
        return false;
    }
    // The library stays loaded for the life of the process, as a linked one would.
    g_engine = engine;
    return true;
}

extern "C" {

// False means either that no engine is bound or that the engine itself returned false; the caller
// cannot tell which.
bool NorvuClientInitialize(NorvuClientOutEventCallback callback, void *userData, const NorvuClientLogParams *logParams) {
    return g_engine.initialize != nullptr && g_engine.initialize(callback, userData, logParams);
}

void NorvuClientUninitialize(void) {
    if (g_engine.uninitialize != nullptr)
        g_engine.uninitialize();
}

bool NorvuClientStart(NorvuClientOutEventCallback callback, void *userData, const NorvuClientLogParams *logParams,
                      uint64_t parentWindow, const NorvuRect *videoRect, const NorvuClientStringTableParams *strings,
                      const NorvuClientStartParams *startParams, bool roomSystem) {
    return g_engine.start != nullptr &&
           g_engine.start(callback, userData, logParams, parentWindow, videoRect, strings, startParams, roomSystem);
}

bool NorvuClientStop(void) { return g_engine.stop != nullptr && g_engine.stop(); }

bool NorvuClientIsStarted(void) { return g_engine.isStarted != nullptr && g_engine.isStarted(); }

bool NorvuClientSendEvent(uint32_t event, const void *parameter, uint32_t parameterSize) {
    return g_engine.sendEvent != nullptr && g_engine.sendEvent(event, parameter, parameterSize);
}

int32_t NorvuClientSendRequest(uint32_t request, void *record, uint32_t recordSize) {
    // 1: not answerable now, as the engine says before it runs.
    return g_engine.sendRequest != nullptr ? g_engine.sendRequest(request, record, recordSize) : 1;
}

void NorvuClientLog(int32_t level, const char *file, int32_t line, const char *function, const char *message) {
    if (g_engine.log != nullptr)
        g_engine.log(level, file, line, function, message);
}

void NorvuClientLogFormatted(int32_t level, const char *file, int32_t line, const char *function, const char *format,
                             ...) {
    if (g_engine.logFormatted == nullptr || format == nullptr)
        return;
    // A variadic call cannot be passed on: the text is formatted here and handed over as one argument.
    va_list args;
    va_start(args, format);
    va_list sizing;
    // vsnprintf uses up the list it is given, and the arguments are needed twice: once to measure,
    // once to write.
    va_copy(sizing, args);
    // With a null buffer and size 0 this returns the length without the terminator: "%d" with 42
    // gives 2, so the buffer below holds 3 bytes.
    const int length = vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    // A negative length is a formatting error; the message is then dropped, but va_end still has
    // to run.
    if (length >= 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, args);
        // The finished text goes in as an argument to "%s", so a percent sign in it, as in "50%",
        // is not read as a format again.
        g_engine.logFormatted(level, file, line, function, "%s", text.data());
    }
    va_end(args);
}

void NorvuClientConsoleLogConfigure(int32_t mode) {
    if (g_engine.consoleLogConfigure != nullptr)
        g_engine.consoleLogConfigure(mode);
}
}
