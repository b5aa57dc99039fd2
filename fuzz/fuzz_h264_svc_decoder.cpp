// libFuzzer target over the whole scalable decoder (input format in
// ZetFuzzH264Svc.h). Every byte the decoder took must be back once it is
// destroyed, or the run stops here.
#include <cstdlib>

#include "ZetFuzzH264Svc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = ZetH264DecoderInitialize() != ZET_FALSE;
    if (!started)
        return 0;
    ZetFuzzByteCounter heap;
    ZetFuzzH264SvcDecode(data, size, &heap);
    if (heap.live != 0)
        abort();
    return 0;
}
