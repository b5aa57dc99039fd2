// The synthetic camera back-end. The list of cameras lives in one registry
// under its own lock; every started camera has a delivery thread that draws
// or reads a frame, hands it on, and waits for the next frame's deadline.
#include "devices/ZetVideoCapturerFake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "devices/ZetVideoCapturerBackend.h"
#include "devices/ZetVideoCapturerFormats.h"
#include "devices/ZetY4mReader.h"

namespace {

// Pattern frames are drawn, File frames are read from a Y4M file. A Scripted camera has a list of
// modes but no delivery thread, so starting it produces no frames by itself.
enum class Kind { Pattern, File, Scripted };

struct FakeCamera {
    std::string name, id, description;
    Kind kind;
    std::vector<ZetVideoCapturerCapability> capabilities; // scripted cameras
};

// The lock covers loaded, cameras and watches. Cameras are looked up by id, and for a File camera
// the id is also the path that gets opened.
struct Registry {
    Registry() { ZetMutexConstruct(&lock); }
    ZetMutex lock;
    bool loaded = false;
    std::vector<FakeCamera> cameras;
    std::vector<int> watches; // eventfds of the running detectors
};

Registry &TheRegistry() {
    static Registry registry;
    return registry;
}

// Read once per frame by each delivery thread, so a change also reaches cameras that are already
// running.
std::atomic<bool> gPaced{true};

// The text must name a format the constructor accepts, because its result is dereferenced
// unchecked; the callers here pass "I420" or "YUY2".
ZetMediaFormat Format(const char *text) {
    ZetMediaFormat format;
    return *ZetMediaFormatConstructFromString(&format, text);
}

// Rebuilds the list from scratch, so scripted cameras are dropped, while the watches stay
// registered. The pattern camera comes first, then one camera per file in the order of the
// variable.
void LoadDefaults(Registry &r) {
    ZET_ASSERT_LOCKED(&r.lock);
    r.cameras.clear();
    r.cameras.push_back(
        {ZET_FAKE_CAMERA_PATTERN_NAME, ZET_FAKE_CAMERA_PATTERN_ID, "Synthetic camera", Kind::Pattern, {}});
    const char *files = getenv("NORVU_FAKE_CAMERA_FILES");
    // Splits at colons and skips empty pieces: "/a/x.y4m::/b/y.y4m" gives two cameras named x.y4m
    // and y.y4m, with the full paths as ids. After the last piece p lands on the terminating null,
    // which ends the loop.
    for (const char *p = files; p != nullptr && *p != '\0';) {
        const char *end = strchr(p, ':');
        std::string path = end != nullptr ? std::string(p, end) : std::string(p);
        if (!path.empty()) {
            size_t slash = path.rfind('/');
            r.cameras.push_back(
                {slash == std::string::npos ? path : path.substr(slash + 1), path, "Y4M file", Kind::File, {}});
        }
        p = end != nullptr ? end + 1 : p + strlen(p);
    }
    r.loaded = true;
}

// The registry's cameras, loaded on first use; the caller holds the lock.
std::vector<FakeCamera> &Cameras(Registry &r) {
    if (!r.loaded)
        LoadDefaults(r);
    return r.cameras;
}

// Copies the camera out under the lock, so callers can open files or start threads without holding
// it and are unaffected by a later removal. With duplicate ids the first one wins.
bool FindCamera(const char *id, FakeCamera *out) {
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    for (const FakeCamera &camera : Cameras(r))
        if (camera.id == id) {
            *out = camera;
            return true;
        }
    return false;
}

// 3x5 digits, one row of three bits per line.
constexpr uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
// Colour bars in Y, U, V.
constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// The three planes are tightly packed, with chroma halved in both directions and rounded up: a 5x3
// picture has 3x2 chroma planes. The bars move left by 4 pixels per frame; at width 640 a stripe
// is 80 pixels, so they move one whole stripe in 20 frames.
void DrawI420(uint32_t width, uint32_t height, uint64_t frameNumber, uint8_t *y, uint8_t *u, uint8_t *v) {
    uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    // Widths below 8 would give a stripe of 0 and a division by zero further down, hence the
    // minimum of 1.
    uint32_t stripe = width / 8 > 0 ? width / 8 : 1;
    uint64_t shift = frameNumber * 4;
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t col = 0; col < width; ++col)
            y[(size_t)row * width + col] = kBars[((col + shift) / stripe) % 8][0];
    for (uint32_t row = 0; row < chromaHeight; ++row)
        for (uint32_t col = 0; col < chromaWidth; ++col) {
            // Doubling the chroma column gives the left luma column it covers, so colour and
            // brightness edges follow the same bar.
            const uint8_t *bar = kBars[((col * 2 + shift) / stripe) % 8];
            u[(size_t)row * chromaWidth + col] = bar[1];
            v[(size_t)row * chromaWidth + col] = bar[2];
        }
    // The frame number, white on black, top left, each font pixel 4x4.
    char digits[24];
    // The largest 64-bit number has 20 digits, which fits in the buffer with its terminator.
    int n = snprintf(digits, sizeof digits, "%llu", (unsigned long long)frameNumber);
    for (int d = 0; d < n; ++d)
        for (uint32_t fy = 0; fy < 7 * 4; ++fy)
            for (uint32_t fx = 0; fx < 4 * 4; ++fx) {
                // Digit d starts at column 4 + 16d, so the third digit starts at column 36. Cells
                // start and end on even boundaries, so clearing their chroma does not touch
                // samples shared with the bars around them.
                uint32_t col = 4 + (uint32_t)d * 16 + fx, row = 4 + fy;
                // Small pictures cut the number off at the edge instead of writing outside the
                // planes.
                if (col >= width || row >= height)
                    continue;
                uint32_t gx = fx / 4, gy = fy / 4; // a 4x7 cell: the glyph inside a black border
                // The leftmost glyph column is the highest of the three bits: gx 1 tests bit 2 and
                // gx 3 tests bit 0. The range checks come first, which keeps gy - 1 and the shift
                // within the glyph.
                bool lit = gx >= 1 && gx <= 3 && gy >= 1 && gy <= 5 &&
                           ((kDigits[digits[d] - '0'][gy - 1] >> (3 - gx)) & 1) != 0;
                y[(size_t)row * width + col] = lit ? 235 : 16;
                u[(size_t)(row / 2) * chromaWidth + col / 2] = 128;
                v[(size_t)(row / 2) * chromaWidth + col / 2] = 128;
            }
}

