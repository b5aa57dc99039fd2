// The device selection database over an in-memory store of texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/AppDeviceSelectionDB.h"
#include "app/AppLogCategory.h"
#include "AppSettingsFixture.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// The two stored lists, entry 0 the newest, with a count of whole writes.
struct DbMemoryStore {
    // Index 0 holds the video list; every other kind goes to index 1, the audio list.
    std::vector<std::string> lists[2];
    // A rewrite of a list starts by clearing it, so counting the clears counts whole rewrites,
    // however many entries are then added.
    int clears[2] = {0, 0};

    std::vector<std::string> &List(uint32_t kind) { return lists[kind == DEVICE_SELECTION_DB_VIDEO ? 0 : 1]; }
    // Builds the callback table the database works through. The lambdas capture nothing, so they
    // convert to plain function pointers, and the context carries the store's address; the store
    // must therefore outlive the table and stay where it is.
    DeviceSelectionStore Ops() {
        DeviceSelectionStore store;
        store.count = [](void *c, uint32_t kind) { return (uint32_t)Self(c)->List(kind).size(); };
        // The pointer leads into the stored string and holds only until the list is next cleared
        // or added to.
        store.entry = [](void *c, uint32_t kind, uint32_t i) { return Self(c)->List(kind)[i].c_str(); };
        store.clear = [](void *c, uint32_t kind) {
            Self(c)->List(kind).clear();
            ++Self(c)->clears[kind == DEVICE_SELECTION_DB_VIDEO ? 0 : 1];
            return ZET_TRUE;
        };
        // Appends at the end, so a rewrite has to add the newest set first for it to come back as
        // entry 0.
        store.add = [](void *c, uint32_t kind, const char *text) {
            Self(c)->List(kind).push_back(text);
            return ZET_TRUE;
        };
        store.context = this;
        return store;
    }
    int Writes(uint32_t kind) const { return clears[kind == DEVICE_SELECTION_DB_VIDEO ? 0 : 1]; }
    static DbMemoryStore *Self(void *c) { return static_cast<DbMemoryStore *>(c); }
};

// A device list from device texts ("<name>:DevId=<id>:DevType=<V|S|M>").
struct DbDevices {
    ZetVector_DeviceDetail v;
    // Parses each text into one reused detail and pushes it, so the vector must hold copies.
    // EXPECT is used because gtest's fatal assertions cannot be used in a constructor.
    DbDevices(ZetAllocator *allocator, const std::vector<std::string> &texts) {
        ZetVector_DeviceDetailConstructDefault(&v, allocator);
        DeviceDetail d;
        DeviceDetailConstructDefault(&d, allocator);
        for (const std::string &t : texts) {
            EXPECT_TRUE(DeviceSelectionGetDeviceDetailFromText(t.c_str(), &d)) << t;
            ZetVector_DeviceDetailPushBack(&v, &d);
        }
        DeviceDetailDestruct(&d);
    }
    ~DbDevices() { ZetVector_DeviceDetailDestruct(&v); }
    // The destructor releases the vector, so a copied object would release the same storage twice.
    DbDevices(const DbDevices &) = delete;
    DbDevices &operator=(const DbDevices &) = delete;
    // Gives the element itself, so a test can change a device's flags in place before passing the
    // list on.
    DeviceDetail *operator[](size_t i) { return ZetVector_DeviceDetailAt(&v, i); }
};

