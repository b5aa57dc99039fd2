// The in-memory screen, the process's screen choice and the
// display slots. The memory screen composes its picture on each grab: the
// desktop, then every viewable, unminimised window from the bottom up.
#include "devices/ZetScreen.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Os/ZetAllocator.h"
#include "Os/ZetMemory.h"
#include "devices/ZetPpm.h"

namespace {

// What a memory screen holds, guarded by the lock of its ZetScreenMemory. windows and ids run in
// parallel: the same index is the same window, so both must change together. desktop holds width *
// height * 4 bytes.
struct MemoryState {
    std::vector<ZetScreenMemoryWindow> windows; // bottom first
    std::vector<ZetScreenWindow> ids;
    std::vector<ZetRect> monitors;
    std::vector<uint8_t> desktop;
    uint32_t width = 0, height = 0;
    ZetScreenCursor cursor{};
    // Starts at 1, which leaves 0 free to mean no parent in MemoryStacking.
    ZetScreenWindow nextId = 1;
    // Counts the window pictures delivered, not the screen grabs.
    uint32_t pictures = 0;
};

ZetScreenMemory *Memory(void *context) { return static_cast<ZetScreenMemory *>(context); }
// Takes no lock; callers hold it for as long as they use the state.
MemoryState *State(void *context) { return static_cast<MemoryState *>(Memory(context)->state); }

// Index of the window, or -1.
ptrdiff_t Find(const MemoryState *state, ZetScreenWindow id) {
    for (size_t i = 0; i < state->ids.size(); ++i)
        if (state->ids[i] == id)
            return (ptrdiff_t)i;
    return -1;
}

// Cuts a long text to fit and always terminates it: "Editor" into 4 bytes gives "Edi". With size 0
// nothing is written, not even the terminator.
void CopyText(char *text, uint32_t size, const char *source) {
    if (size == 0)
        return;
    snprintf(text, size, "%s", source);
}

ZetBool MemoryWindowInfo(void *context, ZetScreenWindow window, ZetScreenWindowInfo *info) {
    ZetMutexGuard guard(&Memory(context)->lock);
    ptrdiff_t i = Find(State(context), window);
    if (i < 0)
        return ZET_FALSE;
    *info = State(context)->windows[(size_t)i].info;
    return ZET_TRUE;
}

// Lists top-level viewable windows from the top down, the reverse of the stored order. Minimised
// ones are not filtered out here. If ids 1, 2, 3 are stored and 2 has a parent, the result is 3,
// 1.
uint32_t MemoryStacking(void *context, ZetScreenWindow *windows, uint32_t capacity) {
    ZetMutexGuard guard(&Memory(context)->lock);
    const MemoryState *state = State(context);
    uint32_t n = 0;
    // The test uses i before the decrement and the body after it, so index 0 is still visited and
    // an empty list ends at once.
    for (size_t i = state->windows.size(); i-- > 0 && n < capacity;) {
        const ZetScreenWindowInfo &info = state->windows[i].info;
        if (info.parent == 0 && info.viewable)
            windows[n++] = state->ids[i];
    }
    return n;
}

ZetBool MemoryTitle(void *context, ZetScreenWindow window, char *text, uint32_t size) {
    ZetMutexGuard guard(&Memory(context)->lock);
    ptrdiff_t i = Find(State(context), window);
    if (i < 0)
        return ZET_FALSE;
    CopyText(text, size, State(context)->windows[(size_t)i].title);
    return ZET_TRUE;
}

ZetBool MemoryClassName(void *context, ZetScreenWindow window, char *text, uint32_t size) {
    ZetMutexGuard guard(&Memory(context)->lock);
    ptrdiff_t i = Find(State(context), window);
    // An empty class name is reported as absent, as an empty process name is; an empty title
    // succeeds.
    if (i < 0 || State(context)->windows[(size_t)i].className[0] == '\0')
        return ZET_FALSE;
    CopyText(text, size, State(context)->windows[(size_t)i].className);
    return ZET_TRUE;
}

ZetBool MemoryProcessName(void *context, ZetScreenWindow window, char *text, uint32_t size) {
    ZetMutexGuard guard(&Memory(context)->lock);
    ptrdiff_t i = Find(State(context), window);
    if (i < 0 || State(context)->windows[(size_t)i].process[0] == '\0')
        return ZET_FALSE;
    CopyText(text, size, State(context)->windows[(size_t)i].process);
    return ZET_TRUE;
}

uint32_t MemoryMonitors(void *context, ZetRect *rects, uint32_t capacity) {
    ZetMutexGuard guard(&Memory(context)->lock);
    const MemoryState *state = State(context);
    uint32_t n = 0;
    // Monitors beyond capacity are dropped; the result is the number written, not the number
    // present.
    for (; n < capacity && n < state->monitors.size(); ++n)
        rects[n] = state->monitors[n];
    return n;
}

ZetBool MemoryCursor(void *context, ZetScreenCursor *cursor) {
    ZetMutexGuard guard(&Memory(context)->lock);
    *cursor = State(context)->cursor;
    return ZET_TRUE;
}

// Paints part, given in screen coordinates, into a buffer that covers only area, so part must lie
// inside area. With area from (100, 50) and 200 wide, pixel (110, 52) lands at byte (2 * 200 + 10)
// * 4 = 1640. An empty part paints nothing.
void Fill(uint8_t *bgra, const ZetRect &area, const ZetRect &part, uint32_t colour) {
    const int32_t width = area.right - area.left;
    for (int32_t y = part.top; y < part.bottom; ++y)
        for (int32_t x = part.left; x < part.right; ++x)
            memcpy(bgra + ((size_t)(y - area.top) * (size_t)width + (size_t)(x - area.left)) * 4, &colour, 4);
}

ZetBool MemoryGrab(void *context, const ZetRect *rect, uint8_t *bgra) {
    ZetMutexGuard guard(&Memory(context)->lock);
    const MemoryState *state = State(context);
    // The rectangle must be non-empty and lie wholly on the desktop. It is refused rather than
    // clipped, which keeps the row copies below inside desktop.
    if (rect->left < 0 || rect->top < 0 || rect->right > (int32_t)state->width ||
        rect->bottom > (int32_t)state->height || rect->right <= rect->left || rect->bottom <= rect->top)
        return ZET_FALSE;
    const size_t rowBytes = (size_t)(rect->right - rect->left) * 4;
    for (int32_t y = rect->top; y < rect->bottom; ++y)
        memcpy(bgra + (size_t)(y - rect->top) * rowBytes,
               state->desktop.data() + ((size_t)y * state->width + (size_t)rect->left) * 4, rowBytes);
    // Bottom first, so a higher window paints over those below it.
    for (const ZetScreenMemoryWindow &window : state->windows) {
        if (!window.info.viewable || window.info.minimized)
            continue;
        ZetRect part;
        // Clipping to the grabbed rectangle keeps Fill within bgra when a window reaches beyond
        // it.
        ZetRectIntersect(rect, &window.info.rect, &part);
        Fill(bgra, *rect, part, window.colour);
    }
    return ZET_TRUE;
}

// Fills the whole picture with the window's colour at the size asked for. The window's own
// rectangle, its visibility and the windows covering it play no part.
ZetBool MemoryWindowPicture(void *context, ZetScreenWindow window, uint32_t width, uint32_t height,
                            uint8_t *bgra) {
    ZetMutexGuard guard(&Memory(context)->lock);
    MemoryState *state = State(context);
    ptrdiff_t i = Find(state, window);
    if (i < 0)
        return ZET_FALSE;
    ++state->pictures;
    ZetRect all{0, 0, (int32_t)width, (int32_t)height};
    Fill(bgra, all, all, state->windows[(size_t)i].colour);
    return ZET_TRUE;
}

// Filled by position, so the order must follow the members of ZetScreenOps; the class name comes
// last, apart from the other texts.
const ZetScreenOps kMemoryOps = {MemoryWindowInfo, MemoryStacking, MemoryTitle, MemoryProcessName, MemoryMonitors,
                                 MemoryCursor,     MemoryGrab,     MemoryWindowPicture, MemoryClassName};

// While not null, this takes precedence over gChosen in ZetScreenGet.
std::atomic<ZetScreen *> gOverride{nullptr};
std::once_flag gScreenChoice;
ZetScreen *gChosen = nullptr;
// Constructed only when no X11 screen opens.
ZetScreenMemory gProcessMemory;

// The headless desktop: the PPM picture named by NORVU_FAKE_SCREEN_PPM, else 1280 × 720 black.
void LoadFakeDesktop(ZetScreenMemory *memory) {
    uint32_t width = 1280, height = 720;
    const char *path = getenv("NORVU_FAKE_SCREEN_PPM");
    if (path != nullptr) {
        std::vector<uint8_t> data;
        if (FILE *file = fopen(path, "rb")) {
            uint8_t chunk[65536];
            for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;)
                data.insert(data.end(), chunk, chunk + n);
            fclose(file);
        }
        uint8_t *bgra = nullptr;
        // A file that could not be opened leaves data empty, which the reader refuses like a bad
        // picture; both end in the black desktop.
        if (ZetPpmRead(data.data(), data.size(), ZetAllocatorGetDefault(), &bgra, &width, &height)) {
            ZetScreenMemorySetDesktop(memory, width, height, bgra);
            // ZetScreenMemorySetDesktop has copied the pixels, so the reader's buffer can go, with
            // the size it was allocated with.
            ZetAllocatorDeallocate(ZetAllocatorGetDefault(), bgra, (ZetSizeT)width * height * 4);
            ZetRect monitor{0, 0, (int32_t)width, (int32_t)height};
            ZetScreenMemoryAddMonitor(memory, &monitor);
            return;
        }
        width = 1280, height = 720;
    }
    std::vector<uint8_t> black((size_t)width * height * 4, 0);
    ZetScreenMemorySetDesktop(memory, width, height, black.data());
    ZetRect monitor{0, 0, (int32_t)width, (int32_t)height};
    // One monitor over the whole desktop, so that enumerating displays finds one.
    ZetScreenMemoryAddMonitor(memory, &monitor);
}

} // namespace

