// tshark and GStreamer harnesses for the RTP and RTCP tests.
#include "ZetRtpOracle.h"
#include "support/ZetText2Pcap.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

ZetTestBuffer::ZetTestBuffer(const ZetBytes &bytes, ZetAllocator *allocator) {
    EXPECT_NE(ZetDataBufferConstruct(&buffer_, bytes.data(), bytes.size(), allocator), nullptr);
}

ZetBytes ZetBytesOf(const ZetDataBuffer *buffer) {
    if (buffer->length == 0)
        return {};
    return ZetBytes(buffer->data, buffer->data + buffer->length);
}

std::string ZetHex(const ZetBytes &bytes) {
    std::string text;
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
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/zet-rtp-oracle-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TempDir() {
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
        std::ofstream dump(dir.path() + "/in.txt");
        dump << ZetText2PcapDump(packets);
    }
    std::ostringstream command;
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
            std::string value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!value.empty())
                row[fields[i]] = value;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        rows.push_back(row);
    }
    EXPECT_EQ(rows.size(), packets.size()) << "tshark read another number of packets";
    return rows;
}

void ZetGstInit() {
    static const bool initialised = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
}

std::vector<ZetBytes> ZetGstRunPipeline(const std::string &chain, const std::string &caps,
                                        const std::vector<ZetBytes> &inputs) {
    ZetGstInit();
    std::vector<ZetBytes> outputs;
    const std::string description =
        "appsrc name=src format=time caps=\"" + caps + "\" ! " + chain + " ! appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        ADD_FAILURE() << description << ": " << (error != nullptr ? error->message : "no pipeline");
        if (error != nullptr)
            g_error_free(error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return outputs;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    for (const ZetBytes &input : inputs) {
        GstBuffer *buffer = gst_buffer_new_memdup(input.data(), input.size());
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    // Blocks until a buffer or the end of the stream arrives: no waiting on time.
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            outputs.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return outputs;
}
