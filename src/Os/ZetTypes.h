// Scalar conventions shared by every engine module: the one-byte boolean,
// sizes, nanosecond time, and the printf-format attribute for log-style calls.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t ZetBool;
#define ZET_TRUE ((ZetBool)1)
#define ZET_FALSE ((ZetBool)0)

// Sizes are pointer-sized here so that no length is ever truncated on LP64.
typedef size_t ZetSizeT;

// Signed 64-bit nanoseconds: monotonic for scheduling, since 1970 for stamps.
typedef int64_t ZetTime;
#define ZET_TIME_INFINITE ((ZetTime)INT64_MAX)

typedef unsigned int ZetUint;
typedef int ZetInt;
typedef uint32_t ZetUint32;
typedef void *ZetVoidPtr;

#define ZET_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

#define ZET_COUNTOF(a) (sizeof(a) / sizeof((a)[0]))
