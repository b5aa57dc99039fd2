// Packets: the exact written form, reading with undeclared content, and stack
// connections fed framed pieces through the fake transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProtocolStack/ZetStackConnection.h"
#include "ProtocolStack/ZetXmlOutputFixture.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetToolRun.h"
#include "support/ZetTransportTestHelpers.h"

namespace {

// One frame: 'Z' 'E' 0, more-pieces flag, 32-bit big-endian payload length, payload.
std::string Frame(const std::string &payload, bool more = false) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    // Built from a list of characters, so the zero bytes stay in the string and the header is 8
    // bytes long. A payload of 300 bytes, 0x12C, gives the length bytes 00 00 01 2C.
    std::string f = {'Z', 'E', '\0', char(more ? 1 : 0), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return f + payload;
}

class Packet : public ZetXmlOutputFixture {
  protected:
    // Header, contents in order, trailer: as the remote entity writes a packet.
    std::string Write(const char *src, const char *dst, const std::vector<ZetContent> &contents) {
        // The contents are copied into the packet, which is destructed here; the caller's contents
        // stay its own and are released with Destroy. The text goes to the fixture's out string
        // and is returned from there.
        ZetPacket p;
        ZetPacketConstructDefault(&p, allocator);
        ZetPacketSetSrcUriCStr(&p, src);
        ZetPacketSetDstUriCStr(&p, dst);
        ZetPacketSetVersion(&p, ZetPacketGetVersion());
        for (const ZetContent &c : contents)
            EXPECT_TRUE(ZetVector_ZetContentPushBack(&p.contents, &c));
        // The bit says that the packet has contents. It is set by hand because elements were
        // pushed straight into the vector, and Describe looks at the same bit.
        if (!contents.empty())
            p.presence |= 0x1u;
        EXPECT_TRUE(ZetPacketSerializeDocument(&p, ZET_FALSE, ZET_TRUE, &out));
        ZetPacketDestruct(&p);
        return Text();
    }
    ZetContent Request(const char *payload, uint32_t id) {
        ZetRequest r;
        EXPECT_NE(ZetRequestConstructCStr(&r, payload, id, allocator), nullptr);
        ZetContent c;
        ZetContentConstructDefault(&c, allocator);
        // The content keeps its own copy of the request, so the local one can be destructed before
        // the content is used.
        EXPECT_NE(ZetContentSetRequest(&c, &r), nullptr);
        ZetRequestDestruct(&r);
        // The content is not destructed here: the returned value takes over what it holds, and the
        // caller releases it once, through Destroy.
        return c;
    }
    ZetContent Response(const char *payload, uint32_t id) {
        ZetResponse r;
        EXPECT_NE(ZetResponseConstructCStr(&r, payload, id, allocator), nullptr);
        ZetContent c;
        ZetContentConstructDefault(&c, allocator);
        EXPECT_NE(ZetContentSetResponse(&c, &r), nullptr);
        ZetResponseDestruct(&r);
        return c;
    }
    // An acknowledgement carries just the number, so there is no separate object to build and
    // destruct as there is for a request or response.
    ZetContent Ack(uint32_t id) {
        ZetContent c;
        ZetContentConstructDefault(&c, allocator);
        EXPECT_NE(ZetContentSetAck(&c, id), nullptr);
        return c;
    }
    void Destroy(std::vector<ZetContent> &contents) {
        for (ZetContent &c : contents)
            ZetContentDestruct(&c);
    }
    // What a parsed packet holds, one line per content.
    static std::string Describe(const ZetPacket *p) {
        std::string s = std::string(ZetStringCStr(&p->srcUri)) + " -> " + ZetStringCStr(&p->dstUri) + " v" +
                        std::to_string(p->version);
        // Decided by the presence bit and not by the size of the vector.
        if ((p->presence & 0x1u) == 0)
            return s + " (no contents)";
        for (const ZetContent *c = p->contents.begin; c != p->contents.end; ++c) {
            s += std::string("\n") + ZetContentKindName(c->kind) + " ";
            // Each getter answers null when the content is of another kind, so the first one that
            // answers selects the form of the line.
            if (const ZetRequest *r = ZetContentGetRequest(c))
                s += std::to_string(r->transactionId) + " " + ZetRequestGetContentCStr(r);
            else if (const ZetResponse *r = ZetContentGetResponse(c))
                s += std::to_string(r->transactionId) + " " + ZetResponseGetContentCStr(r);
            else if (const uint32_t *a = ZetContentGetAck(c))
                s += std::to_string(*a);
            else if (const ZetString *u = ZetContentGetUnparsed(c))
                s += ZetStringCStr(u);
        }
        return s;
    }
};

TEST_F(Packet, WrittenPacketsHaveTheStacksExactForm) {
    // Without contents the packet is still written with a start and an end tag, not as an
    // empty-element tag.
    std::vector<ZetContent> none;
    EXPECT_EQ(Write("sip:a@x.org", "sip:b@y.org", none),
              "<packet srcUri=\"sip:a@x.org\" dstUri=\"sip:b@y.org\" version=\"2\"></packet>");
    // URIs are escaped as attribute text.
    EXPECT_EQ(Write("sip:\"q\"&<x>", "b", none),
              "<packet srcUri=\"sip:&quot;q&quot;&amp;&lt;x>\" dstUri=\"b\" version=\"2\"></packet>");
    // The second content uses the largest 32-bit number, which would turn into -1 if it were
    // printed as signed. The payloads are markup already and must go out as they are, without a
    // second escaping.
    std::vector<ZetContent> three = {Request("<join id=\"1\"></join>", 7), Ack(4294967295u),
                                     Response("<ok>a &amp; b</ok>", 12)};
    const std::string written = Write("a", "b", three);
    EXPECT_EQ(written, "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\">"
                       "<request transactionId=\"7\"><join id=\"1\"></join></request>"
                       "<ack>4294967295</ack>"
                       "<response transactionId=\"12\"><ok>a &amp; b</ok></response></packet>");
    // Long and compact forms are the same: no element has a compact name.
    ZetPacket *p = ZetPacketParseCStr(written.c_str(), allocator);
    // Stops here on null, because the calls below use the packet.
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(ZetPacketSerializeDocument(p, ZET_FALSE, ZET_FALSE, &out));
    EXPECT_EQ(Text(), written);
    // The qualified form puts the prefix and the namespace on the root element alone; the contents
    // stay without a prefix.
    ASSERT_TRUE(ZetPacketSerializeDocument(p, ZET_TRUE, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<Zet:packet xmlns:Zet=\"http://norvu.example/ns/ZetPacket.xsd\" srcUri=\"a\" dstUri=\"b\" "
                      "version=\"2\"><request transactionId=\"7\"><join id=\"1\"></join></request><ack>4294967295</ack>"
                      "<response transactionId=\"12\"><ok>a &amp; b</ok></response></Zet:packet>");
    EXPECT_TRUE(ZetPacketIsVersionCompatible(p));
    ZetPacketDestroy(p);
    Destroy(three);

    // Other readers see the same document: well-formed, and the same names, ids and payloads.
    const auto [lint, lintOut] = ZetRunToolOnDocuments({written}, "xmllint --noout");
    EXPECT_EQ(lint, 0) << lintOut;
    // The script prints the root's attributes, then one line per child with its id and payload.
    // ElementTree writes an empty element as <join id="1" />, and an acknowledgement has no
    // transactionId, hence None in the expected text.
    const auto [py, pyOut] = ZetRunToolOnDocuments(
        {written}, "python3 -c \"import sys, xml.etree.ElementTree as E\n"
                   "r = E.parse(sys.argv[1]).getroot()\n"
                   "print(r.tag, r.get('srcUri'), r.get('dstUri'), r.get('version'))\n"
                   "for c in r: print(c.tag, c.get('transactionId'), (c.text or '') + ''.join(E.tostring(x, "
                   "encoding='unicode') for x in c))\"");
    EXPECT_EQ(py, 0);
    EXPECT_EQ(pyOut, "packet a b 2\nrequest 7 <join id=\"1\" />\nack None 4294967295\n"
                     "response 12 <ok>a &amp; b</ok>\n");
}

TEST_F(Packet, ReadingAcceptsEitherFormAndKeepsWhatItDoesNotKnow) {
    // The accepted documents differ in attribute order, prefix, version and undeclared attributes.
    // The last two are refused because a required attribute is missing: dstUri on the packet,
    // transactionId on the request.
    struct Case {
        const char *document;
        const char *expected; // Describe(), or "" when the packet is refused
    } cases[] = {
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"/>", "a -> b v2 (no contents)"},
        {"<packet version=\"2\" dstUri=\"b\" srcUri=\"a\" via=\"v\" x=\"1\"><ack>5</ack></packet>",
         "a -> b v2\nZETCONTENT_ack 5"},
        {"<Zet:packet xmlns:Zet=\"http://norvu.example/ns/ZetPacket.xsd\" srcUri=\"a\" dstUri=\"b\" version=\"3\">"
         "<request transactionId=\"1\"><p></p></request></Zet:packet>",
         "a -> b v3\nZETCONTENT_request 1 <p></p>"},
        // Undeclared elements become unparsed contents in their position.
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>1</ack><odd k=\"v\">t</odd>"
         "<response transactionId=\"2\"><r></r></response><more/></packet>",
         "a -> b v2\nZETCONTENT_ack 1\nZETCONTENT_unparsed <odd k=\"v\">t</odd>\nZETCONTENT_response 2 <r></r>\n"
         "ZETCONTENT_unparsed <more></more>"},
        // Kept markup is rebuilt: an empty-element tag comes back as start and end tag.
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"3\"><y/></request></packet>",
         "a -> b v2\nZETCONTENT_request 3 <y></y>"},
        // Nested payload with attributes and escapes, kept as it was written.
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"9\">"
         "<cmd a=\"1 &amp; &quot;2&quot;\"><x>t &lt; u</x><y></y></cmd></request></packet>",
         "a -> b v2\nZETCONTENT_request 9 <cmd a=\"1 &amp; &quot;2&quot;\"><x>t &lt; u</x><y></y></cmd>"},
        {"<packet srcUri=\"a\" version=\"2\"/>", ""},
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request><p/></request></packet>", ""},
    };
    for (const Case &c : cases) {
        ZetPacket *p = ZetPacketParseCStr(c.document, allocator);
        // A refused document gives null, which is mapped to the empty string so that both outcomes
        // go through one comparison.
        EXPECT_EQ(p != nullptr ? Describe(p) : std::string(), c.expected) << c.document;
        // Also reached with null, for the documents that were refused.
        ZetPacketDestroy(p);
    }
    // A null buffer and a null allocator each have to give null and not a crash.
    EXPECT_EQ(ZetPacketParse(nullptr, 0, allocator), nullptr);
    EXPECT_EQ(ZetPacketParseCStr("<packet/>", nullptr), nullptr);
    // A kind outside the named ones still gets a printable text, which Describe relies on when it
    // builds a string from the name.
    EXPECT_STREQ(ZetContentKindName(5), "Unknown enum");
}

