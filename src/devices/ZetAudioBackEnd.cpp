// The back-end choice and the dispatch of the audio modules' platform
// operations. The choice is made on the thread that initialises the first
// audio module, before any device thread exists; each module copies it into
// its own flag at initialisation. The hardware back-end captures; its
// speakers construct but refuse to start.
#include "devices/ZetAudioBackEnd.h"

#include <strings.h>

#include <cstdlib>

#include "devices/ZetAudioAlsa.h"
#include "devices/ZetAudioDevicePlatform.h"
#include "devices/ZetAudioDirectSound.h"
#include "devices/ZetAudioFake.h"

namespace {

ZetLogCategory gCommonCategory = ZET_LOG_CATEGORY_INVALID;
// Guards gChoice, whose initial value means nothing until this is set.
ZetBool gChoiceMade = ZET_FALSE;
ZetAudioBackEnd gChoice = ZET_AUDIO_BACK_END_HARDWARE;
// Each module keeps its own copy, so an object is destructed by the back-end that constructed it
// even if the process's choice is reset in between.
ZetAudioBackEnd gCapturerBackEnd = ZET_AUDIO_BACK_END_HARDWARE;
ZetAudioBackEnd gPlaybackBackEnd = ZET_AUDIO_BACK_END_HARDWARE;

bool CapturerIsFake() { return gCapturerBackEnd == ZET_AUDIO_BACK_END_FAKE; }
bool PlaybackIsFake() { return gPlaybackBackEnd == ZET_AUDIO_BACK_END_FAKE; }
// The back-ends with a default device switch a started virtual device by restarting it.
bool CapturerHasDefault() { return gCapturerBackEnd != ZET_AUDIO_BACK_END_HARDWARE; }
// True for the synthetic back-end as well as for ALSA.
bool PlaybackHasDefault() { return gPlaybackBackEnd != ZET_AUDIO_BACK_END_HARDWARE; }

const char *ChoiceText(ZetAudioBackEnd backEnd) {
    switch (backEnd) {
    case ZET_AUDIO_BACK_END_ALSA:
        return "ALSA";
    case ZET_AUDIO_BACK_END_HARDWARE:
        return "ALSA hardware devices";
    case ZET_AUDIO_BACK_END_FAKE:
        return "Fake audio";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

} // namespace

// "Fake" must match exactly while "DirectSound" matches in any case: "directsound" picks the
// hardware back-end, but "fake" falls through to the probe result. alsaUsable matters only in that
// last step.
ZetAudioBackEnd ZetAudioBackEndFromText(const char *value, ZetBool alsaUsable) {
    if (value != nullptr && strcmp(value, "Fake") == 0)
        return ZET_AUDIO_BACK_END_FAKE;
    if (value != nullptr && strcasecmp(value, "DirectSound") == 0)
        return ZET_AUDIO_BACK_END_HARDWARE;
    return alsaUsable ? ZET_AUDIO_BACK_END_ALSA : ZET_AUDIO_BACK_END_HARDWARE;
}

// Takes no lock, so the first call has to finish before other threads ask. Later calls return the
// stored choice without reading the environment or probing again.
ZetAudioBackEnd ZetAudioBackEndGet(void) {
    if (gChoiceMade)
        return gChoice;
    const char *value = getenv("NORVU_AUDIO_FRAMEWORK");
    gChoiceMade = ZET_TRUE;
    // Tested ahead of the probe so that a run on synthetic devices does not open a real one.
    const bool fake = value != nullptr && strcmp(value, "Fake") == 0;
    gChoice = ZetAudioBackEndFromText(value, fake ? ZET_FALSE : ZetAudioBackEndAlsaProbe());
    // The text names the capturer even when the playback module is the first to ask.
    ZET_LOG_INFO(gCommonCategory, "ZetAudioCapturer using %s", ChoiceText(gChoice));
    return gChoice;
}

// ALSA gives true, hardware false, and the synthetic back-end depends on what it stands for.
// Asking makes the process's choice if none was made yet.
ZetBool ZetCoreAudioIsSupported(void) {
    const ZetAudioBackEnd backEnd = ZetAudioBackEndGet();
    return backEnd != ZET_AUDIO_BACK_END_HARDWARE && !(backEnd == ZET_AUDIO_BACK_END_FAKE && ZetAudioFakeStandsForHardware())
               ? ZET_TRUE
               : ZET_FALSE;
}
ZetBool ZetAudioBackEndAlsaProbe(void) { return ZetAudioDeviceManagerCoreAudioProbe(); }
// Clears just the flag. The copies held by the modules stay as they are until those modules
// initialise again.
void ZetAudioBackEndReset(void) { gChoiceMade = ZET_FALSE; }

ZetLogCategory ZetAudioCommonLogCategory(void) { return gCommonCategory; }

// Has to run before the first ZetAudioBackEndGet for the choice to be logged under this category.
// The ALSA messages are routed even if registration failed; only the category decides the result.
ZetBool ZetAudioCommonRegisterCategory(void) {
    gCommonCategory = ZetLogRegisterCategory("ZetAudioCommonCoreAudio", "Common Core Audio logging");
    ZetAudioAlsaRouteLibraryMessages();
    return gCommonCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

// Fixes the back-end for every capturer operation below, so it must come before the first capturer
// is constructed.
ZetBool ZetAudioCapturerInitialize_(void) {
    gCapturerBackEnd = ZetAudioBackEndGet();
    return ZET_TRUE;
}

void ZetAudioCapturerUninitialize_(void) {}

// Like the other dispatchers, it tests for synthetic and ALSA, and whatever is left goes to the
// hardware back-end.
ZetBool ZetAudioCapturerConstruct_(ZetAudioCapturer *capturer, void *) {
    if (CapturerIsFake())
        return ZetAudioCapturerFakeConstruct(capturer);
    if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA)
        return ZetAudioCapturerCoreAudioConstruct(capturer);
    return ZetAudioCapturerDirectSoundConstruct(capturer);
}

void ZetAudioCapturerDestruct_(ZetAudioCapturer *capturer) {
    if (CapturerIsFake())
        ZetAudioCapturerFakeDestruct(capturer);
    else if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA)
        ZetAudioCapturerCoreAudioDestruct(capturer);
    else
        ZetAudioCapturerDirectSoundDestruct(capturer);
}

// Called with the source's lock held, which keeps its started flag steady. At most one of the
// three back-end steps runs: the synthetic one copies the source's platform part, while the other
// two build a fresh one. On null the caller undoes the strings and the lock.
ZetAudioCapturer *ZetAudioCapturerConstructCopy_(ZetAudioCapturer *capturer, ZetAudioCapturer *source) {
    if (source->started)
        return nullptr;
    capturer->platform = nullptr;
    if (CapturerIsFake() && !ZetAudioCapturerFakeCopyPlatform(capturer, source))
        return nullptr;
    if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA && !ZetAudioCapturerCoreAudioConstruct(capturer))
        return nullptr;
    if (gCapturerBackEnd == ZET_AUDIO_BACK_END_HARDWARE && !ZetAudioCapturerDirectSoundConstruct(capturer))
        return nullptr;
    return capturer;
}

