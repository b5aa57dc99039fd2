// Parses arbitrary bytes as each CMCP document and event package (the first byte
// picks which); whatever parses is written long and compact and must parse back
// equal. The sanitizers check memory, the counting allocator checks leaks.
// A first byte of 0x80 or above sends the rest, as a peer would, as the commands
// document of a request through the call-signalling tunnel into a focus that
// takes every join and subscribe; its answers go back to the other stack.
#include <string>
#include <vector>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpPackages.h"
#include "Cmcp/ZetCmcpServerMember.h"
#include "Cmcp/ZetCmcpServerSubscriber.h"
#include "Cmcp/ZetCmcpSignaling.h"
#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "support/ZetTestClock.h"

namespace {

constexpr ZetTime kS = 1000000000LL;

// A call-signalling session as CMCP sees it: what it sends waits until Carry().
struct Session {
    ZetCmcpSessionHandle handle; // first: the record is the handle
    ZetProtocolRef ref;
    const char *peerUri = nullptr;
    ZetCmcpSignalingStack *far = nullptr;
    Session *farSession = nullptr;
    struct Pending {
        std::string text;
        ZetCmcpSessionSentFunction sent;
        void *context;
    };
    std::vector<Pending> pending;

    Session() {
        ZetProtocolRefConstruct(&ref, nullptr);
        handle = ZetCmcpSessionHandle{&ref, &kOperations};
    }
    static Session *Of(ZetCmcpSessionHandle *h) { return reinterpret_cast<Session *>(h); }
    static const ZetCmcpSessionOperations kOperations;
};
const ZetCmcpSessionOperations Session::kOperations = [] {
    ZetCmcpSessionOperations ops{};
    ops.getPeerUri = [](ZetCmcpSessionHandle *h, ZetString *uri) {
        return ZetStringAssignCStr(uri, Session::Of(h)->peerUri) != nullptr ? ZET_TRUE : ZET_FALSE;
    };
    ops.sendGenericCommandWithResult = [](ZetCmcpSessionHandle *h, const char *, const char *content,
                                          ZetSizeT length, ZetCmcpSessionSentFunction sent, void *context) {
        Session::Of(h)->pending.push_back(Session::Pending{std::string(content, length), sent, context});
        return ZET_TRUE;
    };
    return ops;
}();

// Every tunnelled packet both ways, each completed after its delivery.
void Carry(Session *sessions) {
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < 2; ++i)
            while (!sessions[i].pending.empty()) {
                Session::Pending p = sessions[i].pending.front();
                sessions[i].pending.erase(sessions[i].pending.begin());
                ZetCmcpSignalingStackProcessTunneledPacket(sessions[i].far, &sessions[i].farSession->handle,
                                                           p.text.data(), p.text.size());
                p.sent(&sessions[i].handle, p.context, ZET_TRUE);
                again = true;
            }
    }
}

const ZetCmcpServerMemberListenerTable kMembers = [] {
    ZetCmcpServerMemberListenerTable t{};
    t.onMemberJoin = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *member, ZetCmcpSessionHandle *,
                        const char *, const char *) {
        ZetCmcpServerMemberAccept(member);
        return ZET_TRUE;
    };
    return t;
}();
ZetCmcpServerMemberListener gMembers{&kMembers};
const ZetCmcpServerSubscriberListenerTable kSubscribers = {
    [](ZetCmcpServerSubscriberListener *, ZetCmcpServerSubscriberHandle *, const ZetUri *, const char *,
       const ZetVector_ZetString *) { return uint32_t(ZET_CMCPSUBSCRIBE_ACCEPTED); },
    [](ZetCmcpServerSubscriberListener *, ZetCmcpServerSubscriberHandle *, const ZetUri *, const char *,
       const ZetVector_ZetString *) {},
};
ZetCmcpServerSubscriberListener gSubscribers{&kSubscribers};

// The document through the tunnel into the focus (stack 1), then a minute of its timers.
void IntoStackPair(const uint8_t *data, size_t size) {
    ZetAllocator *heap = ZetFuzzHeap(); // the stacks' threads free too: the leak checker counts
    ZetTestTimerManager timers(heap);
    static const char *const kUris[2] = {"sip:a@x", "sip:b@x"};
    ZetCmcpSignalingStack stacks[2];
    Session sessions[2];
    int built = 0;
    for (; built < 2; ++built) {
        if (ZetCmcpSignalingStackConstruct(&stacks[built], timers, heap) == nullptr)
            break;
        if (!ZetCmcpSignalingStackAddListener(&stacks[built], kUris[built]) ||
            !ZetCmcpSignalingStackStart(&stacks[built])) {
            ZetCmcpSignalingStackDestruct(&stacks[built]);
            break;
        }
    }
    if (built == 2) {
        for (int i = 0; i < 2; ++i) {
            sessions[i].peerUri = kUris[1 - i];
            sessions[i].far = &stacks[1 - i];
            sessions[i].farSession = &sessions[1 - i];
        }
        ZetCmcpSignalingStackSetAcceptMembers(&stacks[1], &gMembers);
        ZetCmcpSignalingStackSetAcceptSubscribers(&stacks[1], &gSubscribers);
        const std::string packet = std::string("<packet srcUri=\"sip:a@x\" dstUri=\"sip:b@x\" version=\"2\">"
                                               "<request transactionId=\"1\">") +
                                   std::string(reinterpret_cast<const char *>(data), size) + "</request></packet>";
        ZetCmcpSignalingStackProcessTunneledPacket(&stacks[1], &sessions[1].handle, packet.data(), packet.size());
        Carry(sessions);
        for (int s = 0; s < 60; ++s) {
            timers.advance(kS);
            Carry(sessions);
        }
    }
    while (built-- > 0)
        ZetCmcpSignalingStackDestruct(&stacks[built]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize() && ZetCmcpSignalingInitialize();
    if (!up || size < 1)
        return 0;
    ZetAllocator *a = ZetFuzzCountingHeap();
    const uint8_t *d = data + 1;
    const size_t n = size - 1;
    if (data[0] >= 0x80) {
        IntoStackPair(d, n);
        return 0;
    }
    switch (data[0] % 5) {
    case 0:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetCmcpCommandsParse, ZetCmcpCommandsWrite, ZetCmcpCommandsEqual,
                                 ZetCmcpCommandsFree);
        break;
    case 1:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetCmcpRepliesParse, ZetCmcpRepliesWrite, ZetCmcpRepliesEqual,
                                 ZetCmcpRepliesFree);
        break;
    case 2:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetPartPkgParse, ZetPartPkgWrite, ZetPartPkgParticipantPackageEqual,
                                 ZetPartPkgFree);
        break;
    case 3:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetSelPartPkgParse, ZetSelPartPkgWrite,
                                 ZetSelPartPkgSelectedParticipantPackageEqual, ZetSelPartPkgFree);
        break;
    default:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetMeshPkgParse, ZetMeshPkgWrite, ZetMeshPkgMeshPackageEqual,
                                 ZetMeshPkgFree);
        break;
    }
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
