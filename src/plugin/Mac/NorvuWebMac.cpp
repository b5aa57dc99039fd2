// The Mac plug-in object, its factory, its scriptable object's differences
// and the Mac start-up. Input goes to the engine as private requests (mouse)
// or back to the page as out-events (keys, scroll), as the engine's own would.
#include "plugin/Mac/NorvuWebMac.h"

#include <errno.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <cstring>

#include "plugin/NorvuWebConfig.h"

namespace {

constexpr char kBundleIdentifier[] = "com.NorvuInc.NorvuWeb_1.0.3.00060";
constexpr char kFontName[] = "System";
constexpr char kFontType[] = "nrf";
constexpr uint32_t kInEventSetFontFile = 1705;
constexpr uint32_t kRenderingModeLayer = 1;
// A kit button the mapping knows no number for: the record's button 0.
constexpr uint32_t kNoButton = UINT32_MAX;

constexpr char kLogLevelsAndCategories[] = "fatal error warning info@AppGui info@App info@AppEmcpClient info@ZetApp";
constexpr uint32_t kMaxLogSize = 5000000;
constexpr char kLogFilePrefix[] = "NorvuWeb_";

// The keyboard's modifier bits as the system reports them.
constexpr uint32_t kCommandKeyBit = 8;
constexpr uint32_t kShiftKeyBit = 9;
constexpr uint32_t kOptionKeyBit = 11;
constexpr uint32_t kControlKeyBit = 12;

// Empty until StaticInitialize has run. The engine's log parameters point into this string's
// buffer, so it lives at file scope and not on the stack of the start-up call.
std::string g_logFolder;

// Takes a bit position, not a mask, and gives 0 or 1. With value 0x200, bit 9 gives 1 and bit 8
// gives 0.
uint8_t Bit(uint32_t value, uint32_t bit) { return static_cast<uint8_t>((value >> bit) & 1); }

// A scroll delta the engine takes as a 32-bit integer, cut toward zero.
int32_t Truncate(double delta) {
    // NaN compares false with both limits below and would reach the cast, where its conversion to
    // an integer is undefined, so it is taken out first.
    if (std::isnan(delta))
        return 0;
    // The limits are tested on the double because casting an out-of-range value is undefined.
    // Infinities end here too: 3e9 becomes INT32_MAX, while -3.7 passes both tests and becomes -3.
    if (delta >= 2147483647.0)
        return INT32_MAX;
    if (delta <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(std::trunc(delta));
}

// The order of the folders is their priority: the first one that yields a path wins. The result is
// empty when none of them has the font, and callers test for that.
std::string FindFont(const std::shared_ptr<Mac::NSBundle> &bundle, std::initializer_list<const char *> folders) {
    for (const char *folder : folders) {
        std::string path = bundle->pathForResource(kFontName, kFontType, folder);
        if (!path.empty())
            return path;
    }
    return {};
}

} // namespace

// ---- Factory ----

FB::PluginCorePtr PluginFactoryMac::createPlugin(const std::string &) { return std::make_shared<NorvuWebMac>(); }

void PluginFactoryMac::globalPluginInitialize() { NorvuWebMac::StaticInitialize(); }

// ---- Start-up ----

void NorvuWebMac::StaticInitialize() {
    // Set before the engine is initialised, because the log parameters below take a pointer to its
    // characters. The closing slash is part of the value that getLogFolder hands out.
    g_logFolder = NSHomeDirectory() + "/Library/Logs/NorvuWeb/";
    // A folder left by an earlier run counts as made. The mode gives access to the owner alone,
    // and mkdir creates just the last level of the path.
    const bool folderMade = mkdir(g_logFolder.c_str(), 0700) == 0 || errno == EEXIST;

    NorvuClientConsoleLogConfigure(100);
    // Zeroed first, so that a field not set below reaches the engine as 0 or null and not as stack
    // contents.
    NorvuClientLogParams params = {};
    params.levelsAndCategories = kLogLevelsAndCategories;
    params.maxLogFileSize = kMaxLogSize;
    params.logDirectory = g_logFolder.c_str();
    params.logFilePrefix = kLogFilePrefix;
    NorvuClientInitialize(NorvuWeb::norvuClientOutEventCallback, nullptr, &params);

    NORVU_WEB_LOG(3, "NorvuWeb::StaticInitialize(): version is %s, MIME type is %s", NorvuWebConfig::kVersion,
                  NorvuWebConfig::kMimeType);
    NORVU_WEB_LOG(3, "NorvuWeb::StaticInitialize(): path to log files is %s", g_logFolder.c_str());
    if (!folderMade)
        NORVU_WEB_LOG(2, "NorvuWeb::StaticInitialize(): cannot create the log folder (%s)", strerror(errno));
}

std::string NorvuWebMac::getLogFolder() { return g_logFolder; }

// ---- The plug-in object ----

NorvuWebMac::NorvuWebMac() { lookUpFontFile(); }

// The drawing layer keeps a bare pointer to this object, and the browser's layer tree can hold a
// reference to that layer, so dropping drawingLayer_ alone would not be enough. The layer is taken
// out of the tree as well.
NorvuWebMac::~NorvuWebMac() { releaseLayers(); }

// Runs once, from the constructor; onStarted reads the result later. The loaded frameworks are
// searched only when no bundle has the plug-in's identifier. If that bundle exists but lacks the
// font, the path stays empty and no framework is tried.
void NorvuWebMac::lookUpFontFile() {
    std::string path;
    if (auto bundle = Mac::NSBundle::bundleWithIdentifier(kBundleIdentifier)) {
        path = FindFont(bundle, {"", "Fonts", "Resources/Fonts"});
    } else {
        for (const auto &framework : Mac::NSBundle::allFrameworks()) {
            path = FindFont(framework, {"", "Fonts", "Resources", "Resources/Fonts"});
            if (!path.empty())
                break;
        }
    }
    // A path cut to the record's 255 characters would name another file: it stays whole here.
    fontFilePath_ = path;
}

// shared_from_this needs an object already owned by a shared_ptr, as createPlugin makes it, so
// this cannot be called from the constructor. It returns a pointer to the event sink base, hence
// the cast. The host is read here and must have been set by then.
std::shared_ptr<NorvuWebAPI> NorvuWebMac::makeScriptableObject() {
    return std::make_shared<NorvuWebAPIMac>(std::static_pointer_cast<NorvuWeb>(shared_from_this()), getHost());
}

// Dispatches on the dynamic type of the event, and only for a Mac window as source. Anything else,
// such as a null event, another kind of window or a ResizedEvent, goes to the base class. The key
// and mouse handlers return false, so the kit sees their events as not handled even though they
// were passed on.
bool NorvuWebMac::HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) {
    if (auto *window = dynamic_cast<FB::PluginWindowMac *>(source); window != nullptr && event != nullptr) {
        if (auto *e = dynamic_cast<FB::KeyDownEvent *>(event))
            return onKeyDown(e, window);
        if (auto *e = dynamic_cast<FB::KeyUpEvent *>(event))
            return onKeyUp(e, window);
        if (auto *e = dynamic_cast<FB::MouseDownEvent *>(event))
            return onMouseDown(e, window);
        if (auto *e = dynamic_cast<FB::MouseDoubleClickEvent *>(event))
            return onMouseDoubleClick(e, window);
        if (auto *e = dynamic_cast<FB::MouseUpEvent *>(event))
            return onMouseUp(e, window);
        if (auto *e = dynamic_cast<FB::MouseMoveEvent *>(event))
            return onMouseMove(e, window);
        if (auto *e = dynamic_cast<FB::MouseScrollEvent *>(event))
            return onMouseScroll(e, window);
        if (auto *e = dynamic_cast<FB::AttachedEvent *>(event))
            return onWindowAttached(e, window);
        if (auto *e = dynamic_cast<FB::DetachedEvent *>(event))
            return onWindowDetached(e, window);
    }
    return NorvuWeb::HandleEvent(event, source);
}

