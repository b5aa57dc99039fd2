// The device selection manager over a settings store in a temporary folder,
// with device lists handed over as the application logic hands them and the
// system's default devices named by the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AppSettingsFixture.h"
#include "app/AppDeviceSelectionManager.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioFake.h"
#include "support/ZetTestAllocator.h"

namespace {

// An aggregate, so the tables below can write a device as a brace pair such as {"M1", "m1"}.
// Default-built it has two empty strings, which DsmDefaults reads as no device.
struct DsmDevice {
    std::string name, id;
};

// The system's default microphone and speaker, by name and id ("" none).
struct DsmDefaults {
    // Static because Query is handed over as a plain function pointer and gets nothing from the
    // test through its arguments. The values therefore outlive a test, and the fixture's SetUp has
    // to clear them before the next one.
    static inline DsmDevice microphone, speaker;
    // Stands in for the system's answer. The manager pointer and the last flag are ignored, and
    // any kind other than the microphone is answered with the speaker.
    static ZetBool Query(uint32_t kind, void *, ZetString *name, ZetString *id, ZetBool) {
        const DsmDevice &d = kind == DEVICE_KIND_MICROPHONE ? microphone : speaker;
        // The name alone decides. With no default the output strings are left as they were, so the
        // caller has to look at the result before using them.
        if (d.name.empty())
            return ZET_FALSE;
        ZetStringAssignCStr(name, d.name.c_str());
        ZetStringAssignCStr(id, d.id.c_str());
        return ZET_TRUE;
    }
};

// A record as the logic fills it: the kind bits and the recommended bit.
DeviceListRecord DsmRecord(uint32_t kind, const std::vector<DsmDevice> &devices, uint32_t selected = 30) {
    // Zeroing matters here, because count is used as the running write position and the flags of a
    // camera are set to 0 plus at most the recommended bit.
    DeviceListRecord record{};
    record.kind = kind;
    record.selectedIndex = selected;
    for (const DsmDevice &d : devices) {
        DeviceListRecordEntry &e = record.entries[record.count++];
        // A text longer than its field is cut and still terminated. The recommendation is then
        // looked up with the cut text in e.name, not with the original string.
        snprintf(e.name, sizeof e.name, "%s", d.name.c_str());
        snprintf(e.id, sizeof e.id, "%s", d.id.c_str());
        // The low bits are 1 recommended, 2 speaker and 4 microphone. A recommended microphone
        // starts as 5 and a recommended speaker as 3. The manager adds 8 for echo cancellation and
        // 16 for gain control, so a plain microphone with both reads 4 + 8 + 16 = 28 in the
        // expected log lines.
        e.flags = kind == DEVICE_KIND_SPEAKER ? 2u : kind == DEVICE_KIND_MICROPHONE ? 4u : 0u;
        if (GetRecommendedNameIndex(kind, e.name) != DEVICE_SELECTION_NOT_RECOMMENDED)
            e.flags |= 1u;
    }
    return record;
}

// The settings the tests set and read, by their stored names.
struct DsmSetting {
    // The text may come back null for a value that is not set, which Stored turns into an empty
    // string.
    const char *(*get)(AppConfiguration *);
    ZetBool (*set)(AppConfiguration *, const char *);
};
// Lets a scenario row name a setting by text and have both accessors found from it. The map is
// built at the first call and then shared, and at() throws on a name that is not listed, so a
// misspelt row fails instead of passing unnoticed.
const std::map<std::string, DsmSetting> &DsmSettings() {
    static const std::map<std::string, DsmSetting> settings = {
        {"Selected Camera", {AppConfigurationGetSelectedCamera, AppConfigurationSetSelectedCamera}},
        {"Selected Microphone", {AppConfigurationGetSelectedMicrophone, AppConfigurationSetSelectedMicrophone}},
        {"Selected Speaker", {AppConfigurationGetSelectedSpeaker, AppConfigurationSetSelectedSpeaker}},
        {"Kiosk Mode Camera", {AppConfigurationGetSelectedCameraKioskMode, AppConfigurationSetSelectedCameraKioskMode}},
        {"Kiosk Mode Microphone", {AppConfigurationGetSelectedMicKioskMode, AppConfigurationSetSelectedMicKioskMode}},
        {"Kiosk Mode Speaker", {AppConfigurationGetSelectedSpkKioskMode, AppConfigurationSetSelectedSpkKioskMode}},
        {"OS Default Mode Microphone",
         {AppConfigurationGetSelectedMicOsDefaultMode, AppConfigurationSetSelectedMicOsDefaultMode}},
        {"OS Default Mode Speaker",
         {AppConfigurationGetSelectedSpkOsDefaultMode, AppConfigurationSetSelectedSpkOsDefaultMode}},
    };
    return settings;
}

// Holds a settings store and the hook for the system defaults, but leaves the manager itself
// unstarted. A test can thus write settings first and then call Start, or check how the manager
// behaves before it is ready.
class DeviceSelectionManagerTest : public AppSettingsTest {
  protected:
    void SetUp() override {
        AppSettingsTest::SetUp();
        // A failed assertion returns from SetUp at this point, before constructed_ is set.
        // TearDown still runs then and uses the flag to skip destructing a configuration that was
        // never built.
        ASSERT_NE(AppConfigurationConstruct(&configuration_, "/nonexistent-data", allocator_), nullptr);
        constructed_ = true;
        // These are statics and would otherwise still name the devices of the previous test.
        DsmDefaults::microphone = {};
        DsmDefaults::speaker = {};
        DeviceSelectionManagerSetOsDefaultQuery(DsmDefaults::Query);
    }
    void TearDown() override {
        // The manager goes first because it was given a pointer to configuration_, which is
        // destructed below. This also runs after tests that never started the manager.
        DeviceSelectionManagerUninitialize(allocator_);
        // Removes the hook so that code running later in the same process does not get its
        // defaults from this fixture.
        DeviceSelectionManagerSetOsDefaultQuery(nullptr);
        if (constructed_)
            AppConfigurationDestruct(&configuration_);
        AppSettingsTest::TearDown();
    }

    // A fatal assertion in a helper leaves only the helper. The failure is recorded, but the
    // calling test goes on, so the checks after a failed Start will fail as well.
    void Start() { ASSERT_TRUE(DeviceSelectionManagerInitialize(allocator_, &configuration_, ZET_TRUE)); }
    // A fresh manager over the store as it was written.
    void Restart() {
        // The order is the same as in TearDown: the manager is shut down while the configuration
        // it points to still exists. The configuration is then rebuilt in the same object, so what
        // the new manager sees can only come from what was stored.
        DeviceSelectionManagerUninitialize(allocator_);
        AppConfigurationDestruct(&configuration_);
        ASSERT_NE(AppConfigurationConstruct(&configuration_, "/nonexistent-data", allocator_), nullptr);
        Start();
    }
    // Hands over a list as if no device manager stood behind it, hence the null last argument.
    // Tests that need the virtual device resolved call the manager directly and pass the device
    // manager's address.
    bool List(uint32_t kind, const std::vector<DsmDevice> &devices, bool retain = false, bool keepInOsMode = false) {
        const DeviceListRecord record = DsmRecord(kind, devices);
        return DeviceSelectionManagerSetNewDeviceList(allocator_, &record, ZET_FALSE, ZET_FALSE, retain, keepInOsMode,
                                                      nullptr);
    }
    // Null and empty both become "", so a row expecting "" accepts a value that was never set as
    // well as one that was emptied.
    std::string Stored(const std::string &name) {
        const char *text = DsmSettings().at(name).get(&configuration_);
        return text != nullptr ? text : "";
    }
    // An unknown name throws from at(), while a value the store refuses is reported with the
    // setting's name.
    void Set(const std::string &name, const std::string &value) {
        ASSERT_TRUE(DsmSettings().at(name).set(&configuration_, value.c_str())) << name;
    }
    // Gives the echo bit 8 and the gain bit 16 of the selected microphone, 24 being both. Flags of
    // 28 give 24, and 21 gives 16.
    uint32_t MicrophoneBits() {
        DeviceListRecord record;
        // An index of 30 or more must not be used on entries. The 0 returned here looks the same
        // as a microphone with both bits off, which is why scenario rows without a selected
        // microphone leave the bits unchecked with -1.
        if (!DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_MICROPHONE, &record) || record.selectedIndex >= 30)
            return 0;
        return record.entries[record.selectedIndex].flags & 24u;
    }
    // Compares whole messages, so spacing counts. One scenario expects a line ending in a blank
    // after the device name.
    bool LoggedExactly(const std::string &message) const {
        for (const ZetLogCapture::Entry &e : log_.entries())
            if (e.message == message)
                return true;
        return false;
    }
    // Copies the entries into strings, so a list taken before a change can still be compared after
    // the store has been cleared or rebuilt.
    std::vector<std::string> StoredList(uint32_t (*count)(AppConfiguration *),
                                        const char *(*entry)(AppConfiguration *, uint32_t)) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count(&configuration_); ++i)
            out.push_back(entry(&configuration_, i));
        return out;
    }

    ZetTestAllocator allocator_;
    // Raw storage until AppConfigurationConstruct succeeds. Its address is what the manager
    // receives, and Restart relies on that address staying the same.
    AppConfiguration configuration_;
    bool constructed_ = false;
};

