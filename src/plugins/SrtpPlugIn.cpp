// The SRTP plug-in over libsrtp2 and the engine's AES counter mode and HMAC-SHA1
// modules for its crypto kernel. Key material (master key then salt, as libsrtp
// reads it) belongs to the session and is wiped before it is freed; no key or
// salt byte is ever logged.
#include "plugins/SrtpPlugIn.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "Os/ZetAes.h"
#include "Os/ZetCrypto.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetMutex.h"
#include "Os/ZetOs.h"
#include "Os/ZetTime.h"
#include "Os/ZetUtils.h"
#include "Rtp/ZetRtp.h"

// Protects outgoing and unprotects incoming RTP and RTCP packets with libsrtp, whose AES counter
// mode and HMAC-SHA1 it replaces with the engine's own while the module starts. The init table
// runs first and registers the log category, the statistics and the libsrtp kernel. A factory then
// creates sessions, each with one libsrtp context for sending and one for receiving, both without
// keys at first. SetCryptoData turns the negotiated suites and master key into a policy for one
// direction and adds it as a stream template, which has to happen before Protect or Unprotect can
// succeed there. Packets are copied into the caller's output buffer and transformed in place, and
// successful ones feed counters shared by all sessions under one lock.
ZetLogCategory gSrtpPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;

// Reads the category at each call, so a message logged before RegisterCategory has run carries the
// invalid category.
#define SRTP_LOG(level, ...) ZET_LOG((level), gSrtpPlugInLogCategory, __VA_ARGS__)

namespace {

constexpr ZetSizeT kSaltLength = 14;
// The longest tag the policies below choose is 80 bits, or 10 bytes, so 12 bytes hold it.
constexpr ZetSizeT kRtpReserve = 12;  // room for the tag
// SRTCP appends a 4-byte index word as well as the tag: 4 + 10 = 14 bytes, which fit in 16.
constexpr ZetSizeT kRtcpReserve = 16; // the SRTCP index word and the tag
constexpr unsigned long kDefaultWindow = 1024;
// libsrtp takes 0 or 64 to 32767 packets.
constexpr unsigned long kSmallestWindow = 64;
constexpr unsigned long kLargestWindow = 32767;
// One second in nanoseconds. LogSrtpStats also divides by it to split an elapsed time into seconds
// and the nine-digit fraction.
constexpr ZetTime kReportInterval = 1000000000;

// ---- Statistics

enum Counter {
    // The order matters: LogSrtpStats passes the values to its format string by index, the decoded
    // four before the encoded four, and packets before bytes in each group. A counter added in the
    // middle shifts the printed figures.
    kDecodedRtpPackets,
    kDecodedRtcpPackets,
    kDecodedRtpBytes,
    kDecodedRtcpBytes,
    kEncodedRtpPackets,
    kEncodedRtcpPackets,
    kEncodedRtpBytes,
    kEncodedRtcpBytes,
    // Stays last, as it sizes the arrays of Statistics and bounds the loop over them.
    kCounterCount,
};

// One record for the whole process. The lock covers every field below it, and snapshot holds the
// counters as they stood at lastReport, so their difference is the traffic of the current
// interval.
struct Statistics {
    ZetMutex lock;
    uint32_t counters[kCounterCount];
    uint32_t snapshot[kCounterCount];
    ZetTime lastReport;
};

Statistics gStatistics;
// Passed to both the initialize and the uninitialize call of the module, which must share the same
// counter.
int32_t gSrtpPlugInInitCount = 0;

// Under the statistics lock.
void LogSrtpStats() {
    // No timer drives the report. It is tried after each counted packet, so an idle process logs
    // nothing, and the next packet after a pause reports the whole pause as one interval.
    Statistics &s = gStatistics;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // Infinite marks that no interval has begun since StatisticsInitialize. The packet that
    // triggers this first call is already counted, so it lands in the snapshot and shows up in the
    // totals only.
    if (s.lastReport == ZET_TIME_INFINITE) {
        // The first interval starts here, so it counts only what follows.
        std::memcpy(s.snapshot, s.counters, sizeof s.snapshot);
        s.lastReport = now;
        return;
    }
    // The interval can be longer than a second and is printed as measured: 1250000000 gives 1 for
    // the quotient and 250000000 for the remainder, shown as 1.250000000.
    const ZetTime elapsed = now - s.lastReport;
    if (elapsed < kReportInterval)
        return;
    unsigned long total[kCounterCount], recent[kCounterCount];
    for (int i = 0; i < kCounterCount; ++i) {
        total[i] = s.counters[i];
        // Unsigned 32-bit subtraction stays right when a counter wraps once between reports: a
        // snapshot of 4294967290 and a counter of 5 give 11. The totals, in contrast, restart from
        // zero after a wrap.
        recent[i] = (uint32_t)(s.counters[i] - s.snapshot[i]);
    }
    SRTP_LOG(ZET_LOG_LEVEL_INFO,
             "SRTP: %lu RTP packets / %lu RTCP packets (%lu RTP bytes / %lu RTCP bytes) decoded, %lu RTP packets / "
             "%lu RTCP packets (%lu RTP bytes / %lu RTCP bytes) encoded total; %lu RTP packets / %lu RTCP packets "
             "(%lu RTP bytes / %lu RTCP bytes) decoded, %lu RTP packets / %lu RTCP packets (%lu RTP bytes / %lu RTCP "
             "bytes) encoded in previous %lld.%09ld sec.",
             total[0], total[1], total[2], total[3], total[4], total[5], total[6], total[7], recent[0], recent[1],
             recent[2], recent[3], recent[4], recent[5], recent[6], recent[7], (long long)(elapsed / kReportInterval),
             (long)(elapsed % kReportInterval));
    std::memcpy(s.snapshot, s.counters, sizeof s.snapshot);
    s.lastReport = now;
}

// Takes the lock that LogSrtpStats relies on. The two enumerators must be a matching packet and
// byte pair, since nothing here checks it.
void Count(Counter packets, Counter bytes, ZetSizeT length) {
    ZetMutexGuard guard(&gStatistics.lock);
    ++gStatistics.counters[packets];
    gStatistics.counters[bytes] += (uint32_t)length;
    LogSrtpStats();
}

ZetBool StatisticsInitialize() {
    // The lock comes first, and when it cannot be made the row fails with the counters untouched.
    // Starting again after a shutdown resets all figures.
    if (ZetMutexConstruct(&gStatistics.lock) == nullptr)
        return ZET_FALSE;
    std::memset(gStatistics.counters, 0, sizeof gStatistics.counters);
    std::memset(gStatistics.snapshot, 0, sizeof gStatistics.snapshot);
    gStatistics.lastReport = ZET_TIME_INFINITE;
    return ZET_TRUE;
}

void StatisticsUninitialize() { ZetMutexDestruct(&gStatistics.lock); }

// Stands in the init table before the statistics and libsrtp rows, because LibSrtpInit already
// logs its failures through this category. The row has no counterpart for shutdown.
ZetBool RegisterCategory() {
    gSrtpPlugInLogCategory = ZetLogRegisterCategory("SrtpPlugIn", "Plug-in for Secure RTP");
    return gSrtpPlugInLogCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

// The operation tables are constants, so they need no row of their own.
constexpr ZetInitTableEntry kSrtpPlugInInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetCryptoInitialize, ZetCryptoUninitialize},
    {ZetRtpInitialize, ZetRtpUninitialize},
    {RegisterCategory, nullptr},
    {StatisticsInitialize, StatisticsUninitialize},
    {LibSrtpInit, LibSrtpUninit},
};

