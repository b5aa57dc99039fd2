// The microphone and speaker managers over the synthetic back-end, whose
// device lists and defaults the tests change; the detector thread runs one
// period per manual step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetDeviceManager.h"

namespace {

// Writes down each report of the microphone manager as text, so that a test can compare content
// and order at once. In the expected texts 0 is a device added, 1 one removed and 2 a switch of
// the virtual device.
struct MicEvents {
    std::vector<std::string> seen; // "event:name:physical id"
    // The number of notifications to send from within a switch report; 0 leaves the recorder
    // passive.
    int notifyOnSwitch = 0;

    static void Take(ZetAudioCapturerManager *, uint32_t event, ZetAudioCapturer *capturer, void *userData) {
        auto *self = static_cast<MicEvents *>(userData);
        // Name and id are copied into the text during the report, so the record does not depend on
        // the device afterwards.
        self->seen.push_back(std::to_string(event) + ":" + ZetStringCStr(&capturer->name) + ":" +
                             ZetStringCStr(&capturer->physicalId));
        // Runs inside the refresh that made the report, so these notifications arrive while that
        // refresh is still going on.
        if (event == ZET_AUDIO_DEVICE_VIRTUAL_SWITCHED)
            for (int i = 0; i < self->notifyOnSwitch; ++i)
                ZetAudioDeviceManagerNotify();
    }
};

// The speaker counterpart, with the event and the name only.
struct SpeakerEvents {
    std::vector<std::string> seen;
    static void Take(ZetAudioPlaybackManager *, uint32_t event, ZetAudioPlaybackDevice *device, void *userData) {
        static_cast<SpeakerEvents *>(userData)->seen.push_back(std::to_string(event) + ":" +
                                                               ZetStringCStr(&device->name));
    }
};

void SetMicrophones(const std::vector<const char *> &names, const std::vector<const char *> &ids,
                    const char *defaultId) {
    // The count is taken from ids, so names must have at least as many entries. Empty lists with a
    // null default stand for a machine without microphones.
    ZetAudioFakeSetDevices(ZET_FALSE, names.data(), ids.data(), (uint32_t)ids.size(), defaultId);
}

// Two microphones with "a" as the default and one speaker, with both manager modules up. The
// microphone handle is constructed but not started, because the tests differ in when and how they
// start it.
class AudioManagers : public AudioDeviceFixture {
  protected:
    void SetUp() override {
        AudioDeviceFixture::SetUp();
        // The lists are in place before the managers are initialized, so that their first look
        // finds these devices.
        SetMicrophones({"Mic A", "Mic B"}, {"a", "b"}, "a");
        const char *speaker[] = {"Speaker"};
        const char *speakerId[] = {"s"};
        ZetAudioFakeSetDevices(ZET_TRUE, speaker, speakerId, 1, "s");
        ASSERT_TRUE(ZetAudioCapturerManagerInitialize());
        ASSERT_TRUE(ZetAudioPlaybackManagerInitialize());
        ZetAudioCapturerManagerConstruct(&mics);
    }
    void TearDown() override {
        // The handle is stopped and destructed while the modules are up. Tests may leave it
        // started, and the stop reports to events, which still exists here.
        ZetAudioCapturerManagerStop(&mics);
        ZetAudioCapturerManagerDestruct(&mics);
        ZetAudioPlaybackManagerUninitialize();
        ZetAudioCapturerManagerUninitialize();
        AudioDeviceFixture::TearDown();
    }
    // One detector period after a notification.
    void Changed() {
        // The notification only marks that a refresh is wanted; the detector thread does it in the
        // period that the step lets it run. When Changed returns, the reports have been recorded.
        ZetAudioDeviceManagerNotify();
        ASSERT_TRUE(ZetAudioDeviceManagerDetectorStep(1));
    }

