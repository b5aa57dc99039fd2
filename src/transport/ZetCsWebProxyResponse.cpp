// Scanner and parser of the proxy's CONNECT answer. The status code is read
// from the status line itself and header names are compared without regard to
// case, so "200" inside a reason phrase or a header value never means success.
#include "transport/ZetCsWebProxyResponse.h"

#include <cstring>
#include <string_view>

#include "Os/ZetBase64.h"
#include "transport/ZetCsWebProxyLog.h"

// Finds the proxy's answer in a byte stream that arrives in pieces and turns it into a decision.
// The scanner looks first for "HTTP" and then for the blank line, and keeps both match counts in
// the caller's struct, so that a pattern may be split over two reads. Once the blank line is
// matched it hands out one header string. The parser takes that string, reads the status line, and
// for a 407 walks the header lines in order until one offers a scheme the options allow. The
// scanner has to be reset before it is fed another answer.
#define LOG_CATEGORY gZetCsWebProxyLogCategory.Get()

namespace {

// Bounds what a proxy that never ends its header can make the scanner save. Bytes skipped before
// "HTTP" count too, and the counter runs on across reads until a reset.
constexpr uint32_t kScanLimit = 65536;
constexpr std::string_view kHttp = "HTTP";
constexpr std::string_view kBlankLine = "\r\n\r\n";

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        // Only ASCII letters are folded, so the result does not depend on the locale: 'P' (80)
        // becomes 80 - 65 + 97 = 112, 'p'.
        char x = a[i] >= 'A' && a[i] <= 'Z' ? (char)(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? (char)(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    return text;
}

// Advances a pattern match by one byte. A mismatch is compared again with the
// pattern's first character, so "HHTTP" and "\r\n\r\r\n\r\n" are still found.
bool Advance(uint32_t *matched, std::string_view pattern, char c) {
    // Requires *matched to be below the pattern's size, because it is used as an index here. After
    // a full match the count stays at the size, so the caller must move on or reset.
    if (c == pattern[*matched]) {
        ++*matched;
        return *matched == pattern.size();
    }
    *matched = c == pattern[0] ? 1 : 0;
    return false;
}

// The status code of "HTTP/x.y NNN reason", or -1 when the line has another form.
int StatusCode(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/")
        return -1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return -1;
    std::string_view rest = line.substr(space + 1);
    // The code must be three characters long and end the line or be followed by a space: "HTTP/1.1
    // 200" passes, while "HTTP/1.1 2000 x" is refused because rest[3] is '0'.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' '))
        return -1;
    int code = 0;
    for (size_t i = 0; i < 3; i++) {
        if (rest[i] < '0' || rest[i] > '9')
            return -1;
        // For "407" the value goes 4, 40, 407. Three digits cannot overflow.
        code = code * 10 + (rest[i] - '0');
    }
    return code;
}

// Decodes the rest of the value after the scheme word into the challenge.
bool DecodeChallenge(std::string_view rest, ZetString *challenge, ZetAllocator *allocator) {
    // Constructed first, so a bare scheme word gives the caller a valid empty string. On false the
    // string is already destructed, and the caller must not destruct it again.
    ZetStringConstructDefault(challenge, allocator);
    rest = SkipBlanks(rest);
    if (rest.empty())
        return true;
    ZetString text;
    // The decoder takes a C string without a length, but the view ends inside the header, where
    // "\r\n" and more lines follow. The copy gives it an end.
    if (ZetStringConstructCStrLen(&text, rest.data(), rest.size(), allocator) == nullptr ||
        !ZetStringReserve(challenge, ZetBase64DecodedSize(rest.size()))) {
        ZET_LOG_WARNING(LOG_CATEGORY, "WebProxyTransportParseConnectResponse: StringReserve failed for challengeInfo.");
        ZetStringDestruct(&text);
        ZetStringDestruct(challenge);
        return false;
    }
    ZetSizeT length = 0;
    bool ok = ZetBase64Decode(ZetStringCStr(&text), challenge->chars, &length);
    ZetStringDestruct(&text);
    if (!ok) {
        ZET_LOG_WARNING(LOG_CATEGORY, "WebProxyTransportParseConnectResponse: Base64Decode failed for challengeInfo.");
        ZetStringDestruct(challenge);
        return false;
    }
    // The decoder wrote straight into the reserved buffer, so the string gets its length only
    // here. It comes from the decoder and not from strlen, since a decoded challenge is binary and
    // may hold zero bytes.
    ZetStringAddLength(challenge, length);
    return true;
}

} // namespace

void ZetCsWebProxyResponseScannerConstruct(ZetCsWebProxyResponseScanner *scanner, ZetAllocator *allocator) {
    ZetStringConstructDefault(&scanner->saved, allocator);
    scanner->httpMatched = 0;
    scanner->blankMatched = 0;
    scanner->scanned = 0;
}

void ZetCsWebProxyResponseScannerDestruct(ZetCsWebProxyResponseScanner *scanner) { ZetStringDestruct(&scanner->saved); }

void ZetCsWebProxyResponseScannerReset(ZetCsWebProxyResponseScanner *scanner) {
    ZetStringClear(&scanner->saved);
    scanner->httpMatched = 0;
    scanner->blankMatched = 0;
    scanner->scanned = 0;
}

ZetBool ZetCsWebProxyTransportRecvConnectResponse(ZetCsWebProxyResponseScanner *scanner, const uint8_t *data,
                                                  ZetSizeT length, ZetBool *complete, ZetSizeT *consumed,
                                                  ZetString *header) {
    *complete = ZET_FALSE;
    *consumed = 0;
    const char *bytes = (const char *)data;
    ZetSizeT afterHttp = 0; // where this read's bytes after "HTTP" begin
    for (ZetSizeT i = 0; i < length; i++) {
        bool done;
        // First phase: bytes before "HTTP" are dropped. That also skips the rest of an earlier 407
        // body on a connection that is used again.
        if (scanner->httpMatched < kHttp.size()) {
            done = Advance(&scanner->httpMatched, kHttp, bytes[i]);
            // If "HTTP" ends at index 6, the header goes on at 7. When it was matched in an
            // earlier read, afterHttp stays 0 and the whole read belongs to the header.
            if (done)
                afterHttp = i + 1;
        } else {
            done = Advance(&scanner->blankMatched, kBlankLine, bytes[i]);
            if (done) {
                ZetAllocator *allocator = scanner->saved.allocator;
                // The word "HTTP" itself is not saved, so the header is put together from the
                // literal, the bytes of earlier reads and this read up to the blank line.
                if (ZetStringConstructCStr(header, "HTTP", allocator) == nullptr ||
                    ZetStringAppend(header, &scanner->saved) == nullptr ||
                    ZetStringAppendCStrLen(header, bytes + afterHttp, i + 1 - afterHttp) == nullptr) {
                    ZET_LOG_ERROR(LOG_CATEGORY,
                                  "WebProxyTransportRecvConnectResponse: StringAppendCStrLen of data failed.");
                    ZetStringDestruct(header);
                    return ZET_FALSE;
                }
                ZetStringClear(&scanner->saved);
                *complete = ZET_TRUE;
                *consumed = i + 1;
                return ZET_TRUE;
            }
        }
        // The test follows the increment, so 65536 bytes pass and the next one fails. The byte
        // that completes a pattern is not counted.
        if (!done && ++scanner->scanned > kScanLimit) {
            ZET_LOG_WARNING(LOG_CATEGORY, "WebProxyTransportRecvConnectResponse: Too much data, saftey limit reached. "
                                          "Aborting response wait.");
            return ZET_FALSE;
        }
    }
    // Keeps this read's part of an unfinished header. If "HTTP" ended exactly at the read's end,
    // the length is 0 and nothing is added.
    if (scanner->httpMatched == kHttp.size() &&
        ZetStringAppendCStrLen(&scanner->saved, bytes + afterHttp, length - afterHttp) == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY,
                      "WebProxyTransportRecvConnectResponse: WebProxyTransportResponseProcessorWrite failed.");
        return ZET_FALSE;
    }
    *consumed = length;
    return ZET_TRUE;
}

