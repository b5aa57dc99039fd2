/*
 * Tests per-thread COM apartment entry and the guards that demand a certain apartment mode, by
 * return value and by exact log text. A thread enters an apartment, constructs guards against it,
 * destroys them and leaves, and the log shows whether the two counts balanced. Guards take their
 * mode from the call or from an environment variable, which the fixture saves and restores. A
 * failure can be planted for the next apartment entry, to reach the error paths. The last tests
 * follow the same rules through engine threads, which enter an apartment before running their
 * entry function.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetCom.h"
#include "Os/ZetComApartment.h"
#include "Os/ZetThread.h"
#include "support/ZetLogCapture.h"

namespace {

// Expected lines have the form severity, channel and text, split by bars. Being in no apartment
// and being in the wrong one give different texts, so a test can tell which check refused the
// guard.
const std::string kNotInSingle =
    "ERROR|ZetCom|The current thread is not initialized to a COM apartment mode.  The thread's COM apartment mode "
    "must be initialized to COINIT_APARTMENTTHREADED.  See CoInitializeEx in Microsoft's COM Reference Guide for "
    "details.";
const std::string kNotInMulti =
    "ERROR|ZetCom|The current thread is not initialized to a COM apartment mode.  The thread's COM apartment mode "
    "must be initialized to COINIT_MULTITHREADED.  See CoInitializeEx in Microsoft's COM Reference Guide for "
    "details.";
const std::string kWrongSingle =
    "ERROR|ZetCom|The current thread is initialized to the wrong COM apartment mode.  Change the thread's COM "
    "apartment mode to COINIT_APARTMENTTHREADED.  See CoInitializeEx in Microsoft's COM Reference Guide for details.";
const std::string kWrongMulti =
    "ERROR|ZetCom|The current thread is initialized to the wrong COM apartment mode.  Change the thread's COM "
    "apartment mode to COINIT_MULTITHREADED.  See CoInitializeEx in Microsoft's COM Reference Guide for details.";
const std::string kNotInAny = "ERROR|ZetCom|The current thread is not initialized to a COM apartment mode. See "
                              "CoInitializeEx in Microsoft's COM Reference Guide for details.";
// The code is the COM out-of-memory result 0x8007000E, printed as an unsigned decimal number.
const std::string kOutOfMemory =
    "ERROR|ZetCom|Failed to initialize the current thread's COM apartment mode (error=2147942414).";

using Lines = std::vector<std::string>;

// Each test body runs on a fresh thread, so it starts outside any apartment
// with no guards, whatever an earlier test left behind.
class Com : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetComInitialize());
        const char *mode = getenv("NORVU_COM_MODE");
        if (mode != nullptr) {
            // Copied before the variable is changed, because the pointer from getenv may not
            // survive a later setenv or unsetenv.
            savedMode_ = mode;
        }
        unsetenv("NORVU_COM_MODE");
    }
    void TearDown() override {
        // Clears a planted failure that a test did not use up, so it cannot strike an entry in the
        // next test.
        ZetComApartmentFailNextEnter(ZET_COM_S_OK);
        if (savedMode_) {
            setenv("NORVU_COM_MODE", savedMode_->c_str(), 1);
        } else {
            unsetenv("NORVU_COM_MODE");
        }
        ZetComUninitialize();
    }
    // Joins before returning, so bodies may capture the caller's locals by reference. A failed
    // ASSERT inside a body ends that body but not the calling test.
    static void OnFreshThread(const std::function<void()> &body) { std::thread(body).join(); }

    ZetLogCapture log;
    // Left empty when the variable was unset, which TearDown must tell apart from a variable set
    // to an empty text.
    std::optional<std::string> savedMode_;
};

} // namespace

TEST_F(Com, EnterCountsNestedEntriesAndRefusesAChangedMode) {
    OnFreshThread([&] {
        EXPECT_FALSE(ZetComIsInitialized());
        EXPECT_TRUE(ZetComEnter(ZET_COM_MODE_SINGLE)) << "first entry";
        EXPECT_TRUE(ZetComEnter(ZET_COM_MODE_SINGLE)) << "nested entry of the same mode";
        EXPECT_FALSE(ZetComEnter(ZET_COM_MODE_MULTI)) << "changed mode";
        EXPECT_EQ(log.lines(), (Lines{"ERROR|ZetCom|The current thread is already initialized to a different COM "
                                      "apartment mode.  See CoInitializeEx in Microsoft's COM Reference Guide for "
                                      "details."}));
        // The refused entry added nothing to the count, so two leaves match the two accepted
        // entries.
        ZetComLeave();
        EXPECT_TRUE(ZetComIsInitialized()) << "one entry is still open";
        ZetComLeave();
        EXPECT_FALSE(ZetComIsInitialized());
    });
}

TEST_F(Com, EnterReportsOtherFailuresWithTheirCode) {
    OnFreshThread([&] {
        ZetComApartmentFailNextEnter(ZET_COM_E_OUTOFMEMORY);
        EXPECT_FALSE(ZetComEnter(ZET_COM_MODE_MULTI));
        EXPECT_FALSE(ZetComIsInitialized());
        EXPECT_EQ(log.lines(), (Lines{kOutOfMemory}));
    });
}

TEST_F(Com, FixedGuardsNeedAnApartmentOfTheirKind) {
    struct Case {
        int entered; // -1: no apartment
        uint32_t guardMode;
        bool succeeds;
        std::string message;
    } const cases[] = {
        {-1, ZET_COM_MODE_SINGLE, false, kNotInSingle},
        {-1, ZET_COM_MODE_MULTI, false, kNotInMulti},
        {-1, ZET_COM_MODE_ANY, false, kNotInAny},
        {ZET_COM_MODE_MULTI, ZET_COM_MODE_SINGLE, false, kWrongSingle},
        {ZET_COM_MODE_SINGLE, ZET_COM_MODE_MULTI, false, kWrongMulti},
        {ZET_COM_MODE_SINGLE, ZET_COM_MODE_SINGLE, true, ""},
        {ZET_COM_MODE_MULTI, ZET_COM_MODE_MULTI, true, ""},
        {ZET_COM_MODE_SINGLE, ZET_COM_MODE_ANY, true, ""},
        {ZET_COM_MODE_MULTI, ZET_COM_MODE_ANY, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("entered " + std::to_string(c.entered) + ", guard " + std::to_string(c.guardMode));
        // The log is shared by the whole loop, so lines from the previous case must go first.
        log.clear();
        OnFreshThread([&] {
            // Tested before the cast, since -1 would turn into a huge unsigned mode.
            if (c.entered >= 0) {
                ASSERT_TRUE(ZetComEnter((uint32_t)c.entered));
            }
            ZetComGuard guard;
            ZetComGuard *constructed = ZetComGuardConstructWithMode(&guard, c.guardMode);
            EXPECT_EQ(constructed != nullptr, c.succeeds);
            EXPECT_EQ(log.lines(), c.succeeds ? Lines{} : Lines{c.message});
            if (constructed != nullptr) {
                EXPECT_EQ(guard.any, c.guardMode == ZET_COM_MODE_ANY ? 1 : 0);
                ZetComGuardDestruct(&guard);
            }
            if (c.entered >= 0) {
                EXPECT_TRUE(ZetComIsInitialized()) << "the guard left the thread's own entry alone";
                ZetComLeave();
            }
            EXPECT_FALSE(ZetComIsInitialized()) << "a failed guard leaves the apartment as it was";
            // The line count is read again after the leave. A guard still counted at that point
            // would add a line about outstanding guards, so 0 or 1 here shows that destroyed
            // guards and failed ones both left nothing behind.
            EXPECT_EQ(log.lines().size(), c.succeeds ? 0u : 1u) << "guards balanced";
        });
    }
}

TEST_F(Com, GuardReportsOtherFailuresAndRefusesUnknownModes) {
    OnFreshThread([&] {
        ASSERT_TRUE(ZetComEnter(ZET_COM_MODE_MULTI));
        ZetComGuard guard;
        // The thread is in the right mode, so the planted error is the sole cause of failure. It
        // must be reported with its code and not as a wrong mode.
        ZetComApartmentFailNextEnter(ZET_COM_E_OUTOFMEMORY);
        EXPECT_EQ(ZetComGuardConstructMulti(&guard), nullptr);
        EXPECT_EQ(ZetComGuardConstructWithMode(&guard, 3), nullptr);
        // Had one of the failed constructs been counted, this leave would add a second log line.
        ZetComLeave();
        EXPECT_FALSE(ZetComIsInitialized());
        EXPECT_EQ(log.lines(), (Lines{kOutOfMemory})) << "an unknown mode fails quietly and counts nothing";
    });
}

TEST_F(Com, EnvironmentSelectsTheGuardMode) {
    struct Case {
        const char *value; // null: unset
        uint32_t entered;
        bool succeeds;
        std::string message;
    } const cases[] = {
        {"any", ZET_COM_MODE_SINGLE, true, ""},
        {"any", ZET_COM_MODE_MULTI, true, ""},
        {"single", ZET_COM_MODE_SINGLE, true, ""},
        {"single", ZET_COM_MODE_MULTI, false, kWrongSingle},
        {nullptr, ZET_COM_MODE_SINGLE, false, kWrongMulti},
        {nullptr, ZET_COM_MODE_MULTI, true, ""},
        {"ANY", ZET_COM_MODE_SINGLE, false, kWrongMulti}, // only exact texts count
        {"", ZET_COM_MODE_MULTI, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            // Set before the guard is constructed, because that call takes no mode argument and
            // depends on the variable.
            setenv("NORVU_COM_MODE", c.value, 1);
        } else {
            unsetenv("NORVU_COM_MODE");
        }
        log.clear();
        OnFreshThread([&] {
            ASSERT_TRUE(ZetComEnter(c.entered));
            ZetComGuard guard;
            const bool constructed = ZetComGuardConstruct(&guard) != nullptr;
            EXPECT_EQ(constructed, c.succeeds);
            if (constructed) {
                ZetComGuardDestruct(&guard);
            }
            ZetComLeave();
            EXPECT_FALSE(ZetComIsInitialized()) << "the guard took and gave back no extra entry";
            EXPECT_EQ(log.lines(), c.succeeds ? Lines{} : Lines{c.message});
        });
    }
}

TEST_F(Com, UnbalancedGuardsAreReported) {
    OnFreshThread([&] {
        ASSERT_TRUE(ZetComEnter(ZET_COM_MODE_MULTI));
        ZetComGuard guard;
        ASSERT_NE(ZetComGuardConstruct(&guard), nullptr);
        // Leaves while the guard is alive, which is reported but still gives back the thread's own
        // entry.
        ZetComLeave();
        EXPECT_EQ(log.lines(), (Lines{"ERROR|ZetCom|ZetComLeave executed with 1 ZetComGuard's still outstanding "
                                      "(missing ZetComGuardDestruct calls?)."}));
        log.clear();
        ASSERT_TRUE(ZetComEnter(ZET_COM_MODE_MULTI));
        ZetComGuardDestruct(&guard);
        // The second destruct below is one too many, yet it still gives back an apartment entry,
        // and this enter supplies it. Counting the guard's own entry, the open entries run 1, 2,
        // 1, 2, 1, 2, 1 and end at 0 with the last leave.
        ASSERT_TRUE(ZetComEnter(ZET_COM_MODE_MULTI));
        ZetComGuardDestruct(&guard);
        EXPECT_EQ(log.lines(), (Lines{"ERROR|ZetCom|The current thread called ZetComGuardDestruct more times than "
                                      "ZetComGuardConstruct[WithMode]."}));
        ZetComLeave();
        EXPECT_FALSE(ZetComIsInitialized());
    });
}

namespace {

int32_t RecordApartment(ZetThread *, void *argument) {
    *static_cast<ZetBool *>(argument) = ZetComIsInitialized();
    // A value other than 0, so that a join result of 0 can show that this function did not run.
    return 5;
}

} // namespace

TEST_F(Com, EngineThreadRunsInTheMultithreadedApartment) {
    ZetBool inApartment = ZET_FALSE;
    ZetThread thread;
    ASSERT_NE(ZetThreadConstruct(&thread, "ComThread", 0, 0, RecordApartment, &inApartment), nullptr);
    ASSERT_TRUE(ZetThreadStart(&thread));
    EXPECT_EQ(ZetThreadJoin(&thread), 5);
    ZetThreadDestruct(&thread);
    EXPECT_TRUE(inApartment);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Com, EngineThreadWhoseApartmentFailsNeverRunsItsEntry) {
    ZetBool inApartment = ZET_FALSE;
    ZetThread thread;
    ASSERT_NE(ZetThreadConstruct(&thread, "ComFails", 0, 0, RecordApartment, &inApartment), nullptr);
    // Planted on this thread but used up by the new one, so it has to be in place before the
    // start.
    ZetComApartmentFailNextEnter(ZET_COM_E_OUTOFMEMORY);
    // The start itself succeeds; the failure shows up later, as a join result of 0.
    ASSERT_TRUE(ZetThreadStart(&thread));
    EXPECT_EQ(ZetThreadJoin(&thread), 0);
    ZetThreadDestruct(&thread);
    EXPECT_FALSE(inApartment);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Failed to initialize the current thread's COM apartment mode (error=2147942414).");
    // The name proves that the error was logged from the new thread and not from the one that
    // started it.
    EXPECT_EQ(entries[0].threadName, "ComFails");
}
