// The raw video file capturer: record reading, preload, streaming with a
// buffer thread, loop mode, ReadAll and ReadFileInfo. The queue is guarded by
// queueLock; the delivery thread waits on queueChanged while too few frames
// are queued, and stop wakes it there. Callbacks run with no lock held.
#include "devices/ZetFileCapturer.h"

#include <cstdlib>
#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetSimpleLexer.h"
#include "Os/ZetTime.h"
#include "devices/ZetVideoCapturerFormats.h"

namespace {

// Plays back a file of records, each a text header line followed directly by the frame's bytes.
// Start preloads records into the queue, and that decides the mode: if the file ends first,
// LoopThread repeats the queued records from memory; otherwise BufferThread keeps reading,
// rewinding at the end, while StreamingThread takes frames from the front. Stop clears the running
// flag, joins the threads, and only then empties the queue and closes the file, since the threads
// use both. ReadAll runs the same record reader without threads or pacing.
ZetLogCategory gFileCapturerCategory = ZET_LOG_CATEGORY_INVALID;
int32_t gFileCapturerCounter = 0;

// A queued record: the frame references bytes it owns.
struct QueuedFrame {
    ZetFileCapturerRecord record;
    // Holds record.size bytes, the size FreeQueued gives back to the allocator.
    uint8_t *bytes;
};

// Leading decimal digits with an optional sign; false when there are none.
bool ParseInteger(const char *text, int64_t *out) {
    const char *p = text;
    bool negative = *p == '-';
    if (negative || *p == '+')
        ++p;
    int64_t value = 0;
    const char *digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before multiplying, so that value * 10 + 9 cannot pass INT64_MAX; signed overflow
        // would be undefined. A few of the largest representable numbers are refused as well. Text
        // after the digits is ignored: "12ab" gives 12.
        if (value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*p - '0');
    }
    if (p == digits)
        return false;
    *out = negative ? -value : value;
    return true;
}

// End means the file stopped cleanly before a new header line. Invalid covers the rest: a
// malformed or cut record, but also a failed allocation.
enum class Read { Record, End, Invalid };

// Reads one header line of at most 99 characters into line.
Read ReadLine(FILE *file, char (&line)[ZET_FILE_CAPTURER_MAX_LINE + 1]) {
    size_t n = 0;
    for (;;) {
        // An int, so that EOF stays distinct from the byte 0xFF.
        int c = fgetc(file);
        if (c == EOF)
            return n == 0 ? Read::End : Read::Invalid;
        if (c == '\n') {
            line[n] = '\0';
            return Read::Record;
        }
        // Tested after the newline, so a line of exactly the maximum length still passes and the
        // last slot is left for the terminator. The rest of a longer line stays unread, and the
        // next call continues inside it.
        if (n == ZET_FILE_CAPTURER_MAX_LINE)
            return Read::Invalid;
        line[n++] = (char)c;
    }
}

void FreeQueued(ZetAllocator *allocator, QueuedFrame *queued) {
    // The bytes go first, because their size is stored in the block freed next.
    ZetAllocatorDeallocate(allocator, queued->bytes, queued->record.size);
    ZetAllocatorDeallocate(allocator, queued, sizeof *queued);
}

