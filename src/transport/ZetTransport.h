// The transport plug-in interface. Every transport (TCP, UDP and the ones
// stacked on them) is used through four function tables; a transport, socket,
// connection or receiver object begins with a pointer to its table, and the
// wrappers below call through it, answering fixed values for empty entries.
// Receiver entries run on the loop thread of the reporting socket; the
// transport manager maps type names ("TCP", "UDP", "TLS") to transports.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "transport/ZetSocket.h"
#include "transport/ZetSocketEngine.h"

// The header uses addresses only through pointers, so it compiles without this struct's
// definition. Code that declares an address by value needs the definition as well.
struct ZetTransportAddress;
// The four table structs are declared ahead because handles and tables depend on each other: a
// handle type is a pointer to a table, and the function types stored in that table take handles as
// parameters.
struct ZetTransportPlugIn;
struct ZetTransportSocketPlugIn;
struct ZetTransportConnectionPlugIn;
struct ZetTransportReceiverPlugIn;

// The objects: each is (or begins with) a pointer to its table.
typedef const struct ZetTransportPlugIn *ZetTransport;
// The typedef is already the pointer to the const table, so a ZetTransportSocket * handle is a
// pointer to a pointer and a call has the form (*socket)->start(socket, receiver). An
// implementation keeps the table pointer as its first member, so that the handle's address is also
// the address of its own larger struct and an entry can cast back to it. Moving that member breaks
// every call through the handle.
typedef const struct ZetTransportSocketPlugIn *ZetTransportSocket;
typedef const struct ZetTransportConnectionPlugIn *ZetTransportConnection;
// Calls through this table run the other way: the user of a transport supplies it and the
// transport side calls it. A transport stacked on another one meets both directions, as receiver
// of the lower sockets and as provider of sockets and connections to its own user.
typedef const struct ZetTransportReceiverPlugIn *ZetTransportReceiver;

// Connection states (GetState) and CreateConnection statuses.
enum {
    // Zero is the closed or failed value, and the same numbers serve as state and as creation
    // status, so renumbering them affects both uses as well as any test against zero.
    ZET_TRANSPORT_CONNECTION_CLOSED = 0, // also: CreateConnection failed
    ZET_TRANSPORT_CONNECTION_CONNECTED = 1,
    ZET_TRANSPORT_CONNECTION_CONNECTING = 2, // ConnectComplete follows
};

// Transport table entries.
typedef ZetTransportSocket *(*ZetTransportCreateSocketFunction)(ZetTransport *transport,
                                                                const struct ZetTransportAddress *local);
// The result is a single ZetBool for both sockets, which come back through the two output
// pointers. There is no result for half a pair.
typedef ZetBool (*ZetTransportCreateSocketPairFunction)(ZetTransport *transport, const struct ZetTransportAddress *first,
                                                        const struct ZetTransportAddress *second,
                                                        ZetTransportSocket **firstSocket,
                                                        ZetTransportSocket **secondSocket);
// A socket goes back to the transport that created it, which is why the transport is passed along:
// the socket table itself has no destroy entry.
typedef void (*ZetTransportDestroySocketFunction)(ZetTransport *transport, ZetTransportSocket *socket);
// This hook and the two after it work on address storage supplied by the caller and return an
// address pointer instead of a ZetBool.
typedef struct ZetTransportAddress *(*ZetTransportAddressDefaultHook)(ZetTransport *transport,
                                                                     struct ZetTransportAddress *address);
typedef struct ZetTransportAddress *(*ZetTransportAddressFromSocketAddressHook)(ZetTransport *transport,
                                                                               struct ZetTransportAddress *address,
                                                                               const ZetSocketAddress *socketAddress);
// The length travels separately from the text, so an implementation takes its bound from length
// and does not rely on a terminating zero.
typedef struct ZetTransportAddress *(*ZetTransportAddressFromStringHook)(ZetTransport *transport,
                                                                        struct ZetTransportAddress *address,
                                                                        const char *text, ZetSizeT length);
