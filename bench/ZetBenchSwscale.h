// Shared by the video benchmarks that run beside libswscale: a one-thread
// context for a size and format change, and a plain timer for the ratios
// measured in the same run.
#pragma once

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <functional>

// Null when libswscale refuses the conversion.
inline SwsContext *ZetBenchSwscaleContext(int srcWidth, int srcHeight, AVPixelFormat from, int dstWidth,
                                          int dstHeight, AVPixelFormat to, int flags) {
    SwsContext *context = sws_alloc_context();
    av_opt_set_int(context, "srcw", srcWidth, 0);
    av_opt_set_int(context, "srch", srcHeight, 0);
    av_opt_set_int(context, "src_format", from, 0);
    av_opt_set_int(context, "dstw", dstWidth, 0);
    av_opt_set_int(context, "dsth", dstHeight, 0);
    av_opt_set_int(context, "dst_format", to, 0);
    av_opt_set_int(context, "sws_flags", flags, 0);
    av_opt_set_int(context, "threads", 1, 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    return context;
}

inline double ZetBenchSecondsPerRun(const std::function<void()> &run, int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}
