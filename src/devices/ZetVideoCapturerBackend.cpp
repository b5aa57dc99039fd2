// The process's camera back-end, chosen once, and the platform functions on it.
#include "devices/ZetVideoCapturerBackend.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Null means that no choice has been made yet. The release store and the acquire load let one
// thread choose while others ask, without a lock.
std::atomic<const ZetVideoCapturerBackend *> gVideoCapturerBackendChosen{nullptr};

} // namespace

const ZetVideoCapturerBackend *ZetVideoCapturerGetBackend(void) {
    if (const ZetVideoCapturerBackend *chosen = gVideoCapturerBackendChosen.load(std::memory_order_acquire))
        return chosen;
    const char *framework = getenv("NORVU_VIDEO_FRAMEWORK");
    // The match is exact and case-sensitive, so an unset variable or "fake" gives V4L2.
    const ZetVideoCapturerBackend *chosen = framework != nullptr && strcmp(framework, "Fake") == 0
                                                ? ZetVideoCapturerFakeBackend()
                                                : ZetVideoCapturerV4l2Backend();
    // Threads that race here read the same variable and choose the same back-end.
    gVideoCapturerBackendChosen.store(chosen, std::memory_order_release);
    return chosen;
}

// A capturer still alive across this call could reach the other back-end's functions, whose
// platformState is of a different type.
void ZetVideoCapturerBackendReset(void) { gVideoCapturerBackendChosen.store(nullptr, std::memory_order_release); }

// Turns the back-end's yes or no into the constructor convention: the same pointer on success,
// null on failure. The storage stays the caller's either way.
ZetVideoCapturer *ZetVideoCapturerConstruct_(ZetVideoCapturer *capturer, void *argument) {
    return ZetVideoCapturerGetBackend()->construct(capturer, argument) ? capturer : nullptr;
}
ZetBool ZetVideoCapturerStart_(ZetVideoCapturer *capturer) { return ZetVideoCapturerGetBackend()->start(capturer); }
ZetBool ZetVideoCapturerStop_(ZetVideoCapturer *capturer) { return ZetVideoCapturerGetBackend()->stop(capturer); }
ZetBool ZetVideoCapturerDestruct_(ZetVideoCapturer *capturer) {
    return ZetVideoCapturerGetBackend()->destruct(capturer);
}
