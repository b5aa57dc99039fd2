// GStreamer pipelines as test peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// GStreamer, initialised once per process.
void ZetGstInit();
// Pushes each input as one buffer with the caps into "appsrc name=src ! <chain>
// ! appsink name=sink" and returns every buffer the sink took, in order.
std::vector<std::vector<uint8_t>> ZetGstRunPipeline(const std::string &chain, const std::string &caps,
                                                    const std::vector<std::vector<uint8_t>> &inputs);
