// YUV4MPEG2 parsing with every length checked before it is used.
#include "devices/ZetY4mReader.h"

#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetLog.h"
#include "devices/ZetVideoCapturer.h"

namespace {

// Reads one line without its '\n' into line (ZET_Y4M_MAX_LINE bytes); false
// at the end of the file or when the line is too long.
bool Y4mReaderReadLine(ZetY4mReader *reader, char *line, bool *atEnd) {
    size_t n = 0;
    *atEnd = false;
    for (;;) {
        int c = fgetc(reader->file);
        // Only a file that ends before the first byte of a line counts as the end. With "FRA" and
        // then the end of the file, atEnd stays false and the error names the unfinished line.
        if (c == EOF) {
            *atEnd = n == 0;
            ZetSNPrintf(reader->error, sizeof reader->error, n == 0 ? "end of file" : "line without its end");
            return false;
        }
        if (c == '\n') {
            line[n] = '\0';
            return true;
        }
        // One place is kept for the '\0', so a line holds up to 1023 characters. The check comes
        // before the store, so line is not overrun.
        if (n + 1 >= ZET_Y4M_MAX_LINE) {
            ZetSNPrintf(reader->error, sizeof reader->error, "line longer than %u bytes", ZET_Y4M_MAX_LINE - 1);
            return false;
        }
        line[n++] = (char)c;
    }
}

// Decimal digits up to the end of the token, at most `limit`.
bool ParseNumber(const char *&p, uint32_t limit, uint32_t *out) {
    uint64_t value = 0;
    const char *start = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (uint64_t)(*p - '0');
        // Checking after each digit keeps value at or below limit before the next multiplication,
        // so the 64-bit sum cannot overflow however long the digit string is. With limit 16384,
        // "16385" passes 1638 and fails on the last 5.
        if (value > limit)
            return false;
        ++p;
    }
    *out = (uint32_t)value;
    // A token without digits fails here, although *out has already been set to 0.
    return p != start;
}

bool Fail(ZetY4mReader *reader, const char *why) {
    ZetSNPrintf(reader->error, sizeof reader->error, "%s", why);
    return false;
}

bool ParseHeader(ZetY4mReader *reader, const char *line) {
    static const char kMagic[] = "YUV4MPEG2";
    // Equal first nine characters mean line[9] is at worst the '\0', so it may be read. It keeps
    // "YUV4MPEG25" from passing.
    if (strncmp(line, kMagic, sizeof kMagic - 1) != 0 || (line[9] != ' ' && line[9] != '\0'))
        return Fail(reader, "not a YUV4MPEG2 header");
    // 0 stands for "tag not seen". The parsers below refuse an explicit 0, so the checks after the
    // loop find missing tags by it.
    reader->width = reader->height = reader->rateNumerator = reader->rateDenominator = 0;
    for (const char *p = line + 9; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char tag = *p++;
        const char *token = p;
        switch (tag) {
        case 'W':
            if (!ParseNumber(p, ZET_Y4M_MAX_DIMENSION, &reader->width) || reader->width == 0)
                return Fail(reader, "width missing or outside 1..16384");
            break;
        case 'H':
            if (!ParseNumber(p, ZET_Y4M_MAX_DIMENSION, &reader->height) || reader->height == 0)
                return Fail(reader, "height missing or outside 1..16384");
            break;
        case 'F':
            // p++ steps over the colon between the numbers: "F30000:1001" gives 30000 and 1001. A
            // numerator of 0 must not get through, as ZetY4mReaderGetFrameInterval divides by it.
            if (!ParseNumber(p, INT32_MAX, &reader->rateNumerator) || *p++ != ':' ||
                !ParseNumber(p, INT32_MAX, &reader->rateDenominator) || reader->rateNumerator == 0 ||
                reader->rateDenominator == 0)
                return Fail(reader, "frame rate not of the form F<n>:<d> with both above 0");
            break;
        case 'C': {
            while (*p != ' ' && *p != '\0')
                ++p;
            size_t length = (size_t)(p - token);
            // The length is compared too, so "420p10" does not pass as "420". A header without a C
            // tag is read as 4:2:0.
            auto is = [&](const char *name) { return length == strlen(name) && strncmp(token, name, length) == 0; };
            if (!is("420") && !is("420jpeg") && !is("420paldv") && !is("420mpeg2"))
                return Fail(reader, "colour space other than 4:2:0");
            break;
        }
        default: // interlacing, aspect and extensions change nothing here
            break;
        }
        // Steps over what is left of the token, such as the value of a tag that is not used, so
        // that the next tag letter is read from the start of a token.
        while (*p != ' ' && *p != '\0')
            ++p;
    }
    if (reader->width == 0 || reader->height == 0)
        return Fail(reader, "width or height missing");
    if (reader->rateNumerator == 0)
        return Fail(reader, "frame rate missing");
    // Odd sizes round up, as 4:2:0 has one chroma sample for each started pair: 5x3 gives 3 * 2 =
    // 6 per chroma plane and 15 + 2 * 6 = 27 bytes.
    uint64_t chroma = ((uint64_t)reader->width + 1) / 2 * (((uint64_t)reader->height + 1) / 2);
    uint64_t size = (uint64_t)reader->width * reader->height + 2 * chroma;
    if (size > ZET_Y4M_MAX_FRAME_SIZE)
        return Fail(reader, "frame larger than 64 MiB");
    reader->frameSize = (uint32_t)size;
    return true;
}

} // namespace

