// The device selection manager over a settings store in a temporary folder,
// with device lists handed over as the application logic hands them and the
// system's default devices named by the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/AppDeviceSelectionManager.h"
#include "AppSettingsFixture.h"
#include "support/ZetTestAllocator.h"

namespace {

struct DsmDevice {
    std::string name, id;
};

// The system's default microphone and speaker, by name and id ("" none).
struct DsmDefaults {
    static inline DsmDevice microphone, speaker;
    static ZetBool Query(uint32_t kind, void *, ZetString *name, ZetString *id, ZetBool) {
        const DsmDevice &d = kind == DEVICE_KIND_MICROPHONE ? microphone : speaker;
        if (d.name.empty())
            return ZET_FALSE;
        ZetStringAssignCStr(name, d.name.c_str());
        ZetStringAssignCStr(id, d.id.c_str());
        return ZET_TRUE;
    }
};

// A record as the logic fills it: the kind bits and the recommended bit.
DeviceListRecord DsmRecord(uint32_t kind, const std::vector<DsmDevice> &devices, uint32_t selected = 30) {
    DeviceListRecord record{};
    record.kind = kind;
    record.selectedIndex = selected;
    for (const DsmDevice &d : devices) {
        DeviceListRecordEntry &e = record.entries[record.count++];
        snprintf(e.name, sizeof e.name, "%s", d.name.c_str());
        snprintf(e.id, sizeof e.id, "%s", d.id.c_str());
        e.flags = kind == DEVICE_KIND_SPEAKER ? 2u : kind == DEVICE_KIND_MICROPHONE ? 4u : 0u;
        if (GetRecommendedNameIndex(kind, e.name) != DEVICE_SELECTION_NOT_RECOMMENDED)
            e.flags |= 1u;
    }
    return record;
}

// The settings the tests set and read, by their stored names.
struct DsmSetting {
    const char *(*get)(AppConfiguration *);
    ZetBool (*set)(AppConfiguration *, const char *);
};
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

class DeviceSelectionManagerTest : public AppSettingsTest {
  protected:
    void SetUp() override {
        AppSettingsTest::SetUp();
        ASSERT_NE(AppConfigurationConstruct(&configuration_, "/nonexistent-data", allocator_), nullptr);
        constructed_ = true;
        DsmDefaults::microphone = {};
        DsmDefaults::speaker = {};
        DeviceSelectionManagerSetOsDefaultQuery(DsmDefaults::Query);
    }
    void TearDown() override {
        DeviceSelectionManagerUninitialize(allocator_);
        DeviceSelectionManagerSetOsDefaultQuery(nullptr);
        if (constructed_)
            AppConfigurationDestruct(&configuration_);
        AppSettingsTest::TearDown();
    }

    void Start() { ASSERT_TRUE(DeviceSelectionManagerInitialize(allocator_, &configuration_, ZET_TRUE)); }
    // A fresh manager over the store as it was written.
    void Restart() {
        DeviceSelectionManagerUninitialize(allocator_);
        AppConfigurationDestruct(&configuration_);
        ASSERT_NE(AppConfigurationConstruct(&configuration_, "/nonexistent-data", allocator_), nullptr);
        Start();
    }
    bool List(uint32_t kind, const std::vector<DsmDevice> &devices, bool retain = false, bool keepInOsMode = false) {
        const DeviceListRecord record = DsmRecord(kind, devices);
        return DeviceSelectionManagerSetNewDeviceList(allocator_, &record, ZET_FALSE, ZET_FALSE, retain, keepInOsMode,
                                                      nullptr);
    }
    std::string Stored(const std::string &name) {
        const char *text = DsmSettings().at(name).get(&configuration_);
        return text != nullptr ? text : "";
    }
    void Set(const std::string &name, const std::string &value) {
        ASSERT_TRUE(DsmSettings().at(name).set(&configuration_, value.c_str())) << name;
    }
    uint32_t MicrophoneBits() {
        DeviceListRecord record;
        if (!DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_MICROPHONE, &record) || record.selectedIndex >= 30)
            return 0;
        return record.entries[record.selectedIndex].flags & 24u;
    }
    bool LoggedExactly(const std::string &message) const {
        for (const ZetLogCapture::Entry &e : log_.entries())
            if (e.message == message)
                return true;
        return false;
    }
    std::vector<std::string> StoredList(uint32_t (*count)(AppConfiguration *),
                                        const char *(*entry)(AppConfiguration *, uint32_t)) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count(&configuration_); ++i)
            out.push_back(entry(&configuration_, i));
        return out;
    }

    ZetTestAllocator allocator_;
    AppConfiguration configuration_;
    bool constructed_ = false;
};

