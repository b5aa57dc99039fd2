// The log-settings dialog's model and view. Every model operation takes the
// dialog's model lock (re-entrant, so the view's presses, which already hold
// it, call the same operations); writes into the consumer take the log lock.
#include "appframework/ZetLogDialog.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "Os/ZetMemory.h"

namespace {

constexpr uint32_t kLogDialogWidth = 900; // the design grid
constexpr uint32_t kLogDialogHeight = 560;
// Also the paging step. The rows end at 88 + 20 * 22 = 528, the buttons start 6 lower at 534 and,
// being 26 high, end at 560, the grid's height, so more rows need a taller grid.
constexpr uint32_t kVisibleRows = 20;
constexpr int32_t kRowTop = 88;
constexpr int32_t kRowHeight = 22;
constexpr int32_t kNameWidth = 200;
constexpr int32_t kLevelWidth = 75;
constexpr int32_t kLeft = 10;

constexpr uint32_t kLogDialogFace = 0xF0F0F0;
constexpr uint32_t kLogDialogWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kButton = 0xE1E1E1;
constexpr uint32_t kTip = 0xFFFFE1;
// The marks of images 1 to 3.
constexpr uint32_t kMarks[] = {0, 0x20A020, 0xD04040, 0xA0A0A0};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Compares ASCII-lowercased names until they differ or both end, so "Net" sorts before "network".
// Equal names give false, as the sort requires. A null name would be dereferenced, which is why
// Load leaves out ids without one.
bool NameLess(const ZetLogDialogRow &a, const ZetLogDialogRow &b) {
    const char *x = ZetLogGetCategoryName(a.id);
    const char *y = ZetLogGetCategoryName(b.id);
    for (;; x++, y++) {
        char cx = Lower(*x);
        char cy = Lower(*y);
        if (cx != cy || cx == '\0')
            return (unsigned char)cx < (unsigned char)cy;
    }
}

// What the dialog's initialisation reads: the rows, the box and the cells.
void Load(ZetLogDialog *dialog) {
    ZetLogDialogWindow *w = dialog->window;
    w->rows.clear();
    ZetSizeT count = ZetLogGetCategoryCount();
    for (ZetSizeT id = 0; id < count; id++) {
        if (ZetLogGetCategoryName((ZetLogCategory)id) == nullptr)
            continue;
        ZetLogDialogRow row{(ZetLogCategory)id, 0, {}};
        std::fill(std::begin(row.cells), std::end(row.cells), (uint8_t)ZET_LOG_DIALOG_UNREAD);
        w->rows.push_back(row);
    }
    // Stable, so names that differ only in case keep their id order. From here on a row index is
    // not a category id; use row.id for the log calls.
    std::stable_sort(w->rows.begin(), w->rows.end(), NameLess);
    // The header marks start disabled whatever the cells hold, so the first press on a header
    // enables its column.
    std::fill(std::begin(w->headers), std::end(w->headers), (uint8_t)ZET_LOG_DIALOG_DISABLED);
    w->verbose = ZetLogConsumerIsDecorated(dialog->consumer);
    for (ZetLogDialogRow &row : w->rows)
        for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; level++)
            row.cells[level] = ZetLogConsumerIsEnabled(dialog->consumer, (ZetLogLevel)level, row.id)
                                   ? ZET_LOG_DIALOG_ENABLED
                                   : ZET_LOG_DIALOG_DISABLED;
    w->firstRow = 0;
    w->tipRow = -1;
}

// Called with the model lock held. Clearing the rows discards pending edits, so anything to be
// kept must be applied before this.
void LogDialogFinish(ZetLogDialog *dialog) {
    dialog->window->open = ZET_FALSE;
    dialog->window->rows.clear();
    ZetDialogRequestClose(&dialog->window->dialog);
}

// Any image other than enabled, unread included, turns into enabled.
uint8_t Flip(uint8_t image) {
    return image == ZET_LOG_DIALOG_ENABLED ? ZET_LOG_DIALOG_DISABLED : ZET_LOG_DIALOG_ENABLED;
}

