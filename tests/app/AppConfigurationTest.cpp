// The settings store: first start and reload, migration, the start-up
// corrections, language, zone texts, the Protected Zone against OpenSSL's
// command-line tool, and setters racing on four threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AppSettingsFixture.h"
#include "app/AppConfiguration.h"
#include "app/AppIdentity.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

std::string Hex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Sorted, because a rewritten value moves to the end of its file and the order says nothing about
// the content. A last line without a newline still counts, a closing newline adds no empty line:
// "b\na\n" and "b\na" both give a, b.
std::vector<std::string> SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Unlike a fixture that builds its store in SetUp, this one leaves it to the test, so old values
// and damaged zones can be put in place before the first start.
class Settings : public AppSettingsTest {
  protected:
    void TearDown() override {
        if (constructed_)
            AppConfigurationDestruct(&store_);
        AppSettingsTest::TearDown();
    }
    // Acts as a restart: the running store is destructed and a new one reads the files.
    // constructed_ takes the result, so a failed construction is not destructed later.
    bool Construct() {
        if (constructed_)
            AppConfigurationDestruct(&store_);
        constructed_ = AppConfigurationConstruct(&store_, "/nonexistent-data", allocator_) != nullptr;
        return constructed_;
    }
    // Writes through AppConfigurationSetValueAt to the place the migration reads from.
    // AppConfigurationSetValue_ writes where the store itself looks, so the two must not be
    // exchanged in a test.
    void SetOld(const char *name, uint32_t value) {
        ASSERT_TRUE(AppConfigurationSetValueAt("", name, APP_CONFIGURATION_KIND_U32, &value, allocator_));
    }
    void SetOldText(const char *suffix, const char *name, const char *value) {
        ZetString text;
        ZetStringConstructCStr(&text, value, allocator_);
        ASSERT_TRUE(AppConfigurationSetValueAt(suffix, name, APP_CONFIGURATION_KIND_STRING, &text, allocator_));
        ZetStringDestruct(&text);
    }
    // Asks the files and not the loaded store. The marker text keeps a value that is absent apart
    // from one that is stored empty.
    std::string StoredText(const char *suffix, const char *name) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator_);
        std::string out = "<missing>";
        if (AppConfigurationQueryValueAt(suffix, name, APP_CONFIGURATION_KIND_STRING, &text, allocator_))
            out = ZetStringCStr(&text);
        ZetStringDestruct(&text);
        return out;
    }
    std::vector<uint8_t> StoredZone() {
        // The length goes in as the room available and comes back as the bytes stored: 3112 for a
        // filled zone, 0 for a cleared one. 4096 leaves room for both.
        std::vector<uint8_t> zone(4096);
        uint32_t length = uint32_t(zone.size());
        EXPECT_TRUE(AppConfigurationQueryValueWithLength_("Protected Zone", APP_CONFIGURATION_KIND_BINARY,
                                                          zone.data(), &length, allocator_));
        zone.resize(length);
        return zone;
    }
    // Replaces the bytes beneath the store. A store already constructed keeps its own texts, so
    // the new zone counts only from the next Construct.
    void StoreZone(const std::vector<uint8_t> &zone) {
        ASSERT_TRUE(AppConfigurationSetValueWithLength_("Protected Zone", APP_CONFIGURATION_KIND_BINARY, zone.data(),
                                                        uint32_t(zone.size()), allocator_));
    }
    // The enc arguments of this installation's zone key and IV.
    std::string OpensslKeyArguments() {
        AppIdentity identity;
        EXPECT_TRUE(AppIdentityGet(&identity));
        uint8_t key[APP_IDENTITY_KEY_SIZE];
        AppIdentityZoneKey(&identity, key);
        // Triple DES takes 24 key bytes and an IV of one 8-byte block, so only the first part of
        // each array is passed. The check value uses the whole key.
        return "-K " + Hex(key, 24) + " -iv " + Hex(identity.companion, 8);
    }
    // The zone's check value by OpenSSL's HMAC over the plain block with the check area zeroed.
    std::string OpensslCheckValue(std::string plain) {
        AppIdentity identity;
        EXPECT_TRUE(AppIdentityGet(&identity));
        uint8_t key[APP_IDENTITY_KEY_SIZE];
        AppIdentityZoneKey(&identity, key);
        // The check area lies inside the block it covers, so it has to be zero while the value is
        // computed. The block came in by value, so the caller's copy keeps its check bytes.
        plain.replace(APP_CONFIGURATION_ZONE_CHECK, APP_CONFIGURATION_ZONE_CHECK_SIZE,
                      std::string(APP_CONFIGURATION_ZONE_CHECK_SIZE, '\0'));
        auto [status, value] = ZetRunToolOnDocuments(
            {plain}, "openssl dgst -sha256 -binary -mac HMAC -macopt hexkey:" + Hex(key, sizeof(key)));
        EXPECT_EQ(status, 0) << value;
        return value;
    }

    ZetTestAllocator allocator_;
    AppConfiguration store_{};
    // Follows the last Construct, so that the teardown and the next Construct destruct a store
    // only when there is one.
    bool constructed_ = false;
};

