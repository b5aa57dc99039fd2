// Subscriptions and publications between two SCIP stacks on the fake datagram
// transport: a subscribes and publishes at b, or the test speaks raw documents
// to b's subscriptions and publications; each side's listeners record what they hear.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Signaling/Scip/ZetScipPublication.h"
#include "Os/ZetMemory.h"
#include "Signaling/Scip/ZetScipSubscription.h"
#include "support/ZetLogCapture.h"
#include "support/ZetScipStackPair.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Joins the strings with commas and gives an empty result for an empty vector. A comma is put in
// only once the output is non-empty, so "a", "b" becomes "a,b", while an empty first string leaves
// no leading comma.
std::string Join(const ZetVector_ZetString *v) {
    std::string out;
    for (const ZetString *s = v->begin; s != v->end; ++s)
        out += (out.empty() ? "" : ",") + std::string(ZetStringCStr(s));
    return out;
}

// What a listener heard. Listeners run on the loop thread in the loopback test,
// which reads through Snapshot.
struct Recorder {
    // In the order the calls came. The fake-transport tests read and clear this directly, without
    // the lock, since there the listeners run while the test itself pumps.
    std::vector<std::string> events;
    std::mutex lock;
    void Add(const std::string &event) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so the caller can search or compare it while the loop
    // thread goes on appending.
    std::vector<std::string> Snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
};

// a's listener of its own subscriptions: "notified <resource> <event>", "unsubscribed <0|1>", "ended <reason>".
struct Subscriber : ZetScipSubscriptionListener, Recorder {
    // Gives the C-style listener base its table of static functions. The stack calls through that
    // table and passes the listener back as an untyped pointer, which Of turns into the Subscriber
    // again.
    Subscriber() : ZetScipSubscriptionListener{&kOperations} {}
    ZetScipSubscriptionListener *listener() { return this; }
    // What Notified returns to the stack, which turns it into the answer to the peer's notify. A
    // test may change it between notifies.
    int32_t notifyResult = ZET_SCIPNOTIFY_TAKEN;
    // Runs inside the listener call, after the event is recorded and before the result is
    // returned. A test can use it to let more traffic arrive while the notify is still being
    // handled.
    std::function<void()> onNotify;

    // Undoes listener() in two steps: first to the listener base the untyped pointer came from,
    // then down to the Subscriber. A direct cast from void would hold only if the base sat at
    // offset zero.
    static Subscriber *Of(void *l) { return static_cast<Subscriber *>(static_cast<ZetScipSubscriptionListener *>(l)); }
    static int32_t Notified(void *l, ZetScipSubscriptionInterface *, const char *resource, const char *event) {
        Of(l)->Add(std::string("notified ") + resource + " " + event);
        if (Of(l)->onNotify)
            Of(l)->onNotify();
        return Of(l)->notifyResult;
    }
    static void Unsubscribed(void *l, ZetScipSubscriptionInterface *, ZetBool answered) {
        Of(l)->Add("unsubscribed " + std::to_string(answered));
    }
    static void Ended(void *l, ZetScipSubscriptionInterface *, int32_t reason) {
        Of(l)->Add("ended " + std::to_string(reason));
    }
    // Filled by position, so the functions must stay in the order in which the operations struct
    // declares its members.
    static constexpr ZetScipSubscriptionListenerOperations kOperations = {Notified, Unsubscribed, Ended};
};

// b's subscription listener: "received <subscriber> <package> <resources>", "closed ...";
// keeps a reference on every subscription it accepts.
struct Notifier : ZetScipServerSubscriptionListener, Recorder {
    Notifier() : ZetScipServerSubscriptionListener{&kOperations} {}
    ZetScipServerSubscriptionListener *listener() { return this; }
    int32_t result = ZET_SCIPSUBSCRIBE_ACCEPT;
    // Each entry carries one reference taken in Received, which the fixtures' TearDown gives back.
    // That keeps the pointers usable after the subscription has closed, as when a test calls end
    // on a closed one.
    std::vector<ZetScipServerSubscriptionInterface *> accepted;
    // Called for refused offers as well as accepted ones, before the result reaches the stack. A
    // test can therefore send a notify on a subscription that is about to be refused.
    std::function<void(ZetScipServerSubscriptionInterface *)> onReceived;

    static Notifier *Of(void *l) { return static_cast<Notifier *>(static_cast<ZetScipServerSubscriptionListener *>(l)); }
    // Builds the common tail of the "received" and "closed" events, so a test can expect the same
    // subscriber, package and resources in both. The text is copied into a std::string before the
    // temporary URI string is destroyed.
    static std::string Text(const ZetUri *subscriber, const char *package, const ZetVector_ZetString *resources) {
        ZetString uri;
        ZetStringConstructDefault(&uri, ZetAllocatorGetDefault());
        ZetUriToString(subscriber, &uri);
        std::string out = std::string(ZetStringCStr(&uri)) + " " + package + " " + Join(resources);
        ZetStringDestruct(&uri);
        return out;
    }
    static int32_t Received(void *l, ZetScipServerSubscriptionInterface *s, const ZetUri *subscriber,
                            const char *package, const ZetVector_ZetString *resources) {
        // The subscription is stored before the event is added. The loopback test waits for
        // "received" under the recorder's lock and then reads accepted without one; with the order
        // reversed it could find the vector still empty.
        if (Of(l)->result == ZET_SCIPSUBSCRIBE_ACCEPT) {
            ZetProtocolRefAddReference(s->reference);
            Of(l)->accepted.push_back(s);
        }
        Of(l)->Add("received " + Text(subscriber, package, resources));
        if (Of(l)->onReceived)
            Of(l)->onReceived(s);
        return Of(l)->result;
    }
    static void Closed(void *l, ZetScipServerSubscriptionInterface *, const ZetUri *subscriber, const char *package,
                       const ZetVector_ZetString *resources) {
        Of(l)->Add("closed " + Text(subscriber, package, resources));
    }
    static constexpr ZetScipServerSubscriptionListenerOperations kOperations = {Received, Closed};
};

// b's publication listener: "published <entity> <first note>", "modified ...", "removed <entity>".
struct Presences : ZetScipServerPublicationListener, Recorder {
    Presences() : ZetScipServerPublicationListener{&kOperations} {}
    ZetScipServerPublicationListener *listener() { return this; }
    // Answer to both Published and Modified. Removed returns nothing, so a listener has no say in
    // a removal.
    int32_t result = ZET_SCIPPUBLISH_OK;

    static Presences *Of(void *l) { return static_cast<Presences *>(static_cast<ZetScipServerPublicationListener *>(l)); }
    // Entity and the first note of the first tuple. Both vectors are checked before their begin is
    // read; with no tuple or no note the text ends in the space after the entity.
    static std::string Text(const ZetPresence *p) {
        std::string note;
        if (!ZetVector_ZetPresenceTupleEmpty(&p->tuples) && !ZetVector_ZetPresenceNoteEmpty(&p->tuples.begin->notes))
            note = ZetStringCStr(&p->tuples.begin->notes.begin->text);
        return std::string(ZetStringCStr(&p->entity)) + " " + note;
    }
    static int32_t Published(void *l, const ZetPresence *p) {
        Of(l)->Add("published " + Text(p));
        return Of(l)->result;
    }
    static int32_t Modified(void *l, const ZetPresence *p) {
        Of(l)->Add("modified " + Text(p));
        return Of(l)->result;
    }
    static void Removed(void *l, const char *entity) { Of(l)->Add(std::string("removed ") + entity); }
    static constexpr ZetScipServerPublicationListenerOperations kOperations = {Published, Modified, Removed};
};

// a's listener of its own publications: "failed <reason>".
struct Publisher : ZetScipPublicationListener, Recorder {
    Publisher() : ZetScipPublicationListener{&kOperations} {}
    ZetScipPublicationListener *listener() { return this; }
    static void Failed(void *l, ZetScipPublicationInterface *, int32_t reason) {
        static_cast<Publisher *>(static_cast<ZetScipPublicationListener *>(l))->Add("failed " + std::to_string(reason));
    }
    static constexpr ZetScipPublicationListenerOperations kOperations = {Failed};
};

