// Randomized equality harness for routine tables with a portable and vector
// versions (video kernels, codec routines). A slot's run function draws its
// geometry and buffers from an arena; the harness runs it on the reference
// table and on the candidate table with arenas made from the same seed, then
// compares the result and every byte of every buffer, guard bytes around each
// buffer included. A failure names the seed, the case and the drawn values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

class ZetKernelArena {
  public:
    static constexpr size_t kGuardBytes = 64;

    explicit ZetKernelArena(uint64_t seed) : random_(seed) {}
    ZetKernelArena(const ZetKernelArena &) = delete;
    ZetKernelArena &operator=(const ZetKernelArena &) = delete;

    // A random value in [low, high], recorded under its name for the report.
    int32_t Pick(const char *name, int32_t low, int32_t high);
    // A random flag (recorded).
    bool Flag(const char *name) { return Pick(name, 0, 1) != 0; }
    // `size` random bytes in [low, high], starting 0..15 bytes past a 16-byte
    // boundary, with random guard bytes before and after. A pitch, when given,
    // lets the report name the row and column of a difference.
    uint8_t *Bytes(const char *name, size_t size, uint8_t low = 0, uint8_t high = 255, int32_t pitch = 0);
    // The same for 16-bit elements (pitch in elements).
    int16_t *Words(const char *name, size_t count, int16_t low = INT16_MIN, int16_t high = INT16_MAX,
                   int32_t pitch = 0);
    // A work area whose contents are the routine's own business (only the
    // vector versions use some): its guard bytes are compared, its bytes not.
    uint8_t *Scratch(const char *name, size_t size);
    // A plane of |rows| rows of `width` samples: the pitch is width plus 0..17
    // spare bytes (so odd and unaligned), stored in *pitch.
    uint8_t *Plane(const char *name, int32_t width, int32_t rows, int32_t *pitch, uint8_t low = 0,
                   uint8_t high = 255);

    // The drawn values, e.g. "width=5 height=-3 src.offset=7".
    std::string Describe() const { return description_; }
    // "" when both arenas hold the same bytes, else where the first difference lies.
    static std::string Compare(const ZetKernelArena &expected, const ZetKernelArena &actual);

  private:
    struct Buffer {
        std::string name;
        std::vector<uint8_t> bytes; // guard, offset, user bytes, guard
        size_t userStart;
        size_t userSize;
        size_t elementSize;
        int32_t pitch;
        bool compared = true; // false: only the guards are compared
    };
    uint8_t *Allocate(const char *name, size_t userSize, size_t elementSize, int32_t pitch);

    std::mt19937_64 random_;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::string description_;
};

// Runs one case on a table; returns the routine's result (0 for none).
template <typename Table> using ZetKernelRun = std::function<uint64_t(const Table &, ZetKernelArena &)>;

// `cases` seeded cases; success when the candidate matches the reference in
// every result and every byte.
template <typename Table>
::testing::AssertionResult ZetKernelsAgree(const Table &reference, const Table &candidate, const ZetKernelRun<Table> &run,
                                           uint64_t seed, int cases) {
    for (int i = 0; i < cases; ++i) {
        const uint64_t caseSeed = seed * 1000003u + (uint64_t)i;
        ZetKernelArena expected(caseSeed);
        ZetKernelArena actual(caseSeed);
        const uint64_t expectedResult = run(reference, expected);
        const uint64_t actualResult = run(candidate, actual);
        std::string difference = ZetKernelArena::Compare(expected, actual);
        if (difference.empty() && expectedResult != actualResult)
            difference = "result " + std::to_string(actualResult) + ", expected " + std::to_string(expectedResult);
        if (!difference.empty()) {
            return ::testing::AssertionFailure() << "seed " << seed << " case " << i << " (" << expected.Describe()
                                                 << "): " << difference;
        }
    }
    return ::testing::AssertionSuccess();
}
