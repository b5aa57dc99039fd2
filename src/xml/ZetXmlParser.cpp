// The tokenizer: each byte maps to one of 20 classes, (state, class) selects an
// action and the next state from one constant table, and the action runs in a
// switch. A byte whose (state, class) pair is not in the table is a syntax error.
#include "xml/ZetXmlParser.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Turns bytes from a ZetXmlCharSource into callbacks for elements, attributes and character data,
// and can pause after one byte and go on in a later call. ZetXmlParserParse drives it: it fetches
// a byte, moves the position, then either copies a whole run or hands the byte to Run, which
// returns the next state or kFail. The actions share the text, name and referenceName buffers and
// rely on finding them empty when a new item starts, while openNames holds the elements still
// open. The run tables are derived from the action table at compile time, so they follow a change
// made there.
enum Class : uint8_t {
    C_AMP, C_SLASH, C_SEMICOLON, C_BANG, C_DASH, C_EQUALS, C_QUESTION, C_HASH, C_COLON, C_DOT,
    C_APOSTROPHE, C_QUOTE, C_LT, C_GT, C_LBRACKET, C_RBRACKET, C_SPACE, C_DIGIT, C_LETTER, C_OTHER,
    C_COUNT
};

constexpr std::array<Class, 256> MakeClasses() {
    std::array<Class, 256> c{};
    // Bytes from 0x80 up stay C_OTHER, so UTF-8 sequences pass in text, comments, CDATA and
    // attribute values but are a syntax error in names.
    for (auto &k : c)
        k = C_OTHER;
    c['&'] = C_AMP;
    c['/'] = C_SLASH;
    c[';'] = C_SEMICOLON;
    c['!'] = C_BANG;
    c['-'] = C_DASH;
    c['='] = C_EQUALS;
    c['?'] = C_QUESTION;
    c['#'] = C_HASH;
    c[':'] = C_COLON;
    c['.'] = C_DOT;
    c['\''] = C_APOSTROPHE;
    c['"'] = C_QUOTE;
    c['<'] = C_LT;
    c['>'] = C_GT;
    c['['] = C_LBRACKET;
    c[']'] = C_RBRACKET;
    c['\t'] = c['\n'] = c['\r'] = c[' '] = C_SPACE;
    for (int b = '0'; b <= '9'; ++b)
        c[b] = C_DIGIT;
    for (int b = 'A'; b <= 'Z'; ++b)
        c[b] = c[b + ('a' - 'A')] = C_LETTER;
    // An underscore counts as a letter and may start a name; '-', ':', '.' and digits have their
    // own classes because they may only continue one.
    c['_'] = C_LETTER;
    return c;
}
constexpr std::array<Class, 256> kClasses = MakeClasses();

enum Action : uint8_t {
    A_SYNTAX_ERROR, // must be 0: the table's default
    A_GOTO,
    A_APPEND,          // the byte to the text
    A_APPEND_NAME,     // the byte to the name
    A_APPEND_REF,      // the byte to the reference name
    A_NAME_BEGIN,      // the name becomes the byte
    A_FLUSH_TEXT,      // character data before markup or a reference
    A_RESOLVE_ENTITY,
    A_DECODE_REFERENCE,
    A_APPEND_MARK,      // the state's mark character ('?', ']' or '-')
    A_APPEND_MARK_BYTE, // the mark and the byte
    A_APPEND_MARKS_BYTE, // the mark twice and the byte
    A_CHECK_KEYWORD,
    A_DELIVER_CDATA,
    A_END_COMMENT,
    A_END_PI,
    A_OPEN,
    A_OPEN_CLOSE,
    A_OPEN_END_START_TAG,
    A_END_START_TAG_TOP,
    A_END_START_TAG_CLOSE_TOP,
    A_REMEMBER_QUOTE,
    A_VALUE_BYTE, // the closing quote delivers the attribute, any other byte is appended
    A_END_TAG,
};

// Some actions pick their own next state and ignore this one: the closing quote of a value, for
// example, leads to state 21 although its table entry says 25.
struct Step {
    Action action;
    uint8_t next;
};

// One more than the highest state with a table row (28). ZET_XML_STATE_DONE is 255 and must never
// be used as an index.
constexpr int kStates = 29;
using Table = std::array<std::array<Step, C_COUNT>, kStates>;

