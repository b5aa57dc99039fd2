// Whole record trees: every allocation of a copy or an assignment failed in
// turn (the target of a failed assignment owns nothing afterwards and the
// source keeps its blocks), and seeded random trees copied, assigned across
// allocators and compared, checked against a field-by-field rendering.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "Signaling/ZetCapabilities.h"
#include "ZetSessionTestSupport.h"
#include "support/ZetTestAllocator.h"

using namespace ZetSessionTest;

namespace {

// Random record trees. With `rich`, every list holds at least one element and
// every optional record exists, so each kind of record can be taken out.
class TreeMaker {
  public:
    // Only the seed and the two flags decide what is drawn, never the allocator, so a second maker
    // with the same arguments rebuilds the same tree. WalkFailures relies on this when it has to
    // replace its target tree.
    TreeMaker(uint32_t seed, ZetAllocator *a, bool rich, bool addresses)
        : random_(seed), a_(a), rich_(rich), addresses_(addresses) {}

    // Tells whether an address was really added, which is not the same as addresses being allowed:
    // each component may draw zero of them. The flag is never reset, so use one maker per tree
    // when the answer matters.
    bool madeAddresses() const { return madeAddresses_; }

    // Expects raw storage, since it constructs the record itself; a tree that is already built
    // must be destructed before it is passed here again. The helpers return void because the
    // ASSERT macros leave the enclosing function with a plain return.
    void Capabilities(ZetCapabilities *c) {
        ZetCapabilitiesConstructDefault(c, a_);
        for (size_t i = 0, n = Count(4); i < n; ++i) {
            ZetSource s;
            Source(&s);
            ASSERT_TRUE(ZetVector_ZetSourcePushBack(&c->sources, &s));
            // The local record is destructed straight after the push, so the list has to hold a
            // copy of its own. The same construct, push, destruct pattern is used for the nested
            // records below.
            ZetSourceDestruct(&s);
        }
        for (size_t i = 0, n = Count(3); i < n; ++i) {
            ZetConnection conn;
            Connection(&conn);
            ASSERT_TRUE(ZetVector_ZetConnectionPushBack(&c->connections, &conn));
            ZetConnectionDestruct(&conn);
        }
        for (size_t i = 0, n = Count(3); i < n; ++i)
            ASSERT_TRUE(ZetVector_ZetStringAddCStr(&c->extensions, Text().c_str(), ZET_FALSE));
        // The presence flags are drawn independently of the lists, so a tree may hold sources
        // while sourcesPresent is false, or have the flag set over an empty list. Copies and
        // assignments must carry both parts unchanged.
        c->sourcesPresent = Flag();
        c->connectionsPresent = Flag();
        c->extensionsPresent = Flag();
        c->bandwidth = Pick(100000);
        c->focus = Flag();
        c->valid = Flag();
    }

  private:
    // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0. The
    // distribution keeps no state between calls, so the engine alone fixes the sequence; the
    // standard leaves the distribution's algorithm open, so a seed may give other trees with
    // another standard library.
    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    ZetBool Flag() { return Pick(2) ? ZET_TRUE : ZET_FALSE; }
    // For max 4, a rich tree gets 1 + (0 to 3), that is 1 to 4 elements, and any other tree gets 0
    // to 4. The lower bound of 1 is what lets the First... helpers below read the begin of a list
    // without checking it.
    size_t Count(uint32_t max) { return rich_ ? 1 + Pick(max) : Pick(max + 1); }
    // Yields 0 to 11 lowercase letters, so empty strings occur too. Callers pass c_str() of the
    // temporary, which is valid only until the end of the calling statement.
    std::string Text() {
        std::string s;
        for (uint32_t i = 0, n = Pick(12); i < n; ++i)
            s += char('a' + Pick(26));
        return s;
    }

