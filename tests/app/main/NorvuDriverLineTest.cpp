// The driver's line vocabulary without a process: what each line in becomes,
// what is refused and why, and that every line out is one JSON object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/main/NorvuDriverLine.h"

namespace {

// Feeds literal lines to NorvuDriverLineParse and checks the returned flag, the error text and the
// filled NorvuDriverLine, then sends values the other way through the output formatters and reads
// their text back with nlohmann::json. No process or engine is started. The tests share no state,
// so they can run in any order. A number refused in the first test often has its accepted
// neighbour in the third, so the two together fix the edges of the range.
struct Refused {
    const char *line;
    const char *reason; // a part of the error text
};

TEST(NorvuDriverLine, RefusesWhatItCannotTakeWithAReason) {
    // Each reason is matched as a substring, so the rest of the wording may change freely.
    // 4294967296 is one above the largest uint32_t and -2147483649 one below the smallest int32_t.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, and it sits in a list
    // inside a request to show that the range check reaches nested values.
    const Refused cases[] = {
        {"", "not a JSON text"},
        {"{\"call\": \"start\"", "not a JSON text"},
        {"[\"start\"]", "not a JSON object"},
        {"{}", "exactly one of"},
        {"{\"call\": \"start\", \"get\": \"version\"}", "exactly one of"},
        {"{\"call\": \"launch\"}", "unknown call \"launch\""},
        {"{\"call\": 7}", "\"call\" takes a name"},
        {"{\"get\": true}", "\"get\" takes a name"},
        {"{\"set\": \"pluginWindowAttached\"}", "takes a \"value\""},
        {"{\"call\": \"sendEvent\", \"event\": \"InEventCancel\"}", "takes an object as \"event\""},
        {"{\"call\": \"sendRequest\"}", "takes an object as \"request\""},
        {"{\"window\": \"close\"}", "unknown window action"},
        {"{\"window\": \"attach\", \"width\": 640}", "\"height\" takes a whole number"},
        {"{\"window\": \"resize\", \"width\": -1, \"height\": 480}", "\"width\" takes a whole number"},
        {"{\"window\": \"resize\", \"width\": 4294967296, \"height\": 480}", "\"width\" takes a whole number"},
        // Numbers outside 32 bits, wherever they are.
        {"{\"set\": \"x\", \"value\": 4294967296}", "outside 32 bits"},
        {"{\"set\": \"x\", \"value\": -2147483649}", "outside 32 bits"},
        {"{\"set\": \"x\", \"value\": 1e12}", "outside 32 bits"},
        {"{\"call\": \"sendRequest\", \"request\": {\"type\": \"R\", \"list\": [1, 9007199254740993]}}",
         "outside 32 bits"},
    };
    for (const Refused &c : cases) {
        // Fresh for each row, so text left by an earlier refusal cannot satisfy this row's search.
        NorvuDriverLine line;
        std::string error;
        EXPECT_FALSE(NorvuDriverLineParse(c.line, line, error)) << c.line;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << " -> " << error;
    }
}

TEST(NorvuDriverLine, NestingAndLengthAreBounded) {
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += '[';
    NorvuDriverLine line;
    std::string error;
    // Far deeper than the bound, and not even closed: refused, not overflowed.
    EXPECT_FALSE(NorvuDriverLineParse("{\"set\": \"x\", \"value\": " + deep + "}", line, error));
    // Balanced brackets make this valid JSON, so depth is the only ground for refusal. The 40
    // arrays sit inside the outer object.
    std::string closed = "{\"set\": \"x\", \"value\": " + std::string(40, '[') + std::string(40, ']') + "}";
    EXPECT_FALSE(NorvuDriverLineParse(closed, line, error));
    EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
    // Well-formed too: the name alone fills the limit, and the 11 characters around it take the
    // line over.
    const std::string longLine = "{\"get\": \"" + std::string(kNorvuDriverLineMaxBytes, 'a') + "\"}";
    EXPECT_FALSE(NorvuDriverLineParse(longLine, line, error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

TEST(NorvuDriverLine, TakesEachKindWithItsValuesAsScriptValues) {
    NorvuDriverLine line;
    std::string error;
    // The raw string spans two source lines; the line break falls between members, where JSON
    // allows white space.
    ASSERT_TRUE(NorvuDriverLineParse(
        R"({"call": "sendEvent", "event": {"type": "InEventSignIn", "port": 4294967295, "n": -2147483648,
            "ratio": 0.5, "on": true, "none": null, "names": ["a", "b"], "inner": {"k": 1}}})",
        line, error))
        << error;
    EXPECT_EQ(line.kind, NorvuDriverLineKind::Call);
    EXPECT_EQ(line.name, "sendEvent");
    // The page's types: an integer that fits a signed one is signed, a larger one unsigned.
    EXPECT_EQ(line.argument["type"], FB::variant("InEventSignIn"));
    EXPECT_EQ(line.argument["port"], FB::variant(uint32_t{4294967295u}));
    // Written as a subtraction because C++ reads -2147483648 as a minus applied to 2147483648,
    // which does not fit a 32-bit int.
    EXPECT_EQ(line.argument["n"], FB::variant(int32_t{-2147483647 - 1}));
    EXPECT_EQ(line.argument["ratio"], FB::variant(0.5));
    EXPECT_EQ(line.argument["on"], FB::variant(true));
    EXPECT_TRUE(line.argument["none"].is_null());
    EXPECT_EQ(line.argument["names"], FB::variant(FB::VariantList{"a", "b"}));
    EXPECT_EQ(line.argument["inner"], FB::variant(FB::VariantMap{{"k", int32_t{1}}}));

    ASSERT_TRUE(NorvuDriverLineParse(R"({"set": "pluginWindowAttached", "value": false})", line, error));
    EXPECT_EQ(line.kind, NorvuDriverLineKind::Set);
    EXPECT_EQ(line.value, FB::variant(false));
    ASSERT_TRUE(NorvuDriverLineParse(R"({"get": "version"})", line, error));
    EXPECT_EQ(line.kind, NorvuDriverLineKind::Get);
    EXPECT_EQ(line.name, "version");
    ASSERT_TRUE(NorvuDriverLineParse(R"({"window": "resize", "width": 1280, "height": 720})", line, error));
    EXPECT_EQ(line.kind, NorvuDriverLineKind::Window);
    EXPECT_EQ(line.window, NorvuDriverWindowAction::Resize);
    EXPECT_EQ(line.width, 1280u);
    EXPECT_EQ(line.height, 720u);
    // Detach parses with no size, while attach without a height is refused above.
    ASSERT_TRUE(NorvuDriverLineParse(R"({"window": "detach"})", line, error));
    EXPECT_EQ(line.window, NorvuDriverWindowAction::Detach);
}

TEST(NorvuDriverLine, LinesOutAreSingleJsonObjectsWhateverTheValue) {
    // Bad UTF-8 and a newline inside a text must not break a line or the JSON.
    const FB::variant event(FB::VariantMap{{"type", "OutEventUserMessage"},
                                           {"messageString", std::string("line one\nbad \xff\xfe end")},
                                           {"flags", FB::VariantList{char(1), char(0)}},
                                           {"count", uint32_t{4000000000u}},
                                           {"none", FB::variant()}});
    // The order matters: the checks below pick the event by index 0 and the request's answer by
    // index 2. In the error text, \xc3 opens a two-byte UTF-8 sequence that the following space
    // leaves incomplete.
    const std::string lines[] = {NorvuDriverLineEvent(event), NorvuDriverLineReturn(true),
                                 NorvuDriverLineReturnRequest(event, "ErrorOk"),
                                 NorvuDriverLineError("bad \xc3 text")};
    for (const std::string &text : lines) {
        // Looks for a raw newline byte; an escaped one is a backslash and an n, and passes.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // The false argument yields a discarded value instead of an exception. This parser rejects
        // invalid UTF-8, so success also shows that the bad bytes were dealt with.
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        EXPECT_TRUE(parsed.is_object()) << text;
    }
    const nlohmann::json parsed = nlohmann::json::parse(lines[0], nullptr, false);
    // The char elements must come out as numbers, not as one-letter texts or booleans.
    EXPECT_EQ(parsed["event"]["flags"], nlohmann::json({1, 0}));
    // Above 2147483647, so a detour through a signed 32-bit integer would turn it negative.
    EXPECT_EQ(parsed["event"]["count"], 4000000000u);
    EXPECT_TRUE(parsed["event"]["none"].is_null());
    // Nine characters are the eight of "line one" and the newline, restored by parsing. What
    // replaces the bad bytes later in the text is left open.
    EXPECT_EQ(parsed["event"]["messageString"].get<std::string>().substr(0, 9), "line one\n");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["result"], "ErrorOk");
}

} // namespace
