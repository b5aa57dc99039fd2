// The log core: process-wide categories (up to 512, registered at run time),
// nine levels, and consumers that each take, per level, a set of categories.
// A record nobody takes costs one lock-free bit test; a taken record is stamped
// once and handed to every consumer that takes it, under one re-entrant lock.
#pragma once

#include <cstdarg>

#include "Os/ZetAllocator.h"
#include "Os/ZetBitSet.h"
#include "Os/ZetTypes.h"

struct ZetString;

typedef uint32_t ZetLogLevel;
enum {
    ZET_LOG_LEVEL_FATAL = 0,
    ZET_LOG_LEVEL_ERROR = 1,
    ZET_LOG_LEVEL_WARNING = 2,
    ZET_LOG_LEVEL_INFO = 3,
    ZET_LOG_LEVEL_DEBUG = 4,
    ZET_LOG_LEVEL_SENT = 5,
    ZET_LOG_LEVEL_RECEIVED = 6,
    ZET_LOG_LEVEL_ENTER = 7,
    ZET_LOG_LEVEL_LEAVE = 8,
    ZET_LOG_LEVEL_NONE = 9, // failed lookups and the clamp
};
#define ZET_LOG_LEVEL_COUNT 9u
// A level mask has bit n for level n; only bits 0 to 8 are used.
#define ZET_LOG_LEVEL_MASK_ALL ((uint64_t)511)

// Index into the category table; ZET_LOG_CATEGORY_INVALID reports failure.
typedef uint32_t ZetLogCategory;
#define ZET_LOG_CATEGORY_INVALID ((ZetLogCategory)0xFFFFFFFFu)
#define ZET_LOG_MAX_CATEGORIES 512u
// Longest formatted message, terminator included; longer ones are cut.
#define ZET_LOG_MESSAGE_SIZE 1024u

// What a consumer receives; the texts are borrowed for the callback only.
typedef struct ZetLogRecord {
    ZetLogLevel level;
    ZetLogCategory category;
    const char *file;
    int32_t line;
    const char *function;
    const char *message;
    const char *threadName;
    ZetTime time; // wall clock, nanoseconds since 1970-01-01 UTC
} ZetLogRecord;

struct ZetLogConsumer;
// Called under the log lock on the logging thread; it may log itself.
typedef void (*ZetLogConsumerCallback)(struct ZetLogConsumer *consumer, const ZetLogRecord *record);

// Owned by the caller; it must stay valid while it is in the consumer list.
typedef struct ZetLogConsumer {
    ZetLogConsumerCallback callback;
    ZetBitSet levelSets[ZET_LOG_LEVEL_COUNT]; // categories taken at each level
    uint64_t levels;                          // levels whose set is not empty
    ZetBitSet categories;                     // categories taken at any level
    ZetBool decorated; // text consumers write full lines when set, the bare message otherwise
    void *context;
} ZetLogConsumer;

// Module (counted): the first call builds the state and registers "ZetUnknown".
ZetBool ZetLogInitialize(void);
void ZetLogUninitialize(void);

// Levels.
const char *ZetLogLevelGetName(ZetLogLevel level); // null outside 0..8
ZetLogLevel ZetLogLevelFromName(const char *name); // any case; ZET_LOG_LEVEL_NONE when unknown
ZetLogLevel ZetLogLevelClamp(ZetLogLevel level);

// Categories. The table keeps the caller's texts: pass constant texts.
// A name already registered returns its id; a full table returns -1.
ZetLogCategory ZetLogRegisterCategory(const char *name, const char *description);
const char *ZetLogGetCategoryName(ZetLogCategory category); // null when not registered
const char *ZetLogGetCategoryDescription(ZetLogCategory category);
ZetSizeT ZetLogGetCategoryCount(void);
ZetLogCategory ZetLogGetCategoryId(const char *name);
ZetLogCategory ZetLogValidateCategory(ZetLogCategory category);

// Consumers. Every change of a consumer's sets takes the log lock.
ZetLogConsumer *ZetLogConsumerConstruct(ZetLogConsumer *consumer, ZetLogConsumerCallback callback, void *context,
                                        ZetAllocator *allocator);
// Remove the consumer from the list first.
void ZetLogConsumerDestruct(ZetLogConsumer *consumer);
ZetBool ZetLogAddConsumer(ZetLogConsumer *consumer);
ZetBool ZetLogRemoveConsumer(ZetLogConsumer *consumer);

ZetBool ZetLogConsumerIsEnabled(ZetLogConsumer *consumer, ZetLogLevel level, ZetLogCategory category);
// The decorated (verbose) flag under the log lock, for those who change it while records flow.
ZetBool ZetLogConsumerIsDecorated(ZetLogConsumer *consumer);
void ZetLogConsumerSetDecorated(ZetLogConsumer *consumer, ZetBool decorated);
// Only for a registered category and a level 0..8.
ZetBool ZetLogConsumerSetEnabled(ZetLogConsumer *consumer, ZetLogLevel level, ZetLogCategory category,
                                 ZetBool enable);

