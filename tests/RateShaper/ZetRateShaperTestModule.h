// The rate-shaper library's modules (and with them the base layer) up for the
// whole test program.
#pragma once

#include <gtest/gtest.h>

#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "RateShaper/ZetMediaTools.h"
#include "RateShaper/ZetRateTracker.h"

struct ZetRateShaperTestModule : ::testing::Environment {
    void SetUp() override {
        ASSERT_TRUE(ZetUtilsInitialize());
        ASSERT_TRUE(ZetOsInitialize());
        ASSERT_TRUE(ZetRateTrackerInitialize());
        ASSERT_TRUE(ZetMediaToolsInitialize());
    }
    void TearDown() override {
        ZetMediaToolsUninitialize();
        ZetRateTrackerUninitialize();
        ZetOsUninitialize();
        ZetUtilsUninitialize();
    }
};
inline const auto *const kZetRateShaperTestModule =
    ::testing::AddGlobalTestEnvironment(new ZetRateShaperTestModule);
