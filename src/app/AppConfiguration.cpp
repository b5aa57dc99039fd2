// The settings store: tables, generic set-and-write operations, loading with
// migration, the Protected Zone and its cipher. Every writer holds the
// settings lock (recursive) across the registry write; numbers and switches
// are stored and read as whole words so that lock-free getters see a value
// that was set, never a torn one.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetRandom.h"
#include "app/AppConfiguration.h"
#include "app/AppFiles.h"
#include "app/AppIdentity.h"
#include "app/AppLogCategory.h"

namespace {

// Describes one text-list setting. The slot says which member of AppConfiguration::lists receives
// the list, and InitFields walks these rows to load it. A list has no default text: one missing
// from the store is cleared and written back empty.
struct ListRow {
    AppConfigurationListField slot;
    // The key in the settings store, for this row type and the ones below. Changing a name makes
    // the loader miss the value saved under the old one, so the setting falls back to its default.
    const char *name;
    bool writeDefault;
    // Marks a row that Migrate copies from the old location before the loaders run. A row without
    // the mark starts from its default even when the old location holds a value.
    bool migrate;
};
// Describes one text setting, loaded by InitFields into strings[slot]. The setters find the name
// again through StringName, so a slot needs a row here or in kAddedRows to be written under its
// name.
struct StringRow {
    AppConfigurationStringField slot;
    const char *name;
    const char *defaultValue;
    // When set, a missing value is replaced by defaultValue and saved at once. When clear,
    // InitFields just queries the store: a missing value leaves the field empty, writes nothing
    // and logs no warning, and defaultValue is not consulted.
    bool writeDefault;
    bool migrate;
};
// Describes one 32-bit number. As with texts, defaultValue counts only together with writeDefault;
// without it the field keeps the 0 that the constructor put there when the store has no value.
struct U32Row {
    AppConfigurationU32Field slot;
    const char *name;
    uint32_t defaultValue;
    bool writeDefault;
    bool migrate;
};
// Describes one switch, held in memory as a single byte. The setters reduce any non-zero input to
// 1 before it reaches the byte or the store.
struct BoolRow {
    AppConfigurationBoolField slot;
    const char *name;
    uint8_t defaultValue;
    bool writeDefault;
    bool migrate;
};
// Describes a block of raw bytes saved under one name. With encipher set, SetBinaryField salts,
// seals and enciphers a copy before writing it, and QueryOrClearBinaryField undoes and checks
// those steps on loading.
struct BinaryRow {
    const char *name;
    uint32_t size;
    bool encipher;
    bool writeDefault;
    bool migrate;
};
// Settings added on this platform: written with their defaults, never migrated.
struct AddedRow {
    // Selects which of the three slot enumerations the slot number belongs to, and so which array
    // of AppConfiguration is meant. InitFields treats any kind other than string or u32 as a
    // switch.
    uint32_t kind; // string, u32 or bool
    // Held as a plain number because its enumeration depends on kind. Equal numbers may occur
    // under different kinds, which is why AddedName compares both.
    uint32_t slot;
    const char *name;
    // Used by string rows; number and switch rows leave it null and use numberDefault instead.
    const char *textDefault;
    uint32_t numberDefault;
};

// Row order of each table (the loaders walk them so; it differs from the record order).
constexpr ListRow kListRows[] = {
    {APP_CONFIGURATION_LIST_MICROPHONES, "MicrophonesV01", true, true},
    {APP_CONFIGURATION_LIST_SPEAKERS, "SpeakersV01", true, true},
    {APP_CONFIGURATION_LIST_CAMERAS, "CamerasV01", true, true},
    {APP_CONFIGURATION_LIST_NORVU_PROXIES, "Norvu Proxies", true, false},
    {APP_CONFIGURATION_LIST_PORTAL_HISTORY, "Portal History", true, false},
    {APP_CONFIGURATION_LIST_AUDIO_DEVICE_SELECTION_DB, "Audio Device Selection DB V01", true, true},
    {APP_CONFIGURATION_LIST_VIDEO_DEVICE_SELECTION_DB, "Video Device Selection DB V01", true, true},
    {APP_CONFIGURATION_LIST_REVERSE_PROXIES, "Reverse Proxies", true, false},
};
// The last two rows have writeDefault clear, so their names appear in the store only when
// something else puts them there, or, for "LogLevelsAndCategories", when migration brings it over.
constexpr StringRow kStringRows[] = {
    {APP_CONFIGURATION_STRING_USER_ID, "User ID", "", true, false},
    {APP_CONFIGURATION_STRING_PASSWORD, "Password", "", true, false},
    {APP_CONFIGURATION_STRING_AUTHENTICATION_TOKEN, "Authentication Token", "", true, false},
    {APP_CONFIGURATION_STRING_SERVER_ADDRESS, "Server Address", "", true, false},
    {APP_CONFIGURATION_STRING_SERVER_PORT, "Server Port", "", true, false},
    {APP_CONFIGURATION_STRING_WEB_PROXY_ADDRESS, "Web Proxy Address", "", true, true},
    {APP_CONFIGURATION_STRING_WEB_PROXY_PORT, "Web Proxy Port", "", true, true},
    {APP_CONFIGURATION_STRING_WEB_PROXY_USERNAME, "Web Proxy Username", "", true, true},
    {APP_CONFIGURATION_STRING_WEB_PROXY_PASSWORD, "Web Proxy Password", "", true, false},
    {APP_CONFIGURATION_STRING_WEB_PROXY_PAC_SCRIPT, "Web Proxy PAC Script", "", true, true},
    {APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE, "Account Without Certificate", "", true, false},
    {APP_CONFIGURATION_STRING_PORTAL_ADDRESS, "Portal Address", "", true, false},
    {APP_CONFIGURATION_STRING_PORTAL_VERSION, "Portal Version", "", true, false},
    {APP_CONFIGURATION_STRING_RINGTONE_DEVICE, "Ringtone Device", "", true, true},
    {APP_CONFIGURATION_STRING_NM_IDENTITY, "NM Identity", "", true, false},
    {APP_CONFIGURATION_STRING_END_POINT_LOCATION_TAG, "End Point Location Tag", "", true, false},
    {APP_CONFIGURATION_STRING_CLIENT_EXTERNAL_IP_ADDRESS, "Client External IP Address", "", true, false},
    {APP_CONFIGURATION_STRING_PASSPHRASE, "Passphrase", "", true, false},
    {APP_CONFIGURATION_STRING_EXTERNAL_ACCESS_TOKEN, "External Access Token", "", true, false},
    {APP_CONFIGURATION_STRING_KIOSK_MODE_CAMERA, "Kiosk Mode Camera", "", true, false},
    {APP_CONFIGURATION_STRING_KIOSK_MODE_MICROPHONE, "Kiosk Mode Microphone", "", true, false},
    {APP_CONFIGURATION_STRING_KIOSK_MODE_SPEAKER, "Kiosk Mode Speaker", "", true, false},
    {APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_MICROPHONE, "OS Default Mode Microphone", "", true, false},
    {APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_SPEAKER, "OS Default Mode Speaker", "", true, false},
    {APP_CONFIGURATION_STRING_SELECTED_CAMERA, "Selected Camera", "", true, false},
    {APP_CONFIGURATION_STRING_SELECTED_MICROPHONE, "Selected Microphone", "", true, false},
    {APP_CONFIGURATION_STRING_SELECTED_SPEAKER, "Selected Speaker", "", true, false},
    {APP_CONFIGURATION_STRING_LOG_LEVELS_AND_CATEGORIES, "LogLevelsAndCategories", "", false, true},
    {APP_CONFIGURATION_STRING_NORVU_CLIENT_PLUGINS, "NorvuClientPlugins", "", false, false},
};
// The last three rows have writeDefault clear and stay 0 while the store has no entry. For the two
// capture limits 0 means "no limit set", since the camera mode rules let them decide only when
// both are non-zero.
constexpr U32Row kU32Rows[] = {
    {APP_CONFIGURATION_U32_MEDIA_LOW_PORT, "Media Low Port", 50000, true, true},
    {APP_CONFIGURATION_U32_MEDIA_HIGH_PORT, "Media High Port", 65535, true, true},
    {APP_CONFIGURATION_U32_CURRENT_LANGUAGE, "Current Language", 0, true, true},
    {APP_CONFIGURATION_U32_SPEAKER_VOLUME, "Speaker Volume V01", 26214, true, true},
    {APP_CONFIGURATION_U32_MICROPHONE_STREAM_VOLUME_GAIN, "Microphone Stream Volume Gain", 65535, true, true},
    {APP_CONFIGURATION_U32_MICROPHONE_MASTER_VOLUME, "Microphone Master Volume", 19661, true, true},
    {APP_CONFIGURATION_U32_JOIN_RETRY_TIMER, "JoinRetryTimer", 6, true, true},
    {APP_CONFIGURATION_U32_PROXY_SETTINGS, "Proxy Settings", 24, true, true},
    {APP_CONFIGURATION_U32_VIDEO_PREFERENCES, "Video Preferences", 0, true, true},
    {APP_CONFIGURATION_U32_SPEAKER_VOLUME_BOOST, "Speaker Volume Boost", 0, true, true},
    {APP_CONFIGURATION_U32_FECC_CONTROLLER, "Fecc Controller", 1, true, false},
    {APP_CONFIGURATION_U32_FECC_ENDPOINT, "Fecc Endpoint", 0, true, false},
    {APP_CONFIGURATION_U32_EMCP_SECURED, "Emcp Secured", 0, true, true},
    {APP_CONFIGURATION_U32_SELF_VIEW_PIP_STATUS, "Self View PIP Status", 1, true, true},
    {APP_CONFIGURATION_U32_SELF_VIEW_LOOPBACK_POLICY, "Self View Loopback Policy", 2, true, true},
    {APP_CONFIGURATION_U32_SUPPRESS_UPDATE_CHECK, "Suppress Update Check", 0, true, true},
    {APP_CONFIGURATION_U32_AUDIO_IP_PRECEDENCE, "Audio IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_VIDEO_IP_PRECEDENCE, "Video IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_APPLICATION_IP_PRECEDENCE, "Application IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_MESSAGE_IP_PRECEDENCE, "Message IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_TEXT_IP_PRECEDENCE, "Text IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_OAM_IP_PRECEDENCE, "OAM IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_SIGNALING_IP_PRECEDENCE, "Signaling IP Precedence", 0, true, true},
    {APP_CONFIGURATION_U32_CAMERA_START_STOP_TIMER, "CameraStartStopTimer", 500, true, true},
    {APP_CONFIGURATION_U32_DEVICE_SELECTION_METHOD, "Device Selection Method V02", 0, true, true},
    {APP_CONFIGURATION_U32_LOST_DEVICE_REPORT_TIMER, "LostDeviceReportTimer", 500, true, true},
    {APP_CONFIGURATION_U32_AEC_AGC_METHOD, "AEC and AGC Method V02", 0, true, true},
    {APP_CONFIGURATION_U32_BASE_LAYER_ENCODE_BW_LIMIT, "Base Base Layer Encode BW Limit", 93000, true, true},
    {APP_CONFIGURATION_U32_MINIMUM_SHOW_BW, "Minimum Show BW", 50000, true, true},
    {APP_CONFIGURATION_U32_MAX_CAPTURE_WIDTH, "MaxCaptureWidth", 0, false, true},
    {APP_CONFIGURATION_U32_MAX_CAPTURE_HEIGHT, "MaxCaptureHeight", 0, false, true},
    {APP_CONFIGURATION_U32_MINI_DUMP_TYPE, "MiniDumpType", 0, false, true},
};
// The last four rows have writeDefault clear, so an absent value reads as off and stays absent
// from the store.
constexpr BoolRow kBoolRows[] = {
    {APP_CONFIGURATION_BOOL_LOGGING, "Enable Logging", 0, true, true},
    {APP_CONFIGURATION_BOOL_AUTO_ANSWER, "Enable Auto Answer", 0, true, true},
    {APP_CONFIGURATION_BOOL_ENTRY_TONE, "Enable Entry Tone", 1, true, true},
    {APP_CONFIGURATION_BOOL_SHOW_DIALPAD, "Enable Show Dialpad", 0, true, false},
    {APP_CONFIGURATION_BOOL_SHOW_STARTMEETING, "Enable Show Startmeeting", 0, true, false},
    {APP_CONFIGURATION_BOOL_ECHO_DETECTION, "Enable Echo Detection", 0, true, false},
    {APP_CONFIGURATION_BOOL_ECHO_CANCELLATION, "Enable Acoustic Echo Cancellation V03", 1, true, false},
    {APP_CONFIGURATION_BOOL_FULL_SCREEN_VIDEO, "Enable Full Screen Video", 0, true, false},
    {APP_CONFIGURATION_BOOL_SHOW_TOOLBAR_IN_FULL_SCREEN_VIDEO, "Show Toolbar in Full Screen Video", 0, true, false},
    {APP_CONFIGURATION_BOOL_AUDIO_AGC, "Enable Audio Auto Gain Control V03", 1, true, true},
    {APP_CONFIGURATION_BOOL_AUTO_START, "Enable Auto Start", 1, true, true},
    {APP_CONFIGURATION_BOOL_AUTO_LOGIN, "Enable Auto LogIn", 1, true, true},
    {APP_CONFIGURATION_BOOL_SHOW_PARTICIPANT_NAME, "Enable Show Participant Name", 1, true, true},
    {APP_CONFIGURATION_BOOL_MUTE_MICROPHONE_ON_JOIN, "Enable Mute Microphone On Join", 0, true, true},
    {APP_CONFIGURATION_BOOL_HIDE_CAMERA_ON_JOIN, "Enable Hide Camera On Join", 0, true, true},
    {APP_CONFIGURATION_BOOL_MUTE_SPEAKER_ON_JOIN, "Enable Mute Speaker On Join", 0, true, true},
    {APP_CONFIGURATION_BOOL_EULA_AGREED, "Enable Eula Agreed", 0, true, true},
    {APP_CONFIGURATION_BOOL_RENDERING, "Enable Rendering", 1, true, true},
    {APP_CONFIGURATION_BOOL_HIGH_RECEIVE_FRAME_RATE, "Enable High Receive Frame Rate", 0, true, true},
    {APP_CONFIGURATION_BOOL_BACKGROUNDING, "Enable Backgrounding", 1, true, true},
    {APP_CONFIGURATION_BOOL_FULL_DISPLAY_SHARING, "Enable Full Display Sharing", 1, true, true},
    {APP_CONFIGURATION_BOOL_UPGRADE_TO_XML_COMPLETED, "UpgradeToXmlCompleted", 0, true, true},
    {APP_CONFIGURATION_BOOL_DO_NOT_CHANGE_MIC_MASTER_VOLUME, "DoNotChangeMicMasterVolumeV01", 0, true, true},
    {APP_CONFIGURATION_BOOL_LOG_WINDOW, "EnableLogWindow", 0, false, true},
    {APP_CONFIGURATION_BOOL_FORCE_AUDIO_CAPTURE_ENERGY, "ForceAudioCaptureEnergy", 0, false, true},
    {APP_CONFIGURATION_BOOL_REMOTE_CONTROL_INTERFACE, "EnableRemoteControlInterface", 0, false, true},
    {APP_CONFIGURATION_BOOL_AUDIO_ONLY, "EnableAudioOnly", 0, false, false},
};
// The one binary value: the whole Protected Zone, saved enciphered. Its size is fixed, so every
// change to a text in the zone rewrites the complete block.
constexpr BinaryRow kBinaryRow = {"Protected Zone", APP_CONFIGURATION_ZONE_SIZE, true, true, false};

// Serves twice: as the default saved for "Helper Scramble Parameters" and as the fallback when the
// saved text does not parse. It must therefore itself be accepted by AppScrambleParametersParse.
constexpr char kDefaultScrambleParameters[] = "37,101,13,73;5a3c96e1f0287d4bb3190e";

// InitFields loads these rows after the main tables, through the same query-or-set operations, and
// the name lookups search them last. Each row is written with its default when missing, as there
// is no writeDefault flag to turn that off.
constexpr AddedRow kAddedRows[] = {
    {APP_CONFIGURATION_KIND_BOOL, APP_CONFIGURATION_BOOL_CREDENTIALS_OVER_PLAIN_LINKS,
     "Allow credentials over unencrypted links", nullptr, 0},
    {APP_CONFIGURATION_KIND_STRING, APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE_PIN,
     "Account Without Certificate Pin", "", 0},
    {APP_CONFIGURATION_KIND_STRING, APP_CONFIGURATION_STRING_GLIX_DEFAULT_CHALLENGE, "Glix Default Challenge",
     "N4k7Rw2Qz9P", 0},
    {APP_CONFIGURATION_KIND_U32, APP_CONFIGURATION_U32_GLIX_CHALLENGE_MULTIPLIER, "Glix Challenge Multiplier",
     nullptr, 167},
    {APP_CONFIGURATION_KIND_STRING, APP_CONFIGURATION_STRING_HELPER_TRUSTED_PORTALS, "Helper Trusted Portals", "",
     0},
    {APP_CONFIGURATION_KIND_STRING, APP_CONFIGURATION_STRING_HELPER_SCRAMBLE_PARAMETERS,
     "Helper Scramble Parameters", kDefaultScrambleParameters, 0},
};

// Pins the row counts, so a row added or dropped by accident stops the build. A deliberate change
// has to adjust the number here and the matching slot enumeration.
static_assert(ZET_COUNTOF(kListRows) == 8 && ZET_COUNTOF(kStringRows) == 29 && ZET_COUNTOF(kU32Rows) == 32 &&
              ZET_COUNTOF(kBoolRows) == 27);
// Ties the tables to the slot enumerations, with the added rows making up the difference: 29
// strings here plus 4 in kAddedRows, 32 numbers plus 1, and 27 switches plus 1. A new slot without
// a row would otherwise have no name to be saved under.
static_assert(ZET_COUNTOF(kStringRows) + 4 == APP_CONFIGURATION_STRING_COUNT &&
              ZET_COUNTOF(kU32Rows) + 1 == APP_CONFIGURATION_U32_COUNT &&
              ZET_COUNTOF(kBoolRows) + 1 == APP_CONFIGURATION_BOOL_COUNT);

// Windows locale identifiers of the language codes.
constexpr const char *kLanguageTexts[] = {"1033", "1031", "1034", "1036", "1040", "1041", "1042", "2070", "2052",
                                          "1045", "1035", "1028", "1054", "1049", "1055", "1044", "2077"};

// Its presence is also the migration marker: found in the old location but not in the present one,
// it tells Migrate that the values still have to be copied.
constexpr char kCurrentLanguage[] = "Current Language";
// Read and written at the location "" through the At functions, not among the settings of this
// version. It holds a locale text such as "1031", while "Current Language" holds the index of that
// text in kLanguageTexts.
constexpr char kInstallerLanguage[] = "Installer Language";
// The zone plus spare room, because enciphering is done in place and padding makes the result up
// to 8 bytes longer than the plain block.
constexpr uint32_t kScratchSize = APP_CONFIGURATION_ZONE_SIZE + 32;

// The zone's text areas: offset and room (the terminator included).
struct ZoneArea {
    // Counted in bytes from the start of protectedZone. The first 16 and last 16 bytes of the
    // saved copy are overwritten by the salt, so no text may rely on them.
    uint32_t offset;
    // Room includes the closing zero: an area of 256 bytes holds a text of at most 255 bytes.
    uint32_t size;
};
constexpr ZoneArea kPasswordArea = {APP_CONFIGURATION_ZONE_PASSWORD, 256};
constexpr ZoneArea kWebProxyPasswordArea = {APP_CONFIGURATION_ZONE_WEB_PROXY_PASSWORD, 256};
constexpr ZoneArea kAuthTokenArea = {APP_CONFIGURATION_ZONE_AUTH_TOKEN, 256};
constexpr ZoneArea kPassphraseArea = {APP_CONFIGURATION_ZONE_PASSPHRASE, 1024};
// Its last 16 bytes lie under the salt copy of the saved form: 1007 characters.
constexpr ZoneArea kExternalAccessTokenArea = {
    APP_CONFIGURATION_ZONE_EXTERNAL_ACCESS_TOKEN,
    APP_CONFIGURATION_ZONE_SALT_COPY - APP_CONFIGURATION_ZONE_EXTERNAL_ACCESS_TOKEN};
// Walked after loading to put a zero at the end of every area. An area added to the zone has to be
// listed here too, or its text could run on into the bytes behind it.
constexpr ZoneArea kZoneAreas[] = {kPasswordArea, kWebProxyPasswordArea, kAuthTokenArea, kPassphraseArea,
                                   kExternalAccessTokenArea};

// Relaxed order gives a whole value but no order between fields: a reader without the lock may see
// one setting already changed and another still old. Code that needs several settings to agree
// must hold the lock.
uint32_t LoadWord(const uint32_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
void StoreWord(uint32_t *field, uint32_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }
uint8_t LoadByte(const uint8_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
void StoreByte(uint8_t *field, uint8_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

// Called by the query-or-set operations when the store has no value. On a first start this is
// expected for every row that is not migrated, and the default is written straight after.
void WarnMissing(const char *valueName) {
    ZET_LOG_WARNING(AppLogCategory(), "AppConfigurationQueryValue_() returned ZET_FALSE for %s", valueName);
}

// Makes sure that the root folder of the store exists. The constructor calls it before it builds
// any member, so a failure leaves nothing to undo.
ZetBool AppConfigurationInitialize_(const char *dataFolder) {
    // The data folder is not needed here: the store and identity live in the root folder.
    (void)dataFolder;
    char root[PATH_MAX];
    // The folder is created here because the first query or write of a setting comes soon after,
    // in Migrate and the loaders.
    if (!AppConfigurationGetRootFolder(root, sizeof(root)) || !AppFileMakeFolders(root)) {
        ZET_LOG_ERROR(AppLogCategory(), "no usable folder for the settings store");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Copies every migrate-flagged row from the old location, when "Current
// Language" is there and not yet under "2.0".
void Migrate(AppConfiguration *configuration) {
    // Migration works from store to store and does not touch the fields in memory. The loaders
    // that run next read the copied values like any others, so both paths share the same handling
    // of missing values.
    ZetAllocator *allocator = configuration->allocator;
    uint32_t language = 0;
    // The number read is not used; only whether the value exists matters. Once the loaders have
    // run, "Current Language" exists under the present location, because its row writes a default,
    // and so later starts return here.
    if (!AppConfigurationQueryValueAt("", kCurrentLanguage, APP_CONFIGURATION_KIND_U32, &language, allocator) ||
        AppConfigurationQueryValue_(kCurrentLanguage, APP_CONFIGURATION_KIND_U32, &language, allocator))
        return;
    ZET_LOG_WARNING(AppLogCategory(), "Migrating configuration data...");
    // Copies one value if the old location has it. The data pointer must match the kind: a string
    // list, a ZetString, a uint32_t or a uint8_t. A value that is absent is skipped, which leaves
    // its default to the loader.
    auto copy = [&](const char *name, uint32_t kind, void *data) {
        // Taken for each value and not for the whole migration; it covers the read together with
        // the write.
        ZetMutexGuard guard(&configuration->lock);
        if (AppConfigurationQueryValueAt("", name, kind, data, allocator))
            AppConfigurationSetValue_(name, kind, data, allocator);
    };
    for (const ListRow &row : kListRows) {
        if (!row.migrate)
            continue;
        // A new list for each row, so that entries read for one setting cannot end up under the
        // next name.
        ZetVector_ZetString list;
        ZetVector_ZetStringConstructDefault(&list, allocator);
        copy(row.name, APP_CONFIGURATION_KIND_LIST, &list);
        ZetVector_ZetStringDestruct(&list);
    }
    for (const StringRow &row : kStringRows) {
        if (!row.migrate)
            continue;
        // Constructed before the query, which fills an existing string, and destroyed in each
        // round whether or not the copy found anything.
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        copy(row.name, APP_CONFIGURATION_KIND_STRING, &text);
        ZetStringDestruct(&text);
    }
    // Numbers and switches need no construction, so a local reset to 0 in each round is enough.
    for (const U32Row &row : kU32Rows) {
        uint32_t value = 0;
        if (row.migrate)
            copy(row.name, APP_CONFIGURATION_KIND_U32, &value);
    }
    for (const BoolRow &row : kBoolRows) {
        uint8_t value = 0;
        if (row.migrate)
            copy(row.name, APP_CONFIGURATION_KIND_BOOL, &value);
    }
    ZET_LOG_WARNING(AppLogCategory(), "Migrating configuration data complete.");
}

// Fills every field from the store. Lists, strings, numbers, switches, added rows and the
// Protected Zone follow in that order. False means that a default could not be set or saved, and
// the constructor then tears the object down.
bool InitFields(AppConfiguration *configuration) {
    AppConfiguration *c = configuration;
    ZetAllocator *allocator = c->allocator;
    // Must come before the loaders. They write a default for each missing name, "Current Language"
    // included, after which migration would see that name as present and copy nothing.
    Migrate(c);
    for (const ListRow &row : kListRows)
        if (!QueryOrClearListOfStringField(row.name, c, &c->lists[row.slot]))
            return false;
    for (const StringRow &row : kStringRows) {
        if (row.writeDefault) {
            if (!QueryOrSetStringField(row.name, c, &c->strings[row.slot], row.defaultValue))
                return false;
        } else {
            // Locked here because the plain query takes no part in the query-or-set operations,
            // which lock for themselves.
            ZetMutexGuard guard(&c->lock);
            AppConfigurationQueryValue_(row.name, APP_CONFIGURATION_KIND_STRING, &c->strings[row.slot], allocator);
        }
    }
    for (const U32Row &row : kU32Rows) {
        if (row.writeDefault) {
            if (!QueryOrSetUnsignedIntField(row.name, c, &c->u32s[row.slot], row.defaultValue))
                return false;
        } else {
            // The value goes through a local and is then stored as one whole word, so a getter
            // without the lock sees either the old number or the new one. If the query fails the
            // field is left at 0.
            ZetMutexGuard guard(&c->lock);
            uint32_t value = 0;
            if (AppConfigurationQueryValue_(row.name, APP_CONFIGURATION_KIND_U32, &value, allocator))
                StoreWord(&c->u32s[row.slot], value);
        }
    }
    for (const BoolRow &row : kBoolRows) {
        if (row.writeDefault) {
            if (!QueryOrSetBoolField(row.name, c, &c->bools[row.slot], row.defaultValue))
                return false;
        } else {
            ZetMutexGuard guard(&c->lock);
            uint8_t value = 0;
            if (AppConfigurationQueryValue_(row.name, APP_CONFIGURATION_KIND_BOOL, &value, allocator))
                StoreByte(&c->bools[row.slot], value);
        }
    }
    // Same treatment for the added settings, with the operation chosen by the row's kind. The
    // first failure ends loading, as in the loops above.
    for (const AddedRow &row : kAddedRows) {
        bool ok = true;
        if (row.kind == APP_CONFIGURATION_KIND_STRING)
            ok = QueryOrSetStringField(row.name, c, &c->strings[row.slot], row.textDefault);
        else if (row.kind == APP_CONFIGURATION_KIND_U32)
            ok = QueryOrSetUnsignedIntField(row.name, c, &c->u32s[row.slot], row.numberDefault);
        else
            ok = QueryOrSetBoolField(row.name, c, &c->bools[row.slot], uint8_t(row.numberDefault));
        if (!ok)
            return false;
    }
    // The result is not examined, because the function returns ZET_TRUE on every path: a zone that
    // cannot be read is emptied in the store, and the zeroed zone from the constructor stays in
    // use.
    QueryOrClearBinaryField(c, c->protectedZone, kBinaryRow.size, kBinaryRow.name, kBinaryRow.encipher);
    return true;
}

// Brings the stored proxy flags to a form in which 0x8 is set together with 0x10 or 0x20. Run once
// by the constructor after loading, since it reads the field that InitFields fills.
void CorrectProxySetting(AppConfiguration *configuration) {
    // The three bits are dropped from a local copy, which reaches the store only if one of the
    // repairs below applies. For example 0x48 becomes 0x08, gains 0x10 and is saved as 0x18, while
    // the default 24 (0x18) needs no repair and returns without a write.
    uint32_t value = LoadWord(&configuration->u32s[APP_CONFIGURATION_U32_PROXY_SETTINGS]) & ~(0x40u | 0x80u | 0x100u);
    // Without 0x8 both bits are added, so 0 becomes 0x18 and 0x20 becomes 0x38. With 0x8 but
    // neither 0x10 nor 0x20, just 0x10 is added.
    if ((value & 0x8u) == 0)
        value |= 0x8u | 0x10u;
    else if ((value & (0x10u | 0x20u)) == 0)
        value |= 0x10u;
    else
        return;
    if (AppConfigurationSetProxySettings(configuration, value))
        ZET_LOG_INFO(AppLogCategory(), "AppConfigurationCorrectProxySetting:AppConfigurationSetProxySettings success!");
    else
        ZET_LOG_ERROR(AppLogCategory(),
                      "AppConfigurationCorrectProxySetting:AppConfigurationSetProxySettings returned error!");
}

// Destroys the first count strings in reverse.
void DestroyStrings(AppConfiguration *configuration, ZetSizeT count) {
    // The count is lowered before it is used as an index, so the last of the first count strings
    // goes first and a count of 0 does nothing.
    while (count > 0)
        ZetStringDestruct(&configuration->strings[--count]);
}

// The check value of a plain zone: HMAC-SHA256 under the zone key over the
// block with the check area zeroed, kept in the reserved area. The salt copy
// alone sees only the first and last cipher blocks; this sees every byte.
bool ZoneCheckValue(const uint8_t *block, uint32_t size, uint8_t value[APP_CONFIGURATION_ZONE_CHECK_SIZE]) {
    // Fails when no identity is available, since the key derives from it. The same identity also
    // supplies the key and starting vector in AppConfigurationCipher.
    AppIdentity identity;
    if (!AppIdentityGet(&identity))
        return false;
    uint8_t key[APP_IDENTITY_KEY_SIZE];
    AppIdentityZoneKey(&identity, key);
    // Works on a copy, as the check area must be zero while the value is computed and the caller's
    // block must stay as it is. The size must not exceed kScratchSize; both callers pass blocks
    // already held to the zone size.
    uint8_t copy[kScratchSize];
    memcpy(copy, block, size);
    // The value cannot cover itself. Zeroing its place gives the same input when sealing and when
    // checking, whatever an earlier save left there.
    memset(copy + APP_CONFIGURATION_ZONE_CHECK, 0, APP_CONFIGURATION_ZONE_CHECK_SIZE);
    unsigned int length = 0;
    // SHA-256 yields 32 bytes, and the length comparison makes the call fail if the check area
    // were ever given another size.
    const bool ok = HMAC(EVP_sha256(), key, int(sizeof(key)), copy, size, value, &length) != nullptr &&
                    length == APP_CONFIGURATION_ZONE_CHECK_SIZE;
    // The copy holds passwords and tokens in plain form, and the key and identity would allow
    // deciphering the store. OPENSSL_cleanse is used because the compiler may drop a memset of
    // locals that are not read again.
    OPENSSL_cleanse(copy, sizeof(copy));
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&identity, sizeof(identity));
    return ok;
}

// Writes the check value into the block. Everything it covers, the two salts included, must be in
// place before, and the block must not change between this call and enciphering. On failure the
// block is left unchanged.
bool SealZone(uint8_t *block, uint32_t size) {
    uint8_t value[APP_CONFIGURATION_ZONE_CHECK_SIZE];
    if (!ZoneCheckValue(block, size, value)) {
        ZET_LOG_ERROR(AppLogCategory(), "the zone's check value cannot be made");
        return false;
    }
    memcpy(block + APP_CONFIGURATION_ZONE_CHECK, value, sizeof(value));
    return true;
}

// Tests a deciphered block against the check value it carries. False also when the value cannot be
// computed, so a block is accepted only after a real comparison.
bool ZoneSealed(const uint8_t *block, uint32_t size) {
    uint8_t value[APP_CONFIGURATION_ZONE_CHECK_SIZE];
    return ZoneCheckValue(block, size, value) &&
           CRYPTO_memcmp(block + APP_CONFIGURATION_ZONE_CHECK, value, sizeof(value)) == 0;
}

// Returns a pointer into the live zone, not a copy. The next setter for the same area rewrites
// those bytes, so threads that may overlap with a setter should go through
// AppConfigurationCopyText.
const char *ZoneText(AppConfiguration *configuration, ZoneArea area) {
    return reinterpret_cast<const char *>(configuration->protectedZone + area.offset);
}

// Replaces one text and saves the whole zone. The new text is in memory before the save is tried,
// so after a ZET_FALSE the getter already returns it while the store does not hold it.
ZetBool SetZoneText(AppConfiguration *configuration, ZoneArea area, const char *text, const char *accessor) {
    ZetMutexGuard guard(&configuration->lock);
    uint8_t *target = configuration->protectedZone + area.offset;
    // Clears the full area so no tail of a longer former text is saved behind a shorter one: "ab"
    // over "secret" would otherwise leave "ret" after its terminator. It also means that text must
    // not point into this area, as a getter's result does, because it would be emptied before the
    // copy.
    memset(target, 0, area.size);
    // Null is taken as an empty text, which is the way to delete a secret. The copy is bounded by
    // the area, so a text that is too long is cut and cannot reach the neighbouring one.
    ZetStrLCpy(reinterpret_cast<char *>(target), text != nullptr ? text : "", area.size);
    if (!SetBinaryField(configuration, kBinaryRow.size, configuration->protectedZone, kBinaryRow.name,
                        kBinaryRow.encipher)) {
        ZET_LOG_ERROR(AppLogCategory(), "%s: SetBinaryField() returned error!", accessor);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The value name of a slot: its row in the kind's table or the added table.
const char *AddedName(uint32_t kind, uint32_t slot) {
    // Compares kind as well as slot, because the slot numbers of strings, numbers and switches
    // come from separate enumerations and can be equal.
    for (const AddedRow &row : kAddedRows)
        if (row.kind == kind && row.slot == slot)
            return row.name;
    return nullptr;
}
// Searches for the row by slot, since the tables are not in slot order and cannot be indexed with
// it. The added rows are the second place to look.
const char *StringName(AppConfigurationStringField slot) {
    for (const StringRow &row : kStringRows)
        if (row.slot == slot)
            return row.name;
    return AddedName(APP_CONFIGURATION_KIND_STRING, slot);
}
const char *U32Name(AppConfigurationU32Field slot) {
    for (const U32Row &row : kU32Rows)
        if (row.slot == slot)
            return row.name;
    return AddedName(APP_CONFIGURATION_KIND_U32, slot);
}
const char *BoolName(AppConfigurationBoolField slot) {
    for (const BoolRow &row : kBoolRows)
        if (row.slot == slot)
            return row.name;
    return AddedName(APP_CONFIGURATION_KIND_BOOL, slot);
}

// The accessor families over the generic operations.
const char *GetString(AppConfiguration *configuration, AppConfigurationStringField slot) {
    return ZetStringCStr(&configuration->strings[slot]);
}
// Shared by all string setters. The accessor argument is the public function's name, which makes
// the log say which setter failed, as the generic operation below reports just the failed step.
ZetBool SetString(AppConfiguration *configuration, AppConfigurationStringField slot, const char *text,
                  const char *accessor) {
    const ZetBool ok = SetStringField(configuration, &configuration->strings[slot], text, StringName(slot));
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "%s: SetStringField() returned error!", accessor);
    return ok;
}

// Same pattern as SetString, for numbers: find the name by slot, set and save, and log under the
// accessor's name. The value is not checked for range here.
ZetBool SetU32(AppConfiguration *configuration, AppConfigurationU32Field slot, uint32_t value, const char *accessor) {
    const ZetBool ok = SetUnsignedIntField(configuration, &configuration->u32s[slot], value, U32Name(slot));
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "%s: SetUnsignedIntField() returned error!", accessor);
    return ok;
}
ZetBool SetBool(AppConfiguration *configuration, AppConfigurationBoolField slot, ZetBool value,
                const char *accessor) {
    const ZetBool ok = SetBoolField(configuration, &configuration->bools[slot], value, BoolName(slot));
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "%s: SetBoolField() returned error!", accessor);
    return ok;
}
// Changes the switch for this run without saving it. The next construction reads the stored value
// again, or leaves the switch off if there is none. It reports ZET_TRUE because no step can fail.
ZetBool SetBoolInMemory(AppConfiguration *configuration, AppConfigurationBoolField slot, ZetBool value) {
    ZetMutexGuard guard(&configuration->lock);
    StoreByte(&configuration->bools[slot], value != 0 ? 1 : 0);
    return ZET_TRUE;
}
// Under the lock: a request or the event thread may be rewriting the list.
uint32_t ListCount(AppConfiguration *configuration, AppConfigurationListField slot) {
    // The count may be out of date as soon as the lock is released. A caller that walks a list
    // must be ready for it to shrink, which ListEntry answers with an empty text.
    ZetMutexGuard guard(&configuration->lock);
    return uint32_t(ZetVector_ZetStringSize(&configuration->lists[slot]));
}
const char *ListEntry(AppConfiguration *configuration, AppConfigurationListField slot, uint32_t index) {
    // Takes no lock itself, and the pointer it returns belongs to the list, so a change of the
    // list can invalidate it. The indexed form of AppConfigurationCopyText holds the lock around
    // this call and the copy.
    const ZetVector_ZetString *list = &configuration->lists[slot];
    // An index at or past the end gives "" and not null, so callers can treat the result as a text
    // without testing it.
    return index < ZetVector_ZetStringSize(list) ? ZetStringCStr(list->begin + index) : "";
}
ZetBool ClearList(AppConfiguration *configuration, AppConfigurationListField slot, const char *accessor) {
    // The name is taken by position, unlike in StringName: the rows of kListRows must stand in the
    // order of their slots, or the list would be saved under another list's name.
    const ZetBool ok = ClearListOfStringField(configuration, &configuration->lists[slot], kListRows[slot].name);
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "%s: ClearListOfStringField() returned error!", accessor);
    return ok;
}
ZetBool AddToList(AppConfiguration *configuration, AppConfigurationListField slot, const char *text,
                  const char *accessor) {
    // Uses the same lookup by position as ClearList. Duplicates are not filtered, so adding a text
    // twice gives two entries.
    const ZetBool ok =
        AddToListOfStringField(text, &configuration->lists[slot], configuration, kListRows[slot].name);
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "%s: AddToListOfStringField() returned error!", accessor);
    return ok;
}

} // namespace

// ---- Generic operations ----

ZetBool SetStringField(AppConfiguration *configuration, ZetString *field, const char *text, const char *valueName) {
    // The settings lock is recursive, so this can be called with it held, as QueryOrSetStringField
    // does. Holding it across both steps keeps two writers from leaving one text in memory and the
    // other in the store.
    ZetMutexGuard guard(&configuration->lock);
    // Memory is changed first and the store is then written from the field itself. If the write
    // fails, the new text stays in effect for this run although the call returns ZET_FALSE.
    if (ZetStringAssignCStr(field, text != nullptr ? text : "") == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetStringAssignCStr() returned error!");
        return ZET_FALSE;
    }
    if (!AppConfigurationSetValue_(valueName, APP_CONFIGURATION_KIND_STRING, field, configuration->allocator)) {
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValue_() returned error!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool SetUnsignedIntField(AppConfiguration *configuration, uint32_t *field, uint32_t value, const char *valueName) {
    ZetMutexGuard guard(&configuration->lock);
    // A whole-word store, for the getters that read without the lock. The registry write below
    // uses the local value, which no other thread can change.
    StoreWord(field, value);
    if (!AppConfigurationSetValue_(valueName, APP_CONFIGURATION_KIND_U32, &value, configuration->allocator)) {
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValue_() returned error!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool SetBoolField(AppConfiguration *configuration, uint8_t *field, ZetBool value, const char *valueName) {
    ZetMutexGuard guard(&configuration->lock);
    // Reduces any true value to 1, so the getters return 0 or 1 for a switch set here and the
    // store holds nothing else.
    const uint8_t byte = value != 0 ? 1 : 0;
    StoreByte(field, byte);
    if (!AppConfigurationSetValue_(valueName, APP_CONFIGURATION_KIND_BOOL, &byte, configuration->allocator)) {
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValue_() returned error!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Saves a block, enciphered if asked. The order is fixed: salt, salt copy, check value, cipher.
// All of it happens on a local copy, so the caller's block stays in plain form and keeps its
// bytes.
ZetBool SetBinaryField(AppConfiguration *configuration, uint32_t size, const uint8_t *block, const char *valueName,
                       ZetBool encipher) {
    ZetMutexGuard guard(&configuration->lock);
    // The upper limit keeps the copy and its padding inside scratch. The lower one keeps the two
    // 16-byte salts from overlapping: in a block of 32 they take bytes 0 to 15 and 16 to 31.
    if (size > APP_CONFIGURATION_ZONE_SIZE || size < 32) {
        ZET_LOG_ERROR(AppLogCategory(), "SetBinaryField(): block of %u bytes refused", size);
        return ZET_FALSE;
    }
    uint8_t scratch[kScratchSize] = {};
    memcpy(scratch, block, size);
    uint32_t length = size;
    int code = 0;
    if (encipher) {
        // A fresh salt at the front and its copy over the last 16 bytes: the check after deciphering.
        if (!ZetRandomGetBytes(scratch, 16)) {
            ZET_LOG_ERROR(AppLogCategory(), "ZetRandomGetBytes() returned error!");
            OPENSSL_cleanse(scratch, sizeof(scratch));
            return ZET_FALSE;
        }
        // Placed at the very end, so that comparing the two copies after deciphering shows a wrong
        // key or a cut block. It has to precede SealZone, whose check value covers both copies.
        memcpy(scratch + size - 16, scratch, 16);
        // A block without a check value would be refused on the next load, so failure ends the
        // save here and the previous stored block survives.
        if (!SealZone(scratch, size)) {
            OPENSSL_cleanse(scratch, sizeof(scratch));
            return ZET_FALSE;
        }
        // On success length grows by the padding: a plain block of 64 bytes comes back as 72, and
        // that is the number of bytes to store.
        code = AppConfigurationCipher(scratch, &length, ZET_TRUE, configuration->allocator);
        if (code != 0) {
            ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValueWithLength_() returned error = %i", code);
            // After a failed cipher an empty value is written in place of the block, so the plain
            // bytes still in scratch do not reach the store. The call then returns ZET_FALSE even
            // if this write succeeds.
            length = 0;
        }
    }
    const ZetBool written = AppConfigurationSetValueWithLength_(valueName, APP_CONFIGURATION_KIND_BINARY, scratch,
                                                                length, configuration->allocator);
    OPENSSL_cleanse(scratch, sizeof(scratch));
    if (!written)
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValueWithLength_() returned error!");
    return written && code == 0 ? ZET_TRUE : ZET_FALSE;
}

// Empties the list and saves it as empty. The value stays present in the store, so the next load
// finds an empty list and not a missing one.
ZetBool ClearListOfStringField(AppConfiguration *configuration, ZetVector_ZetString *list, const char *valueName) {
    ZetMutexGuard guard(&configuration->lock);
    ZetVector_ZetStringClear(list);
    if (!AppConfigurationSetValue_(valueName, APP_CONFIGURATION_KIND_LIST, list, configuration->allocator)) {
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValue_() returned error!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool AddToListOfStringField(const char *text, ZetVector_ZetString *list, AppConfiguration *configuration,
                               const char *valueName) {
    ZetString copy;
    // The string is built before the lock is taken, so a failure here leaves both the list and the
    // store untouched.
    if (ZetStringConstructCStr(&copy, text != nullptr ? text : "", configuration->allocator) == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetStringConstructCStr() returned error!");
        return ZET_FALSE;
    }
    ZetMutexGuard guard(&configuration->lock);
    ZetBool ok = ZetVector_ZetStringPushBack(list, &copy);
    ZetStringDestruct(&copy);
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "ZetVectorPushBack() returned error!");
    else if (!(ok = AppConfigurationSetValue_(valueName, APP_CONFIGURATION_KIND_LIST, list,
                                              configuration->allocator)))
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValue_() returned error!");
    return ok;
}

// Loads a list, or creates it empty in the store when it is missing. The lock is held from the
// query to the write, so no other writer can set the value in between and have it cleared.
ZetBool QueryOrClearListOfStringField(const char *valueName, AppConfiguration *configuration,
                                      ZetVector_ZetString *list) {
    ZetMutexGuard guard(&configuration->lock);
    if (AppConfigurationQueryValue_(valueName, APP_CONFIGURATION_KIND_LIST, list, configuration->allocator))
        return ZET_TRUE;
    WarnMissing(valueName);
    return ClearListOfStringField(configuration, list, valueName);
}

ZetBool QueryOrSetStringField(const char *valueName, AppConfiguration *configuration, ZetString *field,
                              const char *defaultValue) {
    ZetMutexGuard guard(&configuration->lock);
    // The store fills the field directly. When nothing is found, SetStringField assigns the
    // default and saves it, so the next start finds the value and logs no warning.
    if (AppConfigurationQueryValue_(valueName, APP_CONFIGURATION_KIND_STRING, field, configuration->allocator))
        return ZET_TRUE;
    WarnMissing(valueName);
    return SetStringField(configuration, field, defaultValue, valueName);
}

ZetBool QueryOrSetUnsignedIntField(const char *valueName, AppConfiguration *configuration, uint32_t *field,
                                   uint32_t defaultValue) {
    ZetMutexGuard guard(&configuration->lock);
    // Queried into a local and then published in one store, so getters without the lock do not see
    // a number that is half written. The stored value is taken as it is, without a range check.
    uint32_t value = 0;
    if (AppConfigurationQueryValue_(valueName, APP_CONFIGURATION_KIND_U32, &value, configuration->allocator)) {
        StoreWord(field, value);
        return ZET_TRUE;
    }
    WarnMissing(valueName);
    return SetUnsignedIntField(configuration, field, defaultValue, valueName);
}

ZetBool QueryOrSetBoolField(const char *valueName, AppConfiguration *configuration, uint8_t *field,
                            uint8_t defaultValue) {
    ZetMutexGuard guard(&configuration->lock);
    uint8_t value = 0;
    if (AppConfigurationQueryValue_(valueName, APP_CONFIGURATION_KIND_BOOL, &value, configuration->allocator)) {
        // Stored as read, without the reduction to 0 or 1 that SetBoolField applies.
        StoreByte(field, value);
        return ZET_TRUE;
    }
    WarnMissing(valueName);
    return SetBoolField(configuration, field, defaultValue, valueName);
}

// Loads a block, deciphering and checking it if asked. The caller's block is written only after
// every check has passed; otherwise it keeps its former content and the stored value is emptied,
// so the same bad data is not met again at the next start.
ZetBool QueryOrClearBinaryField(AppConfiguration *configuration, uint8_t *block, uint32_t size,
                                const char *valueName, ZetBool encipher) {
    ZetMutexGuard guard(&configuration->lock);
    uint8_t buffer[kScratchSize];
    // Carries the room of the buffer in and the length of the stored value out.
    uint32_t length = sizeof(buffer);
    bool clear = false;
    if (!AppConfigurationQueryValueWithLength_(valueName, APP_CONFIGURATION_KIND_BINARY, buffer, &length,
                                               configuration->allocator)) {
        ZET_LOG_WARNING(AppLogCategory(), "AppConfigurationQueryValueWithLength_() returned ZET_FALSE for %s",
                        valueName);
        clear = true;
    } else if (length > 0) {
        // Deciphers in place and sets length to the plain length, which is smaller than the stored
        // one by the padding. A plain block skips this and goes on with code 0.
        int code = encipher ? AppConfigurationCipher(buffer, &length, ZET_FALSE, configuration->allocator) : 0;
        if (code == 0 && encipher && length <= size && (length != size || !ZoneSealed(buffer, size)))
            code = 4;
        if (code != 0) {
            ZET_LOG_ERROR(AppLogCategory(), "Cryptography error = %i", code);
        } else if (length > size) {
            // Reached with code still 0, so the data deciphered well but would not fit. The own
            // code 11 marks it as failed and leads to the clearing below.
            ZET_LOG_ERROR(AppLogCategory(), "Cryptography error - buffer size %i smaller than decrypted %i",
                          int(size), int(length));
            code = 11;
        } else {
            // The salts and the check value are copied along with the texts. They do no harm in
            // memory, because SetBinaryField replaces all three in its own copy at the next save.
            memcpy(block, buffer, length);
            // Every text ends inside its area, whatever the stored block held.
            for (const ZoneArea &area : kZoneAreas)
                block[area.offset + area.size - 1] = 0;
        }
        // Any failure code, from the cipher, the seal or the size test, leads to the stored value
        // being emptied.
        clear = code != 0;
    }
    // Wiped before the clearing call, which passes the buffer with length 0 and so needs none of
    // its content.
    OPENSSL_cleanse(buffer, sizeof(buffer));
    if (clear)
        AppConfigurationSetValueWithLength_(valueName, APP_CONFIGURATION_KIND_BINARY, buffer, 0,
                                            configuration->allocator);
    // Returned for a missing or damaged block as well, so that settings without a readable zone
    // still load; the saved passwords and tokens are then empty and have to be entered again.
    return ZET_TRUE;
}

// ---- Cipher ----

int AppConfigurationCipher(uint8_t *block, uint32_t *length, ZetBool encipher, ZetAllocator *allocator) {
    AppIdentity identity;
    if (!AppIdentityGet(&identity))
        return 1;
    uint8_t key[APP_IDENTITY_KEY_SIZE];
    AppIdentityZoneKey(&identity, key);
    // The cipher works in blocks of 8 bytes and its padding adds 1 to 8. A length of 64 gives 72
    // bytes, because a full block of padding is added when the length already divides by 8. For
    // enciphering, the caller's block must have the same spare room.
    const ZetSizeT outSize = ZetSizeT(*length) + 8;
    uint8_t *out = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, outSize));
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int code = 0;
    int updated = 0, finished = 0;
    // Both results are tested together, after both were requested, so the release below handles
    // either one being null.
    if (out == nullptr || context == nullptr)
        code = 5;
    else if (EVP_CipherInit_ex(context, EVP_des_ede3_cbc(), nullptr, key, identity.companion, encipher ? 1 : 0) != 1 ||
             EVP_CipherUpdate(context, out, &updated, block, int(*length)) != 1)
        code = 2;
    else if (EVP_CipherFinal_ex(context, out + updated, &finished) != 1)
        code = 3;
    // The output is copied back before the salts are compared, so on code 4 the block already
    // holds deciphered bytes. Callers must go by the code and not use the block.
    if (code == 0) {
        const uint32_t total = uint32_t(updated + finished);
        memcpy(block, out, total);
        *length = total;
        // With the right key the first and last 16 bytes are the same salt. At least 32 bytes are
        // required, so that the two lie apart; in a block of 16 the comparison would match itself.
        if (!encipher && (total < 32 || memcmp(block, block + total - 16, 16) != 0))
            code = 4;
    }
    // Reached on every path after the identity was read, so the context, the output buffer and the
    // key are released or wiped whatever failed. Freeing a null context is allowed.
    EVP_CIPHER_CTX_free(context);
    if (out != nullptr) {
        // The buffer holds plain texts after deciphering, so it is wiped over its full size before
        // it goes back to the allocator.
        OPENSSL_cleanse(out, outSize);
        ZetAllocatorDeallocate(allocator, out, outSize);
    }
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&identity, sizeof(identity));
    return code;
}

// ---- Construction ----

AppConfiguration *AppConfigurationConstruct(AppConfiguration *configuration, const char *dataFolder,
                                            ZetAllocator *allocator) {
    if (configuration == nullptr || allocator == nullptr)
        return nullptr;
    AppConfiguration *c = configuration;
    if (!AppConfigurationInitialize_(dataFolder)) {
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationInitialize_() returned error!");
        return nullptr;
    }
    c->allocator = allocator;
    // The lock comes before every other member because the loaders take it. Up to here nothing has
    // been constructed, so the failure can simply return.
    if (ZetMutexConstruct(&c->lock) == nullptr)
        return nullptr;
    // All lists, strings, numbers and the zone get a defined state before InitFields. The loaders
    // fill existing objects, rows without a written default rely on the zeros, and the destructor
    // must be able to run if loading fails half way.
    for (ZetVector_ZetString &list : c->lists)
        ZetVector_ZetStringConstructDefault(&list, allocator);
    for (ZetString &text : c->strings)
        ZetStringConstructDefault(&text, allocator);
    c->norvuProxyIndex = 0;
    memset(c->u32s, 0, sizeof(c->u32s));
    memset(c->bools, 0, sizeof(c->bools));
    memset(c->protectedZone, 0, sizeof(c->protectedZone));
    if (!InitFields(c)) {
        ZET_LOG_ERROR(AppLogCategory(), "InitFields() returned error!");
        AppConfigurationDestruct(c);
        return nullptr;
    }
    // A one-time adjustment: 0 means it has not been made yet, and saving 400 keeps it from
    // running at the next start. With the default speaker volume of 26214 the result is 13107, and
    // the microphone volume is set to 19661 whatever was stored.
    if (LoadWord(&c->u32s[APP_CONFIGURATION_U32_SPEAKER_VOLUME_BOOST]) == 0) {
        AppConfigurationSetSpeakerVolume(c, LoadWord(&c->u32s[APP_CONFIGURATION_U32_SPEAKER_VOLUME]) >> 1);
        AppConfigurationSetMicrophoneMasterVolume(c, 19661);
        AppConfigurationSetSpeakerVolumeBoost(c, 400);
    }
    ZetString installer;
    ZetStringConstructDefault(&installer, allocator);
    // This value overrides the "Current Language" just loaded. The text "1031" is found at index 1
    // of kLanguageTexts, so language code 1 is set; a missing or unlisted text leaves the loaded
    // language alone.
    if (AppConfigurationQueryValueAt("", kInstallerLanguage, APP_CONFIGURATION_KIND_STRING, &installer, allocator)) {
        for (uint32_t code = 0; code < ZET_COUNTOF(kLanguageTexts); ++code)
            if (ZetStringEqualCStr(&installer, kLanguageTexts[code])) {
                AppConfigurationSetCurrentLanguage(c, code);
                break;
            }
    }
    ZetStringDestruct(&installer);
    // Comes after loading, as it checks the stored flags and writes them back through the normal
    // setter.
    CorrectProxySetting(c);
    AppConfigurationSetUpgradeToXmlCompleted(c, ZET_FALSE);
    return c;
}

// Takes the members down in the reverse of the order in which they were built, the lock last. No
// other thread may still use the object or a pointer from a getter. The memory of the object
// itself stays with the caller, and null is accepted.
void AppConfigurationDestruct(AppConfiguration *configuration) {
    if (configuration == nullptr)
        return;
    DestroyStrings(configuration, APP_CONFIGURATION_STRING_COUNT);
    for (ZetSizeT i = APP_CONFIGURATION_LIST_COUNT; i > 0; --i)
        ZetVector_ZetStringDestruct(&configuration->lists[i - 1]);
    // The zone holds passwords and tokens in plain form, so it is wiped before the caller can
    // reuse or release the memory.
    OPENSSL_cleanse(configuration->protectedZone, sizeof(configuration->protectedZone));
    ZetMutexDestruct(&configuration->lock);
}

// ---- Special accessors ----

const char *AppConfigurationLanguageText(uint32_t code) {
    // Null for a code past the table, which SetCurrentLanguage takes as "no locale text" and not
    // as an error.
    return code < ZET_COUNTOF(kLanguageTexts) ? kLanguageTexts[code] : nullptr;
}

// Sets the language in two places: the code under "Current Language" and its locale text under
// "Installer Language", which the constructor reads back at the next start. Code 1, for example,
// is saved as 1 and as "1031".
ZetBool AppConfigurationSetCurrentLanguage(AppConfiguration *configuration, uint32_t code) {
    // Held over both writes, so that two callers cannot leave the code of one language next to the
    // text of another. SetU32 takes the same lock again, which its recursive kind allows.
    ZetMutexGuard guard(&configuration->lock);
    // An unknown code does not fail the call but selects entry 0, whose text is "1033".
    if (code >= APP_CONFIGURATION_LANGUAGE_COUNT) {
        ZET_LOG_WARNING(AppLogCategory(), "Invalid Language code %d. Setting to default (English).", int(code));
        code = 0;
    }
    if (!SetU32(configuration, APP_CONFIGURATION_U32_CURRENT_LANGUAGE, code, __func__))
        return ZET_FALSE;
    const char *text = AppConfigurationLanguageText(code);
    if (text == nullptr) {
        ZET_LOG_WARNING(AppLogCategory(), "language code %u has no locale text; \"%s\" is left as it is", code,
                        kInstallerLanguage);
        return ZET_TRUE;
    }
    ZetString value;
    // From here on a failure returns ZET_FALSE although the new code is already set and saved;
    // only the locale text is then missing its update.
    if (ZetStringConstructCStr(&value, text, configuration->allocator) == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetStringConstructCStr() returned error!");
        return ZET_FALSE;
    }
    const ZetBool ok = AppConfigurationSetValueAt("", kInstallerLanguage, APP_CONFIGURATION_KIND_STRING, &value,
                                                  configuration->allocator);
    ZetStringDestruct(&value);
    if (!ok)
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetValue_() returned error!");
    return ok;
}

// Starts from the stored flags and lets the system's connection settings adjust a local copy, so
// the result can differ from what was set. The stored word does not change.
uint32_t AppConfigurationGetProxySettings(AppConfiguration *configuration) {
    uint32_t flags = LoadWord(&configuration->u32s[APP_CONFIGURATION_U32_PROXY_SETTINGS]);
    SystemReadDefaultConnectionSettings(&flags);
    return flags;
}

// Reads bit 0x1 of the stored flags directly, without the system's settings that
// AppConfigurationGetProxySettings takes in.
ZetBool AppConfigurationIsForceProxyEnabled(AppConfiguration *configuration) {
    return (LoadWord(&configuration->u32s[APP_CONFIGURATION_U32_PROXY_SETTINGS]) & 0x1u) != 0 ? ZET_TRUE : ZET_FALSE;
}

uint32_t AppConfigurationGetNorvuProxyIndex(AppConfiguration *configuration) {
    return configuration->norvuProxyIndex;
}

// Lasts for this run only. EnableLogWindow and DisableLogWindow change the same switch but also
// save it.
ZetBool AppConfigurationSetLogWindow(AppConfiguration *configuration, ZetBool value) {
    return SetBoolInMemory(configuration, APP_CONFIGURATION_BOOL_LOG_WINDOW, value);
}

ZetBool AppConfigurationSetAudioOnly(AppConfiguration *configuration, ZetBool value) {
    return SetBoolInMemory(configuration, APP_CONFIGURATION_BOOL_AUDIO_ONLY, value);
}

// Gives a text that stays valid after later changes. The lock is held from the getter's call to
// the end of the copy, so no setter can rewrite the buffer in between. A getter that takes the
// lock itself is fine, as the lock is recursive, and a null result becomes an empty string.
std::string AppConfigurationCopyText(AppConfiguration *configuration, const char *(*getter)(AppConfiguration *)) {
    ZetMutexGuard guard(&configuration->lock);
    const char *text = getter(configuration);
    return text != nullptr ? std::string(text) : std::string();
}

// The same for entries of a list. An index past the end gives an empty string, so a list that
// shrank after its count was read is handled without an error.
std::string AppConfigurationCopyText(AppConfiguration *configuration,
                                     const char *(*getter)(AppConfiguration *, uint32_t), uint32_t index) {
    ZetMutexGuard guard(&configuration->lock);
    const char *text = getter(configuration, index);
    return text != nullptr ? std::string(text) : std::string();
}

// Makes the getter and setter for one area of the Protected Zone. Inside the generated setter
// __func__ is the full public name, such as AppConfigurationSetPassword, which SetZoneText puts in
// its log message.
#define ZONE_ACCESSORS(Name, area)                                                                                   \
    const char *AppConfigurationGet##Name(AppConfiguration *configuration) { return ZoneText(configuration, area); } \
    ZetBool AppConfigurationSet##Name(AppConfiguration *configuration, const char *text) {                          \
        return SetZoneText(configuration, area, text, __func__);                                                     \
    }
// These five texts live in the enciphered zone. The string rows with similar names, such as
// "Password" and "Passphrase", are separate values that these accessors neither read nor write.
ZONE_ACCESSORS(Password, kPasswordArea)
ZONE_ACCESSORS(WebProxyPassword, kWebProxyPasswordArea)
ZONE_ACCESSORS(AuthToken, kAuthTokenArea)
ZONE_ACCESSORS(Passphrase, kPassphraseArea)
ZONE_ACCESSORS(ExternalAccessToken, kExternalAccessTokenArea)

void AppConfigurationGetScrambleParameters(AppConfiguration *configuration, AppScrambleParameters *parameters) {
    // The text is parsed in place, so the lock keeps a setter from replacing it meanwhile.
    ZetMutexGuard guard(&configuration->lock);
    if (AppScrambleParametersParse(GetString(configuration, APP_CONFIGURATION_STRING_HELPER_SCRAMBLE_PARAMETERS),
                                   parameters))
        return;
    ZET_LOG_WARNING(AppLogCategory(), "\"Helper Scramble Parameters\" does not parse; the built-in values are used");
    // Overwrites whatever the failed attempt left in parameters, so the caller gets a usable set
    // in both cases. The saved text is not corrected, and the warning returns at each call until
    // it is.
    AppScrambleParametersParse(kDefaultScrambleParameters, parameters);
}

// ---- Accessors of the tables ----

#define LIST_ACCESSORS(Count, Entry, Clear, Add, slot)                                                               \
    uint32_t AppConfiguration##Count(AppConfiguration *configuration) {                                             \
        return ListCount(configuration, slot);                                                                       \
    }                                                                                                                \
    const char *AppConfiguration##Entry(AppConfiguration *configuration, uint32_t index) {                          \
        return ListEntry(configuration, slot, index);                                                                \
    }                                                                                                                \
    ZetBool AppConfiguration##Clear(AppConfiguration *configuration) {                                              \
        return ClearList(configuration, slot, __func__);                                                             \
    }                                                                                                                \
    ZetBool AppConfiguration##Add(AppConfiguration *configuration, const char *text) {                              \
        return AddToList(configuration, slot, text, __func__);                                                       \
    }
