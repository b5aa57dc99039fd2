// Portal jobs end to end on the fake HTTP stack: each test starts jobs, waits
// for their "SOAP thread end" event as the event thread would, and reads what
// reached the portal, the page and the log.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppWsoapFakeHttp.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"
#include "app/AppWsoapDirectory.h"
#include "app/NorvuClientSoap.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

// One entity as the portal would list it. Tests wrap it in an operation's answer and then look for
// entity id "me-1" in the response record or in the self-account event.
const char kJobEntity[] = "<Entity><entityID>me-1</entityID><EntityType>Member</EntityType><displayName>Ann"
                          "</displayName><extension>7001</extension><description>d</description></Entity>";

// A stack whose every request waits at a gate until the test opens it, so that
// jobs stay running together; answers 200 with an empty body.
struct GatedHttp {
    // The base must stay the first member: CreateSession gets only a ZetHttpStack pointer and
    // casts it back to the Holder to find the owning GatedHttp.
    struct Holder {
        ZetHttpStack base;
        GatedHttp *self;
    } holder{};
    // Both semaphores start at zero. A permit on gate lets one request go on; a permit on entered
    // records that one request has reached Send.
    ZetSemaphore gate, entered;
    GatedHttp() {
        // Static because the stack keeps a pointer to the table beyond this constructor.
        static const ZetHttpStackOps kOps = {CreateSession};
        holder.base.ops = &kOps;
        holder.self = this;
        ZetCountingSemaphoreConstruct(&gate, 0);
        ZetCountingSemaphoreConstruct(&entered, 0);
    }
    ~GatedHttp() {
        ZetSemaphoreDestruct(&gate);
        ZetSemaphoreDestruct(&entered);
    }
    // A copy's holder would still point at the original object, and two destructors would destruct
    // copied semaphores, so copying is ruled out.
    GatedHttp(const GatedHttp &) = delete;
    GatedHttp &operator=(const GatedHttp &) = delete;
    ZetHttpStack *stack() { return &holder.base; }
    // Permits accumulate, so a test may open the gate before the requests arrive. A request uses
    // up one permit, which means a job that sends twice needs two.
    void Open(int n) {
        for (int i = 0; i < n; ++i)
            ZetSemaphoreRelease(&gate);
    }
    // Blocks until n more requests have arrived at the gate, taking their permits from entered.
    // The 30-second limit applies to each wait and not to the whole call; false means that one of
    // them ran out.
    bool WaitEntered(int n) {
        for (int i = 0; i < n; ++i)
            if (!ZetSemaphoreWait(&entered, 30LL * 1000000000LL))
                return false;
        return true;
    }

    // As with Holder, the base comes first so that the static callbacks can cast the
    // ZetHttpSession pointer back to a Session.
    struct Session {
        ZetHttpSession base;
        GatedHttp *owner;
    };
    static ZetHttpSession *CreateSession(ZetHttpStack *stack, const char *url, ZetAllocator *allocator) {
        // Filled by position, so the order of the functions has to match the fields of
        // ZetHttpSessionOps.
        static const ZetHttpSessionOps kSessionOps = {Start, Release, Send};
        Session *s = new Session{};
        s->base.ops = &kSessionOps;
        s->base.allocator = allocator;
        // The session owns this string; Release destructs it before deleting the session.
        ZetStringConstructCStr(&s->base.url, url, allocator);
        s->owner = reinterpret_cast<Holder *>(stack)->self;
        return &s->base;
    }
    static ZetBool Start(ZetHttpSession *) { return ZET_TRUE; }
    static void Release(ZetHttpSession *session) {
        ZetStringDestruct(&session->url);
        delete reinterpret_cast<Session *>(session);
    }
    // Runs on the thread of the job that sends, and holds that thread until the test gives it a
    // permit. The job is left with status 500, an empty body and a false return.
    static ZetBool Send(ZetHttpSession *session, const ZetString *, const ZetHttpProperties *,
                        ZetHttpResponse *response) {
        GatedHttp *self = reinterpret_cast<Session *>(session)->owner;
        // Arrival is announced before the wait. The other way round, WaitEntered could not succeed
        // until the gate was opened, and a test could not tell that its jobs are all parked.
        ZetSemaphoreRelease(&self->entered);
        ZetSemaphoreWait(&self->gate, ZET_TIME_INFINITE);
        response->status = 500;
        response->pluginResult = 0;
        ZetStringAssignCStr(&response->body, "");
        return ZET_FALSE;
    }
};

// One out-event as it was delivered, with its record's bytes copied so that the test can read them
// after the callback has returned.
struct Answered {
    uint32_t event;
    std::vector<uint8_t> record;
};