// ---- Input ----

void NorvuWebMac::keyboardEvent2OutEvent(const FB::KeyEvent &event, NorvuClientOutEventKeyboard_ &record) {
    // The record carries the system's key code; the kit's own m_key_code is not used.
    record.key = event.m_os_key_code;
    record.count = 1;
}

void NorvuWebMac::mouseEvent2OutEvent(const FB::MouseEvent &event, NorvuClientOutEventMouse_ &record) {
    mouseEvent2OutEvent(event, event.m_Btn, record);
}

void NorvuWebMac::mouseEvent2OutEvent(const FB::MouseEvent &event, uint32_t button, NorvuClientOutEventMouse_ &record) {
    // Clears the whole record, so a caller must fill in its extra fields, such as alt, command or
    // a different count, after this call and not before.
    record = {};
    // The kit counts buttons from 0 and the record from 1, with 0 for no button: 0, 1 and 2 become
    // 1, 2 and 3. Any higher number, kNoButton included, becomes 0.
    record.button = button <= 2 ? button + 1 : 0;
    record.count = 1;
    record.xPos = event.m_x;
    record.yPos = event.m_y;
    record.shift = Bit(event.m_state, 0);
    record.ctrl = Bit(event.m_state, 1);
}

// Enters the scriptable object's out-event callback directly, with that object as the context. The
// record is a local of the calling handler, so its address is good only for the duration of this
// call.
void NorvuWebMac::deliverInput(uint32_t outEvent, const void *record, uint32_t size) {
    NorvuWebAPI::norvuClientOutEventCallback(outEvent, record, size, getScriptableObject().get());
}

