// Translation between the session model (ZetCapabilities and its records) and
// the capability description records (ZetScel*), both ways. Stateless, no locks.
// What arrives from a peer is checked on the way in: a record that would crash
// or corrupt later (bad keys, payload types of 128 and more) is refused whole.
#pragma once

#include "Signaling/ZetCapabilities.h"
#include "Signaling/ZetScelExtension.h"

// Every translation fills caller storage and returns it (or ZET_TRUE); on failure
// it returns null (ZET_FALSE) holding nothing.

// Model to description.
ZetScelCapabilities *ZetScelCapabilitiesConstructFromGeneric(ZetScelCapabilities *scel, const ZetCapabilities *c,
                                                             ZetAllocator *allocator);
ZetScelConnection *ZetScelConnectionConstructFromGeneric(ZetScelConnection *scel, const ZetConnection *c,
                                                         ZetAllocator *allocator);
// Asserts "c".
ZetScelComponent *ZetScelComponentConstructFromGeneric(ZetScelComponent *scel, const ZetComponent *c,
                                                       ZetAllocator *allocator);
ZetBool ZetScelTranslateFromTransportAddress(ZetScelAddress *scel, const ZetTransportAddress *address,
                                             ZetAllocator *allocator);
ZetScelEncryption *ZetScelEncryptionConstructFromGeneric(ZetScelEncryption *scel, const ZetEncryption *e,
                                                         ZetAllocator *allocator);
ZetScelAuthentication *ZetScelAuthenticationConstructFromGeneric(ZetScelAuthentication *scel,
                                                                 const ZetAuthentication *a, ZetAllocator *allocator);
ZetScelSrtp *ZetScelSrtpConstructFromGeneric(ZetScelSrtp *scel, const ZetSrtp *s, ZetAllocator *allocator);
// Salt and key in base64.
ZetScelMasterKey *ZetScelMasterKeyConstructFromGeneric(ZetScelMasterKey *scel, const ZetMasterKey *k,
                                                       ZetAllocator *allocator);
// Asserts "ZetMediaGetPayloadType(m) < 128".
ZetScelMedia *ZetScelMediaConstructFromGeneric(ZetScelMedia *scel, const ZetMedia *m, ZetAllocator *allocator);
ZetScelFeedbackMessage *ZetScelFeedbackMessageConstructFromGeneric(ZetScelFeedbackMessage *scel,
                                                                   const ZetFeedbackMessage *f, ZetAllocator *allocator);
ZetScelRtpExtensionHeader *ZetScelRtpExtensionHeaderConstructFromGeneric(ZetScelRtpExtensionHeader *scel,
                                                                         const ZetRtpExtensionHeader *h,
                                                                         ZetAllocator *allocator);
ZetScelSource *ZetScelSourceConstructFromGeneric(ZetScelSource *scel, const ZetSource *s, ZetAllocator *allocator);

// Description to model. Candidates are looked up by transport name in the manager.
ZetCapabilities *ZetCapabilitiesConstructFromScel(ZetCapabilities *c, const ZetScelCapabilities *scel,
                                                  ZetTransportManager *manager, ZetAllocator *allocator);
ZetConnection *ZetConnectionConstructFromScel(ZetConnection *c, const ZetScelConnection *scel,
                                              ZetTransportManager *manager, ZetAllocator *allocator);
// Asserts "c".
ZetComponent *ZetComponentConstructFromScel(ZetComponent *c, const ZetScelComponent *scel,
                                            ZetTransportManager *manager, ZetAllocator *allocator);
// The default-candidate bit belongs to ICE and is never set from a peer's
// text; the peer's "defaultAddr" goes to defaultAddr when that is given.
ZetBool ZetScelTranslateToTransportAddress(ZetTransportAddress *address, const ZetScelAddress *scel,
                                          ZetTransportManager *manager, ZetAllocator *allocator,
                                          ZetBool *defaultAddr = nullptr);
ZetEncryption *ZetEncryptionConstructFromScel(ZetEncryption *e, const ZetScelEncryption *scel,
                                              ZetAllocator *allocator);
ZetAuthentication *ZetAuthenticationConstructFromScel(ZetAuthentication *a, const ZetScelAuthentication *scel,
                                                      ZetAllocator *allocator);
// Refused (logged, never with key material) unless ZetSrtpIsValid holds.
ZetSrtp *ZetSrtpConstructFromScel(ZetSrtp *s, const ZetScelSrtp *scel, ZetAllocator *allocator);
// Base64 salt and key of any decoded length; the lengths are checked per SRTP record.
ZetMasterKey *ZetMasterKeyConstructFromScel(ZetMasterKey *k, const ZetScelMasterKey *scel, ZetAllocator *allocator);
// Asserts "m"; refuses payload types of 128 and more.
ZetMedia *ZetMediaConstructFromScel(ZetMedia *m, const ZetScelMedia *scel, ZetAllocator *allocator);
ZetFeedbackMessage *ZetFeedbackMessageConstructFromScel(ZetFeedbackMessage *f, const ZetScelFeedbackMessage *scel,
                                                        ZetAllocator *allocator);
ZetRtpExtensionHeader *ZetRtpExtensionHeaderConstructFromScel(ZetRtpExtensionHeader *h,
                                                              const ZetScelRtpExtensionHeader *scel,
                                                              ZetAllocator *allocator);
ZetSource *ZetSourceConstructFromScel(ZetSource *s, const ZetScelSource *scel, ZetAllocator *allocator);
