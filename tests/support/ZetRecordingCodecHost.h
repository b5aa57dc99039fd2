// A recording host for codec plug-in tests: while a ZetRecordingCodecHost
// lives, the plug-in host functions reach a ZetRecordingSender or
// ZetRecordingReceiver (passed to Construct as the host) instead of a media
// session's sender and receiver. Every call is recorded; elapsed and
// presentation times are scripted. The sender also plays the host's part in
// a codec's life: it keeps a current encoder and brackets each call with a
// reference, as the media session does. Header only: it needs the client
// library, which the shared support library does not link.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/ZetCodecPlugIn.h"
#include "video/ZetVideoFrame.h"

// A codec the recording host knows by negotiated payload type.
struct ZetRecordingCodec {
    uint32_t payloadType;
    const char *name;
    uint32_t clockRate;
    uint32_t channels;
    const ZetEncoderPlugInType *encoder;
    const ZetDecoderPlugInType *decoder;
    uintptr_t userValue;

    // The table of the payload type with its format and user value, as the media session answers.
    template <class Type>
    static const Type *Find(const std::vector<ZetRecordingCodec> &codecs, uint32_t payloadType, ZetMedia *format,
                            uintptr_t *userValue, const Type *ZetRecordingCodec::*table) {
        for (const ZetRecordingCodec &c : codecs) {
            if (c.payloadType != payloadType || c.*table == nullptr)
                continue;
            ZetMedia media;
            if (ZetMediaConstruct(&media, c.payloadType, c.name, format->allocator) == nullptr)
                return nullptr;
            media.clockRate = c.clockRate;
            media.channels = c.channels;
            const bool assigned = ZetMediaAssign(format, &media) != nullptr;
            ZetMediaDestruct(&media);
            if (!assigned)
                return nullptr;
            *userValue = c.userValue;
            return c.*table;
        }
        return nullptr;
    }
};

struct ZetRecordingSender {
    struct Sent {
        std::vector<uint8_t> bytes;
        ZetEncodedFrameInfo info;
        uintptr_t userValue;
        ZetBool minRateChanged;
    };

    mutable std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<uint32_t> cacheSizes; // SetPacketCacheSize arguments
    uint32_t bitRate = 0;             // answered by GetSendBitRate
    uint32_t bytesSentAnswer = 0;     // answered by each send
    std::function<void(const Sent &)> onSend; // runs inside each send, outside the mutex
    std::vector<ZetRecordingCodec> codecs;    // what GetEncoderPlugIn finds

    ZetClientSender *host() { return reinterpret_cast<ZetClientSender *>(this); }
    static ZetRecordingSender *Of(ZetClientSender *host) { return reinterpret_cast<ZetRecordingSender *>(host); }

    std::vector<Sent> sentCopy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // ---- The host's side of an encoder's life.

    // Makes encoder current (taking over its creator's reference); the one it
    // replaces is stopped and released, as the sender does on a codec switch.
    void install(ZetEncoderPlugIn *encoder) {
        ZetEncoderPlugIn *old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = current_;
            current_ = encoder;
        }
        if (old != nullptr) {
            if (old->type->Stop != nullptr)
                old->type->Stop(old);
            ZetCodecRelease(old);
        }
    }
    // Slot 2 of the current encoder inside a reference; false without one.
    ZetBool sendFrame(ZetMediaFrame *frame) {
        ZetEncoderPlugIn *encoder = take();
        if (encoder == nullptr)
            return ZET_FALSE;
        const ZetBool result = encoder->type->SendFrame(encoder, frame);
        ZetCodecRelease(encoder);
        return result;
    }
    ZetEncoderPlugIn *current() {
        std::lock_guard<std::mutex> lock(mutex);
        return current_;
    }
    ~ZetRecordingSender() { install(nullptr); }

    static uint32_t Send(ZetClientSender *host, ZetDataBuffer *payload, const ZetEncodedFrameInfo *info,
                         uintptr_t userValue, ZetBool minRateChanged) {
        ZetRecordingSender *self = Of(host);
        Sent sent{{payload->data, payload->data + payload->length}, *info, userValue, minRateChanged};
        uint32_t answer;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->sent.push_back(sent);
            answer = self->bytesSentAnswer;
        }
        if (self->onSend)
            self->onSend(sent);
        return answer;
    }
    static uint32_t BitRate(ZetClientSender *host) {
        std::lock_guard<std::mutex> lock(Of(host)->mutex);
        return Of(host)->bitRate;
    }
    static const ZetEncoderPlugInType *Encoder(ZetClientSender *host, uint32_t payloadType, ZetMedia *format,
                                               uintptr_t *userValue) {
        return ZetRecordingCodec::Find(Of(host)->codecs, payloadType, format, userValue, &ZetRecordingCodec::encoder);
    }
    static ZetBool CacheSize(ZetClientSender *host, uint32_t slots) {
        std::lock_guard<std::mutex> lock(Of(host)->mutex);
        Of(host)->cacheSizes.push_back(slots);
        return ZET_TRUE;
    }

  private:
    ZetEncoderPlugIn *take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (current_ != nullptr) {
            ZetMutexGuard guard(&current_->lock);
            ++current_->refCount;
        }
        return current_;
    }

    ZetEncoderPlugIn *current_ = nullptr;
};

