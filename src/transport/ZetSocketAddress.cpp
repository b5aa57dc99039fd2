// IP address and socket address text forms and conversions to the system's
// records. Parsers never read past the length they are given.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetString.h"
#include "transport/ZetSocket.h"

// Turns text into addresses and back, and copies addresses between the program's own record and
// the system's socket records. Parsing runs on a cursor: the helpers work on a copy and move the
// caller's cursor only on success, so after a failed try another form can start at the same place.
// The prefix entry points report where they stopped, while the others accept only text that is
// used up to its end. Address bytes stay in network order, an IPv4 address filling the first 4 of
// the 16; ports are held in host order.
const uint8_t kZetIpAddressZero[16] = {0};
const uint8_t kZetIpAddressIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kZetIpAddressV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

namespace {

// The unread text runs from p up to, but not including, end. At the end peek gives '\0', which is
// neither a decimal digit nor a separator, so looking at one character needs no length test;
// looking at p[1] does.
struct Cursor {
    const char *p;
    const char *end;
    bool atEnd() const { return p >= end; }
    char peek() const { return p < end ? *p : '\0'; }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts of 1 to 3 digits, each at most 255.
bool ParseIpv4(Cursor &c, uint8_t out[4]) {
    // Works on a copy so that c stays put on failure. The output has no such protection: "1.2.x"
    // leaves two bytes written, so callers pass a scratch array.
    Cursor s = c;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (s.peek() != '.')
                return false;
            ++s.p;
        }
        int digits = 0, value = 0;
        while (IsDigit(s.peek())) {
            // Stopping at the fourth digit also keeps value at 999 or below, so it cannot overflow
            // before the range test.
            if (++digits > 3)
                return false;
            value = value * 10 + (s.peek() - '0');
            ++s.p;
        }
        if (digits == 0 || value > 255)
            return false;
        out[part] = (uint8_t)value;
    }
    if (s.peek() == '.')
        return false;
    c = s;
    return true;
}

// Collects the given bytes from the left and remembers where "::" stood, then moves what followed
// it to the right end. For "::1" the gap is at 0 and the bytes 00 01 are collected; they move to
// positions 14 and 15 and the first 14 become zero. out is written only on success.
bool ParseIpv6(Cursor &c, uint8_t out[16]) {
    Cursor s = c;
    uint8_t bytes[16] = {0};
    int count = 0;  // bytes given
    int gapAt = -1; // byte index where "::" stands
    if (s.peek() == ':') {
        if (s.p + 1 >= s.end || s.p[1] != ':')
            return false;
        s.p += 2;
        gapAt = 0;
    }
    while (count < 16) {
        if (ZetHexDigitValue(s.peek()) < 0) {
            // gapAt equals count only when no group has come since "::", as in "::" or "fe80::".
            // In other places a missing group is an error.
            if (gapAt == count)
                break; // the text ends right after "::"
            return false;
        }
        // A dotted quad may end the address.
        if (count <= 12 && (gapAt >= 0 || count == 12)) {
            Cursor v4 = s;
            uint8_t quad[4];
            if (ParseIpv4(v4, quad)) {
                memcpy(bytes + count, quad, 4);
                count += 4;
                s = v4;
                break;
            }
        }
        int digits = 0, value = 0;
        while (ZetHexDigitValue(s.peek()) >= 0) {
            if (++digits > 4)
                return false;
            value = value * 16 + ZetHexDigitValue(s.peek());
            ++s.p;
        }
        bytes[count++] = (uint8_t)(value >> 8);
        bytes[count++] = (uint8_t)value;
        if (s.peek() != ':' || count == 16)
            break;
        if (s.p + 1 < s.end && s.p[1] == ':') {
            // A second "::" would leave the length of both gaps open, so it is refused.
            if (gapAt >= 0)
                return false;
            gapAt = count;
            s.p += 2;
        } else {
            ++s.p;
            if (ZetHexDigitValue(s.peek()) < 0)
                return false; // a single ':' must be followed by a group
        }
    }
    if (gapAt >= 0) {
        // The gap must stand for at least one group of 2 bytes. Eight groups plus "::" give count
        // 16 and fail here.
        if (count > 14)
            return false;
        // Source and target can overlap, hence memmove. The zeros must come second, since they
        // overwrite the place the moved bytes came from: for "1::2" count is 4 and gapAt 2, so 2
        // bytes move to 14 and bytes 2 to 13 are cleared.
        memmove(bytes + 16 - (count - gapAt), bytes + gapAt, (size_t)(count - gapAt));
        memset(bytes + gapAt, 0, (size_t)(16 - count));
    } else if (count != 16) {
        return false;
    }
    const char next = s.peek();
    // Refuses text in which the address seems to go on, such as a ninth group or a fifth digit.
    // ']', '%' and a space pass and are left to the caller.
    if (!s.atEnd() && (next == '.' || next == ':' || ZetHexDigitValue(next) >= 0))
        return false;
    memcpy(out, bytes, 16);
    c = s;
    return true;
}

