// Media connections of a session: ICE components with their SRTP crypto
// parameters, SRTP master keys, RTP header extensions with their negotiation,
// and the connection that holds them. Owned sub-records (a component's
// security records, a connection's SRTP record) live in blocks of the owner's
// allocator and go back to it. Plain values without locks.
#pragma once

#include "Signaling/ZetMedia.h"
#include "transport/ZetTransportAddress.h"

enum : uint32_t {
    ZET_COMPONENT_TYPE_RTP = 0,
    ZET_COMPONENT_TYPE_RTCP = 1,
};
enum : uint32_t {
    ZET_CONNECTION_PROFILE_AVP = 1,
    ZET_CONNECTION_PROFILE_AVPF = 2, // the only value that means AVPF
};
enum : uint32_t {
    ZET_RTP_EXTENSION_DIRECTION_SENDRECV = 0,
    ZET_RTP_EXTENSION_DIRECTION_INACTIVE = 1,
    ZET_RTP_EXTENSION_DIRECTION_RECVONLY = 2,
    ZET_RTP_EXTENSION_DIRECTION_SENDONLY = 3,
};
// Master key sizes accepted from outside input.
#define ZET_MASTER_KEY_SALT_LENGTH 14u
#define ZET_MASTER_KEY_LENGTH_128 16u
#define ZET_MASTER_KEY_LENGTH_256 32u

typedef struct ZetEncryption {
    ZetString method; // "AES"
    ZetString mode;   // "CM"; meaningful when modePresent
    ZetBool modePresent;
    uint32_t keyLength; // bits
    ZetAllocator *allocator;
} ZetEncryption;

typedef struct ZetAuthentication {
    ZetString method; // "SHA-1"
    ZetString mode;   // "HMAC"; meaningful when modePresent
    uint32_t keyLength; // bits
    uint32_t tagLength; // bits
    ZetBool modePresent;
    ZetAllocator *allocator;
} ZetAuthentication;

typedef struct ZetComponent {
    uint32_t type; // ZET_COMPONENT_TYPE_*
    ZetAuthentication *authentication; // owned, may be null
    ZetEncryption *encryption;         // owned, may be null
    ZetVector_ZetTransportAddress addresses;
    ZetAllocator *allocator;
} ZetComponent;

typedef struct ZetMasterKey {
    ZetString salt; // bytes
    uint32_t saltLength; // always the salt's length
    ZetString key; // bytes
    uint32_t keyLength; // always the key's length
    uint32_t keyDerivationRate; // 0: not given
    ZetBool mkiPresent;
    ZetString mki;
    uint32_t mkiLength; // bytes in protected packets
    uint32_t replayWindowSize; // 0: not given
    uint32_t lifeTime; // 0: not given
    ZetAllocator *allocator;
} ZetMasterKey;

typedef struct ZetRtpExtensionHeader {
    ZetString uri; // compared ASCII case-insensitively
    uint32_t id;
    uint32_t direction; // ZET_RTP_EXTENSION_DIRECTION_*
} ZetRtpExtensionHeader;

// Encryption and authentication: empty mode, lengths 0.
ZetEncryption *ZetEncryptionConstruct(ZetEncryption *e, const char *method, ZetAllocator *allocator);
ZetEncryption *ZetEncryptionConstructFromString(ZetEncryption *e, const ZetString *method, ZetAllocator *allocator);
ZetEncryption *ZetEncryptionConstructCopy(ZetEncryption *dst, const ZetEncryption *src);
ZetEncryption *ZetEncryptionAssign(ZetEncryption *dst, const ZetEncryption *src);
void ZetEncryptionDestruct(ZetEncryption *e);
ZetBool ZetEncryptionSetMethod(ZetEncryption *e, const ZetString *method);
ZetBool ZetEncryptionSetMethodCStr(ZetEncryption *e, const char *method);
// Replace the mode and set modePresent; false, unchanged, when the copy fails.
ZetBool ZetEncryptionSetMode(ZetEncryption *e, const ZetString *mode);
ZetBool ZetEncryptionSetModeCStr(ZetEncryption *e, const char *mode);
ZetBool ZetEncryptionSetKeyLength(ZetEncryption *e, uint32_t bits);
const ZetString *ZetEncryptionGetMethod(const ZetEncryption *e);
const char *ZetEncryptionGetMethodCStr(const ZetEncryption *e);
// Null when modePresent is clear.
const ZetString *ZetEncryptionGetMode(const ZetEncryption *e);
const char *ZetEncryptionGetModeCStr(const ZetEncryption *e);
uint32_t ZetEncryptionGetKeyLength(const ZetEncryption *e);

