// Diagnostic windows: the dialog thread owns the window, draws the model's
// cells and serves presses, ticks and the close request. The window layer's
// loop thread only queues events here; it never touches the model.
#include "appframework/ZetDialog.h"

#include <algorithm>
#include <chrono>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"

namespace {

// The framework module registers it.
ZetNamedLogCategory gDialogCategory("ZetAppFramework");

// Colours are 0xRRGGBB, and the cast keeps the low eight bits of the shifted value: 0xF0A010 gives
// 0xF0, 0xA0 and 0x10.
uint8_t Red(uint32_t rgb) { return (uint8_t)(rgb >> 16); }
uint8_t Green(uint32_t rgb) { return (uint8_t)(rgb >> 8); }
uint8_t Blue(uint32_t rgb) { return (uint8_t)rgb; }

// Design pixels to whole percent of the grid, rounded.
int32_t Percent(int32_t value, uint32_t size) { return (int32_t)(((int64_t)value * 200 + size) / (2 * (int64_t)size)); }

// Runs on any thread. Moves that follow each other shrink to one entry, while a press between two
// moves keeps both, so the order of places and presses is preserved.
void Push(ZetDialog *dialog, const ZetDialog::Event &event) {
    {
        std::lock_guard<std::mutex> hold(dialog->eventLock);
        // Only the pointer's last place counts.
        if (event.kind == ZetDialog::MOVE && !dialog->events.empty() && dialog->events.back().kind == ZetDialog::MOVE)
            dialog->events.back() = event;
        else
            dialog->events.push_back(event);
    }
    dialog->wake.notify_all();
}

// On the window layer's loop thread: reads only what never changes while the window exists.
void DialogOnWindowEvent(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
    ZetDialog *dialog = static_cast<ZetDialog *>(userData);
    const ZetWindowMouseEvent *mouse = static_cast<const ZetWindowMouseEvent *>(parameter);
    switch (event) {
    case ZET_WINDOW_EVENT_MOUSE_DOWN:
        if (mouse->button == 1)
            Push(dialog, {ZetDialog::PRESS, mouse->x, mouse->y});
        break;
    case ZET_WINDOW_EVENT_MOUSE_MOVE:
        // Moves are queued just for classes with a hover handler; DialogRun relies on this and
        // calls the handler without a null test.
        if (dialog->type->hover != nullptr)
            Push(dialog, {ZetDialog::MOVE, mouse->x, mouse->y});
        break;
    case ZET_WINDOW_EVENT_RESIZED:
    case ZET_WINDOW_EVENT_TICK: // uncovered
        Push(dialog, {ZetDialog::REDRAW, 0, 0});
        break;
    case ZET_WINDOW_EVENT_SIZING: {
        ZetRect client = ZetWindowGetClientRect(window);
        // The margin is the outer size less the client size: an outer width of 416 around a client
        // width of 400 gives 16. The event's rectangle is changed in place.
        ZetDialogHoldMinimum(static_cast<ZetWindowSizingEvent *>(parameter)->rectangle,
                             (window->windowRect.right - window->windowRect.left) - (client.right - client.left),
                             (window->windowRect.bottom - window->windowRect.top) - (client.bottom - client.top),
                             dialog->type->minWidth, dialog->type->minHeight);
        break;
    }
    case ZET_WINDOW_EVENT_DESTROYED:
        // The dialog thread still has to leave its loop and destruct its window record, so this
        // just asks it to.
        Push(dialog, {ZetDialog::CLOSE, 0, 0});
        break;
    default:
        break;
    }
}

void Draw(ZetDialog *dialog) {
    ZetDialogCanvas canvas;
    ZetVector_ZetUiLabelConstructDefault(&canvas.labels, dialog->allocator);
    canvas.width = dialog->width;
    canvas.height = dialog->height;
    // A class with a minimum size is laid out in the client's real pixels, others on the design
    // grid. At least 1 is kept, since Percent divides by the size.
    if (dialog->type->minWidth != 0) {
        ZetRect client = ZetWindowGetClientRect(&dialog->window);
        canvas.width = (uint32_t)std::max(1, client.right - client.left);
        canvas.height = (uint32_t)std::max(1, client.bottom - client.top);
    }
    canvas.failed = ZET_FALSE;
    canvas.allocator = dialog->allocator;
    {
        // The cells are replaced under the same lock as the drawing that made them, so a hit test
        // sees one complete drawing. The window calls below run without the lock and leave the
        // model free while they wait.
        ZetMutexGuard guard(&dialog->modelLock);
        dialog->type->draw(dialog->model, &canvas);
        dialog->cells = canvas.cells;
    }
    if (canvas.failed)
        ZET_LOG_WARNING(gDialogCategory.Get(), "Dialog (%s): some cells could not be drawn",
                        ZetStringCStr(&dialog->title));
    ZetWindowSetLabels(&dialog->window, ZetVector_ZetUiLabelBegin(&canvas.labels),
                       ZetVector_ZetUiLabelSize(&canvas.labels));
    ZetWindowClearAndWait(&dialog->window);
    ZetVector_ZetUiLabelDestruct(&canvas.labels);
    dialog->draws.fetch_add(1);
}

// Makes, serves and destructs the window on this one thread. A round draws if something changed,
// waits for events or the next tick, then serves what arrived, so a whole batch costs one drawing.
// The closed handler runs even when the window could not be made, and clearing `running` is the
// last step.
int32_t DialogRun(ZetThread *, void *argument) {
    ZetDialog *dialog = static_cast<ZetDialog *>(argument);
    const char *title = ZetStringCStr(&dialog->title);
    bool made = ZetWindowConstruct(&dialog->window, title, dialog->width, dialog->height, DialogOnWindowEvent, dialog,
                                   dialog->allocator) != nullptr;
    if (made) {
        ZetWindowSetName(&dialog->window, title);
        ZetWindowSetBackgroundColor(&dialog->window, 240, 240, 240);
        if (dialog->type->minWidth != 0)
            ZetWindowSetSizingMode(&dialog->window, ZET_WINDOW_SIZING_APPLICATION); // sizing steps come here
        ZetWindowShow(&dialog->window);
        const auto period = std::chrono::milliseconds(dialog->tickMs);
        auto next = std::chrono::steady_clock::now() + period;
        bool closing = false;
        bool dirty = true; // the model or the window may have changed since the last drawing
        dialog->hoverCell = ZET_DIALOG_NO_CELL;
        while (!closing) {
            if (dirty)
                Draw(dialog);
            dirty = false;
            std::deque<ZetDialog::Event> batch;
            {
                std::unique_lock<std::mutex> hold(dialog->eventLock);
                // Without a period just an event ends the wait, so the batch is not empty then and
                // no tick is run.
                if (dialog->tickMs == 0)
                    dialog->wake.wait(hold, [&] { return !dialog->events.empty(); });
                else
                    dialog->wake.wait_until(hold, next, [&] { return !dialog->events.empty(); });
                // Takes the whole queue at once, so the handlers run without eventLock and the
                // window loop can go on queueing.
                batch.swap(dialog->events);
            }
            // An empty batch means the time ran out. Events waiting at that moment are served
            // first and the tick follows in a later round.
            if (batch.empty()) {
                ZetMutexGuard guard(&dialog->modelLock);
                if (dialog->type->tick != nullptr)
                    dialog->type->tick(dialog->model);
                // Missed ticks are not made up one by one. With a period of 1000, a tick due at
                // 5000 that ends at 7300 sets the next to 7300, not 6000.
                next = std::max(next + period, std::chrono::steady_clock::now());
                dirty = true;
            }
            ZetRect client = ZetWindowGetClientRect(&dialog->window);
            for (const ZetDialog::Event &event : batch) {
                if (event.kind == ZetDialog::CLOSE) {
                    // The rest of the batch is still served; then the loop ends without another
                    // drawing.
                    closing = true;
                    continue;
                }
                if (event.kind == ZetDialog::REDRAW) {
                    dirty = true;
                    continue;
                }
                ZetMutexGuard guard(&dialog->modelLock);
                // Tested against the cells of the last drawing, even if an earlier event in this
                // batch has changed the model.
                int32_t id = ZetDialogHitTest(dialog->cells, client.right - client.left, client.bottom - client.top,
                                              event.x, event.y);
                if (event.kind == ZetDialog::PRESS) {
                    if (id != ZET_DIALOG_NO_CELL && dialog->type->press != nullptr)
                        dialog->type->press(dialog->model, id);
                    dirty = true;
                } else if (id != dialog->hoverCell) {
                    dialog->hoverCell = id;
                    dialog->type->hover(dialog->model, id);
                    dirty = true;
                }
            }
        }
        {
            ZetMutexGuard guard(&dialog->modelLock);
            dialog->cells.clear(); // nobody looks into the window once they are gone
        }
        ZetWindowDestruct(&dialog->window);
    } else {
        ZET_LOG_ERROR(gDialogCategory.Get(), "Dialog (%s): cannot create its window", title);
    }
    {
        ZetMutexGuard guard(&dialog->modelLock);
        if (dialog->type->closed != nullptr)
            dialog->type->closed(dialog->model);
    }
    std::lock_guard<std::mutex> hold(dialog->eventLock);
    // Left-over events would otherwise reach the next opening. Both steps share one lock with
    // ZetDialogRequestClose, so no close request can slip in between them.
    dialog->events.clear();
    dialog->running = ZET_FALSE;
    return made ? 0 : 1;
}

// Joins a thread that ended (or is ending) so that the record can start another.
void Reap(ZetDialog *dialog) {
    // threadMade says that a thread is still to be joined, which stays true after the thread has
    // cleared `running`.
    if (!dialog->threadMade)
        return;
    // Waits for the thread to end, so it must not be reached from the dialog thread or with
    // modelLock held. A handler that wants to close its dialog uses ZetDialogRequestClose.
    ZetThreadJoin(&dialog->thread);
    ZetThreadDestruct(&dialog->thread);
    dialog->threadMade = ZET_FALSE;
}

} // namespace

