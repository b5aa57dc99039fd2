// The helper server on real loopback sockets: a socket/timer loop of the test's
// own with TCP and UDP transports, the server on a free port, plain POSIX
// clients on 127.0.0.1 and ::1. Replies are compared byte for byte with the
// texts the server promises; curl reads them as a browser would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "AppSettingsFixture.h"
#include "Os/ZetMemory.h"
#include "app/AppConfiguration.h"
#include "app/AppHelperServer.h"
#include "app/AppLogic.h"
#include "support/ZetTestWait.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetUdpTransport.h"

namespace {

// These two values come back in the replies: the server configuration is filled from them in
// Start(), and Location() and the eid checks expect them unchanged.
constexpr char kEndpointId[] = "EID0123456789";
constexpr char kTag[] = "1.2.3.4";
// Replies are compared as whole strings, so the order of these header lines matters as much as
// their text.
constexpr char kHead[] = "Cache-Control: no-cache\r\nConnection: close\r\n";

struct Event {
    uint32_t type;
    std::vector<uint8_t> parameter;
};

// The logic record the server reads, with the events it posts.
struct Harness {
    // This has to stay the first member. The server is given only the address of this record, and
    // Sink() turns that address back into the Harness around it.
    AppLogic logic{};
    // Guards events, which the server's side appends to while the test thread counts and reads.
    std::mutex lock;
    std::vector<Event> events;

