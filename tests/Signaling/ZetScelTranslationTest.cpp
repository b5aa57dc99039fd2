// The translation both ways: the model's edge cases written to exact text and
// read from text, refusals of what a peer must not send, a realistic round trip
// through text, base64 keys against OpenSSL, and keys carried in text driving
// two libsrtp2 sessions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Signaling/ZetScelTranslation.h"
#include "ZetScelTestRandom.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetTransportAddress.h"
#include "transport/ZetTransportTestSupport.h"

namespace {

// A registered transport with nothing but its name: addresses are socket addresses.
struct NamedTransport {
    // The table starts zeroed, so every hook of the plug-in is null except what a test fills in.
    // It must be declared before object, which takes its address.
    ZetTransportPlugIn table{};
    // This points into the same struct, so a copied NamedTransport would still refer to the table
    // of the one it was copied from. Keep instances where they were built for as long as a manager
    // or an address uses them.
    ZetTransport object = &table;
    explicit NamedTransport(const char *name) { table.typeName = name; }
};

// Shared ground for the tests: a manager that knows exactly two transports, UDP and TCP, so any
// other name in a description has nothing to resolve to. Write and Read are the two directions,
// and both go through real text rather than handing the intermediate records across.
class ScelTranslation : public ::testing::Test {
  protected:
    // The XML library has to be up before any text is parsed. The manager is built before the two
    // registrations because they are stored in it, and the ASSERT forms end the set-up at the
    // first step that does not succeed.
    void SetUp() override {
        ASSERT_TRUE(ZetXmlInitialize());
        ASSERT_NE(ZetTransportManagerConstruct(&manager, allocator), nullptr);
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(&manager, &udp.object));
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(&manager, &tcp.object));
    }
    // Undoes SetUp in reverse. The manager goes first, while the transports registered in it are
    // still alive as members of the fixture.
    void TearDown() override {
        ZetTransportManagerDestruct(&manager);
        ZetXmlUninitialize();
    }

    // The model written as description text (long form, or compact).
    std::string Write(const ZetCapabilities *c, bool compact = false) {
        // Works in two steps: the model becomes a tree of description records, then the tree is
        // serialized into one string. Both intermediates draw on the test allocator, so they are
        // destructed before returning.
        ZetScelCapabilities scel;
        EXPECT_NE(ZetScelCapabilitiesConstructFromGeneric(&scel, c, allocator), nullptr);
        ZetString out;
        ZetStringConstructDefault(&out, allocator);
        EXPECT_TRUE(ZetScelCapabilitiesSerialize(&scel, "ZetScelCapabilities", nullptr, nullptr,
                                                 compact ? ZET_TRUE : ZET_FALSE, &out));
        // The text is copied out by length before the ZetString that owns it is destructed.
        std::string text(ZetStringCStr(&out), ZetStringLength(&out));
        ZetStringDestruct(&out);
        ZetScelCapabilitiesDestruct(&scel);
        return text;
    }
    // Description text read into the model; false when the text or the translation is refused.
    bool Read(const std::string &text, ZetCapabilities *c) {
        // The parser hands back a record allocated from the test allocator, which this function
        // then owns. Null means that the text itself was refused, before any translation took
        // place.
        auto *scel = static_cast<ZetScelCapabilities *>(ZetXsdParserParseBuffer(
            text.data(), text.size(), &ZetScelTestRandom::kZetScelCapabilitiesSchema, allocator));
        if (scel == nullptr)
            return false;
        // The parsed tree is destroyed whatever the outcome, so the model cannot depend on it
        // afterwards. When the result is false, c has not been constructed and callers must not
        // destruct it.
        const bool ok = ZetCapabilitiesConstructFromScel(c, scel, &manager, allocator) != nullptr;
        ZetXsdGen::Destroy<ZetScelCapabilities>(scel, allocator);
        return ok;
    }

    // Members are destroyed from the bottom up, so the transports go before the manager's storage
    // and the allocator outlives both. TearDown has already destructed the manager's contents by
    // then.
    ZetLogCapture log;
    ZetTransportModuleUp module;
    ZetTestAllocator allocator;
    ZetTransportManager manager;
    NamedTransport udp{"UDP"}, tcp{"TCP"};
};

// The small builders below nest: Keys and Candidate go through Connection, which goes through
// Caps. A row therefore spells out only the fragment it is about, and the rest of the document is
// known to be acceptable.
std::string Caps(const std::string &content) {
    return "<ZetScelCapabilities>" + content + "</ZetScelCapabilities>";
}
// The connection is fixed as id 1 and audio. Content is pasted in unescaped, so callers pass
// finished markup.
std::string Connection(const std::string &content, const char *profile = "AVPF") {
    return Caps(std::string("<connections id=\"1\" type=\"audio\" profile=\"") + profile + "\">" + content +
                "</connections>");
}
// The attributes are inserted as they stand and must bring their own quotes. An empty string gives
// an address without a transport, which one of the rows relies on.
std::string Candidate(const std::string &attributes, const char *value = "10.0.0.1:5000") {
    return Connection("<component type=\"RTP\"><address " + attributes + "><value>" + value +
                      "</value></address></component>");
}
std::string Keys(const std::string &keys) { return Connection("<srtp>" + keys + "</srtp>"); }
std::string Key(const char *salt, const char *key) {
    return std::string("<keys><salt>") + salt + "</salt><key>" + key + "</key></keys>";
}
// Base64 writes 4 characters for each started group of 3 bytes: 14 bytes make 5 groups, so 20
// characters ending in one padding sign, and 16 bytes make 6 groups, so 24 characters ending in
// two.
const char kSalt14[] = "AAECAwQFBgcICQoLDA0="; // bytes 0..13
const char kKey16[] = "AAECAwQFBgcICQoLDA0ODw=="; // bytes 0..15

// Returns the first element without checking that there is one, so it suits only descriptions that
// are known to hold a connection. FirstComponent makes the same assumption about components.
ZetConnection *Only(ZetCapabilities *c) { return c->connections.begin; }
ZetComponent *FirstComponent(ZetCapabilities *c) { return Only(c)->components.begin; }

