// Our own small stand-in of the macOS interfaces the Mac shell calls: bundles,
// the layer tree with its OpenGL layer, views, panels and windows, pixel
// formats and contexts, the keyboard's modifier state, the system version and
// the home folder. It keeps what a Mac would show as records a test can read.
// Built as a shared library, as the system's frameworks are, so a plug-in
// module and the test program that loads it share one stand-in.
// Objects are shared pointers: a copy is a retain, the last release frees.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Mac {

struct NSRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// ---- Bundles ----

// A bundle is a folder; its resource root is the folder itself.
class NSBundle {
public:
    NSBundle(std::string identifier, std::string path) : identifier_(std::move(identifier)), path_(std::move(path)) {}
    const std::string &bundleIdentifier() const { return identifier_; }
    const std::string &bundlePath() const { return path_; }
    // The file name.type in the resource root ("" directory) or a folder below it; "" when there is none.
    std::string pathForResource(const std::string &name, const std::string &type, const std::string &directory) const;

    // Null when no registered bundle has the identifier.
    static std::shared_ptr<NSBundle> bundleWithIdentifier(const std::string &identifier);
    // The framework bundles of the process, in the order they were registered.
    static std::vector<std::shared_ptr<NSBundle>> allFrameworks();
    static void registerBundle(const std::shared_ptr<NSBundle> &bundle, bool framework);

private:
    std::string identifier_;
    std::string path_;
};

// ---- OpenGL ----

struct CGLPixelFormat {
    std::vector<int32_t> attributes;
};
struct CGLContext {
    std::shared_ptr<CGLPixelFormat> pixelFormat;
};
using CGLPixelFormatObj = std::shared_ptr<CGLPixelFormat>;
using CGLContextObj = std::shared_ptr<CGLContext>;

class NSOpenGLPixelFormat {
public:
    // The attributes up to the terminating 0.
    static std::shared_ptr<NSOpenGLPixelFormat> initWithAttributes(const int32_t *attributes);
    // The CGL object behind it.
    const CGLPixelFormatObj &cglPixelFormat() const { return object_; }

private:
    CGLPixelFormatObj object_;
};

class NSOpenGLContext : public std::enable_shared_from_this<NSOpenGLContext> {
public:
    static std::shared_ptr<NSOpenGLContext> initWithFormat(const std::shared_ptr<NSOpenGLPixelFormat> &format,
                                                           const std::shared_ptr<NSOpenGLContext> &share);
    void setValues(const int32_t *values, int32_t parameter);
    // The first value set for the parameter; -1 when none was.
    int32_t value(int32_t parameter) const;
    void makeCurrentContext();
    const CGLContextObj &cglContext() const { return object_; }
    std::shared_ptr<NSOpenGLContext> shareContext() const { return share_; }
    // The context made current last on this thread.
    static std::shared_ptr<NSOpenGLContext> currentContext();

private:
    CGLContextObj object_;
    std::shared_ptr<NSOpenGLContext> share_;
    mutable std::mutex lock_;
    std::map<int32_t, int32_t> values_;
};

// ---- Layers ----

class CALayer : public std::enable_shared_from_this<CALayer> {
public:
    virtual ~CALayer() = default;
    static std::shared_ptr<CALayer> layer() { return std::make_shared<CALayer>(); }

    void addSublayer(const std::shared_ptr<CALayer> &layer);
    void removeFromSuperlayer();
    std::vector<std::shared_ptr<CALayer>> sublayers() const;
    std::shared_ptr<CALayer> superlayer() const;

    float opacity() const { return opacity_; }
    void setOpacity(float opacity) {
        opacity_ = opacity;
        ++opacityWrites_;
    }
    uint32_t opacityWrites() const { return opacityWrites_; }
    NSRect frame() const;
    uint32_t autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(uint32_t mask) { autoresizingMask_ = mask; }
    bool isAsynchronous() const { return asynchronous_; }
    void setAsynchronous(bool asynchronous) { asynchronous_ = asynchronous; }
    bool needsDisplayOnBoundsChange() const { return needsDisplayOnBoundsChange_; }
    void setNeedsDisplayOnBoundsChange(bool needs) { needsDisplayOnBoundsChange_ = needs; }

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<CALayer>> sublayers_;
    std::weak_ptr<CALayer> superlayer_;
    NSRect frame_;
    std::atomic<float> opacity_{1.0f};
    std::atomic<uint32_t> opacityWrites_{0};
    std::atomic<uint32_t> autoresizingMask_{0};
    std::atomic<bool> asynchronous_{false};
    std::atomic<bool> needsDisplayOnBoundsChange_{false};
};

