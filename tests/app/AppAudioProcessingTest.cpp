// Echo cancellation and gain control walked row by row against a scripted
// microphone, with the engine's own suppressor and gain control objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/AppAudioProcessing.h"
#include "app/AppLogCategory.h"
#include "audio/ZetAudioAES.h"
#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioOldAgc.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// The scripted microphone: what the system offers and what it does.
struct ScriptedFeature {
    // A default feature is unsupported, fixed, readable and off, and its switch works, so a test
    // names just what differs.
    bool supported = false, changeable = false, readFails = false, setWorks = true;
    bool on = false;
    // Counts attempts, not successes: a refused switch is counted too.
    int sets = 0;
};
// The operations below capture nothing, so they can reach the script only through an object at
// file scope. It outlives each test and therefore has to be reset between cases.
struct ScriptedMicrophone {
    ScriptedFeature echo, gain;
    // One flag for the whole microphone, shared by echo cancellation and gain control.
    bool running = true;
} gScript;

// The return value says that the question could be answered; the answer itself goes through out.
// An unsupported feature is thus a successful call that writes ZET_FALSE.
ZetBool Answer(bool value, ZetBool *out) {
    *out = value ? ZET_TRUE : ZET_FALSE;
    return ZET_TRUE;
}
// Clears the result first, so a scripted read failure returns ZET_FALSE with a defined value in on
// and not whatever the caller had there.
ZetBool Get(ScriptedFeature &f, ZetBool *on) {
    *on = ZET_FALSE;
    return f.readFails ? ZET_FALSE : Answer(f.on, on);
}
ZetBool Set(ScriptedFeature &f, ZetBool on) {
    // Counted before the refusal check, because the row test expects one attempt even when
    // setWorks is false.
    ++f.sets;
    if (!f.setWorks)
        return ZET_FALSE;
    f.on = on != ZET_FALSE;
    return ZET_TRUE;
}

// Initialised by position: for echo and then for gain, supported, changeable, read and switch,
// with the running query last. The two feature groups have identical signatures, so swapping them
// would still compile and would silently answer for the wrong feature.
const AppAudioOsOperations kScripted = {
    {[](ZetAudioCapturer *, ZetBool *v) { return Answer(gScript.echo.supported, v); },
     [](ZetAudioCapturer *, ZetBool *v) { return Answer(gScript.echo.changeable, v); },
     [](ZetAudioCapturer *, ZetBool *v) { return Get(gScript.echo, v); },
     [](ZetAudioCapturer *, ZetBool v) { return Set(gScript.echo, v); }},
    {[](ZetAudioCapturer *, ZetBool *v) { return Answer(gScript.gain.supported, v); },
     [](ZetAudioCapturer *, ZetBool *v) { return Answer(gScript.gain.changeable, v); },
     [](ZetAudioCapturer *, ZetBool *v) { return Get(gScript.gain, v); },
     [](ZetAudioCapturer *, ZetBool v) { return Set(gScript.gain, v); }},
    [](ZetAudioCapturer *) { return gScript.running ? ZET_TRUE : ZET_FALSE; },
};

