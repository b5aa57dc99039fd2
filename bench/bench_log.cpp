// Cost of a record that no consumer takes (one bit test) and of a record taken
// by one consumer that copies it into memory, next to formatting the same text
// with plain snprintf, which is what a caller without the log core would pay.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Os/ZetLog.h"

namespace {

struct MemoryConsumer {
    ZetLogConsumer consumer;
    char last[ZET_LOG_MESSAGE_SIZE];
    size_t records;
};

void Keep(ZetLogConsumer *consumer, const ZetLogRecord *record) {
    auto *self = static_cast<MemoryConsumer *>(consumer->context);
    strncpy(self->last, record->message, sizeof self->last - 1);
    ++self->records;
}

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

struct LogUp {
    ZetAllocator allocator{};
    MemoryConsumer memory{};
    ZetLogCategory category;

    explicit LogUp(const char *configuration) {
        ZetLogInitialize();
        category = ZetLogRegisterCategory("Bench", "Benchmark records");
        ZetAllocatorConstruct(&allocator, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        ZetLogConsumerConstruct(&memory.consumer, Keep, &memory, &allocator);
        ZetLogConsumerConfigure(&memory.consumer, configuration, ZET_FALSE);
        ZetLogAddConsumer(&memory.consumer);
    }
    ~LogUp() {
        ZetLogRemoveConsumer(&memory.consumer);
        ZetLogConsumerDestruct(&memory.consumer);
        ZetLogUninitialize();
    }
};

// The consumer takes up to INFO: DEBUG records are the disabled case.
void BM_Log(benchmark::State &state, const char *configuration) {
    LogUp log(configuration);
    int i = 0;
    for (auto _ : state)
        ZET_LOG_DEBUG(log.category, "packet %d of %s", i++, "stream");
    benchmark::DoNotOptimize(log.memory.records);
}
BENCHMARK_CAPTURE(BM_Log, Disabled, "info");
BENCHMARK_CAPTURE(BM_Log, EnabledToMemory, "debug");

void BM_SnprintfOnly(benchmark::State &state) {
    char buffer[ZET_LOG_MESSAGE_SIZE];
    int i = 0;
    for (auto _ : state) {
        snprintf(buffer, sizeof buffer, "packet %d of %s", i++, "stream");
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_SnprintfOnly);

} // namespace

BENCHMARK_MAIN();
