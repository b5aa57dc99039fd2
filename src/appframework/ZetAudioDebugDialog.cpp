// The audio debug dialog's refresh and view. The refresh runs on the dialog
// thread under the model lock and reads the devices under the dialog's lock;
// the application logic changes the devices from its own thread.
#include "appframework/ZetAudioDebugDialog.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "Os/ZetMemory.h"

namespace {

// Shows the state of the audio devices as numbers and coloured bars. The dialog's tick reaches
// ZetAudioDebugDialogRefresh, which turns the device statistics into finished strings and bar
// values in the window record. The drawing then lays these out without touching a device.
// Construction makes the record but no window; ZetAudioDebugDialogShow opens that. Destruction
// ends the dialog thread before the record it draws from is freed.
constexpr uint32_t kWidth = 470; // the design grid, in the pixels of the control table
constexpr uint32_t kHeight = 240;
constexpr uint32_t kAudioDebugDialogFace = 0xF0F0F0;
constexpr uint32_t kAudioDebugDialogWhite = 0xFFFFFF;
constexpr uint32_t kAudioDebugDialogBlack = 0x000000;

constexpr int64_t kAudioDebugDialogMillisecond = 1000000;

// Cuts off the fraction: 19,999,999 ns gives 19. The result has to fit 32 bits.
int32_t Ms(uint64_t nanoseconds) { return (int32_t)(nanoseconds / kAudioDebugDialogMillisecond); }

// The buffer must hold ZET_AUDIO_DEBUG_TEXT bytes. The longest value, -2147483648, takes 12 with
// its terminator, so 24 are enough.
void Text(char *buffer, int32_t value) { snprintf(buffer, ZET_AUDIO_DEBUG_TEXT, "%i", value); }

void Static(ZetDialogCanvas *canvas, int32_t x, int32_t y, int32_t width, int32_t height, const char *text,
            int32_t alignment) {
    ZetDialogCanvasAdd(canvas, x, y, width, height, kAudioDebugDialogFace, text, kAudioDebugDialogBlack, alignment,
                       ZET_DIALOG_NO_CELL);
}

void Sunken(ZetDialogCanvas *canvas, int32_t x, int32_t y, int32_t width, int32_t height, const char *text,
            int32_t alignment) {
    ZetDialogCanvasAdd(canvas, x, y, width, height, kAudioDebugDialogWhite, text, kAudioDebugDialogBlack, alignment,
                       ZET_DIALOG_NO_CELL);
}

void ViewDraw(void *model, ZetDialogCanvas *canvas) {
    ZetAudioDebugWindow *w = static_cast<ZetAudioDebugDialog *>(model)->window;
    // The panel covers the whole grid and must come first, as later cells are drawn over earlier
    // ones.
    Static(canvas, 0, 0, kWidth, kHeight, nullptr, ZET_DIALOG_CENTRE);
    Static(canvas, 5, 10, 80, 18, "Playback Clock:", ZET_DIALOG_LEFT);
    Sunken(canvas, 95, 10, 40, 18, w->playbackClock, ZET_DIALOG_LEFT);
    Static(canvas, 145, 10, 80, 18, "Capturer Clock:", ZET_DIALOG_LEFT);
    Sunken(canvas, 235, 10, 40, 18, w->capturerClock, ZET_DIALOG_LEFT);
    for (uint32_t r = 0; r < ZET_AUDIO_DEBUG_ROWS; r++) {
        const ZetAudioDebugRow &row = w->rows[r];
        // Rows stand 40 pixels apart. The last, r = 4, has y = 160 and its marks end at 160 + 54 +
        // 12 = 226, inside the height of 240.
        int32_t y = 40 * (int32_t)r;
        Sunken(canvas, 5, y + 35, 75, 18, row.name, ZET_DIALOG_LEFT);
        // The bar: its trough, then the level filled in the row's colour.
        Sunken(canvas, 90, y + 35, 180, 18, nullptr, ZET_DIALOG_CENTRE);
        // Guards the division, and leaves an empty buffer without a bar: the canvas would widen a
        // cell of width 0 to one percent.
        if (row.rangeMax > 0 && row.position > 0) {
            // Scaled to the trough's 180 pixels in 64 bits: 50 of 200 gives 45, and 250 of 200 is
            // held at 180.
            int32_t filled = (int32_t)((int64_t)180 * std::min(row.position, row.rangeMax) / row.rangeMax);
            ZetDialogCanvasAdd(canvas, 90, y + 35, filled, 18, row.color, nullptr, 0, ZET_DIALOG_CENTRE,
                               ZET_DIALOG_NO_CELL);
        }
        Sunken(canvas, 280, y + 35, 30, 18, row.buffered, ZET_DIALOG_LEFT);
        Static(canvas, 315, y + 35, 14, 18, "ms", ZET_DIALOG_LEFT);
        Static(canvas, 340, y + 20, 50, 18, "Overrun:", ZET_DIALOG_RIGHT);
        Static(canvas, 340, y + 40, 50, 18, "Underrun:", ZET_DIALOG_RIGHT);
        Sunken(canvas, 400, y + 20, 50, 18, row.overrun, ZET_DIALOG_RIGHT);
        Sunken(canvas, 400, y + 40, 50, 18, row.underrun, ZET_DIALOG_RIGHT);
        Static(canvas, 450, y + 20, 14, 18, "ms", ZET_DIALOG_LEFT);
        Static(canvas, 450, y + 40, 14, 18, "ms", ZET_DIALOG_LEFT);
        Static(canvas, 87, y + 54, 8, 12, "0", ZET_DIALOG_LEFT);
        // The marks stand at fixed places and just their text changes, so they are not to the
        // bar's scale.
        Static(canvas, 130, y + 54, 25, 12, row.lowerMark, ZET_DIALOG_LEFT);
        Static(canvas, 210, y + 54, 25, 12, row.upperMark, ZET_DIALOG_LEFT);
        Static(canvas, 260, y + 54, 25, 12, row.maximum, ZET_DIALOG_LEFT);
    }
}

void ViewTick(void *model) { ZetAudioDebugDialogRefresh(static_cast<ZetAudioDebugDialog *>(model)); }

// Without press and hover handlers the cells need no ids. The zero minimum size keeps the canvas
// on the design grid whatever the window's size.
const ZetDialogClass kViewClass = {"ZetAudioDebug", ViewDraw, nullptr, nullptr, ViewTick, nullptr, 0, 0};

} // namespace

