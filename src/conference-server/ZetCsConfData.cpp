// The conference data module and the store of four tables. The store has no lock: its
// owner serialises every call (the conference client holds its own lock around them).
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "conference-server/ZetCsConfDataInternal.h"
#include "transport/ZetCsUtils.h"
#include "xml/ZetXsdParser.h"

namespace {

// The counted initialise and uninitialise calls both receive this address, so the two sides must
// go on sharing this one variable. ZetCsConfDataInitialize also reads it to recognise the first
// initialisation.
int32_t gCsConfDataModuleCounter = 0;

// Each row pairs an initialiser with the function that undoes it. Both counted calls get the same
// table and length, so a new dependency needs only a row here.
constexpr ZetInitTableEntry kCsConfDataModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
};

} // namespace

ZetBool ZetCsConfDataInitialize(void) {
    if (!ZetInitTableInitializeCounted(kCsConfDataModules, sizeof kCsConfDataModules / sizeof kCsConfDataModules[0],
                                       &gCsConfDataModuleCounter))
        return ZET_FALSE;
    // The category is registered only by the call that brings the counter to 1; a nested second
    // call finds 2 and skips it.
    if (gCsConfDataModuleCounter == 1 &&
        ZetLogRegisterCategory("ZetCsConfData", "Conference Data") == ZET_LOG_CATEGORY_INVALID) {
        // The count was already taken above, so it is given back here. After a false return the
        // caller must not call ZetCsConfDataUninitialize itself.
        ZetCsConfDataUninitialize();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetCsConfDataUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsConfDataModules, sizeof kCsConfDataModules / sizeof kCsConfDataModules[0],
                                    &gCsConfDataModuleCounter);
}

ZetCsConfData *ZetCsConfDataConstruct(ZetCsConfData *store) {
    return ZetCsConfDataConstructWithAllocator(store, ZetAllocatorGetDefault());
}

// The tables are built one after another, and a failure destructs those already built in reverse
// order. A null result therefore leaves nothing to destruct, and ZetCsConfDataDestruct must not be
// called on that storage.
ZetCsConfData *ZetCsConfDataConstructWithAllocator(ZetCsConfData *store, ZetAllocator *allocator) {
    if (store == nullptr || allocator == nullptr)
        return nullptr;
    *store = {};
    if (!ZetCsConfDataCameraTableConstruct(&store->cameras, allocator))
        return nullptr;
    if (!ZetCsConfDataRecorderTableConstruct(&store->recorders, allocator)) {
        ZetCsConfDataCameraTableDestruct(&store->cameras);
        return nullptr;
    }
    if (!ZetCsConfDataRouterTableConstruct(&store->routers, allocator)) {
        ZetCsConfDataRecorderTableDestruct(&store->recorders);
        ZetCsConfDataCameraTableDestruct(&store->cameras);
        return nullptr;
    }
    if (!ZetCsConfDataParticipantTableConstruct(&store->participants, allocator)) {
        ZetCsConfDataRouterTableDestruct(&store->routers);
        ZetCsConfDataRecorderTableDestruct(&store->recorders);
        ZetCsConfDataCameraTableDestruct(&store->cameras);
        return nullptr;
    }
    return store;
}

// Releases what the tables hold but not the store itself, whose storage belongs to the caller. A
// null store is accepted.
void ZetCsConfDataDestruct(ZetCsConfData *store) {
    if (store == nullptr)
        return;
    ZetCsConfDataCameraTableDestruct(&store->cameras);
    ZetCsConfDataRecorderTableDestruct(&store->recorders);
    ZetCsConfDataRouterTableDestruct(&store->routers);
    ZetCsConfDataParticipantTableDestruct(&store->participants);
}

ZetBool ZetCsConfDataRecvdNotify(ZetCsConfData *store, const ZetCsConfDataParserMessage *message,
                                 const ZetString *focusId, ZetCsConfDataParserMessage *resultMessage,
                                 ZetBool *changed) {
    // focusId is left out of this test because null is a valid value for it.
    if (store == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
        return ZET_FALSE;
    *changed = ZET_FALSE;
    // The four tables share one resultMessage and one changed flag. A failing table is only
    // logged, so a true return says that the arguments were accepted, not that every table was
    // applied.
    if (!ZetCsConfDataCameraDataRecvdNotify(&store->cameras, message, focusId, resultMessage, changed))
        CONF_DATA_LOG(ERROR, "ConfDataRecvdNotify: CameraDataRecvdNotify failed.");
    if (!ZetCsConfDataRecorderDataRecvdNotify(&store->recorders, message, focusId, resultMessage, changed))
        CONF_DATA_LOG(ERROR, "ConfDataRecvdNotify: RecorderDataRecvdNotify failed.");
    if (!ZetCsConfDataRouterDataRecvdNotify(&store->routers, message, focusId, resultMessage, changed))
        CONF_DATA_LOG(ERROR, "ConfDataRecvdNotify: RouterDataRecvdNotify failed.");
    if (!ZetCsConfDataParticipantDataRecvdNotify(&store->participants, message, focusId, resultMessage, changed))
        CONF_DATA_LOG(ERROR, "ConfDataRecvdNotify: ParticipantDataRecvdNotify failed.");
    return ZET_TRUE;
}