void LogDialogViewDraw(void *model, ZetDialogCanvas *canvas) {
    ZetLogDialog *dialog = static_cast<ZetLogDialog *>(model);
    ZetLogDialogWindow *w = dialog->window;
    ZetDialogCanvasAdd(canvas, 0, 0, kLogDialogWidth, kLogDialogHeight, kLogDialogFace, nullptr, 0, ZET_DIALOG_CENTRE,
                       ZET_DIALOG_NO_CELL);
    ZetDialogCanvasAdd(canvas, 120, 10, 140, 22, kLogDialogFace, w->verbose ? "[x] Verbose" : "[ ] Verbose", kBlack,
                       ZET_DIALOG_LEFT, ZET_LOG_DIALOG_ID_VERBOSE);
    ZetDialogCanvasAdd(canvas, kLeft, 40, 200, 20, kLogDialogFace, "Categories", kBlack, ZET_DIALOG_LEFT,
                       ZET_DIALOG_NO_CELL);
    int32_t top = kRowTop - kRowHeight;
    ZetDialogCanvasAdd(canvas, kLeft, top, kNameWidth, kRowHeight, kButton, "Category", kBlack, ZET_DIALOG_LEFT,
                       ZET_DIALOG_NO_CELL);
    for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; level++) {
        int32_t x = kLeft + kNameWidth + (int32_t)level * kLevelWidth;
        // Column 0 is the name column, so the first level's header is HEADER + 1; ViewPress
        // subtracts HEADER to get the column back.
        ZetDialogCanvasAdd(canvas, x, top, kLevelWidth, kRowHeight, kButton, ZetLogLevelGetName((ZetLogLevel)level),
                           kBlack, ZET_DIALOG_CENTRE, ZET_LOG_DIALOG_ID_HEADER + (int32_t)level + 1);
        ZetDialogCanvasAdd(canvas, x + 2, top + 6, 10, 10, kMarks[w->headers[level]], nullptr, 0, ZET_DIALOG_CENTRE,
                           ZET_DIALOG_NO_CELL);
    }
    // The last page may be short: 45 rows with firstRow 40 end at 45. The cell ids below use the
    // absolute row r, not the screen line, so presses still hit the right row after paging.
    uint32_t end = std::min<uint32_t>((uint32_t)w->rows.size(), w->firstRow + kVisibleRows);
    for (uint32_t r = w->firstRow; r < end; r++) {
        const ZetLogDialogRow &row = w->rows[r];
        int32_t y = kRowTop + (int32_t)(r - w->firstRow) * kRowHeight;
        ZetDialogCanvasAdd(canvas, kLeft, y, kNameWidth, kRowHeight, kLogDialogWhite, ZetLogGetCategoryName(row.id),
                           kBlack, ZET_DIALOG_LEFT, ZET_LOG_DIALOG_ID_CELL(r, 0));
        for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; level++) {
            int32_t x = kLeft + kNameWidth + (int32_t)level * kLevelWidth;
            ZetDialogCanvasAdd(canvas, x, y, kLevelWidth, kRowHeight, kLogDialogWhite, nullptr, 0, ZET_DIALOG_CENTRE,
                               ZET_LOG_DIALOG_ID_CELL(r, level + 1));
            // 75 / 2 - 7 = 30 centres the 14-wide mark, and 4 pixels stay free above and below it
            // in the 22-high row.
            ZetDialogCanvasAdd(canvas, x + kLevelWidth / 2 - 7, y + 4, 14, 14, kMarks[row.cells[level]], nullptr, 0,
                               ZET_DIALOG_CENTRE, ZET_DIALOG_NO_CELL);
        }
    }
    int32_t buttons = kRowTop + (int32_t)kVisibleRows * kRowHeight + 6;
    const struct {
        int32_t x;
        const char *text;
        int32_t id;
    } kButtons[] = {{150, "OK", ZET_LOG_DIALOG_ID_OK},       {260, "Apply", ZET_LOG_DIALOG_ID_APPLY},
                    {370, "Cancel", ZET_LOG_DIALOG_ID_CANCEL}, {700, "Up", ZET_LOG_DIALOG_ID_UP},
                    {790, "Down", ZET_LOG_DIALOG_ID_DOWN}};
    for (const auto &button : kButtons)
        ZetDialogCanvasAdd(canvas, button.x, buttons, 90, 26, kButton, button.text, kBlack, ZET_DIALOG_CENTRE,
                           button.id);
    // The info tip last, over the rows below its name.
    if (w->tipRow >= (int32_t)w->firstRow && w->tipRow < (int32_t)end) {
        const char *tip = ZetLogDialogGetInfoTip(dialog, (uint32_t)w->tipRow);
        // One row below the name: tipRow 3 on the first page gives 88 + 4 * 22 = 176.
        int32_t y = kRowTop + (w->tipRow - (int32_t)w->firstRow + 1) * kRowHeight;
        if (tip[0] != '\0')
            ZetDialogCanvasAdd(canvas, kLeft + 40, y, 420, kRowHeight, kTip, tip, kBlack, ZET_DIALOG_LEFT,
                               ZET_DIALOG_NO_CELL);
    }
}

