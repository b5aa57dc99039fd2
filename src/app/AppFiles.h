// Small file helpers of the settings store: folders made 0700, whole-file
// reads with a size bound, atomic replacement (files 0600), and an advisory
// lock on a folder that serialises writers across threads and processes.
#pragma once

#include "Os/ZetString.h"

// Creates every missing folder of an absolute path with mode 0700; errno on false.
bool AppFileMakeFolders(const char *path);

enum class AppFileRead { kRead, kMissing, kFailed };
// The whole file into out (assigned); a file above maxSize is kFailed (EFBIG).
AppFileRead AppFileReadAll(const char *path, ZetSizeT maxSize, ZetString *out, int *error);

// Writes a temporary file beside folder/name (0600), syncs it, renames it over
// the target and syncs the folder (folderFd, or -1 to skip). 0 or an errno.
int AppFileWriteAtomically(int folderFd, const char *folder, const char *name, const char *bytes, ZetSizeT length);

// An exclusive flock on a folder for a scope; fd() < 0 when it cannot be opened.
class AppFileLock {
  public:
    explicit AppFileLock(const char *folder);
    ~AppFileLock();
    AppFileLock(const AppFileLock &) = delete;
    AppFileLock &operator=(const AppFileLock &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};
