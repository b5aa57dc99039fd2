// Properties, feedback negotiation, media type names, sources (equality,
// stable sort by id, diff) and payload formats (construction, comparison,
// rtx/ulpfec find and remove, list split).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Signaling/ZetMedia.h"
#include "ZetSessionTestSupport.h"
#include "support/ZetTestAllocator.h"

using namespace ZetSessionTest;

namespace {

// Writes each message as its name followed by its attributes, for example "NACK(app=x)", so a test
// sees both which messages are left and whose attributes they carry.
std::string FeedbackNames(const ZetVector_ZetFeedbackMessage *v) {
    return Names(v, [](const ZetFeedbackMessage *m) {
        std::string out = Str(&m->name);
        for (const ZetProperty *p = m->attributes.begin; p != m->attributes.end; ++p)
            out += "(" + Str(&p->name) + "=" + Str(&p->value) + ")";
        return out;
    });
}

// A source list from (id, name) pairs; the name tags which element is which.
struct SourceShape {
    uint32_t id;
    const char *name;
};
// On failure the ASSERT macros return only from this helper, not from the calling test, which then
// goes on with a shorter list.
void AddSources(ZetVector_ZetSource *list, const std::vector<SourceShape> &shapes, ZetAllocator *a) {
    for (const SourceShape &shape : shapes) {
        ZetSource s;
        ZetSourceConstruct(&s, ZET_MEDIA_TYPE_VIDEO, shape.id, a);
        ASSERT_NE(ZetStringAssignCStr(&s.name, shape.name), nullptr);
        ASSERT_TRUE(ZetVector_ZetSourcePushBack(list, &s));
        ZetSourceDestruct(&s);
    }
}
std::string SourceTags(const ZetVector_ZetSource *v) {
    return Names(v, [](const ZetSource *s) { return Num(s->id) + Str(&s->name); });
}

// A format list from (name, payload type, clock rate, apt or -1) rows.
struct MediaShape {
    const char *name;
    uint32_t payloadType, clockRate;
    // Signed and 64 bits wide, so that -1 can mean "absent" without taking a value from the 32-bit
    // range, where 0 is a possible apt as well.
    int64_t apt;
};
void AddMedia(ZetVector_ZetMedia *list, const std::vector<MediaShape> &shapes, ZetAllocator *a) {
    for (const MediaShape &shape : shapes) {
        ZetMedia m;
        ASSERT_NE(ZetMediaConstruct(&m, shape.payloadType, shape.name, a), nullptr);
        m.clockRate = shape.clockRate;
        if (shape.apt >= 0) {
            m.apt = uint32_t(shape.apt);
            m.aptPresent = ZET_TRUE;
        }
        ASSERT_TRUE(ZetVector_ZetMediaPushBack(list, &m));
        ZetMediaDestruct(&m);
    }
}
std::string MediaTags(const ZetVector_ZetMedia *v) {
    return Names(v, [](const ZetMedia *m) { return Str(&m->name) + "/" + Num(m->payloadType); });
}

// Neighbouring arguments are plain integers, so a swap would compile. Distinct values expose it:
// ZetSourceConstruct takes the type before the id, and ZetMediaConstructRtx takes payload type 97,
// clock rate 90000 and then apt 96.
TEST(ZetSessionMedia, ConstructorsTakeTheirArgumentsInTheirOwnOrder) {
    ZetTestAllocator heap;
    ZetSource s;
    ZetSourceConstruct(&s, 1, 7, heap);
    EXPECT_EQ(s.id, 7u);
    EXPECT_EQ(s.type, uint32_t(ZET_MEDIA_TYPE_AUDIO));
    EXPECT_EQ(Dump(&s), "src(7 sec=0:0 name= type=1 en=0 props=[] label= a=" + Ptr(heap.get()) + ")");
    ZetSourceDestruct(&s);

    struct Case {
        const char *what;
        std::string expected;
    };
    ZetMedia plain, rtx, fec;
    ASSERT_NE(ZetMediaConstruct(&plain, 96, "H264-SVC", heap), nullptr);
    ASSERT_NE(ZetMediaConstructRtx(&rtx, 97, 90000, 96, heap), nullptr);
    ASSERT_NE(ZetMediaConstructUlpfec(&fec, 98, 90000, heap), nullptr);
    const std::string a = " a=" + Ptr(heap.get()) + ")";
    const Case cases[] = {
        {"plain", "media(96 apt=0:0 H264-SVC/0/1 bind=0[] fb=[] props=[]" + a},
        {"rtx", "media(97 apt=1:96 rtx/90000/1 bind=0[] fb=[] props=[]" + a},
        {"ulpfec", "media(98 apt=0:0 ulpfec/90000/1 bind=0[] fb=[] props=[]" + a},
    };
    const ZetMedia *made[] = {&plain, &rtx, &fec};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Dump(made[i]), cases[i].expected) << cases[i].what;
    EXPECT_EQ(ZetMediaGetPayloadType(&rtx), 97u);
    ZetMediaDestruct(&plain);
    ZetMediaDestruct(&rtx);
    ZetMediaDestruct(&fec);

