// The rate-shaper module (and with it the base layer and the trackers) up for
// the whole test program.
#pragma once

#include <gtest/gtest.h>

#include "RateShaper/ZetRateShaper.h"

struct ZetRateShaperTestModule : ::testing::Environment {
    void SetUp() override {
        ASSERT_TRUE(ZetRateShaperInitialize());
    }
    void TearDown() override { ZetRateShaperUninitialize(); }
};
inline const auto *const kZetRateShaperTestModule =
    ::testing::AddGlobalTestEnvironment(new ZetRateShaperTestModule);