// Reads the next record into a new queued frame.
Read ReadRecord(ZetFileCapturer *capturer, QueuedFrame **out) {
    char line[ZET_FILE_CAPTURER_MAX_LINE + 1];
    Read result = ReadLine(capturer->file, line);
    if (result != Read::Record)
        return result;
    ZetFileCapturerRecord record;
    if (!ZetFileCapturerParseRecordLine(line, ZET_TRUE, &record)) {
        ZET_LOG_WARNING(gFileCapturerCategory, "Invalid record: %s", line);
        return Read::Invalid;
    }
    // Published when the record is read, not when it is delivered. In streaming mode the buffer
    // thread writes it while the delivery thread reads it, hence the atomic; the pace follows the
    // record read last.
    capturer->frameInterval = record.interval;
    auto *queued = static_cast<QueuedFrame *>(ZetAllocatorAllocate(capturer->allocator, sizeof(QueuedFrame)));
    if (queued == nullptr)
        return Read::Invalid;
    queued->record = record;
    queued->bytes = static_cast<uint8_t *>(ZetAllocatorAllocate(capturer->allocator, record.size));
    // A short read means the file ended inside the record. The end-of-file flag is then set, which
    // BufferThread tests to know that it must rewind.
    if (queued->bytes == nullptr || fread(queued->bytes, 1, record.size, capturer->file) != record.size) {
        if (queued->bytes != nullptr)
            ZET_LOG_WARNING(gFileCapturerCategory, "Record cut short: %s", line);
        // FreeQueued expects both blocks, so a failed allocation of the bytes gives back the outer
        // block alone.
        queued->bytes != nullptr ? FreeQueued(capturer->allocator, queued)
                                 : ZetAllocatorDeallocate(capturer->allocator, queued, sizeof *queued);
        return Read::Invalid;
    }
    *out = queued;
    return Read::Record;
}

// Takes the callback as an argument so that ReadAll can deliver to its own without touching the
// capturer's. A frame that cannot be constructed is skipped without a callback. The frame ends
// after the call, so the callback must not keep the pointer.
void DeliverTo(ZetFileCapturer *capturer, ZetFileCapturerFrameCallback callback, void *userData,
               const QueuedFrame *queued, int64_t captureTime, int64_t wallTime, const char *what) {
    ZetVideoFrame frame;
    if (ZetVideoFrameConstructFromBuffer(&frame, queued->bytes, queued->record.size, &queued->record.format,
                                         queued->record.width, queued->record.height, 1, 1, captureTime, wallTime,
                                         capturer->allocator) == nullptr)
        return;
    callback(capturer, &frame, userData);
    ZET_LOG_DEBUG(gFileCapturerCategory, "%s", what);
    ZetVideoFrameDestruct(&frame);
}

// Reads the callback and user data without a lock: Start sets them before the threads exist, and
// Stop clears the callback after joining them.
void Deliver(ZetFileCapturer *capturer, const QueuedFrame *queued, int64_t captureTime, int64_t wallTime,
             const char *what) {
    DeliverTo(capturer, capturer->frameCallback, capturer->userData, queued, captureTime, wallTime, what);
}

void ClearQueue(ZetFileCapturer *capturer) {
    ZetConditionMutexHold hold(&capturer->queueLock);
    while (!ZetDeque_ZetVoidPtrEmpty(&capturer->queue)) {
        FreeQueued(capturer->allocator, static_cast<QueuedFrame *>(*ZetDeque_ZetVoidPtrFront(&capturer->queue)));
        ZetDeque_ZetVoidPtrPopFront(&capturer->queue);
    }
}

// Takes ownership on success only; after false the caller must free the frame. The notification
// goes out for every frame, and StreamingThread checks the count again each time it wakes.
bool Push(ZetFileCapturer *capturer, QueuedFrame *queued) {
    void *pointer = queued;
    ZetConditionMutexHold hold(&capturer->queueLock);
    if (!ZetDeque_ZetVoidPtrPushBack(&capturer->queue, &pointer))
        return false;
    ZetConditionNotify(&capturer->queueChanged);
    return true;
}

// The size may be outdated on return. BufferThread can still rely on it, since it alone adds
// frames once the threads run: the queue can shrink meanwhile but not grow past the target.
ZetSizeT QueueSize(ZetFileCapturer *capturer) {
    ZetConditionMutexHold hold(&capturer->queueLock);
    return ZetDeque_ZetVoidPtrSize(&capturer->queue);
}

