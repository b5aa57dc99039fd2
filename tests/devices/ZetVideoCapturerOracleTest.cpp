// Frames of the synthetic cameras and the MJPG decoder, judged by ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ZetCameraTestSupport.h"
#include "devices/ZetMjpegDecoder.h"
#include "support/ZetTestWait.h"

namespace {

// What a shell command printed on its standard output.
std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// The MD5 column of `ffmpeg -f framemd5`, frame by frame.
std::vector<std::string> FfmpegFrameMd5s(const std::string &path) {
    std::istringstream lines(RunCommand("ffmpeg -v error -i " + path + " -f framemd5 -"));
    std::vector<std::string> md5s;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            md5s.push_back(line.substr(line.rfind(' ') + 1));
    return md5s;
}

std::string TempPath(const char *suffix) {
    char path[] = "/tmp/zet_camera_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    unlink(path);
    return std::string(path) + suffix;
}

using VideoCapturerOracle = ZetCameraTest;

// A Y4M camera hands on the file's frames, looping back to the first at its end.
TEST_F(VideoCapturerOracle, Y4mCameraFramesMatchFfmpegAndLoop) {
    std::string path = TempPath(".y4m");
    RunCommand("ffmpeg -v error -f lavfi -i testsrc=s=320x240:r=15 -frames:v 5 -pix_fmt yuv420p -y " + path);
    std::vector<std::string> expected = FfmpegFrameMd5s(path);
    ASSERT_EQ(expected.size(), 5u);
    setenv("NORVU_FAKE_CAMERA_FILES", path.c_str(), 1);
    ZetFakeCameraReset();
    unsetenv("NORVU_FAKE_CAMERA_FILES");
    ZetVideoCapturer *c = ConstructExisting(path.substr(path.rfind('/') + 1).c_str(), path.c_str());
    ASSERT_NE(c, nullptr);
    ZetVideoCapturerCapability mode = ZetVideoCapturerGetConfiguration(c);
    EXPECT_EQ(mode.frameInterval, 66666666);
    ZetTestFrameSink sink;
    ASSERT_TRUE(ZetVideoCapturerStart(c, 320, 240, nullptr, mode.frameInterval, ZetTestFrameSink::Take, &sink));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink.count() >= 12; }));
    ZetVideoCapturerStop(c);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(sink.md5s[i], expected[i % 5]) << "frame " << i;
    ZetVideoCapturerDestruct(c);
    unlink(path.c_str());
}

// Pattern frames written to a Y4M file by the test decode in ffmpeg to the same bytes.
TEST_F(VideoCapturerOracle, PatternFramesDecodeInFfmpegUnchanged) {
    ZetVideoCapturer *c = ConstructExisting(ZET_FAKE_CAMERA_PATTERN_NAME, ZET_FAKE_CAMERA_PATTERN_ID);
    ASSERT_NE(c, nullptr);
    ZetTestFrameSink sink;
    sink.keepBytes = true;
    ZetMediaFormat i420 = ZetTestFormat("I420");
    ASSERT_TRUE(ZetVideoCapturerStart(c, 320, 240, &i420, 0, ZetTestFrameSink::Take, &sink));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink.count() >= 3; }));
    ZetVideoCapturerStop(c);
    std::string path = TempPath(".y4m");
    {
        std::ofstream out(path, std::ios::binary);
        out << "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420jpeg\n";
        for (size_t i = 0; i < 3; ++i) {
            out << "FRAME\n";
            out.write(reinterpret_cast<const char *>(sink.frames[i].data()), (std::streamsize)sink.frames[i].size());
        }
    }
    std::vector<std::string> decoded = FfmpegFrameMd5s(path);
    ASSERT_EQ(decoded.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(decoded[i], sink.md5s[i]) << "frame " << i;
    EXPECT_NE(sink.md5s[0], sink.md5s[1]);
    ZetVideoCapturerDestruct(c);
    unlink(path.c_str());
}

// A JPEG from ffmpeg's encoder decodes within 2 levels of ffmpeg's own BGRA decode.
TEST_F(VideoCapturerOracle, MjpegDecodesLikeFfmpeg) {
    std::string jpeg = TempPath(".jpg");
    RunCommand("ffmpeg -v error -f lavfi -i testsrc=s=320x240 -frames:v 1 -f mjpeg -y " + jpeg);
    std::ifstream in(jpeg, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ffmpeg with the integer inverse DCT of the JPEG reference code, which TurboJPEG uses too.
    std::string reference = RunCommand("ffmpeg -v error -idct int -i " + jpeg + " -pix_fmt bgra -f rawvideo -");
    ASSERT_EQ(reference.size(), 320u * 240 * 4);

    ZetMjpegDecoder decoder;
    ASSERT_NE(ZetMjpegDecoderConstruct(&decoder, ZetAllocatorGetDefault()), nullptr);
    uint32_t width = 0, height = 0;
    const uint8_t *pixels = ZetMjpegDecoderDecode(&decoder, data.data(), (ZetSizeT)data.size(), &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    int worst = 0;
    for (size_t i = 0; i < reference.size(); ++i)
        if (i % 4 != 3) // B, G, R; the fourth byte is padding
            worst = std::max(worst, std::abs(int(pixels[i]) - int((uint8_t)reference[i])));
    EXPECT_LE(worst, 2);

    // Cut short (the size of the picture before still known to the decompressor), or not a JPEG: no picture.
    EXPECT_EQ(ZetMjpegDecoderDecode(&decoder, data.data(), 2, &width, &height), nullptr);
    EXPECT_EQ(ZetMjpegDecoderDecode(&decoder, data.data(), (ZetSizeT)data.size() / 2, &width, &height), nullptr);
    const uint8_t text[] = "not a picture";
    EXPECT_EQ(ZetMjpegDecoderDecode(&decoder, text, sizeof text, &width, &height), nullptr);
    ZetMjpegDecoderDestruct(&decoder);
    unlink(jpeg.c_str());
}

} // namespace