// Runs before the caller copies any field, so a refusal here leaves those fields of the target
// alone. Outside the synthetic back-end the target keeps the platform part it already has.
ZetAudioCapturer *ZetAudioCapturerAssign_(ZetAudioCapturer *capturer, ZetAudioCapturer *source) {
    if (source->started)
        return nullptr;
    if (CapturerIsFake() && !ZetAudioCapturerFakeCopyPlatform(capturer, source))
        return nullptr;
    return capturer;
}

// The portable start calls this with the capturer's lock held, so a back-end must not wait here
// for a thread that is inside ZetAudioCapturerAddSamples, which needs that lock.
ZetBool ZetAudioCapturerStart_(ZetAudioCapturer *capturer) {
    if (CapturerIsFake())
        return ZetAudioCapturerFakeStart(capturer);
    if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA)
        return ZetAudioCapturerCoreAudioStart(capturer);
    return ZetAudioCapturerDirectSoundStart(capturer);
}

// Called without the capturer's lock, so the capture thread can still take it and finish its last
// block.
void ZetAudioCapturerStop_(ZetAudioCapturer *capturer) {
    if (CapturerIsFake())
        ZetAudioCapturerFakeStop(capturer);
    else if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA)
        ZetAudioCapturerCoreAudioStop(capturer);
    else
        ZetAudioCapturerDirectSoundStop(capturer);
}