    // Stands in for the logic's event entry point. It copies the parameter bytes, so a test can
    // look at them after the call has returned, whatever the caller then does with its buffer.
    static ZetBool Sink(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic) {
        auto *self = reinterpret_cast<Harness *>(logic);
        std::lock_guard<std::mutex> guard(self->lock);
        const auto *bytes = static_cast<const uint8_t *>(parameter);
        self->events.push_back({type, std::vector<uint8_t>(bytes, bytes + size)});
        return ZET_TRUE;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
    // Returns a copy, so the event stays valid while further ones are appended and the vector
    // moves. An index that is out of range throws, which is why tests wait for the count before
    // calling it.
    Event At(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return events.at(i);
    }
};

// Reads a zero-terminated text that starts at a byte offset in the event record. Nothing is
// bounded here: the offset must lie inside the parameter and a zero byte must follow it there.
std::string Field(const Event &e, size_t offset) {
    return std::string(reinterpret_cast<const char *>(e.parameter.data() + offset));
}

// A blocking client socket with a generous receive bound (a lost reply fails, never hangs).
int Connect(int family, uint16_t port) {
    const int fd = socket(family, SOCK_STREAM, 0);
    timeval bound{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Large enough for either address family; the length passed to connect tells the kernel which
    // of the two was filled in.
    sockaddr_storage to{};
    socklen_t length;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a connection the peer has closed into an error instead of a
// SIGPIPE that would end the whole test run. The assertion leaves only this function, so the
// calling test carries on and fails at its next check too.
void Write(int fd, const std::string &text) { ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

// One reply: its head through the blank line and Content-Length bytes of body.
std::string ReadReply(int fd) {
    std::string text;
    char c;
    // The size test comes first because size() - 4 would wrap around for a shorter text and make
    // compare throw.
    while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
        if (recv(fd, &c, 1, 0) != 1)
            return text + "<closed>";
        text += c;
    }
    std::smatch m;
    // Stays 0 when the head announces no length, so the function then returns right after the
    // blank line.
    size_t body = 0;
    if (std::regex_search(text, m, std::regex("Content-Length: (\\d+)\r\n")))
        body = std::stoul(m[1]);
    // A body that breaks off early is returned as far as it came, and the comparison in the test
    // then fails on the missing bytes.
    while (body-- > 0 && recv(fd, &c, 1, 0) == 1)
        text += c;
    return text;
}

// The announced length is computed from the body, so a test states only the text. For
// "eid=EID0123456789" it is 4 + 13 = 17.
std::string Reply200(const std::string &body) {
    return std::string("HTTP/1.1 200 OK\r\n") + kHead + "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kReply400 = std::string("HTTP/1.1 400 Bad Request\r\n") + kHead +
                              "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n\r\n";
const std::string kReply403 = std::string("HTTP/1.1 403 Forbidden\r\n") + kHead +
                              "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n\r\n";
// Location is the last header, after the zero length, and the body is empty.
std::string Reply302(const std::string &location) {
    return std::string("HTTP/1.1 302 Found\r\n") + kHead +
           "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\nLocation: " + location + "\r\n\r\n";
}

// Gives each test its own loop, transports and running server. The server reads settings_ and
// harness_.logic through pointers, so a test can change either one and see the effect on its next
// request.
class HelperServer : public AppSettingsTest {
  protected:
    void SetUp() override {
        AppSettingsTest::SetUp();
        ASSERT_TRUE(ZetTransportInitialize());
        ASSERT_NE(AppConfigurationConstruct(&settings_, "/nonexistent-data", ZetAllocatorGetDefault()), nullptr);
        // The logic record is only zeroed, not built by its own constructor, so its lock has to be
        // made here before the server can use it.
        ZetMutexConstruct(&harness_.logic.lock);
        harness_.logic.configuration = &settings_;
        // Makes portal.example.com the stored portal. The sign-in tests count on it: this host is
        // taken without being listed, while other hosts must be in the helper's portal list.
        ASSERT_TRUE(AppConfigurationSetPortalAddress(&settings_, "https://portal.example.com"));
        ASSERT_TRUE(AppConfigurationSetUserID(&settings_, "alice"));
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loop_, "HelperLoop", 0, ZetAllocatorGetDefault()), nullptr);
        // Both transports are built on this one engine, so TCP and UDP traffic is served by the
        // same loop. Settle() depends on that when it uses a TCP reply to show that earlier
        // datagrams have been dealt with.
        ZetSocketEngine *engine = ZetSocketTimerLoopGetSocketEngine(&loop_);
        ASSERT_NE(ZetTcpTransportConstruct(&tcp_, engine, ZetAllocatorGetDefault()), nullptr);
        ASSERT_NE(ZetUdpTransportConstruct(&udp_, engine, ZetAllocatorGetDefault()), nullptr);
        Start();
    }
    // Also called again after a test has stopped and destroyed the server; started_ must be false
    // by then, or the loop is skipped and no server is built. A failed assertion returns only from
    // here, so callers that go on must check for it.
    void Start() {
        // A port free on both families and both services now; another process
        // may take it meanwhile, so a failed start tries the next one.
        for (int attempt = 0; attempt < 20 && !started_; ++attempt) {
            port_ = FreePort();
            AppHelperServerConfiguration configuration{};
            snprintf(configuration.endpointId, sizeof configuration.endpointId, "%s", kEndpointId);
            snprintf(configuration.hardwareAddress, sizeof configuration.hardwareAddress, "02-00-00-00-00-01");
            snprintf(configuration.buildTag, sizeof configuration.buildTag, "%s", kTag);
            configuration.port = port_;
            ASSERT_NE(AppHelperServerConstruct(&server_, &configuration, Harness::Sink, &harness_.logic, nullptr),
                      nullptr);
            uint32_t status = 99;
            // A partly bound server counts as not started, since the tests need TCP on both
            // families and UDP on IPv4. Another process holding just one of these makes the
            // attempt fail.
            started_ = AppHelperServerStartOn(&server_, ZetUdpTransportGetTransport(&udp_),
                                              ZetTcpTransportGetTransport(&tcp_), &status) &&
                       server_.bound[APP_HELPER_SERVER_TCP_IPV4] && server_.bound[APP_HELPER_SERVER_TCP_IPV6] &&
                       server_.bound[APP_HELPER_SERVER_UDP_IPV4];
            // The same record is constructed again on the next attempt, so what this attempt bound
            // and built has to be released first.
            if (!started_) {
                AppHelperServerStop(&server_);
                AppHelperServerDestruct(&server_);
            }
        }
        ASSERT_TRUE(started_);
    }
    // Takes things down in reverse order of use. The server stops while the loop still runs,
    // because the loop is what releases its connections; the loop then stops before the transports
    // go, and is destroyed only after the transports built on its engine.
    void TearDown() override {
        CloseClients();
        // After a failed Start() the record has already been destroyed and must not be stopped a
        // second time.
        if (started_) {
            AppHelperServerStop(&server_);
            AppHelperServerDestruct(&server_);
        }
        ZetSocketTimerLoopStop(&loop_);
        ZetTcpTransportDestruct(&tcp_);
        ZetUdpTransportDestruct(&udp_);
        ZetSocketTimerLoopDestruct(&loop_);
        ZetMutexDestruct(&harness_.logic.lock);
        AppConfigurationDestruct(&settings_);
        // The session identifier belongs to the process, not to the server record, so without this
        // the next test would start with the one generated here.
        AppHelperServerForgetSessionId();
        ZetTransportUninitialize();
        AppSettingsTest::TearDown();
    }

    // Emptying the list makes a second call harmless: descriptor numbers are reused, and closing
    // an old number again could hit a newer socket.
    void CloseClients() {
        for (int fd : open_)
            close(fd);
        open_.clear();
    }

    // Binding to port 0 lets the kernel choose, and getsockname tells which port it was. Only IPv4
    // TCP is probed, and the port is free again on return, so the result is a candidate that
    // Start() has to confirm.
    static uint16_t FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
        socklen_t length = sizeof any;
        getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length);
        close(fd);
        return ntohs(any.sin_port);
    }

