// The call flow's part of the application logic record: what the current call
// is, why it ended and the flags its worker threads share with the event thread.
#pragma once

#include <stdint.h>

#include <atomic>

#include "Os/ZetThread.h"
#include "Os/ZetTypes.h"

struct ZetTimerManager;

struct AppLogic;

// The call's worker threads, each with its flag.
enum : uint32_t {
    APP_CALL_THREAD_JOIN = 0,
    APP_CALL_THREAD_LEAVE = 1,
    APP_CALL_THREAD_CLEANUP = 2,
    APP_CALL_THREAD_CALLING = 3,
    APP_CALL_THREAD_ANSWER = 4,
    APP_CALL_THREAD_START_FW = 5,
    APP_CALL_THREAD_COUNT = 6,
};

// Call kinds as the page sees them.
enum : uint32_t {
    APP_CALL_KIND_CONFERENCE = 0,
    APP_CALL_KIND_OUTGOING = 1,
    APP_CALL_KIND_INCOMING = 2,
    APP_CALL_KIND_NONE = 3,
};

#define APP_CALL_END_REASON_NONE 101u

// Where the call flow meets its worker threads and the call objects; a null
// entry takes the built-in behaviour. Tests put recorders here.
typedef struct AppCallFlowHooks {
    // Starts the worker thread; its flag is already set. False: not started.
    ZetBool (*startThread)(struct AppLogic *logic, uint32_t thread);
    // The call's application participant exists.
    ZetBool (*participantExists)(struct AppLogic *logic);
    // The join thread is at one of its cancel points (APP_JOIN_POINT_*), just
    // before it looks at its run flag.
    void (*joinPoint)(struct AppLogic *logic, uint32_t point);
} AppCallFlowHooks;

// Where the join thread looks for a cancel before it places the call.
enum : uint32_t {
    APP_JOIN_POINT_BEFORE_OBJECTS = 0,
    APP_JOIN_POINT_AFTER_OBJECTS = 1,
    APP_JOIN_POINT_AFTER_MEDIA = 2,
};

typedef struct AppCallFlowState {
    const AppCallFlowHooks *hooks;
    // The join and leave timers' manager; null: the framework loop's.
    struct ZetTimerManager *timerManager;
    // One ringing or calling step (1 s); tests shorten it.
    ZetTime stepLength;
    std::atomic<uint32_t> callKind; // requests read it
    uint8_t pointToPoint;
    char remoteParty[128];
    // Written on the event thread under the logic's `lock`, which requests
    // hold to read them.
    char inviteSource[128];
    char conferenceId[190];
    char callTitle[382];
    uint32_t endReason;
    std::atomic<uint32_t> ringTimeout; // the answering thread counts it down
    std::atomic<uint8_t> threadFlags[APP_CALL_THREAD_COUNT];
    // The event thread's: a record to join and release; the thread's: it is past its last step.
    ZetThread threads[APP_CALL_THREAD_COUNT];
    uint8_t threadBuilt[APP_CALL_THREAD_COUNT];
    std::atomic<uint8_t> threadDone[APP_CALL_THREAD_COUNT];
    // Engine stop ends the call itself: the threads post no end events.
    std::atomic<uint8_t> terminating;
    // Written by call-backs and timers before the push that wakes the waiting
    // thread; read by that thread after its pop.
    std::atomic<uint8_t> joinAcknowledged, joinRefused, joinTimedOut;
    std::atomic<uint8_t> leaveAcknowledged, leaveTimedOut;
    std::atomic<uint8_t> userCancel;
    uint8_t useProxy, forceProxy, retrying, awaitLeaveAck, directJoin, stopManager;
} AppCallFlowState;
