/*
 * Checks the two steps that turn a proxy's answer to CONNECT into a decision. The scanner takes
 * raw reads, keeps its state between calls, cuts out one complete header and reports how many
 * bytes of the completing read belonged to it. The parser takes such a header and tells whether
 * the tunnel is established or, for a 407, which authentication scheme to use and with what
 * challenge. Both are driven by tables of cases, and the captured log must show the warning for an
 * overlong or unexpected answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyResponse.h"

namespace {

class ResponseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetCsWebProxyLogRegisterCategory();
        ZetCsWebProxyResponseScannerConstruct(&scanner, allocator);
    }
    void TearDown() override { ZetCsWebProxyResponseScannerDestruct(&scanner); }

    // Feeds the reads in turn; returns the header once complete ("" before)
    // and the consumed count of the completing read.
    std::string Feed(std::initializer_list<std::string> reads, size_t *consumed, bool *ok) {
        *ok = true;
        // Nothing is fed twice, so the scanner has to remember a partial match from one read to
        // the next.
        for (const std::string &read : reads) {
            ZetBool complete;
            ZetSizeT used;
            ZetString header;
            if (!ZetCsWebProxyTransportRecvConnectResponse(&scanner, (const uint8_t *)read.data(), read.size(),
                                                           &complete, &used, &header)) {
                *ok = false;
                return "";
            }
            *consumed = used;
            if (complete) {
                std::string out(ZetStringCStr(&header), ZetStringLength(&header));
                // The string is released on completion alone, so an unfinished or refused read
                // must not leave one behind that needs releasing.
                ZetStringDestruct(&header);
                return out;
            }
        }
        // The reads ran out before the header ended; *ok is still true, which tells this case from
        // a refusal.
        return "";
    }

    ZetLogCapture log{"all"};
    ZetTestAllocator allocator;
    ZetCsWebProxyResponseScanner scanner;
};

TEST_F(ResponseTest, ScannerFindsHeaderAcrossReads) {
    // In the first row the header is 15 + 4 = 19 bytes, so "hello" stays unconsumed. In the second
    // the count is 2 because it covers the last read alone. In the third 27 bytes are skipped,
    // including a stray H right before the real start, and the 21 header bytes end at 48; its
    // doubled \r must not count as the end.
    struct Case {
        std::initializer_list<std::string> reads;
        std::string header;
        size_t consumed;
    } cases[] = {
        {{"HTTP/1.0 200 OK\r\n\r\nhello"}, "HTTP/1.0 200 OK\r\n\r\n", 19},
        {{"HT", "TP/1.1 200 Connection established\r", "\n", "\r\nxy"},
         "HTTP/1.1 200 Connection established\r\n\r\n",
         2},
        {{"body of an earlier answer HHTTP/1.0 407 x\r\n\r\r\n\r\n"}, "HTTP/1.0 407 x\r\n\r\r\n\r\n", 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        ZetCsWebProxyResponseScannerReset(&scanner);
        size_t consumed = 0;
        bool ok;
        EXPECT_EQ(Feed(c.reads, &consumed, &ok), c.header);
        EXPECT_TRUE(ok);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST_F(ResponseTest, ScannerGivesUpPastTheLimit) {
    // The filler is 65536 + 1 bytes without a blank line, so the header that began in the first
    // read cannot complete.
    std::string filler(65537, 'a');
    size_t consumed;
    bool ok;
    EXPECT_EQ(Feed({"HTTP/1.0 200 OK\r\n", filler}, &consumed, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "WebProxyTransportRecvConnectResponse: Too much data, saftey limit "
                                               "reached. Aborting response wait."),
              1u);
}

TEST_F(ResponseTest, ParserReadsStatusLineAndDemands) {
    // The first two flags admit Basic and NTLM, the third Negotiate, as the rows below show.
    const ZetCsWebProxyAuthOptions withCredentials = {ZET_TRUE, ZET_TRUE, ZET_FALSE};
    const ZetCsWebProxyAuthOptions withoutCredentials = {ZET_FALSE, ZET_FALSE, ZET_TRUE};
    // The status must be exactly 200 in its own place: neither "1200", a later "X: 200" nor "2000"
    // counts. Among several offers the first one allowed by the options wins, and the expected
    // challenge is the decoded one.
    struct Case {
        const char *header;
        const ZetCsWebProxyAuthOptions *options;
        bool ok;
        bool established;
        uint32_t scheme;
        std::string challenge;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", &withCredentials, true, true, 0, ""},
        {"HTTP/1.1 403 Forbidden 1200\r\nX: 200\r\n\r\n", &withCredentials, false, false, 0, ""},
        {"HTTP/1.0 2000 OK\r\n\r\n", &withCredentials, false, false, 0, ""},
        {"HTTP/1.0 407 Auth\r\nproxy-authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         &withCredentials, true, false, ZET_CS_WEB_PROXY_AUTH_NTLM, ""},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM\r\n\r\n",
         &withCredentials, true, false, ZET_CS_WEB_PROXY_AUTH_BASIC, ""},
        {"HTTP/1.0 407 Auth\r\nPROXY-AUTHENTICATE:\tntlm   aGVsbG8=\r\n\r\n", &withCredentials, true, false,
         ZET_CS_WEB_PROXY_AUTH_NTLM, "hello"},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic\r\nProxy-Authenticate: NTLM\r\n\r\n", &withoutCredentials,
         false, false, 0, ""},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate YWJj\r\n\r\n",
         &withoutCredentials, true, false, ZET_CS_WEB_PROXY_AUTH_NEGOTIATE, "abc"},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate NTLM\r\n\r\n", &withCredentials, false, false, 0, ""},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate:  \r\n\r\n", &withCredentials, false, false, 0, ""},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLMv2\r\n\r\n", &withCredentials, false, false, 0, ""},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM !!!\r\n\r\n", &withCredentials, false, false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        ZetString header, challenge;
        ZetStringConstructCStr(&header, c.header, allocator);
        // Starting from true shows that the parser clears the flag itself, also when it fails.
        ZetBool established = ZET_TRUE;
        uint32_t scheme = 0;
        ZetBool ok = ZetCsWebProxyTransportParseConnectResponse(&header, c.options, &established, &scheme, &challenge,
                                                                allocator);
        EXPECT_EQ(ok != ZET_FALSE, c.ok);
        EXPECT_EQ(established != ZET_FALSE, c.established);
        // Scheme and challenge are looked at only after an accepted 407; in the other outcomes
        // there is no challenge to release.
        if (ok && !established) {
            EXPECT_EQ(scheme, c.scheme);
            EXPECT_EQ(std::string(ZetStringCStr(&challenge), ZetStringLength(&challenge)), c.challenge);
            ZetStringDestruct(&challenge);
        }
        ZetStringDestruct(&header);
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "WebProxyTransportParseConnectResponse: Unexpected response: HTTP/1.1 403 Forbidden 1200"),
              1u);
}

} // namespace