    ZetProperty p;
    ASSERT_NE(ZetPropertyConstruct(&p, "profile-level-id", "42e01f", heap), nullptr);
    EXPECT_EQ(Dump(&p), "{profile-level-id=42e01f}");
    ZetPropertyDestruct(&p);
}

// Converting to text gives "ERROR!" for the tested values from 5 upwards. Parsing takes whole
// names in any case, but no surrounding blanks, cut-off names or longer words, and does not take
// "ERROR!" back.
TEST(ZetSessionMedia, MediaTypeNamesAreBoundedAndCaseInsensitive) {
    // The value with only the top bit set would be negative as a signed number and slip under an
    // upper bound check, so the bound has to be compared unsigned.
    const struct {
        uint32_t value;
        const char *text;
    } names[] = {{0, "video"}, {1, "audio"}, {2, "application"}, {3, "text"}, {4, "message"},
                 {5, "ERROR!"}, {0x80000000u, "ERROR!"}, {0xFFFFFFFFu, "ERROR!"}};
    for (const auto &n : names)
        EXPECT_STREQ(ZetMediaTypeToString(n.value), n.text) << n.value;

    const struct {
        const char *text;
        bool ok;
        uint32_t value;
    } parses[] = {{"Audio", true, 1},    {"VIDEO", true, 0},     {"application", true, 2}, {"TeXt", true, 3},
                  {"message", true, 4},  {"audio ", false, 0},   {" audio", false, 0},     {"", false, 0},
                  {"messages", false, 0}, {"vide", false, 0},    {"ERROR!", false, 0}};
    for (const auto &p : parses) {
        // 77 is none of the known types. It must still be there after a failed parse, which shows
        // that the output is written only on success.
        uint32_t out = 77;
        EXPECT_EQ(ZetMediaTypeFromString(p.text, &out) != 0, p.ok) << p.text;
        EXPECT_EQ(out, p.ok ? p.value : 77u) << p.text;
    }
}

// Names match without regard to case, and what stays is the peer's own message with its spelling
// and attributes; the supported list only decides.
TEST(ZetSessionMedia, FeedbackNegotiationKeepsThePeersMessagesWhoseNamesAreSupported) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<FeedbackShape> peer, supported;
        const char *kept;
    };
    // First row: the peer's NACK with x stays as "NACK(app=x)" although the supported entry is
    // spelled nack and carries y, and abafb goes. Blanks count: "ccm  fir" with two and "ccm fir "
    // with one at the end do not match "ccm fir". In the last row two messages of the same name
    // both stay, since one supported entry can match several.
    const Case cases[] = {
        {{{"NACK", "x"}, {"abafb", nullptr}, {"ccm fir", nullptr}}, {{"nack", "y"}, {"ccm fir", nullptr}},
         "NACK(app=x),ccm fir"},
        {{{"NACK", nullptr}, {"abafb", nullptr}}, {}, ""},
        {{}, {{"nack", nullptr}}, ""},
        // Consecutive erasures: each message moving into an erased slot is tested too.
        {{{"a", nullptr}, {"b", nullptr}, {"nack", nullptr}, {"c", nullptr}, {"ALBR", "1"}},
         {{"albr", nullptr}, {"Nack", nullptr}},
         "nack,ALBR(app=1)"},
        {{{"ccm  fir", nullptr}, {"ccm fir ", nullptr}, {"CCM FIR", nullptr}}, {{"ccm fir", nullptr}}, "CCM FIR"},
        {{{"nack", nullptr}, {"nack", "2"}}, {{"NACK", nullptr}}, "nack,nack(app=2)"},
    };
    for (const Case &c : cases) {
        List<ZetFeedbackMessage> peer(heap), supported(heap);
        AddFeedback(peer.get(), c.peer, heap);
        AddFeedback(supported.get(), c.supported, heap);
        ZetVector_ZetFeedbackMessageNegotiate(peer.get(), supported.get());
        EXPECT_EQ(FeedbackNames(peer.get()), c.kept);
        EXPECT_EQ(ZetVector_ZetFeedbackMessageSize(supported.get()), c.supported.size());
    }
}

