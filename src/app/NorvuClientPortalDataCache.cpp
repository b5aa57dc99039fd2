// The portal data cache: its thread, the first sync of each cache, page
// storing, pause and resume, clear and stop, the readers and the entity-ID
// list. Only the cache thread creates, changes and destroys caches (and
// PortalDataCacheDestroyAll once the thread has ended); the readers on other
// threads hold the slots lock while they use a cache, so a cache is destroyed
// only with no reader inside it.
#include "app/NorvuClientPortalDataCache.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetQueue.h"
#include "Os/ZetStringContainers.h"
#include "Os/ZetThread.h"

// Caches 0 to 2. Only the cache thread writes one; `lock` guards the entries
// and counters against the synchronous readers.
typedef struct PortalDataCache {
    // The cache thread takes this lock to change fields a reader may see, but reads them without
    // it, because no other thread writes them. A thread that needs both locks takes the slots lock
    // first and this one second.
    ZetMutex lock;
    // Kept so that PortalDataCacheDestruct returns the memory to the allocator it came from.
    ZetAllocator *allocator;
    uint32_t maxEntries;
    // Number of entries held. While a fill runs it is `endIndex + 1`; a shift leaves it alone,
    // because it replaces as many entries as it brings in.
    uint32_t cacheRecords;
    // The total the portal reported with the last stored fill page. Pages of a shift or range
    // refresh do not update it, so a shadow working on one keeps the value copied from the main
    // cache.
    uint32_t portalRecords;
    uint32_t startIndex; // ring position of the first entry
    uint32_t endIndex;   // ring position of the last entry
    uint32_t syncStatus; // PortalDataCacheSyncStatus
    // Meaningful on the main cache: while it is not OTHER_NONE, search results for this cache ID
    // are sent to the shadow instead. It therefore has to be cleared whenever the shadow goes away
    // and the main cache stays.
    uint32_t otherActivity;
    // Set while an application event is still owed an answer. AnswerPending does not clear it; its
    // callers clear the flag, reset the cache or destroy it.
    uint8_t appResponsePending;
    uint32_t appRequestId;
    uint32_t portalRequestId; // a result is taken only when it carries this value
    // Tells how a page is stored, which answer a waiting event gets, and how the next page is
    // worked out.
    uint32_t activityType;
    // Entries of a shift or range refresh not yet asked for. It is reduced when a page is
    // requested, not when it arrives, so zero on arrival means that this page was the last.
    uint32_t remainingEntries;
    // Portal index of the next page of a range refresh. Fills and shifts work out their next page
    // from the window itself.
    uint32_t nextStart;
    char searchText[PORTAL_DATA_CACHE_SEARCH_TEXT];
    // A ring. The `index` inside an entry is its place in the portal's list, not its position
    // here: after a forward shift of 10 on a full ring that began at index 0, position 0 holds the
    // entry with index kMax.
    PortalDataCacheEntry entries[PORTAL_DATA_CACHE_MAX_ENTRIES];
} PortalDataCache;

// Cache 3: the entity IDs of the user's contacts, under `lock`.
typedef struct PortalDataCacheEntityId {
    ZetMutex lock;
    ZetAllocator *allocator;
    uint32_t syncStatus;
    // Taken from the list's size before the user's own ID is added at the end of a sync, so that
    // ID is not counted here.
    uint32_t cacheRecords;
    uint32_t portalRecords;
    uint32_t appRequestId;
    uint32_t portalRequestId;
    char searchText[PORTAL_DATA_CACHE_SEARCH_TEXT];
    ZetVector_ZetString entityIds;
} PortalDataCacheEntityId;

// Created by ProcessPortalDataCacheStart and freed by PortalDataCacheDestroyAll. Pushers reach it
// through `logic->portalDataCacheThread` while they hold the thread lock, which keeps the record
// alive during a push.
typedef struct PortalDataCacheThread {
    ZetAllocator *allocator;
    ZetThread thread;
    ZetQueue queue; // PortalDataCacheQueueItem pointers
    uint8_t exit;   // set by the thread itself when no cache is left
    AppLogic *logic;
    void *pendingStart; // the start event that created the thread, handled first
    uint32_t pendingStartSize;
} PortalDataCacheThread;

enum PortalDataCacheSource : uint32_t {
    // The data is an event record that PortalDataCacheProcessEvent or
    // PortalDataCacheManageCacheRequest has built with the full size of its kind.
    PORTAL_DATA_CACHE_SOURCE_APP = 1,
    // The data is a search result whose size is checked on the cache thread, in
    // PortalDataCacheProcessSoapEvent.
    PORTAL_DATA_CACHE_SOURCE_SOAP = 2,
};
// One heap record per queued message. After a successful push it belongs to the queue, and the
// cache thread frees it once handled; after a failed push the pusher frees it.
typedef struct PortalDataCacheQueueItem {
    uint32_t source;
    // A copy owned by the item, or null with size 0 when there was nothing to copy.
    void *data;
    uint32_t size;
} PortalDataCacheQueueItem;

namespace {

// The cache logs under the application's category.
ZetNamedLogCategory gCategory("App");

constexpr uint32_t kMax = PORTAL_DATA_CACHE_MAX_ENTRIES;
// IDs 0 to 2 index the `main` and `shadow` arrays, so an ID that comes from outside must be
// checked against this bound before either array is touched.
constexpr uint32_t kMainCaches = 3;
constexpr uint32_t kEntityIdCache = PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID;
constexpr uint32_t kQueueCapacity = 10;
constexpr uint32_t kPushTries = 3;
constexpr ZetTime kPushPause = 10 * 1000000LL;
constexpr uint32_t kSuccess = APP_WSOAP_RESULT_SUCCESS;

// Search job types by cache, and the job types their results carry.
constexpr uint32_t kJobAllContacts = 11;
// The one search whose result type differs from its request type: it is sent as kJobMyRooms (13)
// and its pages are recognised by 12. The other three searches use one number both ways.
constexpr uint32_t kJobMyRoomsResult = 12;
constexpr uint32_t kJobMyRooms = 13;
constexpr uint32_t kJobMyContacts = 15;
constexpr uint32_t kJobEntityIds = 16;

// State shared by all functions here. It is kept per process, not per AppLogic, so the caches in
// the slots do not depend on which logic an event came through.
struct NorvuClientPortalDataCacheModule {
    ZetMutex slotsLock; // every change of a slot; readers while they use a cache
    // The caches that readers see. A slot is null until the first start event for its ID and again
    // after a stop.
    PortalDataCache *main[kMainCaches];
    // Caches in which a refresh, range refresh or shift is built. Readers on other threads do not
    // look here, so a half-built window stays out of their sight.
    PortalDataCache *shadow[kMainCaches];
    PortalDataCacheEntityId *entityIds;
    // One request id counter per cache id, shared by its main and shadow
    // caches and by the caches built after them: a result matches only the
    // latest request of the cache that sent it, never one of an abandoned
    // operation or of a cache that was reset or replaced. Cache thread only.
    uint32_t lastRequestId[4];
    ZetMutex threadLock; // guards logic->portalDataCacheThread for the pushers
    // Null means the real SOAP interface; SendSearch makes that choice for every request.
    std::atomic<PortalDataCacheRequestSender> sender;
    std::atomic<bool> debug;
};

// The first call zeroes the module and constructs its two mutexes. C++ runs the initialiser of a
// function-local static once, even when several threads make the first call together, so no
// separate setup call is needed.
NorvuClientPortalDataCacheModule &M() {
    static NorvuClientPortalDataCacheModule *module = [] {
        static NorvuClientPortalDataCacheModule m{};
        ZetMutexConstruct(&m.slotsLock);
        ZetMutexConstruct(&m.threadLock);
        return &m;
    }();
    return *module;
}

// Relaxed order is enough: the flag switches log output and no other data is published through it.
bool Debug() { return M().debug.load(std::memory_order_relaxed); }

// Copies at most n - 1 characters and always terminates, so a field of 128 takes 127 characters
// and longer text is cut. Bytes behind the terminator keep their old content. `text` must not be
// null.
template <size_t n> void NorvuClientPortalDataCacheCopyText(char (&field)[n], const char *text) {
    const size_t length = strnlen(text, n - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

const char *CacheName(uint32_t cacheId) {
    switch (cacheId) {
    case PORTAL_DATA_CACHE_ALL_CONTACTS:
        return "All Contacts";
    case PORTAL_DATA_CACHE_MY_CONTACTS:
        return "My Contacts";
    // DumpResponse is the only caller and treats the entity-ID cache itself, so this case stands
    // for cache 2.
    default:
        return "My Rooms";
    }
}

// ---- Caches ----

void SetDefault(PortalDataCache *cache) {
    // Takes the cache's lock itself, so the mutex must be constructed already and the caller must
    // not be holding it.
    ZetMutexGuard guard(&cache->lock);
    // In an empty cache both ring positions are 0, exactly as in a cache with one entry. Code that
    // has to tell the two apart must look at `cacheRecords`.
    cache->cacheRecords = cache->portalRecords = cache->startIndex = cache->endIndex = 0;
    cache->syncStatus = PORTAL_DATA_CACHE_IDLE;
    cache->otherActivity = PORTAL_DATA_CACHE_OTHER_NONE;
    cache->appResponsePending = 0;
    cache->appRequestId = cache->portalRequestId = 0;
    cache->activityType = PORTAL_DATA_CACHE_ACTIVITY_INITIAL;
    cache->remainingEntries = cache->nextStart = 0;
    cache->searchText[0] = '\0';
    // Zeroed entries make Statistics report 0 as first and last index of an empty cache.
    memset(cache->entries, 0, sizeof cache->entries);
    cache->maxEntries = kMax;
}

// Runs on the cache thread alone, so the counter needs no lock. It counts up before returning, so
// the first ID is 1 and differs from the 0 that SetDefault leaves in a cache.
uint32_t NextRequestId(uint32_t cacheId) { return ++M().lastRequestId[cacheId]; }

// Back to idle, waiting for an id never sent, so that results of requests sent
// before the reset no longer match.
void PortalDataCacheReset(PortalDataCache *cache, uint32_t cacheId) {
    SetDefault(cache);
    ZetMutexGuard guard(&cache->lock);
    // Example: the last search went out with ID 7. The reset draws 8, which is not sent, and the
    // next search draws 9; a late page that carries 7 matches neither and is dropped.
    cache->portalRequestId = NextRequestId(cacheId);
}

// A fresh cache waits for an id never sent.
PortalDataCache *PortalDataCacheConstruct(ZetAllocator *allocator, uint32_t cacheId) {
    // Returns null when the memory or the mutex cannot be had, with nothing left allocated. The
    // new cache is not in a slot yet; the caller puts it there with SetMain or SetShadow.
    auto *cache = static_cast<PortalDataCache *>(ZetAllocatorAllocate(allocator, sizeof(PortalDataCache)));
    if (cache == nullptr)
        return nullptr;
    if (ZetMutexConstruct(&cache->lock) == nullptr) {
        ZetAllocatorDeallocate(allocator, cache, sizeof *cache);
        return nullptr;
    }
    cache->allocator = allocator;
    // Must follow the mutex construction, because it locks the cache.
    SetDefault(cache);
    // No lock here: no other thread can know the cache before it is in a slot.
    cache->portalRequestId = NextRequestId(cacheId);
    return cache;
}

// The cache must already be out of its slot and none of its locks held, since its mutex is
// destroyed first.
void PortalDataCacheDestruct(PortalDataCache *cache) {
    ZetMutexDestruct(&cache->lock);
    ZetAllocatorDeallocate(cache->allocator, cache, sizeof *cache);
}

// Builds an idle, empty list and returns null on failure, like PortalDataCacheConstruct. The ID it
// draws belongs to no request, so nothing matches until the first search is sent.
PortalDataCacheEntityId *PortalDataCacheMyContactsEntityIdConstruct(ZetAllocator *allocator) {
    auto *cache =
        static_cast<PortalDataCacheEntityId *>(ZetAllocatorAllocate(allocator, sizeof(PortalDataCacheEntityId)));
    if (cache == nullptr)
        return nullptr;
    if (ZetMutexConstruct(&cache->lock) == nullptr) {
        ZetAllocatorDeallocate(allocator, cache, sizeof *cache);
        return nullptr;
    }
    cache->allocator = allocator;
    cache->syncStatus = PORTAL_DATA_CACHE_IDLE;
    cache->cacheRecords = cache->portalRecords = cache->appRequestId = 0;
    cache->portalRequestId = NextRequestId(kEntityIdCache);
    cache->searchText[0] = '\0';
    ZetVector_ZetStringConstructDefault(&cache->entityIds, allocator);
    return cache;
}

void PortalDataCacheEntityIdDestruct(PortalDataCacheEntityId *cache) {
    ZetVector_ZetStringDestruct(&cache->entityIds);
    ZetMutexDestruct(&cache->lock);
    ZetAllocatorDeallocate(cache->allocator, cache, sizeof *cache);
}

// A null cache gives all zeros. The first and last index are portal indexes read from the entries
// at the two ring ends, not the ring positions themselves. It takes no lock: it must run on the
// cache thread or under the cache's lock.
PortalDataCacheStatistics Statistics(const PortalDataCache *cache) {
    if (cache == nullptr)
        return {};
    return {kMax, cache->portalRecords, cache->cacheRecords, cache->entries[cache->startIndex].index,
            cache->entries[cache->endIndex].index};
}

uint32_t RetrieveSyncState(uint32_t syncStatus) {
    switch (syncStatus) {
    case PORTAL_DATA_CACHE_SYNCING:
    // A requested pause still counts as syncing, because the page already asked for is yet to
    // arrive and be stored.
    case PORTAL_DATA_CACHE_PAUSE_REQUESTED:
        return PORTAL_DATA_CACHE_STATE_SYNCING;
    case PORTAL_DATA_CACHE_COMPLETE:
        return PORTAL_DATA_CACHE_STATE_COMPLETE;
    case PORTAL_DATA_CACHE_FAILED:
        return PORTAL_DATA_CACHE_STATE_FAILED;
    case PORTAL_DATA_CACHE_PAUSED:
        return PORTAL_DATA_CACHE_STATE_PAUSED;
    default:
        return PORTAL_DATA_CACHE_STATE_IDLE;
    }
}

// Coarser than RetrieveSyncState: both pause states fall to the default and are reported as idle
// in the summary.
uint32_t SummaryState(uint32_t syncStatus) {
    switch (syncStatus) {
    case PORTAL_DATA_CACHE_SYNCING:
        return PORTAL_DATA_CACHE_STATE_SYNCING;
    case PORTAL_DATA_CACHE_COMPLETE:
        return PORTAL_DATA_CACHE_STATE_COMPLETE;
    case PORTAL_DATA_CACHE_FAILED:
        return PORTAL_DATA_CACHE_STATE_FAILED;
    default:
        return PORTAL_DATA_CACHE_STATE_IDLE;
    }
}

// ---- Dumps (only while the debug flag is set) ----

void DumpCache(const PortalDataCache *cache, uint32_t cacheId) {
    if (!Debug() || cache == nullptr)
        return;
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCache - Cache Dump Start");
    ZET_LOG_DEBUG(gCategory.Get(), "Cache ID = %d, Max = %d, CacheRec = %d, PortalRec = %d, AppReqId = %d",
                  int(cacheId), int(cache->maxEntries), int(cache->cacheRecords), int(cache->portalRecords),
                  int(cache->appRequestId));
    ZET_LOG_DEBUG(gCategory.Get(), "S-Index = %d, E-index = %d, SyncStatus = %d, AppResp = %d, Other Activity = %d",
                  int(cache->startIndex), int(cache->endIndex), int(cache->syncStatus),
                  int(cache->appResponsePending), int(cache->otherActivity));
    ZET_LOG_DEBUG(gCategory.Get(), "PortalReqId= %d, ActivityType = %d, NumEntries = %d, SearchString = %s",
                  int(cache->portalRequestId), int(cache->activityType), int(cache->remainingEntries),
                  cache->searchText);
    for (uint32_t i = 0; i < cache->cacheRecords; ++i) {
        // The walk follows the ring, so it may pass the end of the array: with `startIndex` at
        // kMax - 2, the fourth record is read from position 1.
        const PortalDataCacheEntry &e = cache->entries[(cache->startIndex + i) % kMax];
        ZET_LOG_DEBUG(gCategory.Get(), "Rec Index = %d, Entity = %s, Name = %s", int(e.index), e.entity.entityID,
                      e.entity.displayName);
    }
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCache - Cache Dump End");
}

void DumpEntityIds(PortalDataCacheEntityId *cache) {
    if (!Debug() || cache == nullptr)
        return;
    // Takes the list's lock, so callers leave their own guarded block before they call this.
    ZetMutexGuard guard(&cache->lock);
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCacheEntityId - Cache Dump Start");
    ZET_LOG_DEBUG(gCategory.Get(), "Cache ID = %d, CacheRec = %d, PortalRec = %d, SyncStatus = %d",
                  int(kEntityIdCache), int(cache->cacheRecords), int(cache->portalRecords), int(cache->syncStatus));
    for (ZetSizeT i = 0; i < ZetVector_ZetStringSize(&cache->entityIds); ++i)
        ZET_LOG_DEBUG(gCategory.Get(), "Rec Index = %d, Entity Id = %s", int(i),
                      ZetStringCStr(ZetVector_ZetStringAt(&cache->entityIds, i)));
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCacheEntityId - Cache Dump End");
}

void DumpRequest(uint32_t cacheId, uint32_t start, uint32_t count, const char *searchText) {
    if (!Debug())
        return;
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCache - Soap Request Dump Start");
    if (searchText[0] != '\0')
        ZET_LOG_DEBUG(gCategory.Get(), "Cache ID = %d, Start = %d, NumEntries = %d, SearchString = %s", int(cacheId),
                      int(start), int(count), searchText);
    else
        ZET_LOG_DEBUG(gCategory.Get(), "Search all entries for Cache ID = %d, Start = %d, NumEntries = %d",
                      int(cacheId), int(start), int(count));
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCache - Soap Request Dump End");
}

void DumpResponse(uint32_t cacheId, const NorvuClientWsoapResponseList *r) {
    if (!Debug())
        return;
    char start[96], end[96];
    if (cacheId == kEntityIdCache) {
        snprintf(start, sizeof start, "PortalDataCacheEnityId - Entity ID of My Contacts Soap Resp Dump Start");
        snprintf(end, sizeof end, "PortalDataCacheEnityId - Entity ID of My Contacts Soap Resp Dump End");
    } else {
        snprintf(start, sizeof start, "PortalDataCache - %s Soap Resp Dump Start", CacheName(cacheId));
        snprintf(end, sizeof end, "PortalDataCache - %s Soap Resp Dump End", CacheName(cacheId));
    }
    ZET_LOG_DEBUG(gCategory.Get(), "%s", start);
    ZET_LOG_DEBUG(gCategory.Get(), "Total = %d, Start = %d, NumEntries = %d, result = %d", int(r->total),
                  int(r->start), int(r->count), int(r->result));
    ZET_LOG_DEBUG(gCategory.Get(), "%s", end);
}

// ---- Answers ----

void NorvuClientPortalDataCacheSend(AppLogic *logic, const void *record, uint32_t size) {
    // All answers leave through this single private out event; the receiver tells them apart by
    // the kind stored in the record.
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_DATA_CACHE, record, size);
}

void SendStartResponse(AppLogic *logic, uint32_t appRequestId, uint32_t result, uint32_t cacheId,
                       const PortalDataCache *cache) {
    // A start of the entity-ID cache gets no answer, whether it works or fails, so callers may
    // call this for any cache ID.
    if (cacheId == kEntityIdCache)
        return;
    PortalDataCacheResponseStart r{PORTAL_DATA_CACHE_START, appRequestId, result, cacheId, {}};
    // The statistics stay zero for a failed start, and `cache` may then be null.
    if (result == PORTAL_DATA_CACHE_RESULT_DONE)
        r.statistics = Statistics(cache);
    NorvuClientPortalDataCacheSend(logic, &r, sizeof r);
}

// Sync complete, refresh, range refresh and shift answers.
void SendStatisticsResponse(AppLogic *logic, uint32_t kind, uint32_t appRequestId, uint32_t cacheId,
                            uint32_t result, const PortalDataCache *cache) {
    PortalDataCacheResponseStatistics r{kind, appRequestId, cacheId, result, {}};
    // A sync that ends in failure may still hold the pages stored before it, so its completion
    // message carries the statistics whatever the result.
    if (result == PORTAL_DATA_CACHE_RESULT_DONE || kind == PORTAL_DATA_CACHE_SYNC_COMPLETE)
        r.statistics = Statistics(cache);
    NorvuClientPortalDataCacheSend(logic, &r, sizeof r);
}

void SendCacheResponse(AppLogic *logic, uint32_t kind, uint32_t cacheId, uint32_t result) {
    PortalDataCacheResponseCache r{kind, cacheId, result};
    NorvuClientPortalDataCacheSend(logic, &r, sizeof r);
}

void SendPauseResponse(AppLogic *logic, uint32_t kind, uint32_t cacheId, uint32_t result, uint32_t appRequestId) {
    PortalDataCacheResponsePause r{kind, cacheId, result, appRequestId};
    NorvuClientPortalDataCacheSend(logic, &r, sizeof r);
}

void SendRetrieveFailure(AppLogic *logic, uint32_t appRequestId, uint32_t cacheId) {
    PortalDataCacheResponseRetrieve head{};
    head.kind = PORTAL_DATA_CACHE_RETRIEVE;
    head.appRequestId = appRequestId;
    head.cacheId = cacheId;
    head.result = PORTAL_DATA_CACHE_RESULT_FAILED;
    // Sends the record up to its entry array, so a failure does not carry a block of empty
    // entries.
    NorvuClientPortalDataCacheSend(logic, &head, offsetof(PortalDataCacheResponseRetrieve, entries));
}

// Answers the event a cache is working for, by its activity, with `result`.
void AnswerPending(AppLogic *logic, PortalDataCache *cache, uint32_t cacheId, uint32_t result) {
    // Uses the cache's activity and `appRequestId`, so it has to run before the cache is reset or
    // destroyed. The pending flag stays set: the caller must clear it, reset the cache or destroy
    // it, or the event would be answered twice.
    switch (cache->activityType) {
    case PORTAL_DATA_CACHE_ACTIVITY_INITIAL:
        SendStartResponse(logic, cache->appRequestId, result, cacheId, cache);
        break;
    case PORTAL_DATA_CACHE_ACTIVITY_REFRESH:
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_REFRESH, cache->appRequestId, cacheId, result, cache);
        break;
    case PORTAL_DATA_CACHE_ACTIVITY_RANGE_REFRESH:
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_RANGE_REFRESH, cache->appRequestId, cacheId, result, cache);
        break;
    // Both shift directions end here and share one answer kind.
    default:
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_SHIFT, cache->appRequestId, cacheId, result, cache);
        break;
    }
}