bool ParseIp(Cursor &c, uint32_t *family, uint8_t out[16]) {
    uint8_t quad[4];
    Cursor v4 = c;
    if (ParseIpv4(v4, quad)) {
        memset(out, 0, 16);
        memcpy(out, quad, 4);
        *family = AF_INET;
        c = v4;
        return true;
    }
    if (ParseIpv6(c, out)) {
        *family = AF_INET6;
        return true;
    }
    return false;
}

// [ip%scope]:port, [ip]:port, ip:port or "ip port".
bool ParseSocketAddress(Cursor &c, ZetSocketAddress *address) {
    Cursor s = c;
    ZetSocketAddress a;
    // Gives scopeId the value 0 when the text names no scope.
    memset(&a, 0, sizeof a);
    if (s.peek() == '[') {
        ++s.p;
        if (!ParseIp(s, &a.family, a.address))
            return false;
        if (s.peek() == '%') {
            ++s.p;
            const char *start = s.p;
            while (!s.atEnd() && *s.p != ']')
                ++s.p;
            const size_t n = (size_t)(s.p - start);
            // strtoul needs a terminated string, which the input need not be, so the scope is
            // copied out. 31 characters leave room for the terminator in scope.
            if (n == 0 || n > 31)
                return false;
            char scope[32];
            memcpy(scope, start, n);
            scope[n] = '\0';
            char *stop = nullptr;
            const unsigned long v = strtoul(scope, &stop, 10);
            if (*stop != '\0' || v > 0xFFFFFFFFul)
                return false;
            a.scopeId = (uint32_t)v;
        }
        if (s.peek() != ']')
            return false;
        ++s.p;
    } else if (!ParseIp(s, &a.family, a.address)) {
        return false;
    }
    // The port is required. An IPv6 address without brackets needs the space form: in "::1:80" the
    // 80 is taken as a group and no port is left, while "::1 80" gives port 80.
    if (s.peek() != ':' && s.peek() != ' ')
        return false;
    ++s.p;
    if (!IsDigit(s.peek()))
        return false;
    uint32_t port = 0;
    while (IsDigit(s.peek())) {
        port = port * 10 + (uint32_t)(s.peek() - '0');
        // Tested after each digit, so port never grows beyond 655359 before it is refused and
        // cannot wrap. "65536" fails at its last digit.
        if (port > 65535)
            return false;
        ++s.p;
    }
    a.port = (uint16_t)port;
    *address = a;
    c = s;
    return true;
}

} // namespace

ZetSocketAddress *ZetSocketAddressConstructFromStringPrefix(ZetSocketAddress *address, const char *text,
                                                            ZetSizeT length, const char **end) {
    Cursor c{text, text + length};
    if (!ParseSocketAddress(c, address))
        return nullptr;
    if (end != nullptr)
        *end = c.p;
    return address;
}

ZetSocketAddress *ZetSocketAddressConstructFromStringLen(ZetSocketAddress *address, const char *text,
                                                         ZetSizeT length) {
    const char *end = nullptr;
    ZetSocketAddress parsed;
    // Parsed into a local record first, because trailing text is discovered only after a
    // successful parse and must leave the caller's address as it was.
    if (ZetSocketAddressConstructFromStringPrefix(&parsed, text, length, &end) == nullptr || end != text + length)
        return nullptr;
    *address = parsed;
    return address;
}

