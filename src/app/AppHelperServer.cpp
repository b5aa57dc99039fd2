// The local helper server. Receive callbacks run on the framework loop's
// thread; stop runs on the engine's thread and takes the open connections
// under `lock` before it destroys them, so a closing callback and stop never
// both free one record. The session identifier is process-wide, under its own lock.
#include "app/AppHelperServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "Os/ZetCString.h"
#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetRandom.h"
#include "Os/ZetSimpleLexer.h"
#include "Os/ZetStringContainers.h"
#include "app/AppConfiguration.h"
#include "app/AppFiles.h"
#include "app/AppLogCategory.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppFramework.h"
#include "transport/ZetTransportAddress.h"

// One accepted TCP connection and the request head gathered on it.
struct AppHelperConnection {
    // Lets the data and close callbacks, which get this record as userData, find the server.
    // AppHelperServerClose reads it before the record is freed.
    AppHelperServer *server;
    ZetTransportSocket *socket;
    ZetTransportConnection *connection;
    AppHelperConnection *next;
    AppHelperConnection *previous;
    bool linked; // in the server's list; stop unlinks them all at once
    // Bytes gathered in buffer and not yet consumed, at most APP_HELPER_SERVER_REQUEST_LIMIT. The
    // extra byte of buffer leaves room for a terminator behind them, so that string functions can
    // scan the text.
    ZetSizeT length;
    char buffer[APP_HELPER_SERVER_REQUEST_LIMIT + 1];
};

namespace {

// Size of the reply buffer. Reply writes up to this many bytes through the bare pointer last, so a
// caller must pass an array of at least this size.
constexpr ZetSizeT kReplySize = 2048;
constexpr int kKeyLimit = 15;
// One set splits keys from values and pairs from one another: a=1&b=2 comes out as a, 1, b, 2.
constexpr char kKeyDelimiters[] = "=&;?";
constexpr uint32_t kProxyEntries = 7;
constexpr char kPolicyRequest[] = "<policy-file-request/>";
constexpr char kHttpVersion[] = "HTTP/1.1";
constexpr char kReply200[] = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: %s; "
                             "charset=UTF-8\r\nContent-Length: %d\r\n\r\n%s";
// Stops right after Location, so the caller has to add the URL, the end of that line and the blank
// line.
constexpr char kReply302[] = "HTTP/1.1 302 Found\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
                             "text/html; charset=UTF-8\r\nContent-Length: 0\r\nLocation: ";
// This and the 403 text end after their last header; Reply400 and Reply403 add the blank line that
// closes the head.
constexpr char kReply400[] = "HTTP/1.1 400 Bad Request\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
                             "text/html; charset=UTF-8\r\nContent-Length: 0\r\n";
constexpr char kReply403[] = "HTTP/1.1 403 Forbidden\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
                             "text/html; charset=UTF-8\r\nContent-Length: 0\r\n";

// Guards gSessionId, which the receive callbacks compare against while generate and forget may
// replace it. An empty gSessionId means that no session is in force.
std::mutex gSessionLock;
char gSessionId[APP_HELPER_SERVER_SESSION_ID_LENGTH + 1];
std::atomic<ZetTime> gQuitDelay{30LL * 1000000000LL};
ZetThread gQuitThread;
// Lets one quit thread exist per process, however many servers or quit commands there are.
std::atomic<bool> gQuitThreadBuilt{false};

ZetLogCategory Category() { return AppLogCategory(); }

// Secrets never reach the log: the values of these keys are shown as "***".
std::string MaskSecrets(const char *text) {
    // Compared without regard to case. An entry has to end in =, as masking begins right behind
    // the matched text.
    static constexpr const char *kSecret[] = {"pak=", "passphrase=", "token=", "key=", "sid=", "sak="};
    std::string out;
    const char *p = text;
    while (*p != '\0') {
        // A key counts only at the start of a word, so monkey=1 is shown while key=1 becomes
        // key=***.
        const bool boundary = p == text || strchr("?&; /\n", p[-1]) != nullptr;
        const char *masked = nullptr;
        for (const char *secret : kSecret)
            if (boundary && strncasecmp(p, secret, strlen(secret)) == 0)
                masked = p + strlen(secret);
        if (masked == nullptr) {
            out += *p++;
            continue;
        }
        out.append(p, masked);
        out += "***";
        // Resumes at the delimiter, which the next pass copies; the value up to there is left out.
        p = masked + strcspn(masked, "&; \r\n");
    }
    return out;
}

// In place; false on a "%" without two hexadecimal digits. *length is the decoded size.
bool PercentDecode(char *text, ZetSizeT *length) {
    // Reads at in and writes at out. As out does not run ahead of in, the text can shrink in
    // place: a%20b goes from 5 bytes to 3. The text needs a writable byte behind its end for the
    // terminator. One pass is made, so %2541 gives %41, and a plus sign stays as it is. On false
    // the text may be half decoded and *length is unchanged.
    ZetSizeT out = 0;
    for (ZetSizeT in = 0; in < *length; ++in) {
        if (text[in] != '%') {
            text[out++] = text[in];
            continue;
        }
        // Both digits must lie within the length: %41 of 3 bytes passes, %4 of 2 does not.
        if (in + 2 >= *length + 0 || ZetHexDigitValue(text[in + 1]) < 0 || ZetHexDigitValue(text[in + 2]) < 0)
            return false;
        text[out++] = char(ZetHexDigitValue(text[in + 1]) * 16 + ZetHexDigitValue(text[in + 2]));
        in += 2;
    }
    text[out] = '\0';
    *length = out;
    return true;
}

// Goes by length and not by a terminator, so a decoded %00 is found as well. Bytes from 0x80 up
// pass, which keeps UTF-8 text usable.
bool HasControlBytes(const char *text, ZetSizeT length) {
    for (ZetSizeT i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)
            return true;
    return false;
}

// The host of "scheme://user@host:port/path" or of a bare "host:port",
// lower-cased; "" when there is none.
std::string HostOf(const char *value) {
    // The parts are cut in a fixed order. The path has to go before the user part, or an @ in the
    // path would make the text behind it the host. joe@Portal:8443/a@b becomes joe@Portal:8443,
    // then Portal:8443, then Portal and last portal.
    std::string text(value);
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos)
        text.erase(0, scheme + 3);
    // A backslash ends the host too, as browsers read it as a slash. std::min turns a find without
    // result into the end of the text, so nothing is erased then.
    text.erase(std::min(text.size(), text.find_first_of("/?#\\")));
    const size_t at = text.rfind('@');
    if (at != std::string::npos)
        text.erase(0, at + 1);
    // An IPv6 literal has colons of its own, so it is kept through its closing bracket: [::1]:80
    // gives [::1].
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        text.erase(close == std::string::npos ? text.size() : close + 1);
    } else {
        text.erase(std::min(text.size(), text.find(':')));
    }
    for (char &c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The configuration's text, copied under the settings lock so that a writer on
// the event thread never leaves it half replaced.
std::string Setting(AppLogic *logic, const char *(*getter)(AppConfiguration *)) {
    // No logic or no configuration reads as an empty text, so callers need no check of their own.
    AppConfiguration *configuration = logic != nullptr ? logic->configuration : nullptr;
    return configuration != nullptr ? AppConfigurationCopyText(configuration, getter) : std::string();
}

// A browser sign-in is taken only for the stored portal or a trusted one.
bool IsTrustedPortal(AppLogic *logic, const std::string &host) {
    // Has to come first: a portal that was never stored also gives an empty host and would match.
    if (host.empty())
        return false;
    if (HostOf(Setting(logic, AppConfigurationGetPortalAddress).c_str()) == host)
        return true;
    const std::string trusted = Setting(logic, AppConfigurationGetHelperTrustedPortals);
    size_t start = 0;
    // Walks a list parted by semicolons; <= lets the piece behind the last one be seen, and blank
    // pieces are skipped. Entries are compared by whole host after trimming, without scheme or
    // port, so an entry does not cover its subdomains.
    while (start <= trusted.size()) {
        size_t end = trusted.find(';', start);
        if (end == std::string::npos)
            end = trusted.size();
        std::string entry = trusted.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty() && HostOf(entry.c_str()) == host)
            return true;
        start = end + 1;
    }
    return false;
}

