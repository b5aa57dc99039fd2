// The norvu driver as a process on the real engine and the synthetic devices:
// page lines in, answers and events out, every line out one JSON object.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/NorvuDriverProcess.h"

namespace {

using Json = nlohmann::json;

class NorvuDriver : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(driver_.Start(NORVU_DRIVER)) << "could not start " << NORVU_DRIVER; }
    // Ends the input; checks the exit status and that standard output held JSON objects alone.
    void Finish() {
        EXPECT_EQ(driver_.Finish(), 0) << driver_.ErrorText();
        for (const std::string &line : driver_.OutputLines()) {
            const Json parsed = Json::parse(line, nullptr, false);
            EXPECT_TRUE(!parsed.is_discarded() && parsed.is_object()) << "not a JSON object: " << line;
        }
    }
    Json Expect(const Json &fields) {
        Json found;
        EXPECT_TRUE(driver_.WaitFor(fields, &found)) << "no line holding " << fields.dump() << "\n"
                                                     << Output() << "--- stderr\n"
                                                     << driver_.ErrorText();
        return found;
    }
    std::string Output() const {
        std::string all;
        for (const std::string &line : driver_.OutputLines())
            all += line + "\n";
        return all;
    }
    void Start() {
        ASSERT_TRUE(driver_.Send(Json{{"call", "start"}}));
        Expect({{"return", true}});
        Expect({{"event", {{"type", "OutEventPluginConnectionSuccess"}}}});
        Expect({{"event", {{"type", "OutEventLogicStarted"}}}});
    }
    // The configuration record as the engine answers it, once the synthetic microphone is listed.
    Json ConfigurationWithDevices(const Json &until = Json::object()) {
        for (int attempt = 0; attempt < 400; ++attempt) {
            EXPECT_TRUE(driver_.Send(Json{{"call", "sendRequest"}, {"request", {{"type", "RequestGetConfiguration"}}}}));
            const Json answer = Expect({{"result", "ErrorOk"}, {"return", {{"type", "RequestGetConfiguration"}}}});
            if (answer.is_null())
                return {};
            const Json &record = answer["return"];
            const bool listed = record.contains("microphones") && record["microphones"].is_array() &&
                                !record["microphones"].empty();
            if (listed && NorvuDriverFieldsMatch(until, record))
                return record;
        }
        ADD_FAILURE() << "the configuration never held " << until.dump() << " with the devices listed";
        return {};
    }
    NorvuDriverProcess driver_;
};

TEST_F(NorvuDriver, EachLineItCannotTakeGivesOneErrorAndItReadsOn) {
    const char *const refused[] = {
        "this is not JSON",                                          // malformed
        "{\"call\": \"launch\"}",                                    // unknown call
        "{\"call\": \"sendEvent\", \"event\": 5}",                   // wrong type
        "{\"get\": [\"version\"]}",                                  // wrong type
        "{\"set\": \"pluginWindowAttached\", \"value\": 4294967296}", // outside 32 bits
        "{\"get\": \"noSuchProperty\"}",                             // refused by the plug-in
        "{\"set\": \"outEventCallbackMethod\", \"value\": \"x\"}",   // the driver's own
        "{\"window\": \"resize\", \"width\": 320, \"height\": 240}", // no window yet
    };
    for (const char *line : refused) {
        ASSERT_TRUE(driver_.Send(std::string(line)));
        // A good line after each bad one: the driver reads on.
        ASSERT_TRUE(driver_.Send(Json{{"call", "isStarted"}}));
    }
    Finish();
    // Lines are answered in order: one error, then the good line's answer.
    const std::vector<std::string> lines = driver_.OutputLines();
    ASSERT_EQ(lines.size(), 2 * std::size(refused)) << Output();
    for (size_t i = 0; i < std::size(refused); ++i) {
        const Json error = Json::parse(lines[2 * i], nullptr, false);
        EXPECT_TRUE(error.is_object() && error.size() == 1 && error.contains("error") && error["error"].is_string())
            << refused[i] << " -> " << lines[2 * i];
        EXPECT_EQ(Json::parse(lines[2 * i + 1], nullptr, false), Json({{"return", false}})) << refused[i];
    }
}