    // The descriptor belongs to open_ and is closed by CloseClients(); a test must not close it
    // itself.
    int Open(int family = AF_INET) {
        const int fd = Connect(family, port_);
        EXPECT_GE(fd, 0);
        open_.push_back(fd);
        return fd;
    }
    // The server checks the Host header, so a request has to name the loopback address and the
    // real port; a foreign name is answered with 403.
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Anything in extra must be whole header lines, each with its own line end, because the blank
    // line that ends the request follows directly.
    std::string Request(const std::string &target, const std::string &extra = "") const {
        return "GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extra + "\r\n";
    }
    // One request on a fresh connection and its one reply.
    std::string Ask(const std::string &target, const std::string &extra = "", int family = AF_INET) {
        const int fd = Open(family);
        std::string request = Request(target, extra);
        // An IPv6 address goes into the Host header in brackets, so that its colons are kept apart
        // from the one before the port.
        if (family == AF_INET6)
            request = "GET " + target + " HTTP/1.1\r\nHost: [::1]:" + std::to_string(port_) + "\r\n" + extra + "\r\n";
        Write(fd, request);
        return ReadReply(fd);
    }
    // Whatever an earlier request posted has been posted once a later one on
    // the same loop is answered.
    void Settle() { EXPECT_EQ(Ask("/?retrieve=eid"), Reply200(std::string("eid=") + kEndpointId)); }
    std::string Location(const std::string &url) const {
        return url + (url.find('?') != std::string::npos ? "&" : "?") + "id=" + kEndpointId + "&version=" + kTag +
               "&clientType=W";
    }

    AppConfiguration settings_{};
    Harness harness_;
    ZetSocketTimerLoop loop_{};
    ZetTcpTransport tcp_{};
    ZetUdpTransport udp_{};
    AppHelperServer server_{};
    // True only while server_ is constructed and running; TearDown() and the retry loop in Start()
    // both go by it.
    bool started_ = false;
    uint16_t port_ = 0;
    std::vector<int> open_;
};

const std::string kSignIn = "/signin?un=bob&pak=SECRETKEY&portal=https%3A%2F%2Fportal.example.com&nm=mgr7@10.0.0.1:"
                            "5000&url=https://portal.example.com/flex.html";

TEST_F(HelperServer, BrowserSignInRedirectsAndPostsTheRecordOnBothFamilies) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        // Events pile up over both rounds, so the count before the request is also the index of
        // the event it will add.
        const size_t before = harness_.Count();
        EXPECT_EQ(Ask(kSignIn, "", family), Reply302(Location("https://portal.example.com/flex.html")));
        // The reply can arrive before the event is posted, so the count is waited for.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return harness_.Count() == before + 1; }));
        const Event e = harness_.At(before);
        EXPECT_EQ(e.type, uint32_t(APP_HELPEREVENT_SIGNIN));
        // The record has a fixed layout and the offsets below pin it down: a field that grows or
        // moves shifts what follows, and these checks then read the wrong text.
        ASSERT_EQ(e.parameter.size(), 5296u);
        EXPECT_EQ(Field(e, 0), "10.0.0.1");
        EXPECT_EQ(Field(e, 192), "5000");
        EXPECT_EQ(Field(e, 200), "bob");
        EXPECT_EQ(Field(e, 390), "SECRETKEY");
        EXPECT_EQ(Field(e, 519), "https://portal.example.com");
        EXPECT_EQ(Field(e, 903), "mgr7");
    }
    EXPECT_FALSE(Logged("SECRETKEY")) << "the access key reached the log";
    EXPECT_TRUE(Logged("pak=***"));
}

