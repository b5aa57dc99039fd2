// STUN message codec. The decoder treats every byte as hostile: each length is
// checked against what is left of the message before anything is read, and a
// problem becomes a STUN error (code and reason), never a read past the buffer.
#include "Stun/ZetStunMessage.h"
#include "Stun/ZetStunMessageInternal.h"

#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Stun/ZetStun.h"

namespace {

// Builds, encodes, decodes and authenticates STUN messages, each held as a type, a 16-byte
// transaction ID and a vector of attributes. An attribute keeps its wire bytes in value and, for
// the types parsed here, a decoded form in typed; encoding only copies value. Decoding does not
// copy the packet: the transaction ID, values and error reasons are views of the received block,
// borrowed while parsing and then counted in one step, which message destruction mirrors. To sign
// a message, add its other attributes first, then the integrity attribute, then any fingerprint.
// Checking needs both the decoded message and the packet it came from.
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr ZetSizeT kIntegritySize = 24;   // MESSAGE-INTEGRITY: header and 20-byte HMAC
constexpr ZetSizeT kFingerprintSize = 8;  // FINGERPRINT: header and 4-byte CRC

// A macro rather than a function, so that the function name and line passed on are those of the
// failing caller. Several callers have nothing to return after it, so they count on it not coming
// back.
#define STUN_FAIL_ASSERT(text) ZetAssertFailed(text, __func__, __FILE__, __LINE__)

// These helpers read and write big-endian numbers byte by byte, so the pointer needs no alignment
// and the host's byte order does not matter: bytes 21 12 read as 0x2112. They check no lengths;
// the caller does that first.
inline uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t *p) { return (uint32_t)Get16(p) << 16 | Get16(p + 2); }
inline void Put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void Put32(uint8_t *p, uint32_t v) {
    Put16(p, (uint16_t)(v >> 16));
    Put16(p + 2, (uint16_t)v);
}
inline void Put64(uint8_t *p, uint64_t v) {
    Put32(p, (uint32_t)(v >> 32));
    Put32(p + 4, (uint32_t)v);
}
// Rounds up to the 4-byte boundary on which attributes start: 5 becomes 8, while 0 and 8 stay as
// they are.
inline ZetSizeT Padded(ZetSizeT n) { return (n + 3) & ~(ZetSizeT)3; }

ZetBool HasCookie(const ZetDataBuffer *transactionId) {
    // The length test comes first so that an ID shorter than the cookie is answered with false
    // instead of being read.
    return ZetDataBufferGetLength(transactionId) >= 4 &&
                   memcmp(ZetDataBufferGetDataConst(transactionId), kMagicCookie, 4) == 0
               ? ZET_TRUE
               : ZET_FALSE;
}

// An empty buffer that owns nothing, ready to be assigned a view.
void EmptyBuffer(ZetDataBuffer *b) { *b = ZetDataBuffer{nullptr, nullptr, 0, 0}; }

// A view of length bytes at data inside block whose reference the decoder
// counts later, with all the message's other views, in one step.
void Borrow(ZetDataBuffer *b, ZetDataBufferImpl *block, uint8_t *data, ZetSizeT length) {
    *b = ZetDataBuffer{length > 0 ? block : nullptr, length > 0 ? data : nullptr, (uint32_t)length, 0};
}

// The views of block the attribute holds (its value, an error's reason),
// emptied without touching the block's count; returns how many there were.
int32_t TakeViews(ZetStunAttribute *attribute, const ZetDataBufferImpl *block) {
    int32_t views = 0;
    // Once emptied, the attribute can be destructed without giving back a reference. The caller
    // must then settle the returned number of views itself, or know that they were never counted.
    if (attribute->value.block == block) {
        EmptyBuffer(&attribute->value);
        ++views;
    }
    // The type is tested before the reason is looked at, because typed.error only has meaning in
    // an error-code attribute. Such an attribute can hold two views of the same block, the whole
    // value and the reason inside it.
    if (attribute->type == ZET_STUN_ATTRIBUTE_ERROR_CODE && attribute->typed.error.reason.block == block) {
        EmptyBuffer(&attribute->typed.error.reason);
        ++views;
    }
    return views;
}

// A decoded message's views of its packet, counted and given back in one
// atomic step each.
void AddReferences(ZetDataBufferImpl *block, int32_t n) { block->refCount.fetch_add(n, std::memory_order_relaxed); }
// fetch_sub returns the count before the subtraction, so n is taken off again to get what is left:
// 5 references less 3 views leaves 2. Whoever reaches zero destroys the block, and the
// acquire-release order makes other threads' earlier use of it visible before that happens.
void DropReferences(ZetDataBufferImpl *block, int32_t n) {
    const int32_t left = block->refCount.fetch_sub(n, std::memory_order_acq_rel) - n;
    ZET_ASSERT(left >= 0);
    if (left == 0)
        ZetDataBufferImplDestruct(block);
}

// How many views of block the attribute holds.
int32_t CountViews(const ZetStunAttribute *attribute, const ZetDataBufferImpl *block) {
    // Must count by the same rule as TakeViews: what is added here after decoding is what
    // destruction later gives back. If one learns of a new kind of view, the other has to as well.
    return (attribute->value.block == block ? 1 : 0) +
           (attribute->type == ZET_STUN_ATTRIBUTE_ERROR_CODE && attribute->typed.error.reason.block == block ? 1 : 0);
}

// Common first step of the attribute constructors: zeroes typed, sets the type and builds the wire
// value. With null data the value is only given its length, and the caller writes the bytes
// afterwards, as the error-code and unknown-attributes constructors do.
ZetStunAttribute *AttributeWithValue(ZetStunAttribute *attribute, ZetStunAttributeType type, const void *data,
                                     ZetSizeT length, ZetAllocator *allocator) {
    memset(&attribute->typed, 0, sizeof attribute->typed);
    attribute->type = type;
    if (ZetDataBufferConstruct(&attribute->value, data, length, allocator) == nullptr)
        return nullptr;
    return attribute;
}

// The types whose decoded form is typed.address. The socket address getter relies on this to
// decide whether that member may be read.
ZetBool HasAddressValue(ZetStunAttributeType type) {
    return type == ZET_STUN_ATTRIBUTE_MAPPED_ADDRESS || type == ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS ||
                   type == ZET_STUN_ATTRIBUTE_ALTERNATE_SERVER
               ? ZET_TRUE
               : ZET_FALSE;
}

// Address value: 0, family (1 IPv4, 2 IPv6), port, 4 or 16 address bytes.
ZetSizeT WriteAddressValue(const ZetSocketAddress *address, uint8_t *out) {
    // Every family other than AF_INET is written as IPv6, so callers reject unknown families
    // first. The out buffer needs room for 20 bytes; the result is 8 for IPv4 and 20 for IPv6.
    const ZetSizeT addressLength = address->family == AF_INET ? 4 : 16;
    out[0] = 0;
    out[1] = address->family == AF_INET ? 1 : 2;
    Put16(out + 2, address->port);
    memcpy(out + 4, address->address, addressLength);
    return 4 + addressLength;
}

