// tshark and GStreamer harnesses for the RTP and RTCP tests.
#include "ZetRtpOracle.h"
#include "support/ZetText2Pcap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

// Turns byte vectors into ZetDataBuffers and back, formats values the way tshark prints them, and
// has tshark decode packets into named fields. ZetTsharkFields writes the packets as a text dump
// into a TempDir, lets Run execute text2pcap and tshark as one shell command, and splits the
// tab-separated output into one map per packet. Failures are recorded with EXPECT, so a helper
// carries on after one and returns whatever it has.
ZetTestBuffer::ZetTestBuffer(const ZetBytes &bytes, ZetAllocator *allocator) {
    EXPECT_NE(ZetDataBufferConstruct(&buffer_, bytes.data(), bytes.size(), allocator), nullptr);
}

ZetBytes ZetBytesOf(const ZetDataBuffer *buffer) {
    // Returns before the pointer arithmetic, so the data pointer of an empty buffer is not used.
    if (buffer->length == 0)
        return {};
    return ZetBytes(buffer->data, buffer->data + buffer->length);
}

std::string ZetHex(const ZetBytes &bytes) {
    std::string text;
    // Two digits, a space and the terminator fill the four bytes: 0x0a gives "0a ".
    char byte[4];
    for (uint8_t b : bytes) {
        snprintf(byte, sizeof byte, "%02x ", b);
        text += byte;
    }
    return text;
}

std::string ZetHex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string ZetJoin(const std::vector<std::string> &parts) {
    std::string text;
    for (const std::string &p : parts)
        text += (text.empty() ? "" : ",") + p;
    return text;
}

namespace {

std::string Run(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the child cannot block on a full pipe while
    // we wait for it.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

class TempDir {
  public:
    TempDir() {
        // A writable array, because mkdtemp replaces the X's in place with the name it made.
        char pattern[] = "/tmp/zet-rtp-oracle-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TempDir() {
        // The error_code overload does not report file errors by throwing, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace

std::vector<std::map<std::string, std::string>> ZetTsharkFields(const std::vector<ZetBytes> &packets, int srcPort,
                                                                int dstPort, const std::string &decodeAs,
                                                                const std::vector<std::string> &fields) {
    TempDir dir;
    EXPECT_FALSE(dir.path().empty());
    {
        // The inner block closes the stream, and so flushes the dump, before text2pcap opens the
        // file.
        std::ofstream dump(dir.path() + "/in.txt");
        dump << ZetText2PcapDump(packets);
    }
    std::ostringstream command;
    // With && a text2pcap failure skips tshark, and the nonzero status fails the check in Run.
    command << "text2pcap -q -u " << srcPort << "," << dstPort << " " << dir.path() << "/in.txt " << dir.path()
            << "/out.pcap >/dev/null 2>&1 && tshark -r " << dir.path() << "/out.pcap -d " << decodeAs
            << " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const std::string &field : fields)
        command << " -e " << field;
    command << " 2>/dev/null";
    const std::string output = Run(command.str());
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> row;
        size_t start = 0;
        for (size_t i = 0; i < fields.size(); ++i) {
            size_t end = line.find('\t', start);
            // An empty column leaves its field out: "a\t\tc" for three fields sets the first and
            // the third.
            std::string value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!value.empty())
                row[fields[i]] = value;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        rows.push_back(row);
    }
    // Callers match rows to packets by index, so the counts must agree.
    EXPECT_EQ(rows.size(), packets.size()) << "tshark read another number of packets";
    return rows;
}