ZetBool ZetAudioCapturerIsMasterVolumeSupported_(ZetAudioCapturer *, ZetBool *supported) {
    *supported = ZET_TRUE;
    return ZET_TRUE;
}

// Only the synthetic back-end answers per device; the others report settable without asking the
// device.
ZetBool ZetAudioCapturerIsMasterVolumeSettable_(ZetAudioCapturer *capturer, ZetBool *settable) {
    *settable = CapturerIsFake() ? ZetAudioCapturerFakeIsMasterVolumeSettable(capturer) : ZET_TRUE;
    return ZET_TRUE;
}

ZetBool ZetAudioCapturerSetMasterVolume_(ZetAudioCapturer *capturer, uint32_t percent) {
    if (CapturerIsFake())
        return ZetAudioCapturerFakeSetMasterVolume(capturer, percent);
    if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA)
        return ZetAudioCapturerCoreAudioSetMasterVolume(capturer, percent);
    return ZetAudioCapturerDirectSoundSetMasterVolume(capturer, percent);
}

// Zeroed first, so the caller has a defined value if the back-end fails before writing one.
ZetBool ZetAudioCapturerGetMasterVolume_(ZetAudioCapturer *capturer, uint32_t *percent) {
    *percent = 0;
    if (CapturerIsFake())
        return ZetAudioCapturerFakeGetMasterVolume(capturer, percent);
    if (gCapturerBackEnd == ZET_AUDIO_BACK_END_ALSA)
        return ZetAudioCapturerCoreAudioGetMasterVolume(capturer, percent);
    return ZetAudioCapturerDirectSoundGetMasterVolume(capturer, percent);
}

