// SEI messages: framing, user data (with ffmpeg's trace as the oracle for the
// engine's own message and x264's message as a foreign one), scalability
// information round trips, and the layer messages with the DQ table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetInit.h"
#include "h264/ZetH264Sei.h"
#include "h264/ZetH264SeiLayers.h"
#include "support/ZetTestAllocator.h"
#include "ZetH264Fixtures.h"

namespace {

using namespace zet_h264_test;

// The bitstream is handed a pointer into bytes, so the callers here pass named vectors that stay
// in place while they read. A test that assigns new bytes to such a vector builds a new reader
// before reading again.
ZetBitstream Reader(const Bytes &bytes) {
    ZetBitstream s;
    ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    return s;
}

using Writer = BufferWriter;

// A data buffer holding the bytes, for the RBSP-level calls.
struct Buffer {
    // Built in the constructor and released in the destructor, so a buffer declared in an inner
    // block gives its memory back at the end of that block, even when an ASSERT leaves the test
    // early.
    ZetDataBuffer b;
    explicit Buffer(const Bytes &bytes, ZetAllocator *allocator) {
        ZetDataBufferConstruct(&b, bytes.data(), bytes.size(), allocator);
    }
    ~Buffer() { ZetDataBufferDestruct(&b); }
};

// An SEI RBSP of messages {type, payload}, each framed with 0xFF runs, then the stop bit.
Bytes SeiRbsp(const std::vector<std::pair<uint32_t, Bytes>> &messages) {
    Bytes out;
    for (const auto &[type, payload] : messages) {
        // Every run has to end with a byte below 255, even if that byte is 0. Type 300 comes out
        // as 0xFF 0x2D (255 + 45), and type 255 as 0xFF 0x00. Without the closing byte a reader
        // would go on adding whatever follows.
        for (uint32_t t = type; ; t -= 255) {
            out.push_back((uint8_t)(t >= 255 ? 0xFF : t));
            if (t < 255)
                break;
        }
        // The size uses the same coding as the type. An empty payload still gets its single 0x00
        // size byte, because the loop emits before it tests.
        for (size_t n = payload.size(); ; n -= 255) {
            out.push_back((uint8_t)(n >= 255 ? 0xFF : n));
            if (n < 255)
                break;
        }
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // The payloads are whole bytes, so the stop bit opens a byte of its own, with seven zero bits
    // after it.
    out.push_back(0x80);
    return out;
}

// Type and size share one coding, so each row is run through both functions. The value is the sum
// of the bytes, as in 255 + 255 + 45 = 555 for FF FF 2D, and the returned bit count includes the
// closing byte, which makes 24 bits for those three.
TEST(H264Sei, PayloadTypeAndSizeSumTheirFfBytes) {
    const struct {
        Bytes bytes;
        uint64_t value;
        uint32_t bits;
    } cases[] = {
        {{0x05}, 5, 8},
        {{0x00}, 0, 8},
        {{0xFF, 0x00}, 255, 16},
        {{0xFF, 0xFF, 0x2D}, 555, 24},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 1274, 40},
        {{0xFF}, 255, 16}, // the end reads as 0 and ends the run
    };
    for (const auto &c : cases) {
        ZetBitstream s = Reader(c.bytes);
        uint64_t type = 0, size = 0;
        EXPECT_EQ(ZetH264SeiReadPayloadType(&s, &type), c.bits);
        EXPECT_EQ(type, c.value);
        // The type call has moved the position past the run, so the size call needs a fresh reader
        // to see the same bytes.
        s = Reader(c.bytes);
        EXPECT_EQ(ZetH264SeiReadPayloadSize(&s, &size), c.bits);
        EXPECT_EQ(size, c.value);
    }
    const Bytes one = {0x05};
    ZetBitstream s = Reader(one);
    // With nowhere to store the value the call returns 0 and consumes nothing, so the position
    // must still be at the start.
    EXPECT_EQ(ZetH264SeiReadPayloadSize(&s, nullptr), 0u);
    EXPECT_EQ(s.bitPosition, 0u);
}

TEST(H264Sei, ScanListsUpToAHundredMessagesAndNeverReadsPastTheRbsp) {
    ZetTestAllocator allocator;
    // Types cycle through 0 to 39 and payload lengths through 0, 1 and 2, so empty payloads are
    // scanned as well. Message 7 has type 300 so that one type takes two bytes; message 99 has
    // type 99 % 40 = 19.
    std::vector<std::pair<uint32_t, Bytes>> messages;
    for (uint32_t i = 0; i < 100; ++i)
        messages.push_back({i == 7 ? 300u : i % 40, Bytes(i % 3, 0xAA)});
    ZetH264SeiMessageList list;
    {
        Buffer rbsp(SeiRbsp(messages), allocator);
        ASSERT_EQ(ZetH264SeiScanMessages(&rbsp.b, &list), ZET_H264_STATUS_OK);
        ASSERT_EQ(list.count, 100u);
        EXPECT_EQ(list.payloadTypes[7], 300u);
        EXPECT_EQ(list.payloadTypes[99], 19u);
    }
    // This is message 101, one more than the list accepts. The scan must report the excess, with
    // the count standing at 100 and not beyond it.
    messages.push_back({5, {}});
    {
        Buffer rbsp(SeiRbsp(messages), allocator);
        EXPECT_EQ(ZetH264SeiScanMessages(&rbsp.b, &list), ZET_H264_STATUS_SEI_NUM_TOO_LARGE);
        EXPECT_EQ(list.count, 100u);
    }
    // The first row is the accepted neighbour of the second. After its size byte three bytes
    // remain, so size 3 ends exactly at the end of the buffer, taking in the 0x80 byte too, while
    // size 4 would need a byte that isn't there.
    const struct {
        const char *what;
        Bytes rbsp;
        ZetH264CodecStatus status;
    } refusals[] = {
        {"size up to the last byte", {0x05, 0x03, 0xAA, 0xBB, 0x80}, ZET_H264_STATUS_OK},
        {"size one past the RBSP", {0x05, 0x04, 0xAA, 0xBB, 0x80}, ZET_H264_STATUS_INVALID_SEI},
        {"a long run of FF sizes", [] {
             Bytes b(5000, 0xFF);
             // The 0x05 ends the type at once, so the other 4999 bytes all belong to the size.
             // They add up to 4999 * 255 = 1274745, far more than the bytes that are left, and the
             // run ends only with the buffer.
             b[0] = 0x05;
             return b;
         }(), ZET_H264_STATUS_INVALID_SEI},
        {"over 100000 bytes", Bytes(ZET_H264_MAX_NAL_UNIT_SIZE + 1, 0x01), ZET_H264_STATUS_BITSTREAM_TOO_LARGE},
    };
    for (const auto &r : refusals) {
        Buffer rbsp(r.rbsp, allocator);
        EXPECT_EQ(ZetH264SeiScanMessages(&rbsp.b, &list), r.status) << r.what;
    }
}

// Follows one record through writing, reading, refusal, the upper size limit and assignment. The
// record named read is used throughout, so each step starts from the state the one before it left.
TEST(H264Sei, UserDataRecordsAreWrittenAndReadWithinTheirSize) {
    ZetTestAllocator allocator;
    ASSERT_TRUE(ZetVersionInitialize());
    ZetH264UserDataSei version;
    ASSERT_NE(ZetH264UserDataSeiConstructCodecVersion(&version, 2, allocator), nullptr);
    char engine[32];
    ZetVersionFormat(ZetVersionGet(), engine, sizeof engine);
    // The text starts with the number passed to the constructor, 2, then a colon and the formatted
    // engine version. The expected string is built from the same version call, so the test holds
    // when the version changes.
    const std::string text = std::string("2:") + engine;
    Writer w;
    const uint32_t bits = ZetH264WriteUserDataUnregisteredSei(&version, &w.s);
    // The writer begins with the size byte and leaves the payload type to its caller. The size
    // counts the 16 UUID bytes and the text, but not itself.
    Bytes expected = {(uint8_t)(16 + text.size())};
    for (char c : std::string("NorvuCodecVerNum") + text)
        expected.push_back((uint8_t)c);
    EXPECT_EQ(w.Written(), expected);
    EXPECT_EQ(bits, 8 * expected.size());

    // Read back from after the size byte.
    ZetBitstream r = Reader(expected);
    uint64_t size;
    ZetH264SeiReadPayloadSize(&r, &size);
    ZetH264UserDataSei read;
    ZetH264UserDataSeiConstructDefault(&read, allocator);
    // The parser returns the bits it consumed. Equality with 8 * size means that it stopped
    // exactly at the end of the payload.
    EXPECT_EQ(ZetH264ParseUserDataUnregisteredSei(&read, &r, size), 8 * size);
    EXPECT_EQ(memcmp(read.uuid_iso_iec_11578, "NorvuCodecVerNum", 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(read.payload), read.length), text);

    // Sizes the parser refuses: below the UUID, or past the bytes left; nothing is copied.
    const uint32_t capacity = read.capacity;
    // 15 is one short of the UUID. expected.size() counts the size byte already read, so it is one
    // more than the bytes left. 1 << 40 doesn't fit in 32 bits, so a size cut down to that width
    // on the way would lose its value.
    for (uint64_t bad : {uint64_t{15}, uint64_t{expected.size()}, uint64_t{1} << 40}) {
        r = Reader(expected);
        ZetH264SeiReadPayloadSize(&r, &size);
        EXPECT_EQ(ZetH264ParseUserDataUnregisteredSei(&read, &r, bad), 0u) << bad;
        // A refusal leaves the reader just after the size byte, where the size call put it, and
        // the record keeps its earlier capacity.
        EXPECT_EQ(r.bitPosition, 8u);
        EXPECT_EQ(read.capacity, capacity);
    }

    // The one-byte size holds at most 254: 238 payload bytes.
    const Bytes payload(239, 0x41);
    ZetH264UserDataSei big, fits;
    // 16 + 239 = 255 would need a second size byte, while 16 + 238 = 254 still fits in one. Both
    // records take their bytes from the same array and differ only in the length passed.
    ASSERT_NE(ZetH264UserDataSeiConstruct(&big, read.uuid_iso_iec_11578, payload.data(), 239, allocator), nullptr);
    ASSERT_NE(ZetH264UserDataSeiConstruct(&fits, read.uuid_iso_iec_11578, payload.data(), 238, allocator), nullptr);
    Writer w2;
    EXPECT_EQ(ZetH264WriteUserDataUnregisteredSei(&big, &w2.s), 0u);
    EXPECT_EQ(ZetH264WriteUserDataUnregisteredSei(&fits, &w2.s), 8u * 255);
    // Both writes go to the same writer. Finding 254 in the first byte shows that the refused
    // record left nothing behind and that the accepted one starts at the beginning.
    EXPECT_EQ(w2.bytes[0], 254);

    // Assign grows the payload when it must.
    ASSERT_EQ(ZetH264UserDataSeiAssign(&read, &fits), &read);
    EXPECT_EQ(read.length, 238u);
    EXPECT_EQ(memcmp(read.payload, payload.data(), 238), 0);
    ZetH264UserDataSei empty;
    // A null payload with length 10 reserves room without content: the capacity becomes 10 and the
    // length stays 0, so no bytes count as valid yet.
    ASSERT_NE(ZetH264UserDataSeiConstruct(&empty, read.uuid_iso_iec_11578, nullptr, 10, allocator), nullptr);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.capacity, 10u);
    for (ZetH264UserDataSei *sei : {&version, &read, &big, &fits, &empty})
        ZetH264UserDataSeiDestruct(sei);
}