// Belongs to one running capture, from FakeStart to FakeStop. While the thread runs it uses the
// buffers and the reader without a lock, so they may be freed only after the join.
struct FakeState {
    ZetThread thread;
    std::atomic<bool> stop{false};
    ZetVideoCapturer *capturer;
    ZetVideoCapturerCapability mode;
    Kind kind;
    ZetY4mReader reader;
    // Tells whether reader was opened and must be destructed.
    bool hasReader = false;
    uint8_t *frame = nullptr;
    uint32_t frameSize = 0;
    uint8_t *planes = nullptr; // the I420 picture a YUY2 pattern is packed from
    uint32_t planesSize = 0;
};

// Each pair of columns becomes four bytes: luma, U, luma, V. Chroma is not interpolated between
// rows: picture rows 6 and 7 both take chroma row 3. A row takes chromaWidth * 4 bytes, so a width
// of 5 gives 12.
void PackYuy2(const uint8_t *planes, uint32_t width, uint32_t height, uint8_t *out) {
    uint32_t chromaWidth = (width + 1) / 2;
    const uint8_t *y = planes, *u = planes + (size_t)width * height;
    const uint8_t *v = u + (size_t)chromaWidth * ((height + 1) / 2);
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t pair = 0; pair < chromaWidth; ++pair) {
            uint8_t *o = out + (size_t)row * chromaWidth * 4 + pair * 4;
            uint32_t col = pair * 2;
            o[0] = y[(size_t)row * width + col];
            o[1] = u[(size_t)(row / 2) * chromaWidth + pair];
            // An odd width has no right-hand pixel in its last pair, so the left one is repeated
            // instead of reading into the next row.
            o[2] = col + 1 < width ? y[(size_t)row * width + col + 1] : o[0];
            o[3] = v[(size_t)(row / 2) * chromaWidth + pair];
        }
}

// Leaves the finished picture in state->frame. False ends the delivery thread.
bool Produce(FakeState *state, uint64_t frameNumber) {
    const ZetVideoCapturerCapability &m = state->mode;
    if (state->kind == Kind::File) {
        // A file plays in a loop: at its end it is rewound and read again from the first frame.
        if (ZetY4mReaderAtEnd(&state->reader) && !ZetY4mReaderRewind(&state->reader))
            return false;
        if (ZetY4mReaderReadFrame(&state->reader, state->frame))
            return true;
        ZET_LOG_WARNING(ZetVideoCapturerLogCategory(), "Video Capturer %s (%s) stops reading its file: %s",
                        ZetStringCStr(&state->capturer->name), ZetStringCStr(&state->capturer->id),
                        state->reader.error);
        return false;
    }
    // With a planes buffer the mode is YUY2 and the picture is drawn there first, then packed;
    // otherwise it is drawn straight into the outgoing frame.
    uint8_t *planes = state->planes != nullptr ? state->planes : state->frame;
    uint8_t *u = planes + (size_t)m.width * m.height;
    DrawI420(m.width, m.height, frameNumber, planes, u, u + (size_t)((m.width + 1) / 2) * ((m.height + 1) / 2));
    if (state->planes != nullptr)
        PackYuy2(state->planes, m.width, m.height, state->frame);
    return true;
}

