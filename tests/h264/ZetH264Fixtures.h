// The generated fixture streams and the reference trace: the streams are made
// once per build tree by make_fixtures.sh (x264, libopenh264 through the
// harness), and each unit's fields are read from ffmpeg's trace_headers text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "h264/ZetH264Bitstream.h"

namespace zet_h264_test {

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, int64_t>;

// One traced unit: its title ("Sequence Parameter Set", ...) and named fields.
// HRD fields are prefixed "nal_hrd." or "vcl_hrd." after the flag that opens them.
struct TraceUnit {
    std::string kind;
    Fields fields;
};

inline bool IsHrdField(const std::string &name) {
    static const std::set<std::string> hrd = {
        "cpb_cnt_minus1", "bit_rate_scale", "cpb_size_scale", "bit_rate_value_minus1", "cpb_size_value_minus1",
        "cbr_flag", "initial_cpb_removal_delay_length_minus1", "cpb_removal_delay_length_minus1",
        "dpb_output_delay_length_minus1", "time_offset_length"};
    return hrd.count(name.substr(0, name.find('['))) != 0;
}

// Each traced unit with its fields in bit order (a slice header repeats names).
struct OrderedUnit {
    std::string kind;
    std::vector<std::pair<std::string, int64_t>> fields;
    uint64_t headerEnd = 0; // bit after the last field but the CABAC alignment
    // Every value of the name, in order.
    std::vector<int64_t> Values(const std::string &name) const {
        std::vector<int64_t> values;
        for (const auto &[n, v] : fields)
            if (n == name)
                values.push_back(v);
        return values;
    }
};

// Lines are "[trace_headers @ 0x...] <title>" or "... <bit position> <name> <bits> = <value>".
inline std::vector<OrderedUnit> ParseOrderedTrace(const std::string &text) {
    std::vector<OrderedUnit> units;
    std::istringstream in(text);
    std::string line;
    const std::string tag = "[trace_headers @ ";
    while (std::getline(in, line)) {
        if (line.compare(0, tag.size(), tag) != 0 || line.find("] ") == std::string::npos)
            continue;
        const std::string rest = line.substr(line.find("] ") + 2);
        std::istringstream fields(rest);
        uint64_t position;
        std::string name, bits, equals;
        int64_t value;
        if (fields >> position >> name >> bits >> equals >> value && equals == "=" &&
            bits.find_first_not_of("01") == std::string::npos) {
            if (!units.empty()) {
                units.back().fields.emplace_back(name, value);
                if (name != "cabac_alignment_one_bit")
                    units.back().headerEnd = position + bits.size();
            }
        } else if (!rest.empty() && isalpha((unsigned char)rest[0]) && rest.compare(0, 7, "Packet:") != 0) {
            units.push_back({rest.substr(0, rest.find_last_not_of(" \r") + 1), {}});
        }
    }
    return units;
}

// The same with named fields, the last value of a name kept.
inline std::vector<TraceUnit> ParseTrace(const std::string &text) {
    std::vector<TraceUnit> units;
    for (const OrderedUnit &ordered : ParseOrderedTrace(text)) {
        TraceUnit unit{ordered.kind, {}};
        std::string prefix;
        for (const auto &[name, value] : ordered.fields) {
            if (name == "nal_hrd_parameters_present_flag")
                prefix = "nal_hrd.";
            else if (name == "vcl_hrd_parameters_present_flag")
                prefix = "vcl_hrd.";
            unit.fields[IsHrdField(name) ? prefix + name : name] = value;
        }
        units.push_back(std::move(unit));
    }
    return units;
}

inline std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline Bytes ReadBytes(const std::string &path) {
    const std::string s = ReadText(path);
    return Bytes(s.begin(), s.end());
}

// The fixture folder, generated on first use in this process.
inline std::string FixtureDir() {
    static const bool made = [] {
        const std::string command = std::string("bash '") + ZET_H264_FIXTURE_SCRIPT + "' '" + ZET_H264_FIXTURE_DIR +
                                    "' '" + ZET_H264_HARNESS + "'";
        return std::system(command.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "fixture generation failed";
    return ZET_H264_FIXTURE_DIR;
}

// Runs ffmpeg's trace_headers over an Annex B file: its text, and parsed.
inline std::string TraceText(const std::string &path) {
    const std::string command =
        "ffmpeg -nostdin -hide_banner -f h264 -i '" + path + "' -c copy -bsf:v trace_headers -f null - 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    if (pipe != nullptr)
        pclose(pipe);
    return text;
}

inline std::vector<TraceUnit> TraceFile(const std::string &path) { return ParseTrace(TraceText(path)); }

// A cursor emptied over a buffer of its own, being written.
struct BufferWriter {
    Bytes bytes;
    ZetBitstream s;
    explicit BufferWriter(size_t size = 4096) : bytes(size) {
        ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        ZetBitstreamDestruct(&s);
    }
    Bytes Written() const { return Bytes(bytes.begin(), bytes.begin() + s.byteIndex); }
    // Adds rbsp_trailing_bits first.
    Bytes Finish() {
        ZetH264BitWriterPutTrailingBits(&s);
        return Written();
    }
};

struct NalUnit {
    uint8_t type;
    Bytes rbsp;
};

// Every unit of an Annex B stream, RBSP extracted.
inline std::vector<NalUnit> SplitStream(const Bytes &stream) {
    std::vector<NalUnit> units;
    ZetBitstream in;
    ZetBitstreamConstruct(&in, stream.data(), (uint32_t)stream.size(), ZET_FALSE);
    Bytes rbsp(stream.size());
    for (;;) {
        ZetBitstream out;
        ZetBitstreamConstruct(&out, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
        uint8_t ref, type, more = 0;
        if (ZetH264ReadNalUnit(&in, &out, &ref, &type, &more, 1) != ZET_H264_STATUS_OK)
            break;
        units.push_back({type, Bytes(rbsp.begin(), rbsp.begin() + out.bytesLeft)});
        if (!more)
            break;
    }
    return units;
}

// The first traced unit of the kind whose id field has the value.
inline const TraceUnit *FindTraced(const std::vector<TraceUnit> &units, const std::string &kind,
                                   const std::string &idField, int64_t id) {
    for (const TraceUnit &u : units) {
        auto it = u.fields.find(idField);
        if (u.kind == kind && it != u.fields.end() && it->second == id)
            return &u;
    }
    return nullptr;
}

// Each of ours equals the traced value; a field the trace does not show is 0,
// or the value given in absent.
inline void ExpectFieldsMatch(const Fields &ours, const TraceUnit &traced, const std::string &what,
                              const Fields &absent = {}) {
    for (const auto &[name, value] : ours) {
        auto it = traced.fields.find(name);
        if (it != traced.fields.end()) {
            EXPECT_EQ(value, it->second) << what << ": " << name;
        } else {
            auto a = absent.find(name);
            EXPECT_EQ(value, a != absent.end() ? a->second : 0) << what << ": " << name << " (not in the trace)";
        }
    }
}

} // namespace zet_h264_test
