// The protocol-message module: handler table (results, dispatch, absent names,
// order of names), string set, identity vectors, and the converters of show
// parameters and identity lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ProtocolStack/ZetProtocolConverters.h"
#include "ZetProtocolTestRandom.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"

namespace {

// One handler invocation as Record saw it. The text is copied because the buffer passed to the
// handler belongs to the dispatching caller, while the two pointers are kept just to be compared
// by address.
struct Call {
    std::string name, data;
    void *userData, *participant;
};
// Record is a plain function without captured state, so what it saw has to go through this global.
// It outlives a single test, which is why SetUp clears it.
std::vector<Call> gCalls;

// Builds the string from pointer and length, so a wrong length from the table shows up in the
// recorded data. Its true result becomes the result of the dispatch.
ZetBool Record(const char *name, char *data, uint32_t length, void *userData, void *participant) {
    gCalls.push_back({name, std::string(data, length), userData, participant});
    return ZET_TRUE;
}
// Leaves no trace in gCalls and makes the dispatch return false, so a true result for a name shows
// that Record, and not this handler, is registered there.
ZetBool Refuse(const char *, char *, uint32_t, void *, void *) { return ZET_FALSE; }

class ProtocolMessage : public ::testing::Test {
  protected:
    // The module is initialized before the table is constructed, and TearDown undoes the two steps
    // in reverse order.
    void SetUp() override {
        ASSERT_TRUE(ZetProtocolMessageInitialize());
        ASSERT_NE(ZetGenericDataHandlerTableConstruct(&table, allocator, allocator), nullptr);
        gCalls.clear();
    }
    void TearDown() override {
        ZetGenericDataHandlerTableDestruct(&table);
        ZetProtocolMessageUninitialize();
    }
    // Returns the registered names in the order the table gives them. The table appends to a
    // ZetVector_ZetString owned here, so a caller that expects a certain order has to sort the
    // result.
    std::vector<std::string> Names() {
        ZetVector_ZetString names;
        ZetVector_ZetStringConstructDefault(&names, allocator);
        EXPECT_TRUE(ZetGenericDataHandlerTableGetNames(&table, &names));
        std::vector<std::string> out;
        for (const ZetString *s = names.begin; s != names.end; ++s)
            out.push_back(ZetStringCStr(s));
        // The std::string copies are complete at this point; the C strings they were made from
        // belong to this vector.
        ZetVector_ZetStringDestruct(&names);
        return out;
    }
    // Handlers take a mutable char pointer, so the literal is first copied into a buffer of its
    // own. The length passed leaves out the terminator: "pan=3" is dispatched with length 5.
    ZetBool Dispatch(const char *name, const char *data) {
        std::string copy(data);
        return ZetGenericDataHandlerTableDispatch(&table, name, copy.data(), uint32_t(copy.size()), &participant);
    }
    ZetTestAllocator allocator;
    ZetGenericDataHandlerTable table;
    // The value is irrelevant; the address is what a handler must receive as its participant
    // argument.
    int participant = 0;
};

// Add gives 0 for a new name and 1 for a name that is already there, in which case the old handler
// and its user data stay. Names are compared with case, so "Camera" and "camera" are two entries.
TEST_F(ProtocolMessage, HandlerTableRegistersReplacesAndDispatchesByExactName) {
    int first = 1, second = 2;
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(ZetGenericDataHandlerTableAdd(&table, "Camera", Record, &first), 0);
    EXPECT_EQ(ZetGenericDataHandlerTableAdd(&table, "Camera", Refuse, &second), 1);
    // A null callback is a valid registration: the name takes an entry, and a dispatch to it
    // succeeds without calling anything.
    EXPECT_EQ(ZetGenericDataHandlerTableAdd(&table, "camera", nullptr, nullptr), 0);
    EXPECT_EQ(ZetGenericDataHandlerTableAdd(&table, "", Record, &second), 0);

    const struct {
        const char *name;
        bool result;
        void *userData; // null: the callback is not called
    } dispatches[] = {
        {"Camera", true, &first},   // the first registration stayed
        {"camera", true, nullptr},  // no callback: consumed
        {"", true, &second},        // the empty name is a key
        {"CAMERA", false, nullptr}, // unregistered
    };
    for (const auto &d : dispatches) {
        gCalls.clear();
        EXPECT_EQ(bool(Dispatch(d.name, "pan=3")), d.result) << d.name;
        // Fatal on purpose, because the checks below index gCalls[0].
        ASSERT_EQ(gCalls.size(), d.userData ? 1u : 0u) << d.name;
        if (d.userData) {
            EXPECT_EQ(gCalls[0].name, d.name);
            EXPECT_EQ(gCalls[0].data, "pan=3");
            EXPECT_EQ(gCalls[0].userData, d.userData);
            EXPECT_EQ(gCalls[0].participant, &participant);
        }
    }
    // Replace does what the second Add did not: the handler changes. Refuse's false then comes
    // through as the result of the dispatch, although the name is registered.
    EXPECT_EQ(ZetGenericDataHandlerTableReplace(&table, "Camera", Refuse, &second), 0);
    EXPECT_FALSE(Dispatch("Camera", "x"));

    // Absent names: the table stays whole and usable.
    EXPECT_EQ(ZetGenericDataHandlerTableRemove(&table, "absent"), 0);
    // Replacing an absent name inserts it and still returns 0, which is why "new" appears in the
    // list of names below.
    EXPECT_EQ(ZetGenericDataHandlerTableReplace(&table, "new", Record, &first), 0);
    EXPECT_EQ(ZetGenericDataHandlerTableRemove(&table, "camera"), 0);
    EXPECT_FALSE(Dispatch("camera", "x"));
    std::vector<std::string> names = Names();
    // Sorting makes the comparison independent of the table's own order. By byte value the result
    // is the empty name, then "Camera" ('C' is 0x43), then "new" ('n' is 0x6E).
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "Camera", "new"}));
    // Three names are left at this point, so 40 more make the 43 expected below. Dispatching to
    // the last one shows that lookup still works after the table has grown.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ZetGenericDataHandlerTableAdd(&table, ("n" + std::to_string(i)).c_str(), Record, nullptr), 0);
    EXPECT_EQ(Names().size(), 43u);
    EXPECT_TRUE(Dispatch("n39", "x"));
}

