// Network-interface watcher: one process-wide manager, shared by its watchers,
// polls the interface list on its own thread and calls each watcher (without the
// manager's lock) when the list changed in a way it cares about.
#pragma once

#include "Os/ZetList.h"
#include "transport/ZetTransportAddress.h"

struct ZetNetworkInterfaceManager;
struct ZetNetworkInterfaceWatcher;

// Runs on the manager thread; the list is valid during the call only. The
// callback may stop or destruct its own watcher.
typedef void (*ZetNetworkInterfaceWatcherCallback)(struct ZetNetworkInterfaceWatcher *watcher,
                                                   const ZetVector_ZetNetworkInterface *interfaces, void *userData);

#define ZET_NETWORK_INTERFACE_WATCHER_POLL_INTERVAL ((ZetTime)1000000000) // 1 s

typedef struct ZetNetworkInterfaceWatcher {
    ZetNetworkInterfaceWatcherCallback callback;
    void *userData;
    struct ZetNetworkInterfaceManager *manager; // shared reference
    ZetListNode_ZetVoidPtr *node;               // in the manager's list; null while stopped
    ZetTime pollInterval;
    uint8_t pending;         // the next poll calls it whatever changed
    uint8_t ignoreTrivial;   // call only when the usable addresses changed
    uint8_t ignoreLinkLocal; // disregard IPv6 link-local interfaces (fe80::/10)
} ZetNetworkInterfaceWatcher;

// Takes a reference to the manager, built from the allocator on first use;
// null before the transport module has started.
ZetNetworkInterfaceWatcher *ZetNetworkInterfaceWatcherConstruct(ZetNetworkInterfaceWatcher *watcher,
                                                                ZetAllocator *allocator);
// Stops, then drops the reference (parked when dropped on the manager thread).
void ZetNetworkInterfaceWatcherDestruct(ZetNetworkInterfaceWatcher *watcher);

// The first poll calls the watcher whatever changed. False when already started.
ZetBool ZetNetworkInterfaceWatcherStart(ZetNetworkInterfaceWatcher *watcher,
                                        ZetNetworkInterfaceWatcherCallback callback, void *userData);
// Waits for the watcher's running callback unless called from it.
void ZetNetworkInterfaceWatcherStop(ZetNetworkInterfaceWatcher *watcher);

// A copy of the manager's list into a constructed vector; false while stopped.
ZetBool ZetNetworkInterfaceWatcherGetInterfaces(ZetNetworkInterfaceWatcher *watcher,
                                                ZetVector_ZetNetworkInterface *interfaces);
// Wakes the manager thread for a poll now; false while stopped.
ZetBool ZetNetworkInterfaceWatcherUpdateNow(ZetNetworkInterfaceWatcher *watcher);

ZetBool ZetNetworkInterfaceWatcherGetIgnoreTrivial(ZetNetworkInterfaceWatcher *watcher);
void ZetNetworkInterfaceWatcherSetIgnoreTrivial(ZetNetworkInterfaceWatcher *watcher, ZetBool ignore);
ZetBool ZetNetworkInterfaceWatcherGetIgnoreLinkLocal(ZetNetworkInterfaceWatcher *watcher);
void ZetNetworkInterfaceWatcherSetIgnoreLinkLocal(ZetNetworkInterfaceWatcher *watcher, ZetBool ignore);
// The manager waits for the smallest interval of its watchers between polls;
// ZET_TIME_INFINITE polls only when woken.
ZetTime ZetNetworkInterfaceWatcherGetPollInterval(ZetNetworkInterfaceWatcher *watcher);
void ZetNetworkInterfaceWatcherSetPollInterval(ZetNetworkInterfaceWatcher *watcher, ZetTime interval);

// Module row: the process-wide references; the uninitialise drops a parked one.
ZetBool ZetNetworkInterfaceManagerInitialize(void);
void ZetNetworkInterfaceManagerUninitialize(void);

// Seams. What a poll enumerates; null restores ZetNetworkInterfaceGetInterfaces.
typedef ZetBool (*ZetNetworkInterfaceEnumerateFunction)(void *context, ZetVector_ZetNetworkInterface *interfaces,
                                                        ZetAllocator *allocator);
void ZetNetworkInterfaceManagerSetEnumerate(ZetNetworkInterfaceEnumerateFunction enumerate, void *context);
// UpdateNow, then waits until a poll that began after the call has notified
// every watcher. False while stopped, when the thread ends first, or when
// called on the manager thread.
ZetBool ZetNetworkInterfaceWatcherUpdateNowAndWait(ZetNetworkInterfaceWatcher *watcher);
