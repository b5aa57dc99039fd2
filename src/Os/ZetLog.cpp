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
#include <vector>

#include "Os/ZetCString.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"

namespace {

constexpr uint32_t kWords = ZET_LOG_MAX_CATEGORIES / 64;
constexpr uint64_t kLevelMaskHigh = ~ZET_LOG_LEVEL_MASK_ALL;

using Set = ZetLogCategorySet;

bool SetHas(const Set &set, uint32_t bit) {
    return bit < ZET_LOG_MAX_CATEGORIES && (set.words[bit / 64] >> (bit % 64) & 1u) != 0;
}
bool SetAdd(Set &set, uint32_t bit) {
    if (bit >= ZET_LOG_MAX_CATEGORIES)
        return false;
    set.words[bit / 64] |= (uint64_t)1 << (bit % 64);
    return true;
}
void SetRemove(Set &set, uint32_t bit) {
    if (bit < ZET_LOG_MAX_CATEGORIES)
        set.words[bit / 64] &= ~((uint64_t)1 << (bit % 64));
}
void SetUnion(Set &set, const Set &other) {
    for (uint32_t i = 0; i < kWords; ++i)
        set.words[i] |= other.words[i];
}
void SetSubtract(Set &set, const Set &other) {
    for (uint32_t i = 0; i < kWords; ++i)
        set.words[i] &= ~other.words[i];
}
bool SetIsEmpty(const Set &set) {
    for (uint64_t w : set.words)
        if (w != 0)
            return false;
    return true;
}
bool SetIncludes(const Set &set, const Set &other) {
    for (uint32_t i = 0; i < kWords; ++i)
        if ((other.words[i] & ~set.words[i]) != 0)
            return false;
    return true;
}
void SetClear(Set &set) { memset(&set, 0, sizeof set); }
void SetFill(Set &set) { memset(&set, 0xFF, sizeof set); }

const char *const kLevelNames[ZET_LOG_LEVEL_COUNT] = {"FATAL", "ERROR",    "WARNING", "INFO", "DEBUG",
                                                      "SENT",  "RECEIVED", "ENTER",   "LEAVE"};

struct LogState {
    std::recursive_mutex lock;
    int32_t initCount = 0;
    std::atomic<uint32_t> categoryCount{0};
    const char *names[ZET_LOG_MAX_CATEGORIES] = {};
    const char *descriptions[ZET_LOG_MAX_CATEGORIES] = {};
    Set registered{};
    Set full{};
    std::vector<ZetLogConsumer *> consumers;
    std::atomic<uint32_t> consumerCount{0};
    std::atomic<uint64_t> unions[ZET_LOG_LEVEL_COUNT][kWords] = {};
    ZetLogCategory unknown = ZET_LOG_CATEGORY_INVALID;
};

LogState gLog;

using Guard = std::lock_guard<std::recursive_mutex>;

bool UnionHas(ZetLogLevel level, ZetLogCategory category) {
    if (level >= ZET_LOG_LEVEL_COUNT || category >= ZET_LOG_MAX_CATEGORIES)
        return false;
    return (gLog.unions[level][category / 64].load(std::memory_order_relaxed) >> (category % 64) & 1u) != 0;
}

// Rebuilds the consumer's summaries, then every level's union over the list.
// Each union word is stored whole, so a concurrent reader sees old or new.
void Recompute(ZetLogConsumer *consumer) {
    if (consumer != nullptr) {
        SetClear(consumer->categories);
        consumer->levels = 0;
        for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level) {
            SetUnion(consumer->categories, consumer->levelSets[level]);
            if (!SetIsEmpty(consumer->levelSets[level]))
                consumer->levels |= (uint64_t)1 << level;
        }
    }
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level) {
        Set u{};
        for (ZetLogConsumer *c : gLog.consumers)
            SetUnion(u, c->levelSets[level]);
        for (uint32_t i = 0; i < kWords; ++i)
            gLog.unions[level][i].store(u.words[i], std::memory_order_relaxed);
    }
}

bool IsRegistered(ZetLogCategory category) {
    return category < gLog.categoryCount.load(std::memory_order_acquire);
}

// Mask bits above the nine levels must agree, so a mask of all ones is valid.
bool MaskIsValid(uint64_t mask) { return (mask & kLevelMaskHigh) == 0 || (mask & kLevelMaskHigh) == kLevelMaskHigh; }

const char *CurrentThreadName() {
    const ZetThread *thread = ZetThreadGetCurrent();
    return thread != nullptr ? ZetThreadGetName(thread) : "[System thread]";
}

} // namespace

