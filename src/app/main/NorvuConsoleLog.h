// The driver's console log consumer: one line per record on a stdio stream,
// "time|LEVEL|category|thread|message" with the local time to the millisecond.
#pragma once

#include <cstdio>

#include "Os/ZetLog.h"

// The stream is kept as the consumer's context; configure and add it as usual.
ZetLogConsumer *NorvuConsoleLogConstruct(ZetLogConsumer *consumer, FILE *stream, ZetAllocator *allocator);
void NorvuConsoleLogDestruct(ZetLogConsumer *consumer);
