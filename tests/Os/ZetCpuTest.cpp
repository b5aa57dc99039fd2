/*
 * Checks the processor queries against made-up CPUID answers: signature decoding, feature bits,
 * the type table and the brand text. A fixture test fills a map from leaf to registers, and a hook
 * installed for that test passes those values to the queries. The hook finds the map through a
 * global pointer, so only one fake can be active at a time. The AVX2 and VAES tests also remove
 * the hook briefly to learn what the real processor offers. The ARM and hardware tests at the end
 * use no fake.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "Os/ZetCpu.h"

namespace {

// A processor described by fixed CPUID answers; leaves it lacks read as zero.
struct FakeProcessor {
    bool hasCpuid = true;
    std::map<uint32_t, std::array<uint32_t, 4>> leaves;

    // CPUID returns the 12 vendor letters in the order EBX, EDX, ECX, while a leaf is stored here
    // as EAX, EBX, ECX, EDX. Leaf 0 also reports 1 as the highest leaf, so a test that needs leaf
    // 7 has to write leaf 0 itself.
    void setVendor(const char *vendor) {
        uint32_t ebx, edx, ecx;
        memcpy(&ebx, vendor, 4);
        memcpy(&edx, vendor + 4, 4);
        memcpy(&ecx, vendor + 8, 4);
        leaves[0] = {1, ebx, ecx, edx};
    }
    void setSignature(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
        leaves[1] = {eax, ebx, ecx, edx};
    }
    // The text may be at most 48 characters long, 16 for each of three leaves. Shorter text is
    // padded with zeros, and a full 48 leaves no terminator. A highestExtended below 0x80000004
    // declares the last brand leaf absent even though it is filled in.
    void setBrand(const char *text, uint32_t highestExtended = 0x80000004u) {
        char brand[48] = {};
        memcpy(brand, text, strlen(text));
        leaves[0x80000000u] = {highestExtended, 0, 0, 0};
        for (uint32_t i = 0; i < 3; ++i) {
            std::array<uint32_t, 4> registers;
            memcpy(registers.data(), brand + 16 * i, 16);
            leaves[0x80000002u + i] = registers;
        }
    }
};

// The hook is a plain function without a context argument, so it reaches the current fixture's
// processor through this pointer.
FakeProcessor *gFake = nullptr;

// A refusal leaves the registers unwritten, whereas an absent leaf succeeds with four zeros. The
// subleaf is ignored.
ZetBool FakeCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    if (!gFake->hasCpuid) {
        return ZET_FALSE;
    }
    const auto found = gFake->leaves.find(leaf);
    for (int i = 0; i < 4; ++i) {
        registers[i] = found != gFake->leaves.end() ? found->second[i] : 0;
    }
    return ZET_TRUE;
}

class Cpu : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pointer is set before the hook goes in and cleared after it comes out, so the
        // installed hook never sees it null.
        gFake = &fake;
        ZetProcessorSetCpuidFunction(FakeCpuid);
    }
    void TearDown() override {
        ZetProcessorSetCpuidFunction(nullptr);
        gFake = nullptr;
    }
    FakeProcessor fake;
};

} // namespace

// For 0x000906EA the stepping is 0xA, the model 0xE and the extended model 9, which gives model
// 0x9E = 158. For 0x00010661 the extended model 1 is dropped, so the model stays 6 instead of
// becoming 0x16 = 22. The last row shows that an unrecognised vendor gets code 0 but still has its
// signature decoded.
TEST_F(Cpu, VendorFamilyModelAndSteppingDecode) {
    struct Case {
        const char *vendor;
        uint32_t eax;
        uint32_t vendorCode, family, model, stepping;
    } const cases[] = {
        {"GenuineIntel", 0x000906EA, 1, 6, 158, 10},  // extended model always counts for Intel
        {"GenuineIntel", 0x00000F29, 1, 15, 2, 9},    // family 15 without extension
        {"GenuineIntel", 0x00100F41, 1, 16, 4, 1},    // extended family added
        {"AuthenticAMD", 0x00800F11, 2, 23, 1, 1},    // family 15: extensions apply
        {"AuthenticAMD", 0x00010661, 2, 6, 6, 1},     // below family 15 AMD ignores them
        {"CentaurHauls", 0x000106A5, 0, 6, 26, 5},
    };
    for (const Case &c : cases) {
        fake.setVendor(c.vendor);
        fake.setSignature(c.eax);
        SCOPED_TRACE(c.vendor + std::string(" ") + std::to_string(c.eax));
        EXPECT_EQ(ZetProcessorGetVendor(), c.vendorCode);
        EXPECT_EQ(ZetProcessorGetFamily(), c.family);
        EXPECT_EQ(ZetProcessorGetModel(), c.model);
        EXPECT_EQ(ZetProcessorGetStepping(), c.stepping);
    }
}

TEST_F(Cpu, FeatureBitsComeFromLeafOne) {
    using Query = ZetBool (*)();
    struct Case {
        Query query;
        uint32_t ecx, edx;
    } const cases[] = {
        {ZetProcessorHasSse, 0, 1u << 25},   {ZetProcessorHasSse2, 0, 1u << 26},
        {ZetProcessorHasHyperThreading, 0, 1u << 28}, {ZetProcessorHasSse3, 1u << 0, 0},
        {ZetProcessorHasSsse3, 1u << 9, 0},  {ZetProcessorHasSse41, 1u << 19, 0},
        {ZetProcessorHasSse42, 1u << 20, 0}, {ZetProcessorHasAes, 1u << 25, 0},
    };
    fake.setVendor("GenuineIntel");
    for (size_t i = 0; i < ZET_COUNTOF(cases); ++i) {
        fake.setSignature(0, 0, cases[i].ecx, cases[i].edx);
        // With a single bit set, the other seven queries must answer false, which catches a query
        // that reads the wrong bit or the wrong register.
        for (size_t j = 0; j < ZET_COUNTOF(cases); ++j) {
            EXPECT_EQ(cases[j].query(), i == j ? ZET_TRUE : ZET_FALSE) << "bit of case " << i << ", query " << j;
        }
    }
    // The count sits in EBX bits 16 to 23, and 0x00100800 holds 0x10 = 16 there.
    fake.setSignature(0, 0x00100800, 0, 0);
    EXPECT_EQ(ZetProcessorGetLogicalPerPackage(), 16u);
}

// VAES on 512-bit registers needs leaf 7 (EBX AVX-512 F bit 16 and BW bit 30,
// ECX VAES bit 9) and OSXSAVE (leaf 1 ECX bit 27) before XGETBV is asked, so
// only the full set reaches the processor's own register-state answer.
TEST_F(Cpu, Vaes512NeedsEveryBitAndTheOsState) {
    // The real answer has to be read with the hook removed, because it decides whether the full
    // set of bits may be tried at the end.
    ZetProcessorSetCpuidFunction(nullptr);
    const ZetBool hardware = ZetProcessorHasVaes512();
    ZetProcessorSetCpuidFunction(FakeCpuid);
    constexpr uint32_t kOsxsave = 1u << 27, kF = 1u << 16, kBw = 1u << 30, kVaes = 1u << 9;
    const struct {
        uint32_t maxLeaf, ecx1, ebx7, ecx7;
    } kMissing[] = {
        {6, kOsxsave, kF | kBw, kVaes}, // leaf 7 not reported
        {7, 0, kF | kBw, kVaes},
        {7, kOsxsave, kBw, kVaes},
        {7, kOsxsave, kF, kVaes},
        {7, kOsxsave, kF | kBw, 0},
    };
    for (const auto &c : kMissing) {
        fake.leaves[0] = {c.maxLeaf, 0, 0, 0};
        fake.setSignature(0, 0, c.ecx1, 0);
        fake.leaves[7] = {0, c.ebx7, c.ecx7, 0};
        EXPECT_FALSE(ZetProcessorHasVaes512()) << c.maxLeaf << " " << c.ecx1 << " " << c.ebx7 << " " << c.ecx7;
    }
    if (!hardware)
        return; // the full set would ask XGETBV on a processor that may lack it
    fake.leaves[0] = {7, 0, 0, 0};
    fake.setSignature(0, 0, kOsxsave, 0);
    fake.leaves[7] = {0, kF | kBw, kVaes, 0};
    EXPECT_TRUE(ZetProcessorHasVaes512());
}

// AVX2 likewise needs leaf 7 (EBX bit 5), AVX and OSXSAVE (leaf 1 ECX bits 28, 27).
TEST_F(Cpu, Avx2NeedsEveryBitAndTheOsState) {
    ZetProcessorSetCpuidFunction(nullptr);
    const ZetBool hardware = ZetProcessorHasAvx2();
    ZetProcessorSetCpuidFunction(FakeCpuid);
    constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
    // The rows lack, in turn, leaf 7, OSXSAVE, AVX and AVX2, with the other conditions met, so
    // each refusal has one cause.
    const struct {
        uint32_t maxLeaf, ecx1, ebx7;
    } kMissing[] = {{6, kOsxsave | kAvx, kAvx2}, {7, kAvx, kAvx2}, {7, kOsxsave, kAvx2}, {7, kOsxsave | kAvx, 0}};
    for (const auto &c : kMissing) {
        fake.leaves[0] = {c.maxLeaf, 0, 0, 0};
        fake.setSignature(0, 0, c.ecx1, 0);
        fake.leaves[7] = {0, c.ebx7, 0, 0};
        EXPECT_FALSE(ZetProcessorHasAvx2()) << c.maxLeaf << " " << c.ecx1 << " " << c.ebx7;
    }
    if (!hardware)
        return;
    fake.leaves[0] = {7, 0, 0, 0};
    fake.setSignature(0, 0, kOsxsave | kAvx, 0);
    fake.leaves[7] = {0, kAvx2, 0, 0};
    EXPECT_TRUE(ZetProcessorHasAvx2());
}

// When the hook refuses, numeric queries fall back to 0, and the brand query fails without
// touching the caller's buffer.
TEST_F(Cpu, WithoutCpuidEverythingReadsZero) {
    fake.hasCpuid = false;
    char brand[49] = "untouched";
    EXPECT_EQ(ZetProcessorGetVendor(), 0u);
    EXPECT_EQ(ZetProcessorGetFamily(), 0u);
    EXPECT_EQ(ZetProcessorGetModel(), 0u);
    EXPECT_EQ(ZetProcessorGetStepping(), 0u);
    EXPECT_EQ(ZetProcessorGetLogicalPerPackage(), 0u);
    EXPECT_FALSE(ZetProcessorHasSse2());
    EXPECT_EQ(ZetProcessorGetType(), 0u);
    EXPECT_FALSE(ZetProcessorGetBrandString(brand));
    EXPECT_STREQ(brand, "untouched");
}

TEST_F(Cpu, TypeTableClassifiesIntelSignaturesOnly) {
    struct Case {
        const char *vendor;
        uint32_t eax;
        uint32_t type;
        const char *name;
    } const cases[] = {
        {"GenuineIntel", 0x00000400, 1, "Intel 486DX"},
        {"GenuineIntel", 0x00000480, 6, "Intel DX4"},
        {"GenuineIntel", 0x00000543, 8, "Intel Pentium MMX"},
        {"GenuineIntel", 0x000006F6, 16, "Intel Core2"},
        {"GenuineIntel", 0x000106C2, 18, "Intel Atom"},
        {"GenuineIntel", 0x000106A5, 19, "Intel Core i3/i5/i7"},
        {"GenuineIntel", 0x000206F2, 20, "Intel Xeon MP"},
        {"GenuineIntel", 0x000306C3, 19, "Intel Core i3/i5/i7"},
        {"GenuineIntel", 0x00040661, 19, "Intel Core i3/i5/i7"},
        {"GenuineIntel", 0x00000F29, 17, "Intel Pentium4"},
        {"GenuineIntel", 0x000406E3, 0, "Unknown"}, // newer than the table
        {"GenuineIntel", 0x00100F41, 0, "Unknown"}, // extended family is never in the table
        {"AuthenticAMD", 0x000006F6, 0, "Unknown"}, // only Intel is classified
    };
    // The name lookup takes the expected type number, so a wrong classification does not hide a
    // wrong name.
    for (const Case &c : cases) {
        fake.setVendor(c.vendor);
        fake.setSignature(c.eax);
        EXPECT_EQ(ZetProcessorGetType(), c.type) << c.vendor << " " << std::hex << c.eax;
        EXPECT_STREQ(ZetProcessorGetTypeName(c.type), c.name);
    }
    // 33 is the last number with a name, and 34 checks the bound just after it.
    EXPECT_STREQ(ZetProcessorGetTypeName(33), "Apple A7");
    EXPECT_STREQ(ZetProcessorGetTypeName(34), "Unknown");
}

TEST_F(Cpu, BrandStringSkipsLeadingBlanks) {
    // Room for 48 characters and the terminator that a full brand text does not bring along.
    char brand[49];
    fake.setBrand("     Test Processor 3000 @ 2.40GHz");
    ASSERT_TRUE(ZetProcessorGetBrandString(brand));
    EXPECT_STREQ(brand, "Test Processor 3000 @ 2.40GHz");

    fake.setBrand("0123456789abcdef0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(ZetProcessorGetBrandString(brand));
    EXPECT_EQ(strlen(brand), 48u) << "a full brand text is terminated";

    // The three brand leaves are filled, but the reported maximum stops one short of 0x80000004,
    // so the query must refuse.
    fake.setBrand("Hidden", 0x80000003u);
    EXPECT_FALSE(ZetProcessorGetBrandString(brand));
}

TEST(CpuArm, QueriesAnswerZeroAndArchitecturesHaveNames) {
    EXPECT_EQ(ZetProcessorGetArmImplementer() + ZetProcessorGetArmArchitecture() + ZetProcessorGetArmVariant() +
                  ZetProcessorGetArmPart() + ZetProcessorGetArmRevision(),
              0u);
    EXPECT_FALSE(ZetProcessorHasNeon());
    // Numbers 1 and 10 are the ends of the named range, while 0 and 11 lie just outside it.
    EXPECT_STREQ(ZetProcessorGetArmArchitectureName(1), "3");
    EXPECT_STREQ(ZetProcessorGetArmArchitectureName(6), "5TE");
    EXPECT_STREQ(ZetProcessorGetArmArchitectureName(10), "8");
    EXPECT_STREQ(ZetProcessorGetArmArchitectureName(0), "Unknown");
    EXPECT_STREQ(ZetProcessorGetArmArchitectureName(11), "Unknown");
}

// Runs on the real CPUID, which relies on the fixture having removed its hook after each test.
TEST(CpuHardware, ThisProcessorHasSse2AndAVendor) {
    EXPECT_TRUE(ZetProcessorHasSse2()) << "every 64-bit x86 processor has it";
    EXPECT_GE(ZetProcessorGetFamily(), 6u);
}
