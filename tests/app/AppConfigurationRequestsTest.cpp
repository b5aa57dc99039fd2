// The configuration requests on a started logic with recording fakes and its
// own settings store: the record's sizes, a get set back unchanged, the
// result mask with the store made unwritable, the proxy rules and the manager
// connection they reset, the guest's texts, the private in-events and the
// extended record, and two sets racing.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppSettingsFixture.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppSignIn.h"
#include "app/NorvuClientSoap.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetProxyDiscovery.h"

namespace config_requests_test {

// Whole configuration records go through AppLogicOnRequest and AppLogicOnGuiEvent, and the outcome
// is read from the result mask, the store and what the fakes recorded. A typical test fills the
// store, reads a record with Get, edits fields, clears the recordings with Forget and sends the
// record back with Set. A set may post further work to the event thread, so Set ends with Sync,
// which sends a barrier event through the same queue and waits for it. The event thread and the
// test share the barrier count and the recorded out-events, both guarded by lock_.
constexpr uint32_t kBarrier = 999998;
// The current device index a get reports when there are no devices; it differs from 0, so writing
// 0 into the record counts as a change.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Joins the settings fixture with a started logic. The logic reaches the store through
// signIn.configuration, so store_ has to outlive the running logic.
class ConfigurationRequests : public AppSettingsTest {
  protected:
    // The order matters: the store is built before the logic starts, and the replaced handlers and
    // the sign-in pointers are set once it has started. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        AppSettingsTest::SetUp();
        AppLogicHarness::ResetFakes();
        ASSERT_TRUE(AppWpadInitialize());
        ASSERT_NE(AppConfigurationConstruct(&store_, "/nonexistent-data", allocator_), nullptr);
        constructed_ = true;
        ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
        // A copy of the default table, so that only the GUI entry is replaced and the shared table
        // stays as it is for other logics.
        handlers_ = *AppLogicGetDefaultHandlers();
        // The lambda captures nothing, because the table holds plain function pointers; it finds
        // the fixture through handlersContext. A barrier is counted here, and other GUI events go
        // on to the real sign-in handling.
        handlers_.source[APP_EVENT_SOURCE_GUI] = [](AppLogic *logic, AppLogicEvent *event) {
            auto *me = static_cast<ConfigurationRequests *>(logic->handlersContext);
            if (event->type != kBarrier)
                return AppSignInOnGuiSource(logic, event);
            std::lock_guard<std::mutex> guard(me->lock_);
            ++me->barriers_;
            me->changed_.notify_all();
        };
        // Set before the table is installed, since the replaced handler uses the context without
        // testing it for null.
        logic_.handlersContext = this;
        logic_.handlers = &handlers_;
        logic_.signIn.configuration = &store_;
        logic_.signIn.hooks = &hooks_;
    }
    // The logic stops first, because its sign-in still points at store_. The SOAP connection path
    // is set without any object, so it outlives the test and is reset here to keep it from the
    // next one.
    void TearDown() override {
        harness_.Stop();
        if (constructed_)
            AppConfigurationDestruct(&store_);
        NorvuClientSoapResetConnectionPath();
        AppWpadUninitialize();
        AppSettingsTest::TearDown();
    }

