// The framework's initialiser table and the process-wide framework loop.
#include "appframework/ZetAppFramework.h"

#include <array>
#include <utility>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetThread.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "appframework/ZetUi.h"
#include "client/ZetClient.h"
#include "client/ZetLocalParticipant.h"
#include "conference-server/ZetCsConfClient.h"
#include "devices/ZetDeviceManager.h"
#include "plugins/ZetH264SvcPlugIn.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetUdpTransport.h"

// Keeps its last id after an uninitialise, since the row that sets it has nothing to undo.
ZetLogCategory gZetAppFrameworkLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

// Both transports are built on the loop's socket engine, so they must be destructed before the
// loop.
struct FrameworkLoop {
    // Set once everything is built and registered, and cleared at the end of the destruct. The
    // getters below return null while it is 0.
    uint8_t constructed;
    ZetSocketTimerLoop loop;
    ZetTcpTransport tcp;
    ZetUdpTransport udp;
};

FrameworkLoop gFramework{};
int32_t gFrameworkCounter = 0;
ZetAppFrameworkRowHook gRowHook = nullptr;

// Builds the loop, then the transports on its engine, then registers both. Each failure undoes the
// earlier steps in reverse and leaves the constructed flag at 0, so a later FrameworkLoopDestruct
// does nothing.
ZetBool FrameworkLoopConstruct(void) {
    FrameworkLoop *f = &gFramework;
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    if (ZetSocketTimerLoopConstruct(&f->loop, "Socket/Timer loop", ZetThreadGetMaxPriority(), allocator) == nullptr)
        return ZET_FALSE;
    ZetSocketEngine *engine = ZetSocketTimerLoopGetSocketEngine(&f->loop);
    if (ZetTcpTransportConstruct(&f->tcp, engine, allocator) == nullptr) {
        ZetSocketTimerLoopDestruct(&f->loop);
        return ZET_FALSE;
    }
    if (ZetUdpTransportConstruct(&f->udp, engine, allocator) == nullptr) {
        ZetTcpTransportDestruct(&f->tcp);
        ZetSocketTimerLoopDestruct(&f->loop);
        return ZET_FALSE;
    }
    ZetTransportManager *manager = ZetTransportManagerGetGlobal();
    // Either both transports end up registered or neither: when UDP is refused, TCP is taken out
    // again before the objects are destructed.
    bool registered = false;
    if (ZetTransportManagerRegisterTransport(manager, ZetTcpTransportGetTransport(&f->tcp))) {
        if (ZetTransportManagerRegisterTransport(manager, ZetUdpTransportGetTransport(&f->udp)))
            registered = true;
        else
            ZetTransportManagerUnregisterTransport(manager, ZetTcpTransportGetTransport(&f->tcp));
    }
    if (!registered) {
        ZetUdpTransportDestruct(&f->udp);
        ZetTcpTransportDestruct(&f->tcp);
        ZetSocketTimerLoopDestruct(&f->loop);
        return ZET_FALSE;
    }
    f->constructed = 1;
    return ZET_TRUE;
}

void FrameworkLoopDestruct(void) {
    FrameworkLoop *f = &gFramework;
    // Makes the call harmless when the loop was never built or is already down.
    if (f->constructed != 1)
        return;
    ZetTransportManager *manager = ZetTransportManagerGetGlobal();
    // The transports leave the global manager before they are destructed, so it does not hand out
    // a dead one; the loop they run on goes last.
    ZetTransportManagerUnregisterTransport(manager, ZetUdpTransportGetTransport(&f->udp));
    ZetTransportManagerUnregisterTransport(manager, ZetTcpTransportGetTransport(&f->tcp));
    ZetUdpTransportDestruct(&f->udp);
    ZetTcpTransportDestruct(&f->tcp);
    ZetSocketTimerLoopDestruct(&f->loop);
    f->constructed = 0;
}

// The conference-server client reaches a call's local participant through
// these; they stay installed while the client library is up.
const ZetCsConfClientParticipantOps kConfClientOps = {
    [](ZetLocalParticipant *participant) -> const ZetUri * { return participant->localUri; },
    ZetLocalParticipantFindRemoteParticipant,
    [](ZetRemoteParticipant *participant) { ZetRemoteParticipantImplRemoveReference(participant->impl); },
    [](ZetLocalParticipant *participant, ZetRemoteParticipant *destination, const char *protocol,
       const char *text) { return ZetLocalParticipantSendGenericData(participant, destination, protocol, text); },
};

ZetBool ClientLibraryInitialize(void) {
    if (!ZetClientInitialize())
        return ZET_FALSE;
    // The functions are installed only once the client library is up, and a failed start leaves
    // them out.
    ZetCsConfClientSetParticipantOps(&kConfClientOps);
    return ZET_TRUE;
}

void ClientLibraryUninitialize(void) {
    // Withdrawn before the library goes down, the reverse of the initialiser, so the conference
    // client cannot reach into a library that is being dismantled.
    ZetCsConfClientSetParticipantOps(nullptr);
    ZetClientUninitialize();
}

