// The registry stand-in on files, the system proxy readers and the scrambled
// hex form. A write locks its key's folder (flock), reads the key's file,
// writes the new text to a temporary file, syncs it, renames it over the old
// one and syncs the folder; a read needs no lock since files are only replaced whole.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Os/ZetCString.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppConfigurationRegistryFile.h"
#include "app/AppFiles.h"
#include "app/AppIdentity.h"
#include "app/AppLogCategory.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

constexpr char kValuesFile[] = "values";
// Indexed by the APP_CONFIGURATION_ROOT_ numbers, so the order must stay classes 0, current user
// 1, local machine 2, users 3.
constexpr const char *kRootFolders[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                        "HKEY_USERS"};

// StorePath appends a suffix without adding a separator, so the path has to end in '\' for "2.0"
// to become a component of its own; "A\B" plus "2.0" would name the component "B2.0".
char gKeyPath[APP_CONFIGURATION_KEY_PATH_SIZE] = APP_CONFIGURATION_DEFAULT_KEY_PATH;
// Empty means that no folder was set; AppConfigurationGetRootFolder then asks the environment
// again on each call.
char gRootFolder[PATH_MAX] = "";

// The users root has the highest number, so this one comparison also bounds the index; a root of 7
// gives HKEY_CURRENT_USER.
const char *RootFolderName(uint32_t root) {
    return root <= APP_CONFIGURATION_ROOT_USERS ? kRootFolders[root] : kRootFolders[1];
}

