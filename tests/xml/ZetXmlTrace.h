// Records a tokenizer's callbacks as one line each ("S[a]", "A[x=1]", ">[a]",
// "T[text]", "E[a]") so that tests compare whole callback sequences, and feeds
// a document in pieces.
#pragma once

#include <string>
#include <vector>

#include "xml/ZetXmlParser.h"

struct ZetXmlTrace {
    std::vector<std::string> events;
    bool ok = false;
    std::string error;
    uint32_t line = 0;
    uint32_t column = 0;

    // Equality covers the outcome and the final position as well as the events. Two ways of
    // cutting the same document must therefore agree on where the parser stopped, not only on its
    // callbacks.
    bool operator==(const ZetXmlTrace &o) const {
        return events == o.events && ok == o.ok && error == o.error && line == o.line && column == o.column;
    }
};

// A parser whose callbacks append to a trace.
class ZetXmlTraceParser {
  public:
    // The parser is given `this`, and Self() reads it back from userData. That is why the lambdas
    // capture nothing and can be passed as plain callbacks.
    explicit ZetXmlTraceParser(ZetAllocator *allocator) {
        ok_ = ZetXmlParserConstruct(&parser_, 4, this, allocator) != nullptr;
        ZetXmlParserSetStartElementCallback(&parser_, [](ZetXmlParser *p, const ZetString *n) {
            return Self(p)->Add("S", n);
        });
        ZetXmlParserSetEndOfStartTagCallback(&parser_, [](ZetXmlParser *p, const ZetString *n) {
            return Self(p)->Add(">", n);
        });
        ZetXmlParserSetEndElementCallback(&parser_, [](ZetXmlParser *p, const ZetString *n) {
            return Self(p)->Add("E", n);
        });
        ZetXmlParserSetCharacterDataCallback(&parser_, [](ZetXmlParser *p, const ZetString *t) {
            return Self(p)->Add("T", t);
        });
        // An attribute has two strings, so it builds its line here instead of going through Add().
        ZetXmlParserSetAttributeCallback(&parser_, [](ZetXmlParser *p, const ZetString *n, const ZetString *v) {
            ZetXmlTraceParser *self = Self(p);
            self->trace_.events.push_back("A[" + Text(n) + "=" + Text(v) + "]");
            return ZET_TRUE;
        });
    }
    ~ZetXmlTraceParser() {
        if (ok_)
            ZetXmlParserDestruct(&parser_);
    }
    // The parser holds the address of this object. A copy's callbacks would append to the
    // original's trace.
    ZetXmlTraceParser(const ZetXmlTraceParser &) = delete;
    ZetXmlTraceParser &operator=(const ZetXmlTraceParser &) = delete;

    bool constructed() const { return ok_; }
    ZetXmlParser *parser() { return &parser_; }

    // Feeds the document in pieces cut before each offset in `cuts` (ascending);
    // each piece but the last ends with "more later".
    ZetXmlTrace Parse(const std::string &document, const std::vector<size_t> &cuts = {}) {
        // Only the trace starts afresh here; nothing in this method resets the parser.
        trace_ = ZetXmlTrace{};
        size_t from = 0;
        bool ok = true;
        // There is one more piece than there are cuts. Cuts {3, 5} in an 8-byte document give
        // bytes 0-2, 3-4 and 5-7, and no cuts give the whole document at once. A failed piece ends
        // the loop.
        for (size_t i = 0; i <= cuts.size() && ok; ++i) {
            size_t to = i < cuts.size() ? cuts[i] : document.size();
            ZetXmlCharSource source;
            // The length is an unsigned difference, so the cuts must ascend and stay within the
            // document.
            ZetXmlCharSourceConstructBuffer(&source, document.data() + from, to - from,
                                            i < cuts.size() ? ZET_XML_READ_MORE_LATER : ZET_XML_READ_END);
            ok = ZetXmlParserParse(&parser_, &source) != ZET_FALSE;
            from = to;
        }
        return Finish(ok);
    }

    // Feeds the document one byte per read call, through a plain read function.
    ZetXmlTrace ParseByteByByte(const std::string &document) {
        trace_ = ZetXmlTrace{};
        struct Cursor {
            const std::string *document;
            size_t at;
        } cursor{&document, 0};
        ZetXmlCharSource source;
        ZetXmlCharSourceConstruct(
            &source,
            [](ZetXmlCharSource *s, uint8_t *byte) {
                Cursor *c = static_cast<Cursor *>(s->context);
                // The end is tested before the byte is read, so an empty document reports the end
                // on the first call.
                if (c->at == c->document->size())
                    return ZET_XML_READ_END;
                *byte = uint8_t((*c->document)[c->at++]);
                return ZET_XML_READ_BYTE;
            },
            &cursor);
        return Finish(ZetXmlParserParse(&parser_, &source) != ZET_FALSE);
    }

    // Takes the length from the string itself, so a zero byte inside it does not cut the text
    // short.
    static std::string Text(const ZetString *s) { return std::string(ZetStringCStr(s), ZetStringLength(s)); }

  private:
    static ZetXmlTraceParser *Self(ZetXmlParser *p) { return static_cast<ZetXmlTraceParser *>(p->userData); }

    ZetBool Add(const char *kind, const ZetString *s) {
        trace_.events.push_back(std::string(kind) + "[" + Text(s) + "]");
        return ZET_TRUE;
    }

    // Line and column are taken after success too. The error is left empty then, so comparisons do
    // not depend on what the parser's error string holds.
    ZetXmlTrace Finish(bool ok) {
        trace_.ok = ok;
        trace_.error = ok ? "" : Text(ZetXmlParserGetErrorString(&parser_));
        trace_.line = parser_.line;
        trace_.column = parser_.column;
        return trace_;
    }

    ZetXmlParser parser_{};
    bool ok_ = false;
    ZetXmlTrace trace_;
};
