// The log core. One re-entrant lock guards the category table, the consumer
// list and every consumer's sets; only the per-level union sets, the category
// count and the consumer count are read without it, and those are atomics whose
// storage never moves, so a disabled record costs one relaxed load.
#include "Os/ZetLog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Os/ZetCString.h"
#include "Os/ZetString.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"

namespace {

constexpr uint32_t kWords = ZET_LOG_MAX_CATEGORIES / 64;
constexpr uint64_t kLevelMaskHigh = ~ZET_LOG_LEVEL_MASK_ALL;

// Indexed by level value, both for printing and for parsing, so the order must follow the level
// constants.
const char *const kLevelNames[ZET_LOG_LEVEL_COUNT] = {"FATAL", "ERROR",    "WARNING", "INFO", "DEBUG",
                                                      "SENT",  "RECEIVED", "ENTER",   "LEAVE"};

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

// Category names and descriptions live in vectors reserved for the whole table,
// so their storage never moves and registered entries can be read without the
// lock once the count says they exist. The unions are atomic words for the
// same reason; every other field is read and written under the lock.
struct LogState {
    // Re-entrant because a consumer's callback runs under it and may log or change consumers, and
    // because initialising registers a category while holding it.
    std::recursive_mutex lock;
    int32_t initCount = 0;
    // The log cannot allocate through the memory module, which logs itself.
    ZetAllocator allocator{HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr};
    // Raised last in a registration; ids run from 0 without gaps, so an id is registered exactly
    // when it is below this.
    std::atomic<uint32_t> categoryCount{0};
    ZetVector_ZetVoidPtr names{};
    ZetVector_ZetVoidPtr descriptions{};
    // One bit for each registered id, where full has a bit for every id the table can hold,
    // registered or not.
    ZetBitSet registered{};
    ZetBitSet full{};
    ZetVector_ZetVoidPtr consumers{};
    std::atomic<uint32_t> consumerCount{0};
    std::atomic<uint64_t> unions[ZET_LOG_LEVEL_COUNT][kWords] = {};
    ZetLogCategory unknown = ZET_LOG_CATEGORY_INVALID;
};

LogState gLog;

using Guard = std::lock_guard<std::recursive_mutex>;

const char *NameOf(uint32_t id) { return static_cast<const char *>(gLog.names.begin[id]); }

ZetLogConsumer *ConsumerAt(ZetSizeT index) { return static_cast<ZetLogConsumer *>(gLog.consumers.begin[index]); }

bool UnionHas(ZetLogLevel level, ZetLogCategory category) {
    if (level >= ZET_LOG_LEVEL_COUNT || category >= ZET_LOG_MAX_CATEGORIES)
        return false;
    // Category 70 is bit 6 of word 1. A stale answer is acceptable here, since delivery tests each
    // consumer's own set again under the lock.
    return (gLog.unions[level][category / 64].load(std::memory_order_relaxed) >> (category % 64) & 1u) != 0;
}

// Rebuilds every level's union over the consumer list. Each word is stored
// whole, so a concurrent reader sees the old or the new configuration.
void RebuildUnions() {
    const ZetSizeT consumers = ZetVector_ZetVoidPtrSize(&gLog.consumers);
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
        for (uint32_t i = 0; i < kWords; ++i) {
            uint64_t word = 0;
            for (ZetSizeT c = 0; c < consumers; ++c) {
                const uint64_t *w = ZetBitSetWordAt(&ConsumerAt(c)->levelSets[level], i);
                word |= w != nullptr ? *w : 0;
            }
            gLog.unions[level][i].store(word, std::memory_order_relaxed);
        }
    gLog.consumerCount.store((uint32_t)consumers, std::memory_order_relaxed);
}

// After a change of the consumer's level sets: its summaries, then the unions.
ZetBool Recompute(ZetLogConsumer *consumer) {
    bool ok = true;
    // Summaries are rebuilt from empty, because a category taken from one level may still be on at
    // another.
    ZetBitSetClear(&consumer->categories);
    consumer->levels = 0;
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level) {
        // The union stands left of the && so that it runs for the remaining levels even after one
        // has failed.
        ok = ZetBitSetUnion(&consumer->categories, &consumer->levelSets[level]) && ok;
        if (!ZetBitSetIsEmpty(&consumer->levelSets[level]))
            consumer->levels |= (uint64_t)1 << level;
    }
    // Done even after a failure, so the unions match whatever the level sets now hold. For a
    // consumer not in the list it changes nothing.
    RebuildUnions();
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetLogCategory UnknownCategory() {
    Guard guard(gLog.lock);
    return gLog.unknown;
}

bool IsRegistered(ZetLogCategory category) {
    // The acquire pairs with the release in ZetLogRegisterCategory: whoever sees the raised count
    // also sees the name and description stored before it.
    return category < gLog.categoryCount.load(std::memory_order_acquire);
}

// The caller holds the lock. Names are compared with case, unlike level words, and an unmatched
// name gives the invalid category.
ZetLogCategory FindCategory(const char *name) {
    const uint32_t count = gLog.categoryCount.load(std::memory_order_relaxed);
    for (uint32_t id = 0; id < count; ++id)
        if (strcmp(NameOf(id), name) == 0)
            return id;
    return ZET_LOG_CATEGORY_INVALID;
}

// Mask bits above the nine levels must agree, so a mask of all ones is valid.
bool MaskIsValid(uint64_t mask) { return (mask & kLevelMaskHigh) == 0 || (mask & kLevelMaskHigh) == kLevelMaskHigh; }

const char *CurrentThreadName() {
    const ZetThread *thread = ZetThreadGetCurrent();
    return thread != nullptr ? ZetThreadGetName(thread) : "[System thread]";
}

void DestroyState() {
    ZetVector_ZetVoidPtrDestruct(&gLog.consumers);
    // RebuildUnions reads this list, so it is made empty and usable first; the rebuild then clears
    // every union and the consumer count. The consumers themselves are not destructed.
    ZetVector_ZetVoidPtrConstructDefault(&gLog.consumers, &gLog.allocator);
    RebuildUnions();
    gLog.categoryCount.store(0, std::memory_order_release);
    ZetVector_ZetVoidPtrDestruct(&gLog.names);
    ZetVector_ZetVoidPtrDestruct(&gLog.descriptions);
    ZetBitSetDestruct(&gLog.registered);
    ZetBitSetDestruct(&gLog.full);
    gLog.unknown = ZET_LOG_CATEGORY_INVALID;
}

bool BuildState() {
    // Every container is constructed before the first reservation can fail, so DestroyState may
    // run after any failure here.
    ZetVector_ZetVoidPtrConstructDefault(&gLog.names, &gLog.allocator);
    ZetVector_ZetVoidPtrConstructDefault(&gLog.descriptions, &gLog.allocator);
    ZetVector_ZetVoidPtrConstructDefault(&gLog.consumers, &gLog.allocator);
    ZetBitSetConstruct(&gLog.registered, &gLog.allocator);
    ZetBitSetConstruct(&gLog.full, &gLog.allocator);
    return ZetVector_ZetVoidPtrReserve(&gLog.names, ZET_LOG_MAX_CATEGORIES) &&
           ZetVector_ZetVoidPtrReserve(&gLog.descriptions, ZET_LOG_MAX_CATEGORIES) &&
           ZetBitSetReserve(&gLog.registered, ZET_LOG_MAX_CATEGORIES) &&
           ZetBitSetSetRange(&gLog.full, 0, ZET_LOG_MAX_CATEGORIES);
}

} // namespace