// The key's folder: root folder, "registry", the root and each component.
// Errors: EINVAL for a refused component, ENAMETOOLONG, ENOENT without a root.
int KeyFolder(uint32_t root, const char *keyPath, char *folder, ZetSizeT size) {
    char base[PATH_MAX];
    if (!AppConfigurationGetRootFolder(base, sizeof(base)))
        return ENOENT;
    // The result is the length the whole text needs, so size or more means the text was cut; a
    // negative result becomes a huge unsigned number and fails the same test.
    ZetSizeT used = ZetSizeT(ZetSNPrintf(folder, size, "%s/registry/%s", base, RootFolderName(root)));
    if (used >= size)
        return ENAMETOOLONG;
    // Each pass appends one component as a folder: root 1 with "SOFTWARE\A\2.0" ends in
    // "registry/HKEY_CURRENT_USER/SOFTWARE/A/2.0". An empty key path skips the loop and names the
    // root's own folder.
    for (const char *p = keyPath; *p != '\0';) {
        const char *end = strchr(p, '\\');
        const ZetSizeT length = end != nullptr ? ZetSizeT(end - p) : strlen(p);
        // "." and ".." would name a folder other than a child of the current one, and a '/' would
        // turn one component into several folders. A leading or doubled '\' shows up here as
        // length 0.
        if (length == 0 || (length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.') ||
            memchr(p, '/', length) != nullptr)
            return EINVAL;
        // Counts the '/' and the component, and by refusing equality keeps one byte for the
        // terminator written below.
        if (used + 1 + length >= size)
            return ENAMETOOLONG;
        folder[used++] = '/';
        memcpy(folder + used, p, length);
        used += length;
        folder[used] = '\0';
        // A single final separator ends the path, so "A\" and "A" name the same folder; with two
        // of them the next pass sees an empty component and refuses the path.
        if (end == nullptr || end[1] == '\0')
            break;
        p = end + 1;
    }
    return 0;
}

// The key's file text into text (kValues); kEmpty when the key has no file
// or it cannot be read (a WARNING), kNoKey when the key's folder is missing.
enum class KeyRead { kValues, kNoKey, kEmpty };

KeyRead ReadKey(const char *folder, ZetString *text) {
    char path[PATH_MAX];
    if (ZetSizeT(ZetSNPrintf(path, sizeof(path), "%s/%s", folder, kValuesFile)) >= sizeof(path))
        return KeyRead::kNoKey;
    int error = 0;
    switch (AppFileReadAll(path, APP_REGISTRY_FILE_MAX_SIZE, text, &error)) {
    case AppFileRead::kRead:
        return KeyRead::kValues;
    case AppFileRead::kMissing: {
        // No file can mean a key without values or no key at all; the folder's presence decides.
        // FindValue turns the two into ENODATA and ENOENT, which the query logs at different
        // levels.
        struct stat info;
        return stat(folder, &info) == 0 ? KeyRead::kEmpty : KeyRead::kNoKey;
    }
    case AppFileRead::kFailed:
        break;
    }
    ZET_LOG_WARNING(AppLogCategory(), "settings file %s cannot be read (error %d); its values read as missing", path,
                    error);
    return KeyRead::kEmpty;
}

void WarnUnparsable(const char *folder) {
    ZET_LOG_WARNING(AppLogCategory(), "settings file %s/%s does not parse; its values read as missing", folder,
                    kValuesFile);
}

// Writes one value's bytes into a key: 0, or an errno; EINVAL for a refused path.
int WriteValue(uint32_t root, const char *keyPath, const char *valueName, AppRegistryType type, const uint8_t *data,
               ZetSizeT length, ZetAllocator *allocator, bool *keyMade) {
    char folder[PATH_MAX];
    *keyMade = false;
    // Until the folders exist *keyMade stays false, which lets the callers tell a key that could
    // not be made from a value that could not be written.
    if (const int error = KeyFolder(root, keyPath, folder, sizeof(folder)); error != 0)
        return error;
    // A result of 0 would mean success, so a failure that left errno at 0 is reported as EIO.
    if (!AppFileMakeFolders(folder))
        return errno != 0 ? errno : EIO;
    *keyMade = true;
    // Needs the folder to exist, and is taken before the old text is read: two writers starting
    // from the same old text would each write a file without the other's new value.
    AppFileLock lock(folder);
    if (lock.fd() < 0)
        return errno;
    // Constructed only after the last early return, so the two destructs at the end cover every
    // path from here on.
    ZetString old, text;
    ZetStringConstructDefault(&old, allocator);
    ZetStringConstructDefault(&text, allocator);
    const bool hasOld = ReadKey(folder, &old) == KeyRead::kValues;
    ZetBool present;
    AppRegistryEntry entry;
    // Called only to learn whether the old text parses; the result is false for a text that does
    // not, while a value that is merely absent shows in present, which is not looked at here.
    const bool parses = hasOld && AppRegistryFileFind(old.chars, old.length, valueName, &present, &entry);
    if (hasOld && !parses)
        WarnUnparsable(folder); // the key starts afresh
    // Stays in place when the rewrite below fails; otherwise the outcome of the file write
    // replaces it.
    int error = E2BIG; // past the file's bounds, or out of memory
    if (AppRegistryFileRewrite(parses ? old.chars : nullptr, old.length, valueName, type, data, length, &text))
        error = AppFileWriteAtomically(lock.fd(), folder, kValuesFile, text.chars, text.length);
    ZetStringDestruct(&text);
    ZetStringDestruct(&old);
    return error;
}

// Finds a value: 0 with the entry and the text that holds it, ENOENT for a
// missing key, ENODATA for a missing value, EINVAL for a refused path.
int FindValue(uint32_t root, const char *keyPath, const char *valueName, ZetString *text, AppRegistryEntry *entry) {
    char folder[PATH_MAX];
    if (const int error = KeyFolder(root, keyPath, folder, sizeof(folder)); error != 0)
        return error;
    const KeyRead read = ReadKey(folder, text);
    if (read == KeyRead::kNoKey)
        return ENOENT;
    if (read == KeyRead::kEmpty)
        return ENODATA;
    ZetBool found = ZET_FALSE;
    // The return value says whether the text parses and found says whether the value is in it; the
    // caller gets ENODATA either way, but only the first case is logged here.
    if (!AppRegistryFileFind(text->chars, text->length, valueName, &found, entry)) {
        WarnUnparsable(folder);
        return ENODATA;
    }
    return found ? 0 : ENODATA;
}

// keyPath + suffix, cut to 255 characters.
void StorePath(const char *suffix, char *path, ZetSizeT size) {
    // The callers' buffers hold 268 bytes, enough for the longest key path and "2.0": 259 + 3
    // characters and the terminator make 263. That text of 262 characters is then cut to 255,
    // while a 250-character key path keeps its suffix whole at 253.
    ZetSNPrintf(path, size, "%s%s", gKeyPath, suffix);
    if (strlen(path) > APP_CONFIGURATION_STORE_PATH_MAX)
        path[APP_CONFIGURATION_STORE_PATH_MAX] = '\0';
}

} // namespace

