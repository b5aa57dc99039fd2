// The portal entity record: its layout, and the copy from Entity elements
// parsed out of search answers in the portal's form.
#include <gtest/gtest.h>

#include <stddef.h>

#include <string>

#include "app/AppWsoapEntity.h"
#include "support/ZetTestAllocator.h"

namespace {

// Checks the entity record from two sides: its fixed byte offsets, and the values that land in it
// when entities are parsed from XML. Entity builds one element, Search wraps the elements in an
// answer, and the fixture's Copy parses that text, copies the list into records_ and frees the
// parsed body, so the tests look at plain records. Tables and the end of ListsAndLengths skip the
// XML and call the text tables and AppWsoapCopyEntity directly. The total of 99 does not match the
// entities sent; the counts the tests expect follow the elements.
std::string Search(const std::string &entities) {
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
           "<ns:SearchResponse xmlns:ns=\"http://norvu.example/portal/user\"><ns:total>99</ns:total>" +
           entities + "</ns:SearchResponse></soapenv:Body></soapenv:Envelope>";
}

// The arguments go in unescaped, so they must be well-formed XML as they stand. What is passed as
// more lands after the required elements, still inside the entity.
std::string Entity(const std::string &type, const std::string &more = "", const std::string &name = "Ann") {
    return "<ns:Entity><ns:entityID>e1</ns:entityID><ns:EntityType>" + type +
           "</ns:EntityType><ns:displayName>" + name +
           "</ns:displayName><ns:extension>100</ns:extension><ns:description>d</ns:description>" + more +
           "</ns:Entity>";
}

class WsoapEntity : public ::testing::Test {
  protected:
    // Copies the answer's entities into zeroed records; returns how many.
    uint32_t Copy(const std::string &entities) {
        // Some tests call Copy more than once; without this, a field left over from the previous
        // answer could pass for one just copied.
        memset(records_, 0, sizeof records_);
        WsoapResponseBody *body = WsoapResponseBodyCreateFromXml(Search(entities).c_str(), allocator_);
        EXPECT_NE(body, nullptr);
        // EXPECT_NE lets the function run on after a failure, so a null body needs its own way out
        // before Body is used below.
        if (body == nullptr)
            return 0;
        const WsoapSearchResponseParam *search = WsoapResponsesGetSearchResponse(&body->Body);
        uint32_t n = search != nullptr ? AppWsoapCopyEntityList(&search->Entity, records_) : 0;
        // search points into body, so the body is deleted after the copy. The tests read the
        // records later, which works because the texts sit in the record's own arrays.
        WsoapResponseBodyDelete(body);
        return n;
    }
    ZetTestAllocator allocator_;
    // Two more than the ten records one copy fills, so ListsAndLengths can look at records_[10]
    // and find it still empty.
    AppWsoapEntity records_[12];
};

TEST_F(WsoapEntity, LayoutIsPacked) {
    // The odd size shows there is no padding at the end: appShare is one byte at 1154, and 1154 +
    // 1 = 1155.
    EXPECT_EQ(sizeof(AppWsoapEntity), 1155u);
    EXPECT_EQ(offsetof(AppWsoapEntity, entityType), 256u);
    EXPECT_EQ(offsetof(AppWsoapEntity, language), 836u);
    EXPECT_EQ(offsetof(AppWsoapEntity, roomStatus), 852u);
    EXPECT_EQ(offsetof(AppWsoapEntity, roomUrl), 856u);
    EXPECT_EQ(offsetof(AppWsoapEntity, appShare), 1154u);
}

TEST_F(WsoapEntity, RequiredOnlyAllowsEverything) {
    ASSERT_EQ(Copy(Entity("Member")), 1u);
    const AppWsoapEntity &e = records_[0];
    EXPECT_STREQ(e.entityId, "e1");
    EXPECT_STREQ(e.displayName, "Ann");
    EXPECT_STREQ(e.extension, "100");
    // The braces make a temporary copy, because EXPECT_EQ takes references and a reference should
    // not be bound to a wider member of a packed record.
    EXPECT_EQ(uint32_t{e.entityType}, 1u);
    // The records were zeroed first, so a 1 here means the copy itself wrote the permission for an
    // element that was absent.
    for (uint8_t flag : {e.canCallDirect, e.canJoinMeeting, e.canControl, e.audio, e.video, e.appShare})
        EXPECT_EQ(flag, 1u);
    EXPECT_EQ(uint32_t{e.memberStatus}, 0u) << "absent codes are left as they were";
    EXPECT_EQ(uint32_t{e.roomStatus}, 0u);
    EXPECT_EQ(e.isLocked, 0u);
}

TEST_F(WsoapEntity, ExplicitFalseRefusesAndTextsAreCopied) {
    ASSERT_EQ(Copy(Entity("Room",
                          "<ns:Language>de_DE</ns:Language><ns:MemberStatus>Away</ns:MemberStatus>"
                          "<ns:MemberMode>Away</ns:MemberMode><ns:canCallDirect>false</ns:canCallDirect>"
                          "<ns:canJoinMeeting>true</ns:canJoinMeeting><ns:RoomStatus>Occupied</ns:RoomStatus>"
                          "<ns:canControl>false</ns:canControl><ns:audio>false</ns:audio><ns:video>true</ns:video>"
                          "<ns:appshare>false</ns:appshare>")),
              1u);
    const AppWsoapEntity &e = records_[0];
    EXPECT_EQ(uint32_t{e.entityType}, 2u);
    EXPECT_STREQ(e.language, "de_DE");
    EXPECT_EQ(uint32_t{e.memberStatus}, 2u) << "Away is no member status: offline";
    EXPECT_EQ(uint32_t{e.memberMode}, 2u);
    EXPECT_EQ(uint32_t{e.roomStatus}, 3u);
    // Two of the six flags are true and four false, so a copy that gave them all one value would
    // fail.
    EXPECT_EQ(e.canCallDirect, 0u);
    EXPECT_EQ(e.canJoinMeeting, 1u);
    EXPECT_EQ(e.canControl, 0u);
    EXPECT_EQ(e.audio, 0u);
    EXPECT_EQ(e.video, 1u);
    EXPECT_EQ(e.appShare, 0u);
}

TEST_F(WsoapEntity, Tables) {
    // Matching is case sensitive: "room" gives 1 where "Room" gives 2, and "online" gives 2 where
    // "Online" gives 1. Texts without a match still yield a code.
    struct Case {
        uint32_t (*table)(const char *);
        const char *text;
        uint32_t code;
    } cases[] = {
        {AppWsoapEntityTypeFromText, "Member", 1},        {AppWsoapEntityTypeFromText, "Room", 2},
        {AppWsoapEntityTypeFromText, "Legacy", 3},        {AppWsoapEntityTypeFromText, "room", 1},
        {AppWsoapEntityTypeFromText, "", 1},              {AppWsoapMemberStatusFromText, "Online", 1},
        {AppWsoapMemberStatusFromText, "BusyInOwnRoom", 4}, {AppWsoapMemberStatusFromText, "RingNoAnswer", 8},
        {AppWsoapMemberStatusFromText, "AlertCancelled", 10}, {AppWsoapMemberStatusFromText, "Away", 2},
        {AppWsoapMemberStatusFromText, "online", 2},      {AppWsoapMemberModeFromText, "DoNotDisturb", 3},
        {AppWsoapMemberModeFromText, "Busy", 1},          {AppWsoapRoomStatusFromText, "Full", 2},
        {AppWsoapRoomStatusFromText, "Empty", 1},         {AppWsoapRoomStatusFromText, "Closed", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.table(c.text), c.code) << c.text;
}

TEST_F(WsoapEntity, RoomModePins) {
    // Both spellings of the PIN flag are read. hasPin counts when it stands alone, but hasPIN wins
    // when both are there: false with hasPin true gives 0, true with hasPin false gives 1. The
    // 19-digit roomPIN in the last row is cut to its first 16 digits.
    struct Case {
        const char *what;
        std::string roomMode;
        uint8_t hasPin, hasModeratorPin, isLocked;
        const char *roomPin, *roomUrl;
    } cases[] = {
        {"hasPin only", "<ns:isLocked>true</ns:isLocked><ns:hasPin>true</ns:hasPin>", 1, 0, 1, "", ""},
        {"hasPIN decides", "<ns:isLocked>false</ns:isLocked><ns:hasPIN>false</ns:hasPIN><ns:hasPin>true</ns:hasPin>",
         0, 0, 0, "", ""},
        {"both true", "<ns:isLocked>false</ns:isLocked><ns:hasPIN>true</ns:hasPIN><ns:hasPin>false</ns:hasPin>", 1, 0,
         0, "", ""},
        {"neither", "<ns:isLocked>false</ns:isLocked>", 0, 0, 0, "", ""},
        {"all", "<ns:roomURL>https://portal.test/r/1</ns:roomURL><ns:isLocked>false</ns:isLocked>"
                "<ns:hasPIN>true</ns:hasPIN><ns:roomPIN>1234567890123456789</ns:roomPIN>"
                "<ns:hasModeratorPIN>true</ns:hasModeratorPIN><ns:moderatorPIN>99</ns:moderatorPIN>",
         1, 1, 0, "1234567890123456", "https://portal.test/r/1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Copy(Entity("Room", "<ns:RoomMode>" + c.roomMode + "</ns:RoomMode>")), 1u);
        EXPECT_EQ(records_[0].hasPin, c.hasPin);
        EXPECT_EQ(records_[0].hasModeratorPin, c.hasModeratorPin);
        EXPECT_EQ(records_[0].isLocked, c.isLocked);
        EXPECT_STREQ(records_[0].roomPin, c.roomPin);
        EXPECT_STREQ(records_[0].roomUrl, c.roomUrl);
    }
    // Reads what the last row left in the record, so the row with a moderatorPIN has to stay last
    // in the table.
    EXPECT_STREQ(records_[0].moderatorPin, "99");
}

TEST_F(WsoapEntity, ListsAndLengths) {
    std::string many;
    for (int i = 0; i < 25; ++i)
        many += Entity("Member", "", "n" + std::to_string(i));
    // Of n0 to n24, ten are copied in their order, so index 9 holds n9.
    EXPECT_EQ(Copy(many), 10u);
    EXPECT_STREQ(records_[9].displayName, "n9");
    EXPECT_STREQ(records_[10].displayName, "") << "nothing past the tenth";
    EXPECT_EQ(Copy(""), 0u);

    const std::string longName(200, 'x');
    ASSERT_EQ(Copy(Entity("Member", "", longName)), 1u);
    // 200 characters are cut to 127, which leaves room for the terminator.
    EXPECT_EQ(std::string(records_[0].displayName), longName.substr(0, 127));

    // Absent optional texts keep what the record held; the reserved byte is cleared.
    AppWsoapEntity e;
    // Copy would zero the record, so this part uses a record of its own with contents set
    // beforehand.
    memset(&e, 0, sizeof e);
    strcpy(e.tenant, "kept");
    e.reserved = 9;
    WsoapEntityParam from;
    WsoapEntityParamConstructCStr(&from, "id", "Legacy", "Dev", "7", "d", allocator_);
    AppWsoapCopyEntity(&from, &e);
    // A null source must leave the record alone: the entity type 3 that "Legacy" gave is still
    // expected afterwards.
    AppWsoapCopyEntity(nullptr, &e);
    WsoapEntityParamDestruct(&from);
    EXPECT_STREQ(e.tenant, "kept");
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(uint32_t{e.entityType}, 3u);
}

} // namespace