// The pointer on a category name shows its row's tip; anywhere else none.
void ViewHover(void *model, int32_t id) {
    ZetLogDialogWindow *w = static_cast<ZetLogDialog *>(model)->window;
    // A remainder of 0 is the name column. The bounds shut out negative ids and those from the
    // header range up.
    bool name = id >= 0 && id < ZET_LOG_DIALOG_ID_HEADER && id % ZET_LOG_DIALOG_COLUMNS == 0;
    w->tipRow = name ? id / ZET_LOG_DIALOG_COLUMNS : -1;
}

void ViewPress(void *model, int32_t id) {
    ZetLogDialog *dialog = static_cast<ZetLogDialog *>(model);
    ZetLogDialogWindow *w = dialog->window;
    switch (id) {
    case ZET_LOG_DIALOG_ID_OK:
        ZetLogDialogOk(dialog);
        return;
    case ZET_LOG_DIALOG_ID_APPLY:
        ZetLogDialogApply(dialog);
        return;
    case ZET_LOG_DIALOG_ID_CANCEL:
        ZetLogDialogCancel(dialog);
        return;
    case ZET_LOG_DIALOG_ID_VERBOSE:
        ZetLogDialogSetVerbose(dialog, w->verbose ? ZET_FALSE : ZET_TRUE);
        return;
    case ZET_LOG_DIALOG_ID_UP:
        // The comparison keeps the unsigned value from wrapping below 0.
        w->firstRow = w->firstRow > kVisibleRows ? w->firstRow - kVisibleRows : 0;
        return;
    case ZET_LOG_DIALOG_ID_DOWN:
        // Moves only if the next page has a row: 40 rows stop at firstRow 20, while 41 rows allow
        // 40.
        if (w->firstRow + kVisibleRows < w->rows.size())
            w->firstRow += kVisibleRows;
        return;
    default:
        break;
    }
    // The switch has already taken the button ids, so a header or a cell is left. Range checks are
    // made in the two press functions.
    if (id > ZET_LOG_DIALOG_ID_HEADER)
        ZetLogDialogPressHeader(dialog, (uint32_t)(id - ZET_LOG_DIALOG_ID_HEADER));
    else
        ZetLogDialogPressCell(dialog, (uint32_t)id / ZET_LOG_DIALOG_COLUMNS, (uint32_t)id % ZET_LOG_DIALOG_COLUMNS);
}

// Resets the model without requesting a close, and drops cells that were not applied. Running it
// after LogDialogFinish does no harm.
void ViewClosed(void *model) {
    ZetLogDialog *dialog = static_cast<ZetLogDialog *>(model);
    dialog->window->open = ZET_FALSE;
    dialog->window->rows.clear();
    dialog->window->tipRow = -1;
}