ZetBool ZetLogInitialize(void) {
    Guard guard(gLog.lock);
    // Raised before the unknown category is registered, because ZetLogRegisterCategory refuses
    // while the count is 0 or below; a failure takes it back.
    if (gLog.initCount++ > 0)
        return ZET_TRUE;
    if (BuildState())
        gLog.unknown =
            ZetLogRegisterCategory("ZetUnknown", "Log records with an unknown or unregistered log category");
    // Catches both failures: when BuildState fails, the unknown category was left invalid.
    if (gLog.unknown == ZET_LOG_CATEGORY_INVALID) {
        DestroyState();
        --gLog.initCount;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetLogUninitialize(void) {
    Guard guard(gLog.lock);
    // A call without a matching initialise is ignored, and only the last matching one tears the
    // state down.
    if (gLog.initCount <= 0 || --gLog.initCount > 0)
        return;
    DestroyState();
}

const char *ZetLogLevelGetName(ZetLogLevel level) {
    return level < ZET_LOG_LEVEL_COUNT ? kLevelNames[level] : nullptr;
}

ZetLogLevel ZetLogLevelFromName(const char *name) {
    if (name == nullptr)
        return ZET_LOG_LEVEL_NONE;
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
        if (ZetStrICmp(name, kLevelNames[level]) == 0)
            return level;
    return ZET_LOG_LEVEL_NONE;
}

ZetLogLevel ZetLogLevelClamp(ZetLogLevel level) {
    return level < ZET_LOG_LEVEL_NONE ? level : (ZetLogLevel)ZET_LOG_LEVEL_NONE;
}

ZetLogCategory ZetLogRegisterCategory(const char *name, const char *description) {
    if (name == nullptr)
        return ZET_LOG_CATEGORY_INVALID;
    Guard guard(gLog.lock);
    if (gLog.initCount <= 0)
        return ZET_LOG_CATEGORY_INVALID;
    // Registering a name again gives back its first id and leaves the first description in place.
    const ZetLogCategory existing = FindCategory(name);
    if (existing != ZET_LOG_CATEGORY_INVALID)
        return existing;
    const uint32_t id = gLog.categoryCount.load(std::memory_order_relaxed);
    if (id >= ZET_LOG_MAX_CATEGORIES)
        return ZET_LOG_CATEGORY_INVALID;
    // Only the pointers are stored, so both texts must stay valid for as long as the log is up.
    ZetVoidPtr texts[2] = {const_cast<char *>(name), const_cast<char *>(description)};
    if (!ZetVector_ZetVoidPtrPushBack(&gLog.names, &texts[0]))
        return ZET_LOG_CATEGORY_INVALID;
    // Either step may fail after the name went in, so both vectors are cut back to id entries;
    // this keeps a name and its description at the same index.
    if (!ZetVector_ZetVoidPtrPushBack(&gLog.descriptions, &texts[1]) || !ZetBitSetSet(&gLog.registered, id)) {
        ZetVector_ZetVoidPtrResize(&gLog.names, id, nullptr);
        ZetVector_ZetVoidPtrResize(&gLog.descriptions, id, nullptr);
        return ZET_LOG_CATEGORY_INVALID;
    }
    // Published last: readers without the lock may use the entry from this moment on.
    gLog.categoryCount.store(id + 1, std::memory_order_release);
    return id;
}

const char *ZetLogGetCategoryName(ZetLogCategory category) {
    return IsRegistered(category) ? NameOf(category) : nullptr;
}

const char *ZetLogGetCategoryDescription(ZetLogCategory category) {
    return IsRegistered(category) ? static_cast<const char *>(gLog.descriptions.begin[category]) : nullptr;
}

ZetSizeT ZetLogGetCategoryCount(void) { return gLog.categoryCount.load(std::memory_order_acquire); }

ZetLogCategory ZetLogGetCategoryId(const char *name) {
    if (name == nullptr)
        return ZET_LOG_CATEGORY_INVALID;
    Guard guard(gLog.lock);
    return FindCategory(name);
}

ZetLogCategory ZetLogValidateCategory(ZetLogCategory category) {
    Guard guard(gLog.lock);
    return IsRegistered(category) ? category : ZET_LOG_CATEGORY_INVALID;
}

ZetLogConsumer *ZetLogConsumerConstruct(ZetLogConsumer *consumer, ZetLogConsumerCallback callback, void *context,
                                        ZetAllocator *allocator) {
    // The new consumer is in no list and has every level off, so it receives nothing until it is
    // both added and enabled. The allocator serves its sets from here on.
    consumer->callback = callback;
    for (ZetBitSet &set : consumer->levelSets)
        ZetBitSetConstruct(&set, allocator);
    consumer->levels = 0;
    ZetBitSetConstruct(&consumer->categories, allocator);
    consumer->decorated = ZET_TRUE;
    consumer->context = context;
    return consumer;
}

void ZetLogConsumerDestruct(ZetLogConsumer *consumer) {
    // Takes no lock and does not leave the log's list, so ZetLogRemoveConsumer has to come first
    // for a consumer that was added.
    for (ZetBitSet &set : consumer->levelSets)
        ZetBitSetDestruct(&set);
    ZetBitSetDestruct(&consumer->categories);
    consumer->levels = 0;
    consumer->callback = nullptr;
    consumer->context = nullptr;
}

ZetBool ZetLogAddConsumer(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    ZetVoidPtr pointer = consumer;
    // Duplicates are not looked for: a consumer added twice gets each record twice, and needs two
    // removals.
    if (!ZetVector_ZetVoidPtrPushBack(&gLog.consumers, &pointer))
        return ZET_FALSE;
    RebuildUnions();
    return ZET_TRUE;
}

ZetBool ZetLogRemoveConsumer(ZetLogConsumer *consumer) {
    // Callbacks run under the same lock, so once this has returned no other thread is still inside
    // the callback of a consumer that was added once.
    Guard guard(gLog.lock);
    for (ZetVoidPtr *p = gLog.consumers.begin; p != gLog.consumers.end; ++p)
        if (*p == consumer) {
            ZetVector_ZetVoidPtrErase(&gLog.consumers, p);
            RebuildUnions();
            return ZET_TRUE;
        }
    return ZET_FALSE;
}

ZetBool ZetLogConsumerIsEnabled(ZetLogConsumer *consumer, ZetLogLevel level, ZetLogCategory category) {
    Guard guard(gLog.lock);
    return level < ZET_LOG_LEVEL_COUNT ? ZetBitSetTest(&consumer->levelSets[level], category) : ZET_FALSE;
}

ZetBool ZetLogConsumerIsDecorated(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    return consumer->decorated;
}

void ZetLogConsumerSetDecorated(ZetLogConsumer *consumer, ZetBool decorated) {
    Guard guard(gLog.lock);
    consumer->decorated = decorated ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLogConsumerSetEnabled(ZetLogConsumer *consumer, ZetLogLevel level, ZetLogCategory category,
                                 ZetBool enable) {
    Guard guard(gLog.lock);
    // Single categories can be switched only once registered; a configuration text with no
    // category name also covers ids not yet given out.
    if (level >= ZET_LOG_LEVEL_COUNT || !IsRegistered(category))
        return ZET_FALSE;
    ZetBool ok = enable ? ZetBitSetSet(&consumer->levelSets[level], category)
                        : ZetBitSetReset(&consumer->levelSets[level], category);
    // Recompute stands first so that the summaries and unions are refreshed even when the change
    // itself failed.
    return Recompute(consumer) && ok ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Replace also switches off what the argument leaves out, Add only switches on, Remove only
// switches off.
enum class SetOp { Replace, Add, Remove };

ZetBool ChangeCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level, SetOp op) {
    Guard guard(gLog.lock);
    if (level >= ZET_LOG_LEVEL_COUNT || !ZetBitSetIsUniform(set, &gLog.registered, ZET_LOG_MAX_CATEGORIES))
        return ZET_FALSE;
    ZetBitSet *target = &consumer->levelSets[level];
    bool ok = true;
    if (op == SetOp::Replace)
        ok = ZetBitSetAssign(target, set) != nullptr;
    else if (op == SetOp::Add)
        ok = ZetBitSetUnion(target, set);
    else
        ZetBitSetSubtract(target, set);
    return Recompute(consumer) && ok ? ZET_TRUE : ZET_FALSE;
}

} // namespace

ZetBool ZetLogConsumerGetCategorySet(ZetLogConsumer *consumer, ZetLogLevel level, ZetBitSet *set) {
    Guard guard(gLog.lock);
    if (level >= ZET_LOG_LEVEL_COUNT) {
        ZetBitSetClear(set);
        return ZET_TRUE;
    }
    return ZetBitSetAssign(set, &consumer->levelSets[level]) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLogConsumerSetCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level) {
    return ChangeCategorySet(consumer, set, level, SetOp::Replace);
}

ZetBool ZetLogConsumerAddCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level) {
    return ChangeCategorySet(consumer, set, level, SetOp::Add);
}

ZetBool ZetLogConsumerRemoveCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level) {
    return ChangeCategorySet(consumer, set, level, SetOp::Remove);
}

