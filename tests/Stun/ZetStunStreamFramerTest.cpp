/*
 * Feeds STUN messages through a framer into a Sink and checks where it cuts them. The length field
 * counts only the body behind the 20-byte header, so a message is delivered once both have
 * arrived. A malformed header fails the feed and logs an error; sending adds nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "Stun/ZetStunStreamFramer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetStreamFramerTestHelpers.h"
#include "support/ZetTestAllocator.h"

namespace {

using namespace framer_test;

TEST(StunFramer, CutsMessagesByTheirHeaderLength) {
    ZetTestAllocator allocator;
    ZetStunStreamFramer f;
    ASSERT_NE(ZetStunStreamFramerConstruct(&f, allocator), nullptr);
    Sink sink;
    std::string header(20, '\0');
    header[0] = 0x00;
    header[1] = 0x01;
    ASSERT_TRUE(Feed(&f.baseFramer, header, &sink));
    ASSERT_EQ(sink.deliveries.size(), 1u);
    EXPECT_EQ(sink.deliveries[0].data.size(), 20u);
    std::string withBody = header;
    // Low byte of the big-endian length: 20 + 8 = 28 bytes, so delivery waits for "5678".
    withBody[3] = 8;
    ASSERT_TRUE(Feed(&f.baseFramer, withBody + "1234", &sink));
    EXPECT_EQ(sink.deliveries.size(), 1u) << "24 of 28 bytes: waits";
    ASSERT_TRUE(Feed(&f.baseFramer, "5678", &sink));
    ASSERT_EQ(sink.deliveries.size(), 2u);
    EXPECT_EQ(sink.deliveries[1].data.size(), 28u);
    TransportLog log;
    ZetLogCapture capture;
    EXPECT_FALSE(Feed(&f.baseFramer, std::string("\x80\x01\x00\x00", 4), &sink));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_ERROR, "Malformed packet on STUN packet stream"), 1u);
    Sent sent;
    ASSERT_TRUE(ZetStreamFramerSend(&f.baseFramer, "raw", 3, ZET_FALSE, Capture, &sent));
    EXPECT_EQ(sent.bytes, "raw") << "nothing is added on sending";
    ZetStunStreamFramerDestruct(&f);
}

} // namespace
