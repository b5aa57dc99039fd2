// The stand-in's records. One lock guards the registries; each object guards
// its own lists. Nothing here draws: a Mac would, the records say what.
#include "plugin/Mac/standin/MacStandIn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Keeps process-wide state that the setters write and the system-style calls read, so a test can
// choose what the plug-in code sees and later inspect what it did. Registered bundles and browser
// layers are owned here, while windows and panels are held weakly and live only as long as their
// users keep them. Creating a window registers it under a number, and its destructor takes that
// entry out again. The registry lock is not recursive, so no function here calls another that
// takes it while holding it.
struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<Mac::NSBundle>> bundles;
    std::vector<std::shared_ptr<Mac::NSBundle>> frameworks;
    // The weak entry lets a window be found by number without keeping it open.
    std::map<uint32_t, std::weak_ptr<Mac::NSWindow>> windows;
    std::vector<std::weak_ptr<Mac::NSPanel>> panels;
    std::map<uint32_t, std::shared_ptr<Mac::CALayer>> browserLayers;
    // Counting starts at 1, so 0 stays the number of a window that is not registered yet.
    uint32_t nextWindowNumber = 1;
    uint32_t modifiers = 0;
    int32_t major = 10;
    int32_t minor = 9;
    bool gestaltFails = false;
    bool initFails = false;
    std::string home;
    uint32_t drawingModel = 2;
};

Registry &State() {
    // Allocated once and not deleted, so a window destroyed during process exit can still reach
    // the registry in its destructor.
    static Registry *registry = new Registry;
    return *registry;
}

// A strong reference: the context stays alive until this thread makes another one current or ends.
thread_local std::shared_ptr<Mac::NSOpenGLContext> t_currentContext;

// stat follows symbolic links, so a link to a regular file counts; a folder does not.
bool IsFile(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

namespace Mac {

// With the bundle at "/b", name "font", type "ttf" and directory "res", the path tried is
// "/b/res/font.ttf". The dot is added even when the type is empty.
std::string NSBundle::pathForResource(const std::string &name, const std::string &type,
                                      const std::string &directory) const {
    std::string path = path_ + "/";
    if (!directory.empty())
        path += directory + "/";
    path += name + "." + type;
    return IsFile(path) ? path : std::string();
}

std::shared_ptr<NSBundle> NSBundle::bundleWithIdentifier(const std::string &identifier) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // With duplicate identifiers the bundle registered first wins.
    for (const auto &bundle : state.bundles)
        if (bundle->bundleIdentifier() == identifier)
            return bundle;
    return nullptr;
}

std::vector<std::shared_ptr<NSBundle>> NSBundle::allFrameworks() {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.frameworks;
}

void NSBundle::registerBundle(const std::shared_ptr<NSBundle> &bundle, bool framework) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // A framework goes into both lists, so it can also be found by its identifier.
    state.bundles.push_back(bundle);
    if (framework)
        state.frameworks.push_back(bundle);
}

std::shared_ptr<NSOpenGLPixelFormat> NSOpenGLPixelFormat::initWithAttributes(const int32_t *attributes) {
    auto format = std::make_shared<NSOpenGLPixelFormat>();
    format->object_ = std::make_shared<CGLPixelFormat>();
    // A null list gives a format without attributes. The first 0 ends the list, so {8, 24, 0}
    // stores 8 and 24.
    for (const int32_t *at = attributes; at != nullptr && *at != 0; ++at)
        format->object_->attributes.push_back(*at);
    return format;
}

std::shared_ptr<NSOpenGLContext> NSOpenGLContext::initWithFormat(const std::shared_ptr<NSOpenGLPixelFormat> &format,
                                                                 const std::shared_ptr<NSOpenGLContext> &share) {
    if (format == nullptr)
        return nullptr;
    auto context = std::make_shared<NSOpenGLContext>();
    context->object_ = std::make_shared<CGLContext>(CGLContext{format->cglPixelFormat()});
    context->share_ = share;
    return context;
}