std::string Repeat(const std::string &text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

// Cam(7) gives "Camera 7:DevId=cam7:DevType=V", so two numbers give devices that differ in both
// name and id.
std::string Cam(int i) { return "Camera " + std::to_string(i) + ":DevId=cam" + std::to_string(i) + ":DevType=V"; }

// The current devices of the manager, for the same-name rule.
struct DbCurrentNames {
    // Static, since the hook is registered without a pointer to any object; each table row sets it
    // before comparing names.
    static inline std::vector<std::string> names;
    // Counts the current devices whose name contains the text, with case respected. Each true
    // comparison adds 1.
    static uint32_t Containing(uint32_t, const char *text, void *) {
        uint32_t n = 0;
        for (const std::string &name : names)
            n += name.find(text) != std::string::npos;
        return n;
    }
};

// Runs the process-wide database over the in-memory store. A test may fill the store first, calls
// Load, makes changes through Update and then reads the stored texts directly.
class DeviceSelectionDb : public ::testing::Test {
  protected:
    // The hooks are process-wide, so they are cleared here as well as at the end, and no test
    // starts with those of another.
    void SetUp() override {
        AppLogRegisterCategory();
        DeviceSelectionDBSetManagerHooks(nullptr);
        ops_ = store_.Ops();
    }
    // The database outlives the test object unless it is released here, while the allocator and
    // the store it uses are still there.
    void TearDown() override {
        DeviceSelectionListDestruct(allocator_);
        DeviceSelectionDBSetManagerHooks(nullptr);
    }
    // Reads whatever the store holds at that moment. Calling it again after
    // DeviceSelectionListDestruct plays the part of a restart.
    void Load() { ASSERT_TRUE(DeviceSelectionDBInitialize(allocator_, &ops_)); }
    // One update; the next pass's set and indexes come back when one is asked for.
    struct Pass {
        // The next list is filled only when again is true; its indexes then refer to that list and
        // not to the one passed in.
        bool written = false, again = false;
        std::vector<std::string> next;
        uint32_t camera = 0, speaker = 0, microphone = 0;
    };
    // Passes one device list and its selection, with 30 standing for "none", and turns the answer
    // into plain texts. The device list lives only for this call, so whatever the database
    // remembers must be its own copy. A caller that gets again set should pass next and the
    // returned indexes to a further Update.
    Pass Update(uint32_t kind, const std::vector<std::string> &devices, uint32_t camera, uint32_t speaker,
                uint32_t microphone) {
        DbDevices fresh(allocator_, devices);
        ZetVector_DeviceDetail next;
        ZetVector_DeviceDetailConstructDefault(&next, allocator_);
        ZetBool written = ZET_FALSE, again = ZET_FALSE;
        Pass p;
        EXPECT_TRUE(DeviceSelectionDBUpdateDeviceSetMap(allocator_, kind, &fresh.v, camera, speaker, microphone, &written,
                                                        &next, &again, &p.camera, &p.speaker, &p.microphone));
        p.written = written;
        p.again = again;
        ZetString text;
        ZetStringConstructDefault(&text, allocator_);
        // The loop is skipped unless a further pass was asked for, as the list has no meaning
        // then.
        for (size_t i = 0; again && i < ZetVector_DeviceDetailSize(&next); ++i) {
            DeviceSelectionGetTextFromDeviceDetail(ZetVector_DeviceDetailAt(&next, i), &text);
            p.next.push_back(ZetStringCStr(&text));
        }
        ZetStringDestruct(&text);
        ZetVector_DeviceDetailDestruct(&next);
        return p;
    }
    std::vector<std::string> &Video() { return store_.List(DEVICE_SELECTION_DB_VIDEO); }
    std::vector<std::string> &Audio() { return store_.List(DEVICE_SELECTION_DB_AUDIO); }

    ZetLogCapture capture_; // first: the log module is up before "App" is registered
    ZetTestAllocator allocator_;
    DbMemoryStore store_;
    DeviceSelectionStore ops_;
};

// Each good text is parsed, checked, written out and parsed again; each bad one only has to be
// refused.
TEST_F(DeviceSelectionDb, DeviceTextsParseAndRoundTrip) {
    struct Case {
        std::string text;
        bool ok;
        std::string name, id;
        uint32_t flags;
    };
    // The longest name and id that are accepted; rows below add one more character to each and
    // expect a refusal.
    const std::string name127(127, 'n'), id256(256, 'i');
    // The type must be exactly one capital letter, and both markers must be there. Escapes are
    // decoded once only, so "hw%253A0" becomes "hw%3A0" and not "hw:0". A percent sign without two
    // hex digits after it stays as it is. The recommended flag comes from the device's name, not
    // from the text's fields.
    const Case cases[] = {
        {"Front Camera:DevId=usb-1:DevType=V", true, "Front Camera", "usb-1", 0},
        {"Speakers:DevId=hw:0,0:DevType=S", true, "Speakers", "hw:0,0", DEVICE_DETAIL_KIND_SPEAKER},
        {"Logitech USB Headset Mic:DevId=m1:DevType=M", true, "Logitech USB Headset Mic", "m1",
         DEVICE_DETAIL_KIND_MICROPHONE | DEVICE_DETAIL_RECOMMENDED},
        {"Logitech HD Pro Webcam C920:DevId=c:DevType=V", true, "Logitech HD Pro Webcam C920", "c",
         DEVICE_DETAIL_RECOMMENDED},
        {"Front Camera:DevId=usb-1:DevType=v", false, "", "", 0},
        {"Front Camera:DevId=usb-1:DevType=VV", false, "", "", 0},
        {"Front Camera:DevId=usb-1", false, "", "", 0},
        {"Front Camera:DevType=V", false, "", "", 0},
        {"", false, "", "", 0},
        {name127 + ":DevId=x:DevType=V", true, name127, "x", 0},
        {name127 + "n:DevId=x:DevType=V", false, "", "", 0},
        {"Cam:DevId=" + id256 + ":DevType=V", true, "Cam", id256, 0},
        {"Cam:DevId=" + id256 + "i:DevType=V", false, "", "", 0},
        {"HDA Intel PCH%2C ALC3246 Analog%3B 1:DevId=hw%253A0:DevType=M", true, "HDA Intel PCH, ALC3246 Analog; 1",
         "hw%3A0", DEVICE_DETAIL_KIND_MICROPHONE},
        {"100% Volume:DevId=%zz:DevType=S", true, "100% Volume", "%zz", DEVICE_DETAIL_KIND_SPEAKER},
        // The longest name and id, every character escaped.
        {Repeat("%2C", 127) + ":DevId=" + Repeat("%3b", 256) + ":DevType=M", true, std::string(127, ','),
         std::string(256, ';'), DEVICE_DETAIL_KIND_MICROPHONE},
    };
    DeviceDetail d, back;
    DeviceDetailConstructDefault(&d, allocator_);
    DeviceDetailConstructDefault(&back, allocator_);
    ZetString text;
    ZetStringConstructDefault(&text, allocator_);
    for (const Case &c : cases) {
        ASSERT_EQ(DeviceSelectionGetDeviceDetailFromText(c.text.c_str(), &d), c.ok ? ZET_TRUE : ZET_FALSE) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(std::string(ZetStringCStr(&d.name)), c.name);
        EXPECT_EQ(std::string(ZetStringCStr(&d.id)), c.id);
        EXPECT_EQ(d.flags, c.flags) << c.text;
        // The written text is not compared with the input, because several spellings mean the same
        // device: a comma in an id may come in raw or as "%2C". Equal name, id and flags after a
        // second parse are what count.
        ASSERT_TRUE(DeviceSelectionGetTextFromDeviceDetail(&d, &text));
        ASSERT_TRUE(DeviceSelectionGetDeviceDetailFromText(ZetStringCStr(&text), &back)) << ZetStringCStr(&text);
        EXPECT_TRUE(ZetStringEqual(&back.name, &d.name) && ZetStringEqual(&back.id, &d.id) && back.flags == d.flags)
            << ZetStringCStr(&text);
    }
    ZetStringDestruct(&text);
    DeviceDetailDestruct(&d);
    DeviceDetailDestruct(&back);
}

// A sound device named "<card>, <device>" with a ';' in its id, stored in an
// entry and read back whole.
TEST_F(DeviceSelectionDb, NamesWithSeparatorsSurviveTheStore) {
    // In a stored entry ',' parts the devices and ';' starts the fields after them, so both have
    // to stay escaped inside names and ids.
    const std::vector<std::string> audio = {
        "HDA Intel PCH%2C ALC3246 Analog:DevId=hw%3B0:DevType=S",
        "HDA Intel PCH%2C ALC3246 Analog:DevId=hw%3B0:DevType=M",
        "USB PnP Sound Device%2C USB Audio:DevId=hw%3B1:DevType=M",
    };
    Load();
    // The indexes count through the one combined list: speaker 0 is the first text and microphone
    // 2 the third. There is no camera, hence 30.
    ASSERT_TRUE(Update(DEVICE_SELECTION_DB_AUDIO, audio, 30, 0, 2).written);
    ASSERT_EQ(Audio().size(), 1u);
    // The selection is stored as camera, speaker, microphone. The properties are 4 for a
    // microphone with neither echo cancellation nor gain control on.
    EXPECT_EQ(Audio()[0], audio[0] + "," + audio[1] + "," + audio[2] + ";Selection=30,0,2;Dev Properties=4");
    // Dropping the lists and loading again proves that the answer below comes from the stored text
    // and not from memory.
    DeviceSelectionListDestruct(allocator_);
    Load();
    DbDevices current(allocator_, audio);
    DeviceDetail mic, spk;
    DeviceDetailConstructDefault(&mic, allocator_);
    DeviceDetailConstructDefault(&spk, allocator_);
    uint32_t m = 0, s = 0;
    // Mind the order: the microphone comes before the speaker here, while Update and the stored
    // selection have the speaker first.
    ASSERT_TRUE(DeviceSelectionDBSelectAudioDevices(&current.v, &m, &s, &mic, &spk));
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(s, 0u);
    EXPECT_STREQ(ZetStringCStr(&mic.name), "USB PnP Sound Device, USB Audio");
    // The id comes back with its real ';', so the escape exists only in the stored text.
    EXPECT_STREQ(ZetStringCStr(&mic.id), "hw;1");
    EXPECT_EQ(mic.flags, DEVICE_DETAIL_KIND_MICROPHONE);
    DeviceDetailDestruct(&mic);
    DeviceDetailDestruct(&spk);
}

// Devices that do not fit the entry are left out and the selection follows
// the devices to their written places; a left-out selection is no entry.
TEST_F(DeviceSelectionDb, LongDeviceListsKeepTheirSelection) {
    // Builds 21 devices with the longest name (3 + 124 = 127) and the longest id (3 + 253 = 256).
    // Each text is then 127 + 7 + 256 + 10 = 400 characters, and the leading number keeps them
    // apart.
    std::vector<std::string> texts;
    for (int i = 0; i < 21; ++i) {
        const std::string n = std::to_string(100 + i);
        texts.push_back(n + std::string(124, 'n') + ":DevId=" + n + std::string(253, 'i') + ":DevType=V");
    }
    // Index 21, only 23 characters long, so it still fits after a long device has been left out.
    texts.push_back("Small:DevId=s:DevType=V");
    DeviceSetMapList set;
    DeviceSetMapListConstructDefault(&set, allocator_);
    {
        DbDevices devices(allocator_, texts);
        ZetVector_DeviceDetailAssign(&set.devices, &devices.v);
    }
    ZetString text;
    ZetStringConstructDefault(&text, allocator_);
    // Selects the short device, whose place will change when the text is written.
    set.cameraIndex = 21;
    ASSERT_TRUE(DeviceSelectionGetTextFromDeviceSetMap(DEVICE_SELECTION_DB_VIDEO, &set, &text));
    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected += texts[i] + ",";
    // Twenty long devices take 20 * 401 = 8020 characters with their commas. The 21st no longer
    // fits but the short one does, so it moves from index 21 to place 20 and the selection has to
    // say 20.
    EXPECT_EQ(std::string(ZetStringCStr(&text)), expected + texts[21] + ";Selection=20,30,30");
    // Index 20 is the long device that gets left out. Storing the entry would make the selection
    // point at another device, so the call must fail.
    set.cameraIndex = 20;
    EXPECT_FALSE(DeviceSelectionGetTextFromDeviceSetMap(DEVICE_SELECTION_DB_VIDEO, &set, &text));
    ZetStringDestruct(&text);
    DeviceSetMapListDestruct(&set);
}

// Covers names that differ only in the numbered marker, such as "2- ", that the system puts before
// a device's own name when it is plugged in again.
TEST_F(DeviceSelectionDb, SameDeviceNameRule) {
    struct Case {
        const char *a, *b;
        std::vector<std::string> current;
        bool same;
    };
    // Names match when equal, case aside. Failing that, the part after a marker from 1 to 9 has to
    // match: two marked names compare those parts case aside, while an unmarked name must contain
    // the part exactly. If more than one current device contains that part, it no longer singles
    // one out and the names count as different.
    const Case cases[] = {
        {"Integrated Webcam", "INTEGRATED webcam", {}, true},
        {"Integrated Webcam", "Integrated Webcam 2", {}, false},
        {"Microphone (2- USB Audio Device)", "USB Audio Device", {}, true},
        {"Microphone (2- USB Audio Device)", "USB Audio Device",
         {"Microphone (2- USB Audio Device)", "Microphone (USB Audio Device)"}, false},
        {"Microphone (2- USB Audio Device)", "USB Audio Device", {"Microphone (2- USB Audio Device)"}, true},
        {"Headset (1- Jabra Link)", "Headset (3- jabra link)", {}, true},
        {"Headset (1- Jabra Link)", "Headset (3- Jabra Evolve)", {}, false},
        {"Mic 9- Array", "Array Mic", {}, true},
        {"Mic 9- Array", "array", {}, false}, // the other name must contain the instance as it is
        {"Speakers (1- Realtek", "Realtek HD", {}, true},
        {"Speakers (1- )", "Line (2- )", {}, false}, // markers without instance names
        {"Mic 0- Array", "Array", {}, false},        // 0 is no marker
    };
    for (const Case &c : cases) {
        // The list decides the ambiguous rows: with both "Microphone (2- USB Audio Device)" and
        // "Microphone (USB Audio Device)" present the hook counts 2 and the match is refused, with
        // one of them it counts 1 and the match stands.
        DbCurrentNames::names = c.current;
        DeviceSelectionManagerHooks hooks{DbCurrentNames::Containing, nullptr, nullptr};
        DeviceSelectionDBSetManagerHooks(&hooks);
        EXPECT_EQ(DeviceSelectionDBIsSameDeviceName(DEVICE_KIND_MICROPHONE, c.a, c.b), c.same ? ZET_TRUE : ZET_FALSE)
            << c.a << " / " << c.b;
        // The rule must not depend on which name is the stored one, so each row is also tried the
        // other way round.
        EXPECT_EQ(DeviceSelectionDBIsSameDeviceName(DEVICE_KIND_MICROPHONE, c.b, c.a), c.same ? ZET_TRUE : ZET_FALSE)
            << c.b << " / " << c.a;
    }
    capture_.clear();
    // Repeated after clearing the log, as the table above has already logged this error for the
    // same pair.
    EXPECT_FALSE(DeviceSelectionDBIsSameDeviceName(DEVICE_KIND_SPEAKER, "Speakers (1- )", "Line (2- )"));
    EXPECT_EQ(capture_.count(ZET_LOG_LEVEL_ERROR, "Invalid condition"), 1u);

    // Generic names are told apart by id only; kinds always differ.
    DbDevices d(allocator_, {"USB Audio Device:DevId=a:DevType=M", "USB Audio Device:DevId=b:DevType=M",
                             "Mic (USB Audio Device):DevId=a:DevType=M", "USB Audio Device:DevId=a:DevType=S"});
    // The names are identical here, so only the ids "a" and "b" can keep the two devices apart.
    EXPECT_FALSE(DeviceDetailIsSameDevice(d[0], d[1]));
    EXPECT_TRUE(DeviceDetailIsSameDevice(d[0], d[2]));
    // Name and id are both equal; the speaker type alone makes it another device.
    EXPECT_FALSE(DeviceDetailIsSameDevice(d[0], d[3]));
}

TEST_F(DeviceSelectionDb, SetRelationsAndUnion) {
    struct Case {
        std::vector<int> stored, fresh;
        uint32_t relation;
        std::vector<int> merged; // empty: nothing added
    };
    // Relation 1 means the same devices in any order, 2 that the fresh set lies within the stored
    // one, 3 that it contains the stored one, and 4 anything else, whether or not they share a
    // device. A union is made only for 4: the larger list comes first, the stored one on a tie,
    // followed by what it lacks. So {1,2} with {3,4,5} gives 3,4,5,1,2.
    const Case cases[] = {
        {{1, 2, 3}, {3, 1, 2}, 1, {}},     {{1, 2, 3}, {2, 3}, 2, {}},           {{1, 2}, {2, 1, 3}, 3, {}},
        {{1, 2}, {1, 3}, 4, {1, 2, 3}},    {{1, 2, 3}, {1, 4}, 4, {1, 2, 3, 4}}, {{}, {}, 1, {}},
        {{1, 2}, {3, 4, 5}, 4, {3, 4, 5, 1, 2}},
    };
    auto texts = [](const std::vector<int> &ids) {
        std::vector<std::string> out;
        for (int i : ids)
            out.push_back(Cam(i));
        return out;
    };
    for (const Case &c : cases) {
        DbDevices stored(allocator_, texts(c.stored)), fresh(allocator_, texts(c.fresh)), merged(allocator_, {});
        EXPECT_EQ(CompareDeviceSets(&stored.v, &fresh.v), c.relation);
        // For relations 1 to 3 one set already holds the other, so there is nothing to merge and
        // the result is false.
        EXPECT_EQ(CreateVectorUnionSet(&stored.v, &fresh.v, &merged.v), c.merged.empty() ? ZET_FALSE : ZET_TRUE);
        if (c.merged.empty())
            continue;
        // The order is compared as well as the content, since stored selections are positions in
        // the list.
        DbDevices want(allocator_, texts(c.merged));
        ASSERT_EQ(ZetVector_DeviceDetailSize(&merged.v), ZetVector_DeviceDetailSize(&want.v));
        for (size_t i = 0; i < ZetVector_DeviceDetailSize(&want.v); ++i)
            EXPECT_TRUE(ZetStringEqual(&merged[i]->id, &want[i]->id)) << i;
    }
    // Null sets give 0, a value apart from the four relations; two empty sets count as equal and
    // give 1.
    EXPECT_EQ(CompareDeviceSets(nullptr, nullptr), 0u);
}

TEST_F(DeviceSelectionDb, AudioPairsComeFromOneDevice) {
    // Ids: the headset's microphone and speaker share "hs"; the webcam mic has
    // "cam"; the plain speakers "spk" and a recommended speakerphone "pp".
    DbDevices mics(allocator_, {"Webcam Mic:DevId=cam:DevType=M", "Logitech USB Headset:DevId=hs:DevType=M",
                                "Line In:DevId=line:DevType=M", "Konftel 300 Audio:DevId=pp:DevType=M"});
    // The headset's id is in capitals here and in small letters among the microphones, so pairing
    // has to ignore case.
    DbDevices spks(allocator_, {"Speakers:DevId=spk:DevType=S", "Logitech USB Headset:DevId=HS:DevType=S",
                                "Konftel 300 Audio:DevId=pp:DevType=S"});
    // The indexes handed in and those expected back, counted separately in the microphone and the
    // speaker list.
    struct Case {
        uint32_t mic, spk;
        bool ok;
        uint32_t wantMic, wantSpk;
    };
    const Case cases[] = {
        {1, 1, true, 1, 1},   // same id (case aside)
        {1, 0, true, 1, 1},   // a recommended microphone takes its own speaker
        {0, 2, true, 3, 2},   // a recommended speaker takes its own microphone
        {0, 0, false, 0, 0},  // neither recommended, no pair
        {2, 0, false, 2, 0},  // neither recommended, no pair
        {30, 0, false, 30, 0},
    };
    DeviceDetail mic, spk;
    DeviceDetailConstructDefault(&mic, allocator_);
    DeviceDetailConstructDefault(&spk, allocator_);
    for (const Case &c : cases) {
        uint32_t m = c.mic, s = c.spk;
        // Index 30 has no element to copy from. The detail then keeps what the previous row left
        // in it, and the call has to refuse on the index alone.
        if (m < 30)
            DeviceDetailAssign(&mic, mics[m]);
        DeviceDetailAssign(&spk, spks[s]);
        // Changes the indexes and details it is given. When neither device is recommended and they
        // are not a pair it returns false, and the indexes must be as they were.
        EXPECT_EQ(FinalizeAudioDeviceSelection(&mics.v, &spks.v, &m, &s, &mic, &spk), c.ok ? ZET_TRUE : ZET_FALSE)
            << c.mic << " " << c.spk;
        EXPECT_EQ(m, c.wantMic);
        EXPECT_EQ(s, c.wantSpk);
        // After a success the details must describe the devices at the final indexes: where
        // speaker 0 was replaced by 1, the speaker detail has to be the headset's.
        if (c.ok) {
            EXPECT_TRUE(ZetStringEqual(&mic.id, &mics[m]->id));
            EXPECT_TRUE(ZetStringEqual(&spk.id, &spks[s]->id));
        }
    }
    DeviceDetailDestruct(&mic);
    DeviceDetailDestruct(&spk);

    // Table order is preference order; without a recommended device, none.
    DbDevices cams(allocator_, {"Cam:DevId=a:DevType=V", "Logitech Webcam Pro 9000:DevId=b:DevType=V",
                                "Logitech HD Pro Webcam C920:DevId=c:DevType=V"});
    // Both the second and the third camera are recommended. The third wins because its model ranks
    // higher in the table, not because of its place in this list.
    EXPECT_EQ(DeviceSelectionGetHighPreferredDevice(&cams.v, DEVICE_KIND_CAMERA), 2u);
    DbDevices plain(allocator_, {"Cam:DevId=a:DevType=V", "Other:DevId=b:DevType=V"});
    // 30 is the "none" index here too, so callers must test for it before indexing the list.
    EXPECT_EQ(DeviceSelectionGetHighPreferredDevice(&plain.v, DEVICE_KIND_CAMERA), 30u);
}

// Loading cleans the store as well as reading it: entries that cannot be used are removed, and
// audio entries without properties gain them. A list is written back only if something in it
// changed.
TEST_F(DeviceSelectionDb, LoadingDropsBadEntriesAndUpgradesOldAudio) {
    const std::string c1 = Cam(1), c2 = Cam(2), c3 = Cam(3);
    const std::string spk = "Speakers:DevId=s:DevType=S", mic = "Webcam Mic:DevId=w:DevType=M";
    const std::string hsSpk = "Logitech USB Headset:DevId=hs:DevType=S";
    const std::string hsMic = "Logitech USB Headset:DevId=HS:DevType=M";
    // Only the first and the fourth entry are usable. The others have no camera selected, a single
    // camera, no text at all, or a selection with its first number missing.
    Video() = {
        c1 + "," + c2 + ";Selection=1,30,30",
        c1 + "," + c2 + ";Selection=30,30,30", // no camera selected
        c1 + ";Selection=0,30,30",             // one camera
        c1 + "," + c2 + "," + c3 + ";Selection=2,30,30",
        "",
        c1 + "," + c2 + ";Selection=,30,30",
    };
    // In the first entry the selected microphone is index 1, the webcam's, beside speakers of
    // another make; in the second, speaker and microphone are the same headset. The last two fail
    // for having one device of each kind and for having no speaker selected.
    Audio() = {
        spk + "," + mic + "," + hsMic + ";Selection=30,0,1",              // old form, other devices: 8 and 16
        hsSpk + "," + mic + "," + hsMic + ";Selection=30,0,2",            // old form, one recommended device: 16
        spk + "," + mic + ";Selection=30,0,1;Dev Properties=20",           // two devices
        spk + "," + mic + "," + hsMic + ";Selection=30,30,1;Dev Properties=20",
    };
    capture_.clear();
    Load();
    EXPECT_EQ(Video(), (std::vector<std::string>{c1 + "," + c2 + ";Selection=1,30,30",
                                                 c1 + "," + c2 + "," + c3 + ";Selection=2,30,30"}));
    // 28 is 4 + 8 + 16: separate devices get echo cancellation (8) and gain control (16). 21 is 4
    // + 16 + 1: the headset pair goes without echo cancellation, and the 1 appears where the
    // selected microphone is a recommended model.
    EXPECT_EQ(Audio(), (std::vector<std::string>{
                           spk + "," + mic + "," + hsMic + ";Selection=30,0,1;Dev Properties=28",
                           hsSpk + "," + mic + "," + hsMic + ";Selection=30,0,2;Dev Properties=21",
                       }));
    EXPECT_EQ(capture_.count(ZET_LOG_LEVEL_WARNING, "Video Device Selection DB with 1 devices in an invalid entry"), 1u);
    EXPECT_EQ(capture_.count(ZET_LOG_LEVEL_WARNING,
                            "Audio Device Selection DB with 1 speakers and 1 microphones is an invalid entry."),
              1u);

    // 70 clean entries: 64 read, nothing rewritten for that alone.
    DeviceSelectionListDestruct(allocator_);
    // Empties the store in place for the second half. The old database is dropped first, so
    // nothing of it can be written into the new store.
    store_ = DbMemoryStore{};
    ops_ = store_.Ops();
    // Each set has two cameras of its own, so none of them can be merged with or replaced by
    // another.
    for (int i = 0; i < 70; ++i)
        Video().push_back(Cam(i) + "," + Cam(100 + i) + ";Selection=0,30,30");
    Load();
    // The six entries past the limit stay in the store, because reading only a part of it is no
    // reason to write.
    EXPECT_EQ(store_.Writes(DEVICE_SELECTION_DB_VIDEO), 0);
    EXPECT_EQ(Video().size(), 70u);
    DeviceSelectionList *db = DeviceSelectionDBGet(DEVICE_SELECTION_DB_VIDEO);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ZetVector_DeviceSetMapListSize(&db->sets), 64u);
    // An empty audio store leaves no database object at all, so callers must expect null from this
    // getter.
    EXPECT_EQ(DeviceSelectionDBGet(DEVICE_SELECTION_DB_AUDIO), nullptr); // nothing stored, nothing made
}