// What a replies document said to the first command.
struct Answer {
    // Stays -1 when the text could not be parsed or held no reply, so a test comparing it with a
    // status code fails instead of passing by chance.
    int32_t result = -1; // -1: no readable answer
    uint32_t peerId = 0; // the responder's dialog id
    std::string etag;
    // Wider than the 32-bit value on the wire, so -1 can mean "not in the answer" without clashing
    // with a real expiry. The same holds for minExpire.
    int64_t expire = -1;
    int64_t minExpire = -1;
    bool publishAck = false;
};

// Parses the document, looks at its first reply alone and copies out what the tests compare. Parts
// that are absent keep the defaults of Answer, so a missing tag reads as empty and a missing
// expiry as -1.
Answer Read(const std::string &text, ZetAllocator *allocator) {
    Answer out;
    ZetScipReplies *replies = ZetScipRepliesParseString(text.c_str(), allocator);
    const ZetVector<ZetScipReply> *list = replies != nullptr ? ZetScipRepliesContentGetReply(&replies->content) : nullptr;
    if (list != nullptr && list->begin != list->end) {
        const ZetScipReply *r = list->begin;
        out.result = r->result;
        // The remote id means something only when its presence bit is set; otherwise peerId stays
        // 0.
        if ((r->headerInfo.dialogId.presence & 0x1u) != 0)
            out.peerId = r->headerInfo.dialogId.remote;
        if (const ZetScipPublishAck *ack = ZetScipReplyBodyGetPublishAck(&r->body)) {
            out.publishAck = true;
            if (const ZetString *t = ZetScipPublishAckGetEtag(ack))
                out.etag = ZetStringCStr(t);
            if (const uint32_t *e = ZetScipPublishAckGetExpire(ack))
                out.expire = *e;
            if (const uint32_t *m = ZetScipPublishAckGetMinExpire(ack))
                out.minExpire = *m;
        }
    }
    // The tag and the reply pointers belong to the parsed document, so it is freed last, after
    // everything has been copied into out.
    if (replies != nullptr)
        ZetScipRepliesFree(replies);
    return out;
}

// A publish body in its compact form; empty parts are left out.
std::string PublishBody(const std::string &ifMatch, const std::string &expire, const std::string &note) {
    // An empty argument means the element is absent, not that it is empty. For example, an empty
    // tag, "0" and an empty note give a body with nothing but an expiry of 0. The arguments are
    // inserted unescaped and must already be valid XML text.
    std::string body = "<pub>";
    if (!ifMatch.empty())
        body += "<ifMatch>" + ifMatch + "</ifMatch>";
    if (!expire.empty())
        body += "<expire>" + expire + "</expire>";
    // A non-empty note is also what switches the presence document on. The entity is fixed, which
    // is why the events expected from raw publishes name carol.
    if (!note.empty())
        body += "<presence entity=\"scip:carol@example.org\"><tuple id=\"t1\"><status><basic>open</basic></status>"
                "<note>" +
                note + "</note></tuple></presence>";
    return body + "</pub>";
}

// Counts the documents that contain the part, not its occurrences: a document holding it twice
// still adds 1.
size_t Count(const std::vector<std::string> &wire, const std::string &part) {
    size_t n = 0;
    for (const std::string &w : wire)
        n += w.find(part) != std::string::npos ? 1 : 0;
    return n;
}

class ScipEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetScipSignalingInitialize());
        pair.emplace(allocator);
        pair->Start();
        // An ASSERT inside a called function leaves just that function. Without this check the
        // setup would go on with a pair that failed to start.
        if (HasFatalFailure())
            return;
        ZetScipSignalingInterface *i = pair->Interface(&pair->b);
        // Only b gets listeners for incoming subscriptions and publications, so b is the serving
        // side in these tests and a the asking one.
        i->operations->setAcceptSubscribers(i, notifier.listener(), nullptr);
        i->operations->setPublicationListener(i, presences.listener());
    }
    void TearDown() override {
        // The captured log is printed for failed tests only. Lower level numbers are more severe,
        // so this picks warnings and whatever is worse.
        if (HasFailure())
            for (const auto &e : log.entries())
                if (e.level <= ZET_LOG_LEVEL_WARNING)
                    printf("%s\n", e.message.c_str());
        // References go back while the stacks still exist; then the pair is destroyed, and the
        // library is shut down last, the reverse of SetUp.
        for (ZetProtocolRef *r : held)
            ZetProtocolRefRemoveReference(r);
        for (ZetScipServerSubscriptionInterface *s : notifier.accepted)
            ZetProtocolRefRemoveReference(s->reference);
        pair.reset();
        ZetScipSignalingUninitialize();
    }

    ZetScipSubscriptionInterface *Subscription(const char *package = "conference",
                                               std::vector<std::string> resources = {"scip:r1@x", "scip:r2@x"}) {
        // Sized once up front and filled in place, because the arguments take a pointer to one
        // contiguous array of strings together with its length.
        std::vector<ZetString> texts(resources.size());
        for (size_t n = 0; n < resources.size(); ++n)
            ZetStringConstructCStr(&texts[n], resources[n].c_str(), allocator);
        // Points into texts, and the peer URI is just as short-lived: both are destroyed right
        // after the create call returns. Nothing is sent here; the caller still has to call
        // subscribe.
        const ZetScipSubscriptionArguments arguments{package, texts.data(), texts.size()};
        ZetUri peer;
        EXPECT_NE(ZetUriConstructCStr(&peer, pair->b.uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = pair->Interface(&pair->a);
        auto *s = static_cast<ZetScipSubscriptionInterface *>(
            i->operations->createSubscription(i, &peer, nullptr, &arguments, subscriber.listener()));
        ZetUriDestruct(&peer);
        for (ZetString &t : texts)
            ZetStringDestruct(&t);
        // The reference is kept for TearDown to release, so tests can go on reading the state of a
        // subscription after it has ended. Callers must not release it themselves.
        if (s != nullptr)
            held.push_back(s->reference);
        return s;
    }
    // Creates a's publication towards b without publishing anything yet. As with Subscription, the
    // reference goes to held and the returned pointer is merely borrowed.
    ZetScipPublicationInterface *Publication() {
        ZetUri peer;
        EXPECT_NE(ZetUriConstructCStr(&peer, pair->b.uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = pair->Interface(&pair->a);
        auto *p = static_cast<ZetScipPublicationInterface *>(
            i->operations->createPublication(i, &peer, nullptr, publisher.listener()));
        ZetUriDestruct(&peer);
        if (p != nullptr)
            held.push_back(p->reference);
        return p;
    }
    // Steps back from the interface embedded in a subscription to the record around it, by the
    // member's offset. This holds only for an interface that really lies inside a
    // ZetScipSubscription. The tests use it to look at the state, dialog ids and tag that the
    // interface does not show.
    static ZetScipSubscription *Record(ZetScipSubscriptionInterface *i) {
        return reinterpret_cast<ZetScipSubscription *>(reinterpret_cast<char *>(i) -
                                                       offsetof(ZetScipSubscription, subscriptionInterface));
    }
    static ZetScipPublication *Record(ZetScipPublicationInterface *i) {
        return reinterpret_cast<ZetScipPublication *>(reinterpret_cast<char *>(i) -
                                                      offsetof(ZetScipPublication, publicationInterface));
    }
    // Size of that side's dialog table. Tests compare it before and after to see that an ended or
    // refused subscription or publication has left the table.
    size_t Dialogs(ZetScipStackPair::Side *s) { return ZetUnordered_ZetUint__ZetVoidPtrSize(&s->stack.dialogs); }

    // One raw command from a to b; the answer as read.
    Answer Raw(const std::string &dialogId, const std::string &body, const std::string &from = "") {
        // Cleared first so that the count checked below belongs to this request alone.
        answers.clear();
        // Written by hand and sent through a's remote entity for b, past a's own subscription and
        // publication objects. That allows ids, tags and sender texts that a itself would not
        // produce.
        const std::string document = "<commands version=\"1\"><from>" + (from.empty() ? pair->a.uri : from) +
                                     "</from><command><dialogId>" + dialogId + "</dialogId>" + body +
                                     "</command></commands>";
        ZetRequest request;
        ZetRequestConstructCStr(&request, document.c_str(), 0, allocator);
        EXPECT_NE(ZetRemoteEntitySendRequest(pair->Remote(&pair->a, &pair->b), &request, Answered, this), nullptr);
        ZetRequestDestruct(&request);
        pair->Pump();
        // Exactly one callback is expected per request. If it did not come, the default Answer
        // with result -1 is returned, so the caller's own check fails too instead of reading an
        // element that is not there.
        EXPECT_EQ(answers.size(), 1u) << body;
        return answers.empty() ? Answer{} : Read(answers[0], allocator);
    }
    static void Answered(ZetTransaction *, const ZetResponse *response, void *data) {
        // A missing response is stored as an empty text. It still counts as one callback, and what
        // it lacks shows up when the text is read.
        static_cast<ScipEvents *>(data)->answers.push_back(response != nullptr ? ZetResponseGetContentCStr(response)
                                                                                : "");
    }
    // A new dialog at b opened by an accepted initial publish; its ids for later commands.
    std::string OpenPublication(Answer *first) {
        // A new sender id for each call makes b open a separate dialog. The first call uses 101;
        // if b answers with dialog id 5, the returned ids are local 101 and remote 5, which later
        // commands need to reach the same publication.
        const std::string local = std::to_string(++senderId);
        *first = Raw("<local>" + local + "</local>", PublishBody("", "", "first"));
        return "<local>" + local + "</local><remote>" + std::to_string(first->peerId) + "</remote>";
    }

    // b answers every request with `reply` (no response at all while it is empty).
    void ReplaceAnswers(const std::string &reply) {
        // Static because the handler below captures nothing and must find the text elsewhere.
        // Calling ReplaceAnswers again therefore changes what the installed handler answers. b's
        // own handler is not put back; a test that needs it has to save it first.
        static std::string text;
        text = reply;
        pair->b.stack.protocolStack.requestHandler = [](ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t,
                                                       const ZetRequest *, void *) -> ZetBool {
            ZetResponse response;
            // With no text, or with text that cannot be made into a response, the transaction is
            // finished with a null response. Returning true either way marks the request as
            // handled.
            if (text.empty() || ZetResponseConstructCStr(&response, text.c_str(), 0, ZetAllocatorGetDefault()) == nullptr) {
                ZetRemoteEntitySendResponse(remote, t, nullptr);
                return ZET_TRUE;
            }
            ZetRemoteEntitySendResponse(remote, t, &response);
            ZetResponseDestruct(&response);
            return ZET_TRUE;
        };
    }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    // Optional so that it can be built after the library is initialised and destroyed before it is
    // shut down. Declared after the allocator it uses, since members are destroyed in reverse
    // order.
    std::optional<ZetScipStackPair> pair;
    Subscriber subscriber;
    Notifier notifier;
    Presences presences;
    Publisher publisher;
    std::vector<ZetProtocolRef *> held;
    std::vector<std::string> answers;
    // Raised before each use, so generated sender ids start at 101 and stay apart from the small
    // literal ids that some tests write themselves.
    int senderId = 100;
};

// A reply from b with this result, naming b's dialog 9 or not.
std::string ReplyText(int result, bool named, const std::string &body = "") {
    // The dialog's local id is always 1 and the optional remote id 9. Leaving the remote id out
    // makes a 200 that does not tell a which dialog b opened; a treats that as a bad answer.
    return "<replies version=\"1\"><from>f</from><reply result=\"" + std::to_string(result) +
           "\"><dialogId><local>1</local>" + (named ? "<remote>9</remote>" : "") + "</dialogId>" + body +
           "</reply></replies>";
}

TEST_F(ScipEvents, ASubscriptionIsOfferedOnceAndASecondSubscribeSendsNothing) {
    ZetScipSubscriptionInterface *s = Subscription();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->operations->subscribe(s));
    // Refused because the first subscribe is still waiting for its answer. The same call fails
    // again further down, once the subscription is established.
    EXPECT_FALSE(s->operations->subscribe(s));
    pair->Pump();
    EXPECT_EQ(Count(pair->wire, "<sub>"), 1u);
    EXPECT_NE(pair->wire[0].find("<rsrc>scip:r1@x</rsrc><rsrc>scip:r2@x</rsrc><pkg>conference</pkg><dur>3600</dur>"),
              std::string::npos)
        << pair->wire[0];
    EXPECT_EQ(notifier.events, std::vector<std::string>{"received " + pair->a.uri + " conference scip:r1@x,scip:r2@x"});
    EXPECT_EQ(Record(s)->state, ZET_SCIPSUBSCRIPTION_SUBSCRIBED);
    EXPECT_FALSE(s->operations->subscribe(s));
    // The peer subscribing again on the same dialog is answered 200 and not offered again.
    const Answer again = Raw("<local>" + std::to_string(Record(s)->dialog.localId) + "</local><remote>" +
                                 std::to_string(Record(s)->dialog.remoteId) + "</remote>",
                             "<sub><rsrc>scip:other@x</rsrc><pkg>other</pkg><dur>60</dur></sub>");
    // The command names both dialog ids, so b finds the existing subscription. Its package and
    // resources differ from the first ones on purpose: even then b's listener hears nothing new
    // and the event count stays at 1.
    EXPECT_EQ(again.result, 200);
    EXPECT_EQ(notifier.events.size(), 1u);
}

TEST_F(ScipEvents, NotifiesAreDeliveredAndAnsweredFromTheListenersResult) {
    ZetScipSubscriptionInterface *s = Subscription();
    ASSERT_NE(s, nullptr);
    // b notifies from inside the offer: the notify reaches a before the subscribe's answer.
    notifier.onReceived = [](ZetScipServerSubscriptionInterface *sub) {
        // The offer is still being handled here, so b has not answered the subscribe yet. The
        // subscription must already be able to send at this point.
        EXPECT_TRUE(sub->operations->notify(sub, "scip:r1@x", "<content version=\"4\"/>"));
    };
    ASSERT_TRUE(s->operations->subscribe(s));
    pair->Pump();
    EXPECT_EQ(subscriber.events, std::vector<std::string>{"notified scip:r1@x <content version=\"4\"/>"});
    EXPECT_EQ(std::string(ZetStringCStr(&Record(s)->entityTag)), "dummyEtag");
    // The early notify did not upset the order of states: the subscribe's answer, arriving second,
    // still takes the subscription to subscribed.
    EXPECT_EQ(Record(s)->state, ZET_SCIPSUBSCRIPTION_SUBSCRIBED);
    ASSERT_EQ(notifier.accepted.size(), 1u);
    ZetScipServerSubscriptionInterface *sub = notifier.accepted[0];
    // Each result a's listener can return, with the text that the log shows for the answer to the
    // notify. The log is searched because the notify call on b's side does not hand the answer
    // back.
    const std::pair<int32_t, std::string> cases[] = {
        {ZET_SCIPNOTIFY_TAKEN, "OK"},
        {ZET_SCIPNOTIFY_UNKNOWN_PACKAGE, "Unknown package"},
        {ZET_SCIPNOTIFY_SYNTAX_ERROR, "Package syntax error"},
        {ZET_SCIPNOTIFY_FAILED, "Misc. server error"},
    };
    for (const auto &[result, text] : cases) {
        subscriber.notifyResult = result;
        // Emptied for each case, so the count of 1 below cannot be met by an answer logged for an
        // earlier one.
        log.clear();
        ASSERT_TRUE(sub->operations->notify(sub, "scip:r2@x", "e"));
        pair->Pump();
        size_t seen = 0;
        for (const auto &e : log.entries())
            seen += e.message.find("<--- Response") != std::string::npos &&
                            e.message.find("<notify>: " + text) != std::string::npos
                        ? 1
                        : 0;
        EXPECT_EQ(seen, 1u) << text;
    }
    // One notify from inside the offer plus the four of the table. The listener hears each of them
    // whatever result it returns.
    EXPECT_EQ(subscriber.events.size(), 5u);
}

TEST_F(ScipEvents, UnsubscribeWaitsForTheSubscribeAndEndsBothSides) {
    ZetScipSubscriptionInterface *s = Subscription();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->operations->subscribe(s));
    // Accepted at once although the subscribe has not been answered. The check that follows looks
    // at what a has handed to the transport so far and finds no unsubscribe; it goes out during
    // the pump, after the answer.
    EXPECT_TRUE(s->operations->unsubscribe(s));
    EXPECT_EQ(Count(pair->fake.sent(pair->fake.connections()[0]), "<cUnsub>"), 0u);
    pair->Pump();
    EXPECT_EQ(Count(pair->wire, "<cUnsub>"), 1u);
    EXPECT_EQ(subscriber.events, std::vector<std::string>{"unsubscribed 1"});
    EXPECT_EQ(notifier.events,
              (std::vector<std::string>{"received " + pair->a.uri + " conference scip:r1@x,scip:r2@x",
                                        "closed " + pair->a.uri + " conference scip:r1@x,scip:r2@x"}));
    EXPECT_EQ(Dialogs(&pair->a), 0u);
    EXPECT_EQ(Dialogs(&pair->b), 0u);
    // The subscription has ended, so there is nothing left to unsubscribe and the call reports
    // false.
    EXPECT_FALSE(s->operations->unsubscribe(s));
    // Ending the subscription at b later calls nothing again.
    notifier.accepted[0]->operations->end(notifier.accepted[0]);
    EXPECT_EQ(notifier.events.size(), 2u);

    // The subscribe refused: Unsubscribed (0) and nothing sent.
    ZetScipSubscriptionInterface *refused = Subscription();
    ASSERT_NE(refused, nullptr);
    // From here b refuses offers, and Notifier takes no reference for them. accepted therefore
    // still holds just the first subscription.
    notifier.result = ZET_SCIPSUBSCRIBE_FORBIDDEN;
    subscriber.events.clear();
    ASSERT_TRUE(refused->operations->subscribe(refused));
    ASSERT_TRUE(refused->operations->unsubscribe(refused));
    pair->Pump();
    // With an unsubscribe waiting, the refusal is reported as "unsubscribed 0" and not as "ended
    // 3", so the listener gets one final event and not two.
    EXPECT_EQ(subscriber.events, std::vector<std::string>{"unsubscribed 0"});
    // The wire record covers the whole test, so the 1 is the unsubscribe of the first subscription
    // and the refused one added none.
    EXPECT_EQ(Count(pair->wire, "<cUnsub>"), 1u);
    EXPECT_EQ(Dialogs(&pair->a), 0u);
}

TEST_F(ScipEvents, AnUnsubscribeIsAnsweredByAnyAnswerAndStopSendsNothing) {
    // The answer b is forced to give and the event a reports for it. The flag says whether a
    // response came at all, not whether it was good: silence gives 0, an unreadable document gives
    // 1.
    const std::pair<std::string, std::string> cases[] = {{"", "unsubscribed 0"}, {"<nonsense/>", "unsubscribed 1"}};
    for (const auto &[answer, event] : cases) {
        ZetScipSubscriptionInterface *s = Subscription();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->operations->subscribe(s));
        pair->Pump();
        // Saved because the next round's subscribe needs b's real handler to accept it. The
        // replacement goes in only after the subscription is established.
        const auto original = pair->b.stack.protocolStack.requestHandler;
        ReplaceAnswers(answer);
        subscriber.events.clear();
        ASSERT_TRUE(s->operations->unsubscribe(s));
        pair->Pump();
        // Without a response there may be nothing for Pump to deliver, so the run goes on until
        // the listener has been told something.
        pair->RunWhile([&] { return subscriber.events.empty(); });
        EXPECT_EQ(subscriber.events, std::vector<std::string>{event}) << answer;
        EXPECT_EQ(Dialogs(&pair->a), 0u) << answer;
        pair->b.stack.protocolStack.requestHandler = original;
    }
    // Stop: ended at once, nothing sent, the peer's notifies no longer reach the listener.
    ZetScipSubscriptionInterface *s = Subscription();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->operations->subscribe(s));
    pair->Pump();
    subscriber.events.clear();
    const size_t carried = pair->wire.size();
    s->operations->stop(s);
    EXPECT_EQ(pair->Pump(), 0u);
    EXPECT_EQ(pair->wire.size(), carried);
    EXPECT_EQ(Record(s)->state, ZET_SCIPSUBSCRIPTION_ENDED);
    EXPECT_EQ(Dialogs(&pair->a), 0u);
    // b was never told about the stop, so its side is still open and can notify. The last entry is
    // the one just stopped; the two rounds above left theirs in accepted too, as b's real handler
    // did not see those unsubscribes.
    ZetScipServerSubscriptionInterface *sub = notifier.accepted.back();
    ASSERT_TRUE(sub->operations->notify(sub, "scip:r1@x", "e"));
    pair->Pump();
    EXPECT_TRUE(subscriber.events.empty());
    EXPECT_FALSE(s->operations->subscribe(s));
}