// The plug-in data hangs off an address and its layout is known to the transport alone, so copying
// an address has to go through this entry. The source stays const, and what is set up for the
// destination is the destination's own to release through the destruct entry.
typedef ZetBool (*ZetTransportCopyPlugInDataFunction)(ZetTransport *transport, struct ZetTransportAddress *destination,
                                                      const struct ZetTransportAddress *source, void *sourceData);
// Counterpart of the copy entry: a transport that attaches data to its addresses needs both,
// otherwise copies cannot be made or released correctly.
typedef void (*ZetTransportDestructPlugInDataFunction)(ZetTransport *transport, struct ZetTransportAddress *address,
                                                       void *data);
typedef ZetSizeT (*ZetTransportAddressAsStringFunction)(ZetTransport *transport,
                                                        const struct ZetTransportAddress *address, char *buffer,
                                                        ZetSizeT size);

// Objects point at this table instead of holding a copy, so it must outlive the transports that
// use it. The member order is also the parameter order of ZetTransportPlugInConstruct; a new entry
// has to be added to both, and to each positional initializer.
typedef struct ZetTransportPlugIn {
    ZetTransportCreateSocketFunction createSocket;
    ZetTransportCreateSocketPairFunction createSocketPair; // null for stream transports
    ZetTransportDestroySocketFunction destroySocket;
    ZetTransportAddressDefaultHook addressDefault;
    ZetTransportAddressFromSocketAddressHook addressFromSocketAddress;
    ZetTransportAddressFromStringHook addressFromString;
    ZetTransportCopyPlugInDataFunction copyPlugInData;
    ZetTransportDestructPlugInDataFunction destructPlugInData;
    ZetTransportAddressAsStringFunction addressAsString;
    // This string is the lookup key in the transport manager, so two transports with equal names
    // cannot be registered side by side. It has to stay valid as long as the table does.
    const char *typeName; // the name it is registered under
    uint8_t stream;       // connection-oriented byte stream
    uint8_t datagram;     // sockets deliver packets with a source through ProcessPacket
    uint8_t packet;
} ZetTransportPlugIn;

// Socket table entries.
typedef ZetBool (*ZetTransportSocketStartFunction)(ZetTransportSocket *socket, ZetTransportReceiver *receiver);
typedef void (*ZetTransportSocketStopFunction)(ZetTransportSocket *socket);
// The pointer alone cannot tell a finished connection from a pending one, hence the separate
// status. With status 2 (connecting) the caller waits for ConnectComplete before treating the
// connection as usable. userData is the value that the receiver entries hand back with this
// connection's events.
typedef ZetTransportConnection *(*ZetTransportSocketCreateConnectionFunction)(
    ZetTransportSocket *socket, const struct ZetTransportAddress *remote, void *userData, int32_t *status);
// Destruction is a socket entry because the connection table has none: it offers a shutdown, which
// ends the traffic, but giving up the object goes through the socket it belongs to.
typedef void (*ZetTransportSocketDestroyConnectionFunction)(ZetTransportSocket *socket,
                                                            ZetTransportConnection *connection);
typedef ZetBool (*ZetTransportSocketGetAddressFunction)(ZetTransportSocket *socket,
                                                        struct ZetTransportAddress *address);
// One getter type serves both buffer sizes and the precedence, so the compiler accepts these
// entries in each other's place. Check their order by hand when filling a table.
typedef ZetBool (*ZetTransportSocketGetValueFunction)(ZetTransportSocket *socket, int32_t *value);
typedef ZetBool (*ZetTransportSocketSetValueFunction)(ZetTransportSocket *socket, int32_t value);
typedef ZetBool (*ZetTransportSocketIsAddressCompatibleFunction)(ZetTransportSocket *socket,
                                                                 const struct ZetTransportAddress *address);

typedef struct ZetTransportSocketPlugIn {
    // The receiver is handed over here and by no other socket entry, so events have nowhere to go
    // until the socket is started.
    ZetTransportSocketStartFunction start;
    ZetTransportSocketStopFunction stop;
    ZetTransportSocketCreateConnectionFunction createConnection;
    ZetTransportSocketDestroyConnectionFunction destroyConnection;
    ZetTransportSocketGetAddressFunction getLocalAddress;
    ZetTransportSocketGetValueFunction getSendBufferSize;
    ZetTransportSocketSetValueFunction setSendBufferSize;
    ZetTransportSocketGetValueFunction getReceiveBufferSize;
    ZetTransportSocketSetValueFunction setReceiveBufferSize;
    ZetTransportSocketGetValueFunction getPrecedence;
    ZetTransportSocketSetValueFunction setPrecedence; // DSCP, also for connections made later
    ZetTransportSocketIsAddressCompatibleFunction isAddressCompatible;
} ZetTransportSocketPlugIn;