ZetSocketAddress *ZetSocketAddressConstructFromString(ZetSocketAddress *address, const char *text) {
    return ZetSocketAddressConstructFromStringLen(address, text, strlen(text));
}

// Sets only the family and the address bytes. The port and scopeId keep what the caller had in
// them, so a caller that needs them must set them itself.
ZetSocketAddress *ZetIpAddressParseIntoSocketAddress(ZetSocketAddress *address, const char *text, ZetSizeT length,
                                                     const char **end) {
    Cursor c{text, text + length};
    uint8_t bytes[16];
    uint32_t family;
    if (!ParseIp(c, &family, bytes))
        return nullptr;
    address->family = family;
    memcpy(address->address, bytes, 16);
    if (end != nullptr)
        *end = c.p;
    return address;
}

ZetIpAddress *ZetIpAddressConstructFromStringLen(ZetIpAddress *ip, const char *text, ZetSizeT length) {
    ZetSocketAddress a;
    const char *end = nullptr;
    if (ZetIpAddressParseIntoSocketAddress(&a, text, length, &end) == nullptr || end != text + length)
        return nullptr;
    ip->family = a.family;
    memcpy(ip->address, a.address, 16);
    return ip;
}

ZetIpAddress *ZetIpAddressConstructFromString(ZetIpAddress *ip, const char *text) {
    return ZetIpAddressConstructFromStringLen(ip, text, strlen(text));
}

// Writes lower-case hex groups with the longest run of zero groups as "::", or a dotted quad at
// the end for two layouts with leading zeros. The text is built in a local buffer that holds the
// longest form, 39 characters, so size matters only in the final copy.
int ZetIpv6AddressFormat(const uint8_t address[16], char *buffer, ZetSizeT size) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = (uint16_t)(address[2 * i] << 8 | address[2 * i + 1]);
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // The strict comparison keeps the first of two equally long runs: 2001:db8:0:0:1:0:0:1
        // becomes 2001:db8::1:0:0:1.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    char text[64];
    int n = 0;
    const bool embeddedV4 =
        bestStart == 0 && (bestLength == 6 || (bestLength == 5 && groups[5] == 0xFFFF));
    const int lastGroup = embeddedV4 ? 6 : 8;
    for (int i = 0; i < lastGroup; ++i) {
        if (i == bestStart) {
            n += snprintf(text + n, sizeof text - (size_t)n, "::");
            // The loop's own ++i takes the last step, so the next group handled is the one just
            // after the run.
            i += bestLength - 1;
            continue;
        }
        // No ':' directly after the run, as "::" already ends with one.
        if (i > 0 && i != bestStart + bestLength)
            text[n++] = ':';
        n += snprintf(text + n, sizeof text - (size_t)n, "%x", groups[i]);
    }
    if (embeddedV4) {
        if (bestLength == 5)
            text[n++] = ':';
        n += snprintf(text + n, sizeof text - (size_t)n, "%u.%u.%u.%u", address[12], address[13], address[14],
                      address[15]);
    }
    text[n] = '\0';
    return ZetSNPrintf(buffer, size, "%s", text);
}

