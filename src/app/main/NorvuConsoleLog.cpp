// The driver's console log consumer. It runs under the log lock, so lines
// from different threads never interleave.
#include "NorvuConsoleLog.h"

#include "Os/ZetTime.h"

namespace {

// Passing a null pointer to %s is undefined, so a missing text prints as nothing.
const char *Text(const char *text) { return text != nullptr ? text : ""; }

void Write(ZetLogConsumer *consumer, const ZetLogRecord *record) {
    FILE *stream = static_cast<FILE *>(consumer->context);
    if (!consumer->decorated) {
        fprintf(stream, "%s\n", Text(record->message));
        return;
    }
    char time[64] = "";
    ZetGregorianTime local;
    // A time that cannot be converted or formatted leaves the field empty; the record is still
    // written.
    if (ZetTimeToLocalSystemTime(&local, record->time) == nullptr ||
        ZetGregorianTimeFormat(&local, time, sizeof time) == nullptr)
        time[0] = '\0';
    // The width pads and the precision cuts, so category and thread keep 15 columns: a
    // 20-character thread name loses its last five.
    fprintf(stream, "%s|%-5s|%-15.15s|%-15.15s|%s\n", time, Text(ZetLogLevelGetName(record->level)),
            Text(ZetLogGetCategoryName(record->category)), Text(record->threadName), Text(record->message));
    fflush(stream);
}

} // namespace

ZetLogConsumer *NorvuConsoleLogConstruct(ZetLogConsumer *consumer, FILE *stream, ZetAllocator *allocator) {
    return ZetLogConsumerConstruct(consumer, Write, stream, allocator);
}

void NorvuConsoleLogDestruct(ZetLogConsumer *consumer) { ZetLogConsumerDestruct(consumer); }
