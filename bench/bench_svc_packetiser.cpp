// The H.264-SVC packetiser fed by scripted band jobs (a stand-in encoder answers
// the layer queries, the recording sender takes the packets): packets/s and the
// time each slice hand-over holds encoderLock, with 1, 4, 16 and 32 bands
// arriving last band first, beside a memcpy of the same bytes. The AVC mode runs
// beside GStreamer's rtph264pay (appsrc and appsink) on the same NAL units; the
// run ends with the ratio gst / ours.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "ZetBenchHeap.h"
#include "ZetBenchRatio.h"
#include "plugins/ZetH264SvcPacketiser.h"
#include "support/ZetRecordingCodecHost.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One slice hand-over; done marks the last slice of its band.
struct Job {
    uint32_t band;
    bool done;
    Bytes slice;
};

// One picture of about 32 KB: every band codes long slices and a band-final tail;
// the bands arrive last first, so all but band 0 are held.
std::vector<Job> Picture(uint32_t bands, uint8_t header) {
    // One band gives 32 long slices and a tail, 33 jobs and 32120 bytes. With 32 bands each has
    // one long slice and a tail, 64 jobs and 35840 bytes.
    const uint32_t longSlices = std::max(1u, 32 / bands);
    std::vector<Job> jobs;
    // Testing before the decrement lets the unsigned counter run from bands - 1 down to 0 and stop
    // without wrapping.
    for (uint32_t b = bands; b-- > 0;) {
        for (uint32_t s = 0; s <= longSlices; ++s) {
            Bytes slice(s == longSlices ? 120 : 1000, uint8_t(b * 7 + s));
            slice[0] = header;
            jobs.push_back({b, s == longSlices, std::move(slice)});
        }
    }
    return jobs;
}

// The static functions form the callback table of the packetiser source. Their user pointer is the
// StandIn itself, and Of turns it back. Of its answers only the band count differs between
// benchmarks.
struct StandIn {
    uint32_t bands = 1;
    ZetH264SvcPacketiserLayer layer{2, 0, 0, 5, 0, 30, ZET_FALSE};

    static StandIn *Of(void *user) { return static_cast<StandIn *>(user); }
    static uint32_t Bands(void *user) { return Of(user)->bands; }
    static uint32_t Layers(void *) { return 1; }
    // The layer index is ignored because Layers reports a single layer.
    static void Layer(void *user, uint32_t, ZetH264SvcPacketiserLayer *out) { *out = Of(user)->layer; }
    static uint32_t Prefix(void *, ZetDataBuffer *out) {
        const uint8_t prefix[] = {0x6E, 0x80, 0x80, 0x47};
        // The result is 0 once the bytes are written and 3 if the write fails; Sei does the same.
        return ZetDataBufferWriteBytes(out, prefix, sizeof prefix) ? 0 : 3;
    }
    static uint32_t Sei(void *, uint32_t, ZetDataBuffer *out) {
        const uint8_t sei[] = {0x06, 0x18, 0x01, 0x80};
        return ZetDataBufferWriteBytes(out, sei, sizeof sei) ? 0 : 3;
    }
    // Reports success without adding any buffers.
    static ZetBool Sets(void *, uint32_t, ZetVector_ZetDataBuffer *) { return ZET_TRUE; }
};