// ---- Texts

constexpr const char *kErrorNames[] = {
    "nothing to report",
    "unspecified failure",
    "unsupported parameter",
    "couldn't allocate memory",
    "couldn't deallocate properly",
    "couldn't initialize",
    "can't process as much data as requested",
    "authentication failure",
    "cipher failure",
    "replay check failed (bad index)",
    "replay check failed (index too old)",
    "algorithm failed test routine",
    "unsupported operation",
    "no appropriate context found",
    "unable to perform desired validation",
    "can't use key any more",
    "error in use of socket",
    "error in use POSIX signals",
    "nonce check failed",
    "couldn't read data",
    "couldn't write data",
    "error parsing data",
    "error encoding data",
    "error while using semaphores",
    "error while using pfkey",
};

// Folds only A to Z and ignores the locale, so suite names compare the same on every system.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case. The loop stops at the end of the shorter text, and the
// last test then demands that both ended: "aes" equals "AES", while "AE" and "AES" differ. A null
// text matches nothing, but expected must not be null.
bool Is(const char *text, const char *expected) {
    if (text == nullptr)
        return false;
    for (; *text != '\0' && *expected != '\0'; ++text, ++expected)
        if (AsciiLower(*text) != AsciiLower(*expected))
            return false;
    return *text == *expected;
}

const char *Printable(const char *text) { return text != nullptr ? text : ""; }

// ---- Policies

// One component's suites to a libsrtp crypto policy; false (with the warning) when none fits.
bool SetCryptoPolicyFromCryptoData(srtp_crypto_policy_t *policy, const ZetEncryption *encryption,
                                   const ZetAuthentication *authentication) {
    // Key and tag lengths are in bits here. Four combinations pass, AES-CM with 128 or 256 bits
    // and HMAC-SHA1 with an 80-bit or 32-bit tag, and each has its own libsrtp setter. Anything
    // else, such as a 192-bit key, falls through to the warning, and the policy is left as it came
    // in.
    if (encryption != nullptr && authentication != nullptr) {
        const uint32_t keyLength = ZetEncryptionGetKeyLength(encryption);
        const uint32_t tagLength = ZetAuthenticationGetTagLength(authentication);
        if (Is(ZetEncryptionGetMethodCStr(encryption), "AES") && Is(ZetEncryptionGetModeCStr(encryption), "CM") &&
            Is(ZetAuthenticationGetMethodCStr(authentication), "SHA-1") &&
            Is(ZetAuthenticationGetModeCStr(authentication), "HMAC") &&
            ZetAuthenticationGetKeyLength(authentication) == 160) {
            if (keyLength == 128 && tagLength == 80) {
                srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy);
                return true;
            }
            if (keyLength == 128 && tagLength == 32) {
                srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(policy);
                return true;
            }
            if (keyLength == 256 && tagLength == 80) {
                srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(policy);
                return true;
            }
            if (keyLength == 256 && tagLength == 32) {
                srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(policy);
                return true;
            }
        }
        SRTP_LOG(ZET_LOG_LEVEL_WARNING, "No crypto policy found for crypto data: crypt=%s/%s/%u, auth=%s/%s/%u/%u",
                 ZetEncryptionGetMethodCStr(encryption), Printable(ZetEncryptionGetModeCStr(encryption)),
                 (unsigned)keyLength, ZetAuthenticationGetMethodCStr(authentication),
                 ZetAuthenticationGetModeCStr(authentication),
                 (unsigned)ZetAuthenticationGetKeyLength(authentication), (unsigned)tagLength);
        return false;
    }
    if (encryption != nullptr) {
        // AES counter mode without authentication is not offered: unauthenticated
        // SRTP takes anyone's packets.
        SRTP_LOG(ZET_LOG_LEVEL_WARNING, "No crypto policy found for crypto data: crypt=%s/%s/%u, auth=NULL",
                 ZetEncryptionGetMethodCStr(encryption), Printable(ZetEncryptionGetModeCStr(encryption)),
                 (unsigned)ZetEncryptionGetKeyLength(encryption));
        return false;
    }
    if (authentication != nullptr) {
        // Without encryption only the 80-bit tag is taken. A 32-bit tag with no cipher ends in the
        // warning below.
        if (Is(ZetAuthenticationGetMethodCStr(authentication), "SHA-1") &&
            Is(ZetAuthenticationGetModeCStr(authentication), "HMAC") &&
            ZetAuthenticationGetKeyLength(authentication) == 160 &&
            ZetAuthenticationGetTagLength(authentication) == 80) {
            srtp_crypto_policy_set_null_cipher_hmac_sha1_80(policy);
            return true;
        }
        SRTP_LOG(ZET_LOG_LEVEL_WARNING, "No crypto policy found for crypto data: crypt=NULL, auth=%s/%s/%u/%u",
                 ZetAuthenticationGetMethodCStr(authentication), ZetAuthenticationGetModeCStr(authentication),
                 (unsigned)ZetAuthenticationGetKeyLength(authentication),
                 (unsigned)ZetAuthenticationGetTagLength(authentication));
        return false;
    }
    // Neither suite was given. This is refused as well, so a component cannot end up with a policy
    // that neither encrypts nor authenticates.
    SRTP_LOG(ZET_LOG_LEVEL_WARNING, "No crypto policy found for crypto data: crypt=NULL, auth=NULL");
    return false;
}