// CoreAnimation asks the layer to draw on its rendering thread; the base draw flushes the context.
class CAOpenGLLayer : public CALayer {
public:
    // The superclass's init; false when the stand-in is told to fail it.
    virtual bool init();
    virtual void drawInCGLContext(const CGLContextObj &context, const CGLPixelFormatObj &pixelFormat,
                                  double layerTime, const void *displayTime);
    virtual CGLPixelFormatObj copyCGLPixelFormatForDisplayMask(uint32_t mask);
    virtual CGLContextObj copyCGLContextForPixelFormat(const CGLPixelFormatObj &pixelFormat);
    // How often the base draw ran (each a flush).
    uint32_t flushes() const { return flushes_; }

    static void setInitFails(bool fails);

private:
    std::atomic<uint32_t> flushes_{0};
};

// ---- Views and windows ----

class NSView {
public:
    explicit NSView(const NSRect &frame) : frame_(frame) {}
    const NSRect &frame() const { return frame_; }

private:
    NSRect frame_;
};

// A window has a 32-bit number by which the engine names it; the stand-in records what orders it.
class NSWindow {
public:
    virtual ~NSWindow();
    static std::shared_ptr<NSWindow> create(const NSRect &contentRect);
    // Null when no live window has the number.
    static std::shared_ptr<NSWindow> windowWithNumber(uint32_t number);

    uint32_t windowNumber() const { return number_; }
    const NSRect &contentRect() const { return contentRect_; }
    void makeKeyAndOrderFront(const void *sender);
    void orderFrontRegardless();
    // "makeKeyAndOrderFront", "orderFrontRegardless", in call order.
    std::vector<std::string> orderCalls() const;

protected:
    explicit NSWindow(const NSRect &contentRect);
    static void registerWindow(const std::shared_ptr<NSWindow> &window);

private:
    const NSRect contentRect_;
    uint32_t number_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> orderCalls_;
};

enum NSWindowStyleMask : uint32_t { NSBorderlessWindowMask = 0 };
enum NSBackingStoreType : uint32_t { NSBackingStoreBuffered = 2 };

class NSPanel : public NSWindow {
public:
    static std::shared_ptr<NSPanel> create(const NSRect &contentRect, uint32_t styleMask, uint32_t backing,
                                           bool defer);
    uint32_t styleMask() const { return styleMask_; }
    uint32_t backing() const { return backing_; }
    bool deferred() const { return defer_; }

    bool acceptsMouseMovedEvents = false;
    bool ignoresMouseEvents = true;
    std::shared_ptr<NSView> contentView;
    std::shared_ptr<NSView> firstResponder;
    std::string backgroundColor;

    // The panels alive now, oldest first.
    static std::vector<std::shared_ptr<NSPanel>> livePanels();

private:
    NSPanel(const NSRect &contentRect, uint32_t styleMask, uint32_t backing, bool defer)
        : NSWindow(contentRect), styleMask_(styleMask), backing_(backing), defer_(defer) {}
    const uint32_t styleMask_;
    const uint32_t backing_;
    const bool defer_;
};

} // namespace Mac

// ---- Plain system calls ----

// The keyboard's modifier state (shift bit 9, command 8, option 11, control 12).
uint32_t GetCurrentKeyModifiers();
// 0 and the answer for the system version selectors 'sys1' and 'sys2'; -5551 for others or when failing.
int16_t Gestalt(uint32_t selector, int32_t *response);
// The user's home folder, without a trailing '/'.
std::string NSHomeDirectory();

// What a test sets: the state the calls above report, and the browser the kit negotiates with.
namespace MacStandIn {
void SetKeyModifiers(uint32_t modifiers);
void SetSystemVersion(int32_t major, int32_t minor, bool queriesFail);
void SetHomeDirectory(const std::string &home);
// The drawing model the browser agrees to (the kit's numbers); CoreAnimation (2) until set.
void SetBrowserDrawingModel(uint32_t model);
uint32_t BrowserDrawingModel();
// The browser's root layer of a plug-in window, made on first need.
std::shared_ptr<Mac::CALayer> BrowserLayer(uint32_t window);
// Back to a fresh process: no bundles, windows or layers, version 10.9, no modifiers.
void Reset();
} // namespace MacStandIn
