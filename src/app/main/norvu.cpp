// The command-line driver: brings the base layer up with a console log
// consumer on standard error, then plays a page to the browser plug-in:
// page lines in on standard input, answers and out-events out on standard
// output (NorvuDriver.h), until the end of input. Its one optional argument
// is the log setting; anything else gets the usage and exit status 2.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppLogCategory.h"
#include "app/AppLogSettings.h"
#include "app/main/NorvuDriver.h"

namespace {

enum NorvuExit { NORVU_EXIT_OK = 0, NORVU_EXIT_FAILED = 1, NORVU_EXIT_USAGE = 2 };

const char kDefaultLevels[] = "fatal error warning info";

const char kUsage[] =
    "usage: norvu [LOG-SETTING]\n"
    "       norvu --help\n"
    "\n"
    "Loads the browser plug-in as a page on the local origin would and plays\n"
    "that page: reads page lines on standard input, one JSON object a line,\n"
    "and writes answers and out-events on standard output, one a line; the\n"
    "log goes to standard error. The end of input stops the engine.\n"
    "  {\"call\": \"start\"}   {\"call\": \"stop\"}   {\"call\": \"isStarted\"}\n"
    "  {\"call\": \"sendEvent\", \"event\": {\"type\": \"InEvent...\", ...}}\n"
    "  {\"call\": \"sendRequest\", \"request\": {\"type\": \"Request...\", ...}}\n"
    "  {\"get\": NAME}   {\"set\": NAME, \"value\": VALUE}\n"
    "  {\"window\": \"attach\"|\"resize\"|\"detach\", \"width\": W, \"height\": H}\n"
    "Out: {\"return\": VALUE}, {\"event\": OBJECT}, or {\"error\": TEXT} for a\n"
    "line it cannot take (it reads on).\n"
    "\n"
    "LOG-SETTING picks the driver's log records shown, as words separated by\n"
    "blanks or commas (default \"fatal error warning info\"); the engine logs at\n"
    "the plug-in's own setting:\n"
    "  LEVEL           that level and every more severe one, in every category;\n"
    "                  from the most severe: fatal error warning info debug\n"
    "  =LEVEL          that level alone\n"
    "  LEVEL@CATEGORY  in that category only (the driver's own is App)\n"
    "  !LEVEL          takes that level away\n"
    "  sent, enter     the sent/received and the enter/leave traces\n"
    "  all, none       every record, or none\n"
    "Example: norvu \"warning =debug@App\" shows warnings and worse, and the debug\n"
    "records of App, but no info records.\n"
    "\n"
    "NORVU_PLUGIN names the plug-in module to load (default: the one built with\n"
    "the driver); the engine trusts the base certificate bundle beside it.\n";

int Usage(FILE *stream, int status) {
    fputs(kUsage, stream);
    return status;
}

// Applies the setting to the console. The log files its own complaint
// about a bad text under its unknown category; the driver says it plainly
// instead, so the console is out of the list while the text is applied.
bool Configure(ZetLogConsumer *console, const char *levels) {
    ZetLogRemoveConsumer(console);
    const ZetBool applied = ZetLogConsumerConfigure(console, levels, ZET_FALSE);
    ZetLogAddConsumer(console);
    if (applied) {
        char described[256];
        ZetLogConsumerDescribe(console, described, sizeof described);
        ZET_LOG_DEBUG(AppLogCategory(), "Console log takes \"%s\"", described);
    }
    return applied != ZET_FALSE;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return Usage(stdout, NORVU_EXIT_OK);
    // A setting may start with '-' ("-info" takes info away), so only
    // "--" marks an option.
    if (argc > 2) {
        fprintf(stderr, "norvu: unexpected argument \"%s\"\n", argv[2]);
        return Usage(stderr, NORVU_EXIT_USAGE);
    }
    if (argc == 2 && strncmp(argv[1], "--", 2) == 0) {
        fprintf(stderr, "norvu: unknown option \"%s\"\n", argv[1]);
        return Usage(stderr, NORVU_EXIT_USAGE);
    }
    const char *levels = argc > 1 ? argv[1] : kDefaultLevels;

    if (!ZetLogInitialize()) {
        fprintf(stderr, "norvu: the log failed to start\n");
        return NORVU_EXIT_FAILED;
    }
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    // The engine's console listener: its printer writes to standard error.
    AppConsolePrinterEnable(ZET_TRUE);
    ZetLogConsumer console;
    AppConsoleLogListenerConstruct(&console, &heap);
    // Failures of the base layer's own start reach the console; the caller's
    // text applies once every category it may name is registered.
    ZetLogConsumerConfigure(&console, "fatal error warning", ZET_FALSE);
    ZetLogAddConsumer(&console);
    int status = NORVU_EXIT_FAILED;
    if (!ZetOsInitialize()) {
        fprintf(stderr, "norvu: the base layer failed to start\n");
    } else {
        AppLogRegisterCategory();
        if (!Configure(&console, levels)) {
            fprintf(stderr, "norvu: bad log setting \"%s\": an unknown level or category\n", levels);
            status = Usage(stderr, NORVU_EXIT_USAGE);
        } else {
            char version[32];
            ZetVersionFormat(ZetVersionGet(), version, sizeof version);
            ZET_LOG_INFO(AppLogCategory(), "Base layer up, version %s", version);
            // A reader that goes away ends the writes, not the process: the engine still stops.
            signal(SIGPIPE, SIG_IGN);
            const char *plugin = getenv("NORVU_PLUGIN");
            status = NorvuDriverRun(stdin, stdout, stderr,
                                    plugin != nullptr && plugin[0] != '\0' ? plugin : NORVU_DRIVER_PLUGIN);
            ZET_LOG_INFO(AppLogCategory(), "Base layer going down");
        }
        ZetOsUninitialize();
    }
    ZetLogRemoveConsumer(&console);
    ZetLogConsumerDestruct(&console);
    AppConsolePrinterEnable(ZET_FALSE);
    ZetMemoryAllocatorDestruct(&heap);
    ZetLogUninitialize();
    return status;
}