// A row without an all() call accepts only the classes listed for it; the rest keep the zeroed
// entry, which is A_SYNTAX_ERROR. In a row that has one, all() must come first, as it would
// overwrite the exceptions set by on().
constexpr Table MakeTable() {
    Table t{};
    auto all = [&t](int s, Action a, int next) {
        for (auto &step : t[s])
            step = {a, uint8_t(next)};
    };
    auto on = [&t](int s, std::initializer_list<Class> classes, Action a, int next) {
        for (Class c : classes)
            t[s][c] = {a, uint8_t(next)};
    };
    // States 0 to 3 are content and its references. Text is flushed at '&' as well as at '<', so
    // "a&lt;b<" reaches the callback as "a" and then "<b".
    all(0, A_APPEND, 0);
    on(0, {C_AMP}, A_FLUSH_TEXT, 1);
    on(0, {C_LT}, A_FLUSH_TEXT, 4);
    on(1, {C_HASH}, A_GOTO, 3);
    on(1, {C_LETTER}, A_APPEND_REF, 2);
    on(2, {C_LETTER, C_DIGIT}, A_APPEND_REF, 2);
    on(2, {C_SEMICOLON}, A_RESOLVE_ENTITY, 0);
    on(3, {C_LETTER, C_DIGIT}, A_APPEND_REF, 3);
    on(3, {C_SEMICOLON}, A_DECODE_REFERENCE, 0);
    on(4, {C_SLASH}, A_GOTO, 16);
    // After "<!" only a comment, a CDATA section or spaces can follow, so "<!DOCTYPE" fails at the
    // 'D'.
    on(4, {C_BANG}, A_GOTO, 7);
    on(4, {C_QUESTION}, A_GOTO, 5);
    on(4, {C_SPACE}, A_GOTO, 4);
    on(4, {C_LETTER}, A_NAME_BEGIN, 19);
    all(5, A_APPEND, 5);
    // States 5 and 6 hold back a '?' until the next byte shows whether it belongs to the closing
    // "?>". In "a?b" the '?' is put back together with the 'b'.
    on(5, {C_QUESTION}, A_GOTO, 6);
    all(6, A_APPEND_MARK_BYTE, 5);
    on(6, {C_QUESTION}, A_APPEND_MARK, 6);
    on(6, {C_GT}, A_END_PI, 0);
    on(7, {C_DASH}, A_GOTO, 12);
    on(7, {C_LBRACKET}, A_GOTO, 8);
    on(7, {C_SPACE}, A_GOTO, 7);
    on(8, {C_LETTER}, A_APPEND_NAME, 8);
    on(8, {C_LBRACKET}, A_CHECK_KEYWORD, 9);
    all(9, A_APPEND, 9);
    on(9, {C_RBRACKET}, A_GOTO, 10);
    all(10, A_APPEND_MARK_BYTE, 9);
    on(10, {C_RBRACKET}, A_GOTO, 11);
    all(11, A_APPEND_MARKS_BYTE, 9);
    on(11, {C_GT}, A_DELIVER_CDATA, 0);
    // With a third ']' the oldest one is known to be text, so one mark is appended and two stay
    // pending: "]]]>" ends the section with "]" as its last byte. State 15 does the same for '-'.
    on(11, {C_RBRACKET}, A_APPEND_MARK, 11);
    on(12, {C_DASH}, A_GOTO, 13);
    all(13, A_APPEND, 13);
    on(13, {C_DASH}, A_GOTO, 14);
    all(14, A_APPEND_MARK_BYTE, 13);
    on(14, {C_DASH}, A_GOTO, 15);
    all(15, A_APPEND_MARKS_BYTE, 13);
    on(15, {C_GT}, A_END_COMMENT, 0);
    on(15, {C_DASH}, A_APPEND_MARK, 15);
    on(16, {C_SPACE}, A_GOTO, 16);
    on(16, {C_LETTER}, A_APPEND_NAME, 17);
    on(17, {C_LETTER, C_DIGIT, C_DASH, C_COLON, C_DOT}, A_APPEND_NAME, 17);
    on(17, {C_SPACE}, A_GOTO, 18);
    on(17, {C_GT}, A_END_TAG, 0);
    on(18, {C_SPACE}, A_GOTO, 18);
    on(18, {C_GT}, A_END_TAG, 0);
    on(19, {C_LETTER, C_DIGIT, C_DASH, C_COLON, C_DOT}, A_APPEND_NAME, 19);
    on(19, {C_SPACE}, A_OPEN, 21);
    // The end callbacks already run at the '/', before the '>' is seen; state 20 only waits for
    // that '>'.
    on(19, {C_SLASH}, A_OPEN_CLOSE, 20);
    on(19, {C_GT}, A_OPEN_END_START_TAG, 0);
    on(20, {C_GT}, A_GOTO, 0);
    on(20, {C_SPACE}, A_GOTO, 20);
    on(21, {C_SPACE}, A_GOTO, 21);
    on(21, {C_LETTER}, A_APPEND_NAME, 22);
    on(21, {C_SLASH}, A_END_START_TAG_CLOSE_TOP, 20);
    on(21, {C_GT}, A_END_START_TAG_TOP, 0);
    on(22, {C_LETTER, C_DIGIT, C_DASH, C_COLON, C_DOT}, A_APPEND_NAME, 22);
    on(22, {C_SPACE}, A_GOTO, 23);
    on(22, {C_EQUALS}, A_GOTO, 24);
    on(23, {C_SPACE}, A_GOTO, 23);
    on(23, {C_EQUALS}, A_GOTO, 24);
    on(24, {C_SPACE}, A_GOTO, 24);
    on(24, {C_APOSTROPHE, C_QUOTE}, A_REMEMBER_QUOTE, 25);
    // Both quote characters go to A_VALUE_BYTE because the table cannot know which one opened the
    // value; the action compares the byte with the remembered quote.
    all(25, A_VALUE_BYTE, 25);
    // States 26 to 28 mirror 1 to 3 but return to the value, and '&' flushes nothing here: an
    // attribute value is delivered whole.
    on(25, {C_AMP}, A_GOTO, 26);
    on(26, {C_HASH}, A_GOTO, 28);
    on(26, {C_LETTER}, A_APPEND_REF, 27);
    on(27, {C_LETTER, C_DIGIT}, A_APPEND_REF, 27);
    on(27, {C_SEMICOLON}, A_RESOLVE_ENTITY, 25);
    on(28, {C_LETTER, C_DIGIT}, A_APPEND_REF, 28);
    on(28, {C_SEMICOLON}, A_DECODE_REFERENCE, 25);
    return t;
}
constexpr Table kTable = MakeTable();