    // Copies the bytes, so that out_ can be read long after the call has returned. It takes lock_
    // because out-events can arrive while the test thread is reading the list.
    static void Out(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<ConfigurationRequests *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> guard(me->lock_);
        me->out_.push_back({event, std::vector<uint8_t>(p, p + size)});
    }
    // Waits until every event posted before has been handled.
    void Sync() {
        // The target is taken before the barrier is posted. With four barriers handled it is 5; if
        // the post came first, the handler could count the fifth before the read, and the wait
        // would be for a sixth that never comes.
        int target;
        {
            std::lock_guard<std::mutex> guard(lock_);
            target = barriers_ + 1;
        }
        ASSERT_TRUE(AppLogicOnGuiEvent(kBarrier, nullptr, 0, &logic_));
        std::unique_lock<std::mutex> guard(lock_);
        // The condition is tested before sleeping, so a barrier handled ahead of this line is not
        // missed. The 30 seconds turn a stuck event thread into a failure; the ASSERT leaves only
        // Sync, not the calling test.
        ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(30), [&] { return barriers_ >= target; }));
    }
    // The record is filled with 0x5a first, so a field that the request left unwritten shows up as
    // rubbish and not as a believable zero or empty text.
    NorvuClientConfiguration Get() {
        NorvuClientConfiguration r;
        memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_CONFIGURATION, &r, sizeof r), 0);
        return r;
    }
    // Takes a pointer because the request may correct the record in place, as it does with
    // proxySettings. The mask is 0 when nothing failed. The Sync lets work posted by the set
    // finish before a test counts starts or log lines.
    int32_t Set(NorvuClientConfiguration *r) {
        const int32_t mask = AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_CONFIGURATION, r, sizeof *r);
        Sync();
        return mask;
    }
    // Connection starts recorded since the last reset of the fakes. The tests read 1 as a
    // reconnect to the manager and 0 as a link left alone.
    size_t Starts() {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        return AppLogicHarness::fakes().starts.size();
    }
    // Gives the next step a clean count. Call it when no posted work is outstanding, or a late
    // start would be counted for the wrong step.
    void Forget() {
        AppLogicHarness::ResetFakes();
        log_.clear();
    }
    // Every file of the registry stand-in, by path.
    std::map<std::string, std::string> Files() const {
        // Keyed by path, so two snapshots compare equal whatever order the folder is walked in.
        // The contents are compared byte for byte, so even a line that merely moved within a file
        // counts as a difference.
        std::map<std::string, std::string> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root_))
            if (e.is_regular_file())
                files[e.path().string()] = ReadText(e.path().string());
        return files;
    }
    // The values file becomes a folder: every write of the store fails.
    void Unwritable() {
        // Keeps the text for Writable. The inner folder makes the new one non-empty, so a plain
        // remove of it fails as well.
        values_ = ReadText(KeyFolder() + "/values");
        std::filesystem::remove(KeyFolder() + "/values");
        std::filesystem::create_directories(KeyFolder() + "/values/blocked");
    }
    // Only to be called after Unwritable: it writes back values_, which is empty until then. The
    // folder is not empty, so it takes remove_all to get rid of it.
    void Writable() {
        std::filesystem::remove_all(KeyFolder() + "/values");
        WriteText(KeyFolder() + "/values", values_);
    }
    // Fills in a complete sign-in with a web proxy. The ringtone's place at the end matters to the
    // test that compares files: a set rewrites the ringtone even when it is unchanged, and the
    // last line then lands where it was.
    void StoreSignIn() {
        ASSERT_TRUE(AppConfigurationSetUserID(&store_, "ann"));
        ASSERT_TRUE(AppConfigurationSetPassword(&store_, "stored-secret"));
        ASSERT_TRUE(AppConfigurationSetServerAddress(&store_, "nm.example"));
        ASSERT_TRUE(AppConfigurationSetServerPort(&store_, "17992"));
        ASSERT_TRUE(AppConfigurationSetPortalAddress(&store_, "https://portal.example/"));
        ASSERT_TRUE(AppConfigurationSetWebProxyAddress(&store_, "proxy.example"));
        ASSERT_TRUE(AppConfigurationSetWebProxyPort(&store_, "3128"));
        ASSERT_TRUE(AppConfigurationSetWebProxyUsername(&store_, "pu"));
        ASSERT_TRUE(AppConfigurationSetWebProxyPassword(&store_, "proxy-secret"));
        ASSERT_TRUE(AppConfigurationSetNorvuManagerId(&store_, "nm-1"));
        // Last: a rewritten value moves to the end of its key's file.
        ASSERT_TRUE(AppConfigurationSetRingtoneDeviceName(&store_, "Ring"));
    }

    // Declared ahead of the store and the logic, so it is destroyed after them; both are given it
    // at construction.
    ZetTestAllocator allocator_;
    AppConfiguration store_{};
    // True once the store has been built, so that TearDown does not destruct one that SetUp never
    // finished.
    bool constructed_ = false;
    AppLogic logic_{};
    AppLogicHarness harness_;
    AppLogicHandlers handlers_{};
    AppSignInHooks hooks_{};
    // Guards out_ and barriers_, which the test thread reads while the logic may be writing them.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out_;
    // Barriers handled so far. It only grows, which is why Sync can wait for at least its target.
    int barriers_ = 0;
    std::string values_;
};

