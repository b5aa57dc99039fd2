// The portal data cache on its own thread, with a scripted portal: the cache's
// search requests are recorded instead of sent, and the test answers each one
// with a page of its choosing through the cache's completion function. The
// page's answers (out-event 201000) are recorded; a retrieve, answered in
// queue order, tells the test that everything queued before it was handled.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppLogicTestHarness.h"
#include "Os/ZetThread.h"
#include "app/NorvuClientPortalDataCache.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"

namespace {

// A request reduced to the fields the tests compare. The two request records differ, so text holds
// the entity id for type 13 and the search query for the other types.
struct ScriptedRequest {
    uint32_t type, requestId, start, limit;
    std::string text;
};

using CacheAnswer = std::vector<uint8_t>;

// Reads the i-th 32-bit word of an answer in host byte order, or 0 when the answer is too short:
// word 3 needs at least 16 bytes. An empty answer from a timed-out WaitAnswer therefore reads as
// zeros and fails the caller's check instead of reading past the end.
uint32_t AnswerWord(const CacheAnswer &r, size_t i) {
    uint32_t v = 0;
    if (r.size() >= (i + 1) * 4)
        memcpy(&v, r.data() + i * 4, 4);
    return v;
}

// How the scripted portal names entity `index` of a list.
struct PortalList {
    // Put before the list index, so index 12 becomes "name12". A test changes the prefix for a
    // later fetch to tell rewritten entries from those kept in the cache.
    std::string prefix = "name";
    // Runs after the default fields of an entity are filled and may overwrite them, the entity id
    // included. Leave it empty to keep the defaults.
    std::function<void(uint32_t, NorvuClientPortalEntity *)> adjust;
};

// Fixture in which the test thread plays both the application and the portal. The static callbacks
// append to requests_ and answers_ under mutex_, and the Wait helpers poll those vectors. Tests
// either index the requests themselves or let Serve advance next_. A test that mixes both ways has
// to move next_ past the requests it answers by hand.
class PortalDataCacheScript : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetThreadInitialize());
        ASSERT_NE(ZetLogRegisterCategory("App", "Main Application"), ZET_LOG_CATEGORY_INVALID);
        ASSERT_NE(harness_.Start(&logic_, allocator_, OutEvent, this), nullptr);
        // Sender gets no user pointer and finds the fixture through current_, so this has to be
        // set before the sender is installed.
        current_ = this;
        PortalDataCacheSetRequestSender(Sender);
    }
    void TearDown() override {
        // The caches and their thread go first. While they live they can still call Sender, which
        // dereferences current_.
        PortalDataCacheDestroyAll(&logic_);
        PortalDataCacheSetRequestSender(nullptr);
        current_ = nullptr;
        harness_.Stop();
        ZetThreadUninitialize();
    }

    // Stands in for the real sender. It checks the record size that belongs to the type, copies
    // the fields out and returns without completing the request, which stays open until a test
    // calls Answer.
    static void Sender(AppLogic *, const void *request, uint32_t size, const char *, const char *, const char *,
                       NorvuClientWsoapCompletion completion) {
        // Answer calls PortalDataCacheEventCallBack directly, so the scripted replies take the
        // real path only if the cache registers this same function.
        EXPECT_EQ(completion, PortalDataCacheEventCallBack);
        ScriptedRequest q{};
        const auto *head = static_cast<const NorvuClientWsoapRequestHead *>(request);
        // Type 13 travels in the id-page record, which names an entity. Every other type is read
        // here as a search record, so a new request type with its own layout needs a branch of its
        // own.
        if (head->type == 13) {
            EXPECT_EQ(size, sizeof(NorvuClientWsoapRequestIdPage));
            const auto *r = static_cast<const NorvuClientWsoapRequestIdPage *>(request);
            EXPECT_EQ(r->fullFilter, 1u);
            q = {13, r->head.requestId, uint32_t(r->start), uint32_t(r->limit), r->entityId};
        } else {
            EXPECT_EQ(size, sizeof(NorvuClientWsoapRequestSearch));
            const auto *r = static_cast<const NorvuClientWsoapRequestSearch *>(request);
            EXPECT_EQ(r->sortFlag, 0u);
            EXPECT_EQ(r->directionFlag, 0u);
            q = {r->head.type, r->head.requestId, uint32_t(r->start), uint32_t(r->limit), r->query};
        }
        // Covers just the append. The test thread may be copying or counting the same vector in
        // RequestCount or WaitRequest.
        std::lock_guard<std::mutex> lock(current_->mutex_);
        current_->requests_.push_back(q);
    }
    // Keeps a byte copy of each answer with its exact size. The size matters later: StatisticsOf
    // accepts one length, and the record test compares the full size of a retrieve answer.
    static void OutEvent(uint32_t event, const void *parameter, uint32_t size, void *user) {
        auto *self = static_cast<PortalDataCacheScript *>(user);
        EXPECT_EQ(event, uint32_t{NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_DATA_CACHE});
        const auto *bytes = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->answers_.emplace_back(bytes, bytes + size);
    }

    // Passes a typed record with its own size, so the size check in the cache sees the length that
    // belongs to the event kind.
    template <class T> void Event(const T &event) { PortalDataCacheProcessEvent(&logic_, &event, sizeof event); }
    void Start(uint32_t cacheId, uint32_t appRequestId, const char *text) {
        PortalDataCacheEventStart e{PORTAL_DATA_CACHE_START, appRequestId, cacheId, ""};
        // Copies without a bound, so the text must fit searchText together with its terminator.
        strcpy(e.searchText, text);
        Event(e);
    }

    size_t RequestCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    // The k-th request (from 0) once it was sent.
    ScriptedRequest WaitRequest(size_t k) {
        // A timeout is recorded as a failure but does not end the test, so the size is checked
        // again below and an empty request is returned if the k-th one did not come.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return RequestCount() > k; })) << "request " << k;
        std::lock_guard<std::mutex> lock(mutex_);
        return k < requests_.size() ? requests_[k] : ScriptedRequest{};
    }
    std::vector<CacheAnswer> Answers() {
        // Returns a copy, so callers can scan the answers without holding the lock while more
        // arrive.
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    // Answers of one kind with one application request id, in order.
    std::vector<CacheAnswer> AnswersTo(uint32_t kind, uint32_t appRequestId) {
        // Filters a fresh copy on every call, which lets WaitAnswer poll it until enough matches
        // are there.
        std::vector<CacheAnswer> out;
        for (const CacheAnswer &r : Answers())
            if (AnswerWord(r, 0) == kind && AppRequestId(r) == appRequestId)
                out.push_back(r);
        return out;
    }
    // Finds the word that identifies an answer. Pause and resume answers carry the request id in
    // word 3, after the result in word 2. Clear and stop answers have no request id, so their
    // cache id takes its place, and repeated clears of one cache can be told apart only by their
    // order.
    static uint32_t AppRequestId(const CacheAnswer &r) {
        switch (AnswerWord(r, 0)) {
        case PORTAL_DATA_CACHE_PAUSE:
        case PORTAL_DATA_CACHE_RESUME:
            return AnswerWord(r, 3);
        case PORTAL_DATA_CACHE_CLEAR:
        case PORTAL_DATA_CACHE_STOP:
            return AnswerWord(r, 1); // the cache id
        default:
            return AnswerWord(r, 1);
        }
    }
    // Waits for the nth match, counted from 0, of a kind and id. For clear and stop the id to pass
    // is the cache id. After a timeout the answer is empty, and its words read as 0.
    CacheAnswer WaitAnswer(uint32_t kind, uint32_t appRequestId, size_t nth = 0) {
        EXPECT_TRUE(ZetTestWaitUntil([&] { return AnswersTo(kind, appRequestId).size() > nth; }))
            << "kind " << kind << " id " << appRequestId;
        const std::vector<CacheAnswer> all = AnswersTo(kind, appRequestId);
        return nth < all.size() ? all[nth] : CacheAnswer{};
    }

    // The portal's answer to `q`: `count` entities from `start` of a list of `total`.
    void Answer(const ScriptedRequest &q, uint32_t total, uint32_t count, uint32_t result = 1000,
                const PortalList &list = {}, int64_t start = -1, int64_t requestId = -1) {
        NorvuClientWsoapResponseList r{};
        // A type 13 request is answered under type 12, while the other types are echoed. A
        // requestId of 0 or more replaces the request's own, which lets a test send a result that
        // belongs to no open request.
        r.head = {q.type == 13 ? 12u : q.type, 0, 200, requestId < 0 ? q.requestId : uint32_t(requestId)};
        r.total = total;
        // A negative start means the page begins where the request asked. A test passes another
        // value to deliver a page the cache did not ask for.
        r.start = start < 0 ? q.start : uint32_t(start);
        r.count = count;
        r.result = result;
        // Fills at most 10 entities, even if count claims more.
        for (uint32_t i = 0; i < count && i < 10; ++i) {
            NorvuClientPortalEntity &e = r.entities[i];
            // Ids and names derive from the position in the portal's list and not in the page. The
            // entry at list index 512 is "id512" wherever the cache stores it, so window checks
            // can compute the name they expect.
            const uint32_t index = r.start + i;
            snprintf(e.entityID, sizeof e.entityID, "id%u", index);
            snprintf(e.displayName, sizeof e.displayName, "%s%u", list.prefix.c_str(), index);
            e.entityType = 1;
            e.canJoinMeeting = 1;
            if (list.adjust)
                list.adjust(index, &e);
        }
        // Delivers the page on the calling test thread, without a network in between.
        PortalDataCacheEventCallBack(&logic_, NORVU_CLIENT_WSOAP_OUT_EVENT, &r, sizeof r);
    }
    // Answers the cache's requests from `first` on with full pages until the
    // sync ends; returns the number of requests answered.
    size_t Fill(size_t first, uint32_t total, const PortalList &list = {}) {
        // Takes request numbers from the caller and leaves next_ alone, so a test using Fill has
        // to count its requests itself.
        size_t k = first;
        for (;;) {
            const ScriptedRequest q = WaitRequest(k++);
            // The first branch keeps total - q.start from wrapping when the request starts at or
            // past the end of the list.
            const uint32_t count = q.start >= total ? 0 : std::min(q.limit, total - q.start);
            Answer(q, total, count, 1000, list);
            // Mirrors the conditions that end a first sync: a short page, the end of the list or a
            // full ring. A total of 35 gives pages of 10, 10, 10 and 5, so 4 is returned. A total
            // of 600 ends with the page that starts at 510.
            if (count < 10 || q.start + count >= total || q.start + count >= 512)
                return k - first;
        }
    }

    // A retrieve through the thread; it also tells that what was queued before it was handled.
    PortalDataCacheResponseRetrieve Retrieve(uint32_t cacheId, uint32_t start, uint32_t count, uint8_t skipDisabled = 0,
                                             uint8_t skipInMyContacts = 0, uint8_t skipMyRooms = 0) {
        // Retrieve ids start far above the small ids the tests choose, so the answers cannot be
        // confused in AnswersTo.
        const uint32_t id = 0x70000000u + nextRetrieve_++;
        PortalDataCacheEventRetrieve e{PORTAL_DATA_CACHE_RETRIEVE, cacheId, id, skipDisabled, skipInMyContacts,
                                       skipMyRooms, 0, start, count};
        Event(e);
        const CacheAnswer r = WaitAnswer(PORTAL_DATA_CACHE_RETRIEVE, id);
        PortalDataCacheResponseRetrieve out{};
        // Copies no more than was received. After a timeout the result stays all zero.
        memcpy(&out, r.data(), std::min(r.size(), sizeof out));
        return out;
    }
    // Asks for zero entries because the answer itself is of no interest, just the fact that it
    // came. Checks that something did not happen need this first, or they could pass merely
    // because the cache thread had not got that far.
    void Settle() { Retrieve(0, 0, 0); }

    // Reads the state by a direct call that does not wait in the event queue. Wait for the answer
    // of an earlier event first if the summary has to reflect it.
    PortalDataCacheSummary Summary(uint32_t cacheId) {
        PortalDataCacheSummary s{};
        s.cacheId = cacheId;
        PortalDataCacheRetrieveCacheSummay(&logic_, &s);
        return s;
    }

    // Answers every request from the portal list of `total` entries until
    // done() holds with no request waiting; returns the requests answered.
    std::vector<ScriptedRequest> Serve(uint32_t total, const std::function<bool()> &done, const PortalList &list = {}) {
        std::vector<ScriptedRequest> served;
        for (;;) {
            // Wakes for a new request or for done(). A waiting request is served even if done()
            // already holds, so no request known at that moment is left open.
            EXPECT_TRUE(ZetTestWaitUntil([&] { return RequestCount() > next_ || done(); }));
            if (RequestCount() <= next_)
                return served;
            // next_ outlives the call, so the next Serve or a manual WaitRequest(next_) goes on
            // after the last request answered here.
            const ScriptedRequest q = WaitRequest(next_++);
            Answer(q, total, q.start >= total ? 0 : std::min(q.limit, total - q.start), 1000, list);
            served.push_back(q);
        }
    }
    std::vector<ScriptedRequest> ServeUntilAnswer(uint32_t total, uint32_t kind, uint32_t appRequestId,
                                                  const PortalList &list = {}) {
        // Becomes done with the first matching answer. A refused operation sends no request, so
        // the list returned is then empty.
        return Serve(total, [&] { return !AnswersTo(kind, appRequestId).empty(); }, list);
    }
    // Cache 0 after its first sync over a portal list of `total` entries.
    void SyncedCache(uint32_t total, uint32_t appRequestId = 1) {
        // With a total above 512 this leaves indexes 0 to 511 in a full ring, the state the shift
        // tests start from.
        Start(PORTAL_DATA_CACHE_ALL_CONTACTS, appRequestId, "");
        ServeUntilAnswer(total, PORTAL_DATA_CACHE_SYNC_COMPLETE, appRequestId);
    }
    void Shift(uint32_t appRequestId, uint32_t direction, uint32_t count) {
        Event(PortalDataCacheEventShift{PORTAL_DATA_CACHE_SHIFT, appRequestId, 0, direction, count});
    }
    // The result of the one answer to an event (its result word at `word`).
    uint32_t OnlyResult(uint32_t kind, uint32_t appRequestId, size_t word = 3) {
        // Settles first so that a second, unwanted answer from events already queued is recorded
        // before the count is checked. The default result word 3 suits shift, refresh and range
        // refresh answers.
        Settle();
        const std::vector<CacheAnswer> all = AnswersTo(kind, appRequestId);
        EXPECT_EQ(all.size(), 1u) << "kind " << kind << " id " << appRequestId;
        return all.empty() ? 0 : AnswerWord(all[0], word);
    }
    // Retrieves [start, start + count) through 302100 and checks indexes and names.
    void ExpectWindow(uint32_t start, uint32_t count, const std::function<std::string(uint32_t)> &name) {
        PortalDataCacheRetrieveRequest r{};
        r.cacheId = 0;
        r.start = start;
        r.count = count;
        // Overwrites start and count in the same record with what was delivered, so both are
        // compared with the request afterwards.
        PortalDataCacheRetrieveUserData(&logic_, &r);
        // Leaves this helper before the entries are read if the count is wrong. The calling test
        // still continues after it.
        ASSERT_EQ(r.count, count) << start;
        EXPECT_EQ(r.start, start);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(uint32_t{r.entries[i].index}, start + i);
            EXPECT_EQ(r.entries[i].entity.displayName, name(start + i)) << start + i;
        }
    }
    static std::string Named(uint32_t index) { return "name" + std::to_string(index); }

    // Static because the sender callback has no user argument. It is set between SetUp and
    // TearDown, so one fixture at a time can use the callbacks.
    static PortalDataCacheScript *current_;
    size_t next_ = 0; // the first request not answered by Serve
    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    AppLogic logic_{};
    AppLogicHarness harness_;
    // Guards requests_ and answers_. next_ and nextRetrieve_ are used by the test thread alone and
    // need no lock.
    std::mutex mutex_;
    std::vector<ScriptedRequest> requests_;
    std::vector<CacheAnswer> answers_;
    // Makes each retrieve id unique within a test. The record test reads it beforehand to know the
    // id that the next Retrieve will use.
    uint32_t nextRetrieve_ = 0;
};
PortalDataCacheScript *PortalDataCacheScript::current_ = nullptr;