// Per state, the bytes that only add themselves to what the state collects and
// stay in it (content, a name, an attribute value): such a run is taken in one
// copy. Newlines and tabs end a run, since they move the position by their own rule.
using Runs = std::array<std::array<bool, 256>, kStates>;
constexpr Runs MakeRuns() {
    Runs r{};
    for (int s = 0; s < kStates; ++s) {
        for (int b = 0; b < 256; ++b) {
            const Step step = kTable[s][kClasses[b]];
            // The value state's row also marks both quote characters as run bytes, so whoever
            // scans a value must stop at the closing quote itself.
            r[s][b] = (step.action == A_APPEND || step.action == A_APPEND_NAME || step.action == A_VALUE_BYTE) &&
                      step.next == s && b != '\n' && b != '\t';
        }
    }
    return r;
}
constexpr Runs kRuns = MakeRuns();

// The state whose run a byte starts: its own state when the byte stays in it, the
// name's state for the first byte of a name; kNoRun when it starts none.
constexpr uint8_t kNoRun = 0xFF;
using RunEntries = std::array<std::array<uint8_t, 256>, kStates>;
constexpr RunEntries MakeRunEntries() {
    RunEntries e{};
    for (int s = 0; s < kStates; ++s) {
        for (int b = 0; b < 256; ++b) {
            const Step step = kTable[s][kClasses[b]];
            // True for the first letter after '<', after "</" or in the attribute list, where the
            // byte is stored in the name and the state changes. In state 4 the byte 'a' gives 19,
            // the start tag's name state.
            const bool nameStart = (step.action == A_NAME_BEGIN || step.action == A_APPEND_NAME) && step.next != s &&
                                   step.next < kStates && kRuns[step.next][b];
            e[s][b] = kRuns[s][b] ? uint8_t(s) : nameStart ? step.next : kNoRun;
        }
    }
    return e;
}
constexpr RunEntries kRunEntries = MakeRunEntries();

// The states whose runs are a name (the others collect text).
constexpr std::array<bool, kStates> MakeNameStates() {
    std::array<bool, kStates> n{};
    // Picks states 8, 17, 19 and 22. A letter is enough as a test, since it continues a name in
    // each of them.
    for (int s = 0; s < kStates; ++s)
        n[s] = kTable[s][C_LETTER].action == A_APPEND_NAME && kTable[s][C_LETTER].next == s;
    return n;
}
constexpr std::array<bool, kStates> kNameStates = MakeNameStates();

// The message when the text buffer would pass its limit in a state, and the
// mark character that states 6, 10, 11, 14 and 15 put back into the text.
constexpr const char *TextLimitMessage(uint8_t state) {
    switch (state) {
    case ZET_XML_STATE_PI:
    case ZET_XML_STATE_PI_QUESTION:
        return "Maximum processing instruction length exceeded";
    case ZET_XML_STATE_COMMENT:
    case ZET_XML_STATE_COMMENT_DASH:
    case ZET_XML_STATE_COMMENT_DASHES:
        return "Maximum comment length exceeded";
    case ZET_XML_STATE_VALUE:
    case ZET_XML_STATE_VALUE_ENTITY:
    case ZET_XML_STATE_VALUE_CHAR_REF:
        return "Maximum attribute value length exceeded";
    default:
        return "Maximum content length exceeded";
    }
}

constexpr char Mark(uint8_t state) {
    switch (state) {
    case ZET_XML_STATE_PI_QUESTION:
        return '?';
    case ZET_XML_STATE_CDATA_BRACKET:
    case ZET_XML_STATE_CDATA_BRACKETS:
        return ']';
    default:
        return '-';
    }
}

// Appends without a call while the storage has room; the strings' storage is
// reserved at construction, so ordinary documents never take the slow path.
inline bool Put(ZetString *s, char c) {
    // The capacity does not count the closing zero: with length 31 and capacity 32 the byte goes
    // to index 31 and the zero to index 32.
    if (s->length < s->capacity) {
        s->chars[s->length++] = c;
        s->chars[s->length] = '\0';
        return true;
    }
    return ZetStringAppendChar(s, c) != nullptr;
}

// ZetStringClear in place: the tokenizer empties its buffers around every tag.
inline void XmlEmpty(ZetString *s) {
    // The storage is kept for the next item. The pointer is tested because a string may have no
    // storage yet.
    s->length = 0;
    if (s->chars != nullptr)
        s->chars[0] = '\0';
}