class Packetiser {
  public:
    Packetiser(uint32_t bands, bool scalable) {
        // Band count and host are set before the construct call, which already receives pointers
        // to both objects.
        encoder_.bands = bands;
        base_.host = sender_.host();
        const ZetH264SvcPacketiserSource source{StandIn::Bands, StandIn::Layers, StandIn::Layer, StandIn::Prefix,
                                                StandIn::Sei,   StandIn::Sets,   &encoder_};
        ZetMutexConstruct(&lock_);
        ok_ = ZetH264SvcPacketiserConstruct(&packetiser_, &base_, 1, &lock_, &source, scalable ? ZET_TRUE : ZET_FALSE,
                                            ZET_FALSE, 1, ZetBenchHeap()) != nullptr;
    }
    ~Packetiser() {
        // A failed construct leaves no packetiser to destruct, but the mutex exists either way. It
        // goes last, as the packetiser was given its address.
        if (ok_)
            ZetH264SvcPacketiserDestruct(&packetiser_);
        ZetMutexDestruct(&lock_);
    }
    bool ok() const { return ok_; }
    // Hands over one picture; returns the packets sent and adds each hand-over's time to hold.
    size_t Run(const std::vector<Job> &jobs, int64_t captureTime, std::vector<int64_t> *hold) {
        {
            // The guard covers only the start of the picture. Its scope ends before the jobs, so
            // the hand-overs are made without the caller holding the lock.
            ZetMutexGuard guard(&lock_);
            ZetH264SvcPacketiserBeginPicture(&packetiser_, captureTime);
        }
        for (const Job &job : jobs) {
            ZetH264EncBandJob band{};
            band.bandIndex = job.band;
            // A buffer is requested for each slice, filled, and given back through EncodedBuffer;
            // it is not touched after that.
            ZetDataBuffer *buffer = ZetH264SvcPacketiserGetOutputBuffer(&packetiser_, &band);
            ZetDataBufferWriteBytes(buffer, job.slice.data(), job.slice.size());
            band.bandDone = job.done ? ZET_TRUE : ZET_FALSE;
            const auto start = std::chrono::steady_clock::now();
            ZetH264SvcPacketiserEncodedBuffer(&packetiser_, buffer, &band);
            if (hold != nullptr)
                hold->push_back((std::chrono::steady_clock::now() - start).count());
        }
        // Emptying the list under the sender's mutex makes the return value the count of this
        // picture alone and keeps the list from growing over the run.
        std::lock_guard<std::mutex> lock(sender_.mutex);
        const size_t n = sender_.sent.size();
        sender_.sent.clear();
        return n;
    }

  private:
    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
    // Value-initialized, so every field is zero except host, which the constructor sets.
    ZetEncoderPlugIn base_{};
    StandIn encoder_;
    ZetMutex lock_;
    ZetH264SvcPacketiser packetiser_;
    bool ok_ = false;
};

void SvcPacketise(benchmark::State &state) {
    const uint32_t bands = uint32_t(state.range(0));
    const std::vector<Job> jobs = Picture(bands, 0x41);
    Packetiser packetiser(bands, true);
    if (!packetiser.ok()) {
        state.SkipWithError("construct failed");
        return;
    }
    std::vector<int64_t> hold;
    hold.reserve(1 << 20);
    int64_t packets = 0, bytes = 0, picture = 0;
    for (auto _ : state) {
        // Clearing before the reserved space is exceeded means push_back never reallocates during
        // a run. With 33 jobs that is about every 31775 pictures, and the figures below then cover
        // only the pictures since the last clear.
        if (hold.size() + jobs.size() > hold.capacity())
            hold.clear();
        // The capture time rises by 33333 per picture and never repeats, as the count goes on
        // across iterations.
        packets += int64_t(packetiser.Run(jobs, ++picture * 33333, &hold));
        for (const Job &job : jobs)
            bytes += int64_t(job.slice.size());
    }
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(bytes);
    if (!hold.empty()) {
        int64_t sum = 0;
        for (int64_t h : hold)
            sum += h;
        std::sort(hold.begin(), hold.end());
        state.counters["holdMeanNs"] = double(sum) / double(hold.size());
        // Needs the sorted order. The index stays below the size: 33000 samples give 32670, a
        // single one gives 0.
        state.counters["holdP99Ns"] = double(hold[hold.size() * 99 / 100]);
        state.counters["holdMaxNs"] = double(hold.back());
    }
}
BENCHMARK(SvcPacketise)->Arg(1)->Arg(4)->Arg(16)->Arg(32);