TEST_F(ConfigurationRequests, WrongSizesAreRefusedUntouched) {
    // One byte longer than the record, so that the largest size tried, 15101, still has real
    // memory behind it.
    std::vector<uint8_t> bytes(sizeof(NorvuClientConfiguration) + 1, 0x77);
    for (uint32_t request : {NORVU_CLIENT_REQUEST_GET_CONFIGURATION, NORVU_CLIENT_REQUEST_SET_CONFIGURATION}) {
        // Nothing at all, one byte short and one byte over: only the exact 15100 is taken, and the
        // others answer 2.
        for (uint32_t size : {0u, 15099u, 15101u}) {
            EXPECT_EQ(AppLogicOnRequest(&logic_, request, bytes.data(), size), 2) << request << " " << size;
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x77), (long)bytes.size());
        }
    }
    // The extended pair needs exactly its record in the envelope.
    std::vector<uint8_t> extended(sizeof(NorvuClientConfigurationEx), 0x77);
    for (uint32_t type : {NORVU_CLIENT_PRIVATE_REQUEST_GET_CONFIGURATION_EX,
                          NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX}) {
        // The size is one byte short of the extended record's 26800. The private request answers 0
        // even so, which leaves the untouched bytes and the store as the only signs of the
        // refusal.
        NorvuClientPrivateRequest envelope{type, (uint64_t)(uintptr_t)extended.data(), 26799, 0};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope), 0);
        EXPECT_EQ(std::count(extended.begin(), extended.end(), 0x77), (long)extended.size());
    }
    // 0x77 is the letter w, so a set that had slipped through would have left a user name made of
    // them.
    EXPECT_EQ(AppConfigurationGetUserID(&store_), std::string(""));
}

