// The built-in simple types of the binder: converters from text, validators,
// the enumeration helpers and the writers that generated serializers call.
// Every number has one rule: decimal digits with an optional sign (only zero
// may carry a minus when the type is unsigned), white space around them
// allowed, within the type's range; any other text fails the document.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "Os/ZetBase64.h"
#include "Os/ZetLog.h"
#include "xml/ZetXsdParser.h"

namespace {

ZetLogCategory XsdCategory() { return ZetLogGetCategoryId("ZetXsdParser"); }

// These are the four characters XML itself counts as white space. Unlike isspace, the test does
// not depend on the locale and refuses form feed and vertical tab.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The decimal number of the text, within [low, high]; false for anything else.
bool Decimal(const ZetString *text, int64_t low, uint64_t high, bool *negative, uint64_t *magnitude) {
    // The text is walked by its stored length, not up to a terminator, so a zero byte inside it is
    // just one more character that is not a digit.
    const char *p = ZetStringCStr(text);
    const char *end = p + ZetStringLength(text);
    while (p != end && IsXmlSpace(*p))
        ++p;
    while (end != p && IsXmlSpace(end[-1]))
        --end;
    *negative = p != end && *p == '-';
    // One sign at most is taken, and the digits must follow it directly: "- 5" and "+-5" fail in
    // the digit loop.
    if (p != end && (*p == '-' || *p == '+'))
        ++p;
    // Blank text and a lone sign both end up here and are refused.
    if (p == end)
        return false;
    uint64_t v = 0;
    for (; p != end; ++p) {
        // The limit is tested before multiplying, so v can't wrap. For the digit 5 the bound is
        // (18446744073709551615 - 5) / 10 = 1844674407370955161, and that value still gives
        // exactly the largest 64-bit number. Leading zeros cost nothing, so "05" is 5.
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - uint64_t(*p - '0')) / 10)
            return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    *magnitude = v;
    // Clearing the sign of zero lets "-0" pass for unsigned types, and also guarantees Convert a
    // magnitude of at least 1 whenever it sees a negative number.
    if (v == 0)
        *negative = false;
    // The lowest value is negated in two steps because -low would overflow for INT64_MIN. For
    // int32_t, low + 1 is -2147483647, which negates to 2147483647, and the final + 1 gives the
    // permitted magnitude 2147483648. With low at 0 the second condition refuses what is still
    // marked negative.
    return *negative ? v <= uint64_t(-(low + 1)) + 1 && low < 0 : v <= high;
}

// The unsigned number of the text with its base taken from its prefix: "0x" or "0X"
// hexadecimal, a further leading "0" octal, decimal otherwise; within 32 bits.
bool Prefixed(const ZetString *text, uint32_t *value) {
    // No sign is accepted here, in contrast to Decimal: '+' and '-' map to digit 16 below and
    // fail. The target is written only after the whole text has been read.
    const char *p = ZetStringCStr(text);
    const char *end = p + ZetStringLength(text);
    while (p != end && IsXmlSpace(*p))
        ++p;
    while (end != p && IsXmlSpace(end[-1]))
        --end;
    uint32_t base = 10;
    // More than two characters are required so that a digit follows the prefix. A bare "0x" falls
    // through to the octal branch, where 'x' is refused.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (end - p > 1 && p[0] == '0') {
        // A single "0" doesn't get here and is read as decimal zero. "010" gives 8, while "08"
        // fails because 8 is no octal digit.
        base = 8;
        ++p;
    }
    if (p == end)
        return false;
    uint64_t v = 0;
    for (; p != end; ++p) {
        const char c = *p;
        // Characters that are no hexadecimal digit become 16, which is at least as large as each
        // of the three bases, so the one comparison below refuses them along with digits too big
        // for the base.
        const uint32_t digit = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                               : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                               : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                                      : 16;
        if (digit >= base)
            return false;
        v = v * base + digit;
        // Checking after each digit keeps v within 32 bits at the start of the next step, so v *
        // 16 + 15 can't overflow the 64-bit variable however long the text is.
        if (v > UINT32_MAX)
            return false;
    }
    *value = uint32_t(v);
    return true;
}

