// An extension from an array of entries; a partial entry list is never returned.
#include "Signaling/ZetScelExtension.h"

ZetScelExtension *ZetScelExtensionConstruct(ZetScelExtension *extension, const ZetScelCategory *entries,
                                            ZetSizeT count, ZetAllocator *allocator) {
    // Tested before anything is constructed, so this return leaves nothing to destruct.
    if (count == 0)
        return nullptr;
    ZetScelExtensionConstructDefault(extension, allocator);
    // From here on extension is constructed, so both failure paths must destruct it: if the last
    // of 3 entries fails, the two already appended go with it.
    if (!ZetVector_ZetScelCategoryReserve(&extension->category, count)) {
        ZetScelExtensionDestruct(extension);
        return nullptr;
    }
    for (ZetSizeT i = 0; i < count; ++i) {
        if (!ZetVector_ZetScelCategoryPushBack(&extension->category, &entries[i])) {
            ZetScelExtensionDestruct(extension);
            return nullptr;
        }
    }
    return extension;
}
