// The ALSA back-end's device lists on a sound-card-free configuration: the
// system's configuration plus a "default" PCM over the null plugin. ALSA's
// own aplay -L and arecord -L are the judges of what exists.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "devices/ZetAudioAlsa.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioDeviceManager.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// The PCM names a listing tool prints (the lines that do not start with white space).
std::set<std::string> ListedBy(const std::string &command) {
    // A set, because the callers only ask whether a name is there, so neither the tool's order nor
    // a name printed twice matters.
    std::set<std::string> names;
    // popen runs the text through the shell, so a command may begin with a variable assignment, as
    // the callers' do. The tool's error output is dropped and only its listing is read.
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    char line[512];
    // If the pipe cannot be opened the loop is skipped and the set comes back empty. The caller
    // has to check for that, since an empty set otherwise looks like a system without devices.
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        std::string text(line);
        // The indented lines under a PCM name are its description, so only a line that starts in
        // the first column counts. The name is cut at the line end, because fgets keeps the
        // newline.
        if (!text.empty() && text[0] != ' ' && text[0] != '\t' && text[0] != '\n')
            names.insert(text.substr(0, text.find_first_of("\r\n")));
    }
    if (p != nullptr)
        pclose(p);
    return names;
}

// Each test gets its own ALSA configuration file, named through the environment, and a back-end
// choice that has been reset. Both are state of the whole process, so TearDown has to undo them
// for the next test.
class AlsaBackEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        config = testing::TempDir() + "zet_alsa_test." + std::to_string(getpid()) + ".conf"; // tests run side by side
        std::ofstream out(config);
        // The first line includes the system's configuration, and "!default" then replaces its
        // default PCM instead of merging with it. The hint makes the PCM show up in listings; its
        // description holds a real line break, and the two halves are expected back as the
        // device's name and manufacturer.
        out << "</usr/share/alsa/alsa.conf>\n"
               "pcm.!default {\n"
               "  type plug\n"
               "  slave.pcm \"null\"\n"
               "  hint { show on description \"Test default\nNull maker\" }\n"
               "}\n";
        // Closed here so that the text is on disk before ALSA reads the file; the stream would
        // otherwise hold it until the end of SetUp.
        out.close();
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        setenv("NORVU_AUDIO_FRAMEWORK", "", 1);
        // The reset comes after the variables are set: a back-end choice, once made, is kept, and
        // one left by an earlier test would hide the new environment.
        ZetAudioBackEndReset();
    }
    void TearDown() override {
        // The variables go first and the choice is dropped after them, so that the next choice is
        // made from a clean environment. The file goes last, when nothing names it any more.
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("NORVU_AUDIO_FRAMEWORK");
        ZetAudioBackEndReset();
        remove(config.c_str());
    }
    std::string config;
    ZetLogCapture log;
    ZetTestAllocator allocator;
};

TEST_F(AlsaBackEnd, DefaultPcmOpensSoAlsaIsChosen) {
    EXPECT_TRUE(ZetAudioDeviceManagerCoreAudioProbe());
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    EXPECT_EQ(ZetAudioBackEndGet(), ZET_AUDIO_BACK_END_ALSA);
    // The count is exactly one: the line belongs to the first choice, and asking for the back-end
    // again on the line above must not write it a second time.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ZetAudioCapturer using ALSA"), 1u);
    ZetAudioCapturerUninitialize();
}

// Compares the back-end's lists with those of ALSA's own tools in one direction only: each id must
// be known to the tool, but the tool may print names that the back-end leaves out.
TEST_F(AlsaBackEnd, EveryListedIdIsAPcmOfTheConfiguration) {
    const std::string env = "ALSA_CONFIG_PATH=" + config + " ";
    const std::set<std::string> playback = ListedBy(env + "aplay -L"), capture = ListedBy(env + "arecord -L");
    // Stops here if the tool is not installed or did not read the test's file, rather than blaming
    // the back-end for every id in the loop.
    ASSERT_TRUE(playback.count("default")) << "aplay -L does not list the test's default PCM";
    // ZET_FALSE asks for the microphones and is judged by arecord, ZET_TRUE asks for the speakers
    // and is judged by aplay. The list is built and destructed anew in each pass.
    for (ZetBool render : {ZET_FALSE, ZET_TRUE}) {
        ZetVector_ZetAudioDeviceInfo list;
        ZetVector_ZetAudioDeviceInfoConstructDefault(&list, allocator);
        ASSERT_TRUE(ZetAudioDeviceManagerCoreAudioGetDevices(render, &list));
        ASSERT_GT(ZetVector_ZetAudioDeviceInfoSize(&list), 0u);
        for (const ZetAudioDeviceInfo *e = list.begin; e != list.end; ++e) {
            const std::string id = ZetStringCStr(&e->id);
            EXPECT_TRUE((render ? playback : capture).count(id)) << id;
            // Only this entry has a description known to the test. The text before the line break
            // is the name, the text after it the manufacturer.
            if (id == "default") {
                EXPECT_STREQ(ZetStringCStr(&e->name), "Test default");
                EXPECT_STREQ(ZetStringCStr(&e->manufacturer), "Null maker");
            }
        }
        ZetVector_ZetAudioDeviceInfoDestruct(&list);
    }
}

