// Components and their security records, master keys and SRTP records (with
// the key checks for outside input), header extension negotiation, and
// connections: construction, lookup, setters, equality and assignment across
// allocators.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Signaling/ZetConnection.h"
#include "ZetSessionTestSupport.h"
#include "support/ZetTestAllocator.h"

using namespace ZetSessionTest;

namespace {

const char kSequenceUri[] = "http://norvu.example/rtp-hdrext/session-sequence";

// Flattens both security records into one line through the C-string and length getters. A missing
// text prints as "<null>" while a stored empty one prints as nothing, so "AES/<null>/128" and
// "SHA-1//160/80" tell the two states apart.
std::string SecurityText(const ZetComponent *c) {
    return "enc=" + Cstr(ZetComponentGetEncryptionMethodCStr(c)) + "/" + Cstr(ZetComponentGetEncryptionModeCStr(c)) +
           "/" + Num(ZetComponentGetEncryptionKeyLength(c)) + " auth=" +
           Cstr(ZetComponentGetAuthenticationMethodCStr(c)) + "/" + Cstr(ZetComponentGetAuthenticationModeCStr(c)) +
           "/" + Num(ZetComponentGetAuthenticationKeyLength(c)) + "/" + Num(ZetComponentGetAuthenticationTagLength(c));
}

// Each case replays setter calls on a new component and compares the final text. The rule under
// test: a call with a null mode replaces the method and the lengths but leaves the mode of an
// earlier call standing.
TEST(ZetSessionConnection, SecuritySettersKeepAModeThatIsNotGivenAgain) {
    ZetTestAllocator heap;
    struct Step {
        bool encryption;
        const char *method, *mode;
        uint32_t keyLength, tagLength;
    };
    struct Case {
        std::vector<Step> steps;
        const char *after;
    };
    // Third row: AES/CM/128 followed by AES with no mode and 256 gives AES/CM/256, so the length
    // moved and CM stayed. In the fifth row HMAC likewise survives the change from SHA-1 to MD5,
    // while key and tag length become 128 and 32.
    const Case cases[] = {
        {{}, "enc=<null>/<null>/0 auth=<null>/<null>/0/0"},
        {{{true, "AES", "CM", 128, 0}}, "enc=AES/CM/128 auth=<null>/<null>/0/0"},
        {{{true, "AES", "CM", 128, 0}, {true, "AES", nullptr, 256, 0}}, "enc=AES/CM/256 auth=<null>/<null>/0/0"},
        // No mode ever set: encryption hides the empty mode, authentication shows it.
        {{{true, "AES", nullptr, 128, 0}, {false, "SHA-1", nullptr, 160, 80}}, "enc=AES/<null>/128 auth=SHA-1//160/80"},
        {{{false, "SHA-1", "HMAC", 160, 80}, {false, "MD5", nullptr, 128, 32}}, "enc=<null>/<null>/0 auth=MD5/HMAC/128/32"},
        {{{true, "AES", "CM", 128, 0}, {true, "", "F8", 0, 0}}, "enc=/F8/0 auth=<null>/<null>/0/0"},
    };
    for (const Case &c : cases) {
        ZetComponent comp;
        ASSERT_NE(ZetComponentConstruct(&comp, ZET_COMPONENT_TYPE_RTP, nullptr, heap), nullptr);
        for (const Step &s : c.steps) {
            EXPECT_TRUE(s.encryption ? ZetComponentSetEncryption(&comp, s.method, s.mode, s.keyLength)
                                     : ZetComponentSetAuthentication(&comp, s.method, s.mode, s.keyLength, s.tagLength));
        }
        EXPECT_EQ(SecurityText(&comp), c.after);
        ZetComponentDestruct(&comp);
    }

    ZetComponent comp;
    ZetComponentConstruct(&comp, ZET_COMPONENT_TYPE_RTCP, nullptr, heap);
    ZetComponentSetEncryption(&comp, "AES", "CM", 128);
    ZetComponentSetEncryption(&comp, "AES", nullptr, 128);
    ASSERT_NE(ZetComponentGetEncryption(&comp), nullptr);
    EXPECT_TRUE(ZetComponentGetEncryption(&comp)->modePresent);
    EXPECT_EQ(Str(ZetComponentGetEncryptionMode(&comp)), "CM");
    ZetString method, mode;
    ZetStringConstructCStr(&method, "SHA-1", heap);
    ZetStringConstructCStr(&mode, "HMAC", heap);
    // The variants taking string objects follow the same rule: encryption goes from AES/CM/128 to
    // method SHA-1 with key length 1, and its mode stays CM because the mode pointer is null.
    EXPECT_TRUE(ZetComponentSetAuthenticationFromStrings(&comp, &method, &mode, 160, 32));
    EXPECT_TRUE(ZetComponentSetEncryptionFromStrings(&comp, &method, nullptr, 1));
    EXPECT_EQ(SecurityText(&comp), "enc=SHA-1/CM/1 auth=SHA-1/HMAC/160/32");
    ZetStringDestruct(&method);
    ZetStringDestruct(&mode);
    ZetComponentDestruct(&comp);
}

// Makes a chosen allocation inside the encryption setter fail, then checks the result and what the
// component shows afterwards. A failed call can still leave part of the new values in place, so
// false does not mean that nothing changed.
TEST(ZetSessionConnection, SecuritySettersReportEveryTextTheyCouldNotStore) {
    ZetTestAllocator heap;
    struct Case {
        const char *what;
        bool existing;
        // Counts allocations from the setter call onwards, starting at 1; 0 lets them all succeed.
        // A kept record needs no new block of its own, so there number 1 is already the method
        // text.
        size_t failNext;
        bool result;
        const char *after;
    };
    // The first allocation is the record, then its method text, then the mode text.
    const Case cases[] = {
        {"record block", false, 1, false, "enc=<null>/<null>/0 auth=<null>/<null>/0/0"},
        {"method of a new record", false, 2, false, "enc=<null>/<null>/0 auth=<null>/<null>/0/0"},
        {"mode of a new record", false, 3, false, "enc=AES/<null>/256 auth=<null>/<null>/0/0"},
        // The mode fits the old storage and is replaced; the result still tells of the method.
        {"method of a kept record", true, 1, false, "enc=AES/F8/256 auth=<null>/<null>/0/0"},
        {"nothing", true, 0, true, "enc=AES-256/F8/256 auth=<null>/<null>/0/0"},
    };
    for (const Case &c : cases) {
        ZetComponent comp;
        ZetComponentConstruct(&comp, ZET_COMPONENT_TYPE_RTP, nullptr, heap);
        if (c.existing) {
            ASSERT_TRUE(ZetComponentSetEncryption(&comp, "AES", "CM", 128));
        }
        // The failing allocator goes in only after the first record is built, so that the setup
        // does not use up the countdown.
        ZetFailingAllocator failing(heap, c.failNext == 0 ? LONG_MAX : long(c.failNext));
        comp.allocator = &failing.base;
        // The strings of an existing record carry their own allocator pointers. If only the
        // component's were changed, the method text would grow through the plain heap and the
        // planned failure would not happen.
        if (comp.encryption != nullptr) {
            comp.encryption->method.allocator = &failing.base;
            comp.encryption->mode.allocator = &failing.base;
        }
        EXPECT_EQ(ZetComponentSetEncryption(&comp, c.existing ? "AES-256" : "AES", "F8", 256) != 0, c.result)
            << c.what;
        EXPECT_EQ(SecurityText(&comp), c.after) << c.what;
        ZetComponentDestruct(&comp);
    }
}

TEST(ZetSessionConnection, FindComponentGivesTheFirstOfItsType) {
    ZetTestAllocator heap;
    ZetConnection conn;
    ZetConnectionConstruct(&conn, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, heap);
    // RTCP comes first and both types occur twice, so a search that returned the last match, or
    // simply the first element, would be noticed.
    const uint32_t types[] = {ZET_COMPONENT_TYPE_RTCP, ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTP,
                              ZET_COMPONENT_TYPE_RTCP};
    for (size_t i = 0; i < 4; ++i) {
        ZetComponent comp;
        ZetComponentConstruct(&comp, types[i], nullptr, heap);
        // The loop index serves as key length and makes otherwise equal components
        // distinguishable: the first RTP entry is number 1, the first RTCP entry number 0.
        ZetComponentSetEncryption(&comp, "AES", nullptr, uint32_t(i));
        ASSERT_TRUE(ZetConnectionAddComponent(&conn, &comp));
        ZetComponentDestruct(&comp);
    }
    const struct {
        uint32_t type;
        int keyLength; // marks which component was found; -1 for none
    } cases[] = {{ZET_COMPONENT_TYPE_RTP, 1}, {ZET_COMPONENT_TYPE_RTCP, 0}, {2, -1}};
    for (const auto &c : cases) {
        ZetComponent *found = ZetConnectionFindComponent(&conn, c.type);
        EXPECT_EQ(found == nullptr ? -1 : int(ZetComponentGetEncryptionKeyLength(found)), c.keyLength) << c.type;
    }
    EXPECT_TRUE(ZetConnectionClearComponents(&conn));
    EXPECT_EQ(ZetConnectionFindComponent(&conn, ZET_COMPONENT_TYPE_RTP), nullptr);
    ZetConnectionDestruct(&conn);
}

// The peer's list is edited in place: entries whose URI is also supported stay, in the peer's
// order and with the peer's ids, and the rest go. Directions 2 and 3 swap, as the list is now seen
// from the other end; 0, 1 and 9 stay as they are.
TEST(ZetSessionConnection, HeaderExtensionNegotiationMirrorsDirectionsAndKeepsPeerIds) {
    ZetTestAllocator heap;
    struct Ext {
        const char *uri;
        uint32_t id, direction;
    };
    struct Case {
        std::vector<Ext> peer, supported;
        const char *kept;
    };
    // The rows below point into this string through c_str(), so it must be fully changed before
    // they are built and must live as long as they do.
    std::string upper = kSequenceUri;
    for (char &ch : upper)
        ch = char(toupper((unsigned char)ch));
    // In the first row the upper-case supported URI matches, the peer's spelling and id 3 are kept
    // rather than id 7, and direction 2 turns into 3. In the third, x and y vanish one after the
    // other, so erasing must not skip the element that moves into the gap. The last row rules out
    // prefix matches and trimming of blanks.
    const Case cases[] = {
        {{{kSequenceUri, 3, 2}, {"urn:x-missing", 4, 0}}, {{upper.c_str(), 7, 0}},
         "http://norvu.example/rtp-hdrext/session-sequence#3/3"},
        {{{"a", 1, 0}, {"b", 2, 1}, {"c", 3, 2}, {"d", 4, 3}, {"e", 5, 9}},
         {{"A", 9, 3}, {"B", 9, 3}, {"C", 9, 3}, {"D", 9, 3}, {"E", 9, 3}},
         "a#1/0,b#2/1,c#3/3,d#4/2,e#5/9"},
        {{{"x", 1, 2}, {"y", 2, 2}, {"a", 3, 3}, {"z", 4, 2}, {"b", 5, 2}}, {{"b", 1, 1}, {"a", 1, 1}},
         "a#3/2,b#5/3"},
        {{{"a", 1, 2}}, {}, ""},
        {{{"ab", 1, 2}, {"a", 2, 2}}, {{"a ", 1, 1}, {"abc", 1, 1}}, ""},
    };
    for (const Case &c : cases) {
        ZetVector_ZetRtpExtensionHeader peer, supported;
        ZetVector_ZetRtpExtensionHeaderConstructDefault(&peer, heap);
        ZetVector_ZetRtpExtensionHeaderConstructDefault(&supported, heap);
        for (auto [list, exts] : {std::pair{&peer, &c.peer}, std::pair{&supported, &c.supported}}) {
            for (const Ext &e : *exts) {
                ZetRtpExtensionHeader h;
                ASSERT_NE(ZetRtpExtensionHeaderConstruct(&h, e.uri, e.id, heap), nullptr);
                EXPECT_EQ(ZetRtpExtensionHeaderGetDirection(&h), uint32_t(ZET_RTP_EXTENSION_DIRECTION_INACTIVE));
                ZetRtpExtensionHeaderSetDirection(&h, e.direction);
                ASSERT_TRUE(ZetVector_ZetRtpExtensionHeaderPushBack(list, &h));
                ZetRtpExtensionHeaderDestruct(&h);
            }
        }
        ZetVector_ZetRtpExtensionHeaderNegotiate(&peer, &supported);
        EXPECT_EQ(Names(&peer, [](const ZetRtpExtensionHeader *h) {
                      return Str(&h->uri) + "#" + Num(h->id) + "/" + Num(h->direction);
                  }),
                  c.kept);
        ZetVector_ZetRtpExtensionHeaderDestruct(&peer);
        ZetVector_ZetRtpExtensionHeaderDestruct(&supported);
    }
}

// Two keys start out identical, one is changed, and equality is asked again. Only the salt and key
// bytes with their lengths count; MKI, derivation rate, window size and lifetime may differ
// between equal keys.
TEST(ZetSessionConnection, MasterKeysCompareSaltAndKeyBytesAlone) {
    ZetTestAllocator heap;
    // Ends in a zero byte. The salt row below writes the same thirteen leading bytes in octal
    // escapes (\10 is 8, \15 is 13) and then 1 instead of 0, so only the last byte differs.
    const char salt[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0};
    // A comparison as C strings would stop at the first zero byte of this key and miss a change in
    // the last one, so the bytes must be compared by length.
    const char key[16] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
    // Differs from the key above only in its last byte, 8 instead of 7. The first 15 bytes are the
    // same, so the "key length" row tests the length alone.
    const char other[16] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 8};
    struct Case {
        const char *what;
        void (*apply)(ZetMasterKey *, const char *other);
        bool equal;
    };
    const Case cases[] = {
        {"nothing", [](ZetMasterKey *, const char *) {}, true},
        {"key byte", [](ZetMasterKey *k, const char *o) { ZetMasterKeySetKey(k, o, 16); }, false},
        {"key length", [](ZetMasterKey *k, const char *o) { ZetMasterKeySetKey(k, o, 15); }, false},
        {"salt after its NUL", [](ZetMasterKey *k, const char *) { ZetMasterKeySetSalt(k, "\1\2\3\4\5\6\7\10\11\12\13\14\15\1", 14); }, false},
        {"mki", [](ZetMasterKey *k, const char *) { ZetMasterKeySetMki(k, "7", 4); }, true},
        {"rates and lifetime",
         [](ZetMasterKey *k, const char *) {
             ZetMasterKeySetKeyDerivationRate(k, 24);
             ZetMasterKeySetReplayWindowSize(k, 128);
             ZetMasterKeySetLifeTime(k, 1u << 31);
         },
         true},
    };
    for (const Case &c : cases) {
        ZetMasterKey a, b;
        ASSERT_NE(ZetMasterKeyConstruct(&a, salt, 14, key, 16, heap), nullptr);
        ASSERT_NE(ZetMasterKeyConstruct(&b, salt, 14, key, 16, heap), nullptr);
        c.apply(&b, other);
        EXPECT_EQ(ZetMasterKeyEqual(&a, &b) != 0, c.equal) << c.what;
        ZetMasterKeyDestruct(&a);
        ZetMasterKeyDestruct(&b);
    }
}