// The order of the tests decides: the full end is tested before the empty one. With marks 20 and
// 100 and a maximum of 200, 197 is red, 150 yellow, 60 green, 10 yellow and 3 red. With a maximum
// of 8, a level of 4 is already red by the first test.
uint32_t ZetAudioDebugLevelColor(int64_t bufferedMs, int64_t lowerMs, int64_t upperMs, int64_t maxMs) {
    if (bufferedMs > maxMs - 5)
        return ZET_AUDIO_DEBUG_RED;
    if (bufferedMs > upperMs)
        return ZET_AUDIO_DEBUG_YELLOW;
    if (bufferedMs < 5)
        return ZET_AUDIO_DEBUG_RED;
    if (bufferedMs < lowerMs)
        return ZET_AUDIO_DEBUG_YELLOW;
    return ZET_AUDIO_DEBUG_GREEN;
}

void ZetAudioDebugRowFill(ZetAudioDebugRow *row, const ZetAudioBufferStats *stats) {
    // Names longer than 63 characters are cut to fit.
    snprintf(row->name, sizeof row->name, "%s", ZetStringCStr(&stats->name));
    Text(row->buffered, Ms(stats->buffered));
    Text(row->overrun, Ms(stats->over));
    Text(row->underrun, Ms(stats->under));
    Text(row->lowerMark, Ms(stats->low));
    Text(row->upperMark, Ms(stats->high));
    Text(row->maximum, Ms(stats->max));
    row->rangeMax = Ms(stats->max);
    row->position = Ms(stats->buffered);
    row->color = ZetAudioDebugLevelColor(Ms(stats->buffered), Ms(stats->low), Ms(stats->high), Ms(stats->max));
}

void ZetAudioDebugRowClear(ZetAudioDebugRow *row) {
    row->name[0] = row->buffered[0] = row->overrun[0] = row->underrun[0] = '\0';
    row->lowerMark[0] = row->upperMark[0] = row->maximum[0] = '\0';
    // Not zero, so the bar's range stays a valid divisor; position 0 means no bar is drawn.
    row->rangeMax = 1;
    row->position = 0;
    row->color = ZET_AUDIO_DEBUG_GREEN;
}

