// The directory operations: every request against the stand-in portal (its
// elements in order, valid for the user schema, its SOAP action), the
// result-list rule over the recording stack, the OK treatments and the
// faultstrings the portal answers with.
#include <gtest/gtest.h>

#include <string>

#include "AppWsoapPortalExchange.h"
#include "app/AppWsoapDirectory.h"
#include "support/ZetTestAllocator.h"

namespace {

struct DirectoryJobs {
    AppWsoapSearchJob search;
    AppWsoapSearchByEntityJob byEntity;
    AppWsoapEntitiesByIdJob byId;
    AppWsoapContactJob contact;
    AppWsoapDirectCallJob call;
    AppWsoapInvitationJob invitation;
    AppWsoapParticipantsJob participants;
    DirectoryJobs() {
        Fresh(&search), Fresh(&byEntity), Fresh(&byId), Fresh(&contact), Fresh(&call), Fresh(&invitation);
        Fresh(&participants);
        search.start = -3;
        search.limit = 10;
        search.sortFlag = 1;
        search.directionFlag = 0;
        strcpy(search.query, "ann & co");
        strcpy(byEntity.entityId, "e-1");
        byEntity.start = 20;
        byEntity.limit = 5;
        byEntity.sortFlag = 0;
        byEntity.directionFlag = 7;
        strcpy(byEntity.query, "q");
        strcpy(byId.entityId, "e-2");
        strcpy(contact.entityId, "e-3");
        call.targetKind = 3;
        strcpy(call.entityId, "e-4");
        strcpy(call.inviteAddress, "bob@other.example");
        invitation.targetKind = 3;
        strcpy(invitation.conferenceId, "conf-1");
        strcpy(invitation.entityId, "e-4");
        strcpy(invitation.inviteAddress, "bob@other.example");
        strcpy(participants.conferenceId, "conf-1");
        participants.start = 0;
        participants.limit = 10;
        participants.directionFlag = 1;
        participants.sortFlag = 1;
        strcpy(participants.query, "not sent");
    }
};

std::string Entities(int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
        list += "<Entity><entityID>id" + std::to_string(i) + "</entityID><EntityType>Member</EntityType><displayName>n" +
                std::to_string(i) + "</displayName><extension>" + std::to_string(100 + i) +
                "</extension><description/></Entity>";
    return list;
}

std::string List(const char *element, int total, int n) {
    return SoapAnswer(element, "<total>" + std::to_string(total) + "</total>" + Entities(n));
}

using DirectoryExchange = PortalExchange<DirectoryJobs>;

std::vector<DirectoryExchange> DirectoryExchanges() {
    const std::string v1 = kPortalUser + "/v1_1";
    const char *user = "AppWsoapUser.xsd";
    return {
        {"search", [](auto *p, DirectoryJobs &j) { return AppWsoapSearchRequest(p, &j.search); }, "v1_1", user, v1,
         "SearchRequest", {{"Filter", ""}}, "SearchRequest", List("SearchResponse", 1, 1)},
        {"my contacts", [](auto *p, DirectoryJobs &j) { return AppWsoapSearchMyContactsRequest(p, &j.search); }, "",
         user, kPortalUser, "SearchMyContactsRequest", {{"Filter", ""}}, "SearchMyContactsRequest",
         List("SearchMyContactsResponse", 0, 0)},
        {"around an entity", [](auto *p, DirectoryJobs &j) { return AppWsoapSearchByEntityIdRequest(p, &j.byEntity); },
         "v1_1", user, v1, "SearchByEntityIDRequest", {{"entityID", "e-1"}, {"Filter", ""}}, "SearchByEntityIDRequest",
         List("SearchByEntityIDResponse", 1, 1)},
        {"entities by id", [](auto *p, DirectoryJobs &j) { return AppWsoapGetEntityByEntityIdRequest(p, &j.byId); },
         "v1_1", user, v1, "GetEntityByEntityIDRequest", {{"entityID", "e-2"}}, "GetEntityByEntityIDRequest",
         List("GetEntityByEntityIDResponse", 1, 1)},
        {"add contact", [](auto *p, DirectoryJobs &j) { return AppWsoapAddToMyContactsRequest(p, &j.contact); },
         "v1_1", user, kPortalUser, "AddToMyContactsRequest", {{"entityID", "e-3"}}, "AddToMyContactsRequest",
         SoapAnswer("AddToMyContactsResponse", "<OK>OK</OK>")},
        {"remove contact",
         [](auto *p, DirectoryJobs &j) { return AppWsoapRemoveFromMyContactsRequest(p, &j.contact); }, "v1_1", user,
         kPortalUser, "RemoveFromMyContactsRequest", {{"entityID", "e-3"}}, "RemoveFromMyContactsRequest",
         SoapAnswer("RemoveFromMyContactsResponse", "<OK>OK</OK>")},
        {"direct call, kind 3 with an entity id",
         [](auto *p, DirectoryJobs &j) { return AppWsoapDirectCallRequest(p, &j.call); }, "v1_1", user, kPortalUser,
         "DirectCallRequest", {{"entityID", "e-4"}}, "DirectCallRequest",
         SoapAnswer("DirectCallResponse", "<OK>placed</OK>")},
        {"direct call, kind 3 without one",
         [](auto *p, DirectoryJobs &j) {
             j.call.entityId[0] = '\0';
             return AppWsoapDirectCallRequest(p, &j.call);
         },
         "v1_1", user, kPortalUser, "DirectCallRequest", {{"invite", "bob@other.example"}}, "DirectCallRequest",
         SoapAnswer("DirectCallResponse", "<OK>OK</OK>")},
        {"invitation, kind 3", [](auto *p, DirectoryJobs &j) { return AppWsoapInviteToConferenceRequest(p, &j.invitation); },
         "v1_1", user, kPortalUser, "InviteToConferenceRequest",
         {{"conferenceID", "conf-1"}, {"invite", "bob@other.example"}}, "InviteToConferenceInput",
         SoapAnswer("InviteToConferenceResponse", "<OK>OK</OK>")},
        {"invitation, kind 1",
         [](auto *p, DirectoryJobs &j) {
             j.invitation.targetKind = 1;
             return AppWsoapInviteToConferenceRequest(p, &j.invitation);
         },
         "v1_1", user, kPortalUser, "InviteToConferenceRequest", {{"conferenceID", "conf-1"}, {"entityID", "e-4"}},
         "InviteToConferenceInput", SoapAnswer("InviteToConferenceResponse", "<OK>OK</OK>")},
        {"participants", [](auto *p, DirectoryJobs &j) { return AppWsoapGetParticipantsRequest(p, &j.participants); },
         "v1_1", user, kPortalUser, "GetParticipantsRequest", {{"conferenceID", "conf-1"}, {"Filter", ""}},
         "GetParticipantsRequest", List("GetParticipantsResponse", 2, 2)},
    };
}

class WsoapDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        AppWsoapClientUseHttpStack(fake_.stack());
        ASSERT_NE(AppWsoapClientParamsConstruct(&params_, allocator_, "portal.test/services/",
                                                "NorvuPortalUserService", "walker", "pw", nullptr, nullptr, nullptr,
                                                nullptr, 1),
                  nullptr);
        ASSERT_TRUE(AppWsoapClientParamsSetWsdlVersion(&params_, "v1_1"));
    }
    void TearDown() override {
        AppWsoapClientUninitialize();
        ZetLogUninitialize();
    }
    void Answer(uint32_t status, const std::string &body) {
        fake_.requests.clear();
        fake_.answer = {status, 0, body, ""};
    }
    std::string Sent() const { return fake_.requests.empty() ? "" : fake_.requests.back().body; }

    ZetTestAllocator allocator_;
    AppWsoapClientParams params_;
    FakeHttp fake_;
    DirectoryJobs jobs_;
};

