// Signalling endpoint addresses: scheme ":" [user "@"] host [":" port] followed
// by ";" name "=" value per parameter. Every part lives in the URI's allocator.
// A URI is a value without locks; ZetUriGetHostPort changes it on first use.
#pragma once

#include "Os/ZetStringContainers.h"

typedef struct ZetUri {
    ZetString scheme;
    ZetString user; // empty when there is none
    ZetString host;
    uint32_t port; // 0: no port
    ZetString hostPort; // "host:port", built on first request
    ZetBool hostPortValid;
    ZetVector_ZetPair_ZetString__ZetString parameters; // in the order given; names may repeat
    ZetAllocator *allocator;
} ZetUri;

// NULL, holding nothing, when a part cannot be made. user may be NULL.
ZetUri *ZetUriConstruct(ZetUri *uri, const char *scheme, const char *user, const char *host, uint32_t port,
                        ZetAllocator *allocator);
// Parses the text form; NULL for texts of 256 characters or more, texts
// without ':' and failures to make a part. Ports are decimal.
ZetUri *ZetUriConstructCStr(ZetUri *uri, const char *text, ZetAllocator *allocator);
// Scheme "scip" / "cmcp" with the parameter "transport"; NULL on any failure.
ZetUri *ZetUriConstructScip(ZetUri *uri, const char *user, const char *host, uint32_t port, const char *transport,
                            ZetAllocator *allocator);
ZetUri *ZetUriConstructCmcp(ZetUri *uri, const char *user, const char *host, uint32_t port, const char *transport,
                            ZetAllocator *allocator);
// Deep copy with the source's allocator, or NULL.
ZetUri *ZetUriConstructCopy(ZetUri *uri, const ZetUri *source);
void ZetUriDestruct(ZetUri *uri);
// A part whose assignment fails keeps its former value; returns uri.
ZetUri *ZetUriAssign(ZetUri *uri, const ZetUri *source);

ZetBool ZetUriAddParameter(ZetUri *uri, const char *name, const char *value);
// The value of the first parameter named exactly name, or NULL.
const ZetString *ZetUriGetParameter(const ZetUri *uri, const char *name);
// "host:port" (port 0 printed as 0), owned by the URI.
const ZetString *ZetUriGetHostPort(ZetUri *uri);

// Scheme and host ignore ASCII case; user, port and parameters are exact.
ZetBool ZetUriEqual(const ZetUri *a, const ZetUri *b);
// Host and user hashes xor port; the host's case counts here.
uint32_t ZetUriHash(const ZetUri *uri);
ZetBool ZetUriLess(const ZetUri *a, const ZetUri *b);

// Write as much of the text as fits (always terminated when size > 0) and
// return the length the whole text needs, as snprintf does.
ZetSizeT ZetUriPrint(const ZetUri *uri, char *buffer, ZetSizeT size);
ZetSizeT ZetUriPrintUserHostPort(const ZetUri *uri, char *buffer, ZetSizeT size);
// ZET_FALSE when the string cannot grow (it then holds part of the text).
ZetBool ZetUriAppendToString(const ZetUri *uri, ZetString *string);
// Empties the string, then appends the full text; returns the string.
ZetString *ZetUriToString(const ZetUri *uri, ZetString *string);
// Sets the string to [user "@"] host [":" port]; returns the string.
ZetString *ZetUriFormatUserHostPort(const ZetUri *uri, ZetString *string);

ZET_ELEMENT_RECORD(ZetUri);
ZET_DECLARE_VECTOR(ZetUri);