// Salt and key have zeros inside, so their lengths must come from the arguments and not from a
// search for a terminator.
TEST(ZetSessionConnection, MasterKeyLengthsFollowTheirBytes) {
    ZetTestAllocator heap;
    const uint8_t bytes[32] = {9, 0, 8, 0, 7};
    ZetMasterKey k;
    ASSERT_NE(ZetMasterKeyConstruct(&k, bytes, 14, bytes, 16, heap), nullptr);
    EXPECT_EQ(Dump(&k), "key(0900080007000000000000000000/14 09000800070000000000000000000000/16 kdr=0 mki=0:/0 "
                        "rws=0 lt=0 a=" + Ptr(heap.get()) + ")");
    ASSERT_TRUE(ZetMasterKeySetSalt(&k, bytes, 12));
    EXPECT_EQ(ZetMasterKeyGetSaltLength(&k), 12u);
    EXPECT_EQ(k.saltLength, 12u);
    EXPECT_EQ(ZetStringLength(&k.salt), 12u);
    ASSERT_TRUE(ZetMasterKeySetKey(&k, bytes, 32));
    EXPECT_EQ(ZetMasterKeyGetKeyLength(&k), 32u);
    EXPECT_EQ(memcmp(ZetMasterKeyGetKey(&k), bytes, 32), 0);

    EXPECT_EQ(ZetMasterKeyGetMki(&k), nullptr);
    EXPECT_EQ(ZetMasterKeyGetMkiCStr(&k), nullptr);
    EXPECT_EQ(ZetMasterKeyGetMkiLength(&k), 0u);
    // The MKI length is stored as given and not taken from the text: "1" has one character, yet
    // the length reads 4.
    ASSERT_TRUE(ZetMasterKeySetMki(&k, "1", 4));
    EXPECT_STREQ(ZetMasterKeyGetMkiCStr(&k), "1");
    EXPECT_EQ(ZetMasterKeyGetMkiLength(&k), 4u);

    // A text that cannot be stored leaves the key as it was.
    heap.failNext(1);
    EXPECT_FALSE(ZetMasterKeySetSalt(&k, bytes, 30));
    EXPECT_EQ(ZetMasterKeyGetSaltLength(&k), 12u);
    heap.failNext(1);
    // Text and length must move together: with the long text refused, the length keeps its 4 and
    // does not become the new 2.
    EXPECT_FALSE(ZetMasterKeySetMki(&k, "a much longer identifier", 2));
    EXPECT_STREQ(ZetMasterKeyGetMkiCStr(&k), "1");
    EXPECT_EQ(ZetMasterKeyGetMkiLength(&k), 4u);
    ZetMasterKey fresh;
    ZetMasterKeyConstruct(&fresh, bytes, 14, bytes, 16, heap);
    // Armed only after the key is constructed, so that the failure hits the MKI text. The key must
    // then still report no MKI.
    heap.failNext(1);
    EXPECT_FALSE(ZetMasterKeySetMki(&fresh, "2", 4));
    EXPECT_EQ(ZetMasterKeyGetMki(&fresh), nullptr);
    EXPECT_EQ(ZetMasterKeyGetMkiLength(&fresh), 0u);
    ZetMasterKeyDestruct(&fresh);
    ZetMasterKeyDestruct(&k);
}