// Compares field by field, so padding bytes in the structures have no say. SetCryptoData uses it
// to tell a repeated offer from a changed one.
bool SamePolicy(const srtp_crypto_policy_t &a, const srtp_crypto_policy_t &b) {
    return a.cipher_type == b.cipher_type && a.cipher_key_len == b.cipher_key_len && a.auth_type == b.auth_type &&
           a.auth_key_len == b.auth_key_len && a.auth_tag_len == b.auth_tag_len && a.sec_serv == b.sec_serv;
}

// libsrtp reads 46 bytes of key material when either policy is AES-256, else 30.
ZetSizeT KeyMaterialLength(const srtp_policy_t &policy) {
    // One master key serves both RTP and RTCP, so the larger need wins: AES-128 for RTP with
    // AES-256 for RTCP gives 32 + 14 = 46 bytes. A null-cipher policy counts as the short form, 16
    // + 14 = 30, because the authentication keys are still derived from the master key.
    return policy.rtp.cipher_key_len == SRTP_AES_ICM_256_KEY_LEN_WSALT ||
                   policy.rtcp.cipher_key_len == SRTP_AES_ICM_256_KEY_LEN_WSALT
               ? SRTP_AES_ICM_256_KEY_LEN_WSALT
               : SRTP_AES_ICM_128_KEY_LEN_WSALT;
}

// Valid only while base is the first member of SrtpPlugInSession, since the engine holds the
// address of base and gets the whole session back from it.
SrtpPlugInSession *SrtpPlugInOf(SrtpSession *session) { return reinterpret_cast<SrtpPlugInSession *>(session); }

// Takes pointers to the session's own fields so that it can clear them. A null key afterwards
// means that this direction has no key yet, which is what SetCryptoData tests, and it makes a
// second call harmless.
void FreeKey(SrtpPlugInSession *s, uint8_t **key, ZetSizeT *length) {
    if (*key == nullptr)
        return;
    ZetCryptoWipe(*key, *length);
    ZetAllocatorDeallocate(s->allocator, *key, *length);
    *key = nullptr;
    *length = 0;
}

// A view of one direction of a session, letting SetCryptoData serve both. The policy, key and
// keyLength pointers lead into the session, so writing through them changes it, and a Side must
// not outlive it.
struct Side {
    const char *name; // "local" or "remote"
    srtp_policy_t *policy;
    srtp_t context;
    uint8_t **key;
    ZetSizeT *keyLength;
};

// Local means what this end sends and so pairs with the transmit context; remote pairs with
// receive.
Side SideOf(SrtpPlugInSession *s, bool local) {
    if (local)
        return {"local", &s->transmitPolicy, s->transmit, &s->localKey, &s->localKeyLength};
    return {"remote", &s->receivePolicy, s->receive, &s->remoteKey, &s->remoteKeyLength};
}

ZetBool SetCryptoData(SrtpPlugInSession *s, bool local, const ZetSrtp *keys, const ZetEncryption *rtpEncryption,
                      const ZetAuthentication *rtpAuthentication, const ZetEncryption *rtcpEncryption,
                      const ZetAuthentication *rtcpAuthentication) {
    // Keys one direction once. The first good call copies the key and adds the stream, a repeat
    // with the same suites and key succeeds without touching libsrtp, and a different key or suite
    // is refused while the installed one stays in use.
    const Side side = SideOf(s, local);
    if (keys == nullptr || ZetSrtpGetNumKeys(keys) == 0) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "SRTP %s crypto data has no master key", side.name);
        return ZET_FALSE;
    }
    // Only the first master key is read; further keys in the list have no effect.
    const ZetMasterKey *master = ZetSrtpGetKey(keys, 0);
    const ZetSizeT keyLength = ZetMasterKeyGetKeyLength(master);
    const ZetSizeT saltLength = ZetMasterKeyGetSaltLength(master);
    srtp_policy_t policy;
    // Zeroed so that the policy fields not set below reach libsrtp as zero or null.
    std::memset(&policy, 0, sizeof policy);
    // The RTCP suites are looked at only when the RTP suites fit, so a failure logs one warning,
    // not two. The result is kept, not acted on at once, because the branch below must also treat
    // an unsupported suite as a change.
    const bool built = SetCryptoPolicyFromCryptoData(&policy.rtp, rtpEncryption, rtpAuthentication) &&
                       SetCryptoPolicyFromCryptoData(&policy.rtcp, rtcpEncryption, rtcpAuthentication);
    if (*side.key != nullptr) {
        // The order of the conditions protects the reads: the total length is compared before
        // either memcmp, so both stay inside the stored key. The stored form is key then salt,
        // hence the salt is compared from offset keyLength.
        const bool same = built && SamePolicy(policy.rtp, side.policy->rtp) &&
                          SamePolicy(policy.rtcp, side.policy->rtcp) && keyLength + saltLength == *side.keyLength &&
                          std::memcmp(ZetMasterKeyGetKey(master), *side.key, keyLength) == 0 &&
                          std::memcmp(ZetMasterKeyGetSalt(master), *side.key + keyLength, saltLength) == 0;
        if (same)
            return ZET_TRUE;
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "SRTP %s crypto data changed mid-session; not supported", side.name);
        return ZET_FALSE;
    }
    if (!built)
        return ZET_FALSE;
    // libsrtp reads the policy's whole key length from the key pointer: a
    // shorter key would have it read past the buffer.
    const ZetSizeT needed = KeyMaterialLength(policy);
    // For AES-128 this demands a 16-byte key and a 14-byte salt, 30 in all. A 32-byte key offered
    // with AES-128 makes 46 and is refused, as is a 16-byte key offered with AES-256. The salt is
    // checked on its own because a 20-byte key with a 10-byte salt would also add up to 30.
    if (saltLength != kSaltLength || keyLength + saltLength != needed) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR,
                 "SRTP %s master key refused: its policy takes a %u-byte key and a %u-byte salt, not %u and %u",
                 side.name, (unsigned)(needed - kSaltLength), (unsigned)kSaltLength, (unsigned)keyLength,
                 (unsigned)saltLength);
        return ZET_FALSE;
    }
    // Allocated from the session's allocator, to which FreeKey returns it. The copy frees the
    // caller to drop its own key after the call.
    uint8_t *material = static_cast<uint8_t *>(ZetAllocatorAllocate(s->allocator, needed));
    if (material == nullptr) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error allocating key and salt for srtp %s crypto data", side.name);
        return ZET_FALSE;
    }
    std::memcpy(material, ZetMasterKeyGetKey(master), keyLength);
    std::memcpy(material + keyLength, ZetMasterKeyGetSalt(master), saltLength);
    *side.key = material;
    *side.keyLength = needed;

    // The wildcard makes this stream a template: libsrtp sets up the state of a single SSRC from
    // it when that SSRC's first packet passes. No SSRC therefore has to be known when the keys are
    // set.
    policy.ssrc.type = local ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = material;
    // Brings the size into the range libsrtp accepts: 0 becomes 1024, 10 becomes 64, 40000 becomes
    // 32767, and 128 stays. Only a size that was asked for and changed is logged, not the default.
    unsigned long window = ZetMasterKeyGetReplayWindowSize(master);
    if (window == 0) {
        window = kDefaultWindow;
    } else if (window < kSmallestWindow) {
        SRTP_LOG(ZET_LOG_LEVEL_INFO, "SRTP %s replay window of %lu packets raised to %lu", side.name, window,
                 kSmallestWindow);
        window = kSmallestWindow;
    } else if (window > kLargestWindow) {
        SRTP_LOG(ZET_LOG_LEVEL_INFO, "SRTP %s replay window of %lu packets lowered to %lu", side.name, window,
                 kLargestWindow);
        window = kLargestWindow;
    }
    policy.window_size = window;
    // The engine resends only identical packets, which protect to identical bytes.
    policy.allow_repeat_tx = local ? 1 : 0;
    *side.policy = policy;

    const srtp_err_status_t status = srtp_add_stream(side.context, side.policy);
    if (status != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error setting srtp %s crypto data: %s (err #%d)", side.name,
                 LibSrtpErrorName(status), (int)status);
        // Nothing is installed, so a second try is checked afresh rather than
        // matched against keys libsrtp never took.
        FreeKey(s, side.key, side.keyLength);
        return ZET_FALSE;
    }
    // Taken, as the peer may offer nothing else, but said once: nothing is kept private.
    if (!s->nullCipherWarned &&
        (policy.rtp.cipher_type == SRTP_NULL_CIPHER || policy.rtcp.cipher_type == SRTP_NULL_CIPHER)) {
        // The flag belongs to the session, not the direction, so keying both sides with the null
        // cipher warns once.
        s->nullCipherWarned = ZET_TRUE;
        SRTP_LOG(ZET_LOG_LEVEL_WARNING,
                 "SRTP session %p uses the null cipher: media is authenticated but not encrypted", (void *)s);
    }
    return ZET_TRUE;
}

