// Test support: builds the decoder's routine tables for one feature mask while
// a ForcedFeatures lives, so a stream can be decoded with each mix of kernels.
#pragma once

#include <gtest/gtest.h>

#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264DspInternal.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace zet_h264_test {

// While alive, the routine tables the decoder calls (the codec's two, the
// video kernels, the slice contexts' transforms) are built for one feature
// mask. It keeps the decoder module started, so no module start in between
// dispatches the tables again.
class ForcedFeatures {
  public:
    explicit ForcedFeatures(uint32_t features) {
        started_ = ZetH264DecoderInitialize() != ZET_FALSE;
        EXPECT_TRUE(started_);
        dsp_ = ZetH264DspTable;
        decoder_ = ZetH264DecoderRoutineTable;
        video_ = ZetVideoKernelTable;
        ZetH264DecoderTablesBuildFor(features);
    }
    ~ForcedFeatures() {
        ZetH264DspTable = dsp_;
        ZetH264DecoderRoutineTable = decoder_;
        ZetVideoKernelTable = video_;
        ZetH264SliceTransformFeatures = UINT32_MAX;
        if (started_)
            ZetH264DecoderUninitialize();
    }
    ForcedFeatures(const ForcedFeatures &) = delete;
    ForcedFeatures &operator=(const ForcedFeatures &) = delete;

  private:
    bool started_ = false;
    ZetH264DspRoutines dsp_;
    ZetH264DecoderRoutines decoder_;
    ZetVideoKernels video_;
};

// The masks worth forcing: portable, each vector level alone and together.
inline constexpr uint32_t kDecoderFeatureMasks[] = {ZET_VIDEO_CPU_NONE, ZET_VIDEO_CPU_SSE, ZET_VIDEO_CPU_SSE2,
                                                    ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2,
                                                    ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3};

} // namespace zet_h264_test
