// The statistics window's refresh and view. The refresh runs on the window's
// thread under its model lock; every read of the call goes through the client
// library's locked getters, which never call back into the window.
#include "appframework/ZetStatisticsWindow.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "Os/ZetTime.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetLocalParticipant.h"

namespace {

constexpr uint32_t kFace = 0xF0F0F0;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kHeader = 0xE1E1E1;
constexpr uint32_t kStatisticsWindowBlack = 0x000000;
constexpr int32_t kLine = 14;

// Text beyond 63 characters is cut, since snprintf is bounded by the buffer. The arguments must
// match the conversions in the format, hence the casts at the call sites.
template <typename... Args> std::string Format(const char *format, Args... args) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

std::string CodecName(const ZetMedia *codec) { return codec != nullptr ? ZetStringCStr(&codec->name) : ""; }

std::string Clock(const ZetMedia *codec) {
    return Format("%i/%i", codec != nullptr ? (int)codec->clockRate : 0, codec != nullptr ? (int)codec->channels : 0);
}

int32_t Kbps(uint32_t bitsPerSecond) { return (int32_t)bitsPerSecond / 1000; }

// The order of the titles is a contract with two other places: ZetStatisticsTxRow and
// ZetStatisticsRxRow build their cells in this order, and the width arrays below hold one entry
// per title. A column added here needs the same change there, or DrawList reads past a width
// array.
const std::vector<const char *> kTxVideo = {"Source Name",         "Encoder",  "Resolution", "Sampled/Encoded FPS",
                                            "FIR/NACK",            "I-Frames", "RTT",        "Bitrate"};
const std::vector<const char *> kTxAudio = {"Source Name", "Encoder", "Clock/Chan", "Bitrate"};
const std::vector<const char *> kRxVideo = {"Participant", "Source Name",    "Decoder",   "Resolution", "Rec/Dec/Disp",
                                            "FIR/NACK",    "Lost/Concealed", "Reordered", "Bitrate",    "FEC"};
const std::vector<const char *> kRxAudio = {"Participant",    "Source Name", "Decoder", "Clock/Chan",
                                            "Lost/Concealed", "Reordered",   "Bitrate"};
// Widths are proportions rather than pixels: DrawList scales them by the list's width over their
// sum, which is 463 for this list.
const int32_t kTxVideoWidths[] = {70, 53, 65, 70, 60, 60, 35, 50};
const int32_t kTxAudioWidths[] = {70, 53, 55, 50};
const int32_t kRxVideoWidths[] = {70, 75, 53, 65, 70, 60, 70, 70, 50, 50};
const int32_t kRxAudioWidths[] = {70, 75, 53, 55, 70, 70, 50};

// Must pair each list with the same columns as ZetStatisticsColumns. The default serves the sent
// video and sent application lists, which share their columns.
const int32_t *ColumnWidths(int32_t list) {
    switch (list) {
    case ZET_STATISTICS_TX_AUDIO:
        return kTxAudioWidths;
    case ZET_STATISTICS_RX_VIDEO:
    case ZET_STATISTICS_RX_APPLICATION:
        return kRxVideoWidths;
    case ZET_STATISTICS_RX_AUDIO:
        return kRxAudioWidths;
    default:
        return kTxVideoWidths;
    }
}

// Relies on the lists being numbered video, audio, application within each direction. Any other
// media type gives -1, which ZetStatisticsWindowBuildRows takes as a sign to leave the source out.
int32_t ListOf(bool receive, ZetMediaType type) {
    int32_t base = receive ? ZET_STATISTICS_RX_VIDEO : ZET_STATISTICS_TX_VIDEO;
    if (type == ZET_MEDIA_TYPE_AUDIO)
        return base + 1;
    if (type == ZET_MEDIA_TYPE_APPLICATION)
        return base + 2;
    return type == ZET_MEDIA_TYPE_VIDEO ? base : -1;
}

void Cell(ZetDialogCanvas *canvas, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t background,
          const char *text, int32_t alignment) {
    ZetDialogCanvasAdd(canvas, x, y, width, height, background, text, kStatisticsWindowBlack, alignment,
                       ZET_DIALOG_NO_CELL);
}

int32_t StatisticsWindowWidth(const ZetRect &r) { return r.right - r.left; }
int32_t StatisticsWindowHeight(const ZetRect &r) { return r.bottom - r.top; }

// A list with its label above it, its header and as many rows as fit, its columns scaled to its width.
void DrawList(ZetDialogCanvas *canvas, const ZetStatisticsView *view, int32_t list, const char *label,
              const ZetRect &rect) {
    Cell(canvas, rect.left, rect.top - kLine - 2, StatisticsWindowWidth(rect), kLine, kFace, label, ZET_DIALOG_LEFT);
    Cell(canvas, rect.left, rect.top, StatisticsWindowWidth(rect), StatisticsWindowHeight(rect), kWhite, nullptr,
         ZET_DIALOG_LEFT);
    const std::vector<const char *> &titles = ZetStatisticsColumns((ZetStatisticsList)list);
    const int32_t *widths = ColumnWidths(list);
    int32_t total = 0;
    for (size_t c = 0; c < titles.size(); c++)
        total += widths[c];
    const std::vector<ZetStatisticsRow> &rows = view->lists[list];
    // One line goes to the header: a list 80 pixels high holds 80 / 14 = 5 lines and so 4 rows.
    // The clamp matters because a negative count cast to size_t would become huge.
    size_t visible = (size_t)std::max(0, StatisticsWindowHeight(rect) / kLine - 1);
    int32_t left = rect.left;
    for (size_t c = 0; c < titles.size(); c++) {
        // Division drops fractions, so the columns can end a few pixels short of the right edge.
        // The 70 of the sent video list at 290 pixels becomes 70 x 290 / 463 = 43.
        int32_t w = widths[c] * StatisticsWindowWidth(rect) / total;
        Cell(canvas, left, rect.top, w, kLine, kHeader, titles[c], ZET_DIALOG_LEFT);
        for (size_t r = 0; r < rows.size() && r < visible; r++)
            Cell(canvas, left, rect.top + kLine * (1 + (int32_t)r), w, kLine, kWhite,
                 c < rows[r].size() ? rows[r][c].c_str() : "", ZET_DIALOG_LEFT);
        left += w;
    }
}

// The bandwidth group: a TX block with row titles and the available and actual
// columns, and an RX block with the two columns alone, at their places in a
// group 625 pixels wide, the RX block moving with the group's width.
void DrawBandwidth(ZetDialogCanvas *canvas, const ZetStatisticsView *view, const ZetRect &group) {
    static const char *const kRows[] = {"Video", "Audio", "Application", "Total"};
    Cell(canvas, group.left, group.top - 6, 120, kLine, kFace, "Bandwidth", ZET_DIALOG_LEFT);
    // One table drives both blocks, so the loop below need not know the direction. RX starts at
    // width x 313 / 625, which is 313 in a group 625 wide, while TX stays 5 pixels from the left.
    const struct {
        const char *name;
        int32_t x;         // in the group
        int32_t available; // the column's x in the block
        int32_t actual;
        int32_t firstActual;
        int32_t availableField;
        bool rowTitles;
    } kBlocks[] = {{"TX", 5, 70, 114, ZET_STATISTICS_TX_ACTUAL_VIDEO, ZET_STATISTICS_TX_AVAILABLE, true},
                   {"RX", StatisticsWindowWidth(group) * 313 / 625, 10, 54, ZET_STATISTICS_RX_ACTUAL_VIDEO,
                    ZET_STATISTICS_RX_AVAILABLE, false}};
    for (const auto &block : kBlocks) {
        int32_t x = group.left + block.x;
        int32_t y = group.top + 13;
        Cell(canvas, x, y, 40, kLine, kFace, block.name, ZET_DIALOG_LEFT);
        Cell(canvas, x + block.available, y + 15, 40, 13, kFace, "Avail", ZET_DIALOG_RIGHT);
        Cell(canvas, x + block.actual, y + 15, 40, 13, kFace, "Actual", ZET_DIALOG_RIGHT);
        for (int32_t r = 0; r < 4; r++) {
            int32_t rowY = y + 30 + 15 * r;
            if (block.rowTitles)
                Cell(canvas, x + 5, rowY, 55, 13, kFace, kRows[r], ZET_DIALOG_RIGHT);
            // The row index is added to the first field, so the four actual fields must lie
            // together in the order of kRows.
            Cell(canvas, x + block.actual, rowY, 40, 13, kWhite,
                 Format("%i", view->fields[block.firstActual + r]).c_str(), ZET_DIALOG_RIGHT);
        }
        // Available bandwidth is one figure per direction, placed at y + 75 to line up with the
        // Total row at y + 30 + 15 x 3.
        Cell(canvas, x + block.available, y + 75, 40, 13, kWhite,
             Format("%i", view->fields[block.availableField]).c_str(), ZET_DIALOG_RIGHT);
    }
}

// Lays the window out anew from the canvas size at each draw, so a changed size needs no other
// step here, and keeps the result in the view. The background cell goes in before the cells that
// lie on it.
void StatisticsWindowViewDraw(void *model, ZetDialogCanvas *canvas) {
    ZetStatisticsView *view = static_cast<ZetStatisticsWindow *>(model)->view;
    view->layout = ZetStatisticsWindowLayout((int32_t)canvas->width, (int32_t)canvas->height);
    const ZetStatisticsLayout &layout = view->layout;
    Cell(canvas, 0, 0, (int32_t)canvas->width, (int32_t)canvas->height, kFace, nullptr, ZET_DIALOG_CENTRE);
    DrawBandwidth(canvas, view, layout.bandwidth);
    static const char *const kLabels[] = {"Video", "Audio", "Application"};
    for (int32_t side = 0; side < 2; side++) {
        Cell(canvas, layout.groups[side].left, layout.groups[side].top, 60, kLine, kFace, side == 0 ? "TX" : "RX",
             ZET_DIALOG_LEFT);
        // side * 3 + k indexes the layout and the rows alike, so it must agree with the numbering
        // that ListOf yields: three sent lists, then three received.
        for (int32_t k = 0; k < 3; k++)
            DrawList(canvas, view, side * 3 + k, kLabels[k], layout.lists[side * 3 + k]);
    }
}

void StatisticsWindowViewTick(void *model) { ZetStatisticsWindowRefresh(static_cast<ZetStatisticsWindow *>(model)); }

const ZetDialogClass kStatisticsWindowViewClass = {
    "ZetStatistics",          StatisticsWindowViewDraw, nullptr, nullptr, StatisticsWindowViewTick, nullptr,
    ZET_STATISTICS_MIN_WIDTH, ZET_STATISTICS_MIN_HEIGHT};

// Copies the name while the participant's lock is held, so the text stays valid after the lock is
// released and can be sorted on.
std::string RemoteParticipantName(const ZetRemoteParticipant *participant) {
    ZetMutexGuard guard(&participant->impl->lock);
    return ZetStringCStr(&participant->impl->name);
}

} // namespace