// The context points back at memory itself, so the object must stay at its address while the
// screen is in use.
ZetScreenMemory *ZetScreenMemoryConstruct(ZetScreenMemory *memory) {
    memory->screen.ops = &kMemoryOps;
    memory->screen.context = memory;
    ZetMutexConstruct(&memory->lock);
    memory->state = new MemoryState();
    return memory;
}

// The state goes without taking the lock, so no other call may still be using the screen.
void ZetScreenMemoryDestruct(ZetScreenMemory *memory) {
    delete static_cast<MemoryState *>(memory->state);
    memory->state = nullptr;
    ZetMutexDestruct(&memory->lock);
}

// Copies width * height * 4 bytes, rows without padding, and replaces the old desktop and its size
// together under the lock. Monitors and windows stay as they were.
ZetBool ZetScreenMemorySetDesktop(ZetScreenMemory *memory, uint32_t width, uint32_t height, const uint8_t *bgra) {
    ZetMutexGuard guard(&memory->lock);
    MemoryState *state = State(memory);
    state->desktop.assign(bgra, bgra + (size_t)width * height * 4);
    state->width = width;
    state->height = height;
    return ZET_TRUE;
}

void ZetScreenMemoryAddMonitor(ZetScreenMemory *memory, const ZetRect *rect) {
    ZetMutexGuard guard(&memory->lock);
    State(memory)->monitors.push_back(*rect);
}