ZetAuthentication *ZetAuthenticationConstruct(ZetAuthentication *a, const char *method, ZetAllocator *allocator);
ZetAuthentication *ZetAuthenticationConstructFromString(ZetAuthentication *a, const ZetString *method,
                                                        ZetAllocator *allocator);
ZetAuthentication *ZetAuthenticationConstructCopy(ZetAuthentication *dst, const ZetAuthentication *src);
ZetAuthentication *ZetAuthenticationAssign(ZetAuthentication *dst, const ZetAuthentication *src);
void ZetAuthenticationDestruct(ZetAuthentication *a);
ZetBool ZetAuthenticationSetMethod(ZetAuthentication *a, const ZetString *method);
ZetBool ZetAuthenticationSetMethodCStr(ZetAuthentication *a, const char *method);
ZetBool ZetAuthenticationSetMode(ZetAuthentication *a, const ZetString *mode);
ZetBool ZetAuthenticationSetModeCStr(ZetAuthentication *a, const char *mode);
ZetBool ZetAuthenticationSetKeyLength(ZetAuthentication *a, uint32_t bits);
ZetBool ZetAuthenticationSetTagLength(ZetAuthentication *a, uint32_t bits);
const ZetString *ZetAuthenticationGetMethod(const ZetAuthentication *a);
const char *ZetAuthenticationGetMethodCStr(const ZetAuthentication *a);
// Unlike encryption, the mode ("" when empty) whatever modePresent says.
const ZetString *ZetAuthenticationGetMode(const ZetAuthentication *a);
const char *ZetAuthenticationGetModeCStr(const ZetAuthentication *a);
uint32_t ZetAuthenticationGetKeyLength(const ZetAuthentication *a);
uint32_t ZetAuthenticationGetTagLength(const ZetAuthentication *a);

// Component: no security records; the addresses copied from `addresses` or empty.
ZetComponent *ZetComponentConstruct(ZetComponent *c, uint32_t type, const ZetVector_ZetTransportAddress *addresses,
                                    ZetAllocator *allocator);
ZetComponent *ZetComponentConstructCopy(ZetComponent *dst, const ZetComponent *src);
ZetComponent *ZetComponentAssign(ZetComponent *dst, const ZetComponent *src);
void ZetComponentDestruct(ZetComponent *c);
// Type and address lists (ZetVector_ZetTransportAddressEqual); security records take no part.
ZetBool ZetComponentEqual(const ZetComponent *a, const ZetComponent *b);
uint32_t ZetComponentGetType(const ZetComponent *c);
ZetBool ZetComponentSetType(ZetComponent *c, uint32_t type);
ZetBool ZetComponentSetAddresses(ZetComponent *c, const ZetVector_ZetTransportAddress *addresses);
ZetBool ZetComponentAddAddress(ZetComponent *c, const ZetTransportAddress *address);
// Makes the record on first use, replaces the method, replaces the mode when
// one is given (null keeps it) and stores the lengths. True only when the
// method and the given mode were stored; a record that cannot be made leaves
// the component unchanged.
ZetBool ZetComponentSetEncryption(ZetComponent *c, const char *method, const char *mode, uint32_t keyLength);
ZetBool ZetComponentSetEncryptionFromStrings(ZetComponent *c, const ZetString *method, const ZetString *mode,
                                             uint32_t keyLength);
ZetBool ZetComponentSetAuthentication(ZetComponent *c, const char *method, const char *mode, uint32_t keyLength,
                                      uint32_t tagLength);
ZetBool ZetComponentSetAuthenticationFromStrings(ZetComponent *c, const ZetString *method, const ZetString *mode,
                                                 uint32_t keyLength, uint32_t tagLength);
ZetEncryption *ZetComponentGetEncryption(const ZetComponent *c);
ZetAuthentication *ZetComponentGetAuthentication(const ZetComponent *c);
// Null without the record.
const char *ZetComponentGetEncryptionMethodCStr(const ZetComponent *c);
const char *ZetComponentGetAuthenticationMethodCStr(const ZetComponent *c);
// Null without the record or, for encryption, without a mode.
const ZetString *ZetComponentGetEncryptionMode(const ZetComponent *c);
const char *ZetComponentGetEncryptionModeCStr(const ZetComponent *c);
const ZetString *ZetComponentGetAuthenticationMode(const ZetComponent *c);
const char *ZetComponentGetAuthenticationModeCStr(const ZetComponent *c);
// 0 without the record.
uint32_t ZetComponentGetEncryptionKeyLength(const ZetComponent *c);
uint32_t ZetComponentGetAuthenticationKeyLength(const ZetComponent *c);
uint32_t ZetComponentGetAuthenticationTagLength(const ZetComponent *c);