TEST_F(Settings, FirstStartWritesEveryDefaultAndTheNextStartReadsThem) {
    ASSERT_TRUE(Construct());
    // The kinds counted below add up to 8 + 27 + 29 + 23 + 6 + 1 = 94 values; the file has one
    // line besides them.
    const std::string first = ReadText(KeyFolder() + "/values");
    // Rows with the write-default flag, counted from the tables by hand: 8
    // lists, 27 texts, 29 numbers, 23 switches, 6 added settings and the zone.
    EXPECT_EQ(SortedLines(first).size(), 1u + 94u);
    // The number before the colon is the length of the name, which may contain spaces. A dword is
    // written low byte first: 50c30000 is 0xC350, or 50000, and 33330000 is 0x3333, or 13107.
    // Nothing follows the zone's name, so a new zone is stored with no bytes. The newlines around
    // each text make it match a whole line.
    for (const char *line : {"dword 14:Media Low Port 50c30000", "multi_sz 10:CamerasV01 00", "sz 7:User ID 00",
                             "binary 14:Protected Zone ", "dword 14:Proxy Settings 18000000",
                             "dword 18:Speaker Volume V01 33330000", "dword 20:Speaker Volume Boost 90010000",
                             "dword 40:Allow credentials over unencrypted links 00000000",
                             "dword 17:Enable Entry Tone 01000000"})
        EXPECT_NE(first.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    EXPECT_EQ(first.find("MaxCaptureWidth"), std::string::npos) << "no default is written without the flag";
    EXPECT_EQ(AppConfigurationGetMediaLowPort(&store_), 50000u);
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&store_), 13107u) << "the boost step halves the default once";
    EXPECT_EQ(AppConfigurationGetMicrophonesCount(&store_), 0u);
    EXPECT_STREQ(AppConfigurationGetPassword(&store_), "");
    EXPECT_FALSE(AppConfigurationIsCredentialsOverPlainLinksEnabled(&store_));
    EXPECT_STREQ(AppConfigurationGetCamera(&store_, 3), "") << "an entry past the count is the empty text";

    log_.clear();
    // The second start must find every value it asks for and write none differently. Halving the
    // speaker volume again would give 6553 in place of 13107.
    ASSERT_TRUE(Construct());
    EXPECT_EQ(Warnings("Migrating"), 0u);
    EXPECT_EQ(Warnings("AppConfigurationQueryValue_() returned ZET_FALSE"), 0u);
    EXPECT_EQ(SortedLines(ReadText(KeyFolder() + "/values")), SortedLines(first));
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&store_), 13107u);
}