// Copies the typed value of source into a fresh attribute (value already set).
ZetBool ConstructTypedCopy(ZetStunAttribute *attribute, ZetStunAttribute *source) {
    // The type decides which member of typed is in use. An error holds a counted buffer and an
    // unknown list holds its own storage, so these two need real copies.
    switch (source->type) {
    case ZET_STUN_ATTRIBUTE_ERROR_CODE:
        return ZetStunErrorConstructCopy(&attribute->typed.error, &source->typed.error) != nullptr ? ZET_TRUE
                                                                                                  : ZET_FALSE;
    case ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES:
        return ZetVector_ZetStunAttributeTypeConstructCopy(&attribute->typed.unknownList,
                                                           &source->typed.unknownList) != nullptr
                   ? ZET_TRUE
                   : ZET_FALSE;
    default:
        // Addresses, priorities and tie breakers are plain values that own nothing, so assigning
        // them is a full copy.
        attribute->typed = source->typed;
        return ZET_TRUE;
    }
}

// Counterpart of ConstructTypedCopy: only the two types that own something in typed have anything
// to release. It goes by the attribute's type, so the type must not change while typed holds a
// value.
void DestructTyped(ZetStunAttribute *attribute) {
    if (attribute->type == ZET_STUN_ATTRIBUTE_ERROR_CODE)
        ZetStunErrorDestruct(&attribute->typed.error);
    else if (attribute->type == ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES)
        ZetVector_ZetStunAttributeTypeDestruct(&attribute->typed.unknownList);
}

struct DefaultReason {
    uint16_t code;
    const char *reason;
};
// Searched from start to end, so the order is free. The entries for 300, 400, 500 and 600 must
// stay, since they are the fallback for codes of their class that are not listed.
constexpr DefaultReason kDefaultReasons[] = {
    {300, "Try Alternate"},       {400, "Bad Request"},        {401, "Unauthorized"},
    {420, "Unknown Attribute"},   {430, "Stale Credentials"},  {431, "Integrity Check Failure"},
    {432, "Missing Username"},    {433, "Use TLS"},            {434, "Missing Realm"},
    {435, "Missing Nonce"},       {436, "Unknown Username"},   {438, "Stale Nonce"},
    {487, "Role Conflict"},       {500, "Server Error"},       {600, "Global Failure"},
};

// What went wrong while reading a message: a code, and a reason or none.
struct ParseError {
    // Zero means that no error occurred.
    uint16_t code;
    // A string literal that nobody frees. With null, the error response takes the default text for
    // the code, so {500, nullptr} is sent as "Server Error".
    const char *reason;
};

// Reads the attribute at *pos (the message ends at end) into attribute, whose
// views of the buffer are borrowed (not yet counted). Returns 0 with the
// attribute read, or an error with nothing left to release.
ParseError ReadAttribute(const ZetDataBuffer *buffer, const ZetDataBuffer *transactionId, ZetSizeT *pos,
                         ZetSizeT end, ZetStunAttribute *attribute, ZetAllocator *allocator) {
    const uint8_t *p = ZetDataBufferGetDataConst(buffer) + *pos;
    // The caller only calls with *pos below end, so the unsigned subtraction cannot wrap. One to
    // three stray bytes after the last attribute end up here as an error.
    if (end - *pos < 4)
        return {400, "Packet too short"};
    const ZetStunAttributeType type = Get16(p);
    const ZetSizeT length = Get16(p + 2);
    // Subtracts from what is left instead of adding length to the position. The check above
    // guarantees at least 4 remaining bytes, so this cannot wrap either.
    if (end - *pos - 4 < length)
        return {400, "Packet too short for message length"};
    memset(&attribute->typed, 0, sizeof attribute->typed);
    attribute->type = type;
    // The value is a view past the 4-byte attribute header, with its exact length and without
    // padding. No reference is taken yet, so this attribute must not be destructed before its
    // views are counted or taken out.
    Borrow(&attribute->value, buffer->block, buffer->data + *pos + 4, length);
    // Padding missing at the very end of the message is accepted.
    *pos = *pos + 4 + Padded(length) < end ? *pos + 4 + Padded(length) : end;
    // May point at the end of the message when length is 0, so each case below checks the length
    // before it reads through v.
    const uint8_t *v = p + 4;
    ParseError error{0, nullptr};
    switch (type) {
    case ZET_STUN_ATTRIBUTE_MAPPED_ADDRESS:
    case ZET_STUN_ATTRIBUTE_ALTERNATE_SERVER:
    case ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS: {
        // Four bytes are needed to read the family and port; the exact total is checked once the
        // family is known.
        if (length < 4) {
            error = {400, "Address attribute too short"};
            break;
        }
        const uint8_t family = v[1];
        if (family != 1 && family != 2) {
            error = {400, "Unknown address family"};
            break;
        }
        // 4 bytes of family and port plus a 4-byte address make 8; with a 16-byte IPv6 address it
        // is 20. These exact lengths are what bound the copy and the unmasking below.
        if (family == 1 && length != 8) {
            error = {400, "Wrong length for IPv4 address"};
            break;
        }
        if (family == 2 && length != 20) {
            error = {400, "Wrong length for IPv6 address"};
            break;
        }
        ZetSocketAddress *address = &attribute->typed.address;
        address->family = family == 1 ? AF_INET : AF_INET6;
        address->port = Get16(v + 2);
        // The wire format carries no scope, so a decoded IPv6 address has none.
        address->scopeId = 0;
        memcpy(address->address, v + 4, length - 4);
        // Undoes the masking so that typed.address holds the real address, while value keeps the
        // masked bytes as received.
        if (type == ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS) {
            const uint8_t *key = ZetDataBufferGetDataConst(transactionId);
            // The first two bytes of the magic cookie as a number. Port bytes 2C 84 turn into
            // 0x2C84 ^ 0x2112 = 0x0D96, which is 3478.
            address->port ^= 0x2112;
            // The mask is the transaction ID from its start: an IPv4 address uses the first 4
            // bytes, where the cookie sits, and an IPv6 address uses all 16.
            for (ZetSizeT i = 0; i < length - 4; ++i)
                address->address[i] ^= key[i];
        }
        break;
    }
    case ZET_STUN_ATTRIBUTE_ERROR_CODE: {
        if (length < 4) {
            error = {400, "Error-code attribute too short"};
            break;
        }
        // The class is in the low three bits of the third byte and the number in the fourth. Bytes
        // 00 00 04 26 give class 4 and number 0x26 = 38, so the code is 438.
        const uint32_t word = Get32(v);
        const uint16_t codeClass = (uint16_t)(word >> 8 & 7);
        const uint16_t number = (uint16_t)(word & 0xFF);
        // Together with the limit of 99 on the number, this keeps decoded codes within 300 to 699,
        // the range that ZetStunErrorGetCodeClass_ asserts.
        if (codeClass < 3 || codeClass > 6) {
            error = {400, "Error code class out of range"};
            break;
        }
        if (number > 99) {
            error = {400, "Error code number out of range"};
            break;
        }
        attribute->typed.error.code = (uint16_t)(codeClass * 100 + number);
        // A second borrowed view inside the value, past the code word. An empty reason gets no
        // block at all and is therefore not counted later.
        Borrow(&attribute->typed.error.reason, buffer->block, attribute->value.data + 4, length - 4);
        break;
    }
    case ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES: {
        // Each listed type takes two bytes, so an odd length would leave half an entry.
        if (length % 2 != 0) {
            error = {400, "Bad attribute type list"};
            break;
        }
        ZetVector_ZetStunAttributeType *list = &attribute->typed.unknownList;
        // Constructed before the reservation so that the list can be destructed if reserving
        // fails.
        ZetVector_ZetStunAttributeTypeConstructDefault(list, allocator);
        // Space for the whole list is taken up front, which is why the results of the pushes below
        // are not looked at.
        if (!ZetVector_ZetStunAttributeTypeReserve(list, length / 2)) {
            ZetVector_ZetStunAttributeTypeDestruct(list);
            error = {500, nullptr};
            break;
        }
        for (ZetSizeT i = 0; i < length; i += 2) {
            const ZetStunAttributeType t = Get16(v + i);
            ZetVector_ZetStunAttributeTypePushBack(list, &t);
        }
        break;
    }
    case ZET_STUN_ATTRIBUTE_PRIORITY:
        if (length != 4)
            error = {400, "Unsigned 32-bit integer attribute has wrong length"};
        else
            attribute->typed.priority = Get32(v);
        break;
    case ZET_STUN_ATTRIBUTE_USE_CANDIDATE:
        // The attribute is a flag: its presence is the whole message.
        if (length != 0)
            error = {400, "Contentless attribute has content"};
        break;
    case ZET_STUN_ATTRIBUTE_8024:
        error = {500, "Not implemented"};
        break;
    case ZET_STUN_ATTRIBUTE_ICE_CONTROLLED:
    case ZET_STUN_ATTRIBUTE_ICE_CONTROLLING:
        // The 8 bytes are read as two big-endian halves, the high one first.
        if (length != 8)
            error = {400, "Unsigned 64-bit integer attribute has wrong length"};
        else
            attribute->typed.tieBreaker = (uint64_t)Get32(v) << 32 | Get32(v + 4);
        break;
    // Types not handled above are no error. They are kept with their raw value and a zeroed typed,
    // so that callers can still find them by type.
    default:
        break;
    }
    // The view was never counted, so it is simply dropped. Leaving it set would let a later
    // destruct give back a reference that nobody took.
    if (error.code != 0)
        EmptyBuffer(&attribute->value);
    return error;
}