TEST_F(HelperServer, LocationJoinsWithAmpersandAfterAQuery) {
    // Encoded, the return URL's own "?", "=" and "&" stay in the value.
    const std::string url = "https://portal.example.com/flex.html?room=5&x=1";
    // The value decodes to ".../flex.html?room=5&x=1". Since that has a "?", the server must go on
    // with "&id=" and not start a second query.
    EXPECT_EQ(Ask("/?un=bob&pak=k&nm=m@h&url=https://portal.example.com/flex.html%3Froom%3D5%26x%3D1"),
              Reply302(Location(url)));
}

// Brackets around an IPv6 address are kept in the record, a missing port becomes 17992, and a
// missing identity leaves an empty field and a log line.
TEST_F(HelperServer, ManagerAddressForms) {
    struct Case {
        const char *nm, *address, *port, *identity;
        bool unknownId;
    } cases[] = {
        {"%5B%3A%3A1%5D:17000", "[::1]", "17000", "", true},
        {"mgr@%5B2001:db8::5%5D:6000", "[2001:db8::5]", "6000", "mgr", false},
        {"mgr@manager.example.com", "manager.example.com", "17992", "mgr", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nm);
        // The first case logs the unknown identity and the later ones must not, so a line left
        // over from it would fail them.
        log_.clear();
        const size_t before = harness_.Count();
        EXPECT_EQ(Ask(std::string("/?un=bob&pak=k&nm=") + c.nm + "&url=https://portal.example.com/"),
                  Reply302(Location("https://portal.example.com/")));
        ASSERT_TRUE(ZetTestWaitUntil([&] { return harness_.Count() == before + 1; }));
        const Event e = harness_.At(before);
        EXPECT_EQ(Field(e, 0), c.address);
        EXPECT_EQ(Field(e, 192), c.port);
        EXPECT_EQ(Field(e, 903), c.identity);
        EXPECT_EQ(Logged("NM ID is unknown"), c.unknownId);
    }
}

TEST_F(HelperServer, RequestsThatAreNotTakenPostNothing) {
    // The second entry has a space after the separator and is asked for in capitals at the end of
    // the test, so entries must be trimmed and compared without regard to case.
    ASSERT_TRUE(AppConfigurationSetHelperTrustedPortals(&settings_, "other.example.org; trusted.example.net"));
    // Written out by hand because Request() fills in the right host. The sign-in itself is one the
    // server would take, so only the Host header can cause the 403.
    const std::string foreignHost = "GET " + kSignIn + " HTTP/1.1\r\nHost: attacker.example:" +
                                    std::to_string(port_) + "\r\n\r\n";
    struct Case {
        const char *what;
        std::string target, reply, logged;
    } cases[] = {
        {"no url", "/?un=bob&pak=k&nm=m@h&portal=https://portal.example.com", kReply400, ""},
        {"no access key", "/?un=bob&nm=m@h&url=https://portal.example.com/",
         Reply302(Location("https://portal.example.com/")), "Invalid helper message received is ignored"},
        {"untrusted portal", "/?un=bob&pak=k&nm=m@h&url=https://evil.example.com/", kReply403,
         "untrusted portal evil.example.com"},
        {"redirect off the portal", "/?un=bob&pak=k&nm=m@h&portal=portal.example.com&url=https://evil.example.com/",
         kReply400, ""},
        {"not a web page", "/?un=bob&pak=k&nm=m@h&url=javascript:alert(1)", kReply400, ""},
        {"user part fools no host check", "/?un=bob&pak=k&nm=m@h&url=https://portal.example.com@evil.example.com/",
         kReply403, "untrusted portal evil.example.com"},
        {"line break in a value", "/?un=bob%0D%0ASet-Cookie:x&pak=k&nm=m@h&url=https://portal.example.com/",
         kReply400, ""},
        {"unknown path and key", "/favicon.ico", kReply400, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two cases expect the same log text, so a line left by the earlier one would satisfy the
        // later one.
        log_.clear();
        EXPECT_EQ(Ask(c.target), c.reply);
        // The sign-in's own log line may follow its reply.
        if (!c.logged.empty()) {
            EXPECT_TRUE(ZetTestWaitUntil([&] { return Logged(c.logged); }));
        }
    }
    const int fd = Open();
    Write(fd, foreignHost);
    EXPECT_EQ(ReadReply(fd), kReply403);
    Settle();
    // The count was still 0 above, so the one event awaited below can only be this sign-in's. The
    // redirect keeps the capitals of the request.
    EXPECT_EQ(harness_.Count(), 0u);
    // A trusted portal other than the stored one is taken.
    EXPECT_EQ(Ask("/?un=bob&pak=k&nm=m@h&url=https://TRUSTED.example.net/x"),
              Reply302(Location("https://TRUSTED.example.net/x")));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return harness_.Count() == 1; }));
}

