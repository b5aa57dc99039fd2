// Binary PPM pictures (P6, maxval 255) to and from 32-bit B, G, R, x rows: the
// headless desktop's picture is read from one, the window dump writes them and
// tests read both. A library of its own on Os alone, so that the driver's tests
// read dumped windows without linking the devices.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

// The largest side a picture read may have.
#define ZET_PPM_MAX_SIDE 16384u

// Reads a picture into a new B, G, R, A buffer (A 255) of width * height * 4
// bytes from allocator. Outside input: sides above ZET_PPM_MAX_SIDE, other
// maxvals and short data are refused.
ZetBool ZetPpmRead(const uint8_t *data, ZetSizeT size, ZetAllocator *allocator, uint8_t **bgra, uint32_t *width,
                   uint32_t *height);
// Writes width x height pixels of rows stride bytes apart to path: into a
// temporary file beside it, renamed over it once whole, so that a reader sees
// the old picture or the new one, never a part. The file is the user's alone
// (mode 0600). False, with errno set and nothing left behind, on failure.
ZetBool ZetPpmWrite(const char *path, const uint8_t *bgrx, uint32_t width, uint32_t height, uint32_t stride);
