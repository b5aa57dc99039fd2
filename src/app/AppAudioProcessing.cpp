/*
 * Decides, for echo cancellation and for gain control, whether the system's processing, the
 * engine's own or both run on a microphone, and logs each step. Both features share one walker and
 * differ in their tables of headers and rows and in a small adapter to the engine's object. A walk
 * logs the header, may switch the engine's side off, reads the system's capability and state,
 * finds the first matching row, performs its switch and then applies the outcome to the engine.
 * The platform calls go through a replaceable set of function pointers, the one piece of mutable
 * state here besides the log category.
 */
#include "app/AppAudioProcessing.h"

#include <atomic>

#include "Os/ZetNamedLogCategory.h"
#include "audio/ZetAudioAES.h"
#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioOldAgc.h"

namespace {

ZetNamedLogCategory gAppAudioProcessingCategory("App");

// State 0 is the one that counts as running; the rows that switch a system feature ask for it, and
// any other state leads to a "not started" row instead.
ZetBool IsRunning(ZetAudioCapturer *microphone) {
    return ZetAudioCapturerGetState(microphone) == 0 ? ZET_TRUE : ZET_FALSE;
}

// The platform reads the "enabled" query as whether the feature can be changed.
const AppAudioOsOperations kCapturerOperations = {
    {ZetAudioCapturerIsOsEchoCancellationSupported, ZetAudioCapturerIsOsEchoCancellationEnabled,
     ZetAudioCapturerGetVoiceProcessing, ZetAudioCapturerSetVoiceProcessing},
    {ZetAudioCapturerIsOsAutoGainSupported, ZetAudioCapturerIsOsAutoGainEnabled, ZetAudioCapturerGetAutoGain,
     ZetAudioCapturerSetAutoGain},
    IsRunning,
};

// Atomic because the set can be replaced while another thread begins a walk. What is stored is the
// pointer itself, so a replacement set has to outlive its use.
std::atomic<const AppAudioOsOperations *> gAppAudioProcessingOperations{&kCapturerOperations};

constexpr uint8_t kAny = APP_AUDIO_ANY;
constexpr uint8_t kOff = APP_AUDIO_OS_OFF, kOn = APP_AUDIO_OS_ON, kFails = APP_AUDIO_OS_READ_FAILS;
// One bit per capability value, 1 << capability, so that a row can accept several: kCap12 is 2 | 4
// = 6 and takes capabilities 1 and 2, but not 0.
constexpr uint8_t kCap0 = 1, kCap1 = 2, kCap2 = 4, kCap12 = kCap1 | kCap2;
// What a row does to the engine's side after the system's part. Keep leaves it alone and On sets
// it unconditionally, while the two reported forms first look at the present state, to skip a
// needless change and to pick between the "is" and "remain" texts of the header.
constexpr uint8_t kKeep = APP_AUDIO_INTERNAL_KEEP, kInternalOn = APP_AUDIO_INTERNAL_ON,
                  kReportOn = APP_AUDIO_INTERNAL_ON_REPORTED, kReportOff = APP_AUDIO_INTERNAL_OFF_REPORTED;
constexpr uint8_t kNoSwitch = APP_AUDIO_SWITCH_NONE, kSwitchOn = APP_AUDIO_SWITCH_ON,
                  kSwitchOff = APP_AUDIO_SWITCH_OFF;
constexpr ZetLogLevel E = ZET_LOG_LEVEL_ERROR, I = ZET_LOG_LEVEL_INFO, D = ZET_LOG_LEVEL_DEBUG;
// Fills the failed outcome of rows without a switch. Walk takes that outcome after a refused
// switch and at no other time, so it is not reached from those rows.
constexpr AppAudioOutcome kNothing = {I, nullptr, kKeep, nullptr};

// ---- echo cancellation ----

const char *const kAecFallback = "Failed to set OS Echo cancellation, Norvu Internal Echo cancellation is activated";

// Indexed by AppAudioMethodKey: 0 to 3 are the methods with the feature wanted, 4 is the feature
// not wanted. The on texts are filled where rows use kReportOn (0 and 2) and the off texts where
// they use kReportOff (4); a row given another engine action needs the matching text here, or the
// change goes unlogged.
const AppAudioMethodHeader kAecHeaders[5] = {
    {"Enabling AEC and configured for Norvu AEC.", APP_AUDIO_BEFORE_NONE, nullptr,
     "Norvu Internal Echo cancellation is activated", "Norvu Internal Echo cancellation remain activated", nullptr,
     nullptr},
    {"Enabling AEC and Configured for OS AEC.", APP_AUDIO_BEFORE_QUIET_OFF, "Norvu AEC is turned off.", nullptr,
     nullptr, nullptr, nullptr},
    {"Enabling AEC and configured for both OS and Norvu AEC.", APP_AUDIO_BEFORE_NONE, nullptr,
     "Norvu Internal Echo cancellation is activated", "Norvu Internal Echo cancellation remain activated", nullptr,
     nullptr},
    {"Enabling AEC and configured for OS or Norvu AEC.", APP_AUDIO_BEFORE_QUIET_OFF, "Norvu AEC is turned off.",
     nullptr, nullptr, nullptr, nullptr},
    {"configuration is to disable AEC.", APP_AUDIO_BEFORE_NONE, nullptr, nullptr, nullptr,
     "Norvu Internal Echo cancellation is de-activated", "Norvu Internal Echo cancellation remain de-activated"},
};

// Columns: decision, method, capability bits, system state, running, switch, outcome when done,
// outcome when the switch fails, and a text for when voice processing is on. The first match wins,
// so a wider row must not be put before a narrower one. Together the rows cover each combination
// of key, capability, state and running; keep that when editing, since a combination without a row
// leaves both sides as they are after the header step.
const AppAudioMethodRow kAecRows[] = {
    // Decision off, any method.
    {0, kAny, kCap12, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetVoiceProcessing failed", kReportOff, nullptr}, kNothing, nullptr},
    {0, kAny, kCap12, kOn, 0, kNoSwitch, {E, "Microphone is not started. OS Echo cancellation remain activated", kReportOff, nullptr}, kNothing, nullptr},
    {0, kAny, kCap12, kOn, 1, kSwitchOff, {I, "OS Echo cancellation is de-activated", kReportOff, nullptr}, {E, "Failed to de-activate OS Echo cancellation", kReportOff, nullptr}, nullptr},
    {0, kAny, kCap12, kOff, kAny, kNoSwitch, {D, "OS Echo cancellation remain de-activated", kReportOff, nullptr}, kNothing, nullptr},
    {0, kAny, kCap0, kAny, kAny, kNoSwitch, {D, "OS Echo cancellation is not supported", kReportOff, nullptr}, kNothing, nullptr},
    // 1: the system's only.
    {1, 1, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetVoiceProcessing failed", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap2, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap2, kOff, 0, kNoSwitch, {E, "Microphone is not started - OS Echo cancellation remain de-activated", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap2, kOff, 1, kSwitchOn, {I, "OS Echo cancellation is activated", kKeep, nullptr}, {E, "Failed activate OS Echo cancellation", kKeep, nullptr}, nullptr},
    {1, 1, kCap1, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap1, kOff, kAny, kNoSwitch, {I, "OS Echo cancellation remain de-activated and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap1, kFails, kAny, kNoSwitch, {I, "OS Echo cancellation status is unknown and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap0, kAny, kAny, kNoSwitch, {I, "OS Echo cancellation is not supported for this microphone", kKeep, nullptr}, kNothing, nullptr},
    // 3: the system's when it can be had, else the engine's.
    {1, 3, kCap2, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated", kKeep, nullptr}, kNothing, nullptr},
    {1, 3, kCap2, kOff, 1, kSwitchOn, {I, "OS Echo cancellation is activated", kKeep, nullptr}, {E, "Failed activate OS Echo cancellation", kInternalOn, kAecFallback}, nullptr},
    {1, 3, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetVoiceProcessing failed", kInternalOn, kAecFallback}, kNothing, nullptr},
    {1, 3, kCap2, kOff, 0, kNoSwitch, {E, "Microphone is not started - OS Echo cancellation can remain de-activated", kInternalOn, kAecFallback}, kNothing, nullptr},
    {1, 3, kCap1, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 3, kCap1, kOff, kAny, kNoSwitch, {I, "OS Echo cancellation remain de-activated and is not changable", kInternalOn, kAecFallback}, kNothing, nullptr},
    {1, 3, kCap1, kFails, kAny, kNoSwitch, {I, "OS Echo cancellation status is unknown and is not changable", kInternalOn, kAecFallback}, kNothing, nullptr},
    {1, 3, kCap0, kAny, kAny, kNoSwitch, {I, "OS Echo cancellation is not supported, Norvu Internal Echo cancellation is activated", kInternalOn, nullptr}, kNothing, nullptr},
    // 0: the engine's; the system's switched off where it can be.
    {1, 0, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetEchoCancellation failed", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap2, kOn, 0, kNoSwitch, {E, "Microphone is not started. OS Echo cancellation remain activated", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap2, kOn, 1, kSwitchOff, {I, "OS Echo cancellation is de-activated", kReportOn, nullptr}, {E, "Failed de-activate OS Echo cancellation", kReportOn, nullptr}, nullptr},
    {1, 0, kCap2, kOff, kAny, kNoSwitch, {I, "OS Echo cancellation remain de-activated", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap1, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap1, kOff, kAny, kNoSwitch, {I, "OS Echo cancellation remain de-activated and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap1, kFails, kAny, kNoSwitch, {I, "OS Echo cancellation status is unknown and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap0, kAny, kAny, kNoSwitch, {I, "OS Echo cancellation is not supported", kReportOn, nullptr}, kNothing, nullptr},
    // 2 (and above 3): both.
    {1, 2, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetVoiceProcessing failed", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap2, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap2, kOff, 0, kNoSwitch, {E, "Microphone is not started - OS Echo cancellation remain de-activated", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap2, kOff, 1, kSwitchOn, {I, "OS Echo cancellation is activated", kReportOn, nullptr}, {E, "Failed activate OS Echo cancellation", kReportOn, nullptr}, nullptr},
    {1, 2, kCap1, kOn, kAny, kNoSwitch, {I, "OS Echo cancellation remain activated and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap1, kOff, kAny, kNoSwitch, {I, "OS Echo cancellation remain de-activated and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap1, kFails, kAny, kNoSwitch, {I, "OS Echo cancellation status is unknown and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap0, kAny, kAny, kNoSwitch, {I, "OS Echo cancellation is not supported for this device", kReportOn, nullptr}, kNothing, nullptr},
};

// ---- gain control ----

const char *const kAgcFallback = "Failed to set OS AGC. So norvu internal AGC is enabled for this microphone";
// Used by method 3 when the system's gain control cannot be changed and is either off or
// unreadable; the engine's takes over in both cases.
const char *const kAgcFixedOff = "OS AGC is in disabled state and not changable. So norvu internal AGC is enabled for this microphone";

// Same indexing as the echo table. Entry 4 differs in order: the engine's gain control is switched
// off and reported before the system is looked at, which is why the rows for flag off all keep the
// engine's side. The echo table does that step last, through kReportOff.
const AppAudioMethodHeader kAgcHeaders[5] = {
    {"Enabling AGC and Configured for Norvu AGC.", APP_AUDIO_BEFORE_NONE, nullptr,
     "Norvu internal AGC is enabled for this microphone", "Norvu internal AGC remain enabled for this microphone",
     nullptr, nullptr},
    {"Enabling AGC and Configured for OS AGC.", APP_AUDIO_BEFORE_QUIET_OFF, "Disabled norvu internal AGC", nullptr,
     nullptr, nullptr, nullptr},
    {"Enabling AGC and Configured for OS and Norvu AGC.", APP_AUDIO_BEFORE_NONE, nullptr,
     "Enable both AGC. Norvu internal AGC is enabled for this microphone",
     "Enable both AGC. Norvu internal AGC remain enabled for this microphone", nullptr, nullptr},
    {"Enabling AGC and Configured for OS or Norvu AGC.", APP_AUDIO_BEFORE_QUIET_OFF, "Disabled norvu internal AGC",
     nullptr, nullptr, nullptr, nullptr},
    {"Configured for disabling AGC.", APP_AUDIO_BEFORE_OFF_REPORTED, nullptr, nullptr, nullptr,
     "Norvu internal AGC is disabled for this microphone", "Norvu internal AGC remain disabled for this microphone"},
};

// Unlike the echo table, the flag-off rows separate capability 1 from 2, so a gain control that
// cannot be changed is reported and no switch is tried on it. In the echo table the off rows share
// kCap12, so there a running microphone with the feature on gets the switch attempt under either
// capability.
const AppAudioMethodRow kAgcRows[] = {
    // Flag off, any method: the engine's is already off.
    {0, kAny, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed", kKeep, nullptr}, kNothing, nullptr},
    {0, kAny, kCap2, kOn, 0, kNoSwitch, {E, "Microphone is not started. OS AGC remain activated", kKeep, nullptr}, kNothing, nullptr},
    {0, kAny, kCap2, kOn, 1, kSwitchOff, {I, "OS AGC is disabled for microphone", kKeep, nullptr}, {E, "Failed to disable OS AGC for microphone", kKeep, nullptr}, nullptr},
    {0, kAny, kCap2, kOff, kAny, kNoSwitch, {I, "OS AGC remain de-activated", kKeep, nullptr}, kNothing, nullptr},
    {0, kAny, kCap1, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed", kKeep, nullptr}, kNothing, nullptr},
    {0, kAny, kCap1, kOn, kAny, kNoSwitch, {I, "OS AGC is supported, but not changable. So remain enabled", kKeep, nullptr}, kNothing, nullptr},
    {0, kAny, kCap1, kOff, kAny, kNoSwitch, {I, "OS AGC is supported, but not changable. So remain disabled", kKeep, nullptr}, kNothing, nullptr},
    {0, kAny, kCap0, kAny, kAny, kNoSwitch, {I, "OS AGC is not supported for this microphone", kKeep, nullptr}, kNothing, nullptr},
    // 1: the system's only.
    {1, 1, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed.", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap2, kOn, kAny, kNoSwitch, {I, "OS AGC is remain enabled for this microphone", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap2, kOff, 0, kNoSwitch, {E, "Microphone is not started. OS AGC may disabled for this microphone", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap2, kOff, 1, kSwitchOn, {I, "OS AGC is enabled for this microphone", kKeep, nullptr}, {E, "Failed to enable OS AGC", kKeep, nullptr}, nullptr},
    {1, 1, kCap1, kOn, kAny, kNoSwitch, {I, "OS AGC is remain enabled for this microphone and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap1, kOff, kAny, kNoSwitch, {I, "OS AGC is remain disable for this microphone and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap1, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed.", kKeep, nullptr}, kNothing, nullptr},
    {1, 1, kCap0, kAny, kAny, kNoSwitch, {I, "OS AGC is not available for this microphone", kKeep, nullptr}, kNothing, nullptr},
    // 3: the system's when it can be had, else the engine's.
    {1, 3, kCap2, kOn, kAny, kNoSwitch, {I, "OS AGC is remain enabled for this microphone", kKeep, nullptr}, kNothing, nullptr},
    {1, 3, kCap2, kOff, 1, kSwitchOn, {I, "OS AGC is enabled for this microphone", kKeep, nullptr}, {E, "Failed to enable OS AGC", kInternalOn, kAgcFallback}, nullptr},
    {1, 3, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed.", kInternalOn, kAgcFallback}, kNothing, nullptr},
    {1, 3, kCap2, kOff, 0, kNoSwitch, {E, "Microphone is not started. OS AGC may be disabled for this microphone", kInternalOn, kAgcFallback}, kNothing, nullptr},
    {1, 3, kCap1, kOn, kAny, kNoSwitch, {I, "OS AGC is remain enabled for this microphone and is not changable", kKeep, nullptr}, kNothing, nullptr},
    {1, 3, kCap1, kOff, kAny, kNoSwitch, {I, "OS AGC is remain disabled for this microphone", kInternalOn, kAgcFixedOff}, kNothing, nullptr},
    {1, 3, kCap1, kFails, kAny, kNoSwitch, {I, nullptr, kInternalOn, kAgcFixedOff}, kNothing, nullptr},
    {1, 3, kCap0, kAny, kAny, kNoSwitch, {I, "OS AGC is not available. So norvu internal AGC is enabled for this microphone", kInternalOn, nullptr}, kNothing, nullptr},
    // 0: the engine's; the system's switched off where it can be.
    {1, 0, kCap2, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed.", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap2, kOff, kAny, kNoSwitch, {I, "Configured to use Norvu internal AGC. OS AGC remain de-activated", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap2, kOn, 0, kNoSwitch, {E, "Microphone is not started. OS AGC may remain activated", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap2, kOn, 1, kSwitchOff, {I, "OS AGC is de-activated", kReportOn, nullptr}, {E, "Failed to disable OS AGC", kReportOn, nullptr}, nullptr},
    {1, 0, kCap1, kOn, kAny, kNoSwitch, {I, "Configured to use Norvu internal AGC. OS AGC is on and not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap1, kOff, kAny, kNoSwitch, {D, "Configured to use Norvu internal AGC. OS AGC is off though not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap1, kFails, kAny, kNoSwitch, {E, "ZetAudioCapturerGetAutoGain failed.", kReportOn, nullptr}, kNothing, nullptr},
    {1, 0, kCap0, kAny, kAny, kNoSwitch, {D, "Configured to use Norvu internal AGC. OS AGC is not supported", kReportOn, nullptr}, kNothing, nullptr},
    // 2 (and above 3): both.
    {1, 2, kCap2, kFails, kAny, kNoSwitch, {E, "Enable both AGC. Failed to enable OS AGC.", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap2, kOn, kAny, kNoSwitch, {I, "Enable both AGC. OS AGC remain enabled this microphone", kReportOn, nullptr}, kNothing, "Enable both AGC. OS AGC remain enabled for this microphone"},
    {1, 2, kCap2, kOff, 0, kNoSwitch, {E, "Enable both AGC. Microphone is not started. OS AGC is disabled for this microphone", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap2, kOff, 1, kSwitchOn, {I, "Enable both AGC. OS AGC is enabled for this microphone", kReportOn, nullptr}, {E, "Enable both AGC. Failed to enable OS AGC", kReportOn, nullptr}, nullptr},
    {1, 2, kCap1, kOn, kAny, kNoSwitch, {I, "Enable both AGC. OS AGC remain enabled for this microphone and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap1, kOff, kAny, kNoSwitch, {I, "Enable both AGC. OS AGC is disabled for this microphone and AGC is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap1, kFails, kAny, kNoSwitch, {E, "Enable both AGC. Failed to get OS AGC status and is not changable", kReportOn, nullptr}, kNothing, nullptr},
    {1, 2, kCap0, kAny, kAny, kNoSwitch, {D, "Enable both AGC. But OS AGC is not supported", kReportOn, nullptr}, kNothing, nullptr},
};

// A null text means there is nothing to say, which lets tables leave texts out and callers pass
// them on unchecked.
void Log(ZetLogLevel level, const char *text) {
    if (text != nullptr)
        ZetLog(level, gAppAudioProcessingCategory.Get(), __FILE__, __LINE__, __func__, text);
}

// The engine's side of a feature.
struct Internal {
    // Borrowed for the length of one walk; the two functions below cast it back to the type they
    // were paired with.
    void *object;
    ZetBool (*isOn)(void *object);
    void (*set)(void *object, bool on);
};

// Switches the engine's side off if it is on. With report, either result is logged at info level;
// without it, a real change is logged at debug level with the header's beforeText and an engine
// already off gives no message.
void TurnOff(const Internal &internal, const AppAudioMethodHeader &header, bool report) {
    // Read before the change, because the choice of text afterwards depends on the earlier state.
    const bool was = internal.isOn(internal.object) != ZET_FALSE;
    if (was)
        internal.set(internal.object, false);
    if (report)
        Log(I, was ? header.offText : header.remainOffText);
    else if (was)
        Log(D, header.beforeText);
}

// One pass for one feature. Example: echo cancellation wanted, method 3, a supported feature that
// cannot be changed and is off. Header 3 quietly turns the engine's off, capability is 1 and state
// is kOff, the row logs that the system's stays off, and kInternalOn then turns the engine's on
// again with the fallback text.
void Walk(const AppAudioMethodTable *table, ZetBool decision, uint32_t method, ZetAudioCapturer *microphone,
          const Internal &internal) {
    // Loaded once, so that the whole walk uses the same set even if another is stored meanwhile.
    const AppAudioOsOperations *operations = AppAudioGetOsOperations();
    const AppAudioOsFeature &feature = table->echoCancellation ? operations->echoCancellation : operations->gainControl;
    const AppAudioMethodHeader &header = table->headers[AppAudioMethodKey(decision, method)];
    Log(I, header.text);
    // Methods 1 and 3 clear the engine's side first. For method 1 that is final, as its rows all
    // keep it; for method 3 the rows bring it back where the system's feature cannot be had.
    if (header.before == APP_AUDIO_BEFORE_QUIET_OFF)
        TurnOff(internal, header, false);
    else if (header.before == APP_AUDIO_BEFORE_OFF_REPORTED)
        TurnOff(internal, header, true);
    const uint32_t capability = AppAudioOsCapability(&feature, microphone);
    // Stays kAny when the feature is unsupported: the state is then not read, and the rows for
    // capability 0 accept any state.
    uint8_t state = kAny;
    if (capability != 0) {
        ZetBool on = ZET_FALSE;
        // A failed read is a state of its own, not "off", so that rows can answer it differently:
        // method 1 does not try to switch on a feature whose state is unknown.
        state = feature.get(microphone, &on) ? (on ? kOn : kOff) : kFails;
    }
    // Asked for only with a supported feature, since the capability 0 rows do not look at it.
    const ZetBool running = capability != 0 ? operations->running(microphone) : ZET_FALSE;
    const AppAudioMethodRow *row = AppAudioMethodFind(table, decision, method, capability, state, running);
    if (row == nullptr)
        return;
    const AppAudioOutcome *outcome = &row->done;
    // The switch is tried only if the row names one, and a refusal selects the row's other
    // outcome. Under method 3 that is how a refused switch-on ends with the engine's side on.
    if (row->osSwitch != kNoSwitch &&
        !feature.set(microphone, row->osSwitch == kSwitchOn ? ZET_TRUE : ZET_FALSE))
        outcome = &row->failed;
    const char *text = outcome->text;
    // Gain control walks also consult the echo cancellation feature here: if voice processing can
    // be read and is on, the row's alternative text is logged. It changes the message and nothing
    // else, and a failed read keeps the normal text.
    if (outcome == &row->done && row->voiceText != nullptr) {
        ZetBool voice = ZET_FALSE;
        if (operations->echoCancellation.get(microphone, &voice) && voice)
            text = row->voiceText;
    }
    Log(outcome->level, text);
    switch (outcome->internal) {
    case kInternalOn:
        // No look at the present state is needed: the rows with this action belong to method 3,
        // whose header has already turned the engine's side off.
        internal.set(internal.object, true);
        Log(I, outcome->internalText);
        break;
    case kReportOn: {
        // Methods 0 and 2 do not clear the engine's side beforehand, so it may already be on; it
        // is then left undisturbed and reported as remaining on.
        const bool was = internal.isOn(internal.object) != ZET_FALSE;
        if (!was)
            internal.set(internal.object, true);
        Log(I, was ? header.remainOnText : header.onText);
        break;
    }
    case kReportOff:
        // Reached from the echo table's off rows, after the system's part and whatever its result:
        // even a failed system switch-off ends with the engine's echo cancellation off.
        TurnOff(internal, header, true);
        break;
    default:
        break;
    }
}

// Bundles the two objects behind the single pointer that Internal carries, as switching echo
// cancellation off also concerns the noise suppressor.
struct EchoObjects {
    ZetAudioAES *aes;
    ZetAudioNS *noiseSuppressor;
};

ZetBool EchoIsOn(void *object) { return ZetAudioAesIsAesOn(static_cast<EchoObjects *>(object)->aes); }

// Switching on touches the canceller alone. Switching off comes from TurnOff, which calls it only
// when the canceller was on, so the suppressor is not reset by repeated requests to stay off.
void EchoSet(void *object, bool on) {
    auto *objects = static_cast<EchoObjects *>(object);
    if (on) {
        ZetAudioAesSetAesOn(objects->aes);
        return;
    }
    ZetAudioAesSetAesOff(objects->aes);
    // The suppressor's estimate was made with the echo removed.
    if (ZetAudioNSIsOn(objects->noiseSuppressor))
        ZetAudioNSReset(objects->noiseSuppressor);
}

ZetBool GainIsOn(void *object) { return ZetAudioOldAgcIsAgcOn(static_cast<ZetAudioOldAgc *>(object)); }

// Gain control has no partner object to adjust, so the pointer is the gain control itself.
void GainSet(void *object, bool on) {
    if (on)
        ZetAudioOldAgcSetAgcOn(static_cast<ZetAudioOldAgc *>(object));
    else
        ZetAudioOldAgcSetAgcOff(static_cast<ZetAudioOldAgc *>(object));
}

} // namespace

// The final flag tells Walk which of the two system features to use; it has to agree with the
// headers and rows given beside it. The row count is derived, so rows can be added without a
// change here.
const AppAudioMethodTable kAppEchoCancellationTable = {kAecHeaders, kAecRows, sizeof kAecRows / sizeof kAecRows[0],
                                                       ZET_TRUE};
const AppAudioMethodTable kAppGainControlTable = {kAgcHeaders, kAgcRows, sizeof kAgcRows / sizeof kAgcRows[0],
                                                  ZET_FALSE};

// Null brings back the capturer's own functions, so the stored pointer is never null and readers
// need no check. The caller keeps ownership of the set.
void AppAudioSetOsOperations(const AppAudioOsOperations *operations) {
    gAppAudioProcessingOperations.store(operations != nullptr ? operations : &kCapturerOperations);
}

const AppAudioOsOperations *AppAudioGetOsOperations(void) { return gAppAudioProcessingOperations.load(); }

// Returns 0 for unsupported, 1 for supported but fixed, 2 for changeable. Failed queries count
// towards the lower value: a failed support query gives 0, and a failed changeability query on a
// supported feature gives 1.
uint32_t AppAudioOsCapability(const AppAudioOsFeature *feature, ZetAudioCapturer *microphone) {
    ZetBool supported = ZET_FALSE, changeable = ZET_FALSE;
    if (!feature->supported(microphone, &supported) || !supported)
        return 0;
    return feature->changeable(microphone, &changeable) && changeable ? 2 : 1;
}

// Gives both the header index and the value that row methods are compared with, so the result must
// stay within 0 to 4.
uint32_t AppAudioMethodKey(ZetBool decision, uint32_t method) {
    // The method is ignored when the feature is not wanted, so even an unknown method with a false
    // decision gives 4.
    if (!decision)
        return 4;
    // Methods outside 0, 1 and 3 are treated as "both": 2 gives 2, and so does 7. This also bounds
    // the header index for any stored setting.
    return method == 0 || method == 1 || method == 3 ? method : 2;
}

// Returns the first row whose fields all accept the given values, or null. The row belongs to the
// table and is not to be freed. Example: wanted, method 7, capability 2, state off, running gives
// key 2 and the row that switches the system's feature on while the engine's is on too.
const AppAudioMethodRow *AppAudioMethodFind(const AppAudioMethodTable *table, ZetBool decision, uint32_t method,
                                            uint32_t capability, uint8_t osState, ZetBool running) {
    const uint32_t key = AppAudioMethodKey(decision, method);
    for (size_t i = 0; i < table->rowCount; ++i) {
        const AppAudioMethodRow &row = table->rows[i];
        // The decision is reduced to 0 or 1 before comparing, so any non-zero flag counts as on.
        if (row.decision != (decision ? 1 : 0) || (row.method != kAny && row.method != key))
            continue;
        // Capability 2 tests bit 4, which kCap2 and kCap12 contain and kCap1 does not.
        if ((row.capabilities & (1u << capability)) == 0)
            continue;
        // For an unsupported feature Walk passes kAny as the state itself, so rows naming a
        // definite state do not match it.
        if (row.osState != kAny && row.osState != osState)
            continue;
        if (row.running != kAny && row.running != (running ? 1 : 0))
            continue;
        return &row;
    }
    return nullptr;
}

// Applies the echo cancellation decision to one microphone and the engine's canceller. The work is
// done before it returns, and the row outcome is visible only in the log and in the objects'
// states.
void AppAudioApplyEchoCancellationTo(ZetBool decision, uint32_t method, ZetAudioCapturer *microphone, ZetAudioAES *aes,
                                     ZetAudioNS *noiseSuppressor) {
    // Lives on the stack; that is enough because Walk uses the pointer during the call and does
    // not store it.
    EchoObjects objects{aes, noiseSuppressor};
    Walk(&kAppEchoCancellationTable, decision, method, microphone, Internal{&objects, EchoIsOn, EchoSet});
}

// The same walk with the gain control table. It takes no noise suppressor, so switching the
// engine's gain control off resets nothing else.
void AppAudioApplyGainControlTo(ZetBool flag, uint32_t method, ZetAudioCapturer *microphone,
                                ZetAudioOldAgc *gainControl) {
    Walk(&kAppGainControlTable, flag, method, microphone, Internal{gainControl, GainIsOn, GainSet});
}