// Unlike negotiation, list equality is strict: the case of names, attribute values, the presence
// of an attribute and the number of messages all count.
TEST(ZetSessionMedia, FeedbackListsCompareTheirMessages) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<FeedbackShape> a, b;
        bool equal;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{{"nack", nullptr}, {"ccm fir", nullptr}}, {{"nack", nullptr}, {"ccm fir", nullptr}}, true},
        {{{"nack", nullptr}}, {{"NACK", nullptr}}, false},
        {{{"nack", "x"}}, {{"nack", "y"}}, false},
        {{{"nack", "x"}}, {{"nack", nullptr}}, false},
        {{{"nack", nullptr}}, {{"nack", nullptr}, {"nack", nullptr}}, false},
    };
    for (const Case &c : cases) {
        List<ZetFeedbackMessage> a(heap), b(heap);
        AddFeedback(a.get(), c.a, heap);
        AddFeedback(b.get(), c.b, heap);
        EXPECT_EQ(ZetVector_ZetFeedbackMessageEqual(a.get(), b.get()) != 0, c.equal) << FeedbackNames(a.get());
    }
}

// Looks at one changed copy in two ways. ZetSourceEqual compares the fields, while
// ZetVector_ZetSourceEqualIds sees only the ids and their order, so each change below leaves the
// lists equal.
TEST(ZetSessionMedia, SourceEqualityLooksAtEveryFieldButListsCompareIds) {
    ZetTestAllocator heap;
    struct Case {
        const char *change;
        void (*apply)(ZetSource *);
        bool sourcesEqual;
    };
    // The secondary id counts only while its present flag is set: 99 against 3 is still equal with
    // the flag clear, whereas setting the flag alone makes the sources differ.
    const Case cases[] = {
        {"nothing", [](ZetSource *) {}, true},
        {"label", [](ZetSource *s) { ZetStringAssignCStr(&s->label, "cam"); }, false},
        {"name", [](ZetSource *s) { ZetStringAssignCStr(&s->name, "other"); }, false},
        {"stale secondary id", [](ZetSource *s) { s->secondaryId = 99; }, true},
        {"secondary id present", [](ZetSource *s) { s->secondaryIdPresent = ZET_TRUE; }, false},
        {"type", [](ZetSource *s) { s->type = ZET_MEDIA_TYPE_TEXT; }, false},
        {"enabled", [](ZetSource *s) { s->enabled = ZET_FALSE; }, false},
        {"property value",
         [](ZetSource *s) { ZetStringAssignCStr(&s->properties.begin->value, "2"); }, false},
        {"extra property",
         [](ZetSource *s) {
             ZetProperty p;
             ZetPropertyConstruct(&p, "k", "1", s->allocator);
             ZetVector_ZetPropertyPushBack(&s->properties, &p);
             ZetPropertyDestruct(&p);
         },
         false},
    };
    for (const Case &c : cases) {
        ZetSource a, b;
        ZetSourceConstruct(&a, ZET_MEDIA_TYPE_VIDEO, 5, heap);
        ZetStringAssignCStr(&a.name, "main");
        a.enabled = ZET_TRUE;
        a.secondaryId = 3;
        ZetProperty p;
        ZetPropertyConstruct(&p, "k", "1", heap);
        ZetVector_ZetPropertyPushBack(&a.properties, &p);
        ZetPropertyDestruct(&p);
        ASSERT_NE(ZetSourceConstructCopy(&b, &a), nullptr);
        c.apply(&b);
        EXPECT_EQ(ZetSourceEqual(&a, &b) != 0, c.sourcesEqual) << c.change;
        // Asked both ways round, because a comparison that walked just the first source's
        // properties would miss the extra one in one direction.
        EXPECT_EQ(ZetSourceEqual(&b, &a) != 0, c.sourcesEqual) << c.change;

        List<ZetSource> la(heap), lb(heap);
        la.Add(a);
        lb.Add(b);
        EXPECT_TRUE(ZetVector_ZetSourceEqualIds(la.get(), lb.get())) << c.change;
        ZetSourceDestruct(&a);
        ZetSourceDestruct(&b);
    }
    // The id comparison goes position by position: 1,2 against 2,1 fails, and so does 1,2 against
    // 1 alone.
    List<ZetSource> x(heap), y(heap), z(heap);
    AddSources(x.get(), {{1, "a"}, {2, "b"}}, heap);
    AddSources(y.get(), {{2, "b"}, {1, "a"}}, heap);
    AddSources(z.get(), {{1, "a"}}, heap);
    EXPECT_FALSE(ZetVector_ZetSourceEqualIds(x.get(), y.get()));
    EXPECT_FALSE(ZetVector_ZetSourceEqualIds(x.get(), z.get()));
}

