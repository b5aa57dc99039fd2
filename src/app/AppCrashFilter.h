// The process's crash report: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT a
// handler on an alternate stack writes "Exception_<local time>.log" (product,
// tag, memory, registers, stack words) and ".dmp" into the log folder, then
// lets the signal take its default action. Only async-signal-safe calls over
// static buffers run in the handler.
#pragma once

#include "Os/ZetTypes.h"

// dumpType 0 writes the memory map and a backtrace into ".dmp"; 1 and 2 leave
// the memory to the core the default action makes.
ZetBool AppCrashFilterInstall(const char *productName, const char *buildTag, uint32_t dumpType);
// Puts the previous actions and alternate stack back.
void AppCrashFilterUninstall(void);
