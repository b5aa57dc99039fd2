// The client sender and the send path over loopback UDP: what reaches a plain
// socket on the far side, the answers to NACKs and FIRs, codec selection
// racing on three threads, FEC that the receiver side rebuilds a lost packet
// from, and the shaper's marks. Timers and the monotonic clock are virtual.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Rtp/ZetUlpFecReceiver.h"
#include "support/ZetTestPeer.h"
#include "support/ZetToolRun.h"
#include "support/ZetText2Pcap.h"
#include "ZetClientTestSupport.h"

namespace {

using namespace ZetClientTest;

// What the test encoders saw and how they answer.
struct EncoderLog {
    // Atomic because encoder calls reach the log from several threads at once, as when four
    // threads send while the test thread runs the timers. The tests mostly compare a value read
    // before a step with one read after it, since a session's earlier steps may have counted
    // already.
    std::atomic<int> constructed{0}, destructed{0}, firs{0}, frames{0};
    // The test's answers for SendFrame and IsNackNecessary. They may be flipped between two calls
    // on a living encoder, because the callbacks load them each time.
    std::atomic<bool> acceptFrames{true}, nackUseful{true};
    // Returned by GetPacketCacheSize. It must be set before a codec is selected for the sender
    // whose packet cache is to have that size, which is why NackAnswers stores it ahead of
    // start().
    std::atomic<uint32_t> cacheSize{64};
    // Guards the four vectors. It is not recursive, so the hooks below are run after it has been
    // released: a hook may start a selection whose Construct takes it again on another thread.
    std::mutex mutex;
    std::vector<std::string> created;   // encoderCreated, by payload type
    std::vector<std::string> destroyed; // encoderDestroyed
    std::vector<std::string> built;     // Construct, by payload type
    // Runs inside the encoderCreated callback, while the selection that announced the encoder is
    // still in progress. That is the moment the racing test uses to bring in further selections.
    std::function<void(uint32_t payloadType)> onCreated;
    // Taken by the setters, as an application's encoder takes its own lock
    // (under which the application may read the sender).
    ZetMutex *setterLock = nullptr;
    // The first counter is raised only in builds that define ZET_MUTEX_CHECKS; elsewhere it stays
    // 0 and a check for zero says nothing. The second counts the calls of the three setters
    // together.
    std::atomic<int> settersUnderSenderLock{0}, setterCalls{0};
    std::vector<uint32_t> bitRates; // SetBitRate arguments, under mutex
    // Called after the rate has been recorded and the mutex released, so the hook may take the
    // sender's lock and change its settings.
    std::function<void(ZetEncoderPlugIn *)> onBitRate;
};

// base has to stay the first member: the plug-in interface passes ZetEncoderPlugIn pointers
// around, and LogOf and Destruct cast them back to TestEncoder.
struct TestEncoder {
    ZetEncoderPlugIn base;
    EncoderLog *log;
    ZetAllocator *allocator;
};

// Holds just for encoders made by Construct below, which is what both registered format names in
// this suite use.
EncoderLog *LogOf(ZetEncoderPlugIn *e) { return reinterpret_cast<TestEncoder *>(e)->log; }

// Declared ahead because the two refer to each other: Construct hands the type to the base, and
// the type's table points to Construct.
const ZetEncoderPlugInType *TestEncoderType();

// Shared by the three setters. It notes whether the calling thread holds the sender's lock, then
// takes and at once releases the application's lock if a test set one. That short acquisition is
// enough for a lock-order checker to record an edge from whatever the thread already holds.
void Setter(ZetEncoderPlugIn *e) {
    EncoderLog *log = LogOf(e);
    ++log->setterCalls;
#ifdef ZET_MUTEX_CHECKS
    if (ZetMutexGuard::HeldByThisThread(&e->host->lock))
        ++log->settersUnderSenderLock;
#endif
    if (log->setterLock != nullptr)
        ZetMutexGuard guard(log->setterLock);
}

// Runs when a selection builds an encoder. user is the EncoderLog pointer that SetUp registered
// with the plug-in. The memory comes raw from the allocator, so each member has to be filled in by
// hand before the encoder is returned.
ZetEncoderPlugIn *Construct(const ZetSource *, const ZetMedia *format, ZetClientSender *host, uintptr_t user,
                            ZetAllocator *allocator) {
    auto *e = static_cast<TestEncoder *>(ZetAllocatorAllocate(allocator, sizeof(TestEncoder)));
    ZetEncoderPlugInConstruct(&e->base, TestEncoderType(), format, host);
    e->log = reinterpret_cast<EncoderLog *>(user);
    e->allocator = allocator;
    ++e->log->constructed;
    std::lock_guard<std::mutex> lock(e->log->mutex);
    // Written at construction and not at the announcement, so an encoder that is replaced while it
    // waits shows up in built but not in created.
    e->log->built.push_back(std::to_string(format->payloadType));
    return &e->base;
}

// The table is a function-local static, so it is initialised once even when several threads select
// a codec together, and its address stays the same for each encoder.
const ZetEncoderPlugInType *TestEncoderType() {
    static const ZetEncoderPlugInType type = [] {
        ZetEncoderPlugInType t;
        // Clears the table first, so that an entry not assigned below is a null pointer and not an
        // indeterminate one.
        std::memset(&t, 0, sizeof t);
        t.Construct = Construct;
        // The log is reached through the encoder's own memory, so the count comes before the
        // deallocation. The block goes back to the allocator it was taken from, with the same size
        // as in Construct.
        t.Destruct = [](ZetEncoderPlugIn *instance) {
            auto *e = reinterpret_cast<TestEncoder *>(instance);
            ++e->log->destructed;
            ZetEncoderPlugInDestruct(&e->base);
            ZetAllocatorDeallocate(e->allocator, e, sizeof *e);
        };
        // Counts the frame before answering, so refused frames are in the count too. It produces
        // no packets; the tests create those themselves through send().
        t.SendFrame = [](ZetEncoderPlugIn *e, ZetMediaFrame *) -> ZetBool {
            ++LogOf(e)->frames;
            return LogOf(e)->acceptFrames.load() ? ZET_TRUE : ZET_FALSE;
        };
        t.GetPacketCacheSize = [](ZetEncoderPlugIn *e) { return LogOf(e)->cacheSize.load(); };
        t.IsNackNecessary = [](ZetEncoderPlugIn *e, uint16_t) -> ZetBool {
            return LogOf(e)->nackUseful.load() ? ZET_TRUE : ZET_FALSE;
        };
        t.ProcessFir = [](ZetEncoderPlugIn *e) { ++LogOf(e)->firs; };
        t.Stop = [](ZetEncoderPlugIn *) {};
        t.SetPaused = [](ZetEncoderPlugIn *, uint32_t) {};
        t.SetFrameSize = [](ZetEncoderPlugIn *e, const uint32_t *) { Setter(e); };
        t.SetFrameRate = [](ZetEncoderPlugIn *e, uint32_t) { Setter(e); };
        // The order matters: first the lock check in Setter, then the record under the log's
        // mutex, then the hook with that mutex released. The hook sees the rate already recorded.
        t.SetBitRate = [](ZetEncoderPlugIn *e, uint32_t rate) {
            Setter(e);
            {
                std::lock_guard<std::mutex> lock(LogOf(e)->mutex);
                LogOf(e)->bitRates.push_back(rate);
            }
            if (LogOf(e)->onBitRate)
                LogOf(e)->onBitRate(e);
        };
        return t;
    }();
    return &type;
}

// A plain UDP socket on 127.0.0.1 standing for the far side.
class FarSocket {
  public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back, so
    // test processes running side by side don't collide. The socket is made non-blocking because
    // take() reads until there is nothing left.
    FarSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~FarSocket() { close(fd_); }
    FarSocket(const FarSocket &) = delete;
    FarSocket &operator=(const FarSocket &) = delete;
    uint16_t port() const { return port_; }
    // Empties the socket: the loop ends when recv returns -1 on an empty queue. Tests also call it
    // just to discard what earlier steps sent, so that the next take() counts new packets only.
    // The buffer is far larger than any packet built here; a longer datagram would be cut off.
    std::vector<std::vector<uint8_t>> take() {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buffer[2048];
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            out.emplace_back(buffer, buffer + n);
        return out;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One received RTP packet, parsed.
struct Received {
    ZetRtpHeader header{};
    ZetDataBuffer packet{}, payload{};
    // Parses in the constructor and reports a malformed packet as a test failure there, so the
    // tests can read the fields straight away. The packet buffer is kept for as long as the header
    // and payload parsed from it.
    Received(const std::vector<uint8_t> &bytes, ZetAllocator *allocator) {
        ZetRtpHeaderConstruct(&header, allocator);
        ZetDataBufferConstruct(&packet, bytes.data(), bytes.size(), allocator);
        ZetDataBufferConstruct(&payload, nullptr, 0, allocator);
        EXPECT_TRUE(ZetRtpHeaderParse(&header, &packet, &payload));
    }
    ~Received() {
        ZetDataBufferDestruct(&payload);
        ZetDataBufferDestruct(&packet);
        ZetRtpHeaderDestruct(&header);
    }
    // Returns the payload as a vector so that two packets can be compared with EXPECT_EQ whatever
    // buffers they live in.
    std::vector<uint8_t> body() const { return {payload.data, payload.data + payload.length}; }
};

// The caller owns the result and has to pass it to ZetMediaDestruct. A negative apt means the
// format refers to no other one; 0 can't serve for that, since 0 is a valid payload type and is
// used for PCMU here.
ZetMedia Format(uint32_t payloadType, const char *name, uint32_t clockRate, ZetAllocator *allocator,
                int32_t apt = -1) {
    ZetMedia m;
    ZetMediaConstruct(&m, payloadType, name, allocator);
    m.clockRate = clockRate;
    if (apt >= 0) {
        m.apt = (uint32_t)apt;
        m.aptPresent = ZET_TRUE;
    }
    return m;
}

// 0 is the static RTP payload type of PCMU. The other three lie in the dynamic range from 96 to
// 127, where a number gets its meaning from the negotiated formats.
constexpr uint32_t kVideoPt = 96, kRtxPt = 97, kFecPt = 98, kAudioPt = 0;

class SenderPath : public ModuleSuite {
  protected:
    void SetUp() override {
        // Switches the monotonic clock to virtual time before the session exists, so that no
        // timestamp or timer of the session starts on real time. From here time moves when a test
        // advances the network.
        network_.clock().driveMonotonicTime();
        ASSERT_NE(ZetClientMediaSessionConstruct(&session_, "me@example.org", "Me", ZET_FALSE, nullptr,
                                                 network_.timers(), nullptr, allocator_, &log_),
                  nullptr);
        // Records under the mutex, leaves the block to release it, and then runs the hook. With
        // the mutex still held, a selection started by the hook would block in Construct.
        session_.callbacks.encoderCreated = [](ZetClientMediaSession *, uint32_t, ZetEncoderPlugIn *e, void *,
                                               void *) {
            EncoderLog *log = LogOf(e);
            {
                std::lock_guard<std::mutex> lock(log->mutex);
                log->created.push_back(std::to_string(e->format.payloadType));
            }
            if (log->onCreated)
                log->onCreated(e->format.payloadType);
        };
        session_.callbacks.encoderDestroyed = [](ZetClientMediaSession *, uint32_t, ZetEncoderPlugIn *e, void *,
                                                 void *) {
            std::lock_guard<std::mutex> lock(LogOf(e)->mutex);
            LogOf(e)->destroyed.push_back(std::to_string(e->format.payloadType));
        };
        // Gives the session one local connection per media type. The far side is still unknown
        // afterwards, so a frame sent now is answered with 2 until connect() has run.
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_APPLICATION}) {
            ZetConnection local;
            Describe(&local, type, network_.udp(), allocator_);
            ASSERT_NE(ZetClientMediaSessionAddMediaConnection(&session_, &local), nullptr);
            ZetConnectionDestruct(&local);
        }
        const uintptr_t user = reinterpret_cast<uintptr_t>(&log_);
        // Encoders are looked up by format name, not by payload type, so the racing test can use
        // 96, 100, 101 and 102 as four different formats that all build the same kind of encoder.
        ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "H264-SVC", TestEncoderType(), user));
        ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session_, "PCMU", TestEncoderType(), user));
        ZetMedia fec = Format(kFecPt, "ulpfec", 90000, allocator_);
        ASSERT_TRUE(ZetClientMediaSessionSetFecFormat(&session_, ZET_MEDIA_TYPE_VIDEO, &fec));
        ZetMediaDestruct(&fec);
        // Both rates are high enough that the handful of small packets a test sends has left
        // within one drain(). Audio gets no target and is not started, because it bypasses the
        // shaper.
        ZetRateShaperGroupSetTargetRate(&session_.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, 20000000);
        ZetRateShaperGroupSetTargetRate(&session_.rateShaperGroup, ZET_MEDIA_TYPE_APPLICATION, 20000000);
        ZetRateShaperGroupStart(&session_.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO);
        ZetRateShaperGroupStart(&session_.rateShaperGroup, ZET_MEDIA_TYPE_APPLICATION);
    }
    void TearDown() override { ZetClientMediaSessionDestruct(&session_); }

    // The far side's descriptions: our packets go to the plain sockets.
    void connect(bool withRtx = true) {
        // Each media type gets its own RTP socket, found by using the type as index, while the
        // three share one RTCP socket that no test reads. It may be called again during a test, as
        // NackAnswers does for each case.
        ZetVector_ZetConnection remotes;
        ZetVector_ZetConnectionConstructDefault(&remotes, allocator_);
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_APPLICATION}) {
            ZetConnection c;
            ZetConnectionConstruct(&c, type + 1, type, ZET_CONNECTION_PROFILE_AVPF, allocator_);
            for (uint32_t component : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
                ZetComponent k;
                ZetComponentConstruct(&k, component, nullptr, allocator_);
                const uint16_t port = component == ZET_COMPONENT_TYPE_RTP ? rtp_[type].port() : rtcp_.port();
                const std::string text = "127.0.0.1:" + std::to_string(port);
                ZetTransportAddress a;
                ZetTransportAddressConstructFromString(&a, network_.udp(), text.c_str(), (uint32_t)text.size());
                a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
                ZetComponentAddAddress(&k, &a);
                ZetTransportAddressDestruct(&a);
                ZetConnectionAddComponent(&c, &k);
                ZetComponentDestruct(&k);
            }
            ZetVector_ZetMedia formats;
            ZetVector_ZetMediaConstructDefault(&formats, allocator_);
            std::vector<ZetMedia> list;
            if (type == ZET_MEDIA_TYPE_AUDIO) {
                list.push_back(Format(kAudioPt, "PCMU", 8000, allocator_));
            } else {
                // Application data uses the same video format and RTX type as video, which is why
                // start() needs to tell apart audio from the rest only.
                list.push_back(Format(kVideoPt, "H264-SVC", 90000, allocator_));
                if (withRtx)
                    list.push_back(Format(kRtxPt, "rtx", 90000, allocator_, kVideoPt));
            }
            for (ZetMedia &m : list) {
                ZetVector_ZetMediaPushBack(&formats, &m);
                ZetMediaDestruct(&m);
            }
            ZetConnectionSetReceiveMedia(&c, &formats);
            ZetVector_ZetMediaDestruct(&formats);
            ZetVector_ZetConnectionPushBack(&remotes, &c);
            ZetConnectionDestruct(&c);
        }
        ZetClientMediaSessionSetRemoteConnections(&session_, &remotes, ZET_FALSE);
        ZetVector_ZetConnectionDestruct(&remotes);
        // The descriptions alone don't make a connection usable for sending; it has to be enabled
        // as well. The loop relies on the three media types being the indexes 0 to 2.
        for (uint32_t type = 0; type < 3; ++type)
            ZetMediaConnectionEnable(session_.connections[type].load());
    }

    // A registered, started source with an encoder for the negotiated format.
    // A registered source's sender, without an encoder yet.
    ZetClientSender *registered(ZetMediaType type, uint32_t id, uint32_t secondary = 0, const char *name = "") {
        Source source(allocator_, type, id, secondary, name);
        uint32_t status = 99;
        ZetClientSender *sender = ZetClientMediaSessionRegisterLocalSource(&session_, source.get(), nullptr, &status);
        EXPECT_NE(sender, nullptr);
        return sender;
    }
    // Registers, selects the codec, then enables the sender in that order, so an encoder is in
    // place before frames are accepted. The flag is set under the sender's lock because other
    // threads may read it. Called before connect(), it leaves the sender without an RTX format.
    ZetClientSender *start(ZetMediaType type, uint32_t id, uint32_t secondary = 0) {
        ZetClientSender *sender = registered(type, id, secondary, "camera");
        ZetMedia format = type == ZET_MEDIA_TYPE_AUDIO ? Format(kAudioPt, "PCMU", 8000, allocator_)
                                                       : Format(kVideoPt, "H264-SVC", 90000, allocator_);
        EXPECT_TRUE(ZetClientSenderSelectCodec(sender, &format));
        ZetMediaDestruct(&format);
        ZetMutexGuard guard(&sender->lock);
        sender->enabled = ZET_TRUE;
        return sender;
    }

    // The defaults describe an ordinary cached video packet: 3000 ticks of a 90 kHz clock are 1/30
    // s. Audio tests pass 160 instead, which is 20 ms at 8000 Hz. drop is copied to the packet's
    // priority.
    struct Packet {
        uint32_t increment = 3000;
        bool intra = false, start = false, cache = true, protect = false, closeFec = false;
        uint32_t length = 100;
        uint8_t fill = 0;
        uint8_t drop = 0;
    };
    // Plays the part of an encoder handing over one finished packet. It returns the size on the
    // network: for 100 payload bytes 12 (RTP header) + 100 + 28 (IPv4 and UDP headers) = 140. Each
    // packet carries the marker, so each one ends a frame.
    uint32_t send(ZetClientSender *sender, const Packet &p) {
        ZetEncodedFrameInfo info{};
        info.timestampIncrement = p.increment;
        info.marker = 1;
        info.fecProtect = p.protect;
        info.fecGroupEnd = p.closeFec;
        info.captureTime = ZetTimeGetCurrentMonotonicTime();
        info.cache = p.cache;
        info.intraSlice = p.intra;
        info.idrStart = p.start;
        info.sendClass = 1;
        info.priority = p.drop;
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, nullptr, p.length, allocator_);
        // The bytes count up from fill and wrap at 256. Packets with different fills have
        // different payloads, so a mix-up between two packets shows in a comparison.
        for (uint32_t i = 0; i < p.length; ++i)
            payload.data[i] = (uint8_t)(p.fill + i);
        // Fetching the encoder takes a reference that has to be given back after the call. It
        // keeps the encoder alive if a codec selection on another thread replaces it meanwhile.
        ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
        const uint32_t bytes = ZetEncoderPlugInSendEncodedFrame(encoder, &payload, &info, 0, ZET_FALSE);
        ZetClientSenderReleaseEncoderReference(sender, encoder);
        ZetDataBufferDestruct(&payload);
        return bytes;
    }
    // Lets the shaper's timer run for 100 ms of virtual time. Those 100 ms count for everything
    // else on the clock too: the NACK and FIR windows, the rate trackers and the FEC timestamp.
    void drain() { network_.advance(100 * kMs); }
    // Compares the start of the message, so a test can leave out the numbers that follow. Entries
    // from before the last capture_.clear() are gone.
    bool logged(ZetLogLevel level, const std::string &prefix) {
        for (const auto &e : capture_.entries())
            if (e.level == level && e.message.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    std::vector<std::vector<uint8_t>> take(ZetMediaType type) { return rtp_[type].take(); }

    // The allocator is declared first and so destroyed last, after the network that was built on
    // it. The session itself ends in TearDown, while the members it points to, such as log_ and
    // the network's timers, still exist.
    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture capture_;
    EncoderLog log_;
    FarSocket rtp_[3], rtcp_;
    ZetClientMediaSession session_{};
};

// Every answer of the session's SendFrame, in the order the checks are made.
TEST_F(SenderPath, SendFrameAnswers) {
    // Only the kind and the two format words matter: the words come back as width and height in
    // the statistics below, and the test encoder doesn't look at the frame.
    ZetMediaFrame video{};
    video.head.mediaKind = ZET_MEDIA_KIND_VIDEO;
    video.head.formatWord1 = 640;
    video.head.formatWord2 = 360;
    ZetClientSender *camera = start(ZET_MEDIA_TYPE_VIDEO, 10);
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 999, &video), 1u) << "unknown source";
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 10, &video), 2u) << "connection not ready";
    connect();
    // This source has an encoder and a ready connection, so the cleared flag is the one thing left
    // that can stop its frame.
    ZetClientSender *idle = start(ZET_MEDIA_TYPE_VIDEO, 11);
    {
        ZetMutexGuard guard(&idle->lock);
        idle->enabled = ZET_FALSE;
    }
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 11, &video), 3u) << "not started";
    {
        ZetMutexGuard guard(&camera->lock);
        camera->paused = ZET_TRUE;
    }
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 10, &video), 4u) << "paused";
    {
        ZetMutexGuard guard(&camera->lock);
        camera->paused = ZET_FALSE;
    }
    // Registered without a codec selection. payloadType is then 255, and with the sender enabled
    // the frame gets past the earlier checks and ends at the missing encoder.
    Source bare(allocator_, ZET_MEDIA_TYPE_VIDEO, 12);
    uint32_t status = 99;
    ZetClientSender *noEncoder = ZetClientMediaSessionRegisterLocalSource(&session_, bare.get(), nullptr, &status);
    ASSERT_NE(noEncoder, nullptr);
    EXPECT_EQ(noEncoder->payloadType, 255);
    {
        ZetMutexGuard guard(&noEncoder->lock);
        noEncoder->enabled = ZET_TRUE;
    }
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 12, &video), 5u) << "no encoder";
    log_.acceptFrames = false;
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 10, &video), 6u) << "refused";
    log_.acceptFrames = true;
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 10, &video), 0u) << "accepted";
    ZetClientSenderStatistics statistics;
    ZetClientSenderGetStatistics(camera, &statistics);
    EXPECT_EQ(statistics.width, 640u);
    EXPECT_EQ(statistics.height, 360u);
    // Source 10 was offered four frames, answered 2, 4, 6 and 0 in turn, and three of them are in
    // the rate.
    EXPECT_EQ(statistics.inputFrameRate, 3u) << "every frame the sender was handed counts, refused or not";
    start(ZET_MEDIA_TYPE_AUDIO, 13);
    // The connection is removed after the source was started. Audio has no other connection to go
    // to, unlike application data, which SendPathCases shows moving to the video connection.
    ASSERT_TRUE(ZetClientMediaSessionRemoveMediaConnection(&session_, ZET_MEDIA_TYPE_AUDIO));
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 13, &video), 7u) << "no connection";
}

