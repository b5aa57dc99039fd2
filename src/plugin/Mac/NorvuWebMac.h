// The Mac plug-in object: the engine's drawing surface (an OpenGL layer in the
// browser's layer tree and a hidden panel whose view the engine takes as its
// window), the kit's key and mouse events turned into the engine's input
// records, and the floating video window brought to the front. Everything
// here runs on the browser thread except renderConference (the layer's
// rendering thread) and the floating-window handler (the engine's thread).
#pragma once

#include <memory>
#include <string>

#include "plugin/Mac/FbPluginWindowMac.h"
#include "plugin/Mac/NorvuWebCAOpenGLLayer.h"
#include "plugin/NorvuWeb.h"
#include "plugin/NorvuWebAPI.h"

class PluginFactoryMac : public PluginFactory {
public:
    // A NorvuWebMac whatever the MIME type.
    FB::PluginCorePtr createPlugin(const std::string &mimetype) override;
    void globalPluginInitialize() override;
};

class NorvuWebMac : public NorvuWeb {
public:
    // The offscreen origin of the hidden panel.
    static constexpr double kPanelOrigin = -4242;
    static constexpr double kInvalidateSeconds = 1.0 / 30.0;
    static constexpr uint32_t kLayerAutoresizingMask = 18; // width- and height-sizable

    NorvuWebMac();
    ~NorvuWebMac() override;

    // Events from a Mac window go to the handlers below, the rest to NorvuWeb.
    bool HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) override;
    bool isWindowless() override { return true; }

    virtual bool onKeyDown(FB::KeyDownEvent *event, FB::PluginWindowMac *window);
    virtual bool onKeyUp(FB::KeyUpEvent *event, FB::PluginWindowMac *window);
    virtual bool onMouseDown(FB::MouseDownEvent *event, FB::PluginWindowMac *window);
    virtual bool onMouseDoubleClick(FB::MouseDoubleClickEvent *event, FB::PluginWindowMac *window);
    virtual bool onMouseUp(FB::MouseUpEvent *event, FB::PluginWindowMac *window);
    virtual bool onMouseMove(FB::MouseMoveEvent *event, FB::PluginWindowMac *window);
    virtual bool onMouseScroll(FB::MouseScrollEvent *event, FB::PluginWindowMac *window);
    virtual bool onWindowAttached(FB::AttachedEvent *event, FB::PluginWindowMac *window);
    virtual bool onWindowDetached(FB::DetachedEvent *event, FB::PluginWindowMac *window);
    using NorvuWeb::onMouseDown;
    using NorvuWeb::onMouseMove;
    using NorvuWeb::onMouseUp;
    using NorvuWeb::onWindowAttached;
    using NorvuWeb::onWindowDetached;

    static void keyboardEvent2OutEvent(const FB::KeyEvent &event, NorvuClientOutEventKeyboard_ &record);
    // Button from the event, or from the argument.
    static void mouseEvent2OutEvent(const FB::MouseEvent &event, NorvuClientOutEventMouse_ &record);
    static void mouseEvent2OutEvent(const FB::MouseEvent &event, uint32_t button, NorvuClientOutEventMouse_ &record);
    // Deltas cut toward zero to integers; no button, no option or command.
    static void mouseScrollEvent2OutEvent(const FB::MouseScrollEvent &event, NorvuClientOutEventMouse_ &record);

    // Asks the engine to draw the conference into the current context; nothing outside a conference.
    void renderConference();

    // The font resource found at construction, UTF-8; "" when none. Kept whole: start sends it only when it fits.
    const char *getFontFilePath() const { return fontFilePath_.c_str(); }
    const std::shared_ptr<Mac::CALayer> &getRootLayer() const { return rootLayer_; }
    const std::shared_ptr<NorvuWebCAOpenGLLayer> &getDrawingLayer() const { return drawingLayer_; }
    const std::shared_ptr<Mac::NSPanel> &getPanel() const { return panel_; }
    const std::shared_ptr<Mac::NSView> &getView() const { return view_; }

    // The Mac start-up: log folder under the home, console mode 100, the engine with the caching callback.
    static void StaticInitialize();
    static std::string getLogFolder();

protected:
    std::shared_ptr<NorvuWebAPI> makeScriptableObject() override;

private:
    void lookUpFontFile();
    void sendMouse(uint32_t privateRequest, const NorvuClientOutEventMouse_ &record);
    void deliverInput(uint32_t outEvent, const void *record, uint32_t size);
    void releaseLayers();

    std::string fontFilePath_;
    std::shared_ptr<Mac::CALayer> rootLayer_;
    std::shared_ptr<NorvuWebCAOpenGLLayer> drawingLayer_;
    std::shared_ptr<Mac::NSPanel> panel_;
    std::shared_ptr<Mac::NSView> view_;
};

// The scriptable object of the Mac build: its start sets rendering mode 1 and
// sends the font file; out-event 270002 carries the Mac's window words; 2007
// brings the engine's floating window to the front.
class NorvuWebAPIMac : public NorvuWebAPI {
public:
    NorvuWebAPIMac(const std::shared_ptr<NorvuWeb> &plugin, const FB::BrowserHostPtr &host);

protected:
    std::string temporaryFolder() const override { return "/tmp/"; }
    void onStarted() override;

private:
    void processOutEventFloatingWindow(const OutEventDescriptor &descriptor, FB::VariantMap &event);
};

// Orders the window the record's first word names to the front; nothing without a record.
void macOSX_processOutEventFloatingWindow(const void *record, uint32_t size);
