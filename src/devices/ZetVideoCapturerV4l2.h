// The V4L2 camera back-end's seam: every call it makes on a device goes
// through this table, so tests can script a camera's answers.
#pragma once

#include <sys/types.h>

#include "Os/ZetTypes.h"

typedef struct ZetV4l2Io {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *argument);
    void *(*mmap)(void *address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void *address, size_t length);
} ZetV4l2Io;

// Null puts the system's calls back.
void ZetVideoCapturerV4l2SetIo(const ZetV4l2Io *io);