// Neither these names nor the microphones below are recommended ones, so the recommended bit stays
// clear and the choice falls to remembered sets, system defaults or the first device.
const std::vector<DsmDevice> kDsmSpeakers = {{"S1", "s1"}, {"S2", "s2"}};
const std::vector<DsmDevice> kDsmMicrophones = {{"M1", "m1"}, {"M2", "m2"}};

// ---- The current lists ----

TEST_F(DeviceSelectionManagerTest, ListsAreRefusedUntilReadyAndAnsweredAfter) {
    // The manager has not been initialized yet, so this valid list must be turned away and the
    // refusal logged.
    const DeviceListRecord record = DsmRecord(DEVICE_KIND_CAMERA, {{"Cam A", "ca"}});
    EXPECT_FALSE(DeviceSelectionManagerSetNewDeviceList(allocator_, &record, ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                        nullptr));
    EXPECT_TRUE(LoggedExactly("Device selection manager is not ready to update device list."));
    // Two different negative answers: -2 for a known kind that has no list, -1 for a kind that
    // does not exist.
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA), -2);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(7), -1);
    // An unknown kind answers 31 here, while a known kind without a list answers 0. A caller that
    // loops up to this count has to check the kind first.
    EXPECT_EQ(DeviceSelectionManagerGetNumDevices(7), 31u);
    EXPECT_EQ(DeviceSelectionManagerGetNumDevices(DEVICE_KIND_MICROPHONE), 0u);

    ASSERT_TRUE(DeviceSelectionManagerInitialize(allocator_, &configuration_, ZET_FALSE));
    // The comma in the second name is there for the storage check at the end, since commas
    // separate devices in the stored database entries.
    ASSERT_TRUE(List(DEVICE_KIND_CAMERA, {{"Cam A", "ca"}, {"Cam, B", "cb"}}));
    EXPECT_EQ(DeviceSelectionManagerGetNumDevices(DEVICE_KIND_CAMERA), 2u);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA), 0);
    // The lookup by name ignores case, and a name that is not found gives 30, the same number that
    // means no selection.
    EXPECT_EQ(DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_CAMERA, "cam, b"), 1u);
    EXPECT_EQ(DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_CAMERA, "Cam C"), 30u);
    ZetString name;
    ZetStringConstructDefault(&name, allocator_);
    EXPECT_TRUE(DeviceSelectionManagerGetDeviceNameAtIndex(DEVICE_KIND_CAMERA, 1, &name));
    EXPECT_STREQ(ZetStringCStr(&name), "Cam, B");
    // Index 2 equals the number of devices and is the first one that must be refused.
    EXPECT_FALSE(DeviceSelectionManagerGetDeviceNameAtIndex(DEVICE_KIND_CAMERA, 2, &name));
    EXPECT_TRUE(DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_CAMERA, &name));
    EXPECT_STREQ(ZetStringCStr(&name), "Cam A");
    // Released by hand before the fixture's allocator goes away, as a ZetString has no destructor
    // call of its own in these tests.
    ZetStringDestruct(&name);
    // Stored with the escaping of device texts.
    EXPECT_EQ(StoredList(AppConfigurationGetCamerasCount, AppConfigurationGetCamera),
              (std::vector<std::string>{"Cam A:DevId=ca:DevType=V", "Cam%2C B:DevId=cb:DevType=V"}));
    // The selection is stored with the name and id only, without the device type that the list
    // entries carry.
    EXPECT_EQ(Stored("Selected Camera"), "Cam A:DevId=ca");
}

TEST_F(DeviceSelectionManagerTest, UnchangedListChangesAndStoresNothing) {
    Start();
    ASSERT_TRUE(List(DEVICE_KIND_SPEAKER, kDsmSpeakers));
    ASSERT_TRUE(List(DEVICE_KIND_MICROPHONE, kDsmMicrophones));
    // A marker no device could produce. If the manager chose and stored a microphone again for the
    // equal list, this text would be overwritten.
    Set("Selected Microphone", "untouched");
    // Empties the log so that the message checked below must come from the next handover and not
    // from the first two.
    log_.clear();
    // The same devices by the name and id rule, in another order and case.
    ASSERT_TRUE(List(DEVICE_KIND_MICROPHONE, {{"m2", "m2"}, {"M1", "m1"}}));
    EXPECT_TRUE(LoggedExactly("Device list is NOT changed"));
    EXPECT_EQ(Stored("Selected Microphone"), "untouched");
    const DeviceListRecord same = DsmRecord(DEVICE_KIND_MICROPHONE, kDsmMicrophones);
    EXPECT_TRUE(DeviceSelectionManagerIsSameDeviceList(&same));
    // The shorter list holds only devices the manager already has, which shows that a subset does
    // not count as the same list.
    const DeviceListRecord other = DsmRecord(DEVICE_KIND_MICROPHONE, {{"M1", "m1"}});
    EXPECT_FALSE(DeviceSelectionManagerIsSameDeviceList(&other));
}

TEST_F(DeviceSelectionManagerTest, AllDeviceDetailsKeepOrderAndSelection) {
    Start();
    DeviceListRecord record = DsmRecord(DEVICE_KIND_CAMERA, {{"Cam A", "ca"}, {"Cam B", "cb"}});
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(allocator_, &record, ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                       nullptr));
    DeviceListRecord out;
    // Fills the record with a non-zero pattern, so a field the manager fails to write shows up as
    // a wrong value and not as a lucky zero.
    memset(&out, 0x5a, sizeof out);
    ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_CAMERA, &out));
    EXPECT_EQ(out.kind, DEVICE_KIND_CAMERA);
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(out.selectedIndex, 0u);
    EXPECT_STREQ(out.entries[1].name, "Cam B");
    EXPECT_STREQ(out.entries[1].id, "cb");
    // The record still holds the two cameras. A kind without any list must answer true and reset
    // count and kind, not leave the old contents in place.
    ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_SPEAKER, &out));
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.kind, DEVICE_KIND_SPEAKER);
}

// ---- Scenarios of the four methods ----

// One step: a list handed over, or the user's selection.
struct DsmStep {
    uint32_t kind;
    // Ignored for a pick, which DsmP leaves empty.
    std::vector<DsmDevice> devices; // a list, unless pick
    bool pick = false;
    // Only used for a pick, where 30 asks for the selection to be cleared.
    uint32_t index = 30;
    // The scenario test passes this one value as both the retain and the keep-in-system-mode
    // argument of List, so a row cannot set them apart.
    bool keepInOsMode = false;
};
// Takes the devices by value and moves them into the step, so a braced list in the table and a
// shared constant both work.
DsmStep DsmL(uint32_t kind, std::vector<DsmDevice> devices, bool keepInOsMode = false) {
    return {kind, std::move(devices), false, 30, keepInOsMode};
}
DsmStep DsmP(uint32_t kind, uint32_t index) { return {kind, {}, true, index, false}; }

// The kinds are numbered 1 speaker, 2 microphone and 3 camera, and some tests below rely on this
// by using kind - 1 as an array index.
constexpr uint32_t kDsmMic = DEVICE_KIND_MICROPHONE, kDsmSpk = DEVICE_KIND_SPEAKER, kDsmCam = DEVICE_KIND_CAMERA;
// What the selected index reads when no list of that kind was handed over. It differs from 30,
// which means there is a list but nothing in it is selected.
constexpr int kDsmNoList = -2;

