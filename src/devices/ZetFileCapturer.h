// Plays a raw video file as a camera. A file is a run of records, each a text
// line ("version=1,format=I420,width=320,height=240,interval=33333333,size=115200",
// at most 99 characters) and then size frame bytes. Records are outside input:
// one is refused when version, width, height, size or format is missing, the
// interval is 0, width or height is 0 or above 16384, or size is below the
// format's frame size or above 64 MiB.
// With a preload count the file holds at least, or 0, the capturer streams:
// the "File Capturer Buffer" thread reads ahead into a queue that the "File
// Capturer" thread empties at the records' interval. A file that ends before
// the preload count is played in a loop from memory. Delivery is paced by
// absolute deadlines on the monotonic clock and resynchronises after a stall.
#pragma once

#include <atomic>
#include <cstdio>

#include "Os/ZetCondition.h"
#include "Os/ZetDeque.h"
#include "Os/ZetLog.h"
#include "Os/ZetMediaFormat.h"
#include "Os/ZetMutex.h"
#include "Os/ZetThread.h"
#include "video/ZetVideoFrame.h"

#define ZET_FILE_CAPTURER_MAX_LINE 99u
#define ZET_FILE_CAPTURER_MAX_DIMENSION 16384u
#define ZET_FILE_CAPTURER_MAX_SIZE ((uint32_t)64 << 20)

// One record's header line.
typedef struct ZetFileCapturerRecord {
    ZetMediaFormat format;
    int32_t width;
    int32_t height;
    int64_t interval; // ns
    uint32_t size;
} ZetFileCapturerRecord;

// Parses a header line (without its line feed); "rate" counts only with acceptRate.
// ZET_FALSE when the record is refused.
ZetBool ZetFileCapturerParseRecordLine(const char *line, ZetBool acceptRate, ZetFileCapturerRecord *record);

enum ZetFileCapturerState : int32_t {
    ZET_FILE_CAPTURER_RUNNING = 0,
    ZET_FILE_CAPTURER_STOPPING = 1,
    ZET_FILE_CAPTURER_STOPPED = 2,
};

struct ZetFileCapturer;
typedef void (*ZetFileCapturerFrameCallback)(struct ZetFileCapturer *capturer, const ZetVideoFrame *frame,
                                             void *userData);

typedef struct ZetFileCapturer {
    ZetAllocator *allocator;
    FILE *file;
    std::atomic<bool> running;
    ZetThread deliveryThread;
    ZetThread bufferThread;
    bool deliveryStarted;
    bool bufferStarted;
    ZetFileCapturerFrameCallback frameCallback;
    void *userData;
    ZetMutex lock;                      // state
    int32_t state;                      // ZetFileCapturerState
    std::atomic<int64_t> frameInterval; // ns, the interval of the last record read
    ZetSemaphoreMutex queueLock;        // the queue, between the buffer and delivery threads
    ZetCondition queueChanged;          // frames were queued, or the capturer stops
    ZetDeque_ZetVoidPtr queue;          // queued records (owning their bytes)
    uint32_t preloadCount;
    bool streaming;
} ZetFileCapturer;

ZetFileCapturer *ZetFileCapturerConstruct(ZetFileCapturer *capturer, ZetAllocator *allocator);
void ZetFileCapturerDestruct(ZetFileCapturer *capturer);
// ZET_TRUE when running (also when it already ran); ZET_FALSE when the file
// cannot be opened, a record before its end is refused or a thread cannot start.
ZetBool ZetFileCapturerStart(ZetFileCapturer *capturer, const char *path, uint32_t preloadCount,
                             ZetFileCapturerFrameCallback frameCallback, void *userData);
void ZetFileCapturerStop(ZetFileCapturer *capturer);
// Delivers every record of the file at once, in order; ZET_FALSE when one before the end is refused.
ZetBool ZetFileCapturerReadAll(ZetFileCapturer *capturer, const char *path, ZetFileCapturerFrameCallback frameCallback,
                               void *userData);
// The first record's interval, size and format; ZET_FALSE when it is refused
// (a "rate" does not count here).
ZetBool ZetFileCapturerReadFileInfo(const char *path, int64_t *interval, int32_t *height, int32_t *width,
                                    ZetMediaFormat *format);

// Module (counted): the category "ZetLogFileCapturer".
ZetBool ZetFileCapturerInitialize(void);
void ZetFileCapturerUninitialize(void);