TEST_F(WsoapDirectory, EveryOperationAgainstTheStandInPortal) {
    RunPortalExchanges(&params_, &fake_, DirectoryExchanges(), "pw");
}

TEST_F(WsoapDirectory, FilterValues) {
    struct Case {
        const char *what;
        std::function<uint32_t()> run;
        const char *filter;
    } cases[] = {
        {"sort flag 1, direction 0", [&] { return AppWsoapSearchRequest(&params_, &jobs_.search); },
         "\n <user:Filter>\n  <user:start>-3</user:start>\n  <user:limit>10</user:limit>\n"
         "  <user:sortBy>extension</user:sortBy>\n  <user:dir>ASC</user:dir>\n  <user:query>ann &amp; co</user:query>\n"
         " </user:Filter>\n</user:SearchRequest>\n"},
        {"around an entity, flag 7: start and limit only",
         [&] { return AppWsoapSearchByEntityIdRequest(&params_, &jobs_.byEntity); },
         "\n <user:Filter>\n  <user:start>20</user:start>\n  <user:limit>5</user:limit>\n </user:Filter>\n"},
        {"around an entity, flag exactly 1",
         [&] {
             jobs_.byEntity.fullFilter = 1;
             return AppWsoapSearchByEntityIdRequest(&params_, &jobs_.byEntity);
         },
         "\n <user:Filter>\n  <user:start>20</user:start>\n  <user:limit>5</user:limit>\n"
         "  <user:sortBy>name</user:sortBy>\n  <user:dir>DESC</user:dir>\n  <user:query>q</user:query>\n"
         " </user:Filter>\n"},
        {"participants: no sort, no query", [&] { return AppWsoapGetParticipantsRequest(&params_, &jobs_.participants); },
         "\n <user:Filter>\n  <user:start>0</user:start>\n  <user:limit>10</user:limit>\n  <user:dir>DESC</user:dir>\n"
         " </user:Filter>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        jobs_.byEntity.fullFilter = 7;
        Answer(200, List("SearchResponse", 0, 0));
        c.run();
        EXPECT_NE(Sent().find(c.filter), std::string::npos) << Sent();
    }
}

TEST_F(WsoapDirectory, ResultLists) {
    struct Case {
        const char *what;
        int total, entities, limit;
        uint32_t count;
    } cases[] = {
        {"a full page", 57, 10, 10, 10},
        {"more entities than the limit: all copied", 3, 3, 2, 3},
        {"limit 0: none copied", 3, 3, 0, 0},
        {"a negative limit: none copied", 3, 3, -1, 0},
        {"more than ten sent: ten copied", 30, 12, 10, 10},
        {"a total without entities", 5, 0, 10, 0},
        {"an empty result", 0, 0, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(&jobs_.search);
        jobs_.search.limit = c.limit;
        Answer(200, List("SearchResponse", c.total, c.entities));
        EXPECT_EQ(AppWsoapSearchRequest(&params_, &jobs_.search), 0u);
        EXPECT_EQ(jobs_.search.resultCode, 1000u);
        EXPECT_EQ(jobs_.search.total, uint32_t(c.total));
        EXPECT_EQ(jobs_.search.count, c.count);
        for (uint32_t i = 0; i < APP_WSOAP_ENTITY_LIST_MAX; ++i)
            EXPECT_STREQ(jobs_.search.entities[i].entityId, i < c.count ? ("id" + std::to_string(i)).c_str() : "");
        Fresh(&jobs_.participants);
        jobs_.participants.limit = c.limit;
        Answer(200, List("GetParticipantsResponse", c.total, c.entities));
        EXPECT_EQ(AppWsoapGetParticipantsRequest(&params_, &jobs_.participants), 0u);
        EXPECT_EQ(jobs_.participants.count, c.count);
    }
    // By id and around an entity the limit does not count.
    Answer(200, List("GetEntityByEntityIDResponse", 1, 1));
    EXPECT_EQ(AppWsoapGetEntityByEntityIdRequest(&params_, &jobs_.byId), 0u);
    EXPECT_EQ(jobs_.byId.total, 1u);
    EXPECT_EQ(jobs_.byId.count, 1u);
    jobs_.byEntity.limit = 0;
    Answer(200, List("SearchByEntityIDResponse", 4, 4));
    EXPECT_EQ(AppWsoapSearchByEntityIdRequest(&params_, &jobs_.byEntity), 0u);
    EXPECT_EQ(jobs_.byEntity.count, 4u);
    EXPECT_STREQ(jobs_.byEntity.entities[3].displayName, "n3");
}

TEST_F(WsoapDirectory, OkTreatmentsAndFaults) {
    Answer(200, SoapAnswer("AddToMyContactsResponse", "<OK>Done</OK>"));
    EXPECT_EQ(AppWsoapAddToMyContactsRequest(&params_, &jobs_.contact), 2001u);
    EXPECT_EQ(jobs_.contact.resultCode, 1001u);
    Answer(200, SoapAnswer("InviteToConferenceResponse", "<OK>Done</OK>"));
    EXPECT_EQ(AppWsoapInviteToConferenceRequest(&params_, &jobs_.invitation), 2001u);
    Answer(200, SoapAnswer("DirectCallResponse", "<OK>Done</OK>"));
    EXPECT_EQ(AppWsoapDirectCallRequest(&params_, &jobs_.call), 0u);
    EXPECT_EQ(jobs_.call.resultCode, 1000u);
    struct Case {
        const char *faultString;
        uint32_t result;
    } cases[] = {
        {"Status of invited member is not Online", 1009},
        {"Failed to place Direct Call", 1014},
        {"You are not an owner of room 7", 1010},
        {"UserNotFoundFaultException: User not found", 1011},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faultString);
        Answer(500, SoapFault(c.faultString, "<GeneralFault/>"));
        EXPECT_EQ(AppWsoapDirectCallRequest(&params_, &jobs_.call), 500u);
        EXPECT_EQ(jobs_.call.resultCode, c.result);
        Answer(500, SoapFault(c.faultString, ""));
        EXPECT_EQ(AppWsoapSearchRequest(&params_, &jobs_.search), 500u);
        EXPECT_EQ(jobs_.search.resultCode, c.result);
    }
}

} // namespace
