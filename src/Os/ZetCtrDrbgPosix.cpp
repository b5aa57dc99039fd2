// The generator's entropy on Linux: getrandom(2) and the two clocks. A test
// may replace the whole input; the source pointer is read without a lock.
#include "Os/ZetCryptoInternal.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/random.h>

namespace {

// Null selects the clocks and getrandom.
std::atomic<ZetCryptoEntropySource> gEntropySource{nullptr};

bool ReadClock(clockid_t clock, uint8_t *out) {
    timespec now;
    if (clock_gettime(clock, &now) != 0)
        return false;
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005, stored lowest byte
    // first.
    const uint64_t nanoseconds = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    for (int i = 0; i < 8; ++i)
        out[i] = (uint8_t)(nanoseconds >> (8 * i));
    return true;
}

} // namespace

ZetBool ZetCryptoSystemRandom(uint8_t *buffer, ZetSizeT length) {
    while (length > 0) {
        const ssize_t got = getrandom(buffer, length, 0);
        // A signal that interrupts the call is no failure, so the request is repeated; other
        // errors give up and may leave the buffer partly filled.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ZET_FALSE;
        }
        // getrandom may return fewer bytes than asked for, so the loop goes on with the rest.
        buffer += got;
        length -= (ZetSizeT)got;
    }
    return ZET_TRUE;
}

void ZetCryptoSetEntropySource(ZetCryptoEntropySource source) { gEntropySource = source; }

ZetBool ZetCryptoCollectEntropy(uint8_t buffer[ZET_CRYPTO_ENTROPY_SIZE]) {
    // The pointer is loaded once, so the null test and the call see the same source even if it is
    // replaced meanwhile.
    const ZetCryptoEntropySource source = gEntropySource.load();
    if (source != nullptr ? source(buffer, ZET_CRYPTO_ENTROPY_SIZE)
                          : ReadClock(CLOCK_REALTIME, buffer) && ReadClock(CLOCK_MONOTONIC, buffer + 8) &&
                                ZetCryptoSystemRandom(buffer + 16, ZET_CRYPTO_ENTROPY_SIZE - 16))
        return ZET_TRUE;
    ZetCryptoWipe(buffer, ZET_CRYPTO_ENTROPY_SIZE);
    return ZET_FALSE;
}
