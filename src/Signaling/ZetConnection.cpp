// Components, security records, master keys, header extensions and
// connections. Owned blocks are made and freed through the owner's allocator;
// assignments copy first (ZetSession::AssignByCopy), so a record never frees a
// block through an allocator that did not make it.
#include "Signaling/ZetConnection.h"

#include <new>

#include "Os/ZetAssert.h"

using namespace ZetSession;

namespace {

// An owned record in a block of `allocator`: made by `construct`, or null.
template <class T, class Construct> T *MakeOwned(ZetAllocator *allocator, Construct construct) {
    // The allocator used here must also be the one passed to FreeOwned, with the same T, because
    // the block size is worked out from sizeof(T) on both sides.
    void *block = ZetAllocatorAllocate(allocator, sizeof(T));
    if (block == nullptr)
        return nullptr;
    T *record = static_cast<T *>(block);
    if (construct(record) == nullptr) {
        // A construct that returned null has left nothing to destruct, so the raw block is all
        // that goes back.
        ZetAllocatorDeallocate(allocator, block, sizeof(T));
        return nullptr;
    }
    return record;
}

// Takes the address of the owner's pointer so that it can clear it. A second call, or a call for a
// record that was never made, then does nothing, which lets destructors call it unconditionally.
template <class T, class Destruct> void FreeOwned(ZetAllocator *allocator, T **record, Destruct destruct) {
    if (*record == nullptr)
        return;
    destruct(*record);
    ZetAllocatorDeallocate(allocator, *record, sizeof(T));
    *record = nullptr;
}

// The step that copies an optional owned record into a block of `allocator`;
// it fails when src has one that cannot be copied.
template <class T, class CopyRecord, class Destruct>
auto CopyOwned(ZetAllocator *allocator, T **dst, const T *src, CopyRecord copy, Destruct destruct) {
    // The outer lambdas capture by value because they run after this function has returned. The
    // first one makes the copy and the second takes it away again through the same allocator.
    return Step{[=] {
                    *dst = src == nullptr ? nullptr
                                          : MakeOwned<T>(allocator, [&](T *record) { return copy(record, src); });
                    // A missing source is a success with *dst null. A source that is there while
                    // *dst is null means the allocation or the copy failed.
                    return src == nullptr || *dst != nullptr;
                },
                [=] { FreeOwned(allocator, dst, destruct); }};
}

// The length is passed along instead of searching for a terminator, so the salt and key setters
// can share this with the text setters.
bool SetString(ZetString *s, const char *text, ZetSizeT length) { return ZetStringAssignCStrLen(s, text, length) != nullptr; }

} // namespace

// Encryption and authentication share their method, mode and lengths.

namespace {

// The method is the one step that can fail and comes first, so an early null leaves nothing to
// undo. The mode starts as an existing but absent string.
template <class T> T *SecurityConstruct(T *r, const char *method, ZetSizeT length, ZetAllocator *allocator) {
    if (ZetStringConstructCStrLen(&r->method, method, length, allocator) == nullptr)
        return nullptr;
    ZetStringConstructDefault(&r->mode, allocator);
    r->modePresent = ZET_FALSE;
    r->keyLength = 0;
    // Only the authentication record has a tagLength. The test happens at compile time, which lets
    // the same template serve encryption without that field.
    if constexpr (requires { r->tagLength; })
        r->tagLength = 0;
    r->allocator = allocator;
    return r;
}

// Method and mode are copied first and the plain fields only when both succeeded. The source's
// allocator is taken over, so the copy does not depend on what dst used before.
template <class T> T *SecurityConstructCopy(T *dst, const T *src) {
    if (!MakeInOrder(Copy(&dst->method, &src->method), Copy(&dst->mode, &src->mode)))
        return nullptr;
    dst->keyLength = src->keyLength;
    if constexpr (requires { dst->tagLength; })
        dst->tagLength = src->tagLength;
    dst->modePresent = src->modePresent;
    dst->allocator = src->allocator;
    return dst;
}

template <class T> void SecurityDestruct(T *r) {
    ZetStringDestruct(&r->method);
    ZetStringDestruct(&r->mode);
    r->modePresent = ZET_FALSE;
    if constexpr (requires { r->tagLength; })
        r->keyLength = r->tagLength = 0;
}

// The reset step can still pass r->allocator after the destruct because SecurityDestruct leaves
// that field untouched. Clearing it there would break this.
template <class T> T *SecurityAssign(T *dst, const T *src) {
    return AssignByCopy(dst, src, SecurityConstructCopy<T>, SecurityDestruct<T>, [](T *r) {
        SecurityDestruct(r);
        SecurityConstruct(r, "", 0, r->allocator);
    });
}

} // namespace

// Measures the method with strlen, so it must be a terminated, non-null text; the FromString
// variant uses the length the string already knows.
ZetEncryption *ZetEncryptionConstruct(ZetEncryption *e, const char *method, ZetAllocator *allocator) {
    return SecurityConstruct(e, method, strlen(method), allocator);
}
ZetEncryption *ZetEncryptionConstructFromString(ZetEncryption *e, const ZetString *method, ZetAllocator *allocator) {
    return SecurityConstruct(e, ZetStringCStr(method), ZetStringLength(method), allocator);
}
ZetEncryption *ZetEncryptionConstructCopy(ZetEncryption *dst, const ZetEncryption *src) {
    return SecurityConstructCopy(dst, src);
}
void ZetEncryptionDestruct(ZetEncryption *e) { SecurityDestruct(e); }
ZetEncryption *ZetEncryptionAssign(ZetEncryption *dst, const ZetEncryption *src) { return SecurityAssign(dst, src); }