void AppConfigurationSetKeyPath(const char *keyPath) {
    ZetStrLCpy(gKeyPath, keyPath != nullptr && keyPath[0] != '\0' ? keyPath : APP_CONFIGURATION_DEFAULT_KEY_PATH,
               sizeof(gKeyPath));
}

// Hands out the live buffer and not a copy, so a later AppConfigurationSetKeyPath changes the text
// behind a pointer obtained earlier.
const char *AppConfigurationGetKeyPath(void) { return gKeyPath; }

void AppConfigurationSetRootFolder(const char *folder) {
    ZetStrLCpy(gRootFolder, folder != nullptr ? folder : "", sizeof(gRootFolder));
    // The identity lives in the same folder, so one remembered from the previous folder would no
    // longer belong to the store.
    AppIdentityForget();
}

ZetBool AppConfigurationGetRootFolder(char *buffer, ZetSizeT size) {
    // A folder set by the program wins over the environment. In all three cases a path that does
    // not fit gives false, so that no cut path is used as a folder.
    if (gRootFolder[0] != '\0')
        return ZetStrLCpy(buffer, gRootFolder, size) < size ? ZET_TRUE : ZET_FALSE;
    const char *config = getenv("XDG_CONFIG_HOME");
    // A relative path would depend on the working directory, so it counts as unset and HOME is
    // tried. An absolute path that is too long fails at once, without trying HOME.
    if (config != nullptr && config[0] == '/')
        return ZetSizeT(ZetSNPrintf(buffer, size, "%s/norvu", config)) < size ? ZET_TRUE : ZET_FALSE;
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return ZetSizeT(ZetSNPrintf(buffer, size, "%s/.config/norvu", home)) < size ? ZET_TRUE : ZET_FALSE;
    // KeyFolder reports this as ENOENT, so a query then behaves as if the key were missing.
    return ZET_FALSE;
}

