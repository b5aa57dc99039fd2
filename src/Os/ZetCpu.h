// Processor identification through CPUID: vendor, family, model, stepping,
// feature bits, the brand string and the processor-type classification. The
// queries read CPUID at each call and take no lock; tests replace the reader.
#pragma once

#include "Os/ZetTypes.h"

enum {
    ZET_PROCESSOR_VENDOR_UNKNOWN = 0,
    ZET_PROCESSOR_VENDOR_INTEL = 1, // "GenuineIntel"
    ZET_PROCESSOR_VENDOR_AMD = 2,   // "AuthenticAMD"
};

// Fills eax, ebx, ecx, edx of a leaf (and subleaf); ZET_FALSE when the
// processor has no CPUID instruction at all.
typedef ZetBool (*ZetCpuidFunction)(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);
// Test seam: replaces the reader; null restores the processor's own.
void ZetProcessorSetCpuidFunction(ZetCpuidFunction function);
// One leaf and subleaf through the current reader (registers zeroed first).
ZetBool ZetProcessorCpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);

uint32_t ZetProcessorGetVendor(void);
// Leaf 1 numbers, 0 without CPUID. Family and model include their extensions.
uint32_t ZetProcessorGetFamily(void);
uint32_t ZetProcessorGetModel(void);
uint32_t ZetProcessorGetStepping(void);
uint32_t ZetProcessorGetLogicalPerPackage(void);

ZetBool ZetProcessorHasSse(void);
ZetBool ZetProcessorHasSse2(void);
ZetBool ZetProcessorHasHyperThreading(void);
ZetBool ZetProcessorHasSse3(void);
ZetBool ZetProcessorHasSsse3(void);
ZetBool ZetProcessorHasSse41(void);
ZetBool ZetProcessorHasSse42(void);
ZetBool ZetProcessorHasAes(void);
// The SHA extensions (leaf 7); false where leaf 7 is not reported.
ZetBool ZetProcessorHasSha(void);
// AVX2 (leaf 7) with AVX (leaf 1), where the OS also saves the 256-bit registers.
ZetBool ZetProcessorHasAvx2(void);
// VAES with AVX-512 F and BW (leaf 7), where the OS also saves the 512-bit
// and mask registers.
ZetBool ZetProcessorHasVaes512(void);

// The 48-byte brand text without leading blanks; buffer of at least 49 bytes.
ZetBool ZetProcessorGetBrandString(char *buffer);

// Intel processors only, from the leaf 1 fields; 0 "Unknown" otherwise.
uint32_t ZetProcessorGetType(void);
const char *ZetProcessorGetTypeName(uint32_t type);

// ARM identification: this build runs on x86 processors, so these answer 0.
uint32_t ZetProcessorGetArmImplementer(void);
uint32_t ZetProcessorGetArmArchitecture(void);
uint32_t ZetProcessorGetArmVariant(void);
uint32_t ZetProcessorGetArmPart(void);
uint32_t ZetProcessorGetArmRevision(void);
ZetBool ZetProcessorHasNeon(void);
// 1 to 10 name "3" to "8"; anything else "Unknown".
const char *ZetProcessorGetArmArchitectureName(uint32_t architecture);