// Fixture that puts a started AppLogic on the fake HTTP stack with a scripted proxy lookup. A test
// starts jobs through the client's public calls, takes their end events from the harness with
// Reap, and then checks fake_.requests, answers_ and log_. Jobs run on threads of their own, so
// the results are complete only after their end events were reaped.
class SoapJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The thread layer comes up before the client and the proxy lookup, and TearDown takes it
        // down last.
        ASSERT_TRUE(ZetThreadInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        ASSERT_NE(ZetLogRegisterCategory("App", "Main Application"), ZET_LOG_CATEGORY_INVALID);
        AppWpadInitialize();
        // A lookup result kept from an earlier test could answer in place of Discover, and the
        // count in discoveries_ would then be off.
        AppWpadClearCache();
        AppWpadSetDiscovery(Discover, this);
        AppWsoapClientUseHttpStack(fake_.stack());
        // The fixture is handed over as the context, which OutEvent gets back as its self
        // argument.
        ASSERT_NE(harness_.Start(&logic_, allocator_, OutEvent, this), nullptr);
        // Credentials that requests draw on: this name goes with the auth token, and the challenge
        // response serves as the password for the desktop service.
        strcpy(logic_.signedInUserName, "ann");
        strcpy(logic_.bindChallengeResponse, "challenge");
        // The connection path and the remembered password are not part of logic_, so a fresh
        // fixture does not reset them. Without these two calls a test would inherit whatever the
        // one before it left.
        NorvuClientSoapResetConnectionPath();
        NorvuClientSoapClearPassword();
        // Stands in for the wait between token retries, so that a test counts the pauses and does
        // not sit through them. The hook takes no context, which is why pauses_ is static and has
        // to be zeroed for each test.
        NorvuClientSoapSetPause([] { ++pauses_; });
        pauses_ = 0;
    }
    void TearDown() override {
        NorvuClientSoapSetPause(nullptr);
        // The harness stops while the fake stack and the lookup hook are still installed; both
        // refer to members of this fixture and are removed only afterwards.
        harness_.Stop();
        AppWsoapClientUseHttpStack(nullptr);
        AppWpadSetDiscovery(nullptr, nullptr);
        AppWpadUninitialize();
        AppWsoapClientUninitialize();
        ZetThreadUninitialize();
    }

    // May run on a job's thread or on the thread that made the request, as it does for a job over
    // the limit, so the lock covers the append. The bytes are copied here because the tests read
    // them after the call.
    static void OutEvent(uint32_t event, const void *parameter, uint32_t size, void *self) {
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> lock(static_cast<SoapJobs *>(self)->answersLock_);
        static_cast<SoapJobs *>(self)->answers_.push_back({event, std::vector<uint8_t>(p, p + size)});
    }
    // Names proxy.test:3128 whatever it is asked, and counts the call. The host differs from the
    // "configured" one that tests put in webProxyHost, so a request shows which of the two was
    // used.
    static ZetBool Discover(void *context, const AppWpadWebProxyRequest *, const char *, const char *,
                            AppWpadWebProxy *answer) {
        auto *self = static_cast<SoapJobs *>(context);
        ++self->discoveries_;
        answer->kind = APP_WPAD_KIND_PROXY;
        strcpy(answer->proxyHost, "proxy.test");
        strcpy(answer->proxyPort, "3128");
        return ZET_TRUE;
    }

    // Runs one job to its end, as the event thread would; false when no end came.
    bool Run(const void *request, uint32_t size) {
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, request, size, "portal.test/services/", "ann", "pw",
                                                nullptr);
        return Reap(1);
    }
    // Takes the given number of end events and releases what they hold. It expects nothing but end
    // events: a test whose job posts another event first has to take that one itself before
    // calling this. Returns false as soon as one wait runs out after 30 seconds.
    bool Reap(int jobs) {
        for (int i = 0; i < jobs; ++i) {
            AppLogicEvent event;
            if (!harness_.Wait(&event, 30LL * 1000000000LL))
                return false;
            // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
            EXPECT_EQ(event.type, static_cast<uint32_t>(APP_INTERNALEVENT_WSOAPTHREADEND));
            EXPECT_EQ(event.size, sizeof(NorvuClientWsoapJob));
            // The job record lies in the event's parameter, so it has to be destructed before the
            // event that carries it is released.
            NorvuClientSoapRequestDestruct(static_cast<const NorvuClientWsoapJob *>(event.parameter));
            AppLogicEventRelease(&logic_, &event);
        }
        return true;
    }
    // For request types whose record is the head alone. The request id 77 is what the tests look
    // for in the answer.
    bool RunType(uint32_t type) {
        const NorvuClientWsoapRequestHead head{type, 77};
        return Run(&head, sizeof head);
    }
    // Copies answer i into a Record after checking that it came as the plain response event and
    // has the record's size. at() throws when there is no such answer, which fails the test. It
    // takes no lock, so call it once the jobs that could still append are reaped or held back.
    template <class Record> Record Response(size_t i = 0) const {
        Record r{};
        EXPECT_EQ(answers_.at(i).event, NORVU_CLIENT_WSOAP_OUT_EVENT);
        EXPECT_EQ(answers_.at(i).record.size(), sizeof r);
        memcpy(&r, answers_.at(i).record.data(), sizeof r);
        return r;
    }

    // Declared first, so it is constructed before the other members and destroyed after them, and
    // their log lines fall within its lifetime.
    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    AppLogic logic_;
    AppLogicHarness harness_;
    FakeHttp fake_;
    std::mutex answersLock_;
    std::vector<Answered> answers_;
    int discoveries_ = 0;
    static inline std::atomic<int> pauses_{0};
};

TEST_F(SoapJobs, TypesWithoutARowStartNothing) {
    // An unhandled type shows up only as one info line: no job, no event and no answer. Type 31 is
    // also the one for which ResponseSizes expects a size of 0.
    for (uint32_t type : {31u, 36u, 0u, 60u}) {
        const NorvuClientWsoapRequestHead head{type, 1};
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &head, sizeof head, "portal.test", "ann", "pw", nullptr);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Make Soap request for " + std::to_string(type) + " is not handled"),
                  1u);
    }
    AppLogicEvent event;
    EXPECT_FALSE(harness_.Take(&event));
    EXPECT_TRUE(fake_.requests.empty());
    EXPECT_TRUE(answers_.empty());
}

// The size passed in is checked against the record that the type calls for. With only a head there
// would be no entity id to read, so the request is dropped before a job starts.
TEST_F(SoapJobs, ShortRequestRecordIsRefused) {
    const NorvuClientWsoapRequestHead head{20, 1}; // type 20 carries an entity id
    NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &head, sizeof head, "portal.test", "ann", "pw", nullptr);
    AppLogicEvent event;
    EXPECT_FALSE(harness_.Take(&event));
    EXPECT_TRUE(fake_.requests.empty());
}

// Run passes "pw" along, yet the request is rejected: for the user service only the auth token or
// the remembered password counts. The job still runs to its end event, so the caller must reap it
// even though no answer comes.
TEST_F(SoapJobs, UserServiceWithoutPasswordOrTokenSendsAndAnswersNothing) {
    ASSERT_TRUE(RunType(19));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Invalid authentication credentials. SOAP request 19 is rejected"), 1u);
    EXPECT_TRUE(fake_.requests.empty());
    EXPECT_TRUE(answers_.empty());
}

