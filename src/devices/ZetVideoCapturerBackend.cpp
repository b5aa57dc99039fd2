// The process's camera back-end, chosen once, and the platform functions on it.
#include "devices/ZetVideoCapturerBackend.h"

#include <cstdlib>
#include <cstring>

const ZetVideoCapturerBackend *ZetVideoCapturerGetBackend(void) {
    static const ZetVideoCapturerBackend *const chosen = [] {
        const char *framework = getenv("NORVU_VIDEO_FRAMEWORK");
        return framework != nullptr && strcmp(framework, "Fake") == 0 ? ZetVideoCapturerFakeBackend()
                                                                      : ZetVideoCapturerV4l2Backend();
    }();
    return chosen;
}

ZetVideoCapturer *ZetVideoCapturerConstruct_(ZetVideoCapturer *capturer, void *argument) {
    return ZetVideoCapturerGetBackend()->construct(capturer, argument) ? capturer : nullptr;
}
ZetBool ZetVideoCapturerStart_(ZetVideoCapturer *capturer) { return ZetVideoCapturerGetBackend()->start(capturer); }
ZetBool ZetVideoCapturerStop_(ZetVideoCapturer *capturer) { return ZetVideoCapturerGetBackend()->stop(capturer); }
ZetBool ZetVideoCapturerDestruct_(ZetVideoCapturer *capturer) {
    return ZetVideoCapturerGetBackend()->destruct(capturer);
}
