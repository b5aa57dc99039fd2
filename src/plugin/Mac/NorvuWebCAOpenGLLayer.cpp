// The OpenGL layer: pixel format by system version, its context, and the
// draw that asks the engine for the conference. The flags read in the draw
// are atomics of the scriptable object; no lock is taken on the render thread.
#include "plugin/Mac/NorvuWebCAOpenGLLayer.h"

#include "plugin/Mac/NorvuWebMac.h"

namespace {

constexpr uint32_t kSystemMajorSelector = 0x73797331; // 'sys1'
constexpr uint32_t kSystemMinorSelector = 0x73797332; // 'sys2'

constexpr int32_t kAttributesFrom109[] = {
    kNSOpenGLPFAOpenGLProfile, kNSOpenGLProfileVersionLegacy, kNSOpenGLPFADoubleBuffer, kNSOpenGLPFADepthSize, 24,
    kNSOpenGLPFAStencilSize,   1,  kNSOpenGLPFASamples, 4, kNSOpenGLPFANoRecovery, 0,
};
constexpr int32_t kAttributesBefore109[] = {
    kNSOpenGLPFADoubleBuffer, kNSOpenGLPFADepthSize, 24, kNSOpenGLPFAStencilSize, 1, kNSOpenGLPFASampleBuffers, 1,
    kNSOpenGLPFASamples,      4,                     kNSOpenGLPFANoRecovery,  0,
};

} // namespace

bool isMacOsVerionMarvericsOrAbove() {
    int32_t major = 0;
    int32_t minor = 0;
    if (Gestalt(kSystemMajorSelector, &major) != 0 || Gestalt(kSystemMinorSelector, &minor) != 0)
        return false;
    // A later major version counts whatever its minor (11.0 is past 10.9).
    return major > 10 || (major == 10 && minor >= 9);
}

std::shared_ptr<NorvuWebCAOpenGLLayer> NorvuWebCAOpenGLLayer::create() {
    auto layer = std::make_shared<NorvuWebCAOpenGLLayer>();
    return layer->init() ? layer : nullptr;
}

bool NorvuWebCAOpenGLLayer::init() {
    if (!CAOpenGLLayer::init())
        return false;
    pixelFormat = Mac::NSOpenGLPixelFormat::initWithAttributes(isMacOsVerionMarvericsOrAbove() ? kAttributesFrom109
                                                                                               : kAttributesBefore109);
    glContext = Mac::NSOpenGLContext::initWithFormat(pixelFormat, nullptr);
    const int32_t swapInterval = 1;
    glContext->setValues(&swapInterval, kNSOpenGLCPSwapInterval);
    glContext->makeCurrentContext();
    return true;
}

void NorvuWebCAOpenGLLayer::drawInCGLContext(const Mac::CGLContextObj &context,
                                             const Mac::CGLPixelFormatObj &pixelFormat, double layerTime,
                                             const void *displayTime) {
    if (NorvuWebMac *plugin = m_plugin.load()) {
        if (opacity() != 1.0f)
            setOpacity(1.0f);
        plugin->renderConference();
    } else if (opacity() != 0.0f) {
        setOpacity(0.0f);
    }
    CAOpenGLLayer::drawInCGLContext(context, pixelFormat, layerTime, displayTime);
}

Mac::CGLPixelFormatObj NorvuWebCAOpenGLLayer::copyCGLPixelFormatForDisplayMask(uint32_t) {
    return pixelFormat->cglPixelFormat();
}

Mac::CGLContextObj NorvuWebCAOpenGLLayer::copyCGLContextForPixelFormat(const Mac::CGLPixelFormatObj &) {
    return glContext->cglContext();
}