// Shares its value with the finished state, so a failing action's result ends the parse and makes
// the next call start a new document.
constexpr uint8_t kFail = ZET_XML_STATE_DONE;

// Builds "XML: ", the message and the optional detail, and returns kFail so that a caller can fail
// and leave in one statement. The detail must still hold its text here, so callers empty their
// buffers afterwards.
uint8_t Fail(ZetXmlParser *p, const char *message, const ZetString *detail = nullptr) {
    // The text stands even when it cannot be fully built: the failure is reported by the result.
    if (ZetStringAssignCStr(&p->errorText, "XML: ") != nullptr && ZetStringAppendCStr(&p->errorText, message))
        if (detail != nullptr)
            ZetStringAppend(&p->errorText, detail);
    return kFail;
}

constexpr const char kOutOfMemory[] = "Out of memory";

// A callback's failure: its own text when it wrote one, else "Semantic error".
uint8_t CallbackFailed(ZetXmlParser *p) {
    // Meaningful only because the Call functions clear the flag just before each callback;
    // otherwise text set for an earlier event would hide this failure.
    if (p->errorWritten)
        return kFail;
    return Fail(p, "Semantic error");
}

// An absent callback counts as success. The callback sees the parser's own string, which the
// actions empty or pop soon after it returns, so a callback that needs the name later must copy
// it.
bool CallName(ZetXmlParser *p, ZetXmlNameCallback callback, const ZetString *name) {
    if (callback == nullptr)
        return true;
    p->errorWritten = ZET_FALSE;
    return callback(p, name) != ZET_FALSE;
}

bool CallText(ZetXmlParser *p) {
    if (p->characterData == nullptr)
        return true;
    p->errorWritten = ZET_FALSE;
    return p->characterData(p, &p->text) != ZET_FALSE;
}

bool CallAttribute(ZetXmlParser *p) {
    if (p->attribute == nullptr)
        return true;
    p->errorWritten = ZET_FALSE;
    return p->attribute(p, &p->name, &p->text) != ZET_FALSE;
}

// The limit is tested before the byte is added: 10240 bytes fit and the next one fails. The state
// serves only to choose the message; on success the caller's next state is passed through.
uint8_t AppendText(ZetXmlParser *p, char c, uint8_t state, uint8_t next) {
    if (p->text.length >= ZET_XML_MAX_TEXT_LENGTH)
        return Fail(p, TextLimitMessage(state));
    return Put(&p->text, c) ? next : Fail(p, kOutOfMemory);
}

uint8_t AppendName(ZetXmlParser *p, char c, uint8_t next) {
    if (p->name.length >= ZET_XML_MAX_NAME_LENGTH)
        return Fail(p, "Maximum name length exceeded");
    return Put(&p->name, c) ? next : Fail(p, kOutOfMemory);
}

uint8_t AppendReference(ZetXmlParser *p, char c, uint8_t next) {
    if (p->referenceName.length >= ZET_XML_MAX_REFERENCE_LENGTH)
        return Fail(p, "Maximum reference name length exceeded");
    return Put(&p->referenceName, c) ? next : Fail(p, kOutOfMemory);
}

// Knows only the five predefined entities and compares the whole name, so "&lt;" adds '<' while
// "&LT;" fails. The resolved byte is plain text: it is appended without going through the table
// and cannot start markup.
uint8_t ResolveEntity(ZetXmlParser *p, uint8_t state, uint8_t next) {
    static constexpr struct {
        const char *name;
        char c;
    } kEntities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto &e : kEntities) {
        if (!ZetStringEqualCStr(&p->referenceName, e.name))
            continue;
        XmlEmpty(&p->referenceName);
        if (p->text.length >= ZET_XML_MAX_TEXT_LENGTH)
            return Fail(p, state == ZET_XML_STATE_ENTITY ? "Maximum content length exceeded"
                                                         : "Maximum attribute length exceeded");
        return Put(&p->text, e.c) ? next : Fail(p, kOutOfMemory);
    }
    // The message quotes the reference name, so it has to be built before the buffer is emptied.
    uint8_t failed = Fail(p, "Unknown entity reference ", &p->referenceName);
    XmlEmpty(&p->referenceName);
    return failed;
}

