// A conference data document as the router sends it in the conference's generic
// data: any bytes, through ZetCsConfDataMessageCreateFromXml, every table and entry
// getter over what parsed, and the document written back, which must read back
// equal. Leaks are caught by the sanitizer build's leak checker.
#include <cstdlib>

#include "ZetFuzzDocuments.h"
#include "Os/ZetMemory.h"
#include "conference-server/ZetCsConfDataMessage.h"
#include "xml/ZetXsdParser.h"

namespace {

// Reads the length and the first character, and takes null as zero. "cam" gives 3 + 1 = 4, while
// an empty string gives 0.
size_t Touch(const ZetString *s) { return s != nullptr ? ZetStringLength(s) + size_t(*ZetStringCStr(s) != 0) : 0; }

// Walks the four tables in turn and folds each value read into one number. The sum has no meaning
// of its own; it only gives the reads a use.
size_t ReadEverything(const ZetCsConfDataParserMessage *m) {
    size_t sum = ZetCsConfDataMessageGetType(m);
    ZetBool full = ZET_FALSE;
    ZetCsConfDataParserItemType info = 0;
    // These pointers are shared by all the loops and start unset, so they may be read only after a
    // getter has returned success and filled them.
    const ZetString *a, *b, *c, *d, *e, *f, *g, *h;
    ZetCsConfDataCameraList *cameras;
    // The table getter runs only if the getter for the full flag succeeded, and the same holds for
    // the other three tables. In a camera entry, g goes through the status conversion instead of
    // Touch, so that lookup meets arbitrary text as well.
    if (ZetCsConfDataMessageGetCameraTableFull(m, &full) && ZetCsConfDataMessageGetCameraTable(m, &cameras))
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageCameraListGetSize(cameras); ++i)
            if (ZetCsConfDataMessageCameraListGet(cameras, i, &info, &a, &b, &c, &d, &e, &f, &g, &h))
                sum += info + Touch(a) + Touch(b) + Touch(c) + Touch(d) + Touch(e) + Touch(f) +
                       ZetCsConfDataCameraStatusFromString(g) + Touch(h);
    ZetCsConfDataRecorderList *recorders;
    if (ZetCsConfDataMessageGetRecorderTableFull(m, &full) && ZetCsConfDataMessageGetRecorderTable(m, &recorders))
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageRecorderListGetSize(recorders); ++i)
            if (ZetCsConfDataMessageRecorderListGet(recorders, i, &info, &a, &b, &c, &d, &e, &f, &g, &h))
                sum += info + Touch(a) + Touch(b) + Touch(c) + Touch(d) + Touch(e) + Touch(f) + Touch(g) + Touch(h);
    ZetCsConfDataParticipantList *participants;
    if (ZetCsConfDataMessageGetParticipantTableFull(m, &full) &&
        ZetCsConfDataMessageGetParticipantTable(m, &participants)) {
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageParticipantListGetSize(participants); ++i) {
            // Numbers and flags come back as pointers, so that a missing value can be told from
            // zero. Each is tested before it is read, and a missing one adds nothing.
            const uint32_t *clientType, *clearance, *job;
            const ZetBool *video, *audio, *share;
            if (ZetCsConfDataMessageParticipantListGet(participants, i, &info, &a, &b, &c, &clientType, &clearance,
                                                       &job, &video, &audio, &share, &d))
                sum += info + Touch(a) + Touch(b) + Touch(c) + Touch(d) + (clientType ? *clientType : 0) +
                       (clearance ? *clearance : 0) + (job ? *job : 0) + (video ? *video : 0) +
                       (audio ? *audio : 0) + (share ? *share : 0);
        }
    }
    ZetCsConfDataRouterList *routers;
    if (ZetCsConfDataMessageGetRouterTableFull(m, &full) && ZetCsConfDataMessageGetRouterTable(m, &routers)) {
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageRouterListGetSize(routers); ++i) {
            // A router entry has five rules, each paired with an age, and either half of a pair
            // may be null. Ages are signed and are converted to size_t before adding, so an age of
            // -1 wraps and lowers the sum by one, which is well defined for unsigned arithmetic.
            const ZetCsConfDataParserOnJoinType *rule[5];
            const int64_t *age[5];
            if (ZetCsConfDataMessageRouterListGet(routers, i, &info, &a, &rule[0], &age[0], &rule[1], &age[1],
                                                  &rule[2], &age[2], &rule[3], &age[3], &rule[4], &age[4]))
                for (int r = 0; r < 5; ++r)
                    sum += (rule[r] ? *rule[r] : 0) + size_t(age[r] ? *age[r] : 0);
        }
    }
    return sum;
}

// Fits the parser to the signature the round trip calls. The allocator goes unused because
// ZetCsConfDataMessageCreateFromXml takes none.
ZetCsConfDataParserMessage *Parse(const void *text, ZetSizeT length, ZetAllocator *) {
    return ZetCsConfDataMessageCreateFromXml(text, length);
}
// The encoder has no use for the two flags, so they are ignored. The local string is filled by the
// encoder, and when that fails the function returns without destructing it.
ZetBool Write(const ZetCsConfDataParserMessage *message, ZetBool, ZetBool, ZetString *text) {
    ZetString written;
    if (ZetCsConfDataMessageEncodeToXml(&written, message) == nullptr)
        return ZET_FALSE;
    // The outcome is kept in a variable so that the local string is destructed whether or not the
    // assignment worked; returning directly would leak it.
    const ZetBool ok = ZetStringAssign(text, &written) != nullptr ? ZET_TRUE : ZET_FALSE;
    ZetStringDestruct(&written);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Initialization runs once per process, and a failure makes every later input return at once.
    static const bool up = ZetXmlInitialize();
    if (!up)
        return 0;
    ZetCsConfDataParserMessage *message = ZetCsConfDataMessageCreateFromXml(data, size);
    if (message != nullptr) {
        // Storing the result in a volatile keeps the getter calls from being optimized away.
        volatile size_t sink = ReadEverything(message);
        (void)sink;
        // ReadEverything returns only a number, so no pointer obtained from the getters is still
        // in use when the message goes.
        ZetCsConfDataMessageDelete(message);
    }
    // The round trip starts again from the raw bytes and shares nothing with the message deleted
    // above.
    ZetFuzzDocumentRoundTrip<ZetCsConfDataParserMessage>(data, size, ZetAllocatorGetDefault(), Parse, Write,
                                                         ZetCsConfDataParserMessageEqual, ZetCsConfDataMessageDelete);
    return 0;
}
