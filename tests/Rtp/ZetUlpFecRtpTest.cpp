/*
 * Tests the building blocks of ULP FEC: the XOR kernels, building and writing a FEC packet, the
 * sender that groups media packets, and parsing and recovery. Expected payloads come from
 * ZetRfc5109Payload, which works on wire bytes alone, so the packet code is not checked against
 * itself. The kernel test replaces the process-wide CPUID function and must put it back. The
 * packet tests share a fixture whose packet_ is constructed before each test and destructed after
 * it; tests that loop over building cases rebuild it in between.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Os/ZetCpu.h"
#include "Rtp/ZetUlpFecRtp.h"
#include "ZetUlpFecTestSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// A global, because the CPUID hook is a plain function without user data.
bool gReportSse2 = true;

// Answers like a CPU that has leaves 0 and 1 only. Leaf 0 reports the highest leaf in EAX, and bit
// 26 of EDX in leaf 1 is the SSE2 flag. Everything else reads as zero.
ZetBool FakeCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    registers[0] = registers[1] = registers[2] = registers[3] = 0;
    if (leaf == 0)
        registers[0] = 1;
    if (leaf == 1)
        registers[3] = gReportSse2 ? 1u << 26 : 0;
    return ZET_TRUE;
}

typedef void (*XorKernel)(uint8_t *, const uint8_t *, ZetSizeT);

// Every destination and source alignment 0..15 and every count 0..2048: the
// first count bytes become dst ^ src (computed here byte by byte), the bytes
// after them stay.
::testing::AssertionResult XorSweep(XorKernel kernel) {
    // The guard is two 16-byte blocks, enough to notice a kernel that rounds the count up to a
    // full vector.
    constexpr size_t kMax = 2048, kGuard = 32;
    // A constant seed gives the same bytes on every run, so a reported failure can be repeated.
    std::mt19937 random(5109);
    // The arrays start on a 16-byte boundary, so an offset of 0 to 15 is the true alignment. The
    // extra 16 bytes make room for that shift.
    alignas(16) static uint8_t original[16 + kMax + kGuard], source[16 + kMax], expected[16 + kMax + kGuard];
    alignas(16) static uint8_t work[16 + kMax + kGuard];
    for (auto &b : original)
        b = (uint8_t)random();
    for (auto &b : source)
        b = (uint8_t)random();
    for (size_t da = 0; da < 16; ++da) {
        for (size_t sa = 0; sa < 16; ++sa) {
            // One expected image per alignment pair serves all counts, because byte i of the
            // result does not depend on the count.
            for (size_t i = 0; i < kMax + kGuard; ++i)
                expected[da + i] = (uint8_t)(original[da + i] ^ (i < kMax ? source[sa + i] : 0));
            for (size_t count = 0; count <= kMax; ++count) {
                // Restores just the bytes that are compared below, which keeps the 524544 kernel
                // calls of a sweep affordable.
                memcpy(work + da, original + da, count + kGuard);
                kernel(work + da, source + sa, count);
                // The first comparison checks the result, the second that the 32 bytes after it
                // kept their old values.
                if (memcmp(work + da, expected + da, count) != 0 ||
                    memcmp(work + da + count, original + da + count, kGuard) != 0)
                    return ::testing::AssertionFailure()
                           << "destination alignment " << da << " source alignment " << sa << " count " << count;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The flag and the fake function have to be in place before the initialize call, so that the
// kernel choice is made from them.
void ForceSse2(bool on) {
    gReportSse2 = on;
    ZetProcessorSetCpuidFunction(FakeCpuid);
    ZetUlpFecXorInitialize();
}

TEST(UlpFecXor, BothKernelsAndEitherSelectionGiveTheSameBytesForEveryAlignmentAndCount) {
    // The first two sweeps call the kernels by name, whatever the CPU reports. The loop below goes
    // through ZetUlpFecXor, whose kernel depends on the forced report.
    EXPECT_TRUE(XorSweep(ZetUlpFecXorBytes));
    EXPECT_TRUE(XorSweep(ZetUlpFecXorBytesSse2));
    for (bool on : {false, true}) {
        ForceSse2(on);
        EXPECT_TRUE(XorSweep(ZetUlpFecXor)) << "SSE2 reported " << on;
    }
    // The hook and the kernel choice outlive this test, so without these two calls later tests in
    // the process would run with the last forced setting.
    ZetProcessorSetCpuidFunction(nullptr);
    ZetUlpFecXorInitialize();
}

class UlpFecPacketTest : public ::testing::Test {
  protected:
    void SetUp() override { ZetUlpFecPacketConstruct(&packet_, allocator_); }
    void TearDown() override { ZetUlpFecPacketDestruct(&packet_); }

    // The parsed media packet is gone when this returns, so a later write() shows what packet_
    // itself has kept. False means the packet refused to join.
    bool add(const ZetFecMediaShape &shape) {
        ZetFecMedia media(ZetFecMediaWire(shape), allocator_);
        return ZetUlpFecPacketAddMediaPacket(&packet_, media.header(), media.payload()) != ZET_FALSE;
    }
    // Copies the output and releases it. Tests call this before and after a refused operation to
    // show that nothing changed.
    ZetBytes write() {
        ZetDataBuffer out{};
        EXPECT_TRUE(ZetUlpFecPacketWrite(&packet_, &out, allocator_));
        ZetBytes bytes = ZetBytesOf(&out);
        ZetDataBufferDestruct(&out);
        return bytes;
    }

    ZetTestAllocator allocator_;
    ZetUlpFecPacket packet_;
};

// Payloads written match the RFC 5109 computation over the wire bytes: mask
// length by the offsets, zero padding to the longest image, length recovery of
// the real lengths, headers with CSRCs and extensions, and the sequence wrap.
TEST_F(UlpFecPacketTest, WritesTheRfc5109PayloadOfItsPackets) {
    struct Case {
        const char *name;
        std::vector<ZetFecMediaShape> packets;
        // The lowest number in serial order, which need not be the first one added: in the last
        // case 30 joins after 50 and becomes the base, putting 50 at offset 20 and forcing the
        // long mask.
        uint16_t snBase;
        bool longMask;
        // The head, 14 or 18 bytes, plus the longest image, where an image is all that follows the
        // first 12 RTP bytes. The CSRC case gives 14 + 36 = 50, since CSRCs and extension count as
        // protected data.
        size_t size;
    } cases[] = {
        {"offsets within 16", {{100, 40}, {102, 40}, {115, 40}}, 100, false, 14 + 40},
        {"offset 16 needs the long mask", {{100, 40}, {116, 40}}, 100, true, 18 + 40},
        {"offset 47", {{100, 40}, {147, 40}}, 100, true, 18 + 40},
        {"different lengths", {{7, 10}, {8, 300, {}, {}, false, 1, 97, 1000}, {9, 0}}, 7, false, 14 + 300},
        {"csrcs and extensions",
         {{500, 20, {0xA1A2A3A4, 0xB1B2B3B4}, {0x10, 0x55, 0x66, 0x77}},
          {501, 25, {0xC1C2C3C4}},
          {503, 3, {}, {}, true, 1, 120, 0xFFFFFFFF}},
         500,
         false,
         14 + 8 + 4 + 4 + 20}, // two CSRCs, extension head and one word
        {"wrap",
         {{65530, 12}, {65531, 13}, {65533, 14}, {65535, 15}, {0, 16}, {2, 17}, {5, 18}},
         65530,
         false,
         14 + 18},
        {"base moves back", {{50, 10}, {30, 12}}, 30, true, 18 + 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already constructed packet_, so each round releases it first and leaves a
        // constructed one for the next round or TearDown.
        ZetUlpFecPacketDestruct(&packet_);
        ZetUlpFecPacketConstruct(&packet_, allocator_);
        std::vector<ZetBytes> wires;
        for (const ZetFecMediaShape &s : c.packets) {
            ASSERT_TRUE(add(s));
            wires.push_back(ZetFecMediaWire(s));
        }
        // The size is asked before writing and must match what is then written.
        EXPECT_EQ(ZetUlpFecPacketGetSize(&packet_), c.size);
        const ZetBytes written = write();
        EXPECT_EQ(written.size(), c.size);
        EXPECT_EQ(ZetHex(written), ZetHex(ZetRfc5109Payload(wires, c.snBase, c.longMask)));
    }
}

TEST_F(UlpFecPacketTest, WrappingNumbersTakeOffsetsFromTheBase) {
    const uint16_t seqs[] = {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5};
    for (uint16_t s : seqs)
        ASSERT_TRUE(add({s, 4}));
    EXPECT_EQ(packet_.snBase, 65530);
    // Offset 0 is bit 47, the top of the 48-bit mask, so twelve consecutive numbers fill the top
    // twelve bits.
    EXPECT_EQ(packet_.mask, 0xFFF000000000u); // offsets 0..11
    EXPECT_EQ(ZetUlpFecPacketGetFirstSeq(&packet_), 65530);
    EXPECT_EQ(ZetUlpFecPacketGetLastSeq(&packet_), 5);
    for (uint16_t s : seqs)
        EXPECT_TRUE(ZetUlpFecPacketProtects(&packet_, s)) << s;
    EXPECT_FALSE(ZetUlpFecPacketProtects(&packet_, 6));
    // 65529 lies just before the base, and as an unsigned 16-bit offset that is 65535, far outside
    // the mask.
    EXPECT_FALSE(ZetUlpFecPacketProtects(&packet_, 65529));
}

TEST_F(UlpFecPacketTest, JoinsOnlyWithinFortyEightNumbersAndOnce) {
    ASSERT_TRUE(add({1000, 8}));
    ASSERT_TRUE(add({1010, 8}));
    // The whole span counts, not the distance to the base alone. 1047 is offset 47 and fits, 1048
    // does not. 963 would become the new base with 1010 at offset 47, while 962 would put it at
    // 48. 33768 is exactly half the number space away from 1000. The question changes nothing, so
    // 1047 and 963 can both be told yes although they could not both join.
    struct Case {
        uint16_t seq;
        bool joins;
    } cases[] = {
        {1000, false}, {1010, false}, {1047, true}, {1048, false},  {963, true},
        {962, false},  {1001, true},  {0, false},   {33768, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZetUlpFecPacketCanAddMediaPacket(&packet_, c.seq) != ZET_FALSE, c.joins) << c.seq;
    // Mask and written bytes are saved to show that a refused packet leaves no trace. Adding 1010
    // twice would otherwise cancel its bytes out of the XOR.
    const uint64_t mask = packet_.mask;
    const ZetBytes before = write();
    EXPECT_FALSE(add({1048, 8}));
    EXPECT_FALSE(add({1010, 8}));
    EXPECT_EQ(packet_.mask, mask);
    EXPECT_EQ(write(), before);
}

TEST_F(UlpFecPacketTest, SenderClosesOnRefusalOrRequestAndListsEveryProtectingPacket) {
    ZetUlpFecSender sender;
    ZetUlpFecSenderConstruct(&sender, allocator_);
    ZetList_ZetSharedPtr completed, protecting;
    ZetList_ZetSharedPtrConstructDefault(&completed, allocator_);
    ZetList_ZetSharedPtrConstructDefault(&protecting, allocator_);
    // Run in order against one sender, with completedAfter as the running total of closed packets.
    // The groups become {100, 147}, {148, 149}, {150} and a second {150}, which is still open at
    // the end.
    struct Step {
        uint16_t seq;
        bool close;
        size_t completedAfter;
    } steps[] = {
        {100, false, 0}, {147, false, 0}, // offset 47 joins
        {148, false, 1},                  // offset 48 closes, 148 starts the next
        {149, true, 2},                   // the close flag
        {150, false, 2}, {150, false, 3}, // an already protected number closes too
    };
    // Plain pointers, used to compare identity. The protecting list is still alive while they are
    // compared.
    std::vector<const void *> owners;
    for (const Step &s : steps) {
        ZetFecMedia media(ZetFecMediaWire({s.seq, 10}), allocator_);
        ASSERT_TRUE(
            ZetUlpFecSenderAddMediaPacket(&sender, media.header(), media.payload(), s.close, &protecting, &completed));
        EXPECT_EQ(ZetList_ZetSharedPtrSize(&completed), s.completedAfter) << s.seq;
    }
    for (auto *n = ZetList_ZetSharedPtrBegin(&protecting); n != ZetList_ZetSharedPtrEnd(&protecting); n = n->next)
        owners.push_back(ZetSharedPtrGet(&n->value));
    // One entry per step: the list grows with each media packet, including those that close a
    // group.
    ASSERT_EQ(owners.size(), 6u);
    std::vector<std::pair<uint16_t, uint64_t>> closed;
    for (auto *n = ZetList_ZetSharedPtrBegin(&completed); n != ZetList_ZetSharedPtrEnd(&completed); n = n->next) {
        const auto *p = static_cast<const ZetUlpFecPacket *>(ZetSharedPtrGet(&n->value));
        closed.push_back({p->snBase, p->mask});
    }
    // Offsets 0 and 47 set the highest and lowest mask bits, offsets 0 and 1 the top two, and a
    // lone packet the top bit.
    const std::vector<std::pair<uint16_t, uint64_t>> expectedClosed = {
        {100, 0x800000000001u}, {148, 0xC00000000000u}, {150, 0x800000000000u}};
    EXPECT_EQ(closed, expectedClosed);
    // Each media packet travels with the FEC packet that protects it.
    EXPECT_EQ(owners[0], owners[1]);
    // The close flag takes effect after 149 has joined, so 149 still shares the packet of 148.
    EXPECT_EQ(owners[2], owners[3]);
    EXPECT_NE(owners[1], owners[2]);
    // The repeated 150 cannot join the group that already protects it, so it starts another one.
    EXPECT_NE(owners[4], owners[5]);
    ZetList_ZetSharedPtrDestruct(&protecting);
    ZetList_ZetSharedPtrDestruct(&completed);
    ZetUlpFecSenderDestruct(&sender);
}

TEST_F(UlpFecPacketTest, ParsesPayloadsAndRefusesShortOrTruncatedOnes) {
    ZetLogCapture capture;
    // In these payloads 0x40 in byte 0 selects the long mask and so an 18-byte head, bytes 2 and 3
    // hold the base 9, and bytes 10 and 11 the data length. A short mask lands in the upper 16 of
    // the 48 bits: 0x8001 becomes 0x800100000000. The cut data case announces 3 bytes and brings
    // 2; the extra case announces 1 and brings 4, leaving 3.
    struct Case {
        const char *name;
        ZetBytes payload;
        bool accepted;
        uint64_t mask;
        size_t dataLength;
        size_t extra;
    } cases[] = {
        {"13 bytes", ZetBytes(13, 0), false, 0, 0, 0},
        {"14 bytes, short mask, no data",
         {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01},
         true,
         0x800100000000u,
         0,
         0},
        {"long mask cut", {0x40, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01}, false, 0, 0, 0},
        {"long mask",
         {0x40, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0x80, 0x01, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB},
         true,
         0x800112345678u,
         2,
         0},
        {"data cut", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 3, 0x80, 0x00, 1, 2}, false, 0, 0, 0},
        {"extra bytes", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0x00, 1, 2, 3, 4}, true, 0x800000000000u, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One capture serves all cases, so it is emptied to count the lines of this case alone.
        capture.clear();
        ZetTestBuffer payload(c.payload, allocator_);
        ZetUlpFecPacket parsed;
        const bool accepted = ZetUlpFecPacketConstructFromPayload(&parsed, payload) != nullptr;
        EXPECT_EQ(accepted, c.accepted);
        if (accepted) {
            EXPECT_EQ(parsed.snBase, 9);
            EXPECT_EQ(parsed.mask, c.mask);
            EXPECT_EQ(parsed.data.length, c.dataLength);
            if (c.dataLength > 0) {
                // The data must point into the received payload, not at a copy. In the extra bytes
                // case it starts at 18 - 3 - 1 = 14, right after the short head.
                EXPECT_EQ(parsed.data.data, payload.get()->data + c.payload.size() - c.extra - c.dataLength);
            }
        }
        const std::string line =
            "Ignoring FEC layers 1+ (" + std::to_string(c.extra) + " extra bytes) in ULP FEC packet";
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, line), c.extra > 0 ? 1u : 0u);
        // Runs after a refused payload too, so a failed construct has to leave an object that can
        // be destructed.
        ZetUlpFecPacketDestruct(&parsed);
    }
}

TEST_F(UlpFecPacketTest, HeaderUpdatesKeepTheFecConsistentOrChangeNothing) {
    ZetFecMediaShape first{20, 30, {}, {0x10, 1, 2, 3}};
    ZetFecMediaShape second{21, 10};
    ASSERT_TRUE(add(first));
    ASSERT_TRUE(add(second));
    // Stands for the header currently inside the FEC. The accepted case therefore comes last:
    // after it, this header would no longer be the one that was added.
    ZetFecMedia oldMedia(ZetFecMediaWire(first), allocator_);
    struct Case {
        const char *name;
        ZetFecMediaShape replacement;
        bool accepted;
    } cases[] = {
        {"other size", {20, 30, {}, {0x10, 1, 2, 3, 0x20, 5, 6, 7}}, false},
        {"other number", {22, 30, {}, {0x10, 9, 9, 9}}, false},
        {"same size", {20, 30, {}, {0x10, 9, 8, 7}, false, 1, 100, 77}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ZetBytes before = write();
        ZetFecMedia newMedia(ZetFecMediaWire(c.replacement), allocator_);
        EXPECT_EQ(ZetUlpFecPacketUpdateMediaHeader(&packet_, oldMedia.header(), newMedia.header()) != ZET_FALSE,
                  c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(write(), before);
            continue;
        }
        // The payload of the new header is the old one: the FEC now protects that packet.
        ZetBytes updated = ZetFecMediaWire(c.replacement);
        // Generated payload bytes depend on number and position alone, so the replacement's wire
        // carries the same payload as the first packet and can be used for the expected result.
        EXPECT_EQ(ZetHex(write()), ZetHex(ZetRfc5109Payload({updated, ZetFecMediaWire(second)}, 20, false)));
    }
    ZetFecMedia outside(ZetFecMediaWire({30, 10}), allocator_);
    // Old and new header are identical here, so the refusal can only come from 30 not being
    // protected.
    EXPECT_FALSE(ZetUlpFecPacketUpdateMediaHeader(&packet_, outside.header(), outside.header()));
}

// A FEC packet parsed from the RFC payload, with every packet but one
// subtracted, gives back the lost packet's wire bytes.
TEST_F(UlpFecPacketTest, RecoversTheLostPacketWithCsrcsAndExtension) {
    struct Case {
        const char *name;
        std::vector<ZetFecMediaShape> packets;
        size_t lost;
    } cases[] = {
        {"csrcs and extension",
         {{40, 50}, {41, 30, {0xDEADBEEF, 0x01020304}, {0x21, 0xAA, 0xBB, 0x00, 0x32, 1, 2, 3}, false, 1, 101, 9000}},
         1},
        {"bare extension head", {{40, 5, {}, {}, true, 0, 99, 3}, {42, 60}}, 0},
        {"plain, shorter than the others", {{7, 100}, {8, 10, {}, {}, false, 1, 0, 0xFFFFFFFF}, {9, 70}}, 1},
        {"empty payload", {{7, 0}, {8, 20}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ZetBytes> wires;
        for (const ZetFecMediaShape &s : c.packets)
            wires.push_back(ZetFecMediaWire(s));
        // The short mask is enough because the offsets in these cases are at most 2, and the first
        // packet is the base.
        ZetTestBuffer fecPayload(ZetRfc5109Payload(wires, c.packets[0].seq, false), allocator_);
        ZetUlpFecPacket fec;
        ASSERT_NE(ZetUlpFecPacketConstructFromPayload(&fec, fecPayload), nullptr);
        for (size_t i = 0; i < wires.size(); ++i) {
            if (i == c.lost)
                continue;
            ZetFecMedia media(wires[i], allocator_);
            // While two or more protected packets are still in the XOR they cannot be told apart.
            EXPECT_FALSE(ZetUlpFecPacketIsRecoverable(&fec));
            EXPECT_TRUE(ZetUlpFecPacketSubtractMediaPacket(&fec, media.header(), media.payload()));
            // A second subtraction must be refused, because XORing the same bytes again would put
            // the packet back in.
            EXPECT_FALSE(ZetUlpFecPacketSubtractMediaPacket(&fec, media.header(), media.payload()));
        }
        ASSERT_TRUE(ZetUlpFecPacketIsRecoverable(&fec));
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        ZetDataBuffer payload{};
        // The SSRC is passed in because the recovery fields cover the first 8 header bytes and the
        // length, and the SSRC lies outside them.
        ASSERT_TRUE(ZetUlpFecPacketRecoverMediaPacket(&fec, c.packets[c.lost].ssrc, &header, &payload));
        ZetBytes rebuilt(ZetRtpHeaderGetSize(&header));
        ZetRtpHeaderWrite(&header, rebuilt.data());
        const ZetBytes body = ZetBytesOf(&payload);
        rebuilt.insert(rebuilt.end(), body.begin(), body.end());
        EXPECT_EQ(ZetHex(rebuilt), ZetHex(wires[c.lost]));
        const ZetFecMediaShape &lost = c.packets[c.lost];
        // CSRCs and extension precede the payload in the protected data. For packet 41 they take 8
        // + 4 + 8 = 20 bytes, so the pointers are equal only for packets without them.
        if (lost.csrcs.empty() && !lost.extensionFlag && lost.extension.empty()) {
            EXPECT_EQ(payload.data, fec.data.data); // a view of the data's first bytes
        }
        ZetRtpHeaderDestruct(&header);
        ZetDataBufferDestruct(&payload);
        ZetUlpFecPacketDestruct(&fec);
    }
}

// Hostile recovery fields never read past the data.
TEST_F(UlpFecPacketTest, RecoveryRefusesFieldsThatRunPastTheData) {
    struct Case {
        const char *name;
        uint8_t byte0;
        uint16_t lengthRecovery;
        ZetBytes data;
    } cases[] = {
        {"length recovery past the data", 0x00, 5, {1, 2, 3, 4}},
        {"csrc past the data", 0x02, 4, {1, 2, 3, 4}},
        {"extension head past the data", 0x10, 2, {1, 2}},
        {"extension words past the data", 0x10, 8, {0xBE, 0xDE, 0x00, 0x02, 0, 0, 0, 0}},
        {"length ends inside the header part", 0x01, 2, {1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The mask 0x8000 protects packet 5 alone, so it is recoverable at once and the recovery
        // fields are taken as they stand, with nothing to subtract.
        ZetBytes wire = {c.byte0,
                         0,
                         0,
                         5,
                         0,
                         0,
                         0,
                         0,
                         (uint8_t)(c.lengthRecovery >> 8),
                         (uint8_t)c.lengthRecovery,
                         0,
                         (uint8_t)c.data.size(),
                         0x80,
                         0};
        wire.insert(wire.end(), c.data.begin(), c.data.end());
        ZetTestBuffer fecPayload(wire, allocator_);
        ZetUlpFecPacket fec;
        // Parsing has to succeed, since the announced data length agrees with the data. The
        // contradiction shows up at recovery.
        ASSERT_NE(ZetUlpFecPacketConstructFromPayload(&fec, fecPayload), nullptr);
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        ZetDataBuffer payload{};
        EXPECT_FALSE(ZetUlpFecPacketRecoverMediaPacket(&fec, 1, &header, &payload));
        ZetRtpHeaderDestruct(&header);
        ZetDataBufferDestruct(&payload);
        ZetUlpFecPacketDestruct(&fec);
    }
}

} // namespace
