// The stand-in portal on 127.0.0.1 (tests/app/http_stub.py) as the HTTP and
// SOAP tests drive it: start it, build URLs, read back the requests it saw.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <strings.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ZetTestPeer.h"

namespace {

const ZetTestPeerProgram kPython{"python3", {}, "python3 (package python3)"};
const std::string kStub = std::string(ZET_SOURCE_DIR) + "/tests/app/http_stub.py";

// One request as the stub saw it.
struct Seen {
    int connection = 0;
    std::string method, path, body;
    std::string soap; // scripted paths: "<namespace> <element> <child>=<hex text> ..." as Python read the request
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string &name) const {
        for (const auto &[k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                return v;
        return "<absent>";
    }
};

// A stand-in server: python3 tests/app/http_stub.py [arguments].
struct Stub {
    ZetTestPeerProcess process;
    int port = 0;
    int reported = 0;
    bool Start(const std::string &python, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), kStub);
        if (!process.Start(python, arguments) || !process.WaitForLine("LISTENING"))
            return false;
        std::string line;
        while (process.TryLine(&line))
            if (sscanf(line.c_str(), "LISTENING %d", &port) == 1)
                return true;
        return false;
    }
    // The answer of every request under /scripted/ from now on.
    int scripted = 0;
    bool Script(uint32_t status, const std::string &body, const std::string &location = "") {
        std::string hex;
        for (unsigned char ch : body) {
            char b[3];
            snprintf(b, sizeof b, "%02x", ch);
            hex += b;
        }
        return process.Write("ANSWER " + std::to_string(status) + " " + (location.empty() ? "-" : location) + " " +
                             hex + "\n") &&
               process.WaitForLine("SCRIPTED " + std::to_string(++scripted));
    }
    std::string Url(const std::string &scheme, const std::string &host, const std::string &path) const {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
    // The requests reported since the last call; waits for `count` of them.
    std::vector<Seen> Requests(int count = 1) {
        std::vector<Seen> seen;
        reported += count;
        EXPECT_TRUE(process.WaitForLine("END " + std::to_string(reported)));
        std::string line;
        while (process.TryLine(&line)) {
            if (line.rfind("REQUEST ", 0) == 0) {
                std::istringstream in(line.substr(8));
                Seen s;
                std::string hex;
                in >> s.connection >> s.method >> s.path >> hex;
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    s.body += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
                seen.push_back(s);
            } else if (line.rfind("SOAP ", 0) == 0 && !seen.empty()) {
                seen.back().soap = line.substr(5);
            } else if (line.rfind("HEADER ", 0) == 0 && !seen.empty()) {
                size_t tab = line.find('\t');
                if (tab != std::string::npos)
                    seen.back().headers.emplace_back(line.substr(7, tab - 7), line.substr(tab + 1));
            }
        }
        return seen;
    }
};

} // namespace