TEST_F(SoapJobs, CredentialsByService) {
    // The token with the signed-in user, then the remembered password with the job's user.
    strcpy(logic_.authToken, "tok-1");
    fake_.answer = {200, 0, SoapAnswer("MyAccountResponse", kJobEntity), ""};
    ASSERT_TRUE(RunType(19));
    // The token stays set, so the second request shows that a remembered password is preferred
    // over it.
    NorvuClientSoapSetPassword("remembered");
    ASSERT_TRUE(RunType(19));
    // The desktop service answers the bind challenge.
    ASSERT_TRUE(RunType(7));
    ASSERT_EQ(fake_.requests.size(), 3u);
    EXPECT_EQ(fake_.Property(0, "UserName"), "ann");
    EXPECT_EQ(fake_.Property(0, "Password"), "tok-1");
    EXPECT_EQ(fake_.Property(1, "Password"), "remembered");
    EXPECT_EQ(fake_.Property(2, "Password"), "challenge");
    EXPECT_NE(fake_.requests[2].url.find("/NorvuDesktopService"), std::string::npos);
    // Searches the whole captured log, at every level, for the three passwords just used; none may
    // appear in a message.
    for (const ZetLogCapture::Entry &entry : log_.entries())
        for (const char *secret : {"tok-1", "remembered", "challenge"})
            EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
    // Answer 0 belongs to the token request. The head carries back the type and id of the request,
    // and result 1000 is the success value.
    const auto account = Response<NorvuClientWsoapResponseEntity>(0);
    EXPECT_EQ(account.head.typeRequest, 19u);
    EXPECT_EQ(account.head.requestId, 77u);
    EXPECT_EQ(account.result, 1000u);
    EXPECT_STREQ(account.entity.entityID, "me-1");
}

TEST_F(SoapJobs, FailureThroughProxyIsRetriedDirectlyOnceAndPathStays) {
    strcpy(logic_.authToken, "tok-1");
    strcpy(logic_.webProxyHost, "configured");
    // The path is set up front, so the first request goes through the proxy without the path
    // having to be worked out by this job.
    NorvuClientSoapSetConnectionPath(NORVU_CLIENT_SOAP_PATH_PROXY);
    // The same fault answers both requests. The retry therefore fails too, and the two requests
    // checked below prove that it is not followed by a third.
    fake_.answer = {500, 0, SoapFault("EndpointNotBoundFault", ""), ""};
    ASSERT_TRUE(RunType(19));
    ASSERT_EQ(fake_.requests.size(), 2u);
    EXPECT_EQ(fake_.Property(0, "WebProxyAddress"), "proxy.test");
    EXPECT_EQ(fake_.Property(1, "WebProxyAddress"), "<absent>");
    // A failed retry must not move the stored path to direct; later jobs still start with the
    // proxy.
    EXPECT_EQ(NorvuClientSoapGetConnectionPath(), NORVU_CLIENT_SOAP_PATH_PROXY);
    // Two requests but one answer: the first failure is kept from the page while the direct retry
    // is still to come.
    ASSERT_EQ(answers_.size(), 1u);
    // 1019 from the fault reaches the record as 1001.
    const auto account = Response<NorvuClientWsoapResponseEntity>();
    EXPECT_EQ(account.result, 1001u);
    EXPECT_EQ(account.head.httpStatusCode, 500u);
}

TEST_F(SoapJobs, DirectPathMakesNoProxyLookup) {
    strcpy(logic_.authToken, "tok-1");
    strcpy(logic_.webProxyHost, "configured");
    NorvuClientSoapSetConnectionPath(NORVU_CLIENT_SOAP_PATH_DIRECT);
    fake_.answer = {500, 0, SoapFault("x", ""), ""};
    // The fault would bring on a direct retry had the request used a proxy. Here it was direct
    // already, so a single request is sent.
    ASSERT_TRUE(RunType(19));
    // A plain int is enough for the counter, as it is read only after the job's end event was
    // reaped.
    EXPECT_EQ(discoveries_, 0);
    ASSERT_EQ(fake_.requests.size(), 1u);
    EXPECT_EQ(fake_.Property(0, "WebProxyAddress"), "<absent>");
    // From no path yet, the lookup sets it.
    NorvuClientSoapResetConnectionPath();
    ASSERT_TRUE(RunType(19));
    EXPECT_EQ(discoveries_, 1);
    EXPECT_EQ(NorvuClientSoapGetConnectionPath(), NORVU_CLIENT_SOAP_PATH_PROXY);
}

// The version decides the URL and the XML namespace together, and the two must agree. Versions
// 2.1.5 and 2.0.9 get the plain path, 3.0.1 gets /v1_1, and an empty version counts as a newer
// portal.
TEST_F(SoapJobs, PortalVersionChoosesTheServicePath) {
    struct Case {
        const char *version;
        bool versioned;
    } cases[] = {{"2.1.5", false}, {"2.0.9", false}, {"3.0.1", true}, {"", true}};
    strcpy(logic_.authToken, "tok-1");
    fake_.answer = {200, 0, SoapAnswer("SearchResponse", "<total>0</total>"), ""};
    for (const Case &c : cases) {
        strcpy(logic_.portalVersion, c.version);
        // The requests of the previous case are dropped so that index 0 is the one of this case.
        fake_.requests.clear();
        NorvuClientWsoapRequestSearch search{};
        search.head = {11, 5};
        search.limit = 50;
        strcpy(search.query, "bob");
        ASSERT_TRUE(Run(&search, sizeof search));
        ASSERT_EQ(fake_.requests.size(), 1u);
        const std::string &url = fake_.requests[0].url;
        // Compares two bools, so the test fails both when the version segment is missing and when
        // it turns up where it should not.
        EXPECT_EQ(url.find("/v1_1/NorvuPortalUserService") != std::string::npos, c.versioned) << c.version << url;
        EXPECT_NE(url.find("NorvuPortalUserService"), std::string::npos);
        char uri[APP_WSOAP_NAMESPACE_SIZE];
        AppWsoapClientGetNamespace(APP_WSOAP_SERVICE_USER, uri);
        // The closing quote in the pattern ties the match to the end of the namespace value, so a
        // namespace that merely starts this way does not pass.
        EXPECT_EQ(fake_.requests[0].body.find(std::string(uri) + "/v1_1\"") != std::string::npos, c.versioned)
            << c.version;
        // The page size is capped at the ten entities a record holds.
        EXPECT_NE(fake_.requests[0].body.find(">10<"), std::string::npos) << fake_.requests[0].body;
    }
}

