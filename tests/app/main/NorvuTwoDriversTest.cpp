// Two norvu drivers hold a conference as two pages would: each signs in to a
// scripted manager of its own, the managers' join commands bring both to one
// conference on the router on loopback, they see each other, receive each
// other's synthetic camera and microphone through the router, chat, and one
// leaves. The router lives in this process, the managers and drivers are
// children; every wait is for a line, or for the router to relay more media,
// within the peers' generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "Os/ZetMemory.h"
#include "devices/ZetPpm.h"
#include "support/NorvuDriverProcess.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestPki.h"
#include "support/ZetTestRouter.h"
#include "support/ZetTestWait.h"
#include "support/ZetToneFit.h"
#include "support/ZetWavFile.h"

namespace {

using Json = nlohmann::json;

const ZetTestPeerProgram kPython{"python3", {}, "python3"};
// Audio and video of two members, relayed both ways, come to well over this a second.
constexpr uint64_t kPacketsASecond = 100;
// B's voice: bursts of a tone A's synthetic microphone does not make (it plays
// 440 Hz), spoken as a voice is: a steady tone fades in the audio processing.
constexpr double kToneHz = 1000;
constexpr uint32_t kBurstMs = 300;
constexpr uint32_t kToneRate = 48000;
constexpr double kToneAmplitude = 8000; // -12 dBFS
// What a listener takes for that tone: a clean stretch, the tone 20 dB above the rest.
constexpr double kToneSinadDb = 20;

const ZetTestPeerProgram kFfmpeg{"ffmpeg", {"-version"}, "ffmpeg (package ffmpeg)"};
// A's camera: a second of ffmpeg's test pattern, played in a loop.
constexpr int kCameraWidth = 640, kCameraHeight = 480, kCameraFrames = 30;
// What a viewer takes for the same picture on a call: B's window against A's
// camera as ffmpeg crops and scales it, PSNR over R, G and B. Call video at
// these sizes and rates lands near 30-40 dB; 25 dB is still plainly the same
// scene, while another picture (the other camera, a wrong crop or aspect,
// swapped colours) falls far below.
constexpr double kSamePictureDb = 25;
// The participant's name is drawn over the video from 90% of the height down: left out.
constexpr double kLabelTop = 0.85;
// The window's fill centres the video and crops its source at even columns, so
// it may place edges up to three pixels from where ffmpeg's crop does: the
// pictures are compared at shifts of up to kShift, by the means of blocks
// larger than that (the window as seen at an eighth of its size), so that the
// picture is judged and not the rounding.
constexpr int kShift = 2;
constexpr int kBlock = 8;

// R, G, B rows.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

std::vector<uint8_t> FileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? (size_t)in.tellg() : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), (std::streamsize)bytes.size());
    return bytes;
}

// A window's dumped picture, read with the dump's own reader.
Picture ReadDumped(const std::string &path) {
    const std::vector<uint8_t> bytes = FileBytes(path);
    Picture picture;
    uint8_t *bgra = nullptr;
    uint32_t width = 0, height = 0;
    if (!ZetPpmRead(bytes.data(), bytes.size(), ZetAllocatorGetDefault(), &bgra, &width, &height))
        return picture;
    picture.width = (int)width;
    picture.height = (int)height;
    picture.rgb.resize((size_t)width * height * 3);
    for (size_t i = 0; i < (size_t)width * height; ++i)
        for (int k = 0; k < 3; ++k)
            picture.rgb[i * 3 + k] = bgra[i * 4 + 2 - k];
    ZetAllocatorDeallocate(ZetAllocatorGetDefault(), bgra, (ZetSizeT)width * height * 4);
    return picture;
}