// Turns the collected digits into a code point and appends its UTF-8 bytes. A leading 'x' selects
// base 16, otherwise the base is 10.
uint8_t DecodeReference(ZetXmlParser *p, uint8_t state, uint8_t next) {
    // Leaves room for the ';' added below, so a reference of 32 bytes, which AppendReference still
    // accepts, fails here.
    if (p->referenceName.length > ZET_XML_MAX_REFERENCE_LENGTH - 1)
        return Fail(p, "Maximum reference name length exceeded");
    // The ';' marks the end for strtoul: only if the conversion stops exactly there were all the
    // bytes digits. "12a;" stops at the 'a' and is rejected.
    if (!Put(&p->referenceName, ';'))
        return Fail(p, kOutOfMemory);
    const char *digits = p->referenceName.chars;
    int base = 10;
    if (digits[0] == 'x') {
        ++digits;
        base = 16;
    }
    char *stop = nullptr;
    unsigned long code = strtoul(digits, &stop, base);
    // A number too large for unsigned long comes back from strtoul as its maximum, so the range
    // test rejects it too.
    bool valid = *stop == ';' && code <= 0x10FFFF;
    // Must come after the test above, since stop points into this buffer.
    XmlEmpty(&p->referenceName);
    if (!valid)
        return Fail(p, "Invalid Character Reference");
    uint8_t bytes[4];
    int n;
    // Code 0 adds no byte to the text, but parsing goes on.
    if (code == 0) {
        n = 0;
    } else if (code < 0x80) {
        bytes[0] = uint8_t(code);
        n = 1;
    } else if (code < 0x800) {
        bytes[0] = uint8_t(0xC0 | (code >> 6));
        n = 2;
    } else if (code < 0x10000) {
        bytes[0] = uint8_t(0xE0 | (code >> 12));
        n = 3;
    } else {
        bytes[0] = uint8_t(0xF0 | (code >> 18));
        n = 4;
    }
    // Each later byte takes six bits, highest first. For "&#xE9;" n is 2: the first byte is 0xC0 |
    // 3 = 0xC3, the second 0x80 | 0x29 = 0xA9.
    for (int i = 1; i < n; ++i)
        bytes[i] = uint8_t(0x80 | ((code >> (6 * (n - 1 - i))) & 0x3F));
    for (int i = 0; i < n; ++i) {
        if (p->text.length >= ZET_XML_MAX_TEXT_LENGTH)
            return Fail(p, TextLimitMessage(state));
        if (!Put(&p->text, char(bytes[i])))
            return Fail(p, kOutOfMemory);
    }
    return next;
}

uint8_t EndProcessingInstruction(ZetXmlParser *p) {
    // The target ends at the first separator; the XML declaration and every
    // other instruction are dropped once their form is checked.
    ZetSizeT separator = ZetStringFindFirstOf(&p->text, 0, " \t\n", 3);
    XmlEmpty(&p->name);
    XmlEmpty(&p->text);
    // "<?xml version='1.0'?>" has a space after its target and passes; "<?stop?>" has no separator
    // and fails.
    if (separator == ZET_STRING_NPOS)
        return Fail(p, "Invalid Processing Instruction");
    return ZET_XML_STATE_CONTENT;
}

// Pushes the name before the start callback, so the element already counts as open while the
// callback runs. It leaves the name buffer filled, because callers may still need it; they empty
// it themselves.
uint8_t Open(ZetXmlParser *p) {
    // 128 elements may be open at once; the start tag of one more fails before anything is pushed.
    if (ZetStack_ZetStringSize(&p->openNames) >= ZET_XML_MAX_DEPTH)
        return Fail(p, "Maximum stack depth exceeded");
    if (!ZetStack_ZetStringPush(&p->openNames, &p->name))
        return Fail(p, kOutOfMemory);
    if (!CallName(p, p->startElement, &p->name))
        return CallbackFailed(p);
    return ZET_XML_STATE_ATTRIBUTES;
}

// The end-of-start-tag and end callbacks of an empty-element tag, then the pop.
uint8_t CloseTop(ZetXmlParser *p, uint8_t next) {
    // Takes the name from the stack, as the name buffer has been reused for attributes by the time
    // "<a b='1'/>" ends. The pop has to wait until both callbacks have used it.
    const ZetString *top = ZetStack_ZetStringTop(&p->openNames);
    // If the first callback fails, the end callback is not called.
    bool ok = CallName(p, p->endOfStartTag, top) && CallName(p, p->endElement, top);
    ZetStack_ZetStringPop(&p->openNames);
    return ok ? next : CallbackFailed(p);
}

// Requires the innermost open element to have the same name. For "<a><b></a>" the top is "b", so
// the error names "b" as expected and "a" as found.
uint8_t EndTag(ZetXmlParser *p) {
    uint8_t next = ZET_XML_STATE_CONTENT;
    if (ZetStack_ZetStringSize(&p->openNames) == 0) {
        next = Fail(p, "No End-Tag expected, but found End-Tag ", &p->name);
    } else {
        const ZetString *top = ZetStack_ZetStringTop(&p->openNames);
        if (!ZetStringEqual(top, &p->name)) {
            if (ZetStringAssignCStr(&p->errorText, "XML: Expecting End-Tag ") != nullptr &&
                ZetStringAppend(&p->errorText, top) && ZetStringAppendCStr(&p->errorText, ", but found End-Tag "))
                ZetStringAppend(&p->errorText, &p->name);
            next = kFail;
        } else {
            bool ok = CallName(p, p->endElement, &p->name);
            // Pops whether or not the callback succeeded, and before its result is examined.
            ZetStack_ZetStringPop(&p->openNames);
            if (!ok)
                next = CallbackFailed(p);
        }
    }
    XmlEmpty(&p->name);
    return next;
}

