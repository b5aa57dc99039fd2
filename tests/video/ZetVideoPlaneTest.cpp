/*
 * Checks the geometry, sharing, cropping, flipping and allocation failures of a three-plane 8-bit
 * image whose planes point into reference-counted buffers. Tests build images on an allocator that
 * counts live blocks, change them through the image calls, then compare pointers, pitches, pixels
 * and block counts. Copies and assignments share buffers, so an image must be made writable before
 * a test draws into a copy. Destruction is explicit, and a buffer goes away only with its last
 * holder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetVideoKernelTable.h"
#include "video/ZetYuv420Image.h"

namespace {

// Counts storage rows, borders and padding included, by dividing the buffer size by the pitch. An
// empty image has pitch 0 and returns 0 before the division.
uint32_t AllocatedRows(const ZetVideoPlane *plane) {
    return ZetVideoPlaneGetPitch(plane) == 0 ? 0 : ZetVideoPlaneGetStorageSize(plane) / ZetVideoPlaneGetPitch(plane);
}

// Writes a value that depends on plane, row and column into the visible area.
void Fill(ZetYuv420Image *image, uint8_t seed) {
    // A sample is seed + 50 * plane + 7 * row + column, kept to 8 bits: seed 3 gives U at row 2,
    // column 1 the value 3 + 50 + 14 + 1 = 68. Borders and padding stay untouched.
    const ZetVideoPlane *planes[] = {&image->y, &image->u, &image->v};
    for (int p = 0; p < 3; ++p) {
        for (uint32_t r = 0; r < ZetVideoPlaneGetHeight(planes[p]); ++r) {
            for (uint32_t c = 0; c < ZetVideoPlaneGetWidth(planes[p]); ++c)
                planes[p]->origin[r * ZetVideoPlaneGetPitch(planes[p]) + c] = (uint8_t)(seed + 50 * p + 7 * r + c);
        }
    }
}

// Goes row by row because the pitches may differ, and skips bytes past the visible width. The size
// comes from a alone, so b must be at least as wide and high.
bool SamePixels(const ZetVideoPlane *a, const ZetVideoPlane *b) {
    for (uint32_t r = 0; r < ZetVideoPlaneGetHeight(a); ++r) {
        if (memcmp(a->origin + r * ZetVideoPlaneGetPitch(a), b->origin + r * ZetVideoPlaneGetPitch(b),
                   ZetVideoPlaneGetWidth(a)) != 0)
            return false;
    }
    return true;
}

} // namespace

// In these cases the plain constructor rounds luma pitch and rows up to multiples of 64 and gives
// chroma half of each, so 176 x 144 is stored as 192 x 192 and 96 x 96. The bordered one adds the
// border on both sides without that rounding: 176 + 2 * 32 = 240. Visible chroma is halved
// rounding down, so 1 x 1 shows none.
TEST(VideoImage, GeometryOfConstructedImages) {
    struct Case {
        uint32_t width, height, lumaBorder, chromaBorder;
        bool bordered; // ZetYuv420ImageConstructWithBorders instead of ZetYuv420ImageConstruct
        uint32_t yPitch, yRows, cPitch, cRows, cWidth, cHeight;
    } const cases[] = {
        {176, 144, 0, 0, false, 192, 192, 96, 96, 88, 72},
        {640, 480, 0, 0, false, 640, 512, 320, 256, 320, 240},
        {7, 5, 0, 0, false, 64, 64, 32, 32, 3, 2},
        {7, 5, 0, 0, true, 7, 5, 4, 3, 3, 2},      // chroma holds 4 x 3, shows 3 x 2
        {176, 144, 32, 16, true, 240, 208, 120, 104, 88, 72},
        {0, 0, 0, 0, false, 0, 0, 0, 0, 0, 0},
        {1, 1, 0, 0, false, 64, 64, 32, 32, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.bordered ? " bordered" : ""));
        ZetTestAllocator allocator;
        ZetYuv420Image image;
        ASSERT_NE(c.bordered ? ZetYuv420ImageConstructWithBorders(&image, c.width, c.height, c.lumaBorder,
                                                                  c.chromaBorder, nullptr, allocator)
                             : ZetYuv420ImageConstruct(&image, c.width, c.height, nullptr, allocator),
                  nullptr);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&image), c.width);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&image), c.height);
        EXPECT_EQ(ZetYuv420ImageGetYStride(&image), c.yPitch);
        EXPECT_EQ(AllocatedRows(&image.y), c.yRows);
        for (const ZetVideoPlane *chroma : {&image.u, &image.v}) {
            EXPECT_EQ(ZetVideoPlaneGetPitch(chroma), c.cPitch);
            EXPECT_EQ(AllocatedRows(chroma), c.cRows);
            EXPECT_EQ(ZetVideoPlaneGetWidth(chroma), c.cWidth);
            EXPECT_EQ(ZetVideoPlaneGetHeight(chroma), c.cHeight);
        }
        const uint32_t borders[] = {c.lumaBorder, c.chromaBorder, c.chromaBorder};
        const ZetVideoPlane *planes[] = {&image.y, &image.u, &image.v};
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ((uintptr_t)ZetVideoPlaneGetBufferData(planes[p]) % 16, 0u);
            // The origin lies border rows down and border columns in. For a luma border of 32 and
            // pitch 240 that is 32 * 241 = 7712 bytes into the buffer.
            EXPECT_EQ(ZetVideoPlaneGetData(planes[p]),
                      ZetVideoPlaneGetBufferData(planes[p]) + borders[p] * (ZetVideoPlaneGetPitch(planes[p]) + 1));
            EXPECT_EQ(ZetVideoPlaneGetBitsPerSample(planes[p]), 8u);
        }
        // The 0 x 0 image holds six blocks too, so even a plane without samples has a buffer.
        EXPECT_EQ(allocator.liveBlocks(), 6u);
        ZetYuv420ImageDestruct(&image);
    }
}

// The last three cases would wrap to small sizes in 32-bit arithmetic: 65536 x 65536 becomes 0,
// and 0xFFFFFFFF plus two border columns becomes 1. A refusal must come before anything is
// allocated, as the plane is not destructed here.
TEST(VideoPlane, RefusesOtherSampleSizesAndStorageBeyond32Bits) {
    struct Case {
        uint32_t width, height, bits, border, alignment;
    } const cases[] = {
        {16, 16, 16, 0, 0},
        {16, 16, 0, 0, 0},
        {70000, 70000, 8, 0, 0},       // 4.9e9 bytes
        {65536, 65535, 8, 1, 0},       // (65538 x 65537) does not fit 32 bits
        {0xFFFFFFFFu, 1, 8, 1, 0},     // the pitch alone does not fit
        {65536, 65536, 8, 0, 0},       // exactly 2^32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits);
        ZetTestAllocator allocator;
        ZetVideoPlane plane;
        EXPECT_EQ(ZetVideoPlaneConstruct(&plane, c.width, c.height, c.bits, c.border, c.alignment, nullptr, allocator),
                  nullptr);
        EXPECT_EQ(allocator.allocations(), 0u);
    }
}

TEST(VideoImage, CopySharesUntilMakeWritable) {
    for (bool copyPixels : {true, false}) {
        SCOPED_TRACE(copyPixels ? "MakeWritable" : "MakeWritableNoCopy");
        ZetTestAllocator allocator;
        ZetYuv420Image original, copy;
        ASSERT_NE(ZetYuv420ImageConstruct(&original, 33, 17, nullptr, allocator), nullptr);
        Fill(&original, 3);
        ZetYuv420ImageConstructCopy(&copy, &original);
        // Writable means that no other image holds the buffers, so sharing takes it away from both
        // sides, the original included.
        EXPECT_FALSE(ZetYuv420ImageIsWritable(&original));
        EXPECT_FALSE(ZetYuv420ImageIsWritable(&copy));
        EXPECT_EQ(ZetYuv420ImageGetYData(&copy), ZetYuv420ImageGetYData(&original));

        ASSERT_TRUE(copyPixels ? ZetYuv420ImageMakeWritable(&copy) : ZetYuv420ImageMakeWritableNoCopy(&copy));
        // Moving the copy to its own buffers drops its hold on the shared ones, so the original
        // becomes writable again without any call on it.
        EXPECT_TRUE(ZetYuv420ImageIsWritable(&original));
        EXPECT_TRUE(ZetYuv420ImageIsWritable(&copy));
        const ZetVideoPlane *mine[] = {&copy.y, &copy.u, &copy.v};
        const ZetVideoPlane *theirs[] = {&original.y, &original.u, &original.v};
        for (int p = 0; p < 3; ++p) {
            EXPECT_NE(mine[p]->buffer, theirs[p]->buffer);
            EXPECT_EQ(ZetVideoPlaneGetPitch(mine[p]), ZetVideoPlaneGetPitch(theirs[p]));
            EXPECT_EQ(ZetVideoPlaneGetWidth(mine[p]), ZetVideoPlaneGetWidth(theirs[p]));
            EXPECT_EQ(ZetVideoPlaneGetHeight(mine[p]), ZetVideoPlaneGetHeight(theirs[p]));
            EXPECT_EQ(ZetVideoPlaneGetStorageSize(mine[p]), ZetVideoPlaneGetStorageSize(theirs[p]));
            // Without copying, the new buffers have the same geometry but no promised contents.
            if (copyPixels) {
                EXPECT_TRUE(SamePixels(mine[p], theirs[p]));
            }
        }
        // Writing the private copy leaves the original alone.
        Fill(&copy, 99);
        ZetYuv420Image expected;
        ASSERT_NE(ZetYuv420ImageConstruct(&expected, 33, 17, nullptr, allocator), nullptr);
        Fill(&expected, 3);
        EXPECT_TRUE(SamePixels(&original.y, &expected.y));
        EXPECT_TRUE(SamePixels(&original.v, &expected.v));
        // A private image stays as it is.
        ZetVideoPlaneBuffer *before = copy.y.buffer;
        // The planes already have a single holder, so the call succeeds and keeps the buffer.
        EXPECT_TRUE(ZetYuv420ImageMakeWritable(&copy));
        EXPECT_EQ(copy.y.buffer, before);
        ZetYuv420ImageDestruct(&expected);
        ZetYuv420ImageDestruct(&copy);
        ZetYuv420ImageDestruct(&original);
    }
}

TEST(VideoImage, MakeWritableKeepsTheCroppedWindow) {
    ZetTestAllocator allocator;
    ZetYuv420Image original, copy;
    ASSERT_NE(ZetYuv420ImageConstructWithBorders(&original, 64, 32, 16, 8, nullptr, allocator), nullptr);
    Fill(&original, 11);
    ASSERT_TRUE(ZetYuv420ImageCrop(&original, 20, 10, 6, 4));
    ZetYuv420ImageConstructCopy(&copy, &original);
    ASSERT_TRUE(ZetYuv420ImageMakeWritable(&copy));
    // The private copy keeps the origin's offset inside the bordered buffer instead of packing the
    // visible window. With pitch 96 the origin starts at 16 * 97 = 1552, and the crop to column 6,
    // row 4 adds 4 * 96 + 6 = 390.
    EXPECT_EQ(ZetYuv420ImageGetYData(&copy) - ZetVideoPlaneGetBufferData(&copy.y),
              ZetYuv420ImageGetYData(&original) - ZetVideoPlaneGetBufferData(&original.y));
    // These are the values Fill wrote before the crop: 45 for luma at row 4, column 6, and 78 for
    // U at row 2, column 3.
    EXPECT_EQ(ZetYuv420ImageGetYData(&copy)[0], (uint8_t)(11 + 7 * 4 + 6));
    EXPECT_EQ(ZetYuv420ImageGetUData(&copy)[0], (uint8_t)(11 + 50 + 7 * 2 + 3));
    EXPECT_TRUE(SamePixels(&copy.y, &original.y));
    ZetYuv420ImageDestruct(&copy);
    ZetYuv420ImageDestruct(&original);
}

// A position of -1, -1 centres the window, and positions are lowered to even numbers so that
// halving them lands on a whole chroma sample. For 321 x 239 the column 159 becomes 158, while the
// odd width and height are kept.
TEST(VideoImage, CropPlacesTheWindow) {
    struct Case {
        int32_t width, height, x, y;
        bool ok;
        int32_t column, row; // Y origin after the crop
    } const cases[] = {
        {320, 240, -1, -1, true, 160, 120},   // centred
        {320, 240, 161, 0, true, 160, 0},     // rounded down to even
        {320, 240, 320, 240, true, 320, 240}, // ends on the last column and row
        {321, 239, -1, -1, true, 158, 120},   // (640 - 321) / 2 = 159, made even
        {0, 0, -1, -1, true, 320, 240},       // empty window at the centre
        {320, 240, 321, 0, false, 0, 0},      // ends past the right edge
        {320, 240, 0, 241, false, 0, 0},      // ends past the bottom
        {641, 480, 0, 0, false, 0, 0},        // wider than the image
        {640, 481, -1, -1, false, 0, 0},      // higher than the image
        {-2, 10, 0, 0, false, 0, 0},          // negative sizes are refused
        {10, -2, 0, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y);
        ZetTestAllocator allocator;
        ZetYuv420Image image;
        ASSERT_NE(ZetYuv420ImageConstruct(&image, 640, 480, nullptr, allocator), nullptr);
        uint8_t *y = ZetYuv420ImageGetYData(&image), *u = ZetYuv420ImageGetUData(&image);
        uint8_t *v = ZetYuv420ImageGetVData(&image);
        const uint32_t yPitch = ZetYuv420ImageGetYStride(&image), cPitch = ZetYuv420ImageGetUStride(&image);
        ASSERT_EQ(ZetYuv420ImageCrop(&image, c.width, c.height, c.x, c.y), c.ok ? ZET_TRUE : ZET_FALSE);
        if (!c.ok) {
            // A refused crop has to leave origins and sizes as they were, so the full image stays
            // usable.
            EXPECT_EQ(ZetYuv420ImageGetYData(&image), y);
            EXPECT_EQ(ZetYuv420ImageGetWidth(&image), 640u);
            EXPECT_EQ(ZetVideoPlaneGetHeight(&image.u), 240u);
        } else {
            // Nothing is copied; the origins advance within the same buffers. The centred 320 x
            // 240 window starts 160 + 120 * 640 = 76960 bytes on in Y and 80 + 60 * 320 = 19280
            // bytes on in U and V.
            EXPECT_EQ(ZetYuv420ImageGetYData(&image), y + c.column + c.row * yPitch);
            EXPECT_EQ(ZetYuv420ImageGetUData(&image), u + c.column / 2 + c.row / 2 * cPitch);
            EXPECT_EQ(ZetYuv420ImageGetVData(&image), v + c.column / 2 + c.row / 2 * cPitch);
            EXPECT_EQ(ZetYuv420ImageGetWidth(&image), (uint32_t)c.width);
            EXPECT_EQ(ZetYuv420ImageGetHeight(&image), (uint32_t)c.height);
            EXPECT_EQ(ZetVideoPlaneGetWidth(&image.v), (uint32_t)c.width / 2);
            EXPECT_EQ(ZetVideoPlaneGetHeight(&image.v), (uint32_t)c.height / 2);
        }
        ZetYuv420ImageDestruct(&image);
    }
}

// Every allocation of the constructors and of MakeWritable fails in turn: the
// result is a failure with nothing leaked and every plane on a valid buffer.
TEST(VideoImage, EveryAllocationFailureLeavesPlanesWhole) {
    // Fails allocation 1, then 2, and so on until the constructor succeeds. With six allocations,
    // 7 is the first position that is not reached, so a changed number of allocations shows up in
    // the check below.
    for (long failAt = 1;; ++failAt) {
        ZetTestAllocator heap;
        ZetFailingAllocator failing(heap, failAt);
        ZetYuv420Image image;
        // After a null result the image is not destructed, because the constructor itself has to
        // give back whatever it had taken.
        if (ZetYuv420ImageConstruct(&image, 35, 21, nullptr, &failing.base) == nullptr) {
            EXPECT_TRUE(failing.failed());
            EXPECT_EQ(heap.liveBlocks(), 0u);
            continue;
        }
        ZetYuv420ImageDestruct(&image);
        EXPECT_EQ(heap.liveBlocks(), 0u);
        EXPECT_EQ(failAt, 7); // three records and three storages
        break;
    }
    ZetTestAllocator heap;
    ZetYuv420Image empty;
    for (long failAt = 1; failAt <= 3; ++failAt) {
        ZetFailingAllocator failing(heap, failAt);
        EXPECT_EQ(ZetYuv420ImageConstructDefault(&empty, &failing.base), nullptr);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
    for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ZetFailingAllocator failing(heap, 1000);
        ZetYuv420Image original, copy;
        ASSERT_NE(ZetYuv420ImageConstruct(&original, 35, 21, nullptr, &failing.base), nullptr);
        Fill(&original, 5);
        ZetYuv420ImageConstructCopy(&copy, &original);
        // Set only after the setup, which ran under a limit of 1000, so that the countdown covers
        // just the allocations of MakeWritable.
        failing.countdown = failAt;
        const bool ok = ZetYuv420ImageMakeWritable(&copy);
        const ZetVideoPlane *mine[] = {&copy.y, &copy.u, &copy.v};
        const ZetVideoPlane *theirs[] = {&original.y, &original.u, &original.v};
        int shared = 0;
        for (int p = 0; p < 3; ++p) {
            shared += mine[p]->buffer == theirs[p]->buffer;
            // Pixels must match whether a plane was copied or is still shared, so a failed call
            // does not lose the picture.
            EXPECT_TRUE(SamePixels(mine[p], theirs[p]));
        }
        // Planes are made private in order: a failure leaves a shared tail.
        EXPECT_EQ(shared, ok ? 0 : 3 - (int)((failAt - 1) / 2));
        ZetYuv420ImageDestruct(&copy);
        ZetYuv420ImageDestruct(&original);
        EXPECT_EQ(heap.liveBlocks(), 0u);
        if (ok) {
            EXPECT_EQ(failAt, 7);
            break;
        }
    }
}

// Only visible rows change places. A 6 x 5 image stores 3 x 3 chroma and shows 3 x 2, so chroma
// rows 0 and 1 are exchanged and row 2 stays.
TEST(VideoImage, FlipTurnsThePlanesUpsideDown) {
    struct Case {
        uint32_t width, height;
        std::vector<int> lumaRows;   // source row now at each row
        std::vector<int> chromaRows; // over the allocated chroma rows
    } const cases[] = {
        {10, 4, {3, 2, 1, 0}, {1, 0}},
        {10, 1, {0}, {0}},
        {6, 5, {4, 3, 2, 1, 0}, {1, 0, 2}}, // the chroma's extra row stays
        {7, 3, {2, 1, 0}, {0, 1}},          // one visible chroma row: nothing to exchange
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        ZetTestAllocator allocator;
        ZetYuv420Image image;
        // Borders of 0 put the origin at the start of the buffer. The loop below relies on this
        // when it writes the whole storage through origin.
        ASSERT_NE(ZetYuv420ImageConstructWithBorders(&image, c.width, c.height, 0, 0, nullptr, allocator), nullptr);
        // Value = row x 16 + column over every allocated sample.
        ZetVideoPlane *planes[] = {&image.y, &image.u, &image.v};
        for (ZetVideoPlane *plane : planes) {
            const uint32_t pitch = ZetVideoPlaneGetPitch(plane);
            for (uint32_t i = 0; i < ZetVideoPlaneGetStorageSize(plane); ++i)
                plane->origin[i] = (uint8_t)(i / pitch * 16 + i % pitch);
        }
        ZetYuv420ImageFlipVertical(&image);
        for (int p = 0; p < 3; ++p) {
            const std::vector<int> &rows = p == 0 ? c.lumaRows : c.chromaRows;
            const uint32_t pitch = ZetVideoPlaneGetPitch(planes[p]);
            const uint32_t visibleWidth = p == 0 ? c.width : c.width / 2;
            for (uint32_t r = 0; r < rows.size(); ++r) {
                for (uint32_t col = 0; col < pitch; ++col) {
                    // Columns past the visible width are never moved.
                    const int sourceRow = col < visibleWidth ? rows[r] : (int)r;
                    EXPECT_EQ(planes[p]->origin[r * pitch + col], (uint8_t)(sourceRow * 16 + col))
                        << "plane " << p << " row " << r << " column " << col;
                }
            }
        }
        ZetYuv420ImageDestruct(&image);
    }
}

TEST(VideoImage, AssignSharesThePlanesAndReleasesTheOldOnes) {
    ZetTestAllocator allocator;
    ZetYuv420Image a, b, c;
    ASSERT_NE(ZetYuv420ImageConstruct(&a, 16, 8, nullptr, allocator), nullptr);
    ASSERT_NE(ZetYuv420ImageConstruct(&b, 32, 4, nullptr, allocator), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 12u);
    ZetYuv420ImageAssign(&a, &b); // a's own buffers have no other holder
    EXPECT_EQ(allocator.liveBlocks(), 6u);
    EXPECT_EQ(ZetYuv420ImageGetWidth(&a), 32u);
    EXPECT_EQ(ZetYuv420ImageGetVData(&a), ZetYuv420ImageGetVData(&b));
    // Self-assignment must neither release the shared planes nor add a hold. The count of 3 below
    // comes from a, b and c; a lost or extra hold would change it.
    ZetYuv420ImageAssign(&a, &a);
    ZetYuv420ImageConstructFromVideoPlanes(&c, &b.y, &a.u, &b.v);
    EXPECT_EQ(b.y.buffer->referenceCount.load(), 3);
    // The six blocks live on through a and c. Once a goes too, c is the single holder and becomes
    // writable.
    ZetYuv420ImageDestruct(&b);
    EXPECT_EQ(allocator.liveBlocks(), 6u);
    ZetYuv420ImageDestruct(&a);
    EXPECT_EQ(c.y.buffer->referenceCount.load(), 1);
    EXPECT_TRUE(ZetYuv420ImageIsWritable(&c));
    ZetYuv420ImageDestruct(&c);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}