ZET_SESSION_ELEMENT(ZetComponent, ZetComponentEqual, ZetSession::Unordered<ZetComponent>);
ZET_DECLARE_CHECKED_VECTOR(ZetComponent);

// Master key: copies the bytes; no MKI, rates and lifetime 0.
ZetMasterKey *ZetMasterKeyConstruct(ZetMasterKey *k, const void *salt, uint32_t saltLength, const void *key,
                                    uint32_t keyLength, ZetAllocator *allocator);
ZetMasterKey *ZetMasterKeyConstructCopy(ZetMasterKey *dst, const ZetMasterKey *src);
ZetMasterKey *ZetMasterKeyAssign(ZetMasterKey *dst, const ZetMasterKey *src);
void ZetMasterKeyDestruct(ZetMasterKey *k);
// Salts and keys equal byte for byte; nothing else takes part.
ZetBool ZetMasterKeyEqual(const ZetMasterKey *a, const ZetMasterKey *b);
// Key of 16 or 32 bytes and salt of 14: what a key from outside input must be.
ZetBool ZetMasterKeyIsValid(const ZetMasterKey *k);
ZetBool ZetMasterKeySetSalt(ZetMasterKey *k, const void *bytes, uint32_t length);
ZetBool ZetMasterKeySetKey(ZetMasterKey *k, const void *bytes, uint32_t length);
const uint8_t *ZetMasterKeyGetSalt(const ZetMasterKey *k);
const uint8_t *ZetMasterKeyGetKey(const ZetMasterKey *k);
uint32_t ZetMasterKeyGetSaltLength(const ZetMasterKey *k);
uint32_t ZetMasterKeyGetKeyLength(const ZetMasterKey *k);
// Stores the text, then the length and mkiPresent; false, unchanged, when the text cannot be stored.
ZetBool ZetMasterKeySetMki(ZetMasterKey *k, const char *mki, uint32_t mkiLength);
// Null / 0 when mkiPresent is clear.
const ZetString *ZetMasterKeyGetMki(const ZetMasterKey *k);
const char *ZetMasterKeyGetMkiCStr(const ZetMasterKey *k);
uint32_t ZetMasterKeyGetMkiLength(const ZetMasterKey *k);
ZetBool ZetMasterKeySetKeyDerivationRate(ZetMasterKey *k, uint32_t rate);
uint32_t ZetMasterKeyGetKeyDerivationRate(const ZetMasterKey *k);
ZetBool ZetMasterKeySetReplayWindowSize(ZetMasterKey *k, uint32_t size);
uint32_t ZetMasterKeyGetReplayWindowSize(const ZetMasterKey *k);
ZetBool ZetMasterKeySetLifeTime(ZetMasterKey *k, uint32_t lifeTime);
uint32_t ZetMasterKeyGetLifeTime(const ZetMasterKey *k);

ZET_SESSION_ELEMENT(ZetMasterKey, ZetMasterKeyEqual, ZetSession::Unordered<ZetMasterKey>);
ZET_DECLARE_CHECKED_VECTOR(ZetMasterKey);

typedef struct ZetSrtp {
    ZetVector_ZetMasterKey keys; // the first is the one in use
    ZetAllocator *allocator;
} ZetSrtp;

ZetSrtp *ZetSrtpConstruct(ZetSrtp *s, ZetAllocator *allocator);
ZetSrtp *ZetSrtpConstructCopy(ZetSrtp *dst, const ZetSrtp *src);
ZetSrtp *ZetSrtpAssign(ZetSrtp *dst, const ZetSrtp *src);
void ZetSrtpDestruct(ZetSrtp *s);
ZetBool ZetSrtpAddKey(ZetSrtp *s, const ZetMasterKey *key);
const ZetVector_ZetMasterKey *ZetSrtpGetKeys(const ZetSrtp *s);
uint32_t ZetSrtpGetNumKeys(const ZetSrtp *s);
// index below ZetSrtpGetNumKeys (asserted).
ZetMasterKey *ZetSrtpGetKey(const ZetSrtp *s, uint32_t index);
// At least one key and every key valid (ZetMasterKeyIsValid): what SRTP
// parameters from outside input must be.
ZetBool ZetSrtpIsValid(const ZetSrtp *s);

// Header extension: direction inactive.
ZetRtpExtensionHeader *ZetRtpExtensionHeaderConstruct(ZetRtpExtensionHeader *h, const char *uri, uint32_t id,
                                                      ZetAllocator *allocator);
ZetRtpExtensionHeader *ZetRtpExtensionHeaderConstructCopy(ZetRtpExtensionHeader *dst,
                                                          const ZetRtpExtensionHeader *src);
