// A call for the capturer's tests: an application participant with one UDP
// media address, whose senders hand what they are given to recording
// encoders registered under codec names of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "client/ZetClientSender.h"
#include "client/ZetCodecPlugIn.h"
#include "video/ZetVideoFrame.h"
#include "video/ZetYuv420Image.h"

// Named: the folder's tests are built as one unit.
namespace capturer_call {

// What the recording encoders were handed, by media kind.
struct SentLog {
    // One audio frame as Record saw it, with the samples copied out so that an entry outlives the
    // frame. Record fills it from a braced list by position, so the order of the fields here must
    // match the order there.
    struct Audio {
        std::vector<int16_t> samples;
        uint32_t rate;
        bool energyValid;
        int32_t energy;
        bool voice;
    };
    // Guards gateClosed and the three vectors. A test that reads a vector directly, not through
    // the methods below, must hold it while senders may still be running.
    std::mutex mutex;
    std::condition_variable gateChanged;
    bool gateClosed = false; // SendFrame waits while set
    // Counts the senders inside Record that have not yet passed the gate. It is atomic so that a
    // test can poll it without taking the mutex.
    std::atomic<int> waiting{0};
    std::vector<Audio> audio;
    std::vector<std::pair<int32_t, int32_t>> video; // sizes
    // Frames of other formats add to video but not here, so once formats are mixed the same index
    // names different frames in the two vectors.
    std::vector<std::vector<uint8_t>> pictures;     // of I420 video frames: the planes packed

    size_t audioCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return audio.size();
    }
    size_t videoCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return video.size();
    }
    // Returns a copy made under the lock, which stays good when a later frame makes the vector
    // grow. An index with no picture throws std::out_of_range.
    std::vector<uint8_t> picture(size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.at(index);
    }
    // Closing wakes the waiters too, but they find the gate still closed and sleep again; opening
    // lets all of them through, one after the other, as each needs the mutex.
    void setGate(bool closed) {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = closed;
        gateChanged.notify_all();
    }
};

// The plug-in interface passes pointers to base only. As base lies at offset zero, the same
// address can be cast back to the whole record, so no field may be put before it.
struct RecordingEncoder {
    ZetEncoderPlugIn base; // first
    SentLog *log;
    // Kept because Destruct is handed the instance alone and has to give the memory back to where
    // it came from.
    ZetAllocator *allocator;
};

inline SentLog *LogOf(ZetEncoderPlugIn *e) { return reinterpret_cast<RecordingEncoder *>(e)->log; }

// Declared ahead because the two need each other: ConstructEncoder passes the table on, and the
// table holds the address of ConstructEncoder.
inline const ZetEncoderPlugInType *RecordingEncoderType();

// The user value carries the address of the test's SentLog as an integer. The encoder doesn't own
// the log, which must therefore outlive it.
inline ZetEncoderPlugIn *ConstructEncoder(const ZetSource *, const ZetMedia *format, ZetClientSender *host, uintptr_t user,
                                   ZetAllocator *allocator) {
    auto *e = static_cast<RecordingEncoder *>(ZetAllocatorAllocate(allocator, sizeof(RecordingEncoder)));
    if (e == nullptr)
        return nullptr;
    if (ZetEncoderPlugInConstruct(&e->base, RecordingEncoderType(), format, host) == nullptr) {
        ZetAllocatorDeallocate(allocator, e, sizeof *e);
        return nullptr;
    }
    // The allocated memory starts without values, so both fields must be set before the encoder is
    // returned: Record reads the one, Destruct the other.
    e->log = reinterpret_cast<SentLog *>(user);
    e->allocator = allocator;
    return &e->base;
}

// The three planes of an I420 picture, rows without their padding.
inline std::vector<uint8_t> Packed(const ZetYuv420Image *image) {
    const uint32_t w = ZetYuv420ImageGetWidth(image), h = ZetYuv420ImageGetHeight(image);
    const uint8_t *planes[3] = {ZetYuv420ImageGetYData(image), ZetYuv420ImageGetUData(image),
                                ZetYuv420ImageGetVData(image)};
    const uint32_t strides[3] = {ZetYuv420ImageGetYStride(image), ZetYuv420ImageGetUStride(image),
                                 ZetYuv420ImageGetVStride(image)};
    std::vector<uint8_t> out;
    for (int p = 0; p < 3; ++p) {
        // Chroma planes have half the size each way, rounded down: a 5 x 3 picture packs to 15 + 2
        // + 2 = 19 bytes.
        const uint32_t pw = p == 0 ? w : w / 2, ph = p == 0 ? h : h / 2;
        for (uint32_t y = 0; y < ph; ++y)
            out.insert(out.end(), planes[p] + (size_t)y * strides[p], planes[p] + (size_t)y * strides[p] + pw);
    }
    return out;
}

inline ZetBool Record(ZetEncoderPlugIn *e, ZetMediaFrame *frame) {
    SentLog *log = LogOf(e);
    std::unique_lock<std::mutex> lock(log->mutex);
    ++log->waiting;
    // Waiting releases the mutex, so setGate and the count methods still work while a sender is
    // held here. The frame is recorded only after the gate opens.
    log->gateChanged.wait(lock, [log] { return !log->gateClosed; });
    --log->waiting;
    if (frame->head.mediaKind == ZET_MEDIA_KIND_AUDIO) {
        const ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        const int16_t *s = ZetPcmFrameGetSamples(pcm);
        log->audio.push_back({std::vector<int16_t>(s, s + ZetPcmFrameGetNumSamples(pcm)), ZetPcmFrameGetSampleRate(pcm),
                              frame->energyValid != ZET_FALSE, frame->energy, frame->voiceActive != ZET_FALSE});
    } else {
        // Whatever isn't audio is taken for a video frame, so the cast holds only while senders
        // carry these two kinds.
        const auto *video = reinterpret_cast<const ZetVideoFrame *>(frame);
        log->video.emplace_back(video->width, video->height);
        ZetMediaFormat i420;
        // The payload may be cast to an I420 image only if the format says so; for other formats
        // the size alone is recorded.
        ZetMediaFormatConstructFromString(&i420, "*420");
        if (ZetMediaFormatEqual(&video->head.format, &i420))
            log->pictures.push_back(Packed(static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(video))));
    }
    return ZET_TRUE;
}

