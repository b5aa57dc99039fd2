// The codec routine table twice, for benchmarks that run a kernel portable
// against this processor's vector version on the same buffers.
#pragma once

#include "h264/ZetH264DspInternal.h"
#include "video/ZetVideoKernelTableInternal.h"

// 0: portable; 1: this processor's vector table.
inline const ZetH264DspRoutines &ZetBenchCodecTable(int vector) {
    static const struct Tables {
        ZetH264DspRoutines t[2]{};
        Tables() {
            ZetH264DspTableBuild(&t[0], ZET_VIDEO_CPU_NONE, ZetH264DspVersionsGet());
            ZetH264DspTableBuild(&t[1], ZetVideoKernelFeaturesFromProcessor(), ZetH264DspVersionsGet());
        }
    } tables;
    return tables.t[vector];
}

// The video library's kernel table the same way: 0 portable, 1 vector.
inline const ZetVideoKernels &ZetBenchVideoTable(int vector) {
    static const struct Tables {
        ZetVideoKernels t[2]{};
        Tables() {
            ZetVideoKernelTableBuild(&t[0], ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
            ZetVideoKernelTableBuild(&t[1], ZetVideoKernelFeaturesFromProcessor(), ZetVideoKernelVersionsGet());
        }
    } tables;
    return tables.t[vector];
}
