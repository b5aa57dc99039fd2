// The client library's initialiser table. The own row has no undo: the next
// set-up registers the categories again, as the log table is rebuilt when the
// base layer goes down.
#include "client/ZetClient.h"

#include <array>
#include <utility>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "RateShaper/ZetRateShaper.h"
#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtp.h"
#include "Rtp/ZetRtpPacketCache.h"
#include "audio/ZetAudio.h"
#include "transport/ZetTransport.h"
#include "xml/ZetXsdParser.h"

// Brings the client library and the layers under it up and down through one counted table. kRows
// lists the real functions, MakeTable wraps each row in a pair that consults gRowHook first, and
// ZetClientInitialize and ZetClientUninitialize hand the wrapped table to the init code with the
// same counter. The library's own row, ClientSetUp, fills in the log categories below, which hold
// the invalid value until then.
ZetLogCategory gZetClientLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetClientSenderLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetClientReceiverLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetClientBwLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetClientBitRateLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetClientBitRateDebugLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gClientCounter = 0;
ZetClientRowHook gRowHook = nullptr;

ZetBool ClientSetUp(void) {
    const struct {
        ZetLogCategory *id;
        const char *name, *description;
    } rows[] = {
        {&gZetClientLogCategory, "ZetClient", "General client library logging"},
        {&gZetClientSenderLogCategory, "ZetClientSender", "Codec-independent aspects of media transmission"},
        {&gZetClientReceiverLogCategory, "ZetClientReceiver", "Codec-independent aspects of media reception"},
        {&gZetClientBwLogCategory, "ZetClientBw", "Bandwidth allocation for different connections"},
        {&gZetClientBitRateLogCategory, "ZetClientBitRate", "Bit rate setting for individual sources"},
        {&gZetClientBitRateDebugLogCategory, "ZetClientBitRateDebug",
         "Debug info about bit rate setting for individual sources"},
    };
    // The ids are written through the pointers on every set-up, so values from an earlier one are
    // replaced. The row reports success whatever registration returns.
    for (const auto &row : rows)
        *row.id = ZetLogRegisterCategory(row.name, row.description);
    return ZET_TRUE;
}

// The own row comes last because it registers log categories, which needs the base layer up. A new
// row needs ZET_CLIENT_ROW_COUNT raised with it: too small a count does not compile, and too large
// a one leaves null functions at the end.
constexpr ZetInitTableEntry kRows[ZET_CLIENT_ROW_COUNT] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetRtpInitialize, ZetRtpUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {ZetRateShaperInitialize, ZetRateShaperUninitialize},
    {ZetMediaPayloadInitialize, ZetMediaPayloadUninitialize},
    {ZetPacketCacheInitialize, ZetPacketCacheUninitialize},
    {ZetAudioInitialize, ZetAudioUninitialize},
    {ClientSetUp, nullptr},
};

// Each row of the counted table goes through the hook first.
template <uint32_t N> ZetBool HookedInitialize(void) {
    // Table entries are functions without arguments, so the row number is built in as N. The hook
    // counts from 1, and its refusal fails the row before anything of it has run.
    if (gRowHook != nullptr && !gRowHook(N + 1, ZET_TRUE))
        return ZET_FALSE;
    return kRows[N].initialize();
}
template <uint32_t N> void HookedUninitialize(void) {
    // The hook is only told here; its answer cannot stop the undo.
    if (gRowHook != nullptr)
        gRowHook(N + 1, ZET_FALSE);
    // The wrapper itself is never null, so the missing undo of the own row has to be caught here.
    if (kRows[N].uninitialize != nullptr)
        kRows[N].uninitialize();
}

template <uint32_t... N> constexpr auto MakeTable(std::integer_sequence<uint32_t, N...>) {
    return std::array<ZetInitTableEntry, sizeof...(N)>{{{HookedInitialize<N>, HookedUninitialize<N>}...}};
}
constexpr auto kTable = MakeTable(std::make_integer_sequence<uint32_t, ZET_CLIENT_ROW_COUNT>{});

} // namespace

ZetBool ZetClientInitialize(void) {
    return ZetInitTableInitializeCounted(kTable.data(), kTable.size(), &gClientCounter);
}

void ZetClientUninitialize(void) { ZetInitTableUninitializeCounted(kTable.data(), kTable.size(), &gClientCounter); }

// Null removes the hook. The pointer is a plain variable, so set it while no other thread is
// initialising or uninitialising.
void ZetClientSetRowHook(ZetClientRowHook hook) { gRowHook = hook; }