// The steps build on each other: each update starts from the store the previous one left, so
// moving or removing one changes the texts expected after it.
TEST_F(DeviceSelectionDb, RememberingCameras) {
    Load();
    const std::vector<std::string> three = {Cam(1), Cam(2), Cam(3)};
    capture_.clear();
    Pass p = Update(DEVICE_SELECTION_DB_VIDEO, three, 0, 30, 30);
    EXPECT_TRUE(p.written);
    EXPECT_EQ(Video(), (std::vector<std::string>{Cam(1) + "," + Cam(2) + "," + Cam(3) + ";Selection=0,30,30"}));

    // The same camera again: nothing written.
    p = Update(DEVICE_SELECTION_DB_VIDEO, three, 0, 30, 30);
    // The flag and the count of writes together show that the store was not touched, not merely
    // left with the same text.
    EXPECT_FALSE(p.written);
    EXPECT_EQ(store_.Writes(DEVICE_SELECTION_DB_VIDEO), 1);
    EXPECT_EQ(capture_.count(ZET_LOG_LEVEL_DEBUG, "Video Device Selection DB is not updated as it is up-to-date."), 1u);

    // Camera 3 chosen among the same three: the set moves to it, and the set
    // without camera 3 keeps camera 1 on the next pass.
    p = Update(DEVICE_SELECTION_DB_VIDEO, {Cam(3), Cam(2), Cam(1)}, 0, 30, 30);
    // The set is the stored one in another order. The stored order is kept and the selection is
    // translated: index 0 in the fresh list is camera 3, which is place 2 in the stored text.
    EXPECT_TRUE(p.written);
    EXPECT_EQ(Video(), (std::vector<std::string>{Cam(1) + "," + Cam(2) + "," + Cam(3) + ";Selection=2,30,30"}));
    ASSERT_TRUE(p.again);
    // The old choice is not thrown away: without camera 3 around, camera 1 is still the one to
    // use, so the smaller set is offered as the next update.
    EXPECT_EQ(p.next, (std::vector<std::string>{Cam(1), Cam(2)}));
    EXPECT_EQ(p.camera, 0u);
    p = Update(DEVICE_SELECTION_DB_VIDEO, p.next, p.camera, 30, 30);
    EXPECT_FALSE(p.again);
    // The set written last goes to the front. From here on camera 1 is chosen with cameras 1 and 2
    // present, and camera 3 once it joins them.
    EXPECT_EQ(Video(), (std::vector<std::string>{Cam(1) + "," + Cam(2) + ";Selection=0,30,30",
                                                 Cam(1) + "," + Cam(2) + "," + Cam(3) + ";Selection=2,30,30"}));

    // A subset with the same camera changes nothing; a superset with the same
    // camera replaces the set it contains.
    p = Update(DEVICE_SELECTION_DB_VIDEO, {Cam(3), Cam(1)}, 0, 30, 30);
    // The stored set of three already leads to camera 3 for these two, so a smaller entry would
    // add nothing.
    EXPECT_FALSE(p.written);
    p = Update(DEVICE_SELECTION_DB_VIDEO, {Cam(1), Cam(2), Cam(4)}, 0, 30, 30);
    EXPECT_TRUE(p.written);
    // The new set contains {1, 2} and has the same choice, so it takes that entry's place and the
    // number of sets stays at 2.
    EXPECT_EQ(Video(), (std::vector<std::string>{Cam(1) + "," + Cam(2) + "," + Cam(4) + ";Selection=0,30,30",
                                                 Cam(1) + "," + Cam(2) + "," + Cam(3) + ";Selection=2,30,30"}));

    // A different set with the same camera merges into the newest such set.
    p = Update(DEVICE_SELECTION_DB_VIDEO, {Cam(5), Cam(1)}, 1, 30, 30);
    EXPECT_TRUE(p.written);
    // Index 1 in the fresh list is camera 1, the choice in {1, 2, 4}. The union keeps the stored
    // order and adds camera 5 at the end, which leaves the selection at place 0.
    EXPECT_EQ(Video()[0], Cam(1) + "," + Cam(2) + "," + Cam(4) + "," + Cam(5) + ";Selection=0,30,30");
    EXPECT_EQ(Video().size(), 2u);

    // Lookups: an equal set first, then a set containing the current cameras.
    DbDevices current(allocator_, {Cam(2), Cam(3)});
    DeviceDetail chosen;
    DeviceDetailConstructDefault(&chosen, allocator_);
    // No stored set equals {2, 3}, and the newest, {1, 2, 4, 5}, lacks camera 3. The set {1, 2, 3}
    // contains both and selects camera 3. The result is its index in the current list, 1, not its
    // stored place, 2.
    EXPECT_EQ(DeviceSelectionDBSelectVideoDevice(&current.v, &chosen), 1u);
    EXPECT_STREQ(ZetStringCStr(&chosen.id), "cam3");
    DbDevices unknown(allocator_, {Cam(8), Cam(9)});
    // No stored set contains these cameras, so the answer is the "none" index.
    EXPECT_EQ(DeviceSelectionDBSelectVideoDevice(&unknown.v, &chosen), 30u);
    DeviceDetailDestruct(&chosen);

    // Too few cameras are ignored; a selection outside the set is refused.
    p = Update(DEVICE_SELECTION_DB_VIDEO, {Cam(7)}, 0, 30, 30);
    // With one camera there is no choice to remember. The update itself still succeeds, as Update
    // expects, but writes nothing.
    EXPECT_FALSE(p.written);
    DbDevices two(allocator_, {Cam(7), Cam(8)});
    ZetVector_DeviceDetail next;
    ZetVector_DeviceDetailConstructDefault(&next, allocator_);
    ZetBool written, again;
    uint32_t a, b, c;
    // The list has indexes 0 and 1, so a selection of 2 is a failed call and not an update without
    // effect.
    EXPECT_FALSE(DeviceSelectionDBUpdateDeviceSetMap(allocator_, DEVICE_SELECTION_DB_VIDEO, &two.v, 2, 30, 30, &written,
                                                     &next, &again, &a, &b, &c));
    ZetVector_DeviceDetailDestruct(&next);
}