// Runs until stop is set or a frame cannot be produced. In the second case the state stays
// allocated until FakeStop joins the thread and frees it.
int32_t DeliveryMain(ZetThread *, void *argument) {
    auto *state = static_cast<FakeState *>(argument);
    ZetTime next = ZetTimeGetCurrentMonotonicTime();
    for (uint64_t n = 0; !state->stop.load(); ++n) {
        if (!Produce(state, n))
            return 1;
        ZetTime now = ZetTimeGetCurrentMonotonicTime();
        ZetVideoCapturerProcessFrame(state->capturer, state->frame, state->frameSize, now, ZetTimeGetCurrentWallTime());
        if (!gPaced.load())
            continue;
        // Deadlines advance from the previous deadline, not from the current time, so small delays
        // do not add up.
        next += state->mode.frameInterval;
        // With a 33 ms interval, a frame finished at 100 ms against a deadline of 33 ms is more
        // than one interval late, so the schedule restarts at 100 ms. One finished at 50 ms keeps
        // its deadline, and the next frame follows without waiting.
        if (next < now - state->mode.frameInterval) // fell behind: no burst to catch up
            next = now;
        // Waits in short steps so that a stop is seen soon.
        while (!state->stop.load() && ZetTimeGetCurrentMonotonicTime() < next)
            ZetThreadSleepUntil(std::min<ZetTime>(next, ZetTimeGetCurrentMonotonicTime() + 20000000));
    }
    return 0;
}

// Also takes a half-prepared state, freeing just what was obtained. The delivery thread must have
// ended or never have started. Buffers go back to the capturer's allocator with the sizes they
// were allocated with.
void VideoCapturerFakeFreeState(FakeState *state) {
    ZetAllocator *allocator = state->capturer->allocator;
    if (state->frame != nullptr)
        ZetAllocatorDeallocate(allocator, state->frame, state->frameSize);
    if (state->planes != nullptr)
        ZetAllocatorDeallocate(allocator, state->planes, state->planesSize);
    if (state->hasReader)
        ZetY4mReaderDestruct(&state->reader);
    delete state;
}

ZetBool FakeConstruct(ZetVideoCapturer *capturer, void *) {
    FakeCamera camera;
    if (!FindCamera(ZetStringCStr(&capturer->id), &camera))
        return ZET_FALSE;
    auto push = [capturer](const ZetVideoCapturerCapability &c) {
        return ZetVector_ZetVideoCapturerCapabilityPushBack(&capturer->capabilities, &c) != ZET_FALSE;
    };
    switch (camera.kind) {
    case Kind::Pattern:
        // Two formats, three sizes and two intervals give 12 capabilities.
        for (const char *format : {"I420", "YUY2"})
            for (uint32_t size : {0u, 1u, 2u})
                for (int64_t interval : {ZET_VIDEO_CAPTURER_DEFAULT_INTERVAL, (int64_t)66666666}) {
                    static constexpr uint32_t kSizes[3][2] = {{320, 240}, {640, 480}, {1280, 720}};
                    ZetVideoCapturerCapability c;
                    ZetMediaFormat f = Format(format);
                    ZetVideoCapturerCapabilityConstruct(&c, &f, kSizes[size][0], kSizes[size][1], interval);
                    if (!push(c))
                        return ZET_FALSE;
                }
        return ZET_TRUE;
    case Kind::File: {
        // Opened just to learn the size and interval, then closed; starting opens the file again.
        // A file that cannot be opened is still listed as a camera, but constructing a capturer
        // for it fails.
        ZetY4mReader reader;
        if (ZetY4mReaderOpen(&reader, camera.id.c_str()) == nullptr)
            return ZET_FALSE;
        ZetVideoCapturerCapability c;
        ZetMediaFormat f = Format("I420");
        ZetVideoCapturerCapabilityConstruct(&c, &f, reader.width, reader.height, ZetY4mReaderGetFrameInterval(&reader));
        ZetY4mReaderDestruct(&reader);
        return push(c) ? ZET_TRUE : ZET_FALSE;
    }
    case Kind::Scripted:
        for (const ZetVideoCapturerCapability &c : camera.capabilities)
            if (!push(c))
                return ZET_FALSE;
        return ZET_TRUE;
    }
    return ZET_FALSE;
}

