// The plug-in's OpenGL layer in the browser's layer tree. CoreAnimation calls
// drawInCGLContext on its rendering thread (every frame when asynchronous);
// in a conference the layer asks the engine to draw into the current context,
// outside one it turns transparent. The plug-in object is not retained.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/Mac/standin/MacStandIn.h"

class NorvuWebMac;

// AppKit's pixel-format attributes and context parameter.
enum NorvuWebOpenGLAttribute : int32_t {
    kNSOpenGLPFADoubleBuffer = 5,
    kNSOpenGLPFADepthSize = 12,
    kNSOpenGLPFAStencilSize = 13,
    kNSOpenGLPFASampleBuffers = 55,
    kNSOpenGLPFASamples = 56,
    kNSOpenGLPFANoRecovery = 72,
    kNSOpenGLPFAOpenGLProfile = 99,
    kNSOpenGLProfileVersionLegacy = 0x1000,
    kNSOpenGLCPSwapInterval = 222,
};

class NorvuWebCAOpenGLLayer : public Mac::CAOpenGLLayer {
public:
    // A layer after init: null when the superclass's init fails.
    static std::shared_ptr<NorvuWebCAOpenGLLayer> create();

    // Pixel format for the system version, its context, swap interval 1, made current.
    bool init() override;
    void setPlugin(NorvuWebMac *plugin) { m_plugin = plugin; }
    void drawInCGLContext(const Mac::CGLContextObj &context, const Mac::CGLPixelFormatObj &pixelFormat,
                          double layerTime, const void *displayTime) override;
    // The layer's own format and context, retained for the caller.
    Mac::CGLPixelFormatObj copyCGLPixelFormatForDisplayMask(uint32_t mask) override;
    Mac::CGLContextObj copyCGLContextForPixelFormat(const Mac::CGLPixelFormatObj &pixelFormat) override;

    const std::shared_ptr<Mac::NSOpenGLContext> &getGLContext() const { return glContext; }
    const std::shared_ptr<Mac::NSOpenGLPixelFormat> &getPixelFormat() const { return pixelFormat; }

private:
    std::atomic<NorvuWebMac *> m_plugin{nullptr};
    std::shared_ptr<Mac::NSOpenGLContext> glContext;
    std::shared_ptr<Mac::NSOpenGLPixelFormat> pixelFormat;
};

// True from system version 10.9 on, when both version queries answer.
bool isMacOsVerionMarvericsOrAbove();
