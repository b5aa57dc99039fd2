// Table constructors and calling wrappers of the transport plug-in interface,
// the transport manager and the transport module's start. Empty table entries
// answer fixed values here, so plug-ins fill only what they support.
#include "transport/ZetTransport.h"

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetString.h"
#include "Os/ZetUtils.h"
#include "transport/ZetNetworkInterfaceManager.h"
#include "transport/ZetTransportAddress.h"
#include "transport/ZetTransportLog.h"

// Calls transports, sockets, connections and receivers through tables of function pointers, and
// keeps a locked list of transports found by type name. A handle points at a table pointer: a
// wrapper reads the entry through it and passes the same handle on, from which the plug-in can
// find its own record. A plug-in fills its tables with the constructors and registers its
// transport; a user gets the transport by name, creates sockets from it and connections from
// those. The global manager exists only between the module's start and its stop, and its accessor
// gives null outside that span.
ZetLogCategory gZetTransportManagerLogCategory = ZET_LOG_CATEGORY_INVALID;

// Fills the caller's storage by position, so the argument list, the braces and the struct's fields
// must keep one order. The table keeps the typeName pointer, which the manager reads again when
// the transport is unregistered, so the text must live as long as the table is in use.
ZetTransportPlugIn *ZetTransportPlugInConstruct(
    ZetTransportPlugIn *table, ZetTransportCreateSocketFunction createSocket,
    ZetTransportCreateSocketPairFunction createSocketPair, ZetTransportDestroySocketFunction destroySocket,
    ZetTransportAddressDefaultHook addressDefault, ZetTransportAddressFromSocketAddressHook addressFromSocketAddress,
    ZetTransportAddressFromStringHook addressFromString, ZetTransportCopyPlugInDataFunction copyPlugInData,
    ZetTransportDestructPlugInDataFunction destructPlugInData, ZetTransportAddressAsStringFunction addressAsString,
    const char *typeName, uint8_t stream, uint8_t datagram, uint8_t packet) {
    *table = {createSocket,      createSocketPair, destroySocket,      addressDefault,  addressFromSocketAddress,
              addressFromString, copyPlugInData,   destructPlugInData, addressAsString, typeName,
              stream,            datagram,         packet};
    return table;
}

// Several parameters share a type, such as the getters of the send and receive buffer sizes, so
// two swapped arguments would still compile. Pass null for an operation the plug-in lacks; the
// socket wrappers below then answer for it.
ZetTransportSocketPlugIn *ZetTransportSocketPlugInConstruct(
    ZetTransportSocketPlugIn *table, ZetTransportSocketStartFunction start, ZetTransportSocketStopFunction stop,
    ZetTransportSocketCreateConnectionFunction createConnection,
    ZetTransportSocketDestroyConnectionFunction destroyConnection, ZetTransportSocketGetAddressFunction getLocalAddress,
    ZetTransportSocketGetValueFunction getSendBufferSize, ZetTransportSocketSetValueFunction setSendBufferSize,
    ZetTransportSocketGetValueFunction getReceiveBufferSize, ZetTransportSocketSetValueFunction setReceiveBufferSize,
    ZetTransportSocketGetValueFunction getPrecedence, ZetTransportSocketSetValueFunction setPrecedence,
    ZetTransportSocketIsAddressCompatibleFunction isAddressCompatible) {
    *table = {start,
              stop,
              createConnection,
              destroyConnection,
              getLocalAddress,
              getSendBufferSize,
              setSendBufferSize,
              getReceiveBufferSize,
              setReceiveBufferSize,
              getPrecedence,
              setPrecedence,
              isAddressCompatible};
    return table;
}