const ZetDialogClass kLogDialogViewClass = {"ZetLogDialog", LogDialogViewDraw, ViewPress, ViewHover,
                                            nullptr,        ViewClosed,        0,         0};

} // namespace

// Each failure undoes the earlier steps in reverse, so a null return leaves nothing to destruct.
// The consumer and allocator are kept as pointers and must outlive the dialog.
ZetLogDialog *ZetLogDialogConstruct(ZetLogDialog *dialog, const char *name, ZetLogConsumer *consumer,
                                    ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&dialog->name, name, allocator) == nullptr)
        return nullptr;
    dialog->consumer = consumer;
    dialog->allocator = allocator;
    void *storage = ZetAllocatorAllocate(allocator, sizeof(ZetLogDialogWindow));
    if (storage == nullptr) {
        ZetStringDestruct(&dialog->name);
        return nullptr;
    }
    ZetLogDialogWindow *w = new (storage) ZetLogDialogWindow();
    // The title is the name padded with spaces to 31 characters.
    char title[64];
    // The precision caps the name at 63 characters, which with the terminator fill the buffer. A
    // 40-character name gets no padding.
    snprintf(title, sizeof title, "%-31.63s", name);
    if (ZetDialogConstruct(&w->dialog, &kLogDialogViewClass, dialog, title, kLogDialogWidth, kLogDialogHeight, 0,
                           allocator) == nullptr) {
        w->~ZetLogDialogWindow();
        ZetAllocatorDeallocate(allocator, storage, sizeof(ZetLogDialogWindow));
        ZetStringDestruct(&dialog->name);
        return nullptr;
    }
    w->verbose = ZET_FALSE;
    w->open = ZET_FALSE;
    w->firstRow = 0;
    w->tipRow = -1;
    dialog->window = w;
    return dialog;
}

void ZetLogDialogShow(ZetLogDialog *dialog) {
    ZetLogDialogWindow *w = dialog->window;
    {
        ZetMutexGuard guard(&w->dialog.modelLock);
        if (w->open)
            return;
        // The rows are loaded before the window opens, and open is set under the same lock, so a
        // second call returns early. The lock is released before ZetDialogOpen.
        Load(dialog);
        w->open = ZET_TRUE;
    }
    ZetDialogOpen(&w->dialog);
}

void ZetLogDialogDestruct(ZetLogDialog *dialog) {
    ZetLogDialogWindow *w = dialog->window;
    // The dialog is a member of the window structure and its callbacks use the rows, so it is
    // destructed before the structure and its memory go.
    ZetDialogDestruct(&w->dialog);
    w->~ZetLogDialogWindow();
    ZetAllocatorDeallocate(dialog->allocator, w, sizeof(ZetLogDialogWindow));
    dialog->window = nullptr;
    ZetStringDestruct(&dialog->name);
}

// The row is a position in the sorted list, and level columns start at 1, hence column - 1. Only
// the model changes; the consumer is written by Apply.
void ZetLogDialogPressCell(ZetLogDialog *dialog, uint32_t row, uint32_t column) {
    ZetLogDialogWindow *w = dialog->window;
    ZetMutexGuard guard(&w->dialog.modelLock);
    if (row >= w->rows.size() || column >= ZET_LOG_DIALOG_COLUMNS)
        return;
    ZetLogDialogRow &r = w->rows[row];
    if (column > 0) {
        r.cells[column - 1] = Flip(r.cells[column - 1]);
        return;
    }
    // Presses on a name write image 1 across the row, then 2, then 1 again. The toggle counts name
    // presses only and ignores changes to single cells.
    std::fill(std::begin(r.cells), std::end(r.cells), (uint8_t)(r.toggle + 1));
    r.toggle ^= 1;
}

