// The browser as the plug-in kit sees it, one per plug-in instance: which
// thread is the browser's, a queue onto it, the page's origin, the page
// clock and the windows the plug-in window sits in. The host implements it;
// every operation may be called on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace FB {

class BrowserHost {
public:
    virtual ~BrowserHost() = default;
    virtual bool isMainThread() const = 0;
    // Runs the call later on the browser thread, in the order posted; false once the host is closing.
    virtual bool ScheduleOnMainThread(std::function<void()> call) = 0;
    // The origin of the page that holds the instance ("scheme://host[:port]").
    virtual std::string getPageOrigin() const = 0;
    // Drops the page objects the host keeps for this instance.
    virtual void freeRetainedObjects() = 0;
    // Milliseconds of a monotonic clock; timers wait on it.
    virtual uint64_t getMonotonicMs() const = 0;
    // The window tree around the plug-in window: parent (0 at the top), title, repaint.
    virtual uint32_t getParentWindow(uint32_t window) const = 0;
    virtual std::string getWindowTitle(uint32_t window) const = 0;
    virtual void invalidateWindow(uint32_t window) = 0;
};
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

} // namespace FB