// Audio leaves at once, numbered on from the template, with the energy element
// of the last frame under the negotiated id: voice bit and -dBFS.
TEST_F(SenderPath, AudioGoesOutAtOnceWithItsEnergy) {
    connect();
    // Written straight into the connection in place of a negotiation. It has to be set before the
    // packets are sent, since it ends up in each one's header extension.
    session_.connections[ZET_MEDIA_TYPE_AUDIO].load()->energyId = 3;
    ZetClientSender *microphone = start(ZET_MEDIA_TYPE_AUDIO, 20);
    // A square wave of amplitude 4096: mean square 2^24, 10 log10(2^24) = 72.2 dB, floor 72 - 96 = -24 dBFS.
    ZetPcmFrame pcm;
    ZetPcmFrameConstruct(&pcm, 16, 8000, 1, allocator_);
    std::vector<int16_t> samples(160);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i & 1) != 0 ? 4096 : -4096;
    ZetDataBuffer block;
    ZetDataBufferConstruct(&block, samples.data(), samples.size() * 2, allocator_);
    ZetPcmFrameSetDataBuffer(&pcm, (uint32_t)samples.size(), &block);
    ZetDataBufferDestruct(&block);
    ZetMediaFrame frame;
    ZetMediaFrameConstructAudio(&frame, &pcm, 0, 0, allocator_);
    // This call measures the energy and leaves it in the frame. The test encoder emits nothing for
    // it, so the packets that carry the level are sent separately below.
    EXPECT_EQ(ZetClientMediaSessionSendFrame(&session_, 20, &frame), 0u);
    EXPECT_EQ(frame.energy, -24);
    ZetMediaFrameDestruct(&frame);
    ZetPcmFrameDestruct(&pcm);
    // The template holds the number and timestamp used last, so the first packet after this point
    // has first + 1 and ts + 160.
    const uint16_t first = microphone->rtpHeader.header.sequenceNumber;
    const uint32_t ts = microphone->rtpHeader.header.timestamp;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(send(microphone, {.increment = 160, .length = 160}), 12u + 8 + 160 + 28);
    // No drain() is needed: audio doesn't wait in the shaper, so its packets are there without
    // virtual time having to pass.
    network_.pump();
    const auto packets = take(ZET_MEDIA_TYPE_AUDIO);
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) {
        Received r(packets[i], allocator_);
        EXPECT_EQ(r.header.ssrc, 20u);
        EXPECT_EQ(r.header.payloadType, kAudioPt);
        EXPECT_EQ(r.header.sequenceNumber, (uint16_t)(first + 1 + i));
        EXPECT_EQ(r.header.timestamp, ts + 160 * (uint32_t)(i + 1));
        // One-byte form: id 3, length 1; then V=1 and level 24; padded to a word.
        const std::vector<uint8_t> words(packets[i].begin() + 12, packets[i].begin() + 20);
        // 0xBE 0xDE marks the one-byte form and 0x0001 is its length in words. 0x30 is id 3 in the
        // upper four bits and length minus one, 0, in the lower. 0x80 | 24 is 0x98.
        EXPECT_EQ(words, (std::vector<uint8_t>{0xBE, 0xDE, 0x00, 0x01, 0x30, 0x80 | 24, 0x00, 0x00}));
    }
    ZetClientSenderStatistics statistics;
    ZetClientSenderGetStatistics(microphone, &statistics);
    EXPECT_EQ(statistics.packetsSent, 3u);
    // 3 x 160 bytes: the RTP header and the 8 bytes of extension are not counted as payload.
    EXPECT_EQ(statistics.payloadBytes, 480u);
    EXPECT_EQ(statistics.sentFrameRate, 3u);
}

