// An engine library that lacks NorvuClientLogFormatted: the Mac module must refuse it.
#include <cstdint>

// The C linkage keeps the names unmangled, so that a lookup by plain name can find them, and the
// visibility attribute exports them even from a build that hides symbols by default.
#define NINE_EXPORT extern "C" __attribute__((visibility("default")))

NINE_EXPORT bool NorvuClientInitialize(void *, void *, const void *) { return true; }
NINE_EXPORT void NorvuClientUninitialize() {}
NINE_EXPORT bool NorvuClientStart(void *, void *, const void *, uint64_t, const void *, const void *, const void *,
                                  bool) {
    return true;
}
NINE_EXPORT bool NorvuClientStop() { return true; }
// The stubs keep no state, so this stays false even after NorvuClientStart has returned true.
NINE_EXPORT bool NorvuClientIsStarted() { return false; }
NINE_EXPORT bool NorvuClientSendEvent(uint32_t, const void *, uint32_t) { return true; }
NINE_EXPORT int32_t NorvuClientSendRequest(uint32_t, void *, uint32_t) { return 0; }
NINE_EXPORT void NorvuClientLog(int32_t, const char *, int32_t, const char *, const char *) {}
NINE_EXPORT void NorvuClientConsoleLogConfigure(int32_t) {}