// Takes the statistics from behind the four leading words of a 36-byte answer. An answer of any
// other size gives zeros, so a malformed record fails the comparisons.
PortalDataCacheStatistics StatisticsOf(const CacheAnswer &r) {
    PortalDataCacheStatistics s{};
    if (r.size() == 36)
        memcpy(&s, r.data() + 16, sizeof s);
    return s;
}

TEST_F(PortalDataCacheScript, FirstSyncReportsEveryPageAndTheSameTextAnswersAtOnce) {
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 7, "Alpha");
    const ScriptedRequest first = WaitRequest(0);
    EXPECT_EQ(first.type, 11u);
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(first.limit, 10u);
    EXPECT_EQ(first.text, "Alpha");
    // The pages hold 10, 10, 10 and 5 entries, so four requests cover the list.
    EXPECT_EQ(Fill(0, 35), 4u);
    const CacheAnswer complete = WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 7);
    EXPECT_EQ(AnswerWord(complete, 2), 0u); // cache id
    EXPECT_EQ(AnswerWord(complete, 3), 1u); // result
    const PortalDataCacheStatistics total = StatisticsOf(complete);
    EXPECT_EQ(total.maxEntries, 512u);
    EXPECT_EQ(total.portalRecords, 35u);
    EXPECT_EQ(total.cacheRecords, 35u);
    EXPECT_EQ(total.lastIndex, 34u);
    // One start answer per page that did not end the sync, each with the
    // statistics of that moment.
    const std::vector<CacheAnswer> starts = AnswersTo(PORTAL_DATA_CACHE_START, 7);
    // Four pages were answered, but the last one ended the sync and is reported by the
    // sync-complete answer instead.
    ASSERT_EQ(starts.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(AnswerWord(starts[i], 2), 1u);
        EXPECT_EQ(AnswerWord(starts[i], 3), 0u);
        // After the second page, i = 1, this is 20 records with last index 19.
        EXPECT_EQ(StatisticsOf(starts[i]).cacheRecords, 10 * (i + 1));
        EXPECT_EQ(StatisticsOf(starts[i]).portalRecords, 35u);
        EXPECT_EQ(StatisticsOf(starts[i]).lastIndex, 10 * (i + 1) - 1);
    }
    // The same text in another case: answered from the cache, nothing asked.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 8, "aLPHA");
    EXPECT_EQ(StatisticsOf(WaitAnswer(PORTAL_DATA_CACHE_START, 8)).cacheRecords, 35u);
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 8), 3), 1u);
    Settle();
    // Still the four requests of the first sync. Settle made sure the second start had been
    // handled before they are counted.
    EXPECT_EQ(RequestCount(), 4u);
    // Another text starts again from the first page.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 9, "Beta");
    EXPECT_EQ(WaitRequest(4).start, 0u);
    EXPECT_EQ(WaitRequest(4).text, "Beta");
}

