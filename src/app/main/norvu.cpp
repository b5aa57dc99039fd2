// The command-line driver: brings the engine's base layer up with a console
// log consumer on standard error, prints the engine version on standard output
// and takes the layer down again. The optional argument is the consumer's
// configuration text (default "fatal error warning info").
#include <cstdio>

#include "NorvuConsoleLog.h"
#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppLogCategory.h"

int main(int argc, char **argv) {
    const char *levels = argc > 1 ? argv[1] : "fatal error warning info";
    if (!ZetLogInitialize()) {
        fprintf(stderr, "norvu: the log failed to start\n");
        return 1;
    }
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetLogConsumer console;
    NorvuConsoleLogConstruct(&console, stderr, &heap);
    // Failures of the base layer's own start reach the console; the caller's
    // text applies once every category it may name is registered.
    ZetLogConsumerConfigure(&console, "fatal error warning", ZET_FALSE);
    ZetLogAddConsumer(&console);
    int status = 1;
    if (!ZetOsInitialize()) {
        fprintf(stderr, "norvu: the base layer failed to start\n");
    } else {
        AppLogRegisterCategory();
        if (!ZetLogConsumerConfigure(&console, levels, ZET_FALSE)) {
            fprintf(stderr, "norvu: bad log levels and categories \"%s\"\n", levels);
            status = 2;
        } else {
            char version[32];
            ZetVersionFormat(ZetVersionGet(), version, sizeof version);
            ZET_LOG_INFO(AppLogCategory(), "Base layer up, version %s", version);
            printf("%s\n", version);
            ZET_LOG_INFO(AppLogCategory(), "Base layer going down");
            status = 0;
        }
        ZetOsUninitialize();
    }
    ZetLogRemoveConsumer(&console);
    NorvuConsoleLogDestruct(&console);
    ZetMemoryAllocatorDestruct(&heap);
    ZetLogUninitialize();
    return status;
}
