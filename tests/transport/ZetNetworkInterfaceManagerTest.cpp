/*
 * Checks when network interface watchers are called back, on which thread, and how long the
 * manager they share lives. The fixture replaces the system enumeration with a list guarded by a
 * mutex: a test sets the list, forces a poll with UpdateNowAndWait and compares the counts that
 * the callback left in each Slot. A watcher can be constructed once the transport module is up,
 * and polls can be forced while it is started. Callbacks run on the manager's thread, so a Slot
 * can carry a hook that stops, restarts or destroys a watcher from there. The final tests use the
 * real enumeration and no module at all.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetThread.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetNetworkInterfaceManager.h"
#include "transport/ZetTransportLog.h"
#include "ZetTransportTestSupport.h"

namespace {

// One row is one address, so an interface with two addresses takes two rows, as eth0 does below.
// For a row without an address, Build passes on just the name and the hardware address; up and
// loopback have no effect.
struct Iface {
    const char *name;
    const char *address; // null: none
    bool up;
    bool loopback;
    uint8_t mac;
};
using IfaceList = std::vector<Iface>;

// The rows stand for the kinds the watchers tell apart: ordinary, link-local, loopback, and down
// without an address. Tests name them by index 0 to 3, so reordering them changes what the tests
// replace or remove.
const IfaceList kBase = {
    {"eth0", "192.0.2.10:0", true, false, 1},
    {"eth0", "[fe80::1]:0", true, false, 1},
    {"lo", "127.0.0.1:0", true, true, 0},
    {"wlan0", nullptr, false, false, 2},
};

// Fails at the first row that cannot be parsed, constructed or pushed. Rows pushed before that
// stay in out, which belongs to the caller.
ZetBool Build(const IfaceList &list, ZetVector_ZetNetworkInterface *out, ZetAllocator *allocator) {
    for (const Iface &row : list) {
        ZetNetworkInterface item;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, row.mac};
        ZetSocketAddress ip;
        if (row.address != nullptr ? ZetSocketAddressConstructFromString(&ip, row.address) == nullptr ||
                                         ZetNetworkInterfaceConstruct(&item, row.name, row.up, row.loopback, ZET_FALSE,
                                                                      &ip, mac, 6, allocator) == nullptr
                                   : ZetNetworkInterfaceConstructNoAddress(&item, row.name, mac, 6, allocator) ==
                                         nullptr)
            return ZET_FALSE;
        // The result is kept so that the item is destructed on both outcomes. The vector therefore
        // has to hold its own copy.
        const ZetBool pushed = ZetVector_ZetNetworkInterfacePushBack(out, &item);
        ZetNetworkInterfaceDestruct(&item);
        if (!pushed)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The manager polls a list the test sets, and every watcher records its calls.
// Watchers poll only when woken, so each UpdateNowAndWait is exactly one poll
// beyond those already made.
class InterfaceWatcher : public ::testing::Test {
  protected:
    // Holds a watcher together with what its callback saw. The callback receives the slot's
    // address, so a slot must stay where it is while its watcher is started. The test's mutex
    // guards the recorded values when the callback writes them; inCallback is outside that lock.
    struct Slot {
        InterfaceWatcher *test;
        int index;
        ZetNetworkInterfaceWatcher watcher;
        int calls = 0;
        size_t lastSize = 0;
        std::string threadName;
        std::function<void(Slot *)> inCallback; // runs once, on the manager thread
    };

    // Restores the system enumeration after the module (and any parked
    // manager thread) is gone.
    struct Seam {
        explicit Seam(InterfaceWatcher *test) { ZetNetworkInterfaceManagerSetEnumerate(Enumerate, test); }
        ~Seam() { ZetNetworkInterfaceManagerSetEnumerate(nullptr, nullptr); }
    };

    // Stands in for the system enumeration. The lock is held through Build, so a poll sees the
    // list either before or after a SetList, not halfway. A false return plays the part of a
    // failed enumeration.
    static ZetBool Enumerate(void *context, ZetVector_ZetNetworkInterface *out, ZetAllocator *allocator) {
        auto *self = static_cast<InterfaceWatcher *>(context);
        std::lock_guard<std::mutex> hold(self->mutex_);
        return self->fail_ ? ZET_FALSE : Build(self->list_, out, allocator);
    }

    // Records the call before running the hook, so a test that the hook wakes already finds the
    // call counted. The lock is released first because a hook may take time, block or call back
    // into the watcher functions.
    static void Called(ZetNetworkInterfaceWatcher *, const ZetVector_ZetNetworkInterface *interfaces, void *user) {
        auto *slot = static_cast<Slot *>(user);
        {
            std::lock_guard<std::mutex> hold(slot->test->mutex_);
            ++slot->calls;
            slot->lastSize = ZetVector_ZetNetworkInterfaceSize(interfaces);
            slot->threadName = ZetThreadGetName(ZetThreadGetCurrent());
        }
        // Moved out first: it may destroy the slot.
        std::function<void(Slot *)> once = std::move(slot->inCallback);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly. This
        // is what keeps a hook to one run when the slot is called again. From here the hook lives
        // on this stack frame, and nothing touches the slot after it runs.
        slot->inCallback = nullptr;
        if (once)
            once(slot);
    }

    // Does not wake the manager: the new list counts from the next poll on.
    void SetList(IfaceList list, bool fail = false) {
        std::lock_guard<std::mutex> hold(mutex_);
        list_ = std::move(list);
        fail_ = fail;
    }

    // A failed assertion in here returns from this helper and not from the test that called it.
    // The interval is infinite so that a poll comes from a start or a request, which makes call
    // counts predictable.
    void Construct(Slot *slot, int index, bool ignoreTrivial = true, bool ignoreLinkLocal = true) {
        slot->test = this;
        slot->index = index;
        ASSERT_NE(ZetNetworkInterfaceWatcherConstruct(&slot->watcher, allocator_), nullptr);
        ZetNetworkInterfaceWatcherSetIgnoreTrivial(&slot->watcher, ignoreTrivial);
        ZetNetworkInterfaceWatcherSetIgnoreLinkLocal(&slot->watcher, ignoreLinkLocal);
        ZetNetworkInterfaceWatcherSetPollInterval(&slot->watcher, ZET_TIME_INFINITE);
    }

    // False when the watcher is already started, as the restart test checks.
    bool Start(Slot *slot) { return ZetNetworkInterfaceWatcherStart(&slot->watcher, Called, slot) != ZET_FALSE; }

    int Calls(const Slot &slot) {
        std::lock_guard<std::mutex> hold(mutex_);
        return slot.calls;
    }

    // The order of these members matters, since they are destroyed in reverse. The module goes
    // first, then the seam, and then the list and the mutex that Enumerate uses; the allocator
    // outlives all of them.
    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    std::mutex mutex_;
    IfaceList list_ = kBase;
    bool fail_ = false;
    Seam seam_{this};
    ZetTransportModuleUp module_;
};

// Gives a changed copy of kBase. Replaced and removed rows are both numbered as in kBase, and
// added rows go to the end after the removals.
IfaceList With(std::initializer_list<std::pair<size_t, Iface>> replaced, std::initializer_list<Iface> added = {},
               std::initializer_list<size_t> removed = {}) {
    IfaceList list = kBase;
    for (const auto &[index, row] : replaced)
        list[index] = row;
    // Walks backwards so that an erase does not shift the rows still to be removed. This needs
    // removed in ascending order: for {0, 3}, row 3 goes first and row 0 keeps its place.
    for (auto it = removed.end(); it != removed.begin();)
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*--it));
    list.insert(list.end(), added.begin(), added.end());
    return list;
}

// Calls expected from the watchers flagged {neither, link-local only, trivial only, both}.
using Calls = std::array<int, 4>;

// The call counts are indexed by a watcher's slot index, whose bit 0 means it ignores link-local
// changes and bit 1 that it ignores trivial ones.
struct ChangeCase {
    const char *what;
    IfaceList after;
    const char *log; // null: no change logged
    Calls atChange;
    Calls atNextQuietPoll; // the poll after a link-local-only change still counts it
};

// Watcher 0 hears of every change listed here, 1 needs nonLinkLocal, 2 needs nonTrivial and 3
// needs nonLinkLocalNonTrivial. A watcher skipped over a link-local change is called at the next
// poll, while one skipped over a purely trivial change is not.
TEST_F(InterfaceWatcher, ChangesReachTheWatchersWhoseFlagsCareAboutThem) {
    // The combined row shows why the third flag is separate. The link-local row makes nonTrivial
    // true and the loopback row makes nonLinkLocal true, yet no single change is both, so watcher
    // 3 is skipped at first and called one poll later.
    const ChangeCase cases[] = {
        {"interface added",
         With({}, {{"eth1", "198.51.100.7:0", true, false, 3}}),
         "Network interface list changed: old len=4, new len=5, nonTrivial=true, nonLinkLocal=true, "
         "nonLinkLocalNonTrivial=true",
         {1, 1, 1, 1},
         {0, 0, 0, 0}},
        {"interface removed",
         With({}, {}, {0}),
         "Network interface list changed: old len=4, new len=3, nonTrivial=true, nonLinkLocal=true, "
         "nonLinkLocalNonTrivial=true",
         {1, 1, 1, 1},
         {0, 0, 0, 0}},
        {"address changed",
         With({{0, {"eth0", "192.0.2.11:0", true, false, 1}}}),
         "Network interface list changed: old len=4, new len=4, nonTrivial=true, nonLinkLocal=true, "
         "nonLinkLocalNonTrivial=true",
         {1, 1, 1, 1},
         {0, 0, 0, 0}},
        {"only the link-local address changed",
         With({{1, {"eth0", "[fe80::2]:0", true, false, 1}}}),
         "Network interface list changed: old len=4, new len=4, nonTrivial=true, nonLinkLocal=false, "
         "nonLinkLocalNonTrivial=false",
         {1, 0, 1, 0},
         {0, 1, 0, 1}},
        {"loopback address changed",
         With({{2, {"lo", "127.0.0.2:0", true, true, 0}}}),
         "Network interface list changed: old len=4, new len=4, nonTrivial=false, nonLinkLocal=true, "
         "nonLinkLocalNonTrivial=false",
         {1, 1, 0, 0},
         {0, 0, 0, 0}},
        {"down interface changed its hardware address",
         With({{3, {"wlan0", nullptr, false, false, 9}}}),
         "Network interface list changed: old len=4, new len=4, nonTrivial=false, nonLinkLocal=true, "
         "nonLinkLocalNonTrivial=false",
         {1, 1, 0, 0},
         {0, 0, 0, 0}},
        {"link-local and loopback changed together: no usable non-link-local change",
         With({{1, {"eth0", "[fe80::2]:0", true, false, 1}}, {2, {"lo", "127.0.0.2:0", true, true, 0}}}),
         "Network interface list changed: old len=4, new len=4, nonTrivial=true, nonLinkLocal=true, "
         "nonLinkLocalNonTrivial=false",
         {1, 1, 1, 0},
         {0, 0, 0, 1}},
        {"a link-local interface went down",
         With({{1, {"eth0", "[fe80::1]:0", false, false, 1}}}),
         "Network interface list changed: old len=4, new len=4, nonTrivial=true, nonLinkLocal=false, "
         "nonLinkLocalNonTrivial=false",
         {1, 0, 1, 0},
         {0, 1, 0, 1}},
        {"nothing changed", kBase, nullptr, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the watchers start, so that the first poll of a case sees kBase and not the
        // changed list of the case before.
        SetList(kBase);
        std::array<Slot, 4> slots;
        for (int i = 0; i < 4; ++i)
            Construct(&slots[i], i, (i & 2) != 0, (i & 1) != 0);
        for (Slot &slot : slots)
            ASSERT_TRUE(Start(&slot));
        // A started watcher is called by the next poll whatever changed.
        ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slots[0].watcher));
        // The forced poll has finished and no interval is running, so no callback is at work while
        // the counts are read and cleared. Clearing makes the next check count one poll alone.
        for (Slot &slot : slots) {
            EXPECT_EQ(Calls(slot), 1) << slot.index;
            EXPECT_EQ(slot.lastSize, kBase.size());
            slot.calls = 0;
        }
        // Drops what the first poll logged, so the comparison below sees the change alone.
        log_.clear();

        SetList(c.after);
        // Asking through one watcher is enough: all four share the manager, and one poll serves
        // them all.
        ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slots[0].watcher));
        for (Slot &slot : slots) {
            EXPECT_EQ(Calls(slot), c.atChange[slot.index]) << "at the change, watcher " << slot.index;
            // A watcher that was not called still holds the size from its earlier call, so the
            // size is compared only after a call.
            if (slot.calls != 0) {
                EXPECT_EQ(slot.lastSize, c.after.size());
            }
            slot.calls = 0;
        }
        std::vector<std::string> expectedLog;
        if (c.log != nullptr)
            expectedLog.push_back(std::string("INFO|ZetTransport|") + c.log);
        // Keeps the lines that begin with the info prefix of the transport log, so other levels
        // and modules do not disturb the comparison. A case without a change expects this list to
        // be empty.
        std::vector<std::string> logged;
        for (const std::string &line : log_.lines())
            if (line.rfind("INFO|ZetTransport|", 0) == 0)
                logged.push_back(line);
        EXPECT_EQ(logged, expectedLog);

        // The list is the same as at the previous poll, so a call here was left over from the
        // change before it.
        ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slots[0].watcher));
        for (Slot &slot : slots)
            EXPECT_EQ(Calls(slot), c.atNextQuietPoll[slot.index]) << "at the quiet poll, watcher " << slot.index;

        for (Slot &slot : slots)
            ZetNetworkInterfaceWatcherDestruct(&slot.watcher);
    }
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

// A failed enumeration still counts as a finished poll, so UpdateNowAndWait returns true. The
// failure shows in the log, in the missing callback and in the list, which stays as it was.
TEST_F(InterfaceWatcher, FailedEnumerationLogsAndKeepsTheList) {
    Slot slot;
    // This watcher ignores nothing, so an unchanged call count means that no change was seen, not
    // that one was filtered out.
    Construct(&slot, 0, false, false);
    ASSERT_TRUE(Start(&slot));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
    ASSERT_EQ(Calls(slot), 1);

    SetList({}, true);
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Error checking for new network interface vector."), 1u);
    EXPECT_EQ(Calls(slot), 1);
    ZetVector_ZetNetworkInterface copy;
    ZetVector_ZetNetworkInterfaceConstructDefault(&copy, allocator_);
    ASSERT_TRUE(ZetNetworkInterfaceWatcherGetInterfaces(&slot.watcher, &copy));
    // Four rows, as before the failure. Taking over the result of the failed poll would give 0.
    EXPECT_EQ(ZetVector_ZetNetworkInterfaceSize(&copy), kBase.size());
    ZetVector_ZetNetworkInterfaceDestruct(&copy);
    ZetNetworkInterfaceWatcherDestruct(&slot.watcher);
}

TEST_F(InterfaceWatcher, StopAndRestartAfterTheLastWatcherStoppedTheThread) {
    Slot slot;
    Construct(&slot, 0);
    EXPECT_TRUE(ZetNetworkInterfaceWatcherGetIgnoreTrivial(&slot.watcher));
    EXPECT_TRUE(ZetNetworkInterfaceWatcherGetIgnoreLinkLocal(&slot.watcher));
    ZetVector_ZetNetworkInterface copy;
    ZetVector_ZetNetworkInterfaceConstructDefault(&copy, allocator_);
    // Before the first start there is nothing to poll for, so both requests are refused.
    EXPECT_FALSE(ZetNetworkInterfaceWatcherUpdateNow(&slot.watcher));
    EXPECT_FALSE(ZetNetworkInterfaceWatcherGetInterfaces(&slot.watcher, &copy));

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Start(&slot));
        EXPECT_FALSE(Start(&slot));
        ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
        // Each start makes the watcher due for one call although the list stays the same, so the
        // count equals the round. The second Start is refused and must not add a call.
        EXPECT_EQ(Calls(slot), round);
        EXPECT_EQ(slot.threadName, "Network Interface Manager");
        // The same vector is filled in each round and still holds four rows, so the call replaces
        // the contents instead of appending.
        ASSERT_TRUE(ZetNetworkInterfaceWatcherGetInterfaces(&slot.watcher, &copy));
        EXPECT_EQ(ZetVector_ZetNetworkInterfaceSize(&copy), kBase.size());
        ZetNetworkInterfaceWatcherStop(&slot.watcher);
        // Stopping a watcher that is already stopped has no effect, and the next round can start
        // it as usual.
        ZetNetworkInterfaceWatcherStop(&slot.watcher);
        EXPECT_FALSE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
    }
    ZetVector_ZetNetworkInterfaceDestruct(&copy);
    ZetNetworkInterfaceWatcherDestruct(&slot.watcher);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(InterfaceWatcher, WatchersShareOneManagerAndKeepItWhileAnyIsStarted) {
    Slot first, second;
    Construct(&first, 0, false, false);
    Construct(&second, 1, false, false);
    // The manager is shared from construction on, before either watcher is started.
    EXPECT_EQ(first.watcher.manager, second.watcher.manager);
    ASSERT_TRUE(Start(&first));
    ASSERT_TRUE(Start(&second));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&second.watcher));
    ZetNetworkInterfaceWatcherStop(&first.watcher);
    SetList(With({}, {}, {3}));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&second.watcher));
    // The first watcher keeps the call from the poll it took part in. The second has that one and
    // the one for the removed row, which shows that stopping one watcher leaves the thread running
    // for the other.
    EXPECT_EQ(Calls(first), 1);
    EXPECT_EQ(Calls(second), 2);
    ZetNetworkInterfaceWatcherDestruct(&first.watcher);
    ZetNetworkInterfaceWatcherDestruct(&second.watcher);
}

TEST_F(InterfaceWatcher, StopFromItsOwnCallbackThenStartAgainFromOutside) {
    Slot slot;
    Construct(&slot, 0);
    std::promise<void> stopped;
    // This Stop runs on the manager's thread, inside the callback, so it cannot wait for that
    // callback to end as a Stop from another thread does.
    slot.inCallback = [&](Slot *s) {
        ZetNetworkInterfaceWatcherStop(&s->watcher); // the last watcher: the thread is told to end
        stopped.set_value();
    };
    ASSERT_TRUE(Start(&slot));
    // No update was requested: starting the watcher is enough to bring the first poll and its
    // callback.
    stopped.get_future().wait();
    EXPECT_FALSE(ZetNetworkInterfaceWatcherUpdateNow(&slot.watcher));

    ASSERT_TRUE(Start(&slot)); // joins the ended thread and runs a new one
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
    // One call for each of the two starts. The hook cleared itself on the first, so the second
    // call does not stop the watcher again.
    EXPECT_EQ(Calls(slot), 2);
    ZetNetworkInterfaceWatcherDestruct(&slot.watcher);
}

TEST_F(InterfaceWatcher, StopAndStartFromItsOwnCallbackKeepsTheThreadRunning) {
    Slot slot;
    Construct(&slot, 0);
    std::promise<void> restarted;
    slot.inCallback = [&](Slot *s) {
        ZetNetworkInterfaceWatcherStop(&s->watcher);
        // The start is accepted because the Stop before it has already taken effect. The same slot
        // is passed, so the count goes on from 1.
        EXPECT_TRUE(ZetNetworkInterfaceWatcherStart(&s->watcher, Called, s));
        restarted.set_value();
    };
    ASSERT_TRUE(Start(&slot));
    restarted.get_future().wait();
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
    // Started again, so pending again: the second poll calls it once more.
    EXPECT_EQ(Calls(slot), 2);
    // The list is unchanged and the call due after the restart has been made, so this poll calls
    // nobody.
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&slot.watcher));
    EXPECT_EQ(Calls(slot), 2);
    ZetNetworkInterfaceWatcherDestruct(&slot.watcher);
}

TEST_F(InterfaceWatcher, CallbackMayStopTheWatcherNotifiedAfterIt) {
    Slot first, second;
    Construct(&first, 0, false, false);
    Construct(&second, 1, false, false);
    ASSERT_TRUE(Start(&first));
    ASSERT_TRUE(Start(&second));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&first.watcher));
    // Taken after the first poll, when the call that follows a start is already counted.
    const int secondCalls = Calls(second);
    // The first watcher is notified before the second, so this stop falls between the two
    // notifications of one poll. Both watchers care about the removed row; without the stop the
    // second count would rise.
    first.inCallback = [&](Slot *) { ZetNetworkInterfaceWatcherStop(&second.watcher); };
    SetList(With({}, {}, {0}));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&first.watcher));
    EXPECT_EQ(Calls(second), secondCalls);
    ZetNetworkInterfaceWatcherDestruct(&second.watcher);
    ZetNetworkInterfaceWatcherDestruct(&first.watcher);
}

// The callback is held open until the test releases it, while another thread stops the watcher.
// Stop must not return before the callback has finished, or its user data could go away while
// still in use.
TEST_F(InterfaceWatcher, StopFromAnotherThreadReturnsOnlyAfterTheRunningCallback) {
    Slot slot;
    Construct(&slot, 0);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callbackDone{false};
    slot.inCallback = [&](Slot *) {
        entered.set_value();
        released.wait();
        callbackDone = true;
    };
    ASSERT_TRUE(Start(&slot));
    entered.get_future().wait();
    // Written by the stopper and read after the join, which orders the two. callbackDone is atomic
    // because the manager thread and the stopper use it without such a join.
    bool doneWhenStopped = false;
    std::thread stopper([&] {
        ZetNetworkInterfaceWatcherStop(&slot.watcher);
        doneWhenStopped = callbackDone;
    });
    // The release comes from this thread because the stopper may already be waiting inside Stop.
    // Whether Stop begins before or after the callback ends, it has to see callbackDone set.
    release.set_value();
    stopper.join();
    EXPECT_TRUE(doneWhenStopped);
    ZetNetworkInterfaceWatcherDestruct(&slot.watcher);
}

// A thread cannot join itself, so destructing the last watcher on the manager's thread leaves the
// manager in place. The next watcher takes it over, and destructing that one from outside frees
// it.
TEST_F(InterfaceWatcher, DestructFromItsOwnCallbackParksTheManagerForTheNextWatcher) {
    // On the heap because the hook deletes it. The manager pointer is read before the start, while
    // the slot certainly exists.
    auto *slot = new Slot;
    Construct(slot, 0);
    ZetNetworkInterfaceManager *manager = slot->watcher.manager;
    std::promise<void> destroyed;
    slot->inCallback = [&](Slot *s) {
        ZetNetworkInterfaceWatcherDestruct(&s->watcher);
        delete s;
        // Signalled last, so the test goes on only after the watcher and its slot are gone.
        destroyed.set_value();
    };
    ASSERT_TRUE(Start(slot));
    destroyed.get_future().wait();

    Slot next;
    Construct(&next, 1);
    EXPECT_EQ(next.watcher.manager, manager);
    ASSERT_TRUE(Start(&next));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&next.watcher));
    EXPECT_EQ(Calls(next), 1);
    ZetNetworkInterfaceWatcherDestruct(&next.watcher);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(InterfaceWatcher, ParkedManagerIsDroppedWhenTheModuleStops) {
    auto *slot = new Slot;
    Construct(slot, 0);
    std::promise<void> destroyed;
    slot->inCallback = [&](Slot *s) {
        ZetNetworkInterfaceWatcherDestruct(&s->watcher);
        delete s;
        destroyed.set_value();
    };
    ASSERT_TRUE(Start(slot));
    destroyed.get_future().wait();
    // The blocks still held after the only watcher is gone belong to the parked manager. With no
    // further watcher to take it over, stopping the module has to free it.
    EXPECT_GT(allocator_.liveBlocks(), 0u);
    ZetTransportUninitialize();
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    // Brings the module back up, because the fixture's own module_ is still to be destroyed after
    // this test.
    ASSERT_TRUE(ZetTransportInitialize());
}

// One watcher has no interval of its own and the other a short one. The shared poll follows the
// shorter, so the first hears of a change without asking for an update.
TEST_F(InterfaceWatcher, PollsByItselfAtTheSmallestIntervalOfItsWatchers) {
    Slot patient, eager;
    Construct(&patient, 0, false, false);
    Construct(&eager, 1);
    EXPECT_EQ(ZetNetworkInterfaceWatcherGetPollInterval(&eager.watcher), ZET_TIME_INFINITE);
    ZetNetworkInterfaceWatcherSetPollInterval(&eager.watcher, 1000000); // 1 ms
    ASSERT_TRUE(Start(&patient));
    ASSERT_TRUE(Start(&eager));
    // Uses up the call due after the start. With the list unchanged, the repeated polls then leave
    // this watcher alone while its hook is set, and the next call can come only from the new list.
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&patient.watcher));
    std::promise<void> called;
    patient.inCallback = [&](Slot *) { called.set_value(); };
    // The patient watcher ignores nothing, so losing this row must reach it. The wait is bounded,
    // so a poll that does not come fails the test instead of hanging it.
    SetList(With({}, {}, {3}));
    // No wake-up: only the eager watcher's interval brings the poll.
    EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ZetNetworkInterfaceWatcherDestruct(&eager.watcher);
    ZetNetworkInterfaceWatcherDestruct(&patient.watcher);
}

// The real enumeration: the loopback interface is always listed.
TEST(InterfaceWatcherSystem, PollsTheSystemInterfaceList) {
    ZetTestAllocator allocator;
    ZetTransportModuleUp module;
    ZetNetworkInterfaceWatcher watcher;
    ASSERT_NE(ZetNetworkInterfaceWatcherConstruct(&watcher, allocator), nullptr);
    ZetNetworkInterfaceWatcherSetPollInterval(&watcher, ZET_TIME_INFINITE);
    // Atomic because the callback stores the size on the manager's thread while the test reads it
    // on its own.
    std::atomic<size_t> seen{0};
    ASSERT_TRUE(ZetNetworkInterfaceWatcherStart(
        &watcher,
        [](ZetNetworkInterfaceWatcher *, const ZetVector_ZetNetworkInterface *interfaces, void *user) {
            static_cast<std::atomic<size_t> *>(user)->store(ZetVector_ZetNetworkInterfaceSize(interfaces));
        },
        &seen));
    ASSERT_TRUE(ZetNetworkInterfaceWatcherUpdateNowAndWait(&watcher));
    EXPECT_GT(seen.load(), 0u);
    ZetVector_ZetNetworkInterface copy;
    ZetVector_ZetNetworkInterfaceConstructDefault(&copy, allocator);
    ASSERT_TRUE(ZetNetworkInterfaceWatcherGetInterfaces(&watcher, &copy));
    bool loopback = false;
    // Looks for the loopback flag on at least one entry, since names and addresses differ between
    // systems.
    for (const ZetNetworkInterface *i = copy.begin; i != copy.end; ++i)
        loopback = loopback || (i->flags & ZET_NETWORK_INTERFACE_LOOPBACK) != 0;
    EXPECT_TRUE(loopback);
    ZetVector_ZetNetworkInterfaceDestruct(&copy);
    // Done by hand while seen, the module and the allocator still exist, because the running
    // watcher may use all three.
    ZetNetworkInterfaceWatcherDestruct(&watcher);
}

// No module object is created here, so construction must return null. The watcher was not
// constructed and is therefore not destructed.
TEST(InterfaceWatcherModule, ConstructFailsBeforeTheTransportModuleStarts) {
    ZetTestAllocator allocator;
    ZetNetworkInterfaceWatcher watcher;
    EXPECT_EQ(ZetNetworkInterfaceWatcherConstruct(&watcher, allocator), nullptr);
}

} // namespace
