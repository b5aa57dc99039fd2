// The plug-in object, its factory, the process-wide engine start-up and the
// early out-event cache. The cache is a leaked singleton: engine threads may
// still call the caching callback while the process exits.
#include "plugin/NorvuWeb.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "plugin/NorvuWebAPI.h"
#include "plugin/NorvuWebConfig.h"

namespace {

constexpr const char kLogLevelsAndCategories[] = "fatal error warning info@AppGui info@App info@AppEmcpClient info@ZetApp";
constexpr uint32_t kMaxLogSize = 5000000;
constexpr const char kLogFilePrefix[] = "NorvuWeb_";
// Counted in bytes of the std::string, so a cut can fall inside a multi-byte character; the
// shortened title is only searched, not shown.
constexpr size_t kTitleLimit = 255;
// A window tree deeper than this is taken as a loop in the host's parent links.
constexpr int kMaxWindowDepth = 64;

// The sequence number is handed out under the cache's lock and grows by one per stored event. It
// is what lets two separate queues be merged back into one arrival order.
struct CacheEntry {
    uint64_t sequence;
    CachedOutEventDescriptor descriptor;
};

// The caching callback stores events only while target cannot be locked; once a live receiver is
// registered, they go straight to it. The lock guards every field here.
struct OutEventCache {
    std::mutex lock;
    // Engine log lines apart from the rest, so that a full cache drops them first.
    std::deque<CacheEntry> logLines;
    std::deque<CacheEntry> others;
    // Keeps counting across clears and replays, so numbers of entries held together are distinct
    // and ascending within each queue.
    uint64_t nextSequence = 0;
    // Sum of the parameter sizes in both queues. Events without a parameter add nothing, which is
    // why the number of entries has a limit of its own.
    size_t bytes = 0;
    // Counts events pushed out of a full cache as well as those refused for being too large by
    // themselves, until a replay reports them or a clear forgets them.
    uint64_t dropped = 0;
    std::weak_ptr<OutEventReceiver> target;
    // Compared, never dereferenced. The weak pointer can no longer be locked once the receiver is
    // being destroyed, while this address still tells whose registration it is.
    const OutEventReceiver *targetIdentity = nullptr;
};

OutEventCache &Cache() {
    static OutEventCache *cache = new OutEventCache;
    return *cache;
}

// Both queues merged back into arrival order; the caller holds the lock.
std::vector<CachedOutEventDescriptor> TakeInOrder(OutEventCache &cache, bool keep) {
    std::vector<CachedOutEventDescriptor> events;
    events.reserve(cache.logLines.size() + cache.others.size());
    auto log = cache.logLines.begin();
    auto other = cache.others.begin();
    while (log != cache.logLines.end() || other != cache.others.end()) {
        bool takeLog = other == cache.others.end() ||
                       (log != cache.logLines.end() && log->sequence < other->sequence);
        auto &it = takeLog ? log : other;
        events.push_back(keep ? it->descriptor : std::move(it->descriptor));
        ++it;
    }
    if (!keep) {
        cache.logLines.clear();
        cache.others.clear();
        cache.bytes = 0;
    }
    return events;
}

// The caller holds the lock and makes sure that at least one queue has an entry, since front() on
// an empty deque is undefined. A log line goes first even when an older event waits in the other
// queue.
void DropOldest(OutEventCache &cache) {
    auto &queue = cache.logLines.empty() ? cache.others : cache.logLines;
    cache.bytes -= queue.front().descriptor.getParamSize();
    queue.pop_front();
    ++cache.dropped;
}

// The process-wide state of the plug-in objects, all touched on the browser thread.
NorvuRect g_lastResize = {0, 0, 0, 0};
FB::TimerPtr g_repaintTimer;
std::string g_logFolder;

bool IsFolder(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes the folder and its missing parents, each 0700; an existing folder is left as it is.
bool MakeFolder(const std::string &path) {
    // Only absolute paths are accepted, so the result never depends on the current directory.
    if (path.empty() || path[0] != '/')
        return false;
    // Each round creates the prefix up to the next slash. "/a/b/" gives "/a", then "/a/b", and
    // stops because nothing follows the last slash; "/a/b" reaches the same folder through npos,
    // where substr takes the whole path.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos || slash + 1 >= path.size())
            break;
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the last component is
    // checked to be a folder.
    return IsFolder(path);
}

// HOME wins when it is an absolute path; otherwise the password database is asked for the real
// user id. getpwuid_r can return 0 with found still null when there is no such user, hence both
// tests.
std::string HomeFolder() {
    if (const char *home = getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// The user's XDG state folder, with a trailing '/'; empty without a home.
std::string StateFolder() {
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules ask. With it unset and
    // HOME=/home/u the result is "/home/u/.local/state/".
    if (const char *state = getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/state/";
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// ---- Factory ----

FB::PluginCorePtr PluginFactory::createPlugin(const std::string &) { return std::make_shared<NorvuWebX11>(); }

void PluginFactory::globalPluginInitialize() { NorvuWeb::StaticInitialize(); }

void PluginFactory::globalPluginDeinitialize() { NorvuWeb::StaticDeinitialize(); }

std::string PluginFactory::getPluginName(const std::string &) { return NorvuWebConfig::kPluginName; }

std::string PluginFactory::getPluginDescription(const std::string &mimetype) {
    // Built once from the "mime:extensions:description;" list; short entries are skipped.
    static const std::map<std::string, std::string> descriptions = [] {
        std::map<std::string, std::string> map;
        const std::string list = NorvuWebConfig::kDescriptionList;
        size_t start = 0;
        // For "a/b:x:Desc;" the first round has end = 10 and yields the pieces "a/b", "x" and
        // "Desc". The next starts at 11, equal to the size, yields one empty piece that is
        // skipped, and start = 12 ends the loop.
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos)
                end = list.size();
            std::vector<std::string> pieces;
            for (size_t at = start;;) {
                size_t colon = list.find(':', at);
                // A colon past this entry's end belongs to a later entry, so the rest up to the
                // semicolon is the last piece.
                if (colon == std::string::npos || colon > end) {
                    pieces.push_back(list.substr(at, end - at));
                    break;
                }
                pieces.push_back(list.substr(at, colon - at));
                at = colon + 1;
            }
            // The third piece is the description, so it ends at any further colon. When a MIME
            // type is listed twice, the later entry wins.
            if (pieces.size() >= 3)
                map[pieces[0]] = pieces[2];
            start = end + 1;
        }
        return map;
    }();
    auto it = descriptions.find(mimetype);
    return it != descriptions.end() ? it->second : NorvuWebConfig::kUnknownDescription;
}

// ---- Cached out-events ----

CachedOutEventDescriptor::CachedOutEventDescriptor(uint32_t event, const void *param, uint32_t size) : event_(event) {
    // Pointer and size are set together or not at all, so a non-zero size from this constructor
    // comes with a buffer of that length.
    if (param != nullptr && size != 0) {
        param_ = std::make_unique<uint8_t[]>(size);
        std::memcpy(param_.get(), param, size);
        paramSize_ = size;
    }
}

CachedOutEventDescriptor::CachedOutEventDescriptor(const CachedOutEventDescriptor &other)
    : CachedOutEventDescriptor(other.event_, other.param_.get(), other.paramSize_) {}

// Copies into a temporary and then move-assigns it, so this object is unchanged if the allocation
// throws. The temporary selects the move operator, which keeps this from calling itself.
CachedOutEventDescriptor &CachedOutEventDescriptor::operator=(const CachedOutEventDescriptor &other) {
    if (this != &other)
        *this = CachedOutEventDescriptor(other);
    return *this;
}

// Runs on whichever engine thread raises the event. The parameter is copied before the lock is
// taken, which keeps the allocation out of the locked section.
void NorvuWeb::norvuClientOutEventCallback(uint32_t event, const void *param, uint32_t size, void *) {
    CachedOutEventDescriptor descriptor(event, param, size);
    std::shared_ptr<OutEventReceiver> forward;
    {
        OutEventCache &cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        // The shared pointer keeps the receiver alive through the call made after the lock is
        // released. When the receiver has gone, this is null and the event is cached again.
        forward = cache.target.lock();
        if (forward == nullptr) {
            const size_t bytes = descriptor.getParamSize();
            // An event above the whole byte limit could never fit. Refusing it here also
            // guarantees that the loop below ends before both queues are empty: if the sum is too
            // large, some bytes are still cached.
            if (bytes > kOutEventCacheMaxBytes) {
                ++cache.dropped;
                return;
            }
            // Both limits apply. With 8388600 bytes cached, a 16-byte event would make 8388616,
            // above the limit of 8388608, so old entries go until it fits.
            while (cache.logLines.size() + cache.others.size() >= kOutEventCacheMaxEntries ||
                   cache.bytes + bytes > kOutEventCacheMaxBytes)
                DropOldest(cache);
            auto &queue = event == NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG ? cache.logLines : cache.others;
            // The descriptor is moved from here on; the size to add was read into bytes
            // beforehand.
            queue.push_back(CacheEntry{cache.nextSequence++, std::move(descriptor)});
            cache.bytes += bytes;
            return;
        }
    }
    // A late arrival after the replay (the engine read its old callback just before the switch).
    forward->receiveCachedOutEvent(event, descriptor.getParam(), descriptor.getParamSize());
}

// Copies every descriptor while holding the lock, so the result stays valid whatever happens to
// the cache, though it may be out of date as soon as the call returns.
std::vector<CachedOutEventDescriptor> NorvuWeb::getOutEventCache() {
    OutEventCache &cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return TakeInOrder(cache, true);
}

// Also forgets the dropped count, so a later replay does not report losses from before the clear.
// The registered receiver stays in place.
void NorvuWeb::clearOutEventCache() {
    OutEventCache &cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.logLines.clear();
    cache.others.clear();
    cache.bytes = 0;
    cache.dropped = 0;
}

// The receiver must not be null while events are cached. Its handler is called without the lock,
// so it may use the cache functions itself; std::mutex could not be locked twice by one thread.
void NorvuWeb::replayOutEventCache(const std::shared_ptr<OutEventReceiver> &receiver) {
    OutEventCache &cache = Cache();
    uint64_t dropped = 0;
    for (;;) {
        std::vector<CachedOutEventDescriptor> events;
        {
            std::lock_guard<std::mutex> guard(cache.lock);
            dropped += cache.dropped;
            cache.dropped = 0;
            // The receiver is registered only when the cache is found empty, under the same lock
            // the callback takes. An event therefore lands either in the cache before this test,
            // to be fetched by another round, or at the receiver after it; registering earlier
            // would let new events overtake cached ones.
            if (cache.logLines.empty() && cache.others.empty()) {
                cache.target = receiver;
                cache.targetIdentity = receiver.get();
                break;
            }
            events = TakeInOrder(cache, false);
        }
        // Delivered without the lock; what arrives meanwhile is taken by the next round.
        for (const CachedOutEventDescriptor &event : events)
            receiver->receiveCachedOutEvent(event.getEvent(), event.getParam(), event.getParamSize());
    }
    if (dropped != 0)
        NORVU_WEB_LOG(2, "NorvuWeb::replayOutEventCache(): %" PRIu64 " cached out-events were dropped (cache full)",
                      dropped);
}

// Does nothing when another receiver has registered since, so an old object going away cannot cut
// off its successor. It works even from the receiver's destructor, because only addresses are
// compared.
void NorvuWeb::releaseOutEventTarget(const OutEventReceiver *receiver) {
    OutEventCache &cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.targetIdentity == receiver) {
        cache.target.reset();
        cache.targetIdentity = nullptr;
    }
}

// ---- Engine start-up and shut-down ----

void NorvuWeb::StaticInitialize() {
    const std::string state = StateFolder();
    std::string folder = state.empty() ? std::string() : state + "norvu/NorvuWeb/";
    // When the nested folder cannot be made, the state folder itself is tried. Without a home the
    // path stays empty and nothing is created.
    if (!folder.empty() && !MakeFolder(folder) && MakeFolder(state))
        folder = state;
    g_logFolder = folder;

    NorvuClientLogParams params = {};
    params.levelsAndCategories = kLogLevelsAndCategories;
    params.maxLogFileSize = kMaxLogSize;
    // Points into the global string rather than the local one, so the pointer outlasts this
    // function; g_logFolder has to be assigned before this line.
    params.logDirectory = g_logFolder.c_str();
    params.logFilePrefix = kLogFilePrefix;
    NorvuClientConsoleLogConfigure(100);
    NorvuClientInitialize(norvuClientOutEventCallback, nullptr, &params);

    NORVU_WEB_LOG(3, "NorvuWeb::StaticInitialize(): version is %s, MIME type is %s", NorvuWebConfig::kVersion,
                  NorvuWebConfig::kMimeType);
    char cwd[PATH_MAX];
    NORVU_WEB_LOG(3, "NorvuWeb::StaticInitialize(): current working directory is %s",
                  getcwd(cwd, sizeof cwd) != nullptr ? cwd : "<null>");
    NORVU_WEB_LOG(3, "NorvuWeb::StaticInitialize(): pid is %d", static_cast<int>(getpid()));
    NORVU_WEB_LOG(3, "NorvuWeb::StaticInitialize(): path to log files is %s", g_logFolder.c_str());
}

void NorvuWeb::StaticDeinitialize() {
    NorvuClientLog(3, __FILE__, __LINE__, __func__, "NorvuWeb::StaticDeinitialize(): entered");
    // The timer's thread ends before the engine does.
    g_repaintTimer.reset();
    // Stopping comes before uninitialising, so the engine is no longer running when it is taken
    // down.
    NorvuClientStop();
    NorvuClientUninitialize();
}

std::string NorvuWeb::getLogFolder() { return g_logFolder; }

// ---- The plug-in object ----

NorvuWeb::NorvuWeb() {
    NORVU_WEB_LOG(3, "NorvuWeb::NorvuWeb(): entered, object = %p", static_cast<void *>(this));
    NORVU_WEB_LOG(3, "NorvuWeb::NorvuWeb(): pid is %d", static_cast<int>(getpid()));
}

// The base's root reference, the objects the host retains and this object's own reference are
// given up in that order. The host may be null here, so it is tested first.
NorvuWeb::~NorvuWeb() {
    NORVU_WEB_LOG(3, "NorvuWeb::~NorvuWeb(): entered, object = %p", static_cast<void *>(this));
    releaseRootJSAPI();
    if (FB::BrowserHostPtr host = getHost())
        host->freeRetainedObjects();
    jsapi_.reset();
}

// Dispatches on the dynamic type of the event; the handlers are virtual, so a subclass can replace
// one without touching this chain. Events from a source that is not a plug-in window are reported
// as unhandled.
bool NorvuWeb::HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) {
    auto *window = dynamic_cast<FB::PluginWindow *>(source);
    if (window == nullptr)
        return false;
    if (auto *e = dynamic_cast<FB::MouseDownEvent *>(event))
        return onMouseDown(e, window);
    if (auto *e = dynamic_cast<FB::MouseUpEvent *>(event))
        return onMouseUp(e, window);
    if (auto *e = dynamic_cast<FB::MouseMoveEvent *>(event))
        return onMouseMove(e, window);
    if (auto *e = dynamic_cast<FB::AttachedEvent *>(event))
        return onWindowAttached(e, window);
    if (auto *e = dynamic_cast<FB::DetachedEvent *>(event))
        return onWindowDetached(e, window);
    if (auto *e = dynamic_cast<FB::ResizedEvent *>(event))
        return onWindowResized(e, window);
    return false;
}

void NorvuWeb::onPluginReady() {
    NORVU_WEB_LOG(3, "NorvuWeb::onPluginReady(): entered, object = %p", static_cast<void *>(this));
}

// Leaves a running conference first, then stops the engine if this object is connected to it or
// owns it. An object that neither connected nor owns the engine leaves it running.
void NorvuWeb::shutdown() {
    NORVU_WEB_LOG(3, "NorvuWeb::shutdown(): entered, object = %p", static_cast<void *>(this));
    if (jsapi_ != nullptr && jsapi_->get_inConference()) {
        NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_LEAVE, nullptr, 0);
        // Up to two seconds for the leave; the conference's end ends the wait early.
        jsapi_->waitConferenceEnded(std::chrono::milliseconds(2000));
    }
    // Also when a refused second start cleared the connection: the engine must not outlive
    // the object whose callback it holds.
    if (jsapi_ != nullptr && (jsapi_->get_pluginConnected() || jsapi_->ownsEngine())) {
        NorvuClientStop();
        // Released after the stop, so events the caching callback gets during it still reach the
        // scriptable object; later ones go to the cache.
        releaseOutEventTarget(jsapi_.get());
    }
}

// Keeps a reference besides the one returned. Until this has run jsapi_ is null, which is why the
// window handlers and shutdown() test it.
FB::JSAPIPtr NorvuWeb::createJSAPI() {
    NORVU_WEB_LOG(3, "NorvuWeb::createJSAPI(): entered, object = %p", static_cast<void *>(this));
    jsapi_ = makeScriptableObject();
    return jsapi_;
}

std::shared_ptr<NorvuWebAPI> NorvuWeb::makeScriptableObject() {
    // shared_from_this() needs an existing shared owner, which createPlugin provides through
    // make_shared; calling this from the constructor would throw.
    return std::make_shared<NorvuWebAPI>(std::static_pointer_cast<NorvuWeb>(shared_from_this()), getHost());
}

bool NorvuWeb::onMouseDown(FB::MouseDownEvent *, FB::PluginWindow *) { return false; }
bool NorvuWeb::onMouseUp(FB::MouseUpEvent *, FB::PluginWindow *) { return false; }
bool NorvuWeb::onMouseMove(FB::MouseMoveEvent *, FB::PluginWindow *) { return false; }

// Sends the window first and its rectangle second, each wrapped in a private request that carries
// an address as an integer. The addresses are those of locals, so they are valid only until this
// method returns.
void NorvuWeb::sendWindowToEngine(const NorvuRect &rect) {
    // The engine takes the window id in a 64-bit record.
    uint64_t window = nativeWindow_;
    NorvuRect layout = rect;
    NorvuClientPrivateRequest envelope = {};
    envelope.requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW;
    envelope.data = reinterpret_cast<uintptr_t>(&window);
    envelope.dataSize = sizeof window;
    NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
    envelope = {};
    envelope.requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT;
    envelope.data = reinterpret_cast<uintptr_t>(&layout);
    envelope.dataSize = sizeof layout;
    NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
}

bool NorvuWeb::onWindowAttached(FB::AttachedEvent *, FB::PluginWindow *window) {
    NORVU_WEB_LOG(3, "NorvuWeb::onWindowAttached() entered, object = %p", static_cast<void *>(this));
    // Stored before the checks, so getPluginWindow() gives the window even when the attach is
    // refused below.
    pluginWindow_ = window;
    if (jsapi_ != nullptr && !jsapi_->get_pluginConnected()) {
        NORVU_WEB_LOG(3, "NorvuWeb::onWindowAttached() no plug-in connection!");
        return false;
    }
    // Without a scriptable object the window is sent only while the engine is not started; a
    // running engine then belongs to some other user and keeps its window.
    if (jsapi_ == nullptr && NorvuClientIsStarted()) {
        NORVU_WEB_LOG(3, "NorvuWeb::onWindowAttached() norvuClient already started!");
        return false;
    }
    NorvuRect rect = {0, 0, 0, 0};
    // Without a native window id the rectangle stays all zero.
    if (pluginWindow_ != nullptr && nativeWindow_ != 0) {
        rect.width = pluginWindow_->getWindowWidth();
        rect.height = pluginWindow_->getWindowHeight();
    }
    sendWindowToEngine(rect);
    if (jsapi_ != nullptr) {
        // The engine already has the window when the page hears of the attach, and the flag is set
        // after the event has been fired.
        jsapi_->firePluginWindowAttached();
        jsapi_->set_pluginWindowAttached(true);
    }
    return true;
}

bool NorvuWeb::onWindowDetached(FB::DetachedEvent *, FB::PluginWindow *) {
    NORVU_WEB_LOG(3, "NorvuWeb::onWindowDetached() entered, object = %p", static_cast<void *>(this));
    // The pointer is dropped whether or not a page is connected, since the window must not be used
    // after the detach. The all-zero rectangle goes out only over a live connection.
    pluginWindow_ = nullptr;
    if (jsapi_ != nullptr && jsapi_->get_pluginConnected())
        sendWindowToEngine(NorvuRect{0, 0, 0, 0});
    return true;
}

bool NorvuWeb::onWindowResized(FB::ResizedEvent *, FB::PluginWindow *window) {
    NORVU_WEB_LOG(3, "NorvuWeb::onWindowResized() entered, object = %p", static_cast<void *>(this));
    // Before a connection the resize counts as handled, but nothing is sent, remembered or
    // scheduled.
    if (jsapi_ == nullptr || !jsapi_->get_pluginConnected())
        return true;
    // With no window at hand the last known size is sent again. That size is shared by all plug-in
    // objects of the process.
    if (pluginWindow_ != nullptr && nativeWindow_ != 0) {
        g_lastResize.width = pluginWindow_->getWindowWidth();
        g_lastResize.height = pluginWindow_->getWindowHeight();
    }
    NORVU_WEB_LOG(3, "NorvuWeb::onWindowResized(): width = %u height = %u", g_lastResize.width, g_lastResize.height);
    NorvuRect rect = g_lastResize;
    NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_RESIZE, &rect, sizeof rect);
    armRepaintTimer(window);
    return true;
}