TEST_F(Packet, PayloadsSurviveReadingAndWritingUnchanged) {
    // The payload has escapes in an attribute and in text. Decoding them on reading without
    // restoring them, or escaping them again on writing, would change the string.
    const std::string written =
        "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"9\">"
        "<cmd a=\"1 &amp; &quot;2&quot;\"><x>t &lt; u</x><y></y></cmd></request></packet>";
    ZetPacket *p = ZetPacketParseCStr(written.c_str(), allocator);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(ZetPacketSerializeDocument(p, ZET_FALSE, ZET_TRUE, &out));
    EXPECT_EQ(Text(), written);
    ZetPacketDestroy(p);
}

// A stack connection on the fake stream transport, outbound to one peer.
class StackConnection : public Packet {
  protected:
    void SetUp() override {
        Packet::SetUp();
        // Created after the base fixture is ready, and destroyed in TearDown before the base is
        // torn down.
        socket = Socket(fake);
        ASSERT_NE(socket, nullptr);
    }
    void TearDown() override {
        (*fake.get())->destroySocket(fake.get(), socket);
        Packet::TearDown();
    }
    // Makes a started socket on the given transport. The address is needed only while the socket
    // is created. The caller must destroy the socket through the same transport.
    ZetTransportSocket *Socket(ZetFakeTransport &f) {
        ZetTransportAddress a;
        EXPECT_NE(ZetTransportAddressConstructFromString(&a, f.get(), "127.0.0.1:5000", 14), nullptr);
        ZetTransportSocket *s = ZetTransportCreateSocket(f.get(), &a);
        ZetTransportAddressDestruct(&a);
        EXPECT_TRUE(ZetTransportSocketStart(s, user.get())); // the stack's receiver, here a recorder
        return s;
    }
    // Builds an outbound connection to the peer in c and tells whether that worked. When it
    // returns false, c was not constructed and must not be destructed.
    bool Connect(ZetStackConnection *c, ZetFakeTransport &f, ZetTransportSocket *s) {
        ZetTransportAddress a;
        EXPECT_NE(ZetTransportAddressConstructFromString(&a, f.get(), "127.0.0.1:6000", 14), nullptr);
        int32_t state = 0;
        const bool made = ZetStackConnectionConstructOutbound(c, nullptr, f.get(), s, nullptr, "sip:peer@y.org", &a,
                                                               &state, allocator) != nullptr;
        ZetTransportAddressDestruct(&a);
        if (made) {
            EXPECT_EQ(state, 2); // connecting, on the stream fake
            // The handler gets a pointer to the fixture's list, so whatever the connection parses
            // ends up there in order of arrival.
            ZetStackConnectionSetPacketHandler(c, Collect, &delivered);
        }
        return made;
    }
    // Static because it is passed as a plain function pointer; the list comes in through userData.
    // The packet is turned into text at once, so nothing refers to it after the call.
    static void Collect(ZetStackConnection *, const ZetPacket *packet, void *userData) {
        static_cast<std::vector<std::string> *>(userData)->push_back(Describe(packet));
    }
    // Passes one read to the connection, with the last argument set to true throughout. On a
    // framed stream the frame headers mark where a message ends, so even a read of a single byte
    // can be passed this way.
    bool Feed(ZetStackConnection *c, const std::string &bytes) {
        return ZetStackConnectionProcessData(c, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                             ZET_TRUE) != ZET_FALSE;
    }