namespace {

ZetBool ChangeCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category, SetOp op) {
    Guard guard(gLog.lock);
    if (!IsRegistered(category) || !MaskIsValid(mask))
        return ZET_FALSE;
    bool ok = true;
    // Stops at the first failure; the levels before it stay changed and Recompute takes them in.
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT && ok; ++level) {
        // With mask 96, Replace leaves the category on at levels 5 and 6 alone, Add turns those
        // two on and keeps the rest, and Remove turns just those two off.
        const bool inMask = (mask >> level & 1u) != 0;
        ZetBitSet *set = &consumer->levelSets[level];
        if (inMask && op != SetOp::Remove)
            ok = ZetBitSetSet(set, category);
        else if (inMask || op == SetOp::Replace)
            ZetBitSetReset(set, category);
    }
    return Recompute(consumer) && ok ? ZET_TRUE : ZET_FALSE;
}

} // namespace

ZetBool ZetLogConsumerSetCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category) {
    return ChangeCategoryLevels(consumer, mask, category, SetOp::Replace);
}

ZetBool ZetLogConsumerAddCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category) {
    return ChangeCategoryLevels(consumer, mask, category, SetOp::Add);
}

ZetBool ZetLogConsumerRemoveCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category) {
    return ChangeCategoryLevels(consumer, mask, category, SetOp::Remove);
}

