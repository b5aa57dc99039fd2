// ALSA device lists. The hints are read afresh at every call; ALSA's own
// configuration (ALSA_CONFIG_PATH) decides what exists.
#include "devices/ZetAudioAlsa.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>

namespace {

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

ZetBool ZetAudioDeviceManagerCoreAudioProbe(void) {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return ZET_FALSE;
    snd_pcm_close(pcm);
    return ZET_TRUE;
}

ZetBool ZetAudioDeviceManagerCoreAudioGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *list) {
    void **hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0)
        return ZET_FALSE;
    ZetBool ok = ZET_TRUE;
    for (void **hint = hints; ok && *hint != nullptr; ++hint) {
        char *name = snd_device_name_get_hint(*hint, "NAME");
        char *description = snd_device_name_get_hint(*hint, "DESC");
        char *ioid = snd_device_name_get_hint(*hint, "IOID");
        if (name != nullptr && Kept(name) && ForDirection(ioid, render)) {
            const char *text = description != nullptr ? description : name;
            const char *newline = strchr(text, '\n');
            ZetString first, second;
            ZetStringConstructCStrLen(&first, text, newline != nullptr ? (ZetSizeT)(newline - text) : strlen(text),
                                      list->allocator);
            ZetStringConstructCStr(&second, newline != nullptr ? newline + 1 : "", list->allocator);
            ZetAudioDeviceInfo info;
            ok = ZetAudioDeviceInfoConstruct(&info, ZetStringCStr(&first), ZetStringCStr(&second), name,
                                             list->allocator) != nullptr;
            if (ok) {
                ok = ZetVector_ZetAudioDeviceInfoPushBack(list, &info);
                ZetAudioDeviceInfoDestruct(&info);
            }
            ZetStringDestruct(&second);
            ZetStringDestruct(&first);
        }
        free(name);
        free(description);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
    return ok;
}

ZetBool ZetAudioDeviceManagerCoreAudioGetDefaultDeviceId(ZetBool, ZetString *id) {
    return ZetStringAssignCStr(id, "default") != nullptr;
}