// The envelope carries the record's address as an integer together with its size. It points to a
// local copy, so a write through it cannot reach the caller's const record, and the address is
// valid only until this function returns.
void NorvuWebMac::sendMouse(uint32_t privateRequest, const NorvuClientOutEventMouse_ &record) {
    NorvuClientOutEventMouse_ copy = record;
    NorvuClientPrivateRequest envelope = {};
    envelope.requestType = privateRequest;
    envelope.data = reinterpret_cast<uintptr_t>(&copy);
    envelope.dataSize = sizeof copy;
    NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
}

bool NorvuWebMac::onKeyDown(FB::KeyDownEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventKeyboard_ record;
    keyboardEvent2OutEvent(*event, record);
    deliverInput(NORVU_CLIENT_OUT_EVENT_KEYDOWN, &record, sizeof record);
    return false;
}

bool NorvuWebMac::onKeyUp(FB::KeyUpEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventKeyboard_ record;
    keyboardEvent2OutEvent(*event, record);
    deliverInput(NORVU_CLIENT_OUT_EVENT_KEYUP, &record, sizeof record);
    return false;
}

bool NorvuWebMac::onMouseDown(FB::MouseDownEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventMouse_ record;
    mouseEvent2OutEvent(*event, record);
    // The kit's event has no option or command bit: the keyboard's state has them all.
    const uint32_t modifiers = GetCurrentKeyModifiers();
    // Replaces the shift and control values that mouseEvent2OutEvent took from the kit's event, so
    // all four flags come from one reading of the keyboard. With modifiers 0x300, bits 8 and 9 are
    // set: command and shift become 1, control and option 0.
    record.shift = Bit(modifiers, kShiftKeyBit);
    record.ctrl = Bit(modifiers, kControlKeyBit);
    record.alt = Bit(modifiers, kOptionKeyBit);
    record.command = Bit(modifiers, kCommandKeyBit);
    sendMouse(NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_DOWN, record);
    return false;
}

bool NorvuWebMac::onMouseDoubleClick(FB::MouseDoubleClickEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventMouse_ record;
    mouseEvent2OutEvent(*event, record);
    // A double click has no request of its own here: it goes out as a mouse-down whose count is 2.
    // This must follow the conversion, which sets the count to 1.
    record.count = 2;
    sendMouse(NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_DOWN, record);
    return false;
}

bool NorvuWebMac::onMouseUp(FB::MouseUpEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventMouse_ record;
    mouseEvent2OutEvent(*event, record);
    sendMouse(NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_UP, record);
    return false;
}

bool NorvuWebMac::onMouseMove(FB::MouseMoveEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventMouse_ record;
    // The event's own button is passed over: kNoButton is above 2, so the record says button 0
    // whatever the kit reported for the move.
    mouseEvent2OutEvent(*event, kNoButton, record);
    sendMouse(NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_MOVE, record);
    return false;
}

// A scroll event is not a MouseEvent, so it needs its own conversion. The button stays 0 from the
// clearing, and fractions of a delta are dropped: 0.9 becomes 0.
void NorvuWebMac::mouseScrollEvent2OutEvent(const FB::MouseScrollEvent &event, NorvuClientOutEventMouse_ &record) {
    record = {};
    record.count = 1;
    record.xPos = event.m_x;
    record.yPos = event.m_y;
    record.shift = Bit(event.m_state, 0);
    record.ctrl = Bit(event.m_state, 1);
    record.scrollDeltaX = Truncate(event.m_deltaX);
    record.scrollDeltaY = Truncate(event.m_deltaY);
}

