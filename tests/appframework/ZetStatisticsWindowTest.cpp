// The statistics window: the row formats, the rows of one local and two
// remote participants as sources come and go, and the window of a call's
// application participant on the in-memory window system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetStatisticsWindow.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

namespace {

using Row = std::vector<std::string>;

ZetMedia *Codec(ZetMedia *media, const char *name, uint32_t clock, uint32_t channels, ZetAllocator *allocator) {
    ZetMediaConstruct(media, 96, name, allocator);
    media->clockRate = clock;
    media->channels = channels;
    return media;
}

// Values are cut, not rounded: a round trip of 45999999 shows as 45 and a bit rate of 512999 as
// 512. Audio rows leave out the video cells even when the statistics hold them, and a null codec
// gives an empty name.
TEST(StatisticsRows, FormatsOfEveryList) {
    ZetTestAllocator allocator;
    ZetMedia svc, speex;
    Codec(&svc, "H264-SVC", 90000, 1, allocator);
    Codec(&speex, "SPEEX", 16000, 1, allocator);

    ZetClientSenderStatistics tx{};
    tx.width = 640;
    tx.height = 360;
    tx.inputFrameRate = 30;
    tx.sentFrameRate = 15;
    tx.firsReceived = 2;
    tx.nacksReceived = 5;
    tx.streamStartPackets = 3;
    tx.roundTripTime = 45 * 1000000LL + 999999;
    tx.sendBitRate = 512999;
    ZetClientReceiverStatistics rx{};
    rx.width = 1280;
    rx.height = 720;
    rx.framesInWindow = 30;
    rx.decodedFrameRate = 29;
    rx.deliveredFrameRate = 28;
    rx.firsSent = 1;
    rx.nacksSent = 7;
    rx.lossFraction = 0x20000000u; // one eighth
    rx.concealedPackets = 4;
    rx.receiveBitRate = 1500000;
    rx.fecRecoveredPackets = 6;

    EXPECT_EQ(ZetStatisticsTxRow("camera", &svc, ZET_MEDIA_TYPE_VIDEO, &tx),
              (Row{"camera", "H264-SVC", "640 x 360", "30/15", "2/5", "3", "45", "512"}));
    EXPECT_EQ(ZetStatisticsTxRow("share", nullptr, ZET_MEDIA_TYPE_APPLICATION, &tx)[1], "");
    EXPECT_EQ(ZetStatisticsTxRow("mic", &speex, ZET_MEDIA_TYPE_AUDIO, &tx), (Row{"mic", "SPEEX", "16000/1", "512"}));
    EXPECT_EQ(ZetStatisticsRxRow("ann", "cam", &svc, ZET_MEDIA_TYPE_VIDEO, &rx),
              (Row{"ann", "cam", "H264-SVC", "1280 x 720", "30/29/28", "1/7", "12.5/4", "0", "1500", "6"}));
    // The fraction is out of 2^32: 0.005 * 4294967296 = 21474836.48, taken up to 21474837 so that
    // it does not fall just under 0.5 %.
    rx.lossFraction = 21474837; // 0.5 %
    rx.concealedPackets = 0;
    EXPECT_EQ(ZetStatisticsRxRow("ann", "voice", &speex, ZET_MEDIA_TYPE_AUDIO, &rx),
              (Row{"ann", "voice", "SPEEX", "16000/1", "0.5/0", "0", "1500"}));
    EXPECT_EQ(ZetStatisticsRxRow("ann", "voice", nullptr, ZET_MEDIA_TYPE_AUDIO, &rx)[3], "0/0");
    // An infinite round trip time shows as -1 instead of being divided down to a large number.
    tx.roundTripTime = ZET_TIME_INFINITE;
    EXPECT_EQ(ZetStatisticsTxRow("camera", &svc, ZET_MEDIA_TYPE_VIDEO, &tx)[6], "-1");
    // A row must have as many cells as its list has columns. The application lists are tried with
    // the same type value as the video ones.
    for (int32_t list = 0; list < ZET_STATISTICS_LISTS; list++) {
        bool audio = list == ZET_STATISTICS_TX_AUDIO || list == ZET_STATISTICS_RX_AUDIO;
        // Relies on the receive lists coming after all the send lists in the enumeration.
        bool receive = list >= ZET_STATISTICS_RX_VIDEO;
        const Row row = receive ? ZetStatisticsRxRow("a", "b", &svc, audio ? 1 : 0, &rx)
                                : ZetStatisticsTxRow("b", &svc, audio ? 1 : 0, &tx);
        EXPECT_EQ(row.size(), ZetStatisticsColumns((ZetStatisticsList)list).size()) << list;
    }
    ZetMediaDestruct(&speex);
    ZetMediaDestruct(&svc);
}

// Runs the window's model without showing it: a test puts sources and participants straight into
// the window's vectors, calls ZetStatisticsWindowBuildRows and reads the lists from the view.
// After a change it has to build again before it looks.
class StatisticsModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(ZetStatisticsWindowConstruct(&window_, nullptr, allocator_), nullptr);
        ASSERT_NE(ZetUriConstructCStr(&uri_, "scip:ann@example.org:5060", allocator_), nullptr);
    }
    // The window goes first, as its own vector lists the participants. Each participant then gives
    // up its sources before the test's reference to it is dropped, and uri_, which they were
    // constructed from, goes last.
    void TearDown() override {
        ZetStatisticsWindowDestruct(&window_);
        for (ZetRemoteParticipant &p : participants_) {
            Take(p);
            ZetRemoteParticipantImplRemoveReference(p.impl);
        }
        ZetUriDestruct(&uri_);
    }
    void Take(ZetRemoteParticipant &p) {
        ZetVector_ZetRemoteSource taken;
        ZetVector_ZetRemoteSourceConstructDefault(&taken, allocator_);
        ZetRemoteParticipantTakeSources(p.impl, &taken);
        ZetVector_ZetRemoteSourceDestruct(&taken);
    }
    // Descriptions of (type, name) sources, ids from 1.
    void Describe(ZetVector_ZetSource *out, const std::vector<std::pair<ZetMediaType, const char *>> &sources) {
        // The vector is constructed here, so it must come in unconstructed, and the caller
        // destructs it.
        ZetVector_ZetSourceConstructDefault(out, allocator_);
        // Ids restart at 1 on every call, so a source keeps its id across two calls as long as it
        // keeps its place in the list.
        uint32_t id = 1;
        for (const auto &[type, name] : sources) {
            ZetSource s;
            ZetSourceConstruct(&s, type, id++, allocator_);
            ZetStringAssignCStr(&s.name, name);
            ZetVector_ZetSourcePushBack(out, &s);
            ZetSourceDestruct(&s);
        }
    }
    // The returned reference points into participants_, so a later call that makes the vector grow
    // would invalidate it; the tests reserve room first. The test's own reference to the
    // participant lasts until TearDown, whatever happens to the handle in the window's vector.
    ZetRemoteParticipant &Remote(const char *name, const std::vector<std::pair<ZetMediaType, const char *>> &sources) {
        ZetVector_ZetSource descriptions;
        Describe(&descriptions, sources);
        participants_.push_back({});
        EXPECT_NE(ZetRemoteParticipantConstruct(&participants_.back(), name, &uri_, &descriptions, nullptr, nullptr,
                                                allocator_),
                  nullptr);
        ZetVector_ZetSourceDestruct(&descriptions);
        EXPECT_TRUE(ZetVector_ZetRemoteParticipantPushBack(&window_.remoteParticipants, &participants_.back()));
        return participants_.back();
    }
    void Local(ZetMediaType type, const char *name) {
        ZetLocalSource source{};
        ASSERT_NE(ZetLocalSourceConstruct(&source, type, name, nullptr, nullptr, allocator_), nullptr);
        ASSERT_TRUE(ZetVector_ZetLocalSourcePushBack(&window_.localSources, &source));
        // Drops the reference from construction, leaving the source to the window's vector.
        ZetLocalSourceImplRemoveReference(source.impl);
    }
    // The first two columns of each row of a list.
    std::vector<std::string> Names(int32_t list) {
        std::vector<std::string> names;
        // In the send lists the second column is the codec, so a source that has none yet reads as
        // "camera/".
        for (const Row &row : window_.view->lists[list])
            names.push_back(row[0] + "/" + row[1]);
        return names;
    }

    // Declared first, so that it is destroyed after the members that were given it.
    ZetTestAllocator allocator_;
    ZetStatisticsWindow window_{};
    ZetUri uri_{};
    std::vector<ZetRemoteParticipant> participants_;
};