TEST_F(Settings, MigratesFlaggedRowsOnce) {
    // The old values differ from the defaults, so each row shows whether it was copied. Fecc
    // Controller is 0 here but must read 1 later, and the dialpad switch is 1 here but must read
    // false.
    SetOld("Current Language", 5);
    SetOld("Fecc Controller", 0);     // not flagged
    SetOld("Enable Show Dialpad", 1); // not flagged
    SetOld("Enable Logging", 1);
    SetOldText("", "Web Proxy Address", "oldproxy");
    SetOldText("", "User ID", "olduser"); // not flagged
    ZetVector_ZetString list;
    // One list is stored under two names: the microphones must come across, the portal history
    // must not.
    ZetVector_ZetStringConstructDefault(&list, allocator_);
    ZetVector_ZetStringAddCStr(&list, "mic one", ZET_FALSE);
    ASSERT_TRUE(AppConfigurationSetValueAt("", "MicrophonesV01", APP_CONFIGURATION_KIND_LIST, &list, allocator_));
    ASSERT_TRUE(AppConfigurationSetValueAt("", "Portal History", APP_CONFIGURATION_KIND_LIST, &list, allocator_));
    ZetVector_ZetStringDestruct(&list);

    ASSERT_TRUE(Construct());
    EXPECT_EQ(Warnings("Migrating configuration data..."), 1u);
    EXPECT_EQ(Warnings("Migrating configuration data complete."), 1u);
    EXPECT_EQ(AppConfigurationGetCurrentLanguage(&store_), 5u);
    EXPECT_TRUE(AppConfigurationIsLoggingEnabled(&store_));
    EXPECT_STREQ(AppConfigurationGetWebProxyAddress(&store_), "oldproxy");
    ASSERT_EQ(AppConfigurationGetMicrophonesCount(&store_), 1u);
    EXPECT_STREQ(AppConfigurationGetMicrophone(&store_, 0), "mic one");
    EXPECT_EQ(AppConfigurationGetFeccController(&store_), 1u);
    EXPECT_FALSE(AppConfigurationGetShowDialpad(&store_));
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "");
    EXPECT_EQ(AppConfigurationGetPortalHistoryCount(&store_), 0u);

    // The old place changes after the migration. If the next start migrated again, it would bring
    // in "changed" over the value already taken.
    SetOldText("", "Web Proxy Address", "changed");
    log_.clear();
    ASSERT_TRUE(Construct());
    EXPECT_EQ(Warnings("Migrating"), 0u);
    EXPECT_STREQ(AppConfigurationGetWebProxyAddress(&store_), "oldproxy");
}

TEST_F(Settings, SpeakerVolumeBoostHalvesOnce) {
    // Put in place before the first start, so the boost step works on a user's own volume and not
    // on the default: 40000 becomes 20000.
    uint32_t volume = 40000;
    ASSERT_TRUE(AppConfigurationSetValue_("Speaker Volume V01", APP_CONFIGURATION_KIND_U32, &volume, allocator_));
    ASSERT_TRUE(Construct());
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&store_), 20000u);
    EXPECT_EQ(AppConfigurationGetMicrophoneMasterVolume(&store_), 19661u);
    // Both volumes now hold values the step would spoil if it ran again; 30000 would turn into
    // 15000.
    ASSERT_TRUE(AppConfigurationSetSpeakerVolume(&store_, 30000));
    ASSERT_TRUE(AppConfigurationSetMicrophoneMasterVolume(&store_, 100));
    ASSERT_TRUE(Construct());
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&store_), 30000u);
    EXPECT_EQ(AppConfigurationGetMicrophoneMasterVolume(&store_), 100u);
}