// ---- Slots (changed only by the cache thread, under the slots lock) ----

void SetMain(uint32_t cacheId, PortalDataCache *cache) {
    // Overwrites the slot without freeing what was in it, so it is called when the slot is empty.
    ZetMutexGuard guard(&M().slotsLock);
    M().main[cacheId] = cache;
}

// Empties a slot and destroys its cache once no reader is inside it.
void DestroySlot(PortalDataCache **slot) {
    PortalDataCache *cache;
    {
        ZetMutexGuard guard(&M().slotsLock);
        cache = *slot;
        *slot = nullptr;
    }
    // With the slot emptied, no other thread can get at this pointer, so the destruction needs no
    // lock.
    if (cache != nullptr)
        PortalDataCacheDestruct(cache);
}

// A shadow abandoned by a clear or stop still answers its event once.
void DestroyShadow(AppLogic *logic, uint32_t cacheId) {
    // The main cache's `otherActivity` is not touched here. The callers for start, clear and stop
    // also reset or destroy the main cache; if it kept the mark without a shadow, later results
    // for it would be dropped.
    PortalDataCache *shadow = M().shadow[cacheId];
    if (shadow != nullptr && shadow->appResponsePending)
        AnswerPending(logic, shadow, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
    DestroySlot(&M().shadow[cacheId]);
}

// A null slot is fine. A start of cache 3 relies on this to throw away the old list before it
// builds a new one.
void DestroyEntityIds() {
    PortalDataCacheEntityId *cache;
    {
        ZetMutexGuard guard(&M().slotsLock);
        cache = M().entityIds;
        M().entityIds = nullptr;
    }
    if (cache != nullptr)
        PortalDataCacheEntityIdDestruct(cache);
}

// ---- Search requests ----

void SendSearch(AppLogic *logic, uint32_t cacheId, uint32_t requestId, uint32_t start, uint32_t count,
                const char *searchText) {
    // A count of 0 or above a page becomes a full page: with a page of ten, 0 and 25 both ask for
    // 10, and 4 stays 4.
    const int32_t limit = count >= 1 && count <= PORTAL_DATA_CACHE_PAGE ? int32_t(count) : PORTAL_DATA_CACHE_PAGE;
    DumpRequest(cacheId, start, uint32_t(limit), searchText);
    char portal[385], user[128], password[257];
    {
        // Address and credentials are copied under the logic's lock, and the lock is released
        // before the request is sent.
        ZetMutexGuard guard(&logic->lock);
        NorvuClientPortalDataCacheCopyText(portal, logic->portalAddress);
        NorvuClientPortalDataCacheCopyText(user, logic->userName);
        NorvuClientPortalDataCacheCopyText(password, logic->password);
    }
    PortalDataCacheRequestSender sender = M().sender.load();
    if (sender == nullptr)
        sender = NorvuClientSoapInterfaceMakeSoapRequest;
    // My rooms are asked for with a record of its own, in which the search text goes into the
    // entity ID field; the other caches send it as the query.
    if (cacheId == PORTAL_DATA_CACHE_MY_ROOMS) {
        NorvuClientWsoapRequestIdPage request{};
        request.head = {kJobMyRooms, requestId};
        request.fullFilter = 1;
        request.start = int32_t(start);
        request.limit = limit;
        NorvuClientPortalDataCacheCopyText(request.entityId, searchText);
        // The result comes back through PortalDataCacheEventCallBack, which queues it for the
        // cache thread.
        sender(logic, &request, sizeof request, portal, user, password, PortalDataCacheEventCallBack);
    } else {
        NorvuClientWsoapRequestSearch request{};
        const uint32_t type = cacheId == PORTAL_DATA_CACHE_ALL_CONTACTS ? kJobAllContacts
                              : cacheId == PORTAL_DATA_CACHE_MY_CONTACTS ? kJobMyContacts
                                                                          : kJobEntityIds;
        request.head = {type, requestId};
        request.start = int32_t(start);
        request.limit = limit;
        NorvuClientPortalDataCacheCopyText(request.query, searchText);
        sender(logic, &request, sizeof request, portal, user, password, PortalDataCacheEventCallBack);
    }
    memset(password, 0, sizeof password);
}

// Counts the request on the cache and sends it.
void SendCacheSearch(AppLogic *logic, PortalDataCache *cache, uint32_t cacheId, uint32_t start, uint32_t count) {
    // Callers may set the cache's state after this call. Even a result delivered from inside the
    // send is merely queued, and this thread handles it after the current event is finished.
    uint32_t requestId;
    {
        ZetMutexGuard guard(&cache->lock);
        // Storing a new ID also gives up any older request of this cache: its page no longer
        // matches when it arrives.
        requestId = cache->portalRequestId = NextRequestId(cacheId);
    }
    SendSearch(logic, cacheId, requestId, start, count, cache->searchText);
}

// ---- Page storing ----

bool InMyContacts(const char *entityId) {
    PortalDataCacheEntityId *list = M().entityIds;
    // Without an entity-ID list nobody counts as a contact, so entries stored before that list is
    // loaded get no mark from it.
    if (list == nullptr)
        return false;
    ZetMutexGuard guard(&list->lock);
    return ZetVector_ZetStringContainsCStr(&list->entityIds, entityId) != ZET_FALSE;
}

void WriteEntry(PortalDataCacheEntry *to, uint32_t index, const NorvuClientPortalEntity *from, bool mark) {
    to->index = index;
    to->entity = *from;
    // The mark only adds: when the ID is not in the list, the flag delivered by the portal stays
    // as it is.
    if (mark)
        to->entity.isInMyContacts = 1;
}

// The marks of cache 0, looked up before the cache's lock is taken.
void Marks(uint32_t cacheId, const NorvuClientPortalEntity *entities, uint32_t count, bool *marks) {
    // `marks` needs room for `count` entries. Callers pass arrays of one page, which is enough
    // because PortalDataCacheProcessSoapEvent limits the count to a page. Doing the lookup first
    // avoids holding the list's lock and a cache's lock together.
    for (uint32_t i = 0; i < count; ++i)
        marks[i] = cacheId == PORTAL_DATA_CACHE_ALL_CONTACTS && InMyContacts(entities[i].entityID);
}

// Clips a fill page; false (logged) when its start lies outside the ring.
bool ClipFill(uint32_t start, uint32_t total, uint32_t *count) {
    // In a fill the ring position equals the portal index, so a start at or beyond kMax has no
    // place. The count is then cut to the portal's total: start 20, total 25 and 10 entries leave
    // 5, and a total at or below the start leaves 0.
    if (start >= kMax) {
        ZET_LOG_ERROR(gCategory.Get(), "Portal data cache index error can crash client. Ignoring message");
        return false;
    }
    *count = total > start ? (*count < total - start ? *count : total - start) : 0;
    // A fill does not wrap around: a page of 10 at kMax - 4 keeps its first 4 entries.
    if (*count > kMax - start)
        *count = kMax - start;
    return true;
}

void StoreShadowPage(PortalDataCache *cache, uint32_t cacheId, uint32_t start, uint32_t count,
                     const NorvuClientPortalEntity *entities);
void PortalDataCacheStartSyncContacts(AppLogic *logic, PortalDataCache *cache, const char *searchText,
                                      uint32_t cacheId, uint32_t appRequestId);

void PortalDataCacheCopyDataFromResponse(PortalDataCache *cache, uint32_t cacheId, uint32_t start, uint32_t total,
                                         uint32_t count, const NorvuClientPortalEntity *entities) {
    // An empty page leaves the counters as they are, the portal total included.
    if (count == 0) {
        ZET_LOG_DEBUG(gCategory.Get(), "Number of entries to be added is 0.");
        return;
    }
    // Pages of shifts and range refreshes land at ring positions that depend on the current
    // window, so they are placed by StoreShadowPage.
    if (cache->activityType != PORTAL_DATA_CACHE_ACTIVITY_INITIAL &&
        cache->activityType != PORTAL_DATA_CACHE_ACTIVITY_REFRESH) {
        StoreShadowPage(cache, cacheId, start, count, entities);
        return;
    }
    if (!ClipFill(start, total, &count))
        return;
    bool marks[PORTAL_DATA_CACHE_PAGE];
    // Must run after clipping, so that only entries that will be stored are looked up, and before
    // the guard below.
    Marks(cacheId, entities, count, marks);
    ZetMutexGuard guard(&cache->lock);
    for (uint32_t i = 0; i < count; ++i)
        WriteEntry(&cache->entries[start + i], start + i, &entities[i], marks[i]);
    if (count > 0) {
        // A page at start 10 with 10 entries gives `endIndex` 19 and 20 records. This relies on
        // pages arriving in order, which holds because the next page is requested after the
        // previous one was stored.
        cache->endIndex = start + count - 1;
        cache->cacheRecords = cache->endIndex + 1;
    }
    cache->portalRecords = total;
}

// My rooms: the user's own entry (the first Member) comes first.
void PortalDataCacheCopyDataFromResponseSorted(PortalDataCache *cache, uint32_t start, uint32_t total,
                                               uint32_t count, const NorvuClientPortalEntity *entities) {
    if (cache->activityType != PORTAL_DATA_CACHE_ACTIVITY_INITIAL &&
        cache->activityType != PORTAL_DATA_CACHE_ACTIVITY_REFRESH) {
        ZET_LOG_ERROR(gCategory.Get(), "Function doesn't support parameter activityType = %u", cache->activityType);
        return;
    }
    if (count == 0) {
        ZET_LOG_DEBUG(gCategory.Get(), "Number of entries to be added is 0.");
        return;
    }
    if (!ClipFill(start, total, &count))
        return;
    // The value `count` means that no member was found. The loop condition ends the search at the
    // first match, so a second member keeps its ordinary place.
    uint32_t member = count;
    for (uint32_t i = 0; i < count && member == count; ++i)
        if (entities[i].entityType == 1)
            member = i;
    ZetMutexGuard guard(&cache->lock);
    uint32_t position = start;
    // The order changes within one page only. With entity types 2, 1, 2 at start 0, the second
    // entity gets position 0, the first position 1 and the third position 2; each `index` follows
    // the new position, not the portal's order.
    if (member < count) {
        WriteEntry(&cache->entries[position], position, &entities[member], false);
        ++position;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (i != member) {
            WriteEntry(&cache->entries[position], position, &entities[i], false);
            ++position;
        }
    if (count > 0) {
        // `position` now stands one behind the last entry written, so it is also the number of
        // records held.
        cache->endIndex = position - 1;
        cache->cacheRecords = position;
    }
    cache->portalRecords = total;
}

// ---- Continuing ----

void PortalDataCacheContinueSync(AppLogic *logic, PortalDataCache *cache, uint32_t cacheId) {
    // Called after a page has been stored, or to resume a pause. It sends at most one request, so
    // a cache has one page under way at a time.
    switch (cache->syncStatus) {
    case PORTAL_DATA_CACHE_SYNCING:
    case PORTAL_DATA_CACHE_SHADOW_RUNNING:
        break;
    // The pause takes effect here, between two pages: the page that was under way has been stored,
    // and no further one is requested. ProcessPortalDataCacheResumeEvent sets the state back and
    // calls this function again.
    case PORTAL_DATA_CACHE_PAUSE_REQUESTED: {
        {
            ZetMutexGuard guard(&cache->lock);
            cache->syncStatus = PORTAL_DATA_CACHE_PAUSED;
        }
        ZET_LOG_DEBUG(gCategory.Get(), "Data sync for cache %u is paused.", cacheId);
        return;
    }
    default:
        ZET_LOG_DEBUG(gCategory.Get(), "Portal Data Sync is complete or failed. Not need to continue");
        return;
    }
    if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_INITIAL ||
        cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_REFRESH) {
        // Nothing left to fetch: either the portal's whole list is held or the ring is full.
        if (cache->cacheRecords == cache->portalRecords || cache->cacheRecords == kMax)
            return;
        // Goes on behind the last entry: with 20 records held the next start is 20. The empty
        // cache needs its own case, because its `endIndex` of 0 would give 1 and skip the first
        // entry.
        SendCacheSearch(logic, cache, cacheId, cache->cacheRecords == 0 ? 0 : cache->endIndex + 1,
                        PORTAL_DATA_CACHE_PAGE);
        return;
    }
    if (cache->remainingEntries == 0)
        return;
    uint32_t n = cache->remainingEntries < PORTAL_DATA_CACHE_PAGE ? cache->remainingEntries : PORTAL_DATA_CACHE_PAGE;
    uint32_t from;
    if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_SHIFT_FORWARD) {
        // Uses the portal index stored in the entry, since after a shift the ring position no
        // longer matches it.
        from = cache->entries[cache->endIndex].index + 1;
    } else if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_SHIFT_BACKWARD) {
        // A backward page ends just before the window. With first index 15 and 10 entries it
        // starts at 5; with first index 4 the count drops to 4 and it starts at 0, so the unsigned
        // subtraction cannot wrap.
        const uint32_t first = cache->entries[cache->startIndex].index;
        if (first < n)
            n = first;
        from = first - n;
    } else {
        from = cache->nextStart;
    }
    {
        ZetMutexGuard guard(&cache->lock);
        // Progress is booked before the page is sent, so ProcessPortalDataCacheSearchResponse can
        // take zero remaining entries as the end of the operation.
        if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_RANGE_REFRESH)
            cache->nextStart += n;
        cache->remainingEntries -= n;
    }
    SendCacheSearch(logic, cache, cacheId, from, n);
}