TEST_F(ScipEvents, AFailedSubscribeDuringANotifyIsReportedAfterItOnce) {
    ZetScipSubscriptionInterface *s = Subscription();
    ASSERT_NE(s, nullptr);
    notifier.result = ZET_SCIPSUBSCRIBE_FORBIDDEN;
    // The listener refuses the offer but notifies first, so a receives a notify for a subscription
    // whose refusal is right behind it.
    notifier.onReceived = [](ZetScipServerSubscriptionInterface *sub) {
        EXPECT_TRUE(sub->operations->notify(sub, "scip:r1@x", "e"));
    };
    // The refusal arrives while the notify is still with the listener.
    size_t seenDuring = 99;
    // Pumping from within the listener call delivers the 403 while a is still handling the notify.
    // The number of events is taken before returning to see whether the end was reported in the
    // middle.
    subscriber.onNotify = [&] {
        pair->Pump();
        seenDuring = subscriber.events.size();
    };
    ASSERT_TRUE(s->operations->subscribe(s));
    pair->Pump();
    // Just the "notified" event was there, so "ended" was held back until the listener had
    // returned. The starting value of 99 makes this fail if the hook never ran.
    EXPECT_EQ(seenDuring, 1u);
    EXPECT_EQ(subscriber.events, (std::vector<std::string>{"notified scip:r1@x e", "ended 3"}));
    EXPECT_EQ(Dialogs(&pair->a), 0u);
    EXPECT_EQ(Dialogs(&pair->b), 0u);
    // A notify reaching the ended subscription is answered 200 and not delivered.
    ZetScipCommands *document = ZetScipCommandsParseString(
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId>"
        "<noti><rsrc>r</rsrc><pkg>p</pkg><evt>late</evt><et>t</et></noti></command></commands>",
        allocator);
    ASSERT_NE(document, nullptr);
    ZetScipReply reply;
    // The reply is set to 200 beforehand, so the check after the call shows that processing the
    // late notify leaves that result alone.
    ZetScipReplyConstructDefault(&reply, allocator);
    reply.result = 200;
    ZetScipDialog *dialog = &Record(s)->dialog;
    // The command is handed straight to the dialog. The dialog has left a's table by now, so a
    // notify sent over the wire would not be looked up to it; the record itself lives on through
    // the reference in held.
    dialog->operations->processCommand(dialog, "f", document->command.begin, &reply);
    EXPECT_EQ(reply.result, 200);
    EXPECT_EQ(subscriber.events.size(), 2u);
    ZetScipReplyDestruct(&reply);
    ZetScipCommandsFree(document);
}

