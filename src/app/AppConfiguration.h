// The engine's settings store: one record holding every user and installation
// setting, loaded from the registry stand-in at construction and written back
// by each setter before it returns. Five constant tables (lists, texts, u32,
// bools, the binary Protected Zone) and one table of settings added on this
// platform drive construction, loading, migration and destruction.
//
// Any thread may call the store. Every writer and loader holds the settings
// lock for the whole read-modify-write, registry and cipher included. Number
// and switch getters take no lock (their reads are whole); a text getter's
// pointer stays valid until that field is next set, so a reader that may meet
// a writer on another thread copies the text with AppConfigurationCopyText.
#pragma once

#include <string>

#include "Os/ZetMutex.h"
#include "Os/ZetStringContainers.h"
#include "app/AppConfigurationRegistry.h"

// The block is 388 cipher blocks of 8 bytes. PKCS#7 padding adds a whole block when the length is
// already a multiple of 8, so 3104 plain bytes become 3112 stored ones. The size also equals the
// end of the salt copy, 3088 + 16, so it and the offsets below must change together; a zone saved
// under one layout cannot be read under another.
#define APP_CONFIGURATION_ZONE_SIZE 3104u
// This is also the limit of the language setter: 17 passes, 18 falls back to 0. A new language
// needs this count raised together with its locale text, or its code would still be turned into 0.
#define APP_CONFIGURATION_LANGUAGE_COUNT 18u // codes 0 to 17; texts for 0 to 16

// Record order of each kind; the added settings follow the Part's fields.
typedef enum AppConfigurationListField {
    // The constants index the record's lists array and start at 0. A constant inserted in the
    // middle shifts those after it, so the table row must go in at the same position.
    APP_CONFIGURATION_LIST_MICROPHONES,
    APP_CONFIGURATION_LIST_SPEAKERS,
    APP_CONFIGURATION_LIST_CAMERAS,
    APP_CONFIGURATION_LIST_NORVU_PROXIES,
    APP_CONFIGURATION_LIST_PORTAL_HISTORY,
    APP_CONFIGURATION_LIST_AUDIO_DEVICE_SELECTION_DB,
    APP_CONFIGURATION_LIST_VIDEO_DEVICE_SELECTION_DB,
    APP_CONFIGURATION_LIST_REVERSE_PROXIES,
    // Stays last: its value, 8 here, is the length of the lists array in the record and not a list
    // of its own.
    APP_CONFIGURATION_LIST_COUNT
} AppConfigurationListField;

// These are positions in memory only. The registry knows each setting by its value name, so
// renumbering does not disturb stored settings as long as the tables keep the same order.
typedef enum AppConfigurationStringField {
    APP_CONFIGURATION_STRING_USER_ID,
    // The password, the authentication token, the external access token, the passphrase and the
    // web proxy password have a place in this enumeration and also a range in the Protected Zone.
    // Their accessors stand with the zone texts, and setting one saves the zone.
    APP_CONFIGURATION_STRING_PASSWORD,
    APP_CONFIGURATION_STRING_AUTHENTICATION_TOKEN,
    APP_CONFIGURATION_STRING_EXTERNAL_ACCESS_TOKEN,
    APP_CONFIGURATION_STRING_PASSPHRASE,
    APP_CONFIGURATION_STRING_SERVER_ADDRESS,
    APP_CONFIGURATION_STRING_SERVER_PORT,
    APP_CONFIGURATION_STRING_WEB_PROXY_ADDRESS,
    APP_CONFIGURATION_STRING_WEB_PROXY_PORT,
    APP_CONFIGURATION_STRING_WEB_PROXY_USERNAME,
    APP_CONFIGURATION_STRING_WEB_PROXY_PASSWORD,
    APP_CONFIGURATION_STRING_PORTAL_ADDRESS,
    APP_CONFIGURATION_STRING_PORTAL_VERSION,
    APP_CONFIGURATION_STRING_RINGTONE_DEVICE,
    APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE,
    APP_CONFIGURATION_STRING_WEB_PROXY_PAC_SCRIPT,
    APP_CONFIGURATION_STRING_NM_IDENTITY,
    APP_CONFIGURATION_STRING_END_POINT_LOCATION_TAG,
    APP_CONFIGURATION_STRING_CLIENT_EXTERNAL_IP_ADDRESS,
    APP_CONFIGURATION_STRING_KIOSK_MODE_CAMERA,
    APP_CONFIGURATION_STRING_KIOSK_MODE_MICROPHONE,
    APP_CONFIGURATION_STRING_KIOSK_MODE_SPEAKER,
    APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_MICROPHONE,
    APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_SPEAKER,
    APP_CONFIGURATION_STRING_LOG_LEVELS_AND_CATEGORIES,
    APP_CONFIGURATION_STRING_NORVU_CLIENT_PLUGINS,
    APP_CONFIGURATION_STRING_SELECTED_CAMERA,
    APP_CONFIGURATION_STRING_SELECTED_MICROPHONE,
    APP_CONFIGURATION_STRING_SELECTED_SPEAKER,
    // The texts added on this platform start here, at index 29, and run to index 32. The table of
    // added settings spans three kinds: these four texts, one number and one switch.
    APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE_PIN,
    APP_CONFIGURATION_STRING_GLIX_DEFAULT_CHALLENGE,
    APP_CONFIGURATION_STRING_HELPER_TRUSTED_PORTALS,
    APP_CONFIGURATION_STRING_HELPER_SCRAMBLE_PARAMETERS,
    // Evaluates to 33, the length of the strings array. A text added before it enlarges the record
    // without further change, but still needs a table row to be constructed, loaded and destroyed.
    APP_CONFIGURATION_STRING_COUNT
} AppConfigurationStringField;

