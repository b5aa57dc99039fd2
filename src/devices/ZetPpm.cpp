// The PPM reader and the atomic writer. A written file is "P6\n<w> <h>\n255\n"
// and then R, G, B bytes row by row.
#include "devices/ZetPpm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Skips blanks and comments between header fields; reads one decimal field.
bool PpmField(const uint8_t *data, ZetSizeT size, ZetSizeT *at, uint32_t *value) {
    // A comment stops at its line feed, which the next pass skips as a blank, so comments and
    // blanks may alternate freely.
    while (*at < size) {
        if (data[*at] == '#') {
            while (*at < size && data[*at] != '\n')
                ++*at;
        } else if (data[*at] == ' ' || data[*at] == '\t' || data[*at] == '\r' || data[*at] == '\n') {
            ++*at;
        } else {
            break;
        }
    }
    uint64_t number = 0;
    ZetSizeT start = *at;
    for (; *at < size && data[*at] >= '0' && data[*at] <= '9'; ++*at) {
        number = number * 10 + (data[*at] - '0');
        // Checked after each digit, so number never passes 163849 (16384 * 10 + 9) and a long run
        // of digits cannot overflow it.
        if (number > ZET_PPM_MAX_SIDE)
            return false;
    }
    *value = (uint32_t)number;
    // Without a single digit the field is missing, which differs from a written 0.
    return *at > start;
}

// write may take only part of the bytes, so the loop goes on from where it stopped and retries
// when a signal interrupts it. On false, errno is still the one write set.
bool PpmWriteAll(int fd, const uint8_t *bytes, size_t length) {
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            done += (size_t)n;
    }
    return true;
}

} // namespace

ZetBool ZetPpmRead(const uint8_t *data, ZetSizeT size, ZetAllocator *allocator, uint8_t **bgra, uint32_t *width,
                   uint32_t *height) {
    if (size < 2 || data[0] != 'P' || data[1] != '6')
        return ZET_FALSE;
    ZetSizeT at = 2;
    uint32_t w, h, maxval;
    if (!PpmField(data, size, &at, &w) || !PpmField(data, size, &at, &h) || !PpmField(data, size, &at, &maxval))
        return ZET_FALSE;
    // One blank ends the header.
    if (w == 0 || h == 0 || maxval != 255 || at >= size)
        return ZET_FALSE;
    // Exactly one byte is skipped: the first pixel bytes may themselves look like blanks or '#'.
    ++at;
    const ZetSizeT pixels = (ZetSizeT)w * h;
    // at is at most size here, so the subtraction cannot wrap, and the capped sides keep pixels *
    // 3 at 805306368 or less.
    if (size - at < pixels * 3)
        return ZET_FALSE;
    // The caller owns this buffer once the read succeeds.
    auto *out = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, pixels * 4));
    if (out == nullptr)
        return ZET_FALSE;
    for (ZetSizeT i = 0; i < pixels; ++i) {
        const uint8_t *rgb = data + at + i * 3;
        out[i * 4 + 0] = rgb[2];
        out[i * 4 + 1] = rgb[1];
        out[i * 4 + 2] = rgb[0];
        out[i * 4 + 3] = 255;
    }
    *bgra = out;
    *width = w;
    *height = h;
    return ZET_TRUE;
}

ZetBool ZetPpmWrite(const char *path, const uint8_t *bgrx, uint32_t width, uint32_t height, uint32_t stride) {
    // Dividing the stride avoids overflow in width * 4; a stride of 7 gives 1 and is refused for
    // width 2.
    if (path == nullptr || bgrx == nullptr || width == 0 || height == 0 || stride / 4 < width) {
        errno = EINVAL;
        return ZET_FALSE;
    }
    // The longest header, with two ten-digit sides, takes 29 characters and the terminator.
    char header[32];
    const int headerLength = snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
    std::vector<uint8_t> bytes(header, header + headerLength);
    bytes.resize(bytes.size() + (size_t)width * height * 3);
    uint8_t *out = bytes.data() + headerLength;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x, out += 3) {
            const uint8_t *p = bgrx + (size_t)y * stride + (size_t)x * 4;
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
        }
    std::string temporary = std::string(path) + ".XXXXXX";
    // Replaces the X characters in place, so temporary then holds the real name for rename and
    // unlink.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return ZET_FALSE;
    // errno is kept at once because the close below may change it. The first error wins, and a
    // failed close also prevents the rename.
    int error = PpmWriteAll(fd, bytes.data(), bytes.size()) ? 0 : errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        // Set again because unlink may have overwritten it.
        errno = error;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}