// On failure, whatever was obtained stays in the state for the caller to release with
// VideoCapturerFakeFreeState.
bool PrepareState(FakeState *state, const FakeCamera &camera) {
    ZetVideoCapturer *capturer = state->capturer;
    const ZetVideoCapturerCapability &m = state->mode;
    ZetMediaFormat i420 = Format("I420"), yuy2 = Format("YUY2");
    bool isI420 = ZetMediaFormatEqual(&m.format, &i420), isYuy2 = ZetMediaFormatEqual(&m.format, &yuy2);
    if (camera.kind == Kind::File) {
        if (ZetY4mReaderOpen(&state->reader, camera.id.c_str()) == nullptr)
            return false;
        // Set before the mode is checked, so that a mismatch still gets the reader destructed.
        state->hasReader = true;
        // The reader fills a frame buffer sized from the mode, so the mode must match the file's
        // dimensions exactly; nothing is scaled or converted.
        if (!isI420 || m.width != state->reader.width || m.height != state->reader.height)
            return false;
    } else if ((!isI420 && !isYuy2) || m.width == 0 || m.height == 0 ||
               ZetVideoCapturerFormatFrameSize(&m.format, m.width, m.height) > ZET_Y4M_MAX_FRAME_SIZE) {
        return false;
    }
    state->frameSize = (uint32_t)ZetVideoCapturerFormatFrameSize(&m.format, m.width, m.height);
    state->frame = static_cast<uint8_t *>(ZetAllocatorAllocate(capturer->allocator, state->frameSize));
    if (state->frame == nullptr)
        return false;
    if (isYuy2) {
        // The I420 picture is smaller than the packed one: at 640x480 it takes 460800 bytes
        // against 614400.
        state->planesSize = (uint32_t)ZetVideoCapturerFormatFrameSize(&i420, m.width, m.height);
        state->planes = static_cast<uint8_t *>(ZetAllocatorAllocate(capturer->allocator, state->planesSize));
        if (state->planes == nullptr)
            return false;
    }
    return true;
}

ZetBool FakeStart(ZetVideoCapturer *capturer) {
    FakeCamera camera;
    if (!FindCamera(ZetStringCStr(&capturer->id), &camera))
        return ZET_FALSE;
    auto *state = new FakeState;
    state->capturer = capturer;
    // The thread works from this copy and so does not read the capturer's configuration, which
    // stateLock guards.
    state->mode = capturer->configuration;
    state->kind = camera.kind;
    if (camera.kind != Kind::Scripted) {
        // The order matters: the thread is constructed only once the buffers exist, and a failure
        // of either step leaves no thread to destruct.
        if (!PrepareState(state, camera) ||
            ZetThreadConstruct(&state->thread, "ZetFakeCamera", 0, 0, DeliveryMain, state) == nullptr) {
            VideoCapturerFakeFreeState(state);
            return ZET_FALSE;
        }
        if (!ZetThreadStart(&state->thread)) {
            ZetThreadDestruct(&state->thread);
            VideoCapturerFakeFreeState(state);
            return ZET_FALSE;
        }
    }
    // Set only on success, since FakeStop takes a non-null platformState as a capture to end.
    capturer->platformState = state;
    return ZET_TRUE;
}

// Serves as both stop and destruct. Clearing platformState at the end makes a second call do
// nothing, so destructing after a stop works.
ZetBool FakeStop(ZetVideoCapturer *capturer) {
    auto *state = static_cast<FakeState *>(capturer->platformState);
    if (state == nullptr)
        return ZET_TRUE;
    if (state->kind != Kind::Scripted) {
        // The flag must be set before the join, or the join would wait for a thread that keeps
        // running. The wait loop looks at the flag at least about every 20 ms.
        state->stop.store(true);
        ZetThreadJoin(&state->thread);
        ZetThreadDestruct(&state->thread);
    }
    VideoCapturerFakeFreeState(state);
    capturer->platformState = nullptr;
    return ZET_TRUE;
}

