// Video frames (ownership of the "*420" image record, referenced and copied
// buffers, copy and assignment across allocators) and the conversions from a
// frame, the fitted import included.
#include <gtest/gtest.h>

#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetVideoFormat.h"
#include "video/ZetVideoFrame.h"

namespace {

// Lets the tests name a format by its four characters and compare it through `value`.
ZetMediaFormat Code(const char *text) {
    ZetMediaFormat format;
    ZetMediaFormatConstructFromString(&format, text);
    return format;
}

} // namespace

TEST(VideoFrame, ImageFrameKeepsTheCallersImage) {
    ZetTestAllocator heap;
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 32, 16, nullptr, heap), nullptr);
    // A mark in the first luma byte, read again after the frame is gone to show that the samples
    // were left alone.
    ZetYuv420ImageGetYData(&image)[0] = 77;
    ZetVideoFrame frame;
    ASSERT_NE(ZetVideoFrameConstruct(&frame, &image, 4, 3, 1000, 2000, heap), nullptr);
    EXPECT_EQ(frame.head.format.value, Code("*420").value);
    EXPECT_EQ(frame.width, 32);
    EXPECT_EQ(frame.height, 16);
    EXPECT_EQ(frame.aspectNumerator, 4u);
    EXPECT_EQ(frame.captureTime, 1000);
    EXPECT_EQ(frame.rotation, 0u);
    EXPECT_EQ(frame.userWord, 0u);
    auto *own = static_cast<ZetYuv420Image *>(ZetVideoFrameGetPayload(&frame));
    // The frame holds an image record of its own, yet both records point at the same luma bytes,
    // so constructing a frame copies no samples.
    EXPECT_NE(own, &image);
    EXPECT_EQ(ZetYuv420ImageGetYData(own), ZetYuv420ImageGetYData(&image)); // planes shared
    ZetVideoFrameDestruct(&frame);
    // Destroying the frame gives up only its own hold on the planes. The caller's image still
    // reads 77 and still has to be destroyed by the caller.
    EXPECT_EQ(ZetYuv420ImageGetYData(&image)[0], 77);
    ZetYuv420ImageDestruct(&image);
    // The frame's planes outlive the caller's image.
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 32, 16, nullptr, heap), nullptr);
    ASSERT_NE(ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, heap), nullptr);
    // Written through the caller's image after the frame was built, so finding the 9 through the
    // frame proves shared planes. A copy taken at construction would miss it.
    ZetYuv420ImageGetYData(&image)[5] = 9;
    ZetYuv420ImageDestruct(&image);
    EXPECT_EQ(ZetYuv420ImageGetYData(static_cast<ZetYuv420Image *>(ZetVideoFrameGetPayload(&frame)))[5], 9);
    ZetVideoFrameDestruct(&frame);
    // A failed image record: null, nothing kept.
    ZetVideoFrame failed;
    // The image is built before the failure is armed, so that the refused allocation falls inside
    // the frame's construction.
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 8, 8, nullptr, heap), nullptr);
    heap.failNext(1);
    EXPECT_EQ(ZetVideoFrameConstruct(&failed, &image, 1, 1, 0, 0, heap), nullptr);
    // Allocation works again from here. `failed` is not destructed, since a construction that
    // returned null leaves nothing to release.
    heap.failNext(0);
    ZetYuv420ImageDestruct(&image);
}

