// Diagnostic windows of our own on the window layer. A dialog is a model and a
// view: the view is a top-level window whose content is a list of cells
// (labels placed in pixels on a grid, either a design grid stretched with the
// window or the client area itself), rebuilt from the model by the dialog's
// own thread whenever the model may have changed and when the window is
// resized or uncovered. A press on a cell reaches the model as the cell's id,
// and so does the pointer moving onto another cell, on the dialog thread. The
// model is touched on the dialog thread under the dialog's model lock; other
// threads that read it take the same lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetThread.h"
#include "appframework/ZetUiLabel.h"
#include "appframework/ZetWindow.h"

// Text alignments of a cell (those of the label).
enum { ZET_DIALOG_CENTRE = 0, ZET_DIALOG_LEFT = 1, ZET_DIALOG_RIGHT = 2 };
#define ZET_DIALOG_NO_CELL (-1)

// A cell as drawn: its rectangle in percent of the window, and its id.
typedef struct ZetDialogCell {
    int32_t x, y, width, height;
    int32_t id;
} ZetDialogCell;

typedef struct ZetDialogCanvas {
    ZetVector_ZetUiLabel labels;
    std::vector<ZetDialogCell> cells; // the cells that take presses
    uint32_t width;                   // the design grid
    uint32_t height;
    ZetBool failed; // a cell could not be built
    ZetAllocator *allocator;
} ZetDialogCanvas;

// Adds a cell at design pixels with a background (0xRRGGBB) and a text (null
// for none) in textColor. id ZET_DIALOG_NO_CELL takes no presses.
void ZetDialogCanvasAdd(ZetDialogCanvas *canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                        uint32_t background, const char *text, uint32_t textColor, int32_t alignment, int32_t id);

// What a dialog does; every function runs on the dialog thread with the model lock held.
typedef struct ZetDialogClass {
    const char *threadName;
    void (*draw)(void *model, ZetDialogCanvas *canvas);
    void (*press)(void *model, int32_t cell); // may be null
    // The pointer moved onto another cell, or off every cell (ZET_DIALOG_NO_CELL); may be null.
    void (*hover)(void *model, int32_t cell);
    void (*tick)(void *model);   // may be null
    void (*closed)(void *model); // the window is gone; may be null
    // Zero: the cells sit on the dialog's design grid, which stretches with
    // the window. Otherwise the grid is the client area, laid out again after
    // every resize, and the user cannot size the client area below this.
    uint32_t minWidth;
    uint32_t minHeight;
} ZetDialogClass;

typedef struct ZetDialog {
    const ZetDialogClass *type;
    void *model;
    ZetAllocator *allocator;
    ZetString title;
    uint32_t width;  // the design grid and the window's first client size
    uint32_t height;
    uint32_t tickMs; // 0: no tick
    ZetMutex modelLock;
    ZetThread thread;
    ZetBool threadMade; // constructed and not yet destructed
    ZetWindow window;
    // Internal: the events for the dialog thread, under eventLock.
    enum EventKind { PRESS, MOVE, REDRAW, CLOSE };
    struct Event {
        EventKind kind;
        int32_t x, y; // in client pixels
    };
    std::mutex eventLock;
    std::condition_variable wake;
    std::deque<Event> events;
    ZetBool running;            // between Open and the end of the thread's loop
    std::vector<ZetDialogCell> cells; // as last drawn, under the model lock
    int32_t hoverCell;                // the cell under the pointer; dialog thread only
    std::atomic<uint32_t> draws{0}; // completed drawings, for those who wait for one
} ZetDialog;

// The record's C++ members are its owner's to construct (a value-initialised
// record, as `new (storage) Owner()` makes); these set up the rest.
ZetDialog *ZetDialogConstruct(ZetDialog *dialog, const ZetDialogClass *type, void *model, const char *title,
                              uint32_t width, uint32_t height, uint32_t tickMs, ZetAllocator *allocator);
// Closes the window first.
void ZetDialogDestruct(ZetDialog *dialog);
// Starts the dialog thread unless it runs; ZET_FALSE, with an INFO record, when
// the window layer is not running, or when the thread cannot start.
ZetBool ZetDialogOpen(ZetDialog *dialog);
// Asks the dialog thread to close the window and end; any thread, the dialog's own too.
void ZetDialogRequestClose(ZetDialog *dialog);
// Closes and waits for the dialog thread; not from the dialog thread.
void ZetDialogClose(ZetDialog *dialog);
ZetBool ZetDialogIsOpen(ZetDialog *dialog);
uint32_t ZetDialogGetDrawCount(const ZetDialog *dialog);
// The id of the cell drawn under a point of a client area, or ZET_DIALOG_NO_CELL; the last cell drawn wins.
int32_t ZetDialogHitTest(const std::vector<ZetDialogCell> &cells, int32_t clientWidth, int32_t clientHeight, int32_t x,
                         int32_t y);
// A sizing step's window rectangle held to a minimum client size; margins
// are the window's non-client width and height. The left and top edges stay.
void ZetDialogHoldMinimum(ZetRect *rect, int32_t marginWidth, int32_t marginHeight, uint32_t minWidth,
                          uint32_t minHeight);
// The centre of a cell in client pixels (tests press there); ZET_FALSE when no drawn cell has the id.
ZetBool ZetDialogCellCentre(ZetDialog *dialog, int32_t id, int32_t *x, int32_t *y);