ZetBool ZetEncryptionSetMethod(ZetEncryption *e, const ZetString *method) {
    return SetString(&e->method, ZetStringCStr(method), ZetStringLength(method));
}
ZetBool ZetEncryptionSetMethodCStr(ZetEncryption *e, const char *method) {
    return SetString(&e->method, method, strlen(method));
}
// The flag is raised only after the text is stored. A failure therefore leaves it as it was, and a
// mode that was never set does not start to look present.
static ZetBool SetMode(ZetString *mode, ZetBool *present, const char *text, ZetSizeT length) {
    if (!SetString(mode, text, length))
        return ZET_FALSE;
    *present = ZET_TRUE;
    return ZET_TRUE;
}
ZetBool ZetEncryptionSetMode(ZetEncryption *e, const ZetString *mode) {
    return SetMode(&e->mode, &e->modePresent, ZetStringCStr(mode), ZetStringLength(mode));
}
ZetBool ZetEncryptionSetModeCStr(ZetEncryption *e, const char *mode) {
    return SetMode(&e->mode, &e->modePresent, mode, strlen(mode));
}
// Stored as given, without checking it against the method; the same holds for the authentication
// lengths.
ZetBool ZetEncryptionSetKeyLength(ZetEncryption *e, uint32_t bits) {
    e->keyLength = bits;
    return ZET_TRUE;
}
const ZetString *ZetEncryptionGetMethod(const ZetEncryption *e) { return &e->method; }
const char *ZetEncryptionGetMethodCStr(const ZetEncryption *e) { return ZetStringCStr(&e->method); }
// Null tells the caller that no mode was set, which differs from a mode set to an empty text.
const ZetString *ZetEncryptionGetMode(const ZetEncryption *e) { return e->modePresent ? &e->mode : nullptr; }
const char *ZetEncryptionGetModeCStr(const ZetEncryption *e) {
    return e->modePresent ? ZetStringCStr(&e->mode) : nullptr;
}
uint32_t ZetEncryptionGetKeyLength(const ZetEncryption *e) { return e->keyLength; }

ZetAuthentication *ZetAuthenticationConstruct(ZetAuthentication *a, const char *method, ZetAllocator *allocator) {
    return SecurityConstruct(a, method, strlen(method), allocator);
}
ZetAuthentication *ZetAuthenticationConstructFromString(ZetAuthentication *a, const ZetString *method,
                                                        ZetAllocator *allocator) {
    return SecurityConstruct(a, ZetStringCStr(method), ZetStringLength(method), allocator);
}
ZetAuthentication *ZetAuthenticationConstructCopy(ZetAuthentication *dst, const ZetAuthentication *src) {
    return SecurityConstructCopy(dst, src);
}
void ZetAuthenticationDestruct(ZetAuthentication *a) { SecurityDestruct(a); }
ZetAuthentication *ZetAuthenticationAssign(ZetAuthentication *dst, const ZetAuthentication *src) {
    return SecurityAssign(dst, src);
}

ZetBool ZetAuthenticationSetMethod(ZetAuthentication *a, const ZetString *method) {
    return SetString(&a->method, ZetStringCStr(method), ZetStringLength(method));
}
ZetBool ZetAuthenticationSetMethodCStr(ZetAuthentication *a, const char *method) {
    return SetString(&a->method, method, strlen(method));
}
ZetBool ZetAuthenticationSetMode(ZetAuthentication *a, const ZetString *mode) {
    return SetMode(&a->mode, &a->modePresent, ZetStringCStr(mode), ZetStringLength(mode));
}
ZetBool ZetAuthenticationSetModeCStr(ZetAuthentication *a, const char *mode) {
    return SetMode(&a->mode, &a->modePresent, mode, strlen(mode));
}
ZetBool ZetAuthenticationSetKeyLength(ZetAuthentication *a, uint32_t bits) {
    a->keyLength = bits;
    return ZET_TRUE;
}
ZetBool ZetAuthenticationSetTagLength(ZetAuthentication *a, uint32_t bits) {
    a->tagLength = bits;
    return ZET_TRUE;
}
const ZetString *ZetAuthenticationGetMethod(const ZetAuthentication *a) { return &a->method; }
const char *ZetAuthenticationGetMethodCStr(const ZetAuthentication *a) { return ZetStringCStr(&a->method); }
// Unlike the encryption getter, this does not look at modePresent: it returns the string even when
// no mode was set, so null cannot be used here as the sign of an absent mode.
const ZetString *ZetAuthenticationGetMode(const ZetAuthentication *a) { return &a->mode; }
const char *ZetAuthenticationGetModeCStr(const ZetAuthentication *a) { return ZetStringCStr(&a->mode); }
uint32_t ZetAuthenticationGetKeyLength(const ZetAuthentication *a) { return a->keyLength; }
uint32_t ZetAuthenticationGetTagLength(const ZetAuthentication *a) { return a->tagLength; }

// Component.