// Follows one list of four devices through a first choice, a change of settings only and a change
// of the pair.
TEST_F(DeviceSelectionDb, RememberingAudioPairsAndTheirSettings) {
    Load();
    const std::string spk = "Speakers:DevId=s:DevType=S", hsSpk = "Headset:DevId=h:DevType=S";
    const std::string mic = "Webcam Mic:DevId=w:DevType=M", hsMic = "Headset:DevId=h:DevType=M";
    // The selected microphone's settings travel in its flags.
    DbDevices fresh(allocator_, {spk, hsSpk, mic, hsMic});
    ZetVector_DeviceDetail next;
    ZetVector_DeviceDetailConstructDefault(&next, allocator_);
    ZetBool written, again;
    uint32_t a, b, c;
    // Added to the flags that parsing gave, so the microphone kind stays set beside the two
    // settings.
    fresh[2]->flags |= DEVICE_DETAIL_ECHO_CANCELLATION | DEVICE_DETAIL_GAIN_CONTROL;
    ASSERT_TRUE(DeviceSelectionDBUpdateDeviceSetMap(allocator_, DEVICE_SELECTION_DB_AUDIO, &fresh.v, 30, 0, 2, &written,
                                                    &next, &again, &a, &b, &c));
    EXPECT_TRUE(written);
    // The three texts in this test show how the properties add up: both settings on give 28, gain
    // control alone 20 and echo cancellation alone 12. That makes 4 the base, 8 echo cancellation
    // and 16 gain control.
    EXPECT_EQ(Audio(), (std::vector<std::string>{spk + "," + hsSpk + "," + mic + "," + hsMic +
                                                 ";Selection=30,0,2;Dev Properties=28"}));
    // The same pair with echo cancellation off: only the setting changes.
    fresh[2]->flags = DEVICE_DETAIL_KIND_MICROPHONE | DEVICE_DETAIL_GAIN_CONTROL;
    // The outputs of the first call are used again, so each call must set both flags anew.
    ASSERT_TRUE(DeviceSelectionDBUpdateDeviceSetMap(allocator_, DEVICE_SELECTION_DB_AUDIO, &fresh.v, 30, 0, 2, &written,
                                                    &next, &again, &a, &b, &c));
    EXPECT_TRUE(written);
    // The pair is the same, so no older choice has been pushed aside that would need a second
    // pass.
    EXPECT_FALSE(again);
    EXPECT_EQ(Audio()[0], spk + "," + hsSpk + "," + mic + "," + hsMic + ";Selection=30,0,2;Dev Properties=20");
    // The headset pair, its microphone with echo cancellation on: the set moves
    // to it with that setting, and the set without the headset's speaker and
    // microphone keeps the old pair on the next pass.
    fresh[3]->flags |= DEVICE_DETAIL_ECHO_CANCELLATION;
    ASSERT_TRUE(DeviceSelectionDBUpdateDeviceSetMap(allocator_, DEVICE_SELECTION_DB_AUDIO, &fresh.v, 30, 1, 3, &written,
                                                    &next, &again, &a, &b, &c));
    EXPECT_TRUE(written);
    // The settings belong to the newly selected microphone: 4 + 8 = 12, with nothing carried over
    // from the previous one's gain control.
    EXPECT_EQ(Audio()[0], spk + "," + hsSpk + "," + mic + "," + hsMic + ";Selection=30,1,3;Dev Properties=12");
    ASSERT_TRUE(again);
    ASSERT_EQ(ZetVector_DeviceDetailSize(&next), 2u);
    // The returned indexes fit the shortened list, where the plain speakers are at 0 and the
    // webcam's microphone, index 2 before, is at 1.
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(c, 1u);
    ZetVector_DeviceDetailDestruct(&next);
}

