// Log categories of the protocol stack and the one lock guard its records use.
// Categories are registered on first use once the log is up.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"

ZetLogCategory ZetProtocolStackLogCategory(void);      // "ZetProtocolStack"
ZetLogCategory ZetProtocolStackStatsLogCategory(void); // "ZetProtocolStackStats"
ZetLogCategory ZetProtocolStackRttLogCategory(void);   // "ZetProtocolStackRtt"

// Internal: holds a record's lock for one scope.
class ZetMutexHold {
  public:
    explicit ZetMutexHold(ZetMutex *mutex) : mutex_(mutex) { ZetMutexLock(mutex_); }
    ~ZetMutexHold() { ZetMutexUnlock(mutex_); }
    ZetMutexHold(const ZetMutexHold &) = delete;
    ZetMutexHold &operator=(const ZetMutexHold &) = delete;

  private:
    ZetMutex *mutex_;
};