// Looks at all n bytes even after a difference, so the time taken does not tell how much of a
// guessed MAC was right.
ZetBool ConstantTimeEqual(const uint8_t *a, const uint8_t *b, ZetSizeT n) {
    uint8_t diff = 0;
    for (ZetSizeT i = 0; i < n; ++i)
        diff |= a[i] ^ b[i];
    return diff == 0 ? ZET_TRUE : ZET_FALSE;
}

// HMAC-SHA1 of head (a rewritten header, may be null) followed by body.
// A connectivity check and its answer are signed with the same few passwords
// over and over (the remote one for our checks, the local one for theirs, one
// pair per stream), so each thread keeps the keyed states of the last keys it
// used (up to 128 bytes each; longer keys are keyed each time), and a message
// under a kept key costs only a reset. Wiped when the thread ends.
class KeyedHmac {
  public:
    ~KeyedHmac() {
        for (Entry &entry : entries_)
            Forget(&entry);
    }
    // Returns a state keyed with key and ready for a new message, or null if the key is too long
    // to keep or keying fails. The state still belongs to the cache, and a later call may reset it
    // or hand its slot to another key, so finish one MAC before asking for the next.
    ZetHmacSha1 *For(const void *key, ZetSizeT keyLength) {
        ++clock_;
        Entry *oldest = &entries_[0];
        for (Entry &entry : entries_) {
            // Lengths are compared first, so memcmp stays within the stored key and a key that is
            // only a prefix of another does not match.
            if (entry.keyed && keyLength == entry.keyLength && memcmp(key, entry.key, keyLength) == 0) {
                entry.used = clock_;
                // Takes the state back to just after keying, dropping whatever the previous
                // message fed into it.
                ZetHmacSha1Reset(&entry.hmac);
                return &entry.hmac;
            }
            // Picks an unused slot if there is one, else the slot used longest ago. With eight
            // keys last used at clock 1 to 8, a ninth replaces the one marked 1.
            if (!entry.keyed || (oldest->keyed && entry.used < oldest->used))
                oldest = &entry;
        }
        // Emptied before the new key is tried, so if keying fails the slot is left unkeyed and not
        // half filled.
        Forget(oldest);
        if (keyLength > sizeof oldest->key || ZetHmacSha1Construct(&oldest->hmac, key, keyLength) == nullptr)
            return nullptr;
        memcpy(oldest->key, key, keyLength);
        oldest->keyLength = keyLength;
        // Set only after the state was constructed, because Forget takes it as the sign that there
        // is a state to destruct.
        oldest->keyed = true;
        oldest->used = clock_;
        return &oldest->hmac;
    }

  private:
    struct Entry {
        uint8_t key[128] = {};
        ZetSizeT keyLength = 0;
        bool keyed = false;
        uint64_t used = 0;
        ZetHmacSha1 hmac{};
    };
    // Also works on a slot that was never used: the state is destructed only if keyed, while the
    // key bytes are wiped in any case.
    static void Forget(Entry *entry) {
        if (entry->keyed)
            ZetHmacSha1Destruct(&entry->hmac);
        ZetCryptoWipe(entry->key, sizeof entry->key);
        entry->keyed = false;
    }
    Entry entries_[8];
    // Counts calls of For, not time. Each hit or new key stamps its slot with it, which gives the
    // order of last use.
    uint64_t clock_ = 0;
};

// One cache per thread, so no lock is needed. A state obtained from it must stay on the thread
// that asked for it.
thread_local KeyedHmac tKeyedHmac;

