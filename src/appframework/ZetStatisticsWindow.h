// A call's statistics window: the send and receive bandwidth per media type and
// one row per local and remote video, audio and application source, refreshed
// every second on the window's own thread. The refresh reads the media session,
// the sources and the participants through their own locked getters; the rows
// live under the window's model lock.
#pragma once

#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetTypes.h"
#include "appframework/ZetDialog.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "client/ZetLocalSource.h"
#include "client/ZetRemoteParticipant.h"

struct ZetLocalParticipant;

// The six lists.
typedef enum ZetStatisticsList {
    ZET_STATISTICS_TX_VIDEO = 0,
    ZET_STATISTICS_TX_AUDIO = 1,
    ZET_STATISTICS_TX_APPLICATION = 2,
    ZET_STATISTICS_RX_VIDEO = 3,
    ZET_STATISTICS_RX_AUDIO = 4,
    ZET_STATISTICS_RX_APPLICATION = 5,
    ZET_STATISTICS_LISTS = 6,
} ZetStatisticsList;

// The bandwidth fields, in kbps.
typedef enum ZetStatisticsField {
    ZET_STATISTICS_TX_ACTUAL_VIDEO = 0,
    ZET_STATISTICS_TX_ACTUAL_AUDIO,
    ZET_STATISTICS_TX_ACTUAL_APPLICATION,
    ZET_STATISTICS_TX_ACTUAL_TOTAL,
    ZET_STATISTICS_TX_AVAILABLE,
    ZET_STATISTICS_RX_AVAILABLE,
    ZET_STATISTICS_RX_ACTUAL_VIDEO,
    ZET_STATISTICS_RX_ACTUAL_AUDIO,
    ZET_STATISTICS_RX_ACTUAL_APPLICATION,
    ZET_STATISTICS_RX_ACTUAL_TOTAL,
    ZET_STATISTICS_FIELDS,
} ZetStatisticsField;

typedef std::vector<std::string> ZetStatisticsRow; // the column texts

// Where the window puts its groups and lists, in client pixels.
typedef struct ZetStatisticsLayout {
    ZetRect bandwidth;  // the "Bandwidth" group
    ZetRect groups[2];  // the "TX" and "RX" groups of lists
    ZetRect lists[ZET_STATISTICS_LISTS];
} ZetStatisticsLayout;

// The client size the window opens with, and the smallest the user can size it to.
#define ZET_STATISTICS_OPEN_WIDTH 647
#define ZET_STATISTICS_OPEN_HEIGHT 460
#define ZET_STATISTICS_MIN_WIDTH 639
#define ZET_STATISTICS_MIN_HEIGHT 455

typedef struct ZetStatisticsView {
    ZetDialog dialog;
    int32_t fields[ZET_STATISTICS_FIELDS];
    std::vector<ZetStatisticsRow> lists[ZET_STATISTICS_LISTS];
    ZetStatisticsLayout layout; // as last drawn
} ZetStatisticsView;

typedef struct ZetStatisticsWindow {
    struct ZetLocalParticipant *participant;
    ZetStatisticsView *view; // the window record
    ZetVector_ZetLocalSource localSources;
    ZetVector_ZetRemoteParticipant remoteParticipants;
    ZetVector_ZetRemoteSource remoteSources;
    ZetAllocator *allocator;
} ZetStatisticsWindow;

// Null when the window record cannot be allocated.
ZetStatisticsWindow *ZetStatisticsWindowConstruct(ZetStatisticsWindow *window, struct ZetLocalParticipant *participant,
                                                  ZetAllocator *allocator);
// Opens the window unless it is open; without a window system logs at INFO.
void ZetStatisticsWindowShow(ZetStatisticsWindow *window);
// Closes the window and waits for its thread.
void ZetStatisticsWindowClose(ZetStatisticsWindow *window);
void ZetStatisticsWindowDestruct(ZetStatisticsWindow *window);

// One refresh, as the window's timer runs it: the bandwidths and the source
// lists read from the participant (when there is one), then the rows.
void ZetStatisticsWindowRefresh(ZetStatisticsWindow *window);
// The rows from the held local sources and remote participants (sorted here by
// name, their sources collected into remoteSources).
void ZetStatisticsWindowBuildRows(ZetStatisticsWindow *window);

// One row. A null codec shows an empty name (and 0/0 for an audio clock).
ZetStatisticsRow ZetStatisticsTxRow(const char *source, const ZetMedia *codec, ZetMediaType type,
                                    const ZetClientSenderStatistics *stats);
ZetStatisticsRow ZetStatisticsRxRow(const char *participant, const char *source, const ZetMedia *codec,
                                    ZetMediaType type, const ZetClientReceiverStatistics *stats);
// The layout for a client area: the bandwidth group across the top, below it
// two equal columns (TX, RX) whose three lists share the height in thirds.
ZetStatisticsLayout ZetStatisticsWindowLayout(int32_t width, int32_t height);
// The column titles of a list.
const std::vector<const char *> &ZetStatisticsColumns(ZetStatisticsList list);