typedef enum AppConfigurationU32Field {
    APP_CONFIGURATION_U32_MEDIA_LOW_PORT,
    APP_CONFIGURATION_U32_MEDIA_HIGH_PORT,
    // Has a setter of its own in place of the plain number form, because a change must be checked
    // for range and written to two places.
    APP_CONFIGURATION_U32_CURRENT_LANGUAGE,
    APP_CONFIGURATION_U32_SPEAKER_VOLUME,
    APP_CONFIGURATION_U32_MICROPHONE_MASTER_VOLUME,
    APP_CONFIGURATION_U32_MICROPHONE_STREAM_VOLUME_GAIN,
    // Holds the stored bits. The getter adds the system bits to its answer, so reading this field
    // directly can give a different value from AppConfigurationGetProxySettings.
    APP_CONFIGURATION_U32_PROXY_SETTINGS,
    APP_CONFIGURATION_U32_VIDEO_PREFERENCES,
    APP_CONFIGURATION_U32_SPEAKER_VOLUME_BOOST,
    APP_CONFIGURATION_U32_FECC_CONTROLLER,
    APP_CONFIGURATION_U32_FECC_ENDPOINT,
    APP_CONFIGURATION_U32_MAX_CAPTURE_WIDTH,
    APP_CONFIGURATION_U32_MAX_CAPTURE_HEIGHT,
    APP_CONFIGURATION_U32_MINI_DUMP_TYPE,
    APP_CONFIGURATION_U32_JOIN_RETRY_TIMER,
    APP_CONFIGURATION_U32_LOST_DEVICE_REPORT_TIMER,
    APP_CONFIGURATION_U32_EMCP_SECURED,
    APP_CONFIGURATION_U32_SELF_VIEW_PIP_STATUS,
    APP_CONFIGURATION_U32_SELF_VIEW_LOOPBACK_POLICY,
    APP_CONFIGURATION_U32_SUPPRESS_UPDATE_CHECK,
    APP_CONFIGURATION_U32_AUDIO_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_VIDEO_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_APPLICATION_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_MESSAGE_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_TEXT_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_OAM_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_SIGNALING_IP_PRECEDENCE,
    APP_CONFIGURATION_U32_CAMERA_START_STOP_TIMER,
    APP_CONFIGURATION_U32_DEVICE_SELECTION_METHOD,
    APP_CONFIGURATION_U32_AEC_AGC_METHOD,
    APP_CONFIGURATION_U32_BASE_LAYER_ENCODE_BW_LIMIT,
    APP_CONFIGURATION_U32_MINIMUM_SHOW_BW,
    // The one number among the added settings, at index 32, after the 32 fields of the Part.
    APP_CONFIGURATION_U32_GLIX_CHALLENGE_MULTIPLIER,
    APP_CONFIGURATION_U32_COUNT
} AppConfigurationU32Field;

