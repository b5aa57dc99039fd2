// The engine's plain lock: re-entrant on the owning thread, as most engine
// records embed one and call back into themselves while holding it. It is taken
// only through ZetMutexGuard; checked builds also track the owner so that a
// function can assert that its caller holds the lock.
#pragma once

#include <pthread.h>

#include "Os/ZetAssert.h"
#include "Os/ZetTypes.h"

#if !defined(NDEBUG) || defined(ZET_SANITIZE)
#define ZET_MUTEX_CHECKS 1
#endif

typedef struct ZetMutex {
    pthread_mutex_t mutex;
    pthread_t owner; // checked builds: the holding thread, or 0
    uint32_t depth;  // checked builds: how often the owner holds it
} ZetMutex;

// Null only for a null record.
ZetMutex *ZetMutexConstruct(ZetMutex *mutex);
void ZetMutexDestruct(ZetMutex *mutex);

// Holds a mutex for a scope: the one lock guard of the engine. Release lets
// it go early (for work the rest of the scope must do without it, such as a
// callback that may destroy the record holding the mutex); Retake takes it
// again. The destructor releases only what is still held.
class ZetMutexGuard {
  public:
    explicit ZetMutexGuard(ZetMutex *mutex) : mutex_(mutex) { Lock(mutex_); }
    ~ZetMutexGuard() {
        if (held_)
            Unlock(mutex_);
    }
    ZetMutexGuard(const ZetMutexGuard &) = delete;
    ZetMutexGuard &operator=(const ZetMutexGuard &) = delete;

    void Release() {
        ZET_ASSERT(held_);
        held_ = false;
        Unlock(mutex_);
    }
    void Retake() {
        ZET_ASSERT(!held_);
        Lock(mutex_);
        held_ = true;
    }
    bool Held() const { return held_; }

    // True when the calling thread holds mutex (always true in unchecked builds).
    static bool HeldByThisThread(const ZetMutex *mutex) {
#ifdef ZET_MUTEX_CHECKS
        return pthread_equal(__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED), pthread_self()) != 0;
#else
        (void)mutex;
        return true;
#endif
    }

  private:
    static void Lock(ZetMutex *mutex) {
        pthread_mutex_lock(&mutex->mutex);
#ifdef ZET_MUTEX_CHECKS
        if (mutex->depth++ == 0)
            __atomic_store_n(&mutex->owner, pthread_self(), __ATOMIC_RELAXED);
#endif
    }
    static void Unlock(ZetMutex *mutex) {
#ifdef ZET_MUTEX_CHECKS
        ZET_ASSERT(HeldByThisThread(mutex) && mutex->depth > 0);
        if (--mutex->depth == 0)
            __atomic_store_n(&mutex->owner, pthread_t{}, __ATOMIC_RELAXED);
#endif
        pthread_mutex_unlock(&mutex->mutex);
    }

    ZetMutex *mutex_;
    bool held_ = true;
};

// Lets a held guard's lock go for its own scope (a user callback) and takes it
// back at the end; the record holding the mutex must outlive the scope.
class ZetMutexUnlockedScope {
  public:
    explicit ZetMutexUnlockedScope(ZetMutexGuard &guard) : guard_(guard) { guard_.Release(); }
    ~ZetMutexUnlockedScope() { guard_.Retake(); }
    ZetMutexUnlockedScope(const ZetMutexUnlockedScope &) = delete;
    ZetMutexUnlockedScope &operator=(const ZetMutexUnlockedScope &) = delete;

  private:
    ZetMutexGuard &guard_;
};

// States that the caller holds mutex; checked in checked builds only.
#define ZET_ASSERT_LOCKED(mutex) ZET_ASSERT(ZetMutexGuard::HeldByThisThread(mutex))
