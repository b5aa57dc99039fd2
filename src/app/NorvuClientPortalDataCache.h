// The portal data cache: paged copies of the user's directories (all contacts,
// my contacts, my rooms) in rings of 512 entries, plus the entity IDs of the
// user's contacts, filled ten entries per search job. All cache work runs on
// one thread ("NorvuClientPortalCacheThread") fed by a queue of application
// events and job results; every application event is answered once through
// out-event 201000. Refreshes, range refreshes and shifts are built in a shadow
// cache that replaces the main cache in one step.
// Locks: the slots lock (readers of 302100/302102 hold it while they use a
// cache; every change of a slot takes it), then a cache's lock. A swap takes
// the old main cache's lock, then the shadow's. The entity-ID list has its own
// lock, never held with another.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"
#include "app/NorvuClientSoap.h"

#define PORTAL_DATA_CACHE_MAX_ENTRIES 512u
#define PORTAL_DATA_CACHE_PAGE 10u
#define PORTAL_DATA_CACHE_RETRIEVE_MAX 50u
#define PORTAL_DATA_CACHE_SEARCH_TEXT 128u

enum PortalDataCacheId : uint32_t {
    PORTAL_DATA_CACHE_ALL_CONTACTS = 0,
    PORTAL_DATA_CACHE_MY_CONTACTS = 1,
    PORTAL_DATA_CACHE_MY_ROOMS = 2,
    PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID = 3,
};

enum PortalDataCacheSyncStatus : uint32_t {
    PORTAL_DATA_CACHE_IDLE = 0,
    PORTAL_DATA_CACHE_SYNCING = 1,
    PORTAL_DATA_CACHE_COMPLETE = 2,
    PORTAL_DATA_CACHE_FAILED = 3,
    PORTAL_DATA_CACHE_SHADOW_RUNNING = 4,
    PORTAL_DATA_CACHE_PAUSE_REQUESTED = 5,
    PORTAL_DATA_CACHE_PAUSED = 6,
};

// On a main cache: the operation that owns its shadow.
enum PortalDataCacheOtherActivity : uint32_t {
    PORTAL_DATA_CACHE_OTHER_NONE = 0,
    PORTAL_DATA_CACHE_OTHER_REFRESH = 1,
    PORTAL_DATA_CACHE_OTHER_RANGE_REFRESH = 2,
    PORTAL_DATA_CACHE_OTHER_SHIFT = 3,
};

// What a cache's pages are for.
enum PortalDataCacheActivityType : uint32_t {
    PORTAL_DATA_CACHE_ACTIVITY_INITIAL = 0,
    PORTAL_DATA_CACHE_ACTIVITY_SHIFT_FORWARD = 1,
    PORTAL_DATA_CACHE_ACTIVITY_SHIFT_BACKWARD = 2,
    PORTAL_DATA_CACHE_ACTIVITY_REFRESH = 3,
    PORTAL_DATA_CACHE_ACTIVITY_RANGE_REFRESH = 4,
};

// Event and response kinds (the first word of both records).
enum PortalDataCacheKind : uint32_t {
    PORTAL_DATA_CACHE_START = 1,
    PORTAL_DATA_CACHE_SYNC_COMPLETE = 2, // responses only
    PORTAL_DATA_CACHE_RETRIEVE = 3,
    PORTAL_DATA_CACHE_REFRESH = 4,
    PORTAL_DATA_CACHE_RANGE_REFRESH = 5,
    PORTAL_DATA_CACHE_CLEAR = 6,
    PORTAL_DATA_CACHE_STOP = 7,
    PORTAL_DATA_CACHE_SHIFT = 8,
    PORTAL_DATA_CACHE_MANAGE = 9,
    PORTAL_DATA_CACHE_PAUSE = 10,
    PORTAL_DATA_CACHE_RESUME = 11,
};

#define PORTAL_DATA_CACHE_RESULT_DONE 1u
#define PORTAL_DATA_CACHE_RESULT_FAILED 2u
#define PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE 3u // shifts only

#define PORTAL_DATA_CACHE_SHIFT_FORWARD 1u
#define PORTAL_DATA_CACHE_SHIFT_BACKWARD 2u
#define PORTAL_DATA_CACHE_MANAGE_ADD 1u
#define PORTAL_DATA_CACHE_MANAGE_DELETE 2u

