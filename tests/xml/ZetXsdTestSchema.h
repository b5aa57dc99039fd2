// A small hand-written schema for the binder's tests, fuzz target and
// benchmark. Every record is one generic node: its simple content first, then
// one text entry per stored child or attribute in the order the binder stored
// them ("@id=7", "from=alice", "item[{...}]"), so a whole parse reads back as
// one line: Render(root).
//
//   doc (d): version uint required, mode Mode, flag boolean, big uint64, unparsedAttr
//     header (h) 1          id int required, prio unsignedShort; from 1, via 1, to 0..1
//     item (i) 0..n         kind Mode, unparsedAttr; name 1, size int64 0..1, data base64 0..1, unparsed
//     choice 0..n of        note string | count uint
//     group 0..1 (record)   keyId string 1, keyValue base64 1
//     label 0..1            simple content string, lang
//     ext 0..1              extends header's content: extra 0..1; level uint
//     payload 0..1          anyType (kept as raw text)
//     node 0..1             node 0..1 (recursive, to reach the context limit)
//     unparsed 0..n
#pragma once

#include <cstdio>
#include <string>

#include "xml/ZetXsdParser.h"

namespace ZetXsdTest {

// The record behind every element that has children or attributes, and also the list behind every
// repeated element. A child lives on here only as text, so a node never points at another node and
// freeing one never recurses.
struct Node {
    ZetString content; // simple content first: the binder converts into the record's address
    ZetVector_ZetString entries;
    // The hooks Store, Append and StoreList are handed no allocator, so AddEntry takes it from the
    // node it writes to. V<Node>::Init has to set it before the first entry arrives.
    ZetAllocator *allocator;
};

// The values are positions in kModeTexts, so the two lists must keep the same order. The
// underlying type is fixed to uint32_t because ModeConvert writes the result through a uint32_t
// pointer.
enum class Mode : uint32_t { Fast, Slow };
inline const char *const kModeTexts[] = {"fast", "slow"};
// The 2 is the number of texts in kModeTexts and has to grow with it.
inline const ZetXsdFacets kModeFacets = {kModeTexts, 2};

// Per-type operations that Create, Destroy, Store, Append and SetAttribute are built on: Init
// turns raw memory into a valid value, Destroy releases what the value holds but not its own
// memory, and Render gives its text. The primary template has no body, so using a type without a
// specialization fails to compile.
template <class T> struct V;
template <> struct V<ZetString> {
    static void Init(ZetString *v, ZetAllocator *a) { ZetStringConstructDefault(v, a); }
    static void Destroy(ZetString *v) { ZetStringDestruct(v); }
    static std::string Render(const ZetString *v) { return std::string(ZetStringCStr(v), ZetStringLength(v)); }
};
template <> struct V<int32_t> {
    // Plain numbers ignore the allocator and hold nothing to release, but they still need a
    // defined start value because Create hands in raw memory.
    static void Init(int32_t *v, ZetAllocator *) { *v = 0; }
    static void Destroy(int32_t *) {}
    static std::string Render(const int32_t *v) { return std::to_string(*v); }
};
template <> struct V<uint32_t> {
    static void Init(uint32_t *v, ZetAllocator *) { *v = 0; }
    static void Destroy(uint32_t *) {}
    static std::string Render(const uint32_t *v) { return std::to_string(*v); }
};
template <> struct V<uint16_t> {
    static void Init(uint16_t *v, ZetAllocator *) { *v = 0; }
    static void Destroy(uint16_t *) {}
    static std::string Render(const uint16_t *v) { return std::to_string(*v); }
};
template <> struct V<int64_t> {
    static void Init(int64_t *v, ZetAllocator *) { *v = 0; }
    static void Destroy(int64_t *) {}
    static std::string Render(const int64_t *v) { return std::to_string(*v); }
};
template <> struct V<uint64_t> {
    static void Init(uint64_t *v, ZetAllocator *) { *v = 0; }
    static void Destroy(uint64_t *) {}
    static std::string Render(const uint64_t *v) { return std::to_string(*v); }
};
// This can stand beside the integer specializations only while ZetBool is a type different from
// each of them; an alias of one would define the same specialization twice.
template <> struct V<ZetBool> {
    static void Init(ZetBool *v, ZetAllocator *) { *v = 0; }
    static void Destroy(ZetBool *) {}
    static std::string Render(const ZetBool *v) { return *v ? "true" : "false"; }
};
template <> struct V<Mode> {
    static void Init(Mode *v, ZetAllocator *) { *v = Mode::Fast; }
    static void Destroy(Mode *) {}
    // The value goes in as an index: Mode::Slow is 1, the position of "slow" in kModeTexts.
    static std::string Render(const Mode *v) { return ZetXsdEnumerationName(&kModeFacets, uint32_t(*v)); }
};
template <> struct V<ZetDataBuffer> {
    static void Init(ZetDataBuffer *v, ZetAllocator *a) { ZetDataBufferConstruct(v, nullptr, 0, a); }
    static void Destroy(ZetDataBuffer *v) { ZetDataBufferDestruct(v); }
    // Shows the decoded bytes rather than the base64 text, two lower-case digits per byte: the
    // bytes 1 and 171 read "0x01ab", and an empty buffer reads "0x".
    static std::string Render(const ZetDataBuffer *v) {
        std::string hex = "0x";
        for (ZetSizeT i = 0; i < ZetDataBufferGetLength(v); ++i) {
            // Room for two hex digits and the terminating null that snprintf writes.
            char b[3];
            snprintf(b, sizeof b, "%02x", ZetDataBufferGetDataConst(v)[i]);
            hex += b;
        }
        return hex;
    }
};
template <> struct V<Node> {
    // Works on raw memory, so all three members must be set here. The string and the vector share
    // the allocator that later entries use.
    static void Init(Node *v, ZetAllocator *a) {
        ZetStringConstructDefault(&v->content, a);
        ZetVector_ZetStringConstructDefault(&v->entries, a);
        v->allocator = a;
    }
    // Releases the two members only. The memory of the node itself goes back in the Destroy
    // template, which knows the allocator and the size.
    static void Destroy(Node *v) {
        ZetStringDestruct(&v->content);
        ZetVector_ZetStringDestruct(&v->entries);
    }
    // Joins the quoted content and the entries with semicolons inside braces. Content "hi" with
    // the entry "@lang=en" gives {'hi';@lang=en}, and a node with neither gives {}. Empty content
    // is left out entirely, so it can't be told from content that was never set.
    static std::string Render(const Node *v) {
        std::string out;
        if (ZetStringLength(&v->content) > 0)
            out = "'" + V<ZetString>::Render(&v->content) + "'";
        // The separator depends on whether anything has been written yet, not on the entry's
        // index, because the content may or may not come before the first entry.
        for (const ZetString *e = v->entries.begin; e != v->entries.end; ++e)
            out += (out.empty() ? "" : ";") + V<ZetString>::Render(e);
        return "{" + out + "}";
    }
};

// Accepts null and reads it as "null". Any other pointer must be to a Node, which is what kDoc
// creates for the root.
inline std::string Render(const void *root) { return root ? V<Node>::Render(static_cast<const Node *>(root)) : "null"; }

// Lets a string literal be a template argument, so each element name yields its own plain hook
// function without any user data. L counts the terminating null, so "id" has L = 3 and s can be
// read as a C string. The array must stay public for the type to be allowed as a template
// parameter.
template <size_t L> struct Name {
    char s[L];
    constexpr Name(const char (&t)[L]) {
        for (size_t i = 0; i < L; ++i)
            s[i] = t[i];
    }
};

// The benchmark clears this to time the binder alone: the hooks then take
// each value without rendering it, and the binder still builds, converts and
// frees every one.
inline bool gRenderEntries = true;

// Every entry is added through here. It returns false when the string can't be built or the push
// fails, and the hooks pass that result on to their caller.
inline ZetBool AddEntry(Node *node, const std::string &text) {
    ZetString s;
    // The length is given explicitly, so text isn't cut at an embedded null on the way in. On
    // failure there is nothing to destruct, hence the early return.
    if (ZetStringConstructCStrLen(&s, text.data(), text.size(), node->allocator) == nullptr)
        return ZET_FALSE;
    ZetBool ok = ZetVector_ZetStringPushBack(&node->entries, &s);
    // The temporary is released whether or not the push succeeded, so the result is held in ok
    // until afterwards.
    ZetStringDestruct(&s);
    return ok;
}

// Create hook: returns null when the allocation fails, and in that case Init isn't run. The result
// must be released by Destroy with the same T, since the size passed back there is sizeof(T).
template <class T> void *Create(ZetAllocator *a) {
    T *v = static_cast<T *>(ZetAllocatorAllocate(a, sizeof(T)));
    if (v != nullptr)
        V<T>::Init(v, a);
    return v;
}
// Destroy hook, the reverse of Create: first what the value holds, then its own memory. It doesn't
// check for null, so a caller that may have none must test first, as DestroyDocument does.
template <class T> void Destroy(void *v, ZetAllocator *a) {
    V<T>::Destroy(static_cast<T *>(v));
    ZetAllocatorDeallocate(a, v, sizeof(T));
}
// Store hook for a single child: renders the value and adds it to the parent under the name N. The
// parent takes a text snapshot and not the value, so a child record must be complete when this
// runs, and the value still has to be destroyed by whoever called.
template <Name N, class T> ZetBool Store(void *parent, void *value) {
    if (!gRenderEntries)
        return ZET_TRUE;
    std::string rendered = V<T>::Render(static_cast<T *>(value));
    // A record brings its own braces and so gets no equals sign: a string gives "from=alice", a
    // record gives "header{...}".
    return AddEntry(static_cast<Node *>(parent), std::string(N.s) + (std::is_same_v<T, Node> ? "" : "=") + rendered);
}
// A repeated element's vector is a node too: one entry per item.
template <class T> ZetBool Append(void *list, void *item) {
    if (!gRenderEntries)
        return ZET_TRUE;
    // Items are added without a name; StoreList puts the name in front once for the whole list.
    return AddEntry(static_cast<Node *>(list), V<T>::Render(static_cast<T *>(item)));
}
// Folds a finished list into one entry of the parent. A list with the entries "a" and "b" stored
// as "unparsed" becomes "unparsed[a,b]", and an empty list would become "unparsed[]". The list
// node stays the caller's to destroy.
template <Name N> ZetBool StoreList(void *parent, void *list) {
    if (!gRenderEntries)
        return ZET_TRUE;
    std::string items;
    const Node *l = static_cast<const Node *>(list);
    for (const ZetString *e = l->entries.begin; e != l->entries.end; ++e)
        items += (items.empty() ? "" : ",") + V<ZetString>::Render(e);
    return AddEntry(static_cast<Node *>(parent), std::string(N.s) + "[" + items + "]");
}
template <Name N, class T, ZetXsdConvertFunction Convert>
ZetBool SetAttribute(void *record, const ZetString *text, ZetAllocator *a) {
    // The value lives on the stack only for this call. Init makes it valid before Convert writes
    // into it, and Destroy below runs on every path, including a failed conversion.
    T value;
    V<T>::Init(&value, a);
    // Conversion comes first and stops the chain if it fails, so bad text adds no entry. It also
    // runs when rendering is off, where its result alone decides the outcome. With "id" and the
    // text 7 the entry is "@id=7".
    ZetBool ok = Convert(&value, text) &&
                 (!gRenderEntries ||
                  AddEntry(static_cast<Node *>(record), "@" + std::string(N.s) + "=" + V<T>::Render(&value)));
    V<T>::Destroy(&value);
    return ok;
}
// The kept attribute value: each undeclared attribute replaces the last.
inline ZetBool SetUnparsedAttribute(void *record, const ZetString *text, ZetAllocator *) {
    if (!gRenderEntries)
        return ZET_TRUE;
    Node *node = static_cast<Node *>(record);
    for (ZetString *e = node->entries.begin; e != node->entries.end; ++e) {
        // 14 is the length of "@unparsedAttr=", including the at sign and the equals sign, and
        // must change with that text.
        if (strncmp(ZetStringCStr(e), "@unparsedAttr=", 14) == 0) {
            ZetVector_ZetStringErase(&node->entries, e);
            // Stopping here is required, because the erase changes the vector that e and the loop
            // condition refer to. One removal is enough: each call removes the old entry before
            // adding a new one, so there is never a second.
            break;
        }
    }
    // The new entry goes to the end, so it takes its place after attributes and children stored
    // since the earlier one. If adding fails, the earlier entry is already gone.
    return AddEntry(node, "@unparsedAttr=" + V<ZetString>::Render(text));
}
// Looks the text up in kModeFacets and writes its index, so "slow" stores 1, which is Mode::Slow.
// Both kModeOps and the attribute setters for Mode use it.
inline ZetBool ModeConvert(void *value, const ZetString *text) {
    return ZetXsdEnumerationFromText(&kModeFacets, text, static_cast<uint32_t *>(value));
}

inline const ZetXsdSimpleTypeOps kModeOps = {"Mode", ZetXsdAlwaysValid, ModeConvert, nullptr};
extern const ZetXsdTypeDescriptor kModeType;
// The initializer takes the address of the variable it defines. That works because only the
// address is stored and nothing is read through it here.
inline const ZetXsdTypeDescriptor kModeType = {"Mode", nullptr, nullptr, nullptr, 0, nullptr, &kModeFacets, &kModeType,
                                               &kModeOps, nullptr};

// Describes an element that occurs at most once; minOccurs chooses between optional (0) and
// required (1). create, store and destroy pass the value as void pointers, so the compiler can't
// check that they agree: all three must be built for the same T. The three item hooks stay null
// because there is no list.
constexpr ZetXsdElementDescriptor Single(const char *name, const char *const *compact, uint32_t minOccurs,
                                         const ZetXsdTypeDescriptor *type, ZetXsdCreateFunction create,
                                         ZetXsdStoreFunction store, ZetXsdDestroyFunction destroy) {
    return {ZET_XSD_ELEMENT, name, minOccurs, 1, 0, ZET_FALSE, type, nullptr, compact, 0, nullptr,
            create, store, nullptr, destroy, nullptr, nullptr, nullptr, nullptr};
}
// Describes an element that may occur any number of times, including none. Two kinds of value are
// involved: a Node that serves as the list, with its create and destroy hooks fixed here, and the
// items, whose three hooks come from the caller and must share one T. store receives the list, so
// it should be a StoreList.
constexpr ZetXsdElementDescriptor Many(const char *name, const char *const *compact, const ZetXsdTypeDescriptor *type,
                                       ZetXsdStoreFunction store, ZetXsdCreateFunction createItem,
                                       ZetXsdAppendFunction append, ZetXsdDestroyFunction destroyItem) {
    return {ZET_XSD_ELEMENT, name, 0, ZET_XSD_UNBOUNDED, 0, ZET_FALSE, type, nullptr, compact, 0, nullptr,
            Create<Node>, store, createItem, Destroy<Node>, append, destroyItem, nullptr, nullptr};
}
// Describes a sequence or choice without a name, type or hooks. Having no create hook, it has no
// record of its own, and its children are stored in the surrounding one. kKeyGroup is the variant
// with a record.
constexpr ZetXsdElementDescriptor Group(ZetXsdParticleKind kind, uint32_t minOccurs, uint32_t maxOccurs,
                                        uint32_t count, const ZetXsdElementDescriptor *const *particles) {
    return {kind, "", minOccurs, maxOccurs, 0, ZET_FALSE, nullptr, nullptr, nullptr, count, particles,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
// Takes the array by reference, so the compiler supplies the length and a plain pointer is
// rejected. Particle counts made this way follow their arrays; the attribute counts in the type
// tables are written by hand.
template <class T, size_t N> constexpr uint32_t Count(T (&)[N]) { return uint32_t(N); }

// Written out instead of using Many because the sixth field is ZET_TRUE here and ZET_FALSE in
// Many. The items are strings gathered in a Node, so they end up as one "unparsed[...]" entry. The
// item and doc sequences share this descriptor, and both list it last.
inline const ZetXsdElementDescriptor kUnparsed = {
    ZET_XSD_ELEMENT, "unparsed", 0, ZET_XSD_UNBOUNDED, 0, ZET_TRUE, &ZetXsdTypeAnyType, nullptr, nullptr, 0, nullptr,
    Create<Node>, StoreList<"unparsed">, Create<ZetString>, Destroy<Node>, Append<ZetString>, Destroy<ZetString>,
    nullptr, nullptr};

// header
inline const char *const kHeaderCompact[] = {"h"};
inline const ZetXsdElementDescriptor kFrom =
    Single("from", nullptr, 1, &ZetXsdTypeString, Create<ZetString>, Store<"from", ZetString>, Destroy<ZetString>);
inline const ZetXsdElementDescriptor kVia =
    Single("via", nullptr, 1, &ZetXsdTypeString, Create<ZetString>, Store<"via", ZetString>, Destroy<ZetString>);
inline const ZetXsdElementDescriptor kTo =
    Single("to", nullptr, 0, &ZetXsdTypeString, Create<ZetString>, Store<"to", ZetString>, Destroy<ZetString>);
// The array order is the order of the sequence, so moving an entry changes the schema.
inline const ZetXsdElementDescriptor *const kHeaderParticles[] = {&kFrom, &kVia, &kTo};
inline const ZetXsdElementDescriptor kHeaderSequence =
    Group(ZET_XSD_SEQUENCE, 1, 1, Count(kHeaderParticles), kHeaderParticles);
inline const ZetXsdAttributeDescriptor kHeaderId = {"id", &ZetXsdTypeInt, ZET_XSD_ATTRIBUTE_REQUIRED, 0, nullptr, 0,
                                                    SetAttribute<"id", int32_t, ZetIntConvXml2C>};
inline const ZetXsdAttributeDescriptor kHeaderPrio = {"prio", &ZetXsdTypeUint16, ZET_XSD_ATTRIBUTE_OPTIONAL, 0, nullptr,
                                                      0, SetAttribute<"prio", uint16_t, ZetUint16ConvXml2C>};
inline const ZetXsdAttributeDescriptor *const kHeaderAttributes[] = {&kHeaderId, &kHeaderPrio};
// The 2 must match the length of kHeaderAttributes. This type serves both the header element and,
// through kExtBase, the base of ext, so a change here affects both.
inline const ZetXsdTypeDescriptor kHeaderType = {"THeader", nullptr, nullptr, &kHeaderSequence, 2, kHeaderAttributes,
                                                 nullptr, nullptr, nullptr, nullptr};
inline const ZetXsdElementDescriptor kHeader =
    Single("header", kHeaderCompact, 1, &kHeaderType, Create<Node>, Store<"header", Node>, Destroy<Node>);

// item
inline const char *const kItemCompact[] = {"i"};
inline const char *const kNameCompact[] = {"n"};
inline const ZetXsdElementDescriptor kItemName =
    Single("name", kNameCompact, 1, &ZetXsdTypeString, Create<ZetString>, Store<"name", ZetString>, Destroy<ZetString>);
inline const ZetXsdElementDescriptor kItemSize =
    Single("size", nullptr, 0, &ZetXsdTypeInt64, Create<int64_t>, Store<"size", int64_t>, Destroy<int64_t>);
// The result shows the decoded bytes: base64 text "QUI=" is stored as "data=0x4142".
inline const ZetXsdElementDescriptor kItemData = Single("data", nullptr, 0, &ZetXsdTypeBase64, Create<ZetDataBuffer>,
                                                        Store<"data", ZetDataBuffer>, Destroy<ZetDataBuffer>);
inline const ZetXsdElementDescriptor *const kItemParticles[] = {&kItemName, &kItemSize, &kItemData, &kUnparsed};
inline const ZetXsdElementDescriptor kItemSequence = Group(ZET_XSD_SEQUENCE, 1, 1, Count(kItemParticles), kItemParticles);
inline const ZetXsdAttributeDescriptor kItemKind = {"kind", &kModeType, ZET_XSD_ATTRIBUTE_OPTIONAL, 1, "fast", 0,
                                                    SetAttribute<"kind", Mode, ModeConvert>};
// Shared by the item and doc attribute tables, last in both. It has its own setter because
// SetAttribute would add a new entry each time instead of replacing the earlier one.
inline const ZetXsdAttributeDescriptor kUnparsedAttr = {"unparsedAttr", &ZetXsdTypeAnyType, ZET_XSD_ATTRIBUTE_CATCH_ALL,
                                                        0, nullptr, 0, SetUnparsedAttribute};
inline const ZetXsdAttributeDescriptor *const kItemAttributes[] = {&kItemKind, &kUnparsedAttr};
inline const ZetXsdTypeDescriptor kItemType = {"TItem", nullptr, nullptr, &kItemSequence, 2, kItemAttributes,
                                               nullptr, nullptr, nullptr, nullptr};
// Each item is rendered into the list as it is appended, and the doc then gets a single entry such
// as "item[{name=a},{name=b}]".
inline const ZetXsdElementDescriptor kItem =
    Many("item", kItemCompact, &kItemType, StoreList<"item">, Create<Node>, Append<Node>, Destroy<Node>);

// repeating choice
inline const ZetXsdElementDescriptor kNote =
    Single("note", nullptr, 1, &ZetXsdTypeString, Create<ZetString>, Store<"note", ZetString>, Destroy<ZetString>);
inline const ZetXsdElementDescriptor kCount =
    Single("count", nullptr, 1, &ZetXsdTypeUint, Create<uint32_t>, Store<"count", uint32_t>, Destroy<uint32_t>);
inline const ZetXsdElementDescriptor *const kChoiceParticles[] = {&kNote, &kCount};
// The repetition sits on the group, while note and count are single elements. Store adds and never
// replaces, so successive choices stay apart and in order, as in "note=a;count=3;note=b".
inline const ZetXsdElementDescriptor kChoice =
    Group(ZET_XSD_CHOICE, 0, ZET_XSD_UNBOUNDED, Count(kChoiceParticles), kChoiceParticles);

// a sequence group with a record of its own
inline const ZetXsdElementDescriptor kKeyId =
    Single("keyId", nullptr, 1, &ZetXsdTypeString, Create<ZetString>, Store<"keyId", ZetString>, Destroy<ZetString>);
inline const ZetXsdElementDescriptor kKeyValue = Single("keyValue", nullptr, 1, &ZetXsdTypeBase64, Create<ZetDataBuffer>,
                                                        Store<"keyValue", ZetDataBuffer>, Destroy<ZetDataBuffer>);
inline const ZetXsdElementDescriptor *const kKeyParticles[] = {&kKeyId, &kKeyValue};
// Written out because Group sets no hooks and this group needs a Node to collect its children. The
// descriptor's name is empty, so "key" in the result comes only from the Store argument:
// "key{keyId=k;keyValue=0x4142}".
inline const ZetXsdElementDescriptor kKeyGroup = {
    ZET_XSD_RECORD_GROUP, "", 0, 1, 0, ZET_FALSE, nullptr, nullptr, nullptr, Count(kKeyParticles), kKeyParticles,
    Create<Node>, Store<"key", Node>, nullptr, Destroy<Node>, nullptr, nullptr, nullptr, nullptr};

// label: simple content with an attribute
inline const ZetXsdElementDescriptor kLabelBase = {
    ZET_XSD_BASE_CONTENT, "", 1, 1, 0, ZET_FALSE, &ZetXsdTypeString, nullptr, nullptr, 0, nullptr,
    Create<ZetString>, Store<"content", ZetString>, nullptr, Destroy<ZetString>, nullptr, nullptr, nullptr, nullptr};
inline const ZetXsdAttributeDescriptor kLabelLang = {"lang", &ZetXsdTypeString, ZET_XSD_ATTRIBUTE_OPTIONAL, 0, nullptr, 0,
                                                     SetAttribute<"lang", ZetString, ZetStringConvXml2C>};
inline const ZetXsdAttributeDescriptor *const kLabelAttributes[] = {&kLabelLang};
// The second field links the base content and there is no particle sequence. The base's store hook
// names the text, so it is written as "content=hi" rather than in the quoted form V<Node>::Render
// uses for a node's own content.
inline const ZetXsdTypeDescriptor kLabelType = {"TLabel", &kLabelBase, nullptr, nullptr, 1, kLabelAttributes,
                                                nullptr, nullptr, nullptr, nullptr};
inline const ZetXsdElementDescriptor kLabel =
    Single("label", nullptr, 0, &kLabelType, Create<Node>, Store<"label", Node>, Destroy<Node>);

// ext: extends the header's content
inline const ZetXsdElementDescriptor kExtBase = {
    ZET_XSD_BASE_CONTENT, "", 1, 1, 0, ZET_FALSE, &kHeaderType, nullptr, nullptr, 0, nullptr,
    Create<Node>, Store<"base", Node>, nullptr, Destroy<Node>, nullptr, nullptr, nullptr, nullptr};
inline const ZetXsdElementDescriptor kExtra =
    Single("extra", nullptr, 0, &ZetXsdTypeString, Create<ZetString>, Store<"extra", ZetString>, Destroy<ZetString>);
inline const ZetXsdElementDescriptor *const kExtParticles[] = {&kExtra};
inline const ZetXsdElementDescriptor kExtSequence = Group(ZET_XSD_SEQUENCE, 1, 1, Count(kExtParticles), kExtParticles);
inline const ZetXsdAttributeDescriptor kExtLevel = {"level", &ZetXsdTypeUint, ZET_XSD_ATTRIBUTE_OPTIONAL, 0, nullptr, 0,
                                                    SetAttribute<"level", uint32_t, ZetUintConvXml2C>};
inline const ZetXsdAttributeDescriptor *const kExtAttributes[] = {&kExtLevel};
// Combines a base with a sequence and an attribute of its own. The base has a separate Node stored
// as "base{...}", which holds the header's children, while extra and level become entries of the
// ext record itself.
inline const ZetXsdTypeDescriptor kExtType = {"TExt", &kExtBase, nullptr, &kExtSequence, 1, kExtAttributes,
                                              nullptr, nullptr, nullptr, nullptr};
inline const ZetXsdElementDescriptor kExt =
    Single("ext", nullptr, 0, &kExtType, Create<Node>, Store<"ext", Node>, Destroy<Node>);

// The any-type value is created as a plain string, so it is stored as text after "payload=" and
// not as a nested record.
inline const ZetXsdElementDescriptor kPayload = Single("payload", nullptr, 0, &ZetXsdTypeAnyType, Create<ZetString>,
                                                       Store<"payload", ZetString>, Destroy<ZetString>);

// node: a recursive element; the tables point at themselves, so they live in one record
struct TreeTables {
    ZetXsdElementDescriptor element;
    // Embedded in the record so that sequence can point at it; its only entry leads back to
    // element.
    const ZetXsdElementDescriptor *particles[1];
    ZetXsdElementDescriptor sequence;
    ZetXsdTypeDescriptor type;
};
// The pointers form a ring: element to type, type to sequence, sequence to particles, particles to
// element. Members may refer to later ones because only addresses are taken. The element is
// optional, which lets the nesting end. An inner node is rendered before the outer one is stored,
// so two levels read "node{node{}}".
inline const TreeTables kTree = {
    Single("node", nullptr, 0, &kTree.type, Create<Node>, Store<"node", Node>, Destroy<Node>),
    {&kTree.element},
    Group(ZET_XSD_SEQUENCE, 1, 1, 1, kTree.particles),
    {"TTree", nullptr, nullptr, &kTree.sequence, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// doc
inline const char *const kDocCompact[] = {"d"};
// The order here is the order of the doc's sequence. kTree.element enters the recursive tables
// from outside.
inline const ZetXsdElementDescriptor *const kDocParticles[] = {&kHeader, &kItem,    &kChoice,   &kKeyGroup,
                                                               &kLabel,  &kExt,     &kPayload,  &kTree.element,
                                                               &kUnparsed};
inline const ZetXsdElementDescriptor kDocSequence = Group(ZET_XSD_SEQUENCE, 1, 1, Count(kDocParticles), kDocParticles);
inline const ZetXsdAttributeDescriptor kDocVersion = {"version", &ZetXsdTypeUint, ZET_XSD_ATTRIBUTE_REQUIRED, 0, nullptr,
                                                      0, SetAttribute<"version", uint32_t, ZetUintConvXml2C>};
inline const ZetXsdAttributeDescriptor kDocMode = {"mode", &kModeType, ZET_XSD_ATTRIBUTE_OPTIONAL, 1, "fast", 0,
                                                   SetAttribute<"mode", Mode, ModeConvert>};
inline const ZetXsdAttributeDescriptor kDocFlag = {"flag", &ZetXsdTypeBoolean, ZET_XSD_ATTRIBUTE_OPTIONAL, 0, nullptr, 0,
                                                   SetAttribute<"flag", ZetBool, ZetBoolConvXml2C>};
inline const ZetXsdAttributeDescriptor kDocBig = {"big", &ZetXsdTypeUint64, ZET_XSD_ATTRIBUTE_OPTIONAL, 0, nullptr, 0,
                                                  SetAttribute<"big", uint64_t, ZetUint64ConvXml2C>};
inline const ZetXsdAttributeDescriptor *const kDocAttributes[] = {&kDocVersion, &kDocMode, &kDocFlag, &kDocBig,
                                                                  &kUnparsedAttr};
// The 5 must match the length of kDocAttributes, so adding an attribute means changing both.
inline const ZetXsdTypeDescriptor kDocType = {"TDoc", nullptr, nullptr, &kDocSequence, 5, kDocAttributes,
                                              nullptr, nullptr, nullptr, nullptr};
// The root has no parent to be stored in, so its store hook is null. The node itself is the
// result, and DestroyDocument releases it.
inline const ZetXsdElementDescriptor kDoc = {
    ZET_XSD_ELEMENT, "doc", 1, 1, 0, ZET_FALSE, &kDocType, nullptr, kDocCompact, 0, nullptr,
    Create<Node>, nullptr, nullptr, Destroy<Node>, nullptr, nullptr, nullptr, nullptr};

inline const ZetXsdElementDescriptor *const kRoots[] = {&kDoc};
// The schema takes its roots as a begin and end pair, with the end one past the last. A second
// root needs kRoots + 2.
inline const ZetXsdSchema kSchema = {kRoots, kRoots + 1};

// Accepts null, so a caller can pass on whatever root it got. Otherwise the root must be a Node,
// and the allocator the one it was created with.
inline void DestroyDocument(void *root, ZetAllocator *a) {
    if (root != nullptr)
        Destroy<Node>(root, a);
}

} // namespace ZetXsdTest
