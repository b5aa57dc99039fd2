// The bit cursor, the 48-bit generator and its random source, and the text writer.
#include <cstdarg>
#include <cstring>

#include "Os/ZetBitstream.h"
#include "Os/ZetCString.h"
#include "Os/ZetRand48.h"
#include "Os/ZetTextWriter.h"

// Implements several small caller-allocated records that own no memory. The bit cursor borrows its
// data, which must outlive it. The generator steps a 48-bit state, and the random source wraps it
// behind a function table that ZetRandomSourceGetBytes calls. The text writer appends formatted
// pieces to a borrowed buffer.
ZetBitstream *ZetBitstreamConstruct(ZetBitstream *stream, const uint8_t *data, uint32_t length, ZetBool) {
    memset(stream, 0, sizeof *stream);
    stream->data = data;
    stream->length = length;
    stream->bytesLeft = length;
    return stream;
}

void ZetBitstreamDestruct(ZetBitstream *stream) {
    stream->bytesLeft = 0;
    stream->bitPosition = stream->byteIndex = stream->bitOffset = 0;
    stream->state[0] = stream->state[1] = 0;
}

ZetRand48 *ZetRand48Construct(ZetRand48 *state, uint32_t low, uint32_t high) {
    state->low = low;
    state->high = high & 0xFFFFu;
    return state;
}

void ZetRand48Destruct(ZetRand48 *) {}

ZetRand48 *ZetRand48ConstructCopy(ZetRand48 *dst, const ZetRand48 *src) { return ZetRand48Assign(dst, src); }

ZetRand48 *ZetRand48Assign(ZetRand48 *dst, const ZetRand48 *src) {
    *dst = *src;
    return dst;
}

uint32_t ZetRand48Next(ZetRand48 *state) {
    const uint64_t x = (uint64_t)(state->high & 0xFFFFu) << 32 | state->low;
    // The product may wrap at 64 bits, but the mask keeps only the low 48, which wrapping does not
    // alter.
    const uint64_t next = (x * 0x5DEECE66DULL + 11) & 0xFFFFFFFFFFFFULL;
    state->low = (uint32_t)next;
    state->high = (uint32_t)(next >> 32);
    // The result is bits 16 to 47 of the state before the step, so low 0x330E with high 0x1234
    // first returns 0x12340000.
    return (uint32_t)(x >> 16);
}

namespace {
void Rand48GetBytes(ZetRandomSource *source, void *buffer, ZetSizeT length) {
    // The cast relies on base lying at the start of ZetRand48RandomSource.
    auto *self = reinterpret_cast<ZetRand48RandomSource *>(source);
    auto *out = static_cast<uint8_t *>(buffer);
    for (; length > 0;) {
        uint32_t v = ZetRand48Next(&self->state);
        // Each draw gives up to four bytes, lowest first. Six bytes take two draws and discard
        // half of the second, so asking for 6 and then 2 bytes differs from asking for 8.
        const ZetSizeT n = length < 4 ? length : 4;
        for (ZetSizeT i = 0; i < n; ++i, v >>= 8)
            *out++ = (uint8_t)v;
        length -= n;
    }
}
constexpr ZetRandomSourceTable kRand48Table = {Rand48GetBytes};
} // namespace

ZetRand48RandomSource *ZetRand48RandomSourceConstruct(ZetRand48RandomSource *source, uint32_t low, uint32_t high) {
    source->base.table = &kRand48Table;
    ZetRand48Construct(&source->state, low, high);
    return source;
}

void ZetRand48RandomSourceDestruct(ZetRand48RandomSource *) {}

ZetRand48RandomSource *ZetRand48RandomSourceConstructCopy(ZetRand48RandomSource *dst,
                                                          const ZetRand48RandomSource *src) {
    *dst = *src;
    return dst;
}

void ZetRandomSourceGetBytes(ZetRandomSource *source, void *buffer, ZetSizeT length) {
    source->table->getBytes(source, buffer, length);
}

ZetTextWriter *ZetTextWriterConstruct(ZetTextWriter *writer, char *buffer, ZetSizeT size) {
    writer->buffer = buffer;
    writer->size = size;
    writer->length = 0;
    if (size > 0)
        buffer[0] = '\0';
    return writer;
}

int ZetTextWriterPrint(ZetTextWriter *writer, const char *format, ...) {
    // length goes on counting past size, so once it reaches size later pieces are only measured
    // and the stored text stays as it is.
    const bool room = writer->length < writer->size;
    va_list args;
    va_start(args, format);
    const int n = ZetVSNPrintf(room ? writer->buffer + writer->length : nullptr,
                               room ? writer->size - writer->length : 0, format, args);
    va_end(args);
    if (n < 0)
        return 0;
    writer->length += (ZetSizeT)n;
    return n;
}