TEST_F(SoapJobs, AuthTokenRetriesAfter401) {
    strcpy(logic_.bindChallengeResponse, "challenge");
    fake_.answer = {401, 0, "", ""};
    NorvuClientSoapGenerateAuthToken(&logic_, "portal.test", "ann", "pw", nullptr);
    ASSERT_TRUE(Reap(1));
    // One first try and five more after the 401, with one pause ahead of each further try: six
    // requests, five pauses.
    EXPECT_EQ(fake_.requests.size(), 6u);
    EXPECT_EQ(pauses_.load(), 5);
    EXPECT_EQ(Response<NorvuClientWsoapResponseToken>().result, 1001u);
    // With a remembered password the failure answers 1000.
    NorvuClientSoapSetPassword("remembered");
    NorvuClientSoapGenerateAuthToken(&logic_, "portal.test", "ann", "pw", nullptr);
    ASSERT_TRUE(Reap(1));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "GenerateAuthToken Request failed, but has password"), 1u);
    // Index 1, as answers_ still holds the first run's answer. The portal refuses this run as
    // well, so the 1000 comes from the remembered password and not from a token.
    EXPECT_EQ(Response<NorvuClientWsoapResponseToken>(1).result, 1000u);
}

// A successful link posts two events, the account data and then the job's end. Run would take the
// first for the end event, so this test starts the job itself and reaps only after it has read the
// account.
TEST_F(SoapJobs, LinkedEntityBecomesTheSelfAccount) {
    strcpy(logic_.authToken, "tok-1");
    fake_.answer = {200, 0, SoapAnswer("LinkEndpointResponse", kJobEntity), ""};
    NorvuClientWsoapRequestEndpoint link{};
    link.head = {10, 4};
    strcpy(link.endpointId, "ep-1");
    NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &link, sizeof link, "portal.test", "ann", "pw", nullptr);
    AppLogicEvent event;
    ASSERT_TRUE(harness_.Wait(&event, 30LL * 1000000000LL));
    ASSERT_EQ(event.type, static_cast<uint32_t>(APP_INTERNALEVENT_SELF_ACCOUNT_DATA));
    ASSERT_EQ(event.size, sizeof(NorvuClientPortalEntity));
    // The entity lies in the event's parameter and has to be read before the release below.
    EXPECT_STREQ(static_cast<const NorvuClientPortalEntity *>(event.parameter)->entityID, "me-1");
    AppLogicEventRelease(&logic_, &event);
    ASSERT_TRUE(Reap(1));
    EXPECT_EQ(Response<NorvuClientWsoapResponseEntity>().result, 1000u);
}

// Type 13 ignores the entity id in its record and takes selfEntityId. It is sent and answered as
// type 12, so a caller that waits for 13 in the answer would miss it.
TEST_F(SoapJobs, OwnEntitySearchRunsAsSearchByEntity) {
    strcpy(logic_.authToken, "tok-1");
    strcpy(logic_.selfEntityId, "me-1");
    fake_.answer = {200, 0, SoapAnswer("SearchByEntityIDResponse", "<total>0</total>"), ""};
    NorvuClientWsoapRequestIdPage page{};
    page.head = {13, 6};
    page.limit = 5;
    strcpy(page.entityId, "someone-else");
    ASSERT_TRUE(Run(&page, sizeof page));
    ASSERT_EQ(fake_.requests.size(), 1u);
    EXPECT_NE(fake_.requests[0].body.find("me-1"), std::string::npos);
    EXPECT_EQ(fake_.requests[0].body.find("someone-else"), std::string::npos);
    EXPECT_EQ(Response<NorvuClientWsoapResponseList>().head.typeRequest, 12u);
}

// Works without a token or a remembered password, unlike the user service. A failed request still
// gives a full record: type and id from the request, the HTTP status, and result 1001.
TEST_F(SoapJobs, MediaRecordsKeepTheRequestId) {
    fake_.answer = {500, 0, SoapFault("x", ""), ""};
    NorvuClientWsoapRequestTwoIds mute{};
    mute.head = {32, 91};
    strcpy(mute.conferenceId, "conf-1");
    strcpy(mute.participantId, "p-1");
    ASSERT_TRUE(Run(&mute, sizeof mute));
    ASSERT_EQ(fake_.requests.size(), 1u);
    const auto answer = Response<NorvuClientWsoapResponseResult>();
    EXPECT_EQ(answer.head.typeRequest, 32u);
    EXPECT_EQ(answer.head.requestId, 91u);
    EXPECT_EQ(answer.head.httpStatusCode, 500u);
    EXPECT_EQ(answer.result, 1001u);
}

