// The encoder table shared by the audio plug-ins: PCM in, no frame geometry,
// no packets kept for NACKs, nothing to do on FIR, receiver reports, resets,
// pauses or server limits, codec class 1, not scalable. Each plug-in gives its
// life cycle, frame sending and bit-rate slots.
#pragma once

#include "client/ZetCodecPlugIn.h"

namespace ZetAudioEncoder {

inline ZetBool GetInputFormats(ZetEncoderPlugIn *, uint32_t, ZetVector_ZetUint32 *formats) {
    const ZetUint32 pcm = kZetMediaFormatPcm;
    return ZetVector_ZetUint32PushBack(formats, &pcm);
}

// The supported formats are the input formats; a list that could not grow still answers.
inline ZetBool GetSupportedInputFormats(ZetEncoderPlugIn *instance, uint32_t ignored, ZetVector_ZetUint32 *formats) {
    GetInputFormats(instance, ignored, formats);
    return ZET_TRUE;
}

inline void Nothing(ZetEncoderPlugIn *) {}
inline void NothingWithSize(ZetEncoderPlugIn *, const uint32_t[2]) {}
inline void NothingWithValue(ZetEncoderPlugIn *, uint32_t) {}
inline uint32_t Zero(ZetEncoderPlugIn *) { return 0; }
inline void ZeroRange(ZetEncoderPlugIn *, uint32_t *minimum, uint32_t *maximum) { *minimum = *maximum = 0; }
inline ZetBool NackNeverNecessary(ZetEncoderPlugIn *, uint16_t) { return ZET_FALSE; }
inline void NoReport(ZetEncoderPlugIn *, uint32_t, const ZetRtcpReportBlock *) {}
inline uint32_t CodecClass(ZetEncoderPlugIn *) { return 1; }
inline ZetBool NotScalable(const ZetMedia *) { return ZET_FALSE; }
inline void NoServerLimits(ZetEncoderPlugIn *, const uint32_t[2], const uint32_t[2], uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t, uint32_t) {}

// What an audio plug-in gives; the bit-rate slots default to a codec of fixed rate that reports none.
struct Slots {
    decltype(ZetEncoderPlugInType::Construct) construct;
    decltype(ZetEncoderPlugInType::Destruct) destruct;
    decltype(ZetEncoderPlugInType::SendFrame) sendFrame;
    decltype(ZetEncoderPlugInType::SetBitRate) setBitRate = NothingWithValue;
    decltype(ZetEncoderPlugInType::GetMinBitRate) getMinBitRate = Zero;
    decltype(ZetEncoderPlugInType::GetMaxBitRate) getMaxBitRate = Zero;
    decltype(ZetEncoderPlugInType::GetBitRateRange) getBitRateRange = ZeroRange;
};

constexpr ZetEncoderPlugInType Type(const Slots &s) {
    return {
        s.construct,
        s.destruct,
        s.sendFrame,
        GetInputFormats,
        GetSupportedInputFormats,
        NothingWithSize,  // SetFrameSize
        NothingWithValue, // SetFrameRate
        s.setBitRate,
        Zero, // GetFrameRate
        s.getMinBitRate,
        s.getMaxBitRate,
        s.getBitRateRange,
        Zero, // GetPacketCacheSize: nothing kept for NACKs
        NackNeverNecessary,
        Nothing,          // ProcessFir
        NoReport,         // ProcessReceiverReport
        Nothing,          // ResetStream
        nullptr,          // Stop: nothing runs on its own
        NothingWithValue, // SetPaused
        CodecClass,
        Nothing, // Reserved20
        Nothing, // SuspendForBitRate
        Nothing, // ResumeForBitRate
        NotScalable,
        NoServerLimits,
        Zero, // GetQuality
    };
}

} // namespace ZetAudioEncoder
