// What the remote participant tests share: URIs and source lists from short
// forms, and a local participant record holding only what remote participants
// read (its addresses, the sourceDestroyed callback and its user data).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"

namespace ZetRemoteTest {

// `ok` is false when the URI could not be made (an allocation test's failure).
struct Uri {
    ZetUri uri{};
    bool ok;
    Uri(const char *text, ZetAllocator *a) : ok(ZetUriConstructCStr(&uri, text, a) != nullptr) {}
    ~Uri() {
        if (ok)
            ZetUriDestruct(&uri);
    }
    Uri(const Uri &) = delete;
    Uri &operator=(const Uri &) = delete;
    const ZetUri *get() const { return &uri; }
};

// Sources named "s<id>" unless a name is given; ZET_FALSE from `ok` when one could not be made.
struct Sources {
    ZetVector_ZetSource list{};
    bool ok = true;
    Sources(ZetAllocator *a, const std::vector<uint32_t> &ids, const char *name = nullptr) {
        ZetVector_ZetSourceConstructDefault(&list, a);
        for (uint32_t id : ids) {
            ZetSource s;
            ZetSourceConstruct(&s, ZET_MEDIA_TYPE_VIDEO, id, a);
            std::string text = name != nullptr ? name : "s" + std::to_string(id);
            ok = ZetStringAssignCStr(&s.name, text.c_str()) != nullptr && ok;
            ok = ZetVector_ZetSourcePushBack(&list, &s) && ok;
            ZetSourceDestruct(&s);
        }
    }
    ~Sources() { ZetVector_ZetSourceDestruct(&list); }
    Sources(const Sources &) = delete;
    Sources &operator=(const Sources &) = delete;
    const ZetVector_ZetSource *get() const { return &list; }
};

struct Handles {
    ZetVector_ZetRemoteSource v{};
    explicit Handles(ZetAllocator *a) { ZetVector_ZetRemoteSourceConstructDefault(&v, a); }
    ~Handles() { ZetVector_ZetRemoteSourceDestruct(&v); }
    Handles(const Handles &) = delete;
    Handles &operator=(const Handles &) = delete;
    ZetVector_ZetRemoteSource *get() { return &v; }
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> r;
        for (const ZetRemoteSource *s = v.begin; s != v.end; ++s)
            r.push_back(s->impl->source.id);
        return r;
    }
};

// The parts of a local participant that remote participants reach.
class Local {
  public:
    Local(ZetAllocator *a, const std::vector<const char *> &addresses) {
        ZetVector_ZetUriConstructDefault(&record_.localAddresses, a);
        for (const char *text : addresses) {
            ZetUri uri;
            EXPECT_NE(ZetUriConstructCStr(&uri, text, a), nullptr);
            EXPECT_TRUE(ZetVector_ZetUriPushBack(&record_.localAddresses, &uri));
            ZetUriDestruct(&uri);
        }
        record_.localUri = record_.localAddresses.begin;
    }
    ~Local() { ZetVector_ZetUriDestruct(&record_.localAddresses); }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    ZetLocalParticipant *get() { return &record_; }

  private:
    ZetLocalParticipant record_{};
};

} // namespace ZetRemoteTest