ZetBool Hmac(const void *key, ZetSizeT keyLength, const uint8_t *head, ZetSizeT headLength, const uint8_t *body,
             ZetSizeT bodyLength, uint8_t mac[ZET_HMAC_SHA1_SIZE]) {
    ZetHmacSha1 once;
    ZetHmacSha1 *hmac = tKeyedHmac.For(key, keyLength);
    // Falls back to a state for this one call when the cache gives none, for example for a key
    // longer than 128 bytes. Only if this fails too is there no MAC.
    if (hmac == nullptr && (hmac = ZetHmacSha1Construct(&once, key, keyLength)) == nullptr)
        return ZET_FALSE;
    // The head has to go in before the body, since the MAC covers them as one run of bytes. The
    // chain stops at the first step that fails, and mac then holds nothing usable.
    const ZetBool ok = (headLength == 0 || ZetHmacSha1Update(hmac, head, headLength)) &&
                               ZetHmacSha1Update(hmac, body, bodyLength) &&
                               ZetHmacSha1Final(hmac, mac, ZET_HMAC_SHA1_SIZE)
                           ? ZET_TRUE
                           : ZET_FALSE;
    // Only the one-off state is destructed here; a cached one stays keyed for the next message.
    if (hmac == &once)
        ZetHmacSha1Destruct(&once);
    return ok;
}

} // namespace

// Errors.

ZetStunError *ZetStunErrorConstruct(ZetStunError *error, uint16_t code, const ZetDataBuffer *reason) {
    // Accepts 300 to 699, the codes whose class ZetStunErrorGetCodeClass_ can work out.
    if (code < 300 || code >= 700)
        return nullptr;
    error->code = code;
    // Emptied first so that the error can be destructed even when no reason is given.
    EmptyBuffer(&error->reason);
    if (reason != nullptr)
        ZetDataBufferConstructCopy(&error->reason, reason);
    return error;
}

ZetStunError *ZetStunErrorConstructCopy(ZetStunError *error, ZetStunError *source) {
    error->code = source->code;
    ZetDataBufferConstructCopy(&error->reason, &source->reason);
    return error;
}

ZetStunError *ZetStunErrorAssign(ZetStunError *error, ZetStunError *source) {
    error->code = source->code;
    ZetDataBufferAssign(&error->reason, &source->reason);
    return error;
}

void ZetStunErrorDestruct(ZetStunError *error) { ZetDataBufferDestruct(&error->reason); }

uint16_t ZetStunErrorGetCodeClass_(uint16_t code) {
    ZET_ASSERT(code >= 300 && code < 700);
    // Integer division drops the last two digits: 438 / 100 * 100 is 400.
    return (uint16_t)(code / 100 * 100);
}

uint16_t ZetStunErrorGetCodeClass(const ZetStunError *error) { return ZetStunErrorGetCodeClass_(error->code); }

// An exact match wins; otherwise the text for the class is used, so 437 is not listed and gives
// the text for 400, "Bad Request". The code must lie within 300 to 699 unless it is in the table.
const char *ZetStunErrorGetDefaultReason(uint16_t code) {
    for (const DefaultReason &r : kDefaultReasons)
        if (r.code == code)
            return r.reason;
    const uint16_t codeClass = ZetStunErrorGetCodeClass_(code);
    for (const DefaultReason &r : kDefaultReasons)
        if (r.code == codeClass)
            return r.reason;
    return "";
}

// Attributes.

ZetStunAttribute *ZetStunAttributeConstructCopy(ZetStunAttribute *attribute, ZetStunAttribute *source) {
    attribute->type = source->type;
    ZetDataBufferConstructCopy(&attribute->value, &source->value);
    // If the typed copy fails, the value copied just before is released, so the caller gets null
    // and has nothing to destruct.
    if (!ConstructTypedCopy(attribute, source)) {
        ZetDataBufferDestruct(&attribute->value);
        return nullptr;
    }
    return attribute;
}

ZetStunAttribute *ZetStunAttributeAssign(ZetStunAttribute *attribute, ZetStunAttribute *source) {
    // Needed because the target is destructed below, which would destroy the source as well if
    // they were the same.
    if (attribute == source)
        return attribute;
    // The copy is made before the old content is touched, so on failure the attribute keeps what
    // it had.
    ZetStunAttribute copy;
    if (ZetStunAttributeConstructCopy(&copy, source) == nullptr)
        return nullptr;
    // After this the copy is moved in as a plain struct. The local must not be destructed, as its
    // references now belong to the attribute.
    ZetStunAttributeDestruct(attribute);
    *attribute = copy;
    return attribute;
}

void ZetStunAttributeDestruct(ZetStunAttribute *attribute) {
    // The error reason has a reference of its own even when it lies in the same block as the
    // value, so both are released.
    DestructTyped(attribute);
    ZetDataBufferDestruct(&attribute->value);
}

ZetBool ZetStunAttributeEqual(ZetStunAttribute *, ZetStunAttribute *) { STUN_FAIL_ASSERT("ZET_FALSE"); }

ZetBool ZetStunAttributeLess(ZetStunAttribute *, ZetStunAttribute *) { STUN_FAIL_ASSERT("ZET_FALSE"); }

ZetStunAttribute *ZetStunAttributeConstructGeneric_(ZetStunAttribute *attribute, ZetStunAttributeType type,
                                                    const void *data, ZetSizeT length, ZetAllocator *allocator) {
    // Addresses, errors, lists and integers need typed filled in, which this constructor only
    // zeroes; they have constructors of their own. What remains is raw data such as the integrity
    // MAC.
    switch (type) {
    case ZET_STUN_ATTRIBUTE_MAPPED_ADDRESS:
    case ZET_STUN_ATTRIBUTE_ERROR_CODE:
    case ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES:
    case ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS:
    case ZET_STUN_ATTRIBUTE_PRIORITY:
    case ZET_STUN_ATTRIBUTE_ALTERNATE_SERVER:
    case ZET_STUN_ATTRIBUTE_8024:
    case ZET_STUN_ATTRIBUTE_ICE_CONTROLLED:
    case ZET_STUN_ATTRIBUTE_ICE_CONTROLLING:
        STUN_FAIL_ASSERT("ZET_FALSE");
    case ZET_STUN_ATTRIBUTE_USE_CANDIDATE:
        if (length != 0)
            STUN_FAIL_ASSERT("len == 0");
        break;
    default:
        break;
    }
    return AttributeWithValue(attribute, type, data, length, allocator);
}

ZetStunAttribute *ZetStunAttributeConstructSocketAddress_(ZetStunAttribute *attribute, ZetStunAttributeType type,
                                                          const ZetSocketAddress *address, ZetAllocator *allocator) {
    if (!HasAddressValue(type))
        STUN_FAIL_ASSERT("ZET_FALSE");
    // Must come before WriteAddressValue, which would treat an unknown family as IPv6 and write 20
    // bytes.
    if (address->family != AF_INET && address->family != AF_INET6)
        return nullptr;
    uint8_t value[20];
    const ZetSizeT length = WriteAddressValue(address, value);
    if (AttributeWithValue(attribute, type, value, length, allocator) == nullptr)
        return nullptr;
    attribute->typed.address = *address;
    return attribute;
}