void RemoveSource(SrtpPlugInSession *s, bool local, uint32_t ssrc) {
    // libsrtp keeps SSRCs in network byte order, as they stand in the packet, while callers pass
    // them in host order. Without htonl no stream would match on a little-endian machine.
    const srtp_err_status_t status = srtp_remove_stream(local ? s->transmit : s->receive, htonl(ssrc));
    if (status == srtp_err_status_ok)
        return;
    // 13: the SSRC never had a stream.
    SRTP_LOG(status == srtp_err_status_no_ctx ? ZET_LOG_LEVEL_INFO : ZET_LOG_LEVEL_ERROR,
             "Error removing %s source %lu: %s (err #%d)", local ? "local" : "remote", (unsigned long)ssrc,
             LibSrtpErrorName(status), (int)status);
}

// Gathers the plain packet into out with room for the trailer and protects it in place.
ZetBool Protect(SrtpPlugInSession *s, const ZetSocketBuffer *ranges, ZetSizeT count, ZetDataBuffer *out,
                ZetAllocator *allocator, bool rtcp) {
    // The ranges are pieces of one packet, such as a header and a payload held apart. They are
    // summed first so that a single reservation covers the packet and its trailer.
    ZetSizeT plain = 0;
    for (ZetSizeT i = 0; i < count; ++i)
        plain += ranges[i].length;
    // libsrtp writes the trailer behind the plain bytes and is not told the capacity, so the room
    // must exist before the call. A 172-byte RTP packet reserves 184 and becomes 182 with an
    // 80-bit tag.
    const ZetSizeT reserve = plain + (rtcp ? kRtcpReserve : kRtpReserve);
    if (!ZetDataBufferReserveNoCopy(out, reserve, allocator)) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error allocating %zu bytes for an srtp%s packet", reserve, rtcp ? "c" : "");
        return ZET_FALSE;
    }
    // An empty range is skipped, so its data pointer is not used. The write stands outside the
    // assertion, so it does not depend on how ZET_ASSERT expands.
    for (ZetSizeT i = 0; i < count; ++i) {
        // The reservation holds every range.
        const ZetBool written = ranges[i].length == 0 || ZetDataBufferWriteBytes(out, ranges[i].data, ranges[i].length);
        ZET_ASSERT(written);
    }
    // Goes in as the plain length and comes back as the protected one.
    int length = (int)plain;
    const srtp_err_status_t status =
        rtcp ? srtp_protect_rtcp(s->transmit, out->data, &length) : srtp_protect(s->transmit, out->data, &length);
    if (status != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error encrypting srtp%s packet: %s (err #%d)", rtcp ? "c" : "",
                 LibSrtpErrorName(status), (int)status);
        return ZET_FALSE;
    }
    ZET_ASSERT(length >= 0 && (ZetSizeT)length <= ZetDataBufferGetCapacity(out));
    // libsrtp wrote the trailer directly into the memory, so the buffer still has the plain length
    // until this call. Without it the tag would be cut off.
    ZetDataBufferSetLength(out, (ZetSizeT)length);
    // Counts the plain length without the trailer, while Unprotect counts the bytes as received.
    // The encoded and decoded byte figures of two peers therefore differ by the trailers.
    if (rtcp)
        Count(kEncodedRtcpPackets, kEncodedRtcpBytes, plain);
    else
        Count(kEncodedRtpPackets, kEncodedRtpBytes, plain);
    return ZET_TRUE;
}