// Each row fills a default model through a function, and the test compares the complete text.
// Attribute order, element order and everything that is left out are therefore part of the
// expectation.
TEST_F(ScelTranslation, ModelEdgeCasesWriteTheirText) {
    using Build = std::function<void(ZetCapabilities *, ZetAllocator *)>;
    // Returns a function that adds one connection when the row is run. Everything is captured by
    // value because the profile and the extra step are parameters, which are gone by the time the
    // returned function is called.
    auto connection = [](uint32_t profile, std::function<void(ZetConnection *, ZetAllocator *)> more = nullptr) {
        return [=](ZetCapabilities *c, ZetAllocator *a) {
            ZetConnection k;
            ZetConnectionConstruct(&k, 1, ZET_MEDIA_TYPE_AUDIO, profile, a);
            // Set on every connection built here, although no expected text mentions it. This is
            // how the rows show that the flag does not reach the description.
            k.lite = ZET_TRUE;
            if (more)
                more(&k, a);
            // The vector keeps its own copy, which is why k can be destructed straight away and
            // the connection still appears in the text written later.
            ZetVector_ZetConnectionPushBack(&c->connections, &k);
            ZetConnectionDestruct(&k);
            // The push above is given only the vector, so the flag that marks the list as present
            // has to be set separately. The other lists in this test follow the same pattern.
            c->connectionsPresent = ZET_TRUE;
        };
    };
    // Builds a connection with one RTP component and one UDP candidate, and lets the row adjust
    // the candidate before it is added. The adjustment is captured by value because the parameter
    // no longer exists when the row is built, while the transport belongs to the fixture and can
    // be reached by reference.
    auto candidate = [&](std::function<void(ZetTransportAddress *)> set) {
        return connection(2, [&, set](ZetConnection *k, ZetAllocator *a) {
            ZetComponent component;
            ZetComponentConstruct(&component, ZET_COMPONENT_TYPE_RTP, nullptr, a);
            ZetTransportAddress t;
            // The length is passed explicitly: 8 characters of address, the colon and 4 digits of
            // port make 13.
            ZetTransportAddressConstructFromString(&t, &udp.object, "10.0.0.1:5000", 13);
            set(&t);
            ZetComponentAddAddress(&component, &t);
            ZetTransportAddressDestruct(&t);
            ZetConnectionAddComponent(k, &component);
            ZetComponentDestruct(&component);
        });
    };
    // The two uses mark the values that count as defaults. With channels 1 and clock rate 0
    // neither element is written; with 2 and 8000 both are, the clock rate first.
    auto format = [&](uint32_t channels, uint32_t clockRate) {
        return connection(2, [=](ZetConnection *k, ZetAllocator *a) {
            ZetMedia m;
            ZetMediaConstruct(&m, 0, "PCMU", a);
            m.channels = channels;
            m.clockRate = clockRate;
            ZetVector_ZetMediaPushBack(&k->receiveMedia, &m);
            ZetMediaDestruct(&m);
            k->receiveMediaPresent = ZET_TRUE;
        });
    };
    const std::string audio = "<connections id=\"1\" type=\"audio\" profile=\"";
    // The expected strings also pin down defaults: a bandwidth of 0 is still written, while a list
    // that is marked present but holds nothing leaves no trace. Of the profile numbers tried, 2
    // gives AVPF, and both 1 and the unknown 7 give AVP.
    struct Row {
        const char *what;
        Build build;
        std::string expected;
    } rows[] = {
        {"profile 1", connection(1), Caps(audio + "AVP\"></connections><bandwidth>0</bandwidth>")},
        {"profile 7", connection(7), Caps(audio + "AVP\"></connections><bandwidth>0</bandwidth>")},
        {"profile 2 (lite never written)", connection(2), Caps(audio + "AVPF\"></connections><bandwidth>0</bandwidth>")},
        {"present but empty lists",
         [](ZetCapabilities *c, ZetAllocator *) { c->connectionsPresent = c->sourcesPresent = ZET_TRUE; },
         Caps("<bandwidth>0</bandwidth>")},
        {"two extension names",
         [](ZetCapabilities *c, ZetAllocator *a) {
             // Each name turns into a body entry of its own with the name as its id and a fixed
             // info command, in the order in which the names were added.
             for (const char *name : {"x", "y"}) {
                 ZetString s;
                 ZetStringConstructCStr(&s, name, a);
                 ZetVector_ZetStringPushBack(&c->extensions, &s);
                 ZetStringDestruct(&s);
             }
             c->extensionsPresent = ZET_TRUE;
             c->bandwidth = 512;
         },
         Caps("<extensions><body id=\"x\"><command>info</command></body><body id=\"y\"><command>info</command></body>"
              "</extensions><bandwidth>512</bandwidth>")},
        {"extensions present without a name", [](ZetCapabilities *c, ZetAllocator *) { c->extensionsPresent = ZET_TRUE; },
         Caps("<bandwidth>0</bandwidth>")},
        {"disabled source with a label",
         [](ZetCapabilities *c, ZetAllocator *a) {
             ZetSource s;
             ZetSourceConstruct(&s, ZET_MEDIA_TYPE_VIDEO, 3, a);
             // The label is given a value so that its absence from the expected text means
             // something. The empty name, in contrast, is written as an empty attribute.
             ZetStringAssignCStr(&s.label, "sip:cam@example.org");
             ZetVector_ZetSourcePushBack(&c->sources, &s);
             // The same object is changed and pushed a second time. The first entry still comes
             // out as id 3 with no enabled element, because the vector took a copy; the second
             // shows id 4, the secondary id and enabled.
             s.id = 4;
             s.enabled = ZET_TRUE;
             s.secondaryId = 9;
             s.secondaryIdPresent = ZET_TRUE;
             ZetVector_ZetSourcePushBack(&c->sources, &s);
             ZetSourceDestruct(&s);
             c->sourcesPresent = ZET_TRUE;
         },
         Caps("<sources id=\"3\" name=\"\" type=\"video\"></sources><sources id=\"4\" secondaryId=\"9\" name=\"\" "
              "type=\"video\"><enabled>true</enabled></sources><bandwidth>0</bandwidth>")},
        {"header extension with direction 9", connection(2, [](ZetConnection *k, ZetAllocator *a) {
             ZetRtpExtensionHeader h;
             ZetRtpExtensionHeaderConstruct(&h, "urn:x", 4, a);
             // The value 9 is none of the known directions. The writer falls back to sendrecv
             // instead of dropping the header extension.
             h.direction = 9;
             ZetVector_ZetRtpExtensionHeaderPushBack(&k->extHeaders, &h);
             ZetRtpExtensionHeaderDestruct(&h);
             k->extHeadersPresent = ZET_TRUE;
         }),
         Caps(audio + "AVPF\"><extHeaders direction=\"sendrecv\"><uri>urn:x</uri><id>4</id></extHeaders></connections>"
                      "<bandwidth>0</bandwidth>")},
        {"format with channels 1 and clock rate 0", format(1, 0),
         Caps(audio + "AVPF\"><receiveMedia id=\"0\" name=\"PCMU\"></receiveMedia></connections><bandwidth>0</bandwidth>")},
        {"format with channels 2", format(2, 8000),
         Caps(audio + "AVPF\"><receiveMedia id=\"0\" name=\"PCMU\"><clockRate>8000</clockRate><channels>2</channels>"
                      "</receiveMedia></connections><bandwidth>0</bandwidth>")},
        {"16-byte key and 14-byte salt, no MKI", connection(2, [](ZetConnection *k, ZetAllocator *a) {
             // One array serves as both key and salt: the key takes all 16 bytes and the salt the
             // first 14, which are the contents of kKey16 and kSalt14. No MKI is set, so neither
             // the mki nor the length element is expected.
             uint8_t bytes[16];
             for (int i = 0; i < 16; ++i)
                 bytes[i] = uint8_t(i);
             ZetSrtp srtp;
             ZetSrtpConstruct(&srtp, a);
             ZetMasterKey key;
             ZetMasterKeyConstruct(&key, bytes, 14, bytes, 16, a);
             ZetSrtpAddKey(&srtp, &key);
             ZetMasterKeyDestruct(&key);
             ZetConnectionSetSrtp(k, &srtp);
             ZetSrtpDestruct(&srtp);
         }),
         Caps(audio + "AVPF\"><srtp><keys><salt>" + kSalt14 + "</salt><key>" + kKey16 +
              "</key></keys></srtp></connections><bandwidth>0</bandwidth>")},
        {"default candidate with connection mode 3", candidate([](ZetTransportAddress *t) {
             // Setting this bit is what makes defaultAddr appear as true. The next row leaves it
             // clear, and there the attribute is missing altogether rather than written as false.
             t->flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
             ZetTransportAddressSetConnectionMode(t, ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN);
         }),
         Caps(audio + "AVPF\"><component type=\"RTP\"><address transport=\"UDP\" connectionMode=\"Simultaneous Open\" "
                      "defaultAddr=\"true\"><value>10.0.0.1:5000</value></address></component></connections>"
                      "<bandwidth>0</bandwidth>")},
        {"passive candidate with ICE attributes", candidate([&](ZetTransportAddress *t) {
             // Fills in every optional attribute at once, which fixes their order in the text:
             // foundation, transport, priority, type, related, connectionMode. In the row before,
             // the unset ones are simply absent.
             ZetTransportAddressSetConnectionMode(t, ZET_TRANSPORT_CONNECTION_MODE_PASSIVE);
             ZetTransportAddressSetPriority(t, 2130706431);
             ZetTransportAddressSetCandidateType(t, ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE);
             ZetTransportAddressSetFoundation(t, "f1", allocator);
             ZetSocketAddress related;
             ZetSocketAddressConstructFromString(&related, "192.168.1.2:4000");
             ZetTransportAddressSetRelatedAddress(t, &related);
         }),
         Caps(audio + "AVPF\"><component type=\"RTP\"><address foundation=\"f1\" transport=\"UDP\" priority=\"2130706431\" "
                      "type=\"srflx\" related=\"192.168.1.2:4000\" connectionMode=\"Passive\"><value>10.0.0.1:5000</value>"
                      "</address></component></connections><bandwidth>0</bandwidth>")},
        {"candidate with an unknown connection mode is left out",
         candidate([](ZetTransportAddress *t) { ZetTransportAddressSetConnectionMode(t, 7); }),
         Caps(audio + "AVPF\"><component type=\"RTP\"></component></connections><bandwidth>0</bandwidth>")},
    };
    // Every row starts from a fresh default model, so no list or flag carries over. The trace puts
    // the row's name into any failure message.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ZetCapabilities c;
        ZetCapabilitiesConstructDefault(&c, allocator);
        row.build(&c, allocator);
        EXPECT_EQ(Write(&c), row.expected);
        ZetCapabilitiesDestruct(&c);
    }
}