bool NorvuWebMac::onMouseScroll(FB::MouseScrollEvent *event, FB::PluginWindowMac *) {
    NorvuClientOutEventMouse_ record;
    mouseScrollEvent2OutEvent(*event, record);
    deliverInput(NORVU_CLIENT_OUT_EVENT_MOUSE_SCROLL, &record, sizeof record);
    return false;
}

// ---- Drawing surface ----

bool NorvuWebMac::onWindowAttached(FB::AttachedEvent *event, FB::PluginWindowMac *window) {
    const auto model = window->getDrawingModel();
    // Only the two CoreAnimation models get a layer, a view and a panel. For the others the base
    // class does all the work and the members of this class stay as they were.
    if (model != FB::PluginWindowMac::DrawingModelCoreAnimation &&
        model != FB::PluginWindowMac::DrawingModelInvalidatingCoreAnimation)
        return NorvuWeb::onWindowAttached(event, static_cast<FB::PluginWindow *>(window));
    NORVU_WEB_LOG(3, "NorvuWebMac::onWindowAttached() entered, object = %p", static_cast<void *>(this));
    // A second attach without a detach replaces the surface instead of leaking it.
    releaseLayers();
    // Null is possible here, and then the drawing layer joins no tree; the view and panel are
    // still made.
    rootLayer_ = window->getDrawingPrimitive();

    drawingLayer_ = NorvuWebCAOpenGLLayer::create();
    Mac::NSRect frame;
    if (drawingLayer_ != nullptr) {
        // The layer is fully set up before it joins the tree below, since CoreAnimation may draw
        // it on its own thread from then on. A layer without a plug-in pointer makes itself
        // transparent instead of rendering.
        drawingLayer_->setPlugin(this);
        // The two models differ in who drives the frames: an asynchronous layer is redrawn
        // continuously by CoreAnimation, while in the invalidating model the window is asked below
        // to invalidate at a fixed interval.
        drawingLayer_->setAsynchronous(model == FB::PluginWindowMac::DrawingModelCoreAnimation);
        drawingLayer_->setAutoresizingMask(kLayerAutoresizingMask);
        drawingLayer_->setNeedsDisplayOnBoundsChange(true);
        frame = drawingLayer_->frame();
    }
    if (model == FB::PluginWindowMac::DrawingModelInvalidatingCoreAnimation)
        window->StartAutoInvalidate(kInvalidateSeconds);
    if (rootLayer_ != nullptr)
        rootLayer_->addSublayer(drawingLayer_);

    view_ = std::make_shared<Mac::NSView>(frame);
    // Outside every screen: the engine draws into its view, nobody sees the panel.
    panel_ = Mac::NSPanel::create(Mac::NSRect{kPanelOrigin, kPanelOrigin, frame.width, frame.height},
                                  Mac::NSBorderlessWindowMask, Mac::NSBackingStoreBuffered, false);
    panel_->acceptsMouseMovedEvents = true;
    panel_->ignoresMouseEvents = false;
    panel_->contentView = view_;
    panel_->firstResponder = view_;
    panel_->backgroundColor = "blue";
    // This is the view's address as a plain number and holds no reference, so it is good only
    // while view_ lives. It is set before the base class handles the attach, so that it is in
    // place there.
    nativeWindow_ = reinterpret_cast<uintptr_t>(view_.get());
    return NorvuWeb::onWindowAttached(event, static_cast<FB::PluginWindow *>(window));
}

// Shared by attach, detach and the destructor, and harmless when nothing is attached. The layer
// leaves its superlayer first because the tree has a reference of its own, which a reset here
// would not drop. nativeWindow_ is left alone: attach overwrites it and detach clears it.
void NorvuWebMac::releaseLayers() {
    if (drawingLayer_ != nullptr)
        drawingLayer_->removeFromSuperlayer();
    drawingLayer_.reset();
    rootLayer_.reset();
    panel_.reset();
    view_.reset();
}

