// The kit's plug-in window on the Mac: the drawing model agreed with the
// browser and, in the CoreAnimation models, the browser's layer (the window's
// drawing primitive). Auto-invalidation is recorded; the stand-in has no
// screen to repaint.
#pragma once

#include <memory>

#include "plugin/FbPluginWindow.h"
#include "plugin/Mac/standin/MacStandIn.h"

namespace FB {

class PluginWindowMac : public PluginWindow {
public:
    enum DrawingModel : uint32_t {
        DrawingModelQuickDraw = 0,
        DrawingModelCoreGraphics = 1,
        DrawingModelCoreAnimation = 2,
        DrawingModelInvalidatingCoreAnimation = 3,
    };

    PluginWindowMac(DrawingModel model, std::shared_ptr<Mac::CALayer> layer, uint32_t width, uint32_t height)
        : PluginWindow(width, height), model_(model), layer_(std::move(layer)) {}
    DrawingModel getDrawingModel() const { return model_; }
    // The browser's root layer; null outside the CoreAnimation models.
    const std::shared_ptr<Mac::CALayer> &getDrawingPrimitive() const { return layer_; }
    void StartAutoInvalidate(double seconds) { autoInvalidate_ = seconds; }
    // Seconds between invalidations; 0 when off.
    double autoInvalidateInterval() const { return autoInvalidate_; }

private:
    const DrawingModel model_;
    const std::shared_ptr<Mac::CALayer> layer_;
    double autoInvalidate_ = 0;
};

} // namespace FB
