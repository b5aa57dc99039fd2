// Internal: what the command/reply document layers share over their own generated
// records (version check, the second "replies" root, parse/free/write, list constructors,
// result texts). Each protocol keeps its public names and only forwards here.
#pragma once

#include <cstring>

#include "xml/ZetXsdGenerated.h"

namespace ZetXsdDocument {

template <class Document> ZetBool CheckVersion(const Document *document, uint32_t version) {
    return document != nullptr && document->version == int32_t(version) ? ZET_TRUE : ZET_FALSE;
}

// The schema's second root {"replies"}: the generated code only describes the first.
template <class Replies, const ZetXsdTypeDescriptor *Type> struct RepliesRoot {
    static inline const ZetXsdElementDescriptor element = {
        ZET_XSD_ELEMENT, "replies", 1, 1, 0, ZET_FALSE, Type, nullptr, nullptr, 0, nullptr,
        ZetXsdGen::Create<Replies>, nullptr, nullptr, ZetXsdGen::Destroy<Replies>, nullptr, nullptr, nullptr, nullptr};
    static inline const ZetXsdElementDescriptor *const roots[] = {&element};
    static inline const ZetXsdSchema schema = {roots, roots + 1};
};

// A new document from the allocator, or null (null text or allocator, any parse error).
template <class Document>
Document *Parse(const void *text, ZetSizeT length, const ZetXsdSchema *schema, ZetAllocator *allocator) {
    if (text == nullptr || allocator == nullptr)
        return nullptr;
    return static_cast<Document *>(ZetXsdParserParseBuffer(text, length, schema, allocator));
}
template <class Document> Document *ParseCStr(const char *text, const ZetXsdSchema *schema, ZetAllocator *allocator) {
    return text == nullptr ? nullptr : Parse<Document>(text, strlen(text), schema, allocator);
}
template <class Document> void Free(Document *document) {
    if (document != nullptr)
        ZetXsdGen::Destroy<Document>(document, document->allocator);
}

// Writes a "replies" root; qualified adds `prefix` and `ns` on the root only.
template <class Document, class Serialize>
ZetBool WriteReplies(Serialize serialize, const Document *document, ZetBool qualified, const char *prefix,
                     const char *ns, ZetBool compact, ZetString *output) {
    return serialize(document, "replies", qualified ? prefix : nullptr, qualified ? ns : nullptr, compact, output);
}

// A list constructor: null, holding nothing, for count 0 or when `construct` (the
// record's own constructor) fails. An item that cannot be copied is left out, or, with
// `destruct` given, undoes the whole record (null).
template <class R, class T, class Construct>
R *ConstructWithItems(R *r, ZetVector<T> R::*list, const T *items, ZetSizeT count, Construct construct,
                      void (*destruct)(R *) = nullptr) {
    if (count == 0 || construct() == nullptr)
        return nullptr;
    for (ZetSizeT i = 0; i < count; ++i) {
        if (!ZetContainers::VectorPushBack(&(r->*list), &items[i]) && destruct != nullptr) {
            destruct(r);
            return nullptr;
        }
    }
    return r;
}

struct ResultText {
    uint32_t code;
    const char *text;
};
// The text of `code` in the table; "Unknown error" for a code outside it.
template <ZetSizeT N> const char *ResultGetText(const ResultText (&table)[N], uint32_t code) {
    for (const ResultText &r : table)
        if (r.code == code)
            return r.text;
    return "Unknown error";
}

} // namespace ZetXsdDocument