ZetBool ZetLogInitialize(void) {
    Guard guard(gLog.lock);
    if (gLog.initCount++ > 0)
        return ZET_TRUE;
    SetFill(gLog.full);
    SetClear(gLog.registered);
    gLog.consumers.reserve(2);
    gLog.unknown = ZetLogRegisterCategory("ZetUnknown", "Log records with an unknown or unregistered log category");
    if (gLog.unknown == ZET_LOG_CATEGORY_INVALID) {
        ZetLogUninitialize();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetLogUninitialize(void) {
    Guard guard(gLog.lock);
    if (gLog.initCount <= 0 || --gLog.initCount > 0)
        return;
    gLog.consumers.clear();
    gLog.consumers.shrink_to_fit();
    gLog.consumerCount.store(0, std::memory_order_relaxed);
    Recompute(nullptr);
    gLog.categoryCount.store(0, std::memory_order_release);
    SetClear(gLog.registered);
    gLog.unknown = ZET_LOG_CATEGORY_INVALID;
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

ZetLogLevel ZetLogLevelClamp(ZetLogLevel level) { return level < ZET_LOG_LEVEL_NONE ? level : (ZetLogLevel)ZET_LOG_LEVEL_NONE; }

ZetLogCategory ZetLogRegisterCategory(const char *name, const char *description) {
    if (name == nullptr)
        return ZET_LOG_CATEGORY_INVALID;
    Guard guard(gLog.lock);
    if (gLog.initCount <= 0)
        return ZET_LOG_CATEGORY_INVALID;
    const uint32_t count = gLog.categoryCount.load(std::memory_order_relaxed);
    for (uint32_t id = 0; id < count; ++id)
        if (strcmp(gLog.names[id], name) == 0)
            return id;
    if (count >= ZET_LOG_MAX_CATEGORIES)
        return ZET_LOG_CATEGORY_INVALID;
    gLog.names[count] = name;
    gLog.descriptions[count] = description;
    SetAdd(gLog.registered, count);
    gLog.categoryCount.store(count + 1, std::memory_order_release);
    return count;
}

const char *ZetLogGetCategoryName(ZetLogCategory category) {
    return IsRegistered(category) ? gLog.names[category] : nullptr;
}

const char *ZetLogGetCategoryDescription(ZetLogCategory category) {
    return IsRegistered(category) ? gLog.descriptions[category] : nullptr;
}

ZetSizeT ZetLogGetCategoryCount(void) { return gLog.categoryCount.load(std::memory_order_acquire); }

ZetLogCategory ZetLogGetCategoryId(const char *name) {
    if (name == nullptr)
        return ZET_LOG_CATEGORY_INVALID;
    Guard guard(gLog.lock);
    const uint32_t count = gLog.categoryCount.load(std::memory_order_relaxed);
    for (uint32_t id = 0; id < count; ++id)
        if (strcmp(gLog.names[id], name) == 0)
            return id;
    return ZET_LOG_CATEGORY_INVALID;
}

ZetLogCategory ZetLogValidateCategory(ZetLogCategory category) {
    Guard guard(gLog.lock);
    return IsRegistered(category) ? category : ZET_LOG_CATEGORY_INVALID;
}

ZetLogConsumer *ZetLogConsumerConstruct(ZetLogConsumer *consumer, ZetLogConsumerCallback callback, void *context,
                                        ZetAllocator *allocator) {
    (void)allocator;
    memset(consumer, 0, sizeof *consumer);
    consumer->callback = callback;
    consumer->decorated = ZET_TRUE;
    consumer->context = context;
    return consumer;
}

void ZetLogConsumerDestruct(ZetLogConsumer *consumer) { memset(consumer, 0, sizeof *consumer); }

ZetBool ZetLogAddConsumer(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    gLog.consumers.push_back(consumer);
    gLog.consumerCount.store((uint32_t)gLog.consumers.size(), std::memory_order_relaxed);
    Recompute(nullptr);
    return ZET_TRUE;
}

ZetBool ZetLogRemoveConsumer(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    auto it = std::find(gLog.consumers.begin(), gLog.consumers.end(), consumer);
    if (it == gLog.consumers.end())
        return ZET_FALSE;
    gLog.consumers.erase(it);
    gLog.consumerCount.store((uint32_t)gLog.consumers.size(), std::memory_order_relaxed);
    Recompute(nullptr);
    return ZET_TRUE;
}

ZetBool ZetLogConsumerIsEnabled(ZetLogConsumer *consumer, ZetLogLevel level, ZetLogCategory category) {
    Guard guard(gLog.lock);
    return level < ZET_LOG_LEVEL_COUNT && SetHas(consumer->levelSets[level], category) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLogConsumerSetEnabled(ZetLogConsumer *consumer, ZetLogLevel level, ZetLogCategory category,
                                 ZetBool enable) {
    Guard guard(gLog.lock);
    if (level >= ZET_LOG_LEVEL_COUNT || !IsRegistered(category))
        return ZET_FALSE;
    if (enable)
        SetAdd(consumer->levelSets[level], category);
    else
        SetRemove(consumer->levelSets[level], category);
    Recompute(consumer);
    return ZET_TRUE;
}

namespace {

enum class LevelsOp { Set, Add, Remove };

ZetBool ChangeCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category, LevelsOp op) {
    Guard guard(gLog.lock);
    if (!IsRegistered(category) || !MaskIsValid(mask))
        return ZET_FALSE;
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level) {
        const bool inMask = (mask >> level & 1u) != 0;
        if (op == LevelsOp::Set ? inMask : (op == LevelsOp::Add && inMask))
            SetAdd(consumer->levelSets[level], category);
        else if (op == LevelsOp::Set ? !inMask : (op == LevelsOp::Remove && inMask))
            SetRemove(consumer->levelSets[level], category);
    }
    Recompute(consumer);
    return ZET_TRUE;
}

} // namespace

ZetBool ZetLogConsumerSetCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category) {
    return ChangeCategoryLevels(consumer, mask, category, LevelsOp::Set);
}

ZetBool ZetLogConsumerAddCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category) {
    return ChangeCategoryLevels(consumer, mask, category, LevelsOp::Add);
}

ZetBool ZetLogConsumerRemoveCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category) {
    return ChangeCategoryLevels(consumer, mask, category, LevelsOp::Remove);
}

uint64_t ZetLogConsumerGetCategoryLevels(ZetLogConsumer *consumer, ZetLogCategory category) {
    Guard guard(gLog.lock);
    uint64_t mask = 0;
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
        if (SetHas(consumer->levelSets[level], category))
            mask |= (uint64_t)1 << level;
    return mask;
}

uint64_t ZetLogConsumerGetLevels(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    return consumer->levels;
}

ZetBool ZetLogConsumerClear(ZetLogConsumer *consumer) {
    Guard guard(gLog.lock);
    for (Set &set : consumer->levelSets)
        SetClear(set);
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
        return 96;
    case ZET_LOG_LEVEL_ENTER:
    case ZET_LOG_LEVEL_LEAVE:
        return 384;
    default:
        return ((uint64_t)2 << level) - 1;
    }
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Applies one word to the scratch sets; false names the part that was unknown.
bool ApplyWord(Set (&sets)[ZET_LOG_LEVEL_COUNT], char *word, bool first, bool keepExisting,
               const char **unknownPart) {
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
            return false;
        }
        if (exact)
            mask = (uint64_t)1 << level;
        else if (negate && level >= ZET_LOG_LEVEL_ERROR && level <= ZET_LOG_LEVEL_DEBUG)
            mask = (uint64_t)1 << level;
        else
            mask = CumulativeMask(level);
    }

    ZetLogCategory category = ZET_LOG_CATEGORY_INVALID;
    bool allCategories = false;
    if (categoryPart == nullptr || strcmp(categoryPart, "*") == 0 || ZetStrICmp(categoryPart, "all") == 0) {
        allCategories = true;
    } else if (ZetStrICmp(categoryPart, "none") == 0) {
        allCategories = true;
        negate = true;
    } else {
        const uint32_t count = gLog.categoryCount.load(std::memory_order_relaxed);
        for (uint32_t id = 0; id < count && category == ZET_LOG_CATEGORY_INVALID; ++id)
            if (strcmp(gLog.names[id], categoryPart) == 0)
                category = id;
        if (category == ZET_LOG_CATEGORY_INVALID) {
            *unknownPart = categoryPart;
            return false;
        }
    }

    if (first && !keepExisting && !add && !negate)
        for (Set &set : sets)
            SetClear(set);

    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level) {
        if ((mask >> level & 1u) == 0)
            continue;
        if (allCategories) {
            if (negate)
                SetSubtract(sets[level], gLog.full);
            else
                SetUnion(sets[level], gLog.full);
        } else if (negate) {
            SetRemove(sets[level], category);
        } else {
            SetAdd(sets[level], category);
        }
    }
    return true;
}

} // namespace

ZetBool ZetLogConsumerConfigure(ZetLogConsumer *consumer, const char *text, ZetBool keepExisting) {
    if (text == nullptr)
        return ZET_FALSE;
    char buffer[1024];
    ZetStrLCpy(buffer, text, sizeof buffer);
    const char *unknownPart = nullptr;
    {
        Guard guard(gLog.lock);
        // Words apply to a copy so that a bad word leaves the consumer as it was.
        Set sets[ZET_LOG_LEVEL_COUNT];
        memcpy(sets, consumer->levelSets, sizeof sets);
        bool first = true;
        char *p = buffer;
        while (*p != '\0') {
            while (IsSeparator(*p))
                ++p;
            if (*p == '\0')
                break;
            char *word = p;
            while (*p != '\0' && !IsSeparator(*p))
                ++p;
            if (*p != '\0')
                *p++ = '\0';
            if (!ApplyWord(sets, word, first, keepExisting != ZET_FALSE, &unknownPart))
                break;
            first = false;
        }
        if (unknownPart == nullptr) {
            memcpy(consumer->levelSets, sets, sizeof sets);
            Recompute(consumer);
            return ZET_TRUE;
        }
    }
    ZetLogFormatted(ZET_LOG_LEVEL_WARNING, gLog.unknown, ZET_LOG_FILE, __LINE__, __func__,
                    "Log configuration not applied: unknown level or category \"%s\"", unknownPart);
    return ZET_FALSE;
}