TEST_F(StatisticsModel, OneLocalAndTwoRemoteParticipantsSortedByName) {
    participants_.reserve(4);
    Local(ZET_MEDIA_TYPE_VIDEO, "camera");
    Local(ZET_MEDIA_TYPE_AUDIO, "mic");
    Remote("bob", {{ZET_MEDIA_TYPE_VIDEO, "bob cam"}, {ZET_MEDIA_TYPE_AUDIO, "bob voice"}});
    Remote("Zed", {{ZET_MEDIA_TYPE_VIDEO, "zed cam"}, {ZET_MEDIA_TYPE_APPLICATION, "zed share"}});
    ZetStatisticsWindowBuildRows(&window_);
    EXPECT_EQ(Names(ZET_STATISTICS_TX_VIDEO), (std::vector<std::string>{"camera/"}));
    EXPECT_EQ(Names(ZET_STATISTICS_TX_AUDIO), (std::vector<std::string>{"mic/"}));
    EXPECT_TRUE(Names(ZET_STATISTICS_TX_APPLICATION).empty());
    // Byte order: "Zed" before "bob".
    EXPECT_EQ(Names(ZET_STATISTICS_RX_VIDEO), (std::vector<std::string>{"Zed/zed cam", "bob/bob cam"}));
    EXPECT_EQ(Names(ZET_STATISTICS_RX_AUDIO), (std::vector<std::string>{"bob/bob voice"}));
    EXPECT_EQ(Names(ZET_STATISTICS_RX_APPLICATION), (std::vector<std::string>{"Zed/zed share"}));
    const Row &voice = window_.view->lists[ZET_STATISTICS_RX_AUDIO][0];
    EXPECT_EQ(voice[2], "");    // no decoder yet
    EXPECT_EQ(voice[3], "0/0"); // clock and channels of no codec
    // Building the rows also gathered the sources of both participants, two from each.
    EXPECT_EQ(ZetVector_ZetRemoteSourceSize(&window_.remoteSources), 4u);
}

