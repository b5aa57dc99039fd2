// What the audio codec plug-in tests share: the recording host installed for
// each test, a sender and a receiver to build instances on, and helpers that
// make PCM media frames and RTP packets the way the send path and the
// receiver hand them over.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Signaling/ZetMedia.h"
#include "audio/ZetAudioMediaFrame.h"
#include "client/ZetCodecPlugIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestAllocator.h"

namespace zet_audio_plugin_test {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<int16_t> Samples;

// A negotiated format and a source description, owned.
struct Format {
    Format(ZetAllocator *allocator, uint32_t payloadType, const char *name, uint32_t clockRate, uint32_t channels = 1,
           std::vector<uint32_t> bindings = {}) {
        ZetMediaConstruct(&media, payloadType, name, allocator);
        media.clockRate = clockRate;
        media.channels = channels;
        if (!bindings.empty()) {
            media.bindingsPresent = ZET_TRUE;
            for (uint32_t b : bindings) {
                const ZetInt value = (ZetInt)b;
                ZetVector_ZetIntPushBack(&media.bindings, &value);
            }
        }
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_AUDIO, 0x1234u, allocator);
    }
    ~Format() {
        ZetSourceDestruct(&source);
        ZetMediaDestruct(&media);
    }
    Format(const Format &) = delete;
    Format &operator=(const Format &) = delete;

    ZetMedia media;
    ZetSource source;
};

// A "*PCM" media frame over a copy of the samples.
class PcmMediaFrame {
  public:
    PcmMediaFrame(ZetAllocator *allocator, const Samples &samples, uint32_t sampleRate, uint32_t channels = 1,
                  uint64_t captureTime = 0, uint32_t bitsPerSample = 16) {
        ZetPcmFrameConstruct(&pcm_, bitsPerSample, sampleRate, channels, allocator);
        const uint32_t count = bitsPerSample == 16 ? (uint32_t)samples.size() : (uint32_t)(samples.size() * 2);
        EXPECT_TRUE(ZetPcmFrameSetSamples(&pcm_, count, samples.data()));
        EXPECT_NE(ZetMediaFrameConstructAudio(&frame_, &pcm_, captureTime, 0, allocator), nullptr);
    }
    ~PcmMediaFrame() {
        ZetMediaFrameDestruct(&frame_);
        ZetPcmFrameDestruct(&pcm_);
    }
    PcmMediaFrame(const PcmMediaFrame &) = delete;
    PcmMediaFrame &operator=(const PcmMediaFrame &) = delete;
    ZetMediaFrame *get() { return &frame_; }

  private:
    ZetPcmFrame pcm_;
    ZetMediaFrame frame_;
};

// An RTP packet as the receiver hands it over: header and, unless told
// otherwise, a "#PKT" entry holding the bytes.
class Packet {
  public:
    Packet(ZetAllocator *allocator, uint16_t sequenceNumber, uint32_t timestamp, const Bytes &bytes,
           bool withPacketEntry = true, uint8_t payloadType = 0) {
        std::memset(&header_, 0, sizeof header_);
        header_.sequenceNumber = sequenceNumber;
        header_.timestamp = timestamp;
        header_.payloadType = payloadType;
        ZetMediaPayloadConstruct(&payload_, allocator);
        if (withPacketEntry) {
            ZetMediaPayloadEntry entry;
            EXPECT_NE(ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, bytes.data(),
                                                        bytes.size(), allocator),
                      nullptr);
            EXPECT_TRUE(ZetMediaPayloadAddEntry(&payload_, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry));
            ZetMediaPayloadEntryDestruct(&entry);
        }
    }
    ~Packet() { ZetMediaPayloadDestruct(&payload_); }
    Packet(const Packet &) = delete;
    Packet &operator=(const Packet &) = delete;
    const ZetRtpHeader *header() const { return &header_; }
    ZetMediaPayload *payload() { return &payload_; }

  private:
    ZetRtpHeader header_;
    ZetMediaPayload payload_;
};

// A voiced, speech-like signal: harmonics of a gliding pitch under a
// syllable-rate envelope, at the given rate, interleaved over channels.
inline Samples Voiced(size_t samplesPerChannel, uint32_t sampleRate, uint32_t channels = 1) {
    Samples out(samplesPerChannel * channels);
    double phase = 0;
    for (size_t i = 0; i < samplesPerChannel; ++i) {
        const double t = (double)i / sampleRate;
        phase += 2 * M_PI * (130 + 30 * std::sin(2 * M_PI * 1.3 * t)) / sampleRate;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h * (h == 3 || h == 4 ? 2.0 : 1.0);
        const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 4 * t);
        for (uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = (int16_t)(5000 * envelope * v * (c == 0 ? 1.0 : 0.6));
    }
    return out;
}

// The recording host, a sender and a receiver, and every block checked back.
class AudioPlugInTest : public ::testing::Test {
  protected:
    ZetEncoderPlugIn *makeEncoder(const ZetEncoderPlugInType *type, const Format &format, uintptr_t userValue = 0) {
        return type->Construct(&format.source, &format.media, sender_.host(), userValue, allocator_);
    }
    ZetDecoderPlugIn *makeDecoder(const ZetDecoderPlugInType *type, const Format &format, uintptr_t userValue = 0) {
        return type->Construct(&format.source, &format.media, receiver_.host(), userValue, allocator_);
    }
    ZetBool receive(ZetDecoderPlugIn *decoder, uint16_t sequenceNumber, uint32_t timestamp, const Bytes &bytes,
                    bool withPacketEntry = true) {
        Packet packet(allocator_, sequenceNumber, timestamp, bytes, withPacketEntry);
        return decoder->type->ReceivePacket(decoder, packet.header(), packet.payload());
    }

    ZetTestAllocator allocator_;
    ZetLogCapture log_;
    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
    ZetRecordingReceiver receiver_;
};

} // namespace zet_audio_plugin_test
