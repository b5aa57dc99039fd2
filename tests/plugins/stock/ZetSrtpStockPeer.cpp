// Stock libsrtp2 as an interop peer: no cipher or authentication replaced.
// Reads a job file of lines
//   policy <aes128-80|aes128-32|aes256-80|aes256-32|null-80> <key and salt in hex>
//   protect-rtp|protect-rtcp|unprotect-rtp|unprotect-rtcp <packet in hex>
// and prints one line per packet: "ok <hex>" or "err <status>". Protection runs
// on an any-outbound session, unprotection on an any-inbound one, both keyed
// from the last policy line.
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs a job file through libsrtp2 one line at a time. A policy line builds two sessions, one for
// protecting and one for unprotecting; a packet line is decoded from hex, transformed in place and
// printed. The sessions live in main across lines, so a policy line has to come before the first
// packet line. A packet that libsrtp2 refuses is printed and the run goes on, while an unknown
// verb or policy name, or a session that cannot be created, ends the program with its own exit
// code.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    // Two digits make one byte, so "0aff" gives 0x0a and 0xff. An odd last digit is left out, and
    // an empty string gives no bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string ToHex(const uint8_t *bytes, int length) {
    std::string hex;
    char two[3];
    for (int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

bool SetPolicy(const std::string &name, srtp_crypto_policy_t *p) {
    if (name == "aes128-80")
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p);
    else if (name == "aes128-32")
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(p);
    else if (name == "aes256-80")
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(p);
    else if (name == "aes256-32")
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(p);
    else if (name == "null-80")
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(p);
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || srtp_init() != srtp_err_status_ok)
        return 2;
    std::ifstream job(argv[1]);
    std::string line;
    srtp_t tx = nullptr, rx = nullptr;
    std::vector<uint8_t> key;
    while (std::getline(job, line)) {
        std::istringstream words(line);
        std::string verb, first, second;
        words >> verb >> first >> second;
        if (verb == "policy") {
            if (tx != nullptr)
                srtp_dealloc(tx);
            if (rx != nullptr)
                srtp_dealloc(rx);
            tx = rx = nullptr;
            key = FromHex(second);
            srtp_policy_t policy;
            std::memset(&policy, 0, sizeof policy);
            // One name sets both RTP and RTCP, so a "-32" name gives RTCP packets a 32-bit tag
            // too.
            if (!SetPolicy(first, &policy.rtp) || !SetPolicy(first, &policy.rtcp))
                return 3;
            // The policy only points into key, so the vector must stay unchanged until both
            // sessions are created.
            policy.key = key.data();
            policy.window_size = 1024;
            // Lets a job protect the same sequence number twice, which libsrtp2 would otherwise
            // refuse as a replay.
            policy.allow_repeat_tx = 1;
            policy.ssrc.type = ssrc_any_outbound;
            if (srtp_create(&tx, &policy) != srtp_err_status_ok)
                return 4;
            policy.ssrc.type = ssrc_any_inbound;
            if (srtp_create(&rx, &policy) != srtp_err_status_ok)
                return 4;
            continue;
        }
        std::vector<uint8_t> packet = FromHex(first);
        int length = (int)packet.size();
        // Protection appends its tag in place and needs the room. length keeps the size from
        // before: a 28-byte RTP packet with an 80-bit tag comes out as 38.
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
        srtp_err_status_t status;
        if (verb == "protect-rtp")
            status = srtp_protect(tx, packet.data(), &length);
        else if (verb == "protect-rtcp")
            status = srtp_protect_rtcp(tx, packet.data(), &length);
        else if (verb == "unprotect-rtp")
            status = srtp_unprotect(rx, packet.data(), &length);
        else if (verb == "unprotect-rtcp")
            status = srtp_unprotect_rtcp(rx, packet.data(), &length);
        else
            return 5;
        if (status == srtp_err_status_ok)
            std::printf("ok %s\n", ToHex(packet.data(), length).c_str());
        else
            std::printf("err %d\n", (int)status);
    }
    if (tx != nullptr)
        srtp_dealloc(tx);
    if (rx != nullptr)
        srtp_dealloc(rx);
    srtp_shutdown();
    return 0;
}
