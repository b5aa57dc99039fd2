// File helpers of the settings store. Every file is replaced whole, so a
// reader sees the old text or the new one, never a part.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Os/ZetCString.h"
#include "app/AppFiles.h"

// Makes folders, reads whole files, replaces files and locks a folder through plain POSIX calls,
// with failures told by an errno. A writer makes the folder first, can hold an AppFileLock while
// it changes a file, and can hand the lock's fd() to AppFileWriteAtomically so that the rename is
// synced too. Here the path is cut at one slash after another, so /a/b makes /a and then /a/b, and
// a folder that exists already is passed over.
bool AppFileMakeFolders(const char *path) {
    char partial[PATH_MAX];
    if (ZetStrLCpy(partial, path, sizeof(partial)) >= sizeof(partial)) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (char *p = partial + 1;; ++p) {
        if (*p != '/' && *p != '\0')
            continue;
        const char saved = *p;
        *p = '\0';
        if (mkdir(partial, 0700) != 0 && errno != EEXIST)
            return false;
        *p = saved;
        if (saved == '\0')
            break;
    }
    struct stat info;
    // EEXIST also comes back for a plain file of that name, so the finished path is checked to be
    // a folder.
    if (stat(path, &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

AppFileRead AppFileReadAll(const char *path, ZetSizeT maxSize, ZetString *out, int *error) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return errno == ENOENT ? AppFileRead::kMissing : AppFileRead::kFailed;
    }
    struct stat info;
    AppFileRead result = AppFileRead::kFailed;
    *error = EFBIG;
    if (fstat(fd, &info) == 0 && info.st_size <= off_t(maxSize) && ZetStringResize(out, ZetSizeT(info.st_size), '\0')) {
        ZetSizeT done = 0;
        while (done < ZetSizeT(info.st_size)) {
            const ssize_t n = read(fd, out->chars + done, ZetSizeT(info.st_size) - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file has shrunk since fstat; that is EIO, as a short text must not
            // pass for the whole.
            if (n <= 0) {
                *error = n < 0 ? errno : EIO;
                break;
            }
            done += ZetSizeT(n);
        }
        if (done == ZetSizeT(info.st_size))
            result = AppFileRead::kRead;
    }
    close(fd);
    return result;
}

int AppFileWriteAtomically(int folderFd, const char *folder, const char *name, const char *bytes, ZetSizeT length) {
    char temporary[PATH_MAX];
    char target[PATH_MAX];
    if (ZetSizeT(ZetSNPrintf(temporary, sizeof(temporary), "%s/.%s.XXXXXX", folder, name)) >= sizeof(temporary) ||
        ZetSizeT(ZetSNPrintf(target, sizeof(target), "%s/%s", folder, name)) >= sizeof(target))
        return ENAMETOOLONG;
    const int fd = mkostemp(temporary, O_CLOEXEC); // mode 0600
    if (fd < 0)
        return errno;
    int error = 0;
    for (ZetSizeT done = 0; error == 0 && done < length;) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += ZetSizeT(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the target's name on
    // an empty or partial file.
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary, target) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary);
        return error;
    }
    // An error from here comes after the rename, so the new text is already in place.
    return folderFd >= 0 && fsync(folderFd) != 0 ? errno : 0;
}

AppFileLock::AppFileLock(const char *folder) : fd_(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A signal can interrupt the wait, which is then taken up again.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

AppFileLock::~AppFileLock() {
    if (fd_ >= 0)
        close(fd_); // releases the lock
}