TEST_F(PortalDataCacheScript, ShortPageOrFullRingEndsTheSync) {
    // Each case runs to the end of a sync and then clears its cache, because the next case may use
    // the same cache again.
    const struct Case {
        uint32_t cache, total, short_; // short_: entries of the last page (0: none short)
        uint32_t portalRecords, cacheRecords;
    } cases[] = {
        {0, 40, 4, 40, 14},   // a short page ends it early; the total is kept
        {1, 40, 4, 14, 14},   // my contacts: the count held becomes the total
        {1, 600, 0, 600, 512}, // the ring is full at 512; the portal's total is kept
    };
    // Counts requests across all cases, since requests_ is not emptied between them.
    size_t k = 0;
    uint32_t id = 100;
    for (const Case &c : cases) {
        Start(c.cache, ++id, "");
        // The first page is full and the second brings 4 of the 10 entries asked for, so the cache
        // ends with 14 although the portal claims 40.
        if (c.short_ != 0) {
            Answer(WaitRequest(k++), c.total, 10);
            const ScriptedRequest q = WaitRequest(k++);
            EXPECT_EQ(q.start, 10u);
            Answer(q, c.total, c.short_);
        } else {
            k += Fill(k, c.total);
            // The full ring needs 52 pages, starting at 0, 10 and so on up to 510.
            EXPECT_EQ(WaitRequest(k - 1).start, 510u);
        }
        const PortalDataCacheStatistics s = StatisticsOf(WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, id));
        EXPECT_EQ(s.portalRecords, c.portalRecords) << c.cache << " " << c.total;
        EXPECT_EQ(s.cacheRecords, c.cacheRecords) << c.cache << " " << c.total;
        EXPECT_EQ(Summary(c.cache).state, uint32_t{PORTAL_DATA_CACHE_STATE_COMPLETE});
        Settle();
        EXPECT_EQ(RequestCount(), k) << "nothing asked after the end";
        // A clear keeps the thread's caches, so it goes on living.
        Event(PortalDataCacheEventCache{PORTAL_DATA_CACHE_CLEAR, c.cache});
        // Clear answers are told apart by cache id alone. Cache 1 is cleared in the second and
        // third case, so the third has to wait for the second answer with that id.
        WaitAnswer(PORTAL_DATA_CACHE_CLEAR, c.cache, c.cache == 1 && c.short_ == 0 ? 1 : 0);
    }
}

TEST_F(PortalDataCacheScript, MyRoomsPutTheUsersOwnEntryFirst) {
    Start(PORTAL_DATA_CACHE_MY_ROOMS, 3, "");
    const ScriptedRequest q = WaitRequest(0);
    EXPECT_EQ(q.type, 13u);
    PortalList rooms;
    // Makes index 2 the single entry of type 1 among entries of type 2, so the portal's order
    // differs from the one expected in the cache.
    rooms.adjust = [](uint32_t index, NorvuClientPortalEntity *e) { e->entityType = index == 2 ? 1 : 2; };
    Answer(q, 4, 4, 1000, rooms);
    EXPECT_EQ(StatisticsOf(WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 3)).cacheRecords, 4u);
    const PortalDataCacheResponseRetrieve r = Retrieve(PORTAL_DATA_CACHE_MY_ROOMS, 0, 10);
    ASSERT_EQ(r.count, 4u);
    const char *order[] = {"id2", "id0", "id1", "id3"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(r.entries[i].entity.entityID, order[i]);
        // The indexes follow the new order and not the portal's: id2 came third but is read back
        // as index 0.
        EXPECT_EQ(uint32_t{r.entries[i].index}, i);
    }
}

TEST_F(PortalDataCacheScript, PageOutsideTheRingIsIgnored) {
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    // The request asked for start 0, but the reply claims start 512, one past the last valid
    // position of a 512-entry ring.
    Answer(WaitRequest(0), 900, 10, 1000, {}, 512);
    const CacheAnswer started = WaitAnswer(PORTAL_DATA_CACHE_START, 1);
    // The page is still answered, with zero records, so a waiting application hears something even
    // though no entry was stored.
    EXPECT_EQ(StatisticsOf(started).cacheRecords, 0u);
    Settle();
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Portal data cache index error can crash client. Ignoring message"), 1u);
    EXPECT_EQ(Retrieve(0, 0, 10).cacheRecords, 0u);
}

TEST_F(PortalDataCacheScript, PauseHoldsTheSyncAfterThePageInFlightAndResumeGoesOn) {
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    Answer(WaitRequest(0), 100, 10);
    // Waiting for the second request before pausing makes sure a page is really in flight when the
    // pause arrives.
    const ScriptedRequest inFlight = WaitRequest(1);
    PortalDataCacheEventPause pause{PORTAL_DATA_CACHE_PAUSE, 0, 21};
    Event(pause);
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_PAUSE, 21), 2), 1u);
    // The two views differ on purpose here. The retrieve still reports syncing until the open page
    // arrives, while the summary reports idle as soon as the pause is accepted.
    EXPECT_EQ(Retrieve(0, 0, 5).syncState, uint32_t{PORTAL_DATA_CACHE_STATE_SYNCING});
    EXPECT_EQ(Summary(0).state, uint32_t{PORTAL_DATA_CACHE_STATE_IDLE});
    Answer(inFlight, 100, 10);
    const PortalDataCacheResponseRetrieve paused = Retrieve(0, 0, 5);
    EXPECT_EQ(paused.syncState, uint32_t{PORTAL_DATA_CACHE_STATE_PAUSED});
    // The page in flight is kept: 10 entries from before the pause and 10 from the page that
    // arrived after it.
    EXPECT_EQ(paused.cacheRecords, 20u);
    EXPECT_EQ(Summary(0).state, uint32_t{PORTAL_DATA_CACHE_STATE_IDLE});
    // Retrieve went through the queue after the page, so a third request would have been recorded
    // by now.
    EXPECT_EQ(RequestCount(), 2u);
    // A second pause while paused is refused; a resume asks the next page.
    Event(PortalDataCacheEventPause{PORTAL_DATA_CACHE_PAUSE, 0, 22});
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_PAUSE, 22), 2), 2u);
    Event(PortalDataCacheEventPause{PORTAL_DATA_CACHE_RESUME, 0, 23});
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_RESUME, 23), 2), 1u);
    // The sync goes on after the 20 entries held and does not start over.
    EXPECT_EQ(WaitRequest(2).start, 20u);
    // Resume when not paused, and pause of a cache that does not exist, fail.
    Event(PortalDataCacheEventPause{PORTAL_DATA_CACHE_RESUME, 0, 24});
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_RESUME, 24), 2), 2u);
    Event(PortalDataCacheEventPause{PORTAL_DATA_CACHE_PAUSE, 1, 25});
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_PAUSE, 25), 2), 2u);
}