ZetBool AppConfigurationSetValueWithPath_(uint32_t root, const char *keyPath, const char *valueName, uint32_t kind,
                                          const void *data, ZetAllocator *allocator) {
    // Bool is the highest kind accepted; binary, the next number, is refused because no length is
    // passed here.
    if (kind > APP_CONFIGURATION_KIND_BOOL) {
        ZET_LOG_ERROR(AppLogCategory(), "unknown configuration type %u!", kind);
        return ZET_FALSE;
    }
    uint8_t word[4];
    // These defaults serve the number and bool kinds, which fill word below; the list and string
    // branches replace bytes, length and type together.
    const uint8_t *bytes = word;
    ZetSizeT length = sizeof(word);
    AppRegistryType type = APP_REGISTRY_DWORD;
    char *joined = nullptr;
    ZetSizeT joinedSize = 0;
    if (kind == APP_CONFIGURATION_KIND_LIST) {
        const ZetVector_ZetString *list = static_cast<const ZetVector_ZetString *>(data);
        // The first call only measures, the second one fills. The list "ab", "c" needs 3 + 2 + 1 =
        // 6 bytes, and an empty list still needs 1, so the allocation never asks for zero bytes.
        ListOfStringToReg(list, nullptr, &joinedSize);
        joined = static_cast<char *>(ZetAllocatorAllocate(allocator, joinedSize));
        if (joined == nullptr) {
            ZET_LOG_ERROR(AppLogCategory(), "ZetAllocatorAllocate() returned error!");
            return ZET_FALSE;
        }
        length = joinedSize;
        ListOfStringToReg(list, joined, &length);
        bytes = reinterpret_cast<const uint8_t *>(joined);
        type = APP_REGISTRY_MULTI_SZ;
    } else if (kind == APP_CONFIGURATION_KIND_STRING) {
        const ZetString *text = static_cast<const ZetString *>(data);
        bytes = reinterpret_cast<const uint8_t *>(ZetStringCStr(text));
        // "abc" is stored as 4 bytes.
        length = ZetStringLength(text) + 1; // with its terminator
        type = APP_REGISTRY_SZ;
    } else {
        // A bool is a single byte in memory, so only that byte is read; any non-zero value is
        // stored as the number 1.
        const uint32_t value = kind == APP_CONFIGURATION_KIND_U32 ? *static_cast<const uint32_t *>(data)
                                                                   : (*static_cast<const uint8_t *>(data) != 0);
        // Lowest byte first whatever the machine's own byte order: 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            word[i] = uint8_t(value >> (8 * i));
    }
    bool keyMade = false;
    const int error = WriteValue(root, keyPath, valueName, type, bytes, length, allocator, &keyMade);
    // WriteValue has finished with the bytes by now. Freeing them before the result is examined
    // covers success and failure alike, and the size must be the one that was allocated.
    if (joined != nullptr)
        ZetAllocatorDeallocate(allocator, joined, joinedSize);
    // keyMade separates the stages: false means the failure concerns the key, true that it
    // concerns the value. It is false only together with an error, so the second branch cannot log
    // a success.
    if (error == EINVAL && !keyMade)
        ZET_LOG_ERROR(AppLogCategory(), "key path refused: an empty, \".\" or \"..\" component");
    else if (!keyMade)
        ZET_LOG_ERROR(AppLogCategory(), "RegCreateKeyEx() returned %lu!", (unsigned long)error);
    else if (error != 0)
        ZET_LOG_ERROR(AppLogCategory(), "RegSetValueEx() returned %lu!", (unsigned long)error);
    return error == 0 ? ZET_TRUE : ZET_FALSE;
}

ZetBool AppConfigurationQueryValueWithPath_(uint32_t root, const char *keyPath, const char *valueName, uint32_t kind,
                                            void *data, ZetAllocator *allocator) {
    if (kind > APP_CONFIGURATION_KIND_BOOL) {
        ZET_LOG_ERROR(AppLogCategory(), "unknown configuration type %u!", kind);
        return ZET_FALSE;
    }
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    AppRegistryEntry entry;
    const int error = FindValue(root, keyPath, valueName, &text, &entry);
    // Becomes true only through the assignment in the last condition below, which is reached only
    // when FindValue returned 0. A value that is not set is an ordinary answer and is logged at
    // debug level only.
    ZetBool ok = ZET_FALSE;
    if (error == EINVAL)
        ZET_LOG_ERROR(AppLogCategory(), "key path refused: an empty, \".\" or \"..\" component");
    else if (error == ENOENT || error == ENAMETOOLONG)
        ZET_LOG_WARNING(AppLogCategory(), "RegOpenKeyEx() returned %lu", (unsigned long)error);
    else if (error != 0)
        ZET_LOG_DEBUG(AppLogCategory(), "RegQueryValueExW() for value %s returned %lu", valueName,
                      (unsigned long)error);
    else if (!(ok = AppRegistryEntryDecode(&entry, kind, data, allocator)))
        ZET_LOG_WARNING(AppLogCategory(), "value %s is not of the kind %u asked for", valueName, kind);
    // The entry refers to this text, so it may be released only after the decoding above.
    ZetStringDestruct(&text);
    return ok;
}