void NSOpenGLContext::setValues(const int32_t *values, int32_t parameter) {
    if (values == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // Only the first value is kept, and setting a parameter again replaces it.
    values_[parameter] = values[0];
}

int32_t NSOpenGLContext::value(int32_t parameter) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = values_.find(parameter);
    return it != values_.end() ? it->second : -1;
}

// shared_from_this needs a context already owned by a shared pointer, as initWithFormat returns
// it; otherwise it throws.
void NSOpenGLContext::makeCurrentContext() { t_currentContext = shared_from_this(); }

std::shared_ptr<NSOpenGLContext> NSOpenGLContext::currentContext() { return t_currentContext; }

void CALayer::addSublayer(const std::shared_ptr<CALayer> &layer) {
    if (layer == nullptr || layer.get() == this)
        return;
    // Leaving the old parent first keeps a layer under one parent at most; adding it again to the
    // same parent moves it to the end of the list.
    layer->removeFromSuperlayer();
    {
        std::lock_guard<std::mutex> guard(lock_);
        sublayers_.push_back(layer);
    }
    // The parent's lock is released before the child's is taken. Holding both could deadlock with
    // a thread that moves layers the other way round. The link up is weak because the parent
    // already owns the child, and two strong links would keep both alive.
    std::lock_guard<std::mutex> guard(layer->lock_);
    layer->superlayer_ = weak_from_this();
}

void CALayer::removeFromSuperlayer() {
    std::shared_ptr<CALayer> parent;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The strong copy keeps the parent alive while its list is edited after this layer's own
        // lock is released.
        parent = superlayer_.lock();
        superlayer_.reset();
    }
    if (parent == nullptr)
        return;
    std::lock_guard<std::mutex> guard(parent->lock_);
    auto &list = parent->sublayers_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto &l) { return l.get() == this; }),
               list.end());
}

std::vector<std::shared_ptr<CALayer>> CALayer::sublayers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sublayers_;
}

std::shared_ptr<CALayer> CALayer::superlayer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return superlayer_.lock();
}

NSRect CALayer::frame() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frame_;
}

bool CAOpenGLLayer::init() {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return !state.initFails;
}

void CAOpenGLLayer::drawInCGLContext(const CGLContextObj &, const CGLPixelFormatObj &, double, const void *) {
    // The counter is atomic because drawing may happen on a rendering thread while another thread
    // reads flushes().
    ++flushes_;
}

// The mask is ignored; each call returns a new format without attributes.
CGLPixelFormatObj CAOpenGLLayer::copyCGLPixelFormatForDisplayMask(uint32_t) {
    return std::make_shared<CGLPixelFormat>();
}

CGLContextObj CAOpenGLLayer::copyCGLContextForPixelFormat(const CGLPixelFormatObj &pixelFormat) {
    return std::make_shared<CGLContext>(CGLContext{pixelFormat});
}

void CAOpenGLLayer::setInitFails(bool fails) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.initFails = fails;
}

NSWindow::NSWindow(const NSRect &contentRect) : contentRect_(contentRect) {}

NSWindow::~NSWindow() {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The last owner is already gone here, so a lookup by number gives null even before this entry
    // is erased.
    state.windows.erase(number_);
}

void NSWindow::registerWindow(const std::shared_ptr<NSWindow> &window) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    window->number_ = state.nextWindowNumber++;
    state.windows[window->number_] = window;
}

std::shared_ptr<NSWindow> NSWindow::create(const NSRect &contentRect) {
    // The constructor is protected, so make_shared cannot reach it. Registration needs a finished
    // shared pointer, since the registry stores a weak one made from it.
    std::shared_ptr<NSWindow> window(new NSWindow(contentRect));
    registerWindow(window);
    return window;
}

std::shared_ptr<NSWindow> NSWindow::windowWithNumber(uint32_t number) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.windows.find(number);
    return it != state.windows.end() ? it->second.lock() : nullptr;
}