// The Host header must name this server on the loopback: a page reached
// through a rebound name could otherwise read the answers.
bool IsLocalHost(const char *head, ZetSizeT length, uint16_t port) {
    // Begins at the first line feed, so the request line itself cannot pass for a header. The
    // first Host line with something behind its colon decides, and a head without one is refused.
    const char *end = head + length;
    const char *line = static_cast<const char *>(memchr(head, '\n', length));
    while (line != nullptr && line + 1 < end) {
        ++line;
        const char *lineEnd = static_cast<const char *>(memchr(line, '\n', ZetSizeT(end - line)));
        if (lineEnd == nullptr)
            lineEnd = end;
        if (lineEnd - line > 5 && strncasecmp(line, "Host:", 5) == 0) {
            std::string value(line + 5, lineEnd);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t\r") + 1);
            for (char &c : value)
                c = char(tolower(static_cast<unsigned char>(c)));
            // The port has to be named too, except for 80, which browsers leave out: on port 8080
            // localhost:8080 passes and plain localhost does not.
            const std::string suffix = ":" + std::to_string(port);
            for (const char *name : {"127.0.0.1", "[::1]", "localhost"})
                if (value == name + suffix || (port == 80 && value == name))
                    return true;
            return false;
        }
        line = lineEnd < end ? lineEnd : nullptr;
    }
    return false;
}

void AppHelperServerSend(ZetTransportConnection *connection, const char *text, ZetSizeT length) {
    if (!ZetTransportConnectionSend(connection, text, length))
        ZET_LOG_ERROR(Category(), "Could not send a helper response");
}

