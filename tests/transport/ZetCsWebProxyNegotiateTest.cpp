/*
 * Drives proxy negotiation sessions against a fake security package and checks the tokens, the
 * error records and the release of credentials and contexts. The fixture installs the fake as
 * provider and clears its shared counters before each test. Construct builds a session from an
 * address, and Token runs one step of the exchange and returns its text. Tests destruct the
 * sessions that were built, because TearDown expects both live counts back at zero.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetCsWebProxyFakeNegotiate.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyNegotiate.h"

namespace {

using namespace zet_fake_negotiate;

class NegotiateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetCsWebProxyLogRegisterCategory();
        // The fake's state is global, so targets, counts and the refusal switch left by an earlier
        // test have to be wiped before a session is made.
        gFake = FakePackage{};
        ZetCsWebProxyNegotiateSetProvider(&kFake);
    }
    void TearDown() override {
        ZetCsWebProxyNegotiateSetProvider(nullptr);
        EXPECT_EQ(gFake.liveCredentials, 0);
        EXPECT_EQ(gFake.liveContexts, 0);
    }

    // The address text is gone before the caller uses the session, so the session cannot lean on
    // it. A null result means there is nothing to destruct.
    ZetCsWebProxyNegotiateSession *Construct(ZetCsWebProxyNegotiateSession *session, const char *address) {
        ZetString text;
        ZetStringConstructCStr(&text, address, allocator);
        ZetCsWebProxyNegotiateSession *result = ZetCsWebProxyNegotiateSessionConstruct(session, &text, allocator);
        ZetStringDestruct(&text);
        return result;
    }

    std::string Token(ZetCsWebProxyNegotiateSession *session, const char *challenge, ZetBool *complete) {
        ZetString c, token;
        if (challenge != nullptr)
            ZetStringConstructCStr(&c, challenge, allocator);
        // Armed after the challenge string is built, so that the failure hits the token's output
        // buffer and not this helper's own allocation.
        if (failTokenBuffer)
            allocator.failNext(1);
        ZetString *made =
            ZetCsWebProxyNegotiateSessionConstructToken(session, &token, challenge ? &c : nullptr, complete);
        if (challenge != nullptr)
            ZetStringDestruct(&c);
        // A failed step leaves no token to destruct, and the marker differs from both of the
        // fake's replies.
        if (made == nullptr)
            return "<null>";
        std::string out(ZetStringCStr(&token), ZetStringLength(&token));
        ZetStringDestruct(&token);
        return out;
    }

    ZetLogCapture log{"all"};
    ZetTestAllocator allocator;
    bool failTokenBuffer = false;
};

TEST_F(NegotiateTest, InitWithProviderIsAvailable) { EXPECT_TRUE(ZetCsWebProxyNegotiateInit()); }

TEST_F(NegotiateTest, TargetNameIsTheHostBasedService) {
    struct Case {
        const char *address;
        const char *target;
    } cases[] = {{"proxy.example:8080", "HTTP@proxy.example"}, {"proxy.example", "HTTP@proxy.example"}};
    for (const Case &c : cases) {
        ZetCsWebProxyNegotiateSession session;
        ASSERT_NE(Construct(&session, c.address), nullptr);
        EXPECT_STREQ(ZetStringCStr(&session.targetName), c.target);
        ZetCsWebProxyNegotiateSessionDestruct(&session);
    }
    // The package is asked once per session, with the same name that the session stores:
    // "proxy.example:8080" loses its port and gets the "HTTP@" prefix.
    EXPECT_EQ(gFake.targets, (std::vector<std::string>{"HTTP@proxy.example", "HTTP@proxy.example"}));
}

TEST_F(NegotiateTest, RefusedAddressesAndCredentials) {
    ZetCsWebProxyNegotiateSession session;
    EXPECT_EQ(Construct(&session, "[::1]:3128"), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WebProxyNegotiateSessionConstruct: webProxyAddress is "
                                             "an IP address, not a name."),
              1u);
    // The fake refuses before it counts a credential, so neither failed construction may leave
    // anything for TearDown to find.
    gFake.refuseCredentials = true;
    EXPECT_EQ(Construct(&session, "proxy:3128"), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WebProxyNegotiateSessionConstruct: "
                                             "pAcquireCredentialsHandle failed."),
              1u);
}

TEST_F(NegotiateTest, ExchangeRunsToCompletion) {
    ZetCsWebProxyNegotiateSession session;
    ASSERT_NE(Construct(&session, "proxy:3128"), nullptr);
    // Starts as true so that the check after the first step proves the call wrote false.
    ZetBool complete = ZET_TRUE;
    EXPECT_EQ(Token(&session, nullptr, &complete), "first");
    EXPECT_FALSE(complete);
    EXPECT_EQ(Token(&session, "go on", &complete), "second");
    EXPECT_TRUE(complete);
    ZetCsWebProxyNegotiateSessionDestruct(&session);
}

TEST_F(NegotiateTest, ContinuationWithoutChallengeFailsAndKeepsSession) {
    ZetCsWebProxyNegotiateSession session;
    ASSERT_NE(Construct(&session, "proxy:3128"), nullptr);
    ZetBool complete;
    EXPECT_EQ(Token(&session, nullptr, &complete), "first");
    // The first step created a context, so a null challenge is now an error. It has to be caught
    // before the package is called, because the fake expects no context when its input is null.
    EXPECT_EQ(Token(&session, nullptr, &complete), "<null>");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WebProxyNegotiateSessionConstructToken: continued "
                                             "negotiation requires a challenge string."),
              1u);
    EXPECT_EQ(Token(&session, "go on", &complete), "second");
    ZetCsWebProxyNegotiateSessionDestruct(&session);
}

TEST_F(NegotiateTest, PackageFailureIsReported) {
    ZetCsWebProxyNegotiateSession session;
    ASSERT_NE(Construct(&session, "proxy:3128"), nullptr);
    ZetBool complete;
    EXPECT_EQ(Token(&session, nullptr, &complete), "first");
    EXPECT_EQ(Token(&session, "nonsense", &complete), "<null>");
    // The fake returns 0x80090308, which is logged as a signed 32-bit number: 2148074248 -
    // 4294967296 = -2146893048.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "pInitializeSecurityContext failed: -2146893048"), 1u);
    failTokenBuffer = true;
    // The fake would accept this challenge, so a null result can come only from the buffer. The
    // exchange never completes, yet the destruct below still has to release the context and the
    // credentials.
    EXPECT_EQ(Token(&session, "go on", &complete), "<null>");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WebProxyNegotiateSessionConstructToken: "
                                             "could not allocate output buffer."),
              1u);
    ZetCsWebProxyNegotiateSessionDestruct(&session);
}

// The real binding is available exactly when the GSS-API library loads.
TEST_F(NegotiateTest, GssBindingFollowsTheLibrary) {
    // With the fake in place Init would succeed whether or not the library exists, so it is
    // removed first.
    ZetCsWebProxyNegotiateSetProvider(nullptr);
    void *library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(ZetCsWebProxyNegotiateInit() != ZET_FALSE, library != nullptr);
    if (library != nullptr)
        dlclose(library);
}

} // namespace
