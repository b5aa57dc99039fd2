// CPUID decoding and the processor-type table. The reader is a seam so the
// decoding can be checked against fixed register values.
#include "Os/ZetCpu.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Answers questions about the processor by reading CPUID leaves and cutting bit fields out of the
// four registers, which these indices name in the order a reader must fill them. Reads go through
// the function held in gCpuid, and nothing is cached, so a replaced reader takes effect at the
// next query. Family, model and type are all derived from the raw leaf 1 signature. Leaf 7 and the
// brand leaves are read only after leaf 0 or leaf 0x80000000 reports that they exist. The AVX2 and
// VAES queries also read XCR0 directly from the running processor, outside gCpuid.
enum { kEax = 0, kEbx = 1, kEcx = 2, kEdx = 3 };

ZetBool HardwareCpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
#if defined(__x86_64__) || defined(__i386__)
    // A maximum leaf of 0 is how the compiler's cpuid.h reports that the instruction is missing;
    // executing it anyway would fault on such a processor.
    if (__get_cpuid_max(0, nullptr) == 0) {
        return ZET_FALSE;
    }
    __cpuid_count(leaf, subleaf, registers[kEax], registers[kEbx], registers[kEcx], registers[kEdx]);
    return ZET_TRUE;
#else
    (void)leaf;
    (void)subleaf;
    (void)registers;
    return ZET_FALSE;
#endif
}

// Never null: it starts as the hardware reader, and the setter swaps null for that reader, so
// callers invoke it without a check. Relaxed order is enough because only the pointer itself is
// shared.
std::atomic<ZetCpuidFunction> gCpuid{HardwareCpuid};

// Reads subleaf 0, which is where leaf 7 keeps the feature bits used below. Registers are zeroed
// first, so whatever a reader leaves unset decodes as 0.
bool Cpuid(uint32_t leaf, uint32_t registers[4]) {
    registers[0] = registers[1] = registers[2] = registers[3] = 0;
    return gCpuid.load(std::memory_order_relaxed)(leaf, 0, registers) != ZET_FALSE;
}

// Shifts the field down and masks it to count bits. Bits(0x306C3, 4, 4) is 0x306C & 0xF, which
// gives 12. Both low and count must stay below 32, or the shifts are undefined.
constexpr uint32_t Bits(uint32_t value, unsigned low, unsigned count) { return (value >> low) & ((1u << count) - 1); }

// The leaf 1 EAX fields, raw.
struct Signature {
    uint32_t stepping, model, family, extendedModel, extendedFamily;
};

// Splits leaf 1 EAX without combining anything. 0x306C3 gives stepping 3, model 12, family 6,
// extended model 3 and extended family 0. On failure the output is left unwritten, so callers must
// test the result first.
bool ReadSignature(Signature *signature) {
    uint32_t registers[4];
    if (!Cpuid(1, registers)) {
        return false;
    }
    const uint32_t eax = registers[kEax];
    *signature = {Bits(eax, 0, 4), Bits(eax, 4, 4), Bits(eax, 8, 4), Bits(eax, 16, 4), Bits(eax, 20, 8)};
    return true;
}

bool Leaf1Bit(int reg, unsigned bit) {
    uint32_t registers[4];
    return Cpuid(1, registers) && Bits(registers[reg], bit, 1) != 0;
}

struct TypeRow {
    uint8_t extendedFamily, extendedModel, family, model, type;
};