TEST_F(ScipEvents, EachSubscribeAnswerEndsTheSubscriptionWithItsReason) {
    struct Case {
        std::string reply; // empty: no answer at all
        int reason;
    };
    // Reasons by answer: 1 for silence, 2 for an answer that is unreadable or a 200 without b's
    // dialog id, and 3, 4 and 5 for 403, 470 and 472. The remaining codes are grouped by class:
    // 400 and 404 give 7, 500 and 521 give 8.
    const Case cases[] = {
        {"", 1},
        {"<nonsense/>", 2},
        {ReplyText(200, false), 2},
        {ReplyText(403, true), 3},
        {ReplyText(470, true), 4},
        {ReplyText(472, true), 5},
        {ReplyText(400, true), 7},
        {ReplyText(404, true), 7},
        {ReplyText(500, true), 8},
        {ReplyText(521, true), 8},
    };
    for (const Case &c : cases) {
        // Set before subscribing, since the forced text has to answer the subscribe itself. b's
        // real handler is not needed again in this test.
        ReplaceAnswers(c.reply);
        subscriber.events.clear();
        ZetScipSubscriptionInterface *s = Subscription();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->operations->subscribe(s));
        pair->Pump();
        pair->RunWhile([&] { return subscriber.events.empty(); });
        EXPECT_EQ(subscriber.events, std::vector<std::string>{"ended " + std::to_string(c.reason)}) << c.reply;
        // Checked per case, so each round starts with an empty table at a and a leftover dialog is
        // tied to the reply that caused it.
        EXPECT_EQ(Dialogs(&pair->a), 0u) << c.reply;
    }
}

TEST_F(ScipEvents, SubscribeResultsGiveTheirAnswersAndOnlyAcceptanceKeepsTheDialog) {
    // The listener's result and the code the peer receives. 9 is no result with an answer of its
    // own and comes out as 500, like 4.
    const std::pair<int32_t, int32_t> cases[] = {{0, 200}, {1, 403}, {2, 470}, {3, 472}, {4, 500}, {5, 400}, {9, 500}};
    for (const auto &[result, answer] : cases) {
        notifier.result = result;
        // Taken anew for each case, because the dialog accepted in the first row stays open during
        // the others.
        const size_t before = Dialogs(&pair->b);
        const Answer a = Raw("<local>" + std::to_string(++senderId) + "</local>",
                             "<sub><rsrc>scip:r@x</rsrc><pkg>p</pkg><dur>60</dur></sub>");
        EXPECT_EQ(a.result, answer) << result;
        EXPECT_EQ(Dialogs(&pair->b), before + (result == 0 ? 1 : 0)) << result;
    }
    // Peers' subscriptions and publications count against the dialog bound.
    ZetScipSignalingStackSetMaxDialogs(&pair->b.stack, uint32_t(Dialogs(&pair->b)));
    // The bound now equals the number of open dialogs, one here, so a further one is refused. The
    // listener's result is still 9 from the last row, which would have given 500; the 503
    // therefore does not come from the listener.
    EXPECT_EQ(Raw("<local>1</local>", "<sub><rsrc>r</rsrc><pkg>p</pkg><dur>60</dur></sub>").result, 503);
    EXPECT_EQ(Raw("<local>2</local>", PublishBody("", "", "n")).result, 503);
    // Room is made again so that the last request is not turned away by the bound but by the
    // missing listener.
    ZetScipSignalingStackSetMaxDialogs(&pair->b.stack, ZET_SCIP_DEFAULT_MAX_DIALOGS);
    // No subscription listener: 501.
    ZetScipSignalingInterface *i = pair->Interface(&pair->b);
    i->operations->setAcceptSubscribers(i, nullptr, nullptr);
    EXPECT_EQ(Raw("<local>1</local>", "<sub><rsrc>r</rsrc><pkg>p</pkg><dur>60</dur></sub>").result, 501);
}

TEST_F(ScipEvents, PublishesAreClassifiedByIfMatchPresenceAndExpire) {
    struct Case {
        bool ifMatch;
        bool presence;
        std::string expire;
        int answer;
        std::string event; // b's listener call, empty for none
    };
    // The answer follows from which parts are present. A tag with presence modifies, a tag alone
    // refreshes, and a tag with expiry 0 removes. Presence without a tag publishes anew, even on a
    // dialog that already has a publication. Presence together with expiry 0, or neither tag nor
    // presence, gets 402.
    const Case cases[] = {
        {true, true, "", 200, "modified scip:carol@example.org second"},
        {true, true, "0", 402, ""},
        {false, true, "", 200, "published scip:carol@example.org second"},
        {false, true, "0", 402, ""},
        {true, false, "", 200, ""}, // refresh
        {true, false, "0", 200, "removed scip:carol@example.org"},
        {false, false, "", 402, ""},
        {false, false, "0", 402, ""},
    };
    for (const Case &c : cases) {
        Answer first;
        // Each row works on its own publication, so its tag is current and no earlier row can
        // influence the result.
        const std::string ids = OpenPublication(&first);
        ASSERT_EQ(first.result, 200);
        // Drops the "published" event of the opening publish; what remains is the effect of the
        // row's own command.
        presences.events.clear();
        const Answer a = Raw(ids, PublishBody(c.ifMatch ? first.etag : "", c.expire, c.presence ? "second" : ""));
        const std::string row = std::to_string(c.ifMatch) + std::to_string(c.presence) + c.expire;
        EXPECT_EQ(a.result, c.answer) << row;
        EXPECT_EQ(presences.events, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event})
            << row;
        // Searching backwards from position 0 tests for a prefix. Removals are left out because
        // they leave no publication for a new tag to belong to; a refresh is included, although
        // its event is empty.
        if (c.answer == 200 && c.event.rfind("removed", 0) != 0) {
            EXPECT_TRUE(a.publishAck) << row;
            EXPECT_NE(a.etag, first.etag) << row; // every accepted publish: a new tag
            EXPECT_EQ(a.etag.rfind("zet-", 0), 0u) << row;
        }
    }
}

TEST_F(ScipEvents, ExpiryIsDefaultedCutOrRefused) {
    // The expiry asked for and what comes back, with -1 for a value missing from the answer.
    // Nothing asked gives 1800, 10000 is cut to 7200, 900 is granted as it is, and 300 is refused
    // with 408 and the minimum of 900.
    const struct {
        std::string expire;
        int answer;
        int64_t granted;
        int64_t minExpire;
    } cases[] = {{"", 200, 1800, -1}, {"10000", 200, 7200, -1}, {"900", 200, 900, -1}, {"300", 408, -1, 900}};
    for (const auto &c : cases) {
        presences.events.clear();
        const size_t before = Dialogs(&pair->b);
        const Answer a = Raw("<local>" + std::to_string(++senderId) + "</local>", PublishBody("", c.expire, "n"));
        EXPECT_EQ(a.result, c.answer) << c.expire;
        EXPECT_EQ(a.expire, c.granted) << c.expire;
        EXPECT_EQ(a.minExpire, c.minExpire) << c.expire;
        // A refused initial publish ends the publication before the listener hears of it.
        EXPECT_EQ(Dialogs(&pair->b), before + (c.answer == 200 ? 1 : 0)) << c.expire;
        EXPECT_EQ(presences.events.size(), c.answer == 200 ? 1u : 0u) << c.expire;
    }
    EXPECT_EQ(ZetScipClampExpire(nullptr), 1800u);
    // Both ends of the range and their neighbours: 900 to 7200 is kept, anything larger becomes
    // 7200, and 899 gives 0, which stands for a refusal. The largest 32-bit value checks that
    // nothing wraps.
    const uint32_t edges[][2] = {{899, 0}, {900, 900}, {7200, 7200}, {7201, 7200}, {0xFFFFFFFFu, 7200}};
    for (const auto &e : edges)
        EXPECT_EQ(ZetScipClampExpire(&e[0]), e[1]) << e[0];
}