// Formats and sends one reply; a reply that would not fit is a 400.
void Reply(ZetTransportConnection *connection, char *last, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Reply(ZetTransportConnection *connection, char *last, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(last, kReplySize, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so a value of kReplySize or more means it
    // was cut. A cut reply would no longer match its Content-Length. last holds what was sent,
    // which HandleLine logs afterwards.
    if (length < 0 || ZetSizeT(length) >= kReplySize) {
        ZET_LOG_ERROR(Category(), "A helper response is longer than %zu bytes", kReplySize);
        snprintf(last, kReplySize, "%s\r\n", kReply400);
    }
    AppHelperServerSend(connection, last, strlen(last));
}

void Reply200(ZetTransportConnection *connection, char *last, const char *body) {
    Reply(connection, last, kReply200, "text/plain", int(strlen(body)), body);
}
void Reply400(ZetTransportConnection *connection, char *last) { Reply(connection, last, "%s\r\n", kReply400); }
void Reply403(ZetTransportConnection *connection, char *last) { Reply(connection, last, "%s\r\n", kReply403); }

// The values a request may carry.
struct RequestValues {
    // These pointers lead into the line copy made by ProcessRequest, already split and decoded,
    // and are valid as long as that copy. Null means that the key was not given.
    const char *url = nullptr;
    const char *nm = nullptr;
    const char *userName = nullptr;
    const char *accessKey = nullptr;
    const char *proxies = nullptr;
    const char *clientAddress = nullptr;
    const char *portal = nullptr;
    const char *portalVersion = nullptr;
    const char *locationTag = nullptr;
    const char *passphrase = nullptr;
    const char *token = nullptr;
    const char *linkKey = nullptr;
    bool tls = false, guest = false, dialPad = false, startMeeting = false;
    bool relayMark = false, reverseMark = false;
    // answered is set once ReadKeys has sent a reply itself, so that HandleLine sends no second
    // one. guestLinkYes asks HandleLine to raise the client link event.
    bool answered = false, guestLinkYes = false;
};

const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }
bool IsYes(const char *text) { return text != nullptr && strcasecmp(text, "yes") == 0; }

void FillManager(NorvuClientInEventSignIn *record, const char *nm) {
    // Splits id@address:port, so nm1@host:5000 gives nm1, host and 5000. Without an @ the whole
    // text counts as the address, and without a port a fixed default is filled in. The copies by
    // memcpy write no terminator, so the record must have been zeroed before, as FillSignIn does.
    const char *at = strchr(nm, '@');
    const char *address = nm;
    if (at == nullptr) {
        ZET_LOG_ERROR(Category(), "ProcessDataTcp: NM ID is unknown:<%s>", nm);
    } else {
        const ZetSizeT idLength = std::min<ZetSizeT>(ZetSizeT(at - nm), sizeof record->nmIdentity - 1);
        memcpy(record->nmIdentity, nm, idLength);
        address = at + 1;
    }
    // For an IPv6 literal the port's colon is looked for behind the bracket, so [::1]:5000 keeps
    // its address whole.
    const char *bracket = strchr(address, ']');
    const char *separator = strchr(bracket != nullptr ? bracket : address, ':');
    if (separator == nullptr) {
        ZetStrLCpy(record->serverAddress, address, sizeof record->serverAddress);
        ZetStrLCpy(record->serverPort, "17992", sizeof record->serverPort);
        return;
    }
    memcpy(record->serverAddress, address,
           std::min<ZetSizeT>(ZetSizeT(separator - address), sizeof record->serverAddress - 1));
    ZetStrLCpy(record->serverPort, separator + 1, sizeof record->serverPort);
}

void FillProxyEntry(char *address, char *port, const char *entry, bool reverse) {
    const ZetSizeT length = strlen(entry);
    // A reverse proxy may be given with its scheme, whose colon must not be taken for the port's;
    // 8 and 7 are the lengths of the https and http prefixes with their slashes. The scheme stays
    // part of the address. An entry edge:8443 gives edge and 8443, and plain edge gets port 443.
    ZetSizeT skip = 0;
    if (reverse && (strstr(entry, "https") != nullptr || strstr(entry, "HTTPS") != nullptr))
        skip = 8;
    else if (reverse && (strstr(entry, "http") != nullptr || strstr(entry, "HTTP") != nullptr))
        skip = 7;
    // std::min keeps the search inside an entry that is shorter than the part to skip.
    const char *separator = strchr(entry + std::min(skip, length), ':');
    if (separator == nullptr) {
        // address and port must be zeroed arrays of at least 128 and 8 bytes; a longer text is cut
        // to fit.
        ZetStrLCpy(address, entry, 128);
        ZetStrLCpy(port, "443", 8);
        return;
    }
    memcpy(address, entry, std::min<ZetSizeT>(ZetSizeT(separator - entry), 127));
    ZetStrLCpy(port, separator[1] != '\0' ? separator + 1 : "443", 8);
}

void FillProxies(NorvuClientInEventSignIn *record, const RequestValues &values, ZetAllocator *allocator) {
    // Both marks may be set; the reverse kind then wins, as it is tested last. Without a mark or a
    // list the proxy arrays stay zero.
    if (values.relayMark)
        record->proxyListKind = 1;
    if (values.reverseMark)
        record->proxyListKind = 2;
    if (values.proxies == nullptr || record->proxyListKind == 0)
        return;
    // The lexer cuts the text it walks, so it works on a copy. When there is no memory for it, the
    // sign-in goes on with a proxy count of zero.
    const ZetSizeT size = strlen(values.proxies) + 1;
    char *copy = static_cast<char *>(ZetAllocatorAllocate(allocator, size));
    if (copy == nullptr)
        return;
    memcpy(copy, values.proxies, size);
    const bool reverse = record->proxyListKind == 2;
    ZetSimpleLexer lexer;
    ZetSimpleLexerConstruct(&lexer, copy);
    uint32_t taken = 0;
    // The count is tested before a token is taken, so entries behind the seventh are ignored.
    for (char *entry; taken < kProxyEntries && (entry = ZetSimpleLexerNextToken(&lexer, ",", ZET_TRUE, ZET_FALSE));) {
        if (reverse)
            FillProxyEntry(record->reverseProxyAddress[taken], record->reverseProxyPort[taken], entry, true);
        else
            FillProxyEntry(record->norvuProxyAddress[taken], record->norvuProxyPort[taken], entry, false);
        ++taken;
    }
    record->proxyListCount = taken;
    ZetSimpleLexerDestruct(&lexer);
    ZetAllocatorDeallocate(allocator, copy, size);
}

void FillSignIn(NorvuClientInEventSignIn *record, const RequestValues &values, ZetAllocator *allocator) {
    // Zeroing comes first because FillManager and FillProxyEntry rely on it for their terminators,
    // and a field the request leaves out must read as empty.
    memset(record, 0, sizeof *record);
    if (values.nm != nullptr)
        FillManager(record, values.nm);
    ZetStrLCpy(record->userName, OrEmpty(values.userName), sizeof record->userName);
    ZetStrLCpy(record->portalAccessKey, OrEmpty(values.accessKey), sizeof record->portalAccessKey);
    // The return URL stands in for a portal that is not named.
    ZetStrLCpy(record->portalAddress, OrEmpty(values.portal != nullptr ? values.portal : values.url),
               sizeof record->portalAddress);
    ZetStrLCpy(record->portalVersion, OrEmpty(values.portalVersion), sizeof record->portalVersion);
    ZetStrLCpy(record->locationTag, OrEmpty(values.locationTag), sizeof record->locationTag);
    ZetStrLCpy(record->clientExternalIPAddress, OrEmpty(values.clientAddress), sizeof record->clientExternalIPAddress);
    ZetStrLCpy(record->portalPassphrase, OrEmpty(values.passphrase), sizeof record->portalPassphrase);
    ZetStrLCpy(record->externalAccessToken, OrEmpty(values.token), sizeof record->externalAccessToken);
    FillProxies(record, values, allocator);
    record->emcpSecured = values.tls ? 1 : 0;
    record->guestLogin = values.guest ? 1 : 0;
    record->showDialpad = values.dialPad ? 1 : 0;
    record->showStartmeeting = values.startMeeting ? 1 : 0;
}

const char *EndpointState(AppLogic *logic) {
    switch (logic != nullptr ? logic->managerStatus.load() : 0u) {
    case APP_MANAGER_STATUS_INACTIVE:
        return "VE_STATUS_INACTIVE";
    case APP_MANAGER_STATUS_REGISTERED:
        return "VE_STATUS_REGISTERED";
    case APP_MANAGER_STATUS_ACTIVE:
        // An active manager is split further: bound while the engine is idle, busy in another
        // state.
        return logic->state.load() == APP_STATE_IDLE ? "VE_STATUS_BOUND" : "VE_STATUS_BUSY";
    default:
        return "VE_STATUS_UNKNOWN";
    }
}

// The raw head must carry "SecureID: " and the session identifier after it.
bool ProvesSession(const char *raw, ZetSizeT length) {
    // found + 10 steps over the marker's nine characters and one space. A generated identifier is
    // 38 characters long, braces included, so 10 + 38 = 48, and asking for 50 leaves room for the
    // end of the line. A marker too near the end of the head is refused before the copy.
    static constexpr char kMarker[] = "SecureID:";
    const char *found = static_cast<const char *>(memmem(raw, length, kMarker, sizeof kMarker - 1));
    if (found == nullptr || ZetSizeT(raw + length - found) < 50)
        return false;
    char quoted[APP_HELPER_SERVER_SESSION_ID_LENGTH + 1];
    memcpy(quoted, found + 10, APP_HELPER_SERVER_SESSION_ID_LENGTH);
    quoted[APP_HELPER_SERVER_SESSION_ID_LENGTH] = '\0';
    return AppHelperServerCheckSessionId(quoted);
}

void Retrieve(AppHelperServer *server, ZetTransportConnection *connection, const char *raw, ZetSizeT rawLength,
              const char *argument, char *last) {
    AppLogic *logic = server->logic;
    // eid and epstatus are answered without proof. Other arguments, unknown and empty ones too,
    // first need the session identifier and get a 403 without it.
    const bool open = strcasecmp(argument, "eid") == 0 || strcasecmp(argument, "epstatus") == 0;
    if (!open && !ProvesSession(raw, rawLength)) {
        Reply403(connection, last);
        return;
    }
    std::string body;
    if (argument[0] == '\0') {
        ZET_LOG_ERROR(Category(), "ProcessDataTcp: Missing retreive argument");
    } else if (strcasecmp(argument, "sak") == 0) {
        // Set before the key is looked up, so that without a stored response the answer is still a
        // 200, with an empty value.
        body = "sak=";
        char key[129] = "";
        if (logic != nullptr)
            AppLogicGetBindChallengeResponse(logic, key, sizeof key);
        // A key that is not empty proves that logic is not null. The stored response is scrambled
        // with the configuration's parameters and goes out as hex, and the local copy is wiped
        // afterwards.
        if (key[0] != '\0' && logic->configuration != nullptr) {
            AppScrambleParameters parameters;
            AppConfigurationGetScrambleParameters(logic->configuration, &parameters);
            char hex[127];
            if (AppConfigurationScrambleToHex(&parameters, hex, sizeof hex - 1, reinterpret_cast<uint8_t *>(key),
                                              strlen(key)))
                body += hex;
            memset(key, 0, sizeof key);
        }
    } else if (strcasecmp(argument, "eid") == 0) {
        body = std::string("eid=") + server->endpointId;
    } else if (strcasecmp(argument, "epstatus") == 0) {
        body = "userId=" + Setting(logic, AppConfigurationGetUserID) +
               ",portalAddr=" + Setting(logic, AppConfigurationGetPortalAddress) + ",vepState=" + EndpointState(logic);
    } else if (strcasecmp(argument, "userid") == 0) {
        body = "userId=" + Setting(logic, AppConfigurationGetUserID);
    } else if (strcasecmp(argument, "portaladdr") == 0) {
        body = "portalAddr=" + Setting(logic, AppConfigurationGetPortalAddress);
    } else if (strcasecmp(argument, "pak") != 0) {
        // pak is kept out of this message, but like an unknown argument it leaves body empty and
        // so gets a 400.
        ZET_LOG_ERROR(Category(), "ProcessDataTcp: Unknown retreive argument:<%s>", argument);
    }
    if (body.empty())
        Reply400(connection, last);
    else
        Reply200(connection, last, body.c_str());
}

// Takes the keys of the request line (after the path) into values, answering
// retrieve and canhandleguestlink at once.
void ReadKeys(AppHelperServer *server, ZetTransportConnection *connection, ZetSimpleLexer *lexer, const char *raw,
              ZetSizeT rawLength, RequestValues *values, char *last) {
    // Takes the next token and decodes it in place; null means the line is used up. Splitting
    // comes before decoding, so url=a%26b yields a&b as one value. The result of the decoding can
    // be ignored, since HandleLine has tested the whole line and no delimiter can fall inside a
    // valid escape.
    auto next = [&](const char *delimiters = kKeyDelimiters) {
        char *token = ZetSimpleLexerNextToken(lexer, delimiters, ZET_TRUE, ZET_FALSE);
        ZetSizeT tokenLength = token != nullptr ? strlen(token) : 0;
        if (token != nullptr)
            PercentDecode(token, &tokenLength); // the whole line decoded before
        return static_cast<const char *>(token);
    };
    if (next() == nullptr)
        return;
    struct Text {
        const char *name;
        const char *RequestValues::*field;
    };
    // A key found here takes the token behind it as its value, and when a key is repeated the
    // later value wins. Names are compared without regard to case.
    static constexpr Text kTexts[] = {
        {"url", &RequestValues::url},
        {"nm", &RequestValues::nm},
        {"un", &RequestValues::userName},
        {"pak", &RequestValues::accessKey},
        {"clientipaddress", &RequestValues::clientAddress},
        {"portal", &RequestValues::portal},
        {"portalVersion", &RequestValues::portalVersion},
        {"loctag", &RequestValues::locationTag},
        {"passphrase", &RequestValues::passphrase},
        {"token", &RequestValues::token},
    };
    struct Flag {
        const char *name;
        bool RequestValues::*field;
    };
    static constexpr Flag kFlags[] = {
        {"transport", &RequestValues::tls},
        {"guest", &RequestValues::guest},
        {"showdialpad", &RequestValues::dialPad},
        {"showstartmeeting", &RequestValues::startMeeting},
    };
    const char *key = next();
    // One pass looks at one key, and the value of a key that has one is taken inside the pass. The
    // limit ends the work after 15 passes whatever the line holds.
    for (int examined = 0; key != nullptr && examined < kKeyLimit; ++examined, key = next()) {
        for (const Text &t : kTexts)
            if (strcasecmp(key, t.name) == 0)
                values->*t.field = next();
        for (const Flag &f : kFlags)
            if (strcasecmp(key, f.name) == 0) {
                const char *value = next();
                // transport is true for tls alone; the other flags are true for yes.
                values->*f.field = f.field == &RequestValues::tls ? value != nullptr && strcasecmp(value, "tls") == 0
                                                                  : IsYes(value);
            }
        if (strcasecmp(key, "proxy") == 0 || strcasecmp(key, "reverseproxy") == 0) {
            (key[0] == 'p' || key[0] == 'P' ? values->relayMark : values->reverseMark) = true;
            // Both kinds share one list, so a later proxy key replaces the list of an earlier one,
            // while both marks stay set.
            values->proxies = next();
        } else if (strcasecmp(key, "endpointstatus") == 0) {
            // The value is taken and dropped, or the next pass would read it as a key.
            next();
        } else if (strcasecmp(key, "key") == 0) {
            // The equals sign is not a delimiter here, so a link key with padding such as ab==
            // stays whole.
            values->linkKey = next("&;?");
        } else if (strcasecmp(key, "canhandleguestlink") == 0) {
            const bool yes = server->logic != nullptr && server->logic->clientLinkEnabled.load() == 1;
            char body[32];
            snprintf(body, sizeof body, "canhandleguestlink=%s", yes ? "yes" : "no");
            Reply200(connection, last, body);
            ZET_LOG_SENT(Category(), "Response to canhandleguestlink \n%s", last);
            // Only noted here: the link event needs the portal and the link key, which may stand
            // further on in the line.
            values->guestLinkYes = values->guestLinkYes || yes;
            values->answered = true;
        } else if (strcasecmp(key, "retrieve") == 0) {
            Retrieve(server, connection, raw, rawLength, OrEmpty(next()), last);
            values->answered = true;
        }
    }
}

// The redirect of a browser sign-in: only to an http(s) page on the portal's
// host, and only for the stored or a trusted portal.
void AppHelperServerSignIn(AppHelperServer *server, ZetTransportConnection *connection, const RequestValues &values,
            const NorvuClientInEventSignIn &record, char *last) {
    // Needs a url that is not null, which HandleLine has tested. A return address of another
    // scheme is refused, so the browser is redirected to a web page and nothing else.
    const bool web = strncasecmp(values.url, "http://", 7) == 0 || strncasecmp(values.url, "https://", 8) == 0;
    const std::string urlHost = HostOf(values.url);
    // Without a portal the URL's own host is used and the two are equal; IsTrustedPortal then
    // decides alone.
    const std::string portalHost = HostOf(values.portal != nullptr ? values.portal : values.url);
    if (!web || urlHost.empty() || urlHost != portalHost) {
        ZET_LOG_ERROR(Category(), "Rejected a sign-in that returns to another host than its portal");
        Reply400(connection, last);
        return;
    }
    if (!IsTrustedPortal(server->logic, portalHost)) {
        ZET_LOG_INFO(Category(), "Browser sign-in from the untrusted portal %s is refused", portalHost.c_str());
        Reply403(connection, last);
        return;
    }
    // A URL that has a query already gets the new values behind &, another one behind ?.
    // HandleLine has refused control characters by then, so the URL cannot bring header lines of
    // its own into the reply.
    Reply(connection, last, "%s%s%cid=%s&version=%s%s&clientType=%s\r\n\r\n", kReply302, values.url,
          strchr(values.url, '?') != nullptr ? '&' : '?', server->endpointId, server->buildTag, "", "W");
    // The redirect is sent whether or not the record is complete; only the event is withheld. The
    // sink gets a pointer to a record that HandleLine wipes soon after, so it must copy what it
    // wants to keep.
    if (record.userName[0] != '\0' && record.serverAddress[0] != '\0' && record.portalAccessKey[0] != '\0' &&
        record.portalAddress[0] != '\0')
        server->sink(APP_HELPEREVENT_SIGNIN, &record, sizeof record, server->logic);
    else
        ZET_LOG_ERROR(Category(), "Invalid helper message received is ignored");
}

// The request line (a writable copy) of one whole request head.
void HandleLine(AppHelperServer *server, ZetTransportConnection *connection, const char *raw, ZetSizeT length,
                char *line, ZetSizeT lineLength) {
    // The line is split first and each token decoded after, so that an
    // encoded "?", "&" or "=" stays inside its value (a return URL with a query).
    std::string check(line, lineLength);
    // check is decoded to test the escapes and later to look for control bytes; the values
    // themselves come from line. A faulty escape ends the request without a reply.
    ZetSizeT decoded = lineLength;
    if (!PercentDecode(check.data(), &decoded)) {
        ZET_LOG_ERROR(Category(), "Error converting to UTF8");
        return;
    }
    // Logged before the lexer cuts the line into pieces.
    ZET_LOG_RECEIVED(Category(), "Received helper request\n%s", MaskSecrets(line).c_str());
    ZetSimpleLexer lexer;
    ZetSimpleLexerConstruct(&lexer, line);
    const char *method = ZetSimpleLexerNextToken(&lexer, " ", ZET_TRUE, ZET_FALSE);
    if (method == nullptr || strcasecmp(method, "GET") != 0) {
        ZET_LOG_ERROR(Category(), "Rejected a request that is not a GET request");
        ZetSimpleLexerDestruct(&lexer);
        return;
    }
    char last[kReplySize] = "";
    // Tested before a key is read, since ReadKeys may itself reply with stored values.
    if (!IsLocalHost(raw, length, server->port)) {
        ZET_LOG_ERROR(Category(), "Rejected a helper request for another host");
        Reply403(connection, last);
    } else if (HasControlBytes(check.data(), decoded)) {
        ZET_LOG_ERROR(Category(), "Rejected a helper request with control characters in its values");
        Reply400(connection, last);
    } else {
        RequestValues values;
        ReadKeys(server, connection, &lexer, raw, length, &values, last);
        NorvuClientInEventSignIn record;
        FillSignIn(&record, values, server->allocator);
        if (values.guestLinkYes) {
            // Laid out by hand: byte 0 stays zero, the portal address has bytes 1 to 257 and the
            // link key bytes 258 to 385, both with their terminators.
            uint8_t link[APP_HELPER_SERVER_CLIENT_LINK_SIZE] = {};
            ZetStrLCpy(reinterpret_cast<char *>(link + 1), record.portalAddress, 257);
            ZetStrLCpy(reinterpret_cast<char *>(link + 258), OrEmpty(values.linkKey), 128);
            server->sink(APP_HELPEREVENT_CLIENT_LINK, link, sizeof link, server->logic);
        } else if (!values.answered && values.url != nullptr) {
            // A url with no reply sent so far makes the request a browser sign-in. With neither a
            // url nor a reply nothing known was asked, which is a 400.
            AppHelperServerSignIn(server, connection, values, record, last);
        } else if (!values.answered) {
            Reply400(connection, last);
        }
        // The record can hold a passphrase, a token and the access key in clear, so it is wiped
        // before it goes out of scope.
        memset(&record, 0, sizeof record);
    }
    ZET_LOG_SENT(Category(), "Sent helper response\n%s", MaskSecrets(last).c_str());
    ZetSimpleLexerDestruct(&lexer);
}

// One whole request head (through its blank line).
void ProcessRequest(AppHelperServer *server, ZetTransportConnection *connection, const char *raw, ZetSizeT length) {
    const char *version = static_cast<const char *>(memmem(raw, length, kHttpVersion, sizeof kHttpVersion - 1));
    // A version at the very start leaves no request before it, and taking 1 from an offset of 0
    // would wrap.
    if (version == nullptr || version == raw) {
        ZET_LOG_ERROR(Category(), "Rejected a malformed HTTP/1.1 request");
        return;
    }
    // The 1 is the space before the version: in GET /a?b=c HTTP/1.1 the version is at 11 and the
    // line has 10 characters. If the version turned up only in a later line, the first line's end
    // would be used. strcspn needs the terminator that ProcessDataTcp puts behind the head.
    const ZetSizeT lineLength = std::min<ZetSizeT>(ZetSizeT(version - raw) - 1, strcspn(raw, "\r\n"));
    const ZetSizeT size = lineLength + 1;
    char *line = static_cast<char *>(ZetAllocatorAllocate(server->allocator, size));
    if (line == nullptr) {
        ZET_LOG_ERROR(Category(), "could not allocate memory!");
        return;
    }
    // The lexer and the decoding write into this copy, while raw has to stay whole for the Host
    // and SecureID headers. The copy is wiped before it is freed, since it may carry a passphrase.
    memcpy(line, raw, lineLength);
    line[lineLength] = '\0';
    HandleLine(server, connection, raw, length, line, lineLength);
    memset(line, 0, size);
    ZetAllocatorDeallocate(server->allocator, line, size);
}

void SendPolicy(AppHelperServer *server, ZetTransportConnection *connection) {
    ZET_LOG_RECEIVED(Category(), "Received policy request\n%s", kPolicyRequest);
    char policy[kReplySize] = {};
    snprintf(policy, sizeof policy,
             "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"%d\" /></cross-domain-policy>",
             int(server->port));
    // The whole zeroed buffer goes out, so the text is followed by zero bytes up to kReplySize.
    AppHelperServerSend(connection, policy, sizeof policy);
    ZET_LOG_SENT(Category(), "Sent policy response\n%s", policy);
}

// Unlinks a record, the server's lock held: false when stop has taken it already.
bool Unlink(AppHelperServer *server, AppHelperConnection *c) {
    // linked tells who frees a record: the one that turns it from true to false under the lock. A
    // record without a predecessor is the head, so the server's own pointer moves on instead.
    ZET_ASSERT(ZetMutexGuard::HeldByThisThread(&server->lock));
    if (!c->linked)
        return false;
    c->linked = false;
    if (c->previous != nullptr)
        c->previous->next = c->next;
    else
        server->connections = c->next;
    if (c->next != nullptr)
        c->next->previous = c->previous;
    c->next = c->previous = nullptr;
    return true;
}

// A stop that begins meanwhile waits for the release, so the server outlives it.
void AppHelperServerClose(AppHelperConnection *c) {
    // Works in three steps: unlink and count under the lock, free without it, count down under it
    // again. closing tells CloseSockets that a record it no longer finds in the list is still
    // being freed, so that it waits. server is read first, as c is gone after the second step.
    AppHelperServer *server = c->server;
    {
        ZetMutexGuard guard(&server->lock);
        if (!Unlink(server, c))
            return;
        ++server->closing;
    }
    ZetTransportSocketDestroyConnection(c->socket, c->connection);
    ZetAllocatorDeallocate(server->allocator, c, sizeof *c);
    bool last;
    {
        ZetMutexGuard guard(&server->lock);
        // Only a stop that has begun is woken. A release without one would stay in the semaphore
        // and let a later stop pass its wait too early.
        last = --server->closing == 0 && server->stopping;
    }
    // Woken, stop may destroy the lock at once: it is released before.
    if (last)
        ZetSemaphoreRelease(&server->closed);
}

// The transport is given the address of the receiver's table member, so the cast holds only while
// table stays at the start of AppHelperServerReceiver.
AppHelperServerReceiver *ReceiverOf(ZetTransportReceiver *receiver) {
    return reinterpret_cast<AppHelperServerReceiver *>(receiver);
}

// ---- TCP ----

void *NewConnectionTcp(ZetTransportReceiver *receiver, ZetTransportSocket *socket, ZetTransportConnection *connection,
                       ZetTransport *) {
    // The record returned here comes back as userData in the data and close callbacks. Null tells
    // that none was made, for want of memory or because a stop is under way.
    AppHelperServer *server = ReceiverOf(receiver)->server;
    auto *c = static_cast<AppHelperConnection *>(ZetAllocatorAllocate(server->allocator, sizeof(AppHelperConnection)));
    if (c == nullptr)
        return nullptr;
    c->server = server;
    c->socket = socket;
    c->connection = connection;
    c->length = 0;
    c->buffer[0] = '\0';
    c->previous = nullptr;
    ZetMutexGuard guard(&server->lock);
    // Tested under the lock in which CloseSockets takes the list. A record added after that would
    // be freed by nobody.
    if (server->stopping) {
        ZetAllocatorDeallocate(server->allocator, c, sizeof *c);
        return nullptr;
    }
    c->linked = true;
    c->next = server->connections;
    if (c->next != nullptr)
        c->next->previous = c;
    server->connections = c;
    return c;
}

void ConnectCompleteTcp(ZetTransportReceiver *, ZetTransportConnection *, void *, ZetBool) {}

void ConnectionClosedTcp(ZetTransportReceiver *receiver, ZetTransportConnection *, void *userData) {
    const uint32_t slot = ReceiverOf(receiver)->slot;
    if (slot != APP_HELPER_SERVER_TCP_IPV4 && slot != APP_HELPER_SERVER_TCP_IPV6) {
        ZET_LOG_ERROR(Category(), "Connection closed on unknown socket");
        return;
    }
    AppHelperServerClose(static_cast<AppHelperConnection *>(userData));
}

// Drops the first count bytes of the gathered text.
void Consume(AppHelperConnection *c, ZetSizeT count) {
    // memmove, since the two ranges may overlap. count must not exceed length.
    memmove(c->buffer, c->buffer + count, c->length - count);
    c->length -= count;
    c->buffer[c->length] = '\0';
}

void ProcessDataTcp(ZetTransportReceiver *, ZetTransportConnection *connection, void *userData, const uint8_t *data,
                    ZetSizeT length, void *, const ZetSocketListenerPacketInfo *) {
    auto *c = static_cast<AppHelperConnection *>(userData);
    AppHelperServer *server = c->server;
    // What still arrives after an accepted quit command is dropped.
    if (server->quit.load())
        return;
    // Written as a subtraction so that a large length cannot overflow a sum; c->length stays
    // within the limit, so the difference cannot wrap.
    if (length > APP_HELPER_SERVER_REQUEST_LIMIT - c->length) {
        ZET_LOG_ERROR(Category(), "Rejected a helper request longer than %u bytes", APP_HELPER_SERVER_REQUEST_LIMIT);
        char last[kReplySize];
        Reply400(connection, last);
        // Gives up c, so nothing may follow but the return.
        AppHelperServerClose(c);
        return;
    }
    memcpy(c->buffer + c->length, data, length);
    c->length += length;
    c->buffer[c->length] = '\0';
    // One arrival may bring a part of a request, a whole one or several. The loop handles one
    // whole head after another and leaves an unfinished rest in the buffer for the next call.
    while (c->length > 0) {
        const ZetSizeT policyLength = sizeof kPolicyRequest - 1;
        // The policy request is not HTTP and has no line end, so it is recognised only when it is
        // the whole gathered text, with or without a closing zero byte.
        if ((c->length == policyLength || (c->length == policyLength + 1 && c->buffer[policyLength] == '\0')) &&
            memcmp(c->buffer, kPolicyRequest, policyLength) == 0) {
            SendPolicy(server, connection);
            c->length = 0;
            return;
        }
        // Empty lines before a request are skipped, as HTTP allows.
        const ZetSizeT blank = strspn(c->buffer, "\r\n");
        if (blank > 0) {
            Consume(c, blank);
            continue;
        }
        const char *lineEnd = static_cast<const char *>(memchr(c->buffer, '\n', c->length));
        // The first line is not complete yet and stays gathered until more bytes come.
        if (lineEnd == nullptr)
            return;
        // A first line that is no HTTP/1.1 request line needs no more bytes to be refused.
        if (memmem(c->buffer, ZetSizeT(lineEnd - c->buffer), kHttpVersion, sizeof kHttpVersion - 1) == nullptr) {
            // The line is dropped without a reply and the loop goes on behind it, so following
            // lines that do not name the version go the same way.
            ZET_LOG_ERROR(Category(), "Rejected a malformed HTTP/1.1 request");
            Consume(c, ZetSizeT(lineEnd - c->buffer) + 1);
            continue;
        }
        // Finds the blank line, also when lines end in a bare line feed, and sets end behind it.
        // In GET / HTTP/1.1 followed by two CRLF pairs the first line feed is at 15, the second
        // pair at 16 and 17, and end is 18. The bounds are tested before the reads, as the blank
        // line may be split between two arrivals.
        ZetSizeT end = 0;
        for (ZetSizeT i = ZetSizeT(lineEnd - c->buffer); i < c->length && end == 0; ++i)
            if (c->buffer[i] == '\n' && i + 1 < c->length &&
                (c->buffer[i + 1] == '\n' || (c->buffer[i + 1] == '\r' && i + 2 < c->length && c->buffer[i + 2] == '\n')))
                end = c->buffer[i + 1] == '\n' ? i + 2 : i + 3;
        if (end == 0)
            return;
        // ProcessRequest needs a terminated head, but this byte may be the first of the next
        // request, so it is put back. When end equals length it is the byte kept for the
        // terminator.
        const char saved = c->buffer[end];
        c->buffer[end] = '\0';
        ProcessRequest(server, connection, c->buffer, end);
        c->buffer[end] = saved;
        Consume(c, end);
    }
}

// TCP bytes come in through ProcessDataTcp; the table still has an entry for packets, so a call is
// logged.
void ProcessPacketTcp(ZetTransportReceiver *, ZetTransportSocket *, const uint8_t *, ZetSizeT, ZetTransport *,
                      const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {
    ZET_LOG_INFO(Category(), "unexpected callback to ProcessPacketTcp()");
}

// ---- UDP ----

void *NewConnectionUdp(ZetTransportReceiver *, ZetTransportSocket *, ZetTransportConnection *, ZetTransport *) {
    // The UDP sockets are served by ProcessPacketUdp, so this callback and the three after it only
    // log. Null means that there is no record for the connection.
    ZET_LOG_INFO(Category(), "unexpected callback to NewConnectionUdp()");
    return nullptr;
}

void ConnectCompleteUdp(ZetTransportReceiver *, ZetTransportConnection *, void *, ZetBool) {
    ZET_LOG_INFO(Category(), "unexpected callback to ConnectCompleteUdp()");
}

void ConnectionClosedUdp(ZetTransportReceiver *, ZetTransportConnection *, void *) {
    ZET_LOG_INFO(Category(), "unexpected callback to ConnectionClosedUdp()");
}

void ProcessDataUdp(ZetTransportReceiver *, ZetTransportConnection *, void *, const uint8_t *, ZetSizeT, void *,
                    const ZetSocketListenerPacketInfo *) {
    ZET_LOG_INFO(Category(), "unexpected callback to ProcessDataUdp()");
}

// "zet://" authority "/" key=value pairs joined by "&"; keys lower-cased, the first value of a key kept.
bool ParseUri(const ZetString *uri, ZetUnordered_ZetString__ZetString *map, ZetAllocator *allocator) {
    static constexpr char kPrefix[] = "zet://";
    const char *text = ZetStringCStr(uri);
    if (text[0] == '\0') {
        ZET_LOG_ERROR(Category(), "parse error: empty URI!");
        return false;
    }
    if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
        ZET_LOG_ERROR(Category(), "parse error: incorrect or missing protocol prefix!");
        return false;
    }
    const char *slash = strchr(text + sizeof kPrefix - 1, '/');
    if (slash == nullptr) {
        ZET_LOG_ERROR(Category(), "parse error: invalid URI!");
        return false;
    }
    // The lexer and the lower-casing write into the text, so they get a copy and the caller's uri
    // stays as it was.
    ZetString parameters;
    if (ZetStringConstructCStr(&parameters, slash + 1, allocator) == nullptr) {
        ZET_LOG_ERROR(Category(), "ZetStringConstructCStr() returned error!");
        return false;
    }
    bool ok = true;
    ZetSimpleLexer lexer;
    ZetSimpleLexerConstruct(&lexer, parameters.chars);
    for (char *token; ok && (token = ZetSimpleLexerNextToken(&lexer, "&", ZET_TRUE, ZET_FALSE)) != nullptr;) {
        char *equals = strchr(token, '=');
        const char *value = "";
        if (equals != nullptr) {
            *equals = '\0';
            value = equals + 1;
        }
        for (char *k = token; *k != '\0'; ++k)
            *k = char(tolower(static_cast<unsigned char>(*k)));
        ZetPair_ZetString__ZetString pair;
        if (ZetPair_ZetString__ZetStringConstructCStr(&pair, token, value, allocator) == nullptr) {
            ZET_LOG_ERROR(Category(), "ZetPairConstruct() returned error!");
            ok = false;
            break;
        }
        if (ZetUnordered_ZetString__ZetStringInsert(map, &pair).node == nullptr) {
            ZET_LOG_ERROR(Category(), "ZetUnorderedMapInsert() returned error!");
            ok = false;
        }
        ZetPair_ZetString__ZetStringDestruct(&pair);
    }
    ZetSimpleLexerDestruct(&lexer);
    ZetStringDestruct(&parameters);
    return ok;
}

const ZetString *Find(ZetUnordered_ZetString__ZetString *map, const char *name) {
    // Borrows name without copying it: the key is constructed empty and its fields are set by
    // hand. It is not destructed, since it does not own the text. The result points into the map
    // and is valid only as long as the map, and null means that the key is absent.
    ZetString key;
    ZetStringConstructDefault(&key, nullptr);
    key.chars = const_cast<char *>(name);
    key.length = strlen(name);
    ZetUnorderedNode_ZetString__ZetString *node = ZetUnordered_ZetString__ZetStringFind(map, &key);
    return node != ZetUnordered_ZetString__ZetStringEnd(map) ? &node->value.second : nullptr;
}

// True for a quit command that quotes the session identifier.
bool ParseData(const ZetString *text, ZetAllocator *allocator) {
    // A text that cannot be parsed, lacks quit or quotes no valid identifier comes out as false,
    // which the sender sees as NAK. The value of quit is not read.
    ZetUnordered_ZetString__ZetString map;
    if (ZetUnordered_ZetString__ZetStringConstruct(&map, ZetStringHash, 0, allocator, allocator) == nullptr) {
        ZET_LOG_ERROR(Category(), "could not allocate memory!");
        return false;
    }
    bool quit = false;
    if (!ParseUri(text, &map, allocator)) {
        ZET_LOG_ERROR(Category(), "ParseUri() returned error!");
    } else if (Find(&map, "quit") == nullptr) {
        ZET_LOG_WARNING(Category(), "unexpected helper command received on UDP port!");
    } else {
        // Any local program could otherwise end the engine.
        const ZetString *sid = Find(&map, "sid");
        quit = sid != nullptr && AppHelperServerCheckSessionId(ZetStringCStr(sid));
        if (!quit)
            ZET_LOG_WARNING(Category(), "Refused a quit command without the session identifier");
    }
    ZetUnordered_ZetString__ZetStringDestruct(&map);
    return quit;
}

void FirstIpv4Address(const char *hostName, char *out, ZetSizeT size) {
    // Set first, so a name that does not resolve gives an empty text. The hints ask for IPv4
    // alone, which makes the cast to sockaddr_in right; the first result is used.
    out[0] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr)
        return;
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr, out, socklen_t(size));
    freeaddrinfo(found);
}

