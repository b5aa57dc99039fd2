// The ten functions of the client API and the process-wide engine state behind
// them: initialise, start, stop and uninitialise in their fixed order, each
// failure reported as out-event 100 with its pair and undone backwards.
// Initialise, start, stop and uninitialise come from one thread at a time; the
// started flag is atomic and every SendEvent/SendRequest counts itself in, so
// that stop destroys nothing while such a call still runs.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

#include "Os/ZetCString.h"
#include "Os/ZetCom.h"
#include "Os/ZetCpu.h"
#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetThread.h"
#include "app/AppCertificateStore.h"
#include "app/AppConfiguration.h"
#include "app/AppCrashFilter.h"
#include "app/AppHelperServer.h"
#include "app/AppIdentity.h"
#include "app/AppLogCategory.h"
#include "app/AppLogSettings.h"
#include "app/AppLogic.h"
#include "app/AppLogicSound.h"
#include "app/AppStrings.h"
#include "app/AppWsoapClient.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "app/NorvuClientVocabulary.h"
#include "appframework/ZetAppFramework.h"
#include "client/ZetClient.h"
#include "conference-server/AppEmcpClient.h"
#include "conference-server/AppGlixClient.h"
#include "conference-server/ZetCsConfClient.h"
#include "plugins/SrtpPlugIn.h"
#include "plugins/ZetRedPlugIn.h"
#include "plugins/ZetSpeexPlugIn.h"
#include "transport/ZetProxyDiscovery.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsWebProxyTransport.h"

namespace {

// The engine's built-in tag; a tag that starts with the branch marker is not taken.
constexpr const char kBuiltInTag[] = "Norvu-RELEASE-1.0.3-00001 $";
// Compared as a prefix of the built-in tag in SettleBuildTag.
constexpr const char kBranchMarker[] = "BRANCH";
// NorvuClientGetVersionText starts reading digits at this word, so digits that stand before it in
// the tag don't count.
constexpr const char kReleaseMarker[] = "RELEASE";

constexpr uint32_t kTextSize = 260;
// The built-in tag has 27 characters, so it fits exactly with its closing zero. A longer tag from
// the caller is cut to 27 characters.
constexpr uint32_t kTagSize = 28;
constexpr uint32_t kForwardSize = 2048;
constexpr uint32_t kFormattedSize = 1024;
// The HRESULT value E_NOTIMPL; as an int32_t it is negative.
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);

struct NorvuClientApiCategory {
    const char *name;
    const char *description;
};
// The order matters: index 2 (App) is what AppCategory() returns and index 5 (AppGui) is kAppGui.
// A row inserted before either one must move both indexes, and the `i == 2` test in Initialize
// with them.
constexpr NorvuClientApiCategory kCategories[] = {
    {"ZetApp", "Application framework"},
    {"AppEmcpClient", "XML-based protocol with Server"},
    {"App", "Main Application"},
    {"AppEvents", "Application events"},
    {"AppStats", "Media, network and performance statistics"},
    {"AppGui", "Application GUI"},
    {"ClientPlugins", "Client plugins logs"},
    {"AppGuiUser", "Application Gui User Actions"},
    {"ZetCsNorvuProxy", "Norvu Proxy Client"},
};
constexpr size_t kCategoryCount = sizeof kCategories / sizeof kCategories[0];
constexpr size_t kAppGui = 5;

// The same table and count go to the initialise and the uninitialise call, so a module added here
// is covered by both. A row may have a null second entry when the module has nothing to undo.
constexpr ZetInitTableEntry kModules[] = {
    {ZetClientInitialize, ZetClientUninitialize},
    {ZetSpeexPlugInInitialize, ZetSpeexPlugInUninitialize},
    {ZetRedPlugInInitialize, ZetRedPlugInUninitialize},
    {ZetAppFrameworkInitialize, ZetAppFrameworkUninitialize},
    {ZetCsNorvuProxyInitialize, ZetCsNorvuProxyUninitialize},
    {ZetCsWebProxyInitialize, ZetCsWebProxyUninitialize},
    {ZetCsTlsInitialize, ZetCsTlsUninitialize},
    {SrtpPlugInInitialize, SrtpPlugInUninitialize},
    {AppEmcpClientInitialize, AppEmcpClientUninitialize},
    {AppGlixClientInitialize, nullptr},
    {AppWsoapClientInitialize, AppWsoapClientUninitialize},
    {ZetCsConfClientInitialize, ZetCsConfClientUninitialize},
};
constexpr size_t kModuleCount = sizeof kModules / sizeof kModules[0];

// Takes the place of a null callback in NorvuClientInitialize.
void NoEvent(uint32_t, const void *, uint32_t, void *) {}

// Defaults that TakeLogParams overwrites one by one. They live in the engine, so a value given
// once also holds for later starts that leave it out.
struct LogParams {
    char levels[kTextSize * 2] = "fatal error warning info@App info@AppEmcpClient info@ZetApp info@ZetH264SvcPace";
    uint32_t maxFileSize = 50000000;
    char directory[kTextSize] = "./";
    char prefix[kTextSize] = "NorvuDesktop_";
};

