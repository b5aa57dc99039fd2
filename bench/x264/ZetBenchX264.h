// libx264 for the encoder comparison, in its own file: its NAL names clash
// with libopenh264's.
#pragma once

#include <cstdint>
#include <vector>

// veryfast, zerolatency, no B frames, fixed QP, one reference; one access
// unit per I420 frame and the seconds spent in the encode calls.
bool ZetBenchEncodeX264(const std::vector<std::vector<uint8_t>> &frames, int32_t width, int32_t height, uint32_t qp,
                        uint32_t threads, std::vector<std::vector<uint8_t>> *units, double *seconds);