ZetBool AppConfigurationQueryValueWithPathAt(uint32_t root, const char *keyPath, const char *valueName, uint32_t kind,
                                             void *data, ZetAllocator *allocator) {
    return AppConfigurationQueryValueWithPath_(root, keyPath, valueName, kind, data, allocator);
}

ZetBool AppConfigurationSetValueAt(const char *suffix, const char *valueName, uint32_t kind, const void *data,
                                   ZetAllocator *allocator) {
    char path[APP_CONFIGURATION_KEY_PATH_SIZE + 8];
    StorePath(suffix, path, sizeof(path));
    return AppConfigurationSetValueWithPath_(APP_CONFIGURATION_ROOT_CURRENT_USER, path, valueName, kind, data,
                                             allocator);
}

ZetBool AppConfigurationQueryValueAt(const char *suffix, const char *valueName, uint32_t kind, void *data,
                                     ZetAllocator *allocator) {
    char path[APP_CONFIGURATION_KEY_PATH_SIZE + 8];
    StorePath(suffix, path, sizeof(path));
    return AppConfigurationQueryValueWithPath_(APP_CONFIGURATION_ROOT_CURRENT_USER, path, valueName, kind, data,
                                               allocator);
}

ZetBool AppConfigurationSetValue_(const char *valueName, uint32_t kind, const void *data, ZetAllocator *allocator) {
    return AppConfigurationSetValueAt("2.0", valueName, kind, data, allocator);
}

ZetBool AppConfigurationQueryValue_(const char *valueName, uint32_t kind, void *data, ZetAllocator *allocator) {
    return AppConfigurationQueryValueAt("2.0", valueName, kind, data, allocator);
}

ZetBool AppConfigurationSetValueWithLength_(const char *valueName, uint32_t kind, const void *data, uint32_t length,
                                            ZetAllocator *allocator) {
    if (kind != APP_CONFIGURATION_KIND_BINARY) {
        ZET_LOG_ERROR(AppLogCategory(), "Unexpected type = %i", int(kind));
        return ZET_FALSE;
    }
    char path[APP_CONFIGURATION_KEY_PATH_SIZE + 8];
    StorePath("2.0", path, sizeof(path));
    bool keyMade = false;
    const int error = WriteValue(APP_CONFIGURATION_ROOT_CURRENT_USER, path, valueName, APP_REGISTRY_BINARY,
                                 static_cast<const uint8_t *>(data), length, allocator, &keyMade);
    if (!keyMade)
        ZET_LOG_FATAL(AppLogCategory(), "Could not create key in registry!");
    else if (error != 0)
        ZET_LOG_FATAL(AppLogCategory(), "Could not set value of key in registry, error = %i ", error);
    return error == 0 ? ZET_TRUE : ZET_FALSE;
}