// Same positional rule as the socket table: a new entry has to be added at the same place in the
// struct, the parameters and the braces. Null is allowed for any entry, because the connection
// wrappers test each one before calling it.
ZetTransportConnectionPlugIn *ZetTransportConnectionPlugInConstruct(
    ZetTransportConnectionPlugIn *table, ZetTransportConnectionGetStateFunction getState,
    ZetTransportConnectionShutDownFunction shutDown, ZetTransportConnectionSendFunction send,
    ZetTransportConnectionSendMsgFunction sendMsg, ZetTransportConnectionGetAddressFunction getLocalAddress,
    ZetTransportConnectionGetAddressFunction getRemoteAddress,
    ZetTransportConnectionGetAddressAsStrFunction getAddressAsStr,
    ZetTransportConnectionGetValueFunction getSendBufferSize, ZetTransportConnectionSetValueFunction setSendBufferSize,
    ZetTransportConnectionGetValueFunction getReceiveBufferSize,
    ZetTransportConnectionSetValueFunction setReceiveBufferSize, ZetTransportConnectionGetValueFunction getPrecedence,
    ZetTransportConnectionSetValueFunction setPrecedence, ZetTransportConnectionGetFlagFunction getNoDelay,
    ZetTransportConnectionSetFlagFunction setNoDelay) {
    *table = {getState,
              shutDown,
              send,
              sendMsg,
              getLocalAddress,
              getRemoteAddress,
              getAddressAsStr,
              getSendBufferSize,
              setSendBufferSize,
              getReceiveBufferSize,
              setReceiveBufferSize,
              getPrecedence,
              setPrecedence,
              getNoDelay,
              setNoDelay};
    return table;
}

// Unlike the other tables, an entry here may be null only if its event is never delivered, because
// the receiver wrappers call straight through without a test.
ZetTransportReceiverPlugIn *ZetTransportReceiverPlugInConstruct(
    ZetTransportReceiverPlugIn *table, ZetTransportReceiverNewConnectionFunction newConnection,
    ZetTransportReceiverConnectCompleteFunction connectComplete,
    ZetTransportReceiverConnectionClosedFunction connectionClosed,
    ZetTransportReceiverProcessDataFunction processData, ZetTransportReceiverProcessPacketFunction processPacket) {
    *table = {newConnection, connectComplete, connectionClosed, processData, processPacket};
    return table;
}

// ---- Transport wrappers ----

ZetTransportSocket *ZetTransportCreateSocket(ZetTransport *transport, const ZetTransportAddress *local) {
    // The table is reached through two pointers because the handle is the address of the plug-in's
    // table field. In the TCP transport that field sits inside a larger record, so the handle
    // passed on is enough to find the rest.
    return (*transport)->createSocket != nullptr ? (*transport)->createSocket(transport, local) : nullptr;
}

// Uses the plug-in's own pair creation when there is one, and otherwise builds the pair from two
// single sockets, giving the caller both or neither.
ZetBool ZetTransportCreateSocketPair(ZetTransport *transport, const ZetTransportAddress *first,
                                     const ZetTransportAddress *second, ZetTransportSocket **firstSocket,
                                     ZetTransportSocket **secondSocket) {
    if ((*transport)->createSocketPair != nullptr)
        return (*transport)->createSocketPair(transport, first, second, firstSocket, secondSocket);
    *firstSocket = ZetTransportCreateSocket(transport, first);
    // Nothing has been created yet, so there is nothing to undo. secondSocket has not been written
    // at this point, so callers should read the outputs only after a true result.
    if (*firstSocket == nullptr)
        return ZET_FALSE;
    *secondSocket = ZetTransportCreateSocket(transport, second);
    // The first socket already exists here and must be destroyed, or it would leak, since a false
    // result tells the caller that it owns nothing. Both outputs are null on this path.
    if (*secondSocket == nullptr) {
        ZetTransportDestroySocket(transport, *firstSocket);
        *firstSocket = nullptr;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetTransportDestroySocket(ZetTransport *transport, ZetTransportSocket *socket) {
    // An empty entry makes this a no-op. The void wrappers test by hand because CallOr needs a
    // result value to fall back on.
    if ((*transport)->destroySocket != nullptr)
        (*transport)->destroySocket(transport, socket);
}

// ---- Socket wrappers ----

namespace {

// Calls an optional entry, or answers `absent` when the plug-in left it empty.
template <class Object, class Entry, class... Args>
auto CallOr(Object *object, Entry entry, decltype(entry(object, std::declval<Args>()...)) absent, Args... args) {
    // The type of `absent` comes from the entry's own return type and takes no part in deduction,
    // so a constant such as ZET_FALSE converts to it and both branches agree. The arguments are
    // taken by value, which suits the pointers and small integers passed here.
    return entry != nullptr ? entry(object, args...) : absent;
}

} // namespace

// A plug-in without a start entry reports failure, so a caller never takes such a socket for a
// running one.
ZetBool ZetTransportSocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
    return CallOr(socket, (*socket)->start, ZET_FALSE, receiver);
}

void ZetTransportSocketStop(ZetTransportSocket *socket) {
    if ((*socket)->stop != nullptr)
        (*socket)->stop(socket);
}

ZetTransportConnection *ZetTransportSocketCreateConnection(ZetTransportSocket *socket,
                                                           const ZetTransportAddress *remote, void *userData,
                                                           int32_t *status) {
    // The status is set along with the null result, so a caller that looks only at the status sees
    // a closed connection instead of an unset variable.
    if ((*socket)->createConnection == nullptr) {
        *status = ZET_TRANSPORT_CONNECTION_CLOSED;
        return nullptr;
    }
    return (*socket)->createConnection(socket, remote, userData, status);
}

void ZetTransportSocketDestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection) {
    if ((*socket)->destroyConnection != nullptr)
        (*socket)->destroyConnection(socket, connection);
}