TEST_F(PortalDataCacheScript, RetrieveIsCutToFiftyAndToTheEntriesHeld) {
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    Fill(0, 100);
    WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1);
    // With 100 entries held, 80 asked for become 50, and 10 asked for from 95 become 5. A start of
    // 100 is just past the end and returns none, yet still counts as success.
    const struct Case {
        uint32_t start, count, returnedStart, returned;
    } cases[] = {{0, 80, 0, 50}, {30, 10, 30, 10}, {95, 10, 95, 5}, {99, 1, 99, 1}, {100, 5, 100, 0}};
    for (const Case &c : cases) {
        const PortalDataCacheResponseRetrieve r = Retrieve(0, c.start, c.count);
        PortalDataCacheRetrieveRequest sync{};
        sync.cacheId = 0;
        sync.start = c.start;
        sync.count = c.count;
        PortalDataCacheRetrieveUserData(&logic_, &sync);
        // Runs for the queued retrieve and for the direct call, so both ways of reading must cut a
        // request in the same manner.
        auto check = [&](uint32_t start, uint32_t count, uint32_t result, const PortalDataCacheEntry *entries) {
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(count, c.returned) << c.start << "+" << c.count;
            // With no entries returned, the value of start is left unchecked.
            if (c.returned > 0) {
                EXPECT_EQ(start, c.returnedStart);
            }
            for (uint32_t i = 0; i < count; ++i)
                EXPECT_EQ(uint32_t{entries[i].index}, c.returnedStart + i);
        };
        check(r.start, r.count, r.result, r.entries);
        check(sync.start, sync.count, sync.result, sync.entries);
        EXPECT_EQ(r.cacheRecords, 100u);
        EXPECT_EQ(sync.portalRecords, 100u);
        EXPECT_EQ(sync.syncState, uint32_t{PORTAL_DATA_CACHE_STATE_COMPLETE});
    }
    // Caches that are not there, and ids beyond the three main caches.
    PortalDataCacheRetrieveRequest missing{};
    missing.cacheId = 1;
    missing.count = 5;
    PortalDataCacheRetrieveUserData(&logic_, &missing);
    // The direct call treats a missing main cache as an empty one, with result 1 and no entries.
    // The queued retrieve below answers 2 for the same cache. An id beyond the main caches gives 2
    // in both.
    EXPECT_EQ(missing.result, 1u);
    EXPECT_EQ(missing.count, 0u);
    missing.cacheId = 3;
    PortalDataCacheRetrieveUserData(&logic_, &missing);
    EXPECT_EQ(missing.result, 2u);
    EXPECT_EQ(Retrieve(1, 0, 5).result, 2u);
    EXPECT_EQ(Retrieve(3, 0, 5).result, 2u);
}

TEST_F(PortalDataCacheScript, SkipFlagsLeaveEntriesOutAndTheWalkGoesOn) {
    // Set before anything starts a cache. Both the owner comparison behind skipMyRooms and the
    // user's own entry in the contact id list depend on it.
    strcpy(logic_.selfEntityId, "me");
    PortalDataCacheSendRequest(&logic_, 1, PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID);
    const ScriptedRequest ids = WaitRequest(0);
    EXPECT_EQ(ids.type, 16u);
    PortalList contacts;
    contacts.adjust = [](uint32_t index, NorvuClientPortalEntity *e) {
        // The id list holds id2 and id5, which are indexes 2 and 5 of the contact list synced
        // below.
        snprintf(e->entityID, sizeof e->entityID, "id%u", index == 0 ? 2u : 5u);
    };
    Answer(ids, 2, 2, 1000, contacts);
    // A contact added by a job joins the list.
    AppLogicPortalDataCacheEntityChanged(&logic_, 3, 1, "id7");
    PortalList all;
    all.adjust = [](uint32_t index, NorvuClientPortalEntity *e) {
        // Index 3 is the one entry that cannot join and index 4 the one owned by the user, so each
        // skip flag removes entries that no other flag removes.
        e->canJoinMeeting = index == 3 ? 0 : 1;
        strcpy(e->ownerID, index == 4 ? "me" : "other");
    };
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    Answer(WaitRequest(1), 10, 10, 1000, all);
    WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1);
    const struct Case {
        // Skipped entries do not use up the count. With contacts left out, five entries from 0 are
        // 0, 1, 3, 4 and 6, and two from 7 are 8 and 9. All three flags together remove 2, 5 and
        // 7, then 3, then 4.
        uint8_t disabled, inMyContacts, myRooms;
        uint32_t start, count;
        std::vector<uint32_t> indexes;
    } cases[] = {
        {0, 1, 0, 0, 50, {0, 1, 3, 4, 6, 8, 9}},
        {0, 1, 0, 0, 5, {0, 1, 3, 4, 6}},
        {0, 1, 0, 7, 2, {8, 9}},
        {1, 0, 0, 0, 50, {0, 1, 2, 4, 5, 6, 7, 8, 9}},
        {0, 0, 1, 0, 50, {0, 1, 2, 3, 5, 6, 7, 8, 9}},
        {1, 1, 1, 0, 50, {0, 1, 6, 8, 9}},
    };
    for (const Case &c : cases) {
        const PortalDataCacheResponseRetrieve r = Retrieve(0, c.start, c.count, c.disabled, c.inMyContacts, c.myRooms);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < r.count; ++i)
            got.push_back(uint32_t{r.entries[i].index});
        EXPECT_EQ(got, c.indexes) << int(c.disabled) << int(c.inMyContacts) << int(c.myRooms) << " " << c.start;
        // The returned start is the index of the first entry delivered, not the one asked for: a
        // request from 7 comes back with start 8.
        if (!got.empty()) {
            EXPECT_EQ(r.start, got[0]);
        }
    }
    // The user's own entity id joined the list when it was complete.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 2, "me too");
    PortalList mine;
    // Replaces the generated id, so the only entry in this list is the user's own.
    mine.adjust = [](uint32_t, NorvuClientPortalEntity *e) { strcpy(e->entityID, "me"); };
    Answer(WaitRequest(2), 1, 1, 1000, mine);
    WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 2);
    EXPECT_EQ(Retrieve(0, 0, 5, 0, 1, 0).count, 0u);
}

TEST_F(PortalDataCacheScript, StoppingEveryCacheEndsTheThreadAndTheNextStartMakesANewOne) {
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    PortalDataCacheSendRequest(&logic_, 1, PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID);
    // Both requests must be out before the stop, so that the start is really waiting for its first
    // page and the entity-id cache exists.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return RequestCount() == 2; }));
    Event(PortalDataCacheEventCache{PORTAL_DATA_CACHE_STOP, 0});
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_STOP, 0), 2), 1u);
    // The start still waiting for its first page is answered when its cache goes.
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_START, 1), 2), 2u);
    AppLogicEvent event{};
    EXPECT_FALSE(harness_.Take(&event)) << "the entity-id cache is still there";
    // Releases the entity-id cache, the last one left. That is what makes the thread post its end
    // event.
    PortalDataCacheSendRequest(&logic_, 7, PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID);
    ASSERT_TRUE(harness_.Wait(&event, 60LL * 1000000000LL));
    EXPECT_EQ(event.type, uint32_t{APP_INTERNALEVENT_PORTALDATACACHE_THREADEND});
    AppLogicEventRelease(&logic_, &event);
    // The thread does not remove itself. It posts the event, and the receiver destroys it, which
    // also resets the pointer checked next.
    PortalDataCacheDestroyAll(&logic_);
    EXPECT_EQ(logic_.portalDataCacheThread, nullptr);
    // Without a thread a stop request does nothing.
    PortalDataCacheSendRequest(&logic_, 7, 0);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 2, "");
    EXPECT_NE(logic_.portalDataCacheThread, nullptr);
    // Number 2 is the third request overall: neither the stops nor the destroyed thread added any.
    const ScriptedRequest q = WaitRequest(2);
    EXPECT_GT(q.requestId, 1u) << "a new cache goes on from the old request ids";
    Answer(q, 3, 3);
    EXPECT_EQ(StatisticsOf(WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 2)).cacheRecords, 3u);
}