const std::vector<DsmDevice> kSpeakers = {{"S1", "s1"}, {"S2", "s2"}};
const std::vector<DsmDevice> kMicrophones = {{"M1", "m1"}, {"M2", "m2"}};

// ---- The current lists ----

TEST_F(DeviceSelectionManagerTest, ListsAreRefusedUntilReadyAndAnsweredAfter) {
    const DeviceListRecord record = DsmRecord(DEVICE_KIND_CAMERA, {{"Cam A", "ca"}});
    EXPECT_FALSE(DeviceSelectionManagerSetNewDeviceList(allocator_, &record, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                        ZET_FALSE, nullptr));
    EXPECT_TRUE(LoggedExactly("Device selection manager is not ready to update device list."));
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA), -2);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(7), -1);
    EXPECT_EQ(DeviceSelectionManagerGetNumDevices(7), 31u);
    EXPECT_EQ(DeviceSelectionManagerGetNumDevices(DEVICE_KIND_MICROPHONE), 0u);

    ASSERT_TRUE(DeviceSelectionManagerInitialize(allocator_, &configuration_, ZET_FALSE));
    ASSERT_TRUE(List(DEVICE_KIND_CAMERA, {{"Cam A", "ca"}, {"Cam, B", "cb"}}));
    EXPECT_EQ(DeviceSelectionManagerGetNumDevices(DEVICE_KIND_CAMERA), 2u);
    EXPECT_EQ(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA), 0);
    EXPECT_EQ(DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_CAMERA, "cam, b"), 1u);
    EXPECT_EQ(DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_CAMERA, "Cam C"), 30u);
    ZetString name;
    ZetStringConstructDefault(&name, allocator_);
    EXPECT_TRUE(DeviceSelectionManagerGetDeviceNameAtIndex(DEVICE_KIND_CAMERA, 1, &name));
    EXPECT_STREQ(ZetStringCStr(&name), "Cam, B");
    EXPECT_FALSE(DeviceSelectionManagerGetDeviceNameAtIndex(DEVICE_KIND_CAMERA, 2, &name));
    EXPECT_TRUE(DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_CAMERA, &name));
    EXPECT_STREQ(ZetStringCStr(&name), "Cam A");
    ZetStringDestruct(&name);
    // Stored with the escaping of device texts.
    EXPECT_EQ(StoredList(AppConfigurationGetCamerasCount, AppConfigurationGetCamera),
              (std::vector<std::string>{"Cam A:DevId=ca:DevType=V", "Cam%2C B:DevId=cb:DevType=V"}));
    EXPECT_EQ(Stored("Selected Camera"), "Cam A:DevId=ca");
}

TEST_F(DeviceSelectionManagerTest, UnchangedListChangesAndStoresNothing) {
    Start();
    ASSERT_TRUE(List(DEVICE_KIND_SPEAKER, kSpeakers));
    ASSERT_TRUE(List(DEVICE_KIND_MICROPHONE, kMicrophones));
    Set("Selected Microphone", "untouched");
    log_.clear();
    // The same devices by the name and id rule, in another order and case.
    ASSERT_TRUE(List(DEVICE_KIND_MICROPHONE, {{"m2", "m2"}, {"M1", "m1"}}));
    EXPECT_TRUE(LoggedExactly("Device list is NOT changed"));
    EXPECT_EQ(Stored("Selected Microphone"), "untouched");
    const DeviceListRecord same = DsmRecord(DEVICE_KIND_MICROPHONE, kMicrophones);
    EXPECT_TRUE(DeviceSelectionManagerIsSameDeviceList(&same));
    const DeviceListRecord other = DsmRecord(DEVICE_KIND_MICROPHONE, {{"M1", "m1"}});
    EXPECT_FALSE(DeviceSelectionManagerIsSameDeviceList(&other));
}

TEST_F(DeviceSelectionManagerTest, AllDeviceDetailsKeepOrderAndSelection) {
    Start();
    DeviceListRecord record = DsmRecord(DEVICE_KIND_CAMERA, {{"Cam A", "ca"}, {"Cam B", "cb"}});
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(allocator_, &record, ZET_FALSE, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                       nullptr));
    DeviceListRecord out;
    memset(&out, 0x5a, sizeof out);
    ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_CAMERA, &out));
    EXPECT_EQ(out.kind, DEVICE_KIND_CAMERA);
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(out.selectedIndex, 0u);
    EXPECT_STREQ(out.entries[1].name, "Cam B");
    EXPECT_STREQ(out.entries[1].id, "cb");
    ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_SPEAKER, &out));
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.kind, DEVICE_KIND_SPEAKER);
}

} // namespace