// Writes an SEI NAL unit with one user-data message.
Bytes UserDataNalUnit(const ZetH264UserDataSei &sei) {
    Writer w;
    // The value 1 in 32 bits is the four-byte start code 00 00 00 01. It comes first because a
    // stream reader finds the unit by it.
    ZetH264BitWriterPutBits(&w.s, 1, 32);
    w.s.state[1] = 4;
    ZetH264BitWriterPutNalHeader(&w.s, 0, ZET_H264_NAL_SEI);
    // The message writer starts at the size byte, so the type byte has to be put here, between the
    // NAL header and that call.
    ZetH264BitWriterPutBits(&w.s, ZET_H264_SEI_USER_DATA_UNREGISTERED, 8);
    ZetH264WriteUserDataUnregisteredSei(&sei, &w.s);
    ZetH264BitWriterPutTrailingBits(&w.s);
    // Runs after the trailing bits, so that the finished unit is escaped. Bytes added later would
    // stay unescaped and could form a start code inside the unit.
    ZetH264BitWriterInsertEmulationPrevention(&w.s);
    return w.Written();
}

TEST(H264Sei, TheReferenceTraceReadsTheEngineUserDataAndX264sIsNotACodecVersion) {
    ZetTestAllocator allocator;
    ASSERT_TRUE(ZetVersionInitialize());
    ZetH264UserDataSei version;
    ASSERT_NE(ZetH264UserDataSeiConstructCodecVersion(&version, 2, allocator), nullptr);
    // Inserted into an x264 stream ahead of its own SEI unit, so that the access unit has a picture.
    Bytes stream = ReadBytes(FixtureDir() + "/x264_baseline.264");
    // A three-byte start code followed by NAL header 0x06, which is type 6 with nal_ref_idc 0. If
    // the stream uses a four-byte start code, the match begins after its first zero; that zero
    // then stands before the inserted unit, and x264's unit keeps the short form.
    const Bytes x264Sei = {0, 0, 1, 0x06};
    auto at = std::search(stream.begin(), stream.end(), x264Sei.begin(), x264Sei.end());
    ASSERT_NE(at, stream.end());
    const Bytes unit = UserDataNalUnit(version);
    // The insertion may move the vector's storage, so the iterator at must not be used after this
    // line.
    stream.insert(at, unit.begin(), unit.end());
    const std::string path = FixtureDir() + "/engine_sei.264";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The trace below reads the file back by its path and needs it complete.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()),
                                                (std::streamsize)stream.size());
    // The first SEI unit of the trace with its message's own section ("User Data Unregistered").
    const std::vector<TraceUnit> trace = TraceFile(path);
    auto sei = std::find_if(trace.begin(), trace.end(),
                            [](const TraceUnit &u) { return u.kind == "Supplemental Enhancement Information"; });
    // The message's fields are in the section after the SEI unit, so that section has to exist
    // before the next line dereferences sei + 1.
    ASSERT_TRUE(sei != trace.end() && sei + 1 != trace.end());
    ASSERT_EQ((sei + 1)->kind, "User Data Unregistered");
    // The type and size bytes and the UUID entries may come from different sections of the trace.
    // Merging both into a copy lets the checks below look up every field in one place.
    TraceUnit merged = *sei;
    merged.fields.insert((sei + 1)->fields.begin(), (sei + 1)->fields.end());
    const TraceUnit *traced = &merged;
    EXPECT_EQ(traced->fields.at("last_payload_type_byte"), 5);
    // The 16 UUID bytes plus the text stay below 255 here, so the last size byte is the whole
    // size.
    EXPECT_EQ(traced->fields.at("last_payload_size_byte"), 16 + version.length);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(traced->fields.at("uuid_iso_iec_11578[" + std::to_string(i) + "]"), "NorvuCodecVerNum"[i]) << i;

    // x264 writes a user-data message of its own: read, and not the codec version.
    int seen = 0;
    for (const NalUnit &unit : SplitStream(ReadBytes(FixtureDir() + "/x264_baseline.264"))) {
        if (unit.type != ZET_H264_NAL_SEI)
            continue;
        Buffer rbsp(unit.rbsp, allocator);
        ZetH264SeiMessageList list;
        ASSERT_EQ(ZetH264SeiScanMessages(&rbsp.b, &list), ZET_H264_STATUS_OK);
        ASSERT_GE(list.count, 1u);
        EXPECT_EQ(list.payloadTypes[0], 5u);
        // The scan works on the buffer, while this reader starts again at the first byte of the
        // same RBSP. The type and size calls then leave it at the first message's payload, where
        // the parser has to start.
        ZetBitstream r = Reader(unit.rbsp);
        uint64_t type, size;
        ZetH264SeiReadPayloadType(&r, &type);
        ZetH264SeiReadPayloadSize(&r, &size);
        ZetH264UserDataSei foreign;
        ZetH264UserDataSeiConstructDefault(&foreign, allocator);
        EXPECT_EQ(ZetH264ParseUserDataUnregisteredSei(&foreign, &r, size), 8 * size);
        EXPECT_NE(memcmp(foreign.uuid_iso_iec_11578, ZET_H264_CODEC_VERSION_UUID, 16), 0);
        // The size covers the UUID too, so the stored payload is 16 bytes shorter than the
        // message.
        EXPECT_EQ(foreign.length, size - 16);
        ZetH264UserDataSeiDestruct(&foreign);
        ++seen;
    }
    // Without this check the loop would pass unnoticed on a stream that has no SEI unit at all.
    EXPECT_GT(seen, 0);
    ZetH264UserDataSeiDestruct(&version);
}