// All state shared by the API functions. The texts from installSubFolder on, and the log
// parameters, outlive a stop and keep their last non-empty value; the constructed parts exist only
// between a start and its stop or undo.
struct Engine {
    // The registered callback: read by the console forwarder on any thread.
    std::mutex callbackLock;
    NorvuClientOutEventCallback callback = nullptr;
    void *userData = nullptr;
    // The pair that was registered before the running start. RestorePreviousCallback puts it back
    // after a failed start and after a stop.
    NorvuClientOutEventCallback previousCallback = nullptr;
    void *previousUserData = nullptr;
    // A plain bool, unlike `started`: it is read and written by the functions that come from one
    // thread at a time.
    bool initialized = false;
    // True from the end of a successful start to the beginning of the stop. Calls from other
    // threads read it to learn whether the logic may be used.
    std::atomic<bool> started{false};
    // Number of SendEvent and SendRequest calls now running; see InFlight and
    // WaitForCallsInFlight.
    std::atomic<int32_t> inFlight{0};
    // One of 0, 1, 2 and 100, as NorvuClientConsoleLogConfigure admits no other. Any value but 0
    // prints, from 2 up the log settings also get a console at initialisation, and 100 forwards
    // the printed lines as events.
    std::atomic<int32_t> consoleMode{0};
    ZetAllocator *allocator = nullptr;
    ZetLogCategory categories[kCategoryCount] = {};
    LogParams log;
    AppLogSettings logSettings{};
    // May be false in an initialised engine, because a failure to build the log settings doesn't
    // stop the initialisation. Check it before each use of `logSettings`.
    bool logSettingsBuilt = false;
    // Remembers whether ZetComEnter succeeded, so that ZetComLeave is called just for an entry
    // that took place.
    bool comEntered = false;
    AppStrings strings{};
    AppConfiguration configuration{};
    AppLogic logic{};
    AppHelperServer helperServer{};
    bool helperServerBuilt = false;
    uint32_t miniDumpType = 0;
    char buildTag[kTagSize] = "";
    char installSubFolder[kTextSize] = "/Norvu/Norvu Desktop/";
    char registryKeyPath[kTextSize] = "SOFTWARE/Norvu/Norvu Desktop/";
    char productName[kTextSize] = "NorvuDesktop";
    char productFolder[kTextSize] = "/Norvu Desktop/";
    char companyFolder[kTextSize] = "/Norvu";
    char certificateBundleFolder[kTextSize] = "";
    char baseCertificateFolder[kTextSize] = "";
};

Engine &TheEngine() {
    // Built on the first call; the language makes that first construction safe against several
    // threads arriving together.
    static Engine engine;
    return engine;
}

ZetLogCategory AppCategory() { return TheEngine().categories[2]; }

// Both halves change under one lock, so a sender on another thread can't pair the new callback
// with the old user data.
void SetCallback(NorvuClientOutEventCallback callback, void *userData) {
    std::lock_guard<std::mutex> guard(TheEngine().callbackLock);
    TheEngine().callback = callback;
    TheEngine().userData = userData;
}

void NorvuClientApiSend(uint32_t event, const void *parameter, uint32_t size) {
    NorvuClientOutEventCallback callback;
    void *userData;
    {
        // The pair is copied under the lock and called after its release. The mutex is not
        // recursive: a callback that came back into an API function which sets the callback would
        // otherwise block on itself.
        std::lock_guard<std::mutex> guard(TheEngine().callbackLock);
        callback = TheEngine().callback;
        userData = TheEngine().userData;
    }
    if (callback != nullptr)
        callback(event, parameter, size, userData);
}

void SendFailure(uint32_t type, uint32_t code) {
    // The record has a fixed size: the type at offset 0, the code at offset 4 and zeros in the
    // remaining 268 bytes. SendFailure(5, 6) thus puts 5 in the first four bytes and 6 in the next
    // four. The copies by memcpy avoid assuming that the byte array is aligned for a uint32_t.
    uint8_t message[276] = {};
    memcpy(message, &type, sizeof type);
    memcpy(message + 4, &code, sizeof code);
    NorvuClientApiSend(NORVU_CLIENT_OUT_EVENT_USER_MESSAGE, message, sizeof message);
}

// Printed lines reach the caller as out-event 201600 while the mode is 100.
void Forward(const char *text) {
    // The mode is tested on every line, since the forwarder stays set in the console printer when
    // the mode later moves away from 100.
    if (TheEngine().consoleMode != 100 || text == nullptr)
        return;
    // Zeroed because the event carries all 2048 bytes whatever the length of the text; otherwise
    // stale stack bytes would go out behind it. A line keeps at most 2047 characters.
    char buffer[kForwardSize] = {};
    ZetStrLCpy(buffer, text, sizeof buffer);
    NorvuClientApiSend(NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG, buffer, sizeof buffer);
}

// Null and empty both mean "not given" and leave `out` as it was. A caller therefore can't clear a
// stored text by passing an empty one.
void NorvuClientApiCopyText(char *out, size_t size, const char *text) {
    if (text != nullptr && text[0] != '\0')
        ZetStrLCpy(out, text, size);
}

void TakeLogParams(const NorvuClientLogParams *params) {
    if (params == nullptr)
        return;
    NorvuClientApiCopyText(TheEngine().log.levels, sizeof TheEngine().log.levels, params->levelsAndCategories);
    // Zero means "not given" here, as an empty text does for the others.
    if (params->maxLogFileSize != 0)
        TheEngine().log.maxFileSize = params->maxLogFileSize;
    NorvuClientApiCopyText(TheEngine().log.directory, sizeof TheEngine().log.directory, params->logDirectory);
    NorvuClientApiCopyText(TheEngine().log.prefix, sizeof TheEngine().log.prefix, params->logFilePrefix);
}