void ZetDialogCanvasAdd(ZetDialogCanvas *canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                        uint32_t background, const char *text, uint32_t textColor, int32_t alignment, int32_t id) {
    // The edges are rounded, not the size, so cells that share an edge meet without a gap. On a
    // grid 470 wide, x = 95 with width 40 gives edges at 20 and 29 percent, so a width of 9.
    int32_t left = Percent(x, canvas->width);
    int32_t top = Percent(y, canvas->height);
    // At least one percent in both directions, so a thin cell does not vanish.
    int32_t right = std::max(left + 1, Percent(x + width, canvas->width));
    int32_t bottom = std::max(top + 1, Percent(y + height, canvas->height));
    ZetUiLabel label;
    if (ZetUiLabelConstruct(&label, left, top, (uint32_t)(right - left), (uint32_t)(bottom - top),
                            canvas->allocator) == nullptr) {
        canvas->failed = ZET_TRUE;
        return;
    }
    label.red = Red(background);
    label.green = Green(background);
    label.blue = Blue(background);
    label.backgroundAlpha = 255;
    label.textAlignment = (uint32_t)alignment;
    bool ok = true;
    if (text != nullptr && text[0] != '\0') {
        ZetUiText uiText;
        ok = ZetUiTextConstruct(&uiText, text, nullptr, Red(textColor), Green(textColor), Blue(textColor),
                                canvas->allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetUiTextPushBack(&label.texts, &uiText);
            ZetUiTextDestruct(&uiText);
        }
    }
    ok = ok && ZetVector_ZetUiLabelPushBack(&canvas->labels, &label);
    ZetUiLabelDestruct(&label);
    if (!ok) {
        canvas->failed = ZET_TRUE;
        return;
    }
    // Reached just when the label is in the list, so a cell that could not be drawn cannot be
    // pressed.
    if (id != ZET_DIALOG_NO_CELL)
        canvas->cells.push_back(ZetDialogCell{left, top, right - left, bottom - top, id});
}