// The returned pointer belongs to the field and lasts until the next change of that setting; see
// AppConfigurationCopyText for a lasting copy.
#define STRING_GETTER(Name, slot)                                                                                    \
    const char *AppConfiguration##Name(AppConfiguration *configuration) { return GetString(configuration, slot); }
// A null text is saved as an empty one. Each generated setter writes to the store at once, so
// there is no separate save step.
#define STRING_SETTER(Name, slot)                                                                                    \
    ZetBool AppConfiguration##Name(AppConfiguration *configuration, const char *text) {                             \
        return SetString(configuration, slot, text, __func__);                                                       \
    }
// Reads without the lock, which is enough for a single number because every writer stores it as a
// whole word.
#define U32_GETTER(Name, slot)                                                                                       \
    uint32_t AppConfiguration##Name(AppConfiguration *configuration) { return LoadWord(&configuration->u32s[slot]); }
// Takes any 32-bit value; limits that a setting may have are the business of the caller or of the
// code that uses it.
#define U32_SETTER(Name, slot)                                                                                       \
    ZetBool AppConfiguration##Name(AppConfiguration *configuration, uint32_t value) {                               \
        return SetU32(configuration, slot, value, __func__);                                                         \
    }
// Also without the lock. It returns the byte as it is, so test the result for zero or non-zero and
// do not compare it with ZET_TRUE.
#define BOOL_GETTER(Name, slot)                                                                                      \
    ZetBool AppConfiguration##Name(AppConfiguration *configuration) { return LoadByte(&configuration->bools[slot]); }
