// The capturer's record, its life and its binding to a call. Construction
// builds everything both sides use; the audio side adds its steps through
// ZetAppCapturerInternal.h.
#include "appframework/ZetAppCapturer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Os/ZetLog.h"
#include "Os/ZetPoolAllocator.h"
#include "Os/ZetTime.h"
#include "appframework/ZetAppCapturerInternal.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRendererView.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientSender.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "video/ZetVideoFormat.h"

namespace {

// The largest 32-bit value, so a std::min against it yields the other operand: no CPU limit
// without a monitor, and no user limit on the send bit rate until one is set.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// 1280 x 720 x 30. This and the next rate only turn pixel budgets into readable log figures; no
// choice depends on them.
constexpr uint32_t kPixelRate720p30 = 27648000;
// 640 x 360 x 30: the "VGA" of the log texts is the 16:9 crop of a 640x480 picture, not the whole
// of it.
constexpr uint32_t kPixelRateVga30 = 6912000;
constexpr uint32_t kMaxEncodeProcessors = 5;
constexpr int32_t kAesResetCapturer = 6;
// ZetTime counts nanoseconds here, so kSecond / interval gives frames a second and kSecond / rate
// gives an interval.
constexpr ZetTime kSecond = 1000000000LL;
constexpr ZetTime kBandwidthPeriod = kSecond;
constexpr ZetTime kCpuUsagePeriod = 5 * kSecond;
constexpr ZetTime kCpuDownsamplingPeriod = 10 * kSecond;
// Samples lie more than kCpuUsagePeriod apart, so nine in a row mean at least about 45 seconds of
// high load before the encode rate is cut.
constexpr uint32_t kHighCpuSamples = 9;
// In pixels of the crop. Camera encoders at or below it get no PACE information callback: 256x144
// (36864) stays without, 320x180 (57600) gets one.
constexpr uint32_t kPaceMinArea = 50000;

#define CAPTURER_CATEGORY gZetAppFrameworkLogCategory

// ConfigureCamera passes over any capability whose format is not listed here, so a new format
// needs an entry here and, if its chroma is subsampled, one in the matching list below.
constexpr const char *kAcceptedFormats[] = {"I420", "NV21", "BYR1", "YU12", "NV12", "BYR2", "YUY2", "RGBA", "BGRA",
                                            "HDYC", "24BG", "YUYV", "UYVY", "420f", "yuvs", "420v", "2vuy", "ARGB"};
// Chroma is subsampled both ways in these formats, so Convert must start its crop on an even
// column and an even row.
constexpr const char *kPlanarFormats[] = {"I420", "NV21", "YU12", "NV12", "420f", "420v"};
// Two neighbouring pixels share their chroma here but rows do not, so only the crop's column has
// to be even.
constexpr const char *kPacked2Formats[] = {"YUY2", "HDYC", "YUYV", "UYVY", "yuvs", "2vuy"};

// Builds a format from each text and compares the values, so the lists can stay readable
// four-character texts. A braced list such as {"I420"} works too, since N is deduced from it.
template <size_t N> bool FormatIn(const ZetMediaFormat &format, const char *const (&list)[N]) {
    for (const char *text : list) {
        ZetMediaFormat f;
        ZetMediaFormatConstructFromString(&f, text);
        if (f.value == format.value)
            return true;
    }
    return false;
}

// Holds the format's four characters and the terminator by value, so the text lives as long as the
// local object that a log call points into.
struct FormatText {
    char text[5];
    explicit FormatText(const ZetMediaFormat &format) { ZetMediaFormatGetString(&format, text); }
};

// Process-wide, shared by all capturers. The setter stores the context before the reader and
// ReadSystemTimes loads them the other way round, so a first reader is not called before its
// context is in place.
std::atomic<ZetAppCapturerSystemTimesReader> gTimesReader{nullptr};
std::atomic<void *> gTimesContext{nullptr};

// Both callers hold the capturer's lock, so an installed reader that is slow holds up frame
// delivery.
void ReadSystemTimes(ZetSystemTimes *sample) {
    const ZetAppCapturerSystemTimesReader reader = gTimesReader.load();
    if (reader != nullptr)
        reader(sample, gTimesContext.load());
    else
        ZetSystemTimesUpdate(sample);
}

// Checks the type tag before the cast. Null in and a foreign encoder type both give null, so
// callers need one test before they use SVC functions.
ZetH264SvcEncoderPlugIn *AsSvc(ZetEncoderPlugIn *encoder) {
    return encoder != nullptr && encoder->type == ZetH264SvcEncoderPlugInGetType()
               ? reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder)
               : nullptr;
}

// Under the lock. The camera's own user data is read under its callback lock,
// which a delivering camera holds while it waits for this lock.
ZetAppCapturerCamera *CameraOf(ZetAppCapturer *c) { return c->camera != nullptr ? c->cameraRecord : nullptr; }

// Compares the fields without reducing them: 2/4 would differ from 1/2. That is enough because the
// ratios set here are 1/1, 3/4 and 1/2, written the same way each time.
bool SameRatio(ZetAppCapturerRatio a, ZetAppCapturerRatio b) {
    return a.numerator == b.numerator && a.denominator == b.denominator;
}

// Halves first and doubles last, so the result is always even, as I420 needs. 720 at 3/4 gives 360
// * 3 / 4 * 2 = 540; 270 at 3/4 gives 135 * 3 / 4 = 101, then 202. Even at 1/1 an odd size loses
// one pixel.
uint32_t Scaled(uint32_t crop, ZetAppCapturerRatio r) { return (crop / 2) * r.numerator / r.denominator * 2; }

// One frame in this many is encoded. Rounds up, but forgives one frame a second of excess: 30 over
// 15 gives 43 / 15 = 2, 31 over 30 still gives 59 / 30 = 1, and 32 over 30 gives 2. The result is
// at least 1, because it is used as a divisor.
uint32_t PeriodFor(uint32_t captureRate, uint32_t encodeRate) {
    return encodeRate == 0 ? 1 : std::max(1u, (captureRate + encodeRate - 2) / encodeRate);
}

// A multiple of the encode period, because OnVideoFrame can preview only a frame it has built. At
// 60 a second with a maximum of 30, period 1 gives 1 * (89 / 30) = 2, while period 2 gives 2 *
// (119 / 60) = 2: the encoder's skipping already suffices.
uint32_t PreviewPeriodFor(uint32_t period, uint32_t rate, uint32_t previewMax) {
    const uint32_t step = std::max(1u, period * previewMax);
    return std::max(1u, period * ((rate + step - 1) / step));
}

// Formats to report once the lock is released.
enum Report : uint32_t { kReportCapture = 1, kReportEncode = 2 };

// Copies the figures under the lock and calls back after releasing it, so the callback may query
// the capturer. When SetCamera is the caller, its thread still holds cameraChangeLock during the
// callback.
void ReportFormats(ZetAppCapturer *c, uint32_t which) {
    ZetAppCapturerCaptureFormat capture{};
    ZetAppCapturerEncodeFormat encode{};
    ZetAppCapturerFormatCallback callback;
    {
        ZetMutexGuard guard(&c->lock);
        callback = c->formatCallback;
        const ZetAppCapturerCamera *cam = CameraOf(c);
        if (callback == nullptr || cam == nullptr)
            return;
        capture = {cam->captureWidth, cam->captureHeight, cam->captureFrameRate, cam->format};
        // The ratio applies to each side, while the report gives the share of pixels, hence the
        // squares below: 3/4 of each side is reported as 9/16.
        const ZetAppCapturerRatio r = c->effectiveRatio;
        // The two cuts do not add up: with both flags set the reported rate is still half, not a
        // quarter.
        const bool halved = cam->cpuHalved || cam->bandwidthHalved;
        // The layer count is taken only while there is an encoder, since encoderReport keeps the
        // last values of one that is gone.
        encode = {Scaled(cam->cropWidth, r),
                  Scaled(cam->cropHeight, r),
                  halved ? cam->encodeFrameRate / 2 : cam->encodeFrameRate,
                  r.numerator * r.numerator,
                  r.denominator * r.denominator,
                  cam->encoder != nullptr ? c->encoderReport[4].load() : 0};
    }
    if (which & kReportCapture)
        callback(c, ZET_APP_CAPTURER_CAPTURE_FORMAT, &capture, c->userData);
    if (which & kReportEncode)
        callback(c, ZET_APP_CAPTURER_ENCODE_FORMAT, &encode, c->userData);
}

// Under the lock; returns the reports to make.
uint32_t SetDownsamplingLevel(ZetAppCapturer *c, ZetAppCapturerCamera *cam) {
    // Bandwidth and CPU each ask for a ratio and the smaller one wins. Cross-multiplying avoids
    // fractions: bandwidth 1/2 against CPU 3/4 compares 1 * 4 with 3 * 2, so bandwidth wins. On a
    // tie the log names the CPU.
    const ZetAppCapturerRatio bw = c->bandwidthRatio, cpu = c->cpuRatio;
    const bool bandwidth = (uint64_t)bw.numerator * cpu.denominator < (uint64_t)cpu.numerator * bw.denominator;
    const ZetAppCapturerRatio chosen = bandwidth ? bw : cpu;
    // An unchanged result makes no log line and no report, so callers may run this after any
    // change of either wish.
    if (SameRatio(chosen, c->effectiveRatio))
        return 0;
    const bool reducing = (uint64_t)chosen.numerator * c->effectiveRatio.denominator <
                          (uint64_t)c->effectiveRatio.numerator * chosen.denominator;
    if (reducing)
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Reducing encode resolution to %ux%u due to %s limits. AVG Send BW = %u BPS",
                     Scaled(cam->cropWidth, chosen), Scaled(cam->cropHeight, chosen), bandwidth ? "bandwidth" : "CPU",
                     c->averageSendBandwidth);
    else
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Encode resolution changed back to %ux%u. AVG Send BW = %u BPS",
                     Scaled(cam->cropWidth, chosen), Scaled(cam->cropHeight, chosen), c->averageSendBandwidth);
    c->effectiveRatio = chosen;
    c->bandwidthRatio = chosen;
    return kReportEncode;
}

// Touches one bit only, so a CPU reason and a bandwidth reason can stand side by side in the
// flags.
void SetLimit(ZetAppCapturer *c, uint32_t bit, bool on) {
    c->limitFlags = on ? (c->limitFlags | bit) : (c->limitFlags & ~bit);
}