// Gives one level string to the console and the file consumer. `console` says where a bad string
// is reported: on the console printer during initialisation, in the log afterwards. Each consumer
// parses the string for itself, so one bad string can be reported twice.
void ApplyLevels(const char *levels, bool console) {
    if (!TheEngine().logSettingsBuilt)
        return;
    for (uint32_t consumer : {APP_LOG_CONSUMER_CONSOLE, APP_LOG_CONSUMER_FILE}) {
        if (consumer == APP_LOG_CONSUMER_CONSOLE && !TheEngine().logSettings.consoleEnabled)
            continue;
        if (!AppLogSettingsConfigure(&TheEngine().logSettings, consumer, levels)) {
            if (console)
                AppConsolePrint("Initialize(): bad log level/category string!\n");
            else
                ZET_LOG_ERROR(AppCategory(), "bad log level/category string!");
        }
    }
}

// Steps I1 to I9.
bool Initialize() {
    // This platform takes the newer audio path; a value the user set stays.
    setenv("NORVU_AUDIO_FRAMEWORK", "", 0);
    setenv("NORVU_COM_MODE", "any", 0);
    // Nothing has been built at this point, so this failure needs no undoing. From here on, each
    // failure path has to release what was entered before it.
    if (!ZetOsInitialize()) {
        AppConsolePrint("Initialize(): ZetOsInitialize() returned error!\n");
        SendFailure(5, 6);
        return false;
    }
    // Failing to enter COM is accepted; the result just decides whether it is left again.
    TheEngine().comEntered = ZetComEnter(0) != ZET_FALSE;
    for (size_t i = 0; i < kCategoryCount; ++i) {
        // The App category is registered through its own function, so that AppLogCategory() and
        // AppCategory() give the same category. Its row in the table serves for the name in the
        // error text below.
        TheEngine().categories[i] = i == 2 ? (AppLogRegisterCategory() ? AppLogCategory() : ZET_LOG_CATEGORY_INVALID)
                                   : ZetLogRegisterCategory(kCategories[i].name, kCategories[i].description);
        if (TheEngine().categories[i] == ZET_LOG_CATEGORY_INVALID) {
            // Goes to the console printer rather than the log, whose categories are still being
            // registered.
            AppConsolePrint("Initialize(): ZetLogRegisterCategory() returned error for category %s!\n",
                            kCategories[i].name);
            // The first category has its own pair (6, 7); a failure of any later one gives (7, 9).
            i == 0 ? SendFailure(6, 7) : SendFailure(7, 9);
            if (TheEngine().comEntered)
                ZetComLeave();
            ZetOsUninitialize();
            return false;
        }
    }
    // The console mode is read here and nowhere later for this purpose. A mode of 2 or 100 must
    // therefore be set before the initialisation to get a console consumer; a later change affects
    // the console printer and the forwarding, not these settings.
    TheEngine().logSettingsBuilt =
        AppLogSettingsConstruct(&TheEngine().logSettings, TheEngine().consoleMode >= 2 ? ZET_TRUE : ZET_FALSE,
                                TheEngine().log.directory, TheEngine().log.prefix,
                                static_cast<int32_t>(TheEngine().log.maxFileSize), ZetAllocatorGetDefault()) != nullptr;
    // Not fatal: the pair (3, 0) goes out and the engine runs on without log settings, which
    // ApplyLevels and the start allow for.
    if (!TheEngine().logSettingsBuilt) {
        AppConsolePrint("Initialize(): AppLogSettingsConstruct() returned error!\n");
        SendFailure(3, 0);
    }
    if (!ZetInitTableInitialize(kModules, kModuleCount)) {
        ZET_LOG_ERROR(AppCategory(), "ZetInitTableInitialize() returned error!\n");
        SendFailure(9, 12);
        // Undone in reverse order of building: log settings, COM, then the OS layer.
        if (TheEngine().logSettingsBuilt)
            AppLogSettingsDestruct(&TheEngine().logSettings);
        TheEngine().logSettingsBuilt = false;
        if (TheEngine().comEntered)
            ZetComLeave();
        ZetOsUninitialize();
        return false;
    }
    // Comes after the registration above because the string names categories, as in
    // "info@AppEmcpClient".
    ApplyLevels(TheEngine().log.levels, true);
    ZET_LOG_INFO(AppCategory(), "Windows version is Windows 8.1 or later and using CoreAudio as audio frameworks");
    TheEngine().allocator = ZetAllocatorGetDefault();
    return true;
}

// Teardown X and U1: undoes Initialize.
void Uninitialize() {
    TheEngine().allocator = nullptr;
    // Reverse order of Initialize: the modules go while the log settings, COM and the OS layer are
    // still up, and the OS layer goes last.
    ZetInitTableUninitialize(kModules, kModuleCount);
    if (TheEngine().logSettingsBuilt)
        AppLogSettingsDestruct(&TheEngine().logSettings);
    TheEngine().logSettingsBuilt = false;
    if (TheEngine().comEntered)
        ZetComLeave();
    TheEngine().comEntered = false;
    ZetOsUninitialize();
    // Makes the next NorvuClientStart run Initialize again.
    TheEngine().initialized = false;
}

// The failed start's callback is not kept: its user data may be freed by the
// caller as soon as the start returns false.
void RestorePreviousCallback() {
    // If no callback was registered before the start, the restored one is null and
    // NorvuClientApiSend then drops events.
    std::lock_guard<std::mutex> guard(TheEngine().callbackLock);
    TheEngine().callback = TheEngine().previousCallback;
    TheEngine().userData = TheEngine().previousUserData;
}

// What a start has built so far; a failure undoes it backwards, then the initialisation.
enum class Built { Nothing, Strings, Platform, Settings, Logic };