ZetBool AppConfigurationQueryValueWithLength_(const char *valueName, uint32_t kind, void *data, uint32_t *length,
                                              ZetAllocator *allocator) {
    // The room is saved before the length is cleared, so every early return reports a size of 0.
    const uint32_t room = *length;
    *length = 0;
    if (kind != APP_CONFIGURATION_KIND_BINARY) {
        ZET_LOG_ERROR(AppLogCategory(), "Unexpected type = %i", int(kind));
        return ZET_FALSE;
    }
    char path[APP_CONFIGURATION_KEY_PATH_SIZE + 8];
    char folder[PATH_MAX];
    StorePath("2.0", path, sizeof(path));
    // Making the folders first means that a key never written before ends as a missing value, not
    // as a missing key.
    if (KeyFolder(APP_CONFIGURATION_ROOT_CURRENT_USER, path, folder, sizeof(folder)) != 0 ||
        !AppFileMakeFolders(folder)) {
        ZET_LOG_FATAL(AppLogCategory(), "Could not create key in registry!");
        return ZET_FALSE;
    }
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    AppRegistryEntry entry;
    const int error = FindValue(APP_CONFIGURATION_ROOT_CURRENT_USER, path, valueName, &text, &entry);
    ZetBool ok = ZET_FALSE;
    // A value of another type counts as missing here and leaves the length at 0. The file keeps
    // two hex digits per byte, so 32 digits are 16 bytes.
    if (error == 0 && entry.type == APP_REGISTRY_BINARY) {
        *length = uint32_t(entry.hexLength / 2);
        // With 16 bytes stored and room for 8 the result is false, data is untouched and the
        // length is 16; a caller can therefore ask with room 0 first and then call again with a
        // large enough buffer.
        if (room >= *length) {
            AppRegistryEntryData(&entry, static_cast<uint8_t *>(data));
            ok = ZET_TRUE;
        }
    }
    ZetStringDestruct(&text);
    return ok;
}

// ---- System proxy settings from the environment ----

namespace {

// The host and port of http_proxy's "[scheme://][user:password@]host[:port][/path]";
// false (both empty) when it is unset, too long or not an HTTP proxy.
bool SystemProxy(char *host, ZetSizeT hostSize, char *port, ZetSizeT portSize) {
    host[0] = '\0';
    port[0] = '\0';
    const char *value = AppWpadGetEnvironmentVariable("http_proxy", "HTTP_PROXY");
    if (value == nullptr)
        return false;
    // Below this limit the host and the port each fit whole into a buffer of the same size. Only
    // the length is logged, since the value may hold a password.
    if (strlen(value) >= APP_SYSTEM_PROXY_TEXT_SIZE) {
        ZET_LOG_ERROR(AppLogCategory(), "http_proxy too long = %zu bytes", strlen(value));
        return false;
    }
    if (const char *scheme = strstr(value, "://"); scheme != nullptr) {
        const ZetSizeT length = ZetSizeT(scheme - value);
        if (!((length == 4 && strncasecmp(value, "http", 4) == 0) ||
              (length == 5 && strncasecmp(value, "https", 5) == 0)))
            return false;
        value = scheme + 3;
    }
    // Ending the authority at the first of these characters keeps an '@' or ':' in the path from
    // being taken for a separator.
    ZetSizeT authority = strcspn(value, "/?# \t");
    // The last '@' counts, because a password may hold one itself: "u:p@q@host:80" leaves
    // "host:80".
    if (const char *at = static_cast<const char *>(memrchr(value, '@', authority)); at != nullptr) {
        // The length must shrink before value moves, as the subtraction needs the old start: 13 -
        // 6 = 7 in that example.
        authority -= ZetSizeT(at + 1 - value);
        value = at + 1;
    }
    const char *portStart = nullptr;
    const char *authorityEnd = value + authority;
    ZetSizeT hostLength = authority;
    // An IPv6 address has colons of its own, so the closing bracket marks its end: "[::1]:3128"
    // gives the host "::1" and the port "3128".
    if (value[0] == '[') {
        const char *close = static_cast<const char *>(memchr(value, ']', authority));
        if (close == nullptr)
            return false;
        ++value;
        hostLength = ZetSizeT(close - value);
        if (close + 1 < authorityEnd && close[1] == ':')
            portStart = close + 2;
    } else if (const char *colon = static_cast<const char *>(memchr(value, ':', authority)); colon != nullptr) {
        hostLength = ZetSizeT(colon - value);
        portStart = colon + 1;
    }
    // The host is not terminated inside the variable's text, so the precision limits the copy.
    ZetSNPrintf(host, hostSize, "%.*s", int(hostLength), value);
    if (portStart != nullptr)
        ZetSNPrintf(port, portSize, "%.*s", int(strcspn(portStart, "/?# \t")), portStart);
    return host[0] != '\0';
}

} // namespace

