// The installation identity file "identity" in the store's root folder:
//   norvu-identity 1 / endpoint-id <uuid> / companion <34 hex> /
//   key-constant-1 <16 hex> / key-constant-2 <16 hex> / key-multiplier <2 hex>
// one item a line. The held copy is guarded by its own mutex.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Os/ZetMemory.h"
#include "Os/ZetCString.h"
#include "Os/ZetMutex.h"
#include "Os/ZetRandom.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppFiles.h"
#include "app/AppIdentity.h"
#include "app/AppLogCategory.h"

namespace {

constexpr char kIdentityFile[] = "identity";
// The limit serves both directions: Read passes it to AppFileReadAll, and Load formats into a
// buffer of this size. A complete identity text is 193 bytes.
constexpr ZetSizeT kIdentityFileMax = 1024;

// Load fills identity in place and may leave it half written when it fails, so the bytes count
// only while valid is true. Both are touched under mutex.
struct Held {
    ZetMutex mutex;
    bool valid = false;
    AppIdentity identity{};
    Held() { ZetMutexConstruct(&mutex); }
};

Held &HeldIdentity() {
    static Held held;
    return held;
}

// Writes two lower-case digits a byte, high half first (0xa7 gives "a7"), so out needs 2 * count +
// 1 characters.
void Hex(const uint8_t *bytes, ZetSizeT count, char *out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (ZetSizeT i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

// Length and alphabet are checked before any conversion, because strtoul alone would also take
// signs, blanks and upper case. A refused text leaves bytes untouched.
bool Unhex(const char *text, uint8_t *bytes, ZetSizeT count) {
    if (strlen(text) != 2 * count || strspn(text, "0123456789abcdef") != 2 * count)
        return false;
    for (ZetSizeT i = 0; i < count; ++i) {
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        bytes[i] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return true;
}

// Each scan width is larger than the expected length, so an overlong item is caught instead of
// being cut to a valid one: a multiplier "a1b" is read whole and Unhex refuses its three digits.
// On false, identity may be partly filled.
bool AppIdentityParse(const char *text, AppIdentity *identity) {
    char id[40], companion[40], c1[20], c2[20], m[4];
    // %n is not counted in sscanf's result and is reached only when the whole pattern matched.
    // Text left after the last item makes end differ from the length, and a scan that stops early
    // leaves -1.
    int end = -1;
    if (sscanf(text,
               "norvu-identity 1\nendpoint-id %39[0-9a-f-]\ncompanion %39[0-9a-f]\nkey-constant-1 %19[0-9a-f]\n"
               "key-constant-2 %19[0-9a-f]\nkey-multiplier %3[0-9a-f]\n%n",
               id, companion, c1, c2, m, &end) != 5 ||
        end != int(strlen(text)) || strlen(id) != 36)
        return false;
    memcpy(identity->endpointId, id, sizeof(identity->endpointId));
    // An even multiplier is refused, as Make cannot produce one. An odd factor is invertible
    // modulo 256, so the product in AppIdentityZoneKey keeps distinct bytes distinct.
    return Unhex(companion, identity->companion, sizeof(identity->companion)) &&
           Unhex(c1, identity->keyConstants[0], 8) && Unhex(c2, identity->keyConstants[1], 8) &&
           Unhex(m, &identity->keyMultiplier, 1) && (identity->keyMultiplier & 1) != 0;
}

bool Make(AppIdentity *identity) {
    uint8_t uuid[16];
    if (!ZetRandomGetBytes(uuid, sizeof(uuid)) ||
        !ZetRandomGetBytes(identity->companion, sizeof(identity->companion)) ||
        !ZetRandomGetBytes(identity->keyConstants, sizeof(identity->keyConstants)) ||
        !ZetRandomGetBytes(&identity->keyMultiplier, 1))
        return false;
    identity->keyMultiplier |= 1;
    uuid[6] = uint8_t((uuid[6] & 0x0f) | 0x40); // version 4
    uuid[8] = uint8_t((uuid[8] & 0x3f) | 0x80); // RFC 4122 variant
    char hex[33];
    Hex(uuid, sizeof(uuid), hex);
    // The pieces of 8, 4, 4, 4 and 12 digits start at 0, 8, 12, 16 and 20. With four hyphens they
    // make 36 characters, which fill endpointId exactly with the terminator.
    ZetSNPrintf(identity->endpointId, sizeof(identity->endpointId), "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8,
                hex + 12, hex + 16, hex + 20);
    return true;
}

// The item names, their order and the line ends must stay in step with the pattern in
// AppIdentityParse, or a file written here is not read back. False means the text did not fit in
// size.
bool Format(const AppIdentity *identity, char *text, ZetSizeT size) {
    char companion[2 * APP_IDENTITY_COMPANION_SIZE + 1], c1[17], c2[17], m[3];
    Hex(identity->companion, sizeof(identity->companion), companion);
    Hex(identity->keyConstants[0], 8, c1);
    Hex(identity->keyConstants[1], 8, c2);
    Hex(&identity->keyMultiplier, 1, m);
    return ZetSizeT(ZetSNPrintf(text, size,
                                "norvu-identity 1\nendpoint-id %s\ncompanion %s\nkey-constant-1 %s\n"
                                "key-constant-2 %s\nkey-multiplier %s\n",
                                identity->endpointId, companion, c1, c2, m)) < size;
}

// Reads the file; false when it is missing or does not parse.
bool Read(const char *path, AppIdentity *identity, bool *unparsable) {
    ZetString text;
    ZetStringConstructDefault(&text, ZetAllocatorGetDefault());
    int error = 0;
    const AppFileRead read = AppFileReadAll(path, kIdentityFileMax, &text, &error);
    // The text is parsed only after a complete read. Every other outcome except a missing file
    // sets unparsable, so a read error counts there as well as bad contents.
    const bool ok = read == AppFileRead::kRead && AppIdentityParse(ZetStringCStr(&text), identity);
    *unparsable = read != AppFileRead::kMissing && !ok;
    ZetStringDestruct(&text);
    return ok;
}

// The first read takes no lock, which serves the usual case of an existing file. Only when it
// fails are the folder made, the lock taken, the file read again and, if still needed, a new
// identity written.
bool Load(AppIdentity *identity) {
    char folder[PATH_MAX];
    char path[PATH_MAX];
    if (!AppConfigurationGetRootFolder(folder, sizeof(folder)) ||
        ZetSizeT(ZetSNPrintf(path, sizeof(path), "%s/%s", folder, kIdentityFile)) >= sizeof(path)) {
        ZET_LOG_ERROR(AppLogCategory(), "no folder for the installation identity");
        return false;
    }
    bool unparsable = false;
    if (Read(path, identity, &unparsable))
        return true;
    // The folder has to exist before AppFileLock can be taken on it.
    if (!AppFileMakeFolders(folder)) {
        ZET_LOG_ERROR(AppLogCategory(), "cannot make the folder %s (error %d)", folder, errno);
        return false;
    }
    AppFileLock lock(folder);
    // Another process may have made it while this one waited for the lock.
    if (Read(path, identity, &unparsable))
        return true;
    if (unparsable)
        ZET_LOG_WARNING(AppLogCategory(), "identity file %s does not parse; a new identity is made", path);
    char text[kIdentityFileMax];
    if (!Make(identity) || !Format(identity, text, sizeof(text))) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetRandomGetBytes() returned error!");
        return false;
    }
    // The lock object lives until Load returns, so the second read and this write fall under one
    // hold. If the write fails, the new identity is given up: the caller does not mark it valid.
    const int error = AppFileWriteAtomically(lock.fd(), folder, kIdentityFile, text, strlen(text));
    if (error != 0) {
        ZET_LOG_ERROR(AppLogCategory(), "cannot write the identity file %s (error %d)", path, error);
        return false;
    }
    return true;
}

} // namespace

ZetBool AppIdentityGet(AppIdentity *identity) {
    Held &held = HeldIdentity();
    // The mutex is held through Load, so threads asking at the same time wait for one result. A
    // failure is not remembered; the next call tries again.
    ZetMutexGuard guard(&held.mutex);
    if (!held.valid && !Load(&held.identity))
        return ZET_FALSE;
    held.valid = true;
    *identity = held.identity;
    return ZET_TRUE;
}

ZetBool AppIdentityGetEndpointId(char *buffer, ZetSizeT size) {
    AppIdentity identity;
    // The identity is loaded, and if need be made, before the size is looked at, so a short buffer
    // still leaves an identity file behind.
    if (!AppIdentityGet(&identity) || size < APP_IDENTITY_ENDPOINT_ID_SIZE)
        return ZET_FALSE;
    ZetStrLCpy(buffer, identity.endpointId, size);
    return ZET_TRUE;
}

void AppIdentityForget(void) {
    Held &held = HeldIdentity();
    ZetMutexGuard guard(&held.mutex);
    held.valid = false;
}

// Each byte is computed in int and cut to 8 bits. With i = 5, constant byte 0x10, identifier byte
// 0x61, multiplier 3 and second constant byte 0x0f: 0x71 * 3 + 5 = 0x158, which becomes 0x157 and
// is stored as 0x57. Changing the formula changes the key of every existing identity.
void AppIdentityZoneKey(const AppIdentity *identity, uint8_t key[APP_IDENTITY_KEY_SIZE]) {
    const ZetSizeT idLength = strlen(identity->endpointId);
    for (ZetSizeT i = 0; i < APP_IDENTITY_KEY_SIZE; ++i) {
        // i stops at 31, so 31 - i cannot wrap below zero. An identifier shorter than 32
        // characters contributes zero for the positions it lacks.
        const uint8_t idByte = 31 - i < idLength ? uint8_t(identity->endpointId[31 - i]) : 0;
        key[i] = uint8_t(((identity->keyConstants[0][i % 8] ^ idByte) * identity->keyMultiplier + i) ^
                         identity->keyConstants[1][i / 4]);
    }
}
