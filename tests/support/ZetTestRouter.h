// A conference router for tests on 127.0.0.1 (an ephemeral TCP port, TLS when
// given a certificate and key): a SCIP stack on its own socket/timer loop that
// answers calls to "scip:" conference URIs, lets callers join through the
// membership stack's server side and sends them the roster. A test tells it to
// refuse (403), stay silent, end a call or announce members whose sources never
// send anything. With `meeting` set, the joined members hear of each other,
// with the sources their calls offer (by conference-wide ids), each sees the
// others as its selection and their conference data reaches the others; after
// ForwardMedia the router answers each call's media as a conference router
// does and relays it between the members (ZetTestRouterMedia), and a member's
// request to see or hear a source is passed to the member that sends it.
// Calls arrive on the router's loop thread: the journal is read under its lock,
// waits have a generous bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Os/ZetAllocator.h"
#include "Signaling/ZetMedia.h"

class ZetTestRouter {
  public:
    enum class Answer { kAccept, kRefuse, kSilent };
    struct Source {
        ZetMediaType type;
        uint32_t id;
        uint32_t secondaryId = 0; // its FEC and retransmissions; 0: none
    };
    struct Member {
        std::string uri;
        std::string name;
        std::vector<Source> sources;
    };

    // Empty paths: plain TCP. The TLS certificate should name "server.test".
    explicit ZetTestRouter(ZetAllocator *allocator, const std::string &certificate = "", const std::string &key = "");
    ~ZetTestRouter();
    ZetTestRouter(const ZetTestRouter &) = delete;
    ZetTestRouter &operator=(const ZetTestRouter &) = delete;

    bool started() const;
    uint16_t port() const;
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // "scip:<conference>@127.0.0.1:<port>;transport=TCP" (or TLS).
    std::string Uri(const std::string &conference) const;

    // How the next calls are answered.
    std::atomic<Answer> answer{Answer::kAccept};

    // Adds members to the roster; a joined member hears of them as a change, or with the whole
    // roster when its subscription has not taken it yet. False when a change could not be sent.
    bool Announce(const std::vector<Member> &members);
    // Sends every joined member these URIs as its selection, position 0 first (outside a
    // meeting, whose members select each other); false when nobody is joined or a send failed.
    bool Select(const std::vector<std::string> &uris);
    // Ends every call the router has answered; false when there was none.
    bool Disconnect();
    size_t joined() const; // members in the conference now

    // ---- members meeting each other ----
    // Set before the joins: each member that joins is added to the others'
    // rosters (named by its call's peer URI and display name) and removed when
    // it ends, its own roster holds the others, and conference data it sends
    // is relayed to the others (to the one named as destination, if any).
    std::atomic<bool> meeting{false};
    // Before the calls: each call's offered media is answered and relayed from
    // now on. False when the router cannot (no UDP transport to read offers with).
    bool ForwardMedia();
    struct MediaCounts {
        uint64_t rtpIn, rtpOut, rtcpIn, rtcpOut, refused, unprotected;
    };
    // Packets relayed so far, every call counted (refused: failed to unprotect;
    // unprotected: taken in the clear, on a connection without SRTP keys).
    MediaCounts mediaCounts() const;

    // What happened, in order: "call <to>", "refused <to>", "silent <to>", "join <conference>",
    // "member ended <reason>", "call ended <reason>" (the caller's end), "disconnected <calls>",
    // "self view policy <policy>", "data <protocol> from <peer URI>" (relayed while meeting),
    // "sources <peer URI> <count>" (a re-initiate changed a member's sources),
    // "show <source id>" and "hide <source id>" (passed to the source's member),
    // "media up <peer URI> <media type>" (a call's stream checked), "media failed ..." lines.
    std::vector<std::string> journal() const;
    // Waits until the journal holds `line` (true) or the bound passes (false).
    bool WaitFor(const std::string &line) const;
    bool WaitUntil(const std::function<bool(const std::vector<std::string> &)> &done) const;

    struct State; // the stack, its loop and what the router keeps

  private:
    // Runs work on the loop thread and waits for it; false when it could not run or returned false.
    bool RunOnLoop(const std::function<bool()> &work);
    std::unique_ptr<State> state_;
};