// A first run counts the allocations made up to the end of the first Add; the loop then repeats
// the same steps with the failure placed one allocation later each time.
TEST(ProtocolMessageMemory, FailedRegistrationsLeaveTheTableAsItWas) {
    ZetTestAllocator base;
    // Every node-side allocation of the second Add in turn fails: result 2, the table as
    // before and still usable.
    size_t before = 0;
    {
        ZetFailAtAllocator counting(base);
        ZetGenericDataHandlerTable t;
        // Just the second allocator argument is the counting one. The first stays on the plain
        // allocator, so its allocations are neither counted nor made to fail.
        ZetGenericDataHandlerTableConstruct(&t, base, counting);
        ZetGenericDataHandlerTableAdd(&t, "a", Record, nullptr);
        // Taken before the second name is added, so it is the index at which the allocations of
        // the second Add begin.
        before = counting.count();
        ZetGenericDataHandlerTableDestruct(&t);
    }
    // There is no upper bound in the header: the loop ends at the first index that the second Add
    // no longer reaches, however many allocations it makes.
    for (size_t failAt = before;; ++failAt) {
        ZetFailAtAllocator failing(base, failAt);
        ZetGenericDataHandlerTable t;
        ASSERT_NE(ZetGenericDataHandlerTableConstruct(&t, base, failing), nullptr);
        // Must succeed in every round, since the failure index lies beyond what the construction
        // and this Add consume.
        ASSERT_EQ(ZetGenericDataHandlerTableAdd(&t, "a", Record, nullptr), 0);
        const int r = ZetGenericDataHandlerTableAdd(&t, "b", Record, nullptr);
        if (!failing.failed()) {
            EXPECT_EQ(r, 0);
            // If the second Add makes k allocations, the first round without a failure has failAt
            // equal to before + k. Being greater than before + 1 therefore means k is at least 2,
            // and that the loop really exercised failures.
            EXPECT_GT(failAt, before + 1) << "two names and a node are allocated";
            // The break skips the destruct at the end of the loop body, so this path needs its
            // own.
            ZetGenericDataHandlerTableDestruct(&t);
            break;
        }
        EXPECT_EQ(r, 2) << failAt;
        // Size 1 means the half-made entry for "b" is gone; the dispatch to "a" then shows that
        // the surviving entry still works.
        EXPECT_EQ(ZetUnordered_ZetString__ZetGenericDataHandlerSize(&t), 1u);
        std::string data = "x";
        EXPECT_TRUE(ZetGenericDataHandlerTableDispatch(&t, "a", data.data(), 1, nullptr));
        ZetGenericDataHandlerTableDestruct(&t);
    }
}