inline const ZetEncoderPlugInType *RecordingEncoderType() {
    // Built once, on the first call, and shared by every recording encoder; the language makes
    // this initialisation safe between threads.
    static const ZetEncoderPlugInType type = [] {
        ZetEncoderPlugInType t;
        // Any entry that is not assigned below stays null instead of holding a stray value.
        std::memset(&t, 0, sizeof t);
        t.Construct = ConstructEncoder;
        t.Destruct = [](ZetEncoderPlugIn *instance) {
            auto *e = reinterpret_cast<RecordingEncoder *>(instance);
            // The base goes first, while its memory still exists; the size given back must equal
            // the one ConstructEncoder allocated.
            ZetEncoderPlugInDestruct(&e->base);
            ZetAllocatorDeallocate(e->allocator, e, sizeof *e);
        };
        t.SendFrame = Record;
        t.SetFrameSize = [](ZetEncoderPlugIn *, const uint32_t *) {};
        t.SetFrameRate = [](ZetEncoderPlugIn *, uint32_t) {};
        t.SetBitRate = [](ZetEncoderPlugIn *, uint32_t) {};
        t.GetBitRateRange = [](ZetEncoderPlugIn *, uint32_t *minimum, uint32_t *maximum) {
            *minimum = 0;
            *maximum = 2000000;
        };
        t.GetPacketCacheSize = [](ZetEncoderPlugIn *) { return 16u; };
        t.IsNackNecessary = [](ZetEncoderPlugIn *, uint16_t) -> ZetBool { return ZET_FALSE; };
        t.ProcessFir = [](ZetEncoderPlugIn *) {};
        t.ResetStream = [](ZetEncoderPlugIn *) {};
        t.Stop = [](ZetEncoderPlugIn *) {};
        t.SetPaused = [](ZetEncoderPlugIn *, uint32_t) {};
        t.SuspendForBitRate = [](ZetEncoderPlugIn *) {};
        t.ResumeForBitRate = [](ZetEncoderPlugIn *) {};
        t.SetServerLimits = [](ZetEncoderPlugIn *, const uint32_t *, const uint32_t *, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t) {};
        t.GetQuality = [](ZetEncoderPlugIn *) { return 0u; };
        return t;
    }();
    return &type;
}


// The participant of a call on 127.0.0.1 with one default UDP media address.
inline void BuildCall(ZetAppParticipantHandle *call, ZetUri *localUri, const char *uri) {
    ZetAllocator *heap = ZetAllocatorGetDefault();
    // A failed ASSERT leaves only this function, so a caller has to check for a fatal failure
    // before it uses the call.
    ASSERT_NE(ZetUriConstructCStr(localUri, uri, heap), nullptr);
    ZetVector_ZetTransportAddress none, media;
    ZetVector_ZetTransportAddressConstructDefault(&none, heap);
    ZetVector_ZetTransportAddressConstructDefault(&media, heap);
    ZetTransportAddress a;
    // The 11 is the length of the text: nine characters of address, the colon and the port digit.
    ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetUdpTransport(), "127.0.0.1:0", 11), nullptr);
    a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    ZetVector_ZetTransportAddressPushBack(&media, &a);
    ZetTransportAddressDestruct(&a);
    ASSERT_EQ(ZetAppParticipantConstructEx(call, "Tester", localUri, &none, &media, ZET_FALSE, nullptr, 0, ZET_FALSE,
                                           nullptr, nullptr, nullptr),
              call);
    ZetVector_ZetTransportAddressDestruct(&media);
    ZetVector_ZetTransportAddressDestruct(&none);
}

// The media session hands the source's frames to the recording encoder of codec.
inline void Arm(ZetLocalParticipant *lp, ZetLocalSource *source, ZetMediaType type, const char *codec,
                uint32_t clockRate, ZetAllocator *allocator) {
    ZetClientSender *sender = ZetLocalSourceGetSender(source);
    ASSERT_NE(sender, nullptr);
    ZetMedia format;
    ZetMediaConstruct(&format, 96, codec, allocator);
    format.clockRate = clockRate;
    format.channels = 1;
    // An EXPECT, so that after a failure the format is still destructed and the sender's reference
    // still dropped.
    EXPECT_TRUE(ZetClientSenderSelectCodec(sender, &format));
    ZetMediaDestruct(&format);
    {
        // The inner block ends the guard before the reference is dropped, so the lock isn't
        // released on a sender that may be gone by then.
        ZetMutexGuard guard(&sender->lock);
        sender->enabled = ZET_TRUE;
    }
    ZetClientSenderRemoveReference(sender);
    ZetMediaConnection *connection = lp->mediaSession.connections[type].load();
    ASSERT_NE(connection, nullptr);
    // Set by hand, so that the connection counts as connected without any exchange with a peer.
    connection->connected = 1;
}

} // namespace capturer_call
