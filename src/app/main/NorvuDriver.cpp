// The session behind the norvu driver: each line in is one script call on the
// plug-in's root object, made on the browser thread as a page's would be.
#include "app/main/NorvuDriver.h"

#include <mutex>

#include "app/main/NorvuDriverLine.h"
#include "plugin/NorvuWebConfig.h"
#include "plugin/host/NorvuPluginHost.h"

namespace {

constexpr char kOrigin[] = "norvu://local";
// The same name is registered on the callback object and told to the plug-in, so the two cannot
// drift apart.
constexpr char kCallbackMethod[] = "onOutEvent";
// The driver receives the out-events through these; a line may not take them away.
constexpr const char *kDriverOwned[] = {"outEventCallbackObject", "outEventCallbackMethod",
                                        "useCallbackForOutEvents"};

class LineWriter {
public:
    explicit LineWriter(FILE *out) : out_(out) {}
    // Text, newline and flush happen under one lock, so a line from the browser thread cannot land
    // inside an answer, and a reader at the other end of a pipe gets each line at once.
    void write(const std::string &line) {
        std::lock_guard<std::mutex> guard(lock_);
        fwrite(line.data(), 1, line.size(), out_);
        fputc('\n', out_);
        fflush(out_);
    }

private:
    std::mutex lock_;
    FILE *out_;
};

// The next line without its newline; false at the end of input. A line past
// the bound is read to its end and kept short, with tooLong set.
bool ReadLine(FILE *in, std::string &line, bool &tooLong) {
    line.clear();
    tooLong = false;
    int c;
    bool any = false;
    while ((c = fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        // Excess bytes are dropped but still consumed, so the next call starts at the next line
        // and not in the middle of this one.
        if (line.size() < kNorvuDriverLineMaxBytes)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    // A last line without a newline still counts as a line; false comes only when the input ends
    // before a single byte is read. An empty line returns true with an empty text.
    return any;
}

// The page's request object: the members the page sent, and apart those the
// engine's answer wrote, which alone go back (so what the page sent, a
// password say, is never repeated).
class RequestObject : public FB::JSObject {
public:
    explicit RequestObject(FB::VariantMap members) : members_(std::move(members)) {}
    bool HasProperty(const std::string &name) const override {
        std::lock_guard<std::mutex> guard(lock_);
        return members_.count(name) != 0;
    }
    FB::variant GetProperty(const std::string &name) const override {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = members_.find(name);
        return found != members_.end() ? found->second : FB::variant();
    }
    // Stores the value twice: in the members, so that a later read sees it, and in the answer, so
    // that it goes back. If the page sent type and password and the engine sets code, the answer
    // holds code and type, and the password stays behind.
    void SetProperty(const std::string &name, const FB::variant &value) override {
        std::lock_guard<std::mutex> guard(lock_);
        members_[name] = value;
        answered_[name] = value;
    }
    std::vector<std::string> GetMemberNames() const override {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> names;
        for (const auto &member : members_)
            names.push_back(member.first);
        return names;
    }
    // The request carries data and no methods, so a call on it is accepted and does nothing.
    void InvokeAsync(const std::string &, const FB::VariantList &) override {}
    // The answer, with the request's type to say what it answers.
    FB::VariantMap answer() const {
        std::lock_guard<std::mutex> guard(lock_);
        FB::VariantMap answer = answered_;
        // emplace leaves an existing entry alone, so a type the engine wrote itself is kept.
        if (const auto type = members_.find("type"); type != members_.end())
            answer.emplace("type", type->second);
        return answer;
    }

private:
    mutable std::mutex lock_;
    FB::VariantMap members_;
    FB::VariantMap answered_;
};

// The engine's log lines reach the page as out-events too; the engine's
// console has written them to standard error already.
bool IsLogLine(const FB::variant &event) {
    // An event that is not a plain map, or has no type, does not count as a log line and is
    // therefore passed on to the page.
    const auto *members = std::get_if<FB::VariantMap>(&event.value());
    if (members == nullptr)
        return false;
    const auto type = members->find("type");
    return type != members->end() && type->second == FB::variant("PrivateOutEventLog");
}

// Carries out parsed lines one after another on the reading thread. Each handled line produces
// exactly one answer line, either a return or an error, so the reader can match answers to lines
// by order; out-events may appear in between. The host and the writer are held by reference and
// must outlive the session.
class Session {
public:
    Session(NorvuPluginHost &host, int instance, LineWriter &output)
        : host_(host), instance_(instance), output_(output) {}

    void handle(const NorvuDriverLine &line) {
        switch (line.kind) {
        case NorvuDriverLineKind::Call:
            call(line);
            return;
        case NorvuDriverLineKind::Get: {
            FB::variant value;
            std::string error;
            if (!host_.getProperty(instance_, line.name, value, error))
                return output_.write(NorvuDriverLineError(error));
            return output_.write(NorvuDriverLineReturn(value));
        }
        case NorvuDriverLineKind::Set: {
            // The check comes before the host is touched, so a refused name changes nothing in the
            // plug-in. The driver's own setup calls the host directly and does not pass through
            // here.
            for (const char *owned : kDriverOwned)
                if (line.name == owned)
                    return output_.write(NorvuDriverLineError("\"" + line.name + "\" is the driver's own"));
            std::string error;
            if (!host_.setProperty(instance_, line.name, line.value, error))
                return output_.write(NorvuDriverLineError(error));
            return output_.write(NorvuDriverLineReturn(true));
        }
        case NorvuDriverLineKind::Window:
            window(line);
            return;
        }
    }

    // Must run while the host and the writer still exist. A failed stop is reported as an error
    // line, and the drain follows in either case.
    void stop() {
        FB::variant result;
        std::string error;
        if (!host_.invoke(instance_, "stop", {}, result, error))
            output_.write(NorvuDriverLineError(error));
        // The events the stop raised are written before the plug-in goes.
        host_.drain();
    }

private:
    void call(const NorvuDriverLine &line) {
        FB::variant result;
        std::string error;
        if (line.name == "sendRequest") {
            // The engine writes its answer into this object during the invoke, so the answer is
            // read only after the call has returned. The shared pointer keeps the object alive
            // even if the plug-in holds on to it.
            auto request = std::make_shared<RequestObject>(line.argument);
            if (!host_.invoke(instance_, "sendRequest", {FB::variant(FB::JSObjectPtr(request))}, result, error))
                return output_.write(NorvuDriverLineError(error));
            // The call's own result goes out beside the answer; one that is not a string is sent
            // as an empty text.
            const auto *code = std::get_if<std::string>(&result.value());
            return output_.write(NorvuDriverLineReturnRequest(request->answer(), code != nullptr ? *code : ""));
        }
        FB::VariantList args;
        // Of the calls that reach this point only sendEvent takes an argument; the parser lets
        // through just start, stop and isStarted besides, and they go with an empty list.
        if (line.name == "sendEvent")
            args.emplace_back(line.argument);
        if (!host_.invoke(instance_, line.name, args, result, error))
            return output_.write(NorvuDriverLineError(error));
        output_.write(NorvuDriverLineReturn(result));
    }

    void window(const NorvuDriverLine &line) {
        bool handled = false;
        switch (line.window) {
        case NorvuDriverWindowAction::Attach:
            window_ = host_.createWindow(0, "norvu", line.width, line.height);
            handled = host_.attachWindow(instance_, window_);
            break;
        case NorvuDriverWindowAction::Resize:
            // Zero means that no attach has made a window yet, so there is no handle to resize.
            if (window_ == 0)
                return output_.write(NorvuDriverLineError("no window was attached"));
            handled = host_.resizeWindow(instance_, window_, line.width, line.height);
            break;
        case NorvuDriverWindowAction::Detach:
            handled = host_.detachWindow(instance_);
            break;
        }
        // A window action the host turns down is answered as a return of false, not as an error
        // line.
        output_.write(NorvuDriverLineReturn(handled));
    }

    NorvuPluginHost &host_;
    const int instance_;
    LineWriter &output_;
    uint32_t window_ = 0;
};

} // namespace

int NorvuDriverRun(FILE *in, FILE *out, FILE *log, const std::string &pluginPath) {
    // The writer is declared before the host so that it is destroyed after it: the callback below
    // keeps a reference to the writer, and the plug-in may still raise events while the host goes
    // down.
    LineWriter output(out);
    NorvuPluginHost host;
    std::string error;
    if (!host.load(pluginPath, error)) {
        fprintf(log, "norvu: the plug-in could not be loaded: %s\n", error.c_str());
        return 1;
    }
    const int instance = host.createInstance(NorvuWebConfig::kMimeType, kOrigin);
    if (instance == 0) {
        fprintf(log, "norvu: the plug-in made no instance\n");
        return 1;
    }
    std::shared_ptr<NorvuPageObject> callback = host.createPageObject();
    callback->setMethod(kCallbackMethod, [&output](const FB::VariantList &args) {
        // An event raised without arguments has nothing to write, and the size check must come
        // first because the next test reads the first argument.
        if (!args.empty() && !IsLogLine(args[0]))
            output.write(NorvuDriverLineEvent(args[0]));
        return FB::variant();
    });
    // The callback is in place before the first line is read, so the events of the very first call
    // are already caught.
    if (!host.setProperty(instance, "outEventCallbackObject", FB::variant(FB::JSObjectPtr(callback)), error) ||
        !host.setProperty(instance, "outEventCallbackMethod", kCallbackMethod, error)) {
        fprintf(log, "norvu: the plug-in took no out-event callback: %s\n", error.c_str());
        return 1;
    }
    Session session(host, instance, output);
    std::string text;
    bool tooLong = false;
    while (ReadLine(in, text, tooLong)) {
        // What was kept of an overlong line is only its beginning, so it is refused here and never
        // parsed. A refused line costs one error answer and the session goes on.
        if (tooLong) {
            output.write(NorvuDriverLineError("line longer than " + std::to_string(kNorvuDriverLineMaxBytes) +
                                              " bytes"));
            continue;
        }
        NorvuDriverLine line;
        if (!NorvuDriverLineParse(text, line, error)) {
            output.write(NorvuDriverLineError(error));
            continue;
        }
        session.handle(line);
    }
    session.stop();
    return 0;
}
