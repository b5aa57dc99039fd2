// The norvu driver's line vocabulary: one JSON object per line in, one per
// line out. A line in becomes a NorvuDriverLine with its values already as
// script values, or an error text; nothing here throws, and no input can
// reach more than kNorvuDriverLineMaxDepth levels of nesting or a number
// outside 32 bits. Pure functions: no engine, no host, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/FbVariant.h"

// Longer lines are refused whole; a page's largest record is far smaller.
inline constexpr size_t kNorvuDriverLineMaxBytes = 1 << 20;
inline constexpr int kNorvuDriverLineMaxDepth = 32;

enum class NorvuDriverLineKind {
    Call,   // {"call": name} with "event" or "request" for the two that take one
    Get,    // {"get": name}
    Set,    // {"set": name, "value": v}
    Window, // {"window": "attach"|"resize"|"detach", "width": w, "height": h}
};

enum class NorvuDriverWindowAction { Attach, Resize, Detach };

struct NorvuDriverLine {
    NorvuDriverLineKind kind = NorvuDriverLineKind::Call;
    std::string name;           // the call's or the property's name
    FB::VariantMap argument;    // the event or request members of a call that takes one
    FB::variant value;          // the value of a set
    NorvuDriverWindowAction window = NorvuDriverWindowAction::Attach;
    uint32_t width = 0;
    uint32_t height = 0;
};

// False with the reason in error when the text is not a line the driver takes.
bool NorvuDriverLineParse(const std::string &text, NorvuDriverLine &line, std::string &error);

// {"return": value}, {"event": value}, {"error": text}: one line each, without
// the newline. Text that is not UTF-8 has its bad bytes replaced, never refused.
std::string NorvuDriverLineReturn(const FB::variant &value);
std::string NorvuDriverLineReturnRequest(const FB::variant &answered, const std::string &result);
std::string NorvuDriverLineEvent(const FB::variant &event);
std::string NorvuDriverLineError(const std::string &text);