TEST_F(SoapJobs, JobOverTheLimitIsAnsweredAtOnce) {
    GatedHttp gated;
    AppWsoapClientUseHttpStack(gated.stack());
    // On the direct path a job makes no proxy lookup and sends once even when it fails. One permit
    // per job is therefore enough to let them all finish.
    NorvuClientSoapSetConnectionPath(NORVU_CLIENT_SOAP_PATH_DIRECT);
    const NorvuClientWsoapRequestHead head{7, 1};
    for (uint32_t i = 0; i < NORVU_CLIENT_WSOAP_MAX_JOBS; ++i)
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &head, sizeof head, "portal.test", "ann", "pw", nullptr);
    // Waits until all the jobs are parked inside Send. Otherwise some might not have got that far
    // when the extra one is started.
    ASSERT_TRUE(gated.WaitEntered(NORVU_CLIENT_WSOAP_MAX_JOBS));
    {
        std::lock_guard<std::mutex> lock(answersLock_);
        EXPECT_TRUE(answers_.empty());
    }
    const NorvuClientWsoapRequestHead over{7, 33};
    NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &over, sizeof over, "portal.test", "ann", "pw", nullptr);
    {
        // Checked right after the call without reaping: the refusal is delivered before the
        // request call returns.
        std::lock_guard<std::mutex> lock(answersLock_);
        ASSERT_EQ(answers_.size(), 1u);
    }
    // Reading without the lock is fine here, because the other jobs are still held at the gate and
    // cannot append.
    const auto answer = Response<NorvuClientWsoapResponseResult>();
    EXPECT_EQ(answer.head.requestId, 33u);
    EXPECT_EQ(answer.head.error, 2000u);
    EXPECT_EQ(answer.result, 1001u);
    gated.Open(NORVU_CLIENT_WSOAP_MAX_JOBS);
    ASSERT_TRUE(Reap(NORVU_CLIENT_WSOAP_MAX_JOBS));
    // One answer for each job that ran, plus the refusal.
    EXPECT_EQ(answers_.size(), NORVU_CLIENT_WSOAP_MAX_JOBS + 1);
    // gated is a local object, so the stack is switched back before it is destroyed.
    AppWsoapClientUseHttpStack(fake_.stack());
}

// Jobs change the path and the remembered password while others read them.
TEST_F(SoapJobs, JobsShareThePathAndPasswordSafely) {
    GatedHttp gated;
    AppWsoapClientUseHttpStack(gated.stack());
    // Permits are handed out ahead of time, far more than twenty jobs use, so no request stays
    // blocked while the changers run.
    gated.Open(1000);
    strcpy(logic_.webProxyHost, "configured");
    NorvuClientSoapSetPassword("remembered");
    const NorvuClientWsoapRequestHead head{19, 1};
    // Sized once and not grown, so the addresses given to ZetThreadConstruct stay valid.
    std::vector<ZetThread> changers(4);
    for (ZetThread &t : changers) {
        ZetThreadConstruct(&t, "changer", 0, 0,
                           [](ZetThread *, void *) -> int32_t {
                               for (int i = 0; i < 200; ++i) {
                                   NorvuClientSoapResetConnectionPath();
                                   NorvuClientSoapSetPassword(i % 2 ? "remembered" : "other");
                                   // The password is gone for part of each round, and no auth
                                   // token is set. A job may thus be rejected or may send,
                                   // depending on when it looks, so the test checks only that all
                                   // twenty jobs end.
                                   NorvuClientSoapClearPassword();
                               }
                               return 0;
                           },
                           nullptr);
        ZetThreadStart(&t);
    }
    for (int i = 0; i < 20; ++i)
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &head, sizeof head, "portal.test", "ann", "pw", nullptr);
    for (ZetThread &t : changers)
        ZetThreadDestruct(&t);
    ASSERT_TRUE(Reap(20));
    AppWsoapClientUseHttpStack(fake_.stack());
}

TEST_F(SoapJobs, DownloadDecisions) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/norvu-download-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    NorvuClientSoapSetDownloadFolder(folder);
    const std::string existing = std::string(folder) + "/existing.bin";
    fclose(fopen(existing.c_str(), "wb"));
    // Each case gives a URL, the file name asked for, the state expected in the answer, and
    // whether a request may go out. The first two pass with state 3: the host is compared without
    // regard to case, and an explicit 443 equals the https default. The others end in state 5 with
    // nothing sent, because of a name that is empty or has path parts, a file already there, a
    // scheme other than https, or a different host.
    struct Case {
        const char *url;
        const char16_t *name;
        uint32_t state;
        bool sent;
    } cases[] = {
        {"https://portal.test/setup.bin", u"setup.bin", 3, true},
        {"https://PORTAL.test:443/a?b", u"second.bin", 3, true},
        {"https://portal.test/setup.bin", u"../escape.bin", 5, false},
        {"https://portal.test/setup.bin", u"sub/name.bin", 5, false},
        {"https://portal.test/setup.bin", u"..", 5, false},
        {"https://portal.test/setup.bin", u"", 5, false},
        {"https://portal.test/setup.bin", u"existing.bin", 5, false},
        {"http://portal.test/setup.bin", u"plain.bin", 5, false},
        {"https://elsewhere.test/setup.bin", u"foreign.bin", 5, false},
        {"https://portal.test.evil/x", u"suffix.bin", 5, false},
    };
    for (const Case &c : cases) {
        answers_.clear();
        fake_.requests.clear();
        NorvuClientWsoapRequestDownload download{};
        download.head = {2, 8};
        download.action = NORVU_CLIENT_DOWNLOAD_CREATE;
        strcpy(download.url, c.url);
        std::u16string name(c.name);
        // Copies the characters without a terminator; the zero-initialized record supplies it.
        std::copy(name.begin(), name.end(), download.path);
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &download, sizeof download, "https://portal.test/",
                                                "ann", "pw", nullptr);
        ASSERT_TRUE(Reap(1));
        ASSERT_EQ(answers_.size(), 1u) << c.url;
        const auto answer = Response<NorvuClientWsoapResponseDownload>();
        EXPECT_EQ(answer.state, c.state) << c.url << " " << std::string(name.begin(), name.end());
        EXPECT_EQ(fake_.requests.size(), c.sent ? 1u : 0u) << c.url;
        if (c.sent) {
            EXPECT_EQ(fake_.Property(0, "WebProxyAddress"), "<absent>");
        }
    }
    // Nothing was written outside the folder and the existing file was left alone.
    EXPECT_NE(access((std::string(folder) + "/setup.bin").c_str(), F_OK), -1);
    EXPECT_EQ(access("/tmp/escape.bin", F_OK), -1);
    // The folder must be empty for rmdir to remove it, so the existing file and the two downloads
    // are deleted first.
    for (const char *file : {"existing.bin", "setup.bin", "second.bin"})
        unlink((std::string(folder) + "/" + file).c_str());
    rmdir(folder);
    // The folder is set through a call that takes no AppLogic, so it would outlast this fixture if
    // it were not reset.
    NorvuClientSoapSetDownloadFolder(nullptr);
}