// ---- Window operations: built in a shadow cache, swapped in when complete ----

void SetShadow(uint32_t cacheId, PortalDataCache *cache) {
    ZetMutexGuard guard(&M().slotsLock);
    M().shadow[cacheId] = cache;
}

void SetOtherActivity(PortalDataCache *main, uint32_t activity) {
    // This mark on the main cache steers results. It goes together with a shadow in the slot: set
    // once the shadow exists, cleared when the shadow is dropped.
    ZetMutexGuard guard(&main->lock);
    main->otherActivity = activity;
}

// The shadow takes the main cache's window and state; it keeps its own
// request id (its next request draws a fresh one) and its own appRequestId.
void PortalDataCacheCopyCache(PortalDataCache *to, const PortalDataCache *from) {
    // Only the target is locked: the source is the main cache, which no thread but this one
    // writes. The lock, the allocator and the two request IDs stay the target's own.
    ZetMutexGuard guard(&to->lock);
    // The main cache's pending flag comes along with the copy; range refresh and shift both set
    // the flag for their own event afterwards.
    to->appResponsePending = from->appResponsePending;
    to->syncStatus = from->syncStatus;
    to->otherActivity = from->otherActivity;
    to->maxEntries = from->maxEntries;
    to->cacheRecords = from->cacheRecords;
    to->portalRecords = from->portalRecords;
    to->startIndex = from->startIndex;
    to->endIndex = from->endIndex;
    to->activityType = from->activityType;
    to->remainingEntries = from->remainingEntries;
    to->nextStart = from->nextStart;
    memcpy(to->searchText, from->searchText, sizeof to->searchText);
    memcpy(to->entries, from->entries, sizeof to->entries);
}

// The shadow an operation works in: a new one, or the one of a running
// operation it takes over, whose event is answered with result 2 (every event
// is answered once). Null, logged, when none can be built.
PortalDataCache *TakeShadow(AppLogic *logic, PortalDataCache *main, uint32_t cacheId, ZetAllocator *allocator) {
    PortalDataCache *shadow = M().shadow[cacheId];
    // A mark without a shadow has no operation behind it. It is cleared so that results do not
    // keep going to an empty slot.
    if (main->otherActivity != PORTAL_DATA_CACHE_OTHER_NONE && shadow == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache activity is ongoing with no shadow cache");
        SetOtherActivity(main, PORTAL_DATA_CACHE_OTHER_NONE);
    }
    if (shadow != nullptr) {
        // The answer needs the old operation's activity and `appRequestId`, both of which the
        // reset below erases.
        if (shadow->appResponsePending)
            AnswerPending(logic, shadow, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
        // Besides emptying the shadow, this draws a new request ID, so pages of the abandoned
        // operation are ignored when they arrive.
        PortalDataCacheReset(shadow, cacheId);
        return shadow;
    }
    shadow = PortalDataCacheConstruct(allocator, cacheId);
    if (shadow == nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "PortalDataCacheConstruct() failed");
        return nullptr;
    }
    // From here on the shadow belongs to its slot, and DestroySlot or the swap takes it out again.
    SetShadow(cacheId, shadow);
    return shadow;
}

// Rebuilds the whole list in a shadow while readers keep the old window. The event is answered
// when the shadow is swapped in, fails, or is taken over or dropped.
void ProcessPortalDataCacheRefreshEvent(PortalDataCacheThread *t, const PortalDataCacheEventRefresh *event) {
    AppLogic *logic = t->logic;
    const uint32_t cacheId = event->cacheId;
    auto reject = [&] {
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_REFRESH, event->appRequestId, cacheId,
                               PORTAL_DATA_CACHE_RESULT_FAILED, nullptr);
    };
    if (cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Refresh event is not valid for cache id = %u", cacheId);
        return reject();
    }
    PortalDataCache *main = M().main[cacheId];
    // A cache that has not been started, or whose first sync is still running, has no finished
    // window to refresh.
    if (main == nullptr || main->syncStatus == PORTAL_DATA_CACHE_IDLE || main->syncStatus == PORTAL_DATA_CACHE_SYNCING)
        return reject();
    // A running refresh is left to finish, while a running shift is taken over by TakeShadow,
    // which answers it as failed.
    if (main->otherActivity == PORTAL_DATA_CACHE_OTHER_REFRESH ||
        main->otherActivity == PORTAL_DATA_CACHE_OTHER_RANGE_REFRESH) {
        ZET_LOG_DEBUG(gCategory.Get(), "Another refresh is ongoing - ignoring new request");
        return reject();
    }
    PortalDataCache *shadow = TakeShadow(logic, main, cacheId, t->allocator);
    if (shadow == nullptr)
        return reject();
    // The shadow is freshly reset, idle and empty, so this call goes through to its full restart
    // even when both search texts are empty and compare equal.
    PortalDataCacheStartSyncContacts(logic, shadow, main->searchText, cacheId, event->appRequestId);
    SetOtherActivity(main, PORTAL_DATA_CACHE_OTHER_REFRESH);
    ZetMutexGuard guard(&shadow->lock);
    // Has to come after the start call, whose reset sets the activity to INITIAL. With REFRESH the
    // pages are stored like a first sync, but no start or completion message goes out before the
    // swap.
    shadow->activityType = PORTAL_DATA_CACHE_ACTIVITY_REFRESH;
}