class AudioMethodTables : public ::testing::Test {
  protected:
    // The script is reset and the operations are installed before any test body runs. A failing
    // ASSERT leaves SetUp at once, and gtest then skips the body but still calls TearDown.
    void SetUp() override {
        ASSERT_TRUE(AppLogRegisterCategory());
        log_.clear();
        gScript = {};
        AppAudioSetOsOperations(&kScripted);
        ASSERT_NE(ZetAudioAESConstruct(&aes_, 640, 16000, 800, allocator_), nullptr);
        ASSERT_NE(ZetAudioNSConstruct(&ns_, 640, 16000, allocator_), nullptr);
        ASSERT_NE(ZetAudioOldAgcConstruct(&agc_, 16000, 1, 640, 87), nullptr);
    }
    // Passing null at the end keeps kScripted from staying installed for tests outside this
    // fixture.
    void TearDown() override {
        ZetAudioOldAgcDestruct(&agc_);
        ZetAudioNSDestruct(&ns_);
        ZetAudioAESDestruct(&aes_);
        AppAudioSetOsOperations(nullptr);
    }
    // Reads the engine's own switch, aes_ for echo and agc_ for gain. The state of ns_ is not
    // looked at by these tests.
    bool Internal(bool echo) {
        return echo ? ZetAudioAesIsAesOn(&aes_) != ZET_FALSE : ZetAudioOldAgcIsAgcOn(&agc_) != ZET_FALSE;
    }
    // Sets the engine's object directly, bypassing the method tables, to arrange the state that
    // Apply then starts from.
    void SetInternal(bool echo, bool on) {
        if (echo)
            on ? ZetAudioAesSetAesOn(&aes_) : ZetAudioAesSetAesOff(&aes_);
        else
            on ? ZetAudioOldAgcSetAgcOn(&agc_) : ZetAudioOldAgcSetAgcOff(&agc_);
    }
    // Runs the code under test for one feature. Only the echo path takes the suppressor as well as
    // its main object.
    void Apply(bool echo, bool decision, uint32_t method) {
        // No device: the scripted operations never look at it.
        if (echo)
            AppAudioApplyEchoCancellationTo(decision ? ZET_TRUE : ZET_FALSE, method, nullptr, &aes_, &ns_);
        else
            AppAudioApplyGainControlTo(decision ? ZET_TRUE : ZET_FALSE, method, nullptr, &agc_);
    }
    ScriptedFeature &Feature(bool echo) { return echo ? gScript.echo : gScript.gain; }
    // Turns a table case into microphone behaviour. Capability 0 is unsupported, 1 is supported
    // but fixed, 2 is supported and changeable. The state is either a readable on or off, or a
    // read that fails, in which case the feature itself stays off.
    void Script(bool echo, uint32_t capability, uint8_t state, bool running, bool setWorks) {
        // Wipes both features, which also returns the sets counter to zero, so the counts checked
        // later belong to this case alone.
        gScript = {};
        ScriptedFeature &f = Feature(echo);
        f.supported = capability > 0;
        f.changeable = capability > 1;
        f.readFails = state == APP_AUDIO_OS_READ_FAILS;
        f.on = state == APP_AUDIO_OS_ON;
        f.setWorks = setWorks;
        gScript.running = running;
    }

    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    ZetAudioAES aes_{};
    ZetAudioNS ns_{};
    ZetAudioOldAgc agc_{};
};

// Expands a wildcard column of a row into the concrete values to try. A row whose method is 2
// yields just {2}, while one holding APP_AUDIO_ANY yields the whole list passed in.
std::vector<uint8_t> Values(uint8_t value, std::vector<uint8_t> any) {
    return value == APP_AUDIO_ANY ? any : std::vector<uint8_t>{value};
}

