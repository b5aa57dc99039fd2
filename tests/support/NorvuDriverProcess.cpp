// The driver's test process on folders of its own.
#include "support/NorvuDriverProcess.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Runs a child process inside a temporary folder that lives as long as the object. Start points
// the child's home, XDG and temporary directories into the folder, Send feeds it lines, and
// WaitFor searches its output for a JSON line with the wanted fields. A line that satisfied one
// wait is marked in taken_ by its index, so later waits pass over it.
NorvuDriverProcess::NorvuDriverProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvu_driver.XXXXXX").string();
    // mkdtemp writes the chosen name over the Xs in pattern. On failure folder_ stays empty, which
    // Start and the destructor test for.
    if (mkdtemp(pattern.data()) != nullptr)
        folder_ = pattern;
}

NorvuDriverProcess::~NorvuDriverProcess() {
    // The child is stopped first, so that it does not write into the folder during its removal.
    process_.Stop();
    if (!folder_.empty()) {
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool NorvuDriverProcess::Start(const std::string &path, const std::vector<std::string> &arguments,
                               const std::vector<std::string> &environment) {
    if (folder_.empty())
        return false;
    ZetTestPeerOptions options;
    for (const char *name : {"home", "config", "state", "data", "cache", "tmp"})
        std::filesystem::create_directories(folder_ + "/" + name);
    options.environment = {"HOME=" + folder_ + "/home",          "XDG_CONFIG_HOME=" + folder_ + "/config",
                           "XDG_STATE_HOME=" + folder_ + "/state", "XDG_DATA_HOME=" + folder_ + "/data",
                           "XDG_CACHE_HOME=" + folder_ + "/cache", "TMPDIR=" + folder_ + "/tmp",
                           "NORVU_AUDIO_FRAMEWORK=Fake",           "NORVU_VIDEO_FRAMEWORK=Fake"};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.errorPath = folder_ + "/stderr";
    // Marks go by line index, so old ones would hide lines of the new run.
    taken_.clear();
    return process_.Start(path, arguments, options);
}

bool NorvuDriverProcess::Send(const std::string &line) { return process_.Write(line + "\n"); }

bool NorvuDriverFieldsMatch(const nlohmann::json &fields, const nlohmann::json &value) {
    // Only objects match by subset; arrays and plain values must be equal as a whole.
    // {"a":{"b":1}} matches {"a":{"b":1,"c":2},"d":3} but not {"a":{}}.
    if (!fields.is_object())
        return fields == value;
    if (!value.is_object())
        return false;
    for (const auto &[name, member] : fields.items()) {
        const auto found = value.find(name);
        if (found == value.end() || !NorvuDriverFieldsMatch(member, *found))
            return false;
    }
    return true;
}

bool NorvuDriverProcess::WaitFor(const nlohmann::json &fields, nlohmann::json *found,
                                 std::chrono::milliseconds bound) {
    return process_.WaitForLineMatching(
        [&](size_t index, const std::string &line) {
            if (index < taken_.size() && taken_[index])
                return false;
            // The false turns parse exceptions off: a line that is not JSON comes back discarded
            // and is passed over.
            const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_discarded() || !NorvuDriverFieldsMatch(fields, value))
                return false;
            if (taken_.size() <= index)
                taken_.resize(index + 1);
            taken_[index] = true;
            if (found != nullptr)
                *found = value;
            return true;
        },
        bound);
}

int NorvuDriverProcess::Finish(std::chrono::milliseconds bound) {
    // A child that reads its input to the end would otherwise keep waiting for more while this
    // waits for it.
    process_.CloseInput();
    return process_.Wait(bound);
}

std::vector<std::string> NorvuDriverProcess::OutputLines() const {
    std::vector<std::string> lines;
    std::istringstream text(process_.Output());
    std::string line;
    while (std::getline(text, line))
        lines.push_back(line);
    // A last line without its newline is not whole yet.
    const std::string all = process_.Output();
    if (!all.empty() && all.back() != '\n' && !lines.empty())
        lines.pop_back();
    return lines;
}

std::string NorvuDriverProcess::ErrorText() const {
    std::ifstream file(folder_ + "/stderr");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