ZetBool Unprotect(SrtpPlugInSession *s, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator,
                  bool rtcp) {
    // Works on a copy, because libsrtp decrypts in place and the input is const. Packets that fail
    // authentication or the replay check return false and are not counted.
    const ZetSizeT received = ZetDataBufferGetLength(in);
    // At least one byte, so libsrtp always gets a buffer to refuse.
    if (!ZetDataBufferReserveNoCopy(out, received > 0 ? received : 1, allocator) || !ZetDataBufferAppend(out, in)) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error allocating %zu bytes for an srtp%s packet", received, rtcp ? "c" : "");
        return ZET_FALSE;
    }
    // In as the received length, out as the length without the trailer, so it can only shrink. The
    // output needs no extra room, unlike in Protect.
    int length = (int)received;
    const srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(s->receive, out->data, &length)
                                          : srtp_unprotect(s->receive, out->data, &length);
    if (status != srtp_err_status_ok) {
        // A repeated RTP packet is ordinary on a network that duplicates, so it is logged at debug
        // level. The same status on RTCP, and an RTP index too old for the window, are logged as
        // errors.
        if (rtcp)
            SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error decrypting srtcp packet: %s (err #%d)", LibSrtpErrorName(status),
                     (int)status);
        else if (status == srtp_err_status_replay_fail)
            SRTP_LOG(ZET_LOG_LEVEL_DEBUG, "Normal error decrypting srtp packet: %s (err #%d)",
                     LibSrtpErrorName(status), (int)status);
        else
            SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error decrypting srtp packet: %s (err #%d)", LibSrtpErrorName(status),
                     (int)status);
        return ZET_FALSE;
    }
    ZET_ASSERT(length >= 0 && (ZetSizeT)length <= received);
    ZetDataBufferSetLength(out, (ZetSizeT)length);
    if (rtcp)
        Count(kDecodedRtcpPackets, kDecodedRtcpBytes, received);
    else
        Count(kDecodedRtpPackets, kDecodedRtpBytes, received);
    return ZET_TRUE;
}

// Filled by position, so the order must follow the members of SrtpSessionOperations. Some
// neighbours have the same signature, and swapping them would still compile: the local and remote
// crypto data, for one.
constexpr SrtpSessionOperations kSessionOperations = {
    SrtpSessionSetLocalCryptoData, SrtpSessionSetRemoteCryptoData, SrtpSessionAddLocalSource,
    SrtpSessionRemoveLocalSource,  SrtpSessionRemoveRemoteSource,  SrtpSessionEncryptRtp,
    SrtpSessionEncryptRtcp,        SrtpSessionDecryptRtp,          SrtpSessionDecryptRtcp,
};

// Destruct has nothing to release: the factory's memory comes from the caller, and
// SrtpFactoryConstruct allocates nothing.
constexpr SrtpFactoryOperations kFactoryOperations = {
    [](SrtpFactory *) {},
    SrtpFactoryCreateSession,
    SrtpFactoryDestroySession,
};

// ---- norvu_aes_icm

std::atomic<int32_t> gAesIcmInstances{0};
std::atomic<int32_t> gHmacSha1Instances{0};

// One block holds both libsrtp's cipher record and the engine's state. head.state points back at
// the block, so Init, SetIv and Process, which get the state, and Dealloc, which gets the record,
// all reach the same memory, and one deallocation frees it.
struct AesIcm {
    srtp_cipher_t head;
    ZetAes aes;
    uint8_t offset[ZET_AES_BLOCK_SIZE]; // salt, then two zero bytes
    uint8_t counter[ZET_AES_BLOCK_SIZE];
    // Set by AesIcmSetIv and cleared once data is processed, so that a forgotten IV gives an error
    // instead of a second use of the counter.
    bool ivSet;
};

// The allocation callback is not told which type it is called for, so the template argument
// supplies it. Each instantiation thus records the type whose table it stands in, and libsrtp
// finds the matching functions through head.type.
template <const srtp_cipher_type_t *Type>
srtp_err_status_t AesIcmAlloc(srtp_cipher_pointer_t *cipher, int keyLength, int) {
    int algorithm;
    // The lengths include the 14-byte salt: 30, 38 and 46 stand for AES keys of 16, 24 and 32
    // bytes. Both cipher types accept all three.
    switch (keyLength) {
    case SRTP_AES_ICM_128_KEY_LEN_WSALT: algorithm = SRTP_AES_ICM_128; break;
    case SRTP_AES_ICM_192_KEY_LEN_WSALT: algorithm = SRTP_AES_ICM_192; break;
    case SRTP_AES_ICM_256_KEY_LEN_WSALT: algorithm = SRTP_AES_ICM_256; break;
    default: return srtp_err_status_bad_param;
    }
    auto *block = static_cast<AesIcm *>(ZetAllocatorAllocate(ZetAllocatorGetDefault(), sizeof(AesIcm)));
    if (block == nullptr)
        return srtp_err_status_alloc_fail;
    std::memset(block, 0, sizeof *block);
    block->head.type = Type;
    block->head.state = block;
    block->head.key_len = keyLength;
    block->head.algorithm = algorithm;
    // Relaxed order is enough for a plain tally that guards no other data.
    gAesIcmInstances.fetch_add(1, std::memory_order_relaxed);
    *cipher = &block->head;
    return srtp_err_status_ok;
}

srtp_err_status_t AesIcmDealloc(srtp_cipher_pointer_t cipher) {
    auto *block = static_cast<AesIcm *>(cipher->state);
    ZetAesDestruct(&block->aes);
    // Clears the salt and counter along with whatever is left of the key schedule, and has to come
    // before the memory goes back to the allocator.
    ZetCryptoWipe(block, sizeof *block);
    ZetAllocatorDeallocate(ZetAllocatorGetDefault(), block, sizeof *block);
    gAesIcmInstances.fetch_sub(1, std::memory_order_relaxed);
    return srtp_err_status_ok;
}

