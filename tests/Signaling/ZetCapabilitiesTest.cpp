// Session capabilities: construction with and without lists, the source
// setter, equality (focus never counts, valid does, sources by id) and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Signaling/ZetCapabilities.h"
#include "ZetSessionTestSupport.h"
#include "support/ZetTestAllocator.h"

using namespace ZetSessionTest;

namespace {

// Destroys its local source after the push, so the list must hold its own copy, name included, for
// later reads to work. ASSERT_TRUE needs a void function and returns only from this helper: if the
// push fails, the calling test carries on with a shorter list.
void AddSource(ZetVector_ZetSource *list, uint32_t id, const char *name, ZetAllocator *a) {
    ZetSource s;
    ZetSourceConstruct(&s, ZET_MEDIA_TYPE_VIDEO, id, a);
    ZetStringAssignCStr(&s.name, name);
    ASSERT_TRUE(ZetVector_ZetSourcePushBack(list, &s));
    ZetSourceDestruct(&s);
}

void AddConnection(ZetVector_ZetConnection *list, uint32_t id, ZetAllocator *a) {
    ZetConnection c;
    ZetConnectionConstruct(&c, id, ZET_MEDIA_TYPE_AUDIO, ZET_CONNECTION_PROFILE_AVPF, a);
    ASSERT_TRUE(ZetVector_ZetConnectionPushBack(list, &c));
    ZetConnectionDestruct(&c);
}

// Prints each presence flag beside the real list size, so a list that is present but empty
// ("s=1:0") reads differently from an absent one ("s=0:0"). The sources come first because the
// setter test compares only that prefix.
std::string Flags(const ZetCapabilities *c) {
    return "s=" + Num(c->sourcesPresent) + ":" + Num(ZetVector_ZetSourceSize(&c->sources)) +
           " c=" + Num(c->connectionsPresent) + ":" + Num(ZetVector_ZetConnectionSize(&c->connections)) +
           " x=" + Num(c->extensionsPresent) + ":" + Num(ZetVector_ZetStringSize(&c->extensions)) +
           " bw=" + Num(c->bandwidth) + " focus=" + Num(c->focus) + " valid=" + Num(c->valid);
}

// Presence follows the pointer, not the size: a null list gives "s=0:0", while the non-null but
// empty noSources gives "s=1:0". The source setter treats an empty list differently. Construction
// leaves valid at 0 in every row, whatever the arguments.
TEST(ZetSessionCapabilities, ConstructionMarksTheGivenListsPresent) {
    ZetTestAllocator heap;
    List<ZetSource> sources(heap);
    AddSource(sources.get(), 1, "a", heap);
    List<ZetConnection> connections(heap);
    AddConnection(connections.get(), 1, heap);
    AddConnection(connections.get(), 2, heap);
    List<ZetSource> noSources(heap);
    struct Case {
        const ZetVector_ZetSource *sources;
        const ZetVector_ZetConnection *connections;
        uint32_t bandwidth;
        ZetBool focus;
        const char *flags;
    };
    const Case cases[] = {
        {nullptr, connections.get(), 512, ZET_FALSE, "s=0:0 c=1:2 x=0:0 bw=512 focus=0 valid=0"},
        {sources.get(), nullptr, 0, ZET_TRUE, "s=1:1 c=0:0 x=0:0 bw=0 focus=1 valid=0"},
        {noSources.get(), connections.get(), 7, ZET_FALSE, "s=1:0 c=1:2 x=0:0 bw=7 focus=0 valid=0"},
        {nullptr, nullptr, 0, ZET_FALSE, "s=0:0 c=0:0 x=0:0 bw=0 focus=0 valid=0"},
    };
    for (const Case &c : cases) {
        ZetCapabilities caps;
        ASSERT_NE(ZetCapabilitiesConstruct(&caps, c.sources, c.connections, c.bandwidth, c.focus, heap), nullptr);
        EXPECT_EQ(Flags(&caps), c.flags);
        ZetCapabilitiesDestruct(&caps);
    }
    // The default constructor must end in the same state as the row with two null lists, zero
    // bandwidth and no focus.
    ZetCapabilities caps;
    ZetCapabilitiesConstructDefault(&caps, heap);
    EXPECT_EQ(Flags(&caps), "s=0:0 c=0:0 x=0:0 bw=0 focus=0 valid=0");
    ZetCapabilitiesDestruct(&caps);
}

// Moves the failure point one step further on each pass, until a pass completes without the
// allocator having failed. That covers each point at which construction can run out of memory.
TEST(ZetSessionCapabilities, ConstructionThatCannotCopyReleasesWhatItMade) {
    ZetTestAllocator heap;
    List<ZetSource> sources(heap);
    AddSource(sources.get(), 1, "a", heap);
    List<ZetConnection> connections(heap);
    AddConnection(connections.get(), 1, heap);
    // Taken after both lists are filled, so their own blocks belong to the baseline and only what
    // construction leaves behind can change the count.
    const size_t before = heap.liveBlocks();
    for (size_t failAt = 1;; ++failAt) {
        ZetFailingAllocator failing(heap, long(failAt));
        ZetCapabilities caps;
        ZetCapabilities *made =
            ZetCapabilitiesConstruct(&caps, sources.get(), connections.get(), 1, ZET_FALSE, &failing.base);
        // No failure was triggered, so construction needed fewer allocations than failAt. The
        // object is complete here and must be destructed before leaving the loop.
        if (!failing.failed()) {
            ASSERT_NE(made, nullptr);
            ZetCapabilitiesDestruct(&caps);
            break;
        }
        // A failed construction returns null and caps is not destructed, so the constructor itself
        // must have released any partial copies for the count to match.
        EXPECT_EQ(made, nullptr) << failAt;
        EXPECT_EQ(heap.liveBlocks(), before) << failAt;
    }
}

TEST(ZetSessionCapabilities, SetSourcesMarksOnlyANonEmptyList) {
    ZetTestAllocator heap;
    List<ZetSource> empty(heap), one(heap);
    AddSource(one.get(), 4, "a", heap);
    struct Case {
        // Setter calls made in order on one object; flags describes the state after the last.
        // Setting the same one-entry list twice still gives "s=1:1", since the setter replaces
        // rather than appends, and a null or empty list after it resets both flag and size.
        std::vector<const ZetVector_ZetSource *> calls;
        const char *flags;
    };
    const Case cases[] = {
        {{empty.get()}, "s=0:0"},
        {{one.get()}, "s=1:1"},
        {{one.get(), empty.get()}, "s=0:0"},
        {{one.get(), one.get()}, "s=1:1"},
        {{one.get(), nullptr}, "s=0:0"},
        {{nullptr}, "s=0:0"},
    };
    for (const Case &c : cases) {
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, heap);
        for (const ZetVector_ZetSource *list : c.calls)
            EXPECT_TRUE(ZetCapabilitiesSetSources(&caps, list));
        // Five characters cover exactly the sources part, such as "s=1:1", as long as the size has
        // a single digit.
        EXPECT_EQ(Flags(&caps).substr(0, 5), c.flags);
        ZetCapabilitiesDestruct(&caps);
    }
    // A failed copy keeps the old list.
    ZetCapabilities caps;
    ZetCapabilitiesConstructDefault(&caps, heap);
    ASSERT_TRUE(ZetCapabilitiesSetSources(&caps, one.get()));
    List<ZetSource> two(heap);
    AddSource(two.get(), 5, "b", heap);
    AddSource(two.get(), 6, "c", heap);
    // Armed only after two is filled, because building that list allocates as well. The setter
    // then fails while copying ids 5 and 6, and the object must still hold id 4 and its presence
    // flag.
    heap.failNext(1);
    EXPECT_FALSE(ZetCapabilitiesSetSources(&caps, two.get()));
    EXPECT_EQ(Names(&caps.sources, [](const ZetSource *s) { return Num(s->id); }), "4");
    EXPECT_TRUE(caps.sourcesPresent);
    ZetCapabilitiesDestruct(&caps);
}