// The camera file's frames as a width x height window filled with the sent
// video should show them, all made by ffmpeg: cropped (centred) to the sent
// aspect, scaled to the sent size, scaled to cover the window and cropped to
// it (centred), converted to RGB.
std::vector<Picture> ExpectedPictures(const std::string &ffmpeg, const std::string &camera, int sentWidth,
                                      int sentHeight, int width, int height, const std::string &folder) {
    const int cropWidth = std::min(kCameraWidth, kCameraHeight * sentWidth / sentHeight);
    const int cropHeight = std::min(kCameraHeight, kCameraWidth * sentHeight / sentWidth);
    const std::string out = folder + "/expected.rgb";
    const std::string filters = "crop=" + std::to_string(cropWidth) + ":" + std::to_string(cropHeight) +
                                ",scale=" + std::to_string(sentWidth) + ":" + std::to_string(sentHeight) +
                                ",scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                ":force_original_aspect_ratio=increase:flags=neighbor,crop=" + std::to_string(width) +
                                ":" + std::to_string(height) + ",format=rgb24";
    std::vector<Picture> pictures;
    if (ZetTestPeerRun(ffmpeg, {"-v", "error", "-nostdin", "-i", camera, "-vf", filters, "-f", "rawvideo", "-y", out}) !=
        0)
        return pictures;
    const std::vector<uint8_t> bytes = FileBytes(out);
    std::filesystem::remove(out);
    const size_t size = (size_t)width * height * 3;
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        pictures.push_back({width, height, std::vector<uint8_t>(bytes.data() + at, bytes.data() + at + size)});
    return pictures;
}

// PSNR over the kBlock x kBlock blocks (every step-th) of a width x height
// picture less its label band and the shift margins, from the difference of
// each block's sums in channel k that difference(x, y, k) gives for the block at (x, y).
template <class Difference> double BlockPsnr(int width, int height, int step, const Difference &difference) {
    const int bottom = std::min((int)(height * kLabelTop), height - kShift);
    double squared = 0;
    size_t count = 0;
    for (int y = kShift; y + kBlock <= bottom; y += kBlock * step)
        for (int x = kShift; x + kBlock <= width - kShift; x += kBlock * step)
            for (int k = 0; k < 3; ++k, ++count) {
                const double d = (double)difference(x, y, k) / (kBlock * kBlock);
                squared += d * d;
            }
    const double mse = squared / (double)std::max<size_t>(count, 1);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The sums of each channel over the rectangle above and left of every point:
// a block's sum at any place is four look-ups (modulo 2^32, where it fits).
struct PictureSums {
    explicit PictureSums(const Picture &p) : width(p.width), table((size_t)(p.width + 1) * (p.height + 1) * 3) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                for (int k = 0; k < 3; ++k)
                    At(x + 1, y + 1, k) = p.rgb[((size_t)y * p.width + x) * 3 + k] + At(x, y + 1, k) +
                                          At(x + 1, y, k) - At(x, y, k);
    }
    uint32_t &At(int x, int y, int k) { return table[((size_t)y * (width + 1) + x) * 3 + k]; }
    uint32_t At(int x, int y, int k) const { return table[((size_t)y * (width + 1) + x) * 3 + k]; }
    int32_t Block(int x, int y, int k) const {
        return (int32_t)(At(x + kBlock, y + kBlock, k) - At(x, y + kBlock, k) - At(x + kBlock, y, k) + At(x, y, k));
    }
    int width;
    std::vector<uint32_t> table;
};