int ZetIpAddressGetAddressAsStr(const ZetSocketAddress *address, char *buffer, ZetSizeT size) {
    if (address->family == AF_INET6)
        return ZetIpv6AddressFormat(address->address, buffer, size);
    const uint8_t *b = address->address;
    return ZetSNPrintf(buffer, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// IPv6 gets brackets to set its colons apart from the one before the port, which the parser above
// accepts back. The scope id is not printed.
int ZetSocketAddressGetAddressAsStr(const ZetSocketAddress *address, char *buffer, ZetSizeT size) {
    char ip[64];
    ZetIpAddressGetAddressAsStr(address, ip, sizeof ip);
    if (address->family == AF_INET6)
        return ZetSNPrintf(buffer, size, "[%s]:%u", ip, address->port);
    return ZetSNPrintf(buffer, size, "%s:%u", ip, address->port);
}

ZetBool ZetSocketAddressIsUnspecified(const ZetSocketAddress *address) {
    const size_t n = address->family == AF_INET6 ? 16 : 4;
    return memcmp(address->address, kZetIpAddressZero, n) == 0;
}

// IPv4 counts the whole 127.x.x.x range, IPv6 only ::1.
ZetBool ZetSocketAddressIsLoopback(const ZetSocketAddress *address) {
    if (address->family == AF_INET6)
        return memcmp(address->address, kZetIpAddressIpv6Loopback, 16) == 0;
    return address->address[0] == 127;
}

// For IPv4 the unused 12 bytes and the scope id are left out of the comparison, so what they hold
// cannot make equal addresses differ.
ZetBool ZetSocketAddressEqual(const ZetSocketAddress *a, const ZetSocketAddress *b) {
    if (a->family != b->family || a->port != b->port)
        return ZET_FALSE;
    if (a->family == AF_INET6)
        return memcmp(a->address, b->address, 16) == 0 && a->scopeId == b->scopeId;
    return memcmp(a->address, b->address, 4) == 0;
}

ZetBool ZetIpAddressIsV4Mapped(const ZetIpAddress *ip) {
    return ip->family == AF_INET6 && memcmp(ip->address, kZetIpAddressV4MappedPrefix, 12) == 0;
}

// The family decides how many bytes are read, so the record behind system must be as large as its
// family's type. For other families the result is null and address is unchanged.
ZetSocketAddress *ZetSocketAddressConstructFromSockaddr(ZetSocketAddress *address, const struct sockaddr *system) {
    if (system->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(system);
        memset(address, 0, sizeof *address);
        address->family = AF_INET;
        memcpy(address->address, &in->sin_addr, 4);
        address->port = ntohs(in->sin_port);
        return address;
    }
    if (system->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(system);
        memset(address, 0, sizeof *address);
        address->family = AF_INET6;
        memcpy(address->address, &in6->sin6_addr, 16);
        address->port = ntohs(in6->sin6_port);
        address->scopeId = in6->sin6_scope_id;
        return address;
    }
    return nullptr;
}

// *length holds the room available on entry and the size used on success. If the room is too small
// or the family is neither of the two, the result is null and both outputs are unchanged.
struct sockaddr *ZetSocketAddressToSockaddr(const ZetSocketAddress *address, struct sockaddr_storage *system,
                                            socklen_t *length) {
    if (address->family == AF_INET && *length >= (socklen_t)sizeof(sockaddr_in)) {
        memset(system, 0, sizeof(sockaddr_in));
        auto *in = reinterpret_cast<sockaddr_in *>(system);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, address->address, 4);
        in->sin_port = htons(address->port);
        *length = sizeof(sockaddr_in);
        return reinterpret_cast<sockaddr *>(system);
    }
    if (address->family == AF_INET6 && *length >= (socklen_t)sizeof(sockaddr_in6)) {
        memset(system, 0, sizeof(sockaddr_in6));
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(system);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, address->address, 16);
        in6->sin6_port = htons(address->port);
        in6->sin6_scope_id = address->scopeId;
        *length = sizeof(sockaddr_in6);
        return reinterpret_cast<sockaddr *>(system);
    }
    return nullptr;
}

ZetBool ZetSocketAddressAppendToString(const ZetSocketAddress *address, struct ZetString *string) {
    char text[80];
    ZetSocketAddressGetAddressAsStr(address, text, sizeof text);
    return ZetStringAppendFormatted(string, "%s", text) != nullptr;
}

ZetBool ZetIpAddressAppendToString(const ZetIpAddress *ip, struct ZetString *string) {
    ZetSocketAddress address;
    // Supplies the port and scope fields that an IP address lacks, so the shared formatter gets a
    // fully set record.
    memset(&address, 0, sizeof address);
    address.family = ip->family;
    memcpy(address.address, ip->address, 16);
    char text[64];
    ZetIpAddressGetAddressAsStr(&address, text, sizeof text);
    return ZetStringAppendFormatted(string, "%s", text) != nullptr;
}
