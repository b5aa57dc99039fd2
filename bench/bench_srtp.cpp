// SRTP packets per second: the engine's plug-in (libsrtp2 running the engine's
// AES counter mode and HMAC-SHA1) beside stock libsrtp2 (Debian's, on NSS) in
// one run, protecting and unprotecting 1200-byte RTP and 80-byte RTCP packets
// under AES-128 and AES-256 with HMAC-SHA1 80. The stock sessions are made
// before the plug-in replaces the kernel's modules and keep the stock ones,
// which main() checks (none of them ever holds one of our instances). Then
// ZetAesCtrProcess and HMAC-SHA1 beside OpenSSL EVP on one RTP payload, in MB/s.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Os/ZetAes.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetMemory.h"
#include "Signaling/ZetConnection.h"
#include "plugins/SrtpPlugIn.h"

namespace {

// Measures SRTP protection and its AES and HMAC kernels, setting the engine's plug-in beside stock
// libsrtp2 and OpenSSL. main builds the stock pairs, shuts libsrtp down, starts the plug-in and
// builds our pairs, and that order decides which cipher each session holds. It then checks that
// both sides protect a packet to the same bytes, which lets OurUnprotect feed on packets prepared
// by the stock pair. Keys and packets come from fixed patterns, so both sides work on equal input.
// The benchmarks drop their streams when they finish, so the next one starts with fresh packet
// counters.
constexpr uint32_t kSsrc = 0x5eed1234;
constexpr size_t kRtpSize = 1200;
// Must stay a multiple of four, because RtcpPacket writes the length as a count of 32-bit words.
constexpr size_t kRtcpSize = 80;
// Far below 65536, so the sequence numbers taken from the index don't wrap within a cycle.
constexpr size_t kPrepared = 4096; // protected packets an unprotect run cycles through

enum class Suite { kAes128, kAes256 };

// Byte i is seed + 31 * i modulo 256, so seed 3 gives 3, 34, 65 and so on; the same seed and size
// give the same bytes on both sides.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (uint8_t)(seed + i * 31);
    return bytes;
}

std::vector<uint8_t> MasterKey(Suite suite) { return Pattern(suite == Suite::kAes256 ? 32 : 16, 3); }
// Counter-mode SRTP takes a 14-byte salt, so key and salt together are 30 bytes for AES-128 and 46
// for AES-256.
std::vector<uint8_t> MasterSalt() { return Pattern(14, 90); }

std::vector<uint8_t> RtpPacket(uint16_t seq) {
    std::vector<uint8_t> p = Pattern(kRtpSize, 7);
    // The 12-byte RTP header starts here: version 2 with no padding, extension or contributing
    // sources, then payload type 96 with the marker clear. Sequence number and SSRC are
    // big-endian, and the timestamp in bytes 4 to 7 keeps the pattern.
    p[0] = 0x80;
    p[1] = 96;
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    for (int i = 0; i < 4; ++i)
        p[8 + i] = (uint8_t)(kSsrc >> (24 - 8 * i));
    return p;
}

std::vector<uint8_t> RtcpPacket() {
    std::vector<uint8_t> p = Pattern(kRtcpSize, 9);
    p[0] = 0x80;
    p[1] = 200;
    p[2] = 0;
    // RTCP gives its length in 32-bit words minus one: 80 / 4 - 1 = 19.
    p[3] = kRtcpSize / 4 - 1;
    for (int i = 0; i < 4; ++i)
        p[4 + i] = (uint8_t)(kSsrc >> (24 - 8 * i));
    return p;
}

// One direction's pair of stock libsrtp2 sessions.
struct StockPair {
    srtp_t tx = nullptr, rx = nullptr;
    std::vector<uint8_t> key;
    explicit StockPair(Suite suite) : key(MasterKey(suite)) {
        const std::vector<uint8_t> salt = MasterSalt();
        // libsrtp reads one block of key material, the master key followed directly by the salt.
        key.insert(key.end(), salt.begin(), salt.end());
        srtp_policy_t policy;
        // Clearing the policy also leaves its next pointer null, which ends the list that
        // srtp_create walks.
        std::memset(&policy, 0, sizeof policy);
        if (suite == Suite::kAes256) {
            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
        } else {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        }
        policy.key = key.data();
        policy.window_size = 1024;
        // Lets the sending session protect a sequence number it has already used, which libsrtp
        // otherwise reports as a replay. It is cleared before the receiving session is made from
        // the same policy.
        policy.allow_repeat_tx = 1;
        // A wildcard policy acts as a template: the first packet of an SSRC makes the session
        // clone a stream from it. This is why the benchmarks can remove a stream and go straight
        // on.
        policy.ssrc.type = ssrc_any_outbound;
        srtp_create(&tx, &policy);
        policy.allow_repeat_tx = 0;
        policy.ssrc.type = ssrc_any_inbound;
        srtp_create(&rx, &policy);
    }
    ~StockPair() {
        srtp_dealloc(tx);
        srtp_dealloc(rx);
    }
};