// Enters the switch at the last finished stage and falls through to the earlier ones.
// Built::Settings, for instance, destroys the configuration, removes the crash filter and destroys
// the strings. Callers send their failure pair before calling this, while the failed start's
// callback is still registered.
void UndoStart(Built built, bool crashFilter) {
    switch (built) {
    case Built::Logic:
        // Belongs to the Logic stage because it is set up before the first failure that reports
        // this stage.
        AppWpadUninitialize();
        AppLogicDestruct(&TheEngine().logic);
        [[fallthrough]];
    case Built::Settings:
        AppConfigurationDestruct(&TheEngine().configuration);
        [[fallthrough]];
    case Built::Platform:
        // Installing the filter may have failed without stopping the start, hence the flag.
        if (crashFilter)
            AppCrashFilterUninstall();
        [[fallthrough]];
    case Built::Strings:
        AppStringsDestruct(&TheEngine().strings);
        [[fallthrough]];
    case Built::Nothing:
        break;
    }
    ZetThreadSleep(100LL * 1000000LL);
    // Also undoes an initialisation made earlier by NorvuClientInitialize: after a failed start
    // the engine is uninitialised, whoever had initialised it.
    Uninitialize();
    RestorePreviousCallback();
}

// Step S20: the local helper server, only for a port other than 0. False
// after the failure was reported; the caller undoes the logic and what is below.
bool StartHelperServer(const NorvuClientStartParams *params, const char *endpointId, bool roomSystem) {
    if (params == nullptr || params->helperServerPort == 0)
        return true;
    AppHelperServerConfiguration configuration{};
    ZetStrLCpy(configuration.endpointId, endpointId, sizeof configuration.endpointId);
    AppHelperServerGetHardwareAddress(configuration.hardwareAddress, sizeof configuration.hardwareAddress);
    ZetStrLCpy(configuration.buildTag, TheEngine().buildTag, sizeof configuration.buildTag);
    configuration.port = static_cast<uint16_t>(params->helperServerPort);
    // The logic is passed as the user data of the server's events, so it must outlive the server.
    // Both the stop and the failure paths take the server down before the logic is destroyed.
    if (AppHelperServerConstruct(&TheEngine().helperServer, &configuration, AppLogicOnHelperEvent, &TheEngine().logic,
                                 TheEngine().allocator) == nullptr) {
        ZET_LOG_FATAL(AppCategory(), "AppHelperServerConstruct() returned error!");
        SendFailure(12, 16);
        return false;
    }
    // A missing session ID is only worth a warning; a room system doesn't ask for one.
    if (!roomSystem && !AppHelperServerGenerateSessionId(TheEngine().companyFolder, TheEngine().installSubFolder))
        ZET_LOG_WARNING(AppCategory(), "failed to generate unique session ID");
    uint32_t status = APP_HELPER_SERVER_NOT_STARTED;
    if (!AppHelperServerStart(&TheEngine().helperServer, &status)) {
        ZET_LOG_FATAL(AppCategory(), "AppHelperServerStart() returned error!");
        // For a missing TCP socket this function sends no pair and leaves it at the log line;
        // other failures give (13, 17).
        if (status != APP_HELPER_SERVER_NO_TCP_SOCKET)
            SendFailure(13, 17);
        // The server did not start, so it is destroyed without a stop.
        AppHelperServerDestruct(&TheEngine().helperServer);
        return false;
    }
    // Set once the server runs, so StopHelperServer does nothing when the port was 0.
    TheEngine().helperServerBuilt = true;
    return true;
}

// Step T4.
void StopHelperServer() {
    if (!TheEngine().helperServerBuilt)
        return;
    // Cleared first, which makes a second call return at once.
    TheEngine().helperServerBuilt = false;
    AppHelperServerStop(&TheEngine().helperServer);
    AppHelperServerDestruct(&TheEngine().helperServer);
}

// Null: the real clients and devices.
const AppLogicOperations *gLogicOperations = nullptr;

// Step V0.
void SettleBuildTag(const NorvuClientStartParams *params) {
    // A tag from the caller wins and is taken as it stands, without the trimming done below, apart
    // from the cut to the field's size.
    if (params != nullptr && params->buildTag != nullptr && params->buildTag[0] != '\0') {
        ZetStrLCpy(TheEngine().buildTag, params->buildTag, sizeof TheEngine().buildTag);
        return;
    }
    // Leaves the tag at whatever it held before.
    if (strncmp(kBuiltInTag, kBranchMarker, sizeof kBranchMarker - 1) == 0)
        return;
    ZetStrLCpy(TheEngine().buildTag, kBuiltInTag, sizeof TheEngine().buildTag);
    // Drops the spaces and dollar signs at the end: "Norvu-RELEASE-1.0.3-00001 $" becomes
    // "Norvu-RELEASE-1.0.3-00001". NorvuClientGetVersionText needs this, since it takes a final
    // number only at the very end of the tag.
    size_t length = strlen(TheEngine().buildTag);
    while (length > 0 && (TheEngine().buildTag[length - 1] == ' ' || TheEngine().buildTag[length - 1] == '$'))
        TheEngine().buildTag[--length] = '\0';
}

// Step W1.
void ScanSwitches(const char *const *switches) {
    // The list ends with a null pointer, and a null list counts as empty. Leading dashes and
    // letter case are ignored, so "--audioonly" and "AudioOnly" are the same switch. Unknown names
    // are skipped.
    bool audioOnly = false, logWindow = false;
    for (; switches != nullptr && *switches != nullptr; ++switches) {
        const char *name = *switches;
        while (*name == '-')
            ++name;
        if (strcasecmp(name, "AudioOnly") == 0)
            audioOnly = true;
        else if (strcasecmp(name, "novideo") == 0 || strcasecmp(name, "LogWindow") == 0)
            logWindow = true;
    }
    // Both settings are written even when no switch was found, so a list without a switch turns
    // its setting off.
    AppConfigurationSetAudioOnly(&TheEngine().configuration, audioOnly ? ZET_TRUE : ZET_FALSE);
    AppConfigurationSetLogWindow(&TheEngine().configuration, logWindow ? ZET_TRUE : ZET_FALSE);
}