// The new window goes on top of the stack. Its id comes from a counter that removal does not turn
// back.
ZetScreenWindow ZetScreenMemoryAddWindow(ZetScreenMemory *memory, const ZetScreenMemoryWindow *window) {
    ZetMutexGuard guard(&memory->lock);
    MemoryState *state = State(memory);
    state->windows.push_back(*window);
    state->ids.push_back(state->nextId);
    return state->nextId++;
}

// Replaces the whole description, but the window keeps its id and its place in the stack.
ZetBool ZetScreenMemorySetWindow(ZetScreenMemory *memory, ZetScreenWindow id, const ZetScreenMemoryWindow *window) {
    ZetMutexGuard guard(&memory->lock);
    ptrdiff_t i = Find(State(memory), id);
    if (i < 0)
        return ZET_FALSE;
    State(memory)->windows[(size_t)i] = *window;
    return ZET_TRUE;
}

void ZetScreenMemoryRemoveWindow(ZetScreenMemory *memory, ZetScreenWindow id) {
    ZetMutexGuard guard(&memory->lock);
    MemoryState *state = State(memory);
    ptrdiff_t i = Find(state, id);
    if (i < 0)
        return;
    // Both lists lose the same index; otherwise every higher window would answer to the wrong id.
    state->windows.erase(state->windows.begin() + i);
    state->ids.erase(state->ids.begin() + i);
}