namespace {

// The caller holds the lock. Bit n of the result is set when the category is on at level n.
uint64_t CategoryLevels(const ZetLogConsumer *consumer, ZetLogCategory category) {
    uint64_t mask = 0;
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
        if (ZetBitSetTest(&consumer->levelSets[level], category))
            mask |= (uint64_t)1 << level;
    return mask;
}

} // namespace

uint64_t ZetLogConsumerGetCategoryLevels(ZetLogConsumer *consumer, ZetLogCategory category) {
    Guard guard(gLog.lock);
    return CategoryLevels(consumer, category);
}

uint64_t ZetLogConsumerGetLevels(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    return consumer->levels;
}

ZetBool ZetLogConsumerGetCategories(ZetLogConsumer *consumer, ZetBitSet *set) {
    Guard guard(gLog.lock);
    return ZetBitSetAssign(set, &consumer->categories) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLogConsumerClear(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    for (ZetBitSet &set : consumer->levelSets)
        ZetBitSetClear(&set);
    Recompute(consumer);
    return ZET_TRUE;
}

namespace {

// The levels a level word selects: FATAL alone, ERROR to DEBUG with every more
// severe level, SENT/RECEIVED and ENTER/LEAVE as pairs.
uint64_t CumulativeMask(ZetLogLevel level) {
    switch (level) {
    case ZET_LOG_LEVEL_SENT:
    case ZET_LOG_LEVEL_RECEIVED:
        // Bits 5 and 6: 32 + 64.
        return 96;
    case ZET_LOG_LEVEL_ENTER:
    case ZET_LOG_LEVEL_LEAVE:
        // Bits 7 and 8: 128 + 256.
        return 384;
    default:
        // Sets bits 0 to level: WARNING is 2, so 8 - 1 = 7 takes FATAL, ERROR and WARNING.
        return ((uint64_t)2 << level) - 1;
    }
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

enum class WordResult { Applied, Unknown, NoMemory };

// Applies one word to the scratch sets; on Unknown, unknownPart names the part.
WordResult ApplyWord(ZetBitSet (&sets)[ZET_LOG_LEVEL_COUNT], char *word, bool first, bool keepExisting,
                     const char **unknownPart) {
    // Prefixes may be combined in any order. + alone changes no mask; it only keeps a first word
    // from clearing the sets.
    bool negate = false, add = false, exact = false;
    for (;; ++word) {
        if (*word == '!' || *word == '-')
            negate = true;
        else if (*word == '+')
            add = true;
        else if (*word == '=')
            exact = true;
        else
            break;
    }
    char *categoryPart = strchr(word, '@');
    if (categoryPart != nullptr)
        *categoryPart++ = '\0';

    uint64_t mask;
    if (strcmp(word, "*") == 0 || ZetStrICmp(word, "all") == 0) {
        mask = ~(uint64_t)0;
    } else if (ZetStrICmp(word, "none") == 0) {
        mask = ~(uint64_t)0;
        negate = true;
    } else {
        const ZetLogLevel level = ZetLogLevelFromName(word);
        if (level == ZET_LOG_LEVEL_NONE) {
            *unknownPart = word;
            return WordResult::Unknown;
        }
        // Negating ERROR to DEBUG takes away that level alone: debug turns on bits 0 to 4, while
        // !debug turns off only bit 4. The pairs still go together, so !sent turns off SENT and
        // RECEIVED unless = is given too.
        if (exact || (negate && level >= ZET_LOG_LEVEL_ERROR && level <= ZET_LOG_LEVEL_DEBUG))
            mask = (uint64_t)1 << level;
        else
            mask = CumulativeMask(level);
    }

    ZetLogCategory category = ZET_LOG_CATEGORY_INVALID;
    // From here on the invalid category stands for all categories.
    if (categoryPart == nullptr || strcmp(categoryPart, "*") == 0 || ZetStrICmp(categoryPart, "all") == 0) {
        categoryPart = nullptr;
    } else if (ZetStrICmp(categoryPart, "none") == 0) {
        categoryPart = nullptr;
        // Set after the mask was chosen, so info@none takes FATAL to INFO away from all
        // categories, where !info takes INFO alone.
        negate = true;
    } else {
        category = FindCategory(categoryPart);
        if (category == ZET_LOG_CATEGORY_INVALID) {
            *unknownPart = categoryPart;
            return WordResult::Unknown;
        }
    }

    // A plain first word replaces the old configuration, later words add to it. With +, ! or - in
    // front, or with keepExisting, the first word edits what is there.
    if (first && !keepExisting && !add && !negate)
        for (ZetBitSet &set : sets)
            ZetBitSetClear(&set);

    // For all categories the full set is used, so that categories registered
    // later are taken as well.
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level) {
        if ((mask >> level & 1u) == 0)
            continue;
        bool ok = true;
        if (category == ZET_LOG_CATEGORY_INVALID && negate)
            ZetBitSetSubtract(&sets[level], &gLog.full);
        else if (category == ZET_LOG_CATEGORY_INVALID)
            ok = ZetBitSetUnion(&sets[level], &gLog.full);
        else if (negate)
            ZetBitSetReset(&sets[level], category);
        else
            ok = ZetBitSetSet(&sets[level], category);
        if (!ok)
            return WordResult::NoMemory;
    }
    return WordResult::Applied;
}

// The consumer's level sets copied, so a configuration can be applied whole or not at all.
struct ScratchSets {
    ZetBitSet sets[ZET_LOG_LEVEL_COUNT];
    // Counts the sets constructed so far, so that after a failed copy the destructor leaves the
    // rest alone.
    uint32_t built = 0;

    bool Copy(const ZetLogConsumer *consumer) {
        for (; built < ZET_LOG_LEVEL_COUNT; ++built)
            if (ZetBitSetConstructCopy(&sets[built], &consumer->levelSets[built]) == nullptr)
                return false;
        return true;
    }
    ~ScratchSets() {
        for (uint32_t i = 0; i < built; ++i)
            ZetBitSetDestruct(&sets[i]);
    }
};

} // namespace

ZetBool ZetLogConsumerConfigure(ZetLogConsumer *consumer, const char *text, ZetBool keepExisting) {
    if (text == nullptr)
        return ZET_FALSE;
    // A writable copy, because words are cut apart in place; unknownPart later points into it, so
    // it is declared outside the locked block.
    char buffer[1024];
    // A cut text could end inside a word and change its meaning ("info@App"
    // cut to "info"), so a text that does not fit is refused whole.
    if (ZetStrLCpy(buffer, text, sizeof buffer) >= sizeof buffer) {
        ZetLogFormatted(ZET_LOG_LEVEL_WARNING, UnknownCategory(), ZET_LOG_FILE, __LINE__, __func__,
                        "Log configuration not applied: longer than %zu bytes", sizeof buffer - 1);
        return ZET_FALSE;
    }
    const char *unknownPart = nullptr;
    {
        Guard guard(gLog.lock);
        ScratchSets scratch;
        if (!scratch.Copy(consumer))
            return ZET_FALSE;
        WordResult result = WordResult::Applied;
        // Turns false after one word, since only the first may clear the sets. A text without
        // words therefore clears nothing, even without keepExisting.
        bool first = true;
        for (char *p = buffer; *p != '\0' && result == WordResult::Applied;) {
            while (IsSeparator(*p))
                ++p;
            if (*p == '\0')
                break;
            char *word = p;
            while (*p != '\0' && !IsSeparator(*p))
                ++p;
            // Ends the word and steps over its separator; at the end of the text p stays on the
            // terminator, which ends the loop.
            if (*p != '\0')
                *p++ = '\0';
            result = ApplyWord(scratch.sets, word, first, keepExisting != ZET_FALSE, &unknownPart);
            first = false;
        }
        if (result == WordResult::NoMemory)
            return ZET_FALSE;
        if (result == WordResult::Applied) {
            // Swapping keeps each set's allocator: the copies were made with it.
            for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
                ZetBitSetSwap(&consumer->levelSets[level], &scratch.sets[level]);
            return Recompute(consumer);
        }
    }
    // Configuring all or nothing: a text with a bad word leaves the consumer as it was.
    ZetLogFormatted(ZET_LOG_LEVEL_WARNING, UnknownCategory(), ZET_LOG_FILE, __LINE__, __func__,
                    "Log configuration not applied: unknown level or category \"%s\"", unknownPart);
    return ZET_FALSE;
}

namespace {

struct DescribeRow {
    const char *word;
    ZetLogLevel level;
    bool cumulative;
};

// Wider rows come before the narrower ones they contain, so one word covers as much as it can.
// Level 9 in the first row lies outside the table, and RowMask turns it into all levels.
constexpr DescribeRow kDescribeRows[] = {
    {"all", 9, false},       {"debug", 4, true},   {"info", 3, true},     {"warning", 2, true},
    {"error", 1, true},      {"fatal", 0, true},   {"=error", 1, false},  {"=warning", 2, false},
    {"=info", 3, false},     {"=debug", 4, false}, {"sent", 5, true},     {"=sent", 5, false},
    {"=received", 6, false}, {"enter", 7, true},   {"=enter", 7, false},  {"=leave", 8, false},
};

uint64_t RowMask(const DescribeRow &row) {
    if (row.level >= ZET_LOG_LEVEL_COUNT)
        return ZET_LOG_LEVEL_MASK_ALL;
    return row.cumulative ? CumulativeMask(row.level) : (uint64_t)1 << row.level;
}

struct Describer {
    char *buffer;
    ZetSizeT size;
    ZetSizeT length = 0;

    // Words for the levels not yet described; the length counts what did not fit.
    void Words(uint64_t levels, uint64_t described, const char *category) {
        for (const DescribeRow &row : kDescribeRows) {
            const uint64_t mask = RowMask(row);
            // A word is used only when all its levels are on and at least one is not described
            // yet. Levels 47, bits 0 to 3 and 5, give info and =sent: all, debug and sent each
            // need a level that is off.
            if ((levels & mask) != mask || (described & mask) == mask)
                continue;
            described |= mask;
            const char *separator = length > 0 ? " " : "";
            const char *at = category != nullptr ? "@" : "";
            const char *name = category != nullptr ? category : "";
            // Once the buffer is full, null and 0 are passed, which only measures.
            const bool room = length < size;
            const int n = ZetSNPrintf(room ? buffer + length : nullptr, room ? size - length : 0, "%s%s%s%s",
                                      separator, row.word, at, name);
            if (n > 0)
                length += (ZetSizeT)n;
        }
    }
};

} // namespace

ZetSizeT ZetLogConsumerDescribe(ZetLogConsumer *consumer, char *buffer, ZetSizeT size) {
    Guard guard(gLog.lock);
    const uint32_t count = gLog.categoryCount.load(std::memory_order_relaxed);
    uint16_t sorted[ZET_LOG_MAX_CATEGORIES];
    for (uint32_t id = 0; id < count; ++id)
        sorted[id] = (uint16_t)id;
    std::stable_sort(sorted, sorted + count,
                     [](uint16_t a, uint16_t b) { return ZetStrICmp(NameOf(a), NameOf(b)) < 0; });

    uint64_t global = 0;
    // A level counts as global when its set holds every registered category; it is then written
    // once without a category name.
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
        if (ZetBitSetIncludes(&consumer->levelSets[level], &gLog.registered))
            global |= (uint64_t)1 << level;

    Describer out{buffer, size};
    // With size 0 nothing is written, so buffer may be null and the call just returns the length.
    if (size > 0)
        buffer[0] = '\0';
    out.Words(global, 0, nullptr);
    // global is passed as already described, so a category is named only for what goes beyond it:
    // with global 7 and a category at 31 the word is debug with that category's name.
    for (uint32_t i = 0; i < count; ++i)
        out.Words(CategoryLevels(consumer, sorted[i]), global, NameOf(sorted[i]));
    return out.length;
}

ZetBool ZetLogConsumerDescribeString(ZetLogConsumer *consumer, ZetString *string) {
    Guard guard(gLog.lock);
    ZetStringClear(string);
    // The text goes straight into the string's present storage, whose capacity leaves out the
    // terminator. When it is too long, the first call has measured it, and the second follows
    // after growing. The lock is held over both, so the length cannot change between them.
    const ZetSizeT length =
        ZetLogConsumerDescribe(consumer, string->chars, string->chars != nullptr ? string->capacity + 1 : 0);
    if (length == 0)
        return ZET_TRUE;
    if (string->chars == nullptr || length > string->capacity) {
        if (!ZetStringReserve(string, length))
            return ZET_FALSE;
        ZetLogConsumerDescribe(consumer, string->chars, string->capacity + 1);
    }
    return ZetStringAddLength(string, length) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLogIsEnabled(ZetLogLevel level, ZetLogCategory category) {
    // Answers for a switched-off record without taking the lock. The second test waits for a
    // configuration change in progress and sees its result.
    if (!UnionHas(level, category))
        return ZET_FALSE;
    Guard guard(gLog.lock);
    return UnionHas(level, category) ? ZET_TRUE : ZET_FALSE;
}

void ZetLog(ZetLogLevel level, ZetLogCategory category, const char *file, int32_t line, const char *function,
            const char *message) {
    if (gLog.consumerCount.load(std::memory_order_relaxed) == 0 || !UnionHas(level, category))
        return;
    bool replaced = false;
    {
        Guard guard(gLog.lock);
        // Configuring for all categories sets bits of unregistered ids too, so such an id can pass
        // the union test; it is then delivered as the unknown category.
        if (!IsRegistered(category)) {
            category = gLog.unknown;
            replaced = true;
        }
        ZetLogRecord record{level, category, file, line, function, message, nullptr, ZET_TIME_INFINITE};
        // Indexed, with the size read again each round, because a callback may add or remove
        // consumers and move the list.
        for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&gLog.consumers); ++i) {
            ZetLogConsumer *consumer = ConsumerAt(i);
            if (!ZetBitSetTest(&consumer->levelSets[level], category))
                continue;
            // Looked up only once a consumer takes the record, and then kept for the later ones.
            if (record.threadName == nullptr) {
                record.threadName = CurrentThreadName();
                record.time = ZetTimeGetCurrentWallTime();
            }
            // The record lives on this stack frame, so a callback that keeps it must copy it. The
            // lock is held, so a slow callback blocks other threads that log an enabled record.
            consumer->callback(consumer, &record);
        }
    }
    // Sent after the lock block, as a second record. category now holds the unknown category, so
    // that call replaces nothing and the recursion ends.
    if (replaced)
        ZetLog(ZET_LOG_LEVEL_WARNING, category, file, line, function,
               "Log called with unknown or uninitialized category");
}

