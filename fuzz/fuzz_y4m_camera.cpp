// Reads arbitrary bytes as the Y4M file of a synthetic camera: the header,
// then frames until the reader stops, once more after a rewind, as a looping
// camera does. The sanitizers check that no read leaves the frame buffer.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "devices/ZetY4mReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    ZetY4mReader reader;
    if (ZetY4mReaderConstruct(&reader, file) == nullptr)
        return 0;
    // Frames beyond the input cannot be read: the buffer need not be larger than the input.
    if (reader.frameSize <= size) {
        std::vector<uint8_t> frame(reader.frameSize);
        for (int pass = 0; pass < 2; ++pass) {
            while (!ZetY4mReaderAtEnd(&reader) && ZetY4mReaderReadFrame(&reader, frame.data())) {
            }
            ZetY4mReaderRewind(&reader);
        }
    }
    ZetY4mReaderDestruct(&reader);
    return 0;
}
