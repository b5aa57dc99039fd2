// Script objects to parameter records and back. The expected records are
// built from the record types of the client API header, not from the
// vocabulary tables the maps are made of.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/NorvuClient.h"
#include "plugin/NorvuWebMarshalling.h"
#include "support/NorvuPlainPageObject.h"

namespace {

// Copies the record byte for byte, padding included, so a comparison covers the fields a test
// leaves at zero as well as those it sets.
template <typename R> std::vector<uint8_t> Bytes(const R &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

// For a descriptor this overload wins over the template, so that the block behind param is
// compared and not the descriptor object itself. A null param gives an empty vector, which is what
// the InEventLeave case expects.
std::vector<uint8_t> Bytes(const InEventDescriptor &d) {
    return d.param != nullptr ? std::vector<uint8_t>(d.param.get(), d.param.get() + d.paramSize)
                              : std::vector<uint8_t>();
}

// The index in each text tells a test which element landed in which slot: Texts(45, "uri") runs
// from uri0 to uri44.
FB::VariantList Texts(size_t n, const std::string &prefix) {
    FB::VariantList list;
    for (size_t i = 0; i < n; ++i)
        list.emplace_back(prefix + std::to_string(i));
    return list;
}

class Marshalling : public ::testing::Test {
protected:
    // Finds the row by its name, lets processInEvent fill a fresh descriptor from the members and
    // returns the parameter bytes. With an unknown name the test fails, the result is empty and
    // *number keeps its value.
    std::vector<uint8_t> InEvent(const std::string &name, const FB::VariantMap &members, uint32_t *number = nullptr) {
        const InEvent_ *row = maps_.findInEvent(name);
        // ASSERT_NE returns without a value and so cannot be used in a function that has a result;
        // the explicit return below keeps the null row from being dereferenced.
        EXPECT_NE(row, nullptr) << name;
        if (row == nullptr)
            return {};
        InEventDescriptor d;
        EXPECT_TRUE(maps_.processInEvent(*row, members, d));
        if (number != nullptr)
            *number = d.inEvent;
        return Bytes(d);
    }
    // The way back: the row is found by the engine's number and fills the members from the raw
    // record. The size is passed separately so that a test can claim a record shorter than its
    // type.
    FB::VariantMap OutEvent(uint32_t number, const void *record, uint32_t size) {
        const OutEvent_ *row = maps_.findOutEvent(number);
        EXPECT_NE(row, nullptr) << number;
        FB::VariantMap members;
        if (row != nullptr)
            maps_.processOutEvent(*row, OutEventDescriptor(record, size), members);
        return members;
    }
    // GoogleTest builds a new fixture for each test, so no test sees maps that another one has
    // used.
    NorvuWebMarshalling maps_;
};

TEST_F(Marshalling, InEventsGiveTheRecordsOfTheirTypes) {
    const std::string longName(300, 'u');
    NorvuClientInEventSignIn signIn = {};
    // The last byte of the field stays zero as the terminator. longName must have at least this
    // many characters, or the copy would read past its end.
    std::memcpy(signIn.userName, longName.data(), sizeof signIn.userName - 1);
    std::strcpy(signIn.portalAccessKey, "key");
    signIn.guestLogin = 1;
    // The page gives this number as the text "7", so the case also covers the conversion of
    // numeric text.
    signIn.emcpSecured = 7;
    NorvuClientInEventShare share = {};
    share.window = 3;
    NorvuClientInEventPreview preview = {};
    preview.previewMode = NORVU_CLIENT_PREVIEW_MODE_DOCK;
    NorvuClientInEventPinParticipant pin = {};
    // The page also sends pinMode "NoSuchMode". No other field is set here, so an unknown
    // enumeration name has to leave zero behind and must not raise an error.
    std::strcpy(pin.uri, "pin-uri");
    NorvuClientInEventControlCamera camera = {};
    // 200 is above 127, the largest signed 8-bit value, and has to arrive unchanged; 256 is
    // refused in a later test.
    camera.preset = 200;
    std::strcpy(camera.commandId, "c1");
    NorvuClientInEventSetSendBandwidth bandwidth = {};
    bandwidth.sendBandwidth = -5;
    // The page sends this as a double. It is larger than 2147483647, so a conversion by way of a
    // signed 32-bit integer would lose it.
    bandwidth.layers = 4000000000u;

    // The name is the one findInEvent looks up and need not resemble the engine's constant:
    // InEventPinParticipant goes with the number of SET_PARTICIPANT_VIDEO_MODE. Members without a
    // field, such as notAField, must leave no trace in the expected bytes.
    struct Case {
        const char *name;
        FB::VariantMap members;
        uint32_t number;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"InEventSignIn",
         {{"type", "InEventSignIn"}, {"userName", longName}, {"portalAccessKey", "key"}, {"guestLogin", true},
          {"emcpSecured", "7"}, {"notAField", 1}},
         NORVU_CLIENT_IN_EVENT_SIGN_IN, Bytes(signIn)},
        {"InEventShare", {{"window", "0000000000000003"}}, NORVU_CLIENT_IN_EVENT_SHARE, Bytes(share)},
        {"EventPreview", {{"previewMode", "Dock"}}, NORVU_CLIENT_IN_EVENT_PREVIEW, Bytes(preview)},
        {"InEventPinParticipant", {{"uri", "pin-uri"}, {"pinMode", "NoSuchMode"}},
         NORVU_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE, Bytes(pin)},
        {"InEventControlCamera", {{"preset", 200}, {"commandId", "c1"}}, NORVU_CLIENT_IN_EVENT_CONTROL_CAMERA,
         Bytes(camera)},
        {"InEventSetSendBadwidthLimit", {{"sendBandwidth", -5}, {"layers", 4000000000.0}},
         NORVU_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH, Bytes(bandwidth)},
        // Nothing named: a zero record of the row's size; no record at all for a row of size 0.
        {"InEventSignIn", {}, NORVU_CLIENT_IN_EVENT_SIGN_IN, Bytes(NorvuClientInEventSignIn{})},
        {"InEventLeave", {{"anything", 1}}, NORVU_CLIENT_IN_EVENT_LEAVE, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t number = 0;
        // Comparing vectors checks the size too, so a record that is too long or too short fails
        // even if the shared bytes agree.
        EXPECT_EQ(InEvent(c.name, c.members, &number), c.expected);
        EXPECT_EQ(number, c.number);
    }
}

TEST_F(Marshalling, TextsAreCutToTheirFieldAndArraysToTheirSlots) {
    constexpr size_t width = sizeof(NorvuClientInEventGroupChat::message);
    // The lengths lie around the limit: width - 1 just fits with its terminator, width loses one
    // character and width + 500 loses 501. The stored text has width - 1 characters in all three
    // cases.
    for (size_t length : {width - 1, width, width + 500}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> record = InEvent("InEventGroupChat", {{"message", std::string(length, 'm')}});
        ASSERT_EQ(record.size(), sizeof(NorvuClientInEventGroupChat));
        const size_t at = offsetof(NorvuClientInEventGroupChat, message);
        // strnlen stops at the end of the field, so a missing terminator shows up as width and
        // does not send the read into the next field.
        EXPECT_EQ(strnlen(reinterpret_cast<const char *>(&record[at]), width), width - 1);
    }

    // Slot 0 arrays keep as many as the field holds; slot 1 arrays one fewer and leave slot 0 alone.
    auto request = std::make_shared<NorvuPlainPageObject>();
    request->SetProperty("microphones", Texts(35, "mic"));
    // A null property counts as not given and leaves the array empty, whereas a text in place of
    // an array is refused, as the next test shows.
    request->SetProperty("speakers", FB::FBNull());
    RequestResponseDescriptor d;
    ASSERT_TRUE(maps_.processRequest(*maps_.findRequest("RequestSetConfiguration"), request, d));
    ASSERT_EQ(d.paramSize, sizeof(NorvuClientConfiguration));
    NorvuClientConfiguration configuration;
    // The bytes are copied into a real record, so that its fields can be read without relying on
    // the alignment of the buffer.
    std::memcpy(&configuration, d.param.get(), sizeof configuration);
    EXPECT_STREQ(configuration.microphones[0], "mic0");
    EXPECT_STREQ(configuration.microphones[29], "mic29");
    EXPECT_EQ(configuration.numberMicrophones, 0u); // the count is a field of its own
    EXPECT_STREQ(configuration.speakers[0], "");

    auto shares = std::make_shared<NorvuPlainPageObject>();
    shares->SetProperty("requestType", "ToggleSharingWindow");
    shares->SetProperty("remoteAppUri", Texts(45, "uri"));
    RequestResponseDescriptor s;
    ASSERT_TRUE(maps_.processRequest(*maps_.findRequest("RequestSetWindowShares"), shares, s));
    // The descriptor is used a second time, so this call has to replace what the first one left in
    // it. The checks below see the second result, in which RequestWindowShares carries the number
    // of the SET request.
    ASSERT_TRUE(maps_.processRequest(*maps_.findRequest("RequestWindowShares"), shares, s));
    EXPECT_EQ(s.request, static_cast<uint32_t>(NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES));
    NorvuClientRequestWindowShares record;
    ASSERT_EQ(s.paramSize, sizeof record);
    std::memcpy(&record, s.param.get(), sizeof record);
    EXPECT_EQ(record.requestType, static_cast<uint32_t>(NORVU_CLIENT_WINDOW_SHARES_TOGGLE_SHARING_WINDOW));
    EXPECT_STREQ(record.remoteAppUri[0], "");
    // Element i goes to slot i + 1: uri0 to slot 1 and uri38 to slot 39, the last one. The
    // remaining texts, uri39 to uri44, find no slot and are dropped without an error.
    EXPECT_STREQ(record.remoteAppUri[1], "uri0");
    EXPECT_STREQ(record.remoteAppUri[39], "uri38");
}

TEST_F(Marshalling, PageValuesThatCannotBeConvertedAreRefusedWithAScriptError) {
    // Each value fails for its own reason: -1 is negative, 5e9 does not fit into 32 bits, "12abc"
    // is a number only at its start, 256 is one more than a byte holds, and a list is not a text.
    // None of them may be cut or wrapped into range.
    struct Case {
        const char *event;
        const char *member;
        FB::variant value;
    } cases[] = {
        {"InEventParticipantsLimit", "maxNumParticipants", -1},
        {"InEventParticipantsLimit", "maxNumParticipants", 5e9},
        {"InEventSetSendBadwidthLimit", "sendBandwidth", "12abc"},
        {"InEventControlCamera", "preset", 256},
        {"InEventGroupChat", "message", FB::VariantList{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.event) + "." + c.member);
        InEventDescriptor d;
        EXPECT_THROW(maps_.processInEvent(*maps_.findInEvent(c.event), {{c.member, c.value}}, d),
                     FB::bad_variant_cast);
    }
    auto request = std::make_shared<NorvuPlainPageObject>();
    request->SetProperty("microphones", "not an array");
    RequestResponseDescriptor d;
    EXPECT_THROW(maps_.processRequest(*maps_.findRequest("RequestSetConfiguration"), request, d),
                 FB::bad_variant_cast);
}

TEST_F(Marshalling, WindowIdsTravelAsSixteenHexDigits) {
    // The five digits 10A2B are filled up with eleven leading zeros, and the letters are upper
    // case.
    EXPECT_EQ(windowIdToString(0x10A2B), "0000000000010A2B");
    // Reading is more lenient than writing: short texts and lower case are accepted. A value of
    // 2^32 is refused because an id has 32 bits, and seventeen digits are refused even though
    // their value is just 3. A sign, an empty text and other letters fail as well.
    struct Case {
        const char *text;
        bool ok;
        uint32_t id;
    } cases[] = {{"0000000000010A2B", true, 0x10A2B}, {"10a2b", true, 0x10A2B},     {"FFFFFFFF", true, 0xFFFFFFFF},
                 {"0000000100000000", false, 0},      {"00000000000000003", false, 0}, {"xyz", false, 0},
                 {"", false, 0},                      {"-1", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 7 shows that a refused text sets the id to 0 and does not leave the old
        // value standing.
        uint32_t id = 7;
        EXPECT_EQ(stringToWindowId(c.text, id), c.ok);
        EXPECT_EQ(id, c.id);
    }
}

TEST_F(Marshalling, OutEventsBecomeMembersNamedByTheirRows) {
    NorvuClientOutEventChat chat = {};
    std::strcpy(chat.uri, "u");
    std::strcpy(chat.message, "hello");
    FB::VariantMap members = OutEvent(NORVU_CLIENT_OUT_EVENT_GROUP_CHAT, &chat, sizeof chat);
    // The type is the name of the row that was found by number; the record itself holds no such
    // text.
    EXPECT_EQ(members["type"].convert_cast<std::string>(), "OutEventGroupChat");
    EXPECT_EQ(members["uri"].convert_cast<std::string>(), "u");
    EXPECT_EQ(members["message"].convert_cast<std::string>(), "hello");
    EXPECT_EQ(members["displayName"].convert_cast<std::string>(), "");

    // An enumeration value without a name leaves the member out.
    NorvuClientOutEventCallState state = {};
    state.callState = 12345;
    members = OutEvent(NORVU_CLIENT_OUT_EVENT_CALL_STATE, &state, sizeof state);
    // count is used because operator[] would insert the missing member and so hide the difference.
    EXPECT_EQ(members.count("callState"), 0u);
    EXPECT_EQ(members.count("type"), 1u);
}

TEST_F(Marshalling, ArraysFromTheEngineAreBoundedByCountFieldAndRecord) {
    NorvuClientOutEventGetWindowsExt windows = {};
    // The count says how many slots of the parallel arrays are filled. Slots 0 and 1 are in use,
    // so each list read below has two elements however many slots the field has.
    windows.numOfRecordsInThisMessage = 2;
    windows.windowID[0] = 0x10A2B;
    windows.windowID[1] = 7;
    std::strcpy(windows.windowName[1], "second");
    // A rectangle becomes a map of its own inside the list. The negative first value shows that
    // xPos is read as signed, while the last one, height, is read as unsigned.
    windows.windowRect[1] = {-1, 2, 3, 4};
    windows.dwStyle[0] = 9;
    FB::VariantMap members = OutEvent(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, &windows, sizeof windows);
    const FB::VariantList ids = members["windowID"].convert_cast<FB::VariantList>();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].convert_cast<std::string>(), "0000000000010A2B");
    // The page's names come from the row and can differ from the field names: windowName arrives
    // as WindowName and dwStyle as win32.dwStyle.
    EXPECT_EQ(members["WindowName"].convert_cast<FB::VariantList>().at(1).convert_cast<std::string>(), "second");
    const FB::VariantMap rect =
        members["windowRect"].convert_cast<FB::VariantList>().at(1).convert_cast<FB::VariantMap>();
    EXPECT_EQ(rect.at("xPos").convert_cast<int32_t>(), -1);
    EXPECT_EQ(rect.at("height").convert_cast<uint32_t>(), 4u);
    EXPECT_EQ(members["win32.dwStyle"].convert_cast<FB::VariantList>().at(0).convert_cast<uint32_t>(), 9u);

    // A count past the capacity is cut to it; texts without terminator end at their field.
    windows.numOfRecordsInThisMessage = 1000000;
    std::memset(windows.windowName, 'n', sizeof windows.windowName);
    members = OutEvent(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, &windows, sizeof windows);
    const FB::VariantList names = members["WindowName"].convert_cast<FB::VariantList>();
    ASSERT_EQ(names.size(), 40u);
    // Without a terminator the whole field is text, one character more than the other direction
    // would store in a field of that width.
    EXPECT_EQ(names[39].convert_cast<std::string>().size(), sizeof windows.windowName[0]);

    // A short record gives what lies inside it and nothing past its end.
    const uint32_t shortSize = offsetof(NorvuClientOutEventGetWindowsExt, windowClassName) + 3;
    members = OutEvent(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, &windows, shortSize);
    EXPECT_EQ(members["win32.dwStyle"].convert_cast<FB::VariantList>().size(), 40u);
    // An array outside the record still gives a member, with an empty list; without a record, as
    // below, the member itself is missing.
    EXPECT_TRUE(members["windowID"].convert_cast<FB::VariantList>().empty());
    EXPECT_TRUE(members["WindowName"].convert_cast<FB::VariantList>().empty());
    members = OutEvent(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, nullptr, 0);
    EXPECT_EQ(members.size(), 1u); // only "type"
}

TEST_F(Marshalling, AnswersAreWrittenIntoTheRequestObject) {
    auto request = std::make_shared<NorvuPlainPageObject>();
    RequestResponseDescriptor d;
    // This call has to come first, because it provides the block into which the test then writes
    // the answer in the engine's place.
    ASSERT_TRUE(maps_.processRequest(*maps_.findRequest("RequestGetWindowShares"), request, d));
    NorvuClientRequestWindowShares answer = {};
    answer.numApp = 2;
    // The used slots are 1 to numApp, so this text in slot 0 must not reach the page.
    std::strcpy(answer.remoteAppUri[0], "never");
    std::strcpy(answer.remoteAppUri[1], "one");
    std::strcpy(answer.remoteAppUri[2], "two");
    std::memcpy(d.param.get(), &answer, sizeof answer);
    maps_.processResponse(*maps_.findResponse(500500), d, request);
    const FB::VariantList uris = request->members["remoteAppUri"].convert_cast<FB::VariantList>();
    ASSERT_EQ(uris.size(), 2u);
    EXPECT_EQ(uris[0].convert_cast<std::string>(), "one");
    EXPECT_EQ(uris[1].convert_cast<std::string>(), "two");
    EXPECT_EQ(request->members["numApp"].convert_cast<int32_t>(), 2);

    // A slot-1 count past the last slot is cut so that no slot beyond the field is read.
    answer.numApp = 40;
    // The same descriptor and page object serve again, so the second response must replace the
    // list of two that the first one left.
    std::memcpy(d.param.get(), &answer, sizeof answer);
    maps_.processResponse(*maps_.findResponse(500500), d, request);
    // Slots 1 to 39 are read. Trusting the count of 40 would reach slot 40, one past the end of
    // the field.
    EXPECT_EQ(request->members["remoteAppUri"].convert_cast<FB::VariantList>().size(), 39u);
}

} // namespace