// Holds the lock for the whole walk, so the list is one consistent snapshot. On failure the
// entries already appended stay in the vector.
ZetBool FakeGetDeviceList(ZetVector_ZetVideoCapturerDeviceInfo *devices) {
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    for (const FakeCamera &camera : Cameras(r)) {
        ZetVideoCapturerDeviceInfo info;
        if (ZetVideoCapturerDeviceInfoConstruct(&info, camera.name.c_str(), camera.description.c_str(),
                                                camera.id.c_str(), devices->allocator) == nullptr)
            return ZET_FALSE;
        if (!ZetVector_ZetVideoCapturerDeviceInfoPushBackTaken(devices, &info)) {
            // A failed push has not taken the info over, so it is released here.
            ZetVideoCapturerDeviceInfoDestruct(&info);
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

int FakeOpenWatch(void) {
    // Non-blocking, so that draining with nothing pending returns at once.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -1;
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    r.watches.push_back(fd);
    return fd;
}

ZetBool FakeDrainWatch(int fd) {
    uint64_t count;
    // Reading returns the whole counter and resets it to zero, so three notifications before one
    // drain count as a single change.
    return read(fd, &count, sizeof count) == (ssize_t)sizeof count ? ZET_TRUE : ZET_FALSE;
}

void FakeCloseWatch(int fd) {
    Registry &r = TheRegistry();
    {
        ZetMutexGuard guard(&r.lock);
        // Removed from the list before it is closed; otherwise a notification could write to a
        // closed descriptor, or to one whose number has been reused.
        std::erase(r.watches, fd);
    }
    close(fd);
}

constexpr ZetVideoCapturerBackend kFakeBackend = {
    "Fake",        FakeConstruct,  FakeStart,      FakeStop, FakeStop, FakeGetDeviceList,
    FakeOpenWatch, FakeDrainWatch, FakeCloseWatch,
};

} // namespace

const ZetVideoCapturerBackend *ZetVideoCapturerFakeBackend(void) { return &kFakeBackend; }

// Draws the same picture a pattern camera delivers for that frame number. A format other than YUY2
// is drawn as I420, and out must have room for the whole frame.
void ZetFakeCameraDrawPattern(const ZetMediaFormat *format, uint32_t width, uint32_t height, uint64_t frameNumber,
                              uint8_t *out) {
    ZetMediaFormat yuy2 = Format("YUY2");
    if (!ZetMediaFormatEqual(format, &yuy2)) {
        uint8_t *u = out + (size_t)width * height;
        DrawI420(width, height, frameNumber, out, u, u + (size_t)((width + 1) / 2) * ((height + 1) / 2));
        return;
    }
    ZetMediaFormat i420 = Format("I420");
    std::vector<uint8_t> planes(ZetVideoCapturerFormatFrameSize(&i420, width, height));
    ZetFakeCameraDrawPattern(&i420, width, height, frameNumber, planes.data());
    PackYuy2(planes.data(), width, height, out);
}

ZetBool ZetFakeCameraAdd(const char *name, const char *id, const char *description,
                         const ZetVideoCapturerCapability *capabilities, ZetSizeT count) {
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    // Going through Cameras loads the defaults first; otherwise the first lookup would load them
    // and clear the camera just added. The capabilities are copied into the registry. Detectors
    // learn of the change through ZetFakeCameraNotify.
    Cameras(r).push_back({name, id, description, Kind::Scripted, {capabilities, capabilities + count}});
    return ZET_TRUE;
}

// Removes every camera with this id. A capture already running goes on, because its thread uses
// its own state and reader.
ZetBool ZetFakeCameraRemove(const char *id) {
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    return std::erase_if(Cameras(r), [id](const FakeCamera &c) { return c.id == id; }) > 0 ? ZET_TRUE : ZET_FALSE;
}

void ZetFakeCameraReset(void) {
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    // Reads NORVU_FAKE_CAMERA_FILES again, so a changed variable takes effect here.
    LoadDefaults(r);
}

// Wakes every open watch, whether or not the list has changed. Holding the lock keeps
// FakeCloseWatch from closing a descriptor during the loop.
void ZetFakeCameraNotify(void) {
    Registry &r = TheRegistry();
    ZetMutexGuard guard(&r.lock);
    uint64_t one = 1;
    for (int fd : r.watches) {
        ssize_t written = write(fd, &one, sizeof one);
        (void)written; // a full counter already says "something changed"
    }
}

// Without pacing, frames follow each other as fast as they are produced and handled. When pacing
// returns, the old deadline is usually far behind and is reset to the current time.
void ZetFakeCameraSetPaced(ZetBool paced) { gPaced.store(paced != ZET_FALSE); }