TEST_F(ScipEvents, StaleTagsMissingListenersAndUnreadablePublishersAreRefused) {
    Answer first;
    const std::string ids = OpenPublication(&first);
    ASSERT_EQ(first.result, 200);
    // The modify is answered with a new tag, which makes the tag of the opening publish outdated
    // for the rest of the test.
    const Answer modified = Raw(ids, PublishBody(first.etag, "", "second"));
    ASSERT_EQ(modified.result, 200);
    // The first tag is stale now, for a modify and for a refresh.
    EXPECT_EQ(Raw(ids, PublishBody(first.etag, "", "third")).result, 402);
    EXPECT_EQ(Raw(ids, PublishBody(first.etag, "", "")).result, 402);
    // A remove with a stale tag changes nothing; the right one still removes, once.
    presences.events.clear();
    EXPECT_EQ(Raw(ids, PublishBody(first.etag, "0", "")).result, 402);
    EXPECT_TRUE(presences.events.empty());
    // The publication survived the refused removal; otherwise the removal with the current tag
    // could not succeed next.
    EXPECT_EQ(Dialogs(&pair->b), 1u);
    EXPECT_EQ(Raw(ids, PublishBody(modified.etag, "0", "")).result, 200);
    EXPECT_EQ(presences.events, std::vector<std::string>{"removed scip:carol@example.org"});
    EXPECT_EQ(Dialogs(&pair->b), 0u);
    // The same command that has just worked now gets 404, because the removal took the dialog away
    // and its ids lead nowhere.
    EXPECT_EQ(Raw(ids, PublishBody(modified.etag, "0", "")).result, 404);
    // An empty ifMatch never matches a publication that has no tag yet.
    Answer refused;
    presences.result = ZET_SCIPPUBLISH_FORBIDDEN;
    const std::string idsRefused = OpenPublication(&refused);
    EXPECT_EQ(refused.result, 403);
    presences.result = ZET_SCIPPUBLISH_OK;

    // The listener gone between publishes: 501.
    Answer again;
    const std::string idsAgain = OpenPublication(&again);
    ASSERT_EQ(again.result, 200);
    ZetScipSignalingInterface *i = pair->Interface(&pair->b);
    i->operations->setPublicationListener(i, nullptr);
    // The dialog and the tag are both right, so the missing listener is the one thing that can
    // cause the refusal.
    EXPECT_EQ(Raw(idsAgain, PublishBody(again.etag, "", "second")).result, 501);
    i->operations->setPublicationListener(i, presences.listener());
    // A from-text that is no URI: 400.
    EXPECT_EQ(Raw("<local>7</local>", PublishBody("", "", "n"), "no-scheme").result, 400);
}

// Constructs the presence in place, so p must be raw storage or already destructed; the tests
// destruct it before filling it again. The caller destroys the result. The local strings and the
// note vector are released here once the tuple has been added.
ZetPresence *MakePresence(ZetPresence *p, const char *note, ZetAllocator *allocator) {
    ZetPresenceConstruct(p, allocator);
    ZetStringAssignCStr(&p->entity, "scip:alice@example.org");
    ZetString id, address;
    ZetStringConstructCStr(&id, "t1", allocator);
    ZetStringConstructCStr(&address, "scip:alice@desk.example.org", allocator);
    ZetVector_ZetString notes;
    ZetVector_ZetStringConstructDefault(&notes, allocator);
    ZetVector_ZetStringAddCStr(&notes, note, ZET_FALSE);
    ZetPresenceAddTuple(p, &id, ZET_TRUE, &address, 5, &notes, ZET_PRESENCE_LANGUAGE_ENGLISH);
    ZetVector_ZetStringDestruct(&notes);
    ZetStringDestruct(&address);
    ZetStringDestruct(&id);
    return p;
}

TEST_F(ScipEvents, OurPublicationPublishesModifiesRefreshesAndWithdrawsQuietly) {
    ZetScipPublicationInterface *p = Publication();
    ASSERT_NE(p, nullptr);
    ZetPresence presence;
    MakePresence(&presence, "in a call", allocator);
    ASSERT_TRUE(p->operations->publish(p, &presence));
    pair->Pump();
    EXPECT_EQ(presences.events, std::vector<std::string>{"published scip:alice@example.org in a call"});
    // Copied out of the record, since the next publish replaces the tag there and the test needs
    // the old one to compare.
    const std::string firstTag = ZetStringCStr(&Record(p)->entityTag);
    EXPECT_EQ(firstTag.rfind("zet-", 0), 0u);
    EXPECT_EQ(Record(p)->expiry, 1800u);
    // The first publish has no tag to refer to, so it must go out without one; that is what makes
    // b treat it as new.
    EXPECT_EQ(Count(pair->wire, "<ifMatch>"), 0u);
    // The second publish carries the tag and modifies.
    ZetPresenceDestruct(&presence);
    MakePresence(&presence, "away", allocator);
    ASSERT_TRUE(p->operations->publish(p, &presence));
    pair->Pump();
    EXPECT_EQ(Count(pair->wire, "<ifMatch>" + firstTag + "</ifMatch>"), 1u);
    EXPECT_EQ(presences.events.back(), "modified scip:alice@example.org away");
    const std::string secondTag = ZetStringCStr(&Record(p)->entityTag);
    EXPECT_NE(secondTag, firstTag);
    // A refresh renews the tag without a listener call.
    ASSERT_TRUE(ZetScipPublicationRefresh(p));
    pair->Pump();
    // The expiry is followed at once by the end of the body, which shows that the refresh carries
    // no presence. It asks for the 1800 seconds granted before and names the tag from the modify.
    EXPECT_EQ(Count(pair->wire, "<ifMatch>" + secondTag + "</ifMatch><expire>1800</expire></pub>"), 1u);
    EXPECT_EQ(presences.events.size(), 2u);
    EXPECT_NE(std::string(ZetStringCStr(&Record(p)->entityTag)), secondTag);
    // Withdrawn: removed at b, ended at a without a failure.
    ASSERT_TRUE(p->operations->publish(p, nullptr));
    pair->Pump();
    EXPECT_EQ(presences.events.back(), "removed scip:alice@example.org");
    EXPECT_EQ(Record(p)->state, ZET_SCIPPUBLICATION_ENDED);
    EXPECT_TRUE(publisher.events.empty());
    // An ended publication cannot be used again. The presence is still needed for this call, which
    // is why it is destroyed only at the end.
    EXPECT_FALSE(p->operations->publish(p, &presence));
    EXPECT_EQ(Dialogs(&pair->a), 0u);
    EXPECT_EQ(Dialogs(&pair->b), 0u);
    ZetPresenceDestruct(&presence);
}

TEST_F(ScipEvents, EachPublicationFailureIsReportedOnceWithItsReason) {
    struct Case {
        std::string name;
        int32_t listenerResult; // b's own answer, when no reply is forced
        std::optional<std::string> reply;
        bool failSend;
        int reason;
    };
    // b's own answers first; then b's stack is replaced by forced answers.
    const Case cases[] = {
        {"403", ZET_SCIPPUBLISH_FORBIDDEN, std::nullopt, false, 3},
        {"400", ZET_SCIPPUBLISH_BAD_REQUEST, std::nullopt, false, 4},
        {"408", ZET_SCIPPUBLISH_TOO_BRIEF, std::nullopt, false, 4},
        {"500", ZET_SCIPPUBLISH_FAILED, std::nullopt, false, 5},
        {"send failed", 0, std::nullopt, true, 0},
        {"no answer", 0, std::string(""), false, 1},
        {"unreadable", 0, std::string("<nonsense/>"), false, 2},
        {"200 unnamed", 0, ReplyText(200, false, "<pubAck><etag>x</etag></pubAck>"), false, 2},
        {"200 without publishAck", 0, ReplyText(200, true), false, 4},
    };
    ZetPresence presence;
    MakePresence(&presence, "n", allocator);
    for (const Case &c : cases) {
        // An unset reply leaves b's own handler in place, whereas an empty one installs the silent
        // handler. The optional is there to keep these two apart.
        if (c.reply)
            ReplaceAnswers(*c.reply);
        presences.result = c.listenerResult;
        publisher.events.clear();
        ZetScipPublicationInterface *p = Publication();
        ASSERT_NE(p, nullptr);
        if (c.failSend)
            pair->fake.failSends(1);
        // A failed send shows twice: publish returns false and the listener still gets "failed 0".
        // In the other cases publish succeeds and the failure arrives later.
        EXPECT_EQ(p->operations->publish(p, &presence), c.failSend ? ZET_FALSE : ZET_TRUE) << c.name;
        pair->Pump();
        pair->RunWhile([&] { return publisher.events.empty(); });
        // The condition never turns false, so the second argument ends the run. The extra time
        // would bring out a second report, which the comparison with a single event below would
        // catch.
        pair->RunWhile([] { return true; }, 40); // nothing more comes
        EXPECT_EQ(publisher.events, std::vector<std::string>{"failed " + std::to_string(c.reason)}) << c.name;
        EXPECT_EQ(Record(p)->state, ZET_SCIPPUBLICATION_ENDED) << c.name;
        EXPECT_EQ(Dialogs(&pair->a), 0u) << c.name;
    }
    ZetPresenceDestruct(&presence);
}

