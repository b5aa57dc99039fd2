// Audio test support: brings the Audio module up with the processor seam
// reporting SSE2 or not, so that each test picks the volume routine it checks.
#pragma once

#include <cpuid.h>

#include "Os/ZetCpu.h"
#include "audio/ZetAudio.h"

namespace ZetAudioTest {

inline bool gReportSse2 = true;

// The real processor, except for the SSE2 bit of leaf 1.
inline ZetBool Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d))
        a = b = c = d = 0;
    if (leaf == 1)
        d = gReportSse2 ? d | 1u << 26 : d & ~(1u << 26);
    registers[0] = a;
    registers[1] = b;
    registers[2] = c;
    registers[3] = d;
    return ZET_TRUE;
}

// Holds the module up for a scope, set up as a processor with or without SSE2.
class Module {
  public:
    explicit Module(bool sse2) {
        gReportSse2 = sse2;
        ZetProcessorSetCpuidFunction(Cpuid);
        ok_ = ZetAudioInitialize() != ZET_FALSE;
    }
    ~Module() {
        if (ok_)
            ZetAudioUninitialize();
        ZetProcessorSetCpuidFunction(nullptr);
    }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

} // namespace ZetAudioTest