int32_t ZetDialogHitTest(const std::vector<ZetDialogCell> &cells, int32_t clientWidth, int32_t clientHeight, int32_t x,
                         int32_t y) {
    // The label drawing's own rounding, so that a press lands on what is seen.
    for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell) {
        int32_t left = (int32_t)(cell->x / 100.0 * clientWidth);
        int32_t top = (int32_t)(cell->y / 100.0 * clientHeight);
        // Sizes are cut to an even number: 10 percent of 455 is 45, which becomes 44. The right
        // and bottom edges lie outside the cell.
        int32_t width = (int32_t)(cell->width / 100.0 * clientWidth) & ~1;
        int32_t height = (int32_t)(cell->height / 100.0 * clientHeight) & ~1;
        if (x >= left && x < left + width && y >= top && y < top + height)
            return cell->id;
    }
    return ZET_DIALOG_NO_CELL;
}

void ZetDialogHoldMinimum(ZetRect *rect, int32_t marginWidth, int32_t marginHeight, uint32_t minWidth,
                          uint32_t minHeight) {
    // Moves the right and bottom edges alone, whichever edge is being dragged. With left at 100, a
    // margin of 16 and a minimum of 400, right becomes at least 516.
    rect->right = std::max(rect->right, rect->left + marginWidth + (int32_t)minWidth);
    rect->bottom = std::max(rect->bottom, rect->top + marginHeight + (int32_t)minHeight);
}