// A scalability-information record with every field the wire carries drawn at random.
void RandomInfo(std::mt19937 &r, ZetH264ScalabilityInfo *info, uint32_t layers) {
    // Gives 0 to n - 1, so n must not be 0. The order of the draws matters: one more or one fewer
    // call changes every value after it for the same seed.
    auto u = [&](uint32_t n) { return (uint32_t)(r() % n); };
    info->temporal_id_nesting_flag = (uint8_t)u(2);
    info->priority_layer_info_present_flag = (uint8_t)u(2);
    info->priority_id_setting_flag = (uint8_t)u(2);
    // Needs layers to be at least 1, or the subtraction wraps, and info must have been constructed
    // with at least that many layer records.
    info->num_layers_minus1 = (uint16_t)(layers - 1);
    for (uint32_t i = 0; i < layers; ++i) {
        ZetH264SsiLayer *l = info->layers[i];
        // Fields whose flag stays 0 must be zero, since ExpectSameInfo compares whole layer
        // records byte by byte. A leftover value that isn't written would show up as a difference
        // after parsing.
        memset(l, 0, sizeof *l);
        // The id equals the position, so a source given as layer_id minus a delta is also a valid
        // array index further down.
        l->layer_id = (uint16_t)i;
        l->priority_id = (uint8_t)u(64);
        l->discardable_flag = (uint8_t)u(2);
        l->temporal_id = (uint8_t)u(8);
        l->dependency_id = (uint8_t)u(8);
        l->quality_id = (uint8_t)u(16);
        // All the flags are drawn before any optional field, because some fields depend on two of
        // them. The frame size, for example, is filled for the frame size flag or for the region
        // division flag.
        for (uint8_t *flag : {&l->sub_pic_layer_flag, &l->sub_region_layer_flag, &l->iroi_division_info_present_flag,
                              &l->profile_level_info_present_flag, &l->bitrate_info_present_flag,
                              &l->frm_rate_info_present_flag, &l->frm_size_info_present_flag,
                              &l->layer_dependency_info_present_flag, &l->parameter_sets_info_present_flag,
                              &l->bitstream_restriction_info_present_flag, &l->exact_inter_layer_pred_flag,
                              &l->layer_conversion_flag, &l->layer_output_flag})
            *flag = (uint8_t)u(2);
        if (l->sub_pic_layer_flag || l->iroi_division_info_present_flag)
            l->exact_sample_value_match_flag = (uint8_t)u(2);
        if (l->profile_level_info_present_flag)
            l->layer_level = (uint8_t)u(256);
        if (l->bitrate_info_present_flag) {
            l->avg_bitrate = (uint16_t)u(65536);
            l->max_bitrate_layer = (uint16_t)u(65536);
            l->max_bitrate_layer_representation = (uint16_t)u(65536);
            l->max_bitrate_calc_window = (uint16_t)u(65536);
        }
        if (l->frm_rate_info_present_flag) {
            l->constant_frm_rate_idc = (uint8_t)u(4);
            l->avg_frm_rate = (uint16_t)u(65536);
        }
        if (l->frm_size_info_present_flag || l->iroi_division_info_present_flag) {
            l->frm_width_in_mbs_minus1 = (uint16_t)u(512);
            l->frm_height_in_mbs_minus1 = (uint16_t)u(512);
        }
        if (l->sub_region_layer_flag) {
            l->base_region_layer_id = (uint16_t)u(24);
            l->dynamic_rect_flag = (uint8_t)u(2);
            if (!l->dynamic_rect_flag) {
                l->horizontal_offset = (uint16_t)u(65536);
                l->vertical_offset = (uint16_t)u(65536);
                l->region_width = (uint16_t)u(65536);
                l->region_height = (uint16_t)u(65536);
            }
        }
        if (l->sub_pic_layer_flag)
            l->roi_id = (uint16_t)u(100);
        if (l->iroi_division_info_present_flag) {
            l->iroi_grid_flag = (uint8_t)u(2);
            if (l->iroi_grid_flag) {
                l->grid_width_in_mbs_minus1 = (uint16_t)u(100);
                l->grid_height_in_mbs_minus1 = (uint16_t)u(100);
            } else {
                // num_rois_minus1 is left at 0 from the memset, so there is a single region. The
                // writer returns 0 for a record with two.
                l->first_mb_in_roi = (uint16_t)u(1000);
                l->roi_width_in_mbs_minus1 = (uint16_t)u(100);
                l->roi_height_in_mbs_minus1 = (uint16_t)u(100);
            }
        }
        if (l->layer_dependency_info_present_flag) {
            l->num_directly_dependent_layers = (uint16_t)u(25);
            for (uint32_t j = 0; j < l->num_directly_dependent_layers; ++j) {
                l->directly_dependent_layer_id_delta_minus1[j] = (uint16_t)u(30);
                // The subtraction may go below zero and wraps to 16 bits: layer 2 with delta 4
                // gives 2 - 4 - 1 = -3, stored as 65533. The parser must derive the same value for
                // the records to match.
                l->dependent_layer_id[j] = (uint16_t)(i - l->directly_dependent_layer_id_delta_minus1[j] - 1);
            }
        } else {
            // The layer at position layer_id - delta lends its dependencies.
            l->layer_dependency_info_src_layer_id_delta = (uint16_t)u(i + 1);
            // The delta is between 0 and i, so the index stays among the records filled so far.
            // With i = 5 and delta 2 it is layer 3, whose own list may have been borrowed from an
            // earlier layer.
            const ZetH264SsiLayer *from = info->layers[i - l->layer_dependency_info_src_layer_id_delta];
            // The parsed record is expected to hold the borrowed list and not just the delta, so
            // the expected record needs it as well.
            l->num_directly_dependent_layers = from->num_directly_dependent_layers;
            memcpy(l->dependent_layer_id, from->dependent_layer_id, sizeof l->dependent_layer_id);
        }
        if (l->parameter_sets_info_present_flag) {
            // The count runs from 0 to 31 and the loop includes j == count, so count + 1 deltas
            // are filled: one for a count of 0 and 32 for a count of 31. The subset sets follow
            // the same rule.
            l->num_seq_parameter_sets = (uint16_t)u(32);
            for (uint32_t j = 0; j <= l->num_seq_parameter_sets; ++j)
                l->seq_parameter_set_id_delta[j] = (uint16_t)u(32);
            l->num_subset_seq_parameter_sets = (uint16_t)u(32);
            for (uint32_t j = 0; j <= l->num_subset_seq_parameter_sets; ++j)
                l->subset_seq_parameter_set_id_delta[j] = (uint16_t)u(32);
            // About one layer in eight gets 255, which means 256 deltas. The others draw again and
            // get 0 to 7, which means one to eight deltas, so large lists are covered without
            // making every record large.
            l->num_pic_parameter_sets_minus1 = (uint16_t)(u(8) == 0 ? 255 : u(8));
            for (uint32_t j = 0; j <= l->num_pic_parameter_sets_minus1; ++j)
                l->pic_parameter_set_id_delta[j] = (uint16_t)u(256);
        } else {
            // Unlike the dependency source, this delta isn't resolved here. It may exceed the
            // layer's position, such as 4 for layer 0, and must still survive the round trip as a
            // plain number.
            l->parameter_sets_info_src_layer_id_delta = (uint16_t)u(5);
        }
        if (l->bitstream_restriction_info_present_flag) {
            l->motion_vectors_over_pic_boundaries_flag = (uint8_t)u(2);
            l->max_bytes_per_pic_denom = (uint16_t)u(17);
            l->max_bits_per_mb_denom = (uint16_t)u(17);
            l->log2_max_mv_length_horizontal = (uint16_t)u(17);
            l->log2_max_mv_length_vertical = (uint16_t)u(17);
            l->max_num_reorder_frames = (uint16_t)u(17);
            l->max_dec_frame_buffering = (uint16_t)u(17);
        }
        if (l->layer_conversion_flag) {
            l->conversion_type_idc = (uint16_t)u(3);
            for (int j = 0; j < 2; ++j) {
                l->rewriting_info_flag[j] = (uint8_t)u(2);
                if (l->rewriting_info_flag[j]) {
                    l->rewriting_profile_level_idc[j] = (uint16_t)u(65536);
                    l->rewriting_avg_bitrate[j] = (uint16_t)u(65536);
                    l->rewriting_max_bitrate[j] = (uint16_t)u(65536);
                }
            }
        }
    }
    if (info->priority_layer_info_present_flag) {
        // Gives one to three dependency entries, each with one or two priority entries below. Both
        // loops run up to and including the stored value, because the fields hold the count minus
        // one.
        info->pr_num_dIds_minus1 = (uint16_t)u(3);
        for (uint32_t i = 0; i <= info->pr_num_dIds_minus1; ++i) {
            info->pr_dependency_id[i] = (uint8_t)u(8);
            info->pr_num_minus1[i] = (uint16_t)u(2);
            for (uint32_t j = 0; j <= info->pr_num_minus1[i]; ++j) {
                info->pr_id[i][j] = (uint16_t)u(64);
                // Drawn from 24 bits, unlike the 16-bit bitrates beside it, so a writer or parser
                // that kept just 16 bits would fail the comparison.
                info->pr_profile_level_idc[i][j] = u(1u << 24);
                info->pr_avg_bitrate[i][j] = (uint16_t)u(65536);
                info->pr_max_bitrate[i][j] = (uint16_t)u(65536);
            }
        }
    }
    if (info->priority_id_setting_flag) {
        const uint32_t length = u(ZET_H264_SSI_URI_SIZE); // up to 99 characters and the terminator
        // The characters run from '!' to 'z' (33 + 89 = 122). None of them is zero, so the string
        // can't end before the chosen length.
        for (uint32_t k = 0; k < length; ++k)
            info->priority_id_setting_uri[k] = (char)('!' + u(90));
    }
}