ZetStatisticsLayout ZetStatisticsWindowLayout(int32_t width, int32_t height) {
    // At the opening size these are the places the window's controls were drawn
    // for: 11-pixel margins, lists of 290 x 80 at 31, 130 and 229 in groups of 311 x 325.
    ZetStatisticsLayout layout{};
    layout.bandwidth = ZetRect{11, 9, width - 11, 9 + 115};
    // The 25 is two margins of 11 and a gap of 3. Both groups are anchored to the outer edges, so
    // a pixel lost in the division goes to the gap.
    int32_t columnWidth = (width - 25) / 2;
    layout.groups[0] = ZetRect{11, 125, 11 + columnWidth, height - 10};
    layout.groups[1] = ZetRect{width - 11 - columnWidth, 125, width - 11, height - 10};
    for (int32_t side = 0; side < 2; side++) {
        const ZetRect &group = layout.groups[side];
        int32_t pitch = (StatisticsWindowHeight(group) - 28) / 3;
        for (int32_t k = 0; k < 3; k++) {
            int32_t top = group.top + 31 + k * pitch;
            // Stopping 19 pixels before the next top leaves the next label the 16 pixels DrawList
            // uses above a list, plus 3 of space. A group 325 high has a pitch of (325 - 28) / 3 =
            // 99 and so lists 80 high.
            layout.lists[side * 3 + k] = ZetRect{group.left + 9, top, group.right - 12, top + pitch - 19};
        }
    }
    return layout;
}