void ZetScreenMemorySetCursor(ZetScreenMemory *memory, const ZetScreenCursor *cursor) {
    ZetMutexGuard guard(&memory->lock);
    State(memory)->cursor = *cursor;
}

uint32_t ZetScreenMemoryPictureCount(ZetScreenMemory *memory) {
    ZetMutexGuard guard(&memory->lock);
    return State(memory)->pictures;
}

// An override is returned without making the process's choice, so X11 is not tried until a call
// finds none. That choice is made once and kept; threads arriving meanwhile wait in call_once.
ZetScreen *ZetScreenGet(void) {
    if (ZetScreen *screen = gOverride.load())
        return screen;
    std::call_once(gScreenChoice, [] {
        gChosen = ZetScreenX11Open(nullptr);
        if (gChosen == nullptr) {
            ZetScreenMemoryConstruct(&gProcessMemory);
            LoadFakeDesktop(&gProcessMemory);
            gChosen = &gProcessMemory.screen;
        }
    });
    return gChosen;
}

// Null returns to the process's own choice. Only the pointer is stored, so the caller must keep
// the screen alive while it is set.
void ZetScreenSet(ZetScreen *screen) { gOverride.store(screen); }

void ZetScreenEnumerateDisplays(ZetScreen *screen, ZetScreenDisplaySlots *slots) {
    // Skipped slots keep id 0 and an empty name from this.
    memset(slots, 0, sizeof *slots);
    ZetRect rects[ZET_SCREEN_MAX_MONITORS];
    uint32_t n = screen->ops->monitors(screen->context, rects, ZET_SCREEN_MAX_MONITORS);
    // A monitor keeps its own index as its slot, and one with the same rectangle as an earlier one
    // is skipped as a mirror. Rectangles A, A, B fill slots 0 and 2 with ids 1 and 3 and give a
    // count of 2, so count does not bound the used slots.
    for (uint32_t i = 0; i < n && i < 5; ++i) {
        bool mirror = false;
        for (uint32_t j = 0; j < i; ++j)
            mirror = mirror || memcmp(&rects[i], &rects[j], sizeof rects[i]) == 0;
        if (mirror)
            continue;
        snprintf(slots->names[i], sizeof slots->names[i], "Display %u (%dx%d)", i + 1,
                 rects[i].right - rects[i].left, rects[i].bottom - rects[i].top);
        slots->ids[i] = i + 1;
        ++slots->count;
    }
}