TEST_F(PortalDataCacheScript, LateOrForeignResultsAreDropped) {
    const char kReleased[] = "Search response received after main cache is released";
    const char kMismatch[] = "Unexpected search response received for cacheId 0 - request id missmatch";
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    const ScriptedRequest first = WaitRequest(0);
    // A result with another request id.
    Answer(first, 50, 10, 1000, {}, -1, first.requestId + 5);
    // A dropped result produces no answer, so the log line is the one sign that it was handled.
    // The counts are cumulative, which is why the next check expects 2.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return log_.count(ZET_LOG_LEVEL_DEBUG, kMismatch) == 1; }));
    // After a clear the page in flight no longer counts.
    Event(PortalDataCacheEventCache{PORTAL_DATA_CACHE_CLEAR, 0});
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_CLEAR, 0), 2), 1u);
    Answer(first, 50, 10);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return log_.count(ZET_LOG_LEVEL_DEBUG, kMismatch) == 2; }));
    // The late page carried 10 entries. Finding none shows it did not fill the cleared cache.
    EXPECT_EQ(Retrieve(0, 0, 10).cacheRecords, 0u);
    // After a stop nothing is there to take it.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 2, "x");
    // Request 1 and not 2: the dropped results did not make the cache ask for another page.
    const ScriptedRequest second = WaitRequest(1);
    Event(PortalDataCacheEventCache{PORTAL_DATA_CACHE_STOP, 0});
    WaitAnswer(PORTAL_DATA_CACHE_STOP, 0);
    Answer(second, 50, 10);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return log_.count(ZET_LOG_LEVEL_DEBUG, kReleased) == 1; }));
    // A failed page ends the sync as failed and answers with result 2.
    Start(PORTAL_DATA_CACHE_MY_CONTACTS, 3, "");
    // Result 1001 in place of 1000 marks the page as failed. Both the start and the sync-complete
    // answer must report it, each with its result in a different word.
    Answer(WaitRequest(2), 50, 0, 1001);
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_START, 3), 2), 2u);
    EXPECT_EQ(AnswerWord(WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 3), 3), 2u);
    EXPECT_EQ(Summary(1).state, uint32_t{PORTAL_DATA_CACHE_STATE_FAILED});
}

TEST_F(PortalDataCacheScript, ImmediateAnswersWithoutAThread) {
    // Each event is given as raw words, so the field order of the records is tested too.
    // resultWord says where that kind of answer keeps its result.
    const struct Case {
        std::vector<uint32_t> event;
        uint32_t kind, appRequestId, result, resultWord;
    } cases[] = {
        {{PORTAL_DATA_CACHE_REFRESH, 5, 0}, PORTAL_DATA_CACHE_REFRESH, 5, 2, 3},
        {{PORTAL_DATA_CACHE_SHIFT, 6, 0, 1, 10}, PORTAL_DATA_CACHE_SHIFT, 6, 2, 3},
        {{PORTAL_DATA_CACHE_CLEAR, 1}, PORTAL_DATA_CACHE_CLEAR, 1, 2, 2},
        {{PORTAL_DATA_CACHE_PAUSE, 0, 9}, PORTAL_DATA_CACHE_PAUSE, 9, 2, 2},
        {{PORTAL_DATA_CACHE_START, 4, 7}, PORTAL_DATA_CACHE_START, 4, 2, 2}, // no such cache
    };
    for (const Case &c : cases) {
        // Zero padding makes the record long enough for every kind listed, so the refusals below
        // come from the missing thread or cache and not from the size. For the start it also gives
        // an empty search text.
        std::vector<uint8_t> bytes(160, 0);
        memcpy(bytes.data(), c.event.data(), c.event.size() * 4);
        PortalDataCacheProcessEvent(&logic_, bytes.data(), uint32_t(bytes.size()));
        // Reads the answers without waiting. With no thread to queue to, the answer has to be
        // there when the call returns.
        const std::vector<CacheAnswer> got = AnswersTo(c.kind, c.appRequestId);
        ASSERT_EQ(got.size(), 1u) << c.kind;
        EXPECT_EQ(AnswerWord(got[0], c.resultWord), c.result) << c.kind;
    }
    // A record shorter than its kind is refused unread.
    const uint32_t shortShift[2] = {PORTAL_DATA_CACHE_SHIFT, 1};
    PortalDataCacheProcessEvent(&logic_, shortShift, sizeof shortShift);
    // The short record adds no answer, so there is still one for each case.
    EXPECT_EQ(Answers().size(), std::size(cases));
    // Not even the start for an unknown cache may create the thread.
    EXPECT_EQ(logic_.portalDataCacheThread, nullptr);
}

// The records that leave through 201000 and 302100, read back by Python's
// struct module at the interface's offsets.
TEST_F(PortalDataCacheScript, RecordsReadBackAtTheInterfaceOffsets) {
    // Gives the fields mostly different values, and neighbouring flags differ where possible, such
    // as video 0 between audio 1 and appshare 1, so that swapped or shifted fields show in the
    // printed text.
    PortalList list;
    list.adjust = [](uint32_t index, NorvuClientPortalEntity *e) {
        snprintf(e->participantID, sizeof e->participantID, "p%u", index);
        e->entityType = 2;
        strcpy(e->ownerID, "owner");
        strcpy(e->extension, "7001");
        strcpy(e->emailAddress, "a@b.c");
        strcpy(e->tenant, "t");
        strcpy(e->language, "en");
        e->memberStatus = 9;
        e->memberMode = 3;
        e->canCallDirect = 1;
        e->canJoinMeeting = 1;
        e->roomStatus = 2;
        snprintf(e->roomURL, sizeof e->roomURL, "https://r/%u", index);
        e->isLocked = 1;
        e->hasPin = 1;
        strcpy(e->roomPin, "1234");
        e->hasModeratorPin = 1;
        strcpy(e->moderatorPin, "5678");
        e->canControl = 1;
        e->audio = 1;
        e->video = 0;
        e->appshare = 1;
    };
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "");
    Answer(WaitRequest(0), 12, 10, 1000, list);
    Answer(WaitRequest(1), 12, 2, 1000, list);
    WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1);
    // Retrieve returns a parsed record, but this test needs the raw bytes. It works out the id
    // that Retrieve is about to use and fetches the recorded answer by it.
    const uint32_t id = 0x70000000u + nextRetrieve_;
    Retrieve(0, 9, 3);
    const CacheAnswer out = WaitAnswer(PORTAL_DATA_CACHE_RETRIEVE, id);
    // The answer has its full size whatever the count: 44 bytes of head and 50 entries of 1164
    // bytes make 58244, although just three entries are filled.
    ASSERT_EQ(out.size(), 58244u);
    PortalDataCacheRetrieveRequest sync{};
    sync.cacheId = 0;
    sync.start = 10;
    sync.count = 2;
    PortalDataCacheRetrieveUserData(&logic_, &sync);
    // Walks the entries in steps of 1164 bytes, a 4-byte index followed by the entity, starting
    // after a head of 44 bytes in the queued answer and 36 bytes in the direct one. The '<'
    // formats switch off alignment, so each offset is exactly the one written.
    const char *script = R"(
import struct, sys
def text(b, at, n): return b[at:at + n].split(b'\0')[0].decode()
def entries(b, at, count):
    for i in range(count):
        e = at + i * 1164
        (index,) = struct.unpack_from('<I', b, e)
        e += 4
        (etype,) = struct.unpack_from('<I', b, e + 256)
        status, mode = struct.unpack_from('<II', b, e + 844)
        direct, join = struct.unpack_from('<BB', b, e + 852)
        (room,) = struct.unpack_from('<I', b, e + 856)
        flags = struct.unpack_from('<BB', b, e + 1117) + struct.unpack_from('<B', b, e + 1136) + struct.unpack_from('<BBBBB', b, e + 1154)
        print(index, text(b, e, 128), text(b, e + 128, 128), etype, text(b, e + 260, 128), text(b, e + 388, 128),
              text(b, e + 516, 64), text(b, e + 580, 128), text(b, e + 708, 128), text(b, e + 836, 6), status, mode,
              direct, join, room, text(b, e + 860, 257), text(b, e + 1119, 17), text(b, e + 1137, 17), *flags)