ZetStunAttribute *ZetStunAttributeConstructXorMappedAddress(ZetStunAttribute *attribute,
                                                            const ZetSocketAddress *address,
                                                            const ZetDataBuffer *transactionId,
                                                            ZetAllocator *allocator) {
    ZET_ASSERT(ZetDataBufferGetLength(transactionId) == ZET_STUN_TRANSACTION_ID_SIZE_);
    // The mask is taken from the ID, and its first four bytes must be the cookie for the receiver
    // to recover an IPv4 address.
    if (!HasCookie(transactionId))
        STUN_FAIL_ASSERT("ZetMemCmp(ZetDataBufferGetDataConst(transactionId), stunMagicCookie, "
                         "sizeof(stunMagicCookie)) == 0");
    if (address->family != AF_INET && address->family != AF_INET6)
        return nullptr;
    // Zeroed because the masking loop below runs over all 16 address bytes, while an IPv4 address
    // fills only the first four.
    uint8_t value[20] = {};
    const ZetSizeT length = WriteAddressValue(address, value);
    const uint8_t *key = ZetDataBufferGetDataConst(transactionId);
    value[2] ^= 0x21;
    value[3] ^= 0x12;
    // The whole 16-byte address field is masked with cookie and id; an IPv4
    // value keeps only its first four bytes of it.
    for (ZetSizeT i = 0; i < ZET_STUN_TRANSACTION_ID_SIZE_; ++i)
        value[4 + i] ^= key[i];
    if (AttributeWithValue(attribute, ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, value, length, allocator) == nullptr)
        return nullptr;
    // The plain address, not the masked one, so a built attribute reads the same as a decoded one.
    attribute->typed.address = *address;
    return attribute;
}

ZetStunAttribute *ZetStunAttributeConstructErrorCode(ZetStunAttribute *attribute, uint16_t code, const char *reason,
                                                     ZetSizeT reasonLength, ZetAllocator *allocator) {
    if (code < 300 || code >= 700)
        return nullptr;
    // A null reason means the default text, whatever reasonLength says. A length of -1 means that
    // reason is a terminated string to be measured here.
    if (reason == nullptr) {
        reason = ZetStunErrorGetDefaultReason(code);
        reasonLength = strlen(reason);
    } else if (reasonLength == (ZetSizeT)-1) {
        reasonLength = strlen(reason);
    }
    // The attribute's length field has 16 bits and the code word takes 4 bytes, so a reason can
    // have up to 65531 bytes.
    if (reasonLength > 65535 - 4)
        return nullptr;
    if (AttributeWithValue(attribute, ZET_STUN_ATTRIBUTE_ERROR_CODE, nullptr, 4 + reasonLength, allocator) == nullptr)
        return nullptr;
    uint8_t *v = attribute->value.data;
    // Class and number go into separate bytes, the reverse of ReadAttribute: 438 becomes 4 << 8 |
    // 38 = 0x0426, sent as 00 00 04 26.
    Put32(v, (uint32_t)(code / 100) << 8 | (uint32_t)(code % 100));
    memcpy(v + 4, reason, reasonLength);
    attribute->typed.error.code = code;
    EmptyBuffer(&attribute->typed.error.reason);
    // The reason is the part of the value after the code word. An empty reason stays an empty
    // buffer, just as in decoding.
    if (reasonLength > 0)
        ZetDataBufferAssignRange(&attribute->typed.error.reason, &attribute->value, 4, reasonLength);
    return attribute;
}

ZetStunAttribute *ZetStunAttributeConstructPriority(ZetStunAttribute *attribute, uint32_t priority,
                                                    ZetAllocator *allocator) {
    uint8_t value[4];
    Put32(value, priority);
    if (AttributeWithValue(attribute, ZET_STUN_ATTRIBUTE_PRIORITY, value, sizeof value, allocator) == nullptr)
        return nullptr;
    attribute->typed.priority = priority;
    return attribute;
}

// Both ICE roles carry the same 8-byte value, and only the type tells them apart.
static ZetStunAttribute *ConstructTieBreaker(ZetStunAttribute *attribute, ZetStunAttributeType type,
                                             uint64_t tieBreaker, ZetAllocator *allocator) {
    uint8_t value[8];
    Put64(value, tieBreaker);
    if (AttributeWithValue(attribute, type, value, sizeof value, allocator) == nullptr)
        return nullptr;
    attribute->typed.tieBreaker = tieBreaker;
    return attribute;
}

ZetStunAttribute *ZetStunAttributeConstructIceControlled(ZetStunAttribute *attribute, uint64_t tieBreaker,
                                                         ZetAllocator *allocator) {
    return ConstructTieBreaker(attribute, ZET_STUN_ATTRIBUTE_ICE_CONTROLLED, tieBreaker, allocator);
}

ZetStunAttribute *ZetStunAttributeConstructIceControlling(ZetStunAttribute *attribute, uint64_t tieBreaker,
                                                          ZetAllocator *allocator) {
    return ConstructTieBreaker(attribute, ZET_STUN_ATTRIBUTE_ICE_CONTROLLING, tieBreaker, allocator);
}

ZetStunAttribute *ZetStunAttributeConstructUnknownAttributes(ZetStunAttribute *attribute,
                                                             const ZetVector_ZetStunAttributeType *types,
                                                             ZetAllocator *allocator) {
    const ZetSizeT count = ZetVector_ZetStunAttributeTypeSize(types);
    // The list is sent as two bytes per type and must fit a 16-bit length: 32767 types take 65534
    // bytes.
    if (count > 65535 / 2)
        return nullptr;
    if (AttributeWithValue(attribute, ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES, nullptr, 2 * count, allocator) == nullptr)
        return nullptr;
    for (ZetSizeT i = 0; i < count; ++i)
        Put16(attribute->value.data + 2 * i, *ZetVector_ZetStunAttributeTypeAt(types, i));
    // The typed copy is made last. If it fails, the wire value already built is released, leaving
    // nothing for the caller to destruct.
    if (ZetVector_ZetStunAttributeTypeConstructCopy(&attribute->typed.unknownList, types) == nullptr) {
        ZetDataBufferDestruct(&attribute->value);
        return nullptr;
    }
    return attribute;
}

// Like the getters after it, answers null when the attribute has another type. Otherwise the
// pointer leads into the attribute itself and is good only as long as that lives unchanged.
const ZetSocketAddress *ZetStunAttributeGetSocketAddress(const ZetStunAttribute *attribute) {
    return HasAddressValue(attribute->type) ? &attribute->typed.address : nullptr;
}

const ZetStunError *ZetStunAttributeGetError(const ZetStunAttribute *attribute) {
    return attribute->type == ZET_STUN_ATTRIBUTE_ERROR_CODE ? &attribute->typed.error : nullptr;
}

const ZetVector_ZetStunAttributeType *ZetStunAttributeGetUnknownAttributes(const ZetStunAttribute *attribute) {
    return attribute->type == ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES ? &attribute->typed.unknownList : nullptr;
}

const uint32_t *ZetStunAttributeGetPriority(const ZetStunAttribute *attribute) {
    return attribute->type == ZET_STUN_ATTRIBUTE_PRIORITY ? &attribute->typed.priority : nullptr;
}