const std::vector<const char *> &ZetStatisticsColumns(ZetStatisticsList list) {
    switch (list) {
    case ZET_STATISTICS_TX_AUDIO:
        return kTxAudio;
    case ZET_STATISTICS_RX_VIDEO:
    case ZET_STATISTICS_RX_APPLICATION:
        return kRxVideo;
    case ZET_STATISTICS_RX_AUDIO:
        return kRxAudio;
    default:
        return kTxVideo;
    }
}

// Builds one row in the order of kTxAudio or kTxVideo. A null codec, meaning none is known, gives
// an empty name and, for audio, a clock of 0/0.
ZetStatisticsRow ZetStatisticsTxRow(const char *source, const ZetMedia *codec, ZetMediaType type,
                                    const ZetClientSenderStatistics *stats) {
    if (type == ZET_MEDIA_TYPE_AUDIO)
        return {source, CodecName(codec), Clock(codec), Format("%i", Kbps(stats->sendBitRate))};
    // An unknown round trip shows as -1.
    int32_t rtt = stats->roundTripTime == ZET_TIME_INFINITE ? -1 : (int32_t)(stats->roundTripTime / 1000000);
    return {source,
            CodecName(codec),
            Format("%i x %i", (int)stats->width, (int)stats->height),
            Format("%i/%i", (int)stats->inputFrameRate, (int)stats->sentFrameRate),
            Format("%i/%i", (int)stats->firsReceived, (int)stats->nacksReceived),
            Format("%i", (int)stats->streamStartPackets),
            Format("%i", rtt),
            Format("%i", Kbps(stats->sendBitRate))};
}