// Every captured frame, under the lock; returns the reports to make.
uint32_t RateShape(ZetAppCapturer *c, ZetAppCapturerCamera *cam, ZetTime now) {
    uint32_t reports = 0;
    // At most one sample a second, and only while video runs in a call, since the estimate comes
    // from the participant's session.
    if (now - c->lastSendBandwidthSample > kBandwidthPeriod && c->videoState == ZET_APP_CAPTURER_RUNNING &&
        c->localParticipant != nullptr) {
        ZetClientMediaSession *session = &c->localParticipant->mediaSession;
        // The estimate is -1 while there is none.
        const int64_t available = (int32_t)ZetClientMediaSessionGetAvailableSendBandwidth(session);
        const int64_t audio = ZetClientMediaSessionGetSendBitRate(session, ZET_MEDIA_TYPE_AUDIO);
        // Audio's share comes off first. The clamp covers both the missing estimate (-1) and audio
        // above the estimate; without it the negative difference would become a huge unsigned
        // rate.
        const uint64_t x = (uint64_t)std::max<int64_t>(0, available - audio);
        // A moving average with one tenth for the new sample: from 250000, a sample of 1250000
        // gives (2250000 + 1250000) / 10 = 350000. The 64-bit product matters because nine times
        // the average passes 32 bits from about 477 Mbit/s.
        c->averageSendBandwidth = (uint32_t)((9 * (uint64_t)c->averageSendBandwidth + x) / 10);
        c->lastSendBandwidthSample = now;
    }
    // The steps below adjust encoding, so they wait for an encoder; the bandwidth average above
    // goes on without one.
    if (cam->encoder == nullptr)
        return reports;

    if (c->cpuRateShaping && c->monitor != nullptr && now - c->lastCpuDownsamplingCheck > kCpuDownsamplingPeriod) {
        c->lastCpuDownsamplingCheck = now;
        // Pixels a second the encoder would handle at full crop size. The current downsampling is
        // left out on purpose of the comparison: if it counted, a reduction would lower the load
        // and undo itself at the next check.
        const uint64_t load =
            (uint64_t)cam->captureFrameRate * cam->cropHeight * cam->cropWidth / std::max(1u, cam->encodePeriod);
        // The encode share is a percentage of the maximum pixel rate. Dividing by 100 first is the
        // same arithmetic as in the constructor, here with a 64-bit product.
        const uint64_t budget = (uint64_t)(ZetResourceMonitorGetMaxEncodePixelRate(c->monitor) / 100) *
                                ZetResourceMonitorGetEncodeCpuShare(c->monitor);
        // Full size while the budget exceeds 3/4 of the load, 3/4 size while it exceeds half, else
        // half size. For 1280x720 at 30 the load is 27648000, so the steps lie at budgets of
        // 20736000 and 13824000.
        const ZetAppCapturerRatio ratio = 4 * budget > 3 * load ? ZetAppCapturerRatio{1, 1}
                                          : 2 * budget > load   ? ZetAppCapturerRatio{3, 4}
                                                                : ZetAppCapturerRatio{1, 2};
        // Acts on a change of the CPU's wish only. SetDownsamplingLevel may still keep the size if
        // bandwidth asks for a smaller one.
        if (!SameRatio(ratio, c->cpuRatio)) {
            c->cpuRatio = ratio;
            SetLimit(c, ZET_APP_CAPTURER_LIMIT_CPU_DOWNSAMPLED, !SameRatio(ratio, {1, 1}));
            ZET_LOG_INFO(CAPTURER_CATEGORY, "Rate Shaper:Desired downsampling for CPU = %u/%u",
                         ratio.numerator * ratio.numerator, ratio.denominator * ratio.denominator);
            reports |= SetDownsamplingLevel(c, cam);
        }
    }

    if (now - c->lastCpuUsageSample > kCpuUsagePeriod) {
        c->lastCpuUsageSample = now;
        ZetSystemTimes sample;
        ZetSystemTimesConstruct(&sample);
        ReadSystemTimes(&sample);
        // Usage over the time since the previous sample, which is why the new sample then replaces
        // the stored one. StartCamera takes the first baseline.
        const uint32_t usage = ZetSystemTimesGetCpuUsage(&c->cpuTimes, &sample);
        ZetSystemTimesAssign(&c->cpuTimes, &sample);
        ZetSystemTimesDestruct(&sample);
        // The two thresholds lie apart so that the rate does not flap: a cut comes after nine
        // samples in a row at 90% or more, and the first one below 80% lifts it. Between 80% and
        // 89% a cut stays in force.
        if (cam->cpuHalved) {
            if (usage < 80) {
                ZET_LOG_INFO(CAPTURER_CATEGORY, "CPU usage = %u%%, Restoring encode rate.", usage);
                SetLimit(c, ZET_APP_CAPTURER_LIMIT_CPU_HALVED, false);
                cam->cpuHalved = 0;
                reports |= kReportCapture | kReportEncode;
                c->highCpuCount = 0;
            }
        } else if (usage >= 90) {
            // Equality makes the cut fire once, on the ninth sample of the run. A sample below 90%
            // in between starts the count again.
            if (++c->highCpuCount == kHighCpuSamples) {
                ZET_LOG_INFO(CAPTURER_CATEGORY, "Long term CPU usage above 90%%. Cutting encode rate in half.");
                SetLimit(c, ZET_APP_CAPTURER_LIMIT_CPU_HALVED, true);
                cam->cpuHalved = 1;
                reports |= kReportCapture | kReportEncode;
            }
        } else {
            c->highCpuCount = 0;
        }
    }

    // Counted in frames, about two seconds' worth at the configured rate. The maximum keeps the
    // modulo below from dividing by zero.
    const uint32_t checkEvery = 2 * std::max(1u, cam->captureFrameRate);
    if (cam->frameCount % checkEvery == 0) {
        // The rate really measured, not the one asked for: cameras often deliver fewer frames, for
        // instance in poor light, and then fewer have to be skipped.
        uint32_t r = ZetRateTrackerGetRateAt(&cam->captureRate, now);
        if (r < 2)
            r = 1;
        // The target rate. The bandwidth cut is looked at only when the CPU cut is off, so the
        // target is halved at most once.
        uint32_t t = cam->encodeFrameRate;
        if (cam->cpuHalved) {
            t /= 2;
            if (r > 1)
                r /= 2;
        } else if (cam->bandwidthHalved) {
            t /= 2;
        }
        // Halving a target of 1 gives 0, which the divisions below cannot take.
        t = std::max(1u, t);
        // The same rounding as PeriodFor. A longer period is accepted only past a margin of a
        // fifth: with a target of 30 and period 1, 32 measured gives 2 at first, then (32 + 30 - 6
        // - 1) / 30 = 1, and nothing changes until 37 measured. Small jitter thus does not halve
        // the encoded rate.
        uint32_t period = std::max(1u, (t + r - 2) / t);
        if (period > cam->encodePeriod)
            period = std::max(1u, (r + t - t / 5 - 1) / t);
        if (period != cam->encodePeriod) {
            cam->encodePeriod = period;
            ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Capture rate = %u. Changing encode period to %u.", r, period);
            // The preview period has to follow, since it must stay a multiple of the encode
            // period.
            cam->previewPeriod = PreviewPeriodFor(period, r, c->previewMaxRate);
        }
    }
    return reports;
}

// The centred crop, converted to I420 and scaled by the effective ratio; under the lock.
bool Convert(ZetAppCapturer *c, const ZetAppCapturerCamera *cam, const ZetVideoFrame *frame, ZetYuv420Image *out) {
    // Frame sizes may be negative, so the crop is worked out on absolute values, while the signed
    // sizes go on to the conversion.
    const int32_t width = std::abs(frame->width), height = std::abs(frame->height);
    // A frame smaller than the configured crop shrinks the crop instead of reading outside the
    // picture.
    const int32_t cropWidth = std::min<int32_t>((int32_t)cam->cropWidth, width);
    const int32_t cropHeight = std::min<int32_t>((int32_t)cam->cropHeight, height);
    int32_t x = (width - cropWidth) / 2, y = (height - cropHeight) / 2;
    // Rounds the centred offset down to where a chroma sample begins; an odd start would pair
    // pixels with their neighbours' colour. A frame two pixels wider than the crop has x = 1,
    // which becomes 0.
    if (FormatIn(frame->head.format, kPlanarFormats)) {
        x &= ~1;
        y &= ~1;
    } else if (FormatIn(frame->head.format, kPacked2Formats)) {
        x &= ~1;
    }
    const ZetAppCapturerRatio r = c->effectiveRatio;
    const uint32_t scale = SameRatio(r, {1, 1}) ? 100 : SameRatio(r, {3, 4}) ? 75 : 50;
    // Zeros are passed at full size. Otherwise the exact target comes from Scaled, so the picture
    // has the very size that the log and the encode report name.
    const uint32_t finalWidth = scale == 100 ? 0 : Scaled((uint32_t)cropWidth, r);
    const uint32_t finalHeight = scale == 100 ? 0 : Scaled((uint32_t)cropHeight, r);
    // Converted pictures come from the pool so that a frame does not cost a general allocation;
    // the plain allocator serves if there is no pool.
    ZetAllocator *allocator = c->framePool != nullptr ? c->framePool : c->allocator;
    return ZetYuv420ImageConstructConverted(ZetVideoFrameGetPayload(frame), width, out, &frame->head.format,
                                            frame->width, frame->height, cropWidth, cropHeight, x, y, scale,
                                            finalWidth, finalHeight, 0, allocator, allocator) != nullptr;
}

// Called by the camera for each frame, with the camera record as user data. Conversion and rate
// shaping run under the lock, sending under sendLock only, and preview and reports with neither
// held, so the slow steps do not block settings calls.
void OnVideoFrame(ZetVideoCapturer *, const ZetVideoFrame *frame, void *userData) {
    auto *cam = static_cast<ZetAppCapturerCamera *>(userData);
    ZetAppCapturer *c = cam->capturer;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetRateTrackerUpdate(&cam->captureRate, 1, now);
    ZetVideoFrame out;
    bool built = false;
    bool preview = false;
    ZetAppRenderer *renderer = nullptr;
    uint32_t reports = 0;
    {
        ZetMutexGuard guard(&c->lock);
        // The index from before the increment: StartCamera sets the count to zero, so the first
        // frame after a start is always encoded.
        const uint32_t index = cam->frameCount++;
        if (index % cam->encodePeriod == 0) {
            ZetYuv420Image converted;
            if (Convert(c, cam, frame, &converted)) {
                // A frozen image keeps the last picture but still sends it with the new frame's
                // times, so the stream goes on. If a conversion fails, the last picture is
                // repeated in the same way.
                if (!cam->freeze)
                    ZetYuv420ImageAssign(&cam->lastPicture, &converted);
                ZetYuv420ImageDestruct(&converted);
            }
            // A width of zero means that no picture has been converted yet for this camera, so
            // there is nothing to send or show.
            built = ZetYuv420ImageGetWidth(&cam->lastPicture) != 0 &&
                    ZetVideoFrameConstruct(&out, &cam->lastPicture, 1, 1, frame->captureTime, frame->wallClockTime,
                                           c->allocator) != nullptr;
            preview = built && c->previewState == ZET_APP_CAPTURER_RUNNING && index % cam->previewPeriod == 0;
            // Taken with the state under one lock, so the renderer belongs to the preview that was
            // found running.
            renderer = c->previewRenderer;
        }
        // Comes after this frame's own decision, so a changed period applies from the next frame.
        // It runs for skipped frames too, which keeps its checks in time.
        reports = RateShape(c, cam, now);
    }
    if (built) {
        // sendLock is taken before the main lock, here and in ZetAppCapturerStopVideo; the reverse
        // order could deadlock. The state is read again under it because a stop may have come in
        // since the conversion.
        ZetMutexGuard send(&c->sendLock);
        ZetLocalParticipant *lp = nullptr;
        {
            // Released before the send: the encoder's PACE callback takes this lock itself and
            // would otherwise wait for the frame that is waiting for it.
            ZetMutexGuard guard(&c->lock);
            if (cam->encoder != nullptr && c->videoState == ZET_APP_CAPTURER_RUNNING)
                lp = c->localParticipant;
        }
        if (lp != nullptr)
            ZetClientMediaSessionSendFrame(&lp->mediaSession, ZetLocalSourceGetNumber(&cam->source),
                                           reinterpret_cast<ZetMediaFrame *>(&out));
    }
    // The preview uses the same frame object as the send, so the frame is destructed only after
    // both.
    if (preview)
        ZetAppRendererRenderPreviewFrame(renderer, &out);
    if (built)
        ZetVideoFrameDestruct(&out);
    if (reports != 0)
        ReportFormats(c, reports);
}