TEST_F(Settings, InstallerLanguageSetsTheLanguageAtEveryStart) {
    SetOldText("", "Installer Language", "1036");
    ASSERT_TRUE(Construct());
    EXPECT_EQ(AppConfigurationGetCurrentLanguage(&store_), 3u);
    // Written beneath the store, because AppConfigurationSetCurrentLanguage would rewrite the
    // Installer Language as well and the two could no longer disagree.
    uint32_t other = 7;
    ASSERT_TRUE(AppConfigurationSetValue_("Current Language", APP_CONFIGURATION_KIND_U32, &other, allocator_));
    ASSERT_TRUE(Construct());
    EXPECT_EQ(AppConfigurationGetCurrentLanguage(&store_), 3u);

    // With no match for the installer's text, the stored 7 has to stay as it is.
    SetOldText("", "Installer Language", "9999");
    ASSERT_TRUE(AppConfigurationSetValue_("Current Language", APP_CONFIGURATION_KIND_U32, &other, allocator_));
    ASSERT_TRUE(Construct());
    EXPECT_EQ(AppConfigurationGetCurrentLanguage(&store_), 7u) << "an unknown text changes nothing";
}

TEST_F(Settings, SetCurrentLanguageWritesTheInstallerLanguage) {
    ASSERT_TRUE(Construct());
    struct Case {
        uint32_t code, stored;
        const char *installer;
    };
    // Code 18 is out of range and stored as 0, while 17 is kept as it is; both log a warning, and
    // the setter still returns true. Codes 16 and 17 share one installer text.
    for (const Case &c : {Case{18, 0, "1033"}, Case{5, 5, "1041"}, Case{16, 16, "2077"}, Case{17, 17, "2077"}}) {
        log_.clear();
        EXPECT_TRUE(AppConfigurationSetCurrentLanguage(&store_, c.code));
        EXPECT_EQ(AppConfigurationGetCurrentLanguage(&store_), c.stored) << c.code;
        EXPECT_EQ(StoredText("", "Installer Language"), c.installer) << c.code;
        EXPECT_EQ(Warnings(""), c.code >= 17 ? 1u : 0u) << c.code;
    }
}

TEST_F(Settings, ProxySettingsAreNormalisedAtStart) {
    struct Case {
        uint32_t stored, loaded;
    };
    // In these cases 0 gains 0x8 and 0x10, and 8 gains 0x10. 40 is 0x28 and already has the
    // discovery bit 0x20, so nothing is added. 0x9 becomes 0x19, which shows that the force bit
    // 0x1 is kept.
    for (const Case &c : {Case{0, 24}, Case{8, 24}, Case{40, 40}, Case{24, 24}, Case{0x9, 0x19}}) {
        uint32_t value = c.stored;
        ASSERT_TRUE(AppConfigurationSetValue_("Proxy Settings", APP_CONFIGURATION_KIND_U32, &value, allocator_));
        ASSERT_TRUE(Construct());
        EXPECT_EQ(AppConfigurationGetProxySettings(&store_), c.loaded) << c.stored;
    }
    // The loop left 0x19 stored. Bit 0x100 appears without another Construct, so the getter looks
    // at the environment when it is called.
    environment_["http_proxy"] = "proxy:3128";
    EXPECT_EQ(AppConfigurationGetProxySettings(&store_), 0x119u) << "the system bit is added on each call";
    EXPECT_TRUE(AppConfigurationIsForceProxyEnabled(&store_));
}

TEST_F(Settings, ZoneTextsAreCutToTheirAreas) {
    ASSERT_TRUE(Construct());
    // Longer than each of the areas tried, so each one cuts it at its own limit: 255, 1023 and
    // 1007 characters, with one byte left for the terminator.
    const std::string longText(1500, 'p');
    ASSERT_TRUE(AppConfigurationSetPassword(&store_, longText.c_str()));
    ASSERT_TRUE(AppConfigurationSetPassphrase(&store_, longText.c_str()));
    ASSERT_TRUE(AppConfigurationSetExternalAccessToken(&store_, longText.c_str()));
    ASSERT_TRUE(AppConfigurationSetWebProxyPassword(&store_, "proxy-pw"));
    ASSERT_TRUE(AppConfigurationSetAuthToken(&store_, "token"));
    // Without this the getters could answer from memory; after it the texts have been through the
    // enciphered zone.
    ASSERT_TRUE(Construct());
    EXPECT_EQ(std::string(AppConfigurationGetPassword(&store_)), longText.substr(0, 255));
    EXPECT_EQ(std::string(AppConfigurationGetPassphrase(&store_)), longText.substr(0, 1023));
    EXPECT_EQ(std::string(AppConfigurationGetExternalAccessToken(&store_)), longText.substr(0, 1007));
    EXPECT_STREQ(AppConfigurationGetWebProxyPassword(&store_), "proxy-pw");
    EXPECT_STREQ(AppConfigurationGetAuthToken(&store_), "token");
    EXPECT_FALSE(Logged("proxy-pw"));
    // Searches for a short run, so that even a cut piece of the long texts in the log would be
    // found.
    EXPECT_FALSE(Logged("pppp"));
}