// Fetches part of the held window again, page by page, into a copy of the main cache, so that
// entries outside the range survive the swap.
void ProcessPortalDataCacheRangeRefreshEvent(PortalDataCacheThread *t, const PortalDataCacheEventRangeRefresh *event) {
    AppLogic *logic = t->logic;
    const uint32_t cacheId = event->cacheId;
    auto reject = [&] {
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_RANGE_REFRESH, event->appRequestId, cacheId,
                               PORTAL_DATA_CACHE_RESULT_FAILED, nullptr);
    };
    if (cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Range refresh event is not valid for cache id = %u", cacheId);
        return reject();
    }
    if (event->count == 0) {
        ZET_LOG_DEBUG(gCategory.Get(), "Range refresh for zero number of entries is not valid");
        return reject();
    }
    PortalDataCache *main = M().main[cacheId];
    if (main == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Range refresh cache is not present");
        return reject();
    }
    const PortalDataCacheStatistics held = Statistics(main);
    // The first entry to refresh must lie inside the window. The test for an empty cache is needed
    // because its first and last index are both 0, which would let start 0 pass.
    if (main->cacheRecords == 0 || event->start < held.firstIndex || event->start > held.lastIndex) {
        ZET_LOG_DEBUG(gCategory.Get(),
                      "Start index for range refresh is not valid. Cache startIndex = %u & refresh startIndex = %u",
                      held.firstIndex, event->start);
        return reject();
    }
    uint32_t count = event->count;
    // Cuts the range at the window's end: with last index 34, start 30 and count 20, the count
    // becomes 5.
    if (count > held.lastIndex - event->start + 1)
        count = held.lastIndex - event->start + 1;
    const uint32_t n = count < PORTAL_DATA_CACHE_PAGE ? count : PORTAL_DATA_CACHE_PAGE;
    if (main->syncStatus == PORTAL_DATA_CACHE_IDLE || main->syncStatus == PORTAL_DATA_CACHE_SYNCING)
        return reject();
    if (main->otherActivity == PORTAL_DATA_CACHE_OTHER_REFRESH ||
        main->otherActivity == PORTAL_DATA_CACHE_OTHER_RANGE_REFRESH) {
        ZET_LOG_DEBUG(gCategory.Get(), "Another refresh is ongoing - ignoring new request");
        return reject();
    }
    PortalDataCache *shadow = TakeShadow(logic, main, cacheId, t->allocator);
    if (shadow == nullptr)
        return reject();
    PortalDataCacheCopyCache(shadow, main);
    {
        // The copied flag belongs to the main cache's event. Flag and request ID are set for this
        // event instead.
        ZetMutexGuard guard(&shadow->lock);
        shadow->appResponsePending = 0;
        shadow->appRequestId = event->appRequestId;
    }
    SendCacheSearch(logic, shadow, cacheId, event->start, n);
    SetOtherActivity(main, PORTAL_DATA_CACHE_OTHER_RANGE_REFRESH);
    ZetMutexGuard guard(&shadow->lock);
    // Books the page already sent. Start 5 and count 25 send 10 entries from 5, leaving 15 to go
    // with the next start at 15; the following pages ask for 10 and then 5.
    shadow->remainingEntries = count - n;
    shadow->nextStart = event->start + n;
    shadow->activityType = PORTAL_DATA_CACHE_ACTIVITY_RANGE_REFRESH;
    shadow->appResponsePending = 1;
    // Replaces the state copied from the main cache. PortalDataCacheContinueSync goes on in this
    // state, but would stop if it found the copied COMPLETE or FAILED.
    shadow->syncStatus = PORTAL_DATA_CACHE_SHADOW_RUNNING;
}

void DumpShift(const PortalDataCacheEventShift *event) {
    if (!Debug())
        return;
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCache - Shift Dump Start");
    ZET_LOG_DEBUG(gCategory.Get(), "Cache ID = %d, Shift Type = %d, NumEntries = %d", int(event->cacheId),
                  int(event->direction), int(event->count));
    ZET_LOG_DEBUG(gCategory.Get(), "PortalDataCache - Shift Dump End");
}

// Moves the window of a full cache along the portal's list by fetching the entries beyond one end
// into a copy, where they overwrite those at the other end.
void ProcessPortalDataCacheShiftEvent(PortalDataCacheThread *t, const PortalDataCacheEventShift *event) {
    AppLogic *logic = t->logic;
    DumpShift(event);
    const uint32_t cacheId = event->cacheId;
    auto answer = [&](uint32_t result) {
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_SHIFT, event->appRequestId, cacheId, result, nullptr);
    };
    if (cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is invalid for cache id = %u.", cacheId);
        return answer(PORTAL_DATA_CACHE_RESULT_FAILED);
    }
    PortalDataCache *main = M().main[cacheId];
    if (main == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is invalid when cache is empty.");
        return answer(PORTAL_DATA_CACHE_RESULT_FAILED);
    }
    // Shifting needs a full ring, because new entries take the places of old ones, and a portal
    // list longer than the ring.
    if (main->cacheRecords != kMax || main->portalRecords <= main->cacheRecords) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is invalid when cache is not full.");
        return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
    }
    if (main->syncStatus == PORTAL_DATA_CACHE_IDLE || main->syncStatus == PORTAL_DATA_CACHE_SYNCING) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is invalid when cache sync is ongoing or sync never started.");
        return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
    }
    const PortalDataCache *running = M().shadow[cacheId];
    // A second shift in the same direction is refused, while the opposite direction or a running
    // refresh is taken over below. The activity is compared directly with the event's direction,
    // so the two sets of shift values have to agree.
    if (main->otherActivity == PORTAL_DATA_CACHE_OTHER_SHIFT && running != nullptr &&
        running->activityType == event->direction) {
        // Answered at once, so that the page does not wait for nothing.
        ZET_LOG_DEBUG(gCategory.Get(), "Another cache shift is ongoing - Ignoring new request while waiting "
                                       "previous request to complete");
        return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
    }
    const PortalDataCacheStatistics held = Statistics(main);
    const bool forward = event->direction == PORTAL_DATA_CACHE_SHIFT_FORWARD;
    // An unknown direction is turned away before anything has been changed.
    if (!forward && event->direction != PORTAL_DATA_CACHE_SHIFT_BACKWARD) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is not possible");
        return answer(PORTAL_DATA_CACHE_RESULT_FAILED);
    }
    uint32_t count = event->count;
    uint32_t from;
    uint32_t n;
    if (forward) {
        // If the window ends at index 99 and the portal has 125 records, `next` is 100 and 25 are
        // available. A request for 40 becomes 25: the first page asks for 10 from index 100 and 15
        // remain.
        const uint32_t next = held.firstIndex == 0 ? main->cacheRecords : held.lastIndex + 1;
        const uint32_t available = main->portalRecords > next ? main->portalRecords - next : 0;
        if (count > available)
            count = available;
        if (count == 0) {
            ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is not possible");
            return answer(PORTAL_DATA_CACHE_RESULT_FAILED);
        }
        n = count < PORTAL_DATA_CACHE_PAGE ? count : PORTAL_DATA_CACHE_PAGE;
        from = held.lastIndex + 1;
    } else {
        // A window that already begins at the portal's first entry cannot move back.
        if (held.firstIndex == 0 || count == 0) {
            ZET_LOG_DEBUG(gCategory.Get(), "Cache shift is not possible");
            return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
        }
        // With first index 25 and a request for 40, the count becomes 25. The pages then start at
        // 15, 5 and 0, the last one with 5 entries.
        if (count > held.firstIndex)
            count = held.firstIndex;
        n = count < PORTAL_DATA_CACHE_PAGE ? count : PORTAL_DATA_CACHE_PAGE;
        from = held.firstIndex - n;
    }
    PortalDataCache *shadow = TakeShadow(logic, main, cacheId, t->allocator);
    if (shadow == nullptr)
        return answer(PORTAL_DATA_CACHE_RESULT_FAILED);
    // Each arriving page is placed relative to this copied window, and the next page is worked out
    // from where the window then stands.
    PortalDataCacheCopyCache(shadow, main);
    SendCacheSearch(logic, shadow, cacheId, from, n);
    SetOtherActivity(main, PORTAL_DATA_CACHE_OTHER_SHIFT);
    // Setting these fields after the request is fine, because its result is handled by this same
    // thread after this event.
    ZetMutexGuard guard(&shadow->lock);
    shadow->remainingEntries = count - n;
    shadow->activityType = forward ? PORTAL_DATA_CACHE_ACTIVITY_SHIFT_FORWARD : PORTAL_DATA_CACHE_ACTIVITY_SHIFT_BACKWARD;
    shadow->appResponsePending = 1;
    shadow->syncStatus = PORTAL_DATA_CACHE_SHADOW_RUNNING;
    shadow->appRequestId = event->appRequestId;
}

// Stores a page of a shift or range refresh into the shadow's ring.
void StoreShadowPage(PortalDataCache *cache, uint32_t cacheId, uint32_t start, uint32_t count,
                     const NorvuClientPortalEntity *entities) {
    // Callers pass a count between 1 and a page; an empty page has been turned away in
    // PortalDataCacheCopyDataFromResponse.
    uint32_t first;
    switch (cache->activityType) {
    case PORTAL_DATA_CACHE_ACTIVITY_SHIFT_FORWARD:
        // In a full ring the position after the newest entry holds the oldest one, which is where
        // a forward page begins to overwrite.
        first = (cache->endIndex + 1) % kMax;
        break;
    case PORTAL_DATA_CACHE_ACTIVITY_SHIFT_BACKWARD:
        // Steps back `count` positions from the oldest entry. Adding kMax first keeps the unsigned
        // value from going below zero: from position 3, a page of 10 begins at kMax - 7.
        first = (cache->startIndex + kMax - count % kMax) % kMax;
        break;
    default: {
        // Only indexes the window holds are overwritten.
        const PortalDataCacheStatistics held = Statistics(cache);
        if (cache->cacheRecords == 0 || start < held.firstIndex || start > held.lastIndex) {
            ZET_LOG_ERROR(gCategory.Get(), "Portal data cache index error can crash client. Ignoring message");
            return;
        }
        if (count > held.lastIndex - start + 1)
            count = held.lastIndex - start + 1;
        // Turns a portal index into a ring position: its distance from the first held index,
        // counted from `startIndex` and wrapped.
        first = (cache->startIndex + (start - held.firstIndex)) % kMax;
        break;
    }
    }
    bool marks[PORTAL_DATA_CACHE_PAGE];
    Marks(cacheId, entities, count, marks);
    ZetMutexGuard guard(&cache->lock);
    // The stored index comes from the portal's `start`, while the position comes from the window;
    // the two differ once the window has moved.
    for (uint32_t i = 0; i < count; ++i)
        WriteEntry(&cache->entries[(first + i) % kMax], start + i, &entities[i], marks[i]);
    if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_SHIFT_FORWARD) {
        // The ring stays full, so the new oldest entry is the one right after the new end. Ten
        // entries shifted into a ring with `startIndex` 0 fill positions 0 to 9, giving `endIndex`
        // 9 and `startIndex` 10.
        cache->endIndex = (first + count - 1) % kMax;
        cache->startIndex = (cache->endIndex + 1) % kMax;
    } else if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_SHIFT_BACKWARD) {
        // The mirror case: the page becomes the new beginning, and the position before it,
        // wrapped, is the new end. A range refresh moves neither end.
        cache->startIndex = first;
        cache->endIndex = (first + kMax - 1) % kMax;
    }
}

// Ends an operation on a shadow, good or bad. On success the shadow becomes the main cache and the
// old one is destroyed, so callers must not use either pointer from before this call.
void PortalDataCacheProcessShadowDataSyncComplete(AppLogic *logic, uint32_t cacheId) {
    PortalDataCache *shadow = M().shadow[cacheId];
    if (shadow == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Shadow cache is freed - can not swap cache");
        return;
    }
    PortalDataCache *main = M().main[cacheId];
    if (main == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Main cache is freed - can not swap cache");
        DestroySlot(&M().shadow[cacheId]);
        return;
    }
    // The operation failed: the main cache keeps its old window, and clearing its mark sends later
    // results to it again.
    if (shadow->syncStatus != PORTAL_DATA_CACHE_COMPLETE) {
        ZET_LOG_DEBUG(gCategory.Get(), "Failed to complete operation on shadow cache - can not swap cache");
        if (shadow->appResponsePending)
            AnswerPending(logic, shadow, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
        DestroySlot(&M().shadow[cacheId]);
        SetOtherActivity(main, PORTAL_DATA_CACHE_OTHER_NONE);
        return;
    }
    // Which event to answer is read from the main cache, because the shadow's own activity is set
    // back to INITIAL below.
    const uint32_t activity = main->otherActivity;
    const uint32_t appRequestId = shadow->appRequestId;
    {
        // Puts the shadow into the state of an ordinary main cache before readers can see it. The
        // window, the counters and the COMPLETE status stay.
        ZetMutexGuard guard(&shadow->lock);
        shadow->appResponsePending = 0;
        shadow->otherActivity = PORTAL_DATA_CACHE_OTHER_NONE;
        shadow->activityType = PORTAL_DATA_CACHE_ACTIVITY_INITIAL;
        shadow->remainingEntries = 0;
        shadow->nextStart = 0;
    }
    {
        // Readers see the whole old cache or the whole new one.
        ZetMutexGuard slots(&M().slotsLock);
        // Taken after the slots lock, in the same order as in the readers, so the two cannot block
        // each other.
        ZetMutexGuard oldMain(&main->lock);
        ZetMutexGuard newMain(&shadow->lock);
        M().main[cacheId] = shadow;
        M().shadow[cacheId] = nullptr;
    }
    // From here on `shadow` is the main cache, and its statistics describe the new window. The
    // guards above have to be released before the old cache's mutex is destroyed below.
    switch (activity) {
    case PORTAL_DATA_CACHE_OTHER_REFRESH:
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_REFRESH, appRequestId, cacheId, PORTAL_DATA_CACHE_RESULT_DONE,
                               shadow);
        break;
    case PORTAL_DATA_CACHE_OTHER_RANGE_REFRESH:
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_RANGE_REFRESH, appRequestId, cacheId,
                               PORTAL_DATA_CACHE_RESULT_DONE, shadow);
        break;
    case PORTAL_DATA_CACHE_OTHER_SHIFT:
        SendStatisticsResponse(logic, PORTAL_DATA_CACHE_SHIFT, appRequestId, cacheId, PORTAL_DATA_CACHE_RESULT_DONE,
                               shadow);
        break;
    default:
        ZET_LOG_ERROR(gCategory.Get(), "Unexpected on going activity code in cache");
        break;
    }
    // No reader can reach the old cache any more: it left its slot under the slots lock.
    PortalDataCacheDestruct(main);
}

// ---- Search results ----

