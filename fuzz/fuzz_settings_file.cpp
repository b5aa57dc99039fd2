// A settings values file as any program could leave it: the input is written
// as a key's file and read back through the store's queries of every kind,
// then rewritten with one value more, which must parse again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppConfigurationRegistryFile.h"

namespace {

// Filled once by SetUp and then only read; each input overwrites the same values file in this
// folder.
std::string gKeyFolder;

// Runs once per process, from the static in the entry point; after a false result every input
// returns at once.
bool SetUp() {
    if (!ZetOsInitialize())
        return false;
    // A writable array, because mkdtemp replaces the X's in place and the lines below need the
    // finished name.
    char root[] = "/tmp/norvu_fuzz_settings_XXXXXX";
    if (mkdtemp(root) == nullptr)
        return false;
    AppConfigurationSetRootFolder(root);
    AppConfigurationSetKeyPath("Fuzz\\");
    // Has to be the folder the store derives from the root and key path set above, or the queries
    // would never see the input.
    gKeyFolder = std::string(root) + "/registry/HKEY_CURRENT_USER/Fuzz/2.0";
    std::string partial;
    // mkdir creates one level per call, so partial grows parent first: "/registry", then
    // "/registry/HKEY_CURRENT_USER", and so on.
    for (const char *part : {"/registry", "/HKEY_CURRENT_USER", "/Fuzz", "/2.0"}) {
        partial += part;
        mkdir((root + partial).c_str(), 0700);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = SetUp();
    if (!up)
        return 0;
    FILE *file = fopen((gKeyFolder + "/values").c_str(), "wb");
    if (file == nullptr)
        return 0;
    fwrite(data, 1, size, file);
    // Closing flushes the buffered bytes, so the queries below read the whole input.
    fclose(file);

    ZetAllocator *allocator = ZetAllocatorGetDefault();
    // Each name is asked for as every kind, whatever type the input gives it; a refused query is
    // an acceptable outcome, so results are ignored.
    for (const char *name : {"A", "User ID", "CamerasV01", "Media Low Port"}) {
        ZetVector_ZetString list;
        ZetVector_ZetStringConstructDefault(&list, allocator);
        AppConfigurationQueryValue_(name, APP_CONFIGURATION_KIND_LIST, &list, allocator);
        ZetVector_ZetStringDestruct(&list);
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        AppConfigurationQueryValue_(name, APP_CONFIGURATION_KIND_STRING, &text, allocator);
        ZetStringDestruct(&text);
        uint32_t word = 0;
        AppConfigurationQueryValue_(name, APP_CONFIGURATION_KIND_U32, &word, allocator);
        uint8_t flag = 0;
        AppConfigurationQueryValue_(name, APP_CONFIGURATION_KIND_BOOL, &flag, allocator);
        uint8_t block[64];
        // Passed by address with the block's capacity, and set again for each name.
        uint32_t length = sizeof(block);
        AppConfigurationQueryValueWithLength_(name, APP_CONFIGURATION_KIND_BINARY, block, &length, allocator);
    }

    const char *text = reinterpret_cast<const char *>(data);
    ZetBool found = ZET_FALSE;
    AppRegistryEntry entry;
    // The return value tells whether the text parses, and found whether "A" is in it, so a file
    // without "A" still goes on to the rewrite.
    if (AppRegistryFileFind(text, size, "A", &found, &entry)) {
        ZetString out;
        ZetStringConstructDefault(&out, allocator);
        const uint8_t value[4] = {1, 2, 3, 4};
        if (AppRegistryFileRewrite(text, size, "Added", APP_REGISTRY_DWORD, value, sizeof(value), &out) &&
            !AppRegistryFileFind(ZetStringCStr(&out), ZetStringLength(&out), "Added", &found, &entry))
            abort(); // a rewritten file must parse
        ZetStringDestruct(&out);
    }
    return 0;
}