const uint64_t *ZetStunAttributeGetTieBreaker(const ZetStunAttribute *attribute) {
    return attribute->type == ZET_STUN_ATTRIBUTE_ICE_CONTROLLED || attribute->type == ZET_STUN_ATTRIBUTE_ICE_CONTROLLING
               ? &attribute->typed.tieBreaker
               : nullptr;
}

// Messages.

ZetStunMessage *ZetStunMessageConstruct(ZetStunMessage *message, uint16_t method, uint16_t messageClass,
                                        ZetAllocator *allocator) {
    // 0xC110 covers the top two bits, which are zero in STUN messages, and the two class bits
    // 0x0110. A method using any of them would change the class or make the message unrecognizable
    // once the two are combined.
    if ((method & 0xC110) != 0 || (messageClass & ~ZET_STUN_CLASS_MASK) != 0)
        return nullptr;
    uint8_t id[ZET_STUN_TRANSACTION_ID_SIZE_];
    // The ID is the 4 cookie bytes followed by 12 random ones. The random part is what lets an
    // answer be matched to its request, so without random bytes no message is built.
    memcpy(id, kMagicCookie, sizeof kMagicCookie);
    if (!ZetRandomGetBytes(id + 4, sizeof id - 4)) {
        ZET_LOG_ERROR(gZetStunLogCategory, "No random bytes for a STUN transaction ID");
        return nullptr;
    }
    if (ZetDataBufferConstruct(&message->transactionId, id, sizeof id, allocator) == nullptr)
        return nullptr;
    message->type = (uint16_t)(method | messageClass);
    ZetVector_ZetStunAttributeConstructDefault(&message->attributes, allocator);
    return message;
}

ZetStunMessage *ZetStunMessageConstructResponse(ZetStunMessage *message, uint16_t messageClass,
                                                const ZetStunMessage *request, ZetAllocator *allocator) {
    // Only a request can be answered, and only with a success or an error.
    if ((messageClass != ZET_STUN_CLASS_SUCCESS_RESPONSE && messageClass != ZET_STUN_CLASS_ERROR_RESPONSE) ||
        ZetStunMessageGetClass(request) != ZET_STUN_CLASS_REQUEST)
        return nullptr;
    // The response carries the request's transaction ID, by which the other side recognizes it.
    ZetDataBufferConstructCopy(&message->transactionId, &request->transactionId);
    // Keeps the method and replaces the class bits: a Binding request 0x0001 answered with an
    // error becomes 0x0111.
    message->type = (uint16_t)((request->type & ZET_STUN_METHOD_MASK) | messageClass);
    ZetVector_ZetStunAttributeConstructDefault(&message->attributes, allocator);
    return message;
}

ZetStunMessage *ZetStunMessageConstructFromBuffer(ZetStunMessage *message, const ZetDataBuffer *buffer,
                                                  ZetBool checkCookie, ZetBool *errorResponseBuilt,
                                                  ZetAllocator *allocator) {
    *errorResponseBuilt = ZET_FALSE;
    const ZetSizeT received = ZetDataBufferGetLength(buffer);
    const uint8_t *p = ZetDataBufferGetDataConst(buffer);
    // A STUN message has at least its 20-byte header and begins with two zero bits, which tells it
    // apart from other traffic. Failures up to the cookie check give null and no error response.
    if (received < ZET_STUN_HEADER_SIZE || (p[0] & 0xC0) != 0)
        return nullptr;
    const uint16_t type = Get16(p) & 0x3FFF;
    // The length field leaves out the 20-byte header: a field of 44 means the message ends at byte
    // 64. From here on end, not the received size, limits the reading.
    const ZetSizeT end = ZET_STUN_HEADER_SIZE + (ZetSizeT)Get16(p + 2);
    if (received < end)
        return nullptr;
    // Extra bytes are only logged; parsing stops at end and never looks at them.
    if (received > end)
        ZET_LOG_WARNING(gZetStunLogCategory, "Ignoring %lu bytes of trailing junk at end of STUN message.",
                        (unsigned long)(received - end));
    // Optional, so that callers can also accept messages whose ID does not start with the cookie.
    if (checkCookie && memcmp(p + 4, kMagicCookie, sizeof kMagicCookie) != 0)
        return nullptr;
    // All views taken below point into this block. The caller's own reference keeps it alive until
    // they are counted.
    ZetDataBufferImpl *const block = buffer->block;
    Borrow(&message->transactionId, block, buffer->data + 4, ZET_STUN_TRANSACTION_ID_SIZE_);
    message->type = type;
    ZetVector_ZetStunAttributeConstructDefault(&message->attributes, allocator);
    // Counted first so the attributes take one allocation, not one per doubling;
    // a failed reservation leaves the pushes below to report it.
    ZetSizeT attributes = 0;
    // Steps from header to header without checking the values, so the result is only a size hint.
    // A length that runs past end carries pos beyond it and ends the loop; ReadAttribute reports
    // it later.
    for (ZetSizeT pos = ZET_STUN_HEADER_SIZE; pos + 4 <= end; pos += 4 + Padded(Get16(p + pos + 2)))
        ++attributes;
    if (attributes > 0)
        ZetVector_ZetStunAttributeReserve(&message->attributes, attributes);

    ParseError error{0, nullptr};
    // ReadAttribute moves pos on by at least 4 bytes whenever it succeeds, so the loop always
    // ends, either at end or at the first error.
    for (ZetSizeT pos = ZET_STUN_HEADER_SIZE; pos < end;) {
        ZetStunAttribute attribute;
        // On an error the local attribute holds nothing, so leaving the loop without destructing
        // it leaks nothing.
        error = ReadAttribute(buffer, &message->transactionId, &pos, end, &attribute, allocator);
        if (error.code != 0)
            break;
        // Moved in, not copied: no reference-count round trip per attribute.
        if (!ZetVector_ZetStunAttributePushBackTaken(&message->attributes, &attribute)) {
            // The views were never counted, so they are taken out first. The destruct that follows
            // then frees only what the attribute owns, such as an unknown-attributes list.
            TakeViews(&attribute, block);
            ZetStunAttributeDestruct(&attribute);
            error = {500, nullptr};
            break;
        }
    }
    // The transaction ID and every view the attributes took, counted at once.
    int32_t views = 1;
    for (const ZetStunAttribute *a = message->attributes.begin; a != message->attributes.end; ++a)
        views += CountViews(a, block);
    // Done before the error is looked at, because the failure paths below destruct or clear
    // attributes whose references must already be counted. A message with one error code that has
    // a reason adds 3: the ID, the value and the reason.
    AddReferences(block, views);
    if (error.code == 0)
        return message;

    // An indication or response that cannot be read is dropped with null; only a request is owed
    // an answer.
    const ZetBool isRequest = ZetStunMessageGetClass(message) == ZET_STUN_CLASS_REQUEST;
    ZET_LOG_DEBUG(gZetStunLogCategory, "Error parsing STUN message: %d%s%s.  %s error response.", (int)error.code,
                  error.reason != nullptr ? " " : "", error.reason != nullptr ? error.reason : "",
                  isRequest ? "Constructing" : "Not constructing");
    if (!isRequest) {
        ZetStunMessageDestruct(message);
        return nullptr;
    }
    // The half-read message is turned into the response. The attributes read so far go, while the
    // transaction ID stays so that the sender can match the answer.
    ZetVector_ZetStunAttributeClear(&message->attributes);
    ZetStunAttribute errorCode;
    if (ZetStunAttributeConstructErrorCode(&errorCode, error.code, error.reason, (ZetSizeT)-1, allocator) == nullptr) {
        ZetStunMessageDestruct(message);
        return nullptr;
    }
    const ZetBool added = ZetVector_ZetStunAttributePushBack(&message->attributes, &errorCode);
    // The vector took its own copy, so the local is released whether or not the push worked.
    ZetStunAttributeDestruct(&errorCode);
    if (!added) {
        ZetStunMessageDestruct(message);
        return nullptr;
    }
    // Only the method is kept from the received type. A caller must look at errorResponseBuilt,
    // since the message returned is then an answer to send and not what was received.
    message->type = (uint16_t)((type & ZET_STUN_METHOD_MASK) | ZET_STUN_CLASS_ERROR_RESPONSE);
    *errorResponseBuilt = ZET_TRUE;
    return message;
}