// Connection table entries.
typedef int32_t (*ZetTransportConnectionGetStateFunction)(ZetTransportConnection *connection);
typedef void (*ZetTransportConnectionShutDownFunction)(ZetTransportConnection *connection);
// The result is one ZetBool without a byte count, so a partly accepted write cannot be reported to
// the caller.
typedef ZetBool (*ZetTransportConnectionSendFunction)(ZetTransportConnection *connection, const void *data,
                                                      ZetSizeT length);
// The buffers go out in order as one stream write (one datagram on UDP).
typedef ZetBool (*ZetTransportConnectionSendMsgFunction)(ZetTransportConnection *connection,
                                                         const ZetSocketBuffer *buffers, ZetSizeT count);
// The local and remote getters share this type, so swapping the two entries in a table compiles
// without a diagnostic and shows up only as wrong addresses.
typedef ZetBool (*ZetTransportConnectionGetAddressFunction)(ZetTransportConnection *connection,
                                                            struct ZetTransportAddress *address);
typedef ZetSizeT (*ZetTransportConnectionGetAddressAsStrFunction)(ZetTransportConnection *connection, char *buffer,
                                                                  ZetSizeT size);
typedef ZetBool (*ZetTransportConnectionGetValueFunction)(ZetTransportConnection *connection, int32_t *value);
typedef ZetBool (*ZetTransportConnectionSetValueFunction)(ZetTransportConnection *connection, int32_t value);
// Flags have their own pair of types because they pass a ZetBool, where sizes and precedence pass
// an int32_t.
typedef ZetBool (*ZetTransportConnectionGetFlagFunction)(ZetTransportConnection *connection, ZetBool *flag);
typedef ZetBool (*ZetTransportConnectionSetFlagFunction)(ZetTransportConnection *connection, ZetBool flag);

typedef struct ZetTransportConnectionPlugIn {
    ZetTransportConnectionGetStateFunction getState;
    // Shutting down does not release the connection. The user still hands it to the socket's
    // destroyConnection afterwards.
    ZetTransportConnectionShutDownFunction shutDown; // graceful: after queued data
    ZetTransportConnectionSendFunction send;
    ZetTransportConnectionSendMsgFunction sendMsg;
    ZetTransportConnectionGetAddressFunction getLocalAddress;
    ZetTransportConnectionGetAddressFunction getRemoteAddress;
    ZetTransportConnectionGetAddressAsStrFunction getAddressAsStr; // the remote address's text
    ZetTransportConnectionGetValueFunction getSendBufferSize;
    ZetTransportConnectionSetValueFunction setSendBufferSize;
    ZetTransportConnectionGetValueFunction getReceiveBufferSize;
    ZetTransportConnectionSetValueFunction setReceiveBufferSize;
    ZetTransportConnectionGetValueFunction getPrecedence;
    ZetTransportConnectionSetValueFunction setPrecedence;
    ZetTransportConnectionGetFlagFunction getNoDelay;
    ZetTransportConnectionSetFlagFunction setNoDelay;
} ZetTransportConnectionPlugIn;

// Receiver table entries, called on the reporting socket's loop thread.
// NewConnection returns the connection's user data; null rejects it.
typedef void *(*ZetTransportReceiverNewConnectionFunction)(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                                           ZetTransportConnection *connection,
                                                           ZetTransport *transport);
// Ends the pending phase of a connection whose creation returned the connecting status; success
// tells whether it was established. A connection reported as connected at creation needs no such
// call.
typedef void (*ZetTransportReceiverConnectCompleteFunction)(ZetTransportReceiver *receiver,
                                                            ZetTransportConnection *connection, void *userData,
                                                            ZetBool success);
