// Byte helpers and the fixture of the H.264 payload-format tests: the payload
// module is up for each test, its log records are captured and every block
// must go back to the test allocator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Os/ZetValueContainers.h"
#include "plugins/ZetH264Rtp.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace zet_h264_rtp_test {

typedef std::vector<uint8_t> Bytes;

inline Bytes BytesOf(const ZetDataBuffer *b) { return b->length == 0 ? Bytes{} : Bytes(b->data, b->data + b->length); }

inline std::string Hex(const Bytes &bytes) {
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        snprintf(byte, sizeof byte, "%02x ", b);
        text += byte;
    }
    return text;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A data buffer holding a copy of the bytes.
class Buffer {
  public:
    Buffer(const Bytes &bytes, ZetAllocator *allocator) {
        EXPECT_NE(ZetDataBufferConstruct(&b_, bytes.data(), bytes.size(), allocator), nullptr);
    }
    explicit Buffer() { ZetDataBufferConstructWithCapacity(&b_, 0, nullptr); }
    ~Buffer() { ZetDataBufferDestruct(&b_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ZetDataBuffer *get() { return &b_; }
    operator ZetDataBuffer *() { return &b_; }
    Bytes bytes() const { return BytesOf(&b_); }

  private:
    ZetDataBuffer b_{};
};

// A vector of data buffers, each a copy of the given bytes.
class Units {
  public:
    Units(const std::vector<Bytes> &units, ZetAllocator *allocator) {
        ZetVector_ZetDataBufferConstructDefault(&v_, allocator);
        for (const Bytes &u : units) {
            ZetDataBuffer b;
            EXPECT_NE(ZetDataBufferConstruct(&b, u.data(), u.size(), allocator), nullptr);
            EXPECT_TRUE(ZetVector_ZetDataBufferPushBackTaken(&v_, &b));
        }
    }
    ~Units() { ZetVector_ZetDataBufferDestruct(&v_); }
    Units(const Units &) = delete;
    Units &operator=(const Units &) = delete;
    ZetVector_ZetDataBuffer *get() { return &v_; }
    operator ZetVector_ZetDataBuffer *() { return &v_; }
    std::vector<Bytes> bytes() const { return BytesOfAll(&v_); }
    static std::vector<Bytes> BytesOfAll(const ZetVector_ZetDataBuffer *v) {
        std::vector<Bytes> all;
        for (ZetSizeT i = 0; i < ZetVector_ZetDataBufferSize(v); ++i)
            all.push_back(BytesOf(ZetVector_ZetDataBufferAt(v, i)));
        return all;
    }

  private:
    ZetVector_ZetDataBuffer v_{};
};

class H264RtpTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetH264PayloadInitialize()); }
    void TearDown() override { ZetH264PayloadUninitialize(); }

    // The records logged in the payload category, as "LEVEL|message".
    std::vector<std::string> PayloadLog() const {
        std::vector<std::string> lines;
        for (const ZetLogCapture::Entry &e : log_.entries())
            if (e.category == "ZetH264Payload")
                lines.push_back(std::string(ZetLogLevelGetName(e.level)) + "|" + e.message);
        return lines;
    }

    ZetTestAllocator allocator_;
    ZetLogCapture log_;
};

} // namespace zet_h264_rtp_test
