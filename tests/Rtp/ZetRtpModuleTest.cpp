// The RTP module: its four categories, the RFC 3551 static payload types
// (tables 4 and 5 typed in here), the private-address test and the choice of
// a default candidate.
#include <gtest/gtest.h>

#include <string>

#include "Rtp/ZetRtp.h"
#include "Rtp/ZetRtpPacketCache.h"

namespace {

TEST(RtpModule, RegistersItsFourCategories) {
    ASSERT_TRUE(ZetRtpInitialize());
    // Descriptions are compared letter by letter, so these texts must keep the exact spelling the
    // module registers.
    const std::pair<const char *, const char *> expected[] = {
        {"ZetRtp", "The Real-Time Transport Protocol (RTP)"},
        {"ZetRtcp", "The Real-Time Tranpsort Control Protocol (RTCP), ordinary traffic"},
        {"ZetRtcpFeedback", "Real-Time Tranpsort Control Protocol (RTCP) feedback (AVPF) traffic"},
        {"ZetRtpNack", "Real-Time Tranpsort Control Protocol (RTCP) NACK feedback traffic"},
    };
    for (const auto &[name, description] : expected) {
        const ZetLogCategory id = ZetLogGetCategoryId(name);
        ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID) << name;
        EXPECT_STREQ(ZetLogGetCategoryDescription(id), description);
    }
    EXPECT_EQ(gZetRtcpLogCategory, ZetLogGetCategoryId("ZetRtcp"));
    // The packet cache brings the RTP module up too.
    ASSERT_TRUE(ZetPacketCacheInitialize());
    EXPECT_STREQ(ZetLogGetCategoryDescription(gZetPacketCacheLogCategory), "Packet caching and tracking");
    // Shut down in the reverse order of starting, as the packet cache builds on the RTP module.
    ZetPacketCacheUninitialize();
    ZetRtpUninitialize();
}

TEST(RtpModule, StaticPayloadTypesOfRfc3551) {
    // RFC 3551 table 4 (audio) and table 5 (video); channels 1 unless given.
    struct Row {
        // In the table of misses further down this is -1, the value returned when no static type
        // fits.
        int32_t pt;
        const char *name;
        uint32_t rate;
        uint32_t channels;
    };
    const Row rfc[] = {
        {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
        {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
        {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
        {14, "MPA", 90000, 1},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1}, {17, "DVI4", 22050, 1},
        {18, "G729", 8000, 1},  {25, "CelB", 90000, 1}, {26, "JPEG", 90000, 1}, {28, "nv", 90000, 1},
        {31, "H261", 90000, 1}, {32, "MPV", 90000, 1},  {33, "MP2T", 90000, 1}, {34, "H263", 90000, 1},
    };
    for (const Row &row : rfc) {
        // The name alone is not enough: DVI4 maps to 5, 6, 16 or 17 depending on the rate, and L16
        // to 10 or 11 depending on the channels.
        EXPECT_EQ(ZetRtpGetStaticPayloadType(row.name, row.rate, row.channels), row.pt) << row.name;
        std::string lower(row.name);
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        EXPECT_EQ(ZetRtpGetStaticPayloadType(lower.c_str(), row.rate, row.channels), row.pt) << lower;
        // A channel count of 0 means unspecified and matches the one-channel entries.
        if (row.channels == 1) {
            EXPECT_EQ(ZetRtpGetStaticPayloadType(row.name, row.rate, 0), row.pt) << row.name;
        }
    }
    // Near misses: a wrong rate, a wrong channel count, and names that are only a prefix of a
    // known one or run past it. They show that the whole name and all three values have to match.
    const Row none[] = {
        {-1, "PCMU", 16000, 1}, {-1, "PCMU", 8000, 2}, {-1, "L16", 44100, 3},  {-1, "L16", 48000, 2},
        {-1, "H264", 90000, 1}, {-1, "PCM", 8000, 1},  {-1, "PCMUX", 8000, 1}, {-1, "", 8000, 1},
    };
    for (const Row &row : none)
        EXPECT_EQ(ZetRtpGetStaticPayloadType(row.name, row.rate, row.channels), -1) << row.name;
    // Both L16 entries run at 44100, and an unspecified count picks the mono one, 11, rather than
    // 10.
    EXPECT_EQ(ZetRtpGetStaticPayloadType("l16", 44100, 0), 11);
    EXPECT_EQ(ZetRtpGetStaticPayloadType(nullptr, 8000, 1), -1);
}

TEST(RtpModule, PrivateAddresses) {
    const std::pair<const char *, bool> shapes[] = {
        {"10.0.0.0:0", true},           {"10.255.255.255:0", true}, {"9.255.255.255:0", false},
        {"11.0.0.0:0", false},          {"172.16.0.0:0", true},     {"172.31.255.255:0", true},
        {"172.15.255.255:0", false},    {"172.32.0.0:0", false},    {"192.168.0.0:0", true},
        {"192.168.255.255:0", true},    {"192.169.0.1:0", false},   {"192.167.1.1:0", false},
        {"127.0.0.1:0", false},         {"100.64.0.1:0", false},    {"[fd00::1]:0", false},
        {"[::ffff:10.0.0.1]:0", false},
    };
    for (const auto &[text, isPrivate] : shapes) {
        ZetSocketAddress address;
        ASSERT_NE(ZetSocketAddressConstructFromString(&address, text), nullptr) << text;
        EXPECT_EQ(ZetSocketAddressIsPrivate(&address) != ZET_FALSE, isPrivate) << text;
    }
}

TEST(RtpModule, DefaultCandidate) {
    // The lookup reads only the presence flags, so plain records do.
    ZetTransportAddress records[3] = {};
    // Builds a vector over the first n records without owning them, so it is not destructed. Flags
    // set in `records` later are seen through views made earlier.
    auto view = [&](size_t n) { return ZetVector_ZetTransportAddress{nullptr, records, records + n, records + n}; };
    ZetVector_ZetTransportAddress empty = view(0);
    EXPECT_EQ(ZetVector_ZetTransportAddressFindDefault(&empty), nullptr);
    ZetVector_ZetTransportAddress one = view(1);
    EXPECT_EQ(ZetVector_ZetTransportAddressFindDefault(&one), &records[0]);
    ZetVector_ZetTransportAddress three = view(3);
    // With no record flagged, the lookup falls back to the first one; an empty vector gives null.
    EXPECT_EQ(ZetVector_ZetTransportAddressFindDefault(&three), &records[0]);
    // Two records are flagged to show that the earlier one wins, and that a flag outranks the
    // unflagged record at index 0.
    records[1].flags = ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    records[2].flags = ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    EXPECT_EQ(ZetVector_ZetTransportAddressFindDefault(&three), &records[1]);
}

} // namespace