struct DsmScenario {
    // Also becomes the test's name once everything but letters and digits is dropped, so the
    // remaining text must be unique among the rows.
    const char *what;
    uint32_t method;
    std::vector<std::pair<std::string, std::string>> settings; // before the start
    // An entry lists its devices and then the selected positions as camera, speaker, microphone,
    // with 30 for none. In S1, S2, M1, M2 with Selection=30,1,3, position 1 is S2 and position 3
    // is M2. These positions count within the remembered list: a remembered camera at 2 can be
    // found at index 1 of a shorter current list.
    std::vector<std::string> audioDb, videoDb;                 // stored database entries
    // What the system names as defaults during the row. Left empty, the kind has no default and
    // the row shows the fallback.
    DsmDevice defaultMicrophone, defaultSpeaker;
    std::vector<DsmStep> steps;
    // Each is an index into the latest list of its kind, 30 for no selection, or kDsmNoList when
    // the row never hands over such a list.
    int microphone, speaker, camera; // selected indexes after the steps
    int microphoneBits;              // echo and gain bits of the selected microphone, -1 unchecked
    // Only the settings named here are compared after the steps, and an empty list checks none.
    std::vector<std::pair<std::string, std::string>> stored;
    // Left empty, nothing is checked. Otherwise the text must equal a whole logged line. Numbers
    // after "properties" are the full flags, so 21 is 1 + 4 + 16: recommended, microphone, gain
    // control on and echo cancellation off.
    std::string log; // a line logged during the steps
    int echoSetting; // "Enable Acoustic Echo Cancellation V03" after the steps, -1 unchecked
};

// The headset has the same name on both sides and stands second. Choosing index 1 therefore shows
// that it was preferred, as taking the first device would give 0.
const std::vector<DsmDevice> kDsmSavi = {{"Speakers (Realtek Audio)", "r1"}, {"Plantronics Savi 7xx", "p1"}};
const std::vector<DsmDevice> kDsmSaviMic = {{"Microphone (Realtek Audio)", "r2"}, {"Plantronics Savi 7xx", "p2"}};
// Shaped like the lists above, but with a headset that is preferred and still keeps echo
// cancellation, so its expected bits are 24 where the other headset has 16.
const std::vector<DsmDevice> kDsmHeadset = {{"Speakers (Realtek Audio)", "r1"}, {"Logitech USB Headset", "h1"}};
const std::vector<DsmDevice> kDsmHeadsetMic = {{"Microphone (Realtek Audio)", "r2"}, {"Logitech USB Headset", "h2"}};

// One row per case; columns in the order of DsmScenario.
// clang-format off
const DsmScenario kDsmScenarios[] = {
    // History (method 0).
    {"microphones before any speaker list take the single-list rule", 0, {}, {}, {}, {"M2", "m2"}, {},
     {DsmL(kDsmMic, kDsmMicrophones)}, 1, kDsmNoList, kDsmNoList, 24, {{"Selected Microphone", "M2:DevId=m2"}},
     "Selecting default system microphone = M2 ", 1},
    {"an empty speaker list gives the microphones no selection", 0, {}, {}, {}, {"M2", "m2"}, {"S2", "s2"},
     {DsmL(kDsmSpk, {}), DsmL(kDsmMic, kDsmMicrophones)}, 30, 30, kDsmNoList, -1, {{"Selected Microphone", ""}}, "", -1},
    {"a headset on both sides is preferred and switches echo cancellation off", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSavi), DsmL(kDsmMic, kDsmSaviMic)}, 1, 1, kDsmNoList, 16,
     {{"Selected Microphone", "Plantronics Savi 7xx:DevId=p2"}, {"Selected Speaker", "Plantronics Savi 7xx:DevId=p1"}},
     "Modification of microphone list led to selection of microphone = Plantronics Savi 7xx & speaker = Plantronics "
     "Savi 7xx properties = 21",
     0},
    {"an exception headset keeps echo cancellation on", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmHeadset), DsmL(kDsmMic, kDsmHeadsetMic)}, 1, 1, kDsmNoList, 24, {}, "", 1},
    {"only devices are selected", 0, {}, {}, {}, {}, {}, {DsmL(kDsmSpk, {{"S1", "s1"}}), DsmL(kDsmMic, {{"M1", "m1"}})}, 0, 0,
     kDsmNoList, 24, {}, "Modification of microphone list led to selection of microphone = M1 & speaker = S1 properties = 28",
     1},
    {"the system defaults are selected together", 0, {}, {}, {}, {"M2", "m2"}, {"S2", "s2"},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 1, 1, kDsmNoList, 24, {{"Selected Speaker", "S2:DevId=s2"}},
     "Selecting default system microphone = M2 & default speaker = S2", 1},
    {"without defaults the first devices are selected", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 0, 0, kDsmNoList, 24, {},
     "Selecting first microphone M1 from the list", 1},
    {"a remembered audio set restores both devices and its bits", 0, {},
     {"S1:DevId=s1:DevType=S,S2:DevId=s2:DevType=S,M1:DevId=m1:DevType=M,M2:DevId=m2:DevType=M;Selection=30,1,3;"
      "Dev Properties=4"},
     {}, {"M1", "m1"}, {"S1", "s1"}, {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 1, 1, kDsmNoList, 0,
     {{"Selected Microphone", "M2:DevId=m2"}},
     "Modification of microphone list led to selection of microphone = M2 & speaker = S2 from DB, properties = 4", -1},
    {"the user's microphone inherits the echo and gain bits", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSavi), DsmL(kDsmMic, kDsmSaviMic), DsmP(kDsmMic, 0)}, 0, 1, kDsmNoList, 16,
     {{"Selected Microphone", "Microphone (Realtek Audio):DevId=r2"}},
     "Selecting microphone with device id = r2 and device name = Microphone (Realtek Audio).", -1},
    {"an arrival retains the user's pair and its bits", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmMic, 1), DsmL(kDsmMic, {{"M0", "m0"}, {"M1", "m1"}, {"M2", "m2"}}, true)},
     2, 0, kDsmNoList, 24, {{"Selected Microphone", "M2:DevId=m2"}},
     "Modification of microphone list led to selection of microphone = M2 & speaker = S1 properties = 28", -1},
    {"the user's index 30 clears the selection", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmSpk, 30)}, 0, 30, kDsmNoList, -1, {{"Selected Speaker", ""}}, "", -1},
    {"an index beyond the list is refused", 0, {}, {}, {}, {}, {}, {DsmL(kDsmSpk, kDsmSpeakers), DsmP(kDsmSpk, 2)}, kDsmNoList, 0,
     kDsmNoList, -1, {{"Selected Speaker", "S1:DevId=s1"}}, "Device is not in current list.", -1},
    // Cameras.
    {"one camera is selected", 0, {}, {}, {}, {}, {}, {DsmL(kDsmCam, {{"Cam A", "ca"}})}, kDsmNoList, kDsmNoList, 0, -1,
     {{"Selected Camera", "Cam A:DevId=ca"}}, "Modification of camera list led to selection of new camera= Cam A", -1},
    {"a recommended camera is preferred", 0, {}, {}, {}, {}, {},
     {DsmL(kDsmCam, {{"Cam A", "ca"}, {"Logitech HD Pro Webcam C920", "c920"}})}, kDsmNoList, kDsmNoList, 1, -1, {},
     "Modification of camera list led to selection of recommended camera = Logitech HD Pro Webcam C920", -1},
    {"the remembered camera is selected", 0, {}, {},
     {"Cam A:DevId=ca:DevType=V,Cam B:DevId=cb:DevType=V,Cam C:DevId=cc:DevType=V;Selection=2,30,30"}, {}, {},
     {DsmL(kDsmCam, {{"Cam A", "ca"}, {"Cam C", "cc"}})}, kDsmNoList, kDsmNoList, 1, -1, {},
     "Modification of camera list led to selection of new camera= Cam C", -1},
    {"cameras without a rule take the first", 0, {}, {}, {}, {}, {}, {DsmL(kDsmCam, {{"Cam A", "ca"}, {"Cam B", "cb"}})},
     kDsmNoList, kDsmNoList, 0, -1, {}, "Modification of camera list led to selection of first camera from list= Cam A", -1},
    // Kiosk (method 1).
    {"the kiosk microphone is selected with the settings' bits", 1, {{"Kiosk Mode Microphone", "M2:DevId=m2"}}, {}, {},
     {"M1", "m1"}, {}, {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 1, 30, kDsmNoList, 24, {},
     "Kiosk mic selected is M2 with properties = 28", -1},
    {"an absent kiosk device leaves no selection", 1, {{"Kiosk Mode Microphone", "Gone:DevId=gone"}}, {}, {}, {}, {},
     {DsmL(kDsmMic, kDsmMicrophones)}, 30, kDsmNoList, kDsmNoList, -1, {},
     "Kiosk microphone is not in device list - no selection is made", -1},
    {"the kiosk camera is selected", 1, {{"Kiosk Mode Camera", "Cam B:DevId=cb"}}, {}, {}, {}, {},
     {DsmL(kDsmCam, {{"Cam A", "ca"}, {"Cam B", "cb"}})}, kDsmNoList, kDsmNoList, 1, -1, {}, "Kiosk camera selected is Cam B", -1},
    {"index 30 in kiosk mode keeps the kiosk value", 1, {{"Kiosk Mode Microphone", "M2:DevId=m2"}}, {}, {}, {}, {},
     {DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmMic, 30)}, 30, kDsmNoList, kDsmNoList, -1,
     {{"Kiosk Mode Microphone", "M2:DevId=m2"}, {"Selected Microphone", ""}}, "", -1},
    {"the user's choice in kiosk mode becomes the kiosk device", 1, {}, {}, {}, {}, {},
     {DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmMic, 0)}, 0, kDsmNoList, kDsmNoList, 24,
     {{"Kiosk Mode Microphone", "M1:DevId=m1"}, {"Selected Microphone", "M1:DevId=m1"}},
     "Selecting microphone with device name = M1 properties = 28", -1},
    // System default (method 2).
    {"the system defaults are followed", 2, {}, {}, {}, {"M2", "m2"}, {"S2", "s2"},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 1, 1, kDsmNoList, 24,
     {{"Selected Microphone", "M2:DevId=m2"}, {"Selected Speaker", "S2:DevId=s2"}},
     "Selecting mic M2 during auto device selection and properties is 28", 1},
    {"the user's own device in the system-default mode", 2, {{"OS Default Mode Microphone", "M1:DevId=m1"}}, {}, {},
     {"M2", "m2"}, {"S2", "s2"}, {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 0, 1, kDsmNoList, -1,
     {{"Selected Microphone", "M1:DevId=m1"}}, "Selecting user specified microphone M1 in OS default mode", -1},
    {"a user selection re-applies the system-default rule", 2, {}, {}, {}, {"M2", "m2"}, {"S2", "s2"},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmMic, 0)}, 1, 1, kDsmNoList, -1, {}, "Selected microphone is same - M2",
     -1},
    {"without defaults the first devices are taken", 2, {}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones)}, 0, 0, kDsmNoList, -1, {},
     "Selecting first speaker S1 from the device list", -1},
    {"a device arrival keeps the existing selection", 2, {}, {}, {}, {"M2", "m2"}, {"S2", "s2"},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones), DsmL(kDsmMic, {{"M0", "m0"}, {"M1", "m1"}, {"M2", "m2"}}, true)}, 2, 1,
     kDsmNoList, 24, {}, "Modification of microphone list led to selecting existing microphone =  M2 with properties = 28",
     -1},
    // System default with the user's choice (method 3).
    {"picking the system default empties the user's choice", 3, {{"OS Default Mode Microphone", "M1:DevId=m1"}}, {},
     {}, {"M2", "m2"}, {"S2", "s2"}, {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmMic, 1)}, 1, 1, kDsmNoList, 24,
     {{"OS Default Mode Microphone", ""}, {"Selected Microphone", "M2:DevId=m2"}},
     "User selected microphone is the current OS default device", -1},
    {"picking another device keeps it as the user's choice", 3, {}, {}, {}, {"M2", "m2"}, {"S2", "s2"},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmL(kDsmMic, kDsmMicrophones), DsmP(kDsmSpk, 0)}, 1, 0, kDsmNoList, -1,
     {{"OS Default Mode Speaker", "S1:DevId=s1"}, {"Selected Speaker", "S1:DevId=s1"}},
     "User selected speaker is not current OS default device. Device selection mode is OS default", -1},
    {"index 30 in method 3 empties both values", 3, {{"OS Default Mode Speaker", "S1:DevId=s1"}}, {}, {}, {}, {},
     {DsmL(kDsmSpk, kDsmSpeakers), DsmP(kDsmSpk, 30)}, kDsmNoList, 30, kDsmNoList, -1,
     {{"OS Default Mode Speaker", ""}, {"Selected Speaker", ""}}, "", -1},
};
// clang-format on

