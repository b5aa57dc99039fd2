// The Glix builders: each message's exact text, the stamping of numbers, every
// allocation failing in turn (its log line, nothing left behind), and xmllint
// judging the stamped messages against GLIX20.xsd.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conference-server/AppGlixClient.h"
#include "conference-server/GLIXEncoder.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// The tests compare whole documents as strings, so this opening tag has to match the writer's
// output byte for byte. Its length also serves as an offset: the stamping test expects the request
// to begin exactly at kRoot.size().
const std::string kRoot = "<GLIX20:Root xmlns:GLIX20=\"http://norvu.example/GLIX20.xsd\">";
const std::string kEnd = "</GLIX20:Root>";

// Fixture for builders that construct a message in storage supplied by the caller. Storage() hands
// out raw memory, a builder fills it, Write() turns it into text, and GlixMessageDestroy releases
// contents and storage together. When a builder returns null the storage still belongs to the
// caller and goes back through Free(). GoogleTest makes a new fixture for each test, so the
// allocator starts empty every time.
class GlixEncoderTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no builder is called on a client
    // that did not initialize.
    void SetUp() override { ASSERT_TRUE(AppGlixClientInitialize()); }
    void TearDown() override { AppGlixClientUninitialize(); }

    // Storage for a builder, from the allocator the message will be released through.
    GLIX20Message *Storage() {
        // The bytes are not constructed yet. Until a builder has succeeded on them they may only
        // be given to Free(), since GlixMessageDestroy would tear down members that do not exist.
        return static_cast<GLIX20Message *>(ZetAllocatorAllocate(allocator, sizeof(GLIX20Message)));
    }
    // The size must equal the one Storage() asked for, because deallocation is told the size
    // instead of looking it up.
    void Free(GLIX20Message *storage) { ZetAllocatorDeallocate(allocator, storage, sizeof(GLIX20Message)); }
    // As every sender writes it: qualified and compact.
    std::string Write(const GLIX20Message *message) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        // The characters are copied into a std::string before the ZetString that owns them is
        // destructed. A failed write gives "(failed)", which equals no expected document and
        // therefore shows up as an ordinary mismatch.
        std::string written =
            GlixMessageSerialize(message, ZET_TRUE, ZET_TRUE, &text) ? ZetStringCStr(&text) : "(failed)";
        ZetStringDestruct(&text);
        return written;
    }
    // Builds into fresh storage, writes, destroys; "(null)" when the builder fails.
    std::string Built(const std::function<GLIX20Message *(GLIX20Message *)> &build) {
        GLIX20Message *storage = Storage();
        GLIX20Message *message = build(storage);
        // On null the builder has not taken the storage over, so it is returned raw and nothing is
        // written or destroyed.
        if (message == nullptr) {
            Free(storage);
            return "(null)";
        }
        // Callers destroy through the returned pointer, so it has to be the storage they passed in
        // and not another block.
        EXPECT_EQ(message, storage);
        std::string written = Write(message);
        GlixMessageDestroy(message);
        return written;
    }

    ZetTestAllocator allocator;
};

// Wraps a response body in the root and Response tags, leaving the test rows to spell out only
// what differs.
std::string Response(const std::string &body) { return kRoot + "<Response>" + body + "</Response>" + kEnd; }