// The peer closed or the connection failed; the user still destroys it.
typedef void (*ZetTransportReceiverConnectionClosedFunction)(ZetTransportReceiver *receiver,
                                                             ZetTransportConnection *connection, void *userData);
// reserved is always null; packetInfo may be null.
typedef void (*ZetTransportReceiverProcessDataFunction)(ZetTransportReceiver *receiver,
                                                        ZetTransportConnection *connection, void *userData,
                                                        const uint8_t *data, ZetSizeT length, void *reserved,
                                                        const ZetSocketListenerPacketInfo *packetInfo);
// Data and source are valid only during the call.
typedef void (*ZetTransportReceiverProcessPacketFunction)(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                                          const uint8_t *data, ZetSizeT length,
                                                          ZetTransport *transport,
                                                          const struct ZetTransportAddress *source,
                                                          const ZetSocketListenerPacketInfo *packetInfo);

// Receivers fill all five entries (a stream-only receiver a ProcessPacket that does nothing).
typedef struct ZetTransportReceiverPlugIn {
    // The returned pointer does two jobs: null refuses the connection, and any other value becomes
    // the userData of its later events. A receiver with no data of its own to attach must
    // therefore still return something other than null to accept.
    ZetTransportReceiverNewConnectionFunction newConnection;
    ZetTransportReceiverConnectCompleteFunction connectComplete;
    ZetTransportReceiverConnectionClosedFunction connectionClosed;
    ZetTransportReceiverProcessDataFunction processData;
    // Unlike processData, this entry gets a socket and a source address, with no connection or
    // user data. A receiver that needs state for each peer has to find it from the source, and
    // must copy the bytes and the address if it wants them after returning.
    ZetTransportReceiverProcessPacketFunction processPacket;
} ZetTransportReceiverPlugIn;

// The map type stays incomplete here, so users can hold the manager by value but reach its
// contents only through the functions below.
struct ZetTransportManagerMap;

// Type name -> transport, guarded by its lock.
typedef struct ZetTransportManager {
    ZetAllocator *allocator;
    // Guards the map and not the transports found in it. A pointer returned by a lookup is used
    // after the call has ended, when this lock no longer covers it.
    ZetMutex lock;
    struct ZetTransportManagerMap *map;
} ZetTransportManager;

// "ZetTransportManager": set when the module starts.
extern ZetLogCategory gZetTransportManagerLogCategory;

// Table constructors for stacked transports: store the entries in order.
ZetTransportPlugIn *ZetTransportPlugInConstruct(
    ZetTransportPlugIn *table, ZetTransportCreateSocketFunction createSocket,
    ZetTransportCreateSocketPairFunction createSocketPair, ZetTransportDestroySocketFunction destroySocket,
    ZetTransportAddressDefaultHook addressDefault, ZetTransportAddressFromSocketAddressHook addressFromSocketAddress,
    ZetTransportAddressFromStringHook addressFromString, ZetTransportCopyPlugInDataFunction copyPlugInData,
    ZetTransportDestructPlugInDataFunction destructPlugInData, ZetTransportAddressAsStringFunction addressAsString,
    const char *typeName, uint8_t stream, uint8_t datagram, uint8_t packet);
// Arguments are matched by position. getSendBufferSize, getReceiveBufferSize and getPrecedence
// have one type, and so do their three setters, so exchanged arguments compile and quietly answer
// the wrong question. The caller provides the table's storage and keeps it alive while sockets
// point to it.
ZetTransportSocketPlugIn *ZetTransportSocketPlugInConstruct(
    ZetTransportSocketPlugIn *table, ZetTransportSocketStartFunction start, ZetTransportSocketStopFunction stop,
    ZetTransportSocketCreateConnectionFunction createConnection,
    ZetTransportSocketDestroyConnectionFunction destroyConnection, ZetTransportSocketGetAddressFunction getLocalAddress,
    ZetTransportSocketGetValueFunction getSendBufferSize, ZetTransportSocketSetValueFunction setSendBufferSize,
    ZetTransportSocketGetValueFunction getReceiveBufferSize, ZetTransportSocketSetValueFunction setReceiveBufferSize,
    ZetTransportSocketGetValueFunction getPrecedence, ZetTransportSocketSetValueFunction setPrecedence,
    ZetTransportSocketIsAddressCompatibleFunction isAddressCompatible);
