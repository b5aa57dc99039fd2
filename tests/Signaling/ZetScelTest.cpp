// The capability description binding: documents read through a test-only root
// (the element named after the record type), exact writer output, the checked
// list instances, failure walks, and random records written, validated by
// xmllint and read back equal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Signaling/ZetScelExtension.h"
#include "ZetScelTestRandom.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// The one-record schemas of the generated test support, by record type.
template <class T> struct Scel;
// Token pasting derives both names from the record type, so SCEL_TYPE(ZetScelAddress) reads with
// ZetScelTestRandom::kZetScelAddressSchema and writes with ZetScelAddressSerialize. The primary
// template has no definition, so Parse or Write on a record type without an entry below fails to
// compile instead of picking a wrong schema. The closing semicolon comes from the place of use.
#define SCEL_TYPE(T)                                                                                                   \
    template <> struct Scel<T> {                                                                                       \
        static const ZetXsdSchema *schema() { return &ZetScelTestRandom::k##T##Schema; }                               \
        static ZetBool write(const T *r, const char *name, ZetBool compact, ZetString *out) {                          \
            return T##Serialize(r, name, nullptr, nullptr, compact, out);                                              \
        }                                                                                                              \
    }
SCEL_TYPE(ZetScelCapabilities);
SCEL_TYPE(ZetScelConnection);
SCEL_TYPE(ZetScelAddress);
SCEL_TYPE(ZetScelMasterKey);
SCEL_TYPE(ZetScelRtpExtensionHeader);
SCEL_TYPE(ZetScelReceiveSource);
SCEL_TYPE(ZetScelExtension);

// Global elements of the wrapper schemas: the record types' own names (the parse roots)
// and the names under which the writer tests write.
const char *const kWrapperElements[][3] = {
    {"ZetScelCapabilities", "Capabilities", ""}, {"ZetScelConnection", "Connection", ""},
    {"capabilities", "Capabilities", "caps"},    {"connections", "Connection", "con"},
    {"address", "Address", "addr"},              {"extHeaders", "RtpExtensionHeader", "eh"},
    {"keys", "MasterKey", "keys"},               {"sources", "Source", "src"},
    {"receiveSources", "ReceiveSource", "rxsrc"}, {"extensions", "Extension", "ext"},
    {"srtp", "Srtp", "srtp"}};

// Fixture shared by the reading, writing, failure and list tests. It brackets each test with XML
// library set-up and release, supplies the allocator the records are built from, and remembers the
// wrapper schema files so that they can be removed at the end.
class ScelBinding : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test parses without an
    // initialised library. TearDown still runs in that case.
    void SetUp() override { ASSERT_TRUE(ZetXmlInitialize()); }
    // The wrapper files are removed here and not in ExpectValid, so they also go away when a test
    // leaves early through a failed ASSERT.
    void TearDown() override {
        ZetXmlUninitialize();
        for (const std::string &f : wrappers_)
            unlink(f.c_str());
    }

    // The parser returns an untyped pointer, and the cast is right because the schema is chosen by
    // the same T. A null result means that the document was refused or an allocation failed. With
    // no allocator given the record comes from the fixture's own. The caller hands the result back
    // through Free.
    template <class T> T *Parse(const std::string &text, ZetAllocator *a = nullptr) {
        return static_cast<T *>(
            ZetXsdParserParseBuffer(text.data(), text.size(), Scel<T>::schema(), a != nullptr ? a : allocator.get()));
    }
    // Null is accepted, so callers can release the result of a refused document without a test of
    // their own. The record is returned through the allocator stored in it, which therefore has to
    // outlive it; this matters where a test parses with a local failing allocator.
    template <class T> void Free(T *r) {
        if (r != nullptr)
            ZetXsdGen::Destroy<T>(r, r->allocator);
    }
    // Writes one record under the given element name and returns the text as a std::string. A
    // failed write is reported by a non-fatal expectation, so the caller still gets whatever text
    // there is and its own comparison runs too. An empty name gives the content without a
    // surrounding element.
    template <class T> std::string Write(const T *r, const char *name, bool compact) {
        ZetString s;
        ZetStringConstructDefault(&s, allocator);
        EXPECT_TRUE(Scel<T>::write(r, name, compact ? ZET_TRUE : ZET_FALSE, &s));
        // The copy is made with the explicit length and before the destructor, since the character
        // pointer belongs to s.
        std::string text(ZetStringCStr(&s), ZetStringLength(&s));
        ZetStringDestruct(&s);
        return text;
    }

    // A no-namespace schema whose global elements have the SCEL types, as the call-signalling
    // commands would hold them: compact from the generated compact schema.
    std::string Wrapper(bool compact) {
        // The two macros must expand to string literals, because they are joined to their
        // neighbours at compile time. The import is what makes the scel: types known to the
        // elements declared below.
        std::string xsd = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:scel=\"" ZETSCEL_NAMESPACE
                          "\">\n<xs:import namespace=\"" ZETSCEL_NAMESPACE "\" schemaLocation=\"" +
                          std::string(compact ? ZET_GENERATED_DIR "/ZetScelCompact.xsd" : ZET_SCHEMA_DIR "/ZetScel.xsd") +
                          "\"/>\n";
        for (const auto &e : kWrapperElements) {
            // The third column replaces the long name in the compact schema. The row for Address
            // gives element \"address\" in the long schema and \"addr\" in the compact one. The
            // first two rows have an empty third column, so the parse roots keep their name in
            // both, and compact text written under ZetScelCapabilities can be validated as well.
            const char *name = compact && e[2][0] != '\0' ? e[2] : e[0];
            xsd += std::string("<xs:element name=\"") + name + "\" type=\"scel:" + e[1] + "\"/>\n";
        }
        xsd += "</xs:schema>\n";
        // This has to be a writable array and not a pointer to a literal, because mkstemp replaces
        // the six X characters in place. After the call it holds the real file name.
        char path[] = "/tmp/zet_scel_wrapper_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, xsd.data(), xsd.size()), ssize_t(xsd.size()));
        close(fd);
        // Recorded for TearDown. The file must stay on disk after this method returns, because
        // xmllint opens it later by the returned path.
        wrappers_.push_back(path);
        return path;
    }
    // Checks a whole batch of documents with one xmllint run against a freshly written wrapper
    // schema. A non-zero exit status fails the test and shows the tool's output. The flag must
    // match the form in which the documents were written, since the two schemas declare different
    // element names.
    void ExpectValid(const std::vector<std::string> &documents, bool compact) {
        // With nothing to check, neither the wrapper file nor the tool run is needed.
        if (documents.empty())
            return;
        auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " + Wrapper(compact));
        EXPECT_EQ(lint.first, 0) << lint.second;
    }

    // Being a member, it outlives the locals of a test body and TearDown, so records may be
    // released at any point of a test.
    ZetTestAllocator allocator;

  private:
    // Paths of the schemas written by Wrapper during the current test, one for each call.
    std::vector<std::string> wrappers_;
};