struct ZetRecordingReceiver {
    // A frame as handed to ProcessMedia, its samples copied.
    struct Frame {
        std::vector<int16_t> samples;
        uint32_t bitsPerSample;
        uint32_t sampleRate;
        uint32_t channels;
        uint64_t captureTime;
        uint64_t wallTime;
        std::string name;
    };

    std::vector<Frame> frames;
    // A video frame as handed to ProcessMedia (its picture stays the decoder's; read it in onMedia).
    struct VideoFrame {
        int32_t width, height;
        uint32_t aspectNumerator, aspectDenominator;
        int64_t captureTime, wallClockTime;
        uint8_t interpolated;
        uint32_t quality;
        std::string name;
    };
    std::vector<VideoFrame> videoFrames;
    std::vector<uint32_t> elapsedAsked;      // RTP timestamps, in order
    std::vector<uint32_t> elapsedClockRates; // the clock rate of each ask
    std::vector<uint32_t> presentationAsked;
    std::deque<int64_t> elapsedScript; // answers in order; 0 once empty
    std::deque<int64_t> presentationScript; // answers in order; ZET_TIME_INFINITE once empty
    uint32_t lost = 0;
    uint32_t concealed = 0;
    std::vector<uint32_t> lostCalls; // every AddLostPackets argument
    uint32_t counters[3] = {0, 0, 0};
    uint32_t framesCounted = 0;
    uint32_t framesShown = 0;
    uint32_t firsSent = 0;
    uint32_t firsCleared = 0;
    std::vector<uint16_t> nacksSent;
    std::vector<uint16_t> nacksCleared;
    std::function<void(ZetMediaFrameBase *)> onMedia; // runs inside ProcessMedia after the record
    std::string name = "Remote"; // the receiver's name
    std::vector<ZetRecordingCodec> codecs; // what GetDecoderPlugIn finds
    void *receiverState = nullptr;         // answered by ReceiverState (a decoder's shared pool)

    ZetClientReceiver *host() { return reinterpret_cast<ZetClientReceiver *>(this); }
    static ZetRecordingReceiver *Of(ZetClientReceiver *host) { return reinterpret_cast<ZetRecordingReceiver *>(host); }

    // All samples handed over so far, in order.
    std::vector<int16_t> allSamples() const {
        std::vector<int16_t> all;
        for (const Frame &f : frames)
            all.insert(all.end(), f.samples.begin(), f.samples.end());
        return all;
    }

