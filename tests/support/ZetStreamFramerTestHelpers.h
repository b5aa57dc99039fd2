// Stream framer test helpers: a sink that records deliveries (and may destruct
// the framer on the first), feeding from a string, a send capture, and the log
// kept up with the network layer's categories.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/ZetStreamFramer.h"
#include "transport/ZetTransportLog.h"

namespace framer_test {

// Keeps the log up with the network layer's categories registered, so a
// capture configured after it takes them.
struct TransportLog {
    TransportLog() {
        ZetLogInitialize();
        ZetTransportLogRegisterCategories();
    }
    ~TransportLog() { ZetLogUninitialize(); }
};

struct Delivery {
    std::string data;
    bool complete;
};

struct Sink {
    std::vector<Delivery> deliveries;
    ZetStreamFramer *destructOnFirst = nullptr;
    void (*destruct)(ZetStreamFramer *) = nullptr;
};

inline void OnPacket(ZetStreamFramer *framer, const uint8_t *data, ZetSizeT length, ZetBool complete, uint32_t reserved,
              void *callbackData) {
    EXPECT_EQ(reserved, 0u);
    auto *sink = static_cast<Sink *>(callbackData);
    sink->deliveries.push_back({std::string(reinterpret_cast<const char *>(data), length), complete != 0});
    if (sink->destructOnFirst == framer) {
        sink->destructOnFirst = nullptr;
        sink->destruct(framer);
    }
}

inline std::string Piece(const std::string &payload, bool last) {
    std::string h = {'Z', 'E', 0, (char)(last ? 0 : 1)};
    const uint32_t n = (uint32_t)payload.size();
    h += (char)(n >> 24);
    h += (char)(n >> 16);
    h += (char)(n >> 8);
    h += (char)n;
    return h + payload;
}

inline ZetBool Feed(ZetStreamFramer *f, const std::string &bytes, Sink *sink) {
    return ZetStreamFramerDataReceived(f, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0, OnPacket,
                                       sink);
}

struct Sent {
    std::vector<std::string> entries;
    std::string bytes;
    ZetBool result = ZET_TRUE;
};

inline ZetBool Capture(ZetStreamFramer *, const ZetSocketBuffer *buffers, ZetSizeT count, void *sendData) {
    auto *sent = static_cast<Sent *>(sendData);
    sent->entries.clear();
    for (ZetSizeT i = 0; i < count; ++i) {
        sent->entries.emplace_back(static_cast<const char *>(buffers[i].data), buffers[i].length);
        sent->bytes += sent->entries.back();
    }
    return sent->result;
}

} // namespace framer_test