void NSWindow::makeKeyAndOrderFront(const void *) {
    std::lock_guard<std::mutex> guard(lock_);
    orderCalls_.push_back("makeKeyAndOrderFront");
}

void NSWindow::orderFrontRegardless() {
    std::lock_guard<std::mutex> guard(lock_);
    orderCalls_.push_back("orderFrontRegardless");
}

std::vector<std::string> NSWindow::orderCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return orderCalls_;
}

std::shared_ptr<NSPanel> NSPanel::create(const NSRect &contentRect, uint32_t styleMask, uint32_t backing,
                                         bool defer) {
    std::shared_ptr<NSPanel> panel(new NSPanel(contentRect, styleMask, backing, defer));
    // This takes and releases the registry lock itself, so it has to come before the guard below.
    // A panel can therefore also be found with windowWithNumber.
    registerWindow(panel);
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.panels.push_back(panel);
    return panel;
}

std::vector<std::shared_ptr<NSPanel>> NSPanel::livePanels() {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<std::shared_ptr<NSPanel>> live;
    // Expired entries are skipped but stay in the list until Reset. The strong copies in the
    // result keep a panel from being destroyed inside this loop, where its destructor would wait
    // for the lock already held.
    for (const auto &weak : state.panels)
        if (auto panel = weak.lock())
            live.push_back(panel);
    return live;
}

} // namespace Mac

uint32_t GetCurrentKeyModifiers() {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.modifiers;
}

int16_t Gestalt(uint32_t selector, int32_t *response) {
    constexpr uint32_t kMajor = 0x73797331; // 'sys1'
    constexpr uint32_t kMinor = 0x73797332; // 'sys2'
    constexpr int16_t kUndefinedSelector = -5551;
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // On failure the response is left untouched, so callers have to check the result before using
    // it. With the defaults, 'sys1' answers 10 and 'sys2' answers 9.
    if (response == nullptr || state.gestaltFails || (selector != kMajor && selector != kMinor))
        return kUndefinedSelector;
    *response = selector == kMajor ? state.major : state.minor;
    return 0;
}

std::string NSHomeDirectory() {
    Registry &state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // An empty stored home means none was set, and the HOME variable decides; without that the
        // result is "".
        if (!state.home.empty())
            return state.home;
    }
    const char *home = getenv("HOME");
    return home != nullptr ? home : "";
}

namespace MacStandIn {

void SetKeyModifiers(uint32_t modifiers) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Replaces the whole state instead of adding to it: shift and command together are 512 + 256 =
    // 768.
    state.modifiers = modifiers;
}

void SetSystemVersion(int32_t major, int32_t minor, bool queriesFail) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.major = major;
    state.minor = minor;
    // While this is set, Gestalt refuses both selectors, whatever version is stored.
    state.gestaltFails = queriesFail;
}

void SetHomeDirectory(const std::string &home) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.home = home;
}

void SetBrowserDrawingModel(uint32_t model) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.drawingModel = model;
}

uint32_t BrowserDrawingModel() {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.drawingModel;
}

std::shared_ptr<Mac::CALayer> BrowserLayer(uint32_t window) {
    Registry &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The lookup inserts a null entry for a new window number, filled just below. Later calls with
    // that number return the same layer until Reset.
    auto &layer = state.browserLayers[window];
    if (layer == nullptr)
        layer = Mac::CALayer::layer();
    return layer;
}

// The values written here repeat the initializers in Registry, so a changed default has to be
// changed in both places. The window table and the number counter are left alone: windows still
// alive keep their numbers, and new ones do not reuse them.
void Reset() {
    Registry &state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.bundles.clear();
        state.frameworks.clear();
        state.panels.clear();
        state.browserLayers.clear();
        state.modifiers = 0;
        state.major = 10;
        state.minor = 9;
        state.gestaltFails = false;
        state.initFails = false;
        state.home.clear();
        state.drawingModel = 2;
    }
}

} // namespace MacStandIn
