// Runs an outside tool (xmllint, python3, ...) once over texts that are each
// written to a temporary file, so tests can have documents checked by readers
// nobody on the team wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The command gets the file paths appended; returns its exit status and what it printed.
inline std::pair<int, std::string> ZetRunToolOnDocuments(const std::vector<std::string> &documents,
                                                          const std::string &command) {
    std::string paths;
    std::vector<std::string> files;
    for (const std::string &document : documents) {
        char path[] = "/tmp/zet_tool_run_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, document.data(), document.size()), ssize_t(document.size()));
        close(fd);
        files.push_back(path);
        paths += std::string(" ") + path;
    }
    std::string printed;
    FILE *p = popen((command + paths + " 2>&1").c_str(), "r");
    char buffer[512];
    size_t n;
    while (p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
        printed.append(buffer, n);
    int status = p != nullptr ? pclose(p) : -1;
    for (const std::string &f : files)
        unlink(f.c_str());
    return {status, printed};
}
