// Test counterparts that nobody on the team wrote: tshark reads packets we
// write (wrapped into UDP by text2pcap), GStreamer's RTP and RTCP buffers and
// elements read ours and build packets for us. Also byte-buffer helpers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Os/ZetDataBuffer.h"
#include "support/ZetTestGst.h"

typedef std::vector<uint8_t> ZetBytes;

// A ZetDataBuffer holding a copy of the bytes, freed with the object.
class ZetTestBuffer {
  public:
    ZetTestBuffer(const ZetBytes &bytes, ZetAllocator *allocator);
    ~ZetTestBuffer() { ZetDataBufferDestruct(&buffer_); }
    ZetTestBuffer(const ZetTestBuffer &) = delete;
    ZetTestBuffer &operator=(const ZetTestBuffer &) = delete;
    ZetDataBuffer *get() { return &buffer_; }
    operator ZetDataBuffer *() { return &buffer_; }

  private:
    ZetDataBuffer buffer_{};
};

ZetBytes ZetBytesOf(const ZetDataBuffer *buffer);
// "0a 0b" style text for failure messages.
std::string ZetHex(const ZetBytes &bytes);
// tshark's forms: "0x0000000a" for 32-bit hex fields, occurrences joined by ','.
std::string ZetHex32(uint32_t value);
std::string ZetJoin(const std::vector<std::string> &parts);

// One map of field name to value per packet (tshark -T fields, all
// occurrences joined by ','; absent fields are left out). Each packet travels
// as UDP from srcPort to dstPort; decodeAs is e.g. "udp.port==5004,rtp".
std::vector<std::map<std::string, std::string>> ZetTsharkFields(const std::vector<ZetBytes> &packets, int srcPort,
                                                                int dstPort, const std::string &decodeAs,
                                                                const std::vector<std::string> &fields);