// Per level: copy, replace, unite or subtract a category set. The set must be
// uniform over the ids not registered (all set, as in a full set, or all clear).
ZetBool ZetLogConsumerGetCategorySet(ZetLogConsumer *consumer, ZetLogLevel level, ZetBitSet *set);
ZetBool ZetLogConsumerSetCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level);
ZetBool ZetLogConsumerAddCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level);
ZetBool ZetLogConsumerRemoveCategorySet(ZetLogConsumer *consumer, const ZetBitSet *set, ZetLogLevel level);

// Per category: make its levels exactly the mask, add or remove the mask's
// levels. The mask's bits above bit 8 must be all clear or all set.
ZetBool ZetLogConsumerSetCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category);
ZetBool ZetLogConsumerAddCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category);
ZetBool ZetLogConsumerRemoveCategoryLevels(ZetLogConsumer *consumer, uint64_t mask, ZetLogCategory category);
uint64_t ZetLogConsumerGetCategoryLevels(ZetLogConsumer *consumer, ZetLogCategory category);
uint64_t ZetLogConsumerGetLevels(ZetLogConsumer *consumer);
ZetBool ZetLogConsumerGetCategories(ZetLogConsumer *consumer, ZetBitSet *set);
ZetBool ZetLogConsumerClear(ZetLogConsumer *consumer);

// Applies a text such as "fatal error warning info@App". Words are separated
// by blanks, tabs or commas; "!"/"-" removes, "+" adds, "=" takes one level
// only. Without keepExisting, a first word that neither adds nor removes
// replaces the old settings. A bad word fails the whole text and changes nothing.
ZetBool ZetLogConsumerConfigure(ZetLogConsumer *consumer, const char *text, ZetBool keepExisting);
// Writes a configuration text that reproduces the consumer; returns the full
// length, which is size or more when the buffer was too small.
ZetSizeT ZetLogConsumerDescribe(ZetLogConsumer *consumer, char *buffer, ZetSizeT size);
// The same into a string, grown as needed; ZET_FALSE when it cannot grow.
ZetBool ZetLogConsumerDescribeString(ZetLogConsumer *consumer, struct ZetString *string);

// Writing records. Call sites pass their file, line and function name (the
// ZET_LOG_* macros do) and a level 0..8.
ZetBool ZetLogIsEnabled(ZetLogLevel level, ZetLogCategory category);
void ZetLog(ZetLogLevel level, ZetLogCategory category, const char *file, int32_t line, const char *function,
            const char *message);
void ZetLogFormatted(ZetLogLevel level, ZetLogCategory category, const char *file, int32_t line,
                     const char *function, const char *format, ...) ZET_PRINTF_FORMAT(6, 7);
void ZetLogFormattedV(ZetLogLevel level, ZetLogCategory category, const char *file, int32_t line,
                      const char *function, const char *format, va_list args) ZET_PRINTF_FORMAT(6, 0);

// Prints a record as a text line through print: decorated short form
// "time|LEVEL|category|thread|message", decorated long form, or the bare message.
typedef void (*ZetLogPrintFunction)(void *context, const char *format, ...) ZET_PRINTF_FORMAT(2, 3);
void ZetLogRecordFormat(const ZetLogRecord *record, ZetBool decorated, ZetBool shortForm, ZetLogPrintFunction print,
                        void *printContext);

#if defined(__FILE_NAME__)
#define ZET_LOG_FILE __FILE_NAME__
#else
#define ZET_LOG_FILE __FILE__
#endif

#define ZET_LOG(level, category, ...) ZetLogFormatted((level), (category), ZET_LOG_FILE, __LINE__, __func__, __VA_ARGS__)
#define ZET_LOG_FATAL(category, ...) ZET_LOG(ZET_LOG_LEVEL_FATAL, (category), __VA_ARGS__)
#define ZET_LOG_ERROR(category, ...) ZET_LOG(ZET_LOG_LEVEL_ERROR, (category), __VA_ARGS__)
#define ZET_LOG_WARNING(category, ...) ZET_LOG(ZET_LOG_LEVEL_WARNING, (category), __VA_ARGS__)
#define ZET_LOG_INFO(category, ...) ZET_LOG(ZET_LOG_LEVEL_INFO, (category), __VA_ARGS__)
#define ZET_LOG_DEBUG(category, ...) ZET_LOG(ZET_LOG_LEVEL_DEBUG, (category), __VA_ARGS__)
#define ZET_LOG_SENT(category, ...) ZET_LOG(ZET_LOG_LEVEL_SENT, (category), __VA_ARGS__)
#define ZET_LOG_RECEIVED(category, ...) ZET_LOG(ZET_LOG_LEVEL_RECEIVED, (category), __VA_ARGS__)
#define ZET_LOG_ENTER(category, ...) ZET_LOG(ZET_LOG_LEVEL_ENTER, (category), __VA_ARGS__)
#define ZET_LOG_LEAVE(category, ...) ZET_LOG(ZET_LOG_LEVEL_LEAVE, (category), __VA_ARGS__)