// The plug-in's session keyed the same way for both directions.
struct OurPair {
    SrtpPlugInFactory factory{};
    SrtpSession *session = nullptr;
    explicit OurPair(Suite suite) {
        ZetAllocator *allocator = ZetAllocatorGetDefault();
        SrtpFactoryConstruct(&factory, allocator);
        session = SrtpFactoryCreateSession(SrtpFactoryGetBase(&factory));
        ZetEncryption encryption;
        ZetAuthentication authentication;
        ZetEncryptionConstruct(&encryption, "AES", allocator);
        ZetEncryptionSetModeCStr(&encryption, "CM");
        // Given in bits, while MasterKey returns the same length in bytes: 256 bits for 32 bytes,
        // 128 for 16.
        ZetEncryptionSetKeyLength(&encryption, suite == Suite::kAes256 ? 256 : 128);
        ZetAuthenticationConstruct(&authentication, "SHA-1", allocator);
        ZetAuthenticationSetModeCStr(&authentication, "HMAC");
        ZetAuthenticationSetKeyLength(&authentication, 160);
        // An 80-bit tag, 10 bytes on the wire, matches the stock policy; with another length the
        // two sides' packets would differ.
        ZetAuthenticationSetTagLength(&authentication, 80);
        ZetSrtp keys;
        ZetSrtpConstruct(&keys, allocator);
        const std::vector<uint8_t> key = MasterKey(suite), salt = MasterSalt();
        ZetMasterKey master;
        ZetMasterKeyConstruct(&master, salt.data(), (uint32_t)salt.size(), key.data(), (uint32_t)key.size(),
                              allocator);
        ZetSrtpAddKey(&keys, &master);
        // Local and remote get the same key and algorithms, so this one session both protects and
        // unprotects, where the stock side needs a sending and a receiving session.
        session->operations->setLocalCryptoData(session, &keys, &encryption, &authentication, &encryption,
                                                &authentication);
        session->operations->setRemoteCryptoData(session, &keys, &encryption, &authentication, &encryption,
                                                 &authentication);
        ZetMasterKeyDestruct(&master);
        ZetSrtpDestruct(&keys);
        ZetAuthenticationDestruct(&authentication);
        ZetEncryptionDestruct(&encryption);
    }
    ~OurPair() {
        // The session goes back to the factory that made it, so it has to be destroyed before the
        // factory.
        SrtpFactoryDestroySession(SrtpFactoryGetBase(&factory), session);
        SrtpFactoryDestruct(&factory);
    }
};

// Both arrays are indexed by Index(suite) and filled by main before a benchmark runs.
std::unique_ptr<StockPair> gStock[2];
std::unique_ptr<OurPair> gOurs[2];

int Index(Suite suite) { return suite == Suite::kAes256 ? 1 : 0; }