void PrintTo(const DsmScenario &row, std::ostream *os) { *os << row.what; }

// Adds the row parameter to the fixture and nothing else, so each scenario gets a new store and an
// unstarted manager.
class DeviceSelectionScenarios : public DeviceSelectionManagerTest,
                                 public ::testing::WithParamInterface<DsmScenario> {};

TEST_P(DeviceSelectionScenarios, SelectAndStore) {
    const DsmScenario &row = GetParam();
    // The method, the settings, the databases and the system defaults are all put in place before
    // Start, so that the manager begins with them and not with the values of an empty store.
    ASSERT_TRUE(AppConfigurationSetDeviceSelectionMethod(&configuration_, row.method));
    for (const auto &[name, value] : row.settings)
        Set(name, value);
    for (const std::string &entry : row.audioDb)
        ASSERT_TRUE(AppConfigurationAddToAudioDeviceSelectionDb(&configuration_, entry.c_str()));
    for (const std::string &entry : row.videoDb)
        ASSERT_TRUE(AppConfigurationAddToVideoDeviceSelectionDb(&configuration_, entry.c_str()));
    // Set after SetUp has cleared them and before the first list arrives, since a list can trigger
    // the query at once.
    DsmDefaults::microphone = row.defaultMicrophone;
    DsmDefaults::speaker = row.defaultSpeaker;
    Start();
    // The log expected by a row has to come from its steps, so whatever the start itself logged is
    // dropped.
    log_.clear();
    for (const DsmStep &step : row.steps) {
        // The result of a pick is not asserted because one row picks index 2 from a list of two
        // and expects a refusal. The outcome is judged from the indexes, settings and log below.
        if (step.pick)
            DeviceSelectionManagerSetSelectedDevice(step.kind, step.index, ZET_FALSE);
        else
            ASSERT_TRUE(List(step.kind, step.devices, step.keepInOsMode, step.keepInOsMode));
    }
    // Checked only after the last step. A row with several steps does not show the selection in
    // between.
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmMic), row.microphone);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmSpk), row.speaker);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmCam), row.camera);
    // The value -1 switches the check off. The cast matches the unsigned type MicrophoneBits
    // returns.
    if (row.microphoneBits >= 0) {
        EXPECT_EQ(MicrophoneBits(), uint32_t(row.microphoneBits));
    }
    for (const auto &[name, value] : row.stored)
        EXPECT_EQ(Stored(name), value) << name;
    if (!row.log.empty()) {
        EXPECT_TRUE(LoggedExactly(row.log)) << row.log;
    }
    if (row.echoSetting >= 0) {
        // The getter answers with a ZetBool, so it is compared with 0 first and then held against
        // the row's 1 or 0.
        EXPECT_EQ(AppConfigurationIsEchoCancellationEnabled(&configuration_) != 0, row.echoSetting == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, DeviceSelectionScenarios, ::testing::ValuesIn(kDsmScenarios),
                         [](const ::testing::TestParamInfo<DsmScenario> &info) {
                             // Test names may hold only letters, digits and underscores, so blanks
                             // and punctuation are dropped: "one camera is selected" becomes
                             // "onecameraisselected". Two rows that end up equal would make the
                             // test framework reject the suite.
                             std::string name;
                             // The cast to unsigned char is needed because isalnum is undefined
                             // for negative values, which a plain char can hold.
                             for (const char *c = info.param.what; *c; ++c)
                                 if (isalnum((unsigned char)*c))
                                     name += *c;
                             return name;
                         });

// ---- Echo cancellation and gain control ----

// With a headset on both sides the automatic rule wants echo cancellation off;
// the settings say echo cancellation on and gain control off.
TEST_F(DeviceSelectionManagerTest, EchoAndGainCauses) {
    Start();
    // With gain control off and echo cancellation on, the settings amount to 8. That differs from
    // the automatic rule's 0 and from the 24 passed in below, so the resulting bits tell where
    // they came from.
    ASSERT_TRUE(AppConfigurationDisableAudioAGC(&configuration_));
    // The speakers come first because the pair is chosen when the microphones arrive and needs a
    // speaker list to look at.
    ASSERT_TRUE(List(kDsmSpk, kDsmSavi));
    ASSERT_TRUE(List(kDsmMic, kDsmSaviMic));
    // All rows below judge the selected microphone, so the test stops here if the headset was not
    // chosen.
    ASSERT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmMic), 1);
    const std::string headset = "Plantronics Savi 7xx:DevId=p2";
    struct Row {
        uint32_t cause;
        std::string selectedMicrophone; // "Selected Microphone" before
        // A value of 8 follows the settings, 0 is the automatic rule for this headset, and 24 is
        // the value handed to the call. The log adds the base flags of a recommended microphone, 1
        // + 4 = 5, so 8 is logged as 13 and 0 as 5.
        uint32_t bits;
        // The stored echo setting after the call. It agrees with the echo bit in all rows but the
        // last, where the cause is invalid and the setting stays on.
        bool echoSetting;
        std::string log;
    };
    // Causes 3 and 5 find the stored microphone still selected and keep the settings' bits. For
    // cause 4 the stored text names M9, a different device, and the automatic rule applies. Cause
    // 10 is the one row that takes over the bits it was given.
    const Row rows[] = {
        {0, headset, 8, true, ""},
        {1, headset, 8, true, ""},
        {2, headset, 8, true, ""},
        {3, headset, 8, true, "Selecting old mic Plantronics Savi 7xx during init and properties is 13"},
        {4, "M9:DevId=m9", 0, false, "Selecting mic Plantronics Savi 7xx during init and properties is 5"},
        {5, headset, 8, true, "Selecting old mic Plantronics Savi 7xx during init and properties is 13"},
        {6, headset, 0, false, "Selecting mic Plantronics Savi 7xx during auto device selection and properties is 5"},
        {7, headset, 0, false, "Selecting mic Plantronics Savi 7xx during auto device selection and properties is 5"},
        {8, headset, 0, false, "Selecting mic Plantronics Savi 7xx during auto device selection and properties is 5"},
        {9, headset, 0, false, ""},
        {10, headset, 24, true, ""},
        {11, headset, 0, false, ""},
        {12, headset, 0, false, ""},
        {13, headset, 0, false, ""},
        {14, headset, 0, true, "Invalid device selection cause 14"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cause);
        // Clears the echo and gain bits left by the previous row, so a bit seen below was set by
        // this row's call. The first argument is the echo wish and the second the gain wish.
        ASSERT_TRUE(DeviceSelectionManagerSetAudioSetting(ZET_FALSE, ZET_FALSE, ZET_FALSE));
        // Several rows leave the stored echo setting off, so it is switched on again for each one.
        ASSERT_TRUE(AppConfigurationEnableEchoCancellation(&configuration_));
        Set("Selected Microphone", row.selectedMicrophone);
        log_.clear();
        // The 24 offers both bits as the ones to inherit. Rows that expect anything else show that
        // their cause ignores this value.
        SelectAecAndAgcForAudioDevice(row.cause, 24);
        EXPECT_EQ(MicrophoneBits(), row.bits);
        // The two queries must agree with the bits kept on the selected microphone, 8 for echo
        // cancellation and 16 for gain control.
        EXPECT_EQ(DeviceSelectionManagerEchoCancellationEnabled() != 0, (row.bits & 8) != 0);
        EXPECT_EQ(DeviceSelectionManagerAgcEnabled() != 0, (row.bits & 16) != 0);
        EXPECT_EQ(AppConfigurationIsEchoCancellationEnabled(&configuration_) != 0, row.echoSetting);
        if (!row.log.empty()) {
            EXPECT_TRUE(LoggedExactly(row.log)) << row.log;
        }
    }
    // Index 1 is the headset in both lists. With the headset on one side only, or with index 2
    // that lies outside a list of two, the advice against echo cancellation must not be given.
    EXPECT_TRUE(DeviceSelectionManagerIsEchoCancellationNotRecommended(1, 1));
    EXPECT_FALSE(DeviceSelectionManagerIsEchoCancellationNotRecommended(0, 1));
    EXPECT_FALSE(DeviceSelectionManagerIsEchoCancellationNotRecommended(1, 2));
}

