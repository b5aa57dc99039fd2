// The V4L2 camera back-end: /dev/video* nodes that capture video, their
// formats, sizes and intervals as capabilities, capture through mmap buffers
// on a delivery thread, and arrivals and removals through inotify on /dev.
// MJPG modes are also offered as "ARGB", decoded here with TurboJPEG.
#include "devices/ZetVideoCapturerV4l2.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "devices/ZetMjpegDecoder.h"
#include "devices/ZetVideoCapturerBackend.h"
#include "devices/ZetVideoCapturerFormats.h"

namespace {

// ioctl and open are variadic, so their addresses do not fit the table's fixed signatures; these
// two wrappers give them the right shape.
int SystemIoctl(int fd, unsigned long request, void *argument) { return ioctl(fd, request, argument); }
int SystemOpen(const char *path, int flags) { return open(path, flags); }

constexpr ZetV4l2Io kSystemIo = {SystemOpen, close, SystemIoctl, mmap, munmap};
// Holds the pointer, not a copy, so a table handed to ZetVideoCapturerV4l2SetIo has to stay alive
// while cameras use it. Io() loads it again for each call, so a swap also affects cameras that are
// already open.
std::atomic<const ZetV4l2Io *> gIo{&kSystemIo};

const ZetV4l2Io &Io() { return *gIo.load(); }

// ioctl, again while a signal interrupts it.
int Xioctl(int fd, unsigned long request, void *argument) {
    // Errors other than EINTR go back to the caller with errno untouched. The enumeration loops
    // below depend on that: a failed call is how they learn that the list has ended.
    int result;
    do
        result = Io().ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

ZetLogCategory Category() { return ZetVideoCapturerLogCategory(); }

// Both the number of buffers asked for and the size of V4l2State::buffers, so MapBuffers must not
// keep more than this even if the driver grants more.
constexpr uint32_t kBufferCount = 4;
constexpr int64_t kNsPerSecond = 1000000000;

// Seconds as a fraction to nanoseconds, rounded down: 1/30 gives 33333333 and 1001/30000 gives
// 33366666. A zero denominator becomes an infinite interval instead of a division by zero. The
// largest numerator over 1 is about 4.29e18, which still fits int64_t.
int64_t FractionToNs(const v4l2_fract &f) {
    if (f.denominator == 0)
        return ZET_TIME_INFINITE;
    return (int64_t)((unsigned __int128)f.numerator * kNsPerSecond / f.denominator);
}

// For a driver with several nodes, capabilities describes the whole device and device_caps just
// the opened node, so the second is preferred when the driver says it is filled in. This keeps out
// a camera's metadata node. Streaming is required because frames are taken through mapped buffers.
bool CapturesVideo(const v4l2_capability &cap) {
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

// Text of a fixed-size, possibly unterminated field of the driver's answer.
void CopyField(char *out, size_t size, const uint8_t *field, size_t fieldSize) {
    // size must be at least 1, or size - 1 would wrap around. The callers pass one byte more than
    // the field, so a field without a terminator is still copied whole.
    size_t n = strnlen(reinterpret_cast<const char *>(field), fieldSize);
    n = std::min(n, size - 1);
    memcpy(out, field, n);
    out[n] = '\0';
}

// Appends the capabilities of one size of one format.
bool AddSize(ZetVideoCapturer *capturer, int fd, uint32_t pixelFormat, uint32_t width, uint32_t height) {
    // Returns false when a capability cannot be appended. A failing ioctl is no error here; it
    // just ends the list of intervals.
    ZetMediaFormat format = ZetVideoCapturerFormatFromV4l2(pixelFormat);
    v4l2_frmivalenum interval{};
    interval.pixel_format = pixelFormat;
    interval.width = width;
    interval.height = height;
    bool any = false;
    for (interval.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        any = true;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            int64_t ns = FractionToNs(interval.discrete);
            // A discrete interval is a range whose two ends are the same.
            if (!ZetVideoCapturerAppendIntervalRange(capturer, &format, width, height, ns, ns))
                return false;
            continue;
        }
        // Stepwise and continuous ranges: the fast end is the minimum, the slow end the maximum.
        if (!ZetVideoCapturerAppendIntervalRange(capturer, &format, width, height, FractionToNs(interval.stepwise.min),
                                                 FractionToNs(interval.stepwise.max)))
            return false;
        // A range is described completely by the answer at index 0, so asking for further indexes
        // would add nothing.
        break;
    }
    if (!any) // drivers that list no intervals capture at their default rate
        return ZetVideoCapturerAppendIntervalRange(capturer, &format, width, height,
                                                   ZET_VIDEO_CAPTURER_DEFAULT_INTERVAL,
                                                   ZET_VIDEO_CAPTURER_DEFAULT_INTERVAL) != ZET_FALSE;
    return true;
}

bool AddFormat(ZetVideoCapturer *capturer, int fd, uint32_t pixelFormat) {
    // Same pattern as AddSize one level up: false means an append failed. A format for which the
    // driver lists no sizes adds no capability and still counts as success.
    v4l2_frmsizeenum size{};
    size.pixel_format = pixelFormat;
    for (size.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (!AddSize(capturer, fd, pixelFormat, size.discrete.width, size.discrete.height))
                return false;
            continue;
        }
        // A range of sizes: its smallest and largest.
        if (!AddSize(capturer, fd, pixelFormat, size.stepwise.min_width, size.stepwise.min_height) ||
            !AddSize(capturer, fd, pixelFormat, size.stepwise.max_width, size.stepwise.max_height))
            return false;
        break;
    }
    return true;
}

// Opens the node just long enough to read its modes; V4l2Start opens it again for capture.
// Capabilities appended before a failure are not taken back here.
ZetBool V4l2Construct(ZetVideoCapturer *capturer, void *) {
    int fd = Io().open(ZetStringCStr(&capturer->id), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZET_LOG_ERROR(Category(), "Unable to open camera %s (%s): %s", ZetStringCStr(&capturer->name),
                      ZetStringCStr(&capturer->id), strerror(errno));
        return ZET_FALSE;
    }
    // V4l2GetDeviceList has asked the same question, but the path may lead to another device by
    // now, so the answer is checked again.
    v4l2_capability cap{};
    bool ok = Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && CapturesVideo(cap);
    if (!ok)
        ZET_LOG_ERROR(Category(), "Unable to find capture pin for component %s", ZetStringCStr(&capturer->name));
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // ok is part of the loop condition, so a node that failed the check above is not asked for
    // formats, and the first failed append ends the loop. Either way control reaches the close
    // below.
    for (description.index = 0; ok && Xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index)
        ok = AddFormat(capturer, fd, description.pixelformat);
    Io().close(fd);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// An unmapped buffer is marked by MAP_FAILED, not by null, because that is what mmap returns on
// failure and what FreeState tests.
struct Buffer {
    void *start = MAP_FAILED;
    size_t length = 0;
};

// Everything one running capture owns. V4l2Start creates it, capturer->platformState holds it
// while the camera runs, and V4l2Stop frees it after the delivery thread has ended. The initial
// values mean "not acquired yet", which lets FreeState clean up after a start that broke off at
// any step.
struct V4l2State {
    int fd = -1;
    // An eventfd that V4l2Stop writes to and the delivery thread polls beside the camera, so a
    // stop wakes the thread even when no frames arrive.
    int stopFd = -1;
    Buffer buffers[kBufferCount];
    uint32_t bufferCount = 0;
    bool streaming = false;
    bool decode = false; // "ARGB" from an MJPG stream
    ZetMjpegDecoder decoder;
    bool hasDecoder = false;
    ZetThread thread;
    bool threadStarted = false;
    ZetVideoCapturer *capturer = nullptr;
    // INT64_MIN means no warning yet. It is tested separately because subtracting it from the
    // current time would overflow.
    std::atomic<ZetTime> lastDecodeWarning{INT64_MIN};
};

// Takes a state at any stage of construction. Streaming is turned off before the buffers are
// unmapped, and the device is closed last of the three. The delivery thread must not be running,
// since it uses all of these; the thread object itself is left to the caller.
void FreeState(V4l2State *state) {
    if (state->streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        Xioctl(state->fd, VIDIOC_STREAMOFF, &type);
    }
    for (uint32_t i = 0; i < state->bufferCount; ++i)
        if (state->buffers[i].start != MAP_FAILED)
            Io().munmap(state->buffers[i].start, state->buffers[i].length);
    if (state->fd >= 0)
        Io().close(state->fd);
    // Closed with the system's call and not through the table, because the eventfd is not a device
    // and was not opened through the table either.
    if (state->stopFd >= 0)
        close(state->stopFd);
    if (state->hasDecoder)
        ZetMjpegDecoderDestruct(&state->decoder);
    delete state;
}

// Runs on the delivery thread. The bytes lie in the driver's mapped buffer and stay unchanged just
// until this returns, because the caller then queues the buffer for the next frame.
void HandOn(V4l2State *state, const uint8_t *data, uint32_t length, int64_t captureTime) {
    ZetVideoCapturer *capturer = state->capturer;
    // Read before decoding, so the time spent on a JPEG does not shift the frame's wall time.
    int64_t wallTime = ZetTimeGetCurrentWallTime();
    if (!state->decode) {
        ZetVideoCapturerProcessFrame(capturer, data, length, captureTime, wallTime);
        return;
    }
    ZetVideoCapturerCapability mode = ZetVideoCapturerGetConfiguration(capturer);
    uint32_t width = 0, height = 0;
    const uint8_t *pixels = ZetMjpegDecoderDecode(&state->decoder, data, length, &width, &height);
    // A picture of another size would not match the configured mode that the receiver expects, so
    // it is dropped like one that cannot be decoded. The null test comes first.
    if (pixels == nullptr || width != mode.width || height != mode.height) {
        ZetTime now = ZetTimeGetCurrentMonotonicTime();
        ZetTime last = state->lastDecodeWarning.load();
        // One warning per second at most; a camera sending 30 bad frames a second would otherwise
        // write 30 lines. The frames in between are dropped silently.
        if (last == INT64_MIN || now - last >= kNsPerSecond) {
            state->lastDecodeWarning.store(now);
            ZET_LOG_WARNING(Category(), "Video Capturer %s (%s) dropped an MJPG frame that does not decode to %ux%u",
                            ZetStringCStr(&capturer->name), ZetStringCStr(&capturer->id), mode.width, mode.height);
        }
        return;
    }
    // Four bytes per pixel: 1920x1080 hands on 8294400 bytes.
    ZetVideoCapturerProcessFrame(capturer, pixels, width * height * 4, captureTime, wallTime);
}

// Waits for a frame, hands it on and gives the buffer back, until a stop (result 0) or an error
// (result 1). After an error the state and the mappings stay in place until V4l2Stop joins the
// thread and frees them.
int32_t VideoCapturerV4l2DeliveryMain(ZetThread *, void *argument) {
    auto *state = static_cast<V4l2State *>(argument);
    for (;;) {
        pollfd fds[2] = {{state->stopFd, POLLIN, 0}, {state->fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // Tested before the camera, so a stop wins over a frame that is ready at the same time.
        // The eventfd is not read, so it stays signalled.
        if (fds[0].revents != 0)
            return 0;
        // V4L2 also reports POLLERR while streaming is off, which is why MapBuffers must have
        // turned it on before this thread starts.
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            ZET_LOG_WARNING(Category(), "Video Capturer %s (%s) stopped delivering: the device went away",
                            ZetStringCStr(&state->capturer->name), ZetStringCStr(&state->capturer->id));
            return 1;
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        // The device is open non-blocking, so a wake-up without a finished frame gives EAGAIN here
        // instead of hanging where a stop could not be noticed.
        if (Xioctl(state->fd, VIDIOC_DQBUF, &buffer) < 0) {
            if (errno == EAGAIN)
                continue;
            return 1;
        }
        // A damaged frame or an index outside the mapped buffers is not handed on, but control
        // still reaches the requeue below.
        if (buffer.index < state->bufferCount && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0) {
            const Buffer &b = state->buffers[buffer.index];
            // The driver's count is not trusted beyond the mapping.
            uint32_t used = (uint32_t)std::min<size_t>(buffer.bytesused, b.length);
            // The time of dequeuing is the fallback. The driver's stamp replaces it when it is on
            // the monotonic clock and not zero: 12 s and 345678 us become 12345678000 ns.
            int64_t captureTime = ZetTimeGetCurrentMonotonicTime();
            if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
                (buffer.timestamp.tv_sec != 0 || buffer.timestamp.tv_usec != 0))
                captureTime = (int64_t)buffer.timestamp.tv_sec * kNsPerSecond + buffer.timestamp.tv_usec * 1000;
            HandOn(state, static_cast<const uint8_t *>(b.start), used, captureTime);
        }
        // Without this the driver would run out of buffers after a few frames. The structure still
        // holds the index that the dequeue filled in.
        if (Xioctl(state->fd, VIDIOC_QBUF, &buffer) < 0)
            return 1;
    }
}

bool VideoCapturerV4l2Configure(V4l2State *state, const ZetVideoCapturerCapability &mode) {
    ZetVideoCapturer *capturer = state->capturer;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = mode.width;
    format.fmt.pix.height = mode.height;
    format.fmt.pix.pixelformat = ZetVideoCapturerFormatToV4l2(&mode.format);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    // Kept aside because VIDIOC_S_FMT overwrites the structure with what the driver chose. A
    // driver may answer a request it cannot meet with the nearest mode and report success, so
    // format, width and height are compared afterwards.
    uint32_t wanted = format.fmt.pix.pixelformat;
    if (Xioctl(state->fd, VIDIOC_S_FMT, &format) < 0 || format.fmt.pix.pixelformat != wanted ||
        format.fmt.pix.width != mode.width || format.fmt.pix.height != mode.height) {
        ZET_LOG_ERROR(Category(), "Unable to set format on capture filter %s", ZetStringCStr(&capturer->name));
        return false;
    }
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The rate is a wish, not a condition: a driver that cannot set it, or refuses, still
    // captures. The current parameters are read first so that the other fields go back as they
    // were.
    if (Xioctl(state->fd, VIDIOC_G_PARM, &parameters) == 0 &&
        (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0 && mode.frameInterval < INT64_MAX / 2) {
        // 100-ns units keep the fraction exact for the usual rates.
        parameters.parm.capture.timeperframe.numerator =
            (uint32_t)std::min<int64_t>(mode.frameInterval / 100, UINT32_MAX);
        // 40000000 ns (25 frames a second) is sent as 400000/10000000 s.
        parameters.parm.capture.timeperframe.denominator = 10000000;
        if (Xioctl(state->fd, VIDIOC_S_PARM, &parameters) < 0)
            ZET_LOG_DEBUG(Category(), "Camera %s keeps its own frame rate", ZetStringCStr(&capturer->name));
    }
    return true;
}

// Asks for buffers, maps and queues them, then turns streaming on. On failure it returns with
// whatever is mapped so far; FreeState unmaps that and skips the slots still at MAP_FAILED.
bool MapBuffers(V4l2State *state) {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(state->fd, VIDIOC_REQBUFS, &request) < 0 || request.count == 0)
        return false;
    // The driver may grant fewer or more than requested. Extra ones are neither mapped nor queued,
    // so frames do not land in them.
    state->bufferCount = std::min(request.count, kBufferCount);
    for (uint32_t i = 0; i < state->bufferCount; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        // Fills in the length and the offset that mmap needs.
        if (Xioctl(state->fd, VIDIOC_QUERYBUF, &buffer) < 0)
            return false;
        state->buffers[i].start =
            Io().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, state->fd, buffer.m.offset);
        if (state->buffers[i].start == MAP_FAILED)
            return false;
        state->buffers[i].length = buffer.length;
        // Queued before streaming starts, so the driver has somewhere to put the first frames.
        if (Xioctl(state->fd, VIDIOC_QBUF, &buffer) < 0)
            return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(state->fd, VIDIOC_STREAMON, &type) < 0)
        return false;
    state->streaming = true;
    return true;
}

// Builds the whole capture and starts the thread last, when everything it touches exists. Each
// failure path frees the state and leaves platformState as it was.
ZetBool V4l2Start(ZetVideoCapturer *capturer) {
    auto *state = new V4l2State;
    state->capturer = capturer;
    ZetVideoCapturerCapability mode = capturer->configuration;
    ZetMediaFormat argb;
    state->decode = ZetMediaFormatEqual(&mode.format, ZetMediaFormatConstructFromString(&argb, "ARGB"));
    state->fd = Io().open(ZetStringCStr(&capturer->id), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (state->fd < 0) {
        ZET_LOG_ERROR(Category(), "BindToObject failed for component %s", ZetStringCStr(&capturer->name));
        FreeState(state);
        return ZET_FALSE;
    }
    state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The order matters: the format decides how large the buffers are, so it is set before
    // MapBuffers requests them. The decoder is built just for "ARGB", and hasDecoder is set inside
    // the condition so that FreeState knows whether to destruct it.
    if (state->stopFd < 0 || !VideoCapturerV4l2Configure(state, mode) ||
        (state->decode &&
         !(state->hasDecoder = ZetMjpegDecoderConstruct(&state->decoder, capturer->allocator) != nullptr)) ||
        !MapBuffers(state) ||
        ZetThreadConstruct(&state->thread, "ZetVideoCapturer", 0, 0, VideoCapturerV4l2DeliveryMain, state) == nullptr) {
        FreeState(state);
        return ZET_FALSE;
    }
    // The thread object lives inside the state, so it is destructed before the state is deleted.
    if (!ZetThreadStart(&state->thread)) {
        ZetThreadDestruct(&state->thread);
        FreeState(state);
        return ZET_FALSE;
    }
    capturer->platformState = state;
    return ZET_TRUE;
}

// Does nothing when the camera is not running, so a second call is harmless. It must not be called
// on the delivery thread, which would then wait for itself.
ZetBool V4l2Stop(ZetVideoCapturer *capturer) {
    auto *state = static_cast<V4l2State *>(capturer->platformState);
    if (state == nullptr)
        return ZET_TRUE;
    uint64_t one = 1;
    ssize_t written = write(state->stopFd, &one, sizeof one);
    (void)written; // an eventfd write of 1 cannot fail short of overflow
    // The thread must have ended before its buffers and descriptors are released.
    ZetThreadJoin(&state->thread);
    ZetThreadDestruct(&state->thread);
    FreeState(state);
    capturer->platformState = nullptr;
    return ZET_TRUE;
}

// The /dev/v4l/by-id link that leads to the node, else the node itself.
void StableId(const char *node, char *out, size_t size) {
    // The node's own path is the answer unless a link is found, so out is filled on each early
    // return too. A by-id link is preferred because a /dev/video number can change when the camera
    // is plugged in again.
    snprintf(out, size, "%s", node);
    DIR *dir = opendir("/dev/v4l/by-id");
    if (dir == nullptr)
        return;
    char real[PATH_MAX];
    // Both sides are resolved to real paths before they are compared, since the links are relative
    // and may pass through others.
    if (realpath(node, real) == nullptr) {
        closedir(dir);
        return;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char link[PATH_MAX], target[PATH_MAX];
        snprintf(link, sizeof link, "/dev/v4l/by-id/%s", entry->d_name);
        if (realpath(link, target) != nullptr && strcmp(target, real) == 0) {
            snprintf(out, size, "%s", link);
            break;
        }
    }
    closedir(dir);
}

// Returns false when /dev cannot be read or memory runs out; entries added before that stay in
// devices.
ZetBool V4l2GetDeviceList(ZetVector_ZetVideoCapturerDeviceInfo *devices) {
    DIR *dir = opendir("/dev");
    if (dir == nullptr)
        return ZET_FALSE;
    ZetVector_ZetUint numbers;
    ZetVector_ZetUintConstructDefault(&numbers, devices->allocator);
    bool ok = true;
    while (dirent *entry = readdir(dir)) {
        char *end;
        if (strncmp(entry->d_name, "video", 5) != 0 || entry->d_name[5] == '\0')
            continue;
        unsigned long number = strtoul(entry->d_name + 5, &end, 10);
        ZetUint n = (ZetUint)number;
        // The whole rest of the name must be a number: "video10" gives 10, while "video1a" stops
        // at the letter and is skipped. The limit is checked on the wide value, so nothing cut
        // short by the conversion to ZetUint gets in.
        if (*end == '\0' && number < 1u << 20 && !ZetVector_ZetUintPushBack(&numbers, &n))
            ok = false;
    }
    closedir(dir);
    // readdir has no useful order. Sorting the numbers, not the names, puts video2 before video10.
    std::sort(ZetVector_ZetUintBegin(&numbers), ZetVector_ZetUintEnd(&numbers));
    for (ZetSizeT i = 0; ok && i < ZetVector_ZetUintSize(&numbers); ++i) {
        char node[32];
        snprintf(node, sizeof node, "/dev/video%u", *ZetVector_ZetUintAt(&numbers, i));
        int fd = Io().open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // A node that has just vanished or may not be opened is left out; it does not spoil the
        // rest of the list.
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        bool camera = Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && CapturesVideo(cap);
        Io().close(fd);
        if (!camera)
            continue;
        char name[sizeof cap.card + 1], bus[sizeof cap.bus_info + 1], id[PATH_MAX];
        CopyField(name, sizeof name, cap.card, sizeof cap.card);
        CopyField(bus, sizeof bus, cap.bus_info, sizeof cap.bus_info);
        StableId(node, id, sizeof id);
        ZetVideoCapturerDeviceInfo info;
        if (ZetVideoCapturerDeviceInfoConstruct(&info, name[0] != '\0' ? name : node, bus[0] != '\0' ? bus : "unknown",
                                                id, devices->allocator) == nullptr) {
            ok = false;
        } else if (!ZetVector_ZetVideoCapturerDeviceInfoPushBackTaken(devices, &info)) {
            // A successful push takes over the strings; after a failed one they still belong to
            // this function.
            ZetVideoCapturerDeviceInfoDestruct(&info);
            ok = false;
        }
    }
    ZetVector_ZetUintDestruct(&numbers);
    return ok ? ZET_TRUE : ZET_FALSE;
}

int V4l2OpenWatch(void) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    // Attribute changes are watched as well because a new node may not be open to this user until
    // its permissions are set, shortly after its creation.
    if (inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE | IN_ATTRIB) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the queue is empty, so the descriptor stops being readable and does not wake the
// detector again for the same events. True if a name beginning with "video" was among them.
ZetBool V4l2DrainWatch(int fd) {
    alignas(inotify_event) char events[4096];
    bool video = false;
    ssize_t n;
    while ((n = read(fd, events, sizeof events)) > 0)
        for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (event->len > 0 && strncmp(event->name, "video", 5) == 0)
                video = true;
            // Records vary in length: the fixed part is followed by len bytes of padded name, so a
            // 16-byte header with a 16-byte name moves on by 32.
            at += (ssize_t)(sizeof(inotify_event) + event->len);
        }
    return video ? ZET_TRUE : ZET_FALSE;
}

void V4l2CloseWatch(int fd) { close(fd); }

// V4l2Stop fills two slots; whichever is called second finds no state and returns at once.
constexpr ZetVideoCapturerBackend kV4l2Backend = {
    "V4L2",        V4l2Construct,  V4l2Start,      V4l2Stop, V4l2Stop, V4l2GetDeviceList,
    V4l2OpenWatch, V4l2DrainWatch, V4l2CloseWatch,
};

} // namespace

const ZetVideoCapturerBackend *ZetVideoCapturerV4l2Backend(void) { return &kV4l2Backend; }

void ZetVideoCapturerV4l2SetIo(const ZetV4l2Io *io) { gIo.store(io != nullptr ? io : &kSystemIo); }