// Shared by the decimal converters. The range comes from T, and value must point to an object of
// exactly that type, since the void pointer hides a mismatch from the compiler. On failure the
// target keeps its old content.
template <class T> ZetBool Convert(void *value, const ZetString *text) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!Decimal(text, int64_t(std::numeric_limits<T>::min()), uint64_t(std::numeric_limits<T>::max()), &negative,
                 &magnitude)) {
        // The log gets the length of the refused text and not the text itself.
        ZET_LOG_ERROR(XsdCategory(), "Not a decimal number in range: [%zu bytes]", size_t(ZetStringLength(text)));
        return ZET_FALSE;
    }
    *static_cast<T *>(value) = negative ? T(-int64_t(magnitude - 1) - 1) : T(magnitude);
    return ZET_TRUE;
}

} // namespace

// The target must already be a constructed ZetString, which is what InitString provides in the
// string types' tables below.
ZetBool ZetStringConvXml2C(void *value, const ZetString *text) {
    if (ZetStringAssign(static_cast<ZetString *>(value), text) == nullptr) {
        ZET_LOG_ERROR(XsdCategory(), "Error in data conversion to string.");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetIntConvXml2C(void *value, const ZetString *text) {
    return Convert<int32_t>(value, text);
}

ZetBool ZetUintConvXml2C(void *value, const ZetString *text) {
    return Convert<uint32_t>(value, text);
}

// Differs from ZetUintConvXml2C in the accepted texts: "0x1F" is 31 and "010" is 8 here, while the
// plain converter refuses the first and reads the second as 10.
ZetBool ZetUintPrefixedConvXml2C(void *value, const ZetString *text) {
    if (!Prefixed(text, static_cast<uint32_t *>(value))) {
        ZET_LOG_ERROR(XsdCategory(), "Not a number in range: [%zu bytes]", size_t(ZetStringLength(text)));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetUint16ConvXml2C(void *value, const ZetString *text) {
    return Convert<uint16_t>(value, text);
}

ZetBool ZetInt64ConvXml2C(void *value, const ZetString *text) {
    return Convert<int64_t>(value, text);
}

ZetBool ZetUint64ConvXml2C(void *value, const ZetString *text) {
    return Convert<uint64_t>(value, text);
}

ZetBool ZetBoolConvXml2C(void *value, const ZetString *text) {
    *static_cast<ZetBool *>(value) = strcasecmp(ZetStringCStr(text), "true") == 0 ? ZET_TRUE : ZET_FALSE;
    return ZET_TRUE;
}

// Text that can't be decoded is logged and leaves an empty buffer, but the conversion still
// reports success. The only failure passed on to the caller is that of reserving the memory.
ZetBool ZetDataBufferConvXml2C(void *value, const ZetString *text) {
    ZetDataBuffer *buffer = static_cast<ZetDataBuffer *>(value);
    // Room for every group started, so a text of partial groups cannot write past the block.
    ZetSizeT capacity = ZetBase64DecodedSize(ZetStringLength(text));
    // Fewer than four characters can't form one base64 group. Empty text is a valid empty value
    // and is therefore not logged.
    if (capacity == 0 || ZetStringLength(text) < 4) {
        ZetDataBufferSetLength(buffer, 0);
        if (ZetStringLength(text) > 0)
            ZET_LOG_ERROR(XsdCategory(), "Error while decoding base64Binary");
        return ZET_TRUE;
    }
    // The block comes from the allocator of the text, and it has to be reserved before decoding
    // because the decoder writes straight into buffer->data.
    if (!ZetDataBufferReserveNoCopy(buffer, capacity, text->allocator))
        return ZET_FALSE;
    ZetSizeT length = 0;
    if (!ZetBase64Decode(ZetStringCStr(text), buffer->data, &length)) {
        ZET_LOG_ERROR(XsdCategory(), "Error while decoding base64Binary");
        // The length is reset so that bytes decoded before the error don't become part of the
        // value.
        length = 0;
    }
    ZetDataBufferSetLength(buffer, length);
    return ZET_TRUE;
}

// Used by the types that have nothing left to check after conversion; for numbers the range has
// already been enforced by Convert or Prefixed.
ZetBool ZetXsdAlwaysValid(const ZetXsdFacets *, const void *) { return ZET_TRUE; }

// Looks at the stored value, not at text: a ZetBool is a number that could hold more than the two
// truth values, and those above 1 are refused.
ZetBool ZetXsdBoolValidate(const ZetXsdFacets *, const void *value) {
    return *static_cast<const ZetBool *>(value) <= 1 ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Types that keep an allocator need constructing before a converter assigns to them. The number
// and boolean tables below have a null pointer in this place.
void InitString(void *value, ZetAllocator *allocator) { ZetStringConstructDefault(static_cast<ZetString *>(value), allocator); }
void InitDataBuffer(void *value, ZetAllocator *allocator) {
    ZetDataBufferConstruct(static_cast<ZetDataBuffer *>(value), nullptr, 0, allocator);
}

// The entries are label, validator, converter and initialiser. The string-like types share all
// three functions and differ in the label alone, so the content of a duration or a URI is not
// checked here.
constexpr ZetXsdSimpleTypeOps kString = {"string", ZetXsdAlwaysValid, ZetStringConvXml2C, InitString};
constexpr ZetXsdSimpleTypeOps kNormalizedString = {"normalizedString", ZetXsdAlwaysValid, ZetStringConvXml2C, InitString};
constexpr ZetXsdSimpleTypeOps kAnyUri = {"anyURI", ZetXsdAlwaysValid, ZetStringConvXml2C, InitString};
constexpr ZetXsdSimpleTypeOps kAnyType = {"anyType", ZetXsdAlwaysValid, ZetStringConvXml2C, InitString};
constexpr ZetXsdSimpleTypeOps kDuration = {"duration", ZetXsdAlwaysValid, ZetStringConvXml2C, InitString};
constexpr ZetXsdSimpleTypeOps kNmToken = {"NM Token", ZetXsdAlwaysValid, ZetStringConvXml2C, InitString};
constexpr ZetXsdSimpleTypeOps kBoolean = {"boolean", ZetXsdBoolValidate, ZetBoolConvXml2C, nullptr};
// The label has no influence on what is accepted: this table and kUint carry the same one, and
// their converters set the different ranges.
constexpr ZetXsdSimpleTypeOps kInt = {"positiveInteger", ZetXsdAlwaysValid, ZetIntConvXml2C, nullptr};
constexpr ZetXsdSimpleTypeOps kUint = {"positiveInteger", ZetXsdAlwaysValid, ZetUintConvXml2C, nullptr};
constexpr ZetXsdSimpleTypeOps kUintPrefixed = {"unsignedInt", ZetXsdAlwaysValid, ZetUintPrefixedConvXml2C, nullptr};
constexpr ZetXsdSimpleTypeOps kUint16 = {"unsignedShort", ZetXsdAlwaysValid, ZetUint16ConvXml2C, nullptr};
constexpr ZetXsdSimpleTypeOps kInt64 = {"positiveInteger", ZetXsdAlwaysValid, ZetInt64ConvXml2C, nullptr};
constexpr ZetXsdSimpleTypeOps kUint64 = {"64bit unsigned integer", ZetXsdAlwaysValid, ZetUint64ConvXml2C, nullptr};
constexpr ZetXsdSimpleTypeOps kBase64 = {"base64 encoded binary data", ZetXsdAlwaysValid, ZetDataBufferConvXml2C,
                                        InitDataBuffer};

// The initialisation goes by position, so a member added to the descriptor ahead of ops must be
// added here too. Being constexpr, it lets the descriptors below be set up before dynamic
// initialisation starts, whatever the order of the translation units.
constexpr ZetXsdTypeDescriptor SimpleType(const ZetXsdSimpleTypeOps *ops) {
    return {ops->label, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, ops, nullptr};
}

} // namespace

const ZetXsdTypeDescriptor ZetXsdTypeString = SimpleType(&kString);
const ZetXsdTypeDescriptor ZetXsdTypeNormalizedString = SimpleType(&kNormalizedString);
const ZetXsdTypeDescriptor ZetXsdTypeAnyUri = SimpleType(&kAnyUri);
const ZetXsdTypeDescriptor ZetXsdTypeAnyType = SimpleType(&kAnyType);
const ZetXsdTypeDescriptor ZetXsdTypeDuration = SimpleType(&kDuration);
const ZetXsdTypeDescriptor ZetXsdTypeNmToken = SimpleType(&kNmToken);
const ZetXsdTypeDescriptor ZetXsdTypeBoolean = SimpleType(&kBoolean);
const ZetXsdTypeDescriptor ZetXsdTypeInt = SimpleType(&kInt);
const ZetXsdTypeDescriptor ZetXsdTypeUint = SimpleType(&kUint);
const ZetXsdTypeDescriptor ZetXsdTypeUintPrefixed = SimpleType(&kUintPrefixed);
const ZetXsdTypeDescriptor ZetXsdTypeUint16 = SimpleType(&kUint16);
const ZetXsdTypeDescriptor ZetXsdTypeInt64 = SimpleType(&kInt64);
const ZetXsdTypeDescriptor ZetXsdTypeUint64 = SimpleType(&kUint64);
const ZetXsdTypeDescriptor ZetXsdTypeBase64 = SimpleType(&kBase64);

// The value is the position of the name, so the facets' table must list the names in the order of
// the enumeration's values. With a duplicate name the first position wins, and without a match the
// output is left alone.
ZetBool ZetXsdEnumerationFromText(const ZetXsdFacets *facets, const ZetString *text, uint32_t *value) {
    for (uint32_t i = 0; i < facets->enumerationCount; ++i) {
        if (ZetStringEqualCStr(text, facets->enumerations[i])) {
            *value = i;
            return ZET_TRUE;
        }
    }
    return ZET_FALSE;
}

// Gives a readable placeholder for a value outside the table, so the result is fit for logging but
// not for telling whether the value was valid.
const char *ZetXsdEnumerationName(const ZetXsdFacets *facets, uint32_t value) {
    return value < facets->enumerationCount ? facets->enumerations[value] : "ERROR!";
}

// For writing, a value without a name is refused and nothing is appended, so the placeholder of
// ZetXsdEnumerationName can't get into a document.
ZetBool ZetXsdEnumerationAppend(const ZetXsdFacets *facets, uint32_t value, ZetString *output) {
    if (value >= facets->enumerationCount)
        return ZET_FALSE;
    return ZetStringAppendCStr(output, facets->enumerations[value]) != nullptr;
}

namespace {

bool Empty(const char *s) { return s == nullptr || *s == '\0'; }
// Both parts are needed: a prefix without a namespace is dropped, since the document would then
// use a prefix that nothing declares.
bool Qualified(const char *prefix, const char *ns) { return !Empty(prefix) && !Empty(ns); }

bool Append(ZetString *out, const char *text) { return ZetStringAppendCStr(out, text) != nullptr; }

// '>' stays as it is except after "]]", where text would otherwise end in a
// sequence that XML forbids in character data.
bool ClosesCdataSequence(const char *chars, const char *at) {
    // The distance check comes first so that at[-1] and at[-2] stay inside the text. chars must be
    // the start of the whole text, not of the current run.
    return *at == '>' && at - chars >= 2 && at[-1] == ']' && at[-2] == ']';
}

// Copies stretches without special characters in one piece and puts a reference between them: "a<b
// & c" is appended as "a", "&lt;", "b ", "&amp;", " c". The apostrophe is left alone, so attribute
// values must stand in double quotes. Empty text appends nothing and succeeds.
bool AppendEscaped(const char *chars, ZetSizeT length, ZetString *out) {
    const char *end = chars + length;
    for (const char *run = chars; run < end;) {
        const char *stop = run;
        while (stop < end && *stop != '"' && *stop != '&' && *stop != '<' && !ClosesCdataSequence(chars, stop))
            ++stop;
        if (ZetStringAppendCStrLen(out, run, ZetSizeT(stop - run)) == nullptr)
            return false;
        if (stop == end)
            break;
        if (!Append(out, *stop == '"' ? "&quot;" : *stop == '&' ? "&amp;" : *stop == '<' ? "&lt;" : "&gt;"))
            return false;
        run = stop + 1;
    }
    return true;
}

// Start tag, what `body` appends, end tag; only the body with an empty name.
template <class Body> ZetBool WriteElement(const char *name, const char *prefix, const char *ns, ZetString *out, Body body) {
    if (Empty(name))
        return body() ? ZET_TRUE : ZET_FALSE;
    // The order is kept by short-circuiting, and a failure leaves the part written so far in the
    // output. The end tag gets the prefix only under the condition used for the start tag, so the
    // two names agree.
    return ZetXsdWriteStartTag(name, prefix, ns, out) && body() && ZetXsdWriteEndTag(name, Qualified(prefix, ns) ? prefix : nullptr, out)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Declared separately to carry the format attribute, which GCC does not accept on a definition in
// this position. Format is the fifth parameter and its arguments start at the sixth.
ZetBool WriteFormatted(const char *name, const char *prefix, const char *ns, ZetString *out, const char *format, ...)
    ZET_PRINTF_FORMAT(5, 6);
ZetBool WriteFormatted(const char *name, const char *prefix, const char *ns, ZetString *out, const char *format, ...) {
    // The longest texts written through here are "-9223372036854775808" and the largest unsigned
    // 64-bit number, 20 characters each plus the terminator. A longer format would be cut off
    // silently.
    char text[32];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return WriteElement(name, prefix, ns, out, [&] { return Append(out, text); });
}

// Writes a list as repeated elements without an enclosing one; an empty list adds nothing. After a
// failure the elements already written stay in the output.
template <class Writer>
ZetBool WriteEach(const ZetString *first, const ZetString *last, const char *name, const char *prefix, const char *ns,
                  ZetBool compact, ZetString *out, Writer writer) {
    for (const ZetString *s = first; s != last; ++s)
        if (!writer(s, name, prefix, ns, compact, out))
            return ZET_FALSE;
    return ZET_TRUE;
}

} // namespace

// A marker recognised by its address, so callers must pass this very array and not an equal
// string. Its text must not be empty, or Qualified would drop the prefix.
const char ZetXsdNamespaceInScope[] = "(declared above)";

// Leaves the tag without its '>' so that the caller can append attributes first. Name, prefix and
// namespace go out unescaped and must already be valid as markup.
ZetBool ZetXsdWriteStartTagOpen(const char *name, const char *prefix, const char *ns, ZetString *output) {
    if (Empty(name))
        return ZET_TRUE;
    bool ok = Append(output, "<");
    if (ok && Qualified(prefix, ns))
        ok = Append(output, prefix) && Append(output, ":");
    ok = ok && Append(output, name);
    if (ok && Qualified(prefix, ns) && ns != ZetXsdNamespaceInScope)
        ok = Append(output, " xmlns:") && Append(output, prefix) && Append(output, "=\"") && Append(output, ns) &&
             Append(output, "\"");
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetXsdWriteStartTag(const char *name, const char *prefix, const char *ns, ZetString *output) {
    if (Empty(name))
        return ZET_TRUE;
    return ZetXsdWriteStartTagOpen(name, prefix, ns, output) && Append(output, ">") ? ZET_TRUE : ZET_FALSE;
}

// Has no namespace parameter to judge by, so the caller must pass a null or empty prefix when the
// start tag was written without one.
ZetBool ZetXsdWriteEndTag(const char *name, const char *prefix, ZetString *output) {
    if (Empty(name))
        return ZET_TRUE;
    bool ok = Append(output, "</");
    if (ok && !Empty(prefix))
        ok = Append(output, prefix) && Append(output, ":");
    return ok && Append(output, name) && Append(output, ">") ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetXsdAppendEscaped(const ZetString *text, ZetString *output) {
    return AppendEscaped(ZetStringCStr(text), ZetStringLength(text), output) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetXsdAppendEscapedCStr(const char *text, ZetString *output) {
    return AppendEscaped(text, strlen(text), output) ? ZET_TRUE : ZET_FALSE;
}

// The unnamed parameter is the compact flag. It means nothing for a single value, but keeps the
// signature that WriteEach calls.
ZetBool ZetStringConvC2Xml(const ZetString *value, const char *name, const char *prefix, const char *ns, ZetBool,
                           ZetString *output) {
    return WriteElement(name, prefix, ns, output, [&] { return ZetXsdAppendEscaped(value, output) != ZET_FALSE; });
}

// The value is inserted as markup, without escaping, so it must already be well-formed XML.
ZetBool ZetXsdWriteRawElement(const ZetString *value, const char *name, const char *prefix, const char *ns, ZetBool,
                              ZetString *output) {
    return WriteElement(name, prefix, ns, output, [&] { return ZetStringAppend(output, value) != nullptr; });
}

ZetBool ZetIntConvC2Xml(const int32_t *value, const char *name, const char *prefix, const char *ns, ZetBool,
                        ZetString *output) {
    return WriteFormatted(name, prefix, ns, output, "%d", *value);
}

ZetBool ZetUintConvC2Xml(const uint32_t *value, const char *name, const char *prefix, const char *ns, ZetBool,
                         ZetString *output) {
    return WriteFormatted(name, prefix, ns, output, "%u", *value);
}

ZetBool ZetUint16ConvC2Xml(const uint16_t *value, const char *name, const char *prefix, const char *ns, ZetBool,
                           ZetString *output) {
    // Passed through "..." a uint16_t would be promoted to int; the cast makes the argument match
    // %u.
    return WriteFormatted(name, prefix, ns, output, "%u", unsigned(*value));
}

ZetBool ZetInt64ConvC2Xml(const int64_t *value, const char *name, const char *prefix, const char *ns, ZetBool,
                          ZetString *output) {
    return WriteFormatted(name, prefix, ns, output, "%" PRId64, *value);
}

ZetBool ZetUint64ConvC2Xml(const uint64_t *value, const char *name, const char *prefix, const char *ns, ZetBool,
                           ZetString *output) {
    return WriteFormatted(name, prefix, ns, output, "%" PRIu64, *value);
}

ZetBool ZetBoolConvC2Xml(const ZetBool *value, const char *name, const char *prefix, const char *ns, ZetBool,
                         ZetString *output) {
    return WriteElement(name, prefix, ns, output, [&] { return Append(output, *value ? "true" : "false"); });
}

ZetBool ZetDataBufferConvC2Xml(const ZetDataBuffer *value, const char *name, const char *prefix, const char *ns,
                               ZetBool, ZetString *output) {
    return WriteElement(name, prefix, ns, output, [&] {
        ZetSizeT size = ZetBase64EncodedSize(ZetDataBufferGetLength(value));
        // The encoded text needs a temporary block because Append takes a C string; the encoder
        // must therefore terminate it within the computed size. Its alphabet holds no markup
        // characters, so no escaping is needed.
        char *text = static_cast<char *>(ZetAllocatorAllocate(output->allocator, size));
        if (text == nullptr)
            return false;
        ZetBase64Encode(ZetDataBufferGetDataConst(value), ZetDataBufferGetLength(value), text);
        // The result is held back so that the block is released on failure too, with the same size
        // it was allocated with.
        bool ok = Append(output, text);
        ZetAllocatorDeallocate(output->allocator, text, size);
        return ok;
    });
}

ZetBool ZetVector_ZetStringConvC2Xml(const ZetVector_ZetString *value, const char *name, const char *prefix,
                                     const char *ns, ZetBool compact, ZetString *output) {
    return WriteEach(value->begin, value->end, name, prefix, ns, compact, output, ZetStringConvC2Xml);
}

ZetBool ZetVector_ZetXsdWriteRawElement(const ZetVector_ZetString *value, const char *name, const char *prefix,
                                        const char *ns, ZetBool compact, ZetString *output) {
    return WriteEach(value->begin, value->end, name, prefix, ns, compact, output, ZetXsdWriteRawElement);
}

// Has its own loop because WriteEach walks ZetString elements only; the outcome on empty lists and
// failures is the same.
ZetBool ZetVector_ZetUintConvC2Xml(const ZetVector_ZetUint32 *value, const char *name, const char *prefix,
                                   const char *ns, ZetBool compact, ZetString *output) {
    for (const uint32_t *v = value->begin; v != value->end; ++v)
        if (!ZetUintConvC2Xml(v, name, prefix, ns, compact, output))
            return ZET_FALSE;
    return ZET_TRUE;
}
