// 16-bit WAV files, little-endian fields read and written byte by byte.
#include "support/ZetWavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Writes a WAV file by building it whole in memory, and reads one by loading it whole and walking
// its chunks until the samples are found. Assembling fields from single bytes keeps both
// independent of the host's byte order. The writer puts out a fixed 44-byte header; the reader
// skips chunks it does not know but needs the format before the data.
void Put16(std::vector<uint8_t> *out, uint32_t v) {
    out->push_back((uint8_t)v);
    out->push_back((uint8_t)(v >> 8));
}
// Low half first: 0x12345678 is stored as 78 56 34 12.
void Put32(std::vector<uint8_t> *out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
uint32_t Get16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t Get32(const uint8_t *p) { return Get16(p) | Get16(p + 2) << 16; }

} // namespace

bool ZetWavWrite(const std::string &path, const ZetWav &wav) {
    const uint32_t dataBytes = (uint32_t)(wav.samples.size() * 2);
    std::vector<uint8_t> out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    Put32(&out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(&out, 16);
    Put16(&out, 1); // PCM
    Put16(&out, wav.numChannels);
    Put32(&out, wav.sampleRate);
    // Bytes per second: 48000 Hz in stereo gives 48000 * 2 * 2 = 192000.
    Put32(&out, wav.sampleRate * wav.numChannels * 2);
    Put16(&out, wav.numChannels * 2);
    Put16(&out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(&out, dataBytes);
    for (int16_t s : wav.samples)
        Put16(&out, (uint16_t)s);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(out.data()), (std::streamsize)out.size());
    return file.good();
}

bool ZetWavRead(const std::string &path, ZetWav *wav) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as empty and fails the size check below.
    const std::vector<uint8_t> in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (in.size() < 12 || memcmp(in.data(), "RIFF", 4) != 0 || memcmp(in.data() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= in.size();) {
        const uint8_t *chunk = in.data() + at;
        const size_t size = Get32(chunk + 4);
        // Cannot wrap, since the loop condition guarantees the 8 header bytes.
        const size_t available = in.size() - at - 8;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > available)
                return false;
            const uint32_t tag = Get16(chunk + 8);
            if ((tag != 1 && tag != 0xFFFE) || Get16(chunk + 22) != 16)
                return false;
            wav->numChannels = Get16(chunk + 10);
            wav->sampleRate = Get32(chunk + 12);
            // Zero channels leaves the format unset, so the data chunk is then refused.
            haveFormat = wav->numChannels != 0;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return false;
            // sox writes 0xFFFFFFFF-sized data chunks to pipes: take what is there.
            const size_t bytes = size < available ? size : available;
            // An odd last byte is left out.
            wav->samples.resize(bytes / 2);
            for (size_t i = 0; i < wav->samples.size(); ++i)
                wav->samples[i] = (int16_t)Get16(chunk + 8 + 2 * i);
            return true;
        }
        // Chunks are padded to even length: a size of 5 advances 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}