    // Declared before the transport, so it is destroyed after it; the sockets are started with
    // this object as their receiver.
    ZetTransportRecorder user;
    // The second argument says whether the transport keeps whole messages. With false the
    // connection has to add and remove the frame headers itself.
    ZetFakeTransport fake{ZetFakeTransport::Kind::kStream, false};
    ZetTransportSocket *socket = nullptr;
    std::vector<std::string> delivered;
};

TEST_F(StackConnection, FramedMessagesAreParsedPieceByPiece) {
    // The three packets differ only in their number, so the delivered list shows which messages
    // got through.
    const std::string one = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>1</ack></packet>";
    const std::string two = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>2</ack></packet>";
    const std::string good = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>3</ack></packet>";
    struct Case {
        const char *name;
        std::vector<std::string> reads; // each read is one ProcessData call
        std::vector<std::string> delivered;
        // How many times the log must report a syntax error, in either way of reading.
        size_t syntaxErrors;
    } cases[] = {
        {"one packet split over three frames of one message, read byte by byte too",
         {Frame(one.substr(0, 10), true) + Frame(one.substr(10, 20), true), Frame(one.substr(30))},
         {"a -> b v2\nZETCONTENT_ack 1"}, 0},
        {"two messages in one read, in order", {Frame(one) + Frame(two)},
         {"a -> b v2\nZETCONTENT_ack 1", "a -> b v2\nZETCONTENT_ack 2"}, 0},
        {"a syntax error in the first of three pieces skips that message only",
         {Frame("<packet <<", true), Frame(one.substr(0, 20), true), Frame(one.substr(20)), Frame(good)},
         {"a -> b v2\nZETCONTENT_ack 3"}, 1},
        {"a message cut short does not run into the next",
         {Frame(one.substr(0, 30)), Frame(good)}, {"a -> b v2\nZETCONTENT_ack 3"}, 1},
    };
    // The frame flag tells where a message ends. In the third case the two pieces after the error
    // belong to the broken message and are dropped without another report, and the next message is
    // parsed afresh. In the fourth the single frame is marked as the last one, so the missing rest
    // is an error there and then.
    for (const Case &c : cases) {
        // Byte by byte, a read can end inside a header or a payload, so the connection has to keep
        // its place between calls. The result must be the same as with whole reads.
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
            // A new capture and a new connection for each pass, so errors and half-read messages
            // do not carry over.
            ZetLogCapture log;
            ZetStackConnection sc;
            ASSERT_TRUE(Connect(&sc, fake, socket));
            delivered.clear();
            for (const std::string &read : c.reads) {
                if (!byteByByte) {
                    // Must be true even for the broken messages: a syntax error costs one message
                    // and not the connection.
                    EXPECT_TRUE(Feed(&sc, read));
                    continue;
                }
                for (char ch : read)
                    EXPECT_TRUE(Feed(&sc, std::string(1, ch)));
            }
            EXPECT_EQ(delivered, c.delivered);
            size_t errors = 0;
            for (const auto &e : log.entries())
                errors += e.message.rfind("Syntax Error: Line 1, Column ", 0) == 0 ? 1 : 0;
            EXPECT_EQ(errors, c.syntaxErrors);
            ZetStackConnectionDestruct(&sc);
        }
    }
    // The connections were destructed at the end of each pass, and the transport must have none
    // left.
    EXPECT_EQ(fake.liveConnections(), 0u);
}