// Takes two records that may have different histories, such as a parsed one and its source. The
// number of allocated layers isn't compared, since a record may own more layers than it counts.
void ExpectSameInfo(const ZetH264ScalabilityInfo &a, const ZetH264ScalabilityInfo &b) {
    EXPECT_EQ(a.temporal_id_nesting_flag, b.temporal_id_nesting_flag);
    EXPECT_EQ(a.priority_layer_info_present_flag, b.priority_layer_info_present_flag);
    EXPECT_EQ(a.priority_id_setting_flag, b.priority_id_setting_flag);
    // An ASSERT, because the loop below indexes both records by this count. On a mismatch the
    // function returns, but the calling test goes on.
    ASSERT_EQ(a.num_layers_minus1, b.num_layers_minus1);
    // memcmp sees the whole structure, including fields whose flag is 0 and list entries beyond
    // their count, so both sides must have cleared those.
    for (uint32_t i = 0; i <= a.num_layers_minus1; ++i)
        EXPECT_EQ(memcmp(a.layers[i], b.layers[i], sizeof(ZetH264SsiLayer)), 0) << "layer " << i;
    EXPECT_EQ(a.pr_num_dIds_minus1, b.pr_num_dIds_minus1);
    EXPECT_EQ(memcmp(a.pr_dependency_id, b.pr_dependency_id, sizeof a.pr_dependency_id), 0);
    EXPECT_EQ(memcmp(a.pr_num_minus1, b.pr_num_minus1, sizeof a.pr_num_minus1), 0);
    EXPECT_EQ(memcmp(a.pr_id, b.pr_id, sizeof a.pr_id), 0);
    EXPECT_EQ(memcmp(a.pr_profile_level_idc, b.pr_profile_level_idc, sizeof a.pr_profile_level_idc), 0);
    EXPECT_EQ(memcmp(a.pr_avg_bitrate, b.pr_avg_bitrate, sizeof a.pr_avg_bitrate), 0);
    EXPECT_EQ(memcmp(a.pr_max_bitrate, b.pr_max_bitrate, sizeof a.pr_max_bitrate), 0);
    // Compares the full array, so the bytes after the terminator have to agree too and not just
    // the visible text.
    EXPECT_EQ(memcmp(a.priority_id_setting_uri, b.priority_id_setting_uri, ZET_H264_SSI_URI_SIZE), 0);
}

