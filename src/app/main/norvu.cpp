// The command-line driver: brings the engine's base modules up through their
// initialisation tables, reports the engine version and takes them down again.
#include <cstdio>

#include "Os/ZetInit.h"

namespace {
const ZetInitTableEntry kDriverModules[] = {
    {ZetVersionInitialize, nullptr},
};
int32_t gDriverCounter = 0;
} // namespace

int main() {
    if (!ZetInitTableInitializeCounted(kDriverModules, ZET_COUNTOF(kDriverModules), &gDriverCounter)) {
        fprintf(stderr, "norvu: the engine modules failed to start\n");
        return 1;
    }
    char version[32];
    ZetVersionFormat(ZetVersionGet(), version, sizeof version);
    printf("%s\n", version);
    ZetInitTableUninitializeCounted(kDriverModules, ZET_COUNTOF(kDriverModules), &gDriverCounter);
    return 0;
}