// The letters record the input order, so 3a,3c,3f in the output shows that equal ids kept their
// order. The diff pairs sources with equal ids by that order.
TEST(ZetSessionMedia, SortByIdIsStableOnEqualIds) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<SourceShape> in;
        const char *sorted;
    };
    // The row with 0x80000000 and 0xFFFFFFFF demands an unsigned comparison: as signed numbers
    // both would sort before 0.
    const Case cases[] = {
        {{}, ""},
        {{{4, "a"}}, "4a"},
        {{{2, "a"}, {1, "b"}}, "1b,2a"},
        {{{3, "a"}, {1, "b"}, {3, "c"}, {1, "d"}, {2, "e"}, {3, "f"}}, "1b,1d,2e,3a,3c,3f"},
        {{{0xFFFFFFFFu, "a"}, {0, "b"}, {0x80000000u, "c"}}, "0b,2147483648c,4294967295a"},
        {{{7, "a"}, {7, "b"}, {7, "c"}, {7, "d"}, {7, "e"}}, "7a,7b,7c,7d,7e"},
        {{{5, "a"}, {4, "b"}, {3, "c"}, {2, "d"}, {1, "e"}, {0, "f"}, {5, "g"}}, "0f,1e,2d,3c,4b,5a,5g"},
    };
    for (const Case &c : cases) {
        List<ZetSource> list(heap);
        AddSources(list.get(), c.in, heap);
        ZetVector_ZetSourceSortById(list.get()->begin, list.get()->end);
        EXPECT_EQ(SourceTags(list.get()), c.sorted);
    }
}

// The sort asks for a temporary buffer but must not depend on it. With that allocation refused, it
// still has to reach the full stable order.
TEST(ZetSessionMedia, SortByIdWithoutAMergeBufferGivesTheSameOrder) {
    ZetTestAllocator heap;
    List<ZetSource> list(heap);
    AddSources(list.get(), {{3, "a"}, {1, "b"}, {3, "c"}, {1, "d"}, {2, "e"}}, heap);
    heap.failNext(1);
    ZetVector_ZetSourceSortById(list.get()->begin, list.get()->end);
    EXPECT_EQ(SourceTags(list.get()), "1b,1d,2e,3a,3c");
}

