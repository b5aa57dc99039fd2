// How much repetition the longest tests do. Under a sanitizer every check of
// those tests still runs, over fewer repetitions of the same code paths: a
// sanitizer finds a fault on the first pass through a path, and the plain
// build keeps the full count for the statistics the repetitions serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(ZET_SANITIZE)
inline constexpr bool kZetTestSanitized = true;
#else
inline constexpr bool kZetTestSanitized = false;
#endif

// `plain` in a plain build, `sanitized` in a sanitized one.
constexpr uint32_t ZetTestWorkload(uint32_t plain, uint32_t sanitized) { return kZetTestSanitized ? sanitized : plain; }

// The plain build's cases, or the sanitized build's shorter list.
template <typename T, size_t N, size_t M>
constexpr std::span<const T> ZetTestWorkloadCases(const T (&plain)[N], const T (&sanitized)[M]) {
    return kZetTestSanitized ? std::span<const T>(sanitized) : std::span<const T>(plain);
}