// {extended family, extended model, family, model} -> type; first match wins.
constexpr TypeRow kTypeTable[] = {
    {0, 0, 4, 0, 1},   {0, 0, 4, 1, 1},   {0, 0, 4, 2, 2},   {0, 0, 4, 3, 3},   {0, 0, 4, 7, 3},
    {0, 0, 4, 4, 4},   {0, 0, 4, 5, 5},   {0, 0, 4, 8, 6},   {0, 0, 5, 1, 7},   {0, 0, 5, 2, 7},
    {0, 0, 5, 3, 7},   {0, 0, 5, 4, 8},   {0, 0, 6, 1, 9},   {0, 0, 6, 3, 10},  {0, 0, 6, 5, 10},
    {0, 0, 6, 6, 11},  {0, 0, 6, 7, 13},  {0, 0, 6, 8, 13},  {0, 0, 6, 10, 13}, {0, 0, 6, 11, 13},
    {0, 0, 6, 9, 14},  {0, 0, 6, 13, 14}, {0, 0, 6, 14, 15}, {0, 0, 6, 15, 16}, {0, 1, 6, 5, 12},
    {0, 1, 6, 6, 11},  {0, 1, 6, 7, 16},  {0, 1, 6, 12, 18}, {0, 1, 6, 10, 19}, {0, 1, 6, 14, 19},
    {0, 1, 6, 13, 20}, {0, 2, 6, 5, 19},  {0, 2, 6, 10, 19}, {0, 2, 6, 12, 19}, {0, 2, 6, 13, 19},
    {0, 2, 6, 14, 20}, {0, 2, 6, 15, 20}, {0, 3, 6, 10, 19}, {0, 3, 6, 12, 19}, {0, 3, 6, 15, 19},
    {0, 4, 6, 5, 19},  {0, 4, 6, 6, 19},  {0, 0, 15, 0, 17}, {0, 0, 15, 1, 17}, {0, 0, 15, 2, 17},
    {0, 0, 15, 3, 17}, {0, 0, 15, 4, 17}, {0, 0, 15, 6, 17},
};
// Adding or removing a row means updating this number too.
static_assert(ZET_COUNTOF(kTypeTable) == 48);

// Indexed by the type number, so the order is fixed: the type column of kTypeTable holds 1 to 20,
// and entry 0 doubles as the answer for anything unrecognized. Inserting a name in the middle
// would shift every later type.
constexpr const char *kTypeNames[] = {
    "Unknown",
    "Intel 486DX",
    "Intel 486SX",
    "Intel DX2",
    "Intel 486SL",
    "Intel SX2",
    "Intel DX4",
    "Intel Pentium",
    "Intel Pentium MMX",
    "Intel PentiumPro",
    "Intel PentiumII",
    "Intel Celeron",
    "Intel EP80579",
    "Intel PentiumIII",
    "Intel PentiumM",
    "Intel Core",
    "Intel Core2",
    "Intel Pentium4",
    "Intel Atom",
    "Intel Core i3/i5/i7",
    "Intel Xeon MP",
    "ARM Cortex-A5",
    "ARM Cortex-A7",
    "ARM Cortex-A8",
    "ARM Cortex-A9",
    "ARM Cortex-A15",
    "ARM Cortex-A53",
    "ARM Cortex-A57",
    "Qualcomm Snapdragon S1",
    "Qualcomm Snapdragon S3",
    "Qualcomm Snapdragon S4 Plus",
    "Qualcomm Snapdragon S4 Pro",
    "Apple A6",
    "Apple A7",
};

constexpr const char *kArmArchitectureNames[] = {"3", "4", "4T", "5", "5T", "5TE", "5TEJ", "6TEJ", "7", "8"};

// AMD reports extended fields only with family 15; everyone else always.
bool UsesExtensions(const Signature &signature) {
    // Family 15 is tested first, so the vendor, which costs another CPUID read, is looked up only
    // for other families.
    return signature.family == 15 || ZetProcessorGetVendor() != ZET_PROCESSOR_VENDOR_AMD;
}

} // namespace

void ZetProcessorSetCpuidFunction(ZetCpuidFunction function) {
    gCpuid.store(function != nullptr ? function : HardwareCpuid, std::memory_order_relaxed);
}

ZetBool ZetProcessorCpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
    registers[0] = registers[1] = registers[2] = registers[3] = 0;
    return gCpuid.load(std::memory_order_relaxed)(leaf, subleaf, registers);
}