// The level at which refilling stops: 60 without a preload, else three quarters of the preload
// count, rounded up. A preload of 100 gives 75, so the first 25 frames play before the disk is
// read again; 3 gives 3 and 1 gives 1, never 0.
uint32_t BufferTarget(const ZetFileCapturer *capturer) {
    return capturer->preloadCount == 0 ? 60 : capturer->preloadCount - capturer->preloadCount / 4;
}

// Waits in short steps so that a stop is seen soon.
void FileCapturerPauseUnlessStopped(ZetFileCapturer *capturer, ZetTime duration) {
    ZetTime until = ZetTimeGetSystemMonotonicTime() + duration;
    while (capturer->running.load() && ZetTimeGetSystemMonotonicTime() < until)
        ZetThreadSleep(10000000);
}

// After the preload this thread is the file's only reader, so the file needs no lock. It fills the
// queue to the target, pauses, and looks again.
int32_t BufferThread(ZetThread *, void *argument) {
    auto *capturer = static_cast<ZetFileCapturer *>(argument);
    const uint32_t target = BufferTarget(capturer);
    while (capturer->running.load()) {
        bool rewoundEmpty = false;
        while (capturer->running.load() && QueueSize(capturer) < target) {
            QueuedFrame *queued = nullptr;
            Read result = ReadRecord(capturer, &queued);
            if (result == Read::Record) {
                // A frame that the queue refuses is dropped, and reading goes on with the next
                // record.
                if (!Push(capturer, queued))
                    FreeQueued(capturer->allocator, queued);
                rewoundEmpty = false;
                continue;
            }
            // An invalid record while streaming is skipped by reading on; at the end, rewind.
            if (result == Read::End || feof(capturer->file)) {
                // The flag is set by a rewind and cleared by a complete record, so finding it set
                // at the end means a whole pass brought nothing. Without this exit the loop would
                // spin over such a file.
                if (rewoundEmpty)
                    break; // no complete record in the whole file: wait before trying again
                rewind(capturer->file);
                rewoundEmpty = true;
            }
        }
        FileCapturerPauseUnlessStopped(capturer, 100000000);
    }
    return 0;
}

int32_t StreamingThread(ZetThread *, void *argument) {
    auto *capturer = static_cast<ZetFileCapturer *>(argument);
    // Never more than the buffer thread's target, or the wait below could last for ever: a preload
    // of 4 gives a target of 3, so 3 frames are enough.
    const ZetSizeT needed = std::min<ZetSizeT>(10, BufferTarget(capturer));
    ZetTime next = ZetTimeGetCurrentMonotonicTime();
    while (capturer->running.load()) {
        ZetTime now = ZetTimeGetCurrentMonotonicTime();
        int64_t interval = capturer->frameInterval.load();
        // A small delay is caught up, because next advances by whole intervals from its old value.
        // Beyond four intervals the schedule starts afresh from now: at 40 ms, a stall of 200 ms
        // resets it instead of sending a burst of late frames.
        if (next + 4 * interval < now || now + 4 * interval < next) {
            ZET_LOG_DEBUG(gFileCapturerCategory,
                          "File capturer thread woke up too early or too late; resetting wake up time");
            next = now + interval;
        } else {
            next += interval;
        }
        QueuedFrame *queued = nullptr;
        {
            ZetConditionMutexHold hold(&capturer->queueLock);
            // The full count is required before every frame, not just the first, so a slow disk
            // pauses delivery before the queue runs empty.
            while (capturer->running.load() && ZetDeque_ZetVoidPtrSize(&capturer->queue) < needed)
                ZetConditionWait(&capturer->queueChanged);
            if (!capturer->running.load())
                break;
            queued = static_cast<QueuedFrame *>(*ZetDeque_ZetVoidPtrFront(&capturer->queue));
            ZetDeque_ZetVoidPtrPopFront(&capturer->queue);
        }
        // Delivered after the queue lock is released, so the buffer thread can push while the
        // callback runs. The frame is handed over ahead of its capture time, next; the sleep below
        // lasts until then.
        Deliver(capturer, queued, next, ZetTimeGetCurrentWallTime(), "File capturer (disk read) callback called");
        FreeQueued(capturer->allocator, queued);
        ZetThreadSleepUntil(next);
    }
    return 0;
}

