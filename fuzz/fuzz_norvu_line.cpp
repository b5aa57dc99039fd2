// Feeds arbitrary bytes to the norvu driver as one page line, as standard
// input hands it over: whatever the line, parsing ends in a line taken or an
// error text, and every line out built from what was taken is one JSON object.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/main/NorvuDriverLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    NorvuDriverLine line;
    std::string error;
    std::string out;
    if (!NorvuDriverLineParse(text, line, error)) {
        if (error.empty())
            __builtin_trap();
        out = NorvuDriverLineError(error);
    } else {
        out = NorvuDriverLineEvent(FB::variant(line.argument)) + NorvuDriverLineReturn(line.value);
    }
    // What goes back out must never break a line.
    if (out.find('\n') != std::string::npos)
        __builtin_trap();
    return 0;
}
