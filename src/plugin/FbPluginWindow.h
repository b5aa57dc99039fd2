// Plug-in windows and the events the kit raises on them. A PluginWindow is
// the area the page gives the plug-in; PluginWindowX11 adds the 32-bit window
// id the engine draws into and the host that knows its parents and title.
#pragma once

#include <cstdint>

#include "plugin/FbBrowserHost.h"

namespace FB {

class PluginEventSource {
public:
    virtual ~PluginEventSource() = default;
};

class PluginWindow : public PluginEventSource {
public:
    PluginWindow(uint32_t width, uint32_t height) : width_(width), height_(height) {}
    uint32_t getWindowWidth() const { return width_; }
    uint32_t getWindowHeight() const { return height_; }
    void setWindowSize(uint32_t width, uint32_t height) {
        width_ = width;
        height_ = height;
    }

private:
    uint32_t width_;
    uint32_t height_;
};

class PluginWindowX11 : public PluginWindow {
public:
    PluginWindowX11(uint32_t id, uint32_t width, uint32_t height, BrowserHostPtr host)
        : PluginWindow(width, height), id_(id), host_(std::move(host)) {}
    uint32_t getWindowId() const { return id_; }
    const BrowserHostPtr &getHost() const { return host_; }

private:
    uint32_t id_;
    BrowserHostPtr host_;
};

class PluginEvent {
public:
    virtual ~PluginEvent() = default;
};
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};
class ResizedEvent : public PluginEvent {};
class MouseEvent : public PluginEvent {
public:
    MouseEvent(int32_t x, int32_t y, uint32_t button) : m_x(x), m_y(y), m_Btn(button) {}
    int32_t m_x;
    int32_t m_y;
    uint32_t m_Btn;
};
class MouseDownEvent : public MouseEvent {
    using MouseEvent::MouseEvent;
};
class MouseUpEvent : public MouseEvent {
    using MouseEvent::MouseEvent;
};
class MouseMoveEvent : public MouseEvent {
    using MouseEvent::MouseEvent;
};

} // namespace FB