// A NACK storm: retransmissions stop once those of the last second pass the
// target bit rate, NACK-forced intra frames come once per 2 x RTT, and each
// INFO text is written once per source and second, the rest at DEBUG.
TEST_F(SenderPath, NackStormLimits) {
    connect();
    ZetClientSender *sender = start(ZET_MEDIA_TYPE_VIDEO, 90, 91);
    {
        ZetMutexGuard guard(&sender->lock);
        // Set low on purpose so that the limit is reached within the twelve NACKs below. It
        // doesn't slow the first twenty packets, which are paced by the shaper's own target.
        sender->bitRate = 8000;
    }
    const uint16_t first = (uint16_t)(sender->rtpHeader.header.sequenceNumber + 1);
    for (int i = 0; i < 20; ++i)
        send(sender, {});
    drain();
    take(ZET_MEDIA_TYPE_VIDEO);
    capture_.clear();
    // Twelve different packets, so the rule against resending the same one within an RTT plays no
    // part. After seven resends the sum is 7 x 1136 = 7952 bits, still below 8000, so an eighth
    // goes out; at 9088 the remaining four are held back.
    for (int i = 0; i < 12; ++i)
        ZetClientSenderProcessNack(sender, (uint16_t)(first + i));
    drain();
    // Each RTX packet is (12 + 2 + 100 + 28) x 8 = 1136 bits: the eighth passes 8000 bit/s.
    EXPECT_EQ(take(ZET_MEDIA_TYPE_VIDEO).size(), 8u);
    // "Received NACK for packet %i for source %u", nothing after it.
    auto received = [](const std::string &m) {
        // Accepts a message just when digits alone stand between head and tail and nothing follows
        // the source. Lines that add an outcome after the source are thus left out of the counts.
        const std::string head = "Received NACK for packet ", tail = " for source 90";
        return m.rfind(head, 0) == 0 && m.size() > head.size() + tail.size() &&
               m.compare(m.size() - tail.size(), tail.size(), tail) == 0 &&
               m.find_first_not_of("0123456789", head.size()) == m.size() - tail.size();
    };
    size_t info = 0, debug = 0;
    for (const auto &e : capture_.entries())
        if (received(e.message))
            (e.level == ZET_LOG_LEVEL_INFO ? info : debug) += 1;
    EXPECT_EQ(info, 1u);
    EXPECT_EQ(debug, 11u);

    const int firs = log_.firs.load();
    // 2000 numbers back is far outside the 64 packets of the cache, so the packet can't be resent
    // and an intra frame is asked for. The second such NACK arrives at the same instant and falls
    // within the window.
    ZetClientSenderProcessNack(sender, (uint16_t)(first - 2000));
    ZetClientSenderProcessNack(sender, (uint16_t)(first - 2001));
    EXPECT_EQ(log_.firs.load() - firs, 1) << "one intra frame per 2 x RTT";
    // One millisecond past the window of 2 x 50 ms, the RTT that applies here.
    network_.advance(101 * kMs);
    ZetClientSenderProcessNack(sender, (uint16_t)(first - 2002));
    EXPECT_EQ(log_.firs.load() - firs, 2);
}