ZetRtpExtensionHeader *ZetRtpExtensionHeaderAssign(ZetRtpExtensionHeader *dst, const ZetRtpExtensionHeader *src);
void ZetRtpExtensionHeaderDestruct(ZetRtpExtensionHeader *h);
// URIs equal ASCII case-insensitively, ids and directions equal.
ZetBool ZetRtpExtensionHeaderEqual(const ZetRtpExtensionHeader *a, const ZetRtpExtensionHeader *b);
ZetBool ZetRtpExtensionHeaderSetDirection(ZetRtpExtensionHeader *h, uint32_t direction);
uint32_t ZetRtpExtensionHeaderGetDirection(const ZetRtpExtensionHeader *h);

ZET_SESSION_ELEMENT(ZetRtpExtensionHeader, ZetRtpExtensionHeaderEqual,
                    ZetSession::Unordered<ZetRtpExtensionHeader>);
ZET_DECLARE_CHECKED_VECTOR(ZetRtpExtensionHeader);
// Some entry's URI equals the header's, ASCII case-insensitively.
ZetBool ZetVector_ZetRtpExtensionHeaderContainsUri(const ZetVector_ZetRtpExtensionHeader *supported,
                                                   const ZetRtpExtensionHeader *header);
// Keeps, in order, the peer's extensions whose URIs are supported, with the
// peer's id and the direction mirrored (recvonly <-> sendonly); erases the others.
void ZetVector_ZetRtpExtensionHeaderNegotiate(ZetVector_ZetRtpExtensionHeader *list,
                                              const ZetVector_ZetRtpExtensionHeader *supported);

typedef struct ZetConnection {
    uint32_t id;
    ZetMediaType mediaType;
    ZetString username; // ICE ufrag; meaningful when usernamePresent
    ZetString password; // meaningful when passwordPresent
    ZetBool lite;
    uint32_t profile; // ZET_CONNECTION_PROFILE_*
    ZetVector_ZetComponent components;
    ZetVector_ZetMedia receiveMedia;                 // meaningful when receiveMediaPresent
    ZetVector_ZetFeedbackMessage feedbackMessages;   // meaningful when feedbackMessagesPresent
    ZetVector_ZetRtpExtensionHeader extHeaders;      // meaningful when extHeadersPresent
    ZetSrtp *srtp; // owned, null until master keys are set
    ZetBool extHeadersAllowed;
    ZetBool extHeadersPresent;
    ZetBool feedbackMessagesPresent;
    ZetBool receiveMediaPresent;
    ZetBool usernamePresent;
    ZetBool passwordPresent;
    ZetAllocator *allocator;
} ZetConnection;

// Empty strings and lists, no SRTP record, extHeadersAllowed set, nothing present.
ZetConnection *ZetConnectionConstruct(ZetConnection *c, uint32_t id, ZetMediaType mediaType, uint32_t profile,
                                      ZetAllocator *allocator);
ZetConnection *ZetConnectionConstructCopy(ZetConnection *dst, const ZetConnection *src);
ZetConnection *ZetConnectionAssign(ZetConnection *dst, const ZetConnection *src);
void ZetConnectionDestruct(ZetConnection *c);
// Scalars, flags, strings and every list but the SRTP keys.
ZetBool ZetConnectionEqual(const ZetConnection *a, const ZetConnection *b);
// The first component of the type, or null.
ZetComponent *ZetConnectionFindComponent(const ZetConnection *c, uint32_t type);
ZetSrtp *ZetConnectionGetSrtp(const ZetConnection *c);
// Copies srtp into the connection's own record; returns srtp, or null leaving
// the connection without an SRTP record.
const ZetSrtp *ZetConnectionSetSrtp(ZetConnection *c, const ZetSrtp *srtp);
// List setters replace the whole list; on failure (false) it is unchanged.
ZetBool ZetConnectionSetComponents(ZetConnection *c, const ZetVector_ZetComponent *components);
ZetBool ZetConnectionAddComponent(ZetConnection *c, const ZetComponent *component);
ZetBool ZetConnectionClearComponents(ZetConnection *c);
// These also set the list's present flag.
ZetBool ZetConnectionSetReceiveMedia(ZetConnection *c, const ZetVector_ZetMedia *formats);
ZetBool ZetConnectionSetFeedbackMessages(ZetConnection *c, const ZetVector_ZetFeedbackMessage *messages);
ZetBool ZetConnectionSetExtHeaders(ZetConnection *c, const ZetVector_ZetRtpExtensionHeader *headers);

ZET_SESSION_ELEMENT(ZetConnection, ZetConnectionEqual, ZetSession::Unordered<ZetConnection>);
ZET_DECLARE_CHECKED_VECTOR(ZetConnection);