// Scores each capability the camera offers and stores the best one in the record with its crop and
// rates. Returns false, leaving the record unconfigured, if none fits the pixel budget and the
// accepted formats. With strict set, a capability whose full rate exceeds the budget is skipped
// rather than slowed down.
bool ConfigureCamera(ZetAppCapturerCamera *cam, const ZetVector_ZetVideoCapturerCapability *capabilities,
                     ZetAppCapturer *c, ZetBool strict, const char *cameraName) {
    uint32_t budget;
    uint32_t minFrameRate;
    {
        ZetMutexGuard guard(&c->lock);
        // The CPU's own limit counts only while CPU rate shaping is on; the caller's limit always
        // does.
        budget = c->cpuRateShaping ? std::min(c->maxEncodePixelRate, c->cpuMaxEncodePixelRate) : c->maxEncodePixelRate;
        minFrameRate = c->minFrameRate;
    }
    ZET_LOG_INFO(CAPTURER_CATEGORY, "Camera detected: %s", cameraName);
    ZET_LOG_INFO(CAPTURER_CATEGORY, "CPU encoding limit = %u.%02u VGA@30 (%u pixels/sec)", budget / kPixelRateVga30,
                 (uint32_t)((uint64_t)(budget % kPixelRateVga30) * 100 / kPixelRateVga30), budget);
    const ZetVideoCapturerCapability *best = nullptr;
    int64_t bestScore[6] = {};
    uint32_t bestValues[9] = {};
    for (const ZetVideoCapturerCapability *cap = capabilities->begin; cap != capabilities->end; ++cap) {
        const FormatText format(cap->format);
        if (!FormatIn(cap->format, kAcceptedFormats)) {
            ZET_LOG_INFO(CAPTURER_CATEGORY, "Camera option: %s. Format not supported.", format.text);
            continue;
        }
        // An interval of zero stands for the default one, so such a capability is still
        // considered.
        const int64_t interval = cap->frameInterval != 0 ? cap->frameInterval : ZET_VIDEO_CAPTURER_DEFAULT_INTERVAL;
        // Truncates: an interval of 33366700 gives 29 and one of 16683300 gives 59. Intervals
        // longer than a second give 0 and are ignored below.
        const uint32_t f = interval > 0 ? (uint32_t)(kSecond / interval) : 0;
        if (f == 0) {
            ZET_LOG_INFO(CAPTURER_CATEGORY, "Camera option: Frame rate = 0. Ignoring.");
            continue;
        }
        const uint32_t w = (uint32_t)std::abs((int32_t)cap->width), h = (uint32_t)std::abs((int32_t)cap->height);
        uint32_t cropWidth, cropHeight;
        // Cuts the picture to 16:9. If it is too tall the height shrinks: 640x480 has 7680 > 5760
        // and becomes 640x360. Otherwise the width does: 1366x768 becomes 1364x768. The computed
        // side is rounded down to an even number.
        if (16 * (uint64_t)h > 9 * (uint64_t)w) {
            cropWidth = w;
            cropHeight = (uint32_t)(9 * (uint64_t)w / 16) & ~1u;
        } else {
            cropWidth = (uint32_t)(16 * (uint64_t)h / 9) & ~1u;
            cropHeight = h;
        }
        const uint64_t area = (uint64_t)cropWidth * cropHeight;
        // The frames a second the budget allows at this crop: 27648000 allows 30 at 1280x720. An
        // allowance below one frame a second rules the capability out.
        const uint32_t m = area != 0 ? (uint32_t)(budget / area) : 0;
        if (area == 0 || m == 0) {
            ZET_LOG_INFO(CAPTURER_CATEGORY, "Camera option: %s, %ux%u at %u FPS. Not supported.", format.text, w, h,
                         f);
            continue;
        }
        // The percentage of the camera's picture that the crop keeps: 75 for 640x480, 100 for
        // 1280x720.
        const uint32_t k = (uint32_t)(area * 100 / ((uint64_t)w * h));
        uint32_t e = f;
        if (m < f) {
            if (strict)
                continue;
            // Asks the camera for a common rate at or below the allowance, so an allowance of 22
            // gives 15. Below 10 it is 5, which may still be too much; the skip worked out next
            // takes care of that.
            e = m < 10 ? 5 : m < 15 ? 10 : m < 30 ? 15 : m < 60 ? 30 : 60;
        }
        const uint32_t cap300 = std::min(m, 300u);
        // Frames to skip so that the encode rate fits the allowance, with the rounding of
        // PeriodFor. With m = 3 and e = 5 this is (3 + 5 - 2) / 3 = 2, and r = 2. The cap of 300
        // bounds the encode rate when the allowance is huge.
        const uint32_t skip = std::max(1u, (cap300 + e - 2) / cap300);
        const uint32_t r = e / skip;
        // Ranks by minimum needs: -1 misses the wanted frame rate, 0 is below 320x180, 1 below 15
        // frames a second, 2 below 640x360, 3 below 25 frames a second, and 4 meets them all.
        const int64_t tier = r < minFrameRate ? -1 : area < 57600 ? 0 : r < 15 ? 1 : area < 230400 ? 2 : r < 25 ? 3 : 4;
        // In these tiers the frame rate is what falls short, so rate is compared before area; in
        // the others area comes first.
        const bool odd = tier == -1 || tier == 1 || tier == 3;
        // Compared from left to right. Keeping at least 65% of the picture outranks all else. With
        // a budget of 6912000, 1280x720 at 30 is allowed 7, runs at 5 and lands in tier 1, while
        // 640x480 runs at 30 in tier 4 and wins despite its smaller area. I420 is preferred on a
        // tie, then the larger share kept.
        const int64_t score[6] = {k >= 65 ? 1 : 0,
                                  tier,
                                  odd ? (int64_t)r : (int64_t)area,
                                  odd ? (int64_t)area : (int64_t)r,
                                  FormatIn(cap->format, {"I420"}) ? 2 : 1,
                                  k};
        if (r == f)
            ZET_LOG_INFO(CAPTURER_CATEGORY, "Camera option: %s, %ux%u at %u FPS --> Crop to %ux%u.", format.text, w, h,
                         f, cropWidth, cropHeight);
        else
            ZET_LOG_INFO(CAPTURER_CATEGORY,
                         "Camera option: %s, %ux%u at %u FPS --> Crop to %ux%u. Reduce to %u FPS (due to CPU with max "
                         "encode of %u FPS).",
                         format.text, w, h, f, cropWidth, cropHeight, r, m);
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Score = {%d, %d, %d, %d, %d, %d}", (int)score[0], (int)score[1],
                      (int)score[2], (int)score[3], (int)score[4], (int)score[5]);
        // The first usable capability is taken as it is; later ones must be strictly better at the
        // first differing place, so among equals the camera's earlier entry stays.
        bool better = best == nullptr;
        for (int i = 0; !better && i < 6; ++i) {
            if (score[i] != bestScore[i]) {
                better = score[i] > bestScore[i];
                break;
            }
        }
        if (better) {
            best = cap;
            std::copy(score, score + 6, bestScore);
            // The order here must match the indices read back after the loop.
            const uint32_t values[9] = {w, h, f, cropWidth, cropHeight, e, m, r, 0};
            std::copy(values, values + 9, bestValues);
        }
    }
    // Leaves before the record is touched; SetCamera then destroys it.
    if (best == nullptr) {
        ZET_LOG_INFO(CAPTURER_CATEGORY, "%s not supported", cameraName);
        return false;
    }
    ZetMutexGuard guard(&c->lock);
    ZetVideoCapturerCapabilityAssign(&cam->capability, best);
    cam->capabilityValid = 1;
    cam->captureWidth = bestValues[0];
    cam->captureHeight = bestValues[1];
    // The camera's own rate, kept apart from captureFrameRate, which may be lower. StartCamera
    // needs it to recognise the modes with special intervals.
    cam->capabilityFrameRate = bestValues[2];
    cam->format = best->format;
    cam->cropWidth = bestValues[3];
    cam->cropHeight = bestValues[4];
    cam->captureFrameRate = bestValues[5];
    cam->cpuMaxFrameRate = bestValues[6];
    cam->encodeFrameRate = bestValues[7];
    const FormatText format(cam->format);
    ZET_LOG_INFO(CAPTURER_CATEGORY,
                 "Optimal configuration for %s: %s. Capture %ux%u at %u FPS. Encode %ux%u at %u FPS.", cameraName,
                 format.text, cam->captureWidth, cam->captureHeight, cam->captureFrameRate, cam->cropWidth,
                 cam->cropHeight, cam->encodeFrameRate);
    cam->encodePeriod = PeriodFor(cam->captureFrameRate, cam->encodeFrameRate);
    cam->previewPeriod = PreviewPeriodFor(cam->encodePeriod, cam->captureFrameRate, c->previewMaxRate);
    return true;
}

// Builds a record that no other thread can reach yet; SetCamera publishes it once it is
// configured. Returns null only when the memory is missing.
ZetAppCapturerCamera *CameraRecordConstruct(ZetAppCapturer *c, ZetVideoCapturer *camera) {
    auto *cam = static_cast<ZetAppCapturerCamera *>(ZetAllocatorAllocate(c->allocator, sizeof(ZetAppCapturerCamera)));
    if (cam == nullptr)
        return nullptr;
    // The memory comes from the allocator, so the object is constructed in place;
    // CameraRecordDestruct runs the matching destructor call and frees the same size.
    new (cam) ZetAppCapturerCamera{};
    cam->capturer = c;
    ZetMediaFormat none;
    ZetMediaFormatConstruct(&none, 0);
    ZetVideoCapturerCapabilityConstruct(&cam->capability, &none, 0, 0, 0);
    ZetRateTrackerConstruct(&cam->captureRate, kSecond, c->allocator);
    ZetYuv420ImageConstructDefault(&cam->lastPicture, c->allocator);
    // Both are divisors in OnVideoFrame, so they must not start at zero.
    cam->encodePeriod = cam->previewPeriod = 1;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&c->lock);
        lp = c->localParticipant;
    }
    // Without a participant the record has no source, and AttachParticipant adds one later. Such a
    // camera can preview, but StartVideo refuses it. The record is passed as the source's owner,
    // which the encoder callbacks compare.
    if (lp != nullptr &&
        ZetLocalSourceConstruct(&cam->source, ZET_MEDIA_TYPE_VIDEO, ZetStringCStr(ZetVideoCapturerGetName(camera)), cam,
                                lp, c->allocator) != nullptr)
        cam->hasSource = 1;
    return cam;
}

// Drops the record's reference. hasSource makes a second call harmless, which matters because a
// detach may release the source before the record is destroyed.
void AppCapturerReleaseSource(ZetAppCapturerCamera *cam) {
    if (!cam->hasSource)
        return;
    ZetLocalSourceImplRemoveReference(cam->source.impl);
    cam->source.impl = nullptr;
    cam->hasSource = 0;
}

