// URI parsing, printing and comparison. Parsing cuts a 256-byte working copy
// of the text in place; the port is read as decimal whatever its leading
// digits, saturating at 32 bits.
#include "Os/ZetUri.h"

#include <cstdarg>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetSimpleLexer.h"

namespace {

// Turns endpoint text into separately owned strings and back into text. The text constructor and
// both signalling constructors end in ZetUriConstruct, which builds the parts in a fixed order,
// and DestructParts undoes that order when a later part fails. Printing runs the same two
// templates, WriteFull and WriteUserHostPort, over either a fixed buffer or a growing string. The
// host-and-port text is a cache guarded by hostPortValid, so code that changes host or port has to
// clear that flag. Equality, ordering and hashing all ignore the host's case and have to be
// changed together.
constexpr ZetSizeT kMaxText = 256;

// Stops at the first character that is not a digit, so "5060x" gives 5060. Text without a leading
// digit gives 0, the value that stands for no port.
uint32_t ParsePort(const char *text) {
    uint64_t port = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Before this step port is at most 4294967295, so ten times that plus 9 fits easily in 64
        // bits and the test below sees the true value.
        port = port * 10 + uint64_t(*text - '0');
        if (port > UINT32_MAX)
            return UINT32_MAX;
    }
    return uint32_t(port);
}

// made counts the strings constructed so far in the order scheme, user, host, hostPort; they are
// destructed in reverse. With made = 2 the user goes, then the scheme, while host and hostPort are
// still raw memory and stay untouched. The parameters are not covered here.
void DestructParts(ZetUri *uri, int made) {
    if (made > 3)
        ZetStringDestruct(&uri->hostPort);
    if (made > 2)
        ZetStringDestruct(&uri->host);
    if (made > 1)
        ZetStringDestruct(&uri->user);
    if (made > 0)
        ZetStringDestruct(&uri->scheme);
}

// Writes the pieces of the text form into a buffer, snprintf-style: the length
// keeps counting after the room is used up.
class BufferWriter {
  public:
    BufferWriter(char *buffer, ZetSizeT size) : buffer_(buffer), size_(size) {}
    // With size 8, "scip:" moves length_ to 5 and leaves room for 3. A following "alice@" stores
    // "al" and the terminator and moves length_ to 11, so later pieces find no room and are only
    // measured.
    void piece(const char *format, ...) ZET_PRINTF_FORMAT(2, 3) {
        ZetSizeT room = length_ < size_ ? size_ - length_ : 0;
        va_list args;
        va_start(args, format);
        int n = ZetVSNPrintf(room > 0 ? buffer_ + length_ : nullptr, room, format, args);
        va_end(args);
        // A negative result is not added, as it would pull the write position backwards.
        if (n > 0)
            length_ += ZetSizeT(n);
    }
    ZetSizeT length() const { return length_; }

  private:
    char *buffer_;
    ZetSizeT size_;
    ZetSizeT length_ = 0;
};

// Offers the same piece() as BufferWriter, so the templates below accept either. After the first
// failed append ok_ stays false and later pieces are skipped, so nothing is written after a
// missing piece.
class StringWriter {
  public:
    explicit StringWriter(ZetString *s) : s_(s) {}
    void piece(const char *format, ...) ZET_PRINTF_FORMAT(2, 3) {
        va_list args;
        va_start(args, format);
        if (ok_ && ZetStringAppendFormattedV(s_, format, args) == nullptr)
            ok_ = false;
        va_end(args);
    }
    bool ok() const { return ok_; }

  private:
    ZetString *s_;
    bool ok_ = true;
};

// An empty user drops its "@" too, and port 0 drops the ":", so a URI with only a host prints just
// the host.
template <class Writer> void WriteUserHostPort(const ZetUri *uri, Writer &w) {
    if (ZetStringLength(&uri->user) != 0)
        w.piece("%s@", ZetStringCStr(&uri->user));
    w.piece("%s", ZetStringCStr(&uri->host));
    if (uri->port != 0)
        w.piece(":%u", unsigned(uri->port));
}

