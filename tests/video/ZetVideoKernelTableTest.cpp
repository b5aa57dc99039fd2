// The installer's choice of versions per processor, seen through marker
// routines that stand for each level's version of each slot.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "Os/ZetAssert.h"
#include "Os/ZetCpu.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

using Slot = ZetVideoKernelSlot;

// Declared without a body on purpose: just the specialization for function pointers below is
// defined, so a slot whose type is not a function pointer fails to compile.
template <int Level, Slot S, typename Kernel> struct Marker;
// Splits the slot's pointer type into result and arguments, so Run has the exact signature of the
// slot and can be stored in it without a cast. Run never returns, which lets one body serve every
// result type.
template <int Level, Slot S, typename Result, typename... Args> struct Marker<Level, S, Result (*)(Args...)> {
    // Bodies differ by their constants, so no two markers share an address.
    [[noreturn]] static Result Run(Args...) { ZetAssertFailed("marker", "", "", Level * 100 + (int)S); }
};

// The slot list macro expands to one assignment per slot, so a slot added to the list gets its
// marker here without further work. The table is cleared first.
template <int Level> ZetVideoKernels MakeMarkers() {
    ZetVideoKernels kernels{};
#define ZET_MARK_(member, type) kernels.member = Marker<Level, Slot::member, type>::Run;
    ZET_VIDEO_KERNEL_SLOTS(ZET_MARK_)
#undef ZET_MARK_
    return kernels;
}

// The index is the level, and LevelsIn reports it as such, so the order has to stay portable, SSE,
// SSE2, SSSE3, AVX2.
const ZetVideoKernels kMarkers[5] = {MakeMarkers<0>(), MakeMarkers<1>(), MakeMarkers<2>(), MakeMarkers<3>(),
                                     MakeMarkers<4>()};
// The record takes its pointers in the same order as the levels. They point into kMarkers, which
// must therefore be defined before it and outlive it.
const ZetVideoKernelVersions kMarkerVersions = {&kMarkers[0], &kMarkers[1], &kMarkers[2], &kMarkers[3],
                                                &kMarkers[4]};

// The level (0 portable, 1 SSE, 2 SSE2, 3 SSSE3, 4 AVX2) of each slot's routine; -1 for none.
std::array<int, ZET_VIDEO_KERNEL_SLOT_COUNT> LevelsIn(const ZetVideoKernels &table) {
    std::array<int, ZET_VIDEO_KERNEL_SLOT_COUNT> levels;
    // A null slot equals no marker, so it keeps -1 and fails any expectation of a level from 0 to
    // 4.
    levels.fill(-1);
// Recognises a routine by its address, without calling it. Marker addresses are distinct, so at
// most one level matches, and the slot's enum value is its index in the result.
#define ZET_LEVEL_(member, type)                                                                                       \
    for (int level = 0; level < 5; ++level) {                                                                          \
        if (table.member == kMarkers[level].member)                                                                    \
            levels[(uint32_t)Slot::member] = level;                                                                    \
    }
    ZET_VIDEO_KERNEL_SLOTS(ZET_LEVEL_)
#undef ZET_LEVEL_
    return levels;
}

// The slot groups written out from the installer's rule.
const std::set<int> kSseSlots = {28, 29, 30, 31, 36, 39, 40, 41, 42, 44, 46, 49, 51, 52, 55};
// 16 single slots, 23 from 5 to 27 and 22 from 56 to 77 make the 61 that the test asserts. Slots 3
// and 4 are in neither this group nor the SSE one, so they are expected to stay portable.
std::set<int> Sse2Slots() {
    std::set<int> slots = {0, 1, 2, 32, 33, 34, 35, 37, 38, 43, 45, 47, 48, 50, 53, 54};
    for (int s = 5; s <= 27; ++s)
        slots.insert(s);
    for (int s = 56; s <= 77; ++s)
        slots.insert(s);
    return slots;
}
// All four are also SSE2 slots, so with both features the SSSE3 version has to replace the SSE2
// one.
const std::set<int> kSsse3Slots = {2, 19, 21, 24};
// Each of these is an SSE2 slot too and none is an SSSE3 slot, so an AVX2 version never competes
// with an SSSE3 one.
const std::set<int> kAvx2Slots = {8, 11, 12, 14, 16, 34, 58, 71, 75, 76};

// Leaf 1 of a processor with the given features.
uint32_t gEdx = 0, gEcx = 0;
// When false, the fake reports failure and leaves the registers unwritten, like a processor that
// lacks the instruction.
bool gHasCpuid = true;
// Registers are in the order EAX, EBX, ECX, EDX. Leaf 0 gives 1 as the highest leaf, so feature
// leaf 7, where AVX2 is reported, does not exist here.
ZetBool FakeCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    if (!gHasCpuid)
        return ZET_FALSE;
    registers[0] = leaf == 0 ? 1 : 0;
    registers[1] = 0;
    registers[2] = leaf == 1 ? gEcx : 0;
    registers[3] = leaf == 1 ? gEdx : 0;
    return ZET_TRUE;
}

class VideoKernelInstaller : public ::testing::Test {
  protected:
    // The hook is reset before the install because the install reads the features through it.
    // Without the new install the global table would keep the markers, and any later use of a
    // kernel would end in a failed assertion.
    void TearDown() override {
        ZetProcessorSetCpuidFunction(nullptr);
        gHasCpuid = true;
        ZetVideoInstallSimdKernels();
    }
};

} // namespace

