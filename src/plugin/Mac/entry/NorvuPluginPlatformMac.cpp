// The Mac module: the Mac factory, the kit's Mac windows in the drawing model
// the browser agreed to, and the engine library of the bundle's Frameworks
// folder bound before any plug-in code runs.
#include <cstdio>

#include "plugin/Mac/NorvuWebMac.h"
#include "plugin/Mac/entry/NorvuClientBinding.h"
#include "plugin/entry/NorvuPluginPlatform.h"

FB::FactoryBasePtr getFactoryInstance() {
    static FB::FactoryBasePtr factory = std::make_shared<PluginFactoryMac>();
    return factory;
}

std::unique_ptr<FB::PluginWindow> NorvuNpCreateWindow(const NorvuNpWindow &window, const FB::BrowserHostPtr &) {
    const auto model = static_cast<FB::PluginWindowMac::DrawingModel>(MacStandIn::BrowserDrawingModel());
    std::shared_ptr<Mac::CALayer> layer;
    if (model == FB::PluginWindowMac::DrawingModelCoreAnimation ||
        model == FB::PluginWindowMac::DrawingModelInvalidatingCoreAnimation)
        layer = MacStandIn::BrowserLayer(window.id);
    return std::make_unique<FB::PluginWindowMac>(model, layer, window.width, window.height);
}

bool NorvuNpLoad() {
    // The module sits in the bundle's MacOS folder, the engine in its Frameworks folder.
    const std::string module = NorvuNpModulePath();
    const size_t slash = module.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : module.substr(0, slash);
    std::string error;
    if (!NorvuClientBind(folder + "/../Frameworks/libNorvuClient.so", error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}
