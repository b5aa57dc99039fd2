// A fake Negotiate security package for the web-proxy tests: it answers
// "first" to the opening step, "second" (complete) to the challenge "go on",
// fails on any other challenge, and counts live credentials and contexts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/ZetCsWebProxyNegotiate.h"

namespace zet_fake_negotiate {

struct FakePackage {
    bool refuseCredentials = false;
    std::vector<std::string> targets;
    int liveCredentials = 0;
    int liveContexts = 0;
};
inline FakePackage gFake;
inline int gContextToken;

inline ZetBool FakeAcquire(const char *targetName, ZetVoidPtr *credentials) {
    gFake.targets.push_back(targetName);
    if (gFake.refuseCredentials)
        return ZET_FALSE;
    gFake.liveCredentials++;
    *credentials = &gFake;
    return ZET_TRUE;
}

inline void FakeRelease(ZetVoidPtr credentials) {
    EXPECT_EQ(credentials, &gFake);
    gFake.liveCredentials--;
}

inline uint32_t FakeInitialize(ZetVoidPtr, ZetVoidPtr *context, const char *, const uint8_t *input, ZetSizeT inputLength,
                        uint8_t *output, ZetSizeT *outputLength) {
    std::string reply;
    uint32_t status;
    if (input == nullptr) {
        EXPECT_EQ(*context, nullptr);
        *context = &gContextToken;
        gFake.liveContexts++;
        reply = "first";
        status = 1;
    } else if (std::string((const char *)input, inputLength) == "go on") {
        reply = "second";
        status = 0;
    } else {
        return 0x80090308u;
    }
    memcpy(output, reply.data(), reply.size());
    *outputLength = reply.size();
    return status;
}

inline void FakeDelete(ZetVoidPtr context) {
    EXPECT_EQ(context, &gContextToken);
    gFake.liveContexts--;
}

inline const ZetCsWebProxyNegotiateProvider kFake = {64, FakeAcquire, FakeRelease, FakeInitialize, FakeDelete};

} // namespace zet_fake_negotiate