// For switches whose public interface is a pair of functions without a value. Both go through
// SetBool and so are saved like any other setting.
#define BOOL_SWITCHES(Enable, Disable, slot)                                                                         \
    ZetBool AppConfiguration##Enable(AppConfiguration *configuration) {                                             \
        return SetBool(configuration, slot, ZET_TRUE, __func__);                                                     \
    }                                                                                                                \
    ZetBool AppConfiguration##Disable(AppConfiguration *configuration) {                                            \
        return SetBool(configuration, slot, ZET_FALSE, __func__);                                                    \
    }
// For switches set by value; any non-zero value counts as on and is kept as 1.
#define BOOL_SETTER(Name, slot)                                                                                      \
    ZetBool AppConfiguration##Name(AppConfiguration *configuration, ZetBool value) {                                \
        return SetBool(configuration, slot, value, __func__);                                                        \
    }

// From here each line names the public functions of one slot, so the slot argument alone decides
// which setting they reach. A slot with a getter but no setter changes through loading, or through
// a function written out above, as "Current Language" does because its setter must update the
// locale text as well.
LIST_ACCESSORS(GetMicrophonesCount, GetMicrophone, ClearMicrophones, AddMicrophone, APP_CONFIGURATION_LIST_MICROPHONES)
LIST_ACCESSORS(GetSpeakersCount, GetSpeaker, ClearSpeakers, AddSpeaker, APP_CONFIGURATION_LIST_SPEAKERS)
LIST_ACCESSORS(GetCamerasCount, GetCamera, ClearCameras, AddCamera, APP_CONFIGURATION_LIST_CAMERAS)
LIST_ACCESSORS(GetNorvuProxiesCount, GetNorvuProxy, ClearNorvuProxies, AddNorvuProxy,
               APP_CONFIGURATION_LIST_NORVU_PROXIES)