// Carries out one table step for a byte that the run copy in ZetXmlParserParse did not take. The
// result is the new state or kFail; the state passed in must be below kStates.
uint8_t Run(ZetXmlParser *p, uint8_t state, uint8_t byte) {
    const Step step = kTable[state][kClasses[byte]];
    const char c = char(byte);
    switch (step.action) {
    case A_SYNTAX_ERROR:
        return Fail(p, "Syntax error");
    case A_GOTO:
        return step.next;
    case A_APPEND:
        // The common case first: content, comment and instruction bytes.
        if (p->text.length < ZET_XML_MAX_TEXT_LENGTH && p->text.length < p->text.capacity) {
            p->text.chars[p->text.length++] = c;
            p->text.chars[p->text.length] = '\0';
            return step.next;
        }
        return AppendText(p, c, state, step.next);
    case A_APPEND_NAME:
        return AppendName(p, c, step.next);
    case A_APPEND_REF:
        return AppendReference(p, c, step.next);
    case A_NAME_BEGIN:
        // Content bytes leave the name alone, but the name must start empty here; the other name
        // states append at once and rely on the previous user having emptied it.
        XmlEmpty(&p->name);
        return AppendName(p, c, step.next);
    // Called at every '<' and '&' in content, so the callback also gets empty text, for example
    // between "<a>" and "<b>". The buffer is then free for a comment, an instruction or an
    // attribute value.
    case A_FLUSH_TEXT: {
        bool ok = CallText(p);
        XmlEmpty(&p->text);
        return ok ? step.next : CallbackFailed(p);
    }
    case A_RESOLVE_ENTITY:
        return ResolveEntity(p, state, step.next);
    case A_DECODE_REFERENCE:
        return DecodeReference(p, state, step.next);
    case A_APPEND_MARK:
        return AppendText(p, Mark(state), state, step.next);
    case A_APPEND_MARK_BYTE:
        // The mark and the byte are each checked against the limit, so the text may fill up
        // between the two.
        if (AppendText(p, Mark(state), state, step.next) == kFail)
            return kFail;
        return AppendText(p, c, state, step.next);
    case A_APPEND_MARKS_BYTE:
        if (AppendText(p, Mark(state), state, step.next) == kFail ||
            AppendText(p, Mark(state), state, step.next) == kFail)
            return kFail;
        return AppendText(p, c, state, step.next);
    case A_CHECK_KEYWORD: {
        // Letters between "<![" and the second '[' were collected in the name buffer; a keyword
        // other than CDATA fails.
        bool cdata = ZetStringEqualCStr(&p->name, "CDATA");
        XmlEmpty(&p->name);
        return cdata ? step.next : Fail(p, "Syntax Error");
    }
    case A_DELIVER_CDATA: {
        bool ok = CallText(p);
        XmlEmpty(&p->text);
        return ok ? step.next : CallbackFailed(p);
    }
    case A_END_COMMENT:
        // Comment text is collected only to be bounded by the length limit; no callback receives
        // it.
        XmlEmpty(&p->text);
        return step.next;
    case A_END_PI:
        return EndProcessingInstruction(p);
    case A_OPEN: {
        uint8_t next = Open(p);
        XmlEmpty(&p->name);
        return next;
    }
    case A_OPEN_CLOSE: {
        ZetSizeT depth = ZetStack_ZetStringSize(&p->openNames);
        uint8_t next = Open(p);
        // The pop on failure depends on how far Open came: at the depth limit nothing was pushed
        // and the size is unchanged, while a failed start callback leaves one name more.
        if (next != kFail)
            next = CloseTop(p, step.next);
        else if (ZetStack_ZetStringSize(&p->openNames) > depth)
            ZetStack_ZetStringPop(&p->openNames);
        XmlEmpty(&p->name);
        return next;
    }
    case A_OPEN_END_START_TAG: {
        uint8_t next = Open(p);
        if (next != kFail && !CallName(p, p->endOfStartTag, &p->name))
            next = CallbackFailed(p);
        XmlEmpty(&p->name);
        // On success Open returned the attribute state, but this tag is already complete, so the
        // table's state 0 is used instead.
        return next == kFail ? kFail : step.next;
    }
    case A_END_START_TAG_TOP:
        // The element's name comes from the stack because the name buffer was emptied when the
        // attribute list began.
        return CallName(p, p->endOfStartTag, ZetStack_ZetStringTop(&p->openNames)) ? step.next : CallbackFailed(p);
    case A_END_START_TAG_CLOSE_TOP:
        return CloseTop(p, step.next);
    case A_REMEMBER_QUOTE:
        p->quote = c;
        return step.next;
    case A_VALUE_BYTE:
        // Only the quote that opened the value closes it: in 'say "hi"' the double quotes are
        // ordinary bytes.
        if (c == p->quote) {
            bool ok = CallAttribute(p);
            XmlEmpty(&p->name);
            XmlEmpty(&p->text);
            return ok ? uint8_t(ZET_XML_STATE_ATTRIBUTES) : CallbackFailed(p);
        }
        return AppendText(p, c, state, step.next);
    case A_END_TAG:
        return EndTag(p);
    }
    return Fail(p, "Syntax error");
}

// Prepares for a new document and drops what a failed one left behind. Callbacks, userData, tab
// width and the error text are kept.
void XmlParserReset(ZetXmlParser *p) {
    p->line = 1;
    p->column = 1;
    p->state = ZET_XML_STATE_CONTENT;
    XmlEmpty(&p->referenceName);
    XmlEmpty(&p->name);
    XmlEmpty(&p->text);
    ZetStack_ZetStringClear(&p->openNames);
}

