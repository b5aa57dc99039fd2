/*
 * Compares the packets that the proxy message encoders build, and the fields the decoders pick
 * out, with bytes written by hand, so no socket or server takes part. An expected packet is a
 * 16-byte header, optionally followed by a body, and encoder output passes through a wrapper that
 * copies it and frees the buffer at once. The decoder tests feed in good packets next to short,
 * empty and inconsistent ones and look at both the result and the output arguments. The fixture
 * starts the module around each test, and the last test adds further balanced starts on top of
 * that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "support/ZetLogCapture.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsNorvuProxyMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two big-endian 32-bit words followed by eight zero bytes from the resize. Type 2001 is 0x7D1, so
// the packet begins 00 00 07 D1.
Bytes Header(uint32_t type, uint32_t parameter) {
    Bytes b = {(uint8_t)(type >> 24),      (uint8_t)(type >> 16),      (uint8_t)(type >> 8),      (uint8_t)type,
               (uint8_t)(parameter >> 24), (uint8_t)(parameter >> 16), (uint8_t)(parameter >> 8), (uint8_t)parameter};
    b.resize(16, 0);
    return b;
}

// Takes the first part by value, so the caller's bytes stay unchanged and calls can be nested.
Bytes Cat(Bytes a, const std::string &text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

// Takes the encoder's buffer (null stays null) and releases it.
struct Encoded {
    // Kept apart from the bytes so that a refusal can be told from a buffer that merely holds
    // nothing.
    bool ok;
    Bytes bytes;
    explicit Encoded(ZetDataBuffer *b) : ok(b != nullptr) {
        if (b == nullptr)
            return;
        bytes.assign(ZetDataBufferGetDataConst(b), ZetDataBufferGetDataConst(b) + ZetDataBufferGetLength(b));
        // The copy above has to come first, since the data pointer belongs to the buffer released
        // here.
        ZetDataBufferDestruct(b);
    }
};

struct Text {
    ZetString s;
    explicit Text(const char *t) { ZetStringConstructCStr(&s, t, ZetAllocatorGetDefault()); }
    ~Text() { ZetStringDestruct(&s); }
    // Lets a test write &target where an encoder wants a ZetString pointer, without naming the
    // member.
    const ZetString *operator&() const { return &s; }
};

// Encoders and decoders use the default allocator: the module holds it up.
class NorvuProxyMessage : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetCsNorvuProxyInitialize()); }
    void TearDown() override { ZetCsNorvuProxyUninitialize(); }
};

TEST_F(NorvuProxyMessage, EncodersWriteTheWireBytes) {
    // Storage lent to one encoder after another. The wrapper releases the buffer inside its
    // constructor, so the next call may fill it again even while an earlier wrapper is alive.
    ZetDataBuffer b;
    Text target("10.0.0.5:443"), udpTarget("1.2.3.4:5"), empty("");
    const uint8_t three[3] = {7, 8, 9};

    Encoded open(ZetCsNorvuProxyMsgOpenTcp(&b, &target));
    ASSERT_TRUE(open.ok);
    EXPECT_EQ(open.bytes.size(), 28u);
    EXPECT_EQ(open.bytes, Cat(Header(2001, 0), "10.0.0.5:443"));
    EXPECT_EQ((Bytes(open.bytes.begin(), open.bytes.begin() + 4)), (Bytes{0x00, 0x00, 0x07, 0xD1}));

    // Creation carries the port as decimal text in the body, while replacement below carries it in
    // the parameter word: 6000 is 0x1770, hence 00 00 17 70.
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgCreateUdp(&b, 0)).bytes, Cat(Header(2004, 0), "0"));
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgCreateUdp(&b, 50000)).bytes, Cat(Header(2004, 0), "50000"));
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgStartUdp(&b)).bytes, Header(2005, 0));

    Encoded replace(ZetCsNorvuProxyMsgReplaceUdp(&b, 6000));
    EXPECT_EQ(replace.bytes, Header(20042, 6000));
    EXPECT_EQ((Bytes(replace.bytes.begin() + 4, replace.bytes.begin() + 8)), (Bytes{0x00, 0x00, 0x17, 0x70}));

    Encoded udp(ZetCsNorvuProxyMsgUdpData(&b, three, 3, &udpTarget));
    EXPECT_EQ(udp.bytes.size(), 28u);
    EXPECT_EQ(udp.bytes, Cat(Cat(Header(2007, 9), "1.2.3.4:5"), "\x07\x08\x09"));

    // The null entry claims 5 bytes and the empty one 0. Both add nothing, leaving "ab" and "cde".
    const ZetSocketBuffer list[] = {{"ab", 2}, {nullptr, 5}, {"", 0}, {"cde", 3}};
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgUdpDataFromBufs(&b, list, 4, &udpTarget)).bytes,
              Cat(Header(2007, 9), "1.2.3.4:5abcde"));

    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgTcpData(&b, "xy", 2, ZET_TRUE)).bytes, Cat(Header(2002, 0), "xy"));
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgTcpData(&b, "xy", 2, ZET_FALSE)).bytes, Cat(Header(20020, 0), "xy"));
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgPing(&b, 0xA1B2C3D4, ZET_TRUE)).bytes, Header(20091, 0xA1B2C3D4));
    EXPECT_EQ(Encoded(ZetCsNorvuProxyMsgPing(&b, 5, ZET_FALSE)).bytes, Header(20097, 5));

    // Refusals.
    const ZetSocketBuffer blanks[] = {{nullptr, 4}, {"", 0}};
    // A refused call returns null, so there is no buffer to release.
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgOpenTcp(&b, &empty)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgReplaceUdp(&b, 0)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgTcpData(&b, nullptr, 2, ZET_TRUE)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgTcpData(&b, "x", 0, ZET_TRUE)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgUdpData(&b, three, 0, &udpTarget)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgUdpData(&b, three, 3, &empty)).ok);
    // Entries that yield no bytes at all count as an empty datagram, although the list itself has
    // two elements.
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgUdpDataFromBufs(&b, blanks, 2, &udpTarget)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgUdpDataFromBufs(&b, list, 0, &udpTarget)).ok);
    EXPECT_FALSE(Encoded(ZetCsNorvuProxyMsgUdpDataFromBufs(&b, nullptr, 1, &udpTarget)).ok);
}

TEST_F(NorvuProxyMessage, HeaderDecodersRejectShortPackets) {
    const Bytes ping = Header(20092, 77);
    uint32_t parameter = 0;
    EXPECT_EQ(ZetCsNorvuProxyMsgGetType(ping.data(), ping.size()), 20092u);
    EXPECT_TRUE(ZetCsNorvuProxyMsgGetParameter(ping.data(), ping.size(), &parameter));
    EXPECT_EQ(parameter, 77u);
    // 15 bytes: no type that any handler accepts, no parameter, no body.
    parameter = 1;
    ZetSizeT length = 0;
    EXPECT_EQ(ZetCsNorvuProxyMsgGetType(ping.data(), 15), 0u);
    EXPECT_EQ(ZetCsNorvuProxyMsgGetType(nullptr, 16), 0u);
    EXPECT_FALSE(ZetCsNorvuProxyMsgGetParameter(ping.data(), 15, &parameter));
    EXPECT_FALSE(ZetCsNorvuProxyMsgGetParameter(nullptr, 16, &parameter));
    // Still the value set before the failing calls, so a refused decode leaves its output alone.
    EXPECT_EQ(parameter, 1u);
    // A complete header with nothing behind it is no data message either.
    EXPECT_EQ(ZetCsNorvuProxyMsgGetTcpData(ping.data(), 16, &length), nullptr);
    const Bytes data = Cat(Header(20020, 0), "hello");
    const uint8_t *body = ZetCsNorvuProxyMsgGetTcpData(data.data(), data.size(), &length);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(body), length), "hello");
}

TEST_F(NorvuProxyMessage, CreateAnswerNeedsABody) {
    const Bytes good = Cat(Header(20040, 0), "203.0.113.7:40000");
    ZetString text;
    ASSERT_TRUE(NorvuProxyGetUdpCreateSuccess(good.data(), good.size(), &text));
    EXPECT_STREQ(ZetStringCStr(&text), "203.0.113.7:40000");
    ZetStringDestruct(&text);
    const Bytes bare = Header(20040, 0);
    EXPECT_FALSE(NorvuProxyGetUdpCreateSuccess(bare.data(), bare.size(), &text));
    EXPECT_FALSE(NorvuProxyGetUdpCreateSuccess(bare.data(), 10, &text));
}

TEST_F(NorvuProxyMessage, UdpDataDecoderChecksTheTextLength) {
    struct Case {
        const char *name;
        uint32_t parameter;
        std::string body;
        bool ok;
        std::string text;
        std::string datagram;
    };
    const Case cases[] = {
        {"plain", 9, "1.2.3.4:5abc", true, "1.2.3.4:5", "abc"},
        {"text cut at its first space", 11, "1.2.3.4:5 xZ", true, "1.2.3.4:5", "Z"},
        {"one datagram byte", 3, "a:1D", true, "a:1", "D"},
        {"no datagram byte", 12, "1.2.3.4:5abc", false, "", ""},
        {"text past the packet", 13, "1.2.3.4:5abc", false, "", ""},
        {"huge text length", 0xFFFFFFFFu, "1.2.3.4:5abc", false, "", ""},
        {"no body", 0, "", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packet = Cat(Header(2007, c.parameter), c.body);
        ZetString text;
        ZetSizeT length = 0;
        const uint8_t *datagram = ZetCsNorvuProxyMsgGetUdpData(packet.data(), packet.size(), &length, &text);
        // Stops here on a mismatch, because the lines below read the datagram and release the
        // text, which only a successful decode provides.
        ASSERT_EQ(datagram != nullptr, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(std::string(ZetStringCStr(&text)), c.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(datagram), length), c.datagram);
        ZetStringDestruct(&text);
    }
}

TEST_F(NorvuProxyMessage, ModuleRegistersItsCategoryOnEveryStart) {
    ZetLogCapture capture;
    // Each start in this test is paired with its own stop, which leaves the fixture's start for
    // TearDown to undo.
    ASSERT_TRUE(ZetCsNorvuProxyInitialize());
    ASSERT_TRUE(ZetCsNorvuProxyInitialize());
    EXPECT_NE(gZetCsNorvuProxyLogCategory, ZET_LOG_CATEGORY_INVALID);
    EXPECT_EQ(ZetLogGetCategoryId("ZetCsNorvuProxy"), gZetCsNorvuProxyLogCategory);
    ZetCsNorvuProxyUninitialize();
    ZetCsNorvuProxyUninitialize();
    // The category outlives the module and is found again on the next start.
    const ZetLogCategory first = gZetCsNorvuProxyLogCategory;
    ASSERT_TRUE(ZetCsNorvuProxyInitialize());
    EXPECT_EQ(gZetCsNorvuProxyLogCategory, first);
    ZetCsNorvuProxyUninitialize();
}

} // namespace