int32_t LoopThread(ZetThread *, void *argument) {
    auto *capturer = static_cast<ZetFileCapturer *>(argument);
    ZetTime next = ZetTimeGetCurrentMonotonicTime();
    // The queue holds the records read at start and does not change until stop.
    const ZetSizeT count = QueueSize(capturer);
    // Three records play as 0, 1, 2, 0 and so on. Count is at least 1 here, because Preload fails
    // when the file ends before the first record; with 0 the remainder would divide by zero. The
    // frames stay in the queue for reuse, and ClearQueue frees them after the join.
    for (ZetSizeT i = 0; capturer->running.load(); i = (i + 1) % count) {
        const auto *queued = static_cast<const QueuedFrame *>(*ZetDeque_ZetVoidPtrAt(&capturer->queue, i));
        // Each record keeps its own pace here, unlike in streaming mode, where the interval read
        // last applies.
        int64_t interval = queued->record.interval;
        ZetTime now = ZetTimeGetCurrentMonotonicTime();
        if (next + 2 * interval < now || now + interval < next)
            next = now + interval;
        else
            next += interval;
        Deliver(capturer, queued, next, ZetTimeGetCurrentWallTime(), "File capturer (non disk read) callback called");
        ZetThreadSleepUntil(next);
    }
    return 0;
}

void FileCapturerCloseFile(ZetFileCapturer *capturer) {
    if (capturer->file != nullptr)
        fclose(capturer->file);
    capturer->file = nullptr;
}

// The running flag must be false before this call, or the joins would not return.
void JoinThreads(ZetFileCapturer *capturer) {
    {
        // Notifying under the lock closes a gap: StreamingThread tests the running flag and starts
        // its wait under the same lock, so the wake-up cannot fall between the two.
        ZetConditionMutexHold hold(&capturer->queueLock);
        ZetConditionNotify(&capturer->queueChanged);
    }
    // The flags tell which threads really run, as a failed start may have got no further than the
    // first.
    if (capturer->deliveryStarted)
        ZetThreadDestruct(&capturer->deliveryThread);
    if (capturer->bufferStarted)
        ZetThreadDestruct(&capturer->bufferThread);
    capturer->deliveryStarted = capturer->bufferStarted = false;
}

// Reads up to the preload count; false when a record before the end is refused or none is complete.
bool Preload(ZetFileCapturer *capturer) {
    // Streaming is assumed until the end is seen. A file of 10 records streams with a preload of
    // 10, since the end was not reached, but loops with 11. A preload of 0 reads nothing and
    // succeeds, whatever the file holds.
    capturer->streaming = true;
    for (uint32_t n = 0; n < capturer->preloadCount; ++n) {
        QueuedFrame *queued = nullptr;
        Read result = ReadRecord(capturer, &queued);
        if (result == Read::End) {
            capturer->streaming = false;
            return n > 0;
        }
        // Queued is null after a failed read and set after a refused push. Frames queued earlier
        // are left to Start, which clears the queue on failure.
        if (result == Read::Invalid || !Push(capturer, queued)) {
            if (queued != nullptr)
                FreeQueued(capturer->allocator, queued);
            return false;
        }
    }
    return true;
}

ZetBool FileCapturerCategoryInitialize(void) {
    gFileCapturerCategory = ZetLogRegisterCategory("ZetLogFileCapturer", "Reads frames from file.");
    return gFileCapturerCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}
void FileCapturerCategoryUninitialize(void) { gFileCapturerCategory = ZET_LOG_CATEGORY_INVALID; }