// The camera must be stopped and the record out of reach first, since OnVideoFrame uses the record
// as its user data.
void CameraRecordDestruct(ZetAppCapturer *c, ZetAppCapturerCamera *cam) {
    AppCapturerReleaseSource(cam);
    ZetYuv420ImageDestruct(&cam->lastPicture);
    ZetRateTrackerDestruct(&cam->captureRate);
    ZetVideoCapturerCapabilityDestruct(&cam->capability);
    cam->~ZetAppCapturerCamera();
    ZetAllocatorDeallocate(c->allocator, cam, sizeof *cam);
}

// Sized to the 64-aligned capture picture; built on first use. Runs while no
// camera delivers, and without the lock: a reset waits for the old pages' collector.
bool SizeFramePool(ZetAppCapturer *c, const ZetAppCapturerCamera *cam) {
    // Both sides are rounded up to 64 and 64 bytes added: 1280x720 gives 1280 * 768 + 64 = 983104.
    const uint32_t size = ((cam->captureWidth + 63) & ~63u) * ((cam->captureHeight + 63) & ~63u) + 64;
    // A later camera reuses the pool object at the new size; the pool itself lives until the
    // capturer is destructed.
    if (c->framePool != nullptr)
        return ZetPoolAllocatorReset(c->framePool, size, 8) != ZET_FALSE;
    auto *pool = static_cast<ZetAllocator *>(ZetAllocatorAllocate(c->allocator, sizeof(ZetAllocator)));
    if (pool == nullptr)
        return false;
    if (ZetPoolAllocatorConstruct(pool, c->allocator, c->allocator, size, 8) == nullptr) {
        ZetAllocatorDeallocate(c->allocator, pool, sizeof *pool);
        return false;
    }
    // Only the pointer is set under the lock, because Convert reads it there.
    ZetMutexGuard guard(&c->lock);
    c->framePool = pool;
    return true;
}

// The camera for video or preview, whichever starts first; called without the lock.
bool StartCamera(ZetAppCapturer *c, ZetVideoCapturer *camera, ZetAppCapturerCamera *cam) {
    int64_t interval;
    {
        ZetMutexGuard guard(&c->lock);
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        // Starts the sampling periods and the bandwidth average afresh, so time spent with the
        // camera off counts neither as a full period nor as load.
        c->lastCpuUsageSample = c->lastSendBandwidthSample = now;
        c->averageSendBandwidth = 250000;
        ReadSystemTimes(&c->cpuTimes);
        // RateShape may have changed the periods in an earlier run, so they are worked out again
        // from the configured rates.
        cam->encodePeriod = PeriodFor(cam->captureFrameRate, cam->encodeFrameRate);
        cam->previewPeriod = PreviewPeriodFor(cam->encodePeriod, cam->captureFrameRate, c->previewMaxRate);
        cam->frameCount = 0;
        // The nominal interval in nanoseconds, 33333333 for 30 frames a second; the modes below
        // replace it.
        interval = kSecond / std::max(1u, cam->captureFrameRate);
        // Drivers round these modes' intervals; the nominal value would be refused.
        if (cam->captureHeight == 1080 && cam->capabilityFrameRate == 60)
            interval = 33366700;
        else if (cam->captureHeight == 720 && cam->capabilityFrameRate == 60)
            interval = 16666600;
        else if (cam->captureHeight == 720 && cam->capabilityFrameRate == 59)
            interval = 16683300;
    }
    // Called without the lock, since the camera may deliver a frame, which takes it, before this
    // returns. The record goes along as user data for OnVideoFrame.
    return ZetVideoCapturerStart(camera, cam->capability.width, cam->capability.height, &cam->capability.format,
                                 interval, OnVideoFrame, cam) != ZET_FALSE;
}

// Stores into atomics instead of taking the capturer's lock, as it runs inside the encoder for
// each frame. The five values are stored one by one, so a reader may see values of two frames. The
// queries use index 3 for the layering mode and index 4 for the layer count.
void OnFrameReport(void *user, const ZetH264SvcEncoderFrameRecord *record) {
    auto *c = static_cast<ZetAppCapturer *>(user);
    const uint32_t values[5] = {record->layer0Qp, record->layer1Qp, record->layer0TemporalId,
                                record->temporalLayeringMode, record->numLayers};
    for (int i = 0; i < 5; ++i)
        c->encoderReport[i].store(values[i]);
}

void InstallCallbacks(ZetAppCapturer *c, ZetLocalParticipant *lp);
void RemoveCallbacks(ZetLocalParticipant *lp);

// Takes no lock itself: the constructor calls it before the mutexes exist, and AttachParticipant
// calls it with the lock held.
void Bind(ZetAppCapturer *c, ZetAppParticipantHandle *participant) {
    c->participant = participant;
    c->localParticipant = ZetAppParticipantGetLocalParticipant(participant);
    // The capture callback reads the pointer without the main lock.
    ZetAudioAES *aes = ZetAppParticipantGetAes(participant);
    // Reset before the release store below, so a thread that picks up the pointer finds the reset
    // done.
    ZetAudioAESReset(aes, kAesResetCapturer);
    __atomic_store_n(&c->aes, aes, __ATOMIC_RELEASE);
}

} // namespace

// Builds the capturer in the caller's memory and returns null if the tone generator or a share
// capturer cannot be made. A participant is optional and can be attached later; a camera is always
// set separately.
ZetAppCapturer *ZetAppCapturerConstruct(ZetAppCapturer *c, uint32_t aspectWidth, uint32_t aspectHeight,
                                        uint32_t maxEncodePixelRate, const ZetH264OperatingMode *operatingMode,
                                        ZetBool paceDisabled, ZetResourceMonitor *monitor,
                                        ZetAppCapturerFormatCallback formatCallback,
                                        ZetAppParticipantHandle *participant, void *userData, ZetAllocator *allocator) {
    if (c == nullptr || allocator == nullptr)
        return nullptr;
    // Sets every field without an initializer of its own to zero, so the assignments further down
    // cover just the values that start otherwise.
    new (c) ZetAppCapturer{};
    c->allocator = allocator;
    if (ZetAudioToneGeneratorConstruct(&c->toneGenerator, allocator) == nullptr)
        return nullptr;
    if (participant != nullptr)
        Bind(c, participant);
    ZetMutexConstruct(&c->lock);
    ZetMutexConstruct(&c->sendLock);
    ZetMutexConstruct(&c->cameraChangeLock);
    ZetMutexConstruct(&c->microphoneChangeLock);
    // Remembered so that a failure of the desktop capturer undoes the window capturer, and a
    // failure of the window capturer does not.
    const bool windowBuilt = ZetWindowCapturerConstruct(&c->windowCapturer, allocator, nullptr) != nullptr;
    if (!windowBuilt || ZetDesktopCapturerConstruct(&c->desktopCapturer, allocator, nullptr) == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "The share capturers could not be constructed");
        if (windowBuilt)
            ZetWindowCapturerDestruct(&c->windowCapturer);
        ZetMutexDestruct(&c->microphoneChangeLock);
        ZetMutexDestruct(&c->cameraChangeLock);
        ZetMutexDestruct(&c->sendLock);
        ZetMutexDestruct(&c->lock);
        ZetAudioToneGeneratorDestruct(&c->toneGenerator);
        return nullptr;
    }
    // Only once the mutexes exist, because the encoder callbacks take them.
    if (c->localParticipant != nullptr)
        InstallCallbacks(c, c->localParticipant);

    c->aspectWidth = aspectWidth;
    c->aspectHeight = aspectHeight;
    c->maxEncodePixelRate = maxEncodePixelRate;
    c->monitor = monitor;
    // The encode share as a percentage of the maximum pixel rate: a share of 40 and a maximum of
    // 50000000 give 40 * 500000 = 20000000.
    c->cpuMaxEncodePixelRate =
        monitor != nullptr
            ? ZetResourceMonitorGetEncodeCpuShare(monitor) * (ZetResourceMonitorGetMaxEncodePixelRate(monitor) / 100)
            : kNoLimit;
    c->cpuRateShaping = 1;
    c->downsamplingAllowed = 1;
    c->userMaxSendBitRate = kNoLimit;
    c->autoSendBitRate = 1;
    c->userMaxEncodeRate = 300;
    c->previewMaxRate = 30;
    // Must not stay zero: Scaled divides by the denominator.
    c->bandwidthRatio = c->cpuRatio = c->effectiveRatio = ZetAppCapturerRatio{1, 1};
    c->baseBaseLayerBwLimit = 93000;
    ZetSystemTimesConstruct(&c->cpuTimes);
    c->averageSendBandwidth = 250000;
    c->formatCallback = formatCallback;
    c->userData = userData;
    c->microphoneLevel = -100;
    c->operatingMode = ZetH264OperatingMode{ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM};
    // paceDisabled is read only together with an operating mode; with a null mode PACE stays
    // enabled and all three settings are medium.
    if (operatingMode != nullptr) {
        c->operatingMode = *operatingMode;
        c->paceDisabled = paceDisabled ? 1 : 0;
    }
    // Bounds the encoder's threads in ZetAppCapturerConfigureVideoEncoder_; without a monitor one
    // processor is assumed.
    c->encodeProcessors = monitor != nullptr ? std::min(monitor->processors, kMaxEncodeProcessors) : 1;
    const uint32_t cpuMax = c->cpuMaxEncodePixelRate;
    ZET_LOG_INFO(CAPTURER_CATEGORY, "CPU based maximum video encoding is limited to %u.%02u 720p@30 (%u pix/sec)",
                 cpuMax / kPixelRate720p30, (uint32_t)((uint64_t)(cpuMax % kPixelRate720p30) * 100 / kPixelRate720p30),
                 cpuMax);
    return c;
}

// Undoes the capturer from the outside in: first the camera and audio stop delivering, then the
// encoder callbacks go, and last the locks that all of them use. The capturer's own memory stays
// with the caller.
void ZetAppCapturerDestruct(ZetAppCapturer *c) {
    if (c == nullptr)
        return;
    ZetAppCapturerStopVideo(c);
    ZetAppCapturerStopPreview(c);
    ZetAppCapturerAudioTeardown_(c);
    // A null camera makes SetCamera drop the current one and destroy its record.
    ZetAppCapturerSetCamera(c, nullptr, nullptr, ZET_FALSE);
    if (c->localParticipant != nullptr)
        RemoveCallbacks(c->localParticipant);
    // After the camera record, whose last picture came from images built in this pool.
    if (c->framePool != nullptr) {
        ZetPoolAllocatorDestruct(c->framePool);
        ZetAllocatorDeallocate(c->allocator, c->framePool, sizeof *c->framePool);
        c->framePool = nullptr;
    }
    ZetSystemTimesDestruct(&c->cpuTimes);
    ZetDesktopCapturerDestruct(&c->desktopCapturer);
    ZetWindowCapturerDestruct(&c->windowCapturer);
    ZetMutexDestruct(&c->microphoneChangeLock);
    ZetMutexDestruct(&c->cameraChangeLock);
    ZetMutexDestruct(&c->sendLock);
    ZetMutexDestruct(&c->lock);
    ZetAudioToneGeneratorDestruct(&c->toneGenerator);
}

// ---- The call.