// The best match over the camera's frames (the window shows one of them, which
// one depends on timing) and the small shifts: a coarse look at every frame,
// then the three nearest searched at every shift.
double BestPsnr(const Picture &shown, const std::vector<Picture> &expected) {
    std::vector<std::pair<double, size_t>> coarse;
    for (size_t i = 0; i < expected.size(); ++i)
        coarse.emplace_back(BlockPsnr(shown.width, shown.height, 2,
                                      [&](int x0, int y0, int k) {
                                          int sum = 0;
                                          for (int y = y0; y < y0 + kBlock; ++y)
                                              for (int x = x0; x < x0 + kBlock; ++x) {
                                                  const size_t at = ((size_t)y * shown.width + x) * 3 + k;
                                                  sum += shown.rgb[at] - expected[i].rgb[at];
                                              }
                                          return sum;
                                      }),
                            i);
    std::sort(coarse.rbegin(), coarse.rend());
    const PictureSums shownSums(shown);
    double best = -1;
    for (size_t n = 0; n < std::min<size_t>(3, coarse.size()); ++n) {
        const PictureSums sums(expected[coarse[n].second]);
        for (int dy = -kShift; dy <= kShift; ++dy)
            for (int dx = -kShift; dx <= kShift; ++dx)
                best = std::max(best, BlockPsnr(shown.width, shown.height, 1, [&](int x, int y, int k) {
                                    return shownSums.Block(x, y, k) - sums.Block(x + dx, y + dy, k);
                                }));
    }
    return best;
}

// One page: its driver and the manager it registers with.
struct Side {
    Side(std::string n, std::string p) : name(std::move(n)), participant(std::move(p)) {}
    std::string name;        // the user's display name
    std::string participant; // the id its manager gives it
    ZetTestPeerProcess manager;
    uint16_t managerPort = 0;
    NorvuDriverProcess driver;
    std::vector<std::string> environment; // the driver's own, beyond the synthetic devices
    std::string camera; // the synthetic camera chosen by name; "" the first
    int commands = 100; // message numbers of the manager's commands
};

class NorvuTwoDrivers : public ::testing::Test {
  protected:
    NorvuTwoDrivers() = default;
    // Secured: the managers and the router speak TLS with a certificate of the test's own authority.
    explicit NorvuTwoDrivers(bool secured)
        : pki_(secured ? MakePki() : nullptr),
          router_(ZetAllocatorGetDefault(), secured ? pki_->Path("server.pem") : "",
                  secured ? pki_->Path("server.key") : "") {}
    static std::unique_ptr<ZetTestPki> MakePki() {
        auto pki = std::make_unique<ZetTestPki>();
        pki->Server("server", "IP:127.0.0.1,DNS:server.test");
        return pki;
    }

    void SetUp() override {
        ASSERT_TRUE(router_.started());
        router_.meeting = true;
        ASSERT_TRUE(router_.ForwardMedia());
        ZET_TEST_PEER_FIND(python, kPython);
        python_ = python;
        // B's microphone plays a tone of its own; A's speaker is recorded.
        ZetWav tone;
        tone.sampleRate = kToneRate;
        tone.numChannels = 1;
        tone.samples = ZetToneFitSine(kToneHz, kToneRate, kToneAmplitude, 2 * kToneRate);
        for (size_t i = 0; i < tone.samples.size(); ++i)
            if (i / (kToneRate * kBurstMs / 1000) % 2 == 1)
                tone.samples[i] = 0;
        ASSERT_TRUE(ZetWavWrite(b_.driver.folder() + "/tone.wav", tone));
        b_.environment = {"NORVU_FAKE_MICROPHONE_WAV=" + b_.driver.folder() + "/tone.wav"};
        a_.environment = {"NORVU_FAKE_SPEAKER_WAV=" + SpeakerPath(a_)};
    }
    static std::string SpeakerPath(const Side &side) { return side.driver.folder() + "/speaker.wav"; }