// Wraps content in the test root of the connection record. The defaults supply id, type and
// profile, so a row that is about child elements need not repeat them. A row that passes its own
// attributes replaces the whole string, which is how the row without a profile is made.
std::string Connection(const std::string &content, const std::string &attributes = "id=\"7\" type=\"video\" profile=\"AVPF\"") {
    return "<ZetScelConnection " + attributes + ">" + content + "</ZetScelConnection>";
}

// Table test: each row holds a document and either a check on the resulting record or null for a
// document that must be refused. Long and compact element names go through the same parse schema,
// so rows may mix them freely.
TEST_F(ScelBinding, ConnectionDocumentsReadIntoRecords) {
    using Check = std::function<void(const ZetScelConnection *)>;
    // These three helpers go straight to the list storage without a size or null check. They fit
    // rows whose document has the element in question; for a connection without components the
    // getter returns null and the first helper would dereference it.
    auto component = [](const ZetScelConnection *c, size_t i) { return &ZetScelConnectionGetComponent(c)->begin[i]; };
    auto address = [&](const ZetScelConnection *c) { return ZetScelComponentGetAddress(component(c, 0))->begin; };
    auto key = [](const ZetScelConnection *c) { return ZetScelSrtpGetKeys(ZetScelConnectionGetSrtp(c))->begin; };
    struct Row {
        const char *what;
        std::string document;
        Check check; // null: the document is refused
    } rows[] = {
        {"three components, long names",
         Connection("<component type=\"RTP\"/><component type=\"RTCP/AVPF\"></component><component type=\"x\"/>"),
         [&](const ZetScelConnection *c) {
             // A fatal assertion inside a lambda leaves just the lambda. That is enough to protect
             // the indexed reads below, and the loop at the end still frees the record.
             ASSERT_EQ(ZetVector_ZetScelComponentSize(&c->component), 3u);
             EXPECT_STREQ(ZetScelComponentGetTypeCStr(component(c, 0)), "RTP");
             EXPECT_STREQ(ZetScelComponentGetTypeCStr(component(c, 1)), "RTCP/AVPF");
             EXPECT_STREQ(ZetScelComponentGetTypeCStr(component(c, 2)), "x");
             // Bit 0 of presence tells whether components were read. The row without components
             // expects the same bit to be clear.
             EXPECT_EQ(c->presence & 0x1u, 0x1u);
             EXPECT_EQ(*ZetScelConnectionGetId(c), 7u);
             EXPECT_EQ(*ZetScelConnectionGetProfile(c), uint32_t(ZetScelProfile_AVPF));
         }},
        {"compact names", Connection("<comp type=\"RTP\"/><un>u</un><pw>p</pw><lite>true</lite><rcv id=\"96\" name=\"H264\"><cr>90000</cr><bnds>1</bnds><bnds>2</bnds><bnds>3</bnds><chns>2</chns><apt>97</apt></rcv>", "id=\"2\" type=\"audio\" profile=\"AVP\""),
         [&](const ZetScelConnection *c) {
             EXPECT_EQ(ZetVector_ZetScelComponentSize(&c->component), 1u);
             EXPECT_STREQ(ZetScelConnectionGetUsernameCStr(c), "u");
             EXPECT_STREQ(ZetScelConnectionGetPasswordCStr(c), "p");
             EXPECT_EQ(*ZetScelConnectionGetLite(c), ZET_TRUE);
             EXPECT_EQ(*ZetScelConnectionGetProfile(c), uint32_t(ZetScelProfile_AVP));
             const ZetScelMedia *m = ZetScelConnectionGetReceiveMedia(c)->begin;
             EXPECT_EQ(*ZetScelMediaGetClockRate(m), 90000);
             // The three separate bnds elements gather into one list of numbers, in document
             // order.
             EXPECT_EQ(std::vector<uint32_t>(m->bindings.begin, m->bindings.end), (std::vector<uint32_t>{1, 2, 3}));
             EXPECT_EQ(*ZetScelMediaGetChannels(m), 2u);
             EXPECT_EQ(*ZetScelMediaGetApt(m), 97u);
         }},
        {"no component", Connection(""),
         [](const ZetScelConnection *c) {
             // An absent list shows in three ways that must agree: size 0, a clear presence bit
             // and a null getter. The embedded vector itself can still be asked for its size.
             EXPECT_EQ(ZetVector_ZetScelComponentSize(&c->component), 0u);
             EXPECT_EQ(c->presence & 0x1u, 0u);
             EXPECT_EQ(ZetScelConnectionGetComponent(c), nullptr);
             EXPECT_EQ(ZetScelConnectionGetSrtp(c), nullptr);
         }},
        {"address conversions and kept attribute",
         Connection("<comp type=\"RTP\"><addr defaultAddr=\"TRUE\" priority=\"016\" connectionMode=\"Simultaneous Open\" "
                    "odd=\"v\"><val>10.0.0.1:5000</val></addr></comp>"),
         [&](const ZetScelConnection *c) {
             // Boolean text is read without regard to this upper-case spelling, while the
             // enumeration literals further down are refused when their case differs.
             EXPECT_EQ(*ZetScelAddressGetDefaultAddr(address(c)), ZET_TRUE);
             // The leading zero does not switch to octal: \"016\" gives 16, not 14.
             EXPECT_EQ(*ZetScelAddressGetPriority(address(c)), 16u);
             // The literal in the document contains a space, which the enumerator's name replaces
             // by an underscore.
             EXPECT_EQ(*ZetScelAddressGetConnectionMode(address(c)), uint32_t(ZetScelConnectionMode_Simultaneous_Open));
             // An undeclared attribute on an address is kept, and the getter gives its bare value.
             // The refusal rows below show that encryption, authentication, keys and properties do
             // not accept one.
             EXPECT_STREQ(ZetScelAddressGetUnparsedAttrCStr(address(c)), "v");
             EXPECT_STREQ(ZetScelAddressGetValueCStr(address(c)), "10.0.0.1:5000");
             EXPECT_EQ(ZetScelAddressGetFoundation(address(c)), nullptr);
         }},
        {"defaultAddr yes is false", Connection("<comp type=\"RTP\"><addr defaultAddr=\"yes\"><val>a</val></addr></comp>"),
         [&](const ZetScelConnection *c) { EXPECT_EQ(*ZetScelAddressGetDefaultAddr(address(c)), ZET_FALSE); }},
        {"key without identifier group", Connection("<srtp><keys><salt>s</salt><k>k</k><lt>5</lt><kdr>30</kdr></keys></srtp>"),
         [&](const ZetScelConnection *c) {
             // Without an mki element the whole group is absent: the getter returns null and bit 1
             // of presence (0x2) is clear. The elements on either side of the group, lt and kdr,
             // are read all the same.
             EXPECT_EQ(ZetScelMasterKeyGetMki(key(c)), nullptr);
             EXPECT_EQ(key(c)->presence & 0x2u, 0u);
             EXPECT_EQ(*ZetScelMasterKeyGetLifeTime(key(c)), 5u);
             EXPECT_EQ(*ZetScelMasterKeyGetKeyDerivationRate(key(c)), 30u);
         }},
        {"key with identifier group",
         Connection("<srtp><keys><salt>s</salt><key>k</key><mki>AQ==</mki><length>4</length><replayWindowSize>64</replayWindowSize></keys></srtp>"),
         [&](const ZetScelConnection *c) {
             const ZetScelMasterKeyMki *mki = ZetScelMasterKeyGetMki(key(c));
             // The mki and length elements form one optional group stored in its own record. Once
             // mki is there, length has to follow, so the row that goes from mki directly to kdr
             // is refused.
             ASSERT_NE(mki, nullptr);
             EXPECT_STREQ(ZetScelMasterKeyMkiGetMkiCStr(mki), "AQ==");
             EXPECT_EQ(*ZetScelMasterKeyMkiGetLength(mki), 4u);
             EXPECT_EQ(*ZetScelMasterKeyGetReplayWindowSize(key(c)), 64u);
             EXPECT_STREQ(ZetScelMasterKeyGetKeyCStr(key(c)), "k");
         }},
        {"header extensions with and without direction",
         Connection("<eh><uri>urn:a</uri><id>1</id></eh><extHeaders direction=\"recvonly\"><uri>urn:b</uri><id>2</id></extHeaders>"),
         [](const ZetScelConnection *c) {
             const ZetScelRtpExtensionHeader *e = ZetScelConnectionGetExtHeaders(c)->begin;
             // A missing direction reads as null instead of a default value, so callers must test
             // the pointer before reading through it. The two entries also show that eh and
             // extHeaders land in one list in document order.
             EXPECT_EQ(ZetScelRtpExtensionHeaderGetDirection(&e[0]), nullptr);
             EXPECT_EQ(*ZetScelRtpExtensionHeaderGetDirection(&e[1]), uint32_t(ZetScelDirection_recvonly));
             EXPECT_EQ(*ZetScelRtpExtensionHeaderGetId(&e[1]), 2u);
         }},
        {"mki followed by keyDerivationRate", Connection("<srtp><keys><salt>s</salt><k>k</k><mki>m</mki><kdr>3</kdr></keys></srtp>"), nullptr},
        {"profile outside its literals", Connection("", "id=\"1\" type=\"audio\" profile=\"avp\""), nullptr},
        {"connectionMode in other case", Connection("<comp type=\"RTP\"><addr connectionMode=\"passive\"><val>a</val></addr></comp>"), nullptr},
        {"direction outside its literals", Connection("<eh direction=\"both\"><uri>u</uri><id>1</id></eh>"), nullptr},
        {"missing profile", Connection("", "id=\"1\" type=\"audio\""), nullptr},
        {"undeclared attribute on encryption", Connection("<comp type=\"RTP\"><enc x=\"1\"><meth>AES</meth></enc></comp>"), nullptr},
        {"undeclared attribute on authentication", Connection("<comp type=\"RTP\"><auth x=\"1\"><meth>SHA1</meth></auth></comp>"), nullptr},
        {"undeclared attribute on keys", Connection("<srtp><keys x=\"1\"><salt>s</salt><k>k</k></keys></srtp>"), nullptr},
        {"undeclared attribute on a property", Connection("<rcv id=\"96\" name=\"a\"><prop x=\"1\"><nm>a</nm><val>b</val></prop></rcv>"), nullptr},
        {"undeclared element in encryption", Connection("<comp type=\"RTP\"><enc><meth>AES</meth><odd/></enc></comp>"), nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ZetScelConnection *c = Parse<ZetScelConnection>(row.document);
        // An empty std::function compares equal to nullptr, which marks the rows that must be
        // refused.
        if (row.check == nullptr) {
            EXPECT_EQ(c, nullptr);
        } else {
            // Fatal, because the check would dereference a null record. It ends the whole test, so
            // the rows after it are not run.
            ASSERT_NE(c, nullptr);
            row.check(c);
        }
        Free(c);
    }
}

// Reads a capabilities document that mixes long and compact names, looks at order, presence and
// kinds, then writes the extension back. The pointers taken along the way point into caps and are
// valid until it is freed.
TEST_F(ScelBinding, CapabilitiesReadExtensionsAndReceiveSourcesInOrder) {
    // The text holds an attribute and an entity on purpose. Kept content must come back as markup,
    // with &amp; still escaped, and not as decoded characters.
    const std::string kept = "<note lang=\"en\">hi &amp; bye</note>";
    ZetScelCapabilities *caps = Parse<ZetScelCapabilities>(
        "<ZetScelCapabilities><rxsrc><sid>4</sid></rxsrc><receiveSources enabled=\"false\"><sourceId>5</sourceId><p><ws><w>640</w><h>360</h></ws></p></receiveSources>"
        "<ext><body id=\"b1\"><command>go</command></body>" + kept +
        "<algorithm id=\"a1\"/></ext><bw>512</bw></ZetScelCapabilities>");
    ASSERT_NE(caps, nullptr);
    const ZetScelReceiveSource *rx = ZetScelCapabilitiesGetReceiveSources(caps)->begin;
    // The first source has no enabled attribute and reads as null, whereas the second has an
    // explicit false. The two states stay distinct, so a caller can tell \"not stated\" from
    // \"disabled\".
    EXPECT_EQ(ZetScelReceiveSourceGetEnabled(&rx[0]), nullptr);
    EXPECT_EQ(*ZetScelReceiveSourceGetSourceId(&rx[0]), 4u);
    EXPECT_EQ(*ZetScelReceiveSourceGetEnabled(&rx[1]), ZET_FALSE);
    const ZetProtocolShowParameters *p = ZetScelReceiveSourceGetParams(&rx[1]);
    // Guards the nested window size read that follows, where p/ws/w in the document becomes the
    // width.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ZetProtocolShowParametersGetWindowSize(p)->width, 640);
    EXPECT_EQ(*ZetScelCapabilitiesGetBandwidth(caps), 512u);

    const ZetVector_ZetScelCategory *entries = &ZetScelCapabilitiesGetExtensions(caps)->category;
    ASSERT_EQ(ZetVector_ZetScelCategorySize(entries), 3u);
    // Kinds in document order: body is 1, the undeclared note is 4 and algorithm is 3. The numbers
    // show that order in the list follows the document and not the kind values.
    const uint32_t kinds[] = {1, 4, 3};
    const char *names[] = {"ZETSCELCATEGORY_body", "ZETSCELCATEGORY_unparsed", "ZETSCELCATEGORY_algorithm"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries->begin[i].kind, kinds[i]);
        EXPECT_STREQ(ZetScelCategoryKindName(entries->begin[i].kind), names[i]);
    }
    EXPECT_STREQ(ZetStringCStr(ZetScelCategoryGetUnparsed(&entries->begin[1])), kept.c_str());
    EXPECT_STREQ(ZetScelBodyGetCommandCStr(ZetScelCategoryGetBody(&entries->begin[0])), "go");
    // Values on both sides of the kinds, 0 below and 5 above, get a fixed text instead of a null
    // pointer or an out-of-range read.
    EXPECT_STREQ(ZetScelCategoryKindName(0), "Unknown enum");
    EXPECT_STREQ(ZetScelCategoryKindName(5), "Unknown enum");
    // Written back, the kept element sits unchanged between the two declared entries.
    EXPECT_EQ(Write(ZetScelCapabilitiesGetExtensions(caps), "ext", true),
              "<ext><body id=\"b1\"><command>go</command></body>" + kept + "<algorithm id=\"a1\"></algorithm></ext>");
    Free(caps);
}

