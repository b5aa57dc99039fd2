// Portable plane routines of the kernel table that work on raw plane pointers
// and pitches; the callers own and size the planes.
#include <algorithm>
#include <cstddef>

#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Exchanges rows i and rows - 1 - i of a plane, in place.
void FlipPlane(uint8_t *plane, int32_t pitch, int32_t width, int32_t rows) {
    for (int32_t i = 0; i < rows / 2; ++i) {
        uint8_t *top = plane + (ptrdiff_t)i * pitch;
        uint8_t *bottom = plane + (ptrdiff_t)(rows - 1 - i) * pitch;
        std::swap_ranges(top, top + width, bottom);
    }
}

} // namespace

// Chroma planes are taken as width / 2 by height / 2 (integer halves), so an
// odd height leaves the chroma's last allocated row in place.
void ZetVideoFlipI420(uint8_t *y, int32_t pitchY, uint8_t *u, int32_t pitchU, uint8_t *v, int32_t pitchV,
                      int32_t width, int32_t height) {
    FlipPlane(y, pitchY, width, height);
    FlipPlane(u, pitchU, width / 2, height / 2);
    FlipPlane(v, pitchV, width / 2, height / 2);
}
