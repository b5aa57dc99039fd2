// A renderer attached to a call on the in-memory window system, with remote
// participants made through the client library and reported through the
// handlers the renderer installs on the local participant, and a scripted
// router selection.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetAppRenderer.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "video/ZetVideoFrame.h"

namespace renderer_fixture {

// One remote participant with the sources it joined with.
struct Party {
    // All handles start empty. A source the participant did not join with keeps a null `impl`,
    // which is how Leave knows to skip it.
    ZetRemoteParticipant participant{};
    ZetRemoteSource audio{};
    ZetRemoteSource video{};
    ZetRemoteSource share{};
};

// A frame of one size.
struct Frame {
    explicit Frame(ZetAllocator *allocator, uint32_t size = 16) {
        EXPECT_NE(ZetYuv420ImageConstruct(&image, size, size, nullptr, allocator), nullptr);
        EXPECT_NE(ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator), nullptr);
    }
    // Destructs in the reverse order of construction, so the image outlasts the video frame made
    // from it.
    ~Frame() {
        ZetVideoFrameDestruct(&frame);
        ZetYuv420ImageDestruct(&image);
    }
    ZetYuv420Image image{};
    ZetVideoFrame frame{};
};

// The width of the last frame the window took.
inline uint32_t LastWidth(ZetWindow *w) {
    ZetMutexGuard guard(&w->frameLock);
    return ZetYuv420ImageGetWidth(&w->currentFrame.image);
}

// Builds a real call and lets tests act as its network side: Join, Select and Leave run the same
// handlers the renderer gets from the local participant. SetUp makes only the call; a test must
// call Build before it joins anyone, since that puts the renderer's handlers in place.
class AppRendererFixture : public ZetInMemoryWindowsTest {
  protected:
    static constexpr const char *kLocalUri = "scip:127.0.0.1:5998;transport=TCP";
    static constexpr uint32_t kOut = ZET_APP_RENDERER_NOT_SELECTED;