// The views sharing the transaction ID's block (all of a decoded message's)
// give their references back in one step.
void ZetStunMessageDestruct(ZetStunMessage *message) {
    // Remembered here because the attributes' references to it are given back further down. In a
    // built message this is the ID's own block, and attributes with blocks of their own are
    // released by the vector as usual.
    ZetDataBufferImpl *const block = message->transactionId.block;
    int32_t views = 0;
    if (block != nullptr)
        for (ZetStunAttribute *a = message->attributes.begin; a != message->attributes.end; ++a)
            views += TakeViews(a, block);
    // Comes after the views were taken out; otherwise the elements would give back their
    // references here and DropReferences would subtract them again.
    ZetVector_ZetStunAttributeDestruct(&message->attributes);
    // The transaction ID still holds its reference at this point, so the block survives until the
    // last line, which may free it.
    if (views > 0)
        DropReferences(block, views);
    ZetDataBufferDestruct(&message->transactionId);
}

// The message gets its own copy; the caller still has to destruct the attribute passed in.
ZetBool ZetStunMessageAddAttribute(ZetStunMessage *message, ZetStunAttribute *attribute) {
    return ZetVector_ZetStunAttributePushBack(&message->attributes, attribute);
}

// With duplicates the first in message order is returned. The pointer leads into the vector, so do
// not keep it across adding an attribute, which may move the elements.
const ZetStunAttribute *ZetStunMessageFindAttribute(const ZetStunMessage *message, ZetStunAttributeType type) {
    for (const ZetStunAttribute *a = message->attributes.begin; a != message->attributes.end; ++a)
        if (a->type == type)
            return a;
    return nullptr;
}

uint16_t ZetStunMessageGetClass(const ZetStunMessage *message) {
    return (uint16_t)(message->type & ZET_STUN_CLASS_MASK);
}

const char *ZetStunMessageGetClassName(const ZetStunMessage *message) {
    switch (ZetStunMessageGetClass(message)) {
    case ZET_STUN_CLASS_REQUEST:
        return "request";
    case ZET_STUN_CLASS_INDICATION:
        return "indication";
    case ZET_STUN_CLASS_SUCCESS_RESPONSE:
        return "success response";
    case ZET_STUN_CLASS_ERROR_RESPONSE:
        return "error response";
    default:
        return "unknown class";
    }
}

// extraLength is added to the length in the header but not written to out. It lets the integrity
// code hash a header that already counts attributes to be appended later.
ZetBool StunMessageDoEncode(const ZetStunMessage *message, ZetDataBuffer *out, ZetAllocator *allocator,
                            ZetSizeT extraLength) {
    ZetSizeT size = 0;
    for (const ZetStunAttribute *a = message->attributes.begin; a != message->attributes.end; ++a)
        size += 4 + Padded(ZetDataBufferGetLength(&a->value));
    // The length field has 16 bits. The announced bytes count as well, so a message that could not
    // hold its integrity attribute is refused before anything is written.
    if (extraLength + size >= 65536)
        return ZET_FALSE;
    const ZetSizeT packetLength = ZET_STUN_HEADER_SIZE + size;
    // Earlier content of out is not kept.
    if (!ZetDataBufferReserveNoCopy(out, packetLength, allocator))
        return ZET_FALSE;
    ZET_ASSERT(ZetDataBufferGetLength(&message->transactionId) == ZET_STUN_TRANSACTION_ID_SIZE_);
    uint8_t *d = out->data;
    Put16(d, message->type & 0x3FFF);
    Put16(d + 2, (uint16_t)(size + extraLength));
    memcpy(d + 4, ZetDataBufferGetDataConst(&message->transactionId), ZET_STUN_TRANSACTION_ID_SIZE_);
    ZetSizeT pos = ZET_STUN_HEADER_SIZE;
    for (const ZetStunAttribute *a = message->attributes.begin; a != message->attributes.end; ++a) {
        const ZetSizeT length = ZetDataBufferGetLength(&a->value);
        Put16(d + pos, a->type);
        // The field holds the length without padding, while the position moves on by the padded
        // one: a 5-byte value writes 5 here and takes 4 + 8 = 12 bytes.
        Put16(d + pos + 2, (uint16_t)length);
        if (length > 0)
            memcpy(d + pos + 4, ZetDataBufferGetDataConst(&a->value), length);
        // Padding is zeroed, so the reserved memory's old content is not sent and the MAC is the
        // same each time the message is encoded.
        memset(d + pos + 4 + length, 0, Padded(length) - length);
        pos += 4 + Padded(length);
    }
    ZetDataBufferSetLength(out, pos);
    ZET_ASSERT(ZetDataBufferGetLength(out) == packetLength);
    return ZET_TRUE;
}

ZetBool ZetStunMessageEncode(const ZetStunMessage *message, ZetDataBuffer *out, ZetAllocator *allocator) {
    return StunMessageDoEncode(message, out, allocator, 0);
}