// Result 1 gives OK with an empty ReasonCode; 2, 3 and 4 give Error with None, Unauthorized and
// Invalid state. The values on either side, 0 and 5, also give Error but leave ReasonCode empty.
// The ReasonCode element is written in all rows, whereas ReasonText appears only when a text was
// passed.
TEST_F(GlixEncoderTest, ResponsesCarryCodeReasonAndText) {
    struct Case {
        uint32_t result;
        const char *reasonText;
        // Only the part between the Response tags. In the last row <, & and the quotes come out as
        // entities while > stays as it is, so a change to the escaping rules has to be reflected
        // here.
        std::string expected;
    } cases[] = {
        {1, nullptr, "<RequestID>7</RequestID><ResponseCode>OK</ResponseCode><ReasonCode></ReasonCode>"},
        {1, "fine", "<RequestID>7</RequestID><ResponseCode>OK</ResponseCode><ReasonCode></ReasonCode>"
                    "<ReasonText>fine</ReasonText>"},
        {2, nullptr, "<RequestID>7</RequestID><ResponseCode>Error</ResponseCode><ReasonCode>None</ReasonCode>"},
        {3, "No such user", "<RequestID>7</RequestID><ResponseCode>Error</ResponseCode>"
                            "<ReasonCode>Unauthorized</ReasonCode><ReasonText>No such user</ReasonText>"},
        {4, nullptr, "<RequestID>7</RequestID><ResponseCode>Error</ResponseCode>"
                     "<ReasonCode>Invalid state</ReasonCode>"},
        {0, nullptr, "<RequestID>7</RequestID><ResponseCode>Error</ResponseCode><ReasonCode></ReasonCode>"},
        {5, nullptr, "<RequestID>7</RequestID><ResponseCode>Error</ResponseCode><ReasonCode></ReasonCode>"},
        {2, "a<b&\"c\">", "<RequestID>7</RequestID><ResponseCode>Error</ResponseCode><ReasonCode>None</ReasonCode>"
                          "<ReasonText>a&lt;b&amp;&quot;c&quot;></ReasonText>"},
    };
    for (const Case &c : cases) {
        // The request number 7 is given to the builder directly, since a response repeats a number
        // it is told instead of being stamped later.
        EXPECT_EQ(Built([&](GLIX20Message *m) {
                      return GLIXEncoderResponseConstruct(m, 7, c.result, c.reasonText, allocator);
                  }),
                  Response(c.expected))
            << c.result;
    }
    // Built records have no selection and keep nothing.
    GLIX20Message *message = GLIXEncoderResponseConstruct(Storage(), 7, 1, nullptr, allocator);
    ASSERT_NE(message, nullptr);
    const GLIX20ResponseMessage *response = GLIX20MessageSelectionGetResponse(&message->messageSelection);
    // Null from these getters means the member is absent, which the written text alone could not
    // tell apart from a member that is present but empty.
    EXPECT_EQ(GLIX20ResponseMessageGetResponseSelection(response), nullptr);
    EXPECT_EQ(GLIX20ResponseMessageGetUnparsed(response), nullptr);
    EXPECT_EQ(GLIX20ResponseMessageGetReasonText(response), nullptr);
    GlixMessageDestroy(message);
}

