// What differs between the plug-in modules behind the same three exports:
// the factory (getFactoryInstance), the kit's window for the host's record,
// and what must hold before the module may run at all.
#pragma once

#include <memory>
#include <string>

#include "plugin/FbPluginWindow.h"
#include "plugin/NorvuPluginEntry.h"

// The kit's window for a window the host attaches or sizes.
std::unique_ptr<FB::PluginWindow> NorvuNpCreateWindow(const NorvuNpWindow &window, const FB::BrowserHostPtr &host);
// Runs on the first NP_Initialize, before any plug-in code; false refuses the load.
bool NorvuNpLoad();
// The path the module was loaded from ("" when unknown).
std::string NorvuNpModulePath();
