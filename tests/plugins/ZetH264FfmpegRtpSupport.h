// Helpers of the tests that take RTP from ffmpeg's muxer: the x264 check, a
// loopback UDP socket and the Annex B splitter of the clip.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ZetH264RtpTestSupport.h"
#include "support/ZetTestPeer.h"

namespace zet_h264_rtp_test {

inline const ZetTestPeerProgram kFfmpegX264{"ffmpeg",
                                     {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "nullsrc=s=16x16",
                                      "-frames:v", "1", "-c:v", "libx264", "-f", "null", "-"},
                                     "ffmpeg with libx264 (package ffmpeg)"};

// A UDP socket on a free loopback port, closed with the object.
class UdpSocket {
  public:
    UdpSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 1 << 20; // the whole clip fits; nothing is read until ffmpeg is done
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~UdpSocket() { close(fd_); }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    uint16_t port() const { return port_; }
    // Every datagram queued now, without waiting.
    std::vector<Bytes> Drain() {
        std::vector<Bytes> datagrams;
        Bytes buffer(65536);
        for (;;) {
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0)
                return datagrams;
            datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Annex B: units between start codes, without the zero byte of a 4-byte start code.
inline std::vector<Bytes> SplitAnnexB(const Bytes &stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0)
            --end;
        units.emplace_back(stream.begin() + starts[k], stream.begin() + end);
    }
    return units;
}

} // namespace zet_h264_rtp_test