    void Properties(ZetVector_ZetProperty *list) {
        for (size_t i = 0, n = Count(2); i < n; ++i) {
            ZetProperty p;
            ASSERT_NE(ZetPropertyConstruct(&p, Text().c_str(), Text().c_str(), a_), nullptr);
            ASSERT_TRUE(ZetVector_ZetPropertyPushBack(list, &p));
            ZetPropertyDestruct(&p);
        }
    }
    // Each message gets its own property list before it is pushed, so copying one message means
    // copying a list nested in a list element.
    void Feedback(ZetVector_ZetFeedbackMessage *list) {
        for (size_t i = 0, n = Count(2); i < n; ++i) {
            ZetFeedbackMessage m;
            ASSERT_NE(ZetFeedbackMessageConstruct(&m, Text().c_str(), a_), nullptr);
            Properties(&m.attributes);
            ASSERT_TRUE(ZetVector_ZetFeedbackMessagePushBack(list, &m));
            ZetFeedbackMessageDestruct(&m);
        }
    }
    void Source(ZetSource *s) {
        ZetSourceConstruct(s, Pick(5), Pick(6), a_);
        ZetStringAssignCStr(&s->name, Text().c_str());
        ZetStringAssignCStr(&s->label, Text().c_str());
        s->secondaryId = Pick(1000);
        s->secondaryIdPresent = Flag();
        s->enabled = Flag();
        Properties(&s->properties);
    }
    void Media(ZetMedia *m) {
        ASSERT_NE(ZetMediaConstruct(m, Pick(128), Text().c_str(), a_), nullptr);
        m->clockRate = Pick(2) ? 90000 : 8000;
        m->channels = 1 + Pick(2);
        // apt gets a value whatever aptPresent says, so a copy that skipped the field when the
        // flag is off could show up as a difference.
        m->apt = Pick(128);
        m->aptPresent = Flag();
        m->bindingsPresent = Flag();
        for (size_t i = 0, n = Count(3); i < n; ++i) {
            ZetInt pt = ZetInt(Pick(128));
            ASSERT_TRUE(ZetVector_ZetIntPushBack(&m->bindings, &pt));
        }
        Feedback(&m->feedbackMessages);
        Properties(&m->properties);
    }
    void Component(ZetComponent *c) {
        ZetComponentConstruct(c, Pick(2), nullptr, a_);
        // A rich tree always takes this branch, and likewise the authentication branch below; the
        // encryption and authentication walks need both pointers to be set. The short circuit also
        // means that a rich tree draws no Flag here.
        if (rich_ || Flag()) {
            // The null alternative exercises records whose optional string is missing, next to
            // ones where it is set.
            ASSERT_TRUE(ZetComponentSetEncryption(c, Text().c_str(), Pick(2) ? "CM" : nullptr, 128));
        }
        if (rich_ || Flag()) {
            ASSERT_TRUE(ZetComponentSetAuthentication(c, Text().c_str(), Pick(2) ? "HMAC" : nullptr, 160, 80));
        }
        if (!addresses_)
            return;
        // Uses Pick and not Count, so even a rich component may end up with no address: the result
        // is 0, 1 or 2.
        for (size_t i = 0, n = Pick(3); i < n; ++i) {
            ZetTransportAddress t;
            ZetTransportAddressConstructDefault(&t, nullptr);
            ZetSocketAddress sa{};
            ASSERT_NE(ZetSocketAddressConstructFromString(&sa, "192.0.2.7:50000"), nullptr);
            // Replaces the parsed port with one from 50000 to 50999, so that addresses within a
            // tree can differ.
            sa.port = uint16_t(50000 + Pick(1000));
            ZetTransportAddressSetSocketAddress(&t, &sa);
            ASSERT_TRUE(ZetTransportAddressSetFoundation(&t, Text().c_str(), a_));
            ASSERT_TRUE(ZetComponentAddAddress(c, &t));
            ZetTransportAddressDestruct(&t);
            // Set only after an address was really added; the comparison test expects inequality
            // exactly for such trees.
            madeAddresses_ = true;
        }
    }
    void Key(ZetMasterKey *k) {
        uint8_t bytes[33]; // salt from the start, key from the second byte
        for (uint8_t &b : bytes)
            b = uint8_t(Pick(256));
        // The 14 bytes from the start are 0 to 13, and the key covers bytes 1 to 16 or 1 to 32.
        // The longer key ends on the last of the 33 bytes, so a longer key or a later start needs
        // a larger array. The two ranges may overlap because both are only read as input.
        ASSERT_NE(ZetMasterKeyConstruct(k, bytes, 14, bytes + 1, Pick(2) ? 16 : 32, a_), nullptr);
        if (rich_ || Flag()) {
            ASSERT_TRUE(ZetMasterKeySetMki(k, Text().c_str(), 4));
        }
        ZetMasterKeySetKeyDerivationRate(k, Pick(25));
        ZetMasterKeySetReplayWindowSize(k, Pick(256));
        // The range is 0 to 2147483647, so the value also fits a signed 32-bit integer.
        ZetMasterKeySetLifeTime(k, Pick(1u << 31));
    }
    // Builds the deepest part of the tree: components with their optional records and addresses,
    // media with nested feedback and properties, header extensions and the keys. Like the other
    // helpers it constructs its argument, and the caller destructs it after pushing.
    void Connection(ZetConnection *c) {
        ZetConnectionConstruct(c, Pick(4), Pick(5), 1 + Pick(2), a_);
        ZetStringAssignCStr(&c->username, Text().c_str());
        ZetStringAssignCStr(&c->password, Text().c_str());
        c->usernamePresent = Flag();
        c->passwordPresent = Flag();
        c->lite = Flag();
        c->extHeadersAllowed = Flag();
        c->receiveMediaPresent = Flag();
        c->feedbackMessagesPresent = Flag();
        c->extHeadersPresent = Flag();
        for (size_t i = 0, n = Count(2); i < n; ++i) {
            ZetComponent comp;
            Component(&comp);
            ASSERT_TRUE(ZetConnectionAddComponent(c, &comp));
            ZetComponentDestruct(&comp);
        }
        for (size_t i = 0, n = Count(3); i < n; ++i) {
            ZetMedia m;
            Media(&m);
            ASSERT_TRUE(ZetVector_ZetMediaPushBack(&c->receiveMedia, &m));
            ZetMediaDestruct(&m);
        }
        Feedback(&c->feedbackMessages);
        for (size_t i = 0, n = Count(3); i < n; ++i) {
            ZetRtpExtensionHeader h;
            ASSERT_NE(ZetRtpExtensionHeaderConstruct(&h, Text().c_str(), 1 + Pick(14), a_), nullptr);
            ZetRtpExtensionHeaderSetDirection(&h, Pick(4));
            ASSERT_TRUE(ZetVector_ZetRtpExtensionHeaderPushBack(&c->extHeaders, &h));
            ZetRtpExtensionHeaderDestruct(&h);
        }
        // A rich connection always gets this record with at least one key, so the master key walk
        // can follow srtp->keys.begin.
        if (rich_ || Flag()) {
            ZetSrtp s;
            ZetSrtpConstruct(&s, a_);
            for (size_t i = 0, n = Count(2); i < n; ++i) {
                ZetMasterKey k;
                Key(&k);
                ASSERT_TRUE(ZetSrtpAddKey(&s, &k));
                ZetMasterKeyDestruct(&k);
            }
            ASSERT_NE(ZetConnectionSetSrtp(c, &s), nullptr);
            // The connection must have its own copy by now, because the local record and its keys
            // end here.
            ZetSrtpDestruct(&s);
        }
    }

