// ZetMutex over a recursive pthread mutex.
#include "Os/ZetMutex.h"

// Builds a recursive pthread mutex, so its holder may lock it again, and clears the owner and
// depth; null also reports a failed pthread initialisation.
ZetMutex *ZetMutexConstruct(ZetMutex *mutex) {
    if (mutex == nullptr)
        return nullptr;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&mutex->mutex, &attributes);
    mutex->owner = pthread_t{};
    mutex->depth = 0;
    pthread_mutexattr_destroy(&attributes);
    return rc == 0 ? mutex : nullptr;
}

void ZetMutexDestruct(ZetMutex *mutex) {
    pthread_mutex_destroy(&mutex->mutex);
}