// The calls that run while the engine is started count themselves in.
class InFlight {
  public:
    // The count must go up before the caller reads `started`. Stop clears `started` before it
    // reads the count, so with these sequentially consistent atomics either the call sees the
    // engine stopped or the stop sees the call. Testing first and counting afterwards would let a
    // stop slip in between.
    InFlight() { TheEngine().inFlight.fetch_add(1); }
    ~InFlight() {
        // fetch_sub returns the value before the subtraction, so 1 means that this was the last
        // call and a waiting stop can go on.
        if (TheEngine().inFlight.fetch_sub(1) == 1)
            TheEngine().inFlight.notify_all();
    }
    // A copy would count down twice for a single count up.
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// wait(n) blocks while the count still equals n, and the loop reads it again after each wake-up.
// NorvuClientStop must not be called from inside a SendEvent or SendRequest on the same thread:
// that call's own count would keep it waiting for good.
void WaitForCallsInFlight() {
    for (int32_t n = TheEngine().inFlight.load(); n != 0; n = TheEngine().inFlight.load())
        TheEngine().inFlight.wait(n);
}

// The upper bound holds a frame to 8192 by 8192 pixels and also refuses the absurd sides that a
// damaged record would give.
bool SideOk(uint32_t side) { return side > 0 && side <= 8192; }

} // namespace

// Decides by the vocabulary's size rule whether a record may be read. The two frame events are
// measured by their own content instead, since their size depends on width and height. An event
// that the vocabulary doesn't know passes here.
ZetBool NorvuClientCheckInEventSize(uint32_t event, const void *parameter, uint32_t size) {
    const NorvuVocabularyRow *row = NorvuVocabularyFindNumber(NorvuClientInEventVocabulary, event);
    bool good = true;
    if (event == NORVU_CLIENT_IN_EVENT_SEND_FRAME || event == NORVU_CLIENT_IN_EVENT_RAW_FRAME) {
        // The pixels follow the head: a short record would be read past its end.
        const uint32_t head = event == NORVU_CLIENT_IN_EVENT_SEND_FRAME ? 16 : 8;
        // Width and height lie in the first 8 bytes, so they may be read only after this test.
        good = parameter != nullptr && size >= head;
        if (good) {
            uint32_t width;
            int32_t height;
            memcpy(&width, parameter, 4);
            memcpy(&height, static_cast<const uint8_t *>(parameter) + 4, 4);
            // The height may be negative; its magnitude counts. Subtracting as unsigned is defined
            // even for the lowest int32_t, which has no positive counterpart: it gives 2147483648,
            // and SideOk refuses that.
            const uint32_t rows = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
            good = SideOk(width) && SideOk(rows);
            if (good) {
                // A sent frame takes one and a half bytes a pixel, a raw frame three. For 640 by
                // 480, that is 307200 pixels, a sent frame needs 460800 + 16 = 460816 bytes and a
                // raw one 921600 + 8 = 921608. The sum is made in 64 bits, and a longer record is
                // accepted.
                const uint64_t pixels = static_cast<uint64_t>(width) * rows;
                const uint64_t bytes = event == NORVU_CLIENT_IN_EVENT_SEND_FRAME ? pixels * 3 / 2 : pixels * 3;
                good = static_cast<uint64_t>(size) >= head + bytes;
            }
        }
    } else if (row != nullptr) {
        switch (row->sizeRule) {
        case NorvuVocabularySize::Exact:
            // An event without a record has the size 0 and may come with a null pointer.
            good = size == row->recordSize && (size == 0 || parameter != nullptr);
            break;
        case NorvuVocabularySize::AtLeast:
            // Here the pointer is required whatever the minimum is.
            good = size >= row->minimumSize && parameter != nullptr;
            break;
        case NorvuVocabularySize::Unchecked:
        case NorvuVocabularySize::None:
            break;
        }
    }
    if (!good)
        ZET_LOG_ERROR(AppCategory(), "NorvuClientSendEvent(): in-event %u refused: record of %u bytes", event, size);
    return good ? ZET_TRUE : ZET_FALSE;
}

