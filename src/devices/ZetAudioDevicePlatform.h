// The platform operations that the portable microphone and speaker modules
// call; ZetAudioBackEnd.cpp forwards each to the back-end the module copied at
// its initialisation. Internal to src/devices.
#pragma once

#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioPlaybackDevice.h"

ZetBool ZetAudioCapturerInitialize_(void);
void ZetAudioCapturerUninitialize_(void);
ZetBool ZetAudioCapturerConstruct_(ZetAudioCapturer *capturer, void *userData);
void ZetAudioCapturerDestruct_(ZetAudioCapturer *capturer);
// Both give the destination its own platform record; null while the source is started.
ZetAudioCapturer *ZetAudioCapturerConstructCopy_(ZetAudioCapturer *capturer, ZetAudioCapturer *source);
ZetAudioCapturer *ZetAudioCapturerAssign_(ZetAudioCapturer *capturer, ZetAudioCapturer *source);
// Called with the capturer's lock held: opens the physical id's device, fills
// the native rate and channels and starts the capture thread.
ZetBool ZetAudioCapturerStart_(ZetAudioCapturer *capturer);
// Called without the lock: ends and joins the capture thread.
void ZetAudioCapturerStop_(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerIsMasterVolumeSupported_(ZetAudioCapturer *capturer, ZetBool *supported);
ZetBool ZetAudioCapturerIsMasterVolumeSettable_(ZetAudioCapturer *capturer, ZetBool *settable);
ZetBool ZetAudioCapturerSetMasterVolume_(ZetAudioCapturer *capturer, uint32_t percent);
ZetBool ZetAudioCapturerGetMasterVolume_(ZetAudioCapturer *capturer, uint32_t *percent);
ZetBool ZetAudioCapturerIsOsEchoCancellationSupported_(ZetAudioCapturer *capturer, ZetBool *supported);
ZetBool ZetAudioCapturerIsOsEchoCancellationEnabled_(ZetAudioCapturer *capturer, ZetBool *enabled);
ZetBool ZetAudioCapturerIsOsAutoGainSupported_(ZetAudioCapturer *capturer, ZetBool *supported);
ZetBool ZetAudioCapturerIsOsAutoGainEnabled_(ZetAudioCapturer *capturer, ZetBool *enabled);
ZetBool ZetAudioCapturerSetVoiceProcessing_(ZetAudioCapturer *capturer, ZetBool on);
ZetBool ZetAudioCapturerSetAutoGain_(ZetAudioCapturer *capturer, ZetBool on);
ZetBool ZetAudioCapturerGetVoiceProcessing_(ZetAudioCapturer *capturer, ZetBool *on);
ZetBool ZetAudioCapturerGetAutoGain_(ZetAudioCapturer *capturer, ZetBool *on);
ZetBool ZetAudioCapturerSwitchVirtualDevice_(ZetAudioCapturer *capturer, ZetAudioCapturer *target);

ZetBool ZetAudioPlaybackDeviceInitialize_(void);
void ZetAudioPlaybackDeviceUninitialize_(void);
ZetBool ZetAudioPlaybackDeviceConstruct_(ZetAudioPlaybackDevice *device, void *userData);
void ZetAudioPlaybackDeviceDestruct_(ZetAudioPlaybackDevice *device);
ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceConstructCopy_(ZetAudioPlaybackDevice *device,
                                                             ZetAudioPlaybackDevice *source);
ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceAssign_(ZetAudioPlaybackDevice *device,
                                                      ZetAudioPlaybackDevice *source);
// Called with the device's lock held; may replace the rate and channels.
ZetBool ZetAudioPlaybackDeviceStart_(ZetAudioPlaybackDevice *device);
// Called without the lock: ends and joins the playback thread.
void ZetAudioPlaybackDeviceStop_(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceSwitchVirtualDevice_(ZetAudioPlaybackDevice *device, ZetAudioPlaybackDevice *target);
ZetBool ZetAudioPlaybackDeviceGetMode_(ZetAudioPlaybackDevice *device, uint32_t *mode);
ZetBool ZetAudioPlaybackDeviceSetMode_(ZetAudioPlaybackDevice *device, uint32_t mode);
ZetBool ZetAudioPlaybackDeviceShowControlPanel_(ZetAudioPlaybackDevice *device);

// The switch of the back-ends with a default device: stop, take over the
// target's device, start again with the remembered settings.
ZetBool ZetAudioCapturerRestartOnDevice(ZetAudioCapturer *capturer, ZetAudioCapturer *target);
// As above for a speaker, then every stream rebuilt for the restarted device.
ZetBool ZetAudioPlaybackDeviceRestartOnDevice(ZetAudioPlaybackDevice *device, ZetAudioPlaybackDevice *target);
