// Reads arbitrary bytes as a capability description (under the one-record root
// of the generated test support) and, when it binds, translates it into the
// session model with UDP and TCP registered, then writes it back; the sanitizers
// check memory, the allocator counts leaks.
#include <cstdlib>

#include "ZetFuzzHeap.h"
#include "Signaling/ZetScelTranslation.h"
#include "ZetScelTestRandom.h"

namespace {

struct NamedTransport {
    ZetTransportPlugIn table{};
    ZetTransport object = &table;
    explicit NamedTransport(const char *name) { table.typeName = name; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize() && ZetTransportInitialize();
    static ZetAllocator &allocator = *ZetFuzzCountingHeap();
    static NamedTransport udp("UDP"), tcp("TCP");
    static ZetTransportManager *manager = [] {
        ZetTransportManager *m = new ZetTransportManager;
        ZetTransportManagerConstruct(m, &allocator);
        ZetTransportManagerRegisterTransport(m, &udp.object);
        ZetTransportManagerRegisterTransport(m, &tcp.object);
        return m;
    }();
    if (!up)
        return 0;
    const int before = gZetFuzzLiveBlocks;
    auto *scel = static_cast<ZetScelCapabilities *>(
        ZetXsdParserParseBuffer(data, size, &ZetScelTestRandom::kZetScelCapabilitiesSchema, &allocator));
    if (scel != nullptr) {
        ZetCapabilities c;
        if (ZetCapabilitiesConstructFromScel(&c, scel, manager, &allocator) != nullptr) {
            ZetScelCapabilities back;
            if (ZetScelCapabilitiesConstructFromGeneric(&back, &c, &allocator) != nullptr)
                ZetScelCapabilitiesDestruct(&back);
            ZetCapabilitiesDestruct(&c);
        }
        ZetXsdGen::Destroy<ZetScelCapabilities>(scel, &allocator);
    }
    if (gZetFuzzLiveBlocks != before)
        abort();
    return 0;
}
