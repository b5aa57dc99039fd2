// The transport module held up for one test, so the network log categories are
// registered while a ZetLogCapture (constructed first) takes their records.
#pragma once

#include <gtest/gtest.h>

#include "transport/ZetTransport.h"

struct ZetTransportModuleUp {
    ZetTransportModuleUp() { EXPECT_TRUE(ZetTransportInitialize()); }
    ~ZetTransportModuleUp() { ZetTransportUninitialize(); }
    ZetTransportModuleUp(const ZetTransportModuleUp &) = delete;
    ZetTransportModuleUp &operator=(const ZetTransportModuleUp &) = delete;
};
