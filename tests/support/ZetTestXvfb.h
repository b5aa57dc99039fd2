// An Xvfb server of 1280 × 720 for the tests that need a real X server.
#pragma once

#include <X11/Xlib.h>

#include <cstdio>
#include <string>

#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

// Starts xvfb in server on a free display and connects to it: the client
// connection (null when no start worked) with *name set to ":<n>".
// Servers started side by side can pick the same free display and the loser
// cannot listen on it: such a start is tried again.
inline Display *ZetTestXvfbStart(ZetTestPeerProcess *server, const std::string &xvfb, std::string *name) {
    Display *client = nullptr;
    for (int attempt = 0; attempt < 5 && client == nullptr; ++attempt) {
        server->Stop();
        if (!server->Start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}))
            return nullptr;
        // The display number arrives on the output the server's notes share:
        // only a line of digits is it.
        std::string line;
        if (!ZetTestWaitUntil([&] {
                return server->TryLine(&line) && !line.empty() &&
                       line.find_first_not_of("0123456789") == std::string::npos;
            }))
            continue;
        *name = ":" + line;
        client = XOpenDisplay(name->c_str());
    }
    return client;
}

// A program's standard output, run with DISPLAY set to the test's server.
inline std::string ZetTestXvfbRun(const std::string &display, const std::string &program,
                                  const std::string &arguments) {
    std::string command = "DISPLAY=" + display + " " + program + " " + arguments + " 2>/dev/null";
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    return output;
}
