/*
 * Exercises a STUN encoder and decoder through Google Test, using messages built with the
 * library's own constructors and wire bytes put together by hand. The helpers at the top lay out
 * headers and attributes, and OpenSSL's HMAC and zlib's CRC-32 supply independent values to
 * compare against. Most tests go through the fixture's Decode, which fills one packet buffer and
 * one message; a test that decodes repeatedly has to release both before the next call. TearDown
 * releases whatever is still held and then demands that the fixture's allocator has no live
 * blocks, so a leak in a passing code path still fails the test.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Stun/ZetStun.h"
#include "Stun/ZetStunMessage.h"
#include "Stun/ZetStunMessageInternal.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetStunTestModule.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the high byte first, the network order STUN uses: 0x8023 becomes 0x80, 0x23.
void Put16(Bytes &b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// A header for type with the transaction ID cookie + 0x01..0x0C, then body.
Bytes Message(uint16_t type, const Bytes &body) {
    Bytes b;
    Put16(b, type);
    // The length field counts the body without the 20 header bytes. The body is not inspected, so
    // malformed attributes can be wrapped in a well-formed header.
    Put16(b, (uint16_t)body.size());
    for (uint8_t c : {0x21, 0x12, 0xA4, 0x42})
        b.push_back(c);
    for (uint8_t i = 1; i <= 12; ++i)
        b.push_back(i);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes Attribute(uint16_t type, const Bytes &value) {
    Bytes b;
    Put16(b, type);
    // Records the length of the value before padding, as STUN requires: a 3-byte value is
    // announced as 3 although the attribute takes 8 bytes.
    Put16(b, (uint16_t)value.size());
    b.insert(b.end(), value.begin(), value.end());
    // The 4-byte attribute header is already a multiple of four, so padding the whole attribute
    // pads the value by the same amount.
    while (b.size() % 4 != 0)
        b.push_back(0);
    return b;
}

// Copies the bytes out, so the result stays usable after the buffer is destructed.
Bytes ToBytes(const ZetDataBuffer *b) {
    return Bytes(ZetDataBufferGetDataConst(b), ZetDataBufferGetDataConst(b) + ZetDataBufferGetLength(b));
}

std::string ToString(const ZetDataBuffer *b) {
    return std::string(reinterpret_cast<const char *>(ZetDataBufferGetDataConst(b)), ZetDataBufferGetLength(b));
}

Bytes OpenSslHmac(const std::string &key, const uint8_t *data, size_t length) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // HMAC writes the digest's real size to macLength, 20 for SHA-1, and only that much of the
    // larger array is returned.
    HMAC(EVP_sha1(), key.data(), (int)key.size(), data, length, mac, &macLength);
    return Bytes(mac, mac + macLength);
}

ZetSocketAddress Address(const char *text) {
    ZetSocketAddress address;
    // A fatal ASSERT would need a function returning void, so a bad address is reported here
    // without stopping the caller.
    EXPECT_NE(ZetSocketAddressConstructFromString(&address, text), nullptr) << text;
    return address;
}

class StunCodec : public ::testing::Test {
  protected:
    // Decodes bytes held in a buffer of this fixture's allocator.
    ZetStunMessage *Decode(const Bytes &bytes, ZetBool checkCookie = ZET_FALSE) {
        // Overwrites packet_, message_ and decoded_ without releasing what they held, so an
        // earlier packet and message must be destructed first. On failure decoded_ becomes null,
        // but the packet is still constructed and still has to be released.
        EXPECT_NE(ZetDataBufferConstruct(&packet_, bytes.data(), bytes.size(), allocator_), nullptr);
        havePacket_ = true;
        decoded_ = ZetStunMessageConstructFromBuffer(&message_, &packet_, checkCookie, &errorBuilt_, allocator_);
        return decoded_;
    }
    // Runs after each test. The block count is read last, once the message and the packet have
    // dropped their memory, so it also catches local objects that a test forgot to destruct.
    void TearDown() override {
        if (decoded_ != nullptr)
            ZetStunMessageDestruct(decoded_);
        if (havePacket_)
            ZetDataBufferDestruct(&packet_);
        EXPECT_EQ(allocator_.liveBlocks(), 0u);
    }

    ZetTestAllocator allocator_;
    // Holds nothing until it is constructed; havePacket_ tells TearDown whether there is something
    // to destruct.
    ZetDataBuffer packet_;
    bool havePacket_ = false;
    ZetStunMessage message_;
    // The result of the last decode, null when it failed or when the test has already destructed
    // the message. TearDown destructs any non-null value, so a test that destructs early must
    // reset it.
    ZetStunMessage *decoded_ = nullptr;
    // Written by the decoder: true when the message it returns is an error response made up for a
    // malformed request, not the message that was received.
    ZetBool errorBuilt_ = ZET_FALSE;
};

TEST_F(StunCodec, EveryAttributeRoundTrips) {
    ZetStunMessage m;
    ASSERT_NE(ZetStunMessageConstruct(&m, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_SUCCESS_RESPONSE, allocator_),
              nullptr);
    const ZetSocketAddress v4 = Address("192.0.2.1:32853");
    const ZetSocketAddress v6 = Address("[2001:db8:1234:5678:11:2233:4455:6677]:32853");
    ZetVector_ZetStunAttributeType unknownTypes;
    ZetVector_ZetStunAttributeTypeConstructDefault(&unknownTypes, allocator_);
    // Three 16-bit types make a 6-byte value, so this attribute also needs two bytes of padding on
    // the wire.
    for (ZetStunAttributeType t : {0x0003, 0x8001, 0x0030})
        ZetVector_ZetStunAttributeTypePushBack(&unknownTypes, &t);

    // The order matters: the checks after decoding refer to these attributes by index.
    std::vector<ZetStunAttribute> built(13);
    ASSERT_NE(ZetStunAttributeConstructSocketAddress_(&built[0], 0x0001, &v4, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructSocketAddress_(&built[1], 0x8023, &v6, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructXorMappedAddress(&built[2], &v4, &m.transactionId, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructXorMappedAddress(&built[3], &v6, &m.transactionId, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructGeneric_(&built[4], 0x0006, "alice:bob", 9, allocator_), nullptr);
    // With no reason text and a length of -1 the default reason for the code is used, checked
    // below as "Role Conflict".
    ASSERT_NE(ZetStunAttributeConstructErrorCode(&built[5], 487, nullptr, (ZetSizeT)-1, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructUnknownAttributes(&built[6], &unknownTypes, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructPriority(&built[7], 0x6E0001FFu, allocator_), nullptr);
    // An attribute without content, which must come back present with a value of length 0.
    ASSERT_NE(ZetStunAttributeConstructGeneric_(&built[8], 0x0025, nullptr, 0, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructIceControlled(&built[9], 0x0123456789ABCDEFull, allocator_), nullptr);
    ASSERT_NE(ZetStunAttributeConstructIceControlling(&built[10], 0xFEDCBA9876543210ull, allocator_), nullptr);
    // Three bytes force one byte of padding, which must not show up in the decoded value.
    ASSERT_NE(ZetStunAttributeConstructGeneric_(&built[11], 0x0003, "odd", 3, allocator_), nullptr);
    // The length limits the reason, so only "No" of "Nope" is stored.
    ASSERT_NE(ZetStunAttributeConstructErrorCode(&built[12], 420, "Nope", 2, allocator_), nullptr);
    for (ZetStunAttribute &a : built) {
        ASSERT_TRUE(ZetStunMessageAddAttribute(&m, &a));
        // The message keeps its own hold on the attribute's contents, so the original can go as
        // soon as it is added.
        ZetStunAttributeDestruct(&a);
    }
    ZetDataBuffer encoded;
    ZetDataBufferConstruct(&encoded, nullptr, 0, allocator_);
    ASSERT_TRUE(ZetStunMessageEncode(&m, &encoded, allocator_));
    const Bytes wire = ToBytes(&encoded);
    ZetDataBufferDestruct(&encoded);
    ASSERT_EQ(wire.size() % 4, 0u);

    ZetStunMessage *d = Decode(wire, ZET_TRUE);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(errorBuilt_);
    // The binding method 0x0001 combined with the success class bits 0x0100.
    EXPECT_EQ(d->type, 0x0101);
    EXPECT_TRUE(ZetDataBufferEqual(&d->transactionId, &m.transactionId));
    // Fatal on purpose, because the loop and the checks below index all 13 entries.
    ASSERT_EQ(ZetVector_ZetStunAttributeSize(&d->attributes), 13u);
    for (size_t i = 0; i < 13; ++i) {
        const ZetStunAttribute *a = ZetVector_ZetStunAttributeAt(&d->attributes, i);
        const ZetStunAttribute *b = ZetVector_ZetStunAttributeAt(&m.attributes, i);
        EXPECT_EQ(a->type, b->type) << i;
        // Compares raw values. This also holds for the XOR-ed addresses, since both sides keep the
        // XOR-ed form under the same transaction ID.
        EXPECT_TRUE(ZetDataBufferEqual(&a->value, &b->value)) << i;
    }
    auto at = [&](size_t i) { return ZetVector_ZetStunAttributeAt(&d->attributes, i); };
    // The raw bytes already match, so from here on the typed getters are checked: each has to
    // recover the value given to the constructor.
    EXPECT_TRUE(ZetSocketAddressEqual(ZetStunAttributeGetSocketAddress(at(0)), &v4));
    EXPECT_TRUE(ZetSocketAddressEqual(ZetStunAttributeGetSocketAddress(at(1)), &v6));
    EXPECT_TRUE(ZetSocketAddressEqual(ZetStunAttributeGetSocketAddress(at(2)), &v4));
    EXPECT_TRUE(ZetSocketAddressEqual(ZetStunAttributeGetSocketAddress(at(3)), &v6));
    EXPECT_EQ(ToString(&at(4)->value), "alice:bob");
    EXPECT_EQ(ZetStunAttributeGetError(at(5))->code, 487);
    EXPECT_EQ(ToString(&ZetStunAttributeGetError(at(5))->reason), "Role Conflict");
    EXPECT_TRUE(ZetVector_ZetStunAttributeTypeEqual(ZetStunAttributeGetUnknownAttributes(at(6)), &unknownTypes));
    EXPECT_EQ(*ZetStunAttributeGetPriority(at(7)), 0x6E0001FFu);
    EXPECT_EQ(ZetDataBufferGetLength(&at(8)->value), 0u);
    EXPECT_EQ(*ZetStunAttributeGetTieBreaker(at(9)), 0x0123456789ABCDEFull);
    EXPECT_EQ(*ZetStunAttributeGetTieBreaker(at(10)), 0xFEDCBA9876543210ull);
    EXPECT_EQ(ToString(&at(11)->value), "odd");
    EXPECT_EQ(ToString(&ZetStunAttributeGetError(at(12))->reason), "No");
    // A typed getter answers null for an attribute of another kind instead of reinterpreting its
    // value.
    EXPECT_EQ(ZetStunAttributeGetPriority(at(0)), nullptr);
    EXPECT_EQ(ZetStunAttributeGetSocketAddress(at(7)), nullptr);

    ZetVector_ZetStunAttributeTypeDestruct(&unknownTypes);
    ZetStunMessageDestruct(&m);
}

// Wire bytes of XOR-MAPPED-ADDRESS as RFC 5389 lays them out, for both families.
TEST_F(StunCodec, XorMappedAddressWireForm) {
    // The port is XOR-ed with the top half of the cookie: 32853 is 0x8055, and 0x8055 ^ 0x2112 is
    // 0xA147. An IPv4 address is XOR-ed with the whole cookie, so C0 00 02 01 becomes E1 12 A6 43.
    // For IPv6 the first four bytes use the cookie and the other twelve use the transaction ID
    // bytes 0x01 to 0x0C.
    struct Case {
        const char *address;
        Bytes value;
    } cases[] = {
        {"192.0.2.1:32853", {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}},
        {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
         {0x00, 0x02, 0xA1, 0x47, 0x01, 0x13, 0xA9, 0xFA, 0x12 ^ 0x01, 0x34 ^ 0x02, 0x56 ^ 0x03, 0x78 ^ 0x04,
          0x00 ^ 0x05, 0x11 ^ 0x06, 0x22 ^ 0x07, 0x33 ^ 0x08, 0x44 ^ 0x09, 0x55 ^ 0x0A, 0x66 ^ 0x0B, 0x77 ^ 0x0C}},
    };
    for (const Case &c : cases) {
        const Bytes wire = Message(0x0101, Attribute(0x0020, c.value));
        ZetDataBuffer tid;
        // The 16 bytes after type and length are the cookie followed by the 12-byte ID. Both are
        // needed, because the IPv6 form is XOR-ed with all of them.
        ZetDataBufferConstruct(&tid, wire.data() + 4, 16, allocator_);
        const ZetSocketAddress address = Address(c.address);
        ZetStunAttribute a;
        ASSERT_NE(ZetStunAttributeConstructXorMappedAddress(&a, &address, &tid, allocator_), nullptr);
        EXPECT_EQ(ToBytes(&a.value), c.value) << c.address;
        ZetStunAttributeDestruct(&a);
        ZetDataBufferDestruct(&tid);

        // Now the other direction: the same bytes, decoded from a whole message, must give the
        // address back without the XOR.
        ZetStunMessage *d = Decode(wire);
        ASSERT_NE(d, nullptr);
        const ZetStunAttribute *x = ZetStunMessageFindAttribute(d, 0x0020);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(ZetSocketAddressEqual(ZetStunAttributeGetSocketAddress(x), &address)) << c.address;
        ZetStunMessageDestruct(d);
        decoded_ = nullptr;
        ZetDataBufferDestruct(&packet_);
        havePacket_ = false;
    }
}

TEST_F(StunCodec, AddedIntegrityMatchesOpenSslHmac) {
    const std::string key = "VOkJxbRl1RmTxUk/WvJxBt";
    // Both settings are tried because the flag changes the length that goes into the HMAC,
    // although the FINGERPRINT itself is not added by this call.
    for (ZetBool fingerprintFollows : {ZET_FALSE, ZET_TRUE}) {
        ZetStunMessage m;
        ASSERT_NE(ZetStunMessageConstruct(&m, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator_), nullptr);
        ZetStunAttribute user;
        ZetStunAttributeConstructGeneric_(&user, 0x0006, "evtj:h6vY", 9, allocator_);
        ZetStunMessageAddAttribute(&m, &user);
        ZetStunAttributeDestruct(&user);
        ASSERT_TRUE(ZetStunMessageAddMessageIntegrity(&m, key.data(), key.size(), fingerprintFollows, allocator_));
        ZetDataBuffer encoded;
        ZetDataBufferConstruct(&encoded, nullptr, 0, allocator_);
        ASSERT_TRUE(ZetStunMessageEncode(&m, &encoded, allocator_));
        Bytes wire = ToBytes(&encoded);
        ZetDataBufferDestruct(&encoded);
        ZetStunMessageDestruct(&m);

        // The HMAC covers everything before MESSAGE-INTEGRITY, with a length
        // that counts MESSAGE-INTEGRITY and, when announced, the FINGERPRINT.
        Bytes covered(wire.begin(), wire.end() - 24);
        // With the 9-byte username the message is 20 + 16 + 24 = 60 bytes, so the HMAC sees a
        // length of 40, or 48 when 8 bytes of FINGERPRINT are announced. The covered part is the
        // first 36 bytes in both cases.
        const uint16_t announced = (uint16_t)(wire.size() - 20 + (fingerprintFollows ? 8 : 0));
        covered[2] = (uint8_t)(announced >> 8);
        covered[3] = (uint8_t)announced;
        // The last 20 bytes are the MAC itself, after the attribute's 4-byte header.
        EXPECT_EQ(Bytes(wire.end() - 20, wire.end()), OpenSslHmac(key, covered.data(), covered.size()));

        if (fingerprintFollows) {
            // The header has to count the FINGERPRINT before the CRC is taken, because the CRC
            // covers the header too.
            wire[2] = covered[2];
            wire[3] = covered[3];
            const uint32_t crc = (uint32_t)crc32(0, wire.data(), (uInt)wire.size()) ^ 0x5354554Eu;
            const Bytes fp = Attribute(0x8028, {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8),
                                                (uint8_t)crc});
            wire.insert(wire.end(), fp.begin(), fp.end());
        }
        ASSERT_NE(Decode(wire, ZET_TRUE), nullptr);
        EXPECT_TRUE(ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, key.data(), key.size()));
        // The same packet under another key, to show that the acceptance above depends on the key.
        EXPECT_FALSE(ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, "wrong", 5));
        ZetStunMessageDestruct(decoded_);
        decoded_ = nullptr;
        ZetDataBufferDestruct(&packet_);
        havePacket_ = false;
    }
}

// A message as a standard peer builds it: the HMAC's length field ends at
// MESSAGE-INTEGRITY and a FINGERPRINT (zlib CRC-32) follows.
Bytes StandardResponse(const std::string &key, bool withFingerprint) {
    // The 11-byte text is padded to 12, which makes 16 bytes with its header. With the 12-byte
    // address attribute the body is 28 bytes.
    Bytes body = Attribute(0x8022, {'t', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r'});
    const Bytes xma = Attribute(0x0020, {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43});
    body.insert(body.end(), xma.begin(), xma.end());
    Bytes m = Message(0x0101, body);
    // MESSAGE-INTEGRITY takes 24 bytes, 4 of header and 20 of MAC, so the length becomes 28 + 24 =
    // 52. It must be in the header before the HMAC is computed, although the attribute is not
    // there yet.
    const uint16_t toIntegrity = (uint16_t)(body.size() + 24);
    m[2] = (uint8_t)(toIntegrity >> 8);
    m[3] = (uint8_t)toIntegrity;
    const Bytes mac = OpenSslHmac(key, m.data(), m.size());
    const Bytes mi = Attribute(0x0008, mac);
    m.insert(m.end(), mi.begin(), mi.end());
    if (withFingerprint) {
        // The length is raised a second time, from 52 to 60, after the HMAC was taken with 52. A
        // checker therefore has to put back the smaller length before it computes the HMAC.
        const uint16_t total = (uint16_t)(toIntegrity + 8);
        m[2] = (uint8_t)(total >> 8);
        m[3] = (uint8_t)total;
        // Covers all bytes up to the FINGERPRINT, MESSAGE-INTEGRITY included, with the final
        // length in place.
        const uint32_t crc = (uint32_t)crc32(0, m.data(), (uInt)m.size()) ^ 0x5354554Eu;
        const Bytes fp = Attribute(0x8028, {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8),
                                            (uint8_t)crc});
        m.insert(m.end(), fp.begin(), fp.end());
    }
    return m;
}

// Checks remember the last keys they were keyed with; a key that differs only
// in its last byte or its length, a key longer than what is remembered, and a
// thread of its own all still get their own answer.
TEST_F(StunCodec, IntegrityChecksUnderChangingKeys) {
    const std::string key = "VOkJxbRl1RmTxUk/WvJxBt", longKey(200, 'k');
    std::string lastByte = key, shorter = key.substr(0, key.size() - 1);
    // Flips the lowest bit, so the final 't' becomes 'u' and the length stays at 22.
    lastByte.back() ^= 1;
    const Bytes signedWithKey = StandardResponse(key, true), signedWithLong = StandardResponse(longKey, true);
    // The order is the test. Step 1 would pass wrongly if remembered keys were matched by length
    // or by their first bytes, and step 3 if a 21-byte prefix counted as the same key. Returning
    // to an earlier key, as in steps 2, 6 and 8, shows that a refusal in between leaves nothing
    // behind that spoils the next answer.
    const struct {
        const Bytes *wire;
        const std::string *key;
        bool accepted;
    } steps[] = {
        {&signedWithKey, &key, true},        {&signedWithKey, &lastByte, false}, {&signedWithKey, &key, true},
        {&signedWithKey, &shorter, false},   {&signedWithLong, &longKey, true},  {&signedWithKey, &longKey, false},
        {&signedWithKey, &key, true},        {&signedWithLong, &key, false},     {&signedWithLong, &longKey, true},
    };
    for (size_t i = 0; i < ZET_COUNTOF(steps); ++i) {
        ASSERT_NE(Decode(*steps[i].wire), nullptr) << i;
        const std::string &k = *steps[i].key;
        EXPECT_EQ(ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, k.data(), k.size()) != 0, steps[i].accepted)
            << "step " << i;
        // At this point the main thread has just accepted the message under the right key, so a
        // state shared between threads could show up as a wrong acceptance.
        if (i == 2) {
            // Starts as true so that the expectation below can only hold if the thread really ran
            // the check. The join comes before the read, and the two threads never use the message
            // at the same time.
            bool other = true;
            std::thread([&] {
                other = ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, lastByte.data(), lastByte.size());
            }).join();
            EXPECT_FALSE(other) << "another thread keys its own state";
        }
        ZetStunMessageDestruct(decoded_);
        decoded_ = nullptr;
        ZetDataBufferDestruct(&packet_);
        havePacket_ = false;
    }
}

TEST_F(StunCodec, IntegrityCheckCases) {
    const std::string key = "VOkJxbRl1RmTxUk/WvJxBt";
    // Four bytes are appended without touching the header, so they lie beyond the length the
    // message announces.
    Bytes junk = StandardResponse(key, false);
    junk.push_back(0);
    junk.push_back(0);
    junk.push_back(0);
    junk.push_back(0);
    Bytes tampered = StandardResponse(key, true);
    // Byte 24 is the first value byte of the first attribute, after 20 bytes of header and 4 of
    // attribute header. The structure stays intact, so the message still decodes even though its
    // MAC and its CRC no longer fit.
    tampered[24] ^= 1;
    Bytes afterIntegrity = StandardResponse(key, false);
    const Bytes user = Attribute(0x0006, {'u', 's', 'e', 'r'});
    afterIntegrity.insert(afterIntegrity.end(), user.begin(), user.end());
    // The length is corrected to 80 - 20 = 60 so that the added attribute belongs to the message.
    // Writing the low byte is enough because the value stays below 256.
    afterIntegrity[3] = (uint8_t)(afterIntegrity.size() - 20);
    struct Case {
        const char *name;
        Bytes wire;
        bool accepted;
    } cases[] = {
        {"standard peer, no fingerprint", StandardResponse(key, false), true},
        {"standard peer with fingerprint", StandardResponse(key, true), true},
        {"trailing bytes after the message", junk, false},
        {"a byte changed", tampered, false},
        {"an attribute after MESSAGE-INTEGRITY", afterIntegrity, false},
        {"no MESSAGE-INTEGRITY", Message(0x0101, Attribute(0x0006, {'u'})), false},
    };
    for (const Case &c : cases) {
        // Each case must decode, which ensures that a refusal below comes from the integrity check
        // and not from the decoder.
        ASSERT_NE(Decode(c.wire), nullptr) << c.name;
        EXPECT_EQ(ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, key.data(), key.size()) != 0, c.accepted)
            << c.name;
        ZetStunMessageDestruct(decoded_);
        decoded_ = nullptr;
        ZetDataBufferDestruct(&packet_);
        havePacket_ = false;
    }
}

// Malformed requests become their error response; the same fault in a
// response gives no message at all.
TEST_F(StunCodec, MalformedAttributesGiveTheirErrors) {
    // Each body breaks one rule. The first has 2 bytes where an attribute header needs 4, and the
    // second announces 9 bytes but brings 4. The error codes show the accepted ranges from
    // outside: classes 7 and 2 and number 100 are refused. The 40 bytes of 0x01 read as family 1,
    // hence the complaint about an IPv4 length.
    struct Case {
        Bytes body;
        uint16_t code;
        const char *reason;
    } cases[] = {
        {{0x00, 0x24}, 400, "Packet too short"},
        {{0x00, 0x06, 0x00, 0x09, 'a', 'b', 'c', 'd'}, 400, "Packet too short for message length"},
        {Attribute(0x0001, {0x00, 0x01, 0x00}), 400, "Address attribute too short"},
        {Attribute(0x0001, {0x00, 0x01, 0x00, 0x01, 1, 2, 3}), 400, "Wrong length for IPv4 address"},
        {Attribute(0x8023, {0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4}), 400, "Wrong length for IPv6 address"},
        {Attribute(0x0001, {0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4}), 400, "Unknown address family"},
        {Attribute(0x0020, Bytes(40, 0x01)), 400, "Wrong length for IPv4 address"},
        {Attribute(0x0020, {0x00, 0x07, 0x00, 0x01}), 400, "Unknown address family"},
        {Attribute(0x0009, {0x00, 0x00, 0x04}), 400, "Error-code attribute too short"},
        {Attribute(0x0009, {0x00, 0x00, 0x07, 0x01}), 400, "Error code class out of range"},
        {Attribute(0x0009, {0x00, 0x00, 0x02, 0x01}), 400, "Error code class out of range"},
        {Attribute(0x0009, {0x00, 0x00, 0x04, 100}), 400, "Error code number out of range"},
        {Attribute(0x000A, {0x00, 0x01, 0x00}), 400, "Bad attribute type list"},
        {Attribute(0x0024, {1, 2, 3}), 400, "Unsigned 32-bit integer attribute has wrong length"},
        {Attribute(0x0025, {1}), 400, "Contentless attribute has content"},
        {Attribute(0x8029, Bytes(7, 1)), 400, "Unsigned 64-bit integer attribute has wrong length"},
        {Attribute(0x802A, Bytes(9, 1)), 400, "Unsigned 64-bit integer attribute has wrong length"},
        {Attribute(0x8024, Bytes(8, 0)), 500, "Not implemented"},
    };
    for (const Case &c : cases) {
        // A valid attribute comes first, so the fault is met only after the decoder has already
        // accepted something that it must then give up.
        Bytes body = Attribute(0x0006, {'u', 's', 'e', 'r'});
        body.insert(body.end(), c.body.begin(), c.body.end());
        ASSERT_NE(Decode(Message(0x0001, body)), nullptr) << c.reason;
        EXPECT_TRUE(errorBuilt_);
        // The binding method with both class bits set, 0x0001 | 0x0110, which is an error
        // response.
        EXPECT_EQ(decoded_->type, 0x0111);
        // The answer must carry the request's cookie and ID, or the sender could not match it to
        // its request.
        EXPECT_EQ(ToBytes(&decoded_->transactionId), Bytes(packet_.data + 4, packet_.data + 20));
        // Only the error code is there; the valid username from the request is not carried over.
        ASSERT_EQ(ZetVector_ZetStunAttributeSize(&decoded_->attributes), 1u);
        const ZetStunError *e = ZetStunAttributeGetError(ZetVector_ZetStunAttributeAt(&decoded_->attributes, 0));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, c.code) << c.reason;
        EXPECT_EQ(ToString(&e->reason), c.reason);
        ZetStunMessageDestruct(decoded_);
        decoded_ = nullptr;
        ZetDataBufferDestruct(&packet_);
        havePacket_ = false;

        // Success response, error response and indication: none of these may be answered, so the
        // decoder returns null instead of building an error.
        for (uint16_t type : {0x0101, 0x0111, 0x0011}) {
            EXPECT_EQ(Decode(Message(type, body)), nullptr) << c.reason;
            // The flag was left true by the request above, so this also shows that a failing
            // decode writes it.
            EXPECT_FALSE(errorBuilt_);
            // Only the packet needs releasing, since Decode returned no message.
            ZetDataBufferDestruct(&packet_);
            havePacket_ = false;
        }
    }
}

TEST_F(StunCodec, ErrorParseIsLoggedAndAnswerable) {
    // Has to exist before the decode, whose debug line it is meant to record.
    ZetLogCapture capture("all");
    ASSERT_NE(Decode(Message(0x0001, Attribute(0x0024, {1, 2, 3}))), nullptr);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Error parsing STUN message: 400 Unsigned 32-bit integer attribute "
                                                 "has wrong length.  Constructing error response."),
              1u);
    // The response encodes and decodes as a 400 error response.
    ZetDataBuffer encoded;
    ZetDataBufferConstruct(&encoded, nullptr, 0, allocator_);
    ASSERT_TRUE(ZetStunMessageEncode(decoded_, &encoded, allocator_));
    ZetStunMessage again;
    // Starts as true, so the false expected below must have been written by the decoder: this is a
    // genuine error response, not one built in answer to a fault.
    ZetBool built = ZET_TRUE;
    ASSERT_NE(ZetStunMessageConstructFromBuffer(&again, &encoded, ZET_TRUE, &built, allocator_), nullptr);
    EXPECT_FALSE(built);
    EXPECT_EQ(ZetStunMessageGetClass(&again), ZET_STUN_CLASS_ERROR_RESPONSE);
    EXPECT_EQ(ZetStunAttributeGetError(ZetStunMessageFindAttribute(&again, 0x0009))->code, 400);
    // The fixture knows nothing of this second message, so it is released here, while decoded_ is
    // left to TearDown.
    ZetStunMessageDestruct(&again);
    ZetDataBufferDestruct(&encoded);
}

TEST_F(StunCodec, BytesThatAreNotStunGiveNothing) {
    Bytes shortForLength = Message(0x0001, {});
    // Announces 4 bytes of attributes in a message that ends with its header.
    shortForLength[3] = 4;
    Bytes noCookie = Message(0x0001, {});
    noCookie[4] = noCookie[5] = noCookie[6] = noCookie[7] = 0;
    // The first row is one byte short of a header. In the next two the first byte has one of its
    // top two bits set, and STUN needs both to be zero; that is how it is told apart from RTP on
    // the same port.
    struct Case {
        const char *name;
        Bytes wire;
        ZetBool checkCookie;
    } cases[] = {
        {"19 bytes", Bytes(19, 0), ZET_FALSE},
        {"first byte 0x80 (RTP)", Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ZET_FALSE},
        {"first byte 0x40", Bytes{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ZET_FALSE},
        {"shorter than its length", shortForLength, ZET_FALSE},
        {"no cookie, checked", noCookie, ZET_TRUE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Decode(c.wire, c.checkCookie), nullptr) << c.name;
        // Unlike a malformed attribute, these inputs do not even lead to an error response.
        EXPECT_FALSE(errorBuilt_);
        ZetDataBufferDestruct(&packet_);
        havePacket_ = false;
    }
    // The same bytes decode once the cookie is not checked, so the cookie alone caused the refusal
    // above.
    EXPECT_NE(Decode(noCookie, ZET_FALSE), nullptr);
}

TEST_F(StunCodec, EdgesOfDecoding) {
    ZetLogCapture capture("all");
    Bytes wire = Message(0x0001, {});
    // The header still says length 0, so these four bytes are outside the message: they are
    // reported and ignored, not parsed as an attribute.
    wire.insert(wire.end(), {1, 2, 3, 4});
    ASSERT_NE(Decode(wire), nullptr);
    EXPECT_EQ(ZetVector_ZetStunAttributeSize(&decoded_->attributes), 0u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Ignoring 4 bytes of trailing junk at end of STUN message."), 1u);
    // decoded_ and havePacket_ can stay as they are, because the next Decode sets both again.
    ZetStunMessageDestruct(decoded_);
    ZetDataBufferDestruct(&packet_);

    // Unknown types stay raw; padding missing at the very end is accepted.
    Bytes body = Attribute(0x0003, {9, 8, 7, 6});
    // Written out by hand because Attribute would add the padding: the value has 5 bytes and the
    // message ends right after them. Class 4 and number 87 give 4 * 100 + 87 = 487.
    body.insert(body.end(), {0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0x04, 87, 'X'});
    ASSERT_NE(Decode(Message(0x0001, body)), nullptr);
    EXPECT_FALSE(errorBuilt_);
    ASSERT_EQ(ZetVector_ZetStunAttributeSize(&decoded_->attributes), 2u);
    EXPECT_EQ(ToBytes(&ZetVector_ZetStunAttributeAt(&decoded_->attributes, 0)->value), (Bytes{9, 8, 7, 6}));
    const ZetStunError *e = ZetStunAttributeGetError(ZetVector_ZetStunAttributeAt(&decoded_->attributes, 1));
    EXPECT_EQ(e->code, 487);
    EXPECT_EQ(ToString(&e->reason), "X");
}

TEST_F(StunCodec, BuildersAndTheirLimits) {
    ZetStunMessage m;
    // Method and class share one 16-bit type. 0x0010 is a class bit and so no valid method, and
    // 0x0001 in the next call is a method bit and so no valid class.
    EXPECT_EQ(ZetStunMessageConstruct(&m, 0x0010, ZET_STUN_CLASS_REQUEST, allocator_), nullptr);
    EXPECT_EQ(ZetStunMessageConstruct(&m, ZET_STUN_METHOD_BINDING, 0x0001, allocator_), nullptr);
    ASSERT_NE(ZetStunMessageConstruct(&m, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator_), nullptr);
    EXPECT_TRUE(ZetStunMessageHasMagicCookie(&m));
    // Room for the 35 characters of the printed ID and the terminating null.
    char text[36];
    EXPECT_EQ(ZetStunMessagePrintTransactionId(&m.transactionId, text, sizeof text), 35);
    EXPECT_EQ(std::string(text).substr(0, 9), "2112a442-");
    EXPECT_EQ(strlen(text), 35u);
    char small[10];
    // Returns the full length even when the text is cut, as snprintf does. Nine characters and the
    // null fill the 10 bytes, so a caller can detect truncation by comparing the result with its
    // buffer size.
    EXPECT_EQ(ZetStunMessagePrintTransactionId(&m.transactionId, small, sizeof small), 35);
    EXPECT_STREQ(small, "2112a442-");

    ZetStunMessage response;
    // An indication is not a response, so it cannot be made from a request this way.
    EXPECT_EQ(ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_INDICATION, &m, allocator_), nullptr);
    ASSERT_NE(ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_ERROR_RESPONSE, &m, allocator_), nullptr);
    EXPECT_EQ(response.type, 0x0111);
    // Compares the block pointers: the response shares the request's ID bytes instead of copying
    // them.
    EXPECT_EQ(response.transactionId.block, m.transactionId.block);
    ZetStunMessage notFromResponse;
    // Only a request can be answered; another response is refused as the source.
    EXPECT_EQ(ZetStunMessageConstructResponse(&notFromResponse, ZET_STUN_CLASS_SUCCESS_RESPONSE, &response,
                                              allocator_),
              nullptr);
    ZetStunMessageDestruct(&response);

    // Attributes of 65532 bytes encode; with MESSAGE-INTEGRITY to come they do not.
    std::vector<uint8_t> big(65528, 0x55);
    ZetStunAttribute a;
    ASSERT_NE(ZetStunAttributeConstructGeneric_(&a, 0x0006, big.data(), big.size(), allocator_), nullptr);
    ZetStunMessageAddAttribute(&m, &a);
    ZetStunAttributeDestruct(&a);
    ZetDataBuffer out;
    ZetDataBufferConstruct(&out, nullptr, 0, allocator_);
    EXPECT_TRUE(ZetStunMessageEncode(&m, &out, allocator_));
    EXPECT_EQ(ZetDataBufferGetLength(&out), 20u + 65532u);
    // The last argument reserves room for bytes still to come. 65532 + 24 is 65556, above 65535,
    // so the encoding must fail rather than let the length wrap around.
    EXPECT_FALSE(StunMessageDoEncode(&m, &out, allocator_, 24));
    EXPECT_FALSE(ZetStunMessageAddMessageIntegrity(&m, "k", 1, ZET_FALSE, allocator_));
    // The failed call must leave the message as it was, without a half-added MESSAGE-INTEGRITY.
    EXPECT_EQ(ZetVector_ZetStunAttributeSize(&m.attributes), 1u);
    ZetDataBufferDestruct(&out);
    ZetStunMessageDestruct(&m);

    // 299 and 700 lie directly outside the classes 3 to 6. A failed constructor leaves nothing to
    // destruct, so the variable can be used again at once.
    EXPECT_EQ(ZetStunAttributeConstructErrorCode(&a, 299, nullptr, (ZetSizeT)-1, allocator_), nullptr);
    EXPECT_EQ(ZetStunAttributeConstructErrorCode(&a, 700, nullptr, (ZetSizeT)-1, allocator_), nullptr);
    // A code without a text of its own falls back to the text of its class, as 403, 503 and 606 do
    // here, while 431 has its own.
    EXPECT_STREQ(ZetStunErrorGetDefaultReason(403), "Bad Request");
    EXPECT_STREQ(ZetStunErrorGetDefaultReason(503), "Server Error");
    EXPECT_STREQ(ZetStunErrorGetDefaultReason(606), "Global Failure");
    EXPECT_STREQ(ZetStunErrorGetDefaultReason(431), "Integrity Check Failure");
    EXPECT_EQ(ZetStunErrorGetCodeClass_(487), 400);
}

// Fails the n-th allocation it sees, passing the others to the test allocator.
// Every allocation a decode makes can fail without leaking or reading astray.
// More passwords in turn than each thread keeps keyed: every message is
// accepted under its own key and refused under its neighbour's, whether the
// key is still kept or was dropped for another.
TEST_F(StunCodec, IntegrityChecksAcrossManyKeysInTurn) {
    std::vector<std::string> keys;
    std::vector<Bytes> wires;
    for (int i = 0; i < 11; ++i) {
        keys.push_back("password-" + std::to_string(i));
        // Messages with an even index carry a FINGERPRINT and the others do not, so both forms of
        // the length field are checked along with the changing keys.
        wires.push_back(StandardResponse(keys.back(), i % 2 == 0));
    }
    for (size_t round = 0; round < 3; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
            const size_t which = round == 1 ? i % 3 : i; // the middle round revisits a few kept keys
            // The neighbour of the last key wraps round to the first: for index 10 it is (10 + 1)
            // % 11 = 0.
            const std::string &own = keys[which], &neighbour = keys[(which + 1) % keys.size()];
            ASSERT_NE(Decode(wires[which]), nullptr);
            EXPECT_TRUE(ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, own.data(), own.size()))
                << round << " " << which;
            // In the first and last rounds the key refused here is the right one for the next
            // message, so a refusal must not stop the same key from being accepted right
            // afterwards.
            EXPECT_FALSE(ZetStunMessageCheckMessageIntegrity(decoded_, &packet_, neighbour.data(), neighbour.size()))
                << round << " " << which;
            ZetStunMessageDestruct(decoded_);
            decoded_ = nullptr;
            ZetDataBufferDestruct(&packet_);
            havePacket_ = false;
        }
    }
}

// A connectivity check's request decodes with one allocation: the attributes
// are counted first, and their values point into the received buffer.
TEST_F(StunCodec, DecodingARequestTakesOneAllocation) {
    Bytes body = Attribute(0x0006, {'e', 'v', 't', 'j', ':', 'h', '6', 'v', 'Y', 'p', 'M', 'h', 'g'});
    for (const Bytes &a : {Attribute(0x0024, {0x6E, 0x00, 0x01, 0xFF}), Attribute(0x802A, Bytes(8, 0x93)),
                           Attribute(0x0025, {}), Attribute(0x0008, Bytes(20, 0x5a)), Attribute(0x8028, Bytes(4, 1))})
        body.insert(body.end(), a.begin(), a.end());
    const Bytes wire = Message(0x0001, body);
    // Built directly instead of through Decode so that the count can be taken between the packet's
    // own allocation and the decoding.
    ASSERT_NE(ZetDataBufferConstruct(&packet_, wire.data(), wire.size(), allocator_), nullptr);
    havePacket_ = true;
    const size_t before = allocator_.allocations();
    decoded_ = ZetStunMessageConstructFromBuffer(&message_, &packet_, ZET_TRUE, &errorBuilt_, allocator_);
    ASSERT_NE(decoded_, nullptr);
    EXPECT_FALSE(errorBuilt_);
    // The username and the five attributes appended to it.
    EXPECT_EQ(ZetVector_ZetStunAttributeSize(&decoded_->attributes), 6u);
    EXPECT_EQ(allocator_.allocations() - before, 1u);
}

// A decoded message counts its views of the packet all at once; each view
// still holds its own reference, whichever owner goes first.
TEST_F(StunCodec, DecodedViewsKeepThePacketAlive) {
    // The empty attribute in this body matters: with no bytes to view it holds no reference to the
    // packet, which is why it is absent from the count below.
    Bytes body = Attribute(0x0006, {'a', 'l', 'i', 'c', 'e'});
    for (const Bytes &a : {Attribute(0x0009, {0x00, 0x00, 0x04, 0x14, 'n', 'o'}), Attribute(0x0025, {}),
                           Attribute(0x8022, {'x'})})
        body.insert(body.end(), a.begin(), a.end());
    ZetStunMessage *d = Decode(Message(0x0001, body));
    ASSERT_NE(d, nullptr);
    ASSERT_FALSE(errorBuilt_);
    // The packet, the transaction ID, three non-empty values and the error's reason.
    EXPECT_EQ(packet_.block->refCount.load(), 6);
    // Copies that are to outlive both the message and the packet they came from.
    ZetStunAttribute username, error;
    ASSERT_NE(ZetStunAttributeConstructCopy(&username, &d->attributes.begin[0]), nullptr);
    ASSERT_NE(ZetStunAttributeConstructCopy(&error, &d->attributes.begin[1]), nullptr);
    ZetStunMessage response;
    ASSERT_NE(ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, d, allocator_), nullptr);
    // The copies raise the count from 6 to 10: one for the username, two for the error's value and
    // reason, one for the response's ID. The packet then drops 1 and the message 5, which leaves
    // the 4 expected below.
    ZetDataBufferDestruct(&packet_);
    havePacket_ = false;
    ZetStunMessageDestruct(d);
    decoded_ = nullptr;
    // The original owners are gone, so these bytes are readable only because the copy still holds
    // the block.
    EXPECT_EQ(Bytes(username.value.data, username.value.data + username.value.length),
              (Bytes{'a', 'l', 'i', 'c', 'e'}));
    const ZetStunError *e = ZetStunAttributeGetError(&error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 420);
    EXPECT_EQ(Bytes(e->reason.data, e->reason.data + e->reason.length), (Bytes{'n', 'o'}));
    EXPECT_EQ(response.transactionId.block->refCount.load(), 4)
        << "the response's ID, the username's value, the error's value and reason";
    ZetStunAttributeDestruct(&username);
    ZetStunAttributeDestruct(&error);
    // Only the response's transaction ID still refers to the block, and it keeps the whole
    // packet's memory alive.
    EXPECT_EQ(response.transactionId.block->refCount.load(), 1);
    ZetStunMessageDestruct(&response);
}

TEST_F(StunCodec, DecodeSurvivesEveryAllocationFailure) {
    // Chosen to need more memory than a plain request: a list of types, an error with a reason and
    // six more attributes, eight in all.
    Bytes body = Attribute(0x000A, {0x00, 0x03, 0x80, 0x01});
    const Bytes err = Attribute(0x0009, {0x00, 0x00, 0x04, 0x14, 'n', 'o'});
    const Bytes user = Attribute(0x0006, {'u'});
    body.insert(body.end(), err.begin(), err.end());
    for (int i = 0; i < 6; ++i)
        body.insert(body.end(), user.begin(), user.end());
    // A request may come back as an error response when something fails, while a success response
    // may only decode or give null.
    for (uint16_t type : {0x0001, 0x0101}) {
        const Bytes wire = Message(type, body);
        // Uses the fixture's allocator, so the failures below hit only the decoding. havePacket_
        // stays false, and the packet is released at the end of this loop instead of in TearDown.
        ZetDataBufferConstruct(&packet_, wire.data(), wire.size(), allocator_);
        // Each pass lets a different allocation fail. Once n exceeds the number a decode makes,
        // nothing fails and the message decodes normally.
        for (int n = 1; n < 16; ++n) {
            ZetFailingAllocator failing(allocator_, n);
            ZetStunMessage m;
            // Left unset and read only after a successful call.
            ZetBool built;
            if (ZetStunMessageConstructFromBuffer(&m, &packet_, ZET_TRUE, &built, &failing.base) != nullptr) {
                // For both types used here, the result is of the error class exactly when the
                // decoder says it built the response itself.
                EXPECT_EQ(ZetStunMessageGetClass(&m) == ZET_STUN_CLASS_ERROR_RESPONSE, built != 0 || type == 0x0111);
                ZetStunMessageDestruct(&m);
            }
        }
        ZetDataBufferDestruct(&packet_);
    }
}

} // namespace