// A valid record needs at least one key, and every key needs a 14-byte salt with 16 or 32 key
// bytes. One wrong key spoils the whole record, as in the row with 14/16 and 14/17.
TEST(ZetSessionConnection, SrtpFromOutsideNeedsKeysOfTheSrtpSizes) {
    ZetTestAllocator heap;
    const uint8_t bytes[40] = {};
    struct Key {
        uint32_t salt, key;
    };
    struct Case {
        std::vector<Key> keys;
        bool valid;
    };
    const Case cases[] = {
        {{}, false},
        {{{14, 16}}, true},
        {{{14, 32}}, true},
        {{{14, 16}, {14, 32}}, true},
        {{{12, 16}}, false},
        {{{14, 24}}, false},
        {{{16, 14}}, false},
        {{{0, 0}}, false},
        {{{14, 15}}, false},
        {{{14, 16}, {14, 17}}, false},
        {{{30, 32}}, false},
    };
    for (const Case &c : cases) {
        ZetSrtp srtp;
        ZetSrtpConstruct(&srtp, heap);
        std::string shape;
        for (const Key &k : c.keys) {
            ZetMasterKey key;
            ASSERT_NE(ZetMasterKeyConstruct(&key, bytes, k.salt, bytes, k.key, heap), nullptr);
            EXPECT_EQ(ZetMasterKeyIsValid(&key) != 0, (k.salt == 14 && (k.key == 16 || k.key == 32)));
            // Adding does not check sizes: a key with a 12-byte salt is accepted here, and only
            // the validity call turns it down.
            ASSERT_TRUE(ZetSrtpAddKey(&srtp, &key));
            ZetMasterKeyDestruct(&key);
            shape += Num(k.salt) + "/" + Num(k.key) + " ";
        }
        EXPECT_EQ(ZetSrtpGetNumKeys(&srtp), c.keys.size());
        EXPECT_EQ(ZetSrtpIsValid(&srtp) != 0, c.valid) << shape;
        if (!c.keys.empty()) {
            EXPECT_EQ(ZetMasterKeyGetSaltLength(ZetSrtpGetKey(&srtp, 0)), c.keys[0].salt);
        }
        ZetSrtpDestruct(&srtp);
    }
}