    std::mt19937 random_;
    ZetAllocator *a_;
    // madeAddresses_ is an output of the build, while the other two are fixed by the constructor.
    bool rich_, addresses_, madeAddresses_ = false;
};

// One kind of record: its operations and where a rich tree holds one.
template <class T> struct Kind {
    const char *name;
    // The copy function takes raw storage as its first argument, while assign needs a target that
    // is already constructed. Both return that first argument on success and null when an
    // allocation fails.
    T *(*copy)(T *, const T *);
    T *(*assign)(T *, const T *);
    void (*destruct)(T *);
    // Returns a pointer into the tree, not a copy. It is valid only until that tree is destructed,
    // so it has to be fetched again after a rebuild.
    const T *(*in)(const ZetCapabilities *);
};

// Walks every allocation of copying and of assigning the record of `kind`
// taken from one tree into a standalone record made from another tree: each
// failure gives null, the target of a failed assignment holds no block, the
// source keeps exactly its blocks, and the target takes a later assignment.
template <class T> void WalkFailures(const Kind<T> &kind, uint32_t seed) {
    // The same checks serve twelve kinds of record, so the trace is what tells a reader which one
    // a failure belongs to.
    SCOPED_TRACE(kind.name);
    ZetTestAllocator srcHeap, dstHeap;
    // Wraps srcHeap with a countdown too large to run out, so building the source tree succeeds.
    // Since only the source tree is given this allocator, the walk covers the allocations a copy
    // or an assignment makes through the source's allocator.
    ZetFailingAllocator failing(srcHeap, LONG_MAX);
    ZetCapabilities srcTree, dstTree;
    TreeMaker(seed, &failing.base, true, true).Capabilities(&srcTree);
    // The target tree comes from another seed and a separate heap. Blocks left over from the old
    // target therefore show up in dstHeap, and those taken for the new contents in srcHeap.
    TreeMaker(seed + 1, dstHeap, true, true).Capabilities(&dstTree);
    const T *src = kind.in(&srcTree);
    // Rendered before the first failure is forced. The copy that finally succeeds is compared with
    // this text, which also shows that the failed attempts left the source's contents alone.
    const std::string expected = Dump(src);
    const size_t srcBlocks = srcHeap.liveBlocks();

    size_t copyFailures = 0, assignFailures = 0;
    // Fails the first allocation, then the second, and so on until an attempt gets through. If a
    // copy needs 3 allocations, failAt 1, 2 and 3 fail, 4 succeeds and ends the loop, and
    // copyFailures is 3. No allocation count has to be kept up to date here when a record gains a
    // field.
    for (long failAt = 1;; ++failAt) {
        T copy;
        failing.countdown = failAt;
        T *made = kind.copy(&copy, src);
        bool failed = failing.failed();
        // Disarmed at once, so that only the operation under test can run into the failure.
        failing.countdown = LONG_MAX;
        if (!failed) {
            ASSERT_EQ(made, &copy);
            EXPECT_EQ(Dump(&copy), expected);
            kind.destruct(&copy);
            break;
        }
        ++copyFailures;
        EXPECT_EQ(made, nullptr) << failAt;
        // A failed copy is not destructed, so it has to give back by itself whatever it had
        // allocated. An unchanged block count shows that nothing leaked and that no source block
        // was freed.
        EXPECT_EQ(srcHeap.liveBlocks(), srcBlocks) << "copy failing at allocation " << failAt;
    }
    for (long failAt = 1;; ++failAt) {
        T target;
        // The record is looked up again in each round because dstTree is rebuilt after a failure,
        // which would leave an earlier pointer dangling. The copy gives a target that stands apart
        // from the tree.
        ASSERT_EQ(kind.copy(&target, kind.in(&dstTree)), &target);
        failing.countdown = failAt;
        T *assigned = kind.assign(&target, src);
        bool failed = failing.failed();
        failing.countdown = LONG_MAX;
        if (!failed) {
            ASSERT_EQ(assigned, &target);
            EXPECT_EQ(Dump(&target), expected);
            kind.destruct(&target);
            break;
        }
        ++assignFailures;
        EXPECT_EQ(assigned, nullptr) << failAt;
        EXPECT_EQ(srcHeap.liveBlocks(), srcBlocks) << "assignment failing at allocation " << failAt;
        // With the tree gone, only the target could still own blocks in dstHeap, so the count must
        // be 0. The srcHeap check above covers the other half: no partly copied contents are left
        // there either.
        ZetCapabilitiesDestruct(&dstTree);
        EXPECT_EQ(dstHeap.liveBlocks(), 0u) << "the failed target still owns blocks, at allocation " << failAt;
        // The same seed and flags bring back the same tree, so the next round starts from an
        // identical target and only failAt changes.
        TreeMaker(seed + 1, dstHeap, true, true).Capabilities(&dstTree);
        // Owning nothing, the target can still be assigned (and destructing it is harmless).
        ASSERT_EQ(kind.assign(&target, src), &target);
        EXPECT_EQ(Dump(&target), expected);
        kind.destruct(&target);
    }
    // Guards against a walk that proves nothing: if no allocation went through the failing
    // allocator, the first attempt would succeed and the checks on failure would never run.
    EXPECT_GT(copyFailures, 0u);
    EXPECT_GT(assignFailures, 0u);
    ZetCapabilitiesDestruct(&dstTree);
    ZetCapabilitiesDestruct(&srcTree);
}

std::string Connections(const ZetCapabilities *c) {
    return DumpList(&c->connections, [](const ZetConnection *x) { return Dump(x); });
}
std::string Sources(const ZetCapabilities *c) {
    return DumpList(&c->sources, [](const ZetSource *x) { return Dump(x); });
}

// These three helpers need a rich tree. With an empty list, begin would not point to an element,
// and the helpers built on them would read through it.
const ZetConnection *FirstConnection(const ZetCapabilities *c) { return c->connections.begin; }
const ZetComponent *FirstComponent(const ZetCapabilities *c) { return FirstConnection(c)->components.begin; }
const ZetMedia *FirstMedia(const ZetCapabilities *c) { return FirstConnection(c)->receiveMedia.begin; }

TEST(ZetSessionRecordTree, EveryFailedAllocationOfACopyOrAssignmentIsCleanedUp) {
    // Each walk builds its target from seed + 1, so source and target differ in every round: 1 and
    // 2, 2 and 3, 3 and 4.
    for (uint32_t seed : {1u, 2u, 3u}) {
        // Here the record is the whole tree, so the lookup returns its argument and the walk
        // passes through the allocations of all nested records.
        WalkFailures(Kind<ZetCapabilities>{"capabilities", ZetCapabilitiesConstructCopy, ZetCapabilitiesAssign,
                                           ZetCapabilitiesDestruct,
                                           [](const ZetCapabilities *c) { return c; }},
                     seed);
        WalkFailures(Kind<ZetConnection>{"connection", ZetConnectionConstructCopy, ZetConnectionAssign,
                                         ZetConnectionDestruct, FirstConnection},
                     seed);
        WalkFailures(Kind<ZetComponent>{"component", ZetComponentConstructCopy, ZetComponentAssign,
                                        ZetComponentDestruct, FirstComponent},
                     seed);
        WalkFailures(Kind<ZetEncryption>{"encryption", ZetEncryptionConstructCopy, ZetEncryptionAssign,
                                         ZetEncryptionDestruct,
                                         [](const ZetCapabilities *c) -> const ZetEncryption * {
                                             return FirstComponent(c)->encryption;
                                         }},
                     seed);
        WalkFailures(Kind<ZetAuthentication>{"authentication", ZetAuthenticationConstructCopy,
                                             ZetAuthenticationAssign, ZetAuthenticationDestruct,
                                             [](const ZetCapabilities *c) -> const ZetAuthentication * {
                                                 return FirstComponent(c)->authentication;
                                             }},
                     seed);
        WalkFailures(Kind<ZetSrtp>{"srtp", ZetSrtpConstructCopy, ZetSrtpAssign, ZetSrtpDestruct,
                                   [](const ZetCapabilities *c) -> const ZetSrtp * { return FirstConnection(c)->srtp; }},
                     seed);
        WalkFailures(Kind<ZetMasterKey>{"master key", ZetMasterKeyConstructCopy, ZetMasterKeyAssign,
                                        ZetMasterKeyDestruct,
                                        [](const ZetCapabilities *c) -> const ZetMasterKey * {
                                            return FirstConnection(c)->srtp->keys.begin;
                                        }},
                     seed);
        WalkFailures(Kind<ZetRtpExtensionHeader>{"header extension", ZetRtpExtensionHeaderConstructCopy,
                                                 ZetRtpExtensionHeaderAssign, ZetRtpExtensionHeaderDestruct,
                                                 [](const ZetCapabilities *c) -> const ZetRtpExtensionHeader * {
                                                     return FirstConnection(c)->extHeaders.begin;
                                                 }},
                     seed);
        WalkFailures(Kind<ZetMedia>{"media", ZetMediaConstructCopy, ZetMediaAssign, ZetMediaDestruct, FirstMedia},
                     seed);
        WalkFailures(Kind<ZetFeedbackMessage>{"feedback message", ZetFeedbackMessageConstructCopy,
                                              ZetFeedbackMessageAssign, ZetFeedbackMessageDestruct,
                                              [](const ZetCapabilities *c) -> const ZetFeedbackMessage * {
                                                  return FirstMedia(c)->feedbackMessages.begin;
                                              }},
                     seed);
        WalkFailures(Kind<ZetProperty>{"property", ZetPropertyConstructCopy, ZetPropertyAssign, ZetPropertyDestruct,
                                       [](const ZetCapabilities *c) -> const ZetProperty * {
                                           return FirstMedia(c)->properties.begin;
                                       }},
                     seed);
        WalkFailures(Kind<ZetSource>{"source", ZetSourceConstructCopy, ZetSourceAssign, ZetSourceDestruct,
                                     [](const ZetCapabilities *c) -> const ZetSource * { return c->sources.begin; }},
                     seed);
    }
}

TEST(ZetSessionRecordTree, ListAssignmentThatFailsMidwayLeavesSoundElements) {
    // The list's own assignment reuses elements in place; an element whose
    // assignment fails must still be safe to keep and to destruct.
    ZetTestAllocator heap;
    for (long failAt = 1;; ++failAt) {
        // Created anew in each round and used by src, so both trees must be destructed before the
        // round ends: dst may hold blocks taken through it as well.
        ZetFailingAllocator failing(heap, LONG_MAX);
        ZetCapabilities src, dst;
        // Both trees are rebuilt in each round, because a failed list assignment may leave dst
        // partly changed. Fixed seeds keep the sequence of allocations the same, so failAt moves
        // on by exactly one step.
        TreeMaker(7, &failing.base, true, true).Capabilities(&src);
        TreeMaker(8, heap, true, true).Capabilities(&dst);
        failing.countdown = failAt;
        ZetVector_ZetConnection *result = ZetVector_ZetConnectionAssign(&dst.connections, &src.connections);
        bool failed = failing.failed();
        // Must come before the copy below, which is expected to succeed even when the assignment
        // failed.
        failing.countdown = LONG_MAX;
        if (failed) {
            EXPECT_EQ(result, nullptr) << failAt;
        } else {
            EXPECT_EQ(Connections(&dst), Connections(&src));
        }
        // Every element left in the list, assigned or emptied, can be copied and destructed.
        ZetCapabilities copy;
        ASSERT_NE(ZetCapabilitiesConstructCopy(&copy, &dst), nullptr);
        EXPECT_EQ(Dump(&copy), Dump(&dst));
        ZetCapabilitiesDestruct(&copy);
        ZetCapabilitiesDestruct(&dst);
        ZetCapabilitiesDestruct(&src);
        if (!failed)
            break;
    }
}

TEST(ZetSessionRecordTree, RandomTreesCopyAssignAndCompareAsTheirFieldsSay) {
    // One generator serves all 150 seeds, so the steps done for a seed depend on the rounds before
    // it. To reproduce a failure, run the loop from its start and not just the reported seed.
    std::mt19937 steps(20261216);
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        ZetTestAllocator heapA, heapB;
        ZetAllocator *allocators[2] = {heapA.get(), heapB.get()};
        constexpr int kTrees = 4;
        ZetCapabilities trees[kTrees];
        bool addresses[kTrees];
        for (int i = 0; i < kTrees; ++i) {
            // Multiplying by 16 keeps the tree seeds of different rounds apart: round 1 uses 16 to
            // 19, round 2 uses 32 to 35. Trees 0 and 2 live in heapA, 1 and 3 in heapB, and every
            // third round allows addresses.
            TreeMaker maker(seed * 16 + i, allocators[i % 2], false, seed % 3 == 0);
            maker.Capabilities(&trees[i]);
            addresses[i] = maker.madeAddresses();
        }
        for (int step = 0; step < 40; ++step) {
            int i = int(steps() % kTrees), j = int(steps() % kTrees);
            // Rendered before the step because i and j may be equal; after a self-assignment,
            // comparing the tree with itself would prove nothing.
            const std::string source = Dump(&trees[j]);
            switch (steps() % 3) {
            case 0: { // copy, then compare
                ZetCapabilities copy;
                ASSERT_NE(ZetCapabilitiesConstructCopy(&copy, &trees[j]), nullptr);
                EXPECT_EQ(Dump(&copy), source);
                // Candidate addresses have no equality, so a tree holding any differs from its copy.
                EXPECT_EQ(ZetCapabilitiesEqual(&copy, &trees[j]) != 0, !addresses[j]) << seed;
                // The expected result stays the same after this change, which pins down that focus
                // takes no part in equality.
                copy.focus = !copy.focus;
                EXPECT_EQ(ZetCapabilitiesEqual(&copy, &trees[j]) != 0, !addresses[j]) << seed;
                // Flipping the lowest bit always gives another value, such as 6 for 7 and 7 for 6,
                // so the trees must now differ whether or not they hold addresses.
                copy.bandwidth ^= 1;
                EXPECT_FALSE(ZetCapabilitiesEqual(&copy, &trees[j])) << seed;
                ZetCapabilitiesDestruct(&copy);
                break;
            }
            case 1: // assign one tree to another (or to itself), maybe across allocators
                ASSERT_EQ(ZetCapabilitiesAssign(&trees[i], &trees[j]), &trees[i]);
                EXPECT_EQ(Dump(&trees[i]), source);
                // The whole contents of tree j were taken over, so the record of whether it holds
                // addresses has to follow, or later comparisons would expect the wrong result.
                addresses[i] = addresses[j];
                break;
            default: // assign the lists element-wise, in place
            {
                // Only these two lists are assigned, while tree i keeps its own extensions, flags
                // and bandwidth. That is why the lists are rendered separately and the dump of the
                // whole tree is not used here.
                const std::string connections = Connections(&trees[j]), sources = Sources(&trees[j]);
                ASSERT_NE(ZetVector_ZetConnectionAssign(&trees[i].connections, &trees[j].connections), nullptr);
                ASSERT_NE(ZetVector_ZetSourceAssign(&trees[i].sources, &trees[j].sources), nullptr);
                EXPECT_EQ(Connections(&trees[i]), connections);
                EXPECT_EQ(Sources(&trees[i]), sources);
                EXPECT_EQ(ZetVector_ZetConnectionEqual(&trees[i].connections, &trees[j].connections) != 0,
                          !addresses[j]);
                // Addresses occur only in the components of connections, so this flag follows the
                // connection list even though the rest of tree i stays as it was.
                addresses[i] = addresses[j];
                break;
            }
            }
        }
        // The records are released by hand while both heaps still exist, since after assignments
        // across allocators a tree may depend on either of them.
        for (ZetCapabilities &t : trees)
            ZetCapabilitiesDestruct(&t);
    }
}

} // namespace
