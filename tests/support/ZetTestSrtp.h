// libsrtp2 behind the engine's SRTP tables: the test SRTP session that the RTP
// session, media connection and media session tests hand their sessions. Keys
// are read key then salt from the description's first master key; the suite
// follows the encryption key length and the authentication tag length. The
// identity factory copies instead, so packets stay readable on the wire. Both
// honour one drop list: a listed RTP packet fails to unprotect, which the RTP
// session drops before parsing and RTCP see it (lost to RTP).
// A library of its own (ZetTestSrtp): it links Rtp and libsrtp2.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <vector>

#include "Rtp/ZetRtpSession.h"

namespace ZetRtpTestSrtp {

enum class Suite { kAes128Sha80, kAes128Sha32, kAes256Sha80 };

void PolicyFor(Suite suite, srtp_crypto_policy_t *p);
// The suite a description's encryption and authentication records name (AES-128, 80-bit tag by default).
Suite SuiteOf(const ZetEncryption *e, const ZetAuthentication *a);
// A libsrtp2 session for any SSRC of one direction on the first master key
// (key then salt, kept in storage, which must outlive the session).
ZetBool Create(srtp_t *ctx, std::vector<uint8_t> *storage, const ZetSrtp *keys, const ZetEncryption *e,
               const ZetAuthentication *a, bool outbound);

} // namespace ZetRtpTestSrtp

// One factory for the whole program; call srtp_init() before the first session.
SrtpFactory *ZetRtpTestSrtpFactory();
// Every operation succeeds and copies (no keys needed).
SrtpFactory *ZetTestSrtpIdentityFactory();

// The next received RTP packet of this SSRC and sequence number fails to
// unprotect, in any session; each entry drops one packet. Any thread.
void ZetTestSrtpDropRtp(uint32_t ssrc, uint16_t sequenceNumber);
void ZetTestSrtpClearDrops();
// Packets dropped so far.
uint32_t ZetTestSrtpDroppedCount();
