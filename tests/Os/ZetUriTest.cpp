// URI parsing and printing tables, comparison, hashing, the scheme
// constructors, copies, and refusal of malformed or oversized text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetUri.h"
#include "support/ZetTestAllocator.h"

namespace {

// A null string becomes "<null>", so a missing value cannot pass for an empty one in a comparison.
std::string Str(const ZetString *s) { return s ? std::string(ZetStringCStr(s), ZetStringLength(s)) : "<null>"; }

// The scratch string is built on the URI's own allocator. Its content is copied out before it is
// destructed, so no allocation of this helper is left when a test counts live blocks.
std::string Text(const ZetUri *uri) {
    ZetString s;
    ZetStringConstructDefault(&s, uri->allocator);
    EXPECT_NE(ZetUriToString(uri, &s), nullptr);
    std::string out = Str(&s);
    ZetStringDestruct(&s);
    return out;
}

// The brackets keep empty parts visible: "a=;=b" is listed as [a=][=b].
std::string Params(const ZetUri *uri) {
    std::string out;
    for (auto *p = uri->parameters.begin; p != uri->parameters.end; ++p)
        out += "[" + Str(&p->first) + "=" + Str(&p->second) + "]";
    return out;
}

// Owns a parsed URI for the length of a scope and remembers in ok whether parsing succeeded,
// because a refused URI must not be destructed. Declare the allocator first, so that it outlives
// the holder, and don't copy a holder: both copies would destruct the same parts.
struct Uri {
    ZetUri uri;
    bool ok;
    Uri(const char *text, ZetAllocator *a) : ok(ZetUriConstructCStr(&uri, text, a) != nullptr) {}
    ~Uri() {
        if (ok)
            ZetUriDestruct(&uri);
    }
    ZetUri *get() { return &uri; }
};

TEST(ZetUri, ParsesTheTextForm) {
    ZetTestAllocator heap;
    struct Case {
        const char *text, *scheme, *user, *host;
        uint32_t port;
        const char *params, *printed;
    };
    // The first '@' ends the user, so "u@h@x" has the host "h@x", and a bracketed host keeps its
    // inner colons. The port is read up to the first non-digit ("50x" is 50, "0443" is 443) and
    // stops at 4294967295 when the number is too large. Port 0 means none and is not printed. A
    // parameter without '=' is dropped, while an empty name or value is kept.
    const Case cases[] = {
        {"scip:user1@host1:5060;transport=TCP", "scip", "user1", "host1", 5060, "[transport=TCP]",
         "scip:user1@host1:5060;transport=TCP"},
        {"scip:host1", "scip", "", "host1", 0, "", "scip:host1"},
        {"scip:host1:", "scip", "", "host1", 0, "", "scip:host1"},
        {"scip:host1:50x", "scip", "", "host1", 50, "", "scip:host1:50"},
        {"scip:[::1]:5060", "scip", "", "[::1]", 5060, "", "scip:[::1]:5060"},
        {"scip:u@h@x", "scip", "u", "h@x", 0, "", "scip:u@h@x"},
        {"scip:host1;transport", "scip", "", "host1", 0, "", "scip:host1"},
        {"scip:host1;;", "scip", "", "host1", 0, "", "scip:host1"},
        {"scip:host1;k=v=w", "scip", "", "host1", 0, "[k=v=w]", "scip:host1;k=v=w"},
        {"scip:@host1", "scip", "", "host1", 0, "", "scip:host1"},
        {"cmcp:conf@router:0443;transport=TLS;a=;=b", "cmcp", "conf", "router", 443, "[transport=TLS][a=][=b]",
         "cmcp:conf@router:443;transport=TLS;a=;=b"},
        {"scip:h:99999999999", "scip", "", "h", 4294967295u, "", "scip:h:4294967295"},
        {"scip:", "scip", "", "", 0, "", "scip:"},
        {":x", "", "", "x", 0, "", ":x"},
    };
    for (const Case &c : cases) {
        Uri u(c.text, heap);
        ASSERT_TRUE(u.ok) << c.text;
        EXPECT_EQ(Str(&u.uri.scheme), c.scheme) << c.text;
        EXPECT_EQ(Str(&u.uri.user), c.user) << c.text;
        EXPECT_EQ(Str(&u.uri.host), c.host) << c.text;
        EXPECT_EQ(u.uri.port, c.port) << c.text;
        EXPECT_EQ(Params(&u.uri), c.params) << c.text;
        EXPECT_EQ(Text(&u.uri), c.printed) << c.text;
    }
}

TEST(ZetUri, RefusesMalformedAndOversizedText) {
    ZetTestAllocator heap;
    // Five characters of scheme and 250 of host make 255, the longest text accepted; one more
    // character is refused.
    const std::string longest = "scip:" + std::string(250, 'h');
    const std::string tooLong = longest + "h";
    ASSERT_EQ(longest.size(), 255u);
    Uri accepted(longest.c_str(), heap);
    EXPECT_TRUE(accepted.ok);
    // "user@host;transport=TCP" looks complete but has no colon to end a scheme, the same reason
    // "host1" and the empty text are refused.
    for (const char *text : {"host1", "", tooLong.c_str(), "user@host;transport=TCP"}) {
        Uri refused(text, heap);
        EXPECT_FALSE(refused.ok) << text;
    }
}

// Lets `left` allocations through to the parent, then fails one.
struct CountdownAllocator {
    ZetAllocator base;
    ZetAllocator *parent;
    long left;
    bool failed = false;
    // A count of 0 fails the first request, 2 the third. The object's own address is stored as the
    // allocator's context, so it must stay in place and outlive whatever was allocated through it.
    CountdownAllocator(ZetAllocator *p, long n) : parent(p), left(n) {
        ZetAllocatorConstruct(&base, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, this);
    }
    static void *Allocate(ZetAllocator *a, ZetSizeT size) {
        auto *self = static_cast<CountdownAllocator *>(a->context);
        // The counter goes on below zero, so exactly one request fails and later ones reach the
        // parent again. That also exercises the code that runs after a failure.
        if (self->left-- == 0) {
            self->failed = true;
            return nullptr;
        }
        // Memory comes from the parent, so leaks show in the parent's live block count.
        return ZetAllocatorAllocate(self->parent, size);
    }
    static void Deallocate(ZetAllocator *a, void *p, ZetSizeT size) {
        ZetAllocatorDeallocate(static_cast<CountdownAllocator *>(a->context)->parent, p, size);
    }
};

TEST(ZetUri, AllocationFailuresLeaveNothingBehind) {
    // Fail each allocation of a parse in turn: a failure while making the parts
    // refuses the text, one while adding a parameter only leaves it out.
    ZetTestAllocator heap;
    const char *text = "scip:u@h:1;a=b";
    bool sawRefusal = false, sawParameterLeftOut = false;
    // The failing position moves one allocation further each round. The loop has no upper bound
    // and ends at the first parse that finishes before its failure comes due.
    for (long fail = 0;; ++fail) {
        CountdownAllocator countdown(heap, fail);
        ZetUri uri;
        ZetUri *result = ZetUriConstructCStr(&uri, text, &countdown.base);
        if (result == nullptr) {
            sawRefusal = true;
        } else {
            // A result together with a spent failure means that the text was accepted without its
            // parameter.
            bool complete = !countdown.failed;
            if (!complete) {
                // The one failure has already happened, so the allocations made for printing go
                // through.
                EXPECT_EQ(Text(&uri), "scip:u@h:1");
                sawParameterLeftOut = true;
            }
            ZetUriDestruct(&uri);
            if (complete)
                break;
        }
        EXPECT_EQ(heap.liveBlocks(), 0u) << "failing allocation " << fail;
    }
    EXPECT_TRUE(sawRefusal);
    EXPECT_TRUE(sawParameterLeftOut);
}

TEST(ZetUri, PrintCountsTheWholeLengthLikeSnprintf) {
    ZetTestAllocator heap;
    Uri u("scip:host1:5060", heap);
    char buffer[10];
    memset(buffer, 'z', sizeof(buffer));
    // The full text has 15 characters. The ten bytes take the first nine and a terminating NUL,
    // and the return value still tells how much room is needed.
    EXPECT_EQ(ZetUriPrint(&u.uri, buffer, sizeof(buffer)), 15u);
    EXPECT_STREQ(buffer, "scip:host");
    char untouched = 'z';
    // With size 0 not even the NUL is written, so the byte keeps its 'z'.
    EXPECT_EQ(ZetUriPrint(&u.uri, &untouched, 0), 15u);
    EXPECT_EQ(untouched, 'z');
    Uri full("scip:me@host1:5060;transport=TLS", heap);
    char big[64];
    EXPECT_EQ(ZetUriPrint(&full.uri, big, sizeof(big)), strlen("scip:me@host1:5060;transport=TLS"));
    EXPECT_STREQ(big, "scip:me@host1:5060;transport=TLS");
    EXPECT_EQ(ZetUriPrintUserHostPort(&full.uri, big, sizeof(big)), 13u);
    EXPECT_STREQ(big, "me@host1:5060");
    ZetString s;
    ZetStringConstructCStr(&s, "old", heap);
    // Formatting replaces the old content, while the append below adds to what is there.
    EXPECT_EQ(ZetUriFormatUserHostPort(&full.uri, &s), &s);
    EXPECT_EQ(Str(&s), "me@host1:5060");
    EXPECT_TRUE(ZetUriAppendToString(&u.uri, &s));
    EXPECT_EQ(Str(&s), "me@host1:5060scip:host1:5060");
    ZetStringDestruct(&s);
}

TEST(ZetUri, HostPortTextIsBuiltOnceAndTravelsWithCopies) {
    ZetTestAllocator heap;
    Uri u("scip:host1", heap), other("scip:host2:7", heap);
    // Unlike the printed URI, the host and port text always names the port, so a URI without one
    // gives "host1:0".
    EXPECT_EQ(Str(ZetUriGetHostPort(&u.uri)), "host1:0");
    EXPECT_TRUE(u.uri.hostPortValid);
    ZetUri copy;
    ASSERT_EQ(ZetUriConstructCopy(&copy, &u.uri), &copy);
    EXPECT_TRUE(copy.hostPortValid);
    EXPECT_EQ(Str(&copy.hostPort), "host1:0");
    EXPECT_TRUE(ZetUriEqual(&copy, &u.uri));
    EXPECT_EQ(ZetUriAssign(&copy, &other.uri), &copy);
    // The source has not built its text yet, so assignment must clear the flag as well. If it
    // stayed set, the copy would go on answering "host1:0" for host2.
    EXPECT_FALSE(copy.hostPortValid);
    EXPECT_EQ(Str(ZetUriGetHostPort(&copy)), "host2:7");
    EXPECT_TRUE(ZetUriEqual(&copy, &other.uri));
    ZetUriDestruct(&copy);
}

TEST(ZetUri, EqualityIgnoresCaseOfSchemeAndHostOnly) {
    ZetTestAllocator heap;
    struct Case {
        const char *a, *b;
        bool equal;
    };
    // Parameters are compared in order and with their case, so the same two in another order make
    // a different URI. The user's case counts too.
    const Case cases[] = {
        {"SCIP:Host1", "scip:host1", true},
        {"scip:A@h", "scip:a@h", false},
        {"scip:h;a=1;b=2", "scip:h;b=2;a=1", false},
        {"scip:h;a=1", "scip:h;a=1", true},
        {"scip:h;a=1", "scip:h;A=1", false},
        {"scip:h:1", "scip:h:2", false},
        {"scip:h", "cmcp:h", false},
    };
    for (const Case &c : cases) {
        Uri a(c.a, heap), b(c.b, heap);
        EXPECT_EQ(bool(ZetUriEqual(a.get(), b.get())), c.equal) << c.a << " / " << c.b;
        // Less orders consistently with Equal: equal URIs are equivalent.
        bool ab = ZetUriLess(a.get(), b.get()), ba = ZetUriLess(b.get(), a.get());
        // Neither URI being less than the other is what a sorted container takes for equal, so
        // this has to agree with ZetUriEqual in each case.
        EXPECT_EQ(!ab && !ba, c.equal) << c.a << " / " << c.b;
    }
    Uri x("scip:u@h:5", heap), y("scip:u@h:5;t=1", heap), z("scip:u@h:6", heap);
    // Parameters stay out of the hash: x and y are unequal yet hash alike. That is allowed, since
    // equality still tells them apart.
    EXPECT_EQ(ZetUriHash(x.get()), ZetUriHash(y.get()));
    EXPECT_NE(ZetUriHash(x.get()), ZetUriHash(z.get()));
    EXPECT_EQ(ZetUriHash(x.get()), ZetStringHash(&x.uri.host) ^ ZetStringHash(&x.uri.user) ^ 5u);
    // Equal URIs hash alike: the host's case does not count, the user's does.
    for (const Case &c : cases) {
        Uri a(c.a, heap), b(c.b, heap);
        if (c.equal) {
            EXPECT_EQ(ZetUriHash(a.get()), ZetUriHash(b.get())) << c.a << " / " << c.b;
        }
    }
    Uri upper("scip:u@HoSt.Example:5", heap), lower("scip:u@host.example:5", heap);
    EXPECT_EQ(ZetUriHash(upper.get()), ZetUriHash(lower.get()));
}

TEST(ZetUri, ParametersKeepOrderAndLookupTakesTheFirst) {
    ZetTestAllocator heap;
    Uri u("scip:h;k=1;k=2", heap);
    EXPECT_EQ(Str(ZetUriGetParameter(u.get(), "k")), "1");
    EXPECT_EQ(ZetUriGetParameter(u.get(), "K"), nullptr);
    EXPECT_TRUE(ZetUriAddParameter(u.get(), "n", "v"));
    EXPECT_EQ(Text(u.get()), "scip:h;k=1;k=2;n=v");
    // The failed addition must leave the list as it was, without a half-made entry.
    heap.failNext(1);
    EXPECT_FALSE(ZetUriAddParameter(u.get(), "m", "w"));
    EXPECT_EQ(Text(u.get()), "scip:h;k=1;k=2;n=v");
}

TEST(ZetUri, SchemeConstructorsAddTheTransport) {
    ZetTestAllocator heap;
    ZetUri scip, cmcp, built;
    // A null user is accepted and prints no '@' part.
    ASSERT_EQ(ZetUriConstructScip(&scip, nullptr, "10.0.0.1", 5061, "TLS", heap), &scip);
    EXPECT_EQ(Text(&scip), "scip:10.0.0.1:5061;transport=TLS");
    ASSERT_EQ(ZetUriConstructCmcp(&cmcp, "conf", "router", 0, "TCP", heap), &cmcp);
    EXPECT_EQ(Text(&cmcp), "cmcp:conf@router;transport=TCP");
    // Building the URI by hand and then adding the transport has to equal what the scheme
    // constructor makes in one call.
    ASSERT_EQ(ZetUriConstruct(&built, "cmcp", "conf", "router", 0, heap), &built);
    ASSERT_TRUE(ZetUriAddParameter(&built, "transport", "TCP"));
    EXPECT_TRUE(ZetUriEqual(&built, &cmcp));
    ZetUriDestruct(&scip);
    ZetUriDestruct(&cmcp);
    ZetUriDestruct(&built);
    // A URI that could not get its transport is refused, not handed out without it.
    for (long fail = 0; fail < 8; ++fail) {
        CountdownAllocator countdown(heap, fail);
        ZetUri uri;
        // Both outcomes are allowed for a given failing position, but a URI that is handed out
        // must carry its transport. In either case no block may remain after the round.
        if (ZetUriConstructScip(&uri, nullptr, "h", 1, "TCP", &countdown.base) != nullptr) {
            EXPECT_NE(ZetUriGetParameter(&uri, "transport"), nullptr);
            ZetUriDestruct(&uri);
        }
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

TEST(ZetUri, VectorsOfUrisCopyEveryPart) {
    ZetTestAllocator heap;
    Uri a("scip:a@h1:1;t=x", heap), b("cmcp:h2", heap);
    ZetVector_ZetUri v, copy;
    ZetVector_ZetUriConstructDefault(&v, heap);
    ASSERT_TRUE(ZetVector_ZetUriPushBack(&v, a.get()));
    ASSERT_TRUE(ZetVector_ZetUriPushBack(&v, b.get()));
    // The argument points into the vector's own storage, so growth must not release the old
    // elements before this one has been copied.
    ASSERT_TRUE(ZetVector_ZetUriPushBack(&v, v.begin)); // grows while copying its own element
    ASSERT_EQ(ZetVector_ZetUriConstructCopy(&copy, &v), &copy);
    EXPECT_TRUE(ZetVector_ZetUriEqual(&copy, &v));
    EXPECT_EQ(Text(copy.begin + 2), "scip:a@h1:1;t=x");
    // The copy now begins with "cmcp:h2" and the original with "scip:a@h1:1;t=x". The first
    // elements decide the order, although the copy is also shorter.
    ZetVector_ZetUriErase(&copy, copy.begin);
    EXPECT_TRUE(ZetVector_ZetUriLess(&copy, &v)); // "cmcp" before "scip"
    EXPECT_FALSE(ZetVector_ZetUriLess(&v, &copy));
    ZetVector_ZetUriDestruct(&v);
    ZetVector_ZetUriDestruct(&copy);
}

} // namespace