typedef enum AppConfigurationBoolField {
    APP_CONFIGURATION_BOOL_LOGGING,
    APP_CONFIGURATION_BOOL_AUTO_ANSWER,
    // This switch can be changed for the running process alone with AppConfigurationSetLogWindow,
    // so its value in memory may differ from the stored one.
    APP_CONFIGURATION_BOOL_LOG_WINDOW,
    APP_CONFIGURATION_BOOL_ENTRY_TONE,
    APP_CONFIGURATION_BOOL_SHOW_DIALPAD,
    APP_CONFIGURATION_BOOL_SHOW_STARTMEETING,
    APP_CONFIGURATION_BOOL_ECHO_DETECTION,
    APP_CONFIGURATION_BOOL_ECHO_CANCELLATION,
    APP_CONFIGURATION_BOOL_FULL_SCREEN_VIDEO,
    APP_CONFIGURATION_BOOL_SHOW_TOOLBAR_IN_FULL_SCREEN_VIDEO,
    APP_CONFIGURATION_BOOL_AUDIO_AGC,
    APP_CONFIGURATION_BOOL_AUTO_START,
    APP_CONFIGURATION_BOOL_AUTO_LOGIN,
    APP_CONFIGURATION_BOOL_SHOW_PARTICIPANT_NAME,
    APP_CONFIGURATION_BOOL_FORCE_AUDIO_CAPTURE_ENERGY,
    APP_CONFIGURATION_BOOL_MUTE_MICROPHONE_ON_JOIN,
    APP_CONFIGURATION_BOOL_HIDE_CAMERA_ON_JOIN,
    APP_CONFIGURATION_BOOL_MUTE_SPEAKER_ON_JOIN,
    APP_CONFIGURATION_BOOL_EULA_AGREED,
    APP_CONFIGURATION_BOOL_REMOTE_CONTROL_INTERFACE,
    APP_CONFIGURATION_BOOL_RENDERING,
    APP_CONFIGURATION_BOOL_HIGH_RECEIVE_FRAME_RATE,
    APP_CONFIGURATION_BOOL_BACKGROUNDING,
    APP_CONFIGURATION_BOOL_FULL_DISPLAY_SHARING,
    APP_CONFIGURATION_BOOL_UPGRADE_TO_XML_COMPLETED,
    // Changed in memory only by its setter, so a start switch does not turn into a lasting
    // setting.
    APP_CONFIGURATION_BOOL_AUDIO_ONLY,
    APP_CONFIGURATION_BOOL_DO_NOT_CHANGE_MIC_MASTER_VOLUME,
    // The one switch among the added settings, at index 27. Its default is off, so a missing value
    // never permits credentials over plain links.
    APP_CONFIGURATION_BOOL_CREDENTIALS_OVER_PLAIN_LINKS,
    APP_CONFIGURATION_BOOL_COUNT
} AppConfigurationBoolField;

// Protected Zone layout (offsets into the plain block).
#define APP_CONFIGURATION_ZONE_SALT 0u
// Takes bytes 16 to 271, which is 256 bytes: 255 characters and the terminating zero. The 16 bytes
// in front of it are the salt.
#define APP_CONFIGURATION_ZONE_PASSWORD 16u
// Takes bytes 272 to 527, again 255 characters and a terminating zero. It ends exactly where the
// check begins, so a longer text would run into the check.
#define APP_CONFIGURATION_ZONE_WEB_PROXY_PASSWORD 272u
// In the reserved area: an HMAC-SHA256 of the block under the zone key, so
// that a change anywhere in the stored value is seen (the salt copy check
// covers only the first and last cipher blocks).
#define APP_CONFIGURATION_ZONE_CHECK 528u
// The length of an HMAC-SHA256 result. The check fills bytes 528 to 559, which leaves 560 to 799
// of the reserved area before the authentication token.
#define APP_CONFIGURATION_ZONE_CHECK_SIZE 32u
// Takes bytes 800 to 1055, 255 characters and a terminating zero.
#define APP_CONFIGURATION_ZONE_AUTH_TOKEN 800u
// Takes bytes 1056 to 2079. That is 1024 bytes, hence the larger limit of 1023 characters.
#define APP_CONFIGURATION_ZONE_PASSPHRASE 1056u
// The range runs from 2080 to the end of the block, 1024 bytes, but its last 16 belong to the salt
// copy. That leaves 3088 - 2080 = 1008 bytes, so 1007 characters and the terminating zero.
#define APP_CONFIGURATION_ZONE_EXTERNAL_ACCESS_TOKEN 2080u
// The last 16 bytes of the block. Deciphering compares them with the salt at the front: a wrong
// key or a damaged end makes the two differ, which the cipher reports as 4.
#define APP_CONFIGURATION_ZONE_SALT_COPY 3088u

// The caller provides the storage and passes it to AppConfigurationConstruct before any other
// call. The record contains its mutex and owns its texts and lists, so it must not be copied by
// assignment; pass the pointer around.
typedef struct AppConfiguration {
    // Kept for the whole life of the record, so the allocator must outlive it.
    ZetAllocator *allocator;
    // One mutex covers every field. Setters of unrelated settings therefore wait for each other,
    // and a text copy can wait for a complete registry write or a zone encipherment.
    ZetMutex lock;
    // Indexed by AppConfigurationListField. Adding to or clearing a list counts as setting it, so
    // it ends the validity of pointers to all entries of that list, not just of the one concerned.
    ZetVector_ZetString lists[APP_CONFIGURATION_LIST_COUNT];
    // Indexed by AppConfigurationStringField. Setting one text leaves pointers into the others
    // valid.
    ZetString strings[APP_CONFIGURATION_STRING_COUNT];
    uint32_t norvuProxyIndex; // always 0: the first relay proxy is the one in use
    // Indexed by AppConfigurationU32Field. A read without the lock gives the old or the new
    // number, but two reads in a row may straddle a setter, so related numbers are not read as one
    // consistent set.
    uint32_t u32s[APP_CONFIGURATION_U32_COUNT];
    // Indexed by AppConfigurationBoolField, with one byte for each switch. Separate bytes let one
    // switch be written without a read-modify-write of its neighbours, which packed bits would
    // need.
    uint8_t bools[APP_CONFIGURATION_BOOL_COUNT];
    // The zone in plain form; only the stored value is enciphered. The array has exactly the plain
    // size, without the 8 spare bytes that the in-place cipher needs, so enciphering must work on
    // a separate buffer of at least 3112 bytes.
    uint8_t protectedZone[APP_CONFIGURATION_ZONE_SIZE];
} AppConfiguration;

