// Tone generator and level meter. DTMF output is judged by multimon-ng's
// decoder and levels by sox's statistics; the queue and block rules by tables.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio/ZetAudioTone.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetWavFile.h"
#include "audio/ZetAudioSupport.h"

namespace {

using ZetAudioTest::RunTool;
using ZetAudioTest::ScratchDir;

// Each test gets its own newly constructed generator. It is bound to the fixture's allocator so
// that a test can make the queue's growth fail, and TearDown destructs it while that allocator
// still exists.
class ToneGenerator : public ::testing::Test {
  protected:
    void SetUp() override { ZetAudioToneGeneratorConstruct(&generator, allocator); }
    void TearDown() override { ZetAudioToneGeneratorDestruct(&generator); }

    ZetTestAllocator allocator;
    ZetAudioToneGenerator generator{};
};

// Reference signal of a digit's two groups at sample n of its tone.
double DualTone(uint32_t low, uint32_t high, uint32_t rate, uint32_t n) {
    // The angle is computed afresh from n, so this reference gathers no phase error of its own.
    // The frequencies are in Hz and n counts from the start of the tone, not of the block.
    const double t = 6.283185307179586 * n / rate;
    // The high group is weighted about 2 dB above the low one, since 8099 / 6434 is about 1.26.
    // The two peaks add up to less than half of full scale, so the sum can't clip.
    return 32767.0 * (8099.0 / 32768 * std::sin(high * t) + 6434.0 / 32768 * std::sin(low * t));
}

} // namespace

TEST_F(ToneGenerator, DigitSequenceDecodesWithAnOutsideDtmfDecoderAtEveryRate) {
    ZET_TEST_PEER_FIND(multimon, kZetTestMultimon);
    ZET_TEST_PEER_FIND(sox, kZetTestSox); // multimon-ng reads WAV files through it
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string digits = "0123456789ABCD*#";
    for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u}) {
        // The unknown digit 'x' puts 100 ms of silence after each tone, which keeps neighbouring
        // digits apart for the decoder.
        for (char digit : digits) {
            ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, digit, 100, rate));
            ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, 'x', 100, rate));
        }
        ZetWav wav;
        wav.sampleRate = rate;
        wav.numChannels = 1;
        std::vector<int16_t> block(rate / 100);
        // Blocks of 10 ms are drawn until the queue runs dry, so the next rate starts with an idle
        // generator. The last block may reach past the final tone.
        while (ZetAudioToneGeneratorIsActive(&generator)) {
            ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, block.data(), (uint32_t)block.size(), rate, 1));
            wav.samples.insert(wav.samples.end(), block.begin(), block.end());
        }
        const std::string path = dir.file("dtmf-" + std::to_string(rate) + ".wav");
        ASSERT_TRUE(ZetWavWrite(path, wav));
        int status;
        std::istringstream lines(RunTool(multimon, {"-q", "-a", "DTMF", "-t", "wav", path}, &status));
        EXPECT_EQ(status, 0);
        std::string decoded, line;
        // RunTool mixes standard output and error, so only lines with the six-character prefix
        // count; the character at index 6 is the digit.
        while (std::getline(lines, line))
            if (line.rfind("DTMF: ", 0) == 0 && line.size() > 6)
                decoded += line[6];
        EXPECT_EQ(decoded, digits) << "at " << rate << " Hz";
    }
}

TEST_F(ToneGenerator, AddToneQueuesWholeSamplesPerMillisecond) {
    // The rate is first cut to whole samples per millisecond: 44100 / 1000 gives 44, and 100 ms
    // then makes 4400 samples, not 4410. At 999 Hz that quotient is 0, yet the empty tone is still
    // queued and counts as active.
    const struct {
        char digit;
        uint32_t ms, rate, samples;
    } cases[] = {{'5', 100, 44100, 4400}, {'5', 100, 8000, 800}, {'#', 40, 48000, 1920}, {'1', 7, 999, 0}};
    for (const auto &c : cases) {
        // Stop clears what the previous case queued, so the front entry read below is the one just
        // added.
        ZetAudioToneGeneratorStop(&generator);
        ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, c.digit, c.ms, c.rate));
        EXPECT_TRUE(ZetAudioToneGeneratorIsActive(&generator));
        const ZetAudioToneEntry *entry = ZetDeque_ZetAudioToneEntryFront(&generator.queue);
        EXPECT_EQ(entry->digit, (uint8_t)c.digit);
        EXPECT_EQ(entry->remaining, c.samples) << c.ms << " ms at " << c.rate;
        EXPECT_EQ(entry->played, 0u);
        EXPECT_FALSE(entry->continuous);
    }
}