TEST(ZetSessionCapabilities, EqualityIgnoresFocusAndSourceDetails) {
    ZetTestAllocator heap;
    struct Case {
        const char *change;
        // Changes the copy only. Several of these dereference begin, so the loop has to give every
        // list at least one entry first.
        void (*apply)(ZetCapabilities *);
        bool equal;
    };
    const Case cases[] = {
        {"nothing", [](ZetCapabilities *) {}, true},
        {"focus", [](ZetCapabilities *c) { c->focus = !c->focus; }, true},
        {"source names", [](ZetCapabilities *c) { ZetStringAssignCStr(&c->sources.begin->name, "other"); }, true},
        {"source enabled", [](ZetCapabilities *c) { c->sources.begin->enabled = ZET_TRUE; }, true},
        {"valid", [](ZetCapabilities *c) { c->valid = !c->valid; }, false},
        {"bandwidth", [](ZetCapabilities *c) { c->bandwidth += 1; }, false},
        {"source id", [](ZetCapabilities *c) { c->sources.begin->id = 99; }, false},
        {"sources present", [](ZetCapabilities *c) { c->sourcesPresent = ZET_FALSE; }, false},
        {"connections present", [](ZetCapabilities *c) { c->connectionsPresent = ZET_FALSE; }, false},
        {"extensions present", [](ZetCapabilities *c) { c->extensionsPresent = ZET_FALSE; }, false},
        {"connection", [](ZetCapabilities *c) { c->connections.begin->lite = ZET_TRUE; }, false},
        {"extension text", [](ZetCapabilities *c) { ZetStringAssignCStr(c->extensions.begin, "camera"); }, false},
        // Lists count even when they are not marked present.
        {"absent sources", [](ZetCapabilities *c) { ZetVector_ZetSourceClear(&c->sources); }, false},
    };
    // Both objects are rebuilt for every row, so one change can't leak into the next comparison.
    for (const Case &c : cases) {
        List<ZetSource> sources(heap);
        AddSource(sources.get(), 3, "a", heap);
        AddSource(sources.get(), 8, "b", heap);
        List<ZetConnection> connections(heap);
        AddConnection(connections.get(), 1, heap);
        ZetCapabilities a, b;
        ASSERT_NE(ZetCapabilitiesConstruct(&a, sources.get(), connections.get(), 2000, ZET_TRUE, heap), nullptr);
        // Construction leaves valid at 0 and takes no extensions, so both are filled in by hand.
        // Without this, the copy check could not show that valid survives, and the extension rows
        // would have nothing to alter. "Camera" against "camera" then shows that extension text is
        // compared with case.
        a.valid = ZET_TRUE;
        ASSERT_TRUE(ZetVector_ZetStringAddCStr(&a.extensions, "Camera", ZET_FALSE));
        a.extensionsPresent = ZET_TRUE;
        ASSERT_NE(ZetCapabilitiesConstructCopy(&b, &a), nullptr);
        EXPECT_EQ(Dump(&b), Dump(&a)) << "a copy keeps focus and valid";
        c.apply(&b);
        // Compared in both directions, since equality must not depend on which side was changed.
        EXPECT_EQ(ZetCapabilitiesEqual(&a, &b) != 0, c.equal) << c.change;
        EXPECT_EQ(ZetCapabilitiesEqual(&b, &a) != 0, c.equal) << c.change;
        ZetCapabilitiesDestruct(&a);
        ZetCapabilitiesDestruct(&b);
    }
}

} // namespace