// A cancel is a job like the others and ends with an event, but its one effect here is to raise
// downloadCancel in the logic from 0 to 1.
TEST_F(SoapJobs, DownloadCancelAnswersNothing) {
    NorvuClientWsoapRequestDownload cancel{};
    cancel.head = {2, 9};
    cancel.action = NORVU_CLIENT_DOWNLOAD_CANCEL;
    ASSERT_TRUE(Run(&cancel, sizeof cancel));
    EXPECT_TRUE(answers_.empty());
    EXPECT_TRUE(fake_.requests.empty());
    EXPECT_EQ(logic_.downloadCancel.load(), 1);
}

TEST_F(SoapJobs, ClientVersionAnswers) {
    fake_.answer = {200, 0,
                    SoapAnswer("ClientVersionResponse",
                               "<CurrentTag>9.1</CurrentTag><InstallerURI>https://files.test/setup.bin</InstallerURI>"),
                    ""};
    NorvuClientWsoapRequestClientVersion request{};
    request.head = {1, 12};
    request.clientType = 3;
    request.flag = 1;
    // The license service answers with its record; no sign-in is needed.
    ASSERT_TRUE(Run(&request, sizeof request));
    ASSERT_EQ(fake_.requests.size(), 1u);
    EXPECT_NE(fake_.requests[0].url.find("/NorvuLicenseService"), std::string::npos);
    const auto version = Response<NorvuClientWsoapResponseClientVersion>();
    EXPECT_EQ(version.head.typeRequest, 1u);
    EXPECT_EQ(version.head.requestId, 12u);
    // The flag comes back from the request; the portal's answer has no such field.
    EXPECT_EQ(version.flag, 1u);
    EXPECT_STREQ(version.version, "9.1");
    EXPECT_STREQ(version.installerUri, "https://files.test/setup.bin");
    // The guest's check answers with out-event 2306, even when the job has a completion.
    request.head.type = 56;
    // The completion fails the test if it is called, which proves that type 56 goes out through
    // the out-event and leaves the completion alone.
    NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, "portal.test", "", "",
                                            [](AppLogic *, uint32_t, const void *, uint32_t) { FAIL(); });
    ASSERT_TRUE(Reap(1));
    ASSERT_EQ(fake_.requests.size(), 2u);
    EXPECT_NE(fake_.requests[1].url.find("/NorvuPortalGuestService"), std::string::npos);
    ASSERT_EQ(answers_.size(), 2u);
    ASSERT_EQ(answers_[1].event, static_cast<uint32_t>(NORVU_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK));
    ASSERT_EQ(answers_[1].record.size(), sizeof(NorvuClientOutEventClientVersionCheck));
    NorvuClientOutEventClientVersionCheck check;
    memcpy(&check, answers_[1].record.data(), sizeof check);
    EXPECT_EQ(check.value, 1u);
    EXPECT_STREQ(check.text, "9.1");
    EXPECT_STREQ(check.portal, "https://files.test/setup.bin");
    // Without a portal nothing is sent and the answer says 2006.
    request.head.type = 1;
    NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, "", "", "", nullptr);
    // Without a portal the job still starts and ends, so it has to be reaped, and the caller gets
    // an answer. The client type checked below is different: it is refused before a job exists.
    ASSERT_TRUE(Reap(1));
    EXPECT_EQ(fake_.requests.size(), 2u);
    EXPECT_EQ(Response<NorvuClientWsoapResponseClientVersion>(2).head.error, 2006u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "No portal address. Client version request not sent"), 1u);
    // A client type outside 0..10 is dropped.
    request.clientType = 11;
    NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, "portal.test", "", "", nullptr);
    AppLogicEvent event;
    EXPECT_FALSE(harness_.Take(&event));
    EXPECT_EQ(answers_.size(), 3u);
}

TEST_F(SoapJobs, DownloadFromTheInstallerHost) {
    char folder[] = "/tmp/norvu-installer-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    NorvuClientSoapSetDownloadFolder(folder);
    NorvuClientWsoapRequestDownload download{};
    download.head = {2, 8};
    download.action = NORVU_CLIENT_DOWNLOAD_CREATE;
    strcpy(download.url, "https://installer.test/setup.bin");
    std::u16string name(u"setup.bin");
    std::copy(name.begin(), name.end(), download.path);
    // Refused until the portal names that host as its installer's.
    ASSERT_TRUE(Run(&download, sizeof download));
    EXPECT_EQ(Response<NorvuClientWsoapResponseDownload>(0).state, NORVU_CLIENT_DOWNLOAD_FAILED);
    // The address named here ends in /a while the download asks for /setup.bin. Only the host has
    // to match for the download to be let through.
    fake_.answer = {200, 0,
                    SoapAnswer("ClientVersionResponse",
                               "<CurrentTag>9.1</CurrentTag><InstallerURI>https://installer.test/a</InstallerURI>"),
                    ""};
    NorvuClientWsoapRequestClientVersion version{};
    version.head = {1, 1};
    ASSERT_TRUE(Run(&version, sizeof version));
    fake_.answer = {200, 0, "", ""};
    ASSERT_TRUE(Run(&download, sizeof download));
    ASSERT_EQ(answers_.size(), 3u);
    // Index 2, after the refused download and the version answer.
    EXPECT_EQ(Response<NorvuClientWsoapResponseDownload>(2).state, NORVU_CLIENT_DOWNLOAD_DONE);
    EXPECT_EQ(fake_.requests.back().url, "https://installer.test/setup.bin");
    unlink((std::string(folder) + "/setup.bin").c_str());
    rmdir(folder);
    NorvuClientSoapSetDownloadFolder(nullptr);
}

// Builds one entity per name and numbers the ids by position, so {"Bob Bobson", "Bob"} gives "Bob"
// the id "id-1".
std::string NamedEntities(const std::vector<std::string> &names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i)
        list += "<Entity><entityID>id-" + std::to_string(i) + "</entityID><EntityType>Member</EntityType><displayName>" +
                names[i] + "</displayName><extension>1</extension><description/></Entity>";
    return list;
}