LIST_ACCESSORS(GetPortalHistoryCount, GetPortalHistory, ClearPortalHistory, AddPortalHistory,
               APP_CONFIGURATION_LIST_PORTAL_HISTORY)
LIST_ACCESSORS(GetAudioDeviceSelectionDbCount, GetAudioDeviceSelectionDbEntry, ClearAudioDeviceSelectionDb,
               AddToAudioDeviceSelectionDb, APP_CONFIGURATION_LIST_AUDIO_DEVICE_SELECTION_DB)
LIST_ACCESSORS(GetVideoDeviceSelectionDbCount, GetVideoDeviceSelectionDbEntry, ClearVideoDeviceSelectionDb,
               AddToVideoDeviceSelectionDb, APP_CONFIGURATION_LIST_VIDEO_DEVICE_SELECTION_DB)
LIST_ACCESSORS(GetReverseProxiesCount, GetReverseProxy, ClearReverseProxies, AddReverseProxy,
               APP_CONFIGURATION_LIST_REVERSE_PROXIES)
STRING_GETTER(GetUserID, APP_CONFIGURATION_STRING_USER_ID)
STRING_SETTER(SetUserID, APP_CONFIGURATION_STRING_USER_ID)
STRING_GETTER(GetServerAddress, APP_CONFIGURATION_STRING_SERVER_ADDRESS)
STRING_SETTER(SetServerAddress, APP_CONFIGURATION_STRING_SERVER_ADDRESS)
STRING_GETTER(GetServerPort, APP_CONFIGURATION_STRING_SERVER_PORT)
STRING_SETTER(SetServerPort, APP_CONFIGURATION_STRING_SERVER_PORT)
STRING_GETTER(GetWebProxyAddress, APP_CONFIGURATION_STRING_WEB_PROXY_ADDRESS)
STRING_SETTER(SetWebProxyAddress, APP_CONFIGURATION_STRING_WEB_PROXY_ADDRESS)
STRING_GETTER(GetWebProxyPort, APP_CONFIGURATION_STRING_WEB_PROXY_PORT)
STRING_SETTER(SetWebProxyPort, APP_CONFIGURATION_STRING_WEB_PROXY_PORT)
STRING_GETTER(GetWebProxyUsername, APP_CONFIGURATION_STRING_WEB_PROXY_USERNAME)
STRING_SETTER(SetWebProxyUsername, APP_CONFIGURATION_STRING_WEB_PROXY_USERNAME)
STRING_GETTER(GetWebProxyScriptUrl, APP_CONFIGURATION_STRING_WEB_PROXY_PAC_SCRIPT)
STRING_SETTER(SetWebProxyScriptUrl, APP_CONFIGURATION_STRING_WEB_PROXY_PAC_SCRIPT)
STRING_GETTER(GetAccountWithoutCertificate, APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE)
STRING_SETTER(SetverifyCertPortalAcct, APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE)
STRING_GETTER(GetPortalAddress, APP_CONFIGURATION_STRING_PORTAL_ADDRESS)
STRING_SETTER(SetPortalAddress, APP_CONFIGURATION_STRING_PORTAL_ADDRESS)
STRING_GETTER(GetPortalVersion, APP_CONFIGURATION_STRING_PORTAL_VERSION)
STRING_SETTER(SetPortalVersion, APP_CONFIGURATION_STRING_PORTAL_VERSION)
STRING_GETTER(GetRingtoneDeviceName, APP_CONFIGURATION_STRING_RINGTONE_DEVICE)
STRING_SETTER(SetRingtoneDeviceName, APP_CONFIGURATION_STRING_RINGTONE_DEVICE)
STRING_GETTER(GetNorvuManagerId, APP_CONFIGURATION_STRING_NM_IDENTITY)
STRING_SETTER(SetNorvuManagerId, APP_CONFIGURATION_STRING_NM_IDENTITY)
STRING_GETTER(GetEndPointLocationTag, APP_CONFIGURATION_STRING_END_POINT_LOCATION_TAG)
STRING_SETTER(SetEndPointLocationTag, APP_CONFIGURATION_STRING_END_POINT_LOCATION_TAG)
STRING_GETTER(GetClientExternalIPAddress, APP_CONFIGURATION_STRING_CLIENT_EXTERNAL_IP_ADDRESS)
STRING_SETTER(SetClientExternalIPAddress, APP_CONFIGURATION_STRING_CLIENT_EXTERNAL_IP_ADDRESS)
STRING_GETTER(GetSelectedCameraKioskMode, APP_CONFIGURATION_STRING_KIOSK_MODE_CAMERA)
STRING_SETTER(SetSelectedCameraKioskMode, APP_CONFIGURATION_STRING_KIOSK_MODE_CAMERA)
STRING_GETTER(GetSelectedMicKioskMode, APP_CONFIGURATION_STRING_KIOSK_MODE_MICROPHONE)
STRING_SETTER(SetSelectedMicKioskMode, APP_CONFIGURATION_STRING_KIOSK_MODE_MICROPHONE)
STRING_GETTER(GetSelectedSpkKioskMode, APP_CONFIGURATION_STRING_KIOSK_MODE_SPEAKER)
STRING_SETTER(SetSelectedSpkKioskMode, APP_CONFIGURATION_STRING_KIOSK_MODE_SPEAKER)
STRING_GETTER(GetSelectedMicOsDefaultMode, APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_MICROPHONE)
STRING_SETTER(SetSelectedMicOsDefaultMode, APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_MICROPHONE)
STRING_GETTER(GetSelectedSpkOsDefaultMode, APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_SPEAKER)
STRING_SETTER(SetSelectedSpkOsDefaultMode, APP_CONFIGURATION_STRING_OS_DEFAULT_MODE_SPEAKER)
STRING_GETTER(GetSelectedCamera, APP_CONFIGURATION_STRING_SELECTED_CAMERA)
STRING_SETTER(SetSelectedCamera, APP_CONFIGURATION_STRING_SELECTED_CAMERA)
STRING_GETTER(GetSelectedMicrophone, APP_CONFIGURATION_STRING_SELECTED_MICROPHONE)
STRING_SETTER(SetSelectedMicrophone, APP_CONFIGURATION_STRING_SELECTED_MICROPHONE)
STRING_GETTER(GetSelectedSpeaker, APP_CONFIGURATION_STRING_SELECTED_SPEAKER)
STRING_SETTER(SetSelectedSpeaker, APP_CONFIGURATION_STRING_SELECTED_SPEAKER)
STRING_GETTER(GetLogLevelsAndCategories, APP_CONFIGURATION_STRING_LOG_LEVELS_AND_CATEGORIES)
STRING_GETTER(GetNorvuClientPlugins, APP_CONFIGURATION_STRING_NORVU_CLIENT_PLUGINS)
U32_GETTER(GetMediaLowPort, APP_CONFIGURATION_U32_MEDIA_LOW_PORT)
U32_SETTER(SetMediaLowPort, APP_CONFIGURATION_U32_MEDIA_LOW_PORT)
U32_GETTER(GetMediaHighPort, APP_CONFIGURATION_U32_MEDIA_HIGH_PORT)
U32_SETTER(SetMediaHighPort, APP_CONFIGURATION_U32_MEDIA_HIGH_PORT)
U32_GETTER(GetCurrentLanguage, APP_CONFIGURATION_U32_CURRENT_LANGUAGE)
U32_GETTER(GetSpeakerVolume, APP_CONFIGURATION_U32_SPEAKER_VOLUME)
U32_SETTER(SetSpeakerVolume, APP_CONFIGURATION_U32_SPEAKER_VOLUME)
U32_GETTER(GetMicrophoneStreamVolumeGain, APP_CONFIGURATION_U32_MICROPHONE_STREAM_VOLUME_GAIN)
U32_SETTER(SetMicrophoneStreamVolumeGain, APP_CONFIGURATION_U32_MICROPHONE_STREAM_VOLUME_GAIN)
U32_GETTER(GetMicrophoneMasterVolume, APP_CONFIGURATION_U32_MICROPHONE_MASTER_VOLUME)
U32_SETTER(SetMicrophoneMasterVolume, APP_CONFIGURATION_U32_MICROPHONE_MASTER_VOLUME)
U32_GETTER(GetJoinRetryTimer, APP_CONFIGURATION_U32_JOIN_RETRY_TIMER)
U32_SETTER(SetProxySettings, APP_CONFIGURATION_U32_PROXY_SETTINGS)
U32_GETTER(GetVideoPreferences, APP_CONFIGURATION_U32_VIDEO_PREFERENCES)
U32_SETTER(SetVideoPreferences, APP_CONFIGURATION_U32_VIDEO_PREFERENCES)
U32_SETTER(SetSpeakerVolumeBoost, APP_CONFIGURATION_U32_SPEAKER_VOLUME_BOOST)
U32_GETTER(GetFeccController, APP_CONFIGURATION_U32_FECC_CONTROLLER)
U32_SETTER(SetFeccController, APP_CONFIGURATION_U32_FECC_CONTROLLER)
U32_GETTER(GetFeccEndpoint, APP_CONFIGURATION_U32_FECC_ENDPOINT)
U32_SETTER(SetFeccEndpoint, APP_CONFIGURATION_U32_FECC_ENDPOINT)
U32_GETTER(GetEmcpSecured, APP_CONFIGURATION_U32_EMCP_SECURED)
U32_SETTER(SetEmcpSecured, APP_CONFIGURATION_U32_EMCP_SECURED)
U32_GETTER(GetSelfViewPIPStatus, APP_CONFIGURATION_U32_SELF_VIEW_PIP_STATUS)
U32_SETTER(SetSelfViewPIPStatus, APP_CONFIGURATION_U32_SELF_VIEW_PIP_STATUS)
U32_GETTER(GetSelfViewLoopbackPolicy, APP_CONFIGURATION_U32_SELF_VIEW_LOOPBACK_POLICY)
U32_SETTER(SetSelfViewLoopbackPolicy, APP_CONFIGURATION_U32_SELF_VIEW_LOOPBACK_POLICY)
U32_GETTER(GetAudioIpPrecedence, APP_CONFIGURATION_U32_AUDIO_IP_PRECEDENCE)
U32_SETTER(SetAudioIpPrecedence, APP_CONFIGURATION_U32_AUDIO_IP_PRECEDENCE)
U32_GETTER(GetVideoIpPrecedence, APP_CONFIGURATION_U32_VIDEO_IP_PRECEDENCE)
U32_SETTER(SetVideoIpPrecedence, APP_CONFIGURATION_U32_VIDEO_IP_PRECEDENCE)
U32_GETTER(GetApplicationIpPrecedence, APP_CONFIGURATION_U32_APPLICATION_IP_PRECEDENCE)
U32_SETTER(SetApplicationIpPrecedence, APP_CONFIGURATION_U32_APPLICATION_IP_PRECEDENCE)
U32_GETTER(GetMessageIpPrecedence, APP_CONFIGURATION_U32_MESSAGE_IP_PRECEDENCE)
U32_GETTER(GetTextIpPrecedence, APP_CONFIGURATION_U32_TEXT_IP_PRECEDENCE)
U32_GETTER(GetOamIpPrecedence, APP_CONFIGURATION_U32_OAM_IP_PRECEDENCE)
U32_SETTER(SetOamIpPrecedence, APP_CONFIGURATION_U32_OAM_IP_PRECEDENCE)
U32_GETTER(GetSignalingIpPrecedence, APP_CONFIGURATION_U32_SIGNALING_IP_PRECEDENCE)
U32_SETTER(SetSignalingIpPrecedence, APP_CONFIGURATION_U32_SIGNALING_IP_PRECEDENCE)
U32_GETTER(GetDeviceSelectionMethod, APP_CONFIGURATION_U32_DEVICE_SELECTION_METHOD)
U32_SETTER(SetDeviceSelectionMethod, APP_CONFIGURATION_U32_DEVICE_SELECTION_METHOD)
U32_GETTER(GetLostDeviceReportTimer, APP_CONFIGURATION_U32_LOST_DEVICE_REPORT_TIMER)
U32_GETTER(GetAecAgcMethod, APP_CONFIGURATION_U32_AEC_AGC_METHOD)
U32_SETTER(SetAecAgcMethod, APP_CONFIGURATION_U32_AEC_AGC_METHOD)
U32_GETTER(GetBaseLayerEncodeBwLimit, APP_CONFIGURATION_U32_BASE_LAYER_ENCODE_BW_LIMIT)
U32_GETTER(GetMinimumShowBw, APP_CONFIGURATION_U32_MINIMUM_SHOW_BW)
U32_GETTER(GetMaxCaptureWidth, APP_CONFIGURATION_U32_MAX_CAPTURE_WIDTH)
U32_GETTER(GetMaxCaptureHeight, APP_CONFIGURATION_U32_MAX_CAPTURE_HEIGHT)
U32_GETTER(GetMiniDumpType, APP_CONFIGURATION_U32_MINI_DUMP_TYPE)
BOOL_GETTER(IsLoggingEnabled, APP_CONFIGURATION_BOOL_LOGGING)
BOOL_SWITCHES(EnableLogging, DisableLogging, APP_CONFIGURATION_BOOL_LOGGING)
BOOL_GETTER(IsAutoAnswerEnabled, APP_CONFIGURATION_BOOL_AUTO_ANSWER)
BOOL_SWITCHES(EnableAutoAnswer, DisableAutoAnswer, APP_CONFIGURATION_BOOL_AUTO_ANSWER)
BOOL_GETTER(IsEntryToneEnabled, APP_CONFIGURATION_BOOL_ENTRY_TONE)
BOOL_SWITCHES(EnableEntryTone, DisableEntryTone, APP_CONFIGURATION_BOOL_ENTRY_TONE)
BOOL_GETTER(GetShowDialpad, APP_CONFIGURATION_BOOL_SHOW_DIALPAD)
BOOL_SETTER(SetShowDialpad, APP_CONFIGURATION_BOOL_SHOW_DIALPAD)
BOOL_GETTER(GetShowStartmeeting, APP_CONFIGURATION_BOOL_SHOW_STARTMEETING)
BOOL_SETTER(SetShowStartmeeting, APP_CONFIGURATION_BOOL_SHOW_STARTMEETING)
BOOL_GETTER(IsEchoCancellationEnabled, APP_CONFIGURATION_BOOL_ECHO_CANCELLATION)
BOOL_SWITCHES(EnableEchoCancellation, DisableEchoCancellation, APP_CONFIGURATION_BOOL_ECHO_CANCELLATION)
BOOL_GETTER(IsFullScreenVideoEnabled, APP_CONFIGURATION_BOOL_FULL_SCREEN_VIDEO)
BOOL_SWITCHES(EnableFullScreenVideo, DisableFullScreenVideo, APP_CONFIGURATION_BOOL_FULL_SCREEN_VIDEO)
BOOL_GETTER(IsShowToolbarInFullScreenVideoEnabled, APP_CONFIGURATION_BOOL_SHOW_TOOLBAR_IN_FULL_SCREEN_VIDEO)
BOOL_SWITCHES(EnableShowToolbarInFullScreenVideo, DisableShowToolbarInFullScreenVideo,
              APP_CONFIGURATION_BOOL_SHOW_TOOLBAR_IN_FULL_SCREEN_VIDEO)