int32_t QuitThread(ZetThread *, void *) {
    // If the process ends in time, this sleep ends with it. If it is still there afterwards, _exit
    // ends it without running exit handlers, which could block as well.
    ZetThreadSleep(gQuitDelay.load());
    ZET_LOG_FATAL(Category(), "quit event dispatch failed, exiting process!");
    _exit(1);
}

void StartQuitThread() {
    bool expected = false;
    // The exchange lets a single caller go on even if two come at once. A failed construction
    // resets the flag, so a later quit can try again.
    if (!gQuitThreadBuilt.compare_exchange_strong(expected, true))
        return;
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&gQuitThread, "AppHelperServerQuitThread", priority, 0, QuitThread, nullptr) == nullptr) {
        ZET_LOG_ERROR(Category(), "ZetThreadConstruct() returned error!");
        gQuitThreadBuilt = false;
        return;
    }
    if (!ZetThreadStart(&gQuitThread))
        ZET_LOG_ERROR(Category(), "ZetThreadStart() returned error!");
}

void ProcessPacketUdp(ZetTransportReceiver *receiver, ZetTransportSocket *socket, const uint8_t *data,
                      ZetSizeT length, ZetTransport *, const ZetTransportAddress *source,
                      const ZetSocketListenerPacketInfo *) {
    AppHelperServer *server = ReceiverOf(receiver)->server;
    // A server that is already quitting does not answer. Otherwise there are three replies: ACK to
    // ping, the machine's identity to an accepted quit, and NAK to the rest.
    if (server->quit.load())
        return;
    ZetString text;
    if (ZetStringConstructCStrLen(&text, reinterpret_cast<const char *>(data), length, server->allocator) == nullptr) {
        ZET_LOG_ERROR(Category(), "ZetStringConstructCStrLen() returned error!");
        return;
    }
    ZET_LOG_RECEIVED(Category(), "data received:\n%s\n", MaskSecrets(ZetStringCStr(&text)).c_str());
    char reply[512];
    bool quit = false;
    if (strcmp(ZetStringCStr(&text), "ping") == 0) {
        ZetStrLCpy(reply, "ACK", sizeof reply);
    } else if (ParseData(&text, server->allocator)) {
        char hostName[128] = "";
        // One byte less than the array, as gethostname may leave a cut name without a terminator;
        // the array was zeroed before.
        gethostname(hostName, sizeof hostName - 1);
        char address[INET_ADDRSTRLEN];
        FirstIpv4Address(hostName, address, sizeof address);
        snprintf(reply, sizeof reply, "guid=%s&macAddress=%s&ipAddress=%s&hostName=%s", server->endpointId,
                 server->hardwareAddress, address, hostName);
        quit = true;
    } else {
        ZetStrLCpy(reply, "NAK", sizeof reply);
    }
    ZetStringDestruct(&text);
    int32_t status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // A datagram brings no connection to answer on, so one to its sender is made for this single
    // reply and destroyed right after.
    ZetTransportConnection *connection = ZetTransportSocketCreateConnection(socket, source, server, &status);
    if (connection == nullptr) {
        ZET_LOG_ERROR(Category(), "Trying to ACK ping to helper. ZetTransportSocketCreateConnection() returned error!");
    } else {
        if (status != ZET_TRANSPORT_CONNECTION_CONNECTED)
            ZET_LOG_ERROR(Category(), "Unexpected connection status");
        if (!ZetTransportConnectionSend(connection, reply, strlen(reply)))
            ZET_LOG_ERROR(Category(), "Trying to ACK ping to helper. ZetTransportConnectionSend() returned error!");
        ZetTransportSocketDestroyConnection(socket, connection);
    }
    if (!quit)
        return;
    // The reply has been handed over by now. The flag is set before the sink is told, so further
    // packets and TCP data are ignored while the engine winds down; the quit thread steps in if
    // that does not end the process.
    server->quit = true;
    server->sink(APP_HELPEREVENT_QUIT, nullptr, 0, server->logic);
    StartQuitThread();
}