// A new connection holds no lists, no SRTP record and no credentials. The two digits after eh are
// the allowed flag and the present flag, so 10 means that extensions may be used but none were
// set.
TEST(ZetSessionConnection, NewConnectionsAllowExtensionsAndHaveNothingPresent) {
    ZetTestAllocator heap;
    ZetConnection conn, copy;
    ZetConnectionConstruct(&conn, 9, ZET_MEDIA_TYPE_AUDIO, ZET_CONNECTION_PROFILE_AVP, heap);
    const std::string fresh = "conn(9 mt=1 u=0: p=0: lite=0 prof=1 [] rm=0[] fb=0[] eh=10[] nosrtp a=" +
                              Ptr(heap.get()) + ")";
    EXPECT_EQ(Dump(&conn), fresh);
    ASSERT_NE(ZetConnectionConstructCopy(&copy, &conn), nullptr);
    EXPECT_EQ(Dump(&copy), fresh);
    EXPECT_TRUE(ZetConnectionEqual(&conn, &copy));
    ZetConnectionDestruct(&copy);
    ZetConnectionDestruct(&conn);
}

// Runs the three list setters twice, first with an allocation failing in each, then normally. The
// present flags may change only in the second pass.
TEST(ZetSessionConnection, ListSettersMarkTheListPresentOnlyWhenStored) {
    ZetTestAllocator heap;
    ZetConnection conn;
    ZetConnectionConstruct(&conn, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, heap);
    List<ZetMedia> formats(heap);
    ZetMedia m;
    ZetMediaConstruct(&m, 96, "H264-SVC", heap);
    formats.Add(m);
    ZetMediaDestruct(&m);
    List<ZetFeedbackMessage> messages(heap);
    AddFeedback(messages.get(), {{"nack", nullptr}}, heap);
    List<ZetRtpExtensionHeader> headers(heap);
    ZetRtpExtensionHeader h;
    ZetRtpExtensionHeaderConstruct(&h, kSequenceUri, 6, heap);
    headers.Add(h);
    ZetRtpExtensionHeaderDestruct(&h);

    heap.failNext(1);
    EXPECT_FALSE(ZetConnectionSetReceiveMedia(&conn, formats.get()));
    heap.failNext(1);
    EXPECT_FALSE(ZetConnectionSetFeedbackMessages(&conn, messages.get()));
    heap.failNext(1);
    EXPECT_FALSE(ZetConnectionSetExtHeaders(&conn, headers.get()));
    EXPECT_EQ(Dump(&conn), "conn(1 mt=0 u=0: p=0: lite=0 prof=2 [] rm=0[] fb=0[] eh=10[] nosrtp a=" +
                               Ptr(heap.get()) + ")");

    EXPECT_TRUE(ZetConnectionSetReceiveMedia(&conn, formats.get()));
    EXPECT_TRUE(ZetConnectionSetFeedbackMessages(&conn, messages.get()));
    EXPECT_TRUE(ZetConnectionSetExtHeaders(&conn, headers.get()));
    const std::string a = Ptr(heap.get());
    EXPECT_EQ(Dump(&conn), "conn(1 mt=0 u=0: p=0: lite=0 prof=2 [] rm=1[media(96 apt=0:0 H264-SVC/0/1 bind=0[] fb=[] "
                           "props=[] a=" + a + ")] fb=1[fb(nack[] a=" + a + ")] eh=11[eh(" + kSequenceUri +
                               "#6/1)] nosrtp a=" + a + ")");
    ZetConnectionDestruct(&conn);
}