ZetComponent *ZetComponentConstruct(ZetComponent *c, uint32_t type, const ZetVector_ZetTransportAddress *addresses,
                                    ZetAllocator *allocator) {
    // No addresses means an empty list and not a failure. A given list is copied by range so that
    // the copy uses the allocator passed in, not the one of the source list.
    if (addresses == nullptr)
        ZetVector_ZetTransportAddressConstructDefault(&c->addresses, allocator);
    else if (ZetVector_ZetTransportAddressConstructRange(&c->addresses, addresses->begin, addresses->end,
                                                         allocator) == nullptr)
        return nullptr;
    // Reached only once the list exists, so a null return leaves no member that needs cleaning.
    // Both security records stay absent until a setter makes them.
    c->type = type;
    c->authentication = nullptr;
    c->encryption = nullptr;
    c->allocator = allocator;
    return c;
}

ZetComponent *ZetComponentConstructCopy(ZetComponent *dst, const ZetComponent *src) {
    // Must come before the steps are built, because CopyOwned takes the allocator's value as an
    // argument at that moment. Moved below, the owned records would be made through an unset
    // pointer.
    dst->allocator = src->allocator;
    if (!MakeInOrder(CopyOwned(dst->allocator, &dst->authentication, src->authentication,
                               ZetAuthenticationConstructCopy, ZetAuthenticationDestruct),
                     CopyOwned(dst->allocator, &dst->encryption, src->encryption, ZetEncryptionConstructCopy,
                               ZetEncryptionDestruct),
                     Copy(&dst->addresses, &src->addresses)))
        return nullptr;
    dst->type = src->type;
    return dst;
}

void ZetComponentDestruct(ZetComponent *c) {
    ZET_ASSERT(c);
    // The owned records go back through the component's own allocator, the one that the
    // constructor, the copy and SetSecurity make them with.
    FreeOwned(c->allocator, &c->authentication, ZetAuthenticationDestruct);
    FreeOwned(c->allocator, &c->encryption, ZetEncryptionDestruct);
    ZetVector_ZetTransportAddressDestruct(&c->addresses);
}

ZetComponent *ZetComponentAssign(ZetComponent *dst, const ZetComponent *src) {
    return AssignByCopy(dst, src, ZetComponentConstructCopy, ZetComponentDestruct, [](ZetComponent *c) {
        ZetComponentDestruct(c);
        // Type and allocator are still readable after the destruct, which leaves both fields
        // alone. The result is a component of the same type with no addresses and no security
        // records.
        ZetComponentConstruct(c, c->type, nullptr, c->allocator);
    });
}

ZetBool ZetComponentEqual(const ZetComponent *a, const ZetComponent *b) {
    // Authentication and encryption take no part: two components with equal type and addresses
    // compare equal even when one is encrypted and the other is not.
    return a->type == b->type && ZetVector_ZetTransportAddressEqual(&a->addresses, &b->addresses);
}

uint32_t ZetComponentGetType(const ZetComponent *c) { return c->type; }
ZetBool ZetComponentSetType(ZetComponent *c, uint32_t type) {
    c->type = type;
    return ZET_TRUE;
}
ZetBool ZetComponentSetAddresses(ZetComponent *c, const ZetVector_ZetTransportAddress *addresses) {
    // Replaces the whole list, while AddAddress below appends to it and does not look for
    // duplicates.
    return ReplaceList(&c->addresses, addresses);
}
ZetBool ZetComponentAddAddress(ZetComponent *c, const ZetTransportAddress *address) {
    return ZetVector_ZetTransportAddressPushBack(&c->addresses, address);
}

namespace {

// The shared steps of setting a security record: make it on first use with
// the method (the component is unchanged when that fails), or replace the
// method; then the mode when one is given.
template <class T, class Construct, class SetText>
bool SetSecurity(ZetComponent *c, T **record, const ZetString *method, const ZetString *mode, Construct construct,
                 SetText setMethod, SetText setMode) {
    // Tracks the method apart from the mode, because the mode is tried even when replacing the
    // method failed. False can thus mean that one of the two was changed.
    bool methodStored;
    if (*record == nullptr) {
        *record = MakeOwned<T>(c->allocator, [&](T *r) { return construct(r, method, c->allocator); });
        if (*record == nullptr)
            return false;
        // The record was constructed with the method in place, so no setter call is needed on
        // first use.
        methodStored = true;
    } else {
        methodStored = setMethod(*record, method);
    }
    // A mode that cannot be stored is a failure too, not a silent keep of the old one.
    bool modeStored = mode == nullptr || setMode(*record, mode);
    // With no record yet, a method and a null mode, this gives true and a record whose mode is
    // absent. With an existing record, a null mode keeps the mode it had.
    return methodStored && modeStored;
}

// A view of a NUL-terminated text as a string, for the shared setters; nothing
// is allocated or freed through it.
ZetString View(const char *text) {
    // Both counts are the text's length, so 5 for a text of five characters. The cast is there
    // only because the field is not const; the view must not be modified, destructed or kept
    // longer than the text.
    ZetString s{nullptr, const_cast<char *>(text), strlen(text), strlen(text)};
    return s;
}

} // namespace

ZetBool ZetComponentSetEncryptionFromStrings(ZetComponent *c, const ZetString *method, const ZetString *mode,
                                             uint32_t keyLength) {
    bool ok = SetSecurity(c, &c->encryption, method, mode, ZetEncryptionConstructFromString, ZetEncryptionSetMethod,
                          ZetEncryptionSetMode);
    // The test covers a first record that could not be made. When a record exists the key length
    // is written even if ok is false, so after a failure the record can hold a mixture of old and
    // new values.
    if (c->encryption != nullptr)
        c->encryption->keyLength = keyLength;
    return ok;
}

