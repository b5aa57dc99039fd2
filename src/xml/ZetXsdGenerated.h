// What generated bindings share: value operations for every member type, the
// create/destroy/append callbacks the descriptors point to, and the attribute
// writers. Absent optional members are kept default-constructed, so a record
// can always be destroyed member by member whatever its presence bits say.
#pragma once

#include <cinttypes>
#include <cstring>

#include "Os/ZetDataBuffer.h"
#include "Os/ZetStringContainers.h"
#include "xml/ZetXsdParser.h"

namespace ZetXsdGen {

// Init never allocates; Copy and Assign return false when memory runs out.
template <class T> struct Value {
    static void Init(T *v, ZetAllocator *) { *v = T(); }
    static void Destroy(T *) {}
    static bool Assign(T *v, const T *o) {
        *v = *o;
        return true;
    }
    static bool Equal(const T *a, const T *b) { return *a == *b; }
};
template <> struct Value<ZetString> {
    static void Init(ZetString *v, ZetAllocator *a) { ZetStringConstructDefault(v, a); }
    static void Destroy(ZetString *v) { ZetStringDestruct(v); }
    static bool Assign(ZetString *v, const ZetString *o) { return ZetStringAssign(v, o) != nullptr; }
    static bool Equal(const ZetString *a, const ZetString *b) { return ZetStringEqual(a, b) != ZET_FALSE; }
};
template <> struct Value<ZetDataBuffer> {
    static void Init(ZetDataBuffer *v, ZetAllocator *a) { ZetDataBufferConstruct(v, nullptr, 0, a); }
    static void Destroy(ZetDataBuffer *v) { ZetDataBufferDestruct(v); }
    static bool Assign(ZetDataBuffer *v, const ZetDataBuffer *o) { return ZetDataBufferAssign(v, o) != nullptr; }
    static bool Equal(const ZetDataBuffer *a, const ZetDataBuffer *b) {
        return a->length == b->length && (a->length == 0 || memcmp(a->data, b->data, a->length) == 0);
    }
};
template <class T> struct Value<ZetVector<T>> {
    static void Init(ZetVector<T> *v, ZetAllocator *a) { ZetContainers::VectorConstructDefault(v, a); }
    static void Destroy(ZetVector<T> *v) { ZetContainers::VectorDestruct(v); }
    static bool Assign(ZetVector<T> *v, const ZetVector<T> *o) { return ZetContainers::VectorAssign(v, o) != nullptr; }
    static bool Equal(const ZetVector<T> *a, const ZetVector<T> *b) { return ZetContainers::VectorEqual(a, b); }
};

// A record under construction, destroyed when its scope ends, so every return path of
// a builder that composes a record inside out from copies frees it.
template <class T> class Intermediate {
  public:
    explicit Intermediate(ZetAllocator *allocator) { Value<T>::Init(&record_, allocator); }
    ~Intermediate() { Value<T>::Destroy(&record_); }
    Intermediate(const Intermediate &) = delete;
    Intermediate &operator=(const Intermediate &) = delete;
    T *get() { return &record_; }

  private:
    T record_;
};

template <class T> void *Create(ZetAllocator *a) {
    T *v = static_cast<T *>(ZetAllocatorAllocate(a, sizeof(T)));
    if (v != nullptr)
        Value<T>::Init(v, a);
    return v;
}
template <class T> void Destroy(void *v, ZetAllocator *a) {
    Value<T>::Destroy(static_cast<T *>(v));
    ZetAllocatorDeallocate(a, v, sizeof(T));
}
// What Destroy then Create leave, in the same block.
template <class T> void Reset(void *v, ZetAllocator *a) {
    Value<T>::Destroy(static_cast<T *>(v));
    Value<T>::Init(static_cast<T *>(v), a);
}
// A parsed value is moved into its record, never copied: every member type is
// a plain record whose storage moves with its bytes, so the two swap and the
// value the binder then destroys holds what the member held before.
template <class T> void Take(T *member, T *value) {
    T held = *member;
    *member = *value;
    *value = held;
}
// The item moves into the vector and is left empty for its destroy.
template <class T> ZetBool Append(void *vector, void *item) {
    auto *v = static_cast<ZetVector<T> *>(vector);
    T *taken = static_cast<T *>(item);
    if (!ZetContainers::VectorPushBackTaken(v, taken))
        return ZET_FALSE;
    Value<T>::Init(taken, v->allocator);
    return ZET_TRUE;
}

// ' name="value"' for the attribute value types.
inline bool AttributeStart(ZetString *out, const char *name) {
    return ZetStringAppendChar(out, ' ') && ZetStringAppendCStr(out, name) && ZetStringAppendCStr(out, "=\"");
}
inline bool WriteAttribute(ZetString *out, const char *name, const ZetString *v) {
    return AttributeStart(out, name) && ZetXsdAppendEscaped(v, out) && ZetStringAppendChar(out, '"');
}
inline bool WriteAttribute(ZetString *out, const char *name, const uint32_t *v) {
    return AttributeStart(out, name) && ZetStringAppendFormatted(out, "%u\"", *v);
}
inline bool WriteAttribute(ZetString *out, const char *name, const int32_t *v) {
    return AttributeStart(out, name) && ZetStringAppendFormatted(out, "%d\"", *v);
}
inline bool WriteAttribute(ZetString *out, const char *name, const uint16_t *v) {
    return AttributeStart(out, name) && ZetStringAppendFormatted(out, "%u\"", unsigned(*v));
}
inline bool WriteAttribute(ZetString *out, const char *name, const int64_t *v) {
    return AttributeStart(out, name) && ZetStringAppendFormatted(out, "%" PRId64 "\"", *v);
}
inline bool WriteAttribute(ZetString *out, const char *name, const uint64_t *v) {
    return AttributeStart(out, name) && ZetStringAppendFormatted(out, "%" PRIu64 "\"", *v);
}
inline bool WriteBoolAttribute(ZetString *out, const char *name, const ZetBool *v) {
    return AttributeStart(out, name) && ZetStringAppendCStr(out, *v ? "true\"" : "false\"");
}
// An enumeration value outside its list is written as empty text.
inline bool WriteEnumAttribute(ZetString *out, const char *name, const ZetXsdFacets *facets, uint32_t v) {
    return AttributeStart(out, name) && (v >= facets->enumerationCount || ZetXsdEnumerationAppend(facets, v, out)) &&
           ZetStringAppendChar(out, '"');
}
inline ZetBool WriteEnumElement(const ZetXsdFacets *facets, uint32_t v, const char *name, const char *prefix,
                                const char *ns, ZetString *out) {
    const bool qualified = prefix != nullptr && *prefix != '\0' && ns != nullptr && *ns != '\0';
    return ZetXsdWriteStartTag(name, prefix, ns, out) &&
                   (v >= facets->enumerationCount || ZetXsdEnumerationAppend(facets, v, out)) &&
                   ZetXsdWriteEndTag(name, qualified ? prefix : nullptr, out)
               ? ZET_TRUE
               : ZET_FALSE;
}

} // namespace ZetXsdGen