// Writes the record; returns the payload (after the size bytes) and its size.
Bytes WriteInfo(const ZetH264ScalabilityInfo &info, uint64_t *payloadSize, Bytes *sizeBytes = nullptr) {
    Writer w(1 << 16);
    const uint32_t bits = ZetH264WriteScalabilityInfoSei(&w.s, &info);
    const Bytes written = w.Written();
    // The writer reports whole bytes, and its count includes the size bytes in front of the
    // payload.
    EXPECT_EQ(bits, 8 * written.size());
    ZetBitstream r = Reader(written);
    const uint32_t sizeBits = ZetH264SeiReadPayloadSize(&r, payloadSize);
    // Nothing may follow the payload: the size bytes and the size they announce must account for
    // all that was written.
    EXPECT_EQ(written.size(), sizeBits / 8 + *payloadSize);
    if (sizeBytes != nullptr)
        *sizeBytes = Bytes(written.begin(), written.begin() + sizeBits / 8);
    // The size bytes are cut off because the parser starts at the first payload byte.
    return Bytes(written.begin() + sizeBits / 8, written.end());
}

// The seed is fixed and the layer count is drawn first in each round, so a failing round can be
// repeated by its number in the trace.
TEST(H264ScalabilityInfo, RandomRecordsRoundTripThroughExactlyTheirPayload) {
    ZetTestAllocator allocator;
    std::mt19937 random(64);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const uint32_t layers = 1 + (uint32_t)(random() % ZET_H264_MAX_SSI_LAYERS);
        ZetH264ScalabilityInfo info, parsed;
        ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, layers, allocator), nullptr);
        // Starts with one layer on purpose, so that parsing a larger record has to add layers. The
        // allocatedLayers check below confirms that exactly the needed number was reached.
        ASSERT_NE(ZetH264ScalabilityInfoConstruct(&parsed, 1, allocator), nullptr);
        RandomInfo(random, &info, layers);
        uint64_t size;
        const Bytes payload = WriteInfo(info, &size);
        ZetBitstream r = Reader(payload);
        // The count must cover the payload to its last bit, including the bits that fill up the
        // final byte.
        EXPECT_EQ(ZetH264ParseScalabilityInfoSei(&parsed, &r), 8 * size);
        ExpectSameInfo(parsed, info);
        EXPECT_EQ(parsed.allocatedLayers, layers);

        ZetH264ScalabilityInfo copy;
        ASSERT_NE(ZetH264ScalabilityInfoConstructCopy(&copy, &info), nullptr);
        ExpectSameInfo(copy, info);
        for (ZetH264ScalabilityInfo *i : {&info, &parsed, &copy})
            ZetH264ScalabilityInfoDestruct(i);
    }
}

// Looks for each target by varying the layer count and, within it, the URI length. The expected
// prefixes follow the FF coding: 300 = 255 + 45 gives FF 2D, 255 gives FF 00, and 254 still fits
// in a single byte.
TEST(H264ScalabilityInfo, PayloadSizesOf255AndMoreTakeFfBytes) {
    ZetTestAllocator allocator;
    // Layers with bitrate information and a URI, tuned to an exact payload size.
    for (const auto &[target, prefix] : {std::pair<uint64_t, Bytes>{300, {0xFF, 0x2D}}, {255, {0xFF, 0x00}},
                                         {254, {0xFE}}}) {
        bool found = false;
        for (uint32_t layers = 1; layers <= 24 && !found; ++layers) {
            for (uint32_t uri = 0; uri < ZET_H264_SSI_URI_SIZE && !found; ++uri) {
                ZetH264ScalabilityInfo info;
                ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, layers, allocator), nullptr);
                info.priority_id_setting_flag = 1;
                // uri stays below the array size, so at least one byte is left for the terminator.
                memset(info.priority_id_setting_uri, 'u', uri);
                for (uint32_t i = 0; i < layers; ++i) {
                    info.layers[i]->bitrate_info_present_flag = 1;
                    info.layers[i]->avg_bitrate = (uint16_t)(1000 + i);
                }
                uint64_t size;
                Bytes sizeBytes;
                const Bytes payload = WriteInfo(info, &size, &sizeBytes);
                // Records of other sizes are written and checked by WriteInfo but not parsed. The
                // first hit sets found and ends both loops, after info has been released at the
                // bottom of the body.
                if (size == target) {
                    found = true;
                    EXPECT_EQ(sizeBytes, prefix);
                    ZetH264ScalabilityInfo parsed;
                    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&parsed, 1, allocator), nullptr);
                    ZetBitstream r = Reader(payload);
                    EXPECT_EQ(ZetH264ParseScalabilityInfoSei(&parsed, &r), 8 * target);
                    ExpectSameInfo(parsed, info);
                    ZetH264ScalabilityInfoDestruct(&parsed);
                }
                ZetH264ScalabilityInfoDestruct(&info);
            }
        }
        // Fails if no combination reaches the target, since the checks inside the loops would then
        // never have run.
        EXPECT_TRUE(found) << target;
    }
}

