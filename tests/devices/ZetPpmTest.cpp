// The PPM writer: bytes worked by hand, rows read at their stride, the file
// replaced whole, and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/ZetPpm.h"
#include "support/ZetTestAllocator.h"

namespace {

// Each test works in a folder of its own, so the count of its entries shows anything a write has
// left beside the picture.
class PpmWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp puts the chosen name into this array in place of the X's, so it has to be
        // writable.
        char folder[] = "/tmp/zet_ppm_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Bytes(const std::string &path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    size_t Entries() const {
        // The empty braces become the end iterator. Entries of subfolders are not counted.
        return (size_t)std::distance(std::filesystem::directory_iterator(folder_), {});
    }
    std::string folder_;
};

TEST_F(PpmWrite, WritesRgbRowsAtTheirStrideAndReadsBack) {
    // 2 x 2 pixels, B, G, R, x, rows 12 bytes apart (4 bytes of padding each).
    const uint8_t bgrx[] = {1, 2, 3, 0, 4, 5, 6, 0, 99, 99, 99, 99, 7, 8, 9, 0, 10, 11, 12, 0, 99, 99, 99, 99};
    const std::string path = folder_ + "/picture.ppm";
    ASSERT_TRUE(ZetPpmWrite(path.c_str(), bgrx, 2, 2, 12));
    // The header takes 11 bytes and the pixels 12, hence 23. B, G, R = 1, 2, 3 comes out as 3, 2,
    // 1, and a 99 here would mean that row padding had been written.
    EXPECT_EQ(Bytes(path), std::string("P6\n2 2\n255\n\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0c\x0b\x0a", 23));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u); // a window's picture is the user's alone
    const std::string bytes = Bytes(path);
    ZetTestAllocator allocator;
    uint8_t *bgra = nullptr;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(ZetPpmRead(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), allocator, &bgra, &width,
                           &height));
    ASSERT_EQ(width, 2u);
    ASSERT_EQ(height, 2u);
    const std::vector<uint8_t> read(bgra, bgra + 16);
    // PPM stores no fourth byte, so the zeros written come back as 255, and the rows are packed 8
    // bytes apart.
    EXPECT_EQ(read, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
    ZetAllocatorDeallocate(allocator, bgra, 16);
}

TEST_F(PpmWrite, ReplacesTheFileWholeAndFailsWithoutLeftovers) {
    const std::string path = folder_ + "/picture.ppm";
    const uint8_t red[] = {0, 0, 255, 0}, blue[] = {255, 0, 0, 0};
    ASSERT_TRUE(ZetPpmWrite(path.c_str(), red, 1, 1, 4));
    ASSERT_TRUE(ZetPpmWrite(path.c_str(), blue, 1, 1, 4));
    // The length is given because the pixel begins with zero bytes, which would otherwise end the
    // text early.
    EXPECT_EQ(Bytes(path), std::string("P6\n1 1\n255\n\x00\x00\xff", 14));
    EXPECT_EQ(Entries(), 1u);
    // The rows try to write red where blue already stands, so a failed write that touched the file
    // would show. An error of 0 accepts any errno but zero.
    struct Case {
        const char *name;
        std::string path;
        uint32_t width, stride;
        int error;
    } cases[] = {
        {"missing folder", folder_ + "/none/picture.ppm", 1, 4, ENOENT},
        {"a folder in the way", folder_, 1, 4, 0}, // rename over a folder fails; errno is the system's
        {"stride below the row", path, 2, 4, EINVAL},
        {"no pixels", path, 0, 4, EINVAL},
    };
    for (const Case &c : cases) {
        // A successful call need not clear errno, so a value left by the row before could pass for
        // this one's.
        errno = 0;
        EXPECT_FALSE(ZetPpmWrite(c.path.c_str(), red, c.width, 1, c.stride)) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << c.name;
        } else {
            EXPECT_NE(errno, 0) << c.name;
        }
    }
    // The old picture stands, alone.
    EXPECT_EQ(Bytes(path), std::string("P6\n1 1\n255\n\x00\x00\xff", 14));
    EXPECT_EQ(Entries(), 1u);
}

} // namespace