TEST_F(ConfigurationRequests, GetSetBackChangesNothingButTheRingtoneAndKeepsSecretsInside) {
    StoreSignIn();
    NorvuClientConfiguration r = Get();
    EXPECT_STREQ(r.userID, "ann");
    EXPECT_STREQ(r.serverAddress, "nm.example");
    EXPECT_STREQ(r.serverPort, "17992");
    EXPECT_STREQ(r.webProxyAddress, "proxy.example");
    EXPECT_STREQ(r.webProxyUsername, "pu");
    EXPECT_STREQ(r.ringtoneDeviceName, "Ring");
    // Stored secrets never leave the store.
    EXPECT_STREQ(r.password, "");
    EXPECT_STREQ(r.webProxyPassword, "");
    const std::map<std::string, std::string> before = Files();
    Forget();
    // The record carries empty passwords, because the get blanked them. An empty one must
    // therefore mean "keep what is stored", or each get and set back would wipe the secrets.
    EXPECT_EQ(Set(&r), 0);
    EXPECT_EQ(Files(), before);
    EXPECT_STREQ(AppConfigurationGetPassword(&store_), "stored-secret");
    EXPECT_STREQ(AppConfigurationGetWebProxyPassword(&store_), "proxy-secret");
    EXPECT_EQ(Starts(), 0u);
    // The ringtone is written whatever it was.
    strcpy(r.ringtoneDeviceName, "Other Ring");
    EXPECT_EQ(Set(&r), 0);
    EXPECT_STREQ(AppConfigurationGetRingtoneDeviceName(&store_), "Other Ring");
    // A new password is taken, and is a change of the sign-in.
    strcpy(r.password, "new-secret");
    EXPECT_EQ(Set(&r), 0);
    EXPECT_STREQ(AppConfigurationGetPassword(&store_), "new-secret");
    // Counted since the Forget above, so the set back and the ringtone change together added no
    // start and the password added one.
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(ConfigurationRequests, EachFailureSetsItsBit) {
    StoreSignIn();
    struct Row {
        const char *field;
        std::function<void(NorvuClientConfiguration &)> change;
        bool unwritable; // the store refuses every write
        uint32_t mask;
    };
    // Each row changes one field and expects the exact mask, so a bit from another field fails the
    // row too. The first rows fail because the store cannot write; the later ones test the value
    // itself, with 54 and policy 2 as accepted neighbours of refused values.
    const Row rows[] = {
        {"userID", [](auto &r) { strcpy(r.userID, "bob"); }, true, 512},
        {"password", [](auto &r) { strcpy(r.password, "pw"); }, true, 1024},
        {"serverAddress", [](auto &r) { strcpy(r.serverAddress, "nm2.example"); }, true, 2048},
        {"serverPort", [](auto &r) { strcpy(r.serverPort, "443"); }, true, 4096},
        {"mediaLowPort", [](auto &r) { r.mediaLowPort += 10; }, true, 0x2000},
        {"mediaHighPort", [](auto &r) { r.mediaHighPort += 10; }, true, 0x4000},
        {"enableLogging", [](auto &r) { r.enableLogging = !r.enableLogging; }, true, 0x8000},
        {"enableAutoAnswer", [](auto &r) { r.enableAutoAnswer = !r.enableAutoAnswer; }, true, 0x10000},
        {"enableEntryTone", [](auto &r) { r.enableEntryTone = !r.enableEntryTone; }, true, 0x80000},
        // Not reported: the store logs it.
        {"portalAddress", [](auto &r) { strcpy(r.portalAddress, "https://p2.example/"); }, true, 0},
        // Without devices every index is at the count.
        {"currentMicrophone", [](auto &r) { r.currentMicrophone = 0; }, false, 8},
        {"currentSpeaker", [](auto &r) { r.currentSpeaker = 0; }, false, 32},
        {"currentCamera", [](auto &r) { r.currentCamera = 0; }, false, 128},
        {"videoPreferences 4", [](auto &r) { r.videoPreferences = 4; }, false, 0x100000},
        {"videoPreferences 54", [](auto &r) { r.videoPreferences = 54; }, false, 0},
        {"selfViewLoopbackPolicy 3", [](auto &r) { r.selfViewLoopbackPolicy = 3; }, false, 0x200000},
        {"selfViewLoopbackPolicy 2", [](auto &r) { r.selfViewLoopbackPolicy = 2; }, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.field);
        NorvuClientConfiguration r = Get();
        const NorvuClientConfiguration before = r;
        // The device rows need this: index 0 is then a change, and with a count of 0 it is also
        // out of range.
        EXPECT_EQ(r.currentMicrophone, kNone);
        row.change(r);
        // The file is blocked only after the get and the edit. Set includes Sync, so posted work
        // has been handled too before Writable puts the file back.
        if (row.unwritable)
            Unwritable();
        EXPECT_EQ((uint32_t)Set(&r), row.mask);
        if (row.unwritable)
            Writable();
        // A refused video preference or policy keeps the stored one.
        const NorvuClientConfiguration after = Get();
        if (row.mask == 0x100000) {
            EXPECT_EQ(after.videoPreferences, before.videoPreferences);
        }
        if (row.mask == 0x200000) {
            EXPECT_EQ(after.selfViewLoopbackPolicy, before.selfViewLoopbackPolicy);
        }
        // Only the accepted rows, 54 and policy 2, come here; the portal row also has mask 0, but
        // its write failed. Bytes that a get leaves alone hold 0x5a in both records, so the whole
        // record can be compared.
        if (row.mask == 0 && !row.unwritable) {
            EXPECT_EQ(memcmp(&after, &r, sizeof r), 0);
        }
    }
}

TEST_F(ConfigurationRequests, ProxyChangesResetWhatDependsOnThem) {
    StoreSignIn();
    // The answer itself is thrown away; the result alone tells whether cached proxy credentials
    // are still there.
    const auto credentialsKept = [] {
        AppWpadWebProxy answer{};
        return AppWpadGetWebProxyUsernamePassword(&answer) != ZET_FALSE;
    };
    // Plants credentials and a connection path of 2, so that a reset shows as their loss, then
    // clears the recordings so that only the next set is counted.
    const auto arm = [&] {
        AppWpadSetWebProxyUsernamePassword("cached", "cached-pw");
        NorvuClientSoapSetConnectionPath(2);
        Forget();
    };
    // Without automatic discovery a new address is only written.
    NorvuClientConfiguration r = Get();
    // Bit 0x20 is automatic discovery. The first part only means something while it is off.
    ASSERT_EQ(r.proxySettings & 0x20u, 0u);
    arm();
    strcpy(r.webProxyAddress, "proxy2.example");
    EXPECT_EQ(Set(&r), 0);
    EXPECT_STREQ(AppConfigurationGetWebProxyAddress(&store_), "proxy2.example");
    EXPECT_TRUE(credentialsKept());
    EXPECT_EQ(NorvuClientSoapGetConnectionPath(), 2u);
    EXPECT_EQ(Starts(), 0u);

    // Switching discovery on is itself a reset; with it, a new address resets too.
    r.proxySettings |= 0x20;
    // Not armed beforehand, as this set causes a reset of its own. Arming afterwards leaves the
    // address as the only cause in the next step.
    EXPECT_EQ(Set(&r), 0);
    arm();
    strcpy(r.webProxyAddress, "proxy3.example");
    EXPECT_EQ(Set(&r), 0);
    EXPECT_FALSE(credentialsKept());
    EXPECT_EQ(NorvuClientSoapGetConnectionPath(), 0u);
    EXPECT_EQ(Starts(), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "NorvuManager connection path reset"), 1u);

    // During a call the link stays and only the path choice starts over.
    logic_.state = APP_STATE_JOINED;
    logic_.signIn.preferredPath = 2;
    arm();
    strcpy(r.webProxyAddress, "proxy4.example");
    EXPECT_EQ(Set(&r), 0);
    EXPECT_EQ(Starts(), 0u);
    EXPECT_EQ(logic_.signIn.preferredPath, 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "NorvuManager connection path choice reset"), 1u);
    logic_.state = APP_STATE_IDLE;

    // The system's and the obsolete bits are never stored; the force bit reconnects.
    arm();
    // With kept at 0x38, for example, the record goes in as 0x1FF and both the record and the
    // store end at 0x39: of the added bits only the force bit 0x1 survives.
    const uint32_t kept = r.proxySettings;
    r.proxySettings |= 0x1 | 0x2 | 0x4 | 0x40 | 0x80 | 0x100;
    EXPECT_EQ(Set(&r), 0);
    EXPECT_EQ(r.proxySettings, kept | 0x1u);
    // Read straight from the array, because the getter adds the system's bit on each call and
    // could hide what was stored.
    EXPECT_EQ(store_.u32s[APP_CONFIGURATION_U32_PROXY_SETTINGS], kept | 0x1u);
    EXPECT_EQ(Starts(), 1u);
    EXPECT_EQ(NorvuClientSoapGetConnectionPath(), 2u); // neither discovery bit nor option changed

    // A new manager port while idle reconnects at once.
    arm();
    strcpy(r.serverPort, "443");
    EXPECT_EQ(Set(&r), 0);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(ConfigurationRequests, AecAgcMethodGoesThroughTheAudioControl) {
    // The audio control writes the logic's own store.
    logic_.configuration = &store_;
    struct Row {
        uint32_t value, stored;
        ZetLogLevel level;
        const char *text;
    };
    // The rows run in order on one store, so a refused value must leave what the row before it
    // stored: 2 and 1 leave the 3, and 9 leaves the 0. A refusal shows only in the log, since the
    // mask is 0 for each row.
    const Row rows[] = {
        {3, 3, ZET_LOG_LEVEL_INFO, "UI - AEC method is changed to 3"},
        {2, 3, ZET_LOG_LEVEL_WARNING, "GUI - Attempt to set AEC method to invalid value 2 ignored"},
        {1, 3, ZET_LOG_LEVEL_WARNING, "GUI - Attempt to set AEC method to invalid value 1 ignored"},
        {0, 0, ZET_LOG_LEVEL_INFO, "UI - AEC method is changed to 0"},
        {9, 0, ZET_LOG_LEVEL_ERROR, "GUI - Attempt to set AEC method to invalid value 9 ignored"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        NorvuClientConfiguration r = Get();
        r.aecAgcMethod = row.value;
        Forget();
        EXPECT_EQ(Set(&r), 0);
        EXPECT_EQ(log_.count(row.level, row.text), 1u);
        EXPECT_EQ(AppConfigurationGetAecAgcMethod(&store_), row.stored);
        EXPECT_EQ(Get().aecAgcMethod, row.stored);
    }
    // Unchanged, it is not touched at all.
    NorvuClientConfiguration r = Get();
    Forget();
    EXPECT_EQ(Set(&r), 0);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "UI - AEC method is changed to 0"), 0u);
    logic_.configuration = nullptr;
}

