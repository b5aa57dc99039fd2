#include <gtest/gtest.h>

#include <cstring>

#include "app/NorvuClient.h"

// Filled by the C99 unit of this test program.
extern "C" void NorvuClientHeaderFillFromC(NorvuClientPrivateRequest *envelope, NorvuClientOutEventMouse_ *mouse,
                                           NorvuClientPrivateOutEventWsoapGuestLink *guestLink);

namespace {

template <typename T> T ReadAt(const void *record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
    return value;
}

// The offsets below are the ones of the interface, worked out by hand; the
// records were written by the C compiler and are read here as plain bytes.
TEST(NorvuClientHeader, RecordsWrittenInCReadAtTheInterfaceOffsets) {
    NorvuClientPrivateRequest envelope;
    NorvuClientOutEventMouse_ mouse;
    NorvuClientPrivateOutEventWsoapGuestLink guestLink;
    NorvuClientHeaderFillFromC(&envelope, &mouse, &guestLink);

    EXPECT_EQ(ReadAt<uint32_t>(&envelope, 0), 300101u);
    EXPECT_EQ(ReadAt<uint64_t>(&envelope, 4), 0x1122334455667788u);
    EXPECT_EQ(ReadAt<uint32_t>(&envelope, 12), 16u);
    EXPECT_EQ(ReadAt<uint32_t>(&envelope, 16), 7u);

    EXPECT_EQ(ReadAt<uint32_t>(&mouse, 0), 1u);
    EXPECT_EQ(ReadAt<uint32_t>(&mouse, 4), 2u);
    EXPECT_EQ(ReadAt<int32_t>(&mouse, 8), -3);
    EXPECT_EQ(ReadAt<int32_t>(&mouse, 12), 4);
    EXPECT_EQ(ReadAt<uint8_t>(&mouse, 18), 0u);
    EXPECT_EQ(ReadAt<uint8_t>(&mouse, 19), 1u);
    EXPECT_EQ(ReadAt<int32_t>(&mouse, 28), -5);

    EXPECT_EQ(ReadAt<uint32_t>(&guestLink, 0), 53u);
    EXPECT_EQ(ReadAt<uint8_t>(&guestLink, 20), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&guestLink) + 579, "guest");
    EXPECT_EQ(ReadAt<uint32_t>(&guestLink, 1792), 4u);
    EXPECT_EQ(ReadAt<uint32_t>(&guestLink, 1796), 8u);
}

} // namespace