ZetAudioDebugDialog *ZetAudioDebugDialogConstruct(ZetAudioDebugDialog *dialog, ZetAudioPlaybackDevice *speaker,
                                                  ZetAudioCapturer *microphone, ZetAllocator *allocator) {
    void *storage = ZetAllocatorAllocate(allocator, sizeof(ZetAudioDebugWindow));
    if (storage == nullptr)
        return nullptr;
    ZetAudioDebugWindow *w = new (storage) ZetAudioDebugWindow();
    // `dialog` is handed over as the model before its fields are set. That works because no thread
    // runs until ZetAudioDebugDialogShow. On failure the fields of `dialog` are still untouched.
    if (ZetDialogConstruct(&w->dialog, &kViewClass, dialog, "Audio Debug", kWidth, kHeight, 1000, allocator) ==
        nullptr) {
        w->~ZetAudioDebugWindow();
        ZetAllocatorDeallocate(allocator, storage, sizeof(ZetAudioDebugWindow));
        return nullptr;
    }
    for (ZetAudioDebugRow &row : w->rows)
        ZetAudioDebugRowClear(&row);
    dialog->speaker = speaker;
    dialog->microphone = microphone;
    dialog->rowCount = ZET_AUDIO_DEBUG_ROWS;
    ZetMutexConstruct(&dialog->lock);
    dialog->allocator = allocator;
    ZetVector_ZetAudioBufferStatsConstructDefault(&dialog->statistics, allocator);
    dialog->window = w;
    return dialog;
}

void ZetAudioDebugDialogSetPlayback(ZetAudioDebugDialog *dialog, ZetAudioPlaybackDevice *speaker) {
    // A refresh holds this lock while it reads the devices, so once the setter returns no refresh
    // is using the previous speaker. The capturer's setter works the same way.
    ZetMutexGuard guard(&dialog->lock);
    dialog->speaker = speaker;
}

void ZetAudioDebugDialogSetCapturer(ZetAudioDebugDialog *dialog, ZetAudioCapturer *microphone) {
    ZetMutexGuard guard(&dialog->lock);
    dialog->microphone = microphone;
}

void ZetAudioDebugDialogShow(ZetAudioDebugDialog *dialog) { ZetDialogOpen(&dialog->window->dialog); }

void ZetAudioDebugDialogDestruct(ZetAudioDebugDialog *dialog) {
    ZetAudioDebugWindow *w = dialog->window;
    // Joins the dialog thread, after which nothing draws from `w` or takes `lock`, and both can
    // go.
    ZetDialogDestruct(&w->dialog);
    w->~ZetAudioDebugWindow();
    ZetAllocatorDeallocate(dialog->allocator, w, sizeof(ZetAudioDebugWindow));
    dialog->window = nullptr;
    ZetMutexDestruct(&dialog->lock);
    ZetVector_ZetAudioBufferStatsDestruct(&dialog->statistics);
}

void ZetAudioDebugDialogRefresh(ZetAudioDebugDialog *dialog) {
    ZetAudioDebugWindow *w = dialog->window;
    // The dialog thread already holds this lock when its tick arrives here, so the code relies on
    // ZetMutex letting its owner in again.
    ZetMutexGuard model(&w->dialog.modelLock);
    ZetMutexGuard guard(&dialog->lock);
    if (dialog->microphone != nullptr)
        Text(w->capturerClock, (int32_t)ZetAudioCapturerGetMeasuredSampleRate(dialog->microphone));
    else
        w->capturerClock[0] = '\0';
    if (dialog->speaker == nullptr) {
        w->playbackClock[0] = '\0';
        return;
    }
    ZetVector_ZetAudioBufferStatsClear(&dialog->statistics);
    ZetAudioPlaybackDeviceGetStreamStatistics(dialog->speaker, &dialog->statistics);
    Text(w->playbackClock, (int32_t)ZetAudioPlaybackDeviceGetMeasuredSampleRate(dialog->speaker));
    ZetSizeT count = ZetVector_ZetAudioBufferStatsSize(&dialog->statistics);
    // Streams beyond rowCount are not shown. With 2 streams, rows 0 and 1 are filled and 2 to 4
    // cleared, so an ended stream leaves no old numbers.
    for (uint32_t r = 0; r < dialog->rowCount; r++) {
        if (r < count)
            ZetAudioDebugRowFill(&w->rows[r], ZetVector_ZetAudioBufferStatsAt(&dialog->statistics, r));
        else
            ZetAudioDebugRowClear(&w->rows[r]);
    }
    ZetVector_ZetAudioBufferStatsClear(&dialog->statistics);
}
