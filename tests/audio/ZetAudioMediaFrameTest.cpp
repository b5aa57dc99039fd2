// Audio media frames: the private PCM record, shared samples, the defaults of
// every constructor, and that no failing allocation leaves anything behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetAudioSupport.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"

namespace {

// Checks audio media frames against a caller's PCM frame that the fixture fills with known samples
// before each test. The tests build frames from that PCM frame or from raw bytes, then look at
// header fields, payload pointers and the reference count of the shared sample block, which
// RefCount can read only once samples have been set. One counting allocator lies behind the
// fixture and the frames, so block counts show what a destruct or a failed construct left behind.
int32_t RefCount(const ZetPcmFrame *pcm) { return pcm->samples.block->refCount.load(); }

class AudioMediaFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetPcmFrameConstruct(&pcm, 16, 16000, 1, allocator);
        std::vector<int16_t> samples(320);
        // Sample i holds 3 * i, so index 100 reads 300 in the tests, and the last value, 957, fits
        // 16 bits.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (int16_t)(i * 3);
        // The vector dies when SetUp returns, so later reads through pcm depend on the PCM frame
        // holding samples of its own.
        ASSERT_TRUE(ZetPcmFrameSetSamples(&pcm, 320, samples.data()));
    }
    void TearDown() override { ZetPcmFrameDestruct(&pcm); }

    ZetTestAllocator allocator;
    ZetPcmFrame pcm{};
};

} // namespace

TEST_F(AudioMediaFrame, PcmFrameIsAPrivateRecordSharingTheSamples) {
    ZetMediaFrame frame;
    // Success is reported by returning the frame itself. Every byte of the wall time differs, so
    // swapped words or bytes would show in the two format words.
    ASSERT_EQ(ZetMediaFrameConstructAudio(&frame, &pcm, 123456789, 0x1122334455667788ull, allocator), &frame);
    EXPECT_EQ(frame.head.mediaKind, (uint32_t)ZET_MEDIA_KIND_AUDIO);
    // Four characters of the format and the terminating zero.
    char format[5];
    EXPECT_STREQ(ZetMediaFormatGetString(&frame.head.format, format), "*PCM");
    EXPECT_EQ(frame.head.formatWord1, 0x55667788u); // wall time, low word first
    EXPECT_EQ(frame.head.formatWord2, 0x11223344u);
    EXPECT_EQ(ZetMediaFrameGetWallTime(&frame), 0x1122334455667788ull);
    EXPECT_EQ(frame.captureTime, 123456789u);
    // The constructor is given no name, energy or voice state, so these are its defaults.
    EXPECT_STREQ(ZetStringCStr(&frame.name), "");
    EXPECT_FALSE(frame.energyValid);
    EXPECT_EQ(frame.energy, 0);
    EXPECT_FALSE(frame.voiceActive);

    ZetPcmFrame *inside = ZetMediaFrameGetPcmFrame(&frame);
    ASSERT_NE(inside, &pcm);
    EXPECT_EQ(ZetPcmFrameGetSamples(inside), ZetPcmFrameGetSamples(&pcm));
    // Two holders: the fixture's pcm and the record inside the frame.
    EXPECT_EQ(RefCount(&pcm), 2);

    // A copy outlives the original; the samples go with the last holder.
    ZetMediaFrame copy;
    ASSERT_EQ(ZetMediaFrameConstructCopy(&copy, &frame), &copy);
    EXPECT_NE(ZetMediaFrameGetPcmFrame(&copy), inside);
    ZetMediaFrameDestruct(&frame);
    // The copy had made it three holders; destructing the original takes one away and leaves pcm
    // and the copy.
    EXPECT_EQ(RefCount(&pcm), 2);
    EXPECT_EQ(ZetPcmFrameGetSamples(&pcm)[100], 300);
    EXPECT_EQ(ZetPcmFrameGetSamples(ZetMediaFrameGetPcmFrame(&copy))[100], 300);
    ZetMediaFrameDestruct(&copy);
    EXPECT_EQ(RefCount(&pcm), 1);
    EXPECT_EQ(allocator.liveBlocks(), 1u); // the caller's block only
}

