/*
 * Checks proxy discovery, the answer cache in front of it, the stored credentials and the text
 * parsers behind them. ProxyCache swaps in a hand-set clock and a counting discovery, so a test
 * can tell a cached answer from a new one by the counter or by a changed port. ProxyEnvironment
 * keeps the default discovery and replaces only the reader of variables, so the path from variable
 * to answer runs in full. The setters take no instance: what a fixture installs outlives the test
 * unless its TearDown takes it out again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "Os/ZetLog.h"
#include "support/ZetLogCapture.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

// ZetTime counts nanoseconds here. The LL suffixes keep the product in 64 bits, since
// 3,600,000,000,000 does not fit in 32.
constexpr ZetTime kHour = 3600LL * 1000000000LL;
constexpr ZetTime kDay = 24 * kHour;

// The cache on a hand-moved wall clock over a discovery that counts its calls
// and answers what the test sets up.
class ProxyCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application registers "App"; proxy records go there.
        ASSERT_NE(ZetLogRegisterCategory("App", "Main Application"), ZET_LOG_CATEGORY_INVALID);
        AppWpadInitialize();
        // Both hooks get the fixture as their context and cast it back. The clock reads now_ at
        // each call, so a test moves time just by changing that member.
        AppWpadSetClock([](void *self) { return static_cast<ProxyCache *>(self)->now_; }, this);
        AppWpadSetDiscovery(Discover, this);
    }
    void TearDown() override {
        // The hooks point at this fixture, which is destroyed after the test, so they must be gone
        // before another test asks. Uninitializing also matters to
        // NothingAnswersWhileUninitialized, which needs a library that is not set up.
        AppWpadSetClock(nullptr, nullptr);
        AppWpadSetDiscovery(nullptr, nullptr);
        AppWpadUninitialize();
    }

    // Stands in for the real discovery. The answer is built from the host it was given and from
    // the port set at that moment, so the returned text shows both which host was looked up and
    // when.
    static ZetBool Discover(void *context, const AppWpadWebProxyRequest *, const char *host, const char *,
                            AppWpadWebProxy *answer) {
        auto *self = static_cast<ProxyCache *>(context);
        ++self->discoveries_[host];
        if (!self->succeed_)
            return ZET_FALSE;
        answer->kind = APP_WPAD_KIND_PROXY;
        snprintf(answer->proxyHost, sizeof answer->proxyHost, "proxy-for-%s", host);
        snprintf(answer->proxyPort, sizeof answer->proxyPort, "%d", self->port_);
        return ZET_TRUE;
    }

    // Asks once, without a configuration URL, and checks the result against expect. The answer
    // starts zeroed, so no text from an earlier ask can show up in it.
    AppWpadWebProxy Ask(const std::string &destination, uint32_t flags = APP_WPAD_FLAG_AUTO_DETECT,
                        int32_t mode = APP_WPAD_MODE_CACHE_THEN_DISCOVERY, bool expect = true) {
        AppWpadWebProxyRequest request;
        AppWpadInitWebProxyRequest(&request, destination.c_str(), nullptr, flags);
        AppWpadWebProxy answer{};
        EXPECT_EQ(AppWpadGetWebProxy(&request, &answer, mode), expect ? ZET_TRUE : ZET_FALSE) << destination;
        return answer;
    }

    ZetLogCapture log_{"all"};
    // A fixed start, 1,700,000,000 seconds in nanoseconds, keeps the ages of entries independent
    // of the real clock.
    ZetTime now_ = 1700000000LL * 1000000000LL;
    std::map<std::string, int> discoveries_;
    bool succeed_ = true;
    int port_ = 3128;
};

TEST_F(ProxyCache, SecondAskWithinADayIsAnsweredFromTheCacheAndAfterItDiscoversAgain) {
    AppWpadWebProxy first = Ask("https://a.example/path");
    EXPECT_EQ(first.kind, APP_WPAD_KIND_PROXY);
    EXPECT_STREQ(first.proxyHost, "proxy-for-a.example");
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Web-proxy proxy-for-a.example:3128 for dest https://a.example/path is cached"),
              1u);

    // From here on a new discovery would answer 8080, so a 3128 in the second answer can only have
    // come from the cache.
    port_ = 8080;
    now_ += kDay; // exactly 24 hours is still fresh
    AppWpadWebProxy second = Ask("https://a.example/path");
    EXPECT_STREQ(second.proxyPort, "3128");
    EXPECT_EQ(discoveries_["a.example"], 1);

    // The age is now 24 hours and 1,000,000 ns. The entry no longer counts, the discovery runs a
    // second time and the new port appears.
    now_ += 1000000; // one millisecond past the day
    AppWpadWebProxy third = Ask("https://a.example/path");
    EXPECT_STREQ(third.proxyPort, "8080");
    EXPECT_EQ(discoveries_["a.example"], 2);
}

TEST_F(ProxyCache, KeysAreExactTextAndModesLimitTheSources) {
    // The two destinations differ only in the case of one letter. They are separate cache entries,
    // and the host reaches the discovery with its case unchanged.
    Ask("https://a.example");
    Ask("https://A.example");
    EXPECT_EQ(discoveries_["a.example"], 1);
    EXPECT_EQ(discoveries_["A.example"], 1);

    // Cache only: a miss is false without discovery; discovery only ignores the cache.
    Ask("https://b.example", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY, false);
    // count() is used because operator[] would insert a zero entry for the host it looks up.
    EXPECT_EQ(discoveries_.count("b.example"), 0u);
    // The clock has not moved, so the entry for this destination is still fresh. The count going
    // from 1 to 2 shows that this mode passes it by.
    Ask("https://a.example", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_DISCOVERY_ONLY);
    EXPECT_EQ(discoveries_["a.example"], 2);
}

TEST_F(ProxyCache, AnEleventhDestinationReplacesTheOldestEntry) {
    for (int i = 0; i < 10; ++i) {
        // An hour between entries gives each its own age, so which one is oldest is never a tie:
        // host0 is stored at one hour past the start, host9 at ten.
        now_ += kHour;
        Ask("https://host" + std::to_string(i));
    }
    // The clock stays at host9's time, when host0 is nine hours old. Nothing has expired, so the
    // slot has to come from replacing an entry by age.
    Ask("https://host10");
    // host0 was stored longest ago and is gone; the rest still answer from the cache.
    for (int i = 1; i <= 10; ++i)
        Ask("https://host" + std::to_string(i), APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY);
    // All these checks are cache-only. An ask that could discover would store its own answer and
    // push out one of the entries being checked.
    Ask("https://host0", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY, false);
}

// All ten entries get the same time and fill the cache. At 25 hours they have expired together,
// unlike in the test before, where a full cache of fresh entries gives up just one.
TEST_F(ProxyCache, ExpiredEntriesOfOtherDestinationsFreeTheirSlots) {
    for (int i = 0; i < 10; ++i)
        Ask("https://old" + std::to_string(i));
    now_ += kDay + kHour;
    Ask("https://fresh0"); // its lookup releases all ten
    // Stored at the same time as fresh0. Both must be found afterwards, so the second store may
    // not take the slot of the first.
    Ask("https://fresh1");
    Ask("https://fresh0", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY);
    Ask("https://fresh1", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY);
    Ask("https://old9", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY, false);
}

// Two failed asks for one destination reach the discovery twice; a remembered failure would have
// left the count at 1.
TEST_F(ProxyCache, FailedDiscoveryIsNotCachedAndManualProxyStands) {
    succeed_ = false;
    Ask("https://a.example", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_THEN_DISCOVERY, false);
    Ask("https://a.example", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_THEN_DISCOVERY, false);
    EXPECT_EQ(discoveries_["a.example"], 2);

    // With the manual flag the caller's own host and port stand, untouched.
    AppWpadWebProxyRequest request;
    AppWpadInitWebProxyRequest(&request, "https://a.example", nullptr,
                               APP_WPAD_FLAG_AUTO_DETECT | APP_WPAD_FLAG_MANUAL_PROXY);
    AppWpadWebProxy answer{};
    // The answer is input as well as output here: the caller fills in the host before the call.
    // succeed_ is still false, so the true result cannot come from a discovery, even though
    // automatic detection is also requested.
    strcpy(answer.proxyHost, "mine");
    EXPECT_TRUE(AppWpadGetWebProxy(&request, &answer, APP_WPAD_MODE_CACHE_THEN_DISCOVERY));
    EXPECT_EQ(answer.kind, APP_WPAD_KIND_PROXY);
    EXPECT_STREQ(answer.proxyHost, "mine");

    // The manual flag is enough on its own, and b.example never reaches the discovery.
    AppWpadInitWebProxyRequest(&request, "https://b.example", nullptr, APP_WPAD_FLAG_MANUAL_PROXY);
    EXPECT_TRUE(AppWpadGetWebProxy(&request, &answer, APP_WPAD_MODE_CACHE_THEN_DISCOVERY));
    EXPECT_EQ(discoveries_.count("b.example"), 0u);
    // With no flag at all there is no source to take a proxy from, so the ask fails although
    // answer still holds the values of the previous call.
    AppWpadInitWebProxyRequest(&request, "https://b.example", nullptr, 0);
    EXPECT_FALSE(AppWpadGetWebProxy(&request, &answer, APP_WPAD_MODE_CACHE_THEN_DISCOVERY));
}

// Calls the discovery function directly, without the cache, to check what it refuses before the
// hook runs: an empty destination, a null request and a missing configuration URL.
TEST_F(ProxyCache, DiscoveryNeedsADestinationAndAnAutomaticSource) {
    AppWpadWebProxyRequest request;
    AppWpadWebProxy answer{};
    AppWpadInitWebProxyRequest(&request, "", nullptr, APP_WPAD_FLAG_AUTO_DETECT);
    EXPECT_FALSE(AppWpadAutoDiscoverWebProxyForUrl(&request, &answer));
    EXPECT_FALSE(AppWpadAutoDiscoverWebProxyForUrl(nullptr, &answer));

    // A configuration URL flag without the URL is incomplete.
    AppWpadInitWebProxyRequest(&request, "a.example", nullptr, APP_WPAD_FLAG_CONFIGURATION_URL);
    EXPECT_FALSE(AppWpadAutoDiscoverWebProxyForUrl(&request, &answer));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "AppWpadAutoDiscoverWebProxyForUrl - Incomplete automatic discovery configuration"),
              1u);
    AppWpadInitWebProxyRequest(&request, "a.example", "http://wpad/wpad.dat", APP_WPAD_FLAG_CONFIGURATION_URL);
    EXPECT_TRUE(AppWpadAutoDiscoverWebProxyForUrl(&request, &answer));
    // The start is logged for the incomplete request as well as for the complete one, which makes
    // two records. The hook ran only for the complete one, hence the single discovery below.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Starting AppWpadAutoDiscoverWebProxyForUrl for: a.example"), 2u);
    EXPECT_EQ(discoveries_["a.example"], 1);
}

TEST_F(ProxyCache, CredentialsAreCutKeptAndClearedWithoutLoggingThePassword) {
    AppWpadWebProxy answer{};
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&answer));

    // 100 characters are cut to 63. The cut name is what gets stored and also what the log record
    // shows.
    const std::string longUser(100, 'u');
    AppWpadSetWebProxyUsernamePassword(longUser.c_str(), "s3cret");
    ASSERT_TRUE(AppWpadGetWebProxyUsernamePassword(&answer));
    EXPECT_EQ(std::string(answer.userName), longUser.substr(0, 63));
    EXPECT_STREQ(answer.password, "s3cret");
    // Looks through the captured records one by one, so the password may not turn up in any other
    // message either.
    for (const std::string &line : log_.lines())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "AppWpadSetWebProxyUsernamePassword: Setting username to " +
                                                 longUser.substr(0, 63) + ", password set as well"),
              1u);

    // An empty user stores empty texts, which read as none.
    AppWpadSetWebProxyUsernamePassword("", "s3cret");
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&answer));

    // Clearing the cache drops the credentials together with the proxy entries. One of each is
    // stored first so that both effects show.
    AppWpadSetWebProxyUsernamePassword("user", "pw");
    Ask("https://a.example");
    AppWpadClearCache();
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&answer));
    Ask("https://a.example", APP_WPAD_FLAG_AUTO_DETECT, APP_WPAD_MODE_CACHE_ONLY, false);

    AppWpadSetWebProxyUsernamePassword("user", "pw");
    // Null texts remove credentials that were set, with the same outcome as an empty user.
    AppWpadSetWebProxyUsernamePassword(nullptr, nullptr);
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&answer));
}

TEST(ProxyDiscovery, NothingAnswersWhileUninitialized) {
    AppWpadWebProxyRequest request;
    // On an initialized library the manual flag alone makes the ask succeed. The false result
    // below therefore comes from the missing initialization and not from a failed discovery.
    AppWpadInitWebProxyRequest(&request, "a.example", nullptr, APP_WPAD_FLAG_MANUAL_PROXY);
    AppWpadWebProxy answer{};
    AppWpadSetWebProxyUsernamePassword("user", "pw");
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&answer));
    EXPECT_FALSE(AppWpadGetWebProxy(&request, &answer, APP_WPAD_MODE_CACHE_THEN_DISCOVERY));
}

// A URL of 400 characters keeps its first 256, a null URL becomes an empty text, and the flags are
// stored as given.
TEST(ProxyDiscovery, RequestTextsAreCutAndNullIsEmpty) {
    AppWpadWebProxyRequest request;
    const std::string longUrl(400, 'x');
    AppWpadInitWebProxyRequest(&request, longUrl.c_str(), nullptr, 3);
    EXPECT_EQ(std::string(request.destinationUrl), longUrl.substr(0, 256));
    EXPECT_STREQ(request.configurationUrl, "");
    EXPECT_EQ(request.flags, 3u);
}

TEST(ProxyDiscovery, DestinationSplitsIntoHostAndUrl) {
    struct Case {
        const char *destination, *host, *url;
    } cases[] = {
        {"https://a.example/x/y", "a.example", "https://a.example/x/y"},
        {"http://a.example:8080/x", "a.example:8080", "http://a.example:8080/x"},
        {"a.example/path", "a.example", "https://a.example/path"},
        {"a.example", "a.example", "https://a.example"},
        {"a.example/r?to=https://b.example/", "a.example", "https://a.example/r?to=https://b.example/"},
        {"https://", "", "https://"},
    };
    for (const Case &c : cases) {
        char host[APP_WPAD_TEXT_SIZE], url[APP_WPAD_TEXT_SIZE + 8];
        AppWpadSplitDestination(c.destination, host, sizeof host, url, sizeof url);
        EXPECT_STREQ(host, c.host) << c.destination;
        EXPECT_STREQ(url, c.url) << c.destination;
    }
}

// An entry ends at a semicolon or a space, and a port at the next colon or after five characters,
// so "1234567" gives "12345". Without a host the result is false, yet the port is still filled in:
// ":3128" leaves "3128" behind.
TEST(ProxyDiscovery, ProxyTextGivesTheFirstEntryWithPort80ByDefault) {
    struct Case {
        const char *text, *host, *port;
        bool ok;
    } cases[] = {
        {"proxy:3128", "proxy", "3128", true},
        {"proxy", "proxy", "80", true},
        {"proxy:", "proxy", "80", true},
        {"one:1;two:2", "one", "1", true},
        {"one:1 two:2", "one", "1", true},
        {"proxy:8080:extra", "proxy", "8080", true},
        {"proxy:1234567", "proxy", "12345", true},
        {":3128", "", "3128", false},
        {"", "", "80", false},
    };
    for (const Case &c : cases) {
        AppWpadWebProxy answer{};
        EXPECT_EQ(AppWpadParseProxyText(c.text, &answer), c.ok ? ZET_TRUE : ZET_FALSE) << c.text;
        EXPECT_STREQ(answer.proxyHost, c.host) << c.text;
        EXPECT_STREQ(answer.proxyPort, c.port) << c.text;
    }
}

// The limit applies to the host alone: 300 characters are cut to 256 and the text is still
// accepted.
TEST(ProxyDiscovery, ProxyTextHostIsCutTo256Characters) {
    const std::string longHost(300, 'h');
    AppWpadWebProxy answer{};
    EXPECT_TRUE(AppWpadParseProxyText((longHost + ":1").c_str(), &answer));
    EXPECT_EQ(std::string(answer.proxyHost), longHost.substr(0, 256));
}

// The environment discovery over an injected set of variables.
class ProxyEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application registers "App"; proxy records go there.
        ASSERT_NE(ZetLogRegisterCategory("App", "Main Application"), ZET_LOG_CATEGORY_INVALID);
        // This fixture does not initialize the library. AppWpadAutoDiscoverWebProxyForUrl answers
        // without that, unlike AppWpadGetWebProxy.
        AppWpadSetEnvironmentReader(
            [](void *self, const char *name) -> const char * {
                auto &variables = static_cast<ProxyEnvironment *>(self)->variables_;
                auto it = variables.find(name);
                // A missing variable gives null and an empty one gives "", so the two stay
                // distinct. The pointer leads into variables_ and holds only until the map is
                // changed.
                return it == variables.end() ? nullptr : it->second.c_str();
            },
            this);
    }
    void TearDown() override { AppWpadSetEnvironmentReader(nullptr, nullptr); }

    // "host:port", "direct" or "fail" for the destination.
    std::string Discover(const char *destination) {
        // "fail" and "direct" are different outcomes: the first is a refused setting, the second a
        // successful answer that uses no proxy. The kind is checked before the host and port are
        // read.
        AppWpadWebProxyRequest request;
        AppWpadInitWebProxyRequest(&request, destination, nullptr, APP_WPAD_FLAG_AUTO_DETECT);
        AppWpadWebProxy answer{};
        if (!AppWpadAutoDiscoverWebProxyForUrl(&request, &answer))
            return "fail";
        if (answer.kind == APP_WPAD_KIND_DIRECT)
            return "direct";
        return std::string(answer.proxyHost) + ":" + answer.proxyPort;
    }

    ZetLogCapture log_{"all"};
    std::map<std::string, std::string> variables_;
};

TEST_F(ProxyEnvironment, VariableFollowsTheSchemeLowerCaseFirst) {
    struct Case {
        std::map<std::string, std::string> variables;
        const char *destination, *expected;
    } cases[] = {
        {{}, "https://a.example", "direct"},
        {{{"https_proxy", "http://p:3128"}}, "https://a.example", "p:3128"},
        {{{"https_proxy", "http://p:3128"}}, "a.example", "p:3128"},
        {{{"https_proxy", "http://p:3128"}}, "http://a.example", "direct"},
        {{{"http_proxy", "q:8080"}}, "http://a.example", "q:8080"},
        {{{"HTTP_PROXY", "Q:1"}}, "http://a.example", "Q:1"},
        {{{"HTTPS_PROXY", "P:2"}, {"https_proxy", "p:1"}}, "a.example", "p:1"},
        {{{"HTTPS_PROXY", "P:2"}, {"https_proxy", ""}}, "a.example", "P:2"},
        {{{"https_proxy", "http://user:pw@p:3128/"}}, "a.example", "p:3128"},
        {{{"https_proxy", "HTTPS://p"}}, "a.example", "p:80"},
        {{{"https_proxy", "http://[2001:db8::1]:3128"}}, "a.example", "2001:db8::1:3128"},
        {{{"https_proxy", "[::1]"}}, "a.example", "::1:80"},
        {{{"https_proxy", "socks5://p:1080"}}, "a.example", "fail"},
        {{{"https_proxy", "http://:3128"}}, "a.example", "fail"},
        {{{"https_proxy", "http://[::1"}}, "a.example", "fail"},
    };
    for (const Case &c : cases) {
        // Replaces the whole map, so no variable of the previous case carries over.
        variables_ = c.variables;
        EXPECT_EQ(Discover(c.destination), c.expected) << c.destination;
    }
}

TEST_F(ProxyEnvironment, NoProxyMatchesHostsAndTheirSubdomains) {
    // A name matches itself and whatever ends in it after a dot: "sub.a.example" matches
    // "a.example", "bba.example" does not. A leading "." or "*." makes no difference, ports are
    // ignored on both sides, and commas and spaces both separate entries. The empty entries of
    // ",," match nothing.
    struct Case {
        const char *noProxy, *destination;
        bool bypassed;
    } cases[] = {
        {"a.example", "https://a.example/x", true},
        {"a.example", "https://sub.a.example", true},
        {"a.example", "https://bba.example", false},
        {".a.example", "https://sub.a.example", true},
        {"*.a.example", "https://a.example", true},
        {"A.EXAMPLE", "https://a.example", true},
        {"other, a.example", "https://a.example", true},
        {"other a.example", "a.example", true},
        {"a.example:8443", "https://a.example:443/", true},
        {"*", "https://anything", true},
        {"10.0.0.1", "https://10.0.0.1:8443/", true},
        {"::1", "https://[::1]:8443/", true},
        {"[::1]:80", "https://[::1]/", true},
        {"b.example", "https://a.example", false},
        {",,", "https://a.example", false},
        {"example", "https://user@a.example", true},
    };
    for (const Case &c : cases) {
        // A proxy is set in each case, so "direct" can only come from the no_proxy entry.
        variables_ = {{"https_proxy", "p:1"}, {"no_proxy", c.noProxy}};
        EXPECT_EQ(Discover(c.destination), c.bypassed ? "direct" : "p:1") << c.noProxy << " / " << c.destination;
    }
    // The upper-case name works as well when the lower-case one is absent.
    variables_ = {{"https_proxy", "p:1"}, {"NO_PROXY", "a.example"}};
    EXPECT_EQ(Discover("a.example"), "direct");
}

TEST_F(ProxyEnvironment, RefusedValueIsLoggedByNameNotByContent) {
    // The value carries a password, so the record may name the variable but not quote what it
    // holds.
    variables_ = {{"https_proxy", "socks5://user:secret@p:1080"}};
    EXPECT_EQ(Discover("a.example"), "fail");
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "AppWpadAutoDiscoverWebProxyForUrl - https_proxy holds no usable HTTP proxy"),
              1u);
    for (const std::string &line : log_.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

} // namespace