// The answers to a NACK, one source per case: 12 packets sent (the first a
// stream start), then NACKs for one of them.
TEST_F(SenderPath, NackAnswers) {
    // The defaults describe a normal RTX resend of the third packet; each row changes just what
    // its case is about. intra and resent are the numbers of forced intra frames and of packets
    // expected on the wire.
    struct Case {
        const char *name;
        uint32_t cacheSize = 64;
        bool cacheFlag = true, useful = true, beforeDrain = false, rtx = true;
        int offset = 2; // from the first packet sent
        ZetTime age = 0;
        int nacks = 1;
        int intra = 0, resent = 0;
        const char *line;
    };
    // The plain resend has to stay first. It needs a selection made before the session knows the
    // far side's "rtx" format, and once any case has called connect() the session knows it. In the
    // cache case, twelve packets in a cache of 8 have pushed out the first.
    const Case cases[] = {
        {.name = "plain resend", .rtx = false, .resent = 1, .line = "Not using RTX for sending retx packets"},
        {.name = "before the stream start", .offset = -1, .line = "Received NACK for packet"},
        {.name = "older than the cache's span", .cacheSize = 8, .offset = 0, .intra = 1,
         .line = "Received NACK for packet"},
        {.name = "first sent over 5 s ago", .age = 6 * kSecond, .intra = 1, .line = "NACK-ed packet"},
        {.name = "within one RTT of its resend", .nacks = 2, .resent = 1,
         .line = "Ignoring NACK for packet"},
        {.name = "waiting in the shaper", .beforeDrain = true, .line = "Ignoring NACK for packet"},
        {.name = "tracked only", .cacheFlag = false, .line = "Ignoring NACK for packet"},
        {.name = "encoder says no", .useful = false, .line = "Ignoring NACK for packet"},
        {.name = "RTX", .resent = 1, .line = "Received NACK for packet"},
    };
    uint32_t id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two numbers per case, for the primary and the secondary SSRC. A new source each time
        // also starts with a fresh INFO allowance, which is once per source and second; with one
        // shared source the later lines would go to DEBUG.
        id += 2;
        log_.cacheSize = c.cacheSize;
        log_.nackUseful = c.useful;
        // A source selected before the far side's formats are known (the first case) has no "rtx" format.
        if (c.rtx)
            connect();
        ZetClientSender *sender = start(ZET_MEDIA_TYPE_VIDEO, id, id + 1);
        // For the first case this is the call that makes sending possible at all; for the others
        // it repeats what was done before the selection.
        connect();
        EXPECT_EQ(sender->rtxFormat != nullptr, c.rtx);
        const uint16_t first = (uint16_t)(sender->rtpHeader.header.sequenceNumber + 1);
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 12; ++i)
            send(sender, {.start = i == 0, .cache = c.cacheFlag, .fill = (uint8_t)(i * 16)});
        if (!c.beforeDrain) {
            drain();
            sent = take(ZET_MEDIA_TYPE_VIDEO);
            ASSERT_EQ(sent.size(), 12u);
        }
        // Zero except in the case about age, where 6 s take the packet past the 5 s limit while it
        // is still in the cache.
        network_.advance(c.age);
        const int firs = log_.firs.load();
        capture_.clear();
        const auto nacked = (uint16_t)(first + c.offset);
        for (int n = 0; n < c.nacks; ++n)
            ZetClientSenderProcessNack(sender, nacked);
        EXPECT_TRUE(logged(ZET_LOG_LEVEL_INFO, c.line));
        drain();
        auto out = take(ZET_MEDIA_TYPE_VIDEO);
        // Here the twelve originals leave only in the drain after the NACK. They are taken off the
        // front so that whatever remains would be a resend; the minimum keeps the range valid if
        // fewer arrived.
        if (c.beforeDrain)
            out.erase(out.begin(), out.begin() + std::min<size_t>(12, out.size()));
        EXPECT_EQ(log_.firs.load() - firs, c.intra);
        ASSERT_EQ((int)out.size(), c.resent);
        if (c.resent == 1) {
            Received again(out[0], allocator_);
            Received original(sent[c.offset], allocator_);
            if (c.rtx) {
                // RFC 4588: secondary SSRC, the RTX type, the original timestamp, then the OSN and the payload.
                EXPECT_EQ(again.header.ssrc, id + 1);
                EXPECT_EQ(again.header.payloadType, kRtxPt);
                EXPECT_EQ(again.header.timestamp, original.header.timestamp);
                // The original sequence number in network byte order: 0x1234 would give the bytes
                // 0x12 and 0x34.
                std::vector<uint8_t> expected = {(uint8_t)(nacked >> 8), (uint8_t)nacked};
                const auto body = original.body();
                expected.insert(expected.end(), body.begin(), body.end());
                EXPECT_EQ(again.body(), expected);
            } else {
                EXPECT_EQ(again.header.ssrc, id);
                // Without RTX the packet goes out again as it was, with its own SSRC and sequence
                // number, so the receiver sees an ordinary late packet.
                EXPECT_EQ(again.header.sequenceNumber, nacked);
                EXPECT_EQ(again.body(), original.body());
            }
            ZetClientSenderStatistics statistics;
            ZetClientSenderGetStatistics(sender, &statistics);
            EXPECT_EQ(statistics.packetsRetransmitted, 1u);
            // Also 1 in the case with two NACKs: the one ignored within the RTT is not counted.
            EXPECT_EQ(statistics.packetsNacked, 1u);
        }
        ZetClientMediaSessionUnregisterLocalSource(&session_, id);
    }
}