    static void ProcessMedia(ZetClientReceiver *host, ZetMediaFrameBase *head) {
        ZetRecordingReceiver *self = Of(host);
        if (head->mediaKind == ZET_MEDIA_KIND_VIDEO) {
            auto *video = reinterpret_cast<ZetVideoFrame *>(head);
            self->videoFrames.push_back({video->width, video->height, video->aspectNumerator,
                                         video->aspectDenominator, video->captureTime, video->wallClockTime,
                                         video->interpolated, video->quality, ZetStringCStr(&video->name)});
            if (self->onMedia)
                self->onMedia(head);
            return;
        }
        auto *frame = reinterpret_cast<ZetMediaFrame *>(head);
        const ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        Frame f{{}, pcm->bitsPerSample, pcm->sampleRate, pcm->numChannels, frame->captureTime,
                ZetMediaFrameGetWallTime(frame), std::string(ZetStringCStr(&frame->name))};
        const int16_t *samples = ZetPcmFrameGetSamples(pcm);
        if (samples != nullptr)
            f.samples.assign(samples, samples + pcm->numSamples);
        self->frames.push_back(std::move(f));
        if (self->onMedia)
            self->onMedia(head);
    }
    static void CountFrame(ZetClientReceiver *host, ZetBool notShown) {
        ++Of(host)->framesCounted;
        if (!notShown)
            ++Of(host)->framesShown;
    }
    static void AddCounter(ZetClientReceiver *host, uint32_t index, uint32_t count) {
        if (index < 3)
            Of(host)->counters[index] += count;
    }
    static void SendFir(ZetClientReceiver *host) { ++Of(host)->firsSent; }
    static void ClearFir(ZetClientReceiver *host) { ++Of(host)->firsCleared; }
    static ZetBool SendNack(ZetClientReceiver *host, uint16_t sequenceNumber) {
        Of(host)->nacksSent.push_back(sequenceNumber);
        return ZET_TRUE;
    }
    static ZetBool ClearNack(ZetClientReceiver *host, uint16_t sequenceNumber) {
        Of(host)->nacksCleared.push_back(sequenceNumber);
        return ZET_TRUE;
    }
    static int64_t Presentation(ZetClientReceiver *host, uint32_t rtpTimestamp) {
        ZetRecordingReceiver *self = Of(host);
        self->presentationAsked.push_back(rtpTimestamp);
        if (self->presentationScript.empty())
            return ZET_TIME_INFINITE;
        const int64_t answer = self->presentationScript.front();
        self->presentationScript.pop_front();
        return answer;
    }
    static int64_t Elapsed(ZetClientReceiver *host, uint32_t rtpTimestamp, uint32_t clockRate) {
        ZetRecordingReceiver *self = Of(host);
        self->elapsedAsked.push_back(rtpTimestamp);
        self->elapsedClockRates.push_back(clockRate);
        if (self->elapsedScript.empty())
            return 0;
        const int64_t answer = self->elapsedScript.front();
        self->elapsedScript.pop_front();
        return answer;
    }
    static void AddLost(ZetClientReceiver *host, uint32_t count) {
        Of(host)->lost += count;
        Of(host)->lostCalls.push_back(count);
    }
    static void AddConcealed(ZetClientReceiver *host, uint32_t count) { Of(host)->concealed += count; }
    static const ZetDecoderPlugInType *Decoder(ZetClientReceiver *host, uint32_t payloadType, ZetMedia *format,
                                               uintptr_t *userValue) {
        return ZetRecordingCodec::Find(Of(host)->codecs, payloadType, format, userValue, &ZetRecordingCodec::decoder);
    }
    // The receiver-state query of a decoder whose host is a recording receiver;
    // a plug-in that lets tests replace that query installs this.
    static void *ReceiverState(ZetDecoderPlugIn *instance) { return Of(instance->host)->receiverState; }
    static ZetBool CopyName(ZetClientReceiver *host, ZetString *name) {
        return ZetStringAssignCStr(name, Of(host)->name.c_str()) != nullptr ? ZET_TRUE : ZET_FALSE;
    }
};

// Installs the recording host for its lifetime.
class ZetRecordingCodecHost {
  public:
    ZetRecordingCodecHost() { previous_ = ZetCodecPlugInSetHost(&kHost); }
    ~ZetRecordingCodecHost() { ZetCodecPlugInSetHost(previous_); }
    ZetRecordingCodecHost(const ZetRecordingCodecHost &) = delete;
    ZetRecordingCodecHost &operator=(const ZetRecordingCodecHost &) = delete;

  private:
    static constexpr ZetCodecPlugInHost kHost = {
        ZetRecordingSender::Send,           ZetRecordingSender::BitRate,
        ZetRecordingSender::CacheSize,      ZetRecordingReceiver::ProcessMedia,
        ZetRecordingReceiver::CountFrame,   ZetRecordingReceiver::AddCounter,
        ZetRecordingReceiver::SendFir,      ZetRecordingReceiver::ClearFir,
        ZetRecordingReceiver::SendNack,     ZetRecordingReceiver::ClearNack,
        ZetRecordingReceiver::Presentation, ZetRecordingReceiver::Elapsed,
        ZetRecordingReceiver::AddLost,      ZetRecordingReceiver::AddConcealed,
        ZetRecordingReceiver::CopyName,     ZetRecordingSender::Encoder,
        ZetRecordingReceiver::Decoder,
    };
    const ZetCodecPlugInHost *previous_;
};