TEST_F(Settings, OpensslDeciphersTheStoredZone) {
    ASSERT_TRUE(Construct());
    ASSERT_TRUE(AppConfigurationSetPassword(&store_, "s3cret-pw"));
    const std::vector<uint8_t> stored = StoredZone();
    // The plain block has 3104 bytes, an exact multiple of 8, so the cipher's padding adds a whole
    // block of its own: 3104 + 8 = 3112.
    ASSERT_EQ(stored.size(), 3112u);
    // The status is checked before the text, since on a failure the second value is shown as the
    // tool's message. A wrong key or IV would end here or in the comparisons below.
    auto [status, plain] = ZetRunToolOnDocuments({std::string(stored.begin(), stored.end())},
                                                 "openssl enc -d -des-ede3-cbc " + OpensslKeyArguments() + " -in");
    ASSERT_EQ(status, 0) << plain;
    ASSERT_EQ(plain.size(), 3104u);
    // The block begins with a 16-byte salt and ends with the same bytes, at 3104 - 16 = 3088. The
    // password area starts right behind the first salt.
    EXPECT_EQ(plain.substr(0, 16), plain.substr(3088, 16)) << "the salt copy";
    EXPECT_EQ(plain.substr(16, 10), std::string("s3cret-pw\0", 10));
    // The helper zeroes the check area itself, so the deciphered block can be passed as it is.
    EXPECT_EQ(plain.substr(APP_CONFIGURATION_ZONE_CHECK, APP_CONFIGURATION_ZONE_CHECK_SIZE), OpensslCheckValue(plain));
    EXPECT_FALSE(Logged("s3cret"));

    // A second save draws a new salt.
    ASSERT_TRUE(AppConfigurationSetPassword(&store_, "s3cret-pw"));
    EXPECT_NE(StoredZone(), stored);
}

TEST_F(Settings, AZoneEncipheredByOpensslLoads) {
    ASSERT_TRUE(Construct());
    // Starts as zeros, so each text written below is already terminated and the areas left out
    // read as empty.
    std::string plain(3104, '\0');
    const std::string salt = "0123456789abcdef";
    plain.replace(0, 16, salt);
    plain.replace(3088, 16, salt);
    plain.replace(16, 12, "from-openssl");
    plain.replace(1056, 10, "passphrase");
    // Comes after the salts and the texts, because the value covers the whole block; any later
    // change to the block would make it wrong.
    plain.replace(APP_CONFIGURATION_ZONE_CHECK, APP_CONFIGURATION_ZONE_CHECK_SIZE, OpensslCheckValue(plain));
    auto [status, cipher] = ZetRunToolOnDocuments({plain}, "openssl enc -e -des-ede3-cbc " + OpensslKeyArguments() +
                                                               " -in");
    ASSERT_EQ(status, 0) << cipher;
    ASSERT_EQ(cipher.size(), 3112u);
    StoreZone(std::vector<uint8_t>(cipher.begin(), cipher.end()));
    // The store constructed above still holds its earlier, empty texts. Only a new start reads the
    // zone that was put beneath it.
    ASSERT_TRUE(Construct());
    EXPECT_STREQ(AppConfigurationGetPassword(&store_), "from-openssl");
    EXPECT_STREQ(AppConfigurationGetPassphrase(&store_), "passphrase");
}