    // The driver's next line holding fields, or a failure showing what it wrote.
    Json Expect(Side &side, const Json &fields) {
        Json found;
        EXPECT_TRUE(side.driver.WaitFor(fields, &found))
            << side.name << ": no line holding " << fields.dump() << "\n"
            << Output(side) << "--- stderr (end)\n"
            << Tail(side.driver.ErrorText());
        return found;
    }
    static std::string Output(const Side &side) {
        std::string all;
        for (const std::string &line : side.driver.OutputLines())
            all += line + "\n";
        return all;
    }
    static std::string Tail(const std::string &text) {
        return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
    }
    static Json Event(const std::string &type, Json fields = Json::object()) {
        fields["type"] = type;
        return {{"event", fields}};
    }
    static Json Request(const Json &request) { return {{"call", "sendRequest"}, {"request", request}}; }
    // The record the side's engine answers the request with, as its page reads it.
    Json Ask(Side &side, const Json &request) {
        if (!side.driver.Send(Request(request)))
            return Json::object();
        const Json answer = Expect(side, {{"result", "ErrorOk"}, {"return", {{"type", request["type"]}}}});
        return answer.is_object() ? answer["return"] : Json::object();
    }
    // The side's answer to the request, asked again as media flows (once the
    // router relayed another second's worth) until it shows what `done` looks
    // for, or give up: figures that are rates over a window start at 0.
    template <typename Done> Json AskAsMediaFlows(Side &side, const Json &request, Done done, const char *what) {
        Json last;
        for (int attempt = 0; attempt < 60; ++attempt) {
            const uint64_t relayed = router_.mediaCounts().rtpOut;
            if (!ZetTestWaitUntil([&] { return router_.mediaCounts().rtpOut >= relayed + kPacketsASecond; }))
                break;
            last = Ask(side, request);
            if (done(last))
                return last;
        }
        ADD_FAILURE() << side.name << ": no " << what << " in " << last.dump();
        return Json();
    }
    // The first participant's statistics as the side's page reads them, once
    // they show that participant's video decoded.
    Json FarVideo(Side &side) {
        return AskAsMediaFlows(
            side, {{"type", "RequestGetParticipantStatisticsAt"}, {"index", 0}},
            [](const Json &s) {
                return s.value("videoDecodedFrameRate", 0) > 0 && s.value("videoFrameRate", 0) > 0 &&
                       s["videoResolution"].value("width", 0) > 0;
            },
            "video");
    }
    // The side's bandwidth figures, once every one of `rates` is above 0.
    Json ReceiveRates(Side &side, std::initializer_list<const char *> rates) {
        return AskAsMediaFlows(
            side, {{"type", "RequestGetBandwidthInfo"}},
            [&](const Json &b) {
                for (const char *rate : rates)
                    if (b.value(rate, 0) <= 0)
                        return false;
                return true;
            },
            "receive rates");
    }
    std::string Journal() const {
        std::string all;
        for (const std::string &line : router_.journal())
            all += "router: " + line + "\n";
        return all;
    }

    // The manager on its port, registering the side under its participant id.
    void StartManager(Side &side) {
        std::vector<std::string> arguments = {NORVU_EMCP_MANAGER, "--register", side.participant};
        if (pki_ != nullptr)
            arguments.insert(arguments.end(), {"--tls", pki_->Path("server.pem"), pki_->Path("server.key")});
        ASSERT_TRUE(side.manager.Start(python_, arguments));
        ASSERT_TRUE(side.manager.WaitForLine("PORT ")) << side.manager.Output();
        const std::string out = side.manager.Output();
        side.managerPort = static_cast<uint16_t>(std::stoi(out.substr(out.find("PORT ") + 5)));
    }
    void Command(Side &side, const std::string &command) {
        ASSERT_TRUE(side.manager.Write("send <EmcpMessage><Version>1.6.2</Version><SenderId>mgr</SenderId><MessageId>" +
                                       std::to_string(side.commands++) + "</MessageId><Command>" + command +
                                       "</Command></EmcpMessage>\n"));
    }

    // The manager's command sending the side to conference "meet1" on the router.
    void SendToConference(Side &side, const std::string &transport, const std::string &routerId) {
        Command(side, "<JoinConf><ConferenceId>meet1</ConferenceId><DisplayName>" + side.name +
                          "</DisplayName><Resume>FALSE</Resume><RouterId>" + routerId +
                          "</RouterId><RouterAddress>scip:" + router_.address() + ";transport=" + transport +
                          "</RouterAddress></JoinConf>");
    }