TEST_F(DeviceSelectionManagerTest, ExceptionHeadsetsKeepEchoCancellation) {
    Start();
    const struct {
        const char *name;
        bool echo;
    } rows[] = {
        {"Plantronics Savi 7xx", false},          {"Logitech B530 USB Headset", true}, {"Plantronics C435", true},
        {"Logitech ClearChat Comfort USB", true}, {"Logitech USB Headset", true},
    };
    // Each row replaces both lists in the same manager, so a headset also has to win over whatever
    // the previous row left selected.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The prefixes give the two sides different ids, so the headset can be matched across the
        // lists only by its name.
        ASSERT_TRUE(List(kDsmSpk, {{"Speakers (Realtek Audio)", "r1"}, {row.name, std::string("s-") + row.name}}));
        ASSERT_TRUE(List(kDsmMic, {{"Microphone (Realtek Audio)", "r2"}, {row.name, std::string("m-") + row.name}}));
        // Both indexes are checked to show that the exceptions are still preferred as devices.
        // Only the echo result differs.
        EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmMic), 1);
        EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmSpk), 1);
        EXPECT_EQ(DeviceSelectionManagerEchoCancellationEnabled() != 0, row.echo);
        EXPECT_EQ(AppConfigurationIsEchoCancellationEnabled(&configuration_) != 0, row.echo);
    }
}

// ---- The next start ----

TEST_F(DeviceSelectionManagerTest, AFreshManagerReadsTheSameListsAndSelections) {
    Start();
    // The comma and semicolon here, and the percent sign in a microphone name below, are
    // characters the stored form uses itself. They must come back unchanged after the restart.
    ASSERT_TRUE(List(kDsmCam, {{"Cam, A", "c;a"}, {"Cam B", "cb"}}));
    ASSERT_TRUE(List(kDsmSpk, kDsmSpeakers));
    ASSERT_TRUE(List(kDsmMic, {{"M1", "m1"}, {"M2 100%", "m2"}}));
    // Picks the second device, because a manager that lost the stored selection and took the first
    // would give 0.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kDsmCam, 1, ZET_FALSE));
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kDsmMic, 1, ZET_FALSE));
    // Indexed by kind - 1, with room for the three kinds.
    DeviceListRecord before[3], after[3];
    for (uint32_t kind : {kDsmSpk, kDsmMic, kDsmCam})
        ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(kind, &before[kind - 1]));
    // Taken before the restart as the reference for the last check, which compares the store's
    // texts and not the manager's lists.
    const std::vector<std::string> stored = StoredList(AppConfigurationGetCamerasCount, AppConfigurationGetCamera);

    Restart();
    for (uint32_t kind : {kDsmSpk, kDsmMic, kDsmCam}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(kind, &after[kind - 1]));
        const DeviceListRecord &a = before[kind - 1], &b = after[kind - 1];
        // Stops here when the counts differ, since the loop below walks both records with one
        // count.
        ASSERT_EQ(a.count, b.count);
        EXPECT_EQ(a.selectedIndex, b.selectedIndex);
        for (uint32_t i = 0; i < a.count; ++i) {
            EXPECT_STREQ(a.entries[i].name, b.entries[i].name);
            EXPECT_STREQ(a.entries[i].id, b.entries[i].id);
            // The mask 7 keeps the recommended and kind bits. The echo and gain bits are chosen
            // again at the start and are left out of the comparison.
            EXPECT_EQ(a.entries[i].flags & 7u, b.entries[i].flags & 7u);
        }
    }
    // Repeats the picked indexes as fixed numbers, so the test also fails if both records agree on
    // a wrong selection.
    EXPECT_EQ(after[kDsmCam - 1].selectedIndex, 1u);
    EXPECT_EQ(after[kDsmMic - 1].selectedIndex, 1u);
    // The start writes nothing back.
    EXPECT_EQ(StoredList(AppConfigurationGetCamerasCount, AppConfigurationGetCamera), stored);
}