TEST_F(ConfigurationRequests, GetWithoutDevicesAndDuringAGuestSignIn) {
    StoreSignIn();
    struct Row {
        bool echo, agc;
    };
    // Each switch is on while the other is off, so a get that mixed the two fields up would fail
    // in both rounds.
    for (const Row row : {Row{true, false}, Row{false, true}}) {
        ASSERT_TRUE(row.echo ? AppConfigurationEnableEchoCancellation(&store_)
                             : AppConfigurationDisableEchoCancellation(&store_));
        ASSERT_TRUE(row.agc ? AppConfigurationEnableAudioAGC(&store_) : AppConfigurationDisableAudioAGC(&store_));
        const NorvuClientConfiguration r = Get();
        EXPECT_EQ(r.currentMicrophone, kNone);
        EXPECT_EQ(r.currentSpeaker, kNone);
        EXPECT_EQ(r.currentCamera, kNone);
        EXPECT_EQ(r.numberMicrophones + r.numberSpeakers + r.numberCameras, 0u);
        EXPECT_EQ(r.enableEchoCancellation, row.echo ? 1u : 0u);
        EXPECT_EQ(r.enableAudioAGC, row.agc ? 1u : 0u);
        EXPECT_EQ(r.enableEchoDetection, 0u);
    }
    NorvuClientInEventSignIn guest{};
    strcpy(guest.serverAddress, "nm-guest.example");
    strcpy(guest.serverPort, "443");
    strcpy(guest.userName, "guest-7");
    strcpy(guest.portalAccessKey, "room-key");
    strcpy(guest.portalAddress, "https://guest.example/services/");
    guest.guestLogin = 1;
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_SIGN_IN, &guest, sizeof guest, &logic_));
    // The sign-in is handled on the event thread; until then a get would still report the stored
    // user.
    Sync();
    NorvuClientConfiguration r = Get();
    EXPECT_STREQ(r.userID, "guest-7");
    EXPECT_STREQ(r.serverAddress, "nm-guest.example");
    EXPECT_STREQ(r.serverPort, "443");
    // Compared with what the logic itself reports, since the address need not come back letter for
    // letter as the guest gave it; only the host is looked for in the text.
    char portal[385];
    AppLogicGetPortalAddress(&logic_, portal, sizeof portal);
    EXPECT_STREQ(r.portalAddress, portal);
    EXPECT_NE(std::string(portal).find("guest.example"), std::string::npos);
    EXPECT_STREQ(r.password, "");
    // The store still holds the user's own.
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "ann");
    // The proxy fields still come from the store, as the guest's event sets none.
    EXPECT_STREQ(r.webProxyAddress, "proxy.example");
}

