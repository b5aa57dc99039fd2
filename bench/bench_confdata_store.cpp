// The conference data store applying a participant table as the router sends it: a full
// update of 1000 participants, and 100 changes to a table of 1000. Beside it a store of
// std::unordered_map (by altId, with endpoint and URI indexes) applies the same parsed
// entries and keeps a result list of them, as an application would write it by hand.
// The program prints "unordered_map / ours" for both in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchRatio.h"
#include "conference-server/ZetCsConfData.h"

namespace {

constexpr int kParticipants = 1000;
// Must divide kParticipants evenly: the quotient, 10, is the step between changed participants.
constexpr int kChanges = 100;

// A Notify carrying one participant table: Adds of participants [0, count) or Changes
// of the job of every tenth one.
struct Notify {
    // False builds the full table of 1000 Adds, true the partial one of 100 Changes. Both go
    // through the same list and message calls and differ in the fields filled and in the full
    // flag.
    explicit Notify(bool changes) {
        ZetCsConfDataMessageConstruct(&message, 1, ZetCsConfDataParserMessageTypes_Notify);
        ZetCsConfDataParticipantList list;
        ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(&list, ZetAllocatorGetDefault());
        const uint32_t guest = ZET_CS_CONF_DATA_CLIENT_GUEST, none = 0, lecturer = 1;
        const ZetBool no = ZET_FALSE;
        const int count = changes ? kChanges : kParticipants;
        for (int i = 0; i < count; ++i) {
            // For changes, i = 0, 1 and 99 give participants 0, 10 and 990, all of which the full
            // table contains. For the full table the index is used as it is.
            const std::string n = std::to_string(changes ? i * (kParticipants / kChanges) : i);
            ZetString alt, endpoint, uri;
            ZetStringConstructCStr(&alt, ("participant-" + n).c_str(), ZetAllocatorGetDefault());
            ZetStringConstructCStr(&endpoint, ("ep-7f3a0c21-" + n).c_str(), ZetAllocatorGetDefault());
            ZetStringConstructCStr(&uri, ("sip:user" + n + "@example.org;gr=urn:uuid:" + n).c_str(),
                                   ZetAllocatorGetDefault());
            // A null pointer stands for a field that is not sent. A change carries the altId and
            // the job, here 1, and nothing else.
            if (changes)
                ZetCsConfDataMessageParticipantListAdd(&list, ZetCsConfDataParserItemType_Change, &alt, nullptr,
                                                       nullptr, nullptr, nullptr, &lecturer, nullptr, nullptr, nullptr,
                                                       nullptr);
            else
                ZetCsConfDataMessageParticipantListAdd(&list, ZetCsConfDataParserItemType_Add, &alt, &endpoint,
                                                       nullptr, &guest, &none, &none, &no, &no, &no, &uri);
            for (ZetString *s : {&alt, &endpoint, &uri})
                ZetStringDestruct(s);
        }
        // The full flag tells the receiver to replace its table. Without it the 900 participants
        // not named in the changes stay as they are.
        ZetCsConfDataMessageAddParticipantTable(&message, changes ? ZET_FALSE : ZET_TRUE, &list);
        ZetVector_ZetCsConfDataParserParticipantTypeDestruct(&list);
    }
    ~Notify() { ZetCsConfDataMessageDestruct(&message); }
    ZetCsConfDataParserMessage message{};
};

// Built in main, between the module's initialisation and its end.
const Notify *gFull = nullptr;
// Held by pointer so that main decides when they are built and deleted; static objects would be
// constructed before the module is initialised and destructed after its end.
const Notify *gChanges = nullptr;
// Dereferenced unchecked, so main must set both pointers before a benchmark runs.
const Notify &Full() { return *gFull; }
const Notify &Changes() { return *gChanges; }

// Returns true only if the store accepted the message and also reported a change, so a Notify that
// has no effect counts as a failure. The result message is made anew for each call and destructed
// on either outcome.
bool ApplyOurs(ZetCsConfData *store, const Notify &notify) {
    ZetCsConfDataParserMessage result;
    ZetCsConfDataMessageConstruct(&result, 0, ZetCsConfDataParserMessageTypes_Notify);
    ZetBool changed = ZET_FALSE;
    const bool ok = ZetCsConfDataRecvdNotify(store, &notify.message, nullptr, &result, &changed) && changed;
    ZetCsConfDataMessageDestruct(&result);
    return ok;
}

// The hand-written store: the same uniqueness rules (altId, endpoint, URI) and a result
// entry per applied change.
struct MapStore {
    // Owns copies of its strings, so the store does not depend on the message it was filled from.
    struct Participant {
        std::string endpoint, user, uri;
        uint32_t clientType, clearance, job;
        bool video, audio, share;
    };
    struct Result {
        ZetCsConfDataParserItemType type;
        std::string altId;
        Participant participant;
    };
    std::unordered_map<std::string, Participant> byAltId;
    // Both map a value to the altId that holds it and must be updated together with byAltId, or
    // the uniqueness check would go by stale owners.
    std::unordered_map<std::string, std::string> byEndpoint, byUri;
    std::vector<Result> results;

