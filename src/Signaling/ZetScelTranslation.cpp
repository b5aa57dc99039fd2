// Both directions of the translation. Lists are reserved for their final count
// and filled in order; a member that fails fails the record holding it, except
// candidate addresses, which are left out. Key material is wiped after use and
// never logged.
#include "Signaling/ZetScelTranslation.h"

#include <cstring>

#include "Os/ZetAssert.h"
#include "Os/ZetBase64.h"
#include "Os/ZetLog.h"

namespace {

// Indexed by the component type when writing and compared against when reading, so the order must
// match the ZET_COMPONENT_TYPE values and a changed text changes both directions at once.
const char *const kComponentTypes[] = {"RTP", "RTCP/AVPF"};

ZetLogCategory Category() { return ZetLogRegisterCategory("ZetScelTranslation", "SCEL translation"); }

// Goes through the element traits so that the list templates below can release model and
// description records alike, without naming each type's destruct function.
template <class T> void Destroy(T *item) { ZetElementTraits<T>::destroy(item); }

// Appends translate(item, each element of in) to out, reserved first; false,
// with out as it was, when an element cannot be translated or appended.
template <class Out, class In, class F> bool AppendTranslated(ZetVector<Out> *out, const ZetVector<In> *in, F translate) {
    // The size on entry is the point to roll back to: out may already hold elements, and these
    // must survive a failure.
    const ZetSizeT before = ZetContainers::VectorSize(out);
    // The reserve asks for the total, not the increase: with 2 elements in out and 3 in in, it
    // asks for 5.
    if (!ZetContainers::VectorReserve(out, before + ZetContainers::VectorSize(in)))
        return false;
    for (const In *e = in->begin; e != in->end; ++e) {
        // Only storage at this point; translate constructs the record in place.
        Out item;
        // A false result skips Destroy, so a translator that fails must itself release whatever it
        // had built in item.
        if (!translate(&item, e)) {
            // Cuts off what this call appended. With 2 elements before and a failure on the third
            // new one, the size goes from 4 back to 2. The fill value is null because shrinking
            // adds no element.
            ZetContainers::VectorResize(out, before, static_cast<const Out *>(nullptr));
            return false;
        }
        const bool appended = ZetContainers::VectorPushBack(out, &item);
        // The local record is released whether or not the append worked, so the list must hold its
        // own copy and not share storage with item.
        Destroy(&item);
        if (!appended) {
            ZetContainers::VectorResize(out, before, static_cast<const Out *>(nullptr));
            return false;
        }
    }
    return true;
}

// A description list built from a model list and handed to the record's list setter.
template <class Out, class In, class F, class Set>
bool SetTranslated(const ZetVector<In> *in, ZetAllocator *allocator, F translate, Set set) {
    // The list is temporary: set is expected to copy it into the record, because it is destructed
    // below on success and failure alike. An empty model list still goes through set, so the field
    // is then written as an empty list. A null from set counts as failure, the same as an element
    // that cannot be translated.
    ZetVector<Out> list;
    ZetContainers::VectorConstructDefault(&list, allocator);
    const bool ok = AppendTranslated(&list, in, translate) && set(&list) != nullptr;
    ZetContainers::VectorDestruct(&list);
    return ok;
}

// Base64 text of bytes, through a buffer from the allocator that is wiped before it goes back.
struct Base64Text {
    ZetAllocator *allocator;
    // Members are initialised in the order they are declared, and the allocation for text uses
    // size, so size has to stay ahead of text.
    ZetSizeT size;
    char *text;
    // Encoding is skipped when the allocation fails, and text stays null; the user of the object
    // has to test text before reading it. The object owns the buffer, so it must not be copied.
    Base64Text(const void *bytes, ZetSizeT length, ZetAllocator *a)
        : allocator(a), size(ZetBase64EncodedSize(length)),
          text(static_cast<char *>(ZetAllocatorAllocate(a, size))) {
        if (text != nullptr)
            ZetBase64Encode(bytes, length, text);
    }
    ~Base64Text() {
        if (text != nullptr) {
            // Runs on each way out of the scope that holds the object, early returns included, and
            // covers the whole buffer rather than stopping at the first zero byte.
            memset(text, 0, size);
            ZetAllocatorDeallocate(allocator, text, size);
        }
    }
};

// Decoded bytes of a base64 text; ok is false for a text that is not base64.
struct Base64Bytes {
    // As in the encoder above, declaration order matters: size is computed first and then used to
    // allocate bytes.
    ZetAllocator *allocator;
    // The size of the buffer, needed again to wipe and free it. The number of bytes that hold
    // decoded data is length, which can be smaller.
    ZetSizeT size;
    uint8_t *bytes;
    ZetSizeT length = 0;
    bool ok = false;
    // The extra byte keeps the request above zero even when the text is empty and decodes to
    // nothing.
    Base64Bytes(const ZetString *text, ZetAllocator *a)
        : allocator(a), size(ZetBase64DecodedSize(ZetStringLength(text)) + 1),
          bytes(static_cast<uint8_t *>(ZetAllocatorAllocate(a, size))) {
        // The null test comes first, so the decoder is not run without a buffer. An allocation
        // failure and a malformed text both end as ok false, and the caller cannot tell them
        // apart.
        ok = bytes != nullptr && ZetBase64Decode(ZetStringCStr(text), bytes, &length);
    }
    ~Base64Bytes() {
        if (bytes != nullptr) {
            // Wipes by size, not length, so bytes written by a decode that failed part way are
            // covered too.
            memset(bytes, 0, size);
            ZetAllocatorDeallocate(allocator, bytes, size);
        }
    }
};

// Description value to engine value. The two enumerations are mapped by name, so neither depends
// on the other's numbering.
uint32_t EngineConnectionMode(uint32_t scel) {
    switch (scel) {
    case ZetScelConnectionMode_Passive:
        return ZET_TRANSPORT_CONNECTION_MODE_PASSIVE;
    case ZetScelConnectionMode_Active:
        return ZET_TRANSPORT_CONNECTION_MODE_ACTIVE;
    case ZetScelConnectionMode_Simultaneous_Open:
        return ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN;
    default:
        // Zero stands for an unknown mode; the caller refuses the address on it, so no engine mode
        // may be mapped to 0.
        return 0;
    }
}

// The reverse mapping reports an unknown mode through its result, not through a value, and leaves
// *scel untouched in that case.
bool ScelConnectionMode(uint32_t engine, uint32_t *scel) {
    switch (engine) {
    case ZET_TRANSPORT_CONNECTION_MODE_ACTIVE:
        *scel = ZetScelConnectionMode_Active;
        return true;
    case ZET_TRANSPORT_CONNECTION_MODE_PASSIVE:
        *scel = ZetScelConnectionMode_Passive;
        return true;
    case ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN:
        *scel = ZetScelConnectionMode_Simultaneous_Open;
        return true;
    default:
        return false;
    }
}

// Takes no allocator argument, so that its signature fits AppendTranslated and it can be passed
// without a lambda. The property is therefore built with the allocator of the description's own
// name string, not with the one given to the enclosing construct function.
bool ToProperty(ZetProperty *p, const ZetScelProperty *s) {
    return ZetPropertyConstruct(p, ZetStringCStr(&s->name), ZetStringCStr(&s->value), s->name.allocator) != nullptr;
}

// The allocator is a third argument here, so callers wrap this in a lambda that supplies it.
bool FromProperty(ZetScelProperty *s, const ZetProperty *p, ZetAllocator *allocator) {
    return ZetScelPropertyConstruct(s, &p->name, &p->value, allocator) != nullptr;
}

} // namespace