// Builds and loads the store (steps 1 to 9: load with migration, speaker
// volume boost, installer language, proxy normalisation); null on failure.
// dataFolder is the engine's data folder; the store does not need it here,
// since the registry tree and the identity live in the root folder.
AppConfiguration *AppConfigurationConstruct(AppConfiguration *configuration, const char *dataFolder,
                                            ZetAllocator *allocator);
// Ends every pointer handed out by a text or list getter. No other thread may still be using the
// store, since the lock that would keep it out is part of the record being destroyed.
void AppConfigurationDestruct(AppConfiguration *configuration);

// Generic operations under the accessors. Each setter keeps the new value in
// the record even when the write fails.
ZetBool SetStringField(AppConfiguration *configuration, ZetString *field, const char *text, const char *valueName);
// The field pointer and the value name are separate arguments that nothing ties together. They
// must belong to the same table row, or the number is stored under a name that loads into another
// field.
ZetBool SetUnsignedIntField(AppConfiguration *configuration, uint32_t *field, uint32_t value, const char *valueName);
ZetBool SetBoolField(AppConfiguration *configuration, uint8_t *field, ZetBool value, const char *valueName);
// The block is const while the cipher works in place, so enciphering takes a working copy with
// room for the padding: 3112 bytes for the 3104 of the zone. Use the same encipher choice when
// reading the value back.
ZetBool SetBinaryField(AppConfiguration *configuration, uint32_t size, const uint8_t *block, const char *valueName,
                       ZetBool encipher);
// Leaves an empty list both in the record and in the registry. The value is still written, so the
// next load finds an empty list and not a missing one.
ZetBool ClearListOfStringField(AppConfiguration *configuration, ZetVector_ZetString *list, const char *valueName);
// Mind the argument order: the text comes first and the value name last, the reverse of the
// loading functions. Both are const char pointers, so the compiler accepts them swapped.
ZetBool AddToListOfStringField(const char *text, ZetVector_ZetString *list, AppConfiguration *configuration,
                               const char *valueName);
// Loading: read the value, or write the default (lists: the empty list) when missing.
ZetBool QueryOrClearListOfStringField(const char *valueName, AppConfiguration *configuration,
                                      ZetVector_ZetString *list);
// Here the value name comes first and the default last, both const char pointers again. Writing
// the default when the value is missing means that a first start fills the registry, and a default
// changed later does not reach installations that already hold the value.
ZetBool QueryOrSetStringField(const char *valueName, AppConfiguration *configuration, ZetString *field,
                              const char *defaultValue);
// The default applies only to a missing value. A stored 0 is a real setting and is loaded as 0.
ZetBool QueryOrSetUnsignedIntField(const char *valueName, AppConfiguration *configuration, uint32_t *field,
                                   uint32_t defaultValue);
// As with the numbers, a stored off is kept even when the default is on.
ZetBool QueryOrSetBoolField(const char *valueName, AppConfiguration *configuration, uint8_t *field,
                            uint8_t defaultValue);
// Reads and deciphers the zone into block; an unreadable or undecipherable
// value is rewritten with length 0 and the block stays zero. Always succeeds.
ZetBool QueryOrClearBinaryField(AppConfiguration *configuration, uint8_t *block, uint32_t size,
                                const char *valueName, ZetBool encipher);

// The zone cipher: 3DES-CBC (EVP_des_ede3_cbc) with PKCS#7 padding, key and IV
// from the installation identity. Works in place: block holds *length bytes
// and room for 8 more; *length becomes the result's length. Returns 0, or 1
// no identity, 2 update failed, 3 final step failed (bad padding), 4 the
// deciphered salt copy differs, 5 out of memory.
int AppConfigurationCipher(uint8_t *block, uint32_t *length, ZetBool encipher, ZetAllocator *allocator);

// Language: codes of 18 or more become 0 with a WARNING; the code is written
// to "Current Language" and its locale text to "Installer Language" at the
// old location (code 17 has none: a WARNING, nothing written there).
ZetBool AppConfigurationSetCurrentLanguage(AppConfiguration *configuration, uint32_t code);
// The locale text of a language code, or null.
const char *AppConfigurationLanguageText(uint32_t code);

