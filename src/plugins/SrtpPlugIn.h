// The SRTP plug-in: the engine's SrtpFactory and SrtpSession (Rtp/ZetRtpSession.h)
// over libsrtp2, one transmit and one receive libsrtp session per SrtpSession.
// At module start the kernel's AES counter mode (cipher ids 1 and 5) and
// HMAC-SHA1 (auth id 3) are replaced by norvu_aes_icm and norvu_hmac_sha1 on
// the engine's AES and HMAC-SHA1; libsrtp runs their known-answer cases first.
// Session operations take no lock of their own: the owning RTP session's lock
// serialises them. The module statistics are shared under one module lock.
#pragma once

#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include "Os/ZetLog.h"
#include "Rtp/ZetRtpSession.h"

// Registered by SrtpPlugInInitialize; ZET_LOG_CATEGORY_INVALID before.
extern ZetLogCategory gSrtpPlugInLogCategory;

// The factory an application builds per secured call; the caller owns the storage.
typedef struct SrtpPlugInFactory {
    SrtpFactory base; // first: the factory is its own interface
    ZetAllocator *allocator; // sessions and their key material
} SrtpPlugInFactory;

// One session per RTP session; from the factory's allocator.
typedef struct SrtpPlugInSession {
    SrtpSession base; // first
    SrtpPlugInFactory *factory;
    srtp_policy_t transmitPolicy;
    srtp_policy_t receivePolicy;
    srtp_t transmit;
    srtp_t receive;
    uint8_t *localKey; // master key then salt; null until installed
    ZetSizeT localKeyLength;
    uint8_t *remoteKey;
    ZetSizeT remoteKeyLength;
    ZetBool nullCipherWarned; // the clear-media warning is given once per session
    ZetAllocator *allocator;
} SrtpPlugInSession;

// ---- Module: utilities, base layer, crypto, RTP, log category, statistics, libsrtp.

ZetBool SrtpPlugInInitialize(void);
void SrtpPlugInUninitialize(void);
// Starts libsrtp and installs the engine's cipher and authentication; false
// (with libsrtp shut down again) when libsrtp refuses either.
ZetBool LibSrtpInit(void);
void LibSrtpUninit(void);
// The text of a libsrtp status; "unknown libsrtp error" outside 0..24.
const char *LibSrtpErrorName(int status);

// ---- Factory.

// Cannot fail.
SrtpPlugInFactory *SrtpFactoryConstruct(SrtpPlugInFactory *factory, ZetAllocator *allocator);
SrtpFactory *SrtpFactoryGetBase(SrtpPlugInFactory *factory);
// Every session must have been destroyed.
void SrtpFactoryDestruct(SrtpPlugInFactory *factory);
// Null (logged) when memory or libsrtp fails.
SrtpSession *SrtpFactoryCreateSession(SrtpFactory *factory);
void SrtpFactoryDestroySession(SrtpFactory *factory, SrtpSession *session);

// ---- Session operations (the table's order). Each side installs once; a later
// call succeeds only with the same suites and key.

ZetBool SrtpSessionSetLocalCryptoData(SrtpSession *session, const ZetSrtp *keys, const ZetEncryption *rtpEncryption,
                                      const ZetAuthentication *rtpAuthentication,
                                      const ZetEncryption *rtcpEncryption,
                                      const ZetAuthentication *rtcpAuthentication);
ZetBool SrtpSessionSetRemoteCryptoData(SrtpSession *session, const ZetSrtp *keys, const ZetEncryption *rtpEncryption,
                                       const ZetAuthentication *rtpAuthentication,
                                       const ZetEncryption *rtcpEncryption,
                                       const ZetAuthentication *rtcpAuthentication);
ZetBool SrtpSessionAddLocalSource(SrtpSession *session, uint32_t ssrc);
void SrtpSessionRemoveLocalSource(SrtpSession *session, uint32_t ssrc);
void SrtpSessionRemoveRemoteSource(SrtpSession *session, uint32_t ssrc);
// The output buffer comes in empty and leaves holding the result (released by the caller).
ZetBool SrtpSessionEncryptRtp(SrtpSession *session, const ZetSocketBuffer *ranges, ZetSizeT count,
                              ZetDataBuffer *out, ZetAllocator *allocator);
ZetBool SrtpSessionEncryptRtcp(SrtpSession *session, const uint8_t *bytes, ZetSizeT length, ZetDataBuffer *out,
                               ZetAllocator *allocator);
ZetBool SrtpSessionDecryptRtp(SrtpSession *session, const ZetDataBuffer *in, ZetDataBuffer *out,
                              ZetAllocator *allocator);
ZetBool SrtpSessionDecryptRtcp(SrtpSession *session, const ZetDataBuffer *in, ZetDataBuffer *out,
                               ZetAllocator *allocator);

// ---- The engine's modules inside libsrtp's crypto kernel.

// AES counter mode over ZetAesCtrProcess: key lengths 30, 38 and 46 (key plus
// 14 salt bytes); one record per kernel id it replaces (1 and 5).
extern const srtp_cipher_type_t norvu_aes_icm;
extern const srtp_cipher_type_t norvu_aes_icm_256;
// HMAC-SHA1 over ZetHmacSha1; tags up to 20 bytes.
extern const srtp_auth_type_t norvu_hmac_sha1;
// Live instances of each module, for leak checks and to tell ours from the stock ones.
int32_t NorvuAesIcmGetInstanceCount(void);
int32_t NorvuHmacSha1GetInstanceCount(void);
