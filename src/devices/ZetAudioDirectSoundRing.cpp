// The ring arithmetic and the rate choice of the polled hardware back-end.
#include <cstring>

#include "devices/ZetAudioDirectSound.h"

namespace {

// Twice the largest target is 200 ms, well inside the 500 ms ring, so the wraparound test in the
// poll can tell a wrapped distance from a healthy queue. The first target equals one chunk.
constexpr uint32_t kRingMs = 500;
constexpr uint32_t kChunkMs = 20;
constexpr uint32_t kSilenceAheadMs = 40;
constexpr uint32_t kFirstWriteAheadMs = 20;
constexpr uint32_t kLargestWriteAheadMs = 100;
constexpr uint32_t kWriteAheadStepMs = 5;
constexpr uint32_t kLowestRate = 8000;

// Adding size before subtracting keeps the unsigned sum from going below zero: from 95000 to 1000
// in a ring of 96000 gives 2000. Both offsets must lie inside the ring, and a full lap reads as 0.
uint32_t Distance(uint32_t from, uint32_t to, uint32_t size) { return (to + size - from) % size; }

// Runs use(at, count) over the ring's one or two stretches from offset on.
template <class Use> void Wrapped(uint32_t offset, uint32_t count, uint32_t size, Use use) {
    // At offset 94080 of 96000, 3840 bytes split into 1920 at the end and 1920 from 0. The count
    // must not exceed size, as there is no third stretch.
    const uint32_t first = count < size - offset ? count : size - offset;
    use(offset, 0u, first);
    if (count > first)
        use(0u, first, count - first);
}

} // namespace

ZetBool ZetAudioPlaybackDeviceDirectSoundConstruct_(ZetAudioPlaybackDeviceDirectSound *ds,
                                                    ZetAudioPlaybackDevice *device, uint32_t bits, uint32_t rate,
                                                    uint32_t channels, ZetAllocator *allocator) {
    // Zeroed first because the destructor tests both pointers and is called below when only one
    // allocation has succeeded.
    memset(ds, 0, sizeof *ds);
    ds->device = device;
    ds->mix = ZetAudioPlaybackDeviceGetSamples;
    ds->allocator = allocator;
    ds->bitsPerSample = bits;
    // The rate is cut to whole kHz, so 44100 Hz in 16-bit stereo gives 44 * 2 * 2 = 176 bytes. A
    // rate below 1000 Hz gives 0, which the bufferSize test refuses.
    ds->bytesPerMs = rate / 1000 * (bits / 8) * channels;
    ds->bufferSize = kRingMs * ds->bytesPerMs;
    ds->targetWriteAhead = kFirstWriteAheadMs * ds->bytesPerMs;
    ds->largestWriteAhead = kLargestWriteAheadMs * ds->bytesPerMs;
    if (ds->bufferSize == 0 || bits != 16) {
        ZET_LOG_ERROR(ZetAudioPlaybackDeviceLogCategory(), "No 16-bit ring for %u Hz, %u bits, %u channels", rate,
                      bits, channels);
        return ZET_FALSE;
    }
    ds->ring = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, ds->bufferSize));
    ds->chunk = static_cast<int16_t *>(ZetAllocatorAllocate(allocator, kChunkMs * ds->bytesPerMs));
    if (ds->ring == nullptr || ds->chunk == nullptr) {
        ZET_LOG_ERROR(ZetAudioPlaybackDeviceLogCategory(), "Unable to allocate buffer");
        ZetAudioPlaybackDeviceDirectSoundDestruct_(ds);
        return ZET_FALSE;
    }
    clearBuffer(ds, 0);
    return ZET_TRUE;
}

// The freed sizes come from bufferSize and bytesPerMs, so neither may change while the buffers
// live. Clearing the pointers makes a second call do nothing.
void ZetAudioPlaybackDeviceDirectSoundDestruct_(ZetAudioPlaybackDeviceDirectSound *ds) {
    if (ds->ring != nullptr)
        ZetAllocatorDeallocate(ds->allocator, ds->ring, ds->bufferSize);
    if (ds->chunk != nullptr)
        ZetAllocatorDeallocate(ds->allocator, ds->chunk, kChunkMs * ds->bytesPerMs);
    ds->ring = nullptr;
    ds->chunk = nullptr;
}

// Counts single samples over all channels, not frames: 48000 Hz stereo gives 3840 / 2 = 1920.
uint32_t ZetAudioPlaybackDeviceDirectSoundChunkSamples(const ZetAudioPlaybackDeviceDirectSound *ds) {
    return kChunkMs * ds->bytesPerMs / (ds->bitsPerSample / 8);
}