constexpr ZetTransportReceiverPlugIn kTcpReceiver = {NewConnectionTcp, ConnectCompleteTcp, ConnectionClosedTcp,
                                                     ProcessDataTcp, ProcessPacketTcp};
constexpr ZetTransportReceiverPlugIn kUdpReceiver = {NewConnectionUdp, ConnectCompleteUdp, ConnectionClosedUdp,
                                                     ProcessDataUdp, ProcessPacketUdp};

// Indexed by slot number, so the order must follow the slot constants.
constexpr const char *kSlotNames[] = {"UDP IPv4", "UDP IPv6", "TCP IPv4", "TCP IPv6"};

bool IsTcp(uint32_t slot) { return slot == APP_HELPER_SERVER_TCP_IPV4 || slot == APP_HELPER_SERVER_TCP_IPV6; }

// The order matters: stop the sockets, take the list of connections under the lock, free those,
// wait for closing callbacks that are still freeing theirs, and only then destroy the sockets the
// connections belong to. bound is cleared at the end, so a second call finds no socket to stop.
void CloseSockets(AppHelperServer *server) {
    static constexpr uint32_t kOrder[] = {APP_HELPER_SERVER_TCP_IPV6, APP_HELPER_SERVER_TCP_IPV4,
                                          APP_HELPER_SERVER_UDP_IPV6, APP_HELPER_SERVER_UDP_IPV4};
    for (uint32_t slot : kOrder)
        if (server->bound[slot])
            ZetTransportSocketStop(server->sockets[slot]);
    AppHelperConnection *open;
    bool releasing;
    {
        ZetMutexGuard guard(&server->lock);
        server->stopping = true;
        open = server->connections;
        server->connections = nullptr;
        // From here on Unlink returns false for these records, which leaves freeing them to this
        // function.
        for (AppHelperConnection *c = open; c != nullptr; c = c->next)
            c->linked = false;
        // Read under the same lock that sets stopping, so a callback has either finished its count
        // before or will see stopping and release the semaphore.
        releasing = server->closing > 0;
    }
    while (open != nullptr) {
        // Read before the record is freed.
        AppHelperConnection *next = open->next;
        ZetTransportSocketDestroyConnection(open->socket, open->connection);
        ZetAllocatorDeallocate(server->allocator, open, sizeof *open);
        open = next;
    }
    if (releasing)
        ZetSemaphoreWait(&server->closed, ZET_TIME_INFINITE);
    for (uint32_t slot : kOrder)
        if (server->bound[slot]) {
            ZetTransportDestroySocket(server->transports[slot], server->sockets[slot]);
            server->sockets[slot] = nullptr;
            server->bound[slot] = ZET_FALSE;
        }
}

