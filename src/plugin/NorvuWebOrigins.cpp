// The allowed page origins, read from the user's config folder at each test.
#include "plugin/NorvuWebOrigins.h"

#include <cstdlib>
#include <fstream>

#include "plugin/NorvuWebConfig.h"

namespace {

// Text made up only of blanks, tabs and line ends comes back empty. For " ab " the first kept
// index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
std::string Trim(const std::string &text) {
    const char *space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

std::string NorvuWebOriginsFilePath() {
    std::string folder;
    const char *config = std::getenv("XDG_CONFIG_HOME");
    // The base directory rules ignore a relative XDG path.
    if (config != nullptr && config[0] == '/')
        folder = config;
    else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        folder = std::string(home) + "/.config";
    else
        return {};
    return folder + "/norvu/NorvuWeb/allowed-origins";
}

bool NorvuWebOriginsIsAllowed(const std::string &origin) {
    if (origin.empty())
        return false;
    if (origin == NorvuWebConfig::kLocalOrigin)
        return true;
    const std::string path = NorvuWebOriginsFilePath();
    if (path.empty())
        return false;
    std::ifstream file(path);
    std::string line;
    // A list that cannot be opened fails the first getline, so the loop is skipped and the origin
    // is refused.
    while (std::getline(file, line)) {
        // Without a '#', find gives npos and substr keeps the whole line. Trimming after the cut
        // also drops the blanks before a '#'.
        line = Trim(line.substr(0, line.find('#')));
        if (!line.empty() && line == origin)
            return true;
    }
    return false;
}
