// The proxy's answer to CONNECT: a scanner that finds the response header in
// the byte stream (across reads, with a 64 KiB limit) and a parser that tells
// success, an authentication demand (scheme and decoded challenge) or failure.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetString.h"

// Authentication schemes, also the numbers the transport logs.
enum : uint32_t {
    ZET_CS_WEB_PROXY_AUTH_NONE = 1,
    ZET_CS_WEB_PROXY_AUTH_BASIC = 2,
    ZET_CS_WEB_PROXY_AUTH_NTLM = 3,
    ZET_CS_WEB_PROXY_AUTH_NEGOTIATE = 4,
};

// Scanner state kept by a connection across reads.
typedef struct ZetCsWebProxyResponseScanner {
    ZetString saved;       // bytes after "HTTP" from earlier reads
    uint32_t httpMatched;  // characters of "HTTP" matched
    uint32_t blankMatched; // characters of "\r\n\r\n" matched
    uint32_t scanned;      // bytes compared so far
} ZetCsWebProxyResponseScanner;

// Which demands the transport can answer.
typedef struct ZetCsWebProxyAuthOptions {
    ZetBool authGiven; // Basic and NTLM need configured credentials
    ZetBool ntlmUsable;
    ZetBool negotiateUsable;
} ZetCsWebProxyAuthOptions;

void ZetCsWebProxyResponseScannerConstruct(ZetCsWebProxyResponseScanner *scanner, ZetAllocator *allocator);
void ZetCsWebProxyResponseScannerDestruct(ZetCsWebProxyResponseScanner *scanner);
// Counters back to 0 and saved bytes dropped, for the next answer.
void ZetCsWebProxyResponseScannerReset(ZetCsWebProxyResponseScanner *scanner);

// Feeds one read. On completion constructs header (from "HTTP" through the
// blank line) and sets consumed to this read's bytes up to the blank line's
// end; otherwise consumed is the whole read. False when the limit is passed
// or memory runs out.
ZetBool ZetCsWebProxyTransportRecvConnectResponse(ZetCsWebProxyResponseScanner *scanner, const uint8_t *data,
                                                  ZetSizeT length, ZetBool *complete, ZetSizeT *consumed,
                                                  ZetString *header);

// Parses a complete header. True with established set when the status code
// is 200; true with scheme and challenge (constructed, possibly empty) set for
// a 407 offering a usable scheme; false otherwise.
ZetBool ZetCsWebProxyTransportParseConnectResponse(const ZetString *header, const ZetCsWebProxyAuthOptions *options,
                                                   ZetBool *established, uint32_t *scheme, ZetString *challenge,
                                                   ZetAllocator *allocator);
