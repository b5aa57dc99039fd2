// A log consumer for tests: it keeps every record it takes so that a test can
// assert the exact log lines a module writes. It holds the log module up for
// its lifetime and takes all levels of all categories unless configured otherwise.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "support/ZetTestAllocator.h"

class ZetLogCapture {
  public:
    struct Entry {
        ZetLogLevel level;
        std::string category;
        std::string file;
        int32_t line;
        std::string function;
        std::string message;
        std::string threadName;
        ZetTime time;
    };

    explicit ZetLogCapture(const char *configuration = "all");
    ~ZetLogCapture();
    ZetLogCapture(const ZetLogCapture &) = delete;
    ZetLogCapture &operator=(const ZetLogCapture &) = delete;

    ZetLogConsumer *consumer() { return &consumer_; }
    std::vector<Entry> entries() const;
    // Each record as "LEVEL|category|message".
    std::vector<std::string> lines() const;
    // How many records have this level and exactly this message.
    size_t count(ZetLogLevel level, const std::string &message) const;
    void clear();

  private:
    static void Take(ZetLogConsumer *consumer, const ZetLogRecord *record);

    ZetTestAllocator allocator_;
    ZetLogConsumer consumer_{};
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};