// Stored "Proxy Settings" with the system bits (0x100) added.
uint32_t AppConfigurationGetProxySettings(AppConfiguration *configuration);
ZetBool AppConfigurationIsForceProxyEnabled(AppConfiguration *configuration);
// Meant as the index for AppConfigurationGetNorvuProxy. With an empty list, index 0 is already
// past the count, so that getter answers an empty text; check for it before using the proxy.
uint32_t AppConfigurationGetNorvuProxyIndex(AppConfiguration *configuration);

// Memory-only switches (start switches, the log-window request).
ZetBool AppConfigurationSetLogWindow(AppConfiguration *configuration, ZetBool value);
// Nothing is written, so the next construction does not see this value.
ZetBool AppConfigurationSetAudioOnly(AppConfiguration *configuration, ZetBool value);

// Protected Zone texts: at most 255 characters (1023 for the passphrase,
// 1007 for the external access token, whose tail carries the salt copy when
// saved). A setter saves the whole zone.
const char *AppConfigurationGetPassword(AppConfiguration *configuration);
// One changed text costs the encipherment and writing of the full zone. Setting all five zone
// texts in a row therefore makes five complete writes.
ZetBool AppConfigurationSetPassword(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetWebProxyPassword(AppConfiguration *configuration);
ZetBool AppConfigurationSetWebProxyPassword(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetAuthToken(AppConfiguration *configuration);
ZetBool AppConfigurationSetAuthToken(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetPassphrase(AppConfiguration *configuration);
// Accepts the long form, up to 1023 characters, where the two passwords and the authentication
// token stop at 255.
ZetBool AppConfigurationSetPassphrase(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetExternalAccessToken(AppConfiguration *configuration);
// The limit is 1007 and not 1023, because the last 16 bytes of the token's range are overwritten
// by the salt copy when the zone is saved.
ZetBool AppConfigurationSetExternalAccessToken(AppConfiguration *configuration, const char *text);

// Settings added on this platform (one table, written with their defaults):
// "Allow credentials over unencrypted links" (off), "Account Without
// Certificate Pin", "Glix Default Challenge", "Glix Challenge Multiplier",
// "Helper Trusted Portals" (';'-separated hosts), "Helper Scramble Parameters".
ZetBool AppConfigurationIsCredentialsOverPlainLinksEnabled(AppConfiguration *configuration);
// A stored setting, not a switch for one connection: once written, it stays on in later runs until
// the disabling call.
ZetBool AppConfigurationEnableCredentialsOverPlainLinks(AppConfiguration *configuration);
ZetBool AppConfigurationDisableCredentialsOverPlainLinks(AppConfiguration *configuration);
const char *AppConfigurationGetAccountWithoutCertificatePin(AppConfiguration *configuration);
ZetBool AppConfigurationSetAccountWithoutCertificatePin(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetGlixDefaultChallenge(AppConfiguration *configuration);
// Read-only through these accessors, as is the default challenge: the answer is the stored value,
// or the default written when it was missing.
uint32_t AppConfigurationGetGlixChallengeMultiplier(AppConfiguration *configuration);
const char *AppConfigurationGetHelperTrustedPortals(AppConfiguration *configuration);
// Replaces the whole text. To add a host, read the present text, append for example ";hostB" to
// "hostA", and set "hostA;hostB". The lock is not held between the two calls, so two threads doing
// this at once can lose one of the hosts.
ZetBool AppConfigurationSetHelperTrustedPortals(AppConfiguration *configuration, const char *text);
// The scramble parameters; a text that does not parse gives the built-in
// values with a WARNING.
void AppConfigurationGetScrambleParameters(AppConfiguration *configuration, AppScrambleParameters *parameters);

// Lists: clear and add write the whole list; entry getters answer "" past the count.
uint32_t AppConfigurationGetMicrophonesCount(AppConfiguration *configuration);
// The count and the entry are read by separate calls. If the list had 3 entries and is cleared
// before entry 2 is read, the answer is an empty text, so a loop over the count must be ready for
// one.
const char *AppConfigurationGetMicrophone(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearMicrophones(AppConfiguration *configuration);
// Replacing the list takes a clear and one add for each entry, each a full write. Three
// microphones make four writes: the empty list, then one, two and three entries. Another thread
// can see any of these stages.
ZetBool AppConfigurationAddMicrophone(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetSpeakersCount(AppConfiguration *configuration);
const char *AppConfigurationGetSpeaker(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearSpeakers(AppConfiguration *configuration);
ZetBool AppConfigurationAddSpeaker(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetCamerasCount(AppConfiguration *configuration);
const char *AppConfigurationGetCamera(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearCameras(AppConfiguration *configuration);
ZetBool AppConfigurationAddCamera(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetNorvuProxiesCount(AppConfiguration *configuration);
const char *AppConfigurationGetNorvuProxy(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearNorvuProxies(AppConfiguration *configuration);
// The entry at index 0 is the proxy in use, so the order of the list matters and the preferred
// proxy must stand first.
ZetBool AppConfigurationAddNorvuProxy(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetPortalHistoryCount(AppConfiguration *configuration);
const char *AppConfigurationGetPortalHistory(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearPortalHistory(AppConfiguration *configuration);
ZetBool AppConfigurationAddPortalHistory(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetAudioDeviceSelectionDbCount(AppConfiguration *configuration);
const char *AppConfigurationGetAudioDeviceSelectionDbEntry(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearAudioDeviceSelectionDb(AppConfiguration *configuration);
ZetBool AppConfigurationAddToAudioDeviceSelectionDb(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetVideoDeviceSelectionDbCount(AppConfiguration *configuration);
const char *AppConfigurationGetVideoDeviceSelectionDbEntry(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearVideoDeviceSelectionDb(AppConfiguration *configuration);
ZetBool AppConfigurationAddToVideoDeviceSelectionDb(AppConfiguration *configuration, const char *text);
uint32_t AppConfigurationGetReverseProxiesCount(AppConfiguration *configuration);
const char *AppConfigurationGetReverseProxy(AppConfiguration *configuration, uint32_t index);
ZetBool AppConfigurationClearReverseProxies(AppConfiguration *configuration);
ZetBool AppConfigurationAddReverseProxy(AppConfiguration *configuration, const char *text);

// A text getter's text copied under the settings lock, which every setter
// holds: what a reader that may meet a writer on another thread takes.
std::string AppConfigurationCopyText(AppConfiguration *configuration, const char *(*getter)(AppConfiguration *));
// The same for one entry of a list: "" past its end.
std::string AppConfigurationCopyText(AppConfiguration *configuration,
                                     const char *(*getter)(AppConfiguration *, uint32_t), uint32_t index);

// Texts: the pointer stays valid until the field is next set.
const char *AppConfigurationGetUserID(AppConfiguration *configuration);
ZetBool AppConfigurationSetUserID(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetServerAddress(AppConfiguration *configuration);
ZetBool AppConfigurationSetServerAddress(AppConfiguration *configuration, const char *text);
// The port is kept as text, as typed or stored, so a caller that needs a number converts and
// checks it.
const char *AppConfigurationGetServerPort(AppConfiguration *configuration);
ZetBool AppConfigurationSetServerPort(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetWebProxyAddress(AppConfiguration *configuration);
ZetBool AppConfigurationSetWebProxyAddress(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetWebProxyPort(AppConfiguration *configuration);
ZetBool AppConfigurationSetWebProxyPort(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetWebProxyUsername(AppConfiguration *configuration);
ZetBool AppConfigurationSetWebProxyUsername(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetWebProxyScriptUrl(AppConfiguration *configuration);
ZetBool AppConfigurationSetWebProxyScriptUrl(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetAccountWithoutCertificate(AppConfiguration *configuration);
ZetBool AppConfigurationSetverifyCertPortalAcct(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetPortalAddress(AppConfiguration *configuration);
ZetBool AppConfigurationSetPortalAddress(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetPortalVersion(AppConfiguration *configuration);
ZetBool AppConfigurationSetPortalVersion(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetRingtoneDeviceName(AppConfiguration *configuration);
ZetBool AppConfigurationSetRingtoneDeviceName(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetNorvuManagerId(AppConfiguration *configuration);
ZetBool AppConfigurationSetNorvuManagerId(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetEndPointLocationTag(AppConfiguration *configuration);
ZetBool AppConfigurationSetEndPointLocationTag(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetClientExternalIPAddress(AppConfiguration *configuration);
ZetBool AppConfigurationSetClientExternalIPAddress(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedCameraKioskMode(AppConfiguration *configuration);
// The kiosk mode devices have fields of their own. Setting one leaves the ordinary selection and
// the OS default mode selection as they were.
ZetBool AppConfigurationSetSelectedCameraKioskMode(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedMicKioskMode(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelectedMicKioskMode(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedSpkKioskMode(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelectedSpkKioskMode(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedMicOsDefaultMode(AppConfiguration *configuration);
// The OS default mode keeps a microphone and a speaker only; there is no camera field for it.
ZetBool AppConfigurationSetSelectedMicOsDefaultMode(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedSpkOsDefaultMode(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelectedSpkOsDefaultMode(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedCamera(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelectedCamera(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedMicrophone(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelectedMicrophone(AppConfiguration *configuration, const char *text);
const char *AppConfigurationGetSelectedSpeaker(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelectedSpeaker(AppConfiguration *configuration, const char *text);
// Read-only through these accessors: the text is the one loaded at construction. The same holds
// for the client plugins.
const char *AppConfigurationGetLogLevelsAndCategories(AppConfiguration *configuration);
const char *AppConfigurationGetNorvuClientPlugins(AppConfiguration *configuration);

uint32_t AppConfigurationGetMediaLowPort(AppConfiguration *configuration);
// The two ends of the port range are set by separate calls, and a reader may come between them.
// Going from 5000-5100 to 6000-6100 with the low end first shows 6000-5100 for a moment; setting
// the high end first shows 5000-6100, which is still in order. When moving down, set the low end
// first.
ZetBool AppConfigurationSetMediaLowPort(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetMediaHighPort(AppConfiguration *configuration);
ZetBool AppConfigurationSetMediaHighPort(AppConfiguration *configuration, uint32_t value);
// The code can be one without a locale text: for 17, AppConfigurationLanguageText answers null, so
// check its result before using it.
uint32_t AppConfigurationGetCurrentLanguage(AppConfiguration *configuration);
uint32_t AppConfigurationGetSpeakerVolume(AppConfiguration *configuration);
ZetBool AppConfigurationSetSpeakerVolume(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetMicrophoneStreamVolumeGain(AppConfiguration *configuration);
ZetBool AppConfigurationSetMicrophoneStreamVolumeGain(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetMicrophoneMasterVolume(AppConfiguration *configuration);
ZetBool AppConfigurationSetMicrophoneMasterVolume(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetJoinRetryTimer(AppConfiguration *configuration);
// What is set here need not equal what the getter answers. After setting 0x2, the getter gives
// 0x102 with the system bits added, so compare the two with that bit in mind.
ZetBool AppConfigurationSetProxySettings(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetVideoPreferences(AppConfiguration *configuration);
ZetBool AppConfigurationSetVideoPreferences(AppConfiguration *configuration, uint32_t value);
// The boost also has a step of its own in construction, which runs after the load, so a value
// stored here passes through that step at the next start.
ZetBool AppConfigurationSetSpeakerVolumeBoost(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetFeccController(AppConfiguration *configuration);
ZetBool AppConfigurationSetFeccController(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetFeccEndpoint(AppConfiguration *configuration);
ZetBool AppConfigurationSetFeccEndpoint(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetEmcpSecured(AppConfiguration *configuration);
ZetBool AppConfigurationSetEmcpSecured(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetSelfViewPIPStatus(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelfViewPIPStatus(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetSelfViewLoopbackPolicy(AppConfiguration *configuration);
ZetBool AppConfigurationSetSelfViewLoopbackPolicy(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetAudioIpPrecedence(AppConfiguration *configuration);
ZetBool AppConfigurationSetAudioIpPrecedence(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetVideoIpPrecedence(AppConfiguration *configuration);
ZetBool AppConfigurationSetVideoIpPrecedence(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetApplicationIpPrecedence(AppConfiguration *configuration);
ZetBool AppConfigurationSetApplicationIpPrecedence(AppConfiguration *configuration, uint32_t value);
// Of the seven precedence values, this one and the text one have no setter among the accessors and
// keep what was loaded. The other five can be changed while running.
uint32_t AppConfigurationGetMessageIpPrecedence(AppConfiguration *configuration);
uint32_t AppConfigurationGetTextIpPrecedence(AppConfiguration *configuration);
uint32_t AppConfigurationGetOamIpPrecedence(AppConfiguration *configuration);
ZetBool AppConfigurationSetOamIpPrecedence(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetSignalingIpPrecedence(AppConfiguration *configuration);
ZetBool AppConfigurationSetSignalingIpPrecedence(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetDeviceSelectionMethod(AppConfiguration *configuration);
ZetBool AppConfigurationSetDeviceSelectionMethod(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetLostDeviceReportTimer(AppConfiguration *configuration);
uint32_t AppConfigurationGetAecAgcMethod(AppConfiguration *configuration);
ZetBool AppConfigurationSetAecAgcMethod(AppConfiguration *configuration, uint32_t value);
uint32_t AppConfigurationGetBaseLayerEncodeBwLimit(AppConfiguration *configuration);
uint32_t AppConfigurationGetMinimumShowBw(AppConfiguration *configuration);
// Width and height are loaded at construction and have no setter among the accessors, so unlike
// the media ports the pair cannot be seen half changed.
uint32_t AppConfigurationGetMaxCaptureWidth(AppConfiguration *configuration);
uint32_t AppConfigurationGetMaxCaptureHeight(AppConfiguration *configuration);
uint32_t AppConfigurationGetMiniDumpType(AppConfiguration *configuration);

ZetBool AppConfigurationIsLoggingEnabled(AppConfiguration *configuration);
// The result tells whether the setting was stored, not whether the switch is on. After a failed
// write the matching getter already answers the new state, while the registry may still hold the
// old one.
ZetBool AppConfigurationEnableLogging(AppConfiguration *configuration);
ZetBool AppConfigurationDisableLogging(AppConfiguration *configuration);
ZetBool AppConfigurationIsAutoAnswerEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableAutoAnswer(AppConfiguration *configuration);
ZetBool AppConfigurationDisableAutoAnswer(AppConfiguration *configuration);
ZetBool AppConfigurationIsEntryToneEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableEntryTone(AppConfiguration *configuration);
ZetBool AppConfigurationDisableEntryTone(AppConfiguration *configuration);
ZetBool AppConfigurationGetShowDialpad(AppConfiguration *configuration);
// Takes the state as an argument where most switches have an enabling and a disabling call;
// storing and failure follow the same rules.
ZetBool AppConfigurationSetShowDialpad(AppConfiguration *configuration, ZetBool value);
ZetBool AppConfigurationGetShowStartmeeting(AppConfiguration *configuration);
ZetBool AppConfigurationSetShowStartmeeting(AppConfiguration *configuration, ZetBool value);
ZetBool AppConfigurationIsEchoCancellationEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableEchoCancellation(AppConfiguration *configuration);
ZetBool AppConfigurationDisableEchoCancellation(AppConfiguration *configuration);
ZetBool AppConfigurationIsFullScreenVideoEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableFullScreenVideo(AppConfiguration *configuration);
ZetBool AppConfigurationDisableFullScreenVideo(AppConfiguration *configuration);
ZetBool AppConfigurationIsShowToolbarInFullScreenVideoEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableShowToolbarInFullScreenVideo(AppConfiguration *configuration);
ZetBool AppConfigurationDisableShowToolbarInFullScreenVideo(AppConfiguration *configuration);
ZetBool AppConfigurationIsAudioAGCEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableAudioAGC(AppConfiguration *configuration);
ZetBool AppConfigurationDisableAudioAGC(AppConfiguration *configuration);
ZetBool AppConfigurationIsAutoStartEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableAutoStart(AppConfiguration *configuration);
ZetBool AppConfigurationDisableAutoStart(AppConfiguration *configuration);
ZetBool AppConfigurationIsAutoLogInEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableAutoLogIn(AppConfiguration *configuration);
ZetBool AppConfigurationDisableAutoLogIn(AppConfiguration *configuration);
ZetBool AppConfigurationIsShowConfParticipantNameEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableShowConfParticipantName(AppConfiguration *configuration);
ZetBool AppConfigurationDisableShowConfParticipantName(AppConfiguration *configuration);
ZetBool AppConfigurationIsMuteMicrophoneOnJoinEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableMuteMicrophoneOnJoin(AppConfiguration *configuration);
ZetBool AppConfigurationDisableMuteMicrophoneOnJoin(AppConfiguration *configuration);
ZetBool AppConfigurationIsHideCameraOnJoinEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableHideCameraOnJoin(AppConfiguration *configuration);
ZetBool AppConfigurationDisableHideCameraOnJoin(AppConfiguration *configuration);
ZetBool AppConfigurationIsMuteSpeakerOnJoinEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableMuteSpeakerOnJoin(AppConfiguration *configuration);
ZetBool AppConfigurationDisableMuteSpeakerOnJoin(AppConfiguration *configuration);
ZetBool AppConfigurationIsEulaAgreedEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableEulaAgreed(AppConfiguration *configuration);
ZetBool AppConfigurationDisableEulaAgreed(AppConfiguration *configuration);
ZetBool AppConfigurationIsRenderingEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableRendering(AppConfiguration *configuration);
ZetBool AppConfigurationDisableRendering(AppConfiguration *configuration);
// Read-only through these accessors; a change in the registry shows only after the store is
// constructed again.
ZetBool AppConfigurationIsHighReceiveFrameRateEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationIsBackgroundingEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableBackgrounding(AppConfiguration *configuration);
ZetBool AppConfigurationDisableBackgrounding(AppConfiguration *configuration);
ZetBool AppConfigurationIsFullDisplaySharingEnabled(AppConfiguration *configuration);
ZetBool AppConfigurationEnableFullDisplaySharing(AppConfiguration *configuration);
ZetBool AppConfigurationDisableFullDisplaySharing(AppConfiguration *configuration);
ZetBool AppConfigurationSetUpgradeToXmlCompleted(AppConfiguration *configuration, ZetBool value);
ZetBool AppConfigurationGetDoNotChangeMicMasterVolume(AppConfiguration *configuration);
ZetBool AppConfigurationSetDoNotChangeMicMasterVolume(AppConfiguration *configuration, ZetBool value);
ZetBool AppConfigurationIsLogWindowEnabled(AppConfiguration *configuration);
// Belongs to the stored form of the switch. For a log window wanted in this run alone,
// AppConfigurationSetLogWindow changes the memory and leaves the registry as it is.
ZetBool AppConfigurationEnableLogWindow(AppConfiguration *configuration);
ZetBool AppConfigurationDisableLogWindow(AppConfiguration *configuration);
ZetBool AppConfigurationIsForceAudioCaptureEnergyEnabled(AppConfiguration *configuration);
// Like the capture energy switch, it is decided by the stored value or its default at load, with
// no accessor to change it while running.
ZetBool AppConfigurationIsRemoteControlInterfaceEnabled(AppConfiguration *configuration);