ZetBool ZetAppCapturerAttachParticipant(ZetAppCapturer *c, ZetAppParticipantHandle *participant) {
    if (c == nullptr || participant == nullptr)
        return ZET_FALSE;
    ZetVideoCapturer *camera;
    {
        ZetMutexGuard guard(&c->lock);
        // One participant at a time: a second attach is refused until the first is detached.
        if (c->participant != nullptr)
            return ZET_FALSE;
        Bind(c, participant);
        camera = c->camera;
    }
    // Outside the capturer's lock, so that this lock and the participant's own are not held
    // together.
    if (c->localParticipant != nullptr)
        InstallCallbacks(c, c->localParticipant);
    {
        // cameraChangeLock comes before the main lock wherever both are held. It waits for a
        // running SetCamera, so the record cannot be destroyed while it gets its source.
        ZetMutexGuard change(&c->cameraChangeLock);
        ZetMutexGuard guard(&c->lock);
        ZetAppCapturerCamera *cam = CameraOf(c);
        // A camera set before the call has a record without a source; it is given one here, so
        // that StartVideo can then work.
        if (camera != nullptr && cam != nullptr && !cam->hasSource && c->localParticipant != nullptr &&
            ZetLocalSourceConstruct(&cam->source, ZET_MEDIA_TYPE_VIDEO,
                                    ZetStringCStr(ZetVideoCapturerGetName(camera)), cam, c->localParticipant,
                                    c->allocator) != nullptr) {
            cam->hasSource = 1;
            cam->currentEncodeFrameRate = 1;
        }
    }
    ZetAppCapturerAudioAttach_(c);
    return ZET_TRUE;
}

ZetBool ZetAppCapturerDetachParticipant(ZetAppCapturer *c) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&c->lock);
        if (c->participant == nullptr)
            return ZET_FALSE;
        lp = c->localParticipant;
    }
    // Audio is detached while the participant is still bound, and the camera's side follows.
    ZetAppCapturerAudioDetach_(c);
    // Done before the pointers are cleared, so that later encoder events find no capturer and do
    // nothing.
    if (lp != nullptr)
        RemoveCallbacks(lp);
    ZetMutexGuard change(&c->cameraChangeLock);
    ZetMutexGuard guard(&c->lock);
    c->participant = nullptr;
    c->localParticipant = nullptr;
    __atomic_store_n(&c->aes, nullptr, __ATOMIC_RELEASE);
    if (ZetAppCapturerCamera *cam = CameraOf(c)) {
        // The source and the encoder belong to the call; the camera record itself stays for
        // preview or the next call.
        AppCapturerReleaseSource(cam);
        cam->encoder = nullptr;
        cam->cpuHalved = cam->bandwidthHalved = 0;
    }
    c->bandwidthRatio = c->effectiveRatio = ZetAppCapturerRatio{1, 1};
    c->limitFlags = 0;
    c->lowRateHd = 0;
    return ZET_TRUE;
}

// ---- Camera.

ZetBool ZetAppCapturerSetCamera(ZetAppCapturer *c, ZetVideoCapturer *camera,
                                const ZetVector_ZetVideoCapturerCapability *capabilities, ZetBool strict) {
    if (c == nullptr)
        return ZET_FALSE;
    bool videoWasRunning, previewWasRunning;
    ZetAppRenderer *renderer;
    {
        ZetMutexGuard guard(&c->lock);
        // Setting the same camera again succeeds at once and changes nothing, not even with new
        // capabilities or another strict value.
        if (camera == c->camera)
            return ZET_TRUE;
        // What was running on the old camera is started again on the new one.
        videoWasRunning = c->videoState == ZET_APP_CAPTURER_RUNNING;
        previewWasRunning = c->previewState == ZET_APP_CAPTURER_RUNNING;
        renderer = c->previewRenderer;
        // Makes ZetAppCapturerGetVideoStatistics refuse until the change is over.
        c->cameraChanging = 1;
    }
    // Taken after the main lock is released, to keep the order of cameraChangeLock first. It is
    // held to the end, so changes run one after the other.
    ZetMutexGuard change(&c->cameraChangeLock);
    if (c->camera != nullptr) {
        // StopVideo leaves the camera on while a preview runs, and StopPreview then turns it off;
        // after both, no frame uses the record.
        ZetAppCapturerStopVideo(c);
        ZetAppCapturerStopPreview(c);
        ZetVideoCapturer *old;
        ZetAppCapturerCamera *cam;
        {
            ZetMutexGuard guard(&c->lock);
            old = c->camera;
            cam = CameraOf(c);
            // Taken out of reach under the lock before it is destroyed, since other calls find the
            // record through these fields.
            c->camera = nullptr;
            c->cameraRecord = nullptr;
        }
        ZetVideoCapturerSetUserData(old, nullptr);
        if (cam != nullptr)
            CameraRecordDestruct(c, cam);
    }
    bool ok = true;
    if (camera != nullptr) {
        ZetAppCapturerCamera *cam = CameraRecordConstruct(c, camera);
        ok = cam != nullptr;
        if (ok) {
            ZetVideoCapturerSetUserData(camera, cam);
            // Filled from the camera only if the caller gave no capabilities. It is destructed
            // after ConfigureCamera, which copies the chosen entry into the record.
            ZetVector_ZetVideoCapturerCapability own;
            ZetVector_ZetVideoCapturerCapabilityConstructDefault(&own, c->allocator);
            if (capabilities == nullptr && ZetVideoCapturerGetCapabilities(camera, &own))
                capabilities = &own;
            ok = capabilities != nullptr &&
                 ConfigureCamera(cam, capabilities, c, strict, ZetStringCStr(ZetVideoCapturerGetName(camera)));
            ZetVector_ZetVideoCapturerCapabilityDestruct(&own);
            // Safe to resize at this point of the sequence because the old camera is stopped and
            // the new one has not started.
            if (ok && !SizeFramePool(c, cam)) {
                // Without its pool the capturer keeps no camera.
                ZET_LOG_ERROR(CAPTURER_CATEGORY, "The frame pool for %ux%u could not be made", cam->captureWidth,
                              cam->captureHeight);
                ok = false;
            }
            if (ok) {
                {
                    // The camera becomes visible only when its record is fully configured.
                    ZetMutexGuard guard(&c->lock);
                    c->camera = camera;
                    c->cameraRecord = cam;
                }
                ReportFormats(c, kReportCapture | kReportEncode);
                // Preview first: StartVideo then finds the camera running and shares it instead of
                // starting it again. A failed preview restart alone does not fail the change, but
                // a failed video restart gives up the new camera.
                if (previewWasRunning)
                    ZetAppCapturerStartPreview(c, renderer);
                if (videoWasRunning && !ZetAppCapturerStartVideo(c)) {
                    ZetAppCapturerStopPreview(c);
                    ZetMutexGuard guard(&c->lock);
                    c->camera = nullptr;
                    c->cameraRecord = nullptr;
                    ok = false;
                }
            }
            // Whatever failed, the camera is no longer in the capturer's fields here, so its
            // record can be destroyed.
            if (!ok) {
                ZetVideoCapturerSetUserData(camera, nullptr);
                CameraRecordDestruct(c, cam);
            }
        }
    }
    ZetMutexGuard guard(&c->lock);
    c->cameraChanging = 0;
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetVideoCapturer *ZetAppCapturerGetCamera(ZetAppCapturer *c) {
    if (c == nullptr)
        return nullptr;
    ZetMutexGuard guard(&c->lock);
    return c->camera;
}

// Needs a camera, a participant and a source for the record. The source joins the participant
// first, then the camera starts unless a preview already runs it; if that fails the source is
// taken out again.
ZetBool ZetAppCapturerStartVideo(ZetAppCapturer *c) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetVideoCapturer *camera;
    ZetAppCapturerCamera *cam;
    ZetLocalParticipant *lp;
    bool previewRunning;
    {
        ZetMutexGuard guard(&c->lock);
        // Any state but idle answers true, so a repeated start is no error.
        if (c->videoState != ZET_APP_CAPTURER_IDLE)
            return ZET_TRUE;
        // While a preview is starting or stopping it is not settled whether the camera runs, so
        // the caller has to try again.
        if (c->camera == nullptr || c->previewState == ZET_APP_CAPTURER_STARTING ||
            c->previewState == ZET_APP_CAPTURER_STOPPING)
            return ZET_FALSE;
        // Claims the start before the lock is released: a second StartVideo returns at once, and a
        // StartPreview is refused meanwhile.
        c->videoState = ZET_APP_CAPTURER_STARTING;
        camera = c->camera;
        cam = CameraOf(c);
        lp = c->localParticipant;
        previewRunning = c->previewState == ZET_APP_CAPTURER_RUNNING;
    }
    // Zero means success here. The source is added before the camera starts, so the first frames
    // have a source to go out on.
    const bool added = lp != nullptr && cam->hasSource && ZetLocalParticipantAddLocalSource(lp, &cam->source) == 0;
    if (added) {
        {
            ZetMutexGuard guard(&c->lock);
            // Each start begins at full size with no limit shown, whatever bandwidth cuts the last
            // run ended with.
            c->bandwidthRatio = c->effectiveRatio = ZetAppCapturerRatio{1, 1};
            c->limitFlags = 0;
        }
        ReportFormats(c, kReportCapture | kReportEncode);
    }
    // Video and preview share one camera, which whichever starts first turns on.
    const bool started = added && (previewRunning || StartCamera(c, camera, cam));
    if (added && !started)
        ZetLocalParticipantRemoveLocalSource(lp, &cam->source);
    {
        ZetMutexGuard guard(&c->lock);
        c->videoState = started ? ZET_APP_CAPTURER_RUNNING : ZET_APP_CAPTURER_IDLE;
    }
    if (!started)
        return ZET_FALSE;
    // After the state is running: a bit-rate limit set while video was idle was only stored, and
    // takes effect here.
    ZetAppCapturerApplySendBitRate(c);
    return ZET_TRUE;
}

void ZetAppCapturerStopVideo(ZetAppCapturer *c) {
    if (c == nullptr)
        return;
    ZetVideoCapturer *camera;
    ZetAppCapturerCamera *cam;
    ZetLocalParticipant *lp;
    bool stopCamera;
    {
        // A frame being sent holds sendLock: once through here, none follows.
        ZetMutexGuard send(&c->sendLock);
        ZetMutexGuard guard(&c->lock);
        // Only a running video can be stopped; idle or in-between states return without doing
        // anything.
        if (c->videoState != ZET_APP_CAPTURER_RUNNING)
            return;
        c->videoState = ZET_APP_CAPTURER_STOPPING;
        // A preview that is starting counts as well, since it saw video running and relies on the
        // camera staying on.
        stopCamera = c->previewState != ZET_APP_CAPTURER_RUNNING && c->previewState != ZET_APP_CAPTURER_STARTING;
        camera = c->camera;
        cam = CameraOf(c);
        lp = c->localParticipant;
    }
    // The camera's frame callback takes the locks: it is stopped without them.
    if (stopCamera)
        ZetVideoCapturerStop(camera);
    // After the camera has stopped or the state has ruled out further sends, so no frame is sent
    // for a removed source.
    if (lp != nullptr && cam->hasSource)
        ZetLocalParticipantRemoveLocalSource(lp, &cam->source);
    ZetMutexGuard guard(&c->lock);
    c->videoState = ZET_APP_CAPTURER_IDLE;
}

