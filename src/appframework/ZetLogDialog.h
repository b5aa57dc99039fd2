// The log-settings dialog: one row per log category with a cell per level, for
// one log consumer. The cells are a draft: Apply (or OK) writes them into the
// consumer through the log core's consumer operations, which take the log
// lock; Cancel drops them. The verbose box acts at once. The dialog keeps no
// lock of its own: its model is touched on the dialog thread (under the
// dialog's model lock) or, with no window system, by the caller.
#pragma once

#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetString.h"
#include "appframework/ZetDialog.h"

// The images of a cell or a column header.
typedef enum ZetLogDialogImage {
    ZET_LOG_DIALOG_ENABLED = 1,
    ZET_LOG_DIALOG_DISABLED = 2,
    ZET_LOG_DIALOG_UNREAD = 3,
} ZetLogDialogImage;

// The category column is 0; the column of level k is k + 1.
#define ZET_LOG_DIALOG_COLUMNS (ZET_LOG_LEVEL_COUNT + 1)

typedef struct ZetLogDialogRow {
    ZetLogCategory id;
    uint32_t toggle; // 0 or 1: the next press on the name sets all cells to toggle + 1
    uint8_t cells[ZET_LOG_LEVEL_COUNT]; // ZetLogDialogImage per level
} ZetLogDialogRow;

// The window record: the view and the rows, which exist while the dialog is open.
typedef struct ZetLogDialogWindow {
    ZetDialog dialog;
    std::vector<ZetLogDialogRow> rows; // sorted by name, ignoring the case of A to Z
    uint8_t headers[ZET_LOG_LEVEL_COUNT];
    ZetBool verbose; // the check box
    ZetBool open;    // rows loaded; cleared by OK, Cancel and close
    uint32_t firstRow; // the first row shown
    int32_t tipRow;    // the row whose name the pointer rests on (its info tip shows), or -1
} ZetLogDialogWindow;

typedef struct ZetLogDialog {
    ZetString name;
    ZetLogConsumer *consumer;
    ZetLogDialogWindow *window;
    ZetAllocator *allocator;
} ZetLogDialog;

// Null when the name cannot be copied or the window record cannot be allocated.
ZetLogDialog *ZetLogDialogConstruct(ZetLogDialog *dialog, const char *name, ZetLogConsumer *consumer,
                                    ZetAllocator *allocator);
// Opens the dialog unless it is open. Without a window system it logs at INFO
// that no window can be shown and loads the rows all the same.
void ZetLogDialogShow(ZetLogDialog *dialog);
// Closes the window (nothing written), waits for its thread and frees the record.
void ZetLogDialogDestruct(ZetLogDialog *dialog);

// The model's operations, as the view's controls call them. Rows are indices
// into the sorted rows; columns as above.
void ZetLogDialogPressCell(ZetLogDialog *dialog, uint32_t row, uint32_t column);
void ZetLogDialogPressHeader(ZetLogDialog *dialog, uint32_t column); // 1 to 9
void ZetLogDialogSetVerbose(ZetLogDialog *dialog, ZetBool verbose);
void ZetLogDialogApply(ZetLogDialog *dialog);
void ZetLogDialogOk(ZetLogDialog *dialog);
void ZetLogDialogCancel(ZetLogDialog *dialog);
// The description of the row's category ("" for none).
const char *ZetLogDialogGetInfoTip(ZetLogDialog *dialog, uint32_t row);
// The row showing a category, or -1.
int32_t ZetLogDialogFindRow(ZetLogDialog *dialog, ZetLogCategory category);
ZetBool ZetLogDialogIsOpen(ZetLogDialog *dialog);

// The view's cell ids.
#define ZET_LOG_DIALOG_ID_CELL(row, column) ((int32_t)((row) * ZET_LOG_DIALOG_COLUMNS + (column)))
enum {
    ZET_LOG_DIALOG_ID_HEADER = 0x100000, // + column
    ZET_LOG_DIALOG_ID_OK = 0x200000,
    ZET_LOG_DIALOG_ID_APPLY,
    ZET_LOG_DIALOG_ID_CANCEL,
    ZET_LOG_DIALOG_ID_VERBOSE,
    ZET_LOG_DIALOG_ID_UP,
    ZET_LOG_DIALOG_ID_DOWN,
};
