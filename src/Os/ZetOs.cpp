// The base layer's table. Each row is wrapped so that the test hook sees the
// row run; rows without an uninitialiser still report theirs to the hook.
#include "Os/ZetOs.h"

#include <array>
#include <utility>

#include "Os/ZetCom.h"
#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetPoolAllocator.h"
#include "Os/ZetRandom.h"
#include "Os/ZetSystemInfo.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetTimer.h"
#include "Os/ZetUtils.h"

namespace {

// The multimedia-timer resolution has no counterpart here: the row only
// keeps its place in the table.
ZetBool TimerResolutionInitialize(void) { return ZET_TRUE; }
void TimerResolutionUninitialize(void) {}

ZetBool Registered(ZetLogCategory category) { return category != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE; }

// The lock and queue categories belong to the layer itself (rows 5 and 13);
// the lock and queue code logs under them by name.
ZetBool MutexCategoryInitialize(void) {
    return Registered(ZetLogRegisterCategory("ZetMutex", "Mutexes, semaphores, and condition variables"));
}
ZetBool QueueCategoryInitialize(void) { return Registered(ZetLogRegisterCategory("ZetQueue", "Queue management")); }

// The screen capture's category (row 14); screen capture logs under it by name.
// Registered at every start: a name already registered keeps its id, and after
// the log restarts an id kept from before would name nothing (or another category).
ZetLogCategory gScreenCategory = ZET_LOG_CATEGORY_INVALID;
ZetBool ScreenCategoryInitialize(void) {
    gScreenCategory = ZetLogRegisterCategory("ZetScreenManager", "Screen Manager");
    return ZET_TRUE;
}

constexpr ZetInitTableEntry kRows[ZET_OS_ROW_COUNT] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetLogInitialize, ZetLogUninitialize},
    {TimerResolutionInitialize, TimerResolutionUninitialize},
    {ZetTimeInitialize, nullptr},
    {MutexCategoryInitialize, nullptr},
    {ZetMemoryInitialize, ZetMemoryUninitialize},
    {ZetProcessorInitialize, nullptr},
    {ZetDefaultAllocatorInitialize, ZetDefaultAllocatorUninitialize},
    {ZetThreadInitialize, ZetThreadUninitialize},
    {ZetPoolAllocatorInitialize, ZetPoolAllocatorUninitialize},
    {ZetRandomInitialize, ZetRandomUninitialize},
    {ZetTimerInitialize, ZetTimerUninitialize},
    {QueueCategoryInitialize, nullptr},
    {ScreenCategoryInitialize, nullptr},
    {ZetComInitialize, ZetComUninitialize},
};

ZetOsRowHook gRowHook = nullptr;
int32_t gCounter = 0;

template <size_t Index> ZetBool RowInitialize(void) {
    if (gRowHook != nullptr && !gRowHook(Index + 1, ZET_TRUE))
        return ZET_FALSE;
    return kRows[Index].initialize != nullptr ? kRows[Index].initialize() : ZET_TRUE;
}

template <size_t Index> void RowUninitialize(void) {
    if (gRowHook != nullptr)
        gRowHook(Index + 1, ZET_FALSE);
    if (kRows[Index].uninitialize != nullptr)
        kRows[Index].uninitialize();
}

template <size_t... Index> constexpr auto WrapRows(std::index_sequence<Index...>) {
    return std::array<ZetInitTableEntry, sizeof...(Index)>{
        ZetInitTableEntry{RowInitialize<Index>, RowUninitialize<Index>}...};
}

constexpr auto kTable = WrapRows(std::make_index_sequence<ZET_OS_ROW_COUNT>());

} // namespace

ZetBool ZetOsInitialize(void) { return ZetInitTableInitializeCounted(kTable.data(), kTable.size(), &gCounter); }

void ZetOsUninitialize(void) { ZetInitTableUninitializeCounted(kTable.data(), kTable.size(), &gCounter); }

void ZetOsSetRowHook(ZetOsRowHook hook) { gRowHook = hook; }
