// The norvu driver as a test runs it: a process on XDG folders and a home of
// its own (made here, removed with it) and on the synthetic device back-ends,
// fed JSON lines; its output lines are awaited by the fields they hold, within
// the peers' generous bound, never for a fixed time. Standard error goes to a
// file of its own, so standard output holds the driver's lines alone.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ZetTestPeer.h"

class NorvuDriverProcess {
  public:
    NorvuDriverProcess();
    ~NorvuDriverProcess();
    NorvuDriverProcess(const NorvuDriverProcess &) = delete;
    NorvuDriverProcess &operator=(const NorvuDriverProcess &) = delete;

    // Starts the driver at path with the arguments and the extra "NAME=value" environment.
    bool Start(const std::string &path, const std::vector<std::string> &arguments = {},
               const std::vector<std::string> &environment = {});
    // Writes the text and a newline.
    bool Send(const std::string &line);
    bool Send(const nlohmann::json &line) { return Send(line.dump()); }
    // Waits for an output line, not taken by an earlier wait, that is a JSON
    // object holding every member of fields (members of members alike); takes
    // it and gives it in found. False when the driver ended or the bound passed first.
    bool WaitFor(const nlohmann::json &fields, nlohmann::json *found = nullptr,
                 std::chrono::milliseconds bound = kZetTestPeerBound);
    // Closes its input and waits for its exit status (-1 for a signal or the bound).
    int Finish(std::chrono::milliseconds bound = kZetTestPeerBound);

    // Every whole line of standard output so far.
    std::vector<std::string> OutputLines() const;
    std::string ErrorText() const;
    const std::string &folder() const { return folder_; }

  private:
    std::string folder_;
    ZetTestPeerProcess process_;
    std::vector<bool> taken_;
};

// True when value holds every member of fields, as WaitFor matches.
bool NorvuDriverFieldsMatch(const nlohmann::json &fields, const nlohmann::json &value);
