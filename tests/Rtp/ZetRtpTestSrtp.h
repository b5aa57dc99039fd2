// libsrtp2 behind the engine's SRTP tables: the test SRTP session that the RTP
// session and media connection tests hand their sessions. Keys are read key
// then salt from the description's first master key; the suite follows the
// encryption key length and the authentication tag length.
#pragma once

#include <srtp2/srtp.h>

#include "Rtp/ZetRtpSession.h"

namespace ZetRtpTestSrtp {

enum class Suite { kAes128Sha80, kAes128Sha32, kAes256Sha80 };

void PolicyFor(Suite suite, srtp_crypto_policy_t *p);

} // namespace ZetRtpTestSrtp

// One factory for the whole program; call srtp_init() before the first session.
SrtpFactory *ZetRtpTestSrtpFactory();