TEST_F(HelperServer, RetrieveNeedsTheSessionIdentifierForUserData) {
    const std::string home = base_ + "/home";
    // The identifier files go below the test's own directory instead of the user's home. The
    // variables are needed only during the generating call and are removed right after it, so
    // nothing later in the process sees them.
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ASSERT_TRUE(AppHelperServerGenerateSessionId("/Norvu", "/Norvu/Norvu Desktop/"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    char sid[64];
    AppHelperServerGetSessionId(sid, sizeof sid);
    // Carries its own line end, as Request() expects of extra headers.
    const std::string proof = std::string("SecureID: ") + sid + "\r\n";
    {
        ZetMutexGuard guard(&harness_.logic.lock); // the loop thread reads it under the lock
        snprintf(harness_.logic.bindChallengeResponse, sizeof harness_.logic.bindChallengeResponse, "bind-response");
    }
    // The endpoint identifier and the status are given to anyone. User data needs the current
    // identifier: a missing or different one gives 403. A name that cannot be retrieved, such as
    // pak, gives 400 even with the right identifier. "EPSTATUS" shows that the name may be in
    // capitals.
    struct Case {
        std::string target, extra, reply;
    } cases[] = {
        {"/?retrieve=eid", "", Reply200(std::string("eid=") + kEndpointId)},
        {"/?retrieve=EPSTATUS", "",
         Reply200("userId=alice,portalAddr=https://portal.example.com,vepState=VE_STATUS_INACTIVE")},
        {"/?retrieve=userid", "", kReply403},
        {"/?retrieve=userid", "SecureID: {00000000-0000-0000-0000-000000000000}\r\n", kReply403},
        {"/?retrieve=userid", proof, Reply200("userId=alice")},
        {"/?retrieve=portaladdr", proof, Reply200("portalAddr=https://portal.example.com")},
        {"/?retrieve", proof, kReply400},
        {"/?retrieve=pak", proof, kReply400},
        {"/?retrieve=other", proof, kReply400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target + " " + c.extra);
        EXPECT_EQ(Ask(c.target, c.extra), c.reply);
    }
    // The key text is not known beforehand, so the body is cut out of the reply and the whole
    // reply is rebuilt from it; this still checks the head and the announced length.
    const std::string sak = Ask("/?retrieve=sak", proof);
    // When no blank line is found, npos + 4 wraps around to 3; the minimum then keeps the position
    // within even a shorter text, so substr does not throw and the comparison reports the failure.
    const std::string body = sak.substr(std::min(sak.size(), sak.find("\r\n\r\n") + 4));
    EXPECT_EQ(sak, Reply200(body));
    EXPECT_TRUE(std::regex_match(body, std::regex("sak=[0-9a-f]{126}"))) << body;
    EXPECT_FALSE(Logged(body.substr(4))) << "the scrambled key reached the log";
    // With the zeroed record the status was VE_STATUS_INACTIVE; an active manager together with
    // the joined state must turn it into VE_STATUS_BUSY on the next request, without any restart.
    harness_.logic.managerStatus = APP_MANAGER_STATUS_ACTIVE;
    harness_.logic.state = APP_STATE_JOINED;
    EXPECT_EQ(Ask("/?retrieve=epstatus"),
              Reply200("userId=alice,portalAddr=https://portal.example.com,vepState=VE_STATUS_BUSY"));
}

TEST_F(HelperServer, SessionIdentifierFilesAreTheUsersOnly) {
    const std::string home = base_ + "/home";
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    // The directories are given with backslashes here and with slashes in the retrieve test. Both
    // must lead to nested directories, not to one name with backslashes in it.
    ASSERT_TRUE(AppHelperServerGenerateSessionId("\\Norvu", "\\Norvu\\Norvu Desktop\\"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    char sid[64];
    AppHelperServerGetSessionId(sid, sizeof sid);
    // This is a random (version 4) GUID in braces and capitals: the third group starts with 4 and
    // the fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(sid, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}")))
        << sid;
    EXPECT_TRUE(AppHelperServerCheckSessionId(sid));
    // The comparison has to be exact; even one trailing space must make it fail.
    EXPECT_FALSE(AppHelperServerCheckSessionId((std::string(sid) + " ").c_str()));
    for (const std::string &path : {home + "/data/Norvu/Data/session.guid", home + "/config/Norvu/Norvu Desktop/session.guid"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadText(path), sid);
        struct stat info;
        // Fatal, because info would otherwise be read without having been filled in.
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Cuts the path at its last slash to check the directory that holds the file, which must
        // be closed to others as well.
        ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

// The same request is sent twice, and only the logic's flag differs. While it is 0 the answer is
// "no" and nothing is posted.
TEST_F(HelperServer, GuestLinkIsHandedOverOnlyWhenTheLogicTakesIt) {
    EXPECT_EQ(Ask("/?canhandleguestlink&portal=https://portal.example.com&key=a=b"),
              Reply200("canhandleguestlink=no"));
    // Shows that the "no" really left no event behind; the later wait for a count of 1 relies on
    // that.
    Settle();
    EXPECT_EQ(harness_.Count(), 0u);
    harness_.logic.clientLinkEnabled = 1;
    EXPECT_EQ(Ask("/?canhandleguestlink&portal=https://portal.example.com&key=a=b"),
              Reply200("canhandleguestlink=yes"));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return harness_.Count() == 1; }));
    const Event e = harness_.At(0);
    EXPECT_EQ(e.type, uint32_t(APP_HELPEREVENT_CLIENT_LINK));
    // One leading byte, then the portal from offset 1 and the key from offset 258, which leaves
    // 257 bytes for the portal and 128 for the key. The key "a=b" shows that only the first "="
    // splits name and value.
    ASSERT_EQ(e.parameter.size(), 386u);
    EXPECT_EQ(e.parameter[0], 0);
    EXPECT_EQ(Field(e, 1), "https://portal.example.com");
    EXPECT_EQ(Field(e, 258), "a=b");
}

TEST_F(HelperServer, ProxyListsKeepSevenEntries) {
    const std::string reverse = "https://r1.example.com,https://r2:8443,http://r3,r4:99,r5,r6,r7,r8";
    EXPECT_EQ(Ask("/?un=bob&pak=k&nm=m@h&reverseproxy=" + reverse + "&url=https://portal.example.com/"),
              Reply302(Location("https://portal.example.com/")));
    EXPECT_EQ(Ask("/?un=bob&pak=k&nm=m@h&proxy=p1:7000,p2&url=https://portal.example.com/"),
              Reply302(Location("https://portal.example.com/")));
    // The requests are sent one after the other, so event 0 is the reverse proxy list and event 1
    // the plain proxy list.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return harness_.Count() == 2; }));
    const Event r = harness_.At(0);
    uint32_t kind, count;
    // The numbers are copied out because the record is held as plain bytes. The kind is 2 for
    // reverse proxies and 1 for proxies, and the count covers only the entries that were kept.
    memcpy(&kind, r.parameter.data() + 1056, 4);
    memcpy(&count, r.parameter.data() + 5284, 4);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(count, 7u);
    const std::pair<const char *, const char *> expected[] = {{"https://r1.example.com", "443"}, {"https://r2", "8443"},
                                                              {"http://r3", "443"}, {"r4", "99"}, {"r5", "443"},
                                                              {"r6", "443"}, {"r7", "443"}, {"", ""}};
    // Each list has eight address slots of 128 bytes followed by port slots of 8 bytes: 2148 + 8 *
    // 128 = 3172. The eighth slot is read too, at 3044 and 3228, and must be empty.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(Field(r, 2148 + 128 * i), expected[i].first) << i;
        EXPECT_EQ(Field(r, 3172 + 8 * i), expected[i].second) << i;
    }
    const Event p = harness_.At(1);
    memcpy(&kind, p.parameter.data() + 1056, 4);
    memcpy(&count, p.parameter.data() + 5284, 4);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(count, 2u);
    // The plain list lies in front of the reverse one in the same layout: addresses from 1060,
    // ports from 1060 + 8 * 128 = 2084.
    EXPECT_EQ(Field(p, 1060), "p1");
    EXPECT_EQ(Field(p, 2084), "7000");
    EXPECT_EQ(Field(p, 1060 + 128), "p2");
    EXPECT_EQ(Field(p, 2084 + 8), "443");
}

TEST_F(HelperServer, RequestsAreGatheredUpToTheirBlankLine) {
    const int fd = Open();
    const std::string request = Request("/?retrieve=eid");
    // The cut after 20 bytes falls behind the "H" of "HTTP/1.1", so the first piece is not even a
    // complete request line.
    Write(fd, request.substr(0, 20));
    Write(fd, request.substr(20));
    EXPECT_EQ(ReadReply(fd), Reply200(std::string("eid=") + kEndpointId));
    // A malformed line, an undecodable one and a non-GET get no answer: the
    // next reply on the connection is the next request's.
    Write(fd, "hello there\r\n\r\n");
    Write(fd, "GET /?retrieve=%zz HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    Write(fd, "POST /?retrieve=eid HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    // Asks for something other than the refused requests do, so an answer to the POST could not
    // pass for this one.
    Write(fd, Request("/?retrieve=epstatus"));
    EXPECT_EQ(ReadReply(fd), Reply200("userId=alice,portalAddr=https://portal.example.com,vepState=VE_STATUS_INACTIVE"));
    EXPECT_TRUE(Logged("Rejected a malformed HTTP/1.1 request"));
    EXPECT_TRUE(Logged("Error converting to UTF8"));
    EXPECT_TRUE(Logged("Rejected a request that is not a GET request"));

    const int big = Open();
    // The header is never finished, so the 400 can only come from the amount of data gathered, not
    // from the end of a request.
    Write(big, "GET /?retrieve=eid HTTP/1.1\r\nHost: " + Host() + "\r\nX-Filler: " + std::string(9 * 1024, 'a'));
    EXPECT_EQ(ReadReply(big), kReply400);
    char c;
    // Either 0 for an orderly close or a reset, which TCP sends when a socket is closed with
    // received data still unread.
    const ssize_t n = recv(big, &c, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the connection stays open";
}

TEST_F(HelperServer, PolicyRequestGetsTheWholeBuffer) {
    const int fd = Open();
    // The zero byte has to be appended separately, since the literal ends in front of its own. It
    // is what ends a policy request: the same text with a newline is refused below.
    Write(fd, std::string("<policy-file-request/>") + '\0');
    // Filled with a value other than zero, so the zeros found behind the text must have come over
    // the socket.
    std::string policy(2048, '\x7f');
    size_t got = 0;
    while (got < policy.size()) {
        const ssize_t n = recv(fd, policy.data() + got, policy.size() - got, 0);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    const std::string text = "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"" +
                             std::to_string(port_) + "\" /></cross-domain-policy>";
    EXPECT_EQ(policy.substr(0, text.size()), text);
    // Everything after the text up to 2048 bytes must be zero.
    EXPECT_EQ(policy.find_first_not_of('\0', text.size()), std::string::npos);
    // This gets no answer, and the reply read next belongs to the request after it. That also
    // shows the connection outlives a policy reply.
    Write(fd, "<policy-file-request/>\n");
    Write(fd, Request("/?retrieve=eid"));
    EXPECT_EQ(ReadReply(fd), Reply200(std::string("eid=") + kEndpointId));
    EXPECT_TRUE(Logged("Rejected a malformed HTTP/1.1 request"));
}

// curl reads the replies as a browser would: status, headers and a body of the announced length.
TEST_F(HelperServer, CurlReadsTheReplies) {
    if (system("curl --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    // Returns "status redirect size". Without a redirect the middle part is empty and two spaces
    // remain, as in "200  17". The single quotes keep the shell from acting on "&" and "?" in the
    // target. If curl cannot be run or prints nothing, the result is empty and the comparison
    // fails.
    auto curl = [&](const std::string &target) {
        const std::string command = "curl -s --max-time 60 -o /dev/null -w '%{http_code} %{redirect_url} %{size_download}' "
                                    "'http://127.0.0.1:" + std::to_string(port_) + target + "'";
        FILE *pipe = popen(command.c_str(), "r");
        char out[1024] = "";
        if (pipe != nullptr) {
            if (fgets(out, sizeof out, pipe) == nullptr)
                out[0] = '\0';
            pclose(pipe);
        }
        return std::string(out);
    };
    EXPECT_EQ(curl("/?retrieve=eid"), "200  " + std::to_string(strlen("eid=") + strlen(kEndpointId)));
    EXPECT_EQ(curl("/?un=bob&pak=k&nm=m@h&url=https://portal.example.com/a%3Fb%3D1"),
              "302 " + Location("https://portal.example.com/a?b=1") + " 0");
    EXPECT_EQ(curl("/?nothing"), "400  0");
    EXPECT_EQ(curl("/?retrieve=userid"), "403  0");
}

TEST_F(HelperServer, StopOutlastsTheConnectionsTheClientsClose) {
    // The loop releases the closed connections while the stop runs; the
    // destroyed record must not be reached afterwards.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(Ask("/?retrieve=eid"), Reply200(std::string("eid=").append(kEndpointId)));
        // Closing all clients directly before the stop makes the loop's release of the connections
        // overlap with it; the rounds repeat this, as the timing differs from run to run.
        CloseClients();
        AppHelperServerStop(&server_);
        AppHelperServerDestruct(&server_);
        // Start() builds a new server only while this is false, and TearDown() must not touch the
        // destroyed record if that fails.
        started_ = false;
        // An assertion inside Start() ends only Start(); this wrapper ends the test as well, so no
        // round runs without a server.
        ASSERT_NO_FATAL_FAILURE(Start());
    }
}

class HelperServerUdp : public HelperServer {
  protected:
    // The socket is connected, so send and recv need no address and datagrams from elsewhere are
    // not delivered. It is closed with the other clients.
    int Udp() {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval bound{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        open_.push_back(fd);
        return fd;
    }
    static std::string Exchange(int fd, const std::string &datagram) {
        send(fd, datagram.data(), datagram.size(), 0);
        char reply[1024];
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        return n >= 0 ? std::string(reply, size_t(n)) : "<none>";
    }
};

TEST_F(HelperServerUdp, PingAndRefusedCommands) {
    const int fd = Udp();
    EXPECT_EQ(Exchange(fd, "ping"), "ACK");
    // The ping word must be in small letters, unlike the quit command, which is also taken in
    // capitals.
    EXPECT_EQ(Exchange(fd, "PING"), "NAK");
    EXPECT_EQ(Exchange(fd, "zet://host:1/quit"), "NAK") << "quit without the session identifier";
    EXPECT_EQ(Exchange(fd, "zet://host:1/quit&sid={00000000-0000-0000-0000-000000000000}"), "NAK");
    EXPECT_EQ(Exchange(fd, "http://host/quit"), "NAK");
    EXPECT_EQ(Exchange(fd, "zet://host"), "NAK");
    EXPECT_TRUE(Logged("parse error: incorrect or missing protocol prefix!"));
    EXPECT_TRUE(Logged("parse error: invalid URI!"));
    // This goes over TCP but through the same loop, so once it is answered the refused datagrams
    // can no longer post anything.
    Settle();
    EXPECT_EQ(harness_.Count(), 0u);
}

TEST_F(HelperServerUdp, QuitWithTheSessionIdentifierEndsTheProcess) {
    // In this style the child process runs the test binary again up to the statement below and so
    // has a loop thread of its own; a plain fork would copy only the calling thread and leave the
    // server dead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child generates an identifier, sends the quit command with it, and checks the reply, the
    // event and that the identifier was not logged. The quit delay is set beforehand so that these
    // checks finish before the process ends. After them the child only pauses, so exit code 1 has
    // to come from the quit itself.
    EXPECT_EXIT(
        {
            // Checks fail with 2; the quit thread ends the process with 1.
            auto check = [](bool ok) {
                // _exit leaves at once, without exit handlers or destructors that could block on
                // the running loop.
                if (!ok)
                    _exit(2);
            };
            const std::string home = base_ + "/child";
            setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            check(AppHelperServerGenerateSessionId("/Norvu", "/Norvu/Norvu Desktop/"));
            char sid[64];
            AppHelperServerGetSessionId(sid, sizeof sid);
            AppHelperServerSetQuitDelay(2LL * 1000000000LL);
            const int fd = Udp();
            const std::string reply = Exchange(fd, std::string("zet://host:1/QUIT&sid=") + sid);
            check(std::regex_match(reply, std::regex(std::string("guid=") + kEndpointId +
                                                     "&macAddress=02-00-00-00-00-01&ipAddress=[0-9.]*&hostName=.+")));
            check(ZetTestWaitUntil([&] { return harness_.Count() == 1; }));
            check(harness_.At(0).type == APP_HELPEREVENT_QUIT);
            check(!Logged(sid));
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