ZetY4mReader *ZetY4mReaderConstruct(ZetY4mReader *reader, FILE *file) {
    reader->file = file;
    reader->error[0] = '\0';
    char line[ZET_Y4M_MAX_LINE];
    bool atEnd;
    if (file == nullptr) {
        ZET_LOG_WARNING(ZetVideoCapturerLogCategory(), "Y4M file refused: cannot be opened");
        return nullptr;
    }
    if (!Y4mReaderReadLine(reader, line, &atEnd) || !ParseHeader(reader, line) ||
        (reader->firstFrame = ftell(file)) < 0) {
        ZET_LOG_WARNING(ZetVideoCapturerLogCategory(), "Y4M file refused: %s", reader->error);
        fclose(file);
        // Cleared after the close, so that a later ZetY4mReaderDestruct does not close the file
        // again.
        reader->file = nullptr;
        return nullptr;
    }
    return reader;
}

ZetY4mReader *ZetY4mReaderOpen(ZetY4mReader *reader, const char *path) {
    // Binary mode keeps plane bytes and file offsets exact where text mode would translate line
    // ends. A failed fopen passes null on, which ZetY4mReaderConstruct logs and refuses.
    return ZetY4mReaderConstruct(reader, fopen(path, "rb"));
}

void ZetY4mReaderDestruct(ZetY4mReader *reader) {
    if (reader->file != nullptr)
        fclose(reader->file);
    reader->file = nullptr;
}

ZetBool ZetY4mReaderReadFrame(ZetY4mReader *reader, uint8_t *buffer) {
    char line[ZET_Y4M_MAX_LINE];
    bool atEnd;
    if (!Y4mReaderReadLine(reader, line, &atEnd))
        return ZET_FALSE;
    // Parameters after "FRAME " are accepted and ignored.
    if (strncmp(line, "FRAME", 5) != 0 || (line[5] != ' ' && line[5] != '\0')) {
        Fail(reader, "frame without its FRAME line");
        return ZET_FALSE;
    }
    // A short read may already have overwritten part of buffer, so its content counts only when
    // ZET_TRUE is returned.
    if (fread(buffer, 1, reader->frameSize, reader->file) != reader->frameSize) {
        Fail(reader, "truncated frame");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetY4mReaderAtEnd(ZetY4mReader *reader) {
    // The end shows only when a read fails, so one byte is read and put back for the next line.
    int c = fgetc(reader->file);
    if (c == EOF)
        return ZET_TRUE;
    ungetc(c, reader->file);
    return ZET_FALSE;
}

ZetBool ZetY4mReaderRewind(ZetY4mReader *reader) {
    // A successful fseek also clears the end-of-file state and drops a byte put back by ungetc, so
    // this works after the last frame.
    return fseek(reader->file, reader->firstFrame, SEEK_SET) == 0 ? ZET_TRUE : ZET_FALSE;
}

int64_t ZetY4mReaderGetFrameInterval(const ZetY4mReader *reader) {
    // Multiplying first keeps the precision: 30000:1001 gives 33366666 ns. The parsed denominator
    // is at most INT32_MAX, so the product stays below 2^63.
    return (int64_t)1000000000 * reader->rateDenominator / reader->rateNumerator;
}
