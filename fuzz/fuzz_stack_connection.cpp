// Feeds arbitrary bytes to a stack connection as framed input (or as whole
// messages), in reads of a size taken from the first byte. Every delivered
// packet is written again and must read back; the leak checker sees the rest.
#include <algorithm>
#include <cstdlib>

#include "ProtocolStack/ZetStackConnection.h"
#include "ZetFuzzHeap.h"

namespace {

void DestroyConnection(ZetTransportSocket *, ZetTransportConnection *) {}

void Delivered(ZetStackConnection *, const ZetPacket *packet, void *heap) {
    ZetString text;
    ZetStringConstructDefault(&text, static_cast<ZetAllocator *>(heap));
    if (ZetPacketSerializeDocument(packet, ZET_FALSE, ZET_TRUE, &text)) {
        ZetPacket *again = ZetPacketParse(ZetStringCStr(&text), ZetStringLength(&text), static_cast<ZetAllocator *>(heap));
        if (again == nullptr)
            abort(); // a packet this side accepted must be writable in a form it reads
        ZetPacketDestroy(again);
    }
    ZetStringDestruct(&text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize();
    if (!up || size < 2)
        return 0;
    const size_t read = size_t(data[0]) + 1;
    const bool whole = (data[1] & 1) != 0;
    data += 2;
    size -= 2;

    ZetTransportPlugIn transportTable{};
    transportTable.typeName = "FUZZ";
    transportTable.stream = 1;
    transportTable.packet = whole ? 1 : 0;
    ZetTransportSocketPlugIn socketTable{};
    socketTable.destroyConnection = DestroyConnection;
    ZetTransport transport = &transportTable; // an object: its first member points to its table
    ZetTransportSocket socket = &socketTable;
    ZetTransportConnectionPlugIn connectionTable{};
    ZetTransportConnection connection = &connectionTable;

    ZetAllocator *heap = ZetFuzzHeap();
    ZetStackConnection c;
    if (ZetStackConnectionConstructInbound(&c, nullptr, &transport, &socket, &connection, heap) == nullptr)
        return 0;
    ZetStackConnectionSetPacketHandler(&c, Delivered, heap);
    for (size_t at = 0; at < size; at += read) {
        const size_t n = std::min(read, size - at);
        // In whole-message mode each read is one message; the last byte of a read decides completeness.
        const ZetBool complete = whole ? ((data[at + n - 1] & 1) != 0 || at + n == size) : ZET_TRUE;
        if (!ZetStackConnectionProcessData(&c, data + at, n, complete))
            break;
    }
    ZetStackConnectionDestruct(&c);
    return 0;
}