// FIRs: a repeat of the same number within 2 x RTT (50 ms floor) is ignored,
// a later one or a new number forces an intra frame, and so does nothing while
// intra packets wait in the shaper or the source is not started.
TEST_F(SenderPath, FirAnswers) {
    connect();
    ZetClientSender *sender = start(ZET_MEDIA_TYPE_VIDEO, 40);
    struct Step {
        const char *name;
        ZetTime wait;
        uint8_t seq;
        int intra;
    };
    // The waits add up, so the steps happen at 0, 0, 100, 101 and 101 ms. At exactly 100 ms the
    // repeat is still inside the window; at 101 ms it is outside. The last step comes right after
    // an accepted FIR and passes because its number is new.
    const Step steps[] = {
        {"first", 0, 1, 1},
        {"repeat at once", 0, 1, 0},
        {"repeat at 100 ms (2 x 50 ms)", 100 * kMs, 1, 0},
        {"repeat after the window", 1 * kMs, 1, 1},
        {"new number at once", 0, 2, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        network_.advance(s.wait);
        const int before = log_.firs.load();
        ZetClientSenderProcessFir(sender, s.seq);
        EXPECT_EQ(log_.firs.load() - before, s.intra);
    }
    // Intra packets waiting in the shaper.
    send(sender, {.intra = true, .start = true});
    EXPECT_EQ(sender->queuedIntraPackets, 1u);
    int before = log_.firs.load();
    // 9 is a new number and would force an intra frame by the rule above; the queued intra packet
    // is what stops it.
    ZetClientSenderProcessFir(sender, 9);
    EXPECT_EQ(log_.firs.load(), before);
    EXPECT_TRUE(logged(ZET_LOG_LEVEL_INFO, "Ignoring FIR Request ssrc:40 seq:9: 1 Intra slices already queued"));
    drain();
    EXPECT_EQ(sender->queuedIntraPackets, 0u);
    {
        ZetMutexGuard guard(&sender->lock);
        sender->enabled = ZET_FALSE;
    }
    ZetClientSenderProcessFir(sender, 10);
    EXPECT_EQ(log_.firs.load(), before);
    ZetClientSenderStatistics statistics;
    ZetClientSenderGetStatistics(sender, &statistics);
    // The accepted ones: the first, the repeat after the window and the new number. The two early
    // repeats and numbers 9 and 10 are not counted.
    EXPECT_EQ(statistics.firsReceived, 3u);
}

// Selections racing on four threads: each arrives while the one before is
// being announced. They install in order; the one in between is created,
// announced and destroyed; one replaced while it waited is never announced.
TEST_F(SenderPath, SelectionsRacingInstallInOrder) {
    connect();
    ZetClientSender *sender = registered(ZET_MEDIA_TYPE_VIDEO, 50);
    ASSERT_NE(sender, nullptr);
    // Selects on a thread of its own and waits for it to return. Called from within onCreated,
    // this also shows that a selection doesn't wait for the one being announced: if it did, the
    // two would wait for each other forever.
    auto select = [&](uint32_t payloadType) {
        std::thread([&, payloadType] {
            ZetMedia format = Format(payloadType, "H264-SVC", 90000, allocator_);
            EXPECT_TRUE(ZetClientSenderSelectCodec(sender, &format));
            ZetMediaDestruct(&format);
        }).join();
    };
    // While 96 is announced, 100 arrives and is left pending. The thread that selected 96 goes on
    // to install and announce 100; during that, 101 becomes pending and 102 takes its place. 102
    // is then installed, and its announcement starts nothing more.
    log_.onCreated = [&](uint32_t payloadType) {
        if (payloadType == 96) {
            select(100);
        } else if (payloadType == 100) {
            select(101);
            select(102);
        }
    };
    select(96);
    log_.onCreated = nullptr;
    EXPECT_EQ(log_.built, (std::vector<std::string>{"96", "100", "101", "102"}));
    EXPECT_EQ(log_.created, (std::vector<std::string>{"96", "100", "102"}));
    EXPECT_EQ(log_.destroyed, (std::vector<std::string>{"96", "100"}));
    // 96 and 100 after they had been installed, and 101 while it waited. 102 is still in use.
    EXPECT_EQ(log_.destructed.load(), 3);
    EXPECT_EQ(sender->payloadType, 102);
    EXPECT_FALSE(sender->switching);
    EXPECT_EQ(sender->pendingEncoder, nullptr);
    EXPECT_EQ(ZetRtpPacketCacheGetSize(&sender->packetCache), 64u);
    // The same format again creates nothing.
    ZetMedia same = Format(102, "H264-SVC", 90000, allocator_);
    EXPECT_TRUE(ZetClientSenderSelectCodec(sender, &same));
    ZetMediaDestruct(&same);
    // Still the four from above: selecting the format already in use returns success without
    // building an encoder.
    EXPECT_EQ(log_.constructed.load(), 4);
}

// A selection configures its encoder without the sender's lock: the
// encoder's setters take the application's lock, under which another thread
// takes a sender reference (statistics), so a setter under the sender's lock
// closes a lock-order cycle (ThreadSanitizer) that can deadlock. Settings
// changed meanwhile are applied again before the encoder is installed.
TEST_F(SenderPath, SelectionConfiguresTheEncoderOutsideTheSenderLock) {
    connect();
    ZetClientSender *sender = registered(ZET_MEDIA_TYPE_VIDEO, 52);
    ASSERT_NE(sender, nullptr);
    ZetMutex application;
    ASSERT_NE(ZetMutexConstruct(&application), nullptr);
    // Teaches the lock-order checker the application's order: its own lock first, then the
    // sender's. The thread is joined before the selection starts, so the test can't really
    // deadlock; the opposite order would be reported from the recorded edges.
    std::thread([&] {
        ZetMutexGuard guard(&application);
        ZetClientSenderAddReference(sender);
        ZetClientSenderRemoveReference(sender);
    }).join();
    log_.setterLock = &application;
    // A reallocation while the first settings are applied: the encoder gets the new rate before it is installed.
    bool reallocated = false;
    // Acts on the first call only, since the second pass of settings runs through this hook again
    // and would otherwise change the rate without end. It changes the rate the way a reallocation
    // would, under the sender's lock, while no encoder is installed yet.
    log_.onBitRate = [&](ZetEncoderPlugIn *) {
        if (std::exchange(reallocated, true))
            return;
        ZetMutexGuard guard(&sender->lock);
        EXPECT_EQ(sender->encoder, nullptr);
        sender->bitRate = 800000;
    };
    {
        // Size, frame rate and bit rate are all given so that a configuration pass calls each of
        // the three setters.
        ZetMutexGuard guard(&sender->lock);
        sender->width = 640;
        sender->height = 360;
        sender->frameRate = 30;
        sender->bitRate = 500000;
    }
    std::thread([&] {
        ZetMedia format = Format(96, "H264-SVC", 90000, allocator_);
        EXPECT_TRUE(ZetClientSenderSelectCodec(sender, &format));
        ZetMediaDestruct(&format);
    }).join();
    log_.setterLock = nullptr;
    log_.onBitRate = nullptr;
    EXPECT_EQ(log_.bitRates, (std::vector<uint32_t>{500000, 800000}));
    // Two passes of three setters: the first with 500000, the second because the rate had changed
    // to 800000 in the meantime.
    EXPECT_EQ(log_.setterCalls.load(), 6);
    EXPECT_EQ(log_.settersUnderSenderLock.load(), 0);
    EXPECT_EQ(sender->payloadType, 96);
    EXPECT_FALSE(sender->switching);
    EXPECT_EQ(ZetRtpPacketCacheGetSize(&sender->packetCache), 64u);
    ZetMutexDestruct(&application);
}

// FEC on the secondary SSRC: the first FEC packet has the template's
// timestamp, the next one the elapsed FEC clock; RTX numbers on after them.
// The payload written as the FEC packet left the shaper equals one written at
// once from the packets as they went out, and the receiver side rebuilds a
// lost packet from it.
TEST_F(SenderPath, FecProtectsOnTheSecondarySsrc) {
    connect();
    ZetClientSender *sender = start(ZET_MEDIA_TYPE_VIDEO, 60, 61);
    // The format comes from the session's "ulpfec" entry made in SetUp, not from the far side's
    // list in connect(), which has none.
    ASSERT_NE(sender->fecFormat, nullptr);
    {
        ZetMutexGuard guard(&sender->lock);
        sender->fecEnabled = ZET_TRUE;
    }
    // Read before anything is sent, because the FEC packets move the secondary template on.
    const uint32_t fecTs = sender->secondaryRtpHeader.header.timestamp;
    const uint16_t fecSeq = sender->secondaryRtpHeader.header.sequenceNumber;
    // Different lengths on purpose: the shorter packets have to be padded for the parity, and the
    // packet rebuilt below is the longest, so its length has to be recovered as well as its bytes.
    const uint32_t lengths[4] = {100, 80, 120, 60};
    // The last packet closes the group, which makes the sender produce one FEC packet over the
    // four. It is queued behind them and so arrives fifth.
    for (int i = 0; i < 4; ++i)
        send(sender, {.protect = true, .closeFec = i == 3, .length = lengths[i], .fill = (uint8_t)(i * 50)});
    drain();
    auto first = take(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_EQ(first.size(), 5u);
    // Held by pointer, so that a growing vector moves pointers and not the structs, whose
    // destructors release the buffers.
    std::vector<std::unique_ptr<Received>> media;
    for (int i = 0; i < 4; ++i) {
        media.push_back(std::make_unique<Received>(first[i], allocator_));
        EXPECT_EQ(media.back()->header.ssrc, 60u);
    }
    Received fec(first[4], allocator_);
    EXPECT_EQ(fec.header.ssrc, 61u);
    EXPECT_EQ(fec.header.payloadType, kFecPt);
    EXPECT_EQ(fec.header.sequenceNumber, (uint16_t)(fecSeq + 1));
    EXPECT_EQ(fec.header.timestamp, fecTs);

    // Written at once from what went out.
    ZetUlpFecSender direct;
    ZetUlpFecSenderConstruct(&direct, allocator_);
    ZetList_ZetSharedPtr protecting, completed;
    ZetList_ZetSharedPtrConstructDefault(&protecting, allocator_);
    ZetList_ZetSharedPtrConstructDefault(&completed, allocator_);
    // Feeds a second FEC sender with the headers and payloads as received. Its result can match
    // the one on the wire only if the sender protected the packets in the form in which they
    // finally went out.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ZetUlpFecSenderAddMediaPacket(&direct, &media[i]->header, &media[i]->payload, i == 3, nullptr,
                                                  &completed));
    ASSERT_EQ(ZetList_ZetSharedPtrSize(&completed), 1u);
    ZetDataBuffer written;
    ZetDataBufferConstruct(&written, nullptr, 0, allocator_);
    ASSERT_TRUE(ZetUlpFecPacketWrite(
        static_cast<ZetUlpFecPacket *>(ZetSharedPtrGet(&ZetList_ZetSharedPtrBegin(&completed)->value)), &written,
        allocator_));
    EXPECT_EQ(std::vector<uint8_t>(written.data, written.data + written.length), fec.body());
    ZetDataBufferDestruct(&written);
    ZetList_ZetSharedPtrDestruct(&completed);
    ZetList_ZetSharedPtrDestruct(&protecting);
    ZetUlpFecSenderDestruct(&direct);

    // Packet 3 lost: rebuilt from the others and the FEC packet.
    struct Rebuilt {
        int count = 0;
        std::vector<uint8_t> payload;
        uint16_t seq = 0;
        uint32_t ts = 0;
    } rebuilt;
    ZetUlpFecReceiver receiver;
    // The receiver is set up for the primary SSRC, the stream being repaired. It hands over a
    // rebuilt packet through the callback, which copies the parts to compare because the header
    // and payload pointers are good for the call.
    ASSERT_NE(ZetUlpFecReceiverConstruct(
                  &receiver, 60, 48,
                  [](ZetUlpFecReceiver *, void *user, const ZetRtpHeader *h, const ZetDataBuffer *p) {
                      auto *r = static_cast<Rebuilt *>(user);
                      ++r->count;
                      r->payload.assign(p->data, p->data + p->length);
                      r->seq = h->sequenceNumber;
                      r->ts = h->timestamp;
                  },
                  &rebuilt, allocator_),
              nullptr);
    // Index 2 is withheld. One FEC packet can make up for one missing packet of its group, so the
    // other three have to be there.
    for (int i : {0, 1, 3})
        ZetUlpFecReceiverMediaPacketReceived(&receiver, &media[i]->header, &media[i]->payload);
    ZetUlpFecReceiverFecPacketReceived(&receiver, &fec.payload);
    EXPECT_EQ(rebuilt.count, 1);
    EXPECT_EQ(rebuilt.seq, media[2]->header.sequenceNumber);
    EXPECT_EQ(rebuilt.ts, media[2]->header.timestamp);
    EXPECT_EQ(rebuilt.payload, media[2]->body());
    ZetUlpFecReceiverDestruct(&receiver);

    // Together with the drain() after the first group this puts 200 ms between the two groups: 0.2
    // x 90000 = 18000 ticks.
    network_.advance(100 * kMs);
    for (int i = 0; i < 2; ++i)
        send(sender, {.protect = true, .closeFec = i == 1});
    drain();
    auto second = take(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_EQ(second.size(), 3u);
    Received fec2(second[2], allocator_);
    EXPECT_EQ(fec2.header.sequenceNumber, (uint16_t)(fecSeq + 2));
    EXPECT_EQ(fec2.header.timestamp, fecTs + 18000) << "200 ms (a drain and a wait) of a 90 kHz clock";
    // The resend uses the secondary SSRC as well, so it gets the number after the two FEC packets,
    // fecSeq + 3.
    ZetClientSenderProcessNack(sender, media[0]->header.sequenceNumber);
    drain();
    auto rtx = take(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_EQ(rtx.size(), 1u);
    Received resent(rtx[0], allocator_);
    EXPECT_EQ(resent.header.ssrc, 61u);
    EXPECT_EQ(resent.header.sequenceNumber, (uint16_t)(fecSeq + 3)) << "FEC and RTX share one numbering";
    EXPECT_EQ(sender->secondaryRtpHeader.header.timestamp, fecTs + 18000) << "RTX leaves the template's timestamp";
}

// The send path's own cases: application data over the video connection,
// trackers 8 and 1, a drop giving the marks back, a disabled connection, and
// packets still queued when the session goes.
TEST_F(SenderPath, SendPathCases) {
    connect();
    ZetRateShaperGroup *group = &session_.rateShaperGroup;
    // Reads a tracker at the current virtual time. The values are in bits, so one packet of 140
    // bytes shows as 1120.
    auto rate = [&](uint32_t type, uint32_t tracker) {
        return ZetRateShaperGroupGetTrackerRate(group, type, tracker, ZetTimeGetCurrentMonotonicTime());
    };

    // Started while its own connection still exists, which is then taken away. The packet has to
    // arrive on the video socket, with the source's own SSRC.
    ZetClientSender *data = start(ZET_MEDIA_TYPE_APPLICATION, 70);
    ASSERT_TRUE(ZetClientMediaSessionRemoveMediaConnection(&session_, ZET_MEDIA_TYPE_APPLICATION));
    send(data, {});
    drain();
    auto onVideo = take(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_EQ(onVideo.size(), 1u);
    EXPECT_EQ(Received(onVideo[0], allocator_).header.ssrc, 70u);

    network_.advance(2 * kSecond); // the trackers forget the packet above
    ZetClientSender *camera = start(ZET_MEDIA_TYPE_VIDEO, 72, 73);
    EXPECT_EQ(send(camera, {}), 12u + 100 + 28);
    // Read before any virtual time has passed: the packet is still in the shaper and tracker 8 has
    // it already. The next two are read after it has left.
    EXPECT_EQ(rate(0, 8), 140u * 8) << "offered at once";
    drain();
    take(ZET_MEDIA_TYPE_VIDEO);
    EXPECT_EQ(rate(0, 2), 140u * 8);
    EXPECT_EQ(rate(5, 9), 140u * 8);
    // The template's number is that of the packet sent last, so this asks for the one just sent.
    ZetClientSenderProcessNack(camera, camera->rtpHeader.header.sequenceNumber);
    drain();
    ASSERT_EQ(take(ZET_MEDIA_TYPE_VIDEO).size(), 1u);
    EXPECT_EQ(rate(0, 8), 140u * 8) << "a retransmission is not offered again";
    EXPECT_EQ(rate(0, 1), (12u + 2 + 100 + 28) * 8) << "RTX: the OSN before the payload";

    // Fed, then dropped by the shaper: the marks are as before.
    send(camera, {.intra = true, .start = true, .drop = 1});
    // Taken after send(), when the template holds this packet's number.
    const uint16_t intraSeq = camera->rtpHeader.header.sequenceNumber;
    EXPECT_EQ(camera->queuedIntraPackets, 1u);
    EXPECT_TRUE(ZetRtpPacketCacheGetQueued(&camera->packetCache, intraSeq));
    // Takes the waiting packet out of the queue. The marks are checked after the drain below, and
    // the log is cleared in between, so the message found there comes from the drain.
    EXPECT_EQ(ZetRateShaperGroupRemoveSource(group, ZET_MEDIA_TYPE_VIDEO, 72, 0, 0), 1u);
    capture_.clear();
    drain();
    EXPECT_TRUE(take(ZET_MEDIA_TYPE_VIDEO).empty());
    EXPECT_TRUE(logged(ZET_LOG_LEVEL_DEBUG, "Shaper dropped RTP packet seq"));
    EXPECT_EQ(camera->queuedIntraPackets, 0u);
    EXPECT_FALSE(ZetRtpPacketCacheGetQueued(&camera->packetCache, intraSeq));

    // A disabled connection sends nothing and counts nothing, and the marks still go.
    network_.advance(2 * kSecond);
    // The two seconds before this let the trackers fall to zero, so a zero rate below means that
    // the packet was not counted. It still passes through the shaper, which is where its marks are
    // cleared.
    ZetMediaConnectionDisable(session_.connections[ZET_MEDIA_TYPE_VIDEO].load());
    send(camera, {.intra = true, .start = true});
    drain();
    EXPECT_TRUE(take(ZET_MEDIA_TYPE_VIDEO).empty());
    EXPECT_EQ(rate(0, 2), 0u);
    EXPECT_EQ(camera->queuedIntraPackets, 0u);
    EXPECT_FALSE(ZetRtpPacketCacheGetQueued(&camera->packetCache, camera->rtpHeader.header.sequenceNumber));

    // Left in the shaper: the session's end frees them without looking up a sender.
    send(camera, {});
    send(camera, {});
}

// tshark, with its RTP heuristic on, reads what went out: the audio energy
// element under the negotiated id (V = voice, level = -dBFS), RTX on the
// secondary SSRC with the original timestamp and the OSN first, and sequence
// numbers running on per SSRC.
TEST_F(SenderPath, TsharkReadsEnergyAndRtx) {
    ZET_TEST_PEER_FIND(tshark, (ZetTestPeerProgram{"tshark", {}, "tshark (package tshark)"}));
    ZET_TEST_PEER_FIND(text2pcap, (ZetTestPeerProgram{"text2pcap", {}, "text2pcap (package wireshark-common)"}));
    connect();
    session_.connections[ZET_MEDIA_TYPE_AUDIO].load()->energyId = 5;
    ZetClientSender *microphone = start(ZET_MEDIA_TYPE_AUDIO, 0x1111);
    ZetClientSender *camera = start(ZET_MEDIA_TYPE_VIDEO, 0x2222, 0x3333);
    ZetBool changed = ZET_FALSE;
    ZetEnergyRankerCandidateUpdate(&microphone->energyCandidate, -30, ZET_TRUE, &changed);
    {
        ZetMutexGuard guard(&microphone->lock);
        microphone->voice = 1;
    }
    // Read back instead of assuming -30, because the expected byte has to match the level the
    // candidate really holds.
    const int8_t level = microphone->energyCandidate.lastLevel;
    // The order of collection fixes the rows below: 0 and 1 are audio, 2 and 3 video, 4 the resend
    // of the packet in row 3.
    std::vector<std::vector<uint8_t>> wire;
    for (int i = 0; i < 2; ++i)
        send(microphone, {.increment = 160, .length = 20, .fill = 0x40});
    network_.pump();
    for (auto &p : take(ZET_MEDIA_TYPE_AUDIO))
        wire.push_back(p);
    for (int i = 0; i < 2; ++i)
        send(camera, {.fill = 0x10});
    drain();
    for (auto &p : take(ZET_MEDIA_TYPE_VIDEO))
        wire.push_back(p);
    const uint16_t nacked = camera->rtpHeader.header.sequenceNumber;
    ZetClientSenderProcessNack(camera, nacked);
    drain();
    for (auto &p : take(ZET_MEDIA_TYPE_VIDEO))
        wire.push_back(p);
    ASSERT_EQ(wire.size(), 5u);

    // text2pcap wraps the packets in UDP headers and tshark prints one line per packet. The
    // heuristic is needed because nothing in the capture says that the port carries RTP. The
    // status is saved before the temporary file is removed, so a failure of either tool is still
    // returned.
    const std::string command =
        "sh -c 'p=$(mktemp) && " + text2pcap + " -q -u 4000,5004 \"$0\" \"$p\" >/dev/null 2>&1 && " + tshark +
        " -r \"$p\" --enable-heuristic rtp_udp -T fields -E separator=/t -e rtp.ssrc -e rtp.seq -e rtp.timestamp"
        " -e rtp.p_type -e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.data -e rtp.payload 2>/dev/null;"
        " s=$?; rm -f \"$p\"; exit $s'";
    const auto [status, output] = ZetRunToolOnDocuments({ZetText2PcapDump(wire)}, command);
    ASSERT_EQ(status, 0) << output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        // getline yields no cell for an empty last field, so short rows are filled up to the seven
        // requested columns before they are indexed.
        fields.resize(7);
        rows.push_back(fields);
    }
    ASSERT_EQ(rows.size(), 5u) << output;
    char hex[8];
    // A level of -30 gives 0x80 | 30 = 0x9e: the voice bit on top and the level without its sign
    // below.
    snprintf(hex, sizeof hex, "%02x", 0x80 | (uint8_t)-level);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i][0], "0x00001111");
        EXPECT_EQ(rows[i][4], "5");
        EXPECT_EQ(rows[i][5], hex) << "V = 1, level = -dBFS";
        EXPECT_EQ(std::stoul(rows[i][1]), std::stoul(rows[0][1]) + i);
    }
    EXPECT_EQ(rows[3][0], "0x00002222");
    EXPECT_EQ(std::stoul(rows[3][1]), std::stoul(rows[2][1]) + 1);
    const auto &rtx = rows[4];
    EXPECT_EQ(rtx[0], "0x00003333");
    EXPECT_EQ(rtx[3], std::to_string(kRtxPt));
    EXPECT_EQ(rtx[2], rows[3][2]) << "the original timestamp";
    snprintf(hex, sizeof hex, "%04x", nacked);
    // Four hex digits are the two bytes of the number; what follows has to equal the payload
    // column of the original.
    EXPECT_EQ(rtx[6].substr(0, 4), hex) << "the OSN first";
    EXPECT_EQ(rtx[6].substr(4), rows[3][6]) << "then the original payload";
}