template <class Writer> void WriteFull(const ZetUri *uri, Writer &w) {
    w.piece("%s:", ZetStringCStr(&uri->scheme));
    WriteUserHostPort(uri, w);
    // An empty value still prints its "=", which the parser needs: it drops pieces that have none.
    for (const ZetPair_ZetString__ZetString *p = uri->parameters.begin; p != uri->parameters.end; ++p)
        w.piece(";%s=%s", ZetStringCStr(&p->first), ZetStringCStr(&p->second));
}

int CompareNoCase(const ZetString *a, const ZetString *b) { return ZetStrICmp(ZetStringCStr(a), ZetStringCStr(b)); }

} // namespace

// Treats uri as raw memory, so a URI already in use must be destructed first. Each failure exit
// passes DestructParts the number of strings that exist by then.
ZetUri *ZetUriConstruct(ZetUri *uri, const char *scheme, const char *user, const char *host, uint32_t port,
                        ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&uri->scheme, scheme, allocator) == nullptr)
        return nullptr;
    // The user starts as an empty string, so a null user still leaves a constructed string for
    // printing, comparing and destruction.
    ZetStringConstructDefault(&uri->user, allocator);
    if (user != nullptr && ZetStringAssignCStr(&uri->user, user) == nullptr) {
        DestructParts(uri, 2);
        return nullptr;
    }
    if (ZetStringConstructCStr(&uri->host, host, allocator) == nullptr) {
        DestructParts(uri, 2);
        return nullptr;
    }
    uri->port = port;
    ZetStringConstructDefault(&uri->hostPort, allocator);
    uri->hostPortValid = ZET_FALSE;
    ZetVector_ZetPair_ZetString__ZetStringConstructDefault(&uri->parameters, allocator);
    // ZetUriAddParameter takes its allocator from this field, so parameters can be added only once
    // it is set.
    uri->allocator = allocator;
    return uri;
}

// For "scip:alice@host1:5060;transport=tcp" the lexer yields "scip", then "alice@host1:5060",
// which is cut into user, host and port 5060. The remaining tokens become the parameters.
ZetUri *ZetUriConstructCStr(ZetUri *uri, const char *text, ZetAllocator *allocator) {
    char work[kMaxText];
    // The copy reports the length of the whole source, so a result of 256 or more means the text
    // was cut. The longest text accepted has 255 characters.
    if (ZetStrLCpy(work, text, sizeof(work)) >= sizeof(work) || strchr(work, ':') == nullptr)
        return nullptr;
    ZetSimpleLexer lexer;
    ZetSimpleLexerConstruct(&lexer, work);
    const char *scheme = ZetSimpleLexerNextToken(&lexer, ":", ZET_FALSE, ZET_FALSE);
    char *address = ZetSimpleLexerNextToken(&lexer, ";", ZET_FALSE, ZET_FALSE);
    // Text such as "scip:" may have no address token. Pointing at the terminator gives an empty
    // string that the searches below can take without a null test.
    if (address == nullptr)
        address = work + strlen(work);
    const char *user = nullptr;
    char *rest = address;
    // The user is cut off before the port is looked for, so the colon in "a:b@h" stays in the user
    // and is not taken for the port's.
    if (char *at = strchr(address, '@')) {
        *at = '\0';
        user = address;
        rest = at + 1;
    }
    uint32_t port = 0;
    // The last colon marks the port, so "a:b:70" gives host "a:b" and port 70.
    if (char *colon = strrchr(rest, ':')) {
        *colon = '\0';
        port = ParsePort(colon + 1);
    }
    if (ZetUriConstruct(uri, scheme, user, rest, port, allocator) == nullptr) {
        ZetSimpleLexerDestruct(&lexer);
        return nullptr;
    }
    while (char *piece = ZetSimpleLexerNextToken(&lexer, ";", ZET_FALSE, ZET_FALSE)) {
        // Only the first "=" splits, so "k=x=y" gets the value "x=y", and "k=" is kept with an
        // empty value. A piece without "=" is skipped.
        char *equals = strchr(piece, '=');
        if (equals == nullptr)
            continue;
        *equals = '\0';
        ZetUriAddParameter(uri, piece, equals + 1); // a parameter that cannot be added is left out
    }
    ZetSimpleLexerDestruct(&lexer);
    return uri;
}