BOOL_GETTER(IsAudioAGCEnabled, APP_CONFIGURATION_BOOL_AUDIO_AGC)
BOOL_SWITCHES(EnableAudioAGC, DisableAudioAGC, APP_CONFIGURATION_BOOL_AUDIO_AGC)
BOOL_GETTER(IsAutoStartEnabled, APP_CONFIGURATION_BOOL_AUTO_START)
BOOL_SWITCHES(EnableAutoStart, DisableAutoStart, APP_CONFIGURATION_BOOL_AUTO_START)
BOOL_GETTER(IsAutoLogInEnabled, APP_CONFIGURATION_BOOL_AUTO_LOGIN)
BOOL_SWITCHES(EnableAutoLogIn, DisableAutoLogIn, APP_CONFIGURATION_BOOL_AUTO_LOGIN)
BOOL_GETTER(IsShowConfParticipantNameEnabled, APP_CONFIGURATION_BOOL_SHOW_PARTICIPANT_NAME)
BOOL_SWITCHES(EnableShowConfParticipantName, DisableShowConfParticipantName,
              APP_CONFIGURATION_BOOL_SHOW_PARTICIPANT_NAME)
BOOL_GETTER(IsMuteMicrophoneOnJoinEnabled, APP_CONFIGURATION_BOOL_MUTE_MICROPHONE_ON_JOIN)
BOOL_SWITCHES(EnableMuteMicrophoneOnJoin, DisableMuteMicrophoneOnJoin, APP_CONFIGURATION_BOOL_MUTE_MICROPHONE_ON_JOIN)
BOOL_GETTER(IsHideCameraOnJoinEnabled, APP_CONFIGURATION_BOOL_HIDE_CAMERA_ON_JOIN)
BOOL_SWITCHES(EnableHideCameraOnJoin, DisableHideCameraOnJoin, APP_CONFIGURATION_BOOL_HIDE_CAMERA_ON_JOIN)
BOOL_GETTER(IsMuteSpeakerOnJoinEnabled, APP_CONFIGURATION_BOOL_MUTE_SPEAKER_ON_JOIN)
BOOL_SWITCHES(EnableMuteSpeakerOnJoin, DisableMuteSpeakerOnJoin, APP_CONFIGURATION_BOOL_MUTE_SPEAKER_ON_JOIN)
BOOL_GETTER(IsEulaAgreedEnabled, APP_CONFIGURATION_BOOL_EULA_AGREED)
BOOL_SWITCHES(EnableEulaAgreed, DisableEulaAgreed, APP_CONFIGURATION_BOOL_EULA_AGREED)
BOOL_GETTER(IsRenderingEnabled, APP_CONFIGURATION_BOOL_RENDERING)
BOOL_SWITCHES(EnableRendering, DisableRendering, APP_CONFIGURATION_BOOL_RENDERING)
BOOL_GETTER(IsHighReceiveFrameRateEnabled, APP_CONFIGURATION_BOOL_HIGH_RECEIVE_FRAME_RATE)
BOOL_GETTER(IsBackgroundingEnabled, APP_CONFIGURATION_BOOL_BACKGROUNDING)
BOOL_SWITCHES(EnableBackgrounding, DisableBackgrounding, APP_CONFIGURATION_BOOL_BACKGROUNDING)
BOOL_GETTER(IsFullDisplaySharingEnabled, APP_CONFIGURATION_BOOL_FULL_DISPLAY_SHARING)
BOOL_SWITCHES(EnableFullDisplaySharing, DisableFullDisplaySharing, APP_CONFIGURATION_BOOL_FULL_DISPLAY_SHARING)
BOOL_SETTER(SetUpgradeToXmlCompleted, APP_CONFIGURATION_BOOL_UPGRADE_TO_XML_COMPLETED)
BOOL_GETTER(GetDoNotChangeMicMasterVolume, APP_CONFIGURATION_BOOL_DO_NOT_CHANGE_MIC_MASTER_VOLUME)
BOOL_SETTER(SetDoNotChangeMicMasterVolume, APP_CONFIGURATION_BOOL_DO_NOT_CHANGE_MIC_MASTER_VOLUME)
BOOL_GETTER(IsLogWindowEnabled, APP_CONFIGURATION_BOOL_LOG_WINDOW)
BOOL_SWITCHES(EnableLogWindow, DisableLogWindow, APP_CONFIGURATION_BOOL_LOG_WINDOW)
BOOL_GETTER(IsForceAudioCaptureEnergyEnabled, APP_CONFIGURATION_BOOL_FORCE_AUDIO_CAPTURE_ENERGY)
BOOL_GETTER(IsRemoteControlInterfaceEnabled, APP_CONFIGURATION_BOOL_REMOTE_CONTROL_INTERFACE)
BOOL_GETTER(IsCredentialsOverPlainLinksEnabled, APP_CONFIGURATION_BOOL_CREDENTIALS_OVER_PLAIN_LINKS)
BOOL_SWITCHES(EnableCredentialsOverPlainLinks, DisableCredentialsOverPlainLinks,
              APP_CONFIGURATION_BOOL_CREDENTIALS_OVER_PLAIN_LINKS)
STRING_GETTER(GetAccountWithoutCertificatePin, APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE_PIN)
STRING_SETTER(SetAccountWithoutCertificatePin, APP_CONFIGURATION_STRING_ACCOUNT_WITHOUT_CERTIFICATE_PIN)
STRING_GETTER(GetGlixDefaultChallenge, APP_CONFIGURATION_STRING_GLIX_DEFAULT_CHALLENGE)
U32_GETTER(GetGlixChallengeMultiplier, APP_CONFIGURATION_U32_GLIX_CHALLENGE_MULTIPLIER)
STRING_GETTER(GetHelperTrustedPortals, APP_CONFIGURATION_STRING_HELPER_TRUSTED_PORTALS)
STRING_SETTER(SetHelperTrustedPortals, APP_CONFIGURATION_STRING_HELPER_TRUSTED_PORTALS)

#undef ZONE_ACCESSORS
#undef LIST_ACCESSORS
#undef STRING_GETTER
#undef STRING_SETTER
#undef U32_GETTER
#undef U32_SETTER
#undef BOOL_GETTER
#undef BOOL_SWITCHES
#undef BOOL_SETTER
