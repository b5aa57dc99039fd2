// The engine's plain lock: re-entrant on the owning thread, as most engine
// records embed one and call back into themselves while holding it.
#pragma once

#include <pthread.h>

#include "Os/ZetTypes.h"

typedef struct ZetMutex {
    pthread_mutex_t mutex;
} ZetMutex;

// Null only for a null record.
ZetMutex *ZetMutexConstruct(ZetMutex *mutex);
void ZetMutexDestruct(ZetMutex *mutex);

inline void ZetMutexLock(ZetMutex *mutex) {
    pthread_mutex_lock(&mutex->mutex);
}
inline void ZetMutexUnlock(ZetMutex *mutex) {
    pthread_mutex_unlock(&mutex->mutex);
}

// Holds a mutex for a scope: the one lock guard of the engine.
class ZetMutexGuard {
  public:
    explicit ZetMutexGuard(ZetMutex *mutex) : mutex_(mutex) { ZetMutexLock(mutex_); }
    ~ZetMutexGuard() { ZetMutexUnlock(mutex_); }
    ZetMutexGuard(const ZetMutexGuard &) = delete;
    ZetMutexGuard &operator=(const ZetMutexGuard &) = delete;

  private:
    ZetMutex *mutex_;
};