TEST_F(ScelTranslation, DescriptionEdgeCasesReadIntoTheModel) {
    using Check = std::function<void(ZetCapabilities *)>;
    // Shorthands for the single candidate of the first component. The first of them may be
    // followed only when the count is not 0, since candidates can be dropped without the
    // description being refused.
    auto address = [](ZetCapabilities *c) { return FirstComponent(c)->addresses.begin; };
    auto addresses = [](ZetCapabilities *c) { return ZetVector_ZetTransportAddressSize(&FirstComponent(c)->addresses); };
    // Checks that a mode is present as well as what it is. The variable starts at 0, which is none
    // of the expected modes, so a missing mode cannot pass by accident.
    auto mode = [&](ZetCapabilities *c) {
        uint32_t m = 0;
        EXPECT_TRUE(ZetTransportAddressGetConnectionMode(address(c), &m));
        return m;
    };
    // Two kinds of bad input are kept apart here. A candidate that cannot be used is dropped and
    // the rest is kept, whereas a wrong component type, media type, payload type or key refuses
    // the whole description. A single bad key among good ones is enough for that.
    struct Row {
        const char *what;
        std::string document;
        Check check; // null: refused
    } rows[] = {
        {"AVP", Connection("", "AVP"), [](ZetCapabilities *c) { EXPECT_EQ(Only(c)->profile, 1u); }},
        {"AVPF, lite ignored", Connection("<lite>true</lite>", "AVPF"),
         [](ZetCapabilities *c) {
             EXPECT_EQ(Only(c)->profile, 2u);
             // The text says true, yet the model keeps false: the element is accepted and not
             // carried over. The lines after this show that a missing bandwidth reads as 0 and
             // that a translated model is marked valid.
             EXPECT_EQ(Only(c)->lite, ZET_FALSE);
             EXPECT_EQ(c->connectionsPresent, ZET_TRUE);
             EXPECT_EQ(c->valid, ZET_TRUE);
             EXPECT_EQ(c->bandwidth, 0u);
         }},
        {"RTP and RTCP/AVPF", Connection("<component type=\"RTP\"/><component type=\"RTCP/AVPF\"/>"),
         [](ZetCapabilities *c) {
             // RTCP components are spelled RTCP/AVPF in the text. The next rows show that the
             // match is exact, since both lower-case rtp and plain RTCP are refused.
             EXPECT_EQ(Only(c)->components.begin[0].type, uint32_t(ZET_COMPONENT_TYPE_RTP));
             EXPECT_EQ(Only(c)->components.begin[1].type, uint32_t(ZET_COMPONENT_TYPE_RTCP));
         }},
        {"component rtp", Connection("<component type=\"rtp\"/>"), nullptr},
        {"component RTCP", Connection("<component type=\"RTCP\"/>"), nullptr},
        {"connection type names no media", Caps("<connections id=\"1\" type=\"voice\" profile=\"AVP\"/>"), nullptr},
        {"candidate on an unregistered transport", Candidate("transport=\"SCTP\""),
         [&](ZetCapabilities *c) {
             // The description is still accepted with an empty candidate list. The single logged
             // error names the transport, and counting exactly one works because the log is
             // cleared before each row.
             EXPECT_EQ(addresses(c), 0u);
             EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "No transport registered for type SCTP"), 1u);
         }},
        {"candidate without transport", Candidate(""), [&](ZetCapabilities *c) { EXPECT_EQ(addresses(c), 0u); }},
        {"candidate with unparsable related", Candidate("transport=\"UDP\" related=\"nowhere\""),
         [&](ZetCapabilities *c) { EXPECT_EQ(addresses(c), 0u); }},
        {"candidate with unknown type", Candidate("transport=\"UDP\" type=\"bogus\""),
         [&](ZetCapabilities *c) { EXPECT_EQ(addresses(c), 0u); }},
        {"Passive is 2", Candidate("transport=\"TCP\" connectionMode=\"Passive\""),
         [&](ZetCapabilities *c) { EXPECT_EQ(mode(c), uint32_t(ZET_TRANSPORT_CONNECTION_MODE_PASSIVE)); }},
        {"Active is 1", Candidate("transport=\"TCP\" connectionMode=\"Active\""),
         [&](ZetCapabilities *c) { EXPECT_EQ(mode(c), uint32_t(ZET_TRANSPORT_CONNECTION_MODE_ACTIVE)); }},
        {"Simultaneous Open is 3", Candidate("transport=\"TCP\" connectionMode=\"Simultaneous Open\""),
         [&](ZetCapabilities *c) { EXPECT_EQ(mode(c), uint32_t(ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN)); }},
        {"defaultAddr does not set the ICE bit", Candidate("transport=\"UDP\" defaultAddr=\"true\" priority=\"7\""),
         [&](ZetCapabilities *c) {
             // This has to stop the check when the list is empty, because the lines below follow
             // the pointer to the first candidate.
             ASSERT_EQ(addresses(c), 1u);
             EXPECT_EQ(address(c)->flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE, 0u);
             // Compares pointers, not names: the candidate must refer to the very transport object
             // that was registered under UDP.
             EXPECT_EQ(address(c)->transport, &udp.object);
             uint32_t priority = 0;
             EXPECT_TRUE(ZetTransportAddressGetPriority(address(c), &priority));
             EXPECT_EQ(priority, 7u);
         }},
        {"header extension without direction is inactive",
         Connection("<extHeaders><uri>urn:x</uri><id>3</id></extHeaders>"),
         [](ZetCapabilities *c) {
             // A missing direction reads as inactive. This is not the writer's fallback, which
             // turns an unknown number into sendrecv.
             EXPECT_EQ(Only(c)->extHeaders.begin->direction, uint32_t(ZET_RTP_EXTENSION_DIRECTION_INACTIVE));
             EXPECT_EQ(Only(c)->extHeadersPresent, ZET_TRUE);
         }},
        {"format channels absent and 0",
         Connection("<receiveMedia id=\"127\" name=\"a\"/><receiveMedia id=\"0\" name=\"b\"><channels>0</channels></receiveMedia>"),
         [](ZetCapabilities *c) {
             // A missing channels element reads as 1, matching the writer, which leaves 1 out. An
             // explicit 0 is kept as 0. Payload type 127 is the highest accepted, and the next row
             // shows 128 refused.
             EXPECT_EQ(Only(c)->receiveMedia.begin[0].channels, 1u);
             EXPECT_EQ(Only(c)->receiveMedia.begin[0].payloadType, 127u);
             EXPECT_EQ(Only(c)->receiveMedia.begin[1].channels, 0u);
         }},
        {"payload type 128", Connection("<receiveMedia id=\"128\" name=\"a\"/>"), nullptr},
        {"16-byte key, 14-byte salt, no MKI", Keys(Key(kSalt14, kKey16)),
         [](ZetCapabilities *c) {
             const ZetMasterKey *k = ZetSrtpGetKey(Only(c)->srtp, 0);
             EXPECT_EQ(k->keyLength, 16u);
             EXPECT_EQ(k->saltLength, 14u);
             EXPECT_EQ(k->mkiPresent, ZET_FALSE);
             // Compared by length because the first key byte is zero, so a string comparison would
             // end before looking at anything.
             EXPECT_EQ(memcmp(ZetMasterKeyGetKey(k), "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16), 0);
         }},
        {"32-byte key with MKI",
         Keys("<keys><salt>AAECAwQFBgcICQoLDA0=</salt><key>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</key>"
              "<mki>1</mki><length>4</length></keys>"),
         [](ZetCapabilities *c) {
             const ZetMasterKey *k = ZetSrtpGetKey(Only(c)->srtp, 0);
             EXPECT_EQ(k->keyLength, 32u);
             // The MKI value stays text, and its length is a separate number: here the value is
             // one character long while the length is 4. Neither is derived from the other.
             EXPECT_STREQ(ZetMasterKeyGetMkiCStr(k), "1");
             EXPECT_EQ(ZetMasterKeyGetMkiLength(k), 4u);
         }},
        {"srtp without keys", Keys(""), nullptr},
        {"15-byte key", Keys(Key(kSalt14, "AAECAwQFBgcICQoLDA0O")), nullptr},
        {"13-byte salt", Keys(Key("AAECAwQFBgcICQoLDA==", kKey16)), nullptr},
        {"key of 3 characters", Keys(Key(kSalt14, "AAE")), nullptr},
        {"empty key", Keys(Key(kSalt14, "")), nullptr},
        {"key that is not base64", Keys(Key(kSalt14, "AAECAwQFBgcICQoLDA0OD!==")), nullptr},
        {"one bad key among good ones", Keys(Key(kSalt14, kKey16) + Key(kSalt14, "AAECAwQFBgcICQoLDA0O")), nullptr},
        {"extension entries other than body are passed over",
         Caps("<extensions><body id=\"x\"><command>info</command></body><command id=\"c\"/><other>1</other>"
              "<algorithm id=\"a\"/><body id=\"y\"><command>info</command></body></extensions>"),
         [](ZetCapabilities *c) {
             // Only body entries contribute a name. The command, other and algorithm entries
             // between them are skipped without disturbing the order or causing a refusal.
             ASSERT_EQ(ZetVector_ZetStringSize(&c->extensions), 2u);
             EXPECT_STREQ(ZetStringCStr(&c->extensions.begin[0]), "x");
             EXPECT_STREQ(ZetStringCStr(&c->extensions.begin[1]), "y");
             EXPECT_EQ(c->extensionsPresent, ZET_TRUE);
         }},
        {"no connections or sources", Caps(""),
         [](ZetCapabilities *c) {
             // The three flags differ for an empty description: sources count as present even when
             // there are none, while connections and extensions do not.
             EXPECT_EQ(c->connectionsPresent, ZET_FALSE);
             EXPECT_EQ(c->sourcesPresent, ZET_TRUE);
             EXPECT_EQ(c->extensionsPresent, ZET_FALSE);
         }},
        {"source without enabled, label dropped",
         Caps("<sources id=\"5\" type=\"Video\" label=\"sip:a@b\"><properties><name>n</name><value>v</value></properties></sources>"),
         [](ZetCapabilities *c) {
             // The type is written with a capital letter and still matches, unlike the component
             // types above. A missing enabled element reads as false, and the label in the text
             // does not reach the model.
             const ZetSource *s = c->sources.begin;
             EXPECT_EQ(s->enabled, ZET_FALSE);
             EXPECT_EQ(s->type, uint32_t(ZET_MEDIA_TYPE_VIDEO));
             EXPECT_EQ(ZetStringLength(&s->label), 0u);
             EXPECT_STREQ(ZetStringCStr(&s->properties.begin->value), "v");
         }},
        {"source type names no media", Caps("<sources id=\"5\" type=\"hologram\"/>"), nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Log checks count the lines of one row, so messages from earlier rows must be gone.
        log.clear();
        ZetCapabilities c;
        const bool ok = Read(row.document, &c);
        // A row without a check expects a refusal, so the presence of the function doubles as the
        // expected result. The model is constructed only when Read succeeds, which is why the
        // check and the destruct sit behind the same condition.
        EXPECT_EQ(ok, row.check != nullptr);
        if (ok) {
            row.check(&c);
            ZetCapabilitiesDestruct(&c);
        }
    }
}

TEST_F(ScelTranslation, RefusedKeysAreLoggedWithoutKeyMaterial) {
    ZetCapabilities c;
    // This key has 20 characters and no padding, which is 5 groups of 3 bytes, so 15 bytes. The
    // salt is acceptable, so the refusal is due to the key alone. Nothing needs destructing
    // afterwards because c was not constructed.
    ASSERT_FALSE(Read(Keys(Key(kSalt14, "AAECAwQFBgcICQoLDA0O")), &c));
    // Captured lines have the form level, module, message, separated by bars. Filtering on the
    // module keeps messages from other parts out of the comparison.
    std::vector<std::string> mine;
    for (const std::string &line : log.lines()) {
        if (line.find("|ZetScelTranslation|") != std::string::npos)
            mine.push_back(line);
    }
    // Comparing the whole list demands exactly one line with exactly this wording. It gives the
    // number of keys and the accepted sizes, so any key or salt text added to the message would
    // break the test.
    EXPECT_EQ(mine, std::vector<std::string>{"ERROR|ZetScelTranslation|Refused SRTP parameters: 1 key(s); a key must be "
                                             "16 or 32 bytes with a 14-byte salt"});
}

TEST_F(ScelTranslation, CandidateReportsTheDefaultFlagBesideTheAddress) {
    for (const char *text : {"true", "false"}) {
        ZetScelAddress scel;
        ZetScelAddressConstructCStr(&scel, "10.1.2.3:9", allocator);
        ZetScelAddressSetTransportCStr(&scel, "UDP");
        const ZetBool flag = std::string(text) == "true" ? ZET_TRUE : ZET_FALSE;
        ZetScelAddressSetDefaultAddr(&scel, flag);
        ZetTransportAddress address;
        // Starts out false, so the round with true passes only if the call really writes the
        // result.
        ZetBool isDefault = ZET_FALSE;
        ASSERT_TRUE(ZetScelTranslateToTransportAddress(&address, &scel, &manager, allocator, &isDefault));
        EXPECT_EQ(isDefault, std::string(text) == "true" ? ZET_TRUE : ZET_FALSE);
        // The flag is reported only through the out parameter. The address itself keeps the bit
        // clear in both rounds, so a caller that needs it has to take it from there.
        EXPECT_EQ(address.flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE, 0u);
        ZetTransportAddressDestruct(&address);
        ZetScelAddressDestruct(&scel);
    }
}

// A transport whose own text form of an address is as long as the address's port.
ZetSizeT LongText(ZetTransport *, const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
    // Using the port as the length lets a test choose any text size through the address string
    // alone.
    const ZetSizeT n = address->socketAddress.port;
    if (size != 0) {
        // Keeps to the convention of snprintf: at most size - 1 characters and a terminator are
        // written, but the full length is returned. With a buffer of 256, a length of 255 fits
        // exactly; a length of 256 also stores 255 characters, and only the return value tells the
        // caller that the text was cut.
        const ZetSizeT written = n < size ? n : size - 1;
        memset(buffer, 'a', written);
        buffer[written] = '\0';
    }
    return n;
}

TEST_F(ScelTranslation, CandidateTextsAboveTheBufferAreLeftOut) {
    // Never registered with the manager, because writing a component needs only the transport that
    // the address points to. The object must outlive the address built on it below.
    NamedTransport relay("RELAY");
    relay.table.addressAsString = LongText;
    // The two sides of the limit: 255 characters plus the terminator fill 256 bytes, and 256
    // characters no longer fit.
    for (uint32_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        ZetTransportAddress t;
        const std::string text = "10.0.0.1:" + std::to_string(length);
        ASSERT_NE(ZetTransportAddressConstructFromString(&t, &relay.object, text.c_str(), text.size()), nullptr);
        ZetComponent component;
        ZetComponentConstruct(&component, ZET_COMPONENT_TYPE_RTP, nullptr, allocator);
        ZetComponentAddAddress(&component, &t);
        ZetScelComponent scel;
        ASSERT_NE(ZetScelComponentConstructFromGeneric(&scel, &component, allocator), nullptr);
        if (length == 255) {
            ASSERT_EQ(ZetVector_ZetScelAddressSize(&scel.address), 1u);
            EXPECT_EQ(std::string(ZetScelAddressGetValueCStr(scel.address.begin)), std::string(255, 'a'));
            EXPECT_STREQ(ZetScelAddressGetTransportCStr(scel.address.begin), "RELAY");
        } else {
            // The candidate is omitted instead of being written with a shortened address, and the
            // component is still constructed.
            EXPECT_EQ(ZetVector_ZetScelAddressSize(&scel.address), 0u);
        }
        ZetScelComponentDestruct(&scel);
        ZetComponentDestruct(&component);
        ZetTransportAddressDestruct(&t);
    }
}

// Field by field: transport address equality is never true by design.
void ExpectSameCandidates(const ZetComponent *a, const ZetComponent *b) {
    // A failed ASSERT leaves only this helper, not the test that called it. It protects the loop
    // below, which indexes both lists with the size of the first.
    ASSERT_EQ(ZetVector_ZetTransportAddressSize(&a->addresses), ZetVector_ZetTransportAddressSize(&b->addresses));
    for (ZetSizeT i = 0; i < ZetVector_ZetTransportAddressSize(&a->addresses); ++i) {
        const ZetTransportAddress *x = &a->addresses.begin[i], *y = &b->addresses.begin[i];
        EXPECT_EQ(x->transport, y->transport);
        // The written side may carry the default bit, which reading never sets, so it is masked
        // there. The read side is compared unmasked, so a bit that turned up in it would fail the
        // test.
        EXPECT_EQ(x->flags & ~ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE, y->flags);
        char tx[256], ty[256];
        ZetTransportAddressGetAddressAsStr(x, tx, sizeof tx);
        ZetTransportAddressGetAddressAsStr(y, ty, sizeof ty);
        EXPECT_STREQ(tx, ty);
        EXPECT_EQ(x->priority, y->priority);
        EXPECT_EQ(x->candidateType, y->candidateType);
        EXPECT_EQ(x->connectionMode, y->connectionMode);
        EXPECT_TRUE(ZetStringEqual(&x->foundation, &y->foundation));
        // The related address is compared only where the flag says that one was set. The flags
        // have already been compared above, so a related address lost on the way shows up there.
        if (x->flags & ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS) {
            EXPECT_TRUE(ZetSocketAddressEqual(&x->relatedAddress, &y->relatedAddress));
        }
    }
}

// Two connections x two components x four candidates, six formats, keys, feedback,
// header extensions, sources and extensions.
void BuildSession(ZetCapabilities *c, ZetAllocator *a, ZetTransport *udp, ZetTransport *tcp, std::mt19937 &g) {
    // Constructs c, which the caller must destruct. All random values come from g in a fixed
    // order, so a given seed yields the same session, and adding or moving a draw changes every
    // value after it.
    ZetCapabilitiesConstructDefault(c, a);
    const char *formats[6] = {"H264", "VP8", "rtx", "ulpfec", "opus", "PCMU"};
    for (uint32_t id = 0; id < 2; ++id) {
        ZetConnection k;
        ZetConnectionConstruct(&k, id, id == 0 ? ZET_MEDIA_TYPE_VIDEO : ZET_MEDIA_TYPE_AUDIO,
                               id == 0 ? ZET_CONNECTION_PROFILE_AVPF : ZET_CONNECTION_PROFILE_AVP, a);
        for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
            ZetComponent component;
            ZetComponentConstruct(&component, type, nullptr, a);
            if (type == ZET_COMPONENT_TYPE_RTP) {
                // Only the RTP component names its algorithms, so components with and without them
                // both make the trip.
                ZetComponentSetEncryption(&component, "AES", "CM", 128);
                ZetComponentSetAuthentication(&component, "SHA-1", "HMAC", 160, 80);
            }
            for (int i = 0; i < 4; ++i) {
                // Odd candidates are IPv6 in brackets and even ones IPv4: i = 1 gives
                // [2001:db8::2] and i = 2 gives 10.0.0.3. Ports fall between 5000 and 5999.
                const std::string text = (i % 2 ? "[2001:db8::" + std::to_string(i + 1) + "]:" : "10.0.0." + std::to_string(i + 1) + ":") +
                                         std::to_string(5000 + g() % 1000);
                ZetTransportAddress t;
                // The first three candidates use UDP and the last one TCP. That last one is also
                // the only one to get a connection mode, drawn from 1 to 3.
                ZetTransportAddressConstructFromString(&t, i < 3 ? udp : tcp, text.c_str(), text.size());
                ZetTransportAddressSetPriority(&t, uint32_t(g()));
                // Gives 1, 2, 3 and 4 in turn, so each component holds one candidate of each of
                // these types.
                ZetTransportAddressSetCandidateType(&t, uint32_t(1 + i % 4));
                ZetTransportAddressSetFoundation(&t, ("f" + std::to_string(g() % 100)).c_str(), a);
                if (i == 3)
                    ZetTransportAddressSetConnectionMode(&t, 1 + g() % 3);
                if (i == 1) {
                    ZetSocketAddress related;
                    ZetSocketAddressConstructFromString(&related, "192.168.0.9:7000");
                    ZetTransportAddressSetRelatedAddress(&t, &related);
                }
                ZetComponentAddAddress(&component, &t);
                ZetTransportAddressDestruct(&t);
            }
            ZetConnectionAddComponent(&k, &component);
            ZetComponentDestruct(&component);
        }
        for (uint32_t f = 0; f < 6; ++f) {
            ZetMedia m;
            // Payload types run from 96 to 101, in the dynamic range of RTP and below the limit of
            // 128 that the translation enforces.
            ZetMediaConstruct(&m, 96 + f, formats[f], a);
            m.clockRate = f < 4 ? 90000 : 48000;
            m.channels = f == 4 ? 2 : 1;
            if (f == 2) {
                // The rtx format has payload type 98 and names 96, the H264 entry of the same
                // list, as the format it retransmits.
                m.apt = 96;
                m.aptPresent = ZET_TRUE;
            }
            ZetProperty p;
            ZetPropertyConstruct(&p, "profile-level-id", "42e01f", a);
            ZetVector_ZetPropertyPushBack(&m.properties, &p);
            ZetPropertyDestruct(&p);
            ZetFeedbackMessage fb;
            ZetFeedbackMessageConstruct(&fb, "nack", a);
            ZetVector_ZetFeedbackMessagePushBack(&m.feedbackMessages, &fb);
            ZetFeedbackMessageDestruct(&fb);
            // The vector takes a pointer to the element, so the index needs a variable of the
            // right type.
            const ZetInt binding = ZetInt(f);
            ZetVector_ZetIntPushBack(&m.bindings, &binding);
            m.bindingsPresent = ZET_TRUE;
            ZetVector_ZetMediaPushBack(&k.receiveMedia, &m);
            ZetMediaDestruct(&m);
        }
        k.receiveMediaPresent = ZET_TRUE;
        ZetFeedbackMessage fb;
        ZetFeedbackMessageConstruct(&fb, "ccm fir", a);
        ZetProperty p;
        ZetPropertyConstruct(&p, "x", "1", a);
        ZetVector_ZetPropertyPushBack(&fb.attributes, &p);
        ZetPropertyDestruct(&p);
        ZetVector_ZetFeedbackMessagePushBack(&k.feedbackMessages, &fb);
        ZetFeedbackMessageDestruct(&fb);
        k.feedbackMessagesPresent = ZET_TRUE;
        ZetRtpExtensionHeader h;
        ZetRtpExtensionHeaderConstruct(&h, "urn:ietf:params:rtp-hdrext:toffset", 2, a);
        h.direction = ZET_RTP_EXTENSION_DIRECTION_RECVONLY;
        ZetVector_ZetRtpExtensionHeaderPushBack(&k.extHeaders, &h);
        ZetRtpExtensionHeaderDestruct(&h);
        k.extHeadersPresent = ZET_TRUE;
        ZetStringAssignCStr(&k.username, "ufrag");
        k.usernamePresent = ZET_TRUE;
        ZetStringAssignCStr(&k.password, "secretpassword");
        k.passwordPresent = ZET_TRUE;
        ZetSrtp srtp;
        ZetSrtpConstruct(&srtp, a);
        for (uint32_t n = 0; n < 2; ++n) {
            // All 32 key bytes are drawn even when only 16 are used, so both keys consume the same
            // number of random values.
            uint8_t salt[14], key[32];
            for (uint8_t &b : salt)
                b = uint8_t(g());
            for (uint8_t &b : key)
                b = uint8_t(g());
            ZetMasterKey mk;
            // The first key has 16 bytes and no MKI, the second 32 bytes and an MKI. Together they
            // cover both accepted key sizes, and the libsrtp test depends on the short one being
            // at index 0.
            ZetMasterKeyConstruct(&mk, salt, 14, key, n == 0 ? 16 : 32, a);
            if (n == 1)
                ZetMasterKeySetMki(&mk, "2", 4);
            mk.lifeTime = 1u << 20;
            ZetSrtpAddKey(&srtp, &mk);
            ZetMasterKeyDestruct(&mk);
        }
        ZetConnectionSetSrtp(&k, &srtp);
        ZetSrtpDestruct(&srtp);
        ZetVector_ZetConnectionPushBack(&c->connections, &k);
        ZetConnectionDestruct(&k);
    }
    c->connectionsPresent = ZET_TRUE;
    for (uint32_t id = 10; id < 12; ++id) {
        ZetSource s;
        ZetSourceConstruct(&s, ZET_MEDIA_TYPE_VIDEO, id, a);
        s.enabled = id == 10 ? ZET_TRUE : ZET_FALSE;
        ZetStringAssignCStr(&s.name, "camera");
        ZetVector_ZetSourcePushBack(&c->sources, &s);
        ZetSourceDestruct(&s);
    }
    c->sourcesPresent = ZET_TRUE;
    ZetString name;
    ZetStringConstructCStr(&name, "Camera", a);
    ZetVector_ZetStringPushBack(&c->extensions, &name);
    ZetStringDestruct(&name);
    c->extensionsPresent = ZET_TRUE;
    c->bandwidth = 2000;
    // Reading marks its result as valid, so the built model needs the same mark for the two to
    // compare equal.
    c->valid = ZET_TRUE;
}