TEST_F(Settings, AnAlteredOrForeignZoneReadsAsEmptyAndIsCleared) {
    // Each round begins with a start and a fresh password, so it has a good zone to damage, even
    // though the round before ended with a cleared one.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Construct());
        ASSERT_TRUE(AppConfigurationSetPassword(&store_, "kept-until-altered"));
        std::vector<uint8_t> zone = StoredZone();
        // In CBC mode a changed cipher byte reaches its own 8-byte block and one byte of the next.
        // Byte 100 thus spoils only plain bytes 96 to 111, behind the 18 characters of the
        // password that begin at 16. The password would still decipher, yet it must read as empty.
        if (round == 0)
            zone[100] ^= 0x01; // one flipped byte: the salt copy no longer matches
        else if (round == 1)
            zone[zone.size() - 1] ^= 0x40; // the padding breaks
        else {
            // Another installation's identity.
            ASSERT_EQ(unlink((root_ + "/identity").c_str()), 0);
            AppConfigurationSetRootFolder(root_.c_str());
        }
        StoreZone(zone);
        // Cleared after the damage is done, so the error looked for below comes from the start
        // that follows.
        log_.clear();
        ASSERT_TRUE(Construct()) << round;
        EXPECT_STREQ(AppConfigurationGetPassword(&store_), "") << round;
        EXPECT_TRUE(StoredZone().empty()) << "rewritten with length 0, round " << round;
        EXPECT_TRUE(Logged("Cryptography error = ")) << round;
    }
}

TEST_F(Settings, IdentityIsMadeOnceAndKeptInOneFile) {
    // Sized by the identity's own constant: the text is 36 characters, 32 digits and 4 hyphens,
    // and needs a terminator. The version digit stands at index 14, behind 8 digits, a hyphen, 4
    // digits and another hyphen.
    char first[APP_IDENTITY_ENDPOINT_ID_SIZE], again[APP_IDENTITY_ENDPOINT_ID_SIZE];
    ASSERT_TRUE(AppIdentityGetEndpointId(first, sizeof(first)));
    EXPECT_EQ(strlen(first), 36u);
    EXPECT_EQ(first[14], '4') << "a version 4 UUID";
    AppConfigurationSetRootFolder(root_.c_str()); // forget: read the file again
    ASSERT_TRUE(AppIdentityGetEndpointId(again, sizeof(again)));
    EXPECT_STREQ(first, again);
    struct stat info;
    ASSERT_EQ(stat((root_ + "/identity").c_str(), &info), 0);
    // The mask drops the file type from st_mode and keeps the permission bits. The file that the
    // zone key comes from may be read and written by its owner only, and the folder is closed to
    // others in the same way.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(root_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(Logged(first));
}

TEST_F(Settings, AKeyPathWithDotDotIsRefused) {
    AppConfigurationSetKeyPath("SOFTWARE\\..\\..\\..\\escape\\");
    // The refusal must come from the construction itself. constructed_ is then false, so the
    // teardown leaves the store alone.
    EXPECT_FALSE(Construct());
    // The key path is set without a store, so it is shared; it is put back before anything else
    // can construct with it.
    AppConfigurationSetKeyPath(nullptr);
    struct stat info;
    // Looks in both folders the path could have climbed to, so a refusal that had already created
    // something would be noticed.
    EXPECT_NE(stat((root_ + "/escape").c_str(), &info), 0);
    EXPECT_NE(stat((base_ + "/escape").c_str(), &info), 0);
}

TEST_F(Settings, MemoryOnlySwitchesDoNotTouchTheFile) {
    ASSERT_TRUE(Construct());
    // Compared unsorted on purpose: rewriting a value moves its line to the end, so even a write
    // of an unchanged value would show.
    const std::string before = ReadText(KeyFolder() + "/values");
    ASSERT_TRUE(AppConfigurationSetAudioOnly(&store_, ZET_TRUE));
    ASSERT_TRUE(AppConfigurationSetLogWindow(&store_, ZET_TRUE));
    EXPECT_TRUE(AppConfigurationIsLogWindowEnabled(&store_));
    EXPECT_EQ(ReadText(KeyFolder() + "/values"), before);
}