// Traced on the third row: 1 is only in newer, so 1a is added; 2 is in both but b and B differ, so
// the newer 2b counts as changed; 3 is only in older, so 3c is removed; 4 is equal and appears
// nowhere.
TEST(ZetSessionMedia, DiffWalksBothListsByIdAndAppends) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<SourceShape> newer, older;
        // Marks a call with a null older list. Everything then counts as added, in the order of
        // the newer list, and the output is replaced: the row expects "2a,1b" without the 100x it
        // started with. An empty older list is a different case, sorted and appended as
        // "100x,1b,5a".
        bool noOld;
        // Equal ids are paired one to one: 7a,7b,7c against 7a pairs the first and reports 7b and
        // 7c as added, while 7b against 7c is a change.
        const char *added, *changed, *removed;
    };
    // Outputs start holding one source (id 100) each: results are appended.
    const Case cases[] = {
        {{{2, "a"}, {1, "b"}}, {}, true, "2a,1b", "100x", "100x"},
        {{{3, "a"}, {1, "b"}, {2, "c"}}, {{2, "c"}, {3, "a"}, {1, "b"}}, false, "100x", "100x", "100x"},
        {{{1, "a"}, {2, "b"}, {4, "d"}}, {{2, "B"}, {3, "c"}, {4, "d"}}, false, "100x,1a", "100x,2b",
         "100x,3c"},
        {{}, {{5, "a"}, {1, "b"}}, false, "100x", "100x", "100x,1b,5a"},
        {{{5, "a"}, {1, "b"}}, {}, false, "100x,1b,5a", "100x", "100x"},
        // Equal ids pair up in their stable order.
        {{{7, "a"}, {7, "b"}}, {{7, "a"}, {7, "c"}}, false, "100x", "100x,7b", "100x"},
        {{{7, "a"}, {7, "b"}, {7, "c"}}, {{7, "a"}}, false, "100x,7b,7c", "100x", "100x"},
    };
    for (const Case &c : cases) {
        List<ZetSource> newer(heap), older(heap), added(heap), changed(heap), removed(heap);
        AddSources(newer.get(), c.newer, heap);
        AddSources(older.get(), c.older, heap);
        for (ZetVector_ZetSource *out : {added.get(), changed.get(), removed.get()})
            AddSources(out, {{100, "x"}}, heap);
        EXPECT_TRUE(ZetVector_ZetSourceDiff(newer.get(), c.noOld ? nullptr : older.get(), added.get(), changed.get(),
                                            removed.get()));
        EXPECT_EQ(SourceTags(added.get()), c.added);
        EXPECT_EQ(SourceTags(changed.get()), c.changed);
        EXPECT_EQ(SourceTags(removed.get()), c.removed);
    }
}

// Lets the allocations of the diff fail one at a time. False is accepted whatever the outputs
// hold, but true promises complete lists. True can also follow a failed allocation, so the result
// is not compared with failing.failed().
TEST(ZetSessionMedia, DiffNeverReportsSuccessForIncompleteOutputs) {
    ZetTestAllocator heap;
    // Ends with the first round in which the countdown was not used up, since the allocations of
    // the diff have then all had their turn.
    for (long failAt = 1;; ++failAt) {
        ZetFailingAllocator failing(heap, LONG_MAX);
        List<ZetSource> newer(&failing.base), older(&failing.base);
        AddSources(newer.get(), {{4, "d"}, {1, "a"}, {2, "b"}}, &failing.base);
        AddSources(older.get(), {{3, "c"}, {4, "d"}, {2, "B"}}, &failing.base);
        List<ZetSource> added(&failing.base), changed(&failing.base), removed(&failing.base);
        failing.countdown = failAt;
        ZetBool ok = ZetVector_ZetSourceDiff(newer.get(), older.get(), added.get(), changed.get(), removed.get());
        // A merge buffer that cannot be had only slows the sort down.
        if (ok) {
            EXPECT_EQ(SourceTags(added.get()), "1a") << failAt;
            EXPECT_EQ(SourceTags(changed.get()), "2b") << failAt;
            EXPECT_EQ(SourceTags(removed.get()), "3c") << failAt;
        }
        if (!failing.failed())
            break;
    }
}