    // Secured, the driver loads the plug-in from a folder of its own, whose base
    // bundle holds the test's authority (as an installation ships its own).
    void PlaceTrust(Side &side) {
        const std::string folder = side.driver.folder() + "/plugin";
        const std::string module = folder + "/npNorvuWeb.so";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        ASSERT_EQ(symlink(NORVU_PLUGIN_MODULE, module.c_str()), 0) << module;
        std::ifstream ca(pki_->Path("ca.pem"), std::ios::binary);
        std::ofstream base(folder + "/ca-certificates-base.crt", std::ios::binary);
        base << ca.rdbuf();
        ASSERT_TRUE(base.good()) << folder;
        side.environment.push_back("NORVU_PLUGIN=" + module);
    }

    // "start", the synthetic devices chosen, signed in to its manager: registered.
    void Ready(Side &side) {
        StartManager(side);
        if (pki_ != nullptr)
            PlaceTrust(side);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(side.driver.Start(NORVU_DRIVER, {}, side.environment));
        ASSERT_TRUE(side.driver.Send(Json{{"call", "start"}}));
        Expect(side, {{"return", true}});
        Expect(side, Event("OutEventPluginConnectionSuccess"));
        Expect(side, Event("OutEventLogicStarted"));
        // The page's window, where the far end's video is drawn.
        ASSERT_TRUE(side.driver.Send(Json{{"window", "attach"}, {"width", 640}, {"height", 480}}));
        Expect(side, {{"return", true}});
        ChooseSyntheticDevices(side);
        ASSERT_TRUE(side.driver.Send(Json{{"call", "sendEvent"},
                                          {"event",
                                           {{"type", "InEventSignIn"},
                                            {"serverAddress", "127.0.0.1"},
                                            {"serverPort", std::to_string(side.managerPort)},
                                            {"nmIdentity", "mgr"},
                                            {"userName", side.name},
                                            {"portalAccessKey", "not-used"},
                                            {"emcpSecured", pki_ != nullptr ? 1 : 0}}}}));
        Expect(side, {{"return", true}});
        Expect(side, Event("OutEventEndpointStatus", {{"endPointStatus", "Registered"}}));
    }
    // The engine lists the devices once its device thread found them: asked until it does.
    void ChooseSyntheticDevices(Side &side) {
        Json record;
        for (int attempt = 0; attempt < 400 && record.is_null(); ++attempt) {
            ASSERT_TRUE(side.driver.Send(Request({{"type", "RequestGetConfiguration"}})));
            const Json answer = Expect(side, {{"result", "ErrorOk"}, {"return", {{"type", "RequestGetConfiguration"}}}});
            ASSERT_TRUE(answer.is_object());
            const Json &r = answer["return"];
            if (r.contains("microphones") && r["microphones"].size() > 1 && r.contains("cameras") &&
                !r["cameras"].empty())
                record = r;
        }
        ASSERT_TRUE(record.is_object()) << side.name << ": the synthetic devices never listed";
        // The synthetic devices follow the entry that stands for the system's choice.
        const auto synthetic = [&](const char *list) -> unsigned {
            const Json &names = record[list];
            for (size_t i = 0; i < names.size(); ++i)
                if (names[i] != "Same as system")
                    return static_cast<unsigned>(i);
            return 0;
        };
        // As a page does: the record read, changed and sent back whole.
        Json chosen = record;
        chosen["type"] = "RequestSetConfiguration";
        chosen["currentMicrophone"] = synthetic("microphones");
        chosen["currentSpeaker"] = synthetic("speakers");
        chosen["currentCamera"] = synthetic("cameras");
        if (!side.camera.empty()) {
            const Json &cameras = record["cameras"];
            const auto named = std::find(cameras.begin(), cameras.end(), side.camera);
            ASSERT_NE(named, cameras.end()) << side.camera << " not among " << cameras.dump();
            chosen["currentCamera"] = static_cast<unsigned>(named - cameras.begin());
        }
        ASSERT_TRUE(side.driver.Send(Request(chosen)));
        Expect(side, {{"result", "ErrorOk"}, {"return", {{"type", "RequestSetConfiguration"}}}});
    }

