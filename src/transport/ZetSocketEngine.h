// The socket event loop step. Listeners register a socket with up to four
// condition callbacks; ZetSocketEngineExecute waits until a condition
// triggers, a deadline passes or someone wakes it, and runs the triggered
// callbacks on the calling thread without the engine lock. Listeners and
// callbacks may change from any thread at any time, also from inside a
// callback: the engine wakes its own wait through an eventfd. Backed by
// level-triggered epoll, so a cycle costs the same whatever the number of
// watched sockets; at most 4096 listeners.
#pragma once

#include <pthread.h>

#include "Os/ZetAllocator.h"
#include "Os/ZetCondition.h"
#include "transport/ZetSocket.h"

enum {
    ZET_SOCKET_CONDITION_READABLE = 0,
    ZET_SOCKET_CONDITION_WRITABLE = 1,
    ZET_SOCKET_CONDITION_ACCEPTING = 2,
    ZET_SOCKET_CONDITION_CONNECTED = 3,
    ZET_SOCKET_CONDITION_COUNT = 4,
};

// What an execute step ended with.
typedef enum ZetSocketEngineResult {
    ZET_SOCKET_ENGINE_NORMAL = 0,      // callbacks ran, or the wait failed
    ZET_SOCKET_ENGINE_TIMEOUT = 1,     // the deadline passed
    ZET_SOCKET_ENGINE_USER_WAKEUP = 2, // a user wake-up was received
    ZET_SOCKET_ENGINE_DESTRUCTED = 3,  // being destructed: do not call again
} ZetSocketEngineResult;

// Where the engine is in its life and its execute step.
typedef enum ZetSocketEngineState {
    ZET_SOCKET_ENGINE_STATE_DESTRUCTED = 0,
    ZET_SOCKET_ENGINE_STATE_IDLE = 1,
    ZET_SOCKET_ENGINE_STATE_WAITING = 2,
    ZET_SOCKET_ENGINE_STATE_DISPATCHING = 3,
    ZET_SOCKET_ENGINE_STATE_DESTRUCTING = 4,
} ZetSocketEngineState;

#define ZET_SOCKET_ENGINE_MAX_LISTENERS 4096u

struct ZetSocketListener;
struct ZetSocketEngine;
struct ZetSocketEngineNode;
struct ZetSocketEngineSets;

// Timing of a datagram's wait, for the media path's delay estimate.
typedef struct ZetSocketListenerPacketInfo {
    ZetTime previousWaitReturn;
    ZetTime firstPendingTime;
    ZetTime dispatchTime;
    ZetTime delayEstimate;
} ZetSocketListenerPacketInfo;

typedef void (*ZetSocketListenerCallback)(struct ZetSocketListener *listener, void *userData);
typedef void (*ZetSocketListenerPacketInfoCallback)(struct ZetSocketListener *listener,
                                                    const ZetSocketListenerPacketInfo *packetInfo, void *userData);

typedef struct ZetSocketListenerSlot {
    ZetSocketListenerCallback callback;                     // plain form, or
    ZetSocketListenerPacketInfoCallback packetInfoCallback; // the packet-info form
    ZetBool withPacketInfo;
    void *userData;
    uint64_t cycle;           // cycle counter when it last triggered
    ZetTime firstPendingTime; // ZET_TIME_INFINITE when unset
} ZetSocketListenerSlot;

typedef struct ZetSocketListener {
    ZetSocketListenerSlot slots[ZET_SOCKET_CONDITION_COUNT];
    ZetSocket *socket;
    struct ZetSocketEngine *engine;
    struct ZetSocketEngineNode *node;
    ZetBool added; // its sockets are in the watched sets
} ZetSocketListener;

typedef struct ZetSocketEngineList {
    struct ZetSocketEngineNode *head;
    struct ZetSocketEngineNode *tail;
} ZetSocketEngineList;

// The engine's fields are its own: callers use the functions below.
typedef struct ZetSocketEngine {
    // ---- internal ----
    ZetAllocator *allocator;
    ZetSocketEngineList listeners; // active, in the order they became active
    ZetSocketEngineList pending;   // added since the last execute step
    uint32_t listenerCount;        // active plus pending
    uint32_t packetInfoCount;      // active conditions with a packet-info callback
    struct ZetSocketEngineNode *currentNode;
    struct ZetSocketEngineNode *nextNode;
    int32_t currentCondition;
    ZetSemaphoreMutex mutex;
    ZetCondition condition;
    ZetTime packetInfoWaitCap;
    ZetTime slowThreshold;
    ZetTime previousWaitReturn;
    ZetTime previousCompletion;
    ZetTime previousBusyTime;
    uint64_t cycle;
    pthread_t executingThread;
    ZetSocketEngineState state;
    ZetBool userWakeupPending;
    ZetBool internalWakeupPending;
    ZetBool listenerRemoved;
    ZetBool callbackRan;
    ZetBool pollNextWait;
    struct ZetSocketEngineSets *sets; // watched sets, epoll and wake-up handles
} ZetSocketEngine;

ZetSocketEngine *ZetSocketEngineConstruct(ZetSocketEngine *engine, ZetAllocator *allocator);
// Not from a callback of the same engine; an execute step running on another
// thread returns ZET_SOCKET_ENGINE_DESTRUCTED.
void ZetSocketEngineDestruct(ZetSocketEngine *engine);
// deadline: absolute monotonic time, ZET_TIME_INFINITE for none, 0 to poll.
ZetSocketEngineResult ZetSocketEngineExecute(ZetSocketEngine *engine, ZetTime deadline);
void ZetSocketEngineUserWakeup(ZetSocketEngine *engine);
ZetBool ZetSocketEngineAddListener(ZetSocketEngine *engine, ZetSocketListener *listener);
// After it returns from another thread the listener's callbacks are not
// running; from inside a callback it takes effect at once.
ZetBool ZetSocketEngineRemoveListener(ZetSocketEngine *engine, ZetSocketListener *listener);
uint32_t ZetSocketEngineGetSlowWaitCount(void);
// Test seam: the next epoll_pwait2 of any engine fails with error (ENOSYS or
// EPERM, as where the kernel or a sandbox lacks it), so engines fall back to
// epoll_wait; 0 forgets the fallback and the planned failure.
void ZetSocketEngineFailNextPwait2(int error);
const char *ZetSocketEngineConditionName(int32_t condition);

ZetSocketListener *ZetSocketListenerConstruct(ZetSocketListener *listener, ZetSocket *socket);
void ZetSocketListenerDestruct(ZetSocketListener *listener);
// A null callback clears the slot. Writable and connected exclude each other.
ZetBool ZetSocketListenerSetCallback(ZetSocketListener *listener, ZetSocketListenerCallback callback,
                                     int32_t condition, void *userData);
ZetBool ZetSocketListenerSetCallbackWithPacketInfo(ZetSocketListener *listener,
                                                   ZetSocketListenerPacketInfoCallback callback, int32_t condition,
                                                   void *userData);