    void SetUp() override {
        ZetInMemoryWindowsTest::SetUp();
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        ZetAllocator *heap = ZetAllocatorGetDefault();
        ASSERT_NE(ZetUriConstructCStr(&localUri_, kLocalUri, heap), nullptr);
        ZetVector_ZetTransportAddress none;
        ZetVector_ZetTransportAddressConstructDefault(&none, heap);
        ZetVector_ZetTransportAddress media;
        ZetVector_ZetTransportAddressConstructDefault(&media, heap);
        ZetTransportAddress a;
        // Port 0 lets the system choose a free port, so tests can run side by side. The 11 is the
        // length of the address text.
        ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetUdpTransport(), "127.0.0.1:0", 11), nullptr);
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&media, &a);
        // The vectors and this address are needed only while the call is constructed, so each is
        // destructed here and not in TearDown.
        ZetTransportAddressDestruct(&a);
        ASSERT_EQ(ZetAppParticipantConstructEx(&call_, "Tester", &localUri_, &none, &media, ZET_FALSE, nullptr, 0,
                                               ZET_FALSE, nullptr, nullptr, nullptr),
                  &call_);
        ZetVector_ZetTransportAddressDestruct(&media);
        ZetVector_ZetTransportAddressDestruct(&none);
        lp_ = ZetAppParticipantGetLocalParticipant(&call_);
        ZetAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, ZET_FALSE, ZET_TRUE, ZET_FALSE);
    }

    void TearDown() override {
        // Participants leave while the renderer still exists, so that it can drop their windows
        // and players, and the renderer goes before the call it is attached to. A test that never
        // called Build has no renderer to destruct.
        if (built_) {
            // Parties that left during the test have a null participant and are passed over by
            // Leave.
            for (auto &p : parties_)
                Leave(p.get());
            ZetAppRendererDestruct(&r_);
        }
        parties_.clear();
        ZetAppParticipantDestruct(&call_);
        ZetUriDestruct(&localUri_);
        ZetAppFrameworkUninitialize();
        ZetInMemoryWindowsTest::TearDown();
    }

    // ownsWindow: the renderer sizes its top-level window itself (sizing by the application).
    void Build(uint32_t width, uint32_t height, bool ownsWindow = false) {
        ZetAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, ZET_FALSE, ZET_TRUE,
                                               ownsWindow ? ZET_TRUE : ZET_FALSE);
        ASSERT_EQ(ZetAppRendererConstruct(&r_, width, height, &options_, 16, -1, nullptr, nullptr, &call_, nullptr,
                                          allocator_),
                  &r_);
        // Reached only when construction succeeded, so TearDown does not destruct a renderer that
        // failed to build.
        built_ = true;
        // With router selection on, the positions sent through Select decide who is shown.
        ZetAppRendererSetRouterSelection(&r_, ZET_TRUE);
    }

    // Cameras are named "camera" and shares "screen".
    Party *Join(const std::string &name, std::initializer_list<ZetMediaType> types = {ZET_MEDIA_TYPE_VIDEO},
                const char *uri = nullptr) {
        // List each media type at most once, as a Party has one slot per type. The returned
        // pointer stays valid until TearDown, even after Leave, because each Party has its own
        // heap object.
        auto party = std::make_unique<Party>();
        ZetUri u;
        const std::string text = uri != nullptr ? uri : "scip:" + name + "@example.org";
        EXPECT_NE(ZetUriConstructCStr(&u, text.c_str(), allocator_), nullptr);
        ZetVector_ZetSource descriptions;
        ZetVector_ZetSourceConstructDefault(&descriptions, allocator_);
        // Source ids count from 1 in the order of `types`, so audio and then video gives 1 and 2.
        uint32_t id = 1;
        for (ZetMediaType type : types) {
            ZetSource s;
            ZetSourceConstruct(&s, type, id++, allocator_);
            if (type == ZET_MEDIA_TYPE_VIDEO || type == ZET_MEDIA_TYPE_APPLICATION)
                ZetStringAssignCStr(&s.name, type == ZET_MEDIA_TYPE_VIDEO ? "camera" : "screen");
            EXPECT_TRUE(ZetVector_ZetSourcePushBack(&descriptions, &s));
            ZetSourceDestruct(&s);
        }
        EXPECT_NE(ZetRemoteParticipantConstruct(&party->participant, name.c_str(), &u, &descriptions, nullptr, lp_,
                                                allocator_),
                  nullptr);
        ZetVector_ZetSourceDestruct(&descriptions);
        ZetUriDestruct(&u);
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, allocator_);
        EXPECT_TRUE(ZetRemoteParticipantGetSources(party->participant.impl, &sources));
        // The participant is announced before its sources, so the renderer knows the owner when a
        // source arrives.
        lp_->callbacks.participantAdded(lp_, &party->participant, lp_->userData);
        for (ZetRemoteSource *s = sources.begin; s != sources.end; ++s) {
            const ZetMediaType type = s->impl->source.type;
            ZetRemoteSource *slot = type == ZET_MEDIA_TYPE_AUDIO   ? &party->audio
                                    : type == ZET_MEDIA_TYPE_VIDEO ? &party->video
                                                                   : &party->share;
            // The slot takes its own handle, so the source remains reachable after the temporary
            // vector is destructed. The callback gets the slot's address, which does not move.
            ZetRemoteSourceHandleAssign(slot, s);
            lp_->callbacks.sourceAdded(lp_, &party->participant, slot, lp_->userData);
        }
        ZetVector_ZetRemoteSourceDestruct(&sources);
        parties_.push_back(std::move(party));
        return parties_.back().get();
    }

    // Reverses Join: sources are reported as removed before their participant, and only then are
    // the handles given up. It may be called again for the same party, since the null check makes
    // the second call do nothing.
    void Leave(Party *p) {
        if (p->participant.impl == nullptr)
            return;
        for (ZetRemoteSource *s : {&p->audio, &p->video, &p->share})
            if (s->impl != nullptr)
                ZetAppRendererOnRemoteSourceRemoved(lp_, &p->participant, s, nullptr);
        ZetAppRendererOnParticipantRemoved(lp_, &p->participant, nullptr);
        // First the Party's own handles go, then the sources taken out of the participant, and the
        // participant last.
        for (ZetRemoteSource *s : {&p->audio, &p->video, &p->share})
            ZetElementTraits<ZetRemoteSource>::destroy(s);
        ZetVector_ZetRemoteSource taken;
        ZetVector_ZetRemoteSourceConstructDefault(&taken, allocator_);
        ZetRemoteParticipantTakeSources(p->participant.impl, &taken);
        ZetVector_ZetRemoteSourceDestruct(&taken);
        ZetElementTraits<ZetRemoteParticipant>::destroy(&p->participant);
    }

    // The router selects these participants, each from "not selected" to its position.
    void Select(const std::vector<std::pair<Party *, uint32_t>> &positions) {
        // Builds parallel arrays, one entry per participant. Select({{alice, 0}}) reports one
        // participant going from kOut to 0. The participants are plain copies of the handles, used
        // during the callback only and never destroyed here.
        std::vector<ZetRemoteParticipant> participants;
        std::vector<uint32_t> from, to;
        for (const auto &[party, position] : positions) {
            participants.push_back(party->participant);
            from.push_back(kOut);
            to.push_back(position);
        }
        lp_->callbacks.selectionChanged(lp_, participants.data(), from.data(), to.data(), uint32_t(positions.size()),
                                        uint32_t(positions.size()), lp_->userData);
    }

    // Valid only for a source the renderer has been told of, since it reads what is stored in the
    // source's `appData`.
    ZetAppRendererSourceBinding *Binding(const ZetRemoteSource *source) {
        return static_cast<ZetAppRendererSourceBinding *>(source->impl->appData);
    }

    ZetLogCapture log_;
    // Declared before the members built with it, so it is destroyed after them.
    ZetTestAllocator allocator_;
    ZetUri localUri_{};
    ZetAppParticipantHandle call_ = nullptr;
    // Borrowed from `call_`: it is never destructed here and must not be used after the call is
    // gone.
    ZetLocalParticipant *lp_ = nullptr;
    ZetAppRenderer2dLayoutOptions options_{};
    ZetAppRenderer r_{};
    bool built_ = false;
    std::vector<std::unique_ptr<Party>> parties_;
};

} // namespace renderer_fixture