// Builds one row in the order of kRxAudio or kRxVideo. A loss fraction of 1073741824 is a quarter
// of 2^32, so with 12 concealed packets the cell reads 25.0/12.
ZetStatisticsRow ZetStatisticsRxRow(const char *participant, const char *source, const ZetMedia *codec,
                                    ZetMediaType type, const ZetClientReceiverStatistics *stats) {
    // The loss is a fraction of 2^32.
    std::string lost = Format("%.1f/%i", stats->lossFraction / 4294967296.0 * 100.0, (int)stats->concealedPackets);
    // The receiver keeps no count of reordered packets.
    std::string reordered = "0";
    if (type == ZET_MEDIA_TYPE_AUDIO)
        return {participant, source, CodecName(codec), Clock(codec), lost, reordered,
                Format("%i", Kbps(stats->receiveBitRate))};
    return {participant,
            source,
            CodecName(codec),
            Format("%i x %i", (int)stats->width, (int)stats->height),
            Format("%i/%i/%i", (int)stats->framesInWindow, (int)stats->decodedFrameRate,
                   (int)stats->deliveredFrameRate),
            Format("%i/%i", (int)stats->firsSent, (int)stats->nacksSent),
            lost,
            reordered,
            Format("%i", Kbps(stats->receiveBitRate)),
            Format("%i", (int)stats->fecRecoveredPackets)};
}

