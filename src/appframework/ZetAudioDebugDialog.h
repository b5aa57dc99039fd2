// The audio debug dialog: the measured clocks of the current speaker and
// microphone and, for up to five playback streams, the buffered level as a
// coloured bar with its marks, over-runs and under-runs, refreshed every second.
// Lock order: the dialog's model lock (view and rows), then `lock` (the two
// device pointers), then the speaker's own lock; the setters take `lock` alone.
#pragma once

#include "Os/ZetMutex.h"
#include "appframework/ZetDialog.h"
#include "audio/ZetAudioBuffer.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioPlaybackDevice.h"

// Bar colours, 0xRRGGBB.
enum {
    ZET_AUDIO_DEBUG_RED = 0xFF0000,
    ZET_AUDIO_DEBUG_YELLOW = 0xFFFF00,
    ZET_AUDIO_DEBUG_GREEN = 0x00FF00,
};

#define ZET_AUDIO_DEBUG_TEXT 24

// One stream row as shown; every number in whole milliseconds.
typedef struct ZetAudioDebugRow {
    char name[64];
    char buffered[ZET_AUDIO_DEBUG_TEXT];
    char overrun[ZET_AUDIO_DEBUG_TEXT];
    char underrun[ZET_AUDIO_DEBUG_TEXT];
    char lowerMark[ZET_AUDIO_DEBUG_TEXT];
    char upperMark[ZET_AUDIO_DEBUG_TEXT];
    char maximum[ZET_AUDIO_DEBUG_TEXT];
    int32_t rangeMax; // the bar runs from 0
    int32_t position;
    uint32_t color;
} ZetAudioDebugRow;

#define ZET_AUDIO_DEBUG_ROWS 5u

typedef struct ZetAudioDebugWindow {
    ZetDialog dialog;
    char playbackClock[ZET_AUDIO_DEBUG_TEXT];
    char capturerClock[ZET_AUDIO_DEBUG_TEXT];
    ZetAudioDebugRow rows[ZET_AUDIO_DEBUG_ROWS];
} ZetAudioDebugWindow;

typedef struct ZetAudioDebugDialog {
    ZetAudioPlaybackDevice *speaker; // under lock; may be null
    ZetAudioCapturer *microphone;    // under lock; may be null
    uint32_t rowCount;
    ZetMutex lock;
    ZetAllocator *allocator;
    ZetVector_ZetAudioBufferStats statistics; // refilled at every refresh
    ZetAudioDebugWindow *window;
} ZetAudioDebugDialog;

// Null when the window record cannot be allocated.
ZetAudioDebugDialog *ZetAudioDebugDialogConstruct(ZetAudioDebugDialog *dialog, ZetAudioPlaybackDevice *speaker,
                                                  ZetAudioCapturer *microphone, ZetAllocator *allocator);
void ZetAudioDebugDialogSetPlayback(ZetAudioDebugDialog *dialog, ZetAudioPlaybackDevice *speaker);
void ZetAudioDebugDialogSetCapturer(ZetAudioDebugDialog *dialog, ZetAudioCapturer *microphone);
// Opens the window unless it is open; without a window system logs at INFO.
void ZetAudioDebugDialogShow(ZetAudioDebugDialog *dialog);
// Closes the window and waits for its thread.
void ZetAudioDebugDialogDestruct(ZetAudioDebugDialog *dialog);

// One refresh, as the dialog's timer runs it (model lock taken here).
void ZetAudioDebugDialogRefresh(ZetAudioDebugDialog *dialog);
// The bar's colour for a buffered level and the marks of its buffer.
uint32_t ZetAudioDebugLevelColor(int64_t bufferedMs, int64_t lowerMs, int64_t upperMs, int64_t maxMs);
// Fills a row from one stream's statistics.
void ZetAudioDebugRowFill(ZetAudioDebugRow *row, const ZetAudioBufferStats *stats);
void ZetAudioDebugRowClear(ZetAudioDebugRow *row);