TEST_F(NorvuDriver, PropertiesAndTheWindowAnswerInOrderAsThePageSeesThem) {
    const Json lines[] = {
        {{"get", "version"}},
        {{"set", "pluginWindowAttached"}, {"value", true}},
        {{"get", "pluginWindowAttached"}},
        {{"get", "inConference"}},
        {{"window", "attach"}, {"width", 640}, {"height", 480}},
        {{"window", "resize"}, {"width", 800}, {"height", 600}},
        {{"window", "detach"}},
    };
    for (const Json &line : lines)
        ASSERT_TRUE(driver_.Send(line));
    Finish();
    std::vector<Json> answers;
    for (const std::string &line : driver_.OutputLines())
        if (Json parsed = Json::parse(line, nullptr, false); parsed.is_object() && parsed.contains("return"))
            answers.push_back(parsed["return"]);
    ASSERT_EQ(answers.size(), std::size(lines)) << Output();
    ASSERT_TRUE(answers[0].is_string()) << Output();
    EXPECT_TRUE(std::regex_match(answers[0].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
        << answers[0];
    EXPECT_EQ(answers[1], true);
    EXPECT_EQ(answers[2], true);
    EXPECT_EQ(answers[3], false);
    for (size_t i = 4; i < std::size(lines); ++i)
        EXPECT_TRUE(answers[i].is_boolean()) << lines[i] << " -> " << answers[i];
}

TEST_F(NorvuDriver, StartTellsThePageAndEndOfInputStopsTheEngine) {
    Start();
    ASSERT_TRUE(driver_.Send(Json{{"call", "isStarted"}}));
    Expect({{"return", true}});
    ASSERT_TRUE(driver_.Send(Json{{"call", "stop"}}));
    Expect({{"return", true}});
    ASSERT_TRUE(driver_.Send(Json{{"call", "isStarted"}}));
    Expect({{"return", false}});
    // Started again, then the end of input alone stops it: exit status 0.
    ASSERT_TRUE(driver_.Send(Json{{"call", "start"}}));
    Expect({{"return", true}});
    Finish();
    // The engine's log went to standard error, none of it among the page's lines.
    EXPECT_EQ(Output().find("PrivateOutEventLog"), std::string::npos);
}

TEST_F(NorvuDriver, ARequestAnswersWithItsRecordAndNeverWithAStoredPassword) {
    Start();
    const Json record = ConfigurationWithDevices();
    ASSERT_TRUE(record.is_object());
    // The synthetic devices, beside the virtual one that follows the system's choice.
    EXPECT_EQ(record["microphones"], Json({"Same as system", "Fake Microphone"})) << record.dump();
    EXPECT_EQ(record["numberMicrophones"], 2) << record.dump();
    EXPECT_EQ(record["cameras"], Json({"Test Pattern"})) << record.dump();
    // A page stores two secrets with a marker it can read back.
    const std::string secret = "Secret-7f3a9c";
    ASSERT_TRUE(driver_.Send(Json{{"call", "sendRequest"},
                                  {"request",
                                   {{"type", "RequestSetConfiguration"},
                                    {"serverAddress", "manager.test"},
                                    {"password", secret},
                                    {"webProxyPassword", secret + "-proxy"}}}}));
    Expect({{"return", {{"type", "RequestSetConfiguration"}}}, {"result", "ErrorOk"}});
    const Json stored = ConfigurationWithDevices({{"serverAddress", "manager.test"}});
    EXPECT_EQ(stored["password"], "") << stored.dump();
    EXPECT_EQ(stored["webProxyPassword"], "") << stored.dump();
    Finish();
    // Not even the set's own answer repeats what the page sent.
    EXPECT_EQ(Output().find(secret), std::string::npos) << Output();
    EXPECT_EQ(driver_.ErrorText().find(secret), std::string::npos);
}

} // namespace