// The vendor text is spread over EBX, EDX and ECX in that order, not in register order; copying
// them in sequence yields "GenuineIntel" or "AuthenticAMD". The twelve bytes carry no terminator,
// hence the thirteenth.
uint32_t ZetProcessorGetVendor(void) {
    uint32_t registers[4];
    if (!Cpuid(0, registers)) {
        return ZET_PROCESSOR_VENDOR_UNKNOWN;
    }
    char vendor[13];
    memcpy(vendor, &registers[kEbx], 4);
    memcpy(vendor + 4, &registers[kEdx], 4);
    memcpy(vendor + 8, &registers[kEcx], 4);
    vendor[12] = '\0';
    if (strcmp(vendor, "GenuineIntel") == 0) {
        return ZET_PROCESSOR_VENDOR_INTEL;
    }
    if (strcmp(vendor, "AuthenticAMD") == 0) {
        return ZET_PROCESSOR_VENDOR_AMD;
    }
    return ZET_PROCESSOR_VENDOR_UNKNOWN;
}

uint32_t ZetProcessorGetFamily(void) {
    Signature signature;
    if (!ReadSignature(&signature)) {
        return 0;
    }
    // The extension is added, not shifted in: family 15 with extended family 8 is reported as 23.
    if (signature.extendedFamily != 0 && UsesExtensions(signature)) {
        return signature.family + signature.extendedFamily;
    }
    return signature.family;
}

uint32_t ZetProcessorGetModel(void) {
    Signature signature;
    if (!ReadSignature(&signature)) {
        return 0;
    }
    // The extended model is the high hex digit. For 0x306C3 that is 3 * 16 + 12, so the model is
    // 60.
    if (signature.extendedModel != 0 && UsesExtensions(signature)) {
        return signature.extendedModel * 16 + signature.model;
    }
    return signature.model;
}

uint32_t ZetProcessorGetStepping(void) {
    Signature signature;
    return ReadSignature(&signature) ? signature.stepping : 0;
}

// Takes EBX bits 16 to 23 of leaf 1; an EBX of 0x00100800 gives 16.
uint32_t ZetProcessorGetLogicalPerPackage(void) {
    uint32_t registers[4];
    return Cpuid(1, registers) ? Bits(registers[kEbx], 16, 8) : 0;
}

