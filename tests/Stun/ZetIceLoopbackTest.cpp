// Two agents in one process, over real UDP and TCP sockets on 127.0.0.1, with
// the pacing, retransmission and nomination timers on the test clock: every
// component of every stream reaches a working, selected pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZetIceTestSupport.h"

namespace {

struct Call {
    ZetTestAllocator allocator;
    IceTestNetwork network{allocator};
    IceTestAgent offerer{network, true};
    IceTestAgent answerer{network, false};
    std::vector<IceTestStream *> offered, answered;

    bool setUp(uint32_t streams, uint32_t components, ZetTransport *transport) {
        for (uint32_t s = 0; s < streams; ++s) {
            offered.push_back(offerer.addStream(components, {transport}));
            answered.push_back(answerer.addStream(components, {transport}));
            if (offered.back() == nullptr || answered.back() == nullptr)
                return false;
            if (!offered.back()->startGathering() || !answered.back()->startGathering())
                return false;
        }
        for (uint32_t s = 0; s < streams; ++s)
            if (!IceTestAgent::Signal(offered[s], answered[s]) || !IceTestAgent::Signal(answered[s], offered[s]))
                return false;
        for (uint32_t s = 0; s < streams; ++s)
            if (!offered[s]->startChecking() || !answered[s]->startChecking())
                return false;
        return network.runUntil([&] {
            for (uint32_t s = 0; s < streams; ++s)
                if (offered[s]->checkingReports == 0 || answered[s]->checkingReports == 0)
                    return false;
            return true;
        });
    }
};

class IceLoopback : public ::testing::TestWithParam<const char *> {
  protected:
    ZetTransport *transport(Call &call) {
        return std::string(GetParam()) == "UDP" ? call.network.udp() : call.network.tcp();
    }
};

TEST_P(IceLoopback, EveryComponentReachesASucceededPair) {
    Call call;
    ASSERT_TRUE(call.setUp(1, 2, transport(call)));
    for (IceTestStream *s : {call.offered[0], call.answered[0]}) {
        EXPECT_EQ(s->checkingReports, 1);
        EXPECT_TRUE(s->checkingSuccess);
        for (uint32_t c = 1; c <= 2; ++c) {
            SCOPED_TRACE(c);
            EXPECT_GE(s->component(c)->validOrBeyondCount, 1u);
            ASSERT_NE(s->component(c)->selectedPair, nullptr);
            EXPECT_STREQ(ZetIceTypeName(&s->component(c)->selectedPair->local->address), GetParam());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IceLoopback, ::testing::Values("UDP", "TCP"));

} // namespace
