// The fake engine: one lock over the recorded calls and the callbacks; a
// callback is read under it and called without it, as the engine does.
#include "support/NorvuClientFake.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/NorvuClient.h"

namespace {

// Implements the client functions without an engine: calls that change state or send something are
// appended to one shared record, which tests read back as copies. Two callback pairs are kept, the
// one given at initialising and the one in force; starting replaces the second and stopping puts
// the first back. Out-events go through NorvuFakeRaise, which takes the lock itself and so must be
// entered without it. Sends report success only while started is set.
struct Fake {
    std::mutex lock;
    std::vector<NorvuFakeCall> calls;
    std::vector<NorvuFakeLogLine> logLines;
    NorvuFakeLogParams initializeParams;
    NorvuClientOutEventCallback initCallback = nullptr;
    void *initUserData = nullptr;
    NorvuClientOutEventCallback callback = nullptr;
    void *userData = nullptr;
    bool initialized = false;
    bool started = false;
    bool startResult = true;
    bool answerLeave = false;
    int32_t consoleMode = 0;
};

Fake &F() {
    // Never deleted, so the lock and the record stay usable while static destructors run at exit.
    static Fake *fake = new Fake;
    return *fake;
}

void LogLine(int32_t level, const char *text) {
    int32_t mode;
    {
        std::lock_guard<std::mutex> guard(F().lock);
        F().logLines.push_back({level, text});
        // The mode is copied here and acted on after the block, because NorvuFakeRaise locks the
        // same mutex and std::mutex cannot be locked twice by one thread.
        mode = F().consoleMode;
    }
    // The size counts the terminating null, so "abc" is raised with size 4.
    if (mode == 100)
        NorvuFakeRaise(NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

} // namespace

void NorvuFakeReset() {
    // One hold of the lock covers the whole reset, so another thread sees either the old state or
    // the fresh one.
    std::lock_guard<std::mutex> guard(F().lock);
    Fake &f = F();
    f.calls.clear();
    f.logLines.clear();
    f.initializeParams = {};
    f.initCallback = f.callback = nullptr;
    f.initUserData = f.userData = nullptr;
    f.initialized = f.started = false;
    f.startResult = true;
    f.answerLeave = false;
    f.consoleMode = 0;
}

std::vector<NorvuFakeCall> NorvuFakeCalls() {
    std::lock_guard<std::mutex> guard(F().lock);
    // The copy is made while the guard is held, so the caller can walk it while other threads go
    // on recording.
    return F().calls;
}

std::vector<NorvuFakeCall> NorvuFakeCallsOf(const std::string &function) {
    std::vector<NorvuFakeCall> picked;
    // The loop walks a private copy, so moving calls out of it leaves the record intact. The
    // picked calls keep the order in which they were made.
    for (NorvuFakeCall &call : NorvuFakeCalls())
        if (call.function == function)
            picked.push_back(std::move(call));
    return picked;
}

std::vector<NorvuFakeLogLine> NorvuFakeLogLines() {
    std::lock_guard<std::mutex> guard(F().lock);
    return F().logLines;
}

NorvuFakeLogParams NorvuFakeInitializeParams() {
    std::lock_guard<std::mutex> guard(F().lock);
    return F().initializeParams;
}

bool NorvuFakeHasCallback() {
    std::lock_guard<std::mutex> guard(F().lock);
    return F().callback != nullptr;
}

void NorvuFakeRaise(uint32_t event, const void *param, uint32_t size) {
    NorvuClientOutEventCallback callback;
    void *userData;
    {
        std::lock_guard<std::mutex> guard(F().lock);
        // Callback and user data are read together, so an event never pairs one registration's
        // function with another's data.
        callback = F().callback;
        userData = F().userData;
    }
    // The lock is free by now, so the callback may call the client functions itself.
    if (callback != nullptr)
        callback(event, param, size, userData);
}

void NorvuFakeSetStartResult(bool result) {
    std::lock_guard<std::mutex> guard(F().lock);
    F().startResult = result;
}

void NorvuFakeSetAnswerLeave(bool answer) {
    std::lock_guard<std::mutex> guard(F().lock);
    F().answerLeave = answer;
}

bool NorvuClientInitialize(NorvuClientOutEventCallback callback, void *userData, const NorvuClientLogParams *logParams) {
    {
        std::lock_guard<std::mutex> guard(F().lock);
        Fake &f = F();
        f.calls.push_back({"Initialize", 0, 0, {}, 0});
        // Without log parameters the values of an earlier initialise stay as they were.
        if (logParams != nullptr) {
            // A null string is stored as empty, because a std::string cannot be assigned from a
            // null pointer.
            f.initializeParams.levelsAndCategories = logParams->levelsAndCategories ? logParams->levelsAndCategories : "";
            f.initializeParams.maxLogFileSize = logParams->maxLogFileSize;
            f.initializeParams.logDirectory = logParams->logDirectory ? logParams->logDirectory : "";
            f.initializeParams.logFilePrefix = logParams->logFilePrefix ? logParams->logFilePrefix : "";
        }
        // Both pairs are set, so events can be raised before a start and a stop has a callback to
        // return to.
        f.initCallback = f.callback = callback;
        f.initUserData = f.userData = userData;
        f.initialized = true;
    }
    return true;
}

void NorvuClientUninitialize(void) {
    std::lock_guard<std::mutex> guard(F().lock);
    F().calls.push_back({"Uninitialize", 0, 0, {}, 0});
    F().initialized = false;
    F().initCallback = F().callback = nullptr;
    F().initUserData = F().userData = nullptr;
}

bool NorvuClientStart(NorvuClientOutEventCallback callback, void *userData, const NorvuClientLogParams *,
                      uint64_t parentWindow, const NorvuRect *videoRect, const NorvuClientStringTableParams *,
                      const NorvuClientStartParams *, bool) {
    std::lock_guard<std::mutex> guard(F().lock);
    Fake &f = F();
    NorvuFakeCall call{"Start", 0, 0, {}, parentWindow};
    // The rectangle is kept as its raw bytes; a null one leaves the record empty.
    if (videoRect != nullptr)
        call.record.assign(reinterpret_cast<const uint8_t *>(videoRect),
                           reinterpret_cast<const uint8_t *>(videoRect) + sizeof *videoRect);
    f.calls.push_back(std::move(call));
    // The call is recorded before this test, so a refused start shows up in the record as well. A
    // refusal leaves the callback in force unchanged.
    if (!f.initialized || f.started || !f.startResult)
        return false;
    f.callback = callback;
    f.userData = userData;
    f.started = true;
    return true;
}

bool NorvuClientStop(void) {
    std::lock_guard<std::mutex> guard(F().lock);
    Fake &f = F();
    f.calls.push_back({"Stop", 0, 0, {}, 0});
    // A stop without a start is still recorded and answers true, but touches no callback.
    if (f.started) {
        f.started = false;
        f.callback = f.initCallback;
        f.userData = f.initUserData;
    }
    return true;
}

bool NorvuClientIsStarted(void) {
    std::lock_guard<std::mutex> guard(F().lock);
    return F().started;
}

bool NorvuClientSendEvent(uint32_t event, const void *parameter, uint32_t parameterSize) {
    NorvuFakeCall call{"SendEvent", event, 0, {}, 0};
    // The bytes are copied, so the record stays readable after the caller's buffer is gone.
    if (parameter != nullptr)
        call.record.assign(static_cast<const uint8_t *>(parameter),
                           static_cast<const uint8_t *>(parameter) + parameterSize);
    bool started;
    bool answerLeave;
    {
        std::lock_guard<std::mutex> guard(F().lock);
        F().calls.push_back(std::move(call));
        // Both flags are taken in the same hold that records the call, then used after it, since
        // raising the answer needs the lock again.
        started = F().started;
        answerLeave = F().answerLeave;
    }
    // The answer arrives on the sender's own thread, before this function returns.
    if (started && answerLeave && event == NORVU_CLIENT_IN_EVENT_LEAVE)
        NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
    return started;
}

int32_t NorvuClientSendRequest(uint32_t request, void *record, uint32_t recordSize) {
    NorvuFakeCall call{"SendRequest", request, 0, {}, 0};
    // Only a record of exactly the envelope's size is unwrapped. Any other non-null record is
    // stored as it came, with privateNumber left at 0.
    if (request == NORVU_CLIENT_REQUEST_PRIVATE && record != nullptr && recordSize == sizeof(NorvuClientPrivateRequest)) {
        NorvuClientPrivateRequest envelope;
        // Copied rather than cast, since a void pointer promises no alignment for the struct.
        std::memcpy(&envelope, record, sizeof envelope);
        call.privateNumber = envelope.requestType;
        // The envelope carries the address of the inner record as an integer, so it has to be
        // turned back into a pointer.
        const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(envelope.data));
        if (data != nullptr)
            call.record.assign(data, data + envelope.dataSize);
    } else if (record != nullptr) {
        call.record.assign(static_cast<const uint8_t *>(record), static_cast<const uint8_t *>(record) + recordSize);
    }
    std::lock_guard<std::mutex> guard(F().lock);
    F().calls.push_back(std::move(call));
    // Zero is the answer while started, the opposite sense to the bool of NorvuClientSendEvent.
    return F().started ? 0 : 1;
}

void NorvuClientLog(int32_t level, const char *, int32_t, const char *, const char *message) {
    LogLine(level, message != nullptr ? message : "");
}

void NorvuClientLogFormatted(int32_t level, const char *, int32_t, const char *, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters and the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogLine(level, text);
}

void NorvuClientConsoleLogConfigure(int32_t mode) {
    std::lock_guard<std::mutex> guard(F().lock);
    // The mode is stored unsigned: 100 reads back as 100, but -1 as 4294967295.
    F().calls.push_back({"ConsoleLogConfigure", static_cast<uint32_t>(mode), 0, {}, 0});
    F().consoleMode = mode;
}