TEST_F(ScelTranslation, RealisticSessionSurvivesTheTripThroughText) {
    std::mt19937 random(31);
    // The same generator runs on through both rounds, so the compact form is tested with different
    // addresses and keys from the long form.
    for (int compact = 0; compact < 2; ++compact) {
        ZetCapabilities sent, received;
        BuildSession(&sent, allocator, &udp.object, &tcp.object, random);
        const std::string text = Write(&sent, compact != 0);
        ASSERT_TRUE(Read(text, &received)) << text;
        ASSERT_EQ(ZetVector_ZetConnectionSize(&received.connections), 2u);
        for (int k = 0; k < 2; ++k) {
            ZetConnection *a = &sent.connections.begin[k], *b = &received.connections.begin[k];
            // Sizes are asserted before the loops index into the received lists, which keeps a
            // lost element from turning into an access past the end.
            ASSERT_EQ(ZetVector_ZetComponentSize(&b->components), 2u);
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(ZetVector_ZetTransportAddressSize(&b->components.begin[i].addresses), 4u);
                ExpectSameCandidates(&a->components.begin[i], &b->components.begin[i]);
                // Candidates compared above; what remains must be Equal.
                ZetVector_ZetTransportAddressClear(&a->components.begin[i].addresses);
                ZetVector_ZetTransportAddressClear(&b->components.begin[i].addresses);
            }
            EXPECT_TRUE(ZetSrtpIsValid(b->srtp));
            EXPECT_EQ(ZetVector_ZetMediaSize(&b->receiveMedia), 6u);
        }
        // Covers everything not looked at individually, such as formats, keys, feedback, header
        // extensions, credentials, sources and bandwidth.
        EXPECT_TRUE(ZetCapabilitiesEqual(&sent, &received)) << text;
        ZetCapabilitiesDestruct(&sent);
        ZetCapabilitiesDestruct(&received);
    }
}

