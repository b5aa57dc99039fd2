// Writes a drawn picture to a file for a person to look at when a drawing test
// fails: 32-bit B, G, R, x rows (the fourth byte ignored) as PNG. PPM pictures
// are written by the window dump's writer (devices/ZetPpm.h).
#pragma once

#include <cstdint>
#include <string>

bool ZetTestWritePng(const std::string &path, const uint8_t *bgrx, uint32_t width, uint32_t height, uint32_t stride);
// A path in the temporary directory named for this process and the given stem.
std::string ZetTestImagePath(const std::string &stem, const char *extension);