// Records built through the setters, written long and compact to the expected text.
TEST_F(ScelBinding, WritersGiveTheirExactText) {
    struct Row {
        const char *what;
        const char *name[2]; // long, compact
        // Builds, writes and destroys its record on each call, so the long and the compact pass do
        // not share state.
        std::function<std::string(bool compact)> write;
        std::string expected[2];
        bool valid; // the long form is a valid description
    };
    // Without withMode the setter is not called and the attribute is expected to be missing from
    // the text, not written with a default.
    auto address = [&](bool withMode, bool compact, const char *name) {
        ZetScelAddress a;
        ZetScelAddressConstructCStr(&a, "10.0.0.1:5000", allocator);
        if (withMode)
            ZetScelAddressSetConnectionMode(&a, ZetScelConnectionMode_Simultaneous_Open);
        std::string s = Write(&a, name, compact);
        ZetScelAddressDestruct(&a);
        return s;
    };
    // The profile is passed as a plain number and construction accepts one without a literal: 0
    // writes AVPF, 1 writes AVP and 5 writes an empty attribute. That last text is outside the
    // schema, so its row is left out of validation.
    auto connection = [&](uint32_t profile, bool compact, const char *name) {
        ZetScelConnection c;
        ZetScelConnectionConstructCStr(&c, 3, "audio", profile, allocator);
        std::string s = Write(&c, name, compact);
        ZetScelConnectionDestruct(&c);
        return s;
    };
    // The same header is written with direction untouched and with it set. Just the second may
    // show the attribute, even though sendrecv is a regular value of the enumeration.
    auto header = [&](bool direction, bool compact, const char *name) {
        ZetScelRtpExtensionHeader e;
        ZetScelRtpExtensionHeaderConstructCStr(&e, "urn:ietf:params:rtp-hdrext:toffset", 2, allocator);
        if (direction)
            ZetScelRtpExtensionHeaderSetDirection(&e, ZetScelDirection_sendrecv);
        std::string s = Write(&e, name, compact);
        ZetScelRtpExtensionHeaderDestruct(&e);
        return s;
    };
    auto key = [&](bool mki, bool compact, const char *name) {
        ZetScelMasterKey k;
        ZetScelMasterKeyConstructCStr(&k, "c2FsdA==", "a2V5", allocator);
        ZetScelMasterKeySetLifeTime(&k, 1000);
        // The group is a separate record that is destroyed straight after the setter, yet AQ== and
        // its length are expected in the text written later. The key therefore has to hold its own
        // copy.
        if (mki) {
            ZetScelMasterKeyMki group;
            ZetScelMasterKeyMkiConstructCStr(&group, "AQ==", 1, allocator);
            ZetScelMasterKeySetMki(&k, &group);
            ZetScelMasterKeyMkiDestruct(&group);
        }
        ZetScelMasterKeySetKeyDerivationRate(&k, 24);
        std::string s = Write(&k, name, compact);
        ZetScelMasterKeyDestruct(&k);
        return s;
    };
    Row rows[] = {
        {"address with its value only", {"address", "addr"}, [&](bool c) { return address(false, c, c ? "addr" : "address"); },
         {"<address><value>10.0.0.1:5000</value></address>", "<addr><val>10.0.0.1:5000</val></addr>"}, true},
        {"address with connectionMode 2", {"address", "addr"}, [&](bool c) { return address(true, c, c ? "addr" : "address"); },
         {"<address connectionMode=\"Simultaneous Open\"><value>10.0.0.1:5000</value></address>",
          "<addr connectionMode=\"Simultaneous Open\"><val>10.0.0.1:5000</val></addr>"}, true},
        {"profile 0", {"connections", "con"}, [&](bool c) { return connection(0, c, c ? "con" : "connections"); },
         {"<connections id=\"3\" type=\"audio\" profile=\"AVPF\"></connections>", "<con id=\"3\" type=\"audio\" profile=\"AVPF\"></con>"}, true},
        {"profile 1", {"connections", "con"}, [&](bool c) { return connection(1, c, c ? "con" : "connections"); },
         {"<connections id=\"3\" type=\"audio\" profile=\"AVP\"></connections>", "<con id=\"3\" type=\"audio\" profile=\"AVP\"></con>"}, true},
        {"profile 5 has no literal", {"connections", "con"}, [&](bool c) { return connection(5, c, c ? "con" : "connections"); },
         {"<connections id=\"3\" type=\"audio\" profile=\"\"></connections>", "<con id=\"3\" type=\"audio\" profile=\"\"></con>"}, false},
        {"header extension, direction never set", {"extHeaders", "eh"}, [&](bool c) { return header(false, c, c ? "eh" : "extHeaders"); },
         {"<extHeaders><uri>urn:ietf:params:rtp-hdrext:toffset</uri><id>2</id></extHeaders>",
          "<eh><uri>urn:ietf:params:rtp-hdrext:toffset</uri><id>2</id></eh>"}, true},
        {"header extension, direction set to sendrecv", {"extHeaders", "eh"}, [&](bool c) { return header(true, c, c ? "eh" : "extHeaders"); },
         {"<extHeaders direction=\"sendrecv\"><uri>urn:ietf:params:rtp-hdrext:toffset</uri><id>2</id></extHeaders>",
          "<eh direction=\"sendrecv\"><uri>urn:ietf:params:rtp-hdrext:toffset</uri><id>2</id></eh>"}, true},
        {"key with the identifier group", {"keys", "keys"}, [&](bool c) { return key(true, c, "keys"); },
         {"<keys><salt>c2FsdA==</salt><key>a2V5</key><lifeTime>1000</lifeTime><mki>AQ==</mki><length>1</length>"
          "<keyDerivationRate>24</keyDerivationRate></keys>",
          "<keys><salt>c2FsdA==</salt><k>a2V5</k><lt>1000</lt><mki>AQ==</mki><len>1</len><kdr>24</kdr></keys>"}, true},
        {"key without the identifier group", {"keys", "keys"}, [&](bool c) { return key(false, c, "keys"); },
         {"<keys><salt>c2FsdA==</salt><key>a2V5</key><lifeTime>1000</lifeTime><keyDerivationRate>24</keyDerivationRate></keys>",
          "<keys><salt>c2FsdA==</salt><k>a2V5</k><lt>1000</lt><kdr>24</kdr></keys>"}, true},
        {"content only under an empty name", {"", ""}, [&](bool c) { return key(false, c, ""); },
         {"<salt>c2FsdA==</salt><key>a2V5</key><lifeTime>1000</lifeTime><keyDerivationRate>24</keyDerivationRate>",
          "<salt>c2FsdA==</salt><k>a2V5</k><lt>1000</lt><kdr>24</kdr>"}, false},
        {"capabilities with two connections and a source", {"capabilities", "caps"},
         [&](bool compact) {
             ZetScelCapabilities caps;
             ZetScelCapabilitiesConstruct(&caps, allocator);
             ZetVector_ZetScelConnection list;
             ZetVector_ZetScelConnectionConstructDefault(&list, allocator);
             // The id also selects type and profile: id 1 gives audio with profile 0 (AVPF), id 2
             // gives video with profile 1 (AVP). Two differing entries let the expected text prove
             // the order.
             for (uint32_t id : {1u, 2u}) {
                 ZetScelConnection c;
                 ZetScelConnectionConstructCStr(&c, id, id == 1 ? "audio" : "video", id - 1, allocator);
                 EXPECT_TRUE(ZetVector_ZetScelConnectionPushBack(&list, &c));
                 // The list keeps its own copy, so the local record is destroyed in each pass. The
                 // same pattern repeats below, where the lists are destroyed once the capabilities
                 // have taken them.
                 ZetScelConnectionDestruct(&c);
             }
             ZetScelCapabilitiesSetConnections(&caps, &list);
             ZetVector_ZetScelConnectionDestruct(&list);
             ZetVector_ZetScelSource sources;
             ZetVector_ZetScelSourceConstructDefault(&sources, allocator);
             ZetScelSource s;
             ZetScelSourceConstructCStr(&s, 9, "video", allocator);
             ZetVector_ZetScelSourcePushBack(&sources, &s);
             ZetScelSourceDestruct(&s);
             ZetScelCapabilitiesSetSources(&caps, &sources);
             ZetVector_ZetScelSourceDestruct(&sources);
             std::string text = Write(&caps, compact ? "caps" : "capabilities", compact);
             ZetScelCapabilitiesDestruct(&caps);
             return text;
         },
         {"<capabilities><connections id=\"1\" type=\"audio\" profile=\"AVPF\"></connections>"
          "<connections id=\"2\" type=\"video\" profile=\"AVP\"></connections><sources id=\"9\" type=\"video\"></sources></capabilities>",
          "<caps><con id=\"1\" type=\"audio\" profile=\"AVPF\"></con><con id=\"2\" type=\"video\" profile=\"AVP\"></con>"
          "<src id=\"9\" type=\"video\"></src></caps>"}, true},
        {"receive source set to disabled", {"receiveSources", "rxsrc"},
         [&](bool compact) {
             ZetScelReceiveSource r;
             ZetScelReceiveSourceConstruct(&r, 4, allocator);
             // Setting false is not the same as leaving the value unset: the attribute must be
             // written as enabled=\"false\".
             ZetScelReceiveSourceSetEnabled(&r, ZET_FALSE);
             std::string text = Write(&r, compact ? "rxsrc" : "receiveSources", compact);
             ZetScelReceiveSourceDestruct(&r);
             return text;
         },
         {"<receiveSources enabled=\"false\"><sourceId>4</sourceId></receiveSources>",
          "<rxsrc enabled=\"false\"><sid>4</sid></rxsrc>"}, true},
        {"extension entries in list order", {"extensions", "ext"},
         [&](bool compact) {
             ZetScelCategory entries[3];
             ZetScelBody body;
             ZetScelBodyConstructCStr(&body, "run", "b", allocator);
             // ConstructDefault returns the entry it was given, so construction and the choice of
             // kind fit in one expression. The entry has to be constructed before a setter may
             // touch it.
             ZetScelCategorySetBody(ZetScelCategoryConstructDefault(&entries[0], allocator), &body);
             ZetScelBodyDestruct(&body);
             ZetString markup;
             // The markup is written out as it stands, so it must be well-formed by itself and
             // carry its own namespace declaration for the x prefix.
             ZetStringConstructCStr(&markup, "<x:n xmlns:x=\"urn:x\">1</x:n>", allocator);
             ZetScelCategorySetUnparsed(ZetScelCategoryConstructDefault(&entries[1], allocator), &markup);
             ZetStringDestruct(&markup);
             ZetScelAlgorithm algorithm;
             ZetScelAlgorithmConstructCStr(&algorithm, "a", allocator);
             ZetScelCategorySetAlgorithm(ZetScelCategoryConstructDefault(&entries[2], allocator), &algorithm);
             ZetScelAlgorithmDestruct(&algorithm);
             ZetScelExtension e;
             EXPECT_NE(ZetScelExtensionConstruct(&e, entries, 3, allocator), nullptr);
             std::string text = Write(&e, compact ? "ext" : "extensions", compact);
             ZetScelExtensionDestruct(&e);
             // The extension was built from copies of the entries. The array still owns its own
             // contents and is destroyed separately, after the extension.
             for (ZetScelCategory &entry : entries)
                 ZetScelCategoryDestruct(&entry);
             return text;
         },
         {"<extensions><body id=\"b\"><command>run</command></body><x:n xmlns:x=\"urn:x\">1</x:n><algorithm id=\"a\"></algorithm></extensions>",
          "<ext><body id=\"b\"><command>run</command></body><x:n xmlns:x=\"urn:x\">1</x:n><algorithm id=\"a\"></algorithm></ext>"}, true},
    };
    // Index 0 collects long texts and index 1 compact ones, the same index that selects the
    // expected text.
    std::vector<std::string> valid[2];
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (int compact = 0; compact < 2; ++compact) {
            std::string text = row.write(compact != 0);
            EXPECT_EQ(text, row.expected[compact]);
            // Both forms of a valid row are collected, so the flag decides for the compact text
            // too. The row with an empty name is left out because content without a root element
            // is not a document.
            if (row.valid)
                valid[compact].push_back(text);
        }
    }
    ExpectValid(valid[0], false);
    ExpectValid(valid[1], true);
}