std::string XdgFolder(const char *variable, const char *fallback) {
    // A relative path is ignored, as the XDG base directory rules ask. Without the variable and
    // with HOME at /home/me the fallback gives, for example, /home/me/.local/share; with neither
    // usable the result is empty.
    const char *value = getenv(variable);
    if (value != nullptr && value[0] == '/')
        return value;
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return std::string();
    return std::string(home) + fallback;
}

// Folder texts come with Windows separators by default.
std::string Join(const std::string &folder, const char *sub) {
    // Backslashes are replaced in the whole path, so A\B below /home/me becomes /home/me/A/B.
    std::string path = folder + "/" + sub;
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

void WriteSessionFile(const std::string &folder, const char *text) {
    // Failures are logged and not returned, so the identifier stays in force even if a file could
    // not be written. The file gets mode 0600, which lets programs of the same user read the
    // identifier and quote it, and -1 leaves the folder itself unsynced.
    if (!AppFileMakeFolders(folder.c_str())) {
        ZET_LOG_WARNING(Category(), "Could not make the folder %s", folder.c_str());
        return;
    }
    const int error = AppFileWriteAtomically(-1, folder.c_str(), "session.guid", text, strlen(text));
    if (error != 0)
        ZET_LOG_WARNING(Category(), "Could not write the session identifier in %s: %s", folder.c_str(),
                        strerror(error));
}

} // namespace