// Turns a release tag into a readable version, and falls back to the tag itself when its form
// doesn't fit. "Norvu-RELEASE-1.0.3-00001" gives the runs 1, 0, 3 and 00001, of which three are
// ended by another character, and so the text "1.0.3  (00001) " with two spaces before the bracket
// and one after it.
void NorvuClientGetVersionText(char *buffer, uint32_t size) {
    const char *tag = TheEngine().buildTag;
    char text[kTagSize * 2] = "";
    const char *marker = strstr(tag, kReleaseMarker);
    bool release = false;
    if (marker != nullptr) {
        char runs[7][kTagSize] = {};
        int count = 0, ended = 0;
        bool tooMany = false;
        for (const char *p = marker; *p != '\0';) {
            if (*p < '0' || *p > '9') {
                ++p;
                continue;
            }
            const char *start = p;
            while (*p >= '0' && *p <= '9')
                ++p;
            // At most six runs are kept; a seventh makes the whole tag count as no release tag.
            if (count == 6) {
                tooMany = true;
                break;
            }
            // The size passed is the run's length plus one for the closing zero, held to the size
            // of a run's buffer.
            ZetStrLCpy(runs[count], start, static_cast<size_t>(p - start) + 1 < kTagSize ? p - start + 1 : kTagSize);
            ++count;
            // A run at the very end of the tag has no character after it and isn't counted as
            // ended. That is how the final build number is told from the parts of the version.
            if (*p != '\0')
                ++ended;
        }
        // Ended runs, then a final build number of three digits or more.
        if (!tooMany && ended >= 2 && count == ended + 1 && strlen(runs[count - 1]) >= 3) {
            for (int i = 0; i < ended; ++i) {
                ZetStrLCat(text, runs[i], sizeof text);
                if (i + 1 < ended)
                    ZetStrLCat(text, ".", sizeof text);
            }
            char build[kTagSize + 8];
            ZetSNPrintf(build, sizeof build, "  (%s) ", runs[count - 1]);
            ZetStrLCat(text, build, sizeof text);
            release = true;
        }
    }
    const char *result = release ? text : tag;
    // A buffer that can't hold the text with its closing zero is left untouched, and the caller
    // isn't told. A null buffer is accepted.
    if (buffer != nullptr && strlen(result) < size)
        memcpy(buffer, result, strlen(result) + 1);
}

// Answers "not implemented" and leaves the caller's variable unwritten.
int32_t NorvuClientIsProtectedModeProcess(int32_t *) { return kNotImplemented; }

// Takes effect at the next NorvuClientStart, which hands the pointer to the logic. The table
// itself isn't copied here, so it must stay valid for as long as it is set or in use.
void NorvuClientSetLogicOperations(const AppLogicOperations *operations) { gLogicOperations = operations; }

// Callers of this and the next function aren't counted in as SendEvent is, so a stop doesn't wait
// for them. Don't keep the pointer beyond a stop.
AppLogic *NorvuClientGetAppLogic(void) { return TheEngine().started ? &TheEngine().logic : nullptr; }
AppConfiguration *NorvuClientGetConfiguration(void) {
    return TheEngine().started ? &TheEngine().configuration : nullptr;
}

void NorvuClientSetLogLevelsAndCategories(const char *levels) { ApplyLevels(levels, false); }