// Each call replaces the pending timer, so a burst ends in one repaint: resizes at 0, 300 and 600
// ms leave a single one due at 1600 ms. Windows that are not X11 windows, or have no host, get
// none.
void NorvuWeb::armRepaintTimer(FB::PluginWindow *window) {
    auto *x11 = dynamic_cast<FB::PluginWindowX11 *>(window);
    if (x11 == nullptr || x11->getHost() == nullptr)
        return;
    FB::BrowserHostPtr host = x11->getHost();
    const uint32_t id = x11->getWindowId();
    // The previous timer goes first: its pending wait is cancelled.
    g_repaintTimer.reset();
    // The callbacks capture the host and the window id by value, not the window or the plug-in
    // object, because either may be gone when the timer fires on its own thread.
    g_repaintTimer = FB::Timer::getTimer(
        kRepaintDelayMs, false, [host, id] { repaintChromeTopLevelWindow(host, id); },
        [host] { return host->getMonotonicMs(); });
    g_repaintTimer->start();
}

// Climbs from the plug-in window until a window reports parent 0, or for at most 64 steps, and
// repaints the window reached only if its title contains "chrome" in any case. "Inbox - Chrome"
// matches; a match beyond the first 255 bytes is not seen.
void NorvuWeb::repaintChromeTopLevelWindow(const FB::BrowserHostPtr &host, uint32_t window) {
    uint32_t top = window;
    for (int depth = 0; depth < kMaxWindowDepth; ++depth) {
        const uint32_t parent = host->getParentWindow(top);
        if (parent == 0)
            break;
        top = parent;
    }
    std::string title = host->getWindowTitle(top);
    if (title.size() > kTitleLimit)
        title.resize(kTitleLimit);
    if (LowerCase(title).find("chrome") != std::string::npos)
        host->invalidateWindow(top);
}

// ---- The Linux plug-in object ----

bool NorvuWebX11::HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) {
    if (auto *window = dynamic_cast<FB::PluginWindowX11 *>(source)) {
        if (auto *e = dynamic_cast<FB::AttachedEvent *>(event))
            return onWindowAttached(e, window);
        if (auto *e = dynamic_cast<FB::DetachedEvent *>(event))
            return onWindowDetached(e, window);
    }
    return NorvuWeb::HandleEvent(event, source);
}

bool NorvuWebX11::onWindowAttached(FB::AttachedEvent *event, FB::PluginWindowX11 *window) {
    // Set before the base handler runs, because that handler reads it to fill the rectangle and to
    // tell the engine the window.
    nativeWindow_ = window->getWindowId();
    return NorvuWeb::onWindowAttached(event, static_cast<FB::PluginWindow *>(window));
}

bool NorvuWebX11::onWindowDetached(FB::DetachedEvent *event, FB::PluginWindowX11 *window) {
    // Cleared first, so the base handler sends window id 0 and the engine lets go of a window that
    // is about to disappear.
    nativeWindow_ = 0;
    return NorvuWeb::onWindowDetached(event, static_cast<FB::PluginWindow *>(window));
}
