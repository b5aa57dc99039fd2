// The Mac module reaches the engine only through the engine library in its
// bundle: the ten client functions are bound once, before any plug-in code.
#pragma once

#include <string>

// Opens the library and binds all ten functions; false with one line in error when any is missing.
bool NorvuClientBind(const std::string &library, std::string &error);