TEST(VideoFrame, BuffersReferencedOrCopied) {
    ZetTestAllocator heap;
    // 4 x 2 pixels at 2 bytes each make the 16 bytes passed as the size below.
    std::vector<uint8_t> yuy2(16, 5);
    const ZetMediaFormat format = Code("YUY2");
    ZetVideoFrame frame;
    // Size 0: a reference succeeds, a copy fails.
    ASSERT_NE(ZetVideoFrameConstructFromBuffer(&frame, yuy2.data(), 0, &format, 4, 2, 1, 1, 0, 0, heap), nullptr);
    ZetVideoFrameDestruct(&frame);
    EXPECT_EQ(ZetVideoFrameConstructFromBufferCopy(&frame, yuy2.data(), 0, &format, 4, 2, 1, 1, 0, 0, heap), nullptr);
    ASSERT_NE(ZetVideoFrameConstructFromBuffer(&frame, yuy2.data(), 16, &format, 4, 2, 1, 1, 0, 0, heap), nullptr);
    // The referenced frame hands back the caller's own pointer, so the vector has to outlive the
    // frame.
    EXPECT_EQ(ZetVideoFrameGetPayload(&frame), yuy2.data());
    ZetVideoFrameDestruct(&frame);
    // A negative height is accepted with the same 16 bytes, and the frame keeps the sign.
    ASSERT_NE(ZetVideoFrameConstructFromBufferCopy(&frame, yuy2.data(), 16, &format, 4, -2, 1, 1, 0, 0, heap),
              nullptr);
    EXPECT_NE(ZetVideoFrameGetPayload(&frame), yuy2.data());
    EXPECT_EQ(static_cast<uint8_t *>(ZetVideoFrameGetPayload(&frame))[3], 5);
    EXPECT_EQ(frame.height, -2);
    ZetVideoFrameDestruct(&frame);
    // Buffer bytes are never taken as an image record, whatever format they name.
    const ZetMediaFormat image = Code("*420");
    // An image record holds plane pointers, so 16 plain bytes read as one would yield wild
    // addresses. Both constructors therefore refuse the format by returning null.
    EXPECT_EQ(ZetVideoFrameConstructFromBuffer(&frame, yuy2.data(), 16, &image, 4, 2, 1, 1, 0, 0, heap), nullptr);
    EXPECT_EQ(ZetVideoFrameConstructFromBufferCopy(&frame, yuy2.data(), 16, &image, 4, 2, 1, 1, 0, 0, heap),
              nullptr);
}

TEST(VideoFrame, CopyAndAssignAcrossAllocators) {
    // Declared outside the inner scope so that both outlive the frames and the image, whose blocks
    // must be back before the allocators are destroyed.
    ZetTestAllocator first, second;
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 16, 8, nullptr, first), nullptr);
    std::vector<uint8_t> yuy2(64, 1);
    const ZetMediaFormat yuy2Format = Code("YUY2");
    {
        ZetVideoFrame a, b, c, d;
        ASSERT_NE(ZetVideoFrameConstruct(&a, &image, 1, 1, 10, 20, first), nullptr);
        // Values unlike those of a fresh frame, whose rotation and user word are 0, so a field
        // that a copy or assignment leaves out shows up.
        a.rotation = 90, a.flag = 1, a.interpolated = 1, a.quality = 3, a.userWord = 1234;
        ZetStringAssignCStr(&a.name, "camera");
        ASSERT_NE(ZetVideoFrameConstructDefault(&b, second), nullptr);
        ASSERT_NE(ZetVideoFrameConstructCopy(&c, &a), nullptr);
        EXPECT_EQ(c.rotation, 90u);
        EXPECT_EQ(c.userWord, 1234u);
        EXPECT_EQ(c.quality, 3u);
        EXPECT_NE(ZetVideoFrameGetPayload(&c), ZetVideoFrameGetPayload(&a)); // its own record
        // "*420" onto "*420" with another allocator: a new record from the source's.
        ASSERT_NE(ZetVideoFrameAssign(&b, &a), nullptr);
        EXPECT_EQ(b.width, 16);
        EXPECT_EQ(b.rotation, 90u);
        // Even across allocators only the record is new. The luma pointer is still that of the
        // caller's image.
        EXPECT_EQ(ZetYuv420ImageGetYData(static_cast<ZetYuv420Image *>(ZetVideoFrameGetPayload(&b))),
                  ZetYuv420ImageGetYData(&image));
        // A "YUY2" frame onto a "*420" one replaces it entirely.
        ASSERT_NE(ZetVideoFrameConstructFromBuffer(&d, yuy2.data(), 64, &yuy2Format, 8, 4, 1, 1, 0, 0, second),
                  nullptr);
        // c held an image record and now refers to d's buffer. Its rotation falls from 90 to 0, so
        // the old fields do not survive the change of format.
        ASSERT_NE(ZetVideoFrameAssign(&c, &d), nullptr);
        EXPECT_EQ(c.head.format.value, yuy2Format.value);
        EXPECT_EQ(ZetVideoFrameGetPayload(&c), yuy2.data());
        EXPECT_EQ(c.width, 8);
        EXPECT_EQ(c.rotation, 0u);
        // And back, same allocator on both sides.
        ASSERT_NE(ZetVideoFrameAssign(&c, &a), nullptr);
        EXPECT_EQ(c.head.format.value, Code("*420").value);
        // b was built with the other allocator, so this replaces one image record by another
        // across allocators once more.
        ASSERT_NE(ZetVideoFrameAssign(&c, &b), nullptr);
        // Each frame gives up its own record or reference, so the order does not matter. The image
        // is destroyed separately afterwards.
        for (ZetVideoFrame *f : {&a, &b, &c, &d})
            ZetVideoFrameDestruct(f);
    }
    ZetYuv420ImageDestruct(&image);
    // Both test allocators check on destruction that every block came back.
}