// The window's vector is not touched between the first two builds, so the new rows show that it
// reaches ann's sources through the impl that was updated.
TEST_F(StatisticsModel, RowsFollowSourcesAsTheyComeAndGo) {
    participants_.reserve(4);
    // This reference is used again after the next Remote call, which works only because of the
    // reserve above.
    ZetRemoteParticipant &ann = Remote("ann", {{ZET_MEDIA_TYPE_VIDEO, "cam"}});
    Remote("cid", {{ZET_MEDIA_TYPE_VIDEO, "cam"}});
    ZetStatisticsWindowBuildRows(&window_);
    EXPECT_EQ(Names(ZET_STATISTICS_RX_VIDEO), (std::vector<std::string>{"ann/cam", "cid/cam"}));

    ZetVector_ZetSource descriptions;
    Describe(&descriptions, {{ZET_MEDIA_TYPE_VIDEO, "cam"}, {ZET_MEDIA_TYPE_VIDEO, "second cam"},
                             {ZET_MEDIA_TYPE_AUDIO, "voice"}});
    ZetVector_ZetRemoteSource a, r, u;
    for (ZetVector_ZetRemoteSource *v : {&a, &r, &u})
        ZetVector_ZetRemoteSourceConstructDefault(v, allocator_);
    // "cam" is again the first entry and so has id 1 as it had at construction; the other two
    // bring new ids.
    ASSERT_TRUE(ZetRemoteParticipantUpdateSources(ann.impl, &descriptions, &a, &r, &u));
    for (ZetVector_ZetRemoteSource *v : {&a, &r, &u})
        ZetVector_ZetRemoteSourceDestruct(v);
    ZetVector_ZetSourceDestruct(&descriptions);
    ZetStatisticsWindowBuildRows(&window_);
    EXPECT_EQ(Names(ZET_STATISTICS_RX_VIDEO), (std::vector<std::string>{"ann/cam", "ann/second cam", "cid/cam"}));
    EXPECT_EQ(Names(ZET_STATISTICS_RX_AUDIO), (std::vector<std::string>{"ann/voice"}));

    // ann leaves the call: her rows go.
    ZetVector_ZetRemoteParticipantErase(&window_.remoteParticipants, window_.remoteParticipants.begin);
    // participants_ still holds ann, so her rows go because the window no longer lists her, not
    // because she was destroyed.
    ZetStatisticsWindowBuildRows(&window_);
    EXPECT_EQ(Names(ZET_STATISTICS_RX_VIDEO), (std::vector<std::string>{"cid/cam"}));
    EXPECT_TRUE(Names(ZET_STATISTICS_RX_AUDIO).empty());
}

