// The RTP module's table and lookups. The static payload types are a constant
// table; names compare in ASCII case only, whatever the locale.
#include "Rtp/ZetRtp.h"

#include <sys/socket.h>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "Stun/ZetIce.h"
#include "Stun/ZetStun.h"
#include "transport/ZetTransport.h"

// Start-up and shutdown both walk kRtpInitTable under the one counter gRtpInitCount, with the log
// categories registered last, after the layers below are up. Registration writes through the
// pointers in kRtpCategories into the four variables here, which hold the invalid value until
// then. The lookups below read only constant tables and their arguments, so they give the same
// answers whether or not the module is initialized.
ZetLogCategory gZetRtpLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetRtcpLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetRtcpFeedbackLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetRtpNackLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gRtpInitCount = 0;

// Holds the address of the category variable, since the ID itself is known only once registration
// has run.
struct RtpCategoryRow {
    ZetLogCategory *category;
    const char *name;
    const char *description;
};

// The descriptions are the system's own texts, spelling included.
constexpr RtpCategoryRow kRtpCategories[] = {
    {&gZetRtpLogCategory, "ZetRtp", "The Real-Time Transport Protocol (RTP)"},
    {&gZetRtcpLogCategory, "ZetRtcp", "The Real-Time Tranpsort Control Protocol (RTCP), ordinary traffic"},
    {&gZetRtcpFeedbackLogCategory, "ZetRtcpFeedback",
     "Real-Time Tranpsort Control Protocol (RTCP) feedback (AVPF) traffic"},
    {&gZetRtpNackLogCategory, "ZetRtpNack", "Real-Time Tranpsort Control Protocol (RTCP) NACK feedback traffic"},
};

ZetBool RtpRegisterCategories(void) {
    for (const RtpCategoryRow &row : kRtpCategories) {
        *row.category = ZetLogRegisterCategory(row.name, row.description);
        // Stops at the first failure: rows before it keep their new IDs, and rows after it are
        // left untouched.
        if (*row.category == ZET_LOG_CATEGORY_INVALID)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The category row has no undo function, so shutdown leaves the four variables as they are and a
// later registration overwrites them.
constexpr ZetInitTableEntry kRtpInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetStunInitialize, ZetStunUninitialize},
    {ZetIceInitialize, ZetIceUninitialize},
    {RtpRegisterCategories, nullptr},
};

struct StaticPayloadType {
    int32_t payloadType;
    const char *name;
    uint32_t clockRate;
    uint32_t channels;
};

// A name alone does not identify a row: DVI4 has four clock rates, and L16 at 44100 is type 10
// with two channels but 11 with one. The numbers have gaps, so the table is searched and not
// indexed.
constexpr StaticPayloadType kStaticPayloadTypes[] = {
    {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
    {14, "MPA", 90000, 1},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1}, {17, "DVI4", 22050, 1},
    {18, "G729", 8000, 1},  {25, "CelB", 90000, 1}, {26, "JPEG", 90000, 1}, {28, "nv", 90000, 1},
    {31, "H261", 90000, 1}, {32, "MPV", 90000, 1},  {33, "MP2T", 90000, 1}, {34, "H263", 90000, 1},
};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (AsciiLower(*a) != AsciiLower(*b))
            return false;
    // At least one string has ended here, so this is true only if both have: "L16" against "L16x"
    // compares the terminator with 'x' and fails.
    return *a == *b;
}

} // namespace

ZetBool ZetRtpInitialize(void) {
    return ZetInitTableInitializeCounted(kRtpInitTable, ZET_COUNTOF(kRtpInitTable), &gRtpInitCount);
}

void ZetRtpUninitialize(void) {
    ZetInitTableUninitializeCounted(kRtpInitTable, ZET_COUNTOF(kRtpInitTable), &gRtpInitCount);
}

int32_t ZetRtpGetStaticPayloadType(const char *encodingName, uint32_t clockRate, uint32_t channels) {
    if (encodingName == nullptr)
        return -1;
    if (channels == 0)
        channels = 1;
    // All three values must match. "pcmu", 8000, 0 is looked up with one channel and gives 0, a
    // valid type, so callers must test for -1 and not for zero.
    for (const StaticPayloadType &row : kStaticPayloadTypes)
        if (row.clockRate == clockRate && row.channels == channels && EqualIgnoringCase(row.name, encodingName))
            return row.payloadType;
    return -1;
}

ZetBool ZetSocketAddressIsPrivate(const ZetSocketAddress *address) {
    if (address->family != AF_INET)
        return ZET_FALSE;
    const uint8_t *a = address->address;
    // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0
    // is 16, while 32 & 0xF0 is 32. Loopback and link-local addresses do not count as private.
    const bool isPrivate = a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
    return isPrivate ? ZET_TRUE : ZET_FALSE;
}

// The result points into the vector's own storage, so it is valid only while the vector keeps its
// elements in place.
ZetTransportAddress *ZetVector_ZetTransportAddressFindDefault(const ZetVector_ZetTransportAddress *addresses) {
    if (ZetVector_ZetTransportAddressEmpty(addresses))
        return nullptr;
    for (ZetTransportAddress *a = addresses->begin; a != addresses->end; ++a)
        if (a->flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE)
            return a;
    return addresses->begin;
}