// The same between two stacks over real UDP on loopback, served by one socket/timer
// loop thread; b keeps every commands document it receives.
class ScipEventsLoopback : public ::testing::Test {
  protected:
    struct Side {
        ZetScipSignalingStack stack;
        std::string uri;
        // The address the socket really got, read back after listening, as the port is chosen by
        // the system.
        ZetSocketAddress bound{};
        // Set once the stack is constructed, so that TearDown after a half-finished SetUp destroys
        // just the stacks that exist.
        bool built = false;
    };
    void SetUp() override {
        ASSERT_TRUE(ZetScipSignalingInitialize());
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "ScipEvents", 0, allocator), nullptr);
        loopUp = true;
        ASSERT_NE(ZetUdpTransportConstruct(&udp, ZetSocketTimerLoopGetSocketEngine(&loop), allocator), nullptr);
        transport = ZetUdpTransportGetTransport(&udp);
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), transport));
        for (Side *s : {&a, &b}) {
            s->uri = std::string("scip:") + (s == &a ? "a" : "b") + ".loop;transport=UDP";
            ASSERT_NE(ZetScipSignalingStackConstruct(&s->stack, ZetSocketTimerLoopGetTimerManager(&loop), allocator),
                      nullptr);
            s->built = true;
            ZetSocketAddress any;
            // Port 0 asks the system for any free port, so parallel runs do not collide. The real
            // port is then fetched from the listening socket for Create to use.
            ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
            ZetTransportAddress local;
            ZetTransportAddressConstructFromSocketAddress(&local, transport, &any);
            ZetUri uri;
            ASSERT_NE(ZetUriConstructCStr(&uri, s->uri.c_str(), allocator), nullptr);
            EXPECT_TRUE(ZetScipSignalingStackAddListener(&s->stack, &uri, &local));
            ZetUriDestruct(&uri);
            ZetTransportAddressDestruct(&local);
            ZetTransportAddress mine;
            ASSERT_TRUE(ZetTransportSocketGetLocalAddress((*s->stack.protocolStack.listeners.begin)->socket, &mine));
            s->bound = mine.socketAddress;
            ZetTransportAddressDestruct(&mine);
        }
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&b.stack);
        i->operations->setAcceptSubscribers(i, notifier.listener(), nullptr);
        i->operations->setPublicationListener(i, presences.listener());
        gKept = &kept;
        gHandler = b.stack.protocolStack.requestHandler;
        // b's own handler is saved and Keep put in its place before either stack starts, so no
        // request can arrive before both are set.
        b.stack.protocolStack.requestHandler = Keep;
        for (Side *s : {&a, &b})
            ASSERT_TRUE(ZetScipSignalingStackStart(&s->stack));
    }
    void TearDown() override {
        for (ZetProtocolRef *r : held)
            ZetProtocolRefRemoveReference(r);
        for (ZetScipServerSubscriptionInterface *s : notifier.accepted)
            ZetProtocolRefRemoveReference(s->reference);
        for (Side *s : {&a, &b})
            if (s->built)
                ZetScipSignalingStackDestruct(&s->stack);
        // The transport is unregistered first, then the loop is stopped so that it no longer
        // serves the transport's sockets. The transport goes before the loop because it was built
        // on the loop's socket engine.
        if (transport != nullptr) {
            ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), transport);
            ZetSocketTimerLoopStop(&loop);
            ZetUdpTransportDestruct(&udp);
        }
        if (loopUp)
            ZetSocketTimerLoopDestruct(&loop);
        ZetScipSignalingUninitialize();
    }
    static ZetBool Keep(ZetProtocolStack *stack, ZetRemoteEntity *remote, ZetTransaction *t,
                        const ZetRequest *request, void *data) {
        {
            // Held for the copy alone. The real handler runs after the lock is released, so
            // listeners called from it do not run under this lock.
            std::lock_guard<std::mutex> hold(gKeptLock);
            gKept->push_back(ZetRequestGetContentCStr(request));
        }
        return gHandler(stack, remote, t, request, data);
    }
    std::vector<std::string> Kept() {
        std::lock_guard<std::mutex> hold(gKeptLock);
        return kept;
    }
    // The interface that slot 3 or 4 of a returns for b's bound address.
    void *Create(bool subscription) {
        // The peer's URI contains a made-up host name, so the socket address is passed along with
        // it to say where to send.
        ZetTransportAddress to;
        ZetTransportAddressConstructFromSocketAddress(&to, transport, &b.bound);
        ZetUri peer;
        EXPECT_NE(ZetUriConstructCStr(&peer, b.uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
        ZetString resource;
        ZetStringConstructCStr(&resource, "scip:room@b.loop", allocator);
        const ZetScipSubscriptionArguments arguments{"participants", &resource, 1};
        void *made = subscription ? i->operations->createSubscription(i, &peer, &to, &arguments, subscriber.listener())
                                  : i->operations->createPublication(i, &peer, &to, publisher.listener());
        ZetStringDestruct(&resource);
        ZetUriDestruct(&peer);
        ZetTransportAddressDestruct(&to);
        // Reads the reference pointer through the untyped interface. This works because both
        // interface types begin with that pointer, and it must stay their first member.
        if (made != nullptr)
            held.push_back(*static_cast<ZetProtocolRef **>(made));
        return made;
    }
    static std::string TagOf(ZetScipPublicationInterface *i) {
        ZetScipPublication *p = reinterpret_cast<ZetScipPublication *>(reinterpret_cast<char *>(i) -
                                                                       offsetof(ZetScipPublication, publicationInterface));
        // The loop thread replaces the tag when an answer arrives, so it is read under the
        // record's lock. The returned string is a copy made before the guard lets go.
        ZetMutexGuard hold(&p->lock);
        return ZetStringCStr(&p->entityTag);
    }
    static bool Has(Recorder *r, const std::string &event) {
        const std::vector<std::string> now = r->Snapshot();
        return std::find(now.begin(), now.end(), event) != now.end();
    }

    // Static because Keep is a plain function without access to the fixture. gKept points to the
    // running test's vector, and the lock guards that vector on both threads.
    static inline std::mutex gKeptLock;
    static inline std::vector<std::string> *gKept = nullptr;
    static inline ZetProtocolStackRequestHandler gHandler = nullptr;
    ZetTestAllocator allocator;
    ZetSocketTimerLoop loop{};
    ZetUdpTransport udp{};
    ZetTransport *transport = nullptr;
    bool loopUp = false;
    Side a;
    Side b;
    Subscriber subscriber;
    Notifier notifier;
    Presences presences;
    Publisher publisher;
    std::vector<ZetProtocolRef *> held;
    std::vector<std::string> kept;
};

TEST_F(ScipEventsLoopback, SubscribeNotifyUnsubscribeThenPublishModifyRefreshRemove) {
    auto *s = static_cast<ZetScipSubscriptionInterface *>(Create(true));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->operations->subscribe(s));
    const std::string offered = "received " + a.uri + " participants scip:room@b.loop";
    // The answer travels on another thread, so the test waits for the recorded event before
    // touching accepted, which has been filled by then.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Has(&notifier, offered); }));
    const std::string event = "<content version=\"4\" seqNo=\"1\"><user entity=\"scip:bob@b.loop\"/></content>";
    ZetScipServerSubscriptionInterface *sub = notifier.accepted.at(0);
    ASSERT_TRUE(sub->operations->notify(sub, "scip:room@b.loop", event.c_str()));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !subscriber.Snapshot().empty(); }));
    ASSERT_TRUE(s->operations->unsubscribe(s));
    // The end is reported on both sides, and which comes first is not fixed. Waiting for two
    // events at each makes the comparisons below independent of that order.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return subscriber.Snapshot().size() == 2 && notifier.Snapshot().size() == 2; }));
    EXPECT_EQ(subscriber.Snapshot(),
              (std::vector<std::string>{"notified scip:room@b.loop " + event, "unsubscribed 1"}));
    EXPECT_EQ(notifier.Snapshot().back(), "closed " + a.uri + " participants scip:room@b.loop");

    auto *p = static_cast<ZetScipPublicationInterface *>(Create(false));
    ASSERT_NE(p, nullptr);
    ZetPresence presence;
    MakePresence(&presence, "available", allocator);
    ASSERT_TRUE(p->operations->publish(p, &presence));
    // The tag is empty until the acceptance has been processed at a. Waiting for it, and for a
    // changed tag after each later step, keeps the next command from being issued with an outdated
    // tag.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !TagOf(p).empty(); }));
    ZetPresenceDestruct(&presence);
    MakePresence(&presence, "busy", allocator);
    std::string tag = TagOf(p);
    ASSERT_TRUE(p->operations->publish(p, &presence));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return TagOf(p) != tag; }));
    tag = TagOf(p);
    ASSERT_TRUE(ZetScipPublicationRefresh(p));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return TagOf(p) != tag; }));
    ASSERT_TRUE(p->operations->publish(p, nullptr));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Has(&presences, "removed scip:alice@example.org"); }));
    ZetPresenceDestruct(&presence);
    EXPECT_EQ(presences.Snapshot(), (std::vector<std::string>{"published scip:alice@example.org available",
                                                              "modified scip:alice@example.org busy",
                                                              "removed scip:alice@example.org"}));
    EXPECT_TRUE(publisher.Snapshot().empty());

    // The four publishes, written qualified in long form, and their presence documents.
    std::vector<std::string> commands, documents;
    // b has also kept the subscribe and the unsubscribe, so commands without a publish body are
    // skipped. The order of arrival is preserved, and the indexes below rely on it.
    for (const std::string &text : Kept()) {
        ZetScipCommands *parsed = ZetScipCommandsParseString(text.c_str(), allocator);
        ASSERT_NE(parsed, nullptr) << text;
        const ZetScipPublish *publish = ZetScipCommandBodyGetPublish(&parsed->command.begin->body);
        if (publish != nullptr) {
            ZetString out;
            ZetStringConstructDefault(&out, allocator);
            EXPECT_TRUE(ZetScipCommandsWrite(parsed, ZET_TRUE, ZET_FALSE, &out));
            commands.push_back(ZetStringCStr(&out));
            // A refresh and a removal have no presence, so four publishes yield just two
            // documents. The string is cleared and used again for the second text.
            if (const ZetPresencePackagePresence *document = ZetScipPublishGetPresence(publish)) {
                ZetStringClear(&out);
                EXPECT_TRUE(ZetPresencePackagePresenceSerialize(document, "content", "ZetPresencePackage",
                                                                "http://norvu.example/ns/ZetPresencePackage.xsd",
                                                                ZET_FALSE, &out));
                documents.push_back(ZetStringCStr(&out));
            }
            ZetStringDestruct(&out);
        }
        ZetScipCommandsFree(parsed);
    }
    ASSERT_EQ(commands.size(), 4u);
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_NE(commands[1].find("<ifMatch>"), std::string::npos) << commands[1];
    EXPECT_NE(commands[3].find("<expire>0</expire>"), std::string::npos) << commands[3];
    // The tool's exit status is compared with 0, and its output is shown if a document does not
    // fit the schema.
    auto lint = ZetRunToolOnDocuments(commands, "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetScip.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
    lint = ZetRunToolOnDocuments(documents,
                                 "xmllint --noout --schema " ZET_SOURCE_DIR "/src/ProtocolStack/ZetPresencePackage.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
}

// Two threads publish through two stacks at once: every tag is different.
TEST(ScipPublicationThreads, TwoThreadsPublishingOnTwoStacksGetDistinctTags) {
    ASSERT_TRUE(ZetScipSignalingInitialize());
    constexpr int kPublishes = 300;
    // One vector per thread, each written by its own thread alone, so no lock is needed. They are
    // read after the join.
    std::vector<std::string> tags[2];
    auto run = [&](int n) {
        // Each thread builds its own allocator, timers, transport and stack. Tags must therefore
        // differ across stacks as well as within one.
        ZetTestAllocator allocator;
        ZetTestTimerManager timers(allocator);
        ZetFakeTransport fake{ZetFakeTransport::Kind::kDatagram, true};
        ZetScipSignalingStack stack;
        ASSERT_NE(ZetScipSignalingStackConstruct(&stack, timers, allocator), nullptr);
        ZetUri local;
        ASSERT_NE(ZetUriConstructCStr(&local, "scip:127.0.0.1:4000;transport=FAKE", allocator), nullptr);
        ZetTransportAddress address;
        ASSERT_NE(ZetTransportAddressConstructFromString(&address, fake.get(), "127.0.0.1:4000", 14), nullptr);
        EXPECT_TRUE(ZetScipSignalingStackAddListener(&stack, &local, &address));
        ZetTransportAddressDestruct(&address);
        ZetUriDestruct(&local);
        ASSERT_NE(ZetTransportAddressConstructFromString(&address, fake.get(), "127.0.0.1:5", 11), nullptr);
        ZetRemoteEntity *remote =
            ZetProtocolStackGetRemoteByUri(&stack.protocolStack, "scip:127.0.0.1:5;transport=FAKE", fake.get(), &address);
        ZetTransportAddressDestruct(&address);
        ASSERT_NE(remote, nullptr);
        Presences presences;
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&stack);
        i->operations->setPublicationListener(i, presences.listener());
        const std::string text = "<commands version=\"1\"><from>scip:p@x</from><command><dialogId><local>1</local>"
                                 "</dialogId>" +
                                 PublishBody("", "", "n") + "</command></commands>";
        ZetScipCommands *document = ZetScipCommandsParseString(text.c_str(), allocator);
        ASSERT_NE(document, nullptr);
        for (int k = 0; k < kPublishes; ++k) {
            // The publication is created directly, with ids 1 to 300, and the parsed command is
            // handed to its dialog. No traffic is involved, so the two loops overlap as much as
            // possible while tags are made.
            ZetScipServerPublication *p = ZetScipServerPublicationCreate(uint32_t(k + 1), remote, &stack);
            ASSERT_NE(p, nullptr);
            ZetScipReply reply;
            ZetScipReplyConstructDefault(&reply, allocator);
            reply.result = 200;
            p->dialog.operations->processCommand(&p->dialog, "scip:p@x", document->command.begin, &reply);
            const ZetScipPublishAck *ack = ZetScipReplyBodyGetPublishAck(&reply.body);
            ASSERT_NE(ack, nullptr);
            // Copied into a std::string before the reply that owns the tag is destroyed.
            tags[n].push_back(ZetScipPublishAckGetEtagCStr(ack));
            ZetScipReplyDestruct(&reply);
            ZetProtocolRefRemoveReference(&p->reference);
        }
        ZetScipCommandsFree(document);
        ZetRemoteEntityRemoveReference(remote);
        ZetScipSignalingStackDestruct(&stack);
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    std::set<std::string> distinct;
    for (const auto &t : tags)
        distinct.insert(t.begin(), t.end());
    // 2 times 300 gives 600. The set drops duplicates, so one shared tag, or one publish that
    // brought none, makes it smaller.
    EXPECT_EQ(distinct.size(), size_t(2 * kPublishes));
    ZetScipSignalingUninitialize();
}

} // namespace