// The result says whether the question was answered, and the flag carries the answer. Here the
// answer is a plain no, not a failure.
ZetBool ZetAudioCapturerIsOsEchoCancellationSupported_(ZetAudioCapturer *, ZetBool *supported) {
    *supported = ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetAudioCapturerIsOsEchoCancellationEnabled_(ZetAudioCapturer *, ZetBool *enabled) {
    *enabled = ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetAudioCapturerIsOsAutoGainSupported_(ZetAudioCapturer *, ZetBool *supported) {
    *supported = ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetAudioCapturerIsOsAutoGainEnabled_(ZetAudioCapturer *, ZetBool *enabled) {
    *enabled = ZET_FALSE;
    return ZET_TRUE;
}

// Refuses in both directions, on and off. The capturer's start ignores this result, whereas a
// change on a running capturer passes it to the caller with a warning in the log.
ZetBool ZetAudioCapturerSetVoiceProcessing_(ZetAudioCapturer *, ZetBool) { return ZET_FALSE; }
ZetBool ZetAudioCapturerSetAutoGain_(ZetAudioCapturer *, ZetBool) { return ZET_FALSE; }

ZetBool ZetAudioCapturerGetVoiceProcessing_(ZetAudioCapturer *, ZetBool *on) {
    *on = ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetAudioCapturerGetAutoGain_(ZetAudioCapturer *, ZetBool *on) {
    *on = ZET_FALSE;
    return ZET_FALSE;
}

// On the hardware back-end this refuses without touching either capturer. Otherwise the portable
// code stops the capturer and starts it on the target's physical device.
ZetBool ZetAudioCapturerSwitchVirtualDevice_(ZetAudioCapturer *capturer, ZetAudioCapturer *target) {
    return CapturerHasDefault() ? ZetAudioCapturerRestartOnDevice(capturer, target) : ZET_FALSE;
}

// Separate from the capturer's copy, so the two modules may differ if the choice is reset between
// their initialisations.
ZetBool ZetAudioPlaybackDeviceInitialize_(void) {
    gPlaybackBackEnd = ZetAudioBackEndGet();
    return ZET_TRUE;
}

void ZetAudioPlaybackDeviceUninitialize_(void) {}

ZetBool ZetAudioPlaybackDeviceConstruct_(ZetAudioPlaybackDevice *device, void *) {
    if (PlaybackIsFake())
        return ZetAudioPlaybackDeviceFakeConstruct(device);
    if (gPlaybackBackEnd == ZET_AUDIO_BACK_END_ALSA)
        return ZetAudioPlaybackDeviceCoreAudioConstruct(device);
    return ZetAudioPlaybackDeviceDirectSoundConstruct(device);
}

// Must take the same branch as the construction did, which holds as long as the module is not
// initialised again in between.
void ZetAudioPlaybackDeviceDestruct_(ZetAudioPlaybackDevice *device) {
    if (PlaybackIsFake())
        ZetAudioPlaybackDeviceFakeDestruct(device);
    else if (gPlaybackBackEnd == ZET_AUDIO_BACK_END_ALSA)
        ZetAudioPlaybackDeviceCoreAudioDestruct(device);
    else
        ZetAudioPlaybackDeviceDirectSoundDestruct(device);
}

// Only a started source is refused; no back-end is called, unlike in the capturer's copy.
ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceConstructCopy_(ZetAudioPlaybackDevice *device,
                                                             ZetAudioPlaybackDevice *source) {
    return source->started ? nullptr : device;
}

ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceAssign_(ZetAudioPlaybackDevice *device,
                                                      ZetAudioPlaybackDevice *source) {
    return source->started ? nullptr : device;
}

ZetBool ZetAudioPlaybackDeviceStart_(ZetAudioPlaybackDevice *device) {
    if (PlaybackIsFake())
        return ZetAudioPlaybackDeviceFakeStart(device);
    if (gPlaybackBackEnd == ZET_AUDIO_BACK_END_ALSA)
        return ZetAudioPlaybackDeviceCoreAudioStart(device);
    return ZetAudioPlaybackDeviceDirectSoundStart(device);
}

void ZetAudioPlaybackDeviceStop_(ZetAudioPlaybackDevice *device) {
    if (PlaybackIsFake())
        ZetAudioPlaybackDeviceFakeStop(device);
    else if (gPlaybackBackEnd == ZET_AUDIO_BACK_END_ALSA)
        ZetAudioPlaybackDeviceCoreAudioStop(device);
    else
        ZetAudioPlaybackDeviceDirectSoundStop(device);
}

// Same rule as for capturers: without a default device there is nothing to follow, so the switch
// is refused.
ZetBool ZetAudioPlaybackDeviceSwitchVirtualDevice_(ZetAudioPlaybackDevice *device, ZetAudioPlaybackDevice *target) {
    return PlaybackHasDefault() ? ZetAudioPlaybackDeviceRestartOnDevice(device, target) : ZET_FALSE;
}

ZetBool ZetAudioPlaybackDeviceGetMode_(ZetAudioPlaybackDevice *, uint32_t *mode) {
    *mode = ZET_AUDIO_PLAYBACK_MODE_MIXED;
    return ZET_TRUE;
}

// Every mode is refused, including the mixed one that the getter reports.
ZetBool ZetAudioPlaybackDeviceSetMode_(ZetAudioPlaybackDevice *, uint32_t) { return ZET_FALSE; }

// The system's sound settings are not ours to open here; the answer stays the same.
ZetBool ZetAudioPlaybackDeviceShowControlPanel_(ZetAudioPlaybackDevice *) { return ZET_TRUE; }