// Adds the transport straight after construction, so it is the first entry in the parameter list.
static ZetUri *ConstructWithTransport(ZetUri *uri, const char *scheme, const char *user, const char *host,
                                      uint32_t port, const char *transport, ZetAllocator *allocator) {
    if (ZetUriConstruct(uri, scheme, user, host, port, allocator) == nullptr)
        return nullptr;
    // A signalling URI without its transport would connect the wrong way: fail.
    if (!ZetUriAddParameter(uri, "transport", transport)) {
        ZetUriDestruct(uri);
        return nullptr;
    }
    return uri;
}

ZetUri *ZetUriConstructScip(ZetUri *uri, const char *user, const char *host, uint32_t port, const char *transport,
                            ZetAllocator *allocator) {
    return ConstructWithTransport(uri, "scip", user, host, port, transport, allocator);
}

ZetUri *ZetUriConstructCmcp(ZetUri *uri, const char *user, const char *host, uint32_t port, const char *transport,
                            ZetAllocator *allocator) {
    return ConstructWithTransport(uri, "cmcp", user, host, port, transport, allocator);
}

// Follows the construction order, so each failure exit can pass the count of finished strings. The
// source's allocator is used directly because uri->allocator is filled in last.
ZetUri *ZetUriConstructCopy(ZetUri *uri, const ZetUri *source) {
    if (ZetStringConstructCopy(&uri->scheme, &source->scheme) == nullptr)
        return nullptr;
    if (ZetStringConstructCopy(&uri->user, &source->user) == nullptr) {
        DestructParts(uri, 1);
        return nullptr;
    }
    if (ZetStringConstructCopy(&uri->host, &source->host) == nullptr) {
        DestructParts(uri, 2);
        return nullptr;
    }
    uri->port = source->port;
    // Host-and-port text that is not marked built is not copied. The copy then starts with an
    // empty string and a false flag and builds its own text on first request.
    ZetString *hostPort = source->hostPortValid ? ZetStringConstructCopy(&uri->hostPort, &source->hostPort)
                                                : ZetStringConstructDefault(&uri->hostPort, source->allocator);
    if (hostPort == nullptr) {
        DestructParts(uri, 3);
        return nullptr;
    }
    uri->hostPortValid = source->hostPortValid;
    if (ZetVector_ZetPair_ZetString__ZetStringConstructCopy(&uri->parameters, &source->parameters) == nullptr) {
        DestructParts(uri, 4);
        return nullptr;
    }
    uri->allocator = source->allocator;
    return uri;
}

void ZetUriDestruct(ZetUri *uri) {
    ZetVector_ZetPair_ZetString__ZetStringDestruct(&uri->parameters);
    DestructParts(uri, 4);
}

// Needs a constructed uri and leaves its allocator field alone. The parts are assigned one after
// another without rollback, so a failure can leave parts of both URIs side by side.
ZetUri *ZetUriAssign(ZetUri *uri, const ZetUri *source) {
    if (uri == source)
        return uri;
    ZetStringAssign(&uri->scheme, &source->scheme);
    ZetStringAssign(&uri->user, &source->user);
    bool hostOk = ZetStringAssign(&uri->host, &source->host) != nullptr;
    uri->port = source->port;
    // The built text is carried along only when it matches the host and port;
    // otherwise it is rebuilt on the next request rather than left stale.
    if (hostOk && source->hostPortValid && ZetStringAssign(&uri->hostPort, &source->hostPort) != nullptr) {
        uri->hostPortValid = ZET_TRUE;
    } else {
        ZetStringClear(&uri->hostPort);
        uri->hostPortValid = ZET_FALSE;
    }
    ZetVector_ZetPair_ZetString__ZetStringAssign(&uri->parameters, &source->parameters);
    return uri;
}

// The push stores a copy, so the temporary pair is destructed whether or not the push succeeded.
// Repeated names are accepted, and lookup then finds the earliest.
ZetBool ZetUriAddParameter(ZetUri *uri, const char *name, const char *value) {
    ZetPair_ZetString__ZetString pair;
    if (ZetPair_ZetString__ZetStringConstructCStr(&pair, name, value, uri->allocator) == nullptr)
        return ZET_FALSE;
    ZetBool added = ZetVector_ZetPair_ZetString__ZetStringPushBack(&uri->parameters, &pair);
    ZetPair_ZetString__ZetStringDestruct(&pair);
    return added;
}