// Each thread owns one setting, so its last value is known whatever the order. All four go into
// the same values file, so a save that overwrote another thread's change would lose a value at the
// reload below.
TEST_F(Settings, SettersOnFourThreadsLeaveEachLastValue) {
    ASSERT_TRUE(Construct());
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    threads.emplace_back([this] {
        for (int i = 0; i < kRounds; ++i)
            AppConfigurationSetUserID(&store_, ("user-" + std::to_string(i)).c_str());
    });
    threads.emplace_back([this] {
        for (int i = 0; i < kRounds; ++i)
            AppConfigurationSetMediaLowPort(&store_, 50000 + uint32_t(i));
    });
    threads.emplace_back([this] {
        for (int i = 0; i < kRounds; ++i)
            AppConfigurationAddPortalHistory(&store_, ("portal-" + std::to_string(i)).c_str());
    });
    threads.emplace_back([this] {
        for (int i = 0; i < kRounds; ++i)
            AppConfigurationSetPassword(&store_, ("pw-" + std::to_string(i)).c_str());
    });
    for (std::thread &t : threads)
        t.join();
    log_.clear();
    ASSERT_TRUE(Construct());
    EXPECT_EQ(Warnings(""), 0u) << "the file parses and holds every value";
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "user-19");
    EXPECT_EQ(AppConfigurationGetMediaLowPort(&store_), 50019u);
    // The history keeps every entry in the order added: 20 entries, the last at index 19.
    ASSERT_EQ(AppConfigurationGetPortalHistoryCount(&store_), uint32_t(kRounds));
    EXPECT_STREQ(AppConfigurationGetPortalHistory(&store_, kRounds - 1), "portal-19");
    EXPECT_STREQ(AppConfigurationGetPassword(&store_), "pw-19");
}

// A list entry copied under the settings lock is one whole entry as some
// writer left it, or "" past the list's end, while another thread rewrites
// the list (the sanitizers judge the reads).
TEST_F(Settings, ListCopiesMeetAWriterOnAnotherThread) {
    ASSERT_TRUE(Construct());
    struct Case {
        uint32_t index;
        const char *text;
    };
    ASSERT_TRUE(AppConfigurationAddPortalHistory(&store_, "portal=a&un=x"));
    ASSERT_TRUE(AppConfigurationAddPortalHistory(&store_, "portal=b&un=y"));
    // Index 2 is the first past the end and ~0u the largest there is; both give the empty text.
    for (const Case &c : {Case{0, "portal=a&un=x"}, Case{1, "portal=b&un=y"}, Case{2, ""}, Case{~0u, ""}})
        EXPECT_EQ(AppConfigurationCopyText(&store_, AppConfigurationGetPortalHistory, c.index), c.text) << c.index;

    constexpr int kRounds = 20;
    // Each round clears the list and adds the same text three times. Equal entries are not merged,
    // so index 2 exists once a round is complete.
    std::thread writer([this] {
        for (int i = 0; i < kRounds; ++i) {
            AppConfigurationClearPortalHistory(&store_);
            for (int j = 0; j < 3; ++j)
                AppConfigurationAddPortalHistory(&store_, ("portal=p" + std::to_string(i) + "&un=u").c_str());
        }
    });
    std::vector<std::string> seen;
    // Eighty reads going round the three indices. They are only collected here and judged after
    // the join, which keeps the reading loop short while the writer runs.
    for (int i = 0; i < 4 * kRounds; ++i)
        seen.push_back(AppConfigurationCopyText(&store_, AppConfigurationGetPortalHistory, uint32_t(i % 3)));
    writer.join();
    // rfind with position 0 tests for the beginning. The size is tested before substr, because
    // taking 5 from a shorter text would wrap round to a huge position.
    for (const std::string &text : seen)
        EXPECT_TRUE(text.empty() || text == "portal=a&un=x" || text == "portal=b&un=y" ||
                    (text.rfind("portal=p", 0) == 0 && text.size() > 10 && text.substr(text.size() - 5) == "&un=u"))
            << text;
    EXPECT_EQ(AppConfigurationCopyText(&store_, AppConfigurationGetPortalHistory, 2), "portal=p19&un=u");
}