ZetBool ZetComponentSetEncryption(ZetComponent *c, const char *method, const char *mode, uint32_t keyLength) {
    // The method must not be null, since View measures it. For a null mode the empty modeView is
    // just a placeholder: a null pointer is passed on, which means keep the mode.
    ZetString methodView = View(method), modeView = mode != nullptr ? View(mode) : ZetString{};
    return ZetComponentSetEncryptionFromStrings(c, &methodView, mode != nullptr ? &modeView : nullptr, keyLength);
}

ZetBool ZetComponentSetAuthenticationFromStrings(ZetComponent *c, const ZetString *method, const ZetString *mode,
                                                 uint32_t keyLength, uint32_t tagLength) {
    // Works as for encryption, including that both lengths are written whenever a record exists,
    // whatever ok says.
    bool ok = SetSecurity(c, &c->authentication, method, mode, ZetAuthenticationConstructFromString,
                          ZetAuthenticationSetMethod, ZetAuthenticationSetMode);
    if (c->authentication != nullptr) {
        c->authentication->keyLength = keyLength;
        c->authentication->tagLength = tagLength;
    }
    return ok;
}

ZetBool ZetComponentSetAuthentication(ZetComponent *c, const char *method, const char *mode, uint32_t keyLength,
                                      uint32_t tagLength) {
    ZetString methodView = View(method), modeView = mode != nullptr ? View(mode) : ZetString{};
    return ZetComponentSetAuthenticationFromStrings(c, &methodView, mode != nullptr ? &modeView : nullptr,
                                                    keyLength, tagLength);
}

// The record stays owned by the component: the caller must not free it, and the pointer ends with
// the component's destruct. Null means none was set. The result is not const, so changes through
// it alter the component.
ZetEncryption *ZetComponentGetEncryption(const ZetComponent *c) { return c->encryption; }
ZetAuthentication *ZetComponentGetAuthentication(const ZetComponent *c) { return c->authentication; }
const char *ZetComponentGetEncryptionMethodCStr(const ZetComponent *c) {
    return c->encryption ? ZetEncryptionGetMethodCStr(c->encryption) : nullptr;
}
const char *ZetComponentGetAuthenticationMethodCStr(const ZetComponent *c) {
    return c->authentication ? ZetAuthenticationGetMethodCStr(c->authentication) : nullptr;
}
// Null has two causes here, no encryption record or a record without a mode.
const ZetString *ZetComponentGetEncryptionMode(const ZetComponent *c) {
    return c->encryption ? ZetEncryptionGetMode(c->encryption) : nullptr;
}
const char *ZetComponentGetEncryptionModeCStr(const ZetComponent *c) {
    return c->encryption ? ZetEncryptionGetModeCStr(c->encryption) : nullptr;
}
// Null only when there is no authentication record. A record whose mode was never set yields its
// mode string, because the getter behind this ignores the flag.
const ZetString *ZetComponentGetAuthenticationMode(const ZetComponent *c) {
    return c->authentication ? ZetAuthenticationGetMode(c->authentication) : nullptr;
}
const char *ZetComponentGetAuthenticationModeCStr(const ZetComponent *c) {
    return c->authentication ? ZetAuthenticationGetModeCStr(c->authentication) : nullptr;
}
// Zero stands for a missing record as well as for a stored length of 0; use
// ZetComponentGetEncryption to tell them apart. The two authentication lengths below work the same
// way.
uint32_t ZetComponentGetEncryptionKeyLength(const ZetComponent *c) {
    return c->encryption ? c->encryption->keyLength : 0;
}
uint32_t ZetComponentGetAuthenticationKeyLength(const ZetComponent *c) {
    return c->authentication ? c->authentication->keyLength : 0;
}
uint32_t ZetComponentGetAuthenticationTagLength(const ZetComponent *c) {
    return c->authentication ? c->authentication->tagLength : 0;
}

// Master key.

