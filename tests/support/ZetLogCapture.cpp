// Keeps records under its own mutex: the log lock already serialises
// deliveries, but tests read the records from other threads.
#include "support/ZetLogCapture.h"

#include <gtest/gtest.h>

namespace {
// Maps null to an empty string, because building a std::string from a null pointer is undefined
// behaviour.
std::string Text(const char *s) { return s != nullptr ? s : ""; }
} // namespace

ZetLogCapture::ZetLogCapture(const char *configuration) {
    EXPECT_TRUE(ZetLogInitialize());
    ZetLogConsumerConstruct(&consumer_, Take, this, allocator_);
    EXPECT_TRUE(ZetLogConsumerConfigure(&consumer_, configuration, ZET_FALSE)) << configuration;
    // Added last, once the consumer is constructed and configured.
    EXPECT_TRUE(ZetLogAddConsumer(&consumer_));
}

// Undoes the constructor in reverse. allocator_ is destroyed only after this body, so its check
// for unreturned blocks runs after the consumer is destructed.
ZetLogCapture::~ZetLogCapture() {
    ZetLogRemoveConsumer(&consumer_);
    ZetLogConsumerDestruct(&consumer_);
    ZetLogUninitialize();
}

// Static to fit the C callback; the object comes back through the context given at construction.
void ZetLogCapture::Take(ZetLogConsumer *consumer, const ZetLogRecord *record) {
    auto *self = static_cast<ZetLogCapture *>(consumer->context);
    // Copies the strings before locking, so the mutex covers only the append.
    Entry entry{record->level,         Text(ZetLogGetCategoryName(record->category)),
                Text(record->file),    record->line,
                Text(record->function), Text(record->message),
                Text(record->threadName), record->time};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entries_.push_back(std::move(entry));
}

std::vector<ZetLogCapture::Entry> ZetLogCapture::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> ZetLogCapture::lines() const {
    std::vector<std::string> result;
    // Iterates over a snapshot: entries() has already released the mutex, so records arriving
    // during the loop are not seen.
    for (const Entry &e : entries())
        result.push_back(Text(ZetLogLevelGetName(e.level)) + "|" + e.category + "|" + e.message);
    return result;
}

size_t ZetLogCapture::count(ZetLogLevel level, const std::string &message) const {
    size_t n = 0;
    for (const Entry &e : entries())
        n += (e.level == level && e.message == message) ? 1 : 0;
    return n;
}

// The consumer stays added, so later records still accumulate.
void ZetLogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}