// The challenge response may be set only on a response message. Requests, indications and null are
// turned down with false, and the message is left as it was.
TEST_F(GlixEncoderTest, AChallengeResponseTurnsAResponseIntoBindUserOnly) {
    GLIX20Message *message = GLIXEncoderResponseConstruct(Storage(), 12, 1, nullptr, allocator);
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(GLIXEncoderSetBindUserChallengeResponse(message, "0badc0de", allocator));
    // A second one replaces the first.
    ASSERT_TRUE(GLIXEncoderSetBindUserChallengeResponse(message, "9f86d081", allocator));
    // The full text is compared, so a leftover of the first value or a second BindUser element
    // would fail here, not just a missing new value.
    EXPECT_EQ(Write(message), Response("<RequestID>12</RequestID><ResponseCode>OK</ResponseCode><ReasonCode>"
                                       "</ReasonCode><BindUser><ChallengeResponse>9f86d081</ChallengeResponse>"
                                       "</BindUser>"));
    GlixMessageDestroy(message);

    ZetLogCapture log;
    // One request and one indication stand for the kinds that must be refused. The braced list
    // builds both before the loop body first runs.
    for (GLIX20Message *other :
         {GLIXEncoderEventSubscribeRequestConstruct(Storage(), 0, ZET_TRUE, allocator),
          GLIXEncoderRemoteControlIndicationConstruct(Storage(), "sip:a@x", "sip:b@x", 1, nullptr, nullptr,
                                                      allocator)}) {
        ASSERT_NE(other, nullptr);
        // The copy lives on the stack, so it ends with GLIX20MessageDestruct, which leaves its
        // storage alone. The original came from Storage() and needs GlixMessageDestroy.
        GLIX20Message copy;
        ASSERT_NE(GLIX20MessageConstructCopy(&copy, other), nullptr);
        const std::string before = Write(other);
        EXPECT_FALSE(GLIXEncoderSetBindUserChallengeResponse(other, "0badc0de", allocator));
        EXPECT_EQ(Write(other), before);
        // Comparing the records as well as the texts also catches a change to a member that does
        // not reach the output.
        EXPECT_TRUE(GLIX20MessageEqual(&copy, other));
        GLIX20MessageDestruct(&copy);
        GlixMessageDestroy(other);
    }
    EXPECT_FALSE(GLIXEncoderSetBindUserChallengeResponse(nullptr, "0badc0de", allocator));
    // Being called on the wrong kind of message is refused silently. That differs from a failed
    // allocation, for which the same function must log an error.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(GlixEncoderTest, RequestsAndIndicationsAreWrittenAsBuilt) {
    // The request builders take no number, so a fresh request carries 0 until
    // GLIXEncoderSetRequestId stamps it.
    const std::string request = kRoot + "<Request><RequestID>0</RequestID>";
    const std::string requestEnd = "</Request>" + kEnd;
    // The ampersand in the camera name checks that caller text is escaped on writing: cam&1
    // becomes cam&amp;1.
    EXPECT_EQ(Built([&](GLIX20Message *m) {
                  return GLIXEncoderPublishCapabilitiesRequestConstruct(m, "cam&1", allocator);
              }),
              request +
                  "<PublishCapabilities><ControllableCameraCapability><ControllableCamera><CameraIdentifier>cam&amp;1"
                  "</CameraIdentifier></ControllableCamera></ControllableCameraCapability></PublishCapabilities>" +
                  requestEnd);
    EXPECT_EQ(Built([&](GLIX20Message *m) {
                  return GLIXEncoderEventSubscribeRequestConstruct(m, GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE, ZET_TRUE,
                                                                   allocator);
              }),
              request + "<EventSubscribe><EventType>FeccEndpointUpdate</EventType><Subscribe>true</Subscribe>"
                        "</EventSubscribe>" +
                  requestEnd);
    EXPECT_EQ(Built([&](GLIX20Message *m) {
                  return GLIXEncoderEventSubscribeRequestConstruct(m, GLIX_SUBSCRIBE_CONFERENCE_INFO_UPDATE, ZET_FALSE,
                                                                   allocator);
              }),
              request + "<EventSubscribe><EventType>ConferenceInfoUpdate</EventType><Subscribe>false</Subscribe>"
                        "</EventSubscribe>" +
                  requestEnd);
    // As with requests, IndicationID is 0 until it is stamped. The source comes first and the
    // destination second, in the order of the builder's arguments.
    const std::string indication = kRoot + "<Indication><SourceUri>sip:me@example.org</SourceUri><DestinationUri>"
                                           "sip:far@example.org</DestinationUri><IndicationID>0</IndicationID>";
    // With null for both command id and data, the two elements are left out altogether instead of
    // being written empty.
    EXPECT_EQ(Built([&](GLIX20Message *m) {
                  return GLIXEncoderRemoteControlIndicationConstruct(m, "sip:me@example.org", "sip:far@example.org",
                                                                     GLIX20CameraControlType_PanLeft, nullptr, nullptr,
                                                                     allocator);
              }),
              indication + "<RemoteControl><CameraCommand><CameraContol>PanLeft</CameraContol></CameraCommand>"
                           "</RemoteControl></Indication>" +
                  kEnd);
    // With both strings given, the id is written before the data, and each is passed through as
    // text: "17" is not turned into a number.
    EXPECT_EQ(Built([&](GLIX20Message *m) {
                  return GLIXEncoderRemoteControlIndicationConstruct(m, "sip:me@example.org", "sip:far@example.org",
                                                                     GLIX20CameraControlType_ViscaCommand, "17",
                                                                     "8101060103030302FF", allocator);
              }),
              indication + "<RemoteControl><CameraCommand><CameraContol>ViscaCommand</CameraContol><CameraCommandId>17"
                           "</CameraCommandId><CameraCommandData>8101060103030302FF</CameraCommandData>"
                           "</CameraCommand></RemoteControl></Indication>" +
                  kEnd);
}