constexpr ZetInitTableEntry kFileCapturerRows[] = {
    {ZetOsInitialize, ZetOsUninitialize},
    {FileCapturerCategoryInitialize, FileCapturerCategoryUninitialize},
};

} // namespace

ZetBool ZetFileCapturerParseRecordLine(const char *line, ZetBool acceptRate, ZetFileCapturerRecord *record) {
    // The length test also bounds the copy below, made because the parsing writes terminators into
    // the text; the caller's line stays whole for its log record.
    if (strncmp(line, "version=", 8) != 0 || strlen(line) > ZET_FILE_CAPTURER_MAX_LINE)
        return ZET_FALSE;
    char text[ZET_FILE_CAPTURER_MAX_LINE + 1];
    strcpy(text, line);
    // These starting values mean "not given", so a width of -1 or an interval of 0 in the line is
    // treated as missing.
    int64_t version = -1, width = -1, height = -1, size = -1, interval = 0;
    bool hasFormat = false;
    ZetSimpleLexer items;
    ZetSimpleLexerConstruct(&items, text);
    for (char *item; (item = ZetSimpleLexerNextToken(&items, ",", ZET_TRUE, ZET_FALSE)) != nullptr;) {
        char *equals = strchr(item, '=');
        if (equals == nullptr)
            continue;
        *equals = '\0';
        const char *key = item, *value = equals + 1;
        int64_t number;
        if (strcmp(key, "format") == 0) {
            // Written straight into the caller's record, so its format may have changed even when
            // the line is refused; the other fields are set at the very end.
            ZetMediaFormatConstructFromString(&record->format, value);
            hasFormat = value[0] != '\0';
        } else if (!ParseInteger(value, &number)) {
            continue;
        } else if (strcmp(key, "version") == 0) {
            version = number;
        } else if (strcmp(key, "width") == 0) {
            width = number;
        } else if (strcmp(key, "height") == 0) {
            height = number;
        } else if (strcmp(key, "size") == 0) {
            size = number;
        } else if (strcmp(key, "interval") == 0) {
            interval = number;
        } else if (strcmp(key, "rate") == 0 && acceptRate && number > 0 && number <= INT32_MAX) {
            // Frames a second turned into nanoseconds, rounded to the nearest: 60 gives 16666667,
            // where plain division would give 16666666. When a line has both interval and rate,
            // the later one wins.
            interval = (1000000000 + number / 2) / number;
        }
    }
    ZetSimpleLexerDestruct(&items);
    if (version == -1 || width == -1 || height == -1 || size == -1 || interval == 0)
        return ZET_FALSE;
    // Outside input: sizes are bounded and must hold a whole frame of the format.
    if (!hasFormat || width <= 0 || height <= 0 || width > ZET_FILE_CAPTURER_MAX_DIMENSION ||
        height > ZET_FILE_CAPTURER_MAX_DIMENSION || size < 0 || size > ZET_FILE_CAPTURER_MAX_SIZE || interval < 0)
        return ZET_FALSE;
    // The dimensions were bounded above, so the casts lose nothing. A size larger than the frame
    // is accepted, and the surplus bytes are read along with it.
    if ((uint64_t)size < ZetVideoCapturerFormatFrameSize(&record->format, (uint32_t)width, (uint32_t)height))
        return ZET_FALSE;
    record->width = (int32_t)width;
    record->height = (int32_t)height;
    record->size = (uint32_t)size;
    record->interval = interval;
    return ZET_TRUE;
}