// Registered at every initialisation: a log table brought down and up again
// since the last one no longer knows the old id. Succeeds whatever the table says.
ZetBool FrameworkLogCategory(void) {
    const ZetLogCategory id = ZetLogRegisterCategory("ZetAppFramework", "Application framework");
    // A failed registration keeps the previous id instead of overwriting it with the invalid one.
    if (id != ZET_LOG_CATEGORY_INVALID)
        gZetAppFrameworkLogCategory = id;
    return ZET_TRUE;
}

// A null second entry means there is nothing to undo. A new row needs ZET_APP_FRAMEWORK_ROW_COUNT
// raised with it: too many rows do not compile, but too few leave a null initialiser that
// HookedInitialize would call.
constexpr ZetInitTableEntry kRows[ZET_APP_FRAMEWORK_ROW_COUNT] = {
    {ZetVersionInitialize, nullptr},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetUiInitialize, ZetUiUninitialize},
    {ClientLibraryInitialize, ClientLibraryUninitialize},
    {ZetDeviceManagerInitialize, ZetDeviceManagerUninitialize},
    {ZetScipSignalingInitialize, ZetScipSignalingUninitialize},
    {ZetH264SvcPlugInInitialize, ZetH264SvcPlugInUninitialize},
    {FrameworkLoopConstruct, FrameworkLoopDestruct},
    {FrameworkLogCategory, nullptr},
};

// Table entries are plain functions without arguments, so each row gets its own instance, with the
// row's index as N. The hook counts from 1: index 0 is reported as row 1.
template <uint32_t N> ZetBool HookedInitialize(void) {
    if (gRowHook != nullptr && !gRowHook(N + 1, ZET_TRUE))
        return ZET_FALSE;
    return kRows[N].initialize();
}
template <uint32_t N> void HookedUninitialize(void) {
    // The hook's answer is ignored here, since an uninitialiser cannot be refused.
    if (gRowHook != nullptr)
        gRowHook(N + 1, ZET_FALSE);
    if (kRows[N].uninitialize != nullptr)
        kRows[N].uninitialize();
}

// Expands to one pair of wrappers for each index, so entry 0 wraps ZetVersionInitialize and entry
// 8 wraps FrameworkLogCategory.
template <uint32_t... N> constexpr auto MakeTable(std::integer_sequence<uint32_t, N...>) {
    return std::array<ZetInitTableEntry, sizeof...(N)>{{{HookedInitialize<N>, HookedUninitialize<N>}...}};
}
// Built at compile time, so it is ready before any static constructor runs.
constexpr auto kTable = MakeTable(std::make_integer_sequence<uint32_t, ZET_APP_FRAMEWORK_ROW_COUNT>{});

} // namespace

// Must use the same table and counter as the uninitialise, or the two would not pair up. The
// counter is a plain integer, hence the rule of one thread at a time.
ZetBool ZetAppFrameworkInitialize(void) {
    return ZetInitTableInitializeCounted(kTable.data(), kTable.size(), &gFrameworkCounter);
}

void ZetAppFrameworkUninitialize(void) {
    ZetInitTableUninitializeCounted(kTable.data(), kTable.size(), &gFrameworkCounter);
}

// The hook is read without a lock, so change it only while no initialise or uninitialise is
// running.
void ZetAppFrameworkSetRowHook(ZetAppFrameworkRowHook hook) { gRowHook = hook; }

// The pointer leads into static storage, so it stays non-null in a caller's hands after the loop
// is destructed; fetch it again rather than keep it across an uninitialise.
ZetSocketTimerLoop *ZetAppGetSocketTimerLoop(void) { return gFramework.constructed ? &gFramework.loop : nullptr; }

ZetTransport *ZetAppGetTcpTransport(void) {
    return gFramework.constructed ? ZetTcpTransportGetTransport(&gFramework.tcp) : nullptr;
}

ZetTransport *ZetAppGetUdpTransport(void) {
    return gFramework.constructed ? ZetUdpTransportGetTransport(&gFramework.udp) : nullptr;
}

// FrameworkLoopConstruct has already registered this transport, so this is for putting it back
// after ZetAppUnregisterSignalingTransport. It fails when the loop is down.
ZetBool ZetAppRegisterSignalingTransport(void) {
    ZetTransport *transport = ZetAppGetTcpTransport();
    return transport != nullptr ? ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), transport)
                                : ZET_FALSE;
}

void ZetAppUnregisterSignalingTransport(void) {
    ZetTransport *transport = ZetAppGetTcpTransport();
    if (transport != nullptr)
        ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), transport);
}

ZetBool ZetAppRegisterMediaTransport(void) {
    ZetTransport *transport = ZetAppGetUdpTransport();
    return transport != nullptr ? ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), transport)
                                : ZET_FALSE;
}

// Does nothing when the loop is down, as the transport was already taken out by then.
void ZetAppUnregisterMediaTransport(void) {
    ZetTransport *transport = ZetAppGetUdpTransport();
    if (transport != nullptr)
        ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), transport);
}