void ZetLogFormatted(ZetLogLevel level, ZetLogCategory category, const char *file, int32_t line,
                     const char *function, const char *format, ...) {
    if (!UnionHas(level, category))
        return;
    va_list args;
    va_start(args, format);
    ZetLogFormattedV(level, category, file, line, function, format, args);
    va_end(args);
}

void ZetLogFormattedV(ZetLogLevel level, ZetLogCategory category, const char *file, int32_t line,
                      const char *function, const char *format, va_list args) {
    if (!ZetLogIsEnabled(level, category))
        return;
    char message[ZET_LOG_MESSAGE_SIZE];
    const int length = ZetVSNPrintf(message, sizeof message, format, args);
    if (length < 0)
        message[0] = '\0';
    ZetLog(level, category, file, line, function, message);
    // length is the full length without the terminator, so a value equal to the buffer size has
    // already lost one character.
    if (length >= (int)sizeof message)
        ZetLog(ZET_LOG_LEVEL_WARNING, category, file, line, function, "Formatted log message truncated");
}

void ZetLogRecordFormat(const ZetLogRecord *record, ZetBool decorated, ZetBool shortForm, ZetLogPrintFunction print,
                        void *printContext) {
    auto text = [](const char *s) { return s != nullptr ? s : ""; };
    const char *message = text(record->message);
    if (!decorated) {
        if (message[0] != '\0')
            print(printContext, "%s\n", message);
        return;
    }
    char stamp[64] = "";
    ZetGregorianTime local;
    // A time that cannot be converted leaves the stamp empty and the record is still printed.
    if (ZetTimeToLocalSystemTime(&local, record->time) != nullptr)
        ZetGregorianTimeFormat(&local, stamp, sizeof stamp);
    const char *level = text(ZetLogLevelGetName(record->level));
    const char *category = text(ZetLogGetCategoryName(record->category));
    const char *thread = text(record->threadName);
    if (shortForm) {
        // ENTER and LEAVE records show the function name in the message column.
        const bool call = record->level == ZET_LOG_LEVEL_ENTER || record->level == ZET_LOG_LEVEL_LEAVE;
        // Level is padded to 8, the length of RECEIVED, and category and thread are padded and cut
        // to 15, so the columns line up.
        print(printContext, "%s|%-8s|%-15.15s|%-15.15s|%s\n", stamp, level, category, thread,
              call ? text(record->function) : message);
        return;
    }
    // One line is printed in several calls, so the print function must not add line ends or be
    // shared between threads without a lock.
    print(printContext, "%s: %s: %s: %s", stamp, level, category, thread);
    if (record->file != nullptr && record->file[0] != '\0' && record->line != 0)
        print(printContext, ": %s:%d", record->file, (int)record->line);
    if (record->function != nullptr && record->function[0] != '\0')
        print(printContext, ": %s", record->function);
    if (message[0] != '\0')
        print(printContext, ": %s", message);
    print(printContext, "\n");
}