// An extension needs at least one entry. Construction with count 0 returns null, and e is then not
// a constructed record, so it is not destroyed.
TEST_F(ScelBinding, ExtensionIsNeverBuiltEmpty) {
    ZetScelExtension e;
    EXPECT_EQ(ZetScelExtensionConstruct(&e, nullptr, 0, allocator), nullptr);
    ZetScelCategory entry;
    ZetScelAlgorithm algorithm;
    ZetScelAlgorithmConstructCStr(&algorithm, "a", allocator);
    ZetScelCategorySetAlgorithm(ZetScelCategoryConstructDefault(&entry, allocator), &algorithm);
    // Every allocation failing in turn gives null and leaves nothing allocated.
    for (size_t n = 0;; ++n) {
        // Raising n moves the failure to a later allocation in each pass. The loop ends with the
        // first pass in which nothing failed, so the number of allocations need not be known here.
        ZetFailAtAllocator failing(allocator, n);
        ZetScelExtension *made = ZetScelExtensionConstruct(&e, &entry, 1, failing);
        if (!failing.failed()) {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(ZetVector_ZetScelCategorySize(&e.category), 1u);
            ZetScelExtensionDestruct(&e);
            break;
        }
        // After a null result e is not destroyed, so the constructor itself has to release what it
        // had already allocated. The next pass reuses the same storage.
        EXPECT_EQ(made, nullptr) << n;
    }
    ZetScelAlgorithmDestruct(&algorithm);
    ZetScelCategoryDestruct(&entry);
}

