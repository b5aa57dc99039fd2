// A fake engine behind the ten client functions, built as a shared library of
// its own so that a plug-in module and the test program that loads it share
// one instance. It records every call (with the record a private request
// points to), keeps the out-event callback as the engine does (start replaces
// the initialise callback, stop restores it), forwards log lines as out-event
// 201600 in console mode 100, and raises out-events on request, on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NorvuFakeCall {
    std::string function;        // "Initialize", "Start", "SendEvent", "SendRequest", "Stop", ...
    uint32_t number = 0;         // event or request number; the console mode for ConsoleLogConfigure
    uint32_t privateNumber = 0;  // for request 199999: the private request inside the envelope
    std::vector<uint8_t> record; // the record's bytes (for 199999: the private request's record)
    uint64_t window = 0;         // Start: the parent window
};

struct NorvuFakeLogParams {
    std::string levelsAndCategories;
    uint32_t maxLogFileSize = 0;
    std::string logDirectory;
    std::string logFilePrefix;
};

struct NorvuFakeLogLine {
    int32_t level;
    std::string text;
};

// Back to a fresh process: no callback, not initialised, not started, nothing recorded.
void NorvuFakeReset();
std::vector<NorvuFakeCall> NorvuFakeCalls();
std::vector<NorvuFakeCall> NorvuFakeCallsOf(const std::string &function);
std::vector<NorvuFakeLogLine> NorvuFakeLogLines();
NorvuFakeLogParams NorvuFakeInitializeParams();
bool NorvuFakeHasCallback();
// Raises the out-event through the callback registered now, on the calling thread.
void NorvuFakeRaise(uint32_t event, const void *param, uint32_t size);
void NorvuFakeSetStartResult(bool result);
// When set, in-event 201 (leave) is answered at once with out-event 1201.
void NorvuFakeSetAnswerLeave(bool answer);