    ZetAudioCapturerManager mics;
    MicEvents events;
};

TEST_F(AudioManagers, NewHandleHearsSameAsSystemThenEveryMicrophone) {
    ASSERT_TRUE(ZetAudioCapturerManagerStartWithDefaults(&mics, MicEvents::Take, &events));
    // The virtual device comes first and already carries the physical id of the default, "a". The
    // handles' lists keep the same order, so index 0 is virtual and the physical ones start at 1.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"0:Same as system:a", "0:Mic A:a", "0:Mic B:b"}));
    ASSERT_EQ(ZetAudioCapturerManagerGetNumDevices(&mics), 3u);
    EXPECT_EQ(ZetAudioCapturerManagerGetVirtualDevice(&mics), ZetAudioCapturerManagerGetDeviceAt(&mics, 0));
    EXPECT_EQ(ZetAudioCapturerManagerGetDefaultDevice(&mics), ZetAudioCapturerManagerGetDeviceAt(&mics, 1));
    // An index just past the three devices gives null and not an error.
    EXPECT_EQ(ZetAudioCapturerManagerGetDeviceAt(&mics, 3), nullptr);
}

TEST_F(AudioManagers, UnpluggingTheOnlyMicrophoneRemovesItThenSameAsSystem) {
    SetMicrophones({"Mic A"}, {"a"}, "a");
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    events.seen.clear();
    SetMicrophones({}, {}, nullptr);
    Changed();
    // The order is the reverse of the arrival: the physical device goes first and the virtual one
    // last, since it has nothing left to follow. It still reports the id "a" it followed.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"1:Mic A:a", "1:Same as system:a"}));
    EXPECT_EQ(ZetAudioCapturerManagerGetNumDevices(&mics), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Audio Capturer Device removed: Mic A (a)"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Virtual Audio Capturer removed: Same as system (physical id a)"), 1u);
}

TEST_F(AudioManagers, NewDefaultSwitchesTheVirtualDeviceOnce) {
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    events.seen.clear();
    // The same two microphones, with only the default moved, so no device is added or removed.
    SetMicrophones({"Mic A", "Mic B"}, {"a", "b"}, "b");
    Changed();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"2:Same as system:b"}));
    // A refresh that finds nothing changed reports nothing, so the count stays at one.
    Changed();
    EXPECT_EQ(events.seen.size(), 1u);
}

TEST_F(AudioManagers, StoppingOneHandleReportsOnlyToIt) {
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    ZetAudioCapturerManager other;
    ZetAudioCapturerManagerConstruct(&other);
    MicEvents otherEvents;
    // The second handle gets the full list of additions for itself, though the devices are already
    // known through the first.
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&other, MicEvents::Take, &otherEvents));
    events.seen.clear();
    // Stopping takes back what the start reported, in reverse order, as removals to this handle
    // alone. The first handle stays started and keeps its three devices.
    ZetAudioCapturerManagerStop(&other);
    EXPECT_EQ(otherEvents.seen, (std::vector<std::string>{"0:Same as system:a", "0:Mic A:a", "0:Mic B:b",
                                                          "1:Mic B:b", "1:Mic A:a", "1:Same as system:a"}));
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(ZetAudioCapturerManagerGetNumDevices(&mics), 3u);
    EXPECT_EQ(ZetAudioCapturerManagerGetNumDevices(&other), 0u);
}

// Another thread of a handle's user may still read a device it looked up just
// before the removal report: removed devices keep their state until the last
// handle stops (AddressSanitizer judges the reads), and one that comes back is
// a new device, so that the user can tell it was lost.
TEST_F(AudioManagers, RemovedDevicesStayReadableUntilTheLastHandleStops) {
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    ZetAudioPlaybackManager speakers;
    ZetAudioPlaybackManagerConstruct(&speakers);
    ASSERT_TRUE(ZetAudioPlaybackManagerStart(&speakers, nullptr, nullptr));
    // Looked up before the removal, as another thread would have done. These pointers are used
    // again after the devices have left the lists.
    ZetAudioCapturer *sameAsSystem = ZetAudioCapturerManagerGetDeviceAt(&mics, 0);
    ZetAudioCapturer *micB = ZetAudioCapturerManagerGetDeviceAt(&mics, 2);
    ZetAudioPlaybackDevice *speaker = ZetAudioPlaybackManagerGetDeviceAt(&speakers, 1);
    ASSERT_TRUE(sameAsSystem != nullptr && micB != nullptr && speaker != nullptr);
    // Gives the device a state of its own, so that the read after the removal shows that it was
    // kept and not set back to a default.
    ASSERT_TRUE(ZetAudioCapturerSetMasterVolume(micB, 37));
    events.seen.clear();
    SetMicrophones({}, {}, nullptr);
    ZetAudioFakeSetDevices(ZET_TRUE, nullptr, nullptr, 0, nullptr);
    Changed();
    ASSERT_EQ(events.seen, (std::vector<std::string>{"1:Mic A:a", "1:Mic B:b", "1:Same as system:a"}));
    // Both lists are empty, the virtual devices included, while the pointers from above are still
    // held.
    ASSERT_EQ(ZetAudioCapturerManagerGetNumDevices(&mics) + ZetAudioPlaybackManagerGetNumDevices(&speakers), 0u);

    struct Read {
        const ZetString *name;
        const char *expected;
    };
    for (const Read &r : {Read{ZetAudioCapturerGetName(sameAsSystem), "Same as system"},
                          Read{ZetAudioCapturerGetName(micB), "Mic B"},
                          Read{ZetAudioPlaybackDeviceGetName(speaker), "Speaker"}})
        EXPECT_STREQ(ZetStringCStr(r.name), r.expected);
    uint32_t volume = 0;
    ASSERT_TRUE(ZetAudioCapturerGetMasterVolume(micB, &volume));
    EXPECT_EQ(volume, 37u);

    SetMicrophones({"Mic B"}, {"b"}, "b");
    // A microphone with the same name and id comes back. It must be another object than micB,
    // although micB can still be read.
    Changed();
    ASSERT_EQ(ZetAudioCapturerManagerGetNumDevices(&mics), 2u);
    EXPECT_NE(ZetAudioCapturerManagerGetDeviceAt(&mics, 1), micB);
    EXPECT_STREQ(ZetStringCStr(&micB->id), "b");
    // Stops the speaker handle only; the microphone handle is stopped in TearDown, so micB stays
    // readable up to the end of the test.
    ZetAudioPlaybackManagerStop(&speakers);
    ZetAudioPlaybackManagerDestruct(&speakers);
}

