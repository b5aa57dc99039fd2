// The norvu driver's session: the plug-in module loaded through the host
// layer with one instance on the local origin, page lines read from one
// stream and answers and out-events written as lines to another. Out-events
// are written from the browser thread and answers from the reading thread;
// one lock keeps each line whole. The engine's own log lines, which it also
// raises as out-events, are left to its console on standard error.
#pragma once

#include <cstdio>
#include <string>

// Runs until the end of input, then stops the engine and unloads the plug-in:
// 0, or 1 when the plug-in could not be loaded or made no instance.
int NorvuDriverRun(FILE *in, FILE *out, FILE *log, const std::string &pluginPath);
