// Helpers for the session-description tests: a text rendering of every record
// (the oracle the deep-copy tests compare with; it reads fields, never the
// records' own Equal), builders from short literal tables, and scoped owners.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Signaling/ZetCapabilities.h"

namespace ZetSessionTest {

// Copies by the stored length, so a zero byte inside the text does not end it. A null pointer
// becomes "<null>", which keeps it apart from an empty string.
inline std::string Str(const ZetString *s) {
    return s ? std::string(ZetStringCStr(s), ZetStringLength(s)) : std::string("<null>");
}
inline std::string Cstr(const char *s) { return s ? std::string(s) : std::string("<null>"); }
inline std::string Num(uint64_t v) { return std::to_string(v); }
// Addresses go into the dumps so that records holding different allocators render differently. The
// text has meaning within one process run, so compare it with another dump, not with a fixed
// literal.
inline std::string Ptr(const void *p) {
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

inline std::string Dump(const ZetProperty *p) { return "{" + Str(&p->name) + "=" + Str(&p->value) + "}"; }

// Walks the half-open range from begin to end and adds a comma when another element follows: two
// elements give "[a,b]", an empty vector gives "[]".
template <class T, class F> std::string DumpList(const ZetVector<T> *v, F each) {
    std::string out = "[";
    for (const T *p = v->begin; p != v->end; ++p)
        out += each(p) + (p + 1 != v->end ? "," : "");
    return out + "]";
}
inline std::string Dump(const ZetVector_ZetProperty *v) {
    return DumpList(v, [](const ZetProperty *p) { return Dump(p); });
}
inline std::string Dump(const ZetFeedbackMessage *m) {
    return "fb(" + Str(&m->name) + Dump(&m->attributes) + " a=" + Ptr(m->allocator) + ")";
}
// Presence flags are printed beside their values instead of hiding them, so a leftover value
// behind a cleared flag still shows: "sec=0:5" differs from "sec=0:0".
inline std::string Dump(const ZetSource *s) {
    return "src(" + Num(s->id) + " sec=" + Num(s->secondaryIdPresent) + ":" + Num(s->secondaryId) +
           " name=" + Str(&s->name) + " type=" + Num(s->type) + " en=" + Num(s->enabled) + " props=" +
           Dump(&s->properties) + " label=" + Str(&s->label) + " a=" + Ptr(s->allocator) + ")";
}
// The overloads for nested records must stay declared above this one, because a plain function
// sees the names declared before it. The bindings use std::to_string directly, since Num would
// turn a negative number into a huge unsigned one.
inline std::string Dump(const ZetMedia *m) {
    return "media(" + Num(m->payloadType) + " apt=" + Num(m->aptPresent) + ":" + Num(m->apt) + " " + Str(&m->name) +
           "/" + Num(m->clockRate) + "/" + Num(m->channels) + " bind=" + Num(m->bindingsPresent) +
           DumpList(&m->bindings, [](const ZetInt *i) { return std::to_string(*i); }) +
           " fb=" + DumpList(&m->feedbackMessages, [](const ZetFeedbackMessage *f) { return Dump(f); }) +
           " props=" + Dump(&m->properties) + " a=" + Ptr(m->allocator) + ")";
}
inline std::string Dump(const ZetTransportAddress *t) {
    // Stays empty when the address has no socket address, which then renders as "addr( f=...".
    char text[96] = "";
    const ZetSocketAddress *sa = ZetTransportAddressGetSocketAddress(t);
    if (sa != nullptr)
        snprintf(text, sizeof text, "%u.%u.%u.%u:%u", sa->address[0], sa->address[1], sa->address[2], sa->address[3],
                 sa->port);
    const ZetString *foundation = ZetTransportAddressGetFoundation(t);
    return std::string("addr(") + text + " f=" + Str(foundation) + " flags=" + Num(t->flags) + ")";
}
inline std::string Dump(const ZetEncryption *e) {
    return "enc(" + Str(&e->method) + " mode=" + Num(e->modePresent) + ":" + Str(&e->mode) + " " + Num(e->keyLength) +
           " a=" + Ptr(e->allocator) + ")";
}
inline std::string Dump(const ZetAuthentication *x) {
    return "auth(" + Str(&x->method) + " mode=" + Num(x->modePresent) + ":" + Str(&x->mode) + " " +
           Num(x->keyLength) + "/" + Num(x->tagLength) + " a=" + Ptr(x->allocator) + ")";
}
// The encryption and authentication pointers are optional. Their overloads dereference without a
// check, so null is tested here and adds nothing to the text.
inline std::string Dump(const ZetComponent *c) {
    return "comp(" + Num(c->type) + " a=" + Ptr(c->allocator) + (c->encryption ? " " + Dump(c->encryption) : "") +
           (c->authentication ? " " + Dump(c->authentication) : "") + " " +
           DumpList(&c->addresses, [](const ZetTransportAddress *t) { return Dump(t); }) + ")";
}
inline std::string Hex(const ZetString *s) {
    std::string out;
    char b[4];
    for (ZetSizeT i = 0; i < ZetStringLength(s); ++i) {
        // The cast keeps a byte such as 0xff from being sign-extended where char is signed; it
        // prints as "ff" and not as the start of "ffffffff". Two digits and the terminator fit in
        // the four-byte buffer.
        snprintf(b, sizeof b, "%02x", (unsigned char)ZetStringCStr(s)[i]);
        out += b;
    }
    return out;
}
// Salt and key are printed as hex because they may hold unprintable bytes. The separate length
// fields are printed next to them, so a length that disagrees with its string is visible.
inline std::string Dump(const ZetMasterKey *k) {
    return "key(" + Hex(&k->salt) + "/" + Num(k->saltLength) + " " + Hex(&k->key) + "/" + Num(k->keyLength) +
           " kdr=" + Num(k->keyDerivationRate) + " mki=" + Num(k->mkiPresent) + ":" + Str(&k->mki) + "/" +
           Num(k->mkiLength) + " rws=" + Num(k->replayWindowSize) + " lt=" + Num(k->lifeTime) +
           " a=" + Ptr(k->allocator) + ")";
}
// Accepts null, because the connection overload passes its srtp pointer on unchecked.
inline std::string Dump(const ZetSrtp *s) {
    if (s == nullptr)
        return "nosrtp";
    return "srtp(" + DumpList(&s->keys, [](const ZetMasterKey *k) { return Dump(k); }) + " a=" + Ptr(s->allocator) +
           ")";
}
inline std::string Dump(const ZetRtpExtensionHeader *h) {
    return "eh(" + Str(&h->uri) + "#" + Num(h->id) + "/" + Num(h->direction) + ")";
}
// The two extension header flags are printed without a separator, allowed first: allowed but not
// present reads "eh=10".
inline std::string Dump(const ZetConnection *c) {
    return "conn(" + Num(c->id) + " mt=" + Num(c->mediaType) + " u=" + Num(c->usernamePresent) + ":" +
           Str(&c->username) + " p=" + Num(c->passwordPresent) + ":" + Str(&c->password) + " lite=" + Num(c->lite) +
           " prof=" + Num(c->profile) + " " + DumpList(&c->components, [](const ZetComponent *x) { return Dump(x); }) +
           " rm=" + Num(c->receiveMediaPresent) + DumpList(&c->receiveMedia, [](const ZetMedia *x) { return Dump(x); }) +
           " fb=" + Num(c->feedbackMessagesPresent) +
           DumpList(&c->feedbackMessages, [](const ZetFeedbackMessage *x) { return Dump(x); }) +
           " eh=" + Num(c->extHeadersAllowed) + Num(c->extHeadersPresent) +
           DumpList(&c->extHeaders, [](const ZetRtpExtensionHeader *x) { return Dump(x); }) + " " + Dump(c->srtp) +
           " a=" + Ptr(c->allocator) + ")";
}
// Renders the whole tree by descending through the overloads above. The root's own allocator is
// not printed, while those of nested records such as sources and connections are.
inline std::string Dump(const ZetCapabilities *c) {
    return "caps(s=" + Num(c->sourcesPresent) + DumpList(&c->sources, [](const ZetSource *x) { return Dump(x); }) +
           " c=" + Num(c->connectionsPresent) +
           DumpList(&c->connections, [](const ZetConnection *x) { return Dump(x); }) + " x=" +
           Num(c->extensionsPresent) + DumpList(&c->extensions, [](const ZetString *x) { return Str(x); }) +
           " bw=" + Num(c->bandwidth) + " focus=" + Num(c->focus) + " valid=" + Num(c->valid) + ")";
}

// Names of a list's elements in order, "a,b,c".
template <class T, class Name> std::string Names(const ZetVector<T> *v, Name name) {
    std::string out;
    // The comma goes before each element except the first, so an empty list gives an empty string.
    // The callback has to return a std::string, as two character pointers cannot be added.
    for (const T *p = v->begin; p != v->end; ++p)
        out += (p == v->begin ? "" : ",") + name(p);
    return out;
}

// A vector that destructs itself; `v` is the record.
template <class T> struct List {
    ZetVector<T> v;
    explicit List(ZetAllocator *a) { ZetContainers::VectorConstructDefault(&v, a); }
    ~List() { ZetContainers::VectorDestruct(&v); }
    // Copying is deleted because two owners would both destruct the same vector storage.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ZetVector<T> *get() { return &v; }
    // The assertion returns from Add alone; after a failed push the calling test goes on unless it
    // checks for a fatal failure.
    void Add(const T &element) { ASSERT_TRUE(ZetContainers::VectorPushBack(&v, &element)); }
};

// Builds a feedback message list from (name, "app" attribute value or null) pairs.
struct FeedbackShape {
    const char *name;
    const char *app;
};
// Appends to the list without clearing it. The pair ("nack", "pli") later dumps as
// "fb(nack[{app=pli}] a=...)", and a null app leaves the brackets empty. A failed assertion ends
// this helper but not the calling test.
inline void AddFeedback(ZetVector_ZetFeedbackMessage *list, const std::vector<FeedbackShape> &shapes, ZetAllocator *a) {
    for (const FeedbackShape &shape : shapes) {
        ZetFeedbackMessage m;
        ASSERT_NE(ZetFeedbackMessageConstruct(&m, shape.name, a), nullptr);
        if (shape.app != nullptr) {
            ZetProperty p;
            ASSERT_NE(ZetPropertyConstruct(&p, "app", shape.app, a), nullptr);
            ASSERT_TRUE(ZetVector_ZetPropertyPushBack(&m.attributes, &p));
            ZetPropertyDestruct(&p);
        }
        // The message is pushed after its attribute has been added, so that the list receives it
        // complete.
        ASSERT_TRUE(ZetVector_ZetFeedbackMessagePushBack(list, &m));
        ZetFeedbackMessageDestruct(&m);
    }
}

} // namespace ZetSessionTest