ZetFileCapturer *ZetFileCapturerConstruct(ZetFileCapturer *capturer, ZetAllocator *allocator) {
    capturer->allocator = allocator;
    capturer->file = nullptr;
    // Placement new starts the atomics' lifetime, as the caller may pass raw storage.
    new (&capturer->running) std::atomic<bool>(false);
    new (&capturer->frameInterval) std::atomic<int64_t>(0);
    capturer->deliveryStarted = capturer->bufferStarted = false;
    capturer->frameCallback = nullptr;
    capturer->userData = nullptr;
    capturer->state = ZET_FILE_CAPTURER_STOPPED;
    capturer->preloadCount = 0;
    capturer->streaming = false;
    ZetDeque_ZetVoidPtrConstructDefault(&capturer->queue, allocator);
    ZetMutexConstruct(&capturer->lock);
    ZetConditionMutexConstruct(&capturer->queueLock);
    // Bound to queueLock, which must therefore be constructed before it and destructed after it.
    ZetConditionConstruct(&capturer->queueChanged, &capturer->queueLock);
    return capturer;
}

void ZetFileCapturerDestruct(ZetFileCapturer *capturer) {
    // Joins the threads before the locks and the queue they use are destructed.
    ZetFileCapturerStop(capturer);
    ZetConditionDestruct(&capturer->queueChanged);
    ZetConditionMutexDestruct(&capturer->queueLock);
    ZetMutexDestruct(&capturer->lock);
    ZetDeque_ZetVoidPtrDestruct(&capturer->queue);
}

ZetBool ZetFileCapturerStart(ZetFileCapturer *capturer, const char *path, uint32_t preloadCount,
                             ZetFileCapturerFrameCallback frameCallback, void *userData) {
    for (;;) {
        {
            ZetMutexGuard guard(&capturer->lock);
            // An already running capturer keeps its file and callback; the new arguments are
            // ignored. While a stop is under way the loop polls every 100 ms, with the lock
            // released in between so that the stop can finish.
            if (capturer->state == ZET_FILE_CAPTURER_RUNNING)
                return ZET_TRUE;
            if (capturer->state == ZET_FILE_CAPTURER_STOPPED)
                break;
        }
        ZetThreadSleep(100000000);
        ZET_LOG_DEBUG(gFileCapturerCategory, "Closing state, polling for close state.");
    }
    ZetMutexGuard guard(&capturer->lock);
    capturer->file = fopen(path, "rb");
    if (capturer->file == nullptr)
        return ZET_FALSE;
    capturer->frameCallback = frameCallback;
    capturer->userData = userData;
    // Must be true before the threads start, as their loops test it on entry.
    capturer->running = true;
    capturer->state = ZET_FILE_CAPTURER_RUNNING;
    capturer->preloadCount = preloadCount;
    // Runs on the caller's thread with the lock held, so a large preload delays both the return
    // and a concurrent stop. It also settles the streaming flag that picks the thread function
    // below.
    bool ok = Preload(capturer);
    int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    // A thread that cannot run fails the start rather than reporting a capturer that delivers nothing.
    if (ok) {
        ok = ZetThreadConstruct(&capturer->deliveryThread, "File Capturer", priority, 0,
                                capturer->streaming ? StreamingThread : LoopThread, capturer) != nullptr;
        capturer->deliveryStarted = ok && ZetThreadStart(&capturer->deliveryThread);
        // JoinThreads handles started threads only, so one that was constructed but did not start
        // is destructed here.
        if (ok && !capturer->deliveryStarted) {
            ZetThreadDestruct(&capturer->deliveryThread);
            ok = false;
        }
    }
    if (ok && capturer->streaming) {
        ok = ZetThreadConstruct(&capturer->bufferThread, "File Capturer Buffer", priority, 0, BufferThread, capturer) !=
             nullptr;
        capturer->bufferStarted = ok && ZetThreadStart(&capturer->bufferThread);
        if (ok && !capturer->bufferStarted) {
            ZetThreadDestruct(&capturer->bufferThread);
            ok = false;
        }
    }
    if (ok)
        return ZET_TRUE;
    // Undoes a partial start in the order Stop uses: the flag ends a delivery thread that already
    // runs, the join waits for it, and then the queue and file can go.
    capturer->running = false;
    JoinThreads(capturer);
    ClearQueue(capturer);
    FileCapturerCloseFile(capturer);
    capturer->state = ZET_FILE_CAPTURER_STOPPED;
    return ZET_FALSE;
}

