// The string instances: searching forms, ordering, string pairs and the
// string-keyed map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetStringContainers.h"
#include "support/ZetTestAllocator.h"

namespace {

TEST(ZetStringContainers, VectorSearchesCompareText) {
    ZetTestAllocator heap;
    ZetVector_ZetString v;
    ZetVector_ZetStringConstructDefault(&v, heap);
    EXPECT_TRUE(ZetVector_ZetStringAddCStr(&v, "a", ZET_TRUE));
    // With the last argument true, a text already present is not added again, but the call still
    // reports success. That is why the size is two after three adds.
    EXPECT_TRUE(ZetVector_ZetStringAddCStr(&v, "a", ZET_TRUE));
    EXPECT_TRUE(ZetVector_ZetStringAddCStr(&v, "b", ZET_FALSE));
    EXPECT_EQ(ZetVector_ZetStringSize(&v), 2u);
    EXPECT_TRUE(ZetVector_ZetStringContainsCStr(&v, "b"));
    EXPECT_TRUE(ZetVector_ZetStringRemoveCStr(&v, "a"));
    // Only one "a" was ever stored, so a second removal finds nothing.
    EXPECT_FALSE(ZetVector_ZetStringRemoveCStr(&v, "a"));
    EXPECT_FALSE(ZetVector_ZetStringContainsCStr(&v, "a"));
    // A failed allocation must come back as false, and the vector must still be fit to destruct.
    heap.failNext(1);
    EXPECT_FALSE(ZetVector_ZetStringAddCStr(&v, "c", ZET_FALSE));
    ZetVector_ZetStringDestruct(&v);
}

// Both remove forms take out the first equal element only, compare whole
// texts (a prefix or a longer text is not equal) and report a miss.
TEST(ZetStringContainers, RemoveTakesOutTheFirstEqualString) {
    struct Case {
        const char *remove;
        bool removed;
        std::vector<std::string> left;
    } cases[] = {
        {"a", true, {"b", "a", ""}}, {"b", true, {"a", "a", ""}}, {"", true, {"a", "b", "a"}},
        {"c", false, {"a", "b", "a", ""}}, {"ab", false, {"a", "b", "a", ""}},
    };
    // Runs the same table through both forms, so the C string form and the ZetString form must
    // agree on every row.
    for (bool cstr : {false, true}) {
        for (const Case &c : cases) {
            ZetTestAllocator heap;
            ZetVector_ZetString v;
            ZetVector_ZetStringConstructDefault(&v, heap);
            for (const char *text : {"a", "b", "a", ""})
                ASSERT_TRUE(ZetVector_ZetStringAddCStr(&v, text, ZET_FALSE));
            ZetBool removed;
            if (cstr) {
                removed = ZetVector_ZetStringRemoveCStr(&v, c.remove);
            } else {
                // This form needs a real string object, which the test builds and destructs
                // itself; the vector only compares against it.
                ZetString s;
                ASSERT_NE(ZetStringConstructCStr(&s, c.remove, heap), nullptr);
                removed = ZetVector_ZetStringRemove(&v, &s);
                ZetStringDestruct(&s);
            }
            // Comparing with zero turns the ZetBool into a bool, so any nonzero value counts as
            // true.
            EXPECT_EQ(removed != 0, c.removed) << c.remove << (cstr ? " (CStr)" : "");
            std::vector<std::string> left;
            // Copies out the remaining texts in order, so the check also catches elements that
            // were shifted wrongly when the gap was closed.
            for (const ZetString *p = v.begin; p != v.end; ++p)
                left.emplace_back(ZetStringCStr(p));
            EXPECT_EQ(left, c.left) << c.remove << (cstr ? " (CStr)" : "");
            ZetVector_ZetStringDestruct(&v);
        }
    }
}

// Compares element by element: {"a"} is a prefix of {"a", "b"} and so sorts before it, but not the
// other way round. Two empty vectors are equal.
TEST(ZetStringContainers, VectorsOrderByTheStringOrdering) {
    ZetTestAllocator heap;
    ZetVector_ZetString a, ab, empty1, empty2;
    for (ZetVector_ZetString *v : {&a, &ab, &empty1, &empty2})
        ZetVector_ZetStringConstructDefault(v, heap);
    ZetVector_ZetStringAddCStr(&a, "a", ZET_FALSE);
    ZetVector_ZetStringAddCStr(&ab, "a", ZET_FALSE);
    ZetVector_ZetStringAddCStr(&ab, "b", ZET_FALSE);
    EXPECT_TRUE(ZetVector_ZetStringEqual(&empty1, &empty2));
    EXPECT_TRUE(ZetVector_ZetStringLess(&a, &ab));
    EXPECT_FALSE(ZetVector_ZetStringLess(&ab, &a));
    for (ZetVector_ZetString *v : {&a, &ab, &empty1, &empty2})
        ZetVector_ZetStringDestruct(v);
}

TEST(ZetStringContainers, StringPairFromTextsHoldsNothingOnFailure) {
    ZetTestAllocator heap;
    ZetPair_ZetString__ZetString p;
    ASSERT_EQ(ZetPair_ZetString__ZetStringConstructCStr(&p, "name", "value", heap), &p);
    EXPECT_STREQ(ZetStringCStr(&p.second), "value");
    ZetPair_ZetString__ZetStringDestruct(&p);
    ZetPair_ZetString__ZetString q;
    // The second text's storage fails: the first is released again.
    struct Second {
        // Counts requests through the context pointer. The first sees 0 and gets memory, the
        // second sees 1 and gets null, so exactly the second text's storage fails.
        static void *Allocate(ZetAllocator *a, ZetSizeT size) {
            auto *count = static_cast<int *>(a->context);
            return (*count)++ == 1 ? nullptr : malloc(size);
        }
        static void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }
    };
    int count = 0;
    ZetAllocator second;
    ZetAllocatorConstruct(&second, Second::Allocate, Second::Deallocate, ZET_ALLOCATOR_UNLIMITED, &count);
    // The pair is not destructed after this, because a failed construction must leave nothing in
    // it to release.
    EXPECT_EQ(ZetPair_ZetString__ZetStringConstructCStr(&q, "name", "value", &second), nullptr);
    // Two requests show that the failure came at the second text and that nothing was tried after
    // it.
    EXPECT_EQ(count, 2);
}