// Notifications that arrive while a refresh runs (here from its own report) are one more refresh, not more.
TEST_F(AudioManagers, BurstDuringARefreshCostsOneMoreRefresh) {
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    events.notifyOnSwitch = 5;
    // The counter runs on from earlier refreshes, the handle's start included, so only the
    // difference is judged.
    const uint32_t before = ZetAudioDeviceManagerDetectorRefreshes();
    SetMicrophones({"Mic A", "Mic B"}, {"a", "b"}, "b");
    // The first refresh: the new default causes a switch report, and that report sends the five
    // notifications.
    Changed();
    // Three more periods would leave room for three refreshes, but the five notifications were
    // merged into one. With the first that makes two.
    ASSERT_TRUE(ZetAudioDeviceManagerDetectorStep(3));
    EXPECT_EQ(ZetAudioDeviceManagerDetectorRefreshes() - before, 2u);
}

// Devices without a default to follow: the physical ones alone, and a new default changes nothing.
TEST_F(AudioManagers, HardwareChoiceHasNoVirtualDeviceAndNoSwitch) {
    // Set before the start, because the first list already depends on it.
    ZetAudioFakeSetStandsForHardware(ZET_TRUE);
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"0:Mic A:a", "0:Mic B:b"}));
    EXPECT_EQ(ZetAudioCapturerManagerGetVirtualDevice(&mics), nullptr);
    SetMicrophones({"Mic A", "Mic B"}, {"a", "b"}, "b");
    // The default moves from "a" to "b" while both stay. Without a virtual device nobody follows
    // it, so the record gets no entry; the only later one is the removal of "Mic A".
    Changed();
    SetMicrophones({"Mic B"}, {"b"}, "b");
    Changed();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"0:Mic A:a", "0:Mic B:b", "1:Mic A:a"}));
}

// A change of the hardware devices is read 500 ms and 1.5 s after it, and
// no more; a second change moves both refreshes after itself.
TEST_F(AudioManagers, HardwareChangesAreReadAfterTheDevicesSettle) {
    ZetAudioFakeSetStandsForHardware(ZET_TRUE);
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, MicEvents::Take, &events));
    events.seen.clear();
    const ZetTime ms = 1000000;
    const uint32_t before = ZetAudioDeviceManagerDetectorRefreshes();
    SetMicrophones({"Mic A", "Mic B", "Mic C"}, {"a", "b", "c"}, "a");
    ZetAudioDeviceManagerDevicesChanged();
    // One row: how far the clock moves, which list the device side then has, and what must be true
    // after one detector period. refreshes and seen are totals since the change, not what the row
    // adds.
    struct Step {
        ZetTime advance;
        const char *microphones; // the list from this step on, or null
        uint32_t refreshes;
        std::vector<std::string> seen;
    };
    // The rows stand at 0, 499, 500, 1499, 1500 and 11500 ms after the change. "Mic C" goes at
    // 1499 ms, after the first refresh, and is only missed by the second at 1500 ms. The last row
    // removes "Mic B" without an announcement, and so it stays unnoticed.
    const Step steps[] = {
        {0, nullptr, 0, {}},
        {499 * ms, nullptr, 0, {}},
        {1 * ms, nullptr, 1, {"0:Mic C:c"}},
        {999 * ms, "ab", 1, {"0:Mic C:c"}},
        {1 * ms, nullptr, 2, {"0:Mic C:c", "1:Mic C:c"}},
        {10000 * ms, "a", 2, {"0:Mic C:c", "1:Mic C:c"}},
    };
    for (const Step &step : steps) {
        clock.set(clock.now() + step.advance);
        if (step.microphones != nullptr && std::string(step.microphones) == "ab")
            SetMicrophones({"Mic A", "Mic B"}, {"a", "b"}, "a");
        if (step.microphones != nullptr && std::string(step.microphones) == "a")
            SetMicrophones({"Mic A"}, {"a"}, "a");
        // One period per row, whether a refresh is due or not, so a refresh that comes too early
        // shows up in its row.
        ASSERT_TRUE(ZetAudioDeviceManagerDetectorStep(1));
        EXPECT_EQ(ZetAudioDeviceManagerDetectorRefreshes() - before, step.refreshes) << step.advance / ms;
        EXPECT_EQ(events.seen, step.seen) << step.advance / ms;
    }
    // A second change, and a third 300 ms later: the first refresh is 500 ms after the third.
    ZetAudioDeviceManagerDevicesChanged();
    clock.set(clock.now() + 300 * ms);
    ZetAudioDeviceManagerDevicesChanged();
    // Now 799 ms after the second change and 499 ms after the third. A refresh still timed from
    // the second would have run by now, so the unchanged count shows that it was moved.
    clock.set(clock.now() + 499 * ms);
    ASSERT_TRUE(ZetAudioDeviceManagerDetectorStep(1));
    EXPECT_EQ(ZetAudioDeviceManagerDetectorRefreshes() - before, 2u);
    clock.set(clock.now() + 1 * ms);
    ASSERT_TRUE(ZetAudioDeviceManagerDetectorStep(1));
    EXPECT_EQ(ZetAudioDeviceManagerDetectorRefreshes() - before, 3u);
    // The refresh finally sees the list set in the last row of the table, where "Mic B" was
    // already gone.
    EXPECT_EQ(events.seen.back(), "1:Mic B:b");
}

