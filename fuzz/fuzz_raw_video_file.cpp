// Reads arbitrary bytes as a raw video file through the file capturer's
// ReadAll, which reads every record and delivers each; the sanitizers check
// that no frame is read beyond the bytes its record holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "devices/ZetFileCapturer.h"
#include "devices/ZetVideoCapturerFormats.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size == 0 ? 1 : size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

void Touch(ZetFileCapturer *, const ZetVideoFrame *frame, void *) {
    const auto *bytes = static_cast<const uint8_t *>(ZetVideoFrameGetPayload(frame));
    uint64_t needed =
        ZetVideoCapturerFormatFrameSize(&frame->head.format, (uint32_t)frame->width, (uint32_t)frame->height);
    if (needed > frame->head.payloadSize)
        __builtin_trap(); // a frame shorter than its format needs reached the callback
    if (frame->head.payloadSize > 0) {
        volatile uint8_t last = bytes[frame->head.payloadSize - 1];
        (void)last;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(&a, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    int fd = memfd_create("raw-video", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ZetFileCapturer capturer;
    ZetFileCapturerConstruct(&capturer, &heap);
    ZetFileCapturerReadAll(&capturer, path, Touch, nullptr);
    ZetFileCapturerDestruct(&capturer);
    close(fd);
    return 0;
}
