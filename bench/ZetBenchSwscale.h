// Shared by the video benchmarks that run beside libswscale: a one-thread
// context for a size and format change, and a timer of the calling thread's
// processor time for the ratios measured in the same run (on a loaded
// machine, elapsed time also counts the other programs' turns).
#pragma once

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <ctime>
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
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
    };
    const double start = now();
    for (int i = 0; i < runs; ++i)
        run();
    return (now() - start) / runs;
}