// Kinds 0 and 1 are accepted in the other tests. This one takes the first value beyond them and
// the largest uint32_t, and both must give null while leaving the storage to the caller, which
// Built() then frees.
TEST_F(GlixEncoderTest, AnUnknownEventKindIsRefusedAtOnce) {
    ZetLogCapture log;
    for (uint32_t kind : {2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Built([&](GLIX20Message *m) {
                      return GLIXEncoderEventSubscribeRequestConstruct(m, kind, ZET_TRUE, allocator);
                  }),
                  "(null)");
    }
    const auto entries = log.entries();
    // Two refused calls must give exactly two entries, so a refusal may not log again further
    // down.
    ASSERT_EQ(entries.size(), 2u);
    for (const ZetLogCapture::Entry &e : entries) {
        EXPECT_EQ(e.level, ZET_LOG_LEVEL_ERROR);
        EXPECT_EQ(e.category, "AppGlix");
        // The log entry is expected to hold the bare file name, without a directory.
        EXPECT_EQ(e.file, "GLIXEncoder.cpp");
        EXPECT_EQ(e.function, "GLIXEncoderEventSubscribeRequestConstruct");
        EXPECT_EQ(e.message, "Unknown event requested to subscribe");
    }
}

// Each setter returns true only for its own kind of message. For another kind or null it returns
// false, and the written text of the other messages must stay the same.
TEST_F(GlixEncoderTest, NumbersAreStampedIntoTheirOwnKindOnly) {
    GLIX20Message *request = GLIXEncoderPublishCapabilitiesRequestConstruct(Storage(), "c", allocator);
    GLIX20Message *indication =
        GLIXEncoderRemoteControlIndicationConstruct(Storage(), "s", "d", 2, nullptr, nullptr, allocator);
    GLIX20Message *response = GLIXEncoderResponseConstruct(Storage(), 3, 1, nullptr, allocator);
    ASSERT_TRUE(request != nullptr && indication != nullptr && response != nullptr);
    // Both texts are taken before the first stamping call, so they show whether a refused call
    // changed anything.
    const std::string indicationBefore = Write(indication), responseBefore = Write(response);
    // 4000000000 lies above the largest signed 32-bit value, 2147483647, so treating the number as
    // signed anywhere on the way would print it wrongly.
    EXPECT_TRUE(GLIXEncoderSetRequestId(request, 4000000000u));
    EXPECT_FALSE(GLIXEncoderSetRequestId(indication, 5));
    EXPECT_FALSE(GLIXEncoderSetRequestId(response, 5));
    EXPECT_FALSE(GLIXEncoderSetRequestId(nullptr, 5));
    EXPECT_EQ(Write(indication), indicationBefore);
    EXPECT_EQ(Write(response), responseBefore);
    // Expecting the match at kRoot.size() demands more than finding it somewhere: the request must
    // follow the root tag directly, with nothing in between.
    EXPECT_EQ(Write(request).find("<Request><RequestID>4000000000</RequestID><PublishCapabilities>"),
              kRoot.size());
    // Taken again after the request was stamped, so the baseline already holds 4000000000 and only
    // an effect of the indication setter could alter it.
    const std::string requestBefore = Write(request);
    EXPECT_TRUE(GLIXEncoderSetIndicationId(indication, 9));
    EXPECT_FALSE(GLIXEncoderSetIndicationId(request, 9));
    EXPECT_FALSE(GLIXEncoderSetIndicationId(response, 9));
    EXPECT_FALSE(GLIXEncoderSetIndicationId(nullptr, 9));
    EXPECT_EQ(Write(request), requestBefore);
    EXPECT_EQ(Write(response), responseBefore);
    EXPECT_NE(Write(indication).find("<IndicationID>9</IndicationID>"), std::string::npos);
    GlixMessageDestroy(request);
    GlixMessageDestroy(indication);
    GlixMessageDestroy(response);
}

// Fails each allocation of a builder in turn: every failure returns null (false),
// logs one ERROR of the builder, and frees all but the caller's storage. Returns the
// texts in the order the steps failed, repeats of one step folded.
struct Builder {
    // Must be the exact function name, as it is compared with the function field of the log entry.
    // It also picks out the one builder that needs a finished response to work on.
    const char *name;
    // Returns true when the builder succeeded. The allocator is a parameter so that the test can
    // pass the failing one instead of the fixture's.
    std::function<bool(GLIX20Message *, ZetAllocator *)> run;
    std::vector<std::string> texts;
};