// The end result is stored in the context pointer itself, so a buffer source needs no storage of
// its own. No byte is ever written, so the value must not be ZET_XML_READ_BYTE.
ZetXmlReadResult ReadBufferEnd(ZetXmlCharSource *source, uint8_t *) {
    return ZetXmlReadResult(reinterpret_cast<uintptr_t>(source->context));
}

} // namespace

// Overwrites the struct without releasing anything, so it must not be run on a parser that still
// holds buffers.
ZetXmlParser *ZetXmlParserConstruct(ZetXmlParser *parser, int32_t tabWidth, void *userData, ZetAllocator *allocator) {
    *parser = ZetXmlParser{};
    parser->tabWidth = tabWidth;
    parser->line = 1;
    parser->column = 1;
    parser->state = ZET_XML_STATE_CONTENT;
    parser->userData = userData;
    parser->allocator = allocator;
    ZetStringConstructDefault(&parser->errorText, allocator);
    ZetStringConstructDefault(&parser->referenceName, allocator);
    ZetStringConstructDefault(&parser->name, allocator);
    ZetStringConstructDefault(&parser->text, allocator);
    ZetStack_ZetStringConstruct(&parser->openNames, allocator);
    // Room for ordinary documents up front: parsing them then never allocates.
    if (!ZetStringReserve(&parser->errorText, 80) || !ZetStringReserve(&parser->referenceName, 16) ||
        !ZetStringReserve(&parser->name, 32) || !ZetStringReserve(&parser->text, 256) ||
        !ZetStack_ZetStringReserve(&parser->openNames, 16)) {
        // All five members are constructed before the first reserve, so the destructor can run
        // whichever reserve failed.
        ZetXmlParserDestruct(parser);
        return nullptr;
    }
    return parser;
}

// Releases the buffers but not the struct, which stays the caller's. The string from
// ZetXmlParserGetErrorString must not be used afterwards.
void ZetXmlParserDestruct(ZetXmlParser *parser) {
    ZetStringDestruct(&parser->errorText);
    ZetStringDestruct(&parser->referenceName);
    ZetStringDestruct(&parser->name);
    ZetStringDestruct(&parser->text);
    ZetStack_ZetStringDestruct(&parser->openNames);
}

// The pointer is read afresh at each event, so a change made in the middle of a document applies
// from the next event. Null switches the event off.
ZetXmlNameCallback ZetXmlParserSetStartElementCallback(ZetXmlParser *parser, ZetXmlNameCallback callback) {
    ZetXmlNameCallback previous = parser->startElement;
    parser->startElement = callback;
    return previous;
}

ZetXmlNameCallback ZetXmlParserSetEndOfStartTagCallback(ZetXmlParser *parser, ZetXmlNameCallback callback) {
    ZetXmlNameCallback previous = parser->endOfStartTag;
    parser->endOfStartTag = callback;
    return previous;
}

ZetXmlNameCallback ZetXmlParserSetEndElementCallback(ZetXmlParser *parser, ZetXmlNameCallback callback) {
    ZetXmlNameCallback previous = parser->endElement;
    parser->endElement = callback;
    return previous;
}

ZetXmlAttributeCallback ZetXmlParserSetAttributeCallback(ZetXmlParser *parser, ZetXmlAttributeCallback callback) {
    ZetXmlAttributeCallback previous = parser->attribute;
    parser->attribute = callback;
    return previous;
}

ZetXmlCharacterDataCallback ZetXmlParserSetCharacterDataCallback(ZetXmlParser *parser,
                                                                 ZetXmlCharacterDataCallback callback) {
    ZetXmlCharacterDataCallback previous = parser->characterData;
    parser->characterData = callback;
    return previous;
}

