// The STUN module (and with it the base layer) up for the whole test program.
#pragma once

#include <gtest/gtest.h>

#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Stun/ZetStun.h"

struct ZetStunTestModule : ::testing::Environment {
    void SetUp() override {
        ZetLogInitialize();
        ASSERT_TRUE(ZetRandomInitialize());
        ASSERT_TRUE(ZetStunInitialize());
    }
    void TearDown() override {
        ZetStunUninitialize();
        ZetRandomUninitialize();
        ZetLogUninitialize();
    }
};
inline const auto *const kZetStunTestModule = ::testing::AddGlobalTestEnvironment(new ZetStunTestModule);