// Returns null with nothing left allocated here when either the view or its dialog cannot be made.
// The window's fields are written after both have succeeded, so a failed call leaves them
// untouched.
ZetStatisticsWindow *ZetStatisticsWindowConstruct(ZetStatisticsWindow *window, struct ZetLocalParticipant *participant,
                                                  ZetAllocator *allocator) {
    void *storage = ZetAllocatorAllocate(allocator, sizeof(ZetStatisticsView));
    if (storage == nullptr)
        return nullptr;
    // The allocator hands out raw bytes, while the view holds C++ vectors, so it is built by
    // placement new and must be ended by an explicit destructor call before the bytes go back.
    ZetStatisticsView *view = new (storage) ZetStatisticsView();
    // 431 x 300 dialog units of the default GUI font at 96 dpi, shortened by 28
    // pixels: the controls' own extent. The minimum (a window of 655 x 494 with a
    // standard sizing frame of 16 x 39) leaves the client area a little smaller.
    if (ZetDialogConstruct(&view->dialog, &kStatisticsWindowViewClass, window, "Client Statistics",
                           ZET_STATISTICS_OPEN_WIDTH, ZET_STATISTICS_OPEN_HEIGHT, 1000, allocator) == nullptr) {
        view->~ZetStatisticsView();
        ZetAllocatorDeallocate(allocator, storage, sizeof(ZetStatisticsView));
        return nullptr;
    }
    // The participant pointer is stored without taking a reference here, so the participant must
    // outlive the refreshes. Null is allowed and makes ZetStatisticsWindowRefresh use the held
    // lists alone.
    window->participant = participant;
    window->view = view;
    window->allocator = allocator;
    ZetVector_ZetLocalSourceConstructDefault(&window->localSources, allocator);
    ZetVector_ZetRemoteParticipantConstructDefault(&window->remoteParticipants, allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&window->remoteSources, allocator);
    return window;
}

void ZetStatisticsWindowShow(ZetStatisticsWindow *window) { ZetDialogOpen(&window->view->dialog); }

void ZetStatisticsWindowClose(ZetStatisticsWindow *window) { ZetDialogClose(&window->view->dialog); }

void ZetStatisticsWindowDestruct(ZetStatisticsWindow *window) {
    ZetStatisticsView *view = window->view;
    // The dialog goes first because its tick and draw callbacks use the view and the three vectors
    // that are torn down below.
    ZetDialogDestruct(&view->dialog);
    view->~ZetStatisticsView();
    ZetAllocatorDeallocate(window->allocator, view, sizeof(ZetStatisticsView));
    window->view = nullptr;
    ZetVector_ZetRemoteSourceDestruct(&window->remoteSources);
    ZetVector_ZetRemoteParticipantDestruct(&window->remoteParticipants);
    ZetVector_ZetLocalSourceDestruct(&window->localSources);
    window->participant = nullptr;
}

// Reads the bit rates, replaces the held sources and participants, then turns them into rows.
// ZetStatisticsWindowBuildRows locks modelLock again while this guard holds it, so the mutex must
// allow its owner to re-enter.
void ZetStatisticsWindowRefresh(ZetStatisticsWindow *window) {
    ZetMutexGuard guard(&window->view->dialog.modelLock);
    if (window->participant == nullptr) { // no call: the held lists alone
        ZetStatisticsWindowBuildRows(window);
        return;
    }
    ZetClientMediaSession *session = &window->participant->mediaSession;
    int32_t *fields = window->view->fields;
    // The order must follow the actual fields and so the rows of DrawBandwidth: the fourth entry
    // fills the field drawn as Total.
    static const uint32_t kTypes[] = {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_APPLICATION, 5};
    for (int32_t k = 0; k < 4; k++) {
        fields[ZET_STATISTICS_TX_ACTUAL_VIDEO + k] = Kbps(ZetClientMediaSessionGetSendBitRate(session, kTypes[k]));
        fields[ZET_STATISTICS_RX_ACTUAL_VIDEO + k] = Kbps(ZetClientMediaSessionGetReceiveBitRate(session, kTypes[k]));
    }
    fields[ZET_STATISTICS_TX_AVAILABLE] = Kbps(ZetClientMediaSessionGetAvailableSendBandwidth(session));
    fields[ZET_STATISTICS_RX_AVAILABLE] = Kbps(ZetClientMediaSessionGetAvailableReceiveBandwidth(session));
    // Emptied first so that sources and participants which have left do not linger in the rows.
    ZetVector_ZetLocalSourceClear(&window->localSources);
    ZetVector_ZetRemoteParticipantClear(&window->remoteParticipants);
    ZetLocalParticipantGetLocalSources(window->participant, &window->localSources);
    ZetLocalParticipantGetRemoteParticipants(window->participant, &window->remoteParticipants);
    ZetStatisticsWindowBuildRows(window);
}