// Builds a connection with or without SRTP keys and security records in `a`.
void BuildConnection(ZetConnection *conn, ZetAllocator *a, bool srtp, bool security, uint32_t id) {
    ZetConnectionConstruct(conn, id, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, a);
    for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent comp;
        ZetComponentConstruct(&comp, type, nullptr, a);
        if (security) {
            ZetComponentSetEncryption(&comp, "AES", "CM", 128);
            ZetComponentSetAuthentication(&comp, "SHA-1", "HMAC", 160, 80);
        }
        ZetConnectionAddComponent(conn, &comp);
        ZetComponentDestruct(&comp);
    }
    if (srtp) {
        // The id becomes the first byte of salt and key, so connections built with ids 1 and 2
        // carry different key bytes.
        const uint8_t bytes[16] = {uint8_t(id)};
        ZetSrtp s;
        ZetSrtpConstruct(&s, a);
        ZetMasterKey k;
        ZetMasterKeyConstruct(&k, bytes, 14, bytes, 16, a);
        ZetSrtpAddKey(&s, &k);
        ZetMasterKeyDestruct(&k);
        ZetConnectionSetSrtp(conn, &s);
        ZetSrtpDestruct(&s);
    }
}

// Assignment has to drop the target's SRTP and security records, take copies of the source's and
// switch to the source's allocator. The rows cover records that are lost, gained, replaced, absent
// on both sides, and one kind gained while the other is lost.
TEST(ZetSessionConnection, AssignmentReplacesOwnedRecordsAcrossAllocators) {
    struct Case {
        bool dstSrtp, dstSecurity, srcSrtp, srcSecurity;
    };
    const Case cases[] = {
        {true, true, false, false}, {false, false, true, true}, {true, true, true, true},
        {false, false, false, false}, {true, false, false, true}, {false, true, true, false},
    };
    for (const Case &c : cases) {
        for (bool sameAllocator : {true, false}) {
            ZetTestAllocator dstHeap, srcHeap;
            ZetAllocator *srcAllocator = sameAllocator ? dstHeap.get() : srcHeap.get();
            ZetConnection dst, src;
            BuildConnection(&dst, dstHeap, c.dstSrtp, c.dstSecurity, 1);
            BuildConnection(&src, srcAllocator, c.srcSrtp, c.srcSecurity, 2);
            // Taken before the assignment. The dump includes the allocator address, so the target
            // matches only if it has adopted the source's allocator too.
            const std::string expected = Dump(&src);
            ASSERT_EQ(ZetConnectionAssign(&dst, &src), &dst);
            EXPECT_EQ(Dump(&dst), expected);
            EXPECT_EQ(ZetConnectionGetSrtp(&dst) != nullptr, c.srcSrtp);
            // The source goes first, so a target that shared a block with it would free that block
            // a second time below.
            ZetConnectionDestruct(&src);
            if (!sameAllocator) {
                EXPECT_EQ(dstHeap.liveBlocks(), 0u) << "the target's old records went back to their allocator";
            }
            ZetConnectionDestruct(&dst);
            // The allocators check at their end that every block came back to them.
        }
    }
}

