// Construction with undo: each step that succeeded records how to take it
// back, and a failure takes the recorded steps back in reverse.
#pragma once

#include <cstddef>

#include "Os/ZetAssert.h"

template <class T, size_t N> class ZetClientUndo {
  public:
    using Step = void (*)(T *);
    explicit ZetClientUndo(T *record) : record_(record) {}
    ZetClientUndo(const ZetClientUndo &) = delete;
    ZetClientUndo &operator=(const ZetClientUndo &) = delete;

    // Records `undo` when ok; returns ok.
    bool Done(bool ok, Step undo) {
        if (ok) {
            ZET_ASSERT(count_ < N);
            steps_[count_++] = undo;
        }
        return ok;
    }
    // Takes every recorded step back; returns null for the caller to return.
    T *Fail() {
        while (count_ > 0)
            steps_[--count_](record_);
        return nullptr;
    }

  private:
    T *record_;
    Step steps_[N] = {};
    size_t count_ = 0;
};