// Type 6 and type 18 look up a display name and then run as type 5 and type 17 with the id they
// found. The name must match in full and in case: "Bob Bobson", "Bobby" and "bob" are no match for
// "Bob". When nothing matches, the total decides the result: 1 of 1 seen gives 1011, while 1 of 30
// gives 1001, since the name may be on a page that was not fetched.
TEST_F(SoapJobs, ByDisplayNameSearchesTheFirstPageOnly) {
    struct Case {
        const char *what;
        uint32_t type;
        FakeHttpAnswer search;
        std::string sentId; // empty: no second request
        uint32_t answeredType, result;
    } cases[] = {
        {"join: exact match", 6,
         {200, 0, SoapAnswer("SearchResponse", "<total>2</total>" + NamedEntities({"Bob Bobson", "Bob"})), ""},
         "id-1", 5, 1000},
        {"join: more pages", 6,
         {200, 0, SoapAnswer("SearchResponse", "<total>30</total>" + NamedEntities({"Bobby"})), ""}, "", 5, 1001},
        {"join: none", 6, {200, 0, SoapAnswer("SearchResponse", "<total>1</total>" + NamedEntities({"bob"})), ""}, "",
         5, 1011},
        {"join: search fails", 6, {500, 0, SoapFault("x", ""), ""}, "", 5, 1001},
        {"call: exact match", 18,
         {200, 0, SoapAnswer("SearchResponse", "<total>1</total>" + NamedEntities({"Bob"})), ""}, "id-0", 17, 1000},
        {"call: none", 18, {200, 0, SoapAnswer("SearchResponse", "<total>0</total>"), ""}, "", 17, 1011},
    };
    strcpy(logic_.authToken, "tok-1");
    for (const Case &c : cases) {
        answers_.clear();
        fake_.requests.clear();
        // The script serves the search, and answer serves the request that follows it.
        fake_.script = {c.search};
        fake_.answer = {200, 0,
                        SoapAnswer(c.type == 6 ? "JoinConferenceResponse" : "DirectCallResponse", "<OK>OK</OK>"), ""};
        NorvuClientWsoapRequestIdPin request{}; // 18's record is its first part
        request.head = {c.type, 40};
        strcpy(request.id, "Bob");
        strcpy(request.pin, "1234");
        // Type 18 takes the shorter record, so only the first part of the struct is passed for it.
        ASSERT_TRUE(Run(&request, c.type == 6 ? sizeof request : sizeof(NorvuClientWsoapRequestId))) << c.what;
        ASSERT_EQ(fake_.requests.size(), c.sentId.empty() ? 1u : 2u) << c.what;
        EXPECT_NE(fake_.requests[0].body.find(">Bob<"), std::string::npos) << c.what;
        if (!c.sentId.empty()) {
            EXPECT_NE(fake_.requests[1].body.find(">" + c.sentId + "<"), std::string::npos) << c.what;
            // The second request must carry the id in place of the name.
            EXPECT_EQ(fake_.requests[1].body.find(">Bob<"), std::string::npos) << c.what;
        }
        ASSERT_EQ(answers_.size(), 1u) << c.what;
        ASSERT_EQ(answers_[0].record.size(), c.type == 6 ? 24u : 20u) << c.what;
        // Type 6 answers with 24 bytes and type 18 with 20. Copying just the common first part
        // lets one check serve both.
        NorvuClientWsoapResponseResult answer; // the head and result of both records
        memcpy(&answer, answers_[0].record.data(), sizeof answer);
        EXPECT_EQ(answer.head.typeRequest, c.answeredType) << c.what;
        EXPECT_EQ(answer.head.requestId, 40u) << c.what;
        EXPECT_EQ(answer.result, c.result) << c.what;
    }
}

// Peer verification is turned off only when an accepted account has a pinned key, and the key then
// goes out with the request. An accepted account without a key is verified like any other.
TEST_F(SoapJobs, AcceptedPortalIsTrustedForItsPinnedKeyOnly) {
    struct Case {
        const char *account, *pin, *verifyPeer, *pinnedKey;
    } cases[] = {
        {"", "", "True", "<absent>"},
        {"https://portal.test/services/", "", "True", "<absent>"},
        {"https://portal.test/services/", "key-base64", "False", "key-base64"},
    };
    strcpy(logic_.authToken, "tok-1");
    fake_.answer = {200, 0, SoapAnswer("MyAccountResponse", kJobEntity), ""};
    for (const Case &c : cases) {
        fake_.requests.clear();
        strcpy(logic_.accountWithoutCertificate, c.account);
        strcpy(logic_.accountWithoutCertificatePin, c.pin);
        const NorvuClientWsoapRequestHead head{19, 1};
        // The portal address is the same string as the accepted account, which is what the last
        // two cases depend on.
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &head, sizeof head, "https://portal.test/services/", "ann",
                                                "pw", nullptr);
        ASSERT_TRUE(Reap(1));
        ASSERT_EQ(fake_.requests.size(), 1u);
        EXPECT_EQ(fake_.Property(0, "VerifyPeer"), c.verifyPeer) << c.pin;
        EXPECT_EQ(fake_.Property(0, "PinnedKey"), c.pinnedKey) << c.pin;
    }
}

