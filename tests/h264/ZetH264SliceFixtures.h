// What the slice-layer tests share: the parameter-set lists and a layer and
// slice context to parse into, the slice fixture streams (generated once per
// build tree by make_slice_fixtures.sh) and trace_headers read as ordered
// fields, since a slice header repeats names (commands, operations).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZetH264Fixtures.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264SliceHeader.h"
#include "support/ZetTestAllocator.h"

namespace zet_h264_test {

// The slice headers of a trace, in stream order.
inline std::vector<OrderedUnit> TracedSlices(const std::string &text) {
    std::vector<OrderedUnit> slices;
    for (OrderedUnit &u : ParseOrderedTrace(text))
        if (u.kind == "Slice Header")
            slices.push_back(std::move(u));
    return slices;
}

// A NAL unit of an Annex B stream: header values, the escaped payload after
// the header byte, and its RBSP.
struct RawNal {
    uint8_t ref;
    uint8_t type;
    Bytes payload;
    Bytes rbsp;
};

inline std::vector<RawNal> SplitRaw(const Bytes &stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<RawNal> units;
    for (size_t n = 0; n < starts.size(); ++n) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0)
            --end;
        if (end <= starts[n])
            continue;
        RawNal unit{(uint8_t)(stream[starts[n]] >> 5 & 3), (uint8_t)(stream[starts[n]] & 31),
                    Bytes(stream.begin() + (long)starts[n] + 1, stream.begin() + (long)end), {}};
        int zeros = 0;
        for (uint8_t byte : unit.payload) {
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            unit.rbsp.push_back(byte);
        }
        units.push_back(std::move(unit));
    }
    return units;
}

// The folder of the slice fixtures (and of the parameter-set fixtures).
inline std::string SliceFixture(const std::string &name) {
    static const bool made = [] {
        const std::string command = std::string("bash '") + ZET_TESTS_DIR +
                                    "/h264/fixtures/make_slice_fixtures.sh' '" + FixtureDir() + "' '" +
                                    ZET_H264_HARNESS + "'";
        return std::system(command.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "slice fixture generation failed";
    return FixtureDir() + "/" + name;
}

// Parameter-set lists, one layer and one slice context, as the decoder holds them.
struct SliceBench {
    ZetTestAllocator allocator;
    ZetH264Sps sps[ZET_H264_MAX_SPS];
    ZetH264Sps subset[ZET_H264_MAX_SPS];
    ZetH264Pps pps[ZET_H264_MAX_PPS];
    ZetH264SqLyrData layer;
    ZetH264SliceCtx context;

    SliceBench() {
        memset(sps, 0, sizeof sps);
        memset(subset, 0, sizeof subset);
        memset(pps, 0, sizeof pps);
        memset(&layer, 0, sizeof layer);
        EXPECT_NE(ZetH264SliceCtxConstruct(&context, allocator), nullptr);
    }
    ~SliceBench() {
        ZetH264SliceCtxDestruct(&context);
        for (ZetH264Sps *list : {sps, subset})
            for (int i = 0; i < ZET_H264_MAX_SPS; ++i)
                ZetH264SvcVuiExtDestruct(&list[i].svc_vui_ext);
    }
    SliceBench(const SliceBench &) = delete;
    SliceBench &operator=(const SliceBench &) = delete;

    // Parameter sets and slices by NAL unit type; false for another type.
    bool TakeParameterSet(const RawNal &unit) {
        ZetBitstream s;
        ZetBitstreamConstruct(&s, unit.rbsp.data(), (uint32_t)unit.rbsp.size(), ZET_FALSE);
        ZetH264Sps *chosenSps = nullptr;
        ZetH264Pps *chosenPps = nullptr;
        if (unit.type == ZET_H264_NAL_SPS || unit.type == ZET_H264_NAL_SUBSET_SPS) {
            const uint8_t isSubset = unit.type == ZET_H264_NAL_SUBSET_SPS;
            EXPECT_GT(ZetGetSpsRbspToTheList(&s, isSubset ? subset : sps, &chosenSps, isSubset, allocator), 0);
            return true;
        }
        if (unit.type == ZET_H264_NAL_PPS) {
            EXPECT_GT(ZetGetPpsRbsp(&s, pps, &chosenPps), 0u);
            return true;
        }
        return false;
    }

    // The RBSP copy of the slice in the context, zero bytes behind it.
    void Load(const Bytes &rbsp) {
        ASSERT_TRUE(ZetH264SliceCtxReserve(&context, (uint32_t)rbsp.size()));
        memset(context.rbsp, 0, context.rbspCapacity);
        memcpy(context.rbsp, rbsp.data(), rbsp.size());
        ZetBitstreamConstruct(&context.bitstream, context.rbsp, context.rbspCapacity, ZET_FALSE);
        context.bitstream.bytesLeft = (uint32_t)rbsp.size();
        memset(&context.sliceHeader, 0, sizeof context.sliceHeader);
    }

    // Parses an AVC (svc false) or SVC slice header over the RBSP after the NAL header bytes.
    uint32_t Parse(const Bytes &rbsp, bool svc, uint32_t *bits = nullptr) {
        Load(rbsp);
        uint32_t count = 0;
        const uint32_t status = svc ? ZetGetSliceHeaderSvc(subset, pps, &layer, &context, &count)
                                    : ZetGetSliceHeaderAvc(sps, pps, &layer, &context, &count);
        if (bits != nullptr)
            *bits = count;
        return status;
    }
};

} // namespace zet_h264_test