// Every row of both tables, in every case it stands for, with the engine's
// object on and off before: the row is the one found, its text is logged at
// its level, the system's switch is made as it says, and the engine's object
// ends as the method's header and the row's outcome say.
TEST_F(AudioMethodTables, EveryRowAgainstAScriptedMicrophone) {
    for (bool echo : {true, false}) {
        const AppAudioMethodTable *table = echo ? &kAppEchoCancellationTable : &kAppGainControlTable;
        for (size_t r = 0; r < table->rowCount; ++r) {
            const AppAudioMethodRow &row = table->rows[r];
            // The 7 lies outside 0 to 3, so a row open to any method is also tried with a number
            // beyond those.
            for (uint8_t method : Values(row.method, {0, 1, 2, 3, 7}))
                for (uint32_t capability = 0; capability < 3; ++capability) {
                    // The column is a bit mask with bit n standing for capability n. A mask of 6,
                    // binary 110, covers capabilities 1 and 2 and skips 0.
                    if ((row.capabilities & (1u << capability)) == 0)
                        continue;
                    // A wildcard state expands to off and on only; a failing read is tried just
                    // for rows that name it.
                    for (uint8_t state : Values(row.osState, {APP_AUDIO_OS_OFF, APP_AUDIO_OS_ON}))
                        for (uint8_t running : Values(row.running, {0, 1}))
                            for (bool setWorks : {true, false})
                                for (bool before : {true, false}) {
                                    // Without a switch to make, setWorks changes nothing, so the
                                    // second pass would repeat the first.
                                    if (row.osSwitch == APP_AUDIO_SWITCH_NONE && !setWorks)
                                        continue;
                                    SCOPED_TRACE(testing::Message()
                                                 << (echo ? "echo" : "gain") << " row " << r << " method "
                                                 << int(method) << " capability " << capability << " state "
                                                 << int(state) << " running " << int(running) << " set "
                                                 << setWorks << " before " << before);
                                    // An unsupported feature has no state to read, so the lookup
                                    // is given APP_AUDIO_ANY in place of the loop's state.
                                    const uint8_t seen = capability == 0 ? uint8_t{APP_AUDIO_ANY} : state;
                                    // Compares addresses, not contents, so an earlier row that
                                    // also matches is caught. It is an ASSERT because the checks
                                    // below would otherwise judge Apply by the wrong row.
                                    ASSERT_EQ(AppAudioMethodFind(table, row.decision, method, capability, seen,
                                                                 running),
                                              &row);
                                    Script(echo, capability, state, running != 0, setWorks);
                                    SetInternal(echo, before);
                                    // Cleared after the setup and right before Apply, so the exact
                                    // counts below cover that one call.
                                    log_.clear();
                                    Apply(echo, row.decision != 0, method);
                                    // The header depends on decision and method alone, so rows
                                    // that differ in capability, state or running share it.
                                    const AppAudioMethodHeader &header =
                                        table->headers[AppAudioMethodKey(row.decision, method)];
                                    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, header.text), 1u);
                                    const bool switched = row.osSwitch != APP_AUDIO_SWITCH_NONE;
                                    // The failed outcome applies only when the row makes a switch
                                    // and the microphone refuses it; a row without a switch is
                                    // judged by done.
                                    const AppAudioOutcome &outcome = switched && !setWorks ? row.failed : row.done;
                                    // An outcome may have no text, and then no line is checked for
                                    // it.
                                    if (outcome.text != nullptr) {
                                        EXPECT_EQ(log_.count(outcome.level, outcome.text), 1u);
                                    }
                                    // An exact count catches a repeated switch as well as a
                                    // missing one, and a switch made by a row that asks for none.
                                    EXPECT_EQ(Feature(echo).sets, switched ? 1 : 0);
                                    if (switched && setWorks) {
                                        EXPECT_EQ(Feature(echo).on, row.osSwitch == APP_AUDIO_SWITCH_ON);
                                    }
                                    // Worked out in two steps. The earlier state survives only if
                                    // the header's before step is APP_AUDIO_BEFORE_NONE; with any
                                    // other, the object is expected off. The outcome then
                                    // overrides this or leaves it. For example, an object that was
                                    // on, under a header with a before step, ends off unless the
                                    // outcome turns it on again.
                                    bool expected = before && header.before == APP_AUDIO_BEFORE_NONE;
                                    if (outcome.internal == APP_AUDIO_INTERNAL_ON ||
                                        outcome.internal == APP_AUDIO_INTERNAL_ON_REPORTED)
                                        expected = true;
                                    else if (outcome.internal == APP_AUDIO_INTERNAL_OFF_REPORTED)
                                        expected = false;
                                    EXPECT_EQ(Internal(echo), expected);
                                }
                }
        }
    }
}

// No case is left without a row.
TEST_F(AudioMethodTables, EveryCaseHasARow) {
    // Makes 360 lookups: 2 tables, 2 decisions, 5 methods, 3 capabilities, 3 states and 2 running
    // values. For capability 0 the three states collapse into the same lookup.
    for (const AppAudioMethodTable *table : {&kAppEchoCancellationTable, &kAppGainControlTable})
        for (ZetBool decision : {ZET_FALSE, ZET_TRUE})
            for (uint32_t method : {0u, 1u, 2u, 3u, 9u})
                for (uint32_t capability = 0; capability < 3; ++capability)
                    for (uint8_t state : {APP_AUDIO_OS_OFF, APP_AUDIO_OS_ON, APP_AUDIO_OS_READ_FAILS})
                        for (ZetBool running : {ZET_FALSE, ZET_TRUE}) {
                            const uint8_t seen = capability == 0 ? uint8_t{APP_AUDIO_ANY} : state;
                            // An EXPECT, so one run lists every uncovered combination with its
                            // values.
                            EXPECT_NE(AppAudioMethodFind(table, decision, method, capability, seen, running), nullptr)
                                << decision << " " << method << " " << capability << " " << int(state) << " "
                                << running;
                        }
}