// At the limit of 64 the database does not drop just the oldest set; it cuts back to 50 and puts
// the new one in front.
TEST_F(DeviceSelectionDb, A65thSetLeavesTheFiftyNewestAndItself) {
    Load();
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(Update(DEVICE_SELECTION_DB_VIDEO, {Cam(i), Cam(1000 + i)}, 0, 30, 30).written);
    // Every pair is unique, so nothing was merged and the store is exactly full.
    ASSERT_EQ(Video().size(), 64u);
    ASSERT_TRUE(Update(DEVICE_SELECTION_DB_VIDEO, {Cam(500), Cam(501)}, 0, 30, 30).written);
    // 50 kept and the new one make 51.
    ASSERT_EQ(Video().size(), 51u);
    EXPECT_EQ(Video()[0], Cam(500) + "," + Cam(501) + ";Selection=0,30,30");
    EXPECT_EQ(Video()[1], Cam(63) + "," + Cam(1063) + ";Selection=0,30,30");
    // Place 1 holds pair 63, so place 50 holds 63 - 49 = 14, the oldest that survives; pairs 0 to
    // 13 are gone.
    EXPECT_EQ(Video()[50], Cam(14) + "," + Cam(1014) + ";Selection=0,30,30");
}

// Seeded random updates over a small pool of devices: at most 64 sets, each
// valid when loaded again, and storing what was loaded gives the same texts.
TEST_F(DeviceSelectionDb, RandomUpdatesKeepALoadableDatabase) {
    Load();
    std::vector<std::string> cams, audio;
    for (int i = 0; i < 8; ++i)
        cams.push_back(Cam(i));
    for (int i = 0; i < 5; ++i) {
        audio.push_back("Out " + std::to_string(i) + ":DevId=d" + std::to_string(i) + ":DevType=S");
        audio.push_back("In " + std::to_string(i) + ":DevId=d" + std::to_string(i) + ":DevType=M");
    }
    // Fixed seeds make a failing run repeatable. The store is not emptied between seeds, so the
    // later ones start from the sets the earlier ones left.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        for (int step = 0; step < 400; ++step) {
            const bool video = random() % 2 == 0;
            std::vector<std::string> pool = video ? cams : audio;
            std::shuffle(pool.begin(), pool.end(), random);
            // Keeps at least two devices and at most the whole pool: 2 to 8 cameras, or 2 to 10
            // audio devices.
            pool.resize(2 + random() % (pool.size() - 1));
            if (video) {
                Pass p = Update(DEVICE_SELECTION_DB_VIDEO, pool, uint32_t(random() % pool.size()), 30, 30);
                // Follows the further passes an update asks for, but at most four, so a chain that
                // did not end could not hang the test.
                for (int pass = 0; p.again && pass < 4; ++pass)
                    p = Update(DEVICE_SELECTION_DB_VIDEO, p.next, p.camera, 30, 30);
            } else {
                // Picks one speaker and one microphone at random. The first of each kind is always
                // taken and later ones replace it half of the time, so a kind that is present
                // always gets a selection.
                uint32_t s = 30u, m = 30u;
                for (uint32_t i = 0; i < pool.size(); ++i) {
                    const bool isSpeaker = pool[i].back() == 'S';
                    if (isSpeaker && (s == 30u || random() % 2))
                        s = i;
                    if (!isSpeaker && (m == 30u || random() % 2))
                        m = i;
                }
                // The shortened pool may lack one of the kinds, and an audio set without both
                // selections is not a valid update.
                if (s == 30u || m == 30u)
                    continue;
                Pass p = Update(DEVICE_SELECTION_DB_AUDIO, pool, 30, s, m);
                for (int pass = 0; p.again && pass < 4; ++pass)
                    p = Update(DEVICE_SELECTION_DB_AUDIO, p.next, 30, p.speaker, p.microphone);
            }
            ASSERT_LE(Video().size(), 64u);
            ASSERT_LE(Audio().size(), 64u);
        }
        const std::vector<std::string> video = Video(), audioStored = Audio();
        // Makes sure that the run has left enough sets for the reload below to mean something.
        ASSERT_GT(video.size(), 3u);
        ASSERT_GT(audioStored.size(), 3u);
        DeviceSelectionListDestruct(allocator_);
        // The counts and the log are reset here, so the checks that follow see only what loading
        // does.
        store_.clears[0] = store_.clears[1] = 0;
        capture_.clear();
        Load();
        for (const ZetLogCapture::Entry &e : capture_.entries())
            EXPECT_GT(e.level, ZET_LOG_LEVEL_WARNING) << seed << " " << e.message;
        EXPECT_EQ(store_.Writes(DEVICE_SELECTION_DB_VIDEO) + store_.Writes(DEVICE_SELECTION_DB_AUDIO), 0)
            << "nothing rejected";
        // Writes the loaded sets back unchanged. Equal texts then show that loading lost or
        // altered nothing, not even the order of the sets.
        ASSERT_TRUE(DeviceSelectionStoreSelectionMapSet(DeviceSelectionDBGet(DEVICE_SELECTION_DB_VIDEO)));
        ASSERT_TRUE(DeviceSelectionStoreSelectionMapSet(DeviceSelectionDBGet(DEVICE_SELECTION_DB_AUDIO)));
        EXPECT_EQ(Video(), video);
        EXPECT_EQ(Audio(), audioStored);
    }
}

} // namespace