void ProcessPortalDataCacheSearchResponse(AppLogic *logic, uint32_t cacheId, const NorvuClientWsoapResponseList *r,
                                          uint32_t count) {
    PortalDataCache *main = M().main[cacheId];
    if (main == nullptr) {
        if (cacheId == PORTAL_DATA_CACHE_ALL_CONTACTS)
            ZET_LOG_DEBUG(gCategory.Get(), "Search response received after main cache is released");
        else
            ZET_LOG_DEBUG(gCategory.Get(), "My Contacts search response received after cache is released");
        return;
    }
    PortalDataCache *cache = main;
    // While an operation runs, results belong to the shadow. A page still under way for the main
    // cache then fails the ID check, since IDs are drawn from one counter for both.
    if (main->otherActivity != PORTAL_DATA_CACHE_OTHER_NONE) {
        cache = M().shadow[cacheId];
        if (cache == nullptr) {
            ZET_LOG_DEBUG(gCategory.Get(), "Search response received after shadow cache is released");
            return;
        }
    }
    // Drops pages of requests that were replaced, reset or abandoned; the cache waits for exactly
    // one ID at a time.
    if (r->head.requestId != cache->portalRequestId) {
        ZET_LOG_DEBUG(gCategory.Get(), "Unexpected search response received for cacheId %u - request id missmatch",
                      cacheId);
        return;
    }
    if (r->result != kSuccess) {
        ZET_LOG_ERROR(gCategory.Get(), "Search response received with result = %d for cacheID = %u", int(r->result),
                      cacheId);
        if (cache->appResponsePending)
            AnswerPending(logic, cache, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
        {
            // The status must be FAILED before the shadow is handed on below, because
            // PortalDataCacheProcessShadowDataSyncComplete decides by it whether to swap.
            ZetMutexGuard guard(&cache->lock);
            cache->remainingEntries = 0;
            cache->appResponsePending = 0;
            cache->syncStatus = PORTAL_DATA_CACHE_FAILED;
        }
        DumpCache(cache, cacheId);
        // A main cache reports the end of its sync itself. A failed shadow is destroyed instead,
        // so `cache` must not be used after that branch.
        if (cache == main)
            SendStatisticsResponse(logic, PORTAL_DATA_CACHE_SYNC_COMPLETE, cache->appRequestId, cacheId,
                                   PORTAL_DATA_CACHE_RESULT_FAILED, cache);
        else
            PortalDataCacheProcessShadowDataSyncComplete(logic, cacheId);
        return;
    }
    if (r->head.typeRequest == kJobMyRoomsResult)
        PortalDataCacheCopyDataFromResponseSorted(cache, r->start, r->total, count, r->entities);
    else
        PortalDataCacheCopyDataFromResponse(cache, cacheId, r->start, r->total, count, r->entities);

    // Fewer entries than a page are taken as the end of the list, even if the portal's total
    // promises more.
    const bool shortPage = count < PORTAL_DATA_CACHE_PAGE;
    switch (cache->activityType) {
    case PORTAL_DATA_CACHE_ACTIVITY_INITIAL:
    case PORTAL_DATA_CACHE_ACTIVITY_REFRESH: {
        // A refresh counts as answered here because its answer is sent with the swap, not with its
        // pages.
        bool answered = cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_REFRESH;
        // The start event is answered with the first page, so the application can show entries
        // while the rest loads. For 25 records, page one answers the start, page two sends the
        // start answer again with new statistics, and page three sends sync complete.
        if (cache->activityType == PORTAL_DATA_CACHE_ACTIVITY_INITIAL && cache->appResponsePending) {
            SendStartResponse(logic, cache->appRequestId, PORTAL_DATA_CACHE_RESULT_DONE, cacheId, cache);
            ZetMutexGuard guard(&cache->lock);
            cache->appResponsePending = 0;
            answered = true;
        }
        // The fill ends with a short page, with the portal's total reached, or with the ring full.
        if (shortPage || cache->cacheRecords == r->total || cache->cacheRecords == kMax) {
            {
                ZetMutexGuard guard(&cache->lock);
                cache->syncStatus = PORTAL_DATA_CACHE_COMPLETE;
                // When my contacts end before the announced total, the total is lowered to what
                // was delivered: 25 announced and 23 received gives 23. Otherwise the count would
                // promise entries that do not come.
                if (cacheId == PORTAL_DATA_CACHE_MY_CONTACTS && cache->cacheRecords != r->total &&
                    cache->cacheRecords != kMax)
                    cache->portalRecords = cache->cacheRecords;
            }
            // A refreshed shadow reports nothing here; its message follows the swap below.
            if (cache == main)
                SendStatisticsResponse(logic, PORTAL_DATA_CACHE_SYNC_COMPLETE, cache->appRequestId, cacheId,
                                       PORTAL_DATA_CACHE_RESULT_DONE, cache);
        } else {
            // Pages between the first and the last repeat the start answer, so the application
            // sees the counts grow.
            if (!answered)
                SendStartResponse(logic, cache->appRequestId, PORTAL_DATA_CACHE_RESULT_DONE, cacheId, cache);
            PortalDataCacheContinueSync(logic, cache, cacheId);
        }
        break;
    }
    default:
        // For a shift or range refresh. The last request may ask for less than a page, so a short
        // page ends the operation here too, and no entries may be left to ask for.
        if (shortPage || cache->remainingEntries == 0) {
            ZetMutexGuard guard(&cache->lock);
            cache->syncStatus = PORTAL_DATA_CACHE_COMPLETE;
            cache->appResponsePending = 0;
            cache->remainingEntries = 0;
        } else {
            PortalDataCacheContinueSync(logic, cache, cacheId);
        }
        break;
    }
    DumpCache(cache, cacheId);
    // Comes last, after the dump, because the swap destroys the cache that `main` points to.
    if (cache != main && cache->syncStatus == PORTAL_DATA_CACHE_COMPLETE)
        PortalDataCacheProcessShadowDataSyncComplete(logic, cacheId);
}

// Collects the contact IDs page by page into the list used by InMyContacts. This cache has neither
// a shadow nor a ring, and it sends no answers to the application.
void ProcessPortalDataCacheSearchResponseEntityId(AppLogic *logic, const NorvuClientWsoapResponseList *r,
                                                  uint32_t count) {
    PortalDataCacheEntityId *cache = M().entityIds;
    if (cache == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Search response received after main cache is released");
        return;
    }
    if (r->head.requestId != cache->portalRequestId) {
        ZET_LOG_DEBUG(gCategory.Get(), "Unexpected search response received for cacheId %u - request id missmatch",
                      kEntityIdCache);
        return;
    }
    char own[128];
    // Fetched before the list's lock is taken, so the logic is not called with that lock held.
    AppLogicGetSelfEntityId(logic, own, sizeof own);
    if (r->result != kSuccess) {
        ZET_LOG_ERROR(gCategory.Get(), "Search response received with result = %d for cacheID = %u", int(r->result),
                      kEntityIdCache);
        ZetMutexGuard guard(&cache->lock);
        cache->syncStatus = PORTAL_DATA_CACHE_FAILED;
        // The user's own ID goes into the list even when the search failed; an empty own ID is
        // skipped.
        if (own[0] != '\0')
            ZetVector_ZetStringAddCStr(&cache->entityIds, own, ZET_TRUE);
        return;
    }
    bool complete;
    uint32_t length;
    uint32_t status;
    {
        ZetMutexGuard guard(&cache->lock);
        for (uint32_t i = 0; i < count; ++i)
            if (!ZetVector_ZetStringAddCStr(&cache->entityIds, r->entities[i].entityID, ZET_FALSE))
                ZET_LOG_ERROR(gCategory.Get(), "ZetVectorPushBack failed for entity Id list.");
        // Read before the own ID is added, because the length also serves as the start of the next
        // page: 20 IDs stored means that the next request starts at 20. One extra ID would skip a
        // contact.
        length = uint32_t(ZetVector_ZetStringSize(&cache->entityIds));
        cache->portalRecords = r->total;
        cache->cacheRecords = length;
        complete = count < PORTAL_DATA_CACHE_PAGE || length == r->total;
        if (complete) {
            cache->syncStatus = PORTAL_DATA_CACHE_COMPLETE;
            // Added on the last page only, for the same reason: an earlier addition would move the
            // starts of the pages that follow.
            if (own[0] != '\0')
                ZetVector_ZetStringAddCStr(&cache->entityIds, own, ZET_TRUE);
        }
        status = cache->syncStatus;
    }
    DumpEntityIds(cache);
    if (complete)
        return;
    // Reads the copy taken under the lock. A list that is no longer syncing asks for no further
    // page.
    if (status != PORTAL_DATA_CACHE_SYNCING && status != PORTAL_DATA_CACHE_SHADOW_RUNNING) {
        ZET_LOG_DEBUG(gCategory.Get(), "Portal Data Cache for entity id Sync is complete or failed. Not need to continue");
        return;
    }
    uint32_t requestId;
    {
        ZetMutexGuard guard(&cache->lock);
        requestId = cache->portalRequestId = NextRequestId(kEntityIdCache);
    }
    SendSearch(logic, kEntityIdCache, requestId, length, PORTAL_DATA_CACHE_PAGE, cache->searchText);
}

void PortalDataCacheProcessSoapEvent(AppLogic *logic, const void *data, uint32_t size) {
    constexpr uint32_t kHead = offsetof(NorvuClientWsoapResponseList, entities);
    // Also covers a result without data: it is queued with size 0 and ends here before the record
    // is read.
    if (size < kHead) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramter");
        return;
    }
    const auto *r = static_cast<const NorvuClientWsoapResponseList *>(data);
    // A page holds what the record carries, at most ten entries.
    uint32_t count = r->count < PORTAL_DATA_CACHE_PAGE ? r->count : PORTAL_DATA_CACHE_PAGE;
    // The number of entries that really fit into the received bytes. A record that announces 10
    // entries but is long enough for 3 is handled as 3, so nothing behind the copy is read.
    const uint32_t carried = (size - kHead) / uint32_t(sizeof(NorvuClientPortalEntity));
    if (count > carried)
        count = carried;
    uint32_t cacheId;
    // The job type alone decides which cache the page belongs to; whether that cache still wants
    // it is checked by request ID later.
    switch (r->head.typeRequest) {
    case kJobAllContacts:
        cacheId = PORTAL_DATA_CACHE_ALL_CONTACTS;
        break;
    case kJobMyRoomsResult:
        cacheId = PORTAL_DATA_CACHE_MY_ROOMS;
        break;
    case kJobMyContacts:
        cacheId = PORTAL_DATA_CACHE_MY_CONTACTS;
        break;
    case kJobEntityIds:
        DumpResponse(kEntityIdCache, r);
        ProcessPortalDataCacheSearchResponseEntityId(logic, r, count);
        return;
    default:
        ZET_LOG_DEBUG(gCategory.Get(), "Unexpected message from SOAP thread");
        return;
    }
    DumpResponse(cacheId, r);
    ProcessPortalDataCacheSearchResponse(logic, cacheId, r, count);
}

// ---- Application events on the thread ----

void PortalDataCacheStartSyncContacts(AppLogic *logic, PortalDataCache *cache, const char *searchText,
                                      uint32_t cacheId, uint32_t appRequestId) {
    // The search text is compared without regard to case. It must not point into `cache` itself,
    // because a restart clears that field before copying the text.
    if (strcasecmp(searchText, cache->searchText) == 0) {
        // The same search with something to show: the start is answered at once from the entries
        // held, and nothing is thrown away.
        if (cache->syncStatus == PORTAL_DATA_CACHE_COMPLETE || cache->cacheRecords > 0) {
            SendStartResponse(logic, appRequestId, PORTAL_DATA_CACHE_RESULT_DONE, cacheId, cache);
            // A finished sync sends no further pages, so the completion message is repeated for
            // the new event.
            if (cache->syncStatus == PORTAL_DATA_CACHE_COMPLETE)
                SendStatisticsResponse(logic, PORTAL_DATA_CACHE_SYNC_COMPLETE, appRequestId, cacheId,
                                       PORTAL_DATA_CACHE_RESULT_DONE, cache);
            bool resume;
            {
                ZetMutexGuard guard(&cache->lock);
                // Later answers of a sync still running then carry the newest request's ID.
                cache->appRequestId = appRequestId;
                resume = cache->syncStatus == PORTAL_DATA_CACHE_PAUSED ||
                         cache->syncStatus == PORTAL_DATA_CACHE_PAUSE_REQUESTED;
                if (resume)
                    cache->syncStatus = PORTAL_DATA_CACHE_SYNCING;
            }
            // If a pause was requested and its page has not arrived yet, this asks for the same
            // page again under a new ID, and the earlier result no longer matches.
            if (resume)
                PortalDataCacheContinueSync(logic, cache, cacheId);
            return;
        }
        // The same search with its first page still on the way: no second request is sent, and
        // that page will answer with the new `appRequestId`.
        if (cache->appResponsePending) {
            ZetMutexGuard guard(&cache->lock);
            cache->appRequestId = appRequestId;
            if (cache->syncStatus == PORTAL_DATA_CACHE_PAUSED ||
                cache->syncStatus == PORTAL_DATA_CACHE_PAUSE_REQUESTED)
                cache->syncStatus = PORTAL_DATA_CACHE_SYNCING;
            return;
        }
    }
    // Another search text, or a cache with neither entries nor a waiting event, starts over from
    // an empty window.
    PortalDataCacheReset(cache, cacheId);
    {
        ZetMutexGuard guard(&cache->lock);
        NorvuClientPortalDataCacheCopyText(cache->searchText, searchText);
    }
    SendCacheSearch(logic, cache, cacheId, 0, PORTAL_DATA_CACHE_PAGE);
    // The reset left the cache idle; the sync state is set now, before this thread can pick up the
    // first page.
    ZetMutexGuard guard(&cache->lock);
    cache->appResponsePending = 1;
    cache->syncStatus = PORTAL_DATA_CACHE_SYNCING;
    cache->appRequestId = appRequestId;
}

