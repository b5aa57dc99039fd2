// The client's string maps against the standard library: seeded random
// inserts, finds and erases, with the AVL tree's heights, balance and parent
// links checked after every change.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>

#include "client/ZetClientUtils.h"
#include "support/ZetTestAllocator.h"

namespace {

using Node = ZetMapNode_ZetString__ZetString;

// Builds the text from pointer and length, so it needs no terminator; a null pointer is replaced
// because std::string must not be given one.
std::string Text(const ZetString &s) { return std::string(s.chars != nullptr ? s.chars : "", s.length); }

// Owns one key and value for the length of an insert. The maps must keep text of their own, since
// their nodes are read after the Pair is gone. Copying is deleted because two copies would
// destruct the same strings twice.
struct Pair {
    ZetPair_ZetString__ZetString pair{};
    Pair(const std::string &key, const std::string &value, ZetAllocator *a) {
        EXPECT_NE(ZetPair_ZetString__ZetStringConstructCStr(&pair, key.c_str(), value.c_str(), a), nullptr);
    }
    ~Pair() { ZetPair_ZetString__ZetStringDestruct(&pair); }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// Checks one subtree's links, order bounds and heights; returns its height.
int32_t CheckSubtree(const Node *n, const Node *parent, Node *const *link, const std::string *low,
                     const std::string *high, size_t *count) {
    // An empty subtree has height 0, which makes a leaf's height 1.
    if (n == nullptr)
        return 0;
    ++*count;
    EXPECT_EQ(n->parent, parent);
    // A node's link is the address of the pointer that leads to it: the map's root field for the
    // root, otherwise the parent's left or right field.
    EXPECT_EQ(n->link, link);
    const std::string key = Text(n->key);
    // The bounds come from all ancestors, not just the parent: with b at the root and a on its
    // left, anything right of a must lie between a and b. Strict comparison also rules out
    // duplicate keys.
    EXPECT_TRUE(low == nullptr || *low < key) << key;
    EXPECT_TRUE(high == nullptr || key < *high) << key;
    const int32_t l = CheckSubtree(n->left, n, &n->left, low, &key, count);
    const int32_t r = CheckSubtree(n->right, n, &n->right, &key, high, count);
    EXPECT_LE(std::abs(l - r), 1) << "unbalanced at " << key;
    EXPECT_EQ(n->height, 1 + std::max(l, r)) << "height of " << key;
    return n->height;
}

// Checks the structure first, then walks the nodes in order beside the oracle. The order must be
// that of std::string, where k10 comes before k2. A failed ASSERT leaves only this function, so
// callers that go on have to look at the failure state themselves.
void CheckTree(const ZetMap_ZetString__ZetString *m, const std::map<std::string, std::string> &oracle) {
    size_t count = 0;
    CheckSubtree(m->root, nullptr, &m->root, nullptr, nullptr, &count);
    EXPECT_EQ(count, m->size);
    ASSERT_EQ(m->size, oracle.size());
    const Node *n = ZetMap_ZetString__ZetStringFirst(m);
    for (const auto &[key, value] : oracle) {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(Text(n->key), key);
        EXPECT_EQ(Text(n->value), value);
        n = ZetMap_ZetString__ZetStringNext(n);
    }
    // Stepping past the greatest key must give null, as must the first node of an empty map.
    EXPECT_EQ(n, nullptr);
    const Node *last = ZetMap_ZetString__ZetStringLast(m);
    if (!oracle.empty()) {
        EXPECT_EQ(Text(last->key), oracle.rbegin()->first);
        const Node *before = ZetMap_ZetString__ZetStringPrevious(last);
        if (oracle.size() > 1) {
            EXPECT_EQ(Text(before->key), std::next(oracle.rbegin())->first);
        }
    }
}

// The fixed seed and plain modulo give the same keys and actions on each run and with each
// standard library, which a std distribution would not promise. Each test gets a new fixture and
// so starts the sequence again.
class StringMaps : public ::testing::Test {
  protected:
    ZetTestAllocator allocator_;
    std::mt19937 random_{20261217};
    std::string randomKey(uint32_t range) { return "k" + std::to_string(random_() % range); }
};

TEST_F(StringMaps, OrderedMapFollowsStdMapAndStaysBalanced) {
    ZetMap_ZetString__ZetString m;
    ZetMap_ZetString__ZetStringConstruct(&m, allocator_);
    std::map<std::string, std::string> oracle;
    for (int step = 0; step < 3000; ++step) {
        // Growing, then shrinking, key ranges reach deep trees and empty ones.
        const uint32_t range = step < 1500 ? 400 : 60;
        const std::string key = randomKey(range);
        // Of ten values, 0 to 4 insert, 5 to 8 find and erase, and 9 clears the map, but only at
        // steps such as 9, 509 and 1009; at other steps it changes nothing.
        const uint32_t action = random_() % 10;
        if (action < 5) {
            // The step number makes each value unique, so an overwrite would show: if k7 goes in
            // at step 12 and again at step 40, both maps must still hold v12.
            const std::string value = "v" + std::to_string(step);
            Pair pair(key, value, allocator_);
            const ZetMapInsertResult_ZetString__ZetString r = ZetMap_ZetString__ZetStringInsert(&m, &pair.pair);
            const bool inserted = oracle.emplace(key, value).second;
            ASSERT_NE(r.node, nullptr);
            EXPECT_EQ(r.inserted != ZET_FALSE, inserted);
            EXPECT_EQ(Text(r.node->value), oracle[key]) << "a second insert keeps the first value";
        } else if (action < 9) {
            ZetString k;
            ZetStringConstructCStr(&k, key.c_str(), allocator_);
            Node *n = ZetMap_ZetString__ZetStringFind(&m, &k);
            auto it = oracle.find(key);
            ASSERT_EQ(n != nullptr, it != oracle.end()) << key;
            if (n != nullptr) {
                // The successor is looked up before anything is erased, since the map's erase must
                // return that same node, or null when the greatest key goes.
                auto following = std::next(it);
                Node *next = ZetMap_ZetString__ZetStringErase(&m, n);
                if (following == oracle.end())
                    EXPECT_EQ(next, nullptr);
                else
                    EXPECT_EQ(Text(next->key), following->first);
                oracle.erase(it);
            }
            ZetStringDestruct(&k);
        } else if (step % 500 == 9) {
            ZetMap_ZetString__ZetStringClear(&m);
            oracle.clear();
        }
        CheckTree(&m, oracle);
        // Stops at the first bad step, because later steps would work on a damaged tree and bury
        // the cause.
        if (HasFatalFailure() || HasNonfatalFailure())
            FAIL() << "at step " << step;
    }
    ZetMap_ZetString__ZetStringDestruct(&m);
}

TEST_F(StringMaps, ErasingTheRootOfThreeNodesKeepsAValidTree) {
    // Each order of three inserts gives the same balanced tree: b over a and c.
    for (const char *order : {"abc", "acb", "bac", "cba"}) {
        // Names the insertion order in any failure, since all four orders run through the same
        // checks.
        SCOPED_TRACE(order);
        ZetMap_ZetString__ZetString m;
        ZetMap_ZetString__ZetStringConstruct(&m, allocator_);
        std::map<std::string, std::string> oracle;
        for (const char *c = order; *c != 0; ++c) {
            Pair pair(std::string(1, *c), "x", allocator_);
            ZetMap_ZetString__ZetStringInsert(&m, &pair.pair);
            oracle[std::string(1, *c)] = "x";
        }
        // The order abc first forms a chain of height 3 that one rotation turns into b over a and
        // c, acb needs a double rotation, and bac needs none.
        ASSERT_EQ(Text(m.root->key), "b");
        // The root has two children here. The node returned is the next key in order, c, even
        // though a moves up into the root's place.
        Node *next = ZetMap_ZetString__ZetStringErase(&m, m.root);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(Text(next->key), "c");
        oracle.erase("b");
        CheckTree(&m, oracle);
        EXPECT_EQ(Text(m.root->key), "a") << "the predecessor takes the root's place";
        ZetMap_ZetString__ZetStringDestruct(&m);
    }
}

TEST_F(StringMaps, HashMapFollowsStdUnorderedMap) {
    ZetUnordered_ZetString__ZetString m;
    ASSERT_NE(ZetUnordered_ZetString__ZetStringConstruct(&m, ZetStringHash, 0, allocator_, allocator_), nullptr);
    // Asking for 0 buckets still gives a table of two.
    EXPECT_EQ(ZetUnordered_ZetString__ZetStringBucketCount(&m), 2u);
    std::unordered_map<std::string, std::string> oracle;
    for (int step = 0; step < 4000; ++step) {
        const std::string key = randomKey(step < 2000 ? 700 : 50);
        // Values 0 to 5 insert, 6 to 8 look up and only 8 also erases, so inserts outnumber erases
        // six to one and push the table to grow. A 9 clears it at steps such as 9 and 1009.
        const uint32_t action = random_() % 10;
        if (action < 6) {
            const std::string value = "v" + std::to_string(step);
            Pair pair(key, value, allocator_);
            auto r = ZetUnordered_ZetString__ZetStringInsert(&m, &pair.pair);
            const bool inserted = oracle.emplace(key, value).second;
            ASSERT_NE(r.node, nullptr);
            EXPECT_EQ(r.inserted != ZET_FALSE, inserted);
            EXPECT_EQ(Text(r.node->value.second), oracle[key]) << "a second insert keeps the first value";
        } else if (action < 9) {
            ZetString k;
            ZetStringConstructCStr(&k, key.c_str(), allocator_);
            auto *n = ZetUnordered_ZetString__ZetStringFind(&m, &k);
            const bool present = oracle.count(key) != 0;
            // A miss gives the end node, not null as in the ordered map, so the result has to be
            // compared with End before it is used.
            ASSERT_EQ(n != ZetUnordered_ZetString__ZetStringEnd(&m), present) << key;
            if (present) {
                EXPECT_EQ(Text(n->value.second), oracle[key]);
                if (action == 8) {
                    ZetUnordered_ZetString__ZetStringErase(&m, n);
                    oracle.erase(key);
                }
            }
            ZetStringDestruct(&k);
        } else if (step % 1000 == 9) {
            const ZetSizeT buckets = ZetUnordered_ZetString__ZetStringBucketCount(&m);
            ZetUnordered_ZetString__ZetStringClear(&m);
            oracle.clear();
            EXPECT_EQ(ZetUnordered_ZetString__ZetStringBucketCount(&m), buckets) << "clear keeps the buckets";
        }
        ASSERT_EQ(ZetUnordered_ZetString__ZetStringSize(&m), oracle.size());
        // The table holds at most one entry per bucket on average: a third entry in a table of two
        // buckets must make it grow.
        EXPECT_GE(ZetUnordered_ZetString__ZetStringBucketCount(&m), oracle.size());
    }
    // The node list has no promised order, so it is gathered into a map whose equality ignores
    // order. This catches entries that a walk would miss although a find reaches them.
    std::unordered_map<std::string, std::string> walked;
    for (auto *n = ZetUnordered_ZetString__ZetStringBegin(&m); n != ZetUnordered_ZetString__ZetStringEnd(&m);
         n = n->next)
        walked.emplace(Text(n->value.first), Text(n->value.second));
    EXPECT_EQ(walked, oracle);
    ZetUnordered_ZetString__ZetStringDestruct(&m);
}

} // namespace