ZetBool ZetCsWebProxyTransportParseConnectResponse(const ZetString *header, const ZetCsWebProxyAuthOptions *options,
                                                   ZetBool *established, uint32_t *scheme, ZetString *challenge,
                                                   ZetAllocator *allocator) {
    *established = ZET_FALSE;
    std::string_view text(ZetStringCStr(header), ZetStringLength(header));
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos)
        return ZET_FALSE;
    std::string_view statusLine = text.substr(0, end);
    int code = StatusCode(statusLine);
    // Neither scheme nor challenge is set on this path, so the caller must not destruct challenge
    // after a 200.
    if (code == 200) {
        *established = ZET_TRUE;
        return ZET_TRUE;
    }
    if (code != 407) {
        ZET_LOG_WARNING(LOG_CATEGORY, "WebProxyTransportParseConnectResponse: Unexpected response: %.*s",
                        (int)statusLine.size(), statusLine.data());
        return ZET_FALSE;
    }
    constexpr std::string_view kName = "Proxy-Authenticate";
    // The first usable line wins, so the proxy's order decides between schemes. The closing empty
    // line is shorter than the name and falls out at the length test.
    for (std::string_view rest = text.substr(end + 2); !rest.empty();) {
        size_t lineEnd = rest.find("\r\n");
        std::string_view line = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
        if (line.size() < kName.size() || !EqualNoCase(line.substr(0, kName.size()), kName))
            continue;
        std::string_view afterName = SkipBlanks(line.substr(kName.size()));
        // "Proxy-Authenticate-Info: x" goes on right after the name with '-', so it is another
        // header and is skipped. "Proxy-Authenticate NTLM" has a blank there and no colon, which
        // fails the whole answer.
        if (afterName.empty() || afterName.front() != ':') {
            // Another header whose name merely starts the same way.
            if (!afterName.empty() && afterName.data() == line.data() + kName.size())
                continue;
            ZET_LOG_WARNING(LOG_CATEGORY, "WebProxyTransportParseConnectResponse: Proxy-Authenticate parameter did not "
                                          "have proper delimeter.");
            return ZET_FALSE;
        }
        std::string_view value = SkipBlanks(afterName.substr(1));
        if (value.empty()) {
            ZET_LOG_WARNING(
                LOG_CATEGORY,
                "WebProxyTransportParseConnectResponse: Proxy-Authenticate parameter did not have any data.");
            return ZET_FALSE;
        }
        size_t wordEnd = 0;
        while (wordEnd < value.size() && !IsBlank(value[wordEnd]))
            wordEnd++;
        std::string_view word = value.substr(0, wordEnd);
        std::string_view after = value.substr(wordEnd);
        // Parameters after the word, such as a realm, are ignored. The challenge is still
        // constructed, so that the caller can destruct it for any scheme returned.
        if (EqualNoCase(word, "basic") && options->authGiven) {
            *scheme = ZET_CS_WEB_PROXY_AUTH_BASIC;
            ZetStringConstructDefault(challenge, allocator);
            return ZET_TRUE;
        }
        if ((EqualNoCase(word, "ntlm") && options->ntlmUsable) ||
            (EqualNoCase(word, "negotiate") && options->negotiateUsable)) {
            *scheme = EqualNoCase(word, "ntlm") ? ZET_CS_WEB_PROXY_AUTH_NTLM : ZET_CS_WEB_PROXY_AUTH_NEGOTIATE;
            return DecodeChallenge(after, challenge, allocator) ? ZET_TRUE : ZET_FALSE;
        }
        ZET_LOG_INFO(LOG_CATEGORY,
                     "WebProxyTransportParseConnectResponse: Skipping unsupported authentication scheme: %.*s",
                     (int)value.size(), value.data());
    }
    ZET_LOG_WARNING(
        LOG_CATEGORY,
        "WebProxyTransportParseConnectResponse: Supported Proxy-Authenticate field not found in 407 response.");
    return ZET_FALSE;
}

#undef LOG_CATEGORY