// The single-bit queries from here to AES each test one leaf 1 feature bit, and answer false when
// CPUID cannot be read.
ZetBool ZetProcessorHasSse(void) { return Leaf1Bit(kEdx, 25) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasSse2(void) { return Leaf1Bit(kEdx, 26) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasHyperThreading(void) { return Leaf1Bit(kEdx, 28) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasSse3(void) { return Leaf1Bit(kEcx, 0) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasSsse3(void) { return Leaf1Bit(kEcx, 9) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasSse41(void) { return Leaf1Bit(kEcx, 19) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasSse42(void) { return Leaf1Bit(kEcx, 20) ? ZET_TRUE : ZET_FALSE; }
ZetBool ZetProcessorHasAes(void) { return Leaf1Bit(kEcx, 25) ? ZET_TRUE : ZET_FALSE; }

ZetBool ZetProcessorHasSha(void) {
    uint32_t registers[4];
    // Leaf 0 returns the highest basic leaf in EAX. Intel processors answer a request beyond it
    // with the data of another leaf, so bit 29 would mean nothing without this check.
    if (!Cpuid(0, registers) || registers[kEax] < 7)
        return ZET_FALSE;
    return Cpuid(7, registers) && Bits(registers[kEbx], 29, 1) != 0 ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetProcessorHasAvx2(void) {
    uint32_t registers[4];
    // OSXSAVE and AVX are leaf 1 ECX bits 27 and 28, AVX2 leaf 7 EBX bit 5.
    if (!Cpuid(0, registers) || registers[kEax] < 7 || !Leaf1Bit(kEcx, 27) || !Leaf1Bit(kEcx, 28))
        return ZET_FALSE;
    if (!Cpuid(7, registers) || Bits(registers[kEbx], 5, 1) == 0)
        return ZET_FALSE;
#if defined(__x86_64__) || defined(__i386__)
    // XCR0 bits 1 and 2: the SSE and AVX register state.
    uint32_t low, high;
    // ECX 0 selects XCR0. The instruction faults unless the OS has enabled XSAVE, so the OSXSAVE
    // test above has to come first.
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // Both bits are required: 0x7 passes, while 0x3 fails because the AVX state is not enabled.
    return (low & 0x6) == 0x6 ? ZET_TRUE : ZET_FALSE;
#else
    return ZET_FALSE;
#endif
}

ZetBool ZetProcessorHasVaes512(void) {
    uint32_t registers[4];
    if (!Cpuid(0, registers) || registers[kEax] < 7 || !Leaf1Bit(kEcx, 27))
        return ZET_FALSE;
    // AVX-512 F (EBX bit 16) and BW (bit 30), VAES (ECX bit 9).
    if (!Cpuid(7, registers) || Bits(registers[kEbx], 16, 1) == 0 || Bits(registers[kEbx], 30, 1) == 0 ||
        Bits(registers[kEcx], 9, 1) == 0)
        return ZET_FALSE;
#if defined(__x86_64__) || defined(__i386__)
    // OSXSAVE (leaf 1 ECX bit 27) makes XGETBV safe; XCR0 bits 1, 2 and 5-7 are
    // the SSE, AVX, mask and 512-bit register state.
    uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // All five state bits must be set. 0xe7 passes, whereas 0x7, which is enough for the AVX2
    // query, fails here.
    return (low & 0xe6) == 0xe6 ? ZET_TRUE : ZET_FALSE;
#else
    return ZET_FALSE;
#endif
}

ZetBool ZetProcessorGetBrandString(char *buffer) {
    uint32_t registers[4];
    // EAX of leaf 0x80000000 is the highest extended leaf. The text needs all of 0x80000002 to
    // 0x80000004, so anything lower fails and leaves the buffer untouched.
    if (!Cpuid(0x80000000u, registers) || registers[kEax] < 0x80000004u) {
        return ZET_FALSE;
    }
    char brand[49];
    for (uint32_t i = 0; i < 3; ++i) {
        Cpuid(0x80000002u + i, registers);
        // Each leaf yields 16 bytes of text in EAX, EBX, ECX, EDX order, matching the array, so
        // the three leaves fill offsets 0, 16 and 32.
        memcpy(brand + 16 * i, registers, 16);
    }
    brand[48] = '\0';
    const char *start = brand;
    while (*start == ' ') {
        ++start;
    }
    // The extra byte carries the terminator. With no leading blanks and a full text this writes 49
    // bytes, and a text of blanks alone becomes an empty string.
    memmove(buffer, start, strlen(start) + 1);
    return ZET_TRUE;
}

uint32_t ZetProcessorGetType(void) {
    Signature signature;
    if (ZetProcessorGetVendor() != ZET_PROCESSOR_VENDOR_INTEL || !ReadSignature(&signature)) {
        return 0;
    }
    for (const TypeRow &row : kTypeTable) {
        // Rows hold the raw fields, not the combined model that ZetProcessorGetModel returns.
        // 0x306C3 matches {0, 3, 6, 12} and gives type 19, "Intel Core i3/i5/i7".
        if (row.extendedFamily == signature.extendedFamily && row.extendedModel == signature.extendedModel &&
            row.family == signature.family && row.model == signature.model) {
            return row.type;
        }
    }
    return 0;
}

const char *ZetProcessorGetTypeName(uint32_t type) {
    return type < ZET_COUNTOF(kTypeNames) ? kTypeNames[type] : kTypeNames[0];
}

uint32_t ZetProcessorGetArmImplementer(void) { return 0; }
uint32_t ZetProcessorGetArmArchitecture(void) { return 0; }
uint32_t ZetProcessorGetArmVariant(void) { return 0; }
uint32_t ZetProcessorGetArmPart(void) { return 0; }
uint32_t ZetProcessorGetArmRevision(void) { return 0; }
ZetBool ZetProcessorHasNeon(void) { return ZET_FALSE; }

const char *ZetProcessorGetArmArchitectureName(uint32_t architecture) {
    // Rejecting 0 matters because the index is unsigned and subtracting 1 would wrap far past the
    // table.
    if (architecture >= 1 && architecture <= ZET_COUNTOF(kArmArchitectureNames)) {
        return kArmArchitectureNames[architecture - 1];
    }
    return "Unknown";
}
