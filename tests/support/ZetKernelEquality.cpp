// The arena of the kernel equality harness: seeded draws and guarded buffers.
#include "support/ZetKernelEquality.h"

#include <cstring>

// Draws named random values and buffers from one seeded generator, then compares two arenas byte
// by byte. Bytes, Words, Scratch and Plane all get their memory from Allocate, which puts guard
// bytes around it and records it in buffers_. Each draw advances the shared generator, so two
// arenas with the same seed match only if both runs make the same draws in the same order. Compare
// relies on this and pairs the buffers by position.
int32_t ZetKernelArena::Pick(const char *name, int32_t low, int32_t high) {
    const int32_t value = std::uniform_int_distribution<int32_t>(low, high)(random_);
    description_ += (description_.empty() ? "" : " ") + std::string(name) + "=" + std::to_string(value);
    return value;
}

uint8_t *ZetKernelArena::Allocate(const char *name, size_t userSize, size_t elementSize, int32_t pitch) {
    auto buffer = std::make_unique<Buffer>();
    buffer->name = name;
    // Clearing the low bits keeps elements aligned to their own size, which must be a power of
    // two. With 2-byte elements a draw of 7 becomes offset 6, while the description still shows 7.
    const size_t offset = (size_t)Pick((std::string(name) + ".offset").c_str(), 0, 15) & ~(elementSize - 1);
    buffer->userStart = kGuardBytes + offset;
    buffer->userSize = userSize;
    buffer->elementSize = elementSize;
    buffer->pitch = pitch;
    // The vector's storage is 16-byte aligned, so the offset is the misalignment.
    buffer->bytes.resize(buffer->userStart + userSize + kGuardBytes);
    // Guards get random contents too, so a stray write of some constant is unlikely to match what
    // was there.
    for (uint8_t &byte : buffer->bytes)
        byte = (uint8_t)random_();
    uint8_t *user = buffer->bytes.data() + buffer->userStart;
    buffers_.push_back(std::move(buffer));
    return user;
}

uint8_t *ZetKernelArena::Bytes(const char *name, size_t size, uint8_t low, uint8_t high, int32_t pitch) {
    uint8_t *user = Allocate(name, size, 1, pitch);
    // Drawn as int32_t because the standard distribution is not defined for 8-bit types.
    std::uniform_int_distribution<int32_t> values(low, high);
    for (size_t i = 0; i < size; ++i)
        user[i] = (uint8_t)values(random_);
    return user;
}

int16_t *ZetKernelArena::Words(const char *name, size_t count, int16_t low, int16_t high, int32_t pitch) {
    // count is in elements and Allocate takes bytes; the pitch stays in elements.
    uint8_t *user = Allocate(name, count * sizeof(int16_t), sizeof(int16_t), pitch);
    std::uniform_int_distribution<int32_t> values(low, high);
    for (size_t i = 0; i < count; ++i) {
        const int16_t value = (int16_t)values(random_);
        memcpy(user + i * sizeof(int16_t), &value, sizeof value);
    }
    return reinterpret_cast<int16_t *>(user);
}

uint8_t *ZetKernelArena::Scratch(const char *name, size_t size) {
    uint8_t *user = Bytes(name, size);
    // The buffer just allocated is the last in the list.
    buffers_.back()->compared = false;
    return user;
}

uint8_t *ZetKernelArena::Plane(const char *name, int32_t width, int32_t rows, int32_t *pitch, uint8_t low,
                               uint8_t high) {
    *pitch = width + Pick((std::string(name) + ".spare").c_str(), 0, 17);
    // A negative row count only affects the size through its absolute value, and the returned
    // pointer is still the lowest address. Width 5, spare 3 and rows -3 give pitch 8 and 24 bytes.
    const int32_t count = rows < 0 ? -rows : rows;
    return Bytes(name, (size_t)*pitch * (size_t)count, low, high, *pitch);
}

std::string ZetKernelArena::Compare(const ZetKernelArena &expected, const ZetKernelArena &actual) {
    if (expected.buffers_.size() != actual.buffers_.size())
        return "the two runs drew different buffers";
    for (size_t b = 0; b < expected.buffers_.size(); ++b) {
        const Buffer &e = *expected.buffers_[b];
        const Buffer &a = *actual.buffers_[b];
        // A different size or start means the draws diverged, and comparing bytes would then say
        // nothing about the routine.
        if (e.bytes.size() != a.bytes.size() || e.userStart != a.userStart)
            return "buffer " + e.name + " drawn differently in the two runs";
        for (size_t i = 0; i < e.bytes.size(); ++i) {
            const bool inside = i >= e.userStart && i < e.userStart + e.userSize;
            if (e.bytes[i] == a.bytes[i] || (inside && !e.compared))
                continue;
            // Signed, so the last guard byte before the buffer is reported as -1.
            const long position = (long)i - (long)e.userStart;
            std::string where = "buffer " + e.name + " byte " + std::to_string(position);
            if (position < 0) {
                where += " (guard before the buffer)";
            } else if ((size_t)position >= e.userSize) {
                where += " (guard after the buffer)";
            } else if (e.pitch > 0) {
                // Converts bytes to elements first: byte 37 of 16-bit data is element 18, which at
                // pitch 8 is row 2, column 2.
                const long element = position / (long)e.elementSize;
                where += " (row " + std::to_string(element / e.pitch) + ", column " +
                         std::to_string(element % e.pitch) + ")";
            }
            return where + ": " + std::to_string(a.bytes[i]) + ", expected " + std::to_string(e.bytes[i]);
        }
    }
    return "";
}