// A description that cannot be written whole is not reported as written, and a
// document whose values cannot all be stored is not returned in part.
TEST_F(ScelBinding, FailedAllocationsNeverGiveAPartialDescription) {
    // The fixed seed gives the same generator sequence on each run, so a failing value of n can be
    // reproduced.
    std::mt19937 random(7);
    ZetScelCapabilities caps;
    ZetScelCapabilitiesConstructDefault(&caps, allocator);
    // Draws again until the record has at least two connections, so that the failure walks pass
    // through list storage and nested records. Each attempt starts from a freshly constructed
    // record, and the old one is destroyed first.
    while (ZetVector_ZetScelConnectionSize(&caps.connections) < 2) {
        ZetScelCapabilitiesDestruct(&caps);
        ZetScelCapabilitiesConstructDefault(&caps, allocator);
        ZetScelTestRandom::Fill(&caps, random, 0, true);
    }
    // Reference text from a write without failures. It uses the parse root's name, so the second
    // loop can read it back.
    const std::string whole = Write(&caps, "ZetScelCapabilities", false);
    size_t writes = 0, parses = 0;
    // The break skips the increment, so writes ends up as the number of passes in which an
    // allocation failed.
    for (size_t n = 0;; ++n, ++writes) {
        ZetFailAtAllocator failing(allocator, n);
        ZetString out;
        ZetStringConstructDefault(&out, failing);
        ZetBool ok = ZetScelCapabilitiesSerialize(&caps, "ZetScelCapabilities", nullptr, nullptr, ZET_FALSE, &out);
        // The text is compared before out is destroyed, and the failure state is saved in a local
        // for the checks that come after.
        bool failed = failing.failed();
        if (!failed) {
            EXPECT_EQ(std::string(ZetStringCStr(&out), ZetStringLength(&out)), whole);
        }
        ZetStringDestruct(&out);
        // Success and failure must match exactly: a write that lost an allocation but reports
        // success fails here, and so does one that reports failure although nothing was refused.
        EXPECT_EQ(ok, failed ? ZET_FALSE : ZET_TRUE) << n;
        if (!failed)
            break;
    }
    for (size_t n = 0;; ++n, ++parses) {
        ZetFailAtAllocator failing(allocator, n);
        ZetScelCapabilities *back = Parse<ZetScelCapabilities>(whole, failing);
        if (!failing.failed()) {
            ASSERT_NE(back, nullptr);
            EXPECT_TRUE(ZetScelCapabilitiesEqual(back, &caps));
            // Must come before the end of the pass, because the record is returned through the
            // failing allocator, which is a local of this loop.
            Free(back);
            break;
        }
        EXPECT_EQ(back, nullptr) << n;
        // Does nothing on the expected null. It releases the record if the expectation above did
        // not hold.
        Free(back);
    }
    // Guards against loops that end in their first pass and so test no failure at all. The parse
    // must have met more than ten failing allocations.
    EXPECT_GT(writes, 0u);
    EXPECT_GT(parses, 10u);
    ZetScelCapabilitiesDestruct(&caps);
}