    // Applies the entries in order and skips those it cannot use. Returns false if the message has
    // no participant table or if no entry was applied.
    bool Apply(const Notify &notify) {
        // Clearing keeps the vector's capacity, so repeated passes do not pay again for growing
        // it.
        results.clear();
        ZetBool full = ZET_FALSE;
        ZetCsConfDataParticipantList *list = nullptr;
        if (!ZetCsConfDataMessageGetParticipantTableFull(&notify.message, &full) ||
            !ZetCsConfDataMessageGetParticipantTable(&notify.message, &list))
            return false;
        // All three maps are emptied together. An index left filled could reject a new participant
        // because of an owner that is gone.
        if (full) {
            byAltId.clear();
            byEndpoint.clear();
            byUri.clear();
        }
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageParticipantListGetSize(list); ++i) {
            ZetCsConfDataParserItemType type;
            const ZetString *alt, *endpoint, *user, *uri;
            const uint32_t *client, *clearance, *job;
            const ZetBool *video, *audio, *share;
            if (!ZetCsConfDataMessageParticipantListGet(list, i, &type, &alt, &endpoint, &user, &client, &clearance,
                                                        &job, &video, &audio, &share, &uri))
                continue;
            std::string key = ZetStringCStr(alt);
            if (type == ZetCsConfDataParserItemType_Add) {
                // An Add needs each of these fields; only the user may be missing and then becomes
                // an empty string.
                if (endpoint == nullptr || uri == nullptr || client == nullptr || clearance == nullptr ||
                    job == nullptr || video == nullptr || audio == nullptr || share == nullptr)
                    continue;
                Participant p{ZetStringCStr(endpoint), user ? ZetStringCStr(user) : "", ZetStringCStr(uri),
                              *client, *clearance, *job, *video != 0, *audio != 0, *share != 0};
                // Skips an Add whose endpoint or URI belongs to another altId. If participant-7
                // holds an endpoint, participant-5 cannot take it, but participant-7 may be added
                // again with it.
                auto e = byEndpoint.find(p.endpoint);
                auto u = byUri.find(p.uri);
                if ((e != byEndpoint.end() && e->second != key) || (u != byUri.end() && u->second != key))
                    continue;
                // The old index entries go before the new ones are written. Otherwise a
                // participant that changes its endpoint would keep the old one reserved, and
                // erasing afterwards would delete the new entry whenever the value is unchanged.
                auto old = byAltId.find(key);
                if (old != byAltId.end()) {
                    byEndpoint.erase(old->second.endpoint);
                    byUri.erase(old->second.uri);
                }
                byEndpoint[p.endpoint] = key;
                byUri[p.uri] = key;
                // Copies p into the results before the next line moves it into the map; the other
                // way round the result could hold emptied strings.
                results.push_back({type, key, p});
                byAltId[key] = std::move(p);
            } else if (type == ZetCsConfDataParserItemType_Change) {
                // A change to an unknown altId is skipped. For a known one, clearance and job are
                // taken over where present, and the other fields are not looked at.
                auto found = byAltId.find(key);
                if (found == byAltId.end())
                    continue;
                if (clearance != nullptr)
                    found->second.clearance = *clearance;
                if (job != nullptr)
                    found->second.job = *job;
                // The result carries the whole participant as it stands after the change, not just
                // the fields that were sent.
                results.push_back({type, key, found->second});
            }
        }
        return !results.empty();
    }
};

// Starts out holding the full table, so the changes find their participants and the first full
// update already replaces an existing table.
struct OurStore {
    OurStore() {
        ZetCsConfDataConstruct(&store);
        ApplyOurs(&store, Full());
    }
    ~OurStore() { ZetCsConfDataDestruct(&store); }
    ZetCsConfData store{};
};

void BM_OursFullUpdate(benchmark::State &state) {
    OurStore ours;
    for (auto _ : state)
        if (!ApplyOurs(&ours.store, Full()))
            state.SkipWithError("full update failed");
    // Items are participants, so the rate stays readable beside that of the changes, which count
    // 100 per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * kParticipants);
}

void BM_MapFullUpdate(benchmark::State &state) {
    MapStore map;
    for (auto _ : state)
        if (!map.Apply(Full()))
            state.SkipWithError("full update failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kParticipants);
}

void BM_OursChanges(benchmark::State &state) {
    OurStore ours;
    for (auto _ : state)
        if (!ApplyOurs(&ours.store, Changes()))
            state.SkipWithError("changes failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kChanges);
}

void BM_MapChanges(benchmark::State &state) {
    MapStore map;
    // Done before timing starts. On an empty store each change would miss its altId and Apply
    // would return false.
    map.Apply(Full());
    // From the second pass on the job is already 1, but Apply still writes it and adds a result,
    // so the passes do the same work.
    for (auto _ : state)
        if (!map.Apply(Changes()))
            state.SkipWithError("changes failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kChanges);
}

} // namespace

BENCHMARK(BM_OursFullUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapFullUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursChanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapChanges)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    // Comes before the two Notify objects, which are deleted again before the module is
    // uninitialised at the end.
    if (!ZetCsConfDataInitialize())
        return 1;
    gFull = new Notify(false);
    gChanges = new Notify(true);
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios({{"full update 1000", "BM_MapFullUpdate", "BM_OursFullUpdate"},
                          {"100 changes", "BM_MapChanges", "BM_OursChanges"}});
    benchmark::Shutdown();
    delete gChanges;
    delete gFull;
    ZetCsConfDataUninitialize();
    return 0;
}