// Sameness and order use different keys. The same format needs equal name, clock rate and
// channels; the order looks at the name and then the clock rate. Payload types play no part in
// either.
TEST(ZetSessionMedia, FormatsCompareByNameClockRateAndChannels) {
    ZetTestAllocator heap;
    struct Row {
        const char *name;
        uint32_t payloadType, clockRate, channels;
    };
    struct Case {
        Row a, b;
        bool same, aLess, bLess;
    };
    // The opus row differs only in channels: not the same format, yet neither is less than the
    // other, so "neither less" must not be read as "same". PCMU sorts before pcmu because
    // upper-case letters have smaller codes, and H264 before H264-SVC because it is a prefix.
    const Case cases[] = {
        {{"PCMU", 0, 8000, 1}, {"PCMU", 8, 8000, 1}, true, false, false},
        {{"PCMU", 0, 8000, 1}, {"pcmu", 0, 8000, 1}, false, true, false},
        {{"PCMU", 0, 8000, 1}, {"PCMU", 0, 16000, 1}, false, true, false},
        {{"opus", 0, 48000, 2}, {"opus", 0, 48000, 1}, false, false, false},
        {{"H264", 96, 90000, 1}, {"H264-SVC", 96, 90000, 1}, false, true, false},
        {{"rtx", 97, 90000, 1}, {"H264", 96, 90000, 1}, false, false, true},
    };
    for (const Case &c : cases) {
        ZetMedia a, b;
        ZetMediaConstruct(&a, c.a.payloadType, c.a.name, heap);
        ZetMediaConstruct(&b, c.b.payloadType, c.b.name, heap);
        a.clockRate = c.a.clockRate;
        a.channels = c.a.channels;
        b.clockRate = c.b.clockRate;
        b.channels = c.b.channels;
        EXPECT_EQ(ZetMediaIsSameFormat(&a, &b) != 0, c.same) << c.a.name << " " << c.b.name;
        EXPECT_EQ(ZetMediaLess(&a, &b) != 0, c.aLess) << c.a.name << " " << c.b.name;
        EXPECT_EQ(ZetMediaLess(&b, &a) != 0, c.bLess) << c.a.name << " " << c.b.name;
        ZetMediaDestruct(&a);
        ZetMediaDestruct(&b);
    }
    // Hash: the 33-multiplier string hash of the name plus clock rate plus channels.
    const struct {
        const char *name;
        // Worked out for PCMU: ((80 * 33 + 67) * 33 + 77) * 33 + 85 = 2950549, plus 8000 plus 1
        // gives 2958550, whatever the payload type. H264-SVC is long enough for the sum to wrap
        // around at 32 bits, which is part of its expected value.
        uint32_t payloadType, clockRate, channels, hash;
    } hashes[] = {{"PCMU", 0, 8000, 1, 2958550u},
                  {"PCMU", 8, 8000, 1, 2958550u},
                  {"H264-SVC", 96, 90000, 1, 4246913582u},
                  {"opus", 111, 48000, 2, 4162953u},
                  {"", 0, 0, 1, 1u}};
    for (const auto &h : hashes) {
        ZetMedia m;
        ZetMediaConstruct(&m, h.payloadType, h.name, heap);
        m.clockRate = h.clockRate;
        m.channels = h.channels;
        EXPECT_EQ(ZetMediaHash(&m), h.hash) << h.name;
        ZetMediaDestruct(&m);
    }
}

// Fills the optional parts of a format, then checks what each way of copying carries over. The
// format-only copy keeps payload type, apt, name, clock rate and channels but drops bindings,
// feedback and properties; the full copy keeps them.
TEST(ZetSessionMedia, BindingsCountOnlyWhenPresentAndFormatOnlyCopiesDropThem) {
    ZetTestAllocator heap;
    ZetMedia red;
    ZetMediaConstruct(&red, 100, "red", heap);
    red.clockRate = 90000;
    for (ZetInt pt : {96, 127})
        ZetVector_ZetIntPushBack(&red.bindings, &pt);
    AddFeedback(&red.feedbackMessages, {{"nack", nullptr}}, heap);
    ZetProperty p;
    ZetPropertyConstruct(&p, "k", "v", heap);
    ZetVector_ZetPropertyPushBack(&red.properties, &p);
    ZetPropertyDestruct(&p);
    red.apt = 4;
    red.aptPresent = ZET_TRUE;

    EXPECT_FALSE(ZetMediaHasBinding(&red, 96)); // bindings not marked present
    // The list was filled earlier, but the lookup answers false until this flag is set; pushing
    // entries does not set it.
    red.bindingsPresent = ZET_TRUE;
    const struct {
        uint32_t payloadType;
        bool has;
    } bindings[] = {{96, true}, {127, true}, {97, false}, {0, false}};
    for (const auto &b : bindings)
        EXPECT_EQ(ZetMediaHasBinding(&red, b.payloadType) != 0, b.has) << b.payloadType;

    ZetMedia formatOnly;
    ASSERT_NE(ZetMediaConstructFormatOnly(&formatOnly, &red), nullptr);
    EXPECT_EQ(Dump(&formatOnly), "media(100 apt=1:4 red/90000/1 bind=0[] fb=[] props=[] a=" + Ptr(heap.get()) + ")");
    EXPECT_FALSE(ZetMediaHasBinding(&formatOnly, 96));
    ZetMediaDestruct(&formatOnly);

    ZetMedia copy;
    ASSERT_NE(ZetMediaConstructCopy(&copy, &red), nullptr);
    EXPECT_EQ(Dump(&copy), Dump(&red));
    ZetMediaDestruct(&copy);
    ZetMediaDestruct(&red);
}

