// The call's media figures for requests and the statistics cycle: every
// reader holds the application objects shared while it reads the session.
#include "app/AppMediaFigures.h"

#include <string.h>

#include "Os/ZetCString.h"
#include "Os/ZetUri.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetLocalSource.h"
#include "client/ZetRemoteParticipant.h"

namespace {

// The result points into the local participant itself, so it may be used only while the caller's
// reader still holds the objects. Objects without a local participant give null, which callers
// treat as having no session figures.
ZetClientMediaSession *Session(ZetAppObj *objects) {
    return objects != nullptr && objects->localParticipant != nullptr ? &objects->localParticipant->mediaSession
                                                                      : nullptr;
}

// The all-ones value marks an estimate not yet known and becomes -1. Other values are cut to whole
// kbps: 1999 bps gives 1, and the largest remaining input gives 4294967, which fits the signed
// result.
int32_t Kbps(uint32_t bps) { return bps == 0xFFFFFFFFu ? -1 : int32_t(bps / 1000); }

// Each remote participant of the call's local participant, with the objects held.
template <class F> void ForEachParticipant(AppLogic *logic, F &&f) {
    // The reader lives to the end of the function, so f runs under the shared hold and must not
    // keep the participant pointer after it returns.
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr || objects->localParticipant == nullptr)
        return;
    ZetVector_ZetRemoteParticipant participants;
    ZetVector_ZetRemoteParticipantConstructDefault(&participants, logic->allocator);
    ZetLocalParticipantGetRemoteParticipants(objects->localParticipant, &participants);
    for (const ZetRemoteParticipant *p = participants.begin; p != participants.end; ++p) {
        // A false from f ends the walk early. It breaks instead of returning so that the vector is
        // still destructed below.
        if (p->impl != nullptr && !f(p->impl))
            break;
    }
    ZetVector_ZetRemoteParticipantDestruct(&participants);
}

} // namespace

// The array is four rows of four columns, one column per media type: audio, i = 1, fills values 1,
// 5, 9 and 13.
ZetBool AppMediaFiguresBandwidth(AppLogic *logic, int32_t values[16]) {
    AppLogicAppObjReader reader(logic);
    ZetClientMediaSession *session = Session(reader.get());
    if (session == nullptr)
        return ZET_FALSE;
    const uint32_t types[4] = {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_APPLICATION, 5};
    // Both estimates are read once before the loop, so the four copies in a row cannot differ from
    // one another.
    const int32_t availableSend = Kbps(ZetClientMediaSessionGetAvailableSendBandwidth(session));
    const int32_t availableReceive = Kbps(ZetClientMediaSessionGetAvailableReceiveBandwidth(session));
    for (int i = 0; i < 4; ++i) {
        values[i] = availableSend;
        values[4 + i] = Kbps(ZetClientMediaSessionGetSendBitRate(session, types[i]));
        values[8 + i] = availableReceive;
        values[12 + i] = Kbps(ZetClientMediaSessionGetReceiveBitRate(session, types[i]));
    }
    return ZET_TRUE;
}

ZetBool AppMediaFiguresRateShaper(AppLogic *logic, uint32_t figures[APP_SHAPER_QUEUES][APP_SHAPER_FIGURES]) {
    AppLogicAppObjReader reader(logic);
    ZetClientMediaSession *session = Session(reader.get());
    if (session == nullptr)
        return ZET_FALSE;
    // The row order must follow AppShaperQueue, because the callers index figures by that
    // enumeration: row 1 is video at high priority, which is APP_SHAPER_VIDEO_RETRANSMISSION.
    const struct {
        ZetMediaType type;
        uint32_t priority;
    } queues[APP_SHAPER_QUEUES] = {{ZET_MEDIA_TYPE_VIDEO, ZET_RATE_SHAPER_PRIORITY_NORM},
                                   {ZET_MEDIA_TYPE_VIDEO, ZET_RATE_SHAPER_PRIORITY_HIGH},
                                   {ZET_MEDIA_TYPE_APPLICATION, ZET_RATE_SHAPER_PRIORITY_NORM},
                                   {ZET_MEDIA_TYPE_APPLICATION, ZET_RATE_SHAPER_PRIORITY_HIGH}};
    for (uint32_t i = 0; i < APP_SHAPER_QUEUES; ++i) {
        ZetClientQueueStatistics q;
        ZetClientMediaSessionGetQueueStatistics(session, queues[i].type, queues[i].priority, &q);
        figures[i][APP_SHAPER_DELAY] = q.delay;
        figures[i][APP_SHAPER_PACKETS] = q.packets;
        figures[i][APP_SHAPER_DROP_LEVEL] = q.dropLevel;
    }
    return ZET_TRUE;
}