ZetBool ZetXmlParserParse(ZetXmlParser *parser, ZetXmlCharSource *source) {
    // The reset waits for the next call, so that after a failure or an end the caller can still
    // read the position.
    if (parser->state == ZET_XML_STATE_DONE)
        XmlParserReset(parser);
    // State and position live in locals during the loop and must be written back before each
    // return; a pause that skipped this would resume in the wrong place.
    uint8_t state = parser->state;
    uint32_t line = parser->line, column = parser->column;
    const uint32_t tab = uint32_t(parser->tabWidth);
    for (;;) {
        uint8_t byte;
        // A byte that came from read need not lie in the span, so the run copy below, which
        // reaches back to next - 1, is allowed only for buffered bytes.
        const bool buffered = source->next != source->end;
        if (buffered) {
            byte = *source->next++;
        } else {
            ZetXmlReadResult r = source->read(source, &byte);
            if (r != ZET_XML_READ_BYTE) {
                parser->line = line;
                parser->column = column;
                if (r == ZET_XML_READ_MORE_LATER) {
                    // Buffers and open names stay as they are, so a piece may end inside a name, a
                    // reference or a tag.
                    parser->state = ZetXmlParserState(state);
                    return ZET_TRUE;
                }
                parser->state = ZET_XML_STATE_DONE;
                if (ZetStack_ZetStringSize(&parser->openNames) > 0) {
                    // The result is ignored because the finished state is already set; only the
                    // error text is needed.
                    Fail(parser, "Missing end-tag(s)");
                    return ZET_FALSE;
                }
                return ZET_TRUE;
            }
        }
        if (byte == '\n') {
            ++line;
            column = 1;
        } else {
            // A tab adds the full tab width rather than moving to a tab stop: with width 4, column
            // 3 becomes 7.
            column += byte == '\t' ? tab : 1u;
        }
        // A run of buffered bytes the state only collects (content, a name, an
        // attribute value up to its quote) goes in with one copy: the bytes in
        // between take no dispatch of their own.
        const uint8_t runState = kRunEntries[state][byte];
        if (buffered && runState != kNoRun && !(state == ZET_XML_STATE_VALUE && byte == uint8_t(parser->quote))) {
            const std::array<bool, 256> &runs = kRuns[runState];
            // The first byte is already consumed and known to belong to the run, so the scan
            // starts behind it. For "abc<" it stops at '<' and the count is 2 + 1 = 3.
            const uint8_t *end = source->next;
            if (runState == ZET_XML_STATE_VALUE) {
                const uint8_t quote = uint8_t(parser->quote);
                while (end != source->end && runs[*end] && *end != quote)
                    ++end;
            } else {
                while (end != source->end && runs[*end])
                    ++end;
            }
            const bool name = kNameStates[runState];
            ZetString *into = name ? &parser->name : &parser->text;
            // A start tag's name replaces the last one (an end tag's or attribute's name
            // starts on an emptied one).
            if (runState != state && kTable[state][kClasses[byte]].action == A_NAME_BEGIN)
                XmlEmpty(into);
            const ZetSizeT count = ZetSizeT(end - source->next) + 1;
            const ZetSizeT limit = name ? ZET_XML_MAX_NAME_LENGTH : ZET_XML_MAX_TEXT_LENGTH;
            // A run that would pass the limit is not copied. Its first byte goes through Run
            // instead, and so on, until the exact byte that is too many fails with the right
            // column.
            if (into->length + count <= limit) {
                const char *run = reinterpret_cast<const char *>(source->next - 1);
                if (into->chars != nullptr && into->length + count <= into->capacity) {
                    memcpy(into->chars + into->length, run, count);
                    into->length += count;
                    into->chars[into->length] = '\0';
                } else if (ZetStringAppendCStrLen(into, run, count) == nullptr) {
                    parser->line = line;
                    parser->column = column;
                    Fail(parser, kOutOfMemory);
                    parser->state = ZET_XML_STATE_DONE;
                    return ZET_FALSE;
                }
                // The first byte has already been counted above. A run holds no newline or tab, so
                // each remaining byte adds one.
                column += uint32_t(count - 1);
                source->next = end;
                state = runState;
                continue;
            }
        }
        // Callbacks may read the position, so it is current before each action.
        parser->line = line;
        parser->column = column;
        state = Run(parser, state, byte);
        if (state == kFail) {
            parser->state = ZET_XML_STATE_DONE;
            return ZET_FALSE;
        }
    }
}

// The text belongs to the parser and changes with the next failure. A successful parse does not
// clear it.
const ZetString *ZetXmlParserGetErrorString(const ZetXmlParser *parser) { return &parser->errorText; }

ZetBool ZetXmlParserSetErrorString(ZetXmlParser *parser, const ZetString *text) {
    // Set before the copy, so that a failed assignment does not let "Semantic error" replace what
    // the callback tried to report.
    parser->errorWritten = ZET_TRUE;
    return ZetStringAssign(&parser->errorText, text) != nullptr;
}

ZetBool ZetXmlParserSetErrorCStr(ZetXmlParser *parser, const char *text) {
    parser->errorWritten = ZET_TRUE;
    return ZetStringAssignCStr(&parser->errorText, text) != nullptr;
}

void ZetXmlCharSourceConstruct(ZetXmlCharSource *source, ZetXmlReadFunction read, void *context) {
    source->read = read;
    source->context = context;
    // Equal pointers mean an empty span, so the very first byte is asked from read.
    source->next = source->end = nullptr;
}

void ZetXmlCharSourceConstructBuffer(ZetXmlCharSource *source, const void *data, ZetSizeT length,
                                     ZetXmlReadResult atEnd) {
    source->read = ReadBufferEnd;
    source->context = reinterpret_cast<void *>(uintptr_t(atEnd));
    // The bytes are not copied and must stay valid until the source has been read. With length 0
    // the first request reports atEnd at once.
    source->next = static_cast<const uint8_t *>(data);
    source->end = source->next + length;
}

// Takes bytes in the same order as the parser, so bytes read here first, such as a prefix, are not
// seen again by a later parse of the same source.
ZetXmlReadResult ZetXmlCharSourceRead(ZetXmlCharSource *source, uint8_t *byte) {
    if (source->next != source->end) {
        *byte = *source->next++;
        return ZET_XML_READ_BYTE;
    }
    return source->read(source, byte);
}