// Makes neither thread nor window. The record must already be a constructed C++ object, since its
// standard library members, such as the event queue, are not set up here.
ZetDialog *ZetDialogConstruct(ZetDialog *dialog, const ZetDialogClass *type, void *model, const char *title,
                              uint32_t width, uint32_t height, uint32_t tickMs, ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&dialog->title, title, allocator) == nullptr)
        return nullptr;
    dialog->type = type;
    dialog->model = model;
    dialog->allocator = allocator;
    dialog->width = width;
    dialog->height = height;
    dialog->tickMs = tickMs;
    ZetMutexConstruct(&dialog->modelLock);
    dialog->threadMade = ZET_FALSE;
    dialog->running = ZET_FALSE;
    dialog->hoverCell = ZET_DIALOG_NO_CELL;
    return dialog;
}

void ZetDialogDestruct(ZetDialog *dialog) {
    // Returns after the thread has been joined, so the lock and the title are no longer in use.
    ZetDialogClose(dialog);
    ZetMutexDestruct(&dialog->modelLock);
    ZetStringDestruct(&dialog->title);
}

ZetBool ZetDialogOpen(ZetDialog *dialog) {
    if (!ZetWindowIsAvailable()) {
        ZET_LOG_INFO(gDialogCategory.Get(), "Dialog (%s): no window system, the window cannot be shown",
                     ZetStringCStr(&dialog->title));
        return ZET_FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(dialog->eventLock);
        // Already open, or still on its way to closing: the running thread is kept and no second
        // one started.
        if (dialog->running)
            return ZET_TRUE;
    }
    // A dialog closed from its own window has ended its thread, but nobody has joined it yet.
    Reap(dialog);
    if (ZetThreadConstruct(&dialog->thread, dialog->type->threadName, 0, 0, DialogRun, dialog) == nullptr) {
        ZET_LOG_ERROR(gDialogCategory.Get(), "Dialog (%s): cannot create its thread",
                      ZetStringCStr(&dialog->title));
        return ZET_FALSE;
    }
    dialog->threadMade = ZET_TRUE;
    {
        // Set before the thread starts. If it were set afterwards, a thread that ended quickly
        // could have its own ZET_FALSE overwritten, and the dialog would look open for good.
        std::lock_guard<std::mutex> hold(dialog->eventLock);
        dialog->running = ZET_TRUE;
    }
    ZetThreadStart(&dialog->thread);
    // Says that the thread was started; the window may still fail to appear, which DialogRun logs.
    return ZET_TRUE;
}

void ZetDialogRequestClose(ZetDialog *dialog) {
    std::lock_guard<std::mutex> hold(dialog->eventLock);
    // With no thread running nothing is queued, as the request would otherwise close the next
    // opening at once.
    if (dialog->running)
        dialog->events.push_back({ZetDialog::CLOSE, 0, 0});
    dialog->wake.notify_all();
}

// Also works on a dialog that was not opened, where both steps find nothing to do.
void ZetDialogClose(ZetDialog *dialog) {
    ZetDialogRequestClose(dialog);
    Reap(dialog);
}

ZetBool ZetDialogIsOpen(ZetDialog *dialog) {
    std::lock_guard<std::mutex> hold(dialog->eventLock);
    // True from the start of the thread until its last step, so also shortly before the window
    // exists and while it is being taken down.
    return dialog->running;
}

uint32_t ZetDialogGetDrawCount(const ZetDialog *dialog) { return dialog->draws.load(); }

ZetBool ZetDialogCellCentre(ZetDialog *dialog, int32_t id, int32_t *x, int32_t *y) {
    // Cells exist only while the window does: look at them before the window.
    ZetMutexGuard guard(&dialog->modelLock);
    if (dialog->cells.empty())
        return ZET_FALSE;
    // The window cannot go away here: DialogRun needs modelLock to clear the cells before it
    // destructs the window.
    ZetRect client = ZetWindowGetClientRect(&dialog->window);
    int32_t width = client.right - client.left;
    int32_t height = client.bottom - client.top;
    // The first cell with this id counts, and its centre uses the rounding of ZetDialogHitTest.
    // With a client width of 455, a cell at 20 percent and 10 wide starts at 91 and is 44 wide, so
    // its centre is 113. If no cell matches, x and y stay unwritten.
    for (const ZetDialogCell &cell : dialog->cells)
        if (cell.id == id) {
            *x = (int32_t)(cell.x / 100.0 * width) + ((int32_t)(cell.width / 100.0 * width) & ~1) / 2;
            *y = (int32_t)(cell.y / 100.0 * height) + ((int32_t)(cell.height / 100.0 * height) & ~1) / 2;
            return ZET_TRUE;
        }
    return ZET_FALSE;
}