// Every allocation of both directions failed in turn: nothing leaks (the test
// allocator checks) and a record missing more than left-out candidates is never returned.
TEST_F(ScelTranslation, EveryFailedAllocationIsSurvived) {
    std::mt19937 random(3);
    ZetCapabilities sent;
    BuildSession(&sent, allocator, &udp.object, &tcp.object, random);
    // Translated with an allocator that does not fail. It is the reference for the first loop and
    // the input of the second.
    ZetScelCapabilities whole;
    ASSERT_NE(ZetScelCapabilitiesConstructFromGeneric(&whole, &sent, allocator), nullptr);
    size_t failures = 0;
    // The number n selects the allocation that fails. It rises until a run finishes without
    // reaching its failure point, which means that every allocation of the translation has had its
    // turn.
    for (size_t n = 0;; ++n) {
        ZetFailAtAllocator failing(allocator, n);
        ZetScelCapabilities scel;
        ZetScelCapabilities *r = ZetScelCapabilitiesConstructFromGeneric(&scel, &sent, failing);
        if (r != nullptr) {
            EXPECT_EQ(ZetVector_ZetScelConnectionSize(&scel.connections), 2u);
            EXPECT_EQ(ZetVector_ZetScelSourceSize(&scel.sources), 2u);
            // A result can come back even though an allocation failed, when the loss was limited
            // to a candidate. Equality with the complete translation is therefore required only if
            // nothing failed, while the counts above must hold either way.
            if (!failing.failed()) {
                EXPECT_TRUE(ZetScelCapabilitiesEqual(&scel, &whole));
            }
            ZetScelCapabilitiesDestruct(&scel);
        }
        if (!failing.failed())
            break;
        // Counts the runs that returned null. The last run, in which nothing failed, has already
        // left the loop.
        failures += r == nullptr;
    }
    for (size_t n = 0;; ++n) {
        ZetFailAtAllocator failing(allocator, n);
        ZetCapabilities back;
        ZetCapabilities *r = ZetCapabilitiesConstructFromScel(&back, &whole, &manager, failing);
        if (r != nullptr) {
            EXPECT_EQ(ZetVector_ZetConnectionSize(&back.connections), 2u);
            // Losing a key is not tolerated the way losing a candidate is: a returned model must
            // hold both keys of the session.
            EXPECT_EQ(ZetSrtpGetNumKeys(back.connections.begin->srtp), 2u);
            ZetCapabilitiesDestruct(&back);
        }
        if (!failing.failed())
            break;
        failures += r == nullptr;
    }
    // Guards against loops that end early and prove nothing, for instance if the translation
    // stopped using the allocator it is given.
    EXPECT_GT(failures, 100u);
    ZetScelCapabilitiesDestruct(&whole);
    ZetCapabilitiesDestruct(&sent);
}