namespace {

struct DescribeRow {
    const char *word;
    ZetLogLevel level;
    bool cumulative;
};

constexpr DescribeRow kDescribeRows[] = {
    {"all", 9, false},      {"debug", 4, true},      {"info", 3, true},       {"warning", 2, true},
    {"error", 1, true},     {"fatal", 0, true},      {"=error", 1, false},    {"=warning", 2, false},
    {"=info", 3, false},    {"=debug", 4, false},    {"sent", 5, true},       {"=sent", 5, false},
    {"=received", 6, false}, {"enter", 7, true},     {"=enter", 7, false},    {"=leave", 8, false},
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

    void Words(uint64_t levels, uint64_t described, const char *category) {
        for (const DescribeRow &row : kDescribeRows) {
            const uint64_t mask = RowMask(row);
            if ((levels & mask) != mask || (described & mask) == mask)
                continue;
            described |= mask;
            const char *separator = length > 0 ? " " : "";
            const char *at = category != nullptr ? "@" : "";
            const char *name = category != nullptr ? category : "";
            const int n = length < size ? ZetSNPrintf(buffer + length, size - length, "%s%s%s%s", separator,
                                                      row.word, at, name)
                                        : ZetSNPrintf(nullptr, 0, "%s%s%s%s", separator, row.word, at, name);
            if (n > 0)
                length += (ZetSizeT)n;
        }
    }
};

} // namespace

ZetSizeT ZetLogConsumerDescribe(ZetLogConsumer *consumer, char *buffer, ZetSizeT size) {
    Guard guard(gLog.lock);
    const uint32_t count = gLog.categoryCount.load(std::memory_order_relaxed);
    std::vector<uint32_t> sorted(count);
    for (uint32_t id = 0; id < count; ++id)
        sorted[id] = id;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](uint32_t a, uint32_t b) { return ZetStrICmp(gLog.names[a], gLog.names[b]) < 0; });

    uint64_t global = 0;
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
        if (SetIncludes(consumer->levelSets[level], gLog.registered))
            global |= (uint64_t)1 << level;

    Describer out{buffer, size};
    if (size > 0)
        buffer[0] = '\0';
    out.Words(global, 0, nullptr);
    for (uint32_t id : sorted) {
        uint64_t levels = 0;
        for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; ++level)
            if (SetHas(consumer->levelSets[level], id))
                levels |= (uint64_t)1 << level;
        out.Words(levels, global, gLog.names[id]);
    }
    return out.length;
}

ZetBool ZetLogIsEnabled(ZetLogLevel level, ZetLogCategory category) {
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
        if (!IsRegistered(category)) {
            category = gLog.unknown;
            replaced = true;
        }
        ZetLogRecord record{level, category, file, line, function, message, nullptr, ZET_TIME_INFINITE};
        for (ZetLogConsumer *consumer : gLog.consumers) {
            if (!SetHas(consumer->levelSets[level], category))
                continue;
            if (record.threadName == nullptr) {
                record.threadName = CurrentThreadName();
                record.time = ZetTimeGetCurrentWallTime();
            }
            consumer->callback(consumer, &record);
        }
    }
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
    if (ZetTimeToLocalSystemTime(&local, record->time) != nullptr)
        ZetGregorianTimeFormat(&local, stamp, sizeof stamp);
    const char *level = text(ZetLogLevelGetName(record->level));
    const char *category = text(ZetLogGetCategoryName(record->category));
    const char *thread = text(record->threadName);
    if (shortForm) {
        const bool call = record->level == ZET_LOG_LEVEL_ENTER || record->level == ZET_LOG_LEVEL_LEAVE;
        print(printContext, "%s|%-8s|%-15.15s|%-15.15s|%s\n", stamp, level, category, thread,
              call ? text(record->function) : message);
        return;
    }
    print(printContext, "%s: %s: %s: %s", stamp, level, category, thread);
    if (record->file != nullptr && record->file[0] != '\0' && record->line != 0)
        print(printContext, ": %s:%d", record->file, (int)record->line);
    if (record->function != nullptr && record->function[0] != '\0')
        print(printContext, ": %s", record->function);
    if (message[0] != '\0')
        print(printContext, ": %s", message);
    print(printContext, "\n");
}