TEST_F(AudioManagers, SpeakerManagerIsTheTwin) {
    ZetAudioPlaybackManager speakers;
    ZetAudioPlaybackManagerConstruct(&speakers);
    SpeakerEvents seen;
    ASSERT_TRUE(ZetAudioPlaybackManagerStart(&speakers, SpeakerEvents::Take, &seen));
    // The same order as for the microphones: the virtual speaker first, then the physical one.
    EXPECT_EQ(seen.seen, (std::vector<std::string>{"0:Same as system", "0:Speaker"}));
    ZetAudioPlaybackDevice *virtualSpeaker = ZetAudioPlaybackManagerGetVirtualDevice(&speakers);
    ASSERT_NE(virtualSpeaker, nullptr);
    EXPECT_STREQ(ZetStringCStr(&virtualSpeaker->physicalId), "s");
    ZetAudioPlaybackManagerStop(&speakers);
    // Here too the virtual device is the last to be taken back when the handle stops.
    EXPECT_EQ(seen.seen.back(), "1:Same as system");
    ZetAudioPlaybackManagerDestruct(&speakers);
}

using DeviceManagerModule = AudioDeviceFixture;

// The device-manager module alone brings both lists up.
TEST_F(DeviceManagerModule, BringsUpBothAudioManagers) {
    SetMicrophones({"Mic A"}, {"a"}, "a");
    const char *speaker[] = {"Speaker"};
    const char *speakerId[] = {"s"};
    ZetAudioFakeSetDevices(ZET_TRUE, speaker, speakerId, 1, "s");
    // This one call takes the place of the two manager initializations in the other fixture. The
    // lists are set before it, as they are there.
    ASSERT_TRUE(ZetDeviceManagerInitialize());
    ZetAudioCapturerManager mics;
    ZetAudioCapturerManagerConstruct(&mics);
    ZetAudioPlaybackManager speakers;
    ZetAudioPlaybackManagerConstruct(&speakers);
    MicEvents micEvents;
    SpeakerEvents speakerEvents;
    ASSERT_TRUE(ZetAudioCapturerManagerStartWithDefaults(&mics, MicEvents::Take, &micEvents));
    ASSERT_TRUE(ZetAudioPlaybackManagerStart(&speakers, SpeakerEvents::Take, &speakerEvents));
    // Both handles report their devices right at the start, without a detector step.
    EXPECT_EQ(micEvents.seen, (std::vector<std::string>{"0:Same as system:a", "0:Mic A:a"}));
    EXPECT_EQ(speakerEvents.seen, (std::vector<std::string>{"0:Same as system", "0:Speaker"}));
    // Both handles are stopped and destructed before the module that serves them goes down.
    ZetAudioPlaybackManagerStop(&speakers);
    ZetAudioCapturerManagerStop(&mics);
    ZetAudioPlaybackManagerDestruct(&speakers);
    ZetAudioCapturerManagerDestruct(&mics);
    ZetDeviceManagerUninitialize();
}

} // namespace