TEST_F(ScelTranslation, KeysInBase64AgreeWithOpenSsl) {
    std::mt19937 random(5);
    for (int i = 0; i < 50; ++i) {
        uint8_t salt[14], key[32];
        for (uint8_t &b : salt)
            b = uint8_t(random());
        for (uint8_t &b : key)
            b = uint8_t(random());
        // Alternates between the two accepted sizes, so each is tried 25 times with fresh bytes.
        const uint32_t keyLength = i % 2 ? 32 : 16;
        ZetMasterKey k;
        ZetMasterKeyConstruct(&k, salt, 14, key, keyLength, allocator);
        ZetScelMasterKey scel;
        ASSERT_NE(ZetScelMasterKeyConstructFromGeneric(&scel, &k, allocator), nullptr);
        // The longest result is 44 characters for a 32-byte key. EVP_EncodeBlock adds a
        // terminating zero, so 64 bytes are enough and the output can be compared as a C string.
        unsigned char expected[64];
        EVP_EncodeBlock(expected, key, int(keyLength));
        EXPECT_STREQ(ZetScelMasterKeyGetKeyCStr(&scel), reinterpret_cast<char *>(expected));
        // From whole groups of 3 bytes: 16 bytes need 6 groups and 24 characters, 32 bytes need 11
        // groups and 44 characters. The 14-byte salt below needs 5 groups and 20 characters.
        EXPECT_EQ(ZetStringLength(&scel.key), keyLength == 16 ? 24u : 44u);
        EVP_EncodeBlock(expected, salt, 14);
        EXPECT_STREQ(ZetScelMasterKeyGetSaltCStr(&scel), reinterpret_cast<char *>(expected));
        EXPECT_EQ(ZetStringLength(&scel.salt), 20u);
        ZetMasterKey back;
        ASSERT_NE(ZetMasterKeyConstructFromScel(&back, &scel, allocator), nullptr);
        // Agreement with OpenSSL covers the encoder only. Reading the record back and comparing it
        // with the starting key covers the decoder.
        EXPECT_TRUE(ZetMasterKeyEqual(&back, &k));
        ZetMasterKeyDestruct(&back);
        ZetScelMasterKeyDestruct(&scel);
        ZetMasterKeyDestruct(&k);
    }
}