TEST_F(StackConnection, SendingFramesTheTextUnlessTheTransportKeepsMessages) {
    const std::string text = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"></packet>";
    ZetStackConnection sc;
    ASSERT_TRUE(Connect(&sc, fake, socket));
    // The connection was still connecting; the fake finishes that on request, and sending comes
    // after it.
    ASSERT_TRUE(fake.completeConnect(sc.connection, true));
    ASSERT_TRUE(ZetStackConnectionSend(&sc, text.data(), text.size()));
    // One message that fits gives one frame with the more-pieces flag at 0, which is what Frame
    // produces by default.
    EXPECT_EQ(fake.sentBytes(sc.connection), Frame(text));
    // A send refused by the transport must reach the caller as false.
    fake.failSends(1);
    EXPECT_FALSE(ZetStackConnectionSend(&sc, text.data(), text.size()));
    ZetStackConnectionDestruct(&sc);

    // Whole-message transport: the text goes out unchanged and arrives without framing.
    ZetFakeTransport whole(ZetFakeTransport::Kind::kStream, true);
    // This transport is local to the test, so its socket is destroyed at the end by hand; TearDown
    // deals with the member socket only.
    ZetTransportSocket *s = Socket(whole);
    ASSERT_TRUE(Connect(&sc, whole, s));
    ASSERT_TRUE(whole.completeConnect(sc.connection, true));
    ASSERT_TRUE(ZetStackConnectionSend(&sc, text.data(), text.size()));
    EXPECT_EQ(whole.sentBytes(sc.connection), text);
    // Without frames the last argument marks the end of a message. The first 20 bytes come with
    // false and are held, and the rest with true completes the packet.
    EXPECT_TRUE(ZetStackConnectionProcessData(&sc, reinterpret_cast<const uint8_t *>(text.data()), 20, ZET_FALSE));
    EXPECT_TRUE(ZetStackConnectionProcessData(&sc, reinterpret_cast<const uint8_t *>(text.data()) + 20,
                                              text.size() - 20, ZET_TRUE));
    // Exactly one entry: the first half of the test received nothing, so the list was still empty.
    EXPECT_EQ(delivered, std::vector<std::string>{"a -> b v2 (no contents)"});
    ZetStackConnectionDestruct(&sc);
    (*whole.get())->destroySocket(whole.get(), s);
}