// Turns the held sources and participants into table rows without fetching those two lists itself.
// Rows collect in local lists and replace the view's at the end, so the old rows stay in place
// while sources are being read.
void ZetStatisticsWindowBuildRows(ZetStatisticsWindow *window) {
    ZetMutexGuard guard(&window->view->dialog.modelLock);
    std::vector<ZetStatisticsRow> lists[ZET_STATISTICS_LISTS];
    ZetMedia codec;
    for (ZetSizeT i = 0; i < ZetVector_ZetLocalSourceSize(&window->localSources); i++) {
        const ZetLocalSource *source = ZetVector_ZetLocalSourceAt(&window->localSources, i);
        std::string name;
        ZetMediaType type;
        {
            // The source's lock covers just the copying of name and type; it is released before
            // the statistics and codec getters, which do their own locking.
            ZetMutexGuard sourceGuard(&source->impl->lock);
            name = ZetStringCStr(&source->impl->description.name);
            type = source->impl->description.type;
        }
        int32_t list = ListOf(false, type);
        if (list < 0)
            continue;
        ZetClientSenderStatistics stats{};
        ZetLocalSourceGetStatistics(source, &stats);
        // The codec object is made and destroyed for each source. made records whether there is
        // anything to destroy, known whether it was filled; if either is false the row still
        // appears, with a blank encoder.
        bool made = ZetMediaConstruct(&codec, 0, "", window->allocator) != nullptr;
        bool known = made && ZetLocalSourceGetCurrentCodec(source, &codec);
        lists[list].push_back(ZetStatisticsTxRow(name.c_str(), known ? &codec : nullptr, type, &stats));
        if (made)
            ZetMediaDestruct(&codec);
    }
    // Remote participants by name (byte order), then their sources in order.
    std::vector<std::pair<std::string, const ZetRemoteParticipant *>> participants;
    for (ZetSizeT i = 0; i < ZetVector_ZetRemoteParticipantSize(&window->remoteParticipants); i++) {
        const ZetRemoteParticipant *p = ZetVector_ZetRemoteParticipantAt(&window->remoteParticipants, i);
        participants.emplace_back(RemoteParticipantName(p), p);
    }
    // The sort is stable, so participants with equal names keep the order they were held in.
    std::stable_sort(participants.begin(), participants.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    ZetVector_ZetRemoteSourceClear(&window->remoteSources);
    for (const auto &[participantName, participant] : participants) {
        // ZetRemoteParticipantGetSources appends to one shared vector, so first marks where this
        // participant's sources start; looping from 0 would list earlier participants' sources
        // again under this name.
        ZetSizeT first = ZetVector_ZetRemoteSourceSize(&window->remoteSources);
        ZetRemoteParticipantGetSources(participant->impl, &window->remoteSources);
        for (ZetSizeT i = first; i < ZetVector_ZetRemoteSourceSize(&window->remoteSources); i++) {
            const ZetRemoteSource *source = ZetVector_ZetRemoteSourceAt(&window->remoteSources, i);
            std::string name;
            ZetMediaType type;
            {
                ZetMutexGuard sourceGuard(&source->impl->lock);
                name = ZetStringCStr(&source->impl->source.name);
                type = source->impl->source.type;
            }
            int32_t list = ListOf(true, type);
            if (list < 0)
                continue;
            ZetClientReceiverStatistics stats{};
            ZetRemoteSourceGetStatistics(source, &stats);
            bool made = ZetMediaConstruct(&codec, 0, "", window->allocator) != nullptr;
            bool known = made && ZetRemoteSourceGetCurrentCodec(source, &codec);
            lists[list].push_back(
                ZetStatisticsRxRow(participantName.c_str(), name.c_str(), known ? &codec : nullptr, type, &stats));
            if (made)
                ZetMediaDestruct(&codec);
        }
    }
    // Every list is replaced, including those now empty, so the rows of streams that have ended
    // disappear.
    for (int32_t k = 0; k < ZET_STATISTICS_LISTS; k++)
        window->view->lists[k] = std::move(lists[k]);
}