#pragma pack(push, 1)
typedef struct PortalDataCacheEntry {
    uint32_t index; // position in the portal's result list
    NorvuClientPortalEntity entity;
} PortalDataCacheEntry;
#pragma pack(pop)
static_assert(sizeof(PortalDataCacheEntry) == 1164);
static_assert(offsetof(PortalDataCacheEntry, entity) == 4);

// Events (in-event 201100), by kind.
typedef struct PortalDataCacheEventStart {
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t cacheId;
    char searchText[PORTAL_DATA_CACHE_SEARCH_TEXT];
} PortalDataCacheEventStart;
static_assert(sizeof(PortalDataCacheEventStart) == 140);
typedef struct PortalDataCacheEventRetrieve {
    uint32_t kind;
    uint32_t cacheId;
    uint32_t appRequestId;
    uint8_t skipDisabled;
    uint8_t skipInMyContacts;
    uint8_t skipMyRooms;
    uint8_t reserved;
    uint32_t start;
    uint32_t count;
} PortalDataCacheEventRetrieve;
static_assert(sizeof(PortalDataCacheEventRetrieve) == 24);
typedef struct PortalDataCacheEventRefresh {
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t cacheId;
} PortalDataCacheEventRefresh;
static_assert(sizeof(PortalDataCacheEventRefresh) == 12);
typedef struct PortalDataCacheEventRangeRefresh {
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t cacheId;
    uint32_t start;
    uint32_t count;
} PortalDataCacheEventRangeRefresh;
static_assert(sizeof(PortalDataCacheEventRangeRefresh) == 20);
typedef struct PortalDataCacheEventCache { // clear, stop
    uint32_t kind;
    uint32_t cacheId;
} PortalDataCacheEventCache;
typedef struct PortalDataCacheEventShift {
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t cacheId;
    uint32_t direction;
    uint32_t count;
} PortalDataCacheEventShift;
static_assert(sizeof(PortalDataCacheEventShift) == 20);
typedef struct PortalDataCacheEventManage {
    uint32_t kind;
    uint32_t reserved;
    uint32_t cacheId;
    uint32_t action;
    char entityId[128];
} PortalDataCacheEventManage;
static_assert(sizeof(PortalDataCacheEventManage) == 144);
typedef struct PortalDataCacheEventPause { // pause, resume
    uint32_t kind;
    uint32_t cacheId;
    uint32_t appRequestId;
} PortalDataCacheEventPause;
static_assert(sizeof(PortalDataCacheEventPause) == 12);

// Responses (out-event 201000).
typedef struct PortalDataCacheStatistics {
    uint32_t maxEntries;
    uint32_t portalRecords;
    uint32_t cacheRecords;
    uint32_t firstIndex; // index of the entry at startIndex
    uint32_t lastIndex;  // index of the entry at endIndex
} PortalDataCacheStatistics;
typedef struct PortalDataCacheResponseStart {
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t result;
    uint32_t cacheId;
    PortalDataCacheStatistics statistics;
} PortalDataCacheResponseStart;
static_assert(sizeof(PortalDataCacheResponseStart) == 36);
typedef struct PortalDataCacheResponseStatistics { // sync complete, refresh, range refresh, shift
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t cacheId;
    uint32_t result;
    PortalDataCacheStatistics statistics;
} PortalDataCacheResponseStatistics;
static_assert(sizeof(PortalDataCacheResponseStatistics) == 36);
typedef struct PortalDataCacheResponseCache { // clear, stop
    uint32_t kind;
    uint32_t cacheId;
    uint32_t result;
} PortalDataCacheResponseCache;
static_assert(sizeof(PortalDataCacheResponseCache) == 12);
typedef struct PortalDataCacheResponsePause { // pause, resume
    uint32_t kind;
    uint32_t cacheId;
    uint32_t result;
    uint32_t appRequestId;
} PortalDataCacheResponsePause;
static_assert(sizeof(PortalDataCacheResponsePause) == 16);
// syncState as the page sees it.
enum PortalDataCacheSyncState : uint32_t {
    PORTAL_DATA_CACHE_STATE_IDLE = 1,
    PORTAL_DATA_CACHE_STATE_SYNCING = 2,
    PORTAL_DATA_CACHE_STATE_COMPLETE = 3,
    PORTAL_DATA_CACHE_STATE_FAILED = 4,
    PORTAL_DATA_CACHE_STATE_PAUSED = 5,
};
#pragma pack(push, 4)
typedef struct PortalDataCacheResponseRetrieve {
    uint32_t kind;
    uint32_t appRequestId;
    uint32_t cacheId;
    uint32_t start; // portal index of the first entry returned
    uint32_t count;
    uint32_t reserved;
    uint32_t result;
    uint32_t syncState;
    uint32_t maxEntries;
    uint32_t portalRecords;
    uint32_t cacheRecords;
    PortalDataCacheEntry entries[PORTAL_DATA_CACHE_RETRIEVE_MAX];
} PortalDataCacheResponseRetrieve;
#pragma pack(pop)
static_assert(sizeof(PortalDataCacheResponseRetrieve) == 58244);
static_assert(offsetof(PortalDataCacheResponseRetrieve, entries) == 44);