    std::unique_ptr<ZetTestPki> pki_; // before the router, which reads its files
    ZetTestRouter router_{ZetAllocatorGetDefault()};
    std::string python_;
    Side a_{"Alice Able", "pid-alice"};
    Side b_{"Bob Baker", "pid-bob"};
};

TEST_F(NorvuTwoDrivers, JoinSeeAndHearEachOtherChatAndLeave) {
    // A's camera plays ffmpeg's test pattern; B dumps its windows' pictures.
    ZET_TEST_PEER_FIND(ffmpeg, kFfmpeg);
    const std::string camera = a_.driver.folder() + "/camera.y4m";
    ASSERT_EQ(ZetTestPeerRun(ffmpeg, {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                      "testsrc=size=" + std::to_string(kCameraWidth) + "x" +
                                          std::to_string(kCameraHeight) + ":rate=30",
                                      "-frames:v", std::to_string(kCameraFrames), "-pix_fmt", "yuv420p", "-y", camera}),
              0);
    a_.environment.push_back("NORVU_FAKE_CAMERA_FILES=" + camera);
    a_.camera = "camera.y4m";
    const std::string dumps = b_.driver.folder() + "/windows";
    ASSERT_TRUE(std::filesystem::create_directory(dumps));
    b_.environment.push_back("NORVU_WINDOW_DUMP_DIR=" + dumps);

    Ready(a_);
    Ready(b_);
    if (HasFatalFailure())
        return;

    // The managers send both to one conference on the router.
    for (Side *side : {&a_, &b_})
        SendToConference(*side, "TCP", "r1");
    for (Side *side : {&a_, &b_}) {
        SCOPED_TRACE(side->name);
        Expect(*side, Event("OutEventCallState", {{"callState", "Joining"}}));
        Expect(*side, Event("OutEventCallState", {{"callState", "InConference"}}));
        Expect(*side, Event("OutEventConferenceActive"));
        Expect(*side, Event("OutEventParticipantsChanged", {{"participantCount", 1}}));
    }
    EXPECT_EQ(router_.joined(), 2u);
    if (HasFailure())
        return;
    // Each sees the other's camera and hears the other, through the router.
    for (auto [to, from] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
        SCOPED_TRACE(to->name + " receiving " + from->name);
        const Json sent = Ask(*from, {{"type", "RequestGetEncodeResolution"}})["rect"];
        const Json far = FarVideo(*to);
        ASSERT_TRUE(far.is_object()) << Journal();
        EXPECT_EQ(far["name"], from->name);
        EXPECT_GT(far["videoFrameRate"].get<int>(), 0) << far.dump();
        EXPECT_GT(far["videoDecodedFrameRate"].get<int>(), 0) << far.dump();
        EXPECT_EQ(far["videoResolution"]["width"], sent["width"]) << far.dump() << " sent " << sent.dump();
        EXPECT_EQ(far["videoResolution"]["height"], sent["height"]) << far.dump() << " sent " << sent.dump();
        // (Its receive rates reach the entry only while statistics are logged.)
        const Json bandwidth = ReceiveRates(*to, {"ActualRecvBwVideo", "ActualRecvBwAudio", "ActualRecvBwMax"});
        ASSERT_TRUE(bandwidth.is_object()) << Journal();
        EXPECT_GT(bandwidth["ActualRecvBwVideo"].get<int>(), 0) << bandwidth.dump();
        EXPECT_GT(bandwidth["ActualRecvBwAudio"].get<int>(), 0) << bandwidth.dump();
        EXPECT_GT(bandwidth["ActualRecvBwMax"].get<int>(), 0) << bandwidth.dump();
    }

    // B's window for A shows A's camera: its dumped picture, looked at again as
    // media flows until it matches, against ffmpeg's rendering of the camera file.
    {
        const Json sent = Ask(a_, {{"type", "RequestGetEncodeResolution"}})["rect"];
        const int sentWidth = sent.value("width", 0), sentHeight = sent.value("height", 0);
        ASSERT_GT(sentWidth, 0);
        ASSERT_GT(sentHeight, 0);
        std::vector<Picture> expected;
        double best = -1;
        std::string shown, listing;
        for (int attempt = 0; attempt < 20 && best < kSamePictureDb; ++attempt) {
            const uint64_t mark = router_.mediaCounts().rtpOut;
            ASSERT_TRUE(ZetTestWaitUntil([&] { return router_.mediaCounts().rtpOut >= mark + kPacketsASecond; }));
            listing.clear();
            for (const auto &entry : std::filesystem::directory_iterator(dumps)) {
                const std::string name = entry.path().filename().string();
                listing += name + " ";
                if (name.rfind("Alice_Able-s", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".ppm")
                    shown = entry.path().string();
            }
            if (shown.empty())
                continue;
            const Picture picture = ReadDumped(shown);
            if (picture.rgb.empty())
                continue;
            if (expected.empty() || expected[0].width != picture.width || expected[0].height != picture.height)
                expected = ExpectedPictures(ffmpeg, camera, sentWidth, sentHeight, picture.width, picture.height,
                                            a_.driver.folder());
            ASSERT_FALSE(expected.empty()) << "ffmpeg made no pictures";
            best = std::max(best, BestPsnr(picture, expected));
        }
        RecordProperty("windowPsnrDb", std::to_string(best));
        EXPECT_GE(best, kSamePictureDb) << "B's window for A: " << (shown.empty() ? "never dumped" : shown)
                                        << "; dumped: " << listing;
    }
    const ZetTestRouter::MediaCounts relayed = router_.mediaCounts();
    EXPECT_GT(relayed.rtpOut, 0u);
    EXPECT_GT(relayed.rtcpOut, 0u);
    EXPECT_EQ(relayed.refused, 0u);
    if (HasFailure())
        return;

    // A's text reaches B with A's name, through the router's relay.
    const std::string text = "Hello from Alice, 100% \"quoted\" & <tagged>";
    ASSERT_TRUE(a_.driver.Send(Json{{"call", "sendEvent"}, {"event", {{"type", "InEventGroupChat"}, {"message", text}}}}));
    const Json chat = Expect(b_, Event("OutEventGroupChat", {{"message", text}}));
    ASSERT_TRUE(chat.is_object());
    EXPECT_EQ(chat["event"]["displayName"], a_.name) << chat.dump();
    // Nobody hears their own group text back.
    EXPECT_EQ(Output(a_).find("OutEventGroupChat"), std::string::npos) << Output(a_);

    // A leaves: A's call ends, B is alone.
    ASSERT_TRUE(a_.driver.Send(Json{{"call", "sendEvent"}, {"event", {{"type", "InEventLeave"}}}}));
    Expect(a_, Event("OutEventCallState", {{"callState", "Disconnecting"}}));
    Expect(a_, Event("OutEventCallState", {{"callState", "Idle"}}));
    Expect(a_, Event("OutEventConferenceEnded"));
    Expect(b_, Event("OutEventParticipantsChanged", {{"participantCount", 0}}));

    // The end of input ends both drivers cleanly.
    for (Side *side : {&a_, &b_}) {
        EXPECT_EQ(side->driver.Finish(), 0) << side->name << "\n" << Tail(side->driver.ErrorText());
        for (const std::string &line : side->driver.OutputLines()) {
            const Json parsed = Json::parse(line, nullptr, false);
            EXPECT_TRUE(!parsed.is_discarded() && parsed.is_object()) << "not a JSON object: " << line;
        }
    }

    // A's speaker played B's tone: the best stretch of half a burst it wrote.
    ZetWav heard;
    ASSERT_TRUE(ZetWavRead(SpeakerPath(a_), &heard));
    ASSERT_GT(heard.numChannels, 0u);
    std::vector<int16_t> first;
    for (size_t i = 0; i < heard.samples.size(); i += heard.numChannels)
        first.push_back(heard.samples[i]);
    ZetToneFit best{0, -100};
    const size_t window = heard.sampleRate * kBurstMs / 2000;
    for (size_t at = 0; at + window <= first.size(); at += window / 4) {
        const std::vector<int16_t> part(first.begin() + (ptrdiff_t)at, first.begin() + (ptrdiff_t)(at + window));
        const ZetToneFit fit = ZetToneFitMeasure(part, 0, kToneHz, heard.sampleRate);
        if (fit.sinadDb > best.sinadDb)
            best = fit;
    }
    EXPECT_GE(best.sinadDb, kToneSinadDb) << first.size() << " samples at " << heard.sampleRate << " Hz, amplitude "
                                          << best.amplitude;
}

// The same meeting on a secured sign-in: the engines reach the managers and
// the router only over TLS, verifying them against the base bundle beside each
// plug-in, and the router takes every media packet through SRTP.
class NorvuTwoDriversSecured : public NorvuTwoDrivers {
  protected:
    NorvuTwoDriversSecured() : NorvuTwoDrivers(true) {}
};

TEST_F(NorvuTwoDriversSecured, CallSignalsOverTlsAndProtectsEveryMediaPacket) {
    Ready(a_);
    Ready(b_);
    if (HasFatalFailure())
        return;
    // Each manager took its engine's link in a TLS handshake (it refuses anything else).
    for (Side *side : {&a_, &b_})
        EXPECT_NE(side->manager.Output().find("ACCEPTED TLSv1."), std::string::npos) << side->manager.Output();

    // The router listens for TLS alone: both calls it answered were TLS.
    for (Side *side : {&a_, &b_})
        SendToConference(*side, "TLS", "scip:router.test");
    for (Side *side : {&a_, &b_}) {
        SCOPED_TRACE(side->name);
        Expect(*side, Event("OutEventCallState", {{"callState", "InConference"}}));
        Expect(*side, Event("OutEventParticipantsChanged", {{"participantCount", 1}}));
    }
    EXPECT_EQ(router_.joined(), 2u) << Journal() << "managers:\n" << a_.manager.Output() << b_.manager.Output();
    if (HasFailure())
        return;

    // Video decoded and audio received both ways: the router's keys undo what it relays.
    for (auto [to, from] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
        SCOPED_TRACE(to->name + " receiving " + from->name);
        const Json far = FarVideo(*to);
        ASSERT_TRUE(far.is_object()) << Journal();
        EXPECT_EQ(far["name"], from->name);
        const Json bandwidth = ReceiveRates(*to, {"ActualRecvBwAudio"});
        ASSERT_TRUE(bandwidth.is_object()) << Journal();
        EXPECT_GT(bandwidth["ActualRecvBwAudio"].get<int>(), 0) << bandwidth.dump();
    }
    // Every packet the router took in was SRTP or SRTCP under the caller's keys.
    const ZetTestRouter::MediaCounts relayed = router_.mediaCounts();
    EXPECT_GT(relayed.rtpIn, 0u);
    EXPECT_GT(relayed.rtcpIn, 0u);
    EXPECT_EQ(relayed.unprotected, 0u);
    EXPECT_EQ(relayed.refused, 0u);

    ASSERT_TRUE(a_.driver.Send(Json{{"call", "sendEvent"}, {"event", {{"type", "InEventLeave"}}}}));
    Expect(a_, Event("OutEventCallState", {{"callState", "Idle"}}));
    Expect(b_, Event("OutEventParticipantsChanged", {{"participantCount", 0}}));
    for (Side *side : {&a_, &b_})
        EXPECT_EQ(side->driver.Finish(), 0) << side->name << "\n" << Tail(side->driver.ErrorText());
}

} // namespace