TEST_F(ConfigurationRequests, InEventsRunTheRequestsOnTheEventThread) {
    StoreSignIn();
    NorvuClientPrivateInEventConfiguration in{};
    // The word must come back unchanged in the out-event. Its four bytes differ, so any reordering
    // would be seen.
    in.word = 0x01020304;
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_GET_CONFIGURATION, &in, sizeof in, &logic_));
    Sync();
    std::vector<uint8_t> answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto &e : out_)
            if (e.first == NORVU_CLIENT_PRIVATE_OUT_EVENT_CONFIGURATION)
                answer = e.second;
    }
    // Checked before the copy below, which reads that many bytes. It also catches an answer that
    // never came, whose size would be 0.
    ASSERT_EQ(answer.size(), sizeof in);
    NorvuClientPrivateInEventConfiguration got;
    memcpy(&got, answer.data(), sizeof got);
    EXPECT_EQ(got.word, 0x01020304u);
    const NorvuClientConfiguration direct = Get();
    // Get starts from 0x5a bytes, so a byte skipped by the direct request would be likely to
    // differ here.
    EXPECT_EQ(memcmp(&got.configuration, &direct, sizeof direct), 0);
    strcpy(got.configuration.userID, "carol");
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_CONFIGURATION, &got, sizeof got, &logic_));
    // The first barrier was queued before the set ran, so it stands ahead of the reset that the
    // set posts. Only the second one is sure to come after that reset, and the logic's user name
    // is checked after it.
    Sync();
    Sync(); // and the reset the change posted
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "carol");
    char user[128];
    AppLogicGetUserName(&logic_, user, sizeof user);
    EXPECT_STREQ(user, "carol");
}