// Each builder is run again and again with the failure moved one allocation further, until a run
// completes without meeting it. At that point all of its allocations have failed once, and the
// collected texts must equal the listed ones in order.
TEST_F(GlixEncoderTest, EveryFailingAllocationIsLoggedAndLeavesNothing) {
    const Builder builders[] = {
        {"GLIXEncoderResponseConstruct",
         [](GLIX20Message *m, ZetAllocator *a) { return GLIXEncoderResponseConstruct(m, 5, 3, "why", a) != nullptr; },
         {"Response message construct failed", "MessageSelection construct failed for response",
          "Message construct failed for response"}},
        {"GLIXEncoderSetBindUserChallengeResponse",
         [](GLIX20Message *m, ZetAllocator *a) { return GLIXEncoderSetBindUserChallengeResponse(m, "c0ffee", a) != 0; },
         {"Could not set challenge response", "Failed to construct BindUser selection",
          "Failed to set BindUser selection"}},
        {"GLIXEncoderPublishCapabilitiesRequestConstruct",
         [](GLIX20Message *m, ZetAllocator *a) {
             return GLIXEncoderPublishCapabilitiesRequestConstruct(m, "camera", a) != nullptr;
         },
         {"ControllableCameraType construct failed", "ControllableCameraCapabilityType construct failed",
          "PublishCapabilitySelectionConstructControllableCameraCapability construct failed",
          "PublishCapabilitiesRequest construct failed", "Request selection construct failed for PublishCapabilities",
          "Request message construct failed for PublishCapabilities",
          "MessageSelection construct failed for PublishCapabilitiesRequest",
          "Message construct failed for PublishCapabilitiesRequest"}},
        // Numbers and flags only: nothing to allocate, nothing to fail.
        {"GLIXEncoderEventSubscribeRequestConstruct",
         [](GLIX20Message *m, ZetAllocator *a) {
             // As nothing is allocated, the very first round ends without a failure, and the list
             // of seen texts stays empty like the expected one.
             return GLIXEncoderEventSubscribeRequestConstruct(m, 1, ZET_TRUE, a) != nullptr;
         },
         {}},
        {"GLIXEncoderRemoteControlIndicationConstruct",
         [](GLIX20Message *m, ZetAllocator *a) {
             // Both optional strings are given here. With null the steps that construct them could
             // not fail, and their two log texts would go untested.
             return GLIXEncoderRemoteControlIndicationConstruct(m, "sip:a@x", "sip:b@x", 3, "id", "data", a) != nullptr;
         },
         {"CameraCommandId construct failed for RemoteControl", "CameraCommandData construct failed for RemoteControl",
          "Indication construct failed for RemoteControl", "Indication selection construct failed for RemoteControl",
          "Indication message construct failed for RemoteControl",
          "MessageSelection construct failed for RemoteControlIndication",
          "Message construct failed for RemoteControlIndication"}},
    };
    for (const Builder &b : builders) {
        std::vector<std::string> seen;
        // There is no upper bound on purpose; the loop leaves by the break below once failAt has
        // passed the builder's last allocation.
        for (size_t failAt = 0;; ++failAt) {
            ZetFailAtAllocator failing(allocator);
            // Taken from the fixture's allocator and not from the failing one, so the storage
            // itself can never be the allocation that fails.
            GLIX20Message *storage = Storage();
            // The challenge response changes a response built beforehand, from the same allocator.
            const bool onResponse = std::string(b.name) == "GLIXEncoderSetBindUserChallengeResponse";
            // For the other builders the first operand is already true and nothing is built here,
            // which leaves their storage raw as they expect it.
            ASSERT_TRUE(!onResponse || GLIXEncoderResponseConstruct(storage, 5, 1, nullptr, failing) != nullptr);
            // Armed only after the prepared response exists, so that the failure falls into the
            // builder under test and not into its preparation.
            failing.failAfter(failAt);
            ZetLogCapture log;
            const bool built = b.run(storage, failing);
            // No allocation failed, so the builder must have succeeded, and the finished message
            // is destroyed whole.
            if (!failing.failed()) {
                EXPECT_TRUE(built) << b.name;
                GlixMessageDestroy(storage);
                break;
            }
            EXPECT_FALSE(built) << b.name << " at " << failAt;
            const auto entries = log.entries();
            // Exactly one entry: the step that failed reports, and the cleanup after it adds
            // nothing. Asserting the count also guards the access to entries[0].
            ASSERT_EQ(entries.size(), 1u) << b.name << " at " << failAt;
            EXPECT_EQ(entries[0].level, ZET_LOG_LEVEL_ERROR);
            EXPECT_EQ(entries[0].category, "AppGlix");
            EXPECT_EQ(entries[0].function, b.name);
            // One step can make several allocations and then reports the same text for each. Only
            // the previous text is compared, so one that came back after a different text would be
            // recorded again and break the expected order.
            if (seen.empty() || seen.back() != entries[0].message)
                seen.push_back(entries[0].message);
            // After a failed challenge response the message is still a complete response and needs
            // a full destroy. After a failed construct there is only raw storage.
            if (onResponse)
                GlixMessageDestroy(storage);
            else
                Free(storage);
            // Checked after the storage is released, so any block still counted was left behind by
            // the failed builder.
            EXPECT_EQ(allocator.liveBlocks(), 0u) << b.name << " at " << failAt;
        }
        EXPECT_EQ(seen, b.texts) << b.name;
    }
}

