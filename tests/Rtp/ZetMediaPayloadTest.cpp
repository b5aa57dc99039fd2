/*
 * Exercises frame heads, which carry a format, a media kind and a payload that is either copied or
 * only pointed to, and the hashed table that stores payload entries by tag. Objects are built in
 * place by Construct calls and handed back with the matching Destruct, and counting allocators
 * show whether shared buffers are released once the last holder is gone. Entries go into a table
 * by copy, so the local entry is destructed separately, even after it was added. The last test
 * reads log categories and needs the media module to be initialised before it runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Rtp/ZetMediaPayload.h"
#include "ZetRtpOracle.h"
#include "support/ZetTestAllocator.h"

namespace {

constexpr uint32_t kPcm = 0x4D43502A; // "*PCM", '*' in the low byte

ZetMediaFormat Format(uint32_t value) {
    ZetMediaFormat format;
    ZetMediaFormatConstruct(&format, value);
    return format;
}

// An owned payload must have at least one byte, since there is nothing to copy from size 0. A
// referenced one may have size 0, because only the pointer is kept. Mode 2 is refused even with a
// valid size.
TEST(MediaFrameBase, ConstructionByModeAndSize) {
    struct Case {
        uint8_t mode;
        uint32_t size;
        bool constructs;
    } cases[] = {
        {ZET_MEDIA_PAYLOAD_MODE_OWNED, 0, false},
        {ZET_MEDIA_PAYLOAD_MODE_OWNED, 5, true},
        {ZET_MEDIA_PAYLOAD_MODE_REFERENCED, 0, true},
        {ZET_MEDIA_PAYLOAD_MODE_REFERENCED, 5, true},
        {2, 5, false},
    };
    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    for (const Case &c : cases) {
        ZetTestAllocator allocator;
        ZetMediaFrameBase head;
        const ZetMediaFormat format = Format(kPcm);
        ZetMediaFrameBase *made =
            ZetMediaFrameBaseConstruct(&head, bytes, c.size, c.mode, &format, ZET_MEDIA_KIND_AUDIO, allocator);
        ASSERT_EQ(made != nullptr, c.constructs) << "mode " << int(c.mode) << " size " << c.size;
        // A refused construction leaves no frame to destruct, so the case ends here.
        if (made == nullptr)
            continue;
        EXPECT_EQ(head.format.value, kPcm);
        EXPECT_EQ(head.mediaKind, 1u);
        void *payload = ZetMediaFrameBaseGetPayload(&head);
        if (c.mode == ZET_MEDIA_PAYLOAD_MODE_REFERENCED) {
            EXPECT_EQ(payload, bytes) << "a referenced payload is the caller's pointer";
        } else {
            EXPECT_NE(payload, bytes) << "an owned payload is a copy";
            EXPECT_EQ(memcmp(payload, bytes, c.size), 0);
        }
        ZetMediaFrameBaseDestruct(&head);
    }
}

// An owned frame takes more than one allocation. With failing = 1 the first is refused and nothing
// has been taken yet; with failing = 2 the block from the first must be given back before null is
// returned. The count is read from the inner allocator, which serves the requests that get
// through.
TEST(MediaFrameBase, FailedAllocationsLeaveNothingBehind) {
    uint8_t bytes[3] = {7, 8, 9};
    const ZetMediaFormat format = Format(kPcm);
    for (size_t failing = 1; failing <= 2; ++failing) {
        ZetTestAllocator inner;
        ZetFailingAllocator allocator(inner, (long)failing);
        ZetMediaFrameBase head;
        EXPECT_EQ(ZetMediaFrameBaseConstruct(&head, bytes, 3, ZET_MEDIA_PAYLOAD_MODE_OWNED, &format,
                                             ZET_MEDIA_KIND_AUDIO, &allocator.base),
                  nullptr)
            << "allocation " << failing << " fails";
        EXPECT_EQ(inner.liveBlocks(), 0u);
    }
}

// A copy of an owned frame does not copy the bytes again. It makes a second buffer record over the
// same bytes, so destructing the original drops one holder and the bytes last until the copy goes
// too.
TEST(MediaFrameBase, CopiesShareOwnedBytesAndOutliveTheOriginal) {
    ZetTestAllocator allocator;
    uint8_t bytes[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    const ZetMediaFormat format = Format(kPcm);
    ZetMediaFrameBase original, copy;
    ASSERT_NE(ZetMediaFrameBaseConstruct(&original, bytes, 4, ZET_MEDIA_PAYLOAD_MODE_OWNED, &format,
                                         ZET_MEDIA_KIND_AUDIO, allocator),
              nullptr);
    ASSERT_NE(ZetMediaFrameBaseConstructCopy(&copy, &original), nullptr);
    EXPECT_EQ(ZetMediaFrameBaseGetPayload(&copy), ZetMediaFrameBaseGetPayload(&original)) << "the bytes are shared";
    // The payload field points to the record and not to the bytes, which is why these pointers
    // differ while the two GetPayload results are equal.
    EXPECT_NE(copy.payload, original.payload) << "each frame has its own buffer record";
    ZetMediaFrameBaseDestruct(&original);
    EXPECT_EQ(memcmp(ZetMediaFrameBaseGetPayload(&copy), bytes, 4), 0);
    ZetMediaFrameBaseDestruct(&copy);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

// The target goes from referenced to owned, to owned again and back to referenced. Every step has
// to let go of what the target held before, and the live block count at the end shows a record or
// byte block that was left over.
TEST(MediaFrameBase, AssignSwitchesBetweenOwnedAndReferencedWithoutLeaks) {
    ZetTestAllocator allocator;
    uint8_t bytes[2] = {1, 2};
    int object = 42;
    const ZetMediaFormat pcm = Format(kPcm);
    const ZetMediaFormat yuv = Format(0x3032342A); // "*420"
    ZetMediaFrameBase owned, referenced, target;
    ASSERT_NE(ZetMediaFrameBaseConstruct(&owned, bytes, 2, ZET_MEDIA_PAYLOAD_MODE_OWNED, &pcm, ZET_MEDIA_KIND_AUDIO,
                                         allocator),
              nullptr);
    // The payload here is the address of an int with size 0, so what comes back from GetPayload is
    // that same address.
    ASSERT_NE(ZetMediaFrameBaseConstruct(&referenced, &object, 0, ZET_MEDIA_PAYLOAD_MODE_REFERENCED, &yuv,
                                         ZET_MEDIA_KIND_VIDEO, allocator),
              nullptr);
    ASSERT_NE(ZetMediaFrameBaseConstructCopy(&target, &referenced), nullptr);
    // Values set by hand on the target, so that an assignment which wrote these words would show
    // in the checks further down.
    target.formatWord1 = 640;
    target.formatWord2 = 480;

    ASSERT_NE(ZetMediaFrameBaseAssign(&target, &owned), nullptr);
    EXPECT_EQ(ZetMediaFrameBaseGetPayload(&target), ZetMediaFrameBaseGetPayload(&owned));
    EXPECT_EQ(target.mediaKind, 1u);
    EXPECT_EQ(target.format.value, kPcm);
    // Source and target already share the same bytes here. Releasing the target's share must not
    // free them, because the source still holds them.
    ASSERT_NE(ZetMediaFrameBaseAssign(&target, &owned), nullptr) << "owned over owned";
    ASSERT_NE(ZetMediaFrameBaseAssign(&target, &referenced), nullptr);
    EXPECT_EQ(ZetMediaFrameBaseGetPayload(&target), &object);
    EXPECT_EQ(target.formatWord1, 640u) << "the head leaves the format words to the frame kinds";
    EXPECT_EQ(target.formatWord2, 480u);

    ZetMediaFrameBaseDestruct(&owned);
    ZetMediaFrameBaseDestruct(&referenced);
    ZetMediaFrameBaseDestruct(&target);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

// A tag is four characters packed with the first in the low byte, so '#' (0x23) ends each packed
// value. The hash weights each character by its place, counted from 1: "#ENG" gives 35 + 2*69 +
// 3*78 + 4*71 = 691. Tags with the same letters in another order can therefore hash differently.
TEST(MediaPayload, TagsPackFirstCharacterLowAndHashByPosition) {
    struct Case {
        const char *tag;
        uint32_t packed;
        uint32_t hash;
    } cases[] = {
        {"#PKT", 0x544B5023, 756}, // 35 + 2*80 + 3*75 + 4*84
        {"#RXH", 0x48585223, 751}, {"#SSQ", 0x51535323, 774}, {"#TFR", 0x52465423, 741}, {"#ENG", 0x474E4523, 691},
    };
    ZetTestAllocator allocator;
    for (const Case &c : cases) {
        ZetMediaPayloadEntry entry;
        ASSERT_NE(ZetMediaPayloadEntryConstructTag(&entry, c.tag, 0, allocator), nullptr);
        EXPECT_EQ(entry.tag, c.packed) << c.tag;
        // Holds on a little-endian machine, where the low byte of the word comes first in memory.
        EXPECT_EQ(memcmp(&entry.tag, c.tag, 4), 0) << "the bytes in memory spell the tag";
        EXPECT_EQ(ZetMediaPayloadTagHash(&entry.tag), c.hash) << c.tag;
        ZetMediaPayloadEntryDestruct(&entry);
    }
}

// The table grows when an entry would make the count exceed the number of buckets. Two entries fit
// the initial 2 buckets, the third brings 3, the fourth brings 7, and 7 are enough until the
// eighth brings 17.
TEST(MediaPayload, BucketsGrowThroughThePrimeTable) {
    ZetTestAllocator allocator;
    ZetMediaPayload payload;
    ASSERT_NE(ZetMediaPayloadConstruct(&payload, allocator), nullptr);
    EXPECT_EQ(ZetMediaPayloadGetBucketCount(&payload), 2u);
    const size_t expected[] = {2, 2, 3, 7, 7, 7, 7, 17};
    for (size_t i = 0; i < ZET_COUNTOF(expected); ++i) {
        ZetMediaPayloadEntry entry;
        ASSERT_NE(ZetMediaPayloadEntryConstruct(&entry, 0x41414100u + (uint32_t)i, 1, allocator), nullptr);
        ASSERT_TRUE(ZetMediaPayloadAddEntry(&payload, entry.tag, &entry));
        // The table has its own copy by now, so the local entry can go before the next one is
        // built.
        ZetMediaPayloadEntryDestruct(&entry);
        EXPECT_EQ(ZetMediaPayloadGetBucketCount(&payload), expected[i]) << "after entry " << i + 1;
    }
    // Lookups after the last growth show that entries added under a smaller bucket count are still
    // found under the new one.
    for (size_t i = 0; i < ZET_COUNTOF(expected); ++i)
        EXPECT_NE(ZetMediaPayloadGetEntry(&payload, 0x41414100u + (uint32_t)i), nullptr) << "entry " << i + 1;
    ZetMediaPayloadClear(&payload);
    EXPECT_EQ(ZetMediaPayloadGetEntryCount(&payload), 0u);
    EXPECT_EQ(ZetMediaPayloadGetBucketCount(&payload), 17u) << "clearing keeps the buckets";
    ZetMediaPayloadDestruct(&payload);
}

// Adding under a tag that is already present returns false and leaves the stored entry alone; it
// does not replace it. To change a value, remove the tag first. Removing an absent tag also
// returns false and keeps the count.
TEST(MediaPayload, DuplicateTagKeepsTheFirstAndAbsentTagChangesNothing) {
    ZetTestAllocator allocator;
    ZetMediaPayload payload;
    ASSERT_NE(ZetMediaPayloadConstruct(&payload, allocator), nullptr);
    const uint8_t first[4] = {1, 1, 1, 1}, second[4] = {2, 2, 2, 2};
    ZetMediaPayloadEntry a, b;
    ASSERT_NE(ZetMediaPayloadEntryConstructData(&a, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ, first, 4, allocator), nullptr);
    ASSERT_NE(ZetMediaPayloadEntryConstructData(&b, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ, second, 4, allocator), nullptr);
    EXPECT_TRUE(ZetMediaPayloadAddEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ, &a));
    EXPECT_FALSE(ZetMediaPayloadAddEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ, &b));
    ZetMediaPayloadEntry *kept = ZetMediaPayloadGetEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ZetBytesOf(&kept->buffer), ZetBytes(first, first + 4));

    EXPECT_FALSE(ZetMediaPayloadRemoveEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_ENERGY));
    EXPECT_EQ(ZetMediaPayloadGetEntryCount(&payload), 1u);
    EXPECT_EQ(ZetMediaPayloadGetEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_ENERGY), nullptr);
    // A null payload is accepted by the lookup and answers like an absent tag.
    EXPECT_EQ(ZetMediaPayloadGetEntry(nullptr, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ), nullptr);
    EXPECT_TRUE(ZetMediaPayloadRemoveEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ));
    EXPECT_EQ(ZetMediaPayloadGetEntryCount(&payload), 0u);

    // Both entries are still the test's to destruct: the one that was added, since the table held
    // a copy, and the one that was refused.
    ZetMediaPayloadEntryDestruct(&a);
    ZetMediaPayloadEntryDestruct(&b);
    ZetMediaPayloadDestruct(&payload);
}

// The bytes of the buffer are counted by reference. The local entry, the table's entry and the
// copied table's entry each take a share, and none of them copies the data.
TEST(MediaPayload, EntriesAndCopiesShareTheFrameBytes) {
    ZetTestAllocator allocator;
    ZetTestBuffer frame({0x10, 0x20, 0x30}, allocator);
    ZetMediaPayload payload, copy;
    ASSERT_NE(ZetMediaPayloadConstruct(&payload, allocator), nullptr);
    ZetMediaPayloadEntry entry;
    ZetMediaPayloadEntryConstructBuffer(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, frame);
    ASSERT_TRUE(ZetMediaPayloadAddEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry));
    ZetMediaPayloadEntryDestruct(&entry);
    ASSERT_NE(ZetMediaPayloadConstructCopy(&copy, &payload), nullptr);
    // Taken while both tables are alive. Destructing the first must lower the count, as its own
    // storage goes, while the bytes stay for the copy.
    const size_t blocks = allocator.liveBlocks();
    ZetMediaPayloadDestruct(&payload);
    ZetMediaPayloadEntry *shared = ZetMediaPayloadGetEntry(&copy, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->buffer.data, frame.get()->data) << "no bytes were copied";
    // Before the first table was destructed there were three holders: the frame, that table's
    // entry and the copy's entry.
    EXPECT_EQ(shared->buffer.block->refCount.load(), 2) << "the frame's buffer and the copy's entry";
    EXPECT_LT(allocator.liveBlocks(), blocks);
    ZetMediaPayloadDestruct(&copy);
}

// Nothing in this test initialises the module, so the categories must have been registered
// beforehand. Names and descriptions are compared exactly, and a changed text has to be changed
// here as well.
TEST(MediaPayload, ModuleRegistersTheNineCategories) {
    struct Case {
        const char *name;
        const char *description;
    } cases[] = {
        {"ZetMediaPayload", "RTP Payload Formatting"},
        {"ZetMediaConnection", "Media Connection Management"},
        {"ZetDelayDiffTracker", "Delay Difference Calculation"},
        {"ZetAba", "Automatic Bandwidth Adjustment Framework"},
        {"ZetAbaAlgorithm", "Automatic Bandwidth Adjustment Algorithm"},
        {"ZetTfrcLoss", "TCP-Friendly Rate Control Loss Event Rate Calculation"},
        {"ZetRedRtp", "RED Rtp logging"},
        {"ZetEnergyRanker", "Energy Ranker logging"},
        {"ZetFec", "Forward Error Correction"},
    };
    for (const Case &c : cases) {
        const ZetLogCategory id = ZetLogGetCategoryId(c.name);
        ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID) << c.name;
        EXPECT_STREQ(ZetLogGetCategoryDescription(id), c.description);
    }
    // The global that the RED code logs with must hold the same id as a lookup by name.
    EXPECT_EQ(gZetRedRtpLogCategory, ZetLogGetCategoryId("ZetRedRtp"));
}

} // namespace