void ZetLogDialogPressHeader(ZetLogDialog *dialog, uint32_t column) {
    ZetLogDialogWindow *w = dialog->window;
    ZetMutexGuard guard(&w->dialog.modelLock);
    if (column == 0 || column >= ZET_LOG_DIALOG_COLUMNS)
        return;
    // The header's new image is copied to the whole column, rows on other pages included, so mixed
    // cells become equal instead of each being flipped.
    uint8_t image = Flip(w->headers[column - 1]);
    w->headers[column - 1] = image;
    for (ZetLogDialogRow &row : w->rows)
        row.cells[column - 1] = image;
}

void ZetLogDialogSetVerbose(ZetLogDialog *dialog, ZetBool verbose) {
    ZetLogDialogWindow *w = dialog->window;
    ZetMutexGuard guard(&w->dialog.modelLock);
    w->verbose = verbose ? ZET_TRUE : ZET_FALSE;
    // Reaches the consumer at once, unlike cell changes, so Cancel does not undo it.
    ZetLogConsumerSetDecorated(dialog->consumer, w->verbose);
}

// Leaves the dialog open. Cells with an image other than enabled or disabled are skipped, so the
// consumer keeps its setting there. After a close there are no rows and nothing is written.
void ZetLogDialogApply(ZetLogDialog *dialog) {
    ZetLogDialogWindow *w = dialog->window;
    ZetMutexGuard guard(&w->dialog.modelLock);
    for (const ZetLogDialogRow &row : w->rows)
        for (uint32_t level = 0; level < ZET_LOG_LEVEL_COUNT; level++)
            if (row.cells[level] == ZET_LOG_DIALOG_ENABLED || row.cells[level] == ZET_LOG_DIALOG_DISABLED)
                ZetLogConsumerSetEnabled(dialog->consumer, ZetLogLevelClamp((ZetLogLevel)level), row.id,
                                         row.cells[level] == ZET_LOG_DIALOG_ENABLED ? ZET_TRUE : ZET_FALSE);
}

void ZetLogDialogOk(ZetLogDialog *dialog) {
    // Held across both calls so that no press falls between them; Apply takes it again, which
    // needs the re-entrant lock. Apply must run first because LogDialogFinish clears the rows.
    ZetMutexGuard guard(&dialog->window->dialog.modelLock);
    ZetLogDialogApply(dialog);
    LogDialogFinish(dialog);
}

void ZetLogDialogCancel(ZetLogDialog *dialog) {
    ZetMutexGuard guard(&dialog->window->dialog.modelLock);
    LogDialogFinish(dialog);
}

// Gives an empty string, never null, for a bad row or a missing description, so the drawing code
// can test the first character directly.
const char *ZetLogDialogGetInfoTip(ZetLogDialog *dialog, uint32_t row) {
    ZetLogDialogWindow *w = dialog->window;
    ZetMutexGuard guard(&w->dialog.modelLock);
    if (row >= w->rows.size())
        return "";
    // Looked up by the row's name, as the list shows it.
    ZetLogCategory id = ZetLogGetCategoryId(ZetLogGetCategoryName(w->rows[row].id));
    const char *description = id == ZET_LOG_CATEGORY_INVALID ? nullptr : ZetLogGetCategoryDescription(id);
    return description != nullptr ? description : "";
}

// Returns the position in the sorted list, or -1 when the category is absent or the rows have been
// cleared by a close.
int32_t ZetLogDialogFindRow(ZetLogDialog *dialog, ZetLogCategory category) {
    ZetLogDialogWindow *w = dialog->window;
    ZetMutexGuard guard(&w->dialog.modelLock);
    for (ZetSizeT i = 0; i < w->rows.size(); i++)
        if (w->rows[i].id == category)
            return (int32_t)i;
    return -1;
}

// Turns true before the window itself opens, since Show sets the flag first. The answer can be out
// of date once the lock is released.
ZetBool ZetLogDialogIsOpen(ZetLogDialog *dialog) {
    ZetMutexGuard guard(&dialog->window->dialog.modelLock);
    return dialog->window->open;
}