AppHelperServer *AppHelperServerConstruct(AppHelperServer *server, const AppHelperServerConfiguration *configuration,
                                          AppHelperServerEventSink sink, AppLogic *logic, ZetAllocator *allocator) {
    // server, configuration and sink are required, and nothing is touched before this test. logic
    // may be null, as the replies test for it, and a null allocator means the default one.
    if (server == nullptr || configuration == nullptr || sink == nullptr)
        return nullptr;
    server->allocator = allocator != nullptr ? allocator : ZetAllocatorGetDefault();
    server->logic = logic;
    server->sink = sink;
    for (uint32_t slot = 0; slot < APP_HELPER_SERVER_SLOT_COUNT; ++slot) {
        server->transports[slot] = nullptr;
        server->sockets[slot] = nullptr;
        server->bound[slot] = ZET_FALSE;
        // A receiver carries its server and slot, so a callback that is given nothing but the
        // receiver can find both.
        server->receivers[slot].table = IsTcp(slot) ? &kTcpReceiver : &kUdpReceiver;
        server->receivers[slot].server = server;
        server->receivers[slot].slot = slot;
    }
    ZetStrLCpy(server->endpointId, configuration->endpointId, sizeof server->endpointId);
    ZetStrLCpy(server->hardwareAddress, configuration->hardwareAddress, sizeof server->hardwareAddress);
    ZetStrLCpy(server->buildTag, configuration->buildTag, sizeof server->buildTag);
    server->port = configuration->port;
    server->quit = false;
    ZetMutexConstruct(&server->lock);
    server->connections = nullptr;
    server->stopping = false;
    server->closing = 0;
    ZetSemaphoreConstruct(&server->closed);
    return server;
}

void AppHelperServerDestruct(AppHelperServer *server) {
    if (server == nullptr)
        return;
    // Expects a server that has been stopped: sockets and connections are not closed here, and
    // stopping needs both the lock and the semaphore.
    ZetSemaphoreDestruct(&server->closed);
    ZetMutexDestruct(&server->lock);
    server->allocator = nullptr;
    server->logic = nullptr;
    server->sink = nullptr;
    for (uint32_t slot = 0; slot < APP_HELPER_SERVER_SLOT_COUNT; ++slot) {
        server->sockets[slot] = nullptr;
        server->bound[slot] = ZET_FALSE;
    }
}

ZetBool AppHelperServerStart(AppHelperServer *server, uint32_t *status) {
    return AppHelperServerStartOn(server, ZetAppGetUdpTransport(), ZetAppGetTcpTransport(), status);
}