// Random descriptions (kept undeclared content included) written long and compact
// read back equal; without kept content they validate against the schema.
TEST_F(ScelBinding, RandomDescriptionsRoundTripAndValidate) {
    std::mt19937 random(2024);
    std::vector<std::string> documents[2];
    for (int i = 0; i < 200; ++i) {
        // Each fourth record, at i = 0, 4, up to 196, is made without kept content. That gives 50
        // of the 200 for validation.
        const bool kept = i % 4 != 0;
        ZetScelCapabilities caps;
        ZetScelCapabilitiesConstructDefault(&caps, allocator);
        ZetScelTestRandom::Fill(&caps, random, 0, kept);
        for (int compact = 0; compact < 2; ++compact) {
            std::string text = Write(&caps, "ZetScelCapabilities", compact != 0);
            // Both forms are read through the same schema, so the compact text has to restore the
            // same record as the long one.
            ZetScelCapabilities *back = Parse<ZetScelCapabilities>(text);
            ASSERT_NE(back, nullptr) << text;
            EXPECT_TRUE(ZetScelCapabilitiesEqual(back, &caps)) << text;
            // Writing the record that was read back must reproduce the text character for
            // character, which also catches differences that the equality function might not see.
            EXPECT_EQ(Write(back, "ZetScelCapabilities", compact != 0), text);
            Free(back);
            if (!kept)
                documents[compact].push_back(text);
        }
        ZetScelCapabilitiesDestruct(&caps);
        // Stops at the first bad record instead of repeating similar messages for the rest. It
        // comes after the destructor, so caps is released on this path as well.
        if (HasFailure())
            return;
    }
    // Makes sure that the validation below has real input. A complete run collects 50 long
    // documents, so 40 leaves some room.
    EXPECT_GE(documents[0].size(), 40u);
    ExpectValid(documents[0], false);
    ExpectValid(documents[1], true);
}