TEST_F(DeviceSelectionManagerTest, StoredSelectionIsFoundByTheNameRuleOrAGenericNamesId) {
    struct Row {
        std::vector<std::string> cameras; // stored device texts
        std::string selected;             // "Selected Camera"
        // The position within the stored cameras, or -1 when nothing matches.
        int32_t index;
    };
    ASSERT_TRUE(DeviceSelectionManagerInitialize(allocator_, &configuration_, ZET_FALSE));
    // In the first two rows the ids differ, old against new and x against y, so only the name with
    // its marker removed can give index 1. In the third, both cameras share one generic name and
    // "USB-2" matches the id usb-2 at index 1. The fourth has the same generic name but no such
    // id, and so finds nothing.
    const Row rows[] = {
        // A numbering marker in either name is seen through.
        {{"Cam A:DevId=ca:DevType=V", "Desk (2- Logitech Webcam Pro 9000):DevId=old:DevType=V"},
         "Logitech Webcam Pro 9000:DevId=new",
         1},
        {{"Cam A:DevId=ca:DevType=V", "Logitech Webcam Pro 9000:DevId=x:DevType=V"},
         "Desk (3- Logitech Webcam Pro 9000):DevId=y",
         1},
        // A generic name is found by its id alone, ignoring case.
        {{"USB Video Device:DevId=usb-1:DevType=V", "USB Video Device:DevId=usb-2:DevType=V"},
         "USB Video Device:DevId=USB-2",
         1},
        {{"USB Video Device:DevId=usb-1:DevType=V"}, "USB Video Device:DevId=usb-3", -1},
        {{"Cam A:DevId=ca:DevType=V"}, "", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.selected);
        // The rows share one store, and without this the cameras of earlier rows would shift the
        // expected index.
        ASSERT_TRUE(AppConfigurationClearCameras(&configuration_));
        for (const std::string &text : row.cameras)
            ASSERT_TRUE(AppConfigurationAddCamera(&configuration_, text.c_str()));
        Set("Selected Camera", row.selected);
        // Reads the stored list and the stored selection. No list has been handed to the manager
        // at this point.
        EXPECT_EQ(NorvuClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(allocator_, kDsmCam),
                  row.index);
    }
    // At start the found index is the selection.
    DeviceSelectionManagerUninitialize(allocator_);
    Start();
    // The last row left one camera and an empty selection. Nothing is found for it, and the start
    // then selects the only device.
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmCam), 0);
    DeviceSelectionManagerUninitialize(allocator_);
    // The store is rewritten while the manager is down, so that the next start is what reads it.
    ASSERT_TRUE(AppConfigurationClearCameras(&configuration_));
    ASSERT_TRUE(AppConfigurationAddCamera(&configuration_, "Cam A:DevId=ca:DevType=V"));
    ASSERT_TRUE(AppConfigurationAddCamera(&configuration_, "USB Video Device:DevId=usb-2:DevType=V"));
    Set("Selected Camera", "USB Video Device:DevId=USB-2");
    Start();
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmCam), 1);
    // The line gives the name as stored in the camera list. The id differed only in case and did
    // not stop the match.
    EXPECT_TRUE(LoggedExactly("Using previously selected camera = USB Video Device"));
}

// ---- Remembering ----

TEST_F(DeviceSelectionManagerTest, InConferenceRemembersCameraAndAudioSets) {
    Start();
    ASSERT_TRUE(List(kDsmCam, {{"Cam A", "ca"}, {"Cam B", "cb"}}));
    ASSERT_TRUE(List(kDsmSpk, kDsmSpeakers));
    ASSERT_TRUE(List(kDsmMic, kDsmMicrophones));
    // Camera and speaker are moved to index 1 while the microphone stays at the automatic 0, so
    // the three remembered positions cannot be mixed up.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kDsmCam, 1, ZET_FALSE));
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kDsmSpk, 1, ZET_FALSE));
    EXPECT_TRUE(DeviceSelectionManagerInConference());
    // The camera entry fills only the first of the three positions: 1 is Cam B, and speaker and
    // microphone stay at 30.
    EXPECT_EQ(
        StoredList(AppConfigurationGetVideoDeviceSelectionDbCount, AppConfigurationGetVideoDeviceSelectionDbEntry),
        (std::vector<std::string>{"Cam A:DevId=ca:DevType=V,Cam B:DevId=cb:DevType=V;Selection=1,30,30"}));
    // Speakers and microphones are counted in one row: S1 is 0, S2 is 1, M1 is 2, M2 is 3. The
    // pair S2 and M1 is therefore 30,1,2. The properties are the microphone's flags, 4 + 8 + 16 =
    // 28.
    EXPECT_EQ(
        StoredList(AppConfigurationGetAudioDeviceSelectionDbCount, AppConfigurationGetAudioDeviceSelectionDbEntry),
        (std::vector<std::string>{"S1:DevId=s1:DevType=S,S2:DevId=s2:DevType=S,M1:DevId=m1:DevType=M,"
                                  "M2:DevId=m2:DevType=M;Selection=30,1,2;Dev Properties=28"}));
    // A user's choice in a conference is remembered at once (with one more
    // pass for the set without the new microphone), and a changed echo wish
    // outside one too.
    EXPECT_TRUE(DeviceSelectionManagerSetSelectedDevice(kDsmMic, 1, ZET_TRUE));
    const std::vector<std::string> audio =
        StoredList(AppConfigurationGetAudioDeviceSelectionDbCount, AppConfigurationGetAudioDeviceSelectionDbEntry);
    ASSERT_EQ(audio.size(), 2u);
    // This set leaves out M2 and keeps M1, still at position 2, as its microphone.
    EXPECT_EQ(audio[0],
              "S1:DevId=s1:DevType=S,S2:DevId=s2:DevType=S,M1:DevId=m1:DevType=M;Selection=30,1,2;Dev Properties=28");
    // Searching backwards from position 0 can only match at the start, so this checks a prefix.
    // The properties that follow it are left open at this point.
    EXPECT_EQ(audio[1].rfind("S1:DevId=s1:DevType=S,S2:DevId=s2:DevType=S,M1:DevId=m1:DevType=M,M2:DevId=m2:DevType=M;"
                             "Selection=30,1,3;",
                             0),
              0u);
    // Asks for echo cancellation off and gain control on. The remembered entry is updated in
    // place, and its properties become 4 + 16 = 20.
    EXPECT_TRUE(DeviceSelectionManagerSetAudioSetting(ZET_FALSE, ZET_TRUE, ZET_TRUE));
    EXPECT_STREQ(AppConfigurationGetAudioDeviceSelectionDbEntry(&configuration_, 1),
                 "S1:DevId=s1:DevType=S,S2:DevId=s2:DevType=S,M1:DevId=m1:DevType=M,M2:DevId=m2:DevType=M;"
                 "Selection=30,1,3;Dev Properties=20");

    // The next time these devices come, the remembered pair and bits are chosen.
    ASSERT_TRUE(List(kDsmMic, {{"M1", "m1"}}));
    // The list has to change first, as an equal list is ignored and would trigger no new choice.
    // With M2 back, the remembered set matches again.
    ASSERT_TRUE(List(kDsmMic, kDsmMicrophones));
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmMic), 1);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(kDsmSpk), 1);
    // The remembered 20 without the microphone bit 4 leaves 16: gain control on, echo cancellation
    // off.
    EXPECT_EQ(MicrophoneBits(), 16u);
}

