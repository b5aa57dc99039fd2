// A small reader and writer of 16-bit PCM WAV files for the audio tests, which
// hand signals to outside tools (sox, multimon-ng) and read theirs back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZetWav {
    uint32_t sampleRate = 0;
    uint32_t numChannels = 0;
    std::vector<int16_t> samples; // interleaved
};

// A canonical 44-byte header and the samples; false when the file cannot be written.
bool ZetWavWrite(const std::string &path, const ZetWav &wav);
// Walks the chunks to "fmt " and "data"; false unless it is 16-bit PCM
// (plain or WAVE_FORMAT_EXTENSIBLE) with a complete header.
bool ZetWavRead(const std::string &path, ZetWav *wav);