out = open(sys.argv[1], 'rb').read()
kind, req, cache, start, count, res, result, state, most, portal, held = struct.unpack_from('<11I', out, 0)
print('201000', kind, cache, start, count, result, state, most, portal, held)
entries(out, 44, count)
sync = open(sys.argv[2], 'rb').read()
cache, start, count, d, m, r, _, result, state, most, portal, held = struct.unpack_from('<3I4B5I', sync, 0)
print('302100', cache, start, count, result, state, most, portal, held)
entries(sync, 36, count)
)";
    // The script and both records are passed as documents. The script reads the records as its
    // first and second argument.
    const auto [status, printed] =
        ZetRunToolOnDocuments({script, std::string(out.begin(), out.end()),
                               std::string(reinterpret_cast<const char *>(&sync), sizeof sync)},
                              "python3");
    ASSERT_EQ(status, 0) << printed;
    // Builds the line the script prints for one entry, in the order of its print call. The last
    // eight values are the flags.
    auto entry = [](uint32_t i) {
        return std::to_string(i) + " id" + std::to_string(i) + " p" + std::to_string(i) + " 2 owner name" +
               std::to_string(i) + " 7001 a@b.c t en 9 3 1 1 2 https://r/" + std::to_string(i) +
               " 1234 5678 1 1 1 1 0 1 0 1\n";
    };
    // The first head reads as kind 3, cache 0, start 9, count 3, result 1, state 3, then 512
    // entries at most, 12 in the portal and 12 held.
    EXPECT_EQ(printed, "201000 3 0 9 3 1 3 512 12 12\n" + entry(9) + entry(10) + entry(11) +
                           "302100 0 10 2 1 3 512 12 12\n" + entry(10) + entry(11));
}

TEST_F(PortalDataCacheScript, ShiftForwardAsksPagesAndWrapsTheRing) {
    SyncedCache(1000);
    Shift(50, PORTAL_DATA_CACHE_SHIFT_FORWARD, 25);
    const std::vector<ScriptedRequest> asked = ServeUntilAnswer(1000, PORTAL_DATA_CACHE_SHIFT, 50);
    ASSERT_EQ(asked.size(), 3u);
    // The ring holds indexes 0 to 511, so moving 25 forward needs 512 to 536, fetched as two full
    // pages and one of 5.
    const uint32_t limits[] = {10, 10, 5}, starts[] = {512, 522, 532};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(asked[i].limit, limits[i]);
        EXPECT_EQ(asked[i].start, starts[i]);
    }
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 50), 1u);
    const PortalDataCacheStatistics s = StatisticsOf(AnswersTo(PORTAL_DATA_CACHE_SHIFT, 50)[0]);
    EXPECT_EQ(s.cacheRecords, 512u);
    EXPECT_EQ(s.portalRecords, 1000u);
    EXPECT_EQ(s.firstIndex, 25u);
    // Both ends move by 25, from 0 and 511 to 25 and 536, and the number held stays 512.
    EXPECT_EQ(s.lastIndex, 536u);
    // Across the ring's end (positions 511 and 0) the indexes run on.
    ExpectWindow(500, 20, Named);
    // Ends exactly at the last index held: 520 + 17 - 1 = 536.
    ExpectWindow(520, 17, Named);
    // A start before the first index held starts there.
    const PortalDataCacheResponseRetrieve early = Retrieve(0, 3, 5);
    EXPECT_EQ(early.start, 25u);
    EXPECT_EQ(early.count, 5u);
    EXPECT_EQ(uint32_t{early.entries[0].index}, 25u);
    const PortalDataCacheSummary summary = Summary(0);
    EXPECT_EQ(summary.firstIndex, 25u);
    EXPECT_EQ(summary.lastIndex, 536u);
}

TEST_F(PortalDataCacheScript, ShiftsAreRefusedOrCutAtTheListsEnds) {
    // Not full: refused as not possible.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1, "few");
    ServeUntilAnswer(40, PORTAL_DATA_CACHE_SYNC_COMPLETE, 1);
    Shift(10, PORTAL_DATA_CACHE_SHIFT_FORWARD, 5);
    // Result 3 stands for a shift that is not possible in the present state. Reaching the end of
    // the list gives 2 further down.
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 10), 3u);
    // Full over 515 entries: backward at index 0 is not possible; forward
    // moves by the last 3 entries only, then nothing is left.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 2, "");
    ServeUntilAnswer(515, PORTAL_DATA_CACHE_SYNC_COMPLETE, 2);
    Shift(11, PORTAL_DATA_CACHE_SHIFT_BACKWARD, 5);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 11), 3u);
    Shift(12, PORTAL_DATA_CACHE_SHIFT_FORWARD, 10);
    const std::vector<ScriptedRequest> asked = ServeUntilAnswer(515, PORTAL_DATA_CACHE_SHIFT, 12);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].start, 512u);
    // Ten were asked for, but the portal's list ends at index 514, so just 512 to 514 are fetched.
    EXPECT_EQ(asked[0].limit, 3u);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 12), 1u);
    const PortalDataCacheStatistics s = StatisticsOf(AnswersTo(PORTAL_DATA_CACHE_SHIFT, 12)[0]);
    EXPECT_EQ(s.firstIndex, 3u);
    EXPECT_EQ(s.lastIndex, 514u);
    ExpectWindow(505, 10, Named);
    Shift(13, PORTAL_DATA_CACHE_SHIFT_FORWARD, 10);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 13), 2u);
    // Unknown cache ids and missing caches.
    Event(PortalDataCacheEventShift{PORTAL_DATA_CACHE_SHIFT, 14, 4, 1, 5});
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 14), 2u);
    Event(PortalDataCacheEventShift{PORTAL_DATA_CACHE_SHIFT, 15, 2, 1, 5});
    // Cache 2 is a valid id that was not started here, while 4 is no main cache at all. Both give
    // the same result.
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 15), 2u);
}

TEST_F(PortalDataCacheScript, ShiftBackwardAcrossPositionZeroWrapsToTheRingsEnd) {
    SyncedCache(1200);
    // 515 forward leaves the first entry (index 515) at ring position 3.
    Shift(20, PORTAL_DATA_CACHE_SHIFT_FORWARD, 515);
    ServeUntilAnswer(1200, PORTAL_DATA_CACHE_SHIFT, 20);
    // Index 515 lies at position 515 - 512 = 3, so a backward shift of more than 3 must cross
    // position 0.
    EXPECT_EQ(StatisticsOf(AnswersTo(PORTAL_DATA_CACHE_SHIFT, 20)[0]).firstIndex, 515u);
    PortalList renamed;
    renamed.prefix = "back";
    // Ten entries back are indexes 514 down to 505. The first three go to positions 2, 1 and 0,
    // the other seven to positions 511 down to 505.
    Shift(21, PORTAL_DATA_CACHE_SHIFT_BACKWARD, 10);
    const std::vector<ScriptedRequest> asked = ServeUntilAnswer(1200, PORTAL_DATA_CACHE_SHIFT, 21, renamed);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].start, 505u);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 21), 1u);
    const PortalDataCacheStatistics s = StatisticsOf(AnswersTo(PORTAL_DATA_CACHE_SHIFT, 21)[0]);
    EXPECT_EQ(s.firstIndex, 505u);
    EXPECT_EQ(s.lastIndex, 1016u);
    // The prefix separates the ten entries fetched by the backward shift from those that were
    // already held and must stay untouched.
    ExpectWindow(505, 40, [](uint32_t i) { return (i < 515 ? "back" : "name") + std::to_string(i); });
    // Checks the far end too: 990 + 27 - 1 = 1016, the new last index, whose entries must survive
    // the overwrite next to them.
    ExpectWindow(990, 27, Named);
}

TEST_F(PortalDataCacheScript, RangeRefreshOverwritesOnlyItsEntries) {
    SyncedCache(100);
    // limits lists the page sizes expected: 15 entries split into 10 and 5, while 20 from 95
    // shrink to the 5 up to index 99. A refused refresh sends nothing.
    const struct Case {
        uint32_t start, count, result;
        std::vector<uint32_t> limits;
    } cases[] = {
        {150, 5, 2, {}},       // outside the indexes held
        {20, 0, 2, {}},        // nothing to refresh
        {20, 15, 1, {10, 5}},  // two pages
        {95, 20, 1, {5}},      // cut at the last index held
    };
    uint32_t id = 30;
    for (const Case &c : cases) {
        Event(PortalDataCacheEventRangeRefresh{PORTAL_DATA_CACHE_RANGE_REFRESH, ++id, 0, c.start, c.count});
        PortalList renamed;
        renamed.prefix = "new";
        const std::vector<ScriptedRequest> asked =
            ServeUntilAnswer(100, PORTAL_DATA_CACHE_RANGE_REFRESH, id, renamed);
        std::vector<uint32_t> limits;
        for (const ScriptedRequest &q : asked)
            limits.push_back(q.limit);
        EXPECT_EQ(limits, c.limits) << c.start;
        EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_RANGE_REFRESH, id), c.result) << c.start;
    }
    // Both successful refreshes are visible at the end. Indexes 20 to 34 and 95 to 99 carry the
    // new prefix, and their direct neighbours keep the old one.
    ExpectWindow(0, 50, [](uint32_t i) { return (i >= 20 && i < 35 ? "new" : "name") + std::to_string(i); });
    ExpectWindow(50, 50, [](uint32_t i) { return (i >= 95 ? "new" : "name") + std::to_string(i); });
}

