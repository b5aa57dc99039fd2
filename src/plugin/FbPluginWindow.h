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
// m_state: the kit's modifier bits (shift bit 0, control bit 1).
class MouseEvent : public PluginEvent {
public:
    MouseEvent(int32_t x, int32_t y, uint32_t button, uint32_t state = 0)
        : m_x(x), m_y(y), m_Btn(button), m_state(state) {}
    int32_t m_x;
    int32_t m_y;
    uint32_t m_Btn;
    uint32_t m_state;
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
class MouseDoubleClickEvent : public MouseEvent {
    using MouseEvent::MouseEvent;
};
class MouseScrollEvent : public PluginEvent {
public:
    MouseScrollEvent(int32_t x, int32_t y, double deltaX, double deltaY, uint32_t state = 0)
        : m_x(x), m_y(y), m_deltaX(deltaX), m_deltaY(deltaY), m_state(state) {}
    int32_t m_x;
    int32_t m_y;
    double m_deltaX;
    double m_deltaY;
    uint32_t m_state;
};
class KeyEvent : public PluginEvent {
public:
    KeyEvent(uint32_t keyCode, uint32_t osKeyCode, uint32_t state = 0)
        : m_key_code(keyCode), m_os_key_code(osKeyCode), m_state(state) {}
    uint32_t m_key_code;
    uint32_t m_os_key_code;
    uint32_t m_state;
};
class KeyDownEvent : public KeyEvent {
    using KeyEvent::KeyEvent;
};
class KeyUpEvent : public KeyEvent {
    using KeyEvent::KeyEvent;
};

} // namespace FB
