// Appends formatted text into a fixed buffer. The length counts everything
// asked for, so a final length above the size means the output was cut.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetTextWriter {
    char *buffer;
    ZetSizeT size;
    ZetSizeT length;
} ZetTextWriter;

ZetTextWriter *ZetTextWriterConstruct(ZetTextWriter *writer, char *buffer, ZetSizeT size);
// Returns the full length of this piece (0 on a formatting error).
int ZetTextWriterPrint(ZetTextWriter *writer, const char *format, ...) ZET_PRINTF_FORMAT(2, 3);