TEST_F(PortalDataCacheScript, RefreshRebuildsFromTheFirstPageAndRefusesASecondOne) {
    SyncedCache(30);
    Event(PortalDataCacheEventRefresh{PORTAL_DATA_CACHE_REFRESH, 40, 0});
    // Looks at the request without moving next_, so the refresh stays open during the refusals and
    // ServeUntilAnswer still answers this page later.
    const ScriptedRequest first = WaitRequest(next_);
    EXPECT_EQ(first.start, 0u);
    Event(PortalDataCacheEventRefresh{PORTAL_DATA_CACHE_REFRESH, 41, 0});
    Event(PortalDataCacheEventRangeRefresh{PORTAL_DATA_CACHE_RANGE_REFRESH, 42, 0, 5, 5});
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_REFRESH, 41), 2u);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_RANGE_REFRESH, 42), 2u);
    // One line for the second refresh and one for the range refresh.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Another refresh is ongoing - ignoring new request"), 2u);
    // The old window stays readable until the new one is complete.
    PortalList renamed;
    renamed.prefix = "fresh";
    // Thirty entries take three pages, counting the one left open above.
    EXPECT_EQ(ServeUntilAnswer(30, PORTAL_DATA_CACHE_REFRESH, 40, renamed).size(), 3u);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_REFRESH, 40), 1u);
    ExpectWindow(0, 30, [](uint32_t i) { return "fresh" + std::to_string(i); });
    // A failed cache is built again from page 0 and answered once.
    Start(PORTAL_DATA_CACHE_MY_CONTACTS, 43, "");
    // Answered by hand, so next_ is moved as well. Otherwise the later Serve would answer this
    // request a second time.
    Answer(WaitRequest(next_++), 50, 0, 1001);
    WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 43);
    EXPECT_EQ(Summary(1).state, uint32_t{PORTAL_DATA_CACHE_STATE_FAILED});
    Event(PortalDataCacheEventRefresh{PORTAL_DATA_CACHE_REFRESH, 44, 1});
    const std::vector<ScriptedRequest> rebuilt = ServeUntilAnswer(25, PORTAL_DATA_CACHE_REFRESH, 44);
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(rebuilt[0].start, 0u);
    EXPECT_EQ(rebuilt[0].type, 15u);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_REFRESH, 44), 1u);
    EXPECT_EQ(StatisticsOf(AnswersTo(PORTAL_DATA_CACHE_REFRESH, 44)[0]).cacheRecords, 25u);
    EXPECT_EQ(Summary(1).state, uint32_t{PORTAL_DATA_CACHE_STATE_COMPLETE});
}

TEST_F(PortalDataCacheScript, TakenOverOperationsAreAnsweredOnce) {
    SyncedCache(1000);
    Shift(80, PORTAL_DATA_CACHE_SHIFT_FORWARD, 25);
    // Taken out of Serve's reach and left open, so the shift is still running when the following
    // events arrive.
    const ScriptedRequest shiftPage = WaitRequest(next_++);
    Shift(81, PORTAL_DATA_CACHE_SHIFT_FORWARD, 25);
    // A second shift in the same direction is refused with 3 and leaves the first one running.
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 81), 3u);
    Event(PortalDataCacheEventRefresh{PORTAL_DATA_CACHE_REFRESH, 82, 0});
    // The refresh takes over, and the shift it displaces gets its single answer, a failure, right
    // away and not when its page arrives.
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 80), 2u);
    // The abandoned shift's page is dropped when it comes late.
    Answer(shiftPage, 1000, 10);
    ServeUntilAnswer(1000, PORTAL_DATA_CACHE_REFRESH, 82);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_REFRESH, 82), 1u);
    // Counted again after the late page and the whole refresh, either of which could have caused a
    // second answer.
    EXPECT_EQ(AnswersTo(PORTAL_DATA_CACHE_SHIFT, 80).size(), 1u);
    const PortalDataCacheSummary s = Summary(0);
    EXPECT_EQ(s.firstIndex, 0u);
    EXPECT_EQ(s.lastIndex, 511u);
    // A shift backward takes over one forward, answering it with 2.
    Shift(83, PORTAL_DATA_CACHE_SHIFT_FORWARD, 30);
    ServeUntilAnswer(1000, PORTAL_DATA_CACHE_SHIFT, 83);
    Shift(84, PORTAL_DATA_CACHE_SHIFT_FORWARD, 20);
    // Counts the forward shift's page as handled without answering it. Otherwise Serve would
    // deliver it below.
    WaitRequest(next_++);
    Shift(85, PORTAL_DATA_CACHE_SHIFT_BACKWARD, 10);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 84), 2u);
    ServeUntilAnswer(1000, PORTAL_DATA_CACHE_SHIFT, 85);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 85), 1u);
    // The window began at 30 and moved back by 10. The abandoned shift of 20 left no trace, or
    // this would be 40.
    EXPECT_EQ(Summary(0).firstIndex, 20u);
    ExpectWindow(20, 50, Named);
}

TEST_F(PortalDataCacheScript, FailedShadowPageLeavesTheMainCacheAsItWas) {
    SyncedCache(1000);
    Shift(90, PORTAL_DATA_CACHE_SHIFT_FORWARD, 25);
    // The first page succeeds before the second fails, so there are fetched entries that must not
    // reach the main cache.
    Answer(WaitRequest(next_), 1000, 10);
    ++next_;
    Answer(WaitRequest(next_++), 1000, 0, 1001);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 90), 2u);
    const PortalDataCacheSummary s = Summary(0);
    EXPECT_EQ(s.firstIndex, 0u);
    EXPECT_EQ(s.lastIndex, 511u);
    EXPECT_EQ(s.state, uint32_t{PORTAL_DATA_CACHE_STATE_COMPLETE});
    ExpectWindow(0, 50, Named);
    // The cache is free for the next operation.
    Shift(91, PORTAL_DATA_CACHE_SHIFT_FORWARD, 5);
    ServeUntilAnswer(1000, PORTAL_DATA_CACHE_SHIFT, 91);
    EXPECT_EQ(OnlyResult(PORTAL_DATA_CACHE_SHIFT, 91), 1u);
    // Ends at index 516, the last one after a shift of 5 from 511. The failed shift contributed
    // nothing to the window.
    ExpectWindow(500, 17, Named);
}