bool NorvuWebMac::onWindowDetached(FB::DetachedEvent *event, FB::PluginWindowMac *window) {
    releaseLayers();
    // The number was the address of the view just released, so it is cleared before the base class
    // handles the detach.
    nativeWindow_ = 0;
    return NorvuWeb::onWindowDetached(event, static_cast<FB::PluginWindow *>(window));
}

// Called from the layer's draw on the rendering thread, so the engine draws into the context
// current there. It does nothing before the scriptable object exists, outside a conference or
// while one is stopping. A failure is only logged, and the next draw asks again.
void NorvuWebMac::renderConference() {
    const std::shared_ptr<NorvuWebAPI> &api = getScriptableObject();
    if (api == nullptr || !api->get_inConference() || api->get_stoppingConference())
        return;
    const int32_t result = NorvuClientSendRequest(NORVU_CLIENT_REQUEST_DO_RENDER, nullptr, 0);
    if (result != 0)
        NORVU_WEB_LOG(1,
                      "NorvuWebMac::renderConference(): failed to call "
                      "NorvuClientSendRequest(NORVU_CLIENT_PRIVATE_REQUEST_DO_RENDER_) with code %u",
                      static_cast<uint32_t>(result));
}

// ---- Floating window ----

void macOSX_processOutEventFloatingWindow(const void *record, uint32_t size) {
    NorvuClientOutEventFloatingWindow floating;
    if (record == nullptr || size < sizeof floating)
        return;
    // Copied out instead of read through a cast, so the record needs no particular alignment. A
    // longer record is accepted and only its leading part is used.
    std::memcpy(&floating, record, sizeof floating);
    if (auto window = Mac::NSWindow::windowWithNumber(floating.windowId)) {
        window->makeKeyAndOrderFront(nullptr);
        window->orderFrontRegardless();
    }
}

// ---- The scriptable object of the Mac build ----

NorvuWebAPIMac::NorvuWebAPIMac(const std::shared_ptr<NorvuWeb> &plugin, const FB::BrowserHostPtr &host)
    : NorvuWebAPI(plugin, host) {
    marshalling_.setOutEventParameters(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, NorvuClientGetWindowsExtMacParameters);
    // The handler captures this object by bare pointer, so it must not be called after the object
    // is gone.
    marshalling_.setOutEventHandler(NORVU_CLIENT_OUT_EVENT_FLOATING_WINDOW,
                                    [this](const OutEventDescriptor &d, FB::VariantMap &e) {
                                        processOutEventFloatingWindow(d, e);
                                    });
}

// Works from the raw record in the descriptor and adds nothing to the event map.
void NorvuWebAPIMac::processOutEventFloatingWindow(const OutEventDescriptor &descriptor, FB::VariantMap &) {
    macOSX_processOutEventFloatingWindow(descriptor.param, descriptor.paramSize);
}

void NorvuWebAPIMac::onStarted() {
    uint32_t mode = kRenderingModeLayer;
    // The mode is sent before the font, but a failure is only logged and the font file is still
    // offered to the engine.
    const int32_t result = NorvuClientSendRequest(NORVU_CLIENT_REQUEST_SET_RENDERING_MODE, &mode, sizeof mode);
    if (result != 0)
        NORVU_WEB_LOG(1,
                      "NorvuWebAPI::start(): failed to call "
                      "NorvuClientSendRequest(NORVU_CLIENT_REQUEST_SET_RENDERING_MODE) with code %u",
                      static_cast<uint32_t>(result));
    // The local reference keeps the plug-in alive while fontFile points to its text. When the
    // plug-in is gone or is of another class, the path is an empty string.
    auto plugin = std::dynamic_pointer_cast<NorvuWebMac>(getPlugin());
    const char *fontFile = plugin != nullptr ? plugin->getFontFilePath() : "";
    NORVU_WEB_LOG(3, "NorvuWebAPI::start(): fontFile %s\n", fontFile);
    NorvuClientInEventSetFontFile record = {};
    const size_t length = strlen(fontFile);
    // Strictly less, so that the zeroed record always keeps a terminating zero after the copy.
    // With the 255 characters a record can hold, a path of 255 is sent and one of 256 sends no
    // event at all. An empty path is still sent, as an empty record.
    if (length < sizeof record.path) {
        std::memcpy(record.path, fontFile, length);
        NorvuClientSendEvent(kInEventSetFontFile, &record, sizeof record);
    }
}