TEST_F(ScelTranslation, KeyCarriedInTextProtectsAndUnprotectsWithLibsrtp) {
    // libsrtp must be initialised before the first session is created, and it is shut down only
    // after both sessions have been released.
    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    std::mt19937 random(77);
    ZetCapabilities sent, received;
    BuildSession(&sent, allocator, &udp.object, &tcp.object, random);
    ASSERT_TRUE(Read(Write(&sent), &received));
    // libsrtp takes the master key and the master salt as one block, key first, so the two parts
    // are joined in that order.
    auto keying = [](const ZetMasterKey *k, std::vector<uint8_t> *material) {
        material->assign(ZetMasterKeyGetKey(k), ZetMasterKeyGetKey(k) + k->keyLength);
        material->insert(material->end(), ZetMasterKeyGetSalt(k), ZetMasterKeyGetSalt(k) + k->saltLength);
    };
    std::vector<uint8_t> senderKey, receiverKey;
    // The sender uses the key from the model as built, the receiver the one that went through the
    // text. The packet can be opened only if both hold the same bytes.
    keying(ZetSrtpGetKey(sent.connections.begin->srtp, 0), &senderKey);
    keying(ZetSrtpGetKey(received.connections.begin->srtp, 0), &receiverKey);
    // 16 bytes of key and 14 of salt, the amount that the AES-128 policy below reads from the
    // buffer. With the 32-byte key at index 1 this would not hold.
    ASSERT_EQ(receiverKey.size(), 30u);

    auto session = [](std::vector<uint8_t> *key, srtp_ssrc_type_t direction) {
        // Zeroing the policy also leaves its next pointer null, which ends the list of policies
        // that srtp_create walks through.
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        // The wildcard types accept any SSRC in the given direction, so the SSRC in the header
        // below need not be announced to either session.
        policy.ssrc.type = direction;
        policy.key = key->data();
        policy.window_size = 128;
        srtp_t s = nullptr;
        EXPECT_EQ(srtp_create(&s, &policy), srtp_err_status_ok);
        return s;
    };
    srtp_t sender = session(&senderKey, ssrc_any_outbound), receiver = session(&receiverKey, ssrc_any_inbound);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    // RTP version 2, payload type 96, sequence 1, timestamp 160, SSRC 0x11223344, then the payload.
    const uint8_t header[12] = {0x80, 96, 0, 1, 0, 0, 0, 160, 0x11, 0x22, 0x33, 0x44};
    const std::string payload = "media payload that must come through unchanged";
    std::vector<uint8_t> packet(header, header + 12);
    packet.insert(packet.end(), payload.begin(), payload.end());
    // srtp_protect works in place and appends its authentication tag, so the buffer needs room
    // beyond the packet. The length passed in still counts only header and payload.
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    int length = int(12 + payload.size());
    ASSERT_EQ(srtp_protect(sender, packet.data(), &length), srtp_err_status_ok);
    // The policy uses an 80-bit tag, which is 10 bytes: 12 of header and 46 of payload make 58,
    // and the protected packet has 68.
    EXPECT_EQ(length, int(12 + payload.size() + 10));
    // Shows that the payload was really encrypted, so that the comparison after unprotecting
    // cannot succeed on data that never changed.
    EXPECT_NE(std::string(packet.begin() + 12, packet.begin() + 12 + long(payload.size())), payload);
    // Checks the tag, decrypts in place and sets the length back to that of the plain packet, so
    // the next line uses it as the end of the payload.
    ASSERT_EQ(srtp_unprotect(receiver, packet.data(), &length), srtp_err_status_ok);
    EXPECT_EQ(std::string(packet.begin() + 12, packet.begin() + length), payload);
    srtp_dealloc(sender);
    srtp_dealloc(receiver);
    ZetCapabilitiesDestruct(&sent);
    ZetCapabilitiesDestruct(&received);
    srtp_shutdown();
}