// The floor: the same slices copied once into one buffer.
void MemcpySameBytes(benchmark::State &state) {
    const std::vector<Job> jobs = Picture(uint32_t(state.range(0)), 0x41);
    // The largest picture, with 32 bands, is 35840 bytes and fits. A larger Picture would need
    // more room, since the copy does not check.
    Bytes out(64 * 1024);
    int64_t bytes = 0;
    for (auto _ : state) {
        size_t at = 0;
        for (const Job &job : jobs) {
            std::memcpy(out.data() + at, job.slice.data(), job.slice.size());
            at += job.slice.size();
        }
        benchmark::DoNotOptimize(out.data());
        bytes += int64_t(at);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(MemcpySameBytes)->Arg(1)->Arg(4)->Arg(16)->Arg(32);

// AVC: one band of P slices, single NAL unit packets.
void AvcPacketise(benchmark::State &state) {
    const std::vector<Job> jobs = Picture(1, 0x41);
    Packetiser packetiser(1, false);
    if (!packetiser.ok()) {
        state.SkipWithError("construct failed");
        return;
    }
    int64_t packets = 0, picture = 0;
    // Without a hold vector nothing is stored, though the clock is still read once before each
    // hand-over.
    for (auto _ : state)
        packets += int64_t(packetiser.Run(jobs, ++picture * 33333, nullptr));
    state.SetItemsProcessed(packets);
}
BENCHMARK(AvcPacketise);

// The same NAL units (start code in front, one per buffer) through
// appsrc ! rtph264pay ! appsink; one picture per iteration, waiting for its packets.
void GstPayPicture(benchmark::State &state) {
    const std::vector<Job> jobs = Picture(1, 0x41);
    GError *error = nullptr;
    // Slices of at most 1000 bytes stay under the 1200-byte mtu and aggregation is off, so each
    // unit becomes one packet; the wait below relies on that. With sync=false the sink does not
    // hold packets back until their timestamps.
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=nal ! "
        "rtph264pay mtu=1200 aggregate-mode=none ! appsink name=sink sync=false",
        &error);
    if (pipeline == nullptr) {
        // The message belongs to the GError, so it must be used before g_clear_error frees it.
        state.SkipWithError(error != nullptr ? error->message : "no pipeline");
        g_clear_error(&error);
        return;
    }
    // Each lookup returns a new reference, released at the end before the pipeline's own.
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    int64_t received = 0;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int64_t pushed = 0, picture = 0;
    for (auto _ : state) {
        for (const Job &job : jobs) {
            // Four bytes more than the slice, for the start code that the byte-stream format
            // needs.
            GstBuffer *buffer = gst_buffer_new_allocate(nullptr, job.slice.size() + 4, nullptr);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_WRITE);
            const uint8_t start[] = {0, 0, 0, 1};
            std::memcpy(map.data, start, 4);
            std::memcpy(map.data + 4, job.slice.data(), job.slice.size());
            gst_buffer_unmap(buffer, &map);
            GST_BUFFER_PTS(buffer) = GstClockTime(picture * 33333333);
            // The push takes ownership of the buffer, so it is not unreferenced here.
            gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
            ++pushed;
        }
        ++picture;
        // The payloader runs on appsrc's thread: the picture is done when its packets are out.
        while (received < pushed) {
            // Waits up to a second for each packet. A null sample means a timeout or the end of
            // the stream; the count then falls short and the benchmark is skipped with an error.
            GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
            if (sample == nullptr)
                break;
            ++received;
            gst_sample_unref(sample);
        }
        if (received < pushed) {
            state.SkipWithError("packets missing");
            // Leaves the loop rather than the function, so the pipeline is still shut down below.
            break;
        }
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus *bus = gst_element_get_bus(pipeline);
    // Blocks without a time limit until end of stream has passed through the pipeline or an
    // element reports an error.
    GstMessage *message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        state.SkipWithError("pipeline error");
    if (message != nullptr)
        gst_message_unref(message);
    gst_object_unref(bus);
    // GStreamer requires the NULL state before the last reference goes, so this comes ahead of the
    // unrefs.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    state.SetItemsProcessed(received);
    state.counters["unitsPushed"] = double(pushed);
}
BENCHMARK(GstPayPicture);

} // namespace

int main(int argc, char **argv) {
    // Runs first and takes GStreamer's own options out of argv before the benchmark library parses
    // the rest.
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The 33 units are the 32 long slices and the tail that Picture makes for one band.
    reporter.PrintRatios({{"AVC picture, 33 NAL units", "GstPayPicture", "AvcPacketise"}});
    benchmark::Shutdown();
    return 0;
}