void ZetFileCapturerStop(ZetFileCapturer *capturer) {
    {
        ZetMutexGuard guard(&capturer->lock);
        if (capturer->state != ZET_FILE_CAPTURER_RUNNING)
            return;
        capturer->running = false;
        capturer->state = ZET_FILE_CAPTURER_STOPPING;
    }
    // Joined without the lock, so that a start arriving meanwhile can see the stopping state. A
    // frame callback must not stop its own capturer: its thread would wait for itself.
    JoinThreads(capturer);
    ClearQueue(capturer);
    ZetMutexGuard guard(&capturer->lock);
    capturer->frameCallback = nullptr;
    capturer->state = ZET_FILE_CAPTURER_STOPPED;
    // Still under the lock: a waiting start could otherwise open its file and have it closed here.
    FileCapturerCloseFile(capturer);
}

ZetBool ZetFileCapturerReadAll(ZetFileCapturer *capturer, const char *path, ZetFileCapturerFrameCallback frameCallback,
                               void *userData) {
    // A private reader keeps the capturer's own file, queue and interval untouched; the capturer
    // lends its allocator and is the one passed to the callback.
    ZetFileCapturer reader;
    ZetFileCapturerConstruct(&reader, capturer->allocator);
    reader.file = fopen(path, "rb");
    if (reader.file == nullptr) {
        ZetFileCapturerDestruct(&reader);
        return ZET_FALSE;
    }
    Read result;
    for (QueuedFrame *queued = nullptr; (result = ReadRecord(&reader, &queued)) == Read::Record;)
        if (!Push(&reader, queued)) {
            FreeQueued(reader.allocator, queued);
            result = Read::Invalid;
            break;
        }
    // Nothing is delivered unless the whole file was read cleanly, so one bad record means no
    // callbacks at all. The entire file is held in memory meanwhile. An empty file succeeds
    // without a callback.
    bool ok = result == Read::End;
    for (ZetSizeT i = 0; ok && i < ZetDeque_ZetVoidPtrSize(&reader.queue); ++i)
        DeliverTo(capturer, frameCallback, userData,
                  static_cast<QueuedFrame *>(*ZetDeque_ZetVoidPtrAt(&reader.queue, i)), 0, 0,
                  "File capturer (disk read) callback called");
    // Needed here because the reader was never in the running state, so the stop inside its
    // destructor returns at once and frees no frames.
    ClearQueue(&reader);
    FileCapturerCloseFile(&reader);
    ZetFileCapturerDestruct(&reader);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Looks at the first header line alone and does not check that the frame's bytes follow. A line
// that gives a rate instead of an interval is refused, and the outputs are written on success
// only.
ZetBool ZetFileCapturerReadFileInfo(const char *path, int64_t *interval, int32_t *height, int32_t *width,
                                    ZetMediaFormat *format) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return ZET_FALSE;
    char line[ZET_FILE_CAPTURER_MAX_LINE + 1];
    Read result = ReadLine(file, line);
    fclose(file);
    ZetFileCapturerRecord record;
    if (result != Read::Record || !ZetFileCapturerParseRecordLine(line, ZET_FALSE, &record))
        return ZET_FALSE;
    *interval = record.interval;
    *height = record.height;
    *width = record.width;
    *format = record.format;
    return ZET_TRUE;
}

ZetBool ZetFileCapturerInitialize(void) {
    return ZetInitTableInitializeCounted(kFileCapturerRows, sizeof kFileCapturerRows / sizeof kFileCapturerRows[0],
                                         &gFileCapturerCounter);
}

void ZetFileCapturerUninitialize(void) {
    ZetInitTableUninitializeCounted(kFileCapturerRows, sizeof kFileCapturerRows / sizeof kFileCapturerRows[0],
                                    &gFileCapturerCounter);
}