// Having the objects is enough for success. A camera without statistics gives 0 for the first two
// rates, and a missing session gives 0 for the third.
ZetBool AppMediaFiguresFrameRates(AppLogic *logic, uint32_t rates[3]) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return ZET_FALSE;
    ZetAppCapturerVideoStatistics video{};
    if (!ZetAppCapturerGetVideoStatistics(&objects->capturer, &video))
        video = ZetAppCapturerVideoStatistics{};
    ZetClientMediaSession *session = Session(objects);
    rates[0] = video.captureFrameRate;
    rates[1] = video.encodedFrameRate;
    rates[2] = session != nullptr ? ZetClientMediaSessionGetVideoFrameCount(session) : 0;
    return ZET_TRUE;
}

// This needs no application objects, since the format is kept in the logic. Both words are read
// under one lock, so a writer holding that lock cannot come between width and height.
void AppMediaFiguresCaptureSize(AppLogic *logic, uint32_t size[2]) {
    ZetMutexGuard guard(&logic->statistics.alarms.lock);
    size[0] = logic->statistics.captureFormat[0];
    size[1] = logic->statistics.captureFormat[1];
}

void AppMediaFiguresEncodeSize(AppLogic *logic, uint32_t size[2]) {
    ZetMutexGuard guard(&logic->statistics.alarms.lock);
    size[0] = logic->statistics.captureReport[0];
    size[1] = logic->statistics.captureReport[1];
}

// The caller must already hold the objects and should preset words, because a figure that cannot
// be read leaves its words untouched. With neither camera statistics nor a video source the result
// is 8 + 16 = 24.
int32_t AppMediaFiguresMediaInfo(ZetAppObj *o, uint32_t words[4]) {
    int32_t result = 0;
    ZetAppCapturerVideoStatistics video;
    if (ZetAppCapturerGetVideoStatistics(&o->capturer, &video))
        words[0] = video.intraFrames;
    else
        result += 8;
    bool found = false;
    if (AppObjCallParticipant(o) != nullptr) {
        ZetVector_ZetLocalSource sources;
        ZetVector_ZetLocalSourceConstructDefault(&sources, o->allocator);
        ZetLocalParticipantGetLocalSources(o->localParticipant, &sources);
        for (const ZetLocalSource *s = sources.begin; s != sources.end; ++s) {
            ZetClientSenderStatistics statistics;
            // A video source whose statistics cannot be read is passed over too, so it counts as
            // not found and adds 16.
            if (s->impl == nullptr || s->impl->description.type != ZET_MEDIA_TYPE_VIDEO ||
                !ZetLocalSourceGetStatistics(s, &statistics))
                continue;
            found = true;
            words[1] = statistics.firsReceived;
            words[2] = statistics.nacksReceived;
            // Nanoseconds are cut to whole milliseconds: 45600000 gives 45. A negative or infinite
            // time means no measurement and is given as 0.
            words[3] = statistics.roundTripTime >= 0 && statistics.roundTripTime != ZET_TIME_INFINITE
                           ? static_cast<uint32_t>(statistics.roundTripTime / 1000000)
                           : 0;
        }
        ZetVector_ZetLocalSourceDestruct(&sources);
    }
    if (!found)
        result += 16;
    return result;
}