// The window of a real call participant: it opens titled, refreshes from the
// participant's media session on its own thread and ends that thread on close.
class StatisticsView : public ZetInMemoryWindowsTest {
  protected:
    // Brings up the window system, the framework, the addresses and last the participant that uses
    // them all. The TCP port is picked beforehand because its number must also go into the URI;
    // UDP asks for port 0, which lets the system choose.
    void SetUp() override {
        ZetInMemoryWindowsTest::SetUp();
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        ZetAllocator *allocator = ZetAllocatorGetDefault();
        ZetVector_ZetTransportAddressConstructDefault(&signaling_, allocator);
        ZetVector_ZetTransportAddressConstructDefault(&media_, allocator);
        const uint16_t port = ZetTestPeerFreePort(SOCK_STREAM);
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_NE(ZetUriConstructCStr(&localUri_, ("scip:" + address + ";transport=TCP").c_str(), allocator), nullptr);
        ZetTransportAddress listener;
        ASSERT_NE(ZetTransportAddressConstructFromString(&listener, ZetAppGetTcpTransport(), address.c_str(),
                                                         address.size()),
                  nullptr);
        ZetVector_ZetTransportAddressPushBack(&signaling_, &listener);
        ZetTransportAddressDestruct(&listener);
        ZetTransportAddress udp;
        ASSERT_NE(ZetTransportAddressConstructFromString(&udp, ZetAppGetUdpTransport(), "127.0.0.1:0", 11), nullptr);
        udp.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&media_, &udp);
        ZetTransportAddressDestruct(&udp);
        ASSERT_EQ(ZetAppParticipantConstructEx(&handle_, "Tester", &localUri_, &signaling_, &media_, ZET_FALSE,
                                               nullptr, 0, ZET_FALSE, nullptr, nullptr, nullptr),
                  &handle_);
    }
    // Undoes SetUp in reverse. The null check covers a SetUp that stopped at an assertion before
    // the participant was constructed.
    void TearDown() override {
        if (handle_ != nullptr)
            ZetAppParticipantDestruct(&handle_);
        ZetVector_ZetTransportAddressDestruct(&media_);
        ZetVector_ZetTransportAddressDestruct(&signaling_);
        ZetUriDestruct(&localUri_);
        ZetAppFrameworkUninitialize();
        ZetInMemoryWindowsTest::TearDown();
    }

    ZetAppParticipantHandle handle_ = nullptr;
    ZetUri localUri_{};
    ZetVector_ZetTransportAddress signaling_{};
    ZetVector_ZetTransportAddress media_{};
};

