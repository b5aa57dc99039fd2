// GStreamer as a test peer: elements read what we write and write what we read.
#include "support/ZetTestGst.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

// gst_init runs inside the initialiser of a function-local static, so the first caller does the
// work, callers racing with it wait until it is done, and later calls cost nothing.
void ZetGstInit() {
    static const bool initialised = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
}

std::vector<std::vector<uint8_t>> ZetGstRunPipeline(const std::string &chain, const std::string &caps,
                                        const std::vector<std::vector<uint8_t>> &inputs) {
    ZetGstInit();
    std::vector<std::vector<uint8_t>> outputs;
    const std::string description =
        "appsrc name=src format=time caps=\"" + caps + "\" ! " + chain + " ! appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can hand back a pipeline and set an error as well, so the two are checked
    // and released separately. The caller then gets an empty list beside the recorded failure.
    if (pipeline == nullptr || error != nullptr) {
        ADD_FAILURE() << description << ": " << (error != nullptr ? error->message : "no pipeline");
        if (error != nullptr)
            g_error_free(error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return outputs;
    }
    // Both look-ups return a reference of their own, which the unrefs at the end give back.
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    for (const std::vector<uint8_t> &input : inputs) {
        GstBuffer *buffer = gst_buffer_new_memdup(input.data(), input.size());
        // The push takes over the buffer whatever it returns, so there is no unref here.
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    }
    // The pull loop ends on the null sample that follows the end of the stream; without this call
    // it would block for good.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    // Blocks until a buffer or the end of the stream arrives: no waiting on time.
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The bytes are copied out because the mapping ends with the unmap and the buffer
            // belongs to the sample.
            outputs.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    // An element has to be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return outputs;
}