// Replaces an existing SRTP record while one allocation fails. A failure must leave the connection
// without a record, neither the old one nor a half-copied new one.
TEST(ZetSessionConnection, SetSrtpThatCannotCopyLeavesNoSrtpRecord) {
    ZetTestAllocator heap;
    const uint8_t bytes[32] = {};
    // The first round fails allocation 1, the next allocation 2, and so on. A round in which
    // nothing failed shows that the allocations of the call have all had their turn, and ends the
    // loop.
    for (long failAt = 1;; ++failAt) {
        ZetFailingAllocator failing(heap, LONG_MAX);
        ZetConnection conn;
        // Starts with a record holding a 16-byte key. The replacement key has 32 bytes, so the
        // length tells which record is present at the end.
        BuildConnection(&conn, &failing.base, true, false, 1);
        ZetSrtp s;
        ZetSrtpConstruct(&s, &failing.base);
        ZetMasterKey k;
        ZetMasterKeyConstruct(&k, bytes, 14, bytes, 32, &failing.base);
        ZetSrtpAddKey(&s, &k);
        ZetMasterKeyDestruct(&k);
        failing.countdown = failAt;
        const ZetSrtp *result = ZetConnectionSetSrtp(&conn, &s);
        if (failing.failed()) {
            EXPECT_EQ(result, nullptr) << failAt;
            EXPECT_EQ(ZetConnectionGetSrtp(&conn), nullptr) << failAt;
        } else {
            EXPECT_EQ(result, &s);
            ASSERT_NE(ZetConnectionGetSrtp(&conn), nullptr);
            EXPECT_EQ(ZetMasterKeyGetKeyLength(ZetSrtpGetKey(ZetConnectionGetSrtp(&conn), 0)), 32u);
        }
        ZetSrtpDestruct(&s);
        ZetConnectionDestruct(&conn);
        if (!failing.failed())
            break;
    }
}