TEST(H264ScalabilityInfo, ParameterSetIdsCarryOneDeltaMoreThanTheStandardLoop) {
    ZetTestAllocator allocator;
    ZetH264ScalabilityInfo info;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, 1, allocator), nullptr);
    ZetH264SsiLayer *l = info.layers[0];
    l->parameter_sets_info_present_flag = 1;
    l->seq_parameter_set_id_delta[0] = 5;
    l->subset_seq_parameter_set_id_delta[0] = 5;
    l->pic_parameter_set_id_delta[0] = 7;
    uint64_t size;
    const Bytes payload = WriteInfo(info, &size);
    // num_seq_parameter_sets 0, then one delta 5; the same for subset; one PPS delta 7.
    EXPECT_EQ(payload, (Bytes{0x18, 0x00, 0x00, 0x02, 0x19, 0xA6, 0x88}));

    // A standard writer's message (no delta after a count of 0) is refused, not misread.
    const Bytes standard = {0x18, 0x00, 0x00, 0x02, 0x1E, 0x22};
    // Read with the extra deltas, the fields shift: the 7 meant for the PPS is taken as the subset
    // delta and the first alignment bit as the PPS count. The PPS delta then starts at the
    // payload's last bit and runs past its end, so the sizes don't agree.
    Buffer rbsp(SeiRbsp({{ZET_H264_SEI_SCALABILITY_INFO, standard}}), allocator);
    ZetH264ScalabilityInfo parsed;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&parsed, 1, allocator), nullptr);
    EXPECT_EQ(ZetH264SeiParseMessage(&rbsp.b, 0, ZET_H264_SEI_SCALABILITY_INFO, &parsed), ZET_H264_STATUS_INVALID_SEI);
    Buffer ours(SeiRbsp({{ZET_H264_SEI_SCALABILITY_INFO, payload}}), allocator);
    EXPECT_EQ(ZetH264SeiParseMessage(&ours.b, 0, ZET_H264_SEI_SCALABILITY_INFO, &parsed), ZET_H264_STATUS_OK);
    EXPECT_EQ(ZetH264SsiLayerGetSpsIdDelta(parsed.layers[0]), 5);
    EXPECT_EQ(ZetH264SsiLayerGetPpsIdDelta(parsed.layers[0]), 7);
    ZetH264ScalabilityInfoDestruct(&info);
    ZetH264ScalabilityInfoDestruct(&parsed);
}

// One record is parsed twice, first with five layers and then with three. Layer ids 100 and up
// against 200 and up show which of the two messages an entry came from.
TEST(H264ScalabilityInfo, ReparsingKeepsEntriesBeyondTheNewCountAndClearsTheOnesItCarries) {
    ZetTestAllocator allocator;
    ZetH264ScalabilityInfo five, three, record;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&five, 5, allocator), nullptr);
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&three, 3, allocator), nullptr);
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&record, 1, allocator), nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
        five.layers[i]->layer_id = (uint16_t)(100 + i);
        five.layers[i]->layer_dependency_info_present_flag = 1; // no source-layer lookups
        five.layers[i]->bitrate_info_present_flag = 1;
        five.layers[i]->avg_bitrate = 500;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        three.layers[i]->layer_id = (uint16_t)(200 + i);
        three.layers[i]->layer_dependency_info_present_flag = 1;
    }
    uint64_t size;
    Bytes payload = WriteInfo(five, &size);
    ZetBitstream r = Reader(payload);
    ASSERT_EQ(ZetH264ParseScalabilityInfoSei(&record, &r), 8 * size);
    EXPECT_EQ(record.allocatedLayers, 5);
    payload = WriteInfo(three, &size);
    // payload has just been given new content, so the old reader can't be used for it.
    r = Reader(payload);
    ASSERT_EQ(ZetH264ParseScalabilityInfoSei(&record, &r), 8 * size);
    // A smaller message lowers the layer count but not the allocation.
    EXPECT_EQ(record.allocatedLayers, 5);
    EXPECT_EQ(ZetH264ScalabilityInfoGetNumLayers(&record), 3u);
    // Entries 0 to 2 come from the second message. Their bitrate is 0 although that message
    // carries none, so the old 500 was cleared. Entries 3 and 4 still hold what the first message
    // put there.
    const struct {
        uint32_t index;
        uint16_t layerId, avgBitrate;
    } expected[] = {{0, 200, 0}, {1, 201, 0}, {2, 202, 0}, {3, 103, 500}, {4, 104, 500}};
    for (const auto &e : expected) {
        EXPECT_EQ(record.layers[e.index]->layer_id, e.layerId) << e.index;
        EXPECT_EQ(record.layers[e.index]->avg_bitrate, e.avgBitrate) << e.index;
    }
    EXPECT_EQ(ZetH264ScalabilityInfoGetLayer(&record, 3), nullptr); // beyond the count
    EXPECT_EQ(ZetH264ScalabilityInfoFindLayerById(&record, 201), record.layers[1]);
    // Id 103 is still stored in entry 3, but the search stops at the current count and doesn't
    // return it.
    EXPECT_EQ(ZetH264ScalabilityInfoFindLayerById(&record, 103), nullptr);

    // Refusals: 25 layers, a dependency source outside the record, two regions of interest.
    const struct {
        const char *what;
        Bytes payload;
    } refused[] = {
        {"num_layers_minus1 24", {0x01, 0x90}},
        {"layer_dependency_info_src_layer_id_delta past the record", [&] {
             ZetH264ScalabilityInfo bad;
             ZetH264ScalabilityInfoConstruct(&bad, 1, allocator);
             // Layer 0 with delta 1 would borrow from position -1. The writer accepts the record,
             // so it can supply the bytes that the parser has to refuse.
             bad.layers[0]->layer_dependency_info_src_layer_id_delta = 1;
             uint64_t n;
             Bytes p = WriteInfo(bad, &n);
             ZetH264ScalabilityInfoDestruct(&bad);
             return p;
         }()},
    };
    for (const auto &c : refused) {
        r = Reader(c.payload);
        EXPECT_EQ(ZetH264ParseScalabilityInfoSei(&record, &r), 0u) << c.what;
    }
    ZetH264ScalabilityInfo rois;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&rois, 1, allocator), nullptr);
    rois.layers[0]->iroi_division_info_present_flag = 1;
    rois.layers[0]->num_rois_minus1 = 1;
    Writer w;
    EXPECT_EQ(ZetH264WriteScalabilityInfoSei(&w.s, &rois), 0u);
    rois.priority_id_setting_flag = 1;
    // The region count is put back to a valid value first, so that the unterminated URI is the one
    // reason left for the writer to return 0.
    rois.layers[0]->num_rois_minus1 = 0;
    memset(rois.priority_id_setting_uri, 'x', ZET_H264_SSI_URI_SIZE); // no room for the terminator
    EXPECT_EQ(ZetH264WriteScalabilityInfoSei(&w.s, &rois), 0u);

    // Accessors on null records and entries.
    EXPECT_EQ(ZetH264ScalabilityInfoGetNumLayers(nullptr), 0u);
    EXPECT_EQ(ZetH264SsiLayerGetLayerId(nullptr), 255);
    EXPECT_EQ(ZetH264SsiLayerGetNumDependentLayers(nullptr), 255);
    EXPECT_EQ(ZetH264SsiLayerGetWidthInMbs(nullptr), 0u);
    // The record owns five layers. Setting the count to 6 is refused because the call doesn't
    // allocate, while 5 uses entries that already exist.
    EXPECT_FALSE(ZetH264ScalabilityInfoSetNumLayers(&record, 6));
    EXPECT_TRUE(ZetH264ScalabilityInfoSetNumLayers(&record, 5));
    EXPECT_EQ(ZetH264ScalabilityInfoFindLayer(&record, 0, 0, 0), record.layers[0]);
    for (ZetH264ScalabilityInfo *i : {&five, &three, &record, &rois})
        ZetH264ScalabilityInfoDestruct(i);
}