using ScelTranslationDeathTest = ScelTranslation;

// The suite name ends in DeathTest, which makes googletest run it ahead of the ordinary suites.
// Each expected death happens in a child process, so the objects of this process are untouched and
// still have to be destructed at the end.
TEST_F(ScelTranslationDeathTest, BrokenInvariantsStopTheProcess) {
    // In this style the child starts the test binary afresh and runs up to the statement, instead
    // of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZetMedia m;
    // The model itself accepts payload type 128, and it is the translation to a description that
    // asserts. The same number arriving in text is refused with an ordinary failure, since input
    // from a peer must not stop the process.
    ZetMediaConstruct(&m, 128, "x", allocator);
    ZetScelMedia scel;
    // The expected message is a regular expression, so the parentheses of the asserted condition
    // are escaped. The record scel is never constructed in this process and needs no destruct.
    EXPECT_DEATH(ZetScelMediaConstructFromGeneric(&scel, &m, allocator), "ZetMediaGetPayloadType\\(m\\) < 128");
    ZetScelComponent component;
    ZetScelComponentConstructCStr(&component, "RTP", allocator);
    // First the destination is null, then, in the next line, the source. Both report the same
    // condition, because each function names the generic component c.
    EXPECT_DEATH(ZetComponentConstructFromScel(nullptr, &component, &manager, allocator), "Assertion failed: \\(c\\)");
    EXPECT_DEATH(ZetScelComponentConstructFromGeneric(&component, nullptr, allocator), "Assertion failed: \\(c\\)");
    ZetScelComponentDestruct(&component);
    ZetMediaDestruct(&m);
}

} // namespace
