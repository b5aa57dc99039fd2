/*
 * Drives a Y4M reader over strings held in memory and checks what it accepts, what it refuses and
 * which reason it gives. One test builds a reader on malformed headers and looks for the warning
 * in the fixture's log. The other reads good frames until a broken one stops the reader, then
 * rewinds and reads again. The strings back the open files, so they have to live as long as the
 * reader uses them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ZetCameraTestSupport.h"
#include "devices/ZetY4mReader.h"

namespace {

using Y4mReader = ZetCameraTest;

// The FILE works on the string's own storage without a copy. Casting away const holds because mode
// "rb" lets nothing be written.
FILE *Memory(const std::string &bytes) { return fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb"); }

// Headers the reader refuses, each with the reason it logs.
TEST_F(Y4mReader, RefusesHeadersOutsideItsBounds) {
    struct Case {
        std::string header;
        const char *reason;
    } cases[] = {
        {"YUV4MPEG W4 H2 F30:1\n", "not a YUV4MPEG2 header"},
        {"YUV4MPEG2 W0 H2 F30:1\n", "width missing or outside 1..16384"},
        {"YUV4MPEG2 W16385 H2 F30:1\n", "width missing or outside 1..16384"},
        {"YUV4MPEG2 W99999999999999999999 H2 F30:1\n", "width missing or outside 1..16384"},
        {"YUV4MPEG2 W4 H16385 F30:1\n", "height missing or outside 1..16384"},
        {"YUV4MPEG2 W4 F30:1\n", "width or height missing"},
        {"YUV4MPEG2 W4 H2\n", "frame rate missing"},
        {"YUV4MPEG2 W4 H2 F30:0\n", "frame rate not of the form F<n>:<d> with both above 0"},
        {"YUV4MPEG2 W4 H2 F30\n", "frame rate not of the form F<n>:<d> with both above 0"},
        {"YUV4MPEG2 W4 H2 F30:1 C444\n", "colour space other than 4:2:0"},
        {"YUV4MPEG2 W4 H2 F30:1 C420jpegx\n", "colour space other than 4:2:0"},
        {"YUV4MPEG2 W16384 H16384 F30:1\n", "frame larger than 64 MiB"},
        {"YUV4MPEG2 W4 H2 F30:1 X" + std::string(1100, 'a') + "\n", "line longer than 1023 bytes"},
        {"YUV4MPEG2 W4 H2 F30:1", "line without its end"},
        {"", "end of file"},
    };
    // 16384 x 16384 passes both side limits, yet with 4:2:0 chroma it makes 16384 * 16384 * 3 / 2
    // bytes, which is 384 MiB. The twenty-digit width does not fit 64 bits either.
    for (const Case &c : cases) {
        // Three cases share the width reason, so a log kept between cases would break the count of
        // exactly one.
        log_.clear();
        ZetY4mReader reader;
        EXPECT_EQ(ZetY4mReaderConstruct(&reader, Memory(c.header)), nullptr) << c.header;
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, std::string("Y4M file refused: ") + c.reason), 1u) << c.header;
    }
}

// Frames are read whole, the header's rate gives the interval, a rewind starts
// at the first frame again, and a frame cut short or without its line stops the reader.
TEST_F(Y4mReader, ReadsWholeFramesAndStopsAtBrokenOnes) {
    std::string bytes = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n"
                        "FRAME\nabcdefghijkl"
                        "FRAME Ixyz\nmnopqrstuvwx"
                        "FRAMX\n012345678901";
    ZetY4mReader reader;
    ASSERT_NE(ZetY4mReaderConstruct(&reader, Memory(bytes)), nullptr);
    // 4 x 2 luma bytes plus two chroma planes of 2 x 1 give 12.
    EXPECT_EQ(reader.frameSize, 12u);
    // In nanoseconds: 1,000,000,000 / 25.
    EXPECT_EQ(ZetY4mReaderGetFrameInterval(&reader), 40000000);
    uint8_t frame[12];
    ASSERT_TRUE(ZetY4mReaderReadFrame(&reader, frame));
    EXPECT_EQ(std::string(frame, frame + 12), "abcdefghijkl");
    ASSERT_TRUE(ZetY4mReaderReadFrame(&reader, frame));
    EXPECT_EQ(std::string(frame, frame + 12), "mnopqrstuvwx");
    // The twelve data bytes are present; the tag FRAMX alone causes the refusal.
    EXPECT_FALSE(ZetY4mReaderReadFrame(&reader, frame));
    EXPECT_STREQ(reader.error, "frame without its FRAME line");
    ASSERT_TRUE(ZetY4mReaderRewind(&reader));
    ASSERT_TRUE(ZetY4mReaderReadFrame(&reader, frame));
    EXPECT_EQ(std::string(frame, frame + 12), "abcdefghijkl");
    ZetY4mReaderDestruct(&reader);

    std::string cut = "YUV4MPEG2 W5 H3 F30:1\nFRAME\n0123456789";
    ASSERT_NE(ZetY4mReaderConstruct(&reader, Memory(cut)), nullptr);
    EXPECT_EQ(reader.frameSize, 15u + 2 * 3 * 2); // odd sizes round the chroma planes up
    uint8_t big[27];
    // Ten of the 27 bytes are there.
    EXPECT_FALSE(ZetY4mReaderReadFrame(&reader, big));
    EXPECT_STREQ(reader.error, "truncated frame");
    ZetY4mReaderDestruct(&reader);
}

} // namespace