// Each message in the RBSP tries one outcome: a match, a wrong type, or a payload longer than its
// parser consumes. The index counts messages of all types from 0, not just those of the requested
// type.
TEST(H264Sei, ParseMessageFindsTheIndexAndChecksTypeAndSize) {
    ZetTestAllocator allocator;
    ZetH264ScalabilityInfo info;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, 2, allocator), nullptr);
    uint64_t size;
    const Bytes ssi = WriteInfo(info, &size);
    // A valid payload with one zero byte added. The parser stops before that byte, so the bits it
    // consumed no longer equal the announced size and the message is refused.
    Bytes ssiPadded = ssi;
    ssiPadded.push_back(0x00);
    const Bytes rbsp = SeiRbsp({{5, Bytes(20, 0x11)},
                                {ZET_H264_SEI_SCALABILITY_INFO, ssi},
                                {ZET_H264_SEI_LAYERS_NOT_PRESENT, {0x45}}, // one id, 4
                                {ZET_H264_SEI_TL0_DEP_REP_INDEX, {0x2A}},
                                {ZET_H264_SEI_TL0_DEP_REP_INDEX, {0x2A, 0x00}},
                                {ZET_H264_SEI_SCALABILITY_INFO, ssiPadded},
                                {ZET_H264_SEI_SCALABLE_NESTING, {0xC0}}});
    Buffer b(rbsp, allocator);
    ZetH264ScalabilityInfo parsed;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&parsed, 1, allocator), nullptr);
    ZetH264LayersNotPresent lnp{};
    ZetH264Tl0PicIdx tl0{};
    ZetH264ScalableNesting nesting{};
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 1, ZET_H264_SEI_SCALABILITY_INFO, &parsed), ZET_H264_STATUS_OK);
    EXPECT_EQ(ZetH264ScalabilityInfoGetNumLayers(&parsed), 2u);
    // Message 0 has type 5, so asking for scalability information there is an error. The call
    // doesn't go on to the next message of the requested type.
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 0, ZET_H264_SEI_SCALABILITY_INFO, &parsed), ZET_H264_STATUS_INVALID_SEI);
    // 0x45 splits into 010 00101, a count of 1 and then id 4. The eight bits are used up, so no
    // alignment is needed.
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 2, ZET_H264_SEI_LAYERS_NOT_PRESENT, &lnp), ZET_H264_STATUS_OK);
    EXPECT_EQ(lnp.count, 1);
    EXPECT_EQ(lnp.layer_id[0], 4);
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 3, ZET_H264_SEI_TL0_DEP_REP_INDEX, &tl0), ZET_H264_STATUS_OK);
    EXPECT_EQ(ZetH264Tl0PicIdxGet(&tl0), 0x2A);
    // This payload takes one byte, so the second byte makes the size wrong even though it is zero.
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 4, ZET_H264_SEI_TL0_DEP_REP_INDEX, &tl0), ZET_H264_STATUS_INVALID_SEI);
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 5, ZET_H264_SEI_SCALABILITY_INFO, &parsed), ZET_H264_STATUS_INVALID_SEI);
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 6, ZET_H264_SEI_SCALABLE_NESTING, &nesting), ZET_H264_STATUS_OK);
    EXPECT_EQ(nesting.all_layer_representations_in_au_flag, 1);
    // The messages are numbered 0 to 6, so index 7 is past the last one. The result is still OK,
    // which means a caller can't take OK alone as proof that the message exists.
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 7, ZET_H264_SEI_SCALABILITY_INFO, &parsed), ZET_H264_STATUS_OK);
    ZetH264UserDataSei ignored;
    // ignored is neither constructed nor destructed, so this relies on the call leaving the record
    // alone for type 5.
    EXPECT_EQ(ZetH264SeiParseMessage(&b.b, 0, 5, &ignored), ZET_H264_STATUS_OK); // no parser of its own here
    ZetH264ScalabilityInfoDestruct(&info);
    ZetH264ScalabilityInfoDestruct(&parsed);
}

// The two lists show how a payload is filled up. The empty one is count 0 as a single 1 bit, then
// a 1 and six zeros, which gives 0xC0. Layers 3 and 17 take 011 00100 000010010, 17 bits, and the
// same kind of filling completes the third byte.
TEST(H264SeiLayers, LayersNotPresentNestingAndTl0Payloads) {
    const struct {
        const char *what;
        std::vector<uint16_t> ids;
        Bytes written; // size bytes and payload
    } lists[] = {
        {"empty", {}, {0x01, 0xC0}},
        {"layers 3 and 17", {3, 17}, {0x03, 0x64, 0x09, 0x40}},
    };
    for (const auto &c : lists) {
        ZetH264LayersNotPresent list;
        ASSERT_NE(ZetH264LayersNotPresentConstruct(&list, (uint16_t)c.ids.size(), c.ids.data()), nullptr);
        Writer w;
        EXPECT_EQ(ZetH264WriteLayersNotPresentSei(&w.s, &list), 8 * c.written.size()) << c.what;
        EXPECT_EQ(w.Written(), c.written) << c.what;
        // Drops the single size byte, which the parser doesn't expect.
        const Bytes payload(c.written.begin() + 1, c.written.end());
        ZetBitstream r = Reader(payload);
        ZetH264LayersNotPresent parsed{};
        EXPECT_EQ(ZetH264ParseLayersNotPresentSei(&parsed, &r), 8 * payload.size());
        EXPECT_EQ(ZetH264LayersNotPresentGetCount(&parsed), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(ZetH264LayersNotPresentGetLayerId(&parsed, (uint16_t)i), c.ids[i]);
    }
    const Bytes tooMany = {0x0C, 0x80}; // ue 24
    ZetBitstream r = Reader(tooMany);
    ZetH264LayersNotPresent list{};
    EXPECT_EQ(ZetH264ParseLayersNotPresentSei(&list, &r), 0u);
    // The accessors report failure through special values: 0xFFFF for the count of a null list and
    // 255 for an id at an index outside the list.
    EXPECT_EQ(ZetH264LayersNotPresentGetCount(nullptr), 0xFFFF);
    EXPECT_EQ(ZetH264LayersNotPresentGetLayerId(&list, 30), 255);

    ZetH264ScalableNesting all, two;
    const uint8_t d[] = {1, 2}, q[] = {0, 1};
    // Two layers are passed, but with the flag for all layers set they aren't needed, and the
    // stored count minus one stays 0. The temporal id 5 isn't written either: the payload is the
    // flag bit and its alignment.
    ASSERT_NE(ZetH264ScalableNestingConstruct(&all, 1, 2, d, q, 5), nullptr);
    EXPECT_EQ(all.num_layer_representations_minus1, 0);
    // These layers give 0 010, then 001 0000 for (1, 0), 010 0001 for (2, 1), 010 for temporal id
    // 2, and 100 as alignment. Together that makes 22 08 54.
    ASSERT_NE(ZetH264ScalableNestingConstruct(&two, 0, 2, d, q, 2), nullptr);
    for (const auto &[nesting, bytes] : {std::pair<ZetH264ScalableNesting *, Bytes>{&all, {0xC0}},
                                         {&two, {0x22, 0x08, 0x54}}}) {
        Writer w;
        EXPECT_EQ(ZetH264WriteNestingSeiPayload(nesting, &w.s), 8 * bytes.size());
        EXPECT_EQ(w.Written(), bytes);
        ZetH264ScalableNesting parsed, copy;
        // Cleared first because the memcmp below also covers entries and padding that the parser
        // may leave unset.
        memset(&parsed, 0, sizeof parsed);
        r = Reader(bytes);
        EXPECT_EQ(ZetH264ParseScalableNestingSei(&parsed, &r), 8 * bytes.size());
        ZetH264ScalableNestingConstructCopy(&copy, nesting);
        EXPECT_EQ(memcmp(&parsed, &copy, sizeof parsed), 0);
    }

    ZetH264Tl0PicIdx tl0;
    ZetH264Tl0PicIdxConstruct(&tl0, 0x9C);
    Writer w;
    // 16 bits are the size byte 0x01 and the index byte; the type isn't part of the output.
    EXPECT_EQ(ZetH264WriteNestedSeiPayload(&w.s, &tl0), 16u);
    EXPECT_EQ(w.Written(), (Bytes{0x01, 0x9C}));
}

// Scalability information of the given (dependency, quality, temporal) layers.
void BuildLayers(ZetH264ScalabilityInfo *info, const std::vector<std::array<uint8_t, 3>> &layers,
                 ZetAllocator *allocator) {
    // On failure this returns from the helper only. Every call must be paired with a destruct, and
    // info must not still own layers from an earlier call.
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(info, (uint32_t)layers.size(), allocator), nullptr);
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto [dependency, quality, temporal] = layers[i];
        ZetH264SsiLayer *l = ZetH264ScalabilityInfoGetLayer(info, (uint32_t)i);
        // Packs the three numbers into one id with three bits for the temporal level and four for
        // the quality. Layer (1, 0, 2) becomes (16 + 0) * 8 + 2 = 130, which lets the test name
        // layers by id later.
        ZetH264SsiLayerSetLayerId(l, (uint16_t)((dependency * 16 + quality) * 8 + temporal));
        ZetH264SsiLayerSetDependencyId(l, dependency);
        ZetH264SsiLayerSetQualityId(l, quality);
        ZetH264SsiLayerSetTemporalId(l, temporal);
    }
}