// The cases that decide which echo cancellation and gain control a call gets,
// stated outright rather than through the rows.
TEST_F(AudioMethodTables, WhoseEchoCancellationAndGainControlRun) {
    struct Case {
        bool echo;
        uint32_t method, capability;
        uint8_t state;
        bool setWorks;
        // The expected end states of the engine's object and of the scripted system feature, in
        // that order.
        bool internalAfter, osAfter;
        const char *line;
    } cases[] = {
        // The devices here offer neither: method 1 leaves the call with none at all.
        {true, 1, 0, APP_AUDIO_OS_OFF, true, false, false, "OS Echo cancellation is not supported for this microphone"},
        {false, 1, 0, APP_AUDIO_OS_OFF, true, false, false, "OS AGC is not available for this microphone"},
        {false, 0, 0, APP_AUDIO_OS_OFF, true, true, false, "Norvu internal AGC is enabled for this microphone"},
        {false, 2, 0, APP_AUDIO_OS_OFF, true, true, false, "Enable both AGC. Norvu internal AGC is enabled for this microphone"},
        {false, 3, 0, APP_AUDIO_OS_OFF, true, true, false, "OS AGC is not available. So norvu internal AGC is enabled for this microphone"},
        // A system that can switch its own on: method 3 takes it, the engine's stays off.
        {true, 3, 2, APP_AUDIO_OS_OFF, true, false, true, "OS Echo cancellation is activated"},
        {false, 3, 2, APP_AUDIO_OS_OFF, true, false, true, "OS AGC is enabled for this microphone"},
        // ... and falls back to the engine's when the switch fails.
        {true, 3, 2, APP_AUDIO_OS_OFF, false, true, false, "Failed to set OS Echo cancellation, Norvu Internal Echo cancellation is activated"},
        {false, 3, 2, APP_AUDIO_OS_OFF, false, true, false, "Failed to set OS AGC. So norvu internal AGC is enabled for this microphone"},
        // Method 0 switches the system's off.
        {true, 0, 2, APP_AUDIO_OS_ON, true, true, false, "OS Echo cancellation is de-activated"},
        {false, 0, 2, APP_AUDIO_OS_ON, true, true, false, "OS AGC is de-activated"},
        // Fixed and off: method 3 runs the engine's.
        {false, 3, 1, APP_AUDIO_OS_OFF, true, true, false, "OS AGC is in disabled state and not changable. So norvu internal AGC is enabled for this microphone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Script(c.echo, c.capability, c.state, true, c.setWorks);
        // The engine's object starts off, so an internalAfter of true proves that Apply switched
        // it on.
        SetInternal(c.echo, false);
        log_.clear();
        Apply(c.echo, true, c.method);
        EXPECT_EQ(Internal(c.echo), c.internalAfter);
        EXPECT_EQ(Feature(c.echo).on, c.osAfter);
        // Gathers the texts without their levels; this test asks only that the line was logged, at
        // whatever level.
        std::vector<std::string> messages;
        for (const auto &e : log_.entries())
            messages.push_back(e.message);
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end());
    }
    // Off: both switched off, the engine's and the system's.
    Script(true, 2, APP_AUDIO_OS_ON, true, true);
    // Both start on, so finding them off afterwards shows that Apply did it. Method 3 picks one of
    // the two when the decision is on, yet with the decision off neither may remain.
    SetInternal(true, true);
    Apply(true, false, 3);
    EXPECT_FALSE(Internal(true));
    EXPECT_FALSE(gScript.echo.on);
}

} // namespace
