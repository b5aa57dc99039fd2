// Sample documents and a random document generator for the tokenizer tests.
// Everything here stays inside the subset that any conforming XML reader takes
// the same way: no DOCTYPE, no CR, no raw bytes >= 0x80, no whitespace
// control characters inside attribute values, one root element.
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetTypes.h"

// The comparison with expat needs both parsers to accept each of these, so a new sample has to be
// well formed.
inline std::vector<std::string> ZetXmlSampleDocuments() {
    return {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<packet xmlns=\"http://norvu.example/ns/ZetPacket.xsd\" version=\"1\">\n"
        "  <request id=\"7\" type=\"x\"><content><sessionInitiate callId='c-1'>\n"
        "    <caps><source id=\"1\" type=\"video\"/><source id=\"2\" type=\"audio\"/></caps>\n"
        "  </sessionInitiate></content></request>\n"
        "  <ack id=\"5\"/>\n"
        "</packet>\n",
        "<r a='x &amp; y' b=\"&lt;&gt;&quot;&apos;\">text &#65;&#x263A; more<!-- note --><e/>"
        "<![CDATA[<kept> & ]] as is]]><?pi body of it?>tail</r>",
        "<p:root xmlns:p='urn:x' p:attr='1'>\n\t<p:child>a</p:child>\n\t<p:child>b</p:child>\n</p:root>",
        "<a><b><c><d><e>deep</e></d></c></b></a>",
        "<x y = 'single \"quoted\"' z=\"double 'quoted'\" >  spaced  </x >",
        "<e/>",
    };
}

// Documents that fail, for checking that pieces fail at the same place.
inline std::vector<std::string> ZetXmlFailingSamples() {
    // These must stay out of the comparison with expat, which treats a failed parse as a test
    // failure.
    return {"<a><b></a>", "<a>&bogus;</a>", "<a x='1' x2=2/>", "<a>\n<![cdata[x]]></a>", "<a><b>", "</a>",
            "<a>&#x110000;</a>", "<?pi?><a/>"};
}

// A random well-formed document of the common subset.
class ZetXmlRandomDocument {
  public:
    // The seed and the number of earlier calls decide what `Make` returns, as each document moves
    // the engine on.
    explicit ZetXmlRandomDocument(uint32_t seed) : random_(seed) {}

    std::string Make() {
        std::string out;
        if (Chance(3))
            out += "<?xml version=\"1.0\"?>";
        // The declaration has to come before this, because XML allows nothing ahead of it, not
        // even the white space that `Misc` may produce.
        out += Misc();
        Element(out, 0);
        out += Misc();
        return out;
    }

  private:
    // `Chance(3)` draws 0 to 2 and is true for 0, so one time in three. The argument must be at
    // least 1.
    bool Chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(random_) == 0; }
    // The upper bound is included, so callers that pick an index pass the count minus one.
    int Upto(int n) { return std::uniform_int_distribution<int>(0, n)(random_); }
    // The set must not be empty, or the bound would be -1.
    char Pick(const char *set) { return set[Upto(int(strlen(set)) - 1)]; }

    // The prefixes are not declared in the documents, which works only with readers that do not
    // process namespaces, such as the expat parser created for the comparison.
    std::string Name() {
        static const char *const kNames[] = {"a", "packet", "p:req", "x.y", "s-1", "_u", "Caps", "zet:c"};
        std::string name = kNames[Upto(ZET_COUNTOF(kNames) - 1)];
        if (Chance(4))
            name += std::to_string(Upto(99));
        return name;
    }

    std::string Space() {
        std::string s;
        for (int n = Upto(2); n > 0; --n)
            s += Pick(" \t\n");
        return s;
    }

    // Escaped text; in an attribute value also the other quote and '>'.
    std::string Text(char quote) {
        static const char *const kRefs[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#65;", "&#x263A;",
                                            "&#233;", "&#x1F600;", "&#x10FFFF;", "&#32;"};
        std::string s;
        for (int n = Upto(12); n > 0; --n) {
            // Ten equally likely kinds. White space needs `quote == 0`, because a conforming
            // reader turns tabs and line ends in attribute values into spaces; within a value kind
            // 1 falls through to a plain character. The plain set has no `<`, `&` or `]`, so it
            // can neither open markup nor form `]]>` with the `>` of kind 2.
            int kind = Upto(9);
            if (kind == 0)
                s += kRefs[Upto(ZET_COUNTOF(kRefs) - 1)];
            else if (kind == 1 && quote == 0)
                s += Pick(" \t\n");
            else if (kind == 2)
                s += quote == '"' ? '\'' : quote == '\'' ? '"' : '>';
            else
                s += Pick("abcXYZ019 .,;:-_=/?!#()*{}");
        }
        return s;
    }

    std::string Misc() {
        std::string s = Space();
        // The hyphens stay single, as XML forbids two in a row inside a comment.
        if (Chance(4))
            s += "<!--" + std::string(Upto(3), 'c') + " x-y -->";
        if (Chance(4))
            s += "<?pi a b?>";
        return s + Space();
    }

    void Element(std::string &out, int depth) {
        const std::string name = Name();
        out += "<" + name;
        int attributes = Upto(3);
        for (int i = 0; i < attributes; ++i) {
            char quote = Chance(2) ? '"' : '\'';
            // Names start with `k`, `l` or `m` by position, so an element cannot repeat an
            // attribute, which expat would refuse.
            out += " " + std::string(1, char('k' + i)) + (Chance(3) ? "x" : "") + Space() + "=" + Space() + quote +
                   Text(quote) + quote;
        }
        out += Space();
        if (Chance(4)) {
            out += "/>";
            return;
        }
        out += ">";
        // Elements at depth 6 get no content, which ends the recursion at seven levels.
        for (int n = depth < 6 ? Upto(4) : 0; n > 0; --n) {
            // Draws 0 to 4, and both 3 and 4 reach the default, so text is twice as likely as each
            // other kind.
            switch (Upto(4)) {
            case 0:
                Element(out, depth + 1);
                break;
            case 1:
                out += "<![CDATA[" + Text(0) + "]" + Text(0) + "]]>";
                break;
            case 2:
                out += "<!-- c -->";
                break;
            default:
                out += Text(0);
            }
        }
        out += "</" + name + Space() + ">";
    }

    std::mt19937 random_;
};