// The list instances as the translation and call signalling use them.
TEST_F(ScelBinding, ListsGrowAndEraseAsDocumented) {
    ZetScelProperty p;
    ZetScelPropertyConstructCStr(&p, "n", "v", allocator);
    ZetVector_ZetScelProperty v;
    ZetVector_ZetScelPropertyConstructDefault(&v, allocator);
    // Expected capacity after each push: the first allocation holds 2, and a full list doubles.
    // The third push goes to 4, the fifth to 8 and the ninth to 16. The list leaves the loop with
    // 9 elements and room for 16, which the steps below rely on.
    const size_t capacities[] = {2, 2, 4, 4, 8, 8, 8, 8, 16};
    for (size_t expected : capacities) {
        ASSERT_TRUE(ZetVector_ZetScelPropertyPushBack(&v, &p));
        EXPECT_EQ(ZetVector_ZetScelPropertyCapacity(&v), expected);
    }
    // Insert at the end appends; erasing the last element returns the new end.
    ZetScelProperty *at = ZetVector_ZetScelPropertyInsert(&v, v.end, &p);
    // The new end is read after the insertion, so the returned pointer must be the added tenth
    // element.
    EXPECT_EQ(at, v.end - 1);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 10u);
    ZetScelProperty *next = ZetVector_ZetScelPropertyErase(&v, v.end - 1);
    EXPECT_EQ(next, v.end);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 9u);
    // An empty range changes nothing and returns first; the last two leave the new end.
    ZetScelProperty *first = v.begin + 3;
    EXPECT_EQ(ZetVector_ZetScelPropertyEraseRange(&v, first, first), first);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 9u);
    EXPECT_EQ(ZetVector_ZetScelPropertyEraseRange(&v, v.end - 2, v.end), v.end);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 7u);
    // Assigning to itself changes nothing; a longer list into enough capacity keeps the storage.
    ZetScelProperty *storage = v.begin;
    EXPECT_EQ(ZetVector_ZetScelPropertyAssign(&v, &v), &v);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 7u);
    ZetVector_ZetScelProperty shorter;
    ZetVector_ZetScelPropertyConstruct(&shorter, 2, &p, allocator);
    // Shrinks the list from 7 to 2 elements. The next assignment then has to construct elements
    // beyond the current size, not just overwrite existing ones.
    ZetVector_ZetScelPropertyAssign(&v, &shorter);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 2u);
    ZetVector_ZetScelProperty longer;
    ZetVector_ZetScelPropertyConstruct(&longer, 12, &p, allocator);
    ZetVector_ZetScelPropertyAssign(&v, &longer);
    // Twelve elements fit in the capacity of 16 reached above, so the start of the storage must
    // not move, even though the size went down to 2 in between.
    EXPECT_EQ(v.begin, storage);
    EXPECT_EQ(ZetVector_ZetScelPropertySize(&v), 12u);
    ZetVector_ZetScelPropertyDestruct(&longer);
    ZetVector_ZetScelPropertyDestruct(&shorter);
    ZetVector_ZetScelPropertyDestruct(&v);
    ZetScelPropertyDestruct(&p);
}