TEST_F(ToneGenerator, ToneEndsInsideAStereoBlockAndZerosTheRest) {
    // '1' for 100 ms at 8000 Hz: 800 samples; a mono block of 500 leaves 300.
    ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, '1', 100, 8000));
    std::vector<int16_t> mono(500);
    ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, mono.data(), 500, 8000, 1));
    // The filler 1234 shows that Mix overwrites the whole block, the part after the tone's end
    // included.
    std::vector<int16_t> stereo(960, 1234);
    // The length is given in frames: 480 frames of two channels fill the 960 values. The channel
    // count may change in the middle of a tone.
    ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, stereo.data(), 480, 8000, 2));
    for (uint32_t f = 0; f < 480; ++f) {
        ASSERT_EQ(stereo[2 * f], stereo[2 * f + 1]) << "frame " << f;
        // The first 300 frames carry on at sample 500, where the mono block stopped, and the other
        // 180 must be zero.
        if (f < 300)
            ASSERT_NEAR(stereo[2 * f], DualTone(697, 1209, 8000, 500 + f), 4.0) << "frame " << f;
        else
            ASSERT_EQ(stereo[2 * f], 0) << "frame " << f;
    }
    for (uint32_t n = 0; n < 500; ++n)
        ASSERT_NEAR(mono[n], DualTone(697, 1209, 8000, n), 4.0) << "sample " << n;
    // The block that uses up the last samples also removes the entry, so a further Mix has nothing
    // to play and returns false.
    EXPECT_FALSE(ZetAudioToneGeneratorIsActive(&generator));
    EXPECT_TRUE(ZetDeque_ZetAudioToneEntryEmpty(&generator.queue));
    EXPECT_FALSE(ZetAudioToneGeneratorMix(&generator, stereo.data(), 480, 8000, 2));
}

TEST_F(ToneGenerator, ContinuousToneLastsUntilStop) {
    // StartTone takes no rate; the one given to Mix sets the pitch.
    ASSERT_TRUE(ZetAudioToneGeneratorStartTone(&generator, '#'));
    std::vector<int16_t> block(160);
    uint32_t n = 0;
    // A thousand blocks of 160 samples make 160000 samples, or 10 s, by which point the tolerance
    // has grown from 4 to 8.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, block.data(), 160, 16000, 1));
        // The truncated phase steps drift by under one unit per 40000 samples.
        for (int16_t s : block) {
            ASSERT_NEAR(s, DualTone(941, 1477, 16000, n), 4.0 + n / 40000.0) << "sample " << n;
            ++n;
        }
        ASSERT_TRUE(ZetAudioToneGeneratorIsActive(&generator));
    }
    ZetAudioToneGeneratorStop(&generator);
    EXPECT_FALSE(ZetAudioToneGeneratorIsActive(&generator));
    // An idle Mix returns false without writing, so a caller must not expect a silent block from
    // it.
    std::vector<int16_t> untouched(160, 77);
    EXPECT_FALSE(ZetAudioToneGeneratorMix(&generator, untouched.data(), 160, 16000, 1));
    EXPECT_EQ(untouched, std::vector<int16_t>(160, 77));
}

TEST_F(ToneGenerator, UnknownDigitPlaysSilenceAndBadFormatsAreRefused) {
    // 10 ms at 8000 Hz is 80 samples, so the block of 100 below covers both the silent tone and
    // the zeroed rest.
    ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, 'x', 10, 8000));
    std::vector<int16_t> block(100, 55);
    const struct {
        uint32_t rate, channels;
    } refused[] = {{0, 1}, {8000, 0}};
    for (const auto &bad : refused) {
        // Block and queue stay as they were.
        EXPECT_FALSE(ZetAudioToneGeneratorMix(&generator, block.data(), 100, bad.rate, bad.channels));
        EXPECT_EQ(block, std::vector<int16_t>(100, 55));
    }
    // This succeeds only because the refused calls left the tone in the queue.
    ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, block.data(), 100, 8000, 1));
    EXPECT_EQ(block, std::vector<int16_t>(100, 0));
    EXPECT_FALSE(ZetAudioToneGeneratorIsActive(&generator));
    EXPECT_EQ(ZetAudioToneDigitIndex('x'), -1);
    // Lower-case letters are accepted too: the index follows the order 0-9, A-D, then '*', which
    // puts 'd' at 13.
    EXPECT_EQ(ZetAudioToneDigitIndex('d'), 13);
    EXPECT_EQ(ZetAudioToneDigitIndex('*'), 14);
}