// The same hazard is larger here: besides the int32_t getters and setters, getLocalAddress and
// getRemoteAddress are neighbours of one type.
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
    ZetTransportConnectionSetFlagFunction setNoDelay);
// A receiver built this way must pass all five functions, because the receiver wrappers do not
// test for empty entries and a null one would be called.
ZetTransportReceiverPlugIn *ZetTransportReceiverPlugInConstruct(
    ZetTransportReceiverPlugIn *table, ZetTransportReceiverNewConnectionFunction newConnection,
    ZetTransportReceiverConnectCompleteFunction connectComplete,
    ZetTransportReceiverConnectionClosedFunction connectionClosed,
    ZetTransportReceiverProcessDataFunction processData, ZetTransportReceiverProcessPacketFunction processPacket);

// Transport wrappers.
ZetTransportSocket *ZetTransportCreateSocket(ZetTransport *transport, const struct ZetTransportAddress *local);
// The transport's pair entry, or two CreateSocket calls; a failed second
// socket destroys the first and clears both outputs.
ZetBool ZetTransportCreateSocketPair(ZetTransport *transport, const struct ZetTransportAddress *first,
                                     const struct ZetTransportAddress *second, ZetTransportSocket **firstSocket,
                                     ZetTransportSocket **secondSocket);
// Pass the transport that created the socket, since the call goes through that transport's own
// table.
void ZetTransportDestroySocket(ZetTransport *transport, ZetTransportSocket *socket);

// Socket wrappers; empty getters and setters give false, an empty
// IsAddressCompatible true.
ZetBool ZetTransportSocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver);
// Stop ends what Start began but does not free the socket; that remains the job of
// ZetTransportDestroySocket.
void ZetTransportSocketStop(ZetTransportSocket *socket);
// status: ZET_TRANSPORT_CONNECTION_CLOSED (failed), _CONNECTED or _CONNECTING.
ZetTransportConnection *ZetTransportSocketCreateConnection(ZetTransportSocket *socket,
                                                           const struct ZetTransportAddress *remote, void *userData,
                                                           int32_t *status);
// The user gives the connection up; the transport frees it when it can.
void ZetTransportSocketDestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection);
// Constructs *address; destruct it after a true result.
ZetBool ZetTransportSocketGetLocalAddress(ZetTransportSocket *socket, struct ZetTransportAddress *address);
// False can come from an empty entry or from the entry itself, and the caller cannot tell which.
// Do not use *size after a false result.
ZetBool ZetTransportSocketGetSendBufferSize(ZetTransportSocket *socket, int32_t *size);
ZetBool ZetTransportSocketSetSendBufferSize(ZetTransportSocket *socket, int32_t size);
ZetBool ZetTransportSocketGetReceiveBufferSize(ZetTransportSocket *socket, int32_t *size);
ZetBool ZetTransportSocketSetReceiveBufferSize(ZetTransportSocket *socket, int32_t size);
ZetBool ZetTransportSocketGetPrecedence(ZetTransportSocket *socket, int32_t *precedence);
// DSCP is a six-bit field of the IP header, so meaningful values run from 0 to 63, although the
// parameter type admits far more.
ZetBool ZetTransportSocketSetPrecedence(ZetTransportSocket *socket, int32_t precedence);
// Because an empty entry answers true, a transport that can reach only some addresses, for example
// those of one IP family, has to fill this entry in order to turn the others down.
ZetBool ZetTransportSocketIsAddressCompatible(ZetTransportSocket *socket, const struct ZetTransportAddress *address);

// Connection wrappers; an empty GetState reads connected, empty no-delay
// entries read true, other empty entries give false (0 for the text).
int32_t ZetTransportConnectionGetState(ZetTransportConnection *connection);
void ZetTransportConnectionShutDown(ZetTransportConnection *connection);
ZetBool ZetTransportConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length);
// Lets a caller send a header and a payload without first joining them in one block: buffers of 4
// and 100 bytes leave a UDP connection as one datagram of 104 bytes. The array order is the order
// on the wire.
ZetBool ZetTransportConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers,
                                      ZetSizeT count);