void Packets(benchmark::State &state) {
    state.SetItemsProcessed((int64_t)state.iterations());
    // An iteration-invariant rate is multiplied by the iterations and divided by the time, so a
    // value of 1 for each packet comes out as packets per second.
    state.counters["packets/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Protect: the plain packet copied into the output, protected in place.

void StockProtect(benchmark::State &state, Suite suite, bool rtcp) {
    StockPair &pair = *gStock[Index(suite)];
    std::vector<uint8_t> plain = rtcp ? RtcpPacket() : RtpPacket(0);
    // Protection works in place and appends to the packet, so the buffer needs room for the
    // longest trailer behind it.
    std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN);
    uint16_t seq = 0;
    for (auto _ : state) {
        plain[2] = (uint8_t)(seq >> 8);
        // The counter wraps from 65535 to 0 on a long run; for RTP the session takes that as a
        // rollover and carries on.
        plain[3] = (uint8_t)seq++;
        std::memcpy(buffer.data(), plain.data(), plain.size());
        // Goes in as the plain length and comes back as the protected one: 1200 becomes 1210 for
        // RTP with its 10-byte tag, and 80 becomes 94 for RTCP, which also gains a 4-byte index.
        int length = (int)plain.size();
        if ((rtcp ? srtp_protect_rtcp(pair.tx, buffer.data(), &length)
                  : srtp_protect(pair.tx, buffer.data(), &length)) != srtp_err_status_ok) {
            state.SkipWithError("stock protect failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // The session keeps the SSRC in network byte order, hence htonl. With the stream gone, the
    // next run can start again at sequence number 0.
    srtp_remove_stream(pair.tx, htonl(kSsrc));
    Packets(state);
}

void OurProtect(benchmark::State &state, Suite suite, bool rtcp) {
    SrtpSession *session = gOurs[Index(suite)]->session;
    std::vector<uint8_t> plain = rtcp ? RtcpPacket() : RtpPacket(0);
    ZetDataBuffer out{};
    uint16_t seq = 0;
    for (auto _ : state) {
        plain[2] = (uint8_t)(seq >> 8);
        plain[3] = (uint8_t)seq++;
        bool ok;
        if (rtcp) {
            ok = session->operations->encryptRtcp(session, plain.data(), plain.size(), &out,
                                                  ZetAllocatorGetDefault());
        } else {
            // RTP is passed as two ranges, the 12-byte header that stays readable and the 1188
            // bytes of payload to encrypt.
            const ZetSocketBuffer ranges[2] = {{plain.data(), 12}, {plain.data() + 12, plain.size() - 12}};
            ok = session->operations->encryptRtp(session, ranges, 2, &out, ZetAllocatorGetDefault());
        }
        if (!ok) {
            state.SkipWithError("our protect failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
    }
    session->operations->removeLocalSource(session, kSsrc);
    ZetDataBufferDestruct(&out);
    Packets(state);
}

// ---- Unprotect: a cycle of protected packets; the receive stream is dropped
// at each turn so its replay list starts afresh.

std::vector<std::vector<uint8_t>> Prepared(srtp_t tx, bool rtcp) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < kPrepared; ++i) {
        // RTP packets carry sequence numbers 0 to 4095. RTCP packets start out identical and
        // differ once protected, through the index the session adds to each.
        std::vector<uint8_t> p = rtcp ? RtcpPacket() : RtpPacket((uint16_t)i);
        int length = (int)p.size();
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        if (rtcp)
            srtp_protect_rtcp(tx, p.data(), &length);
        else
            srtp_protect(tx, p.data(), &length);
        // Cuts the spare trailer room down to the length that protection reported.
        p.resize((size_t)length);
        packets.push_back(std::move(p));
    }
    // Otherwise a later call would go on from this stream's rollover count and RTCP index, instead
    // of starting where a new receiving stream starts.
    srtp_remove_stream(tx, htonl(kSsrc));
    return packets;
}

void StockUnprotect(benchmark::State &state, Suite suite, bool rtcp) {
    StockPair &pair = *gStock[Index(suite)];
    const auto packets = Prepared(pair.tx, rtcp);
    // The prepared packets share one size, so the first one's size fits them all. The copy in the
    // loop keeps the originals intact, as unprotecting overwrites its input.
    std::vector<uint8_t> buffer(packets[0].size());
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &p = packets[next];
        std::memcpy(buffer.data(), p.data(), p.size());
        int length = (int)p.size();
        if ((rtcp ? srtp_unprotect_rtcp(pair.rx, buffer.data(), &length)
                  : srtp_unprotect(pair.rx, buffer.data(), &length)) != srtp_err_status_ok) {
            state.SkipWithError("stock unprotect failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        if (++next == packets.size()) {
            next = 0;
            // This falls inside the timed loop, but just once in 4096 packets, so it adds little
            // to the cost of one. The next packet clones a new stream from the inbound template.
            srtp_remove_stream(pair.rx, htonl(kSsrc));
        }
    }
    // A run can stop in the middle of a cycle, and the next one begins again at packet 0, which
    // the old stream would reject as a replay.
    srtp_remove_stream(pair.rx, htonl(kSsrc));
    Packets(state);
}

void OurUnprotect(benchmark::State &state, Suite suite, bool rtcp) {
    // Prepared by the stock pair: the bytes are the same (main() checks it).
    const auto packets = Prepared(gStock[Index(suite)]->tx, rtcp);
    SrtpSession *session = gOurs[Index(suite)]->session;
    // The packets are put into engine buffers before timing starts, and the loop decrypts from
    // them into out without the copy that the in-place stock call needs.
    std::vector<ZetDataBuffer> wire(packets.size());
    for (size_t i = 0; i < packets.size(); ++i)
        ZetDataBufferConstruct(&wire[i], packets[i].data(), packets[i].size(), ZetAllocatorGetDefault());
    ZetDataBuffer out{};
    size_t next = 0;
    for (auto _ : state) {
        const bool ok = rtcp ? session->operations->decryptRtcp(session, &wire[next], &out, ZetAllocatorGetDefault())
                             : session->operations->decryptRtp(session, &wire[next], &out, ZetAllocatorGetDefault());
        if (!ok) {
            state.SkipWithError("our unprotect failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        if (++next == packets.size()) {
            next = 0;
            session->operations->removeRemoteSource(session, kSsrc);
        }
    }
    session->operations->removeRemoteSource(session, kSsrc);
    ZetDataBufferDestruct(&out);
    for (ZetDataBuffer &b : wire)
        ZetDataBufferDestruct(&b);
    Packets(state);
}

// ---- Kernels on one RTP payload.

const uint8_t kKey[20] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                          0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x01, 0x02, 0x03, 0x04};
// The last two bytes start at zero and count blocks: 1200 bytes are 75 blocks of 16, so they run
// from 0 to 74 without a carry into the bytes before them.
const uint8_t kCounter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                              0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0x00, 0x00};

void Throughput(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    // Uses decimal megabytes: one iteration over 1200 bytes adds 0.0012.
    state.counters["MB/s"] = benchmark::Counter((double)bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void ZetAesCtr(benchmark::State &state) {
    const std::vector<uint8_t> in = Pattern(kRtpSize, 1);
    std::vector<uint8_t> out(kRtpSize);
    ZetAes aes;
    // AES-128 takes the first 16 bytes of kKey, while the HMAC runs use all 20.
    ZetAesSetEncryptKey(&aes, kKey, 16);
    for (auto _ : state) {
        ZetAesCtrProcess(&aes, kCounter, in.data(), out.data(), kRtpSize);
        benchmark::DoNotOptimize(out.data());
    }
    ZetAesDestruct(&aes);
    Throughput(state, kRtpSize);
}

void OpensslAesCtr(benchmark::State &state) {
    const std::vector<uint8_t> in = Pattern(kRtpSize, 1);
    std::vector<uint8_t> out(kRtpSize);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kCounter);
    int length = 0;
    for (auto _ : state) {
        // A fresh counter per packet under a key expanded once, as SRTP does.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kCounter);
        EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), (int)kRtpSize);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    Throughput(state, kRtpSize);
}

void ZetHmac(benchmark::State &state) {
    const std::vector<uint8_t> in = Pattern(kRtpSize, 1);
    uint8_t mac[ZET_HMAC_SHA1_SIZE];
    ZetHmacSha1 hmac;
    ZetHmacSha1Construct(&hmac, kKey, sizeof kKey);
    for (auto _ : state) {
        ZetHmacSha1Reset(&hmac);
        ZetHmacSha1Update(&hmac, in.data(), kRtpSize);
        // Asks for the 10-byte tag that SRTP sends; the hashing before it is the same as for a
        // full 20-byte result.
        ZetHmacSha1Final(&hmac, mac, 10);
        benchmark::DoNotOptimize(mac);
    }
    ZetHmacSha1Destruct(&hmac);
    Throughput(state, kRtpSize);
}

void OpensslHmac(benchmark::State &state) {
    const std::vector<uint8_t> in = Pattern(kRtpSize, 1);
    uint8_t mac[20];
    EVP_MAC *algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *keyed = EVP_MAC_CTX_new(algorithm);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA1"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed, kKey, sizeof kKey, params);
    for (auto _ : state) {
        // Keyed once, copied per packet: the same work the engine's reset does.
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_dup(keyed);
        size_t length = 0;
        EVP_MAC_update(ctx, in.data(), kRtpSize);
        EVP_MAC_final(ctx, mac, &length, sizeof mac);
        EVP_MAC_CTX_free(ctx);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(algorithm);
    Throughput(state, kRtpSize);
}

// Protects one packet with both libraries and compares length and bytes. It makes a pair of its
// own, so that gOurs keeps untouched streams, and that pair is gone on return, before main counts
// the cipher instances again.
bool SameFirstPacket(Suite suite) {
    OurPair ours(suite);
    std::vector<uint8_t> p = RtpPacket(1);
    // These ranges point into p, so they must be used before the resize below, which may move its
    // storage.
    const ZetSocketBuffer ranges[2] = {{p.data(), 12}, {p.data() + 12, p.size() - 12}};
    ZetDataBuffer out{};
    const bool protectedByUs =
        ours.session->operations->encryptRtp(ours.session, ranges, 2, &out, ZetAllocatorGetDefault());
    int length = (int)p.size();
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    // The stock call overwrites p, so ours has to encrypt the plain bytes first; if ours failed,
    // the stock call is skipped and the result is false.
    const bool same = protectedByUs && srtp_protect(gStock[Index(suite)]->tx, p.data(), &length) == 0 &&
                      (uint32_t)length == out.length && std::memcmp(p.data(), out.data, out.length) == 0;
    srtp_remove_stream(gStock[Index(suite)]->tx, htonl(kSsrc));
    ZetDataBufferDestruct(&out);
    return same;
}

} // namespace

int main(int argc, char **argv) {
    // Stock sessions first, while the kernel still holds its own modules.
    if (srtp_init() != srtp_err_status_ok)
        return 1;
    for (Suite suite : {Suite::kAes128, Suite::kAes256})
        gStock[Index(suite)] = std::make_unique<StockPair>(suite);
    // The plug-in starts libsrtp itself; the stock sessions outlive the kernel's
    // list, holding their own cipher and authentication instances.
    srtp_shutdown();
    if (!SrtpPlugInInitialize()) {
        std::fprintf(stderr, "the SRTP plug-in did not start\n");
        return 1;
    }
    // Taken before our pairs exist, so it must be zero; anything else would mean that another
    // session already holds one of the plug-in's ciphers.
    const int32_t ciphersBefore = NorvuAesIcmGetInstanceCount();
    for (Suite suite : {Suite::kAes128, Suite::kAes256})
        gOurs[Index(suite)] = std::make_unique<OurPair>(suite);
    const int32_t ours = NorvuAesIcmGetInstanceCount();
    // Eight is two suites times two directions times one cipher each for RTP and RTCP.
    if (ciphersBefore != 0 || ours < 8) {
        std::fprintf(stderr, "the plug-in's sessions do not run its cipher (%d before, %d after)\n",
                     (int)ciphersBefore, (int)ours);
        return 1;
    }
    // The stock sessions clone streams from their templates and never reach our modules.
    for (Suite suite : {Suite::kAes128, Suite::kAes256}) {
        if (!SameFirstPacket(suite)) {
            std::fprintf(stderr, "stock and plug-in protect the same packet differently\n");
            return 1;
        }
    }
    for (Suite suite : {Suite::kAes128, Suite::kAes256}) {
        const std::string name = suite == Suite::kAes256 ? "Aes256Hmac80" : "Aes128Hmac80";
        for (bool rtcp : {false, true}) {
            const std::string kind = rtcp ? "/Rtcp80" : "/Rtp1200";
            // The suite and the RTCP flag are passed on to the function at each run, with names
            // such as StockProtect/Aes128Hmac80/Rtp1200.
            benchmark::RegisterBenchmark(("StockProtect/" + name + kind).c_str(), StockProtect, suite, rtcp);
            benchmark::RegisterBenchmark(("OurProtect/" + name + kind).c_str(), OurProtect, suite, rtcp);
            benchmark::RegisterBenchmark(("StockUnprotect/" + name + kind).c_str(), StockUnprotect, suite, rtcp);
            benchmark::RegisterBenchmark(("OurUnprotect/" + name + kind).c_str(), OurUnprotect, suite, rtcp);
        }
    }
    benchmark::RegisterBenchmark("ZetAesCtrProcess/1200", ZetAesCtr);
    benchmark::RegisterBenchmark("OpensslEvpAes128Ctr/1200", OpensslAesCtr);
    benchmark::RegisterBenchmark("ZetHmacSha1/1200", ZetHmac);
    benchmark::RegisterBenchmark("OpensslEvpHmacSha1/1200", OpensslHmac);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Counted while our pairs are still alive, so an unchanged number shows that the stock
    // sessions took no cipher from the plug-in during the runs.
    const int32_t stockCiphers = NorvuAesIcmGetInstanceCount();
    benchmark::Shutdown();
    if (stockCiphers != ours) {
        std::fprintf(stderr, "a stock session allocated one of our ciphers (%d, was %d)\n", (int)stockCiphers,
                     (int)ours);
        return 1;
    }
    // Both sets of sessions are released by hand before the plug-in stops; left to the globals'
    // destructors, they would be freed after main returns, when the library is already shut down.
    for (auto &p : gOurs)
        p.reset();
    for (auto &p : gStock)
        p.reset();
    SrtpPlugInUninitialize();
    return 0;
}