// Returns the bytes queued between the play cursor and the write offset. If the write offset lies
// short of writeCursor, the device has overtaken the writer: the offset jumps to writeCursor and 0
// is returned, which makes the poll write at once.
uint32_t getPlaySpace(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t playCursor, uint32_t writeCursor) {
    const uint32_t offsetDiff = Distance(playCursor, ds->writeOffset, ds->bufferSize);
    const uint32_t dsDiff = Distance(playCursor, writeCursor, ds->bufferSize);
    if (offsetDiff >= dsDiff)
        return offsetDiff;
    ZET_LOG_WARNING(ZetAudioPlaybackDeviceLogCategory(),
                    "Playback pointer missed write pointer: dsDiff %d offsetDiff %d minBuff: %d",
                    (int)(dsDiff / ds->bytesPerMs), (int)(offsetDiff / ds->bytesPerMs),
                    (int)(ds->targetWriteAhead / ds->bytesPerMs));
    // Each miss buys 5 ms more write-ahead, from 20 ms up to 100 ms. Nothing here lowers it again.
    if (ds->targetWriteAhead < ds->largestWriteAhead)
        ds->targetWriteAhead += kWriteAheadStepMs * ds->bytesPerMs;
    ds->writeOffset = writeCursor % ds->bufferSize;
    return 0;
}

void writeData(ZetAudioPlaybackDeviceDirectSound *ds, const void *data, uint32_t count) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    Wrapped(ds->writeOffset, count, ds->bufferSize,
            [&](uint32_t at, uint32_t from, uint32_t n) { memcpy(ds->ring + at, bytes + from, n); });
    ds->writeOffset = (ds->writeOffset + count) % ds->bufferSize;
}

// Leaves writeOffset alone, so the next chunk overwrites this silence. If the writer is late, the
// stretch it skips holds zeros instead of the previous lap's samples.
void clearBufferAhead(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t count) {
    Wrapped(ds->writeOffset, count, ds->bufferSize, [&](uint32_t at, uint32_t, uint32_t n) { memset(ds->ring + at, 0, n); });
}

void clearBuffer(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t writeOffset) {
    memset(ds->ring, 0, ds->bufferSize);
    ds->writeOffset = writeOffset % ds->bufferSize;
}

// Writes at most one chunk per call. True means the ring was emptied and the caller must restart
// play at offset 0.
ZetBool ZetAudioPlaybackDeviceDirectSoundPoll(ZetAudioPlaybackDeviceDirectSound *ds, uint32_t playCursor,
                                              uint32_t writeCursor) {
    const uint32_t queued = getPlaySpace(ds, playCursor, writeCursor);
    if (queued < ds->targetWriteAhead) {
        const uint32_t samples = ZetAudioPlaybackDeviceDirectSoundChunkSamples(ds);
        // A chunk the mix refuses (too many channels for it) is played as silence.
        if (!ds->mix(ds->device, ds->chunk, samples))
            memset(ds->chunk, 0, (ZetSizeT)samples * sizeof(int16_t));
        writeData(ds, ds->chunk, kChunkMs * ds->bytesPerMs);
        clearBufferAhead(ds, kSilenceAheadMs * ds->bytesPerMs);
        return ZET_FALSE;
    }
    // A 20 ms chunk on top of less than one target stays below two, so more than that means the
    // play cursor has passed the write offset and the distance has wrapped almost a whole lap.
    if (queued > 2 * ds->targetWriteAhead) {
        ZET_LOG_WARNING(ZetAudioPlaybackDeviceLogCategory(),
                        "Player wraparound detected %d ms to play, clean entire buffer", (int)(queued / ds->bytesPerMs));
        // Leaves 20 ms of silence between the restarted play position and the next write.
        clearBuffer(ds, kChunkMs * ds->bytesPerMs);
        return ZET_TRUE;
    }
    return ZET_FALSE;
}

// The position is reduced first because it may equal size or exceed it. Equal offsets mean nothing
// to read, so a full lap also reads as 0.
uint32_t getCapturedSpace(uint32_t readPosition, uint32_t readOffset, uint32_t size) {
    return size == 0 ? 0 : Distance(readOffset, readPosition % size, size);
}

void readData(const uint8_t *ring, uint32_t size, uint32_t *readOffset, void *out, uint32_t count) {
    uint8_t *bytes = static_cast<uint8_t *>(out);
    Wrapped(*readOffset, count, size, [&](uint32_t at, uint32_t to, uint32_t n) { memcpy(bytes + to, ring + at, n); });
    *readOffset = (*readOffset + count) % size;
}

ZetBool ZetAudioCapturerDirectSoundConstruct_(ZetAudioCapturer *capturer, uint32_t rate, uint32_t channels,
                                              ZetAudioDirectSoundTryRate tryRate, void *context) {
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    const char *name = ZetStringCStr(&capturer->name);
    // Halves the rate until one is accepted: 48000, 24000, 12000, then stops because 6000 is below
    // the floor. A rate that starts below 8000 fails without a try.
    for (uint32_t r = rate; r >= kLowestRate; r /= 2) {
        if (tryRate(context, r)) {
            ZET_LOG_DEBUG(category, "Created Direct Sound Capture buffer %s with %d sampleRate", name, (int)r);
            capturer->nativeRate = r;
            capturer->nativeChannels = channels;
            return ZET_TRUE;
        }
        ZET_LOG_WARNING(category, "Unable to create Direct Sound Capture buffer %s with %d sampleRate", name, (int)r);
    }
    return ZET_FALSE;
}