TEST_F(StatisticsView, OpensTitledRefreshesAndCloseEndsItsThread) {
    ZetStatisticsWindow *statistics = &handle_->statistics;
    ZetDialog *view = &statistics->view->dialog;
    ZetStatisticsWindowShow(statistics);
    ZetStatisticsWindowShow(statistics); // showing while open does nothing
    // The first drawing, then the one after the first tick's refresh.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > 1; }));
    EXPECT_STREQ(ZetWindowGetName(&view->window), "Client Statistics");
    {
        // The window's own thread refreshes these values, so they are read under the model lock.
        // The block ends before the close below, which has to end that thread and so must not be
        // called with the lock held.
        ZetMutexGuard guard(&view->modelLock);
        EXPECT_EQ(statistics->view->fields[ZET_STATISTICS_TX_ACTUAL_TOTAL], 0);
        for (const auto &list : statistics->view->lists)
            EXPECT_TRUE(list.empty()); // no call: no sources
    }
    ZetStatisticsWindowClose(statistics);
    EXPECT_FALSE(ZetDialogIsOpen(view));
    ZetStatisticsWindowShow(statistics); // a closed window opens again
    EXPECT_TRUE(ZetDialogIsOpen(view));
    // The participant's destruction closes it.
}

// The opening figures show the insets: a list starts 9 in from its group (11 + 9 = 20) and ends 12
// short of it (322 - 12 = 310), together the 21 allowed further down. Lists are 80 high and start
// 99 apart, at 156, 255 and 354. The other sizes are checked by relations instead of fixed
// numbers.
TEST(StatisticsLayout, GroupsFollowTheClientArea) {
    auto same = [](const ZetRect &a, const ZetRect &b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    // The opening size puts every list where the window's controls were drawn for it.
    ZetStatisticsLayout open = ZetStatisticsWindowLayout(ZET_STATISTICS_OPEN_WIDTH, ZET_STATISTICS_OPEN_HEIGHT);
    EXPECT_TRUE(same(open.bandwidth, ZetRect{11, 9, 636, 124}));
    EXPECT_TRUE(same(open.groups[0], ZetRect{11, 125, 322, 450}));
    EXPECT_TRUE(same(open.groups[1], ZetRect{325, 125, 636, 450}));
    EXPECT_TRUE(same(open.lists[ZET_STATISTICS_TX_VIDEO], ZetRect{20, 156, 310, 236}));
    EXPECT_TRUE(same(open.lists[ZET_STATISTICS_TX_APPLICATION], ZetRect{20, 354, 310, 434}));
    EXPECT_TRUE(same(open.lists[ZET_STATISTICS_RX_AUDIO], ZetRect{334, 255, 624, 335}));
    // Both an even and an odd width are tried: a pixel left over when the width is halved must not
    // make one column wider than the other.
    const struct {
        int32_t width, height;
    } sizes[] = {{ZET_STATISTICS_MIN_WIDTH, ZET_STATISTICS_MIN_HEIGHT}, {1000, 700}, {1601, 1201}};
    int32_t previousHeight = 0; // the sizes grow: so do the lists
    for (const auto &size : sizes) {
        ZetStatisticsLayout layout = ZetStatisticsWindowLayout(size.width, size.height);
        const ZetRect &tx = layout.groups[0];
        const ZetRect &rx = layout.groups[1];
        // Two equal columns inside the margins; three lists of one height fill each column in order.
        EXPECT_EQ(tx.right - tx.left, rx.right - rx.left) << size.width;
        EXPECT_LT(tx.right, rx.left) << size.width;
        EXPECT_EQ(rx.right, size.width - 11) << size.width;
        EXPECT_EQ(layout.bandwidth.right, size.width - 11) << size.width;
        int32_t height = layout.lists[0].bottom - layout.lists[0].top;
        EXPECT_GT(height, previousHeight) << size.width;
        previousHeight = height;
        for (int32_t list = 0; list < ZET_STATISTICS_LISTS; list++) {
            const ZetRect &r = layout.lists[list];
            // Lists 0 to 2 stand in the send column and 3 to 5 in the receive column, so list / 3
            // is the group and list % 3 the place in it.
            const ZetRect &group = layout.groups[list / 3];
            EXPECT_EQ(r.bottom - r.top, height) << size.width << " " << list;
            EXPECT_GT(r.left, group.left) << size.width << " " << list;
            EXPECT_LT(r.right, group.right) << size.width << " " << list;
            EXPECT_GE(r.right - r.left, group.right - group.left - 21) << size.width << " " << list;
            // The first list of a column has none above it; list 3 would otherwise be held against
            // list 2, at the foot of the other column.
            if (list % 3 != 0) {
                EXPECT_GT(r.top, layout.lists[list - 1].bottom) << size.width << " " << list;
            }
            // The last list must end inside its group but at most 20 above its bottom, so that the
            // lists use up the height. At the opening size the gap is 450 - 434 = 16.
            if (list % 3 == 2) {
                EXPECT_LE(r.bottom, group.bottom) << size.width << " " << list;
                EXPECT_GE(r.bottom, group.bottom - 20) << size.width << " " << list;
            }
        }
    }
}

// The window alone (no call) on the in-memory window system: its size, the
// least size a user can drag it to, and the layout after a resize.
class StatisticsResize : public ZetInMemoryWindowsTest {
  protected:
    // The flag is set last: a failed assertion returns from SetUp, TearDown still runs, and it
    // must not destruct a window that was not constructed.
    void SetUp() override {
        ZetInMemoryWindowsTest::SetUp();
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_NE(ZetStatisticsWindowConstruct(&statistics_, nullptr, allocator_), nullptr);
        constructed_ = true;
    }
    void TearDown() override {
        if (constructed_)
            ZetStatisticsWindowDestruct(&statistics_);
        ZetLogUninitialize();
        ZetInMemoryWindowsTest::TearDown();
    }
    // Copies the rectangle while the lock is held, as the window's thread may be laying the lists
    // out at the same time.
    ZetRect DrawnList(int32_t list) {
        ZetMutexGuard guard(&statistics_.view->dialog.modelLock);
        return statistics_.view->layout.lists[list];
    }

    ZetTestAllocator allocator_;
    ZetStatisticsWindow statistics_{};
    bool constructed_ = false;
};

TEST_F(StatisticsResize, KeepsItsLeastSizeAndLaysItselfOutAgain) {
    ZetDialog *view = &statistics_.view->dialog;
    ZetStatisticsWindowShow(&statistics_);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > 0; }));
    ZetRect client = ZetWindowGetClientRect(&view->window);
    EXPECT_EQ(client.right - client.left, ZET_STATISTICS_OPEN_WIDTH);
    EXPECT_EQ(client.bottom - client.top, ZET_STATISTICS_OPEN_HEIGHT);

    // Dragged smaller than the least size: held there; the window with its frame is 655 x 494.
    ZetRect window = ZetWindowMemoryGetWindowRect(&view->window);
    // Asks for 300 x 200 including the frame, well under the least size; the MIN constants checked
    // below are for the client area alone.
    ZetRect dragged{window.left, window.top, window.left + 300, window.top + 200};
    ZetRect held = ZetWindowMemorySizing(&view->window, ZET_WINDOW_EDGE_CORNER, &dragged);
    EXPECT_EQ(held.right - held.left, 655);
    EXPECT_EQ(held.bottom - held.top, 494);
    client = ZetWindowGetClientRect(&view->window);
    EXPECT_EQ(client.right - client.left, ZET_STATISTICS_MIN_WIDTH);
    EXPECT_EQ(client.bottom - client.top, ZET_STATISTICS_MIN_HEIGHT);

    // A larger window: the lists are laid out again for it.
    ZetWindowMemoryResize(&view->window, 1000, 700, ZET_TRUE);
    ZetStatisticsLayout expected = ZetStatisticsWindowLayout(1000, 700);
    // The new layout appears with a later drawing, so the test polls for it. The last receive list
    // is compared because its place depends on both the width and the height.
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        ZetRect r = DrawnList(ZET_STATISTICS_RX_APPLICATION);
        const ZetRect &e = expected.lists[ZET_STATISTICS_RX_APPLICATION];
        return r.left == e.left && r.top == e.top && r.right == e.right && r.bottom == e.bottom;
    }));
}

} // namespace