TEST_F(AudioMediaFrame, AssignKeepsTheDestinationsRecordAndCopiesTheFields) {
    ZetMediaFrame a, b;
    ZetPcmFrame other;
    // Rate and last argument differ from the fixture's frame, so a record that was not overwritten
    // would be noticed.
    ZetPcmFrameConstruct(&other, 16, 48000, 2, allocator);
    ASSERT_NE(ZetMediaFrameConstructAudio(&a, &pcm, 1, 2, allocator), nullptr);
    ASSERT_NE(ZetMediaFrameConstructAudio(&b, &other, 3, 4, allocator), nullptr);
    ZetStringAssignCStr(&a.name, "speaker");
    // None of these equals a constructor default, so a field that the assignment skips would show.
    a.energyValid = ZET_TRUE, a.energy = -40, a.voiceActive = ZET_TRUE;
    // Taken before the assignment, to prove that the destination's record is refilled in place and
    // not replaced by another one.
    ZetPcmFrame *record = ZetMediaFrameGetPcmFrame(&b);
    ASSERT_EQ(ZetMediaFrameAssign(&b, &a), &b);
    EXPECT_EQ(ZetMediaFrameGetPcmFrame(&b), record);
    EXPECT_EQ(ZetPcmFrameGetSamples(record), ZetPcmFrameGetSamples(&pcm));
    EXPECT_EQ(ZetPcmFrameGetSampleRate(record), 16000u);
    EXPECT_EQ(b.captureTime, 1u);
    EXPECT_EQ(ZetMediaFrameGetWallTime(&b), 2u);
    EXPECT_STREQ(ZetStringCStr(&b.name), "speaker");
    EXPECT_TRUE(b.energyValid);
    EXPECT_EQ(b.energy, -40);
    EXPECT_TRUE(b.voiceActive);

    // Frames of different formats are not assigned.
    const uint8_t bytes[] = {1, 2, 3};
    ZetMediaFormat opus;
    ZetMediaFormatConstructFromString(&opus, "OPUS");
    ZetMediaFrame coded;
    ASSERT_NE(ZetMediaFrameConstructAudioWithFormat(&coded, bytes, 3, &opus, 5, 6, allocator), nullptr);
    // The destination holds OPUS and the source *PCM; the refusal is a null return, and both
    // frames are still destructed as usual below.
    EXPECT_EQ(ZetMediaFrameAssign(&coded, &a), nullptr);
    ZetMediaFrameDestruct(&coded);
    ZetMediaFrameDestruct(&a);
    ZetMediaFrameDestruct(&b);
    ZetPcmFrameDestruct(&other);
}

TEST_F(AudioMediaFrame, OtherFormatsAreCopiedOrReferenced) {
    uint8_t bytes[] = {9, 8, 7, 6};
    ZetMediaFormat opus;
    ZetMediaFormatConstructFromString(&opus, "OPUS");
    ZetMediaFrame owned, referenced;
    ASSERT_NE(ZetMediaFrameConstructAudioWithFormat(&owned, bytes, 4, &opus, 1, 2, allocator), nullptr);
    ASSERT_NE(ZetMediaFrameConstructAudioReferenced(&referenced, bytes, &opus, 1, 2, allocator), nullptr);
    // Changing the source after construction tells the two frames apart: the copying one still
    // reads 9, the referencing one points at the changed array.
    bytes[0] = 0;
    EXPECT_EQ(static_cast<uint8_t *>(ZetMediaFrameBaseGetPayload(&owned.head))[0], 9);
    EXPECT_EQ(ZetMediaFrameBaseGetPayload(&referenced.head), bytes);
    // The referencing constructor takes no length, so the frame reports none.
    EXPECT_EQ(referenced.head.payloadSize, 0u);
    ZetMediaFrame copy;
    ASSERT_NE(ZetMediaFrameConstructCopy(&copy, &owned), nullptr);
    EXPECT_EQ(memcmp(ZetMediaFrameBaseGetPayload(&copy.head), "\x09\x08\x07\x06", 4), 0);
    ZetMediaFrameDestruct(&copy);
    ZetMediaFrameDestruct(&owned);
    ZetMediaFrameDestruct(&referenced);
    // A PCM frame needs its PCM record.
    ZetMediaFormat pcmFormat;
    ZetMediaFormatConstruct(&pcmFormat, kZetMediaFormatPcm);
    // The storage of copy is free again after its destruct above. A null result means nothing was
    // built, so no destruct follows.
    EXPECT_EQ(ZetMediaFrameConstructAudioWithFormat(&copy, nullptr, 0, &pcmFormat, 1, 2, allocator), nullptr);
}