TEST_F(ConfigurationRequests, ExtendedRecordHoldsTheSameFieldsFurtherOn) {
    StoreSignIn();
    ASSERT_TRUE(AppConfigurationSetMediaLowPort(&store_, 50000));
    const NorvuClientConfiguration plain = Get();
    std::vector<uint8_t> bytes(sizeof(NorvuClientConfigurationEx) + 1, 0x5a); // unaligned on purpose
    // One byte past the start of the buffer, so the request has to cope with a record at an odd
    // address.
    uint8_t *record = bytes.data() + 1;
    NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_CONFIGURATION_EX,
                                       (uint64_t)(uintptr_t)record, (uint32_t)sizeof(NorvuClientConfigurationEx), 0};
    ASSERT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope), 0);
    // Everything after the cameras' count is the plain record's tail, 11700 bytes on.
    const size_t tail = offsetof(NorvuClientConfiguration, numberCameras);
    EXPECT_EQ(memcmp(record + tail + 11700, reinterpret_cast<const uint8_t *>(&plain) + tail, sizeof plain - tail),
              0);
    EXPECT_EQ(memcmp(record + 24356, "ann", 4), 0); // userID
    uint32_t low;
    memcpy(&low, record + offsetof(NorvuClientConfigurationEx, mediaLowPort), sizeof low);
    EXPECT_EQ(low, 50000u);
    // Set back: nothing changes; then a change at the extended offset is taken.
    envelope.requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX;
    ASSERT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope), 0);
    // Five bytes, so that the terminator goes along with the text.
    memcpy(record + 24356, "dave", 5);
    ASSERT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope), 0);
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "dave");
    EXPECT_EQ(AppConfigurationGetMediaLowPort(&store_), 50000u);
    // The new user name can post work to the event thread; it is handled here, before the
    // teardown.
    Sync();
}

TEST_F(ConfigurationRequests, TwoSetsOnTwoThreadsEndInOneOrder) {
    StoreSignIn();
    // Fields that do not touch the manager link, so only the two sets run.
    NorvuClientConfiguration a = Get(), b = a;
    a.mediaLowPort = 41000;
    a.mediaHighPort = 41999;
    a.enableAutoAnswer = 1;
    strcpy(a.webProxyAddress, "proxy-a.example");
    strcpy(a.ringtoneDeviceName, "Ring A");
    b.mediaLowPort = 42000;
    b.mediaHighPort = 42999;
    b.enableAutoAnswer = 0;
    strcpy(b.webProxyAddress, "proxy-b.example");
    strcpy(b.ringtoneDeviceName, "Ring B");
    for (int round = 0; round < 8; ++round) {
        // Fresh copies each round, because a set may alter its record. The masks start at -1, so a
        // request that never answered cannot pass for a success.
        NorvuClientConfiguration ra = a, rb = b;
        int32_t maskA = -1, maskB = -1;
        std::thread ta([&] {
            maskA = AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_CONFIGURATION, &ra, sizeof ra);
        });
        std::thread tb([&] {
            maskB = AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_CONFIGURATION, &rb, sizeof rb);
        });
        ta.join();
        tb.join();
        EXPECT_EQ(maskA, 0);
        EXPECT_EQ(maskB, 0);
        const NorvuClientConfiguration now = Get();
        // The low port tells which set came last: 41000 means a, anything else b. Every other
        // field has to come from the same record; 41000 beside 42999 would mean that the two sets
        // had interleaved.
        const NorvuClientConfiguration &last = now.mediaLowPort == a.mediaLowPort ? a : b;
        EXPECT_EQ(now.mediaLowPort, last.mediaLowPort);
        EXPECT_EQ(now.mediaHighPort, last.mediaHighPort);
        EXPECT_EQ(now.enableAutoAnswer, last.enableAutoAnswer);
        EXPECT_STREQ(now.webProxyAddress, last.webProxyAddress);
        EXPECT_STREQ(now.ringtoneDeviceName, last.ringtoneDeviceName);
    }
    EXPECT_EQ(Starts(), 0u);
}

} // namespace config_requests_test
