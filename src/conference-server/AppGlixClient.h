// The application Glix client: carries Glix messages over one text channel for
// its owner, one transaction per exchange. Its own "GLIX" thread alone parses,
// stamps, writes, sends and matches; the owner talks to it only through a queue
// of 15 events (the hand-overs below, the received texts, the time-outs) and
// hears of everything through one event callback, called on that thread.
//
// Ownership: a transaction handed over belongs to the client; a transaction
// delivered through the event callback belongs to the owner, who answers it once
// with the respond operation of its kind (AppGlixTransaction.h), which hands it
// back, or closes it once with AppGlixClientTransactionClose (which releases it
// itself when the thread cannot take it, after stop too). That holds for
// every delivered transaction, originated requests ended by their response or
// their time-out included. A sent request waits 10 s for its response; whichever
// of response and time-out the thread handles first ends the wait and is the one
// event delivered (a time-out that finds the queue full is queued again 1 s
// later). A transaction that cannot be sent is closed by the client.
#pragma once

#include <atomic>

#include "Os/ZetQueue.h"
#include "Os/ZetThread.h"
#include "Os/ZetTimer.h"
#include "Os/ZetTypes.h"
#include "Os/ZetUnordered.h"
#include "conference-server/GlixMessage.h"

// Transaction kinds.
enum AppGlixTransactionKind : uint32_t {
    APPGLIX_TRANSACTION_EXTENSION = 1,
    APPGLIX_TRANSACTION_BINDUSER = 2,
    APPGLIX_TRANSACTION_UNBINDUSER = 3,
    APPGLIX_TRANSACTION_MEDIACONTROL = 4,
    APPGLIX_TRANSACTION_KEYPRESS = 5,
    APPGLIX_TRANSACTION_EVENTNOTIFY = 6,
    APPGLIX_TRANSACTION_EVENTSUBSCRIBE = 7,
    APPGLIX_TRANSACTION_PUBLISHCAPABILITIES = 8,
    APPGLIX_TRANSACTION_REMOTECONTROL = 9,
};

// Events delivered to the owner.
enum : uint32_t {
    APPGLIX_EVENT_TRANSACTION_TIMEOUT = 2,
    APPGLIX_EVENT_EXTENSION = 3,
    APPGLIX_EVENT_REQUEST_BINDUSER = 4,
    APPGLIX_EVENT_REQUEST_UNBINDUSER = 5,
    APPGLIX_EVENT_REQUEST_MEDIACONTROL = 6,
    APPGLIX_EVENT_REQUEST_KEYPRESS = 7,
    APPGLIX_EVENT_REQUEST_EVENTNOTIFY = 8,
    APPGLIX_EVENT_RESPONSE_EVENTSUBSCRIBE = 9,
    APPGLIX_EVENT_RESPONSE_PUBLISHCAPABILITIES = 10,
    APPGLIX_EVENT_INDICATION_REMOTECONTROL = 11,
};

// The queue's event types.
enum AppGlixQueueEventType : uint32_t {
    APPGLIX_QUEUE_RECEIVED_MESSAGE = 0,
    APPGLIX_QUEUE_SEND_RESPONSE = 1,
    APPGLIX_QUEUE_SEND_REQUEST = 2,
    APPGLIX_QUEUE_SEND_INDICATION = 3,
    APPGLIX_QUEUE_TIMER_EXPIRED = 5,
    APPGLIX_QUEUE_TRANSACTION_CLOSE = 6,
};

#define APPGLIX_QUEUE_CAPACITY 15
#define APPGLIX_CHANNEL_NAME_SIZE 16 // 15 characters and the NUL
#define APPGLIX_RESPONSE_TIMEOUT ((ZetTime)10000000000LL)

struct AppGlixClient;

typedef struct AppGlixTransaction {
    struct AppGlixClient *client;
    // The received RequestID or IndicationID; for an originated one the number it was sent with.
    uint32_t number;
    GLIX20Message *request; // received, or built to be sent; owned
    AppGlixTransactionKind kind;
    GLIX20Message *response; // received for a sent request, or built for a received one; owned
    ZetTimer *timer;         // only while a sent request waits for its response
} AppGlixTransaction;

// On the "GLIX" thread; from the call on the transaction is the owner's.
typedef void (*AppGlixEventCallback)(uint32_t event, AppGlixTransaction *transaction, void *userData);
// On the "GLIX" thread with the whole document; the text is valid during the call only.
typedef void (*AppGlixSendCallback)(const char *text, ZetSizeT length, void *userData,
                                    AppGlixTransaction *transaction);

typedef struct AppGlixClient {
    char channelName[APPGLIX_CHANNEL_NAME_SIZE];
    AppGlixEventCallback eventCallback;
    AppGlixSendCallback sendCallback;
    void *userData;
    // ---- internal ----
    std::atomic<bool> running; // set by start, cleared by stop and when the thread ends
    ZetBool threadConstructed;
    ZetBool stopped;
    ZetQueue queue; // of AppGlixQueueEvent
    ZetThread thread;
    // The fields below belong to the "GLIX" thread (and to stop, once it has ended).
    uint32_t lastNumber;
    ZetUnordered_ZetUint__ZetVoidPtr transactions; // number -> waiting AppGlixTransaction
    ZetTimerManager *timerManager;
    ZetAllocator *allocator;
} AppGlixClient;

// Counted module pair; true when the category "AppGlix" is registered.
ZetBool AppGlixClientInitialize(void);
void AppGlixClientUninitialize(void);

// A stopped client; the channel name (cut to 15 characters) serves log lines only.
// The timer manager runs the response time-outs and must outlive the client.
AppGlixClient *AppGlixClientCreate(const char *channelName, AppGlixEventCallback eventCallback,
                                   AppGlixSendCallback sendCallback, void *userData, ZetTimerManager *timerManager,
                                   ZetAllocator *allocator);
// Starts the "GLIX" thread; false leaves the client stopped. Once only.
ZetBool AppGlixClientStart(AppGlixClient *client);
// Ends the thread, then releases every transaction still waiting or still queued.
// Never from inside a callback. A stopped client is only destroyed afterwards.
ZetBool AppGlixClientStop(AppGlixClient *client);
// Stops a running client, then frees it.
void AppGlixClientDestroy(AppGlixClient *client);
ZetAllocator *AppGlixClientGetAllocator(AppGlixClient *client);

// Queues a private copy of length bytes of text (no NUL needed); any thread.
ZetBool AppGlixClientReceiveData(AppGlixClient *client, const char *text, ZetSizeT length);

// Hand-overs: each queues one event and returns whether it was queued. On true
// the transaction is the client's; on false it stays with the caller.
ZetBool AppGlixClientSendRequest(AppGlixTransaction *transaction);
ZetBool AppGlixClientSendResponse(AppGlixTransaction *transaction);
ZetBool AppGlixClientSendIndication(AppGlixTransaction *transaction);
// The same, except that a close not queued releases the transaction at once.
ZetBool AppGlixClientTransactionClose(AppGlixTransaction *transaction);