// Insert follows the table's Add: 0 for a new member, 1 for one already present. Of the five
// inserts three are new, "Camera", "camera" and the empty string, hence the size of 3.
TEST_F(ProtocolMessage, StringSetAddsUniqueMembers) {
    ZetStringSet set;
    ASSERT_NE(ZetStringSetConstruct(&set, allocator, allocator), nullptr);
    const struct {
        const char *text;
        int insert;
    } cases[] = {{"Camera", 0}, {"Camera", 1}, {"camera", 0}, {"", 0}, {"", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(ZetStringSetInsert(&set, c.text), c.insert) << c.text;
    EXPECT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&set), 3u);
    EXPECT_TRUE(ZetStringSetContains(&set, "Camera"));
    EXPECT_FALSE(ZetStringSetContains(&set, "CAMERA"));
    EXPECT_EQ(ZetStringSetReplace(&set, "Camera"), 0);
    // An absent member is added by Replace. With "Whiteboard" added and "camera" removed below,
    // the size goes from 3 to 4 and back to 3.
    EXPECT_EQ(ZetStringSetReplace(&set, "Whiteboard"), 0);
    EXPECT_EQ(ZetStringSetRemove(&set, "absent"), 0);
    EXPECT_EQ(ZetStringSetRemove(&set, "camera"), 0);
    EXPECT_FALSE(ZetStringSetContains(&set, "camera"));
    EXPECT_TRUE(ZetStringSetContains(&set, "Whiteboard"));
    EXPECT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&set), 3u);
    ZetStringSetDestruct(&set);
}

TEST_F(ProtocolMessage, IdentityVectorsAddUniqueAndCompareByNameThenVersion) {
    ZetIdentity a, b, c;
    ZetIdentityConstruct(&a, "NorvuTechnology", "2.1", allocator);
    ZetIdentityConstruct(&b, "NorvuTechnology", "2.0", allocator);
    ZetIdentityConstruct(&c, "Norvu_AppFramework", "2.0", allocator);
    EXPECT_TRUE(ZetIdentityLess(&b, &a));
    EXPECT_FALSE(ZetIdentityLess(&a, &b));
    // The names agree up to "Norvu", then 'T' (0x54) meets '_' (0x5F). The name decides even
    // though a has the higher version, 2.1 against 2.0.
    EXPECT_TRUE(ZetIdentityLess(&a, &c)); // 'T' < '_'
    ZetVector_ZetIdentity v;
    ZetVector_ZetIdentityConstructDefault(&v, allocator);
    EXPECT_TRUE(ZetVector_ZetIdentityAddUnique(&v, &a));
    EXPECT_TRUE(ZetVector_ZetIdentityAddUnique(&v, &b));
    // True means that the identity is in the vector afterwards, not that it was added: the length
    // stays at 2.
    EXPECT_TRUE(ZetVector_ZetIdentityAddUnique(&v, &a));
    EXPECT_EQ(v.end - v.begin, 2);
    EXPECT_FALSE(ZetVector_ZetIdentityContains(&v, &c));
    // Removing an identity that is not there also counts as success and changes nothing.
    EXPECT_TRUE(ZetVector_ZetIdentityRemove(&v, &c));
    EXPECT_TRUE(ZetVector_ZetIdentityRemove(&v, &a));
    ASSERT_EQ(v.end - v.begin, 1);
    EXPECT_STREQ(ZetIdentityGetVersionCStr(v.begin), "2.0");
    // The setter returns the stored text, and an empty name is a real empty string. A null result
    // is what the getter gives for a null identity.
    EXPECT_STREQ(ZetIdentitySetNameCStr(&c, ""), "");
    EXPECT_EQ(ZetIdentityGetNameCStr(nullptr), nullptr);
    ZetVector_ZetIdentityDestruct(&v);
    for (ZetIdentity *i : {&a, &b, &c})
        ZetIdentityDestruct(i);
}