srtp_err_status_t AesIcmInit(void *state, const uint8_t *key) {
    auto *block = static_cast<AesIcm *>(state);
    // Splits the key as libsrtp lays it out: of 30 bytes, the first 16 are the AES key and the
    // last 14 the salt.
    const ZetSizeT aesKeyLength = (ZetSizeT)block->head.key_len - kSaltLength;
    if (ZetAesSetEncryptKey(&block->aes, key, aesKeyLength) == nullptr)
        return srtp_err_status_bad_param;
    std::memcpy(block->offset, key + aesKeyLength, kSaltLength);
    block->offset[14] = block->offset[15] = 0;
    // A new key invalidates an IV set under the old one, so SetIv must be called again before
    // Process.
    block->ivSet = false;
    return srtp_err_status_ok;
}

srtp_err_status_t AesIcmSetIv(void *state, uint8_t *iv, srtp_cipher_direction_t) {
    auto *block = static_cast<AesIcm *>(state);
    // The start counter is the salt XORed with the IV. The last two offset bytes are zero, so
    // there the IV passes unchanged and the block count begins. With the self-test salt and a zero
    // IV the counter starts f0 f1 and so on to fd 00 00.
    for (int i = 0; i < ZET_AES_BLOCK_SIZE; ++i)
        block->counter[i] = block->offset[i] ^ iv[i];
    block->ivSet = true;
    return srtp_err_status_ok;
}

// Encryption and decryption alike; each set IV serves one call.
srtp_err_status_t AesIcmProcess(void *state, uint8_t *buffer, unsigned int *length) {
    auto *block = static_cast<AesIcm *>(state);
    // Empty input succeeds before the IV check and leaves a set IV unused.
    if (*length == 0)
        return srtp_err_status_ok;
    if (!block->ivSet)
        return srtp_err_status_bad_param;
    // Input and output are the same buffer, as libsrtp's interface works in place.
    if (!ZetAesCtrProcess(&block->aes, block->counter, buffer, buffer, *length))
        return srtp_err_status_cipher_fail;
    block->ivSet = false;
    return srtp_err_status_ok;
}