TEST_F(PortalDataCacheScript, EveryEventOfARandomSequenceIsAnsweredOnce) {
    SyncedCache(1000);
    // The fixed seed makes the sequence repeat from run to run. Plain modulo is used because the
    // output of the standard distributions may differ between library implementations.
    std::mt19937 random(20261217);
    auto below = [&](uint32_t n) { return uint32_t(random() % n); };
    // Holds the events that must get exactly one answer with their id. Starts are left out because
    // they are answered for each page, and stops and clears are counted separately as they carry
    // no request id.
    struct Expected {
        uint32_t kind, appRequestId;
    };
    std::vector<Expected> expected;
    size_t stops = 0, clears = 0;
    bool stopped = false;
    for (uint32_t i = 0; i < 200; ++i) {
        const uint32_t id = 1000 + i;
        const uint32_t r = below(100);
        // After a stop, the next round spends its turn on a start, whatever number was drawn.
        if (stopped) {
            Start(PORTAL_DATA_CACHE_ALL_CONTACTS, id, "");
            stopped = false;
        } else if (r < 22) {
            Shift(id, 1 + below(2), 1 + below(40));
            expected.push_back({PORTAL_DATA_CACHE_SHIFT, id});
        } else if (r < 36) {
            Event(PortalDataCacheEventRefresh{PORTAL_DATA_CACHE_REFRESH, id, 0});
            expected.push_back({PORTAL_DATA_CACHE_REFRESH, id});
        } else if (r < 52) {
            // The ring holds 512 entries, so some starts below 600 lie outside it and exercise the
            // refusals along with the successes.
            Event(PortalDataCacheEventRangeRefresh{PORTAL_DATA_CACHE_RANGE_REFRESH, id, 0, below(600), 1 + below(30)});
            expected.push_back({PORTAL_DATA_CACHE_RANGE_REFRESH, id});
        } else if (r < 70) {
            Event(PortalDataCacheEventRetrieve{PORTAL_DATA_CACHE_RETRIEVE, 0, id, 0, 0, 0, 0, below(600), 1 + below(60)});
            expected.push_back({PORTAL_DATA_CACHE_RETRIEVE, id});
        } else if (r < 80) {
            Event(PortalDataCacheEventPause{PORTAL_DATA_CACHE_PAUSE, 0, id});
            expected.push_back({PORTAL_DATA_CACHE_PAUSE, id});
        } else if (r < 88) {
            Event(PortalDataCacheEventPause{PORTAL_DATA_CACHE_RESUME, 0, id});
            expected.push_back({PORTAL_DATA_CACHE_RESUME, id});
        } else if (r < 93) {
            Event(PortalDataCacheEventCache{PORTAL_DATA_CACHE_STOP, 0});
            ++stops;
            // The thread asks to be destroyed once its last cache is gone.
            AppLogicEvent event{};
            // Cache 0 is the only one in this test, so each stop ends the thread. Waiting here and
            // destroying it keeps the next start from meeting a thread that is finishing.
            ASSERT_TRUE(harness_.Wait(&event, 60LL * 1000000000LL));
            EXPECT_EQ(event.type, uint32_t{APP_INTERNALEVENT_PORTALDATACACHE_THREADEND});
            AppLogicEventRelease(&logic_, &event);
            PortalDataCacheDestroyAll(&logic_);
            stopped = true;
        } else {
            Event(PortalDataCacheEventCache{PORTAL_DATA_CACHE_CLEAR, 0});
            ++clears;
        }
        // The portal answers what was asked so far, in turns with the events.
        while (RequestCount() > next_) {
            // Answering between events leaves operations half done when the next event arrives,
            // because a reply can lead to another request after this loop has ended.
            const ScriptedRequest q = WaitRequest(next_++);
            Answer(q, 1000, q.start >= 1000 ? 0 : std::min(q.limit, 1000 - q.start));
        }
    }
    for (;;) {
        // A reply may make the cache thread ask for the next page. Settling lets it handle
        // everything queued, and the loop ends once that brings no new request.
        Settle();
        if (RequestCount() == next_)
            break;
        while (RequestCount() > next_) {
            const ScriptedRequest q = WaitRequest(next_++);
            Answer(q, 1000, q.start >= 1000 ? 0 : std::min(q.limit, 1000 - q.start));
        }
    }
    // Zero answers would leave an application waiting, and two would complete an operation twice.
    // Refusals and takeovers count as answers too.
    for (const Expected &e : expected)
        EXPECT_EQ(AnswersTo(e.kind, e.appRequestId).size(), 1u) << "kind " << e.kind << " id " << e.appRequestId;
    size_t stopAnswers = 0, clearAnswers = 0;
    for (const CacheAnswer &r : Answers()) {
        stopAnswers += AnswerWord(r, 0) == PORTAL_DATA_CACHE_STOP;
        clearAnswers += AnswerWord(r, 0) == PORTAL_DATA_CACHE_CLEAR;
    }
    EXPECT_EQ(stopAnswers, stops);
    EXPECT_EQ(clearAnswers, clears);
    // Guards the test itself: the sequence must have reached the stop and restart path at least
    // once.
    EXPECT_GT(stops, 0u);
}

// Readers on two threads while the cache thread syncs, clears and stops.
class PortalDataCacheThreads : public PortalDataCacheScript {};

TEST_F(PortalDataCacheThreads, ReadersRunWhileTheCacheThreadSyncsClearsAndStops) {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> reads{0};
    auto reader = [&](uint32_t cacheId) {
        while (!done.load()) {
            PortalDataCacheRetrieveRequest r{};
            r.cacheId = cacheId;
            r.count = 50;
            PortalDataCacheRetrieveUserData(&logic_, &r);
            // Begins at 1 to compare each entry with the one before it. An empty or single-entry
            // result passes, which is normal while a cache is missing or just cleared.
            for (uint32_t i = 1; i < r.count; ++i)
                EXPECT_EQ(uint32_t{r.entries[i].index}, uint32_t{r.entries[i - 1].index} + 1);
            PortalDataCacheSummary s{};
            s.cacheId = cacheId;
            PortalDataCacheRetrieveCacheSummay(&logic_, &s);
            EXPECT_LE(s.cacheRecords, 512u);
            ++reads;
        }
    };
    // One reader for each cache, so reads of one cache run while the other is filled, cleared or
    // stopped.
    std::thread a(reader, 0), b(reader, 1);
    size_t k = 0;
    uint32_t id = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint32_t cache = 0; cache < 2; ++cache) {
            Start(cache, ++id, "");
            const ScriptedRequest q = WaitRequest(k++);
            // Three pages of 10 complete a list of 30, so the sync runs in steps that the readers
            // can observe between pages.
            Answer(q, 30, 10);
            Answer(WaitRequest(k++), 30, 10);
            Answer(WaitRequest(k++), 30, 10);
            WaitAnswer(PORTAL_DATA_CACHE_SYNC_COMPLETE, id);
            // Rounds 0 and 2 clear the cache, and round 1 stops it, so the readers meet both an
            // emptied cache and a removed one.
            Event(PortalDataCacheEventCache{round % 2 == 0 ? PORTAL_DATA_CACHE_CLEAR : PORTAL_DATA_CACHE_STOP, cache});
        }
    }
    Settle();
    // Makes sure the readers really ran alongside the changes before they are told to finish.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return reads.load() > 10; }));
    done = true;
    a.join();
    b.join();
}

TEST_F(PortalDataCacheThreads, ReadersSeeWholeWindowsWhileShiftsAndRefreshesSwapCaches) {
    SyncedCache(700);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> reads{0};
    auto reader = [&] {
        while (!done.load()) {
            PortalDataCacheRetrieveRequest r{};
            r.cacheId = 0;
            // The window 480 to 529 crosses the old end at 511. Readers get 32 entries from the
            // unshifted cache and all 50 after a shift of 25, when the last index is 536.
            r.start = 480;
            r.count = 50;
            PortalDataCacheRetrieveUserData(&logic_, &r);
            for (uint32_t i = 0; i < r.count; ++i) {
                // The index and the entity id must both match the position. A read that mixed two
                // states of the cache would show a gap or an id from elsewhere.
                EXPECT_EQ(uint32_t{r.entries[i].index}, r.start + i);
                EXPECT_EQ(r.entries[i].entity.entityID, "id" + std::to_string(r.start + i));
            }
            PortalDataCacheSummary s{};
            PortalDataCacheRetrieveCacheSummay(&logic_, &s);
            // A full window must be seen at any moment, either 0 to 511 or 25 to 536. Any other
            // width would mean that a reader saw a swap half done.
            EXPECT_EQ(s.lastIndex - s.firstIndex + 1, 512u);
            ++reads;
        }
    };
    std::thread a(reader), b(reader);
    uint32_t id = 100;
    for (int round = 0; round < 3; ++round) {
        Shift(++id, PORTAL_DATA_CACHE_SHIFT_FORWARD, 25);
        ServeUntilAnswer(700, PORTAL_DATA_CACHE_SHIFT, id);
        // Indexes 490 to 509 lie inside the window the readers request, so entries are replaced
        // right where they are being read.
        Event(PortalDataCacheEventRangeRefresh{PORTAL_DATA_CACHE_RANGE_REFRESH, ++id, 0, 490, 20});
        ServeUntilAnswer(700, PORTAL_DATA_CACHE_RANGE_REFRESH, id);
        // Brings the window back to 0 to 511, so each round starts from the same place and the
        // forward shift stays within the 700 entries.
        Shift(++id, PORTAL_DATA_CACHE_SHIFT_BACKWARD, 25);
        ServeUntilAnswer(700, PORTAL_DATA_CACHE_SHIFT, id);
        Event(PortalDataCacheEventRefresh{PORTAL_DATA_CACHE_REFRESH, ++id, 0});
        ServeUntilAnswer(700, PORTAL_DATA_CACHE_REFRESH, id);
    }
    ASSERT_TRUE(ZetTestWaitUntil([&] { return reads.load() > 10; }));
    done = true;
    a.join();
    b.join();
}

} // namespace
