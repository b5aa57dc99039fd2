// ALSA device lists. The hints are read afresh at every call; ALSA's own
// configuration (ALSA_CONFIG_PATH) decides what exists.
#include "devices/ZetAudioAlsa.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "devices/ZetAudioBackEnd.h"

namespace {

// ALSA's own diagnostics ("Unknown PCM default" on a machine without a card)
// would go to stderr; they are details of failures we log ourselves.
__attribute__((format(printf, 5, 6))) void LibraryMessage(const char *file, int line, const char *function, int error,
                                                            const char *format, ...) {
    // Longer messages are cut to 511 characters plus the terminator.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (error != 0)
        ZET_LOG_DEBUG(ZetAudioCommonLogCategory(), "ALSA lib %s:%d:(%s) %s: %s", file, line, function, text,
                      snd_strerror(error));
    else
        ZET_LOG_DEBUG(ZetAudioCommonLogCategory(), "ALSA lib %s:%d:(%s) %s", file, line, function, text);
}

// Compares "default" and the server names whole but the two card forms by prefix, so "plughw:1,0"
// is kept while "hw:1,0" and "front:0" are not.
bool Kept(const char *name) {
    static const char *const kServers[] = {"pulse", "pipewire", "jack"};
    if (strcmp(name, "default") == 0 || strncmp(name, "sysdefault:", 11) == 0 || strncmp(name, "plughw:", 7) == 0)
        return true;
    for (const char *server : kServers) {
        if (strcmp(name, server) == 0)
            return true;
    }
    return false;
}

// Entries without an IOID serve both directions.
bool ForDirection(const char *ioid, ZetBool render) {
    return ioid == nullptr || strcmp(ioid, render ? "Output" : "Input") == 0;
}

} // namespace

// ALSA holds one handler for the whole process, so it is set once however many threads call this.
void ZetAudioAlsaRouteLibraryMessages(void) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(LibraryMessage); });
}

ZetBool ZetAudioDeviceManagerCoreAudioProbe(void) {
    snd_pcm_t *pcm = nullptr;
    // Non-blocking, so a PCM that is in use fails at once instead of making the probe wait for it.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return ZET_FALSE;
    snd_pcm_close(pcm);
    return ZET_TRUE;
}

ZetBool ZetAudioAlsaAppendHint(ZetVector_ZetAudioDeviceInfo *list, const char *name, const char *description,
                               const char *ioid, ZetBool render, ZetBool hardware) {
    // A hint that does not belong in the list counts as success, which lets the caller's loop go
    // on to the next one; only a failed append ends it.
    const bool kept = hardware ? strncmp(name, "hw:", 3) == 0 : Kept(name);
    if (!kept || !ForDirection(ioid, render))
        return ZET_TRUE;
    // Without a description the PCM name is split instead. "HDA Intel\nFront speakers" gives the
    // name "HDA Intel" and the manufacturer "Front speakers"; a third line would stay in the
    // manufacturer, because that text runs to the end.
    const char *text = description != nullptr ? description : name;
    const char *newline = strchr(text, '\n');
    ZetString first, second;
    ZetStringConstructCStrLen(&first, text, newline != nullptr ? (ZetSizeT)(newline - text) : strlen(text),
                              list->allocator);
    ZetStringConstructCStr(&second, hardware ? "none" : newline != nullptr ? newline + 1 : "", list->allocator);
    ZetAudioDeviceInfo info;
    ZetBool ok = ZetAudioDeviceInfoConstruct(&info, ZetStringCStr(&first), ZetStringCStr(&second), name,
                                             list->allocator) != nullptr;
    if (ok) {
        ok = ZetVector_ZetAudioDeviceInfoPushBack(list, &info);
        ZetAudioDeviceInfoDestruct(&info);
    }
    ZetStringDestruct(&second);
    ZetStringDestruct(&first);
    return ok;
}

// Fills list from a fresh snapshot of the hints. After a failed append the loop stops, but the
// entries appended so far stay in list.
ZetBool ZetAudioAlsaGetHintedDevices(ZetBool render, ZetBool hardware, ZetVector_ZetAudioDeviceInfo *list) {
    void **hints = nullptr;
    // Card -1 asks for the hints of all cards; the array that comes back ends with a null entry.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0)
        return ZET_FALSE;
    ZetBool ok = ZET_TRUE;
    for (void **hint = hints; ok && *hint != nullptr; ++hint) {
        char *name = snd_device_name_get_hint(*hint, "NAME");
        char *description = snd_device_name_get_hint(*hint, "DESC");
        char *ioid = snd_device_name_get_hint(*hint, "IOID");
        // A hint without a NAME could not be opened later, so it is passed over. The three strings
        // are heap copies made by ALSA, and free accepts those that are null.
        if (name != nullptr)
            ok = ZetAudioAlsaAppendHint(list, name, description, ioid, render, hardware);
        free(name);
        free(description);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
    return ok;
}

ZetBool ZetAudioDeviceManagerCoreAudioGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *list) {
    return ZetAudioAlsaGetHintedDevices(render, ZET_FALSE, list);
}

// The direction does not matter, since ALSA uses the same PCM name for playback and capture.
ZetBool ZetAudioDeviceManagerCoreAudioGetDefaultDeviceId(ZetBool, ZetString *id) {
    return ZetStringAssignCStr(id, "default") != nullptr;
}
