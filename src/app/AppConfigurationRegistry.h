// The settings store's registry: a file-backed tree standing in for the
// current user's registry. A root and every key-path component are folders
// (0700) under the store's root folder; each key keeps all its values in one
// file (0600), rewritten whole (temporary file, fsync, rename) under an
// advisory lock on the key's folder, so readers never see half a file and
// writers in other threads or processes never lose each other's values. A file
// that does not parse reads as "no values" with one WARNING. The value
// operations hold no lock of their own; the settings store calls them under its lock.
#pragma once

#include "Os/ZetStringContainers.h"

// Value kinds: the `kind` argument of every value operation. Data is a
// ZetVector_ZetString (list), a ZetString (text), a uint32_t or a uint8_t (bool).
#define APP_CONFIGURATION_KIND_LIST 0u
#define APP_CONFIGURATION_KIND_STRING 1u
#define APP_CONFIGURATION_KIND_U32 2u
#define APP_CONFIGURATION_KIND_BOOL 3u
#define APP_CONFIGURATION_KIND_BINARY 4u // only through the WithLength operations

// Roots; any other value is the current user.
#define APP_CONFIGURATION_ROOT_CLASSES 0u
#define APP_CONFIGURATION_ROOT_CURRENT_USER 1u
#define APP_CONFIGURATION_ROOT_LOCAL_MACHINE 2u
#define APP_CONFIGURATION_ROOT_USERS 3u

#define APP_CONFIGURATION_KEY_PATH_SIZE 260 // 259 characters and the terminator
#define APP_CONFIGURATION_STORE_PATH_MAX 255
#define APP_CONFIGURATION_DEFAULT_KEY_PATH "SOFTWARE\\Norvu\\Norvu Desktop\\"

// Process-wide set-up, done before the store is used (engine start, tests).
// The key path under which the store lives (cut to 259 characters; null or
// empty restores the default). Components are separated by '\'.
void AppConfigurationSetKeyPath(const char *keyPath);
const char *AppConfigurationGetKeyPath(void);
// The folder that holds the registry tree and the installation identity: the
// given folder, or null for $XDG_CONFIG_HOME/norvu (else $HOME/.config/norvu).
// Changing it makes the identity be read again.
void AppConfigurationSetRootFolder(const char *folder);
// The folder in use into buffer; false when none can be named.
ZetBool AppConfigurationGetRootFolder(char *buffer, ZetSizeT size);

// A key path component that is empty, "." or ".." (or holds '/') is refused:
// the key path comes from the caller's start parameters. One separator at the
// end is allowed.
ZetBool AppConfigurationSetValueWithPath_(uint32_t root, const char *keyPath, const char *valueName, uint32_t kind,
                                          const void *data, ZetAllocator *allocator);
// False when the key or the value is missing (the normal "not set" answer).
ZetBool AppConfigurationQueryValueWithPath_(uint32_t root, const char *keyPath, const char *valueName, uint32_t kind,
                                            void *data, ZetAllocator *allocator);
ZetBool AppConfigurationQueryValueWithPathAt(uint32_t root, const char *keyPath, const char *valueName, uint32_t kind,
                                             void *data, ZetAllocator *allocator);
// The current user's key path plus "2.0".
ZetBool AppConfigurationSetValue_(const char *valueName, uint32_t kind, const void *data, ZetAllocator *allocator);
ZetBool AppConfigurationQueryValue_(const char *valueName, uint32_t kind, void *data, ZetAllocator *allocator);
// The key path plus suffix ("" is the old location).
ZetBool AppConfigurationSetValueAt(const char *suffix, const char *valueName, uint32_t kind, const void *data,
                                   ZetAllocator *allocator);
ZetBool AppConfigurationQueryValueAt(const char *suffix, const char *valueName, uint32_t kind, void *data,
                                     ZetAllocator *allocator);
// Binary values under the key path plus "2.0". The query creates a missing
// key, always returns the stored size (0 when missing) through length, and
// reads (true) only when *length was at least that size.
ZetBool AppConfigurationSetValueWithLength_(const char *valueName, uint32_t kind, const void *data, uint32_t length,
                                            ZetAllocator *allocator);
ZetBool AppConfigurationQueryValueWithLength_(const char *valueName, uint32_t kind, void *data, uint32_t *length,
                                              ZetAllocator *allocator);

// Multi-string form: each entry and its NUL, then one more NUL (an empty list
// is one NUL). A null buffer measures; otherwise *length is the room in and
// the bytes written out, and false (with the size needed) when it is short.
ZetBool ListOfStringToReg(const ZetVector_ZetString *list, char *buffer, ZetSizeT *length);
// Replaces the list by the entries of a multi-string of length bytes.
ZetBool RegToListOfString(ZetAllocator *allocator, const char *text, ZetSizeT length, ZetVector_ZetString *list);

// System web-proxy settings, from the environment as proxy discovery reads it
// (lower-case name first): host and port from http_proxy, the exceptions from
// no_proxy joined by ';'. No configuration script is ever named. Each reader
// fills the caller's buffer and returns it (the exception list returns null
// when there is none); values may carry credentials and are never logged.
#define APP_SYSTEM_PROXY_TEXT_SIZE 256
#define APP_SYSTEM_PROXY_EXCEPTIONS_SIZE 2048
const char *SystemWebProxyAddress(char *buffer, ZetSizeT size);
const char *SystemWebProxyPort(char *buffer, ZetSizeT size);
const char *SystemWebProxyConfigScriptUrl(char *buffer, ZetSizeT size);
const char *GetSystemWebProxyExceptionList(char *buffer, ZetSizeT size);
// Adds 0x100 to *flags when a proxy variable is set (never 0x80 or 0x40).
ZetBool SystemReadDefaultConnectionSettings(uint32_t *flags);

// The scrambled hexadecimal form of a secret for the helper server: four
// multipliers and an 11-byte table shared with whoever reads it (a setting).
typedef struct AppScrambleParameters {
    uint8_t multipliers[4];
    uint8_t table[11];
} AppScrambleParameters;
// Writes exactly capacity lowercase hex digits and a NUL (out holds capacity
// + 1); false for an odd capacity below 4 or empty data.
ZetBool AppConfigurationScrambleToHex(const AppScrambleParameters *parameters, char *out, ZetSizeT capacity,
                                      const uint8_t *data, ZetSizeT length);
// The same with the local time's milliseconds and seconds given (tests).
ZetBool AppConfigurationScrambleToHexAt(const AppScrambleParameters *parameters, uint32_t milliseconds,
                                        uint32_t seconds, char *out, ZetSizeT capacity, const uint8_t *data,
                                        ZetSizeT length);
// "m1,m2,m3,m4;" and 22 hex digits; false when the text is not that.
ZetBool AppScrambleParametersParse(const char *text, AppScrambleParameters *parameters);
