// The PCMU plug-ins against coders nobody on the team wrote: Python's audioop
// over every code and every sample, and ffmpeg's mulaw demuxer over a stream
// of our payloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "ZetAudioPlugInTestSupport.h"
#include "plugins/ZetPcmuPlugIn.h"
#include "support/ZetTestPeer.h"
#include "support/ZetToolRun.h"

using namespace zet_audio_plugin_test;

namespace {

// Checks µ-law coding in both directions against two independent implementations. The fixture
// holds one encoder and one decoder; its encode and decode helpers cut their input into pieces of
// 160, clear what the recording host holds and join what arrives there. One test compares all 256
// codes and all 65536 samples with tables printed by a Python script. The other has ffmpeg decode
// a file of encoded payloads and compares the result with the decoder's own samples.
const ZetTestPeerProgram kPythonAudioop{"python3", {"-W", "ignore", "-c", "import audioop"},
                                        "python3 with audioop (package python3)"};
const ZetTestPeerProgram kFfmpeg{"ffmpeg", {"-version"}, "ffmpeg (package ffmpeg)"};

// Line 1: ulaw2lin of codes 0..255; line 2: lin2ulaw of samples -32768..32767, in hex.
const char *const kAudioopScript = R"(
import audioop, struct
print(' '.join(str(v) for v in struct.unpack('<256h', audioop.ulaw2lin(bytes(range(256)), 2))))
print(audioop.lin2ulaw(struct.pack('<65536h', *range(-32768, 32768)), 2).hex())
)";

class PcmuOracle : public AudioPlugInTest {
  protected:
    void SetUp() override {
        encoder_ = makeEncoder(ZetPcmuEncoderPlugInGetType(), format_);
        decoder_ = makeDecoder(ZetPcmuDecoderPlugInGetType(), format_);
        ASSERT_NE(encoder_, nullptr);
        ASSERT_NE(decoder_, nullptr);
    }
    void TearDown() override {
        ZetCodecRelease(encoder_);
        ZetCodecRelease(decoder_);
    }
    // Our encoder's payloads for the samples, 160 a frame, one after another.
    Bytes encode(const Samples &samples) {
        // The recorder keeps adding payloads, so without this a second call would return the first
        // call's bytes too.
        sender_.sent.clear();
        for (size_t at = 0; at < samples.size(); at += 160) {
            // The clamped end handles a short last frame: 65536 samples make 409 frames of 160 and
            // one of 96.
            const Samples frame(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 160));
            PcmMediaFrame media(allocator_, frame, 8000);
            EXPECT_TRUE(encoder_->type->SendFrame(encoder_, media.get()));
        }
        Bytes all;
        for (const auto &s : sender_.sent)
            all.insert(all.end(), s.bytes.begin(), s.bytes.end());
        return all;
    }
    // Our decoder's samples for the codes, 160 a packet.
    Samples decode(const Bytes &codes) {
        receiver_.frames.clear();
        for (size_t at = 0; at < codes.size(); at += 160)
            EXPECT_TRUE(receive(decoder_, sequence_++, 0,
                                Bytes(codes.begin() + at, codes.begin() + std::min(codes.size(), at + 160))));
        return receiver_.allSamples();
    }

    Format format_{allocator_, 0, "PCMU", 8000};
    ZetEncoderPlugIn *encoder_ = nullptr;
    ZetDecoderPlugIn *decoder_ = nullptr;
    // Runs on across decode calls, because the decoder drops a packet whose number it has already
    // passed.
    uint16_t sequence_ = 1;
};

TEST_F(PcmuOracle, EveryCodeAndEverySampleAgreeWithAudioop) {
    ZET_TEST_PEER_FIND(python, kPythonAudioop);
    const auto [status, printed] = ZetRunToolOnDocuments({kAudioopScript}, python + " -W ignore");
    ASSERT_EQ(status, 0) << printed;
    std::istringstream lines(printed);
    std::string decodedLine, encodedHex;
    ASSERT_TRUE(std::getline(lines, decodedLine));
    ASSERT_TRUE(std::getline(lines, encodedHex));
    // Two hex digits a sample. Checked first, because substr below throws when its start lies past
    // the end.
    ASSERT_EQ(encodedHex.size(), 2u * 65536);

    Samples expected;
    std::istringstream numbers(decodedLine);
    for (int v; numbers >> v;)
        expected.push_back((int16_t)v);
    Bytes codes(256);
    for (int c = 0; c < 256; ++c)
        codes[c] = (uint8_t)c;
    EXPECT_EQ(decode(codes), expected);

    Samples all(65536);
    for (int s = -32768; s <= 32767; ++s)
        all[s + 32768] = (int16_t)s;
    const Bytes ours = encode(all);
    ASSERT_EQ(ours.size(), all.size());
    // audioop reduces to 14 bits before biasing, so 381 negative samples round
    // to the neighbouring code; the G.711 rule we follow biases the full value.
    size_t offByOne = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const int theirs = std::stoi(encodedHex.substr(2 * i, 2), nullptr, 16);
        if (theirs == ours[i])
            continue;
        // A difference is accepted only on negative samples and only by one code; the exact total
        // below catches a coder that drifts within that tolerance.
        ASSERT_LT(all[i], 0) << "sample " << all[i];
        ASSERT_EQ(std::abs(theirs - ours[i]), 1) << "sample " << all[i];
        ++offByOne;
    }
    EXPECT_EQ(offByOne, 381u);
}

TEST_F(PcmuOracle, FfmpegDecodesOurPayloadStreamToOurDecodersSamples) {
    ZET_TEST_PEER_FIND(ffmpeg, kFfmpeg);
    // Two seconds of a swept tone with a full-scale ramp through zero.
    Samples signal(16000);
    // The phase (200 + 900t)t gives a momentary frequency of 200 + 1800t, so the tone climbs from
    // 200 Hz towards 3800 Hz at two seconds, under the 4000 Hz limit. The gain is 1 for the first
    // second, then drops to 0.5 and rises towards 1. The peak of 30000 stays below the clipping
    // level of 32635.
    for (size_t i = 0; i < signal.size(); ++i) {
        const double t = (double)i / 8000;
        signal[i] = (int16_t)(30000 * std::sin(2 * M_PI * (200 + 900 * t) * t) * (i < 8000 ? 1.0 : (double)i / 16000));
    }
    const Bytes payloads = encode(signal);

    char in[] = "/tmp/zet_pcmu_XXXXXX";
    const int fd = mkstemp(in);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, payloads.data(), payloads.size()), (ssize_t)payloads.size());
    close(fd);
    const std::string out = std::string(in) + ".s16";
    // Raw µ-law has no header, so the rate and channel count must be given.
    const int status = ZetTestPeerRun(ffmpeg, {"-nostdin", "-loglevel", "error", "-y", "-f", "mulaw", "-ar", "8000",
                                               "-ac", "1", "-i", in, "-f", "s16le", "-acodec", "pcm_s16le", out});
    std::ifstream file(out, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Both files are removed before the status is asserted, since a failed assertion leaves the
    // test at once.
    unlink(in);
    unlink(out.c_str());
    ASSERT_EQ(status, 0);

    Samples theirs(raw.size() / 2);
    std::memcpy(theirs.data(), raw.data(), theirs.size() * 2);
    EXPECT_EQ(theirs, decode(payloads));
}

} // namespace