// Needs no participant, unlike video. The renderer may be null: the preview state then still keeps
// the camera on.
ZetBool ZetAppCapturerStartPreview(ZetAppCapturer *c, ZetAppRenderer *renderer) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetVideoCapturer *camera;
    ZetAppCapturerCamera *cam;
    bool videoRunning;
    {
        ZetMutexGuard guard(&c->lock);
        if (c->previewState != ZET_APP_CAPTURER_IDLE)
            return ZET_TRUE;
        // The mirror of the check in StartVideo: the camera is in between while video starts or
        // stops.
        if (c->camera == nullptr || c->videoState == ZET_APP_CAPTURER_STARTING ||
            c->videoState == ZET_APP_CAPTURER_STOPPING)
            return ZET_FALSE;
        c->previewState = ZET_APP_CAPTURER_STARTING;
        camera = c->camera;
        cam = CameraOf(c);
        videoRunning = c->videoState == ZET_APP_CAPTURER_RUNNING;
    }
    const bool started = videoRunning || StartCamera(c, camera, cam);
    if (started && renderer != nullptr)
        ZetAppRendererEnablePreview(renderer, ZET_TRUE);
    ZetMutexGuard guard(&c->lock);
    c->previewState = started ? ZET_APP_CAPTURER_RUNNING : ZET_APP_CAPTURER_IDLE;
    // Set together with the state, so OnVideoFrame does not pair a running preview with an old
    // renderer.
    c->previewRenderer = started ? renderer : nullptr;
    return started ? ZET_TRUE : ZET_FALSE;
}

// Turns the camera off unless video is running or starting on it, then ends the renderer's
// preview. Does nothing unless the preview is running.
void ZetAppCapturerStopPreview(ZetAppCapturer *c) {
    if (c == nullptr)
        return;
    ZetVideoCapturer *camera;
    ZetAppRenderer *renderer;
    bool stopCamera;
    {
        ZetMutexGuard guard(&c->lock);
        if (c->previewState != ZET_APP_CAPTURER_RUNNING)
            return;
        c->previewState = ZET_APP_CAPTURER_STOPPING;
        stopCamera = c->videoState != ZET_APP_CAPTURER_RUNNING && c->videoState != ZET_APP_CAPTURER_STARTING;
        camera = c->camera;
        renderer = c->previewRenderer;
    }
    // Without the lock, since OnVideoFrame takes it and a stop that waits for a frame would never
    // end.
    if (stopCamera)
        ZetVideoCapturerStop(camera);
    if (renderer != nullptr)
        ZetAppRendererEnablePreview(renderer, ZET_FALSE);
    ZetMutexGuard guard(&c->lock);
    c->previewState = ZET_APP_CAPTURER_IDLE;
    c->previewRenderer = nullptr;
}

// ---- Encoder.

namespace {

const char *LevelName(uint32_t level, bool capital) {
    static constexpr const char *kLevels[2][3] = {{"low", "medium", "high"}, {"Low", "Medium", "High"}};
    // Levels above 2 read as high, so an unexpected value cannot index past the table.
    return kLevels[capital ? 1 : 0][std::min(level, 2u)];
}

// Reads the encoder's settings and layers, lets `edit` change them and writes
// them back; the log texts name the caller's step.
template <typename Edit>
void EditEncoderParams(ZetAppCapturer *c, ZetH264SvcEncoderPlugIn *svc, const char *allocationFailed,
                       const char *setFailed, Edit edit) {
    auto *layers = static_cast<ZetH264EncSLyrCfg *>(
        ZetAllocatorAllocate(c->allocator, sizeof(ZetH264EncSLyrCfg) * ZET_H264_ENC_MAX_SPATIAL_LAYERS));
    if (layers == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "%s", allocationFailed);
        return;
    }
    uint32_t count;
    {
        ZetMutexGuard guard(&svc->encoder.lock);
        // At least one layer, even if the encoder names none yet, and at most what the array
        // holds.
        count = std::min<uint32_t>(std::max(1u, svc->encoder.spatialLayers), ZET_H264_ENC_MAX_SPATIAL_LAYERS);
    }
    // One slot more than the maximum and null at first: the list is handed on without a count, and
    // there is always a null after its last layer.
    ZetH264EncSLyrCfg *list[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1] = {};
    for (uint32_t i = 0; i < count; ++i) {
        ZetH264EncSLyrCfgConstructDefault(&layers[i]);
        list[i] = &layers[i];
    }
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    // Reading the current values first means that what `edit` leaves alone is written back
    // unchanged.
    ZetH264EncoderGetEncCfg(&svc->encoder, &cfg);
    ZetH264EncoderGetEncSLyrCfgs(&svc->encoder, list);
    edit(&cfg, layers);
    if (!ZetH264SvcEncoderPlugInSetParams(svc, &cfg, list))
        ZET_LOG_WARNING(CAPTURER_CATEGORY, "%s", setFailed);
    ZetH264EncCfgDestruct(&cfg);
    for (uint32_t i = 0; i < count; ++i)
        ZetH264EncSLyrCfgDestruct(&layers[i]);
    // The size must be that of the allocation, not of the layers in use.
    ZetAllocatorDeallocate(c->allocator, layers, sizeof(ZetH264EncSLyrCfg) * ZET_H264_ENC_MAX_SPATIAL_LAYERS);
}

// The graceful-degradation frame-rate preference, written back with the layers as they are.
void SetFrameRatePreference(ZetAppCapturer *c, ZetH264SvcEncoderPlugIn *svc, uint32_t preference) {
    EditEncoderParams(
        c, svc, "failed trying to allocate ZetH264EncSLyrCfg objects in trying to set the frame rate preference.",
        "failed trying to set the frame rate preference.", [&](ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *) {
            ZetH264EncCfgSetGdFrameRatePreference(cfg, preference == 1 ? 1 : 0);
        });
}

// The base spatial layer's bit-rate limit from the PACE minimum.
void SetBaseLayerLimit(ZetAppCapturer *c, ZetH264SvcEncoderPlugIn *svc, uint32_t minBitrate, uint32_t baseBase) {
    EditEncoderParams(c, svc, "PACE callback failed trying to allocate ZetH264EncSLyrCfg objects.",
                      "PACE callback failed trying to set the bitrate limit on the base spatial layer.",
                      [&](ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *layers) {
                          // The larger of the configured floor and PACE's minimum, rounded from
                          // bits to thousands: a floor of 93000 and a minimum of 120600 give
                          // 121100 / 1000 = 121.
                          ZetH264EncSLyrCfgSetBitrateLimit(&layers[0], (std::max(baseBase, minBitrate) + 500) / 1000);
                          // With a minimum of zero the limit is still written, but its enabled
                          // flag stays as it was read.
                          if (minBitrate != 0)
                              ZetH264EncCfgSetBitrateLimitEnabled(cfg, ZET_TRUE);
                      });
}

// Turns PACE's advice into the capturer's ratio, limit flags and halved rate. Decides under the
// capturer's lock, then changes the encoder and reports with the lock released, as both may take
// other locks.
void OnPaceInfo(void *user, ZetPaceInfo *info) {
    auto *c = static_cast<ZetAppCapturer *>(user);
    ZetH264SvcEncoderPlugIn *svc;
    {
        ZetMutexGuard guard(&c->lock);
        ZetAppCapturerCamera *cam = CameraOf(c);
        svc = cam != nullptr ? AsSvc(cam->encoder) : nullptr;
    }
    if (svc == nullptr)
        return;
    // PACE's own lock, taken apart from the capturer's.
    bool serverMinimum;
    {
        ZetMutexGuard pace(&svc->pace.lock);
        serverMinimum = svc->pace.bwMin.valid != ZET_FALSE;
    }
    uint32_t reports = 0;
    bool setMode = false;
    ZetH264OperatingMode mode{};
    uint32_t baseBase = 0;
    {
        ZetMutexGuard guard(&c->lock);
        ZetAppCapturerCamera *cam = CameraOf(c);
        // The lock was free in between, so the camera or its encoder may have changed; advice for
        // an older encoder is dropped.
        if (cam == nullptr || AsSvc(cam->encoder) != svc)
            return;
        if (info->resolutionChanged) {
            // PACE names a height, and the nearest of full, 3/4 and 1/2 of the crop is taken. For
            // a crop of 720, 540 is 180, 0 and 180 away and gives 3/4, while 360 gives 1/2.
            // Halfway between full and 3/4, at 630, full size is kept.
            const int64_t h = cam->cropHeight, hr = info->height;
            const int64_t full = std::llabs(hr - h), threeQuarters = std::llabs(hr - 3 * h / 4),
                          half = std::llabs(hr - h / 2);
            const int64_t expected = h * c->bandwidthRatio.numerator / c->bandwidthRatio.denominator;
            // Only logged. One line of difference is tolerated because scaled heights are rounded.
            if (std::llabs((int64_t)info->currentHeight - expected) > 1)
                ZET_LOG_INFO(CAPTURER_CATEGORY,
                             "Resolution does not match to what is being encoded now. PACE reports change height to "
                             "%d from %d",
                             (int)hr, (int)info->currentHeight);
            const ZetAppCapturerRatio ratio = threeQuarters < full && threeQuarters < half ? ZetAppCapturerRatio{3, 4}
                                              : half < full && half < threeQuarters       ? ZetAppCapturerRatio{1, 2}
                                                                                           : ZetAppCapturerRatio{1, 1};
            if (!c->downsamplingAllowed) {
                if (!SameRatio(ratio, {1, 1}))
                    ZET_LOG_INFO(CAPTURER_CATEGORY, "Application is configured to ignore downsampling. So ignoring "
                                                    "downsampling request.");
            } else if (!SameRatio(ratio, c->bandwidthRatio)) {
                c->bandwidthRatio = ratio;
                ZET_LOG_INFO(CAPTURER_CATEGORY, "Desired downsampling for BW = %u/%u", ratio.numerator,
                             ratio.denominator);
                ZET_LOG_INFO(CAPTURER_CATEGORY, "Downsampling due to %s",
                             serverMinimum ? "PACE minimum bandwidth" : "uplink bandwidth");
                const bool full1 = SameRatio(ratio, {1, 1});
                // The two flags name the reason for the same reduction, so at most one is set, and
                // full size clears both.
                SetLimit(c, ZET_APP_CAPTURER_LIMIT_BW_DOWNSAMPLED, !full1 && !serverMinimum);
                SetLimit(c, ZET_APP_CAPTURER_LIMIT_PACE_MIN_BW, !full1 && serverMinimum);
                reports |= SetDownsamplingLevel(c, cam);
            }
        }
        if (info->frameRateChanged && c->downsamplingAllowed) {
            // The rate the encoder was given when it was configured, against which PACE's
            // suggestion is measured.
            const uint32_t current = cam->currentEncodeFrameRate;
            ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Suggested to change encode rate to %u from %u due to bandwidth.",
                          info->frameRate, current);
            // The cut is lifted only when PACE is back at a full rate; a suggestion in between
            // leaves it in force.
            if (cam->bandwidthHalved && (info->frameRate == current || info->frameRate == cam->encodeFrameRate)) {
                ZET_LOG_INFO(CAPTURER_CATEGORY, "Restoring encode rate to %u due to recovery of bandwidth.",
                             info->frameRate);
                cam->bandwidthHalved = 0;
                SetLimit(c, ZET_APP_CAPTURER_LIMIT_BW_HALVED, false);
                reports |= kReportCapture | kReportEncode;
            } else if (!cam->bandwidthHalved && 2 * info->frameRate <= current && current > 15) {
                // Reached when PACE suggests half the rate or less: at 30, a suggestion of 15 cuts
                // and 16 does not. Rates of 15 and below are not halved further.
                cam->bandwidthHalved = 1;
                SetLimit(c, ZET_APP_CAPTURER_LIMIT_BW_HALVED, true);
                ZET_LOG_INFO(CAPTURER_CATEGORY, "Cutting encode rate in half (to %u)due to bandwidth.", current / 2);
                reports |= kReportCapture | kReportEncode;
            }
        }
        if (info->layersChanged) {
            // Rate and scalability follow PACE, while the first setting is always high here.
            mode = {ZET_H264_OP_HIGH, info->operatingMode.rate, info->operatingMode.scalability};
            setMode = true;
            reports |= kReportCapture | kReportEncode;
        }
        baseBase = c->baseBaseLayerBwLimit;
    }
    if (setMode)
        ZetH264SvcEncoderPlugInSetOperatingMode(svc, &mode);
    if (info->bitrateChanged)
        SetBaseLayerLimit(c, svc, info->minBitrate, baseBase);
    if (reports != 0)
        ReportFormats(c, reports);
}