TEST_F(VideoKernelInstaller, SelectsTheSlotGroupsOfEachProcessor) {
    const std::set<int> sse2Slots = Sse2Slots();
    // The sizes catch a slot number typed twice, which a set would silently merge.
    ASSERT_EQ(kSseSlots.size(), 15u);
    ASSERT_EQ(sse2Slots.size(), 61u);
    struct Case {
        const char *name;
        bool hasCpuid;
        bool sse, sse2, ssse3;
    } const cases[] = {
        {"no CPUID", false, true, true, true},
        {"none", true, false, false, false},
        {"SSE", true, true, false, false},
        {"SSE+SSE2", true, true, true, false},
        {"SSE+SSE2+SSSE3", true, true, true, true},
        {"SSE2 alone", true, false, true, false},
        {"SSSE3 alone", true, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gHasCpuid = c.hasCpuid;
        // CPUID leaf 1 reports SSE in EDX bit 25 and SSE2 in bit 26, and SSSE3 in ECX bit 9.
        gEdx = (c.sse ? 1u << 25 : 0) | (c.sse2 ? 1u << 26 : 0);
        gEcx = c.ssse3 ? 1u << 9 : 0;
        ZetProcessorSetCpuidFunction(FakeCpuid);
        // Comes after the globals and the hook are set, since it picks the versions at this moment
        // and writes them to the global table read on the next line.
        ZetVideoInstallKernelVersions(&kMarkerVersions);
        const std::array<int, ZET_VIDEO_KERNEL_SLOT_COUNT> levels = LevelsIn(ZetVideoKernelTable);
        for (int s = 0; s < (int)ZET_VIDEO_KERNEL_SLOT_COUNT; ++s) {
            int expected = 0;
            // The checks run from low to high and the last hit wins. With all three features slot
            // 2 goes from 0 to 2 to 3. Each check asks for its own feature alone, so with SSSE3
            // alone slot 2 is still 3 while slot 0 stays 0.
            if (c.hasCpuid && c.sse && kSseSlots.count(s))
                expected = 1;
            if (c.hasCpuid && c.sse2 && sse2Slots.count(s))
                expected = 2;
            if (c.hasCpuid && c.ssse3 && kSsse3Slots.count(s))
                expected = 3;
            EXPECT_EQ(levels[s], expected) << "slot " << s << " " << kZetVideoKernelSlotNames[s];
        }
    }
}

TEST_F(VideoKernelInstaller, SlotWithoutAVersionKeepsTheLowerLevel) {
    ZetVideoKernels sse2 = kMarkers[2], ssse3 = kMarkers[3];
    sse2.Sad16x16 = nullptr;     // no SSE2 version: portable stays
    ssse3.DeinterleaveUv = nullptr; // no SSSE3 version: SSE2 stays
    // A whole record may be null as well as a single slot. The mask below still has SSE, so what
    // counts is the null record and not a missing feature.
    const ZetVideoKernelVersions versions = {&kMarkers[0], nullptr, &sse2, &ssse3, nullptr};
    ZetVideoKernels table{};
    ZetVideoKernelTableBuild(&table, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3, &versions);
    const std::array<int, ZET_VIDEO_KERNEL_SLOT_COUNT> levels = LevelsIn(table);
    // Slot 34 is in the SSE2 group but not in the SSE one, so the level below its cleared version
    // is portable.
    EXPECT_EQ(levels[34], 0);
    EXPECT_EQ(levels[2], 2);
    EXPECT_EQ(levels[28], 0); // no SSE record at all
    EXPECT_EQ(levels[19], 3);
    EXPECT_EQ(levels[33], 2);
}


// The fake processor above has no AVX2 leaf, so the AVX2 group is checked on
// feature masks: its slots take the AVX2 version only when the mask has AVX2,
// and the others keep what the lower levels give.
TEST(VideoKernelTable, Avx2GroupFollowsTheMask) {
    const std::set<int> sse2Slots = Sse2Slots();
    const uint32_t all = ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3;
    // The last mask has AVX2 without the lower features: slot 34 must become 4 while slot 0 stays
    // portable. The cast gives all three list elements one type, which the loop needs to deduce
    // the list.
    for (uint32_t features : {all, all | ZET_VIDEO_CPU_AVX2, (uint32_t)ZET_VIDEO_CPU_AVX2}) {
        SCOPED_TRACE(features);
        ZetVideoKernels table{};
        ZetVideoKernelTableBuild(&table, features, &kMarkerVersions);
        const std::array<int, ZET_VIDEO_KERNEL_SLOT_COUNT> levels = LevelsIn(table);
        for (int s = 0; s < (int)ZET_VIDEO_KERNEL_SLOT_COUNT; ++s) {
            int expected = 0;
            if ((features & ZET_VIDEO_CPU_SSE) != 0 && kSseSlots.count(s))
                expected = 1;
            if ((features & ZET_VIDEO_CPU_SSE2) != 0 && sse2Slots.count(s))
                expected = 2;
            if ((features & ZET_VIDEO_CPU_SSSE3) != 0 && kSsse3Slots.count(s))
                expected = 3;
            // Checked last so that it overrides: with every feature slot 34 goes from 2 to 4,
            // while slot 19 is outside the group and stays at 3.
            if ((features & ZET_VIDEO_CPU_AVX2) != 0 && kAvx2Slots.count(s))
                expected = 4;
            EXPECT_EQ(levels[s], expected) << "slot " << s << " " << kZetVideoKernelSlotNames[s];
        }
    }
}
