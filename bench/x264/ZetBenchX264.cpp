// libx264 for the encoder comparison (see the header).
#include "x264/ZetBenchX264.h"

#include <chrono>

extern "C" {
#include <x264.h>
}

// Encodes the frames in order through one encoder, appending one entry to units per frame tried
// and stopping at the first encode error. Time is added to *seconds, so the caller must set it
// beforehand; opening and closing the encoder is not counted.
bool ZetBenchEncodeX264(const std::vector<std::vector<uint8_t>> &frames, int32_t width, int32_t height, uint32_t qp,
                        uint32_t threads, std::vector<std::vector<uint8_t>> *units, double *seconds) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") != 0)
        return false;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_threads = (int)threads;
    p.i_bframe = 0;
    p.i_frame_reference = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = (int)qp;
    // SPS and PPS go in front of each keyframe, so the units decode without separately sent
    // headers.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_NONE;
    x264_t *encoder = x264_encoder_open(&p);
    if (encoder == nullptr)
        return false;
    bool ok = true;
    for (size_t t = 0; ok && t < frames.size(); ++t) {
        x264_picture_t in, coded;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        uint8_t *base = const_cast<uint8_t *>(frames[t].data());
        in.img.plane[0] = base;
        // Planes are packed without padding: at 640x480, U starts at byte 307200 and V at 384000.
        in.img.plane[1] = base + width * height;
        in.img.plane[2] = in.img.plane[1] + width * height / 4;
        in.img.i_stride[0] = width;
        in.img.i_stride[1] = in.img.i_stride[2] = width / 2;
        in.i_pts = (int64_t)t;
        x264_nal_t *nals = nullptr;
        int count = 0;
        const auto start = std::chrono::steady_clock::now();
        const int size = x264_encoder_encode(encoder, &nals, &count, &in, &coded);
        *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ok = size >= 0;
        // x264 lays out a frame's NAL payloads back to back, so size bytes from the first cover
        // them all. Otherwise an empty entry keeps units aligned with frames.
        if (size > 0)
            units->emplace_back(nals[0].p_payload, nals[0].p_payload + size);
        else
            units->emplace_back();
    }
    x264_encoder_close(encoder);
    return ok;
}