void PortalDataCacheStartSyncEntityId(AppLogic *logic, PortalDataCacheEntityId *cache, const char *searchText,
                                      uint32_t appRequestId) {
    uint32_t requestId;
    {
        // ID, state and search text are in place before the request goes out. The list is not
        // emptied here: it comes fresh from the construction in ProcessPortalDataCacheStartEvent.
        ZetMutexGuard guard(&cache->lock);
        requestId = cache->portalRequestId = NextRequestId(kEntityIdCache);
        cache->syncStatus = PORTAL_DATA_CACHE_SYNCING;
        NorvuClientPortalDataCacheCopyText(cache->searchText, searchText);
        cache->appRequestId = appRequestId;
    }
    SendSearch(logic, kEntityIdCache, requestId, 0, PORTAL_DATA_CACHE_PAGE, searchText);
}

void ProcessPortalDataCacheStartEvent(PortalDataCacheThread *t, const PortalDataCacheEventStart *event) {
    AppLogic *logic = t->logic;
    if (event->kind != PORTAL_DATA_CACHE_START) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid request type %d", int(event->kind));
        return;
    }
    const uint32_t cacheId = event->cacheId;
    if (cacheId < kMainCaches) {
        // A cache comes into being with its first start event and is reused by later ones until it
        // is stopped.
        if (M().main[cacheId] == nullptr) {
            PortalDataCache *cache = PortalDataCacheConstruct(t->allocator, cacheId);
            if (cache == nullptr) {
                ZET_LOG_ERROR(gCategory.Get(), "PortalDataCacheConstruct() failed");
                SendStartResponse(logic, event->appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, cacheId, nullptr);
                return;
            }
            SetMain(cacheId, cache);
        }
        PortalDataCache *main = M().main[cacheId];
        // A new search starts the cache again: an operation on the old window ends.
        if (strcasecmp(event->searchText, main->searchText) != 0)
            DestroyShadow(logic, cacheId);
        PortalDataCacheStartSyncContacts(logic, main, event->searchText, cacheId, event->appRequestId);
    } else if (cacheId == kEntityIdCache) {
        // Unlike the other caches this one is rebuilt on each start, so IDs from an earlier sync
        // do not linger. Until its pages arrive, InMyContacts finds nobody.
        DestroyEntityIds();
        PortalDataCacheEntityId *cache = PortalDataCacheMyContactsEntityIdConstruct(t->allocator);
        if (cache == nullptr) {
            ZET_LOG_ERROR(gCategory.Get(), "PortalDataCacheMyContactsEntityIdConstruct() failed");
            SendStartResponse(logic, event->appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, cacheId, nullptr);
            return;
        }
        {
            ZetMutexGuard guard(&M().slotsLock);
            M().entityIds = cache;
        }
        PortalDataCacheStartSyncEntityId(logic, cache, event->searchText, event->appRequestId);
    } else {
        ZET_LOG_DEBUG(gCategory.Get(), "Unknown cache id %d", int(cacheId));
    }
}

// Walks the ring from the asked start and fills `out` (at most count entries);
// the start and number returned come back through the pointers. The caller
// keeps the cache from changing (the cache thread itself, or its lock).
void PortalDataCacheCreateRetrieveResponse(AppLogic *logic, const PortalDataCache *cache, uint32_t *start,
                                           uint32_t *count, bool skipDisabled, bool skipInMyContacts,
                                           bool skipMyRooms, PortalDataCacheEntry *out) {
    // Keeps the number of entries within the caller's `out` array, which has room for
    // PORTAL_DATA_CACHE_RETRIEVE_MAX.
    if (*count > PORTAL_DATA_CACHE_RETRIEVE_MAX)
        *count = PORTAL_DATA_CACHE_RETRIEVE_MAX;
    if (cache->cacheRecords == 0) {
        *count = 0;
        return;
    }
    const uint32_t first = cache->entries[cache->startIndex].index;
    const uint32_t last = cache->entries[cache->endIndex].index;
    // A start before the window is moved up to its first entry: with a window from index 40,
    // asking for 10 from 35 returns entries from 40 on.
    if (*start < first)
        *start = first;
    // Asking behind the window is not an error; it returns no entries.
    if (*start > last) {
        *count = 0;
        return;
    }
    // With the start inside the window this is at least 1, so the count ends at the last entry
    // held.
    if (*count > last - *start + 1)
        *count = last - *start + 1;
    // Changes the portal index into a ring position by its distance from the window's first index.
    uint32_t position = (cache->startIndex + (*start - first)) % kMax;
    if (!skipDisabled && !skipInMyContacts && !skipMyRooms) {
        for (uint32_t i = 0; i < *count; ++i)
            out[i] = cache->entries[(position + i) % kMax];
        return;
    }
    char own[128] = "";
    // Without an own ID there is nothing to compare owners with, so this filter is passed over and
    // the other two still work.
    if (skipMyRooms) {
        AppLogicGetSelfEntityId(logic, own, sizeof own);
        if (own[0] == '\0')
            ZET_LOG_ERROR(gCategory.Get(),
                          "Invalid entityID - excluding my rooms from search result retrieve will not work.");
    }
    uint32_t copied = 0;
    // Skipped entries do not use up the count: the walk goes on towards the window's end to make
    // up for them. With a count of 5 and two entries skipped, seven are looked at.
    for (;;) {
        const PortalDataCacheEntry &e = cache->entries[position];
        if (skipInMyContacts && e.entity.isInMyContacts == 1)
            ZET_LOG_DEBUG(gCategory.Get(), "Skipping user %s from all contacts as it is in my contacts.",
                          e.entity.displayName);
        else if (skipDisabled && e.entity.canJoinMeeting == 0)
            ZET_LOG_DEBUG(gCategory.Get(), "Skipping user %s from all contacts as it is disabled.",
                          e.entity.displayName);
        else if (skipMyRooms && own[0] != '\0' && strcmp(e.entity.ownerID, own) == 0)
            ZET_LOG_DEBUG(gCategory.Get(), "Skipping user %s from all contacts as it is in my rooms.",
                          e.entity.displayName);
        else
            out[copied++] = e;
        if (position == cache->endIndex || copied == *count)
            break;
        position = (position + 1) % kMax;
    }
    *count = copied;
    // Reports the index of the first entry returned, which may lie behind the asked start. With
    // filters on, start plus count does not give the place to go on from; the entries carry their
    // own indexes.
    if (copied > 0)
        *start = out[0].index;
}

// Answers on the event thread path with a record of its own; PortalDataCacheRetrieveUserData is
// the synchronous way to the same walk.
void ProcessPortalDataCacheRetrieveEvent(PortalDataCacheThread *t, const PortalDataCacheEventRetrieve *event) {
    AppLogic *logic = t->logic;
    if (event->cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Retrieve is not valid for cache id = %u", event->cacheId);
        SendRetrieveFailure(logic, event->appRequestId, event->cacheId);
        return;
    }
    const PortalDataCache *cache = M().main[event->cacheId];
    if (cache == nullptr) {
        SendRetrieveFailure(logic, event->appRequestId, event->cacheId);
        return;
    }
    auto *r = static_cast<PortalDataCacheResponseRetrieve *>(
        ZetAllocatorAllocate(t->allocator, sizeof(PortalDataCacheResponseRetrieve)));
    if (r == nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "ZetAllocatorAllocate() returned error!");
        SendRetrieveFailure(logic, event->appRequestId, event->cacheId);
        return;
    }
    memset(r, 0, sizeof *r);
    r->kind = PORTAL_DATA_CACHE_RETRIEVE;
    r->appRequestId = event->appRequestId;
    r->cacheId = event->cacheId;
    // Start and count go in as asked and come back as delivered.
    r->start = event->start;
    r->count = event->count;
    // Only this thread writes the cache: it reads without the lock.
    PortalDataCacheCreateRetrieveResponse(logic, cache, &r->start, &r->count, event->skipDisabled != 0,
                                          event->skipInMyContacts != 0, event->skipMyRooms != 0, r->entries);
    // A retrieve that finds no entries is still done, not failed; the count tells the difference.
    r->result = PORTAL_DATA_CACHE_RESULT_DONE;
    r->syncState = RetrieveSyncState(cache->syncStatus);
    r->maxEntries = cache->maxEntries;
    r->portalRecords = cache->portalRecords;
    r->cacheRecords = cache->cacheRecords;
    NorvuClientPortalDataCacheSend(logic, r, sizeof *r);
    ZetAllocatorDeallocate(t->allocator, r, sizeof *r);
}