// Private request 302100: in and out in the caller's record.
#pragma pack(push, 4)
typedef struct PortalDataCacheRetrieveRequest {
    uint32_t cacheId;
    uint32_t start;
    uint32_t count;
    uint8_t skipDisabled;
    uint8_t skipInMyContacts;
    uint8_t skipMyRooms;
    uint8_t reserved;
    uint32_t result;
    uint32_t syncState;
    uint32_t maxEntries;
    uint32_t portalRecords;
    uint32_t cacheRecords;
    PortalDataCacheEntry entries[PORTAL_DATA_CACHE_RETRIEVE_MAX];
} PortalDataCacheRetrieveRequest;
#pragma pack(pop)
static_assert(sizeof(PortalDataCacheRetrieveRequest) == 58236);
static_assert(offsetof(PortalDataCacheRetrieveRequest, entries) == 36);

// Private request 302102.
typedef struct PortalDataCacheSummary {
    uint32_t cacheId;
    uint32_t result;
    char searchText[PORTAL_DATA_CACHE_SEARCH_TEXT];
    uint32_t state; // 1 idle, 2 syncing, 3 complete, 4 failed
    uint32_t maxEntries;
    uint32_t portalRecords;
    uint32_t cacheRecords;
    uint32_t firstIndex;
    uint32_t lastIndex;
} PortalDataCacheSummary;
static_assert(sizeof(PortalDataCacheSummary) == 160);

// ---- Entry points: all take the application logic first. ----

// In-event 201100: checks the event (at least its kind's size) and queues a
// copy on the cache thread; a start creates the thread. Immediate rejections
// are answered on the caller's thread.
void PortalDataCacheProcessEvent(AppLogic *logic, const void *event, uint32_t size);
// Request 1 (start) for cache 3, request 7 (stop) for caches 0 to 3.
void PortalDataCacheSendRequest(AppLogic *logic, uint32_t request, uint32_t cacheId);
// After a contact was added (1) or removed (2) by a job: updates cache 3.
void PortalDataCacheManageCacheRequest(AppLogic *logic, uint32_t action, uint32_t cacheId, const char *entityId);
// Private requests 302100 and 302102, on the caller's thread.
void PortalDataCacheRetrieveUserData(AppLogic *logic, PortalDataCacheRetrieveRequest *record);
void PortalDataCacheRetrieveCacheSummay(AppLogic *logic, PortalDataCacheSummary *record);
// Private request 302101.
void PortalDataCacheToggleDebug(void);
// At stop and on internal event 12: stops the thread (items still queued are
// freed unhandled), waits for it, then destroys the seven caches.
void PortalDataCacheDestroyAll(AppLogic *logic);
// The completion of the cache's search jobs: queues a copy of the result.
void PortalDataCacheEventCallBack(AppLogic *logic, uint32_t event, const void *result, uint32_t size);

// Test seam: where the cache's search requests go (null: the SOAP job layer).
typedef void (*PortalDataCacheRequestSender)(AppLogic *logic, const void *request, uint32_t requestSize,
                                             const char *portal, const char *userName, const char *password,
                                             NorvuClientWsoapCompletion completion);
void PortalDataCacheSetRequestSender(PortalDataCacheRequestSender sender);