using ScelBindingDeathTest = ScelBinding;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has a second name. Each call breaks one position rule of the list functions and must end the
// process with the failed condition and the function's name.
TEST_F(ScelBindingDeathTest, PositionsOutsideAListStopTheProcess) {
    // In this style the child process starts the test binary again and runs this test from the
    // beginning up to the statement under test, so the set-up below is repeated in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZetScelAddress a;
    ZetScelAddressConstructCStr(&a, "x", allocator);
    ZetVector_ZetScelAddress v;
    ZetVector_ZetScelAddressConstruct(&v, 2, &a, allocator);
    ZetScelComponent component;
    ZetScelComponentConstructCStr(&component, "RTP", allocator);
    ZetVector_ZetScelComponent c;
    ZetVector_ZetScelComponentConstruct(&c, 1, &component, allocator);
    struct Row {
        // Wrapped in a function so that the faulty call is not made while the table is built, but
        // inside EXPECT_DEATH, in the child process.
        std::function<void()> call;
        // A regular expression searched for in the child's error output, hence the escaped
        // parentheses. Insertion allows pos equal to end while erasing needs an element there, so
        // the two conditions differ in <= and <.
        const char *message;
    } rows[] = {
        {[&] { ZetVector_ZetScelAddressInsert(&v, v.end + 1, &a); },
         "\\(pos >= x->begin\\) && \\(pos <= x->end\\).*ZetVector_ZetScelAddressInsert"},
        {[&] { ZetVector_ZetScelAddressErase(&v, v.end); },
         "\\(pos >= x->begin\\) && \\(pos < x->end\\).*ZetVector_ZetScelAddressErase"},
        {[&] { ZetVector_ZetScelAddressEraseRange(&v, v.end, v.begin); }, "first <= last.*ZetVector_ZetScelAddressEraseRange"},
        {[&] { ZetVector_ZetScelAddressEraseRange(&v, v.begin, v.end + 1); },
         "\\(first >= x->begin\\) && \\(first <= x->end\\) && \\(last >= x->begin\\) && \\(last <= x->end\\)"
         ".*ZetVector_ZetScelAddressEraseRange"},
        {[&] { ZetVector_ZetScelAddressInsertRange(&v, v.begin, v.end, v.begin); },
         "first <= last.*ZetVector_ZetScelAddressInsertRange"},
        {[&] { ZetVector_ZetScelAddressInsertN(&v, v.begin - 1, 1, &a); },
         "\\(pos >= x->begin\\) && \\(pos <= x->end\\).*ZetVector_ZetScelAddressInsertN"},
        {[&] {
             // Has no destructor call because the reversed range, from end back to begin, must
             // stop the process during construction.
             ZetVector_ZetScelAddress other;
             ZetVector_ZetScelAddressConstructRange(&other, v.end, v.begin, allocator);
         },
         "first <= last.*ZetVector_ZetScelAddressConstructRange"},
        {[&] { ZetVector_ZetScelComponentEraseRange(&c, c.begin + 1, c.begin); }, "first <= last.*ZetVector_ZetScelComponentEraseRange"},
    };
    for (const Row &row : rows) {
        // The call dies in the child, so the lists in this process are unchanged for the next row
        // and can be destroyed normally afterwards.
        EXPECT_DEATH(row.call(), row.message);
    }
    ZetVector_ZetScelComponentDestruct(&c);
    ZetScelComponentDestruct(&component);
    ZetVector_ZetScelAddressDestruct(&v);
    ZetScelAddressDestruct(&a);
}

} // namespace