ZetBool ZetTransportConnectionGetLocalAddress(ZetTransportConnection *connection, struct ZetTransportAddress *address);
ZetBool ZetTransportConnectionGetRemoteAddress(ZetTransportConnection *connection,
                                               struct ZetTransportAddress *address);
// A result of 0 may just mean that the transport leaves the entry empty, so test it before reading
// the buffer.
ZetSizeT ZetTransportConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size);
ZetBool ZetTransportConnectionGetSendBufferSize(ZetTransportConnection *connection, int32_t *size);
ZetBool ZetTransportConnectionSetSendBufferSize(ZetTransportConnection *connection, int32_t size);
ZetBool ZetTransportConnectionGetReceiveBufferSize(ZetTransportConnection *connection, int32_t *size);
ZetBool ZetTransportConnectionSetReceiveBufferSize(ZetTransportConnection *connection, int32_t size);
ZetBool ZetTransportConnectionGetPrecedence(ZetTransportConnection *connection, int32_t *precedence);
ZetBool ZetTransportConnectionSetPrecedence(ZetTransportConnection *connection, int32_t precedence);
ZetBool ZetTransportConnectionGetNoDelay(ZetTransportConnection *connection, ZetBool *flag);
// A true result does not prove that an option was changed, since a transport without this entry
// also answers true. That differs from the buffer size and precedence setters, where an empty
// entry counts as failure.
ZetBool ZetTransportConnectionSetNoDelay(ZetTransportConnection *connection, ZetBool flag);

// Receiver wrappers: every entry is called unconditionally.
void *ZetTransportReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                        ZetTransportConnection *connection, ZetTransport *transport);
// userData is the pointer that was given to ZetTransportSocketCreateConnection for this
// connection, so the receiver can find its own object without a lookup.
void ZetTransportReceiverConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                         void *userData, ZetBool success);
// Reporting the close does not free anything on the user's behalf: the connection pointer still
// has to go to ZetTransportSocketDestroyConnection.
void ZetTransportReceiverConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                          void *userData);
// Callers pass null for reserved, and a receiver must be ready for a null packetInfo.
void ZetTransportReceiverProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                     void *userData, const uint8_t *data, ZetSizeT length, void *reserved,
                                     const ZetSocketListenerPacketInfo *packetInfo);
void ZetTransportReceiverProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                       const uint8_t *data, ZetSizeT length, ZetTransport *transport,
                                       const struct ZetTransportAddress *source,
                                       const ZetSocketListenerPacketInfo *packetInfo);

// Transport manager. The process-wide one exists while the module is up.
ZetTransportManager *ZetTransportManagerConstruct(ZetTransportManager *manager, ZetAllocator *allocator);
// Transports are not created by the manager but registered by their owners, so tearing down the
// manager is separate from ending the transports themselves.
void ZetTransportManagerDestruct(ZetTransportManager *manager);
// False (with a record) when the type name is taken; the registered one stays.
ZetBool ZetTransportManagerRegisterTransport(ZetTransportManager *manager, ZetTransport *transport);
// Takes the transport instead of a name; the name it was registered under is in its table, so the
// table must still be valid at this point.
void ZetTransportManagerUnregisterTransport(ZetTransportManager *manager, ZetTransport *transport);
// The interface has no call to give the result back and no use count, so whoever unregisters and
// ends a transport must first make sure that nobody still works with a pointer obtained here.
ZetTransport *ZetTransportManagerGetTransport(ZetTransportManager *manager, const char *typeName);
// Do not keep the result beyond the module's last ZetTransportUninitialize, which ends the
// manager's lifetime.
ZetTransportManager *ZetTransportManagerGetGlobal(void);

// The transport module: counted; registers the log categories and builds the
// process-wide manager.
ZetBool ZetTransportInitialize(void);
// Balances one successful ZetTransportInitialize. After two initializations the first call here
// leaves the module up, with the count going from 2 to 1, and the second takes it down together
// with the process-wide manager.
void ZetTransportUninitialize(void);