TEST(ZetStringContainers, StringKeyedMapFindsByText) {
    ZetTestAllocator heap;
    ZetUnordered_ZetString__ZetVoidPtr m;
    ASSERT_NE(ZetUnordered_ZetString__ZetVoidPtrConstruct(&m, ZetStringHash, 2, heap, heap), nullptr);
    int tcp = 0, udp = 0;
    // "TCP" and "TLS" map to the same object, so entries are told apart by key and not by value.
    for (auto [name, object] : {std::pair<const char *, void *>{"TCP", &tcp}, {"UDP", &udp}, {"TLS", &tcp}}) {
        ZetPair_ZetString__ZetVoidPtr entry;
        ZetStringConstructCStr(&entry.first, name, heap);
        entry.second = object;
        EXPECT_TRUE(ZetUnordered_ZetString__ZetVoidPtrInsert(&m, &entry).inserted);
        // The entry's key is destructed right after the insert and the lookups below still have to
        // work, so the map must keep its own copy of the text. The value is a plain pointer and
        // needs no cleanup.
        ZetStringDestruct(&entry.first);
    }
    ZetString key;
    // A separately built key shows that the match goes by text and not by the address of the
    // string.
    ZetStringConstructCStr(&key, "UDP", heap);
    auto *n = ZetUnordered_ZetString__ZetVoidPtrFind(&m, &key);
    ASSERT_NE(n, ZetUnordered_ZetString__ZetVoidPtrEnd(&m));
    EXPECT_EQ(n->value.second, &udp);
    // Erasing returns the number of entries removed, here one of three, which leaves two.
    EXPECT_EQ(ZetUnordered_ZetString__ZetVoidPtrEraseKey(&m, &key), 1u);
    EXPECT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&m), 2u);
    ZetStringDestruct(&key);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&m);
}

} // namespace
