// Two norvu drivers hold a conference as two pages would: each signs in to a
// scripted manager of its own, the managers' join commands bring both to one
// conference on the router on loopback, they see each other, receive each
// other's synthetic camera and microphone through the router, chat, and one
// leaves. The router lives in this process, the managers and drivers are
// children; every wait is for a line, or for the router to relay more media,
// within the peers' generous bound.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "Os/ZetMemory.h"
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

// One page: its driver and the manager it registers with.
struct Side {
    Side(std::string n, std::string p) : name(std::move(n)), participant(std::move(p)) {}
    std::string name;        // the user's display name
    std::string participant; // the id its manager gives it
    ZetTestPeerProcess manager;
    uint16_t managerPort = 0;
    NorvuDriverProcess driver;
    std::vector<std::string> environment; // the driver's own, beyond the synthetic devices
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
    // The first participant's statistics as the side's page reads them, asked
    // again as media flows (once the router relayed another second's worth)
    // until they show that participant's video decoded, or give up.
    Json FarVideo(Side &side) {
        const Json request = {{"type", "RequestGetParticipantStatisticsAt"}, {"index", 0}};
        Json last;
        for (int attempt = 0; attempt < 60; ++attempt) {
            const uint64_t relayed = router_.mediaCounts().rtpOut;
            if (!ZetTestWaitUntil([&] { return router_.mediaCounts().rtpOut >= relayed + kPacketsASecond; }))
                break;
            last = Ask(side, request);
            if (last.value("videoDecodedFrameRate", 0) > 0 && last.value("videoFrameRate", 0) > 0 &&
                last["videoResolution"].value("width", 0) > 0)
                return last;
        }
        ADD_FAILURE() << side.name << ": no video in " << last.dump();
        return Json();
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
        const Json bandwidth = Ask(*to, {{"type", "RequestGetBandwidthInfo"}});
        EXPECT_GT(bandwidth["ActualRecvBwVideo"].get<int>(), 0) << bandwidth.dump();
        EXPECT_GT(bandwidth["ActualRecvBwAudio"].get<int>(), 0) << bandwidth.dump();
        EXPECT_GT(bandwidth["ActualRecvBwMax"].get<int>(), 0) << bandwidth.dump();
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
        const Json bandwidth = Ask(*to, {{"type", "RequestGetBandwidthInfo"}});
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