// The manager over ALSA: "Same as system" first, following "default".
TEST_F(AlsaBackEnd, ManagerListsTheVirtualDeviceFirst) {
    ASSERT_TRUE(ZetAudioCapturerManagerInitialize());
    ZetAudioCapturerManager mics;
    ZetAudioCapturerManagerConstruct(&mics);
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&mics, nullptr, nullptr));
    // Two is the least possible: the virtual device and the physical "default" it follows. The
    // system's configuration may add more, so the number is not fixed.
    ASSERT_GE(ZetAudioCapturerManagerGetNumDevices(&mics), 2u);
    ZetAudioCapturer *virtualMic = ZetAudioCapturerManagerGetVirtualDevice(&mics);
    ASSERT_NE(virtualMic, nullptr);
    EXPECT_STREQ(ZetStringCStr(&virtualMic->name), "Same as system");
    EXPECT_STREQ(ZetStringCStr(&virtualMic->physicalId), "default");
    // The handle is stopped while the module is still up; the module goes down last.
    ZetAudioCapturerManagerStop(&mics);
    ZetAudioCapturerManagerUninitialize();
}

// Without a card there is no "Capture" element: the master volume is refused, not made up.
TEST_F(AlsaBackEnd, MasterVolumeWithoutACardIsRefused) {
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    ZetAudioCapturer capturer;
    // The id names card 7, device 0 through the plug layer, while the message expected below
    // speaks of mixer "hw:7": the mixer belongs to the card, so the prefix and the device number
    // are gone.
    ASSERT_NE(ZetAudioCapturerConstruct(&capturer, "Null", "plughw:7,0", "ALSA", nullptr, ZET_FALSE, ZET_FALSE,
                                        allocator),
              nullptr);
    // Starts at a value other than 0, so that the check below proves that the failed read wrote a
    // 0 and did not just leave the variable alone.
    uint32_t percent = 55;
    EXPECT_FALSE(ZetAudioCapturerSetMasterVolume(&capturer, 40));
    EXPECT_FALSE(ZetAudioCapturerGetMasterVolume(&capturer, &percent));
    EXPECT_EQ(percent, 0u);
    // Two warnings, one from the refused set and one from the refused get.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "No capture volume on mixer hw:7"), 2u);
    ZetAudioCapturerDestruct(&capturer);
    ZetAudioCapturerUninitialize();
}

// The polled hardware back-end on a machine without a card: a device that is
// gone fails to start with its message, and neither mixer element is found.
TEST_F(AlsaBackEnd, HardwareChoiceWithoutACard) {
    setenv("NORVU_AUDIO_FRAMEWORK", "DirectSound", 1);
    // The variable is only read when a choice is made, so the choice is dropped again after the
    // change from SetUp's value.
    ZetAudioBackEndReset();
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    ASSERT_EQ(ZetAudioBackEndGet(), ZET_AUDIO_BACK_END_HARDWARE);
    ZetAudioCapturer capturer;
    ASSERT_NE(ZetAudioCapturerConstruct(&capturer, "Gone", "hw:CARD=Gone,DEV=0", "none", nullptr, ZET_FALSE,
                                        ZET_FALSE, allocator),
              nullptr);
    // Construction above succeeds for a device that does not exist, since the device is first
    // opened here. The error names the capturer by its name, "Gone", and not by its id.
    EXPECT_FALSE(ZetAudioCapturerStart(&capturer, nullptr, 48000, 2, 16, 20, nullptr));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Direct Sound Capturer construction failed for Gone"), 1u);
    uint32_t percent = 55;
    EXPECT_FALSE(ZetAudioCapturerSetMasterVolume(&capturer, 40));
    EXPECT_FALSE(ZetAudioCapturerGetMasterVolume(&capturer, &percent));
    EXPECT_EQ(percent, 0u);
    // One message for the set and one for the get, at error level here, where the ALSA back-end
    // gives a warning with another text.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Microphone not found."), 2u);
    ZetAudioCapturerDestruct(&capturer);
    ZetAudioCapturerUninitialize();
}

// ALSA's own complaints go into the log, not onto the user's terminal.
TEST_F(AlsaBackEnd, LibraryMessagesGoToTheLogNotStderr) {
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    // Capturing begins after the initialization, so that only the output of the open call below is
    // judged.
    testing::internal::CaptureStderr();
    snd_pcm_t *pcm = nullptr;
    // Calls the library directly, past the back-end, with a name that no configuration defines.
    // ALSA reports failure as a negative number and also prints a complaint, which is what this
    // test follows.
    EXPECT_LT(snd_pcm_open(&pcm, "zet_no_such_pcm", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    size_t found = 0;
    // A line counts if it begins with the prefix, which is what rfind with position 0 tests, and
    // also names the PCM. Other complaints of the library about the same open do not disturb the
    // count.
    for (const std::string &line : log.lines())
        found += line.rfind("DEBUG|ZetAudioCommonCoreAudio|ALSA lib ", 0) == 0 &&
                 line.find("Unknown PCM zet_no_such_pcm") != std::string::npos;
    EXPECT_EQ(found, 1u);
    ZetAudioCapturerUninitialize();
}

} // namespace
