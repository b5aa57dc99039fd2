// The polled hardware back-end: the cards' own devices, no plug conversion
// and no default device. Playback keeps a 500 ms ring that the hardware
// pointer plays in a loop and writes ahead of it by a target that grows when
// the pointer overtakes the writer; capture reads whole frames from a 300 ms
// ring, halving the rate until the device grants one. The ring arithmetic
// takes the pointers as arguments so that its rules hold without a device.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"
#include "Os/ZetString.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioPlaybackDevice.h"

typedef ZetBool (*ZetAudioDirectSoundMix)(ZetAudioPlaybackDevice *device, int16_t *samples, uint32_t count);

// Playback platform record. Offsets and targets are in bytes.
typedef struct ZetAudioPlaybackDeviceDirectSound {
    ZetAudioPlaybackDevice *device;
    ZetAudioDirectSoundMix mix; // ZetAudioPlaybackDeviceGetSamples
    ZetAllocator *allocator;
    uint8_t *ring;
    uint32_t bufferSize; // 500 ms
    uint32_t writeOffset;
    uint32_t bitsPerSample;
    uint32_t bytesPerMs; // d
    uint32_t targetWriteAhead;
    uint32_t largestWriteAhead;
    int16_t *chunk; // 20 ms of the mix
} ZetAudioPlaybackDeviceDirectSound;

// Sizes the ring for the format (d = rate / 1000 × bits / 8 × channels, all
// integer) and allocates it, cleared, with the 20 ms chunk; the write-ahead
// starts at 20 ms and may grow to 100 ms.
ZetBool ZetAudioPlaybackDeviceDirectSoundConstruct_(ZetAudioPlaybackDeviceDirectSound *ds,
                                                    ZetAudioPlaybackDevice *device, uint32_t bits, uint32_t rate,
                                                    uint32_t channels, ZetAllocator *allocator);
void ZetAudioPlaybackDeviceDirectSoundDestruct_(ZetAudioPlaybackDeviceDirectSound *ds);
// 20 ms of samples of all channels.
uint32_t ZetAudioPlaybackDeviceDirectSoundChunkSamples(const ZetAudioPlaybackDeviceDirectSound *ds);

// The bytes queued ahead of the play cursor. When the write offset has fallen
// behind the device's write cursor the target grows by 5 ms (up to the
// largest), the offset moves to the write cursor and the answer is 0.
uint32_t getPlaySpace(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t playCursor, uint32_t writeCursor);
// Copies count bytes in at the write offset, wrapping, and advances it.
void writeData(ZetAudioPlaybackDeviceDirectSound *ds, const void *data, uint32_t count);
// Zeroes count bytes after the write offset without moving it.
void clearBufferAhead(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t count);
// Zeroes the whole ring and sets the write offset; the play position goes back to 0.
void clearBuffer(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t writeOffset);
// One poll of the playback thread: below the target 20 ms are mixed (silence
// when the mix refuses them) and written with 40 ms of silence after them;
// more than twice the target queued clears the ring. ZET_TRUE when the play
// position must go back to 0.
ZetBool ZetAudioPlaybackDeviceDirectSoundPoll(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t playCursor,
                                              uint32_t writeCursor);

// The bytes captured past the read offset in a ring of size bytes.
uint32_t getCapturedSpace(uint32_t readPosition, uint32_t readOffset, uint32_t size);
// Copies count bytes from the ring at *readOffset, wrapping, and advances it.
void readData(const uint8_t *ring, uint32_t size, uint32_t *readOffset, void *out, uint32_t count);

// Opens capture at the requested rate, else half of it while that is at
// least 8000 (WARNING for each refusal, DEBUG for the rate that opened), and
// sets the native rate and channels. tryRate answers whether the device
// grants that rate. A request below 8000 fails without a try.
typedef ZetBool (*ZetAudioDirectSoundTryRate)(void *context, uint32_t rate);
ZetBool ZetAudioCapturerDirectSoundConstruct_(ZetAudioCapturer *capturer, uint32_t rate, uint32_t channels,
                                              ZetAudioDirectSoundTryRate tryRate, void *context);

// The hardware devices of one direction ("hw:CARD=…,DEV=…", manufacturer
// "none") and the default: the first of them.
ZetBool ZetAudioDeviceManagerDirectSoundGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *list);
ZetBool ZetAudioDeviceManagerDirectSoundGetDefaultDeviceId(ZetBool render, ZetString *id);

// Capture from a hardware device: S16_LE in the requested channels at the
// first rate the halving grants, a 300 ms buffer, and a thread that reads one
// frame whenever more than a frame is waiting and otherwise looks again in 5 ms.
ZetBool ZetAudioCapturerDirectSoundConstruct(ZetAudioCapturer *capturer);
void ZetAudioCapturerDirectSoundDestruct(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerDirectSoundStart(ZetAudioCapturer *capturer);
void ZetAudioCapturerDirectSoundStop(ZetAudioCapturer *capturer);
// The card's "Capture" mixer element, else its "Mic", as a percent of its
// range; ERROR "Microphone not found." when it has neither.
ZetBool ZetAudioCapturerDirectSoundSetMasterVolume(ZetAudioCapturer *capturer, uint32_t percent);
ZetBool ZetAudioCapturerDirectSoundGetMasterVolume(ZetAudioCapturer *capturer, uint32_t *percent);

// Playback on a hardware device: S16_LE in the device's rate and channels as
// near as granted (they replace the device's), a 500 ms buffer that runs free
// through underruns, and a thread that applies the ring rules above to the
// device's hardware pointer every 5 ms, at once after each write.
ZetBool ZetAudioPlaybackDeviceDirectSoundConstruct(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceDirectSoundDestruct(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceDirectSoundStart(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceDirectSoundStop(ZetAudioPlaybackDevice *device);
// Test seam: devices started from now on read their hardware pointer (frames
// played, counted from any origin) from pointer instead of the PCM; null
// gives it back to the PCM. Set it while no hardware speaker starts.
typedef uint64_t (*ZetAudioDirectSoundPointer)(void *context);
void ZetAudioPlaybackDeviceDirectSoundSetPointer(ZetAudioDirectSoundPointer pointer, void *context);
