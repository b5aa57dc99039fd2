/*
 * Checks the transport manager, the counted start of the transport module and the wrapper
 * functions that call through a plug-in table. The manager tests register small transports by type
 * name and read the captured log as well as the results. In them the log capture comes first, then
 * the module, then the manager. The wrapper tests leave table entries null and expect a fixed
 * answer or a fallback instead of a jump through the null entry.
 */
#include <gtest/gtest.h>

#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"
#include "ZetTransportTestSupport.h"

namespace {

// A plug-in that fills only the transport table's name and flags.
struct BareTransport {
    ZetTransportPlugIn table{};
    // Points into this same object, so a BareTransport has to stay where it was built while a
    // manager holds a pointer to object.
    ZetTransport object = &table;
    explicit BareTransport(const char *name) { table.typeName = name; }
};

TEST(TransportManager, RegisterLookUpAndUnregister) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    ZetTestAllocator allocator;
    ZetTransportManager manager;
    ASSERT_NE(ZetTransportManagerConstruct(&manager, allocator), nullptr);
    BareTransport tcp("TCP"), udp("UDP");

    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "UDP"), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "No transport registered for type UDP"), 1u);

    EXPECT_TRUE(ZetTransportManagerRegisterTransport(&manager, &tcp.object));
    EXPECT_TRUE(ZetTransportManagerRegisterTransport(&manager, &udp.object));
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "TCP"), &tcp.object);
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "UDP"), &udp.object);

    ZetTransportManagerUnregisterTransport(&manager, &tcp.object);
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "TCP"), nullptr);
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "UDP"), &udp.object);
    ZetTransportManagerUnregisterTransport(&manager, &tcp.object);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Unregister failed: type TCP not registered"), 1u);

    // UDP is still registered at this point, so Destruct must drop its entry while the transport
    // itself stays with the test, on whose stack it lives.
    ZetTransportManagerDestruct(&manager);
}

TEST(TransportManager, SecondTransportUnderTakenNameChangesNothing) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    ZetTestAllocator allocator;
    ZetTransportManager manager;
    ASSERT_NE(ZetTransportManagerConstruct(&manager, allocator), nullptr);
    BareTransport first("TCP"), second("TCP");

    ASSERT_TRUE(ZetTransportManagerRegisterTransport(&manager, &first.object));
    EXPECT_FALSE(ZetTransportManagerRegisterTransport(&manager, &second.object));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Transport TCP already registered."), 1u);
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "TCP"), &first.object);

    // Removal compares the object as well as the name. If the name alone decided, second would
    // push out first, which is still in use.
    ZetTransportManagerUnregisterTransport(&manager, &second.object);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Unregister failed: Not the transport registered for type TCP"), 1u);
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "TCP"), &first.object);
    ZetTransportManagerDestruct(&manager);
}

TEST(TransportManager, RegistrationFailsCleanlyWithoutMemory) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    ZetTestAllocator allocator;
    ZetTransportManager manager;
    ASSERT_NE(ZetTransportManagerConstruct(&manager, allocator), nullptr);
    BareTransport tcp("TCP");
    allocator.failNext(1); // the key text
    EXPECT_FALSE(ZetTransportManagerRegisterTransport(&manager, &tcp.object));
    EXPECT_EQ(ZetTransportManagerGetTransport(&manager, "TCP"), nullptr);
    // Success on the retry shows that the failed call left no entry behind, as a leftover name
    // would be refused as already registered.
    EXPECT_TRUE(ZetTransportManagerRegisterTransport(&manager, &tcp.object));
    ZetTransportManagerDestruct(&manager);
}

// Two starts need two stops. After the first stop the global manager and its UDP entry are still
// there; after the second the manager is null. The last check needs a process in which nobody else
// holds the module at that moment.
TEST(TransportModule, StartsCountedWithCategoriesAndGlobalManager) {
    ASSERT_TRUE(ZetTransportInitialize());
    ASSERT_TRUE(ZetTransportInitialize());
    ZetTransportManager *global = ZetTransportManagerGetGlobal();
    ASSERT_NE(global, nullptr);
    EXPECT_NE(ZetLogGetCategoryId("ZetTransport"), ZET_LOG_CATEGORY_INVALID);
    EXPECT_NE(ZetLogGetCategoryId("ZetSocketEngine"), ZET_LOG_CATEGORY_INVALID);
    EXPECT_NE(ZetLogGetCategoryId("ZetTransportManager"), ZET_LOG_CATEGORY_INVALID);
    BareTransport udp("UDP");
    EXPECT_TRUE(ZetTransportManagerRegisterTransport(global, &udp.object));
    ZetTransportUninitialize();
    EXPECT_EQ(ZetTransportManagerGetTransport(ZetTransportManagerGetGlobal(), "UDP"), &udp.object);
    // udp lives on this test's stack, so its entry is taken out before the last stop tears the
    // global manager down.
    ZetTransportManagerUnregisterTransport(global, &udp.object);
    ZetTransportUninitialize();
    EXPECT_EQ(ZetTransportManagerGetGlobal(), nullptr);
}