TEST_F(DeviceSelectionManagerTest, InConferenceRemembersNoAudioOutsideTheHistoryMethod) {
    const struct {
        uint32_t method;
        // Compared letter for letter with the logged line, spelling included.
        const char *log;
    } rows[] = {
        {1, "In conference - No action is required in Kioks mode"},
        {2, "In conference - No action is required in OS default audio device selection mode"},
        {3, "In conference - No action is required in OS default audio device selection mode"},
    };
    Start();
    // With no list of any kind there is nothing to remember, which counts as a failure and is
    // logged.
    EXPECT_FALSE(DeviceSelectionManagerInConference());
    EXPECT_TRUE(LoggedExactly("Current device list for all devices are NULL"));
    ASSERT_TRUE(List(kDsmSpk, kDsmSpeakers));
    ASSERT_TRUE(List(kDsmMic, kDsmMicrophones));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.method);
        // The method is changed under a running manager, and the next conference start is expected
        // to follow it without a restart.
        ASSERT_TRUE(AppConfigurationSetDeviceSelectionMethod(&configuration_, row.method));
        log_.clear();
        // Kiosk mode reports success although no audio set is remembered, while both
        // system-default methods report false.
        EXPECT_EQ(DeviceSelectionManagerInConference() != 0, row.method == 1);
        EXPECT_TRUE(LoggedExactly(row.log));
        // The count stays at 0 through all three rounds, so an audio set written by an earlier
        // round would show up too.
        EXPECT_EQ(AppConfigurationGetAudioDeviceSelectionDbCount(&configuration_), 0u);
    }
}

// ---- The virtual device and the system default, from the device managers ----

// The synthetic microphones and speakers behind real device managers.
class DeviceSelectionWithManagers : public DeviceSelectionManagerTest {
  protected:
    void SetUp() override {
        DeviceSelectionManagerTest::SetUp();
        // Set before the back end is reset and the devices are initialized, so that they are set
        // up with the synthetic devices and not with the machine's own.
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        ZetAudioBackEndReset();
        ZetAudioFakeSetManualPacing(ZET_TRUE);
        ASSERT_TRUE(ZetAudioCapturerInitialize());
        ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
        // Undoes the hook the base class installed. The defaults in these tests are to come from
        // the device managers handed to the calls.
        DeviceSelectionManagerSetOsDefaultQuery(nullptr);
    }
    void TearDown() override {
        // Only managers that were started may be stopped and destructed. A test can end before
        // StartManagers has finished.
        if (started_) {
            ZetAudioCapturerManagerStop(&microphones_);
            ZetAudioPlaybackManagerStop(&speakers_);
            ZetAudioCapturerManagerDestruct(&microphones_);
            ZetAudioPlaybackManagerDestruct(&speakers_);
            ZetAudioPlaybackManagerUninitialize();
            ZetAudioCapturerManagerUninitialize();
        }
        // The devices are shut down after the managers that list them, and the base class comes
        // last, since it takes down the configuration and the log.
        ZetAudioPlaybackDeviceUninitialize();
        ZetAudioCapturerUninitialize();
        ZetAudioFakeSetManualPacing(ZET_FALSE);
        ZetAudioBackEndReset();
        DeviceSelectionManagerTest::TearDown();
    }
    static void Devices(bool render, const std::vector<const char *> &names, const std::vector<const char *> &ids,
                        const char *defaultId) {
        // The count is taken from ids, so names must hold at least as many entries.
        ZetAudioFakeSetDevices(render ? ZET_TRUE : ZET_FALSE, names.data(), ids.data(), (uint32_t)ids.size(),
                               defaultId);
    }
    void StartManagers() {
        ASSERT_TRUE(ZetAudioCapturerManagerInitialize());
        ASSERT_TRUE(ZetAudioPlaybackManagerInitialize());
        ZetAudioCapturerManagerConstruct(&microphones_);
        ZetAudioPlaybackManagerConstruct(&speakers_);
        // The callbacks do nothing. The tests read the device lists themselves after starting the
        // managers.
        ASSERT_TRUE(ZetAudioCapturerManagerStart(
            &microphones_, [](ZetAudioCapturerManager *, uint32_t, ZetAudioCapturer *, void *) {}, nullptr));
        ASSERT_TRUE(ZetAudioPlaybackManagerStart(
            &speakers_, [](ZetAudioPlaybackManager *, uint32_t, ZetAudioPlaybackDevice *, void *) {}, nullptr));
        started_ = true;
    }
    // The microphones as the manager lists them, as a record.
    DeviceListRecord MicrophoneRecord() {
        // The order of the manager is kept, so an index in the record is also the index in the
        // manager, with the virtual device included.
        std::vector<DsmDevice> devices;
        for (uint32_t i = 0; i < ZetAudioCapturerManagerGetNumDevices(&microphones_); ++i) {
            ZetAudioCapturer *c = ZetAudioCapturerManagerGetDeviceAt(&microphones_, i);
            devices.push_back({ZetStringCStr(ZetAudioCapturerGetName(c)), ZetStringCStr(ZetAudioCapturerGetId(c))});
        }
        return DsmRecord(kDsmMic, devices);
    }
    DeviceListRecord SpeakerRecord() {
        std::vector<DsmDevice> devices;
        for (uint32_t i = 0; i < ZetAudioPlaybackManagerGetNumDevices(&speakers_); ++i) {
            ZetAudioPlaybackDevice *d = ZetAudioPlaybackManagerGetDeviceAt(&speakers_, i);
            devices.push_back(
                {ZetStringCStr(ZetAudioPlaybackDeviceGetName(d)), ZetStringCStr(ZetAudioPlaybackDeviceGetId(d))});
        }
        return DsmRecord(kDsmSpk, devices);
    }
    // The manager is passed untyped and must fit the kind: the capturer manager for microphones,
    // the playback manager for speakers. A refusal gives a pair of empty strings.
    std::pair<std::string, std::string> Physical(uint32_t kind, void *manager) {
        ZetString name, id;
        ZetStringConstructDefault(&name, allocator_);
        ZetStringConstructDefault(&id, allocator_);
        std::pair<std::string, std::string> out;
        if (NorvuClientGetPhysicalDeviceOfVirtualDevice(kind, manager, &name, &id))
            out = {ZetStringCStr(&name), ZetStringCStr(&id)};
        // Reached on success and refusal alike, because the texts were already copied into the
        // result.
        ZetStringDestruct(&name);
        ZetStringDestruct(&id);
        return out;
    }

    ZetAudioCapturerManager microphones_{};
    ZetAudioPlaybackManager speakers_{};
    bool started_ = false;
};

TEST_F(DeviceSelectionWithManagers, VirtualFromTheLastDevicePhysicalFromTheFirstIgnoringCase) {
    // A physical device also named like the virtual one stands last; the
    // virtual device follows "dev", which two devices carry in other cases.
    Devices(false, {"Mic A", "Mic B", "SAME AS SYSTEM"}, {"DEV", "dev", "other"}, "dev");
    Devices(true, {"Speaker A", "Speaker B"}, {"SPK", "spk"}, "spk");
    StartManagers();
    // The virtual name is searched from the end and without regard to case, so the physical "SAME
    // AS SYSTEM" is hit first. The first device with its id "other" is that device itself.
    EXPECT_EQ(Physical(kDsmMic, &microphones_), (std::pair<std::string, std::string>{"SAME AS SYSTEM", "other"}));
    // The virtual speaker carries the id "spk". Searched from the front ignoring case, "SPK" of
    // Speaker A matches before Speaker B, although Speaker B is the system's default.
    EXPECT_EQ(Physical(kDsmSpk, &speakers_), (std::pair<std::string, std::string>{"Speaker A", "SPK"}));
    // Cameras have no virtual device, so the kind is refused before the manager pointer could be
    // used with the wrong type.
    EXPECT_EQ(Physical(kDsmCam, &speakers_), (std::pair<std::string, std::string>{}));
    EXPECT_TRUE(LoggedExactly("Invalid device type = 3"));
    EXPECT_EQ(Physical(kDsmMic, nullptr), (std::pair<std::string, std::string>{}));
    EXPECT_TRUE(LoggedExactly("Invalid device manager object for device = 2"));
}