const char *SystemWebProxyAddress(char *buffer, ZetSizeT size) {
    char port[APP_SYSTEM_PROXY_TEXT_SIZE];
    // Each reader parses the variable afresh and drops the half it does not need. The buffer must
    // have room for at least one byte, as it is cleared before anything else happens.
    if (!SystemProxy(buffer, size, port, sizeof(port)))
        buffer[0] = '\0';
    return buffer;
}

const char *SystemWebProxyPort(char *buffer, ZetSizeT size) {
    char host[APP_SYSTEM_PROXY_TEXT_SIZE];
    // A value such as ":8080" fails for lack of a host after its port was already copied, so the
    // clearing below is what keeps that port from being returned.
    if (!SystemProxy(host, sizeof(host), buffer, size))
        buffer[0] = '\0';
    return buffer;
}

const char *SystemWebProxyConfigScriptUrl(char *buffer, ZetSizeT size) {
    // No script is ever fetched on this platform.
    if (size > 0)
        buffer[0] = '\0';
    return buffer;
}

const char *GetSystemWebProxyExceptionList(char *buffer, ZetSizeT size) {
    const char *value = AppWpadGetEnvironmentVariable("no_proxy", "NO_PROXY");
    if (value == nullptr || size == 0)
        return nullptr;
    ZetSizeT used = 0;
    // Commas, blanks and tabs all separate, and runs of them count as one: "a, b,,c" becomes
    // "a;b;c". A length of 0 after the skip means that the text has ended.
    for (const char *p = value; *p != '\0';) {
        p += strspn(p, ", \t");
        const ZetSizeT length = strcspn(p, ", \t");
        if (length == 0)
            break;
        // (used > 0) counts the ';' that precedes every entry but the first, and equality is
        // refused to leave room for the terminator. A list that does not fit gives null, not a
        // shortened list; the buffer may then hold an unterminated part.
        if (used + (used > 0) + length >= size || used + (used > 0) + length >= APP_SYSTEM_PROXY_EXCEPTIONS_SIZE) {
            ZET_LOG_ERROR(AppLogCategory(), "no_proxy data size too big = %zu bytes", strlen(value));
            return nullptr;
        }
        if (used > 0)
            buffer[used++] = ';';
        memcpy(buffer + used, p, length);
        used += length;
        p += length;
    }
    buffer[used] = '\0';
    // A variable made only of separators counts as no list.
    return used > 0 ? buffer : nullptr;
}

ZetBool SystemReadDefaultConnectionSettings(uint32_t *flags) {
    // Only the presence of a variable counts, not its content, so the bit can be set for a value
    // that SystemProxy refuses. The bit is added to what *flags already holds, so the caller must
    // have initialized it.
    if (AppWpadGetEnvironmentVariable("http_proxy", "HTTP_PROXY") != nullptr ||
        AppWpadGetEnvironmentVariable("https_proxy", "HTTPS_PROXY") != nullptr)
        *flags |= 0x100u;
    return ZET_TRUE;
}

// ---- Scrambled hex ----

