// The processor features that select the crypto kernels, read with CPUID
// leaf 1 (on x86-64 the instruction is always there).
#include "Os/ZetCryptoInternal.h"

#ifdef ZET_CRYPTO_X86
#include <cpuid.h>
#endif

namespace {

uint32_t Leaf1Ecx() {
#ifdef ZET_CRYPTO_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return ecx;
#endif
    return 0;
}

} // namespace

ZetBool ZetCryptoCpuHasSsse3(void) { return (Leaf1Ecx() >> 9) & 1; }
ZetBool ZetCryptoCpuHasAesNi(void) { return (Leaf1Ecx() >> 25) & 1; }