TEST_F(ProtocolMessage, ShowParamsConvertBothWaysMemberByMember) {
    // Each engine bit alone: the protocol element it gives (long name) and its text.
    const struct {
        uint32_t bit;
        const char *written;
    } cases[] = {
        {0x001, "<preference>11</preference>"},
        {0x002, "<windowSize><width>640</width><height>-360</height></windowSize>"},
        {0x004, "<framesPerSec>30</framesPerSec>"},
        {0x008, "<pixelRate>27648000</pixelRate>"},
        {0x010, "<bandwidth>512000</bandwidth>"},
        {0x020, "<minWindowSize><width>160</width><height>90</height></minWindowSize>"},
        {0x040, "<minFramesPerSec>7</minFramesPerSec>"},
        {0x080, "<minPixelRate>100800</minPixelRate>"},
        {0x100, "<minBandwidth>64000</minBandwidth>"},
        {0x200, "<temporalSpatialTradeoff>4</temporalSpatialTradeoff>"},
        {0x000, ""},
    };
    // All ten bits are set and the twelve values are all different, so two members swapped by a
    // converter cannot go unnoticed. The two window sizes take two values per bit.
    const ZetShowParams all = {0x3FF, 11, 640, -360, 30, 27648000, 512000, 160, 90, 7, 100800, 64000, 4};
    for (const auto &c : cases) {
        ZetShowParams in = all;
        // The other fields keep their values, so the output shows that the presence bits, and not
        // the values, decide what is converted.
        in.presence = c.bit;
        ZetProtocolShowParameters p;
        ASSERT_NE(ZetProtocolShowParametersConstructFromShowParams(&p, &in, allocator), nullptr);
        ZetString out;
        ZetStringConstructDefault(&out, allocator);
        ASSERT_TRUE(ZetProtocolShowParametersSerialize(&p, "p", nullptr, nullptr, ZET_FALSE, &out));
        EXPECT_EQ(std::string(ZetStringCStr(&out)), std::string("<p>") + c.written + "</p>") << c.bit;
        ZetStringDestruct(&out);
        ZetShowParams back;
        // Both structs start from the same fill byte, so a field that the converter should not
        // touch, and any padding, compare equal in the memcmp below.
        memset(&back, 0x5A, sizeof back);
        ZetShowParamsFromProtocolShowParameters(&back, &p);
        // The presence word is overwritten as a whole; bits merged into the old value would leave
        // those of the fill pattern.
        EXPECT_EQ(back.presence, c.bit);
        ZetShowParams expected;
        memset(&expected, 0x5A, sizeof expected);
        expected.presence = c.bit;
        // Only the fields of the bit are taken; all others are left as they were.
        switch (c.bit) {
        case 0x001: expected.preference = 11; break;
        case 0x002: expected.windowWidth = 640, expected.windowHeight = -360; break;
        case 0x004: expected.framesPerSec = 30; break;
        case 0x008: expected.pixelRate = 27648000; break;
        case 0x010: expected.bandwidth = 512000; break;
        case 0x020: expected.minWindowWidth = 160, expected.minWindowHeight = 90; break;
        case 0x040: expected.minFramesPerSec = 7; break;
        case 0x080: expected.minPixelRate = 100800; break;
        case 0x100: expected.minBandwidth = 64000; break;
        case 0x200: expected.temporalSpatialTradeoff = 4; break;
        }
        EXPECT_EQ(memcmp(&back, &expected, sizeof back), 0) << c.bit;
        ZetProtocolShowParametersDestruct(&p);
    }
    // A received record with kept content converts without it.
    const char *kept = "<ZetProtocolShowParameters><fps>5</fps><k>t</k></ZetProtocolShowParameters>";
    // The schema-driven parser returns an untyped pointer, so the record must be released with the
    // Destroy of its own type and the same allocator.
    void *read = ZetXsdParserParseCStr(kept, &ZetProtocolTestRandom::kZetProtocolShowParametersSchema, allocator);
    ASSERT_NE(read, nullptr);
    ZetShowParams engine{};
    ZetShowParamsFromProtocolShowParameters(&engine, static_cast<ZetProtocolShowParameters *>(read));
    ZetXsdGen::Destroy<ZetProtocolShowParameters>(read, allocator);
    // The undeclared k element gives no bit in the engine struct, so the record built from that
    // struct below has just fps to write.
    EXPECT_EQ(engine.presence, 0x004u);
    EXPECT_EQ(engine.framesPerSec, 5u);
    ZetProtocolShowParameters again;
    ZetProtocolShowParametersConstructFromShowParams(&again, &engine, allocator);
    ZetString out;
    ZetStringConstructDefault(&out, allocator);
    ASSERT_TRUE(ZetProtocolShowParametersSerialize(&again, "p", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_STREQ(ZetStringCStr(&out), "<p><fps>5</fps></p>");
    ZetStringDestruct(&out);
    ZetProtocolShowParametersDestruct(&again);
}

TEST_F(ProtocolMessage, IdentityListsConvertBothWaysAndAppend) {
    ZetVector_ZetIdentity engine, back;
    ZetVector_ZetIdentityConstructDefault(&engine, allocator);
    ZetVector_ZetIdentityConstructDefault(&back, allocator);
    ZetIdentity a, b;
    ZetIdentityConstruct(&a, "NorvuTechnology", "2.1", allocator);
    ZetIdentityConstruct(&b, "Norvu_AppFramework", "2.0", allocator);
    ZetVector_ZetIdentityPushBack(&engine, &a);
    ZetVector_ZetIdentityPushBack(&engine, &b);
    ZetVector_ZetProtocolIdentity wire;
    ZetVector_ZetProtocolIdentityConstructDefault(&wire, allocator);
    // A null source gives a null result and leaves the destination usable, as the conversion on
    // the next line shows.
    EXPECT_EQ(ZetVector_ZetProtocolIdentityFromIdentities(&wire, nullptr), nullptr);
    EXPECT_EQ(ZetVector_ZetProtocolIdentityFromIdentities(&wire, &engine), &wire);
    ZetString out;
    ZetStringConstructDefault(&out, allocator);
    // The list has no enclosing element: each identity is written as its own id element, in list
    // order.
    ASSERT_TRUE(ZetVector_ZetProtocolIdentitySerialize(&wire, "id", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_STREQ(ZetStringCStr(&out), "<id><n>NorvuTechnology</n><v>2.1</v></id><id><n>Norvu_AppFramework</n>"
                                      "<v>2.0</v></id>");
    ZetStringDestruct(&out);
    EXPECT_EQ(ZetVector_ZetIdentityFromProtocolIdentities(&back, nullptr), nullptr);
    EXPECT_EQ(back.begin, back.end);
    ZetVector_ZetIdentityFromProtocolIdentities(&back, &wire);
    EXPECT_TRUE(ZetVector_ZetIdentityEqual(&back, &engine));
    // The converter appends instead of replacing: two more identities after the first two make
    // four, and index 2 is a once more.
    ZetVector_ZetIdentityFromProtocolIdentities(&back, &wire);
    ASSERT_EQ(back.end - back.begin, 4);
    EXPECT_TRUE(ZetIdentityEqual(&back.begin[2], &a));
    ZetVector_ZetProtocolIdentity empty;
    ZetVector_ZetProtocolIdentityConstructDefault(&empty, allocator);
    // Unlike a null source, an empty one is a success: the destination is returned with its four
    // entries unchanged.
    EXPECT_EQ(ZetVector_ZetIdentityFromProtocolIdentities(&back, &empty), &back);
    EXPECT_EQ(back.end - back.begin, 4);
    ZetVector_ZetProtocolIdentityDestruct(&empty);
    ZetVector_ZetProtocolIdentityDestruct(&wire);
    ZetVector_ZetIdentityDestruct(&back);
    ZetVector_ZetIdentityDestruct(&engine);
    ZetIdentityDestruct(&a);
    ZetIdentityDestruct(&b);
}

} // namespace
