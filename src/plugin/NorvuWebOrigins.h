// Which page origins may script the plug-in: the host's local origin and the
// origins listed, one a line ('#' starts a comment), in the file
// "norvu/NorvuWeb/allowed-origins" of the user's XDG config folder. The engine
// signs in, calls and reads every log line, so an unknown page gets nothing.
#pragma once

#include <string>

// The list file's path; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string NorvuWebOriginsFilePath();
// True for the local origin and for an origin listed in the file, compared exactly.
bool NorvuWebOriginsIsAllowed(const std::string &origin);
