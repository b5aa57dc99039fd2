// Brings the media library up once for the whole test program (its counted
// pair also starts the base layer and the transports), and registers the RTCP
// codec's categories, which the RTP module will register once it exists.
#include <gtest/gtest.h>

#include "Rtp/ZetMediaPayload.h"

namespace {

class RtpEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(ZetMediaPayloadInitialize());
        ASSERT_NE(ZetLogRegisterCategory("ZetRtcp", "RTCP packets"), ZET_LOG_CATEGORY_INVALID);
        ASSERT_NE(ZetLogRegisterCategory("ZetRtcpFeedback", "RTCP feedback packets"), ZET_LOG_CATEGORY_INVALID);
    }
    void TearDown() override { ZetMediaPayloadUninitialize(); }
};

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new RtpEnvironment);

} // namespace