namespace {

// Runs the same database over the real settings store in place of the in-memory one.
class DeviceSelectionDbSettings : public AppSettingsTest {
  protected:
    // The lists go first, before the base class tears down its settings and before the allocator
    // member is destroyed.
    void TearDown() override {
        DeviceSelectionListDestruct(allocator_);
        AppSettingsTest::TearDown();
    }
    ZetTestAllocator allocator_;
};

// The video database kept in the settings store is there at the next start.
TEST_F(DeviceSelectionDbSettings, TheDatabaseOutlivesTheProcess) {
    AppConfiguration configuration;
    ASSERT_NE(AppConfigurationConstruct(&configuration, "/nonexistent-data", allocator_), nullptr);
    // The table works on this configuration object, so the object has to live for as long as the
    // database may write through it.
    DeviceSelectionStore store = DeviceSelectionStoreOfConfiguration(&configuration);
    ASSERT_TRUE(DeviceSelectionDBInitialize(allocator_, &store));
    // The ';' in the id is given raw here, which parsing a single device accepts; the stored text
    // checked below has it escaped as "%3B".
    DbDevices cameras(allocator_, {Cam(1), "Desk%2C left:DevId=cam;2:DevType=V"});
    ZetVector_DeviceDetail next;
    ZetVector_DeviceDetailConstructDefault(&next, allocator_);
    ZetBool written, again;
    uint32_t a, b, c;
    ASSERT_TRUE(DeviceSelectionDBUpdateDeviceSetMap(allocator_, DEVICE_SELECTION_DB_VIDEO, &cameras.v, 1, 30, 30,
                                                    &written, &next, &again, &a, &b, &c));
    ASSERT_TRUE(written);
    ZetVector_DeviceDetailDestruct(&next);
    // The database is dropped before the configuration it writes to, as the reverse order would
    // leave it with a dead store.
    DeviceSelectionListDestruct(allocator_);
    AppConfigurationDestruct(&configuration);

    // Building the configuration anew stands for the next start: the entry can only come from what
    // was saved.
    ASSERT_NE(AppConfigurationConstruct(&configuration, "/nonexistent-data", allocator_), nullptr);
    ASSERT_EQ(AppConfigurationGetVideoDeviceSelectionDbCount(&configuration), 1u);
    EXPECT_STREQ(AppConfigurationGetVideoDeviceSelectionDbEntry(&configuration, 0),
                 "Camera 1:DevId=cam1:DevType=V,Desk%2C left:DevId=cam%3B2:DevType=V;Selection=1,30,30");
    // Taken again from the rebuilt configuration; the earlier table belonged to the one destroyed
    // above.
    store = DeviceSelectionStoreOfConfiguration(&configuration);
    ASSERT_TRUE(DeviceSelectionDBInitialize(allocator_, &store));
    DeviceDetail chosen;
    DeviceDetailConstructDefault(&chosen, allocator_);
    // The chosen camera is found again at index 1 of the current list, and its name comes back
    // with a real comma.
    EXPECT_EQ(DeviceSelectionDBSelectVideoDevice(&cameras.v, &chosen), 1u);
    EXPECT_STREQ(ZetStringCStr(&chosen.name), "Desk, left");
    DeviceDetailDestruct(&chosen);
    DeviceSelectionListDestruct(allocator_);
    AppConfigurationDestruct(&configuration);
}

} // namespace