ZetBool AppHelperServerStartOn(AppHelperServer *server, ZetTransport *udp, ZetTransport *tcp, uint32_t *status) {
    *status = APP_HELPER_SERVER_NOT_STARTED;
    // UDP is optional and its absence is just logged, while a missing TCP transport ends the
    // start.
    if (udp == nullptr)
        ZET_LOG_WARNING(Category(), "ZetTransportManagerGetTransport() returned error for UDP!");
    if (tcp == nullptr) {
        ZET_LOG_ERROR(Category(), "ZetTransportManagerGetTransport() returned error for TCP!");
        ZET_LOG_ERROR(Category(), "GetTransports() returned error!");
        return ZET_FALSE;
    }
    // made marks the addresses that were really constructed; only these are bound and later
    // destructed.
    ZetTransportAddress addresses[APP_HELPER_SERVER_SLOT_COUNT];
    bool made[APP_HELPER_SERVER_SLOT_COUNT] = {};
    for (uint32_t slot = 0; slot < APP_HELPER_SERVER_SLOT_COUNT; ++slot) {
        ZetTransport *transport = IsTcp(slot) ? tcp : udp;
        server->transports[slot] = transport;
        if (transport == nullptr)
            continue;
        ZetSocketAddress local;
        struct sockaddr_in6 v6;
        struct sockaddr_in v4;
        const bool ipv6 = slot == APP_HELPER_SERVER_UDP_IPV6 || slot == APP_HELPER_SERVER_TCP_IPV6;
        const struct sockaddr *system;
        // Both families bind to the loopback address, so the sockets are not reachable from
        // another machine.
        if (ipv6) {
            memset(&v6, 0, sizeof v6);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = htons(server->port);
            system = reinterpret_cast<const struct sockaddr *>(&v6);
        } else {
            memset(&v4, 0, sizeof v4);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = htons(server->port);
            system = reinterpret_cast<const struct sockaddr *>(&v4);
        }
        made[slot] = ZetSocketAddressConstructFromSockaddr(&local, system) != nullptr &&
                     ZetTransportAddressConstructFromSocketAddress(&addresses[slot], transport, &local) != nullptr;
        // Passive makes a TCP socket listen instead of connecting.
        if (made[slot] && IsTcp(slot))
            ZetTransportAddressSetConnectionMode(&addresses[slot], ZET_TRANSPORT_CONNECTION_MODE_PASSIVE);
    }
    auto release = [&] {
        for (uint32_t slot = 0; slot < APP_HELPER_SERVER_SLOT_COUNT; ++slot)
            if (made[slot])
                ZetTransportAddressDestruct(&addresses[slot]);
    };
    if (udp != nullptr && !made[APP_HELPER_SERVER_UDP_IPV4] && !made[APP_HELPER_SERVER_UDP_IPV6])
        ZET_LOG_WARNING(Category(), "ZetTransportAddressConstructFromSocketAddress() returned error for UDP IpV4/IpV6!");
    if (!made[APP_HELPER_SERVER_TCP_IPV4] && !made[APP_HELPER_SERVER_TCP_IPV6]) {
        ZET_LOG_ERROR(Category(), "ZetTransportAddressConstructFromSocketAddress() returned error for TCP IpV4/IpV6!");
        ZET_LOG_ERROR(Category(), "ConstructAddresses() returned error!");
        release();
        return ZET_FALSE;
    }
    // This and the list are reset before the first socket is started, as callbacks may come in
    // from that moment. It also lets a stopped server be started again.
    server->quit = false;
    {
        ZetMutexGuard guard(&server->lock);
        server->connections = nullptr;
        server->stopping = false;
    }
    for (uint32_t slot = 0; slot < APP_HELPER_SERVER_SLOT_COUNT; ++slot) {
        if (!made[slot])
            continue;
        // Each slot is tried on its own, so a machine without IPv6 still gets its IPv4 sockets.
        // bound is set once a socket has started, and CloseSockets goes by it alone.
        ZetTransportSocket *socket = ZetTransportCreateSocket(server->transports[slot], &addresses[slot]);
        if (socket != nullptr && !ZetTransportSocketStart(socket, &server->receivers[slot].table)) {
            ZetTransportDestroySocket(server->transports[slot], socket);
            socket = nullptr;
        }
        if (socket == nullptr) {
            ZET_LOG_WARNING(Category(), "Binding to %s localhost failed", kSlotNames[slot]);
            continue;
        }
        server->sockets[slot] = socket;
        server->bound[slot] = ZET_TRUE;
    }
    release();
    // One TCP socket is enough. With none, CloseSockets takes down the UDP sockets that did start.
    if (!server->bound[APP_HELPER_SERVER_TCP_IPV4] && !server->bound[APP_HELPER_SERVER_TCP_IPV6]) {
        ZET_LOG_ERROR(Category(), "CreateSocketAndReceiver() returned error for TCP IpV4/IpV6!");
        ZET_LOG_ERROR(Category(), "CreateSocketsAndReceivers() returned error!");
        CloseSockets(server);
        *status = APP_HELPER_SERVER_NO_TCP_SOCKET;
        return ZET_FALSE;
    }
    *status = APP_HELPER_SERVER_STARTED;
    return ZET_TRUE;
}

void AppHelperServerStop(AppHelperServer *server) {
    if (server != nullptr)
        CloseSockets(server);
}

// Null for a slot out of range, otherwise the same pointer the socket of that slot is started
// with.
ZetTransportReceiver *AppHelperServerGetReceiver(AppHelperServer *server, uint32_t slot) {
    return slot < APP_HELPER_SERVER_SLOT_COUNT ? &server->receivers[slot].table : nullptr;
}

ZetBool AppHelperServerGenerateSessionId(const char *companyFolder, const char *installSubFolder) {
    // Looked up first: without a data folder no new identifier is made and an earlier one stays in
    // force.
    const std::string data = XdgFolder("XDG_DATA_HOME", "/.local/share");
    if (data.empty())
        return ZET_FALSE;
    uint8_t bytes[16];
    if (!ZetRandomGetBytes(bytes, sizeof bytes))
        return ZET_FALSE;
    // The masks keep the random bits around the fixed ones: here 0xAB becomes 0x4B, and in byte 8
    // 0xFF becomes 0xBF.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    char text[APP_HELPER_SERVER_SESSION_ID_LENGTH + 1];
    // Gives 38 characters: 32 hex digits, four hyphens and two braces. ProvesSession counts on
    // this length.
    snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
             bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
             bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    {
        // Set before the files are written, so a program that reads a file at once is already
        // accepted.
        std::lock_guard<std::mutex> guard(gSessionLock);
        memcpy(gSessionId, text, sizeof text);
    }
    WriteSessionFile(Join(Join(data, OrEmpty(companyFolder)), "Data"), text);
    const std::string config = XdgFolder("XDG_CONFIG_HOME", "/.config");
    // False here undoes nothing: the identifier is in force and the first file has been tried.
    if (config.empty())
        return ZET_FALSE;
    WriteSessionFile(Join(config, OrEmpty(installSubFolder)), text);
    return ZET_TRUE;
}

ZetBool AppHelperServerCheckSessionId(const char *text) {
    // No identifier is set before the first generate or after a forget, and the test for that
    // keeps an empty text from matching. The comparison is exact, braces and upper case included.
    std::lock_guard<std::mutex> guard(gSessionLock);
    return text != nullptr && gSessionId[0] != '\0' && strcmp(text, gSessionId) == 0 ? ZET_TRUE : ZET_FALSE;
}

void AppHelperServerGetSessionId(char *out, uint32_t size) {
    std::lock_guard<std::mutex> guard(gSessionLock);
    ZetStrLCpy(out, gSessionId, size);
}

void AppHelperServerForgetSessionId(void) {
    std::lock_guard<std::mutex> guard(gSessionLock);
    // From here quit commands and the guarded retrieve arguments are refused until a new
    // identifier is generated.
    memset(gSessionId, 0, sizeof gSessionId);
}

// Counts for a quit thread that has not begun its sleep; one already asleep keeps its delay.
void AppHelperServerSetQuitDelay(ZetTime delay) { gQuitDelay = delay; }

void AppHelperServerGetHardwareAddress(char *out, uint32_t size) {
    out[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // ifa_addr can be null for an interface without an address. AF_PACKET entries carry the
        // hardware address, and the loopback has none of use here.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto *link = reinterpret_cast<const struct sockaddr_ll *>(i->ifa_addr);
        if (link->sll_halen != 6)
            continue;
        const uint8_t *a = link->sll_addr;
        // The first six-byte address wins. The text takes 17 characters and a terminator, and out
        // stays empty when no interface fits.
        snprintf(out, size, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        break;
    }
    freeifaddrs(list);
}