void OnEncoderCreated(ZetLocalParticipant *lp, uint32_t, ZetEncoderPlugIn *encoder, void *, void *context);
void OnEncoderReleased(ZetLocalParticipant *lp, uint32_t, ZetEncoderPlugIn *encoder, void *, void *context);

// The callbacks and their context are set under one hold of the participant's lock, so an encoder
// event does not see one without the other.
void InstallCallbacks(ZetAppCapturer *c, ZetLocalParticipant *lp) {
    ZetMutexGuard guard(&lp->lock);
    lp->callbacks.encoderCreated = OnEncoderCreated;
    lp->callbacks.encoderReleased = OnEncoderReleased;
    lp->capturerContext = c;
}

void RemoveCallbacks(ZetLocalParticipant *lp) {
    ZetMutexGuard guard(&lp->lock);
    lp->callbacks.encoderCreated = nullptr;
    lp->callbacks.encoderReleased = nullptr;
    lp->capturerContext = nullptr;
}

// Null once RemoveCallbacks has run; the encoder callbacks then return without touching the
// capturer.
ZetAppCapturer *CapturerOf(ZetLocalParticipant *lp) {
    ZetMutexGuard guard(&lp->lock);
    return static_cast<ZetAppCapturer *>(lp->capturerContext);
}

// Runs when the participant has made an encoder for a source, which arrives as the context. Camera
// encoders are set up here; audio and share encoders go to their own sides.
void OnEncoderCreated(ZetLocalParticipant *lp, uint32_t, ZetEncoderPlugIn *encoder, void *, void *context) {
    ZetAppCapturer *c = CapturerOf(lp);
    const auto *source = static_cast<const ZetLocalSource *>(context);
    if (c == nullptr || source == nullptr || source->impl == nullptr)
        return;
    switch (source->impl->description.type) {
    case ZET_MEDIA_TYPE_VIDEO: {
        uint32_t area;
        {
            ZetMutexGuard guard(&c->lock);
            ZetAppCapturerCamera *cam = CameraOf(c);
            // A source of a camera that has since been replaced is not this record's, and its
            // encoder must not be stored.
            if (cam == nullptr || source->impl->owner != cam)
                return;
            cam->encoder = encoder;
            area = cam->cropWidth * cam->cropHeight;
        }
        ZetAppCapturerConfigureVideoEncoder_(encoder, c, ZET_APP_CAPTURER_ENCODER_CAMERA, area);
        if (ZetH264SvcEncoderPlugIn *svc = AsSvc(encoder))
            ZetH264SvcEncoderPlugInSetPerFrameCallback(svc, OnFrameReport, c);
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Video Encoder configuration is completed");
        // Reported again because the layer count is given only once the record has an encoder.
        ReportFormats(c, kReportEncode);
        break;
    }
    case ZET_MEDIA_TYPE_AUDIO:
        ZetAppCapturerOnAudioEncoderCreated_(c, source, encoder);
        break;
    case ZET_MEDIA_TYPE_APPLICATION:
        ZetAppCapturerOnShareEncoderCreated_(c, source, encoder);
        break;
    default:
        break;
    }
}

void OnEncoderReleased(ZetLocalParticipant *lp, uint32_t, ZetEncoderPlugIn *, void *, void *context) {
    ZetAppCapturer *c = CapturerOf(lp);
    const auto *source = static_cast<const ZetLocalSource *>(context);
    if (c == nullptr || source == nullptr || source->impl == nullptr)
        return;
    if (source->impl->description.type == ZET_MEDIA_TYPE_APPLICATION) {
        ZetAppCapturerOnShareEncoderReleased_(c, source);
        return;
    }
    if (source->impl->description.type != ZET_MEDIA_TYPE_VIDEO)
        return;
    // The encoder is forgotten under the lock, and only if the source belongs to the current
    // camera, so a late release from a replaced one does not clear its successor's.
    ZetMutexGuard guard(&c->lock);
    ZetAppCapturerCamera *cam = CameraOf(c);
    if (cam != nullptr && source->impl->owner == cam)
        cam->encoder = nullptr;
}

} // namespace

// Runs without the capturer's lock: a PACE callback holds the encoder's locks
// and then takes the capturer's, so this side must not do the reverse.
void ZetAppCapturerConfigureVideoEncoder_(ZetEncoderPlugIn *encoder, ZetAppCapturer *c, uint32_t kind, uint32_t area) {
    const bool share = kind != ZET_APP_CAPTURER_ENCODER_CAMERA;
    uint32_t processors, encodeRate = 0, threshold, preference, cropWidth = 0, cropHeight = 0;
    bool paceDisabled, downsampling, haveCamera = false;
    ZetH264OperatingMode mode;
    ZetAppCapturerEncoderCallback callback;
    {
        // One consistent copy of the settings. A later change by a setter does not reach this
        // encoder through this copy; downsampling alone is read again at the end.
        ZetMutexGuard guard(&c->lock);
        processors = c->encodeProcessors;
        threshold = c->encodeThreshold;
        preference = c->frameRatePreference;
        paceDisabled = c->paceDisabled != 0;
        downsampling = c->downsamplingAllowed != 0;
        mode = c->operatingMode;
        callback = c->encoderCallback;
        if (ZetAppCapturerCamera *cam = CameraOf(c); !share && cam != nullptr) {
            haveCamera = true;
            encodeRate = cam->encodeFrameRate;
            // Remembered as the rate the encoder starts with; OnPaceInfo compares its suggestions
            // with it.
            cam->currentEncodeFrameRate = encodeRate;
            cropWidth = cam->cropWidth;
            cropHeight = cam->cropHeight;
        }
    }
    ZetH264SvcEncoderPlugIn *svc = AsSvc(encoder);
    if (svc != nullptr) {
        // The steps are 352x288 (101376) and 800x600 (480000) pixels: 640x360 gets two threads and
        // 1280x720 three, but no more than the processors counted, with zero counted as one.
        uint32_t threads = share ? 2 : area <= 101376 ? 1 : area <= 480000 ? 2 : 3;
        threads = std::min(threads, std::max(1u, processors));
        uint32_t current;
        {
            ZetMutexGuard guard(&svc->encoder.lock);
            current = svc->encoder.cfg.maxThreads;
        }
        if (threads != current)
            ZetH264SvcEncoderPlugInSetMaxThreads(svc, threads);
        ZetH264SvcEncoderPlugInSetCpuProfile(svc, 2);
        if (share) {
            ZetH264SvcEncoderPlugInSetPreprocessing(svc, ZET_FALSE);
        } else {
            if (encodeRate != 0)
                ZetH264EncoderSetFrameRate(&svc->encoder, encodeRate);
            ZetH264SvcEncoderPlugInSetOperatingMode(svc, &mode);
            if (!paceDisabled)
                ZetH264SvcEncoderPlugInEnablePace(svc);
            ZetH264SvcEncoderPlugInSetMinPixelRateThreshold(svc, threshold);
            // One spatial layer and one frame-rate point leave the encoder nothing to step down
            // to, matching OnPaceInfo, which ignores such advice when downsampling is off.
            if (!downsampling) {
                ZetH264SvcEncoderPlugInSetSingleSpatialLayer(svc, ZET_TRUE);
                ZetH264SvcEncoderPlugInSetMaxNumberOfFrameRatePoints(svc, 1);
            }
            // A rate this low is not divided further, in line with OnPaceInfo, which cuts only
            // above 15.
            if (encodeRate <= 15)
                ZetH264SvcEncoderPlugInSetMaxNumberOfFrameRatePoints(svc, 1);
            SetFrameRatePreference(c, svc, preference);
            ZET_LOG_INFO(CAPTURER_CATEGORY,
                         "Using %u encode thread%s for %s source. PACE is %s, PACE operating mode = %s, %s, %s, Min "
                         "Pixel Rate Threshold is %s, GD frame rate preference is %s, Downsampling is %s, Low Rate HD "
                         "= %d",
                         threads, threads == 1 ? "" : "s", "video", paceDisabled ? "disabled" : "enabled",
                         LevelName(mode.complexity, true), LevelName(mode.rate, true),
                         LevelName(mode.scalability, true), LevelName(threshold, false),
                         preference == 1 ? "high" : "default", downsampling ? "enabled" : "disabled", 0);
        }
    }
    // Called without the lock and after the settings above, so the application can adjust the
    // encoder or call the capturer's setters.
    if (callback != nullptr)
        callback(c, encoder, share ? ZET_TRUE : ZET_FALSE, c->userData);
    if (svc == nullptr || share || area <= kPaceMinArea)
        return;
    // The user data goes in before the callback, so that OnPaceInfo does not run without its
    // capturer.
    ZetH264SvcEncoderPlugInSetPaceInfoUserData(svc, c);
    ZetH264SvcEncoderPlugInSetPaceInfoCallback(svc, OnPaceInfo);
    if (haveCamera) {
        ZetH264SvcEncoderPlugInSetMaxInputParams(svc, cropWidth, cropHeight, encodeRate);
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Setting encoder for %dx%d and encode rate %d", (int)cropWidth,
                     (int)cropHeight, (int)encodeRate);
    }
    bool stillAllowed;
    {
        // The application's callback or another thread may have turned downsampling off since the
        // copy was made; the encoder then gets the same restriction as above.
        ZetMutexGuard guard(&c->lock);
        stillAllowed = c->downsamplingAllowed != 0;
    }
    if (downsampling && !stillAllowed) {
        ZetH264SvcEncoderPlugInSetSingleSpatialLayer(svc, ZET_TRUE);
        ZetH264SvcEncoderPlugInSetMaxNumberOfFrameRatePoints(svc, 1);
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Configured the encoder not allow resolution and frame rate downsampling");
    }
}

// ---- Send bit rate and user limits.