ZetBool ZetStunMessageAddMessageIntegrity(ZetStunMessage *message, const void *key, ZetSizeT keyLength,
                                          ZetBool fingerprintFollows, ZetAllocator *allocator) {
    ZetDataBuffer encoded;
    EmptyBuffer(&encoded);
    // The header that gets hashed must already have its final length. With 12 bytes of attributes
    // and a fingerprint to follow, it says 12 + 24 + 8 = 44.
    const ZetSizeT extra = kIntegritySize + (fingerprintFollows ? kFingerprintSize : 0);
    uint8_t mac[ZET_HMAC_SHA1_SIZE];
    // The MAC covers the message as it stands now, so an attribute added later, other than the
    // announced fingerprint, makes the check fail at the receiver.
    const ZetBool encodedOk = StunMessageDoEncode(message, &encoded, allocator, extra) &&
                                      Hmac(key, keyLength, nullptr, 0, ZetDataBufferGetDataConst(&encoded),
                                           ZetDataBufferGetLength(&encoded), mac)
                                  ? ZET_TRUE
                                  : ZET_FALSE;
    // Released before the result is looked at, so the failure path does not leak it. The message
    // itself is still unchanged then.
    ZetDataBufferDestruct(&encoded);
    if (!encodedOk)
        return ZET_FALSE;
    ZetStunAttribute integrity;
    if (ZetStunAttributeConstructGeneric_(&integrity, ZET_STUN_ATTRIBUTE_MESSAGE_INTEGRITY, mac, sizeof mac,
                                          allocator) == nullptr)
        return ZET_FALSE;
    const ZetBool added = ZetStunMessageAddAttribute(message, &integrity);
    ZetStunAttributeDestruct(&integrity);
    return added;
}

ZetBool ZetStunMessageCheckMessageIntegrity(const ZetStunMessage *message, const ZetDataBuffer *received,
                                            const void *key, ZetSizeT keyLength) {
    const ZetSizeT count = ZetVector_ZetStunAttributeSize(&message->attributes);
    if (count == 0)
        return ZET_FALSE;
    const ZetStunAttribute *last = ZetVector_ZetStunAttributeAt(&message->attributes, count - 1);
    const ZetStunAttribute *integrity = last;
    ZetBool fingerprint = ZET_FALSE;
    // The integrity attribute has to be the last one, or the last but one with a fingerprint
    // behind it. Any other position counts as unsigned, since attributes after it would not be
    // covered by the MAC.
    if (last->type == ZET_STUN_ATTRIBUTE_FINGERPRINT && count >= 2 &&
        ZetVector_ZetStunAttributeAt(&message->attributes, count - 2)->type == ZET_STUN_ATTRIBUTE_MESSAGE_INTEGRITY) {
        integrity = ZetVector_ZetStunAttributeAt(&message->attributes, count - 2);
        fingerprint = ZET_TRUE;
    } else if (last->type != ZET_STUN_ATTRIBUTE_MESSAGE_INTEGRITY) {
        return ZET_FALSE;
    }
    // 24 bytes, or 32 with a fingerprint. It is measured back from the end of received, so that
    // buffer must be the packet this message was decoded from, without extra bytes behind it.
    const ZetSizeT tail = kIntegritySize + (fingerprint ? kFingerprintSize : 0);
    const ZetSizeT length = ZetDataBufferGetLength(received);
    // The test against tail keeps the subtraction below from wrapping, and the size test makes
    // sure that 20 bytes can be compared.
    if (ZetDataBufferGetLength(&integrity->value) != ZET_HMAC_SHA1_SIZE || length < tail)
        return ZET_FALSE;
    const uint8_t *bytes = ZetDataBufferGetDataConst(received);
    const uint8_t *expected = ZetDataBufferGetDataConst(&integrity->value);
    uint8_t mac[ZET_HMAC_SHA1_SIZE];
    // This engine's own form: everything before MESSAGE-INTEGRITY as received.
    if (Hmac(key, keyLength, nullptr, 0, bytes, length - tail, mac) && ConstantTimeEqual(mac, expected, sizeof mac))
        return ZET_TRUE;
    // Without a fingerprint both forms hash the same bytes, so a second try would change nothing.
    // With one, the received length must match the header exactly for the offsets below to hold.
    if (!fingerprint || length < ZET_STUN_HEADER_SIZE || length != ZET_STUN_HEADER_SIZE + (ZetSizeT)Get16(bytes + 2))
        return ZET_FALSE;
    // Standard peers (RFC 5389 15.4) hash a header whose length ends at
    // MESSAGE-INTEGRITY, so a FINGERPRINT after it is left out; accept that too.
    ZetSizeT offset = ZET_STUN_HEADER_SIZE;
    // Finds where the integrity attribute begins by adding up the header and padded sizes of
    // everything before it.
    for (const ZetStunAttribute *a = message->attributes.begin; a != integrity; ++a)
        offset += 4 + Padded(ZetDataBufferGetLength(&a->value));
    if (offset + kIntegritySize > length)
        return ZET_FALSE;
    uint8_t header[ZET_STUN_HEADER_SIZE];
    memcpy(header, bytes, sizeof header);
    // The length as it was when the peer signed, up to and including the integrity attribute. With
    // one attribute of 8 value bytes, offset is 20 + 12 = 32 and the field becomes 32 + 24 - 20 =
    // 36, where the received header says 44.
    Put16(header + 2, (uint16_t)(offset + kIntegritySize - ZET_STUN_HEADER_SIZE));
    // Hashes the changed header copy and then the original bytes from 20 up to the integrity
    // attribute. The received buffer itself is not modified.
    return Hmac(key, keyLength, header, sizeof header, bytes + sizeof header, offset - sizeof header, mac) &&
                   ConstantTimeEqual(mac, expected, sizeof mac)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Useful after decoding with checkCookie off, when a message with any transaction ID gets through.
ZetBool ZetStunMessageHasMagicCookie(const ZetStunMessage *message) { return HasCookie(&message->transactionId); }

// Writes the ID as four groups of eight hex digits joined by dashes, beginning 2112a442 when the
// cookie is present. The full text has 35 characters, so it needs 36 bytes with the terminator.
int ZetStunMessagePrintTransactionId(const ZetDataBuffer *transactionId, char *text, ZetSizeT size) {
    // A plain struct copy that takes no reference, so it must not be destructed.
    ZetDataBuffer tidCopy = *transactionId;
    ZET_ASSERT(ZetDataBufferGetLength(&tidCopy) == ZET_STUN_TRANSACTION_ID_SIZE_);
    const uint8_t *id = ZetDataBufferGetDataConst(&tidCopy);
    int total = 0;
    for (int i = 0; i < 4; ++i) {
        // Once the text is full, used stays at size and later groups are printed with no room,
        // only to be counted. With size 10 the first group brings total to 8, the second is cut
        // short but brings it to 17, and the third has nothing left.
        const ZetSizeT used = (ZetSizeT)total < size ? (ZetSizeT)total : size;
        char scratch[1];
        char *at = size > used ? text + used : scratch;
        const ZetSizeT left = size > used ? size - used : 0;
        total += ZetSNPrintf(at, left, "%s%08lx", i == 0 ? "" : "-", (unsigned long)Get32(id + 4 * i));
    }
    // The length of the whole text, even if it did not fit; a result of size or more means that
    // the text was cut.
    return total;
}

#undef STUN_FAIL_ASSERT