// Copies a filled connection, changes one thing in the copy and compares. Besides the SRTP keys,
// the security records and the payload type of a receive format may differ, and extension URIs are
// compared without regard to case.
TEST(ZetSessionConnection, EqualityFollowsEveryFieldButTheSrtpKeys) {
    ZetTestAllocator heap;
    struct Case {
        const char *change;
        void (*apply)(ZetConnection *);
        bool equal;
    };
    // The username row flips only the present flag and leaves the text alone, while the password
    // row changes only the text; either one is enough to make the connections unequal.
    const Case cases[] = {
        {"nothing", [](ZetConnection *) {}, true},
        {"srtp keys", [](ZetConnection *c) { ZetConnectionSetSrtp(c, nullptr); }, true},
        {"security records",
         [](ZetConnection *c) { ZetComponentSetEncryption(c->components.begin, "AES", "CM", 256); }, true},
        {"id", [](ZetConnection *c) { c->id = 5; }, false},
        {"lite", [](ZetConnection *c) { c->lite = ZET_TRUE; }, false},
        {"media type", [](ZetConnection *c) { c->mediaType = ZET_MEDIA_TYPE_AUDIO; }, false},
        {"profile", [](ZetConnection *c) { c->profile = ZET_CONNECTION_PROFILE_AVP; }, false},
        {"username present", [](ZetConnection *c) { c->usernamePresent = ZET_TRUE; }, false},
        {"password", [](ZetConnection *c) { ZetStringAssignCStr(&c->password, "pw"); }, false},
        {"extensions allowed", [](ZetConnection *c) { c->extHeadersAllowed = ZET_FALSE; }, false},
        {"component type", [](ZetConnection *c) { c->components.begin->type = 1; }, false},
        {"component address",
         [](ZetConnection *c) {
             ZetTransportAddress t;
             ZetTransportAddressConstructDefault(&t, nullptr);
             ZetComponentAddAddress(c->components.begin, &t);
             ZetTransportAddressDestruct(&t);
         },
         false},
        {"receive format clock rate", [](ZetConnection *c) { c->receiveMedia.begin->clockRate = 1; }, false},
        {"receive format payload type", [](ZetConnection *c) { c->receiveMedia.begin->payloadType = 1; }, true},
        {"feedback attribute",
         [](ZetConnection *c) { ZetStringAssignCStr(&c->feedbackMessages.begin->attributes.begin->value, "y"); },
         false},
        {"header extension uri case",
         [](ZetConnection *c) { ZetStringAssignCStr(&c->extHeaders.begin->uri, "URN:A"); }, true},
        {"header extension id", [](ZetConnection *c) { c->extHeaders.begin->id = 8; }, false},
    };
    for (const Case &c : cases) {
        ZetConnection a, b;
        // Each list below gets one element, and the feedback message one attribute, because the
        // changes reach through begin pointers and need something there to change.
        BuildConnection(&a, heap, true, true, 1);
        List<ZetMedia> formats(heap);
        ZetMedia m;
        ZetMediaConstruct(&m, 0, "PCMU", heap);
        formats.Add(m);
        ZetMediaDestruct(&m);
        List<ZetFeedbackMessage> messages(heap);
        AddFeedback(messages.get(), {{"albr", "x"}}, heap);
        List<ZetRtpExtensionHeader> headers(heap);
        ZetRtpExtensionHeader h;
        ZetRtpExtensionHeaderConstruct(&h, "urn:a", 6, heap);
        headers.Add(h);
        ZetRtpExtensionHeaderDestruct(&h);
        ZetConnectionSetReceiveMedia(&a, formats.get());
        ZetConnectionSetFeedbackMessages(&a, messages.get());
        ZetConnectionSetExtHeaders(&a, headers.get());
        ASSERT_NE(ZetConnectionConstructCopy(&b, &a), nullptr);
        c.apply(&b);
        EXPECT_EQ(ZetConnectionEqual(&a, &b) != 0, c.equal) << c.change;
        ZetConnectionDestruct(&a);
        ZetConnectionDestruct(&b);
    }
}

} // namespace
