// Reader of YUV4MPEG2 files (the synthetic cameras' source): the stream header,
// then frames of 4:2:0 planes, each after its "FRAME" line. Files are outside
// input: header lines are at most 1024 bytes, width and height 1 to 16384, a
// frame at most 64 MiB, and anything else is refused with a clear message.
#pragma once

#include <cstdio>

#include "Os/ZetTypes.h"

#define ZET_Y4M_MAX_LINE 1024u
#define ZET_Y4M_MAX_DIMENSION 16384u
#define ZET_Y4M_MAX_FRAME_SIZE ((uint64_t)64 << 20)

typedef struct ZetY4mReader {
    FILE *file;
    uint32_t width;
    uint32_t height;
    uint32_t rateNumerator; // frames per rateDenominator seconds
    uint32_t rateDenominator;
    uint32_t frameSize; // bytes of one frame's planes
    long firstFrame;    // file offset of the first "FRAME" line
    char error[128];    // why the last call failed
} ZetY4mReader;

// Takes the open file (closed by Destruct, also on failure); null when the
// header is refused (the reason is logged).
ZetY4mReader *ZetY4mReaderConstruct(ZetY4mReader *reader, FILE *file);
ZetY4mReader *ZetY4mReaderOpen(ZetY4mReader *reader, const char *path);
void ZetY4mReaderDestruct(ZetY4mReader *reader);
// Reads the next frame's planes into buffer (frameSize bytes). ZET_FALSE at
// the end of the file or on a malformed or truncated frame (error says which).
ZetBool ZetY4mReaderReadFrame(ZetY4mReader *reader, uint8_t *buffer);
ZetBool ZetY4mReaderAtEnd(ZetY4mReader *reader);
// Back to the first frame.
ZetBool ZetY4mReaderRewind(ZetY4mReader *reader);
// The frame interval in ns.
int64_t ZetY4mReaderGetFrameInterval(const ZetY4mReader *reader);
