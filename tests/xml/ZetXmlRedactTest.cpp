// Secret redaction of traced XML text: every secret element and attribute of a
// packet is masked, everything else is kept byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support/ZetTestAllocator.h"
#include "xml/ZetXmlRedact.h"

namespace {

// Runs the redaction and copies the result by pointer and length before the string is destroyed.
// The check is an EXPECT because a fatal gtest assertion cannot be used in a function that returns
// a value.
std::string Redact(const std::string &text) {
    ZetTestAllocator allocator;
    ZetString out;
    ZetStringConstructDefault(&out, allocator.get());
    EXPECT_TRUE(ZetXmlRedactSecrets(text.data(), text.size(), &out));
    std::string result(ZetStringCStr(&out), ZetStringLength(&out));
    ZetStringDestruct(&out);
    return result;
}

// Elements and attributes are both covered, and masking keeps the tags and the kind of quote.
// `authinfo` is masked as a whole, so the user inside it disappears, while the `user` attribute of
// `login` stays. `keyId` shows that a name merely starting with a secret one is kept.
TEST(XmlRedact, EverySecretOfAPacketIsMaskedAndNothingElse) {
    const std::string packet =
        "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"7\">"
        "<crypto suite=\"AES_CM_128\"><key>c2VjcmV0a2V5</key><salt>U0FMVA==</salt></crypto>"
        "<srtp k=\"inlineKey\" keyId=\"3\"/><ice ufrag=\"u1\" pw=\"icepass\"><password>p&amp;w</password></ice>"
        "<Zet:authinfo xmlns:Zet=\"x\"><user>alice</user><digest>d1</digest></Zet:authinfo>"
        "<login auth='tok3n' user=\"bob\"/><k>short</k></request></packet>";
    EXPECT_EQ(Redact(packet),
              "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"7\">"
              "<crypto suite=\"AES_CM_128\"><key>***</key><salt>***</salt></crypto>"
              "<srtp k=\"***\" keyId=\"3\"/><ice ufrag=\"u1\" pw=\"***\"><password>***</password></ice>"
              "<Zet:authinfo xmlns:Zet=\"x\">***</Zet:authinfo>"
              "<login auth='***' user=\"bob\"/><k>***</k></request></packet>");
}

// A prefix does not hide a secret name, as `user:password` shows. Letter case counts: `PIN` and
// `pin` are masked but `Pin` is not. `hasPIN` stays because only whole names match.
TEST(XmlRedact, PortalSecretsAreMasked) {
    EXPECT_EQ(Redact("<user:LogIn><user:password>pw</user:password><PIN>1</PIN><pin>2</pin><roomPIN>3</roomPIN>"
                     "<moderatorPIN>4</moderatorPIN><webCastPIN>5</webCastPIN><authToken>6</authToken><pak>7</pak>"
                     "<BrowserAccessKey>8</BrowserAccessKey><hasPIN>true</hasPIN><Pin>9</Pin></user:LogIn>"),
              "<user:LogIn><user:password>***</user:password><PIN>***</PIN><pin>***</pin><roomPIN>***</roomPIN>"
              "<moderatorPIN>***</moderatorPIN><webCastPIN>***</webCastPIN><authToken>***</authToken><pak>***</pak>"
              "<BrowserAccessKey>***</BrowserAccessKey><hasPIN>true</hasPIN><Pin>9</Pin></user:LogIn>");
}

// The input has several top level elements, so the redaction must not depend on a single root.
// `ChallengeCount` is kept although it begins with a masked name.
TEST(XmlRedact, BindChallengeAndItsResponseAreMasked) {
    EXPECT_EQ(Redact("<GLIX20:Root><Request><RequestID>4</RequestID><BindUser><Username>u</Username>"
                     "<Challenge>c1</Challenge></BindUser></Request></GLIX20:Root>"
                     "<Response><BindUser><ChallengeResponse>0a1b</ChallengeResponse></BindUser></Response>"
                     "<ChallengeCount>2</ChallengeCount>"),
              "<GLIX20:Root><Request><RequestID>4</RequestID><BindUser><Username>u</Username>"
              "<Challenge>***</Challenge></BindUser></Request></GLIX20:Root>"
              "<Response><BindUser><ChallengeResponse>***</ChallengeResponse></BindUser></Response>"
              "<ChallengeCount>2</ChallengeCount>");
}

// Where the text breaks off inside a secret, the mask replaces the rest and no end tag or quote is
// added. With nested elements of the same name the mask must last until the outer end tag, since
// stopping at the first one would let the `y` through. An element with separate tags gets the mask
// even when empty, but `<key/>` has no content to replace.
TEST(XmlRedact, CutOrOddTextNeverLeaksASecret) {
    struct Shape {
        const char *in;
        const char *out;
    };
    const Shape shapes[] = {
        {"<a><key>abc", "<a><key>***"},                        // cut inside the value
        {"<a pw=\"abc", "<a pw=\"***"},                         // cut inside an attribute
        {"<key><key>x</key>y</key><b/>", "<key>***</key><b/>"}, // nested same name
        {"<key/><salt></salt>", "<key/><salt>***</salt>"},     // empty ones
        {"<monkey>m</monkey><keys>v</keys>", "<monkey>m</monkey><keys>v</keys>"}, // names are whole
        {"plain text & <!-- c --> <?pi?>", "plain text & <!-- c --> <?pi?>"},
        {"", ""},
    };
    for (const Shape &s : shapes)
        EXPECT_EQ(Redact(s.in), s.out) << s.in;
    // A null text is refused even at length 0, whereas the empty string in the table above, also
    // of length 0, succeeds.
    ZetString out;
    ZetStringConstructDefault(&out, nullptr);
    EXPECT_FALSE(ZetXmlRedactSecrets(nullptr, 0, &out));
    ZetStringDestruct(&out);
}

} // namespace
