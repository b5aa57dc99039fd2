// Stored device selection entries as any program could leave them in the
// settings: the first byte picks the database, the rest is its entries, one a
// line. They are loaded and stored again; what was stored once must load and
// store again unchanged after that.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppDeviceSelectionDB.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size == 0 ? 1 : size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

struct Lists {
    std::vector<std::string> entries[2];
    std::vector<std::string> &Of(uint32_t kind) { return entries[kind == DEVICE_SELECTION_DB_VIDEO ? 0 : 1]; }
};

DeviceSelectionStore StoreOf(Lists *lists) {
    DeviceSelectionStore store;
    store.count = [](void *c, uint32_t kind) { return (uint32_t) static_cast<Lists *>(c)->Of(kind).size(); };
    store.entry = [](void *c, uint32_t kind, uint32_t i) { return static_cast<Lists *>(c)->Of(kind)[i].c_str(); };
    store.clear = [](void *c, uint32_t kind) {
        static_cast<Lists *>(c)->Of(kind).clear();
        return ZET_TRUE;
    };
    store.add = [](void *c, uint32_t kind, const char *text) {
        static_cast<Lists *>(c)->Of(kind).push_back(text);
        return ZET_TRUE;
    };
    store.context = lists;
    return store;
}

// Loads entries of kind and stores what was accepted into a fresh list.
std::vector<std::string> Generation(ZetAllocator *heap, uint32_t kind, const std::vector<std::string> &entries) {
    Lists lists;
    lists.Of(kind) = entries;
    const DeviceSelectionStore store = StoreOf(&lists);
    DeviceSelectionDBInitialize(heap, &store);
    lists.Of(kind).clear();
    DeviceSelectionList *db = DeviceSelectionDBGet(kind);
    if (db != nullptr) {
        DeviceSelectionStoreSelectionMapSet(db);
        // A lookup with the newest set's devices.
        ZetVector_DeviceDetail current;
        ZetVector_DeviceDetailConstructDefault(&current, heap);
        if (ZetVector_DeviceSetMapListSize(&db->sets) > 0)
            ZetVector_DeviceDetailAssign(&current, &ZetVector_DeviceSetMapListAt(&db->sets, 0)->devices);
        DeviceDetail a, b;
        DeviceDetailConstructDefault(&a, heap);
        DeviceDetailConstructDefault(&b, heap);
        uint32_t m, s;
        if (kind == DEVICE_SELECTION_DB_VIDEO)
            DeviceSelectionDBSelectVideoDevice(&current, &a);
        else
            DeviceSelectionDBSelectAudioDevices(&current, &m, &s, &a, &b);
        DeviceDetailDestruct(&a);
        DeviceDetailDestruct(&b);
        ZetVector_DeviceDetailDestruct(&current);
    }
    DeviceSelectionListDestruct(heap);
    return lists.Of(kind);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(&a, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    if (size == 0)
        return 0;
    const uint32_t kind = (data[0] & 1) ? DEVICE_SELECTION_DB_AUDIO : DEVICE_SELECTION_DB_VIDEO;
    std::vector<std::string> entries(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n')
            entries.emplace_back();
        else if (data[i] != '\0')
            entries.back().push_back((char)data[i]);
    }
    const std::vector<std::string> first = Generation(&heap, kind, entries);
    const std::vector<std::string> second = Generation(&heap, kind, first);
    const std::vector<std::string> third = Generation(&heap, kind, second);
    if (third != second)
        __builtin_trap(); // the stored form does not read back as itself
    return 0;
}