extern "C" {

bool NorvuClientInitialize(NorvuClientOutEventCallback callback, void *userData, const NorvuClientLogParams *logParams) {
    // A second call succeeds without looking at its arguments: the callback and the log parameters
    // of the first stay in force.
    if (TheEngine().initialized)
        return true;
    if (callback == nullptr)
        userData = nullptr;
    // Registered before Initialize runs, so that its failures can be reported to the caller.
    SetCallback(callback != nullptr ? callback : NoEvent, userData);
    AppConsolePrint("NorvuClientInitialize(): eventCb = %p data = %p\n", reinterpret_cast<void *>(callback), userData);
    TakeLogParams(logParams);
    if (!Initialize()) {
        AppConsolePrint("NorvuClientInitialize(): Initialize() returned error!\n");
        return false;
    }
    TheEngine().initialized = true;
    return true;
}

// Expects the engine to be stopped: it takes the modules down without looking at `started`.
// Calling it on an engine that isn't initialised just resets the callback and the console.
void NorvuClientUninitialize(void) {
    if (TheEngine().initialized)
        Uninitialize();
    SetCallback(nullptr, nullptr);
    AppConsolePrinterEnable(ZET_FALSE);
    // The console mode has to be configured again before the next initialisation.
    TheEngine().consoleMode = 0;
    TheEngine().initialized = false;
}

bool NorvuClientStart(NorvuClientOutEventCallback callback, void *userData, const NorvuClientLogParams *logParams,
                      uint64_t parentWindow, const NorvuRect *videoRect, const NorvuClientStringTableParams *strings,
                      const NorvuClientStartParams *startParams, bool roomSystem) {
    // On a running engine the arguments are ignored, the new callback among them.
    if (TheEngine().started)
        return true;
    if (callback == nullptr)
        return false;
    {
        // The old pair is saved and the new one set under one lock, before anything can fail, so
        // that every later failure reaches this start's callback.
        std::lock_guard<std::mutex> guard(TheEngine().callbackLock);
        TheEngine().previousCallback = TheEngine().callback;
        TheEngine().previousUserData = TheEngine().userData;
        TheEngine().callback = callback;
        TheEngine().userData = userData;
    }
    AppConsolePrint("SetEventCallback(): eventCb = %p data = %p\n", reinterpret_cast<void *>(callback), userData);
    TakeLogParams(logParams);
    if (startParams != nullptr) {
        NorvuClientApiCopyText(TheEngine().installSubFolder, kTextSize, startParams->installSubFolder);
        NorvuClientApiCopyText(TheEngine().registryKeyPath, kTextSize, startParams->registryKeyPath);
        NorvuClientApiCopyText(TheEngine().productName, kTextSize, startParams->productName);
        NorvuClientApiCopyText(TheEngine().productFolder, kTextSize, startParams->productFolder);
        NorvuClientApiCopyText(TheEngine().companyFolder, kTextSize, startParams->companyFolder);
        NorvuClientApiCopyText(TheEngine().certificateBundleFolder, kTextSize, startParams->certificateBundleFolder);
        NorvuClientApiCopyText(TheEngine().baseCertificateFolder, kTextSize, startParams->baseCertificateFolder);
    }
    SettleBuildTag(startParams);
    if (!TheEngine().initialized) {
        if (!Initialize()) {
            AppConsolePrint("NorvuClientStart(): Initialize() returned error!\n");
            // Initialize has already undone its own steps, so only the callback is left to put
            // back.
            RestorePreviousCallback();
            return false;
        }
        TheEngine().initialized = true;
    }
    ZET_LOG_INFO(AppCategory(), "Build tag is %s", TheEngine().buildTag);
    ZET_LOG_INFO(AppCategory(), "NorvuClient tag is %s", kBuiltInTag);
    if (AppStringsConstruct(&TheEngine().strings, strings, TheEngine().allocator) == nullptr) {
        ZET_LOG_FATAL(AppCategory(), "AppStringsConstruct() returned error!");
        AppConsolePrint("NorvuClientStart(): AppStringsConstruct() returned error!");
        SendFailure(14, 24);
        // The strings weren't built, so just the initialisation and the callback are undone.
        UndoStart(Built::Nothing, false);
        return false;
    }
    if (!ZetProcessorHasSse2()) {
        ZET_LOG_FATAL(AppCategory(), "ZetProcessorHasSse2() returned FALSE!");
        AppConsolePrint("NorvuClientStart(): ZetProcessorHasSse2() returned FALSE!");
        SendFailure(15, 26);
        UndoStart(Built::Strings, false);
        return false;
    }
    // Above normal: a refusal (no privilege) leaves the process as it was.
    if (setpriority(PRIO_PROCESS, 0, -5) != 0)
        ZET_LOG_WARNING(AppCategory(), "SetPriorityClass() returned error!");
    // The result isn't a failure of the start; it is kept for UndoStart, which removes the filter
    // only when it was installed.
    const bool crashFilter = AppCrashFilterInstall(TheEngine().productName, TheEngine().buildTag, 0) != ZET_FALSE;
    if (AppConfigurationConstruct(&TheEngine().configuration, TheEngine().log.directory, TheEngine().allocator) ==
        nullptr) {
        ZET_LOG_FATAL(AppCategory(), "AppConfigurationConstruct() returned error!");
        SendFailure(9, 12);
        UndoStart(Built::Platform, crashFilter);
        return false;
    }
    TheEngine().miniDumpType = AppConfigurationGetMiniDumpType(&TheEngine().configuration);
    if (!AppStringsSetCurrentLanguage(&TheEngine().strings,
                                      AppConfigurationGetCurrentLanguage(&TheEngine().configuration)))
        ZET_LOG_WARNING(AppCategory(), "Could not set language!");
    // Levels stored in the configuration replace those of the log parameters, which Initialize has
    // already applied.
    const char *stored = AppConfigurationGetLogLevelsAndCategories(&TheEngine().configuration);
    if (stored != nullptr && stored[0] != '\0') {
        ZET_LOG_WARNING(AppCategory(), "log levels and categories set in registry, will be changed to %s!", stored);
        ApplyLevels(stored, false);
    }
    if (!AppCertificateStoreInitialize(TheEngine().log.directory, TheEngine().certificateBundleFolder,
                                       TheEngine().baseCertificateFolder))
        ZET_LOG_WARNING(AppCategory(), "AppCertificateStoreInitialize() returned error!");
    int32_t rect[4];
    if (videoRect == nullptr) {
        ZET_LOG_DEBUG(AppCategory(), "will pass NULL for videoRect");
    } else {
        ZET_LOG_DEBUG(AppCategory(), "videoRect: x = %d y = %d w = %u h = %u", videoRect->xPos, videoRect->yPos,
                      videoRect->width, videoRect->height);
        rect[0] = videoRect->xPos;
        rect[1] = videoRect->yPos;
        // The logic gets edges instead of a size: x 10, y 20, width 640 and height 480 become 10,
        // 20, 650, 500. The sums are made as unsigned numbers, because a signed overflow would be
        // undefined.
        rect[2] = static_cast<int32_t>(static_cast<uint32_t>(videoRect->xPos) + videoRect->width);
        rect[3] = static_cast<int32_t>(static_cast<uint32_t>(videoRect->yPos) + videoRect->height);
    }
    // These fields are filled in before AppLogicConstruct, whose parameters don't include them.
    TheEngine().logic.roomSystem = roomSystem ? 1 : 0;
    TheEngine().logic.configuration = &TheEngine().configuration;
    TheEngine().logic.operations = gLogicOperations;
    if (AppLogicConstruct(&TheEngine().logic, callback, userData, parentWindow, videoRect != nullptr ? rect : nullptr,
                          TheEngine().allocator) == nullptr) {
        ZET_LOG_FATAL(AppCategory(), "AppLogicConstruct() returned error!");
        SendFailure(10, 14);
        UndoStart(Built::Settings, crashFilter);
        return false;
    }
    {
        // The TLS set-up of sign-in and calls verifies the manager and the router against this bundle.
        ZetMutexGuard guard(&TheEngine().logic.lock);
        const char *bundle = AppCertificateStoreGetBundlePath();
        // snprintf returns the length the whole path needs, so a result of the field's size or
        // more means it was cut. A cut path would name some other file, so the field is emptied
        // instead.
        if (snprintf(TheEngine().logic.certificateBundle, sizeof TheEngine().logic.certificateBundle, "%s", bundle) >=
            int(sizeof TheEngine().logic.certificateBundle)) {
            ZET_LOG_WARNING(AppCategory(), "trusted certificate store file path %s is too long", bundle);
            TheEngine().logic.certificateBundle[0] = '\0';
        }
    }
    if (TheEngine().logSettingsBuilt)
        AppLogicSetLogSettings(&TheEngine().logic, &TheEngine().logSettings);
    AppWpadInitialize();
    char endpointId[118] = "";
    // Not fatal: the start goes on with a warning.
    if (!AppIdentityGetEndpointId(endpointId, sizeof endpointId))
        ZET_LOG_WARNING(AppCategory(), "no endpoint identifier for this installation");
    if (!AppLogicStart(&TheEngine().logic, endpointId)) {
        ZET_LOG_FATAL(AppCategory(), "AppLogicStart() returned error!");
        SendFailure(11, 15);
        UndoStart(Built::Logic, crashFilter);
        return false;
    }
    if (!StartHelperServer(startParams, endpointId, roomSystem)) {
        // The logic is already running here and must be stopped before UndoStart destroys it.
        AppLogicStop(&TheEngine().logic);
        UndoStart(Built::Logic, crashFilter);
        return false;
    }
    ZET_LOG_INFO(AppCategory(), "Client started");
    if (startParams != nullptr)
        ScanSwitches(startParams->switches);
    // Set once everything is built, and before the event below, so that a caller who answers that
    // event with NorvuClientSendEvent isn't turned away.
    TheEngine().started = true;
    AppLogicSendOutEvent(&TheEngine().logic, NORVU_CLIENT_OUT_EVENT_LOGIC_STARTED, nullptr, 0);
    ZET_LOG_INFO(AppCategory(), "Client start Completed");
    return true;
}

bool NorvuClientStop(void) {
    if (!TheEngine().started)
        return true;
    // Cleared first: new events and requests are refused from here on, so the count of running
    // calls can fall to 0.
    TheEngine().started = false;
    ZET_LOG_INFO(AppCategory(), "Stopping client");
    if (!AppLogicStop(&TheEngine().logic)) {
        ZET_LOG_ERROR(AppCategory(), "AppLogicStop() returned error!");
        return false;
    }
    // Nothing goes while an event or request that saw the engine started still runs.
    WaitForCallsInFlight();
    // The helper server goes before the logic, which receives its events.
    StopHelperServer();
    AppLogicStop(&TheEngine().logic);
    AppWpadUninitialize();
    AppLogicDestruct(&TheEngine().logic);
    AppConfigurationDestruct(&TheEngine().configuration);
    AppCrashFilterUninstall();
    AppStringsDestruct(&TheEngine().strings);
    // The engine stays initialised after a stop: modules, log settings and COM remain up, and the
    // next start skips Initialize. NorvuClientUninitialize takes those down.
    RestorePreviousCallback();
    return true;
}

bool NorvuClientIsStarted(void) { return TheEngine().started; }

bool NorvuClientSendEvent(uint32_t event, const void *parameter, uint32_t parameterSize) {
    // Has to stand before the test of `started`; its destructor counts the call out on every
    // return.
    InFlight counted;
    if (!TheEngine().started)
        return false;
    // Checked before the record is handed on, as the frame handling depends on the stated size.
    if (!NorvuClientCheckInEventSize(event, parameter, parameterSize))
        return false;
    // A sound's image lives in the caller's memory: it is copied into the event.
    if (event == NORVU_CLIENT_IN_EVENT_PLAY_SOUND || event == NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE)
        return AppLogicSoundPost(&TheEngine().logic, event, parameter, parameterSize) != ZET_FALSE;
    // The true that follows means the event was handed to the logic; it carries no result of the
    // event itself.
    AppLogicOnGuiEvent(event, parameter, parameterSize, &TheEngine().logic);
    return true;
}

int32_t NorvuClientSendRequest(uint32_t request, void *record, uint32_t recordSize) {
    // Counted in before the test, as in NorvuClientSendEvent. The record's size isn't checked here
    // but passed on to the logic.
    InFlight counted;
    if (!TheEngine().started)
        return NORVU_CLIENT_REQUEST_RESULT_FAILED;
    return AppLogicOnRequest(&TheEngine().logic, request, record, recordSize);
}

void NorvuClientLog(int32_t level, const char *file, int32_t line, const char *function, const char *message) {
    ZetLog(static_cast<ZetLogLevel>(level), TheEngine().categories[kAppGui], file, line, function, message);
}

void NorvuClientLogFormatted(int32_t level, const char *file, int32_t line, const char *function, const char *format,
                             ...) {
    // Levels from ZET_LOG_LEVEL_ENTER up are dropped, as are negative ones.
    if (level < 0 || level >= ZET_LOG_LEVEL_ENTER)
        return;
    const ZetLogCategory gui = TheEngine().categories[kAppGui];
    // Spares the formatting when the message wouldn't be logged anyway.
    if (!ZetLogIsEnabled(static_cast<ZetLogLevel>(level), gui))
        return;
    char buffer[kFormattedSize];
    va_list args;
    va_start(args, format);
    // The result is the length the full message needs. With a buffer of 1024, a message of 1023
    // characters fits whole; from 1024 on it is cut, and a warning follows it.
    const int needed = ZetVSNPrintf(buffer, sizeof buffer, format, args);
    va_end(args);
    ZetLog(static_cast<ZetLogLevel>(level), gui, file, line, function, buffer);
    if (needed >= static_cast<int>(kFormattedSize))
        ZetLog(ZET_LOG_LEVEL_WARNING, AppCategory(), file, line, function, "Formatted log message truncated");
}

void NorvuClientConsoleLogConfigure(int32_t mode) {
    // Any other mode is ignored and the present one stays.
    if (mode != 0 && mode != 1 && mode != 2 && mode != 100)
        return;
    TheEngine().consoleMode = mode;
    AppConsolePrinterEnable(mode != 0 ? ZET_TRUE : ZET_FALSE);
    // Set when the mode becomes 100 and not taken back for another mode; Forward itself then
    // ignores the lines.
    if (mode == 100)
        AppConsolePrinterSetForwarder(Forward);
}

} // extern "C"