// ---- Wrappers over empty entries ----

TEST(TransportWrappers, EmptyEntriesGiveTheirFixedAnswers) {
    ZetTransportSocketPlugIn socketTable{};
    ZetTransportSocket socket = &socketTable;
    ZetTransportConnectionPlugIn connectionTable{};
    ZetTransportConnection connection = &connectionTable;
    // A marker: the getters that return false must not write to it, and the last check of the test
    // finds 7 again.
    int32_t value = 7;
    int32_t status = 9;
    ZetBool flag = ZET_FALSE;
    char text[8] = "x";
    ZetTransportAddress address;

    EXPECT_FALSE(ZetTransportSocketStart(&socket, nullptr));
    EXPECT_EQ(ZetTransportSocketCreateConnection(&socket, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CLOSED);
    EXPECT_FALSE(ZetTransportSocketGetLocalAddress(&socket, &address));
    EXPECT_FALSE(ZetTransportSocketGetSendBufferSize(&socket, &value));
    EXPECT_FALSE(ZetTransportSocketSetReceiveBufferSize(&socket, 1));
    EXPECT_FALSE(ZetTransportSocketGetPrecedence(&socket, &value));
    EXPECT_FALSE(ZetTransportSocketSetPrecedence(&socket, 46));
    // Without a check entry an address counts as compatible, the one socket call here that answers
    // true.
    EXPECT_TRUE(ZetTransportSocketIsAddressCompatible(&socket, nullptr));
    ZetTransportSocketStop(&socket);
    ZetTransportSocketDestroyConnection(&socket, &connection);

    // A connection that reports no state counts as connected, and one without a no-delay entry
    // says that no-delay is on. Setting it to false is also accepted, though no entry acts on it.
    EXPECT_EQ(ZetTransportConnectionGetState(&connection), ZET_TRANSPORT_CONNECTION_CONNECTED);
    EXPECT_TRUE(ZetTransportConnectionGetNoDelay(&connection, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(ZetTransportConnectionSetNoDelay(&connection, ZET_FALSE));
    EXPECT_FALSE(ZetTransportConnectionSetPrecedence(&connection, 46));
    EXPECT_FALSE(ZetTransportConnectionGetPrecedence(&connection, &value));
    EXPECT_FALSE(ZetTransportConnectionSend(&connection, "a", 1));
    EXPECT_FALSE(ZetTransportConnectionSendMsg(&connection, nullptr, 0));
    EXPECT_FALSE(ZetTransportConnectionGetRemoteAddress(&connection, &address));
    EXPECT_FALSE(ZetTransportConnectionSetSendBufferSize(&connection, 1));
    EXPECT_EQ(ZetTransportConnectionGetAddressAsStr(&connection, text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "");
    ZetTransportConnectionShutDown(&connection);
    EXPECT_EQ(value, 7);
}

// A transport without a pair entry: the pair comes from two CreateSocket calls.
struct CountingTransport {
    ZetTransport object = &table; // first: the object is the transport
    ZetTransportPlugIn table{};
    int created = 0;
    int destroyed = 0;
    int failAt = -1; // the CreateSocket call (0-based) that fails
    ZetTransportSocketPlugIn socketTable{};
    ZetTransportSocket sockets[2] = {&socketTable, &socketTable};

    CountingTransport() {
        table.typeName = "PAIR";
        table.createSocket = [](ZetTransport *t, const ZetTransportAddress *) -> ZetTransportSocket * {
            auto *self = reinterpret_cast<CountingTransport *>(t);
            // The count before the increment is the 0-based call number, so calls 0 and 1 hand out
            // sockets[0] and sockets[1].
            const int n = self->created++;
            return n == self->failAt ? nullptr : &self->sockets[n % 2];
        };
        table.destroySocket = [](ZetTransport *t, ZetTransportSocket *) {
            ++reinterpret_cast<CountingTransport *>(t)->destroyed;
        };
    }
};

TEST(TransportWrappers, PairWithoutPairEntryUndoesTheFirstSocket) {
    struct Case {
        int failAt;
        bool result;
        int destroyed;
    };
    // Call numbers start at 0, so -1 fails none. With 0 the first socket fails and there is
    // nothing to destroy; with 1 the second fails and the first must be destroyed, which gives one
    // destroy call and a null first.
    for (const Case &c : {Case{-1, true, 0}, Case{0, false, 0}, Case{1, false, 1}}) {
        CountingTransport t;
        t.failAt = c.failAt;
        ZetTransportSocket *first = nullptr;
        ZetTransportSocket *second = nullptr;
        EXPECT_EQ(ZetTransportCreateSocketPair(&t.object, nullptr, nullptr, &first, &second), c.result) << c.failAt;
        EXPECT_EQ(t.destroyed, c.destroyed) << c.failAt;
        if (c.result) {
            EXPECT_EQ(first, &t.sockets[0]);
            EXPECT_EQ(second, &t.sockets[1]);
        } else {
            EXPECT_EQ(first, nullptr) << c.failAt;
        }
    }
}

} // namespace