// Pixels are summed in 64 bits and divided by 1280 * 720 = 921600. One stream of 1280 x 720 and
// one of 640 x 360 make 1152000 pixels, which gives 1.25.
float AppMediaFiguresReceivedVideoArea(AppLogic *logic) {
    uint64_t area = 0;
    ForEachParticipant(logic, [&](ZetRemoteParticipantImpl *p) {
        const AppParticipantFigures f = AppMediaFiguresParticipant(p, logic);
        area += uint64_t(f.v.width) * f.v.height;
        return true;
    });
    return float(double(area) / 921600.0);
}

uint32_t AppMediaFiguresParticipantBytes(AppLogic *logic, AppParticipantRate *out, uint32_t capacity) {
    // The state is read once, so a change during the walk cannot leave some entries with a key and
    // others without.
    const bool joined = logic->state.load() == APP_STATE_JOINED;
    uint32_t n = 0;
    ForEachParticipant(logic, [&](ZetRemoteParticipantImpl *p) {
        if (n == capacity)
            return false;
        AppParticipantRate &entry = out[n++];
        // The entry is cleared first: its key stays an empty text outside the joined state or when
        // the URI cannot be made into text.
        entry = AppParticipantRate{};
        if (joined)
            AppMediaFiguresParticipantTexts(p, logic, nullptr, 0, entry.key, sizeof entry.key);
        const AppParticipantFigures f = AppMediaFiguresParticipant(p, logic);
        entry.bytes[0] = f.firstBytes[0];
        entry.bytes[1] = f.firstBytes[1];
        return true;
    });
    return n;
}

AppParticipantFigures AppMediaFiguresParticipant(ZetRemoteParticipantImpl *p, AppLogic *logic) {
    AppParticipantFigures f;
    ZetVector_ZetRemoteSource sources;
    ZetVector_ZetRemoteSourceConstructDefault(&sources, logic->allocator);
    ZetRemoteParticipantGetSources(p, &sources);
    for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s) {
        if (s->impl == nullptr)
            continue;
        ZetMediaType type;
        {
            // The lock covers just the copy of the type and is released before the statistics are
            // asked for.
            ZetMutexGuard guard(&s->impl->lock);
            type = s->impl->source.type;
        }
        ZetClientReceiverStatistics statistics;
        if (!ZetRemoteSourceGetStatistics(s, &statistics))
            continue;
        if (type == ZET_MEDIA_TYPE_VIDEO) {
            // The byte count is taken from the first readable source, while v is replaced by each
            // later one. Two video sources with 1000 and 4000 bytes leave 1000 in firstBytes[0]
            // and 4000 in v.
            if (!f.video)
                f.firstBytes[0] = statistics.bytesReceived;
            f.video = true;
            f.v = statistics;
        } else if (type == ZET_MEDIA_TYPE_AUDIO) {
            if (!f.audio)
                f.firstBytes[1] = statistics.bytesReceived;
            f.audio = true;
            f.a = statistics;
        }
    }
    ZetVector_ZetRemoteSourceDestruct(&sources);
    return f;
}

void AppMediaFiguresParticipantTexts(ZetRemoteParticipantImpl *p, AppLogic *logic, char *name, uint32_t nameSize,
                                     char *uri, uint32_t uriSize) {
    ZetString text;
    ZetStringConstructDefault(&text, logic->allocator);
    // One hold of the participant's lock covers both copies, so name and URI belong together. If
    // the URI cannot be made into text, the caller's field keeps its old content.
    ZetMutexGuard guard(&p->lock);
    if (name != nullptr)
        ZetStrLCpy(name, ZetStringCStr(&p->name), nameSize);
    if (uri != nullptr && ZetUriToString(&p->uri, &text) != nullptr)
        ZetStrLCpy(uri, ZetStringCStr(&text), uriSize);
    ZetStringDestruct(&text);
}