// ---- Model to description ----

ZetScelEncryption *ZetScelEncryptionConstructFromGeneric(ZetScelEncryption *scel, const ZetEncryption *e,
                                                         ZetAllocator *allocator) {
    // When this first step fails nothing has been constructed, so null is returned without a
    // destruct. The other construct functions follow the same pattern: plain return before the
    // record exists, destruct and return after.
    if (ZetScelEncryptionConstruct(scel, &e->method, allocator) == nullptr)
        return nullptr;
    // Optional fields are written only when they say something. A key length of 0 is left out, and
    // the reverse translation turns the missing field back into 0, so the value survives a round
    // trip. The mode has its own flag, so an empty mode that is present is still written.
    if ((e->modePresent && ZetScelEncryptionSetMode(scel, &e->mode) == nullptr) ||
        (e->keyLength != 0 && ZetScelEncryptionSetKeyLength(scel, e->keyLength) == nullptr)) {
        // Destructed here because a null result tells the caller there is nothing to release;
        // callers in this document do not destruct after null.
        ZetScelEncryptionDestruct(scel);
        return nullptr;
    }
    return scel;
}

ZetScelAuthentication *ZetScelAuthenticationConstructFromGeneric(ZetScelAuthentication *scel,
                                                                 const ZetAuthentication *a, ZetAllocator *allocator) {
    if (ZetScelAuthenticationConstruct(scel, &a->method, allocator) == nullptr)
        return nullptr;
    // Key length and tag length are independent: with a key length of 0 and a tag length of 10,
    // only the tag length is written. The chain stops at the first setter that fails.
    if ((a->modePresent && ZetScelAuthenticationSetMode(scel, &a->mode) == nullptr) ||
        (a->keyLength != 0 && ZetScelAuthenticationSetKeyLength(scel, a->keyLength) == nullptr) ||
        (a->tagLength != 0 && ZetScelAuthenticationSetTagLength(scel, a->tagLength) == nullptr)) {
        ZetScelAuthenticationDestruct(scel);
        return nullptr;
    }
    return scel;
}