// libsrtp's own cases: RFC 3711 B.2 (AES-128) and RFC 6188 7.1 (AES-256)
// keystreams, with a zero index and zero plaintext.
constexpr uint8_t kAes128Key[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
constexpr uint8_t kAes256Key[SRTP_AES_ICM_256_KEY_LEN_WSALT] = {
    0x57, 0xf8, 0x2f, 0xe3, 0x61, 0x3f, 0xd1, 0x70, 0xa8, 0x5e, 0xc9, 0x3c, 0x40, 0xb1, 0xf0, 0x92,
    0x2e, 0xc4, 0xcb, 0x0d, 0xc0, 0x25, 0xb5, 0x82, 0x72, 0x14, 0x7c, 0xc4, 0x38, 0x94, 0x4a, 0x98,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
uint8_t gZeroIndex[ZET_AES_BLOCK_SIZE] = {}; // libsrtp's record wants it writable; nobody writes it
constexpr uint8_t kZeroPlaintext[32] = {};
constexpr uint8_t kAes128Keystream[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                          0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                          0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
constexpr uint8_t kAes256Keystream[32] = {0x92, 0xbd, 0xd2, 0x8a, 0x93, 0xc3, 0xf5, 0x25, 0x11, 0xc6, 0x77,
                                          0xd0, 0x8b, 0x55, 0x15, 0xa4, 0x9d, 0xa7, 0x1b, 0x23, 0x78, 0xa8,
                                          0x54, 0xf6, 0x70, 0x50, 0x75, 0x6d, 0xed, 0x16, 0x5b, 0xac};

// Defined ahead of the AES-128 case, which points to it as the next in the chain. The 32 bytes
// span two AES blocks, so the step of the counter from one block to the next is tested too.
const srtp_cipher_test_case_t kAes256Case = {
    SRTP_AES_ICM_256_KEY_LEN_WSALT, kAes256Key, gZeroIndex, 32, kZeroPlaintext, 32, kAes256Keystream, 0, nullptr, 0,
    nullptr};
// Head of the list that both cipher types name, so each is tested with both key sizes when libsrtp
// takes it as a replacement. The zero and null before the link mean no associated data and no tag.
const srtp_cipher_test_case_t kAes128Case = {
    SRTP_AES_ICM_128_KEY_LEN_WSALT, kAes128Key, gZeroIndex, 32, kZeroPlaintext, 32, kAes128Keystream, 0, nullptr, 0,
    &kAes256Case};

// ---- norvu_hmac_sha1

struct HmacSha1 {
    srtp_auth_t head;
    ZetHmacSha1 hmac;
};

srtp_err_status_t HmacSha1Alloc(srtp_auth_pointer_t *auth, int keyLength, int tagLength) {
    // A SHA-1 digest has 20 bytes, so no longer tag can be asked for. Shorter ones, such as 10 or
    // 4, are cut from it in HmacSha1Compute.
    if (tagLength < 0 || tagLength > ZET_HMAC_SHA1_SIZE || keyLength < 0)
        return srtp_err_status_bad_param;
    auto *block = static_cast<HmacSha1 *>(ZetAllocatorAllocate(ZetAllocatorGetDefault(), sizeof(HmacSha1)));
    if (block == nullptr)
        return srtp_err_status_alloc_fail;
    std::memset(block, 0, sizeof *block);
    block->head.type = &norvu_hmac_sha1;
    block->head.state = block;
    block->head.out_len = tagLength;
    block->head.key_len = keyLength;
    // Zero tells libsrtp that the authentication needs no keystream. Any other value would have it
    // draw some from the cipher before encrypting, and AesIcmProcess serves a single call per IV.
    block->head.prefix_len = 0;
    gHmacSha1Instances.fetch_add(1, std::memory_order_relaxed);
    *auth = &block->head;
    return srtp_err_status_ok;
}

srtp_err_status_t HmacSha1Dealloc(srtp_auth_pointer_t auth) {
    auto *block = static_cast<HmacSha1 *>(auth->state);
    ZetHmacSha1Destruct(&block->hmac);
    ZetCryptoWipe(block, sizeof *block);
    ZetAllocatorDeallocate(ZetAllocatorGetDefault(), block, sizeof *block);
    gHmacSha1Instances.fetch_sub(1, std::memory_order_relaxed);
    return srtp_err_status_ok;
}

srtp_err_status_t HmacSha1Init(void *state, const uint8_t *key, int keyLength) {
    auto *block = static_cast<HmacSha1 *>(state);
    if (keyLength < 0 || ZetHmacSha1Construct(&block->hmac, key, (ZetSizeT)keyLength) == nullptr)
        return srtp_err_status_bad_param;
    return srtp_err_status_ok;
}

srtp_err_status_t HmacSha1Start(void *state) {
    // Begins a new message under the key given to HmacSha1Init, which is not passed again.
    ZetHmacSha1Reset(&static_cast<HmacSha1 *>(state)->hmac);
    return srtp_err_status_ok;
}

srtp_err_status_t HmacSha1Update(void *state, const uint8_t *data, int length) {
    if (length < 0 || !ZetHmacSha1Update(&static_cast<HmacSha1 *>(state)->hmac, data, (ZetSizeT)length))
        return srtp_err_status_bad_param;
    return srtp_err_status_ok;
}

srtp_err_status_t HmacSha1Compute(void *state, const uint8_t *data, int length, int tagLength, uint8_t *tag) {
    // Finishes a message: adds the last piece to what HmacSha1Update has taken since the start and
    // writes the first tagLength bytes of the digest. For an RTP packet libsrtp updates with the
    // packet and passes the 4-byte rollover counter here. With length 0 the data pointer is not
    // used.
    auto *block = static_cast<HmacSha1 *>(state);
    if (length != 0 && HmacSha1Update(state, data, length) != srtp_err_status_ok)
        return srtp_err_status_bad_param;
    if (tagLength < 0 || tagLength > ZET_HMAC_SHA1_SIZE || !ZetHmacSha1Final(&block->hmac, tag, (ZetSizeT)tagLength))
        return srtp_err_status_bad_param;
    return srtp_err_status_ok;
}

// RFC 2202 test case 1, as libsrtp's own HMAC-SHA1 carries it.
constexpr uint8_t kHmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                  0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
constexpr uint8_t kHmacData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
constexpr uint8_t kHmacTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                  0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
// The full 20-byte tag is compared, so the test covers the whole digest and not only the 10 or 4
// bytes that packets carry.
const srtp_auth_test_case_t kHmacCase = {20, kHmacKey, 8, kHmacData, 20, kHmacTag, nullptr};

} // namespace

// Positional, in the order of libsrtp's record. Counter mode encrypts and decrypts with the same
// operation, hence AesIcmProcess twice, and the two null entries are for associated data and a
// cipher tag, which this mode lacks.
const srtp_cipher_type_t norvu_aes_icm = {
    AesIcmAlloc<&norvu_aes_icm>, AesIcmDealloc, AesIcmInit,  nullptr,
    AesIcmProcess,               AesIcmProcess, AesIcmSetIv, nullptr,
    "aes integer counter mode (Norvu implementation)", &kAes128Case, SRTP_AES_ICM_128};
// The same functions under the AES-256 id; only the type recorded at allocation and the id differ.
const srtp_cipher_type_t norvu_aes_icm_256 = {
    AesIcmAlloc<&norvu_aes_icm_256>, AesIcmDealloc, AesIcmInit,  nullptr,
    AesIcmProcess,                   AesIcmProcess, AesIcmSetIv, nullptr,
    "aes integer counter mode (Norvu implementation)", &kAes128Case, SRTP_AES_ICM_256};
// Compute comes before update and start in libsrtp's record. Compute has a different signature,
// but the order still has to be kept by hand.
const srtp_auth_type_t norvu_hmac_sha1 = {HmacSha1Alloc,  HmacSha1Dealloc, HmacSha1Init,
                                          HmacSha1Compute, HmacSha1Update, HmacSha1Start,
                                          "hmac sha-1 authentication function (Norvu implementation)",
                                          &kHmacCase,     SRTP_HMAC_SHA1};

// The count of cipher blocks allocated and not yet freed, across all sessions.
int32_t NorvuAesIcmGetInstanceCount(void) { return gAesIcmInstances.load(std::memory_order_relaxed); }
int32_t NorvuHmacSha1GetInstanceCount(void) { return gHmacSha1Instances.load(std::memory_order_relaxed); }

// ---- Module

ZetBool SrtpPlugInInitialize(void) {
    return ZetInitTableInitializeCounted(kSrtpPlugInInitTable, std::size(kSrtpPlugInInitTable),
                                         &gSrtpPlugInInitCount);
}

void SrtpPlugInUninitialize(void) {
    ZetInitTableUninitializeCounted(kSrtpPlugInInitTable, std::size(kSrtpPlugInInitTable), &gSrtpPlugInInitCount);
}

ZetBool LibSrtpInit(void) {
    // Must succeed before the replacements, as they swap entries in the kernel that srtp_init
    // fills. This row is last in the init table, because accepting a replacement runs its
    // self-test, which already uses the engine's AES and HMAC.
    srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error initializing libsrtp: %s (err #%d)", LibSrtpErrorName(status),
                 (int)status);
        return ZET_FALSE;
    }
    // AES-256 policies name cipher id 5: replacing only id 1 would leave them on the stock cipher.
    if ((status = srtp_replace_cipher_type(&norvu_aes_icm, SRTP_AES_ICM_128)) != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error replacing crypto_kernel AES_ICM with norvu_aes_icm: %s (err #%d)",
                 LibSrtpErrorName(status), (int)status);
    } else if ((status = srtp_replace_cipher_type(&norvu_aes_icm_256, SRTP_AES_ICM_256)) != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error replacing crypto_kernel AES_ICM_256 with norvu_aes_icm: %s (err #%d)",
                 LibSrtpErrorName(status), (int)status);
    } else if ((status = srtp_replace_auth_type(&norvu_hmac_sha1, SRTP_HMAC_SHA1)) != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error replacing crypto_kernel HMAC_SHA1 with norvu_hmac_sha1: %s (err #%d)",
                 LibSrtpErrorName(status), (int)status);
    }
    if (status != srtp_err_status_ok) {
        // No half-replaced kernel stays behind a failed start.
        srtp_shutdown();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void LibSrtpUninit(void) {
    const srtp_err_status_t status = srtp_shutdown();
    if (status != srtp_err_status_ok)
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error shutting down libsrtp: %s (err #%d)", LibSrtpErrorName(status),
                 (int)status);
}

const char *LibSrtpErrorName(int status) {
    // Takes any int and covers statuses 0 to 24, the index being libsrtp's numeric code. A
    // negative value or 25 and above gets the fallback text, so the result is never null and can
    // go straight into a log format.
    if (status < 0 || status >= (int)std::size(kErrorNames))
        return "unknown libsrtp error";
    return kErrorNames[status];
}

// ---- Factory

SrtpPlugInFactory *SrtpFactoryConstruct(SrtpPlugInFactory *factory, ZetAllocator *allocator) {
    // Fills memory that the caller owns. Sessions take their memory from this allocator and keep a
    // pointer to the factory, so both must outlive them.
    factory->base.operations = &kFactoryOperations;
    factory->allocator = allocator;
    return factory;
}

SrtpFactory *SrtpFactoryGetBase(SrtpPlugInFactory *factory) { return &factory->base; }

void SrtpFactoryDestruct(SrtpPlugInFactory *factory) { factory->base.operations->destruct(&factory->base); }

SrtpSession *SrtpFactoryCreateSession(SrtpFactory *base) {
    // Relies on base being the first member of SrtpPlugInFactory, like the session's cast.
    auto *factory = reinterpret_cast<SrtpPlugInFactory *>(base);
    auto *s = static_cast<SrtpPlugInSession *>(ZetAllocatorAllocate(factory->allocator, sizeof(SrtpPlugInSession)));
    if (s == nullptr) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error allocating srtp session");
        return nullptr;
    }
    // The zeroes are meaningful: null keys mark both directions as not yet keyed, and the
    // null-cipher warning counts as not given.
    std::memset(s, 0, sizeof *s);
    s->base.operations = &kSessionOperations;
    s->factory = factory;
    s->allocator = factory->allocator;
    // Created with no policy, so the context has no streams until SetCryptoData adds one; packets
    // before that are refused by libsrtp.
    srtp_err_status_t status = srtp_create(&s->transmit, nullptr);
    if (status != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error creating srtp tx session: %s (err #%d)", LibSrtpErrorName(status),
                 (int)status);
        ZetAllocatorDeallocate(factory->allocator, s, sizeof *s);
        return nullptr;
    }
    if ((status = srtp_create(&s->receive, nullptr)) != srtp_err_status_ok) {
        SRTP_LOG(ZET_LOG_LEVEL_ERROR, "Error creating srtp rx session: %s (err #%d)", LibSrtpErrorName(status),
                 (int)status);
        // Undoes the steps so far in reverse. No key exists yet, so there is none to wipe.
        srtp_dealloc(s->transmit);
        ZetAllocatorDeallocate(factory->allocator, s, sizeof *s);
        return nullptr;
    }
    return &s->base;
}

void SrtpFactoryDestroySession(SrtpFactory *, SrtpSession *session) {
    SrtpPlugInSession *s = SrtpPlugInOf(session);
    // The contexts go before the keys, since the policies given to them point at that key memory.
    srtp_dealloc(s->receive);
    srtp_dealloc(s->transmit);
    FreeKey(s, &s->localKey, &s->localKeyLength);
    FreeKey(s, &s->remoteKey, &s->remoteKeyLength);
    // Read out before the wipe, which clears the session's own copy of the pointer.
    ZetAllocator *allocator = s->allocator;
    ZetCryptoWipe(s, sizeof *s);
    ZetAllocatorDeallocate(allocator, s, sizeof *s);
}

// ---- Session operations

ZetBool SrtpSessionSetLocalCryptoData(SrtpSession *session, const ZetSrtp *keys, const ZetEncryption *rtpEncryption,
                                      const ZetAuthentication *rtpAuthentication,
                                      const ZetEncryption *rtcpEncryption,
                                      const ZetAuthentication *rtcpAuthentication) {
    return SetCryptoData(SrtpPlugInOf(session), true, keys, rtpEncryption, rtpAuthentication, rtcpEncryption,
                         rtcpAuthentication);
}

ZetBool SrtpSessionSetRemoteCryptoData(SrtpSession *session, const ZetSrtp *keys, const ZetEncryption *rtpEncryption,
                                       const ZetAuthentication *rtpAuthentication,
                                       const ZetEncryption *rtcpEncryption,
                                       const ZetAuthentication *rtcpAuthentication) {
    return SetCryptoData(SrtpPlugInOf(session), false, keys, rtpEncryption, rtpAuthentication, rtcpEncryption,
                         rtcpAuthentication);
}

// Nothing to prepare: the outbound template covers any SSRC, and libsrtp creates the stream at its
// first packet.
ZetBool SrtpSessionAddLocalSource(SrtpSession *, uint32_t) { return ZET_TRUE; }

void SrtpSessionRemoveLocalSource(SrtpSession *session, uint32_t ssrc) {
    RemoveSource(SrtpPlugInOf(session), true, ssrc);
}

void SrtpSessionRemoveRemoteSource(SrtpSession *session, uint32_t ssrc) {
    RemoveSource(SrtpPlugInOf(session), false, ssrc);
}

ZetBool SrtpSessionEncryptRtp(SrtpSession *session, const ZetSocketBuffer *ranges, ZetSizeT count,
                              ZetDataBuffer *out, ZetAllocator *allocator) {
    return Protect(SrtpPlugInOf(session), ranges, count, out, allocator, false);
}

ZetBool SrtpSessionEncryptRtcp(SrtpSession *session, const uint8_t *bytes, ZetSizeT length, ZetDataBuffer *out,
                               ZetAllocator *allocator) {
    // Wraps the contiguous RTCP packet as a single range, so RTP and RTCP share the path through
    // Protect.
    const ZetSocketBuffer one = {bytes, length};
    return Protect(SrtpPlugInOf(session), &one, 1, out, allocator, true);
}

ZetBool SrtpSessionDecryptRtp(SrtpSession *session, const ZetDataBuffer *in, ZetDataBuffer *out,
                              ZetAllocator *allocator) {
    return Unprotect(SrtpPlugInOf(session), in, out, allocator, false);
}

ZetBool SrtpSessionDecryptRtcp(SrtpSession *session, const ZetDataBuffer *in, ZetDataBuffer *out,
                               ZetAllocator *allocator) {
    return Unprotect(SrtpPlugInOf(session), in, out, allocator, true);
}

#undef SRTP_LOG
