// What the requests and the statistics cycle read of a call's media: the
// bandwidth figures, the rate shaper's queues, the camera's frame rates and
// resolutions, the local video source's feedback counts, the remote
// participants' received video area and byte counts. One reader per figure
// family, so that a request and the statistics line answer the same; each
// takes the shared hold on the application objects itself unless it is given
// them, and reads the media session under its own locks.
#pragma once

#include <stdint.h>

#include "app/AppCallObjects.h"
#include "app/AppLogic.h"
#include "client/ZetClientReceiver.h"

// Shaper queues in the order of the page's records.
enum AppShaperQueue : uint32_t {
    APP_SHAPER_VIDEO_NORMAL,
    APP_SHAPER_VIDEO_RETRANSMISSION,
    APP_SHAPER_APPLICATION_NORMAL,
    APP_SHAPER_APPLICATION_RETRANSMISSION,
    APP_SHAPER_QUEUES
};
// The three figures of one queue.
enum AppShaperFigure : uint32_t { APP_SHAPER_DELAY, APP_SHAPER_PACKETS, APP_SHAPER_DROP_LEVEL, APP_SHAPER_FIGURES };

// The sixteen kbps values in the page's order: available send (the one
// estimate four times), actual send of video, audio, application and all,
// available receive four times, actual receive; an estimate not yet known is
// -1. False without a local participant (nothing written).
ZetBool AppMediaFiguresBandwidth(AppLogic *logic, int32_t values[16]);
// Delay (ms), queued packets and drop level of each queue; false without a local participant.
ZetBool AppMediaFiguresRateShaper(AppLogic *logic, uint32_t figures[APP_SHAPER_QUEUES][APP_SHAPER_FIGURES]);
// Capture, encode and send frame rates of the camera (0 while it does not
// send; the send rate needs a local participant); false without the objects.
ZetBool AppMediaFiguresFrameRates(AppLogic *logic, uint32_t rates[3]);
// Width and height of the camera's capture, or of the encoder's output, as the capturer last reported them.
void AppMediaFiguresCaptureSize(AppLogic *logic, uint32_t size[2]);
void AppMediaFiguresEncodeSize(AppLogic *logic, uint32_t size[2]);
// Into four words: the I-frame count, the FIR and NACK counts and the round
// trip (ms) of the call's local video source (the last one); the result is
// 0, plus 8 without camera statistics, plus 16 without a video source.
int32_t AppMediaFiguresMediaInfo(ZetAppObj *objects, uint32_t words[4]);
// The remote participants' received video, in units of 1280 x 720 (each one's last video stream).
float AppMediaFiguresReceivedVideoArea(AppLogic *logic);
// Up to capacity remote participants: URI text key (empty outside the joined
// state) and the bytes received on its first video and first audio source.
uint32_t AppMediaFiguresParticipantBytes(AppLogic *logic, AppParticipantRate *out, uint32_t capacity);
// The receive statistics of a participant's last video and last audio
// stream, and the bytes received on its first stream of each kind.
struct AppParticipantFigures {
    bool video = false, audio = false;
    ZetClientReceiverStatistics v{}, a{};
    uint32_t firstBytes[2] = {0, 0};
};
AppParticipantFigures AppMediaFiguresParticipant(ZetRemoteParticipantImpl *participant, AppLogic *logic);
// A participant's name and URI text, each cut to its field (a null field is skipped).
void AppMediaFiguresParticipantTexts(ZetRemoteParticipantImpl *participant, AppLogic *logic, char *name,
                                     uint32_t nameSize, char *uri, uint32_t uriSize);
