// Brings the media library up once for the whole test program (its counted
// pair also starts the base layer, the transports and the RTP module, which
// registers the RTCP codec's categories).
#include <gtest/gtest.h>

#include "Rtp/ZetMediaPayload.h"

namespace {

class RtpEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(ZetMediaPayloadInitialize()); }
    void TearDown() override { ZetMediaPayloadUninitialize(); }
};

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new RtpEnvironment);

} // namespace