TEST(VideoFrame, ConversionsFromAFrameAndTheFittedImport) {
    ZetTestAllocator heap;
    ZetYuv420Image picture;
    ASSERT_NE(ZetYuv420ImageConstruct(&picture, 1280, 720, nullptr, heap), nullptr);
    // Luma rises by one every 8 pixels along either axis and peaks at (1279 + 719) / 8 = 249, so
    // it never wraps in a byte and the corner sample of an output tells where its window began.
    for (uint32_t r = 0; r < 720; ++r) {
        for (uint32_t x = 0; x < 1280; ++x)
            ZetYuv420ImageGetYData(&picture)[r * ZetYuv420ImageGetYStride(&picture) + x] = (uint8_t)((x + r) / 8);
    }
    ZetVideoFrame frame;
    ASSERT_NE(ZetVideoFrameConstruct(&frame, &picture, 1, 1, 0, 0, heap), nullptr);
    // Each expected luma follows from the window's origin: 960 x 540 is centred at 160, 90, and
    // (160 + 90) / 8 gives 31.
    struct Case {
        uint32_t width, height;
        int32_t extraRotation;
        uint32_t outWidth, outHeight;
        int firstLuma; // output (0, 0): the window's corner, about (x + y) / 8
    } const cases[] = {
        {320, 180, 0, 320, 180, 0},    // 25 %: the whole picture
        {480, 270, 0, 480, 270, 31},   // 50 %: 960 x 540 at 160, 90
        {800, 450, 0, 800, 450, 20},   // 75 %: 1072 x 608 at 104, 56, then 2 columns and 3 rows cut
        {1000, 700, 0, 1000, 700, 18}, // 100 %: 1000 x 700 at 140, 10
        {0, 0, 0, 1280, 720, 0},       // the frame's own size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        ZetYuv420Image out;
        ASSERT_NE(ZetYuv420ImageConstructFromVideoFrameFitted(&out, &frame, c.width, c.height, c.extraRotation, heap),
                  nullptr);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&out), c.outWidth);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&out), c.outHeight);
        // One step of tolerance, because scaling mixes neighbouring samples and the stored values
        // are truncated: (140 + 10) / 8 = 18.75 is held as 18.
        EXPECT_NEAR(ZetYuv420ImageGetYData(&out)[0], c.firstLuma, 1);
        ZetYuv420ImageDestruct(&out);
    }
    // The frame's rotation plus the extra one.
    frame.rotation = 90;
    ZetYuv420Image turned;
    ASSERT_NE(ZetYuv420ImageConstructFromVideoFrame(&turned, &frame, heap), nullptr);
    // A quarter turn swaps the sides, so the 1280 x 720 picture comes out 720 wide.
    EXPECT_EQ(ZetYuv420ImageGetWidth(&turned), 720u);
    ZetYuv420ImageDestruct(&turned);
    // 640 x 480 at 50 % is 320 x 240. Had only one of the two rotations been applied, the width
    // would be 240.
    ASSERT_NE(ZetYuv420ImageConstructFromVideoFrameCropped(&turned, &frame, 640, 480, -1, -1, 50, 270, heap), nullptr);
    EXPECT_EQ(ZetYuv420ImageGetWidth(&turned), 320u); // 90 + 270 = 360: upright
    ZetYuv420ImageDestruct(&turned);
    // 90 + 45 = 135 is no quarter turn, so the call returns null and there is no image to destroy.
    EXPECT_EQ(ZetYuv420ImageConstructFromVideoFrameCropped(&turned, &frame, 640, 480, -1, -1, 50, 45, heap), nullptr);
    ZetVideoFrameDestruct(&frame);
    ZetYuv420ImageDestruct(&picture);
}