TEST_F(StackConnection, ARefusedConnectionLeavesNothing) {
    ZetLogCapture log;
    fake.refuseConnections = true;
    ZetStackConnection sc;
    // The construction failed, so sc is not destructed; the same variable is constructed again
    // further down.
    EXPECT_FALSE(Connect(&sc, fake, socket));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not create connection to sip:peer@y.org"), 1u);
    EXPECT_EQ(fake.liveConnections(), 0u);

    // Accepted connections start unbound, with their creation time.
    fake.refuseConnections = false;
    ZetTransportAddress a;
    ASSERT_NE(ZetTransportAddressConstructFromString(&a, fake.get(), "127.0.0.1:7000", 14), nullptr);
    int32_t state = 0;
    // Makes the connection directly on the socket, in place of one that a peer has opened.
    ZetTransportConnection *tc = ZetTransportSocketCreateConnection(socket, &a, nullptr, &state);
    ZetTransportAddressDestruct(&a);
    ASSERT_NE(tc, nullptr);
    ASSERT_NE(ZetStackConnectionConstructInbound(&sc, nullptr, fake.get(), socket, tc, allocator), nullptr);
    // An inbound connection does not know yet who is at the other end, so it has no remote until
    // it is bound.
    EXPECT_EQ(sc.binding, ZET_STACK_CONNECTION_NEW);
    EXPECT_EQ(sc.remote, nullptr);
    EXPECT_GT(sc.creation, 0);
    ZetStackConnectionDestruct(&sc);
    // Destructing the stack connection must also release the transport connection it was given.
    EXPECT_EQ(fake.liveConnections(), 0u);
}

} // namespace