void ZetAppCapturerApplySendBitRate(ZetAppCapturer *c) {
    if (c == nullptr)
        return;
    ZetLocalParticipant *lp;
    ZetLocalSource source{};
    uint32_t rate;
    {
        ZetMutexGuard guard(&c->lock);
        ZetAppCapturerCamera *cam = CameraOf(c);
        lp = c->localParticipant;
        if (cam == nullptr || !cam->hasSource || lp == nullptr)
            return;
        const uint64_t x = (uint64_t)cam->cropWidth * cam->cropHeight;
        // Bits a second by crop size, growing more slowly for larger pictures: 320x180 gives
        // 329600, 640x360 gives 710800, 1280x720 gives 1507200 and 1920x1080 gives 3036800. The
        // size before downsampling is used.
        const uint64_t bps = x > 2000000  ? x / 2 + 2000000
                             : x > 570000 ? x / 3 + 1200000
                             : x > 200000 ? 2 * x + 250000
                                          : 9 * x / 4 + 200000;
        rate = (uint32_t)std::min<uint64_t>(bps, c->userMaxSendBitRate);
        // The source may be released by a detach while the session is told.
        source.impl = cam->source.impl;
        ZetLocalSourceImplAddReference(source.impl);
    }
    {
        ZetMutexGuard guard(&source.impl->lock);
        // The field is signed, so a rate above INT32_MAX is held there instead of turning
        // negative.
        source.impl->maxBitRate = (int32_t)std::min<uint32_t>(rate, INT32_MAX);
    }
    ZetClientMediaSessionSetMaxEncodeBitRateSource(&lp->mediaSession, ZetLocalSourceGetNumber(&source), rate);
    ZetLocalSourceImplRemoveReference(source.impl);
}

// Stores the limit and applies it at once only while video runs; otherwise the next StartVideo
// does.
void ZetAppCapturerSetMaxVideoSendBitRate_(ZetAppCapturer *c, uint32_t bitRate) {
    if (c == nullptr)
        return;
    bool running;
    {
        ZetMutexGuard guard(&c->lock);
        if (bitRate == c->userMaxSendBitRate)
            return;
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "User request to set encode bitrate to %u from %u", bitRate,
                      c->userMaxSendBitRate);
        c->userMaxSendBitRate = bitRate;
        running = c->videoState == ZET_APP_CAPTURER_RUNNING;
    }
    if (running)
        ZetAppCapturerApplySendBitRate(c);
}

void ZetAppCapturerSetAutoSendBitRate(ZetAppCapturer *c, ZetBool on) {
    if (c == nullptr)
        return;
    {
        ZetMutexGuard guard(&c->lock);
        // Compared as truth values, since a ZetBool that is on need not equal the stored 1.
        if ((c->autoSendBitRate != 0) == (on != ZET_FALSE))
            return;
        c->autoSendBitRate = on ? 1 : 0;
    }
    ZetAppCapturerApplySendBitRate(c);
}

// Lowers or raises the encode rate of a running video by changing how many captured frames are
// skipped; the camera itself is not restarted.
void ZetAppCapturerSetMaxEncodeRate_(ZetAppCapturer *c, uint32_t frameRate) {
    if (c == nullptr)
        return;
    ZetH264SvcEncoderPlugIn *svc = nullptr;
    uint32_t width = 0, height = 0, rate = 0;
    bool changed = false;
    {
        ZetMutexGuard guard(&c->lock);
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "User request to set encode rate to %u from %u", frameRate,
                      c->userMaxEncodeRate);
        c->userMaxEncodeRate = frameRate;
        ZetAppCapturerCamera *cam = CameraOf(c);
        if (c->videoState != ZET_APP_CAPTURER_RUNNING || cam == nullptr)
            return;
        // The CPU's allowance from ConfigureCamera still binds. A request of 0 counts as 1, as the
        // next line divides by it.
        const uint32_t cap = std::max(1u, std::min(cam->cpuMaxFrameRate, frameRate));
        // The result is the capture rate divided by a whole number, so it may miss the request: 30
        // captured and 20 asked gives a skip of 2 and 15 a second, while 29 asked gives 57 / 29 =
        // 1 and stays at 30.
        const uint32_t skip = std::max(1u, (cap + cam->captureFrameRate - 2) / cap);
        rate = cam->captureFrameRate / skip;
        if (rate == cam->encodeFrameRate)
            return;
        changed = true;
        cam->encodeFrameRate = rate;
        cam->encodePeriod = PeriodFor(cam->captureFrameRate, rate);
        cam->previewPeriod = PreviewPeriodFor(cam->encodePeriod, cam->captureFrameRate, c->previewMaxRate);
        svc = AsSvc(cam->encoder);
        width = cam->cropWidth;
        height = cam->cropHeight;
        if (cam->encoder == nullptr)
            ZET_LOG_DEBUG(CAPTURER_CATEGORY, "User request to set encode rate - No encoder yet. This will take effect "
                                             "when encoder is ready");
    }
    if (!changed)
        return;
    ReportFormats(c, kReportCapture | kReportEncode);
    // The encoder is told after the lock is released, in keeping with the order of encoder locks
    // before the capturer's.
    if (svc != nullptr) {
        ZetH264SvcEncoderPlugInSetMaxInputParams(svc, width, height, rate);
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Changing encoder setting to %dx%d and encode rate %d based on user "
                                        "reconfiguration",
                     (int)width, (int)height, (int)rate);
    }
}

// ---- Settings.

void ZetAppCapturerSetMinFrameRate(ZetAppCapturer *c, uint32_t frameRate) {
    // Read when a camera is configured, so it affects the choice for the next camera, not the
    // current one.
    if (c == nullptr)
        return;
    ZetMutexGuard guard(&c->lock);
    c->minFrameRate = frameRate;
}

// Governs the pixel budget of the next camera and the periodic size check in RateShape. The
// halving of the rate on long high CPU usage does not depend on it.
void ZetAppCapturerSetCpuRateShaping(ZetAppCapturer *c, ZetBool on) {
    if (c == nullptr)
        return;
    ZetMutexGuard guard(&c->lock);
    c->cpuRateShaping = on ? 1 : 0;
}

// OnPaceInfo obeys a change at its next call, but an encoder's layers are set when it is
// configured. A reduction already in force is not undone here.
void ZetAppCapturerSetDownsampling(ZetAppCapturer *c, ZetBool on) {
    if (c == nullptr)
        return;
    ZetMutexGuard guard(&c->lock);
    c->downsamplingAllowed = on ? 1 : 0;
}

void ZetAppCapturerSetEncodeThreshold(ZetAppCapturer *c, uint32_t threshold) {
    // 0, 1 and 2 are low, medium and high; other values are ignored and the old one stays. Used
    // for encoders configured later.
    if (c == nullptr || threshold > 2)
        return;
    ZetMutexGuard guard(&c->lock);
    c->encodeThreshold = threshold;
}

void ZetAppCapturerSetFrameRatePreference(ZetAppCapturer *c, uint32_t value) {
    if (c == nullptr)
        return;
    ZetMutexGuard guard(&c->lock);
    // Only 1 asks for the high preference; any other value means the default. Applies to camera
    // encoders configured later.
    c->frameRatePreference = value == 1 ? 1 : 0;
}

// The floor, in bits a second, for the base layer's limit. It reaches the encoder when PACE next
// reports a bit-rate change.
void ZetAppCapturerSetEncoderBaseBaseLayerBwLimit(ZetAppCapturer *c, uint32_t bitRate) {
    if (c == nullptr)
        return;
    {
        ZetMutexGuard guard(&c->lock);
        c->baseBaseLayerBwLimit = bitRate;
    }
    ZET_LOG_INFO(CAPTURER_CATEGORY, "Base layer BW limit is set to %d bps", (int)bitRate);
}

// Used for camera and share encoders alike; one that is already configured does not cause a call.
void ZetAppCapturerSetEncoderCallback(ZetAppCapturer *c, ZetAppCapturerEncoderCallback callback) {
    if (c == nullptr)
        return;
    ZetMutexGuard guard(&c->lock);
    c->encoderCallback = callback;
}

void ZetAppCapturerSetFreezeImage(ZetAppCapturer *c, ZetBool on) {
    if (c == nullptr)
        return;
    ZetMutexGuard guard(&c->lock);
    // Ignored unless video is running. The flag lives in the camera record, so a new camera starts
    // unfrozen; the preview freezes as well, since it shows the same last picture.
    if (ZetAppCapturerCamera *cam = CameraOf(c); cam != nullptr && c->videoState == ZET_APP_CAPTURER_RUNNING)
        cam->freeze = on ? 1 : 0;
}

// ---- Queries.

ZetBool ZetAppCapturerGetVideoStatistics(ZetAppCapturer *c, ZetAppCapturerVideoStatistics *statistics) {
    // Apart from null arguments, a refused query leaves the statistics zeroed. The encoder and the
    // source are referenced under the lock and asked after it, so slow answers do not hold up
    // frames.
    if (c == nullptr || statistics == nullptr)
        return ZET_FALSE;
    *statistics = ZetAppCapturerVideoStatistics{};
    ZetLocalSource source{};
    ZetH264SvcEncoderPlugIn *svc;
    {
        ZetMutexGuard guard(&c->lock);
        ZetAppCapturerCamera *cam = CameraOf(c);
        // During a camera change the record may be about to go, so no figures are given, even if
        // video still counts as running.
        if (c->videoState != ZET_APP_CAPTURER_RUNNING || c->cameraChanging || cam == nullptr)
            return ZET_FALSE;
        statistics->captureFrameRate = ZetRateTrackerGetRate(&cam->captureRate);
        // The encoder is asked once the lock is released. While it is set here
        // its sender still holds it (the release clears it under this lock
        // first), so this reference keeps it valid for the questions.
        svc = AsSvc(cam->encoder);
        if (svc != nullptr)
            ZetCodecAddReference(&svc->base);
        if (cam->hasSource) {
            source.impl = cam->source.impl;
            ZetLocalSourceImplAddReference(source.impl);
        }
    }
    if (svc != nullptr) {
        statistics->sampledFrameRate = ZetH264SvcEncoderPlugInGetSampledFrameRate(svc);
        statistics->encodedFrameRate = ZetH264SvcEncoderPlugInGetEncodedFrameRate(svc);
        statistics->intraFrames = ZetH264SvcEncoderPlugInGetIntraFramesEncoded(svc);
        ZetCodecRelease(&svc->base);
    }
    // The frame figures stand on their own: without a source the answer is true with a send bit
    // rate of zero.
    if (source.impl == nullptr)
        return ZET_TRUE;
    // The sender comes with a reference, which is given back once its rate is read.
    if (ZetClientSender *sender = ZetLocalSourceGetSender(&source)) {
        statistics->sendBitRate = ZetClientSenderGetBitRate(sender);
        ZetClientSenderRemoveReference(sender);
    }
    ZetLocalSourceImplRemoveReference(source.impl);
    return ZET_TRUE;
}

uint32_t ZetAppCapturerGetTemporalLayeringMode(ZetAppCapturer *c) {
    if (c == nullptr)
        return 0;
    const uint32_t mode = c->encoderReport[3].load();
    // Modes 1 and 2 are passed on, 3 and 4 are both reported as 3, and anything else as 0.
    return mode == 1 || mode == 2 ? mode : mode == 3 || mode == 4 ? 3 : 0;
}

// The last value an encoder reported, kept after that encoder is gone; zero until the first frame
// report.
uint32_t ZetAppCapturerGetSpatialLayerCount(ZetAppCapturer *c) { return c != nullptr ? c->encoderReport[4].load() : 0; }

uint32_t ZetAppCapturerGetLimitFlags(ZetAppCapturer *c) {
    if (c == nullptr)
        return 0;
    ZetMutexGuard guard(&c->lock);
    return c->limitFlags;
}

// The context must be stored first: ReadSystemTimes calls the reader as soon as it sees one. A
// null reader brings back the system's own figures.
void ZetAppCapturerSetSystemTimesReader(ZetAppCapturerSystemTimesReader reader, void *context) {
    gTimesContext.store(context);
    gTimesReader.store(reader);
}

#undef CAPTURER_CATEGORY