// The result points into the vector's storage, so it may dangle once another parameter is added.
const ZetString *ZetUriGetParameter(const ZetUri *uri, const char *name) {
    for (const ZetPair_ZetString__ZetString *p = uri->parameters.begin; p != uri->parameters.end; ++p)
        if (ZetStringEqualCStr(&p->first, name))
            return &p->second;
    return nullptr;
}

const ZetString *ZetUriGetHostPort(ZetUri *uri) {
    if (!uri->hostPortValid) {
        // Marked built even when formatting fails: the text then stays empty.
        ZetStringAssignFormatted(&uri->hostPort, "%s:%u", ZetStringCStr(&uri->host), unsigned(uri->port));
        uri->hostPortValid = ZET_TRUE;
    }
    return &uri->hostPort;
}

// Parameters are compared position by position, so the same pairs in another order make the URIs
// unequal.
ZetBool ZetUriEqual(const ZetUri *a, const ZetUri *b) {
    return CompareNoCase(&a->scheme, &b->scheme) == 0 && ZetStringEqual(&a->user, &b->user) &&
                   CompareNoCase(&a->host, &b->host) == 0 && a->port == b->port &&
                   ZetVector_ZetPair_ZetString__ZetStringEqual(&a->parameters, &b->parameters)
               ? ZET_TRUE
               : ZET_FALSE;
}

uint32_t ZetUriHash(const ZetUri *uri) {
    // The host is hashed folded to lower case, as Equal compares it: URIs that
    // differ only in the host's case must land in one bucket.
    const char *host = ZetStringCStr(&uri->host);
    uint32_t h = 0;
    for (ZetSizeT i = 0; i < uri->host.length; ++i) {
        const char c = host[i] >= 'A' && host[i] <= 'Z' ? char(host[i] - 'A' + 'a') : host[i];
        // The signed char cast gives the same hash whether plain char is signed or not. Host "AB"
        // folds to 97 and 98 and yields 33 * 97 + 98 = 3299.
        h = 33u * h + (uint32_t)(int32_t)(signed char)c;
    }
    // Scheme and parameters do not enter the hash, so URIs that differ only there collide and are
    // told apart by ZetUriEqual.
    return h ^ ZetStringHash(&uri->user) ^ uri->port;
}

// The first part that differs decides, in the order scheme, user, host, port, parameters.
ZetBool ZetUriLess(const ZetUri *a, const ZetUri *b) {
    // Case-blind where Equal is, so URIs that Equal calls equal are equivalent.
    if (int c = CompareNoCase(&a->scheme, &b->scheme))
        return c < 0;
    if (int c = ZetStringCompare(&a->user, &b->user))
        return c < 0;
    if (int c = CompareNoCase(&a->host, &b->host))
        return c < 0;
    if (a->port != b->port)
        return a->port < b->port;
    return ZetVector_ZetPair_ZetString__ZetStringLess(&a->parameters, &b->parameters);
}

// A result equal to or above size means the text was cut; size 0 just measures it.
ZetSizeT ZetUriPrint(const ZetUri *uri, char *buffer, ZetSizeT size) {
    BufferWriter w(buffer, size);
    WriteFull(uri, w);
    return w.length();
}

ZetSizeT ZetUriPrintUserHostPort(const ZetUri *uri, char *buffer, ZetSizeT size) {
    BufferWriter w(buffer, size);
    WriteUserHostPort(uri, w);
    return w.length();
}

ZetBool ZetUriAppendToString(const ZetUri *uri, ZetString *string) {
    StringWriter w(string);
    WriteFull(uri, w);
    return w.ok() ? ZET_TRUE : ZET_FALSE;
}

ZetString *ZetUriToString(const ZetUri *uri, ZetString *string) {
    ZetStringClear(string);
    return ZetUriAppendToString(uri, string) ? string : nullptr;
}

ZetString *ZetUriFormatUserHostPort(const ZetUri *uri, ZetString *string) {
    // The string is emptied before the host is read, so it must not be one of the URI's own parts.
    ZetStringClear(string);
    StringWriter w(string);
    WriteUserHostPort(uri, w);
    return w.ok() ? string : nullptr;
}