// A list's count read while another thread clears and refills the list is one
// that some writer left (the sanitizers judge the reads): page requests and the
// event thread both read and rewrite these lists.
TEST_F(Settings, ListCountsMeetAWriterOnAnotherThread) {
    ASSERT_TRUE(Construct());
    // The three lists offer the same calls, so one loop can run the same race over each of them
    // through function pointers.
    struct List {
        const char *name;
        uint32_t (*count)(AppConfiguration *);
        ZetBool (*clear)(AppConfiguration *);
        ZetBool (*add)(AppConfiguration *, const char *);
    };
    const List lists[] = {
        {"portal history", AppConfigurationGetPortalHistoryCount, AppConfigurationClearPortalHistory,
         AppConfigurationAddPortalHistory},
        {"proxies", AppConfigurationGetNorvuProxiesCount, AppConfigurationClearNorvuProxies,
         AppConfigurationAddNorvuProxy},
        {"reverse proxies", AppConfigurationGetReverseProxiesCount, AppConfigurationClearReverseProxies,
         AppConfigurationAddReverseProxy},
    };
    constexpr int kRounds = 10;
    constexpr uint32_t kEntries = 3;
    for (const List &list : lists) {
        std::thread writer([&] {
            for (int i = 0; i < kRounds; ++i) {
                list.clear(&store_);
                for (uint32_t j = 0; j < kEntries; ++j)
                    list.add(&store_, ("host-" + std::to_string(j) + ":443").c_str());
            }
        });
        // The writer clears before it adds, so a whole count lies between 0 and 3, and the largest
        // one seen is enough to find a torn or stale number.
        uint32_t largest = 0;
        for (int i = 0; i < 4 * kRounds; ++i)
            largest = std::max(largest, list.count(&store_));
        writer.join();
        EXPECT_LE(largest, kEntries) << list.name;
        // After the join the last round is complete, so the count is exactly 3 and no longer just
        // at most 3.
        EXPECT_EQ(list.count(&store_), kEntries) << list.name;
    }
}

TEST_F(Settings, AddedSettingsHaveTheirDefaults) {
    ASSERT_TRUE(Construct());
    EXPECT_STREQ(AppConfigurationGetGlixDefaultChallenge(&store_), "N4k7Rw2Qz9P");
    EXPECT_EQ(AppConfigurationGetGlixChallengeMultiplier(&store_), 167u);
    EXPECT_STREQ(AppConfigurationGetAccountWithoutCertificatePin(&store_), "");
    AppScrambleParameters parameters;
    // Two single elements stand for the whole set: one multiplier and one entry of the table.
    AppConfigurationGetScrambleParameters(&store_, &parameters);
    EXPECT_EQ(parameters.multipliers[1], 101);
    EXPECT_EQ(parameters.table[10], 0x0e);
    ASSERT_TRUE(AppConfigurationEnableCredentialsOverPlainLinks(&store_));
    ASSERT_TRUE(AppConfigurationSetAccountWithoutCertificatePin(&store_, "sha256/abc"));
    // Shows that the switch and the pin reach the file, unlike the switches that are held in
    // memory only.
    ASSERT_TRUE(Construct());
    EXPECT_TRUE(AppConfigurationIsCredentialsOverPlainLinksEnabled(&store_));
    EXPECT_STREQ(AppConfigurationGetAccountWithoutCertificatePin(&store_), "sha256/abc");
}

} // namespace