ZetBool AppConfigurationScrambleToHexAt(const AppScrambleParameters *parameters, uint32_t milliseconds,
                                        uint32_t seconds, char *out, ZetSizeT capacity, const uint8_t *data,
                                        ZetSizeT length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two digits make one byte, and four are the least because the first two bytes always carry
    // the seeds.
    if (capacity < 4 || capacity % 2 != 0 || length == 0)
        return ZET_FALSE;
    const uint8_t *m = parameters->multipliers;
    // Only the low byte of each product is kept: 300 milliseconds, 7 seconds and a multiplier of 2
    // give 4200, stored as 104.
    const uint8_t s1 = uint8_t(milliseconds * seconds * m[0]);
    const uint8_t s2 = uint8_t(milliseconds * m[1]);
    // The slot of the length byte follows from s2 alone, which stands in slot 1, so a reader with
    // the same multipliers can find it: s2 = 132 and a multiplier of 5 give 660 % 32 = 20.
    ZetSizeT h = (uint32_t(s2) * m[2]) % 32;
    // With h between 4 and 31, slots 2 and 3 always hold filler.
    if (h < 4)
        h = 4;
    uint8_t previous = s2, before = s1;
    // Moves on only for the length and data bytes: the length uses table[0], the first data byte
    // table[1], and after 11 bytes the table starts again.
    ZetSizeT tableIndex = 0;
    // With h = 20, 5 data bytes and a capacity of 64, slot 20 holds the length, 21 to 25 the data,
    // and filler takes 2 to 19 and 26 to 31. The whole data needs a capacity of 2 * (h + length +
    // 1), for which 2 * (length + 32) is enough at any h, and a length that fits one byte.
    for (ZetSizeT slot = 0; 2 * slot < capacity; ++slot) {
        uint8_t byte;
        if (slot < 2)
            byte = slot == 0 ? s1 : s2;
        else if (slot < h || slot > h + length)
            byte = uint8_t(previous * m[3] + before);
        else
            byte = uint8_t((slot == h ? uint8_t(length) : data[slot - h - 1]) ^ s1 ^
                           parameters->table[tableIndex++ % ZET_COUNTOF(parameters->table)]);
        // The seeds already stand in previous and before, so shifting starts at slot 2. Encoded
        // bytes are shifted in as well, so the filler after the data depends on them.
        if (slot >= 2) {
            before = previous;
            previous = byte;
        }
        out[2 * slot] = kDigits[byte >> 4];
        out[2 * slot + 1] = kDigits[byte & 15];
    }
    out[capacity] = '\0';
    return ZET_TRUE;
}

ZetBool AppConfigurationScrambleToHex(const AppScrambleParameters *parameters, char *out, ZetSizeT capacity,
                                      const uint8_t *data, ZetSizeT length) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    // Dividing by 1000000 gives 0 to 999, so 123456789 nanoseconds become 123. The reader needs no
    // clock, since the seed bytes made from these numbers are part of the output.
    return AppConfigurationScrambleToHexAt(parameters, uint32_t(now.tv_nsec / 1000000), uint32_t(local.tm_sec), out,
                                           capacity, data, length);
}

ZetBool AppScrambleParametersParse(const char *text, AppScrambleParameters *parameters) {
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        errno = 0;
        // strtoul would also take leading blanks or a sign, so the first character must be a
        // digit; otherwise 256 stands for a refusal, being just above the largest multiplier.
        const unsigned long value = *p >= '0' && *p <= '9' ? strtoul(p, &end, 10) : 256;
        // The fourth number must be followed by ';', so "1,2,3,4,5;" fails there. A number too
        // large for strtoul comes back as its maximum and is refused as well.
        if (value > 255 || end == nullptr || *end != (i < 3 ? ',' : ';'))
            return ZET_FALSE;
        parameters->multipliers[i] = uint8_t(value);
        p = end + 1;
    }
    // The exact length also keeps the pair reads below inside the text.
    if (strlen(p) != 2 * ZET_COUNTOF(parameters->table))
        return ZET_FALSE;
    for (ZetSizeT i = 0; i < ZET_COUNTOF(parameters->table); ++i) {
        // The terminator limits strtoul to these two digits, and the check comes first because
        // strtoul would accept "+5"; "1f" gives 31. A false result here leaves the multipliers and
        // any earlier table bytes already overwritten.
        char pair[3] = {p[2 * i], p[2 * i + 1], '\0'};
        if (strspn(pair, "0123456789abcdefABCDEF") != 2)
            return ZET_FALSE;
        parameters->table[i] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return ZET_TRUE;
}