TEST_F(ToneGenerator, QueueGrowsPastItsFirstStorageWhileATonePlays) {
    // The tone has 8 samples. The first Mix plays 4, so the second has to begin at sample 4 and
    // finishes it.
    ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, '9', 1, 8000));
    std::vector<int16_t> block(4);
    ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, block.data(), 4, 8000, 1));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, (char)('0' + i % 10), 1, 8000));
    // The playing tone continues where it was, after the storage moved.
    ASSERT_TRUE(ZetAudioToneGeneratorMix(&generator, block.data(), 4, 8000, 1));
    EXPECT_NEAR(block[0], DualTone(852, 1477, 8000, 4), 4.0);
    // Of the 101 tones added, the finished one has left the queue.
    EXPECT_EQ(ZetDeque_ZetAudioToneEntrySize(&generator.queue), 100u);
    // The failure is armed early, but the 27 adds that bring the queue from 100 to 127 entries
    // succeed because they need no new storage. The next add has to grow the queue, and AddTone
    // reports the failed allocation by returning false.
    allocator.failNext(1);
    for (int i = 0; ZetDeque_ZetAudioToneEntrySize(&generator.queue) + 1 < 128; ++i)
        ASSERT_TRUE(ZetAudioToneGeneratorAddTone(&generator, '1', 1, 8000));
    EXPECT_FALSE(ZetAudioToneGeneratorAddTone(&generator, '1', 1, 8000));
}