void ProcessPortalDataCacheClearEvent(PortalDataCacheThread *t, const PortalDataCacheEventCache *event) {
    AppLogic *logic = t->logic;
    const uint32_t cacheId = event->cacheId;
    if (cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Clear is not valid for cache id = %u", cacheId);
        SendCacheResponse(logic, PORTAL_DATA_CACHE_CLEAR, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
        return;
    }
    PortalDataCache *cache = M().main[cacheId];
    if (cache != nullptr) {
        // The event the first sync works for is still answered once.
        if (cache->appResponsePending)
            AnswerPending(logic, cache, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
        // The cache stays in its slot, empty and idle. The ID drawn by the reset makes pages still
        // under way miss, so they cannot fill it again.
        PortalDataCacheReset(cache, cacheId);
        // Goes with the reset above, which has cleared the main cache's mark for the operation
        // that is dropped here.
        DestroyShadow(logic, cacheId);
    } else if (cacheId == PORTAL_DATA_CACHE_MY_CONTACTS) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache for my contacts do not exist");
    } else if (cacheId == PORTAL_DATA_CACHE_MY_ROOMS) {
        ZET_LOG_DEBUG(gCategory.Get(), "Cache for my rooms do not exist");
    }
    SendCacheResponse(logic, PORTAL_DATA_CACHE_CLEAR, cacheId, PORTAL_DATA_CACHE_RESULT_DONE);
}

void ProcessPortalDataCacheStopEvent(PortalDataCacheThread *t, const PortalDataCacheEventCache *event) {
    AppLogic *logic = t->logic;
    const uint32_t cacheId = event->cacheId;
    static const char *const kStopped[] = {
        "Received cache stop event for all contacts", "Received cache stop event for my contacts",
        "Received cache stop event for my rooms", "Received cache stop event for my contacts entity id"};
    if (cacheId < kMainCaches) {
        ZET_LOG_INFO(gCategory.Get(), "%s", kStopped[cacheId]);
        PortalDataCache *cache = M().main[cacheId];
        // The waiting event is answered while the cache still exists, since the answer needs its
        // activity and request ID.
        if (cache != nullptr && cache->appResponsePending)
            AnswerPending(logic, cache, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED);
        DestroyShadow(logic, cacheId);
        DestroySlot(&M().main[cacheId]);
    } else if (cacheId == kEntityIdCache) {
        ZET_LOG_INFO(gCategory.Get(), "%s", kStopped[cacheId]);
        DestroyEntityIds();
    }
    SendCacheResponse(logic, PORTAL_DATA_CACHE_STOP, cacheId, PORTAL_DATA_CACHE_RESULT_DONE);
    // With no cache left the thread has no work. Shadows need no check, because a stop removes the
    // shadow before its main cache.
    if (M().main[0] == nullptr && M().main[1] == nullptr && M().main[2] == nullptr && M().entityIds == nullptr)
        t->exit = 1;
}

void ProcessPortalDataCacheManageEvent(const PortalDataCacheEventManage *event) {
    if (event->cacheId != kEntityIdCache) {
        ZET_LOG_DEBUG(gCategory.Get(), "Received manage cache event for unexpected cache id = %u", event->cacheId);
        return;
    }
    PortalDataCacheEntityId *cache = M().entityIds;
    // Without a list there is nothing to keep up to date; the next start loads the contacts from
    // the portal.
    if (cache == nullptr)
        return;
    char entityId[128];
    NorvuClientPortalDataCacheCopyText(entityId, event->entityId);
    {
        ZetMutexGuard guard(&cache->lock);
        if (event->action == PORTAL_DATA_CACHE_MANAGE_ADD) {
            // An ID that is already in the list is not added again, and the two counters move only
            // when the list itself has changed.
            if (!ZetVector_ZetStringContainsCStr(&cache->entityIds, entityId) &&
                ZetVector_ZetStringAddCStr(&cache->entityIds, entityId, ZET_FALSE)) {
                ++cache->cacheRecords;
                ++cache->portalRecords;
            }
        } else if (event->action == PORTAL_DATA_CACHE_MANAGE_DELETE) {
            if (ZetVector_ZetStringRemoveCStr(&cache->entityIds, entityId)) {
                --cache->cacheRecords;
                --cache->portalRecords;
            }
        } else {
            ZET_LOG_DEBUG(gCategory.Get(), "Received manage cache event with unknown action type = %u",
                          event->action);
        }
    }
    DumpEntityIds(cache);
}

// Answers every pause event once, at the end. The branches are ordered: a running shadow operation
// is refused before the main cache's own state is looked at.
void ProcessPortalDataCachePauseEvent(AppLogic *logic, const PortalDataCacheEventPause *event) {
    const uint32_t cacheId = event->cacheId;
    uint32_t result = PORTAL_DATA_CACHE_RESULT_FAILED;
    PortalDataCache *cache = cacheId < kMainCaches ? M().main[cacheId] : nullptr;
    if (cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Pause event is not valid for cache id = %u", cacheId);
    } else if (cache == nullptr || cache->syncStatus == PORTAL_DATA_CACHE_IDLE) {
        ZET_LOG_DEBUG(gCategory.Get(), "Pause event is not valid for a null cache");
    } else if (cache->otherActivity != PORTAL_DATA_CACHE_OTHER_NONE) {
        ZET_LOG_DEBUG(gCategory.Get(), "Pause event is not valid when a shadow activity (%d) is ongoing",
                      int(cache->otherActivity));
    } else if (cache->syncStatus == PORTAL_DATA_CACHE_SYNCING) {
        ZetMutexGuard guard(&cache->lock);
        // Only a request: the page under way is still stored, and PortalDataCacheContinueSync then
        // turns this into PAUSED. If that page is the last one, the sync completes instead.
        cache->syncStatus = PORTAL_DATA_CACHE_PAUSE_REQUESTED;
        result = PORTAL_DATA_CACHE_RESULT_DONE;
    } else if (cache->syncStatus == PORTAL_DATA_CACHE_COMPLETE || cache->syncStatus == PORTAL_DATA_CACHE_FAILED ||
               cache->syncStatus == PORTAL_DATA_CACHE_PAUSE_REQUESTED) {
        ZET_LOG_DEBUG(gCategory.Get(),
                      "Pause event is not valid when sync is completed or another pause request is pending");
        // Nothing is left to stop, or a pause is already on its way, so the pause counts as done.
        // A cache that is already paused reaches the last branch and is answered as failed.
        result = PORTAL_DATA_CACHE_RESULT_DONE;
    } else {
        ZET_LOG_DEBUG(gCategory.Get(), "Pause event is not valid when no sync is ongoing");
    }
    SendPauseResponse(logic, PORTAL_DATA_CACHE_PAUSE, cacheId, result, event->appRequestId);
}

void ProcessPortalDataCacheResumeEvent(AppLogic *logic, const PortalDataCacheEventPause *event) {
    const uint32_t cacheId = event->cacheId;
    if (cacheId >= kMainCaches) {
        ZET_LOG_DEBUG(gCategory.Get(), "Resume event is not valid for cache id = %u", cacheId);
        SendPauseResponse(logic, PORTAL_DATA_CACHE_RESUME, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED,
                          event->appRequestId);
        return;
    }
    PortalDataCache *cache = M().main[cacheId];
    // A missing cache is treated like an idle one, so a single check below covers both.
    const uint32_t status = cache != nullptr ? cache->syncStatus : PORTAL_DATA_CACHE_IDLE;
    if (status != PORTAL_DATA_CACHE_PAUSE_REQUESTED && status != PORTAL_DATA_CACHE_PAUSED) {
        ZET_LOG_DEBUG(gCategory.Get(), "Resume event is not valid for a null cache or when sync was not paused");
        SendPauseResponse(logic, PORTAL_DATA_CACHE_RESUME, cacheId, PORTAL_DATA_CACHE_RESULT_FAILED,
                          event->appRequestId);
        return;
    }
    {
        ZetMutexGuard guard(&cache->lock);
        // Must come before the continue call, which sends nothing unless the state is SYNCING or
        // SHADOW_RUNNING.
        cache->syncStatus = PORTAL_DATA_CACHE_SYNCING;
    }
    // A pause still waiting for its page goes on when that page arrives.
    if (status == PORTAL_DATA_CACHE_PAUSED)
        PortalDataCacheContinueSync(logic, cache, cacheId);
    SendPauseResponse(logic, PORTAL_DATA_CACHE_RESUME, cacheId, PORTAL_DATA_CACHE_RESULT_DONE, event->appRequestId);
}

// The casts below check no sizes. They rely on the queued record being as large as its kind
// demands, which PortalDataCacheProcessEvent has ensured before queueing.
void PortalDataCacheProcessAppEvent(PortalDataCacheThread *t, const void *data) {
    AppLogic *logic = t->logic;
    uint32_t kind;
    memcpy(&kind, data, sizeof kind);
    switch (kind) {
    case PORTAL_DATA_CACHE_START:
        ProcessPortalDataCacheStartEvent(t, static_cast<const PortalDataCacheEventStart *>(data));
        break;
    case PORTAL_DATA_CACHE_RETRIEVE:
        ProcessPortalDataCacheRetrieveEvent(t, static_cast<const PortalDataCacheEventRetrieve *>(data));
        break;
    case PORTAL_DATA_CACHE_REFRESH:
        ProcessPortalDataCacheRefreshEvent(t, static_cast<const PortalDataCacheEventRefresh *>(data));
        break;
    case PORTAL_DATA_CACHE_RANGE_REFRESH:
        ProcessPortalDataCacheRangeRefreshEvent(t, static_cast<const PortalDataCacheEventRangeRefresh *>(data));
        break;
    case PORTAL_DATA_CACHE_CLEAR:
        ProcessPortalDataCacheClearEvent(t, static_cast<const PortalDataCacheEventCache *>(data));
        break;
    case PORTAL_DATA_CACHE_STOP:
        ProcessPortalDataCacheStopEvent(t, static_cast<const PortalDataCacheEventCache *>(data));
        break;
    case PORTAL_DATA_CACHE_SHIFT:
        ProcessPortalDataCacheShiftEvent(t, static_cast<const PortalDataCacheEventShift *>(data));
        break;
    case PORTAL_DATA_CACHE_MANAGE:
        ProcessPortalDataCacheManageEvent(static_cast<const PortalDataCacheEventManage *>(data));
        break;
    case PORTAL_DATA_CACHE_PAUSE:
        ProcessPortalDataCachePauseEvent(logic, static_cast<const PortalDataCacheEventPause *>(data));
        break;
    case PORTAL_DATA_CACHE_RESUME:
        ProcessPortalDataCacheResumeEvent(logic, static_cast<const PortalDataCacheEventPause *>(data));
        break;
    default:
        ZET_LOG_DEBUG(gCategory.Get(), "Unexpected message from application");
        break;
    }
}

// ---- Queue and thread ----

void FreeItem(ZetAllocator *allocator, PortalDataCacheQueueItem *item) {
    // The sizes passed must be those used for the allocation, which is why the item carries
    // `size`.
    if (item->data != nullptr)
        ZetAllocatorDeallocate(allocator, item->data, item->size);
    ZetAllocatorDeallocate(allocator, item, sizeof *item);
}

// Queues a copy of `data`; the caller holds the thread lock, so the thread
// record stays alive for the whole push.
bool PushEventOnPortalDataCacheThreadQueue(PortalDataCacheThread *t, uint32_t source, const void *data,
                                           uint32_t size) {
    ZetAllocator *allocator = t->allocator;
    auto *item =
        static_cast<PortalDataCacheQueueItem *>(ZetAllocatorAllocate(allocator, sizeof(PortalDataCacheQueueItem)));
    if (item == nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "ZetAllocatorAllocate() could not allocate event");
        return false;
    }
    *item = {source, nullptr, 0};
    if (data != nullptr && size > 0) {
        item->data = ZetAllocatorAllocate(allocator, size);
        if (item->data == nullptr) {
            ZET_LOG_ERROR(gCategory.Get(), "ZetAllocatorAllocate() could not allocate data!");
            FreeItem(allocator, item);
            return false;
        }
        memcpy(item->data, data, size);
        item->size = size;
    }
    // Up to three tries with two pauses between them, for a queue that is full for a moment. The
    // caller's thread lock stays held meanwhile, so other pushers and PortalDataCacheDestroyAll
    // wait.
    for (uint32_t attempt = 0; attempt < kPushTries; ++attempt) {
        if (ZetQueueTryPush(&t->queue, item))
            return true;
        // A stopped queue is given up at once, without a further try.
        if (ZetQueueIsStopped(&t->queue)) {
            ZET_LOG_WARNING(gCategory.Get(), "ZetQueueTryPush() failed, queue stopped!");
            break;
        }
        ZET_LOG_ERROR(gCategory.Get(), "ZetQueueTryPush() failed, queue probably full!");
        if (attempt + 1 < kPushTries)
            ZetThreadSleep(kPushPause);
    }
    // The push did not happen, so the item and its copy still belong to this function.
    FreeItem(allocator, item);
    return false;
}

// Queues on the logic's cache thread; false when there is none or the push fails.
bool PortalDataCacheSendAppInEvent(AppLogic *logic, uint32_t source, const void *data, uint32_t size,
                                   bool *noThread) {
    ZetMutexGuard guard(&M().threadLock);
    PortalDataCacheThread *t = logic->portalDataCacheThread;
    // Lets the caller tell a missing thread, which may be quite normal, from a push that failed.
    if (noThread != nullptr)
        *noThread = t == nullptr;
    return t != nullptr && PushEventOnPortalDataCacheThreadQueue(t, source, data, size);
}

void HandleItem(PortalDataCacheThread *t, const PortalDataCacheQueueItem *item) {
    switch (item->source) {
    case PORTAL_DATA_CACHE_SOURCE_APP:
        PortalDataCacheProcessAppEvent(t, item->data);
        break;
    case PORTAL_DATA_CACHE_SOURCE_SOAP:
        // Only results pass their size on, because their length varies with the number of entries.
        PortalDataCacheProcessSoapEvent(t->logic, item->data, item->size);
        break;
    default:
        ZET_LOG_DEBUG(gCategory.Get(), "Unknown event type in portal data cache thread Queue");
        break;
    }
}

int32_t PortalDataCacheThreadEntry(ZetThread *, void *argument) {
    auto *t = static_cast<PortalDataCacheThread *>(argument);
    // The start event is handled before anything from the queue, so messages queued while the
    // thread was starting find the cache it creates.
    if (t->pendingStart != nullptr) {
        PortalDataCacheProcessAppEvent(t, t->pendingStart);
        ZetAllocatorDeallocate(t->allocator, t->pendingStart, t->pendingStartSize);
        // Cleared so that PortalDataCacheDestroyAll does not free it a second time.
        t->pendingStart = nullptr;
    }
    for (;;) {
        void *popped = nullptr;
        const ZetQueueStatus status = ZetQueuePop(&t->queue, &popped);
        auto *item = static_cast<PortalDataCacheQueueItem *>(popped);
        if (status == ZET_QUEUE_STATUS_OK) {
            HandleItem(t, item);
            FreeItem(t->allocator, item);
            // The thread cannot destroy itself, so it asks the logic to have that done and keeps
            // popping until PortalDataCacheDestroyAll stops the queue.
            if (t->exit && !AppLogicSendEventPortalDataCacheThreadDestruct(t->logic))
                ZET_LOG_ERROR(gCategory.Get(), "AppLogicSendEventPortalDataCacheThreadDestruct() returned error!");
        } else if (status == ZET_QUEUE_STATUS_STOPPED) {
            // Stopped: what is still queued is freed unhandled.
            FreeItem(t->allocator, item);
        } else if (status == ZET_QUEUE_STATUS_STOPPED_AND_EMPTY) {
            return 0;
        } else {
            ZET_LOG_ERROR(gCategory.Get(), "ZetQueuePop() returned unknown status of %u!", status);
            return 0;
        }
    }
}

// Called by the logic when the contacts change. `userData` is the logic given at registration; the
// change itself is queued and applied on the cache thread.
void ContactsHook(uint32_t cache, uint32_t change, const char *entityId, void *userData) {
    PortalDataCacheManageCacheRequest(static_cast<AppLogic *>(userData), change, cache, entityId);
}

// Creates the thread with the start event as its first work, or queues the
// start on the thread that exists.
void ProcessPortalDataCacheStart(AppLogic *logic, const PortalDataCacheEventStart *event) {
    {
        ZetMutexGuard guard(&M().threadLock);
        PortalDataCacheThread *existing = logic->portalDataCacheThread;
        if (existing != nullptr) {
            if (!PushEventOnPortalDataCacheThreadQueue(existing, PORTAL_DATA_CACHE_SOURCE_APP, event, sizeof *event)) {
                ZET_LOG_ERROR(gCategory.Get(), "Failed to send SOAP response to Portal Data Cache thread");
                // The lock is given up before the answer is sent, so the out event does not run
                // under it.
                guard.Release();
                SendStartResponse(logic, event->appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, event->cacheId,
                                  nullptr);
            }
            return;
        }
    }
    ZetAllocator *allocator = logic->allocator;
    auto *t = static_cast<PortalDataCacheThread *>(ZetAllocatorAllocate(allocator, sizeof(PortalDataCacheThread)));
    if (t == nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "ZetAllocatorAllocate() returned error!");
        SendStartResponse(logic, event->appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, event->cacheId, nullptr);
        return;
    }
    // Clears `exit` and the pointers, so the clean-up paths can tell what has been set.
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->allocator = allocator;
    t->logic = logic;
    // The event lives on the caller's stack and may be gone when the thread gets to it, so the
    // thread receives its own copy.
    t->pendingStart = ZetAllocatorAllocate(allocator, sizeof *event);
    if (t->pendingStart == nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "ZetAllocatorAllocate() returned error!");
        ZetAllocatorDeallocate(allocator, t, sizeof *t);
        SendStartResponse(logic, event->appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, event->cacheId, nullptr);
        return;
    }
    memcpy(t->pendingStart, event, sizeof *event);
    t->pendingStartSize = sizeof *event;
    // The middle of the range the platform offers: limits of 1 and 99 would give 50.
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    bool built = false;
    if (ZetThreadConstruct(&t->thread, "NorvuClientPortalCacheThread", priority, 0, PortalDataCacheThreadEntry, t) ==
        nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "ZetThreadConstruct() returned error!");
    } else if (ZetQueueConstruct(&t->queue, kQueueCapacity, allocator) == nullptr) {
        ZET_LOG_ERROR(gCategory.Get(), "ZetQueueConstruct() returned error");
        ZetThreadDestruct(&t->thread);
    } else {
        {
            // Published before the thread starts, so other threads can queue at once; the queue is
            // ready by now.
            ZetMutexGuard guard(&M().threadLock);
            logic->portalDataCacheThread = t;
        }
        if (ZetThreadStart(&t->thread)) {
            built = true;
        } else {
            ZET_LOG_ERROR(gCategory.Get(), "ZetThreadStart() returned error!");
            {
                // Taken back first, so nobody can push any more while the queue is emptied and
                // destroyed below.
                ZetMutexGuard guard(&M().threadLock);
                logic->portalDataCacheThread = nullptr;
            }
            ZetThreadDestruct(&t->thread);
            void *item = nullptr;
            // Items may have been pushed during the short time the record was public; no thread
            // will handle them, so they are freed here.
            while (ZetQueueTryPop(&t->queue, &item) == ZET_QUEUE_STATUS_OK)
                FreeItem(allocator, static_cast<PortalDataCacheQueueItem *>(item));
            ZetQueueDestruct(&t->queue);
        }
    }
    // Common end of the failures above. Thread and queue have been taken down in their own
    // branches, so the copied event and the record are what remains.
    if (!built) {
        ZetAllocatorDeallocate(allocator, t->pendingStart, t->pendingStartSize);
        ZetAllocatorDeallocate(allocator, t, sizeof *t);
        SendStartResponse(logic, event->appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, event->cacheId, nullptr);
        return;
    }
    // Set once the thread runs, since the hook's changes need its queue.
    AppLogicSetPortalDataCacheHook(logic, ContactsHook, logic);
}