// On ZET_FALSE scel holds nothing and must not be destructed. The component translation relies on
// this when it skips a candidate and reuses the same storage for the next.
ZetBool ZetScelTranslateFromTransportAddress(ZetScelAddress *scel, const ZetTransportAddress *address,
                                             ZetAllocator *allocator) {
    // The description identifies a transport by its type name, which the reverse direction needs
    // to look the transport up again. An address without one could not be read back, so it is
    // refused before anything is built.
    if (address->transport == nullptr || (*address->transport)->typeName == nullptr)
        return ZET_FALSE;
    char text[256];
    // A result of 256 or more means the text and its terminator do not fit, so it is refused
    // rather than written cut short; 255 is the largest result accepted.
    if (ZetTransportAddressGetAddressAsStr(address, text, sizeof text) >= sizeof text)
        return ZET_FALSE;
    if (ZetScelAddressConstructCStr(scel, text, allocator) == nullptr)
        return ZET_FALSE;
    // From here scel is constructed, so failures no longer return at once but clear ok. Each later
    // step tests ok first, and the single exit below destructs.
    bool ok = ZetScelAddressSetTransportCStr(scel, (*address->transport)->typeName) != nullptr;
    if (ok && ZetTransportAddressGetFoundation(address) != nullptr)
        ok = ZetScelAddressSetFoundation(scel, ZetTransportAddressGetFoundation(address)) != nullptr;
    // Shared by priority, candidate type and connection mode. Each getter fills it before it is
    // read, and a getter that reports no value causes its field to be left out.
    uint32_t value;
    if (ok && ZetTransportAddressGetPriority(address, &value))
        ZetScelAddressSetPriority(scel, value);
    if (ok && ZetTransportAddressGetCandidateType(address, &value)) {
        const char *type = ZetTransportAddressTypeToString(value);
        // A candidate type with no text form fails the whole address instead of being dropped
        // silently from it.
        ok = type != nullptr && ZetScelAddressSetTypeCStr(scel, type) != nullptr;
    }
    if (ok && ZetTransportAddressGetRelatedAddress(address) != nullptr) {
        char related[256];
        // The length is signed here, so zero and negative results are ruled out before the cast;
        // after that the same limit applies as for the main address, 255 characters at most.
        const int n = ZetSocketAddressGetAddressAsStr(ZetTransportAddressGetRelatedAddress(address), related,
                                                      sizeof related);
        ok = n > 0 && ZetSizeT(n) < sizeof related && ZetScelAddressSetRelatedCStr(scel, related) != nullptr;
    }
    if (ok && ZetTransportAddressGetConnectionMode(address, &value)) {
        uint32_t mode = 0;
        // A mode that is set but has no description value fails the address; mode is written only
        // after the mapping succeeds, so its initial 0 never gets out.
        ok = ScelConnectionMode(value, &mode);
        if (ok)
            ZetScelAddressSetConnectionMode(scel, mode);
    }
    // Written only when the flag is set. The reader treats a missing field as false, so the
    // ordinary case costs nothing in the description.
    if (ok && (address->flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE))
        ZetScelAddressSetDefaultAddr(scel, ZET_TRUE);
    if (!ok) {
        ZetScelAddressDestruct(scel);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetScelComponent *ZetScelComponentConstructFromGeneric(ZetScelComponent *scel, const ZetComponent *c,
                                                       ZetAllocator *allocator) {
    ZET_ASSERT(c);
    // The range test must stay on the left: it guards the index into kComponentTypes, which the
    // second operand evaluates.
    if (c->type > ZET_COMPONENT_TYPE_RTCP || ZetScelComponentConstructCStr(scel, kComponentTypes[c->type], allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (c->authentication != nullptr) {
        // Built locally, passed to the setter and destructed whether or not the setter succeeded,
        // so the component must end up with its own copy. The destruct sits inside the inner test
        // because a failed construct leaves nothing to release.
        ZetScelAuthentication a;
        ok = ZetScelAuthenticationConstructFromGeneric(&a, c->authentication, allocator) != nullptr;
        if (ok) {
            ok = ZetScelComponentSetAuthentication(scel, &a) != nullptr;
            ZetScelAuthenticationDestruct(&a);
        }
    }
    // Reached only when authentication succeeded or was absent; otherwise control falls through to
    // the common cleanup at the end.
    if (ok && c->encryption != nullptr) {
        ZetScelEncryption e;
        ok = ZetScelEncryptionConstructFromGeneric(&e, c->encryption, allocator) != nullptr;
        if (ok) {
            ok = ZetScelComponentSetEncryption(scel, &e) != nullptr;
            ZetScelEncryptionDestruct(&e);
        }
    }
    if (ok) {
        // A candidate that cannot be written is left out; the others keep their order.
        ZetVector_ZetScelAddress list;
        ZetVector_ZetScelAddressConstructDefault(&list, allocator);
        // Reserved for the full candidate count, which is an upper limit here: 5 addresses of
        // which one cannot be written give a list of 4.
        ok = ZetVector_ZetScelAddressReserve(&list, ZetVector_ZetTransportAddressSize(&c->addresses));
        for (const ZetTransportAddress *t = c->addresses.begin; ok && t != c->addresses.end; ++t) {
            ZetScelAddress item;
            // A skipped candidate leaves ok alone and the loop goes on, whereas a failed append
            // below clears ok, ends the loop and fails the component. SetTranslated would fail on
            // the first bad element, which is why the loop is written out.
            if (!ZetScelTranslateFromTransportAddress(&item, t, allocator))
                continue;
            ok = ZetVector_ZetScelAddressPushBack(&list, &item);
            ZetScelAddressDestruct(&item);
        }
        // An empty list is also set, so a component whose candidates were all skipped is still
        // written, with no addresses.
        ok = ok && ZetScelComponentSetAddress(scel, &list) != nullptr;
        ZetVector_ZetScelAddressDestruct(&list);
    }
    if (!ok) {
        ZetScelComponentDestruct(scel);
        return nullptr;
    }
    return scel;
}

ZetScelMasterKey *ZetScelMasterKeyConstructFromGeneric(ZetScelMasterKey *scel, const ZetMasterKey *k,
                                                       ZetAllocator *allocator) {
    // Salt and key are encoded by their stored lengths, not up to a terminator, so zero bytes
    // inside them are kept. Both texts live until the function returns and are released on each
    // path.
    const Base64Text salt(ZetStringCStr(&k->salt), k->saltLength, allocator);
    const Base64Text key(ZetStringCStr(&k->key), k->keyLength, allocator);
    if (salt.text == nullptr || key.text == nullptr ||
        ZetScelMasterKeyConstructCStr(scel, salt.text, key.text, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (k->mkiPresent) {
        // The identifier travels with its length as a record of its own; as elsewhere, the local
        // one is destructed once the setter has run.
        ZetScelMasterKeyMki mki;
        ok = ZetScelMasterKeyMkiConstruct(&mki, &k->mki, k->mkiLength, allocator) != nullptr;
        if (ok) {
            ok = ZetScelMasterKeySetMki(scel, &mki) != nullptr;
            ZetScelMasterKeyMkiDestruct(&mki);
        }
    }
    if (!ok) {
        ZetScelMasterKeyDestruct(scel);
        return nullptr;
    }
    // For rate, window size and lifetime, 0 means not given and the field is left out. Reading the
    // description back yields 0 for each missing one.
    if (k->keyDerivationRate != 0)
        ZetScelMasterKeySetKeyDerivationRate(scel, k->keyDerivationRate);
    if (k->replayWindowSize != 0)
        ZetScelMasterKeySetReplayWindowSize(scel, k->replayWindowSize);
    if (k->lifeTime != 0)
        ZetScelMasterKeySetLifeTime(scel, k->lifeTime);
    return scel;
}

ZetScelSrtp *ZetScelSrtpConstructFromGeneric(ZetScelSrtp *scel, const ZetSrtp *s, ZetAllocator *allocator) {
    ZetScelSrtpConstruct(scel, allocator);
    // One key that cannot be translated fails the whole record, so a reader never gets a shortened
    // key list in which positions have moved.
    if (!SetTranslated<ZetScelMasterKey>(
            &s->keys, allocator,
            [&](ZetScelMasterKey *out, const ZetMasterKey *k) {
                return ZetScelMasterKeyConstructFromGeneric(out, k, allocator) != nullptr;
            },
            [&](const ZetVector_ZetScelMasterKey *list) { return ZetScelSrtpSetKeys(scel, list); })) {
        ZetScelSrtpDestruct(scel);
        return nullptr;
    }
    return scel;
}

ZetScelFeedbackMessage *ZetScelFeedbackMessageConstructFromGeneric(ZetScelFeedbackMessage *scel,
                                                                   const ZetFeedbackMessage *f, ZetAllocator *allocator) {
    if (ZetScelFeedbackMessageConstruct(scel, &f->name, allocator) == nullptr)
        return nullptr;
    // The attributes are set even when there are none, and one bad attribute fails the message.
    if (!SetTranslated<ZetScelProperty>(
            &f->attributes, allocator,
            [&](ZetScelProperty *out, const ZetProperty *p) { return FromProperty(out, p, allocator); },
            [&](const ZetVector_ZetScelProperty *list) { return ZetScelFeedbackMessageSetAttributes(scel, list); })) {
        ZetScelFeedbackMessageDestruct(scel);
        return nullptr;
    }
    return scel;
}

ZetScelMedia *ZetScelMediaConstructFromGeneric(ZetScelMedia *scel, const ZetMedia *m, ZetAllocator *allocator) {
    // RTP payload types have 7 bits, so 127 is the highest. A model value above that is a caller's
    // mistake and is asserted; the same limit on a received description is an ordinary check in
    // ZetMediaConstructFromScel.
    ZET_ASSERT(ZetMediaGetPayloadType(m) < 128);
    if (ZetScelMediaConstruct(scel, m->payloadType, &m->name, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    // The flag separates no bindings from an empty list: an empty list that is present is still
    // written.
    if (m->bindingsPresent) {
        ZetVector<uint32_t> bindings;
        ZetContainers::VectorConstructDefault(&bindings, allocator);
        ok = ZetContainers::VectorReserve(&bindings, ZetVector_ZetIntSize(&m->bindings));
        for (const ZetInt *b = m->bindings.begin; ok && b != m->bindings.end; ++b) {
            // Model and description use different integer types for bindings, so the list is
            // copied element by element instead of being handed over. The reverse direction casts
            // back the same way.
            const uint32_t value = uint32_t(*b);
            ok = ZetContainers::VectorPushBack(&bindings, &value);
        }
        ok = ok && ZetScelMediaSetBindings(scel, &bindings) != nullptr;
        ZetContainers::VectorDestruct(&bindings);
    }
    // Each list is attempted only while ok holds, so after the first failure no further lists are
    // built.
    ok = ok && SetTranslated<ZetScelFeedbackMessage>(
                   &m->feedbackMessages, allocator,
                   [&](ZetScelFeedbackMessage *out, const ZetFeedbackMessage *f) {
                       return ZetScelFeedbackMessageConstructFromGeneric(out, f, allocator) != nullptr;
                   },
                   [&](const ZetVector_ZetScelFeedbackMessage *list) { return ZetScelMediaSetFeedbackMessages(scel, list); });
    ok = ok && SetTranslated<ZetScelProperty>(
                   &m->properties, allocator,
                   [&](ZetScelProperty *out, const ZetProperty *p) { return FromProperty(out, p, allocator); },
                   [&](const ZetVector_ZetScelProperty *list) { return ZetScelMediaSetProperties(scel, list); });
    if (!ok) {
        ZetScelMediaDestruct(scel);
        return nullptr;
    }
    // The scalar fields come after the last failure exit, and their setters' results are not
    // examined. A clock rate of 0 is treated as unknown and left out.
    if (m->clockRate != 0)
        ZetScelMediaSetClockRate(scel, int32_t(m->clockRate));
    // One channel is taken as the default: 0 and 1 write no field, 2 writes channels 2.
    if (m->channels > 1)
        ZetScelMediaSetChannels(scel, m->channels);
    // Uses a flag and not a zero test, because 0 is itself a valid payload type number.
    if (m->aptPresent)
        ZetScelMediaSetApt(scel, m->apt);
    return scel;
}

ZetScelRtpExtensionHeader *ZetScelRtpExtensionHeaderConstructFromGeneric(ZetScelRtpExtensionHeader *scel,
                                                                         const ZetRtpExtensionHeader *h,
                                                                         ZetAllocator *allocator) {
    if (ZetScelRtpExtensionHeaderConstruct(scel, &h->uri, h->id, allocator) == nullptr)
        return nullptr;
    // Values up to SENDONLY pass through with the same number, which requires the description to
    // number directions as the engine does. Anything above falls back to SENDRECV instead of
    // failing the header.
    ZetScelRtpExtensionHeaderSetDirection(scel, h->direction <= ZET_RTP_EXTENSION_DIRECTION_SENDONLY
                                                    ? h->direction
                                                    : uint32_t(ZET_RTP_EXTENSION_DIRECTION_SENDRECV));
    return scel;
}

ZetScelSource *ZetScelSourceConstructFromGeneric(ZetScelSource *scel, const ZetSource *s, ZetAllocator *allocator) {
    // The range test runs before the type is turned into text, so only known media types reach
    // ZetMediaTypeToString.
    if (s->type > ZET_MEDIA_TYPE_MESSAGE ||
        ZetScelSourceConstructCStr(scel, s->id, ZetMediaTypeToString(s->type), allocator) == nullptr)
        return nullptr;
    // The name is written without a presence test, unlike the fields after it.
    bool ok = ZetScelSourceSetName(scel, &s->name) != nullptr;
    // Only a true value is written; a source that is not enabled simply lacks the field.
    if (ok && s->enabled)
        ZetScelSourceSetEnabled(scel, ZET_TRUE);
    // A separate flag marks the secondary id, so an id of 0 that is present is still written.
    if (ok && s->secondaryIdPresent)
        ZetScelSourceSetSecondaryId(scel, s->secondaryId);
    ok = ok && SetTranslated<ZetScelProperty>(
                   &s->properties, allocator,
                   [&](ZetScelProperty *out, const ZetProperty *p) { return FromProperty(out, p, allocator); },
                   [&](const ZetVector_ZetScelProperty *list) { return ZetScelSourceSetProperties(scel, list); });
    if (!ok) {
        ZetScelSourceDestruct(scel);
        return nullptr;
    }
    return scel;
}

ZetScelConnection *ZetScelConnectionConstructFromGeneric(ZetScelConnection *scel, const ZetConnection *c,
                                                         ZetAllocator *allocator) {
    // Two profiles are known to the description, and each model value other than AVPF is written
    // as AVP.
    const uint32_t profile = c->profile == ZET_CONNECTION_PROFILE_AVPF ? ZetScelProfile_AVPF : ZetScelProfile_AVP;
    if (c->mediaType > ZET_MEDIA_TYPE_MESSAGE ||
        ZetScelConnectionConstructCStr(scel, c->id, ZetMediaTypeToString(c->mediaType), profile, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (c->srtp != nullptr) {
        // The SRTP record holds key text, so the local copy is released as soon as the setter has
        // run, before the rest of the connection is built.
        ZetScelSrtp srtp;
        ok = ZetScelSrtpConstructFromGeneric(&srtp, c->srtp, allocator) != nullptr;
        if (ok) {
            ok = ZetScelConnectionSetSrtp(scel, &srtp) != nullptr;
            ZetScelSrtpDestruct(&srtp);
        }
    }
    // Components are written without a presence flag, even as an empty list. The lists below each
    // have a flag and are left out entirely when it is clear.
    ok = ok && SetTranslated<ZetScelComponent>(
                   &c->components, allocator,
                   [&](ZetScelComponent *out, const ZetComponent *e) {
                       return ZetScelComponentConstructFromGeneric(out, e, allocator) != nullptr;
                   },
                   [&](const ZetVector_ZetScelComponent *list) { return ZetScelConnectionSetComponent(scel, list); });
    if (ok && c->receiveMediaPresent)
        ok = SetTranslated<ZetScelMedia>(
            &c->receiveMedia, allocator,
            [&](ZetScelMedia *out, const ZetMedia *m) { return ZetScelMediaConstructFromGeneric(out, m, allocator) != nullptr; },
            [&](const ZetVector_ZetScelMedia *list) { return ZetScelConnectionSetReceiveMedia(scel, list); });
    if (ok && c->feedbackMessagesPresent)
        ok = SetTranslated<ZetScelFeedbackMessage>(
            &c->feedbackMessages, allocator,
            [&](ZetScelFeedbackMessage *out, const ZetFeedbackMessage *f) {
                return ZetScelFeedbackMessageConstructFromGeneric(out, f, allocator) != nullptr;
            },
            [&](const ZetVector_ZetScelFeedbackMessage *list) { return ZetScelConnectionSetFeedbackMessages(scel, list); });
    if (ok && c->extHeadersPresent)
        ok = SetTranslated<ZetScelRtpExtensionHeader>(
            &c->extHeaders, allocator,
            [&](ZetScelRtpExtensionHeader *out, const ZetRtpExtensionHeader *h) {
                return ZetScelRtpExtensionHeaderConstructFromGeneric(out, h, allocator) != nullptr;
            },
            [&](const ZetVector_ZetScelRtpExtensionHeader *list) { return ZetScelConnectionSetExtHeaders(scel, list); });
    // Flags decide here too, so an empty username or password that is present is written and does
    // not turn into a missing one.
    if (ok && c->usernamePresent)
        ok = ZetScelConnectionSetUsername(scel, &c->username) != nullptr;
    if (ok && c->passwordPresent)
        ok = ZetScelConnectionSetPassword(scel, &c->password) != nullptr;
    // Common exit for all failures above; the destruct also releases the lists that were already
    // set.
    if (!ok) {
        ZetScelConnectionDestruct(scel);
        return nullptr;
    }
    return scel;
}

ZetScelCapabilities *ZetScelCapabilitiesConstructFromGeneric(ZetScelCapabilities *scel, const ZetCapabilities *c,
                                                             ZetAllocator *allocator) {
    ZetScelCapabilitiesConstruct(scel, allocator);
    bool ok = true;
    if (c->connectionsPresent)
        ok = SetTranslated<ZetScelConnection>(
            &c->connections, allocator,
            [&](ZetScelConnection *out, const ZetConnection *e) {
                return ZetScelConnectionConstructFromGeneric(out, e, allocator) != nullptr;
            },
            [&](const ZetVector_ZetScelConnection *list) { return ZetScelCapabilitiesSetConnections(scel, list); });
    if (ok && c->sourcesPresent)
        ok = SetTranslated<ZetScelSource>(
            &c->sources, allocator,
            [&](ZetScelSource *out, const ZetSource *s) { return ZetScelSourceConstructFromGeneric(out, s, allocator) != nullptr; },
            [&](const ZetVector_ZetScelSource *list) { return ZetScelCapabilitiesSetSources(scel, list); });
    // An empty extension list has to be left out even when its flag is set:
    // ZetScelExtensionConstruct returns null for a count of 0, and that would fail the whole
    // capabilities record.
    if (ok && c->extensionsPresent && c->extensions.begin != c->extensions.end) {
        // One "body" entry per extension name, with the command "info".
        ZetVector_ZetScelCategory entries;
        ZetVector_ZetScelCategoryConstructDefault(&entries, allocator);
        // Works on the name strings directly, since the model keeps only names: a list of 2 names
        // gives 2 categories, each holding one body whose id is the name.
        ok = AppendTranslated(&entries, &c->extensions, [&](ZetScelCategory *out, const ZetString *name) {
            ZetScelCategoryConstructDefault(out, allocator);
            ZetScelBody body;
            if (ZetScelBodyConstructCStr(&body, "info", ZetStringCStr(name), allocator) == nullptr)
                return false;
            // The body is set into the category first and released afterwards, on both outcomes.
            const bool set = ZetScelCategorySetBody(out, &body) != nullptr;
            ZetScelBodyDestruct(&body);
            return set;
        });
        ZetScelExtension extension;
        // When ok is already false the construct is skipped and extension stays raw storage, which
        // is why only the block below may destruct it.
        ok = ok && ZetScelExtensionConstruct(&extension, entries.begin, ZetVector_ZetScelCategorySize(&entries),
                                             allocator) != nullptr;
        if (ok) {
            ok = ZetScelCapabilitiesSetExtensions(scel, &extension) != nullptr;
            ZetScelExtensionDestruct(&extension);
        }
        // Released on each path, after the extension has taken its own copies of the entries.
        ZetVector_ZetScelCategoryDestruct(&entries);
    }
    if (!ok) {
        ZetScelCapabilitiesDestruct(scel);
        return nullptr;
    }
    // Written even when 0, unlike the optional numbers elsewhere, and only once nothing can fail
    // any more.
    ZetScelCapabilitiesSetBandwidth(scel, c->bandwidth);
    return scel;
}

// ---- Description to model ----

ZetEncryption *ZetEncryptionConstructFromScel(ZetEncryption *e, const ZetScelEncryption *scel,
                                              ZetAllocator *allocator) {
    if (ZetEncryptionConstructFromString(e, &scel->method, allocator) == nullptr)
        return nullptr;
    // The getter returns null for an absent optional field. The field itself is read only after
    // that test, here and throughout this direction.
    if (ZetScelEncryptionGetMode(scel) != nullptr && !ZetEncryptionSetMode(e, &scel->mode)) {
        ZetEncryptionDestruct(e);
        return nullptr;
    }
    // Sets the length in both cases, so a missing field gives a definite 0 instead of whatever
    // construction left.
    ZetEncryptionSetKeyLength(e, ZetScelEncryptionGetKeyLength(scel) != nullptr ? scel->keyLength : 0);
    return e;
}

ZetAuthentication *ZetAuthenticationConstructFromScel(ZetAuthentication *a, const ZetScelAuthentication *scel,
                                                      ZetAllocator *allocator) {
    if (ZetAuthenticationConstructFromString(a, &scel->method, allocator) == nullptr)
        return nullptr;
    // Follows the encryption case: a mode that is present but not accepted fails the record, and
    // the lengths are set last because they cannot fail here.
    if (ZetScelAuthenticationGetMode(scel) != nullptr && !ZetAuthenticationSetMode(a, &scel->mode)) {
        ZetAuthenticationDestruct(a);
        return nullptr;
    }
    ZetAuthenticationSetKeyLength(a, ZetScelAuthenticationGetKeyLength(scel) != nullptr ? scel->keyLength : 0);
    ZetAuthenticationSetTagLength(a, ZetScelAuthenticationGetTagLength(scel) != nullptr ? scel->tagLength : 0);
    return a;
}

// On ZET_FALSE address holds nothing and *defaultAddr is untouched. defaultAddr may be null when
// the caller does not need to know.
ZetBool ZetScelTranslateToTransportAddress(ZetTransportAddress *address, const ZetScelAddress *scel,
                                          ZetTransportManager *manager, ZetAllocator *allocator, ZetBool *defaultAddr) {
    // The address text can only be parsed by a transport, so without a transport name there is
    // nothing to try.
    if (ZetScelAddressGetTransport(scel) == nullptr)
        return ZET_FALSE;
    ZetTransport *transport = ZetTransportManagerGetTransport(manager, ZetStringCStr(&scel->transport));
    // Covers a name the manager does not know as well as a text the transport refuses; in both
    // cases no address exists yet, so the return needs no destruct.
    if (transport == nullptr ||
        ZetTransportAddressConstructFromString(address, transport, ZetStringCStr(&scel->value),
                                               ZetStringLength(&scel->value)) == nullptr)
        return ZET_FALSE;
    bool ok = true;
    if (ZetScelAddressGetFoundation(scel) != nullptr)
        ok = ZetTransportAddressSetFoundation(address, ZetStringCStr(&scel->foundation), allocator);
    if (ok && ZetScelAddressGetPriority(scel) != nullptr)
        ZetTransportAddressSetPriority(address, scel->priority);
    if (ok && ZetScelAddressGetType(scel) != nullptr) {
        uint32_t type = 0;
        // An unknown candidate type text fails the address, mirroring the writer, which refuses a
        // type without a text.
        ok = ZetTransportAddressTypeFromString(ZetStringCStr(&scel->type), &type);
        if (ok)
            ZetTransportAddressSetCandidateType(address, type);
    }
    if (ok && ZetScelAddressGetRelated(scel) != nullptr) {
        ZetSocketAddress related;
        // The related address is parsed into a local first and stored only if the parse succeeded.
        ok = ZetSocketAddressConstructFromString(&related, ZetStringCStr(&scel->related)) != nullptr &&
             ZetTransportAddressSetRelatedAddress(address, &related);
    }
    if (ok && ZetScelAddressGetConnectionMode(scel) != nullptr) {
        const uint32_t mode = EngineConnectionMode(scel->connectionMode);
        // Zero is what EngineConnectionMode gives for an unknown mode, so such a value never
        // reaches the address.
        ok = mode != 0;
        if (ok)
            ZetTransportAddressSetConnectionMode(address, mode);
    }
    if (!ok) {
        ZetTransportAddressDestruct(address);
        return ZET_FALSE;
    }
    if (defaultAddr != nullptr)
        *defaultAddr = ZetScelAddressGetDefaultAddr(scel) != nullptr ? scel->defaultAddr : ZET_FALSE;
    return ZET_TRUE;
}

ZetComponent *ZetComponentConstructFromScel(ZetComponent *c, const ZetScelComponent *scel,
                                            ZetTransportManager *manager, ZetAllocator *allocator) {
    ZET_ASSERT(c);
    const char *typeText = ZetStringCStr(&scel->type);
    uint32_t type;
    // The comparison is exact, including case: "RTP" and "RTCP/AVPF" are accepted, while "rtp" or
    // plain "RTCP" makes the function return null before anything is constructed.
    if (strcmp(typeText, kComponentTypes[ZET_COMPONENT_TYPE_RTP]) == 0)
        type = ZET_COMPONENT_TYPE_RTP;
    else if (strcmp(typeText, kComponentTypes[ZET_COMPONENT_TYPE_RTCP]) == 0)
        type = ZET_COMPONENT_TYPE_RTCP;
    else
        return nullptr;
    if (ZetComponentConstruct(c, type, nullptr, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (ZetScelComponentGetAuthentication(scel) != nullptr) {
        // The component keeps a pointer, so the record needs a block of its own from the allocator
        // and not a local variable.
        ZetAuthentication *a = static_cast<ZetAuthentication *>(ZetAllocatorAllocate(allocator, sizeof *a));
        ok = a != nullptr && ZetAuthenticationConstructFromScel(a, &scel->authentication, allocator) != nullptr;
        // On success the component owns the block, and the destruct of c below has to release it
        // if a later step fails. On failure the construct has already cleaned up after itself, so
        // only the raw block is given back.
        if (ok)
            c->authentication = a;
        else if (a != nullptr)
            ZetAllocatorDeallocate(allocator, a, sizeof *a);
    }
    // Same ownership as for authentication: the pointer is stored only once the record is
    // complete, so c never points to a half-built one.
    if (ok && ZetScelComponentGetEncryption(scel) != nullptr) {
        ZetEncryption *e = static_cast<ZetEncryption *>(ZetAllocatorAllocate(allocator, sizeof *e));
        ok = e != nullptr && ZetEncryptionConstructFromScel(e, &scel->encryption, allocator) != nullptr;
        if (ok)
            c->encryption = e;
        else if (e != nullptr)
            ZetAllocatorDeallocate(allocator, e, sizeof *e);
    }
    if (ok && ZetScelComponentGetAddress(scel) != nullptr) {
        // A candidate that cannot be read (no or unknown transport, bad text) is left out.
        ok = ZetVector_ZetTransportAddressReserve(&c->addresses, ZetVector_ZetScelAddressSize(&scel->address));
        // The loop ends on a failed reserve or append, not on an unreadable candidate. Three
        // candidates of which the second names an unknown transport give the first and third, in
        // that order.
        for (const ZetScelAddress *s = scel->address.begin; ok && s != scel->address.end; ++s) {
            ZetTransportAddress address;
            if (!ZetScelTranslateToTransportAddress(&address, s, manager, allocator))
                continue;
            // The list receives a copy, and the local address is destructed either way.
            ok = ZetVector_ZetTransportAddressPushBack(&c->addresses, &address);
            ZetTransportAddressDestruct(&address);
        }
    }
    if (!ok) {
        ZetComponentDestruct(c);
        return nullptr;
    }
    return c;
}

ZetMasterKey *ZetMasterKeyConstructFromScel(ZetMasterKey *k, const ZetScelMasterKey *scel, ZetAllocator *allocator) {
    // Both decoded buffers last until the function returns, when they are wiped and freed, so the
    // master key must keep its own copy of the bytes.
    const Base64Bytes salt(&scel->salt, allocator);
    const Base64Bytes key(&scel->key, allocator);
    // The decode results are tested first, because bytes may be null and length is meaningful only
    // when ok is true.
    if (!salt.ok || !key.ok ||
        ZetMasterKeyConstruct(k, salt.bytes, uint32_t(salt.length), key.bytes, uint32_t(key.length), allocator) ==
            nullptr)
        return nullptr;
    const ZetScelMasterKeyMki *mki = ZetScelMasterKeyGetMki(scel);
    // The identifier is optional, but one that is present and refused fails the key; k exists by
    // now and so is destructed.
    if (mki != nullptr && !ZetMasterKeySetMki(k, ZetStringCStr(&mki->mki), mki->length)) {
        ZetMasterKeyDestruct(k);
        return nullptr;
    }
    // Missing numbers become 0, the value for which the writer leaves the field out, so both
    // directions agree.
    ZetMasterKeySetKeyDerivationRate(k, ZetScelMasterKeyGetKeyDerivationRate(scel) != nullptr ? scel->keyDerivationRate : 0);
    ZetMasterKeySetReplayWindowSize(k, ZetScelMasterKeyGetReplayWindowSize(scel) != nullptr ? scel->replayWindowSize : 0);
    ZetMasterKeySetLifeTime(k, ZetScelMasterKeyGetLifeTime(scel) != nullptr ? scel->lifeTime : 0);
    return k;
}

ZetSrtp *ZetSrtpConstructFromScel(ZetSrtp *s, const ZetScelSrtp *scel, ZetAllocator *allocator) {
    if (ZetSrtpConstruct(s, allocator) == nullptr)
        return nullptr;
    // Keys go straight into the model's list, so s must be constructed first. AppendTranslated
    // removes the keys it added on failure, and s is then destructed as well.
    if (!AppendTranslated(&s->keys, &scel->keys, [&](ZetMasterKey *out, const ZetScelMasterKey *k) {
            return ZetMasterKeyConstructFromScel(out, k, allocator) != nullptr;
        })) {
        ZetSrtpDestruct(s);
        return nullptr;
    }
    // Checked after all keys are in, so the result covers the complete set. A base64 text can
    // decode correctly and still have a length that is refused here.
    if (!ZetSrtpIsValid(s)) {
        // The lengths only: key material never reaches a log.
        ZET_LOG_ERROR(Category(), "Refused SRTP parameters: %u key(s); a key must be 16 or 32 bytes with a 14-byte salt",
                      ZetSrtpGetNumKeys(s));
        ZetSrtpDestruct(s);
        return nullptr;
    }
    return s;
}

ZetFeedbackMessage *ZetFeedbackMessageConstructFromScel(ZetFeedbackMessage *f, const ZetScelFeedbackMessage *scel,
                                                        ZetAllocator *allocator) {
    if (ZetFeedbackMessageConstruct(f, ZetStringCStr(&scel->name), allocator) == nullptr)
        return nullptr;
    // ToProperty fits without a lambda, as it needs no allocator from this function.
    if (!AppendTranslated(&f->attributes, &scel->attributes, ToProperty)) {
        ZetFeedbackMessageDestruct(f);
        return nullptr;
    }
    return f;
}

ZetMedia *ZetMediaConstructFromScel(ZetMedia *m, const ZetScelMedia *scel, ZetAllocator *allocator) {
    ZET_ASSERT(m);
    // Tested before the media is constructed: 127 is accepted, 128 is refused with a log entry.
    // This keeps the assertion in the writing direction true for media that came from a
    // description.
    if (scel->id >= 128) {
        ZET_LOG_ERROR(Category(), "Refused media format %s with payload type %u", ZetStringCStr(&scel->name), scel->id);
        return nullptr;
    }
    if (ZetMediaConstruct(m, scel->id, ZetStringCStr(&scel->name), allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (ZetScelMediaGetBindings(scel) != nullptr) {
        // Reserved for the whole list, so a lack of memory shows up before the first value is
        // copied.
        ok = ZetVector_ZetIntReserve(&m->bindings, ZetContainers::VectorSize(&scel->bindings));
        for (const uint32_t *b = scel->bindings.begin; ok && b != scel->bindings.end; ++b) {
            const ZetInt value = ZetInt(*b);
            ok = ZetVector_ZetIntPushBack(&m->bindings, &value);
        }
        // Set even when the copy failed, which does not matter because m is then destructed below.
        // An empty list in the description counts as present.
        m->bindingsPresent = ZET_TRUE;
    }
    // Feedback messages and properties are read without a presence test; an empty list adds
    // nothing and succeeds.
    ok = ok && AppendTranslated(&m->feedbackMessages, &scel->feedbackMessages,
                                [&](ZetFeedbackMessage *out, const ZetScelFeedbackMessage *f) {
                                    return ZetFeedbackMessageConstructFromScel(out, f, allocator) != nullptr;
                                });
    ok = ok && AppendTranslated(&m->properties, &scel->properties, ToProperty);
    if (!ok) {
        ZetMediaDestruct(m);
        return nullptr;
    }
    // A missing clock rate or channel count leaves the value ZetMediaConstruct gave, unlike the
    // records above, where a missing number is set to 0.
    if (ZetScelMediaGetClockRate(scel) != nullptr)
        m->clockRate = uint32_t(scel->clockRate);
    if (ZetScelMediaGetChannels(scel) != nullptr)
        m->channels = scel->channels;
    // The value and its flag must be set together, since the writer looks only at the flag.
    if (ZetScelMediaGetApt(scel) != nullptr) {
        m->apt = scel->apt;
        m->aptPresent = ZET_TRUE;
    }
    return m;
}

ZetRtpExtensionHeader *ZetRtpExtensionHeaderConstructFromScel(ZetRtpExtensionHeader *h,
                                                              const ZetScelRtpExtensionHeader *scel,
                                                              ZetAllocator *allocator) {
    // Id and URI are required; the direction is optional and cannot fail, because an out-of-range
    // value becomes SENDRECV, as in the writing direction.
    if (ZetRtpExtensionHeaderConstruct(h, ZetStringCStr(&scel->uri), scel->id, allocator) == nullptr)
        return nullptr;
    // Without "direction" the header stays inactive, as constructed.
    if (ZetScelRtpExtensionHeaderGetDirection(scel) != nullptr)
        ZetRtpExtensionHeaderSetDirection(h, scel->direction <= ZET_RTP_EXTENSION_DIRECTION_SENDONLY
                                                 ? scel->direction
                                                 : uint32_t(ZET_RTP_EXTENSION_DIRECTION_SENDRECV));
    return h;
}

ZetSource *ZetSourceConstructFromScel(ZetSource *s, const ZetScelSource *scel, ZetAllocator *allocator) {
    ZetMediaType type;
    // The text must name a known media type; type is filled by the left operand and used only if
    // that succeeded.
    if (!ZetMediaTypeFromString(ZetStringCStr(&scel->type), &type) ||
        ZetSourceConstruct(s, type, scel->id, allocator) == nullptr)
        return nullptr;
    // A missing name is accepted and leaves the constructed one; only a failed copy counts as an
    // error.
    bool ok = ZetScelSourceGetName(scel) == nullptr || ZetStringAssign(&s->name, &scel->name) != nullptr;
    // These plain assignments run even if the name failed. They own nothing, and ok is tested
    // before s is returned.
    if (ZetScelSourceGetEnabled(scel) != nullptr)
        s->enabled = scel->enabled;
    if (ZetScelSourceGetSecondaryId(scel) != nullptr) {
        s->secondaryId = scel->secondaryId;
        s->secondaryIdPresent = ZET_TRUE;
    }
    // Placed after ok so that a failed name skips the list.
    ok = ok && AppendTranslated(&s->properties, &scel->properties, ToProperty);
    if (!ok) {
        ZetSourceDestruct(s);
        return nullptr;
    }
    return s;
}

ZetConnection *ZetConnectionConstructFromScel(ZetConnection *c, const ZetScelConnection *scel,
                                              ZetTransportManager *manager, ZetAllocator *allocator) {
    ZetMediaType type;
    // The media type is resolved first because construction needs it, and an unknown text returns
    // before c exists.
    if (!ZetMediaTypeFromString(ZetStringCStr(&scel->type), &type))
        return nullptr;
    // Each value other than AVPF, including one not known here, is read as AVP, the same choice as
    // in the writing direction.
    const uint32_t profile =
        scel->profile == ZetScelProfile_AVPF ? ZET_CONNECTION_PROFILE_AVPF : ZET_CONNECTION_PROFILE_AVP;
    if (ZetConnectionConstruct(c, scel->id, type, profile, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (ZetScelConnectionGetSrtp(scel) != nullptr) {
        ZetSrtp srtp;
        // Refused SRTP parameters fail the whole connection; it is not set up without them.
        ok = ZetSrtpConstructFromScel(&srtp, &scel->srtp, allocator) != nullptr;
        if (ok) {
            ok = ZetConnectionSetSrtp(c, &srtp) != nullptr;
            ZetSrtpDestruct(&srtp);
        }
    }
    // The transport manager is passed down because each candidate address in a component has to
    // look up its transport there.
    ok = ok && AppendTranslated(&c->components, &scel->component, [&](ZetComponent *out, const ZetScelComponent *s) {
             return ZetComponentConstructFromScel(out, s, manager, allocator) != nullptr;
         });
    // The presence flag is kept apart from the list, so a list that is present but empty stays
    // distinct from a missing one when the model is written back.
    if (ok && ZetScelConnectionGetReceiveMedia(scel) != nullptr) {
        ok = AppendTranslated(&c->receiveMedia, &scel->receiveMedia, [&](ZetMedia *out, const ZetScelMedia *s) {
            return ZetMediaConstructFromScel(out, s, allocator) != nullptr;
        });
        // The flag is set before ok is looked at again, which is harmless since a failed c is
        // destructed and not returned.
        c->receiveMediaPresent = ZET_TRUE;
    }
    if (ok && ZetScelConnectionGetFeedbackMessages(scel) != nullptr) {
        ok = AppendTranslated(&c->feedbackMessages, &scel->feedbackMessages,
                              [&](ZetFeedbackMessage *out, const ZetScelFeedbackMessage *s) {
                                  return ZetFeedbackMessageConstructFromScel(out, s, allocator) != nullptr;
                              });
        c->feedbackMessagesPresent = ZET_TRUE;
    }
    if (ok && ZetScelConnectionGetExtHeaders(scel) != nullptr) {
        ok = AppendTranslated(&c->extHeaders, &scel->extHeaders,
                              [&](ZetRtpExtensionHeader *out, const ZetScelRtpExtensionHeader *s) {
                                  return ZetRtpExtensionHeaderConstructFromScel(out, s, allocator) != nullptr;
                              });
        c->extHeadersPresent = ZET_TRUE;
    }
    // An empty string that is present sets the flag as well, matching the writer, which tests the
    // flag and not the text.
    if (ok && ZetScelConnectionGetUsername(scel) != nullptr) {
        ok = ZetStringAssign(&c->username, &scel->username) != nullptr;
        c->usernamePresent = ZET_TRUE;
    }
    if (ok && ZetScelConnectionGetPassword(scel) != nullptr) {
        ok = ZetStringAssign(&c->password, &scel->password) != nullptr;
        c->passwordPresent = ZET_TRUE;
    }
    // Single cleanup for all steps after construction; it releases the components and lists
    // already filled.
    if (!ok) {
        ZetConnectionDestruct(c);
        return nullptr;
    }
    return c;
}

ZetCapabilities *ZetCapabilitiesConstructFromScel(ZetCapabilities *c, const ZetScelCapabilities *scel,
                                                  ZetTransportManager *manager, ZetAllocator *allocator) {
    ZetCapabilitiesConstructDefault(c, allocator);
    bool ok = true;
    if (ZetScelCapabilitiesGetConnections(scel) != nullptr) {
        // One connection that cannot be translated fails the whole record; unlike candidate
        // addresses, connections are not skipped.
        ok = AppendTranslated(&c->connections, &scel->connections, [&](ZetConnection *out, const ZetScelConnection *s) {
            return ZetConnectionConstructFromScel(out, s, manager, allocator) != nullptr;
        });
        c->connectionsPresent = ZET_TRUE;
    }
    ok = ok && AppendTranslated(&c->sources, &scel->sources, [&](ZetSource *out, const ZetScelSource *s) {
             return ZetSourceConstructFromScel(out, s, allocator) != nullptr;
         });
    // Set without testing the description, so writing this model back gives a source list,
    // possibly an empty one.
    c->sourcesPresent = ZET_TRUE;
    const ZetScelExtension *extension = ZetScelCapabilitiesGetExtensions(scel);
    if (ok && extension != nullptr) {
        // Only "body" entries carry a name; the other kinds are passed over unread.
        ok = ZetVector_ZetStringReserve(&c->extensions, ZetVector_ZetScelCategorySize(&extension->category));
        // The reserve is for all entries, while only some may give a name: 4 entries of which 3
        // have a body give 3 names.
        for (const ZetScelCategory *e = extension->category.begin; ok && e != extension->category.end; ++e) {
            const ZetScelBody *body = ZetScelCategoryGetBody(e);
            // The name is the body's id. Its command is not checked, although the writer always
            // uses "info".
            if (body != nullptr)
                ok = ZetVector_ZetStringPushBack(&c->extensions, &body->id);
        }
        // Present even if no entry had a body; the writer then finds the list empty and leaves the
        // extension out.
        c->extensionsPresent = ZET_TRUE;
    }
    if (!ok) {
        ZetCapabilitiesDestruct(c);
        return nullptr;
    }
    c->bandwidth = ZetScelCapabilitiesGetBandwidth(scel) != nullptr ? scel->bandwidth : 0;
    // Set last, so a record is marked valid only after each part has been translated.
    c->valid = ZET_TRUE;
    return c;
}