// Collects one document for each variant the builders can produce and has xmllint check them all
// together at the end.
TEST_F(GlixEncoderTest, StampedMessagesValidateAgainstTheSchema) {
    std::vector<std::string> documents;
    // Takes over the message: it is stamped, written and destroyed here. Both setters are called
    // without asking for the kind, which works because the one that does not fit returns false and
    // changes nothing. The ASSERT leaves only this lambda, so the test goes on with the remaining
    // messages.
    auto keep = [&](GLIX20Message *message) {
        ASSERT_NE(message, nullptr);
        GLIXEncoderSetRequestId(message, 1);
        GLIXEncoderSetIndicationId(message, 2);
        documents.push_back(Write(message));
        GlixMessageDestroy(message);
    };
    // Covers the known results 1 to 4 and the unknown 0 and 5. Odd results get a text with markup
    // characters and even ones get none, so both forms of the response reach the schema.
    for (uint32_t result = 0; result <= 5; ++result)
        keep(GLIXEncoderResponseConstruct(Storage(), 3, result, result % 2 ? "text <&>" : nullptr, allocator));
    GLIX20Message *bind = GLIXEncoderResponseConstruct(Storage(), 3, 1, nullptr, allocator);
    ASSERT_TRUE(GLIXEncoderSetBindUserChallengeResponse(bind, "00ff", allocator));
    keep(bind);
    keep(GLIXEncoderPublishCapabilitiesRequestConstruct(Storage(), "camera 1", allocator));
    keep(GLIXEncoderEventSubscribeRequestConstruct(Storage(), 0, ZET_TRUE, allocator));
    keep(GLIXEncoderEventSubscribeRequestConstruct(Storage(), 1, ZET_FALSE, allocator));
    for (GLIX20CameraControlType control = GLIX20CameraControlType_TiltDown;
         control <= GLIX20CameraControlType_PanRight; ++control) {
        // Only the VISCA command is sent with an id and data; the other controls are written
        // without these two elements.
        const bool visca = control == GLIX20CameraControlType_ViscaCommand;
        keep(GLIXEncoderRemoteControlIndicationConstruct(Storage(), "sip:a@example.org", "sip:b@example.org", control,
                                                         visca ? "1" : nullptr, visca ? "81010604FF" : nullptr,
                                                         allocator));
    }
    // The command is joined from adjacent string literals, so ZET_SCHEMA_DIR has to expand to a
    // literal itself. xmllint exits with 0 only if it accepts the documents, and its output is
    // shown otherwise.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " ZET_SCHEMA_DIR "/GLIX20.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
}

} // namespace