// Finding wants the exact lower-case name, removing ignores case. A format spelled RTX is
// therefore invisible to the find call and still removed. ZetVector_ZetMediaFindRtx also needs apt
// to be present and equal to the wanted payload type, while the remove calls do not look at apt.
TEST(ZetSessionMedia, FindIsExactWhereRemoveIgnoresCase) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<MediaShape> list;
        uint32_t rtxFor;
        const char *rtxFound;    // tag of the copy FindRtx gives, "" for none
        const char *ulpfecFound; // tag of the copy FindUlpfec gives, "" for none
        const char *withoutRtx, *withoutFecAndRtx;
    };
    // The first match in list order wins: with 98 and 99 both for 96, rtx/98 is found, while 97 is
    // passed over for its apt of 100. "rtx " and "ulpfec2" are neither found nor removed, since
    // names must match in full.
    const Case cases[] = {
        {{{"H264", 96, 90000, -1}, {"RTX", 97, 90000, 96}, {"ulpfec", 98, 90000, -1}}, 96, "", "ulpfec/98",
         "H264/96,ulpfec/98", "H264/96"},
        {{{"H264", 96, 90000, -1}, {"rtx", 97, 90000, 96}, {"ULPFEC", 98, 90000, -1}}, 96, "rtx/97", "",
         "H264/96,ULPFEC/98", "H264/96"},
        // apt absent: not the retransmission of 96 even though the field holds 96.
        {{{"rtx", 97, 90000, -1}, {"rtx", 99, 90000, 96}}, 96, "rtx/99", "", "", ""},
        {{{"rtx", 97, 90000, -1}}, 0, "", "", "", ""},
        {{{"rtx", 97, 90000, 100}, {"rtx", 98, 90000, 96}, {"rtx", 99, 90000, 96}}, 96, "rtx/98", "", "", ""},
        {{{"rtx ", 97, 90000, 96}, {"ulpfec2", 98, 90000, -1}, {"Rtx", 99, 8000, 0}}, 96, "", "",
         "rtx /97,ulpfec2/98", "rtx /97,ulpfec2/98"},
        {{{"ulpfec", 98, 90000, -1}, {"ulpfec", 99, 48000, -1}}, 96, "", "ulpfec/98", "ulpfec/98,ulpfec/99", ""},
        {{}, 96, "", "", "", ""},
    };
    for (const Case &c : cases) {
        List<ZetMedia> list(heap);
        AddMedia(list.get(), c.list, heap);
        const std::string before = MediaTags(list.get());

        EXPECT_EQ(ZetVector_ZetMediaFindRtx(list.get(), c.rtxFor, nullptr) != 0, *c.rtxFound != '\0') << before;
        // Not constructed here: a successful find constructs it, so it may be destructed only
        // inside the branches below. That also lets the second search use the same variable.
        ZetMedia out;
        if (ZetVector_ZetMediaFindRtx(list.get(), c.rtxFor, &out)) {
            EXPECT_EQ(Str(&out.name) + "/" + Num(out.payloadType), c.rtxFound) << before;
            ZetMediaDestruct(&out);
        }
        EXPECT_EQ(ZetVector_ZetMediaFindUlpfec(list.get(), nullptr) != 0, *c.ulpfecFound != '\0') << before;
        if (ZetVector_ZetMediaFindUlpfec(list.get(), &out)) {
            EXPECT_EQ(Str(&out.name) + "/" + Num(out.payloadType), c.ulpfecFound) << before;
            ZetMediaDestruct(&out);
        }

        List<ZetMedia> second(heap);
        ASSERT_TRUE(ZetVector_ZetMediaAssign(second.get(), list.get()));
        ZetVector_ZetMediaRemoveRtx(list.get());
        EXPECT_EQ(MediaTags(list.get()), c.withoutRtx) << before;
        ZetVector_ZetMediaRemoveFecAndRtx(second.get());
        EXPECT_EQ(MediaTags(second.get()), c.withoutFecAndRtx) << before;
    }
}