TEST_F(SoapJobs, ContactChangesReachThePortalDataCache) {
    struct Change {
        uint32_t cache, change;
        // A std::string, so the id is copied out of the pointer that the hook receives.
        std::string entityId;
    };
    std::vector<Change> changes;
    AppLogicSetPortalDataCacheHook(
        &logic_,
        [](uint32_t cache, uint32_t change, const char *entityId, void *user) {
            static_cast<std::vector<Change> *>(user)->push_back({cache, change, entityId});
        },
        &changes);
    strcpy(logic_.authToken, "tok-1");
    const struct {
        uint32_t type;
        const char *answer;
    } steps[] = {{20, "AddToMyContactsResponse"}, {21, "RemoveFromMyContactsResponse"}};
    for (const auto &step : steps) {
        NorvuClientWsoapRequestId request{};
        request.head = {step.type, 1};
        strcpy(request.id, "bob-7");
        fake_.answer = {200, 0, SoapAnswer(step.answer, "<OK>OK</OK>"), ""};
        ASSERT_TRUE(Run(&request, sizeof request));
        // A refused change leaves the cache alone.
        fake_.answer = {500, 0, SoapFault("x", ""), ""};
        // Each step runs once with success and once with a fault. Four jobs in all, and only the
        // two that succeeded may be recorded.
        ASSERT_TRUE(Run(&request, sizeof request));
    }
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].cache, APP_LOGIC_PORTAL_CACHE_MY_CONTACTS);
    EXPECT_EQ(changes[0].change, APP_LOGIC_PORTAL_CACHE_ADDED);
    EXPECT_EQ(changes[0].entityId, "bob-7");
    EXPECT_EQ(changes[1].change, APP_LOGIC_PORTAL_CACHE_REMOVED);
    // The hook holds a pointer to the local vector, so it is removed before the vector goes out of
    // scope.
    AppLogicSetPortalDataCacheHook(&logic_, nullptr, nullptr);
}

// Calls the conversion directly and starts no job. The loop index serves as the field value, so
// the ten entities run through the values that are kept as well as those that fall back.
TEST_F(SoapJobs, ListResponseCarriesTenEntitiesWithFallbacks) {
    AppWsoapSearchJob body{};
    body.head = {11, 3, 0, 200, 9};
    body.resultCode = 1000;
    body.total = 42;
    body.start = 20;
    body.count = 10;
    for (uint32_t i = 0; i < 10; ++i) {
        snprintf(body.entities[i].entityId, sizeof body.entities[i].entityId, "e%u", i);
        body.entities[i].entityType = i;     // keeps 1 and 2, else 3
        body.entities[i].memberStatus = i;   // keeps 1 and 3..10, else 2
        body.entities[i].memberMode = i + 1; // keeps 1 and 2, else 3
        body.entities[i].roomStatus = 0;     // falls back to 3
    }
    NorvuClientWsoapResponseList list{};
    ASSERT_TRUE(NorvuClientPrivateMakeSoapResponse(&list, &body));
    EXPECT_EQ(list.head.requestId, 9u);
    EXPECT_EQ(list.total, 42u);
    EXPECT_EQ(list.start, 20u);
    EXPECT_EQ(list.count, 10u);
    EXPECT_EQ(list.result, 1000u);
    // Entity 0 has type 0 and falls back to 3, entities 1 and 2 keep theirs, and from 3 on the
    // fallback gives 3 again. In the statuses, 0 and 2 both come out as 2; in the modes, the input
    // is i + 1, so entity 0 starts at 1.
    const uint32_t types[] = {3, 1, 2, 3, 3, 3, 3, 3, 3, 3};
    const uint32_t statuses[] = {2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint32_t modes[] = {1, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(list.entities[i].entityID, "e" + std::to_string(i));
        EXPECT_EQ(uint32_t{list.entities[i].entityType}, types[i]) << i;
        EXPECT_EQ(uint32_t{list.entities[i].memberStatus}, statuses[i]) << i;
        EXPECT_EQ(uint32_t{list.entities[i].memberMode}, modes[i]) << i;
        EXPECT_EQ(uint32_t{list.entities[i].roomStatus}, 3u) << i;
    }
}

TEST_F(SoapJobs, ResponseSizes) {
    // Pairs of request type and record size. The sizes fit together: a head of 16 bytes and a
    // result make 20, an entity of 1160 bytes makes that 1180, and a list adds total, start and
    // count to ten entities, 20 + 12 + 11600 = 11632. A changed field in a shared struct therefore
    // shows up in several rows.
    const std::pair<uint32_t, uint32_t> sizes[] = {{7, 20},   {9, 20},  {11, 11632}, {15, 11632}, {16, 11632},
                                                   {19, 1180}, {20, 20}, {21, 20},    {25, 20},    {26, 20},
                                                   {30, 20},  {39, 20}, {43, 20},    {50, 280},   {31, 0},
                                                   {4, 276},  {5, 24},  {10, 1180},  {12, 11632}, {13, 11632},
                                                   {14, 11632}, {17, 20}, {22, 20},  {23, 11632}, {24, 1180},
                                                   {32, 20},  {35, 20}, {42, 280},   {47, 1800},  {48, 1520},
                                                   {49, 148}, {51, 152}, {52, 24},   {55, 1180},  {57, 5144},
                                                   {58, 280}, {59, 20},   {2, 1064},  {1, 1212},   {6, 24},
                                                   {18, 20},  {56, 520}};
    for (const auto &[type, size] : sizes)
        EXPECT_EQ(NorvuClientSoapResponseSize(type), size) << type;
}

TEST_F(SoapJobs, Mappings) {
    // The first three numbers are the arguments in order, the last is the expected error. A 301
    // comes out as 302. Field 1011 takes the place of a 500, while field 1000 leaves it as it is.
    // With operation and status both 0 the result is 0xffff, but with status 200 it is 0.
    struct Case {
        uint32_t operation, status, field, mapped;
    } cases[] = {
        {60, 0, 1001, 60},     {0, 200, 1001, 0},   {301, 301, 1001, 302}, {500, 500, 1000, 500},
        {500, 500, 1011, 1011}, {404, 404, 1001, 404}, {2001, 0, 1001, 2001}, {0, 0, 1001, 0xffff},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NorvuClientPrivateMapSoapError(c.operation, c.status, c.field), c.mapped) << c.operation;
    EXPECT_EQ(NorvuClientPrivateMapResultCode(1016), 1016u);
    // A code that is not passed on becomes 1001 and leaves one warning with the original number,
    // which is then the only trace of it.
    EXPECT_EQ(NorvuClientPrivateMapResultCode(1019), 1001u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "SOAP response has unexpected result = 1019"), 1u);
    EXPECT_EQ(NorvuClientPrivateMapPortalFeaturesNames(8), 8u);
    // Value 8 is kept, and 0 comes out as 9.
    EXPECT_EQ(NorvuClientPrivateMapPortalFeaturesNames(0), 9u);
}

} // namespace