// DQId is dependency * 16 + quality. One table is built three times from different input, so each
// step also shows that the earlier content is gone. A freshly constructed table has eight levels,
// each listing only DQId 0.
TEST(H264SeiLayers, DqTableListsThePresentLayersOfEachTemporalLevel) {
    ZetTestAllocator allocator;
    ZetH264DqTable table;
    ASSERT_NE(ZetH264DqTableConstruct(&table), nullptr);
    EXPECT_EQ(ZetH264DqTableGetNumTemporalLevels(&table), 8);
    for (int8_t t = 0; t < 8; ++t) {
        EXPECT_EQ(ZetH264DqTableGetNumDq(&table, t), 1);
        EXPECT_EQ(ZetH264DqTableGetEntry(&table, t, 0), 0);
    }

    ZetH264ScalabilityInfo info;
    BuildLayers(&info, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}}, allocator);
    // The result is the number of temporal levels, here T0 to T2. Each has dependency 0 and 1 at
    // quality 0, so it lists DQIds 0 and 16.
    EXPECT_EQ(ZetH264DqTableFromScalabilityInfo(&table, &info, nullptr), 3);
    for (int8_t t = 0; t < 3; ++t) {
        EXPECT_EQ(ZetH264DqTableGetNumDq(&table, t), 2) << (int)t;
        EXPECT_EQ(ZetH264DqTableGetEntry(&table, t, 0), 0);
        EXPECT_EQ(ZetH264DqTableGetEntry(&table, t, 1), 16);
        // Returns the position within the level and not the DQId: 16 is the second entry, so the
        // answer is 1.
        EXPECT_EQ(ZetH264DqTableFindDq(&table, t, 16), 1);
        EXPECT_EQ(ZetH264DqTableEntryGetNumD(&table.entries[t]), 2);
        EXPECT_EQ(ZetH264DqTableEntryGetNumQ(&table.entries[t]), 1);
    }
    // Covers both ends of both indexes: a level below 0 and one past the eight, and a position
    // below 0, one just past the two entries, and the largest int8_t value.
    const struct {
        int8_t level, position;
    } outside[] = {{-1, 0}, {0, 2}, {2, -1}, {8, 0}, {0, 127}};
    for (const auto &o : outside)
        EXPECT_EQ(ZetH264DqTableGetEntry(&table, o.level, o.position), 255) << (int)o.level << "," << (int)o.position;
    EXPECT_EQ(ZetH264DqTableFindDq(&table, 0, 17), 255);
    // A level outside the table counts as empty, so a loop over its entries simply doesn't run.
    EXPECT_EQ(ZetH264DqTableGetNumDq(&table, -1), 0);

    // The D1 layers named as not present leave only DQId 0.
    const uint16_t d1[] = {128, 129, 130};
    // The ids 128, 129 and 130 are dependency 1, quality 0 at T0 to T2, as BuildLayers packs them.
    ZetH264LayersNotPresent absent;
    ASSERT_NE(ZetH264LayersNotPresentConstruct(&absent, 3, d1), nullptr);
    // Still three levels, because dependency 0 remains present in each of them.
    EXPECT_EQ(ZetH264DqTableFromScalabilityInfo(&table, &info, &absent), 3);
    for (int8_t t = 0; t < 3; ++t) {
        EXPECT_EQ(ZetH264DqTableGetNumDq(&table, t), 1);
        EXPECT_EQ(ZetH264DqTableFindDq(&table, t, 16), 255);
    }
    // info is built again below, and its layers have to be released before that.
    ZetH264ScalabilityInfoDestruct(&info);

    // Two quality layers of D1 at T0 only; DQId 0 is listed even where no layer has it.
    BuildLayers(&info, {{1, 0, 0}, {1, 1, 0}, {2, 0, 1}}, allocator);
    // The highest temporal id is now 1, so the level count falls from 3 to 2.
    EXPECT_EQ(ZetH264DqTableFromScalabilityInfo(&table, &info, nullptr), 2);
    // T0 lists 0, 16 and 17. The 0 comes in addition to the two layers given, so real layers start
    // at position 1 here; T1 likewise lists 0 and then 2 * 16 = 32.
    EXPECT_EQ(ZetH264DqTableGetNumDq(&table, 0), 3);
    EXPECT_EQ(ZetH264DqTableGetEntry(&table, 0, 2), 17);
    EXPECT_EQ(ZetH264DqTableGetEntry(&table, 1, 1), 32);
    EXPECT_EQ(ZetH264DqTableFromScalabilityInfo(nullptr, &info, nullptr), 0);
    ZetH264ScalabilityInfoDestruct(&info);
}

} // namespace