// With no entry the answer is false and the address is left as it was, so it may be read only
// after a true result.
ZetBool ZetTransportSocketGetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address) {
    return CallOr(socket, (*socket)->getLocalAddress, ZET_FALSE, address);
}

// The size and precedence getters of sockets and connections share one rule: an empty entry gives
// false and does not touch the output. A caller that ignores the result would read whatever the
// variable held before.
ZetBool ZetTransportSocketGetSendBufferSize(ZetTransportSocket *socket, int32_t *size) {
    return CallOr(socket, (*socket)->getSendBufferSize, ZET_FALSE, size);
}

// False from a setter can mean that the plug-in has no such option as well as that setting it
// failed; the caller cannot tell the two apart.
ZetBool ZetTransportSocketSetSendBufferSize(ZetTransportSocket *socket, int32_t size) {
    return CallOr(socket, (*socket)->setSendBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportSocketGetReceiveBufferSize(ZetTransportSocket *socket, int32_t *size) {
    return CallOr(socket, (*socket)->getReceiveBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportSocketSetReceiveBufferSize(ZetTransportSocket *socket, int32_t size) {
    return CallOr(socket, (*socket)->setReceiveBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportSocketGetPrecedence(ZetTransportSocket *socket, int32_t *precedence) {
    return CallOr(socket, (*socket)->getPrecedence, ZET_FALSE, precedence);
}

ZetBool ZetTransportSocketSetPrecedence(ZetTransportSocket *socket, int32_t precedence) {
    return CallOr(socket, (*socket)->setPrecedence, ZET_FALSE, precedence);
}

// The fallback is true here, unlike in the other socket wrappers: a plug-in that gives no check
// accepts every address, so one with limits on its addresses must fill this entry.
ZetBool ZetTransportSocketIsAddressCompatible(ZetTransportSocket *socket, const ZetTransportAddress *address) {
    return CallOr(socket, (*socket)->isAddressCompatible, ZET_TRUE, address);
}

// ---- Connection wrappers ----

int32_t ZetTransportConnectionGetState(ZetTransportConnection *connection) {
    // A plug-in that does not track state counts as connected, so callers that wait for this state
    // before sending are not held up. The cast gives both branches the same type.
    return (*connection)->getState != nullptr ? (*connection)->getState(connection)
                                              : int32_t(ZET_TRANSPORT_CONNECTION_CONNECTED);
}

void ZetTransportConnectionShutDown(ZetTransportConnection *connection) {
    if ((*connection)->shutDown != nullptr)
        (*connection)->shutDown(connection);
}

// False is also the answer when the table has no send entry, so it does not always mean that a
// retry could succeed.
ZetBool ZetTransportConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
    return CallOr(connection, (*connection)->send, ZET_FALSE, data, length);
}

// This does not fall back on the plain send entry when sendMsg is empty; a plug-in that wants both
// calls to work must fill both.
ZetBool ZetTransportConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers,
                                      ZetSizeT count) {
    return CallOr(connection, (*connection)->sendMsg, ZET_FALSE, buffers, count);
}

ZetBool ZetTransportConnectionGetLocalAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    return CallOr(connection, (*connection)->getLocalAddress, ZET_FALSE, address);
}

ZetBool ZetTransportConnectionGetRemoteAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    return CallOr(connection, (*connection)->getRemoteAddress, ZET_FALSE, address);
}

// Without an entry the result is an empty string and 0. The size test keeps the terminator inside
// the buffer: with size 1 the single byte becomes the terminator, and with size 0 the buffer is
// not touched at all.
ZetSizeT ZetTransportConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size) {
    if ((*connection)->getAddressAsStr != nullptr)
        return (*connection)->getAddressAsStr(connection, buffer, size);
    if (size != 0)
        buffer[0] = '\0';
    return 0;
}

ZetBool ZetTransportConnectionGetSendBufferSize(ZetTransportConnection *connection, int32_t *size) {
    return CallOr(connection, (*connection)->getSendBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportConnectionSetSendBufferSize(ZetTransportConnection *connection, int32_t size) {
    return CallOr(connection, (*connection)->setSendBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportConnectionGetReceiveBufferSize(ZetTransportConnection *connection, int32_t *size) {
    return CallOr(connection, (*connection)->getReceiveBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportConnectionSetReceiveBufferSize(ZetTransportConnection *connection, int32_t size) {
    return CallOr(connection, (*connection)->setReceiveBufferSize, ZET_FALSE, size);
}

ZetBool ZetTransportConnectionGetPrecedence(ZetTransportConnection *connection, int32_t *precedence) {
    return CallOr(connection, (*connection)->getPrecedence, ZET_FALSE, precedence);
}

ZetBool ZetTransportConnectionSetPrecedence(ZetTransportConnection *connection, int32_t precedence) {
    return CallOr(connection, (*connection)->setPrecedence, ZET_FALSE, precedence);
}

// The fallback writes the output and succeeds, unlike the other getters: a transport without this
// option is reported as sending without delay.
ZetBool ZetTransportConnectionGetNoDelay(ZetTransportConnection *connection, ZetBool *flag) {
    if ((*connection)->getNoDelay != nullptr)
        return (*connection)->getNoDelay(connection, flag);
    *flag = ZET_TRUE;
    return ZET_TRUE;
}

// With no entry this returns true for either flag and changes nothing, so callers that set the
// option on every connection need no special case for such a transport.
ZetBool ZetTransportConnectionSetNoDelay(ZetTransportConnection *connection, ZetBool flag) {
    return CallOr(connection, (*connection)->setNoDelay, ZET_TRUE, flag);
}

// ---- Receiver wrappers ----

void *ZetTransportReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                        ZetTransportConnection *connection, ZetTransport *transport) {
    // The four event wrappers and this one require a filled entry. The pointer that the receiver
    // returns here is handed back to the transport unchanged.
    return (*receiver)->newConnection(receiver, socket, connection, transport);
}

void ZetTransportReceiverConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                         void *userData, ZetBool success) {
    (*receiver)->connectComplete(receiver, connection, userData, success);
}

void ZetTransportReceiverConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                          void *userData) {
    (*receiver)->connectionClosed(receiver, connection, userData);
}

void ZetTransportReceiverProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                     void *userData, const uint8_t *data, ZetSizeT length, void *reserved,
                                     const ZetSocketListenerPacketInfo *packetInfo) {
    (*receiver)->processData(receiver, connection, userData, data, length, reserved, packetInfo);
}

// No connection or userData comes with a packet, so the receiver has only the socket, the
// transport and the source address to tell where it belongs.
void ZetTransportReceiverProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                       const uint8_t *data, ZetSizeT length, ZetTransport *transport,
                                       const ZetTransportAddress *source,
                                       const ZetSocketListenerPacketInfo *packetInfo) {
    (*receiver)->processPacket(receiver, socket, data, length, transport, source, packetInfo);
}

// ---- Transport manager ----

namespace {

// One registration: the entry owns its key string but only borrows the transport, which the
// manager never destroys.
struct ManagerEntry {
    ZetString key;
    ZetTransport *transport;
};

} // namespace

// Tells the vector how to handle an entry whose key owns memory. A plain byte copy would leave two
// entries freeing the same string.
template <> struct ZetElementTraits<ManagerEntry> {
    // Constructs into raw storage, while assign below overwrites an entry that is already live.
    // False reports that the string could not be copied.
    static bool copy(ManagerEntry *dst, const ManagerEntry *src) {
        dst->transport = src->transport;
        return ZetStringConstructCopy(&dst->key, &src->key) != nullptr;
    }
    static void destroy(ManagerEntry *x) { ZetStringDestruct(&x->key); }
    static bool assign(ManagerEntry *dst, const ManagerEntry *src) {
        dst->transport = src->transport;
        return ZetStringAssign(&dst->key, &src->key) != nullptr;
    }
    // Equality and order look at the key alone, so two entries with the same name are equal even
    // if their transports differ.
    static bool equal(const ManagerEntry *a, const ManagerEntry *b) { return ZetStringEqual(&a->key, &b->key); }
    static bool less(const ManagerEntry *a, const ManagerEntry *b) { return ZetStringCompare(&a->key, &b->key) < 0; }
};

// Keeps the vector type out of the manager's own struct, which holds only a pointer to this map.
struct ZetTransportManagerMap {
    ZetVector<ManagerEntry> entries;
};

namespace {

// The caller must hold the manager's lock, and the pointer is good only until the vector next
// changes, since that may move the entries. Registration refuses duplicates, so the first match is
// the only one.
ManagerEntry *Find(ZetTransportManager *manager, const ZetString *key) {
    for (ManagerEntry *e = manager->map->entries.begin; e != manager->map->entries.end; ++e)
        if (ZetStringEqual(&e->key, key))
            return e;
    return nullptr;
}

// The key text, built with the manager's allocator; destructs itself.
struct Key {
    Key(ZetTransportManager *manager, const char *name) {
        ok = ZetStringConstructCStr(&text, name, manager->allocator) != nullptr;
    }
    ~Key() {
        // A text whose construction failed must not be destructed, so the outcome is remembered in
        // ok; callers test it before they use the text.
        if (ok)
            ZetStringDestruct(&text);
    }
    // A copied Key would share the string and free it a second time.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ZetString text{};
    bool ok;
};

ZetTransportManager gGlobalManager;
// Tells whether gGlobalManager holds a constructed manager; until it is set, that storage must not
// be used.
ZetBool gGlobalManagerBuilt = ZET_FALSE;
int32_t gTransportInitCount = 0;

} // namespace

ZetTransportManager *ZetTransportManagerConstruct(ZetTransportManager *manager, ZetAllocator *allocator) {
    manager->allocator = allocator;
    manager->map = static_cast<ZetTransportManagerMap *>(ZetAllocatorAllocate(allocator, sizeof(ZetTransportManagerMap)));
    // On failure the mutex has not been constructed yet, so a manager whose construction returned
    // null must not be destructed.
    if (manager->map == nullptr)
        return nullptr;
    ZetContainers::VectorConstructDefault(&manager->map->entries, allocator);
    ZetMutexConstruct(&manager->lock);
    return manager;
}

// Takes no lock, so no other thread may still be using the manager. The key strings go with the
// vector, which must be destructed before the memory that holds it is released; the registered
// transports are left alone.
void ZetTransportManagerDestruct(ZetTransportManager *manager) {
    ZetContainers::VectorDestruct(&manager->map->entries);
    ZetAllocatorDeallocate(manager->allocator, manager->map, sizeof(ZetTransportManagerMap));
    manager->map = nullptr;
    ZetMutexDestruct(&manager->lock);
}

// Adds the transport under its table's type name; the first holder of a name keeps it. If A is
// registered as "TCP" and B then tries the same name, B gets a warning and false, and lookups
// still give A.
ZetBool ZetTransportManagerRegisterTransport(ZetTransportManager *manager, ZetTransport *transport) {
    const char *name = (*transport)->typeName;
    // Built before the lock is taken, so this allocation does not hold up other threads. Locals
    // are destroyed in reverse order, so the lock is also released before the key text is freed.
    Key key(manager, name);
    if (!key.ok)
        return ZET_FALSE;
    // The duplicate check and the insertion share one hold of the lock; otherwise two threads
    // could both find the name free and both add it.
    ZetMutexGuard lock(&manager->lock);
    if (Find(manager, &key.text) != nullptr) {
        ZET_LOG_WARNING(gZetTransportManagerLogCategory, "Transport %s already registered.", name);
        return ZET_FALSE;
    }
    // This entry only borrows the key's string. The vector makes its own copy through the traits,
    // and the Key destructor frees the original on every path.
    const ManagerEntry entry{key.text, transport};
    if (!ZetContainers::VectorPushBack(&manager->map->entries, &entry)) {
        ZET_LOG_ERROR(gZetTransportManagerLogCategory, "Could not register transport %s", name);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Does not destroy the transport, which stays with its owner. Unregister before destroying it, or
// the manager would go on handing out a dangling pointer.
void ZetTransportManagerUnregisterTransport(ZetTransportManager *manager, ZetTransport *transport) {
    const char *name = (*transport)->typeName;
    Key key(manager, name);
    if (!key.ok)
        return;
    ZetMutexGuard lock(&manager->lock);
    ManagerEntry *entry = Find(manager, &key.text);
    if (entry == nullptr) {
        ZET_LOG_WARNING(gZetTransportManagerLogCategory, "Unregister failed: type %s not registered", name);
        return;
    }
    // A matching name is not enough. If A holds "TCP", a call with B, whose registration was
    // refused, finds A's entry and must leave it in place.
    if (entry->transport != transport) {
        ZET_LOG_WARNING(gZetTransportManagerLogCategory,
                        "Unregister failed: Not the transport registered for type %s", name);
        return;
    }
    ZetContainers::VectorErase(&manager->map->entries, entry, nullptr);
}

// Compares against the C string directly, so a lookup needs no temporary key and cannot fail for
// lack of memory. The lock covers only the search: the caller must make sure that the transport
// outlives its use of the returned pointer.
ZetTransport *ZetTransportManagerGetTransport(ZetTransportManager *manager, const char *typeName) {
    ZetMutexGuard lock(&manager->lock);
    for (ManagerEntry *e = manager->map->entries.begin; e != manager->map->entries.end; ++e)
        if (ZetStringEqualCStr(&e->key, typeName))
            return e->transport;
    ZET_LOG_ERROR(gZetTransportManagerLogCategory, "No transport registered for type %s", typeName);
    return nullptr;
}

// Gives null before the module has started and after it has stopped, so callers must be ready for
// that.
ZetTransportManager *ZetTransportManagerGetGlobal(void) {
    return gGlobalManagerBuilt ? &gGlobalManager : nullptr;
}

// ---- Module ----

namespace {

// Gives the registration the signature that the init table expects. It always succeeds, so a
// logging problem cannot stop the module from starting.
ZetBool RegisterCategories(void) {
    // A refused category only sends records to the unknown category.
    ZetTransportLogRegisterCategories();
    return ZET_TRUE;
}

ZetBool ManagerInitialize(void) {
    // The category is registered before the manager is built, so it is in place for the manager's
    // first log record.
    gZetTransportManagerLogCategory =
        ZetLogRegisterCategory("ZetTransportManager", "The manager of transport plug-ins.");
    if (ZetTransportManagerConstruct(&gGlobalManager, ZetAllocatorGetDefault()) == nullptr)
        return ZET_FALSE;
    // Set only after construction has succeeded, so the accessor never hands out a half-built
    // manager.
    gGlobalManagerBuilt = ZET_TRUE;
    return ZET_TRUE;
}

void ManagerUninitialize(void) {
    // Cleared before the manager is destructed, so later calls to the accessor get null. Pointers
    // fetched earlier become invalid, so their users must have finished by now.
    gGlobalManagerBuilt = ZET_FALSE;
    ZetTransportManagerDestruct(&gGlobalManager);
}

// Sockets, adapter addresses and QoS need no start here.
const ZetInitTableEntry kTransportInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {RegisterCategories, nullptr},
    {ZetNetworkInterfaceManagerInitialize, ZetNetworkInterfaceManagerUninitialize},
    {ManagerInitialize, ManagerUninitialize},
};

} // namespace

// The table's order matters: the manager comes last, after the utilities, the OS layer and the log
// categories. A new step belongs after the rows it relies on.
ZetBool ZetTransportInitialize(void) {
    return ZetInitTableInitializeCounted(kTransportInitTable, ZET_COUNTOF(kTransportInitTable), &gTransportInitCount);
}

// Must be given the same table and counter as the start, because the counter is the state the two
// calls share.
void ZetTransportUninitialize(void) {
    ZetInitTableUninitializeCounted(kTransportInitTable, ZET_COUNTOF(kTransportInitTable), &gTransportInitCount);
}
