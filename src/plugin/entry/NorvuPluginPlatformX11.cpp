// The Linux module: the X11 plug-in object's factory and windows; the engine is linked in.
#include "plugin/NorvuWeb.h"
#include "plugin/entry/NorvuPluginPlatform.h"

FB::FactoryBasePtr getFactoryInstance() {
    static FB::FactoryBasePtr factory = std::make_shared<PluginFactory>();
    return factory;
}

std::unique_ptr<FB::PluginWindow> NorvuNpCreateWindow(const NorvuNpWindow &window, const FB::BrowserHostPtr &host) {
    return std::make_unique<FB::PluginWindowX11>(window.id, window.width, window.height, host);
}

bool NorvuNpLoad() { return true; }