// Four encoder threads send while the test thread runs the shaper's timer and
// answers NACKs and FIRs for the same sources: every packet leaves once, and
// the marks all come back.
TEST_F(SenderPath, FourEncoderThreadsMeetFeedbackAndTheShaper) {
    connect();
    ZetClientSender *senders[4] = {
        start(ZET_MEDIA_TYPE_VIDEO, 80, 81),
        start(ZET_MEDIA_TYPE_VIDEO, 82, 83),
        start(ZET_MEDIA_TYPE_APPLICATION, 84, 85),
        start(ZET_MEDIA_TYPE_AUDIO, 86),
    };
    constexpr int kPackets = 150;
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (ZetClientSender *sender : senders)
        threads.emplace_back([&, sender] {
            // Every tenth packet is an intra one, 15 per sender, so the count of queued intra
            // packets rises on the encoder threads while the shaper lowers it on this one.
            for (int i = 0; i < kPackets; ++i)
                send(sender, {.intra = i % 10 == 0, .start = i % 10 == 0, .length = 200});
            --running;
        });
    uint8_t fir = 0;
    // Virtual time moves here and nowhere else, so the shaper runs on this thread while the four
    // others feed it.
    while (running.load() > 0) {
        network_.advance(5 * kMs);
        for (ZetClientSender *sender : senders) {
            // The numbers are just spread around and not tied to what was sent, so a NACK may hit
            // a cached packet or miss. The changing FIR number keeps the repeat rule from ignoring
            // the requests; it wraps after 255.
            ZetClientSenderProcessNack(sender, (uint16_t)(sender->source.id * 7 + fir));
            ZetClientSenderProcessFir(sender, fir);
        }
        ++fir;
    }
    for (std::thread &t : threads)
        t.join();
    // Until both shapers are empty.
    ASSERT_TRUE(network_.runUntil([&] {
        // Audio is left out because it has no queue to wait for. The loop goes through each queue,
        // since one packet left anywhere would still hold its marks.
        for (uint32_t index : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_APPLICATION})
            for (uint32_t queue = 0; queue < ZET_RATE_SHAPER_QUEUES; ++queue) {
                uint32_t perMille = 0, packets = 0, bytes = 0;
                ZetRateShaperGroupGetQueueFill(&session_.rateShaperGroup, index, queue, &perMille, &packets, &bytes);
                if (packets != 0)
                    return false;
            }
        return true;
    }));
    // The shaper may drop what waited too long; audio is never shaped.
    EXPECT_FALSE(take(ZET_MEDIA_TYPE_VIDEO).empty());
    EXPECT_FALSE(take(ZET_MEDIA_TYPE_APPLICATION).empty());
    // Exact, unlike the other two, since the shaper can't drop audio.
    EXPECT_EQ(take(ZET_MEDIA_TYPE_AUDIO).size(), (size_t)kPackets);
    for (ZetClientSender *sender : senders) {
        ZetClientSenderStatistics statistics;
        ZetClientSenderGetStatistics(sender, &statistics);
        EXPECT_GE(statistics.packetsSent, (uint32_t)kPackets);
        EXPECT_EQ(sender->queuedIntraPackets, 0u);
        // Walks back over the last 150 numbers, more than the 64 the cache holds. The cast lets
        // the subtraction wrap below 0 the way sequence numbers do.
        for (uint16_t n = 0; n < kPackets; ++n)
            EXPECT_FALSE(ZetRtpPacketCacheGetQueued(&sender->packetCache,
                                                    (uint16_t)(sender->rtpHeader.header.sequenceNumber - n)));
    }
}

} // namespace