// A match whose copy fails is reported like no match; the output then owns nothing and must not be
// destructed.
TEST(ZetSessionMedia, FindReportsAMatchItCannotCopyAsNotFound) {
    ZetTestAllocator heap;
    List<ZetMedia> list(heap);
    AddMedia(list.get(), {{"rtx", 97, 90000, 96}, {"ulpfec", 98, 90000, -1}}, heap);
    ZetMedia out;
    heap.failNext(1);
    EXPECT_FALSE(ZetVector_ZetMediaFindRtx(list.get(), 96, &out));
    heap.failNext(1);
    EXPECT_FALSE(ZetVector_ZetMediaFindUlpfec(list.get(), &out));
    EXPECT_EQ(heap.liveBlocks(), 3u); // the list's storage and its two names: nothing left over
}

TEST(ZetSessionMedia, DiffSplitsFormatListsBySameFormat) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<MediaShape> a, b;
        const char *onlyInB, *onlyInA, *inBoth;
    };
    // First row: PCMU has payload type 0 in a and 8 in b, is the same format, and goes to inBoth
    // as PCMU/0, the entry of a. In the last row both rtx entries of a match the single one of b,
    // so a match is not used up, and differing apt values do not matter.
    const Case cases[] = {
        {{{"H264", 96, 90000, -1}, {"PCMU", 0, 8000, -1}}, {{"PCMU", 8, 8000, -1}, {"opus", 111, 48000, -1}},
         "opus/111", "H264/96", "PCMU/0"},
        {{}, {{"PCMU", 0, 8000, -1}}, "PCMU/0", "", ""},
        {{{"PCMU", 0, 8000, -1}}, {}, "", "PCMU/0", ""},
        {{{"pcmu", 0, 8000, -1}, {"PCMU", 0, 16000, -1}}, {{"PCMU", 0, 8000, -1}}, "PCMU/0", "pcmu/0,PCMU/0", ""},
        {{{"rtx", 97, 90000, 96}, {"rtx", 99, 90000, 98}}, {{"rtx", 101, 90000, 100}}, "", "",
         "rtx/97,rtx/99"},
    };
    for (const Case &c : cases) {
        List<ZetMedia> a(heap), b(heap), onlyInB(heap), onlyInA(heap), inBoth(heap);
        AddMedia(a.get(), c.a, heap);
        AddMedia(b.get(), c.b, heap);
        ZetVector_ZetMediaDiff(a.get(), b.get(), onlyInB.get(), onlyInA.get(), inBoth.get());
        EXPECT_EQ(MediaTags(onlyInB.get()), c.onlyInB);
        EXPECT_EQ(MediaTags(onlyInA.get()), c.onlyInA);
        EXPECT_EQ(MediaTags(inBoth.get()), c.inBoth);

        // Null outputs are skipped; the others get the same result.
        List<ZetMedia> onlyInAAlone(heap);
        ZetVector_ZetMediaDiff(a.get(), b.get(), nullptr, onlyInAAlone.get(), nullptr);
        EXPECT_EQ(MediaTags(onlyInAAlone.get()), c.onlyInA);
    }
}

// Compares position by position with the same-format rule. Payload types and apt may differ, as 96
// against 100 and 0 against 8 in the first row, while a changed order or an extra duplicate makes
// the lists unequal.
TEST(ZetSessionMedia, FormatListsAreEqualByFormatAlone) {
    ZetTestAllocator heap;
    struct Case {
        std::vector<MediaShape> a, b;
        bool equal;
    };
    const Case cases[] = {
        {{{"H264", 96, 90000, -1}, {"PCMU", 0, 8000, -1}}, {{"H264", 100, 90000, 3}, {"PCMU", 8, 8000, -1}}, true},
        {{{"H264", 96, 90000, -1}, {"PCMU", 0, 8000, -1}}, {{"PCMU", 0, 8000, -1}, {"H264", 96, 90000, -1}}, false},
        {{{"H264", 96, 90000, -1}}, {{"H264", 96, 90000, -1}, {"H264", 96, 90000, -1}}, false},
        {{}, {}, true},
    };
    for (const Case &c : cases) {
        List<ZetMedia> a(heap), b(heap);
        AddMedia(a.get(), c.a, heap);
        AddMedia(b.get(), c.b, heap);
        EXPECT_EQ(ZetVector_ZetMediaEqual(a.get(), b.get()) != 0, c.equal) << MediaTags(a.get());
    }
}

} // namespace