TEST_F(AudioMediaFrame, EveryFailingAllocationOfEveryConstructorLeavesNothing) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    ZetMediaFormat opus, pcmFormat;
    ZetMediaFormatConstructFromString(&opus, "OPUS");
    ZetMediaFormatConstruct(&pcmFormat, kZetMediaFormatPcm);
    ZetMediaFrame named;
    ASSERT_NE(ZetMediaFrameConstructAudio(&named, &pcm, 1, 2, allocator), nullptr);
    // Named sources make the copy constructors carry a string as well as the payload.
    ZetStringAssignCStr(&named.name, "a source with a name");
    ZetMediaFrame namedOwned;
    ASSERT_NE(ZetMediaFrameConstructAudioWithFormat(&namedOwned, bytes, 4, &opus, 1, 2, allocator), nullptr);
    ZetStringAssignCStr(&namedOwned.name, "another");
    // Counted after the sources exist, so each round below must come back to exactly this number.
    const size_t baseline = allocator.liveBlocks();
    const struct {
        const char *name;
        std::function<ZetMediaFrame *(ZetMediaFrame *, ZetAllocator *)> construct;
    } constructors[] = {
        {"ConstructAudio", [&](ZetMediaFrame *f, ZetAllocator *a) { return ZetMediaFrameConstructAudio(f, &pcm, 1, 2, a); }},
        {"WithFormat *PCM",
         [&](ZetMediaFrame *f, ZetAllocator *a) {
             // For the *PCM format the payload pointer is a ZetPcmFrame and the length passed is
             // 0.
             return ZetMediaFrameConstructAudioWithFormat(f, &pcm, 0, &pcmFormat, 1, 2, a);
         }},
        {"WithFormat OPUS",
         [&](ZetMediaFrame *f, ZetAllocator *a) {
             return ZetMediaFrameConstructAudioWithFormat(f, bytes, 4, &opus, 1, 2, a);
         }},
        {"Referenced",
         [&](ZetMediaFrame *f, ZetAllocator *a) {
             return ZetMediaFrameConstructAudioReferenced(f, bytes, &opus, 1, 2, a);
         }},
        {"Copy *PCM",
         [&](ZetMediaFrame *f, ZetAllocator *a) {
             // The copy constructor has no allocator parameter, so the failing one is lent to the
             // source for this call.
             named.head.allocator = a;
             ZetMediaFrame *made = ZetMediaFrameConstructCopy(f, &named);
             // Put back at once: the failing allocator dies with its round, while named lives
             // until the end of the test.
             named.head.allocator = allocator;
             return made;
         }},
        {"Copy OPUS",
         [&](ZetMediaFrame *f, ZetAllocator *a) {
             namedOwned.head.allocator = a;
             ZetMediaFrame *made = ZetMediaFrameConstructCopy(f, &namedOwned);
             namedOwned.head.allocator = allocator;
             return made;
         }},
    };
    for (const auto &c : constructors) {
        // No upper bound is needed: the loop ends with the first round that makes too few
        // allocations to reach number n. A constructor with two allocations would fail at n = 0
        // and 1 and succeed at n = 2.
        for (size_t n = 0;; ++n) {
            ZetFailAtAllocator failing(allocator, n);
            ZetMediaFrame frame;
            ZetMediaFrame *made = c.construct(&frame, failing);
            if (made != nullptr) {
                // The allocator the frame keeps is the failing one: destroy it while that lives.
                ZetMediaFrameDestruct(&frame);
            }
            // Checked before the outcome is looked at, so it covers both a failed construct and a
            // successful one that was destructed.
            ASSERT_EQ(allocator.liveBlocks(), baseline) << c.name << ", failing allocation " << n;
            if (!failing.failed()) {
                EXPECT_NE(made, nullptr) << c.name;
                break;
            }
            // Once an allocation has failed, the constructor must say so and not return a partly
            // built frame.
            EXPECT_EQ(made, nullptr) << c.name << ", failing allocation " << n;
        }
    }
    ZetMediaFrameDestruct(&named);
    ZetMediaFrameDestruct(&namedOwned);
}
