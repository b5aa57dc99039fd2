// The receive path on the media loop thread while application threads read
// statistics and formats, drop decoders and register and unregister a second
// remote source (run under ThreadSanitizer by scripts/tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZetClientTestSupport.h"
#include "support/ZetFakeCodecPlugIn.h"

namespace {

using namespace ZetClientTest;

class ReceiveThreads : public ModuleSuite {
  protected:
    ZetTestAllocator allocator_;
    Network network_{allocator_};
};

// One thread feeds packets and sender reports, one reads and drops decoders, and one keeps
// registering and unregistering a second source. The last two run until the first has sent
// everything. The checks at the end hold for any interleaving.
TEST_F(ReceiveThreads, PacketsAmidStatisticsResetsAndRegistrations) {
    constexpr uint32_t kMain = 1000, kSecondary = 1001, kComing = 1500;
    ZetClientMediaSession session{};
    ASSERT_NE(ZetClientMediaSessionConstruct(&session, "me@example.org", "Me", ZET_FALSE, nullptr, network_.timers(),
                                             nullptr, allocator_, nullptr),
              nullptr);
    ZetConnection description;
    Describe(&description, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_, {{96, "H264-SVC"}});
    ZetMediaConnection *video = ZetClientMediaSessionAddMediaConnection(&session, &description);
    ZetConnectionDestruct(&description);
    ASSERT_NE(video, nullptr);
    ZetFakeCodecLog codec;
    codec.nackWindow = 32;
    // The decoder's host calls, from inside its packet call.
    codec.onPacket = [](ZetDecoderPlugIn *decoder, const ZetRtpHeader *header) {
        ZetDecoderPlugInCountFrame(decoder, ZET_FALSE);
        ZetDecoderPlugInAddPacketCount(decoder, 1, 10);
        ZetDecoderPlugInSendNack(decoder, (uint16_t)(header->sequenceNumber + 1));
        ZetDecoderPlugInGetElapsedTime(decoder, header->timestamp);
    };
    ASSERT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session, "H264-SVC", ZetFakeDecoderType(),
                                                     ZetFakeCodecUserValue(&codec)));
    {
        Source main(allocator_, ZET_MEDIA_TYPE_VIDEO, kMain, kSecondary);
        ASSERT_NE(ZetClientMediaSessionRegisterRemoteSource(&session, main.get(), nullptr), nullptr);
    }

    std::atomic<bool> done{false};
    std::thread loop([&] {
        ZetRtpHeader h;
        ZetRtpHeaderConstruct(&h, allocator_);
        h.payloadType = 96;
        const uint8_t bytes[64] = {};
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, bytes, sizeof bytes, allocator_);
        for (uint16_t i = 0; i < 3000; ++i) {
            // Every third packet goes to the source that comes and goes, leaving 2000 of 3000 for
            // the main one. The sequence numbers are shared, so the main source sees 0, 1, 3, 4, 6
            // and so on, with a gap after each pair.
            h.ssrc = (i % 3 == 2) ? kComing : kMain;
            h.sequenceNumber = i;
            h.timestamp = 3000u * i;
            // RTCP bookkeeping sees the header first, because its verdict is an argument of the
            // delivery that follows.
            const ZetBool verdict = ZetRtcpSessionRtpReceived(&video->rtpSession.rtcp, &h);
            ZetClientMediaSessionOnRtpReceived(&video->rtpSession, &h, &payload, verdict, nullptr);
            if (i % 100 == 0) {
                ZetRtcpSubpacket sr{};
                sr.sr.type = ZET_RTCP_TYPE_SR;
                sr.sr.ssrc = kMain;
                // The seconds sit in the upper 32 bits. Reports go out at every hundredth packet,
                // so each is 100 seconds later than the one before.
                sr.sr.ntpTimestamp = (3913056000ULL + i) << 32;
                ZetVector_ZetRtcpReportBlockConstructDefault(&sr.sr.reports, allocator_);
                ZetStringConstructDefault(&sr.sr.extension, allocator_);
                ZetClientMediaSessionOnRtcpReceived(&video->rtpSession, &sr);
                ZetVector_ZetRtcpReportBlockDestruct(&sr.sr.reports);
                ZetStringDestruct(&sr.sr.extension);
            }
        }
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&h);
        // Set last, since the other two threads loop until they see it; without it their joins
        // would never return.
        done = true;
    });
    std::thread application([&] {
        ZetMedia format;
        ZetMediaConstruct(&format, 0, "", allocator_);
        for (uint32_t i = 0; !done.load(); ++i) {
            ZetClientReceiverStatistics s;
            ZetClientMediaSessionGetRemoteSourceStatistics(&session, kMain, &s);
            ZetClientMediaSessionGetRemoteSourceFormat(&session, kComing, &format);
            // Dropping the decoder now and then makes later packets build a new one, so
            // construction and destruction also happen amid the traffic.
            if (i % 50 == 0)
                ZetClientMediaSessionReleaseRemoteDecoder(&session, kMain);
            if (ZetClientReceiver *r = ZetClientMediaSessionFindReceiver(&session, kMain)) {
                ZetClientReceiverRtpTimestampToTime(r, 90000);
                ZetClientReceiverGetClockRate(r);
                ZetClientReceiverRemoveReference(r);
            }
        }
        ZetMediaDestruct(&format);
    });
    std::thread registrar([&] {
        // Only this thread touches the registration of the second source, so each round starts
        // with the id free. Packets for it arrive in either state.
        while (!done.load()) {
            Source coming(allocator_, ZET_MEDIA_TYPE_VIDEO, kComing);
            ZetClientMediaSessionRegisterRemoteSource(&session, coming.get(), nullptr);
            ZetClientMediaSessionUnregisterRemoteSource(&session, kComing);
        }
    });
    loop.join();
    application.join();
    registrar.join();
    {
        std::lock_guard<std::mutex> lock(codec.mutex);
        // A lower bound, because packets of the second source reach a decoder too whenever it
        // happens to be registered.
        EXPECT_GE(codec.packets.size(), 2000u); // every packet of the main source reaches a decoder
    }
    // Destructed before the counts are compared, as the session may still hold decoders, and while
    // the codec log they write to is alive.
    ZetClientMediaSessionDestruct(&session);
    EXPECT_EQ(codec.constructed.load(), codec.destructed.load());
}

} // namespace