TEST_F(DeviceSelectionWithManagers, SameAsSystemIsJudgedByTheDeviceItPlaysThrough) {
    Devices(false, {"Plantronics Savi 7xx", "Webcam Mic"}, {"p2", "w"}, "p2");
    Devices(true, {"Plantronics Savi 7xx", "HDMI"}, {"p1", "h"}, "p1");
    StartManagers();
    Start();
    // Taken after StartManagers, as the records are built from what the managers list at this
    // moment.
    const DeviceListRecord speakers = SpeakerRecord(), microphones = MicrophoneRecord();
    // The indexes 0 used below stand for the virtual device, so the test stops if it is not first.
    ASSERT_EQ(std::string(microphones.entries[0].name), "Same as system");
    // Passing the device manager along is what lets the selection manager find the physical device
    // behind the virtual one.
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(allocator_, &speakers, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                       ZET_FALSE, &speakers_));
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(allocator_, &microphones, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                       ZET_FALSE, &microphones_));
    // The name itself is not a headset's. It counts as recommended because the system's microphone
    // is the headset at this time, and case is ignored.
    EXPECT_TRUE(DeviceSelectionManagerIsDeviceNameRecommended(kDsmMic, "same as system"));
    // Index 0 is the virtual device on both sides, and both lead to the same headset.
    EXPECT_TRUE(DeviceSelectionManagerIsEchoCancellationNotRecommended(0, 0));
    DeviceDetail detail;
    DeviceDetailConstructDefault(&detail, allocator_);
    // The list holds "Same as system" at index 0, and the details returned must be those of the
    // physical device.
    ASSERT_TRUE(DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(0, &detail, kDsmMic));
    EXPECT_STREQ(ZetStringCStr(&detail.name), "Plantronics Savi 7xx");
    EXPECT_STREQ(ZetStringCStr(&detail.id), "p2");
    DeviceDetailDestruct(&detail);
    // The system default from the managers.
    ZetString name, id;
    ZetStringConstructDefault(&name, allocator_);
    ZetStringConstructDefault(&id, allocator_);
    EXPECT_TRUE(NorvuClientGetOSDefaultDevice(kDsmSpk, &speakers_, &name, &id, ZET_FALSE));
    EXPECT_STREQ(ZetStringCStr(&name), "Plantronics Savi 7xx");
    EXPECT_STREQ(ZetStringCStr(&id), "p1");
    ZetStringDestruct(&name);
    ZetStringDestruct(&id);

    // The system's microphone becomes the webcam's: the same name is no longer recommended.
    Devices(false, {"Plantronics Savi 7xx", "Webcam Mic"}, {"p2", "w"}, "w");
    // The synthetic devices have changed, but the managers learn of it only through the notice and
    // the detector step after it. Both must come before the checks.
    ZetAudioDeviceManagerNotify();
    ASSERT_TRUE(ZetAudioDeviceManagerDetectorStep(1));
    // No new list was handed over, so the answer has to be worked out from the device manager at
    // the time of the call and not from the flag stored with the list.
    EXPECT_FALSE(DeviceSelectionManagerIsDeviceNameRecommended(kDsmMic, "Same as system"));
    // The speaker side still plays through the headset. Losing the microphone side alone is enough
    // to withdraw the advice.
    EXPECT_FALSE(DeviceSelectionManagerIsEchoCancellationNotRecommended(0, 0));
}

// ---- Threads ----

// The databases in memory: the settings store's files are too slow for the
// rounds below, and no settings store is needed to find races.
struct DsmMemoryStore {
    // Two databases, reached as kind - 1, so only the kinds 1 and 2 are valid here. There is no
    // lock, so the code that calls the store has to keep its accesses apart.
    std::vector<std::string> lists[2];
    // The lambdas capture nothing and can serve as plain functions, with this object passed back
    // as the context. It therefore has to stay in place for as long as the store is in use.
    DeviceSelectionStore Ops() {
        DeviceSelectionStore store;
        store.count = [](void *c, uint32_t kind) { return (uint32_t)Self(c)->lists[kind - 1].size(); };
        // Points into the stored string, so the text holds only until the database is next cleared
        // or added to.
        store.entry = [](void *c, uint32_t kind, uint32_t i) { return Self(c)->lists[kind - 1][i].c_str(); };
        store.clear = [](void *c, uint32_t kind) {
            Self(c)->lists[kind - 1].clear();
            return ZET_TRUE;
        };
        store.add = [](void *c, uint32_t kind, const char *text) {
            Self(c)->lists[kind - 1].push_back(text);
            return ZET_TRUE;
        };
        store.context = this;
        return store;
    }
    static DsmMemoryStore *Self(void *c) { return static_cast<DsmMemoryStore *>(c); }
};

// List updates from a device-manager thread, user selections from a request
// thread and conference starts from a join thread.
TEST(DeviceSelectionManagerThreads, UpdatesSelectionsAndConferenceStartsTogether) {
    // No fixture is used here, so the test sets up the platform layer and the log category itself.
    ASSERT_TRUE(ZetOsInitialize());
    ASSERT_TRUE(AppLogRegisterCategory());
    {
        // The inner block ends the allocator and the memory store before the platform layer is
        // shut down at the end.
        ZetTestAllocator allocator;
        DsmMemoryStore memory;
        // Without a configuration there is no settings store for the manager to use, so the
        // databases are given their own store right after this.
        ASSERT_TRUE(DeviceSelectionManagerInitialize(allocator, nullptr, ZET_FALSE));
        const DeviceSelectionStore store = memory.Ops();
        ASSERT_TRUE(DeviceSelectionDBInitialize(allocator, &store));
        // The second set adds one device to each kind and puts a headset between M1 and M2, so
        // switching sets moves indexes and changes which pair is preferred.
        const DeviceListRecord lists[2][3] = {
            {DsmRecord(kDsmSpk, kDsmSpeakers), DsmRecord(kDsmMic, kDsmMicrophones),
             DsmRecord(kDsmCam, {{"Cam A", "ca"}, {"Cam B", "cb"}})},
            {DsmRecord(kDsmSpk, {{"S1", "s1"}, {"S2", "s2"}, {"Plantronics Savi 7xx", "p1"}}),
             DsmRecord(kDsmMic, {{"M1", "m1"}, {"Plantronics Savi 7xx", "p2"}, {"M2", "m2"}}),
             DsmRecord(kDsmCam, {{"Cam A", "ca"}, {"Cam B", "cb"}, {"Cam C", "cc"}})},
        };
        // Gives each kind a list before the threads start, so that no later query can meet a kind
        // without one.
        for (const DeviceListRecord &record : lists[0])
            ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(allocator, &record, ZET_FALSE, ZET_FALSE, ZET_TRUE,
                                                               ZET_FALSE, nullptr));
        constexpr int kRounds = 10000;
        std::thread devices([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Goes through the three kinds of one set and then those of the other: rounds 0 to
                // 2 use the first set, 3 to 5 the second. After the first three rounds each list
                // differs from the last one of its kind, so the shortcut for equal lists is not
                // taken.
                const DeviceListRecord &record = lists[(i / 3) % 2][i % 3];
                DeviceSelectionManagerSetNewDeviceList(allocator, &record, ZET_FALSE, ZET_FALSE, ZET_TRUE, ZET_FALSE,
                                                       nullptr);
            }
        });
        std::thread requests([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Kinds run from 1 to 3, and the indexes 0 and 1 exist in both sets, so the pick
                // suits whichever list is current. Each fourth one is made as if in a conference
                // and also writes to the databases.
                DeviceSelectionManagerSetSelectedDevice(uint32_t(i % 3) + 1, uint32_t(i % 2), i % 4 == 0);
                DeviceSelectionManagerSetAudioSetting(i % 2 == 0, ZET_TRUE, ZET_TRUE);
            }
        });
        std::thread join([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Walks the current lists and writes the databases while the other two threads
                // replace lists and change selections. The results depend on timing and are not
                // checked.
                DeviceSelectionManagerInConference();
                DeviceSelectionManagerEchoCancellationEnabled();
                DeviceSelectionManagerGetSelectedIndex(uint32_t(i % 3) + 1);
            }
        });
        // All three threads must have ended before the checks below, which read the memory store
        // without a lock.
        devices.join();
        requests.join();
        join.join();
        for (uint32_t kind : {kDsmSpk, kDsmMic, kDsmCam}) {
            const int32_t selected = DeviceSelectionManagerGetSelectedIndex(kind);
            // The final device is a matter of timing, so only the range is checked. Negative
            // answers would mean a missing list or a bad kind, and neither can occur here.
            EXPECT_TRUE(selected >= 0 && selected <= 30) << selected;
        }
        // Thousands of remembered choices must not make the database grow past this limit.
        EXPECT_LE(memory.lists[1].size(), 64u);
        // Called inside the block while the allocator and the memory store still exist.
        DeviceSelectionManagerUninitialize(allocator);
    }
    ZetOsUninitialize();
}

} // namespace