// The least size of each event kind; 0 for kinds that do not exist.
uint32_t EventSize(uint32_t kind) {
    // Together with AnswerUnqueued and PortalDataCacheProcessAppEvent this is a place that must
    // know every kind; one missing here is rejected as unknown.
    switch (kind) {
    case PORTAL_DATA_CACHE_START:
        return sizeof(PortalDataCacheEventStart);
    case PORTAL_DATA_CACHE_RETRIEVE:
        return sizeof(PortalDataCacheEventRetrieve);
    case PORTAL_DATA_CACHE_REFRESH:
        return sizeof(PortalDataCacheEventRefresh);
    case PORTAL_DATA_CACHE_RANGE_REFRESH:
        return sizeof(PortalDataCacheEventRangeRefresh);
    case PORTAL_DATA_CACHE_CLEAR:
    case PORTAL_DATA_CACHE_STOP:
        return sizeof(PortalDataCacheEventCache);
    case PORTAL_DATA_CACHE_SHIFT:
        return sizeof(PortalDataCacheEventShift);
    case PORTAL_DATA_CACHE_MANAGE:
        return sizeof(PortalDataCacheEventManage);
    case PORTAL_DATA_CACHE_PAUSE:
    case PORTAL_DATA_CACHE_RESUME:
        return sizeof(PortalDataCacheEventPause);
    default:
        return 0;
    }
}

// The answer of an event that could not be queued.
void AnswerUnqueued(AppLogic *logic, uint32_t kind, const void *event) {
    // Start events do not come here: ProcessPortalDataCacheStart answers its own failures.
    switch (kind) {
    case PORTAL_DATA_CACHE_RETRIEVE: {
        const auto *e = static_cast<const PortalDataCacheEventRetrieve *>(event);
        SendRetrieveFailure(logic, e->appRequestId, e->cacheId);
        break;
    }
    case PORTAL_DATA_CACHE_REFRESH:
    case PORTAL_DATA_CACHE_RANGE_REFRESH:
    case PORTAL_DATA_CACHE_SHIFT: {
        // These three share their head: kind, appRequestId, cacheId.
        const auto *e = static_cast<const PortalDataCacheEventRefresh *>(event);
        SendStatisticsResponse(logic, kind, e->appRequestId, e->cacheId, PORTAL_DATA_CACHE_RESULT_FAILED, nullptr);
        break;
    }
    case PORTAL_DATA_CACHE_CLEAR:
    case PORTAL_DATA_CACHE_STOP:
        SendCacheResponse(logic, kind, static_cast<const PortalDataCacheEventCache *>(event)->cacheId,
                          PORTAL_DATA_CACHE_RESULT_FAILED);
        break;
    // A contact change has no answer record, so its loss is logged.
    case PORTAL_DATA_CACHE_MANAGE: {
        const auto *e = static_cast<const PortalDataCacheEventManage *>(event);
        char entityId[128];
        NorvuClientPortalDataCacheCopyText(entityId, e->entityId);
        ZET_LOG_ERROR(gCategory.Get(), "Failed to send data manage request for %u for entityId = %s", e->action,
                      entityId);
        break;
    }
    default: { // pause, resume
        const auto *e = static_cast<const PortalDataCacheEventPause *>(event);
        SendPauseResponse(logic, kind, e->cacheId, PORTAL_DATA_CACHE_RESULT_FAILED, e->appRequestId);
        break;
    }
    }
}

} // namespace

// Entry point for application events, run on the caller's thread. It checks and copies the record,
// and apart from a start the work is done by the cache thread.
void PortalDataCacheProcessEvent(AppLogic *logic, const void *event, uint32_t size) {
    if (logic == nullptr || event == nullptr || size < sizeof(uint32_t)) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramters");
        return;
    }
    uint32_t kind;
    // Copied instead of read through a cast, because the event's bytes need not be aligned for the
    // type.
    memcpy(&kind, event, sizeof kind);
    const uint32_t needed = EventSize(kind);
    if (needed == 0) {
        ZET_LOG_DEBUG(gCategory.Get(), "Unknown request type = %d", int(kind));
        return;
    }
    // Longer records are accepted; only the bytes that belong to the kind are copied.
    if (size < needed) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramters");
        return;
    }
    // The thread takes the kind's own record: the text fields are terminated here.
    union {
        PortalDataCacheEventStart start;
        PortalDataCacheEventManage manage;
        PortalDataCacheEventRetrieve other;
    } copy;
    memcpy(&copy, event, needed);
    // A start takes its own way because it may first have to create the thread.
    if (kind == PORTAL_DATA_CACHE_START) {
        copy.start.searchText[sizeof copy.start.searchText - 1] = '\0';
        if (copy.start.cacheId > kEntityIdCache) {
            ZET_LOG_DEBUG(gCategory.Get(), "Unknown chache id = %d", int(copy.start.cacheId));
            SendStartResponse(logic, copy.start.appRequestId, PORTAL_DATA_CACHE_RESULT_FAILED, copy.start.cacheId,
                              nullptr);
            return;
        }
        ProcessPortalDataCacheStart(logic, &copy.start);
        return;
    }
    if (kind == PORTAL_DATA_CACHE_MANAGE)
        copy.manage.entityId[sizeof copy.manage.entityId - 1] = '\0';
    // Also false when no thread exists, so a refresh sent before any start is answered as failed.
    if (!PortalDataCacheSendAppInEvent(logic, PORTAL_DATA_CACHE_SOURCE_APP, &copy, needed, nullptr))
        AnswerUnqueued(logic, kind, &copy);
}

void PortalDataCacheSendRequest(AppLogic *logic, uint32_t request, uint32_t cacheId) {
    if (logic == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramter");
        return;
    }
    if (request == 1) {
        if (cacheId != kEntityIdCache) {
            ZET_LOG_INFO(gCategory.Get(), "Unexpected cache id = %u", cacheId);
            return;
        }
        // An empty search text and request ID 0: the start of this cache is not answered, so no ID
        // is needed.
        PortalDataCacheEventStart event{PORTAL_DATA_CACHE_START, 0, kEntityIdCache, ""};
        PortalDataCacheProcessEvent(logic, &event, sizeof event);
    } else if (request == 7) {
        if (cacheId > kEntityIdCache) {
            ZET_LOG_INFO(gCategory.Get(), "Invalid cache id = %u", cacheId);
            return;
        }
        bool exists;
        {
            // A stop without a thread would be answered as failed, so it is quietly left out here.
            ZetMutexGuard guard(&M().threadLock);
            exists = logic->portalDataCacheThread != nullptr;
        }
        if (exists) {
            PortalDataCacheEventCache event{PORTAL_DATA_CACHE_STOP, cacheId};
            PortalDataCacheProcessEvent(logic, &event, sizeof event);
        }
    } else {
        ZET_LOG_INFO(gCategory.Get(), "Request %u is not handled", request);
    }
}

void PortalDataCacheManageCacheRequest(AppLogic *logic, uint32_t action, uint32_t cacheId, const char *entityId) {
    if (logic == nullptr || entityId == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramters");
        return;
    }
    if (action != PORTAL_DATA_CACHE_MANAGE_ADD && action != PORTAL_DATA_CACHE_MANAGE_DELETE) {
        ZET_LOG_INFO(gCategory.Get(), "Action type %u is not handled", action);
        return;
    }
    if (cacheId != kEntityIdCache) {
        ZET_LOG_INFO(gCategory.Get(), "Cache id = %u is invalid for this request.", cacheId);
        return;
    }
    // Built on the stack; the push copies it, and a longer entity ID is cut to the field.
    PortalDataCacheEventManage event{PORTAL_DATA_CACHE_MANAGE, 0, kEntityIdCache, action, ""};
    NorvuClientPortalDataCacheCopyText(event.entityId, entityId);
    bool noThread = false;
    // Without a thread there is no list to change, so that case passes silently, while a full or
    // stopped queue is logged.
    if (!PortalDataCacheSendAppInEvent(logic, PORTAL_DATA_CACHE_SOURCE_APP, &event, sizeof event, &noThread) &&
        !noThread)
        AnswerUnqueued(logic, PORTAL_DATA_CACHE_MANAGE, &event);
}

// Synchronous read from any thread, with one record for question and answer.
void PortalDataCacheRetrieveUserData(AppLogic *logic, PortalDataCacheRetrieveRequest *record) {
    if (logic == nullptr || record == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramters");
        return;
    }
    // The asked values are saved first, because the same fields are zeroed for the answer.
    const uint32_t cacheId = record->cacheId;
    uint32_t start = record->start, count = record->count;
    const bool skipDisabled = record->skipDisabled != 0, skipInMyContacts = record->skipInMyContacts != 0,
               skipMyRooms = record->skipMyRooms != 0;
    record->start = record->count = 0;
    record->syncState = record->maxEntries = record->portalRecords = record->cacheRecords = 0;
    if (!logic->eventThreadRunning || cacheId >= kMainCaches) {
        record->result = PORTAL_DATA_CACHE_RESULT_FAILED;
        return;
    }
    // A cache that was not started gives a done result with no entries.
    record->result = PORTAL_DATA_CACHE_RESULT_DONE;
    // Held to the end of the function: it keeps the cache from being swapped or destroyed, and the
    // cache's own lock below keeps its content still.
    ZetMutexGuard slots(&M().slotsLock);
    const PortalDataCache *cache = M().main[cacheId];
    if (cache == nullptr)
        return;
    ZetMutexGuard guard(const_cast<ZetMutex *>(&cache->lock));
    // With `skipMyRooms` set this asks the logic for the user's own ID while both locks are held.
    PortalDataCacheCreateRetrieveResponse(logic, cache, &start, &count, skipDisabled, skipInMyContacts, skipMyRooms,
                                          record->entries);
    record->start = start;
    record->count = count;
    record->syncState = RetrieveSyncState(cache->syncStatus);
    record->maxEntries = cache->maxEntries;
    record->portalRecords = cache->portalRecords;
    record->cacheRecords = cache->cacheRecords;
}

void PortalDataCacheRetrieveCacheSummay(AppLogic *logic, PortalDataCacheSummary *record) {
    if (logic == nullptr || record == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramters");
        return;
    }
    // Saved because the whole record is cleared before it is filled.
    const uint32_t cacheId = record->cacheId;
    memset(record, 0, sizeof *record);
    record->cacheId = cacheId;
    if (cacheId >= kMainCaches)
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramter cache id = %d", int(cacheId));
    if (!logic->eventThreadRunning || cacheId >= kMainCaches) {
        record->result = PORTAL_DATA_CACHE_RESULT_FAILED;
        return;
    }
    record->result = PORTAL_DATA_CACHE_RESULT_DONE;
    // These values stand when the cache does not exist: idle, empty and with the full capacity.
    record->state = PORTAL_DATA_CACHE_STATE_IDLE;
    record->maxEntries = kMax;
    ZetMutexGuard slots(&M().slotsLock);
    PortalDataCache *cache = M().main[cacheId];
    if (cache == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "No data in cache");
        return;
    }
    ZetMutexGuard guard(&cache->lock);
    NorvuClientPortalDataCacheCopyText(record->searchText, cache->searchText);
    record->state = SummaryState(cache->syncStatus);
    // Reads the ring ends and counters, so it needs the lock taken above.
    const PortalDataCacheStatistics s = Statistics(cache);
    record->portalRecords = s.portalRecords;
    record->cacheRecords = s.cacheRecords;
    record->firstIndex = s.firstIndex;
    record->lastIndex = s.lastIndex;
}

void PortalDataCacheToggleDebug(void) { M().debug.store(!M().debug.load()); }

void PortalDataCacheDestroyAll(AppLogic *logic) {
    if (logic == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Invalid paramter");
        return;
    }
    PortalDataCacheThread *t;
    {
        // Pushers hold this lock for their whole push, so once the pointer is cleared nobody is
        // using the record and nobody can find it.
        ZetMutexGuard guard(&M().threadLock);
        t = logic->portalDataCacheThread;
        logic->portalDataCacheThread = nullptr;
    }
    AppLogicSetPortalDataCacheHook(logic, nullptr, nullptr);
    // The thread ends before its caches go: it may be working on one.
    if (t != nullptr) {
        // The order matters: stopping the queue lets the thread run out of work, then the thread
        // is ended, and only then is the queue it was popping from destroyed.
        ZetQueueStop(&t->queue);
        ZetThreadDestruct(&t->thread);
        ZetQueueDestruct(&t->queue);
        // Still set when the thread ended before it took up its start event.
        if (t->pendingStart != nullptr)
            ZetAllocatorDeallocate(t->allocator, t->pendingStart, t->pendingStartSize);
        ZetAllocatorDeallocate(t->allocator, t, sizeof *t);
    }
    // With the thread gone, this caller may destroy the caches itself. Events still waiting for an
    // answer do not get one here.
    for (uint32_t cacheId = 0; cacheId < kMainCaches; ++cacheId) {
        DestroySlot(&M().shadow[cacheId]);
        DestroySlot(&M().main[cacheId]);
    }
    DestroyEntityIds();
}

// Called with the result of a search. The bytes are copied into the queue and handled on the cache
// thread, so no cache is touched here.
void PortalDataCacheEventCallBack(AppLogic *logic, uint32_t event, const void *result, uint32_t size) {
    (void)event;
    if (logic == nullptr) {
        ZET_LOG_DEBUG(gCategory.Get(), "Paramater error - not sending msg to Portal Data cache thread");
        return;
    }
    bool noThread = false;
    // Success needs no more work; `noThread` separates a result that came after the shutdown from
    // one that could not be queued.
    if (PortalDataCacheSendAppInEvent(logic, PORTAL_DATA_CACHE_SOURCE_SOAP, result, size, &noThread))
        return;
    if (noThread)
        ZET_LOG_DEBUG(gCategory.Get(), "Portal Data cache thread terminated - msg ignored");
    else
        ZET_LOG_ERROR(gCategory.Get(), "Failed to send SOAP response to Portal Data Cache thread");
}

// Null brings back the real SOAP interface. The change applies from the next search on, since
// SendSearch loads the pointer for each request.
void PortalDataCacheSetRequestSender(PortalDataCacheRequestSender sender) { M().sender.store(sender); }