ZetMasterKey *ZetMasterKeyConstruct(ZetMasterKey *k, const void *salt, uint32_t saltLength, const void *key,
                                    uint32_t keyLength, ZetAllocator *allocator) {
    // Salt and key are raw bytes held in strings for their storage. Their lengths come from the
    // caller, so a zero byte inside them is not taken for the end.
    if (ZetStringConstructCStrLen(&k->salt, static_cast<const char *>(salt), saltLength, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructCStrLen(&k->key, static_cast<const char *>(key), keyLength, allocator) == nullptr) {
        // The salt is already built at this point and would leak, as a caller that gets null has
        // no record to destruct.
        ZetStringDestruct(&k->salt);
        return nullptr;
    }
    ZetStringConstructDefault(&k->mki, allocator);
    // The lengths are kept beside the strings and are what the length getters and IsValid read, so
    // any code that changes the bytes must change them too.
    k->saltLength = saltLength;
    k->keyLength = keyLength;
    k->keyDerivationRate = 0;
    k->mkiPresent = ZET_FALSE;
    k->mkiLength = 0;
    k->replayWindowSize = 0;
    k->lifeTime = 0;
    k->allocator = allocator;
    return k;
}

ZetMasterKey *ZetMasterKeyConstructCopy(ZetMasterKey *dst, const ZetMasterKey *src) {
    // All three strings must be copied before any number is written, so a failed copy returns null
    // with the lengths and the allocator of dst not yet set.
    if (!MakeInOrder(Copy(&dst->salt, &src->salt), Copy(&dst->key, &src->key), Copy(&dst->mki, &src->mki)))
        return nullptr;
    dst->saltLength = src->saltLength;
    dst->keyLength = src->keyLength;
    dst->keyDerivationRate = src->keyDerivationRate;
    dst->mkiPresent = src->mkiPresent;
    dst->mkiLength = src->mkiLength;
    dst->replayWindowSize = src->replayWindowSize;
    dst->lifeTime = src->lifeTime;
    dst->allocator = src->allocator;
    return dst;
}

void ZetMasterKeyDestruct(ZetMasterKey *k) {
    ZetStringDestruct(&k->salt);
    ZetStringDestruct(&k->key);
    ZetStringDestruct(&k->mki);
    // With the lengths at zero, ZetMasterKeyGetKeyLength and ZetMasterKeyGetSaltLength no longer
    // announce bytes that have been released.
    k->saltLength = k->keyLength = 0;
    k->mkiPresent = ZET_FALSE;
    k->mkiLength = k->keyDerivationRate = k->lifeTime = 0;
}

ZetMasterKey *ZetMasterKeyAssign(ZetMasterKey *dst, const ZetMasterKey *src) {
    return AssignByCopy(dst, src, ZetMasterKeyConstructCopy, ZetMasterKeyDestruct, [](ZetMasterKey *k) {
        // Kept in a local so that the rebuild does not depend on what the destruct does to the
        // record. The result is a key of length zero.
        ZetAllocator *allocator = k->allocator;
        ZetMasterKeyDestruct(k);
        ZetMasterKeyConstruct(k, "", 0, "", 0, allocator);
    });
}

ZetBool ZetMasterKeyEqual(const ZetMasterKey *a, const ZetMasterKey *b) {
    // Only the secret material counts. Keys that differ just in MKI, lifetime, derivation rate or
    // replay window compare equal.
    return ZetStringEqual(&a->salt, &b->salt) && ZetStringEqual(&a->key, &b->key);
}

ZetBool ZetMasterKeyIsValid(const ZetMasterKey *k) {
    uint32_t keyLength = ZetMasterKeyGetKeyLength(k);
    // Judges sizes alone: the key must have one of the two accepted lengths and the salt exactly
    // the one. The bytes are not looked at, and a key rebuilt with length 0 by the reset in Assign
    // depends on these constants alone.
    return (keyLength == ZET_MASTER_KEY_LENGTH_128 || keyLength == ZET_MASTER_KEY_LENGTH_256) &&
           ZetMasterKeyGetSaltLength(k) == ZET_MASTER_KEY_SALT_LENGTH;
}

ZetBool ZetMasterKeySetSalt(ZetMasterKey *k, const void *bytes, uint32_t length) {
    // The bytes go first and the length follows only on success, so a failed call keeps the old
    // length. SetKey keeps the same order.
    if (!SetString(&k->salt, static_cast<const char *>(bytes), length))
        return ZET_FALSE;
    k->saltLength = length;
    return ZET_TRUE;
}
ZetBool ZetMasterKeySetKey(ZetMasterKey *k, const void *bytes, uint32_t length) {
    if (!SetString(&k->key, static_cast<const char *>(bytes), length))
        return ZET_FALSE;
    k->keyLength = length;
    return ZET_TRUE;
}
// Points into the record and is not a copy, so it must be fetched again after SetSalt or an
// assignment. Read it together with ZetMasterKeyGetSaltLength, because the bytes may contain
// zeros.
const uint8_t *ZetMasterKeyGetSalt(const ZetMasterKey *k) {
    return reinterpret_cast<const uint8_t *>(ZetStringCStr(&k->salt));
}
const uint8_t *ZetMasterKeyGetKey(const ZetMasterKey *k) {
    return reinterpret_cast<const uint8_t *>(ZetStringCStr(&k->key));
}
uint32_t ZetMasterKeyGetSaltLength(const ZetMasterKey *k) { return k->saltLength; }
uint32_t ZetMasterKeyGetKeyLength(const ZetMasterKey *k) { return k->keyLength; }

ZetBool ZetMasterKeySetMki(ZetMasterKey *k, const char *mki, uint32_t mkiLength) {
    // The text first: a failure must not leave a present flag over the old text.
    if (ZetStringAssignCStr(&k->mki, mki) == nullptr)
        return ZET_FALSE;
    // Stored as the caller gave it and not measured from the text, so it may differ from the
    // text's length: a text of 1 character with mkiLength 4 is kept as exactly that.
    k->mkiLength = mkiLength;
    k->mkiPresent = ZET_TRUE;
    return ZET_TRUE;
}
// The three MKI getters go through mkiPresent, so without an MKI they answer null, null and 0
// whatever the fields hold.
const ZetString *ZetMasterKeyGetMki(const ZetMasterKey *k) { return k->mkiPresent ? &k->mki : nullptr; }
const char *ZetMasterKeyGetMkiCStr(const ZetMasterKey *k) { return k->mkiPresent ? ZetStringCStr(&k->mki) : nullptr; }
uint32_t ZetMasterKeyGetMkiLength(const ZetMasterKey *k) { return k->mkiPresent ? k->mkiLength : 0; }
// This and the two setters below store the number unchecked and cannot fail; the boolean result
// merely matches the setters that can.
ZetBool ZetMasterKeySetKeyDerivationRate(ZetMasterKey *k, uint32_t rate) {
    k->keyDerivationRate = rate;
    return ZET_TRUE;
}
uint32_t ZetMasterKeyGetKeyDerivationRate(const ZetMasterKey *k) { return k->keyDerivationRate; }
ZetBool ZetMasterKeySetReplayWindowSize(ZetMasterKey *k, uint32_t size) {
    k->replayWindowSize = size;
    return ZET_TRUE;
}
uint32_t ZetMasterKeyGetReplayWindowSize(const ZetMasterKey *k) { return k->replayWindowSize; }
ZetBool ZetMasterKeySetLifeTime(ZetMasterKey *k, uint32_t lifeTime) {
    k->lifeTime = lifeTime;
    return ZET_TRUE;
}
uint32_t ZetMasterKeyGetLifeTime(const ZetMasterKey *k) { return k->lifeTime; }

// SRTP.

ZetSrtp *ZetSrtpConstruct(ZetSrtp *s, ZetAllocator *allocator) {
    // Starts without keys, a state that ZetSrtpIsValid rejects until at least one usable key has
    // been added.
    ZetVector_ZetMasterKeyConstructDefault(&s->keys, allocator);
    s->allocator = allocator;
    return s;
}

ZetSrtp *ZetSrtpConstructCopy(ZetSrtp *dst, const ZetSrtp *src) {
    // The list is the only part that can fail, so on null there is nothing else to clean up.
    if (ZetVector_ZetMasterKeyConstructCopy(&dst->keys, &src->keys) == nullptr)
        return nullptr;
    dst->allocator = src->allocator;
    return dst;
}

void ZetSrtpDestruct(ZetSrtp *s) { ZetVector_ZetMasterKeyDestruct(&s->keys); }

ZetSrtp *ZetSrtpAssign(ZetSrtp *dst, const ZetSrtp *src) {
    return AssignByCopy(dst, src, ZetSrtpConstructCopy, ZetSrtpDestruct, [](ZetSrtp *s) {
        ZetSrtpDestruct(s);
        // The allocator field survives ZetSrtpDestruct, which touches only the key list, so it can
        // be used for the rebuild.
        ZetSrtpConstruct(s, s->allocator);
    });
}

ZetBool ZetSrtpAddKey(ZetSrtp *s, const ZetMasterKey *key) { return ZetVector_ZetMasterKeyPushBack(&s->keys, key); }
const ZetVector_ZetMasterKey *ZetSrtpGetKeys(const ZetSrtp *s) { return &s->keys; }
uint32_t ZetSrtpGetNumKeys(const ZetSrtp *s) { return uint32_t(ZetVector_ZetMasterKeySize(&s->keys)); }

ZetMasterKey *ZetSrtpGetKey(const ZetSrtp *s, uint32_t index) {
    // With two keys, 0 and 1 are accepted and 2 is not. The caller must check the count first, as
    // there is no null result for an index out of range.
    ZET_ASSERT(index < ZetSrtpGetNumKeys(s));
    return ZetVector_ZetMasterKeyAt(&s->keys, index);
}

ZetBool ZetSrtpIsValid(const ZetSrtp *s) {
    // Needs its own test, because the loop below finds no bad key in an empty list and would let
    // it pass as valid.
    if (ZetVector_ZetMasterKeyEmpty(&s->keys))
        return ZET_FALSE;
    // One unusable key is enough to reject the whole set, wherever it stands in the list.
    for (const ZetMasterKey *k = s->keys.begin; k != s->keys.end; ++k)
        if (!ZetMasterKeyIsValid(k))
            return ZET_FALSE;
    return ZET_TRUE;
}

// Header extension.

ZetRtpExtensionHeader *ZetRtpExtensionHeaderConstruct(ZetRtpExtensionHeader *h, const char *uri, uint32_t id,
                                                      ZetAllocator *allocator) {
    // The URI is the one part that needs memory and comes first, so a null return leaves nothing
    // behind.
    if (ZetStringConstructCStr(&h->uri, uri, allocator) == nullptr)
        return nullptr;
    h->id = id;
    // Nothing is sent or received for the extension until SetDirection or an assignment gives it
    // another direction.
    h->direction = ZET_RTP_EXTENSION_DIRECTION_INACTIVE;
    return h;
}

ZetRtpExtensionHeader *ZetRtpExtensionHeaderConstructCopy(ZetRtpExtensionHeader *dst,
                                                          const ZetRtpExtensionHeader *src) {
    if (ZetStringConstructCopy(&dst->uri, &src->uri) == nullptr)
        return nullptr;
    dst->id = src->id;
    dst->direction = src->direction;
    return dst;
}

void ZetRtpExtensionHeaderDestruct(ZetRtpExtensionHeader *h) { ZetStringDestruct(&h->uri); }

ZetRtpExtensionHeader *ZetRtpExtensionHeaderAssign(ZetRtpExtensionHeader *dst, const ZetRtpExtensionHeader *src) {
    return AssignByCopy(dst, src, ZetRtpExtensionHeaderConstructCopy, ZetRtpExtensionHeaderDestruct,
                        [](ZetRtpExtensionHeader *h) {
                            // The record has no allocator field of its own, so it is taken from
                            // the URI before that string is destructed. Only the URI is rebuilt;
                            // id and direction keep their values.
                            ZetAllocator *allocator = h->uri.allocator;
                            ZetRtpExtensionHeaderDestruct(h);
                            ZetStringConstructDefault(&h->uri, allocator);
                        });
}

ZetBool ZetRtpExtensionHeaderEqual(const ZetRtpExtensionHeader *a, const ZetRtpExtensionHeader *b) {
    // URIs are compared without regard to case, but the same URI under another id or direction is
    // still a different header.
    return EqualNoCase(&a->uri, &b->uri) && a->id == b->id && a->direction == b->direction;
}

ZetBool ZetRtpExtensionHeaderSetDirection(ZetRtpExtensionHeader *h, uint32_t direction) {
    h->direction = direction;
    return ZET_TRUE;
}
uint32_t ZetRtpExtensionHeaderGetDirection(const ZetRtpExtensionHeader *h) { return h->direction; }

ZetBool ZetVector_ZetRtpExtensionHeaderContainsUri(const ZetVector_ZetRtpExtensionHeader *supported,
                                                   const ZetRtpExtensionHeader *header) {
    // Matches on the URI alone, so an entry supported under id 3 also matches a header that
    // carries id 5. Equal would call these two different.
    for (const ZetRtpExtensionHeader *p = supported->begin; p != supported->end; ++p)
        if (EqualNoCase(&p->uri, &header->uri))
            return ZET_TRUE;
    return ZET_FALSE;
}

void ZetVector_ZetRtpExtensionHeaderNegotiate(ZetVector_ZetRtpExtensionHeader *list,
                                              const ZetVector_ZetRtpExtensionHeader *supported) {
    // Filters the list in place. What remains keeps its own id and direction, since the supported
    // list decides only which URIs stay and gives none of its values.
    EraseIf(list, [supported](const ZetRtpExtensionHeader *h) {
        return !ZetVector_ZetRtpExtensionHeaderContainsUri(supported, h);
    });
    // What the peer receives we send, and the other way round.
    for (ZetRtpExtensionHeader *h = list->begin; h != list->end; ++h) {
        // The second test must be an else: as two separate tests, RECVONLY would become SENDONLY
        // and at once turn back. Other directions stay as they are. As the swap is done in place,
        // running this twice on one list restores the old directions, so call it once per received
        // list.
        if (h->direction == ZET_RTP_EXTENSION_DIRECTION_RECVONLY)
            h->direction = ZET_RTP_EXTENSION_DIRECTION_SENDONLY;
        else if (h->direction == ZET_RTP_EXTENSION_DIRECTION_SENDONLY)
            h->direction = ZET_RTP_EXTENSION_DIRECTION_RECVONLY;
    }
}

// Connection.

ZetConnection *ZetConnectionConstruct(ZetConnection *c, uint32_t id, ZetMediaType mediaType, uint32_t profile,
                                      ZetAllocator *allocator) {
    // Every owned part starts empty, and no step here is treated as able to fail, so the result is
    // not null.
    c->id = id;
    c->mediaType = mediaType;
    ZetStringConstructDefault(&c->username, allocator);
    ZetStringConstructDefault(&c->password, allocator);
    c->lite = ZET_FALSE;
    c->profile = profile;
    ZetVector_ZetComponentConstructDefault(&c->components, allocator);
    ZetVector_ZetMediaConstructDefault(&c->receiveMedia, allocator);
    ZetVector_ZetFeedbackMessageConstructDefault(&c->feedbackMessages, allocator);
    ZetVector_ZetRtpExtensionHeaderConstructDefault(&c->extHeaders, allocator);
    c->srtp = nullptr;
    // Allowed and present are separate: header extensions are permitted from the start, while the
    // present flag waits for SetExtHeaders.
    c->extHeadersAllowed = ZET_TRUE;
    // These flags record that a value was given, which an empty list or string alone cannot show.
    c->extHeadersPresent = c->feedbackMessagesPresent = c->receiveMediaPresent = ZET_FALSE;
    c->usernamePresent = c->passwordPresent = ZET_FALSE;
    c->allocator = allocator;
    return c;
}

ZetConnection *ZetConnectionConstructCopy(ZetConnection *dst, const ZetConnection *src) {
    // Set ahead of the steps because the SRTP step takes this pointer as an argument while the
    // list of steps is being put together.
    dst->allocator = src->allocator;
    if (!MakeInOrder(Copy(&dst->components, &src->components), Copy(&dst->receiveMedia, &src->receiveMedia),
                     Copy(&dst->feedbackMessages, &src->feedbackMessages), Copy(&dst->extHeaders, &src->extHeaders),
                     Copy(&dst->username, &src->username), Copy(&dst->password, &src->password),
                     CopyOwned(dst->allocator, &dst->srtp, src->srtp, ZetSrtpConstructCopy, ZetSrtpDestruct)))
        return nullptr;
    // From here on nothing can fail. A new plain field has to be added to this block, and to
    // Construct and Equal where it matters, or copies will carry an unset value.
    dst->extHeadersAllowed = src->extHeadersAllowed;
    dst->extHeadersPresent = src->extHeadersPresent;
    dst->feedbackMessagesPresent = src->feedbackMessagesPresent;
    dst->receiveMediaPresent = src->receiveMediaPresent;
    dst->usernamePresent = src->usernamePresent;
    dst->passwordPresent = src->passwordPresent;
    dst->profile = src->profile;
    dst->mediaType = src->mediaType;
    dst->lite = src->lite;
    dst->id = src->id;
    return dst;
}

void ZetConnectionDestruct(ZetConnection *c) {
    // SRTP is the only part held in a separate block and goes back through the connection's
    // allocator. That field, the id, media type and profile are left readable, which the reset in
    // Assign needs.
    FreeOwned(c->allocator, &c->srtp, ZetSrtpDestruct);
    ZetVector_ZetComponentDestruct(&c->components);
    ZetVector_ZetMediaDestruct(&c->receiveMedia);
    ZetVector_ZetFeedbackMessageDestruct(&c->feedbackMessages);
    ZetVector_ZetRtpExtensionHeaderDestruct(&c->extHeaders);
    ZetStringDestruct(&c->username);
    ZetStringDestruct(&c->password);
}

ZetConnection *ZetConnectionAssign(ZetConnection *dst, const ZetConnection *src) {
    return AssignByCopy(dst, src, ZetConnectionConstructCopy, ZetConnectionDestruct, [](ZetConnection *c) {
        ZetConnectionDestruct(c);
        // Yields an empty connection with the same id, media type and profile, so it can still be
        // recognised; its SRTP, lists and credentials are gone.
        ZetConnectionConstruct(c, c->id, c->mediaType, c->profile, c->allocator);
    });
}

ZetBool ZetConnectionEqual(const ZetConnection *a, const ZetConnection *b) {
    // The SRTP record is not compared, so connections that differ only in their keys are equal.
    // Plain fields and flags come first, so the lists are walked only when all of those agree.
    return a->id == b->id && a->lite == b->lite && a->mediaType == b->mediaType && a->profile == b->profile &&
           a->usernamePresent == b->usernamePresent && a->passwordPresent == b->passwordPresent &&
           a->receiveMediaPresent == b->receiveMediaPresent &&
           a->feedbackMessagesPresent == b->feedbackMessagesPresent &&
           a->extHeadersPresent == b->extHeadersPresent && a->extHeadersAllowed == b->extHeadersAllowed &&
           ZetStringEqual(&a->username, &b->username) && ZetStringEqual(&a->password, &b->password) &&
           ZetVector_ZetRtpExtensionHeaderEqual(&a->extHeaders, &b->extHeaders) &&
           ZetVector_ZetFeedbackMessageEqual(&a->feedbackMessages, &b->feedbackMessages) &&
           ZetVector_ZetMediaEqual(&a->receiveMedia, &b->receiveMedia) &&
           ZetVector_ZetComponentEqual(&a->components, &b->components);
}

ZetComponent *ZetConnectionFindComponent(const ZetConnection *c, uint32_t type) {
    // Returns the first match, so a second component of the same type would never be found. The
    // pointer leads into the list and should be fetched again after the list changes; null means
    // there is no such component.
    for (ZetComponent *p = c->components.begin; p != c->components.end; ++p)
        if (p->type == type)
            return p;
    return nullptr;
}

ZetSrtp *ZetConnectionGetSrtp(const ZetConnection *c) { return c->srtp; }

const ZetSrtp *ZetConnectionSetSrtp(ZetConnection *c, const ZetSrtp *srtp) {
    ZetSrtp *fresh = nullptr;
    // Runs just the making half of the step. The other half is not needed, because a failed copy
    // leaves fresh null.
    bool copied = CopyOwned(c->allocator, &fresh, srtp, ZetSrtpConstructCopy, ZetSrtpDestruct).make();
    // The old record is freed only after the copy was made, so the source can still be read if it
    // is that same record. After a failed copy the connection is left without SRTP, not with the
    // old one.
    FreeOwned(c->allocator, &c->srtp, ZetSrtpDestruct);
    c->srtp = fresh;
    // Returns the caller's own pointer and not the stored copy, which ZetConnectionGetSrtp gives.
    // Null is returned for a failed copy and also for a null argument, which clears SRTP on
    // purpose.
    return copied ? srtp : nullptr;
}

ZetBool ZetConnectionSetComponents(ZetConnection *c, const ZetVector_ZetComponent *components) {
    return ReplaceList(&c->components, components);
}
// Appends without checking the type, so keeping one component per type is up to the caller;
// FindComponent would return the earlier one.
ZetBool ZetConnectionAddComponent(ZetConnection *c, const ZetComponent *component) {
    return ZetVector_ZetComponentPushBack(&c->components, component);
}
ZetBool ZetConnectionClearComponents(ZetConnection *c) {
    ZetVector_ZetComponentClear(&c->components);
    return ZET_TRUE;
}

// A list that was stored counts as present even when it is empty, so "none" can be told from
// "never set". A failed replacement returns before the flag is touched.
template <class T> static ZetBool SetPresentList(ZetVector<T> *list, ZetBool *present, const ZetVector<T> *src) {
    if (!ReplaceList(list, src))
        return ZET_FALSE;
    *present = ZET_TRUE;
    return ZET_TRUE;
}
ZetBool ZetConnectionSetReceiveMedia(ZetConnection *c, const ZetVector_ZetMedia *formats) {
    return SetPresentList(&c->receiveMedia, &c->receiveMediaPresent, formats);
}
ZetBool ZetConnectionSetFeedbackMessages(ZetConnection *c, const ZetVector_ZetFeedbackMessage *messages) {
    return SetPresentList(&c->feedbackMessages, &c->feedbackMessagesPresent, messages);
}
ZetBool ZetConnectionSetExtHeaders(ZetConnection *c, const ZetVector_ZetRtpExtensionHeader *headers) {
    return SetPresentList(&c->extHeaders, &c->extHeadersPresent, headers);
}