TEST(AudioPhaseStep, GivesTheStepOfAFullCircleOverTheRate) {
    // The step is frequency * 2^32 / rate with the fraction dropped: 1000 / 8000 is an eighth of a
    // circle, 536870912, and 697 / 8000 gives 374199025.66, cut to 374199025. A rate of 0 yields 0
    // instead of a division by zero.
    const struct {
        uint32_t frequency, rate, step;
    } cases[] = {{1000, 8000, 536870912u}, {4000, 8000, 2147483648u}, {1, 3, 1431655765u}, {697, 8000, 374199025u},
                 {1633, 48000, 146118366u}, {941, 44100, 91645447u}, {1000, 0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ZetAudioPhaseStep(c.frequency, c.rate), c.step) << c.frequency << " / " << c.rate;
}

TEST(AudioEnergy, SilenceFullScaleAndDegenerateBlocks) {
    const std::vector<int16_t> zeros(480, 0);
    std::vector<int16_t> square(480);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = i % 2 ? 32767 : -32768;
    const int16_t one[] = {1};
    std::vector<int16_t> stereo(480);
    for (size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = i % 2 ? (i % 4 == 1 ? 2000 : -2000) : 100; // left 100, right +-2000
    // numSamples counts the values of all channels together, only whole frames are used, and the
    // loudest channel decides. Five stereo values make two frames, whose right channel gives 2000
    // * 2000 = 4000000, about 66.02 dB, hence 66 - 96 = -30. The square wave's mean, 1073709056.5,
    // loses its half.
    const struct {
        const char *name;
        const int16_t *samples;
        uint32_t numSamples, numChannels;
        int32_t meanSquare, db;
    } cases[] = {
        {"zeros", zeros.data(), 480, 1, 0, -96},
        {"full-scale square", square.data(), 480, 1, 1073709056, -6},
        {"one sample of 1", one, 1, 1, 1, -95},
        {"fewer samples than channels", square.data(), 1, 2, 0, -96},
        {"no channels", square.data(), 480, 0, 0, -96},
        {"right channel louder", stereo.data(), 480, 2, 4000000, -30},
        {"odd sample left over", stereo.data(), 5, 2, 4000000, -30},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZetAudioCalculateEnergy(c.samples, c.numSamples, c.numChannels, ZET_FALSE), c.meanSquare) << c.name;
        EXPECT_EQ(ZetAudioCalculateEnergy(c.samples, c.numSamples, c.numChannels, ZET_TRUE), c.db) << c.name;
    }
    // Fractions of a decibel round down, so 999999999 gives -7 and 1000000000 gives -6. Zero and
    // negative input share the floor of -96, a mean square of 1 already lies above it, and the
    // largest input still gives -4.
    const struct {
        int32_t meanSquare, db;
    } steps[] = {{-5, -96}, {0, -96}, {1, -95}, {2, -93}, {9, -87}, {10, -86}, {99, -77}, {100, -76},
                 {1000000000, -6}, {999999999, -7}, {1584893192, -4}, {INT32_MAX, -4}};
    for (const auto &s : steps)
        EXPECT_EQ(ZetAudioEnergyToDb(s.meanSquare), s.db) << s.meanSquare;
}

TEST(AudioEnergy, LevelsOfSoxSignalsFollowSoxStatistics) {
    ZET_TEST_PEER_FIND(sox, kZetTestSox);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const struct {
        const char *name, *synth;
        uint32_t rate, channels;
    } signals[] = {
        {"sine-0", "synth 1 sine 1000 vol -0.4dB", 48000, 1},
        {"sine-10", "synth 1 sine 440 vol -10dB", 16000, 1},
        {"sine-23", "synth 1 sine 3000 vol -23.3dB", 44100, 1},
        {"sine-41", "synth 1 sine 250 vol -41.7dB", 8000, 1},
        {"sine-60", "synth 1 sine 1200 vol -60.2dB", 32000, 1},
        {"noise-15", "synth 1 whitenoise vol -15.4dB", 48000, 1},
        {"stereo-right-louder", "synth 1 sine 500 sine 900 remix 1v0.1 2v0.7", 48000, 2},
        {"stereo-left-louder", "synth 1 sine 700 sine 300 remix 1v0.45 2v0.02", 16000, 2},
    };
    int checked = 0;
    for (const auto &s : signals) {
        const std::string path = dir.file(std::string(s.name) + ".wav");
        std::vector<std::string> make = {"-q", "-n", "-r", std::to_string(s.rate), "-b", "16", "-c",
                                         std::to_string(s.channels), path};
        // No shell splits the command line, so each word of the effect chain must become an
        // argument of its own.
        std::istringstream effects(s.synth);
        for (std::string word; effects >> word;)
            make.push_back(word);
        int status;
        // With -q a good run prints nothing, so any text here is a warning or an error from sox.
        ASSERT_EQ(RunTool(sox, make, &status), "") << s.name;
        ASSERT_EQ(status, 0) << s.name;
        ZetWav wav;
        ASSERT_TRUE(ZetWavRead(path, &wav)) << s.name;
        ASSERT_EQ(wav.numChannels, s.channels);
        // The output file -n discards the audio; the statistics arrive on standard error, which
        // RunTool returns as well.
        std::istringstream stats(RunTool(sox, {path, "-n", "stats"}, &status));
        std::string line;
        double loudest = -1000;
        while (std::getline(stats, line)) {
            if (line.rfind("RMS lev dB", 0) != 0)
                continue;
            // The label "RMS lev dB" is 10 characters long, and only the numbers after it are
            // parsed.
            std::istringstream values(line.substr(10));
            double v;
            std::vector<double> columns;
            while (values >> v)
                columns.push_back(v);
            ASSERT_FALSE(columns.empty()) << line;
            // Stereo lines hold the overall value first, then one per channel.
            for (size_t i = columns.size() > 1 ? 1 : 0; i < columns.size(); ++i)
                loudest = std::max(loudest, columns[i]);
        }
        ASSERT_GT(loudest, -1000) << s.name << ": no RMS line from sox";
        // sox measures against full scale. Adding 20 * log10(32768), about 90.31, turns that into
        // decibels of the mean square in sample units, which the meter rounds down.
        const double level = loudest + 90.31;
        // sox prints rounded values, so near a whole decibel the expected floor could fall on
        // either side. A reading of -26.31, for example, gives 64.00 and is skipped.
        if (std::fabs(level - std::round(level)) < 0.02)
            continue;
        ++checked;
        EXPECT_EQ(ZetAudioCalculateEnergy(wav.samples.data(), (uint32_t)wav.samples.size(), s.channels, ZET_TRUE),
                  (int32_t)std::floor(level) - 96)
            << s.name << " at " << loudest << " dB";
    }
    // At most two of the eight signals may be skipped, so the test can't pass with hardly anything
    // compared.
    EXPECT_GE(checked, 6);
}
