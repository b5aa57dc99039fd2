/*
 * Repacks a 32-bit picture as tight 24-bit RGB for libpng's simplified writer, and builds the
 * per-process path such a picture can be saved under. The two public functions share no state.
 */
#include "support/ZetTestImage.h"

#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> Rgb(const uint8_t *bgrx, uint32_t width, uint32_t height, uint32_t stride) {
    std::vector<uint8_t> rgb((size_t)width * height * 3);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            // Source rows lie stride bytes apart, output rows width * 3: with width 2 and stride
            // 16, pixel x 1, y 1 is read at byte 20 and written at byte 9.
            const uint8_t *p = bgrx + (size_t)y * stride + x * 4;
            uint8_t *q = &rgb[((size_t)y * width + x) * 3];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    return rgb;
}

} // namespace

bool ZetTestWritePng(const std::string &path, const uint8_t *bgrx, uint32_t width, uint32_t height, uint32_t stride) {
    std::vector<uint8_t> rgb = Rgb(bgrx, width, height, stride);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), (png_int_32)width * 3, nullptr) != 0;
}

std::string ZetTestImagePath(const std::string &stem, const char *extension) {
    // An empty TMPDIR counts as unset.
    const char *directory = getenv("TMPDIR");
    return std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/" + stem + "-" +
           std::to_string(getpid()) + "." + extension;
}
