// The window dump: when NORVU_WINDOW_DUMP_DIR names a folder (read once, at the
// first present), the software device writes every window's presented picture
// there as PPM, at most one picture per window each ZET_WINDOW_DUMP_INTERVAL, a
// new one replacing the last, so a dump of any length takes one file a window.
// Each file is written beside its name and renamed over it: a reader sees a
// whole picture or none. Render threads call it after presenting.
#pragma once

#include <string>

#include "Os/ZetTime.h"
#include "Os/ZetTypes.h"

struct ZetWindow;

// At most four pictures a second per window: enough to follow a call, little disk and time.
#define ZET_WINDOW_DUMP_INTERVAL ((ZetTime)250000000)
// The longest part of a file name the title makes.
#define ZET_WINDOW_DUMP_TITLE_MAX 64u

// The file name of a window's pictures: "<title>-s<source>.ppm", or
// "<title>-w<serial>.ppm" without a source. The title is outside text (a
// participant's or conference's name): every run of bytes other than ASCII
// letters, digits, '-' and '_' becomes one '_', it is cut to
// ZET_WINDOW_DUMP_TITLE_MAX bytes, and an empty title is "window"; so the name
// never holds a path separator or a dot before its extension.
std::string ZetWindowDumpFileName(const char *title, uint32_t source, uint32_t serial);
// Writes the presented picture (B, G, R, x rows of stride bytes) when the dump
// is on and the window's interval has passed on the monotonic clock. Render thread.
void ZetWindowDumpPresented(struct ZetWindow *window, const uint8_t *bgrx, uint32_t width, uint32_t height,
                            uint32_t stride);
// Tests: the folder in place of the environment's (null or "" turns the dump off).
void ZetWindowDumpSetFolder(const char *folder);
