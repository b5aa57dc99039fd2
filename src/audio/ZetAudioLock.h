// Internal to the audio library: holds a ZetMutex for one scope.
#pragma once

#include "Os/ZetMutex.h"

class ZetAudioLock {
  public:
    explicit ZetAudioLock(ZetMutex *mutex) : mutex_(mutex) { ZetMutexLock(mutex_); }
    ~ZetAudioLock() { ZetMutexUnlock(mutex_); }
    ZetAudioLock(const ZetAudioLock &) = delete;
    ZetAudioLock &operator=(const ZetAudioLock &) = delete;

  private:
    ZetMutex *mutex_;
};
